// The nyrel storage class and its mailboxes: storage creation from the location, the list
// hooks (listing, deleting, and refusing child names that would take a message's file
// name), opening and creating mailbox directories and change notification. Failures are
// recorded on the storage or the list and give -1 or NULL.
#include "lib.h"
#include "mkdir-parents.h"
#include "mail-namespace.h"
#include "mail-copy.h"
#include "index-mail.h"
#include "nyrel-storage.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

// Only the starting value: nyrel_create() passes the settings parser a pointer to it, so the
// location can select another layout.
#define NYREL_LIST_LAYOUT "fs"
#define NYREL_ROOT_DIR_MODE 0770

// Declared ahead of its definition at the end, since nyrel_mailbox_open() needs its address and
// its table in turn needs functions defined in between.
extern struct mailbox nyrel_mailbox;

MODULE_CONTEXT_DEFINE(nyrel_mailbox_list_module, &mailbox_list_module_register);
static MODULE_CONTEXT_DEFINE_INIT(nyrel_mailbox_list_module, &mailbox_list_module_register);

// The context stored on the list is the storage object itself, cast, so casting back yields the
// storage. This holds only once nyrel_create() has run MODULE_CONTEXT_SET_SELF.
static struct nyrel_storage *nyrel_list_get_storage(struct mailbox_list *list)
{
	return (struct nyrel_storage *)MODULE_CONTEXT(list, nyrel_mailbox_list_module);
}

// The string lives on the data stack: a caller that needs it past its T_BEGIN/T_END frame must
// copy it.
const char *nyrel_uid_fname(uint32_t uid)
{
	return t_strdup_printf("%u.", uid);
}

// Accepts "12." as 12 but refuses "12", "." and "12.x". Leading zeros pass, so "007." gives 7.
// *uid_r is written only on true.
bool nyrel_is_uid_fname(const char *name, uint32_t *uid_r)
{
	uint64_t uid = 0;
	const char *p = name;

	for (; *p >= '0' && *p <= '9'; p++) {
		uid = uid * 10 + (uint64_t)(*p - '0');
		// Checking after each digit keeps uid within 32 bits before the next multiplication, so
		// the 64-bit value can't wrap however long the name is: "4294967295." passes,
		// "4294967296." stops at its last digit.
		if (uid > (uint32_t)-1)
			return false;
	}
	if (p == name || p[0] != '.' || p[1] != '\0')
		return false;
	*uid_r = (uint32_t)uid;
	return true;
}

static struct mail_storage *nyrel_alloc(void)
{
	return index_storage_alloc_class(&nyrel_storage, "nyrel storage",
					 sizeof(struct nyrel_storage));
}

// A child directory named like a message file would take that UID's name for good.
static bool nyrel_is_valid_create_name(struct mailbox_list *list, const char *name)
{
	struct nyrel_storage *storage = nyrel_list_get_storage(list);
	char sep = mailbox_list_get_hierarchy_sep(list);
	bool ret = true;
	uint32_t uid;

	// The list's own check, saved before the hook replaced it, still has the first say.
	if (!storage->list_module_ctx.super.is_valid_create_name(list, name))
		return false;
	// Every hierarchy level is tested, not just the last: with '/' as separator "a/12./b" is
	// refused for its middle part, which would be a directory inside mailbox "a".
	T_BEGIN {
		const char *const *parts = t_strsplit(name, t_strdup_printf("%c", sep));
		for (; *parts != NULL && ret; parts++)
			ret = !nyrel_is_uid_fname(*parts, &uid);
	} T_END;
	return ret;
}

// Returns 1 for an entry to be listed, with its flags, and 0 for one that is no mailbox. Message
// files share the directory with child mailboxes, so they come through here too and end at the
// final return.
static int nyrel_list_iter_is_mailbox(struct mailbox_list_iterate_context *ctx,
				      const char *dir, const char *fname,
				      const char *mailbox_name ATTR_UNUSED,
				      enum mailbox_list_file_type type,
				      enum mailbox_info_flags *flags_r)
{
	struct stat st;
	const char *path;

	// Only these types can turn out to be a directory; an entry already known to be a plain file
	// is spared the stat().
	if (type == MAILBOX_LIST_FILE_TYPE_DIR || type == MAILBOX_LIST_FILE_TYPE_SYMLINK ||
	    type == MAILBOX_LIST_FILE_TYPE_UNKNOWN) {
		path = t_strdup_printf("%s/%s", dir, fname);
		if (stat(path, &st) < 0) {
			*flags_r |= errno == ENOENT ? MAILBOX_NONEXISTENT : MAILBOX_NOSELECT;
			return 1;
		}
		if (S_ISDIR(st.st_mode)) {
			bool maildir_name = *ctx->list->set.maildir_name != '\0';

			// On traditional filesystems a directory has two links plus one for the ".." of each
			// subdirectory: 2 means no children, 3 at least one. When maildir_name is set, the
			// mailbox's own subdirectory may account for one link, so 3 proves nothing and 4 is
			// needed. Any other count sets neither flag, leaving the answer open.
			if (st.st_nlink == 2)
				*flags_r |= MAILBOX_NOCHILDREN;
			else if (st.st_nlink >= (maildir_name ? 4U : 3U))
				*flags_r |= MAILBOX_CHILDREN;
			return 1;
		}
	}
	*flags_r |= MAILBOX_NOSELECT | MAILBOX_NOINFERIORS;
	return 0;
}

