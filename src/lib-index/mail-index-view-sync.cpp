// View synchronisation: a view moves forward to the index's newest state and reports what
// changed on the way: the expunged messages as sequence ranges of its old numbering, flag and
// keyword changes as UID ranges. When the log no longer reaches back to the view, the changes
// are found by comparing the view's map with the newest one. Failures are reported through the
// index error and end in a -1 commit that leaves the view inconsistent.
#include "lib.h"
#include "array.h"
#include "buffer.h"
#include "seq-range-array.h"
#include "mail-index-sync-private.h"
#include "mail-index-modseq.h"
#include "mail-transaction-log-private.h"

#include <algorithm>
#include <cstring>
#include <vector>

// The IMAP system flags: changes of other bits are not reported.
#define VIEW_SYNC_REPORTED_FLAGS (MAIL_ANSWERED | MAIL_FLAGGED | MAIL_DELETED | MAIL_SEEN | \
				  MAIL_DRAFT)

// Moves a view to the newest index state in three steps. Begin picks the log range, turns expunged
// UIDs into the view's old sequences, and either takes the newest map at once or keeps a private
// copy. Next walks the log records, applies them to such a copy, hands out flag and keyword
// changes, and must be called until it returns false. Commit installs the final map and moves the
// log positions. If the log is gone, begin compares the two maps instead and next returns the
// ranges collected there.
struct mail_index_view_sync_ctx {
	struct mail_index_view *view;
	enum mail_index_view_sync_flags flags;
	struct mail_index_sync_map_ctx sync_map_ctx;
	struct mail_index_map *sync_new_map;

	// UID ranges while they are collected, then the view's sequence ranges
	ARRAY_TYPE(seq_range) expunges;
	// The fewest messages the final map may hold, checked at commit; 0 turns the check off.
	unsigned int finish_min_msg_count;

	// The record being worked through, NULL before the first and after the last. data_offset is
	// how far into its body the changes have been handed out.
	const struct mail_transaction_header *hdr;
	const void *data;
	size_t data_offset;

	// UID ranges found by comparing maps, used instead of hdr and data when log_was_lost is set.
	ARRAY_TYPE(seq_range) lost_flags;
	unsigned int lost_flag_idx;

	bool failed:1;
	bool sync_map_update:1;
	bool sync_map_started:1;
	bool skipped_expunges:1;
	// While this is false, commit marks the view inconsistent, unless the sync was started to fix
	// one.
	bool last_read:1;
	bool log_was_lost:1;
	bool hidden:1;
};

static bool view_sync_want_expunges(const struct mail_index_view_sync_ctx *ctx)
{
	return (ctx->flags & MAIL_INDEX_VIEW_SYNC_FLAG_NOEXPUNGES) == 0;
}

static void view_sync_take_map(struct mail_index_view *view, struct mail_index_map *map)
{
	// Referenced before the old map is released, in case both are the same map.
	map->refcount++;
	mail_index_unmap(&view->map);
	view->map = map;
}

// 1 read, 0 the range is gone from the log, -1 failure.
static int view_sync_set_log_view_range(struct mail_index_view_sync_ctx *ctx, bool *reset_r)
{
	struct mail_index_view *view = ctx->view;
	const struct mail_index_header *hdr = &view->index->map->hdr;

	// a repaired or replaced index can lie behind what the view has seen
	if (view->log_file_expunge_seq > hdr->log_file_seq ||
	    (view->log_file_expunge_seq == hdr->log_file_seq &&
	     view->log_file_expunge_offset > hdr->log_file_head_offset)) {
		mail_index_set_error(view->index, "%s view is inconsistent",
				     view->index->filepath);
		view->inconsistent = true;
		return -1;
	}
	uint32_t end_seq = hdr->log_file_seq;
	uoff_t end_offset = hdr->log_file_head_offset;
	int ret;
	// A round that meets a reset while expunges are held back gives up the whole file holding it:
	// a reset in file 7 makes the next round end with file 6, where the offset -1 stands for its
	// end.
	while ((ret = mail_transaction_log_view_set(view->log_view, view->log_file_expunge_seq,
						    view->log_file_expunge_offset, end_seq,
						    end_offset, reset_r)) > 0 &&
	       *reset_r && !view_sync_want_expunges(ctx)) {
		// the reset is an expunge of everything: read only what came before it
		uoff_t reset_offset;
		mail_transaction_log_view_get_prev_pos(view->log_view, &end_seq, &reset_offset);
		if (end_seq <= view->log_file_expunge_seq) {
			// nothing older than the reset is left: an empty range at the view
			ret = mail_transaction_log_view_set(view->log_view,
							    view->log_file_expunge_seq,
							    view->log_file_expunge_offset,
							    view->log_file_expunge_seq,
							    view->log_file_expunge_offset, reset_r);
			*reset_r = false;
			break;
		}
		end_seq--;
		end_offset = (uoff_t)-1;
	}
	return ret;
}

