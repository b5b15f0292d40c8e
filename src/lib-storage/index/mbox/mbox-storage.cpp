// The mbox storage class and its mailboxes: the root directory and INBOX file from the
// mail location (searched when not given), autodetection, the hooks over the mailbox
// list (index and control files in ".imap" beside each file, dot-locks hidden, file and
// directory mailboxes deleted), opening, creating and closing mailboxes and change
// notification. Failures are recorded on the storage or the list and give -1/NULL; a
// mailbox whose file is not writable opens read-only.
#include "lib.h"
#include "home-expand.h"
#include "ioloop.h"
#include "istream.h"
#include "mkdir-parents.h"
#include "restrict-access.h"
#include "mail-namespace.h"
#include "mail-user.h"
#include "index-mail.h"
#include "istream-raw-mbox.h"
#include "mbox-sync-private.h"
#include "mbox-file.h"
#include "mbox-lock.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Both the default layout and the value mbox_create compares with before it hooks get_path, so a
// location naming another layout keeps that layout's own index paths.
#define MBOX_LIST_LAYOUT "fs"
// Owner and group get access and others none; the process umask can still take bits away from both
// modes.
#define MBOX_ROOT_DIR_MODE 0770
#define MBOX_FILE_MODE 0660

// Declared ahead because mbox_alloc_mailbox needs its address, while the definition at the end of
// the file needs the functions in between.
extern struct mailbox mbox_mailbox;

// The same seven names that header_funcs in mbox-sync-parse.cpp handles. A header added to that
// table has to be added here as well, or readers of a message will see it.
const char *const mbox_hide_headers[] = {
	"Content-Length",
	"Status",
	"X-IMAP",
	"X-IMAPbase",
	"X-Keywords",
	"X-Status",
	"X-UID"
};
// Counted here because other modules see the array declared without a size and can't work it out
// themselves.
const unsigned int mbox_hide_headers_count = N_ELEMENTS(mbox_hide_headers);

MODULE_CONTEXT_DEFINE(mbox_mailbox_list_module, &mailbox_list_module_register);
static MODULE_CONTEXT_DEFINE_INIT(mbox_mailbox_list_module, &mailbox_list_module_register);

// Gives the storage that mbox_create attached to the list. The hooks below receive just the list,
// so this is their way back to the saved driver operations; it must not be used before mbox_create
// has set the context.
static struct mbox_storage *mbox_list_get_storage(struct mailbox_list *list)
{
	return (struct mbox_storage *)MODULE_CONTEXT(list, mbox_mailbox_list_module);
}

// Call it straight after the failed system call: both the choice of message and the %m text read
// errno, so anything run in between could change what is reported. Returning -1 lets a caller
// report and fail in one statement.
int mbox_set_syscall_error(struct mbox_mailbox *mbox, const char *function)
{
	i_assert(function != NULL);

	if (errno == ENOSPC || errno == EDQUOT) {
		mail_storage_set_error(&mbox->storage->storage, MAIL_ERROR_NOSPACE,
				       "Not enough disk space");
	} else {
		mail_storage_set_critical(&mbox->storage->storage,
					  "%s failed with mbox file %s: %m",
					  function, mbox->path);
	}
	return -1;
}

bool mbox_name_is_dotlock(const char *name)
{
	size_t len = strlen(name);

	// The length test comes first so that name + len - 5 can't point before the string: "lock" has
	// 4 characters and stops there, while "a.lock" compares its last 5.
	return len >= 5 && strcmp(name + len - 5, ".lock") == 0;
}

// A readable and writable file, or with want_dir a directory that can also be searched.
static bool mbox_autodetect_path(const char *path, const char *name, bool want_dir, bool debug)
{
	struct stat st;

	if (stat(path, &st) < 0) {
		if (debug)
			i_info("mbox autodetect: %s: stat(%s) failed: %m", name, path);
		return false;
	}
	// One test covers both wishes: a directory where a file is wanted and a file where a directory
	// is wanted are both refused.
	if (S_ISDIR(st.st_mode) != want_dir) {
		if (debug) {
			i_info("mbox autodetect: %s: %s (%s)", name,
			       want_dir ? "is not a directory" : "is a directory", path);
		}
		return false;
	}
	if (access(path, want_dir ? R_OK | W_OK | X_OK : R_OK | W_OK) < 0) {
		if (debug) {
			i_info("mbox autodetect: %s: %s (%s)", name,
			       want_dir ? "no R/W/X access" : "no R/W access", path);
		}
		return false;
	}
	if (debug)
		i_info("mbox autodetect: %s: yes (%s)", name, path);
	return true;
}

