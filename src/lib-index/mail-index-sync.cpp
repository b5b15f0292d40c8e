// Index synchronisation with a storage driver: under the transaction log's sync lock, the
// ordinary log records the driver has not yet handled are collected by UID and handed out in
// UID order (appends last); the driver's own findings go into an EXTERNAL transaction, and the
// commit records how far the mailbox is synchronised and writes the index file when worthwhile.
// Failures return -1 with the index error set; broken sync positions and a log that cannot be
// read from the index's position lead to a repair, never to an assertion.
#include "lib.h"
#include "array.h"
#include "seq-range-array.h"
#include "mail-index-sync-private.h"
#include "mail-index-transaction-private.h"
#include "mail-transaction-log-private.h"
#include "mail-cache.h"

#include <cstring>

// The index file is rewritten once this much of the log lies beyond what it has read.
#define MAIL_INDEX_SYNC_MIN_WRITE_BYTES 1024

// A read cursor over one range array. The array is borrowed, not copied: it lives in sync_trans or
// in the context's flag_ranges, so it must neither move nor be freed while the cursor is in use.
// idx is the next range to hand out, and the list is exhausted when idx reaches the array's count.
struct mail_index_sync_list {
	const ARRAY_TYPE(seq_range) *array;
	unsigned int idx;
	// The position in sync_trans's keyword_updates. It has meaning only for keyword add and remove
	// lists; the other lists store 0.
	unsigned int keyword_idx:31;
	bool keyword_remove:1;
};

// The state of one sync, from a successful begin to commit or rollback. sync_trans merely gathers
// what the log asks for and is rolled back at the end, while ext_trans takes the driver's findings
// and is the one that gets committed.
struct mail_index_sync_ctx {
	struct mail_index *index;
	struct mail_index_view *view;
	struct mail_index_transaction *sync_trans, *ext_trans;
	enum mail_index_sync_flags flags;

	// The log record being processed. The read loop sets both on each step and the add functions
	// read them from here, so they hold good for one round of that loop. hdr->size counts the
	// payload without the header.
	const struct mail_transaction_header *hdr;
	const void *data;

	ARRAY(struct mail_index_sync_list) sync_list;
	// the flag updates of sync_trans as UID ranges, in the flag list's place
	ARRAY_TYPE(seq_range) flag_ranges;
	// The first UID of the record handed out last, or 0 before the first one. The next call looks
	// for another change that starts at the same UID.
	uint32_t next_uid;

	// Starts at the tail position in the index header and follows the end of the last record that
	// was taken into sync_trans.
	uint32_t last_tail_seq;
	uoff_t last_tail_offset;

	// The lowest and highest appended UID, valid only once sync_appends is set. The flag also says
	// that the append record is still to be handed out.
	uint32_t append_uid_first, append_uid_last;
	bool sync_appends:1;
};

// A damaged log may name UIDs far beyond the mailbox: only those below next_uid can exist.
// Ranges are collected whole, never UID by UID: next_uid itself may be near 4294967295.
static uint32_t sync_uid_limit(struct mail_index_sync_ctx *ctx, uint32_t uid2)
{
	// With next_uid 101, a range 90-500 is cut to 90-100, while 200-500 becomes 200-100, which
	// callers drop because its start lies after its end. A next_uid of 0 is tested first since
	// subtracting 1 would wrap to the largest UID.
	uint32_t next_uid = ctx->index->map->hdr.next_uid;
	return next_uid == 0 ? 0 : I_MIN(uid2, next_uid - 1);
}

static void mail_index_sync_add_expunges(struct mail_index_sync_ctx *ctx)
{
	// The division drops trailing bytes that do not fill a whole record, so a payload of odd
	// length is never read past its end.
	size_t count = ctx->hdr->size / sizeof(struct mail_transaction_expunge);
	const auto *e = static_cast<const struct mail_transaction_expunge *>(ctx->data);
	for (size_t i = 0; i < count; i++) {
		// Working on a copy avoids reading fields through a pointer into the log that may not be
		// aligned.
		struct mail_transaction_expunge r;
		memcpy(&r, &e[i], sizeof(r));
		uint32_t uid2 = sync_uid_limit(ctx, r.uid2);
		if (r.uid1 != 0 && r.uid1 <= uid2)
			mail_index_expunge_range(ctx->sync_trans, r.uid1, uid2);
	}
}

