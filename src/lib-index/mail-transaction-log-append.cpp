// Appending one index transaction to the head log file as a run of records in a fixed order.
// Readers see all of it or nothing: the first record's size word is written last. A failed
// write (disk full, quota) moves the index into memory with the transaction kept there.
// Returns 0 or -1 with the index error set.
#include "lib.h"
#include "array.h"
#include "buffer.h"
#include "mail-index-view-private.h"
#include "mail-index-transaction-private.h"
#include "mail-transaction-log-private.h"

// Working state of one append. It lives on the stack of log_append_locked(), which creates both
// buffers and frees them whether or not the write succeeded. The builders only fill output;
// nothing reaches the file before log_append_write().
struct log_append_context {
	struct mail_transaction_log_file *file;
	struct mail_index_transaction *trans;
	buffer_t *output;
	// scratch space for building one record body
	buffer_t *body;

	// Starts at the head file's sync_highest_modseq and is copied back only after a successful
	// write, so a failed append leaves the file's counter as it was.
	uint64_t modseq;
	// Real size word of the first record while output holds zero in its place. Stays 0 for an
	// in-memory log, where nothing is held back.
	uint32_t first_append_size;
	// Kinds of change put into output so far, compared with index->fsync_mask to decide whether
	// the write needs fdatasync().
	enum mail_index_sync_type change_mask;
	bool sync_includes_this;
};

// Adds one record whose body may come in two pieces, so a built prefix and an existing array can
// be joined without copying them together first. The size must be the header's first field:
// log_append_write() later overwrites the first four bytes of the transaction with it.
static void log_append_buffer(struct log_append_context *ctx, const void *lead,
			      size_t lead_size, const void *body, size_t body_size,
			      enum mail_transaction_type type)
{
	i_assert(lead_size % 4 == 0);
	i_assert(body_size % 4 == 0);
	i_assert(type != 0);

	// An empty body gives no record at all, so callers may pass empty arrays and output can end up
	// empty.
	if (lead_size + body_size == 0)
		return;

	struct mail_transaction_header hdr;
	hdr.type = type;
	if (type == MAIL_TRANSACTION_EXPUNGE)
		hdr.type |= MAIL_TRANSACTION_EXPUNGE_PROT;
	if ((ctx->trans->flags & MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL) != 0)
		hdr.type |= MAIL_TRANSACTION_EXTERNAL;
	// The stored size counts the header as well as both pieces of the body.
	hdr.size = mail_index_uint32_to_offset(sizeof(hdr) + lead_size + body_size);

	// Has to run before the size is zeroed below, because the check is given the header as it will
	// finally read. Each record that counts raises the modseq by one.
	if (mail_transaction_header_has_modseq(&hdr, lead_size > 0 ? lead : body, ctx->modseq))
		ctx->modseq++;

	if (!MAIL_TRANSACTION_LOG_FILE_IN_MEMORY(ctx->file) && ctx->output->used == 0) {
		// held back: readers stop at a zero size until the whole transaction is there
		ctx->first_append_size = hdr.size;
		hdr.size = 0;
	}
	buffer_append(ctx->output, &hdr, sizeof(hdr));
	buffer_append(ctx->output, lead, lead_size);
	buffer_append(ctx->output, body, body_size);
}

static void log_append_buf(struct log_append_context *ctx, const buffer_t *buf,
			   enum mail_transaction_type type)
{
	log_append_buffer(ctx, NULL, 0, buf->data, buf->used, type);
}

// A null buffer means the array was never created, which is the normal state for kinds of change
// the transaction doesn't have.
static void log_append_array(struct log_append_context *ctx, const struct array *arr,
			     enum mail_transaction_type type)
{
	if (arr->buffer != NULL)
		log_append_buf(ctx, arr->buffer, type);
}

// Runs of set mask bytes as {offset, size, data}, back to back.
static void log_build_hdr_runs(buffer_t *buf, const unsigned char *mask,
			       const unsigned char *data, size_t size)
{
	buffer_set_used_size(buf, 0);
	// With mask bytes 4-7 and 12-15 set, the result is {4, 4, data[4..7]} followed by {12, 4,
	// data[12..15]}. Bytes 8-11 appear nowhere, so the record says nothing about them.
	for (size_t offset = 0; offset < size;) {
		if (mask[offset] == 0) {
			offset++;
			continue;
		}
		size_t start = offset;
		// The bound is tested before the mask is read, so a run reaching the last byte ends at
		// size instead of reading past it.
		while (offset < size && mask[offset] != 0)
			offset++;
		struct mail_transaction_header_update u;
		u.offset = start;
		u.size = offset - start;
		buffer_append(buf, &u, sizeof(u));
		buffer_append(buf, data + start, offset - start);
	}
}

