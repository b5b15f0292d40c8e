// Error handlers: where the engine's errors, warnings and informational messages go, with a location.
// Errors and warnings are counted; errors beyond the handler's limit are neither shown nor counted.
#ifndef SIEVE_ERROR_H
#define SIEVE_ERROR_H

#include <cstdarg>

#include "sieve-common.h"
#include "str.h"

struct sieve_error_handler {
	pool_t pool;
	int refcount;

	// 0: no limit
	unsigned int max_errors;
	unsigned int errors, warnings;

	// Also send every message to the process log.
	bool log_master;
	// Pass informational messages to the output functions.
	bool log_info;

	// location may be NULL or empty: the message has none.
	void (*verror)(struct sieve_error_handler *ehandler, const char *location,
		       const char *fmt, va_list args) ATTR_FORMAT(3, 0);
	void (*vwarning)(struct sieve_error_handler *ehandler, const char *location,
			 const char *fmt, va_list args) ATTR_FORMAT(3, 0);
	void (*vinfo)(struct sieve_error_handler *ehandler, const char *location,
		      const char *fmt, va_list args) ATTR_FORMAT(3, 0);

	// Called when the last reference goes; may be NULL.
	void (*free)(struct sieve_error_handler *ehandler);
};

// Sets up the common part of a new kind of handler, allocated from pool.
void sieve_error_handler_init(struct sieve_error_handler *ehandler, pool_t pool,
			      unsigned int max_errors);

// Writes "<location>: error: <message>.\n" lines to standard error.
struct sieve_error_handler *sieve_stderr_ehandler_create(unsigned int max_errors);
// Appends the same lines to the caller's string, which must outlive the handler.
struct sieve_error_handler *sieve_strbuf_ehandler_create(string_t *strbuf, unsigned int max_errors);
// Appends the same lines to a log file, opened on the first message and rotated
// to "<logfile>.0" when it has grown to 10240 bytes.
struct sieve_error_handler *sieve_logfile_ehandler_create(const char *logfile,
							  unsigned int max_errors);

// Both ignore a NULL handler. unref clears the pointer at the last reference.
void sieve_error_handler_ref(struct sieve_error_handler *ehandler);
void sieve_error_handler_unref(struct sieve_error_handler **ehandler);

void sieve_error_handler_accept_infolog(struct sieve_error_handler *ehandler, bool enable);
void sieve_error_handler_copy_masterlog(struct sieve_error_handler *ehandler, bool enable);
void sieve_error_handler_reset(struct sieve_error_handler *ehandler);

// 0 for a NULL handler.
unsigned int sieve_get_errors(struct sieve_error_handler *ehandler);
unsigned int sieve_get_warnings(struct sieve_error_handler *ehandler);
// false once the handler's error limit is reached.
bool sieve_errors_more_allowed(struct sieve_error_handler *ehandler);

// A NULL handler reports nothing (the process-log line of a critical error
// is written anyway).
void sieve_verror(struct sieve_error_handler *ehandler, const char *location,
		  const char *fmt, va_list args) ATTR_FORMAT(3, 0);
void sieve_vwarning(struct sieve_error_handler *ehandler, const char *location,
		    const char *fmt, va_list args) ATTR_FORMAT(3, 0);
void sieve_vinfo(struct sieve_error_handler *ehandler, const char *location,
		 const char *fmt, va_list args) ATTR_FORMAT(3, 0);
// The full message goes to the process log only; the handler counts an error
// that refers to it.
void sieve_vcritical(struct sieve_error_handler *ehandler, const char *location,
		     const char *fmt, va_list args) ATTR_FORMAT(3, 0);

// "<name>: line <n>", or "line <n>" when the script has no name; on the data stack.
const char *sieve_error_script_location(const struct sieve_script *script,
					unsigned int source_line);

#endif
