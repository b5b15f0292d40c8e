// Replaying extension records into a map: introductions that add or resize an extension (and
// rebuild every record with the new layout), resets, header and record updates, and the
// extensions' sync and expunge handlers. A damaged record is reported through
// mail_index_sync_set_corrupted() and gives -1; nothing here ends the process.
#include "lib.h"
#include "array.h"
#include "buffer.h"
#include "mail-index-sync-private.h"
#include "mail-index-modseq.h"

#include <algorithm>
#include <cstring>
#include <vector>

// Upper bound on the buffer of already reported ids, which holds one byte per id: a damaged
// introduction with a huge ext_id must not make it grow to that size.
#define EXT_UNKNOWN_REPORT_MAX 1024

// Rounds up to a multiple of 8: 13 gives 16, 16 stays 16 and 0 stays 0.
static inline uint32_t ext_align8(uint32_t n) { return (n + 7) & ~7U; }

static struct mail_index_ext *sync_ext(struct mail_index_map *map, uint32_t ext_map_idx)
{
	return array_idx_modifiable(&map->extensions, ext_map_idx);
}

// For reading: no call, unlike sync_ext(); every introduction and update looks one up.
static const struct mail_index_ext *sync_ext_get(const struct mail_index_map *map,
						 uint32_t ext_map_idx)
{
	return array_idx(&map->extensions, ext_map_idx);
}

// Handler context for the extension with this registered index, not its position in the map. The
// array grows on demand and new slots read as NULL. A later call that grows the array may move it,
// so use the returned pointer before asking for a higher slot.
static void **sync_ext_context_slot(struct mail_index_sync_map_ctx *ctx, uint32_t index_idx)
{
	if (!array_is_created(&ctx->extra_contexts))
		array_create(&ctx->extra_contexts, default_pool, index_idx + 1);
	if (index_idx >= array_count(&ctx->extra_contexts))
		array_idx_clear(&ctx->extra_contexts, index_idx);
	return array_idx_modifiable(&ctx->extra_contexts, index_idx);
}

void mail_index_sync_init_handlers(struct mail_index_sync_map_ctx *ctx)
{
	struct mail_index_map *map = ctx->view->map;
	if (!array_is_created(&map->extensions))
		return;
	// Growing the context array to the last registered extension up front means later slot lookups
	// for these extensions find it large enough and leave it where it is.
	unsigned int count = array_count(&ctx->view->index->extensions);
	i_assert(count > 0);
	(void)sync_ext_context_slot(ctx, count - 1);
	ctx->sync_handlers_initialized = true;
	ctx->expunge_handlers_set = false;
}

// Ends the sync handlers: a callback that left something in its slot gets a last call with seq 0
// and NULL data, its chance to release the context. Slots still NULL were not used and get no
// call.
void mail_index_sync_deinit_handlers(struct mail_index_sync_map_ctx *ctx)
{
	if (!array_is_created(&ctx->extra_contexts))
		return;
	const struct mail_index_registered_ext *rext =
		array_idx(&ctx->view->index->extensions, 0);
	// The two arrays can differ in length, and only indexes present in both have a slot as well as
	// a callback.
	unsigned int count = I_MIN(array_count(&ctx->extra_contexts),
				   array_count(&ctx->view->index->extensions));
	for (unsigned int i = 0; i < count; i++) {
		void **slot = array_idx_modifiable(&ctx->extra_contexts, i);
		if (*slot != NULL && rext[i].sync_handler.callback != NULL)
			(void)rext[i].sync_handler.callback(ctx, 0, NULL, NULL, slot);
	}
	array_free(&ctx->extra_contexts);
}

