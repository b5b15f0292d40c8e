// The records behind the I/O loop and the interface between the loop and its back ends
// (epoll for descriptors, inotify for paths). Only the loop's own modules and tests use it.
#ifndef IOLOOP_INTERNAL_H
#define IOLOOP_INTERNAL_H

#include "ioloop.h"
#include "priorityq.h"

struct ioloop {
	// the loop that was current when this one was created
	struct ioloop *prev;

	// newest first
	struct io_file *io_files;
	struct priorityq *timeouts;

	struct ioloop_handler_context *handler_context;
	struct ioloop_notify_handler_context *notify_handler_context;

	bool running:1;
};

struct io {
	enum io_condition condition;
	// NULL once the watch is removed
	io_callback_t *callback;
	void *context;

	// the loop the watch was added to, which it is removed from
	struct ioloop *ioloop;
};

struct io_file {
	struct io io;

	struct io_file *prev, *next;
	int fd;
};

struct io_notify {
	struct io io;

	struct io_notify *prev, *next;
	// the inotify watch descriptor; -1 once the kernel has dropped it
	int fd;
};

struct timeout {
	struct priorityq_item item;

	unsigned int msecs;
	// microseconds are always a whole number of milliseconds
	struct timeval next_run;

	timeout_callback_t *callback;
	void *context;

	struct ioloop *ioloop;
};

struct ioloop_notify_fd_context {
	// newest first
	struct io_notify *notifies;
};

// Reads the clock into ioloop_timeval, ioloop_timezone and ioloop_time.
void ioloop_time_refresh(void);

/* the epoll back end */
void io_loop_handler_init(struct ioloop *ioloop);
void io_loop_handler_deinit(struct ioloop *ioloop);
void io_loop_handle_add(struct io_file *io);
void io_loop_handle_remove(struct io_file *io, bool closed);

/* the inotify back end */
void io_loop_notify_remove(struct io *io);
void io_loop_notify_handler_deinit(struct ioloop *ioloop);

/* the list of notification watches */
struct io *io_notify_fd_add(struct ioloop_notify_fd_context *ctx, int fd,
			    io_callback_t *callback, void *context);
void io_notify_fd_free(struct ioloop_notify_fd_context *ctx,
		       struct io_notify *io);
// The newest watch with that watch descriptor, or NULL.
struct io_notify *io_notify_fd_find(struct ioloop_notify_fd_context *ctx,
				    int fd);

#endif