static int nyrel_list_delete_mailbox(struct mailbox_list *list, const char *name)
{
	struct nyrel_storage *storage = nyrel_list_get_storage(list);
	const char *path;
	int ret;

	index_storage_destroy_unrefed();
	// The list's own deletion runs first; if it fails, the mailbox directory and its messages are
	// left untouched.
	if (storage->list_module_ctx.super.delete_mailbox(list, name) < 0)
		return -1;

	path = mailbox_list_get_path(list, name, MAILBOX_LIST_PATH_TYPE_MAILBOX);
	// Three outcomes: above 0 deleted, 0 nothing was there, below 0 failed. The caller knows only
	// 0 and -1, so the middle case becomes a not-found error.
	ret = index_storage_delete_nonrecursive(list, path, name, index_storage_unlink_entry);
	if (ret == 0) {
		mailbox_list_set_error(list, MAIL_ERROR_NOTFOUND,
				       t_strdup_printf("Mailbox doesn't exist: %s", name));
	}
	return ret > 0 ? 0 : -1;
}

static int nyrel_check_root(const char *root, enum mail_storage_flags flags,
			    const char **error_r)
{
	struct stat st;

	// Without autocreation the root must already exist and is only looked at; otherwise it is
	// created with its parents, and finding it there already counts as success.
	if ((flags & MAIL_STORAGE_FLAG_NO_AUTOCREATE) != 0) {
		if (stat(root, &st) == 0)
			return 0;
		if (errno == ENOENT)
			*error_r = t_strdup_printf("Root mail directory doesn't exist: %s", root);
		else if (errno == EACCES)
			*error_r = mail_storage_eacces_msg("stat", root);
		else
			*error_r = t_strdup_printf("stat(%s) failed: %m", root);
		return -1;
	}
	if (mkdir_parents(root, NYREL_ROOT_DIR_MODE) == 0 || errno == EEXIST)
		return 0;
	if (errno == EACCES)
		*error_r = mail_storage_eacces_msg("mkdir", root);
	else
		*error_r = t_strdup_printf("mkdir(%s) failed: %m", root);
	return -1;
}

static int nyrel_create(struct mail_storage *_storage, const char *data, const char **error_r)
{
	struct nyrel_storage *storage = (struct nyrel_storage *)_storage;
	bool debug = (_storage->flags & MAIL_STORAGE_FLAG_DEBUG) != 0;
	struct mailbox_list_settings list_set;
	const char *layout = NYREL_LIST_LAYOUT;
	struct mailbox_list *list;

	// A location starting with ':' has options but an empty root directory, so it is refused like
	// a missing one.
	if (data == NULL || *data == '\0' || *data == ':') {
		if (debug)
			i_info("nyrel: mailbox location not given");
		*error_r = "Root mail directory not given";
		return -1;
	}
	if (debug)
		i_info("nyrel: data=%s", data);
	// Defaults go in before parsing, so that the location's own settings can override them.
	memset(&list_set, 0, sizeof(list_set));
	list_set.subscription_fname = NYREL_SUBSCRIPTION_FILE_NAME;
	list_set.maildir_name = "";
	if (mailbox_list_settings_parse(data, &list_set, _storage->ns, &layout, NULL, error_r) < 0)
		return -1;
	if (nyrel_check_root(list_set.root_dir, _storage->flags, error_r) < 0)
		return -1;

	// This call fills super with the list's original operations; the hooks may be installed only
	// afterwards, or they would call themselves.
	if (index_storage_list_alloc(_storage, layout, &storage->list_module_ctx.super,
				     error_r) < 0)
		return -1;
	list = _storage->list;
	list->v.iter_is_mailbox = nyrel_list_iter_is_mailbox;
	list->v.delete_mailbox = nyrel_list_delete_mailbox;
	list->v.is_valid_create_name = nyrel_is_valid_create_name;
	MODULE_CONTEXT_SET_SELF(list, nyrel_mailbox_list_module,
				(union mailbox_list_module_context *)storage);
	index_storage_list_init(_storage, &list_set, (enum mailbox_list_flags)0);
	return 0;
}

