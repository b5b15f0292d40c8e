// Directory synchronisation of a maildir: the quick check that decides whether new/ or
// cur/ must be read, the scan that moves new messages to cur/ and feeds the UID list
// (repairing duplicate base names), the run that ties the UID list and the index
// together, and the forced run used when a message's file cannot be found.
// Directory errors are critical storage errors and fail the run.
#include "lib.h"
#include "ioloop.h"
#include "nfs-workarounds.h"
#include "maildir-uidlist.h"
#include "maildir-filename.h"
#include "maildir-sync.h"

#include <cerrno>
#include <cstddef>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

// a scan of new/ that moved more than this is repeated, at most this many times
#define MAILDIR_RENAME_RESCAN_COUNT 5
// Total number of passes over new/ in one run, the first one included. The limit keeps steady
// deliveries from holding the run, and the UID list lock with it, without end.
#define MAILDIR_SCAN_DIR_MAX_COUNT 6
#define MAILDIR_SYNC_TOUCH_SECS 10
#define MAILDIR_SYNC_NOTIFY_SECS 15
// a second name of one file is removed only when both are at least this old
#define MAILDIR_DUPLICATE_UNLINK_SECS 30

// State of one run. It lives on the data stack together with its two paths, so it must not outlive
// the T_BEGIN block in maildir_sync_run. The two sub-contexts are NULL until they are opened,
// which is how maildir_sync_deinit knows what is left to close.
struct maildir_sync_context {
	struct maildir_mailbox *mbox;
	const char *new_dir, *cur_dir;
	enum mailbox_sync_flags flags;
	time_t last_touch, last_notify;

	struct maildir_uidlist_sync_ctx *uidlist_sync_ctx;
	struct maildir_index_sync_context *index_sync_ctx;

	// Set when cur/ is not read or the lock is not held. A name missing from such a run is no
	// proof that the message is gone, so maildir_sync_index is told about it.
	bool partial:1;
	bool locked:1;
};

// Cheap enough to call from inside loops, because both actions wait for their interval to pass.
// With last_touch at 1000, a call at 1010 does nothing and a call at 1011 touches the lock.
void maildir_sync_notify(struct maildir_sync_context *ctx)
{
	time_t now;

	if (ctx == NULL)
		return;
	now = time(NULL);
	// The list's dot-lock settings treat a lock as stale after 120 seconds, so a long scan has to
	// renew it. The locked test is needed because maildir_uidlist_lock_touch asserts that the lock
	// is held.
	if (now - ctx->last_touch > MAILDIR_SYNC_TOUCH_SECS && ctx->locked) {
		(void)maildir_uidlist_lock_touch(ctx->mbox->uidlist);
		ctx->last_touch = now;
	}
	if (now - ctx->last_notify > MAILDIR_SYNC_NOTIFY_SECS) {
		struct mail_storage *storage = &ctx->mbox->storage->storage;
		if (storage->callbacks != NULL && storage->callbacks->notify_ok != NULL)
			storage->callbacks->notify_ok(&ctx->mbox->ibox.box, "Hang in there..",
						      storage->callback_context);
		ctx->last_notify = now;
	}
}

static struct maildir_sync_context *
maildir_sync_context_new(struct maildir_mailbox *mbox, enum mailbox_sync_flags flags)
{
	struct maildir_sync_context *ctx = t_new(struct maildir_sync_context, 1);

	ctx->mbox = mbox;
	ctx->new_dir = t_strconcat(mbox->path, "/new", NULL);
	ctx->cur_dir = t_strconcat(mbox->path, "/cur", NULL);
	ctx->last_touch = ioloop_time;
	ctx->last_notify = ioloop_time;
	ctx->flags = flags;
	return ctx;
}

// Closes what an early return from maildir_sync_context left open. An index synchronisation that
// is still open here belongs to a run that failed, so it is finished as failed and rolled back.
static void maildir_sync_deinit(struct maildir_sync_context *ctx)
{
	if (ctx->uidlist_sync_ctx != NULL)
		(void)maildir_uidlist_sync_deinit(&ctx->uidlist_sync_ctx);
	if (ctx->index_sync_ctx != NULL)
		(void)maildir_sync_index_finish(&ctx->index_sync_ctx, true, false);
}

