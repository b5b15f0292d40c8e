// filtrun: runs one Sieve script against one message and delivers it into the user's mail
// store (-l), printing outgoing messages to standard output. Usage errors and set-up failures
// are fatal (status 89); a run whose message was stored exits 0, one that could not even keep
// the message exits 75 so that the caller retries it.
#include "lib.h"
#include "env-util.h"
#include "lib-signals.h"
#include "mail-storage.h"
#include "mail-user.h"
#include "mail-namespace.h"
#include "mail-storage-register.h"
#include "mail-raw.h"
#include "sieve.h"
#include "sieve-binary.h"
#include "sieve-error.h"
#include "sieve-tool.h"
#include "sieve-tool-callbacks.h"

#include <cstdio>
#include <sysexits.h>
#include <unistd.h>

#define DEFAULT_HOSTNAME "localhost.localdomain"
#define DEFAULT_POSTMASTER "postmaster@localhost.localdomain"
#define AUTH_USER "vumi"

static void print_help(void)
{
	printf("Usage: filtrun [-r <recipient address>][-s <envelope sender>]\n"
	       "                  [-m <mailbox>][-d <dump filename>][-l <mail location>]\n"
	       "                  <scriptfile> <mailfile>\n");
	fflush(stdout);
}

// The option's value slot, or NULL when arg is no option. -m is accepted and dropped.
static const char **option_slot(const char *arg, const char **recipient, const char **sender,
				const char **dumpfile, const char **location, const char **mailbox)
{
	if (strcmp(arg, "-r") == 0)
		return recipient;
	if (strcmp(arg, "-s") == 0)
		return sender;
	if (strcmp(arg, "-m") == 0)
		return mailbox;
	if (strcmp(arg, "-d") == 0)
		return dumpfile;
	if (strcmp(arg, "-l") == 0)
		return location;
	return NULL;
}

// The verdict logged for a run's code, and the process's exit status.
static int log_verdict(int ret, struct sieve_binary *sbin)
{
	switch (ret) {
	case SIEVE_EXEC_OK:
		i_info("final result: success");
		return EX_OK;
	case SIEVE_EXEC_FAILURE:
		i_info("final result: failed; resolved with successful implicit keep");
		return EX_OK;
	case SIEVE_EXEC_BIN_CORRUPT: {
		// A binary never saved has no file to remove.
		const char *path = sieve_binary_path(sbin);
		if (path != NULL) {
			i_info("corrupt binary deleted.");
			(void)unlink(path);
		}
	}
		/* fall through */
	case SIEVE_EXEC_KEEP_FAILED:
		i_info("final result: utter failure (caller please handle implicit keep!)");
		return EX_TEMPFAIL;
	default:
		i_info("final result: unrecognized return value?!");
		return EX_TEMPFAIL;
	}
}

int main(int argc, char **argv)
{
	const char *scriptfile = NULL, *mailfile = NULL, *dumpfile = NULL, *mailloc = NULL;
	const char *recipient = NULL, *sender = NULL, *mailbox = NULL;
	const char *user, *home;
	struct mail_user *mail_user = NULL;
	struct mail_raw *mailr;
	struct sieve_binary *sbin;
	struct sieve_error_handler *ehandler;
	struct sieve_message_data msgdata;
	struct sieve_script_env scriptenv;
	struct sieve_exec_status estatus;
	int ret, status;

	for (int i = 1; i < argc; i++) {
		const char **slot = option_slot(argv[i], &recipient, &sender, &dumpfile,
						&mailloc, &mailbox);

		if (slot != NULL) {
			if (++i >= argc)
				i_fatal("Missing %s argument", argv[i - 1]);
			*slot = argv[i];
		} else if (scriptfile == NULL) {
			scriptfile = argv[i];
		} else if (mailfile == NULL) {
			mailfile = argv[i];
		} else {
			print_help();
			i_fatal("Unknown argument: %s", argv[i]);
		}
	}
	if (scriptfile == NULL) {
		print_help();
		i_fatal("Missing <scriptfile> argument");
	}
	if (mailfile == NULL) {
		print_help();
		i_fatal("Missing <mailfile> argument");
	}

	sieve_tool_init();

	sbin = sieve_tool_script_open(scriptfile);
	sieve_tool_dump_binary_to(sbin, dumpfile);

	user = sieve_tool_get_user();
	home = getenv("HOME");

	mail_storage_init();
	mail_storage_register_all();
	mailbox_list_register_all();

	if (mailloc != NULL) {
		env_put(t_strconcat("NAMESPACE_1=", mailloc, NULL));
		env_put("NAMESPACE_1_INBOX=1");
		env_put("NAMESPACE_1_LIST=1");
		env_put("NAMESPACE_1_SEP=.");
		env_put("NAMESPACE_1_SUBSCRIPTIONS=1");

		mail_user = mail_user_init(user, home);
		if (mail_namespaces_init(mail_user) < 0)
			i_fatal("Namespace initialization failed");
	}

	mail_raw_init(user);
	mailr = mail_raw_open_file(mailfile);

	sieve_tool_get_envelope_data(mailr->mail, &recipient, &sender);

	memset(&msgdata, 0, sizeof(msgdata));
	msgdata.mail = mailr->mail;
	msgdata.return_path = sender;
	msgdata.to_address = recipient;
	msgdata.auth_user = AUTH_USER;
	if (mail_get_first_header(mailr->mail, "Message-ID", &msgdata.id) <= 0)
		msgdata.id = NULL;

	memset(&scriptenv, 0, sizeof(scriptenv));
	scriptenv.namespaces = mail_user == NULL ? NULL : mail_user->namespaces;
	scriptenv.default_mailbox = "INBOX";
	scriptenv.mailbox_autocreate = false;
	scriptenv.mailbox_autosubscribe = false;
	scriptenv.username = user;
	scriptenv.hostname = DEFAULT_HOSTNAME;
	scriptenv.postmaster_address = DEFAULT_POSTMASTER;
	scriptenv.smtp_open = sieve_smtp_open;
	scriptenv.smtp_close = sieve_smtp_close;
	scriptenv.duplicate_check = duplicate_check;
	scriptenv.duplicate_mark = duplicate_mark;

	ehandler = sieve_stderr_ehandler_create(0);
	sieve_error_handler_accept_infolog(ehandler, true);

	ret = sieve_execute(sbin, &msgdata, &scriptenv, &estatus, ehandler, NULL);
	// the lock waits gave up at the signal: what could not be stored is the caller's again
	if (lib_signals_get_kill_signal() != 0)
		i_warning("killed with signal %d", lib_signals_get_kill_signal());
	status = log_verdict(ret, sbin);

	sieve_close(&sbin);
	sieve_error_handler_unref(&ehandler);
	mail_raw_close(mailr);
	mail_raw_deinit();
	if (mail_user != NULL)
		mail_user_deinit(&mail_user);
	mail_storage_deinit();
	sieve_tool_deinit();
	return status;
}
