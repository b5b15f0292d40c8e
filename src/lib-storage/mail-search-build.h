// Building search arguments: ALL and sequence ranges for internal callers, and the
// whole IMAP SEARCH key language. Building from IMAP keys returns -1 with the error
// text and frees what it built; nothing else fails.
#ifndef MAIL_SEARCH_BUILD_H
#define MAIL_SEARCH_BUILD_H

#include "mail-search.h"

struct imap_arg;

struct mail_search_args *mail_search_build_init(void);
// Both put the new argument at the front of the top level.
void mail_search_build_add_all(struct mail_search_args *args);
void mail_search_build_add_seqset(struct mail_search_args *args,
				  uint32_t seq1, uint32_t seq2);

// imap_args end with their end-of-line element; charset may be NULL.
int mail_search_build_from_imap_args(const struct imap_arg *imap_args,
				     const char *charset,
				     struct mail_search_args **args_r,
				     const char **error_r);

#endif
