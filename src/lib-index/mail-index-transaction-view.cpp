// The updated view of a transaction: the index as it will look after the commit, with the
// transaction's appends, expunges and extension record updates visible. Every operation falls
// back to the transaction's view for what the transaction does not change; nothing fails.
#include "lib.h"
#include "array.h"
#include "buffer.h"
#include "seq-range-array.h"
#include "mail-index-view-private.h"
#include "mail-index-transaction-private.h"

// Lays one transaction's pending changes over a cloned view. The replaced operation table brings
// calls here; lookups by sequence first check whether the sequence is one of the transaction's
// appends or has a pending extension update, and otherwise go to the saved base table. The header
// copy, cloned map and buffer are scratch space that calls fill and close releases. A transaction
// reference is held from open to close, so the transaction outlives the view.
struct mail_index_view_transaction {
	struct mail_index_view view;
	struct mail_index_view_vfuncs super;
	struct mail_index_transaction *t;

	struct mail_index_map *lookup_map;
	struct mail_index_header hdr;
	buffer_t *lookup_return_data;
};

static struct mail_index_view_transaction *tview_of(struct mail_index_view *view)
{
	// The cast works because the embedded view is the first member, and it has to stay first.
	return reinterpret_cast<struct mail_index_view_transaction *>(view);
}

static bool tview_is_new(struct mail_index_transaction *t, uint32_t seq)
{
	// last_new_seq is 0 until something is appended. With first_new_seq 11 and last_new_seq 13,
	// sequences 11 to 13 are new.
	return t->last_new_seq != 0 && seq >= t->first_new_seq && seq <= t->last_new_seq;
}

static void tview_close(struct mail_index_view *view)
{
	struct mail_index_view_transaction *tview = tview_of(view);
	// Copied out because tview is not touched again after the base close; the reference is dropped
	// last.
	struct mail_index_transaction *t = tview->t;

	if (tview->lookup_map != NULL)
		mail_index_unmap(&tview->lookup_map);
	if (tview->lookup_return_data != NULL)
		buffer_free(&tview->lookup_return_data);
	tview->super.close(view);
	mail_index_transaction_unref(&t);
}

static uint32_t tview_get_message_count(struct mail_index_view *view)
{
	struct mail_index_transaction *t = tview_of(view)->t;

	// Pending expunges do not lower the count, so sequences stay stable: 10 messages in the map
	// and appends 11 to 13 give 13.
	return view->map->hdr.messages_count +
	       (t->last_new_seq == 0 ? 0 : t->last_new_seq - t->first_new_seq + 1);
}

static const struct mail_index_header *tview_get_header(struct mail_index_view *view)
{
	struct mail_index_view_transaction *tview = tview_of(view);
	const struct mail_index_header *hdr = tview->super.get_header(view);
	uint32_t next_uid = mail_index_transaction_get_next_uid(tview->t);

	if (next_uid == hdr->next_uid)
		return hdr;
	// Only next_uid is replaced; the other fields still describe the base. The next call that
	// needs the copy overwrites it.
	tview->hdr = *hdr;
	tview->hdr.next_uid = next_uid;
	return &tview->hdr;
}

static const struct mail_index_record *
tview_lookup_full(struct mail_index_view *view, uint32_t seq, struct mail_index_map **map_r,
		  bool *expunged_r)
{
	struct mail_index_view_transaction *tview = tview_of(view);

	if (tview_is_new(tview->t, seq)) {
		*map_r = view->index->map;
		*expunged_r = false;
		return mail_index_transaction_lookup(tview->t, seq);
	}
	const struct mail_index_record *rec = tview->super.lookup_full(view, seq, map_r, expunged_r);
	if (mail_index_transaction_is_expunged(tview->t, seq))
		*expunged_r = true;
	return rec;
}

static void tview_lookup_uid(struct mail_index_view *view, uint32_t seq, uint32_t *uid_r)
{
	struct mail_index_view_transaction *tview = tview_of(view);

	if (tview_is_new(tview->t, seq))
		*uid_r = mail_index_transaction_lookup(tview->t, seq)->uid;
	else
		tview->super.lookup_uid(view, seq, uid_r);
}

