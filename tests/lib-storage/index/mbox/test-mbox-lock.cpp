// mbox locking: the lock list settings, holder counts and lock ids, the downgrade of a
// write lock, waits against another process for each method ending in a timeout, and
// stale dot-locks.
#include "lib.h"
#include "file-dotlock.h"
#include "hostpid.h"
#include "unlink-directory.h"
#include "mbox-file.h"
#include "mbox-lock.h"
#include "mbox-fixture.h"

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

namespace {

enum holder_kind { HOLD_FCNTL_WRITE, HOLD_FCNTL_READ, HOLD_FLOCK, HOLD_LOCKF, HOLD_DOTLOCK };

// Another process holding a lock on an mbox file until released.
class lock_holder {
public:
	lock_holder(const std::string &path, holder_kind kind)
	{
		int ready[2], go[2];
		char c = 0;

		if (pipe(ready) < 0 || pipe(go) < 0)
			abort();
		pid = fork();
		if (pid == 0) {
			(void)close(ready[0]);
			(void)close(go[1]);
			_exit(hold(path, kind, ready[1], go[0]));
		}
		(void)close(ready[1]);
		(void)close(go[0]);
		go_fd = go[1];
		locked = read(ready[0], &c, 1) == 1;
		(void)close(ready[0]);
	}
	~lock_holder() { release(); }

	// Lets the other process release its lock and exit; its exit status.
	int release()
	{
		int status = 0;

		if (go_fd == -1)
			return 0;
		(void)close(go_fd);
		go_fd = -1;
		(void)waitpid(pid, &status, 0);
		return status;
	}

	bool locked = false;

private:
	static int hold(const std::string &path, holder_kind kind, int ready_fd, int go_fd)
	{
		struct dotlock *dotlock = NULL;
		struct flock fl;
		char c;
		int fd = open(path.c_str(), O_RDWR);

		if (fd == -1)
			return 2;
		memset(&fl, 0, sizeof(fl));
		fl.l_whence = SEEK_SET;
		switch (kind) {
		case HOLD_FCNTL_WRITE:
		case HOLD_FCNTL_READ:
			fl.l_type = kind == HOLD_FCNTL_WRITE ? F_WRLCK : F_RDLCK;
			if (fcntl(fd, F_SETLK, &fl) < 0)
				return 3;
			break;
		case HOLD_FLOCK:
			if (flock(fd, LOCK_EX | LOCK_NB) < 0)
				return 3;
			break;
		case HOLD_LOCKF:
			if (lockf(fd, F_TLOCK, 0) < 0)
				return 3;
			break;
		case HOLD_DOTLOCK: {
			struct dotlock_settings set;
			memset(&set, 0, sizeof(set));
			set.timeout = 1;
			set.stale_timeout = 120;
			if (file_dotlock_create(&set, path.c_str(), (enum dotlock_create_flags)0,
						&dotlock) <= 0)
				return 3;
			break;
		}
		}
		if (write(ready_fd, "", 1) != 1)
			return 4;
		(void)read(go_fd, &c, 1);
		if (dotlock != NULL)
			(void)file_dotlock_delete(&dotlock);
		return 0;
	}

	pid_t pid = -1;
	int go_fd = -1;
};

bool file_exists(const std::string &path)
{
	struct stat st;

	return stat(path.c_str(), &st) == 0;
}

}

class MboxLockTest : public MboxStorageTest {
protected:
	void SetUp() override
	{
		MboxStorageTest::SetUp();
		box = open_box("INBOX");
		ASSERT_NE(box, nullptr);
		mbox = (struct mbox_mailbox *)box;
	}
	void TearDown() override
	{
		if (box != NULL)
			mailbox_close(&box);
		MboxStorageTest::TearDown();
	}
	void set_locks(const char *read_locks, const char *write_locks,
		       const char *timeout = "1")
	{
		env.set("MBOX_READ_LOCKS", read_locks);
		env.set("MBOX_WRITE_LOCKS", write_locks);
		env.set("MBOX_LOCK_TIMEOUT", timeout);
		mbox_lock_settings_reset();
	}
	std::string dotlock_path() const { return inbox_path() + ".lock"; }

	struct mailbox *box = NULL;
	struct mbox_mailbox *mbox = NULL;
};