// Appends are not listed one by one: only the UID at the start of each record is read, and the
// lowest and highest are kept. Records for UIDs 12, 10 and 15 give 10-15, whatever gaps lie
// between. The first record sets both ends because sync_appends is still false.
static void mail_index_sync_add_appends(struct mail_index_sync_ctx *ctx)
{
	size_t count = ctx->hdr->size / MAIL_INDEX_RECORD_MIN_SIZE;
	const unsigned char *p = static_cast<const unsigned char *>(ctx->data);
	for (size_t i = 0; i < count; i++) {
		uint32_t uid;
		memcpy(&uid, p + i * MAIL_INDEX_RECORD_MIN_SIZE, sizeof(uid));
		if (!ctx->sync_appends || uid < ctx->append_uid_first)
			ctx->append_uid_first = uid;
		if (!ctx->sync_appends || uid > ctx->append_uid_last)
			ctx->append_uid_last = uid;
		ctx->sync_appends = true;
	}
}

// Each record may both add and remove flags, and the two halves are entered as separate range
// updates. The UID limit is applied to the local copy, so the log's data stays as it was.
static void mail_index_sync_add_flag_updates(struct mail_index_sync_ctx *ctx)
{
	size_t count = ctx->hdr->size / sizeof(struct mail_transaction_flag_update);
	const auto *f = static_cast<const struct mail_transaction_flag_update *>(ctx->data);
	for (size_t i = 0; i < count; i++) {
		struct mail_transaction_flag_update u;
		memcpy(&u, &f[i], sizeof(u));
		u.uid2 = sync_uid_limit(ctx, u.uid2);
		if (u.uid1 == 0 || u.uid1 > u.uid2)
			continue;
		if (u.add_flags != 0) {
			mail_index_update_flags_range(ctx->sync_trans, u.uid1, u.uid2, MODIFY_ADD,
						      (enum mail_flags)u.add_flags);
		}
		if (u.remove_flags != 0) {
			mail_index_update_flags_range(ctx->sync_trans, u.uid1, u.uid2,
						      MODIFY_REMOVE,
						      (enum mail_flags)u.remove_flags);
		}
	}
}

static void mail_index_sync_add_uid_ranges(struct mail_index_sync_ctx *ctx, const void *data,
					   size_t size, enum modify_type type,
					   struct mail_keywords *keywords)
{
	const unsigned char *p = static_cast<const unsigned char *>(data);
	// pos advances only after 8 bytes were seen to remain, so the unsigned size - pos cannot wrap.
	// With size 20 the pairs at 0 and 8 are read, and the loop stops at 16 with 4 bytes left.
	for (size_t pos = 0; size - pos >= 8 && size >= 8; pos += 8) {
		uint32_t uid1, uid2;
		memcpy(&uid1, p + pos, 4);
		memcpy(&uid2, p + pos + 4, 4);
		uid2 = sync_uid_limit(ctx, uid2);
		if (uid1 != 0 && uid1 <= uid2)
			mail_index_update_keywords_range(ctx->sync_trans, uid1, uid2, type, keywords);
	}
}

// The payload is a fixed header, the keyword name without a terminator, padding to a multiple of
// four and then pairs of UIDs. A malformed record is skipped without an error, and the caller
// still counts it as handled.
static void mail_index_sync_add_keyword_update(struct mail_index_sync_ctx *ctx)
{
	struct mail_transaction_keyword_update u;

	if (ctx->hdr->size < sizeof(u))
		return;
	memcpy(&u, ctx->data, sizeof(u));
	// Rounds the end of the name up to the next multiple of four, where the UID pairs begin: 13
	// becomes 16, and 12 stays 12.
	size_t ranges = (sizeof(u) + u.name_size + 3) & ~(size_t)3;
	// This has to come before the name is copied and before the size of the ranges is computed. If
	// ranges exceeded the record, the subtraction below would wrap to a huge size and the loop
	// would read beyond the data.
	if (u.name_size == 0 || ranges > ctx->hdr->size || u.modify_type > MODIFY_REMOVE)
		return;
	const char *names[2] = {
		t_strndup((const char *)ctx->data + sizeof(u), u.name_size), NULL
	};
	struct mail_keywords *kw = mail_index_keywords_create(ctx->index, names);
	mail_index_sync_add_uid_ranges(ctx, (const char *)ctx->data + ranges,
				       ctx->hdr->size - ranges, (enum modify_type)u.modify_type, kw);
	mail_index_keywords_free(&kw);
}

