// The mbox driver's transaction hook: a commit finishes the transaction's saves, commits
// the index transaction and, when messages were appended with UIDs, synchronises the
// file's headers while the write lock is still held; the transaction's lock is released
// at its end. A failing save commit rolls the index transaction back and fails the
// commit; a failing post-commit synchronisation is only logged, because the messages
// are already in the file and the index.
#include "lib.h"
#include "mbox-sync-private.h"
#include "mbox-lock.h"

#include <cstddef>
#include <fcntl.h>

static int mbox_transaction_commit(struct mail_index_transaction *t,
				   uint32_t *log_file_seq_r, uoff_t *log_file_offset_r)
{
	struct mbox_transaction_context *mt =
		(struct mbox_transaction_context *)index_transaction_get_context(t);
	struct mbox_mailbox *mbox = (struct mbox_mailbox *)mt->ictx.ibox;
	struct mbox_save_context *save_ctx = mt->save_ctx;
	unsigned int lock_id = mt->mbox_lock_id;
	bool mails_saved;
	int ret = 0;

	if (save_ctx != NULL) {
		mt->save_ctx = NULL;
		ret = mbox_transaction_save_commit(save_ctx);
	}
	mails_saved = mt->mails_saved;

	// both free mt
	if (ret < 0)
		index_transaction_finish_rollback(&mt->ictx);
	else if (index_transaction_finish_commit(&mt->ictx, log_file_seq_r, log_file_offset_r) < 0)
		ret = -1;

	if (lock_id != 0 && (lock_id & 1) == 0) {
		// a read lock is not needed for the synchronisation
		if (mbox_unlock(mbox, lock_id) < 0)
			ret = -1;
		lock_id = 0;
	}

	if (ret == 0 && mails_saved) {
		if (mbox_sync(mbox, (enum mbox_sync_flags)(MBOX_SYNC_HEADER |
							   MBOX_SYNC_REWRITE)) < 0) {
			// failing now would make the caller deliver the messages again
			i_error("Syncing mbox file %s after saving failed: %s", mbox->path,
				mail_storage_get_last_error(&mbox->storage->storage, NULL));
		}
	}

	if (lock_id != 0) {
		if (mbox_unlock(mbox, lock_id) < 0)
			ret = -1;
	}
	return ret;
}

static void mbox_transaction_rollback(struct mail_index_transaction *t)
{
	struct mbox_transaction_context *mt =
		(struct mbox_transaction_context *)index_transaction_get_context(t);
	struct mbox_mailbox *mbox = (struct mbox_mailbox *)mt->ictx.ibox;

	if (mt->save_ctx != NULL) {
		mbox_transaction_save_rollback(mt->save_ctx);
		mt->save_ctx = NULL;
	}
	if (mt->mbox_lock_id != 0) {
		(void)mbox_unlock(mbox, mt->mbox_lock_id);
		mt->mbox_lock_id = 0;
	}
	index_transaction_finish_rollback(&mt->ictx);
}

static void mbox_transaction_created(struct mail_index_transaction *t);

static_assert(offsetof(struct mbox_transaction_context, ictx) == 0);
static struct index_transaction_hook mbox_transaction_hook = {
	MBOX_STORAGE_NAME, sizeof(struct mbox_transaction_context), mbox_transaction_commit,
	mbox_transaction_rollback, mbox_transaction_created, NULL,
};

static void mbox_transaction_created(struct mail_index_transaction *t)
{
	index_transaction_hook_created(&mbox_transaction_hook, t);
}

void mbox_transaction_class_init(void)
{
	index_transaction_hook_install(&mbox_transaction_hook);
}

void mbox_transaction_class_deinit(void)
{
	index_transaction_hook_remove(&mbox_transaction_hook);
}
