// Index transactions: begin, reference counting, commit into the transaction log with the
// per-day first-UID headers, rollback, and the preparation the log writer needs (appends sorted
// by UID, sequences turned into UIDs, changes dropped that conflict with newer modseqs).
// A failed commit returns -1 with the index error set; caller errors panic.
#include "lib.h"
#include "array.h"
#include "ioloop.h"
#include "seq-range-array.h"
#include "str.h"
#include "mail-cache.h"
#include "mail-index-view-private.h"
#include "mail-index-modseq.h"
#include "mail-index-transaction-private.h"

#include <algorithm>
#include <ctime>
#include <vector>

// Manages the life of an index transaction and prepares its collected changes for the log. Begin
// ties it to a view and picks the sequence where appends start; reference counting lets updated
// views share it. Commit writes the cache first, then sorts appends by UID, renumbers what refers
// to them, refreshes the day headers and calls the log append. Conflict checks work on sequences,
// so they must run before the conversion to UIDs, and that conversion needs sorted appends. Commit
// and rollback both use up the caller's reference.
void (*hook_mail_index_transaction_created)(struct mail_index_transaction *t) = NULL;

static int mail_index_transaction_commit_v(struct mail_index_transaction *t,
					   uint32_t *log_file_seq_r, uoff_t *log_file_offset_r);
static void mail_index_transaction_rollback_v(struct mail_index_transaction *t);

struct mail_index_transaction *
mail_index_transaction_begin(struct mail_index_view *view,
			     enum mail_index_transaction_flags flags)
{
	struct mail_index_transaction *t = i_new(struct mail_index_transaction, 1);

	// Two separate counts, both given back in mail_index_transaction_unref: the number of open
	// transactions, which must be 0 when a view sync begins, and the view's own references.
	mail_index_view_transaction_ref(view);
	mail_index_view_ref(view);

	t->refcount = 1;
	t->v.commit = mail_index_transaction_commit_v;
	t->v.rollback = mail_index_transaction_rollback_v;
	t->view = view;
	t->flags = flags;
	t->sync_transaction = view->index_sync_view;
	if (view->syncing) {
		// appends are not allowed while the view syncs
		t->no_appends = true;
		// The highest value keeps ordinary sequences out of the append range and still passes the
		// first_new_seq check at commit.
		t->first_new_seq = (uint32_t)-1;
	} else {
		t->first_new_seq = mail_index_view_get_messages_count(view) + 1;
	}
	array_create(&t->module_contexts, default_pool,
		     I_MIN(mail_index_module_register.id, 5U));

	if (hook_mail_index_transaction_created != NULL)
		hook_mail_index_transaction_created(t);
	return t;
}

void mail_index_transaction_ref(struct mail_index_transaction *t)
{
	t->refcount++;
}

void mail_index_transaction_unref(struct mail_index_transaction **_t)
{
	struct mail_index_transaction *t = *_t;

	*_t = NULL;
	i_assert(t->refcount > 0);
	// An updated view holds its own reference, so the transaction can live on after commit or
	// rollback until that view is closed.
	if (--t->refcount > 0)
		return;

	// The changes are reset while the view is still there, and the view is closed last because
	// this may be the final reference to it.
	mail_index_transaction_reset(t);
	array_free(&t->module_contexts);
	mail_index_view_transaction_unref(t->view);
	mail_index_view_close(&t->view);
	i_free(t);
}

struct mail_index_view *mail_index_transaction_get_view(struct mail_index_transaction *t)
{
	return t->view;
}

bool mail_index_transaction_is_expunged(struct mail_index_transaction *t, uint32_t seq)
{
	return array_is_created(&t->expunges) && seq_range_exists(&t->expunges, seq);
}

struct mail_index_record *
mail_index_transaction_lookup(struct mail_index_transaction *t, uint32_t seq)
{
	i_assert(seq >= t->first_new_seq && seq <= t->last_new_seq);
	// Points into the appends array, so it must not be kept across an append or a sort, which can
	// move the record.
	return array_idx_modifiable(&t->appends, seq - t->first_new_seq);
}

