// Tests of the sendfile wrapper: sending from an offset, nothing left as EPIPE,
// offsets kept below the limit, and system errors passed through.
#include "lib.h"
#include "sendfile-util.h"

#include "file-fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Sends parts of a temporary file into a pipe with safe_sendfile, then checks the return value,
// errno and the updated offset. Where bytes were sent, they are read back from the other end of
// the pipe.
class SendfileTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(pipe(fds), 0);
		// The write end stays open, so a blocking read on the drained pipe would hang received();
		// non-blocking, it returns -1 and ends the loop.
		ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
		path = dir / "file";
		in_fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
		ASSERT_GE(in_fd, 0);
	}
	void TearDown() override
	{
		close(fds[0]);
		close(fds[1]);
		close(in_fd);
	}

	std::string received()
	{
		std::string data;
		char buf[8192];
		ssize_t ret;
		while ((ret = read(fds[0], buf, sizeof(buf))) > 0)
			data.append(buf, ret);
		return data;
	}

	temp_dir dir;
	std::string path;
	int fds[2];
	int in_fd = -1;
};

TEST_F(SendfileTest, SendsFromTheOffset)
{
	ASSERT_EQ(write(in_fd, "0123456789", 10), 10);
	uoff_t offset = 3;

	EXPECT_EQ(safe_sendfile(fds[1], in_fd, &offset, 5), 5);
	EXPECT_EQ(offset, 8U);
	EXPECT_EQ(received(), "34567");
	EXPECT_EQ(safe_sendfile(fds[1], in_fd, &offset, 0), 0);
	EXPECT_EQ(offset, 8U);
}

TEST_F(SendfileTest, NothingLeftToSendIsEpipe)
{
	ASSERT_EQ(write(in_fd, "0123456789", 10), 10);
	uoff_t offset = 10;

	errno = 0;
	EXPECT_EQ(safe_sendfile(fds[1], in_fd, &offset, 5), -1);
	EXPECT_EQ(errno, EPIPE);
	EXPECT_EQ(offset, 10U);
}

TEST_F(SendfileTest, OffsetsStayBelowTheLimit)
{
	// Extending the file this way sets its size without writing the data.
	ASSERT_EQ(ftruncate(in_fd, 2147483647), 0);
	uoff_t offset = 2147483647;

	errno = 0;
	EXPECT_EQ(safe_sendfile(fds[1], in_fd, &offset, 10), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(offset, 2147483647U);

	offset = 2147483647 - 1000;
	// The offset is 1000 below the limit, so only 1000 of the 2000 bytes asked for are sent.
	EXPECT_EQ(safe_sendfile(fds[1], in_fd, &offset, 2000), 1000);
	EXPECT_EQ(offset, 2147483647U);
	EXPECT_EQ(received(), std::string(1000, '\0'));
}

TEST_F(SendfileTest, SystemErrorsPassThrough)
{
	uoff_t offset = 0;

	errno = 0;
	EXPECT_EQ(safe_sendfile(fds[1], -1, &offset, 10), -1);
	EXPECT_EQ(errno, EBADF);
}

} // namespace
