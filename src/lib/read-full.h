// Reading a whole block from a descriptor, continuing after short reads.
// EINTR is retried, so a signal never cuts a read short.
#ifndef READ_FULL_H
#define READ_FULL_H

#include <sys/types.h>

// 1 when all size bytes arrived, 0 when the end of file came first,
// -1 with errno on failure.
int read_full(int fd, void *data, size_t size);
int pread_full(int fd, void *data, size_t size, off_t offset);

#endif
