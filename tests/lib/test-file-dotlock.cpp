// Tests of dot-locks: creation and the owner line, waiting, stale detection, release and replacement.
// System calls on the test's own files can be made to fail, to show what a failed attempt leaves behind.
#include "lib.h"
#include "file-dotlock.h"
#include "hostpid.h"
#include "file-fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <dlfcn.h>
#include <filesystem>
#include <grp.h>
#include <string>
#include <sys/wait.h>
#include <utime.h>
#include <vector>

namespace {

// Calls that fail (or misreport) for descriptors of files in fault_dir.
enum fault {
	// Each fault has its own bit, so a test can arm several at once.
	FAULT_WRITE = 0x01,
	FAULT_FTRUNCATE = 0x02,
	FAULT_FSTAT = 0x04,
	FAULT_CLOSE = 0x08,
	// fstat answers with a change time 100 seconds in the past
	FAULT_FSTAT_OLD_CTIME = 0x10
};

// Zero switches all faults off. The replaced calls below look at this for the whole process, so a
// test clears it as soon as the attempt under test is over.
unsigned int faults = 0;
std::string fault_dir;

// Finds the path behind fd through its /proc link and compares it with fault_dir, so pipes, stderr
// and files elsewhere keep working while faults are armed.
bool fault_hits(int fd, unsigned int fault)
{
	char link[64], target[4096];
	ssize_t len;

	// This comes first so that calls with no fault armed skip the lookup, including calls made
	// before fault_dir is constructed.
	if ((faults & fault) == 0)
		return false;
	snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
	len = readlink(link, target, sizeof(target) - 1);
	if (len < 0)
		return false;
	// readlink adds no terminator; the buffer size passed above leaves room for it.
	target[len] = '\0';
	// The slash keeps a neighbour with a longer name out: for /tmp/a, the file /tmp/ab/x does not
	// match. The equal prefix is tested first, so the index lies within the string.
	return strncmp(target, fault_dir.c_str(), fault_dir.size()) == 0 &&
		target[fault_dir.size()] == '/';
}

// RTLD_NEXT finds the next definition after this program's own, which is the C library's. Calling
// the function by its name would end up in the replacement again.
template <typename Func>
Func *real_call(const char *name)
{
	return reinterpret_cast<Func *>(dlsym(RTLD_NEXT, name));
}

}

// A definition in the program takes precedence over the C library's, so the dot-lock code's writes
// come through here. The real function is looked up once, at the first call.
extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
	static auto *real = real_call<ssize_t(int, const void *, size_t)>("write");
	if (fault_hits(fd, FAULT_WRITE)) {
		errno = EIO;
		return -1;
	}
	return real(fd, buf, count);
}

extern "C" int ftruncate(int fd, off_t length) noexcept
{
	static auto *real = real_call<int(int, off_t)>("ftruncate");
	if (fault_hits(fd, FAULT_FTRUNCATE)) {
		errno = EIO;
		return -1;
	}
	return real(fd, length);
}

extern "C" int fstat(int fd, struct stat *buf) noexcept
{
	static auto *real = real_call<int(int, struct stat *)>("fstat");
	if (fault_hits(fd, FAULT_FSTAT)) {
		errno = EIO;
		return -1;
	}
	bool old_ctime = fault_hits(fd, FAULT_FSTAT_OLD_CTIME);
	int ret = real(fd, buf);
	// The real answer is altered, so everything but the change time stays true.
	if (ret == 0 && old_ctime)
		buf->st_ctime -= 100;
	return ret;
}

extern "C" int close(int fd)
{
	static auto *real = real_call<int(int)>("close");
	// like an NFS close that reports a failed write-back: the descriptor is gone
	bool fail = fault_hits(fd, FAULT_CLOSE);
	// The fault was looked up before this call because a closed descriptor no longer has a /proc
	// link.
	int ret = real(fd);
	if (ret == 0 && fail) {
		errno = EIO;
		return -1;
	}
	return ret;
}

