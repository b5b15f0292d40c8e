// The raw storage class and its mailboxes: the storage over an "fs" mailbox list, opening
// one message file or stream as a read-only one-message mailbox, and the two list
// operations the driver replaces. Failures set the storage or list error and give -1/NULL.
#include "lib.h"
#include "ioloop.h"
#include "istream.h"
#include "index-mail.h"
#include "raw-storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Creating the storage parses the location, allocates the mailbox list, replaces two of its
// operations and attaches the storage to the list, so that a list callback can report errors
// through it. Opening takes a reference to the given stream or makes one from the file, and both
// ways then fill the same mailbox structure. Sizes and file times start as unknown marks that
// raw_mail_stat replaces on demand. The mailbox owns its stream reference until close.
#define RAW_STREAM_BUFFER_SIZE (64 * 1024)

// Declared ahead because raw_mailbox_open passes its address, while the definition needs
// operations that come further down.
extern struct mailbox raw_mailbox;

MODULE_CONTEXT_DEFINE(raw_mailbox_list_module, &mailbox_list_module_register);
static MODULE_CONTEXT_DEFINE_INIT(raw_mailbox_list_module, &mailbox_list_module_register);

static struct raw_storage *raw_list_get_storage(struct mailbox_list *list)
{
	// Valid only once raw_create has attached the storage to the list; the pointer kept there is
	// the storage itself.
	return (struct raw_storage *)MODULE_CONTEXT(list, raw_mailbox_list_module);
}

static struct mail_storage *raw_alloc(void)
{
	return index_storage_alloc_class(&raw_storage, "raw storage", sizeof(struct raw_storage));
}

// Returns 1 for an entry that exists, 0 for one that is gone and -1 on an error. The type already
// known for the entry is used first, so stat runs only where it cannot settle the flags.
static int raw_list_iter_is_mailbox(struct mailbox_list_iterate_context *ctx,
				    const char *dir, const char *fname,
				    const char *mailbox_name ATTR_UNUSED,
				    enum mailbox_list_file_type type,
				    enum mailbox_info_flags *flags_r)
{
	struct stat st;
	const char *path;

	if (type == MAILBOX_LIST_FILE_TYPE_DIR) {
		*flags_r = MAILBOX_NOSELECT | MAILBOX_CHILDREN;
		return 1;
	}
	// A plain file skips stat only when the caller wants no flags. Symlinks and unknown types go
	// on to stat even then, since they may turn out to be directories.
	if ((type == MAILBOX_LIST_FILE_TYPE_FILE || type == MAILBOX_LIST_FILE_TYPE_OTHER) &&
	    (ctx->flags & MAILBOX_LIST_ITER_RETURN_NO_FLAGS) != 0) {
		*flags_r = MAILBOX_NOINFERIORS;
		return 1;
	}

	path = t_strconcat(dir, "/", fname, NULL);
	// stat follows symlinks, so a link to a directory is reported as a directory with children.
	if (stat(path, &st) == 0) {
		*flags_r = S_ISDIR(st.st_mode) ? MAILBOX_NOSELECT | MAILBOX_CHILDREN :
			MAILBOX_NOINFERIORS;
		return 1;
	}
	// The entry exists but cannot be looked into (no permission, or a symlink loop), so it is
	// listed as not selectable.
	if (errno == EACCES || errno == ELOOP) {
		*flags_r = MAILBOX_NOSELECT;
		return 1;
	}
	// The entry vanished after the directory was read, or it is a symlink to nothing.
	if (errno == ENOENT || errno == ENOTDIR) {
		*flags_r = MAILBOX_NONEXISTENT;
		return 0;
	}
	// The error is set on the storage, not on the list, which is why the list needs its link back
	// to the storage.
	mail_storage_set_critical(&raw_list_get_storage(ctx->list)->storage,
				  "stat(%s) failed: %m", path);
	return -1;
}