static int nyrel_mailbox_create_dir(struct mail_storage *storage, const char *path)
{
	mode_t mode;
	gid_t gid;

	mailbox_list_get_dir_permissions(storage->list, &mode, &gid);
	// EEXIST is success, as another process may create the directory after the caller's stat().
	// The uid of -1 leaves the owner unchanged.
	if (mkdir_parents_chown(path, mode, (uid_t)-1, gid) == 0 || errno == EEXIST)
		return 0;
	if (!mail_storage_set_error_from_errno(storage))
		mail_storage_set_critical(storage, "mkdir(%s) failed: %m", path);
	return -1;
}

static struct mailbox *nyrel_mailbox_open(struct mail_storage *_storage, const char *name,
					  struct istream *input, enum mailbox_open_flags flags)
{
	struct nyrel_storage *storage = (struct nyrel_storage *)_storage;
	struct nyrel_mailbox *mbox;
	struct mail_index *index;
	const char *path;
	struct stat st;

	if (input != NULL) {
		mail_storage_set_critical(_storage, "nyrel doesn't support streamed mailboxes");
		return NULL;
	}
	path = mailbox_list_get_path(_storage->list, name, MAILBOX_LIST_PATH_TYPE_MAILBOX);
	if (stat(path, &st) < 0) {
		if (errno == ENOENT) {
			// INBOX alone is created on opening; the comparison is case-sensitive.
			if (strcmp(name, "INBOX") != 0) {
				mail_storage_set_error(_storage, MAIL_ERROR_NOTFOUND,
					t_strdup_printf("Mailbox doesn't exist: %s", name));
				return NULL;
			}
			if (nyrel_mailbox_create_dir(_storage, path) < 0)
				return NULL;
		} else if (errno == EACCES) {
			mail_storage_set_critical(_storage, "%s",
						  mail_storage_eacces_msg("stat", path));
			return NULL;
		} else {
			mail_storage_set_critical(_storage, "stat(%s) failed: %m", path);
			return NULL;
		}
	}

	index = index_storage_alloc(_storage, name, flags, NYREL_INDEX_PREFIX);
	mail_index_set_fsync_types(index, (enum mail_index_sync_type)
				   (MAIL_INDEX_SYNC_TYPE_APPEND | MAIL_INDEX_SYNC_TYPE_EXPUNGE));
	mbox = (struct nyrel_mailbox *)
		index_storage_mailbox_alloc(&nyrel_mailbox, "nyrel mailbox", sizeof(*mbox),
					    _storage, index, &nyrel_mail_vfuncs);
	mbox->storage = storage;
	// Copied into the mailbox's pool so that the path lives as long as the mailbox.
	mbox->path = p_strdup(mbox->ibox.box.pool, path);
	index_storage_mailbox_init(&mbox->ibox, name, flags, false);
	return &mbox->ibox.box;
}

static int nyrel_mailbox_create(struct mail_storage *storage, const char *name,
				bool directory ATTR_UNUSED)
{
	const char *path;
	struct stat st;

	path = mailbox_list_get_path(storage->list, name, MAILBOX_LIST_PATH_TYPE_MAILBOX);
	// Any stat() failure, not just ENOENT, goes on to mkdir, which then reports the real error.
	if (stat(path, &st) == 0) {
		mail_storage_set_error(storage, MAIL_ERROR_NOTPOSSIBLE, "Mailbox already exists");
		return -1;
	}
	return nyrel_mailbox_create_dir(storage, path);
}

static void nyrel_notify_changes(struct mailbox *box)
{
	struct nyrel_mailbox *mbox = (struct nyrel_mailbox *)box;

	// A cleared callback ends the watching. Otherwise the mailbox directory is watched, where
	// commits rename files in and expunges unlink them.
	if (box->notify_callback == NULL)
		index_mailbox_check_remove_all(&mbox->ibox);
	else
		index_mailbox_check_add(&mbox->ibox, mbox->path);
}

// Starts from a copy of the index class and replaces only these entries; the others keep the index
// defaults. constinit has it built at compile time, so no other static initialiser can see it half
// filled.
constinit struct mail_storage nyrel_storage = [] {
	struct mail_storage storage = index_storage_class_template;

	storage.name = NYREL_STORAGE_NAME;
	storage.v.class_init = nyrel_class_init;
	storage.v.class_deinit = nyrel_class_deinit;
	storage.v.alloc = nyrel_alloc;
	storage.v.create = nyrel_create;
	storage.v.mailbox_open = nyrel_mailbox_open;
	storage.v.mailbox_create = nyrel_mailbox_create;
	return storage;
}();

constinit struct mailbox nyrel_mailbox = [] {
	struct mailbox box = index_mailbox_template;

	box.v.sync_init = nyrel_storage_sync_init;
	box.v.notify_changes = nyrel_notify_changes;
	box.v.save_alloc = nyrel_save_alloc;
	box.v.save_begin = nyrel_save_begin;
	box.v.save_continue = nyrel_save_continue;
	box.v.save_finish = nyrel_save_finish;
	box.v.save_cancel = nyrel_save_cancel;
	box.v.copy = mail_storage_copy;
	return box;
}();
