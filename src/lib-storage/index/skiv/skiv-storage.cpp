// The skiv storage class and its mailboxes: storage creation from the location (with its
// ALT directory), the hooks over the mailbox list (listing, deleting and renaming in both
// directories), opening, creating and closing mailboxes, the cleanup of old temporary
// files and change notification. Failures are recorded on the storage or the list and
// give -1/NULL.
#include "lib.h"
#include "ioloop.h"
#include "mkdir-parents.h"
#include "unlink-old-files.h"
#include "mail-namespace.h"
#include "mail-user.h"
#include "index-mail.h"
#include "skiv-file.h"
#include "skiv-index.h"
#include "skiv-sync.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#define SKIV_LIST_LAYOUT "fs"

extern struct mailbox skiv_mailbox;

static int skiv_list_iter_is_mailbox(struct mailbox_list_iterate_context *ctx,
				     const char *dir, const char *fname,
				     const char *mailbox_name,
				     enum mailbox_list_file_type type,
				     enum mailbox_info_flags *flags_r);
static int skiv_list_delete_mailbox(struct mailbox_list *list, const char *name);
static int skiv_list_rename_mailbox_pre(struct mailbox_list *list, const char *oldname,
					const char *newname);
static int skiv_list_rename_mailbox(struct mailbox_list *list, const char *oldname,
				    const char *newname);

MODULE_CONTEXT_DEFINE(skiv_mailbox_list_module, &mailbox_list_module_register);
static MODULE_CONTEXT_DEFINE_INIT(skiv_mailbox_list_module, &mailbox_list_module_register);

// The slot holds the storage pointer itself, as skiv_create() puts it there, and not the address
// of the list_module_ctx member; the plain cast back relies on that.
static struct skiv_storage *skiv_list_get_storage(struct mailbox_list *list)
{
	return (struct skiv_storage *)MODULE_CONTEXT(list, skiv_mailbox_list_module);
}

static struct mail_storage *skiv_alloc(void)
{
	return index_storage_alloc_class(&skiv_storage, "skiv storage",
					 sizeof(struct skiv_storage));
}

// Swaps the root prefix of path for alt_dir. The character after the prefix must be a slash or the
// end, so a sibling that merely begins alike is refused: with root /mail and alt_dir /alt, /mail/a
// becomes /alt/a, /mail becomes /alt and /mail2/a gives NULL. The result is on the data stack, so
// a caller that keeps it must copy it, as skiv_open() does.
const char *skiv_storage_get_alt_path(struct mailbox_list *list, const char *alt_dir,
				      const char *path)
{
	const char *root = mailbox_list_get_path(list, NULL, MAILBOX_LIST_PATH_TYPE_DIR);
	size_t len = strlen(root);

	if (alt_dir == NULL || strncmp(path, root, len) != 0 ||
	    (path[len] != '\0' && path[len] != '/'))
		return NULL;
	return t_strconcat(alt_dir, path + len, NULL);
}

