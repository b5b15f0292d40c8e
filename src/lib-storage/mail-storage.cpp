// The storage facade: the class registry, storage creation from mail locations, the
// storage settings of the environment, storage errors and the mailbox operations.
// Driver failures come back as -1 / NULL with the storage error set; bad settings in
// the environment are fatal; misuse (closing with open transactions, empty GUIDs) panics.
#include "lib.h"
#include "array.h"
#include "str.h"
#include "var-expand.h"
#include "hostpid.h"
#include "lib-signals.h"
#include "mail-index-private.h"
#include "mail-namespace.h"
#include "mail-user.h"
#include "mail-search.h"
#include "mailbox-list-private.h"
#include "mail-storage-private.h"

#include <strings.h>
#include <ctime>

// Holds pointers to class templates, not copies, so a registered class object must stay alive
// until it is unregistered. Registration order matters: autodetection asks the classes in this
// order and the first match wins.
ARRAY_TYPE(mail_storage) mail_storage_classes;

struct mail_storage_module_register mail_storage_module_register = { 0 };
struct mail_module_register mail_module_register = { 0 };
MODULE_CONTEXT_DEFINE_INIT(mail_storage_mail_index_module, &mail_index_module_register);

// Each hook is a single function pointer and NULL means none is installed. Code that installs one
// over another has to save the previous pointer and call it itself, or the earlier hook stops
// running.
void (*hook_mail_storage_created)(struct mail_storage *storage) = NULL;
void (*hook_mailbox_opened)(struct mailbox *box) = NULL;
void (*hook_mailbox_index_opened)(struct mailbox *box) = NULL;

#define MAIL_KEYWORD_MAX_LEN_DEFAULT 50

void mail_storage_init(void)
{
	// The mailbox lists come up before the class registry and go down after it in
	// mail_storage_deinit().
	mailbox_lists_init();
	array_create(&mail_storage_classes, default_pool, 8);
}

void mail_storage_deinit(void)
{
	// The array exists only once mail_storage_init() has run, so the check lets the free be
	// skipped otherwise.
	if (array_is_created(&mail_storage_classes))
		array_free(&mail_storage_classes);
	mailbox_lists_deinit();
}

void mail_storage_class_register(struct mail_storage *storage_class)
{
	// The class sets itself up before it becomes visible to lookups. Nothing checks for
	// duplicates: a class registered twice is listed twice, and one unregister removes the first
	// entry.
	if (storage_class->v.class_init != NULL)
		storage_class->v.class_init();
	array_append(&mail_storage_classes, &storage_class, 1);
}

void mail_storage_class_unregister(struct mail_storage *storage_class)
{
	unsigned int i, count;
	struct mail_storage *const *classes = array_get(&mail_storage_classes, &count);

	for (i = 0; i < count; i++) {
		if (classes[i] == storage_class) {
			array_delete(&mail_storage_classes, i, 1);
			// The deletion shifts the later entries and makes the fetched pointer and count stale,
			// so the loop has to end here.
			break;
		}
	}
	// The class is out of the registry by now, so no lookup can return it while it shuts down.
	// This runs even if the class was not found in the array.
	if (storage_class->v.class_deinit != NULL)
		storage_class->v.class_deinit();
}

// The comparison ignores case, so "Maildir" and "maildir" name the same class. The result is the
// registered template; callers make a usable storage from it through v.alloc().
struct mail_storage *mail_storage_find_class(const char *name)
{
	unsigned int i, count;

	i_assert(name != NULL);

	struct mail_storage *const *classes = array_get(&mail_storage_classes, &count);
	for (i = 0; i < count; i++) {
		if (strcasecmp(classes[i]->name, name) == 0)
			return classes[i];
	}
	return NULL;
}

// Does not depend on the locale and takes any char value, negative ones included. It is false for
// the terminating NUL, which is what stops the prefix scan in mail_storage_create() at the end of
// the string.
static bool is_ascii_alnum(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
		(c >= '0' && c <= '9');
}

// The classes to try, in order; NULL with *error_r when none can be.
static ARRAY_TYPE(mail_storage) *
mail_storage_get_candidates(const char *driver, const char *data,
			    enum mail_storage_flags flags, const char **error_r)
{
	// Both the array header and its contents live on the data stack, so nobody frees them, and the
	// result must not be kept after the caller's data stack frame ends.
	ARRAY_TYPE(mail_storage) *candidates = t_new(ARRAY_TYPE(mail_storage), 1);
	struct mail_storage *storage_class;

