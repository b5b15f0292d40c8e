// Modification sequences as the log and transactions read them: the "modseq" extension header
// of a map, the highest modseq known, and a message's modseq from its extension record.
// Without the extension every lookup falls back to the log head's counter.
#include "lib.h"
#include "array.h"
#include "mail-index-view-private.h"
#include "mail-index-modseq.h"
#include "mail-transaction-log-private.h"
#include "mail-index-sync-private.h"
#include "mail-index-transaction-private.h"

// Reads modseqs from two stores: the extension record inside each message record, which belongs to
// the index map, and per-flag and per-keyword arrays that hang off the record map in memory.
// Lookups try the most specific value first and treat 0 as unknown, moving on to the message's
// record, the extension header and the log head. During a log replay, a sync context is begun, its
// hooks are called for the record just read, and ending it stores the new highest modseq and log
// position in the header. That stored position is where a later replay starts catching up from.
// Flag and keyword arrays are filled only once tracking has been enabled on the index.
const struct mail_index_modseq_header *
mail_index_map_get_modseq_header(struct mail_index_map *map)
{
	uint32_t idx;

	if (!mail_index_map_get_ext_idx(map, map->index->modseq_ext_id, &idx))
		return NULL;
	const struct mail_index_ext *ext = array_idx(&map->extensions, idx);
	if (ext->hdr_size != sizeof(struct mail_index_modseq_header))
		return NULL;
	// The result points into the map's header area and is no copy, so it must not be kept across a
	// write that can move or replace that area.
	return reinterpret_cast<const struct mail_index_modseq_header *>(
		MAIL_INDEX_MAP_HDR_OFFSET(map, ext->hdr_offset));
}

static uint64_t modseq_log_head_highest(struct mail_index *index)
{
	struct mail_transaction_log *log = index->log;
	return log == NULL || log->head == NULL ? 0 : log->head->sync_highest_modseq;
}

// A stored highest of 0 counts as not set, just like a missing header, and the log head's counter
// answers instead. The result is still 0 when there is no log or no head.
uint64_t mail_index_map_modseq_get_highest(struct mail_index_map *map)
{
	const struct mail_index_modseq_header *hdr = mail_index_map_get_modseq_header(map);

	if (hdr != NULL && hdr->highest_modseq != 0)
		return hdr->highest_modseq;
	return modseq_log_head_highest(map->index);
}

uint64_t mail_index_modseq_get_highest(struct mail_index_view *view)
{
	return mail_index_map_modseq_get_highest(view->map);
}

// A message without extension data gets the log head's counter, or 1 if that is 0. One with a
// record holding 0 gets the map's highest instead, so an unrecorded change is reported as recent
// rather than old.
uint64_t mail_index_modseq_lookup(struct mail_index_view *view, uint32_t seq)
{
	struct mail_index_map *map;
	const void *data;
	bool expunged;

	mail_index_lookup_ext_full(view, seq, view->index->modseq_ext_id, &map, &data, &expunged);
	if (data == NULL) {
		uint64_t highest = modseq_log_head_highest(view->index);
		return highest == 0 ? 1 : highest;
	}
	uint64_t modseq;
	memcpy(&modseq, data, sizeof(modseq));
	return modseq != 0 ? modseq : mail_index_modseq_get_highest(view);
}

// The in-memory modseqs of one flag or keyword, by sequence - 1.
struct metadata_modseqs {
	ARRAY(uint64_t) modseqs;
};

struct mail_index_map_modseq {
	// by enum modseq_metadata_idx
	ARRAY(struct metadata_modseqs) metadata_modseqs;
};

// The first five values equal the bit numbers of the flags in enum mail_flags, because the code
// tests 1U << i and uses i as the array index. Reordering them would file modseqs under the wrong
// flag. Keyword n lives at element 5 + n.
enum modseq_metadata_idx {
	METADATA_MODSEQ_IDX_ANSWERED = 0,
	METADATA_MODSEQ_IDX_FLAGGED,
	METADATA_MODSEQ_IDX_DELETED,
	METADATA_MODSEQ_IDX_SEEN,
	METADATA_MODSEQ_IDX_DRAFT,

	METADATA_MODSEQ_IDX_KEYWORD_START
};