static void tview_lookup_seq_range(struct mail_index_view *view, uint32_t first_uid,
				   uint32_t last_uid, uint32_t *first_seq_r, uint32_t *last_seq_r)
{
	struct mail_index_view_transaction *tview = tview_of(view);
	struct mail_index_transaction *t = tview->t;

	if (t->reset) {
		*first_seq_r = *last_seq_r = 0;
	} else {
		tview->super.lookup_seq_range(view, first_uid, last_uid, first_seq_r, last_seq_r);
	}
	if (t->last_new_seq == 0)
		return;

	// The appends are taken to be in ascending UID order, with 0 for no UID yet, so a first append
	// past last_uid rules out the rest.
	const struct mail_index_record *first = mail_index_transaction_lookup(t, t->first_new_seq);
	if (first->uid == 0 || first->uid > last_uid)
		return;
	// The base found nothing, so the range has to begin among the appends, at the first UID that
	// is not below first_uid.
	if (*first_seq_r == 0) {
		uint32_t seq = t->first_new_seq;
		while (seq <= t->last_new_seq && mail_index_transaction_lookup(t, seq)->uid < first_uid)
			seq++;
		if (seq > t->last_new_seq ||
		    mail_index_transaction_lookup(t, seq)->uid > last_uid ||
		    mail_index_transaction_lookup(t, seq)->uid == 0)
			return;
		*first_seq_r = seq;
	}
	// Example: base sequences 1 to 10 hold UIDs 1 to 10, appends 11 and 12 hold UIDs 15 and 16.
	// For UIDs 5 to 15 the base gives 5 to 10; the walk from the end skips 16 and sets the last
	// sequence to 11.
	for (uint32_t seq = t->last_new_seq; seq >= t->first_new_seq; seq--) {
		uint32_t uid = mail_index_transaction_lookup(t, seq)->uid;
		if (uid != 0 && uid <= last_uid) {
			*last_seq_r = seq;
			break;
		}
	}
}

static void tview_lookup_first(struct mail_index_view *view, enum mail_flags flags,
			       uint8_t flags_mask, uint32_t *seq_r)
{
	struct mail_index_view_transaction *tview = tview_of(view);
	struct mail_index_transaction *t = tview->t;

	*seq_r = 0;
	// Base sequences are lower than appended ones, so a base hit is the first match. After a reset
	// the base messages no longer count.
	if (!t->reset) {
		tview->super.lookup_first(view, flags, flags_mask, seq_r);
		if (*seq_r != 0)
			return;
	}
	if (t->last_new_seq == 0)
		return;
	for (uint32_t seq = t->first_new_seq; seq <= t->last_new_seq; seq++) {
		if ((mail_index_transaction_lookup(t, seq)->flags & flags_mask) == (uint8_t)flags) {
			*seq_r = seq;
			return;
		}
	}
}