	array_create(candidates, pool_datastack_create(), 8);
	// Three cases: a named driver gives exactly that class, non-empty data gives the first class
	// that recognises it, and empty data gives every registered class for the caller to try in
	// turn.
	if (driver != NULL) {
		storage_class = mail_storage_find_class(driver);
		if (storage_class == NULL) {
			*error_r = t_strdup_printf(
				"Unknown mail storage driver %s", driver);
			return NULL;
		}
		array_append(candidates, &storage_class, 1);
	} else if (*data != '\0') {
		for (struct mail_storage *const *c = array_idx(&mail_storage_classes, 0),
			     *const *end = c + array_count(&mail_storage_classes);
		     c != end; c++) {
			// A class without an autodetect function is passed over here; it can still be chosen
			// by name or tried when the data is empty.
			if ((*c)->v.autodetect != NULL &&
			    (*c)->v.autodetect(data, flags)) {
				array_append(candidates, c, 1);
				// One match is enough. If its create() fails later, the remaining classes are not
				// tried.
				break;
			}
		}
		if (array_count(candidates) == 0) {
			*error_r = t_strdup_printf(
				"Ambiguous mail location setting, "
				"don't know what to do with it: %s "
				"(try prefixing it with mbox: or maildir:)", data);
			return NULL;
		}
	} else {
		// A copy of the registry, so with an empty location the registration order is also the
		// order of the creation attempts.
		array_append_array(candidates, &mail_storage_classes);
	}
	return candidates;
}

// Works out the driver, collects the candidate classes, then allocates and creates a storage from
// each until one succeeds. On success the storage is attached to ns; on failure *error_r is set
// and -1 returned.
int mail_storage_create(struct mail_namespace *ns, const char *driver,
			const char *data, enum mail_storage_flags flags,
			enum file_lock_method lock_method, const char **error_r)
{
	struct mail_storage *storage = NULL;
	const char *p, *error = NULL;

	if (data == NULL)
		data = "";
	// A prefix is looked for only when the caller named no driver. "maildir:/home/x" gives driver
	// "maildir" and data "/home/x". "/var/mail/x" stops at its first character, and ":x" has an
	// empty word, so both keep the whole string as data and go to autodetection.
	if (driver == NULL) {
		for (p = data; is_ascii_alnum(*p); p++) ;
		if (*p == ':' && p != data) {
			driver = t_strdup_until(data, p);
			data = p + 1;
			// An explicit prefix counts as the user's choice of driver, and the class sees that in
			// the flags. A driver passed as an argument does not add the flag here.
			flags |= MAIL_STORAGE_FLAG_NO_AUTODETECTION;
		}
	}

	ARRAY_TYPE(mail_storage) *candidates =
		mail_storage_get_candidates(driver, data, flags, error_r);
	if (candidates == NULL)
		return -1;

	unsigned int i, count;
	struct mail_storage *const *classes = array_get(candidates, &count);
	for (i = 0; i < count; i++) {
		storage = classes[i]->v.alloc();
		// Everything the driver may read has to be filled in before v.create() runs: flags, lock
		// method, namespace, callbacks and module contexts.
		storage->flags = flags;
		storage->lock_method = lock_method;
		storage->ns = ns;
		// Allocated zeroed, so both callbacks are NULL until mail_storage_set_callbacks() copies
		// real ones into this struct.
		storage->callbacks = p_new(storage->pool, struct mail_storage_callbacks, 1);
		array_create(&storage->module_contexts, storage->pool, 5);
		if (storage->v.create(storage, data, &error) == 0)
			break;
		// With several candidates the final error text does not carry the reasons of the single
		// attempts, so they are logged here when debugging.
		if (count > 1 && (flags & MAIL_STORAGE_FLAG_DEBUG) != 0) {
			i_info("%s: Couldn't create mail storage %s: %s",
			       classes[i]->name, data, error);
		}
		// Releases what the failed attempt took from its pool, the callbacks and module contexts
		// included. The NULL then tells the code after the loop that no candidate succeeded.
		pool_unref(&storage->pool);
		storage = NULL;
	}
	if (storage == NULL) {
		// With one candidate its own reason is worth reporting. Otherwise error holds just the
		// last attempt's text, so the home directory used is reported instead.
		if (count == 1) {
			*error_r = t_strdup_printf("%s: %s", classes[0]->name, error);
		} else {
			// Both ns and its user may be NULL here; these cases and an empty home are all shown
			// as "(not set)".
			const char *home = ns == NULL || ns->user == NULL ? NULL :
				ns->user->home;
			*error_r = t_strdup_printf(
				"Mail storage autodetection failed with home=%s",
				home == NULL || *home == '\0' ? "(not set)" : home);
		}
		return -1;
	}

	const char *value = getenv("MAIL_MAX_KEYWORD_LENGTH");
	// An unset variable gives the default of 50. The value is in place before the creation hook
	// runs.
	storage->keyword_max_len = value == NULL ? MAIL_KEYWORD_MAX_LEN_DEFAULT :
		(unsigned int)strtoul(value, NULL, 10);

