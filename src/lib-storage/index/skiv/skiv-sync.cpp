// The synchronisation loop of a skiv mailbox: which changes of the mail index are
// applied to the files now, the locks of files with expunges, and when the mail index
// has to be rebuilt.
#include "lib.h"
#include "ioloop.h"
#include "array.h"
#include "hash.h"
#include "str.h"
#include "seq-range-array.h"
#include "skiv-file.h"
#include "skiv-index.h"
#include "skiv-sync.h"

#include <cstddef>

// 1 dirty changes are due, 0 not, -1 the "skiv-hdr" header is missing or broken.
static int skiv_sync_want_flush_dirty(struct skiv_mailbox *mbox, bool closing)
{
	const struct skiv_index_header *hdr;
	const void *data;
	size_t data_size;

	// Tested before the header is read, so after four hours without an interactive change the
	// answer is 1 even if the header is missing; skiv_sync_index then rewrites a header of the
	// wrong size.
	if (mbox->last_interactive_change < ioloop_time - SKIV_SYNC_SECS_INTERACTIVE)
		return 1;
	mail_index_get_header_ext(mbox->ibox.view, mbox->skiv_hdr_ext_id, &data, &data_size);
	if (data_size == 0)
		return -1;
	if (data_size != sizeof(*hdr)) {
		i_warning("skiv %s: Invalid skiv header size", mbox->path);
		return -1;
	}
	hdr = (const struct skiv_index_header *)data;
	// A closing mailbox flushes after 4 hours, others after 24: with the last flush 5 hours ago
	// this gives 1 on close and 0 otherwise.
	return (time_t)hdr->last_dirty_flush_stamp <
		ioloop_time - (closing ? SKIV_SYNC_SECS_INTERACTIVE : SKIV_SYNC_SECS_NONINTERACTIVE) ?
		1 : 0;
}

// Finds or creates the file's entry. The file id itself, cast to a pointer, is the hash key, and
// entries live in ctx->pool, so they are not freed one by one.
static struct skiv_sync_file_entry *
skiv_sync_get_entry(struct skiv_sync_context *ctx, uint32_t file_id)
{
	struct skiv_sync_file_entry *entry =
		(struct skiv_sync_file_entry *)hash_lookup(ctx->syncs, (void *)(uintptr_t)file_id);

	if (entry == NULL) {
		entry = p_new(ctx->pool, struct skiv_sync_file_entry, 1);
		entry->file_id = file_id;
		array_create(&entry->changes, ctx->pool, 4);
		array_create(&entry->expunges, ctx->pool, 4);
		hash_insert(ctx->syncs, (void *)(uintptr_t)file_id, entry);
	}
	return entry;
}

// 1 collected, 0 a message cannot be located.
static int skiv_sync_add(struct skiv_sync_context *ctx, const struct mail_index_sync_rec *rec)
{
	struct skiv_mailbox *mbox = ctx->mbox;
	struct skiv_sync_file_entry *entry;
	uint32_t seq, seq1, seq2, file_id;
	uoff_t offset;
	// A change of the backend flag is not put off as a dirty mark when there is an ALT directory:
	// it gets the file an entry at once. Without an ALT directory it is treated like other flag
	// changes.
	bool backend_change = rec->type == MAIL_INDEX_SYNC_TYPE_FLAGS &&
		((rec->add_flags | rec->remove_flags) & MAIL_INDEX_MAIL_FLAG_BACKEND) != 0 &&
		mbox->alt_path != NULL;

	// The UIDs may have no messages in this view; that is no reason to stop the sync.
	if (!mail_index_lookup_seq_range(ctx->sync_view, rec->uid1, rec->uid2, &seq1, &seq2))
		return 1;
	for (seq = seq1; seq <= seq2; seq++) {
		// Restarts the four hours that skiv_sync_want_flush_dirty waits for.
		mbox->last_interactive_change = ioloop_time;
		// The 0 given here travels through skiv_sync_index to skiv_sync_begin, which rolls back
		// and rebuilds the index.
		if (skiv_file_lookup(mbox, ctx->sync_view, seq, &file_id, &offset) <= 0)
			return 0;
		entry = (struct skiv_sync_file_entry *)
			hash_lookup(ctx->syncs, (void *)(uintptr_t)file_id);
		// A file that already has an entry is going to be processed anyway, so its flag changes
		// join that entry instead of being put off.
		if (entry == NULL && rec->type != MAIL_INDEX_SYNC_TYPE_EXPUNGE &&
		    !ctx->flush_dirty_flags && !backend_change) {
			// written to the file by a later sync that flushes
			mail_index_update_flags(ctx->trans, seq, MODIFY_ADD,
						(enum mail_flags)MAIL_INDEX_MAIL_FLAG_DIRTY);
			continue;
		}
		if (entry == NULL)
			entry = skiv_sync_get_entry(ctx, file_id);
		if (rec->type == MAIL_INDEX_SYNC_TYPE_EXPUNGE) {
			// An empty list marks the file's first expunge, so this test has to come before the
			// sequence is added.
			if (array_count(&entry->expunges) == 0)
				seq_range_array_add(&ctx->expunge_files, 0, file_id);
			seq_range_array_add(&entry->expunges, 0, seq);
		} else {
			seq_range_array_add(&entry->changes, 0, seq);
		}
	}
	return 1;
}

