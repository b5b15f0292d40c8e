// Collecting the changes of an index transaction by sequence: appends, expunges, flag and
// keyword changes, base and extension header updates, extension records, resizes and resets.
// Flag changes stay sorted, non-overlapping and net of each other. Nothing here fails; caller
// errors (sequence 0, messages outside the view, duplicate append UIDs) panic.
#include "lib.h"
#include "array.h"
#include "seq-range-array.h"
#include "str.h"
#include "mail-cache.h"
#include "mail-index-view-private.h"
#include "mail-index-transaction-private.h"

// Tells whether an extension change is waiting to be logged. These arrays are indexed by ext_id,
// so an array that exists may hold nothing but unset slots; each slot is therefore tested by its
// own marker: a created record array, alloc_size, new_reset_id or name_size. ext_reset_ids and
// ext_reset_atomic are not looked at, so a reset ID alone does not count as a change.
static bool transaction_has_ext_changes(struct mail_index_transaction *t)
{
	if (array_is_created(&t->ext_rec_updates)) {
		for (unsigned int i = 0; i < array_count(&t->ext_rec_updates); i++) {
			if (array_is_created(array_idx(&t->ext_rec_updates, i)))
				return true;
		}
	}
	if (array_is_created(&t->ext_hdr_updates)) {
		for (unsigned int i = 0; i < array_count(&t->ext_hdr_updates); i++) {
			if (array_idx(&t->ext_hdr_updates, i)->alloc_size != 0)
				return true;
		}
	}
	if (array_is_created(&t->ext_resets)) {
		for (unsigned int i = 0; i < array_count(&t->ext_resets); i++) {
			if (array_idx(&t->ext_resets, i)->new_reset_id != 0)
				return true;
		}
	}
	if (array_is_created(&t->ext_resizes)) {
		for (unsigned int i = 0; i < array_count(&t->ext_resizes); i++) {
			if (array_idx(&t->ext_resizes, i)->name_size != 0)
				return true;
		}
	}
	return false;
}

void mail_index_transaction_set_log_updates(struct mail_index_transaction *t)
{
	// Here the existence of an array counts as a change, not its contents, so code that empties
	// one of these must also free it. Flag updates are left out because
	// MAIL_INDEX_TRANSACTION_HAS_CHANGES() checks t->updates separately, by its count.
	t->log_updates = array_is_created(&t->appends) || array_is_created(&t->expunges) ||
			 array_is_created(&t->keyword_resets) ||
			 array_is_created(&t->keyword_updates) ||
			 t->pre_hdr_changed || t->post_hdr_changed;
	t->log_ext_updates = transaction_has_ext_changes(t);
}

static void transaction_free_ext_hdr_updates(struct mail_index_transaction *t)
{
	if (!array_is_created(&t->ext_hdr_updates))
		return;
	unsigned int count;
	struct mail_index_transaction_ext_hdr_update *hdrs =
		array_get_modifiable(&t->ext_hdr_updates, &count);
	// The array holds raw pointers to the mask and data buffers, so these must be freed before the
	// array or they would leak.
	for (unsigned int i = 0; i < count; i++) {
		i_free(hdrs[i].mask);
		i_free(hdrs[i].data);
	}
	array_free(&t->ext_hdr_updates);
}

static void transaction_free_ext_rec_updates(struct mail_index_transaction *t)
{
	if (!array_is_created(&t->ext_rec_updates))
		return;
	unsigned int count;
	ARRAY_TYPE(seq_array) *recs = array_get_modifiable(&t->ext_rec_updates, &count);
	for (unsigned int i = 0; i < count; i++) {
		// Extensions without record changes have slots whose array was never created, or was freed
		// again after its last record went away.
		if (array_is_created(&recs[i]))
			array_free(&recs[i]);
	}
	array_free(&t->ext_rec_updates);
}

static void transaction_free_keyword_updates(struct mail_index_transaction *t)
{
	if (!array_is_created(&t->keyword_updates))
		return;
	unsigned int count;
	struct mail_index_transaction_keyword_update *kw =
		array_get_modifiable(&t->keyword_updates, &count);
	for (unsigned int i = 0; i < count; i++) {
		if (array_is_created(&kw[i].add_seq))
			array_free(&kw[i].add_seq);
		if (array_is_created(&kw[i].remove_seq))
			array_free(&kw[i].remove_seq);
	}
	array_free(&t->keyword_updates);
}

// A template because each ARRAY type is distinct, while array_free() has to see the real array and
// not a copy.
template <typename A>
static void array_free_if_created(A *array)
{
	if (array_is_created(array))
		array_free(array);
}

