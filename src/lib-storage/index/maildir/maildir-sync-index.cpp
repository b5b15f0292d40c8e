// The index side of maildir synchronisation: walks the UID list and the index together,
// appends new files, expunges messages whose files are gone, takes flags and keywords
// from file names, and writes the index's pending flag changes and expunges out to the
// files. Used by directory runs and by the save commit. Index failures are critical
// storage errors; a file that cannot be renamed keeps its new flags dirty in the index.
#include "lib.h"
#include "ioloop.h"
#include "array.h"
#include "index-sync-changes.h"
#include "maildir-uidlist.h"
#include "maildir-keywords.h"
#include "maildir-filename.h"
#include "maildir-sync.h"

#include <cerrno>
#include <cstddef>
#include <unistd.h>

#define MAILDIR_SYNC_NOTIFY_COUNT 100

// State of one index synchronisation. maildir_sync_index_begin() allocates it, the walk in
// maildir_sync_index() fills it, and maildir_sync_index_finish() frees it whether it commits or
// rolls back.
struct maildir_index_sync_context {
	struct maildir_mailbox *mbox;
	// May be NULL; begin then leaves the recent flags alone instead of asking the index to drop
	// them.
	struct maildir_sync_context *maildir_sync_ctx;

	// The view keeps the sequences from before this run. Expunges queued in trans don't shift
	// them, so the walk can go on counting seq upwards.
	struct mail_index_view *view;
	struct mail_index_sync_ctx *sync_ctx;
	struct maildir_keywords_sync_ctx *keywords_sync_ctx;
	struct mail_index_transaction *trans;

	// NULL until a reappeared file needs a new UID; closed at the end of the walk.
	struct maildir_uidlist_sync_ctx *uidlist_sync_ctx;
	struct index_sync_changes_context *sync_changes;

	// Scratch values for the file being handled, overwritten for each UID list record.
	enum mail_flags flags;
	ARRAY_TYPE(keyword_indexes) keywords;

	// The message being handled. The maildir_file_do() callbacks get just a path and this context,
	// so they take the message's identity from here.
	uint32_t seq, uid;
	unsigned int changes_count;

	// Set once a file was unlinked or renamed; the walk then moves the header's cur_mtime to the
	// current time.
	bool changed:1;
	// the UID list and the index disagreed about a file
	bool irregular:1;
};

struct maildir_keywords_sync_ctx *
maildir_sync_get_keywords_sync_ctx(struct maildir_index_sync_context *ctx)
{
	return ctx->keywords_sync_ctx;
}

static void maildir_index_sync_notify(struct maildir_index_sync_context *ctx)
{
	// Incrementing first makes the calls fall on changes 100, 200 and so on, not on the first one.
	if (++ctx->changes_count % MAILDIR_SYNC_NOTIFY_COUNT == 0)
		maildir_sync_notify(ctx->maildir_sync_ctx);
}

// Callback for maildir_file_do(). The index record is expunged after unlink() succeeded, so a
// message whose file could not be removed stays in the index. ENOENT answers 0, meaning not found
// under this path.
static int maildir_expunge(struct maildir_mailbox *mbox, const char *path, void *context)
{
	struct maildir_index_sync_context *ctx = (struct maildir_index_sync_context *)context;
	struct mailbox *box = &mbox->ibox.box;

	if (unlink(path) == 0) {
		if (box->v.sync_notify != NULL)
			box->v.sync_notify(box, ctx->uid, MAILBOX_SYNC_TYPE_EXPUNGE);
		mail_index_expunge(ctx->trans, ctx->seq);
		ctx->changed = true;
		return 1;
	}
	if (errno == ENOENT)
		return 0;
	mail_storage_set_critical(box->storage, "unlink(%s) failed: %m", path);
	return -1;
}

