// Error handlers: where the engine's errors, warnings and informational messages go, with a location.
// Errors and warnings are counted; errors beyond the handler's limit are neither shown nor counted.
#include "lib.h"
#include "str.h"
#include "ostream.h"
#include "ioloop.h"
#include "write-full.h"
#include "sieve-script.h"
#include "sieve-error.h"

#include <ctime>

#define CRITICAL_MSG "internal error occurred: refer to server log for more information."
// This whole text passes through strftime(), and CRITICAL_MSG alone also serves as a printf
// format, so a literal percent sign in the message would be taken as a conversion.
#define CRITICAL_MSG_STAMP CRITICAL_MSG " [%Y-%m-%d %H:%M:%S]"

// A log file that has grown this far is moved aside before it is written to.
#define LOGFILE_ROTATE_SIZE 10240

// The common part must stay the first member, because sieve_strbuf_write() casts the handler
// pointer it receives back to this type.
struct sieve_strbuf_ehandler {
	struct sieve_error_handler handler;

	// Borrowed from the caller and never released here. Despite its name it receives warnings and
	// informational lines too.
	string_t *errors;
};

// As with the string buffer, handler must come first for the casts. The file is untouched until
// the first message, when sieve_logfile_start() fills in the last three fields.
struct sieve_logfile_ehandler {
	struct sieve_error_handler handler;

	const char *logfile;
	bool started;
	// -1 before the start; STDERR_FILENO when the log file could not be used, in which case it
	// must not be closed.
	int fd;
	struct ostream *stream;
};

static bool has_location(const char *location)
{
	return location != NULL && *location != '\0';
}

// The format attribute sits on a separate declaration because GCC does not accept it in this
// position on a function definition.
static void sieve_error_(struct sieve_error_handler *ehandler, const char *location,
			 const char *fmt, ...) ATTR_FORMAT(3, 4);

static void sieve_log_master(enum log_type type, const char *location, const char *fmt,
			     va_list args) ATTR_FORMAT(3, 0);

static void sieve_log_master(enum log_type type, const char *location, const char *fmt,
			     va_list args)
{
	// The formatted message lives on the data stack, and this frame releases it once it is logged.
	// It is passed on through %s, so percent signs in it are not interpreted again.
	T_BEGIN {
		const char *msg = t_strdup_vprintf(fmt, args);

		if (has_location(location))
			i_log_type(type, "sieve: %s: %s", location, msg);
		else
			i_log_type(type, "sieve: %s", msg);
	} T_END;
}

// The handler keeps using args afterwards, so the master log gets a copy.
static void sieve_copy_to_master(struct sieve_error_handler *ehandler, enum log_type type,
				 const char *location, const char *fmt, va_list args)
	ATTR_FORMAT(4, 0);

static void sieve_copy_to_master(struct sieve_error_handler *ehandler, enum log_type type,
				 const char *location, const char *fmt, va_list args)
{
	va_list args_copy;

	if (!ehandler->log_master)
		return;
	va_copy(args_copy, args);
	sieve_log_master(type, location, fmt, args_copy);
	va_end(args_copy);
}

void sieve_verror(struct sieve_error_handler *ehandler, const char *location,
		  const char *fmt, va_list args)
{
	if (ehandler == NULL)
		return;

	// Copied before the limit is checked, so the process log also gets the errors that the handler
	// itself drops.
	sieve_copy_to_master(ehandler, LOG_TYPE_ERROR, location, fmt, args);
	// With max_errors 2, the third error finds errors at 2, is not passed on, and leaves the count
	// at 2.
	if (sieve_errors_more_allowed(ehandler)) {
		T_BEGIN {
			ehandler->verror(ehandler, location, fmt, args);
		} T_END;
		ehandler->errors++;
	}
}

void sieve_vwarning(struct sieve_error_handler *ehandler, const char *location,
		    const char *fmt, va_list args)
{
	if (ehandler == NULL)
		return;

	// Warnings have no limit: each one is passed on and counted.
	sieve_copy_to_master(ehandler, LOG_TYPE_WARNING, location, fmt, args);
	T_BEGIN {
		ehandler->vwarning(ehandler, location, fmt, args);
	} T_END;
	ehandler->warnings++;
}

void sieve_vinfo(struct sieve_error_handler *ehandler, const char *location,
		 const char *fmt, va_list args)
{
	if (ehandler == NULL)
		return;

	sieve_copy_to_master(ehandler, LOG_TYPE_INFO, location, fmt, args);
	// log_info governs the handler's own output only; the copy to the process log above depends on
	// log_master alone. Informational messages are not counted.
	if (ehandler->log_info) T_BEGIN {
		ehandler->vinfo(ehandler, location, fmt, args);
	} T_END;
}

