// Thin wrappers of platform calls whose interfaces differ between systems.
// Results and errno are the platform's; interrupted calls are retried.
#include "lib.h"
#include "compat.h"

#include <cerrno>
#include <sys/time.h>
#include <unistd.h>

ssize_t my_pread(int fd, void *buf, size_t count, off_t offset)
{
	ssize_t ret;

	do {
		ret = pread(fd, buf, count, offset);
	} while (ret < 0 && errno == EINTR);
	return ret;
}

ssize_t my_pwrite(int fd, const void *buf, size_t count, off_t offset)
{
	ssize_t ret;

	do {
		ret = pwrite(fd, buf, count, offset);
	} while (ret < 0 && errno == EINTR);
	return ret;
}

int my_clock_gettime(int clk_id, struct timespec *tp)
{
	struct timeval tv;

	i_assert(clk_id == CLOCK_REALTIME);

	if (gettimeofday(&tv, NULL) < 0)
		return -1;
	tp->tv_sec = tv.tv_sec;
	tp->tv_nsec = tv.tv_usec * 1000;
	return 0;
}
