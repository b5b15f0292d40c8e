// The I/O loop: descriptor watches (epoll), path change notification (inotify) and timers,
// plus the cached current time. Loops nest; watches and timers are added to the current loop.
#include "lib.h"
#include "ioloop-internal.h"

#include <ctime>

#define IOLOOP_INITIAL_TIMEOUT_COUNT 32
// The longest wait: no timer, or a timer further away than this.
#define IOLOOP_MAX_WAIT_MSECS INT_MAX
// A clock that moved back by more than this is fatal; less is slept off.
#define IOLOOP_TIME_MOVED_BACK_MAX_SECS 5
#define IOLOOP_TIME_MOVED_BACK_URL \
	"https://filtrun.example/doc/time-moved-backwards"

// NULL until io_loop_create() has run; io_add(), io_add_notify() and timeout_add() dereference it,
// so a loop must exist first.
struct ioloop *current_ioloop = NULL;
time_t ioloop_time = 0;
struct timeval ioloop_timeval;
struct timezone ioloop_timezone;

void ioloop_time_refresh(void)
{
	if (gettimeofday(&ioloop_timeval, &ioloop_timezone) < 0)
		i_fatal("gettimeofday(): %m");
	ioloop_time = ioloop_timeval.tv_sec;
}

static void gettimeofday_now(struct timeval *tv_r)
{
	if (gettimeofday(tv_r, NULL) < 0)
		i_fatal("gettimeofday(): %m");
}

static void timeval_add_usecs(struct timeval *tv, long usecs)
{
	tv->tv_usec += usecs;
	while (tv->tv_usec >= 1000000) {
		tv->tv_sec++;
		tv->tv_usec -= 1000000;
	}
}

static void timeout_update_next(struct timeout *timeout,
				const struct timeval *tv_now)
{
	if (tv_now == NULL)
		gettimeofday_now(&timeout->next_run);
	else
		timeout->next_run = *tv_now;

	// due times are held to whole milliseconds
	timeout->next_run.tv_usec -= timeout->next_run.tv_usec % 1000;
	// Whole seconds are added apart, so less than 1000000 microseconds remain for the carry. With
	// now at 10.700900 and 2500 ms, the time is cut to 10.700000, becomes 12.700000 and then
	// 13.200000.
	timeout->next_run.tv_sec += timeout->msecs / 1000;
	timeval_add_usecs(&timeout->next_run,
			  (long)(timeout->msecs % 1000) * 1000);
}

static void timeout_reset_timeval(struct timeout *timeout,
				  const struct timeval *tv_now)
{
	struct priorityq *timeouts = timeout->ioloop->timeouts;

	timeout_update_next(timeout, tv_now);
	if (timeout->msecs == 0) {
		// a 0 ms timer that ran is never due twice in one pass
		timeval_add_usecs(&timeout->next_run, 1000);
	}
	// Holds because the cut takes off less than a millisecond and at least one is added: 1999
	// microseconds become 1000, then 2000. io_loop_handle_timeouts() relies on this to get past a
	// timer that has run.
	i_assert(tv_now == NULL || timercmp(&timeout->next_run, tv_now, >));

	priorityq_remove(timeouts, &timeout->item);
	priorityq_add(timeouts, &timeout->item);
}

// The base time of adding or resetting a timer.
static const struct timeval *timeout_base_time(void)
{
	// In a running loop the cached time is as old as the last refresh, and a slow callback would
	// shorten the new interval, so NULL asks for a clock reading.
	return current_ioloop->running ? NULL : &ioloop_timeval;
}

struct timeout *timeout_add(unsigned int msecs, timeout_callback_t *callback,
			    void *context)
{
	struct timeout *timeout;

	i_assert(callback != NULL);

	timeout = i_new(struct timeout, 1);
	timeout->msecs = msecs;
	timeout->callback = callback;
	timeout->context = context;
	timeout->ioloop = current_ioloop;

	timeout_update_next(timeout, timeout_base_time());
	priorityq_add(current_ioloop->timeouts, &timeout->item);
	return timeout;
}

void timeout_remove(struct timeout **_timeout)
{
	struct timeout *timeout = *_timeout;

	*_timeout = NULL;
	priorityq_remove(timeout->ioloop->timeouts, &timeout->item);
	i_free(timeout);
}

void timeout_reset(struct timeout *timeout)
{
	timeout_reset_timeval(timeout, timeout_base_time());
}

static int timeout_cmp(const struct priorityq_item *item1,
		       const struct priorityq_item *item2)
{
	const struct timeout *to1 = (const struct timeout *)item1;
	const struct timeout *to2 = (const struct timeout *)item2;

	if (to1->next_run.tv_sec != to2->next_run.tv_sec)
		return to1->next_run.tv_sec < to2->next_run.tv_sec ? -1 : 1;
	// Both values lie between 0 and 999999, so the difference fits an int.
	return (int)(to1->next_run.tv_usec - to2->next_run.tv_usec);
}