// Returns the record map's arrays, creating them on first use, or NULL if nothing exists yet and
// the map lacks the extension. The record map owns the result. The size given to array_create is
// only room reserved: the array starts with no elements, so callers must still compare an element
// number with array_count.
static struct mail_index_map_modseq *mail_index_map_modseq(struct mail_index_map *map)
{
	uint32_t idx;

	if (map->rec_map->modseq != NULL)
		return map->rec_map->modseq;
	if (!mail_index_map_get_ext_idx(map, map->index->modseq_ext_id, &idx))
		return NULL;
	struct mail_index_map_modseq *mmap = i_new(struct mail_index_map_modseq, 1);
	array_create(&mmap->metadata_modseqs, default_pool,
		     array_count(&map->index->keywords) + METADATA_MODSEQ_IDX_KEYWORD_START);
	map->rec_map->modseq = mmap;
	return mmap;
}

// The highest known in-memory modseq of the elements for seq; 0 when none is known.
static uint64_t modseq_metadata_highest(struct mail_index_view *view, uint32_t seq,
					const unsigned int *elems, unsigned int count)
{
	struct mail_index_map *map;
	(void)mail_index_lookup_full(view, seq, &map);
	struct mail_index_map_modseq *mmap = map->rec_map->modseq;
	uint64_t highest = 0;

	// Reads the pointer directly instead of going through mail_index_map_modseq, so that a lookup
	// does not allocate arrays just to find them empty.
	if (mmap == NULL)
		return 0;
	for (unsigned int i = 0; i < count; i++) {
		if (elems[i] >= array_count(&mmap->metadata_modseqs))
			continue;
		const struct metadata_modseqs *m = array_idx(&mmap->metadata_modseqs, elems[i]);
		// An array reaches only as far as the highest sequence updated so far, and may not be
		// created at all. Both cases mean no known value, not an error.
		if (array_is_created(&m->modseqs) && seq <= array_count(&m->modseqs))
			highest = I_MAX(highest, *array_idx(&m->modseqs, seq - 1));
	}
	return highest;
}

uint64_t mail_index_modseq_lookup_flags(struct mail_index_view *view,
					enum mail_flags flags_mask, uint32_t seq)
{
	unsigned int elems[METADATA_MODSEQ_IDX_KEYWORD_START], count = 0;

	// With a mask of 0x0a, bits 1 and 3 match and elems becomes {1, 3}, flagged and seen. Mask
	// bits above the fifth are ignored, and if nothing is selected the message's own modseq is
	// returned.
	for (unsigned int i = 0; i < METADATA_MODSEQ_IDX_KEYWORD_START; i++) {
		if ((flags_mask & (1U << i)) != 0)
			elems[count++] = i;
	}
	uint64_t modseq = modseq_metadata_highest(view, seq, elems, count);
	return modseq != 0 ? modseq : mail_index_modseq_lookup(view, seq);
}

uint64_t mail_index_modseq_lookup_keywords(struct mail_index_view *view,
					   const struct mail_keywords *keywords, uint32_t seq)
{
	uint64_t modseq = 0;

	for (unsigned int i = 0; i < keywords->count; i++) {
		unsigned int elem = METADATA_MODSEQ_IDX_KEYWORD_START + keywords->idx[i];
		modseq = I_MAX(modseq, modseq_metadata_highest(view, seq, &elem, 1));
	}
	return modseq != 0 ? modseq : mail_index_modseq_lookup(view, seq);
}

// Makes a deep copy, so that both record maps can change and free their arrays independently.
struct mail_index_map_modseq *mail_index_map_modseq_clone(const struct mail_index_map_modseq *mmap)
{
	struct mail_index_map_modseq *copy = i_new(struct mail_index_map_modseq, 1);
	unsigned int count;
	const struct metadata_modseqs *src = array_get(&mmap->metadata_modseqs, &count);

	array_create(&copy->metadata_modseqs, default_pool, I_MAX(count, 1U));
	for (unsigned int i = 0; i < count; i++) {
		// An element is appended even when the source array was never created, since positions
		// identify the flag or keyword and a skipped one would shift all that follow.
		struct metadata_modseqs *dest = array_append_space(&copy->metadata_modseqs);
		if (array_is_created(&src[i].modseqs)) {
			array_create(&dest->modseqs, default_pool,
				     I_MAX(array_count(&src[i].modseqs), 1U));
			array_append_array(&dest->modseqs, &src[i].modseqs);
		}
	}
	return copy;
}

