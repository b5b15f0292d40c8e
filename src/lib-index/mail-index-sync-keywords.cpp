// Replaying keyword records into a map: new keyword names are added to the "keywords"
// extension header (growing the extension and its records as needed), and each message's
// keyword bits are set, cleared or reset in place. A damaged map or record is reported through
// mail_index_sync_set_corrupted() and gives -1 (the map is repaired after the replay).
#include "lib.h"
#include "array.h"
#include "buffer.h"
#include "mail-index-sync-private.h"
#include "mail-index-modseq.h"

#include <cstring>

// Keywords grown beyond the header's room get this much more, so that each new name does not
// rebuild the header area.
#define KEYWORDS_HDR_ROOM 128

// Gives the bytes a record needs for count keyword bits. A size that is not a multiple of 4 gets
// one spare byte, so that later names can often use the records as they are: 3 keywords need 1
// byte and get 2, which hold 16 bits, while 25 to 32 keywords get exactly 4.
static uint16_t keywords_record_size(unsigned int count)
{
	unsigned int size = (count + 7) / 8;
	return (uint16_t)(size % 4 == 0 ? size : size + 1);
}

// Grows or creates the "keywords" extension through an introduction of our own.
static int keywords_ext_register(struct mail_index_sync_map_ctx *ctx, uint32_t ext_map_idx,
				 uint32_t reset_id, uint32_t hdr_size, unsigned int keywords_count)
{
	struct mail_transaction_ext_intro u;

	i_assert(keywords_count > 0);
	memset(&u, 0, sizeof(u));
	u.ext_id = ext_map_idx;
	u.reset_id = reset_id;
	u.hdr_size = hdr_size;
	u.record_size = keywords_record_size(keywords_count);
	// Keyword bits are read and written byte by byte, so the data needs no alignment.
	u.record_align = 1;

	// The context serves the whole replay, so the flag gets its earlier value back on success and
	// failure alike.
	bool old_internal = ctx->internal_update;
	ctx->internal_update = true;
	int ret = mail_index_sync_ext_intro(ctx, &u, MAIL_INDEX_EXT_KEYWORDS,
					    strlen(MAIL_INDEX_EXT_KEYWORDS));
	ctx->internal_update = old_internal;
	// A 0, where a handler stopped the introduction, also counts as a failure, because the callers
	// go on to rely on the new sizes.
	return ret <= 0 ? -1 : 0;
}

// The used size of the name area, bounded by the header data.
static uint32_t keywords_names_used(const char *data, uint32_t hdr_size, uint32_t count)
{
	// The caller has checked that 4 + count * 8 fits in hdr_size; otherwise the subtractions below
	// would wrap.
	uint32_t names_start = 4 + count * 8, used = 0;
	for (uint32_t i = 0; i < count; i++) {
		struct mail_index_keyword_header_rec rec;
		memcpy(&rec, data + 4 + i * 8, sizeof(rec));
		if (rec.name_offset >= hdr_size - names_start)
			continue;
		const char *name = data + names_start + rec.name_offset;
		size_t len = strnlen(name, hdr_size - names_start - rec.name_offset);
		// Names need not be stored in order, so the furthest end wins, its NUL included: "a" at 0
		// and "bc" at 2 give 5.
		used = I_MAX(used, rec.name_offset + (uint32_t)len + 1);
	}
	return used;
}

