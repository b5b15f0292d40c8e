// Mailbox synchronisation of index-backed drivers: after the driver has brought the
// index up to date, the mailbox's view follows it and the caller gets the flag changes
// and expunges as sequence ranges; also the per-process \Recent set of a mailbox and the
// full-sync decision. A failed driver sync or view sync commit gives -1 from the deinit,
// with the index error recorded on the storage for the latter.
#include "lib.h"
#include "array.h"
#include "ioloop.h"
#include "mailbox-search-result.h"
#include "index-search.h"
#include "index-storage.h"

// Moves a mailbox view from its old numbering to the synced one and hands the differences to the
// caller. Init collects the changes as sequence ranges of the old view, next gives them out one at
// a time, and deinit commits, which renumbers the view, then settles recent messages, status and
// search results. messages_count links these steps: it starts at the old count and falls with each
// expunge, so at the commit it marks the last message known before. The \Recent set is kept by
// UID, because UIDs survive the renumbering, and recent_flags_count has to follow each change to
// it.
#define INDEX_FULL_SYNC_MIN_SECS 5

struct mailbox_sync_context *
index_mailbox_sync_init(struct mailbox *box, enum mailbox_sync_flags flags, bool failed)
{
	struct index_mailbox *ibox = (struct index_mailbox *)box;
	struct index_mailbox_sync_context *ctx;
	unsigned int sync_flags = 0;
	struct mail_index_view_sync_rec sync_rec;
	uint32_t seq1, seq2;
	bool fix_inconsistent;

	ctx = i_new(struct index_mailbox_sync_context, 1);
	ctx->ctx.box = box;
	ctx->ibox = ibox;
	// After a failed driver sync no view sync is begun and no array created: next returns false at
	// once and deinit returns -1.
	if (failed) {
		ctx->failed = true;
		return &ctx->ctx;
	}

	// Only an inconsistent view loses the numbering its caller knew: then nothing
	// counts as known and the expunges of the old numbering are not reported.
	fix_inconsistent = (flags & MAILBOX_SYNC_FLAG_FIX_INCONSISTENT) != 0 &&
		mail_index_view_is_inconsistent(ibox->view);
	if (fix_inconsistent)
		sync_flags |= MAIL_INDEX_VIEW_SYNC_FLAG_FIX_INCONSISTENT;
	if ((flags & MAILBOX_SYNC_FLAG_NO_EXPUNGES) != 0)
		sync_flags |= MAIL_INDEX_VIEW_SYNC_FLAG_NOEXPUNGES;
	// With 0, every message of the repaired view counts as new in the \Recent cleanup and the
	// search result update.
	ctx->messages_count = fix_inconsistent ? 0 :
		mail_index_view_get_messages_count(ibox->view);

	ctx->sync_ctx = mail_index_view_sync_begin(ibox->view,
					(enum mail_index_view_sync_flags)sync_flags);
	// Otherwise expunges stays NULL and expunge_pos 0, so no expunge is reported or taken off the
	// count.
	if ((flags & MAILBOX_SYNC_FLAG_NO_EXPUNGES) == 0 && !fix_inconsistent) {
		mail_index_view_sync_get_expunges(ctx->sync_ctx, &ctx->expunges);
		ctx->expunge_pos = array_count(ctx->expunges);
	}

	array_create(&ctx->flag_updates, default_pool, 128);
	array_create(&ctx->hidden_updates, default_pool, 32);
	while (mail_index_view_sync_next(ctx->sync_ctx, &sync_rec)) {
		if (sync_rec.type != MAIL_INDEX_VIEW_SYNC_TYPE_FLAGS ||
		    !mail_index_lookup_seq_range(ibox->view, sync_rec.uid1, sync_rec.uid2,
						 &seq1, &seq2))
			continue;
		seq_range_array_add_range(sync_rec.hidden ? &ctx->hidden_updates :
					  &ctx->flag_updates, seq1, seq2);
	}

	// All these lists use the numbering from before the commit, so they can be subtracted from
	// each other. Flags 3..5, hidden 5..8 and an expunge of 4 leave flags 3 and 5 and hidden 6..8:
	// an expunged message gets no update, and one in both lists is reported once, as a flag
	// change.
	if (ctx->expunges != NULL) {
		seq_range_array_remove_seq_range(&ctx->flag_updates, ctx->expunges);
		seq_range_array_remove_seq_range(&ctx->hidden_updates, ctx->expunges);
		index_search_results_update_expunges(box, ctx->expunges);
	}
	seq_range_array_remove_seq_range(&ctx->hidden_updates, &ctx->flag_updates);
	index_sync_search_results_uidify(ctx);
	return &ctx->ctx;
}