// Collects the expunge handlers to run, with the record offsets of the current map. The offsets
// are copied, so they hold only as long as the record layout does.
void mail_index_sync_init_expunge_handlers(struct mail_index_sync_map_ctx *ctx)
{
	// Without this check a second call would append the handlers again and they would run twice
	// per expunge.
	if (ctx->expunge_handlers_set)
		return;
	struct mail_index *index = ctx->view->index;
	struct mail_index_map *map = ctx->view->map;
	unsigned int count = array_count(&index->extensions);

	if (!array_is_created(&ctx->expunge_handlers))
		array_create(&ctx->expunge_handlers, default_pool, 4);
	for (unsigned int i = 0; i < count; i++) {
		const struct mail_index_registered_ext *rext = array_idx(&index->extensions, i);
		uint32_t idx;
		if (rext->expunge_handler == NULL)
			continue;
		struct mail_index_expunge_handler eh;
		memset(&eh, 0, sizeof(eh));
		// An extension that the map lacks has no record data to offer, so its handler is listed
		// only if it asked to be called regardless; its record_offset then stays 0.
		if (mail_index_map_get_ext_idx(map, i, &idx))
			eh.record_offset = sync_ext_get(map, idx)->record_offset;
		else if (!rext->expunge_handler_call_always)
			continue;
		eh.handler = rext->expunge_handler;
		eh.context = rext->expunge_context;
		// The registered index, so that an expunge handler and the sync handler of the same
		// extension share one context slot.
		eh.ext_id = i;
		array_append(&ctx->expunge_handlers, &eh, 1);
	}
	ctx->expunge_handlers_set = true;
	ctx->expunge_handlers_used = true;
}

// Runs the collected handlers for one message. With rec NULL they get NULL data, which
// mail_index_sync_deinit_expunge_handlers() uses together with seq 0 as the closing call. Handler
// results are ignored.
void mail_index_sync_call_expunge_handlers(struct mail_index_sync_map_ctx *ctx, uint32_t seq,
					   const struct mail_index_record *rec)
{
	unsigned int count;
	const struct mail_index_expunge_handler *handlers =
		array_get(&ctx->expunge_handlers, &count);
	for (unsigned int i = 0; i < count; i++) {
		const struct mail_index_expunge_handler *eh = &handlers[i];
		const void *data = rec == NULL ? NULL : (const char *)rec + eh->record_offset;
		(void)eh->handler(ctx, seq, data, sync_ext_context_slot(ctx, eh->ext_id),
				  eh->context);
	}
}

// Has to run before mail_index_sync_deinit_handlers(): the closing call looks up context slots,
// and after that function has freed the slot array the lookup would create a new one.
void mail_index_sync_deinit_expunge_handlers(struct mail_index_sync_map_ctx *ctx)
{
	if (!array_is_created(&ctx->expunge_handlers))
		return;
	mail_index_sync_call_expunge_handlers(ctx, 0, NULL);
	array_free(&ctx->expunge_handlers);
}

