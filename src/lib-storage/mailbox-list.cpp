// Mailbox lists: the layout registry, location settings, the facade around the layout
// operations, permissions, errors and the listing helpers the layouts share.
// Errors are kept on the list; registry misuse is fatal, broken contracts panic.
#include "lib.h"
#include "array.h"
#include "str.h"
#include "home-expand.h"
#include "unlink-directory.h"
#include "imap-match.h"
#include "mail-namespace.h"
#include "mail-user.h"
#include "mailbox-tree.h"
#include "mailbox-list-private.h"

#include <dirent.h>

// Room for one level of a name and for the levels of a name.
#define MAILBOX_LIST_NAME_MAX_LEVEL_LENGTH 200
// A name of exactly this many levels is still accepted. A name without a separator already counts
// as one level.
#define MAILBOX_LIST_NAME_MAX_LEVELS 20

// A listing over several namespaces that callers use like a listing of one. A single backend
// listing is open at a time; when it runs out, it is closed and the next namespace's listing takes
// its place.
struct ns_list_iterate_context {
	// Must stay the first member: the iteration functions cast a pointer to this common part back
	// to the whole struct.
	struct mailbox_list_iterate_context ctx;
	struct mailbox_list_iterate_context *backend_ctx;
	// The next namespace to open, not the one being listed. It is NULL while the last one is
	// listed.
	struct mail_namespace *namespaces;
	pool_t pool;
	// Copies in the pool, needed again each time a later namespace is opened, when the caller's
	// array may be gone.
	const char **patterns;
};

struct mailbox_list_module_register mailbox_list_module_register = { 0 };

void (*hook_mailbox_list_created)(struct mailbox_list *list) = NULL;

// Holds pointers to the class objects, not copies, so a class object has to stay alive for as long
// as it is registered.
ARRAY_TYPE(mailbox_list_class) mailbox_list_drivers;

void mailbox_lists_init(void)
{
	array_create(&mailbox_list_drivers, default_pool, 4);
}

void mailbox_lists_deinit(void)
{
	array_free(&mailbox_list_drivers);
}

// Finds a layout by name, ignoring case. *idx_r is written only on success, and the index holds
// only until the array is changed.
static bool mailbox_list_driver_find(const char *name, unsigned int *idx_r)
{
	const struct mailbox_list *const *drivers;
	unsigned int i, count;

	drivers = array_get(&mailbox_list_drivers, &count);
	for (i = 0; i < count; i++) {
		if (strcasecmp(drivers[i]->name, name) == 0) {
			*idx_r = i;
			return true;
		}
	}
	return false;
}

void mailbox_list_register(const struct mailbox_list *list_class)
{
	unsigned int idx;

	// Because the lookup ignores case, "fs" and "FS" count as the same driver here.
	if (mailbox_list_driver_find(list_class->name, &idx))
		i_fatal("mailbox_list_register(%s): duplicate driver", list_class->name);
	array_append(&mailbox_list_drivers, &list_class, 1);
}

void mailbox_list_unregister(const struct mailbox_list *list_class)
{
	unsigned int idx;

	// The entry is found by name, so the one removed is the entry with that name, whatever object
	// the caller passed.
	if (!mailbox_list_driver_find(list_class->name, &idx))
		i_fatal("mailbox_list_unregister(%s): unknown driver", list_class->name);
	array_delete(&mailbox_list_drivers, idx, 1);
}

int mailbox_list_alloc(const char *driver, struct mailbox_list **list_r, const char **error_r)
{
	const struct mailbox_list *const *class_p;
	struct mailbox_list *list;
	unsigned int idx;

	if (!mailbox_list_driver_find(driver, &idx)) {
		*error_r = t_strdup_printf("Unknown mailbox list driver: %s", driver);
		return -1;
	}
	class_p = array_idx(&mailbox_list_drivers, idx);
	list = (*class_p)->v.alloc();
	// Created after the layout's alloc, because it needs the new list's pool and must belong to
	// this list rather than to the shared template.
	array_create(&list->module_contexts, list->pool, 5);
	*list_r = list;
	return 0;
}

