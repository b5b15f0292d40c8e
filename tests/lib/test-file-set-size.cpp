// Tests of setting a file's size: the file is exactly that long afterwards,
// failures are logged with the path, and a negative size panics.
#include "lib.h"
#include "file-set-size.h"

#include "file-fixture.h"
#include "istream-fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class FileSetSizeTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		path = dir / "file";
		write_file(path, "0123456789");
	}

	off_t size_of(const std::string &p)
	{
		struct stat st;
		// Asks by path, so it sees the size on disk independently of the descriptor under test. A
		// failed stat() gives -1, which no expected size equals.
		return stat(p.c_str(), &st) < 0 ? -1 : st.st_size;
	}

	temp_dir dir;
	std::string path;
};

TEST_F(FileSetSizeTest, MakesTheFileExactlyThatLong)
{
	int fd = open(path.c_str(), O_RDWR);
	ASSERT_GE(fd, 0);

	// Growing from 10 to 10000 bytes keeps the old content and adds 9990 zero bytes.
	EXPECT_EQ(file_set_size(fd, 10000), 0);
	EXPECT_EQ(size_of(path), 10000);
	std::string content = read_file(path);
	EXPECT_EQ(content.substr(0, 10), "0123456789");
	EXPECT_EQ(content.substr(10), std::string(9990, '\0'));
	// the space is reserved, not left as a hole
	struct stat st;
	ASSERT_EQ(fstat(fd, &st), 0);
	// st_blocks counts units of 512 bytes, so 10000 bytes need at least 20 of them. A hole would
	// show fewer.
	EXPECT_GE((off_t)st.st_blocks * 512, 10000);

	EXPECT_EQ(file_set_size(fd, 10000), 0);
	EXPECT_EQ(size_of(path), 10000);
	EXPECT_EQ(file_set_size(fd, 4), 0);
	EXPECT_EQ(read_file(path), "0123");
	EXPECT_EQ(file_set_size(fd, 0), 0);
	EXPECT_EQ(size_of(path), 0);
	close(fd);
}

TEST_F(FileSetSizeTest, FailuresAreLogged)
{
	int ro_fd = open(path.c_str(), O_RDONLY);
	ASSERT_GE(ro_fd, 0);
	// The size decides which call fails. The file has 10 bytes, so on the read-only descriptor 4
	// goes to ftruncate() and 100 to posix_fallocate(), while -1 already fails in fstat().
	struct {
		int fd;
		off_t size;
		int error;
		const char *message;
	} cases[] = {
		{ -1, 10, EBADF, "fstat() failed: " },
		{ ro_fd, 4, EINVAL, "ftruncate() failed: " },
		{ ro_fd, 100, EBADF, "posix_fallocate() failed: " },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.message);
		// A new capture for each row keeps the count of one error from including earlier rows.
		log_capture log;
		errno = 0;
		EXPECT_EQ(file_set_size(c.fd, c.size), -1);
		EXPECT_EQ(errno, c.error);
		ASSERT_EQ(log.errors.size(), 1U);
		EXPECT_EQ(log.errors[0], std::string(c.message) + strerror(c.error));
	}
	close(ro_fd);
	EXPECT_EQ(size_of(path), 10);
}

TEST_F(FileSetSizeTest, NegativeSizePanics)
{
	EXPECT_DEATH((void)file_set_size(0, -1),
		     "Panic: file file-set-size.cpp: line [0-9]+ \\(file_set_size\\): "
		     "assertion failed: \\(size >= 0\\)");
}

} // namespace
