// The keywords file "pelmora-keywords" of a maildir: keyword names mapped to the 26
// letters a..z that file names carry, and the per-synchronisation mapping between those
// letters and the index's keyword indexes. Read errors leave keywords without letters;
// write errors are logged as critical storage errors and retried at the next sync.
#ifndef MAILDIR_KEYWORDS_H
#define MAILDIR_KEYWORDS_H

#include "mail-index.h"

#define MAILDIR_MAX_KEYWORDS 26

struct mailbox;
struct maildir_mailbox;
struct maildir_keywords;
struct maildir_keywords_sync_ctx;

struct maildir_keywords *maildir_keywords_init(struct maildir_mailbox *mbox);
// Over a mailbox that is not a maildir mailbox; never writes the file.
struct maildir_keywords *maildir_keywords_init_readonly(struct mailbox *box);
void maildir_keywords_deinit(struct maildir_keywords **mk);

// Brackets one synchronisation or save commit against index's keywords; the deinit
// writes the file when a keyword got a new letter.
struct maildir_keywords_sync_ctx *
maildir_keywords_sync_init(struct maildir_keywords *mk, struct mail_index *index);
void maildir_keywords_sync_deinit(struct maildir_keywords_sync_ctx **ctx);

// The index keyword index of a letter 'a'..'z' (an unknown letter becomes "unknown-N").
unsigned int maildir_keywords_char_idx(struct maildir_keywords_sync_ctx *ctx, char keyword);
// The letter of an index keyword index, 0 when none can be given.
char maildir_keywords_idx_char(struct maildir_keywords_sync_ctx *ctx, unsigned int idx);

#endif