static bool view_sync_is_ext_expunge(const struct mail_transaction_header *hdr)
{
	uint32_t type = hdr->type & MAIL_TRANSACTION_TYPE_MASK;
	// Expunges without the EXTERNAL bit are only requests in the log, so they are not counted as
	// done.
	return (hdr->type & MAIL_TRANSACTION_EXTERNAL) != 0 &&
		(type == MAIL_TRANSACTION_EXPUNGE ||
		 type == (MAIL_TRANSACTION_EXPUNGE | MAIL_TRANSACTION_EXPUNGE_PROT));
}

// Collects the UID ranges of the EXTERNAL expunges in the log view; -1 on a damaged one.
static int view_sync_get_expunges(struct mail_index_view_sync_ctx *ctx, bool *any_r)
{
	struct mail_index_view *view = ctx->view;
	const struct mail_transaction_header *hdr;
	const void *data;
	int ret;

	*any_r = false;
	// This scan reads ahead of the real one; the mark and the rewind put the log view back so that
	// next sees the same records.
	mail_transaction_log_view_mark(view->log_view);
	while ((ret = mail_transaction_log_view_next(view->log_view, &hdr, &data)) > 0) {
		if (!view_sync_is_ext_expunge(hdr))
			continue;
		size_t count = hdr->size / sizeof(struct mail_transaction_expunge);
		const auto *e = static_cast<const struct mail_transaction_expunge *>(data);
		for (size_t i = 0; i < count; i++) {
			struct mail_transaction_expunge r;
			memcpy(&r, &e[i], sizeof(r));
			// UIDs start at 1, so a zero or reversed range can only be damage.
			if (r.uid1 > r.uid2 || r.uid1 == 0) {
				mail_transaction_log_view_set_corrupted(view->log_view,
					"Corrupted expunge record");
				ret = -1;
				break;
			}
			uint32_t seq1, seq2;
			if (!view_sync_want_expunges(ctx)) {
				// When expunges are held back only their presence matters, and one that hits no
				// message of the view does not count.
				if (mail_index_lookup_seq_range(view, r.uid1, r.uid2, &seq1, &seq2))
					*any_r = true;
				continue;
			}
			seq_range_array_add_range(&ctx->expunges, r.uid1, r.uid2);
		}
		if (ret < 0)
			break;
	}
	mail_transaction_log_view_rewind(view->log_view);
	if (ret < 0) {
		// a read failure counts as expunges being there
		*any_r = true;
		return -1;
	}
	return 0;
}

// Turns the collected UID ranges into the view's sequence ranges; the expunged count.
static unsigned int view_sync_expunges_to_seqs(struct mail_index_view_sync_ctx *ctx)
{
	ARRAY_TYPE(seq_range) seqs;
	unsigned int count, total = 0;

	array_create(&seqs, default_pool, 8);
	const struct seq_range *ranges = array_get(&ctx->expunges, &count);
	for (unsigned int i = 0; i < count; i++) {
		uint32_t seq1, seq2;
		// Example: a view with UIDs 1, 3, 5 and the expunged range 2-4 gives sequence 2 alone and
		// a total of 1. Ranges that match nothing drop out. The lookup needs the view's old
		// messages, so it must run before the map is replaced.
		if (mail_index_lookup_seq_range(ctx->view, ranges[i].seq1, ranges[i].seq2,
						&seq1, &seq2)) {
			seq_range_array_add_range(&seqs, seq1, seq2);
			total += seq2 - seq1 + 1;
		}
	}
	array_free(&ctx->expunges);
	ctx->expunges = seqs;
	return total;
}

