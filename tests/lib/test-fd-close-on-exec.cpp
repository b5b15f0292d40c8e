// Tests of close-on-exec control and of the check for leaked descriptors.
#include "lib.h"
#include "fd-close-on-exec.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

namespace {

TEST(FdCloseOnExecTest, SetAndClear)
{
	int fd = open("/dev/null", O_RDONLY);
	ASSERT_GE(fd, 0);

	fd_close_on_exec(fd, true);
	EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
	fd_close_on_exec(fd, false);
	EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
	close(fd);

	// The number was closed just above, so F_GETFD fails with EBADF, which ends the process
	// instead of being returned.
	EXPECT_EXIT(fd_close_on_exec(fd, true), testing::ExitedWithCode(FATAL_DEFAULT),
		    "Fatal: fcntl\\(F_GETFD, " + std::to_string(fd) +
			    "\\) failed: Bad file descriptor");
}

// A range of descriptors this process surely does not use.
const int FIRST_FD = 900;
const int LAST_FD = 910;

// A leak panics, so returning at all is the check. Descriptor 2 is normally open as stderr, so the
// range (2, 2) passes because its upper bound is not examined.
TEST(FdDebugVerifyLeaksTest, ClosedRangesPass)
{
	fd_debug_verify_leaks(FIRST_FD, LAST_FD);
	// an empty range looks at nothing
	fd_debug_verify_leaks(2, 2);
	fd_debug_verify_leaks(3, 0);
}

TEST(FdDebugVerifyLeaksTest, LeakedFile)
{
	int fd = open("/dev/null", O_RDONLY);
	struct stat st;

	ASSERT_GE(fd, 0);
	ASSERT_EQ(fstat(fd, &st), 0);
	// The copy lands on 903, behind three closed numbers, so the search has to go past them. It
	// refers to the same file, so the device and inode taken from fd still apply.
	ASSERT_EQ(dup2(fd, FIRST_FD + 3), FIRST_FD + 3);
	close(fd);

	std::string expected = "Panic: Leaked file fd " + std::to_string(FIRST_FD + 3) + ": dev " +
			       std::to_string(major(st.st_dev)) + "\\." +
			       std::to_string(minor(st.st_dev)) + " inode " +
			       std::to_string(st.st_ino);
	EXPECT_DEATH(fd_debug_verify_leaks(FIRST_FD, LAST_FD), expected);
	close(FIRST_FD + 3);
}

TEST(FdDebugVerifyLeaksTest, LeakedUnixSocket)
{
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	struct sockaddr_un sa = {};
	// The pid keeps test runs at the same time from binding the same path.
	std::string path = "/tmp/fd-leak-test." + std::to_string(getpid());

	ASSERT_GE(fd, 0);
	sa.sun_family = AF_UNIX;
	strcpy(sa.sun_path, path.c_str());
	ASSERT_EQ(bind(fd, (struct sockaddr *)&sa, sizeof(sa)), 0);
	ASSERT_EQ(dup2(fd, FIRST_FD), FIRST_FD);
	close(fd);

	EXPECT_DEATH(fd_debug_verify_leaks(FIRST_FD, LAST_FD),
		     "Panic: Leaked UNIX socket fd " + std::to_string(FIRST_FD) + ": " + path);
	close(FIRST_FD);
	// Closing a bound UNIX socket leaves its file behind, so it is removed by hand.
	unlink(path.c_str());
}

TEST(FdDebugVerifyLeaksTest, LeakedTcpSockets)
{
	int listen_fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sa = {};
	socklen_t len = sizeof(sa);

	ASSERT_GE(listen_fd, 0);
	sa.sin_family = AF_INET;
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	// The port is still 0 here, so the kernel picks a free one; getsockname then stores it in sa,
	// which the connect below reuses.
	ASSERT_EQ(bind(listen_fd, (struct sockaddr *)&sa, sizeof(sa)), 0);
	ASSERT_EQ(listen(listen_fd, 1), 0);
	ASSERT_EQ(getsockname(listen_fd, (struct sockaddr *)&sa, &len), 0);
	unsigned int port = ntohs(sa.sin_port);

	ASSERT_EQ(dup2(listen_fd, FIRST_FD), FIRST_FD);
	EXPECT_DEATH(fd_debug_verify_leaks(FIRST_FD, LAST_FD),
		     "Panic: Leaked socket fd " + std::to_string(FIRST_FD) + ": 127\\.0\\.0\\.1:" +
			     std::to_string(port) + " -> 0\\.0\\.0\\.0:0");
	// Without this the next check would stop at 900 and never get to the connected socket at 901.
	close(FIRST_FD);

	int conn_fd = socket(AF_INET, SOCK_STREAM, 0);
	// No accept is needed: the kernel completes the connection into the listen backlog.
	ASSERT_EQ(connect(conn_fd, (struct sockaddr *)&sa, sizeof(sa)), 0);
	struct sockaddr_in local = {};
	len = sizeof(local);
	// The local port was chosen during connect, so it can be asked for only now.
	ASSERT_EQ(getsockname(conn_fd, (struct sockaddr *)&local, &len), 0);
	ASSERT_EQ(dup2(conn_fd, FIRST_FD + 1), FIRST_FD + 1);
	EXPECT_DEATH(fd_debug_verify_leaks(FIRST_FD, LAST_FD),
		     "Panic: Leaked socket fd " + std::to_string(FIRST_FD + 1) +
			     ": 127\\.0\\.0\\.1:" + std::to_string(ntohs(local.sin_port)) +
			     " -> 127\\.0\\.0\\.1:" + std::to_string(port));
	close(FIRST_FD + 1);
	close(conn_fd);
	close(listen_fd);
}

}
