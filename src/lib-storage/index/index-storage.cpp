// The index mailbox base: the process-wide cache of open indexes, opening and closing a
// mailbox's index, status, range lookups, keyword validity, lock-wait notices and the
// deletion of mailbox directories.
// Index directory problems are critical storage errors after which the mailbox works on an
// in-memory index; an in-memory index that cannot be made panics.
#include "lib.h"
#include "array.h"
#include "ioloop.h"
#include "mkdir-parents.h"
#include "mail-index-modseq.h"
#include "mail-transaction-log.h"
#include "mailbox-list-private.h"
#include "index-mail.h"
#include "index-storage.h"
#include "index-thread.h"

#include <cerrno>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#define INDEX_CACHE_TIMEOUT_SECS 10
// This limit is applied while index_storage_alloc walks the list, not when an index is released,
// so more unused entries than this can exist between two openings.
#define INDEX_CACHE_MAX_UNREFED 3
#define INDEX_CACHE_TIMER_MSECS 5000
#define LOCK_NOTIFY_INTERVAL_SECS 30
#define LOCK_NOTIFY_MIN_SECS_LEFT 15

// One open index, shared by the mailboxes that use the same index directory. An entry enters the
// list with one reference in index_storage_alloc and loses references in index_storage_unref. At
// zero it stays for a while so that a quick reopening finds its index still loaded. The removal
// timer, a later index_storage_alloc or index_storage_destroy_unrefed then frees it.
struct index_list {
	struct index_list *next;

	struct mail_index *index;
	char *mailbox_path;
	int refcount;

	// Device and inode identify the directory however its path is spelled. Both are 0 when the
	// index was created without a directory.
	dev_t index_dir_dev;
	ino_t index_dir_ino;

	// Has a meaning only while refcount is 0: the entry may be freed once ioloop_time reaches it.
	time_t destroy_time;
};

static struct index_list *indexes = NULL;
// Started by the first release that leaves an unused entry, and kept running until the list is
// empty, even if the entries left are all in use.
static struct timeout *to_index = NULL;

// The environment is read once for the process, at the first index opening;
// index_storage_cache_fields_reset clears this to have it read again.
static bool cache_fields_env_read = false;
static unsigned int cache_min_mail_count = 0;

static bool index_dev_equal(dev_t a, dev_t b)
{
	// Compares the decoded numbers, so the result does not depend on how dev_t packs them.
	return major(a) == major(b) && minor(a) == minor(b);
}

static void index_list_free(struct index_list *list)
{
	mail_index_free(&list->index);
	i_free(list->mailbox_path);
	i_free(list);
}

// An entry without index directory is never taken by another mailbox: its index holds
// one mailbox's messages and cached data, and the same path may name another message.
// also once the index moved to memory: its directory is no longer known
static bool index_list_is_in_memory(const struct index_list *list)
{
	return (list->index_dir_dev == 0 && list->index_dir_ino == 0) ||
		mail_index_is_in_memory(list->index);
}

static void index_list_remove_timer_if_empty(void)
{
	if (indexes == NULL && to_index != NULL)
		timeout_remove(&to_index);
}

// Runs every 5 seconds. An index released at time 100 gets destroy_time 110, so it survives a run
// at 105 and goes at the first run from 110 on.
static void index_removal_timeout(void *context ATTR_UNUSED)
{
	// Walking by the address of the link lets an entry be unlinked without tracking its
	// predecessor. After a removal the link already points at the next entry, so it must not be
	// advanced.
	struct index_list **listp = &indexes;

	while (*listp != NULL) {
		struct index_list *list = *listp;

		if (list->refcount == 0 && list->destroy_time <= ioloop_time) {
			*listp = list->next;
			index_list_free(list);
		} else {
			listp = &list->next;
		}
	}
	index_list_remove_timer_if_empty();
}

// Ignores destroy_time, unlike the timer, but leaves referenced entries alone because mailboxes
// still hold their index pointers.
void index_storage_destroy_unrefed(void)
{
	struct index_list **listp = &indexes;

	while (*listp != NULL) {
		struct index_list *list = *listp;

		if (list->refcount == 0) {
			*listp = list->next;
			index_list_free(list);
		} else {
			listp = &list->next;
		}
	}
	index_list_remove_timer_if_empty();
}

void index_storage_destroy(struct mail_storage *storage ATTR_UNUSED)
{
	index_storage_destroy_unrefed();
}

struct mail_storage *index_storage_alloc_class(const struct mail_storage *storage_class,
					       const char *pool_name, size_t size)
{
	pool_t pool = pool_alloconly_create(pool_name, 768);
	struct mail_storage *storage = (struct mail_storage *)p_malloc(pool, size);

	*storage = *storage_class;
	// Has to follow the structure copy, which would otherwise overwrite the pool with the class's
	// own value.
	storage->pool = pool;
	return storage;
}

int index_storage_list_alloc(struct mail_storage *storage, const char *layout,
			     struct mailbox_list_vfuncs *super, const char **error_r)
{
	if (mailbox_list_alloc(layout, &storage->list, error_r) < 0)
		return -1;
	*super = storage->list->v;
	return 0;
}

