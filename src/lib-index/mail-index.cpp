// The index object: allocation, opening and creation (falling back to memory when the files
// cannot be had), closing, the index file descriptor, registration of extensions, keywords and
// handlers, the error state, and the number encodings the log, cache and string map share.
// Failures are -1 with the index's error set and logged; out of disk space only marks the index.
#include "lib.h"
#include "array.h"
#include "hash.h"
#include "ioloop.h"
#include "lib-signals.h"
#include "nfs-workarounds.h"
#include "str-sanitize.h"
#include "mail-index-private.h"
#include "mail-index-view-private.h"
#include "mail-transaction-log.h"
#include "mail-cache.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Starts at zero; mail_index_alloc() reads its id to choose the initial size of each index's
// module_contexts array.
struct mail_index_module_register mail_index_module_register = { 0 };

static ssize_t mail_index_sys_pwrite(int fd, const void *data, size_t size, off_t offset)
{
	return pwrite(fd, data, size, offset);
}

static ssize_t mail_index_sys_write(int fd, const void *data, size_t size)
{
	return write(fd, data, size);
}

// The writing code calls through this table instead of the system calls, so replacing an entry
// redirects its writes, syncs and renames. The initializer is positional and must follow the
// struct's field order. A replacement must keep the errno convention: mail_index_write_full()
// retries -1 with EINTR and turns a return of 0 into ENOSPC.
struct mail_index_io mail_index_io = {
	mail_index_sys_pwrite, mail_index_sys_write, fdatasync, rename, file_wait_lock,
};

// Must treat as equal exactly what strcase_hash gives the same hash; both ignore case, so keywords
// that differ only in case share one index.
static int keyword_name_cmp(const void *p1, const void *p2)
{
	return strcasecmp(static_cast<const char *>(p1), static_cast<const char *>(p2));
}

// Sets only the fields whose empty value is not zero, since i_new() clears the rest. No file is
// touched until mail_index_open(). A NULL dir is kept as NULL and makes this an index in memory.
struct mail_index *mail_index_alloc(const char *dir, const char *prefix)
{
	struct mail_index *index = i_new(struct mail_index, 1);
	index->dir = dir == NULL ? NULL : i_strdup(dir);
	index->prefix = i_strdup(prefix);
	index->fd = -1;
	index->mode = 0600;
	// -1 means no group was asked for: mail_index_create_tmp_file() then skips fchown().
	index->gid = (gid_t)-1;
	index->lock_id_counter = 2;
	index->lock_type = F_UNLCK;
	index->shared_lock_timeout_secs = MAIL_INDEX_SHARED_LOCK_TIMEOUT;

	index->extension_pool = pool_alloconly_create("index extension", 1024);
	array_create(&index->extensions, index->extension_pool, 5);
	array_create(&index->sync_lost_handlers, default_pool, 4);
	array_create(&index->module_contexts, default_pool,
		     I_MIN(5, mail_index_module_register.id + 1));

	// The first registration in an empty array, so the keywords extension has id 0 in every index.
	// It needs the extensions array created above.
	index->keywords_ext_id = mail_index_ext_register(index, MAIL_INDEX_EXT_KEYWORDS, 128, 2, 1);
	index->keywords_pool = pool_alloconly_create("keywords", 512);
	array_create(&index->keywords, default_pool, 16);
	index->keywords_hash = hash_create(default_pool, index->keywords_pool, 0,
					   strcase_hash, keyword_name_cmp);
	index->log = mail_transaction_log_alloc(index);
	// highest_modseq, log_seq and log_offset; one modseq per message
	index->modseq_ext_id = mail_index_ext_register(index, MAIL_INDEX_EXT_MODSEQ, 16,
						       sizeof(uint64_t), sizeof(uint64_t));
	return index;
}

