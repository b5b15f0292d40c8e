// Tests of signal handling: immediate handlers, delayed handlers run from the I/O loop through
// the signal pipe, ignoring signals, and the misuse that panics.
#include "lib.h"
#include "ioloop.h"
#include "lib-signals.h"
#include "proc-fd-fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/time.h>
#include <vector>

namespace {

// Each test registers handlers that append the signal number and their context, cast to an integer
// id, to one shared vector, then raises signals in its own process and compares the vector with
// the expected calls. The fixture empties the vector, creates the loop and starts the signal
// module, and takes the last two down in reverse. An immediate handler has recorded its call by
// the time raise() returns, while a delayed one needs the loop to run, bounded by a guard timeout.
struct call {
	int signo;
	int id;
};

std::vector<struct call> calls;

void record(int signo, void *context)
{
	calls.push_back({ signo, (int)(intptr_t)context });
}

void record_and_stop(int signo, void *context)
{
	record(signo, context);
	io_loop_stop(current_ioloop);
}

void stop_current(void *)
{
	io_loop_stop(current_ioloop);
}

unsigned int count_pipe_fds()
{
	return count_open_fds("pipe:");
}

// A running loop current for the signal module; the module is deinitialised
// (handlers freed, pipe closed) before the loop goes.
class SignalsTest : public ::testing::Test {
protected:
	struct ioloop *ioloop;

	void SetUp() override
	{
		calls.clear();
		ioloop = io_loop_create();
		lib_signals_init();
	}
	void TearDown() override
	{
		lib_signals_deinit();
		io_loop_destroy(&ioloop);
	}

	// Runs the loop until a handler stops it or the guard expires.
	void run_guarded(unsigned int msecs = 2000)
	{
		// The guard turns a signal that never arrives into a failed expectation instead of a hang.
		struct timeout *guard = timeout_add(msecs, stop_current, NULL);

		io_loop_run(ioloop);
		timeout_remove(&guard);
	}
};

TEST_F(SignalsTest, ImmediateHandlerRunsInsideTheSignal)
{
	lib_signals_set_handler(SIGUSR1, false, record, (void *)1);
	raise(SIGUSR1);
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].signo, SIGUSR1);
	EXPECT_EQ(calls[0].id, 1);
}

TEST_F(SignalsTest, DelayedHandlerRunsFromTheLoop)
{
	lib_signals_set_handler(SIGUSR1, true, record_and_stop, (void *)7);
	raise(SIGUSR1);
	EXPECT_TRUE(calls.empty());

	run_guarded();
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].signo, SIGUSR1);
	EXPECT_EQ(calls[0].id, 7);
}

TEST_F(SignalsTest, DeliveriesBeforeTheLoopRunsGiveOneCallEach)
{
	lib_signals_set_handler(SIGTERM, true, record, (void *)1);
	lib_signals_set_handler(SIGTERM, true, record, (void *)2);
	// Three raises with two handlers must give 2 calls, not 6: pending deliveries of one signal
	// are merged.
	raise(SIGTERM);
	raise(SIGTERM);
	raise(SIGTERM);

	// Neither handler stops the loop, so the guard ends this run after 50 ms.
	run_guarded(50);
	// newest first, once each
	ASSERT_EQ(calls.size(), 2u);
	EXPECT_EQ(calls[0].id, 2);
	EXPECT_EQ(calls[1].id, 1);
}

TEST_F(SignalsTest, SignalsRunInAscendingOrder)
{
	// 31 is the highest number accepted, and it is raised first so that running in arrival order
	// would fail the test.
	lib_signals_set_handler(31, true, record, (void *)31);
	lib_signals_set_handler(SIGUSR2, true, record, (void *)SIGUSR2);
	raise(31);
	raise(SIGUSR2);

	run_guarded(50);
	ASSERT_EQ(calls.size(), 2u);
	EXPECT_EQ(calls[0].signo, SIGUSR2);
	EXPECT_EQ(calls[1].signo, 31);
}

TEST_F(SignalsTest, UnsetHandlerIsNotCalled)
{
	lib_signals_set_handler(SIGUSR1, false, record, (void *)1);
	lib_signals_set_handler(SIGUSR1, false, record, (void *)2);
	// Handlers are matched by function and context together; both entries use record, so only the
	// context picks the second.
	lib_signals_unset_handler(SIGUSR1, record, (void *)2);
	raise(SIGUSR1);
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].id, 1);
}

