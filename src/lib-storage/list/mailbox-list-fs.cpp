// The "fs" layout: names, paths, subscriptions, deleting and renaming. Without full
// filesystem access no name can reach outside the root. A rename either completes (mailbox
// and index directory) or returns -1 with the list error set and nothing moved or created.
#include "lib.h"
#include "hostpid.h"
#include "mkdir-parents.h"
#include "subscription-file.h"
#include "mailbox-list-subscriptions.h"
#include "mailbox-list-fs.h"

#include <climits>

// Turns mailbox names into paths and carries out list operations through the function table in
// fs_mailbox_list, which fs_list_alloc() copies into each new list. The name checks share two
// helpers: one for rules that hold in every mode, one for rules that full filesystem access
// switches off. Renaming creates missing parents, moves the mailbox and then its index directory,
// and undoes earlier steps when a later one fails.
#define FS_LIST_MAX_CREATE_NAME_LENGTH 2048

static struct mailbox_list *fs_list_alloc(void)
{
	struct fs_mailbox_list *list;
	pool_t pool;

	pool = pool_alloconly_create("fs list", 1024);
	list = p_new(pool, struct fs_mailbox_list, 1);
	// The template's pool is NULL, so the copy must come before the pool is set. Other functions
	// cast the list pointer back to fs_mailbox_list, which works because list is its first member.
	list->list = fs_mailbox_list;
	list->list.pool = pool;

	list->temp_prefix = p_strconcat(pool, ".temp.", my_hostname, ".", my_pid, ".", NULL);
	return &list->list;
}

static void fs_list_deinit(struct mailbox_list *_list)
{
	struct fs_mailbox_list *list = (struct fs_mailbox_list *)_list;

	pool_unref(&list->list.pool);
}

static bool fs_list_is_valid_common(const char *name, size_t *len_r)
{
	*len_r = strlen(name);

	return *len_r > 0 && name[*len_r - 1] != '/' &&
		!mailbox_list_name_level_too_long(name, NAME_MAX);
}

static bool fs_list_is_valid_common_nonfs(struct mailbox_list *list, const char *name)
{
	const char *p, *level;
	size_t len;

	if (*name == '/' || *name == '~')
		return false;

	// Each pass checks one level between slashes: "a/../b" is refused at its second. An empty
	// level is refused too, which covers "a//b", a trailing slash and the empty string.
	for (level = name;; level = p + 1) {
		p = strchrnul(level, '/');
		len = (size_t)(p - level);
		if (len == 0 || (len == 1 && level[0] == '.') ||
		    (len == 2 && level[0] == '.' && level[1] == '.'))
			return false;
		// Such a level would collide with the directory that fs_list_get_path() appends to a
		// mailbox. The lengths are compared first because level isn't terminated where it ends.
		if (list->set.maildir_name != NULL && *list->set.maildir_name != '\0' &&
		    strlen(list->set.maildir_name) == len &&
		    strncmp(level, list->set.maildir_name, len) == 0)
			return false;
		if (*p == '\0')
			break;
	}
	// control characters have no place in file names that scripts can build
	for (p = name; *p != '\0'; p++) {
		// Where char is signed, bytes from 0x80 up, as in UTF-8 names, would be refused as control
		// characters without the cast.
		if ((unsigned char)*p < 0x20 || *p == 0x7f)
			return false;
	}
	return true;
}

bool fs_is_valid_pattern(struct mailbox_list *list, const char *pattern)
{
	if ((list->flags & MAILBOX_LIST_FLAG_FULL_FS_ACCESS) != 0)
		return true;

	return fs_list_is_valid_common_nonfs(list, pattern);
}

static bool fs_is_valid_existing_name(struct mailbox_list *list, const char *name)
{
	size_t len;

	if (!fs_list_is_valid_common(name, &len))
		return false;

	if ((list->flags & MAILBOX_LIST_FLAG_FULL_FS_ACCESS) != 0)
		return true;

	return fs_list_is_valid_common_nonfs(list, name);
}

