// The maildir storage class and its mailboxes: storage creation from the location, the
// hooks over the mailbox list (delete, rename, name checks, listing), opening and
// creating mailboxes with their cur/, new/ and tmp/, the cleanup of old tmp/ files,
// closing and change notification. Failures are recorded on the storage or the list
// and give -1/NULL; a failure to clean up after a delete is only logged.
#include "lib.h"
#include "ioloop.h"
#include "mkdir-parents.h"
#include "unlink-directory.h"
#include "unlink-old-files.h"
#include "mail-namespace.h"
#include "mail-user.h"
#include "index-mail.h"
#include "maildir-uidlist.h"
#include "maildir-keywords.h"
#include "maildir-sync.h"
#include "maildir-save.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define MAILDIR_PLUSPLUS_DRIVER_NAME "maildir++"
#define MAILDIR_TRASH_REMOVE_SECS 3600
#define MAILDIR_TRASH_RETRY_COUNT 5

// Declared ahead of its definition at the end, because maildir_open needs its address while the
// table itself points at functions that come after maildir_open.
extern struct mailbox maildir_mailbox;

MODULE_CONTEXT_DEFINE(maildir_mailbox_list_module, &mailbox_list_module_register);
static MODULE_CONTEXT_DEFINE_INIT(maildir_mailbox_list_module, &mailbox_list_module_register);

// The storage registers itself as the list's module context in maildir_create, so this only casts
// the pointer back. The list hooks rely on it to reach the saved original functions in
// list_module_ctx.super, so it works only on a list that went through maildir_create.
static struct maildir_storage *maildir_list_get_storage(struct mailbox_list *list)
{
	return (struct maildir_storage *)MODULE_CONTEXT(list, maildir_mailbox_list_module);
}

static struct mail_storage *maildir_alloc(void)
{
	return index_storage_alloc_class(&maildir_storage, "maildir storage",
					 sizeof(struct maildir_storage));
}

// The match is exact and case-sensitive: "cur" is internal, while "Cur" and "current" are not.
bool maildir_is_internal_name(const char *name)
{
	return strcmp(name, "cur") == 0 || strcmp(name, "new") == 0 ||
		strcmp(name, "tmp") == 0;
}

static bool maildir_is_valid_existing_name(struct mailbox_list *list, const char *name)
{
	struct maildir_storage *storage = maildir_list_get_storage(list);
	const char *p;

	if (!storage->list_module_ctx.super.is_valid_existing_name(list, name))
		return false;
	// Only the last component is tested here: "work/cur" is refused but "cur/work" gets through.
	// The check for new names is stricter and looks at the components one by one.
	p = strrchr(name, '/');
	return !maildir_is_internal_name(p == NULL ? name : p + 1);
}

static bool maildir_is_valid_create_name(struct mailbox_list *list, const char *name)
{
	struct maildir_storage *storage = maildir_list_get_storage(list);
	bool ret = true;

	if (!storage->list_module_ctx.super.is_valid_create_name(list, name))
		return false;
	// The split parts live in this data stack frame. The loop therefore leaves with break and a
	// result variable; a return from inside would skip T_END and leave the frame open.
	T_BEGIN {
		const char *const *parts = t_strsplit(name, "/");
		for (; *parts != NULL; parts++) {
			if (maildir_is_internal_name(*parts)) {
				ret = false;
				break;
			}
		}
	} T_END;
	return ret;
}

// Builds a path directly under the list's root directory, with the separator twice before the
// name. Being inside the root lets a mailbox be moved there with a plain rename. The string is on
// the data stack, so it lasts only as long as the caller's frame.
static const char *maildir_trash_path(struct mailbox_list *list)
{
	char sep = mailbox_list_get_hierarchy_sep(list);

	return t_strdup_printf("%s/%c%c" MAILDIR_TRASH_DIR_NAME,
			       mailbox_list_get_path(list, NULL, MAILBOX_LIST_PATH_TYPE_DIR),
			       sep, sep);
}

// Returns 1 for a mailbox and 0 for an entry that isn't one, with the reason in flags_r. The
// decision goes from cheap to costly: the name, then the type that the directory read gave, and a
// stat only when those don't settle it.
static int maildirplusplus_iter_is_mailbox(struct mailbox_list_iterate_context *ctx,
					   const char *dir, const char *fname,
					   const char *mailbox_name ATTR_UNUSED,
					   enum mailbox_list_file_type type,
					   enum mailbox_info_flags *flags_r)
{
	struct maildir_storage *storage = maildir_list_get_storage(ctx->list);
	char sep = mailbox_list_get_hierarchy_sep(ctx->list);
	struct stat st;
	const char *path;

