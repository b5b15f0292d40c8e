// Tests of Sieve error handlers: message formats, limits, log copies, critical errors, null and
// referenced handlers, and log files that open lazily, rotate and fall back.
#include "lib.h"
#include "str.h"
#include "ioloop.h"
#include "sieve-error.h"

#include "sieve-fixture.h"

#include <string>

namespace {

// The format attribute sits on a separate declaration because GCC does not accept it in this place
// on a definition. It lets the compiler check the arguments against the format.
void report(void (*func)(struct sieve_error_handler *, const char *, const char *, va_list),
	    struct sieve_error_handler *ehandler, const char *location, const char *fmt, ...)
	ATTR_FORMAT(4, 5);

// Turns a variable argument list into the va_list that the sieve_v functions take, so that one
// helper serves errors, warnings, infos and critical errors.
void report(void (*func)(struct sieve_error_handler *, const char *, const char *, va_list),
	    struct sieve_error_handler *ehandler, const char *location, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	// A data stack frame of its own, so temporary strings made while formatting are released after
	// each message.
	T_BEGIN {
		func(ehandler, location, fmt, args);
	} T_END;
	va_end(args);
}

// One error, one warning and one info at the given location.
void report_each(struct sieve_error_handler *ehandler, const char *location)
{
	report(sieve_verror, ehandler, location, "bad %s", "thing");
	report(sieve_vwarning, ehandler, location, "odd %d", 7);
	report(sieve_vinfo, ehandler, location, "note");
}

class ErrorTest : public ::testing::Test {
protected:
	// Fixes the clock that the handlers print, so that the time stamps in the expected texts are
	// those of the epoch.
	void SetUp() override { ioloop_time = 0; }
};

TEST_F(ErrorTest, StandardErrorFormat)
{
	struct sieve_error_handler *ehandler = sieve_stderr_ehandler_create(0);
	fd_capture err(STDERR_FILENO);

	report_each(ehandler, "script: line 3");
	report_each(ehandler, NULL);
	report_each(ehandler, "");
	sieve_error_handler_accept_infolog(ehandler, true);
	report(sieve_vinfo, ehandler, "line 1", "note");
	// The %m in the format is replaced by the text of errno, so it is set directly before the
	// report, with no call in between that could change it.
	errno = ENOENT;
	report(sieve_verror, ehandler, NULL, "open: %m");

	EXPECT_EQ(err.text(),
		  "script: line 3: error: bad thing.\n"
		  "script: line 3: warning: odd 7.\n"
		  "error: bad thing.\n"
		  "warning: odd 7.\n"
		  "error: bad thing.\n"
		  "warning: odd 7.\n"
		  "line 1: info: note.\n"
		  "error: open: No such file or directory.\n");
	// Three rounds of report_each and the failed open give four errors and three warnings. Infos
	// count as neither, whether shown or not.
	EXPECT_EQ(sieve_get_errors(ehandler), 4u);
	EXPECT_EQ(sieve_get_warnings(ehandler), 3u);
	sieve_error_handler_unref(&ehandler);
}

TEST_F(ErrorTest, StringBufferFormat)
{
	strbuf_handler handler;

	// Informational messages are still refused here, so the first round leaves no note in the text
	// and the second one does.
	report_each(handler.ehandler, "loc");
	sieve_error_handler_accept_infolog(handler.ehandler, true);
	report_each(handler.ehandler, NULL);
	EXPECT_EQ(handler.text(), "loc: error: bad thing.\nloc: warning: odd 7.\n"
		  "error: bad thing.\nwarning: odd 7.\ninfo: note.\n");
}

// Errors past the limit are neither shown nor counted; warnings have no limit.
TEST_F(ErrorTest, ErrorLimit)
{
	strbuf_handler handler(3);
	std::string expected;

	for (int i = 1; i <= 5; i++) {
		// Asked before the report, so it sees the errors of earlier rounds: 0, 1 and 2 allow
		// another, and from the fourth round on the count of 3 does not.
		EXPECT_EQ(sieve_errors_more_allowed(handler.ehandler), i <= 3);
		report(sieve_verror, handler.ehandler, NULL, "e%d", i);
		report(sieve_vwarning, handler.ehandler, NULL, "w%d", i);
		if (i <= 3)
			expected += "error: e" + std::to_string(i) + ".\n";
		expected += "warning: w" + std::to_string(i) + ".\n";
	}
	EXPECT_EQ(handler.text(), expected);
	EXPECT_EQ(sieve_get_errors(handler.ehandler), 3u);
	EXPECT_EQ(sieve_get_warnings(handler.ehandler), 5u);

	// Clears both counters, which also lifts the block on further errors.
	sieve_error_handler_reset(handler.ehandler);
	EXPECT_EQ(sieve_get_errors(handler.ehandler), 0u);
	EXPECT_EQ(sieve_get_warnings(handler.ehandler), 0u);
	EXPECT_TRUE(sieve_errors_more_allowed(handler.ehandler));
}

TEST_F(ErrorTest, NoLimit)
{
	// A limit of zero means no limit, not that no errors are allowed.
	strbuf_handler handler(0);

	for (int i = 0; i < 1000; i++)
		report(sieve_verror, handler.ehandler, NULL, "e");
	EXPECT_EQ(sieve_get_errors(handler.ehandler), 1000u);
	EXPECT_TRUE(sieve_errors_more_allowed(handler.ehandler));
}

// With log_master every message also goes to the process log, limited
// errors and informational messages included.
TEST_F(ErrorTest, ProcessLogCopy)
{
	// Covers the four combinations to show that the switches are independent: log_info decides
	// what the handler shows, and has no effect on the copy in the process log.
	const struct {
		bool log_master, log_info;
		const char *handler_text;
		const char *log_text;
	} cases[] = {
		{ false, false, "loc: error: bad thing.\nloc: warning: odd 7.\n", "" },
		{ false, true, "loc: error: bad thing.\nloc: warning: odd 7.\nloc: info: note.\n", "" },
		{ true, false, "loc: error: bad thing.\nloc: warning: odd 7.\n",
		  "Error: sieve: loc: bad thing\nWarning: sieve: loc: odd 7\nInfo: sieve: loc: note\n"
		  "Error: sieve: limited\n" },
		{ true, true, "loc: error: bad thing.\nloc: warning: odd 7.\nloc: info: note.\n",
		  "Error: sieve: loc: bad thing\nWarning: sieve: loc: odd 7\nInfo: sieve: loc: note\n"
		  "Error: sieve: limited\n" },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.log_master) + std::to_string(c.log_info));
		// With a limit of one, the error from report_each uses it up, so the later "limited" error
		// can appear in the process log alone.
		strbuf_handler handler(1);
		log_capture log;