// Handles the 0 that maildir_uidlist_sync_next gives for a second file with an already seen base
// name. A file that has vanished, or a pair left alone, counts as success. Just a rename that
// fails for another reason than ENOENT stops the scan; a failed unlink is reported and the scan
// goes on.
static int maildir_fix_duplicate(struct maildir_sync_context *ctx, const char *dir,
				 const char *fname2)
{
	struct maildir_mailbox *mbox = ctx->mbox;
	const char *fname1, *path1, *path2, *new_fname, *new_path;
	struct stat st1, st2;

	// The table is keyed by base name, so asking with the second name returns the full name of the
	// first. The entry must exist, because it is what made the second name a duplicate.
	fname1 = maildir_uidlist_sync_get_full_filename(ctx->uidlist_sync_ctx, fname2);
	i_assert(fname1 != NULL);

	path1 = t_strconcat(dir, "/", fname1, NULL);
	path2 = t_strconcat(dir, "/", fname2, NULL);
	if (stat(path1, &st1) < 0 || stat(path2, &st2) < 0)
		return 0;

	if (st1.st_ino != st2.st_ino || st1.st_dev != st2.st_dev) {
		// two different messages under one base: the second one gets its own
		new_fname = maildir_filename_generate();
		// The file goes back to new/ under its fresh name, so a later pass over new/ takes it as a
		// message of its own with its own UID.
		new_path = t_strconcat(mbox->path, "/new/", new_fname, NULL);
		if (rename(path2, new_path) == 0) {
			i_warning("Fixed a duplicate: %s -> %s", path2, new_fname);
		} else if (errno != ENOENT) {
			mail_storage_set_critical(&mbox->storage->storage,
				"Couldn't fix a duplicate: rename(%s, %s) failed: %m",
				path2, new_path);
			return -1;
		}
		return 0;
	}
	// one message under two names: drop the second once nobody is creating it
	if (st1.st_nlink > 1 && st1.st_nlink == st2.st_nlink &&
	    st1.st_ctime == st2.st_ctime &&
	    st1.st_ctime < ioloop_time - MAILDIR_DUPLICATE_UNLINK_SECS) {
		// Equal link counts above one and equal change times show that nothing touched the links
		// between the two stat calls. With ioloop_time at 1000, a ctime of 969 is old enough and
		// 970 is not.
		if (unlink(path2) < 0) {
			mail_storage_set_critical(&mbox->storage->storage,
						  "unlink(%s) failed: %m", path2);
		} else {
			i_warning("Unlinked a duplicate: %s", path2);
		}
	}
	return 0;
}

static DIR *maildir_opendir(struct maildir_sync_context *ctx, const char *path)
{
	// ENOENT is retried as long as maildir_set_deleted returns false, up to the retry count;
	// another error ends the loop at once. When the retries run out the mailbox is marked deleted
	// instead of raising a critical error.
	for (unsigned int i = 0;; i++) {
		DIR *dirp = opendir(path);
		if (dirp != NULL)
			return dirp;
		if (errno != ENOENT || i == MAILDIR_DELETE_RETRY_COUNT) {
			if (errno != ENOENT)
				mail_storage_set_critical(&ctx->mbox->storage->storage,
							  "opendir(%s) failed: %m", path);
			else
				mailbox_set_deleted(&ctx->mbox->ibox.box);
			return NULL;
		}
		if (maildir_set_deleted(ctx->mbox))
			return NULL;
	}
}

