// Tests of the platform wrappers: positioned reads and writes beyond 4 GiB, their errors,
// and the clock wrapper, which serves only the real-time clock.
#include "lib.h"
#include "compat.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace {

// Runs the positioned read and write wrappers against a real temporary file, which the fixture
// creates for a test and removes afterwards. The error table pairs a way to get a descriptor with
// a direction and the errno that must result. The clock tests need no file and stand outside the
// fixture.
class CompatTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/test-compat.XXXXXX";
		// mkstemp replaces the X characters in place, so the path can be taken from tmpl only
		// after this call.
		fd = mkstemp(tmpl);
		ASSERT_GE(fd, 0);
		path = tmpl;
	}
	void TearDown() override
	{
		close(fd);
		unlink(path.c_str());
	}

	int fd = -1;
	std::string path;
};

TEST_F(CompatTest, PositionedWriteAndRead)
{
	// beyond 4 GiB: the offset must not be cut to 32 bits
	const off_t offset = ((off_t)1 << 32) + 10;
	ASSERT_EQ(my_pwrite(fd, "hello", 5, offset), 5);
	ASSERT_EQ(my_pwrite(fd, "ab", 2, 3), 2);

	char buf[8];
	ASSERT_EQ(my_pread(fd, buf, 5, offset), 5);
	EXPECT_EQ(std::string(buf, 5), "hello");
	// Byte 2 was never written and reads as zero, followed by ab at 3 and 4.
	ASSERT_EQ(my_pread(fd, buf, 3, 2), 3);
	EXPECT_EQ(std::string(buf, 3), std::string("\0ab", 3));
	// at the end: 0 bytes, as the platform says
	EXPECT_EQ(my_pread(fd, buf, sizeof(buf), offset + 5), 0);
	// the file position is not moved
	EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
}

struct pio_error_case {
	const char *name;
	int (*open_fd)(const std::string &path);
	bool write;
	int expected_errno;
};

int bad_fd(const std::string &)
{
	return -1;
}

int read_only_fd(const std::string &path)
{
	return open(path.c_str(), O_RDONLY);
}

int write_only_fd(const std::string &path)
{
	return open(path.c_str(), O_WRONLY);
}

// A pipe has no position to read at, so the read must fail with ESPIPE, not report the end of
// data, although the write end is closed.
int pipe_fd(const std::string &)
{
	int fds[2];
	if (pipe(fds) < 0)
		return -1;
	close(fds[1]);
	return fds[0];
}

TEST_F(CompatTest, PositionedIoErrors)
{
	static const pio_error_case cases[] = {
		{ "bad fd read", bad_fd, false, EBADF },
		{ "bad fd write", bad_fd, true, EBADF },
		{ "write to read-only", read_only_fd, true, EBADF },
		{ "read from write-only", write_only_fd, false, EBADF },
		{ "read from pipe", pipe_fd, false, ESPIPE },
	};
	for (const auto &c : cases) {
		int test_fd = c.open_fd(path);
		char buf[4] = "abc";
		// Cleared so that an error number left by an earlier call cannot pass for the expected
		// one.
		errno = 0;
		ssize_t ret = c.write ? my_pwrite(test_fd, buf, 3, 0) : my_pread(test_fd, buf, 3, 0);
		EXPECT_EQ(ret, -1) << c.name;
		EXPECT_EQ(errno, c.expected_errno) << c.name;
		if (test_fd >= 0)
			close(test_fd);
	}
}

TEST(CompatClockTest, RealTimeClock)
{
	struct timespec ts;
	// Reading the time before and after brackets the wrapper's result, so the check holds even if
	// a second passes in between.
	time_t before = time(NULL);
	ASSERT_EQ(my_clock_gettime(CLOCK_REALTIME, &ts), 0);
	time_t after = time(NULL);

	EXPECT_GE(ts.tv_sec, before);
	EXPECT_LE(ts.tv_sec, after);
	EXPECT_GE(ts.tv_nsec, 0);
	EXPECT_LT(ts.tv_nsec, 1000000000L);
	// filled from microseconds
	EXPECT_EQ(ts.tv_nsec % 1000, 0);
}

TEST(CompatClockTest, OtherClocksAssert)
{
	struct timespec ts;
	EXPECT_DEATH(my_clock_gettime(CLOCK_MONOTONIC, &ts),
		     "Panic: file compat\\.cpp: line [0-9]+ \\(my_clock_gettime\\): "
		     "assertion failed: \\(clk_id == CLOCK_REALTIME\\)");
}

} // namespace