// Drops all the collected changes and returns the counters to their starting values, so that the
// transaction can be filled again. Settings such as flags, no_appends and sync_transaction stay.
void mail_index_transaction_reset(struct mail_index_transaction *t)
{
	transaction_free_ext_hdr_updates(t);
	transaction_free_ext_rec_updates(t);
	transaction_free_keyword_updates(t);
	array_free_if_created(&t->appends);
	array_free_if_created(&t->expunges);
	array_free_if_created(&t->updates);
	array_free_if_created(&t->ext_resizes);
	array_free_if_created(&t->ext_resets);
	array_free_if_created(&t->ext_reset_ids);
	array_free_if_created(&t->ext_reset_atomic);
	array_free_if_created(&t->keyword_resets);

	// Appended messages are numbered from just after the view's last one: with 10 messages in the
	// view the first append becomes 11. With no_appends set, first_new_seq is left as it was.
	if (!t->no_appends)
		t->first_new_seq = mail_index_view_get_messages_count(t->view) + 1;
	t->last_new_seq = 0;
	t->last_update_idx = 0;
	t->min_flagupdate_seq = 0;
	t->max_flagupdate_seq = 0;
	// Clearing the masks is enough to forget the header changes, since a byte in the change
	// buffers counts only where its mask is set.
	memset(t->pre_hdr_mask, 0, sizeof(t->pre_hdr_mask));
	memset(t->post_hdr_mask, 0, sizeof(t->post_hdr_mask));

	if (t->cache_trans_ctx != NULL)
		mail_cache_transaction_rollback(&t->cache_trans_ctx);

	t->appends_nonsorted = false;
	t->pre_hdr_changed = false;
	t->post_hdr_changed = false;
	t->reset = false;
	t->log_updates = false;
	t->log_ext_updates = false;
}

// Requests a reset of the index itself. The flag must be set after the call, which clears it along
// with everything collected so far; changes made later are collected on top of the reset.
void mail_index_reset(struct mail_index_transaction *t)
{
	mail_index_transaction_reset(t);
	t->reset = true;
}

/* Appends */

void mail_index_append(struct mail_index_transaction *t, uint32_t uid, uint32_t *seq_r)
{
	i_assert(!t->no_appends);

	t->log_updates = true;
	if (!array_is_created(&t->appends))
		array_create(&t->appends, default_pool, 256 / sizeof(struct mail_index_record));

	*seq_r = t->last_new_seq != 0 ? t->last_new_seq + 1 : t->first_new_seq;
	t->last_new_seq = *seq_r;

	// Only the previous append is compared, which is enough while UIDs ascend: 5, 7, 7 panics at
	// the second 7. After the first step backwards, as in 5, 7, 6, the list is marked unsorted and
	// this check is no longer made. UID 0 stands for a UID that is assigned later and is not
	// compared.
	if (uid != 0 && !t->appends_nonsorted && array_count(&t->appends) > 0) {
		const struct mail_index_record *prev =
			array_idx(&t->appends, array_count(&t->appends) - 1);
		if (uid < prev->uid)
			t->appends_nonsorted = true;
		else if (uid == prev->uid)
			i_panic("Duplicate UIDs added in transaction");
	}
	struct mail_index_record *rec = array_append_space(&t->appends);
	rec->uid = uid;
}

// Gives ascending UIDs to the appends that have none and returns the next unused one. With appends
// 5, 6, 0, 0 and first_uid 7, the last two get 7 and 8 and next_uid_r becomes 9. With nothing to
// assign, next_uid_r is first_uid.
void mail_index_append_assign_uids(struct mail_index_transaction *t, uint32_t first_uid,
				   uint32_t *next_uid_r)
{
	i_assert(first_uid != 0);

	*next_uid_r = first_uid;
	if (!array_is_created(&t->appends))
		return;

	unsigned int count;
	struct mail_index_record *recs = array_get_modifiable(&t->appends, &count);
	unsigned int i = 0;
	while (i < count && recs[i].uid != 0)
		i++;
	for (; i < count; i++) {
		// the appends without a UID come after all those with one
		i_assert(recs[i].uid == 0);
		recs[i].uid = (*next_uid_r)++;
	}
}

/* Expunges */

static void transaction_forget_appended(struct mail_index_transaction *t, uint32_t seq)
{
	if (array_is_created(&t->ext_rec_updates)) {
		for (unsigned int i = 0; i < array_count(&t->ext_rec_updates); i++) {
			ARRAY_TYPE(seq_array) *updates = array_idx_modifiable(&t->ext_rec_updates, i);
			unsigned int idx;
			if (!array_is_created(updates) || !mail_index_seq_array_lookup(updates, seq, &idx))
				continue;
			array_delete_i(&updates->arr, idx, 1);
			// An empty array that stayed created would still count as a change in
			// transaction_has_ext_changes().
			if (array_count(updates) == 0)
				array_free(updates);
		}
	}
	if (array_is_created(&t->keyword_updates)) {
		unsigned int count;
		struct mail_index_transaction_keyword_update *kw =
			array_get_modifiable(&t->keyword_updates, &count);
		for (unsigned int i = 0; i < count; i++) {
			if (array_is_created(&kw[i].add_seq)) {
				seq_range_array_remove(&kw[i].add_seq, seq);
				if (array_count(&kw[i].add_seq) == 0)
					array_free(&kw[i].add_seq);
			}
			if (array_is_created(&kw[i].remove_seq)) {
				seq_range_array_remove(&kw[i].remove_seq, seq);
				if (array_count(&kw[i].remove_seq) == 0)
					array_free(&kw[i].remove_seq);
			}
		}
		bool any = false;
		for (unsigned int i = 0; i < count; i++) {
			any = any || array_is_created(&kw[i].add_seq) ||
			      array_is_created(&kw[i].remove_seq);
		}
		// The outer array may go only when no keyword has a list left, but then it must go,
		// because mail_index_transaction_set_log_updates() takes its existence as a change.
		if (!any)
			transaction_free_keyword_updates(t);
	}
	if (array_is_created(&t->keyword_resets)) {
		seq_range_array_remove(&t->keyword_resets, seq);
		if (array_count(&t->keyword_resets) == 0)
			array_free(&t->keyword_resets);
	}
}

