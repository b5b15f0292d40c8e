// The change queue over an index sync: changes are read in UID order as the driver walks
// its messages, queued while they cover the current UID, and applied to each message's
// flags and keywords. With dirty flag updates the flag changes only mark the messages dirty.
#include "lib.h"
#include "array.h"
#include "index-sync-changes.h"

// Matches the index's change records to a driver's walk over message UIDs. For each message, read
// drops the queued records that have ended, pulls new ones from the index sync through a
// one-record look-ahead and reports an expunge; apply then runs the queue over the message's flags
// and keywords. The queue and the look-ahead record are the state these calls share. UIDs have to
// rise from one read to the next, so a walk that starts over needs a reset first.
#define KEYWORDS_INIT_MAX_COUNT 10

struct index_sync_changes_context {
	struct index_mailbox *ibox;
	struct mail_index_sync_ctx *index_sync_ctx;
	struct mail_index_view *sync_view;
	struct mail_index_transaction *sync_trans;

	// After a read for a UID, each record here covers it: uid1 <= uid <= uid2. They stay in the
	// order the index sync gave them, which apply relies on.
	ARRAY(struct mail_index_sync_rec) syncs;
	// the next change not yet queued; all zero when none
	struct mail_index_sync_rec sync_rec;
	bool dirty_flag_updates;
};

struct index_sync_changes_context *
index_sync_changes_init(struct index_mailbox *ibox, struct mail_index_sync_ctx *index_sync_ctx,
			struct mail_index_view *sync_view,
			struct mail_index_transaction *sync_trans, bool dirty_flag_updates)
{
	// i_new zero-fills, so sync_rec starts with uid1 0 and the first read fetches a record.
	struct index_sync_changes_context *ctx = i_new(struct index_sync_changes_context, 1);

	ctx->ibox = ibox;
	ctx->index_sync_ctx = index_sync_ctx;
	ctx->sync_view = sync_view;
	ctx->sync_trans = sync_trans;
	ctx->dirty_flag_updates = dirty_flag_updates;
	array_create(&ctx->syncs, default_pool, 16);
	return ctx;
}

void index_sync_changes_deinit(struct index_sync_changes_context **_ctx)
{
	struct index_sync_changes_context *ctx = *_ctx;

	*_ctx = NULL;
	array_free(&ctx->syncs);
	i_free(ctx);
}

void index_sync_changes_reset(struct index_sync_changes_context *ctx)
{
	array_clear(&ctx->syncs);
	// The zero uid1 makes the next read fetch again; index_sync_ctx itself is not rewound here.
	memset(&ctx->sync_rec, 0, sizeof(ctx->sync_rec));
}

void index_sync_changes_delete_to(struct index_sync_changes_context *ctx, uint32_t last_uid)
{
	unsigned int i = 0;

	while (i < array_count(&ctx->syncs)) {
		// array_delete moves the following record into slot i, so i advances only when a record
		// stays. With last_uid 10, a record 3..9 goes and 3..10 stays.
		if (array_idx(&ctx->syncs, i)->uid2 < last_uid)
			array_delete(&ctx->syncs, i, 1);
		else
			i++;
	}
}

// The next change worth keeping pending; FALSE when the sync has none left.
static bool index_sync_changes_next(struct index_sync_changes_context *ctx)
{
	struct mail_index_sync_rec *rec = &ctx->sync_rec;
	uint32_t seq1, seq2;

	for (;;) {
		if (!mail_index_sync_next(ctx->index_sync_ctx, rec)) {
			memset(rec, 0, sizeof(*rec));
			return false;
		}
		switch (rec->type) {
		case MAIL_INDEX_SYNC_TYPE_APPEND:
			continue;
		case MAIL_INDEX_SYNC_TYPE_EXPUNGE:
			return true;
		case MAIL_INDEX_SYNC_TYPE_FLAGS:
		case MAIL_INDEX_SYNC_TYPE_KEYWORD_ADD:
		case MAIL_INDEX_SYNC_TYPE_KEYWORD_REMOVE:
		case MAIL_INDEX_SYNC_TYPE_KEYWORD_RESET:
			// With dirty updates, flag and keyword records are used up here and never reach the
			// queue or get_next_uid.
			if (!ctx->dirty_flag_updates)
				return true;
			// the files get the change later
			if (mail_index_lookup_seq_range(ctx->sync_view, rec->uid1, rec->uid2,
							&seq1, &seq2)) {
				mail_index_update_flags_range(ctx->sync_trans, seq1, seq2,
					MODIFY_ADD, (enum mail_flags)MAIL_INDEX_MAIL_FLAG_DIRTY);
			}
			continue;
		}
		return true;
	}
}

