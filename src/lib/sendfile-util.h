// sendfile() limited to the offsets that every kernel interface accepts.
// Offsets stay below 2^31 - 1; a transfer of nothing is reported as EPIPE.
#ifndef SENDFILE_UTIL_H
#define SENDFILE_UTIL_H

#include <sys/types.h>

// Sends up to count bytes of in_fd from *offset to out_fd and advances
// *offset; the bytes sent (0 for count 0), or -1 with errno.
ssize_t safe_sendfile(int out_fd, int in_fd, uoff_t *offset, size_t count);

#endif
