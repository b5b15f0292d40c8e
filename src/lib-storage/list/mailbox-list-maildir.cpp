// The "maildir++" and "imapdir" layouts: names, paths, subscriptions, deleting and renaming a
// mailbox with its children. Without full filesystem access no name can reach outside the
// root. A rename whose targets exist changes nothing; any failure returns -1 with the error set.
#include "lib.h"
#include "array.h"
#include "hostpid.h"
#include "mail-namespace.h"
#include "subscription-file.h"
#include "mailbox-list-subscriptions.h"
#include "mailbox-list-maildir.h"

#include <climits>

// Maps mailbox names to directories for two flat layouts that share their methods and differ in
// the allocator and in the class name, which maildir_list_get_dirname_path() compares to decide on
// a leading separator. An allocator copies a template into a new list, and deinit frees that list
// with its pool. The name checks have to run before a path is built, because
// maildir_list_get_path() checks nothing itself. A rename first collects the children, then tests
// the targets, and only then moves the mailbox, its control and index directories and the
// children.
#define MAILDIR_LIST_MAX_CREATE_NAME_LENGTH 2048

static struct mailbox_list *maildir_list_alloc_common(const struct mailbox_list *list_class,
						      const char *pool_name,
						      const char *global_temp_prefix)
{
	struct maildir_mailbox_list *list;
	pool_t pool;

	pool = pool_alloconly_create(pool_name, 1024);
	list = p_new(pool, struct maildir_mailbox_list, 1);
	// The template's pool is NULL, so the pool must be stored after this copy, which would
	// otherwise overwrite it.
	list->list = *list_class;
	list->list.pool = pool;

	// Only the pointer is kept, so the string has to outlive the list; both allocators pass
	// literals.
	list->global_temp_prefix = global_temp_prefix;
	// Host name and process id keep the temporary names of different processes apart: "temp." on
	// host mx with pid 42 gives "temp.mx.42.".
	list->temp_prefix = p_strconcat(pool, global_temp_prefix, my_hostname, ".", my_pid, ".",
					NULL);
	return &list->list;
}

static struct mailbox_list *maildir_list_alloc(void)
{
	return maildir_list_alloc_common(&maildir_mailbox_list, "maildir++ list", "temp.");
}

static struct mailbox_list *imapdir_list_alloc(void)
{
	return maildir_list_alloc_common(&imapdir_mailbox_list, "imapdir list", ".temp.");
}

static void maildir_list_deinit(struct mailbox_list *_list)
{
	struct maildir_mailbox_list *list = (struct maildir_mailbox_list *)_list;

	// The list was allocated from this pool and goes with it, so nothing may use the list
	// afterwards.
	pool_unref(&list->list.pool);
}

// With dir /m and separator '.', the name a.b gives /m/a.b for imapdir and /m/.a.b for maildir++.
// The result is on the data stack, so a caller that keeps it longer must copy it.
static const char *maildir_list_get_dirname_path(struct mailbox_list *list, const char *dir,
						 const char *name)
{
	if (strcmp(list->name, IMAPDIR_LIST_CLASS_NAME) == 0)
		return t_strdup_printf("%s/%s", dir, name);

	return t_strdup_printf("%s/%c%s", dir, list->hierarchy_sep, name);
}

static const char *maildir_list_get_absolute_path(struct mailbox_list *list, const char *name)
{
	const char *p;

	if (!mailbox_list_try_get_absolute_path(list, &name))
		return name;

	// Only the last path part is the mailbox's directory, so the separator goes in front of that
	// part: /m/a.b becomes /m/.a.b in maildir++.
	p = strrchr(name, '/');
	if (p == NULL)
		return name;
	return maildir_list_get_dirname_path(list, t_strdup_until(name, p), p + 1);
}

// The checks that hold even with full filesystem access. The length is stored before any test, so
// *len_r is set for rejected names too.
static bool maildir_list_is_valid_common(struct mailbox_list *list, const char *name,
					 size_t *len_r)
{
	size_t len = strlen(name);
	char sep = list->hierarchy_sep;

	*len_r = len;
	// The empty test must stay first, since name[len - 1] would read before the start of an empty
	// name.
	if (len == 0 || name[0] == sep || name[len - 1] == sep || name[len - 1] == '/')
		return false;
	// a folder's directory is its name behind a dot
	if (mailbox_list_name_level_too_long(name, NAME_MAX - 1))
		return false;
	for (; *name != '\0'; name++) {
		// Two separators in a row, as in a..b, would make an empty hierarchy level. At the last
		// character name[1] is the terminator, so looking ahead stays within the string.
		if (name[0] == sep && name[1] == sep)
			return false;
	}
	return true;
}