static int skiv_create(struct mail_storage *_storage, const char *data, const char **error_r)
{
	struct skiv_storage *storage = (struct skiv_storage *)_storage;
	bool debug = (_storage->flags & MAIL_STORAGE_FLAG_DEBUG) != 0;
	struct mailbox_list_settings list_set;
	struct mailbox_list *list;
	const char *layout = SKIV_LIST_LAYOUT, *alt_dir = NULL;
	struct stat st;

	if (data == NULL || *data == '\0' || *data == ':') {
		if (debug)
			i_info("skiv: mailbox location not given");
		*error_r = "Root mail directory not given";
		return -1;
	}
	if (debug)
		i_info("skiv: data=%s", data);
	memset(&list_set, 0, sizeof(list_set));
	list_set.subscription_fname = SKIV_SUBSCRIPTION_FILE_NAME;
	list_set.maildir_name = SKIV_MAIL_DIR_NAME;
	if (mailbox_list_settings_parse(data, &list_set, _storage->ns, &layout, &alt_dir,
					error_r) < 0)
		return -1;

	if ((_storage->flags & MAIL_STORAGE_FLAG_NO_AUTOCREATE) != 0) {
		if (stat(list_set.root_dir, &st) < 0) {
			if (errno == ENOENT)
				*error_r = t_strdup_printf("Root mail directory doesn't exist: %s",
							   list_set.root_dir);
			else if (errno == EACCES)
				*error_r = mail_storage_eacces_msg("stat", list_set.root_dir);
			else
				*error_r = t_strdup_printf("stat(%s) failed: %m", list_set.root_dir);
			return -1;
		}
	} else if (mkdir_parents(list_set.root_dir, 0770) < 0 && errno != EEXIST) {
		if (errno == EACCES)
			*error_r = mail_storage_eacces_msg("mkdir", list_set.root_dir);
		else
			*error_r = t_strdup_printf("mkdir(%s) failed: %m", list_set.root_dir);
		return -1;
	}

	// This has to come before the overrides below: list_module_ctx.super must hold the list's own
	// methods, because the delete and rename hooks call through it and would call themselves
	// without end if it held the hooks.
	if (index_storage_list_alloc(_storage, layout, &storage->list_module_ctx.super,
				     error_r) < 0)
		return -1;
	list = _storage->list;
	storage->alt_dir = p_strdup(_storage->pool, alt_dir);
	list->v.iter_is_mailbox = skiv_list_iter_is_mailbox;
	list->v.delete_mailbox = skiv_list_delete_mailbox;
	list->v.rename_mailbox = skiv_list_rename_mailbox;
	list->v.rename_mailbox_pre = skiv_list_rename_mailbox_pre;
	MODULE_CONTEXT_SET_SELF(list, skiv_mailbox_list_module,
				(union mailbox_list_module_context *)storage);
	index_storage_list_init(_storage, &list_set, (enum mailbox_list_flags)0);
	return 0;
}

// Deletes the temporary files of crashed saves, at most once per SKIV_TMP_SCAN_SECS.
static void skiv_cleanup_temp_files(struct mail_storage *storage, const char *path,
				    const struct stat *st)
{
	// The directory's own times decide whether to scan. Adding or removing an entry moves ctime,
	// so a directory read more than 36 hours after its last change is taken to have no stale files
	// left, until it changes again. Changed at hour 0 and last read at hour 30, it is scanned at
	// hour 39, since 30 is below both 36 and 39 - 8 = 31; last read at hour 40, it is left alone.
	if (st->st_atime > st->st_ctime + SKIV_TMP_DELETE_SECS ||
	    st->st_atime >= ioloop_time - SKIV_TMP_SCAN_SECS)
		return;
	// the list's own temporary files, and the driver's "temp." files of crashed saves
	(void)unlink_old_files(path, mailbox_list_get_global_temp_prefix(storage->list),
			       ioloop_time - SKIV_TMP_DELETE_SECS);
	(void)unlink_old_files(path, SKIV_TEMP_FILE_PREFIX, ioloop_time - SKIV_TMP_DELETE_SECS);
}

// Only an unset variable gives the default. One that is set but empty or not numeric gives 0, and
// text after the leading digits is ignored.
static unsigned int skiv_env_uint(const char *name, unsigned int default_value)
{
	const char *value = getenv(name);

	return value == NULL ? default_value : (unsigned int)strtoul(value, NULL, 10);
}

static struct mailbox *skiv_open(struct skiv_storage *storage, const char *name,
				 enum mailbox_open_flags flags)
{
	struct mail_storage *_storage = &storage->storage;
	struct skiv_mailbox *mbox;
	struct mail_index *index;
	const char *path, *alt_path;
	pool_t pool;

	path = mailbox_list_get_path(_storage->list, name, MAILBOX_LIST_PATH_TYPE_MAILBOX);
	alt_path = skiv_storage_get_alt_path(_storage->list, storage->alt_dir, path);
	index = index_storage_alloc(_storage, name, flags, SKIV_INDEX_PREFIX);
	mail_index_set_fsync_types(index, (enum mail_index_sync_type)
				   (MAIL_INDEX_SYNC_TYPE_APPEND | MAIL_INDEX_SYNC_TYPE_EXPUNGE));