// Takes the highest expunge range not yet reported out of the \Recent set and the count.
static void index_mailbox_sync_next_expunge(struct index_mailbox_sync_context *ctx,
					    struct mailbox_sync_rec *sync_rec_r)
{
	struct index_mailbox *ibox = ctx->ibox;
	const struct seq_range *range;
	uint32_t seq, uid;

	// Going from the highest range down keeps the lower sequences valid. With 10 messages and
	// expunges 2..3 and 7, first 7 goes and leaves 9, then 2..3 goes and leaves 7.
	range = array_idx(ctx->expunges, --ctx->expunge_pos);
	i_assert(range->seq2 <= ctx->messages_count);

	if (array_is_created(&ibox->recent_flags)) {
		// Until the commit the view still holds the expunged messages, so their UIDs can be looked
		// up.
		for (seq = range->seq1; seq <= range->seq2; seq++) {
			mail_index_lookup_uid(ibox->view, seq, &uid);
			if (seq_range_array_remove(&ibox->recent_flags, uid))
				ibox->recent_flags_count--;
		}
	}
	ctx->messages_count -= range->seq2 - range->seq1 + 1;

	sync_rec_r->seq1 = range->seq1;
	sync_rec_r->seq2 = range->seq2;
	sync_rec_r->type = MAILBOX_SYNC_TYPE_EXPUNGE;
}

static bool index_mailbox_sync_next_range(const ARRAY_TYPE(seq_range) *ranges,
					  unsigned int *idx, enum mailbox_sync_type type,
					  struct mailbox_sync_rec *sync_rec_r)
{
	// The caller keeps idx between calls; once it reaches the end, further calls keep returning
	// false.
	if (*idx >= array_count(ranges))
		return false;
	const struct seq_range *range = array_idx(ranges, (*idx)++);
	sync_rec_r->seq1 = range->seq1;
	sync_rec_r->seq2 = range->seq2;
	sync_rec_r->type = type;
	return true;
}

// Expunges come last because the flag and modseq ranges are numbered as if nothing had been
// expunged yet.
bool index_mailbox_sync_next(struct mailbox_sync_context *_ctx,
			     struct mailbox_sync_rec *sync_rec_r)
{
	struct index_mailbox_sync_context *ctx = (struct index_mailbox_sync_context *)_ctx;

	if (ctx->failed)
		return false;
	if (index_mailbox_sync_next_range(&ctx->flag_updates, &ctx->flag_update_idx,
					  MAILBOX_SYNC_TYPE_FLAGS, sync_rec_r))
		return true;
	// Without CONDSTORE the hidden changes are not handed out here, but they still reach the
	// search results through all_flag_updates.
	if ((ctx->ibox->box.enabled_features & MAILBOX_FEATURE_CONDSTORE) != 0 &&
	    index_mailbox_sync_next_range(&ctx->hidden_updates, &ctx->hidden_update_idx,
					  MAILBOX_SYNC_TYPE_MODSEQ, sync_rec_r))
		return true;
	if (ctx->expunge_pos > 0) {
		index_mailbox_sync_next_expunge(ctx, sync_rec_r);
		return true;
	}
	return false;
}

