// Cache transactions: new records are buffered per index transaction, written into space
// reserved in the file under the cache lock (holes first, else by growing the file), and each
// message's "cache" extension record in the index transaction is pointed at its newest record.
// Fields the file does not know yet are added with a new field header. A missing or broken
// file is recreated by compression. Any failure drops the values being added; nothing is fatal.
#include "lib.h"
#include "ioloop.h"
#include "file-set-size.h"
#include "read-full.h"
#include "mail-index-view-private.h"
#include "mail-index-transaction-private.h"
#include "mail-cache-private.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

struct mail_cache_transaction_ctx {
	struct mail_cache *cache;
	struct mail_cache_view *view;
	struct mail_index_transaction *trans;

	uint32_t cache_file_seq;
	uint32_t first_new_seq;

	buffer_t *cache_data;
	ARRAY(uint32_t) cache_data_seq;
	uint32_t prev_seq;
	size_t prev_pos;

	ARRAY(struct mail_cache_reservation) reservations;
	uint32_t reserved_space_offset, reserved_space;
	uint32_t last_grow_size;

	bool tried_compression:1;
	bool changes:1;
	// a value in cache_data is of a field the file does not have yet
	bool fields_pending:1;
};

static int mail_cache_transaction_lock(struct mail_cache_transaction_ctx *ctx);
static int mail_cache_header_add_fields_locked(struct mail_cache_transaction_ctx *ctx);

struct mail_cache_transaction_ctx *
mail_cache_get_transaction(struct mail_cache_view *view, struct mail_index_transaction *t)
{
	struct mail_cache_transaction_ctx *ctx;

	if (t->cache_trans_ctx != NULL)
		return t->cache_trans_ctx;

	ctx = i_new(struct mail_cache_transaction_ctx, 1);
	ctx->cache = view->cache;
	ctx->view = view;
	ctx->trans = t;

	i_assert(view->transaction == NULL);
	view->transaction = ctx;
	view->trans_view = mail_index_transaction_open_updated_view(t);
	t->cache_trans_ctx = ctx;
	return ctx;
}

static void mail_cache_transaction_reset(struct mail_cache_transaction_ctx *ctx)
{
	struct mail_cache *cache = ctx->cache;

	ctx->cache_file_seq = MAIL_CACHE_IS_UNUSABLE(cache) ? 0 : cache->hdr->file_seq;
	mail_index_ext_set_reset_id(ctx->trans, cache->ext_id, ctx->cache_file_seq);

	if (ctx->cache_data != NULL)
		buffer_set_used_size(ctx->cache_data, 0);
	if (array_is_created(&ctx->cache_data_seq))
		array_clear(&ctx->cache_data_seq);
	if (array_is_created(&ctx->reservations))
		array_clear(&ctx->reservations);
	ctx->prev_seq = 0;
	ctx->prev_pos = 0;
	ctx->reserved_space_offset = 0;
	ctx->reserved_space = 0;
	ctx->last_grow_size = 0;
	ctx->changes = false;
	ctx->fields_pending = false;
}

static void mail_cache_transaction_free(struct mail_cache_transaction_ctx **_ctx)
{
	struct mail_cache_transaction_ctx *ctx = *_ctx;

	*_ctx = NULL;
	ctx->trans->cache_trans_ctx = NULL;
	ctx->view->transaction = NULL;
	ctx->view->trans_seq1 = ctx->view->trans_seq2 = 0;
	if (ctx->view->trans_view != NULL)
		mail_index_view_close(&ctx->view->trans_view);

	if (ctx->cache_data != NULL)
		buffer_free(&ctx->cache_data);
	if (array_is_created(&ctx->cache_data_seq))
		array_free(&ctx->cache_data_seq);
	if (array_is_created(&ctx->reservations))
		array_free(&ctx->reservations);
	i_free(ctx);
}