	mbox = (struct skiv_mailbox *)
		index_storage_mailbox_alloc(&skiv_mailbox, "skiv mailbox", sizeof(*mbox),
					    _storage, index, &skiv_mail_vfuncs);
	pool = mbox->ibox.box.pool;
	mbox->storage = storage;
	mbox->path = p_strdup(pool, path);
	mbox->alt_path = p_strdup(pool, alt_path);
	mbox->last_interactive_change = ioloop_time;

	// every saved message gets a file of its own
	mbox->rotate_size = 0;
	// The variable counts units of 1024 bytes: the default 16384 / 1024 = 16 is multiplied back to
	// 16384. The cast applies before the multiplication, so a value such as 4194304 doesn't wrap
	// to 0 in 32 bits.
	mbox->rotate_min_size =
		(uoff_t)skiv_env_uint("SKIV_ROTATE_MIN_SIZE", SKIV_DEFAULT_ROTATE_MIN_SIZE / 1024) *
		1024;
	// The minimum may not exceed rotate_size, so with that at 0 it ends as 0 whatever the
	// environment says.
	if (mbox->rotate_min_size > mbox->rotate_size)
		mbox->rotate_min_size = mbox->rotate_size;
	mbox->rotate_days = skiv_env_uint("SKIV_ROTATE_DAYS", 0);
	mbox->max_open_files = skiv_env_uint("SKIV_MAX_OPEN_FILES", SKIV_DEFAULT_MAX_OPEN_FILES);
	array_create(&mbox->open_files, pool, I_MIN(mbox->max_open_files, 128U) + 1);

	// This extension keeps 8 bytes for each message and no header; the one below keeps a 4-byte
	// header and nothing for each message.
	mbox->skiv_ext_id = mail_index_ext_register(index, "skiv", 0,
						    sizeof(struct skiv_mail_index_record),
						    sizeof(uint32_t));
	mbox->skiv_hdr_ext_id = mail_index_ext_register(index, "skiv-hdr",
							sizeof(struct skiv_index_header), 0, 0);
	mbox->skiv_index = skiv_index_init(mbox);
	index_storage_mailbox_init(&mbox->ibox, name, flags, false);
	return &mbox->ibox.box;
}

// Creates the directory and its parents with the list's permissions: 0, or -1 with the
// storage error set.
static int skiv_mkdir(struct mail_storage *storage, const char *path)
{
	mode_t mode;
	gid_t gid;

	mailbox_list_get_dir_permissions(storage->list, &mode, &gid);
	// An existing directory counts as success, so losing a race against another process that
	// creates it does no harm. The uid of -1 leaves the owner unchanged.
	if (mkdir_parents_chown(path, mode, (uid_t)-1, gid) == 0 || errno == EEXIST)
		return 0;
	if (!mail_storage_set_error_from_errno(storage))
		mail_storage_set_critical(storage, "mkdir(%s) failed: %m", path);
	return -1;
}

static struct mailbox *skiv_mailbox_open(struct mail_storage *_storage, const char *name,
					 struct istream *input, enum mailbox_open_flags flags)
{
	struct skiv_storage *storage = (struct skiv_storage *)_storage;
	const char *path;
	struct stat st;

	if (input != NULL) {
		mail_storage_set_critical(_storage, "skiv doesn't support streamed mailboxes");
		return NULL;
	}
	path = mailbox_list_get_path(_storage->list, name, MAILBOX_LIST_PATH_TYPE_MAILBOX);
	if (stat(path, &st) == 0) {
		skiv_cleanup_temp_files(_storage, path, &st);
		return skiv_open(storage, name, flags);
	}
	if (errno == ENOENT) {
		// INBOX alone is created on first use, and its name must match in exact case. Other
		// missing mailboxes have to be made through skiv_mailbox_create() first.
		if (strcmp(name, "INBOX") != 0) {
			mail_storage_set_error(_storage, MAIL_ERROR_NOTFOUND,
				t_strdup_printf("Mailbox doesn't exist: %s", name));
			return NULL;
		}
		if (skiv_mkdir(_storage, path) < 0)
			return NULL;
		return skiv_open(storage, name, flags);
	}
	if (errno == EACCES)
		mail_storage_set_critical(_storage, "%s", mail_storage_eacces_msg("stat", path));
	else
		mail_storage_set_critical(_storage, "stat(%s) failed: %m", path);
	return NULL;
}

