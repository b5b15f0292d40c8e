// Tests of creating directories with their parents: the exact mode despite the umask,
// failures, owners of every created directory, and permission errors.
#include "lib.h"
#include "mkdir-parents.h"

#include "file-fixture.h"
#include "istream-fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each test builds its tree in a temp_dir and judges the call by its return value, errno and what
// stat() reports afterwards. mode_of() gives the permission bits including set-id and sticky, and
// 0 when stat() fails, so a directory that was not created cannot match the nonzero modes expected
// here. Refusals depend on not being root, so they run in run_unprivileged(), whose callback
// returns 0 for success and another number for each failed check.
mode_t mode_of(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) < 0 ? 0 : (st.st_mode & 07777);
}

TEST(MkdirParents, CreatesMissingParentsWithTheExactMode)
{
	temp_dir dir;
	std::string a = dir / "a";
	ASSERT_EQ(mkdir(a.c_str(), 0700), 0);

	// A plain mkdir() with 0775 under this mask would give 0700, so 0775 below shows that the mask
	// was overcome. The umask belongs to the whole process, hence the immediate restore.
	mode_t old_mask = umask(077);
	EXPECT_EQ(mkdir_parents((a + "/b/c").c_str(), 0775), 0);
	umask(old_mask);
	EXPECT_EQ(mode_of(a), 0700U);
	EXPECT_EQ(mode_of(a + "/b"), 0775U);
	EXPECT_EQ(mode_of(a + "/b/c"), 0775U);
	// the umask is back as it was
	EXPECT_EQ(umask(old_mask), old_mask);
}

TEST(MkdirParents, Failures)
{
	temp_dir dir;
	std::string file = dir / "file";
	write_file(file, "");
	struct {
		const char *name;
		std::string path;
		int error;
	} cases[] = {
		{ "exists", dir.path(), EEXIST },
		{ "a file is in the way", file + "/sub", ENOTDIR },
		{ "a file is in the way deeper", file + "/sub/deeper", ENOTDIR },
	};
	log_capture log;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		errno = 0;
		EXPECT_EQ(mkdir_parents(c.path.c_str(), 0700), -1);
		EXPECT_EQ(errno, c.error);
	}
	EXPECT_TRUE(log.errors.empty());
}

TEST(MkdirParents, ChownsEveryCreatedDirectory)
{
	temp_dir dir;
	std::string top = dir / "x";
	// A gid of -1 tells chown() to leave the group alone, so the group stays the creator's.
	EXPECT_EQ(mkdir_parents_chown((top + "/y").c_str(), 0750,
				      TEST_UNPRIV_UID, (gid_t)-1), 0);
	for (const std::string &p : { top, top + "/y" }) {
		struct stat st;
		ASSERT_EQ(stat(p.c_str(), &st), 0);
		EXPECT_EQ(st.st_uid, TEST_UNPRIV_UID) << p;
		EXPECT_EQ(st.st_gid, getegid()) << p;
	}
}

TEST(MkdirParents, PermissionErrors)
{
	temp_dir dir;
	ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
	std::string target = dir / "a/b";

	// creating is refused; a chown to someone else would be refused and logged
	EXPECT_EQ(run_unprivileged([&]() {
		log_capture log;
		errno = 0;
		if (mkdir_parents(target.c_str(), 0700) != -1 || errno != EACCES)
			return 1;
		if (!log.errors.empty())
			return 2;
		return 0;
	}), 0);

	std::string open_dir = dir / "open";
	ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
	// mkdir() is subject to the umask: 022 would leave 0755, and the unprivileged user could not
	// create anything here.
	ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
	std::string sub = open_dir + "/sub";
	EXPECT_EQ(run_unprivileged([&]() {
		log_capture log;
		errno = 0;
		if (mkdir_parents_chown(sub.c_str(), 0700, 0, 0) != -1 ||
		    errno != EPERM)
			return 1;
		if (log.errors.size() != 1 ||
		    log.errors[0] != "chown(" + sub + ", 0, 0) failed: " +
		    strerror(EPERM))
			return 2;
		return 0;
	}), 0);
}

} // namespace