static bool fs_is_valid_create_name(struct mailbox_list *list, const char *name)
{
	size_t len;

	if (!fs_list_is_valid_common(name, &len))
		return false;
	// This stands before the access test, so it holds in both modes: 2048 bytes pass, 2049 don't.
	// Existing names have no such limit on their total length here.
	if (len > FS_LIST_MAX_CREATE_NAME_LENGTH)
		return false;

	if ((list->flags & MAILBOX_LIST_FLAG_FULL_FS_ACCESS) != 0)
		return true;

	if (mailbox_list_name_is_too_large(name, '/'))
		return false;
	return fs_list_is_valid_common_nonfs(list, name);
}

static const char *fs_list_get_path(struct mailbox_list *_list, const char *name,
				    enum mailbox_list_path_type type)
{
	const struct mailbox_list_settings *set = &_list->set;
	bool have_dirname = set->maildir_name != NULL && *set->maildir_name != '\0';

	if (name == NULL)
		return mailbox_list_get_root_path(set, type);

	i_assert(mailbox_list_is_valid_pattern(_list, name));

	if (mailbox_list_try_get_absolute_path(_list, &name))
		return name;

	// Cases that break go on to the mailbox path at the end. With root_dir /m, name a/b and
	// maildir_name D, DIR gives /m/a/b and MAILBOX gives /m/a/b/D, as do CONTROL and INDEX when
	// their own directory isn't set.
	switch (type) {
	case MAILBOX_LIST_PATH_TYPE_DIR:
		if (have_dirname)
			return t_strdup_printf("%s/%s", set->root_dir, name);
		break;
	case MAILBOX_LIST_PATH_TYPE_MAILBOX:
		break;
	case MAILBOX_LIST_PATH_TYPE_CONTROL:
		if (set->control_dir != NULL)
			return t_strdup_printf("%s/%s", set->control_dir, name);
		break;
	case MAILBOX_LIST_PATH_TYPE_INDEX:
		if (set->index_dir != NULL) {
			if (*set->index_dir == '\0')
				return "";
			return t_strdup_printf("%s/%s", set->index_dir, name);
		}
		break;
	}

	// With MAILBOX_LIST_FLAG_MAILBOX_FILES set, control and index lookups skip inbox_path and go
	// on to a path below root_dir.
	if (strcmp(name, "INBOX") == 0 && set->inbox_path != NULL &&
	    ((_list->flags & MAILBOX_LIST_FLAG_MAILBOX_FILES) == 0 ||
	     type == MAILBOX_LIST_PATH_TYPE_MAILBOX || type == MAILBOX_LIST_PATH_TYPE_DIR))
		return set->inbox_path;

	if (have_dirname)
		return t_strdup_printf("%s/%s/%s", set->root_dir, name, set->maildir_name);
	return t_strdup_printf("%s/%s", set->root_dir, name);
}

static int fs_list_get_mailbox_name_status(struct mailbox_list *_list, const char *name,
					   enum mailbox_name_status *status)
{
	return mailbox_list_stat_name_status(_list, name, strcmp(name, "INBOX") == 0, status);
}

static const char *fs_list_get_temp_prefix(struct mailbox_list *_list, bool global)
{
	struct fs_mailbox_list *list = (struct fs_mailbox_list *)_list;

	// Every temp_prefix begins with ".temp.", so the global form also matches temporary names of
	// other processes.
	return global ? ".temp." : list->temp_prefix;
}

static const char *fs_list_join_refpattern(struct mailbox_list *_list ATTR_UNUSED,
					   const char *ref, const char *pattern)
{
	// An absolute or home pattern replaces the reference. Otherwise they are joined with no
	// separator added: "a/" and "b%" give "a/b%", but "a" and "b" give "ab".
	if (*pattern == '/' || *pattern == '~')
		return pattern;
	if (*ref == '\0')
		return pattern;
	return t_strconcat(ref, pattern, NULL);
}

static int fs_list_set_subscribed(struct mailbox_list *_list, const char *name, bool set)
{
	struct fs_mailbox_list *list = (struct fs_mailbox_list *)_list;

	return subsfile_set_subscribed(_list, mailbox_list_get_subscriptions_path(_list),
				       list->temp_prefix, name, set);
}

