// Mailbox transactions of index-backed drivers over index transactions: the driver's
// transaction hook attaches its context to each index transaction of its mailboxes, and
// commit and rollback run through the driver's wrappers into these finishers.
// A commit failure is the index's error, recorded on the storage as an internal error.
#include "lib.h"
#include "array.h"
#include "index-storage.h"

// The context returned here is made during mail_index_transaction_begin: the created hook runs
// index_transaction_hook_created, which allocates and attaches it, and this function then looks it
// up on the new transaction.
struct mailbox_transaction_context *
index_transaction_begin(struct mailbox *box, enum mailbox_transaction_flags flags)
{
	struct index_mailbox *ibox = (struct index_mailbox *)box;
	enum mail_index_transaction_flags trans_flags =
		MAIL_INDEX_TRANSACTION_FLAG_AVOID_FLAG_UPDATES;
	struct mail_index_transaction *trans;
	struct index_transaction_context *it;

	// The mailbox is opened lazily. This has to come first, because ibox->index and ibox->view are
	// used below.
	if (!box->opened)
		index_storage_mailbox_open(ibox);
	// A failed refresh does not stop the transaction, which then starts from the index state
	// already at hand.
	if ((flags & MAILBOX_TRANSACTION_FLAG_REFRESH) != 0)
		(void)mail_index_refresh(ibox->index);
	if ((flags & MAILBOX_TRANSACTION_FLAG_HIDE) != 0)
		trans_flags = trans_flags | MAIL_INDEX_TRANSACTION_FLAG_HIDE;
	if ((flags & MAILBOX_TRANSACTION_FLAG_EXTERNAL) != 0)
		trans_flags = trans_flags | MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL;

	trans = mail_index_transaction_begin(ibox->view, trans_flags);
	it = index_transaction_get_context(trans);
	// No context means that no installed hook matched this mailbox's storage name, so the driver's
	// hook was not installed.
	if (it == NULL) {
		i_panic("mail storage transaction context mising for type %s",
			box->storage->name);
	}
	// Set only after the hook has run, so code called from the hook cannot rely on these flags.
	it->flags = flags;
	return &it->mailbox_ctx;
}

struct index_transaction_context *
index_transaction_get_context(struct mail_index_transaction *trans)
{
	return (struct index_transaction_context *)
		MODULE_CONTEXT(trans, mail_storage_mail_index_module);
}

// Saves the transaction's current function table in super before the caller overrides entries in
// it. The finishers call through super, so a copy taken after the override would lead them back
// into the driver's own wrappers.
void index_transaction_attach(struct index_transaction_context *t,
			      struct mail_index_transaction *trans)
{
	t->trans = trans;
	t->super = trans->v;
	MODULE_CONTEXT_SET_SELF(trans, mail_storage_mail_index_module,
				(union mail_index_transaction_module_context *)t);
}

void index_transaction_init(struct index_transaction_context *t,
			    struct index_mailbox *ibox)
{
	i_assert(t->trans != NULL);

	t->mailbox_ctx.box = &ibox->box;
	t->ibox = ibox;
	array_create(&t->mailbox_ctx.module_contexts, default_pool, 5);
	// The views are stacked: trans_view shows the index with this transaction's changes applied,
	// and the cache view is opened on top of it.
	t->trans_view = mail_index_transaction_open_updated_view(t->trans);
	t->cache_view = mail_cache_view_open(ibox->cache, t->trans_view);
	t->cache_trans = mail_cache_get_transaction(t->cache_view, t->trans);
}

// Reports saved UIDs through the pointers that index_transaction_commit stored; each one may be
// NULL. Three messages from UID 10 give first 10 and last 12.
void index_transaction_set_saved_uids(struct index_transaction_context *t,
				      uint32_t uid_validity, uint32_t first_uid,
				      unsigned int count)
{
	if (t->saved_uid_validity != NULL)
		*t->saved_uid_validity = uid_validity;
	// With nothing saved, both UID results keep the 0 set by index_transaction_commit; the sum
	// below would otherwise put the last UID before the first.
	if (count == 0)
		return;
	if (t->first_saved_uid != NULL)
		*t->first_saved_uid = first_uid;
	if (t->last_saved_uid != NULL)
		*t->last_saved_uid = first_uid + count - 1;
}

// Puts the hook at the head of a chain and keeps the former head in next, which
// index_transaction_hook_created calls in turn.
void index_transaction_hook_install(struct index_transaction_hook *hook)
{
	hook->next = hook_mail_index_transaction_created;
	hook_mail_index_transaction_created = hook->created;
}

