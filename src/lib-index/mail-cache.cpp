// The cache object: allocation with the index's "cache" extension and handlers, opening,
// mapping (whole-file mapping or a read cache), header verification, reopening when another
// process replaced the file, locking, and views.
// A damaged file is deleted through mail_cache_set_corrupted() and the cache becomes unusable;
// system call failures set the index error "%s failed with index cache file %s: %m".
#include "lib.h"
#include "ioloop.h"
#include "file-cache.h"
#include "file-lock.h"
#include "mmap-util.h"
#include "nfs-workarounds.h"
#include "read-full.h"
#include "write-full.h"
#include "mail-index-view-private.h"
#include "mail-cache-private.h"

#include <cerrno>
#include <cstdarg>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Keeps one cache file's descriptor, its mapped or buffered data and the current header in step
// with the index that owns them. Allocation touches no cache file contents; the first lock request
// opens the file, and opening runs through mapping, header verification and reading of the field
// headers. `cache->hdr` is the shared sign of health: failures set it to NULL, and callers must
// test for that even after a zero return. Writers take the lock, change `hdr_copy`, and have
// unlocking write it back. The `file_seq` in the header is compared with the index extension's
// reset id to tell whether file and index belong together.
int mail_cache_set_syscall_error(struct mail_cache *cache, const char *function)
{
	// A full disk or exhausted quota is recorded as a flag on the index and produces no error
	// text, yet the caller still gets -1.
	if (errno == ENOSPC || errno == EDQUOT) {
		cache->index->nodiskspace = true;
		return -1;
	}
	return mail_index_set_error(cache->index, "%s failed with index cache file %s: %m",
				    function, cache->filepath);
}

// Leaves the disk alone for in-memory and read-only indexes. ENOENT is accepted because the goal,
// no file at that path, is already met.
static void mail_cache_unlink(struct mail_cache *cache)
{
	if (!MAIL_INDEX_IS_IN_MEMORY(cache->index) && !cache->index->readonly &&
	    unlink(cache->filepath) < 0 && errno != ENOENT)
		(void)mail_cache_set_syscall_error(cache, "unlink()");
}

// Descriptor and mapping stay in place until mail_cache_file_close() runs, but `hdr` is NULL on
// return. A caller that kept using `cache->hdr` after this would dereference NULL, so the
// verification code returns false straight afterwards.
void mail_cache_set_corrupted(struct mail_cache *cache, const char *fmt, ...)
{
	va_list args;

	mail_cache_unlink(cache);
	cache->hdr = NULL;
	mail_cache_fields_forget_file(cache);

	va_start(args, fmt);
	T_BEGIN {
		(void)mail_index_set_error(cache->index, "Corrupted index cache file %s: %s",
					   cache->filepath, t_strdup_vprintf(fmt, args));
	} T_END;
	va_end(args);
}

// Stores the file's sequence number instead of a plain flag, which ties the request to one
// particular file. It sets the request but does not withdraw an earlier one.
void mail_cache_update_need_compress(struct mail_cache *cache)
{
	const struct mail_cache_header *hdr = cache->hdr;
	uint64_t records = cache->index->map == NULL ? 0 : cache->index->map->hdr.messages_count;

	if (hdr == NULL)
		return;
	// An empty or unmapped index would otherwise cause a division by zero below.
	if (records == 0)
		records = 1;
	if (hdr->used_file_size < MAIL_CACHE_COMPRESS_MIN_SIZE)
		return;
	// The cast keeps the multiplication by 100 in 64 bits. With 150 continued records and 200
	// messages the result is 15000 / 200 = 75, which is compared with the percentage limit. For
	// deleted space the division comes first, so the product stays near the file size; the last
	// two digits of `used_file_size` are dropped, and 99,999 counts as 999 hundreds.
	if ((uint64_t)hdr->continued_record_count * 100 / records >=
	    MAIL_CACHE_COMPRESS_CONTINUED_PERCENTAGE ||
	    hdr->deleted_space >= hdr->used_file_size / 100 * MAIL_CACHE_COMPRESS_PERCENTAGE)
		cache->need_compress_file_seq = hdr->file_seq;
}