	// The hook runs before ns->storage is set, so it must use the storage it is given; storage->ns
	// is already valid. Its data stack allocations end with this frame.
	if (hook_mail_storage_created != NULL) T_BEGIN {
		hook_mail_storage_created(storage);
	} T_END;

	if (ns != NULL) {
		ns->storage = storage;
		mail_namespace_init_storage(ns);
	}
	return 0;
}

void mail_storage_destroy(struct mail_storage **_storage)
{
	struct mail_storage *storage = *_storage;

	i_assert(storage != NULL);

	*_storage = NULL;
	// The driver's destroy must leave the struct itself readable, because the list and the error
	// string are still taken from it below. The pool reference goes last for the same reason.
	storage->v.destroy(storage);
	if (storage->list != NULL)
		mailbox_list_deinit(storage->list);
	// The error string comes from the heap, not from the storage's pool, so dropping the pool
	// would not free it.
	i_free(storage->error_string);
	pool_unref(&storage->pool);
}

// Environment variables that switch on one flag each. Presence alone counts: DEBUG set to an empty
// string or to "no" still enables debugging. Variables with further conditions are handled
// separately in mail_storage_parse_env().
static const struct {
	const char *name;
	enum mail_storage_flags flag;
} storage_env_flags[] = {
	{ "FULL_FILESYSTEM_ACCESS", MAIL_STORAGE_FLAG_FULL_FS_ACCESS },
	{ "DEBUG", MAIL_STORAGE_FLAG_DEBUG },
	{ "MMAP_DISABLE", MAIL_STORAGE_FLAG_MMAP_DISABLE },
	{ "MMAP_NO_WRITE", MAIL_STORAGE_FLAG_MMAP_NO_WRITE },
	{ "DOTLOCK_USE_EXCL", MAIL_STORAGE_FLAG_DOTLOCK_USE_EXCL },
	{ "MAIL_SAVE_CRLF", MAIL_STORAGE_FLAG_SAVE_CRLF },
	{ "FSYNC_DISABLE", MAIL_STORAGE_FLAG_FSYNC_DISABLE },
	{ "MAIL_NFS_STORAGE", MAIL_STORAGE_FLAG_NFS_FLUSH_STORAGE },
};

void mail_storage_parse_env(enum mail_storage_flags *flags_r,
			    enum file_lock_method *lock_method_r)
{
	enum mail_storage_flags flags = (enum mail_storage_flags)0;
	const char *value;

	for (const auto &env : storage_env_flags) {
		if (getenv(env.name) != NULL)
			flags |= env.flag;
	}
	// Flushing index files for NFS is accepted only together with disabled mmap and enabled fsync;
	// any other combination ends the process at startup instead of running with it.
	if (getenv("MAIL_NFS_INDEX") != NULL) {
		flags |= MAIL_STORAGE_FLAG_NFS_FLUSH_INDEX;
		if (getenv("MMAP_DISABLE") == NULL)
			i_fatal("mail_nfs_index=yes requires mmap_disable=yes");
		if (getenv("FSYNC_DISABLE") != NULL)
			i_fatal("mail_nfs_index=yes requires fsync_disable=no");
	}

	value = getenv("POP3_UIDL_FORMAT");
	if (value != NULL) {
		// The first variable in the format decides: "%m" makes the storage keep header MD5 sums,
		// while a format without any % leaves the flag off.
		value = strchr(value, '%');
		if (value != NULL && var_get_key(value + 1) == 'm')
			flags |= MAIL_STORAGE_FLAG_KEEP_HEADER_MD5;
	}

	value = getenv("LOCK_METHOD");
	*lock_method_r = FILE_LOCK_METHOD_FCNTL;
	// fcntl stays in effect when the variable is unset. An unknown name is fatal and does not fall
	// back to it.
	if (value != NULL && !file_lock_method_parse(value, lock_method_r))
		i_fatal("Unknown lock_method: %s", value);
	*flags_r = flags;
}

struct mailbox_list *mail_storage_get_list(const struct mail_storage *storage)
{
	return storage->list;
}

struct mail_namespace *mail_storage_get_namespace(const struct mail_storage *storage)
{
	return storage->ns;
}

char mail_storage_get_hierarchy_sep(const struct mail_storage *storage)
{
	return mailbox_list_get_hierarchy_sep(storage->list);
}

void mail_storage_set_callbacks(struct mail_storage *storage,
				struct mail_storage_callbacks *callbacks,
				void *context)
{
	*storage->callbacks = *callbacks;
	// The callback struct was copied, so the caller's may go away, but the context is kept as a
	// bare pointer and has to outlive its use by the callbacks.
	storage->callback_context = context;
}