void index_storage_list_init(struct mail_storage *storage, struct mailbox_list_settings *set,
			     enum mailbox_list_flags extra_flags)
{
	// The list gets pointers to these storage fields, not copies, so the storage must outlive the
	// settings' use.
	set->mail_storage_flags = &storage->flags;
	set->lock_method = &storage->lock_method;
	mailbox_list_init(storage->list, storage->ns, set,
			  mail_storage_get_list_flags(storage->flags) | extra_flags);
}

int index_storage_unlink_entry(struct mailbox_list *list, const char *path,
			       const char *fname ATTR_UNUSED)
{
	if (unlink(path) == 0)
		return 1;
	// An unlink of a directory fails with EISDIR on Linux and with EPERM by POSIX. Returning 0
	// without an error lets the caller keep a child mailbox's directory and go on.
	if (errno == ENOENT || errno == EISDIR || errno == EPERM)
		return 0;
	mailbox_list_set_critical(list, "unlink(%s) failed: %m", path);
	return -1;
}

static void index_storage_set_not_empty(struct mailbox_list *list, const char *name)
{
	mailbox_list_set_error(list, MAIL_ERROR_NOTPOSSIBLE,
		t_strdup_printf("Directory %s isn't empty, can't delete it.", name));
}

int index_storage_delete_nonrecursive(struct mailbox_list *list, const char *path,
				      const char *name, index_storage_delete_entry_t *delete_entry)
{
	bool removed_something = false;
	struct dirent *d;
	DIR *dir;

	dir = opendir(path);
	if (dir == NULL) {
		// Reported as 0 and without an error, so the caller can tell a missing directory from one
		// that could not be emptied.
		if (errno == ENOENT)
			return 0;
		if (!mailbox_list_set_error_from_errno(list))
			mailbox_list_set_critical(list, "opendir(%s) failed: %m", path);
		return -1;
	}
	// A NULL from readdir means either the end or a failure, and only errno tells them apart. It
	// is cleared here and after every entry, since delete_entry may leave its own error in it.
	errno = 0;
	while ((d = readdir(dir)) != NULL) {
		if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0) T_BEGIN {
			const char *entry = t_strdup_printf("%s/%s", path, d->d_name);
			if (delete_entry(list, entry, d->d_name) > 0)
				removed_something = true;
		} T_END;
		errno = 0;
	}
	// what was not read may be mail: the directory is not reported removed
	bool read_all = errno == 0;
	// Formatted before closedir, which could replace the errno that %m prints.
	if (!read_all)
		mailbox_list_set_critical(list, "readdir(%s) failed: %m", path);
	if (closedir(dir) < 0)
		mailbox_list_set_critical(list, "closedir(%s) failed: %m", path);
	if (!read_all)
		return -1;

	if (rmdir(path) == 0)
		return 1;
	if (errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST) {
		// What remains was left in place by delete_entry, such as child mailboxes. Removing
		// something is enough for success; if nothing went, the caller is told that the directory
		// is not empty.
		if (removed_something)
			return 1;
		index_storage_set_not_empty(list, name);
		return -1;
	}
	mailbox_list_set_critical(list, "rmdir(%s) failed: %m", path);
	return -1;
}

int index_storage_delete_mailbox_dir(struct mailbox_list *list, const char *path,
				     const char *name, bool removed_something)
{
	if (rmdir(path) == 0)
		return 0;
	if (errno == ENOTEMPTY || errno == EEXIST) {
		// The mailbox's own files are gone and what keeps the directory is child mailboxes, so the
		// deletion itself succeeded.
		if (removed_something)
			return 0;
		index_storage_set_not_empty(list, name);
	} else if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
		// A path that is not a directory, or that loops through symlinks, is no mailbox either, so
		// it gets the same answer as a missing one.
		mailbox_list_set_error(list, MAIL_ERROR_NOTFOUND,
				       t_strdup_printf("Mailbox doesn't exist: %s", name));
	} else if (!mailbox_list_set_error_from_errno(list)) {
		mailbox_list_set_critical(list, "rmdir() failed for %s: %m", path);
	}
	return -1;
}

struct index_mailbox *index_storage_mailbox_alloc(const struct mailbox *box_class,
						  const char *pool_name, size_t size,
						  struct mail_storage *storage,
						  struct mail_index *index,
						  struct mail_vfuncs *mail_vfuncs)
{
	pool_t pool = pool_alloconly_create(pool_name, 1536);
	struct index_mailbox *ibox = (struct index_mailbox *)p_malloc(pool, size);

	ibox->box = *box_class;
	// Set after the class copy, which covers the whole embedded mailbox including its pool
	// pointer.
	ibox->box.pool = pool;
	ibox->storage = storage;
	ibox->index = index;
	ibox->mail_vfuncs = mail_vfuncs;
	return ibox;
}

