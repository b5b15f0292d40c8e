// The I/O loop: descriptor watches (epoll), path change notification (inotify) and timers,
// plus the cached current time. Loops nest; watches and timers are added to the current loop.
#ifndef IOLOOP_H
#define IOLOOP_H

#include <ctime>
#include <sys/time.h>

struct io;
struct timeout;
struct ioloop;

enum io_condition {
	IO_READ = 0x01,
	IO_WRITE = 0x02,
	// only errors and hang-ups of the descriptor
	IO_ERROR = 0x04,
	// a change notification watch; never given to io_add()
	IO_NOTIFY = 0x08
};

enum io_notify_result {
	IO_NOTIFY_ADDED = 0,
	IO_NOTIFY_NOTFOUND = 1,
	IO_NOTIFY_NOSUPPORT = 2
};

typedef void io_callback_t(void *context);
typedef void timeout_callback_t(void *context);

// The loop that new watches and timers go to.
extern struct ioloop *current_ioloop;
// Cached "now", refreshed when a loop is created, at every timeout pass and
// after reading change notifications.
extern time_t ioloop_time;
extern struct timeval ioloop_timeval;
extern struct timezone ioloop_timezone;

// The new loop becomes the current one; destroying it makes the previous
// one current again. Only the current loop may be destroyed.
struct ioloop *io_loop_create(void);
void io_loop_destroy(struct ioloop **ioloop);

// Runs iterations until io_loop_stop() is called (usually from a callback).
void io_loop_run(struct ioloop *ioloop);
void io_loop_stop(struct ioloop *ioloop);
void io_loop_set_running(struct ioloop *ioloop);
bool io_loop_is_running(struct ioloop *ioloop);

// Milliseconds until the earliest timer (0 when due), the same span in tv_r;
// without timers INT_MAX ms. tv_now NULL reads the clock.
int io_loop_get_wait_time(struct ioloop *ioloop, struct timeval *tv_r,
			  struct timeval *tv_now);
// One pass over the due timers.
void io_loop_handle_timeouts(struct ioloop *ioloop);
// One iteration: wait, timers, descriptor callbacks.
void io_loop_handler_run(struct ioloop *ioloop);

// At most one watch per descriptor for each of IO_READ, IO_WRITE, IO_ERROR.
struct io *io_add(int fd, enum io_condition condition,
		  io_callback_t *callback, void *context);
// *io_r is the new watch for IO_NOTIFY_ADDED, NULL otherwise.
enum io_notify_result io_add_notify(const char *path, io_callback_t *callback,
				    void *context, struct io **io_r);
// Removes the watch from the loop it was added to and sets *io to NULL.
void io_remove(struct io **io);
// The same for a descriptor the caller has already closed.
void io_remove_closed(struct io **io);

// A repeating timer, first due msecs from now.
struct timeout *timeout_add(unsigned int msecs, timeout_callback_t *callback,
			    void *context);
// Removes the timer from the loop it was added to and sets *timeout to NULL.
void timeout_remove(struct timeout **timeout);
// Restarts the interval from now.
void timeout_reset(struct timeout *timeout);

#endif