// Settings are read at the first lock; a bad combination ends the process.
TEST_F(MboxLockTest, LockListSettings)
{
	static const struct {
		const char *read, *write, *timeout;
		// NULL: accepted
		const char *fatal;
	} cases[] = {
		{ "fcntl", "fcntl dotlock", "1", NULL },
		{ "FCNTL", "DotLock FCNTL", "1", NULL },
		{ "", "dotlock fcntl", "1", NULL },
		{ "flock", "dotlock_try flock", "1", NULL },
		{ "", "", "1", NULL },
		{ "fcntl flock", "dotlock fcntl", "1",
		  "mbox read/write lock list settings are invalid\\. Lock ordering must be "
		  "the same with both, and write locks must contain all read locks" },
		{ "fcntl", "", "1", "mbox read/write lock list settings are invalid" },
		{ "fcntl dotlock", "dotlock fcntl", "1",
		  "mbox read/write lock list settings are invalid" },
		{ "fcntl", "fcntl fcntl", "1", "MBOX_WRITE_LOCKS: Duplicated value fcntl" },
		{ "fcntl", "dotlock nfslock", "1", "MBOX_WRITE_LOCKS: Invalid value nfslock" },
		{ "fcntl", "dotlock  fcntl", "1", "MBOX_WRITE_LOCKS: Invalid value \n" },
		{ "fcntl", "fcntl lockf", "1", "MBOX_WRITE_LOCKS: fcntl and lockf can't be used" },
		{ "lockf fcntl", "lockf fcntl", "1",
		  "MBOX_READ_LOCKS: fcntl and lockf can't be used" },
		{ "fcntl", "fcntl", "5s", "MBOX_LOCK_TIMEOUT: Invalid value 5s" },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.read) + " / " + c.write);
		set_locks(c.read, c.write, c.timeout);
		unsigned int lock_id;
		if (c.fatal != NULL) {
			EXPECT_EXIT((void)mbox_lock(mbox, F_WRLCK, &lock_id),
				    ::testing::ExitedWithCode(89), c.fatal);
			continue;
		}
		ASSERT_EQ(mbox_lock(mbox, F_WRLCK, &lock_id), 1)
			<< mail_storage_get_last_error(mstorage, NULL);
		EXPECT_EQ(mbox->mbox_lock_type, F_WRLCK);
		EXPECT_EQ(mbox_unlock(mbox, lock_id), 0);
		EXPECT_EQ(mbox->mbox_lock_type, F_UNLCK);
		EXPECT_FALSE(file_exists(dotlock_path()));
	}
}

// A write list that a dot-lock alone protects is accepted with a warning.
TEST_F(MboxLockTest, WriteListWithoutFileLockWarns)
{
	unsigned int lock_id;

	set_locks("", "dotlock");
	{
		log_capture log;
		ASSERT_EQ(mbox_lock(mbox, F_WRLCK, &lock_id), 1);
		ASSERT_EQ(log.errors.size(), 1u);
		EXPECT_NE(log.errors[0].find("MBOX_WRITE_LOCKS: without fcntl or flock"),
			  std::string::npos) << log.errors[0];
	}
	EXPECT_TRUE(file_exists(dotlock_path()));
	EXPECT_EQ(mbox_unlock(mbox, lock_id), 0);
	EXPECT_FALSE(file_exists(dotlock_path()));
}

// Nested holders count; ids tell the generation and the kind.
TEST_F(MboxLockTest, HolderCountsAndLockIds)
{
	unsigned int excl_id, shared_id, shared2_id;

	set_locks("fcntl", "dotlock fcntl");
	ASSERT_EQ(mbox_lock(mbox, F_WRLCK, &excl_id), 1);
	EXPECT_EQ(excl_id % 2, 1u);
	// a shared request while exclusive only counts, and gets the even id
	ASSERT_EQ(mbox_lock(mbox, F_RDLCK, &shared_id), 1);
	EXPECT_EQ(shared_id, excl_id - 1);
	EXPECT_EQ(mbox->mbox_excl_locks, 1u);
	EXPECT_EQ(mbox->mbox_shared_locks, 1u);
	EXPECT_TRUE(file_exists(dotlock_path()));
	EXPECT_EQ(fcntl_lock_seen_by_other(inbox_path()), F_WRLCK);

	// the last exclusive holder leaves: fcntl turns shared, the dot-lock goes
	EXPECT_EQ(mbox_unlock(mbox, excl_id), 0);
	EXPECT_EQ(mbox->mbox_lock_type, F_RDLCK);
	EXPECT_FALSE(file_exists(dotlock_path()));
	EXPECT_EQ(fcntl_lock_seen_by_other(inbox_path()), F_RDLCK);
	EXPECT_EQ(mbox->mbox_lock_id, shared_id);

	ASSERT_EQ(mbox_lock(mbox, F_RDLCK, &shared2_id), 1);
	EXPECT_EQ(shared2_id, shared_id);
	EXPECT_EQ(mbox_unlock(mbox, shared2_id), 0);
	EXPECT_EQ(mbox->mbox_lock_type, F_RDLCK);
	EXPECT_EQ(mbox_unlock(mbox, shared_id), 0);
	EXPECT_EQ(mbox->mbox_lock_type, F_UNLCK);
	EXPECT_EQ(fcntl_lock_seen_by_other(inbox_path()), F_UNLCK);
	// a new generation
	EXPECT_EQ(mbox->mbox_lock_id, shared_id + 2);
}

