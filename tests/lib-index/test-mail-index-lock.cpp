// Locking of the index file: counted lock ids over one file lock, exclusive locks only tried
// (upgraded while the log is locked), the dot-lock method, stale ids, and the shared lock's
// timeout through the lock seam.
#include "mail-index-fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Fixture for lock tests on a one-record index. They compare the lock state kept in the index
// struct with what a second process can really lock, since either one could be wrong while the
// other looks right.
class MailIndexLockTest : public ::testing::Test {
protected:
	temp_dir dir;
	struct mail_index *index = NULL;

	void open_index(enum file_lock_method method = FILE_LOCK_METHOD_FCNTL)
	{
		index_file_builder b;
		b.add_record(1);
		write_file(dir / "pelmora.index", b.bytes());
		index = mail_index_alloc(dir.path().c_str(), TEST_INDEX_PREFIX);
		// The assertions here leave only this helper, not the calling test, although the failure
		// is still recorded.
		ASSERT_EQ(mail_index_open(index, MAIL_INDEX_OPEN_FLAG_CREATE, method), 1);
		ASSERT_NE(index->fd, -1);
	}
	void TearDown() override
	{
		if (index != NULL)
			mail_index_free(&index);
	}
	// Whether another process can take this lock on the index file now.
	bool other_process_can_lock(short type)
	{
		// fcntl locks belong to a process, so a second descriptor in this one would never conflict
		// with them. A child has to try.
		pid_t pid = fork();
		if (pid == 0) {
			int fd = open((dir / "pelmora.index").c_str(), O_RDWR);
			struct flock fl = {};
			fl.l_type = type;
			fl.l_whence = SEEK_SET;
			// _exit() skips destructors, so the child doesn't clean up the parent's temporary
			// directory. A file that can't be opened counts as not lockable.
			_exit(fd != -1 && fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1);
		}
		int status;
		waitpid(pid, &status, 0);
		return WIFEXITED(status) && WEXITSTATUS(status) == 0;
	}
};

TEST_F(MailIndexLockTest, SharedLocksAreCounted)
{
	open_index();
	unsigned int counter = index->lock_id_counter;
	unsigned int id1, id2;
	ASSERT_EQ(mail_index_lock_shared(index, &id1), 0);
	// The counter goes up by 2 when the file lock is taken and by 2 again when it is fully
	// released, hence counter + 4 further down. That is what makes an old id stale.
	EXPECT_EQ(id1, counter + 2);
	EXPECT_EQ(index->lock_type, F_RDLCK);
	struct file_lock *file_lock = index->file_lock;
	// A second shared lock only raises the count; the file lock and the id are those of the first.
	ASSERT_EQ(mail_index_lock_shared(index, &id2), 0);
	EXPECT_EQ(id2, id1);
	EXPECT_EQ(index->file_lock, file_lock);
	EXPECT_EQ(index->shared_lock_count, 2u);
	EXPECT_TRUE(mail_index_is_locked(index, id1));
	EXPECT_FALSE(other_process_can_lock(F_WRLCK));
	EXPECT_TRUE(other_process_can_lock(F_RDLCK));

	mail_index_unlock(index, &id2);
	EXPECT_EQ(id2, 0u);
	EXPECT_NE(index->file_lock, nullptr);
	// Unlocking sets the caller's id to 0, so a copy is needed to try the stale value later.
	unsigned int old_id = id1;
	mail_index_unlock(index, &id1);
	EXPECT_EQ(index->file_lock, nullptr);
	EXPECT_EQ(index->lock_type, F_UNLCK);
	EXPECT_EQ(index->lock_id_counter, counter + 4);
	EXPECT_TRUE(other_process_can_lock(F_WRLCK));

	// a released id never matches again, and unlocking it does nothing
	EXPECT_FALSE(mail_index_is_locked(index, old_id));
	ASSERT_EQ(mail_index_lock_shared(index, &id1), 0);
	mail_index_unlock(index, &old_id);
	// Had the stale id been accepted, the count would now be 0 and the new lock gone.
	EXPECT_EQ(index->shared_lock_count, 1u);
	mail_index_unlock(index, &id1);
}

TEST_F(MailIndexLockTest, ExclusiveLocks)
{
	open_index();
	unsigned int excl, excl2, shared;
	ASSERT_EQ(mail_index_try_lock_exclusive(index, &excl), 1);
	// Exclusive ids are odd and the shared id of the same lock is the even number just below, so
	// the lowest bit tells them apart.
	EXPECT_EQ(excl % 2, 1u);
	EXPECT_EQ(index->lock_type, F_WRLCK);
	EXPECT_FALSE(other_process_can_lock(F_RDLCK));
	ASSERT_EQ(mail_index_try_lock_exclusive(index, &excl2), 1);
	EXPECT_EQ(excl2, excl);
	EXPECT_EQ(mail_index_lock_shared(index, &shared), 0);
	EXPECT_EQ(shared, excl - 1);
	// The exclusive lock is counted as well: it was taken twice, and the file lock is downgraded
	// after the second release.
	mail_index_unlock(index, &excl2);
	mail_index_unlock(index, &excl);
	// the shared lock remains: the file lock turns back to a read lock
	EXPECT_EQ(index->lock_type, F_RDLCK);
	EXPECT_TRUE(other_process_can_lock(F_RDLCK));
	EXPECT_FALSE(other_process_can_lock(F_WRLCK));
	mail_index_unlock(index, &shared);
	EXPECT_EQ(index->lock_type, F_UNLCK);
}