// The order matters. Closing still uses the log, so it comes before the log is freed, and the
// keyword hash goes before keywords_pool, which holds its keys and nodes. The extensions array
// lives in extension_pool and goes with it, so it has no array_free() of its own.
void mail_index_free(struct mail_index **_index)
{
	struct mail_index *index = *_index;
	*_index = NULL;

	mail_index_close(index);
	mail_transaction_log_free(&index->log);
	hash_destroy(&index->keywords_hash);
	pool_unref(&index->extension_pool);
	pool_unref(&index->keywords_pool);
	array_free(&index->sync_lost_handlers);
	array_free(&index->keywords);
	array_free(&index->module_contexts);
	i_free(index->error);
	i_free(index->dir);
	i_free(index->prefix);
	i_free(index);
}

void mail_index_set_fsync_types(struct mail_index *index, enum mail_index_sync_type fsync_mask)
{
	index->fsync_mask = fsync_mask;
}

// Reaches only files created afterwards; existing ones are not changed. The mask drops execute and
// set-id bits, so 0770 becomes 0660.
void mail_index_set_permissions(struct mail_index *index, mode_t mode, gid_t gid)
{
	index->mode = mode & 0666;
	index->gid = gid;
}

bool mail_index_is_in_memory(struct mail_index *index)
{
	return MAIL_INDEX_IS_IN_MEMORY(index);
}

struct mail_cache *mail_index_get_cache(struct mail_index *index)
{
	return index->cache;
}

const ARRAY_TYPE(const_string) *mail_index_get_keywords(struct mail_index *index)
{
	return &index->keywords;
}

/* Registration */

bool mail_index_ext_name_is_valid(const char *name)
{
	bool valid;
	// A name passes when sanitizing leaves it unchanged. The sanitized copy may be on the data
	// stack, so the result is carried out in a plain bool before the frame ends.
	T_BEGIN {
		valid = *name != '\0' && strcmp(str_sanitize(name, (size_t)-1), name) == 0;
	} T_END;
	return valid;
}

// Registering a known name returns its existing id and ignores the new sizes and alignment: the
// first registration's defaults stay. The id is the position in this index's array, so the same
// name can have different ids in two indexes. An invalid name, or record data without an
// alignment, panics.
uint32_t mail_index_ext_register(struct mail_index *index, const char *name,
				 uint32_t default_hdr_size, uint16_t default_record_size,
				 uint16_t default_record_align)
{
	uint32_t ext_id;
	if (mail_index_ext_lookup(index, name, &ext_id))
		return ext_id;

	if (!mail_index_ext_name_is_valid(name))
		i_panic("mail_index_ext_register(%s): Invalid name", name);
	if (default_record_size != 0 && default_record_align == 0)
		i_panic("mail_index_ext_register(%s): Invalid record alignment", name);

	struct mail_index_registered_ext rext;
	memset(&rext, 0, sizeof(rext));
	rext.name = p_strdup(index->extension_pool, name);
	rext.index_idx = array_count(&index->extensions);
	rext.hdr_size = default_hdr_size;
	rext.record_size = default_record_size;
	rext.record_align = default_record_align;
	array_append(&index->extensions, &rext, 1);
	return rext.index_idx;
}

bool mail_index_ext_lookup(struct mail_index *index, const char *name, uint32_t *ext_id_r)
{
	unsigned int count;
	const struct mail_index_registered_ext *exts = array_get(&index->extensions, &count);
	for (unsigned int i = 0; i < count; i++) {
		if (strcmp(exts[i].name, name) == 0) {
			*ext_id_r = i;
			return true;
		}
	}
	*ext_id_r = (uint32_t)-1;
	return false;
}

// Panics on an id this index never registered. The result points into the array, which may move
// when it grows, so do not keep it across another registration.
static struct mail_index_registered_ext *
mail_index_registered_ext(struct mail_index *index, uint32_t ext_id)
{
	i_assert(ext_id < array_count(&index->extensions));
	return array_idx_modifiable(&index->extensions, ext_id);
}

