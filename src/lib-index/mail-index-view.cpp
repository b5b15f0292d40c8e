// Views: an unchanging picture of an index over one map, with lookups dispatched through an
// operation table (ordinary, transaction and dummy views answer differently).
// Lookups never fail; a record with UID 0 is reported once per view, starts a repair and reads
// as an expunged all-zero record. Out-of-range sequences are programming errors.
#include "lib.h"
#include "array.h"
#include "mail-index-view-private.h"
#include "mail-transaction-log.h"

// Answers lookups by sequence, UID, flags and extension through the public functions near the end,
// which largely hand over to the view's function table. A view holds a counted reference to its
// own map and takes its sequences from there, while full lookups prefer the record in the index's
// current map if the same UID is still present. The newer maps used that way are gathered in
// map_refs, so record pointers already handed out outlive a map change in the index. Views are
// counted as well: the last close runs the table's close function, and no transaction may be using
// the view by then.
static const struct mail_index_record broken_record = { 0, 0 };

/* Life */

static void mail_index_view_init_module_contexts(struct mail_index_view *view)
{
	array_create(&view->module_contexts, default_pool,
		     I_MIN(5, mail_index_module_register.id + 1));
}

void mail_index_view_ref(struct mail_index_view *view)
{
	view->refcount++;
}

// Drops the references gathered by view_keep_map_ref. Record and extension pointers that came from
// those maps must not be used afterwards. The array itself stays created, so later lookups can
// fill it again.
void mail_index_view_unref_maps(struct mail_index_view *view)
{
	if (!array_is_created(&view->map_refs))
		return;
	unsigned int count;
	struct mail_index_map **maps = array_get_modifiable(&view->map_refs, &count);
	for (unsigned int i = 0; i < count; i++)
		mail_index_unmap(&maps[i]);
	array_clear(&view->map_refs);
}

// Runs with the count already at zero, through the function table. The optional arrays are tested
// first because they exist only once something has created them.
static void view_close(struct mail_index_view *view)
{
	i_assert(view->refcount == 0);
	mail_transaction_log_view_close(&view->log_view);
	if (array_is_created(&view->syncs_hidden))
		array_free(&view->syncs_hidden);
	mail_index_unmap(&view->map);
	mail_index_view_unref_maps(view);
	if (array_is_created(&view->map_refs))
		array_free(&view->map_refs);
	array_free(&view->module_contexts);
	i_free(view);
}

// The caller's pointer is cleared even when other references keep the view alive, so each holder
// has to close through its own pointer.
void mail_index_view_close(struct mail_index_view **_view)
{
	struct mail_index_view *view = *_view;
	*_view = NULL;
	// The count must reach zero before the table's close runs, since the close functions assert
	// it.
	if (--view->refcount > 0)
		return;
	i_assert(view->transactions == 0);
	view->v.close(view);
}

// Fills caller-provided memory with a second view of the same map and log positions. The clone
// starts with one reference of its own, no transactions, no kept maps and fresh module contexts,
// none of which are taken from the source.
void mail_index_view_clone(struct mail_index_view *dest, const struct mail_index_view *src)
{
	// Zeroing also leaves map_refs and syncs_hidden in the "not created" state that the close code
	// tests for.
	memset(dest, 0, sizeof(*dest));
	dest->refcount = 1;
	dest->v = src->v;
	dest->index = src->index;
	// A dummy view has neither log view nor map, so both are optional here.
	if (src->log_view != NULL)
		dest->log_view = mail_transaction_log_view_open(src->index->log);
	dest->indexid = src->indexid;
	dest->inconsistency_id = src->inconsistency_id;
	dest->map = src->map;
	// The clone's close unmaps this map, so it needs a reference separate from the source's.
	if (dest->map != NULL)
		dest->map->refcount++;
	dest->log_file_expunge_seq = src->log_file_expunge_seq;
	dest->log_file_expunge_offset = src->log_file_expunge_offset;
	dest->log_file_head_seq = src->log_file_head_seq;
	dest->log_file_head_offset = src->log_file_head_offset;
	mail_index_view_init_module_contexts(dest);
}

