// Closing a descriptor on an error path without losing the error.
// errno after the call is the errno from before it.
#ifndef CLOSE_KEEP_ERRNO_H
#define CLOSE_KEEP_ERRNO_H

void close_keep_errno(int fd);

#endif
