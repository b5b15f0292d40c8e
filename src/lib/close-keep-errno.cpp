// Closing a descriptor on an error path without losing the error.
// errno after the call is the errno from before it.
#include "lib.h"
#include "close-keep-errno.h"

#include <unistd.h>

void close_keep_errno(int fd)
{
	int old_errno = errno;
	(void)close(fd);
	errno = old_errno;
}