static bool mail_cache_verify_header(struct mail_cache *cache,
				     const struct mail_cache_header *hdr)
{
	// Must come first: `hdr` may point at fewer bytes than a header, or at none for an empty file,
	// and the length test reads nothing through it.
	if (cache->mmap_length < sizeof(*hdr)) {
		mail_cache_set_corrupted(cache, "File too small");
		return false;
	}
	// The indexid comparison rejects a file left behind by an earlier index at the same path. This
	// branch sets no index error, unlike the corruption branches.
	if (hdr->version != MAIL_CACHE_VERSION || hdr->compat_sizeof_uoff_t != sizeof(uoff_t) ||
	    hdr->indexid != cache->index->indexid) {
		// another version or another index's file: not damage, just not ours
		mail_cache_unlink(cache);
		cache->hdr = NULL;
		mail_cache_fields_forget_file(cache);
		return false;
	}
	// Zero is reserved to mean "none": `need_compress_file_seq` uses it for no request, and
	// mail_cache_lock_full() substitutes it for a missing reset id.
	if (hdr->file_seq == 0) {
		mail_cache_set_corrupted(cache, "file_seq is 0");
		return false;
	}
	// Without the lock another process may be extending the file and rewriting its header, so the
	// size checks below are left to lock holders.
	if (!cache->locked)
		return true;
	if (hdr->used_file_size < sizeof(*hdr)) {
		mail_cache_set_corrupted(cache, "used_file_size too small");
		return false;
	}
	// Sizes must be multiples of four: 1028 passes, while 1030 leaves a remainder of 2 and
	// condemns the file.
	if ((hdr->used_file_size % sizeof(uint32_t)) != 0) {
		mail_cache_set_corrupted(cache, "used_file_size not aligned");
		return false;
	}
	// through the read cache the file's own size tells the same
	uoff_t file_size = cache->mmap_length;
	// With the read cache `mmap_length` describes what has been buffered, which can be shorter
	// than the file, so the real size has to be asked for. With a mapping it is the file's length
	// when it was mapped.
	if (cache->mmap_base == NULL && mail_cache_get_file_size(cache, &file_size) < 0)
		return false;
	// One direction is checked: a file longer than `used_file_size` is accepted.
	if (file_size < hdr->used_file_size) {
		mail_cache_set_corrupted(cache, "used_file_size too large");
		return false;
	}
	return true;
}

// The compression request is cleared along with the header, because a leftover number would make
// mail_cache_reopen() return early for an unusable cache.
static int mail_cache_map_failed(struct mail_cache *cache)
{
	cache->hdr = NULL;
	cache->need_compress_file_seq = 0;
	return -1;
}

int mail_cache_get_file_size(struct mail_cache *cache, uoff_t *size_r)
{
	struct stat st;

	if (fstat(cache->fd, &st) < 0) {
		// ESTALE is returned without an index error, since on NFS it means that the open file was
		// replaced.
		if (errno != ESTALE)
			(void)mail_cache_set_syscall_error(cache, "fstat()");
		return -1;
	}
	*size_r = st.st_size;
	return 0;
}

static int mail_cache_map_with_read_cache(struct mail_cache *cache, size_t offset, size_t size)
{
	const struct mail_cache_header *hdr;

	if (file_cache_read(cache->file_cache, offset, size) < 0) {
		// ESTALE: the file was replaced; the caller finds out by reopening
		if (errno != ESTALE)
			(void)mail_cache_set_syscall_error(cache, "read()");
		return mail_cache_map_failed(cache);
	}
	// Pointer and length are fetched again after each read, as reading more can move the buffer.
	// Pointers into the old `data` must not be kept across a map call.
	cache->data = file_cache_get_map(cache->file_cache, &cache->mmap_length);
	// A read at another offset leaves the current header untouched.
	if (offset == 0) {
		hdr = (const struct mail_cache_header *)cache->data;
		if (!mail_cache_verify_header(cache, hdr))
			return mail_cache_map_failed(cache);
		// The header is copied into the cache object so that `hdr` stays valid when the buffer
		// later moves.
		memcpy(&cache->hdr_ro_copy, cache->data, sizeof(cache->hdr_ro_copy));
		cache->hdr = &cache->hdr_ro_copy;
		mail_cache_update_need_compress(cache);
	}
	return 0;
}

