// Reading cached data: a message's chain of records (newest first, then the records its
// attached transaction already wrote), field existence with a per-view memo, field values and
// cached header lines. Every record size and field size is checked against the record and the
// file before use, and chains are checked for loops; damage marks the cache corrupted and the
// lookup returns -1 so that the caller computes the value itself.
#include "lib.h"
#include "str.h"
#include "mail-index-view-private.h"
#include "mail-cache-private.h"

#include <algorithm>

// Copying works for a record at any address, while a cast would require alignment.
void mail_cache_record_get_header(const void *rec, struct mail_cache_record *hdr_r)
{
	memcpy(hdr_r, rec, sizeof(*hdr_r));
}

static uint32_t get_uint32(const void *p)
{
	uint32_t value;

	memcpy(&value, p, sizeof(value));
	return value;
}

// *reset_id_r is set only when the returned offset is not 0. It names the cache file that the
// offset belongs to.
uint32_t mail_cache_lookup_cur_offset(struct mail_index_view *view, uint32_t seq,
				      uint32_t *reset_id_r)
{
	struct mail_cache *cache = mail_index_view_get_index(view)->cache;
	struct mail_index_map *map;
	const void *data;

	mail_index_lookup_ext_full(view, seq, cache->ext_id, &map, &data, NULL);
	if (data == NULL)
		return 0;
	uint32_t offset = get_uint32(data);
	if (offset == 0)
		return 0;
	// Extension data was found in this map, so the map must also know the extension's reset id.
	if (!mail_index_ext_get_reset_id(view, map, cache->ext_id, reset_id_r))
		i_unreached();
	return offset;
}

// 1 with the message's newest record, 0 nothing usable cached, -1.
static int mail_cache_lookup_offset(struct mail_cache *cache, struct mail_index_view *view,
				    uint32_t seq, uint32_t *offset_r)
{
	uint32_t offset, reset_id;
	bool reopened = false;

	*offset_r = 0;
	// A message that only the transaction's view contains has nothing cached as far as this view
	// is concerned.
	if (seq > mail_index_view_get_messages_count(view))
		return 0;
	offset = mail_cache_lookup_cur_offset(view, seq, &reset_id);
	if (offset == 0)
		return 0;

	// An offset means something only in the file whose file_seq equals the index's reset_id.
	while (cache->hdr == NULL || cache->hdr->file_seq != reset_id) {
		// With file_seq 6, a reset_id of 7 means the index refers to a newer file, so reopening is
		// tried once. A reset_id of 5 refers to an older file, which reopening cannot bring back.
		// While the cache is locked, no reopening is tried.
		if (cache->hdr == NULL || reopened || reset_id < cache->hdr->file_seq ||
		    cache->locked)
			return 0;
		int ret = mail_cache_reopen(cache);
		reopened = true;
		if (ret <= 0)
			return ret;
	}
	*offset_r = offset;
	return 1;
}

// The record pointer is valid only until the cache is mapped again; a caller that needs it longer
// must keep the offset and fetch it anew.
int mail_cache_get_record(struct mail_cache *cache, uint32_t offset, const void **rec_r)
{
	struct mail_cache_record rec;

	*rec_r = NULL;
	// The size is not known yet, so the header is mapped with some bytes after it; often that
	// covers the record and the second mapping below is not needed.
	if (mail_cache_map(cache, offset, sizeof(rec) + MAIL_CACHE_RECORD_READAHEAD) < 0)
		return -1;
	if (MAIL_CACHE_IS_UNUSABLE(cache))
		return -1;
	if ((uint64_t)offset + sizeof(rec) > cache->mmap_length) {
		mail_cache_set_corrupted(cache, "record points outside file");
		return -1;
	}
	mail_cache_record_get_header(CONST_PTR_OFFSET(cache->data, offset), &rec);
	// Callers rely on this minimum: the iterator starts reading right after the header, and
	// mail_cache_track_loops asserts that the size is not 0.
	if (rec.size < sizeof(rec)) {
		mail_cache_set_corrupted(cache, "invalid record size");
		return -1;
	}
	if (rec.size > MAIL_CACHE_RECORD_READAHEAD) {
		if (mail_cache_map(cache, offset, rec.size) < 0)
			return -1;
		if (MAIL_CACHE_IS_UNUSABLE(cache))
			return -1;
	}
	if ((uint64_t)offset + rec.size > cache->mmap_length) {
		mail_cache_set_corrupted(cache, "record points outside file");
		return -1;
	}
	*rec_r = CONST_PTR_OFFSET(cache->data, offset);
	return 0;
}

