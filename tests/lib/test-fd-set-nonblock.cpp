// Tests of switching O_NONBLOCK: the other status flags stay as they were,
// and a failing fcntl is logged with the descriptor.
#include "lib.h"
#include "fd-set-nonblock.h"

#include "istream-fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FdSetNonblock, ChangesOnlyTheNonblockFlag)
{
	int fd = open("/dev/null", O_WRONLY | O_APPEND);
	ASSERT_GE(fd, 0);

	EXPECT_EQ(fd_set_nonblock(fd, true), 0);
	EXPECT_EQ(fcntl(fd, F_GETFL) & (O_NONBLOCK | O_APPEND),
		  O_NONBLOCK | O_APPEND);
	EXPECT_EQ(fd_set_nonblock(fd, true), 0);
	EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
	EXPECT_EQ(fd_set_nonblock(fd, false), 0);
	EXPECT_EQ(fcntl(fd, F_GETFL) & (O_NONBLOCK | O_APPEND), O_APPEND);
	close(fd);
}

TEST(FdSetNonblock, FailureIsLogged)
{
	log_capture log;
	EXPECT_EQ(fd_set_nonblock(-1, true), -1);
	EXPECT_EQ(errno, EBADF);
	ASSERT_EQ(log.errors.size(), 1U);
	EXPECT_EQ(log.errors[0], std::string("fcntl(-1, F_GETFL) failed: ") +
		  strerror(EBADF));
}

} // namespace