// Callback for maildir_file_do(). It takes the flags from the name in path rather than from
// ctx->flags, because the file may have been renamed since the UID list was read. The pending
// index changes are applied on top, and the result becomes the new name in the same directory.
static int maildir_sync_flags(struct maildir_mailbox *mbox, const char *path, void *context)
{
	struct maildir_index_sync_context *ctx = (struct maildir_index_sync_context *)context;
	struct mailbox *box = &mbox->ibox.box;
	const char *dir, *fname, *newfname, *newpath;
	enum mail_index_sync_type sync_type;
	enum mail_flags flags;
	uint8_t flags8;

	fname = strrchr(path, '/');
	i_assert(fname != NULL);
	// The slash stays with the directory: "/m/cur/12:2,S" splits into "/m/cur/" and "12:2,S", so
	// the new path is a plain concatenation.
	dir = t_strdup_until(path, fname + 1);
	fname++;

	array_clear(&ctx->keywords);
	maildir_filename_get_flags(ctx->keywords_sync_ctx, fname, &flags, &ctx->keywords);
	flags8 = (uint8_t)flags;
	index_sync_changes_apply(ctx->sync_changes, NULL, &flags8, &ctx->keywords, &sync_type);

	newfname = maildir_filename_set_flags(ctx->keywords_sync_ctx, fname,
					      (enum mail_flags)flags8, &ctx->keywords);
	newpath = t_strconcat(dir, newfname, NULL);
	if (rename(path, newpath) == 0) {
		if (box->v.sync_notify != NULL)
			box->v.sync_notify(box, ctx->uid, index_sync_type_convert(sync_type));
		ctx->changed = true;
		return 1;
	}
	if (errno == ENOENT)
		return 0;
	// A full disk, an exceeded quota or a missing permission is not reported as critical. The -1
	// makes maildir_sync_index_same() mark the message dirty, which keeps the change in the index.
	if (!MAILDIR_ERRNO_NOSPACE(errno) && errno != EACCES)
		mail_storage_set_critical(box->storage, "rename(%s, %s) failed: %m",
					  path, newpath);
	return -1;
}

// On success the caller owns *ctx_r and must hand it to maildir_sync_index_finish(). On failure
// nothing was allocated and *ctx_r is not set.
int maildir_sync_index_begin(struct maildir_mailbox *mbox,
			     struct maildir_sync_context *maildir_sync_ctx,
			     struct maildir_index_sync_context **ctx_r)
{
	struct maildir_index_sync_context *ctx;
	struct mail_index_sync_ctx *sync_ctx;
	struct mail_index_view *view;
	struct mail_index_transaction *trans;
	unsigned int sync_flags = 0;

	if (maildir_sync_ctx != NULL && !mbox->ibox.keep_recent)
		sync_flags |= MAIL_INDEX_SYNC_FLAG_DROP_RECENT;
	if (mail_index_sync_begin(mbox->ibox.index, &sync_ctx, &view, &trans,
				  (enum mail_index_sync_flags)sync_flags) < 0) {
		mail_storage_set_index_error(&mbox->ibox);
		return -1;
	}

	ctx = i_new(struct maildir_index_sync_context, 1);
	ctx->mbox = mbox;
	ctx->maildir_sync_ctx = maildir_sync_ctx;
	ctx->sync_ctx = sync_ctx;
	ctx->view = view;
	ctx->trans = trans;
	ctx->keywords_sync_ctx = maildir_keywords_sync_init(mbox->keywords, mbox->ibox.index);
	ctx->sync_changes = index_sync_changes_init(&mbox->ibox, sync_ctx, view, trans,
						    mbox->ibox.readonly);
	array_create(&ctx->keywords, default_pool, MAILDIR_MAX_KEYWORDS);
	*ctx_r = ctx;
	return 0;
}

// TRUE when the UID list may be read from the stored offset instead of from its start. On FALSE
// the contents of pos_r must not be used, as it may be unset or already filled.
bool maildir_sync_index_get_uidlist_position(struct maildir_index_sync_context *ctx,
					     struct maildir_uidlist_position *pos_r)
{
	const void *data;
	size_t size;
	uint32_t seq1, seq2;