namespace {

// lstat does not follow links, so a dangling symbolic link counts as existing too.
bool exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

// Puts another file in the place of path; the old inode stays in use until
// the rename, so the new file cannot get its number.
void replace_file(const std::string &path, const std::string &content)
{
	write_file(path + ".new", content);
	ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

// Moves the access and modification times. The change time cannot be set and becomes the current
// time.
void set_mtime(const std::string &path, time_t mtime)
{
	struct utimbuf buf;
	buf.actime = buf.modtime = mtime;
	ASSERT_EQ(utime(path.c_str(), &buf), 0);
}

// Builds "pid:host" without a newline, the form the lock code writes itself; without a host it
// names this machine.
std::string owner_line(pid_t pid, const char *host = NULL)
{
	return std::to_string(pid) + ":" + (host != NULL ? host : my_hostname);
}

// The child is reaped before its pid is returned. Left as a zombie, it would still count as an
// existing process.
pid_t dead_pid()
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(0);
	int status;
	waitpid(pid, &status, 0);
	return pid;
}

// A process of this host that stays alive for the whole test.
class LiveProcess {
public:
	LiveProcess()
	{
		int fds[2];
		if (pipe(fds) < 0)
			abort();
		pid = fork();
		if (pid == 0) {
			// The child blocks in this read until the pipe reports end of file. For that it must
			// first close its own copy of the write end.
			char c;
			::close(fds[1]);
			(void)!read(fds[0], &c, 1);
			_exit(0);
		}
		::close(fds[0]);
		fd = fds[1];
	}
	// Closing the write end ends the child's read, so it has to come before waitpid, which would
	// otherwise wait for ever.
	~LiveProcess()
	{
		int status;
		::close(fd);
		waitpid(pid, &status, 0);
	}
	pid_t pid;

private:
	int fd;
};

// Unlinks a file from another process after a delay.
class DelayedUnlink {
public:
	DelayedUnlink(const std::string &path, unsigned int msecs)
	{
		pid = fork();
		if (pid == 0) {
			usleep(msecs * 1000);
			_exit(unlink(path.c_str()) == 0 ? 0 : 1);
		}
	}
	// Reaps the child, so the unlink has been tried by the time the object is gone.
	~DelayedUnlink()
	{
		int status;
		waitpid(pid, &status, 0);
	}

private:
	pid_t pid;
};

long elapsed_msecs(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(
		std::chrono::steady_clock::now() - start).count();
}

class DotlockTest : public ::testing::Test {
protected:
	// Sets up my_hostname and my_pid, from which the expected owner lines are built.
	static void SetUpTestSuite() { hostpid_init(); }

	void SetUp() override
	{
		// mkdtemp fills in the X characters in place, so the template must be a writable array.
		char tmpl[] = "/tmp/test-file-dotlock.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		path = dir + "/file";
		lock_path = path + ".lock";
		set.timeout = 2;
	}
	void TearDown() override
	{
		// Faults go off first, otherwise deleting the leftover lock could fail because of them.
		faults = 0;
		if (dotlock != NULL)
			(void)file_dotlock_delete(&dotlock);
		std::filesystem::remove_all(dir);
	}

	// Names of the files in the test directory.
	std::vector<std::string> dir_files()
	{
		std::vector<std::string> names;
		for (const auto &entry : std::filesystem::directory_iterator(dir))
			names.push_back(entry.path().filename().string());
		// Directories are listed in no particular order, so the names are sorted for comparison.
		// Hidden temporary files are listed too, which is how leftovers are noticed.
		std::sort(names.begin(), names.end());
		return names;
	}

	void arm(unsigned int mask)
	{
		fault_dir = dir;
		faults = mask;
	}

	// A lock file left by someone else, old enough to be examined.
	void plant_lock(const std::string &content, time_t age = 10)
	{
		write_file(lock_path, content);
		set_mtime(lock_path, time(NULL) - age);
	}

	// Returns 1 when the lock was obtained, 0 when someone else kept it and -1 on errors. Without
	// flags it waits for up to set.timeout seconds.
	int create(enum dotlock_create_flags flags = (enum dotlock_create_flags)0)
	{
		return file_dotlock_create(&set, path.c_str(), flags, &dotlock);
	}