// Rebuilds every record with a layout that fits all extensions. The extension at
// changed_idx had old_size bytes of record data before (copied up to its new size).
// FALSE when the layout would not fit in a record.
static bool sync_ext_reorder(struct mail_index_map *map, uint32_t changed_idx,
			     uint16_t old_size)
{
	unsigned int count;
	// The extension entries already carry the new sizes here, while their record_offset values
	// still describe the old layout. Both are needed to move the data, so the old offsets are
	// saved before they are overwritten at the end.
	struct mail_index_ext *exts = array_get_modifiable(&map->extensions, &count);
	std::vector<uint16_t> old_offsets(count), old_sizes(count), new_offsets(count, 0);
	std::vector<unsigned int> sorted(count);

	for (unsigned int i = 0; i < count; i++) {
		old_offsets[i] = exts[i].record_offset;
		old_sizes[i] = i == changed_idx ? old_size : exts[i].record_size;
		sorted[i] = i;
	}
	// Largest alignment first, to waste little padding. The stable sort keeps map order among
	// equal alignments, so the same extensions give the same layout.
	std::stable_sort(sorted.begin(), sorted.end(), [exts](unsigned int a, unsigned int b) {
		return exts[a].record_align > exts[b].record_align;
	});

	std::vector<bool> placed(count, false);
	// Extension data starts after the fixed part of the record. The alignment of a record is at
	// least 4, even when the extensions ask for less.
	uint32_t offset = MAIL_INDEX_RECORD_MIN_SIZE, max_align = 4;
	// Each round places the first unplaced extension, in sorted order, whose alignment suits the
	// current offset, then starts over with the largest. If none suits, the offset moves up to the
	// smallest pending alignment. From offset 5 with A (size 4, align 4) and B (size 2, align 2):
	// nothing fits, the offset becomes 6, B goes to 6, then A to 8, ending at 12.
	for (;;) {
		uint32_t min_unfitted = 0;
		bool placed_one = false, left = false;
		for (unsigned int n = 0; n < count; n++) {
			unsigned int i = sorted[n];
			// Extensions without record data take no space and keep offset 0, which means "no data
			// in the record" elsewhere too.
			if (exts[i].record_size == 0 || placed[i])
				continue;
			left = true;
			max_align = I_MAX(max_align, exts[i].record_align);
			if (offset % exts[i].record_align == 0) {
				new_offsets[i] = (uint16_t)offset;
				offset += exts[i].record_size;
				placed[i] = true;
				placed_one = true;
				break;
			}
			if (min_unfitted == 0 || exts[i].record_align < min_unfitted)
				min_unfitted = exts[i].record_align;
		}
		if (!left)
			break;
		if (!placed_one)
			offset = (offset + min_unfitted - 1) / min_unfitted * min_unfitted;
		// Offsets are stored in 16 bits. Checking at the end of a round ensures that the cast in
		// the next round cannot truncate. The records have not been touched yet at this point.
		if (offset >= 0xffff)
			return false;
	}
	// Records lie back to back, so the size is a multiple of the largest alignment; otherwise the
	// second record's fields would be misaligned. An end offset of 14 with alignment 8 gives 16.
	uint32_t record_size = (offset + max_align - 1) / max_align * max_align;
	if (record_size >= 0xffff)
		return false;

	struct mail_index_record_map *rec_map = map->rec_map;
	uint32_t old_record_size = map->hdr.record_size;
	// The new records are built in a separate buffer because old and new offsets can overlap
	// within a record, and the record size itself may change.
	buffer_t *new_buf = buffer_create_dynamic(default_pool,
		(size_t)record_size * (rec_map->records_count + 1));
	for (unsigned int r = 0; r < rec_map->records_count; r++) {
		const char *src = (const char *)rec_map->records + (size_t)r * old_record_size;
		char *dest = static_cast<char *>(buffer_append_space_unsafe(new_buf, record_size));
		// The appended space is uninitialized. Zeroing it gives padding, a new extension and the
		// grown tail of a resized one a defined value.
		memset(dest, 0, record_size);
		memcpy(dest, src, MAIL_INDEX_RECORD_MIN_SIZE);
		for (unsigned int i = 0; i < count; i++) {
			// Copies what fits both sizes: growing from 4 to 8 copies 4 bytes and leaves 4 zeros,
			// shrinking from 8 to 4 drops the tail. A new extension is passed with old_size 0, so
			// nothing is read for it.
			size_t n = I_MIN(old_sizes[i], exts[i].record_size);
			if (n > 0 && old_offsets[i] != 0)
				memcpy(dest + new_offsets[i], src + old_offsets[i], n);
		}
	}
	// The contents are replaced but the buffer object stays the one that rec_map holds. Its data
	// may move while it grows, so the records pointer is fetched again afterwards.
	buffer_set_used_size(rec_map->buffer, 0);
	buffer_append_buf(rec_map->buffer, new_buf, 0, new_buf->used);
	buffer_free(&new_buf);
	rec_map->records = buffer_get_modifiable_data(rec_map->buffer, NULL);

	map->hdr.record_size = record_size;
	for (unsigned int i = 0; i < count; i++) {
		exts[i].record_offset = new_offsets[i];
		// An ext_offset of (uint32_t)-1 marks an extension that has no block in the header area,
		// so there is no place to write its offset.
		if (exts[i].ext_offset != (uint32_t)-1) {
			buffer_write(map->hdr_copy_buf, exts[i].ext_offset +
				     offsetof(struct mail_index_ext_header, record_offset),
				     &new_offsets[i], sizeof(new_offsets[i]));
		}
	}
	buffer_write(map->hdr_copy_buf, offsetof(struct mail_index_header, record_size),
		     &record_size, sizeof(record_size));
	map->hdr_base = map->hdr_copy_buf->data;
	map->write_base_header = true;
	map->write_ext_header = true;
	return true;
}