// Returns true once more bytes were visited than the visited area can hold. Records of 40 bytes at
// 200 and 100 give a sum of 80 in a span of 140; going round again gives 120, then 160, which is
// over 140. A loop is thus found after some repeats, not at once.
bool mail_cache_track_loops(struct mail_cache_loop_track *loop_track, uoff_t offset,
			    uoff_t size)
{
	i_assert(offset != 0);
	i_assert(size != 0);

	// A sum of 0 means that nothing has been tracked yet, so zeroing the struct is enough to start
	// a new chain.
	if (loop_track->size_sum == 0) {
		loop_track->min_offset = offset;
		loop_track->max_offset = offset + size;
	} else {
		loop_track->min_offset = std::min<uint64_t>(loop_track->min_offset, offset);
		loop_track->max_offset = std::max<uint64_t>(loop_track->max_offset, offset + size);
	}
	loop_track->size_sum += size;
	// records of one chain never overlap
	return loop_track->size_sum > loop_track->max_offset - loop_track->min_offset;
}

// Prepares a walk over the message's cached fields. An unusable cache gives an empty walk. The
// loop tracker belongs to the view, so only one walk per view may be in progress.
void mail_cache_lookup_iter_init(struct mail_cache_view *view, uint32_t seq,
				 struct mail_cache_lookup_iterate_ctx *ctx_r)
{
	struct mail_cache *cache = view->cache;

	if (!cache->opened)
		(void)mail_cache_open_and_verify(cache);

	memset(ctx_r, 0, sizeof(*ctx_r));
	ctx_r->view = view;
	ctx_r->seq = seq;
	if (!MAIL_CACHE_IS_UNUSABLE(cache)) {
		// a message with nothing committed may still have the transaction's records
		int ret = mail_cache_lookup_offset(cache, view->view, seq, &ctx_r->offset);
		// There is no return value, so the failure is kept in ctx and reported by the first
		// mail_cache_lookup_iter_next call.
		if (ret < 0) {
			ctx_r->stop = true;
			ctx_r->failed = true;
		}
		ctx_r->committed_offset = ctx_r->offset;
	}
	// Taken after the offset lookup, which may have reopened the file; mail_cache_lookup_iter_next
	// asserts that the counter has not changed since.
	ctx_r->remap_counter = cache->remap_counter;
	memset(&view->loop_track, 0, sizeof(view->loop_track));
}

// Finds the message's newest record as the attached transaction sees it, if the message is within
// the transaction's range.
static bool mail_cache_iter_transaction_offset(struct mail_cache_lookup_iterate_ctx *ctx,
					       uint32_t *offset_r)
{
	struct mail_cache_view *view = ctx->view;
	struct mail_cache *cache = view->cache;

	if (view->transaction == NULL || view->trans_view == NULL ||
	    ctx->seq < view->trans_seq1 || ctx->seq > view->trans_seq2 ||
	    MAIL_CACHE_IS_UNUSABLE(cache))
		return false;
	if (mail_cache_lookup_offset(cache, view->trans_view, ctx->seq, offset_r) <= 0)
		return false;
	// The same offset means the transaction has nothing new, and that chain has just been walked.
	return *offset_r != ctx->committed_offset;
}

// 1 at the next record, 0 at the end of the chain, -1.
static int mail_cache_iter_next_record(struct mail_cache_lookup_iterate_ctx *ctx)
{
	struct mail_cache_view *view = ctx->view;
	struct mail_cache *cache = view->cache;
	struct mail_cache_record rec;
	uint32_t offset;

	// prev_offset leads from a record to the next older one, and 0 ends the chain. Before the
	// first record the start is ctx->offset, which may be 0 too.
	if (ctx->rec != NULL) {
		mail_cache_record_get_header(ctx->rec, &rec);
		offset = rec.prev_offset;
	} else {
		offset = ctx->offset;
	}

	if (offset == 0) {
		// The transaction's chain is tried once, after the committed one; appends_checked keeps
		// its end from starting it again.
		if (ctx->appends_checked || !mail_cache_iter_transaction_offset(ctx, &offset)) {
			ctx->stop = true;
			return 0;
		}
		ctx->appends_checked = true;
		// If both chains shared records, the old sums would count them twice and could report a
		// loop that is not there.
		memset(&view->loop_track, 0, sizeof(view->loop_track));
	}

	if (mail_cache_get_record(cache, offset, &ctx->rec) < 0) {
		ctx->rec = NULL;
		ctx->stop = ctx->failed = true;
		return -1;
	}
	ctx->remap_counter = cache->remap_counter;
	mail_cache_record_get_header(ctx->rec, &rec);
	if (mail_cache_track_loops(&view->loop_track, offset, rec.size)) {
		mail_cache_set_corrupted(cache, "record list is circular");
		ctx->rec = NULL;
		ctx->stop = ctx->failed = true;
		return -1;
	}
	// The offset is kept so that the record can be fetched again after a remapping.
	ctx->offset = offset;
	ctx->pos = sizeof(rec);
	ctx->rec_size = rec.size;
	return 1;
}