// Translates bit by bit, since the two enumerations are separate types. Flags without a list
// counterpart are dropped: DEBUG with MMAP_DISABLE yields just the list's debug flag.
enum mailbox_list_flags mail_storage_get_list_flags(enum mail_storage_flags storage_flags)
{
	static const struct {
		enum mail_storage_flags storage;
		enum mailbox_list_flags list;
	} map[] = {
		{ MAIL_STORAGE_FLAG_DEBUG, MAILBOX_LIST_FLAG_DEBUG },
		{ MAIL_STORAGE_FLAG_FULL_FS_ACCESS, MAILBOX_LIST_FLAG_FULL_FS_ACCESS },
		{ MAIL_STORAGE_FLAG_DOTLOCK_USE_EXCL, MAILBOX_LIST_FLAG_DOTLOCK_USE_EXCL },
		{ MAIL_STORAGE_FLAG_NFS_FLUSH_STORAGE, MAILBOX_LIST_FLAG_NFS_FLUSH },
	};
	enum mailbox_list_flags list_flags = (enum mailbox_list_flags)0;

	for (const auto &m : map) {
		if ((storage_flags & m.storage) != 0)
			list_flags = list_flags | m.list;
	}
	return list_flags;
}

static const char *
mail_storage_get_path(struct mail_storage *storage, const char *name,
		      enum mailbox_list_path_type type)
{
	// Callers name the root with an empty string, while the list layer takes NULL for it.
	return mailbox_list_get_path(storage->list, *name == '\0' ? NULL : name, type);
}

const char *mail_storage_get_mailbox_path(struct mail_storage *storage,
					  const char *name, bool *is_file_r)
{
	*is_file_r = storage->mailbox_is_file;
	return mail_storage_get_path(storage, name, MAILBOX_LIST_PATH_TYPE_MAILBOX);
}

const char *mail_storage_get_mailbox_control_dir(struct mail_storage *storage,
						 const char *name)
{
	return mail_storage_get_path(storage, name, MAILBOX_LIST_PATH_TYPE_CONTROL);
}

const char *mail_storage_get_mailbox_index_dir(struct mail_storage *storage,
					       const char *name)
{
	return mail_storage_get_path(storage, name, MAILBOX_LIST_PATH_TYPE_INDEX);
}

int mail_storage_mailbox_create(struct mail_storage *storage, const char *name,
				bool directory)
{
	// Errors stay on the storage until cleared, so this keeps an older one from being taken for a
	// result of this call.
	mail_storage_clear_error(storage);
	if (!mailbox_list_is_valid_create_name(storage->list, name)) {
		mail_storage_set_error(storage, MAIL_ERROR_PARAMS,
				       "Invalid mailbox name");
		return -1;
	}
	return storage->v.mailbox_create(storage, name, directory);
}

void mail_storage_clear_error(struct mail_storage *storage)
{
	i_free(storage->error_string);
	storage->error_string = NULL;
	storage->error = MAIL_ERROR_NONE;
}

void mail_storage_set_error(struct mail_storage *storage,
			    enum mail_error error, const char *string)
{
	// The old string is freed only after the copy is made, so string may be the storage's current
	// error text, for example one obtained from mail_storage_get_last_error().
	char *old = storage->error_string;

	storage->error_string = i_strdup(string);
	storage->error = error;
	i_free(old);
}

// A call that a termination signal interrupted is no fault to log: the program says once
// that it was killed.
static bool mail_storage_set_killed_error(struct mail_storage *storage)
{
	// Zero means that no termination signal has arrived.
	if (lib_signals_get_kill_signal() == 0)
		return false;
	mail_storage_set_error(storage, MAIL_ERROR_TEMP, "Interrupted by a termination signal");
	return true;
}

void mail_storage_set_internal_error(struct mail_storage *storage)
{
	// what failed after a termination signal failed because of it
	if (mail_storage_set_killed_error(storage))
		return;
	// mail_storage_set_error() copies the text to the heap, so the data stack frame can end
	// straight after it.
	T_BEGIN {
		mail_storage_set_error(storage, MAIL_ERROR_TEMP,
				       mail_error_critical_text());
	} T_END;
}

void mail_storage_set_critical(struct mail_storage *storage, const char *fmt, ...)
{
	va_list va;

	// Relies on errno still being that of the failed call. With another errno after a termination
	// signal the details are logged, but mail_storage_set_internal_error() below still sets the
	// interruption text as the user's error.
	if (errno == EINTR && mail_storage_set_killed_error(storage))
		return;
	mail_storage_clear_error(storage);
	T_BEGIN {
		va_start(va, fmt);
		i_error("%s", t_strdup_vprintf(fmt, va));
		va_end(va);
	} T_END;
	mail_storage_set_internal_error(storage);
}