// Cleans one value from the location string: drops a trailing slash and expands the home
// directory. "~/" first becomes "~" and then the home itself. "~user/mail" is left as written. On
// failure *path_r is not touched.
static int fix_path(struct mail_namespace *ns, const char *path, const char **path_r)
{
	size_t len = strlen(path);

	// The length check keeps "/" from becoming an empty path. Only one slash is removed, so "/a//"
	// gives "/a/".
	if (len > 1 && path[len - 1] == '/')
		path = t_strndup(path, len - 1);
	if (ns != NULL && ns->user != NULL) {
		if (mail_user_try_home_expand(ns->user, &path) < 0)
			return -1;
	} else if (path[0] == '~' && (path[1] == '/' || path[1] == '\0')) {
		// no user, so no home directory
		return -1;
	}
	*path_r = path;
	return 0;
}

int mailbox_list_settings_parse(const char *data, struct mailbox_list_settings *set,
				struct mail_namespace *ns, const char **layout_r,
				const char **alt_dir_r, const char **error_r)
{
	const char *const *tmp, *key, *value, **dest;

	i_assert(*data != '\0');

	// The first part is the root directory and has no key. With home "/home/u",
	// "~/mail:INDEX=MEMORY:LAYOUT=fs" gives root_dir "/home/u/mail", index_dir "" and *layout_r
	// "fs". As ":" is the separator, no value can contain one.
	tmp = t_strsplit(data, ":");
	if (fix_path(ns, *tmp, &set->root_dir) < 0) {
		*error_r = t_strdup_printf(
			"Home directory not set, can't expand ~/ for mail root dir in: %s", data);
		return -1;
	}

	for (tmp++; *tmp != NULL; tmp++) {
		value = strchr(*tmp, '=');
		// A key without "=" counts as having an empty value, so a plain "INDEX" ends up the same
		// as "INDEX=MEMORY".
		if (value == NULL) {
			key = *tmp;
			value = "";
		} else {
			// Only the first "=" splits, so a value may contain more of them.
			key = t_strdup_until(*tmp, value);
			value++;
		}

		if (strcmp(key, "INBOX") == 0)
			dest = &set->inbox_path;
		else if (strcmp(key, "INDEX") == 0)
			dest = &set->index_dir;
		else if (strcmp(key, "CONTROL") == 0)
			dest = &set->control_dir;
		else if (strcmp(key, "ALT") == 0 && alt_dir_r != NULL)
			dest = alt_dir_r;
		else if (strcmp(key, "LAYOUT") == 0)
			dest = layout_r;
		else if (strcmp(key, "SUBSCRIPTIONS") == 0)
			dest = &set->subscription_fname;
		else if (strcmp(key, "DIRNAME") == 0)
			dest = &set->maildir_name;
		else {
			*error_r = t_strdup_printf("Unknown setting: %s", key);
			// Keys are matched with their exact case, and ALT also lands here when the caller
			// passed no alt_dir_r. Settings parsed before the error stay in *set.
			return -1;
		}
		// The results are on the data stack, so the caller must copy what it keeps before its
		// stack frame ends.
		if (fix_path(ns, value, dest) < 0) {
			*error_r = t_strdup_printf(
				"Home directory not set, can't expand ~/ for %s in: %s", key, data);
			return -1;
		}
	}

	// An empty index_dir, unlike a NULL one, means that there is no index directory on disk.
	// mailbox_list_delete_index_control() relies on the difference.
	if (set->index_dir != NULL && strcmp(set->index_dir, "MEMORY") == 0)
		set->index_dir = "";
	return 0;
}