// Copies the in-memory sizes, offset and reset id into the extension's header block. The block is
// read first so that the fields not set here, such as name_size, survive. The write may move the
// buffer, hence the new hdr_base.
static void sync_ext_write_header(struct mail_index_map *map, const struct mail_index_ext *ext)
{
	struct mail_index_ext_header ext_hdr;

	memcpy(&ext_hdr, MAIL_INDEX_MAP_HDR_OFFSET(map, ext->ext_offset), sizeof(ext_hdr));
	ext_hdr.hdr_size = ext->hdr_size;
	ext_hdr.reset_id = ext->reset_id;
	ext_hdr.record_offset = ext->record_offset;
	ext_hdr.record_size = ext->record_size;
	ext_hdr.record_align = ext->record_align;
	buffer_write(map->hdr_copy_buf, ext->ext_offset, &ext_hdr, sizeof(ext_hdr));
	map->hdr_base = map->hdr_copy_buf->data;
}

// Adds the extension to the map: its block at the end of the header area, records rebuilt.
static int mail_index_sync_ext_init_new(struct mail_index_sync_map_ctx *ctx, const char *name,
					const struct mail_index_ext_header *ext_hdr,
					uint32_t *ext_map_idx_r)
{
	struct mail_index_map *map = mail_index_sync_get_atomic_map(ctx);
	buffer_t *hdr_buf = map->hdr_copy_buf;

	// The new block goes at the end of the buffer, so the buffer must hold exactly the header
	// area. Blocks start on an 8-byte boundary: 124 used bytes get 4 of padding and the block
	// starts at 128.
	i_assert(hdr_buf->used == map->hdr.header_size);
	buffer_append_zero(hdr_buf, ext_align8((uint32_t)hdr_buf->used) - hdr_buf->used);
	uint32_t ext_offset = (uint32_t)hdr_buf->used;
	struct mail_index_ext_header new_hdr = *ext_hdr;
	// There is no room in the records yet. sync_ext_reorder() assigns the real offset once the
	// extension is registered in the map.
	new_hdr.record_offset = 0;
	new_hdr.name_size = (uint16_t)strlen(name);
	buffer_append(hdr_buf, &new_hdr, sizeof(new_hdr));
	buffer_append(hdr_buf, name, new_hdr.name_size);
	buffer_append_zero(hdr_buf, ext_align8((uint32_t)hdr_buf->used) - hdr_buf->used);
	// The extension's own header data starts out as zeros, padded to 8 bytes: a hdr_size of 20
	// reserves 24.
	buffer_append_zero(hdr_buf, ext_align8(new_hdr.hdr_size));
	map->hdr.header_size = (uint32_t)hdr_buf->used;
	map->hdr_base = hdr_buf->data;

	uint32_t idx = mail_index_map_register_ext(map, name, ext_offset, &new_hdr);
	struct mail_index_ext *ext = sync_ext(map, idx);
	if (ctx->sync_handlers_initialized)
		(void)sync_ext_context_slot(ctx, ext->index_idx);
	map->write_base_header = true;
	map->write_ext_header = true;
	if (ext->record_size > 0 && !sync_ext_reorder(map, idx, 0))
		return -1;
	// Offsets are handed out from MAIL_INDEX_RECORD_MIN_SIZE upwards, so 0 after a reorder would
	// mean that the extension was not placed.
	i_assert(ext->record_size == 0 || ext->record_offset != 0);
	*ext_map_idx_r = idx;
	return 0;
}