void mail_index_transaction_set_max_modseq(struct mail_index_transaction *t,
					   uint64_t max_modseq, ARRAY_TYPE(seq_range) *seqs)
{
	i_assert(array_is_created(seqs));
	// The caller's array is kept by pointer and filled by the conflict check, so it has to live
	// until then.
	t->max_modseq = max_modseq;
	t->conflict_seqs = seqs;
}

bool mail_index_seq_array_lookup(const ARRAY_TYPE(seq_array) *array, uint32_t seq,
				 unsigned int *idx_r)
{
	// Binary search over [left, right); elements start with their sequence and must be sorted by
	// it. On a miss idx_r is where seq would go: with 3, 7, 9 and seq 8, left ends at 2.
	unsigned int left = 0, right = array_count(array);

	while (left < right) {
		unsigned int mid = left + (right - left) / 2;
		uint32_t mid_seq;
		memcpy(&mid_seq, array_idx_i(&array->arr, mid), sizeof(mid_seq));
		if (mid_seq == seq) {
			*idx_r = mid;
			return true;
		}
		if (mid_seq < seq)
			left = mid + 1;
		else
			right = mid;
	}
	*idx_r = left;
	return false;
}

uint32_t mail_index_transaction_get_next_uid(struct mail_index_transaction *t)
{
	const struct mail_index_header *head_hdr = &t->view->index->map->hdr;
	uint32_t next_uid;

	// UIDs start again at 1 after a reset, or when the newest map has another UID validity than
	// the view's map.
	if (t->reset)
		next_uid = 1;
	else if (head_hdr->uid_validity == t->view->map->hdr.uid_validity)
		next_uid = t->view->map->hdr.next_uid;
	else
		next_uid = 1;

	if (array_is_created(&t->appends) && array_count(&t->appends) > 0) {
		// Sorting puts the highest UID last and appends without one first, so a last UID of 0
		// means that none is assigned. It can also renumber the appends, so sequences a caller
		// remembers may change here.
		mail_index_transaction_sort_appends(t);
		const struct mail_index_record *last =
			array_idx(&t->appends, array_count(&t->appends) - 1);
		if (last->uid != 0) {
			i_assert(last->uid >= next_uid);
			next_uid = last->uid + 1;
		}
	}

	const size_t pos = offsetof(struct mail_index_header, next_uid);
	const unsigned char *changes[2] = { t->post_hdr_change, t->pre_hdr_change };
	const unsigned char *masks[2] = { t->post_hdr_mask, t->pre_hdr_mask };
	const bool changed[2] = { t->post_hdr_changed, t->pre_hdr_changed };
	// A next_uid set through a header change can only raise the result; the mask byte shows
	// whether that field was written.
	for (unsigned int i = 0; i < 2; i++) {
		if (!changed[i] || masks[i][pos] == 0)
			continue;
		uint32_t uid;
		memcpy(&uid, changes[i] + pos, sizeof(uid));
		if (uid > next_uid)
			next_uid = uid;
	}
	return next_uid;
}

/* Sorting appends */

// Puts back the appended sequences of a range array through the old->new sequence map.
static void sort_seq_ranges(ARRAY_TYPE(seq_range) *array, uint32_t first_new_seq,
			    const std::vector<uint32_t> &old_to_new)
{
	if (!array_is_created(array))
		return;

	std::vector<uint32_t> seqs;
	unsigned int count;
	const struct seq_range *ranges = array_get(array, &count);
	// The new numbers are collected before the array is touched, because one can land on a
	// sequence not handled yet. Example: range 4-6 with first_new_seq 5 and old sequences 5, 6, 7
	// mapped to 7, 5, 6 keeps 4, collects 7 and 5, and ends as 4-5 and 7.
	for (unsigned int i = 0; i < count; i++) {
		// 64 bits wide so that the loop ends even when seq2 is the largest 32-bit value.
		for (uint64_t seq = I_MAX(ranges[i].seq1, first_new_seq); seq <= ranges[i].seq2; seq++)
			seqs.push_back(old_to_new[seq - first_new_seq]);
	}
	if (seqs.empty())
		return;
	(void)seq_range_array_remove_range(array, first_new_seq, (uint32_t)-1);
	for (uint32_t seq : seqs)
		seq_range_array_add(array, 0, seq);
}

