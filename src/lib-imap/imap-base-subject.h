// The base subject of a Subject value for sorting and threading (RFC 5256), in decomposed titlecase.
// Reply and forward markers, list tags and "(fwd)" trailers are removed, and their presence told.
#ifndef IMAP_BASE_SUBJECT_H
#define IMAP_BASE_SUBJECT_H

#include "lib.h"

// The result lies in one buffer allocated from pool. *is_reply_or_forward_r
// (when not NULL) tells whether a reply or forward marker was removed.
const char *imap_get_base_subject_cased(pool_t pool, const char *subject,
					bool *is_reply_or_forward_r);

#endif