	std::string dir, path, lock_path;
	struct dotlock_settings set = {};
	struct dotlock *dotlock = NULL;
};

const auto NONBLOCK = DOTLOCK_CREATE_FLAG_NONBLOCK;
const auto CHECKONLY = DOTLOCK_CREATE_FLAG_CHECKONLY;

// The main paths run with both creation methods.
class DotlockMethodTest : public DotlockTest,
			  public ::testing::WithParamInterface<bool> {
protected:
	void SetUp() override
	{
		DotlockTest::SetUp();
		// true creates the lock file exclusively under its final name; false uses a temporary file
		// that is linked to it.
		set.use_excl_lock = GetParam();
	}
};

TEST_P(DotlockMethodTest, CreateWritesOwnerLine)
{
	ASSERT_EQ(create(), 1);
	ASSERT_NE(dotlock, nullptr);
	EXPECT_EQ(read_file(lock_path), std::string(my_pid) + ":" + my_hostname);
	EXPECT_EQ(file_dotlock_get_lock_path(dotlock), lock_path);
	// no temporary file stays behind
	EXPECT_EQ(dir_files(), std::vector<std::string>{ "file.lock" });

	EXPECT_EQ(file_dotlock_delete(&dotlock), 1);
	EXPECT_EQ(dotlock, nullptr);
	EXPECT_TRUE(dir_files().empty());
}

TEST_P(DotlockMethodTest, OwnSuffix)
{
	// The suffix takes the place of ".lock" and is not added after it.
	set.lock_suffix = ".newlock";
	ASSERT_EQ(create(), 1);
	EXPECT_EQ(dir_files(), std::vector<std::string>{ "file.newlock" });
	EXPECT_EQ(file_dotlock_get_lock_path(dotlock), path + ".newlock");
}

TEST_P(DotlockMethodTest, CheckOnlyLeavesNoLock)
{
	// The answer is 1 because the lock could be had, yet no lock file and no object come out of
	// it.
	EXPECT_EQ(create(CHECKONLY), 1);
	EXPECT_EQ(dotlock, nullptr);
	EXPECT_TRUE(dir_files().empty());
}

TEST_P(DotlockMethodTest, LiveOwnerKeepsTheLock)
{
	LiveProcess owner;
	plant_lock(owner_line(owner.pid));

	// Cleared so that EAGAIN is sure to come from this attempt.
	errno = 0;
	EXPECT_EQ(create(NONBLOCK), 0);
	EXPECT_EQ(errno, EAGAIN);
	EXPECT_EQ(dotlock, nullptr);

	// the deadline is counted in clock seconds: 2 give at least one
	set.timeout = 2;
	auto start = std::chrono::steady_clock::now();
	errno = 0;
	EXPECT_EQ(create(), 0);
	EXPECT_EQ(errno, EAGAIN);
	EXPECT_GE(elapsed_msecs(start), 900);
	EXPECT_EQ(create((enum dotlock_create_flags)(CHECKONLY | NONBLOCK)), 0);

	// Neither the failed attempts nor the check changed the owner's file or left a temporary one.
	EXPECT_EQ(read_file(lock_path), owner_line(owner.pid));
	EXPECT_EQ(dir_files(), std::vector<std::string>{ "file.lock" });
}

TEST_P(DotlockMethodTest, OpenReplaceWritesNewContent)
{
	int fd = file_dotlock_open(&set, path.c_str(), (enum dotlock_create_flags)0, &dotlock);
	ASSERT_NE(fd, -1);
	ASSERT_NE(dotlock, nullptr);
	// A lock opened for replacing gets no owner line, because what is written to it becomes the
	// new content of the file.
	EXPECT_EQ(read_file(lock_path), "");
	EXPECT_TRUE(file_dotlock_is_locked(dotlock));
	ASSERT_EQ(::write(fd, "new content", 11), 11);

	// The lock file is renamed over path, so one step publishes the content and releases the lock.
	EXPECT_EQ(file_dotlock_replace(&dotlock, (enum dotlock_replace_flags)0), 1);
	EXPECT_EQ(dotlock, nullptr);
	EXPECT_EQ(read_file(path), "new content");
	EXPECT_EQ(dir_files(), std::vector<std::string>{ "file" });
	// the descriptor was closed with the lock
	EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

INSTANTIATE_TEST_SUITE_P(Creation, DotlockMethodTest, ::testing::Values(false, true),
			 [](const ::testing::TestParamInfo<bool> &info) {
				 return info.param ? std::string("excl") : std::string("link");
			 });

// Lock files that are taken over, and those that are not.
struct OwnerCase {
	const char *name;
	// the lock file's content: the owner line of that process, or empty (NONE)
	enum { DEAD, SELF, LIVE, NONE } owner;
	// Text after the owner line, such as a newline left by another writer.
	const char *suffix;
	// Seconds since the lock file was last modified.
	time_t age;
	bool overridden;
};

// Lets the test framework show the case's name instead of its raw bytes.
void PrintTo(const OwnerCase &c, std::ostream *os)
{
	*os << c.name;
}

class DotlockOwnerTest : public DotlockTest,
			 public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(DotlockOwnerTest, StaleLocksAreReplaced)
{
	const OwnerCase &c = GetParam();
	LiveProcess live;
	pid_t pid = c.owner == OwnerCase::DEAD ? dead_pid() :
		c.owner == OwnerCase::SELF ? getpid() : live.pid;
	std::string content = c.owner == OwnerCase::NONE ? "" : owner_line(pid) + c.suffix;
	plant_lock(content, c.age);

	// Keeps the cases that must wait in vain down to about a second.
	set.timeout = 1;
	if (c.overridden) {
		// at once: the first look decides
		ASSERT_EQ(create(NONBLOCK), 1);
		EXPECT_EQ(read_file(lock_path), std::string(my_pid) + ":" + my_hostname);
	} else {
		EXPECT_EQ(create(), 0);
		// Waiting in vain must not change the other owner's file.
		EXPECT_EQ(read_file(lock_path), content);
	}
}

TEST_F(DotlockTest, NonblockTakesOverAStaleLock)
{
	plant_lock(owner_line(dead_pid()));
	EXPECT_EQ(create(NONBLOCK), 1);
	EXPECT_EQ(dir_files(), std::vector<std::string>{ "file.lock" });
}

TEST_F(DotlockTest, CheckOnlyClearsStaleLock)
{
	plant_lock(owner_line(dead_pid()));
	// A check creates no lock of its own, but it does remove the stale one it finds.
	EXPECT_EQ(create(CHECKONLY), 1);
	EXPECT_EQ(dotlock, nullptr);
	EXPECT_TRUE(dir_files().empty());
}

INSTANTIATE_TEST_SUITE_P(Owners, DotlockOwnerTest, ::testing::Values(
	OwnerCase{ "dead", OwnerCase::DEAD, "", 10, true },
	OwnerCase{ "dead_with_newline", OwnerCase::DEAD, "\n", 10, true },
	OwnerCase{ "this_process", OwnerCase::SELF, "", 10, true },
	OwnerCase{ "live", OwnerCase::LIVE, "", 10, false },
	OwnerCase{ "live_with_newline", OwnerCase::LIVE, "\n", 10, false },
	// a complete owner line counts however young the file; one without it may still be
	// getting it, and without a stale timeout it is waited for
	OwnerCase{ "dead_but_young", OwnerCase::DEAD, "", 0, true },
	// this pid: perhaps held right now elsewhere in this process
	OwnerCase{ "this_process_young", OwnerCase::SELF, "", 0, false },
	OwnerCase{ "empty_and_young", OwnerCase::NONE, "", 0, false }),
	[](const ::testing::TestParamInfo<OwnerCase> &info) {
		return std::string(info.param.name);
	});

// Locks whose owner cannot be checked go stale by age.
struct StaleCallback {
	bool answer;
	unsigned int calls = 0, stale_calls = 0;

	// A static function, because the settings take a plain function pointer; the object itself
	// arrives through context.
	static bool call(unsigned int, bool stale, void *context)
	{
		StaleCallback *cb = static_cast<StaleCallback *>(context);
		cb->calls++;
		if (stale)
			cb->stale_calls++;
		// The configured answer is given to stale notices alone. Calls during ordinary waiting get
		// true.
		return stale ? cb->answer : true;
	}
};

TEST_F(DotlockTest, ForeignLockOverriddenWhenStale)
{
	// A foreign host, no content, and text without a pid: with none of them can the owner be
	// looked up on this machine, so age has to decide.
	const char *const contents[] = { "1:other.host", "", "garbage" };

	for (const char *content : contents) {
		SCOPED_TRACE(content);
		plant_lock(content);
		StaleCallback cb{ true };
		set.timeout = 5;
		// The lock goes stale after one second, well inside the five seconds of waiting, so the
		// override happens before the timeout.
		set.stale_timeout = 1;
		set.callback = StaleCallback::call;
		set.context = &cb;
		ASSERT_EQ(create(), 1);
		EXPECT_EQ(read_file(lock_path), std::string(my_pid) + ":" + my_hostname);
		EXPECT_GT(cb.stale_calls, 0u);
		ASSERT_EQ(file_dotlock_delete(&dotlock), 1);
	}
}

TEST_F(DotlockTest, StaleNoticeRefusedPostponesOverride)
{
	plant_lock("1:other.host");
	StaleCallback cb{ false };
	set.timeout = 3;
	set.stale_timeout = 1;
	set.callback = StaleCallback::call;
	set.context = &cb;
	// Refusing the override turns the attempt into an ordinary timeout: the result is 0 and the
	// foreign lock is untouched.
	EXPECT_EQ(create(), 0);
	EXPECT_GT(cb.stale_calls, 0u);
	EXPECT_EQ(read_file(lock_path), "1:other.host");
}

TEST_F(DotlockTest, ForeignLockWithoutStaleTimeoutIsWaitedFor)
{
	// Even 1000 seconds of age do not matter here, because stale_timeout is still 0.
	plant_lock("1:other.host", 1000);
	set.timeout = 1;
	EXPECT_EQ(create(), 0);
	EXPECT_EQ(read_file(lock_path), "1:other.host");
}

TEST_F(DotlockTest, NonblockCallsNoCallback)
{
	LiveProcess owner;
	plant_lock(owner_line(owner.pid));
	StaleCallback cb{ true };
	set.callback = StaleCallback::call;
	set.context = &cb;
	EXPECT_EQ(create(NONBLOCK), 0);
	EXPECT_EQ(cb.calls, 0u);
}

class DotlockWaitTest : public DotlockTest,
			public ::testing::WithParamInterface<bool> {};

TEST_P(DotlockWaitTest, LockReleasedWhileWaiting)
{
	LiveProcess owner;
	plant_lock(owner_line(owner.pid));
	set.use_io_notify = GetParam();
	set.timeout = 4;

	auto start = std::chrono::steady_clock::now();
	// The owner stays alive, so nothing but this unlink can free the lock. The child also holds a
	// copy of the owner's pipe end; being declared later, it is reaped first, and the owner can
	// then see the end of its pipe.
	DelayedUnlink release(lock_path, 300);
	ASSERT_EQ(create(), 1);
	// Well below the timeout of 4 seconds, so the release was noticed while waiting.
	EXPECT_LT(elapsed_msecs(start), 3500);
	EXPECT_EQ(read_file(lock_path), std::string(my_pid) + ":" + my_hostname);
}

INSTANTIATE_TEST_SUITE_P(Waits, DotlockWaitTest, ::testing::Values(false, true),
			 [](const ::testing::TestParamInfo<bool> &info) {
				 return info.param ? std::string("notify") : std::string("sleep");
			 });

// Releasing a lock that someone else took over.
TEST_F(DotlockTest, DeleteLeavesOverridingLockAlone)
{
	ASSERT_EQ(create(), 1);
	// The new file has another inode, which is how the lock is known to be no longer ours.
	replace_file(lock_path, "1:other.host");

	testing::internal::CaptureStderr();
	errno = 0;
	EXPECT_EQ(file_dotlock_delete(&dotlock), 0);
	EXPECT_EQ(errno, EEXIST);
	std::string log = testing::internal::GetCapturedStderr();
	EXPECT_EQ(dotlock, nullptr);
	EXPECT_EQ(read_file(lock_path), "1:other.host");
	// Either wording may appear, so the pattern accepts both; the numbers depend on the clock.
	EXPECT_THAT(log, testing::MatchesRegex(
		"Warning: Our dotlock file " + lock_path + " was overridden "
		"\\((locked [0-9]+ secs ago, touched [0-9]+ secs ago|kept it [0-9]+ secs)\\)\n"));
}

TEST_F(DotlockTest, DeleteOfDeletedLock)
{
	ASSERT_EQ(create(), 1);
	ASSERT_EQ(unlink(lock_path.c_str()), 0);

	testing::internal::CaptureStderr();
	EXPECT_EQ(file_dotlock_delete(&dotlock), 0);
	std::string log = testing::internal::GetCapturedStderr();
	EXPECT_EQ(dotlock, nullptr);
	EXPECT_EQ(log.rfind("Warning: Our dotlock file " + lock_path + " was deleted (", 0), 0u)
		<< log;
}

TEST_F(DotlockTest, DeleteOfModifiedLock)
{
	ASSERT_EQ(create(), 1);
	struct stat st;
	ASSERT_EQ(stat(lock_path.c_str(), &st), 0);
	// The inode stays the same and just the time differs, so the lock still counts as ours: delete
	// warns, removes the file and returns 1.
	set_mtime(lock_path, st.st_mtime - 100);

	testing::internal::CaptureStderr();
	EXPECT_EQ(file_dotlock_delete(&dotlock), 1);
	std::string log = testing::internal::GetCapturedStderr();
	EXPECT_FALSE(exists(lock_path));
	EXPECT_EQ(log, "Warning: Our dotlock file " + lock_path + " was modified (" +
		  std::to_string(st.st_mtime) + " vs " + std::to_string(st.st_mtime - 100) +
		  "), assuming it wasn't overridden (kept it 0 secs)\n");
}

TEST_F(DotlockTest, TouchKeepsLockFresh)
{
	ASSERT_EQ(create(), 1);
	time_t created = dotlock->mtime;
	set_mtime(lock_path, created - 100);
	// touching within the second of the last touch does nothing
	while (time(NULL) == created)
		usleep(10000);

	EXPECT_EQ(file_dotlock_touch(dotlock), 0);
	struct stat st;
	ASSERT_EQ(stat(lock_path.c_str(), &st), 0);
	EXPECT_GT(st.st_mtime, created - 100);
	// The touch records the new time in the object as well. Without that, the delete below would
	// warn about a modified lock file.
	EXPECT_EQ(st.st_mtime, dotlock->mtime);

	testing::internal::CaptureStderr();
	EXPECT_EQ(file_dotlock_delete(&dotlock), 1);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(DotlockTest, TouchOfDeletedLock)
{
	ASSERT_EQ(create(), 1);
	time_t created = dotlock->mtime;
	ASSERT_EQ(unlink(lock_path.c_str()), 0);
	while (time(NULL) == created)
		usleep(10000);

	testing::internal::CaptureStderr();
	EXPECT_EQ(file_dotlock_touch(dotlock), -1);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  "Error: utime(" + lock_path + ") failed: No such file or directory\n");
	// The recorded time moves on although utime failed.
	EXPECT_GT(dotlock->mtime, created);
	testing::internal::CaptureStderr();
	EXPECT_EQ(file_dotlock_delete(&dotlock), 0);
	(void)testing::internal::GetCapturedStderr();
}

TEST_F(DotlockTest, ReplaceVerifiesOwner)
{
	int fd = file_dotlock_open(&set, path.c_str(), (enum dotlock_create_flags)0, &dotlock);
	ASSERT_NE(fd, -1);
	replace_file(lock_path, "1:other.host");
	EXPECT_FALSE(file_dotlock_is_locked(dotlock));

	testing::internal::CaptureStderr();
	errno = 0;
	// With this flag the lock file is checked before the rename, so the foreign file is not moved
	// over path.
	EXPECT_EQ(file_dotlock_replace(&dotlock, DOTLOCK_REPLACE_FLAG_VERIFY_OWNER), 0);
	EXPECT_EQ(errno, EEXIST);
	std::string log = testing::internal::GetCapturedStderr();
	EXPECT_EQ(log.rfind("Warning: Our dotlock file " + lock_path + " was overridden (", 0), 0u)
		<< log;
	EXPECT_EQ(dotlock, nullptr);
	EXPECT_FALSE(exists(path));
	EXPECT_EQ(read_file(lock_path), "1:other.host");
}

TEST_F(DotlockTest, ReplaceKeepingDescriptor)
{
	int fd = file_dotlock_open(&set, path.c_str(), (enum dotlock_create_flags)0, &dotlock);
	ASSERT_NE(fd, -1);
	EXPECT_EQ(file_dotlock_replace(&dotlock, DOTLOCK_REPLACE_FLAG_DONT_CLOSE_FD), 1);
	EXPECT_EQ(dotlock, nullptr);
	// The descriptor follows the file through the rename, so later writes end up in path. With
	// this flag the caller has to close it.
	ASSERT_EQ(::write(fd, "kept", 4), 4);
	EXPECT_EQ(::close(fd), 0);
	EXPECT_EQ(read_file(path), "kept");
}

TEST_F(DotlockTest, ReplaceOfDeletedLock)
{
	int fd = file_dotlock_open(&set, path.c_str(), (enum dotlock_create_flags)0, &dotlock);
	ASSERT_NE(fd, -1);
	ASSERT_EQ(unlink(lock_path.c_str()), 0);

	testing::internal::CaptureStderr();
	// Without the verify flag the loss is noticed when the rename fails, so an error comes first
	// and the warning about the deleted lock second.
	EXPECT_EQ(file_dotlock_replace(&dotlock, (enum dotlock_replace_flags)0), -1);
	std::string log = testing::internal::GetCapturedStderr();
	EXPECT_EQ(log.rfind("Error: rename(" + lock_path + ", " + path +
			    ") failed: No such file or directory\n"
			    "Warning: Our dotlock file " + lock_path + " was deleted (", 0), 0u)
		<< log;
	EXPECT_EQ(dotlock, nullptr);
}

TEST_F(DotlockTest, CreatedLockHasNoDescriptor)
{
	ASSERT_EQ(create(), 1);
	testing::internal::CaptureStderr();
	// A lock from file_dotlock_create keeps no open descriptor, so there is nothing to compare
	// with the lock file and the answer is false.
	EXPECT_FALSE(file_dotlock_is_locked(dotlock));
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  "Error: fstat(" + lock_path + ") failed: Bad file descriptor\n");
}

TEST_F(DotlockTest, OpenTimesOut)
{
	LiveProcess owner;
	plant_lock(owner_line(owner.pid));
	errno = 0;
	// The result is a descriptor here, so a lock held by someone else gives -1 with EAGAIN, where
	// create returns 0.
	EXPECT_EQ(file_dotlock_open(&set, path.c_str(), NONBLOCK, &dotlock), -1);
	EXPECT_EQ(errno, EAGAIN);
	EXPECT_EQ(dotlock, nullptr);
}

TEST_F(DotlockTest, OpenModeSetsPermissionsAndOwner)
{
	mode_t old_mask = umask(022);
	int fd = file_dotlock_open_mode(&set, path.c_str(), (enum dotlock_create_flags)0,
					0640, 65534, 65534, &dotlock);
	// umask returns the mask in force until now, so this restores the old one and also shows that
	// the call left 022 in place. Giving the file to another user needs privileges, so the test
	// has to run with them.
	EXPECT_EQ(umask(old_mask), 022);
	ASSERT_NE(fd, -1);

	struct stat st;
	ASSERT_EQ(stat(lock_path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0640u);
	EXPECT_EQ(st.st_uid, 65534u);
	EXPECT_EQ(st.st_gid, 65534u);
}

TEST_F(DotlockTest, OpenModeFailedChownDeletesLock)
{
	// mkdtemp makes the directory private, and the user switched to below must be able to create a
	// lock in it. The child drops its groups before its user, since afterwards it could not change
	// them. Exit status 2 means that dropping failed, 1 that the result was wrong.
	ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
	// as a user who may not give files away
	EXPECT_EXIT({
		if (setgroups(0, NULL) < 0 || setgid(65534) < 0 || setuid(65534) < 0)
			_exit(2);
		int fd = file_dotlock_open_mode(&set, path.c_str(),
						(enum dotlock_create_flags)0,
						0600, 0, 0, &dotlock);
		_exit(fd == -1 && errno == EPERM && dotlock == NULL &&
		      !exists(lock_path) ? 0 : 1);
	}, ::testing::ExitedWithCode(0),
	"Error: fchown\\(" + lock_path + ", 0, 0\\) failed: Operation not permitted");
}

TEST_F(DotlockTest, OpenWithCheckOnlyIsMisuse)
{
	// There would be no lock file to return a descriptor for, so this combination is stopped by an
	// assertion.
	EXPECT_DEATH(file_dotlock_open(&set, path.c_str(), CHECKONLY, &dotlock),
		     "assertion failed: \\(\\(flags & DOTLOCK_CREATE_FLAG_CHECKONLY\\) == 0\\)");
}

// Where the link method puts its temporary file; seen in the message about
// a failed owner line.
TEST_F(DotlockTest, TemporaryFileNames)
{
	struct {
		const char *prefix;
		std::string expected;
	} cases[] = {
		{ NULL, dir + "/.temp." + my_hostname + "." + my_pid + "." },
		{ "tmp-", dir + "/tmp-" },
		{ "ABS", "" },
	};
	std::string abs_prefix = dir + "/abs-";
	// Filled in here because the full path is known only at run time; abs_prefix must outlive the
	// loop that uses its characters.
	cases[2].prefix = abs_prefix.c_str();
	cases[2].expected = abs_prefix;

	for (const auto &c : cases) {
		SCOPED_TRACE(c.expected);
		set.temp_prefix = c.prefix;
		// Both faults are needed: after a failed write the file is emptied and the lock kept, and
		// a failing ftruncate is what turns this into an error that names the temporary file.
		arm(FAULT_WRITE | FAULT_FTRUNCATE);
		testing::internal::CaptureStderr();
		EXPECT_EQ(create(), -1);
		std::string log = testing::internal::GetCapturedStderr();
		faults = 0;
		EXPECT_THAT(log, testing::MatchesRegex(
			"Error: ftruncate\\(" + c.expected +
			"[0-9a-f]{16}\\) failed: Input/output error\n"));
		EXPECT_EQ(dotlock, nullptr);
		EXPECT_TRUE(dir_files().empty());
	}
}

// A failed attempt never leaves a lock file or a temporary file behind.
struct FailureCase {
	const char *name;
	unsigned int faults;
	bool use_excl_lock;
	// the logged error, with LOCK standing for the lock path
	const char *error;
};

void PrintTo(const FailureCase &c, std::ostream *os)
{
	*os << c.name;
}

class DotlockFailureTest : public DotlockTest,
			   public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DotlockFailureTest, NothingLeftBehind)
{
	const FailureCase &c = GetParam();
	set.use_excl_lock = c.use_excl_lock;
	std::string error = c.error;
	// Each error text in the table holds LOCK once; a case without it would make replace throw.
	error.replace(error.find("LOCK"), 4, lock_path);

	arm(c.faults);
	testing::internal::CaptureStderr();
	EXPECT_EQ(create(), -1);
	std::string log = testing::internal::GetCapturedStderr();
	faults = 0;
	EXPECT_EQ(log, "Error: " + error + "\n");
	EXPECT_EQ(dotlock, nullptr);
	EXPECT_TRUE(dir_files().empty());
}

// The link method's failing owner line is not listed, because its message names a temporary file
// with random digits. TemporaryFileNames covers that one.
INSTANTIATE_TEST_SUITE_P(Failures, DotlockFailureTest, ::testing::Values(
	FailureCase{ "excl_owner_line", FAULT_WRITE | FAULT_FTRUNCATE, true,
		     "ftruncate(LOCK) failed: Input/output error" },
	FailureCase{ "excl_fstat", FAULT_FSTAT, true,
		     "fstat(LOCK) failed: Input/output error" },
	FailureCase{ "link_fstat", FAULT_FSTAT, false,
		     "fstat(LOCK) failed: Input/output error" },
	FailureCase{ "excl_close", FAULT_CLOSE, true,
		     "close(LOCK) failed: Input/output error" },
	FailureCase{ "link_close", FAULT_CLOSE, false,
		     "close(LOCK) failed: Input/output error" }),
	[](const ::testing::TestParamInfo<FailureCase> &info) {
		return std::string(info.param.name);
	});

TEST_F(DotlockTest, FailedOwnerLineLeavesEmptyLock)
{
	for (bool excl : { false, true }) {
		set.use_excl_lock = excl;
		// With just the write failing, the file can still be emptied, so the lock is obtained
		// without an owner line.
		arm(FAULT_WRITE);
		EXPECT_EQ(create(), 1);
		faults = 0;
		EXPECT_EQ(read_file(lock_path), "");
		ASSERT_EQ(file_dotlock_delete(&dotlock), 1);
	}
}

TEST_F(DotlockTest, SkewedTimestampWarns)
{
	// The new file seems to be 100 seconds old, as when a file server's clock runs behind. The
	// lock is still granted, with a warning.
	arm(FAULT_FSTAT_OLD_CTIME);
	testing::internal::CaptureStderr();
	EXPECT_EQ(create(), 1);
	std::string log = testing::internal::GetCapturedStderr();
	faults = 0;
	EXPECT_THAT(log, testing::MatchesRegex(
		"Warning: Created dotlock file's timestamp is different than current "
		"time \\([0-9]+ vs [0-9]+\\): " + path + "\n"));
	EXPECT_NE(dotlock, nullptr);
}

TEST_F(DotlockTest, LockInMissingDirectoryFailsSilently)
{
	path = dir + "/missing/file";
	for (bool excl : { false, true }) {
		set.use_excl_lock = excl;
		testing::internal::CaptureStderr();
		EXPECT_EQ(create(), -1);
		// The missing directory is reported through errno alone, so the caller decides whether it
		// deserves a message.
		EXPECT_EQ(errno, ENOENT);
		EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	}
}


// A termination signal recorded while a lock is waited for ends the wait at once.
TEST_F(DotlockTest, KillSignalEndsTheWait)
{
	LiveProcess owner;
	plant_lock(owner_line(owner.pid));
	// Far more than the 5 seconds allowed below, so a prompt return can only come from the signal.
	set.timeout = 20;
	set.use_io_notify = true;
	EXPECT_EQ(run_killed_during([&] {
		auto start = std::chrono::steady_clock::now();
		int ret = create();
		return ret == -1 && errno == EINTR && elapsed_msecs(start) < 5000 &&
			read_file(lock_path) == owner_line(owner.pid) ? 0 : 1;
	}), 0);
}

// Lock files that are the new content: an fcntl lock shows their owner alive.
class DotlockFcntlOwnerTest : public DotlockMethodTest {
protected:
	void SetUp() override
	{
		DotlockMethodTest::SetUp();
		set.fcntl_owner = true;
		set.timeout = 1;
	}
	int open_lock(enum dotlock_create_flags flags = (enum dotlock_create_flags)0)
	{
		return file_dotlock_open(&set, path.c_str(), flags, &dotlock);
	}
	// Whether another process can fcntl-lock the lock file.
	bool lockable_elsewhere()
	{
		fflush(NULL);
		// fcntl locks belong to a process, so an attempt from this one would succeed even while it
		// holds the lock.
		pid_t child = fork();
		if (child == 0) {
			int fd = open(lock_path.c_str(), O_RDWR);
			struct flock fl = {};
			fl.l_type = F_WRLCK;
			// Start and length are 0, which covers the whole file. F_SETLK does not wait, so a
			// lock held elsewhere makes the child exit with 1 at once.
			fl.l_whence = SEEK_SET;
			_exit(fd != -1 && fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1);
		}
		int status;
		waitpid(child, &status, 0);
		return WIFEXITED(status) && WEXITSTATUS(status) == 0;
	}
};

TEST_P(DotlockFcntlOwnerTest, AnUnlockedLockFileIsTakenOverAtOnce)
{
	// left by a process killed while it wrote the content, just now
	plant_lock("half-written content", 0);
	// The file is brand new and names no owner. The missing fcntl lock alone shows that its writer
	// is gone, so even a non-blocking attempt takes it.
	int fd = open_lock(NONBLOCK);
	ASSERT_NE(fd, -1);
	// the new owner's life shows the same way (before this process opens the file
	// elsewhere: closing any descriptor of it would drop its fcntl lock)
	EXPECT_FALSE(lockable_elsewhere());
	struct stat st;
	ASSERT_EQ(fstat(fd, &st), 0);
	// The half-written content must not become the start of the new one.
	EXPECT_EQ(st.st_size, 0);
	ASSERT_EQ(::write(fd, "new", 3), 3);
	EXPECT_EQ(file_dotlock_replace(&dotlock, (enum dotlock_replace_flags)0), 1);
	EXPECT_EQ(read_file(path), "new");
}

TEST_P(DotlockFcntlOwnerTest, ALiveOwnersLockIsWaitedFor)
{
	int fd = open_lock();
	ASSERT_NE(fd, -1);
	ASSERT_EQ(::write(fd, "owner's", 7), 7);
	// Set aside so that the child starts with an empty pointer while this process goes on holding
	// the lock.
	struct dotlock *first = dotlock;
	dotlock = NULL;

	// another process, so that its fcntl lock attempt meets ours
	fflush(NULL);
	pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		int ret = open_lock();
		// A forked child does not inherit fcntl locks, and closing the file there drops none of
		// the parent's.
		_exit(ret == -1 && errno == EAGAIN && read_file(lock_path) == "owner's" ? 0 : 1);
	}
	int status;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	// The result 1 confirms that the lock was still ours after the child's attempt.
	EXPECT_EQ(file_dotlock_delete(&first), 1);
}

INSTANTIATE_TEST_SUITE_P(Creation, DotlockFcntlOwnerTest, ::testing::Values(false, true),
			 [](const ::testing::TestParamInfo<bool> &info) {
				 return info.param ? std::string("excl") : std::string("link");
			 });

}