// Registering the same callback again is allowed and replaces its context and call_always setting;
// a different callback panics until the old one is unregistered.
void mail_index_register_expunge_handler(struct mail_index *index, uint32_t ext_id,
					 bool call_always, mail_index_expunge_handler_t *cb,
					 void *context)
{
	struct mail_index_registered_ext *rext = mail_index_registered_ext(index, ext_id);
	i_assert(rext->expunge_handler == NULL || rext->expunge_handler == cb);
	rext->expunge_handler = cb;
	rext->expunge_context = context;
	rext->expunge_handler_call_always = call_always;
}

void mail_index_unregister_expunge_handler(struct mail_index *index, uint32_t ext_id)
{
	struct mail_index_registered_ext *rext = mail_index_registered_ext(index, ext_id);
	i_assert(rext->expunge_handler != NULL);
	// Only the callback is cleared. A NULL callback is what marks the handler as absent, so the
	// context and call_always left behind do not matter until the next registration overwrites
	// them.
	rext->expunge_handler = NULL;
}

// Stricter than the expunge handler: a second registration panics even with the same callback, so
// each one needs its own unregistration first.
void mail_index_register_sync_handler(struct mail_index *index, uint32_t ext_id,
				      mail_index_sync_handler_t *cb,
				      enum mail_index_sync_handler_type type)
{
	struct mail_index_registered_ext *rext = mail_index_registered_ext(index, ext_id);
	i_assert(rext->sync_handler.callback == NULL);
	rext->sync_handler.callback = cb;
	rext->sync_handler.type = type;
}

void mail_index_unregister_sync_handler(struct mail_index *index, uint32_t ext_id)
{
	struct mail_index_registered_ext *rext = mail_index_registered_ext(index, ext_id);
	i_assert(rext->sync_handler.callback != NULL);
	rext->sync_handler.callback = NULL;
	rext->sync_handler.type = (enum mail_index_sync_handler_type)0;
}

// Duplicates are kept. A callback added twice is stored twice and needs two unregistrations, as
// each removes just the first match.
void mail_index_register_sync_lost_handler(struct mail_index *index,
					   mail_index_sync_lost_handler_t *cb)
{
	array_append(&index->sync_lost_handlers, &cb, 1);
}

void mail_index_unregister_sync_lost_handler(struct mail_index *index,
					     mail_index_sync_lost_handler_t *cb)
{
	unsigned int count;
	mail_index_sync_lost_handler_t *const *handlers =
		array_get(&index->sync_lost_handlers, &count);
	for (unsigned int i = 0; i < count; i++) {
		if (handlers[i] == cb) {
			array_delete(&index->sync_lost_handlers, i, 1);
			// Stops at once, because the deletion has shifted the array under handlers and count.
			return;
		}
	}
}

// The hash stores index + 1, since a NULL value means not found and index 0 would look the same.
// The first keyword is stored as 1 and comes back as 0.
bool mail_index_keyword_lookup(struct mail_index *index, const char *keyword,
			       unsigned int *idx_r)
{
	void *value = hash_lookup(index->keywords_hash, keyword);
	if (value == NULL) {
		*idx_r = (unsigned int)-1;
		return false;
	}
	*idx_r = (unsigned int)((uintptr_t)value - 1);
	return true;
}

// The spelling that arrives first is the one kept: after "Work", a request for "work" returns the
// same index and adds nothing. Indexes follow the order of creation, and an empty keyword panics.
void mail_index_keyword_lookup_or_create(struct mail_index *index, const char *keyword,
					 unsigned int *idx_r)
{
	i_assert(*keyword != '\0');
	if (mail_index_keyword_lookup(index, keyword, idx_r))
		return;

	// One pool copy serves as both the array entry and the hash key, so it has to live as long as
	// both.
	char *name = p_strdup(index->keywords_pool, keyword);
	*idx_r = array_count(&index->keywords);
	const char *cname = name;
	array_append(&index->keywords, &cname, 1);
	hash_insert(index->keywords_hash, name, (void *)(uintptr_t)(*idx_r + 1));
}

/* Errors */