static void mail_index_sync_add_keyword_reset(struct mail_index_sync_ctx *ctx)
{
	// A reset is expressed as replacing the keywords with a set that has no names in it.
	struct mail_keywords *kw = mail_index_keywords_create(ctx->index, NULL);
	mail_index_sync_add_uid_ranges(ctx, ctx->data, ctx->hdr->size, MODIFY_REPLACE, kw);
	mail_index_keywords_free(&kw);
}

// 1 handled (the tail moves past it), 0 ignored.
static int mail_index_sync_add_transaction(struct mail_index_sync_ctx *ctx)
{
	int ret = 1;
	// The data stack frame releases the temporary keyword name after each record, so a long log
	// does not pile them up. The result goes through ret because the block must reach T_END rather
	// than return from inside.
	T_BEGIN {
		switch (ctx->hdr->type & MAIL_TRANSACTION_TYPE_MASK) {
		case MAIL_TRANSACTION_EXPUNGE:
		// The expunge type can appear with or without its protection bits after masking, so both
		// forms are matched.
		case MAIL_TRANSACTION_EXPUNGE | MAIL_TRANSACTION_EXPUNGE_PROT:
			mail_index_sync_add_expunges(ctx);
			break;
		case MAIL_TRANSACTION_APPEND:
			mail_index_sync_add_appends(ctx);
			break;
		case MAIL_TRANSACTION_FLAG_UPDATE:
			mail_index_sync_add_flag_updates(ctx);
			break;
		case MAIL_TRANSACTION_KEYWORD_UPDATE:
			mail_index_sync_add_keyword_update(ctx);
			break;
		case MAIL_TRANSACTION_KEYWORD_RESET:
			mail_index_sync_add_keyword_reset(ctx);
			break;
		// Other record types hold nothing to hand to the driver. They do not move the tail
		// themselves, but a handled record after them moves it past them too.
		default:
			ret = 0;
			break;
		}
	} T_END;
	return ret;
}

// 0, or -1 when the log could not be read.
static int mail_index_sync_read_and_sort(struct mail_index_sync_ctx *ctx)
{
	struct mail_transaction_log_view *log_view = ctx->view->log_view;
	int ret;

	while ((ret = mail_transaction_log_view_next(log_view, &ctx->hdr, &ctx->data)) > 0) {
		// External records describe changes that are already in the mailbox, so handing them to
		// the driver would repeat them.
		if ((ctx->hdr->type & MAIL_TRANSACTION_EXTERNAL) != 0)
			continue;
		if (mail_index_sync_add_transaction(ctx) > 0) {
			uoff_t offset;
			// This gives the start of the record just returned, so the header and payload sizes
			// are added to reach its end.
			mail_transaction_log_view_get_prev_pos(log_view, &ctx->last_tail_seq,
							       &offset);
			ctx->last_tail_offset = offset + sizeof(*ctx->hdr) + ctx->hdr->size;
		}
	}
	return ret < 0 ? -1 : 0;
}

// Asks the driver to store the flags of mails marked dirty, by entering each mail's present flags
// as a replacement. The UID is passed, not the sequence, because the ranges in sync_trans are
// UIDs.
static void mail_index_sync_add_dirty_updates(struct mail_index_sync_ctx *ctx)
{
	uint32_t count = mail_index_view_get_messages_count(ctx->view);
	for (uint32_t seq = 1; seq <= count; seq++) {
		const struct mail_index_record *rec = mail_index_lookup(ctx->view, seq);
		if ((rec->flags & MAIL_INDEX_MAIL_FLAG_DIRTY) != 0) {
			mail_index_update_flags(ctx->sync_trans, rec->uid, MODIFY_REPLACE,
						(enum mail_flags)rec->flags);
		}
	}
}

// Leaves out missing and empty arrays. It stores the address of the array it is given, which later
// also tells what kind of change the list holds.
static void mail_index_sync_add_list(struct mail_index_sync_ctx *ctx,
				     const ARRAY_TYPE(seq_range) *array,
				     unsigned int keyword_idx, bool remove)
{
	if (!array_is_created(array) || array_count(array) == 0)
		return;
	struct mail_index_sync_list *list = array_append_space(&ctx->sync_list);
	list->array = array;
	list->idx = 0;
	list->keyword_idx = keyword_idx;
	list->keyword_remove = remove;
}