TEST_F(SignalsTest, DeinitClosesThePipe)
{
	unsigned int before = count_pipe_fds();

	lib_signals_set_handler(SIGUSR1, true, record, NULL);
	EXPECT_EQ(count_pipe_fds(), before + 2);
	// TearDown() calls deinit again, so a repeated call has to be harmless.
	lib_signals_deinit();
	EXPECT_EQ(count_pipe_fds(), before);
}

// A full signal pipe must neither block the signal handler nor lose the
// wakeup that is already queued.
TEST_F(SignalsTest, FullPipeDoesNotBlock)
{
	auto flood = [this] {
		// If a write to the full pipe blocked, the alarm would kill the child after 5 seconds and
		// the exit code check would fail.
		signal(SIGALRM, SIG_DFL);
		alarm(5);
		lib_signals_set_handler(SIGUSR1, true, record_and_stop, NULL);
		// 70000 exceeds 65536 bytes, the usual Linux pipe capacity, so even one byte per signal
		// overfills it.
		for (int i = 0; i < 70000; i++)
			raise(SIGUSR1);
		run_guarded();
		exit(calls.size() == 1 ? 0 : 1);
	};
	EXPECT_EXIT(flood(), testing::ExitedWithCode(0), "Error: write\\(sigpipe\\) failed\n");
}

TEST_F(SignalsTest, IgnoreWithoutRestartInterruptsBlockingCalls)
{
	int fds[2];
	char c;
	struct itimerval timer = { { 0, 0 }, { 0, 50000 } };

	ASSERT_EQ(pipe(fds), 0);
	// With restart, read() would resume after the signal and wait forever, as the write end stays
	// open and nothing is written.
	lib_signals_ignore(SIGALRM, false);
	ASSERT_EQ(setitimer(ITIMER_REAL, &timer, NULL), 0);
	errno = 0;
	EXPECT_EQ(read(fds[0], &c, 1), -1);
	EXPECT_EQ(errno, EINTR);
	close(fds[0]);
	close(fds[1]);
}

TEST_F(SignalsTest, Misuse)
{
	EXPECT_DEATH(lib_signals_set_handler(32, false, record, NULL),
		     "Panic: Trying to set signal 32 handler, but max is 31");
	EXPECT_DEATH(lib_signals_set_handler(SIGUSR1, false, NULL, NULL),
		     "assertion failed: \\(handler != NULL\\)");
	EXPECT_DEATH(lib_signals_ignore(32, true),
		     "Panic: Trying to ignore signal 32, but max is 31");
	EXPECT_DEATH(lib_signals_unset_handler(SIGUSR1, record, (void *)5),
		     "Panic: lib_signals_unset_handler\\(10, 0x[0-9a-f]+, 0x5\\): "
		     "handler not found");

	// Registered in the parent, so the child forked for the next check inherits it.
	lib_signals_set_handler(SIGUSR1, false, record, NULL);
	EXPECT_DEATH(lib_signals_ignore(SIGUSR1, false),
		     "assertion failed: \\(signal_handlers\\[signo\\] == NULL\\)");
}

// Needs a fresh process: the signal module is not initialised yet.
TEST(SignalsBeforeInitTest, HandlerRegisteredBeforeInit)
{
	// The threadsafe style runs the binary again for the child, so no earlier test has initialised
	// the module there.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	auto body = [] {
		struct ioloop *ioloop = io_loop_create();
		unsigned int before = count_pipe_fds();

		lib_signals_set_handler(SIGUSR1, true, record_and_stop, NULL);
		// the pipe exists, but no disposition is installed yet
		struct sigaction act;
		sigaction(SIGUSR1, NULL, &act);
		if (count_pipe_fds() != before + 2 || act.sa_handler != SIG_DFL)
			exit(2);

		// Init must install the disposition for the handler registered above, or raise() would
		// kill the process.
		lib_signals_init();
		struct timeout *guard = timeout_add(2000, stop_current, NULL);
		raise(SIGUSR1);
		io_loop_run(ioloop);
		timeout_remove(&guard);
		lib_signals_deinit();
		io_loop_destroy(&ioloop);
		exit(calls.size() == 1 && calls[0].signo == SIGUSR1 ? 0 : 3);
	};
	EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
}

}
