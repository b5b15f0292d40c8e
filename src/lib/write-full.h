// Writing a whole block to a descriptor, continuing after short writes.
// A write that accepts nothing is reported as ENOSPC; EINTR is retried.
#ifndef WRITE_FULL_H
#define WRITE_FULL_H

#include <sys/types.h>

// 0 when all size bytes were written, -1 with errno.
int write_full(int fd, const void *data, size_t size);
int pwrite_full(int fd, const void *data, size_t size, off_t offset);

#endif