	if (fname[0] != '\0' && fname[1] == sep &&
	    strcmp(fname + 2, MAILDIR_TRASH_DIR_NAME) == 0) {
		// a delete left this behind: give it an hour, then finish it
		path = t_strdup_printf("%s/%s", dir, fname);
		// With an mtime of 1000, the removal starts once ioloop_time is past 4600. Until then the
		// directory is just hidden, as the process that renamed it may still be emptying it.
		if (stat(path, &st) == 0 && st.st_mtime < ioloop_time - MAILDIR_TRASH_REMOVE_SECS) {
			// ENOENT is no error here: another process may have finished the same removal between
			// the stat and this call.
			if (unlink_directory(path, true) < 0 && errno != ENOENT)
				i_error("unlink_directory(%s) failed: %m", path);
		}
		*flags_r = MAILBOX_NONEXISTENT;
		return 0;
	}
	switch (type) {
	case MAILBOX_LIST_FILE_TYPE_DIR:
		return 1;
	case MAILBOX_LIST_FILE_TYPE_FILE:
	case MAILBOX_LIST_FILE_TYPE_OTHER:
		*flags_r = MAILBOX_NOSELECT;
		return 0;
	// A symlink may point at a directory and an unknown type says nothing, so both go on to the
	// checks below.
	case MAILBOX_LIST_FILE_TYPE_UNKNOWN:
	case MAILBOX_LIST_FILE_TYPE_SYMLINK:
		break;
	}
	// Without stat_dirs the entry is taken for a mailbox unseen, which saves a stat per entry in a
	// long listing. An empty name and ".nfs" names are still checked on disk.
	if (!storage->stat_dirs && *fname != '\0' && strncmp(fname, ".nfs", 4) != 0)
		return 1;

	// An empty fname stands for dir itself, and the test is then whether it has a cur/ below it.
	path = *fname == '\0' ? t_strdup_printf("%s/cur", dir) :
		t_strdup_printf("%s/%s", dir, fname);
	if (stat(path, &st) < 0) {
		*flags_r = errno == ENOENT ? MAILBOX_NONEXISTENT : MAILBOX_NOSELECT;
		return 0;
	}
	if (S_ISDIR(st.st_mode))
		return 1;
	*flags_r = strncmp(fname, ".nfs", 4) == 0 ? MAILBOX_NONEXISTENT : MAILBOX_NOSELECT;
	return 0;
}

// Used for layouts other than Maildir++. There cur, new and tmp can turn up next to child
// mailboxes in a listing, so they are hidden by name before anything is read from disk.
static int maildir_list_iter_is_mailbox(struct mailbox_list_iterate_context *ctx ATTR_UNUSED,
					const char *dir, const char *fname,
					const char *mailbox_name ATTR_UNUSED,
					enum mailbox_list_file_type type,
					enum mailbox_info_flags *flags_r)
{
	struct stat st;
	const char *path;

	if (maildir_is_internal_name(fname)) {
		*flags_r = MAILBOX_NONEXISTENT;
		return 0;
	}
	if (type == MAILBOX_LIST_FILE_TYPE_FILE || type == MAILBOX_LIST_FILE_TYPE_OTHER) {
		*flags_r = MAILBOX_NOSELECT;
		return 0;
	}
	path = t_strdup_printf("%s/%s", dir, fname);
	if (stat(path, &st) == 0) {
		if (S_ISDIR(st.st_mode))
			return 1;
		*flags_r = strncmp(fname, ".nfs", 4) == 0 ? MAILBOX_NONEXISTENT :
			MAILBOX_NOSELECT;
		return 0;
	}
	*flags_r = MAILBOX_NOSELECT;
	return errno == ENOENT ? 1 : 0;
}

// cur/, new/ and tmp/ go whole; other directories are child mailboxes and stay.
static int maildir_delete_entry(struct mailbox_list *list, const char *path, const char *fname)
{
	// Returns 1 when the entry was removed, 0 when it was left or already gone, -1 on error.
	// Calling unlink() on a directory fails with EISDIR or EPERM depending on the system, and that
	// failure is what keeps child mailboxes in place.
	int ret = maildir_is_internal_name(fname) ? unlink_directory(path, true) : unlink(path);

	if (ret == 0)
		return 1;
	if (errno == ENOENT || errno == EPERM || errno == EISDIR)
		return 0;
	mailbox_list_set_critical(list, "unlink_directory(%s) failed: %m", path);
	return -1;
}