	// A pending change can concern any message, also one whose record lies before the offset and
	// would be missing from a partly read list.
	if (mail_index_sync_have_more(ctx->sync_ctx))
		return false;
	mail_index_get_header_ext(ctx->view, ctx->mbox->uidlist_ext_id, &data, &size);
	if (size != sizeof(*pos_r))
		return false;
	memcpy(pos_r, data, sizeof(*pos_r));
	if (pos_r->last_uid == 0)
		return false;
	// messages the index lost since (a repair) come back only from a whole read
	if (!mail_index_lookup_seq_range(ctx->view, 1, pos_r->last_uid, &seq1, &seq2))
		seq2 = 0;
	// With last_uid 9 and head_count 5, the index must still hold five messages up to UID 9. If
	// one of them is gone, seq2 is 4 and the whole list is read.
	return seq2 == pos_r->head_count;
}

// Number of messages up to uid as the index will be after this transaction, or (unsigned int)-1
// when the walk met a disagreement and no count can vouch for the list. It needs ctx->trans, so
// call it before maildir_sync_index_finish().
unsigned int maildir_sync_index_count_upto(struct maildir_index_sync_context *ctx,
					   uint32_t uid)
{
	uint32_t seq1, seq2 = 0;

	if (ctx->irregular)
		return (unsigned int)-1;
	if (uid == 0)
		return 0;
	// ctx->view would miss the messages appended by this run and still count the expunged ones.
	struct mail_index_view *updated = mail_index_transaction_open_updated_view(ctx->trans);
	if (!mail_index_lookup_seq_range(updated, 1, uid, &seq1, &seq2))
		seq2 = 0;
	mail_index_view_close(&updated);
	return seq2;
}

static bool maildir_index_header_changed(const struct maildir_index_header *old_hdr,
					 size_t old_size,
					 const struct maildir_index_header *new_hdr)
{
	// Must come first: with no extension stored yet there is nothing of the right size to compare
	// with.
	if (old_size != sizeof(*old_hdr))
		return true;
	if (old_hdr->new_mtime != new_hdr->new_mtime ||
	    old_hdr->new_mtime_nsecs != new_hdr->new_mtime_nsecs ||
	    old_hdr->cur_mtime != new_hdr->cur_mtime ||
	    old_hdr->cur_mtime_nsecs != new_hdr->cur_mtime_nsecs ||
	    old_hdr->uidlist_mtime != new_hdr->uidlist_mtime ||
	    old_hdr->uidlist_mtime_nsecs != new_hdr->uidlist_mtime_nsecs ||
	    old_hdr->uidlist_size != new_hdr->uidlist_size)
		return true;
	// a change of dirtiness alone must reach other processes too
	bool old_new_dirty = old_hdr->new_mtime + 1 >= old_hdr->new_check_time;
	// A directory is dirty while its mtime is less than two seconds older than the check. For
	// mtime 1000, a check at 1001 is dirty and one at 1002 is not. Moving from 1001 to 1002
	// therefore writes the header, while 1002 to 1050 does not.
	bool new_new_dirty = new_hdr->new_mtime + 1 >= new_hdr->new_check_time;
	bool old_cur_dirty = old_hdr->cur_mtime + 1 >= old_hdr->cur_check_time;
	bool new_cur_dirty = new_hdr->cur_mtime + 1 >= new_hdr->cur_check_time;
	return old_new_dirty != new_new_dirty || old_cur_dirty != new_cur_dirty;
}

