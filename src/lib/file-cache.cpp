// An image of a file's first bytes in anonymous memory, read page by page.
// Only pages whose bit is clear are read; the writer's own writes patch the image.
#include "lib.h"
#include "buffer.h"
#include "file-cache.h"
#include "mmap-util.h"

#include <sys/stat.h>
#include <unistd.h>

// Compared with the page-rounded size, and itself refused: with 4096-byte pages the largest image
// is 4 GiB minus one page.
static constexpr uoff_t FILE_CACHE_MAX_SIZE = 1ULL << 32;
static constexpr size_t FILE_CACHE_MAX_READ = 2147483647;
// Reads reaching this far past the image check the file size first.
static constexpr uoff_t FILE_CACHE_FSTAT_DISTANCE = 1024 * 1024;

// Pages beyond the end of the bitmask count as not valid, so callers need not reserve bits before
// asking.
static bool page_is_set(const buffer_t *bitmask, size_t page)
{
	const unsigned char *bits =
		static_cast<const unsigned char *>(bitmask->data);
	return page / 8 < bitmask->used && (bits[page / 8] & (1 << (page % 8))) != 0;
}

// Grows the bitmask with zero bytes, so newly covered pages start as not valid. With one byte in
// use, page 17 needs byte 2, so two bytes are appended.
static void bitmask_reserve(buffer_t *bitmask, size_t last_page)
{
	if (last_page / 8 >= bitmask->used)
		buffer_append_zero(bitmask, last_page / 8 + 1 - bitmask->used);
}

static void page_set(buffer_t *bitmask, size_t page)
{
	bitmask_reserve(bitmask, page);
	unsigned char *bits = static_cast<unsigned char *>(
		buffer_get_modifiable_data(bitmask, NULL));
	bits[page / 8] |= 1 << (page % 8);
}

static void page_clear(buffer_t *bitmask, size_t page)
{
	if (page / 8 >= bitmask->used)
		return;
	unsigned char *bits = static_cast<unsigned char *>(
		buffer_get_modifiable_data(bitmask, NULL));
	bits[page / 8] &= ~(1 << (page % 8));
}

// Maps no memory yet; the first successful file_cache_set_size() creates the image.
struct file_cache *file_cache_new(int fd)
{
	struct file_cache *cache = i_new(struct file_cache, 1);
	cache->fd = fd;
	cache->page_bitmask = buffer_create_dynamic(default_pool, 128);
	return cache;
}

void file_cache_free(struct file_cache **_cache)
{
	struct file_cache *cache = *_cache;

	*_cache = NULL;
	if (cache->mmap_base != NULL &&
	    munmap_anon(cache->mmap_base, cache->mmap_length) < 0)
		i_error("munmap_anon() failed: %m");
	buffer_free(&cache->page_bitmask);
	i_free(cache);
}

void file_cache_set_fd(struct file_cache *cache, int fd)
{
	cache->fd = fd;
	// read_highwater never passes mmap_length, so this range covers all cached bytes and puts the
	// mark back to 0.
	file_cache_invalidate(cache, 0, cache->mmap_length);
}