// Renames the mailbox to the trash path and then empties the trash. Both steps use one fixed trash
// directory, so leftovers from an earlier delete, or another process deleting at the same time,
// can block the rename; the loop clears the directory and tries again.
static int maildir_delete_to_trash(struct mailbox_list *list, const char *path,
				   const char *name)
{
	const char *trash_dir = maildir_trash_path(list);
	unsigned int count = 0;

	// the rename marks the mailbox deleted at once; the removal may take its time
	while (rename(path, trash_dir) < 0) {
		if (errno == ENOENT) {
			mailbox_list_set_error(list, MAIL_ERROR_NOTFOUND,
				t_strdup_printf("Mailbox doesn't exist: %s", name));
			return -1;
		}
		// These errors mean that the trash directory is in the way; rename() replaces a directory
		// only when it is empty. Other errors won't be cured by clearing it.
		if (errno != EEXIST && errno != ENOTEMPTY && errno != EBUSY) {
			mailbox_list_set_critical(list, "rename(%s, %s) failed: %m",
						  path, trash_dir);
			return -1;
		}
		// ENOTEMPTY means that something was added while the directory was being removed, so it is
		// worth another round. Four such failures bring count to 4 and go on; the fifth makes it 5
		// and gives up. Any other error ends the loop at once.
		if (unlink_directory(trash_dir, true) < 0 &&
		    (errno != ENOTEMPTY || ++count >= MAILDIR_TRASH_RETRY_COUNT)) {
			mailbox_list_set_critical(list, "unlink_directory(%s) failed: %m",
						  trash_dir);
			return -1;
		}
	}
	// The mailbox is already gone under its own name, so a failure here doesn't change the result.
	// What remains is picked up by maildirplusplus_iter_is_mailbox in a later listing.
	if (unlink_directory(trash_dir, true) < 0 && errno != ENOTEMPTY)
		mailbox_list_set_critical(list, "unlink_directory(%s) failed: %m", trash_dir);
	return 0;
}

static int maildir_list_delete_mailbox(struct mailbox_list *list, const char *name)
{
	struct maildir_storage *storage = maildir_list_get_storage(list);
	const char *path;
	struct stat st;

	index_storage_destroy_unrefed();
	// The list's own delete runs first and can stop the operation; the code below deals with the
	// maildir itself.
	if (storage->list_module_ctx.super.delete_mailbox(list, name) < 0)
		return -1;

	path = mailbox_list_get_path(list, name, MAILBOX_LIST_PATH_TYPE_MAILBOX);
	// lstat() doesn't follow links, so a mailbox that is a symlink takes the unlink branch below:
	// the link goes and the maildir it points to stays.
	if (lstat(path, &st) < 0) {
		if (errno == ENOENT) {
			mailbox_list_set_error(list, MAIL_ERROR_NOTFOUND,
				t_strdup_printf("Mailbox doesn't exist: %s", name));
		} else {
			mailbox_list_set_critical(list, "lstat(%s) failed: %m", path);
		}
		return -1;
	}
	if (!S_ISDIR(st.st_mode)) {
		if (unlink(path) < 0 && errno != ENOENT) {
			mailbox_list_set_critical(list, "unlink(%s) failed: %m", path);
			return -1;
		}
		return 0;
	}
	// The name alone doesn't decide. INBOX is protected when its path is the root itself, because
	// deleting that directory would take the other mailboxes with it; an INBOX in a directory of
	// its own passes.
	if (strcmp(name, "INBOX") == 0 &&
	    strcmp(path, mailbox_list_get_path(list, NULL, MAILBOX_LIST_PATH_TYPE_MAILBOX)) == 0) {
		mailbox_list_set_error(list, MAIL_ERROR_NOTPOSSIBLE, "INBOX can't be deleted.");
		return -1;
	}
	// With full filesystem access, a name starting with '/' or '~' can lie outside the root,
	// perhaps on another filesystem where rename() into the trash can't work. Those names, and
	// other layouts, are deleted in place.
	if (strcmp(mailbox_list_get_driver_name(list), MAILDIR_PLUSPLUS_DRIVER_NAME) == 0 &&
	    !((mailbox_list_get_flags(list) & MAILBOX_LIST_FLAG_FULL_FS_ACCESS) != 0 &&
	      (*name == '/' || *name == '~')))
		return maildir_delete_to_trash(list, path, name);
	// maildir_delete_entry is called back for the directory's entries. A result of 0 is reported
	// as a missing mailbox.
	int ret = index_storage_delete_nonrecursive(list, path, name, maildir_delete_entry);
	if (ret == 0) {
		mailbox_list_set_error(list, MAIL_ERROR_NOTFOUND,
				       t_strdup_printf("Mailbox doesn't exist: %s", name));
	}
	return ret > 0 ? 0 : -1;
}