static bool maildir_list_is_valid_common_nonfs(const char *name)
{
	const char *p;

	if (*name == '~' || strchr(name, '/') != NULL)
		return false;
	// With '.' as separator the common check has already refused both names. With another
	// separator imapdir would turn ".." into the root's parent directory.
	if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
		return false;
	// control characters have no place in file names that scripts can build
	for (p = name; *p != '\0'; p++) {
		// Without the cast a signed char would make bytes from 0x80 up negative, and every
		// non-ASCII UTF-8 name would count as holding control characters.
		if ((unsigned char)*p < 0x20 || *p == 0x7f)
			return false;
	}
	return true;
}

static bool maildir_is_valid_pattern(struct mailbox_list *list ATTR_UNUSED,
				     const char *pattern ATTR_UNUSED)
{
	// the listing compiles its patterns itself; nothing asks this layout
	return true;
}

// Has no limit on the total length, unlike the check for new names, so a long mailbox that is
// already there can still be opened.
static bool maildir_is_valid_existing_name(struct mailbox_list *list, const char *name)
{
	size_t len;

	if (!maildir_list_is_valid_common(list, name, &len))
		return false;

	if ((list->flags & MAILBOX_LIST_FLAG_FULL_FS_ACCESS) != 0)
		return true;
	return maildir_list_is_valid_common_nonfs(name);
}

static bool maildir_is_valid_create_name(struct mailbox_list *list, const char *name)
{
	size_t len;

	if (!maildir_list_is_valid_common(list, name, &len))
		return false;
	// This limit also binds users with full filesystem access, so it comes before the early return
	// below: 2048 bytes pass, 2049 do not.
	if (len > MAILDIR_LIST_MAX_CREATE_NAME_LENGTH)
		return false;

	if ((list->flags & MAILBOX_LIST_FLAG_FULL_FS_ACCESS) != 0)
		return true;

	if (!maildir_list_is_valid_common_nonfs(name))
		return false;
	return !mailbox_list_name_is_too_large(name, list->hierarchy_sep);
}

// Picks the directory for a name in order: the root for NULL, an absolute path with full access, a
// separate control or index directory, the INBOX path, and last the root directory.
static const char *maildir_list_get_path(struct mailbox_list *list, const char *name,
					 enum mailbox_list_path_type type)
{
	const struct mailbox_list_settings *set = &list->set;

	if (name == NULL)
		return mailbox_list_get_root_path(set, type);

	if ((list->flags & MAILBOX_LIST_FLAG_FULL_FS_ACCESS) != 0 &&
	    (*name == '/' || *name == '~'))
		return maildir_list_get_absolute_path(list, name);

	switch (type) {
	case MAILBOX_LIST_PATH_TYPE_DIR:
	case MAILBOX_LIST_PATH_TYPE_MAILBOX:
		break;
	case MAILBOX_LIST_PATH_TYPE_CONTROL:
		if (set->control_dir != NULL)
			return maildir_list_get_dirname_path(list, set->control_dir, name);
		break;
	case MAILBOX_LIST_PATH_TYPE_INDEX:
		if (set->index_dir != NULL) {
			// An empty setting gives the same result for every name, which is why rename_dir()
			// finds equal paths and moves nothing.
			if (*set->index_dir == '\0')
				return "";
			return maildir_list_get_dirname_path(list, set->index_dir, name);
		}
		break;
	}

	// Control and index types also get here when they have no directory of their own, so they
	// share the mailbox's path. The comparison is case-sensitive.
	if (strcmp(name, "INBOX") == 0 && set->inbox_path != NULL)
		return set->inbox_path;
	return maildir_list_get_dirname_path(list, set->root_dir, name);
}

static int maildir_list_get_mailbox_name_status(struct mailbox_list *list, const char *name,
						enum mailbox_name_status *status)
{
	// The list may have no namespace, so ns is tested before its flags are read; INBOX is special
	// only in a namespace that carries the inbox flag.
	bool inbox = strcmp(name, "INBOX") == 0 && list->ns != NULL &&
		(list->ns->flags & NAMESPACE_FLAG_INBOX) != 0;

	return mailbox_list_stat_name_status(list, name, inbox, status);
}

static const char *maildir_list_get_temp_prefix(struct mailbox_list *_list, bool global)
{
	struct maildir_mailbox_list *list = (struct maildir_mailbox_list *)_list;

	// The global prefix is the same in all processes, while the other one names this host and
	// process.
	return global ? list->global_temp_prefix : list->temp_prefix;
}

static int maildir_list_set_subscribed(struct mailbox_list *_list, const char *name, bool set)
{
	struct maildir_mailbox_list *list = (struct maildir_mailbox_list *)_list;

	return subsfile_set_subscribed(_list, mailbox_list_get_subscriptions_path(_list),
				       list->temp_prefix, name, set);
}