void mailbox_list_init(struct mailbox_list *list, struct mail_namespace *ns,
		       const struct mailbox_list_settings *set, enum mailbox_list_flags flags)
{
	i_assert(set->root_dir == NULL || *set->root_dir != '\0');
	i_assert(set->subscription_fname == NULL || *set->subscription_fname != '\0');

	// Marks the permissions as not looked up. A mode of 0 would be taken for a cached result by
	// mailbox_list_get_permissions().
	list->file_create_mode = (mode_t)-1;
	list->file_create_gid = (gid_t)-1;
	list->ns = ns;
	list->flags = flags;

	// The strings are copied into the list's pool, because parsed settings live on the data stack
	// and the list outlives them.
	list->set.root_dir = p_strdup(list->pool, set->root_dir);
	// An index directory equal to the root stays NULL, and mailbox_list_get_root_path() then falls
	// back to the root. With root "/m", index "/m" is dropped, while "/i" and "" are stored.
	if (set->index_dir != NULL &&
	    (set->root_dir == NULL || strcmp(set->index_dir, set->root_dir) != 0)) {
		i_assert(set->root_dir != NULL);
		list->set.index_dir = p_strdup(list->pool, set->index_dir);
	}
	if (set->control_dir != NULL &&
	    (set->root_dir == NULL || strcmp(set->control_dir, set->root_dir) != 0)) {
		i_assert(set->root_dir != NULL);
		list->set.control_dir = p_strdup(list->pool, set->control_dir);
	}
	list->set.inbox_path = p_strdup(list->pool, set->inbox_path);
	list->set.subscription_fname = p_strdup(list->pool, set->subscription_fname);
	list->set.maildir_name = p_strdup(list->pool, set->maildir_name);
	// This and lock_method are borrowed pointers, unlike the strings above, and are valid only
	// during this call.
	list->set.mail_storage_flags = set->mail_storage_flags;
	list->set.lock_method = set->lock_method;

	if ((flags & MAILBOX_LIST_FLAG_DEBUG) != 0) {
		i_info("%s: root=%s, index=%s, control=%s, inbox=%s", list->name,
		       list->set.root_dir == NULL ? "" : list->set.root_dir,
		       list->set.index_dir == NULL ? "" : list->set.index_dir,
		       list->set.control_dir == NULL ? "" : list->set.control_dir,
		       list->set.inbox_path == NULL ? "" : list->set.inbox_path);
	}

	// Runs when the settings are complete. This is the only time a module can read
	// mail_storage_flags and lock_method from the list.
	if (hook_mailbox_list_created != NULL)
		hook_mailbox_list_created(list);

	// Cleared because the caller's variables may go away after the return, which would leave these
	// pointers dangling.
	list->set.mail_storage_flags = NULL;
	list->set.lock_method = NULL;
}

void mailbox_list_deinit(struct mailbox_list *list)
{
	// The error string is allocated outside the list's pool, so it has to be freed here, while the
	// layout has not yet destroyed the list.
	i_free(list->error_string);
	list->v.deinit(list);
}

const char *mailbox_list_get_driver_name(const struct mailbox_list *list)
{
	return list->name;
}

char mailbox_list_get_hierarchy_sep(const struct mailbox_list *list)
{
	return list->hierarchy_sep;
}

enum mailbox_list_flags mailbox_list_get_flags(const struct mailbox_list *list)
{
	return list->flags;
}

struct mail_namespace *mailbox_list_get_namespace(const struct mailbox_list *list)
{
	return list->ns;
}

static const char *mailbox_list_ns_prefix(const struct mailbox_list *list)
{
	return list->ns == NULL ? "" : list->ns->prefix;
}

// Derives the mode and group of new files from the root directory, and caches them after the first
// successful stat. Later changes to the directory are not noticed by this list.
void mailbox_list_get_permissions(struct mailbox_list *list, mode_t *mode_r, gid_t *gid_r)
{
	const char *path;
	struct stat st;

	if (list->file_create_mode != (mode_t)-1) {
		*mode_r = list->file_create_mode;
		*gid_r = list->file_create_gid;
		return;
	}

	// This goes through the facade and so clears the list's stored error. Read an earlier error
	// before asking for permissions.
	path = mailbox_list_get_path(list, NULL, MAILBOX_LIST_PATH_TYPE_DIR);
	if (stat(path, &st) < 0) {
		if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
			if ((list->flags & MAILBOX_LIST_FLAG_DEBUG) != 0) {
				i_info("Namespace %s: Permission lookup failed from %s",
				       mailbox_list_ns_prefix(list), path);
			}
		} else {
			mailbox_list_set_critical(list, "stat(%s) failed: %m", path);
		}
		// not cached: the root may appear later
		*mode_r = 0600;
		*gid_r = (gid_t)-1;
		return;
	}

	// Keeps only the read and write bits: a root directory of 02770 gives files of 0660.
	list->file_create_mode = st.st_mode & 0666;
	if ((st.st_mode & S_ISGID) != 0 || (st.st_mode & 0060) == 0) {
		// the kernel gives the group, or the group may not use the files
		list->file_create_gid = (gid_t)-1;
	} else if (getegid() == st.st_gid) {
		// New files get the process's effective group anyway, so no change of group is needed.
		list->file_create_gid = (gid_t)-1;
	} else {
		// Here a new file would get the wrong group. For a 0770 directory of another group,
		// callers receive 0660 together with that group's id.
		list->file_create_gid = st.st_gid;
	}

	if ((list->flags & MAILBOX_LIST_FLAG_DEBUG) != 0) {
		i_info("Namespace %s: Using permissions from %s: mode=0%o gid=%ld",
		       mailbox_list_ns_prefix(list), path, (unsigned int)list->file_create_mode,
		       list->file_create_gid == (gid_t)-1 ? -1L : (long)list->file_create_gid);
	}
	*mode_r = list->file_create_mode;
	*gid_r = list->file_create_gid;
}