void mail_index_view_transaction_ref(struct mail_index_view *view)
{
	view->transactions++;
}

void mail_index_view_transaction_unref(struct mail_index_view *view)
{
	i_assert(view->transactions > 0);
	view->transactions--;
}

struct mail_index *mail_index_view_get_index(struct mail_index_view *view)
{
	return view->index;
}

// The result is sticky: once a mismatch with the index's ids or a zero UID has set the flag,
// nothing here clears it.
bool mail_index_view_is_inconsistent(struct mail_index_view *view)
{
	if (view->index->indexid != view->indexid ||
	    view->index->inconsistency_id != view->inconsistency_id)
		view->inconsistent = true;
	return view->inconsistent;
}

/* Map lookups */

uint32_t mail_index_map_uid_bsearch(struct mail_index_map *map, uint32_t uid,
				    uint32_t left_idx, int nearest_side)
{
	// Returns a one-based sequence, although left_idx and the search bounds are zero-based. On a
	// miss, a positive nearest_side picks the next higher UID, a negative one the next lower, and
	// zero gives 0. With UIDs 3, 5, 9 and uid 6 the search ends at left = 2: positive gives
	// sequence 3 (UID 9), negative gives 2 (UID 5).
	uint32_t count = map->hdr.messages_count;
	// UIDs start at 1 and rise strictly, so the record at zero-based position i has a UID of at
	// least i + 1. Nothing at position uid or beyond can match, which makes uid a valid upper
	// bound.
	uint32_t left = left_idx, right = I_MIN(count, uid);

	while (left < right) {
		uint32_t idx = left + (right - left) / 2;
		uint32_t cur = MAIL_INDEX_MAP_IDX(map, idx)->uid;
		if (cur < uid)
			left = idx + 1;
		else if (cur > uid)
			right = idx;
		else
			return idx + 1;
	}
	// left is the first position whose UID is above uid
	if (nearest_side > 0)
		return left < count ? left + 1 : 0;
	// The zero-based position of the first higher UID equals the one-based sequence of the record
	// before it, so left needs no adjustment. It is 0 if no lower UID exists.
	return nearest_side < 0 ? left : 0;
}

// Translates an index-wide extension id into this map's own slot, as the slots can differ between
// maps. Gives NULL for a missing map, as in a dummy view, or when the map lacks the extension.
static const struct mail_index_ext *mail_index_map_ext(struct mail_index_map *map,
						       uint32_t ext_id)
{
	uint32_t idx;
	if (map == NULL || !mail_index_map_get_ext_idx(map, ext_id, &idx))
		return NULL;
	return array_idx(&map->extensions, idx);
}

static void mail_index_data_lookup_keywords(struct mail_index_map *map,
					    const unsigned char *data,
					    ARRAY_TYPE(keyword_indexes) *keyword_idx)
{
	// Cleared before any early return, so the caller never sees keywords left from a previous
	// message.
	array_clear(keyword_idx);
	const struct mail_index_ext *ext = mail_index_map_ext(map, map->index->keywords_ext_id);
	if (data == NULL || ext == NULL || !array_is_created(&map->keyword_idx_map))
		return;

	unsigned int known;
	const unsigned int *keyword_map = array_get(&map->keyword_idx_map, &known);
	// The record data is a bitmask with one bit per keyword slot of this map; keyword_map turns a
	// slot into the index-wide keyword number. Bit 2 of byte 1 is slot 1 * 8 + 2 = 10 and adds
	// keyword_map[10]. Bits at or above known are padding or have no mapping and are skipped.
	for (unsigned int i = 0; i < ext->record_size; i++) {
		if (data[i] == 0)
			continue;
		for (unsigned int j = 0; j < 8; j++) {
			unsigned int n = i * 8 + j;
			if ((data[i] & (1 << j)) != 0 && n < known)
				array_append(keyword_idx, &keyword_map[n], 1);
		}
	}
}