int mail_index_set_error(struct mail_index *index, const char *fmt, ...)
{
	int err = errno;
	i_free(index->error);
	if (fmt == NULL)
		return -1;

	va_list args;
	va_start(args, fmt);
	index->error = p_strdup_vprintf(default_pool, fmt, args);
	va_end(args);
	// a call a termination signal interrupted is no fault: the program says it was killed
	if (err != EINTR || lib_signals_get_kill_signal() == 0)
		i_error("%s", index->error);
	errno = err;
	return -1;
}

static bool mail_index_errno_is_nodiskspace(int err)
{
	return err == ENOSPC || err == EDQUOT;
}

// Running out of space or quota sets nodiskspace and leaves index->error as it was, so after a -1
// the message may be NULL or belong to an earlier failure. errno is read first, before another
// call can change it.
int mail_index_file_set_syscall_error(struct mail_index *index, const char *filepath,
				      const char *function)
{
	int err = errno;
	if (mail_index_errno_is_nodiskspace(err)) {
		index->nodiskspace = true;
		return -1;
	}
	return mail_index_set_error(index, "%s failed with file %s: %s",
				    function, filepath, strerror(err));
}

int mail_index_set_syscall_error(struct mail_index *index, const char *function)
{
	int err = errno;
	if (mail_index_errno_is_nodiskspace(err)) {
		index->nodiskspace = true;
		return -1;
	}
	return mail_index_set_error(index, "%s failed with index file %s: %s",
				    function, index->filepath, strerror(err));
}

void mail_index_reset_error(struct mail_index *index)
{
	i_free(index->error);
	index->nodiskspace = false;
	index->index_lock_timeout = false;
}

// NULL when no message is set. The string belongs to the index and is freed by the next error or
// reset.
const char *mail_index_get_error_message(struct mail_index *index)
{
	return index->error;
}

// The flag on the map makes the next mail_index_open() close and reopen an index that is already
// open, instead of returning early. With the indexid at 0, that open takes the id from the files
// or makes a new one.
void mail_index_mark_corrupted(struct mail_index *index)
{
	index->indexid = 0;
	if (index->map != NULL)
		index->map->hdr.flags |= MAIL_INDEX_HDR_FLAG_CORRUPTED;
	if (!MAIL_INDEX_IS_IN_MEMORY(index) && index->filepath != NULL &&
	    unlink(index->filepath) < 0 && errno != ENOENT && errno != ESTALE)
		mail_index_set_syscall_error(index, "unlink()");
}

/* The index file */

int mail_index_try_open_only(struct mail_index *index)
{
	i_assert(index->fd == -1);
	i_assert(!MAIL_INDEX_IS_IN_MEMORY(index));

	if (index->readonly) {
		// Acts as if a writable open had been refused, so that a read-only index takes the same
		// fallback below.
		errno = EACCES;
	} else {
		index->fd = nfs_safe_open(index->filepath, O_RDWR);
		if (index->fd != -1)
			index->readonly = false;
	}
	if (index->fd == -1 && errno == EACCES) {
		index->fd = open(index->filepath, O_RDONLY);
		if (index->fd != -1)
			index->readonly = true;
	}
	if (index->fd == -1) {
		if (errno == ENOENT)
			return 0;
		return mail_index_set_syscall_error(index, "open()");
	}
	return 1;
}