// The returned text belongs to the storage and is valid until the next call that sets or clears
// the error, so callers that need it longer must copy it. error_r may be NULL.
const char *mail_storage_get_last_error(struct mail_storage *storage,
					enum mail_error *error_r)
{
	if (storage->error == MAIL_ERROR_NONE) {
		// Being asked for an error when none was set means a failing path forgot to set one. It is
		// reported as a temporary error, so the caller never sees a failure marked as no error.
		if (error_r != NULL)
			*error_r = MAIL_ERROR_TEMP;
		return storage->error_string != NULL ? storage->error_string :
			"BUG: Unknown internal error";
	}
	if (storage->error_string == NULL) {
		// Stored on the storage so that it is freed like any other error text. An error value of 5
		// without a string reads "BUG: Unknown 0x5 error".
		storage->error_string =
			i_strdup_printf("BUG: Unknown 0x%x error", storage->error);
	}
	if (error_r != NULL)
		*error_r = storage->error;
	return storage->error_string;
}

bool mail_storage_set_error_from_errno(struct mail_storage *storage)
{
	enum mail_error error;
	const char *error_string;

	// Interprets the current errno, so nothing that may change it can come between the failing
	// call and this function.
	if (!mail_error_from_errno(&error, &error_string))
		return false;
	if ((storage->flags & MAIL_STORAGE_FLAG_DEBUG) != 0 &&
	    error != MAIL_ERROR_NOTFOUND)
		return false;
	mail_storage_set_error(storage, error, error_string);
	return true;
}

struct mailbox *mailbox_open(struct mail_storage *storage, const char *name,
			     struct istream *input, enum mailbox_open_flags flags)
{
	struct mailbox *box = NULL;

	mail_storage_clear_error(storage);
	if (!mailbox_list_is_valid_existing_name(storage->list, name)) {
		mail_storage_set_error(storage, MAIL_ERROR_PARAMS,
				       "Invalid mailbox name");
		return NULL;
	}
	// Temporary data of the driver and the hook is dropped with this frame, so the returned
	// mailbox must not live on the data stack. The hook runs for successful opens only.
	T_BEGIN {
		box = storage->v.mailbox_open(storage, name, input, flags);
		if (box != NULL && hook_mailbox_opened != NULL)
			hook_mailbox_opened(box);
	} T_END;
	return box;
}

int mailbox_close(struct mailbox **_box)
{
	struct mailbox *box = *_box;

	// An open transaction still points to its mailbox, so closing underneath it would leave it
	// dangling. The count is kept by mailbox_transaction_begin() and lowered by commit and
	// rollback.
	if (box->transaction_count != 0) {
		i_panic("Trying to close mailbox %s with open transactions",
			box->name);
	}
	*_box = NULL;
	return box->v.close(box);
}

struct mail_storage *mailbox_get_storage(const struct mailbox *box)
{
	return box->storage;
}

const char *mailbox_get_name(const struct mailbox *box)
{
	return box->name;
}

bool mailbox_is_readonly(struct mailbox *box)
{
	return box->v.is_readonly(box);
}

bool mailbox_allow_new_keywords(struct mailbox *box)
{
	return box->v.allow_new_keywords(box);
}

int mailbox_enable(struct mailbox *box, enum mailbox_feature features)
{
	return box->v.enable(box, features);
}

enum mailbox_feature mailbox_get_enabled_features(struct mailbox *box)
{
	return box->enabled_features;
}

bool mailbox_is_inconsistent(struct mailbox *box)
{
	// A mailbox marked by mailbox_set_deleted() is inconsistent without asking the driver.
	return box->mailbox_deleted || box->v.is_inconsistent(box);
}

void mailbox_set_deleted(struct mailbox *box)
{
	mail_storage_set_error(box->storage, MAIL_ERROR_NOTFOUND,
			       "Mailbox was deleted under us");
	// The error explains the current failure; the flag outlives it and keeps
	// mailbox_is_inconsistent() true after the error is cleared.
	box->mailbox_deleted = true;
}

void mailbox_get_status(struct mailbox *box, enum mailbox_status_items items,
			struct mailbox_status *status_r)
{
	box->v.get_status(box, items, status_r);
}

struct mailbox_sync_context *
mailbox_sync_init(struct mailbox *box, enum mailbox_sync_flags flags)
{
	return box->v.sync_init(box, flags);
}

bool mailbox_sync_next(struct mailbox_sync_context *ctx,
		       struct mailbox_sync_rec *sync_rec_r)
{
	return ctx->box->v.sync_next(ctx, sync_rec_r);
}

int mailbox_sync_deinit(struct mailbox_sync_context **_ctx,
			enum mailbox_status_items status_items,
			struct mailbox_status *status_r)
{
	struct mailbox_sync_context *ctx = *_ctx;

	*_ctx = NULL;
	return ctx->box->v.sync_deinit(ctx, status_items, status_r);
}

int mailbox_sync(struct mailbox *box, enum mailbox_sync_flags flags,
		 enum mailbox_status_items status_items,
		 struct mailbox_status *status_r)
{
	struct mailbox_sync_context *ctx;