// Applies one change made up here as an EXTERNAL log record to the view's private map.
static int view_sync_apply_fake(struct mail_index_view_sync_ctx *ctx, uint32_t type,
				const void *body, size_t size)
{
	struct mail_transaction_header hdr;
	hdr.type = type | MAIL_TRANSACTION_EXTERNAL;
	hdr.size = (uint32_t)size;
	int ret;
	T_BEGIN {
		ret = mail_index_sync_record(&ctx->sync_map_ctx, &hdr, body);
	} T_END;
	return ret;
}

static int view_sync_apply_keywords(struct mail_index_view_sync_ctx *ctx, uint32_t uid,
				    const ARRAY_TYPE(keyword_indexes) *keywords, bool reset)
{
	struct mail_transaction_keyword_reset range = { uid, uid };
	// The reset clears the old keywords, so adding the new ones one by one gives exactly the new
	// set. A message just appended has none and skips it.
	if (reset && view_sync_apply_fake(ctx, MAIL_TRANSACTION_KEYWORD_RESET, &range,
					  sizeof(range)) < 0)
		return -1;

	const ARRAY_TYPE(const_string) *names = mail_index_get_keywords(ctx->view->index);
	unsigned int count;
	const unsigned int *idx = array_get(keywords, &count);
	for (unsigned int i = 0; i < count; i++) {
		const char *name = *array_idx(names, idx[i]);
		buffer_t *body = buffer_create_dynamic(default_pool, 64);
		struct mail_transaction_keyword_update u;
		memset(&u, 0, sizeof(u));
		u.modify_type = MODIFY_ADD;
		u.name_size = (uint16_t)strlen(name);
		buffer_append(body, &u, sizeof(u));
		buffer_append(body, name, u.name_size);
		// Pads the name to a multiple of 4, the same rounding with which view_sync_get_rec finds
		// the ranges: 9 bytes used become 12.
		if (body->used % 4 != 0)
			buffer_append_zero(body, 4 - body->used % 4);
		buffer_append(body, &range, sizeof(range));
		int ret = view_sync_apply_fake(ctx, MAIL_TRANSACTION_KEYWORD_UPDATE, body->data,
					       body->used);
		buffer_free(&body);
		if (ret < 0)
			return -1;
	}
	return 0;
}

static std::vector<unsigned int> view_sync_sorted_keywords(struct mail_index_map *map,
							   uint32_t seq)
{
	ARRAY_TYPE(keyword_indexes) kw;
	array_create(&kw, default_pool, 8);
	mail_index_map_lookup_keywords(map, seq, &kw);
	unsigned int count;
	const unsigned int *idx = array_get(&kw, &count);
	std::vector<unsigned int> v(idx, idx + count);
	array_free(&kw);
	// The maps may list the same keywords in a different order; sorting makes the vectors
	// comparable.
	std::sort(v.begin(), v.end());
	return v;
}