static int fs_list_delete_mailbox(struct mailbox_list *list, const char *name)
{
	// the storage removes the mailbox itself
	return mailbox_list_delete_index_control(list, name);
}

// The parent directory of path, or NULL when it has none.
static const char *path_get_parent(const char *path)
{
	const char *p = strrchr(path, '/');

	return p == NULL || p == path ? NULL : t_strdup_until(path, p);
}

// Creates the missing parents of path. *first_created_r is the top one created
// (NULL when none was), for removing them again.
static int fs_list_mkdir_parents(struct mailbox_list *list, const char *path,
				 const char **first_created_r)
{
	const char *dir, *missing = NULL;
	struct stat st;
	mode_t mode;
	gid_t gid;

	*first_created_r = NULL;
	// For /m/a/b/c with only /m present, /m/a/b and then /m/a are found missing, so missing ends
	// as /m/a. An error other than ENOENT also stops the walk; if it comes first, nothing is
	// created and the caller meets it in its own lstat() or rename().
	for (dir = path_get_parent(path); dir != NULL; dir = path_get_parent(dir)) {
		if (lstat(dir, &st) == 0 || errno != ENOENT)
			break;
		missing = dir;
	}
	if (missing == NULL)
		return 0;

	mailbox_list_get_dir_permissions(list, &mode, &gid);
	dir = path_get_parent(path);
	// An owner of (uid_t)-1 means no change. EEXIST is accepted because another process may have
	// made the directory since the walk above.
	if (mkdir_parents_chown(dir, mode, (uid_t)-1, gid) < 0 && errno != EEXIST) {
		if (!mailbox_list_set_error_from_errno(list)) {
			mailbox_list_set_critical(list, "mkdir_parents(%s) failed: %m", dir);
		}
		return -1;
	}
	*first_created_r = missing;
	return 0;
}

// Removes the directories that fs_list_mkdir_parents() created for path.
static void fs_list_rmdir_parents(const char *path, const char *first_created)
{
	const char *dir;

	if (first_created == NULL)
		return;
	// Goes from the deepest directory up, since rmdir() removes only empty ones. With
	// first_created /m/a, /m/a/b goes first, then /m/a, and /m stays. A directory that has been
	// filled meanwhile ends the walk and is kept.
	for (dir = path_get_parent(path); dir != NULL; dir = path_get_parent(dir)) {
		if (rmdir(dir) < 0) {
			if (errno != ENOENT)
				i_error("rmdir(%s) failed: %m", dir);
			break;
		}
		if (strcmp(dir, first_created) == 0)
			break;
	}
}

// Moves the index directory along with the mailbox. 0, or -1 with the error set.
static int fs_list_rename_index_dir(struct mailbox_list *list, const char *oldname,
				    const char *newname)
{
	const char *oldpath, *newpath, *first_created;
	struct stat st;

	oldpath = mailbox_list_get_path(list, oldname, MAILBOX_LIST_PATH_TYPE_INDEX);
	newpath = mailbox_list_get_path(list, newname, MAILBOX_LIST_PATH_TYPE_INDEX);
	// Nothing is left to move when the path is empty, or when it equals the mailbox path and the
	// indexes have moved with the mailbox.
	if (*oldpath == '\0' ||
	    strcmp(oldpath, mailbox_list_get_path(list, oldname,
						  MAILBOX_LIST_PATH_TYPE_MAILBOX)) == 0)
		return 0;
	if (lstat(oldpath, &st) < 0 && errno == ENOENT)
		return 0;

	if (fs_list_mkdir_parents(list, newpath, &first_created) < 0)
		return -1;
	if (rename(oldpath, newpath) < 0 && errno != ENOENT) {
		mailbox_list_set_critical(list, "rename(%s, %s) failed: %m", oldpath, newpath);
		fs_list_rmdir_parents(newpath, first_created);
		return -1;
	}
	return 0;
}