		sieve_error_handler_copy_masterlog(handler.ehandler, c.log_master);
		sieve_error_handler_accept_infolog(handler.ehandler, c.log_info);
		report_each(handler.ehandler, "loc");
		report(sieve_verror, handler.ehandler, NULL, "limited");
		EXPECT_EQ(handler.text(), c.handler_text);
		EXPECT_EQ(log.text(), c.log_text);
		EXPECT_EQ(sieve_get_errors(handler.ehandler), 1u);
	}
}

TEST_F(ErrorTest, Critical)
{
	strbuf_handler handler;
	log_capture log;

	// The reason behind a critical error goes to the process log, while the handler shows a
	// general text with the time. The log copy is never switched on in this test, so the log
	// entries do not depend on it.
	errno = EACCES;
	report(sieve_vcritical, handler.ehandler, "loc", "failed: %m");
	report(sieve_vcritical, handler.ehandler, NULL, "plain");
	// One day plus 3661 seconds, which is 1 hour, 1 minute and 1 second, hence 1970-01-02 01:01:01
	// in the third message.
	ioloop_time = 86400 + 3661;
	report(sieve_vcritical, handler.ehandler, "loc", "later");
	// Without a handler the critical error is still logged, unlike the ordinary messages in the
	// NullHandler test.
	report(sieve_vcritical, NULL, "loc", "nobody");

	EXPECT_EQ(handler.text(),
		  "loc: error: internal error occurred: refer to server log for more information. "
		  "[1970-01-01 00:00:00].\n"
		  "error: internal error occurred: refer to server log for more information. "
		  "[1970-01-01 00:00:00].\n"
		  "loc: error: internal error occurred: refer to server log for more information. "
		  "[1970-01-02 01:01:01].\n");
	EXPECT_EQ(log.text(), "Error: sieve: loc: failed: Permission denied\n"
		  "Error: sieve: plain\nError: sieve: loc: later\nError: sieve: loc: nobody\n");
	// Critical errors count as errors. The one without a handler is not counted here.
	EXPECT_EQ(sieve_get_errors(handler.ehandler), 3u);
}

