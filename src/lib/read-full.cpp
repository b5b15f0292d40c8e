// Reading a whole block from a descriptor, continuing after short reads.
// EINTR is retried, so a signal never cuts a read short.
#include "lib.h"
#include "read-full.h"

// Larger reads are split: a single read() may not return more than this.
static size_t read_chunk_size(size_t size)
{
	return size < INT_MAX ? size : INT_MAX;
}

int read_full(int fd, void *data, size_t size)
{
	unsigned char *p = (unsigned char *)data;

	while (size > 0) {
		ssize_t ret = read(fd, p, read_chunk_size(size));
		if (ret < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		if (ret == 0)
			return 0;
		p += ret;
		size -= ret;
	}
	return 1;
}

int pread_full(int fd, void *data, size_t size, off_t offset)
{
	unsigned char *p = (unsigned char *)data;

	while (size > 0) {
		ssize_t ret = pread(fd, p, read_chunk_size(size), offset);
		if (ret < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		if (ret == 0)
			return 0;
		p += ret;
		size -= ret;
		offset += ret;
	}
	return 1;
}