// Just the part before the first ':' is examined. "/home/u/mail:INBOX=/var/mail/u" gives
// "/home/u/mail", which is tried as an INBOX file, then for ".imap", "inbox" and "mbox" inside it.
// The first hit answers true and the remaining paths are not looked at.
static bool mbox_autodetect(const char *data, enum mail_storage_flags flags)
{
	bool debug = (flags & MAIL_STORAGE_FLAG_DEBUG) != 0;
	const char *path = data, *p;

	p = strchr(data, ':');
	if (p != NULL) {
		path = t_strdup_until(data, p);
		if (debug)
			i_info("mbox autodetect: data=%s, splitting ':' -> %s", data, path);
	} else if (debug) {
		i_info("mbox autodetect: data=%s", data);
	}

	return mbox_autodetect_path(path, "INBOX file", false, debug) ||
		mbox_autodetect_path(t_strconcat(path, "/" MBOX_INDEX_DIR_NAME, NULL),
				     "has " MBOX_INDEX_DIR_NAME "/", true, debug) ||
		mbox_autodetect_path(t_strconcat(path, "/inbox", NULL), "has inbox",
				     false, debug) ||
		mbox_autodetect_path(t_strconcat(path, "/mbox", NULL), "has mbox",
				     false, debug);
}

// NULL is not an error yet: mbox_check_root_dir decides whether a missing root is created under
// the home directory or reported. The returned path may be a data stack string, valid as long as
// the caller's frame.
static const char *mbox_find_root_dir(struct mail_storage *storage, bool debug)
{
	// Tried in this order, so "mail" wins when a home directory has both.
	static const char *const subdirs[] = { "/mail", "/Mail" };
	const char *home = storage->ns->user->home, *path;

	if (home != NULL) {
		for (const char *subdir : subdirs) {
			path = t_strconcat(home, subdir, NULL);
			if (access(path, R_OK | W_OK | X_OK) == 0) {
				if (debug)
					i_info("mbox: root exists (%s)", path);
				return path;
			}
			if (debug)
				i_info("mbox: root: access(%s, rwx) failed: %m", path);
		}
	}

	if (debug)
		i_info("mbox: checking if we are chrooted:");
	// With empty data the paths tried become "/.imap", "/inbox" and "/mbox", which tells whether
	// the file system root itself is the mail directory.
	if (mbox_autodetect("", storage->flags))
		return "/";

	if (debug)
		i_info("mbox: root mail directory not found");
	return NULL;
}

// Finds an existing file that can be read and written, and creates nothing. On NULL the caller
// falls back to "inbox" under the root directory.
static const char *mbox_find_inbox_file(const char *user, bool debug)
{
	static const char *const spool_dirs[] = { "/var/mail/", "/var/spool/mail/" };
	const char *path;

	if (user == NULL)
		return NULL;
	for (const char *dir : spool_dirs) {
		path = t_strconcat(dir, user, NULL);
		if (access(path, R_OK | W_OK) == 0) {
			if (debug)
				i_info("mbox: INBOX exists (%s)", path);
			return path;
		}
		if (debug)
			i_info("mbox: INBOX: access(%s, rw) failed: %m", path);
	}
	return NULL;
}

static int mbox_create_root_dir(const char *path, bool debug, const char **error_r)
{
	// EEXIST is no failure: another process may have made the directory after the caller found it
	// missing.
	if (mkdir_parents(path, MBOX_ROOT_DIR_MODE) < 0 && errno != EEXIST) {
		*error_r = t_strdup_printf("mkdir(%s) failed: %m", path);
		return -1;
	}
	if (debug)
		i_info("mbox: root directory created: %s", path);
	return 0;
}

// The root directory exists afterwards, or an error is given.
static int mbox_check_root_dir(struct mail_storage *storage, struct mailbox_list_settings *set,
			       bool debug, const char **error_r)
{
	enum mail_storage_flags flags = storage->flags;
	const char *home = storage->ns->user->home;
	struct stat st;

	// No root was given or found. It is placed at "mail" under the home directory, unless creating
	// is forbidden or there is no home to put it in.
	if (set->root_dir == NULL) {
		if ((flags & MAIL_STORAGE_FLAG_NO_AUTOCREATE) != 0) {
			*error_r = "Root mail directory not given";
			return -1;
		}
		if (home == NULL) {
			*error_r = "Root mail directory not set and home directory is missing";
			return -1;
		}
		set->root_dir = t_strconcat(home, "/mail", NULL);
		return mbox_create_root_dir(set->root_dir, debug, error_r);
	}

	// lstat() looks at the name itself, so a symlink whose target is absent counts as existing and
	// no directory is made in its place. The file type isn't checked here either.
	if (lstat(set->root_dir, &st) == 0)
		return 0;
	if (errno == ENOENT || errno == ENOTDIR) {
		if ((flags & MAIL_STORAGE_FLAG_NO_AUTOCREATE) != 0) {
			*error_r = t_strdup_printf("Root mail directory doesn't exist: %s",
						   set->root_dir);
			return -1;
		}
		return mbox_create_root_dir(set->root_dir, debug, error_r);
	}
	if (errno == EACCES)
		*error_r = mail_storage_eacces_msg("lstat", set->root_dir);
	else
		*error_r = t_strdup_printf("lstat(%s) failed: %m", set->root_dir);
	return -1;
}

