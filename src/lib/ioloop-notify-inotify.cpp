// The I/O loop's change notification back end over inotify: path watches and event reading.
// Unusable inotify disables notification for the loop; callers then fall back to polling.
#include "lib.h"
#include "fd-close-on-exec.h"
#include "fd-set-nonblock.h"
#include "ioloop-internal.h"

#include <sys/inotify.h>

#define INOTIFY_BUFLEN (32 * 1024)
// A read this full may have left events behind.
#define INOTIFY_READ_AGAIN_LEN (INOTIFY_BUFLEN - 512 - 1)

// IN_CLOSE and IN_MOVE each stand for two flags, so closing a file that was only read also wakes a
// watch. IN_CREATE, IN_DELETE and IN_MOVE report on entries of a watched directory, IN_DELETE_SELF
// on the path itself.
#define INOTIFY_WATCH_MASK \
	(IN_MODIFY | IN_CLOSE | IN_MOVE | IN_CREATE | IN_DELETE | IN_DELETE_SELF)
static_assert(INOTIFY_WATCH_MASK == 0x7da);

struct ioloop_notify_handler_context {
	struct ioloop_notify_fd_context fd_ctx;

	int inotify_fd;
	// present while the loop has notification watches
	struct io *event_io;

	// Once set it stays set, so later io_add_notify() calls report no support without trying
	// inotify or logging again. Watches added earlier keep working.
	bool disabled;
};

// Calls the watches of the events in buf; false when it ends in a partial event.
static bool inotify_dispatch(struct ioloop_notify_handler_context *ctx,
			     const unsigned char *buf, size_t size)
{
	struct inotify_event event;
	struct io_notify *io;
	size_t pos = 0;

	while (size - pos >= sizeof(event)) {
		// The header is copied out because buf is a byte array with no promise of alignment for
		// the struct.
		memcpy(&event, buf + pos, sizeof(event));
		// The loop condition has made sure that a whole header is left, so this subtraction cannot
		// wrap.
		if (event.len > size - pos - sizeof(event))
			return false;
		pos += sizeof(event) + event.len;

		io = io_notify_fd_find(&ctx->fd_ctx, event.wd);
		if (io != NULL) {
			if ((event.mask & IN_IGNORED) != 0) {
				// the kernel dropped the watch
				io->fd = -1;
			}
			// The callback may remove its own watch, which frees io, so io is not touched
			// afterwards. After IN_IGNORED, fd is already -1 and that removal skips
			// inotify_rm_watch().
			io->io.callback(io->io.context);
		}
	}
	return pos == size;
}

static void inotify_input(void *context)
{
	struct ioloop *ioloop = (struct ioloop *)context;
	struct ioloop_notify_handler_context *ctx =
		ioloop->notify_handler_context;
	unsigned char event_buf[INOTIFY_BUFLEN];
	ssize_t ret;

	for (;;) {
		ret = read(ctx->inotify_fd, event_buf, sizeof(event_buf));
		if (ret == 0)
			break;
		if (ret < 0) {
			if (errno == EINTR)
				continue;
			// the queue was emptied by the previous read
			if (errno == EAGAIN)
				break;
			i_fatal("read(inotify) failed: %m");
		}

		ioloop_time_refresh();

		if (!inotify_dispatch(ctx, event_buf, (size_t)ret))
			i_error("read(inotify) returned partial event");

		// The limit is 32255 bytes: a read of 300 ends the loop, one of 32256 is followed by
		// another, which gets EAGAIN if nothing is left.
		if (ret <= INOTIFY_READ_AGAIN_LEN)
			break;
	}
}

static struct ioloop_notify_handler_context *
io_loop_notify_handler_init(struct ioloop *ioloop)
{
	struct ioloop_notify_handler_context *ctx;

	ctx = ioloop->notify_handler_context =
		i_new(struct ioloop_notify_handler_context, 1);

	ctx->inotify_fd = inotify_init();
	if (ctx->inotify_fd == -1) {
		if (errno == EMFILE) {
			i_warning("Inotify instance limit for user exceeded, disabling. "
				  "Increase /proc/sys/fs/inotify/max_user_instances");
		} else {
			i_error("inotify_init() failed: %m");
		}
		ctx->disabled = true;
		return ctx;
	}

	fd_close_on_exec(ctx->inotify_fd, true);
	// inotify_input() may read once more after the queue is drained; on a blocking descriptor that
	// read would hang the whole loop.
	if (fd_set_nonblock(ctx->inotify_fd, true) < 0)
		i_fatal("fd_set_nonblock(%d) failed: %m", ctx->inotify_fd);
	return ctx;
}

enum io_notify_result io_add_notify(const char *path, io_callback_t *callback,
				    void *context, struct io **io_r)
{
	struct ioloop_notify_handler_context *ctx;
	int wd;

	i_assert(callback != NULL);

	*io_r = NULL;

	ctx = current_ioloop->notify_handler_context;
	if (ctx == NULL)
		ctx = io_loop_notify_handler_init(current_ioloop);
	if (ctx->disabled)
		return IO_NOTIFY_NOSUPPORT;

	wd = inotify_add_watch(ctx->inotify_fd, path, INOTIFY_WATCH_MASK);
	if (wd < 0) {
		if (errno == ENOENT || errno == ESTALE)
			return IO_NOTIFY_NOTFOUND;
		i_error("inotify_add_watch(%s) failed: %m", path);
		ctx->disabled = true;
		return IO_NOTIFY_NOSUPPORT;
	}

	if (ctx->event_io == NULL) {
		ctx->event_io = io_add(ctx->inotify_fd, IO_READ,
				       inotify_input, current_ioloop);
	}
	*io_r = io_notify_fd_add(&ctx->fd_ctx, wd, callback, context);
	(*io_r)->ioloop = current_ioloop;
	return IO_NOTIFY_ADDED;
}

void io_loop_notify_remove(struct io *_io)
{
	struct ioloop_notify_handler_context *ctx =
		_io->ioloop->notify_handler_context;
	struct io_notify *io = (struct io_notify *)_io;

	if (io->fd != -1) {
		// EINVAL can mean that the kernel has dropped the watch while its IN_IGNORED event is
		// still unread, so fd was not yet -1.
		if (inotify_rm_watch(ctx->inotify_fd, io->fd) < 0 &&
		    errno != EINVAL)
			i_error("inotify_rm_watch() failed: %m");
	}
	io_notify_fd_free(&ctx->fd_ctx, io);

	// io_remove() also sets event_io to NULL, which tells io_add_notify() to register the inotify
	// descriptor again. The descriptor itself stays open for that.
	if (ctx->fd_ctx.notifies == NULL)
		io_remove(&ctx->event_io);
}

void io_loop_notify_handler_deinit(struct ioloop *ioloop)
{
	struct ioloop_notify_handler_context *ctx =
		ioloop->notify_handler_context;

	if (ctx->inotify_fd != -1) {
		if (close(ctx->inotify_fd) < 0)
			i_error("close(inotify) failed: %m");
		ctx->inotify_fd = -1;
	}
	i_free(ioloop->notify_handler_context);
}
