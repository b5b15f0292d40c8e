// Writing a whole block to a descriptor, continuing after short writes.
// A write that accepts nothing is reported as ENOSPC; EINTR is retried.
#include "lib.h"
#include "write-full.h"

#include <climits>
#include <unistd.h>

// pos < 0: plain writes; otherwise positioned writes from pos on.
static int write_full_at(int fd, const void *data, size_t size, off_t pos)
{
	const unsigned char *p = static_cast<const unsigned char *>(data);

	while (size > 0) {
		size_t chunk = size < INT_MAX ? size : INT_MAX;
		ssize_t ret = pos < 0 ? write(fd, p, chunk) :
			pwrite(fd, p, chunk, pos);
		if (ret < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		if (ret == 0) {
			errno = ENOSPC;
			return -1;
		}
		p += ret;
		size -= ret;
		if (pos >= 0)
			pos += ret;
	}
	return 0;
}

int write_full(int fd, const void *data, size_t size)
{
	return write_full_at(fd, data, size, -1);
}

int pwrite_full(int fd, const void *data, size_t size, off_t offset)
{
	i_assert(offset >= 0);
	return write_full_at(fd, data, size, offset);
}