void mail_index_map_modseq_free(struct mail_index_map_modseq **_mmap)
{
	struct mail_index_map_modseq *mmap = *_mmap;
	unsigned int count;

	*_mmap = NULL;
	struct metadata_modseqs *m = array_get_modifiable(&mmap->metadata_modseqs, &count);
	for (unsigned int i = 0; i < count; i++) {
		if (array_is_created(&m[i].modseqs))
			array_free(&m[i].modseqs);
	}
	array_free(&mmap->metadata_modseqs);
	i_free(mmap);
}

bool mail_index_modseq_get_next_log_offset(struct mail_index_view *view, uint64_t modseq,
					   uint32_t *log_seq_r, uoff_t *log_offset_r)
{
	struct mail_transaction_log_file *file, *found = NULL;

	if (view->index->log == NULL || view->index->log->files == NULL)
		return false;
	// Keeps the last file whose initial modseq is not above the wanted one; this relies on the
	// list running from old to new. With initial modseqs 1, 50 and 90, modseq 60 selects the
	// second file and 90 the third.
	for (file = view->index->log->files; file != NULL; file = file->next) {
		if (file->hdr.initial_modseq > modseq)
			break;
		found = file;
	}
	if (found == NULL)
		return false;
	*log_seq_r = found->hdr.file_seq;
	return mail_transaction_log_file_get_modseq_next_offset(found, modseq, log_offset_r) == 0;
}

// Does nothing once enabled. Otherwise the flag is set only after the extension is seen in the
// index's map, so a failed commit leaves tracking off and a later call tries again.
void mail_index_modseq_enable(struct mail_index *index)
{
	uint32_t idx;

	if (index->modseqs_enabled)
		return;
	if (!mail_index_map_get_ext_idx(index->map, index->modseq_ext_id, &idx)) {
		struct mail_index_modseq_header hdr;
		// The zeroed log position means that no part of the log has been applied to the records
		// yet; modseq_sync_init turns log sequence 0 into 1.
		memset(&hdr, 0, sizeof(hdr));
		hdr.highest_modseq = modseq_log_head_highest(index);
		// At least 1 is stored because readers of the header take 0 as not set.
		if (hdr.highest_modseq == 0)
			hdr.highest_modseq = 1;
		struct mail_index_view *view = mail_index_view_open(index);
		struct mail_index_transaction *t =
			mail_index_transaction_begin(view, (enum mail_index_transaction_flags)0);
		mail_index_update_header_ext(t, index->modseq_ext_id, 0, &hdr, sizeof(hdr));
		(void)mail_index_transaction_commit(&t, NULL, NULL);
		mail_index_view_close(&view);
		if (!mail_index_map_get_ext_idx(index->map, index->modseq_ext_id, &idx))
			return;
	}
	index->modseqs_enabled = true;
}

struct mail_index_modseq_sync {
	struct mail_index_sync_map_ctx *sync_map_ctx;
	struct mail_index_view *view;
	struct mail_transaction_log_view *log_view;
	uint64_t highest_modseq;
	// the map has the extension and its records are followed
	bool tracking;
};

// The record's modseq bytes, which need not be aligned for a uint64_t.
static unsigned char *modseq_record(struct mail_index_map *map, uint32_t seq)
{
	uint32_t idx;

	if (!mail_index_map_get_ext_idx(map, map->index->modseq_ext_id, &idx))
		return NULL;
	const struct mail_index_ext *ext = array_idx(&map->extensions, idx);
	if (ext->record_size != sizeof(uint64_t) || seq > map->hdr.messages_count)
		return NULL;
	return (unsigned char *)MAIL_INDEX_REC_AT_SEQ(map, seq) + ext->record_offset;
}

