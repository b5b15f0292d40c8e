// Tests of logging and fatal errors: line format, %m and errno, exit statuses, panics with
// their backtrace, assertions, waiting on a full descriptor, log files and the other handlers.
#include "lib.h"
#include "backtrace-string.h"
#include "death-fixture.h"
#include "file-fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace {

TEST(Failures, LineFormatAndErrno)
{
	static const struct {
		void (*log)(const char *format, ...);
		const char *prefix;
	} cases[] = {
		{ i_info, "Info: " },
		{ i_warning, "Warning: " },
		{ i_error, "Error: " },
	};

	for (const auto &c : cases) {
		std::string text;
		{
			stderr_capture capture;
			// %m is expanded from errno, so it is set right before the call. The check straight
			// after it shows that logging leaves errno as it was.
			errno = ENOENT;
			c.log("%s: %m", "x");
			EXPECT_EQ(errno, ENOENT) << c.prefix;
			text = capture.text();
		}
		EXPECT_EQ(text, std::string(c.prefix) + "x: " + strerror(ENOENT) + "\n");
	}
}

TEST(Failures, LogTypeOnlyLogs)
{
	std::string text;
	{
		stderr_capture capture;
		// If these two ended the process as i_fatal and i_panic do, the Info line would never be
		// reached. The exact text below also shows that no backtrace follows this panic line.
		i_log_type(LOG_TYPE_FATAL, "not %s", "fatal");
		i_log_type(LOG_TYPE_PANIC, "no panic");
		i_log_type(LOG_TYPE_INFO, "%d", 1);
		text = capture.text();
	}
	EXPECT_EQ(text, "Fatal: not fatal\nPanic: no panic\nInfo: 1\n");
}

TEST(Failures, LongLine)
{
	std::string arg(5000, 'L'), text;
	{
		stderr_capture capture;
		i_error("%s", arg.c_str());
		text = capture.text();
	}
	EXPECT_EQ(text, "Error: " + arg + "\n");
}

TEST(Failures, WaitsForAFullDescriptor)
{
	int fds[2];

	ASSERT_EQ(pipe(fds), 0);
	// Status flags belong to the open file description, so the copy placed on stderr below is
	// non-blocking too, while the reader's end still blocks.
	ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
	std::string filler(4096, 'f');
	size_t filled = 0;
	ssize_t ret;
	// Writes until the pipe refuses more. filled is then the exact number of bytes ahead of the
	// log line, which is how that line is cut out at the end.
	while ((ret = write(fds[1], filler.data(), filler.size())) > 0)
		filled += ret;
	ASSERT_EQ(errno, EAGAIN);

	std::string drained;
	std::thread reader([&] {
		char buf[4096];
		ssize_t n;

		usleep(100 * 1000);
		while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
			drained.append(buf, n);
			// End of file cannot stop this loop, because the write end stays open until after the
			// join. The filler holds no newline, so one at the end means that the log line has
			// arrived whole.
			if (drained.size() > filled && drained.back() == '\n')
				break;
		}
	});

	int saved = dup(STDERR_FILENO);
	dup2(fds[1], STDERR_FILENO);
	i_warning("after the wait %d", 7);
	// Stderr is restored before the join and the checks, so that just the one warning goes into
	// the pipe.
	dup2(saved, STDERR_FILENO);
	close(saved);
	reader.join();
	close(fds[0]);
	close(fds[1]);

	ASSERT_GT(drained.size(), filled);
	EXPECT_EQ(drained.substr(filled), "Warning: after the wait 7\n");
}