static int fs_list_rename_mailbox(struct mailbox_list *list, const char *oldname,
				  const char *newname)
{
	const char *oldpath, *newpath, *first_created;
	struct stat st;

	oldpath = mailbox_list_get_path(list, oldname, MAILBOX_LIST_PATH_TYPE_DIR);
	newpath = mailbox_list_get_path(list, newname, MAILBOX_LIST_PATH_TYPE_DIR);

	if (fs_list_mkdir_parents(list, newpath, &first_created) < 0)
		return -1;

	// Tested first because rename() could silently replace an existing file or empty directory.
	// The checks below read the errno from this call, so no other call may come between.
	if (lstat(newpath, &st) == 0) {
		mailbox_list_set_error(list, MAIL_ERROR_NOTPOSSIBLE,
				       "Target mailbox already exists");
		fs_list_rmdir_parents(newpath, first_created);
		return -1;
	}
	// Something above the target is a file. For a/b/c with a file named a, the parent walk stops
	// at once on ENOTDIR and creates nothing, so the case is reported here.
	if (errno == ENOTDIR) {
		mailbox_list_set_error(list, MAIL_ERROR_NOTPOSSIBLE,
				       "Target mailbox doesn't allow inferior mailboxes");
		fs_list_rmdir_parents(newpath, first_created);
		return -1;
	}
	if (errno != ENOENT && errno != EACCES) {
		mailbox_list_set_critical(list, "lstat(%s) failed: %m", newpath);
		fs_list_rmdir_parents(newpath, first_created);
		return -1;
	}

	// The hook runs while nothing has moved yet, so it can still refuse. It has to set the error
	// itself, as none is set here.
	if (list->v.rename_mailbox_pre != NULL &&
	    list->v.rename_mailbox_pre(list, oldname, newname) < 0) {
		fs_list_rmdir_parents(newpath, first_created);
		return -1;
	}

	if (rename(oldpath, newpath) < 0) {
		// The error is set before the parents are removed, because rmdir() can change the errno
		// that is read here and printed by %m.
		if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
			mailbox_list_set_error(list, MAIL_ERROR_NOTFOUND,
				t_strdup_printf("Mailbox doesn't exist: %s", oldname));
		} else if (!mailbox_list_set_error_from_errno(list)) {
			mailbox_list_set_critical(list, "rename(%s, %s) failed: %m",
						  oldpath, newpath);
		}
		fs_list_rmdir_parents(newpath, first_created);
		return -1;
	}

	// The list error is already set when this fails, so trouble in moving the mailbox back is only
	// logged. The new parents can go only after the mailbox has left them.
	if (fs_list_rename_index_dir(list, oldname, newname) < 0) {
		// the mailbox goes back, so that a failure changes nothing
		if (rename(newpath, oldpath) < 0)
			i_error("rename(%s, %s) failed: %m", newpath, oldpath);
		else
			fs_list_rmdir_parents(newpath, first_created);
		return -1;
	}
	return 0;
}

// The pool is filled in by fs_list_alloc() for each copy. The rename code tests rename_mailbox_pre
// before calling it, so NULL simply means no hook.
struct mailbox_list fs_mailbox_list = {
	.name = "fs",
	.hierarchy_sep = '/',
	.mailbox_name_max_length = 4096,

	.v = {
		.alloc = fs_list_alloc,
		.deinit = fs_list_deinit,
		.is_valid_pattern = fs_is_valid_pattern,
		.is_valid_existing_name = fs_is_valid_existing_name,
		.is_valid_create_name = fs_is_valid_create_name,
		.get_path = fs_list_get_path,
		.get_mailbox_name_status = fs_list_get_mailbox_name_status,
		.get_temp_prefix = fs_list_get_temp_prefix,
		.join_refpattern = fs_list_join_refpattern,
		.iter_init = fs_list_iter_init,
		.iter_next = fs_list_iter_next,
		.iter_deinit = fs_list_iter_deinit,
		.iter_is_mailbox = NULL,
		.set_subscribed = fs_list_set_subscribed,
		.delete_mailbox = fs_list_delete_mailbox,
		.rename_mailbox = fs_list_rename_mailbox,
		.rename_mailbox_pre = NULL,
	},

	.pool = NULL,
	.ns = NULL,
	.set = {},
	.flags = (enum mailbox_list_flags)0,
	.file_create_mode = 0,
	.file_create_gid = 0,
	.error_string = NULL,
	.error = MAIL_ERROR_NONE,
	.temporary_error = false,
	.module_contexts = {},
};