TEST_F(ErrorTest, NullHandler)
{
	log_capture log;

	// Ordinary messages without a handler are dropped and do not reach the process log either.
	report_each(NULL, "loc");
	EXPECT_EQ(sieve_get_errors(NULL), 0u);
	EXPECT_EQ(sieve_get_warnings(NULL), 0u);
	EXPECT_TRUE(sieve_errors_more_allowed(NULL));
	sieve_error_handler_ref(NULL);
	// The unref function takes the address of the caller's pointer, so this covers a pointer that
	// is null rather than a null address.
	struct sieve_error_handler *ehandler = NULL;
	sieve_error_handler_unref(&ehandler);
	EXPECT_EQ(log.text(), "");
}

int free_calls;

// Stands in for the handler's own free function, to count how often the last reference is dropped.
void count_free(struct sieve_error_handler *)
{
	free_calls++;
}

TEST_F(ErrorTest, References)
{
	struct sieve_error_handler *ehandler = sieve_stderr_ehandler_create(0);
	// A second pointer to the same handler, used to drop the extra reference. An unref that leaves
	// references keeps the caller's pointer, and the last one sets it to null; the copy must not
	// be used after that.
	struct sieve_error_handler *copy = ehandler;

	ehandler->free = count_free;
	free_calls = 0;
	EXPECT_EQ(ehandler->refcount, 1);
	EXPECT_FALSE(ehandler->log_master);
	EXPECT_FALSE(ehandler->log_info);
	sieve_error_handler_ref(ehandler);
	sieve_error_handler_unref(&copy);
	EXPECT_EQ(copy, ehandler);
	EXPECT_EQ(free_calls, 0);
	sieve_error_handler_unref(&ehandler);
	EXPECT_EQ(ehandler, nullptr);
	EXPECT_EQ(free_calls, 1);
}

using ErrorDeathTest = ErrorTest;

TEST_F(ErrorDeathTest, UnrefWithoutReference)
{
	struct sieve_error_handler *ehandler = sieve_stderr_ehandler_create(0);

	// Forces the state that the assertion guards against. The death test runs the call in a child
	// process, so this process still owns the handler and has to restore the count before the
	// normal release.
	ehandler->refcount = 0;
	EXPECT_DEATH(sieve_error_handler_unref(&ehandler),
		     exact_re("assertion failed: ((*ehandler)->refcount > 0)"));
	ehandler->refcount = 1;
	sieve_error_handler_unref(&ehandler);
}

// The time is that of ioloop_time 0, set by the fixture. It is a macro so that it joins the
// literals after it.
#define STARTED "sieve: info: started log at Jan 01 00:00:00.\n"

// Gives each test a fresh directory and a path in it that does not exist yet. The directory has to
// be declared first, because the path is initialized from it.
class LogfileTest : public ErrorTest {
protected:
	temp_dir dir;
	std::string logfile = dir.path() + "/sieve.log";
};

