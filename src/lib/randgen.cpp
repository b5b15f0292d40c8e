// Random bytes: a strong source read from /dev/urandom and a weak one from rand().
// The strong source stays open while it has users; a fill always delivers every byte asked for.
#include "lib.h"
#include "randgen.h"
#include "fd-close-on-exec.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

static int init_refcount = 0;
static int urandom_fd = -1;

void random_fill(void *buf, size_t size)
{
	size_t pos;
	ssize_t ret;

	i_assert(init_refcount > 0);
	i_assert(size < SSIZE_T_MAX);

	for (pos = 0; pos < size; ) {
		ret = read(urandom_fd, (unsigned char *)buf + pos, size - pos);
		if (ret > 0)
			pos += ret;
		else if (ret == 0)
			i_fatal("EOF when reading from /dev/urandom");
		else if (errno != EINTR)
			i_fatal("read(/dev/urandom) failed: %m");
	}
}

void random_init(void)
{
	unsigned int seed;

	if (init_refcount++ > 0)
		return;

	urandom_fd = open("/dev/urandom", O_RDONLY);
	if (urandom_fd == -1) {
		if (errno == ENOENT)
			i_fatal("/dev/urandom doesn't exist, currently we require it");
		i_fatal("Can't open /dev/urandom: %m");
	}

	random_fill(&seed, sizeof(seed));
	srand(seed);

	fd_close_on_exec(urandom_fd, true);
}

void random_deinit(void)
{
	i_assert(init_refcount > 0);

	if (--init_refcount > 0)
		return;
	if (close(urandom_fd) < 0)
		i_error("close(/dev/urandom) failed: %m");
	urandom_fd = -1;
}

void random_fill_weak(void *buf, size_t size)
{
	unsigned char *p = (unsigned char *)buf;

	for (; size > 0; size--)
		*p++ = (unsigned char)rand();
}