static int mail_cache_iter_fail(struct mail_cache_lookup_iterate_ctx *ctx)
{
	ctx->rec = NULL;
	ctx->stop = ctx->failed = true;
	return -1;
}

// Returns 1 with a field, 0 at the end or -1. After its header a record holds entries of a 4-byte
// file field number, a 4-byte size for variable-size fields, and the data padded to 4 bytes. The
// data pointer is good until the cache is mapped again, so it must be used before the next call.
int mail_cache_lookup_iter_next(struct mail_cache_lookup_iterate_ctx *ctx,
				struct mail_cache_iterate_field *field_r)
{
	struct mail_cache *cache = ctx->view->cache;
	uint32_t file_field;
	int ret;

	// Mapping the cache between two calls would leave ctx->rec pointing to old memory.
	i_assert(ctx->remap_counter == cache->remap_counter);

	while (ctx->rec == NULL || ctx->pos + sizeof(uint32_t) > ctx->rec_size) {
		// Entries must fill the record exactly; 1 to 3 bytes left over, or padding that runs past
		// the end, means damage.
		if (ctx->rec != NULL && ctx->pos != ctx->rec_size) {
			mail_cache_set_corrupted(cache, "record has invalid size");
			return mail_cache_iter_fail(ctx);
		}
		if (ctx->stop)
			return ctx->failed ? -1 : 0;
		if ((ret = mail_cache_iter_next_record(ctx)) <= 0)
			return ret;
	}

	file_field = get_uint32(CONST_PTR_OFFSET(ctx->rec, ctx->pos));
	if (file_field >= cache->file_fields_count) {
		// another process may have added fields since the header was read
		if (cache->locked || mail_cache_header_fields_read(cache) < 0 ||
		    file_field >= cache->file_fields_count) {
			if (!MAIL_CACHE_IS_UNUSABLE(cache)) {
				mail_cache_set_corrupted(cache, "field index too large (%u >= %u)",
							 file_field, cache->file_fields_count);
			}
			return mail_cache_iter_fail(ctx);
		}
		// Reading the header may have moved the mapping, so the record pointer is fetched again;
		// ctx->pos is relative and stays right.
		if (mail_cache_get_record(cache, ctx->offset, &ctx->rec) < 0)
			return mail_cache_iter_fail(ctx);
		ctx->remap_counter = cache->remap_counter;
	}
	ctx->pos += sizeof(uint32_t);

	// Records use the file's field numbers, callers the registry's indexes.
	unsigned int field_idx = cache->file_field_map[file_field];
	uint32_t data_size = cache->fields[field_idx].field.field_size;
	// If no room is left for the size word, data_size stays -1 and the next check rejects the
	// record.
	if (data_size == (uint32_t)-1 && ctx->pos + sizeof(uint32_t) <= ctx->rec_size) {
		data_size = get_uint32(CONST_PTR_OFFSET(ctx->rec, ctx->pos));
		ctx->pos += sizeof(uint32_t);
	}
	if (data_size > ctx->rec_size - ctx->pos) {
		mail_cache_set_corrupted(cache, "record continues outside its allocated size");
		return mail_cache_iter_fail(ctx);
	}

	field_r->field_idx = field_idx;
	field_r->data = CONST_PTR_OFFSET(ctx->rec, ctx->pos);
	field_r->size = data_size;
	// Data is padded to 4 bytes: a size of 5 moves the position by 8. The sum is made in 64 bits
	// so that rounding up cannot wrap.
	ctx->pos += ((uint64_t)data_size + 3) & ~(uint64_t)3;
	return 1;
}