static int raw_list_delete_mailbox(struct mailbox_list *list, const char *name ATTR_UNUSED)
{
	mailbox_list_set_error(list, MAIL_ERROR_NOTPOSSIBLE,
			       "Raw mailbox deletion isn't supported");
	return -1;
}

// Everything that can be checked without a list comes first, so a bad location or a missing root
// directory fails before the list is allocated.
static int raw_create(struct mail_storage *_storage, const char *data, const char **error_r)
{
	struct raw_storage *storage = (struct raw_storage *)_storage;
	bool debug = (_storage->flags & MAIL_STORAGE_FLAG_DEBUG) != 0;
	struct mailbox_list_settings list_set;
	struct mailbox_list *list;
	const char *layout;
	struct stat st;

	memset(&list_set, 0, sizeof(list_set));
	list_set.subscription_fname = "subscriptions";
	list_set.maildir_name = "";
	// Only a default: the variable is passed by address to the settings parser, which can replace
	// it.
	layout = "fs";

	// A location that begins with ':' has an empty root part, so it is refused like an empty one.
	if (data == NULL || *data == '\0' || *data == ':') {
		if (debug)
			i_info("raw: mailbox location not given");
		*error_r = "Root mail directory not given";
		return -1;
	}
	if (debug)
		i_info("raw: data=%s", data);
	if (mailbox_list_settings_parse(data, &list_set, _storage->ns, &layout, NULL,
					error_r) < 0)
		return -1;

	// The root directory is not created here; it has to exist already.
	if (stat(list_set.root_dir, &st) < 0) {
		if (errno == ENOENT) {
			*error_r = t_strdup_printf("Root mail directory doesn't exist: %s",
						   list_set.root_dir);
		} else {
			*error_r = t_strdup_printf("stat(%s) failed: %m", list_set.root_dir);
		}
		return -1;
	}

	// The list's own operations are saved through the third argument, so this call has to come
	// before the two assignments below.
	if (index_storage_list_alloc(_storage, layout, &storage->list_module_ctx.super,
				     error_r) < 0)
		return -1;
	list = _storage->list;
	list->v.iter_is_mailbox = raw_list_iter_is_mailbox;
	list->v.delete_mailbox = raw_list_delete_mailbox;
	MODULE_CONTEXT_SET_SELF(list, raw_mailbox_list_module,
				(union mailbox_list_module_context *)storage);

	// Runs last, when the operations and the link to the storage are in place.
	index_storage_list_init(_storage, &list_set, (enum mailbox_list_flags)0);
	return 0;
}

// Gives NULL with the storage error set on failure. On success the mailbox holds one stream
// reference, which raw_mailbox_close drops.
static struct mailbox *raw_mailbox_open(struct mail_storage *_storage, const char *name,
					struct istream *input, enum mailbox_open_flags flags)
{
	struct raw_storage *storage = (struct raw_storage *)_storage;
	struct raw_mailbox *mbox;
	struct mail_index *index;
	const char *path;
	// Taken now, because input is non-NULL on both paths further down.
	bool have_filename = input == NULL;
	int fd;