// Fills set in three steps: read or search the location, make sure that the root directory exists,
// then settle the INBOX path. The order matters, since the default INBOX path is built from
// root_dir, which can still be NULL until mbox_check_root_dir has run.
static int mbox_get_list_settings(struct mail_storage *storage, const char *data,
				  struct mailbox_list_settings *set, const char **layout_r,
				  const char **error_r)
{
	enum mail_storage_flags flags = storage->flags;
	bool debug = (flags & MAIL_STORAGE_FLAG_DEBUG) != 0;
	bool root_searched = false;
	struct stat st;
	size_t len;

	// A NULL root_dir or inbox_path means "not decided yet" to the steps below, so the whole
	// structure has to be cleared first.
	memset(set, 0, sizeof(*set));
	set->subscription_fname = MBOX_SUBSCRIPTION_FILE_NAME;
	set->maildir_name = "";
	*layout_r = MBOX_LIST_LAYOUT;

	if (data != NULL && *data != '\0') {
		if (debug)
			i_info("mbox: data=%s", data);
		len = strlen(data);
		// A ':' or a trailing '/' marks a settings string, as does switched-off autodetection. The
		// last character can be read because data is known not to be empty here.
		if ((flags & MAIL_STORAGE_FLAG_NO_AUTODETECTION) != 0 ||
		    strchr(data, ':') != NULL || data[len - 1] == '/') {
			// a settings string
			if (strncmp(data, "INBOX=", 6) == 0) {
				*error_r = "Root mail directory not given";
				return -1;
			}
			// The parser may replace the default layout set above, and may set inbox_path, in
			// which case the INBOX fallbacks at the end are passed over.
			if (mailbox_list_settings_parse(data, set, storage->ns, layout_r, NULL,
							error_r) < 0)
				return -1;
		} else {
			const char *home = storage->ns->user->home;
			const char *path = home != NULL ? home_expand_tilde(data, home) :
				home_expand(data);

			// A path that doesn't exist falls to the other branch and is taken as the root
			// directory, which mbox_check_root_dir may then create.
			if (stat(path, &st) == 0 && !S_ISDIR(st.st_mode)) {
				// the INBOX file itself
				set->inbox_path = path;
				set->root_dir = mbox_find_root_dir(storage, debug);
			} else {
				set->root_dir = path;
			}
		}
	} else {
		if ((flags & MAIL_STORAGE_FLAG_NO_AUTODETECTION) != 0) {
			*error_r = "Root mail directory not given";
			return -1;
		}
		set->root_dir = mbox_find_root_dir(storage, debug);
		root_searched = true;
	}

	if (mbox_check_root_dir(storage, set, debug, error_r) < 0)
		return -1;

	if (set->inbox_path == NULL) {
		// The mail spool is consulted just when no location was given at all. With a location of
		// "/home/u/mail" the INBOX becomes "/home/u/mail/inbox", even if the user also has a spool
		// file.
		if (root_searched)
			set->inbox_path = mbox_find_inbox_file(storage->ns->user->username, debug);
		if (set->inbox_path == NULL) {
			set->inbox_path = t_strconcat(set->root_dir, "/inbox", NULL);
			if (debug)
				i_info("mbox: INBOX defaulted to %s", set->inbox_path);
		}
	}
	return 0;
}

// The driver's own rule has to accept the name first. Names ending in ".lock" are then refused,
// because "work.lock" is where the dot-lock of a mailbox "work" would be.
static bool mbox_is_valid_existing_name(struct mailbox_list *list, const char *name)
{
	struct mbox_storage *storage = mbox_list_get_storage(list);

	return storage->list_module_ctx.super.is_valid_existing_name(list, name) &&
		!mbox_name_is_dotlock(name);
}

// Creating is held to the same rule as opening; otherwise a mailbox could be created that nobody
// could open afterwards and that would look like another mailbox's lock.
static bool mbox_is_valid_create_name(struct mailbox_list *list, const char *name)
{
	struct mbox_storage *storage = mbox_list_get_storage(list);

	return storage->list_module_ctx.super.is_valid_create_name(list, name) &&
		!mbox_name_is_dotlock(name);
}

// Mailbox and directory paths pass through as the list driver gives them. For index and control
// files the last component moves one level down: "/home/u/mail/lists/dev" becomes
// "/home/u/mail/lists/.imap/dev".
static const char *mbox_list_get_path(struct mailbox_list *list, const char *name,
				      enum mailbox_list_path_type type)
{
	struct mbox_storage *storage = mbox_list_get_storage(list);
	const char *path, *p;

	path = storage->list_module_ctx.super.get_path(list, name, type);
	if (type != MAILBOX_LIST_PATH_TYPE_CONTROL && type != MAILBOX_LIST_PATH_TYPE_INDEX)
		return path;

	// index and control files go to a hidden directory beside the mbox file
	p = strrchr(path, '/');
	// Without a slash there is no directory that could hold ".imap", so the result is an empty
	// path.
	if (p == NULL)
		return "";
	return t_strconcat(t_strdup_until(path, p), "/" MBOX_INDEX_DIR_NAME "/", p + 1, NULL);
}