static int maildir_list_rename_mailbox(struct mailbox_list *list, const char *oldname,
				       const char *newname)
{
	struct maildir_storage *storage = maildir_list_get_storage(list);

	// Renaming an INBOX that is the root directory would move the whole mail tree, so it is
	// refused; an INBOX with a separate path goes on to the list's own rename.
	if (strcmp(oldname, "INBOX") == 0 &&
	    strcmp(mailbox_list_get_path(list, oldname, MAILBOX_LIST_PATH_TYPE_MAILBOX),
		   mailbox_list_get_path(list, NULL, MAILBOX_LIST_PATH_TYPE_MAILBOX)) == 0) {
		mailbox_list_set_error(list, MAIL_ERROR_NOTPOSSIBLE,
				       "Renaming INBOX isn't supported.");
		return -1;
	}
	return storage->list_module_ctx.super.rename_mailbox(list, oldname, newname);
}

// Returns the root to use when no location was given, or NULL when neither candidate is
// accessible. The result may be on the data stack, so it must be used or copied within the
// caller's frame.
static const char *maildir_find_root(struct mail_storage *_storage, bool debug)
{
	const char *root = NULL, *home = _storage->ns->user->home, *path;

	if (home != NULL) {
		path = t_strconcat(home, "/Maildir", NULL);
		if (access(path, R_OK | W_OK | X_OK) == 0) {
			if (debug)
				i_info("maildir: root exists (%s)", path);
			root = path;
		} else if (debug) {
			i_info("maildir: access(%s, rwx): failed: %m", path);
		}
	} else if (debug) {
		i_info("maildir: Home directory not set");
	}
	// Tested last so that it overrides a Maildir found in the home directory: after a chroot, the
	// maildir is the filesystem root.
	if (access("/cur", R_OK | W_OK | X_OK) == 0) {
		if (debug)
			i_info("maildir: /cur exists, assuming chroot");
		root = "/";
	}
	return root;
}

// Returns 0, or -1 with a message in error_r. The work has a fixed order: settle the settings,
// allocate the list, install the hooks, register the storage as context, and then initialise the
// list.
static int maildir_create(struct mail_storage *_storage, const char *data, const char **error_r)
{
	struct maildir_storage *storage = (struct maildir_storage *)_storage;
	enum mail_storage_flags flags = _storage->flags;
	bool debug = (flags & MAIL_STORAGE_FLAG_DEBUG) != 0;
	struct mailbox_list_settings list_set;
	struct mailbox_list *list;
	// Only a default: the location string can replace it during parsing, so later code compares
	// layout and doesn't assume Maildir++.
	const char *layout = MAILDIR_PLUSPLUS_DRIVER_NAME;
	struct stat st;

	memset(&list_set, 0, sizeof(list_set));
	list_set.subscription_fname = "subscriptions";
	list_set.maildir_name = "";

	if (data != NULL && *data != '\0') {
		if (debug)
			i_info("maildir: data=%s", data);
		if (mailbox_list_settings_parse(data, &list_set, _storage->ns, &layout, NULL,
						error_r) < 0)
			return -1;
	} else {
		if ((flags & MAIL_STORAGE_FLAG_NO_AUTODETECTION) != 0) {
			*error_r = "Root mail directory not given";
			return -1;
		}
		list_set.root_dir = maildir_find_root(_storage, debug);
	}
	if (list_set.root_dir == NULL || *list_set.root_dir == '\0') {
		if (debug)
			i_info("maildir: couldn't find root dir");
		*error_r = "Root mail directory not given";
		return -1;
	}
	// This makes INBOX and the root the same path, the case that the delete and rename hooks
	// compare for and refuse.
	if (list_set.inbox_path == NULL && strcmp(layout, MAILDIR_PLUSPLUS_DRIVER_NAME) == 0 &&
	    (_storage->ns->flags & NAMESPACE_FLAG_INBOX) != 0)
		list_set.inbox_path = list_set.root_dir;

	// A missing root is an error only when automatic creation is off. Otherwise it passes here,
	// and directories are made with their parents when a mailbox is opened or created.
	if ((flags & MAIL_STORAGE_FLAG_NO_AUTOCREATE) != 0 && stat(list_set.root_dir, &st) < 0) {
		if (errno == EACCES)
			*error_r = mail_storage_eacces_msg("stat", list_set.root_dir);
		else if (errno == ENOENT)
			*error_r = t_strdup_printf("Root mail directory doesn't exist: %s",
						   list_set.root_dir);
		else
			*error_r = t_strdup_printf("stat(%s) failed: %m", list_set.root_dir);
		return -1;
	}

	// The address of super is handed over before the function table is changed below. It must hold
	// the original functions; if it were filled after the overrides, a hook calling super would
	// call itself.
	if (index_storage_list_alloc(_storage, layout, &storage->list_module_ctx.super,
				     error_r) < 0)
		return -1;
	list = _storage->list;
	list->v.delete_mailbox = maildir_list_delete_mailbox;
	list->v.rename_mailbox = maildir_list_rename_mailbox;
	if (strcmp(layout, MAILDIR_PLUSPLUS_DRIVER_NAME) == 0) {
		list->v.iter_is_mailbox = maildirplusplus_iter_is_mailbox;
	} else {
		list->v.iter_is_mailbox = maildir_list_iter_is_mailbox;
		list->v.is_valid_existing_name = maildir_is_valid_existing_name;
		list->v.is_valid_create_name = maildir_is_valid_create_name;
	}
	storage->maildir_list_ext_id = (uint32_t)-1;
	// The hooks find the storage through this context, so it has to be set before the list is put
	// to use.
	MODULE_CONTEXT_SET_SELF(list, maildir_mailbox_list_module,
				(union mailbox_list_module_context *)storage);

	index_storage_list_init(_storage, &list_set, (enum mailbox_list_flags)0);

	// Only the presence of these variables counts: setting one to "no" or to nothing still turns
	// the option on.
	storage->copy_with_hardlinks = getenv("MAILDIR_COPY_WITH_HARDLINKS") != NULL;
	storage->copy_preserve_filename = getenv("MAILDIR_COPY_PRESERVE_FILENAME") != NULL;
	storage->stat_dirs = getenv("MAILDIR_STAT_DIRS") != NULL;
	// Copied into the storage's pool, since the prefix must outlive this call. Without a control
	// directory it starts with "tmp/", which puts temporary files in the mailbox's tmp/.
	storage->temp_prefix = list_set.control_dir != NULL ?
		p_strdup(_storage->pool, mailbox_list_get_temp_prefix(list)) :
		p_strconcat(_storage->pool, "tmp/", mailbox_list_get_temp_prefix(list), NULL);
	return 0;
}

