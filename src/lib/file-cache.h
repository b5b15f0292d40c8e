// An image of a file's first bytes in anonymous memory, read page by page.
// Only pages whose bit is clear are read; the writer's own writes patch the image.
#ifndef FILE_CACHE_H
#define FILE_CACHE_H

#include <sys/types.h>

struct buffer;
typedef struct buffer buffer_t;

struct file_cache {
	int fd;                 // not owned
	buffer_t *page_bitmask; // bit (page % 8) of byte (page / 8): page valid
	void *mmap_base;
	size_t mmap_length;     // whole pages; never shrinks
	size_t read_highwater;  // end of the furthest read or write
};

struct file_cache *file_cache_new(int fd);
void file_cache_free(struct file_cache **cache);

// Switches to another descriptor of the same file and forgets everything.
void file_cache_set_fd(struct file_cache *cache, int fd);
// Makes the image at least size bytes (whole pages); 0 or -1. The image
// may move: take the base again after any call that can grow it.
int file_cache_set_size(struct file_cache *cache, uoff_t size);
// Makes [offset, offset + size) valid; the bytes available at offset
// (less than size at the end of the file, 0 at or past it), or -1.
ssize_t file_cache_read(struct file_cache *cache, uoff_t offset, size_t size);
const void *file_cache_get_map(struct file_cache *cache, size_t *size_r);
// Mirrors bytes that the caller has written to the file at offset.
void file_cache_write(struct file_cache *cache, const void *data, size_t size,
		      uoff_t offset);
// (uoff_t)-1 as size forgets everything from offset on.
void file_cache_invalidate(struct file_cache *cache, uoff_t offset, uoff_t size);

#endif
