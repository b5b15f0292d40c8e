// The skiv driver's transaction hook: the commit of a transaction that saved messages
// gives them UIDs and names their files under the mail index synchronisation before the
// index commit, and ends that synchronisation after it; a rollback removes the new files.
// A failed first stage rolls the index transaction back and fails the commit.
#include "lib.h"
#include "skiv-storage.h"

#include <cstddef>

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

static void skiv_transaction_created(struct mail_index_transaction *t);

static_assert(offsetof(struct skiv_transaction_context, ictx) == 0);
static struct index_transaction_hook skiv_transaction_hook = {
	SKIV_STORAGE_NAME, sizeof(struct skiv_transaction_context), skiv_transaction_commit,
	skiv_transaction_rollback, skiv_transaction_created, NULL,
};

static void skiv_transaction_created(struct mail_index_transaction *t)
{
	index_transaction_hook_created(&skiv_transaction_hook, t);
}

void skiv_transaction_class_init(void)
{
	index_transaction_hook_install(&skiv_transaction_hook);
}

void skiv_transaction_class_deinit(void)
{
	index_transaction_hook_remove(&skiv_transaction_hook);
}
