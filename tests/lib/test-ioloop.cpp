// Tests of the I/O loop: timers, nesting, descriptor watches, change notification, teardown.
// Loops run with short safety timers so that a missing event fails instead of hanging.
#include "lib.h"
#include "ioloop-internal.h"
#include "file-fixture.h"
#include "proc-fd-fixture.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <vector>

namespace {

// Stops the loop that is current when it fires.
void stop_current(void *)
{
	io_loop_stop(current_ioloop);
}

// Tests that pass NULL as the context do not let the callback run, because the pointer is
// dereferenced without a check.
void count_call(void *context)
{
	++*static_cast<int *>(context);
}

// A loop that is destroyed at the end of the test and cannot hang it.
class IoloopTest : public ::testing::Test {
protected:
	struct ioloop *ioloop;
	struct timeout *guard = NULL;
	bool guard_fired = false;

	// A new loop becomes the current one, so the timeout_add() and io_add() calls of the tests go
	// to it without naming it.
	void SetUp() override { ioloop = io_loop_create(); }
	void TearDown() override
	{
		if (guard != NULL)
			timeout_remove(&guard);
		// A test may destroy the loop itself; io_loop_destroy() then leaves NULL here and nothing
		// is destroyed twice.
		if (ioloop != NULL)
			io_loop_destroy(&ioloop);
	}

	static void guard_expired(void *context)
	{
		IoloopTest *t = static_cast<IoloopTest *>(context);

		t->guard_fired = true;
		io_loop_stop(t->ioloop);
	}