// Only the current head can be removed, so hooks must be removed in the reverse order of
// installing.
void index_transaction_hook_remove(struct index_transaction_hook *hook)
{
	i_assert(hook_mail_index_transaction_created == hook->created);
	hook_mail_index_transaction_created = hook->next;
}

void index_transaction_hook_created(const struct index_transaction_hook *hook,
				    struct mail_index_transaction *t)
{
	struct index_mailbox *ibox = index_mailbox_get_from_view(t->view);

	if (ibox != NULL && strcmp(ibox->storage->name, hook->storage_name) == 0) {
		// context_size is the size of the driver's own structure, which must begin with an
		// index_transaction_context for this cast to hold.
		struct index_transaction_context *it =
			(struct index_transaction_context *)i_malloc(hook->context_size);

		// Attach first, then override, then init: attaching saves the original commit and
		// rollback, and init asserts that trans is set.
		index_transaction_attach(it, t);
		t->v.commit = hook->commit;
		t->v.rollback = hook->rollback;
		index_transaction_init(it, ibox);
	}
	// The chain continues whether or not this hook claimed the transaction.
	if (hook->next != NULL)
		hook->next(t);
}

static void index_transaction_free(struct index_transaction_context *t)
{
	// Closed in reverse order of opening, since the cache view uses trans_view.
	mail_cache_view_close(t->cache_view);
	mail_index_view_close(&t->trans_view);
	array_free(&t->mailbox_ctx.module_contexts);
	i_free(t);
}

int index_transaction_finish_commit(struct index_transaction_context *t,
				    uint32_t *log_file_seq_r, uoff_t *log_file_offset_r)
{
	struct index_mailbox *ibox = t->ibox;
	int ret;

	// Mails still referenced would be left with views that are closed below.
	i_assert(t->mail_ref_count == 0);

	ret = t->super.commit(t->trans, log_file_seq_r, log_file_offset_r);
	if (ret < 0) {
		mail_storage_set_index_error(ibox);
	} else if (*log_file_seq_r != 0) {
		// A log sequence of 0 leaves the position of the previous commit in place.
		ibox->commit_log_file_seq = *log_file_seq_r;
		ibox->commit_log_file_offset = *log_file_offset_r;
	}
	index_transaction_free(t);
	return ret;
}

void index_transaction_finish_rollback(struct index_transaction_context *t)
{
	i_assert(t->mail_ref_count == 0);

	t->super.rollback(t->trans);
	index_transaction_free(t);
}

int index_transaction_commit(struct mailbox_transaction_context *_t,
			     uint32_t *uid_validity_r, uint32_t *first_saved_uid_r,
			     uint32_t *last_saved_uid_r)
{
	// The commit below reaches the driver's wrapper and its finisher, which frees t. Whatever is
	// needed afterwards is therefore copied out first, and t must not be touched again.
	struct index_transaction_context *t = (struct index_transaction_context *)_t;
	struct index_mailbox *ibox = t->ibox;
	struct mail_index_transaction *itrans = t->trans;
	uint32_t seq;
	uoff_t offset;
	int ret;

	// Stored so that index_transaction_set_saved_uids can fill them in while the commit runs; the
	// zeros remain when it is not called.
	t->saved_uid_validity = uid_validity_r;
	t->first_saved_uid = first_saved_uid_r;
	t->last_saved_uid = last_saved_uid_r;
	*uid_validity_r = 0;
	*first_saved_uid_r = 0;
	*last_saved_uid_r = 0;

	ret = mail_index_transaction_commit(&itrans, &seq, &offset);
	if (ret < 0 && mail_index_view_is_inconsistent(ibox->view))
		mail_storage_set_index_error(ibox);
	return ret;
}

void index_transaction_rollback(struct mailbox_transaction_context *_t)
{
	struct index_transaction_context *t = (struct index_transaction_context *)_t;
	// A local copy, because the finisher frees t while the rollback is still running.
	struct mail_index_transaction *itrans = t->trans;

	mail_index_transaction_rollback(&itrans);
}

void index_transaction_set_max_modseq(struct mailbox_transaction_context *_t,
				      uint64_t max_modseq, ARRAY_TYPE(seq_range) *seqs)
{
	struct index_transaction_context *t = (struct index_transaction_context *)_t;

	mail_index_transaction_set_max_modseq(t->trans, max_modseq, seqs);
}
