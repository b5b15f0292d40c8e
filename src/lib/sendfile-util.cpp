// sendfile() limited to the offsets that every kernel interface accepts.
// Offsets stay below 2^31 - 1; a transfer of nothing is reported as EPIPE.
#include "lib.h"
#include "sendfile-util.h"

#include <sys/sendfile.h>

static constexpr uoff_t SENDFILE_MAX_OFFSET = 2147483647;

ssize_t safe_sendfile(int out_fd, int in_fd, uoff_t *offset, size_t count)
{
	if (count == 0)
		return 0;
	if (*offset >= SENDFILE_MAX_OFFSET) {
		errno = EINVAL;
		return -1;
	}
	if (count > SENDFILE_MAX_OFFSET - *offset)
		count = SENDFILE_MAX_OFFSET - *offset;

	off_t pos = static_cast<off_t>(*offset);
	ssize_t ret = sendfile(out_fd, in_fd, &pos, count);
	if (ret == 0) {
		// nothing sent: the peer went away, or the input ended
		errno = EPIPE;
		return -1;
	}
	if (ret > 0)
		*offset = static_cast<uoff_t>(pos);
	return ret;
}