	// Runs the loop until something stops it or 2 seconds pass.
	void run_guarded()
	{
		// The guard is added to the current loop, so the fixture's loop has to be current when
		// this is called.
		guard = timeout_add(2000, guard_expired, this);
		io_loop_run(ioloop);
		timeout_remove(&guard);
	}
};

// The descriptors registered in the epoll instances of the process, read
// from /proc: registered fd -> event mask.
std::map<int, unsigned int> epoll_registrations()
{
	// Entries of all epoll instances are merged into one map. A descriptor registered in two of
	// them shows the mask that was read last.
	std::map<int, unsigned int> regs;

	for (const auto &[fd, target] : open_fd_targets()) {
		if (target != "anon_inode:[eventpoll]")
			continue;

		std::string info = "/proc/self/fdinfo/" + std::to_string(fd);
		FILE *f = fopen(info.c_str(), "r");
		char line[512];

		while (f != NULL && fgets(line, sizeof(line), f) != NULL) {
			int tfd;
			unsigned int events;

			// Lines without both fields do not match and are skipped. The mask is printed in
			// hexadecimal, hence %x.
			if (sscanf(line, "tfd: %d events: %x", &tfd, &events) == 2)
				regs[tfd] = events;
		}
		if (f != NULL)
			fclose(f);
	}
	return regs;
}

// Counts both kinds of descriptor that a loop's back ends use. Comparing the count before and
// after a loop's life shows whether they were closed.
unsigned int count_backend_fds()
{
	return count_open_fds("anon_inode:[eventpoll]") + count_open_fds("anon_inode:inotify");
}

/* timers */

struct timer_log {
	std::vector<int> order;
	struct timeout *to[3];
	unsigned int left;
};

struct timer_ctx {
	struct timer_log *log;
	int id;
};

// A timer that stays registered becomes due again, so this one removes itself through the shared
// log before it can fire twice. The call that brings left to 0 stops the loop.
void timer_record(void *context)
{
	struct timer_ctx *ctx = static_cast<struct timer_ctx *>(context);

	ctx->log->order.push_back(ctx->id);
	timeout_remove(&ctx->log->to[ctx->id]);
	if (--ctx->log->left == 0)
		io_loop_stop(current_ioloop);
}

TEST_F(IoloopTest, TimersFireInOrderOfDueTime)
{
	// The timers are added as 30, 5 and 15 ms. By due time that is 5, 15, 30, so the ids must be
	// logged as 1, 2, 0.
	static const unsigned int msecs[] = { 30, 5, 15 };
	struct timer_log log = { {}, {}, 3 };
	struct timer_ctx ctx[3];

	for (int i = 0; i < 3; i++) {
		ctx[i] = { &log, i };
		log.to[i] = timeout_add(msecs[i], timer_record, &ctx[i]);
	}
	run_guarded();

	EXPECT_FALSE(guard_fired);
	EXPECT_EQ(log.order, (std::vector<int>{ 1, 2, 0 }));
}

// Runs without the guard, so that the 5 ms timer is the only thing that can wake the loop.
TEST_F(IoloopTest, LoopWithOnlyATimerWaitsForIt)
{
	struct timeout *to = timeout_add(5, stop_current, NULL);

	io_loop_run(ioloop);
	timeout_remove(&to);
	EXPECT_EQ(to, nullptr);
}

TEST_F(IoloopTest, ZeroMsecTimerRunsOncePerPass)
{
	int calls = 0;
	struct timeout *to = timeout_add(0, count_call, &calls);

	io_loop_handle_timeouts(ioloop);
	EXPECT_EQ(calls, 1);
	// due again 1 ms after the pass, never in the same pass
	EXPECT_GT(to->next_run.tv_sec * 1000000LL + to->next_run.tv_usec,
		  ioloop_timeval.tv_sec * 1000000LL + ioloop_timeval.tv_usec);
	// Sleeps past the 1 ms delay, so that the timer is due again in the second pass.
	usleep(2000);
	io_loop_handle_timeouts(ioloop);
	EXPECT_EQ(calls, 2);
	timeout_remove(&to);
}

void timer_remove_self(void *context)
{
	struct timeout **to = static_cast<struct timeout **>(context);

	timeout_remove(to);
	io_loop_stop(current_ioloop);
}

TEST_F(IoloopTest, TimerMayRemoveItselfInItsCallback)
{
	struct timeout *to = NULL;

	// The context is the address of the test's own pointer. The assignment fills it before the
	// loop runs, so the callback finds the finished timer there and can set it to NULL.
	to = timeout_add(0, timer_remove_self, &to);
	run_guarded();
	EXPECT_EQ(to, nullptr);
	EXPECT_FALSE(guard_fired);
}

// Due times are whole milliseconds after the base time, which is the cached
// time while the loop is not running.
TEST_F(IoloopTest, TimerDueTimeArithmetic)
{
	// First case: 1000.123456 plus 1500 ms is 1001.623456, cut to the whole millisecond
	// 1001.623000. From now that is 1499.544 ms away, and the wait is rounded up to 1500 so that
	// the loop does not wake too early. In the second case 1000.999999 plus 1 ms carries into the
	// next second, and the 0.001 ms that remains still gives a wait of 1.
	static const struct {
		struct timeval now;
		unsigned int msecs;
		bool reset;
		struct timeval next_run;
		int wait_msecs;
	} cases[] = {
		{ { 1000, 123456 }, 1500, false, { 1001, 623000 }, 1500 },
		{ { 1000, 999999 }, 1, false, { 1001, 0 }, 1 },
		{ { 1000, 999500 }, 0, false, { 1000, 999000 }, 0 },
		// a reset 0 ms timer is due 1 ms later
		{ { 1000, 999500 }, 0, true, { 1001, 0 }, 1 },
		{ { 1000, 500 }, 2000, true, { 1002, 0 }, 2000 },
	};

	for (const auto &c : cases) {
		struct timeval tv, now = c.now;
		struct timeout *to;

		// The same instant is the base of the due time and, through now, of the wait, so the
		// results do not depend on the real clock.
		ioloop_timeval = c.now;
		to = timeout_add(c.msecs, count_call, NULL);
		if (c.reset)
			timeout_reset(to);
		EXPECT_EQ(to->next_run.tv_sec, c.next_run.tv_sec) << c.msecs;
		EXPECT_EQ(to->next_run.tv_usec, c.next_run.tv_usec) << c.msecs;
		EXPECT_EQ(io_loop_get_wait_time(ioloop, &tv, &now), c.wait_msecs)
			<< c.msecs;
		timeout_remove(&to);
	}
}

TEST_F(IoloopTest, WaitTimeWithoutTimersIsMaximal)
{
	struct timeval tv;

	// The result is INT_MAX milliseconds. The timeval holds its whole seconds, 2147483, and the
	// remaining 647 ms are dropped.
	EXPECT_EQ(io_loop_get_wait_time(ioloop, &tv, NULL), 2147483647);
	EXPECT_EQ(tv.tv_sec, 2147483);
	EXPECT_EQ(tv.tv_usec, 0);
}

TEST_F(IoloopTest, FarTimerDoesNotBecomeDue)
{
	struct timeval tv;
	// UINT_MAX ms is about 49.7 days, twice what an int can hold, so the wait has to stop at
	// INT_MAX instead of turning negative.
	struct timeout *to = timeout_add(UINT_MAX, count_call, NULL);

	EXPECT_EQ(io_loop_get_wait_time(ioloop, &tv, NULL), INT_MAX);
	timeout_remove(&to);
}

// A cached ioloop_time ahead of the real clock looks like a clock that was set back. A small gap
// is slept off inside the call, and the timers are still handled afterwards, so the callback has
// run when the call returns.
TEST_F(IoloopTest, ClockMovedBackAFewSecondsIsSleptOff)
{
	int calls = 0;
	struct timeout *to = timeout_add(0, count_call, &calls);

	// 1 or 2 seconds, depending on when the second turns
	ioloop_time = time(NULL) + 2;
	testing::internal::CaptureStderr();
	io_loop_handle_timeouts(ioloop);
	std::string err = testing::internal::GetCapturedStderr();

	EXPECT_NE(err.find("Error: Time just moved backwards by "), std::string::npos) << err;
	EXPECT_NE(err.find(" seconds. I'll sleep now until we're back in present. "),
		  std::string::npos) << err;
	EXPECT_GE(ioloop_time, time(NULL) - 1);
	EXPECT_GE(calls, 1);
	timeout_remove(&to);
}

TEST_F(IoloopTest, ClockMovedBackFarIsFatal)
{
	// The gap is 8 seconds, or 7 if the second turns before the check, which is why the pattern
	// accepts [78].
	ioloop_time = time(NULL) + 8;
	EXPECT_EXIT(io_loop_handle_timeouts(ioloop), testing::ExitedWithCode(FATAL_DEFAULT),
		    "Fatal: Time just moved backwards by [78] seconds. This might cause a lot "
		    "of problems, so I'll just kill myself now. ");
	// The exit happened in a child process. In this one the cached time is still ahead, so it is
	// put back before the loop is used again.
	ioloop_time = time(NULL);
}

/* nesting */

struct nested_ctx {
	int outer_ticks;
	int ticks_during_inner;
	struct ioloop *outer;
	bool inner_was_current;
	bool outer_current_after;
};

void outer_tick(void *context)
{
	++static_cast<struct nested_ctx *>(context)->outer_ticks;
}

// Runs as a timer callback of the outer loop and does not return until its own loop has been
// created, run and destroyed. The difference in outer_ticks over that time shows whether the outer
// timers were served meanwhile.
void run_inner_loop(void *context)
{
	struct nested_ctx *ctx = static_cast<struct nested_ctx *>(context);
	struct ioloop *inner = io_loop_create();
	struct timeout *to;
	int before = ctx->outer_ticks;

	ctx->inner_was_current = current_ioloop == inner;
	to = timeout_add(30, stop_current, NULL);
	io_loop_run(inner);
	timeout_remove(&to);
	io_loop_destroy(&inner);

	ctx->ticks_during_inner = ctx->outer_ticks - before;
	ctx->outer_current_after = current_ioloop == ctx->outer;
	io_loop_stop(ctx->outer);
}

TEST_F(IoloopTest, NestedLoopSilencesOuterTimers)
{
	struct nested_ctx ctx = {};
	struct timeout *tick, *start;

	ctx.outer = ioloop;
	// This timer has about 10 ms to fire before the inner loop starts, which makes outer_ticks
	// positive. During the 30 ms of the inner loop it falls due again, so a count of 0 there means
	// that it was held back.
	tick = timeout_add(1, outer_tick, &ctx);
	start = timeout_add(10, run_inner_loop, &ctx);
	run_guarded();
	timeout_remove(&tick);
	timeout_remove(&start);

	EXPECT_FALSE(guard_fired);
	EXPECT_TRUE(ctx.inner_was_current);
	EXPECT_TRUE(ctx.outer_current_after);
	EXPECT_GT(ctx.outer_ticks, 0);
	EXPECT_EQ(ctx.ticks_during_inner, 0);
}

// A watch or timer goes back to the loop it was added to, even while a
// nested loop is current.
TEST_F(IoloopTest, RemovalWhileNestedLoopIsCurrent)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	struct io *io = io_add(fds[0], IO_READ, count_call, NULL);
	struct timeout *to = timeout_add(1000, count_call, NULL);
	struct ioloop *inner = io_loop_create();
	struct timeout *inner_to = timeout_add(1000, count_call, NULL);