// Decides for one directory entry whether it is listed: 1 lists it, 0 leaves it out, -1 is a
// failure recorded on the storage. The names the driver reserves are sorted out before any system
// call, and the file is looked at as late as possible because this runs for each entry.
static int mbox_list_iter_is_mailbox(struct mailbox_list_iterate_context *ctx,
				     const char *dir, const char *fname,
				     const char *mailbox_name ATTR_UNUSED,
				     enum mailbox_list_file_type type,
				     enum mailbox_info_flags *flags_r)
{
	struct mailbox_list *list = ctx->list;
	const char *path, *root_dir;
	size_t len = strlen(fname);
	struct stat st;

	if (strcmp(fname, MBOX_INDEX_DIR_NAME) == 0) {
		*flags_r = MAILBOX_NOSELECT;
		return 0;
	}
	if (strcmp(fname, MBOX_SUBSCRIPTION_FILE_NAME) == 0) {
		// The subscriptions file is hidden in the root directory alone; deeper down a file of that
		// name is an ordinary entry.
		root_dir = mailbox_list_get_path(list, NULL, MAILBOX_LIST_PATH_TYPE_MAILBOX);
		if (strcmp(root_dir, dir) == 0) {
			*flags_r = MAILBOX_NOSELECT | MAILBOX_NOINFERIORS;
			return 0;
		}
	}
	if (len > 5 && strcmp(fname + len - 5, ".lock") == 0) {
		*flags_r = MAILBOX_NOSELECT | MAILBOX_NOINFERIORS;
		return 0;
	}

	// avoid the stat where the type already tells enough
	if (type == MAILBOX_LIST_FILE_TYPE_DIR) {
		*flags_r = MAILBOX_NOSELECT | MAILBOX_CHILDREN;
		return 1;
	}
	// A plain file whose flags nobody asked for needs no stat(). Symlinks and unknown types still
	// do, as they may turn out to be directories.
	if (type != MAILBOX_LIST_FILE_TYPE_SYMLINK && type != MAILBOX_LIST_FILE_TYPE_UNKNOWN &&
	    (ctx->flags & MAILBOX_LIST_ITER_RETURN_NO_FLAGS) != 0) {
		*flags_r = MAILBOX_NOINFERIORS;
		return 1;
	}

	path = t_strconcat(dir, "/", fname, NULL);
	if (stat(path, &st) < 0) {
		// The entry vanished between reading the directory and this call, or is a symlink to
		// nothing, so it is left out without an error.
		if (errno == ENOENT || errno == ENOTDIR) {
			*flags_r = MAILBOX_NONEXISTENT;
			return 0;
		}
		// The entry exists but can't be examined. It stays in the listing as not selectable, so
		// that one unreadable file doesn't end the whole iteration.
		if (errno == EACCES || errno == ELOOP) {
			*flags_r = MAILBOX_NOSELECT;
			return 1;
		}
		mail_storage_set_critical(&mbox_list_get_storage(list)->storage,
					  "stat(%s) failed: %m", path);
		return -1;
	}

	if (S_ISDIR(st.st_mode)) {
		*flags_r = MAILBOX_NOSELECT | MAILBOX_CHILDREN;
		return 1;
	}
	*flags_r = MAILBOX_NOINFERIORS;
	*flags_r |= st.st_size > 0 && st.st_mtime > st.st_atime ?
		MAILBOX_MARKED : MAILBOX_UNMARKED;
	// A mbox file can't have children, but when INBOX is stored as "inbox", the name "INBOX" is
	// still free for a directory beside it. The flag is therefore removed for that one file, and
	// kept for an "inbox" that is not the user's INBOX.
	if (strcasecmp(fname, "INBOX") == 0 && strcmp(fname, "INBOX") != 0 &&
	    strcmp(path, mailbox_list_get_path(list, "INBOX",
					       MAILBOX_LIST_PATH_TYPE_MAILBOX)) == 0)
		*flags_r &= ~MAILBOX_NOINFERIORS;
	return 1;
}

// Reads errno from the call that just failed, so it must come directly after it. fmt needs one %s
// for the path and is used just for errors that have no message of their own.
static void mbox_list_set_errno_error(struct mailbox_list *list, const char *name,
				      const char *fmt, const char *path)
{
	if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
		mailbox_list_set_error(list, MAIL_ERROR_NOTFOUND,
				       t_strdup_printf("Mailbox doesn't exist: %s", name));
	} else if (!mailbox_list_set_error_from_errno(list)) {
		mailbox_list_set_critical(list, fmt, path);
	}
}

// The path is a directory here. rmdir() removes nothing but empty directories, so index files
// still lying in ".imap" are not lost.
static int mbox_list_delete_dir(struct mailbox_list *list, const char *name, const char *path)
{
	const char *index_dir = t_strconcat(path, "/" MBOX_INDEX_DIR_NAME, NULL);

	// an empty .imap/ goes with its directory; anything else keeps both
	if (rmdir(index_dir) < 0 && errno != ENOENT && errno != ENOTDIR &&
	    errno != ENOTEMPTY && errno != EEXIST && errno != ELOOP) {
		if (!mailbox_list_set_error_from_errno(list))
			mailbox_list_set_critical(list, "rmdir() failed for %s: %m", index_dir);
		return -1;
	}
	return index_storage_delete_mailbox_dir(list, path, name, false);
}

