// Saving and copying into a maildir: messages are written to tmp/ under unique names,
// fsync'ed, and moved into new/ or cur/ by the transaction's commit, which gives them
// UIDs in the UID list and the index in save order. A failed save or commit removes
// every file it made; errors are recorded on the storage.
#ifndef MAILDIR_SAVE_H
#define MAILDIR_SAVE_H

#include "maildir-storage.h"

struct mail_save_context *maildir_save_alloc(struct mailbox_transaction_context *t);
int maildir_save_begin(struct mail_save_context *ctx, struct istream *input);
int maildir_save_continue(struct mail_save_context *ctx);
int maildir_save_finish(struct mail_save_context *ctx);
void maildir_save_cancel(struct mail_save_context *ctx);

// Registers a file already in tmp/; its index sequence in the transaction.
uint32_t maildir_save_add(struct maildir_transaction_context *t, const char *base_fname,
			  enum mail_flags flags, struct mail_keywords *keywords,
			  struct mail *dest_mail);
// The current path of a message saved in this transaction.
const char *maildir_save_file_get_path(struct mailbox_transaction_context *t, uint32_t seq);

// 0, or -1 with the save already rolled back.
int maildir_transaction_save_commit_pre(struct maildir_save_context *ctx);
void maildir_transaction_save_commit_post(struct maildir_save_context *ctx);
void maildir_transaction_save_rollback(struct maildir_save_context *ctx);

int maildir_copy(struct mailbox_transaction_context *t, struct mail *mail,
		 enum mail_flags flags, struct mail_keywords *keywords,
		 struct mail *dest_mail);

#endif