	io_remove(&io);
	timeout_remove(&to);
	// The map covers the epoll instances of both loops, so a count of 0 shows that the watch is
	// gone from the outer one too.
	EXPECT_EQ(epoll_registrations().count(fds[0]), 0u);

	// Destroying a loop prints a warning for whatever is still registered. Empty output therefore
	// shows that neither loop kept a removed record.
	testing::internal::CaptureStderr();
	timeout_remove(&inner_to);
	io_loop_destroy(&inner);
	io_loop_destroy(&ioloop);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(err, "");
	close(fds[0]);
	close(fds[1]);
}

/* descriptor watches */

class IoloopPipeTest : public IoloopTest {
protected:
	// Read end first, then write end. A test that closes an end sets it to -1, or TearDown() would
	// close a number that may belong to another descriptor by then.
	int fds[2];

	void SetUp() override
	{
		IoloopTest::SetUp();
		ASSERT_EQ(pipe(fds), 0);
	}
	void TearDown() override
	{
		if (fds[0] != -1)
			close(fds[0]);
		if (fds[1] != -1)
			close(fds[1]);
		IoloopTest::TearDown();
	}
};

struct read_ctx {
	int fd;
	char buf[16];
	ssize_t got;
};

void read_and_stop(void *context)
{
	struct read_ctx *ctx = static_cast<struct read_ctx *>(context);

	ctx->got = read(ctx->fd, ctx->buf, sizeof(ctx->buf));
	io_loop_stop(current_ioloop);
}

