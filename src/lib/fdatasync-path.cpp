// Flushing a file's (usually a directory's) data to disk by its path.
// A descriptor that cannot be synced (EBADF) is not counted as a failure.
#include "lib.h"
#include "close-keep-errno.h"
#include "fdatasync-path.h"

#include <fcntl.h>
#include <unistd.h>

int fdatasync_path(const char *path)
{
	int fd = open(path, O_RDONLY);
	if (fd == -1)
		return -1;

	int ret = 0;
	// some systems refuse to sync a directory opened read-only
	if (fdatasync(fd) < 0 && errno != EBADF)
		ret = -1;
	close_keep_errno(fd);
	return ret;
}
