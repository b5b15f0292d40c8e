// Recursive deletion of a directory tree.
// Symbolic links are removed, never followed; the working directory is kept.
#include "lib.h"
#include "close-keep-errno.h"
#include "unlink-directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static int unlink_directory_r(const char *dir);

// Removes one entry of the current directory (the one dir_fd is open on).
static int unlink_entry(int dir_fd, const char *name)
{
	struct stat st;

	if (unlink(name) == 0 || errno == ENOENT)
		return 0;
	int unlink_errno = errno;

	if (lstat(name, &st) < 0)
		return errno == ENOENT ? 0 : -1;
	if (!S_ISDIR(st.st_mode)) {
		errno = unlink_errno;
		return -1;
	}
	if (unlink_directory_r(name) < 0 && errno != ENOENT)
		return -1;
	if (fchdir(dir_fd) < 0)
		return -1;
	if (rmdir(name) < 0 && errno != ENOENT)
		return -1;
	return 0;
}

static int unlink_directory_r(const char *dir)
{
	// O_NOFOLLOW refuses a symbolic link; O_DIRECTORY keeps a FIFO from
	// blocking the open
	int dir_fd = open(dir, O_RDONLY | O_NOFOLLOW | O_DIRECTORY);
	if (dir_fd == -1)
		return -1;
	if (fchdir(dir_fd) < 0) {
		close_keep_errno(dir_fd);
		return -1;
	}
	DIR *dirp = opendir(".");
	if (dirp == NULL) {
		close_keep_errno(dir_fd);
		return -1;
	}

	int ret = 0;
	for (;;) {
		errno = 0;
		struct dirent *d = readdir(dirp);
		if (d == NULL) {
			if (errno != 0)
				ret = -1;
			break;
		}
		if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0)
			continue;
		if (unlink_entry(dir_fd, d->d_name) < 0) {
			ret = -1;
			break;
		}
	}
	int saved_errno = errno;

	(void)close(dir_fd);
	if (closedir(dirp) < 0 && ret == 0)
		return -1;
	errno = saved_errno;
	return ret;
}

int unlink_directory(const char *dir, bool unlink_dir)
{
	int old_cwd_fd = open(".", O_RDONLY);
	if (old_cwd_fd == -1)
		return -1;

	int ret = unlink_directory_r(dir);
	if (ret < 0 && errno == ENOENT)
		ret = 0;
	int saved_errno = errno;

	if (fchdir(old_cwd_fd) < 0) {
		i_fatal("unlink_directory(%s): "
			"Can't fchdir() back to our original dir: %m", dir);
	}
	(void)close(old_cwd_fd);

	if (ret < 0) {
		errno = saved_errno;
		return -1;
	}
	if (unlink_dir && rmdir(dir) < 0 && errno != ENOENT)
		return -1;
	return 0;
}