static int maildir_list_delete_mailbox(struct mailbox_list *list, const char *name)
{
	// the storage removes the mailbox itself
	return mailbox_list_delete_index_control(list, name);
}

// Moves a mailbox's control or index directory along. 0, or -1 with the error set.
static int rename_dir(struct mailbox_list *list, enum mailbox_list_path_type type,
		      const char *oldname, const char *newname)
{
	const char *oldpath, *newpath;

	// the slot itself: the facade would clear an error set by the other directory
	oldpath = list->v.get_path(list, oldname, type);
	newpath = list->v.get_path(list, newname, type);

	if (strcmp(oldpath, newpath) == 0)
		return 0;
	// A missing directory is no error. Without a separate control or index directory oldpath is
	// the mailbox directory itself, which maildir_list_rename_one() has already moved, so this
	// ends in ENOENT.
	if (rename(oldpath, newpath) == 0 || errno == ENOENT)
		return 0;

	mailbox_list_set_critical(list, "rename(%s, %s) failed: %m", oldpath, newpath);
	return -1;
}

// The control and index directories of a renamed mailbox.
static int rename_control_index(struct mailbox_list *list, const char *oldname,
				const char *newname)
{
	int ret = 0;

	if (rename_dir(list, MAILBOX_LIST_PATH_TYPE_CONTROL, oldname, newname) < 0)
		ret = -1;
	// Tried even if the control directory failed, so one failure does not leave the index
	// directory behind as well; ret keeps the failure.
	if (rename_dir(list, MAILBOX_LIST_PATH_TYPE_INDEX, oldname, newname) < 0)
		ret = -1;
	return ret;
}

// The name parts after oldname of every child of oldname.
static int maildir_list_get_children(struct mailbox_list *list, const char *oldname,
				     pool_t pool, ARRAY_TYPE(const_string) *children)
{
	struct mailbox_list_iterate_context *iter;
	const struct mailbox_info *info;
	size_t oldnamelen = strlen(oldname);
	const char *pattern, *part;

	pattern = t_strdup_printf("%s%c*", oldname, list->hierarchy_sep);
	iter = mailbox_list_iter_init(list, pattern, MAILBOX_LIST_ITER_RETURN_NO_FLAGS);
	while ((info = mailbox_list_iter_next(iter)) != NULL) {
		// A wildcard in oldname widens the pattern: for "a*" it is "a*.*", which also matches
		// ab.c. Comparing the literal prefix and the separator drops such names.
		if (strncmp(info->name, oldname, oldnamelen) != 0 ||
		    info->name[oldnamelen] != list->hierarchy_sep)
			continue;
		// The part keeps its leading separator, so for oldname a the child a.b.c is stored as
		// ".b.c" and can be appended to the new name directly. It is copied because it must
		// outlast the iteration.
		part = p_strdup(pool, info->name + oldnamelen);
		array_append(children, &part, 1);
	}
	return mailbox_list_iter_deinit(&iter);
}

// TRUE (with the error set) when the mailbox directory of name exists.
static bool maildir_list_target_exists(struct mailbox_list *list, const char *name)
{
	struct stat st;

	// lstat() does not follow links, so a symlink that points nowhere still counts as an existing
	// target.
	if (lstat(mailbox_list_get_path(list, name, MAILBOX_LIST_PATH_TYPE_MAILBOX), &st) < 0)
		return false;
	mailbox_list_set_error(list, MAIL_ERROR_NOTPOSSIBLE, "Target mailbox already exists");
	return true;
}

// Renames one mailbox directory. 1 done, 0 when the old one does not exist,
// -1 with the error set.
static int maildir_list_rename_one(struct mailbox_list *list, const char *oldname,
				   const char *newname)
{
	const char *oldpath, *newpath;

	oldpath = mailbox_list_get_path(list, oldname, MAILBOX_LIST_PATH_TYPE_MAILBOX);
	newpath = mailbox_list_get_path(list, newname, MAILBOX_LIST_PATH_TYPE_MAILBOX);
	// The mailbox directory goes first; control and index follow only once it has moved, so a
	// missing mailbox leaves them alone.
	if (rename(oldpath, newpath) == 0)
		return rename_control_index(list, oldname, newname) < 0 ? -1 : 1;

	if (errno == ENOENT)
		return 0;
	// A target created since the earlier test ends up here: rename() refuses to replace a
	// directory that is not empty.
	if (errno == EBUSY || errno == EEXIST || errno == ENOTEMPTY) {
		mailbox_list_set_error(list, MAIL_ERROR_NOTPOSSIBLE,
				       "Target mailbox already exists");
	} else {
		mailbox_list_set_critical(list, "rename(%s, %s) failed: %m", oldpath, newpath);
	}
	return -1;
}