// Handles two cases: a message in the view is recorded as expunged, while one appended in this
// transaction is simply removed again and leaves no trace in the log.
void mail_index_expunge(struct mail_index_transaction *t, uint32_t seq)
{
	i_assert(seq > 0);

	if (seq < t->first_new_seq) {
		mail_index_expunge_range(t, seq, seq);
		return;
	}
	// only the newest append can be taken back
	i_assert(seq == t->last_new_seq);
	transaction_forget_appended(t, seq);
	array_delete(&t->appends, array_count(&t->appends) - 1, 1);
	t->last_new_seq--;
	if (array_count(&t->appends) == 0) {
		array_free(&t->appends);
		// Back to the state with no appends, so that the next one starts at first_new_seq again
		// and an earlier disorder of UIDs no longer matters.
		t->last_new_seq = 0;
		t->appends_nonsorted = false;
	}
	mail_index_transaction_set_log_updates(t);
}

// Records existing messages as expunged. Sequences already in the list are merged into its ranges,
// so expunging a message twice has no further effect. Flag and keyword changes collected for these
// messages are left in place.
void mail_index_expunge_range(struct mail_index_transaction *t, uint32_t seq1, uint32_t seq2)
{
	i_assert(seq1 > 0 && seq1 <= seq2 && seq2 < t->first_new_seq);
	i_assert(seq2 <= mail_index_view_get_messages_count(t->view));

	if (!array_is_created(&t->expunges))
		array_create(&t->expunges, default_pool, 128);
	seq_range_array_add_range(&t->expunges, seq1, seq2);
	mail_index_transaction_set_log_updates(t);
}

/* Flags */

static bool flag_update_same(const struct mail_transaction_flag_update *a,
			     const struct mail_transaction_flag_update *b)
{
	return a->add_flags == b->add_flags && a->remove_flags == b->remove_flags;
}

// TRUE when the change would alter some message of seq1..seq2 as the view has it now.
static bool flag_update_changes(struct mail_index_transaction *t,
				const struct mail_transaction_flag_update *u)
{
	// Without this option every change is recorded and no message is looked up. With it, a message
	// counts as unaffected when it already has all of add_flags and none of remove_flags. The
	// comparison knows nothing of pending updates, so callers use it for ranges that no entry in
	// t->updates covers.
	if ((t->flags & MAIL_INDEX_TRANSACTION_FLAG_AVOID_FLAG_UPDATES) == 0)
		return true;
	for (uint32_t seq = u->uid1; seq <= u->uid2; seq++) {
		const struct mail_index_record *rec = mail_index_lookup(t->view, seq);
		if ((rec->flags & u->add_flags) != u->add_flags ||
		    (rec->flags & u->remove_flags) != 0)
			return true;
	}
	return false;
}

// Inserts a new piece of the change unless it would change nothing; TRUE when inserted.
static bool flag_update_insert(struct mail_index_transaction *t, unsigned int idx,
			       const struct mail_transaction_flag_update *u,
			       uint32_t seq1, uint32_t seq2)
{
	// uid1 and uid2 hold sequences at this stage. The change is copied because only part of its
	// range goes into this gap between entries.
	struct mail_transaction_flag_update piece = *u;
	piece.uid1 = seq1;
	piece.uid2 = seq2;
	if (!flag_update_changes(t, &piece))
		return false;
	array_insert(&t->updates, idx, &piece, 1);
	return true;
}