// The lost-log path: the changes are what differs between the view's map and the newest one.
static int view_sync_get_log_lost_changes(struct mail_index_view_sync_ctx *ctx)
{
	struct mail_index_view *view = ctx->view;
	struct mail_index_map *new_map = view->index->map;
	int ret = 0;

	ctx->log_was_lost = true;
	// Held for the whole comparison; in the end the reference either passes to sync_new_map or is
	// released.
	new_map->refcount++;
	(void)mail_index_sync_get_atomic_map(&ctx->sync_map_ctx);
	// Read after the atomic map call, which may replace view->map. The counts are fixed here,
	// before new messages are appended to that map below.
	struct mail_index_map *old_map = view->map;
	uint32_t old_count = old_map->hdr.messages_count, new_count = new_map->hdr.messages_count;
	uint32_t old_seq = 1, new_seq = 1;
	uint64_t view_modseq = view->highest_modseq;
	ARRAY_TYPE(keyword_indexes) kw;
	array_create(&kw, default_pool, 8);

	// Both maps are in UID order, so they are walked like a merge. With old UIDs 1, 2, 4 and new
	// UIDs 1, 4, 5, message 2 is expunged, 1 and 4 are compared, and 5 is appended by the last
	// loop.
	while (old_seq <= old_count && new_seq <= new_count && ret == 0) {
		const struct mail_index_record *old_rec = MAIL_INDEX_REC_AT_SEQ(view->map, old_seq);
		const struct mail_index_record *new_rec = MAIL_INDEX_REC_AT_SEQ(new_map, new_seq);
		uint32_t uid = old_rec->uid;
		if (uid < new_rec->uid) {
			// gone from the newest map: expunged
			seq_range_array_add_range(&ctx->expunges, uid, uid);
			old_seq++;
			continue;
		}
		// New messages can only come at the end, so an unknown UID before a known one means that
		// the maps do not fit together.
		if (uid > new_rec->uid) {
			mail_index_set_error(view->index,
				"%s view is inconsistent: uid=%u inserted in the middle of mailbox",
				view->index->filepath, new_rec->uid);
			ret = -1;
			break;
		}
		// What is reported is narrower than what is applied: a difference only in other flag bits
		// updates the map, but reaches the caller only if the modseq check below asks for it.
		bool report = false;
		// Copied now because applying the flag update below changes the old record.
		uint8_t old_flags = old_rec->flags, new_flags = new_rec->flags;
		if (old_flags != new_flags) {
			struct mail_transaction_flag_update u;
			memset(&u, 0, sizeof(u));
			u.uid1 = u.uid2 = uid;
			// Adding the new flags and removing all others gives the new value whatever the old
			// one was: for 0x0a, 0x0a is added and 0xf5 removed.
			u.add_flags = new_flags;
			u.remove_flags = (uint8_t)~new_flags;
			if (view_sync_apply_fake(ctx, MAIL_TRANSACTION_FLAG_UPDATE, &u, sizeof(u)) < 0)
				ret = -1;
		}
		std::vector<unsigned int> old_kw = view_sync_sorted_keywords(view->map, old_seq);
		std::vector<unsigned int> new_kw = view_sync_sorted_keywords(new_map, new_seq);
		if (old_kw != new_kw) {
			array_clear(&kw);
			if (!new_kw.empty())
				array_append(&kw, new_kw.data(), (unsigned int)new_kw.size());
			if (view_sync_apply_keywords(ctx, uid, &kw, true) < 0)
				ret = -1;
			report = true;
		} else if (((old_flags ^ new_flags) & VIEW_SYNC_REPORTED_FLAGS) != 0) {
			report = true;
		} else if (view_modseq != 0 &&
			   mail_index_map_get_modseq_header(new_map) != NULL) {
			uint32_t idx;
			const struct mail_index_ext *ext;
			if (mail_index_map_get_ext_idx(new_map, view->index->modseq_ext_id, &idx) &&
			    (ext = array_idx(&new_map->extensions, idx))->record_size == 8) {
				// Nothing reportable differs, yet a modseq above the view's highest shows that the
				// message was changed since, for instance by a flag set and cleared again.
				uint64_t modseq;
				memcpy(&modseq, (const char *)new_rec + ext->record_offset,
				       sizeof(modseq));
				report = modseq > view_modseq;
			}
		}
		if (report)
			seq_range_array_add(&ctx->lost_flags, 0, uid);
		old_seq++;
		new_seq++;
	}
	for (; old_seq <= old_count && ret == 0; old_seq++) {
		uint32_t uid = MAIL_INDEX_REC_AT_SEQ(view->map, old_seq)->uid;
		seq_range_array_add_range(&ctx->expunges, uid, uid);
	}
	for (; new_seq <= new_count && ret == 0; new_seq++) {
		struct mail_index_record rec;
		memset(&rec, 0, sizeof(rec));
		// Four bytes of UID and one of flags. A record in the map may be no longer than that, so
		// the rest of the struct is left zero instead of being read.
		memcpy(&rec, MAIL_INDEX_REC_AT_SEQ(new_map, new_seq), 5);
		unsigned char body[MAIL_INDEX_RECORD_MIN_SIZE] = { 0 };
		memcpy(body, &rec.uid, sizeof(rec.uid));
		body[4] = rec.flags;
		if (view_sync_apply_fake(ctx, MAIL_TRANSACTION_APPEND, body, sizeof(body)) < 0) {
			ret = -1;
			break;
		}
		array_clear(&kw);
		mail_index_map_lookup_keywords(new_map, new_seq, &kw);
		if (array_count(&kw) > 0 && view_sync_apply_keywords(ctx, rec.uid, &kw, false) < 0)
			ret = -1;
	}
	array_free(&kw);

	if (ret == 0) {
		unsigned int expunged = view_sync_expunges_to_seqs(ctx);
		struct mail_index_map *map = view->map;
		// The patched map no longer stands for one point in the log, so its positions are cleared.
		map->hdr.log_file_seq = 0;
		map->hdr.log_file_head_offset = 0;
		map->hdr.log_file_tail_offset = 0;
		if (!view_sync_want_expunges(ctx)) {
			// The view keeps the patched map, expunged messages included, and its log positions do
			// not move, so a later sync can find the expunges again.
			ctx->skipped_expunges = expunged > 0;
			array_clear(&ctx->expunges);
		} else {
			// The newest map takes over at commit, so the head moves straight to the position that
			// map was built up to.
			view->log_file_head_seq = new_map->hdr.log_file_seq;
			view->log_file_head_offset = new_map->hdr.log_file_head_offset;
			ctx->sync_new_map = new_map;
			new_map = NULL;
		}
	} else if (!ctx->failed) {
		mail_index_set_error(view->index, "%s view syncing failed to apply changes",
				     view->index->filepath);
		view->inconsistent = true;
		ctx->failed = true;
	}
	if (new_map != NULL)
		mail_index_unmap(&new_map);
	// Next still has to return lost_flags and sets this once they are used up.
	ctx->last_read = false;
	return ret;
}

