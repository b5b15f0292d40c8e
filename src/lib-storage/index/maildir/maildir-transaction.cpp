// The maildir driver's transaction hook: the commit of a transaction that saved or
// copied messages moves the files and gives them UIDs before the index commit, and
// releases the UID list lock after it; a rollback removes the saved files first.
// A failed first stage rolls the index transaction back and fails the commit.
#include "lib.h"
#include "maildir-save.h"

static void (*next_hook_mail_index_transaction_created)(struct mail_index_transaction *t) = NULL;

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

static void maildir_transaction_created(struct mail_index_transaction *t)
{
	struct index_mailbox *ibox = index_mailbox_get_from_view(t->view);

	if (ibox != NULL && strcmp(ibox->storage->name, MAILDIR_STORAGE_NAME) == 0) {
		struct maildir_transaction_context *mt =
			i_new(struct maildir_transaction_context, 1);

		index_transaction_attach(&mt->ictx, t);
		t->v.commit = maildir_transaction_commit;
		t->v.rollback = maildir_transaction_rollback;
		index_transaction_init(&mt->ictx, ibox);
	}
	if (next_hook_mail_index_transaction_created != NULL)
		next_hook_mail_index_transaction_created(t);
}

void maildir_class_init(void)
{
	next_hook_mail_index_transaction_created = hook_mail_index_transaction_created;
	hook_mail_index_transaction_created = maildir_transaction_created;
}

void maildir_class_deinit(void)
{
	i_assert(hook_mail_index_transaction_created == maildir_transaction_created);
	hook_mail_index_transaction_created = next_hook_mail_index_transaction_created;
}
