// The nyrel driver's transaction hook: the commit of a transaction that saved messages
// puts the files under their UIDs while holding the index synchronisation lock, commits
// the index transaction, then commits the synchronisation; a rollback removes the saved
// files first. A failed first stage rolls the index transaction back and fails the commit.
#include "lib.h"
#include "nyrel-storage.h"

#include <cstddef>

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

static void nyrel_transaction_created(struct mail_index_transaction *t);

static_assert(offsetof(struct nyrel_transaction_context, ictx) == 0);
static struct index_transaction_hook nyrel_transaction_hook = {
	NYREL_STORAGE_NAME, sizeof(struct nyrel_transaction_context), nyrel_transaction_commit,
	nyrel_transaction_rollback, nyrel_transaction_created, NULL,
};

static void nyrel_transaction_created(struct mail_index_transaction *t)
{
	index_transaction_hook_created(&nyrel_transaction_hook, t);
}

void nyrel_class_init(void)
{
	index_transaction_hook_install(&nyrel_transaction_hook);
}

void nyrel_class_deinit(void)
{
	index_transaction_hook_remove(&nyrel_transaction_hook);
}