// Tries to lock the files with expunges. On -1 the files locked so far stay in locked_files, and
// skiv_sync_index releases them.
static int skiv_sync_lock_expunge_files(struct skiv_sync_context *ctx)
{
	struct skiv_index *index = ctx->mbox->skiv_index;
	enum skiv_index_file_lock_status lock_status;
	struct skiv_index_record *rec;
	struct seq_range_iter iter;
	uint32_t file_id;

	seq_range_array_iter_init(&iter, &ctx->expunge_files);
	for (unsigned int n = 0; seq_range_array_iter_nth(&iter, n, &file_id); n++) {
		if (skiv_index_try_lock_file(index, file_id, &lock_status) < 0)
			return -1;
		switch (lock_status) {
		case SKIV_INDEX_FILE_LOCKED:
			seq_range_array_add(&ctx->locked_files, 0, file_id);
			rec = skiv_index_record_lookup(index, file_id);
			if (rec != NULL)
				rec->status = SKIV_INDEX_FILE_STATUS_NONAPPENDABLE;
			break;
		// The file could not be locked now; its record remembers that expunges are pending. Its
		// entry is still given to skiv_sync_file.
		case SKIV_INDEX_FILE_LOCK_TRY_AGAIN:
			rec = skiv_index_record_lookup(index, file_id);
			if (rec != NULL)
				rec->expunges = true;
			break;
		// Nothing is held in these cases, so the file must not enter locked_files, whose members
		// are unlocked later.
		case SKIV_INDEX_FILE_LOCK_NOT_NEEDED:
		case SKIV_INDEX_FILE_LOCK_UNLINKED:
			break;
		}
	}
	return 0;
}