void mail_index_transaction_sort_appends(struct mail_index_transaction *t)
{
	if (!t->appends_nonsorted)
		return;

	unsigned int count;
	struct mail_index_record *recs = array_get_modifiable(&t->appends, &count);
	std::vector<uint32_t> order(count);
	for (unsigned int i = 0; i < count; i++)
		order[i] = i;
	// Stable, so appends that all have UID 0 keep their order.
	std::stable_sort(order.begin(), order.end(),
			 [recs](uint32_t a, uint32_t b) { return recs[a].uid < recs[b].uid; });

	std::vector<struct mail_index_record> sorted(count);
	std::vector<uint32_t> old_to_new(count);
	for (unsigned int i = 0; i < count; i++) {
		sorted[i] = recs[order[i]];
		// UID 0 may repeat, since it only means that none is assigned yet.
		if (i > 0 && sorted[i].uid == sorted[i - 1].uid && sorted[i].uid != 0)
			i_panic("Duplicate UIDs added in transaction");
		// Example: with first_new_seq 5 and appended UIDs 12, 10, 11 the order is 1, 2, 0, so old
		// sequences 5, 6, 7 become 7, 5, 6.
		old_to_new[order[i]] = t->first_new_seq + i;
	}
	memcpy(recs, sorted.data(), sizeof(*recs) * count);

	if (array_is_created(&t->ext_rec_updates)) {
		for (unsigned int e = 0; e < array_count(&t->ext_rec_updates); e++) {
			ARRAY_TYPE(seq_array) *updates = array_idx_modifiable(&t->ext_rec_updates, e);
			if (!array_is_created(updates))
				continue;
			size_t elem_size = updates->arr.element_size;
			unsigned int n = array_count(updates);
			auto *data = static_cast<unsigned char *>(array_get_modifiable_i(&updates->arr, NULL));
			for (unsigned int i = 0; i < n; i++) {
				uint32_t seq;
				memcpy(&seq, data + i * elem_size, sizeof(seq));
				if (seq >= t->first_new_seq) {
					seq = old_to_new[seq - t->first_new_seq];
					memcpy(data + i * elem_size, &seq, sizeof(seq));
				}
			}
			// The rewritten keys are out of order and mail_index_seq_array_lookup needs them
			// sorted. Elements are placed from a copy because writing in place would overwrite
			// ones not moved yet.
			std::vector<unsigned char> copy(data, data + n * elem_size);
			std::vector<unsigned int> idx(n);
			for (unsigned int i = 0; i < n; i++)
				idx[i] = i;
			std::stable_sort(idx.begin(), idx.end(), [&](unsigned int a, unsigned int b) {
				uint32_t sa, sb;
				memcpy(&sa, &copy[a * elem_size], sizeof(sa));
				memcpy(&sb, &copy[b * elem_size], sizeof(sb));
				return sa < sb;
			});
			for (unsigned int i = 0; i < n; i++)
				memcpy(data + i * elem_size, &copy[idx[i] * elem_size], elem_size);
		}
	}

	if (array_is_created(&t->keyword_updates)) {
		unsigned int n;
		struct mail_index_transaction_keyword_update *kw =
			array_get_modifiable(&t->keyword_updates, &n);
		for (unsigned int i = 0; i < n; i++) {
			sort_seq_ranges(&kw[i].add_seq, t->first_new_seq, old_to_new);
			sort_seq_ranges(&kw[i].remove_seq, t->first_new_seq, old_to_new);
		}
	}
	sort_seq_ranges(&t->keyword_resets, t->first_new_seq, old_to_new);
	t->appends_nonsorted = false;
}