static int maildir_list_rename_children(struct mailbox_list *list, const char *oldname,
					const char *newname,
					const ARRAY_TYPE(const_string) *children)
{
	const char *const *parts, *old_child, *new_child;
	unsigned int i, count;

	parts = array_get(children, &count);
	for (i = 0; i < count; i++) {
		old_child = t_strconcat(oldname, parts[i], NULL);
		// When a becomes a.b, the part ".b" names a.b, which by now is the moved parent itself.
		// Moving it again would push it on to a.b.b.
		if (strcmp(old_child, newname) == 0)
			continue;
		new_child = t_strconcat(newname, parts[i], NULL);
		if (maildir_list_rename_one(list, old_child, new_child) < 0)
			return -1;
	}
	return 0;
}

static int maildir_list_rename_mailbox(struct mailbox_list *list, const char *oldname,
				       const char *newname)
{
	ARRAY_TYPE(const_string) children;
	const char *const *parts;
	unsigned int i, count;
	pool_t pool;
	int ret;

	pool = pool_alloconly_create("Maildir++ children list", 1024);
	array_create(&children, pool, 16);
	if (maildir_list_get_children(list, oldname, pool, &children) < 0) {
		pool_unref(&pool);
		return -1;
	}

	// a target that exists fails the rename before anything moved
	ret = maildir_list_target_exists(list, newname) ? -1 : 0;
	parts = array_get(&children, &count);
	for (i = 0; i < count && ret == 0; i++) {
		// Skips the same child as maildir_list_rename_children() does: it is never moved, so its
		// target does not matter. The new name itself was tested just above.
		if (strcmp(t_strconcat(oldname, parts[i], NULL), newname) != 0 &&
		    maildir_list_target_exists(list, t_strconcat(newname, parts[i], NULL)))
			ret = -1;
	}

	if (ret == 0)
		ret = maildir_list_rename_one(list, oldname, newname);
	// A result of 0 goes on too, since a parent may exist only through its children: with no a but
	// an a.b, renaming a to x still has to give x.b.
	if (ret >= 0 && maildir_list_rename_children(list, oldname, newname, &children) < 0)
		ret = -1;
	if (ret == 0 && count == 0) {
		// the old name exists neither as a mailbox nor as a parent
		mailbox_list_set_error(list, MAIL_ERROR_NOTFOUND,
			t_strdup_printf("Mailbox doesn't exist: %s", oldname));
		ret = -1;
	}
	pool_unref(&pool);
	// Folds the 1 of a moved mailbox and the 0 of a parent that exists only in names into one
	// success value.
	return ret < 0 ? -1 : 0;
}

// Both layouts use this table and differ only in alloc, so a change to a method here affects
// maildir++ and imapdir alike.
#define MAILDIR_LIST_VFUNCS(alloc_func) { \
	.alloc = alloc_func, \
	.deinit = maildir_list_deinit, \
	.is_valid_pattern = maildir_is_valid_pattern, \
	.is_valid_existing_name = maildir_is_valid_existing_name, \
	.is_valid_create_name = maildir_is_valid_create_name, \
	.get_path = maildir_list_get_path, \
	.get_mailbox_name_status = maildir_list_get_mailbox_name_status, \
	.get_temp_prefix = maildir_list_get_temp_prefix, \
	.join_refpattern = NULL, \
	.iter_init = maildir_list_iter_init, \
	.iter_next = maildir_list_iter_next, \
	.iter_deinit = maildir_list_iter_deinit, \
	.iter_is_mailbox = NULL, \
	.set_subscribed = maildir_list_set_subscribed, \
	.delete_mailbox = maildir_list_delete_mailbox, \
	.rename_mailbox = maildir_list_rename_mailbox, \
	.rename_mailbox_pre = NULL, \
}

#define MAILDIR_LIST_TEMPLATE(class_name, alloc_func) { \
	.name = class_name, \
	.hierarchy_sep = '.', \
	.mailbox_name_max_length = 4096, \
	.v = MAILDIR_LIST_VFUNCS(alloc_func), \
	.pool = NULL, \
	.ns = NULL, \
	.set = {}, \
	.flags = (enum mailbox_list_flags)0, \
	.file_create_mode = 0, \
	.file_create_gid = 0, \
	.error_string = NULL, \
	.error = MAIL_ERROR_NONE, \
	.temporary_error = false, \
	.module_contexts = {}, \
}

// These two are templates: the allocators copy them, so settings made on a list never reach them.
struct mailbox_list maildir_mailbox_list =
	MAILDIR_LIST_TEMPLATE(MAILDIR_LIST_CLASS_NAME, maildir_list_alloc);
struct mailbox_list imapdir_mailbox_list =
	MAILDIR_LIST_TEMPLATE(IMAPDIR_LIST_CLASS_NAME, imapdir_list_alloc);