	// fixing inconsistencies would invalidate the saved results' UIDs
	if (!array_is_created(&box->search_results) ||
	    array_count(&box->search_results) == 0)
		flags |= MAILBOX_SYNC_FLAG_FIX_INCONSISTENT;
	ctx = mailbox_sync_init(box, flags);
	return mailbox_sync_deinit(&ctx, status_items, status_r);
}

void mailbox_notify_changes(struct mailbox *box, unsigned int min_interval,
			    mailbox_notify_callback_t *callback, void *context)
{
	// The settings go into the mailbox first because the driver's function receives nothing but
	// the box and has to read them from there.
	box->notify_min_interval = min_interval;
	box->notify_callback = callback;
	box->notify_context = context;
	box->v.notify_changes(box);
}

void mailbox_notify_changes_stop(struct mailbox *box)
{
	// Goes through the same driver function, so drivers have to treat a NULL callback as the
	// request to stop.
	mailbox_notify_changes(box, 0, NULL, NULL);
}

struct mailbox_transaction_context *
mailbox_transaction_begin(struct mailbox *box, enum mailbox_transaction_flags flags)
{
	struct mailbox_transaction_context *t;

	box->transaction_count++;
	t = box->v.transaction_begin(box, flags);
	// Written by the facade after the driver returns, so the driver must return a real context and
	// cannot find the flags in it during its own begin.
	t->flags = flags;
	return t;
}

int mailbox_transaction_commit(struct mailbox_transaction_context **t)
{
	// For callers that do not need the UIDs; the driver still gets valid places to write them to.
	uint32_t uid_validity, first_saved_uid, last_saved_uid;

	return mailbox_transaction_commit_get_uids(t, &uid_validity,
						   &first_saved_uid,
						   &last_saved_uid);
}

int mailbox_transaction_commit_get_uids(struct mailbox_transaction_context **_t,
					uint32_t *uid_validity_r,
					uint32_t *first_saved_uid_r,
					uint32_t *last_saved_uid_r)
{
	struct mailbox_transaction_context *t = *_t;

	// Lowered before the driver runs, since the context may be gone afterwards. A failed commit
	// ends the transaction just the same: the caller's pointer is cleared and no rollback may
	// follow.
	t->box->transaction_count--;
	*_t = NULL;
	return t->box->v.transaction_commit(t, uid_validity_r,
					    first_saved_uid_r, last_saved_uid_r);
}

void mailbox_transaction_rollback(struct mailbox_transaction_context **_t)
{
	struct mailbox_transaction_context *t = *_t;

	t->box->transaction_count--;
	*_t = NULL;
	t->box->v.transaction_rollback(t);
}

unsigned int mailbox_transaction_get_count(const struct mailbox *box)
{
	return box->transaction_count;
}

struct mailbox *mailbox_transaction_get_mailbox(const struct mailbox_transaction_context *t)
{
	return t->box;
}

void mailbox_transaction_set_max_modseq(struct mailbox_transaction_context *t,
					uint64_t max_modseq,
					ARRAY_TYPE(seq_range) *seqs)
{
	t->box->v.transaction_set_max_modseq(t, max_modseq, seqs);
}

int mailbox_keywords_create(struct mailbox *box, const char *const keywords[],
			    struct mail_keywords **keywords_r)
{
	static const char *const empty_keywords[] = { NULL };

	// Drivers thus get a terminated list, never NULL. The last argument, false here, makes invalid
	// names an error; mailbox_keywords_create_valid() passes true to have them skipped.
	if (keywords == NULL)
		keywords = empty_keywords;
	return box->v.keywords_create(box, keywords, keywords_r, false);
}

struct mail_keywords *
mailbox_keywords_create_valid(struct mailbox *box, const char *const keywords[])
{
	static const char *const empty_keywords[] = { NULL };
	struct mail_keywords *kw;

	if (keywords == NULL)
		keywords = empty_keywords;
	// With invalid names skipped, a bad keyword is no reason to fail, so a failure here is treated
	// as a bug.
	if (box->v.keywords_create(box, keywords, &kw, true) < 0)
		i_panic("mailbox_keywords_create_valid(%s) failed", box->name);
	return kw;
}

void mailbox_keywords_free(struct mailbox *box, struct mail_keywords **_keywords)
{
	struct mail_keywords *keywords = *_keywords;

	*_keywords = NULL;
	box->v.keywords_free(keywords);
}

bool mailbox_keyword_is_valid(struct mailbox *box, const char *keyword,
			      const char **error_r)
{
	return box->v.keyword_is_valid(box, keyword, error_r);
}

void mailbox_get_seq_range(struct mailbox *box, uint32_t uid1, uint32_t uid2,
			   uint32_t *seq1_r, uint32_t *seq2_r)
{
	box->v.get_seq_range(box, uid1, uid2, seq1_r, seq2_r);
}