// A zero size asks for just the header. Success does not promise that the whole range is present,
// so callers must still compare against `mmap_length`. The remap counter rises on each call, even
// when the existing mapping is kept.
int mail_cache_map(struct mail_cache *cache, size_t offset, size_t size)
{
	uoff_t file_size;

	if (size == 0)
		size = sizeof(struct mail_cache_header);
	cache->remap_counter++;

	if (cache->file_cache != NULL)
		return mail_cache_map_with_read_cache(cache, offset, size);

	if (cache->mmap_base != NULL) {
		// Subtracting instead of adding avoids overflow for large offsets. With 4096 bytes mapped,
		// offset 4000 and size 100 need a remap, because 100 exceeds the 96 bytes left.
		if (offset < cache->mmap_length && size <= cache->mmap_length - offset)
			return 0;
		// asking past the end of a file that has not grown changes nothing
		if (mail_cache_get_file_size(cache, &file_size) == 0 &&
		    file_size == cache->mmap_length && offset != 0)
			return 0;
		if (munmap(cache->mmap_base, cache->mmap_length) < 0)
			(void)mail_cache_set_syscall_error(cache, "munmap()");
	} else if (cache->fd == -1) {
		return mail_cache_map_failed(cache);
	}
	// Cleared before mapping again, so that a failure below leaves no pointer into the unmapped
	// region.
	cache->mmap_base = NULL;
	cache->data = NULL;
	cache->hdr = NULL;
	cache->mmap_length = 0;

	void *base = mmap_ro_file(cache->fd, &cache->mmap_length);
	if (base == MAP_FAILED) {
		cache->mmap_length = 0;
		(void)mail_cache_set_syscall_error(cache, "mmap()");
		return mail_cache_map_failed(cache);
	}
	cache->mmap_base = base;
	cache->data = base;

	const struct mail_cache_header *hdr = (const struct mail_cache_header *)base;
	// On failure `mmap_base` stays set, which lets mail_cache_file_close() unmap the region later.
	if (!mail_cache_verify_header(cache, hdr))
		return mail_cache_map_failed(cache);
	cache->hdr = hdr;
	if (offset == 0)
		mail_cache_update_need_compress(cache);
	return 0;
}

// Remembers the inode and device that mail_cache_need_reopen() later compares with the path. It
// has to run before mapping, because the read cache gets its descriptor here.
int mail_cache_file_opened(struct mail_cache *cache)
{
	struct stat st;

	if (fstat(cache->fd, &st) < 0) {
		if (errno != ESTALE)
			(void)mail_cache_set_syscall_error(cache, "fstat()");
		return -1;
	}
	cache->st_ino = st.st_ino;
	cache->st_dev = st.st_dev;
	if (cache->file_cache != NULL) {
		file_cache_set_fd(cache->file_cache, cache->fd);
		(void)file_cache_set_size(cache->file_cache, st.st_size);
	}
	return 0;
}

// Returns 1 when the file is open and verified, 0 when it does not exist, and -1 on failure, with
// everything closed again.
static int mail_cache_open_fd(struct mail_cache *cache)
{
	cache->fd = nfs_safe_open(cache->filepath,
				  cache->index->readonly ? O_RDONLY : O_RDWR);
	if (cache->fd == -1) {
		if (errno == ENOENT) {
			cache->need_compress_file_seq = 0;
			return 0;
		}
		(void)mail_cache_set_syscall_error(cache, "open()");
		return -1;
	}
	if (mail_cache_file_opened(cache) < 0 ||
	    mail_cache_map(cache, 0, 0) < 0 || mail_cache_header_fields_read(cache) < 0) {
		mail_cache_file_close(cache);
		return -1;
	}
	return 1;
}

// A missing file also gives 0, so success alone does not mean that there is a header. `opened` is
// set before the attempt, which keeps mail_cache_lock_full() from repeating a failed first open.
int mail_cache_open_and_verify(struct mail_cache *cache)
{
	cache->opened = true;
	if (MAIL_INDEX_IS_IN_MEMORY(cache->index))
		return 0;
	return mail_cache_open_fd(cache) < 0 ? -1 : 0;
}

// Works on a partly opened or already closed cache, since each resource is tested first. The read
// cache object itself survives, detached from the descriptor, for the next open.
void mail_cache_file_close(struct mail_cache *cache)
{
	if (cache->mmap_base != NULL) {
		if (munmap(cache->mmap_base, cache->mmap_length) < 0)
			(void)mail_cache_set_syscall_error(cache, "munmap()");
	}
	if (cache->file_cache != NULL)
		file_cache_set_fd(cache->file_cache, -1);

	cache->mmap_base = NULL;
	cache->data = NULL;
	cache->hdr = NULL;
	cache->mmap_length = 0;
	cache->last_field_header_offset = 0;

	if (cache->file_lock != NULL)
		file_lock_free(&cache->file_lock);
	cache->locked = false;

	if (cache->fd != -1) {
		if (close(cache->fd) < 0)
			(void)mail_cache_set_syscall_error(cache, "close()");
		cache->fd = -1;
	}
}