static int mbox_list_delete_mailbox(struct mailbox_list *list, const char *name)
{
	struct mbox_storage *storage = mbox_list_get_storage(list);
	const char *path;
	struct stat st;

	path = mailbox_list_get_path(list, name, MAILBOX_LIST_PATH_TYPE_MAILBOX);
	// lstat() keeps a symlink to a directory out of the directory branch: it is unlinked like a
	// file, and its target stays.
	if (lstat(path, &st) < 0) {
		mbox_list_set_errno_error(list, name, "lstat() failed for %s: %m", path);
		return -1;
	}
	if (S_ISDIR(st.st_mode))
		return mbox_list_delete_dir(list, name, path);

	// no cached index may outlive its files
	index_storage_destroy_unrefed();
	// The driver's own delete runs before the unlink, so if it fails the mbox file with its
	// messages is still there.
	if (storage->list_module_ctx.super.delete_mailbox(list, name) < 0)
		return -1;
	if (unlink(path) < 0) {
		mbox_list_set_errno_error(list, name, "unlink() failed for %s: %m", path);
		return -1;
	}
	return 0;
}

static struct mail_storage *mbox_alloc(void)
{
	return index_storage_alloc_class(&mbox_storage, "mbox storage",
					 sizeof(struct mbox_storage));
}

static int mbox_create(struct mail_storage *_storage, const char *data, const char **error_r)
{
	struct mbox_storage *storage = (struct mbox_storage *)_storage;
	struct mailbox_list_settings list_set;
	struct mailbox_list *list;
	const char *layout;

	if (mbox_get_list_settings(_storage, data, &list_set, &layout, error_r) < 0)
		return -1;

	// The list's original operations are saved into super here, before the assignments below
	// replace them. Saved any later, super would hold the hooks themselves and each hook would
	// call itself without end.
	if (index_storage_list_alloc(_storage, layout, &storage->list_module_ctx.super,
				     error_r) < 0)
		return -1;
	list = _storage->list;
	list->v.is_valid_existing_name = mbox_is_valid_existing_name;
	list->v.is_valid_create_name = mbox_is_valid_create_name;
	list->v.iter_is_mailbox = mbox_list_iter_is_mailbox;
	list->v.delete_mailbox = mbox_list_delete_mailbox;
	// The ".imap" paths apply just to the "fs" layout with no maildir_name set; other combinations
	// keep the driver's get_path.
	if (strcmp(layout, MBOX_LIST_LAYOUT) == 0 && *list_set.maildir_name == '\0')
		list->v.get_path = mbox_list_get_path;
	// The hooks fetch the storage from this context, so it has to be set before anything calls
	// them; the list is initialised after it for that reason.
	MODULE_CONTEXT_SET_SELF(list, mbox_mailbox_list_module,
				(union mailbox_list_module_context *)storage);

	index_storage_list_init(_storage, &list_set, MAILBOX_LIST_FLAG_MAILBOX_FILES);
	return 0;
}

// The result is dropped because a timer has nobody to report to; the next run, ten seconds later,
// tries again.
static void mbox_lock_touch_timeout(void *context)
{
	(void)mbox_dotlock_touch((struct mbox_mailbox *)context);
}

// A file below MBOX_MIN_INDEX_SIZE kilobytes keeps its index in memory.
static bool mbox_want_memory_index(struct mbox_mailbox *mbox)
{
	const char *str = getenv("MBOX_MIN_INDEX_SIZE");
	unsigned long min_size;
	struct stat st;

	// An unset variable, a zero and text without leading digits all give 0, which turns the
	// feature off.
	min_size = str == NULL ? 0 : strtoul(str, NULL, 10);
	if (min_size == 0)
		return false;

	if (stat(mbox->path, &st) < 0) {
		if (errno != ENOENT) {
			mail_storage_set_critical(&mbox->storage->storage,
						  "stat(%s) failed: %m", mbox->path);
			return false;
		}
		// A file that doesn't exist counts as empty, so it falls under any non-zero limit.
		st.st_size = 0;
	}
	// Whole kilobytes are compared. With a limit of 64, a file of 65535 bytes counts as 63 and
	// stays in memory, while one of 65536 bytes counts as 64 and gets index files.
	return (unsigned long)(st.st_size / 1024) < min_size;
}