// Values never decrease; a zero record (none recorded) always takes the modseq.
static void modseq_update(struct mail_index_modseq_sync *ctx, uint64_t modseq, bool nonzeros,
			  uint32_t seq1, uint32_t seq2)
{
	struct mail_index_map *map = ctx->view->map;

	// Probing the first record tells whether the extension has usable 8-byte records in this map.
	// It also makes the unchecked modseq_record result in the loop valid, as the loop stays within
	// messages_count. An empty map passes and only raises highest_modseq.
	if (modseq_record(map, 1) == NULL && map->hdr.messages_count > 0)
		return;
	ctx->highest_modseq = I_MAX(ctx->highest_modseq, modseq);
	for (uint32_t seq = seq1; seq <= seq2 && seq <= map->hdr.messages_count; seq++) {
		unsigned char *rec = modseq_record(map, seq);
		uint64_t cur;
		memcpy(&cur, rec, sizeof(cur));
		// With modseq 7, records 0, 5 and 9 become 7, 7 and 9 if nonzeros is set, and 7, 5 and 9
		// if it is not.
		if (cur == 0 || (nonzeros && cur < modseq))
			memcpy(rec, &modseq, sizeof(modseq));
	}
}

// Elements of elem_size bytes beginning with uid1, uid2 (single: a UID alone).
static void modseq_update_uids(struct mail_index_modseq_sync *ctx, uint64_t modseq,
			       const void *data, size_t size, size_t elem_size, bool single)
{
	const unsigned char *p = static_cast<const unsigned char *>(data);
	// Stops at the last whole element: 20 bytes of 8-byte elements give positions 0 and 8, and the
	// remaining 4 bytes are ignored.
	for (size_t pos = 0; elem_size <= size - pos && size >= elem_size; pos += elem_size) {
		uint32_t uid1, uid2, seq1, seq2;
		memcpy(&uid1, p + pos, 4);
		uid2 = uid1;
		if (!single)
			memcpy(&uid2, p + pos + 4, 4);
		if (mail_index_lookup_seq_range(ctx->view, uid1, uid2, &seq1, &seq2))
			modseq_update(ctx, modseq, true, seq1, seq2);
	}
}

// Raises the records to what the log between the header's position and now changed.
static void modseq_sync_init(struct mail_index_modseq_sync *ctx)
{
	struct mail_index_map *map = ctx->view->map;
	const struct mail_index_modseq_header *hdr = mail_index_map_get_modseq_header(map);
	uint32_t cur_seq;
	uoff_t cur_offset;

	ctx->tracking = true;
	if (hdr == NULL)
		return;
	ctx->highest_modseq = hdr->highest_modseq;
	uint64_t hdr_highest = hdr->highest_modseq;
	uint32_t hdr_log_seq = hdr->log_seq;
	uint32_t hdr_log_offset = hdr->log_offset;
	mail_transaction_log_view_get_prev_pos(ctx->log_view, &cur_seq, &cur_offset);
	if (hdr_log_seq >= cur_seq)
		return;

	struct mail_transaction_log_view *lview =
		mail_transaction_log_view_open(map->index->log);
	bool reset;
	int ret = mail_transaction_log_view_set(lview, hdr_log_seq == 0 ? 1 : hdr_log_seq,
						hdr_log_offset, cur_seq, cur_offset, &reset);
	uint32_t count = map->hdr.messages_count;
	if (ret != 0) {
		// With the log range available, only empty records are filled here, from the header's
		// highest. The loop below then raises the messages that the log shows as changed.
		if (count > 0)
			modseq_update(ctx, hdr_highest, false, 1, count);
	} else {
		// The older log is gone, so changes may have been missed and only the newest file is
		// replayed. Every record is first raised to at least that file's starting modseq: with a
		// header highest of 40 and a start of 100, a record of 25 becomes 100. This may report
		// unchanged messages as changed, but does not hide a change.
		ret = mail_transaction_log_view_set(lview, cur_seq, 0, cur_seq, cur_offset, &reset);
		uint64_t start = ret > 0 ? mail_transaction_log_view_get_prev_modseq(lview) : 0;
		if (count > 0)
			modseq_update(ctx, I_MAX(start, hdr_highest), true, 1, count);
	}
	const struct mail_transaction_header *thdr;
	const void *tdata;
	while (ret > 0 && mail_transaction_log_view_next(lview, &thdr, &tdata) > 0) {
		uint64_t modseq = mail_transaction_log_view_get_prev_modseq(lview);
		switch (thdr->type & MAIL_TRANSACTION_TYPE_MASK) {
		case MAIL_TRANSACTION_APPEND:
			modseq_update_uids(ctx, modseq, tdata, thdr->size,
					   MAIL_INDEX_RECORD_MIN_SIZE, true);
			break;
		case MAIL_TRANSACTION_FLAG_UPDATE:
			modseq_update_uids(ctx, modseq, tdata, thdr->size,
					   sizeof(struct mail_transaction_flag_update), false);
			break;
		case MAIL_TRANSACTION_KEYWORD_UPDATE: {
			struct mail_transaction_keyword_update u;
			if (thdr->size < sizeof(u))
				break;
			memcpy(&u, tdata, sizeof(u));
			// The UID ranges begin after the keyword name, padded to a multiple of four: an end at
			// 9 gives 12, while 12 stays 12.
			size_t start_pos = (sizeof(u) + u.name_size + 3) & ~(size_t)3;
			if (start_pos < thdr->size)
				modseq_update_uids(ctx, modseq, (const char *)tdata + start_pos,
						   thdr->size - start_pos, 8, false);
			break;
		}
		case MAIL_TRANSACTION_KEYWORD_RESET:
			modseq_update_uids(ctx, modseq, tdata, thdr->size, 8, false);
			break;
		default:
			break;
		}
	}
	// The whole range is passed on because the steps above may have altered records anywhere in
	// it.
	if (count > 0)
		mail_index_sync_write_seq_update(ctx->sync_map_ctx, 1, count);
	mail_transaction_log_view_close(&lview);
}