static void flag_update_merge(struct mail_index_transaction *t,
			      const struct mail_transaction_flag_update *u)
{
	unsigned int count;
	const struct mail_transaction_flag_update *all = array_get(&t->updates, &count);

	// the first entry that does not end before the change starts
	unsigned int left = 0, right = count;
	while (left < right) {
		unsigned int mid = left + (right - left) / 2;
		if (all[mid].uid2 < u->uid1)
			left = mid + 1;
		else
			right = mid;
	}

	unsigned int idx = left;
	// c is the first sequence not handled yet. Entries before idx end before c, which keeps the
	// array sorted and free of overlaps through every insert below.
	uint32_t c = u->uid1;
	while (idx < array_count(&t->updates) && c <= u->uid2) {
		struct mail_transaction_flag_update *e = array_idx_modifiable(&t->updates, idx);
		if (e->uid1 > u->uid2)
			break;
		if (e->uid1 != c) {
			// An entry with the same flags needs no split: it keeps its earlier start, or is
			// stretched back over the gap down to c.
			if (flag_update_same(e, u)) {
				e->uid1 = I_MIN(e->uid1, c);
			} else if (e->uid1 < c) {
				struct mail_transaction_flag_update front = *e;
				front.uid2 = c - 1;
				e->uid1 = c;
				array_insert(&t->updates, idx, &front, 1);
				idx++;
			} else {
				// There is a gap before this entry, filled with a piece of the change if that is
				// worth recording. The start is saved first because the insert may move the entry.
				uint32_t start = e->uid1;
				if (flag_update_insert(t, idx, u, c, start - 1))
					idx++;
				c = start;
			}
			// Fetched again, since the array may have been reallocated and idx may have advanced.
			e = array_idx_modifiable(&t->updates, idx);
		}
		// The entry reaches past the change, so the part after u->uid2 is split off and keeps its
		// old flags; the loop goes on with the front part.
		if (e->uid2 > u->uid2 && !flag_update_same(e, u)) {
			struct mail_transaction_flag_update front = *e;
			front.uid2 = u->uid2;
			e->uid1 = u->uid2 + 1;
			array_insert(&t->updates, idx, &front, 1);
			e = array_idx_modifiable(&t->updates, idx);
		}

		// The later change wins: flags it adds leave remove_flags and flags it removes leave
		// add_flags. An entry adding A and B, merged with a removal of A, ends up adding B and
		// removing A.
		e->add_flags = (e->add_flags | u->add_flags) & ~u->remove_flags;
		e->remove_flags = (e->remove_flags | u->remove_flags) & ~u->add_flags;
		c = e->uid2 + 1;
		// uid2 + 1 wraps to 0 at the highest sequence. The 0 ends the loop and also skips the tail
		// insert below, which would otherwise start again from sequence 0.
		if (e->uid2 == (uint32_t)-1)
			c = 0;
		// An entry without any flags says nothing and is deleted. idx then stays put, because the
		// next entry has moved into its place.
		if (e->add_flags == 0 && e->remove_flags == 0)
			array_delete(&t->updates, idx, 1);
		else
			idx++;
		if (c == 0)
			break;
	}
	// What is left of the change lies after the last entry it touched, or in front of one that
	// starts beyond it.
	if (c != 0 && c <= u->uid2) {
		if (flag_update_insert(t, idx, u, c, u->uid2))
			idx++;
	}
	count = array_count(&t->updates);
	// Remembers where the next change will probably go, limited to the last entry. It is only a
	// hint: the fast path compares sequences before using it. If the array became empty it is 0,
	// which equals the count and sends the next change to the merge.
	t->last_update_idx = idx >= count && idx > 0 ? idx - 1 : idx;
}

// Applies a flag change to a range that may span existing and appended messages. With
// first_new_seq 11, the range 9..13 changes the records of 11..13 at once and collects an update
// for 9..10.
void mail_index_update_flags_range(struct mail_index_transaction *t, uint32_t seq1,
				   uint32_t seq2, enum modify_type modify_type,
				   enum mail_flags flags)
{
	// The bounds are widened before it is known whether anything gets recorded, so they may cover
	// messages without a collected change.
	if (t->min_flagupdate_seq == 0 || seq1 < t->min_flagupdate_seq)
		t->min_flagupdate_seq = seq1;
	if (seq2 > t->max_flagupdate_seq)
		t->max_flagupdate_seq = seq2;

	if (seq2 >= t->first_new_seq) {
		// appended here: change their records directly
		for (uint32_t seq = I_MAX(seq1, t->first_new_seq); seq <= seq2; seq++) {
			struct mail_index_record *rec = mail_index_transaction_lookup(t, seq);
			switch (modify_type) {
			case MODIFY_ADD:
				rec->flags |= flags;
				break;
			case MODIFY_REMOVE:
				rec->flags &= ~flags;
				break;
			case MODIFY_REPLACE:
				rec->flags = flags;
				break;
			}
		}
		if (seq1 >= t->first_new_seq)
			return;
		seq2 = t->first_new_seq - 1;
	}
	i_assert(seq1 > 0 && seq1 <= seq2);
	i_assert(seq2 <= mail_index_view_get_messages_count(t->view));

	struct mail_transaction_flag_update u;
	memset(&u, 0, sizeof(u));
	u.uid1 = seq1;
	u.uid2 = seq2;
	switch (modify_type) {
	case MODIFY_ADD:
		u.add_flags = flags;
		break;
	case MODIFY_REMOVE:
		u.remove_flags = flags;
		break;
	case MODIFY_REPLACE:
		u.add_flags = flags;
		// Replacing becomes adding the given flags and removing all others within
		// MAIL_FLAGS_NONRECENT. Flags outside that mask are not removed from existing messages.
		u.remove_flags = ~flags & MAIL_FLAGS_NONRECENT;
		break;
	}