static int skiv_mailbox_create(struct mail_storage *_storage, const char *name,
			       bool directory)
{
	struct skiv_storage *storage = (struct skiv_storage *)_storage;
	const char *path, *alt_path;
	struct stat st;

	// With directory set, only the plain folder is made, without the skiv-Mails subdirectory, so
	// skiv_list_iter_is_mailbox() lists it as not selectable. Otherwise the path of the messages
	// is tested, so a folder that so far holds only children can still become a mailbox.
	path = mailbox_list_get_path(_storage->list, name,
				     directory ? MAILBOX_LIST_PATH_TYPE_DIR :
				     MAILBOX_LIST_PATH_TYPE_MAILBOX);
	alt_path = directory ? NULL :
		skiv_storage_get_alt_path(_storage->list, storage->alt_dir, path);
	// A leftover ALT directory also blocks the name, since the new mailbox would otherwise share
	// the files in it.
	if (stat(path, &st) == 0 || (alt_path != NULL && stat(alt_path, &st) == 0)) {
		mail_storage_set_error(_storage, MAIL_ERROR_NOTPOSSIBLE, "Mailbox already exists");
		return -1;
	}
	return skiv_mkdir(_storage, path);
}

// A failure is only remembered, and the teardown runs on so that the index and the files are
// released either way. The sync comes first because it needs both of them, and the index layer
// closes last because the steps before it still use the mailbox.
static int skiv_storage_mailbox_close(struct mailbox *box)
{
	struct skiv_mailbox *mbox = (struct skiv_mailbox *)box;
	int ret = 0;

	if (box->opened && skiv_sync(mbox, true) < 0)
		ret = -1;
	skiv_index_deinit(&mbox->skiv_index);
	skiv_files_free(mbox);
	if (index_storage_mailbox_close(box) < 0)
		ret = -1;
	return ret;
}

static void skiv_notify_changes(struct mailbox *box)
{
	struct skiv_mailbox *mbox = (struct skiv_mailbox *)box;

	if (box->notify_callback == NULL) {
		index_mailbox_check_remove_all(&mbox->ibox);
		return;
	}
	// Index commits are appended to pelmora.index.log, so watching this one file notices new
	// messages, expunges and flag changes alike.
	index_mailbox_check_add(&mbox->ibox,
				t_strconcat(mbox->path, "/" SKIV_INDEX_PREFIX ".log", NULL));
}

// Returning 0 leaves the entry out, 1 lists it with the flags gathered, which are added to those
// flags_r already holds.
static int skiv_list_iter_is_mailbox(struct mailbox_list_iterate_context *ctx, const char *dir,
			      const char *fname, const char *mailbox_name ATTR_UNUSED,
			      enum mailbox_list_file_type type,
			      enum mailbox_info_flags *flags_r)
{
	const char *path, *maildir_name = ctx->list->set.maildir_name;
	bool has_maildir_name = maildir_name != NULL && *maildir_name != '\0';
	struct stat st, st2;

