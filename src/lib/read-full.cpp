// Reading a whole block from a descriptor, continuing after short reads.
// EINTR is retried, so a signal never cuts a read short.
#include "lib.h"
#include "read-full.h"

// Larger reads are split: a single read() may not return more than this.
static size_t read_chunk_size(size_t size)
{
	return size < INT_MAX ? size : INT_MAX;
}

// offset NULL reads at the descriptor's position.
static int read_full_at(int fd, void *data, size_t size, off_t *offset)
{
	unsigned char *p = (unsigned char *)data;

	while (size > 0) {
		size_t chunk = read_chunk_size(size);
		ssize_t ret = offset == NULL ? read(fd, p, chunk) : pread(fd, p, chunk, *offset);
		if (ret < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		if (ret == 0)
			return 0;
		p += ret;
		size -= ret;
		if (offset != NULL)
			*offset += ret;
	}
	return 1;
}

int read_full(int fd, void *data, size_t size)
{
	return read_full_at(fd, data, size, NULL);
}

int pread_full(int fd, void *data, size_t size, off_t offset)
{
	return read_full_at(fd, data, size, &offset);
}