	if (!array_is_created(&t->updates)) {
		if (!flag_update_changes(t, &u))
			return;
		array_create(&t->updates, default_pool, 3072 / sizeof(u));
		array_append(&t->updates, &u, 1);
		return;
	}

	unsigned int count;
	struct mail_transaction_flag_update *updates = array_get_modifiable(&t->updates, &count);
	if (t->last_update_idx < count) {
		// the common loop over messages: extend the last change
		struct mail_transaction_flag_update *last = &updates[t->last_update_idx];
		// Extending is allowed only when the flags are equal, the new range starts right after the
		// last one and it stops before the next entry, so the array stays sorted without overlaps.
		// Marking 1, 2 and 3 one by one thus gives a single entry 1..3.
		if (seq1 == last->uid2 + 1 && flag_update_same(last, &u) &&
		    (t->last_update_idx + 1 == count || seq2 < updates[t->last_update_idx + 1].uid1) &&
		    flag_update_changes(t, &u)) {
			last->uid2 = seq2;
			return;
		}
		// The new range lies beyond the remembered entry with a gap between. If that was the last
		// entry, the change can be appended without a search; otherwise the merge finds the place.
		if (last->uid2 + 1 < seq1) {
			t->last_update_idx++;
			if (t->last_update_idx == count) {
				if (flag_update_changes(t, &u))
					array_append(&t->updates, &u, 1);
				else
					t->last_update_idx--;
				return;
			}
		}
	}
	flag_update_merge(t, &u);
}

void mail_index_update_flags(struct mail_index_transaction *t, uint32_t seq,
			     enum modify_type modify_type, enum mail_flags flags)
{
	mail_index_update_flags_range(t, seq, seq, modify_type, flags);
}

/* Keywords */

static struct mail_index_transaction_keyword_update *
keyword_update_get(struct mail_index_transaction *t, unsigned int idx)
{
	return array_idx_modifiable(&t->keyword_updates, idx);
}

static bool keyword_has_pending(struct mail_index_transaction *t, unsigned int idx)
{
	if (!array_is_created(&t->keyword_updates) || idx >= array_count(&t->keyword_updates))
		return false;
	const struct mail_index_transaction_keyword_update *u =
		array_idx(&t->keyword_updates, idx);
	// A list emptied by keyword_seq_remove() is still created and still answers TRUE here. At
	// worst this records a change that could have been left out.
	return array_is_created(&u->add_seq) || array_is_created(&u->remove_seq);
}

// TRUE when the change must be recorded under AVOID_FLAG_UPDATES.
static bool keyword_update_changes(struct mail_index_transaction *t, uint32_t seq,
				   enum modify_type modify_type, struct mail_keywords *keywords)
{
	ARRAY_TYPE(keyword_indexes) existing;
	array_create(&existing, default_pool, 32);
	// Messages appended in this transaction are not in the view, so their list of existing
	// keywords stays empty.
	if (seq < t->first_new_seq)
		mail_index_lookup_keywords(t->view, seq, &existing);

	bool changes = false;
	if (modify_type == MODIFY_REPLACE && keywords->count != array_count(&existing)) {
		changes = true;
	} else {
		for (unsigned int i = 0; i < keywords->count && !changes; i++) {
			bool have = false;
			for (unsigned int j = 0; j < array_count(&existing); j++)
				have = have || *array_idx(&existing, j) == keywords->idx[i];
			// With a pending change the view no longer tells the outcome. If the view lacks the
			// keyword but an add is pending, a removal looks needless by the view and yet has to
			// be recorded to cancel the add.
			if (keyword_has_pending(t, keywords->idx[i]))
				changes = true;
			else if (modify_type == MODIFY_REMOVE ? have : !have)
				changes = true;
		}
	}
	array_free(&existing);
	return changes;
}

static void keyword_seq_add(ARRAY_TYPE(seq_range) *array, uint32_t seq1, uint32_t seq2)
{
	if (!array_is_created(array))
		array_create(array, default_pool, 16);
	seq_range_array_add_range(array, seq1, seq2);
}

static void keyword_seq_remove(ARRAY_TYPE(seq_range) *array, uint32_t seq1, uint32_t seq2)
{
	if (array_is_created(array))
		(void)seq_range_array_remove_range(array, seq1, seq2);
}

static void keyword_update_prepare(struct mail_index_transaction *t, uint32_t seq1,
				   uint32_t seq2, struct mail_keywords *keywords)
{
	// The numbers in keywords->idx are positions in one index's keyword list, so those of another
	// index would name the wrong keywords.
	i_assert(keywords->index == t->view->index);

	if (t->min_flagupdate_seq == 0 || seq1 < t->min_flagupdate_seq)
		t->min_flagupdate_seq = seq1;
	if (seq2 > t->max_flagupdate_seq)
		t->max_flagupdate_seq = seq2;

	// Created before keyword_update_apply() needs to look up its entries. Replacing with an empty
	// list adds no keyword and can do without the array. The highest index only sets the initial
	// size.
	if (!array_is_created(&t->keyword_updates) && keywords->count > 0) {
		unsigned int max_idx = 0;
		for (unsigned int i = 0; i < keywords->count; i++)
			max_idx = I_MAX(max_idx, keywords->idx[i]);
		array_create(&t->keyword_updates, default_pool, max_idx + 1);
	}
}