// 1 done, 0 rebuild wanted, -1 error.
static int skiv_sync_index(struct skiv_sync_context *ctx)
{
	struct skiv_mailbox *mbox = ctx->mbox;
	const struct mail_index_header *hdr = mail_index_get_header(ctx->sync_view);
	struct mail_index_sync_rec sync_rec;
	struct hash_iterate_context *iter;
	struct seq_range_iter range_iter;
	void *key, *value;
	uint32_t seq1, seq2, file_id;
	int ret = 1;

	// The recent messages run from first_recent_uid to next_uid - 1: with 5 and 8 these are UIDs 5
	// to 7. I_MAX keeps the lower end off 0, which is no valid UID.
	if (hdr->first_recent_uid < hdr->next_uid &&
	    mail_index_lookup_seq_range(ctx->sync_view, I_MAX(hdr->first_recent_uid, 1U),
					hdr->next_uid - 1, &seq1, &seq2))
		index_mailbox_set_recent_seq(&mbox->ibox, ctx->sync_view, seq1, seq2);

	ctx->pool = pool_alloconly_create("skiv sync pool", 1024 * 32);
	ctx->syncs = hash_create(default_pool, ctx->pool, 0, NULL, NULL);
	array_create(&ctx->expunge_files, ctx->pool, 32);
	array_create(&ctx->locked_files, ctx->pool, 32);

	while (ret > 0 && mail_index_sync_next(ctx->index_sync_ctx, &sync_rec)) {
		if (sync_rec.type != MAIL_INDEX_SYNC_TYPE_APPEND)
			ret = skiv_sync_add(ctx, &sync_rec);
	}
	// Locking waits until all records are collected and comes before the first file is processed,
	// so the set of files with expunges is complete.
	if (ret > 0 && skiv_sync_lock_expunge_files(ctx) < 0)
		ret = -1;

	if (ret > 0) {
		iter = hash_iterate_init(ctx->syncs);
		// The first result that is not positive ends the loop and stays in ret, so a 0 from one
		// file asks for a rebuild of the index.
		while (ret > 0 && hash_iterate(iter, &key, &value)) T_BEGIN {
			ret = skiv_sync_file(ctx, (const struct skiv_sync_file_entry *)value);
		} T_END;
		hash_iterate_deinit(&iter);
	}

	if (ret > 0) {
		const void *data;
		size_t data_size;

		mail_index_get_header_ext(mbox->ibox.view, mbox->skiv_hdr_ext_id,
					  &data, &data_size);
		// A sync that does not flush must leave a valid stamp alone; moving it would postpone the
		// dirty changes by another full interval.
		if (ctx->flush_dirty_flags || data_size != sizeof(struct skiv_index_header)) {
			struct skiv_index_header new_hdr = {
				.last_dirty_flush_stamp = (uint32_t)ioloop_time,
			};
			if (data_size != sizeof(new_hdr))
				mail_index_ext_resize(ctx->trans, mbox->skiv_hdr_ext_id,
						      sizeof(new_hdr), 0, 0);
			mail_index_update_header_ext(ctx->trans, mbox->skiv_hdr_ext_id, 0,
						     &new_hdr, sizeof(new_hdr));
		}
	}

	// From here on the steps run whatever ret is: locks taken above have to be released before a
	// rebuild or an error return too.
	if (mbox->ibox.box.v.sync_notify != NULL)
		mbox->ibox.box.v.sync_notify(&mbox->ibox.box, 0, (enum mailbox_sync_type)0);
	seq_range_array_iter_init(&range_iter, &ctx->locked_files);
	for (unsigned int n = 0; seq_range_array_iter_nth(&range_iter, n, &file_id); n++)
		skiv_index_unlock_file(mbox->skiv_index, file_id);
	// The table goes before the pool it was created with. The entries and the range arrays of ctx
	// end here, so the context that skiv_sync_begin hands out must not use them.
	hash_destroy(&ctx->syncs);
	pool_unref(&ctx->pool);
	return ret;
}