// Brings the buffer to the multiple of 4 that log_append_buffer() asserts: 10 used bytes get 2
// zeros, 12 get none.
static void log_pad4(buffer_t *buf)
{
	if (buf->used % 4 != 0)
		buffer_append_zero(buf, 4 - buf->used % 4);
}

// Writes the intro that tells which extension the records after it belong to. It must come
// directly before them, as they are written without naming the extension themselves.
static void log_append_ext_intro(struct log_append_context *ctx, uint32_t ext_id,
				 uint32_t reset_id)
{
	struct mail_index_transaction *t = ctx->trans;
	struct mail_index *index = t->view->index;
	struct mail_index_map *map = t->view->map;
	const struct mail_index_registered_ext *rext = array_idx(&index->extensions, ext_id);
	struct mail_transaction_ext_intro intro;
	uint32_t idx;

	// After a reset the old map's extension numbers no longer count, so each extension is
	// introduced by name as if it were new.
	if (t->reset || !mail_index_map_get_ext_idx(map, ext_id, &idx))
		idx = (uint32_t)-1;

	memset(&intro, 0, sizeof(intro));
	// A zero name_size marks an entry where no resize was asked for. In a used entry it serves
	// only as that marker and is replaced below.
	if (array_is_created(&t->ext_resizes) && ext_id < array_count(&t->ext_resizes) &&
	    array_idx(&t->ext_resizes, ext_id)->name_size != 0) {
		intro = *array_idx(&t->ext_resizes, ext_id);
		i_assert(intro.ext_id == idx);
	} else {
		// Without a resize request the registered sizes go out with the no-shrink flag, so merely
		// introducing an extension doesn't ask for a smaller one.
		intro.ext_id = idx;
		intro.hdr_size = rext->hdr_size;
		intro.record_size = rext->record_size;
		intro.record_align = rext->record_align;
		intro.flags = MAIL_TRANSACTION_EXT_INTRO_FLAG_NO_SHRINK;
	}
	// An extension the map knows is identified by its index alone. An unknown one has index
	// (uint32_t)-1 and is followed by its name; name_size doesn't count the padding added after
	// it.
	intro.name_size = idx == (uint32_t)-1 ? strlen(rext->name) : 0;
	if (reset_id != 0)
		intro.reset_id = reset_id;
	else if (idx != (uint32_t)-1)
		intro.reset_id = array_idx(&map->extensions, idx)->reset_id;
	else
		intro.reset_id = 0;

	buffer_set_used_size(ctx->body, 0);
	buffer_append(ctx->body, &intro, sizeof(intro));
	buffer_append(ctx->body, rext->name, intro.name_size);
	log_pad4(ctx->body);
	log_append_buf(ctx, ctx->body, MAIL_TRANSACTION_EXT_INTRO);
}

// Returns 0 when the transaction has set no reset id, which makes log_append_ext_intro() fall back
// to the id in the map.
static uint32_t log_ext_reset_id(struct mail_index_transaction *t, uint32_t ext_id)
{
	if (!array_is_created(&t->ext_reset_ids) || ext_id >= array_count(&t->ext_reset_ids))
		return 0;
	return *array_idx(&t->ext_reset_ids, ext_id);
}

// The per-extension arrays are created separately and can differ in length, so an index valid in
// one may lie past the end of another. Such an index gives NULL.
template <typename A>
static const array_elem_t<A> *log_array_entry(const A *arr, uint32_t idx)
{
	if (!array_is_created(arr) || idx >= array_count(arr))
		return NULL;
	return array_idx(arr, idx);
}

static bool log_ext_has_rec_updates(struct mail_index_transaction *t, uint32_t ext_id)
{
	const ARRAY_TYPE(seq_array) *updates = log_array_entry(&t->ext_rec_updates, ext_id);
	return updates != NULL && array_is_created(updates);
}

