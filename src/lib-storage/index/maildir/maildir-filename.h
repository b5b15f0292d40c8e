// Maildir file names: "<secs>.M<usecs>P<pid>.<host>[,S=<n>][,W=<n>][:2,<flags>]".
// Generation (unique within the process), flags and keyword letters in the information
// part, size fields, arrival order and the base hash that identifies a message whatever
// its flags. Pure string functions: nothing fails, nothing is logged.
#ifndef MAILDIR_FILENAME_H
#define MAILDIR_FILENAME_H

#include "mail-index.h"
#include "mail-storage.h"

struct maildir_keywords_sync_ctx;

// A new base name (data stack).
const char *maildir_filename_generate(void);
// Flags and index keyword indexes from the information part; ctx may be NULL only for
// names without keyword letters.
void maildir_filename_get_flags(struct maildir_keywords_sync_ctx *ctx, const char *fname,
				enum mail_flags *flags_r, ARRAY_TYPE(keyword_indexes) *keywords_r);
// The name with its flags replaced (data stack); ctx and keywords may be NULL.
const char *maildir_filename_set_flags(struct maildir_keywords_sync_ctx *ctx, const char *fname,
				       enum mail_flags flags,
				       const ARRAY_TYPE(keyword_indexes) *keywords);
// The size field of type 'S' or 'W'; TRUE when present and valid.
bool maildir_filename_get_size(const char *fname, char type, uoff_t *size_r);
// The decimal digits at *p (none reads as 0), *p moved past them; FALSE when the value
// does not fit 64 bits.
bool maildir_size_parse(const char **p, uoff_t *size_r);
// Order of arrival.
int maildir_filename_sort_cmp(const char *fname1, const char *fname2);
// Hash and equality of the bases (everything before the first ':').
unsigned int maildir_filename_base_hash(const void *p);
int maildir_filename_base_cmp(const void *p1, const void *p2);

#endif
