// Test helper: the open descriptors of the test process and their link targets.
// The descriptor of the directory scan itself is not reported.
#include "proc-fd-fixture.h"

#include <cstdlib>
#include <dirent.h>
#include <unistd.h>

std::map<int, std::string> open_fd_targets()
{
	std::map<int, std::string> targets;
	DIR *dir = opendir("/proc/self/fd");
	struct dirent *d;

	if (dir == NULL)
		abort();
	while ((d = readdir(dir)) != NULL) {
		std::string path = std::string("/proc/self/fd/") + d->d_name;
		char link[4096];
		ssize_t len = readlink(path.c_str(), link, sizeof(link));
		int fd = atoi(d->d_name);

		if (len > 0 && fd != dirfd(dir))
			targets[fd] = std::string(link, (size_t)len);
	}
	closedir(dir);
	return targets;
}

unsigned int count_open_fds(const std::string &prefix)
{
	unsigned int count = 0;

	for (const auto &[fd, target] : open_fd_targets()) {
		if (target.starts_with(prefix))
			count++;
	}
	return count;
}