static void log_append_ext_changes(struct log_append_context *ctx)
{
	struct mail_index_transaction *t = ctx->trans;
	// The loop must reach the longest of the four arrays. With 2 entries in ext_rec_updates and 5
	// in ext_hdr_updates it runs to 5, and the shorter array yields NULL from index 2 on.
	unsigned int count = 0;

	if (array_is_created(&t->ext_rec_updates))
		count = I_MAX(count, array_count(&t->ext_rec_updates));
	if (array_is_created(&t->ext_resizes))
		count = I_MAX(count, array_count(&t->ext_resizes));
	if (array_is_created(&t->ext_resets))
		count = I_MAX(count, array_count(&t->ext_resets));
	if (array_is_created(&t->ext_hdr_updates))
		count = I_MAX(count, array_count(&t->ext_hdr_updates));

	for (uint32_t ext_id = 0; ext_id < count; ext_id++) {
		const struct mail_transaction_ext_intro *resize =
			log_array_entry(&t->ext_resizes, ext_id);
		const struct mail_transaction_ext_reset *reset =
			log_array_entry(&t->ext_resets, ext_id);
		const struct mail_index_transaction_ext_hdr_update *hdr =
			log_array_entry(&t->ext_hdr_updates, ext_id);
		// An entry existing is not enough: one whose marker field is zero holds no change for that
		// extension.
		bool have_resize = resize != NULL && resize->name_size != 0;
		bool have_reset = reset != NULL && reset->new_reset_id != 0;
		bool have_hdr = hdr != NULL && hdr->alloc_size != 0;

		// Extensions with nothing but record updates get an intro here too, ahead of the appended
		// mails, and another one directly before the updates in log_append_ext_rec_updates().
		if (!have_resize && !have_reset && !have_hdr && !log_ext_has_rec_updates(t, ext_id))
			continue;

		// When a reset record follows, the intro passes 0 and so still carries the old reset id
		// from the map; the reset record then brings in the new one.
		log_append_ext_intro(ctx, ext_id, have_reset ? 0 : log_ext_reset_id(t, ext_id));
		if (have_reset) {
			i_assert(reset->new_reset_id == log_ext_reset_id(t, ext_id));
			log_append_buffer(ctx, NULL, 0, reset, sizeof(*reset),
					  MAIL_TRANSACTION_EXT_RESET);
		}
		if (have_hdr) {
			// The scratch buffer can be reused here since the intro built in it has already been
			// copied to output.
			log_build_hdr_runs(ctx->body, hdr->mask, hdr->data, hdr->alloc_size);
			log_pad4(ctx->body);
			log_append_buf(ctx, ctx->body, MAIL_TRANSACTION_EXT_HDR_UPDATE);
		}
	}
}

static void log_append_ext_rec_updates(struct log_append_context *ctx)
{
	struct mail_index_transaction *t = ctx->trans;

	if (!array_is_created(&t->ext_rec_updates))
		return;
	for (uint32_t ext_id = 0; ext_id < array_count(&t->ext_rec_updates); ext_id++) {
		const ARRAY_TYPE(seq_array) *updates = array_idx(&t->ext_rec_updates, ext_id);
		if (!array_is_created(updates))
			continue;
		// Other records have been written since the first intro, so the extension is named again.
		// Any reset is already in output by now, hence the intro carries the new reset id.
		log_append_ext_intro(ctx, ext_id, log_ext_reset_id(t, ext_id));
		log_append_array(ctx, &updates->arr, MAIL_TRANSACTION_EXT_REC_UPDATE);
	}
}

static void log_append_hdr_changes(struct log_append_context *ctx, const unsigned char *mask,
				   const unsigned char *data)
{
	// callers change whole 32-bit fields, so the runs need no padding
	log_build_hdr_runs(ctx->body, mask, data, MAIL_INDEX_HEADER_CHANGE_SIZE);
	log_append_buf(ctx, ctx->body, MAIL_TRANSACTION_HEADER_UPDATE);
}

// The padded keyword name goes in as the leading piece and the UID ranges as the second, taken
// straight from the transaction's array.
static void log_append_keyword(struct log_append_context *ctx, const ARRAY_TYPE(seq_range) *uids,
			       enum modify_type modify_type, const char *name)
{
	struct mail_transaction_keyword_update kt;

	memset(&kt, 0, sizeof(kt));
	kt.modify_type = modify_type;
	kt.name_size = strlen(name);