// Takes the part before the first ':' as the root: "/srv/m:INDEX=/x" leads to a stat of
// "/srv/m/cur". A miss is not an error and is only logged when debugging.
static bool maildir_autodetect(const char *data, enum mail_storage_flags flags)
{
	bool debug = (flags & MAIL_STORAGE_FLAG_DEBUG) != 0;
	struct stat st;
	const char *path, *p = strchr(data, ':');

	path = t_strconcat(p == NULL ? data : t_strdup_until(data, p), "/cur", NULL);
	if (stat(path, &st) < 0) {
		if (debug)
			i_info("maildir autodetect: stat(%s) failed: %m", path);
		return false;
	}
	if (!S_ISDIR(st.st_mode)) {
		if (debug)
			i_info("maildir autodetect: %s not a directory", path);
		return false;
	}
	return true;
}

// 1 tmp/ exists (and was cleaned when due), 0 no tmp/, -1 error.
static int maildir_check_tmp(struct mail_storage *storage, const char *dir)
{
	const char *path = t_strconcat(dir, "/tmp", NULL);
	struct stat st;

	if (stat(path, &st) < 0) {
		if (errno == ENOENT)
			return 0;
		if (errno == EACCES)
			mail_storage_set_critical(storage, "%s", mail_storage_eacces_msg("stat", path));
		else
			mail_storage_set_critical(storage, "stat(%s) failed: %m", path);
		return -1;
	}
	// Reading the directory updates its atime, and adding or removing files its ctime. An atime
	// more than MAILDIR_TMP_DELETE_SECS past the ctime means it was read after its newest file had
	// become old enough to delete, so nothing is due until the ctime changes. The second test
	// limits how often the scan runs.
	if (st.st_atime <= st.st_ctime + MAILDIR_TMP_DELETE_SECS &&
	    st.st_atime < ioloop_time - MAILDIR_TMP_SCAN_SECS)
		(void)unlink_old_files(path, "", ioloop_time - MAILDIR_TMP_DELETE_SECS);
	return 1;
}