TEST_F(MboxLockTest, MisuseStopsTheProcess)
{
	unsigned int lock_id, id2;

	set_locks("fcntl", "dotlock fcntl");
	ASSERT_EQ(mbox_lock(mbox, F_RDLCK, &lock_id), 1);
	// no upgrade of a shared lock
	EXPECT_DEATH((void)mbox_lock(mbox, F_WRLCK, &id2), "assertion failed");
	ASSERT_EQ(mbox_unlock(mbox, lock_id), 0);
	// an id of an earlier generation
	EXPECT_DEATH((void)mbox_unlock(mbox, lock_id), "assertion failed");
	ASSERT_EQ(mbox_lock(mbox, F_RDLCK, &id2), 1);
	// an exclusive id where only shared holders are
	EXPECT_DEATH((void)mbox_unlock(mbox, id2 + 1), "assertion failed");
	EXPECT_EQ(mbox_unlock(mbox, id2), 0);
}

// Another process holds the method: the wait ends after MBOX_LOCK_TIMEOUT, then the lock
// is had once the other process lets go.
TEST_F(MboxLockTest, WaitsForAnotherProcessTimeOut)
{
	static const struct {
		const char *method;
		holder_kind holder;
		int lock_type;
	} cases[] = {
		{ "fcntl", HOLD_FCNTL_WRITE, F_RDLCK },
		{ "fcntl", HOLD_FCNTL_READ, F_WRLCK },
		{ "flock", HOLD_FLOCK, F_RDLCK },
		{ "lockf", HOLD_LOCKF, F_WRLCK },
		{ "dotlock", HOLD_DOTLOCK, F_WRLCK },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.method);
		unsigned int lock_id;

		set_locks(c.method, c.method);
		lock_holder other(inbox_path(), c.holder);
		ASSERT_TRUE(other.locked);

		time_t start = time(NULL);
		EXPECT_EQ(mbox_lock(mbox, c.lock_type, &lock_id), 0);
		time_t waited = time(NULL) - start;
		EXPECT_GE(waited, 1);
		EXPECT_LE(waited, 3);
		enum mail_error error;
		EXPECT_STREQ(mail_storage_get_last_error(mstorage, &error),
			     "Timeout while waiting for lock");
		EXPECT_EQ(error, MAIL_ERROR_TEMP);
		EXPECT_EQ(mbox->mbox_lock_type, F_UNLCK);

		EXPECT_EQ(other.release(), 0);
		ASSERT_EQ(mbox_lock(mbox, c.lock_type, &lock_id), 1);
		EXPECT_EQ(mbox_unlock(mbox, lock_id), 0);
	}
}

// A write lock list stops at the first method it cannot have and gives back the ones taken.
TEST_F(MboxLockTest, FailedListReleasesWhatItTook)
{
	unsigned int lock_id;

	set_locks("fcntl", "dotlock fcntl");
	lock_holder other(inbox_path(), HOLD_FCNTL_READ);
	ASSERT_TRUE(other.locked);
	EXPECT_EQ(mbox_lock(mbox, F_WRLCK, &lock_id), 0);
	EXPECT_FALSE(file_exists(dotlock_path()));
	EXPECT_EQ(mbox->mbox_dotlock, nullptr);
	// a shared lock goes along with the other reader
	ASSERT_EQ(mbox_lock(mbox, F_RDLCK, &lock_id), 1);
	EXPECT_EQ(mbox_unlock(mbox, lock_id), 0);
}

// The dot-lock of a process that is gone is taken over at once.
TEST_F(MboxLockTest, StaleDotlockOfDeadProcess)
{
	unsigned int lock_id;
	struct utimbuf old_times;

	set_locks("fcntl", "dotlock fcntl", "5");
	pid_t pid = fork();
	if (pid == 0)
		_exit(0);
	ASSERT_EQ(waitpid(pid, NULL, 0), pid);
	write_file(dotlock_path(), std::to_string(pid) + ":" + my_hostname);
	old_times.actime = old_times.modtime = time(NULL) - 10;
	ASSERT_EQ(utime(dotlock_path().c_str(), &old_times), 0);

	time_t start = time(NULL);
	ASSERT_EQ(mbox_lock(mbox, F_WRLCK, &lock_id), 1)
		<< mail_storage_get_last_error(mstorage, NULL);
	EXPECT_LE(time(NULL) - start, 2);
	EXPECT_EQ(read_file(dotlock_path()), std::string(my_pid) + ":" + my_hostname);
	EXPECT_EQ(mbox_unlock(mbox, lock_id), 0);
	EXPECT_FALSE(file_exists(dotlock_path()));
}

