// The skiv driver's transaction hook: the commit of a transaction that saved messages
// gives them UIDs and names their files under the mail index synchronisation before the
// index commit, and ends that synchronisation after it; a rollback removes the new files.
// A failed first stage rolls the index transaction back and fails the commit.
#include "lib.h"
#include "skiv-storage.h"

static void (*next_hook_mail_index_transaction_created)(struct mail_index_transaction *t) = NULL;

static int skiv_transaction_commit(struct mail_index_transaction *t,
				   uint32_t *log_file_seq_r, uoff_t *log_file_offset_r)
{
	struct skiv_transaction_context *st =
		(struct skiv_transaction_context *)index_transaction_get_context(t);
	struct skiv_save_context *save_ctx = st->save_ctx;
	int ret;

	if (save_ctx != NULL && skiv_transaction_save_commit_pre(save_ctx) < 0) {
		st->save_ctx = NULL;
		index_transaction_finish_rollback(&st->ictx);
		return -1;
	}
	ret = index_transaction_finish_commit(&st->ictx, log_file_seq_r, log_file_offset_r);
	if (save_ctx != NULL)
		skiv_transaction_save_commit_post(save_ctx);
	return ret < 0 ? -1 : 0;
}

static void skiv_transaction_rollback(struct mail_index_transaction *t)
{
	struct skiv_transaction_context *st =
		(struct skiv_transaction_context *)index_transaction_get_context(t);

	if (st->save_ctx != NULL)
		skiv_transaction_save_rollback(st->save_ctx);
	index_transaction_finish_rollback(&st->ictx);
}

static void skiv_transaction_created(struct mail_index_transaction *t)
{
	struct index_mailbox *ibox = index_mailbox_get_from_view(t->view);

	if (ibox != NULL && strcmp(ibox->storage->name, SKIV_STORAGE_NAME) == 0) {
		struct skiv_transaction_context *st = i_new(struct skiv_transaction_context, 1);

		index_transaction_attach(&st->ictx, t);
		t->v.commit = skiv_transaction_commit;
		t->v.rollback = skiv_transaction_rollback;
		index_transaction_init(&st->ictx, ibox);
	}
	if (next_hook_mail_index_transaction_created != NULL)
		next_hook_mail_index_transaction_created(t);
}

void skiv_transaction_class_init(void)
{
	next_hook_mail_index_transaction_created = hook_mail_index_transaction_created;
	hook_mail_index_transaction_created = skiv_transaction_created;
}

void skiv_transaction_class_deinit(void)
{
	i_assert(hook_mail_index_transaction_created == skiv_transaction_created);
	hook_mail_index_transaction_created = next_hook_mail_index_transaction_created;
}