// With verify set, fills in whatever is missing and accepts what exists. Without it, an existing
// directory is an error, so that creating a mailbox twice is reported.
static int create_maildir(struct mail_storage *storage, const char *dir, mode_t mode,
			  gid_t gid, bool verify)
{
	// tmp comes last on purpose. Its presence is what maildir_check_tmp takes as proof of a
	// complete maildir, so a creation that stops halfway leaves no tmp/ and the next open fills in
	// the rest. With tmp first, a missing cur/ or new/ would go unnoticed.
	static const char *const subdirs[] = { "cur", "new", "tmp" };
	struct stat st;
	int ret;

	ret = maildir_check_tmp(storage, dir);
	if (ret > 0) {
		if (verify)
			return 0;
		mail_storage_set_error(storage, MAIL_ERROR_NOTPOSSIBLE, "Mailbox already exists");
		return -1;
	}
	if (ret < 0)
		return -1;

	for (const char *subdir : subdirs) {
		const char *path = t_strconcat(dir, "/", subdir, NULL);
		if (verify) {
			if (stat(path, &st) == 0)
				continue;
			if (errno != ENOENT) {
				mail_storage_set_critical(storage, "stat(%s) failed: %m", path);
				return -1;
			}
		}
		if (mkdir_parents_chown(path, mode, (uid_t)-1, gid) == 0)
			continue;
		// When verifying, this means that another process made the directory after the stat, which
		// is just as good.
		if (errno == EEXIST) {
			if (verify)
				continue;
			mail_storage_set_error(storage, MAIL_ERROR_NOTPOSSIBLE,
					       "Mailbox already exists");
		} else if (errno == ENOENT) {
			mail_storage_set_error(storage, MAIL_ERROR_NOTFOUND,
				"Mailbox was deleted while it was being created");
		} else {
			mail_storage_set_critical(storage, "mkdir(%s) failed: %m", path);
		}
		return -1;
	}
	return 0;
}

// Runs on a timer while a mailbox is kept locked, refreshing the lock so that others don't take it
// for stale. The timer must be removed before the uidlist is freed.
static void maildir_lock_touch_timeout(void *context)
{
	struct maildir_mailbox *mbox = (struct maildir_mailbox *)context;

	(void)maildir_uidlist_lock_touch(mbox->uidlist);
}

static struct mailbox *maildir_open(struct maildir_storage *storage, const char *name,
				    enum mailbox_open_flags flags)
{
	struct maildir_mailbox *mbox;
	struct mail_index *index;
	const char *path, *shared_path;
	struct stat st;
	pool_t pool;

	path = mailbox_list_get_path(storage->storage.list, name, MAILBOX_LIST_PATH_TYPE_MAILBOX);
	index = index_storage_alloc(&storage->storage, name, flags, MAILDIR_INDEX_PREFIX);

	mbox = (struct maildir_mailbox *)
		index_storage_mailbox_alloc(&maildir_mailbox, "maildir mailbox",
					    sizeof(*mbox), &storage->storage, index,
					    &maildir_mail_vfuncs);
	pool = mbox->ibox.box.pool;
	mbox->storage = storage;
	// The path from the list is temporary, so the mailbox keeps a copy in its own pool.
	mbox->path = p_strdup(pool, path);

	// The file's own mode and group serve as the pattern for files and directories created in this
	// mailbox.
	shared_path = t_strconcat(path, "/" MAILDIR_SHARED_FNAME, NULL);
	if (stat(shared_path, &st) == 0) {
		gid_t gid = st.st_gid;
		// A group of -1 means leave the group alone. Mode 0660 keeps the file's group, since 0660
		// & 0060 isn't zero; mode 0600 gives no group access, so there is no point in setting it.
		if ((st.st_mode & S_ISGID) != 0 || (st.st_mode & 0060) == 0)
			gid = (gid_t)-1;
		mail_index_set_permissions(index, st.st_mode & 0666, gid);
		mbox->ibox.box.file_create_mode = st.st_mode & 0666;
		mbox->ibox.box.dir_create_mode = mailbox_list_dir_mode(st.st_mode & 0666);
		mbox->ibox.box.file_create_gid = gid;
		// In a shared mailbox the seen state is personal, so it is kept out of the shared flags.
		mbox->ibox.box.private_flags_mask = MAIL_SEEN;
	}

	mbox->maildir_ext_id = mail_index_ext_register(index, "maildir",
						       sizeof(mbox->maildir_hdr), 0, 0);
	mbox->uidlist_ext_id = mail_index_ext_register(index, "maildir-uidlist",
						       sizeof(struct maildir_uidlist_position),
						       0, 0);
	index_storage_mailbox_init(&mbox->ibox, name, flags, false);
	mbox->uidlist = maildir_uidlist_init(mbox);