// Locking finds a file that was replaced and locks the new one.
TEST_F(MboxLockTest, ReplacedFileIsReopened)
{
	unsigned int lock_id;
	struct stat st;

	set_locks("fcntl", "fcntl");
	ASSERT_EQ(mbox_lock(mbox, F_RDLCK, &lock_id), 1);
	ino_t old_ino = mbox->mbox_ino;
	EXPECT_EQ(mbox_unlock(mbox, lock_id), 0);

	write_file(root + "/new", "");
	ASSERT_EQ(rename((root + "/new").c_str(), inbox_path().c_str()), 0);
	ASSERT_EQ(stat(inbox_path().c_str(), &st), 0);
	ASSERT_NE(st.st_ino, old_ino);

	ASSERT_EQ(mbox_lock(mbox, F_WRLCK, &lock_id), 1);
	EXPECT_EQ(mbox->mbox_ino, st.st_ino);
	EXPECT_EQ(fcntl_lock_seen_by_other(inbox_path()), F_WRLCK);
	EXPECT_EQ(mbox_unlock(mbox, lock_id), 0);
}

// A mailbox kept locked holds the dot-lock from opening to closing.
TEST_F(MboxLockTest, KeepLockedHoldsTheLockWhileOpen)
{
	mailbox_close(&box);
	set_locks("fcntl", "dotlock fcntl");

	box = open_box("INBOX", MAILBOX_OPEN_KEEP_LOCKED);
	ASSERT_NE(box, nullptr);
	mbox = (struct mbox_mailbox *)box;
	EXPECT_NE(mbox->mbox_global_lock_id, 0u);
	EXPECT_NE(mbox->keep_lock_to, nullptr);
	EXPECT_TRUE(file_exists(dotlock_path()));
	EXPECT_EQ(mbox_dotlock_touch(mbox), 0);
	mailbox_close(&box);
	EXPECT_FALSE(file_exists(dotlock_path()));

	// when the lock cannot be had, the open fails
	lock_holder other(inbox_path(), HOLD_DOTLOCK);
	ASSERT_TRUE(other.locked);
	EXPECT_EQ(mailbox_open(mstorage, "INBOX", NULL, MAILBOX_OPEN_KEEP_LOCKED), nullptr);
	EXPECT_STREQ(mail_storage_get_last_error(mstorage, NULL),
		     "Timeout while waiting for lock");
}

// In a directory where no lock file can be made, "dotlock_try" goes on without one and
// "dotlock" fails.
TEST_F(MboxLockTest, DotlockTryWithoutWritableDirectory)
{
	static const struct {
		const char *write_locks;
		int ret;
	} cases[] = {
		{ "dotlock_try fcntl", 1 },
		{ "dotlock fcntl", -1 },
	};
	char tmpl[] = "/tmp/filtrun-mbox-nodir.XXXXXX";
	struct passwd *pw = getpwnam("nobody");

	if (pw == NULL)
		GTEST_SKIP() << "no user nobody";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	std::string dir = tmpl;
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	write_file(dir + "/box", "");
	ASSERT_EQ(chown((dir + "/box").c_str(), pw->pw_uid, pw->pw_gid), 0);

	for (const auto &c : cases) {
		SCOPED_TRACE(c.write_locks);
		set_locks("fcntl", c.write_locks);
		pid_t pid = fork();
		if (pid == 0) {
			if (setgid(pw->pw_gid) < 0 || setuid(pw->pw_uid) < 0)
				_exit(10);
			log_capture log;
			const char *error;
			struct mail_storage *st = create_mbox("mbox:" + dir, &error);
			struct mailbox *other = st == NULL ? NULL :
				mailbox_open(st, "box", NULL, (enum mailbox_open_flags)0);
			if (other == NULL)
				_exit(11);
			unsigned int lock_id;
			int ret = mbox_lock((struct mbox_mailbox *)other, F_WRLCK, &lock_id);
			if (ret > 0 && fcntl_lock_seen_by_other(dir + "/box") != F_WRLCK)
				_exit(12);
			_exit(ret == c.ret ? 0 : 13);
		}
		int status;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	}
	EXPECT_FALSE(file_exists(dir + "/box.lock"));
	(void)unlink_directory(dir.c_str(), true);
}