// Resizes an existing extension to the introduction's sizes. Most introductions repeat the
// sizes the map already has: those must not copy the map's records.
static bool sync_ext_resize(struct mail_index_sync_map_ctx *ctx,
			    const struct mail_transaction_ext_intro *u, uint32_t ext_map_idx,
			    bool no_shrink)
{
	const struct mail_index_ext *cur = sync_ext_get(ctx->view->map, ext_map_idx);
	// Growing is always accepted, shrinking only without no_shrink. From 8, a new value of 12
	// gives 12 either way, while 4 gives 4 or, with no_shrink, 8.
	auto resized = [no_shrink](uint32_t old_value, uint32_t new_value) {
		return new_value > old_value || (new_value < old_value && !no_shrink) ?
			new_value : old_value;
	};
	uint32_t hdr_size = resized(cur->hdr_size, u->hdr_size);
	uint16_t record_align = (uint16_t)resized(cur->record_align, u->record_align);
	uint16_t record_size = (uint16_t)resized(cur->record_size, u->record_size);
	uint32_t old_size8 = ext_align8(cur->hdr_size), new_size8 = ext_align8(hdr_size);
	if (hdr_size == cur->hdr_size && record_align == cur->record_align &&
	    record_size == cur->record_size) {
		// the updates that follow write into the header area
		(void)mail_index_sync_get_unshared_map(ctx);
		return true;
	}

	// The map may be replaced by this call, so the extension is looked up again and cur is not
	// used after it.
	struct mail_index_map *map = mail_index_sync_get_atomic_map(ctx);
	struct mail_index_ext *ext = sync_ext(map, ext_map_idx);
	uint16_t old_record_size = ext->record_size, old_record_align = ext->record_align;
	// Only the padded size decides whether bytes move. A hdr_size going from 10 to 20 pads to 16
	// and 24, so 8 zero bytes go in at hdr_offset + 16; going from 10 to 14 stays at 16 and moves
	// nothing.
	if (new_size8 > old_size8) {
		buffer_insert_zero(map->hdr_copy_buf, ext->hdr_offset + old_size8,
				   new_size8 - old_size8);
	} else if (new_size8 < old_size8) {
		buffer_delete(map->hdr_copy_buf, ext->hdr_offset + new_size8,
			      old_size8 - new_size8);
	}
	ext->hdr_size = hdr_size;
	ext->record_align = record_align;
	ext->record_size = record_size;
	// Signed, because the area may shrink. New blocks are appended at the end, so the extensions
	// after this one in the array lie behind it in the header area and shift by the same amount.
	int64_t diff = (int64_t)new_size8 - old_size8;
	if (diff != 0) {
		unsigned int count;
		struct mail_index_ext *exts = array_get_modifiable(&map->extensions, &count);
		for (unsigned int i = ext_map_idx + 1; i < count; i++) {
			exts[i].ext_offset = (uint32_t)(exts[i].ext_offset + diff);
			exts[i].hdr_offset = (uint32_t)(exts[i].hdr_offset + diff);
		}
	}

	map->hdr.header_size = (uint32_t)map->hdr_copy_buf->used;
	map->hdr_base = map->hdr_copy_buf->data;
	map->write_base_header = true;
	map->write_ext_header = true;
	sync_ext_write_header(map, ext);
	if ((ext->record_size != old_record_size || ext->record_align != old_record_align) &&
	    !sync_ext_reorder(map, ext_map_idx, old_record_size))
		return false;
	// Written again because the reorder may have given the extension another record_offset.
	sync_ext_write_header(map, sync_ext_get(map, ext_map_idx));
	return true;
}

// TRUE the first time an id below the limit is seen. The buffer is indexed by id and a nonzero
// byte means reported; writing past its end fills the gap with zeros, which read as not reported.
static bool sync_ext_id_report_once(struct mail_index_sync_map_ctx *ctx, uint32_t ext_id)
{
	if (ext_id >= EXT_UNKNOWN_REPORT_MAX)
		return false;
	if (ctx->unknown_extensions == NULL)
		ctx->unknown_extensions = buffer_create_dynamic(default_pool, 64);
	if (ext_id < ctx->unknown_extensions->used &&
	    ((const unsigned char *)ctx->unknown_extensions->data)[ext_id] != 0)
		return false;
	unsigned char one = 1;
	buffer_write(ctx->unknown_extensions, ext_id, &one, 1);
	return true;
}

// The keywords extension changes only through keyword records.
static bool sync_ext_intro_for_keywords(struct mail_index_sync_map_ctx *ctx, bool keywords)
{
	if (!keywords || ctx->internal_update)
		return false;
	mail_index_sync_set_corrupted(ctx, "Extension introduction for keywords");
	return true;
}

// Checked as the file reader checks a block, at the first offset the layout could give.
static int sync_ext_intro_check(struct mail_index_sync_map_ctx *ctx,
				const struct mail_transaction_ext_intro *u, const char *name,
				struct mail_index_ext_header *ext_hdr_r)
{
	// A copy, so that the trial record size below does not reach the map's header.
	struct mail_index_header check_hdr = ctx->view->map->hdr;
	int ret;

