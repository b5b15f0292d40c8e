// Tests of writing whole blocks: every byte reaches the file, short writes to a pipe are
// continued, and failures come back with errno.
#include "lib.h"
#include "write-full.h"

#include "file-fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(WriteFull, WritesEveryByte)
{
	temp_dir dir;
	std::string path = dir / "file";
	int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
	ASSERT_GE(fd, 0);
	std::string data = pattern_bytes(300000);

	EXPECT_EQ(write_full(fd, data.data(), data.size()), 0);
	EXPECT_EQ(pwrite_full(fd, "XYZ", 3, 5), 0);
	EXPECT_EQ(pwrite_full(fd, "end", 3, 300000), 0);
	// positioned writes leave the descriptor where it was
	EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 300000);
	EXPECT_EQ(write_full(fd, "", 0), 0);
	close(fd);

	std::string expected = data;
	expected.replace(5, 3, "XYZ");
	expected += "end";
	EXPECT_TRUE(read_file(path) == expected);
}

TEST(WriteFull, ContinuesAfterShortWritesToAPipe)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	std::string data = pattern_bytes(200000);

	// more than the pipe holds: the reader drains it meanwhile
	fflush(NULL);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		close(fds[0]);
		_exit(write_full(fds[1], data.data(), data.size()) == 0 ? 0 : 1);
	}
	close(fds[1]);
	std::string received;
	char buf[8192];
	ssize_t ret;
	while ((ret = read(fds[0], buf, sizeof(buf))) > 0)
		received.append(buf, ret);
	close(fds[0]);
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	EXPECT_TRUE(received == data);
}

TEST(WriteFull, Failures)
{
	int full_fd = open("/dev/full", O_WRONLY);
	ASSERT_GE(full_fd, 0);
	int ro_fd = open("/dev/null", O_RDONLY);
	ASSERT_GE(ro_fd, 0);
	struct {
		const char *name;
		int fd;
		bool positioned;
		int error;
	} cases[] = {
		{ "full disk", full_fd, false, ENOSPC },
		{ "full disk, positioned", full_fd, true, ENOSPC },
		{ "read-only", ro_fd, false, EBADF },
		{ "no descriptor", -1, true, EBADF },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		errno = 0;
		EXPECT_EQ(c.positioned ? pwrite_full(c.fd, "data", 4, 0) :
			  write_full(c.fd, "data", 4), -1);
		EXPECT_EQ(errno, c.error);
	}
	close(full_fd);
	close(ro_fd);
}

} // namespace