/* Converting sequences to UIDs */

static uint32_t transaction_seq_to_uid(struct mail_index_transaction *t, uint32_t seq)
{
	uint32_t uid;

	if (seq >= t->first_new_seq)
		uid = mail_index_transaction_lookup(t, seq)->uid;
	else
		mail_index_lookup_uid(t->view, seq, &uid);
	// Appends must have been given their UIDs by now; one that is still 0 panics here.
	i_assert(uid != 0);
	return uid;
}

// Ranges of elem_size bytes starting with {seq1, seq2}; a range whose UIDs are not
// consecutive is split so that every piece is.
static void convert_range_array(struct mail_index_transaction *t, struct array *array)
{
	if (array->buffer == NULL)
		return;

	size_t elem_size = array->element_size;
	for (unsigned int i = 0; i < array_count_i(array); i++) {
		auto *range = static_cast<uint32_t *>(array_idx_modifiable_i(array, i));
		uint32_t seq1 = range[0], seq2 = range[1];
		uint32_t uid1 = transaction_seq_to_uid(t, seq1);
		uint32_t uid2 = transaction_seq_to_uid(t, seq2);
		// UIDs rise with sequences, so equal distances between the ends prove that there is no
		// gap. Example: sequences 3 to 6 with UIDs 10, 11, 15, 16 have distances 6 and 3 and must
		// be split.
		if (uid2 - uid1 == seq2 - seq1) {
			range[0] = uid1;
			range[1] = uid2;
			continue;
		}
		// the longest run of consecutive UIDs from seq1 gets a copy of the entry
		uint32_t seq = seq1;
		// Stops before seq2 at the latest, as the check above found a gap. In the example it stops
		// at sequence 4, giving UIDs 10-11.
		while (transaction_seq_to_uid(t, seq + 1) == uid1 + (seq + 1 - seq1))
			seq++;
		std::vector<unsigned char> copy(elem_size);
		memcpy(copy.data(), range, elem_size);
		array_insert_i(array, i, copy.data(), 1);
		// Inserting can move the array's memory, so both entries are fetched again.
		auto *front = static_cast<uint32_t *>(array_idx_modifiable_i(array, i));
		front[0] = uid1;
		front[1] = uid1 + (seq - seq1);
		auto *rest = static_cast<uint32_t *>(array_idx_modifiable_i(array, i + 1));
		// The rest still holds sequences, 5 to 6 in the example, and is converted by the next pass
		// of the loop.
		rest[0] = seq + 1;
	}
}

void mail_index_transaction_convert_to_uids(struct mail_index_transaction *t)
{
	// The arrays are converted in place, so this can run only once, and looking up sequences in
	// them no longer works afterwards.
	if (array_is_created(&t->ext_rec_updates)) {
		for (unsigned int e = 0; e < array_count(&t->ext_rec_updates); e++) {
			ARRAY_TYPE(seq_array) *updates = array_idx_modifiable(&t->ext_rec_updates, e);
			if (!array_is_created(updates))
				continue;
			for (unsigned int i = 0; i < array_count(updates); i++) {
				auto *seq = static_cast<uint32_t *>(array_idx_modifiable_i(&updates->arr, i));
				*seq = transaction_seq_to_uid(t, *seq);
			}
		}
	}
	if (array_is_created(&t->keyword_updates)) {
		unsigned int n;
		struct mail_index_transaction_keyword_update *kw =
			array_get_modifiable(&t->keyword_updates, &n);
		for (unsigned int i = 0; i < n; i++) {
			convert_range_array(t, &kw[i].add_seq.arr);
			convert_range_array(t, &kw[i].remove_seq.arr);
		}
	}
	convert_range_array(t, &t->expunges.arr);
	convert_range_array(t, &t->updates.arr);
	convert_range_array(t, &t->keyword_resets.arr);
}

/* Conflicts with newer changes */

