// Tests of deleting directory trees: link targets survive, the directory itself may stay,
// a missing directory is success, and refusals and permission errors are reported.
#include "lib.h"
#include "unlink-directory.h"

#include "file-fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// SetUp() builds a small tree holding nested directories, a hidden file, a FIFO and a symbolic
// link to a sibling directory. The tests call unlink_directory() on it or on a path in or beside
// it, then compare the return value, errno and what is left on disk. The file kept outside the
// tree shows whether the link was followed.
class UnlinkDirectoryTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The unprivileged run in PermissionErrorIsReported must be able to enter this directory,
		// or it ends at chdir() with 4.
		ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
		tree = dir / "tree";
		outside = dir / "outside";
		ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
		write_file(outside + "/keep", "kept");

		// tree/{f1, d1/{f2, d2/{f3, .hidden}}, link -> outside, fifo}
		ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
		write_file(tree + "/f1", "1");
		ASSERT_EQ(mkdir((tree + "/d1").c_str(), 0755), 0);
		write_file(tree + "/d1/f2", "2");
		ASSERT_EQ(mkdir((tree + "/d1/d2").c_str(), 0755), 0);
		write_file(tree + "/d1/d2/f3", "3");
		write_file(tree + "/d1/d2/.hidden", "h");
		ASSERT_EQ(symlink(outside.c_str(), (tree + "/link").c_str()), 0);
		ASSERT_EQ(mkfifo((tree + "/fifo").c_str(), 0600), 0);
	}

	static bool exists(const std::string &path)
	{
		struct stat st;
		// lstat() examines a symbolic link itself, so a link counts as existing even if its target
		// is gone.
		return lstat(path.c_str(), &st) == 0;
	}

	static std::string cwd()
	{
		char buf[PATH_MAX];
		return getcwd(buf, sizeof(buf)) == NULL ? "" : buf;
	}

	temp_dir dir;
	std::string tree, outside;
};

TEST_F(UnlinkDirectoryTest, DeletesTheTreeButNotLinkTargets)
{
	std::string before = cwd();

	EXPECT_EQ(unlink_directory(tree.c_str(), true), 0);
	EXPECT_FALSE(exists(tree));
	EXPECT_EQ(read_file(outside + "/keep"), "kept");
	EXPECT_EQ(cwd(), before);
}

TEST_F(UnlinkDirectoryTest, CanKeepTheDirectoryItself)
{
	EXPECT_EQ(unlink_directory(tree.c_str(), false), 0);
	EXPECT_TRUE(exists(tree));
	// rmdir() fails on a directory with entries, so success proves that even the nested .hidden
	// file was removed.
	EXPECT_EQ(rmdir(tree.c_str()), 0) << "not empty";
}

TEST_F(UnlinkDirectoryTest, MissingDirectoryIsSuccess)
{
	EXPECT_EQ(unlink_directory((dir / "missing").c_str(), true), 0);
}

TEST_F(UnlinkDirectoryTest, RefusesWhatIsNoDirectory)
{
	struct {
		const char *name;
		std::string path;
		int error;
	} cases[] = {
		{ "symbolic link", tree + "/link", ENOTDIR },
		{ "file", tree + "/f1", ENOTDIR },
		// opening it must not wait for a writer
		{ "FIFO", tree + "/fifo", ENOTDIR },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Cleared so that an ENOTDIR left by the previous case cannot satisfy the check below.
		errno = 0;
		EXPECT_EQ(unlink_directory(c.path.c_str(), true), -1);
		EXPECT_EQ(errno, c.error);
		EXPECT_TRUE(exists(c.path));
	}
	EXPECT_EQ(read_file(outside + "/keep"), "kept");
}

TEST_F(UnlinkDirectoryTest, PermissionErrorIsReported)
{
	std::string tree_path = tree;
	std::string start = dir.path();
	// Each nonzero result names the step that failed: 4 for chdir(), 1 for an unexpected return
	// value, 2 for the wrong errno, 3 for a changed working directory.
	EXPECT_EQ(run_unprivileged([&]() {
		if (chdir(start.c_str()) < 0)
			return 4;
		std::string before = cwd();
		errno = 0;
		if (unlink_directory(tree_path.c_str(), true) != -1)
			return 1;
		if (errno != EACCES)
			return 2;
		return cwd() == before ? 0 : 3;
	}), 0);
	EXPECT_TRUE(exists(tree + "/d1/d2/f3"));
}

} // namespace
