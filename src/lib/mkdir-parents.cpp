// Creating a directory together with its missing parents.
// Every directory created gets exactly the given mode (the umask is ignored).
#include "lib.h"
#include "mkdir-parents.h"

#include <sys/stat.h>
#include <unistd.h>

static int mkdir_chown(const char *path, mode_t mode, uid_t uid, gid_t gid)
{
	mode_t old_mask = umask(0);
	int ret = mkdir(path, mode);
	umask(old_mask);

	if (ret < 0) {
		if (errno == EISDIR || errno == ENOSYS)
			errno = EEXIST;
		return -1;
	}
	if ((uid != (uid_t)-1 || gid != (gid_t)-1) && chown(path, uid, gid) < 0) {
		i_error("chown(%s, %ld, %ld) failed: %m", path,
			(long)uid, (long)gid);
		return -1;
	}
	return 0;
}

int mkdir_parents_chown(const char *path, mode_t mode, uid_t uid, gid_t gid)
{
	if (mkdir_chown(path, mode, uid, gid) == 0)
		return 0;
	if (errno != ENOENT)
		return -1;

	const char *p = strrchr(path, '/');
	if (p == NULL || p == path)
		return -1;

	int ret, parent_errno;
	T_BEGIN {
		ret = mkdir_parents_chown(t_strdup_until(path, p), mode, uid, gid);
		parent_errno = errno;
	} T_END;
	// the parent may have been created by someone else meanwhile
	if (ret < 0 && parent_errno != EEXIST) {
		errno = parent_errno;
		return -1;
	}
	return mkdir_chown(path, mode, uid, gid);
}

int mkdir_parents(const char *path, mode_t mode)
{
	return mkdir_parents_chown(path, mode, (uid_t)-1, (gid_t)-1);
}