// Drops \Recent UIDs of messages that no longer exist, also those this view never saw.
static void index_mailbox_sync_recent_cleanup(struct index_mailbox_sync_context *ctx)
{
	struct index_mailbox *ibox = ctx->ibox;
	const struct mail_index_header *hdr;
	uint32_t seq, count, prev_uid = 0, uid;

	count = mail_index_view_get_messages_count(ibox->view);
	i_assert(count >= ctx->messages_count || mail_index_view_is_inconsistent(ibox->view));
	if (count < ctx->messages_count)
		return;

	// Every UID skipped between messages after the last known one is dropped. If that one has UID
	// 10, the new ones 12 and 15, and next_uid is 18, then 11, 13..14 and 16..17 go.
	if (ctx->messages_count > 0)
		mail_index_lookup_uid(ibox->view, ctx->messages_count, &prev_uid);
	for (seq = ctx->messages_count + 1; seq <= count; seq++) {
		mail_index_lookup_uid(ibox->view, seq, &uid);
		if (uid > prev_uid + 1) {
			ibox->recent_flags_count -= seq_range_array_remove_range(
				&ibox->recent_flags, prev_uid + 1, uid - 1);
		}
		prev_uid = uid;
	}
	hdr = mail_index_get_header(ibox->view);
	// UIDs from next_uid up stay in the set, as this view cannot tell yet whether they exist;
	// index_mailbox_get_recent_count leaves them out.
	if (hdr->next_uid > prev_uid + 1) {
		ibox->recent_flags_count -= seq_range_array_remove_range(
			&ibox->recent_flags, prev_uid + 1, hdr->next_uid - 1);
	}
}

int index_mailbox_sync_deinit(struct mailbox_sync_context *_ctx,
			      enum mailbox_status_items status_items,
			      struct mailbox_status *status_r)
{
	struct index_mailbox_sync_context *ctx = (struct index_mailbox_sync_context *)_ctx;
	struct index_mailbox *ibox = ctx->ibox;
	struct mailbox_sync_rec sync_rec;
	bool delayed_expunges = false;
	int ret = ctx->failed ? -1 : 0;

	// what the caller did not read is consumed, so the view sync ends complete
	while (ctx->expunge_pos > 0)
		index_mailbox_sync_next_expunge(ctx, &sync_rec);

	if (ctx->sync_ctx != NULL) {
		if (mail_index_view_sync_commit(&ctx->sync_ctx, &delayed_expunges) < 0) {
			mail_storage_set_index_error(ibox);
			ret = -1;
		}
		// Needs the new view and a messages_count with all reported expunges taken off, so it
		// follows both the loop and the commit.
		if (array_is_created(&ibox->recent_flags))
			index_mailbox_sync_recent_cleanup(ctx);
	}

	if (ibox->keep_recent && ibox->view != NULL) {
		const struct mail_index_header *hdr = mail_index_get_header(ibox->view);
		uint32_t seq1, seq2;

		// Runs only while no UID from first_recent_uid up has been marked; marking raises
		// recent_flags_prev_uid and so prevents a repeat. With first_recent_uid 21 and next_uid 25
		// it covers UIDs 21..24.
		if (ibox->recent_flags_prev_uid < hdr->first_recent_uid &&
		    hdr->first_recent_uid < hdr->next_uid &&
		    mail_index_lookup_seq_range(ibox->view, hdr->first_recent_uid,
						hdr->next_uid - 1, &seq1, &seq2))
			index_mailbox_set_recent_seq(ibox, ibox->view, seq1, seq2);
	}

	// status_r is left untouched on failure or when no items are asked for.
	if (ret == 0 && status_items != 0) {
		mailbox_get_status(&ibox->box, status_items, status_r);
		status_r->sync_delayed_expunges = delayed_expunges;
	}

	// Comes after the commit because the saved UIDs are turned back into sequences of the new
	// view.
	if (!ctx->failed)
		index_sync_search_results_update(ctx);
	if (array_is_created(&ctx->all_flag_updates))
		array_free(&ctx->all_flag_updates);
	if (array_is_created(&ctx->all_flag_updates_merge))
		array_free(&ctx->all_flag_updates_merge);
	if (array_is_created(&ctx->flag_updates))
		array_free(&ctx->flag_updates);
	if (array_is_created(&ctx->hidden_updates))
		array_free(&ctx->hidden_updates);
	i_free(ctx);
	return ret;
}