// Creates a missing index directory like its nearest existing parent. false after a
// critical error: the caller falls back to memory.
static bool index_dir_create(struct mail_storage *storage, const char *index_dir)
{
	const char *parent = index_dir, *p;
	struct stat st;
	// These defaults hold when no parent is found: access for the owner only, and a gid of -1,
	// which leaves the group unchanged.
	mode_t mode = 0700;
	gid_t gid = (gid_t)-1;

	for (;;) {
		p = strrchr(parent, '/');
		// The path has no slash left, or only the leading one. The root directory's own
		// permissions are never copied.
		if (p == NULL || p == parent) {
			parent = NULL;
			break;
		}
		// Cuts one component per round. For /mail/u/index/box with only /mail/u existing,
		// /mail/u/index is tried first and gives ENOENT, then /mail/u supplies the mode and group.
		parent = t_strdup_until(parent, p);
		if (stat(parent, &st) == 0) {
			mode = st.st_mode & 07777;
			// In a set-group-ID parent new directories inherit the group by themselves, and a
			// parent group equal to the process's own needs no change. Only the remaining case
			// needs an explicit group.
			if ((st.st_mode & S_ISGID) == 0 && st.st_gid != getegid())
				gid = st.st_gid;
			break;
		}
		if (errno != ENOENT) {
			mail_storage_set_critical(storage, "stat(%s) failed: %m", parent);
			return false;
		}
	}
	// EEXIST is success: another process may have created the directory since the caller's stat.
	if (mkdir_parents_chown(index_dir, mode, (uid_t)-1, gid) < 0 && errno != EEXIST) {
		mail_storage_set_critical(storage, "mkdir(%s) failed: %m", index_dir);
		return false;
	}
	return true;
}

// The index directory's status, creating it when missing; false (critical error set)
// when the mailbox has to work in memory.
static bool index_dir_stat(struct mail_storage *storage, const char *index_dir,
			   const char *mailbox_path, struct stat *st_r)
{
	if (stat(index_dir, st_r) == 0)
		return true;
	// When the index lives in the mailbox directory itself, a missing directory means a missing
	// mailbox. Creating it here would bring the mailbox into being as a side effect of opening its
	// index.
	if (errno == ENOENT && strcmp(index_dir, mailbox_path) != 0) {
		if (!index_dir_create(storage, index_dir))
			return false;
		if (stat(index_dir, st_r) == 0)
			return true;
	}
	// errno still belongs to the last failed stat, either the first one or the one after the
	// creation.
	if (errno == EACCES) {
		mail_storage_set_critical(storage, "%s",
					  mail_storage_eacces_msg("stat", index_dir));
	} else {
		mail_storage_set_critical(storage, "stat(%s) failed: %m", index_dir);
	}
	return false;
}

// Finds or creates the cache entry for the mailbox's index and takes one reference, which
// index_storage_unref gives back. The index is only allocated here; index_storage_mailbox_open
// opens it. Directory trouble does not fail the call but yields an index without directory.
struct mail_index *index_storage_alloc(struct mail_storage *storage, const char *name,
				       enum mailbox_open_flags flags, const char *prefix)
{
	struct mailbox_list *list = storage->list;
	const char *mailbox_path, *index_dir;
	struct index_list **listp, *rec;
	struct mail_index *index = NULL;
	struct stat st;
	unsigned int unrefed = 0;

	mailbox_path = mailbox_list_get_path(list, name, MAILBOX_LIST_PATH_TYPE_MAILBOX);
	index_dir = (flags & MAILBOX_OPEN_NO_INDEX_FILES) != 0 ? "" :
		mailbox_list_get_path(list, name, MAILBOX_LIST_PATH_TYPE_INDEX);
	if (*index_dir == '\0')
		index_dir = NULL;
	if (index_dir != NULL && !index_dir_stat(storage, index_dir, mailbox_path, &st))
		index_dir = NULL;
	// Zeros mark the new entry as having no directory, which keeps index_list_is_in_memory true
	// for it and stops later mailboxes from sharing it.
	if (index_dir == NULL) {
		st.st_dev = 0;
		st.st_ino = 0;
	}

	// One pass does two jobs: it looks for a matching entry and prunes unused ones. It therefore
	// continues to the end after a match, with index != NULL preventing a second match.
	for (listp = &indexes; *listp != NULL; ) {
		rec = *listp;
		if (index == NULL && index_dir != NULL && !index_list_is_in_memory(rec) &&
		    rec->index_dir_ino == st.st_ino &&
		    index_dev_equal(rec->index_dir_dev, st.st_dev)) {
			struct stat st2;

			// The numbers stored in the entry may be out of date: its directory can have been
			// renamed or deleted and the inode reused. The entry is shared only if the path its
			// index works with still leads to the same directory.
			if (stat(rec->index->dir, &st2) < 0 || st2.st_ino != st.st_ino ||
			    !index_dev_equal(st2.st_dev, st.st_dev)) {
				// An unused entry thereby counts as expired and is freed just below; one in use
				// stays in the list.
				rec->destroy_time = 0;
			} else {
				rec->refcount++;
				index = rec->index;
			}
		}
		// A match has had its count raised by now, so it cannot be pruned. New entries are put in
		// front, so with five unused, unexpired entries the first three stay and the last two are
		// freed.
		if (rec->refcount == 0) {
			if (rec->destroy_time <= ioloop_time ||
			    unrefed >= INDEX_CACHE_MAX_UNREFED) {
				*listp = rec->next;
				index_list_free(rec);
				continue;
			}
			unrefed++;
		}
		listp = &rec->next;
	}