static void view_sync_begin_replay(struct mail_index_view_sync_ctx *ctx)
{
	mail_index_sync_map_init(&ctx->sync_map_ctx, ctx->view, MAIL_INDEX_SYNC_HANDLER_VIEW);
	ctx->sync_map_started = true;
}

// Hands back a context even after a failure; next then returns nothing, and commit gives -1 and
// frees it.
struct mail_index_view_sync_ctx *
mail_index_view_sync_begin(struct mail_index_view *view, enum mail_index_view_sync_flags flags)
{
	struct mail_index *index = view->index;

	i_assert(!view->syncing);
	i_assert(view->transactions == 0);

	struct mail_index_view_sync_ctx *ctx = i_new(struct mail_index_view_sync_ctx, 1);
	ctx->view = view;
	ctx->flags = flags;
	array_create(&ctx->expunges, default_pool, 8);
	array_create(&ctx->lost_flags, default_pool, 8);
	view->syncing = true;
	mail_index_view_unref_maps(view);

	if ((flags & MAIL_INDEX_VIEW_SYNC_FLAG_FIX_INCONSISTENT) != 0) {
		i_assert(view_sync_want_expunges(ctx));
		view_sync_take_map(view, index->map);
		view->log_file_head_seq = view->log_file_expunge_seq = index->map->hdr.log_file_seq;
		view->log_file_head_offset = view->log_file_expunge_offset =
			index->map->hdr.log_file_head_offset;
		bool reset;
		// The log range is empty, so no changes are reported. The view counts as consistent again
		// only if the log accepts the position.
		if (mail_transaction_log_view_set(view->log_view, view->log_file_head_seq,
						  view->log_file_head_offset,
						  view->log_file_head_seq,
						  view->log_file_head_offset, &reset) > 0) {
			view->inconsistent = false;
			view->indexid = index->indexid;
			view->inconsistency_id = index->inconsistency_id;
		} else {
			ctx->failed = true;
		}
		ctx->last_read = true;
		return ctx;
	}
	if (mail_index_view_is_inconsistent(view)) {
		mail_index_set_error(index, "%s view is inconsistent", index->filepath);
		ctx->failed = true;
		return ctx;
	}

	bool reset = false;
	int ret = view_sync_set_log_view_range(ctx, &reset);
	if (ret < 0) {
		ctx->failed = true;
		return ctx;
	}
	if (ret == 0) {
		view_sync_begin_replay(ctx);
		if (view_sync_get_log_lost_changes(ctx) < 0)
			ctx->failed = true;
		ctx->sync_map_update = false;
		return ctx;
	}

	bool any_expunges = false;
	if (view_sync_get_expunges(ctx, &any_expunges) < 0) {
		ctx->failed = true;
		return ctx;
	}
	unsigned int expunged = 0;
	if (view_sync_want_expunges(ctx))
		expunged = view_sync_expunges_to_seqs(ctx);
	else
		ctx->skipped_expunges = any_expunges;

	uint32_t view_count = view->map->hdr.messages_count;
	// With 10 messages in the view and 3 expunged, the final map must hold at least 7; more is
	// fine, as messages may have been added. A reset may leave none.
	ctx->finish_min_msg_count = reset ? 0 : view_count - I_MIN(expunged, view_count);
	if (reset && view_count > 0) {
		mail_index_set_error(index, "%s reset, view is now inconsistent", index->filepath);
		view->inconsistent = true;
	}

	// Without expunges the old sequences keep their meaning, so the newest map can be used at
	// once.
	if (expunged == 0 && !ctx->skipped_expunges) {
		if (index->map->hdr.messages_count < ctx->finish_min_msg_count) {
			mail_index_set_error(index, "Index %s lost messages without expunging "
					     "(%u -> %u)", index->filepath, view_count,
					     index->map->hdr.messages_count);
			view->inconsistent = true;
			ctx->finish_min_msg_count = 0;
		}
		view_sync_take_map(view, index->map);
	} else {
		ctx->sync_map_update = true;
		// Log records will be written into this map, so it must not be shared with other holders.
		if (view->map->refcount > 1) {
			struct mail_index_map *copy = mail_index_map_clone(view->map);
			mail_index_unmap(&view->map);
			view->map = copy;
		}
		if (view_sync_want_expunges(ctx)) {
			// Kept for commit: until then the caller works with the old sequences, to which the
			// reported expunges refer.
			ctx->sync_new_map = index->map;
			ctx->sync_new_map->refcount++;
		}
	}
	view_sync_begin_replay(ctx);
	if (ctx->sync_map_update)
		ctx->sync_map_ctx.modseq_ctx = mail_index_modseq_sync_begin(&ctx->sync_map_ctx);
	return ctx;
}