void mail_index_map_lookup_keywords(struct mail_index_map *map, uint32_t seq,
				    ARRAY_TYPE(keyword_indexes) *keyword_idx)
{
	const struct mail_index_ext *ext = mail_index_map_ext(map, map->index->keywords_ext_id);
	const unsigned char *data = NULL;
	// An offset of 0 means the extension keeps no data in the records; the keyword list then comes
	// out empty.
	if (ext != NULL && ext->record_offset != 0) {
		i_assert(seq > 0 && seq <= map->hdr.messages_count);
		data = (const unsigned char *)MAIL_INDEX_REC_AT_SEQ(map, seq) + ext->record_offset;
	}
	mail_index_data_lookup_keywords(map, data, keyword_idx);
}

/* Ordinary view operations */

static uint32_t view_get_messages_count(struct mail_index_view *view)
{
	return view->map->hdr.messages_count;
}

static const struct mail_index_header *view_get_header(struct mail_index_view *view)
{
	return &view->map->hdr;
}

// Holds the map for the life of the view or until mail_index_view_unref_maps. Each map is stored
// once, so repeated lookups against the same head map don't pile up references.
static void view_keep_map_ref(struct mail_index_view *view, struct mail_index_map *map)
{
	if (!array_is_created(&view->map_refs))
		array_create(&view->map_refs, default_pool, 4);
	unsigned int count;
	struct mail_index_map *const *maps = array_get(&view->map_refs, &count);
	for (unsigned int i = 0; i < count; i++) {
		if (maps[i] == map)
			return;
	}
	map->refcount++;
	array_append(&view->map_refs, &map, 1);
}

// The sequence belongs to the view's map, but the returned record may live in the index's current
// map. Callers must use *map_r, not view->map, to interpret the extension data that follows the
// record.
static const struct mail_index_record *
view_lookup_full(struct mail_index_view *view, uint32_t seq, struct mail_index_map **map_r,
		 bool *expunged_r)
{
	i_assert(seq > 0 && seq <= view->map->hdr.messages_count);
	const struct mail_index_record *rec = MAIL_INDEX_REC_AT_SEQ(view->map, seq);

	if (rec->uid == 0) {
		// The inconsistent flag doubles as the guard that keeps later lookups of broken records
		// from running the repair again.
		if (!view->inconsistent) {
			mail_index_set_error(view->index, "Corrupted Index file %s: Record [%u].uid=0",
					     view->index->filepath, seq);
			(void)mail_index_fsck(view->index);
			view->inconsistent = true;
		}
		*map_r = view->map;
		*expunged_r = true;
		// This record has no extension data behind it, so nobody may add a record offset to the
		// pointer; view_lookup_ext_full checks for UID 0 first.
		return &broken_record;
	}

	struct mail_index_map *head_map = view->index->map;
	if (view->map == head_map || head_map == NULL) {
		*map_r = view->map;
		*expunged_r = false;
		return rec;
	}

	// The message may have newer flags and extension data in the current map.
	uint32_t i = I_MIN(seq, head_map->hdr.messages_count);
	const struct mail_index_record *head_rec = NULL;
	for (; i > 0; i--) {
		head_rec = MAIL_INDEX_REC_AT_SEQ(head_map, i);
		if (head_rec->uid <= rec->uid)
			break;
	}
	// Reaching i = 0, or stopping on a lower UID, means the message is gone from the head map.
	if (i > 0 && head_rec->uid == rec->uid) {
		// The index may replace its map later, and this reference keeps head_rec valid when it
		// does.
		view_keep_map_ref(view, head_map);
		*map_r = head_map;
		*expunged_r = false;
		return head_rec;
	}
	*map_r = view->map;
	*expunged_r = true;
	// An expunged message still yields its old record from the view's map, so callers can read its
	// last known flags and UID.
	return rec;
}

// Reads only the view's own map, with no head map search and no zero UID check, so it also works
// for expunged messages.
static void view_lookup_uid(struct mail_index_view *view, uint32_t seq, uint32_t *uid_r)
{
	i_assert(seq > 0 && seq <= view->map->hdr.messages_count);
	*uid_r = MAIL_INDEX_REC_AT_SEQ(view->map, seq)->uid;
}

