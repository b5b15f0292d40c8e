// Tests of creating uniquely named files: the name, the host and pid variant, owners,
// failures left for the caller to report, and the file removed after a failed chown.
#include "lib.h"
#include "hostpid.h"
#include "safe-mkstemp.h"
#include "str.h"

#include "file-fixture.h"
#include "istream-fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Creates uniquely named files in a temporary directory and checks the descriptor, the final name,
// errno and the log. Each test appends a path prefix to a string, and the call under test extends
// that same string to the full name, so the result is read back from it. The tests that need
// denied access make their calls through run_unprivileged, whose callback returns a different
// number for each failed check.
class SafeMkstempTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The frame must be open before t_str_new allocates the prefix, so that the pop in
		// TearDown releases it.
		frame = t_push();
		hostpid_init();
		prefix = t_str_new(256);
	}
	void TearDown() override { t_pop_check(&frame); }

	static bool is_hex_name(const std::string &s)
	{
		return s.size() == 16 &&
			s.find_first_not_of("0123456789abcdef") == std::string::npos;
	}

	temp_dir dir;
	string_t *prefix = NULL;
	unsigned int frame = 0;
};

TEST_F(SafeMkstempTest, CreatesAUniqueFile)
{
	std::string base = dir / "tmp.";
	str_append(prefix, base.c_str());
	// With mask 022 the requested 0666 becomes 0644. The old mask is restored before the first
	// assertion, which could leave the test early.
	mode_t old_mask = umask(022);
	int fd = safe_mkstemp(prefix, 0666, (uid_t)-1, (gid_t)-1);
	umask(old_mask);
	ASSERT_GE(fd, 0);

	std::string path = str_c(prefix);
	// Searching backwards from position 0 can match only at the start, so this is a prefix check.
	ASSERT_EQ(path.rfind(base, 0), 0U);
	EXPECT_TRUE(is_hex_name(path.substr(base.size()))) << path;
	struct stat st;
	ASSERT_EQ(fstat(fd, &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0644U);
	EXPECT_EQ(write(fd, "x", 1), 1);
	close(fd);
	EXPECT_EQ(read_file(path), "x");

	// the next name is another one
	str_truncate(prefix, 0);
	str_append(prefix, base.c_str());
	fd = safe_mkstemp(prefix, 0600, (uid_t)-1, (gid_t)-1);
	ASSERT_GE(fd, 0);
	close(fd);
	EXPECT_NE(std::string(str_c(prefix)), path);
}

TEST_F(SafeMkstempTest, HostPidVariant)
{
	std::string base = dir / "tmp.";
	str_append(prefix, base.c_str());
	int fd = safe_mkstemp_hostpid(prefix, 0600, (uid_t)-1, (gid_t)-1);
	ASSERT_GE(fd, 0);
	close(fd);

	std::string expected = base + my_hostname + "." + my_pid + ".";
	std::string path = str_c(prefix);
	ASSERT_EQ(path.rfind(expected, 0), 0U) << path;
	EXPECT_TRUE(is_hex_name(path.substr(expected.size()))) << path;
}

TEST_F(SafeMkstempTest, ChownsTheNewFile)
{
	str_append(prefix, (dir / "owned.").c_str());
	// Giving a file to another user takes root rights, so this test must run with them.
	int fd = safe_mkstemp(prefix, 0600, TEST_UNPRIV_UID, TEST_UNPRIV_GID);
	ASSERT_GE(fd, 0);
	struct stat st;
	ASSERT_EQ(fstat(fd, &st), 0);
	EXPECT_EQ(st.st_uid, TEST_UNPRIV_UID);
	EXPECT_EQ(st.st_gid, TEST_UNPRIV_GID);
	close(fd);
}

TEST_F(SafeMkstempTest, CallerReportedFailuresAreSilent)
{
	log_capture log;
	str_append(prefix, (dir / "missing/tmp.").c_str());
	errno = 0;
	EXPECT_EQ(safe_mkstemp(prefix, 0600, (uid_t)-1, (gid_t)-1), -1);
	EXPECT_EQ(errno, ENOENT);

	// a directory the user may not write to
	std::string locked = dir / "locked";
	ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
	// The unprivileged user must be able to pass through the parent, so that EACCES comes from the
	// locked directory itself.
	ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
	EXPECT_EQ(run_unprivileged([&]() {
		T_BEGIN {
			string_t *p = t_str_new(128);
			str_append(p, (locked + "/tmp.").c_str());
			errno = 0;
			if (safe_mkstemp(p, 0600, (uid_t)-1, (gid_t)-1) != -1)
				return 1;
			if (errno != EACCES)
				return 2;
		} T_END;
		return log.errors.empty() ? 0 : 3;
	}), 0);
	EXPECT_TRUE(log.errors.empty());
}

TEST_F(SafeMkstempTest, FailedChownRemovesTheFile)
{
	std::string open_dir = dir / "open";
	ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
	// mkdir applies the umask, so 0777 could end as 0755 and stop the file from being created at
	// all.
	ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
	ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);

	// Creating the file succeeds here and only the change to owner 0 fails. The string still holds
	// the full name afterwards, which the log and access checks use.
	EXPECT_EQ(run_unprivileged([&]() {
		int ret = 0;
		log_capture log;
		T_BEGIN {
			string_t *p = t_str_new(128);
			str_append(p, (open_dir + "/tmp.").c_str());
			errno = 0;
			if (safe_mkstemp(p, 0600, 0, 0) != -1)
				ret = 1;
			else if (errno != EPERM)
				ret = 2;
			else if (log.errors.size() != 1 ||
				 log.errors[0] != std::string("fchown(") + str_c(p) +
				 ", 0, 0) failed: " + strerror(EPERM))
				ret = 3;
			else if (access(str_c(p), F_OK) == 0)
				ret = 4;
		} T_END;
		return ret;
	}), 0);
}

} // namespace