// The array belongs to the context and is gone after commit.
void mail_index_view_sync_get_expunges(struct mail_index_view_sync_ctx *ctx,
				       const ARRAY_TYPE(seq_range) **expunges_r)
{
	*expunges_r = &ctx->expunges;
}

static bool view_sync_pos_before(uint32_t seq, uoff_t offset, uint32_t cmp_seq, uoff_t cmp_offset)
{
	return seq < cmp_seq || (seq == cmp_seq && offset < cmp_offset);
}

static bool view_sync_is_hidden(struct mail_index_view *view, uint32_t seq, uoff_t offset)
{
	if (!array_is_created(&view->syncs_hidden))
		return false;
	unsigned int count;
	const struct mail_index_view_log_sync_area *areas = array_get(&view->syncs_hidden, &count);
	for (unsigned int i = 0; i < count; i++) {
		// An area at offset 100 with length 40 hides records at 100 to 139. Checking the start
		// first keeps the unsigned subtraction from wrapping.
		if (areas[i].log_file_seq == seq && offset >= areas[i].log_file_offset &&
		    offset - areas[i].log_file_offset < areas[i].length)
			return true;
	}
	return false;
}

// 1 with the next new record, 0 at the end, -1 failure.
static int view_sync_read_next(struct mail_index_view_sync_ctx *ctx)
{
	struct mail_index_view *view = ctx->view;
	bool expunge_pos_set = false;

	for (;;) {
		int ret = mail_transaction_log_view_next(view->log_view, &ctx->hdr, &ctx->data);
		if (ret <= 0)
			return ret;
		uint32_t seq;
		uoff_t offset;
		mail_transaction_log_view_get_prev_pos(view->log_view, &seq, &offset);
		bool expunge = view_sync_is_ext_expunge(ctx->hdr);
		if (expunge) {
			if (!view_sync_want_expunges(ctx)) {
				// the next sync reports them: it reads from here
				if (!expunge_pos_set && !ctx->skipped_expunges) {
					// Moves only while skipped_expunges is unset. If begin already found expunges
					// in the view, the older position stays and the next sync starts there.
					view->log_file_expunge_seq = seq;
					view->log_file_expunge_offset = offset;
				}
				expunge_pos_set = true;
				ctx->skipped_expunges = true;
				continue;
			}
			if (view_sync_pos_before(seq, offset, view->log_file_expunge_seq,
						 view->log_file_expunge_offset))
				continue;
		}
		// The range starts at the expunge position, so records handled by an earlier sync that
		// held expunges back come up again here.
		if (view_sync_pos_before(seq, offset, view->log_file_head_seq,
					 view->log_file_head_offset))
			continue;

		view->log_file_head_seq = seq;
		view->log_file_head_offset = offset + sizeof(*ctx->hdr) + ctx->hdr->size;
		const struct mail_index_header *mhdr = &view->map->hdr;
		// Expunges are left out because removing messages would shift the sequences in use until
		// commit. Records that the map already contained are not applied a second time.
		if (ctx->sync_map_update && !expunge &&
		    !view_sync_pos_before(seq, offset, mhdr->log_file_seq,
					  mhdr->log_file_head_offset)) {
			int r;
			T_BEGIN {
				r = mail_index_sync_record(&ctx->sync_map_ctx, ctx->hdr, ctx->data);
			} T_END;
			if (r < 0)
				return -1;
		}
		ctx->hidden = view_sync_is_hidden(view, seq, offset);
		ctx->data_offset = 0;
		return 1;
	}
}

