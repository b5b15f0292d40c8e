// The process-wide log (info, warning, error, fatal, panic) and how the process ends on errors.
// Logging never changes errno; fatal errors exit with their status, panics abort after a backtrace.
#ifndef FAILURES_H
#define FAILURES_H

#include <cstdarg>

#include "macros.h"

enum log_type {
	LOG_TYPE_INFO = 0,
	LOG_TYPE_WARNING,
	LOG_TYPE_ERROR,
	LOG_TYPE_FATAL,
	LOG_TYPE_PANIC
};

enum fatal_exit_status {
	FATAL_LOGOPEN = 80,   // opening a log file failed
	FATAL_LOGWRITE = 81,  // writing a log line failed
	FATAL_LOGERROR = 82,  // the internal or syslog handler failed
	FATAL_OUTOFMEM = 83,
	FATAL_EXEC = 84,
	FATAL_DEFAULT = 89
};

typedef void failure_callback_t(enum log_type type, const char *format, va_list args);
typedef void fatal_failure_callback_t(enum log_type type, int status, const char *format,
				      va_list args);
typedef void failure_exit_callback_t(int *status);

extern const char *failure_log_type_prefixes[];

void i_log_type(enum log_type type, const char *format, ...) ATTR_FORMAT(2, 3);

void i_panic(const char *format, ...) ATTR_FORMAT(1, 2) ATTR_NORETURN ATTR_COLD;
void i_fatal(const char *format, ...) ATTR_FORMAT(1, 2) ATTR_NORETURN ATTR_COLD;
void i_fatal_status(int status, const char *format, ...) ATTR_FORMAT(2, 3) ATTR_NORETURN ATTR_COLD;

// These keep errno unchanged.
void i_error(const char *format, ...) ATTR_FORMAT(1, 2) ATTR_COLD;
void i_warning(const char *format, ...) ATTR_FORMAT(1, 2);
void i_info(const char *format, ...) ATTR_FORMAT(1, 2);

// NULL installs the default handler.
void i_set_fatal_handler(fatal_failure_callback_t *callback);
void i_set_error_handler(failure_callback_t *callback);
void i_set_info_handler(failure_callback_t *callback);

// Write to standard error or to the file set by i_set_failure_file().
void default_fatal_handler(enum log_type type, int status, const char *format, va_list args)
	ATTR_NORETURN ATTR_FORMAT(3, 0);
void default_error_handler(enum log_type type, const char *format, va_list args)
	ATTR_FORMAT(2, 0);

// Write to the system log.
void i_syslog_fatal_handler(enum log_type type, int status, const char *format, va_list args)
	ATTR_NORETURN ATTR_FORMAT(3, 0);
void i_syslog_error_handler(enum log_type type, const char *format, va_list args)
	ATTR_FORMAT(2, 0);

// Write the internal protocol ("\001", type letter, text, newline) to descriptor 2.
void i_internal_fatal_handler(enum log_type type, int status, const char *format, va_list args)
	ATTR_NORETURN ATTR_FORMAT(3, 0);
void i_internal_error_handler(enum log_type type, const char *format, va_list args)
	ATTR_FORMAT(2, 0);

// Log to the given file (NULL or "/dev/stderr": descriptor 2) with the given prefix.
void i_set_failure_file(const char *path, const char *prefix);
// Info messages only go to this file.
void i_set_info_file(const char *path);
void i_set_failure_prefix(const char *prefix);
// strftime() format of the time stamp written after the prefix; NULL for none.
void i_set_failure_timestamp_format(const char *fmt);
void i_set_failure_syslog(const char *ident, int options, int facility);
void i_set_failure_internal(void);
// Called with the exit status just before a fatal exit; may change it.
void i_set_failure_exit_callback(failure_exit_callback_t *callback);

void failures_deinit(void);

#endif
