// Tests of the shared error model: errno mapping, the stamped internal-error text and
// the permission-failure message naming the missing permission.
#include "lib.h"
#include "ioloop.h"
#include "mail-error.h"

#include <gtest/gtest.h>

#include <ftw.h>
#include <sys/wait.h>

#include <string>

namespace {

class MailErrorTest : public ::testing::Test {
protected:
	// The frame opened here holds the temporary strings a test allocates; t_pop_check() gets the
	// saved id back, so an unbalanced push or pop inside a test is noticed in TearDown.
	void SetUp() override { frame = t_push(); }
	void TearDown() override { t_pop_check(&frame); }
	unsigned int frame = 0;
};

struct errno_case {
	int errno_value;
	bool ret;
	enum mail_error error;
	const char *text;
};

TEST_F(MailErrorTest, FromErrno)
{
	static const errno_case cases[] = {
		{ EPERM, true, MAIL_ERROR_PERM, "Permission denied" },
		{ EACCES, true, MAIL_ERROR_PERM, "Permission denied" },
		{ EROFS, true, MAIL_ERROR_PERM, "Permission denied" },
		{ ENOENT, true, MAIL_ERROR_NOTFOUND, "Not found" },
		{ ENOTDIR, true, MAIL_ERROR_NOTFOUND, "Not found" },
		{ ELOOP, true, MAIL_ERROR_NOTFOUND, "Directory structure is broken" },
		{ ENOSPC, true, MAIL_ERROR_NOSPACE, "Not enough disk space" },
		{ EDQUOT, true, MAIL_ERROR_NOSPACE, "Not enough disk space" },
		{ EIO, false, MAIL_ERROR_NONE, "untouched" },
		{ EEXIST, false, MAIL_ERROR_NONE, "untouched" },
		{ 0, false, MAIL_ERROR_NONE, "untouched" },
	};

	for (const auto &c : cases) {
		// Both outputs start with marker values. The rows with ret false expect them back
		// unchanged, so an unmapped errno such as EIO must leave error and text alone.
		enum mail_error error = MAIL_ERROR_NONE;
		const char *text = "untouched";

		errno = c.errno_value;
		EXPECT_EQ(mail_error_from_errno(&error, &text), c.ret) << c.errno_value;
		EXPECT_EQ(error, c.error) << c.errno_value;
		EXPECT_STREQ(text, c.text) << c.errno_value;
	}
}

TEST_F(MailErrorTest, CriticalText)
{
	// The clock is a global, so it is pinned for a predictable stamp and put back afterwards.
	// 1577934245 is 2020-01-02 03:04:05 in UTC, which the expected text relies on.
	time_t saved = ioloop_time;

	ioloop_time = 1577934245;
	EXPECT_STREQ(mail_error_critical_text(),
		     "Internal error occurred. Refer to server log for more information. "
		     "[2020-01-02 03:04:05]");
	ioloop_time = saved;
}

static int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
	(void)chmod(path, 0700);
	(void)remove(path);
	// Returning 0 keeps nftw() walking even when an entry could not be removed.
	return 0;
}

// mail_storage_eacces_msg() as the unprivileged user sees it.
static std::string eacces_msg_as_nobody(const std::string &path)
{
	// Dropping root cannot be undone in this process, so a child does it and sends the message
	// back through a pipe.
	int fds[2];
	std::string ret;

	if (pipe(fds) < 0)
		return "pipe() failed";
	pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		// The group goes first: after setuid() the process would no longer have the right to
		// change it.
		if (setgid(65534) < 0 || setuid(65534) < 0)
			_exit(1);
		const char *msg = mail_storage_eacces_msg("open", path.c_str());
		ssize_t len = strlen(msg);
		// _exit() skips the exit handlers and stdio buffers inherited from the test runner. Status
		// 0 means the whole message was written.
		_exit(write(fds[1], msg, len) == len ? 0 : 1);
	}
	// Without closing this copy of the write end, read() below would never see end of file.
	close(fds[1]);
	char buf[1024];
	ssize_t n;
	while ((n = read(fds[0], buf, sizeof(buf))) > 0)
		ret.append(buf, n);
	close(fds[0]);
	int status;
	(void)waitpid(pid, &status, 0);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	return ret;
}

TEST_F(MailErrorTest, EaccesMessage)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to drop to an unprivileged user";

	char tmpl[] = "/tmp/filtrun-test.XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	std::string root = tmpl;
	// mkdtemp() creates the directory with mode 0700, which would itself block the unprivileged
	// user and be reported instead of the entries below it.
	ASSERT_EQ(chmod(tmpl, 0755), 0);
	ASSERT_EQ(mkdir((root + "/closed").c_str(), 0700), 0);
	ASSERT_EQ(mkdir((root + "/closed/sub").c_str(), 0700), 0);
	ASSERT_EQ(mkdir((root + "/open").c_str(), 0755), 0);
	int fd = open((root + "/open/secret").c_str(), O_CREAT | O_WRONLY, 0600);
	ASSERT_GE(fd, 0);
	close(fd);

	const std::string prefix = "open(";
	const std::string ids = ") failed: Permission denied (euid=65534 egid=65534";
	// For closed/sub/file the outermost blocked directory is named, not sub. A missing file in a
	// reachable directory and a relative path get no permission hint.
	struct {
		std::string path, tail;
	} cases[] = {
		{ root + "/closed/file", " missing +x perm: " + root + "/closed)" },
		{ root + "/closed/sub/file", " missing +x perm: " + root + "/closed)" },
		{ root + "/open/secret", " missing +r perm: " + root + "/open/secret)" },
		{ root + "/open/missing", ")" },
		{ "relative", ")" },
	};
	for (const auto &c : cases)
		EXPECT_EQ(eacces_msg_as_nobody(c.path), prefix + c.path + ids + c.tail);

	(void)nftw(tmpl, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}