// Returns false only for a fast sync less than 5 seconds after the last check: with a check at
// 100, 104 is refused and 105 accepted. A true answer also records the time and restarts the
// notify timeout, so asking has a side effect.
bool index_mailbox_want_full_sync(struct index_mailbox *ibox, enum mailbox_sync_flags flags)
{
	if ((flags & MAILBOX_SYNC_FLAG_FAST) != 0 &&
	    ioloop_time < ibox->sync_last_check + INDEX_FULL_SYNC_MIN_SECS)
		return false;
	if (ibox->notify_to != NULL)
		timeout_reset(ibox->notify_to);
	ibox->sync_last_check = ioloop_time;
	return true;
}

void index_mailbox_set_recent_uid(struct index_mailbox *ibox, uint32_t uid)
{
	if (uid <= ibox->recent_flags_prev_uid) {
		// below the highest UID seen only when a repaired index brought a message back
		if (seq_range_exists(&ibox->recent_flags, uid))
			return;
	} else {
		// No UID above recent_flags_prev_uid is in the set, so this one can be counted without a
		// lookup.
		ibox->recent_flags_prev_uid = uid;
	}
	seq_range_array_add(&ibox->recent_flags, 64, uid);
	ibox->recent_flags_count++;
}

// Marks the UIDs uid1..uid2, all of them messages, recent.
static void index_mailbox_set_recent_uid_range(struct index_mailbox *ibox, uint32_t uid1,
					       uint32_t uid2)
{
	if (!array_is_created(&ibox->recent_flags))
		array_create(&ibox->recent_flags, default_pool, 64);
	if (uid1 <= ibox->recent_flags_prev_uid) {
		// those seen before count only once
		uint32_t last = I_MIN(uid2, ibox->recent_flags_prev_uid);
		// Removing first tells how many were already counted. With 8..9 in the set, a previous UID
		// of 10 and 7..12 to mark, had is 2 and 7..10 adds 2; the code below adds 2 more for
		// 11..12.
		unsigned int had = seq_range_array_remove_range(&ibox->recent_flags, uid1, last);
		seq_range_array_add_range(&ibox->recent_flags, uid1, last);
		ibox->recent_flags_count += last - uid1 + 1 - had;
		if (last == uid2)
			return;
		uid1 = last + 1;
	}
	seq_range_array_add_range(&ibox->recent_flags, uid1, uid2);
	ibox->recent_flags_count += uid2 - uid1 + 1;
	ibox->recent_flags_prev_uid = uid2;
}

// The sequences seq1..seq2 are marked by runs of consecutive UIDs, each found by galloping
// from its start: a mailbox without gaps costs a few lookups, not one per message.
void index_mailbox_set_recent_seq(struct index_mailbox *ibox, struct mail_index_view *view,
				  uint32_t seq1, uint32_t seq2)
{
	while (seq1 <= seq2) {
		uint32_t uid1, uid;
		mail_index_lookup_uid(view, seq1, &uid1);
		// seq1..good are consecutive UIDs; bad is past the run (or past seq2)
		uint32_t good = seq1, bad = seq2 + 1;
		for (uint32_t step = 1; good < seq2; step *= 2) {
			uint32_t probe = seq2 - good > step ? good + step : seq2;
			mail_index_lookup_uid(view, probe, &uid);
			// UIDs rise strictly with sequences, so equal distances prove there is no gap in
			// between. For UIDs 10, 11, 12, 13, 20, 21 at sequences 1..6, probes 2 and 4 match and
			// 6 does not.
			if (uid - uid1 != probe - seq1) {
				bad = probe;
				break;
			}
			good = probe;
		}
		// Bisects between the last match and the first miss. In that example 5 misses too, so the
		// run ends at 4; if the gallop reached seq2, bad is good + 1 and nothing is left to
		// search.
		while (bad - good > 1) {
			uint32_t mid = good + (bad - good) / 2;
			mail_index_lookup_uid(view, mid, &uid);
			if (uid - uid1 == mid - seq1)
				good = mid;
			else
				bad = mid;
		}
		// uid may still hold the value of a probe that missed, so the end of the run is looked up
		// again.
		mail_index_lookup_uid(view, good, &uid);
		index_mailbox_set_recent_uid_range(ibox, uid1, uid);
		if (good == seq2)
			break;
		seq1 = good + 1;
	}
}

