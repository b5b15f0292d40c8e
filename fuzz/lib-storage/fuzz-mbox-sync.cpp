// Fuzz target: the input bytes are an mbox file. The driver synchronises it and reads every
// message through the mail API (stream, sizes, dates, envelope, headers, flags), each read
// finding the file changed by someone else; then it expunges every other message, flags
// and tags the rest, synchronises again, which makes it rewrite the file, and reads what is
// left as it left it. Errors are allowed, crashes, leaks and hangs not.
#include "lib.h"
#include "ioloop.h"
#include "istream.h"
#include "unlink-directory.h"
#include "mailbox-list-fs.h"
#include "mbox-storage.h"
#include "fuzz-storage.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

namespace {

struct fuzz_state {
	std::string dir, inbox;
	struct fuzz_storage fs;
};

struct fuzz_state state;

void fuzz_init(void)
{
	if (state.fs.storage != NULL)
		return;
	fuzz_lib_init(true);
	state.dir = fuzz_temp_dir("fuzz-mbox-sync");
	state.inbox = state.dir + "/inbox";
	fuzz_storage_start(&state.fs);
	mailbox_list_register(&fs_mailbox_list);
	mail_storage_class_register(&mbox_storage);
	fuzz_storage_create(&state.fs, state.dir.c_str(), ("mbox:" + state.dir).c_str());
}

void write_file(const std::string &path, const uint8_t *data, size_t size)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	check(fd != -1);
	check(size == 0 || write(fd, data, size) == (ssize_t)size);
	check(close(fd) == 0);
}

// Dates the file back: a sync that rewrites it then never waits for the clock to move on
// before its new time can be told from the old one.
void age_file(const std::string &path)
{
	struct timeval tv[2] = {{1000000000, 0}, {1000000000, 0}};

	check(utimes(path.c_str(), tv) == 0);
}

void read_message(struct mail *mail)
{
	struct istream *input;
	const char *value;
	time_t date;
	uoff_t size;

	(void)mail_get_flags(mail);
	(void)mail_get_keywords(mail);
	(void)mail_get_physical_size(mail, &size);
	(void)mail_get_virtual_size(mail, &size);
	(void)mail_get_received_date(mail, &date);
	(void)mail_get_special(mail, MAIL_FETCH_FROM_ENVELOPE, &value);
	(void)mail_get_first_header(mail, "Subject", &value);
	if (mail_get_stream(mail, NULL, NULL, &input) == 0)
		(void)fuzz_read_all(input);
	(void)mail_get_special(mail, MAIL_FETCH_HEADER_MD5, &value);
}

// Reads every message; with change, expunges the odd ones and flags and tags the others.
void walk_messages(struct mailbox *box, bool change)
{
	struct mailbox_status status;
	struct mail_keywords *kw = NULL;
	const char *const names[] = { "fuzzed", NULL };

	mailbox_get_status(box, STATUS_MESSAGES, &status);
	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
	if (change && mailbox_keywords_create(box, names, &kw) < 0)
		kw = NULL;
	for (uint32_t seq = 1; seq <= status.messages; seq++) {
		mail_set_seq(mail, seq);
		// before the changes each read finds the file changed by someone else (and
		// resyncs), after them the file is as the driver left it
		if (change)
			age_file(state.inbox);
		read_message(mail);
		if (!change)
			continue;
		if (seq % 2 == 1)
			mail_expunge(mail);
		else {
			mail_update_flags(mail, MODIFY_ADD, MAIL_SEEN | MAIL_FLAGGED);
			if (kw != NULL)
				mail_update_keywords(mail, MODIFY_ADD, kw);
		}
	}
	if (kw != NULL)
		mailbox_keywords_free(box, &kw);
	mail_free(&mail);
	if (change)
		(void)mailbox_transaction_commit(&t);
	else
		mailbox_transaction_rollback(&t);
}

void fuzz_mbox(const uint8_t *data, size_t size)
{
	const std::string &path = state.inbox;

	(void)unlink((path + ".lock").c_str());
	write_file(path, data, size);
	struct mailbox *box = mailbox_open(state.fs.storage, "INBOX", NULL,
					   MAILBOX_OPEN_KEEP_RECENT | MAILBOX_OPEN_NO_INDEX_FILES);
	check(box != NULL);
	age_file(path);
	if (mailbox_sync(box, MAILBOX_SYNC_FLAG_FULL_READ, (enum mailbox_status_items)0,
			 NULL) == 0) {
		walk_messages(box, true);
		age_file(path);
		if (mailbox_sync(box, MAILBOX_SYNC_FLAG_FULL_READ | MAILBOX_SYNC_FLAG_FULL_WRITE,
				 (enum mailbox_status_items)0, NULL) == 0)
			walk_messages(box, false);
	}
	(void)mailbox_close(&box);
	index_storage_destroy_unrefed();
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_init();
	T_BEGIN {
		fuzz_mbox(data, size);
	} T_END;
	return 0;
}