	// Worked out for a stream too: error messages quote it, while have_filename keeps it from
	// being handed out as a file name.
	path = mailbox_list_get_path(_storage->list, name, MAILBOX_LIST_PATH_TYPE_MAILBOX);
	if (input != NULL) {
		// The caller keeps its own reference; this one belongs to the mailbox.
		i_stream_ref(input);
	} else {
		fd = open(path, O_RDONLY);
		if (fd == -1) {
			// These three errors all mean that no such message can be reached under the name.
			// Other errors are first offered to the common errno mapping, and what it does not
			// know becomes critical.
			if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
				mail_storage_set_error(_storage, MAIL_ERROR_NOTFOUND,
					t_strdup_printf("Mailbox doesn't exist: %s", name));
			} else if (!mail_storage_set_error_from_errno(_storage)) {
				mail_storage_set_critical(_storage, "open(%s) failed: %m", path);
			}
			return NULL;
		}
		// The last argument gives the descriptor to the stream, so it is closed together with the
		// stream.
		input = i_stream_create_fd(fd, RAW_STREAM_BUFFER_SIZE, true);
	}

	// Added whatever the caller asked for: nothing may write to the message, and the index stays
	// in memory.
	flags = flags | MAILBOX_OPEN_READONLY | MAILBOX_OPEN_NO_INDEX_FILES;
	index = index_storage_alloc(_storage, name, flags, NULL);
	mbox = (struct raw_mailbox *)
		index_storage_mailbox_alloc(&raw_mailbox, "raw mailbox", sizeof(*mbox),
					    _storage, index, &raw_mail_vfuncs);
	mbox->storage = storage;
	mbox->path = p_strdup(mbox->ibox.box.pool, path);
	mbox->input = input;
	// The largest uoff_t marks an unknown size; the first request for the physical size then runs
	// raw_mail_stat.
	mbox->size = (uoff_t)-1;
	mbox->have_filename = have_filename;
	if (have_filename) {
		mbox->mtime = (time_t)-1;
		mbox->ctime = (time_t)-1;
	} else {
		// raw_mail_stat fills in only times that are -1, so a stream's mails keep the opening time
		// even if its status has other times.
		mbox->mtime = ioloop_time;
		mbox->ctime = ioloop_time;
	}
	index_storage_mailbox_init(&mbox->ibox, name, flags, false);
	return &mbox->ibox.box;
}

static int raw_mailbox_create(struct mail_storage *storage, const char *name ATTR_UNUSED,
			      bool directory ATTR_UNUSED)
{
	mail_storage_set_error(storage, MAIL_ERROR_NOTPOSSIBLE,
			       "Raw mailbox creation isn't supported");
	return -1;
}

static int raw_mailbox_close(struct mailbox *box)
{
	struct raw_mailbox *mbox = (struct raw_mailbox *)box;

	// Dropped before the common close, after which mbox may no longer be used.
	i_stream_unref(&mbox->input);
	return index_storage_mailbox_close(box);
}

// Does nothing: the message is appended once, by the first sync, and no later change is looked
// for.
static void raw_notify_changes(struct mailbox *box ATTR_UNUSED)
{
}

// The generic copy would save through operations this mailbox does not have.
static int raw_mailbox_copy(struct mailbox_transaction_context *t,
			    struct mail *mail ATTR_UNUSED, enum mail_flags flags ATTR_UNUSED,
			    struct mail_keywords *keywords ATTR_UNUSED,
			    struct mail *dest_mail ATTR_UNUSED)
{
	mail_storage_set_error(t->box->storage, MAIL_ERROR_NOTPOSSIBLE,
			       "Saving messages not supported");
	return -1;
}

// Built at compile time from the index layer's template, so it is ready before any run-time
// initialisation; what is not set here keeps the template's value.
constinit struct mail_storage raw_storage = [] {
	struct mail_storage storage = index_storage_class_template;

	storage.name = RAW_STORAGE_NAME;
	storage.mailbox_is_file = true;
	// These two install and remove the transaction hook that gives index transactions their raw
	// context.
	storage.v.class_init = raw_class_init;
	storage.v.class_deinit = raw_class_deinit;
	storage.v.alloc = raw_alloc;
	storage.v.create = raw_create;
	storage.v.mailbox_open = raw_mailbox_open;
	storage.v.mailbox_create = raw_mailbox_create;
	return storage;
}();

// The pattern raw_mailbox_open hands to the allocator for each mailbox it opens.
constinit struct mailbox raw_mailbox = [] {
	struct mailbox box = index_mailbox_template;

	box.v.close = raw_mailbox_close;
	// A newly opened mailbox has no message in its index until this operation has run once.
	box.v.sync_init = raw_storage_sync_init;
	box.v.notify_changes = raw_notify_changes;
	box.v.copy = raw_mailbox_copy;
	return box;
}();