static bool mail_cache_need_reopen(struct mail_cache *cache)
{
	struct stat st;

	if (cache->fd == -1)
		return true;
	if (cache->index->nfs_flush)
		nfs_flush_file_handle_cache(cache->filepath);
	if (nfs_safe_stat(cache->filepath, &st) < 0) {
		if (errno != ENOENT)
			(void)mail_cache_set_syscall_error(cache, "stat()");
		// A path that is gone or cannot be examined counts as replaced, so the old descriptor is
		// given up.
		return true;
	}
	// Both numbers are needed, because inode numbers are unique only within one device.
	if (st.st_ino != cache->st_ino || st.st_dev != cache->st_dev)
		return true;
	// On NFS the path can show the same inode number although the open handle is dead; fstat() on
	// the descriptor reveals that as ESTALE.
	if (cache->index->nfs_flush && fstat(cache->fd, &st) < 0) {
		if (errno == ESTALE)
			return true;
		(void)mail_cache_set_syscall_error(cache, "fstat()");
	}
	return false;
}

bool mail_cache_view_reset_id_matches(struct mail_cache *cache, struct mail_index_view *iview)
{
	uint32_t reset_id;

	return cache->hdr != NULL &&
		mail_index_ext_get_reset_id(iview, iview->map, cache->ext_id, &reset_id) &&
		reset_id == cache->hdr->file_seq;
}

// Returns 1 when a different file was opened and matches the index, 0 when nothing was reopened or
// the new file does not match, and -1 on failure. The lock must not be held, as closing the old
// file would discard it.
int mail_cache_reopen(struct mail_cache *cache)
{
	struct mail_index_view *view;
	bool matches;

	i_assert(!cache->locked);

	// An unusable cache that already awaits compression gains nothing from opening the same file
	// again.
	if (MAIL_CACHE_IS_UNUSABLE(cache) &&
	    (cache->need_compress_file_seq != 0 || MAIL_INDEX_IS_IN_MEMORY(cache->index)))
		return 0;
	if (!mail_cache_need_reopen(cache))
		return 0;

	mail_cache_file_close(cache);
	int ret = mail_cache_open_fd(cache);
	// A missing file, 0 from mail_cache_open_fd(), becomes -1 here, because the old file has just
	// been closed and no cache is left.
	if (ret <= 0)
		return -1;

	view = mail_index_view_open(cache->index);
	matches = mail_cache_view_reset_id_matches(cache, view);
	mail_index_view_close(&view);
	if (!matches) {
		// the index still refers to another file: compression will settle it
		cache->need_compress_file_seq = cache->hdr->file_seq;
		return 0;
	}
	return 1;
}

int mail_cache_write(struct mail_cache *cache, const void *data, size_t size, uoff_t offset)
{
	if (pwrite_full(cache->fd, data, size, offset) < 0) {
		(void)mail_cache_set_syscall_error(cache, "pwrite_full()");
		return -1;
	}
	// The buffered copy is updated too, so later reads through it see the new bytes.
	if (cache->file_cache != NULL)
		file_cache_write(cache->file_cache, data, size, offset);
	return 0;
}

// Has to ignore case just as strcase_hash does; otherwise "Date" and "DATE" would hash alike but
// count as different fields.
static int mail_cache_str_cmp(const void *p1, const void *p2)
{
	return strcasecmp((const char *)p1, (const char *)p2);
}

static struct mail_cache *mail_cache_alloc(struct mail_index *index)
{
	struct mail_cache *cache = i_new(struct mail_cache, 1);
	enum mail_index_sync_handler_type sync_types =
		(enum mail_index_sync_handler_type)(MAIL_INDEX_SYNC_HANDLER_FILE |
						    MAIL_INDEX_SYNC_HANDLER_HEAD);