struct mail_index_modseq_sync *mail_index_modseq_sync_begin(struct mail_index_sync_map_ctx *sctx)
{
	struct mail_index_modseq_sync *ctx = i_new(struct mail_index_modseq_sync, 1);

	ctx->sync_map_ctx = sctx;
	ctx->view = sctx->view;
	ctx->log_view = sctx->view->log_view;
	if (mail_index_map_get_modseq_header(ctx->view->map) != NULL)
		modseq_sync_init(ctx);
	return ctx;
}

// Must follow a replacement of the map or view during the replay, since the other hooks reach the
// records through ctx->view.
void mail_index_modseq_sync_map_replaced(struct mail_index_modseq_sync *ctx)
{
	ctx->view = ctx->sync_map_ctx->view;
}

// Starts tracking when the extension header turns up in the middle of a replay. If the context is
// already tracking, repeated header updates have no effect.
void mail_index_modseq_hdr_update(struct mail_index_modseq_sync *ctx)
{
	if (!ctx->tracking)
		modseq_sync_init(ctx);
}

static uint64_t modseq_cur(struct mail_index_modseq_sync *ctx)
{
	return mail_transaction_log_view_get_prev_modseq(ctx->log_view);
}

void mail_index_modseq_append(struct mail_index_modseq_sync *ctx, uint32_t seq)
{
	if (ctx->tracking)
		modseq_update(ctx, modseq_cur(ctx), true, seq, seq);
}

// Sets the in-memory modseq of one flag or keyword for seq1..seq2 to the highest applied.
static void modseq_metadata_update(struct mail_index_modseq_sync *ctx, unsigned int elem,
				   uint32_t seq1, uint32_t seq2)
{
	struct mail_index_map_modseq *mmap = mail_index_map_modseq(ctx->view->map);

	if (mmap == NULL || !ctx->view->index->modseqs_enabled)
		return;
	// Clearing an element past the end grows the array with zeroed ones. Going from 5 elements to
	// element 7 leaves 5 and 6 present but without a created array, which readers skip.
	if (elem >= array_count(&mmap->metadata_modseqs))
		array_idx_clear(&mmap->metadata_modseqs, elem);
	struct metadata_modseqs *m = array_idx_modifiable(&mmap->metadata_modseqs, elem);
	if (!array_is_created(&m->modseqs))
		array_create(&m->modseqs, default_pool, seq2 + 16);
	if (array_count(&m->modseqs) < seq2)
		array_idx_clear(&m->modseqs, seq2 - 1);
	for (uint32_t seq = seq1; seq <= seq2; seq++)
		array_idx_set(&m->modseqs, seq - 1, &ctx->highest_modseq);
}

void mail_index_modseq_update_flags(struct mail_index_modseq_sync *ctx,
				    enum mail_flags flags_mask, uint32_t seq1, uint32_t seq2)
{
	if (!ctx->tracking)
		return;
	// Comes before the per-flag updates because they store ctx->highest_modseq, which this call
	// raises to the current record's modseq.
	modseq_update(ctx, modseq_cur(ctx), true, seq1, seq2);
	for (unsigned int i = 0; i < METADATA_MODSEQ_IDX_KEYWORD_START; i++) {
		if ((flags_mask & (1U << i)) != 0)
			modseq_metadata_update(ctx, i, seq1, seq2);
	}
}