// Adds the execute bit for each class that can read or write, since a directory can't be entered
// without it: 0600 becomes 0700, 0640 becomes 0750.
mode_t mailbox_list_dir_mode(mode_t file_mode)
{
	mode_t mode = file_mode;

	if ((mode & 0600) != 0)
		mode |= 0100;
	if ((mode & 0060) != 0)
		mode |= 0010;
	if ((mode & 0006) != 0)
		mode |= 0001;
	return mode;
}

void mailbox_list_get_dir_permissions(struct mailbox_list *list, mode_t *mode_r,
				      gid_t *gid_r)
{
	mode_t mode;

	mailbox_list_get_permissions(list, &mode, gid_r);
	*mode_r = mailbox_list_dir_mode(mode);
}

bool mailbox_list_is_valid_pattern(struct mailbox_list *list, const char *pattern)
{
	return list->v.is_valid_pattern(list, pattern);
}

bool mailbox_list_is_valid_existing_name(struct mailbox_list *list, const char *name)
{
	return list->v.is_valid_existing_name(list, name);
}

bool mailbox_list_is_valid_create_name(struct mailbox_list *list, const char *name)
{
	return list->v.is_valid_create_name(list, name);
}

const char *mailbox_list_get_path(struct mailbox_list *list, const char *name,
				  enum mailbox_list_path_type type)
{
	// An error found after this call therefore comes from this call. It also means that asking for
	// a path discards an error not yet read.
	mailbox_list_clear_error(list);
	return list->v.get_path(list, name, type);
}

int mailbox_list_get_mailbox_name_status(struct mailbox_list *list, const char *name,
					 enum mailbox_name_status *status_r)
{
	mailbox_list_clear_error(list);
	// A bad name is an answer, not a failure: the result is 0 with no error set, and the layout is
	// never asked about it.
	if (!mailbox_list_is_valid_existing_name(list, name)) {
		*status_r = MAILBOX_NAME_INVALID;
		return 0;
	}
	return list->v.get_mailbox_name_status(list, name, status_r);
}

const char *mailbox_list_get_temp_prefix(struct mailbox_list *list)
{
	return list->v.get_temp_prefix(list, false);
}

const char *mailbox_list_get_global_temp_prefix(struct mailbox_list *list)
{
	return list->v.get_temp_prefix(list, true);
}

const char *mailbox_list_join_refpattern(struct mailbox_list *list, const char *ref,
					 const char *pattern)
{
	// A layout may leave this slot NULL. The default only joins the two strings and adds no
	// separator: "a/" and "%" give "a/%". With an empty ref the caller gets its own pattern
	// pointer back, not a copy.
	if (list->v.join_refpattern != NULL)
		return list->v.join_refpattern(list, ref, pattern);

	if (*ref != '\0')
		return t_strconcat(ref, pattern, NULL);
	return pattern;
}

struct mailbox_list_iterate_context *
mailbox_list_iter_init(struct mailbox_list *list, const char *pattern,
		       enum mailbox_list_iter_flags flags)
{
	const char *patterns[2];