	memset(ext_hdr_r, 0, sizeof(*ext_hdr_r));
	ext_hdr_r->hdr_size = u->hdr_size;
	ext_hdr_r->reset_id = u->reset_id;
	ext_hdr_r->record_size = u->record_size;
	ext_hdr_r->record_align = u->record_align;
	ext_hdr_r->name_size = (uint16_t)strlen(name);
	if (u->record_size != 0 && u->record_align != 0) {
		// The lowest aligned offset behind the fixed part. If that part were 5 bytes, alignment 4
		// and size 6 would give offset 8 and a record size of 16. Results too large for 16 bits
		// become 0 instead of being cut down to a plausible small number.
		uint32_t off = (MAIL_INDEX_RECORD_MIN_SIZE + u->record_align - 1) /
			u->record_align * u->record_align;
		ext_hdr_r->record_offset = off >= 0xffff ? 0 : (uint16_t)off;
		uint64_t rs = ((uint64_t)off + u->record_size + u->record_align - 1) /
			u->record_align * u->record_align;
		check_hdr.record_size = rs > 0xffff ? 0 : (uint32_t)rs;
	}
	T_BEGIN {
		const char *error;
		ret = mail_index_map_ext_hdr_check(&check_hdr, ext_hdr_r, name, &error);
		if (ret < 0)
			mail_index_sync_set_corrupted(ctx, "Broken extension introduction: %s", error);
	} T_END;
	return ret;
}

// Sizes the map lays out already pass the check: the first offset it tries is no later than
// theirs, so in a record of at most 0xffff bytes they fit there too. Most introductions
// repeat them.
static bool sync_ext_intro_repeats(const struct mail_index_map *map,
				   const struct mail_index_ext *ext,
				   const struct mail_transaction_ext_intro *u)
{
	return u->hdr_size == ext->hdr_size && u->record_size == ext->record_size &&
	       u->record_align == ext->record_align && map->hdr.record_size <= 0xffff;
}

// Makes the extension the target of the update records that follow. An internal introduction
// selects none, since it does not come from the log; mail_index_sync_ext_init() restores the
// earlier selection.
static int sync_ext_intro_select(struct mail_index_sync_map_ctx *ctx, uint32_t ext_map_idx)
{
	ctx->cur_ext_ignore = false;
	ctx->cur_ext_map_idx = ctx->internal_update ? (uint32_t)-1 : ext_map_idx;
	return 1;
}

static int sync_ext_intro_new(struct mail_index_sync_map_ctx *ctx,
			      const struct mail_transaction_ext_intro *u, const char *name)
{
	struct mail_index_ext_header ext_hdr;
	uint32_t ext_map_idx;

	if (sync_ext_intro_for_keywords(ctx, strcmp(name, MAIL_INDEX_EXT_KEYWORDS) == 0) ||
	    sync_ext_intro_check(ctx, u, name, &ext_hdr) < 0)
		return -1;
	if (mail_index_sync_ext_init_new(ctx, name, &ext_hdr, &ext_map_idx) < 0) {
		mail_index_sync_set_corrupted(ctx,
			"Broken extension introduction: record layout too large");
		return -1;
	}
	return sync_ext_intro_select(ctx, ext_map_idx);
}

// Finds the extension by id or name, adds or resizes it, and selects it for the following records.
// Returns 1, or -1 after a damaged introduction. cur_ext_map_idx holds the state between records:
// a map index, (uint32_t)-1 for no introduction, or (uint32_t)-2 for a failed one.
int mail_index_sync_ext_intro(struct mail_index_sync_map_ctx *ctx,
			      const struct mail_transaction_ext_intro *u,
			      const char *name, size_t name_len)
{
	struct mail_index_map *map = ctx->view->map;
	uint32_t ext_map_idx;

	// Set before any check, so that each early return of -1 leaves the failed state behind and
	// later updates do not land in the previously selected extension.
	ctx->cur_ext_map_idx = (uint32_t)-2;
	ctx->cur_ext_ignore = true;

	if (u->ext_id != (uint32_t)-1) {
		if (!array_is_created(&map->extensions) ||
		    u->ext_id >= array_count(&map->extensions)) {
			if (sync_ext_id_report_once(ctx, u->ext_id)) {
				mail_index_sync_set_corrupted(ctx,
					"Extension introduction for unknown id %u", u->ext_id);
			}
			return -1;
		}
		ext_map_idx = u->ext_id;
	} else if (name_len == 0) {
		mail_index_sync_set_corrupted(ctx, "Extension introduction without id or name");
		return -1;
	} else if (!mail_index_map_lookup_ext_n(map, name, name_len, &ext_map_idx)) {
		int ret;
		T_BEGIN {
			ret = sync_ext_intro_new(ctx, u, t_strndup(name, name_len));
		} T_END;
		return ret;
	}

	const struct mail_index_ext *ext = sync_ext_get(map, ext_map_idx);
	struct mail_index_ext_header ext_hdr;
	if (sync_ext_intro_for_keywords(ctx,
			ext->index_idx == ctx->view->index->keywords_ext_id) ||
	    (!sync_ext_intro_repeats(map, ext, u) &&
	     sync_ext_intro_check(ctx, u, ext->name, &ext_hdr) < 0))
		return -1;
	if (ext->reset_id != u->reset_id) {
		// updates for another generation of the extension wait for its reset
		ctx->cur_ext_map_idx = ext_map_idx;
		return 1;
	}
	bool no_shrink = (u->flags & MAIL_TRANSACTION_EXT_INTRO_FLAG_NO_SHRINK) != 0;
	if (!sync_ext_resize(ctx, u, ext_map_idx, no_shrink)) {
		mail_index_sync_set_corrupted(ctx,
			"Broken extension introduction: record layout too large");
		return -1;
	}
	return sync_ext_intro_select(ctx, ext_map_idx);
}