// The next change inside the current record; FALSE when the record has no more.
static bool view_sync_get_rec(struct mail_index_view_sync_ctx *ctx,
			      struct mail_index_view_sync_rec *rec)
{
	const unsigned char *data = static_cast<const unsigned char *>(ctx->data);
	size_t size = ctx->hdr->size;

	switch (ctx->hdr->type & MAIL_TRANSACTION_TYPE_MASK) {
	case MAIL_TRANSACTION_FLAG_UPDATE:
		// data_offset lives on between calls, so a record with many updates comes out one at a
		// time, without those that touch no reported flag.
		while (size - ctx->data_offset >= sizeof(struct mail_transaction_flag_update)) {
			struct mail_transaction_flag_update u;
			memcpy(&u, data + ctx->data_offset, sizeof(u));
			ctx->data_offset += sizeof(u);
			if (((u.add_flags | u.remove_flags) & VIEW_SYNC_REPORTED_FLAGS) == 0)
				continue;
			rec->uid1 = u.uid1;
			rec->uid2 = u.uid2;
			return true;
		}
		return false;
	case MAIL_TRANSACTION_KEYWORD_UPDATE:
		if (ctx->data_offset == 0) {
			struct mail_transaction_keyword_update u;
			if (size < sizeof(u))
				return false;
			memcpy(&u, data, sizeof(u));
			ctx->data_offset = (sizeof(u) + u.name_size + 3) & ~(size_t)3;
		}
		// Behind the name, both record types are a list of UID pairs.
		[[fallthrough]];
	case MAIL_TRANSACTION_KEYWORD_RESET:
		// Compared before subtracting, because a long name_size can put data_offset past size and
		// the unsigned difference would wrap.
		if (ctx->data_offset > size ||
		    size - ctx->data_offset < sizeof(struct mail_transaction_keyword_reset))
			return false;
		memcpy(&rec->uid1, data + ctx->data_offset, 4);
		memcpy(&rec->uid2, data + ctx->data_offset + 4, 4);
		ctx->data_offset += sizeof(struct mail_transaction_keyword_reset);
		return true;
	// Other types, such as appends, have nothing to report, and next goes on to the following
	// record.
	default:
		return false;
	}
}

bool mail_index_view_sync_next(struct mail_index_view_sync_ctx *ctx,
			       struct mail_index_view_sync_rec *sync_rec)
{
	memset(sync_rec, 0, sizeof(*sync_rec));
	if (ctx->failed)
		return false;
	if (ctx->log_was_lost) {
		if (ctx->lost_flag_idx < array_count(&ctx->lost_flags)) {
			const struct seq_range *r = array_idx(&ctx->lost_flags, ctx->lost_flag_idx++);
			sync_rec->uid1 = r->seq1;
			sync_rec->uid2 = r->seq2;
			sync_rec->type = MAIL_INDEX_VIEW_SYNC_TYPE_FLAGS;
			return true;
		}
		ctx->last_read = true;
		return false;
	}
	if (ctx->last_read)
		return false;

	for (;;) {
		// The current record is used up before the log is read on, as the read replaces hdr and
		// data.
		if (ctx->hdr != NULL && view_sync_get_rec(ctx, sync_rec)) {
			sync_rec->type = MAIL_INDEX_VIEW_SYNC_TYPE_FLAGS;
			sync_rec->hidden = ctx->hidden;
			return true;
		}
		int ret = view_sync_read_next(ctx);
		if (ret == 0) {
			ctx->hdr = NULL;
			ctx->last_read = true;
			return false;
		}
		if (ret < 0) {
			ctx->hdr = NULL;
			ctx->failed = true;
			return false;
		}
	}
}