static void view_lookup_seq_range(struct mail_index_view *view, uint32_t first_uid,
				  uint32_t last_uid, uint32_t *first_seq_r,
				  uint32_t *last_seq_r)
{
	i_assert(first_uid > 0);
	i_assert(first_uid <= last_uid);
	struct mail_index_map *map = view->map;

	*first_seq_r = *last_seq_r = 0;
	if (map->hdr.messages_count == 0)
		return;
	// Finds the first UID at or above first_uid, which may already lie past last_uid. With UIDs 3,
	// 5, 9, the range 4 to 8 starts at sequence 2, while 6 to 8 lands on UID 9 and returns zeros.
	uint32_t first = mail_index_map_uid_bsearch(map, first_uid, 0, 1);
	if (first == 0 || MAIL_INDEX_REC_AT_SEQ(map, first)->uid > last_uid)
		return;
	*first_seq_r = first;

	// A range reaching the highest assigned UID ends at the last message, so the second search is
	// skipped. Otherwise it starts from the first match and rounds down; for 4 to 8 above that
	// gives sequence 2 again.
	if (map->hdr.next_uid > 0 && last_uid >= map->hdr.next_uid - 1)
		*last_seq_r = map->hdr.messages_count;
	else if (first_uid == last_uid)
		*last_seq_r = first;
	else
		*last_seq_r = mail_index_map_uid_bsearch(map, last_uid, first - 1, -1);
}

// A record matches if its flags under flags_mask equal flags, so flags may hold only bits that are
// in the mask. To find the first unseen message, pass flags 0 with mask MAIL_SEEN. The result is 0
// if nothing matches.
static void view_lookup_first(struct mail_index_view *view, enum mail_flags flags,
			      uint8_t flags_mask, uint32_t *seq_r)
{
	const struct mail_index_header *hdr = &view->map->hdr;
	uint32_t low_uid = 1;

	*seq_r = 0;
	// No unseen message lies below the unseen low-water UID, and no deleted one below the deleted
	// low-water UID. If both conditions are asked for, the higher bound applies.
	if ((flags_mask & MAIL_SEEN) != 0 && (flags & MAIL_SEEN) == 0)
		low_uid = I_MAX(low_uid, hdr->first_unseen_uid_lowwater);
	if ((flags_mask & MAIL_DELETED) != 0 && (flags & MAIL_DELETED) != 0)
		low_uid = I_MAX(low_uid, hdr->first_deleted_uid_lowwater);

	// the message with exactly the low-water UID may be gone: start at the next one above
	uint32_t seq = low_uid == 1 ? 1 : mail_index_map_uid_bsearch(view->map, low_uid, 0, 1);
	if (seq == 0)
		return;
	for (; seq <= hdr->messages_count; seq++) {
		if ((MAIL_INDEX_REC_AT_SEQ(view->map, seq)->flags & flags_mask) == (uint8_t)flags) {
			*seq_r = seq;
			return;
		}
	}
}

static void view_lookup_ext_full(struct mail_index_view *view, uint32_t seq, uint32_t ext_id,
				 struct mail_index_map **map_r, const void **data_r,
				 bool *expunged_r)
{
	// Going through the table lets a view with its own lookup_full supply the record. The
	// extension is then looked up in *map_r, because record offsets may differ between maps.
	const struct mail_index_record *rec = view->v.lookup_full(view, seq, map_r, expunged_r);
	const struct mail_index_ext *ext = mail_index_map_ext(*map_r, ext_id);
	if (rec->uid == 0 || ext == NULL || ext->record_offset == 0)
		*data_r = NULL;
	else
		*data_r = (const char *)rec + ext->record_offset;
}

static void view_get_header_ext(struct mail_index_view *view, struct mail_index_map *map,
				uint32_t ext_id, const void **data_r, size_t *data_size_r)
{
	// Without an explicit map the header comes from the index's current map, not the view's, so it
	// can be newer than the view's records.
	if (map == NULL)
		map = view->index->map;
	const struct mail_index_ext *ext = mail_index_map_ext(map, ext_id);
	if (ext == NULL) {
		*data_r = NULL;
		*data_size_r = 0;
		return;
	}
	*data_r = MAIL_INDEX_MAP_HDR_OFFSET(map, ext->hdr_offset);
	*data_size_r = ext->hdr_size;
}