// The order in which lists are added settles ties: among changes starting at the same UID,
// expunges come first, then flags, keyword resets, and keyword adds and removes. Nothing may be
// added to sync_trans afterwards, since a growing keyword_updates array would move the arrays the
// lists point to.
static void mail_index_sync_build_lists(struct mail_index_sync_ctx *ctx)
{
	struct mail_index_transaction *t = ctx->sync_trans;

	array_create(&ctx->sync_list, default_pool, 8);
	array_create(&ctx->flag_ranges, default_pool, 8);
	mail_index_sync_add_list(ctx, &t->expunges, 0, false);
	if (array_is_created(&t->updates)) {
		unsigned int count;
		const struct mail_transaction_flag_update *u = array_get(&t->updates, &count);
		// One range is written for each update in the same order, so entry i of flag_ranges always
		// belongs to entry i of updates. Reading the flags back later depends on this.
		for (unsigned int i = 0; i < count; i++) {
			struct seq_range r = { u[i].uid1, u[i].uid2 };
			array_append(&ctx->flag_ranges, &r, 1);
		}
		mail_index_sync_add_list(ctx, &ctx->flag_ranges, 0, false);
	}
	mail_index_sync_add_list(ctx, &t->keyword_resets, 0, false);
	if (array_is_created(&t->keyword_updates)) {
		unsigned int count;
		const struct mail_index_transaction_keyword_update *k =
			array_get(&t->keyword_updates, &count);
		for (unsigned int i = 0; i < count; i++) {
			mail_index_sync_add_list(ctx, &k[i].add_seq, i, false);
			mail_index_sync_add_list(ctx, &k[i].remove_seq, i, true);
		}
	}
}

// The first comparison keeps the unsigned subtraction from wrapping when the tail lies before the
// last read position. With a last read position of 4000, a tail of 5024 is not enough and 5025 is.
static bool mail_index_sync_want_index_write(struct mail_index *index)
{
	uint32_t tail = index->map->hdr.log_file_tail_offset;
	return tail > index->last_read_log_file_tail_offset &&
	       tail - index->last_read_log_file_tail_offset > MAIL_INDEX_SYNC_MIN_WRITE_BYTES;
}

// Tells whether a sync up to the given position would have something to do. It reads only the
// mapped header and the state in memory, so the map has to be fresh.
static bool mail_index_sync_have_work(struct mail_index *index, enum mail_index_sync_flags flags,
				      uint32_t log_file_seq, uoff_t log_file_offset)
{
	const struct mail_index_header *hdr = &index->map->hdr;

	if ((flags & MAIL_INDEX_SYNC_FLAG_DROP_RECENT) != 0 &&
	    hdr->first_recent_uid < hdr->next_uid)
		return true;
	if ((flags & MAIL_INDEX_SYNC_FLAG_FLUSH_DIRTY) != 0 &&
	    (hdr->flags & MAIL_INDEX_HDR_FLAG_HAVE_DIRTY) != 0)
		return true;
	// This value stands for no particular position, so the present head of the log becomes the
	// target.
	if (log_file_seq == (uint32_t)-1) {
		uoff_t head_offset;
		mail_transaction_log_get_head(index->log, &log_file_seq, &head_offset);
		log_file_offset = head_offset;
	}
	// Positions compare by file first and by offset only within the same file. A header at file 3,
	// tail 500 has work for target file 4 at any offset, but none for file 3, offset 500.
	if (hdr->log_file_seq < log_file_seq ||
	    (hdr->log_file_seq == log_file_seq && hdr->log_file_tail_offset < log_file_offset))
		return true;
	if (index->need_recreate)
		return true;
	return index->cache != NULL && mail_cache_need_compress(index->cache);
}

// Releases what begin set up, including the log's sync lock, and clears the caller's pointer.
// ext_trans is not dealt with here, so it must be committed or rolled back first. The arrays are
// checked because begin can fail before they are created.
static void mail_index_sync_end(struct mail_index_sync_ctx **_ctx)
{
	struct mail_index_sync_ctx *ctx = *_ctx;
	*_ctx = NULL;

	ctx->index->syncing = false;
	mail_transaction_log_sync_unlock(ctx->index->log);
	mail_index_view_close(&ctx->view);
	mail_index_transaction_rollback(&ctx->sync_trans);
	if (array_is_created(&ctx->sync_list))
		array_free(&ctx->sync_list);
	if (array_is_created(&ctx->flag_ranges))
		array_free(&ctx->flag_ranges);
	i_free(ctx);
}