// Builds the object without opening the mbox file. The index comes first, since the mailbox is
// allocated around it and the extension is registered in it. Callers set the read-only, stream and
// locking fields afterwards and then pass the result to mbox_mailbox_init.
static struct mbox_mailbox *mbox_alloc_mailbox(struct mbox_storage *storage, const char *name,
					       const char *path, enum mailbox_open_flags flags,
					       const char *index_prefix)
{
	struct mail_index *index;
	struct mbox_mailbox *mbox;

	index = index_storage_alloc(&storage->storage, name, flags, index_prefix);
	mbox = (struct mbox_mailbox *)
		index_storage_mailbox_alloc(&mbox_mailbox, "mbox mailbox", sizeof(*mbox),
					    &storage->storage, index, &mbox_mail_vfuncs);
	mbox->storage = storage;
	mbox->path = p_strdup(mbox->ibox.box.pool, path);
	// 0 is a valid descriptor, so "closed" has to be written as -1 explicitly.
	mbox->mbox_fd = -1;
	mbox->mbox_lock_type = F_UNLCK;
	// No extension header, and one 64-bit number for each message, aligned to its own size.
	mbox->mbox_ext_idx = mail_index_ext_register(index, "mbox", 0, sizeof(uint64_t),
						     sizeof(uint64_t));
	// The presence of the variable is what counts, so a value of "0" turns it on too. Very dirty
	// syncs imply dirty syncs in the next statement.
	mbox->mbox_very_dirty_syncs = getenv("MBOX_VERY_DIRTY_SYNCS") != NULL;
	mbox->mbox_do_dirty_syncs = mbox->mbox_very_dirty_syncs ||
		getenv("MBOX_DIRTY_SYNCS") != NULL;
	mbox->mbox_save_md5 =
		(storage->storage.flags & MAIL_STORAGE_FLAG_KEEP_HEADER_MD5) != 0;
	return mbox;
}

// The index-backed part, then the lock kept for the mailbox's life. NULL with the
// mailbox closed when that lock cannot be had.
static struct mailbox *mbox_mailbox_init(struct mbox_mailbox *mbox, const char *name,
					 enum mailbox_open_flags flags, bool move_to_memory)
{
	struct mailbox *box = &mbox->ibox.box;

	index_storage_mailbox_init(&mbox->ibox, name, flags, move_to_memory);
	// The file's state is added to what the open flags asked for; it can make the mailbox
	// read-only but does not make it writable again.
	if (mbox->mbox_readonly)
		mbox->ibox.readonly = true;
	if ((flags & MAILBOX_OPEN_KEEP_LOCKED) != 0) {
		// A result of 0 or less means the lock was not obtained. The id is cleared before closing,
		// so that mbox_storage_mailbox_close doesn't release a lock that isn't held.
		if (mbox_lock(mbox, F_WRLCK, &mbox->mbox_global_lock_id) <= 0) {
			mbox->mbox_global_lock_id = 0;
			mailbox_close(&box);
			return NULL;
		}
		// Other lock kinds need no refreshing, so the timer exists just while there is a dot-lock
		// file to touch.
		if (mbox->mbox_dotlock != NULL) {
			mbox->keep_lock_to = timeout_add(MBOX_LOCK_TOUCH_MSECS,
							 mbox_lock_touch_timeout, mbox);
		}
	}
	return box;
}

static struct mailbox *mbox_open(struct mbox_storage *storage, const char *name,
				 enum mailbox_open_flags flags)
{
	struct mail_storage *_storage = &storage->storage;
	struct mbox_mailbox *mbox;
	const char *path, *root_dir;

	path = mailbox_list_get_path(_storage->list, name, MAILBOX_LIST_PATH_TYPE_MAILBOX);
	mbox = mbox_alloc_mailbox(storage, name, path, flags, MBOX_INDEX_PREFIX);

	if (access(path, R_OK | W_OK) < 0) {
		if (errno < EACCES) {
			(void)mbox_set_syscall_error(mbox, "access()");
		} else {
			mbox->mbox_readonly = true;
		}
	}
	if (strcmp(name, "INBOX") == 0) {
		root_dir = mailbox_list_get_path(_storage->list, NULL,
						 MAILBOX_LIST_PATH_TYPE_DIR);
		// With the root at "/home/u/mail", an INBOX at "/var/mail/u" sets the flag and the default
		// "/home/u/mail/inbox" does not.
		if (strncmp(path, root_dir, strlen(root_dir)) != 0)
			mbox->mbox_privileged_locking = true;
	}
	return mbox_mailbox_init(mbox, name, flags, mbox_want_memory_index(mbox));
}

static struct mailbox *mbox_open_stream(struct mbox_storage *storage, const char *name,
					struct istream *input, enum mailbox_open_flags flags)
{
	struct mbox_mailbox *mbox;

	// a stream's index is its own: it must not mix with a mailbox of that name
	flags |= MAILBOX_OPEN_READONLY | MAILBOX_OPEN_NO_INDEX_FILES;
	mbox = mbox_alloc_mailbox(storage, name, MBOX_READONLY_STREAM_PATH, flags, NULL);
	// The mailbox holds its own reference, which is given back when it closes, so the caller may
	// drop its own before that.
	i_stream_ref(input);
	mbox->mbox_file_stream = input;
	mbox->mbox_readonly = true;
	mbox->no_mbox_file = true;
	// The path is a label and not a file, so there is no size to check against the memory index
	// limit and false is passed.
	return mbox_mailbox_init(mbox, name, flags, false);
}

