// Logging to standard error, a log file, the system log or a supervisor, and the fatal end.
// Logging keeps errno; a line that cannot be written ends the process with a fatal status.
#include "lib.h"
#include "str.h"
#include "backtrace-string.h"
#include "write-full.h"
#include "ioloop.h"

#include <ctime>
#include <syslog.h>

// A stamp that does not fit makes strftime() return 0, and the line is then logged without one.
#define LOG_STAMP_MAX_SIZE 256

// Indexed by enum log_type, so the order must follow the enum.
const char *failure_log_type_prefixes[] = {
	"Info: ",
	"Warning: ",
	"Error: ",
	"Fatal: ",
	"Panic: "
};

static const char log_type_internal_chars[] = {
	'I', 'W', 'E', 'F', 'P'
};

// A new log type must get its letter here as well, or the build stops.
static_assert(N_ELEMENTS(log_type_internal_chars) == LOG_TYPE_PANIC + 1);

static fatal_failure_callback_t *fatal_handler = default_fatal_handler;
static failure_callback_t *error_handler = default_error_handler;
static failure_callback_t *info_handler = default_error_handler;
static failure_exit_callback_t *failure_exit_callback = NULL;

// Equal values mean that both logs share one descriptor, which must then be closed just once.
// Standard error marks a log without a file and is not closed here.
static int log_fd = STDERR_FILENO, log_info_fd = STDERR_FILENO;
static char *log_prefix = NULL, *log_stamp_format = NULL;

// The callback gets a pointer to the status and can change it before exit().
static void ATTR_NORETURN failure_exit(int status)
{
	if (failure_exit_callback != NULL)
		failure_exit_callback(&status);
	exit(status);
}

static void log_fd_flush_stop(void *context)
{
	io_loop_stop((struct ioloop *)context);
}

// Waits in a private loop that watches only this descriptor, so no other
// callback of the program runs in the middle of a log write.
static void log_fd_wait_writable(int fd)
{
	struct ioloop *ioloop = io_loop_create();
	struct io *io = io_add(fd, IO_WRITE, log_fd_flush_stop, ioloop);

	io_loop_run(ioloop);
	io_remove(&io);
	io_loop_destroy(&ioloop);
}

// Returns 0 once everything is written, or -1 with errno set. If 60 of 100 bytes go out, the loop
// continues at offset 60 with 40 left. A full non-blocking descriptor is waited for rather than
// reported.
static int log_fd_write(int fd, const unsigned char *data, size_t len)
{
	ssize_t ret;

	while ((ret = write(fd, data, len)) != (ssize_t)len) {
		if (ret > 0) {
			// partial write: continue with the rest
			data += ret;
			len -= ret;
			continue;
		}
		if (ret == 0) {
			// A write() that returns 0 sets no errno, so one is supplied for the caller's %m.
			errno = ENOSPC;
			return -1;
		}
		if (errno == EINTR)
			continue;
		if (errno != EAGAIN)
			return -1;
		log_fd_wait_writable(fd);
	}
	return 0;
}

static void log_append_timestamp(string_t *str)
{
	char buf[LOG_STAMP_MAX_SIZE];
	time_t now = time(NULL);
	struct tm *tm = localtime(&now);
	size_t len;

	if (tm == NULL)
		return;
	len = strftime(buf, sizeof(buf), log_stamp_format, tm);
	if (len > 0)
		str_append_n(str, buf, len);
}

// Builds the whole line first so that it normally goes out in one write(). The order is log
// prefix, timestamp, type prefix, text: "app: " and the format "%H:%M " give "app: 12:30 Error:
// disk full".
static int ATTR_FORMAT(3, 0)
default_handler(const char *prefix, int fd, const char *format, va_list args)
{
	// Counts nested calls, since logging can itself cause a message. Two levels may write; a third
	// sees 2 and returns -1, which ends the recursion.
	static int recursed = 0;
	int ret, old_errno = errno;

	if (recursed >= 2) {
		// the log itself keeps failing
		return -1;
	}
	recursed++;

	T_BEGIN {
		string_t *str = t_str_new(256);

		if (log_prefix != NULL)
			str_append(str, log_prefix);
		if (log_stamp_format != NULL)
			log_append_timestamp(str);
		str_append(str, prefix);

		// %m is the caller's errno
		errno = old_errno;
		str_vprintfa(str, format, args);
		str_append_c(str, '\n');

		ret = log_fd_write(fd, str_data(str), str_len(str));
	} T_END;

	recursed--;
	return ret;
}