// Ends the synchronisation, frees the context and clears the caller's pointer on every path. A
// cancelled run returns 0 although its index changes are dropped; a failed run or a failed commit
// returns -1.
int maildir_sync_index_finish(struct maildir_index_sync_context **_ctx, bool failed,
			      bool cancel)
{
	struct maildir_index_sync_context *ctx = *_ctx;
	struct maildir_mailbox *mbox = ctx->mbox;
	int ret = failed ? -1 : 0;

	*_ctx = NULL;
	if (failed || cancel) {
		// This drops the index changes alone; files already renamed or unlinked stay as they are.
		mail_index_sync_rollback(&ctx->sync_ctx);
	} else {
		const void *data;
		size_t data_size;

		mail_index_get_header_ext(mbox->ibox.view, mbox->maildir_ext_id,
					  &data, &data_size);
		// Writing the header just when it matters keeps a run that found nothing new from adding
		// an update to the transaction.
		if (maildir_index_header_changed((const struct maildir_index_header *)data,
						 data_size, &mbox->maildir_hdr))
			mail_index_update_header_ext(ctx->trans, mbox->maildir_ext_id, 0,
						     &mbox->maildir_hdr,
						     sizeof(mbox->maildir_hdr));
		mbox->syncing_commit = true;
		if (mail_index_sync_commit(&ctx->sync_ctx) < 0) {
			mail_storage_set_index_error(&mbox->ibox);
			ret = -1;
		} else {
			mbox->ibox.commit_log_file_seq = 0;
			mbox->ibox.commit_log_file_offset = 0;
		}
		// Must be cleared after a failed commit as well, since maildir_sync_index() asserts that
		// it is unset.
		mbox->syncing_commit = false;
	}
	maildir_keywords_sync_deinit(&ctx->keywords_sync_ctx);
	index_sync_changes_deinit(&ctx->sync_changes);
	array_free(&ctx->keywords);
	i_free(ctx);
	return ret;
}

// Handles a file whose UID the index has already passed but does not hold, so it cannot be
// appended under that UID. The first sighting just marks the file; if a later walk finds it still
// marked, it gets a new UID.
static int maildir_handle_uid_insertion(struct maildir_index_sync_context *ctx,
					enum maildir_uidlist_rec_flag uflags,
					const char *filename, uint32_t uid)
{
	struct maildir_mailbox *mbox = ctx->mbox;

	ctx->irregular = true;
	if ((uflags & MAILDIR_UIDLIST_REC_FLAG_NONSYNCED) != 0)
		return 0;
	if ((uflags & MAILDIR_UIDLIST_REC_FLAG_RACING) == 0) {
		// the next run decides whether the file really is still there
		maildir_uidlist_add_flags(mbox->uidlist, filename,
					  MAILDIR_UIDLIST_REC_FLAG_RACING);
		// A check time of 0 makes cur/ count as dirty in maildir_index_header_changed().
		mbox->maildir_hdr.cur_check_time = 0;
		return 0;
	}
	// A result of 0 from the init counts as failure here too, because the steps below need the
	// context.
	if (ctx->uidlist_sync_ctx == NULL &&
	    maildir_uidlist_sync_init(mbox->uidlist, MAILDIR_UIDLIST_SYNC_PARTIAL |
				      MAILDIR_UIDLIST_SYNC_KEEP_STATE,
				      &ctx->uidlist_sync_ctx) <= 0)
		return -1;
	// Copied before the record is removed, so that the name no longer depends on the UID list's
	// own string.
	const char *name = t_strdup(filename);
	// Removing the record first is what detaches the name from its old UID. Of the old flags just
	// NEW_DIR is passed on, so the racing mark is not carried over.
	maildir_uidlist_sync_remove(ctx->uidlist_sync_ctx, name);
	if (maildir_uidlist_sync_next(ctx->uidlist_sync_ctx, name,
				      uflags & MAILDIR_UIDLIST_REC_FLAG_NEW_DIR) < 0)
		return -1;
	maildir_uidlist_sync_finish(ctx->uidlist_sync_ctx);
	i_warning("Maildir %s: Expunged message reappeared, giving a new UID "
		  "(old uid=%u, file=%s)", mbox->path, uid, name);
	return 0;
}

static void maildir_index_update_keywords(struct maildir_index_sync_context *ctx,
					  uint32_t seq)
{
	struct mail_keywords *kw =
		mail_index_keywords_create_from_indexes(ctx->mbox->ibox.index, &ctx->keywords);

	// Replacing means that keywords missing from ctx->keywords are removed; an empty array clears
	// them all.
	mail_index_update_keywords(ctx->trans, seq, MODIFY_REPLACE, kw);
	mail_index_keywords_free(&kw);
}