// Adds name to the file's keyword list; its number is the old count.
static int keywords_header_add(struct mail_index_sync_map_ctx *ctx, const char *name,
			       unsigned int *keyword_num_r)
{
	struct mail_index_map *map = mail_index_sync_get_atomic_map(ctx);
	uint32_t ext_map_idx = (uint32_t)-1, count = 0, old_hdr_size = 0, names_used = 0;
	const struct mail_index_ext *ext = NULL;
	const char *old_data = NULL;

	if (mail_index_map_lookup_ext(map, MAIL_INDEX_EXT_KEYWORDS, &ext_map_idx)) {
		ext = array_idx(&map->extensions, ext_map_idx);
		old_hdr_size = ext->hdr_size;
		old_data = MAIL_INDEX_MAP_HDR_OFFSET(map, ext->hdr_offset);
		if (old_hdr_size >= 4)
			memcpy(&count, old_data, sizeof(count));
		// Summed in 64 bits, since a damaged count of 0x20000000 times 8 would wrap to 0 in 32
		// bits and pass.
		if ((uint64_t)4 + (uint64_t)count * 8 > old_hdr_size) {
			mail_index_sync_set_corrupted(ctx, "Keyword update corrupted keywords header");
			return -1;
		}
		names_used = keywords_names_used(old_data, old_hdr_size, count);
	} else {
		ext_map_idx = (uint32_t)-1;
	}

	// The new header is built in a buffer of its own because old_data points into the map's header
	// area, which growing the extension may move. Name offsets count from the end of the number
	// records, so the old ones stay right when one more record pushes the names on by 8 bytes.
	// With "a" stored, adding "bc" gives 4 + 16 + 2 + 3 = 25 bytes, padded to 28, and the new
	// offset is 2.
	buffer_t *buf = buffer_create_dynamic(pool_datastack_create(), 512);
	uint32_t new_count = count + 1;
	buffer_append(buf, &new_count, sizeof(new_count));
	if (count > 0)
		buffer_append(buf, old_data + 4, count * 8);
	struct mail_index_keyword_header_rec rec = { 0, names_used };
	buffer_append(buf, &rec, sizeof(rec));
	if (names_used > 0)
		buffer_append(buf, old_data + 4 + count * 8, names_used);
	buffer_append(buf, name, strlen(name) + 1);
	if (buf->used % 4 != 0)
		buffer_append_zero(buf, 4 - buf->used % 4);

	// The text and the bit must both fit: with 2-byte records the 17th name forces growth even
	// when the header has room for it.
	if (ext == NULL || buf->used > ext->hdr_size ||
	    (uint32_t)ext->record_size * 8 < new_count) {
		uint32_t reset_id = ext == NULL ? 0 : ext->reset_id;
		uint32_t hdr_size = (uint32_t)buf->used + KEYWORDS_HDR_ROOM;
		if (keywords_ext_register(ctx, ext_map_idx, reset_id, hdr_size, new_count) < 0 ||
		    !mail_index_map_lookup_ext(ctx->view->map, MAIL_INDEX_EXT_KEYWORDS,
					       &ext_map_idx)) {
			mail_index_sync_set_corrupted(ctx, "Keyword extension growing failed");
			return -1;
		}
	}
	// Growing may have replaced the map and its extension array, so both are fetched again.
	map = ctx->view->map;
	ext = array_idx(&map->extensions, ext_map_idx);
	buffer_write(map->hdr_copy_buf, ext->hdr_offset, buf->data, buf->used);
	// The write may have reallocated the buffer.
	map->hdr_base = map->hdr_copy_buf->data;
	map->write_ext_header = true;

	// Renews the map's keyword numbering from the header just written; the modseq update looks the
	// new number up there.
	if (mail_index_map_parse_keywords(map) < 0) {
		mail_index_sync_set_corrupted(ctx, "Keyword update corrupted keywords header");
		return -1;
	}
	*keyword_num_r = count;
	return 0;
}

// The keyword's number in the map's file, FALSE when the file does not know it.
static bool keywords_lookup_num(struct mail_index_map *map, const char *name,
				unsigned int *num_r)
{
	// A name has an index-wide number and a position in this file's header. The array holds the
	// index-wide number at each file position, so with {5, 2} a name with index-wide number 2 gets
	// file number 1.
	unsigned int index_idx;

	if (!array_is_created(&map->keyword_idx_map) ||
	    !mail_index_keyword_lookup(map->index, name, &index_idx))
		return false;
	unsigned int count;
	const unsigned int *idx_map = array_get(&map->keyword_idx_map, &count);
	for (unsigned int i = 0; i < count; i++) {
		if (idx_map[i] == index_idx) {
			*num_r = i;
			return true;
		}
	}
	return false;
}

// Applies one change to the messages in the UID ranges. A keyword_num of (unsigned int)-1 clears
// all keyword bits and ignores add; for other numbers the caller must have checked that
// keyword_num / 8 lies inside the record.
static void keywords_update_records(struct mail_index_sync_map_ctx *ctx,
				    const struct mail_transaction_keyword_reset *ranges,
				    unsigned int count, unsigned int keyword_num, bool add)
{
	struct mail_index_map *map = ctx->view->map;
	uint32_t ext_map_idx;

	if (!mail_index_map_lookup_ext(map, MAIL_INDEX_EXT_KEYWORDS, &ext_map_idx))
		return;
	const struct mail_index_ext *ext = array_idx(&map->extensions, ext_map_idx);
	for (unsigned int i = 0; i < count; i++) {
		struct mail_transaction_keyword_reset r;
		uint32_t seq1, seq2;
		memcpy(&r, &ranges[i], sizeof(r));
		if (!mail_index_lookup_seq_range(ctx->view, r.uid1, r.uid2, &seq1, &seq2))
			continue;
		mail_index_sync_write_seq_update(ctx, seq1, seq2);
		// Modseqs go by the index-wide number, hence the lookup through keyword_idx_map.
		if (ctx->modseq_ctx != NULL) {
			if (keyword_num == (unsigned int)-1)
				mail_index_modseq_reset_keywords(ctx->modseq_ctx, seq1, seq2);
			else
				mail_index_modseq_update_keyword(ctx->modseq_ctx,
					*array_idx(&map->keyword_idx_map, keyword_num), seq1, seq2);
		}
		for (uint32_t seq = seq1; seq <= seq2; seq++) {
			unsigned char *data = (unsigned char *)MAIL_INDEX_REC_AT_SEQ(map, seq) +
				ext->record_offset;
			// Keyword 10, for instance, is byte 1, mask 0x04.
			if (keyword_num == (unsigned int)-1)
				memset(data, 0, ext->record_size);
			else if (add)
				data[keyword_num / 8] |= (unsigned char)(1 << (keyword_num % 8));
			else
				data[keyword_num / 8] &= (unsigned char)~(1 << (keyword_num % 8));
		}
	}
}