// log_ret is the handler's result for the message; when the message was not
// written, a default status tells that instead.
static void ATTR_NORETURN default_fatal_finish(enum log_type type, int status, int log_ret,
					       int log_fail_status)
{
	const char *backtrace;

	// A specific status says more than a failed log write, so just the default one is replaced.
	if (log_ret < 0 && status == FATAL_DEFAULT)
		status = log_fail_status;
	// The backtrace goes through i_error() and so through the installed error handler, after the
	// message itself was logged.
	if (type == LOG_TYPE_PANIC || status == FATAL_OUTOFMEM) {
		if (backtrace_get(&backtrace) == 0)
			i_error("Raw backtrace: %s", backtrace);
	}

	// abort() skips the exit callback and the atexit() handlers; a fatal error runs both through
	// failure_exit().
	if (type == LOG_TYPE_PANIC)
		abort();
	failure_exit(status);
}

void default_fatal_handler(enum log_type type, int status, const char *format, va_list args)
{
	// The message is logged while the arguments are evaluated, so its result is known before the
	// process ends.
	default_fatal_finish(type, status,
			     default_handler(failure_log_type_prefixes[type], log_fd, format, args),
			     FATAL_LOGWRITE);
}

void default_error_handler(enum log_type type, const char *format, va_list args)
{
	int fd = type == LOG_TYPE_INFO ? log_info_fd : log_fd;

	if (default_handler(failure_log_type_prefixes[type], fd, format, args) < 0) {
		// With the main log broken there is nowhere to report to, so the process just exits. When
		// a separate info log fails, the main log can still take the reason, and the process ends
		// through the fatal handler.
		if (fd == log_fd)
			failure_exit(FATAL_LOGWRITE);
		i_fatal_status(FATAL_LOGWRITE, "write() failed to info log: %m");
	}
}

// Every message that does not end the process goes through here; whatever
// the handler does to errno never reaches the caller.
static void ATTR_FORMAT(2, 0) i_log_typev(enum log_type type, const char *format, va_list args)
{
	int old_errno = errno;

	// Warnings share the error handler; info messages alone have their own.
	if (type == LOG_TYPE_INFO)
		info_handler(type, format, args);
	else
		error_handler(type, format, args);
	errno = old_errno;
}

// Does not end the process by itself, even for LOG_TYPE_FATAL or LOG_TYPE_PANIC: those go to the
// error handler like a warning.
void i_log_type(enum log_type type, const char *format, ...)
{
	va_list args;

	va_start(args, format);
	i_log_typev(type, format, args);
	va_end(args);
}

void i_panic(const char *format, ...)
{
	va_list args;

	va_start(args, format);
	// The status is 0 because a panic ends in abort() and the default handlers never exit with it.
	fatal_handler(LOG_TYPE_PANIC, 0, format, args);
	va_end(args);
	// only an installed handler that returns gets here
	abort();
}

static void ATTR_NORETURN ATTR_FORMAT(2, 0) i_fatal_status_v(int status, const char *format,
							       va_list args)
{
	fatal_handler(LOG_TYPE_FATAL, status, format, args);
	// only an installed handler that returns gets here
	failure_exit(status);
}

// FATAL_DEFAULT leaves the handler free to report a failed log write through the exit status
// instead.
void i_fatal(const char *format, ...)
{
	va_list args;

	va_start(args, format);
	i_fatal_status_v(FATAL_DEFAULT, format, args);
}

// A status other than FATAL_DEFAULT is kept even when the message could not be logged.
void i_fatal_status(int status, const char *format, ...)
{
	va_list args;

	va_start(args, format);
	i_fatal_status_v(status, format, args);
}

void i_error(const char *format, ...)
{
	va_list args;

	va_start(args, format);
	i_log_typev(LOG_TYPE_ERROR, format, args);
	va_end(args);
}