// A whole rewrite renames a new file over the path, so a replacement shows as a different inode
// there than behind the descriptor. Returns 1 when the file is the same or was reopened, and 0
// when the path is gone; if stat() finds that, the old descriptor stays open. No exclusive lock
// may be held, as closing the file would drop it.
int mail_index_reopen_if_changed(struct mail_index *index)
{
	if (MAIL_INDEX_IS_IN_MEMORY(index))
		return 0;
	if (index->fd != -1) {
		i_assert(index->excl_lock_count == 0);
		i_assert(!index->nfs_flush || index->shared_lock_count == 0);

		if (index->nfs_flush)
			nfs_flush_file_handle_cache(index->filepath);
		struct stat st1, st2;
		if (nfs_safe_stat(index->filepath, &st1) < 0) {
			if (errno == ENOENT)
				return 0;
			return mail_index_set_syscall_error(index, "stat()");
		}
		if (fstat(index->fd, &st2) < 0) {
			// ESTALE means the NFS server no longer knows the open file, so it is treated as
			// replaced and reopened below.
			if (errno != ESTALE)
				return mail_index_set_syscall_error(index, "fstat()");
		} else if (st1.st_ino == st2.st_ino && st1.st_dev == st2.st_dev) {
			return 1;
		}
		mail_index_close_file(index);
	}
	return mail_index_try_open_only(index);
}

// Clears the lock counts instead of unlocking step by step, so no lock outlives this call. Does no
// harm when the file is already closed.
void mail_index_close_file(struct mail_index *index)
{
	if (index->file_lock != NULL)
		file_lock_free(&index->file_lock);
	if (index->fd != -1) {
		if (close(index->fd) < 0)
			mail_index_set_syscall_error(index, "close()");
		index->fd = -1;
	}
	// Moves the counter on, so that it differs from its value while the old descriptor was open.
	index->lock_id_counter += 2;
	index->lock_type = F_UNLCK;
	index->shared_lock_count = 0;
	index->excl_lock_count = 0;
}

// Returns the descriptor, or -1 with the error set. The path in path_r is on the data stack, so
// the caller must use it before its frame ends.
int mail_index_create_tmp_file(struct mail_index *index, const char **path_r)
{
	i_assert(!MAIL_INDEX_IS_IN_MEMORY(index));

	const char *path = t_strconcat(index->filepath, MAIL_INDEX_TMP_SUFFIX, NULL);
	// A leftover (or planted) file is never followed or reused.
	if (unlink(path) < 0 && errno != ENOENT) {
		mail_index_file_set_syscall_error(index, path, "unlink()");
		return -1;
	}
	// Without this the process umask would remove bits from index->mode. It applies to the whole
	// process, so it is put back right after the open.
	mode_t old_mask = umask(0);
	int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, index->mode);
	umask(old_mask);
	if (fd == -1) {
		mail_index_file_set_syscall_error(index, path, "open()");
		return -1;
	}
	if (index->gid != (gid_t)-1 && fchown(fd, (uid_t)-1, index->gid) < 0) {
		mail_index_file_set_syscall_error(index, path, "fchown()");
		(void)close(fd);
		return -1;
	}
	*path_r = path;
	return fd;
}

/* Opening and closing */

// 1 mapped, 0 no usable index file (the descriptor is closed), -1 failure.
static int mail_index_try_open(struct mail_index *index)
{
	if (MAIL_INDEX_IS_IN_MEMORY(index))
		return 0;
	int ret = mail_index_map(index, MAIL_INDEX_SYNC_HANDLER_HEAD);
	if (ret == 0)
		mail_index_close_file(index);
	return ret;
}

// Gives 1 when the index can go on in memory. Without the CREATE flag it gives -1 and changes
// nothing; without a map it gives -1 too, but by then the index has been switched to memory for
// the next open.
static int mail_index_fall_back_to_memory(struct mail_index *index,
					  enum mail_index_open_flags flags)
{
	if ((flags & MAIL_INDEX_OPEN_FLAG_CREATE) == 0)
		return -1;
	return mail_index_move_to_memory(index) < 0 ? -1 : 1;
}

