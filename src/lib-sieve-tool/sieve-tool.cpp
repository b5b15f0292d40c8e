// Tool setup and helpers. SIGINT and SIGTERM are recorded at once: every lock wait then gives up,
// so that the delivery is abandoned cleanly and the program can say it was killed; the
// tool's I/O loop, which nothing runs, also has them. SIGPIPE is ignored; SIGALRM only
// interrupts blocking calls so that timed lock waits end with a timeout. SIGXFSZ is ignored:
// a write beyond the file size limit fails with EFBIG and the save is cut back.
// Header values used for the envelope are logged sanitized; the engine gets them unchanged.
#include "lib.h"
#include "ioloop.h"
#include "lib-signals.h"
#include "ostream.h"
#include "str-sanitize.h"
#include "mail-storage.h"
#include "sieve.h"
#include "sieve-error.h"
#include "sieve-tool.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#define DEFAULT_RECIPIENT "recipient@example.com"
#define DEFAULT_SENDER "sender@example.com"
// Longest header value written to the log.
#define ENVELOPE_LOG_MAX_LEN 256

static struct ioloop *ioloop;

static void sig_die(int signo, void *context ATTR_UNUSED)
{
	if (signo != SIGINT)
		i_warning("killed with signal %d", signo);
	io_loop_stop(ioloop);
	exit(1);
}

void sieve_tool_init(void)
{
	lib_init();
	ioloop = io_loop_create();
	lib_signals_init();
	lib_signals_set_handler(SIGINT, true, sig_die, NULL);
	lib_signals_set_handler(SIGTERM, true, sig_die, NULL);
	lib_signals_set_handler(SIGINT, false, lib_signals_kill_handler, NULL);
	lib_signals_set_handler(SIGTERM, false, lib_signals_kill_handler, NULL);
	lib_signals_ignore(SIGPIPE, true);
	lib_signals_ignore(SIGALRM, false);
	lib_signals_ignore(SIGXFSZ, true);
	if (!sieve_init(""))
		i_fatal("failed to initialize sieve implementation\n");
}

void sieve_tool_deinit(void)
{
	sieve_deinit();
	lib_signals_deinit();
	io_loop_destroy(&ioloop);
	lib_deinit();
}

const char *sieve_tool_get_user(void)
{
	uid_t uid = geteuid();
	struct passwd *pw = getpwuid(uid);

	if (pw == NULL)
		i_fatal("couldn't lookup our username (uid=%s)", dec2str(uid));
	return t_strdup(pw->pw_name);
}

static struct sieve_error_handler *sieve_tool_ehandler_create(void)
{
	struct sieve_error_handler *ehandler = sieve_stderr_ehandler_create(0);

	sieve_error_handler_accept_infolog(ehandler, true);
	return ehandler;
}

struct sieve_binary *sieve_tool_script_open(const char *filename)
{
	struct sieve_error_handler *ehandler = sieve_tool_ehandler_create();
	struct sieve_binary *sbin = sieve_open(filename, NULL, ehandler, NULL);

	sieve_error_handler_unref(&ehandler);
	if (sbin == NULL)
		i_fatal("Failed to compile sieve script\n");
	return sbin;
}

struct sieve_binary *sieve_tool_script_compile(const char *filename)
{
	struct sieve_error_handler *ehandler = sieve_tool_ehandler_create();
	struct sieve_binary *sbin = sieve_compile(filename, ehandler);

	sieve_error_handler_unref(&ehandler);
	if (sbin == NULL)
		i_fatal("failed to compile sieve script\n");
	return sbin;
}

void sieve_tool_dump_binary_to(struct sieve_binary *sbin, const char *filename)
{
	struct ostream *dumpstream;
	int dfd;

	if (filename == NULL)
		return;
	if (strcmp(filename, "-") == 0)
		dfd = STDOUT_FILENO;
	else {
		dfd = open(filename, O_WRONLY | O_CREAT | O_TRUNC, 0600);
		if (dfd < 0)
			i_fatal("failed to open dump-file for writing: %m");
	}
	dumpstream = o_stream_create_fd(dfd, 0, false);
	if (dumpstream == NULL)
		i_fatal("Failed to create stream for sieve code dump.");
	(void)sieve_dump(sbin, dumpstream);
	o_stream_destroy(&dumpstream);
	if (dfd != STDOUT_FILENO && close(dfd) < 0)
		i_error("close(%s) failed: %m", filename);
}

// The first value of the first header of fields that the message has, else NULL.
static const char *envelope_header(struct mail *mail, const char *const fields[])
{
	const char *value;

	for (; *fields != NULL; fields++) {
		if (mail_get_first_header(mail, *fields, &value) > 0 && value != NULL) {
			i_info("envelope from %s: %s", *fields,
			       str_sanitize(value, ENVELOPE_LOG_MAX_LEN));
			return value;
		}
	}
	return NULL;
}

void sieve_tool_get_envelope_data(struct mail *mail, const char **recipient,
				  const char **sender)
{
	static const char *const recipient_fields[] = { "Envelope-To", "To", NULL };
	static const char *const sender_fields[] = { "Return-path", "Sender", "From", NULL };

	if (*recipient == NULL) {
		*recipient = envelope_header(mail, recipient_fields);
		if (*recipient == NULL)
			*recipient = DEFAULT_RECIPIENT;
	}
	if (*sender == NULL) {
		*sender = envelope_header(mail, sender_fields);
		if (*sender == NULL)
			*sender = DEFAULT_SENDER;
	}
}
