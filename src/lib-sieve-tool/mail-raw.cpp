// The input message through the raw storage driver, under an internal user whose only
// namespace is a raw storage rooted at "/tmp". Standard input that is a regular file is read
// in place; a pipe is copied through a seekable stream that keeps 128 KiB in memory and
// spills to an unlinked temporary file. Every failure is fatal and names its cause.
#include "lib.h"
#include "istream.h"
#include "istream-limit.h"
#include "istream-seekable.h"
#include "fd-set-nonblock.h"
#include "mbox-from.h"
#include "mail-namespace.h"
#include "mail-user.h"
#include "mail-storage-private.h"
#include "raw-storage.h"
#include "mail-raw.h"

#include <sys/stat.h>
#include <unistd.h>

#define MAIL_RAW_STREAM_NAME "Pelmora Raw Mail"
#define MAIL_RAW_DEFAULT_SENDER "MAILER-DAEMON"
#define MAIL_RAW_TEMP_PREFIX "/tmp/pelmora.deliver."
#define MAIL_RAW_STDIN_BUFFER_SIZE (64 * 1024)
#define MAIL_RAW_MAX_INMEMORY_SIZE (1024 * 128)
// A From_ line is collected whole up to this many bytes; a longer one is cut off unparsed.
#define MAIL_RAW_FROM_LINE_MAX_LEN (64 * 1024)

// Shared by all handles: mail_raw_init sets both, and mail_raw_create takes the storage from
// raw_ns.
static struct mail_user *raw_mail_user = NULL;
static struct mail_namespace *raw_ns = NULL;

static const char *const wanted_headers[] = {
	"From", "Message-ID", "Subject", "Return-Path", NULL
};

void mail_raw_init(const char *user)
{
	const char *error;

	raw_mail_user = mail_user_init(user, NULL);
	raw_ns = mail_namespaces_init_empty(raw_mail_user);
	raw_ns->flags |= NAMESPACE_FLAG_INTERNAL;
	// Message files are opened by absolute path anywhere in the file system, not just below
	// "/tmp", hence the full access flag.
	if (mail_storage_create(raw_ns, RAW_STORAGE_NAME, "/tmp",
				MAIL_STORAGE_FLAG_FULL_FS_ACCESS, FILE_LOCK_METHOD_FCNTL,
				&error) < 0)
		i_fatal("Couldn't create internal raw storage: %s", error);
}

void mail_raw_deinit(void)
{
	mail_user_deinit(&raw_mail_user);
	raw_ns = NULL;
}

// With a path, input and mtime are ignored; without one, the message is read from input. The
// failure branches free nothing because i_fatal ends the process.
static struct mail_raw *mail_raw_create(const char *path, struct istream *input,
					const char *sender, time_t mtime)
{
	struct mail_storage *storage = raw_ns->storage;
	struct raw_mailbox *raw_box;
	struct mail_raw *mailr;
	enum mail_error error;
	pool_t pool;

	pool = pool_alloconly_create("mail_raw", 1024);
	mailr = p_new(pool, struct mail_raw, 1);
	mailr->pool = pool;

	if (path != NULL) {
		mailr->box = mailbox_open(storage, path, NULL, MAILBOX_OPEN_NO_INDEX_FILES);
		mtime = (time_t)-1;
	} else {
		mailr->box = mailbox_open(storage, MAIL_RAW_STREAM_NAME, input,
					  MAILBOX_OPEN_NO_INDEX_FILES);
	}
	if (mailr->box == NULL) {
		i_fatal("Can't open mail stream as raw: %s",
			mail_storage_get_last_error(storage, &error));
	}
	// The sync makes the message visible in the mailbox; it has to come before sequence 1 is
	// selected below.
	if (mailbox_sync(mailr->box, (enum mailbox_sync_flags)0,
			 (enum mailbox_status_items)0, NULL) < 0) {
		i_fatal("Can't sync delivery mail: %s",
			mail_storage_get_last_error(storage, &error));
	}

	raw_box = (struct raw_mailbox *)mailr->box;
	// Copied into the mailbox's own pool, since a sender taken from a From_ line lives only on the
	// data stack.
	raw_box->envelope_sender = p_strdup(raw_box->ibox.box.pool,
					    sender != NULL ? sender : MAIL_RAW_DEFAULT_SENDER);
	raw_box->mtime = mtime;

	mailr->trans = mailbox_transaction_begin(mailr->box,
						 (enum mailbox_transaction_flags)0);
	mailr->headers_ctx = mailbox_header_lookup_init(mailr->box, wanted_headers);
	mailr->mail = mail_alloc(mailr->trans, (enum mail_fetch_field)0, mailr->headers_ctx);
	mail_set_seq(mailr->mail, 1);
	return mailr;
}