static bool conflict_remove_flag_update(struct mail_index_transaction *t, uint32_t seq)
{
	if (!array_is_created(&t->updates))
		return false;

	unsigned int count;
	struct mail_transaction_flag_update *u = array_get_modifiable(&t->updates, &count);
	for (unsigned int i = 0; i < count; i++) {
		// Despite their names, uid1 and uid2 hold sequences until the conversion.
		if (seq < u[i].uid1 || seq > u[i].uid2)
			continue;
		if (u[i].uid1 == seq && u[i].uid2 == seq) {
			if (count == 1)
				array_free(&t->updates);
			else
				array_delete(&t->updates, i, 1);
		} else if (u[i].uid1 == seq) {
			u[i].uid1++;
		} else if (u[i].uid2 == seq) {
			u[i].uid2--;
		} else {
			// The entry is split around seq: 3-8 without 5 becomes 3-4 and 6-8, both with the same
			// flags.
			struct mail_transaction_flag_update front = u[i];
			front.uid2 = seq - 1;
			u[i].uid1 = seq + 1;
			array_insert(&t->updates, i, &front, 1);
		}
		// An entry may have gone or moved, so the remembered index starts over.
		t->last_update_idx = 0;
		return true;
	}
	return false;
}

static bool conflict_remove_seq(ARRAY_TYPE(seq_range) *array, uint32_t seq)
{
	if (!array_is_created(array) || !seq_range_array_remove(array, seq))
		return false;
	// Emptied arrays are freed so that array_is_created tells the callers whether changes are
	// left.
	if (array_count(array) == 0)
		array_free(array);
	return true;
}

static bool conflict_remove_keywords(struct mail_index_transaction *t, uint32_t seq)
{
	bool removed = conflict_remove_seq(&t->keyword_resets, seq);

	if (!array_is_created(&t->keyword_updates))
		return removed;
	unsigned int n;
	struct mail_index_transaction_keyword_update *kw =
		array_get_modifiable(&t->keyword_updates, &n);
	bool any_left = false;
	for (unsigned int i = 0; i < n; i++) {
		if (conflict_remove_seq(&kw[i].add_seq, seq))
			removed = true;
		if (conflict_remove_seq(&kw[i].remove_seq, seq))
			removed = true;
		if (array_is_created(&kw[i].add_seq) || array_is_created(&kw[i].remove_seq))
			any_left = true;
	}
	if (!any_left)
		array_free(&t->keyword_updates);
	return removed;
}

void mail_index_transaction_check_conflicts(struct mail_index_transaction *t)
{
	i_assert(t->max_modseq != 0);
	i_assert(t->conflict_seqs != NULL);

	// The view has seen nothing newer than the caller has, so nothing can conflict.
	if (t->max_modseq == mail_index_modseq_get_highest(t->view))
		return;
	if (t->min_flagupdate_seq != 0 &&
	    (array_is_created(&t->updates) || array_is_created(&t->keyword_updates) ||
	     array_is_created(&t->keyword_resets))) {
		// Appends are new in this transaction and have no modseq in the view, so the check ends
		// before them.
		uint32_t last = I_MIN(t->max_flagupdate_seq, t->first_new_seq - 1);
		for (uint32_t seq = t->min_flagupdate_seq; seq <= last; seq++) {
			// With max_modseq 50, a message at 50 keeps its changes; one at 51 loses them and is
			// reported if there were any to remove.
			if (mail_index_modseq_lookup(t->view, seq) <= t->max_modseq)
				continue;
			bool removed = conflict_remove_keywords(t, seq);
			if (conflict_remove_flag_update(t, seq))
				removed = true;
			if (removed)
				seq_range_array_add(t->conflict_seqs, 0, seq);
		}
	}
	mail_index_transaction_set_log_updates(t);
}

/* Commit and rollback */