// Step d of the walk: the UID list and the index agree on uid at seq.
static int maildir_sync_index_same(struct maildir_index_sync_context *ctx,
				   const struct mail_index_record *rec,
				   enum maildir_uidlist_rec_flag uflags, bool *lost_new_r)
{
	struct maildir_mailbox *mbox = ctx->mbox;
	bool expunged;

	// Loads the pending changes of this UID, which index_sync_changes_have() and
	// maildir_sync_flags() then work on. An expunge is handled first and makes any flag change
	// pointless.
	index_sync_changes_read(ctx->sync_changes, ctx->uid, &expunged);
	if (expunged) {
		// the callback expunges seq when it unlinks; a file already gone is
		// expunged here, once
		int ret = maildir_file_do(mbox, ctx->uid, maildir_expunge, ctx);
		if (ret < 0)
			return -1;
		if (ret == 0)
			mail_index_expunge(ctx->trans, ctx->seq);
		maildir_index_sync_notify(ctx);
		return 0;
	}

	// The walk masked the private flags out of the file's flags. Taking the index's values instead
	// makes the comparison below see no difference in them, so they survive the replacing update.
	ctx->flags |= (enum mail_flags)(rec->flags & mbox->ibox.box.private_flags_mask);
	// ctx->flags still describes the name before the rename, so this branch returns before the
	// comparison that would put the old flags back into the index.
	if (index_sync_changes_have(ctx->sync_changes)) {
		if (maildir_file_do(mbox, ctx->uid, maildir_sync_flags, ctx) < 0) {
			// the file keeps its old name: remember that the index is ahead
			mail_index_update_flags(ctx->trans, ctx->seq, MODIFY_ADD,
						(enum mail_flags)MAIL_INDEX_MAIL_FLAG_DIRTY);
		}
		maildir_index_sync_notify(ctx);
		return 0;
	}
	if ((uflags & MAILDIR_UIDLIST_REC_FLAG_NONSYNCED) != 0) {
		if ((uflags & MAILDIR_UIDLIST_REC_FLAG_NEW_DIR) != 0)
			*lost_new_r = true;
		return 0;
	}
	// The index is ahead of the file name after an earlier failed rename; copying the name's flags
	// would lose that change.
	if ((rec->flags & MAIL_INDEX_MAIL_FLAG_DIRTY) != 0)
		return 0;

	if ((rec->flags & MAIL_FLAGS_NONRECENT) != (ctx->flags & MAIL_FLAGS_NONRECENT))
		mail_index_update_flags(ctx->trans, ctx->seq, MODIFY_REPLACE,
					(enum mail_flags)(ctx->flags & MAIL_FLAGS_NONRECENT));

	ARRAY_TYPE(keyword_indexes) idx_keywords;
	array_create(&idx_keywords, pool_datastack_create(), MAILDIR_MAX_KEYWORDS);
	mail_index_lookup_keywords(ctx->view, ctx->seq, &idx_keywords);
	if (!index_keyword_array_cmp(&ctx->keywords, &idx_keywords))
		maildir_index_update_keywords(ctx, ctx->seq);
	return 0;
}