TEST_F(IoloopPipeTest, ReadWatchSeesData)
{
	struct read_ctx ctx = { fds[0], {}, 0 };
	struct io *io = io_add(fds[0], IO_READ, read_and_stop, &ctx);

	// The data waits in the pipe until the loop runs, so writing first loses nothing.
	ASSERT_EQ(write(fds[1], "abc", 3), 3);
	run_guarded();
	io_remove(&io);

	EXPECT_EQ(io, nullptr);
	EXPECT_FALSE(guard_fired);
	EXPECT_EQ(ctx.got, 3);
	EXPECT_EQ(std::string(ctx.buf, 3), "abc");
}

TEST_F(IoloopPipeTest, WriteWatchOnEmptyPipe)
{
	int calls = 0;
	struct io *io = io_add(fds[1], IO_WRITE, count_call, &calls);

	// io_loop_handler_run() does one iteration without io_loop_run(), so the running flag is set
	// by hand. On a stopped loop the iteration would leave out the descriptor callbacks.
	io_loop_set_running(ioloop);
	io_loop_handler_run(ioloop);
	io_remove(&io);
	EXPECT_EQ(calls, 1);
}

// Which watches an iteration calls after the read end of the pipe closed
// (the write end then reports EPOLLERR).
TEST_F(IoloopPipeTest, ErrorReachesWriteAndErrorWatches)
{
	int write_calls = 0, error_calls = 0;
	struct io *io_w = io_add(fds[1], IO_WRITE, count_call, &write_calls);
	struct io *io_e = io_add(fds[1], IO_ERROR, count_call, &error_calls);

	io_loop_set_running(ioloop);
	io_loop_handler_run(ioloop);
	EXPECT_EQ(write_calls, 1);
	EXPECT_EQ(error_calls, 0);

	close(fds[0]);
	fds[0] = -1;
	io_loop_handler_run(ioloop);
	// The counters add up over both iterations: the write watch was called for free space first
	// and now for the error, while the error watch is called for the first time.
	EXPECT_EQ(write_calls, 2);
	EXPECT_EQ(error_calls, 1);

	io_remove(&io_w);
	io_remove(&io_e);
}

