// Opens arbitrary bytes as a compiled Sieve binary and, when it loads, executes it against one
// message with a real store: a maildir user whose INBOX and folder "Work" take what the program
// keeps or files, with outgoing messages written to /dev/null. The run must end with one of
// the execution codes, never a crash, a hang or a read outside the binary; the store is made
// afresh every few hundred runs, so that its size stays small.
#include "lib.h"
#include "fuzz-common.h"
#include "env-util.h"
#include "ioloop.h"
#include "ostream.h"
#include "str.h"
#include "mail-storage.h"
#include "mail-user.h"
#include "mail-namespace.h"
#include "mail-storage-register.h"
#include "mail-raw.h"
#include "sieve.h"
#include "sieve-binary.h"
#include "sieve-error.h"

#include <sys/stat.h>
#include <fcntl.h>

#include <cstdint>
#include <string>

#define FUZZ_RUNS_PER_STORE 256

static const char fuzz_message[] =
	"Return-Path: <sender@example.org>\n"
	"From: Alice <alice+lists@example.org>\n"
	"To: bob@example.net\n"
	"Subject: =?utf-8?q?R=C3=A9union?= report\n"
	"Message-ID: <fuzz@example.org>\n"
	"MIME-Version: 1.0\n"
	"Content-Type: multipart/mixed; boundary=\"b1\"\n"
	"\n"
	"--b1\n"
	"Content-Type: text/plain; charset=iso-8859-1\n"
	"Content-Transfer-Encoding: quoted-printable\n"
	"\n"
	"The figures, m=E4dchen.\n"
	"--b1\n"
	"Content-Type: application/octet-stream\n"
	"Content-Transfer-Encoding: base64\n"
	"\n"
	"c2VjcmV0IHBsYW4K\n"
	"--b1--\n";

static std::string work_dir, binary_path;
static unsigned int runs, stores;
static struct mail_user *user;
static struct mail_raw *mailr;
static string_t *message_data;
// What a run reports; errors are appended in frames of their own, so not on the data stack.
static string_t *run_messages;
static struct sieve_message_data msgdata;
static struct sieve_script_env scriptenv;
static int null_fd = -1;
// Lock waits make loops of their own below the current one.
static struct ioloop *ioloop;

static void *fuzz_smtp_open(const char *, const char *, struct ostream **output_r)
{
	*output_r = o_stream_create_fd(null_fd, 0, false);
	return *output_r;
}

static bool fuzz_smtp_close(void *handle)
{
	struct ostream *output = (struct ostream *)handle;

	o_stream_destroy(&output);
	return true;
}

static int fuzz_duplicate_check(const void *, size_t, const char *)
{
	return 0;
}

static void fuzz_duplicate_mark(const void *, size_t, const char *, time_t)
{
}

// A new maildir with INBOX and the folder Work, and the user whose one namespace it is.
static void store_create(void)
{
	std::string maildir = work_dir + "/Maildir" + std::to_string(stores++);

	for (const char *sub : { "", "/cur", "/new", "/tmp", "/.Work", "/.Work/cur", "/.Work/new",
				 "/.Work/tmp" })
		check(mkdir((maildir + sub).c_str(), 0700) == 0);
	env_put(t_strconcat("NAMESPACE_1=maildir:", maildir.c_str(), NULL));
	user = mail_user_init("fuzz", work_dir.c_str());
	check(mail_namespaces_init(user) == 0);
	scriptenv.namespaces = user->namespaces;
}

static void store_destroy(void)
{
	mail_user_deinit(&user);
	std::string maildir = work_dir + "/Maildir" + std::to_string(stores - 1);

	check(unlink_directory(maildir.c_str(), true) == 0);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	lib_init();
	ioloop = io_loop_create();
	check(sieve_init(""));
	work_dir = fuzz_temp_dir("fuzz-sieve-execute");
	binary_path = work_dir + "/input.svbin";
	null_fd = open("/dev/null", O_WRONLY);
	check(null_fd != -1);

	// The script an included block names is found here.
	std::string sub = work_dir + "/sub.sieve";
	FILE *f = fopen(sub.c_str(), "w");
	check(f != NULL && fputs("keep;\n", f) >= 0 && fclose(f) == 0);
	env_put(t_strconcat("SIEVE_DIR=", work_dir.c_str(), NULL));
	env_put(t_strconcat("SIEVE_GLOBAL_DIR=", work_dir.c_str(), NULL));

	mail_storage_init();
	mail_storage_register_all();
	mailbox_list_register_all();
	env_put("NAMESPACE_1_INBOX=1");
	env_put("NAMESPACE_1_LIST=1");
	env_put("NAMESPACE_1_SEP=.");
	env_put("NAMESPACE_1_SUBSCRIPTIONS=1");
	store_create();

	mail_raw_init("fuzz");
	message_data = str_new(default_pool, sizeof(fuzz_message));
	str_append(message_data, fuzz_message);
	mailr = mail_raw_open_data(message_data);
	run_messages = str_new(default_pool, 256);

	// From here on a run's messages are no concern of the fuzzer.
	i_set_error_handler(fuzz_log_discard);
	i_set_info_handler(fuzz_log_discard);
	msgdata.mail = mailr->mail;
	msgdata.return_path = "sender@example.org";
	msgdata.to_address = "bob@example.net";
	msgdata.auth_user = "fuzz";
	msgdata.id = "<fuzz@example.org>";

	scriptenv.default_mailbox = "INBOX";
	scriptenv.username = "fuzz";
	scriptenv.hostname = "host.example.net";
	scriptenv.postmaster_address = "postmaster@example.net";
	scriptenv.smtp_open = fuzz_smtp_open;
	scriptenv.smtp_close = fuzz_smtp_close;
	scriptenv.duplicate_check = fuzz_duplicate_check;
	scriptenv.duplicate_mark = fuzz_duplicate_mark;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	int fd = open(binary_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

	check(fd != -1 && write(fd, data, size) == (ssize_t)size && close(fd) == 0);
	if (++runs % FUZZ_RUNS_PER_STORE == 0) {
		store_destroy();
		store_create();
	}

	T_BEGIN {
		struct sieve_binary *sbin = sieve_binary_open(binary_path.c_str(), NULL);

		if (sbin != NULL && sieve_binary_load(sbin)) {
			struct sieve_exec_status estatus;
			str_truncate(run_messages, 0);
			struct sieve_error_handler *run_ehandler =
				sieve_strbuf_ehandler_create(run_messages, 0);
			int ret = sieve_execute(sbin, &msgdata, &scriptenv, &estatus, run_ehandler,
						NULL);

			check(ret == SIEVE_EXEC_OK || ret == SIEVE_EXEC_FAILURE ||
			      ret == SIEVE_EXEC_BIN_CORRUPT || ret == SIEVE_EXEC_KEEP_FAILED);
			sieve_error_handler_unref(&run_ehandler);
		}
		if (sbin != NULL)
			sieve_binary_unref(&sbin);
	} T_END;
	return 0;
}