	patterns[0] = pattern;
	patterns[1] = NULL;
	// The array is a local of this function, so a layout's iter_init must copy the patterns it
	// needs for later steps.
	return mailbox_list_iter_init_multiple(list, patterns, flags);
}

struct mailbox_list_iterate_context *
mailbox_list_iter_init_multiple(struct mailbox_list *list, const char *const *patterns,
				enum mailbox_list_iter_flags flags)
{
	i_assert(*patterns != NULL);

	mailbox_list_clear_error(list);
	return list->v.iter_init(list, patterns, flags);
}

static const struct mailbox_info *
mailbox_list_ns_iter_next(struct mailbox_list_iterate_context *_ctx)
{
	struct ns_list_iterate_context *ctx = (struct ns_list_iterate_context *)_ctx;
	const struct mailbox_info *info;

	// A loop, because the next namespace may have nothing to list either. A namespace that fails
	// does not stop the others: the failure is remembered and reported at deinit.
	for (;;) {
		info = mailbox_list_iter_next(ctx->backend_ctx);
		if (info != NULL || ctx->namespaces == NULL)
			return info;

		// this namespace is done: go on with the next one
		if (mailbox_list_iter_deinit(&ctx->backend_ctx) < 0)
			_ctx->failed = true;
		ctx->backend_ctx = mailbox_list_iter_init_multiple(ctx->namespaces->list,
								   ctx->patterns,
								   _ctx->flags);
		ctx->namespaces = ctx->namespaces->next;
	}
}

static int mailbox_list_ns_iter_deinit(struct mailbox_list_iterate_context *_ctx)
{
	struct ns_list_iterate_context *ctx = (struct ns_list_iterate_context *)_ctx;
	int ret;

	if (mailbox_list_iter_deinit(&ctx->backend_ctx) < 0)
		_ctx->failed = true;
	// Read the result first: _ctx is itself allocated from the pool released on the next line.
	ret = _ctx->failed ? -1 : 0;
	pool_unref(&ctx->pool);
	return ret;
}

// The list whose operations a namespace listing uses: only its iteration slots.
static struct mailbox_list mailbox_list_ns_iter_list;

struct mailbox_list_iterate_context *
mailbox_list_iter_init_namespaces(struct mail_namespace *namespaces,
				  const char *const *patterns,
				  enum mailbox_list_iter_flags flags)
{
	struct ns_list_iterate_context *ctx;
	unsigned int i, count;
	pool_t pool;

	i_assert(namespaces != NULL);

	pool = pool_alloconly_create("mailbox list namespaces", 256);
	ctx = p_new(pool, struct ns_list_iterate_context, 1);
	ctx->pool = pool;
	ctx->ctx.flags = flags;
	// The static list is shared by all namespace listings. That works because it receives the same
	// two functions each time and the state of a listing is kept in its own context.
	mailbox_list_ns_iter_list.v.iter_next = mailbox_list_ns_iter_next;
	mailbox_list_ns_iter_list.v.iter_deinit = mailbox_list_ns_iter_deinit;
	ctx->ctx.list = &mailbox_list_ns_iter_list;

	count = str_array_length(patterns);
	ctx->patterns = p_new(pool, const char *, count + 1);
	for (i = 0; i < count; i++)
		ctx->patterns[i] = p_strdup(pool, patterns[i]);

	// The first namespace is opened right away, so mailbox_list_ns_iter_next() always has a
	// backend listing to read from. The chain to go on with starts at the second.
	ctx->backend_ctx = mailbox_list_iter_init_multiple(namespaces->list, ctx->patterns,
							   flags);
	ctx->namespaces = namespaces->next;
	return &ctx->ctx;
}

const struct mailbox_info *mailbox_list_iter_next(struct mailbox_list_iterate_context *ctx)
{
	return ctx->list->v.iter_next(ctx);
}

int mailbox_list_iter_deinit(struct mailbox_list_iterate_context **_ctx)
{
	struct mailbox_list_iterate_context *ctx = *_ctx;

	*_ctx = NULL;
	// The operation is found through ctx->list, which is how a namespace listing reaches its own
	// deinit here.
	return ctx->list->v.iter_deinit(ctx);
}