TEST_F(IoloopPipeTest, HangupReachesReadWatch)
{
	int calls = 0;
	struct io *io = io_add(fds[0], IO_READ, count_call, &calls);

	// Nothing was written, so the hangup alone has to wake the read watch.
	close(fds[1]);
	fds[1] = -1;
	io_loop_set_running(ioloop);
	io_loop_handler_run(ioloop);
	io_remove(&io);
	EXPECT_EQ(calls, 1);
}

// A timer that stops the loop ends the iteration before the descriptors.
TEST_F(IoloopPipeTest, StopByTimerSkipsDescriptorCallbacks)
{
	int calls = 0;
	struct io *io = io_add(fds[0], IO_READ, count_call, &calls);
	struct timeout *to = timeout_add(0, stop_current, NULL);

	ASSERT_EQ(write(fds[1], "x", 1), 1);
	io_loop_set_running(ioloop);
	io_loop_handler_run(ioloop);
	EXPECT_FALSE(io_loop_is_running(ioloop));
	EXPECT_EQ(calls, 0);

	// The timer has to go first, or it would stop the next iteration as well. The byte is still
	// unread in the pipe, so that iteration reports it.
	timeout_remove(&to);
	io_loop_set_running(ioloop);
	io_loop_handler_run(ioloop);
	EXPECT_EQ(calls, 1);
	io_remove(&io);
}

struct remove_other_ctx {
	struct io *other;
	int calls;
};

// io_remove() sets the pointer to NULL, so a further call does not remove the same watch again.
void remove_other(void *context)
{
	struct remove_other_ctx *ctx = static_cast<struct remove_other_ctx *>(context);

	ctx->calls++;
	if (ctx->other != NULL)
		io_remove(&ctx->other);
}

// The read watch is called first; the write watch it removes is skipped.
TEST_F(IoloopTest, WatchRemovedByEarlierCallbackIsSkipped)
{
	// One descriptor has to be readable and writable at the same time, which an end of a pipe
	// cannot be.
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	struct remove_other_ctx wctx = { NULL, 0 };
	struct remove_other_ctx rctx = { NULL, 0 };

	wctx.other = NULL;
	// The write watch is added before the read watch, so the order of the calls does not come from
	// the order of adding. Its own context holds no other watch, and wctx.calls would show a call
	// that should have been skipped.
	rctx.other = io_add(sv[0], IO_WRITE, remove_other, &wctx);
	struct io *io_r = io_add(sv[0], IO_READ, remove_other, &rctx);

	ASSERT_EQ(write(sv[1], "x", 1), 1);
	io_loop_set_running(ioloop);
	io_loop_handler_run(ioloop);

	EXPECT_EQ(rctx.calls, 1);
	EXPECT_EQ(wctx.calls, 0);
	EXPECT_EQ(rctx.other, nullptr);
	io_remove(&io_r);
	close(sv[0]);
	close(sv[1]);
}

