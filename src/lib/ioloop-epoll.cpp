// The I/O loop's descriptor back end over epoll: registration of watches and one wait.
// A ready descriptor is dispatched without a search: the event carries its list of watches.
#include "lib.h"
#include "array.h"
#include "fd-close-on-exec.h"
#include "ioloop-internal.h"

#include <sys/epoll.h>

#define IOLOOP_INITIAL_FD_COUNT 128

enum {
	IO_LIST_READ = 0,
	IO_LIST_WRITE,
	IO_LIST_ERROR,

	IO_LIST_COUNT
};

// The watches of one descriptor, one per kind.
struct io_list {
	struct io_file *ios[IO_LIST_COUNT];
};

struct ioloop_handler_context {
	int epfd;

	// event slots freed by descriptors without watches, not yet reused
	unsigned int deleted_count;
	// indexed by descriptor; a list stays once created
	ARRAY(struct io_list *) fd_index;
	// as many entries as descriptors were ever watched at once
	ARRAY(struct epoll_event) events;
};

void io_loop_handler_init(struct ioloop *ioloop)
{
	struct ioloop_handler_context *ctx;

	ctx = ioloop->handler_context = i_new(struct ioloop_handler_context, 1);
	array_create(&ctx->events, default_pool, IOLOOP_INITIAL_FD_COUNT);
	array_create(&ctx->fd_index, default_pool, IOLOOP_INITIAL_FD_COUNT);

	ctx->epfd = epoll_create(IOLOOP_INITIAL_FD_COUNT);
	if (ctx->epfd < 0)
		i_fatal("epoll_create(): %m");
	fd_close_on_exec(ctx->epfd, true);
}

void io_loop_handler_deinit(struct ioloop *ioloop)
{
	struct ioloop_handler_context *ctx = ioloop->handler_context;
	struct io_list **lists;
	unsigned int i, count;

	lists = array_get_modifiable(&ctx->fd_index, &count);
	for (i = 0; i < count; i++)
		i_free(lists[i]);

	if (close(ctx->epfd) < 0)
		i_error("close(epoll) failed: %m");
	array_free(&ctx->fd_index);
	array_free(&ctx->events);
	i_free(ioloop->handler_context);
}

static uint32_t epoll_event_mask(const struct io_list *list)
{
	uint32_t events = 0;
	unsigned int i;

	for (i = 0; i < IO_LIST_COUNT; i++) {
		const struct io_file *io = list->ios[i];

		if (io == NULL)
			continue;
		if ((io->io.condition & IO_READ) != 0)
			events |= EPOLLIN | EPOLLPRI;
		if ((io->io.condition & IO_WRITE) != 0)
			events |= EPOLLOUT;
		events |= EPOLLERR | EPOLLHUP;
	}
	return events;
}

static bool ioloop_iolist_empty(const struct io_list *list)
{
	unsigned int i;

	for (i = 0; i < IO_LIST_COUNT; i++) {
		if (list->ios[i] != NULL)
			return false;
	}
	return true;
}

// Returns true when the list was empty before.
static bool ioloop_iolist_add(struct io_list *list, struct io_file *io)
{
	bool first = ioloop_iolist_empty(list);
	unsigned int idx;

	if ((io->io.condition & IO_READ) != 0)
		idx = IO_LIST_READ;
	else if ((io->io.condition & IO_WRITE) != 0)
		idx = IO_LIST_WRITE;
	else if ((io->io.condition & IO_ERROR) != 0)
		idx = IO_LIST_ERROR;
	else
		i_unreached();

	i_assert(list->ios[idx] == NULL);
	list->ios[idx] = io;
	return first;
}

// Returns true when the list is now empty.
static bool ioloop_iolist_del(struct io_list *list, struct io_file *io)
{
	unsigned int i;

	for (i = 0; i < IO_LIST_COUNT; i++) {
		if (list->ios[i] == io) {
			list->ios[i] = NULL;
			break;
		}
	}
	return ioloop_iolist_empty(list);
}

