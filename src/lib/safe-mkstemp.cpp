// Creating new files under unique random names.
// The file is created exclusively; on success prefix holds its full path.
#include "lib.h"
#include "close-keep-errno.h"
#include "hex-binary.h"
#include "hostpid.h"
#include "randgen.h"
#include "str.h"
#include "safe-mkstemp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Replaces whatever follows prefix_len with a new random name; false when
// the name cannot be checked.
static bool safe_mkstemp_next_name(string_t *prefix, size_t prefix_len)
{
	unsigned char randbuf[8];
	struct stat st;

	for (;;) {
		random_fill_weak(randbuf, sizeof(randbuf));
		str_truncate(prefix, prefix_len);
		T_BEGIN {
			str_append(prefix, binary_to_hex(randbuf, sizeof(randbuf)));
		} T_END;
		const char *path = str_c(prefix);
		if (lstat(path, &st) < 0) {
			if (errno == ENOENT)
				return true;
			i_error("stat(%s) failed: %m", path);
			return false;
		}
	}
}

int safe_mkstemp(string_t *prefix, mode_t mode, uid_t uid, gid_t gid)
{
	size_t prefix_len = str_len(prefix);
	const char *path;
	int fd;

	for (;;) {
		if (!safe_mkstemp_next_name(prefix, prefix_len))
			return -1;
		path = str_c(prefix);
		fd = open(path, O_RDWR | O_CREAT | O_EXCL, mode);
		if (fd != -1)
			break;
		if (errno == EEXIST)
			continue;
		if (errno != ENOENT && errno != EACCES)
			i_error("open(%s) failed: %m", path);
		return -1;
	}

	if ((uid != (uid_t)-1 || gid != (gid_t)-1) && fchown(fd, uid, gid) < 0) {
		i_error("fchown(%s, %ld, %ld) failed: %m", path,
			(long)uid, (long)gid);
		close_keep_errno(fd);
		int old_errno = errno;
		(void)unlink(path);
		errno = old_errno;
		return -1;
	}
	return fd;
}

int safe_mkstemp_hostpid(string_t *prefix, mode_t mode, uid_t uid, gid_t gid)
{
	str_printfa(prefix, "%s.%s.", my_hostname, my_pid);
	return safe_mkstemp(prefix, mode, uid, gid);
}