// The log is opened first, then the map is read against it. With no log, an existing index file is
// read before a log is created. If there is still no map once a log is there, the index file is
// unusable and both start afresh, with a new log and an empty map. A failure on the way ends in
// memory if CREATE allows it. On success a map always exists.
static int mail_index_open_files(struct mail_index *index, enum mail_index_open_flags flags)
{
	bool created = false;
	int ret = mail_transaction_log_open(index->log);
	if (ret == 0) {
		if ((flags & MAIL_INDEX_OPEN_FLAG_CREATE) == 0)
			return 0;
		// An existing index file gives its index id and log position to the new log.
		(void)mail_index_try_open(index);
		if (index->indexid == 0) {
			index->indexid = (uint32_t)ioloop_time;
			// Zero stands for no id, so an ioloop clock that has not been set yet must not supply
			// it.
			if (index->indexid == 0)
				index->indexid = (uint32_t)time(NULL);
			// The map's header has to carry the same id: mail_index_recreate() asserts that the
			// two match.
			if (index->map != NULL)
				index->map->hdr.indexid = index->indexid;
			index->initial_create = true;
		}
		ret = mail_transaction_log_create(index->log, false) < 0 ? -1 : 1;
		// Set only while the log is being created, and cleared whether or not that worked.
		index->initial_create = false;
		created = true;
	}
	if (ret < 0) {
		if (mail_index_fall_back_to_memory(index, flags) < 0)
			return -1;
	} else if (index->map == NULL) {
		// Reached when the log existed, or was just created, but no map has been read yet.
		ret = mail_index_try_open(index);
		if (ret == 0) {
			mail_transaction_log_close(index->log);
			if (mail_transaction_log_create(index->log, true) < 0) {
				ret = -1;
			} else {
				if (index->map != NULL)
					mail_index_unmap(&index->map);
				index->map = mail_index_map_alloc(index);
			}
		}
		if (ret < 0 && mail_index_fall_back_to_memory(index, flags) < 0)
			return -1;
	}

	index->cache = created ? mail_cache_create(index) : mail_cache_open_or_create(index);
	i_assert(index->map != NULL);
	return 1;
}

// An index that is already open returns 1 at once and ignores the new flags and lock method,
// unless its map is marked corrupted. Otherwise all lock state is reset, as nothing is held yet.
int mail_index_open(struct mail_index *index, enum mail_index_open_flags flags,
		    enum file_lock_method lock_method)
{
	if (index->opened) {
		if (index->map == NULL ||
		    (index->map->hdr.flags & MAIL_INDEX_HDR_FLAG_CORRUPTED) == 0)
			return 1;
		mail_index_close(index);
	}

	i_free(index->filepath);
	index->filepath = MAIL_INDEX_IS_IN_MEMORY(index) ?
		i_strdup(MAIL_INDEX_IN_MEMORY_PATH) :
		i_strconcat(index->dir, "/", index->prefix, NULL);

	index->mmap_disable = (flags & MAIL_INDEX_OPEN_FLAG_MMAP_DISABLE) != 0;
	index->use_excl_dotlocks = (flags & MAIL_INDEX_OPEN_FLAG_DOTLOCK_USE_EXCL) != 0;
	index->fsync_disable = (flags & MAIL_INDEX_OPEN_FLAG_FSYNC_DISABLE) != 0;
	index->nfs_flush = (flags & MAIL_INDEX_OPEN_FLAG_NFS_FLUSH) != 0;
	index->readonly = (flags & MAIL_INDEX_OPEN_FLAG_READONLY) != 0;
	index->nodiskspace = false;
	index->index_lock_timeout = false;
	index->log_locked = false;
	index->shared_lock_count = 0;
	index->excl_lock_count = 0;
	index->lock_type = F_UNLCK;
	index->lock_method = lock_method;
	index->lock_id_counter = 2;

	// Both combinations end the process. With NFS, fdatasync() is what pushes in-place writes to
	// the server, and a memory mapping could go on showing data another client has since changed.
	if (index->nfs_flush && index->fsync_disable)
		i_fatal("nfs flush requires fsync_disable=no");
	if (index->nfs_flush && !index->mmap_disable)
		i_fatal("nfs flush requires mmap_disable=yes");

	int ret = mail_index_open_files(index, flags);
	if (ret <= 0) {
		// Also runs for 0, no index, so that a partly opened log or descriptor is not left behind.
		mail_index_close(index);
		return ret;
	}
	index->opened = true;
	return 1;
}

