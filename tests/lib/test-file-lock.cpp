// Tests of whole-file fcntl and flock locks against a lock held by another process.
// Waits use timeouts of one or a few seconds through the alarm.
#include "lib.h"
#include "file-lock.h"
#include "lib-signals.h"
#include "file-fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <sys/file.h>
#include <sys/time.h>
#include <sys/wait.h>

namespace {

// The file stays on disk, empty, after the close. Each user then opens it by path for itself, and
// TearDown() unlinks it.
std::string temp_file_path()
{
	char tmpl[] = "/tmp/test-file-lock.XXXXXX";
	int fd = mkstemp(tmpl);
	EXPECT_NE(fd, -1);
	close(fd);
	return tmpl;
}

// Another process that opens the file itself (flock locks follow the open
// file, fcntl locks the process) and takes a lock without the library.
class LockHolder {
public:
	// hold_msecs 0: until release() is called.
	LockHolder(const std::string &path, int lock_type,
		   enum file_lock_method method, unsigned int hold_msecs = 0)
	{
		// The ready pipe carries one status byte from child to parent. Nothing is written to the
		// release pipe: closing its write end is the signal.
		int ready[2], release[2];

		if (pipe(ready) < 0 || pipe(release) < 0)
			abort();
		pid = fork();
		if (pid == 0) {
			close(ready[0]);
			// If the child kept its own copy of the write end, its read() on release[0] would
			// never see end of file and it would not exit.
			close(release[1]);
			// The status is sent after the attempt, so once the constructor returns the lock is
			// either held or refused, and tests need no sleep before using it.
			char status = take(path, lock_type, method) ? 'y' : 'n';
			if (write(ready[1], &status, 1) != 1)
				_exit(2);
			if (hold_msecs != 0)
				usleep(hold_msecs * 1000);
			else
				(void)read(release[0], &status, 1);
			// _exit() skips the exit handlers and stdio buffers the child inherited from the test
			// process.
			_exit(0);
		}
		// With the parent's write end closed, a child that dies before reporting gives read() an
		// end of file instead of blocking it, and locked becomes false.
		close(ready[1]);
		close(release[0]);
		release_fd = release[1];
		char status = 'n';
		locked = read(ready[0], &status, 1) == 1 && status == 'y';
		close(ready[0]);
	}
	~LockHolder() { release(); }

	void release()
	{
		// A pid of -1 marks a finished holder, so the destructor may follow an explicit release().
		if (pid == -1)
			return;
		// The close has to come before waitpid(), as the child waits for it. Once waitpid()
		// returns, the child is gone and its lock with it.
		close(release_fd);
		int status;
		waitpid(pid, &status, 0);
		pid = -1;
	}

	// Whether another process can take the lock at once.
	static bool can_take(const std::string &path, int lock_type,
			     enum file_lock_method method)
	{
		// The probe needs its own process because fcntl locks of one process do not conflict with
		// each other. A lock it gets ends with the child, so probing leaves nothing behind.
		pid_t child = fork();
		if (child == 0)
			_exit(take(path, lock_type, method) ? 0 : 1);
		int status;
		waitpid(child, &status, 0);
		return WIFEXITED(status) && WEXITSTATUS(status) == 0;
	}

	bool locked;

private:
	pid_t pid;
	int release_fd;

	// The descriptor is not closed here, since closing it would drop the lock. The lock therefore
	// lasts until the calling child exits.
	static bool take(const std::string &path, int lock_type,
			 enum file_lock_method method)
	{
		// fcntl needs a readable descriptor for a read lock and a writable one for a write lock,
		// so O_RDWR serves both.
		int fd = open(path.c_str(), O_RDWR);
		if (fd == -1)
			return false;
		if (method == FILE_LOCK_METHOD_FLOCK)
			return flock(fd, (lock_type == F_RDLCK ? LOCK_SH : LOCK_EX) |
				     LOCK_NB) == 0;
		struct flock fl;
		memset(&fl, 0, sizeof(fl));
		fl.l_type = lock_type;
		// With l_start and l_len left at zero the range runs from the first byte to the end of the
		// file, however far it grows.
		fl.l_whence = SEEK_SET;
		return fcntl(fd, F_SETLK, &fl) == 0;
	}
};

class FileLockTest : public ::testing::TestWithParam<enum file_lock_method> {
protected:
	static void SetUpTestSuite()
	{
		// The fixture serves several suites through its aliases, and this function runs for each
		// of them. The flag limits the signal setup to once per process.
		static bool signals_set = false;

		// the alarm must interrupt the wait instead of killing us
		if (!signals_set)
			lib_signals_ignore(SIGALRM, false);
		signals_set = true;
	}