	if (type != MAILBOX_LIST_FILE_TYPE_DIR && type != MAILBOX_LIST_FILE_TYPE_SYMLINK &&
	    type != MAILBOX_LIST_FILE_TYPE_UNKNOWN) {
		*flags_r |= MAILBOX_NOSELECT | MAILBOX_NOINFERIORS;
		return 0;
	}
	path = t_strdup_printf("%s/%s", dir, fname);
	if (stat(path, &st) < 0) {
		*flags_r |= errno == ENOENT ? MAILBOX_NONEXISTENT : MAILBOX_NOSELECT;
		return 1;
	}
	if (!S_ISDIR(st.st_mode)) {
		*flags_r |= MAILBOX_NOSELECT | MAILBOX_NOINFERIORS;
		return 0;
	}
	// A directory usually has 2 links plus one for each subdirectory. With 2 there are no
	// children, and above 3 there is at least one besides skiv-Mails. Exactly 3 is ambiguous when
	// maildir_name is set and is settled below.
	if (st.st_nlink == 2)
		*flags_r |= MAILBOX_NOCHILDREN;
	else if (st.st_nlink > (has_maildir_name ? 3U : 2U))
		*flags_r |= MAILBOX_CHILDREN;

	if ((*flags_r & (MAILBOX_NOSELECT | MAILBOX_NONEXISTENT)) == 0) {
		const char *mail_path = t_strconcat(path, "/", SKIV_MAIL_DIR_NAME, NULL);
		bool selectable = stat(mail_path, &st2) == 0 && S_ISDIR(st2.st_mode);

		if (!selectable)
			*flags_r |= MAILBOX_NOSELECT;
		// The one subdirectory is either skiv-Mails or a child: a folder with just skiv-Mails is
		// selectable without children, one with just a child is not selectable but has children.
		if (st.st_nlink == 3 && has_maildir_name)
			*flags_r |= selectable ? MAILBOX_NOCHILDREN : MAILBOX_CHILDREN;
	}
	return 1;
}

static int skiv_list_delete_mailbox(struct mailbox_list *list, const char *name)
{
	struct skiv_storage *storage = skiv_list_get_storage(list);
	const char *path, *alt_path, *dir_path;
	struct stat st;
	int ret;

	index_storage_destroy_unrefed();
	if (storage->list_module_ctx.super.delete_mailbox(list, name) < 0)
		return -1;

	path = mailbox_list_get_path(list, name, MAILBOX_LIST_PATH_TYPE_MAILBOX);
	ret = index_storage_delete_nonrecursive(list, path, name, index_storage_unlink_entry);
	// Above 0 means the mail directory was deleted, and its ALT twin follows. With 0 the name is
	// either a folder without messages, which is removed below, or unknown, which the stat() of
	// the folder finds out.
	if (ret > 0) {
		alt_path = skiv_storage_get_alt_path(list, storage->alt_dir, path);
		if (alt_path != NULL &&
		    index_storage_delete_nonrecursive(list, alt_path, name,
						      index_storage_unlink_entry) < 0)
			return -1;
	} else if (ret < 0) {
		return -1;
	}

	dir_path = mailbox_list_get_path(list, name, MAILBOX_LIST_PATH_TYPE_DIR);
	if (ret == 0 && stat(dir_path, &st) < 0) {
		if (errno == ENOENT) {
			mailbox_list_set_error(list, MAIL_ERROR_NOTFOUND,
				t_strdup_printf("Mailbox doesn't exist: %s", name));
		} else if (!mailbox_list_set_error_from_errno(list)) {
			mailbox_list_set_critical(list, "stat(%s) failed: %m", dir_path);
		}
		return -1;
	}

	// Since rmdir() removes nothing but an empty directory, an ALT folder that still holds child
	// mailboxes stays, and the failure is then expected and ignored.
	alt_path = skiv_storage_get_alt_path(list, storage->alt_dir, dir_path);
	if (alt_path != NULL)
		(void)rmdir(alt_path);
	return index_storage_delete_mailbox_dir(list, dir_path, name, ret > 0);
}