// Returns 1 when so many files were moved that new/ should be read again, 0 when done and -1 on
// failure. The UID list context must be open, since each accepted name goes straight into it.
static int maildir_scan_dir(struct maildir_sync_context *ctx, bool new_dir)
{
	struct maildir_mailbox *mbox = ctx->mbox;
	struct mail_storage *storage = &mbox->storage->storage;
	const char *path = new_dir ? ctx->new_dir : ctx->cur_dir;
	struct dirent *dp;
	struct stat st;
	unsigned int moves = 0, entries = 0;
	bool move_new, failed = false;
	time_t now;
	DIR *dirp;
	int ret;

	dirp = maildir_opendir(ctx, path);
	if (dirp == NULL)
		return -1;
	// The times are taken before the first entry is read. A message that arrives during the scan
	// then gives the directory a newer mtime than the recorded one, and the next quick check
	// notices it.
	if (fstat(dirfd(dirp), &st) < 0) {
		mail_storage_set_critical(storage, "fstat(%s) failed: %m", path);
		(void)closedir(dirp);
		return -1;
	}

	now = time(NULL);
	if (new_dir) {
		mbox->maildir_hdr.new_check_time = now;
		mbox->maildir_hdr.new_mtime = st.st_mtime;
		mbox->maildir_hdr.new_mtime_nsecs = st.st_mtim.tv_nsec;
	} else {
		mbox->maildir_hdr.cur_check_time = now;
		mbox->maildir_hdr.cur_mtime = st.st_mtime;
		mbox->maildir_hdr.cur_mtime_nsecs = st.st_mtim.tv_nsec;
	}

	// Without the UID list lock, new files could not be given UIDs in this run, so they stay in
	// new/ and are just listed. The same holds for a read-only mailbox and for one that must keep
	// its recent messages.
	move_new = new_dir && !mbox->ibox.readonly && !mbox->ibox.keep_recent && ctx->locked;

	errno = 0;
	while ((dp = readdir(dirp)) != NULL) {
		enum maildir_uidlist_rec_flag flags;

		if (dp->d_name[0] == '.')
			continue;
		if (++entries % 10000 == 0)
			maildir_sync_notify(ctx);

		flags = (enum maildir_uidlist_rec_flag)0;
		if (move_new) {
			T_BEGIN {
				const char *src = t_strconcat(ctx->new_dir, "/", dp->d_name, NULL);
				const char *dest = strchr(dp->d_name, MAILDIR_INFO_SEP) != NULL ?
					t_strconcat(ctx->cur_dir, "/", dp->d_name, NULL) :
					t_strconcat(ctx->cur_dir, "/", dp->d_name,
						    MAILDIR_FLAGS_FULL_SEP, NULL);
				if (rename(src, dest) == 0 || errno == ENOENT ||
				    errno == ENOTDIR || errno == ELOOP) {
					// ENOENT and friends: another process moved it first
					moves++;
					// The MOVED flag lets the later pass over cur/ meet this base name once more
					// without taking it for a duplicate.
					flags = MAILDIR_UIDLIST_REC_FLAG_MOVED |
						MAILDIR_UIDLIST_REC_FLAG_RECENT;
				} else if (MAILDIR_ERRNO_NOSPACE(errno) || errno == EACCES) {
					// no room or no right to move: leave the rest where it is
					move_new = false;
					// Clearing move_new does not end the loop: the entries that follow take the
					// other branch and are listed where they are.
					flags = MAILDIR_UIDLIST_REC_FLAG_NEW_DIR;
				} else {
					mail_storage_set_critical(storage,
						"rename(%s, %s) failed: %m", src, dest);
					flags = MAILDIR_UIDLIST_REC_FLAG_NEW_DIR;
				}
			} T_END;
			if (moves % 100 == 0 && moves > 0)
				maildir_sync_notify(ctx);
		} else if (new_dir) {
			flags = MAILDIR_UIDLIST_REC_FLAG_NEW_DIR | MAILDIR_UIDLIST_REC_FLAG_RECENT;
		}

		// 1 means the name was taken, 0 that its base name was already seen in this scan, and -1
		// that the list context has failed.
		ret = maildir_uidlist_sync_next(ctx->uidlist_sync_ctx, dp->d_name, flags);
		if (ret == 0) {
			T_BEGIN {
				ret = maildir_fix_duplicate(ctx, path, dp->d_name);
			} T_END;
		}
		if (ret < 0) {
			failed = true;
			break;
		}
		errno = 0;
	}
	// readdir returns NULL both at the end and on error, so errno, cleared before each call, tells
	// them apart. After a break it may hold a value from some other call, hence the test of
	// failed.
	if (!failed && errno != 0) {
		mail_storage_set_critical(storage, "readdir(%s) failed: %m", path);
		failed = true;
	}
	if (closedir(dirp) < 0) {
		mail_storage_set_critical(storage, "closedir(%s) failed: %m", path);
		failed = true;
	}
	if (moves > 0) {
		// the moves changed new/ and cur/ after our stat: look again next time
		if (new_dir)
			mbox->maildir_hdr.new_mtime = now;
		else
			mbox->maildir_hdr.cur_mtime = now;
	}
	if (failed)
		return -1;
	// Six moved files ask for another pass, five do not.
	return moves > MAILDIR_RENAME_RESCAN_COUNT ? 1 : 0;
}