	void SetUp() override
	{
		path = temp_file_path();
		fd = open(path.c_str(), O_RDWR);
		ASSERT_NE(fd, -1);
	}
	void TearDown() override
	{
		// The unlock needs the descriptor, so it comes before the close. Tests that already
		// unlocked or freed the lock have NULL here.
		if (lock != NULL)
			file_unlock(&lock);
		close(fd);
		unlink(path.c_str());
	}

	std::string path;
	int fd = -1;
	struct file_lock *lock = NULL;
};

// The steady clock does not jump when the system time is set, so the limits in the tests hold.
long elapsed_msecs(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(
		std::chrono::steady_clock::now() - start).count();
}

TEST_P(FileLockTest, WriteLockedElsewhereRefusesBothTypes)
{
	LockHolder holder(path, F_WRLCK, GetParam());
	ASSERT_TRUE(holder.locked);

	// A return of 0 means that somebody else holds the lock, as opposed to -1 for an error. A
	// write lock keeps readers out too, so both types get 0.
	EXPECT_EQ(file_try_lock(fd, path.c_str(), F_WRLCK, GetParam(), &lock), 0);
	EXPECT_EQ(lock, nullptr);
	EXPECT_EQ(file_try_lock(fd, path.c_str(), F_RDLCK, GetParam(), &lock), 0);
	EXPECT_EQ(lock, nullptr);
}

TEST_P(FileLockTest, WaitRunsOutOfTime)
{
	LockHolder holder(path, F_WRLCK, GetParam());
	ASSERT_TRUE(holder.locked);

	auto start = std::chrono::steady_clock::now();
	errno = 0;
	EXPECT_EQ(file_wait_lock(fd, path.c_str(), F_WRLCK, GetParam(), 1, &lock), 0);
	// errno is saved at once, before the clock and the checks can change it.
	int wait_errno = errno;
	long msecs = elapsed_msecs(start);
	EXPECT_EQ(lock, nullptr);
	// The timeout is one second: 500 ms or more shows that the call really waited, and the high
	// upper limit leaves room for a slow machine.
	EXPECT_GE(msecs, 500);
	EXPECT_LT(msecs, 10000);
	// the alarm must not stay armed
	EXPECT_EQ(alarm(0), 0u);
	if (GetParam() == FILE_LOCK_METHOD_FCNTL) {
		EXPECT_EQ(wait_errno, EAGAIN);
	}
}

// The wait's alarm is its own: an interval timer of the process (as a fuzzer's time limit)
// keeps running through it.
TEST_P(FileLockTest, WaitLeavesTheProcessTimerAlone)
{
	LockHolder holder(path, F_WRLCK, GetParam());
	ASSERT_TRUE(holder.locked);

	struct itimerval timer = {}, left = {};
	// On Linux alarm() and ITIMER_REAL are the same timer, so a wait using alarm() would leave the
	// interval at 0. Untouched, about 99 of the 100 seconds remain after the one-second wait.
	timer.it_value.tv_sec = 100;
	timer.it_interval.tv_sec = 100;
	ASSERT_EQ(setitimer(ITIMER_REAL, &timer, NULL), 0);
	EXPECT_EQ(file_wait_lock(fd, path.c_str(), F_WRLCK, GetParam(), 1, &lock), 0);
	ASSERT_EQ(getitimer(ITIMER_REAL, &left), 0);
	// A zero it_value disarms the timer, which would otherwise raise SIGALRM during later tests.
	memset(&timer, 0, sizeof(timer));
	ASSERT_EQ(setitimer(ITIMER_REAL, &timer, NULL), 0);
	EXPECT_GE(left.it_value.tv_sec, 90);
	EXPECT_EQ(left.it_interval.tv_sec, 100);
}

// A termination signal ends a wait at once, and makes later waits fail without waiting.
TEST_P(FileLockTest, KillSignalEndsTheWait)
{
	LockHolder holder(path, F_WRLCK, GetParam());
	ASSERT_TRUE(holder.locked);
	EXPECT_EQ(run_killed_during([this] {
		auto start = std::chrono::steady_clock::now();
		int ret = file_wait_lock(fd, path.c_str(), F_WRLCK, GetParam(), 20, &lock);
		// The timeout is 20 seconds, so returning within 5 shows that the signal ended the wait.
		// The lambda folds its checks into one result, with 0 for success.
		bool ok = ret == -1 && errno == EINTR && elapsed_msecs(start) < 5000;
		start = std::chrono::steady_clock::now();
		ret = file_wait_lock(fd, path.c_str(), F_WRLCK, GetParam(), 20, &lock);
		ok = ok && ret == -1 && errno == EINTR && elapsed_msecs(start) < 1000;
		return ok ? 0 : 1;
	}), 0);
}

TEST_P(FileLockTest, WaitGetsLockReleasedMeanwhile)
{
	// The holder exits by itself after 300 ms, well inside the five-second wait below.
	LockHolder holder(path, F_WRLCK, GetParam(), 300);
	ASSERT_TRUE(holder.locked);

	auto start = std::chrono::steady_clock::now();
	ASSERT_EQ(file_wait_lock(fd, path.c_str(), F_WRLCK, GetParam(), 5, &lock), 1);
	EXPECT_LT(elapsed_msecs(start), 4000);
	ASSERT_NE(lock, nullptr);
	EXPECT_EQ(lock->fd, fd);
	EXPECT_STREQ(lock->path, path.c_str());
	EXPECT_EQ(lock->lock_type, F_WRLCK);
	EXPECT_EQ(lock->lock_method, GetParam());
	// Probing with a read lock also checks the type: it would succeed if only a read lock were
	// held.
	EXPECT_FALSE(LockHolder::can_take(path, F_RDLCK, GetParam()));

	file_unlock(&lock);
	EXPECT_EQ(lock, nullptr);
	EXPECT_TRUE(LockHolder::can_take(path, F_WRLCK, GetParam()));
}

TEST_P(FileLockTest, ReadLocksAreShared)
{
	LockHolder holder(path, F_RDLCK, GetParam());
	ASSERT_TRUE(holder.locked);

	ASSERT_EQ(file_try_lock(fd, path.c_str(), F_RDLCK, GetParam(), &lock), 1);
	EXPECT_EQ(file_lock_try_update(lock, F_WRLCK), 0);

	// release() returns after the holder has exited, so the second attempt to upgrade cannot race
	// with it.
	holder.release();
	EXPECT_EQ(file_lock_try_update(lock, F_WRLCK), 1);
	EXPECT_FALSE(LockHolder::can_take(path, F_RDLCK, GetParam()));
	// the record keeps the type the lock was taken with
	EXPECT_EQ(lock->lock_type, F_RDLCK);
}

TEST_P(FileLockTest, FreeKeepsTheLock)
{
	ASSERT_EQ(file_try_lock(fd, path.c_str(), F_WRLCK, GetParam(), &lock), 1);
	// Only the record goes away. The lock itself stays with the open descriptor until TearDown()
	// closes it, and the NULL pointer makes TearDown() skip file_unlock().
	file_lock_free(&lock);
	EXPECT_EQ(lock, nullptr);
	EXPECT_FALSE(LockHolder::can_take(path, F_WRLCK, GetParam()));
}

TEST_P(FileLockTest, ClosedDescriptorIsAnError)
{
	const int closed_fd = 1000;
	// F_GETFD fails on a descriptor that is not open, which confirms that 1000 is unused in this
	// process.
	ASSERT_EQ(fcntl(closed_fd, F_GETFD), -1);

	testing::internal::CaptureStderr();
	EXPECT_EQ(file_try_lock(closed_fd, path.c_str(), F_RDLCK, GetParam(), &lock), -1);
	std::string log = testing::internal::GetCapturedStderr();
	EXPECT_EQ(lock, nullptr);
	const char *call = GetParam() == FILE_LOCK_METHOD_FCNTL ? "fcntl" : "flock";
	EXPECT_EQ(log, std::string("Error: ") + call + "(read-lock) locking failed for file " +
		  path + ": Bad file descriptor\n");
}

INSTANTIATE_TEST_SUITE_P(Methods, FileLockTest,
			 ::testing::Values(FILE_LOCK_METHOD_FCNTL, FILE_LOCK_METHOD_FLOCK),
			 [](const ::testing::TestParamInfo<enum file_lock_method> &info) {
				 // The returned string becomes the end of the test name, as in
				 // Methods/FileLockTest.ReadLocksAreShared/flock.
				 return info.param == FILE_LOCK_METHOD_FCNTL ?
					 std::string("fcntl") : std::string("flock");
			 });

using FileLockFcntlTest = FileLockTest;

// TEST_F supplies no parameter, so GetParam() cannot be used here and the method is spelled out.
// The refusal is particular to fcntl, which wants a writable descriptor for a write lock.
TEST_F(FileLockFcntlTest, WriteLockOnReadOnlyDescriptorIsAnError)
{
	int rdonly_fd = open(path.c_str(), O_RDONLY);
	ASSERT_NE(rdonly_fd, -1);

	testing::internal::CaptureStderr();
	EXPECT_EQ(file_try_lock(rdonly_fd, path.c_str(), F_WRLCK,
				FILE_LOCK_METHOD_FCNTL, &lock), -1);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  "Error: fcntl(write-lock) locking failed for file " + path +
		  ": Bad file descriptor\n");
	close(rdonly_fd);
}