	if (index == NULL) {
		index = mail_index_alloc(index_dir, prefix);
		rec = i_new(struct index_list, 1);
		rec->index = index;
		rec->refcount = 1;
		rec->mailbox_path = i_strdup(mailbox_path);
		rec->index_dir_dev = st.st_dev;
		rec->index_dir_ino = st.st_ino;
		rec->next = indexes;
		indexes = rec;
	}
	index_list_remove_timer_if_empty();
	return index;
}

// Gives back one reference from index_storage_alloc. An index that is not in the list, or has no
// references left, is a caller error and stops at the assertions.
void index_storage_unref(struct mail_index *index)
{
	struct index_list **listp, *list = NULL;

	for (listp = &indexes; *listp != NULL; listp = &(*listp)->next) {
		if ((*listp)->index == index) {
			list = *listp;
			break;
		}
	}
	i_assert(list != NULL);
	i_assert(list->refcount > 0);

	if (--list->refcount > 0)
		return;
	// No later opening can match such an entry, so keeping it would only hold memory. This is
	// asked at release time because an index may have moved to memory after it was opened.
	if (index_list_is_in_memory(list)) {
		*listp = list->next;
		index_list_free(list);
		index_list_remove_timer_if_empty();
		return;
	}
	list->destroy_time = ioloop_time + INDEX_CACHE_TIMEOUT_SECS;
	if (to_index == NULL)
		to_index = timeout_add(INDEX_CACHE_TIMER_MSECS, index_removal_timeout, NULL);
}

// Sets the decision of every field named in the environment variable.
static void index_cache_fields_env(const char *env_name, const char *set_name,
				   const char *default_value,
				   enum mail_cache_decision_type decision)
{
	const char *value = getenv(env_name);

	if (value == NULL)
		value = default_value;
	// Names are separated by spaces or commas and matched without regard to case. An unknown name
	// gives a warning and does not stop the names after it.
	for (const char *const *name = t_strsplit_spaces(value, " ,"); *name != NULL; name++) {
		unsigned int i;

		for (i = 0; i < MAIL_INDEX_CACHE_FIELD_COUNT; i++) {
			if (strcasecmp(global_cache_fields[i].name, *name) == 0) {
				global_cache_fields[i].decision = decision;
				break;
			}
		}
		if (i == MAIL_INDEX_CACHE_FIELD_COUNT) {
			i_warning("%s: Invalid cache field name '%s', ignoring ",
				  set_name, *name);
		}
	}
}

static void index_cache_fields_read_env(void)
{
	const char *value;

	if (cache_fields_env_read)
		return;
	cache_fields_env_read = true;

	// The order matters: both calls write the same global table, so a field named in both
	// variables ends with the forced decision. Without MAIL_NEVER_CACHE_FIELDS imap.envelope is
	// forced; setting the variable replaces that default.
	T_BEGIN {
		index_cache_fields_env("MAIL_CACHE_FIELDS", "mail_cache_fields", "",
				       MAIL_CACHE_DECISION_TEMP);
		index_cache_fields_env("MAIL_NEVER_CACHE_FIELDS", "mail_never_cache_fields",
				       "imap.envelope", MAIL_CACHE_DECISION_FORCED);
	} T_END;

	value = getenv("MAIL_CACHE_MIN_MAIL_COUNT");
	if (value != NULL)
		cache_min_mail_count = (unsigned int)strtoul(value, NULL, 10);
}

void index_storage_cache_fields_reset(void)
{
	// Reading the environment changes only the fields it names, so without this a field dropped
	// from the variables would keep its earlier decision. Mailboxes that are already open keep
	// their own copies.
	for (unsigned int i = 0; i < MAIL_INDEX_CACHE_FIELD_COUNT; i++)
		global_cache_fields[i].decision = MAIL_CACHE_DECISION_NO;
	cache_fields_env_read = false;
	cache_min_mail_count = 0;
}