// Returns 1, 0 or -1. The first call for a message walks all of its records and marks each field
// found; further calls for the same message only read the marks.
int mail_cache_field_exists(struct mail_cache_view *view, uint32_t seq, unsigned int field)
{
	struct mail_cache_lookup_iterate_ctx iter;
	struct mail_cache_iterate_field field_data;
	struct mail_cache *cache = view->cache;
	int ret;

	i_assert(seq > 0);
	i_assert(field < cache->fields_count);

	// which fields the file has is known only once it is open
	if (!cache->opened)
		(void)mail_cache_open_and_verify(cache);

	// a field the file lacks can still have a value this transaction added: the memo knows
	if (view->cached_exists_seq != seq) {
		// A field is marked by storing the current number in its byte, so raising the number
		// forgets all the old marks without clearing the buffer. 0 is skipped because bytes that
		// were never marked are 0.
		if (++view->cached_exists_value == 0) {
			// wrapped: old marks could now look current
			buffer_reset(view->cached_exists_buf);
			view->cached_exists_value = 1;
		}
		view->cached_exists_seq = seq;
		mail_cache_lookup_iter_init(view, seq, &iter);
		while ((ret = mail_cache_lookup_iter_next(&iter, &field_data)) > 0) {
			buffer_write(view->cached_exists_buf, field_data.field_idx,
				     &view->cached_exists_value, 1);
		}
		if (ret < 0) {
			// Sequences start at 1, so 0 means that no message is remembered and the next call
			// walks again instead of trusting partial marks.
			view->cached_exists_seq = 0;
			return -1;
		}
	}

	const uint8_t *data = (const uint8_t *)view->cached_exists_buf->data;
	// Indexes past the end of the buffer were not marked for any message since its last reset.
	return field < view->cached_exists_buf->used &&
		data[field] == view->cached_exists_value ? 1 : 0;
}

// Appends the value to dest_buf and returns 1, or returns 0 when it is not cached and -1 on
// failure. The caching decision is updated in all three cases, as a wish to read the field counts
// even when it is missing.
int mail_cache_lookup_field(struct mail_cache_view *view, buffer_t *dest_buf, uint32_t seq,
			    unsigned int field_idx)
{
	struct mail_cache_lookup_iterate_ctx iter;
	struct mail_cache_iterate_field field;
	const struct mail_cache_field *def = &view->cache->fields[field_idx].field;
	int ret;

	ret = mail_cache_field_exists(view, seq, field_idx);
	mail_cache_decision_state_update(view, seq, field_idx);
	if (ret <= 0)
		return ret;

	bool bitmask = def->type == MAIL_CACHE_FIELD_BITMASK;
	bool found = false;
	size_t start = dest_buf->used;
	if (bitmask)
		buffer_write_zero(dest_buf, 0, def->field_size);

	mail_cache_lookup_iter_init(view, seq, &iter);
	while ((ret = mail_cache_lookup_iter_next(&iter, &field)) > 0) {
		if (field.field_idx != field_idx)
			continue;
		found = true;
		// The first match ends the search; since a chain runs from newest to oldest, older values
		// of the field are ignored.
		if (!bitmask) {
			buffer_append(dest_buf, field.data, field.size);
			return 1;
		}
		unsigned char *dest = (unsigned char *)
			buffer_get_space_unsafe(dest_buf, 0, def->field_size);
		const unsigned char *src = (const unsigned char *)field.data;
		// Each record may hold different bits, so a bitmask is the OR of all its records: 0x01 in
		// one and 0x04 in another give 0x05. The shorter of the two sizes bounds the loop.
		for (unsigned int i = 0; i < field.size && i < def->field_size; i++)
			dest[i] |= src[i];
	}
	if (ret < 0 || !found) {
		if (!bitmask)
			buffer_set_used_size(dest_buf, start);
		return ret < 0 ? -1 : 0;
	}
	return 1;
}

// The part of one field's header text not yet copied out, as an offset into the cache file. All
// lines of that field share it, and it shrinks as they are taken.
struct header_lookup_data {
	uint32_t offset;
	uint32_t data_size;
};

// One line of the message header, by its number there.
struct header_lookup_line {
	uint32_t line_num;
	struct header_lookup_data *data;
};
ARRAY_DEFINE_TYPE(header_lookup_line, struct header_lookup_line);

enum header_lookup_state {
	HDR_FIELD_STATE_DONTWANT = 0,
	HDR_FIELD_STATE_WANT,
	HDR_FIELD_STATE_SEEN
};

// Records the line numbers of one cached header field; the text follows the 0 word.
static void header_lookup_add(struct mail_cache *cache, const struct mail_cache_iterate_field *field,
			      ARRAY_TYPE(header_lookup_line) *lines)
{
	struct header_lookup_data *hdr_data = t_new(struct header_lookup_data, 1);
	const unsigned char *p = (const unsigned char *)field->data;
	unsigned int pos = 0;
	struct header_lookup_line line;

	line.data = hdr_data;
	hdr_data->data_size = 0;
	while (pos + sizeof(uint32_t) <= field->size) {
		line.line_num = get_uint32(p + pos);
		pos += sizeof(uint32_t);
		// Without a 0 word, data_size stays 0 and the lines added for this field are later
		// skipped.
		if (line.line_num == 0) {
			hdr_data->offset = (uint32_t)(p + pos -
						      (const unsigned char *)cache->data);
			hdr_data->data_size = field->size - pos;
			break;
		}
		array_append(lines, &line, 1);
	}
}