// Merges two ascending sequences, the UID list and the index. With list UIDs 1, 3, 8 and index
// UIDs 1, 2, 3 and next UID 4, message 2 is expunged, 1 and 3 are compared, and 8 is appended.
// Returns 1 when complete, 0 when a file listed in new/ was not synced, -1 on error. The UID list
// must be locked.
int maildir_sync_index(struct maildir_index_sync_context *ctx, bool partial)
{
	struct maildir_mailbox *mbox = ctx->mbox;
	struct mail_index_view *view = ctx->view;
	struct maildir_uidlist_iter_ctx *iter;
	const struct mail_index_header *hdr;
	const struct mail_index_record *rec;
	enum maildir_uidlist_rec_flag uflags;
	const char *filename;
	uint32_t uid, prev_uid = 0, first_recent_uid, next_uid, hdr_next_uid;
	uint32_t uid_validity, list_validity, messages_count, recent_seq = 1;
	bool lost_new = false, reset = false;
	int ret = 0;

	i_assert(maildir_uidlist_is_locked(mbox->uidlist));
	i_assert(!mbox->syncing_commit);

	hdr = mail_index_get_header(view);
	uid_validity = hdr->uid_validity;
	list_validity = maildir_uidlist_get_uid_validity(mbox->uidlist);
	messages_count = mail_index_view_get_messages_count(view);
	hdr_next_uid = hdr->next_uid;
	first_recent_uid = hdr->first_recent_uid == 0 ? 1 : hdr->first_recent_uid;
	// A zero on either side means that no value is set yet, which is not a change.
	if (uid_validity != list_validity && uid_validity != 0 && list_validity != 0) {
		i_warning("Maildir %s: UIDVALIDITY changed (%u -> %u)",
			  mbox->path, uid_validity, list_validity);
		mail_index_reset(ctx->trans);
		index_mailbox_reset_uidvalidity(&mbox->ibox);
		// the whole list goes into the new index
		maildir_uidlist_refresh_from_end(mbox->uidlist);
		maildir_uidlist_set_next_uid(mbox->uidlist, 1, true);
		// Must precede the zeroing below. With 40 old messages this gives 41, so the recent range
		// set after the walk starts at the newly appended ones.
		recent_seq = messages_count + 1;
		messages_count = 0;
		hdr_next_uid = 1;
		first_recent_uid = 1;
		// Zero differs from the list's value, so the new UIDVALIDITY is written to the header at
		// the end.
		uid_validity = 0;
		reset = true;
	}
	next_uid = hdr_next_uid;

	mbox->syncing_commit = true;
	ctx->seq = 0;
	iter = maildir_uidlist_iter_init(mbox->uidlist);
	// a list read from a position holds only what follows it: the messages before are
	// the index's as they are
	uint32_t head_uid = maildir_uidlist_get_head_uid(mbox->uidlist), head_seq1, head_seq2;
	// If five messages lie at or below head_uid, the walk starts by comparing sequence 6. The
	// skipped ones are also out of reach of the final expunge loop, which starts after ctx->seq.
	if (head_uid != 0 &&
	    mail_index_lookup_seq_range(view, 1, head_uid, &head_seq1, &head_seq2))
		ctx->seq = head_seq2;
	while (ret == 0 && maildir_uidlist_iter_next(iter, &uid, &uflags, &filename)) T_BEGIN {
		// The merge passes each index message once, so it depends on strictly ascending UIDs.
		i_assert(uid > prev_uid);
		prev_uid = uid;

		array_clear(&ctx->keywords);
		maildir_filename_get_flags(ctx->keywords_sync_ctx, filename,
					   &ctx->flags, &ctx->keywords);
		ctx->flags &= ~mbox->ibox.box.private_flags_mask;
		ctx->uid = uid;
	again:
		ctx->seq++;
		if (ctx->seq > messages_count) {
			// Back to the last index message, so that the next list record takes this branch
			// again.
			ctx->seq--;
			// With next_uid 6, a missing UID 5 was already used and goes to the insertion handler,
			// while UID 8 is appended and next_uid becomes 9.
			if (uid < next_uid) {
				ret = maildir_handle_uid_insertion(ctx, uflags, filename, uid);
			} else {
				uint32_t seq;
				mail_index_append(ctx->trans, uid, &seq);
				mail_index_update_flags(ctx->trans, seq, MODIFY_REPLACE,
							ctx->flags);
				if (array_count(&ctx->keywords) > 0)
					maildir_index_update_keywords(ctx, seq);
				// Recent messages are described by one boundary. If UID 10 is recent and UID 11 is
				// not, the boundary moves to 12 and 10 no longer counts as recent.
				if ((uflags & MAILDIR_UIDLIST_REC_FLAG_RECENT) == 0 &&
				    uid >= first_recent_uid)
					first_recent_uid = uid + 1;
				next_uid = uid + 1;
			}
		} else {
			rec = mail_index_lookup(view, ctx->seq);
			if (rec->uid < uid) {
				// its file is gone
				mail_index_expunge(ctx->trans, ctx->seq);
				goto again;
			}
			if (rec->uid > uid) {
				// This index message has not been matched yet and must be compared with the next
				// list record.
				ctx->seq--;
				ret = maildir_handle_uid_insertion(ctx, uflags, filename, uid);
			} else {
				ret = maildir_sync_index_same(ctx, rec, uflags, &lost_new);
			}
		}
	} T_END;
	maildir_uidlist_iter_deinit(&iter);
	mbox->syncing_commit = false;

	// Index messages beyond the last list record have no file. A partial run can't conclude that,
	// and neither can a walk that stopped on an error, so both leave them.
	if (ret == 0 && !partial) {
		for (uint32_t seq = ctx->seq + 1; seq <= messages_count; seq++)
			mail_index_expunge(ctx->trans, seq);
	}

	if (ret == 0) {
		// Appended messages exist just in the updated view, and they are the ones likely to be
		// recent.
		struct mail_index_view *updated =
			mail_index_transaction_open_updated_view(ctx->trans);
		uint32_t seq1, seq2;
		if (mail_index_lookup_seq_range(updated, first_recent_uid, (uint32_t)-1,
						&seq1, &seq2)) {
			if (seq1 < recent_seq)
				seq1 = recent_seq;
			if (seq1 <= seq2)
				index_mailbox_set_recent_seq(&mbox->ibox, updated, seq1, seq2);
		}
		mail_index_view_close(&updated);
	}

	if (ctx->uidlist_sync_ctx != NULL &&
	    maildir_uidlist_sync_deinit(&ctx->uidlist_sync_ctx) < 0)
		ret = -1;
	// UID 0 with type 0 follows the per-message notifications, also after an error.
	if (mbox->ibox.box.v.sync_notify != NULL)
		mbox->ibox.box.v.sync_notify(&mbox->ibox.box, 0, (enum mailbox_sync_type)0);
	if (ctx->changed)
		mbox->maildir_hdr.cur_mtime = time(NULL);
	if (ret < 0)
		return -1;
	if (lost_new)
		ctx->irregular = true;

	if (list_validity == 0 || reset) {
		if (list_validity == 0) {
			// The index's value is kept if it has one, so clients' UIDs stay valid; a new one is
			// generated when both sides have none.
			list_validity = uid_validity != 0 ? uid_validity :
				maildir_get_uidvalidity_next(mbox->ibox.box.storage);
			maildir_uidlist_set_uid_validity(mbox->uidlist, list_validity);
		}
	}
	maildir_uidlist_set_next_uid(mbox->uidlist, next_uid, false);

	if (uid_validity != list_validity) {
		mail_index_update_header(ctx->trans,
					 offsetof(struct mail_index_header, uid_validity),
					 &list_validity, sizeof(list_validity), true);
	}
	// Read back from the list, which may be ahead of the walk. The header is raised to it but not
	// lowered.
	uint32_t list_next_uid = maildir_uidlist_get_next_uid(mbox->uidlist);
	if (list_next_uid > hdr_next_uid) {
		mail_index_update_header(ctx->trans,
					 offsetof(struct mail_index_header, next_uid),
					 &list_next_uid, sizeof(list_next_uid), false);
	}
	// After a reset the old header's value may be higher than the new one, so the comparison alone
	// would miss the update.
	if (reset || first_recent_uid > hdr->first_recent_uid) {
		i_assert(reset || first_recent_uid >= hdr->first_recent_uid);
		mail_index_update_header(ctx->trans,
					 offsetof(struct mail_index_header, first_recent_uid),
					 &first_recent_uid, sizeof(first_recent_uid), false);
	}
	return lost_new ? 0 : 1;
}