// Runs once for a mailbox, either from index_storage_mailbox_init or, after MAILBOX_OPEN_FAST,
// from the first operation that needs the index. Afterwards view, cache and keyword_names are
// usable.
void index_storage_mailbox_open(struct index_mailbox *ibox)
{
	struct mail_storage *storage = ibox->storage;
	enum mail_index_open_flags index_flags = (enum mail_index_open_flags)0;
	int ret;

	i_assert(!ibox->box.opened);

	// A mailbox meant for memory may read index files that exist, but must not create any.
	if (!ibox->move_to_memory)
		index_flags = index_flags | MAIL_INDEX_OPEN_FLAG_CREATE;
	if ((storage->flags & MAIL_STORAGE_FLAG_MMAP_DISABLE) != 0)
		index_flags = index_flags | MAIL_INDEX_OPEN_FLAG_MMAP_DISABLE;
	if ((storage->flags & MAIL_STORAGE_FLAG_DOTLOCK_USE_EXCL) != 0)
		index_flags = index_flags | MAIL_INDEX_OPEN_FLAG_DOTLOCK_USE_EXCL;
	if ((storage->flags & MAIL_STORAGE_FLAG_NFS_FLUSH_INDEX) != 0)
		index_flags = index_flags | MAIL_INDEX_OPEN_FLAG_NFS_FLUSH;
	if ((storage->flags & MAIL_STORAGE_FLAG_FSYNC_DISABLE) != 0) {
		index_flags = index_flags | MAIL_INDEX_OPEN_FLAG_FSYNC_DISABLE;
		ibox->fsync_disable = true;
	}

	ret = mail_index_open(ibox->index, index_flags, storage->lock_method);
	if (ret <= 0 || ibox->move_to_memory) {
		// Reached when the files could not be opened or memory was asked for. If the move fails
		// too, the index is opened again, now with the create flag; after that there is nothing
		// left to fall back to.
		if (mail_index_move_to_memory(ibox->index) < 0) {
			index_flags = index_flags | MAIL_INDEX_OPEN_FLAG_CREATE;
			if (mail_index_open(ibox->index, index_flags, storage->lock_method) <= 0)
				i_panic("in-memory index creation failed");
		}
	}

	ibox->cache = mail_index_get_cache(ibox->index);
	// Must come before the next lines, which take the minimum count and the field decisions that
	// it fills in.
	index_cache_fields_read_env();
	ibox->mail_cache_min_mail_count = cache_min_mail_count;
	// A copy for this mailbox, because the table is shared by the process and can be reset while
	// the mailbox is open. index_storage_mailbox_close frees it.
	ibox->cache_fields = i_new(struct mail_cache_field, MAIL_INDEX_CACHE_FIELD_COUNT);
	memcpy(ibox->cache_fields, global_cache_fields,
	       sizeof(global_cache_fields[0]) * MAIL_INDEX_CACHE_FIELD_COUNT);
	mail_cache_register_fields(ibox->cache, ibox->cache_fields,
				   MAIL_INDEX_CACHE_FIELD_COUNT);

	ibox->view = mail_index_view_open(ibox->index);
	ibox->keyword_names =
		(const ARRAY_TYPE(keywords) *)mail_index_get_keywords(ibox->index);
	// This link is what index_mailbox_get_from_view follows from a view back to its mailbox.
	MODULE_CONTEXT_SET_SELF(ibox->view, mail_storage_mail_index_module,
				(union mail_index_view_module_context *)ibox);
	// Set before the hooks run: a hook that calls an operation which opens the index on demand
	// would otherwise enter this function again.
	ibox->box.opened = true;
	index_thread_mailbox_index_opened(ibox);
	if (hook_mailbox_index_opened != NULL)
		hook_mailbox_index_opened(&ibox->box);
}

struct index_mailbox *index_mailbox_get_from_view(struct mail_index_view *view)
{
	return (struct index_mailbox *)MODULE_CONTEXT(view, mail_storage_mail_index_module);
}

void index_storage_mailbox_init(struct index_mailbox *ibox, const char *name,
				enum mailbox_open_flags flags, bool move_to_memory)
{
	struct mailbox *box = &ibox->box;

	i_assert(name != NULL);

	box->storage = ibox->storage;
	box->name = p_strdup(box->pool, name);
	// A zero mode means that the driver chose none. All three values are then set together, giving
	// access to the owner only and leaving the group unchanged.
	if (box->file_create_mode == 0) {
		box->file_create_mode = 0600;
		box->dir_create_mode = 0700;
		box->file_create_gid = (gid_t)-1;
	}
	array_create(&box->search_results, box->pool, 16);
	array_create(&box->module_contexts, box->pool, 5);

	ibox->open_flags = flags;
	ibox->readonly = (flags & MAILBOX_OPEN_READONLY) != 0;
	ibox->keep_recent = (flags & MAILBOX_OPEN_KEEP_RECENT) != 0;
	ibox->keep_locked = (flags & MAILBOX_OPEN_KEEP_LOCKED) != 0;
	ibox->move_to_memory = move_to_memory;

	ibox->commit_log_file_seq = 0;
	ibox->next_lock_notify = ioloop_time + LOCK_NOTIFY_INTERVAL_SECS;
	// Reserves 16 bytes per message, the size of an MD5 digest, with no extension header and no
	// alignment need.
	ibox->md5hdr_ext_idx = mail_index_ext_register(ibox->index, "header-md5", 0, 16, 1);

	// A fast opening leaves view and cache NULL until an operation calls
	// index_mailbox_open_if_needed.
	if ((flags & MAILBOX_OPEN_FAST) == 0)
		index_storage_mailbox_open(ibox);
}