// Makes sure that the map has a registered extension, by running an introduction built from its
// registration. With fix_size an existing one is also resized to the registered sizes; without it,
// it is left as it is.
int mail_index_sync_ext_init(struct mail_index_sync_map_ctx *ctx, const char *name,
			     bool fix_size, uint32_t *ext_map_idx_r)
{
	struct mail_index_map *map = ctx->view->map;
	uint32_t ext_id, idx;

	if (!mail_index_ext_lookup(ctx->view->index, name, &ext_id))
		i_panic("mail_index_sync_ext_init(%s): extension not registered", name);
	bool have = mail_index_map_lookup_ext(map, name, &idx);
	if (have && !fix_size) {
		*ext_map_idx_r = idx;
		return 0;
	}
	const struct mail_index_registered_ext *rext =
		array_idx(&ctx->view->index->extensions, ext_id);
	struct mail_transaction_ext_intro u;
	// The flags stay 0, so the introduction may shrink as well as grow the extension.
	memset(&u, 0, sizeof(u));
	u.ext_id = have ? idx : (uint32_t)-1;
	// Repeating the map's own reset id keeps the introduction from stopping at the generation
	// check before it resizes anything.
	u.reset_id = have ? sync_ext_get(map, idx)->reset_id : 0;
	u.hdr_size = rext->hdr_size;
	u.record_size = rext->record_size;
	u.record_align = rext->record_align;

	// This may run in the middle of replaying another extension's updates, so the selection is
	// saved and put back, also on failure.
	bool old_internal = ctx->internal_update;
	uint32_t old_cur = ctx->cur_ext_map_idx;
	bool old_ignore = ctx->cur_ext_ignore;
	ctx->internal_update = true;
	int ret = mail_index_sync_ext_intro(ctx, &u, name, strlen(name));
	ctx->internal_update = old_internal;
	ctx->cur_ext_map_idx = old_cur;
	ctx->cur_ext_ignore = old_ignore;
	// Looked up in ctx->view->map, not the local map, because the introduction may have replaced
	// the map.
	if (ret <= 0 || !mail_index_map_lookup_ext(ctx->view->map, name, ext_map_idx_r))
		return -1;
	return 0;
}

static bool sync_ext_current(struct mail_index_sync_map_ctx *ctx, const char *what)
{
	if (ctx->cur_ext_map_idx == (uint32_t)-1) {
		mail_index_sync_set_corrupted(ctx, "Extension %s without intro prefix", what);
		return false;
	}
	// after a failed introduction the failure has been reported already
	return ctx->cur_ext_map_idx != (uint32_t)-2;
}