int maildir_sync_header_refresh(struct maildir_mailbox *mbox)
{
	const void *data;
	size_t data_size;

	if (mail_index_refresh(mbox->ibox.index) < 0) {
		mail_storage_set_index_error(&mbox->ibox);
		return -1;
	}
	mail_index_get_header_ext(mbox->ibox.view, mbox->maildir_ext_id, &data, &data_size);
	// The stored header may be shorter than the structure; in that case the remaining fields keep
	// their present values.
	if (data_size > 0)
		memcpy(&mbox->maildir_hdr, data, I_MIN(data_size, sizeof(mbox->maildir_hdr)));
	return 0;
}

// A change in the same second as the check, or right after it, might not show in the mtime. With
// an mtime of 1000, a check at 1001 leaves the directory dirty and a check at 1002 does not.
static bool maildir_dir_is_dirty(uint32_t mtime, uint32_t check_time)
{
	return (time_t)mtime + 1 >= (time_t)check_time;
}

// A dirty directory is not read again at once unless undirty asks for it. With a check at 1001,
// the recheck is due when ioloop_time reaches 1003, because 1001 must be less than ioloop_time -
// 1.
static bool maildir_dir_need_recheck(uint32_t mtime, uint32_t check_time, bool undirty)
{
	return maildir_dir_is_dirty(mtime, check_time) &&
		(undirty || (time_t)check_time < ioloop_time - 1);
}

static int maildir_stat(struct maildir_mailbox *mbox, const char *path, struct stat *st_r)
{
	for (unsigned int i = 0;; i++) {
		if (nfs_safe_stat(path, st_r) == 0)
			return 0;
		// Follows the same rule as maildir_opendir: retry ENOENT while maildir_set_deleted returns
		// false, then mark the mailbox deleted.
		if (errno != ENOENT || i == MAILDIR_DELETE_RETRY_COUNT) {
			if (errno != ENOENT)
				mail_storage_set_critical(&mbox->storage->storage,
							  "stat(%s) failed: %m", path);
			else
				mailbox_set_deleted(&mbox->ibox.box);
			return -1;
		}
		if (maildir_set_deleted(mbox))
			return -1;
	}
}

static bool maildir_mtime_changed(const struct stat *st, uint32_t mtime, uint32_t nsecs)
{
	return (uint32_t)st->st_mtime != mtime || (uint32_t)st->st_mtim.tv_nsec != nsecs;
}

static int maildir_sync_quick_check(struct maildir_mailbox *mbox, bool undirty,
				    const char *new_dir, const char *cur_dir,
				    bool *new_changed_r, bool *cur_changed_r)
{
	struct maildir_index_header *hdr = &mbox->maildir_hdr;
	struct stat new_st, cur_st;
	bool refreshed = false, check_new = false, check_cur = false;

	*new_changed_r = *cur_changed_r = false;
	// Zero means that no scan is known to this process, or that a run without the lock reset the
	// times. If the index has none either, both directories must be read.
	if (hdr->new_mtime == 0) {
		if (maildir_sync_header_refresh(mbox) < 0)
			return -1;
		if (hdr->new_mtime == 0) {
			*new_changed_r = *cur_changed_r = true;
			return 0;
		}
	}

	check_new = maildir_dir_need_recheck(hdr->new_mtime, hdr->new_check_time, undirty);
	check_cur = maildir_dir_need_recheck(hdr->cur_mtime, hdr->cur_check_time, undirty);
	if (check_new || check_cur) {
		// another process may have scanned meanwhile
		if (maildir_sync_header_refresh(mbox) < 0)
			return -1;
		refreshed = true;
		*new_changed_r = maildir_dir_need_recheck(hdr->new_mtime, hdr->new_check_time,
							  undirty);
		*cur_changed_r = maildir_dir_need_recheck(hdr->cur_mtime, hdr->cur_check_time,
							  undirty);
		if (*new_changed_r && *cur_changed_r)
			return 0;
	}

	if (!*new_changed_r && maildir_stat(mbox, new_dir, &new_st) < 0)
		return -1;
	if (!*cur_changed_r && maildir_stat(mbox, cur_dir, &cur_st) < 0)
		return -1;

	for (;;) {
		// new_st and cur_st are filled just for a directory not yet known as changed. The order of
		// the operands therefore matters: the flag has to be tested before the stat result is
		// looked at.
		bool new_changed = *new_changed_r ||
			maildir_mtime_changed(&new_st, hdr->new_mtime, hdr->new_mtime_nsecs);
		bool cur_changed = *cur_changed_r ||
			maildir_mtime_changed(&cur_st, hdr->cur_mtime, hdr->cur_mtime_nsecs);
		// The loop runs at most twice, since refreshed is set before the second pass and the
		// answer of that pass stands.
		if ((new_changed || cur_changed) && !refreshed) {
			// the change may already be synchronised by another process
			if (maildir_sync_header_refresh(mbox) < 0)
				return -1;
			refreshed = true;
			continue;
		}
		*new_changed_r = new_changed;
		*cur_changed_r = cur_changed;
		return 0;
	}
}