	buffer_set_used_size(ctx->body, 0);
	buffer_append(ctx->body, &kt, sizeof(kt));
	buffer_append(ctx->body, name, kt.name_size);
	log_pad4(ctx->body);
	log_append_buffer(ctx, ctx->body->data, ctx->body->used, uids->arr.buffer->data,
			  uids->arr.buffer->used, MAIL_TRANSACTION_KEYWORD_UPDATE);
}

static void log_append_keyword_updates(struct log_append_context *ctx)
{
	struct mail_index_transaction *t = ctx->trans;
	unsigned int name_count, count;

	if (!array_is_created(&t->keyword_updates))
		return;
	const char *const *names = array_get(&t->view->index->keywords, &name_count);
	const struct mail_index_transaction_keyword_update *updates =
		array_get(&t->keyword_updates, &count);
	// Updates are indexed by keyword number. Fewer updates than names is fine, but more would make
	// names[i] read past the end of the list.
	if (count > name_count)
		i_panic("Keyword updates for %u keywords, the index has only %u", count, name_count);

	for (unsigned int i = 0; i < count; i++) {
		// The count test matters because the name alone makes a non-empty record: an empty range
		// list would not be dropped by log_append_buffer() as an empty array is elsewhere.
		if (array_is_created(&updates[i].add_seq) && array_count(&updates[i].add_seq) > 0) {
			log_append_keyword(ctx, &updates[i].add_seq, MODIFY_ADD, names[i]);
			ctx->change_mask = (enum mail_index_sync_type)(
				ctx->change_mask | MAIL_INDEX_SYNC_TYPE_KEYWORD_ADD);
		}
		if (array_is_created(&updates[i].remove_seq) &&
		    array_count(&updates[i].remove_seq) > 0) {
			log_append_keyword(ctx, &updates[i].remove_seq, MODIFY_REMOVE, names[i]);
			ctx->change_mask = (enum mail_index_sync_type)(
				ctx->change_mask | MAIL_INDEX_SYNC_TYPE_KEYWORD_REMOVE);
		}
	}
}

static void log_mark(struct log_append_context *ctx, const struct array *arr,
		     enum mail_index_sync_type type)
{
	if (arr->buffer != NULL && arr->buffer->used > 0)
		ctx->change_mask = (enum mail_index_sync_type)(ctx->change_mask | type);
}

static void log_append_tail_offset(struct log_append_context *ctx)
{
	struct mail_transaction_log_file *file = ctx->file;
	struct {
		struct mail_transaction_header_update u;
		uint32_t tail_offset;
	} body;

	// The new tail must point just past this very record, so its own size is added in advance.
	// With sync_offset 1000, 200 bytes built and a record of 16 bytes in total, the tail becomes
	// 1216.
	if (file->max_tail_offset == file->sync_offset) {
		// everything before us is synced already, and so will we be
		ctx->sync_includes_this = true;
		file->max_tail_offset = file->sync_offset + ctx->output->used +
			sizeof(struct mail_transaction_header) + sizeof(body);
	}
	// The log already has this tail offset, so repeating it would add nothing.
	if (file->max_tail_offset == file->saved_tail_offset)
		return;

	// Same layout as one run from log_build_hdr_runs(), covering just the tail offset field of the
	// index header.
	body.u.offset = offsetof(struct mail_index_header, log_file_tail_offset);
	body.u.size = sizeof(body.tail_offset);
	body.tail_offset = file->max_tail_offset;
	log_append_buffer(ctx, NULL, 0, &body, sizeof(body), MAIL_TRANSACTION_HEADER_UPDATE);
}