// Turns variable arguments into the va_list that sieve_verror() takes, so that sieve_vcritical()
// can report a text of its own.
static void sieve_error_(struct sieve_error_handler *ehandler, const char *location,
			 const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	sieve_verror(ehandler, location, fmt, args);
	va_end(args);
}

void sieve_vcritical(struct sieve_error_handler *ehandler, const char *location,
		     const char *fmt, va_list args)
{
	// Logged before the NULL check and whatever log_master says, so the details are kept even
	// without a handler. With log_master set, the general text sent below reaches the process log
	// as well.
	sieve_log_master(LOG_TYPE_ERROR, location, fmt, args);

	if (ehandler == NULL)
		return;

	char msg[256];
	struct tm *tm = localtime(&ioloop_time);

	// localtime() may return NULL, and strftime() returns 0 when the text does not fit, leaving
	// msg unusable. In both cases the message goes out without a time stamp.
	if (tm != NULL && strftime(msg, sizeof(msg), CRITICAL_MSG_STAMP, tm) > 0)
		sieve_error_(ehandler, location, "%s", msg);
	else
		sieve_error_(ehandler, location, CRITICAL_MSG);
}

const char *sieve_error_script_location(const struct sieve_script *script,
					unsigned int source_line)
{
	const char *name = script == NULL ? NULL : script->name;

	if (name == NULL || *name == '\0')
		return t_strdup_printf("line %u", source_line);
	return t_strdup_printf("%s: line %u", name, source_line);
}

/* The common part */

void sieve_error_handler_init(struct sieve_error_handler *ehandler, pool_t pool,
			      unsigned int max_errors)
{
	// The output functions and free are not set here. Creators fill in the former, which the
	// reporting functions call without a NULL check, and rely on p_new() zeroing the memory for a
	// free hook they do not need.
	ehandler->pool = pool;
	// This first reference belongs to the creator, who gives it up with
	// sieve_error_handler_unref().
	ehandler->refcount = 1;
	ehandler->max_errors = max_errors;
	ehandler->errors = 0;
	ehandler->warnings = 0;
	ehandler->log_master = false;
	ehandler->log_info = false;
}

void sieve_error_handler_ref(struct sieve_error_handler *ehandler)
{
	if (ehandler == NULL)
		return;
	ehandler->refcount++;
}

void sieve_error_handler_unref(struct sieve_error_handler **ehandler)
{
	if (ehandler == NULL || *ehandler == NULL)
		return;

	i_assert((*ehandler)->refcount > 0);
	if (--(*ehandler)->refcount > 0)
		return;

	// The handler itself lies in this pool, so the pointer is copied out first; pool_unref()
	// clears the variable it is given, which must not be inside the memory being released. The
	// free hook runs before that, while the handler's fields still exist.
	pool_t pool = (*ehandler)->pool;

	if ((*ehandler)->free != NULL)
		(*ehandler)->free(*ehandler);
	pool_unref(&pool);
	*ehandler = NULL;
}

void sieve_error_handler_accept_infolog(struct sieve_error_handler *ehandler, bool enable)
{
	ehandler->log_info = enable;
}

void sieve_error_handler_copy_masterlog(struct sieve_error_handler *ehandler, bool enable)
{
	ehandler->log_master = enable;
}

void sieve_error_handler_reset(struct sieve_error_handler *ehandler)
{
	// With the count back at 0, a handler that had reached its limit takes errors again. The limit
	// and the log settings stay as they are.
	ehandler->errors = 0;
	ehandler->warnings = 0;
}

unsigned int sieve_get_errors(struct sieve_error_handler *ehandler)
{
	return ehandler == NULL ? 0 : ehandler->errors;
}

unsigned int sieve_get_warnings(struct sieve_error_handler *ehandler)
{
	return ehandler == NULL ? 0 : ehandler->warnings;
}

bool sieve_errors_more_allowed(struct sieve_error_handler *ehandler)
{
	// True without a handler or with a limit of 0. With a limit of 1, the first error is allowed
	// (0 < 1) and the second is not.
	return ehandler == NULL || ehandler->max_errors == 0 ||
		ehandler->errors < ehandler->max_errors;
}

// Every kind writes the same line: "<location>: <kind>: <message>.\n".
static void sieve_error_line_append(string_t *str, const char *location, const char *kind,
				    const char *fmt, va_list args) ATTR_FORMAT(4, 0);

static void sieve_error_line_append(string_t *str, const char *location, const char *kind,
				    const char *fmt, va_list args)
{
	if (has_location(location)) {
		str_append(str, location);
		str_append(str, ": ");
	}
	str_append(str, kind);
	str_append(str, ": ");
	str_vprintfa(str, fmt, args);
	str_append(str, ".\n");
}