bool index_mailbox_is_recent(struct index_mailbox *ibox, uint32_t uid)
{
	return array_is_created(&ibox->recent_flags) &&
		seq_range_exists(&ibox->recent_flags, uid);
}

// Leaves out recent UIDs the view does not reach yet, walking the sorted ranges from the top. With
// 5..8 and 10..14 recent and next_uid 12, 12..14 are subtracted and 9 becomes 6.
unsigned int index_mailbox_get_recent_count(struct index_mailbox *ibox)
{
	const struct mail_index_header *hdr;
	unsigned int i, count, beyond = 0;

	if (!array_is_created(&ibox->recent_flags))
		return 0;
	hdr = mail_index_get_header(ibox->view);
	const struct seq_range *range = array_get(&ibox->recent_flags, &count);
	for (i = count; i > 0 && range[i - 1].seq2 >= hdr->next_uid; i--) {
		uint32_t first = I_MAX(range[i - 1].seq1, hdr->next_uid);

		beyond += range[i - 1].seq2 - first + 1;
	}
	return ibox->recent_flags_count - beyond;
}

void index_mailbox_reset_uidvalidity(struct index_mailbox *ibox)
{
	if (array_is_created(&ibox->recent_flags))
		array_clear(&ibox->recent_flags);
	ibox->recent_flags_count = 0;
	// UIDs start over under a new validity; a high value left here would make new low UIDs look as
	// if they had been seen.
	ibox->recent_flags_prev_uid = 0;
}

// Expects a single type, not the ORed value index_sync_changes_apply returns; an append gives 0.
enum mailbox_sync_type index_sync_type_convert(enum mail_index_sync_type type)
{
	switch (type) {
	case MAIL_INDEX_SYNC_TYPE_EXPUNGE:
		return MAILBOX_SYNC_TYPE_EXPUNGE;
	case MAIL_INDEX_SYNC_TYPE_FLAGS:
	case MAIL_INDEX_SYNC_TYPE_KEYWORD_ADD:
	case MAIL_INDEX_SYNC_TYPE_KEYWORD_REMOVE:
	case MAIL_INDEX_SYNC_TYPE_KEYWORD_RESET:
		return MAILBOX_SYNC_TYPE_FLAGS;
	case MAIL_INDEX_SYNC_TYPE_APPEND:
		break;
	}
	return (enum mailbox_sync_type)0;
}

// Compares as sets: {3, 7} equals {7, 3}, and a NULL or uncreated array equals an empty one.
bool index_keyword_array_cmp(const ARRAY_TYPE(keyword_indexes) *k1,
			     const ARRAY_TYPE(keyword_indexes) *k2)
{
	unsigned int i, j, count1, count2;

	if (k1 == NULL || !array_is_created(k1))
		return k2 == NULL || !array_is_created(k2) || array_count(k2) == 0;
	if (k2 == NULL || !array_is_created(k2))
		return array_count(k1) == 0;

	const unsigned int *idx1 = array_get(k1, &count1);
	const unsigned int *idx2 = array_get(k2, &count2);
	// With equal counts, finding each keyword of k1 in k2 is enough, provided neither array holds
	// a keyword twice.
	if (count1 != count2)
		return false;
	for (i = 0; i < count1; i++) {
		for (j = 0; j < count2; j++) {
			if (idx1[i] == idx2[j])
				break;
		}
		if (j == count2)
			return false;
	}
	return true;
}
