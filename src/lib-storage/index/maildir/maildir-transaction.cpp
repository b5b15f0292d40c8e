// The maildir driver's transaction hook: the commit of a transaction that saved or
// copied messages moves the files and gives them UIDs before the index commit, and
// releases the UID list lock after it; a rollback removes the saved files first.
// A failed first stage rolls the index transaction back and fails the commit.
#include "lib.h"
#include "maildir-save.h"

#include <cstddef>

static int maildir_transaction_commit(struct mail_index_transaction *t,
				      uint32_t *log_file_seq_r, uoff_t *log_file_offset_r)
{
	struct maildir_transaction_context *mt =
		(struct maildir_transaction_context *)index_transaction_get_context(t);
	struct maildir_save_context *save_ctx = mt->save_ctx;
	int ret;

	if (save_ctx != NULL && maildir_transaction_save_commit_pre(save_ctx) < 0) {
		mt->save_ctx = NULL;
		index_transaction_finish_rollback(&mt->ictx);
		return -1;
	}
	ret = index_transaction_finish_commit(&mt->ictx, log_file_seq_r, log_file_offset_r);
	if (save_ctx != NULL)
		maildir_transaction_save_commit_post(save_ctx);
	return ret < 0 ? -1 : 0;
}

static void maildir_transaction_rollback(struct mail_index_transaction *t)
{
	struct maildir_transaction_context *mt =
		(struct maildir_transaction_context *)index_transaction_get_context(t);

	if (mt->save_ctx != NULL)
		maildir_transaction_save_rollback(mt->save_ctx);
	index_transaction_finish_rollback(&mt->ictx);
}

static void maildir_transaction_created(struct mail_index_transaction *t);

static_assert(offsetof(struct maildir_transaction_context, ictx) == 0);
static struct index_transaction_hook maildir_transaction_hook = {
	MAILDIR_STORAGE_NAME, sizeof(struct maildir_transaction_context), maildir_transaction_commit,
	maildir_transaction_rollback, maildir_transaction_created, NULL,
};

static void maildir_transaction_created(struct mail_index_transaction *t)
{
	index_transaction_hook_created(&maildir_transaction_hook, t);
}

void maildir_class_init(void)
{
	index_transaction_hook_install(&maildir_transaction_hook);
}

void maildir_class_deinit(void)
{
	index_transaction_hook_remove(&maildir_transaction_hook);
}