int mail_index_view_sync_commit(struct mail_index_view_sync_ctx **_ctx,
				bool *delayed_expunges_r)
{
	struct mail_index_view_sync_ctx *ctx = *_ctx;
	struct mail_index_view *view = ctx->view;
	int ret = ctx->failed ? -1 : 0;

	*_ctx = NULL;
	*delayed_expunges_r = ctx->skipped_expunges;
	// Stopping early would lose changes, since the head may already have moved past them, so the
	// view is marked inconsistent instead.
	if ((!ctx->last_read || view->inconsistent) &&
	    (ctx->flags & MAIL_INDEX_VIEW_SYNC_FLAG_FIX_INCONSISTENT) == 0) {
		view->inconsistent = true;
		ret = -1;
	}
	if (ctx->sync_map_ctx.modseq_ctx != NULL)
		mail_index_modseq_sync_end(&ctx->sync_map_ctx.modseq_ctx);

	// Here the expunges take effect and the sequences change. The reference held by the context
	// passes to the view.
	if (ctx->sync_new_map != NULL) {
		mail_index_unmap(&view->map);
		view->map = ctx->sync_new_map;
	} else if (ctx->sync_map_update) {
		// The map still holds messages that the log has expunged, so it matches no log position.
		// With 0 stored, view_sync_read_next takes no later record as already contained in it.
		view->map->hdr.log_file_seq = 0;
		view->map->hdr.log_file_head_offset = 0;
		view->map->hdr.log_file_tail_offset = 0;
	}
	// a damaged index can hold fewer messages than the expunges account for
	if (view->map->hdr.messages_count < ctx->finish_min_msg_count) {
		mail_index_set_error(view->index, "Index %s lost messages without expunging "
				     "(%u -> %u)", view->index->filepath,
				     ctx->finish_min_msg_count, view->map->hdr.messages_count);
		view->inconsistent = true;
		ret = -1;
	}
	// No expunges were held back, so the next sync can start at the head.
	if (!ctx->skipped_expunges) {
		view->log_file_expunge_seq = view->log_file_head_seq;
		view->log_file_expunge_offset = view->log_file_head_offset;
	}
	if (ctx->sync_map_started)
		mail_index_sync_map_deinit(&ctx->sync_map_ctx);

	if (array_is_created(&view->syncs_hidden)) {
		unsigned int count, i;
		const struct mail_index_view_log_sync_area *areas =
			array_get(&view->syncs_hidden, &count);
		for (i = 0; i < count; i++) {
			// Areas ending at or before the expunge position will not be read again: one ending at
			// 140 goes when the position is 140. The loop stops at the first later one, which
			// relies on log order.
			if (!view_sync_pos_before(areas[i].log_file_seq,
						  areas[i].log_file_offset + areas[i].length,
						  view->log_file_expunge_seq,
						  view->log_file_expunge_offset + 1))
				break;
		}
		array_delete(&view->syncs_hidden, 0, i);
	}
	// The file of the expunge position is passed on because the next sync begins reading there.
	mail_transaction_log_view_clear(view->log_view, view->log_file_expunge_seq);
	array_free(&ctx->expunges);
	array_free(&ctx->lost_flags);

	// Read after the map swap, so that it belongs to the final map.
	view->highest_modseq = mail_index_map_modseq_get_highest(view->map);
	view->syncing = false;
	i_free(ctx);
	return ret;
}

void mail_index_view_add_hidden_transaction(struct mail_index_view *view,
					    uint32_t log_file_seq, uoff_t log_file_offset,
					    unsigned int length)
{
	if (!array_is_created(&view->syncs_hidden))
		array_create(&view->syncs_hidden, default_pool, 4);
	// Added at the end, so callers have to add areas in ascending log position for the cleanup in
	// commit to work.
	struct mail_index_view_log_sync_area *area = array_append_space(&view->syncs_hidden);
	area->log_file_seq = log_file_seq;
	area->log_file_offset = log_file_offset;
	area->length = length;
}