	if ((flags & MAILBOX_OPEN_KEEP_LOCKED) != 0) {
		// Both a lock held by someone else and an error end the open. At this point keywords and
		// keep_lock_to are still unset, which is why the close function tests them before using
		// them.
		if (maildir_uidlist_lock(mbox->uidlist) <= 0) {
			struct mailbox *box = &mbox->ibox.box;
			mailbox_close(&box);
			return NULL;
		}
		mbox->keep_lock_to = timeout_add(MAILDIR_LOCK_TOUCH_MSECS,
						 maildir_lock_touch_timeout, mbox);
	}
	// Only a permission error makes the mailbox read-only; a failure for another reason, such as a
	// missing cur/, leaves it writable.
	if (access(t_strconcat(path, "/cur", NULL), W_OK) < 0 && errno == EACCES)
		mbox->ibox.readonly = true;
	mbox->keywords = maildir_keywords_init(mbox);
	return &mbox->ibox.box;
}

static struct mailbox *maildir_mailbox_open(struct mail_storage *_storage, const char *name,
					    struct istream *input,
					    enum mailbox_open_flags flags)
{
	struct maildir_storage *storage = (struct maildir_storage *)_storage;
	const char *path;
	struct stat st;
	mode_t mode;
	gid_t gid;
	int ret;

	if (input != NULL) {
		mail_storage_set_critical(_storage, "Maildir doesn't support streamed mailboxes");
		return NULL;
	}
	path = mailbox_list_get_path(_storage->list, name, MAILBOX_LIST_PATH_TYPE_MAILBOX);
	mailbox_list_get_dir_permissions(_storage->list, &mode, &gid);

	if (strcmp(name, "INBOX") == 0 && (_storage->ns->flags & NAMESPACE_FLAG_INBOX) != 0) {
		// the INBOX always exists
		if (create_maildir(_storage, path, mode, gid, true) < 0)
			return NULL;
		return maildir_open(storage, name, flags);
	}

	// The usual case ends here after one stat, with tmp/ standing for the whole maildir.
	ret = maildir_check_tmp(_storage, path);
	if (ret > 0)
		return maildir_open(storage, name, flags);
	if (ret < 0)
		return NULL;

	// No tmp/, but the mailbox directory may exist with subdirectories missing. Only then are they
	// created; a mailbox that isn't there is reported and not brought into being by opening it.
	if (stat(path, &st) < 0) {
		if (errno == ENOENT)
			mail_storage_set_error(_storage, MAIL_ERROR_NOTFOUND,
				t_strdup_printf("Mailbox doesn't exist: %s", name));
		else
			mail_storage_set_critical(_storage, "stat(%s) failed: %m", path);
		return NULL;
	}
	if (create_maildir(_storage, path, mode, gid, true) < 0)
		return NULL;
	return maildir_open(storage, name, flags);
}

// Creates an empty file with the umask that gives it mode; the umask is restored
// whatever happens. The descriptor, or -1 with errno.
static int maildir_create_file(const char *path, mode_t umask_value, mode_t mode)
{
	// The umask belongs to the whole process, so it is changed only around this one open().
	mode_t old_mask = umask(umask_value);
	// Without O_EXCL or O_TRUNC, an existing file is simply opened, with its contents and mode
	// unchanged.
	int fd = open(path, O_CREAT | O_WRONLY, mode);
	int saved_errno = errno;

	umask(old_mask);
	errno = saved_errno;
	return fd;
}

static int maildir_create_shared(struct mail_storage *storage, const char *dir,
				 mode_t mode, gid_t gid)
{
	const char *path;
	int fd;

	if (create_maildir(storage, dir, mode, gid, false) < 0)
		return -1;
	path = t_strconcat(dir, "/" MAILDIR_SHARED_FNAME, NULL);
	// The XOR turns the mode into its umask: 0770 gives 0007, and creating with 0770 & 0666 = 0660
	// under it yields a file of mode 0660.
	fd = maildir_create_file(path, mode ^ 0777, mode & 0666);
	if (fd == -1) {
		mail_storage_set_critical(storage, "open(%s) failed: %m", path);
		return -1;
	}
	// The directories and the file exist by now, so a failed group change is recorded but the
	// creation still succeeds.
	if (fchown(fd, (uid_t)-1, gid) < 0)
		mail_storage_set_critical(storage, "fchown(%s) failed: %m", path);
	(void)close(fd);
	return 0;
}