static void log_build_records(struct log_append_context *ctx)
{
	struct mail_index_transaction *t = ctx->trans;
	bool external = (t->flags & MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL) != 0;

	// Must come before any record is built: sequences are valid only within this view, while other
	// readers of the log need UIDs.
	mail_index_transaction_convert_to_uids(t);
	i_assert(ctx->file->sync_offset >= ctx->file->buffer_offset);

	log_append_ext_changes(ctx);
	if (t->pre_hdr_changed)
		log_append_hdr_changes(ctx, t->pre_hdr_mask, t->pre_hdr_change);

	log_append_array(ctx, &t->appends.arr, MAIL_TRANSACTION_APPEND);
	log_mark(ctx, &t->appends.arr, MAIL_INDEX_SYNC_TYPE_APPEND);
	log_append_array(ctx, &t->updates.arr, MAIL_TRANSACTION_FLAG_UPDATE);
	log_mark(ctx, &t->updates.arr, MAIL_INDEX_SYNC_TYPE_FLAGS);

	// Placed after the appends because these updates may concern mails appended by this same
	// transaction, which have to exist by the time the updates are applied.
	log_append_ext_rec_updates(ctx);

	log_append_array(ctx, &t->keyword_resets.arr, MAIL_TRANSACTION_KEYWORD_RESET);
	log_mark(ctx, &t->keyword_resets.arr, MAIL_INDEX_SYNC_TYPE_KEYWORD_RESET);
	log_append_keyword_updates(ctx);

	log_append_array(ctx, &t->expunges.arr, MAIL_TRANSACTION_EXPUNGE);
	// Expunges count towards the fsync decision only in an external transaction. Extension and
	// header changes never mark anything, so on their own they don't cause an fdatasync() unless
	// nfs_flush is set.
	if (external)
		log_mark(ctx, &t->expunges.arr, MAIL_INDEX_SYNC_TYPE_EXPUNGE);

	if (t->post_hdr_changed)
		log_append_hdr_changes(ctx, t->post_hdr_mask, t->post_hdr_change);
	// Has to stay last: the tail offset is computed from what output holds now, and a record added
	// later would make it point into the middle of the transaction.
	if (external)
		log_append_tail_offset(ctx);
}

// The write failed: keep the transaction in memory, where the index continues.
static int log_append_to_memory(struct log_append_context *ctx, uoff_t append_offset)
{
	struct mail_transaction_log_file *file = ctx->file;
	struct mail_index *index = file->log->index;

	// Cuts off whatever part of the transaction reached the file, so that no reader finds it there
	// while the index goes on in memory. A failure is recorded but doesn't stop the move.
	if (mail_transaction_log_io.ftruncate(file->fd, append_offset) < 0)
		mail_index_file_set_syscall_error(index, file->filepath, "ftruncate()");
	if (mail_index_move_to_memory(index) < 0)
		return -1;
	i_assert(MAIL_TRANSACTION_LOG_FILE_IN_MEMORY(file));
	// The in-memory log must end exactly at sync_offset, or the transaction appended below would
	// get the wrong offset.
	i_assert(file->buffer_offset + file->buffer->used == file->sync_offset);

	size_t pos = file->buffer->used;
	buffer_append_buf(file->buffer, ctx->output, 0, (size_t)-1);
	// Output still has zero as its first size, since it was built for a file. Without this patch
	// the in-memory log would appear to end before the transaction.
	buffer_write(file->buffer, pos, &ctx->first_append_size, sizeof(ctx->first_append_size));
	file->sync_offset = file->buffer_offset + file->buffer->used;
	return 0;
}

static int log_append_write(struct log_append_context *ctx)
{
	struct mail_transaction_log_file *file = ctx->file;
	struct mail_index *index = file->log->index;

	// Leftovers must go before a shorter transaction is written over them. With sync_offset 1200,
	// last_size 1300 and 60 new bytes, the bytes from 1260 to 1300 would otherwise follow the new
	// transaction and be read as records.
	if (file->last_size > file->sync_offset) {
		// what an interrupted writer left behind
		if (file->mmap_base == NULL && file->buffer != NULL &&
		    file->buffer_offset + file->buffer->used > file->sync_offset)
			buffer_set_used_size(file->buffer, file->sync_offset - file->buffer_offset);
		if (!MAIL_TRANSACTION_LOG_FILE_IN_MEMORY(file)) {
			if (mail_transaction_log_io.ftruncate(file->fd, file->sync_offset) < 0)
				mail_index_file_set_syscall_error(index, file->filepath,
								  "ftruncate()");
		}
		file->last_size = file->sync_offset;
	}
	uoff_t append_offset = file->sync_offset;

	// No size to fill in here: log_append_buffer() kept the real one in the first record because
	// the log was already in memory.
	if (MAIL_TRANSACTION_LOG_FILE_IN_MEMORY(file)) {
		buffer_append_buf(file->buffer, ctx->output, 0, (size_t)-1);
		file->sync_offset = file->buffer_offset + file->buffer->used;
		return 0;
	}

	i_assert(ctx->first_append_size != 0);
	if (mail_transaction_log_io.pwrite(file->fd, ctx->output->data, ctx->output->used,
					   append_offset) < 0) {
		mail_index_file_set_syscall_error(index, file->filepath, "pwrite_full()");
		return log_append_to_memory(ctx, append_offset);
	}
	// Checks that the tail offset written into the transaction is really where it ends.
	if (ctx->sync_includes_this)
		i_assert(append_offset + ctx->output->used == file->max_tail_offset);
	// only now do readers see the transaction
	if (mail_transaction_log_io.pwrite(file->fd, &ctx->first_append_size,
					   sizeof(ctx->first_append_size), append_offset) < 0) {
		mail_index_file_set_syscall_error(index, file->filepath, "pwrite_full()");
		return log_append_to_memory(ctx, append_offset);
	}
	// If only flags changed and fsync_mask covers only appends, the sync is skipped. nfs_flush
	// forces it even when fsync_disable is set.
	if (((ctx->change_mask & index->fsync_mask) != 0 && !index->fsync_disable) ||
	    index->nfs_flush) {
		if (mail_transaction_log_io.fdatasync(file->fd) < 0) {
			mail_index_file_set_syscall_error(index, file->filepath, "fdatasync()");
			return log_append_to_memory(ctx, append_offset);
		}
	}
	// Advanced only when every step has succeeded; log_append_to_memory() relies on the old value
	// when it is called after a failure.
	file->sync_offset += ctx->output->used;
	file->last_size = file->sync_offset;
	return 0;
}