void i_warning(const char *format, ...)
{
	va_list args;

	va_start(args, format);
	i_log_typev(LOG_TYPE_WARNING, format, args);
	va_end(args);
}

void i_info(const char *format, ...)
{
	va_list args;

	va_start(args, format);
	i_log_typev(LOG_TYPE_INFO, format, args);
	va_end(args);
}

// NULL restores the default handler, here and in the two setters below; i_set_failure_file()
// relies on that.
void i_set_fatal_handler(fatal_failure_callback_t *callback)
{
	fatal_handler = callback != NULL ? callback : default_fatal_handler;
}

void i_set_error_handler(failure_callback_t *callback)
{
	error_handler = callback != NULL ? callback : default_error_handler;
}

void i_set_info_handler(failure_callback_t *callback)
{
	info_handler = callback != NULL ? callback : default_error_handler;
}

/* The system log */

static int ATTR_FORMAT(3, 0)
syslog_handler(int level, enum log_type type, const char *format, va_list args)
{
	// syslog() reports no failure, so -1 comes solely from this nesting limit.
	static int recursed = 0;

	if (recursed >= 2)
		return -1;
	recursed++;

	T_BEGIN {
		if (type == LOG_TYPE_FATAL || type == LOG_TYPE_PANIC) {
			// Fatal errors and panics share the level LOG_CRIT, so the prefix in the text is what
			// tells them apart.
			syslog(level, "%s%s", failure_log_type_prefixes[type],
			       t_strdup_vprintf(format, args));
		} else {
			vsyslog(level, printf_format_fix(format), args);
		}
	} T_END;

	recursed--;
	return 0;
}

static int syslog_level(enum log_type type)
{
	switch (type) {
	case LOG_TYPE_INFO:
		return LOG_INFO;
	case LOG_TYPE_WARNING:
		return LOG_WARNING;
	case LOG_TYPE_ERROR:
		return LOG_ERR;
	case LOG_TYPE_FATAL:
	case LOG_TYPE_PANIC:
		break;
	}
	return LOG_CRIT;
}

void i_syslog_fatal_handler(enum log_type type, int status, const char *format, va_list args)
{
	default_fatal_finish(type, status, syslog_handler(syslog_level(type), type, format, args),
			     FATAL_LOGERROR);
}

void i_syslog_error_handler(enum log_type type, const char *format, va_list args)
{
	if (syslog_handler(syslog_level(type), type, format, args) < 0)
		failure_exit(FATAL_LOGERROR);
}

// The C library may keep the ident pointer, so the string must stay valid while the system log is
// in use.
void i_set_failure_syslog(const char *ident, int options, int facility)
{
	openlog(ident, options, facility);

	i_set_fatal_handler(i_syslog_fatal_handler);
	i_set_error_handler(i_syslog_error_handler);
	// Info messages can share the error handler, because syslog_level() gives them their own
	// level.
	i_set_info_handler(i_syslog_error_handler);
}

/* The internal protocol for a supervising process */

static int ATTR_FORMAT(2, 0) internal_handler(char log_type, const char *format, va_list args)
{
	static int recursed = 0;
	int ret, old_errno = errno;

	if (recursed >= 2)
		return -1;
	recursed++;

	// A line is the byte 1, the type letter, the text and a newline: the error "disk full" becomes
	// byte 1 and "Edisk full". Log prefix and timestamp are left out.
	T_BEGIN {
		string_t *str = t_str_new(512);

		str_append_c(str, 1);
		str_append_c(str, log_type);
		errno = old_errno;
		str_vprintfa(str, format, args);
		str_append_c(str, '\n');

		ret = write_full(STDERR_FILENO, str_data(str), str_len(str));
	} T_END;

	recursed--;
	return ret;
}

void i_internal_fatal_handler(enum log_type type, int status, const char *format, va_list args)
{
	default_fatal_finish(type, status,
			     internal_handler(log_type_internal_chars[type], format, args),
			     FATAL_LOGERROR);
}

