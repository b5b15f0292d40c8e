// Thin wrappers of platform calls whose interfaces differ between systems.
// Results and errno are the platform's.
#ifndef COMPAT_H
#define COMPAT_H

#include <cstddef>
#include <ctime>
#include <sys/types.h>

ssize_t my_pread(int fd, void *buf, size_t count, off_t offset);
ssize_t my_pwrite(int fd, const void *buf, size_t count, off_t offset);

// Only CLOCK_REALTIME is accepted. -1 when the time of day fails.
int my_clock_gettime(int clk_id, struct timespec *tp);

#endif