static int skiv_list_rename_mailbox_pre(struct mailbox_list *list, const char *oldname ATTR_UNUSED,
				 const char *newname)
{
	struct skiv_storage *storage = skiv_list_get_storage(list);
	const char *alt_path;
	struct stat st;

	// The target is looked for beforehand because rename() silently replaces an empty directory.
	// The folder's path is used, not that of the messages, since children move along with it.
	alt_path = skiv_storage_get_alt_path(list, storage->alt_dir,
		mailbox_list_get_path(list, newname, MAILBOX_LIST_PATH_TYPE_DIR));
	if (alt_path == NULL)
		return 0;
	if (stat(alt_path, &st) == 0) {
		mailbox_list_set_error(list, MAIL_ERROR_NOTPOSSIBLE, "Target mailbox already exists");
		return -1;
	}
	if (errno != ENOENT) {
		mailbox_list_set_critical(list, "stat(%s) failed: %m", alt_path);
		return -1;
	}
	return 0;
}

// Two directories can't be renamed in one step, so the main one goes first, through the list's own
// method, and the ALT one follows. If the second rename fails, the first is undone to keep both
// under the old name.
static int skiv_list_rename_mailbox(struct mailbox_list *list, const char *oldname,
			     const char *newname)
{
	struct skiv_storage *storage = skiv_list_get_storage(list);
	const char *old_path, *new_path, *old_alt, *new_alt;

	old_path = t_strdup(mailbox_list_get_path(list, oldname, MAILBOX_LIST_PATH_TYPE_DIR));
	new_path = t_strdup(mailbox_list_get_path(list, newname, MAILBOX_LIST_PATH_TYPE_DIR));
	old_alt = skiv_storage_get_alt_path(list, storage->alt_dir, old_path);
	new_alt = skiv_storage_get_alt_path(list, storage->alt_dir, new_path);

	if (storage->list_module_ctx.super.rename_mailbox(list, oldname, newname) < 0)
		return -1;
	if (old_alt == NULL || new_alt == NULL)
		return 0;
	// a missing parent must not pass for a missing ALT directory
	const char *p = strrchr(new_alt, '/');
	// For /alt/x/y the parent /alt/x is created. If the only slash is the leading one, the parent
	// is the filesystem root and needs no creating.
	if (p != NULL && p != new_alt) {
		mode_t mode;
		gid_t gid;
		mailbox_list_get_dir_permissions(list, &mode, &gid);
		(void)mkdir_parents_chown(t_strdup_until(new_alt, p), mode, (uid_t)-1, gid);
	}
	if (rename(old_alt, new_alt) == 0 || errno == ENOENT)
		return 0;

	// the messages in the ALT directory would be lost to the new name
	mailbox_list_set_critical(list, "rename(%s, %s) failed: %m", old_alt, new_alt);
	// The first failure is recorded before this call, while errno still belongs to it. If moving
	// back fails too, the messages stay split between the two names, and only the log tells of it.
	if (rename(new_path, old_path) < 0)
		i_error("rename(%s, %s) failed: %m", new_path, old_path);
	return -1;
}

// Methods not set here keep those of the index layer's template. constinit demands a value
// computed at compile time, so the object is ready before any dynamic initialisation runs.
constinit struct mail_storage skiv_storage = [] {
	struct mail_storage storage = index_storage_class_template;

	storage.name = SKIV_STORAGE_NAME;
	storage.v.class_init = skiv_transaction_class_init;
	storage.v.class_deinit = skiv_transaction_class_deinit;
	storage.v.alloc = skiv_alloc;
	storage.v.create = skiv_create;
	storage.v.mailbox_open = skiv_mailbox_open;
	storage.v.mailbox_create = skiv_mailbox_create;
	return storage;
}();

constinit struct mailbox skiv_mailbox = [] {
	struct mailbox box = index_mailbox_template;

	box.v.close = skiv_storage_mailbox_close;
	box.v.sync_init = skiv_storage_sync_init;
	box.v.mail_alloc = skiv_mail_alloc;
	box.v.notify_changes = skiv_notify_changes;
	box.v.save_alloc = skiv_save_alloc;
	box.v.save_begin = skiv_save_begin;
	box.v.save_continue = skiv_save_continue;
	box.v.save_finish = skiv_save_finish;
	box.v.save_cancel = skiv_save_cancel;
	box.v.copy = mail_storage_copy;
	return box;
}();