using FileLockDeathTest = FileLockTest;

TEST_F(FileLockDeathTest, MisuseIsFatal)
{
	// The death runs in a child process, so the fixture's own descriptor and lock pointer are
	// unchanged afterwards.
	EXPECT_DEATH(file_try_lock(-1, "x", F_RDLCK, FILE_LOCK_METHOD_FCNTL, &lock),
		     "Panic: file file-lock\\.cpp: line [0-9]+ \\(file_lock_do\\): "
		     "assertion failed: \\(fd != -1\\)");
	// A valid descriptor gets past the first assertion, so this reaches the choice of method,
	// where dotlock has no branch.
	EXPECT_DEATH(file_try_lock(fd, "x", F_RDLCK, FILE_LOCK_METHOD_DOTLOCK, &lock),
		     "Panic: file file-lock\\.cpp: line [0-9]+: unreached");
}

struct MethodName {
	const char *name;
	bool valid;
	// The expected result after the call. For a refused name it equals the value the loop presets.
	enum file_lock_method method;
};

TEST(FileLockMethodParseTest, Names)
{
	// Letter case does not matter but the whole string must match: "FLOCK" is accepted, while
	// "fcntl " with its trailing space is not.
	const MethodName cases[] = {
		{ "fcntl", true, FILE_LOCK_METHOD_FCNTL },
		{ "FLOCK", true, FILE_LOCK_METHOD_FLOCK },
		{ "DotLock", true, FILE_LOCK_METHOD_DOTLOCK },
		{ "lockf", false, FILE_LOCK_METHOD_FCNTL },
		{ "", false, FILE_LOCK_METHOD_FCNTL },
		{ "fcntl ", false, FILE_LOCK_METHOD_FCNTL },
	};
	for (const MethodName &c : cases) {
		// an unknown name leaves the result alone
		enum file_lock_method method = FILE_LOCK_METHOD_FCNTL;
		EXPECT_EQ(file_lock_method_parse(c.name, &method), c.valid) << c.name;
		EXPECT_EQ(method, c.method) << c.name;
	}
}

}