// Leaves dir, prefix, registered extensions and keywords in place, so the same object can be
// opened again.
void mail_index_close(struct mail_index *index)
{
	if (index->map != NULL)
		mail_index_unmap(&index->map);
	mail_index_close_file(index);
	mail_transaction_log_close(index->log);
	if (index->cache != NULL)
		mail_cache_free(&index->cache);
	i_free(index->filepath);
	index->opened = false;
	index->indexid = 0;
}

// A mapping result of 0, no usable file, counts as a failure here too.
int mail_index_refresh(struct mail_index *index)
{
	return mail_index_map(index, MAIL_INDEX_SYNC_HANDLER_HEAD) <= 0 ? -1 : 0;
}

// Dropping dir is what turns the object into an index in memory, and it is not undone: later opens
// stay in memory too.
int mail_index_move_to_memory(struct mail_index *index)
{
	if (MAIL_INDEX_IS_IN_MEMORY(index))
		return index->map == NULL ? -1 : 0;

	i_free(index->dir);
	i_free(index->filepath);
	index->filepath = i_strdup(MAIL_INDEX_IN_MEMORY_PATH);

	if (index->map == NULL) {
		// nothing was ever read: the caller opens again, now in memory
		i_assert(index->fd == -1);
		return -1;
	}
	if (!MAIL_INDEX_MAP_IS_IN_MEMORY(index->map)) {
		// Works on a clone, since others may still hold the old map; the index then drops only its
		// own reference.
		struct mail_index_map *map = mail_index_map_clone(index->map);
		mail_index_map_move_to_memory(map);
		mail_index_unmap(&index->map);
		index->map = map;
	}
	if (index->log != NULL)
		(void)mail_transaction_log_move_to_memory(index->log);
	// Comes after the map has been moved, so the index's data no longer depends on the descriptor.
	mail_index_close_file(index);
	return 0;
}

/* Encodings */

uint32_t mail_index_uint32_to_offset(uint32_t offset)
{
	i_assert(offset < 0x40000000);
	i_assert((offset & 3) == 0);

	offset >>= 2;
	uint32_t value;
	uint8_t *p = reinterpret_cast<uint8_t *>(&value);
	p[0] = (uint8_t)(0x80 | ((offset >> 21) & 0x7f));
	p[1] = (uint8_t)(0x80 | ((offset >> 14) & 0x7f));
	p[2] = (uint8_t)(0x80 | ((offset >> 7) & 0x7f));
	p[3] = (uint8_t)(0x80 | (offset & 0x7f));
	return value;
}

// Seven bits per byte, lowest first, with the top bit set on all but the last: 300 becomes AC 02,
// and 0 becomes a single 00. The caller provides room for up to five bytes and finds *p just past
// them.
void mail_index_pack_num(uint8_t **p, uint32_t num)
{
	while (num >= 0x80) {
		**p = (uint8_t)((num & 0x7f) | 0x80);
		*p += 1;
		num >>= 7;
	}
	**p = (uint8_t)num;
	*p += 1;
}

// AC 02 gives 0x2C + (2 << 7) = 300. Both failures set the number to 0, but input that ends too
// early, or is empty, leaves *p where it was, while an overlong number moves it to end.
int mail_index_unpack_num(const uint8_t **p, const uint8_t *end, uint32_t *num_r)
{
	const uint8_t *c = *p;
	uint32_t value = 0;
	unsigned int bits = 0;

	for (;;) {
		// Tested before every read, so no byte at or beyond end is touched.
		if (c == end) {
			*num_r = 0;
			return -1;
		}
		value |= (uint32_t)(*c & 0x7f) << bits;
		if (*c < 0x80)
			break;
		bits += 7;
		c++;
		if (bits >= 32) {
			// more than five bytes
			*num_r = 0;
			*p = end;
			return -1;
		}
	}
	*p = c + 1;
	*num_r = value;
	return 0;
}