TEST_F(MailIndexLockTest, UpgradeOnlyUnderTheLogLock)
{
	open_index();
	unsigned int shared, excl;
	ASSERT_EQ(mail_index_lock_shared(index, &shared), 0);
	EXPECT_EQ(mail_index_try_lock_exclusive(index, &excl), 0);
	// Setting the flag is enough for the upgrade to be tried; no log lock is really taken, so the
	// flag is reset before the index is freed.
	index->log_locked = true;
	ASSERT_EQ(mail_index_try_lock_exclusive(index, &excl), 1);
	EXPECT_FALSE(other_process_can_lock(F_RDLCK));
	mail_index_unlock(index, &excl);
	mail_index_unlock(index, &shared);
	index->log_locked = false;
}

TEST_F(MailIndexLockTest, ExclusiveNeverWaitsForAnotherProcess)
{
	open_index();
	// The child writes to the first pipe once it has tried for its read lock and then blocks on
	// the second, which keeps it and its lock alive during the attempt below.
	int ready[2], done[2];
	ASSERT_EQ(pipe(ready), 0);
	ASSERT_EQ(pipe(done), 0);
	pid_t pid = fork();
	if (pid == 0) {
		int fd = open((dir / "pelmora.index").c_str(), O_RDWR);
		struct flock fl = {};
		fl.l_type = F_RDLCK;
		fl.l_whence = SEEK_SET;
		(void)fcntl(fd, F_SETLK, &fl);
		(void)write(ready[1], "x", 1);
		char c;
		(void)read(done[0], &c, 1);
		_exit(0);
	}
	char c;
	ASSERT_EQ(read(ready[0], &c, 1), 1);
	unsigned int excl = 0;
	EXPECT_EQ(mail_index_try_lock_exclusive(index, &excl), 0);
	EXPECT_EQ(index->lock_type, F_UNLCK);
	ASSERT_EQ(write(done[1], "x", 1), 1);
	waitpid(pid, NULL, 0);
	for (int fd : { ready[0], ready[1], done[0], done[1] })
		close(fd);
}

TEST_F(MailIndexLockTest, DotlockMethodNeverLocksTheFile)
{
	open_index(FILE_LOCK_METHOD_DOTLOCK);
	unsigned int shared, excl;
	unsigned int counter = index->lock_id_counter;
	ASSERT_EQ(mail_index_lock_shared(index, &shared), 0);
	// Taking the lock leaves the counter alone here, as there is no file lock behind it; the
	// release still raises it by 2, so the id goes stale as usual.
	EXPECT_EQ(shared, counter);
	EXPECT_EQ(index->lock_type, F_RDLCK);
	EXPECT_EQ(index->file_lock, nullptr);
	EXPECT_EQ(mail_index_try_lock_exclusive(index, &excl), 0);
	EXPECT_TRUE(other_process_can_lock(F_WRLCK));
	mail_index_unlock(index, &shared);
	EXPECT_EQ(index->lock_type, F_UNLCK);
	EXPECT_EQ(index->lock_id_counter, counter + 2);
}

// Replaces the waiting lock call: returning 0 with EAGAIN is treated as a timeout, so the test
// doesn't have to wait out the 120 seconds it checks for.
int timeout_lock(int, const char *, int, enum file_lock_method, unsigned int timeout_secs,
		 struct file_lock **)
{
	EXPECT_EQ(timeout_secs, 120u);
	errno = EAGAIN;
	return 0;
}

TEST_F(MailIndexLockTest, SharedLockTimeout)
{
	open_index();
	index_log_capture log;
	auto saved = mail_index_io;
	mail_index_io.wait_lock = timeout_lock;
	unsigned int id = 0;
	EXPECT_EQ(mail_index_lock_shared(index, &id), -1);
	// mail_index_io is global, so it is restored before the results are checked. The check made
	// while it is replaced is not a fatal one, so this line is reached even if that fails.
	mail_index_io = saved;
	EXPECT_TRUE(index->index_lock_timeout);
	EXPECT_STREQ(mail_index_get_error_message(index),
		     ("Timeout while waiting for shared lock for index file " +
		      (dir / "pelmora.index")).c_str());
	EXPECT_EQ(index->lock_type, F_UNLCK);
	mail_index_reset_error(index);
	EXPECT_FALSE(index->index_lock_timeout);
}

TEST_F(MailIndexLockTest, LockFdOfAnInMemoryIndex)
{
	index = mail_index_alloc(NULL, TEST_INDEX_PREFIX);
	// A non-NULL marker that is never followed; it shows that the call itself sets the pointer to
	// NULL. With fd -1 a real attempt to lock would fail.
	struct file_lock *lock = (struct file_lock *)1;
	EXPECT_EQ(mail_index_lock_fd(index, "x", -1, F_WRLCK, 0, &lock), 1);
	EXPECT_EQ(lock, nullptr);
}

}