	cache->index = index;
	cache->fd = -1;
	cache->filepath = MAIL_INDEX_IS_IN_MEMORY(index) ?
		i_strdup(MAIL_INDEX_IN_MEMORY_PATH) :
		i_strconcat(index->filepath, MAIL_CACHE_FILE_SUFFIX, NULL);
	cache->field_pool = pool_alloconly_create("Cache fields", 1024);
	cache->field_name_hash = hash_create(default_pool, cache->field_pool, 0,
					     strcase_hash, mail_cache_str_cmp);

	cache->dotlock_settings.timeout = MAIL_CACHE_LOCK_TIMEOUT;
	cache->dotlock_settings.stale_timeout = MAIL_CACHE_LOCK_CHANGE_TIMEOUT;
	cache->dotlock_settings.use_excl_lock = index->use_excl_dotlocks;
	cache->dotlock_settings.nfs_flush = index->nfs_flush;

	// With mmap disabled the data goes through a read cache, which also needs the view sync
	// handler and, below, the sync-lost handler.
	if (!MAIL_INDEX_IS_IN_MEMORY(index) && index->mmap_disable) {
		cache->file_cache = file_cache_new(-1);
		sync_types = (enum mail_index_sync_handler_type)(sync_types |
								 MAIL_INDEX_SYNC_HANDLER_VIEW);
	}

	cache->ext_id = mail_index_ext_register(index, "cache", 0, sizeof(uint32_t),
						sizeof(uint32_t));
	// The handler receives this cache as its context, so mail_cache_free() must unregister it
	// before the object goes away.
	mail_index_register_expunge_handler(index, cache->ext_id, false,
					    mail_cache_expunge_handler, cache);
	mail_index_register_sync_handler(index, cache->ext_id, mail_cache_sync_handler,
					 sync_types);
	if (cache->file_cache != NULL)
		mail_index_register_sync_lost_handler(index, mail_cache_sync_lost_handler);
	return cache;
}

struct mail_cache *mail_cache_open_or_create(struct mail_index *index)
{
	return mail_cache_alloc(index);
}

// true when the file at the path is a cache file of this very index: a process that lost
// the race to create the index takes over the others' index id, and their cache file too.
static bool mail_cache_file_is_own(struct mail_cache *cache)
{
	struct mail_cache_header hdr;

	int fd = nfs_safe_open(cache->filepath, O_RDONLY);
	if (fd == -1) {
		if (errno != ENOENT)
			(void)mail_cache_set_syscall_error(cache, "open()");
		return false;
	}
	// Zero means that the file ended before a full header was read. `hdr` is then incomplete, and
	// the `ret > 0` test below keeps it from being examined.
	int ret = read_full(fd, &hdr, sizeof(hdr));
	if (ret < 0)
		(void)mail_cache_set_syscall_error(cache, "read()");
	if (close(fd) < 0)
		(void)mail_cache_set_syscall_error(cache, "close()");
	return ret > 0 && hdr.version == MAIL_CACHE_VERSION &&
		hdr.compat_sizeof_uoff_t == sizeof(uoff_t) &&
		hdr.indexid == cache->index->indexid && hdr.file_seq != 0;
}

struct mail_cache *mail_cache_create(struct mail_index *index)
{
	struct mail_cache *cache = mail_cache_alloc(index);

	// A leftover file that does not carry this index's id is removed, so a new index does not
	// start beside stale data.
	if (!MAIL_INDEX_IS_IN_MEMORY(index) && !mail_cache_file_is_own(cache) &&
	    unlink(cache->filepath) < 0 && errno != ENOENT)
		(void)mail_cache_set_syscall_error(cache, "unlink()");
	return cache;
}

void mail_cache_free(struct mail_cache **_cache)
{
	struct mail_cache *cache = *_cache;

	*_cache = NULL;
	if (cache->file_cache != NULL) {
		mail_index_unregister_sync_lost_handler(cache->index,
							mail_cache_sync_lost_handler);
		file_cache_free(&cache->file_cache);
	}
	mail_index_unregister_expunge_handler(cache->index, cache->ext_id);
	mail_index_unregister_sync_handler(cache->index, cache->ext_id);

	// Unlocking may still write headers, so it needs the descriptor that the next call closes.
	if (cache->locked)
		(void)mail_cache_unlock(cache);
	mail_cache_file_close(cache);

	// The hash was created on the field pool, so it is destroyed before the pool is released.
	hash_destroy(&cache->field_name_hash);
	pool_unref(&cache->field_pool);
	i_free(cache->field_file_map);
	i_free(cache->file_field_map);
	i_free(cache->fields);
	i_free(cache->filepath);
	i_free(cache);
}