static void transaction_update_day_headers(struct mail_index_transaction *t)
{
	struct mail_index_header hdr = *mail_index_get_header(t->view);
	const struct mail_index_record *rec = array_idx(&t->appends, 0);

	struct tm tm;
	time_t now = ioloop_time;
	if (localtime_r(&now, &tm) == NULL)
		i_panic("localtime_r() failed");
	tm.tm_hour = 0;
	tm.tm_min = 0;
	tm.tm_sec = 0;
	time_t stamp = mktime(&tm);
	if (stamp == (time_t)-1)
		i_panic("mktime() failed");

	// Only the first commit with appends on a local day changes the day fields.
	if ((time_t)hdr.day_stamp >= stamp)
		return;

	unsigned int max_days = N_ELEMENTS(hdr.day_first_uid);
	unsigned int days = (stamp - hdr.day_stamp) / (3600 * 24);
	if (days > max_days)
		days = max_days;
	if (days > 0) {
		// Three days on, in an array with more slots than that, old slot 0 moves to slot 3, slots
		// 1 and 2 repeat it for the days without appends, and slot 0 is then set to the first new
		// UID. The oldest days fall off the end.
		memmove(hdr.day_first_uid + days, hdr.day_first_uid,
			(max_days - days) * sizeof(hdr.day_first_uid[0]));
		for (unsigned int i = 1; i < days; i++)
			hdr.day_first_uid[i] = hdr.day_first_uid[0];
	}
	hdr.day_first_uid[0] = rec->uid;
	hdr.day_stamp = stamp;

	mail_index_update_header(t, offsetof(struct mail_index_header, day_stamp),
				 &hdr.day_stamp, sizeof(hdr.day_stamp), false);
	mail_index_update_header(t, offsetof(struct mail_index_header, day_first_uid),
				 hdr.day_first_uid, sizeof(hdr.day_first_uid), false);
}

static int mail_index_transaction_commit_v(struct mail_index_transaction *t,
					   uint32_t *log_file_seq_r, uoff_t *log_file_offset_r)
{
	struct mail_index *index = t->view->index;

	i_assert(t->first_new_seq > mail_index_view_get_messages_count(t->view));

	int ret = 0;
	// Goes first so that a cache failure ends the commit before anything is written to the log.
	if (t->cache_trans_ctx != NULL && mail_cache_transaction_commit(&t->cache_trans_ctx) < 0)
		ret = -1;
	if (ret == 0) {
		if (array_is_created(&t->appends) && array_count(&t->appends) > 0) {
			mail_index_transaction_sort_appends(t);
			transaction_update_day_headers(t);
		}
		ret = mail_transaction_log_append(t, log_file_seq_r, log_file_offset_r);
		// the changes are committed whether or not the map can catch up now
		if (ret == 0 && !index->syncing)
			(void)mail_index_refresh(index);
	}
	// The caller's reference is dropped on failure too, so a failed commit cannot be retried with
	// the same transaction.
	mail_index_transaction_unref(&t);
	return ret;
}

static void mail_index_transaction_rollback_v(struct mail_index_transaction *t)
{
	if (t->cache_trans_ctx != NULL)
		mail_cache_transaction_rollback(&t->cache_trans_ctx);
	mail_index_transaction_unref(&t);
}

int mail_index_transaction_commit(struct mail_index_transaction **_t,
				  uint32_t *log_file_seq_r, uoff_t *log_file_offset_r)
{
	struct mail_index_transaction *t = *_t;
	uint32_t seq;
	uoff_t offset;

	if (log_file_seq_r == NULL)
		log_file_seq_r = &seq;
	if (log_file_offset_r == NULL)
		log_file_offset_r = &offset;
	*log_file_seq_r = 0;
	*log_file_offset_r = 0;

	// The changes are tied to the view's sequences, which an inconsistent view can no longer vouch
	// for.
	if (mail_index_view_is_inconsistent(t->view)) {
		mail_index_transaction_rollback(_t);
		return -1;
	}
	*_t = NULL;
	return t->v.commit(t, log_file_seq_r, log_file_offset_r);
}

void mail_index_transaction_rollback(struct mail_index_transaction **_t)
{
	struct mail_index_transaction *t = *_t;

	*_t = NULL;
	t->v.rollback(t);
}