// seq1..seq2 lie either all before or all among the appended messages.
static void keyword_update_apply(struct mail_index_transaction *t, uint32_t seq1,
				 uint32_t seq2, enum modify_type modify_type,
				 struct mail_keywords *keywords)
{
	// Appended messages start without keywords, so for them neither removals nor resets need
	// recording; undoing the pending adds is enough.
	bool existing = seq2 < t->first_new_seq;

	switch (modify_type) {
	case MODIFY_ADD:
		// For each keyword a message is in at most one of add_seq and remove_seq, since entering
		// it in one takes it out of the other. The latest change therefore wins.
		for (unsigned int i = 0; i < keywords->count; i++) {
			struct mail_index_transaction_keyword_update *u =
				keyword_update_get(t, keywords->idx[i]);
			keyword_seq_add(&u->add_seq, seq1, seq2);
			keyword_seq_remove(&u->remove_seq, seq1, seq2);
		}
		break;
	case MODIFY_REMOVE:
		for (unsigned int i = 0; i < keywords->count; i++) {
			struct mail_index_transaction_keyword_update *u =
				keyword_update_get(t, keywords->idx[i]);
			keyword_seq_remove(&u->add_seq, seq1, seq2);
			if (existing)
				keyword_seq_add(&u->remove_seq, seq1, seq2);
		}
		break;
	case MODIFY_REPLACE:
		// Replacing overrides what was collected for every keyword, not only the listed ones. If
		// message 5 has a pending add of keyword 2 and is replaced with keyword 3, it leaves the
		// list of 2, enters add_seq of 3 and is put in keyword_resets, which stands for clearing
		// its old keywords before the adds.
		if (array_is_created(&t->keyword_updates)) {
			unsigned int count;
			struct mail_index_transaction_keyword_update *u =
				array_get_modifiable(&t->keyword_updates, &count);
			for (unsigned int i = 0; i < count; i++) {
				keyword_seq_remove(&u[i].add_seq, seq1, seq2);
				keyword_seq_remove(&u[i].remove_seq, seq1, seq2);
			}
		}
		for (unsigned int i = 0; i < keywords->count; i++)
			keyword_seq_add(&keyword_update_get(t, keywords->idx[i])->add_seq, seq1, seq2);
		if (existing)
			keyword_seq_add(&t->keyword_resets, seq1, seq2);
		break;
	}
	t->log_updates = true;
}

void mail_index_update_keywords(struct mail_index_transaction *t, uint32_t seq,
				enum modify_type modify_type, struct mail_keywords *keywords)
{
	i_assert(seq > 0 && (seq <= mail_index_view_get_messages_count(t->view) ||
			     (seq >= t->first_new_seq && seq <= t->last_new_seq)));
	// An empty list makes sense only for a replace, where it clears all keywords.
	i_assert(keywords->count > 0 || modify_type == MODIFY_REPLACE);

	keyword_update_prepare(t, seq, seq, keywords);
	// The check must come before the change is applied, because it looks at the changes pending so
	// far.
	if ((t->flags & MAIL_INDEX_TRANSACTION_FLAG_AVOID_FLAG_UPDATES) != 0 &&
	    !keyword_update_changes(t, seq, modify_type, keywords))
		return;
	keyword_update_apply(t, seq, seq, modify_type, keywords);
}

void mail_index_update_keywords_range(struct mail_index_transaction *t, uint32_t seq1,
				      uint32_t seq2, enum modify_type modify_type,
				      struct mail_keywords *keywords)
{
	// Only messages of the view are accepted here; appended ones go through
	// mail_index_update_keywords() one at a time.
	i_assert(seq1 > 0 && seq1 <= seq2 && seq2 < t->first_new_seq);
	i_assert(seq2 <= mail_index_view_get_messages_count(t->view));
	i_assert(keywords->count > 0 || modify_type == MODIFY_REPLACE);
	// telling which messages a change would leave alone takes a lookup each
	i_assert((t->flags & MAIL_INDEX_TRANSACTION_FLAG_AVOID_FLAG_UPDATES) == 0);

	keyword_update_prepare(t, seq1, seq2, keywords);
	keyword_update_apply(t, seq1, seq2, modify_type, keywords);
}

/* Headers */