static int mail_cache_transaction_compress(struct mail_cache_transaction_ctx *ctx)
{
	struct mail_cache *cache = ctx->cache;
	struct mail_index_view *view;
	struct mail_index_transaction *trans;
	uint32_t log_file_seq;
	uoff_t log_file_offset;
	int ret;

	ctx->tried_compression = true;
	cache->need_compress_file_seq =
		MAIL_CACHE_IS_UNUSABLE(cache) ? 0 : cache->hdr->file_seq;

	view = mail_index_view_open(cache->index);
	trans = mail_index_transaction_begin(view, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	if (mail_cache_compress(cache, trans) < 0) {
		mail_index_transaction_rollback(&trans);
		ret = -1;
	} else {
		ret = mail_index_transaction_commit(&trans, &log_file_seq, &log_file_offset);
	}
	mail_index_view_close(&view);
	mail_cache_transaction_reset(ctx);
	return ret;
}

static bool mail_cache_index_reset_id(struct mail_cache *cache, uint32_t *reset_id_r)
{
	struct mail_index_map *map = cache->index->map;
	uint32_t idx;

	if (map == NULL || !mail_index_map_get_ext_idx(map, cache->ext_id, &idx))
		return false;
	*reset_id_r = array_idx(&map->extensions, idx)->reset_id;
	return true;
}

static void mail_cache_transaction_open_if_needed(struct mail_cache_transaction_ctx *ctx)
{
	struct mail_cache *cache = ctx->cache;
	uint32_t reset_id;

	if (!cache->opened) {
		(void)mail_cache_open_and_verify(cache);
		return;
	}

	for (unsigned int i = 0; i < 3 && !MAIL_CACHE_IS_UNUSABLE(cache); i++) {
		bool have_reset_id = mail_cache_index_reset_id(cache, &reset_id);
		if ((have_reset_id && reset_id == cache->hdr->file_seq) || i == 2)
			break;
		if (have_reset_id && reset_id > cache->hdr->file_seq) {
			// the index already names a newer file
			if (mail_cache_reopen(cache) != 0)
				break;
		}
		if (i == 0) {
			if (!ctx->tried_compression && mail_index_refresh(cache->index) < 0)
				break;
		} else if (!ctx->tried_compression) {
			(void)mail_cache_transaction_compress(ctx);
		}
	}
}

static int mail_cache_transaction_lock(struct mail_cache_transaction_ctx *ctx)
{
	struct mail_cache *cache = ctx->cache;
	int ret;

	mail_cache_transaction_open_if_needed(ctx);
	ret = mail_cache_lock(cache, false);
	if (ret > 0) {
		if (ctx->cache_file_seq == 0)
			ctx->cache_file_seq = cache->hdr->file_seq;
		else if (ctx->cache_file_seq != cache->hdr->file_seq) {
			// the file was replaced since this transaction started
			if (mail_cache_unlock(cache) < 0)
				return -1;
			mail_cache_transaction_reset(ctx);
			return 0;
		}
		return 1;
	}
	if (ret < 0)
		return -1;
	if (ctx->tried_compression || !MAIL_CACHE_IS_UNUSABLE(cache))
		return 0;
	// no usable file: create one
	if (mail_cache_transaction_compress(ctx) < 0)
		return -1;
	return mail_cache_transaction_lock(ctx);
}

// Drops [offset, offset + size) from the reservations, so that a rollback does not free
// space that is given back or that holds data which must stay.
static void mail_cache_transaction_forget_space(struct mail_cache_transaction_ctx *ctx,
						uint32_t offset, uint32_t size)
{
	if (!array_is_created(&ctx->reservations))
		return;

	uint64_t end = (uint64_t)offset + size;
	unsigned int count;
	struct mail_cache_reservation *res = array_get_modifiable(&ctx->reservations, &count);
	for (unsigned int i = count; i > 0; i--) {
		struct mail_cache_reservation r = res[i - 1];
		uint64_t r_end = (uint64_t)r.offset + r.size;
		if (offset < r.offset || end > r_end)
			continue;
		array_delete(&ctx->reservations, i - 1, 1);
		struct mail_cache_reservation before = { r.offset, offset - r.offset };
		struct mail_cache_reservation after = { (uint32_t)end, (uint32_t)(r_end - end) };
		if (after.size > 0)
			array_insert(&ctx->reservations, i - 1, &after, 1);
		if (before.size > 0)
			array_insert(&ctx->reservations, i - 1, &before, 1);
		return;
	}
}

static void mail_cache_transaction_add_reservation(struct mail_cache_transaction_ctx *ctx,
						   uint32_t offset, uint32_t size)
{
	struct mail_cache_reservation res = { offset, size };

	if (!array_is_created(&ctx->reservations))
		array_create(&ctx->reservations, default_pool, 8);
	array_append(&ctx->reservations, &res, 1);
	ctx->reserved_space_offset = offset;
	ctx->reserved_space = size;
}

void mail_cache_free_space(struct mail_cache *cache, uint32_t offset, uint32_t size)
{
	struct mail_cache_hole_header hole;

	i_assert(cache->locked);
	i_assert(!MAIL_CACHE_IS_UNUSABLE(cache));

	if (size == 0 || offset < sizeof(struct mail_cache_header))
		return;
	if ((uint64_t)offset + size == cache->hdr_copy.used_file_size) {
		cache->hdr_copy.used_file_size = offset;
		cache->hdr_modified = true;
		return;
	}
	if (size < MAIL_CACHE_MIN_HOLE_SIZE)
		return;

	hole.next_offset = cache->hdr_copy.hole_offset;
	hole.size = size;
	hole.magic = MAIL_CACHE_HOLE_MAGIC;
	if (mail_cache_write(cache, &hole, sizeof(hole), offset) < 0)
		return;

	uint32_t deleted = cache->hdr_copy.deleted_space;
	cache->hdr_copy.deleted_space = deleted > UINT32_MAX - size ? UINT32_MAX : deleted + size;
	cache->hdr_copy.hole_offset = offset;
	cache->hdr_modified = true;
}

static bool space_overlaps(uint64_t offset1, uint64_t size1, uint64_t offset2, uint64_t size2)
{
	return offset1 < offset2 + size2 && offset2 < offset1 + size1;
}

// TRUE when [offset, offset + size) holds a field header or a record of a message the index
// knows, read from the file itself: free space that a damaged header puts over live data
// must not be written. Only for space that does not look free: it walks every chain.
static bool mail_cache_space_in_use(struct mail_cache_transaction_ctx *ctx, uint32_t offset,
				    uint32_t size)
{
	struct mail_cache *cache = ctx->cache;
	struct mail_cache_header_fields fh;
	struct mail_cache_record rec;
	struct mail_cache_loop_track loop_track;
	bool in_use = false;

	uint32_t fh_offset = mail_index_offset_to_uint32(cache->hdr_copy.field_header_offset);
	for (unsigned int i = 0; fh_offset != 0 && i < MAIL_CACHE_MAX_FIELD_HEADERS * 4; i++) {
		if (pread_full(cache->fd, &fh, sizeof(fh), fh_offset) <= 0)
			return true;
		if (space_overlaps(offset, size, fh_offset, std::max<uint64_t>(fh.size, sizeof(fh))))
			return true;
		fh_offset = mail_index_offset_to_uint32(fh.next_offset);
	}

	struct mail_index_view *view = mail_index_view_open(cache->index);
	uint32_t count = mail_index_view_get_messages_count(view);
	for (uint32_t seq = 1; seq <= count && !in_use; seq++) {
		uint32_t reset_id;
		uint32_t rec_offset = mail_cache_lookup_cur_offset(view, seq, &reset_id);
		if (rec_offset == 0 || reset_id != cache->hdr_copy.file_seq)
			continue;
		memset(&loop_track, 0, sizeof(loop_track));
		while (rec_offset != 0 && !in_use) {
			if (pread_full(cache->fd, &rec, sizeof(rec), rec_offset) <= 0 ||
			    rec.size < sizeof(rec) ||
			    mail_cache_track_loops(&loop_track, rec_offset, rec.size))
				break;
			in_use = space_overlaps(offset, size, rec_offset, rec.size);
			rec_offset = rec.prev_offset;
		}
	}
	mail_index_view_close(&view);
	return in_use;
}

// TRUE when the file holds nothing but zeros in [offset, offset + size), as space past the
// used size does unless a writer died before its header went back, or the header is damaged.
static bool mail_cache_space_is_zero(struct mail_cache *cache, uint32_t offset, uint32_t size,
				     uoff_t file_size)
{
	unsigned char buf[4096];

	if (offset >= file_size)
		return true;
	uint64_t end = std::min<uint64_t>((uint64_t)offset + size, file_size);
	for (uint64_t pos = offset; pos < end; ) {
		size_t n = (size_t)std::min<uint64_t>(sizeof(buf), end - pos);
		if (pread_full(cache->fd, buf, n, (off_t)pos) <= 0)
			return false;
		for (size_t i = 0; i < n; i++) {
			if (buf[i] != 0)
				return false;
		}
		pos += n;
	}
	return true;
}

// 1 a hole of at least size bytes became the current reservation, 0 none fits, -1.
static int mail_cache_transaction_use_hole(struct mail_cache_transaction_ctx *ctx, uint32_t size)
{
	struct mail_cache *cache = ctx->cache;
	struct mail_cache_header *hdr = &cache->hdr_copy;
	struct mail_cache_hole_header hole;
	uint32_t prev_offset = 0, offset = hdr->hole_offset;
	uoff_t file_size;

	if (offset == 0)
		return 0;
	if (mail_cache_get_file_size(cache, &file_size) < 0)
		return -1;

	// holes never overlap, so a longer list must loop
	uoff_t max_holes = file_size / sizeof(hole) + 1;
	for (uoff_t walked = 0; offset != 0; walked++) {
		if (walked >= max_holes) {
			mail_cache_set_corrupted(cache, "hole list loops");
			return -1;
		}
		if (offset < sizeof(struct mail_cache_header) || (offset % 4) != 0 ||
		    (uint64_t)offset + sizeof(hole) > hdr->used_file_size) {
			mail_cache_set_corrupted(cache, "hole offset %u points outside file", offset);
			return -1;
		}
		int ret = pread_full(cache->fd, &hole, sizeof(hole), offset);
		if (ret < 0) {
			(void)mail_cache_set_syscall_error(cache, "pread_full()");
			return -1;
		}
		if (ret == 0) {
			mail_cache_set_corrupted(cache, "hole offset %u points outside file", offset);
			return -1;
		}
		if (hole.magic != MAIL_CACHE_HOLE_MAGIC) {
			mail_cache_set_corrupted(cache, "Invalid magic in hole header");
			return -1;
		}
		if (hole.size < sizeof(hole) || (hole.size % 4) != 0 ||
		    (uint64_t)offset + hole.size > hdr->used_file_size) {
			mail_cache_set_corrupted(cache, "hole at %u has invalid size %u",
						 offset, hole.size);
			return -1;
		}
		if (hole.size >= size)
			break;
		prev_offset = offset;
		offset = hole.next_offset;
	}
	if (offset == 0)
		return 0;
	if (mail_cache_space_in_use(ctx, offset, hole.size)) {
		mail_cache_set_corrupted(cache, "hole at %u overlaps records in use", offset);
		return -1;
	}

	if (prev_offset == 0)
		hdr->hole_offset = hole.next_offset;
	else if (mail_cache_write(cache, &hole.next_offset, sizeof(hole.next_offset),
				  prev_offset + offsetof(struct mail_cache_hole_header,
							 next_offset)) < 0)
		return -1;
	hdr->deleted_space = hdr->deleted_space < hole.size ? 0 : hdr->deleted_space - hole.size;
	cache->hdr_modified = true;
	mail_cache_transaction_add_reservation(ctx, offset, hole.size);
	return 1;
}

// Reserves at least size bytes as the current reservation. Locked. 1 or -1.
static int mail_cache_transaction_reserve_more(struct mail_cache_transaction_ctx *ctx,
					       uint32_t size, bool commit)
{
	struct mail_cache *cache = ctx->cache;
	struct mail_cache_header *hdr = &cache->hdr_copy;
	uoff_t file_size;
	int ret;

	if ((ret = mail_cache_transaction_use_hole(ctx, size)) != 0)
		return ret;
	if (MAIL_CACHE_IS_UNUSABLE(cache))
		return -1;

	if ((uint64_t)hdr->used_file_size + size > UINT32_MAX) {
		(void)mail_index_set_error(cache->index, "Cache file too large: %s",
					   cache->filepath);
		return -1;
	}
	uint64_t amount = size;
	if (!commit && size < MAIL_CACHE_MAX_RESERVED_BLOCK_SIZE) {
		amount = ((uint64_t)size + ctx->last_grow_size) * 2;
		if (amount > MAIL_CACHE_MAX_RESERVED_BLOCK_SIZE)
			amount = MAIL_CACHE_MAX_RESERVED_BLOCK_SIZE;
		if (hdr->used_file_size + amount > UINT32_MAX)
			amount = size;
		ctx->last_grow_size = (uint32_t)amount;
	}

	uint64_t wanted = hdr->used_file_size + amount;
	wanted += std::max<uint64_t>(wanted * MAIL_CACHE_GROW_PERCENTAGE / 100,
				     MAIL_CACHE_MIN_GROW_SIZE);
	wanted &= ~(uint64_t)1023;
	if (mail_cache_get_file_size(cache, &file_size) < 0)
		return -1;
	if (!mail_cache_space_is_zero(cache, hdr->used_file_size, (uint32_t)amount, file_size) &&
	    mail_cache_space_in_use(ctx, hdr->used_file_size, (uint32_t)amount)) {
		mail_cache_set_corrupted(cache, "used_file_size %u lies inside records in use",
					 hdr->used_file_size);
		return -1;
	}
	if (file_size < wanted && file_set_size(cache->fd, (off_t)wanted) < 0) {
		(void)mail_cache_set_syscall_error(cache, "file_set_size()");
		return -1;
	}

	if (ctx->reserved_space_offset != 0 &&
	    (uint64_t)ctx->reserved_space_offset + ctx->reserved_space == hdr->used_file_size) {
		// the current reservation ends where the new space begins: extend it
		unsigned int count;
		struct mail_cache_reservation *res =
			array_get_modifiable(&ctx->reservations, &count);
		for (unsigned int i = count; i > 0; i--) {
			if ((uint64_t)res[i - 1].offset + res[i - 1].size == hdr->used_file_size) {
				res[i - 1].size += (uint32_t)amount;
				break;
			}
		}
		ctx->reserved_space += (uint32_t)amount;
	} else {
		mail_cache_transaction_add_reservation(ctx, hdr->used_file_size,
						       (uint32_t)amount);
	}
	hdr->used_file_size = ctx->reserved_space_offset + ctx->reserved_space;
	cache->hdr_modified = true;
	return 1;
}

// Gives back what is left of the current reservation.
static int mail_cache_transaction_free_reserved(struct mail_cache_transaction_ctx *ctx)
{
	struct mail_cache *cache = ctx->cache;
	bool locked_here = false;
	int ret = 1;

	if (ctx->reserved_space == 0)
		return 1;
	if (!cache->locked) {
		if (mail_cache_transaction_lock(ctx) <= 0)
			return 1;
		locked_here = true;
	}
	if (!MAIL_CACHE_IS_UNUSABLE(cache) && ctx->cache_file_seq == cache->hdr->file_seq) {
		mail_cache_free_space(cache, ctx->reserved_space_offset, ctx->reserved_space);
		mail_cache_transaction_forget_space(ctx, ctx->reserved_space_offset,
						    ctx->reserved_space);
	}
	ctx->reserved_space_offset = 0;
	ctx->reserved_space = 0;
	if (locked_here && mail_cache_unlock(cache) < 0)
		ret = -1;
	return ret;
}

static int mail_cache_transaction_get_space(struct mail_cache_transaction_ctx *ctx,
					    uint32_t min_size, uint32_t max_size,
					    uint32_t *offset_r, uint32_t *available_r,
					    bool commit)
{
	struct mail_cache *cache = ctx->cache;
	uint32_t size;
	int ret;

	i_assert((min_size % 4) == 0);
	i_assert(max_size >= min_size);

	if (ctx->reserved_space >= min_size) {
		size = std::min(max_size, ctx->reserved_space);
	} else {
		bool locked = cache->locked;
		if (!locked) {
			if ((ret = mail_cache_transaction_lock(ctx)) <= 0)
				return ret;
		}
		uint32_t file_seq = ctx->cache_file_seq;
		ret = mail_cache_transaction_reserve_more(ctx, max_size, commit);
		if (!locked && mail_cache_unlock(cache) < 0)
			ret = -1;
		if (ret <= 0)
			return ret;
		if (file_seq != ctx->cache_file_seq)
			return 0;
		size = max_size;
	}

	*offset_r = ctx->reserved_space_offset;
	ctx->reserved_space_offset += size;
	ctx->reserved_space -= size;
	if (available_r != NULL)
		*available_r = size;

	if (size == max_size && commit)
		return mail_cache_transaction_free_reserved(ctx);
	return 1;
}

// Points each written record's message at it; the message's earlier record of this
// transaction becomes the older part of the chain.
static void mail_cache_transaction_update_index(struct mail_cache_transaction_ctx *ctx,
						unsigned char *recs, size_t size,
						uint32_t write_offset, const uint32_t *seqs)
{
	struct mail_cache_record rec;
	size_t pos = 0;

	for (unsigned int i = 0; pos < size; i++) {
		uint32_t offset = write_offset + (uint32_t)pos;
		uint32_t old_offset = 0;

		memcpy(&rec, recs + pos, sizeof(rec));
		mail_index_update_ext(ctx->trans, seqs[i], ctx->cache->ext_id, &offset,
				      &old_offset);
		if (old_offset != 0) {
			rec.prev_offset = old_offset;
			memcpy(recs + pos, &rec, sizeof(rec));
		}
		pos += rec.size;
	}
}

// The buffered records name fields by their registered index: they get the file's indexes
// just before they are written, once one field header has brought in every new field.
// FALSE when a field is still missing from the file.
static bool mail_cache_transaction_map_fields(struct mail_cache_transaction_ctx *ctx,
					      unsigned char *data, size_t size)
{
	struct mail_cache *cache = ctx->cache;
	struct mail_cache_record rec;
	uint32_t field_idx, data_size;

	for (size_t pos = 0; pos < size; pos += rec.size) {
		memcpy(&rec, data + pos, sizeof(rec));
		for (size_t fpos = pos + sizeof(rec); fpos < pos + rec.size; ) {
			memcpy(&field_idx, data + fpos, sizeof(field_idx));
			i_assert(field_idx < cache->fields_count);
			uint32_t file_field = cache->field_file_map[field_idx];
			if (file_field == (uint32_t)-1)
				return false;
			memcpy(data + fpos, &file_field, sizeof(file_field));
			fpos += sizeof(field_idx);
			data_size = cache->fields[field_idx].field.field_size;
			if (data_size == (unsigned int)-1) {
				memcpy(&data_size, data + fpos, sizeof(data_size));
				fpos += sizeof(data_size);
			}
			fpos += ((size_t)data_size + 3) & ~(size_t)3;
		}
	}
	return true;
}

// Writes one field header for the fields of buffered values that the file lacks: 1, 0 when
// the file was replaced meanwhile (the transaction is reset), -1.
static int mail_cache_transaction_add_pending_fields(struct mail_cache_transaction_ctx *ctx)
{
	struct mail_cache *cache = ctx->cache;
	int ret;

	if (!ctx->fields_pending)
		return 1;
	bool locked = cache->locked;
	if (!locked && (ret = mail_cache_transaction_lock(ctx)) <= 0)
		return ret;
	ret = mail_cache_header_add_fields_locked(ctx) < 0 ? -1 : 1;
	if (!locked && mail_cache_unlock(cache) < 0)
		ret = -1;
	if (ret > 0)
		ctx->fields_pending = false;
	return ret;
}

static int mail_cache_transaction_flush(struct mail_cache_transaction_ctx *ctx)
{
	struct mail_cache *cache = ctx->cache;
	struct mail_cache_record rec;
	uint32_t write_offset, available;
	bool commit;
	int ret;

	if (MAIL_CACHE_IS_UNUSABLE(cache))
		return -1;
	commit = ctx->prev_seq == 0;
	if (commit)
		buffer_set_used_size(ctx->cache_data, ctx->prev_pos);
	if (ctx->cache_file_seq != cache->hdr->file_seq) {
		mail_cache_transaction_reset(ctx);
		return 0;
	}
	if ((ret = mail_cache_transaction_add_pending_fields(ctx)) <= 0)
		return ret;

	unsigned int seq_count;
	const uint32_t *seqs = array_get(&ctx->cache_data_seq, &seq_count);
	unsigned char *data = (unsigned char *)
		buffer_get_modifiable_data(ctx->cache_data, NULL);
	if (!mail_cache_transaction_map_fields(ctx, data, ctx->prev_pos)) {
		mail_cache_transaction_reset(ctx);
		return -1;
	}
	size_t pos = 0;
	unsigned int seq_idx = 0;

	while (seq_idx < seq_count) {
		memcpy(&rec, data + pos, sizeof(rec));
		ret = mail_cache_transaction_get_space(ctx, rec.size,
						       (uint32_t)(ctx->prev_pos - pos),
						       &write_offset, &available, commit);
		if (ret <= 0)
			return ret;

		// as many whole records as the space holds
		size_t batch = 0;
		unsigned int batch_recs = 0;
		while (seq_idx + batch_recs < seq_count) {
			memcpy(&rec, data + pos + batch, sizeof(rec));
			if (batch + rec.size > available)
				break;
			batch += rec.size;
			batch_recs++;
		}
		i_assert(batch_recs > 0);

		mail_cache_transaction_update_index(ctx, data + pos, batch, write_offset,
						    seqs + seq_idx);
		if (mail_cache_write(cache, data + pos, batch, write_offset) < 0) {
			// the index transaction must not point at what was not written
			mail_cache_transaction_reset(ctx);
			return -1;
		}
		pos += batch;
		seq_idx += batch_recs;
	}

	buffer_delete(ctx->cache_data, 0, ctx->prev_pos);
	ctx->prev_pos = 0;
	array_clear(&ctx->cache_data_seq);
	return 1;
}

static void mail_cache_transaction_close_record(struct mail_cache_transaction_ctx *ctx)
{
	struct mail_cache_record rec;

	if (ctx->prev_seq == 0)
		return;
	memcpy(&rec, CONST_PTR_OFFSET(ctx->cache_data->data, ctx->prev_pos), sizeof(rec));
	rec.size = (uint32_t)(ctx->cache_data->used - ctx->prev_pos);
	i_assert(rec.size > sizeof(rec));
	buffer_write(ctx->cache_data, ctx->prev_pos, &rec, sizeof(rec));
	array_append(&ctx->cache_data_seq, &ctx->prev_seq, 1);
	ctx->prev_pos = ctx->cache_data->used;
	ctx->prev_seq = 0;
}

// TRUE while a field in use in this process is missing from the file's field header.
static bool mail_cache_fields_missing(struct mail_cache *cache)
{
	for (unsigned int i = 0; i < cache->fields_count; i++) {
		if (cache->fields[i].used && cache->field_file_map[i] == (uint32_t)-1)
			return true;
	}
	return false;
}

// One new field header with every field in use, unless the file has them all already.
static int mail_cache_header_add_fields_locked(struct mail_cache_transaction_ctx *ctx)
{
	struct mail_cache *cache = ctx->cache;
	uint32_t offset, link_pos;

	if (mail_cache_header_fields_read(cache) < 0)
		return -1;
	if (!mail_cache_fields_missing(cache))
		return 0;

	buffer_t *buffer = buffer_create_dynamic(default_pool, 256);
	mail_cache_header_fields_get(cache, buffer);
	int ret = mail_cache_transaction_get_space(ctx, buffer->used, buffer->used, &offset,
						   NULL, true);
	if (ret > 0 && mail_cache_write(cache, buffer->data, buffer->used, offset) < 0)
		ret = -1;
	uint32_t size = buffer->used;
	buffer_free(&buffer);
	if (ret <= 0)
		return -1;

	if (cache->index->nfs_flush && fdatasync(cache->fd) < 0) {
		(void)mail_cache_set_syscall_error(cache, "fdatasync()");
		return -1;
	}
	if (mail_cache_header_fields_get_next_offset(cache, &link_pos) < 0)
		return -1;
	// the header is the file's now; a rollback must not free it
	mail_cache_transaction_forget_space(ctx, offset, size);

	uint32_t encoded = mail_index_uint32_to_offset(offset);
	if (mail_cache_write(cache, &encoded, sizeof(encoded), link_pos) < 0)
		return -1;
	if (link_pos == offsetof(struct mail_cache_header, field_header_offset)) {
		// the header copies are written back at unlock
		cache->hdr_copy.field_header_offset = encoded;
		cache->hdr_ro_copy.field_header_offset = encoded;
	}

	cache->field_header_write_pending = false;
	if (mail_cache_header_fields_read(cache) < 0)
		return -1;
	if (mail_cache_fields_missing(cache)) {
		(void)mail_index_set_error(cache->index,
					   "Cache file %s: Newly added field got lost unexpectedly",
					   cache->filepath);
		return -1;
	}
	return 0;
}

// Creates the missing file: it starts with every registered field.
static int mail_cache_transaction_create_file(struct mail_cache_transaction_ctx *ctx)
{
	struct mail_cache *cache = ctx->cache;
	int ret;

	// compression drops the unused ones
	for (unsigned int i = 0; i < cache->fields_count; i++) {
		cache->fields[i].used = true;
		cache->fields[i].adding = true;
	}

	ret = mail_cache_transaction_lock(ctx);
	if (ret <= 0) {
		if (MAIL_CACHE_IS_UNUSABLE(cache))
			ret = -1;
		else
			ret = mail_cache_transaction_lock(ctx) > 0 ? 1 : -1;
	}
	if (ret > 0) {
		ret = mail_cache_header_add_fields_locked(ctx);
		if (mail_cache_unlock(cache) < 0)
			ret = -1;
	}
	for (unsigned int i = 0; i < cache->fields_count; i++)
		cache->fields[i].adding = false;
	return ret;
}

static void mail_cache_transaction_open_if_needed_seq(struct mail_cache_transaction_ctx *ctx)
{
	struct mail_cache *cache = ctx->cache;

	if (ctx->cache_file_seq == 0) {
		mail_cache_transaction_open_if_needed(ctx);
		if (!MAIL_CACHE_IS_UNUSABLE(cache))
			ctx->cache_file_seq = cache->hdr->file_seq;
	} else if (!MAIL_CACHE_IS_UNUSABLE(cache) &&
		   cache->hdr->file_seq != ctx->cache_file_seq) {
		mail_cache_transaction_reset(ctx);
	}
}

void mail_cache_add(struct mail_cache_transaction_ctx *ctx, uint32_t seq,
		    unsigned int field_idx, const void *data, size_t data_size)
{
	struct mail_cache *cache = ctx->cache;
	struct mail_cache_record rec;

	i_assert(field_idx < cache->fields_count);
	i_assert(data_size < (uint32_t)-1);

	const struct mail_cache_field *def = &cache->fields[field_idx].field;
	if (def->decision == (MAIL_CACHE_DECISION_NO | MAIL_CACHE_DECISION_FORCED))
		return;
	bool fixed_size = def->field_size != (unsigned int)-1;
	i_assert(!fixed_size || def->field_size == data_size);

	mail_cache_transaction_open_if_needed_seq(ctx);
	// one attempt a transaction: an index in memory never gets a file, and trying again
	// for every value would cost a walk over all fields each time
	if (MAIL_CACHE_IS_UNUSABLE(cache) &&
	    (ctx->tried_compression || mail_cache_transaction_create_file(ctx) < 0))
		return;
	if (ctx->cache_file_seq == 0 || MAIL_CACHE_IS_UNUSABLE(cache))
		return;
	if (cache->field_file_map[field_idx] == (uint32_t)-1) {
		// all new fields go into the file with one field header when the values are written
		cache->fields[field_idx].used = true;
		ctx->fields_pending = true;
	}

	mail_cache_decision_add(ctx->view, seq, field_idx);

	uint32_t data_size32 = (uint32_t)data_size;
	size_t full_size = sizeof(uint32_t) + ((data_size + 3) & ~(size_t)3) +
		(fixed_size ? 0 : sizeof(uint32_t));

	if (seq != ctx->prev_seq) {
		if (ctx->cache_data == NULL) {
			// it fills up to MAIL_CACHE_TRANSACTION_BUFFER_SIZE before a flush, but
			// most transactions cache one small message
			ctx->cache_data = buffer_create_dynamic(default_pool, 1024);
			array_create(&ctx->cache_data_seq, default_pool, 64);
		}
		mail_cache_transaction_close_record(ctx);
		memset(&rec, 0, sizeof(rec));
		buffer_append(ctx->cache_data, &rec, sizeof(rec));
		ctx->changes = true;
		ctx->prev_seq = seq;
		if (ctx->view->trans_seq1 == 0 || seq < ctx->view->trans_seq1)
			ctx->view->trans_seq1 = seq;
		if (seq > ctx->view->trans_seq2)
			ctx->view->trans_seq2 = seq;
	}

	// the existence memo is per message: fill it for this one before marking
	if (ctx->view->cached_exists_seq != seq)
		(void)mail_cache_field_exists(ctx->view, seq, field_idx);
	if (ctx->view->cached_exists_seq == seq) {
		buffer_write(ctx->view->cached_exists_buf, field_idx,
			     &ctx->view->cached_exists_value, 1);
	}

	if (ctx->cache_data->used + full_size > MAIL_CACHE_TRANSACTION_BUFFER_SIZE &&
	    array_count(&ctx->cache_data_seq) > 0) {
		if (mail_cache_transaction_flush(ctx) <= 0) {
			mail_cache_transaction_reset(ctx);
			return;
		}
	}

	uint32_t field_idx32 = field_idx;
	buffer_append(ctx->cache_data, &field_idx32, sizeof(field_idx32));
	if (!fixed_size)
		buffer_append(ctx->cache_data, &data_size32, sizeof(data_size32));
	buffer_append(ctx->cache_data, data, data_size);
	if ((data_size % 4) != 0)
		buffer_append_zero(ctx->cache_data, 4 - data_size % 4);
}

bool mail_cache_field_can_add(struct mail_cache_transaction_ctx *ctx, uint32_t seq,
			      unsigned int field_idx)
{
	struct mail_cache *cache = ctx->cache;

	mail_cache_transaction_open_if_needed(ctx);
	if (mail_cache_field_get_decision(cache, field_idx) ==
	    (MAIL_CACHE_DECISION_NO | MAIL_CACHE_DECISION_FORCED))
		return false;
	return mail_cache_field_exists(ctx->view, seq, field_idx) == 0;
}

bool mail_cache_field_want_add(struct mail_cache_transaction_ctx *ctx, uint32_t seq,
			       unsigned int field_idx)
{
	struct mail_cache *cache = ctx->cache;

	mail_cache_transaction_open_if_needed(ctx);
	enum mail_cache_decision_type dec = (enum mail_cache_decision_type)
		(mail_cache_field_get_decision(cache, field_idx) & ~MAIL_CACHE_DECISION_FORCED);
	if (dec == MAIL_CACHE_DECISION_NO)
		return false;
	if (dec == MAIL_CACHE_DECISION_TEMP) {
		if (ctx->first_new_seq == 0)
			ctx->first_new_seq = mail_cache_get_first_new_seq(ctx->view->view);
		if (seq < ctx->first_new_seq)
			return false;
	}
	return mail_cache_field_exists(ctx->view, seq, field_idx) == 0;
}

int mail_cache_transaction_commit(struct mail_cache_transaction_ctx **_ctx)
{
	struct mail_cache_transaction_ctx *ctx = *_ctx;
	struct mail_cache *cache = ctx->cache;
	int ret = 0;

	if (ctx->changes && !MAIL_CACHE_IS_UNUSABLE(cache)) {
		int lock_ret = mail_cache_transaction_lock(ctx);
		if (lock_ret == 0) {
			// another process holds the lock or replaced the file: the values
			// are just not cached; the index must not point at records of
			// this transaction, and their space stays reserved
			mail_cache_transaction_reset(ctx);
		} else if (lock_ret < 0) {
			mail_cache_transaction_rollback(_ctx);
			ret = -1;
		} else {
			mail_cache_transaction_close_record(ctx);
			if (mail_cache_transaction_flush(ctx) < 0)
				ret = -1;
			if (mail_cache_unlock(cache) < 0)
				ret = -1;
		}
	}
	if (*_ctx != NULL)
		mail_cache_transaction_free(_ctx);
	// a damaged file only loses the values being added (it is deleted and rebuilt
	// later); it must not fail the index transaction that carries them
	return ret < 0 && MAIL_CACHE_IS_UNUSABLE(cache) ? 0 : ret;
}

void mail_cache_transaction_rollback(struct mail_cache_transaction_ctx **_ctx)
{
	struct mail_cache_transaction_ctx *ctx = *_ctx;
	struct mail_cache *cache = ctx->cache;

	if (array_is_created(&ctx->reservations) && array_count(&ctx->reservations) > 0 &&
	    !MAIL_CACHE_IS_UNUSABLE(cache) && mail_cache_transaction_lock(ctx) > 0) {
		unsigned int count;
		const struct mail_cache_reservation *res =
			array_get(&ctx->reservations, &count);
		// newest first, so that space at the end shrinks the file back step by step
		for (unsigned int i = count; i > 0; i--)
			mail_cache_free_space(cache, res[i - 1].offset, res[i - 1].size);
		(void)mail_cache_unlock(cache);
	}
	mail_cache_transaction_free(_ctx);
}