int mailbox_list_set_subscribed(struct mailbox_list *list, const char *name, bool set)
{
	mailbox_list_clear_error(list);
	return list->v.set_subscribed(list, name, set);
}

int mailbox_list_delete_mailbox(struct mailbox_list *list, const char *name)
{
	if (!mailbox_list_is_valid_existing_name(list, name)) {
		mailbox_list_set_error(list, MAIL_ERROR_PARAMS, "Invalid mailbox name");
		return -1;
	}
	// Only the exact spelling "INBOX" is refused, and only in a namespace flagged as holding the
	// INBOX. Elsewhere it is an ordinary name.
	if (strcmp(name, "INBOX") == 0 && list->ns != NULL &&
	    (list->ns->flags & NAMESPACE_FLAG_INBOX) != 0) {
		mailbox_list_set_error(list, MAIL_ERROR_NOTPOSSIBLE, "INBOX can't be deleted.");
		return -1;
	}
	return list->v.delete_mailbox(list, name);
}

int mailbox_list_rename_mailbox(struct mailbox_list *list, const char *oldname,
				const char *newname)
{
	// The two names pass different checks: the old one only has to be acceptable for an existing
	// mailbox, the new one has to be allowed for creation.
	if (!mailbox_list_is_valid_existing_name(list, oldname) ||
	    !mailbox_list_is_valid_create_name(list, newname)) {
		mailbox_list_set_error(list, MAIL_ERROR_PARAMS, "Invalid mailbox name");
		return -1;
	}
	return list->v.rename_mailbox(list, oldname, newname);
}

const char *mailbox_list_get_root_path(const struct mailbox_list_settings *set,
				       enum mailbox_list_path_type type)
{
	switch (type) {
	case MAILBOX_LIST_PATH_TYPE_CONTROL:
		if (set->control_dir != NULL)
			return set->control_dir;
		break;
	case MAILBOX_LIST_PATH_TYPE_INDEX:
		// Only NULL falls back to the root. An empty index_dir is returned as it is, so callers
		// must be ready for an empty path.
		if (set->index_dir != NULL)
			return set->index_dir;
		break;
	default:
		break;
	}
	return set->root_dir;
}

int mailbox_list_stat_name_status(struct mailbox_list *list, const char *name,
				  bool inbox_exists, enum mailbox_name_status *status_r)
{
	struct stat st;
	const char *path;

	path = mailbox_list_get_path(list, name, MAILBOX_LIST_PATH_TYPE_MAILBOX);

	// With inbox_exists set, stat is skipped, so the name counts as existing even without a
	// directory on disk.
	if (inbox_exists || stat(path, &st) == 0) {
		*status_r = MAILBOX_NAME_EXISTS;
		return 0;
	}

	if (!mailbox_list_is_valid_create_name(list, name)) {
		*status_r = MAILBOX_NAME_INVALID;
		return 0;
	}

	if (errno == ENOENT || errno == EACCES || errno == ENOTDIR || errno == ELOOP) {
		*status_r = MAILBOX_NAME_VALID;
		return 0;
	}
	mailbox_list_set_critical(list, "stat(%s) failed: %m", path);
	return -1;
}

// Counts the levels and the length of each one in a single pass. Empty levels count too: "a//b"
// has three. A level of 200 passes and one of 201 does not.
bool mailbox_list_name_is_too_large(const char *name, char sep)
{
	unsigned int levels = 1;
	size_t level_len = 0;

	for (; *name != '\0'; name++) {
		if (*name == sep) {
			if (level_len > MAILBOX_LIST_NAME_MAX_LEVEL_LENGTH)
				return true;
			levels++;
			level_len = 0;
		} else {
			level_len++;
		}
	}
	// The last level has no separator after it, so its length is checked here.
	return level_len > MAILBOX_LIST_NAME_MAX_LEVEL_LENGTH ||
		levels > MAILBOX_LIST_NAME_MAX_LEVELS;
}

bool mailbox_list_name_level_too_long(const char *name, size_t max_len)
{
	// Splits at "/" whatever the list's own separator is. With max_len 3, "ab/cdef" passes its
	// first level with 2 bytes and fails on the second with 4. The increment steps over the slash
	// on which the last pass ended.
	for (const char *level = name;; level++) {
		const char *p = strchrnul(level, '/');
		if ((size_t)(p - level) > max_len)
			return true;
		if (*p == '\0')
			return false;
		level = p;
	}
}