TEST_F(LogfileTest, OpensOnFirstMessage)
{
	struct sieve_error_handler *ehandler =
		sieve_logfile_ehandler_create(logfile.c_str(), 0);
	struct stat st;

	// Creating the handler must not create the file; that waits for the first message.
	EXPECT_NE(stat(logfile.c_str(), &st), 0);
	report_each(ehandler, "loc");
	sieve_error_handler_accept_infolog(ehandler, true);
	report(sieve_vinfo, ehandler, NULL, "note");
	// The handler is released before the file is read, so the comparison sees the finished log.
	sieve_error_handler_unref(&ehandler);

	EXPECT_EQ(read_file(logfile), STARTED "loc: error: bad thing.\nloc: warning: odd 7.\n"
		  "info: note.\n");
	ASSERT_EQ(stat(logfile.c_str(), &st), 0);
	// The mask drops the file type bits. The log is readable and writable by its owner alone.
	EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A log of 10240 bytes or more is moved to ".0" before the first new line.
TEST_F(LogfileTest, Rotation)
{
	// The sizes lie on both sides of the limit, and the last is a file that exists but is empty.
	const struct {
		size_t size;
		bool rotated;
	} cases[] = { { 10239, false }, { 10240, true }, { 20000, true }, { 0, false } };

	for (const auto &c : cases) {
		SCOPED_TRACE(c.size);
		std::string old(c.size, 'o');

		// Removes the rotated file of the previous case; otherwise the empty file, which follows a
		// rotated one, would find it still there. On the first round there is nothing to remove,
		// so the result is ignored.
		unlink((logfile + ".0").c_str());
		dir.write("sieve.log", old);
		struct sieve_error_handler *ehandler =
			sieve_logfile_ehandler_create(logfile.c_str(), 0);

		report(sieve_verror, ehandler, "loc", "first");
		// Shows that the size is checked on opening and not for each message: in the 10239 case
		// the start line and first error already take the file past 10240 bytes, yet this line
		// still goes to the same file.
		report(sieve_verror, ehandler, "loc", "second");
		sieve_error_handler_unref(&ehandler);

		std::string lines = STARTED "loc: error: first.\nloc: error: second.\n";
		if (c.rotated) {
			EXPECT_EQ(read_file(logfile + ".0"), old);
			EXPECT_EQ(read_file(logfile), lines);
		} else {
			EXPECT_EQ(read_file(logfile + ".0"), "<missing>");
			EXPECT_EQ(read_file(logfile), old + lines);
		}
	}
}

TEST_F(LogfileTest, UnopenableFileFallsBackToStandardError)
{
	// The parent directory does not exist, so opening the file fails even when the tests run as
	// root.
	std::string bad = dir.path() + "/missing/sieve.log";
	struct sieve_error_handler *ehandler = sieve_logfile_ehandler_create(bad.c_str(), 0);
	log_capture log;
	fd_capture err(STDERR_FILENO);

	// The failure goes to the process log, while the message and the start line go to standard
	// error in the same form as in a file.
	report(sieve_verror, ehandler, "loc", "first");
	sieve_error_handler_unref(&ehandler);

	EXPECT_EQ(err.text(), STARTED "loc: error: first.\n");
	EXPECT_EQ(log.text(), "Error: sieve: failed to open logfile " + bad +
		  " (logging to STDERR): No such file or directory\n");
	// standard error stays open
	EXPECT_NE(fcntl(STDERR_FILENO, F_GETFD), -1);
}

TEST_F(LogfileTest, RenameFailureGoesOn)
{
	std::string locked = dir.path() + "/locked";

	ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
	std::string path = locked + "/sieve.log";
	// Exactly large enough to trigger the rotation.
	dir.write("locked/sieve.log", std::string(10240, 'o'));
	// The ".0" name is taken by a directory that cannot be replaced.
	ASSERT_EQ(mkdir((path + ".0").c_str(), 0700), 0);
	dir.write("locked/sieve.log.0/x", "x");

	struct sieve_error_handler *ehandler = sieve_logfile_ehandler_create(path.c_str(), 0);
	log_capture log;

	report(sieve_verror, ehandler, NULL, "first");
	sieve_error_handler_unref(&ehandler);
	EXPECT_EQ(log.text(), "Error: sieve: failed to rename logfile " + path + " to " + path +
		  ".0: Is a directory\n");
	// The old content is gone although it could not be moved: after a failed rename the log still
	// starts anew.
	EXPECT_EQ(read_file(path), STARTED "error: first.\n");
}

} // namespace