// Cuts a leading From_ line off the stream. TRUE when one was there, with what it held.
static bool mail_raw_skip_from_line(struct istream *input, const char **sender_r,
				    time_t *mtime_r)
{
	const unsigned char *data, *lf;
	string_t *line;
	char *sender = NULL;
	size_t size, len;
	bool too_long = false;
	int tz;

	// Nothing is consumed unless the prefix matches, so a message without the line reaches the
	// caller whole. The result is tested first because memcmp reads five bytes.
	if (i_stream_read_data(input, &data, &size, 5) <= 0 || memcmp(data, "From ", 5) != 0)
		return false;
	i_stream_skip(input, 5);

	line = t_str_new(256);
	// The line may span several reads. Each piece is collected and skipped at once, so the
	// stream's buffer never has to hold all of it.
	for (;;) {
		data = i_stream_get_data(input, &size);
		lf = (const unsigned char *)memchr(data, '\n', size);
		len = lf == NULL ? size : (size_t)(lf - data);
		// With 60000 bytes collected, a piece of 10000 would pass the limit of 65536: it is
		// dropped and too_long stays set, but skipping goes on to the LF.
		if (!too_long && str_len(line) + len <= MAIL_RAW_FROM_LINE_MAX_LEN)
			str_append_n(line, (const char *)data, len);
		else
			too_long = true;
		if (lf != NULL) {
			i_stream_skip(input, len + 1);
			break;
		}
		i_stream_skip(input, size);
		// End of input also ends the line, and what was collected is still parsed. A read error is
		// left in the stream for mail_raw_open_stdin to report.
		if (i_stream_read(input) < 0)
			break;
	}

	if (!too_long &&
	    mbox_from_parse(str_data(line), str_len(line), mtime_r, &tz, &sender) == 0) {
		*sender_r = t_strdup(sender);
		i_free(sender);
	}
	// True even when the line was too long or did not parse: it has been consumed either way, so
	// the caller must move the message's start behind it.
	return true;
}

static struct mail_raw *mail_raw_open_stdin(void)
{
	struct istream *input, *input2, *input_list[2];
	const char *sender = NULL;
	time_t mtime = (time_t)-1;
	struct mail_raw *mailr;

	// The loop in mail_raw_skip_from_line counts on reads that wait for data; with a non-blocking
	// descriptor it would spin on empty reads.
	fd_set_nonblock(0, false);
	input = i_stream_create_fd(0, MAIL_RAW_STDIN_BUFFER_SIZE, false);
	input->blocking = true;

	if (mail_raw_skip_from_line(input, &sender, &mtime)) {
		// a file read in place: the message's size is what follows the line
		const struct stat *st = i_stream_stat(input, true);
		// For a regular file of 1000 bytes with a 40-byte line, the limit is 960. For a pipe the
		// size is unknown, and the largest value stands for no limit.
		uoff_t v_size = st != NULL && S_ISREG(st->st_mode) ?
			(uoff_t)st->st_size - input->v_offset : (uoff_t)-1;

		// The limited stream starts at the current position, so its offset 0 is the first byte
		// after the From_ line. It holds its own reference to the parent, which lets the local one
		// go.
		input2 = i_stream_create_limit(input, v_size);
		i_stream_unref(&input);
		input = input2;
	}
	if (input->stream_errno != 0) {
		errno = input->stream_errno;
		i_fatal("Can't open mail stream as raw: read(standard input) failed: %m");
	}

	input_list[0] = input;
	input_list[1] = NULL;
	input2 = i_stream_create_seekable(input_list, MAIL_RAW_MAX_INMEMORY_SIZE,
					  MAIL_RAW_TEMP_PREFIX);
	i_stream_unref(&input);

	mailr = mail_raw_create(NULL, input2, sender, mtime);
	i_stream_unref(&input2);
	return mailr;
}

struct mail_raw *mail_raw_open_file(const char *path)
{
	struct mail_raw *mailr;

	if (path == NULL || strcmp(path, "-") == 0)
		return mail_raw_open_stdin();

	// The frame releases the joined path; the handle survives because it lives in a pool of its
	// own.
	T_BEGIN {
		if (*path != '/') {
			char cwd[PATH_MAX];

			if (getcwd(cwd, sizeof(cwd)) == NULL)
				i_fatal("Can't open mail stream as raw: getcwd() failed: %m");
			// The path is made absolute because the raw storage is rooted at "/tmp", not at the
			// current directory.
			path = t_strconcat(cwd, "/", path, NULL);
		}
		mailr = mail_raw_create(path, NULL, NULL, (time_t)-1);
	} T_END;
	return mailr;
}

// No From_ line is looked for here: one at the start of the text stays part of the message, and
// the sender is the default.
struct mail_raw *mail_raw_open_data(string_t *mail_data)
{
	struct istream *input;
	struct mail_raw *mailr;

	input = i_stream_create_from_data(str_data(mail_data), str_len(mail_data));
	mailr = mail_raw_create(NULL, input, NULL, (time_t)-1);
	i_stream_unref(&input);
	return mailr;
}

// Releases in dependency order: the mail before its transaction, the transaction before its
// mailbox. The pool goes last because mailr itself is allocated from it, so the pointer is invalid
// afterwards.
void mail_raw_close(struct mail_raw *mailr)
{
	mailbox_header_lookup_unref(&mailr->headers_ctx);
	mail_free(&mailr->mail);
	mailbox_transaction_rollback(&mailr->trans);
	(void)mailbox_close(&mailr->box);
	pool_unref(&mailr->pool);
}