void mailbox_get_uid_range(struct mailbox *box, const ARRAY_TYPE(seq_range) *seqs,
			   ARRAY_TYPE(seq_range) *uids)
{
	box->v.get_uid_range(box, seqs, uids);
}

bool mailbox_get_expunged_uids(struct mailbox *box, uint64_t modseq,
			       const ARRAY_TYPE(seq_range) *uids,
			       ARRAY_TYPE(seq_range) *expunged_uids)
{
	return box->v.get_expunged_uids(box, modseq, uids, expunged_uids);
}

struct mailbox_header_lookup_ctx *
mailbox_header_lookup_init(struct mailbox *box, const char *const headers[])
{
	return box->v.header_lookup_init(box, headers);
}

void mailbox_header_lookup_ref(struct mailbox_header_lookup_ctx *ctx)
{
	ctx->box->v.header_lookup_ref(ctx);
}

void mailbox_header_lookup_unref(struct mailbox_header_lookup_ctx **_ctx)
{
	struct mailbox_header_lookup_ctx *ctx = *_ctx;

	*_ctx = NULL;
	ctx->box->v.header_lookup_unref(ctx);
}

struct mail_search_context *
mailbox_search_init(struct mailbox_transaction_context *t,
		    struct mail_search_args *args,
		    const enum mail_sort_type *sort_program)
{
	// This reference keeps the arguments alive for as long as the search runs, whatever the caller
	// does with its own. mailbox_search_deinit() drops it.
	mail_search_args_ref(args);
	// Simplifying changes the arguments in place, so the caller sees the new form, and the flag
	// avoids repeating the work when the same arguments are searched again.
	if (!args->simplified)
		mail_search_args_simplify(args);
	return t->box->v.search_init(t, args, sort_program);
}

int mailbox_search_deinit(struct mail_search_context **_ctx)
{
	struct mail_search_context *ctx = *_ctx;
	// The arguments and the mailbox are taken out first, because the context must not be touched
	// once the driver's deinit has run.
	struct mail_search_args *args = ctx->args;
	struct mailbox *box = ctx->transaction->box;
	int ret;

	*_ctx = NULL;
	// Saved results are told that their initial search is over while the context still has its
	// list of them; the list is freed after that.
	mailbox_search_results_initial_done(ctx);
	if (array_is_created(&ctx->results))
		array_free(&ctx->results);
	// The driver may still use the arguments here, so their reference is released afterwards.
	// Errors met during the search come out in this return value.
	ret = box->v.search_deinit(ctx);
	mail_search_args_unref(&args);
	return ret;
}

int mailbox_search_next_nonblock(struct mail_search_context *ctx,
				 struct mail *mail, bool *tryagain_r)
{
	int ret;

	*tryagain_r = false;
	ret = ctx->transaction->box->v.search_next_nonblock(ctx, mail, tryagain_r);
	// Every match is also recorded in the results being saved from this search, which is how
	// mailbox_search_result_build() fills its result.
	if (ret > 0)
		mailbox_search_results_add(ctx, mail->uid);
	return ret;
}

int mailbox_search_next(struct mail_search_context *ctx, struct mail *mail)
{
	bool tryagain;
	int ret;

	// A return of 0 with tryagain set is just a pause, so the search goes on at once. Callers of
	// this blocking form therefore see 0 only at the real end.
	while ((ret = mailbox_search_next_nonblock(ctx, mail, &tryagain)) == 0) {
		if (!tryagain)
			break;
	}
	return ret;
}

int mailbox_search_result_build(struct mailbox_transaction_context *t,
				struct mail_search_args *args,
				enum mailbox_search_result_flags flags,
				struct mail_search_result **result_r)
{
	struct mail_search_context *ctx;
	struct mail_search_result *result;
	struct mail *mail;

	ctx = mailbox_search_init(t, args, NULL);
	// The result has to be attached to the search before the first match is fetched, or early
	// matches would be missing from it.
	result = mailbox_search_result_save(ctx, flags);
	mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
	while (mailbox_search_next(ctx, mail) > 0) ;
	// The loop ends alike on the last match and on failure; the deinit below tells which it was.
	// The mail is released before the search it was used in.
	mail_free(&mail);
	if (mailbox_search_deinit(&ctx) < 0) {
		// A partial result is thrown away and *result_r is left untouched.
		mailbox_search_result_free(&result);
		return -1;
	}
	*result_r = result;
	return 0;
}

// A mailbox without save operations (raw) still gets a context: its save_begin fails
// with the error and the cancel frees it.
struct mail_save_context *mailbox_save_alloc(struct mailbox_transaction_context *t)
{
	struct mail_save_context *ctx;

	if (t->box->v.save_alloc != NULL) {
		ctx = t->box->v.save_alloc(t);
	} else {
		ctx = i_new(struct mail_save_context, 1);
		ctx->transaction = t;
	}

