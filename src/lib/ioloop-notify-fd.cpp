// The list of a loop's change notification watches, keyed by inotify watch descriptor.
// Lookups find the newest watch of a descriptor; freeing unlinks before it frees.
#include "lib.h"
#include "ioloop-internal.h"

struct io *io_notify_fd_add(struct ioloop_notify_fd_context *ctx, int fd,
			    io_callback_t *callback, void *context)
{
	struct io_notify *io;

	io = i_new(struct io_notify, 1);
	io->io.condition = IO_NOTIFY;
	io->io.callback = callback;
	io->io.context = context;
	io->fd = fd;

	io->next = ctx->notifies;
	if (ctx->notifies != NULL)
		ctx->notifies->prev = io;
	ctx->notifies = io;
	return &io->io;
}

void io_notify_fd_free(struct ioloop_notify_fd_context *ctx,
		       struct io_notify *io)
{
	if (io->prev == NULL)
		ctx->notifies = io->next;
	else
		io->prev->next = io->next;
	if (io->next != NULL)
		io->next->prev = io->prev;
	i_free(io);
}

struct io_notify *io_notify_fd_find(struct ioloop_notify_fd_context *ctx,
				    int fd)
{
	struct io_notify *io;

	for (io = ctx->notifies; io != NULL; io = io->next) {
		if (io->fd == fd)
			return io;
	}
	return NULL;
}
