// The nyrel storage driver: one file per message, named by its UID and a dot, in the
// mailbox directory; flags, keywords and cached data live only in the mail index. These
// are the driver's objects and the operations its modules share. Failures are recorded
// on the storage and give -1 or NULL; a finished file is never replaced by another.
#ifndef NYREL_STORAGE_H
#define NYREL_STORAGE_H

#include "index-storage.h"
#include "mailbox-list-private.h"

#define NYREL_STORAGE_NAME "nyrel"
#define NYREL_INDEX_PREFIX "pelmora.index"
#define NYREL_SUBSCRIPTION_FILE_NAME "subscriptions."

struct nyrel_storage {
	struct mail_storage storage;
	// the list's own operations, for the two hooks installed over them
	union mailbox_list_module_context list_module_ctx;
};

struct nyrel_mailbox {
	struct index_mailbox ibox;
	struct nyrel_storage *storage;
	// the mailbox directory, which holds the message files
	const char *path;
};

struct nyrel_save_context;

struct nyrel_transaction_context {
	struct index_transaction_context ictx;
	union mailbox_transaction_module_context module_ctx;
	// index sequence of the first message saved in the transaction; 0 before that
	uint32_t first_saved_mail_seq;
	// NULL until the first save
	struct nyrel_save_context *save_ctx;
};

struct nyrel_sync_context {
	struct nyrel_mailbox *mbox;
	struct mail_index_sync_ctx *index_sync_ctx;
	struct mail_index_view *sync_view;
	struct mail_index_transaction *trans;

	// the mailbox directory and '/', to which message names are appended
	string_t *path;
	size_t path_dir_prefix_len;
	uint32_t uid_validity;
};

extern struct mail_storage nyrel_storage;
extern struct mail_vfuncs nyrel_mail_vfuncs;

// The file name of message uid ("%u.").
const char *nyrel_uid_fname(uint32_t uid);
// TRUE for a name that has the form of a message file: decimal digits and a dot.
bool nyrel_is_uid_fname(const char *name, uint32_t *uid_r);

// Synchronises the index with the mailbox directory and keeps the index locked until
// nyrel_sync_finish(); without force nothing is begun when the index has nothing to
// sync. 1 begun (*ctx_r set), 0 nothing to do, -1 failure (the storage's index error).
int nyrel_sync_begin(struct nyrel_mailbox *mbox, bool force, struct nyrel_sync_context **ctx_r);
// Commits (success) or rolls back the synchronisation and frees it. 0, or -1 when the
// commit failed (the storage's index error).
int nyrel_sync_finish(struct nyrel_sync_context **ctx, bool success);
struct mailbox_sync_context *nyrel_storage_sync_init(struct mailbox *box,
						     enum mailbox_sync_flags flags);

struct mail_save_context *nyrel_save_alloc(struct mailbox_transaction_context *t);
int nyrel_save_begin(struct mail_save_context *ctx, struct istream *input);
int nyrel_save_continue(struct mail_save_context *ctx);
int nyrel_save_finish(struct mail_save_context *ctx);
void nyrel_save_cancel(struct mail_save_context *ctx);
// The file of a message saved in this transaction and not yet committed.
const char *nyrel_save_file_get_path(struct mailbox_transaction_context *t, uint32_t seq);

// 0, or -1 with the save already rolled back and its files removed.
int nyrel_transaction_save_commit_pre(struct nyrel_save_context *ctx);
void nyrel_transaction_save_commit_post(struct nyrel_save_context *ctx);
void nyrel_transaction_save_rollback(struct nyrel_save_context *ctx);

void nyrel_class_init(void);
void nyrel_class_deinit(void);

#endif