TEST_F(IoloopTest, WatchesOfOneDescriptorShareOneRegistration)
{
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);

	struct io *io_r = io_add(sv[0], IO_READ, count_call, NULL);
	auto regs = epoll_registrations();
	ASSERT_EQ(regs.count(sv[0]), 1u);
	EXPECT_EQ(regs[sv[0]], (unsigned int)(EPOLLIN | EPOLLPRI | EPOLLERR | EPOLLHUP));

	struct io *io_w = io_add(sv[0], IO_WRITE, count_call, NULL);
	regs = epoll_registrations();
	EXPECT_EQ(regs[sv[0]],
		  (unsigned int)(EPOLLIN | EPOLLPRI | EPOLLOUT | EPOLLERR | EPOLLHUP));

	// Taking away one of two watches has to narrow the event mask and keep the registration. The
	// descriptor leaves epoll with its last watch.
	io_remove(&io_r);
	regs = epoll_registrations();
	ASSERT_EQ(regs.count(sv[0]), 1u);
	EXPECT_EQ(regs[sv[0]], (unsigned int)(EPOLLOUT | EPOLLERR | EPOLLHUP));

	io_remove(&io_w);
	EXPECT_EQ(epoll_registrations().count(sv[0]), 0u);
	close(sv[0]);
	close(sv[1]);
}

TEST_F(IoloopPipeTest, SecondWatchOfOneKindIsRefused)
{
	struct io *io = io_add(fds[0], IO_READ, count_call, NULL);

	// The refused call runs in a child process, so here the loop still holds the first watch alone
	// and can remove it normally.
	EXPECT_DEATH(io_add(fds[0], IO_READ, count_call, NULL),
		     "Panic: file ioloop-epoll.cpp: line [0-9]+ \\(ioloop_iolist_add\\): "
		     "assertion failed: \\(list->ios\\[idx\\] == NULL\\)");
	io_remove(&io);
}

TEST_F(IoloopPipeTest, InvalidWatchesPanic)
{
	EXPECT_DEATH(io_add(-1, IO_READ, count_call, NULL),
		     "assertion failed: \\(fd >= 0\\)");
	EXPECT_DEATH(io_add(fds[0], IO_READ, NULL, NULL),
		     "assertion failed: \\(callback != NULL\\)");
	EXPECT_DEATH(io_add(fds[0], IO_NOTIFY, count_call, NULL),
		     "assertion failed: \\(\\(condition & IO_NOTIFY\\) == 0\\)");
	// The descriptor and callback are valid and IO_NOTIFY is not set, so the earlier checks pass
	// and the epoll back end is what rejects an empty condition.
	EXPECT_DEATH(io_add(fds[0], (enum io_condition)0, count_call, NULL),
		     "Panic: file ioloop-epoll.cpp: line [0-9]+: unreached");
}

// The kernel drops a descriptor from epoll when its last reference is closed. io_remove_closed()
// is meant for that state and stays silent, whereas io_remove() still calls epoll_ctl(), logs the
// failure and clears the pointer all the same.
TEST_F(IoloopPipeTest, RemovingAfterClose)
{
	struct io *io_closed = io_add(fds[0], IO_READ, count_call, NULL);
	struct io *io_plain = io_add(fds[1], IO_WRITE, count_call, NULL);
	std::string err;

	close(fds[0]);
	close(fds[1]);
	testing::internal::CaptureStderr();
	io_remove_closed(&io_closed);
	err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(err, "");
	EXPECT_EQ(io_closed, nullptr);

	testing::internal::CaptureStderr();
	io_remove(&io_plain);
	err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(err, "Error: io_loop_handle_remove: epoll_ctl(2, " + std::to_string(fds[1]) +
			       "): Bad file descriptor\n");
	EXPECT_EQ(io_plain, nullptr);
	fds[0] = fds[1] = -1;
}

// Returns with one data stack frame more than it was entered with, which the loop detects after
// the callback, for timers and descriptors alike.
void leave_frame_open(void *)
{
	(void)t_push();
}