// Also works on a mailbox whose index was never opened. The box must not be touched afterwards.
int index_storage_mailbox_close(struct mailbox *box)
{
	struct index_mailbox *ibox = (struct index_mailbox *)box;

	// The view goes before the index reference, because the last reference to an in-memory index
	// frees the index at once.
	if (ibox->view != NULL)
		mail_index_view_close(&ibox->view);
	index_mailbox_check_remove_all(ibox);
	if (ibox->index != NULL)
		index_storage_unref(ibox->index);
	if (array_is_created(&ibox->recent_flags))
		array_free(&ibox->recent_flags);
	i_free(ibox->cache_fields);
	// Comes last: the mailbox structure itself was allocated from this pool.
	pool_unref(&box->pool);
	return 0;
}

void mail_storage_set_index_error(struct index_mailbox *ibox)
{
	mail_storage_set_internal_error(ibox->storage);
	mail_index_reset_error(ibox->index);
}

bool index_storage_is_readonly(struct mailbox *box)
{
	return ((struct index_mailbox *)box)->readonly;
}

bool index_storage_allow_new_keywords(struct mailbox *box)
{
	return !((struct index_mailbox *)box)->readonly;
}

// Called at the head of the operations that use the view or index, so that a fast-opened mailbox
// behaves like any other.
static void index_mailbox_open_if_needed(struct index_mailbox *ibox)
{
	if (!ibox->box.opened)
		index_storage_mailbox_open(ibox);
}

bool index_storage_is_inconsistent(struct mailbox *box)
{
	struct index_mailbox *ibox = (struct index_mailbox *)box;

	// Does not open the index: a mailbox without a view has no state that could be inconsistent.
	return ibox->view != NULL && mail_index_view_is_inconsistent(ibox->view);
}

int index_storage_mailbox_enable(struct mailbox *box, enum mailbox_feature feature)
{
	struct index_mailbox *ibox = (struct index_mailbox *)box;

	if ((feature & MAILBOX_FEATURE_CONDSTORE) != 0) {
		box->enabled_features |= MAILBOX_FEATURE_CONDSTORE;
		// Mod-sequence tracking is switched on in the index, so the index has to be open first.
		// Other features are ignored and still answered with 1.
		index_mailbox_open_if_needed(ibox);
		mail_index_modseq_enable(ibox->index);
	}
	return 1;
}

// The counters taken straight from the index header are filled in whatever items asks for; the
// values needing further work are computed only on request and are 0 or NULL otherwise.
void index_storage_get_status(struct mailbox *box, enum mailbox_status_items items,
			      struct mailbox_status *status_r)
{
	struct index_mailbox *ibox = (struct index_mailbox *)box;
	const struct mail_index_header *hdr;

	index_mailbox_open_if_needed(ibox);
	memset(status_r, 0, sizeof(*status_r));

	hdr = mail_index_get_header(ibox->view);
	status_r->messages = hdr->messages_count;
	if ((items & STATUS_RECENT) != 0) {
		status_r->recent = index_mailbox_get_recent_count(ibox);
		i_assert(status_r->recent <= status_r->messages);
	}
	// Derived rather than counted: 10 messages of which 7 are seen give 3.
	status_r->unseen = hdr->messages_count - hdr->seen_messages_count;
	status_r->uidvalidity = hdr->uid_validity;
	status_r->uidnext = hdr->next_uid;
	// Mod-sequences of an in-memory index are lost when it is freed, so clients must not rely on
	// them later.
	status_r->nonpermanent_modseqs = mail_index_is_in_memory(ibox->index);
	if ((items & STATUS_HIGHESTMODSEQ) != 0) {
		status_r->highest_modseq = mail_index_modseq_get_highest(ibox->view);
		// Clients cannot be given 0 as a mod-sequence, so an index without any reports the lowest
		// valid one.
		if (status_r->highest_modseq == 0)
			status_r->highest_modseq = 1;
	}
	if ((items & STATUS_FIRST_UNSEEN_SEQ) != 0) {
		// Looks for no flags within the mask MAIL_SEEN, which means the first message whose seen
		// flag is not set.
		mail_index_lookup_first(ibox->view, (enum mail_flags)0, MAIL_SEEN,
					&status_r->first_unseen_seq);
	}
	// Points at the index's own keyword array, so it is valid only as long as the index is.
	if ((items & STATUS_KEYWORDS) != 0)
		status_r->keywords = ibox->keyword_names;
}

void index_storage_get_seq_range(struct mailbox *box, uint32_t uid1, uint32_t uid2,
				 uint32_t *seq1_r, uint32_t *seq2_r)
{
	struct index_mailbox *ibox = (struct index_mailbox *)box;

	index_mailbox_open_if_needed(ibox);
	(void)mail_index_lookup_seq_range(ibox->view, uid1, uid2, seq1_r, seq2_r);
}

