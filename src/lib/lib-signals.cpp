// Signal handlers that run at once in the signal handler or later from the I/O loop.
// Delayed handlers are woken through a pipe; the signal handler itself only writes one byte.
#include "lib.h"
#include "lib-signals.h"
#include "fd-close-on-exec.h"
#include "fd-set-nonblock.h"
#include "ioloop.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

#define MAX_SIGNAL_VALUE 31

struct signal_handler {
	signal_handler_t *handler;
	void *context;

	bool delayed;
	struct signal_handler *next;
};

// Read by the process signal handler: a record is fully set up before it is
// linked and unlinked before it is freed.
static struct signal_handler *signal_handlers[MAX_SIGNAL_VALUE + 1];
static int sig_pipe_fd[2] = { -1, -1 };
static volatile sig_atomic_t kill_signal = 0;
static struct io *io_sig = NULL;
static bool signals_initialized = false;

static void sig_pipe_write_failed(void)
{
	// no formatting here: only async-signal-safe calls
	static const char msg[] = "Error: write(sigpipe) failed\n";

	if (write(STDERR_FILENO, msg, sizeof(msg) - 1) < 0) {
		// nowhere left to report it
	}
}

static void sig_handler(int signo)
{
	struct signal_handler *h;
	bool pipe_written = false;
	unsigned char c;
	int saved_errno;

	if (signo < 0 || signo > MAX_SIGNAL_VALUE)
		return;

	for (h = signal_handlers[signo]; h != NULL; h = h->next) {
		if (!h->delayed)
			h->handler(signo, h->context);
		else if (!pipe_written) {
			// one byte per delivery, however many delayed handlers
			saved_errno = errno;
			c = (unsigned char)signo;
			if (write(sig_pipe_fd[1], &c, 1) != 1)
				sig_pipe_write_failed();
			errno = saved_errno;
			pipe_written = true;
		}
	}
}

static void sig_ignore(int signo ATTR_UNUSED)
{
	// only there so that the signal interrupts system calls
}

static void signal_read(void *context ATTR_UNUSED)
{
	unsigned char signal_buf[512];
	bool signals[MAX_SIGNAL_VALUE + 1] = { };
	struct signal_handler *h, *next;
	ssize_t i, ret;
	int signo;

	do {
		ret = read(sig_pipe_fd[0], signal_buf, sizeof(signal_buf));
	} while (ret < 0 && errno == EINTR);
	if (ret == 0)
		i_fatal("read(sigpipe) failed: EOF");
	if (ret < 0) {
		if (errno == EAGAIN)
			return;
		i_fatal("read(sigpipe) failed: %m");
	}

	for (i = 0; i < ret; i++) {
		if (signal_buf[i] > MAX_SIGNAL_VALUE) {
			i_panic("sigpipe contains signal %d > %d",
				signal_buf[i], MAX_SIGNAL_VALUE);
		}
		signals[signal_buf[i]] = true;
	}

	for (signo = 0; signo <= MAX_SIGNAL_VALUE; signo++) {
		if (!signals[signo])
			continue;
		// a handler may unset itself
		for (h = signal_handlers[signo]; h != NULL; h = next) {
			next = h->next;
			if (h->delayed)
				h->handler(signo, h->context);
		}
	}
}

// Without SA_RESTART in flags, a blocking call that the signal interrupts
// fails with EINTR.
static void lib_signals_set(int signo, void (*handler)(int), int flags)
{
	struct sigaction act;

	if (sigemptyset(&act.sa_mask) < 0)
		i_fatal("sigemptyset(): %m");
	act.sa_handler = handler;
	act.sa_flags = flags;

	if (sigaction(signo, &act, NULL) < 0)
		i_fatal("sigaction(%d): %m", signo);
}

static void lib_signals_watch_pipe(void)
{
	io_sig = io_add(sig_pipe_fd[0], IO_READ, signal_read, NULL);
}