static int timeout_get_wait_time(const struct timeout *timeout,
				 struct timeval *tv_r,
				 const struct timeval *tv_now)
{
	struct timeval tv_now_buf;
	long long msecs;

	if (tv_now == NULL) {
		gettimeofday_now(&tv_now_buf);
		tv_now = &tv_now_buf;
	}

	// With the timer at 5.000000 and now at 4.999500 this gives 1 s and -999500 microseconds; the
	// borrow makes it 0 s and 500, which counts as 1 ms. Rounding down would report the timer as
	// due too early.
	tv_r->tv_sec = timeout->next_run.tv_sec - tv_now->tv_sec;
	tv_r->tv_usec = timeout->next_run.tv_usec - tv_now->tv_usec;
	if (tv_r->tv_usec < 0) {
		tv_r->tv_sec--;
		tv_r->tv_usec += 1000000;
	}

	// a partial millisecond counts as a whole one
	msecs = (long long)tv_r->tv_sec * 1000 + (tv_r->tv_usec + 999) / 1000;
	// An overdue timer can leave tv_sec negative: 1 microsecond late is -1 s and 999999
	// microseconds, which comes to 0 ms. So tv_r is cleared too.
	if (msecs <= 0) {
		tv_r->tv_sec = 0;
		tv_r->tv_usec = 0;
		return 0;
	}
	i_assert(tv_r->tv_sec >= 0 && tv_r->tv_usec >= 0);
	// a timer of more than 24 days must not turn into a negative wait
	return msecs > IOLOOP_MAX_WAIT_MSECS ? IOLOOP_MAX_WAIT_MSECS : (int)msecs;
}

int io_loop_get_wait_time(struct ioloop *ioloop, struct timeval *tv_r,
			  struct timeval *tv_now)
{
	struct priorityq_item *item;

	item = priorityq_peek(ioloop->timeouts);
	if (item == NULL) {
		tv_r->tv_sec = IOLOOP_MAX_WAIT_MSECS / 1000;
		tv_r->tv_usec = 0;
		return IOLOOP_MAX_WAIT_MSECS;
	}
	return timeout_get_wait_time((struct timeout *)item, tv_r, tv_now);
}

static void io_loop_sleep_until_present(long secs_back)
{
	unsigned int left;
	time_t now;

	// The extra second covers the fractions, as only whole seconds were compared.
	left = sleep((unsigned int)secs_back + 1);
	while (left > 0) {
		// A signal cut the sleep short, so the rest is worked out from the clock. ioloop_time
		// still holds the time before the jump: if it is 1000 and the clock says 998, 3 seconds
		// remain.
		now = time(NULL);
		if (ioloop_time + 1 - now <= 0)
			break;
		left = sleep((unsigned int)(ioloop_time + 1 - now));
	}
}

void io_loop_handle_timeouts(struct ioloop *ioloop)
{
	struct priorityq_item *item;
	struct timeval tv, tv_call;
	long secs_back;
	unsigned int t_id;

	// The clock is read here without ioloop_time_refresh(), which would overwrite ioloop_time, the
	// old value that the check for a backward jump needs.
	T_BEGIN {
		if (gettimeofday(&ioloop_timeval, &ioloop_timezone) < 0)
			i_fatal("gettimeofday(): %m");

		if (ioloop_timeval.tv_sec < ioloop_time) {
			secs_back = (long)(ioloop_time - ioloop_timeval.tv_sec);
			if (secs_back > IOLOOP_TIME_MOVED_BACK_MAX_SECS) {
				i_fatal("Time just moved backwards by %ld seconds. "
					"This might cause a lot of problems, "
					"so I'll just kill myself now. %s",
					secs_back, IOLOOP_TIME_MOVED_BACK_URL);
			}
			i_error("Time just moved backwards by %ld seconds. "
				"I'll sleep now until we're back in present. %s",
				secs_back, IOLOOP_TIME_MOVED_BACK_URL);
			io_loop_sleep_until_present(secs_back);
			// Starts over with a new clock reading and the same old ioloop_time, so a clock that
			// is still behind is caught again. Afterwards this call goes on with the
			// ioloop_timeval the inner one left.
			io_loop_handle_timeouts(ioloop);
		}

		ioloop_time = ioloop_timeval.tv_sec;
		tv_call = ioloop_timeval;

		while ((item = priorityq_peek(ioloop->timeouts)) != NULL) {
			struct timeout *timeout = (struct timeout *)item;
			// Kept apart from the timer, since the callback may free the timer and the panic
			// message still needs the pointer.
			timeout_callback_t *callback = timeout->callback;

			// The whole pass measures against tv_call, its starting time, however long the
			// callbacks take. The queue yields the earliest timer first, so the first one not yet
			// due ends the pass.
			if (timeout_get_wait_time(timeout, &tv, &tv_call) > 0)
				break;

			// rescheduled first, so the callback may remove or reset it
			timeout_reset_timeval(timeout, &tv_call);

			// Each callback gets its own data stack frame; a different id from t_pop() shows that
			// the callback left a frame open.
			t_id = t_push();
			callback(timeout->context);
			if (t_pop() != t_id) {
				i_panic("Leaked a t_pop() call in timeout handler %p",
					(void *)callback);
			}
		}
	} T_END;
}