int file_cache_set_size(struct file_cache *cache, uoff_t size)
{
	const uoff_t page_size = mmap_get_page_size();
	uoff_t diff = size % page_size;

	if (diff != 0) {
		// Rounding up would overflow here, so the size becomes the highest page multiple instead,
		// which the limit below then refuses. Normally it rounds up: with 4096-byte pages, 5000
		// has diff 904, gains 3192 and becomes 8192.
		if (size > (uoff_t)-1 - (page_size - diff))
			size = (uoff_t)-1 - ((uoff_t)-1 % page_size);
		else
			size += page_size - diff;
	}
	i_assert((size % page_size) == 0);

	// the image never shrinks
	if (size <= cache->mmap_length)
		return 0;
	if (size >= FILE_CACHE_MAX_SIZE) {
		i_error("file_cache_set_size(%llu): size too large",
			(unsigned long long)size);
		return -1;
	}

	void *base;
	if (cache->mmap_base == NULL) {
		base = mmap_anon(size);
		if (base == MAP_FAILED) {
			i_error("mmap_anon(%llu) failed: %m",
				(unsigned long long)size);
			return -1;
		}
	} else {
		base = mremap_anon(cache->mmap_base, cache->mmap_length, size,
				   MREMAP_MAYMOVE);
		if (base == MAP_FAILED) {
			i_error("mremap_anon(%llu) failed: %m",
				(unsigned long long)size);
			return -1;
		}
	}
	// Base and length change only after the mapping succeeded, so a failed call leaves the old
	// image usable.
	cache->mmap_base = base;
	cache->mmap_length = size;
	return 0;
}

// The bytes of [offset, offset + size) that lie before eof.
static ssize_t file_cache_available(uoff_t offset, size_t size, uoff_t eof)
{
	// Tested first because eof - offset is unsigned and would wrap. With offset 4000, size 5000
	// and eof 6000 the result is 2000.
	if (offset >= eof)
		return 0;
	return eof - offset < size ? (ssize_t)(eof - offset) : (ssize_t)size;
}