static void lib_signals_create_pipe(void)
{
	if (pipe(sig_pipe_fd) < 0)
		i_fatal("pipe() failed: %m");
	fd_close_on_exec(sig_pipe_fd[0], true);
	fd_close_on_exec(sig_pipe_fd[1], true);
	// the signal handler must never block on a full pipe
	if (fd_set_nonblock(sig_pipe_fd[1], true) < 0)
		i_fatal("fd_set_nonblock(%d) failed: %m", sig_pipe_fd[1]);
}

void lib_signals_set_handler(int signo, bool delayed,
			     signal_handler_t *handler, void *context)
{
	struct signal_handler *h;

	i_assert(handler != NULL);

	if (signo < 0 || signo > MAX_SIGNAL_VALUE) {
		i_panic("Trying to set signal %d handler, but max is %d",
			signo, MAX_SIGNAL_VALUE);
	}

	if (signal_handlers[signo] == NULL && signals_initialized)
		lib_signals_set(signo, sig_handler, 0);

	if (delayed && sig_pipe_fd[0] == -1) {
		lib_signals_create_pipe();
		if (signals_initialized)
			lib_signals_watch_pipe();
	}

	h = i_new(struct signal_handler, 1);
	h->handler = handler;
	h->context = context;
	h->delayed = delayed;

	h->next = signal_handlers[signo];
	signal_handlers[signo] = h;
}

void lib_signals_unset_handler(int signo, signal_handler_t *handler,
			       void *context)
{
	struct signal_handler *h, **p;

	i_assert(signo >= 0 && signo <= MAX_SIGNAL_VALUE);

	for (p = &signal_handlers[signo]; *p != NULL; p = &(*p)->next) {
		if ((*p)->handler == handler && (*p)->context == context) {
			h = *p;
			*p = h->next;
			i_free(h);
			return;
		}
	}

	i_panic("lib_signals_unset_handler(%d, %p, %p): handler not found",
		signo, (void *)handler, context);
}

void lib_signals_ignore(int signo, bool restart_syscalls)
{
	if (signo < 0 || signo > MAX_SIGNAL_VALUE) {
		i_panic("Trying to ignore signal %d, but max is %d",
			signo, MAX_SIGNAL_VALUE);
	}

	i_assert(signal_handlers[signo] == NULL);

	// SIG_IGN is discarded by the kernel; sig_ignore still interrupts
	// blocking calls (EINTR)
	if (restart_syscalls)
		lib_signals_set(signo, SIG_IGN, SA_RESTART);
	else
		lib_signals_set(signo, sig_ignore, 0);
}

void lib_signals_kill_handler(int signo, void *context ATTR_UNUSED)
{
	kill_signal = signo;
}

int lib_signals_get_kill_signal(void)
{
	return kill_signal;
}

void lib_signals_init(void)
{
	int signo;

	signals_initialized = true;

	for (signo = 0; signo <= MAX_SIGNAL_VALUE; signo++) {
		if (signal_handlers[signo] != NULL)
			lib_signals_set(signo, sig_handler, 0);
	}

	if (sig_pipe_fd[0] != -1)
		lib_signals_watch_pipe();
}

void lib_signals_deinit(void)
{
	struct signal_handler *h;
	int signo;

	for (signo = 0; signo <= MAX_SIGNAL_VALUE; signo++) {
		while (signal_handlers[signo] != NULL) {
			h = signal_handlers[signo];
			signal_handlers[signo] = h->next;
			i_free(h);
		}
	}

	if (io_sig != NULL)
		io_remove(&io_sig);

	if (sig_pipe_fd[0] != -1) {
		if (close(sig_pipe_fd[0]) < 0)
			i_error("close(sigpipe) failed: %m");
		if (close(sig_pipe_fd[1]) < 0)
			i_error("close(sigpipe) failed: %m");
		sig_pipe_fd[0] = sig_pipe_fd[1] = -1;
	}
}