// A kind's output functions differ only in the word for the kind of message.
typedef void sieve_ehandler_write_t(struct sieve_error_handler *ehandler, const char *location,
				    const char *kind, const char *fmt, va_list args);

// The hooks in the handler have no parameter for the kind. Making the write function a template
// argument gives each output its own set of wrappers with the hook's exact signature, so nothing
// extra is stored in the handler.
template <sieve_ehandler_write_t *write>
static void sieve_ehandler_verror(struct sieve_error_handler *ehandler, const char *location,
				  const char *fmt, va_list args)
{
	write(ehandler, location, "error", fmt, args);
}

template <sieve_ehandler_write_t *write>
static void sieve_ehandler_vwarning(struct sieve_error_handler *ehandler, const char *location,
				    const char *fmt, va_list args)
{
	write(ehandler, location, "warning", fmt, args);
}

template <sieve_ehandler_write_t *write>
static void sieve_ehandler_vinfo(struct sieve_error_handler *ehandler, const char *location,
				 const char *fmt, va_list args)
{
	write(ehandler, location, "info", fmt, args);
}

// A new kind of handler needs just one write function; this installs the three hooks that lead to
// it.
template <sieve_ehandler_write_t *write>
static void sieve_ehandler_set_output(struct sieve_error_handler *ehandler)
{
	ehandler->verror = sieve_ehandler_verror<write>;
	ehandler->vwarning = sieve_ehandler_vwarning<write>;
	ehandler->vinfo = sieve_ehandler_vinfo<write>;
}

/* Standard error */

static void sieve_stderr_write(struct sieve_error_handler *, const char *location,
			       const char *kind, const char *fmt, va_list args)
{
	// Data stack memory, released by the frame that sieve_verror() and its siblings open around
	// the hook. The line is complete before it goes out in a single write_full() call.
	string_t *str = t_str_new(256);

	sieve_error_line_append(str, location, kind, fmt, args);
	// Nowhere left to tell about a failed write to standard error.
	(void)write_full(STDERR_FILENO, str_data(str), str_len(str));
}

struct sieve_error_handler *sieve_stderr_ehandler_create(unsigned int max_errors)
{
	// The handler is allocated from a pool of its own, so dropping that pool at the last reference
	// frees it. No free hook is needed here.
	pool_t pool = pool_alloconly_create("stderr_error_handler", 40);
	struct sieve_error_handler *ehandler = p_new(pool, struct sieve_error_handler, 1);

	sieve_error_handler_init(ehandler, pool, max_errors);
	sieve_ehandler_set_output<sieve_stderr_write>(ehandler);
	return ehandler;
}

/* String buffer */

static void sieve_strbuf_write(struct sieve_error_handler *ehandler, const char *location,
			       const char *kind, const char *fmt, va_list args)
{
	struct sieve_strbuf_ehandler *handler = (struct sieve_strbuf_ehandler *)ehandler;

	sieve_error_line_append(handler->errors, location, kind, fmt, args);
}

struct sieve_error_handler *sieve_strbuf_ehandler_create(string_t *strbuf, unsigned int max_errors)
{
	pool_t pool = pool_alloconly_create("strbuf_error_handler", 256);
	struct sieve_strbuf_ehandler *handler = p_new(pool, struct sieve_strbuf_ehandler, 1);

	sieve_error_handler_init(&handler->handler, pool, max_errors);
	// Only the pointer is kept, so the caller sees the lines in its own string as they arrive.
	handler->errors = strbuf;
	sieve_ehandler_set_output<sieve_strbuf_write>(&handler->handler);
	return &handler->handler;
}

/* Log file */

static void sieve_logfile_close_fd(const struct sieve_logfile_ehandler *handler, int fd)
{
	// %m prints the current errno, so the report must directly follow the failed call.
	if (close(fd) < 0)
		i_error("sieve: close(fd) failed for logfile '%s': %m", handler->logfile);
}

static int sieve_logfile_open(const struct sieve_logfile_ehandler *handler, int flags)
{
	// Mode 0600 counts only when the file is created: readable and writable by its owner alone.
	int fd = open(handler->logfile, flags, 0600);

	if (fd < 0) {
		i_error("sieve: failed to open logfile %s (logging to STDERR): %m",
			handler->logfile);
		// Callers always get a usable descriptor, but must compare it with STDERR_FILENO before
		// closing or rotating.
		return STDERR_FILENO;
	}
	return fd;
}

static void sieve_logfile_write(struct sieve_error_handler *ehandler, const char *location,
				const char *kind, const char *fmt, va_list args)
	ATTR_FORMAT(4, 0);