TEST_F(IoloopPipeTest, CallbackLeavingAFrameOpenPanics)
{
	struct timeout *to = timeout_add(0, leave_frame_open, NULL);

	// The panic happens in a child process, so the extra frame does not stay open in this one.
	EXPECT_DEATH(io_loop_handle_timeouts(ioloop),
		     "Panic: Leaked a t_pop\\(\\) call in timeout handler 0x[0-9a-f]+");
	timeout_remove(&to);

	struct io *io = io_add(fds[1], IO_WRITE, leave_frame_open, NULL);
	io_loop_set_running(ioloop);
	EXPECT_DEATH(io_loop_handler_run(ioloop),
		     "Panic: Leaked a t_pop\\(\\) call in I/O handler 0x[0-9a-f]+");
	io_remove(&io);
}

/* teardown */

TEST_F(IoloopPipeTest, DestroyReportsLeaksAndClosesBackEnds)
{
	// Taken before the second loop exists, so that descriptors already open for the fixture's loop
	// do not disturb the comparison.
	unsigned int backends_before = count_backend_fds();
	struct ioloop *loop = io_loop_create();
	struct io *io ATTR_UNUSED = io_add(fds[0], IO_READ, count_call, NULL);
	struct timeout *to ATTR_UNUSED = timeout_add(100, count_call, NULL);
	struct io *notify;

	ASSERT_EQ(io_add_notify("/tmp", count_call, NULL, &notify), IO_NOTIFY_ADDED);
	// With the notify watch removed, the warnings below name just the read watch and the timer.
	io_remove(&notify);
	EXPECT_GT(count_backend_fds(), backends_before);

	testing::internal::CaptureStderr();
	io_loop_destroy(&loop);
	std::string err = testing::internal::GetCapturedStderr();

	EXPECT_EQ(loop, nullptr);
	EXPECT_EQ(current_ioloop, ioloop);
	EXPECT_EQ(count_backend_fds(), backends_before);
	// Built at run time because the callback's address is not fixed. Leaked watches are reported
	// before leaked timers, and a watch also shows its descriptor.
	char expected[256];
	snprintf(expected, sizeof(expected),
		 "Warning: I/O leak: %p (%d)\nWarning: Timeout leak: %p\n",
		 (void *)count_call, fds[0], (void *)count_call);
	EXPECT_EQ(err, expected);
}

TEST_F(IoloopTest, DestroyingAnOuterLoopPanics)
{
	struct ioloop *outer = ioloop;
	struct ioloop *inner = io_loop_create();

	EXPECT_DEATH(io_loop_destroy(&outer),
		     "assertion failed: \\(ioloop == current_ioloop\\)");
	// The inner loop has to go before TearDown() destroys the outer one, since a loop can be
	// destroyed only while it is current.
	io_loop_destroy(&inner);
}

/* change notification */

class IoloopNotifyTest : public IoloopTest {
protected:
	// Must stay declared before dir: members are initialised in this order, and dir reads the path
	// from it.
	temp_dir tmp;
	const std::string dir = tmp.path();
};

void count_and_stop(void *context)
{
	++*static_cast<int *>(context);
	io_loop_stop(current_ioloop);
}

TEST_F(IoloopNotifyTest, FileChange)
{
	std::string path = dir + "/file";
	int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
	ASSERT_GE(fd, 0);
	int calls = 0;
	struct io *io;

	ASSERT_EQ(io_add_notify(path.c_str(), count_and_stop, &calls, &io), IO_NOTIFY_ADDED);
	ASSERT_NE(io, nullptr);
	// The watch already exists, so the kernel queues the event until the loop runs.
	ASSERT_EQ(write(fd, "x", 1), 1);
	run_guarded();
	io_remove(&io);
	close(fd);

	EXPECT_FALSE(guard_fired);
	EXPECT_GE(calls, 1);
	EXPECT_EQ(io, nullptr);
}

TEST_F(IoloopNotifyTest, DirectoryChange)
{
	int calls = 0;
	struct io *io;

	ASSERT_EQ(io_add_notify(dir.c_str(), count_and_stop, &calls, &io), IO_NOTIFY_ADDED);
	std::string path = dir + "/new";
	int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
	ASSERT_GE(fd, 0);
	close(fd);
	run_guarded();
	io_remove(&io);

	EXPECT_FALSE(guard_fired);
	// Creating and closing the file can give more than one event, so the count is a lower bound.
	EXPECT_GE(calls, 1);
}

