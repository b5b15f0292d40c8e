// Shared helpers of the maildir driver: finding a message's file in new/ or cur/ while
// other processes rename it, recreating vanished mailbox directories, and new
// UIDVALIDITY values. Failures are critical storage errors.
#include "lib.h"
#include "mkdir-parents.h"
#include "mailbox-uidvalidity.h"
#include "maildir-storage.h"
#include "maildir-uidlist.h"

#include <cerrno>
#include <sys/stat.h>

// Gives the callback's result, or -2 when uid has no file name. A callback result of 0 means "not
// there": after new/ it leads on to cur/, since the file may have been moved since the list was
// read. Any other result from new/ ends the try.
static int maildir_file_do_try(struct maildir_mailbox *mbox, uint32_t uid,
			       maildir_file_do_func *callback, void *context)
{
	enum maildir_uidlist_rec_flag flags;
	const char *fname;
	int ret;

	fname = maildir_uidlist_lookup(mbox->uidlist, uid, &flags);
	if (fname == NULL)
		return -2;

	T_BEGIN {
		ret = 0;
		if ((flags & MAILDIR_UIDLIST_REC_FLAG_NEW_DIR) != 0)
			ret = callback(mbox, t_strconcat(mbox->path, "/new/", fname, NULL), context);
		if (ret == 0)
			ret = callback(mbox, t_strconcat(mbox->path, "/cur/", fname, NULL), context);
	} T_END;
	return ret;
}

// Stands in for the real callback once the retries are used up, only to record why. It never
// returns 0, so the first path tried decides the error. lstat() is needed because stat() would
// follow the link and fail with ENOENT for a dangling one.
static int do_racecheck(struct maildir_mailbox *mbox, const char *path, void *context ATTR_UNUSED)
{
	struct stat st;

	if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
		mail_storage_set_critical(&mbox->storage->storage,
			"Maildir: Symlink destination doesn't exist: %s", path);
		return -2;
	}
	mail_storage_set_critical(&mbox->storage->storage,
		"maildir_file_do(%s): Filename keeps changing", path);
	return -1;
}

int maildir_file_do(struct maildir_mailbox *mbox, uint32_t uid,
		    maildir_file_do_func *callback, void *context)
{
	int ret = maildir_file_do_try(mbox, uid, callback, context);

	// Only 0 repeats the loop: success, -1 and -2 (uid is no longer listed) all end it at once.
	for (unsigned int i = 0; i < MAILDIR_RESYNC_RETRY_COUNT && ret == 0; i++) {
		// another process renamed or moved the file: find its current name
		if (maildir_storage_sync_force(mbox, uid) < 0)
			return -1;
		ret = maildir_file_do_try(mbox, uid, callback, context);
	}
	if (ret == 0)
		ret = maildir_file_do_try(mbox, uid, do_racecheck, context);
	// -2 stays internal: callers get 0 both for an unknown uid and for a dangling symlink.
	return ret == -2 ? 0 : ret;
}

// 1 exists or created, 0 the mailbox is gone, -1 error.
static int maildir_create_missing(struct maildir_mailbox *mbox, const char *path)
{
	struct mailbox *box = &mbox->ibox.box;
	struct stat st;

	if (stat(path, &st) == 0)
		return 1;
	if (errno != ENOENT) {
		mail_storage_set_critical(box->storage, "stat(%s) failed: %m", path);
		return -1;
	}
	// EEXIST counts as success because another process may have created the directory since the
	// stat().
	if (mkdir_parents_chown(path, box->dir_create_mode, (uid_t)-1,
				box->file_create_gid) == 0 || errno == EEXIST)
		return 1;
	if (errno == ENOENT) {
		mailbox_set_deleted(box);
		return 0;
	}
	mail_storage_set_critical(box->storage, "mkdir(%s) failed: %m", path);
	return -1;
}

// True tells the caller to give up, as the mailbox is gone or an error was recorded. False means
// the directories now exist, so the failed operation can be tried again.
bool maildir_set_deleted(struct maildir_mailbox *mbox)
{
	struct mailbox *box = &mbox->ibox.box;
	struct mailbox_list *list = box->storage->list;
	const char *paths[5];
	unsigned int count = 0;
	struct stat st;

	// Must come before the creation below, which makes parents too and would bring a deleted
	// mailbox back.
	if (stat(mbox->path, &st) < 0) {
		if (errno == ENOENT)
			mailbox_set_deleted(box);
		else
			mail_storage_set_critical(box->storage, "stat(%s) failed: %m", mbox->path);
		return true;
	}
	paths[count++] = t_strconcat(mbox->path, "/cur", NULL);
	paths[count++] = t_strconcat(mbox->path, "/new", NULL);
	paths[count++] = t_strconcat(mbox->path, "/tmp", NULL);
	const char *control = mailbox_list_get_path(list, box->name, MAILBOX_LIST_PATH_TYPE_CONTROL);
	// A control directory equal to the mailbox path was already checked above. With the index
	// directory, at most five paths are filled.
	if (control != NULL && *control != '\0' && strcmp(control, mbox->path) != 0)
		paths[count++] = control;
	const char *index_dir = mailbox_list_get_path(list, box->name, MAILBOX_LIST_PATH_TYPE_INDEX);
	if (index_dir != NULL && *index_dir != '\0' && strcmp(index_dir, mbox->path) != 0)
		paths[count++] = index_dir;

	for (unsigned int i = 0; i < count; i++) {
		if (maildir_create_missing(mbox, paths[i]) <= 0)
			return true;
	}
	return false;
}

uint32_t maildir_get_uidvalidity_next(struct mail_storage *storage)
{
	// The path depends on the storage alone, so its mailboxes draw their values from one shared
	// file.
	const char *path = mailbox_list_get_path(storage->list, NULL,
						 MAILBOX_LIST_PATH_TYPE_CONTROL);

	return mailbox_uidvalidity_next(t_strconcat(path, "/" MAILDIR_UIDVALIDITY_FNAME, NULL));
}