void mail_index_modseq_update_keyword(struct mail_index_modseq_sync *ctx,
				      unsigned int keyword_idx, uint32_t seq1, uint32_t seq2)
{
	if (!ctx->tracking)
		return;
	modseq_update(ctx, modseq_cur(ctx), true, seq1, seq2);
	modseq_metadata_update(ctx, METADATA_MODSEQ_IDX_KEYWORD_START + keyword_idx, seq1, seq2);
}

void mail_index_modseq_reset_keywords(struct mail_index_modseq_sync *ctx,
				      uint32_t seq1, uint32_t seq2)
{
	if (!ctx->tracking)
		return;
	modseq_update(ctx, modseq_cur(ctx), true, seq1, seq2);
	struct mail_index_map_modseq *mmap = mail_index_map_modseq(ctx->view->map);
	if (mmap == NULL)
		return;
	// Only keywords that already have an element are touched. The others have no in-memory value,
	// so their lookup falls back to the message's modseq, which was just raised.
	for (unsigned int i = METADATA_MODSEQ_IDX_KEYWORD_START;
	     i < array_count(&mmap->metadata_modseqs); i++)
		modseq_metadata_update(ctx, i, seq1, seq2);
}

// Raises the highest modseq even without tracking, then removes the expunged slots so that later
// messages' values move down with their sequences. seq1 and seq2 are therefore the numbers from
// before the removal.
void mail_index_modseq_expunge(struct mail_index_modseq_sync *ctx, uint32_t seq1, uint32_t seq2)
{
	ctx->highest_modseq = I_MAX(ctx->highest_modseq, modseq_cur(ctx));
	struct mail_index_map_modseq *mmap = ctx->view->map->rec_map->modseq;
	if (mmap == NULL)
		return;
	unsigned int count;
	struct metadata_modseqs *m = array_get_modifiable(&mmap->metadata_modseqs, &count);
	for (unsigned int i = 0; i < count; i++) {
		if (!array_is_created(&m[i].modseqs) || array_count(&m[i].modseqs) < seq1)
			continue;
		// Arrays may end before seq2. Expunging 3 to 6 from an array of 4 gives n = 2 and deletes
		// indexes 2 and 3.
		unsigned int n = I_MIN(seq2, array_count(&m[i].modseqs)) - seq1 + 1;
		array_delete(&m[i].modseqs, seq1 - 1, n);
	}
}

void mail_index_modseq_sync_end(struct mail_index_modseq_sync **_ctx)
{
	struct mail_index_modseq_sync *ctx = *_ctx;
	*_ctx = NULL;

	struct mail_index_map *map = ctx->view->map;
	uint32_t idx;
	if (ctx->tracking && mail_index_map_get_ext_idx(map, map->index->modseq_ext_id, &idx)) {
		const struct mail_index_ext *ext = array_idx(&map->extensions, idx);
		const struct mail_index_modseq_header *old = mail_index_map_get_modseq_header(map);
		uint32_t cur_seq;
		uoff_t cur_offset;
		mail_transaction_log_view_get_prev_pos(ctx->log_view, &cur_seq, &cur_offset);
		// The header is rewritten only if the log position moved forward, comparing the file
		// sequence first and the offset within the same file. From sequence 3, offset 500,
		// reaching sequence 4, offset 40 counts as forward.
		if (old != NULL && (old->log_seq < cur_seq ||
				    (old->log_seq == cur_seq && old->log_offset < cur_offset))) {
			struct mail_index_modseq_header hdr;
			hdr.highest_modseq = I_MAX(ctx->highest_modseq, old->highest_modseq);
			hdr.log_seq = cur_seq;
			hdr.log_offset = (uint32_t)cur_offset;
			buffer_write(map->hdr_copy_buf, ext->hdr_offset, &hdr, sizeof(hdr));
			// buffer_write may reallocate the buffer, so hdr_base has to be pointed at its data
			// again; old must not be used after this.
			map->hdr_base = map->hdr_copy_buf->data;
			map->write_ext_header = true;
		}
	}
	i_free(ctx);
}