void io_loop_handle_add(struct io_file *io)
{
	struct ioloop_handler_context *ctx = io->io.ioloop->handler_context;
	struct io_list **list;
	struct epoll_event event;
	bool first;
	int op;

	list = array_idx_modifiable(&ctx->fd_index, io->fd);
	if (*list == NULL)
		*list = i_new(struct io_list, 1);

	first = ioloop_iolist_add(*list, io);

	memset(&event, 0, sizeof(event));
	event.data.ptr = *list;
	event.events = epoll_event_mask(*list);

	op = first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
	if (epoll_ctl(ctx->epfd, op, io->fd, &event) < 0) {
		i_fatal("io_loop_handle_add: epoll_ctl(%d, %d): %m",
			op, io->fd);
	}

	if (first) {
		if (ctx->deleted_count > 0)
			ctx->deleted_count--;
		else
			(void)array_append_space(&ctx->events);
	}
}

void io_loop_handle_remove(struct io_file *io, bool closed)
{
	struct ioloop_handler_context *ctx = io->io.ioloop->handler_context;
	struct io_list *list;
	struct epoll_event event;
	bool last;
	int op;

	list = *array_idx(&ctx->fd_index, io->fd);
	last = ioloop_iolist_del(list, io);

	if (!closed) {
		memset(&event, 0, sizeof(event));
		event.data.ptr = list;
		event.events = epoll_event_mask(list);

		op = last ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
		if (epoll_ctl(ctx->epfd, op, io->fd, &event) < 0) {
			i_error("io_loop_handle_remove: epoll_ctl(%d, %d): %m",
				op, io->fd);
		}
	}
	if (last)
		ctx->deleted_count++;
}

static bool io_file_is_ready(const struct io_file *io, uint32_t events)
{
	if ((events & (EPOLLHUP | EPOLLERR)) != 0)
		return true;
	if ((io->io.condition & IO_READ) != 0)
		return (events & EPOLLIN) != 0;
	if ((io->io.condition & IO_WRITE) != 0)
		return (events & EPOLLOUT) != 0;
	return false;
}

static void io_file_call(struct io_file *io)
{
	io_callback_t *callback = io->io.callback;
	unsigned int t_id;

	t_id = t_push();
	callback(io->io.context);
	if (t_pop() != t_id) {
		i_panic("Leaked a t_pop() call in I/O handler %p",
			(void *)callback);
	}
}

void io_loop_handler_run(struct ioloop *ioloop)
{
	struct ioloop_handler_context *ctx = ioloop->handler_context;
	struct epoll_event *events, no_events;
	struct timeval tv;
	unsigned int events_count, i, j;
	int msecs, ret;

	msecs = io_loop_get_wait_time(ioloop, &tv, NULL);

	events = array_get_modifiable(&ctx->events, &events_count);
	if (events_count == 0) {
		// a loop with only timers: epoll refuses a maximum of 0
		events = &no_events;
		events_count = 1;
	}
	ret = epoll_wait(ctx->epfd, events, events_count, msecs);
	if (ret < 0 && errno != EINTR)
		i_fatal("epoll_wait(): %m");

	io_loop_handle_timeouts(ioloop);

	if (!ioloop->running || ret <= 0)
		return;

	for (i = 0; i < (unsigned int)ret; i++) {
		// a callback may add descriptors and so move the array
		const struct epoll_event *event = array_idx(&ctx->events, i);
		struct io_list *list = (struct io_list *)event->data.ptr;
		uint32_t revents = event->events;

		for (j = 0; j < IO_LIST_COUNT; j++) {
			// a watch removed by an earlier callback is gone
			struct io_file *io = list->ios[j];

			if (io != NULL && io_file_is_ready(io, revents))
				io_file_call(io);
		}
	}
}