// Moves the selected extension to a new generation. It works while updates are being ignored, and
// ends that state: an introduction with a newer reset id, followed by this reset, lets the updates
// after it apply.
int mail_index_sync_ext_reset(struct mail_index_sync_map_ctx *ctx,
			      const struct mail_transaction_ext_reset *u)
{
	if (!sync_ext_current(ctx, "reset"))
		return -1;

	struct mail_index_map *map = mail_index_sync_get_atomic_map(ctx);
	struct mail_index_ext *ext = sync_ext(map, ctx->cur_ext_map_idx);
	ext->reset_id = u->new_reset_id;
	// With preserve_data set only the reset id changes. Otherwise the extension's header data and
	// its part of the records are zeroed, and the whole message range is noted as written.
	if (u->preserve_data == 0) {
		buffer_write_zero(map->hdr_copy_buf, ext->hdr_offset, ext->hdr_size);
		for (uint32_t seq = 1; seq <= map->hdr.messages_count; seq++) {
			memset((char *)MAIL_INDEX_REC_AT_SEQ(map, seq) + ext->record_offset, 0,
			       ext->record_size);
		}
		if (map->hdr.messages_count > 0)
			mail_index_sync_write_seq_update(ctx, 1, map->hdr.messages_count);
	}
	buffer_write(map->hdr_copy_buf,
		     ext->ext_offset + offsetof(struct mail_index_ext_header, reset_id),
		     &ext->reset_id, sizeof(ext->reset_id));
	map->hdr_base = map->hdr_copy_buf->data;
	map->write_ext_header = true;
	ctx->cur_ext_ignore = false;
	return 1;
}

int mail_index_sync_ext_hdr_update(struct mail_index_sync_map_ctx *ctx, uint32_t offset,
				   uint32_t size, const void *data)
{
	if (ctx->cur_ext_map_idx == (uint32_t)-1) {
		mail_index_sync_set_corrupted(ctx,
			"Extension header update without intro prefix");
		return -1;
	}
	if (ctx->cur_ext_map_idx == (uint32_t)-2)
		return -1;
	if (ctx->cur_ext_ignore)
		return 1;

	struct mail_index_map *map = ctx->view->map;
	const struct mail_index_ext *ext = sync_ext_get(map, ctx->cur_ext_map_idx);
	// only a damaged log writes outside the extension's own header data
	if (offset >= 0xffff || offset > ext->hdr_size || size > ext->hdr_size - offset) {
		mail_index_sync_set_corrupted(ctx,
			"Extension header update points outside header size: %u + %u > %u",
			offset, size, ext->hdr_size);
		return -1;
	}
	buffer_write(map->hdr_copy_buf, ext->hdr_offset + offset, data, size);
	map->hdr_base = map->hdr_copy_buf->data;
	map->write_ext_header = true;
	// The modseq code is told at once, after the new header bytes are in place.
	if (ext->index_idx == ctx->view->index->modseq_ext_id && ctx->modseq_ctx != NULL)
		mail_index_modseq_hdr_update(ctx->modseq_ctx);
	return 1;
}

// Replaces one message's record data for the selected extension. The caller must have checked that
// an extension is selected and not ignored, and data must hold at least record_size bytes.
int mail_index_sync_ext_rec_update(struct mail_index_sync_map_ctx *ctx, uint32_t uid,
				   const void *data)
{
	struct mail_index_view *view = ctx->view;
	struct mail_index_map *map = view->map;

	i_assert(ctx->cur_ext_map_idx < (uint32_t)-2 && !ctx->cur_ext_ignore);
	if (uid == 0 || uid >= map->hdr.next_uid) {
		mail_index_sync_set_corrupted(ctx, "Extension record update for invalid uid=%u",
					      uid);
		return -1;
	}
	uint32_t seq;
	// A uid below next_uid without a message is not damage, as the message may have been expunged;
	// the update is skipped.
	if (!mail_index_lookup_seq(view, uid, &seq))
		return 1;

	const struct mail_index_ext *ext = sync_ext_get(map, ctx->cur_ext_map_idx);
	void *old_data = (char *)MAIL_INDEX_REC_AT_SEQ(map, seq) + ext->record_offset;
	const struct mail_index_registered_ext *rext =
		array_idx(&view->index->extensions, ext->index_idx);
	// The handler runs before the copy because it gets both the old and the new data. Only a
	// positive result lets the copy happen: 0 skips the update without an error, and a negative
	// result is passed on as failure.
	if (rext->sync_handler.callback != NULL && (rext->sync_handler.type & ctx->type) != 0) {
		void **slot = sync_ext_context_slot(ctx, ext->index_idx);
		int ret;
		T_BEGIN {
			ret = rext->sync_handler.callback(ctx, seq, old_data, data, slot);
		} T_END;
		if (ret <= 0)
			return ret;
	}
	mail_index_sync_write_seq_update(ctx, seq, seq);
	memcpy(old_data, data, ext->record_size);
	return 1;
}