// Returns 1 with a sync under way, 0 when there is nothing to do and -1 on failure. The three
// output pointers are set only with 1, and from then on the log stays locked until commit or
// rollback.
int mail_index_sync_begin_to(struct mail_index *index, struct mail_index_sync_ctx **ctx_r,
			     struct mail_index_view **view_r,
			     struct mail_index_transaction **trans_r,
			     uint32_t log_file_seq, uoff_t log_file_offset,
			     enum mail_index_sync_flags flags)
{
	// An index can have one sync at a time.
	i_assert(!index->syncing);

	// Naming a position implies that the caller wants a sync only if that position has not been
	// reached yet.
	if (log_file_seq != (uint32_t)-1)
		flags = (enum mail_index_sync_flags)(flags | MAIL_INDEX_SYNC_FLAG_REQUIRE_CHANGES);
	if ((flags & MAIL_INDEX_SYNC_FLAG_REQUIRE_CHANGES) != 0) {
		// a look without the lock: the caller asks whether to sync at all
		if (mail_index_map(index, MAIL_INDEX_SYNC_HANDLER_HEAD) <= 0)
			return -1;
		if (index->log->head == NULL ||
		    !mail_index_sync_have_work(index, flags, log_file_seq, log_file_offset))
			return 0;
		// From here on the result is 1 or -1. The work is not checked again under the lock, so a
		// sync may begin with nothing to hand out.
		flags = (enum mail_index_sync_flags)(flags & ~MAIL_INDEX_SYNC_FLAG_REQUIRE_CHANGES);
	}

