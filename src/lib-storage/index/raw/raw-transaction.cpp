// The raw driver's transaction hook: every index transaction of a raw mailbox gets a raw
// transaction context whose commit and rollback finish through the index layer.
// Nothing here fails by itself; a commit failure is the index's.
#include "lib.h"
#include "raw-storage.h"

static void (*next_hook_mail_index_transaction_created)(struct mail_index_transaction *t) = NULL;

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

static void raw_transaction_created(struct mail_index_transaction *t)
{
	struct index_mailbox *ibox = index_mailbox_get_from_view(t->view);

	if (ibox != NULL && strcmp(ibox->storage->name, RAW_STORAGE_NAME) == 0) {
		struct raw_transaction_context *rt = i_new(struct raw_transaction_context, 1);

		index_transaction_attach(&rt->ictx, t);
		t->v.commit = raw_transaction_commit;
		t->v.rollback = raw_transaction_rollback;
		index_transaction_init(&rt->ictx, ibox);
	}
	if (next_hook_mail_index_transaction_created != NULL)
		next_hook_mail_index_transaction_created(t);
}

void raw_class_init(void)
{
	next_hook_mail_index_transaction_created = hook_mail_index_transaction_created;
	hook_mail_index_transaction_created = raw_transaction_created;
}

void raw_class_deinit(void)
{
	i_assert(hook_mail_index_transaction_created == raw_transaction_created);
	hook_mail_index_transaction_created = next_hook_mail_index_transaction_created;
}