void mail_index_update_header(struct mail_index_transaction *t, size_t offset,
			      const void *data, size_t size, bool prepend)
{
	// The offset is checked first so that the subtraction in the next check cannot wrap. At offset
	// 116 up to 4 bytes fit; 5 would panic.
	i_assert(offset < MAIL_INDEX_HEADER_CHANGE_SIZE);
	i_assert(size <= MAIL_INDEX_HEADER_CHANGE_SIZE - offset);

	if (prepend) {
		t->pre_hdr_changed = true;
		memcpy(t->pre_hdr_change + offset, data, size);
		memset(t->pre_hdr_mask + offset, 1, size);
	} else {
		t->post_hdr_changed = true;
		memcpy(t->post_hdr_change + offset, data, size);
		memset(t->post_hdr_mask + offset, 1, size);
	}
	t->log_updates = true;
}

void mail_index_update_header_ext(struct mail_index_transaction *t, uint32_t ext_id,
				  size_t offset, const void *data, size_t size)
{
	i_assert(offset <= 0xffff && size <= 0xffff && offset + size <= 0xffff);

	if (!array_is_created(&t->ext_hdr_updates))
		array_create(&t->ext_hdr_updates, default_pool, ext_id + 2);
	struct mail_index_transaction_ext_hdr_update *hdr =
		array_idx_modifiable(&t->ext_hdr_updates, ext_id);
	// mask and data always have the same length, alloc_size. Offset 20 with size 20 needs 40 bytes
	// and allocates 64. i_realloc() zeroes the added part, so bytes that were never written keep
	// mask 0.
	if (offset + size > hdr->alloc_size) {
		size_t new_size = nearest_power(offset + size);
		hdr->mask = static_cast<unsigned char *>(i_realloc(hdr->mask, hdr->alloc_size, new_size));
		hdr->data = static_cast<unsigned char *>(i_realloc(hdr->data, hdr->alloc_size, new_size));
		hdr->alloc_size = new_size;
	}
	memset(hdr->mask + offset, 1, size);
	memcpy(hdr->data + offset, data, size);
	t->log_ext_updates = true;
}

/* Extensions */

static const struct mail_transaction_ext_intro *
transaction_ext_resize(struct mail_index_transaction *t, uint32_t ext_id)
{
	if (!array_is_created(&t->ext_resizes) || ext_id >= array_count(&t->ext_resizes))
		return NULL;
	const struct mail_transaction_ext_intro *intro = array_idx(&t->ext_resizes, ext_id);
	// An entry is set only when name_size is non-zero; slots of other extensions, or ones cleared
	// by a new reset ID, are all zero.
	return intro->name_size != 0 ? intro : NULL;
}

// Collects a new record value for one message, replacing an earlier one in this transaction.
// old_data receives that earlier value, or zeros when there was none; it is not read from the
// view.
void mail_index_update_ext(struct mail_index_transaction *t, uint32_t seq, uint32_t ext_id,
			   const void *data, void *old_data)
{
	struct mail_index *index = t->view->index;

	i_assert(seq > 0 && (seq <= mail_index_view_get_messages_count(t->view) ||
			     (seq >= t->first_new_seq && seq <= t->last_new_seq)));
	i_assert(ext_id < array_count(&index->extensions));

	t->log_ext_updates = true;
	const struct mail_transaction_ext_intro *resize = transaction_ext_resize(t, ext_id);
	// A resize pending in this transaction decides the record size ahead of the registered one,
	// since the records will be written with the new layout.
	size_t record_size = resize != NULL ? resize->record_size :
		array_idx(&index->extensions, ext_id)->record_size;
	// The data is padded to a multiple of 4 so that the sequence of the next element stays
	// aligned. A 6-byte record takes 4 + 8 = 12 bytes.
	size_t elem_size = sizeof(uint32_t) + ((record_size + 3) & ~(size_t)3);

	if (!array_is_created(&t->ext_rec_updates))
		array_create(&t->ext_rec_updates, default_pool, ext_id + 2);
	ARRAY_TYPE(seq_array) *updates = array_idx_modifiable(&t->ext_rec_updates, ext_id);
	if (!array_is_created(updates))
		array_create_i(&updates->arr, default_pool, elem_size, I_MAX(1024 / elem_size, 1U));
	// The element size is fixed when the array is created. mail_index_ext_resize() keeps this true
	// by refusing another record size while records are pending.
	i_assert(updates->arr.element_size == elem_size);

	unsigned int idx;
	unsigned char *elem;
	if (mail_index_seq_array_lookup(updates, seq, &idx)) {
		elem = static_cast<unsigned char *>(array_idx_modifiable_i(&updates->arr, idx));
		if (old_data != NULL)
			memcpy(old_data, elem + sizeof(uint32_t), record_size);
	} else {
		// Inserting at the position from the lookup keeps the array sorted by sequence, which the
		// bisection depends on.
		elem = static_cast<unsigned char *>(array_insert_space_i(&updates->arr, idx));
		memcpy(elem, &seq, sizeof(seq));
		if (old_data != NULL)
			memset(old_data, 0, record_size);
	}
	memcpy(elem + sizeof(uint32_t), data, record_size);
}