// Returns 1 with the wanted header lines appended to dest in message order, 0 when a wanted field
// is not cached, or -1. On failure dest may already hold some of the lines.
int mail_cache_lookup_headers(struct mail_cache_view *view, string_t *dest, uint32_t seq,
			      const unsigned int field_idxs[], unsigned int fields_count)
{
	struct mail_cache *cache = view->cache;
	struct mail_cache_lookup_iterate_ctx iter;
	struct mail_cache_iterate_field field;
	ARRAY_TYPE(header_lookup_line) lines;
	int ret;

	if (fields_count == 0)
		return 1;

	if (!cache->opened)
		(void)mail_cache_open_and_verify(cache);
	for (unsigned int i = 0; i < fields_count; i++) {
		i_assert(field_idxs[i] < cache->fields_count);
		mail_cache_decision_state_update(view, seq, field_idxs[i]);
		if (cache->field_file_map[field_idxs[i]] == (uint32_t)-1)
			return 0;
	}

	T_BEGIN {
		uint8_t *state = t_new(uint8_t, cache->fields_count + 1);
		unsigned int state_count = cache->fields_count;

		for (unsigned int i = 0; i < fields_count; i++)
			state[field_idxs[i]] = HDR_FIELD_STATE_WANT;

		array_create(&lines, unsafe_data_stack_pool, 32);
		mail_cache_lookup_iter_init(view, seq, &iter);
		while ((ret = mail_cache_lookup_iter_next(&iter, &field)) > 0) {
			// The walk may read a newer file header and register more fields, whose indexes lie
			// past the end of state.
			if (field.field_idx >= state_count ||
			    state[field.field_idx] != HDR_FIELD_STATE_WANT)
				continue;
			// Only the first record of a field is used; a second one would add its lines again.
			state[field.field_idx] = HDR_FIELD_STATE_SEEN;
			header_lookup_add(cache, &field, &lines);
		}
		for (unsigned int i = 0; i < fields_count && ret == 0; i++) {
			// -2 marks a missing field and becomes 0 at the end, so the caller never gets an
			// incomplete set of headers as a success.
			if (state[field_idxs[i]] != HDR_FIELD_STATE_SEEN)
				ret = -2;
		}
		if (ret == 0) {
			unsigned int count;
			struct header_lookup_line *l = array_get_modifiable(&lines, &count);
			std::stable_sort(l, l + count, [](const header_lookup_line &a,
							  const header_lookup_line &b) {
				return a.line_num < b.line_num;
			});
			for (unsigned int i = 0; i < count && ret == 0; i++) {
				struct header_lookup_data *d = l[i].data;
				if (d->data_size == 0)
					continue;
				// offsets survive remapping, pointers do not
				if (mail_cache_map(cache, d->offset, d->data_size) < 0 ||
				    MAIL_CACHE_IS_UNUSABLE(cache) ||
				    (uint64_t)d->offset + d->data_size > cache->mmap_length) {
					ret = -1;
					break;
				}
				const unsigned char *text = (const unsigned char *)
					CONST_PTR_OFFSET(cache->data, d->offset);
				uint32_t len = 0;
				// Takes one header line with its continuation lines: a newline followed by a space
				// or tab does not end it, nor does the newline at the end of the data.
				while (len < d->data_size) {
					if (text[len++] == '\n' && len < d->data_size &&
					    text[len] != ' ' && text[len] != '\t')
						break;
				}
				buffer_append(dest, text, len);
				// Moves on to the field's next line, which a later entry in the sorted list will
				// take.
				d->offset += len;
				d->data_size -= len;
			}
		}
	} T_END;

	if (ret == -2)
		return 0;
	return ret < 0 ? -1 : 1;
}

// Finds the first message whose UID is at least day_first_uid[7], the same limit that
// mail_cache_decision_state_update uses for old messages.
uint32_t mail_cache_get_first_new_seq(struct mail_index_view *iview)
{
	const struct mail_index_header *hdr = mail_index_get_header(iview);
	uint32_t first_seq, last_seq;

	// Without a recorded UID there is no limit, so every message counts as new.
	if (hdr->day_first_uid[7] == 0)
		return 1;
	if (!mail_index_lookup_seq_range(iview, hdr->day_first_uid[7], (uint32_t)-1,
					 &first_seq, &last_seq))
		return last_seq + 1;
	return first_seq;
}