	// At most two rounds: a log that does not fit the index is repaired and tried once more, and a
	// second misfit is an error.
	for (unsigned int attempt = 0;; attempt++) {
		uint32_t head_seq;
		uoff_t head_offset;
		if (mail_transaction_log_sync_lock(index->log, &head_seq, &head_offset) < 0)
			return -1;
		// The map is brought up to date again because the index may have changed before the lock
		// was obtained. An error is retried once; a result of 0 is not.
		int ret = mail_index_map(index, MAIL_INDEX_SYNC_HANDLER_HEAD);
		if (ret < 0)
			ret = mail_index_map(index, MAIL_INDEX_SYNC_HANDLER_HEAD);
		if (ret <= 0) {
			mail_transaction_log_sync_unlock(index->log);
			return -1;
		}

		const struct mail_index_header *hdr = &index->map->hdr;
		// The tail may lie neither beyond the header's own head nor beyond the log's head. With
		// the log at file 3, offset 2000, a header naming file 4, or file 3 with tail 2500, is
		// broken.
		if (hdr->log_file_tail_offset > hdr->log_file_head_offset ||
		    hdr->log_file_seq > head_seq ||
		    (hdr->log_file_seq == head_seq && hdr->log_file_tail_offset > head_offset)) {
			mail_index_set_error(index, "broken sync positions in index file %s",
					     index->filepath);
			mail_index_fsck_locked(index);
		}

		struct mail_index_sync_ctx *ctx = i_new(struct mail_index_sync_ctx, 1);
		ctx->index = index;
		ctx->flags = flags;
		// Read from the map anew, not through hdr, because the repair above may have changed the
		// header or replaced the map.
		ctx->last_tail_seq = index->map->hdr.log_file_seq;
		ctx->last_tail_offset = index->map->hdr.log_file_tail_offset;
		ctx->view = mail_index_view_open(index);
		// sync_trans is built on a dummy view so that UIDs can be used where a transaction
		// normally takes sequences.
		struct mail_index_view *dummy = mail_index_dummy_view_open(index);
		ctx->sync_trans = mail_index_transaction_begin(dummy,
			MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
		mail_index_view_close(&dummy);

		bool reset;
		// Limits reading to the records between the mailbox's tail and the head found when the
		// lock was taken.
		ret = mail_transaction_log_view_set(ctx->view->log_view, ctx->last_tail_seq,
						    ctx->last_tail_offset, head_seq, head_offset,
						    &reset);
		if (ret <= 0) {
			mail_index_set_error(index, "Unexpected transaction log desync with index %s",
					     index->filepath);
			// The repair needs the log lock, so it has to run before the context is ended, which
			// unlocks the log.
			mail_index_fsck_locked(index);
			mail_index_sync_end(&ctx);
			if (attempt > 0)
				return -1;
			continue;
		}

		// Dirty flags go in before the log is read, so that newer flag changes from the log are
		// applied on top of them.
		if ((flags & MAIL_INDEX_SYNC_FLAG_FLUSH_DIRTY) != 0 &&
		    (mail_index_get_header(ctx->view)->flags & MAIL_INDEX_HDR_FLAG_HAVE_DIRTY) != 0)
			mail_index_sync_add_dirty_updates(ctx);
		if (mail_index_sync_read_and_sort(ctx) < 0) {
			mail_index_sync_end(&ctx);
			return -1;
		}
		mail_index_sync_build_lists(ctx);
		ctx->view->index_sync_view = true;

		// Being external, what the driver records here is skipped by the read loop of a later sync
		// instead of being handed back to the driver.
		enum mail_index_transaction_flags tflags = MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL;
		if ((flags & MAIL_INDEX_SYNC_FLAG_AVOID_FLAG_UPDATES) != 0)
			tflags = tflags | MAIL_INDEX_TRANSACTION_FLAG_AVOID_FLAG_UPDATES;
		ctx->ext_trans = mail_index_transaction_begin(ctx->view, tflags);
		index->syncing = true;

		*ctx_r = ctx;
		*view_r = ctx->view;
		*trans_r = ctx->ext_trans;
		return 1;
	}
}

int mail_index_sync_begin(struct mail_index *index, struct mail_index_sync_ctx **ctx_r,
			  struct mail_index_view **view_r,
			  struct mail_index_transaction **trans_r,
			  enum mail_index_sync_flags flags)
{
	int ret = mail_index_sync_begin_to(index, ctx_r, view_r, trans_r,
					   (uint32_t)-1, (uoff_t)-1, flags);
	// Without a named position, 0 can come only from the early check, which runs when the caller
	// asked for it.
	i_assert(ret != 0 || (flags & MAIL_INDEX_SYNC_FLAG_REQUIRE_CHANGES) != 0);
	return ret;
}

// A waiting append record counts as more, even when all lists are exhausted.
bool mail_index_sync_have_more(struct mail_index_sync_ctx *ctx)
{
	unsigned int count;
	const struct mail_index_sync_list *lists = array_get(&ctx->sync_list, &count);
	for (unsigned int i = 0; i < count; i++) {
		if (lists[i].idx < array_count(lists[i].array))
			return true;
	}
	return ctx->sync_appends;
}

// Rewinds the lists so that their changes are handed out again from the lowest UID. sync_appends
// is left as it is.
void mail_index_sync_reset(struct mail_index_sync_ctx *ctx)
{
	struct mail_index_sync_list *list;
	unsigned int count;

	list = array_get_modifiable(&ctx->sync_list, &count);
	for (unsigned int i = 0; i < count; i++)
		list[i].idx = 0;
	ctx->next_uid = 0;
}

// Merges the lists by picking the one whose next range starts at the lowest UID. With expunges 5-7
// and 20, flags 5-9 and a keyword add 1-30, the order is add 1-30, expunge 5-7, flags 5-9, expunge
// 20. Ranges are handed out whole, so they may overlap.
bool mail_index_sync_next(struct mail_index_sync_ctx *ctx, struct mail_index_sync_rec *sync_rec)
{
	unsigned int count, best = (unsigned int)-1;
	struct mail_index_sync_list *lists = array_get_modifiable(&ctx->sync_list, &count);
	uint32_t best_uid = 0;

	for (unsigned int i = 0; i < count; i++) {
		if (lists[i].idx >= array_count(lists[i].array))
			continue;
		uint32_t uid = array_idx(lists[i].array, lists[i].idx)->seq1;
		// Nothing left can start before the UID handed out last, as the lists are in ascending
		// order, so the first list that starts there again wins at once.
		if (uid == ctx->next_uid) {
			best = i;
			break;
		}
		if (best == (unsigned int)-1 || uid < best_uid) {
			best = i;
			best_uid = uid;
		}
	}

	// Zeroing first means that fields without meaning for the record's type read as 0.
	memset(sync_rec, 0, sizeof(*sync_rec));
	if (best == (unsigned int)-1) {
		if (!ctx->sync_appends)
			return false;
		// Clearing the flag makes the append record come once, and the next call then reports the
		// end.
		ctx->sync_appends = false;
		sync_rec->type = MAIL_INDEX_SYNC_TYPE_APPEND;
		sync_rec->uid1 = ctx->append_uid_first;
		sync_rec->uid2 = ctx->append_uid_last;
		return true;
	}

	struct mail_index_sync_list *list = &lists[best];
	const struct seq_range *range = array_idx(list->array, list->idx);
	sync_rec->uid1 = range->seq1;
	sync_rec->uid2 = range->seq2;
	// The kind of change is not stored in the list but recognised by which array it points to.
	// Whatever matches none of the three is a keyword add or remove.
	if (list->array == &ctx->sync_trans->expunges) {
		sync_rec->type = MAIL_INDEX_SYNC_TYPE_EXPUNGE;
	} else if (list->array == &ctx->flag_ranges) {
		const struct mail_transaction_flag_update *u =
			array_idx(&ctx->sync_trans->updates, list->idx);
		sync_rec->type = MAIL_INDEX_SYNC_TYPE_FLAGS;
		sync_rec->add_flags = u->add_flags;
		sync_rec->remove_flags = u->remove_flags;
	} else if (list->array == &ctx->sync_trans->keyword_resets) {
		sync_rec->type = MAIL_INDEX_SYNC_TYPE_KEYWORD_RESET;
	} else {
		sync_rec->type = list->keyword_remove ? MAIL_INDEX_SYNC_TYPE_KEYWORD_REMOVE :
			MAIL_INDEX_SYNC_TYPE_KEYWORD_ADD;
		sync_rec->keyword_idx = list->keyword_idx;
	}
	list->idx++;
	ctx->next_uid = range->seq1;
	return true;
}

// Ends the sync whether it succeeds or not: the context is freed and the caller's pointer cleared
// in each case.
int mail_index_sync_commit(struct mail_index_sync_ctx **_ctx)
{
	struct mail_index_sync_ctx *ctx = *_ctx;
	struct mail_index *index = ctx->index;
	int ret = 0;

	uint32_t seq;
	uoff_t offset;
	mail_transaction_log_view_get_prev_pos(ctx->view->log_view, &seq, &offset);
	// The mailbox position is recorded only if it lies in the log's current head file and not
	// before the tail already saved there, so it cannot move backwards.
	if (index->log->head != NULL && seq == index->log->head->hdr.file_seq &&
	    offset >= index->log->head->saved_tail_offset) {
		mail_transaction_log_set_mailbox_sync_pos(index->log, seq, offset);
		if (offset != ctx->last_tail_offset)
			ctx->ext_trans->log_updates = true;
	}

	// Compression has to come before the commit because it adds its own changes to ext_trans. Its
	// failure does not fail the sync.
	if (index->cache != NULL && mail_cache_need_compress(index->cache))
		(void)mail_cache_compress(index->cache, ctx->ext_trans);

	if ((ctx->flags & MAIL_INDEX_SYNC_FLAG_DROP_RECENT) != 0) {
		// Taken from the transaction so that mails appended during this sync count as well. With
		// first_recent_uid 95 and next UID 101 the field becomes 101, and no existing mail is
		// recent any more.
		uint32_t next_uid = mail_index_transaction_get_next_uid(ctx->ext_trans);
		if (index->map->hdr.first_recent_uid < next_uid) {
			mail_index_update_header(ctx->ext_trans,
				offsetof(struct mail_index_header, first_recent_uid),
				&next_uid, sizeof(next_uid), false);
		}
	}

	if (mail_index_transaction_commit(&ctx->ext_trans, NULL, NULL) < 0) {
		mail_index_sync_end(_ctx);
		return -1;
	}

	// Mapping again brings the records just committed into the map, and the write decisions below
	// depend on that. A failure here returns -1 although the transaction has already been
	// committed.
	if (mail_index_map(index, MAIL_INDEX_SYNC_HANDLER_FILE) <= 0) {
		ret = -1;
	} else {
		bool want_rotate = mail_transaction_log_want_rotate(index->log);
		if (want_rotate || mail_index_sync_want_index_write(index) ||
		    index->need_recreate) {
			// a rewrite of the whole file waits until the replay it saves is worth it
			bool whole = want_rotate || index->need_recreate ||
				mail_index_replay_wants_write(index);
			// Cleared only after whole has been worked out, since that decision still reads it.
			index->need_recreate = false;
			// the writer rotates only after writing: the file must name the log position
			// even when no record changed
			index->map->write_base_header = true;
			if (whole)
				mail_index_write(index, want_rotate);
			else
				mail_index_write_in_place_only(index);
		}
	}
	// The log stays locked until the index has been written.
	mail_index_sync_end(_ctx);
	return ret;
}

void mail_index_sync_rollback(struct mail_index_sync_ctx **ctx)
{
	// The transaction is rolled back first because it was opened on the view that ending the sync
	// closes.
	if ((*ctx)->ext_trans != NULL)
		mail_index_transaction_rollback(&(*ctx)->ext_trans);
	mail_index_sync_end(ctx);
}

// Answers without taking the sync lock, so the result is a hint that may be outdated at once. When
// the log cannot be read it says true, leaving the actual sync to deal with the problem.
bool mail_index_sync_have_any(struct mail_index *index, enum mail_index_sync_flags flags)
{
	(void)mail_index_refresh(index);
	struct mail_index_view *view = mail_index_view_open(index);
	const struct mail_index_header *hdr = mail_index_get_header(view);
	bool ret = false;

	if ((flags & MAIL_INDEX_SYNC_FLAG_DROP_RECENT) != 0 &&
	    hdr->first_recent_uid < hdr->next_uid)
		ret = true;
	else if ((flags & MAIL_INDEX_SYNC_FLAG_FLUSH_DIRTY) != 0 &&
		 (hdr->flags & MAIL_INDEX_HDR_FLAG_HAVE_DIRTY) != 0)
		ret = true;
	else if (index->log->head != NULL) {
		bool reset;
		// The largest values as end position mean reading to the end of the log.
		if (mail_transaction_log_view_set(view->log_view, hdr->log_file_seq,
						  hdr->log_file_tail_offset, (uint32_t)-1,
						  (uoff_t)-1, &reset) <= 0) {
			ret = true;
		} else {
			const struct mail_transaction_header *thdr;
			const void *tdata;
			int r;
			while ((r = mail_transaction_log_view_next(view->log_view, &thdr,
								   &tdata)) > 0) {
				if ((thdr->type & MAIL_TRANSACTION_EXTERNAL) != 0)
					continue;
				switch (thdr->type & MAIL_TRANSACTION_TYPE_MASK) {
				case MAIL_TRANSACTION_EXPUNGE:
				case MAIL_TRANSACTION_EXPUNGE | MAIL_TRANSACTION_EXPUNGE_PROT:
				case MAIL_TRANSACTION_FLAG_UPDATE:
				case MAIL_TRANSACTION_EXT_REC_UPDATE:
				case MAIL_TRANSACTION_KEYWORD_UPDATE:
				case MAIL_TRANSACTION_KEYWORD_RESET:
					ret = true;
					break;
				// Other types, appends among them, do not call for a sync by themselves.
				default:
					break;
				}
				if (ret)
					break;
			}
			if (r < 0)
				ret = true;
		}
	}
	mail_index_view_close(&view);
	return ret;
}

// Removes before adding, so a flag in both sets ends up set. Flags 0x03 with 0x01 removed and 0x08
// added give 0x0a.
void mail_index_sync_flags_apply(const struct mail_index_sync_rec *sync_rec, uint8_t *flags)
{
	i_assert(sync_rec->type == MAIL_INDEX_SYNC_TYPE_FLAGS);
	*flags = (uint8_t)((*flags & ~sync_rec->remove_flags) | sync_rec->add_flags);
}

// Treats the array as a set and returns whether it changed. Adding a keyword that is present,
// removing one that is absent or resetting an empty set returns false.
bool mail_index_sync_keywords_apply(const struct mail_index_sync_rec *sync_rec,
				    ARRAY_TYPE(keyword_indexes) *keywords)
{
	unsigned int count;
	const unsigned int *idx = array_get(keywords, &count);

	switch (sync_rec->type) {
	case MAIL_INDEX_SYNC_TYPE_KEYWORD_ADD:
		for (unsigned int i = 0; i < count; i++) {
			if (idx[i] == sync_rec->keyword_idx)
				return false;
		}
		array_append(keywords, &sync_rec->keyword_idx, 1);
		return true;
	case MAIL_INDEX_SYNC_TYPE_KEYWORD_REMOVE:
		for (unsigned int i = 0; i < count; i++) {
			if (idx[i] == sync_rec->keyword_idx) {
				// Stopping at the first match is enough because adding never creates duplicates.
				// It also avoids using idx after the array has changed.
				array_delete(keywords, i, 1);
				return true;
			}
		}
		return false;
	case MAIL_INDEX_SYNC_TYPE_KEYWORD_RESET:
		if (count == 0)
			return false;
		array_clear(keywords);
		return true;
	default:
		// Any other record type is a caller's mistake, so the process is stopped instead of
		// returning a value.
		i_panic("mail_index_sync_keywords_apply: not a keyword change");
	}
}