static void tview_lookup_ext_full(struct mail_index_view *view, uint32_t seq, uint32_t ext_id,
				  struct mail_index_map **map_r, const void **data_r,
				  bool *expunged_r)
{
	struct mail_index_view_transaction *tview = tview_of(view);
	struct mail_index_transaction *t = tview->t;
	struct mail_index *index = view->index;
	unsigned int idx;

	i_assert(ext_id < array_count(&index->extensions));

	if (array_is_created(&t->ext_rec_updates) && ext_id < array_count(&t->ext_rec_updates)) {
		// Each element is a 32-bit sequence followed by the record data, sorted by sequence for
		// the binary search.
		const ARRAY_TYPE(seq_array) *updates = array_idx(&t->ext_rec_updates, ext_id);
		if (array_is_created(updates) && mail_index_seq_array_lookup(updates, seq, &idx)) {
			// Cloned once and kept until close, so the pointer handed out stays valid and
			// tview_ext_get_reset_id can recognise the map by its address.
			if (tview->lookup_map == NULL)
				tview->lookup_map = mail_index_map_clone(index->map);
			struct mail_index_map *map = tview->lookup_map;

			const struct mail_index_registered_ext *rext =
				array_idx(&index->extensions, ext_id);
			uint32_t map_idx;
			// The size is settled in three steps, the later ones winning: the registered default,
			// the map's extension, then a resize pending in this transaction.
			size_t record_size = rext->record_size, record_align = rext->record_align;
			if (mail_index_map_get_ext_idx(map, ext_id, &map_idx)) {
				const struct mail_index_ext *ext = array_idx(&map->extensions, map_idx);
				record_size = ext->record_size;
				record_align = ext->record_align;
			}
			if (array_is_created(&t->ext_resizes) &&
			    ext_id < array_count(&t->ext_resizes) &&
			    array_idx(&t->ext_resizes, ext_id)->name_size != 0) {
				record_size = array_idx(&t->ext_resizes, ext_id)->record_size;
				record_align = array_idx(&t->ext_resizes, ext_id)->record_align;
			}

			const void *data = CONST_PTR_OFFSET(array_idx_i(&updates->arr, idx),
							    sizeof(uint32_t));
			if (record_align > 4) {
				// the update's data is only 4-byte aligned inside the array
				if (tview->lookup_return_data == NULL) {
					tview->lookup_return_data =
						buffer_create_dynamic(default_pool, record_size + 64);
				}
				// The buffer is reused, so data returned by one such lookup is overwritten by the
				// next.
				buffer_set_used_size(tview->lookup_return_data, 0);
				buffer_append(tview->lookup_return_data, data, record_size);
				data = tview->lookup_return_data->data;
			}
			*map_r = map;
			*data_r = data;
			if (expunged_r != NULL)
				*expunged_r = false;
			return;
		}
	}

	if (tview_is_new(t, seq)) {
		*map_r = index->map;
		*data_r = NULL;
		if (expunged_r != NULL)
			*expunged_r = false;
		return;
	}
	bool expunged;
	tview->super.lookup_ext_full(view, seq, ext_id, map_r, data_r, &expunged);
	if (expunged_r != NULL)
		*expunged_r = false;
}

static void tview_get_header_ext(struct mail_index_view *view, struct mail_index_map *map,
				 uint32_t ext_id, const void **data_r, size_t *data_size_r)
{
	tview_of(view)->super.get_header_ext(view, map, ext_id, data_r, data_size_r);
}

static bool tview_ext_get_reset_id(struct mail_index_view *view, struct mail_index_map *map,
				   uint32_t ext_id, uint32_t *reset_id_r)
{
	struct mail_index_view_transaction *tview = tview_of(view);
	struct mail_index_transaction *t = tview->t;

	// Only the cloned map is handed out with pending updates, so only for it does the
	// transaction's reset id replace the stored one.
	if (map == tview->lookup_map && array_is_created(&t->ext_reset_ids) &&
	    ext_id < array_count(&t->ext_reset_ids)) {
		*reset_id_r = *array_idx(&t->ext_reset_ids, ext_id);
		return true;
	}
	return tview->super.ext_get_reset_id(view, map, ext_id, reset_id_r);
}

// Initialised by position: the order must match the fields of mail_index_view_vfuncs.
static const struct mail_index_view_vfuncs tview_vfuncs = {
	tview_close,
	tview_get_message_count,
	tview_get_header,
	tview_lookup_full,
	tview_lookup_uid,
	tview_lookup_seq_range,
	tview_lookup_first,
	tview_lookup_ext_full,
	tview_get_header_ext,
	tview_ext_get_reset_id,
};

struct mail_index_view *
mail_index_transaction_open_updated_view(struct mail_index_transaction *t)
{
	// A view in the middle of a sync can still change its map, so no clone is made and the caller
	// gets the view itself with one more reference.
	if (t->view->syncing) {
		mail_index_view_ref(t->view);
		return t->view;
	}

	struct mail_index_view_transaction *tview = i_new(struct mail_index_view_transaction, 1);
	mail_index_view_clone(&tview->view, t->view);
	tview->super = t->view->v;
	tview->view.v = tview_vfuncs;
	tview->t = t;
	mail_index_transaction_ref(t);
	return &tview->view;
}