TEST_F(IoloopNotifyTest, MissingPathLeavesNotificationEnabled)
{
	// Starts as a pointer that is not NULL, so the check below proves that io_add_notify() cleared
	// it on failure.
	struct io *io = (struct io *)&io;
	std::string missing = dir + "/missing";

	EXPECT_EQ(io_add_notify(missing.c_str(), count_call, NULL, &io), IO_NOTIFY_NOTFOUND);
	EXPECT_EQ(io, nullptr);
	EXPECT_EQ(io_add_notify(dir.c_str(), count_call, NULL, &io), IO_NOTIFY_ADDED);
	io_remove(&io);
}

TEST_F(IoloopNotifyTest, OtherErrorDisablesNotificationForTheLoop)
{
	struct io *io;
	std::string file = dir + "/file";
	// A path below a regular file fails with ENOTDIR and not with ENOENT, which would only give
	// IO_NOTIFY_NOTFOUND. After this error the loop refuses even the valid directory.
	std::string below_file = file + "/x";
	int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
	ASSERT_GE(fd, 0);
	close(fd);

	testing::internal::CaptureStderr();
	EXPECT_EQ(io_add_notify(below_file.c_str(), count_call, NULL, &io), IO_NOTIFY_NOSUPPORT);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(err, "Error: inotify_add_watch(" + below_file + ") failed: Not a directory\n");
	EXPECT_EQ(io_add_notify(dir.c_str(), count_call, NULL, &io), IO_NOTIFY_NOSUPPORT);
	EXPECT_EQ(io, nullptr);

	// a new loop has its own back end
	struct ioloop *other = io_loop_create();
	EXPECT_EQ(io_add_notify(dir.c_str(), count_call, NULL, &io), IO_NOTIFY_ADDED);
	io_remove(&io);
	io_loop_destroy(&other);
}

// Deleting the watched file makes the kernel drop the watch (IN_IGNORED):
// the callback still runs and the record remembers the watch is gone.
TEST_F(IoloopNotifyTest, DeletedFileDropsTheWatch)
{
	std::string path = dir + "/file";
	int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
	ASSERT_GE(fd, 0);
	close(fd);
	int calls = 0;
	struct io *io;

	ASSERT_EQ(io_add_notify(path.c_str(), count_call, &calls, &io), IO_NOTIFY_ADDED);
	ASSERT_EQ(unlink(path.c_str()), 0);
	// count_call() does not stop the loop, so this timer ends the run and leaves 50 ms for both
	// events to arrive.
	struct timeout *to = timeout_add(50, stop_current, NULL);
	run_guarded();
	timeout_remove(&to);

	// IN_DELETE_SELF and IN_IGNORED
	EXPECT_GE(calls, 2);
	// With -1 stored here io_remove() has no kernel watch left to drop, which is why it prints no
	// error below.
	EXPECT_EQ(((struct io_notify *)io)->fd, -1);
	testing::internal::CaptureStderr();
	io_remove(&io);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(IoloopNotifyTest, RemovingTheLastWatchStopsReadingEvents)
{
	struct io *io1, *io2;

	ASSERT_EQ(io_add_notify(dir.c_str(), count_call, NULL, &io1), IO_NOTIFY_ADDED);
	std::string sub = dir + "/sub";
	ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
	ASSERT_EQ(io_add_notify(sub.c_str(), count_call, NULL, &io2), IO_NOTIFY_ADDED);
	// Both notify watches are served by one epoll registration. It has to survive the removal of
	// the first watch and disappear with the second.
	EXPECT_EQ(epoll_registrations().size(), 1u);
	io_remove(&io1);
	EXPECT_EQ(epoll_registrations().size(), 1u);
	io_remove(&io2);
	EXPECT_EQ(epoll_registrations().size(), 0u);
}

}