void index_storage_get_uid_range(struct mailbox *box, const ARRAY_TYPE(seq_range) *seqs,
				 ARRAY_TYPE(seq_range) *uids)
{
	struct index_mailbox *ibox = (struct index_mailbox *)box;
	unsigned int i, count;
	uint32_t seq, uid;

	index_mailbox_open_if_needed(ibox);
	const struct seq_range *range = array_get(seqs, &count);
	for (i = 0; i < count; i++) {
		// An end of (uint32_t)-1 means up to the last message and is allowed only in the last
		// range. If sequence 4 has UID 12, the range from 4 on becomes UID 12 to 4294967295. The
		// loop below would never end with such a limit.
		if (range[i].seq2 == (uint32_t)-1) {
			i_assert(i + 1 == count);
			mail_index_lookup_uid(ibox->view, range[i].seq1, &uid);
			seq_range_array_add_range(uids, uid, (uint32_t)-1);
			break;
		}
		// UIDs are added one at a time because they may have gaps: sequences 3 to 5 with UIDs 10,
		// 12 and 20 must not bring in 11.
		for (seq = range[i].seq1; seq <= range[i].seq2; seq++) {
			mail_index_lookup_uid(ibox->view, seq, &uid);
			seq_range_array_add(uids, 0, uid);
		}
	}
}

static bool index_log_record_is_external_expunge(const struct mail_transaction_header *hdr)
{
	uint32_t type = hdr->type & MAIL_TRANSACTION_TYPE_MASK;

	// The type is accepted with or without the EXPUNGE_PROT bits, but the external flag is
	// required.
	return (hdr->type & MAIL_TRANSACTION_EXTERNAL) != 0 &&
		(type == MAIL_TRANSACTION_EXPUNGE ||
		 type == (MAIL_TRANSACTION_EXPUNGE | MAIL_TRANSACTION_EXPUNGE_PROT));
}

// Collects which of uids were expunged after modseq by reading the transaction log up to the
// view's position. False means that the log could not answer, and expunged_uids may then hold an
// incomplete, unfiltered set. uids must not be empty.
bool index_storage_get_expunged_uids(struct mailbox *box, uint64_t modseq,
				     const ARRAY_TYPE(seq_range) *uids,
				     ARRAY_TYPE(seq_range) *expunged_uids)
{
	struct index_mailbox *ibox = (struct index_mailbox *)box;
	struct mail_transaction_log_view *log_view;
	const struct mail_transaction_header *thdr;
	const void *data;
	uint32_t log_seq, first_uid, last_uid;
	uoff_t log_offset;
	bool reset;
	int ret;

	i_assert(array_count(uids) > 0);
	index_mailbox_open_if_needed(ibox);

	if (!mail_index_modseq_get_next_log_offset(ibox->view, modseq, &log_seq, &log_offset))
		return false;
	// The log position for modseq is at or beyond the view's end, so nothing was expunged as far
	// as this view knows. That is a complete answer, with nothing added.
	if (log_seq > ibox->view->log_file_head_seq ||
	    (log_seq == ibox->view->log_file_head_seq &&
	     log_offset >= ibox->view->log_file_head_offset))
		return true;

	first_uid = array_idx(uids, 0)->seq1;
	last_uid = array_idx(uids, array_count(uids) - 1)->seq2;

	log_view = mail_transaction_log_view_open(ibox->index->log);
	// Ends at the view's head, so expunges that the view has not synchronised yet are not
	// reported.
	if (mail_transaction_log_view_set(log_view, log_seq, log_offset,
					  ibox->view->log_file_head_seq,
					  ibox->view->log_file_head_offset, &reset) <= 0) {
		mail_transaction_log_view_close(&log_view);
		return false;
	}
	while ((ret = mail_transaction_log_view_next(log_view, &thdr, &data)) > 0) {
		if (!index_log_record_is_external_expunge(thdr))
			continue;
		const struct mail_transaction_expunge *rec =
			(const struct mail_transaction_expunge *)data;
		// One log record carries an array of UID ranges, and its size gives their number.
		size_t i, count = thdr->size / sizeof(*rec);
		for (i = 0; i < count; i++) {
			// A coarse filter against the outer bounds. With uids 5-8 and 20-25, an expunge of 1-4
			// is dropped here, while 10-12 and 24-30 pass; the intersection at the end removes
			// 10-12 and trims the other to 24-25.
			if (rec[i].uid1 <= last_uid && rec[i].uid2 >= first_uid) {
				seq_range_array_add_range(expunged_uids, rec[i].uid1,
							  rec[i].uid2);
			}
		}
	}
	mail_transaction_log_view_close(&log_view);
	if (ret < 0)
		return false;
	seq_range_array_intersect(expunged_uids, uids);
	return true;
}

bool index_keyword_is_valid(struct mailbox *box, const char *keyword, const char **error_r)
{
	struct index_mailbox *ibox = (struct index_mailbox *)box;
	unsigned int idx;
	size_t i;

	index_mailbox_open_if_needed(ibox);
	// A keyword the index already knows is accepted as it is, even if it breaks the rules below,
	// so that existing keywords stay usable.
	if (mail_index_keyword_lookup(ibox->index, keyword, &idx))
		return true;

	if (*keyword == '\0') {
		*error_r = "Empty keywords not allowed";
		return false;
	}
	for (i = 0; keyword[i] != '\0'; i++) {
		// The unsigned type keeps 8bit characters from turning negative and being taken for
		// control characters.
		unsigned char c = (unsigned char)keyword[i];

		if (c <= 0x20 || c == '"' || c == '%' || c == '(' || c == ')' || c == '*' ||
		    c == '\\' || c == ']' || c == '{' || c == 0x7f) {
			*error_r = "Invalid characters in keyword";
			return false;
		}
		if (c >= 0x80) {
			*error_r = "8bit characters in keyword";
			return false;
		}
	}
	// i is the keyword's length here. The limit itself is allowed: with a maximum of 50, 50
	// characters pass and 51 fail.
	if (i > ibox->storage->keyword_max_len) {
		*error_r = "Keyword length too long";
		return false;
	}
	return true;
}