/* Locking */

static int mail_cache_lock_file(struct mail_cache *cache, bool nonblock)
{
	int ret;

	// After a failed attempt later ones do not wait, until one succeeds and resets the flag. This
	// spares callers a full timeout on each try.
	if (cache->last_lock_failed)
		nonblock = true;

	if (cache->index->lock_method == FILE_LOCK_METHOD_DOTLOCK) {
		ret = file_dotlock_create(&cache->dotlock_settings, cache->filepath,
					  nonblock ? DOTLOCK_CREATE_FLAG_NONBLOCK :
					  (enum dotlock_create_flags)0, &cache->dotlock);
		if (ret < 0)
			(void)mail_cache_set_syscall_error(cache, "file_dotlock_create()");
	} else {
		ret = mail_index_lock_fd(cache->index, cache->filepath, cache->fd, F_WRLCK,
					 nonblock ? 0 : MAIL_CACHE_LOCK_TIMEOUT,
					 &cache->file_lock);
	}
	cache->last_lock_failed = ret <= 0;
	return ret;
}

static void mail_cache_unlock_file(struct mail_cache *cache)
{
	if (cache->dotlock != NULL)
		(void)file_dotlock_delete(&cache->dotlock);
	if (cache->file_lock != NULL)
		file_unlock(&cache->file_lock);
}

// Returns 1 with the lock held, 0 when the cache cannot be used or a nonblocking try found it
// busy, and -1 on errors, including a blocking request that got no lock.
static int mail_cache_lock_full(struct mail_cache *cache, bool require_same_reset_id,
				bool nonblock)
{
	struct mail_index_view *iview;
	uint32_t reset_id;
	bool have_reset_id;
	int ret;

	i_assert(!cache->locked);

	if (!cache->opened)
		(void)mail_cache_open_and_verify(cache);
	if (MAIL_CACHE_IS_UNUSABLE(cache) || MAIL_INDEX_IS_IN_MEMORY(cache->index))
		return 0;

	iview = mail_index_view_open(cache->index);
	have_reset_id = mail_index_ext_get_reset_id(iview, iview->map, cache->ext_id, &reset_id);
	mail_index_view_close(&iview);
	// Verified files have a nonzero `file_seq`, so the substitute 0 matches none. If the file has
	// 7, the loop returns 0 unless this process created file 7 itself.
	if (!have_reset_id) {
		if (require_same_reset_id)
			return 0;
		reset_id = 0;
	}

	// a file this process made itself is ahead of an index that is still being
	// synchronised: the reset that names it is already in the log
	bool own_new_file = !require_same_reset_id && reset_id < cache->hdr->file_seq &&
		cache->hdr->file_seq == cache->compressed_file_seq;
	// Only strict callers can reach a second pass, when the header no longer matched once the lock
	// was held. Three mismatches end in 0.
	for (unsigned int i = 0; i < 3; i++) {
		if (cache->hdr->file_seq != reset_id && !own_new_file &&
		    (require_same_reset_id || i == 0)) {
			// The file is newer than the index knows, so reopening cannot help. In the opposite
			// case, such as reset id 8 against file 7, the path may already hold file 8 and is
			// reopened.
			if (reset_id < cache->hdr->file_seq)
				return 0;
			ret = mail_cache_reopen(cache);
			if (ret < 0)
				return -1;
			if (ret == 0 && require_same_reset_id)
				return 0;
			if (MAIL_CACHE_IS_UNUSABLE(cache))
				return 0;
		}

		ret = mail_cache_lock_file(cache, nonblock);
		// `nonblock` here is the caller's own wish; mail_cache_lock_file() changes just its copy.
		// A blocking caller whose wait was skipped after an earlier failure therefore still gets
		// -1.
		if (ret <= 0)
			return nonblock && ret == 0 ? 0 : -1;
		mail_index_flush_read_cache(cache->index, cache->filepath, cache->fd, true);
		// Set before mapping and verification, because the size checks in
		// mail_cache_verify_header() run only while it is true, and because mail_cache_unlock()
		// asserts it on the failure paths.
		cache->locked = true;

		if (require_same_reset_id && cache->hdr->file_seq != reset_id) {
			(void)mail_cache_unlock(cache);
			if (MAIL_CACHE_IS_UNUSABLE(cache))
				return 0;
			continue;
		}

		// The buffered header may date from before the lock. Dropping it forces a fresh read, so
		// that `used_file_size` is current.
		if (cache->file_cache != NULL)
			file_cache_invalidate(cache->file_cache, 0, sizeof(struct mail_cache_header));
		// others may have grown the file since it was mapped
		if (mail_cache_map(cache, 0, 0) < 0 ||
		    (cache->mmap_base != NULL &&
		     cache->mmap_length < cache->hdr->used_file_size &&
		     mail_cache_map(cache, 0, cache->hdr->used_file_size) < 0) ||
		    MAIL_CACHE_IS_UNUSABLE(cache) ||
		    !mail_cache_verify_header(cache, cache->hdr)) {
			(void)mail_cache_unlock(cache);
			return -1;
		}
		// Lock holders edit this copy, while `hdr` remains the read-only view of the file.
		cache->hdr_copy = *cache->hdr;
		return 1;
	}
	return 0;
}

