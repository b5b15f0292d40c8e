// Close-on-exec control of descriptors and a check for descriptors left open.
// Failures of fcntl are fatal; a leaked descriptor is a panic naming what it is.
#include "lib.h"
#include "fd-close-on-exec.h"
#include "network.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

// Reads the descriptor flags first and writes them back with only FD_CLOEXEC altered, so other
// flags survive. A failure ends the process, so callers have no result to check.
void fd_close_on_exec(int fd, bool set)
{
	int flags;

	flags = fcntl(fd, F_GETFD, 0);
	if (flags < 0)
		i_fatal("fcntl(F_GETFD, %d) failed: %m", fd);

	flags = set ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
	if (fcntl(fd, F_SETFD, flags) < 0)
		i_fatal("fcntl(F_SETFD, %d) failed: %m", fd);
}

// The bound path of a UNIX socket, "" when it cannot be read.
static const char *fd_get_unix_path(int fd)
{
	struct sockaddr_un sa;
	socklen_t len = sizeof(sa);

	memset(&sa, 0, sizeof(sa));
	// An unnamed socket reports a length that does not reach past the start of sun_path, which
	// also gives "".
	if (getsockname(fd, (struct sockaddr *)&sa, &len) < 0 ||
	    len <= offsetof(struct sockaddr_un, sun_path))
		return "";
	return t_strndup(sa.sun_path, len - offsetof(struct sockaddr_un, sun_path));
}

static void ATTR_NORETURN fd_panic_leaked(int fd)
{
	struct ip_addr addr, raddr;
	unsigned int port, rport;
	struct stat st;
	const char *local, *remote;
	// Saved first, because the probing calls below can overwrite errno before the message uses it.
	int fcntl_errno = errno;

	// A descriptor without a socket name is treated as a file and identified by device and inode.
	// Each i_panic ends the function, so later steps run only for sockets.
	if (net_getsockname(fd, &addr, &port) < 0) {
		if (fstat(fd, &st) < 0) {
			i_panic("Leaked unknown fd %d (errno = %s)",
				fd, strerror(fcntl_errno));
		}
		i_panic("Leaked file fd %d: dev %s.%s inode %s", fd,
			dec2str(major(st.st_dev)), dec2str(minor(st.st_dev)),
			dec2str(st.st_ino));
	}
	if (addr.family == AF_UNIX)
		i_panic("Leaked UNIX socket fd %d: %s", fd, fd_get_unix_path(fd));

	// An unconnected socket, such as a listening one, has no peer; a zeroed address of the same
	// family with port 0 stands in for it.
	if (net_getpeername(fd, &raddr, &rport) < 0) {
		memset(&raddr, 0, sizeof(raddr));
		raddr.family = addr.family;
		rport = 0;
	}
	local = net_ip2addr(&addr);
	remote = net_ip2addr(&raddr);
	i_panic("Leaked socket fd %d: %s:%u -> %s:%u", fd,
		local == NULL ? "" : local, port,
		remote == NULL ? "" : remote, rport);
}

void fd_debug_verify_leaks(int first_fd, int last_fd)
{
	int fd;

	for (fd = first_fd; fd < last_fd; fd++) {
		// Only EBADF means closed; any other outcome counts as a leak.
		if (fcntl(fd, F_GETFD, 0) == -1 && errno == EBADF)
			continue;
		fd_panic_leaked(fd);
	}
}