static int mbox_create_inbox(struct mail_storage *storage, const char *path)
{
	const char *root_dir;
	int fd;

	// O_EXCL makes creation atomic: whichever process comes first creates the file, and the others
	// get EEXIST, which counts as success below. An existing INBOX is neither opened nor changed.
	fd = open(path, O_RDWR | O_CREAT | O_EXCL, MBOX_FILE_MODE);
	if (fd == -1 && errno == EACCES && restrict_access_have_priv_gid()) {
		// the spool directory may be writable only for the mail group
		if (restrict_access_use_priv_gid() == 0) {
			fd = open(path, O_RDWR | O_CREAT | O_EXCL, MBOX_FILE_MODE);
			// Dropping the group makes system calls that can overwrite errno, while the checks
			// below need the result of open().
			int saved_errno = errno;
			restrict_access_drop_priv_gid();
			errno = saved_errno;
		} else {
			// The failed switch may have left another errno; the first refusal is what gets
			// reported.
			errno = EACCES;
		}
	}
	// The descriptor served just to create the file, so it is closed at once.
	if (fd != -1) {
		(void)close(fd);
		return 0;
	}
	if (errno == EEXIST)
		return 0;

	root_dir = mailbox_list_get_path(storage->list, NULL, MAILBOX_LIST_PATH_TYPE_DIR);
	// mbox_check_root_dir accepts a root of any file type, so a root that is a plain file is
	// noticed here, when a path below it can't be opened.
	if (errno == ENOTDIR && strncmp(path, root_dir, strlen(root_dir)) == 0) {
		mail_storage_set_critical(storage, "mbox root directory can't be a file: %s",
					  root_dir);
	} else if (errno == EACCES) {
		mail_storage_set_critical(storage, "%s", mail_storage_eacces_msg("open", path));
	} else {
		mail_storage_set_critical(storage, "open(%s, O_CREAT) failed: %m", path);
	}
	return -1;
}

static struct mailbox *mbox_mailbox_open(struct mail_storage *_storage, const char *name,
					 struct istream *input, enum mailbox_open_flags flags)
{
	struct mbox_storage *storage = (struct mbox_storage *)_storage;
	const char *path;
	struct stat st;

	// A caller's stream is dealt with before any path lookup: the name then refers to no file on
	// disk and nothing is created for it.
	if (input != NULL)
		return mbox_open_stream(storage, name, input, flags);

	path = mailbox_list_get_path(_storage->list, name, MAILBOX_LIST_PATH_TYPE_MAILBOX);
	if (strcmp(name, "INBOX") == 0) {
		// the INBOX always exists
		if (mbox_create_inbox(_storage, path) < 0)
			return NULL;
		return mbox_open(storage, name, flags);
	}

	// stat() follows symlinks, so a link to a mbox file opens like the file, and a link to nothing
	// is reported as a mailbox that doesn't exist.
	if (stat(path, &st) == 0) {
		if (S_ISDIR(st.st_mode)) {
			mail_storage_set_error(_storage, MAIL_ERROR_NOTPOSSIBLE,
				t_strdup_printf("Mailbox isn't selectable: %s", name));
			return NULL;
		}
		return mbox_open(storage, name, flags);
	}
	if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
		mail_storage_set_error(_storage, MAIL_ERROR_NOTFOUND,
			t_strdup_printf("Mailbox doesn't exist: %s", name));
	} else if (!mail_storage_set_error_from_errno(_storage)) {
		mail_storage_set_critical(_storage, "stat(%s) failed: %m", path);
	}
	return NULL;
}

// With directory set just a directory is made; otherwise missing parents are made first and then
// an empty file. An existing name of either kind is refused.
static int mbox_mailbox_create(struct mail_storage *storage, const char *name, bool directory)
{
	const char *path, *dir, *p;
	struct stat st;
	mode_t mode;
	gid_t gid;
	int fd;

	path = mailbox_list_get_path(storage->list, name, MAILBOX_LIST_PATH_TYPE_MAILBOX);
	if (stat(path, &st) == 0) {
		mail_storage_set_error(storage, MAIL_ERROR_NOTPOSSIBLE, "Mailbox already exists");
		return -1;
	}
	// Some parent in the path is a file, which here means a mailbox, and a mbox file can't contain
	// others.
	if (errno == ENOTDIR) {
		mail_storage_set_error(storage, MAIL_ERROR_NOTPOSSIBLE,
				       "Mailbox doesn't allow inferior mailboxes");
		return -1;
	}
	if (errno != ENOENT) {
		if (!mail_storage_set_error_from_errno(storage)) {
			mail_storage_set_critical(storage,
				"stat() failed for mbox file %s: %m", path);
		}
		return -1;
	}

	p = directory ? path + strlen(path) : strrchr(path, '/');
	if (p != NULL) {
		dir = t_strdup_until(path, p);
		mailbox_list_get_dir_permissions(storage->list, &mode, &gid);
		// An owner of -1 leaves the owner as it is, following chown(). EEXIST is the usual case of
		// parents that are already there.
		if (mkdir_parents_chown(dir, mode, (uid_t)-1, gid) < 0 && errno != EEXIST) {
			if (!mail_storage_set_error_from_errno(storage)) {
				mail_storage_set_critical(storage,
					"mkdir_parents(%s) failed: %m", dir);
			}
			return -1;
		}
		if (directory)
			return 0;
	}

	// The name was free at the stat() above but may have been taken since. O_EXCL turns that into
	// EEXIST instead of taking over somebody else's file.
	fd = open(path, O_RDWR | O_CREAT | O_EXCL, MBOX_FILE_MODE);
	if (fd != -1) {
		(void)close(fd);
		return 0;
	}
	if (errno == EEXIST) {
		mail_storage_set_error(storage, MAIL_ERROR_NOTPOSSIBLE, "Mailbox already exists");
	} else if (!mail_storage_set_error_from_errno(storage)) {
		mail_storage_set_critical(storage, "Can't create mailbox %s: %m", name);
	}
	return -1;
}