int index_keywords_create(struct mailbox *box, const char *const keywords[],
			  struct mail_keywords **keywords_r, bool skip_invalid)
{
	struct index_mailbox *ibox = (struct index_mailbox *)box;
	const char *error;
	unsigned int i;

	index_mailbox_open_if_needed(ibox);
	for (i = 0; keywords[i] != NULL; i++) {
		// Goes through the mailbox's own check, not index_keyword_is_valid directly. The loop
		// stops at the first invalid keyword, leaving its reason in error.
		if (!mailbox_keyword_is_valid(box, keywords[i], &error))
			break;
	}
	if (keywords[i] == NULL) {
		*keywords_r = mail_index_keywords_create(ibox->index, keywords);
		return 0;
	}
	if (!skip_invalid) {
		mail_storage_set_error(box->storage, MAIL_ERROR_PARAMS, error);
		return -1;
	}
	// Builds a second list of the valid keywords, so a, "b c", d becomes a, d. It lives on the
	// data stack and must be used before the block ends, with a NULL added because the list is
	// NULL-terminated.
	T_BEGIN {
		ARRAY_TYPE(const_string) valid;

		array_create(&valid, pool_datastack_create(), 16);
		for (i = 0; keywords[i] != NULL; i++) {
			if (mailbox_keyword_is_valid(box, keywords[i], &error))
				array_append(&valid, &keywords[i], 1);
		}
		const char *end = NULL;
		array_append(&valid, &end, 1);
		*keywords_r = mail_index_keywords_create(ibox->index,
							 array_idx(&valid, 0));
	} T_END;
	return 0;
}

void index_keywords_free(struct mail_keywords *keywords)
{
	mail_index_keywords_free(&keywords);
}

static void index_storage_lock_notify_send(struct index_mailbox *ibox,
					   enum mailbox_lock_notify_type notify_type,
					   unsigned int secs_left)
{
	struct mail_storage *storage = ibox->storage;
	const char *text;

	// Recorded even when no callback is installed, so the timing does not depend on who listens.
	ibox->next_lock_notify = ioloop_time + LOCK_NOTIFY_INTERVAL_SECS;
	ibox->last_notify_type = notify_type;

	switch (notify_type) {
	case MAILBOX_LOCK_NOTIFY_NONE:
		break;
	case MAILBOX_LOCK_NOTIFY_MAILBOX_ABORT:
		if (storage->callbacks == NULL || storage->callbacks->notify_no == NULL)
			break;
		text = t_strdup_printf("Mailbox is locked, will abort in %u seconds",
				       secs_left);
		storage->callbacks->notify_no(&ibox->box, text, storage->callback_context);
		break;
	case MAILBOX_LOCK_NOTIFY_MAILBOX_OVERRIDE:
		if (storage->callbacks == NULL || storage->callbacks->notify_ok == NULL)
			break;
		text = t_strdup_printf("Stale mailbox lock file detected, "
				       "will override in %u seconds", secs_left);
		storage->callbacks->notify_ok(&ibox->box, text, storage->callback_context);
		break;
	}
}

// Called repeatedly during a lock wait and decides which calls reach the user. A changed notice
// goes out at once, as does a first override notice; a first abort notice and repeats wait for the
// interval and need enough time left.
void index_storage_lock_notify(struct index_mailbox *ibox,
			       enum mailbox_lock_notify_type notify_type,
			       unsigned int secs_left)
{
	bool send_now;

	if (ibox->last_notify_type == MAILBOX_LOCK_NOTIFY_NONE)
		send_now = notify_type == MAILBOX_LOCK_NOTIFY_MAILBOX_OVERRIDE;
	else
		send_now = notify_type != ibox->last_notify_type;

	if (!send_now) {
		// After a reset at time 0, an abort notice at 10 is dropped, one at 30 with 90 seconds
		// left is sent, and the next can follow at 60. With under 15 seconds left it stays silent.
		if (ioloop_time < ibox->next_lock_notify ||
		    secs_left < LOCK_NOTIFY_MIN_SECS_LEFT)
			return;
	}
	T_BEGIN {
		index_storage_lock_notify_send(ibox, notify_type, secs_left);
	} T_END;
}

// Makes the next wait start afresh: its first abort notice comes 30 seconds from now at the
// earliest.
void index_storage_lock_notify_reset(struct index_mailbox *ibox)
{
	ibox->next_lock_notify = ioloop_time + LOCK_NOTIFY_INTERVAL_SECS;
	ibox->last_notify_type = MAILBOX_LOCK_NOTIFY_NONE;
}

void index_save_context_free(struct mail_save_context *ctx)
{
	i_free(ctx->from_envelope);
	i_free(ctx->guid);
}