int mail_cache_lock(struct mail_cache *cache, bool require_same_reset_id)
{
	return mail_cache_lock_full(cache, require_same_reset_id, false);
}

int mail_cache_try_lock(struct mail_cache *cache)
{
	return mail_cache_lock_full(cache, false, true);
}

int mail_cache_unlock(struct mail_cache *cache)
{
	int ret = 0;

	i_assert(cache->locked);

	// Runs while `locked` is still true and before the header is written back below.
	if (cache->field_header_write_pending)
		ret = mail_cache_header_fields_update(cache);

	cache->locked = false;
	// If the cache was found damaged while locked, pending header changes are dropped, but the
	// lock itself must still be released.
	if (MAIL_CACHE_IS_UNUSABLE(cache)) {
		cache->hdr_modified = false;
		mail_cache_unlock_file(cache);
		return -1;
	}

	if (cache->hdr_modified) {
		cache->hdr_modified = false;
		if (mail_cache_write(cache, &cache->hdr_copy, sizeof(cache->hdr_copy), 0) < 0)
			ret = -1;
		// With the read cache `hdr` points at this copy, so refreshing it makes the new values
		// visible, including to the compression check that follows.
		cache->hdr_ro_copy = cache->hdr_copy;
		mail_cache_update_need_compress(cache);
	}
	// Data is flushed before the lock is released, so that the next NFS client to take it finds
	// the changes on the server.
	if (cache->index->nfs_flush && fdatasync(cache->fd) < 0) {
		(void)mail_cache_set_syscall_error(cache, "fdatasync()");
		ret = -1;
	}
	mail_cache_unlock_file(cache);
	return ret;
}

/* Views */

struct mail_cache_view *mail_cache_view_open(struct mail_cache *cache,
					     struct mail_index_view *iview)
{
	struct mail_cache_view *view = i_new(struct mail_cache_view, 1);

	view->cache = cache;
	view->view = iview;
	// The size is merely a starting capacity with some room for new fields; the buffer grows on
	// demand.
	view->cached_exists_buf = buffer_create_dynamic(default_pool,
							cache->file_fields_count + 10);
	return view;
}

void mail_cache_view_close(struct mail_cache_view *view)
{
	// A transaction must have detached its view first, since lookups for appended messages go
	// through that pointer.
	i_assert(view->trans_view == NULL);

	// Field header changes may still be waiting when no unlock has written them. During
	// compression they are left alone.
	if (view->cache->field_header_write_pending && !view->cache->compressing)
		(void)mail_cache_header_fields_update(view->cache);
	buffer_free(&view->cached_exists_buf);
	i_free(view);
}

// Returns 0 when neither view has the message. With 10 messages in the index view and 12 in the
// transaction's, sequence 11 is looked up in the latter and 13 gives 0.
uint32_t mail_cache_view_lookup_uid(struct mail_cache_view *view, uint32_t seq)
{
	struct mail_index_view *iview = view->view;
	uint32_t uid;

	if (seq > mail_index_view_get_messages_count(iview)) {
		// an appended message: only the transaction's view has it
		if (view->trans_view == NULL ||
		    seq > mail_index_view_get_messages_count(view->trans_view))
			return 0;
		iview = view->trans_view;
	}
	mail_index_lookup_uid(iview, seq, &uid);
	return uid;
}