ssize_t file_cache_read(struct file_cache *cache, uoff_t offset, size_t size)
{
	const size_t page_size = mmap_get_page_size();

	if (size == 0)
		return 0;
	// A request above this limit is cut, so a short result does not by itself prove the end of the
	// file.
	if (size > FILE_CACHE_MAX_READ)
		size = FILE_CACHE_MAX_READ;
	// Keeps offset + size from wrapping around.
	if (size > (uoff_t)-1 - offset)
		size = (uoff_t)-1 - offset;

	uoff_t end = offset + size;
	if (end > cache->mmap_length &&
	    end - cache->mmap_length > FILE_CACHE_FSTAT_DISTANCE) {
		// don't grow the image far past a file that is short
		struct stat st;
		if (fstat(cache->fd, &st) < 0) {
			if (errno != ESTALE)
				i_error("fstat(file_cache) failed: %m");
			return -1;
		}
		if (offset >= (uoff_t)st.st_size)
			return 0;
		if (end > (uoff_t)st.st_size) {
			end = st.st_size;
			size = end - offset;
		}
	}
	if (file_cache_set_size(cache, end) < 0)
		return -1;

	// Whole pages are read even for a partial request. With 4096-byte pages, offset 5000 and size
	// 4000 give end 9000, poffset 1 and psize 2, so bytes 4096 to 12287 are wanted.
	size_t poffset = offset / page_size;
	size_t psize = (end + page_size - 1) / page_size - poffset;
	i_assert(psize > 0);
	bitmask_reserve(cache->page_bitmask, poffset + psize - 1);

	uoff_t dest_offset = (uoff_t)poffset * page_size;
	size_t dest_size = page_size;
	while (psize > 0) {
		// A set bit means the page is valid, but on the page holding read_highwater only up to
		// that mark. If the request goes beyond the mark, the bit is cleared and the page read
		// again, since the file may have grown.
		if (page_is_set(cache->page_bitmask, poffset)) {
			if (dest_offset + page_size <= cache->read_highwater) {
				// valid in full
				dest_offset += page_size;
				poffset++;
				psize--;
				continue;
			}
			if (end <= cache->read_highwater) {
				// the mark's page: valid up to the mark
				i_assert(psize == 1);
				break;
			}
			page_clear(cache->page_bitmask, poffset);
		}

		// The base is taken only after file_cache_set_size(), which may have moved the image.
		unsigned char *dest =
			static_cast<unsigned char *>(cache->mmap_base) + dest_offset;
		ssize_t ret = pread(cache->fd, dest, dest_size, dest_offset);
		if (ret < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		if (ret == 0) {
			// End of file exactly at the mark: the page's bit is set although it is not full, so
			// later reads ending at or before the mark need no pread. If the file ends before the
			// mark, the bit stays clear.
			if (dest_offset == cache->read_highwater) {
				i_assert(poffset ==
					 cache->read_highwater / page_size);
				page_set(cache->page_bitmask, poffset);
			}
			return file_cache_available(offset, size, dest_offset);
		}

		dest_offset += ret;
		if (dest_offset > cache->read_highwater) {
			// the old mark's page was valid only up to the mark
			page_clear(cache->page_bitmask,
				   cache->read_highwater / page_size);
			cache->read_highwater = dest_offset;
		}
		// A short read does not finish the page: the loop asks for the rest at the advanced
		// dest_offset, and only a full page or a return of 0 settles it.
		if ((size_t)ret < dest_size) {
			dest_size -= ret;
			continue;
		}
		page_set(cache->page_bitmask, poffset);
		dest_size = page_size;
		poffset++;
		psize--;
	}
	return size;
}

const void *file_cache_get_map(struct file_cache *cache, size_t *size_r)
{
	*size_r = cache->read_highwater;
	return cache->mmap_base;
}

// Patches the image without touching the file. Pages partly covered keep their bit: valid ones
// stay valid with the new bytes, and the others are read from the file when next needed.
void file_cache_write(struct file_cache *cache, const void *data, size_t size,
		      uoff_t offset)
{
	const size_t page_size = mmap_get_page_size();

	// Guarantees that offset + size below cannot wrap around.
	i_assert((uoff_t)-1 - offset > size);

	if (file_cache_set_size(cache, offset + size) < 0) {
		// no room for the bytes: at least forget the stale ones
		file_cache_invalidate(cache, offset, size);
		return;
	}
	memcpy(static_cast<unsigned char *>(cache->mmap_base) + offset,
	       data, size);

	if (offset + size > cache->read_highwater) {
		// The old mark's page was known only up to the mark, and the write may leave a gap after
		// it, so its bit must go before the mark moves.
		page_clear(cache->page_bitmask,
			   cache->read_highwater / page_size);
		cache->read_highwater = offset + size;
	}

	// only pages the write covers completely become valid
	uoff_t first_page = (offset + page_size - 1) / page_size;
	uoff_t last_page = (offset + size) / page_size;
	for (uoff_t page = first_page; page < last_page; page++)
		page_set(cache->page_bitmask, page);
}

void file_cache_invalidate(struct file_cache *cache, uoff_t offset, uoff_t size)
{
	const size_t page_size = mmap_get_page_size();

	if (offset >= FILE_CACHE_MAX_SIZE || offset >= cache->read_highwater ||
	    size == 0)
		return;

	// Clipping to the mark makes (uoff_t)-1 usable as a size and keeps the sums below from
	// overflowing.
	if (size > cache->read_highwater - offset)
		size = cache->read_highwater - offset;
	// After the clipping this holds only when offset is 0 and everything is forgotten; otherwise
	// the mark stays and only bits are cleared.
	if (size >= cache->read_highwater)
		cache->read_highwater = 0;

	// Rounds outwards, unlike file_cache_write(), so partly covered pages are forgotten too. With
	// 4096-byte pages, offset 5000 and a mark of 10000, forgetting the rest clears pages 1 and 2.
	uoff_t first_page = offset / page_size;
	uoff_t end_page = (offset + size + page_size - 1) / page_size;
	i_assert(end_page > first_page);
	for (uoff_t page = first_page; page < end_page; page++)
		page_clear(cache->page_bitmask, page);

	if (end_page - first_page > 1) {
		// give the memory of the forgotten pages back at once
		(void)madvise(static_cast<unsigned char *>(cache->mmap_base) +
			      first_page * page_size,
			      (end_page - first_page) * page_size,
			      MADV_DONTNEED);
	}
}