int mail_index_sync_keywords(struct mail_index_sync_map_ctx *ctx,
			     const struct mail_transaction_header *hdr, const void *data)
{
	const unsigned char *body = static_cast<const unsigned char *>(data);
	struct mail_transaction_keyword_update u;

	if (hdr->size < sizeof(u)) {
		mail_index_sync_set_corrupted(ctx, "Keyword update: invalid record size");
		return -1;
	}
	memcpy(&u, body, sizeof(u));
	// The ranges start at the next multiple of 4 after the name: a name ending at 9 puts them at
	// 12.
	size_t ranges_start = (sizeof(u) + u.name_size + 3) & ~(size_t)3;
	if (ranges_start > hdr->size) {
		mail_index_sync_set_corrupted(ctx, "Keyword update: name_size too large");
		return -1;
	}
	if (u.name_size == 0) {
		mail_index_sync_set_corrupted(ctx, "Trying to use empty keyword");
		return -1;
	}
	// a NUL would make it a different, shorter name
	if (memchr(body + sizeof(u), '\0', u.name_size) != NULL) {
		mail_index_sync_set_corrupted(ctx, "Keyword update: name with a NUL");
		return -1;
	}
	// The name in the record has no terminator. The copy lives in the data stack frame that
	// mail_index_sync_record() opens.
	const char *name = t_strndup(body + sizeof(u), u.name_size);
	unsigned int keyword_num;
	bool add = u.modify_type == MODIFY_ADD;

	if (!keywords_lookup_num(ctx->view->map, name, &keyword_num)) {
		// removing a keyword the file does not know changes nothing
		if (!add)
			return 1;
		if (keywords_header_add(ctx, name, &keyword_num) < 0)
			return -1;
	}

	// Adding a name may have replaced the map, so it is read again.
	struct mail_index_map *map = ctx->view->map;
	uint32_t ext_map_idx;
	if (!mail_index_map_lookup_ext(map, MAIL_INDEX_EXT_KEYWORDS, &ext_map_idx)) {
		mail_index_sync_set_corrupted(ctx, "Keyword update corrupted keywords header");
		return -1;
	}
	const struct mail_index_ext *ext = array_idx(&map->extensions, ext_map_idx);
	// The header can list more keywords than the records have bits for. Such a bit cannot be set,
	// so removal is already done; number 16 with 2-byte records makes them grow before it is
	// added.
	if (keyword_num / 8 >= ext->record_size) {
		if (!add)
			return 1;
		uint32_t reset_id = ext->reset_id, hdr_size = ext->hdr_size;
		unsigned int count = array_count(&map->keyword_idx_map);
		if (keywords_ext_register(ctx, ext_map_idx, reset_id, hdr_size,
					  I_MAX(count, keyword_num + 1)) < 0) {
			mail_index_sync_set_corrupted(ctx, "Keyword extension growing failed");
			return -1;
		}
	}
	// This is a number of ranges, not bytes; a rest shorter than one range is dropped.
	size_t ranges_size = (hdr->size - ranges_start) / sizeof(struct mail_transaction_keyword_reset);
	keywords_update_records(ctx,
		reinterpret_cast<const struct mail_transaction_keyword_reset *>(body + ranges_start),
		(unsigned int)ranges_size, keyword_num, add);
	return 1;
}

// The body is nothing but UID ranges. The names stay in the header, and a map without the
// extension is left as it is.
int mail_index_sync_keywords_reset(struct mail_index_sync_map_ctx *ctx,
				   const struct mail_transaction_header *hdr, const void *data)
{
	keywords_update_records(ctx,
		static_cast<const struct mail_transaction_keyword_reset *>(data),
		hdr->size / sizeof(struct mail_transaction_keyword_reset), (unsigned int)-1, false);
	return 1;
}
