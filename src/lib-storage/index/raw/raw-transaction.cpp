// The raw driver's transaction hook: every index transaction of a raw mailbox gets a raw
// transaction context whose commit and rollback finish through the index layer.
// Nothing here fails by itself; a commit failure is the index's.
#include "lib.h"
#include "raw-storage.h"

#include <cstddef>

static int raw_transaction_commit(struct mail_index_transaction *t,
				  uint32_t *log_file_seq_r, uoff_t *log_file_offset_r)
{
	return index_transaction_finish_commit(index_transaction_get_context(t),
					       log_file_seq_r, log_file_offset_r);
}

static void raw_transaction_rollback(struct mail_index_transaction *t)
{
	index_transaction_finish_rollback(index_transaction_get_context(t));
}

static void raw_transaction_created(struct mail_index_transaction *t);

static_assert(offsetof(struct raw_transaction_context, ictx) == 0);
static struct index_transaction_hook raw_transaction_hook = {
	RAW_STORAGE_NAME, sizeof(struct raw_transaction_context), raw_transaction_commit,
	raw_transaction_rollback, raw_transaction_created, NULL,
};

static void raw_transaction_created(struct mail_index_transaction *t)
{
	index_transaction_hook_created(&raw_transaction_hook, t);
}

void raw_class_init(void)
{
	index_transaction_hook_install(&raw_transaction_hook);
}

void raw_class_deinit(void)
{
	index_transaction_hook_remove(&raw_transaction_hook);
}