// The order is fixed: pending changes are written while the lock and file are still held, then the
// lock is released, the timer stopped and the file closed, and the index part goes last because it
// ends the mailbox object. A failed sync doesn't stop the rest, so nothing stays held, but -1 is
// returned.
static int mbox_storage_mailbox_close(struct mailbox *box)
{
	struct mbox_mailbox *mbox = (struct mbox_mailbox *)box;
	enum mbox_sync_flags sync_flags = (enum mbox_sync_flags)0;
	int ret = 0;

	if (mbox->mbox_stream != NULL && istream_raw_mbox_is_corrupted(mbox->mbox_stream))
		sync_flags = (enum mbox_sync_flags)(MBOX_SYNC_UNDIRTY | MBOX_SYNC_FORCE_SYNC);
	// box->opened is tested before the view is touched, as a mailbox that fails early may be
	// closed without having been opened. The rewrite flag is added to those set above, so a
	// corrupted stream with dirty messages gets all three.
	if (box->opened && !mbox->mbox_readonly &&
	    (mail_index_get_header(mbox->ibox.view)->flags & MAIL_INDEX_HDR_FLAG_HAVE_DIRTY) != 0) {
		// lazily written changes go to the file now
		sync_flags = (enum mbox_sync_flags)(sync_flags | MBOX_SYNC_REWRITE);
	}
	// A file that doesn't begin with a From_ line is left untouched, since a sync could write mbox
	// headers into something that isn't a mbox.
	if (sync_flags != 0 && !mbox->invalid_mbox_file)
		ret = mbox_sync(mbox, sync_flags);

	if (mbox->mbox_global_lock_id != 0) {
		(void)mbox_unlock(mbox, mbox->mbox_global_lock_id);
		mbox->mbox_global_lock_id = 0;
	}
	// The timer's context is this mailbox; left running, it would fire on freed memory.
	if (mbox->keep_lock_to != NULL)
		timeout_remove(&mbox->keep_lock_to);

	mbox_file_close(mbox);
	if (mbox->mbox_file_stream != NULL)
		i_stream_unref(&mbox->mbox_file_stream);

	return index_storage_mailbox_close(box) < 0 ? -1 : ret;
}

// Called with or without a callback set: no callback means watching has ended and the checks are
// removed. A mailbox over a stream adds none, as its path names no file.
static void mbox_notify_changes(struct mailbox *box)
{
	struct mbox_mailbox *mbox = (struct mbox_mailbox *)box;

	if (box->notify_callback == NULL)
		index_mailbox_check_remove_all(&mbox->ibox);
	else if (!mbox->no_mbox_file)
		index_mailbox_check_add(&mbox->ibox, mbox->path);
}

// The class's only process-wide state is its transaction hook.
static void mbox_class_init(void)
{
	mbox_transaction_class_init();
}

static void mbox_class_deinit(void)
{
	mbox_transaction_class_deinit();
}

// A copy of the index storage class with the mbox operations put in; whatever isn't assigned stays
// as the template has it. constinit has it built at compile time, so it is ready before any
// start-up code runs.
constinit struct mail_storage mbox_storage = [] {
	struct mail_storage storage = index_storage_class_template;

	storage.name = MBOX_STORAGE_NAME;
	storage.mailbox_is_file = true;
	storage.v.class_init = mbox_class_init;
	storage.v.class_deinit = mbox_class_deinit;
	storage.v.alloc = mbox_alloc;
	storage.v.create = mbox_create;
	storage.v.autodetect = mbox_autodetect;
	storage.v.mailbox_open = mbox_mailbox_open;
	storage.v.mailbox_create = mbox_mailbox_create;
	return storage;
}();

// The operations each opened mbox mailbox starts with, passed by mbox_alloc_mailbox to the index
// layer. Operations not assigned here are those of the index mailbox template.
constinit struct mailbox mbox_mailbox = [] {
	struct mailbox box = index_mailbox_template;

	box.v.close = mbox_storage_mailbox_close;
	box.v.sync_init = mbox_storage_sync_init;
	box.v.notify_changes = mbox_notify_changes;
	box.v.save_alloc = mbox_save_alloc;
	box.v.save_begin = mbox_save_begin;
	box.v.save_continue = mbox_save_continue;
	box.v.save_finish = mbox_save_finish;
	box.v.save_cancel = mbox_save_cancel;
	box.v.copy = mail_storage_copy;
	return box;
}();