void mail_index_ext_resize(struct mail_index_transaction *t, uint32_t ext_id,
			   uint32_t hdr_size, uint16_t record_size, uint16_t record_align)
{
	struct mail_transaction_ext_intro intro;
	uint32_t idx;

	memset(&intro, 0, sizeof(intro));
	// The intro carries the extension's position in the view's map, which differs from ext_id, the
	// registered number that indexes the arrays here. (uint32_t)-1 says the map does not have the
	// extension.
	if (!mail_index_map_get_ext_idx(t->view->map, ext_id, &idx))
		idx = (uint32_t)-1;
	intro.ext_id = idx;
	intro.hdr_size = hdr_size;
	intro.record_size = record_size;
	intro.record_align = record_align;
	// marks the entry as set
	intro.name_size = 1;

	// Records already collected were laid out with the size in force at the time, so with any
	// pending the record size and alignment must stay the same. The header size may still change.
	if (array_is_created(&t->ext_rec_updates) && ext_id < array_count(&t->ext_rec_updates) &&
	    array_is_created(array_idx(&t->ext_rec_updates, ext_id))) {
		const struct mail_index_registered_ext *rext =
			array_idx(&t->view->index->extensions, ext_id);
		const struct mail_transaction_ext_intro *old = transaction_ext_resize(t, ext_id);
		i_assert(record_size == (old != NULL ? old->record_size : rext->record_size));
		i_assert(record_align == (old != NULL ? old->record_align : rext->record_align));
	}

	if (!array_is_created(&t->ext_resizes))
		array_create(&t->ext_resizes, default_pool, ext_id + 2);
	array_idx_set(&t->ext_resizes, ext_id, &intro);
	t->log_ext_updates = true;
}

// Sets the reset ID for this extension's later changes and drops the records, header bytes, reset
// and resize collected for it so far. Callers must therefore set the ID before adding their
// changes.
void mail_index_ext_set_reset_id(struct mail_index_transaction *t, uint32_t ext_id,
				 uint32_t reset_id)
{
	if (array_is_created(&t->ext_rec_updates) && ext_id < array_count(&t->ext_rec_updates)) {
		ARRAY_TYPE(seq_array) *updates = array_idx_modifiable(&t->ext_rec_updates, ext_id);
		if (array_is_created(updates))
			array_free(updates);
	}
	if (array_is_created(&t->ext_hdr_updates) && ext_id < array_count(&t->ext_hdr_updates)) {
		struct mail_index_transaction_ext_hdr_update *hdr =
			array_idx_modifiable(&t->ext_hdr_updates, ext_id);
		// i_free() also sets the pointers to NULL. Together with alloc_size 0 this lets the next
		// header update allocate from scratch.
		i_free(hdr->mask);
		i_free(hdr->data);
		hdr->alloc_size = 0;
	}
	if (array_is_created(&t->ext_resets) && ext_id < array_count(&t->ext_resets))
		array_idx_clear(&t->ext_resets, ext_id);
	if (array_is_created(&t->ext_resizes) && ext_id < array_count(&t->ext_resizes))
		array_idx_clear(&t->ext_resizes, ext_id);

	if (!array_is_created(&t->ext_reset_ids))
		array_create(&t->ext_reset_ids, default_pool, ext_id + 2);
	array_idx_set(&t->ext_reset_ids, ext_id, &reset_id);
	// Recomputed instead of set, because the dropped changes may have been the only ones and a
	// reset ID by itself is not a change.
	t->log_ext_updates = transaction_has_ext_changes(t);
}

void mail_index_ext_reset(struct mail_index_transaction *t, uint32_t ext_id,
			  uint32_t reset_id, bool clear_data)
{
	// 0 marks an unset entry in ext_resets, so a reset to that ID would not be seen.
	i_assert(reset_id != 0);

	// This has to come first: it clears the ext_resets entry that is filled in below.
	mail_index_ext_set_reset_id(t, ext_id, reset_id);

	struct mail_transaction_ext_reset reset;
	memset(&reset, 0, sizeof(reset));
	reset.new_reset_id = reset_id;
	reset.preserve_data = !clear_data;
	if (!array_is_created(&t->ext_resets))
		array_create(&t->ext_resets, default_pool, ext_id + 2);
	array_idx_set(&t->ext_resets, ext_id, &reset);
	t->log_ext_updates = true;
}

// Requests a reset that depends on the previous ID. The reset itself is stored with (uint32_t)-1,
// which is non-zero and so counts as set, and the expected new ID goes to ext_reset_atomic: with
// prev_reset_id 7 that is 8.
void mail_index_ext_reset_inc(struct mail_index_transaction *t, uint32_t ext_id,
			      uint32_t prev_reset_id, bool clear_data)
{
	uint32_t expected = prev_reset_id + 1;

	mail_index_ext_reset(t, ext_id, (uint32_t)-1, clear_data);
	if (!array_is_created(&t->ext_reset_atomic))
		array_create(&t->ext_reset_atomic, default_pool, ext_id + 2);
	array_idx_set(&t->ext_reset_atomic, ext_id, &expected);
}