// The view that made the changes does not get them reported back by its own sync.
static void log_append_hide(struct mail_index_view *view, uint32_t file_seq, uoff_t offset,
			    size_t size)
{
	if (!array_is_created(&view->syncs_hidden))
		array_create(&view->syncs_hidden, default_pool, 4);
	struct mail_index_view_log_sync_area *area = array_append_space(&view->syncs_hidden);
	area->log_file_seq = file_seq;
	area->log_file_offset = offset;
	area->length = size;
}

// Asked more than once during an append, since the checks made under the lock can take changes out
// of the transaction.
static bool log_append_have_changes(struct mail_index_transaction *t)
{
	return t->log_updates || t->log_ext_updates ||
	       (array_is_created(&t->updates) && array_count(&t->updates) > 0);
}

// Conditional resets hold only when nobody reset the extension since the caller looked.
static void log_append_check_atomic_resets(struct mail_index_transaction *t)
{
	// Uses the index's map, which the caller has just brought up to the log head, and not the
	// view's map, which may be older.
	struct mail_index_map *map = t->view->index->map;

	if (!array_is_created(&t->ext_reset_atomic))
		return;
	for (uint32_t ext_id = 0; ext_id < array_count(&t->ext_reset_atomic); ext_id++) {
		uint32_t v = *array_idx(&t->ext_reset_atomic, ext_id);
		if (v == 0)
			continue;
		// The next id must follow the current one: reset_id 4 in the map allows only 5, and an
		// unknown extension only 1. If someone else got to 5 first, 6 is expected and a request
		// for 5 is turned down with id 0.
		uint32_t idx, expected = 1;
		if (mail_index_map_get_ext_idx(map, ext_id, &idx))
			expected = array_idx(&map->extensions, idx)->reset_id + 1;
		if (v != expected) {
			mail_index_ext_set_reset_id(t, ext_id, 0);
			continue;
		}
		array_idx_set(&t->ext_reset_ids, ext_id, &v);
		struct mail_transaction_ext_reset *reset =
			array_is_created(&t->ext_resets) && ext_id < array_count(&t->ext_resets) ?
			array_idx_modifiable(&t->ext_resets, ext_id) : NULL;
		// (uint32_t)-1 stands for an id not yet settled. It gets the accepted value here, so that
		// the reset record and ext_reset_ids agree as log_append_ext_changes() asserts.
		if (reset != NULL && reset->new_reset_id == (uint32_t)-1)
			reset->new_reset_id = v;
	}
}

