// Tests of the NFS workarounds on a local file system: the safe calls answer as the plain ones,
// links made despite EEXIST are recognised, and flushes keep owners and are silent on missing paths.
#include "lib.h"
#include "nfs-workarounds.h"

#include "file-fixture.h"
#include "istream-fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs the NFS helpers on a file that SetUp writes into a fresh temp_dir for each test. Most
// expectations are those of the plain system calls; the rest cover what the helpers add, such as
// the panic on O_CREAT and the link count check. log_capture collects error lines so that silence
// can be tested, and child processes supply the view of another user or another lock owner.
class NfsWorkaroundsTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		file = dir / "file";
		write_file(file, "content");
	}

	temp_dir dir;
	std::string file;
};

TEST_F(NfsWorkaroundsTest, SafeCallsAnswerAsThePlainOnes)
{
	struct stat st;
	std::string link_path = dir / "symlink";
	ASSERT_EQ(symlink(file.c_str(), link_path.c_str()), 0);

	int fd = nfs_safe_open(file.c_str(), O_RDONLY);
	EXPECT_GE(fd, 0);
	close(fd);
	// stat() follows the symlink to the regular file and lstat() reports the link itself, so the
	// pair shows that the two wrappers are not mixed up.
	EXPECT_EQ(nfs_safe_stat(link_path.c_str(), &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(nfs_safe_lstat(link_path.c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));

	std::string missing = dir / "missing";
	errno = 0;
	EXPECT_EQ(nfs_safe_open(missing.c_str(), O_RDONLY), -1);
	EXPECT_EQ(errno, ENOENT);
	errno = 0;
	EXPECT_EQ(nfs_safe_stat(missing.c_str(), &st), -1);
	EXPECT_EQ(errno, ENOENT);
	errno = 0;
	EXPECT_EQ(nfs_safe_lstat(missing.c_str(), &st), -1);
	EXPECT_EQ(errno, ENOENT);
}

TEST_F(NfsWorkaroundsTest, OpenWithCreatePanics)
{
	// The helper has no mode parameter, which creating a file would need, so the flag is treated
	// as a caller's error.
	EXPECT_DEATH((void)nfs_safe_open(file.c_str(), O_RDWR | O_CREAT),
		     "Panic: file nfs-workarounds.cpp: line [0-9]+ \\(nfs_safe_open\\): "
		     "assertion failed: \\(\\(flags & O_CREAT\\) == 0\\)");
}

TEST_F(NfsWorkaroundsTest, LinkRecognisesALinkMadeDespiteEexist)
{
	std::string other = dir / "other";
	std::string new_path = dir / "new";
	write_file(other, "other");
	struct {
		const char *name;
		const char *existing; // what new_path already is
		// True says that the source had a single link before the call. Only then does a count of 2
		// after EEXIST prove that the link is our own; with false the same count proves nothing,
		// and the error stands.
		bool links1;
		int ret, error;
	} cases[] = {
		{ "new link", NULL, true, 0, 0 },
		{ "link count grew from 1 to 2", "link", true, 0, 0 },
		{ "same count: another file", "other", true, -1, EEXIST },
		{ "counted before: no change", "link", false, -1, EEXIST },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		(void)unlink(new_path.c_str());
		// With new_path gone, file is back to one link. Linking it here raises the count to 2, the
		// state left by a link() that succeeded on the server but was answered with EEXIST.
		// Linking other leaves the count of file at 1.
		if (c.existing != NULL) {
			const std::string &target =
				strcmp(c.existing, "link") == 0 ? file : other;
			ASSERT_EQ(link(target.c_str(), new_path.c_str()), 0);
		}
		errno = 0;
		EXPECT_EQ(nfs_safe_link(file.c_str(), new_path.c_str(), c.links1),
			  c.ret);
		if (c.ret < 0) {
			EXPECT_EQ(errno, c.error);
		}
	}

	errno = 0;
	EXPECT_EQ(nfs_safe_link((dir / "missing").c_str(), (dir / "x").c_str(),
				false), -1);
	EXPECT_EQ(errno, ENOENT);
}

TEST_F(NfsWorkaroundsTest, FlushesKeepOwnersAndLogNothingForMissingPaths)
{
	struct stat before, after;
	// An owner other than the test's own user makes a flush that changed the owner visible. Giving
	// a file away takes root.
	ASSERT_EQ(chown(file.c_str(), TEST_UNPRIV_UID, TEST_UNPRIV_GID), 0);
	ASSERT_EQ(stat(file.c_str(), &before), 0);

	log_capture log;
	nfs_flush_attr_cache_maybe_locked(file.c_str());
	nfs_flush_attr_cache_unlocked(file.c_str());
	nfs_flush_file_handle_cache(file.c_str());
	nfs_flush_attr_cache_maybe_locked((dir / "missing/deeper").c_str());
	nfs_flush_attr_cache_unlocked((dir / "missing").c_str());
	EXPECT_TRUE(nfs_flush_attr_cache_fd_locked(file.c_str(), -1));
	// errors[0] is evaluated only when the check fails, and then the list has an entry.
	EXPECT_TRUE(log.errors.empty()) << log.errors[0];

	ASSERT_EQ(stat(file.c_str(), &after), 0);
	EXPECT_EQ(after.st_uid, before.st_uid);
	EXPECT_EQ(after.st_gid, before.st_gid);
}

TEST_F(NfsWorkaroundsTest, ChownRefusedToAnOtherUserIsIgnored)
{
	// owned by root: the unprivileged user may not chown it
	ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
	ASSERT_EQ(chmod(file.c_str(), 0644), 0);
	EXPECT_EQ(run_unprivileged([&]() {
		log_capture log;
		nfs_flush_attr_cache_maybe_locked(file.c_str());
		return log.errors.empty() ? 0 : 1;
	}), 0);
}

TEST_F(NfsWorkaroundsTest, ReadCacheFlushLocksAndUnlocks)
{
	int fd = open(file.c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	log_capture log;
	nfs_flush_read_cache_unlocked(file.c_str(), fd);
	nfs_flush_read_cache_locked(file.c_str(), fd);
	EXPECT_TRUE(log.errors.empty());
	// another process sees no lock left behind
	EXPECT_EQ(run_in_child([&]() {
		// F_GETLK does not report the caller's own locks, so another process has to ask. A write
		// lock conflicts with read and write locks alike, and the zero length covers the whole
		// file; F_UNLCK means that nothing conflicts.
		struct flock fl = {};
		fl.l_type = F_WRLCK;
		fl.l_whence = SEEK_SET;
		return fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type == F_UNLCK ? 0 : 1;
	}, false), 0);
	// Closing a descriptor drops the process's fcntl locks on the file, so the check for leftovers
	// had to come first.
	close(fd);

	// a read lock needs a descriptor open for reading
	int wr_fd = open(file.c_str(), O_WRONLY);
	ASSERT_GE(wr_fd, 0);
	nfs_flush_read_cache_unlocked(file.c_str(), wr_fd);
	close(wr_fd);
	// The same log was empty after the successful flushes, so the single entry comes from the
	// write-only descriptor.
	ASSERT_EQ(log.errors.size(), 1U);
	EXPECT_EQ(log.errors[0], "nfs_flush_fcntl: fcntl(" + file +
		  ", F_RDLCK) failed: " + strerror(EBADF));
}

} // namespace
