// The nyrel driver's transaction hook: the commit of a transaction that saved messages
// puts the files under their UIDs while holding the index synchronisation lock, commits
// the index transaction, then commits the synchronisation; a rollback removes the saved
// files first. A failed first stage rolls the index transaction back and fails the commit.
#include "lib.h"
#include "nyrel-storage.h"

static void (*next_hook_mail_index_transaction_created)(struct mail_index_transaction *t) = NULL;

static int nyrel_transaction_commit(struct mail_index_transaction *t,
				    uint32_t *log_file_seq_r, uoff_t *log_file_offset_r)
{
	struct nyrel_transaction_context *nt =
		(struct nyrel_transaction_context *)index_transaction_get_context(t);
	struct nyrel_save_context *save_ctx = nt->save_ctx;
	int ret;

	nt->save_ctx = NULL;
	if (save_ctx != NULL && nyrel_transaction_save_commit_pre(save_ctx) < 0) {
		index_transaction_finish_rollback(&nt->ictx);
		return -1;
	}
	// frees nt
	ret = index_transaction_finish_commit(&nt->ictx, log_file_seq_r, log_file_offset_r);
	if (save_ctx != NULL)
		nyrel_transaction_save_commit_post(save_ctx);
	return ret < 0 ? -1 : 0;
}

static void nyrel_transaction_rollback(struct mail_index_transaction *t)
{
	struct nyrel_transaction_context *nt =
		(struct nyrel_transaction_context *)index_transaction_get_context(t);

	if (nt->save_ctx != NULL) {
		nyrel_transaction_save_rollback(nt->save_ctx);
		nt->save_ctx = NULL;
	}
	index_transaction_finish_rollback(&nt->ictx);
}

static void nyrel_transaction_created(struct mail_index_transaction *t)
{
	struct index_mailbox *ibox = index_mailbox_get_from_view(t->view);

	if (ibox != NULL && strcmp(ibox->storage->name, NYREL_STORAGE_NAME) == 0) {
		struct nyrel_transaction_context *nt =
			i_new(struct nyrel_transaction_context, 1);

		index_transaction_attach(&nt->ictx, t);
		t->v.commit = nyrel_transaction_commit;
		t->v.rollback = nyrel_transaction_rollback;
		index_transaction_init(&nt->ictx, ibox);
	}
	if (next_hook_mail_index_transaction_created != NULL)
		next_hook_mail_index_transaction_created(t);
}

void nyrel_class_init(void)
{
	next_hook_mail_index_transaction_created = hook_mail_index_transaction_created;
	hook_mail_index_transaction_created = nyrel_transaction_created;
}

void nyrel_class_deinit(void)
{
	i_assert(hook_mail_index_transaction_created == nyrel_transaction_created);
	hook_mail_index_transaction_created = next_hook_mail_index_transaction_created;
}