bool mailbox_list_try_get_absolute_path(struct mailbox_list *list, const char **name)
{
	// The work is done on a local copy of the pointer, so *name stays as it was when the result is
	// false.
	const char *path = *name;

	if ((list->flags & MAILBOX_LIST_FLAG_FULL_FS_ACCESS) == 0)
		return false;

	if (*path == '/')
		return true;
	if (*path != '~')
		return false;

	// "~/" means the home of the list's own user, so it needs a namespace with a user. Other forms
	// starting with "~" go to home_try_expand() instead.
	if (path[1] == '/') {
		if (list->ns == NULL || list->ns->user == NULL ||
		    mail_user_try_home_expand(list->ns->user, &path) < 0)
			return false;
	} else if (home_try_expand(&path) < 0) {
		return false;
	}
	*name = path;
	return true;
}

enum mailbox_list_file_type mailbox_list_get_file_type(const struct dirent *d)
{
	switch (d->d_type) {
	// Some file systems don't report a type in the directory entry, so callers must be prepared to
	// find it out themselves.
	case DT_UNKNOWN:
		return MAILBOX_LIST_FILE_TYPE_UNKNOWN;
	case DT_DIR:
		return MAILBOX_LIST_FILE_TYPE_DIR;
	case DT_REG:
		return MAILBOX_LIST_FILE_TYPE_FILE;
	case DT_LNK:
		return MAILBOX_LIST_FILE_TYPE_SYMLINK;
	default:
		return MAILBOX_LIST_FILE_TYPE_OTHER;
	}
}

static int mailbox_list_try_delete(struct mailbox_list *list, const char *dir)
{
	// A directory that is already missing counts as deleted, so a mailbox that never had one
	// causes no error.
	if (unlink_directory(dir, true) == 0 || errno == ENOENT)
		return 0;

	if (errno == ENOTEMPTY) {
		mailbox_list_set_error(list, MAIL_ERROR_NOTPOSSIBLE,
			"Mailbox is still open in another session, can't delete it.");
	} else {
		mailbox_list_set_critical(list, "unlink_directory(%s) failed: %m", dir);
	}
	return -1;
}

int mailbox_list_delete_index_control(struct mailbox_list *list, const char *name)
{
	const char *path, *index_dir, *dir;

	path = mailbox_list_get_path(list, name, MAILBOX_LIST_PATH_TYPE_MAILBOX);

	index_dir = mailbox_list_get_path(list, name, MAILBOX_LIST_PATH_TYPE_INDEX);
	// Skips an index that is not on disk, and one kept in the mailbox directory itself, which is
	// not this function's to delete.
	if (*index_dir != '\0' && strcmp(index_dir, path) != 0) {
		if (mailbox_list_try_delete(list, index_dir) < 0)
			return -1;
	}

	dir = mailbox_list_get_path(list, name, MAILBOX_LIST_PATH_TYPE_CONTROL);
	// The control directory is also compared with the index directory, so that a shared one is not
	// deleted twice. It is left alone when deleting the index failed, because that returns early
	// and keeps the error set.
	if (*dir != '\0' && strcmp(dir, path) != 0 && strcmp(dir, index_dir) != 0) {
		if (mailbox_list_try_delete(list, dir) < 0)
			return -1;
	}
	return 0;
}

