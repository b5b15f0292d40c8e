// Making a file exactly a given size, with the space reserved on disk.
// Growth reserves the range (or writes zeros), so later writes find room.
#include "lib.h"
#include "file-set-size.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Turned off for good once the file system says it cannot reserve.
static bool posix_fallocate_supported = true;

static bool is_out_of_space(int err)
{
	return err == ENOSPC || err == EDQUOT;
}

static int file_write_zeros(int fd, off_t offset, off_t end)
{
	static const unsigned char zeros[4096] = { 0 };

	while (offset < end) {
		size_t chunk = end - offset < (off_t)sizeof(zeros) ?
			(size_t)(end - offset) : sizeof(zeros);
		ssize_t ret = pwrite(fd, zeros, chunk, offset);
		if (ret < 0 && errno == EINTR)
			continue;
		if (ret == 0)
			errno = ENOSPC;
		if (ret <= 0) {
			if (!is_out_of_space(errno))
				i_error("pwrite() failed: %m");
			return -1;
		}
		offset += ret;
	}
	return 0;
}

int file_set_size(int fd, off_t size)
{
	struct stat st;

	i_assert(size >= 0);

	if (fstat(fd, &st) < 0) {
		i_error("fstat() failed: %m");
		return -1;
	}
	if (size < st.st_size) {
		if (ftruncate(fd, size) < 0) {
			i_error("ftruncate() failed: %m");
			return -1;
		}
		return 0;
	}
	if (size == st.st_size)
		return 0;

	if (posix_fallocate_supported) {
		int err = posix_fallocate(fd, st.st_size, size - st.st_size);
		if (err == 0)
			return 0;
		errno = err;
		if (err != EINVAL) {
			if (!is_out_of_space(err))
				i_error("posix_fallocate() failed: %m");
			return -1;
		}
		posix_fallocate_supported = false;
	}
	return file_write_zeros(fd, st.st_size, size);
}
