// Signal handlers that run at once in the signal handler or later from the I/O loop.
// Delayed handlers are woken through a pipe; the signal handler itself only writes one byte.
#ifndef LIB_SIGNALS_H
#define LIB_SIGNALS_H

typedef void signal_handler_t(int signo, void *context);

void lib_signals_init(void);
void lib_signals_deinit(void);

// signo 0 to 31. A delayed handler runs from the loop that was current when
// the signal pipe got its watch; an immediate one must be signal-safe.
void lib_signals_set_handler(int signo, bool delayed,
			     signal_handler_t *handler, void *context);
void lib_signals_unset_handler(int signo, signal_handler_t *handler,
			       void *context);
// Without restart_syscalls the signal still interrupts blocking calls (EINTR).
void lib_signals_ignore(int signo, bool restart_syscalls);

// An immediate handler that records signo as the signal the process was told to end with.
// Lock waits give up once one is recorded (errno EINTR), so that the caller can abandon
// its work cleanly instead of waiting on.
void lib_signals_kill_handler(int signo, void *context);
// The recorded termination signal, 0 when none came.
int lib_signals_get_kill_signal(void);

#endif