static int maildir_mailbox_create(struct mail_storage *storage, const char *name,
				  bool directory ATTR_UNUSED)
{
	const char *path, *root_dir, *shared_path;
	struct stat st;
	mode_t mode;
	gid_t gid;
	int fd;

	path = mailbox_list_get_path(storage->list, name, MAILBOX_LIST_PATH_TYPE_MAILBOX);
	root_dir = mailbox_list_get_path(storage->list, NULL, MAILBOX_LIST_PATH_TYPE_MAILBOX);
	shared_path = t_strconcat(root_dir, "/" MAILDIR_SHARED_FNAME, NULL);
	// A shared root makes new mailboxes shared too: they take its mode and group and get a shared
	// file of their own, which maildir_open then reads.
	if (stat(shared_path, &st) == 0) {
		mode = mailbox_list_dir_mode(st.st_mode & 0666);
		gid = st.st_gid;
		if (maildir_create_shared(storage, path, mode, gid) < 0)
			return -1;
	} else {
		mailbox_list_get_dir_permissions(storage->list, &mode, &gid);
		if (create_maildir(storage, path, mode, gid, false) < 0)
			return -1;
	}

	path = t_strconcat(path, "/" MAILDIR_SUBFOLDER_FILENAME, NULL);
	// For a directory mode of 0770 the umask is 0660 ^ 0777 = 0117, which cuts 0666 down to 0660:
	// the directory's permissions without the execute bits.
	fd = maildir_create_file(path, (mode & 0666) ^ 0777, 0666);
	if (fd == -1) {
		if (errno == ENOENT) {
			mail_storage_set_error(storage, MAIL_ERROR_NOTFOUND,
				"Mailbox was deleted while it was being created");
			return -1;
		}
		// The maildir itself is complete, so failing to add this file is logged and the creation
		// still counts as done.
		i_error("open(%s, O_CREAT) failed: %m", path);
		return 0;
	}
	if (gid != (gid_t)-1 && fchown(fd, (uid_t)-1, gid) < 0)
		mail_storage_set_critical(storage, "fchown(%s) failed: %m", path);
	(void)close(fd);
	return 0;
}

static int maildir_storage_mailbox_close(struct mailbox *box)
{
	struct maildir_mailbox *mbox = (struct maildir_mailbox *)box;

	// The lock and its timer go first, because the timer callback uses the uidlist that is freed
	// below.
	if (mbox->keep_lock_to != NULL) {
		maildir_uidlist_unlock(mbox->uidlist);
		timeout_remove(&mbox->keep_lock_to);
	}
	if (mbox->keywords != NULL)
		maildir_keywords_deinit(&mbox->keywords);
	maildir_uidlist_deinit(&mbox->uidlist);
	// Must be last: mbox is the same object as box, and its fields are still needed above.
	return index_storage_mailbox_close(box);
}

static void maildir_notify_changes(struct mailbox *box)
{
	struct maildir_mailbox *mbox = (struct maildir_mailbox *)box;

	// No callback means that nobody is listening any more, so the watches are dropped.
	if (box->notify_callback == NULL) {
		index_mailbox_check_remove_all(&mbox->ibox);
		return;
	}
	// New deliveries appear in new/, while flag changes rename files in cur/. tmp/ isn't watched,
	// as files there aren't messages yet.
	index_mailbox_check_add(&mbox->ibox, t_strconcat(mbox->path, "/new", NULL));
	index_mailbox_check_add(&mbox->ibox, t_strconcat(mbox->path, "/cur", NULL));
}

// Starts from the index storage template and replaces what maildir does differently; the other
// slots keep the template's functions. constinit makes the table a compile-time constant, so it is
// ready before any dynamic initialiser runs.
constinit struct mail_storage maildir_storage = [] {
	struct mail_storage storage = index_storage_class_template;

	storage.name = MAILDIR_STORAGE_NAME;
	storage.v.class_init = maildir_class_init;
	storage.v.class_deinit = maildir_class_deinit;
	storage.v.alloc = maildir_alloc;
	storage.v.create = maildir_create;
	storage.v.autodetect = maildir_autodetect;
	storage.v.mailbox_open = maildir_mailbox_open;
	storage.v.mailbox_create = maildir_mailbox_create;
	return storage;
}();

// The pattern that maildir_open passes when allocating a mailbox. The save functions form a
// sequence: begin, continue as input arrives, then finish, or cancel to abandon the message.
constinit struct mailbox maildir_mailbox = [] {
	struct mailbox box = index_mailbox_template;

	box.v.close = maildir_storage_mailbox_close;
	box.v.list_index_has_changed = maildir_list_index_has_changed;
	box.v.list_index_update_sync = maildir_list_index_update_sync;
	box.v.sync_init = maildir_storage_sync_init;
	box.v.notify_changes = maildir_notify_changes;
	box.v.save_alloc = maildir_save_alloc;
	box.v.save_begin = maildir_save_begin;
	box.v.save_continue = maildir_save_continue;
	box.v.save_finish = maildir_save_finish;
	box.v.save_cancel = maildir_save_cancel;
	box.v.copy = maildir_copy;
	return box;
}();