TEST(FailuresDeathTest, FatalStatuses)
{
	EXPECT_EXIT(i_fatal("stop"), testing::ExitedWithCode(FATAL_DEFAULT), "^Fatal: stop\n$");
	// The literal 89 pins the number behind FATAL_DEFAULT, as 84 below does for FATAL_EXEC, so
	// renumbering them is noticed.
	EXPECT_EXIT({
		errno = EPERM;
		i_fatal("%m");
	}, testing::ExitedWithCode(89), "Fatal: " + exact_re(strerror(EPERM)));
	EXPECT_EXIT(i_fatal_status(FATAL_EXEC, "exec"), testing::ExitedWithCode(84), "Fatal: exec");
	// no log to write to
	EXPECT_EXIT({
		close(STDERR_FILENO);
		i_fatal("stop");
	}, testing::ExitedWithCode(FATAL_LOGWRITE), "");
	// i_error normally returns; here the failed write itself ends the process.
	EXPECT_EXIT({
		close(STDERR_FILENO);
		i_error("lost");
	}, testing::ExitedWithCode(FATAL_LOGWRITE), "");
	// This status adds a backtrace line, unlike the plain i_fatal above, whose pattern ends after
	// its message.
	EXPECT_EXIT(i_fatal_status(FATAL_OUTOFMEM, "no memory"),
		    testing::ExitedWithCode(FATAL_OUTOFMEM),
		    "^Fatal: no memory\nError: Raw backtrace: [^\n]+ -> [^\n]+\n$");
}

TEST(FailuresDeathTest, PanicLogsABacktraceAndAborts)
{
	EXPECT_EXIT(i_panic("broken %d", 3), testing::KilledBySignal(SIGABRT),
		    "^Panic: broken 3\nError: Raw backtrace: [^\n]+ -> [^\n]+\n$");
}

// The offset counts from this line down to the i_assert. A line added or removed in between must
// change it.
const int assert_line = __LINE__ + 3;
void check_positive(int value)
{
	i_assert(value > 0);
}

TEST(FailuresDeathTest, Assertions)
{
	EXPECT_DEATH(check_positive(0),
		     panic_re("file test-failures.cpp: line " + std::to_string(assert_line) +
			      " (check_positive): assertion failed: (value > 0)"));
	// Must stay directly above the i_unreached() statement, whose line it computes.
	const int unreached_line = __LINE__ + 1;
	EXPECT_DEATH(i_unreached(),
		     panic_re("file test-failures.cpp: line " + std::to_string(unreached_line) +
			      ": unreached"));
}

void change_status(int *status)
{
	*status = 7;
}

TEST(FailuresDeathTest, ExitCallbackMayChangeTheStatus)
{
	EXPECT_EXIT({
		i_set_failure_exit_callback(change_status);
		i_fatal("stop");
	}, testing::ExitedWithCode(7), "Fatal: stop");
}

TEST(FailuresDeathTest, LogFiles)
{
	temp_dir dir;
	std::string log_path = dir / "log", info_path = dir / "info";

	// The settings change in the death test's child process, so the parent keeps logging as before
	// and can read the finished files afterwards.
	EXPECT_EXIT({
		i_set_failure_file(log_path.c_str(), "prog: ");
		i_set_failure_timestamp_format("[stamp] ");
		i_info("to the log");
		i_set_info_file(info_path.c_str());
		i_info("to the info file");
		i_error("error %d", 1);
		failures_deinit();
		i_error("back on stderr");
		exit(0);
	}, testing::ExitedWithCode(0), "^Error: back on stderr\n$");

	EXPECT_EQ(read_file(log_path), "prog: [stamp] Info: to the log\nprog: [stamp] Error: error 1\n");
	EXPECT_EQ(read_file(info_path), "prog: [stamp] Info: to the info file\n");
	struct stat st;
	ASSERT_EQ(stat(log_path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);

	std::string missing = dir / "no/such/dir";
	// The message is expected without a "Fatal: " prefix.
	EXPECT_EXIT(i_set_failure_file(missing.c_str(), "x"), testing::ExitedWithCode(FATAL_LOGOPEN),
		    "^" + exact_re("Can't open log file " + missing + ": " + strerror(ENOENT)) + "\n$");
}

TEST(FailuresDeathTest, InternalProtocol)
{
	// Each message becomes byte 1, a type letter, the text and a newline: i_warning("w%d", 1)
	// gives \001, W, w1.
	EXPECT_EXIT({
		i_set_failure_internal();
		i_warning("w%d", 1);
		i_info("i");
		i_fatal("f");
	}, testing::ExitedWithCode(FATAL_DEFAULT), "^\001Ww1\n\001Ii\n\001Ff\n$");
}

TEST(Backtrace, Get)
{
	T_BEGIN {
		const char *text;

		ASSERT_EQ(backtrace_get(&text), 0);
		EXPECT_NE(strstr(text, " -> "), nullptr);
	} T_END;
}

} // namespace