// Declared ahead because the functions call in a circle: sieve_logfile_write() starts the log, and
// the start writes its first line through sieve_logfile_printf().
static void sieve_logfile_printf(struct sieve_logfile_ehandler *handler, const char *location,
				 const char *kind, const char *fmt, ...) ATTR_FORMAT(4, 5);

static void sieve_logfile_printf(struct sieve_logfile_ehandler *handler, const char *location,
				 const char *kind, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	sieve_logfile_write(&handler->handler, location, kind, fmt, args);
	va_end(args);
}

static void sieve_logfile_start(struct sieve_logfile_ehandler *handler)
{
	int fd = sieve_logfile_open(handler, O_CREAT | O_APPEND | O_WRONLY);
	struct stat st;

	// Standard error is neither examined nor rotated.
	if (fd != STDERR_FILENO) {
		if (fstat(fd, &st) < 0) {
			i_error("sieve: failed to fstat opened logfile %s (logging to STDERR): %m",
				handler->logfile);
			sieve_logfile_close_fd(handler, fd);
			fd = STDERR_FILENO;
		} else if (st.st_size >= LOGFILE_ROTATE_SIZE) {
			// The size is checked only at the start, so the file may grow past the limit while the
			// handler lives. At 10239 bytes the log is continued; at 10240 "x.log" becomes
			// "x.log.0", replacing an earlier file of that name, so one old log is kept.
			const char *rotated = t_strconcat(handler->logfile, ".0", NULL);

			sieve_logfile_close_fd(handler, fd);
			if (rename(handler->logfile, rotated) < 0) {
				i_error("sieve: failed to rename logfile %s to %s: %m",
					handler->logfile, rotated);
			}
			// After a successful rename this creates a new file. If the rename failed, O_TRUNC
			// empties the existing one, and logging goes on either way.
			fd = sieve_logfile_open(handler, O_CREAT | O_APPEND | O_WRONLY | O_TRUNC);
		}
	}

	handler->fd = fd;
	// The last argument tells the stream not to close the descriptor itself; sieve_logfile_free()
	// does that.
	handler->stream = o_stream_create_fd(fd, 0, false);
	// Must be set before the opening line is written: sieve_logfile_write() would otherwise start
	// the log again and recurse without end.
	handler->started = true;

	char stamp[256];
	time_t now = ioloop_time;
	struct tm *tm = localtime(&now);

	// If no time stamp can be made, only this opening line is skipped. It goes straight to the
	// write function, so log_info and the counters play no part.
	if (tm != NULL && strftime(stamp, sizeof(stamp), "%b %d %H:%M:%S", tm) > 0)
		sieve_logfile_printf(handler, "sieve", "info", "started log at %s", stamp);
}

static void sieve_logfile_write(struct sieve_error_handler *ehandler, const char *location,
				const char *kind, const char *fmt, va_list args)
{
	struct sieve_logfile_ehandler *handler = (struct sieve_logfile_ehandler *)ehandler;

	// Opening on demand means that a run without messages leaves no log file behind.
	if (!handler->started)
		sieve_logfile_start(handler);

	string_t *str = t_str_new(256);

	sieve_error_line_append(str, location, kind, fmt, args);
	if (o_stream_send(handler->stream, str_data(str), str_len(str)) < 0) {
		// The stream keeps its own error code, which is copied to errno for %m. The failure goes
		// to the process log, not back to this handler.
		errno = handler->stream->stream_errno;
		i_error("sieve: o_stream_send() failed on logfile %s: %m", handler->logfile);
	}
}

static void sieve_logfile_free(struct sieve_error_handler *ehandler)
{
	struct sieve_logfile_ehandler *handler = (struct sieve_logfile_ehandler *)ehandler;

	// No stream means that no message was ever written, so nothing is open.
	if (handler->stream == NULL)
		return;
	// The stream goes first because it still refers to the descriptor. Standard error stays open,
	// as it belongs to the whole process.
	o_stream_destroy(&handler->stream);
	if (handler->fd != STDERR_FILENO)
		sieve_logfile_close_fd(handler, handler->fd);
}

struct sieve_error_handler *sieve_logfile_ehandler_create(const char *logfile,
							  unsigned int max_errors)
{
	pool_t pool = pool_alloconly_create("logfile_error_handler", 256);
	struct sieve_logfile_ehandler *handler = p_new(pool, struct sieve_logfile_ehandler, 1);

	sieve_error_handler_init(&handler->handler, pool, max_errors);
	// Copied into the pool because the file is opened later, when the caller's string may be gone.
	handler->logfile = p_strdup(pool, logfile);
	// p_new() leaves 0 here, which is a valid descriptor, so -1 marks the file as not yet open.
	handler->fd = -1;
	sieve_ehandler_set_output<sieve_logfile_write>(&handler->handler);
	handler->handler.free = sieve_logfile_free;
	return &handler->handler;
}