int maildir_sync_is_synced(struct maildir_mailbox *mbox)
{
	bool new_changed, cur_changed;
	int ret;

	T_BEGIN {
		ret = maildir_sync_quick_check(mbox, false,
					       t_strconcat(mbox->path, "/new", NULL),
					       t_strconcat(mbox->path, "/cur", NULL),
					       &new_changed, &cur_changed);
	} T_END;
	if (ret < 0)
		return -1;
	return !new_changed && !cur_changed ? 1 : 0;
}

static int maildir_sync_context(struct maildir_sync_context *ctx, bool forced,
				uint32_t *find_uid, bool *lost_files_r)
{
	struct maildir_mailbox *mbox = ctx->mbox;
	enum maildir_uidlist_sync_flags sync_flags;
	bool new_changed, cur_changed;
	int ret;

	*lost_files_r = false;
	if (forced) {
		new_changed = cur_changed = true;
		sync_flags = MAILDIR_UIDLIST_SYNC_FORCE;
		if ((ctx->flags & MAILBOX_SYNC_FLAG_FAST) != 0)
			sync_flags |= MAILDIR_UIDLIST_SYNC_TRYLOCK;
	} else {
		if (maildir_sync_quick_check(mbox, (ctx->flags & MAILBOX_SYNC_FLAG_FULL_READ) != 0,
					     ctx->new_dir, ctx->cur_dir,
					     &new_changed, &cur_changed) < 0)
			return -1;
		if (!new_changed && !cur_changed) {
			if (!mbox->ibox.keep_recent) {
				if (maildir_uidlist_refresh(mbox->uidlist) < 0)
					return -1;
				const struct mail_index_header *hdr =
					mail_index_get_header(mbox->ibox.view);
				// Messages from first_recent_uid up to the next UID are still recent. With 5 and 8
				// these are UIDs 5 to 7, so a run is made although neither directory changed.
				if (hdr->first_recent_uid <
				    maildir_uidlist_get_next_uid(mbox->uidlist))
					new_changed = true;
			}
			if (!new_changed) {
				unsigned int flags = mbox->ibox.keep_recent ? 0 :
					MAIL_INDEX_SYNC_FLAG_DROP_RECENT;
				if (!mail_index_sync_have_any(mbox->ibox.index,
							      (enum mail_index_sync_flags)flags))
					return 0;
			}
		}
		// When cur/ is unchanged its files need not be listed again, and a partial synchronisation
		// adds the names from new/ to the list as it stands.
		if (cur_changed) {
			sync_flags = (enum maildir_uidlist_sync_flags)0;
			if ((ctx->flags & MAILBOX_SYNC_FLAG_FAST) != 0)
				sync_flags |= MAILDIR_UIDLIST_SYNC_TRYLOCK;
		} else {
			ctx->partial = true;
			sync_flags = MAILDIR_UIDLIST_SYNC_PARTIAL;
		}
	}

	// 0 means that the lock was not obtained. The run then ends without an error and leaves
	// *find_uid as it was, which maildir_storage_sync_force takes as a reason to try again.
	ret = maildir_uidlist_sync_init(mbox->uidlist, sync_flags, &ctx->uidlist_sync_ctx);
	if (ret <= 0)
		return ret < 0 ? -1 : 0;
	// A forced try-lock run is given a context even when the lock is busy, so whether the lock is
	// held has to be asked separately.
	ctx->locked = maildir_uidlist_is_locked(mbox->uidlist);
	if (!ctx->locked)
		ctx->partial = true;

	if (ctx->locked && !mbox->syncing_commit) {
		if (maildir_sync_index_begin(mbox, ctx, &ctx->index_sync_ctx) < 0)
			return -1;
	}

	if (new_changed || cur_changed) {
		for (unsigned int i = 0; i < MAILDIR_SCAN_DIR_MAX_COUNT; i++) {
			ret = maildir_scan_dir(ctx, true);
			if (ret < 0)
				return -1;
			if (ret == 0)
				break;
		}
		// cur/ is read after new/, never before it. In the other order, a file that another
		// process moved between the two reads would be missed in both directories.
		if (cur_changed && maildir_scan_dir(ctx, false) < 0)
			return -1;

		const struct mail_index_header *hdr = mail_index_get_header(mbox->ibox.view);
		uint32_t list_validity = maildir_uidlist_get_uid_validity(mbox->uidlist);
		if (hdr->uid_validity != 0 &&
		    (list_validity == hdr->uid_validity || list_validity == 0)) {
			// the index knows more than a list that was lost or just created
			maildir_uidlist_set_uid_validity(mbox->uidlist, hdr->uid_validity);
			maildir_uidlist_set_next_uid(mbox->uidlist, hdr->next_uid, false);
		}
		// The new files must have their UIDs, and the list must be written, before the index is
		// brought in line with it below.
		maildir_uidlist_sync_finish(ctx->uidlist_sync_ctx);
	}

	if (!ctx->locked) {
		// this run could not update the index: make the next one look again
		mbox->maildir_hdr.new_mtime = 0;
		mbox->maildir_hdr.cur_mtime = 0;
	}

	if (ctx->index_sync_ctx != NULL) {
		ret = maildir_sync_index(ctx->index_sync_ctx, ctx->partial);
		if (maildir_sync_index_finish(&ctx->index_sync_ctx, ret < 0, false) < 0)
			return -1;
		if (ret < 0)
			return -1;
		if (ret == 0)
			*lost_files_r = true;
		i_assert(maildir_uidlist_is_locked(mbox->uidlist));
	}

	// Zero tells the caller that there is nothing more to look for: the UID is not in the list, or
	// its file was seen. This has to come before the deinit, which clears the NONSYNCED flags it
	// depends on.
	if (find_uid != NULL && *find_uid != 0) {
		enum maildir_uidlist_rec_flag flags;
		if (maildir_uidlist_lookup_nosync(mbox->uidlist, *find_uid, &flags) == NULL ||
		    (flags & MAILDIR_UIDLIST_REC_FLAG_NONSYNCED) == 0)
			*find_uid = 0;
	}
	return maildir_uidlist_sync_deinit(&ctx->uidlist_sync_ctx);
}