// Each pass opens an index sync and either syncs the files or rebuilds and starts over. With
// *ctx_r set, the index sync is still open and the caller has to end it with skiv_sync_finish.
int skiv_sync_begin(struct skiv_mailbox *mbox, struct skiv_sync_context **ctx_r,
		    bool close_flush_dirty_flags, bool force)
{
	struct index_mailbox *ibox = &mbox->ibox;
	unsigned int sync_flags, rebuild_count = 0;
	bool rebuild;
	int want, ret;

	*ctx_r = NULL;
	if (!ibox->box.opened)
		index_storage_mailbox_open(ibox);

	want = skiv_sync_want_flush_dirty(mbox, close_flush_dirty_flags);
	// Only a plain "not due" ends a close early; a broken header goes on to the rebuild.
	if (want == 0 && close_flush_dirty_flags)
		return 0;
	rebuild = want < 0;

	sync_flags = MAIL_INDEX_SYNC_FLAG_AVOID_FLAG_UPDATES;
	if (want > 0)
		sync_flags |= MAIL_INDEX_SYNC_FLAG_FLUSH_DIRTY;
	if (!ibox->keep_recent)
		sync_flags |= MAIL_INDEX_SYNC_FLAG_DROP_RECENT;
	// With this flag mail_index_sync_begin may return 0 because nothing changed. A rebuild or a
	// forced sync has to start even then.
	if (!rebuild && !force)
		sync_flags |= MAIL_INDEX_SYNC_FLAG_REQUIRE_CHANGES;

	for (;;) {
		struct skiv_sync_context *ctx = i_new(struct skiv_sync_context, 1);

		ctx->mbox = mbox;
		ctx->flush_dirty_flags = want > 0;
		ret = mail_index_sync_begin(ibox->index, &ctx->index_sync_ctx, &ctx->sync_view,
					    &ctx->trans, (enum mail_index_sync_flags)sync_flags);
		if (ret <= 0) {
			if (ret < 0)
				mail_storage_set_index_error(ibox);
			i_free(ctx);
			return ret;
		}

		if (rebuild) {
			// another process may have repaired it meanwhile
			rebuild = skiv_sync_want_flush_dirty(mbox, close_flush_dirty_flags) < 0;
		} else if (mail_index_get_header(ctx->sync_view)->uid_validity == 0) {
			// An index without a UIDVALIDITY is not usable; the rebuild takes the value from the
			// skiv index.
			rebuild = true;
		}
		if (!rebuild) {
			ret = skiv_sync_index(ctx);
			if (ret > 0) {
				*ctx_r = ctx;
				return 0;
			}
			if (ret < 0) {
				mail_index_sync_rollback(&ctx->index_sync_ctx);
				i_free(ctx);
				return -1;
			}
		}

		// The sync is given up before the rebuild, which opens its own view and transaction on the
		// same index.
		mail_index_sync_rollback(&ctx->index_sync_ctx);
		i_free(ctx);
		// Counts 0, 1 and 2 let a rebuild through; the fourth request in one call finds 3 and
		// fails.
		if (rebuild_count++ >= SKIV_SYNC_MAX_REBUILDS) {
			mail_storage_set_critical(ibox->storage, "skiv %s: Index keeps breaking",
						  mbox->path);
			return -1;
		}
		if (skiv_sync_index_rebuild(mbox) < 0)
			return -1;
		// The next pass must sync even if the skiv header is still missing, as skiv_sync_index is
		// what writes it.
		rebuild = false;
		// the rebuild's own changes count as synced: the header still has to be set
		sync_flags &= ~MAIL_INDEX_SYNC_FLAG_REQUIRE_CHANGES;
	}
}

// Ends the sync and frees the context in either case. A requested rollback gives 0; only a failed
// commit gives -1.
int skiv_sync_finish(struct skiv_sync_context **_ctx, bool success)
{
	struct skiv_sync_context *ctx = *_ctx;
	int ret = 0;

	*_ctx = NULL;
	if (success) {
		if (mail_index_sync_commit(&ctx->index_sync_ctx) < 0) {
			mail_storage_set_index_error(&ctx->mbox->ibox);
			ret = -1;
		}
	} else {
		mail_index_sync_rollback(&ctx->index_sync_ctx);
	}
	i_free(ctx);
	return ret;
}

int skiv_sync(struct skiv_mailbox *mbox, bool close_flush_dirty_flags)
{
	struct skiv_sync_context *ctx;

	if (skiv_sync_begin(mbox, &ctx, close_flush_dirty_flags, false) < 0)
		return -1;
	return ctx == NULL ? 0 : skiv_sync_finish(&ctx, true);
}

struct mailbox_sync_context *skiv_storage_sync_init(struct mailbox *box,
						    enum mailbox_sync_flags flags)
{
	struct skiv_mailbox *mbox = (struct skiv_mailbox *)box;
	int ret = 0;

	if (!box->opened)
		index_storage_mailbox_open(&mbox->ibox);
	if (index_mailbox_want_full_sync(&mbox->ibox, flags))
		ret = skiv_sync(mbox, false);
	// A failed sync is not returned here but handed to the sync context through the last argument.
	return index_mailbox_sync_init(box, flags, ret < 0);
}
