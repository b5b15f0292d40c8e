// Deleting a directory's old files by name prefix.
// The directory's access time afterwards records when the scan happened.
#include "lib.h"
#include "ioloop.h"
#include "unlink-old-files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

static void unlink_old_file(const char *path, time_t min_time)
{
	struct stat st;

	if (stat(path, &st) < 0) {
		if (errno != ENOENT)
			i_error("stat(%s) failed: %m", path);
		return;
	}
	if (S_ISDIR(st.st_mode) || st.st_ctime >= min_time)
		return;
	if (unlink(path) < 0 && errno != ENOENT)
		i_error("unlink(%s) failed: %m", path);
}

int unlink_old_files(const char *dir, const char *prefix, time_t min_time)
{
	DIR *dirp = opendir(dir);
	if (dirp == NULL) {
		if (errno != ENOENT)
			i_error("opendir(%s) failed: %m", dir);
		return -1;
	}

	size_t prefix_len = strlen(prefix);
	struct dirent *d;
	while ((d = readdir(dirp)) != NULL) {
		if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0 ||
		    strncmp(d->d_name, prefix, prefix_len) != 0)
			continue;
		T_BEGIN {
			unlink_old_file(t_strconcat(dir, "/", d->d_name, NULL),
					min_time);
		} T_END;
	}

	struct stat st;
	if (fstat(dirfd(dirp), &st) < 0)
		i_error("fstat(%s) failed: %m", dir);
	else if (st.st_atime < ioloop_time) {
		// the access time tells the caller when the last scan ran
		if (utime(dir, NULL) < 0 && errno != ENOENT)
			i_error("utime(%s) failed: %m", dir);
	}
	if (closedir(dirp) < 0)
		i_error("closedir(%s) failed: %m", dir);
	return 0;
}