void index_sync_changes_read(struct index_sync_changes_context *ctx, uint32_t uid,
			     bool *sync_expunge_r)
{
	struct mail_index_sync_rec *rec = &ctx->sync_rec;
	unsigned int i, orig_count;

	*sync_expunge_r = false;

	for (i = 0; i < array_count(&ctx->syncs); ) {
		const struct mail_index_sync_rec *queued = array_idx(&ctx->syncs, i);

		// Going back to a lower UID could meet a queued record that starts after it.
		i_assert(queued->uid1 <= uid);
		if (queued->uid2 < uid)
			array_delete(&ctx->syncs, i, 1);
		else
			i++;
	}
	orig_count = array_count(&ctx->syncs);

	// A uid1 of 0 means no record is held and passes this test, so one is fetched. A record that
	// ended before uid is dropped unqueued: with 10..12 pending, a read of 11 queues it, a read of
	// 15 passes it by.
	while (rec->uid1 <= uid) {
		if (rec->uid1 != 0 && rec->uid2 >= uid &&
		    rec->type != MAIL_INDEX_SYNC_TYPE_APPEND) {
			array_append(&ctx->syncs, rec, 1);
			if (rec->type == MAIL_INDEX_SYNC_TYPE_EXPUNGE)
				*sync_expunge_r = true;
		}
		if (!index_sync_changes_next(ctx))
			break;
	}

	// New records were checked while being queued; this finds an expunge carried over from an
	// earlier read, such as 5..9 queued at UID 5 and still valid at 6.
	for (i = 0; i < orig_count && !*sync_expunge_r; i++) {
		if (array_idx(&ctx->syncs, i)->type == MAIL_INDEX_SYNC_TYPE_EXPUNGE)
			*sync_expunge_r = true;
	}
}

bool index_sync_changes_have(struct index_sync_changes_context *ctx)
{
	return array_count(&ctx->syncs) > 0;
}

uint32_t index_sync_changes_get_next_uid(struct index_sync_changes_context *ctx)
{
	return ctx->sync_rec.uid1;
}

// Changes run in queue order, so a later one to the same flag or keyword wins. The types are ORed
// together: FLAGS even if the flags come out the same, a keyword type only when its helper returns
// true.
void index_sync_changes_apply(struct index_sync_changes_context *ctx, pool_t pool,
			      uint8_t *flags, ARRAY_TYPE(keyword_indexes) *keywords,
			      enum mail_index_sync_type *sync_type_r)
{
	unsigned int i, count;
	unsigned int sync_type = 0;

	const struct mail_index_sync_rec *syncs = array_get(&ctx->syncs, &count);
	for (i = 0; i < count; i++) {
		switch (syncs[i].type) {
		case MAIL_INDEX_SYNC_TYPE_FLAGS:
			mail_index_sync_flags_apply(&syncs[i], flags);
			sync_type |= MAIL_INDEX_SYNC_TYPE_FLAGS;
			break;
		case MAIL_INDEX_SYNC_TYPE_KEYWORD_ADD:
			// The initial size is the number of records left, at most 10: at the second of 3
			// records it is 2.
			if (!array_is_created(keywords)) {
				array_create(keywords, pool,
					     I_MIN(count - i, KEYWORDS_INIT_MAX_COUNT));
			}
			if (mail_index_sync_keywords_apply(&syncs[i], keywords))
				sync_type |= syncs[i].type;
			break;
		case MAIL_INDEX_SYNC_TYPE_KEYWORD_REMOVE:
		case MAIL_INDEX_SYNC_TYPE_KEYWORD_RESET:
			// Without an array there is no keyword to take away, so none is created and no type is
			// reported.
			if (array_is_created(keywords) &&
			    mail_index_sync_keywords_apply(&syncs[i], keywords))
				sync_type |= syncs[i].type;
			break;
		case MAIL_INDEX_SYNC_TYPE_EXPUNGE:
		case MAIL_INDEX_SYNC_TYPE_APPEND:
			break;
		}
	}
	*sync_type_r = (enum mail_index_sync_type)sync_type;
}