// Walks from the found name up through its parents and records those that match the patterns. With
// separator "/", match_parents set and pattern "%", "a/b/c" is not recorded itself; the walk goes
// on through "a/b" to "a", which matches and gets MAILBOX_CHILDREN.
static void mailbox_list_iter_update_real(struct mailbox_list_iter_update_context *ctx,
					  const char *name)
{
	struct mail_namespace *ns = ctx->iter_ctx->list->ns;
	struct mailbox_node *node;
	enum mailbox_info_flags create_flags, always_flags;
	enum imap_match_result match;
	const char *p;
	bool created, add_matched = true;

	// Starting flags for nodes created below: 0 when the caller wants no flags, otherwise a
	// mailbox that does not exist and has no children.
	create_flags = (ctx->iter_ctx->flags & MAILBOX_LIST_ITER_RETURN_NO_FLAGS) != 0 &&
		!ctx->update_only ? (enum mailbox_info_flags)0 :
		MAILBOX_NONEXISTENT | MAILBOX_NOCHILDREN;
	always_flags = ctx->leaf_flags;

	for (;;) {
		created = false;
		match = imap_match(ctx->glob, name);
		if (match == IMAP_MATCH_YES) {
			// With update_only nothing is added to the tree, so node may be NULL here and created
			// stays false.
			node = ctx->update_only ? mailbox_tree_lookup(ctx->tree_ctx, name) :
				mailbox_tree_get(ctx->tree_ctx, name, &created);
			if (created) {
				node->flags = create_flags;
				if (create_flags != 0) {
					struct mailbox_node *parent;

					// Adding a node can also add its missing parents. Those not marked as matched
					// are flagged as nonexistent, since only their child is known so far.
					for (parent = node->parent; parent != NULL;
					     parent = parent->parent) {
						if ((parent->flags & MAILBOX_MATCHED) == 0)
							parent->flags |= MAILBOX_NONEXISTENT;
					}
				}
			}
			if (node != NULL) {
				if (!ctx->update_only && add_matched)
					node->flags |= MAILBOX_MATCHED;
				node->flags |= always_flags;
			}
			// only the first pass marks the node matched
			add_matched = false;
		} else if ((match & IMAP_MATCH_PARENT) == 0) {
			// Without a match, the walk goes on only if the matcher says that a parent could still
			// match.
			break;
		}
		if (!ctx->match_parents)
			break;

		// see if the parent matches
		p = strrchr(name, ns != NULL ? ns->sep : ctx->iter_ctx->list->hierarchy_sep);
		if (p == NULL)
			break;

		name = t_strdup_until(name, p);
		// From here on the name has a child by definition, so a node created for it must not start
		// as childless.
		create_flags &= ~MAILBOX_NOCHILDREN;
		always_flags = MAILBOX_CHILDREN | ctx->parent_flags;
	}
}

void mailbox_list_iter_update(struct mailbox_list_iter_update_context *ctx,
			      const char *name)
{
	// The shortened parent names are on the data stack. The frame releases them after each name,
	// so a long listing does not pile them up.
	T_BEGIN {
		mailbox_list_iter_update_real(ctx, name);
	} T_END;
}

void mailbox_list_clear_error(struct mailbox_list *list)
{
	i_free(list->error_string);
	list->error = MAIL_ERROR_NONE;
}

void mailbox_list_set_error(struct mailbox_list *list, enum mail_error error,
			    const char *string)
{
	i_free(list->error_string);
	list->error_string = i_strdup(string);
	list->error = error;
}

void mailbox_list_set_internal_error(struct mailbox_list *list)
{
	mailbox_list_set_error(list, MAIL_ERROR_TEMP, mail_error_critical_text());
}

void mailbox_list_set_critical(struct mailbox_list *list, const char *fmt, ...)
{
	va_list va;

	va_start(va, fmt);
	// The detailed message goes to the log only; callers of mailbox_list_get_last_error() see the
	// general text.
	T_BEGIN {
		i_error("%s", t_strdup_vprintf(fmt, va));
		mailbox_list_set_internal_error(list);
	} T_END;
	va_end(va);
}

bool mailbox_list_set_error_from_errno(struct mailbox_list *list)
{
	enum mail_error error;
	const char *error_string;

	// On false an earlier error remains on the list, so the caller has to set one that fits,
	// usually with mailbox_list_set_critical().
	if (!mail_error_from_errno(&error, &error_string))
		return false;
	mailbox_list_set_error(list, error, error_string);
	return true;
}

const char *mailbox_list_get_last_error(struct mailbox_list *list, enum mail_error *error_r)
{
	*error_r = list->error;
	// The returned string belongs to the list and lasts only until the next call that sets or
	// clears the error. Copy it to keep it longer.
	return list->error_string != NULL ? list->error_string :
		"Unknown internal list error";
}