static int maildir_sync_run(struct maildir_mailbox *mbox, enum mailbox_sync_flags flags,
			    bool forced, uint32_t *find_uid, bool *lost_files_r)
{
	int ret;

	T_BEGIN {
		struct maildir_sync_context *ctx = maildir_sync_context_new(mbox, flags);
		ret = maildir_sync_context(ctx, forced, find_uid, lost_files_r);
		maildir_sync_deinit(ctx);
	} T_END;
	return ret;
}

// The first run does not wait for the lock and can therefore add no files. uid still being set
// afterwards means that the file was not met, and the second run waits. With uid 0 there is one
// run at most.
int maildir_storage_sync_force(struct maildir_mailbox *mbox, uint32_t uid)
{
	bool lost_files;
	int ret;

	ret = maildir_sync_run(mbox, MAILBOX_SYNC_FLAG_FAST, true, &uid, &lost_files);
	if (ret == 0 && uid != 0) {
		// a busy lock kept the file unseen: wait for it this time
		ret = maildir_sync_run(mbox, (enum mailbox_sync_flags)0, true, &uid, &lost_files);
	}
	return ret < 0 ? -1 : 0;
}

struct mailbox_sync_context *maildir_storage_sync_init(struct mailbox *box,
						       enum mailbox_sync_flags flags)
{
	struct maildir_mailbox *mbox = (struct maildir_mailbox *)box;
	bool lost_files;
	int ret = 0;