// Leaves *reset_id_r untouched when the extension is absent, so the value may be read only after a
// true return.
static bool view_ext_get_reset_id(struct mail_index_view *view ATTR_UNUSED,
				  struct mail_index_map *map, uint32_t ext_id,
				  uint32_t *reset_id_r)
{
	const struct mail_index_ext *ext = mail_index_map_ext(map, ext_id);
	if (ext == NULL)
		return false;
	*reset_id_r = ext->reset_id;
	return true;
}

// Entries are positional and must follow the order of the members in mail_index_view_vfuncs.
static const struct mail_index_view_vfuncs view_vfuncs = {
	view_close,
	view_get_messages_count,
	view_get_header,
	view_lookup_full,
	view_lookup_uid,
	view_lookup_seq_range,
	view_lookup_first,
	view_lookup_ext_full,
	view_get_header_ext,
	view_ext_get_reset_id,
};

struct mail_index_view *mail_index_view_open_with_map(struct mail_index *index,
						      struct mail_index_map *map)
{
	struct mail_index_view *view = i_new(struct mail_index_view, 1);
	view->refcount = 1;
	view->v = view_vfuncs;
	view->index = index;
	view->log_view = mail_transaction_log_view_open(index->log);
	view->indexid = index->indexid;
	view->inconsistency_id = index->inconsistency_id;
	view->map = map;
	// This reference is what view_close gives back through mail_index_unmap.
	view->map->refcount++;
	// Both log positions start at the point up to which this map already includes the log.
	view->log_file_expunge_seq = view->log_file_head_seq = map->hdr.log_file_seq;
	view->log_file_expunge_offset = view->log_file_head_offset =
		map->hdr.log_file_head_offset;
	mail_index_view_init_module_contexts(view);
	return view;
}

struct mail_index_view *mail_index_view_open(struct mail_index *index)
{
	return mail_index_view_open_with_map(index, index->map);
}

/* The dummy view */

static void dummy_view_close(struct mail_index_view *view)
{
	i_assert(view->refcount == 0);
	array_free(&view->module_contexts);
	i_free(view);
}

static uint32_t dummy_view_get_messages_count(struct mail_index_view *view ATTR_UNUSED)
{
	// Equals 4294967293, so range checks against the message count accept practically any
	// sequence.
	return (uint32_t)-3;
}

// The lookup entries are NULL, so calling a public function that dispatches to one of them on a
// dummy view crashes.
static const struct mail_index_view_vfuncs dummy_view_vfuncs = {
	dummy_view_close,
	dummy_view_get_messages_count,
	NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
};

struct mail_index_view *mail_index_dummy_view_open(struct mail_index *index)
{
	struct mail_index_view *view = i_new(struct mail_index_view, 1);
	view->refcount = 1;
	view->v = dummy_view_vfuncs;
	view->index = index;
	mail_index_view_init_module_contexts(view);
	return view;
}

/* Public lookups */

uint32_t mail_index_view_get_messages_count(struct mail_index_view *view)
{
	return view->v.get_messages_count(view);
}

const struct mail_index_header *mail_index_get_header(struct mail_index_view *view)
{
	return view->v.get_header(view);
}

const struct mail_index_record *mail_index_lookup_full(struct mail_index_view *view, uint32_t seq,
						       struct mail_index_map **map_r)
{
	bool expunged;
	return view->v.lookup_full(view, seq, map_r, &expunged);
}

const struct mail_index_record *mail_index_lookup(struct mail_index_view *view, uint32_t seq)
{
	struct mail_index_map *map;
	return mail_index_lookup_full(view, seq, &map);
}

bool mail_index_is_expunged(struct mail_index_view *view, uint32_t seq)
{
	struct mail_index_map *map;
	bool expunged;
	(void)view->v.lookup_full(view, seq, &map, &expunged);
	return expunged;
}

void mail_index_lookup_uid(struct mail_index_view *view, uint32_t seq, uint32_t *uid_r)
{
	view->v.lookup_uid(view, seq, uid_r);
}