void i_internal_error_handler(enum log_type type, const char *format, va_list args)
{
	if (internal_handler(log_type_internal_chars[type], format, args) < 0)
		failure_exit(FATAL_LOGERROR);
}

// From here on messages go to standard error, whatever log_fd and log_info_fd are set to.
void i_set_failure_internal(void)
{
	i_set_fatal_handler(i_internal_fatal_handler);
	i_set_error_handler(i_internal_error_handler);
	i_set_info_handler(i_internal_error_handler);
}

/* Log files */

static void ATTR_FORMAT(1, 2) log_write_stderr(const char *format, ...)
{
	// Bypasses the handlers, because open_log_file() calls this while the log descriptor is closed
	// or being replaced.
	va_list args;

	va_start(args, format);
	T_BEGIN {
		const char *str = t_strdup_vprintf(format, args);

		// nowhere left to report a failure
		(void)log_fd_write(STDERR_FILENO, (const unsigned char *)str, strlen(str));
	} T_END;
	va_end(args);
}

// Closes the descriptor in *fd before opening the new one, so the caller must first detach any
// other variable that shares it. A file that cannot be opened ends the process.
static void open_log_file(int *fd, const char *path)
{
	if (*fd != STDERR_FILENO) {
		if (close(*fd) < 0)
			log_write_stderr("close(%d) failed: %m\n", *fd);
	}

	if (path == NULL || strcmp(path, "/dev/stderr") == 0) {
		*fd = STDERR_FILENO;
		return;
	}
	*fd = open(path, O_CREAT | O_APPEND | O_WRONLY | O_CLOEXEC, 0600);
	if (*fd == -1) {
		*fd = STDERR_FILENO;
		log_write_stderr("Can't open log file %s: %m\n", path);
		failure_exit(FATAL_LOGOPEN);
	}
}

void i_set_failure_file(const char *path, const char *prefix)
{
	i_set_failure_prefix(prefix);

	// Only a separate info descriptor is closed here. With log_fd 5 and log_info_fd 6, 6 is closed
	// now and 5 by open_log_file(); with both 5, closing it here would close it twice.
	if (log_info_fd != STDERR_FILENO && log_info_fd != log_fd) {
		if (close(log_info_fd) < 0)
			i_error("close(%d) failed: %m", log_info_fd);
	}
	// the info descriptor is closed or shared: open_log_file() closes log_fd
	log_info_fd = STDERR_FILENO;

	open_log_file(&log_fd, path);
	log_info_fd = log_fd;

	// Returns to the default handlers, since a system log or supervisor handler would ignore the
	// file just opened.
	i_set_fatal_handler(NULL);
	i_set_error_handler(NULL);
	i_set_info_handler(NULL);
}

void i_set_info_file(const char *path)
{
	// a descriptor shared with log_fd stays open
	if (log_info_fd == log_fd)
		log_info_fd = STDERR_FILENO;

	// Closes an earlier separate info file; errors keep going to log_fd.
	open_log_file(&log_info_fd, path);
	i_set_info_handler(NULL);
}

void i_set_failure_prefix(const char *prefix)
{
	i_free(log_prefix);
	log_prefix = i_strdup(prefix);
}

void i_set_failure_timestamp_format(const char *fmt)
{
	i_free(log_stamp_format);
	log_stamp_format = i_strdup(fmt);
}

void i_set_failure_exit_callback(failure_exit_callback_t *callback)
{
	failure_exit_callback = callback;
}

static void failures_close_fd(int *fd)
{
	int old_fd = *fd;

	if (old_fd == STDERR_FILENO)
		return;
	// log to standard error from now on, also about this close
	*fd = STDERR_FILENO;
	if (close(old_fd) < 0)
		i_error("close(%d) failed: %m", old_fd);
}

void failures_deinit(void)
{
	// A shared descriptor is left to the log_fd call alone, so it is not closed twice.
	if (log_info_fd == log_fd)
		log_info_fd = STDERR_FILENO;
	failures_close_fd(&log_fd);
	failures_close_fd(&log_info_fd);

	// Freed last, so that an error about closing the logs can still carry the prefix and
	// timestamp.
	i_free(log_prefix);
	i_free(log_stamp_format);
}