struct io *io_add(int fd, enum io_condition condition,
		  io_callback_t *callback, void *context)
{
	struct io_file *io;

	i_assert(fd >= 0);
	i_assert(callback != NULL);
	i_assert((condition & IO_NOTIFY) == 0);

	io = i_new(struct io_file, 1);
	io->io.condition = condition;
	io->io.callback = callback;
	io->io.context = context;
	io->io.ioloop = current_ioloop;
	io->fd = fd;

	// The epoll back end is set up on first need; a loop that has only timers gets it in
	// io_loop_run().
	if (current_ioloop->handler_context == NULL)
		io_loop_handler_init(current_ioloop);
	io_loop_handle_add(io);

	io->next = current_ioloop->io_files;
	if (io->next != NULL)
		io->next->prev = io;
	current_ioloop->io_files = io;
	return &io->io;
}

static void io_file_unlink(struct io_file *io)
{
	struct ioloop *ioloop = io->io.ioloop;

	if (io->prev == NULL)
		ioloop->io_files = io->next;
	else
		io->prev->next = io->next;
	if (io->next != NULL)
		io->next->prev = io->prev;
}

static void io_remove_full(struct io **_io, bool closed)
{
	struct io *io = *_io;
	struct io_file *io_file;

	i_assert(io->callback != NULL);

	*_io = NULL;
	io->callback = NULL;

	if ((io->condition & IO_NOTIFY) != 0) {
		// This frees the watch, so io must not be used after the call.
		io_loop_notify_remove(io);
		return;
	}

	io_file = (struct io_file *)io;
	io_file_unlink(io_file);
	io_loop_handle_remove(io_file, closed);
	i_free(io_file);
}

void io_remove(struct io **io)
{
	io_remove_full(io, false);
}

void io_remove_closed(struct io **io)
{
	i_assert(((*io)->condition & IO_NOTIFY) == 0);

	io_remove_full(io, true);
}

struct ioloop *io_loop_create(void)
{
	struct ioloop *ioloop;

	// Timers added before the loop runs count from ioloop_timeval, so it has to be fresh here.
	ioloop_time_refresh();

	ioloop = i_new(struct ioloop, 1);
	ioloop->timeouts = priorityq_init(timeout_cmp,
					  IOLOOP_INITIAL_TIMEOUT_COUNT);

	ioloop->prev = current_ioloop;
	current_ioloop = ioloop;
	return ioloop;
}

void io_loop_destroy(struct ioloop **_ioloop)
{
	struct ioloop *ioloop = *_ioloop;
	struct priorityq_item *item;

	*_ioloop = NULL;

	if (ioloop->notify_handler_context != NULL)
		io_loop_notify_handler_deinit(ioloop);

	while (ioloop->io_files != NULL) {
		struct io_file *io_file = ioloop->io_files;
		struct io *io = &io_file->io;

		i_warning("I/O leak: %p (%d)", (void *)io->callback, io_file->fd);
		// Unlinks the head of io_files, which moves the loop on; only the local pointer is set to
		// NULL.
		io_remove(&io);
	}

	while ((item = priorityq_pop(ioloop->timeouts)) != NULL) {
		struct timeout *timeout = (struct timeout *)item;

		i_warning("Timeout leak: %p", (void *)timeout->callback);
		i_free(timeout);
	}
	priorityq_deinit(&ioloop->timeouts);

	// Comes after the watches are gone, because io_remove() above still calls into the epoll back
	// end.
	if (ioloop->handler_context != NULL)
		io_loop_handler_deinit(ioloop);

	i_assert(ioloop == current_ioloop);
	current_ioloop = current_ioloop->prev;
	i_free(ioloop);
}

void io_loop_run(struct ioloop *ioloop)
{
	if (ioloop->handler_context == NULL)
		io_loop_handler_init(ioloop);

	// An io_loop_stop() made before this point has no effect. One made during an iteration lets
	// that iteration finish first.
	ioloop->running = true;
	while (ioloop->running)
		io_loop_handler_run(ioloop);
}

void io_loop_stop(struct ioloop *ioloop)
{
	ioloop->running = false;
}

// The flag also decides in timeout_base_time() where new timers count from, which matters to a
// caller that drives io_loop_handler_run() itself.
void io_loop_set_running(struct ioloop *ioloop)
{
	ioloop->running = true;
}

bool io_loop_is_running(struct ioloop *ioloop)
{
	return ioloop->running;
}