bool mail_index_lookup_seq_range(struct mail_index_view *view,
				 uint32_t first_uid, uint32_t last_uid,
				 uint32_t *first_seq_r, uint32_t *last_seq_r)
{
	view->v.lookup_seq_range(view, first_uid, last_uid, first_seq_r, last_seq_r);
	return *first_seq_r != 0;
}

// Both results may share one variable because a single-UID range always gives equal first and last
// sequences, or two zeros.
bool mail_index_lookup_seq(struct mail_index_view *view, uint32_t uid, uint32_t *seq_r)
{
	return mail_index_lookup_seq_range(view, uid, uid, seq_r, seq_r);
}

void mail_index_lookup_first(struct mail_index_view *view, enum mail_flags flags,
			     uint8_t flags_mask, uint32_t *seq_r)
{
	view->v.lookup_first(view, flags, flags_mask, seq_r);
}

void mail_index_lookup_ext_full(struct mail_index_view *view, uint32_t seq, uint32_t ext_id,
				struct mail_index_map **map_r, const void **data_r,
				bool *expunged_r)
{
	// Stands in when the caller passes NULL, since the table functions write the flag
	// unconditionally.
	bool expunged;
	view->v.lookup_ext_full(view, seq, ext_id, map_r, data_r,
				expunged_r != NULL ? expunged_r : &expunged);
}

void mail_index_lookup_ext(struct mail_index_view *view, uint32_t seq, uint32_t ext_id,
			   const void **data_r, bool *expunged_r)
{
	struct mail_index_map *map;
	mail_index_lookup_ext_full(view, seq, ext_id, &map, data_r, expunged_r);
}

void mail_index_lookup_keywords(struct mail_index_view *view, uint32_t seq,
				ARRAY_TYPE(keyword_indexes) *keyword_idx)
{
	struct mail_index_map *map;
	const void *data;
	// Keywords are decoded with the map the record came from, as the bit positions are only
	// meaningful together with that map's keyword table. A broken record gives NULL data and so an
	// empty list.
	mail_index_lookup_ext_full(view, seq, view->index->keywords_ext_id, &map, &data, NULL);
	mail_index_data_lookup_keywords(map, static_cast<const unsigned char *>(data),
					keyword_idx);
}

void mail_index_get_header_ext(struct mail_index_view *view, uint32_t ext_id,
			       const void **data_r, size_t *data_size_r)
{
	view->v.get_header_ext(view, NULL, ext_id, data_r, data_size_r);
}

void mail_index_map_get_header_ext(struct mail_index_view *view, struct mail_index_map *map,
				   uint32_t ext_id, const void **data_r, size_t *data_size_r)
{
	view->v.get_header_ext(view, map, ext_id, data_r, data_size_r);
}

bool mail_index_ext_get_reset_id(struct mail_index_view *view, struct mail_index_map *map,
				 uint32_t ext_id, uint32_t *reset_id_r)
{
	return view->v.ext_get_reset_id(view, map, ext_id, reset_id_r);
}

// Looks in the view's own map, unlike mail_index_get_header_ext, which uses the index's current
// one.
const struct mail_index_ext *mail_index_view_get_ext(struct mail_index_view *view,
						     uint32_t ext_id)
{
	return mail_index_map_ext(view->map, ext_id);
}

// Each output pointer may be NULL if the caller doesn't need that value. An extension missing from
// the map reports zero sizes and alignment instead of an error.
void mail_index_ext_get_size(struct mail_index_view *view ATTR_UNUSED, uint32_t ext_id,
			     struct mail_index_map *map, uint32_t *hdr_size_r,
			     uint16_t *record_size_r, uint16_t *record_align_r)
{
	i_assert(map != NULL);
	const struct mail_index_ext *ext = mail_index_map_ext(map, ext_id);
	if (hdr_size_r != NULL)
		*hdr_size_r = ext == NULL ? 0 : ext->hdr_size;
	if (record_size_r != NULL)
		*record_size_r = ext == NULL ? 0 : ext->record_size;
	if (record_align_r != NULL)
		*record_align_r = ext == NULL ? 0 : ext->record_align;
}