	if (!box->opened)
		index_storage_mailbox_open(&mbox->ibox);

	if (index_mailbox_want_full_sync(&mbox->ibox, flags)) {
		ret = maildir_sync_run(mbox, flags, false, NULL, &lost_files);
		i_assert(!maildir_uidlist_is_locked(mbox->uidlist) || mbox->ibox.keep_locked);
		if (lost_files) {
			// files vanished from new/ behind our back: read everything again
			ret = maildir_storage_sync_force(mbox, 0);
		}
	}
	return index_mailbox_sync_init(box, flags, ret < 0);
}

static bool maildir_list_get_ext_id(struct maildir_storage *storage,
				    struct mail_index_view *view, uint32_t *ext_id_r)
{
	// The extension is registered once per storage object; (uint32_t)-1 marks it as not registered
	// yet.
	if (storage->maildir_list_ext_id == (uint32_t)-1) {
		storage->maildir_list_ext_id =
			mail_index_ext_register(mail_index_view_get_index(view), "maildir", 0,
						sizeof(struct maildir_list_index_record),
						alignof(uint32_t));
	}
	*ext_id_r = storage->maildir_list_ext_id;
	return true;
}

int maildir_list_index_has_changed(struct mailbox *box, struct mail_index_view *list_view,
				   uint32_t seq)
{
	struct maildir_mailbox *mbox = (struct maildir_mailbox *)box;
	struct maildir_list_index_record rec;
	const void *data;
	const char *path;
	struct stat st;
	uint32_t ext_id;
	bool expunged;

	(void)maildir_list_get_ext_id(mbox->storage, list_view, &ext_id);
	mail_index_lookup_ext(list_view, seq, ext_id, &data, &expunged);
	if (data == NULL || expunged)
		return 1;
	// record data need not be aligned for its type
	memcpy(&rec, data, sizeof(rec));
	// Zeros are what maildir_list_index_update_sync stores while a directory is dirty, so they
	// have to count as changed.
	if (rec.new_mtime == 0 || rec.cur_mtime == 0)
		return 1;

	path = t_strconcat(mbox->path, "/new", NULL);
	if (stat(path, &st) < 0) {
		mail_storage_set_critical(box->storage, "stat(%s) failed: %m", path);
		return -1;
	}
	if ((uint32_t)st.st_mtime != rec.new_mtime)
		return 1;
	path = t_strconcat(mbox->path, "/cur", NULL);
	if (stat(path, &st) < 0) {
		mail_storage_set_critical(box->storage, "stat(%s) failed: %m", path);
		return -1;
	}
	return (uint32_t)st.st_mtime != rec.cur_mtime ? 1 : 0;
}

int maildir_list_index_update_sync(struct mailbox *box, struct mail_index_transaction *trans,
				   uint32_t seq)
{
	struct maildir_mailbox *mbox = (struct maildir_mailbox *)box;
	const struct maildir_index_header *mhdr = &mbox->maildir_hdr;
	struct mail_index_view *list_view = mail_index_transaction_get_view(trans);
	struct maildir_list_index_record old_rec, new_rec;
	const void *data;
	uint32_t ext_id;
	bool expunged;

	(void)maildir_list_get_ext_id(mbox->storage, list_view, &ext_id);
	mail_index_lookup_ext(list_view, seq, ext_id, &data, &expunged);
	if (expunged)
		return 0;
	// record data need not be aligned for its type
	if (data != NULL)
		memcpy(&old_rec, data, sizeof(old_rec));

	memset(&new_rec, 0, sizeof(new_rec));
	// Times are published just when both directories are clean, because has_changed compares whole
	// seconds and could not see a second change within one.
	if (!maildir_dir_is_dirty(mhdr->new_mtime, mhdr->new_check_time) &&
	    !maildir_dir_is_dirty(mhdr->cur_mtime, mhdr->cur_check_time)) {
		new_rec.new_mtime = mhdr->new_mtime;
		new_rec.cur_mtime = mhdr->cur_mtime;
	}
	if (data == NULL || old_rec.new_mtime != new_rec.new_mtime ||
	    old_rec.cur_mtime != new_rec.cur_mtime)
		mail_index_update_ext(trans, seq, ext_id, &new_rec, NULL);
	return 0;
}