	// Marks the received date as not given; mailbox_save_set_received_date() replaces it. It is
	// set after the driver's allocation, so a date the driver stored there is overwritten.
	ctx->received_date = (time_t)-1;
	return ctx;
}

void mailbox_save_set_flags(struct mail_save_context *ctx, enum mail_flags flags,
			    struct mail_keywords *keywords)
{
	ctx->flags = flags;
	// Stored as a plain pointer, with no copy or reference taken here.
	ctx->keywords = keywords;
}

void mailbox_save_set_received_date(struct mail_save_context *ctx,
				    time_t received_date, int timezone_offset)
{
	ctx->received_date = received_date;
	ctx->received_tz_offset = timezone_offset;
}

void mailbox_save_set_dest_mail(struct mail_save_context *ctx, struct mail *mail)
{
	ctx->dest_mail = mail;
}

void mailbox_save_set_from_envelope(struct mail_save_context *ctx,
				    const char *envelope)
{
	// The old value is freed before the new one is copied, so envelope must not be the context's
	// own string. The copy belongs to the context.
	i_free(ctx->from_envelope);
	ctx->from_envelope = i_strdup(envelope);
}

void mailbox_save_set_guid(struct mail_save_context *ctx, const char *guid)
{
	// NULL is allowed and removes a GUID set earlier; an empty one is a caller's mistake.
	i_assert(guid == NULL || *guid != '\0');

	i_free(ctx->guid);
	ctx->guid = i_strdup(guid);
}

int mailbox_save_begin(struct mail_save_context **ctx, struct istream *input)
{
	struct mailbox *box = (*ctx)->transaction->box;
	int ret;

	if (box->v.save_begin == NULL) {
		mail_storage_set_error(box->storage, MAIL_ERROR_NOTPOSSIBLE,
				       "Saving messages not supported");
		ret = -1;
	} else {
		ret = box->v.save_begin(*ctx, input);
	}
	if (ret < 0) {
		// Also clears the caller's pointer, so after -1 there is nothing left to continue, finish
		// or cancel.
		mailbox_save_cancel(ctx);
		return -1;
	}
	return 0;
}

int mailbox_save_continue(struct mail_save_context *ctx)
{
	return ctx->transaction->box->v.save_continue(ctx);
}

// The context is given up whether or not the driver succeeds, so a failed finish must not be
// followed by a cancel.
int mailbox_save_finish(struct mail_save_context **_ctx)
{
	struct mail_save_context *ctx = *_ctx;

	*_ctx = NULL;
	return ctx->transaction->box->v.save_finish(ctx);
}

void mailbox_save_cancel(struct mail_save_context **_ctx)
{
	struct mail_save_context *ctx = *_ctx;

	*_ctx = NULL;
	if (ctx->transaction->box->v.save_cancel != NULL) {
		ctx->transaction->box->v.save_cancel(ctx);
	} else {
		// Matches the plain heap context made by mailbox_save_alloc() for mailboxes without save
		// operations: the two strings are freed before the struct that holds them.
		i_free(ctx->from_envelope);
		i_free(ctx->guid);
		i_free(ctx);
	}
}

int mailbox_copy(struct mailbox_transaction_context *t, struct mail *mail,
		 enum mail_flags flags, struct mail_keywords *keywords,
		 struct mail *dest_mail)
{
	return t->box->v.copy(t, mail, flags, keywords, dest_mail);
}

const char *mail_generate_guid_string(void)
{
	// Kept for the life of the process. The clock is read once; afterwards the nanosecond field is
	// a plain counter, so two calls in the same instant still differ.
	static struct timespec ts;
	static pid_t pid;
	static bool initialized = false;

	if (!initialized) {
		if (clock_gettime(CLOCK_REALTIME, &ts) < 0)
			i_fatal("clock_gettime() failed: %m");
		// Rounds down to whole microseconds: 123456789 becomes 123456000, and the following calls
		// use 123456001, 123456002 and so on.
		ts.tv_nsec = ts.tv_nsec / 1000 * 1000;
		pid = getpid();
		initialized = true;
	} else if ((uint32_t)ts.tv_nsec == UINT32_MAX) {
		// The counter may run past 999999999, as it is no longer a time. At the 32-bit limit it
		// restarts from 0 under the next second, which gives a new combination.
		ts.tv_sec++;
		ts.tv_nsec = 0;
	} else {
		ts.tv_nsec++;
	}
	// The widths are minimums, so the length varies. Nanoseconds 123456000, second 1700000000 and
	// pid 4660 on host "mx" give "75bca006553f1001234mx". The string is on the data stack, so
	// callers must copy it to keep it.
	return t_strdup_printf("%04x%04lx%04x%s", (unsigned int)ts.tv_nsec,
			       (unsigned long)ts.tv_sec, (unsigned int)pid,
			       my_hostname);
}