static int log_append_locked(struct mail_index_transaction *t, bool locked_here,
			     uint32_t *log_file_seq_r, uoff_t *log_file_offset_r)
{
	struct mail_index *index = t->view->index;
	struct mail_transaction_log *log = index->log;

	// The reset itself is done by rotating to a new log file. If the transaction has nothing else,
	// it ends here and the caller's sequence and offset stay 0.
	if (t->reset) {
		if (mail_transaction_log_rotate(log, true) < 0)
			return -1;
		if (!log_append_have_changes(t))
			return 0;
	}
	// Others may have appended before the lock was taken. Reading up to the end moves sync_offset
	// past their records; without it this transaction would be written over them. A result of 0
	// counts as failure too.
	if (locked_here &&
	    mail_transaction_log_file_map(log->head, log->head->sync_offset, (uoff_t)-1) <= 0)
		return -1;

	// Both checks compare against the newest state, so the map is brought up to the head first.
	// The lock keeps that state from changing before the write.
	if (array_is_created(&t->ext_reset_atomic) || t->max_modseq != 0) {
		if (mail_index_map(index, MAIL_INDEX_SYNC_HANDLER_HEAD) <= 0)
			return -1;
		log_append_check_atomic_resets(t);
		if (t->max_modseq != 0)
			mail_index_transaction_check_conflicts(t);
	}
	if (!log_append_have_changes(t))
		return 0;

	struct log_append_context ctx;
	memset(&ctx, 0, sizeof(ctx));
	// The head is looked up only now because a reset may have replaced it above.
	ctx.file = log->head;
	ctx.trans = t;
	ctx.output = buffer_create_dynamic(default_pool, 1024);
	ctx.body = buffer_create_dynamic(default_pool, 256);
	ctx.modseq = log->head->sync_highest_modseq;

	log_build_records(&ctx);
	// change arrays can exist with nothing left in them
	int ret = ctx.output->used == 0 ? 0 : log_append_write(&ctx);
	if (ret == 0 && ctx.output->used > 0) {
		struct mail_transaction_log_file *file = log->head;
		file->sync_highest_modseq = ctx.modseq;
		if ((t->flags & MAIL_INDEX_TRANSACTION_FLAG_HIDE) != 0) {
			// sync_offset is already past the transaction, so its start is found by going back its
			// length: 1216 minus 216 gives 1000. This also holds after a move to memory, which
			// advances sync_offset by the same amount.
			uoff_t offset = file->sync_offset - ctx.output->used;
			log_append_hide(t->view, file->hdr.file_seq, offset, ctx.output->used);
		}
		*log_file_seq_r = file->hdr.file_seq;
		*log_file_offset_r = file->sync_offset;
	}
	buffer_free(&ctx.body);
	buffer_free(&ctx.output);
	return ret;
}

// Every open reads the index file and replays the log written after it. When that replay
// rebuilds the records (a layout the file lacks) or has grown large, the file is rewritten
// while the log is locked, as an index sync would.
static void log_append_write_stale_index(struct mail_index *index)
{
	// Rewriting is optional work after an append that has already succeeded, so giving up at any
	// point here doesn't change the append's result.
	if (MAIL_INDEX_IS_IN_MEMORY(index) || index->readonly || index->map == NULL ||
	    index->last_read_log_file_seq == 0 || !mail_index_replay_wants_write(index))
		return;
	if (mail_index_map(index, MAIL_INDEX_SYNC_HANDLER_FILE) <= 0)
		return;
	index->map->write_base_header = true;
	mail_index_write(index, false);
}

// On success with nothing written, both outputs stay 0, so callers can tell that case from a real
// position. Otherwise they give the log file's sequence and the offset just past the transaction.
int mail_transaction_log_append(struct mail_index_transaction *t,
				uint32_t *log_file_seq_r, uoff_t *log_file_offset_r)
{
	struct mail_index *index = t->view->index;
	struct mail_transaction_log *log = index->log;
	bool locked_here = false;

	*log_file_seq_r = 0;
	*log_file_offset_r = 0;
	if (!MAIL_INDEX_TRANSACTION_HAS_CHANGES(t))
		return 0;

	if (index->log_locked) {
		// only an index sync's own transaction is appended under its lock
		i_assert((t->flags & MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL) != 0);
	} else {
		// Only a lock taken here is released here; one held by an index sync is left for the sync
		// to release.
		if (mail_transaction_log_lock_head(log) < 0)
			return -1;
		locked_here = true;
	}

	int ret = log_append_locked(t, locked_here, log_file_seq_r, log_file_offset_r);
	if (ret == 0 && locked_here)
		log_append_write_stale_index(index);
	// Reached on failure as well. The head is looked up again instead of being remembered from
	// locking time, as a reset may have rotated the log in between.
	if (locked_here)
		mail_transaction_log_file_unlock(log->head);
	return ret;
}
