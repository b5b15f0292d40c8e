// Fuzz target: the input bytes are a skiv mailbox directory: the chunks between lines
// "===" are "skiv.index" and then message files ("u.1", "m.2", "u.3", ...). The driver
// rebuilds its index from them and reads every message through the mail API, then
// expunges every third message and flags and tags the others with a flush due (which
// rewrites metadata blocks in place, growing or marking them), synchronises and reads what
// is left. Errors are allowed, crashes, leaks and hangs not.
#include "lib.h"
#include "ioloop.h"
#include "istream.h"
#include "unlink-directory.h"
#include "mailbox-list-fs.h"
#include "skiv-storage.h"
#include "fuzz-storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct fuzz_state {
	std::string dir, mail_dir;
	struct fuzz_storage fs;
};

struct fuzz_state state;

void fuzz_init(void)
{
	if (state.fs.storage != NULL)
		return;
	fuzz_lib_init(true);
	state.dir = fuzz_temp_dir("fuzz-skiv-sync");
	state.mail_dir = state.dir + "/INBOX/skiv-Mails";
	fuzz_storage_start(&state.fs);
	mailbox_list_register(&fs_mailbox_list);
	mail_storage_class_register(&skiv_storage);
	fuzz_storage_create(&state.fs, state.dir.c_str(), ("skiv:" + state.dir).c_str());
}

void write_file(const std::string &path, const std::string &data)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	check(fd != -1);
	check(data.empty() || write(fd, data.data(), data.size()) == (ssize_t)data.size());
	check(close(fd) == 0);
}

// The mailbox directory holding exactly the input's files.
void write_mailbox(const uint8_t *data, size_t size)
{
	(void)unlink_directory(state.mail_dir.c_str(), true);
	(void)unlink_directory((state.dir + "/INBOX").c_str(), true);
	check(mkdir((state.dir + "/INBOX").c_str(), 0700) == 0);
	check(mkdir(state.mail_dir.c_str(), 0700) == 0);

	std::string input((const char *)data, size);
	const std::string sep = "\n===\n";
	size_t pos = 0;
	for (unsigned int n = 0; pos <= input.size() && n < 16; n++) {
		size_t end = input.find(sep, pos);
		if (end == std::string::npos)
			end = input.size();
		std::string name = n == 0 ? "skiv.index" :
			(n % 2 == 1 ? "u." : "m.") + std::to_string(n);
		write_file(state.mail_dir + "/" + name, input.substr(pos, end - pos));
		pos = end + sep.size();
	}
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
	(void)mail_get_save_date(mail, &date);
	(void)mail_get_special(mail, MAIL_FETCH_GUID, &value);
	(void)mail_get_first_header(mail, "Subject", &value);
	if (mail_get_stream(mail, NULL, NULL, &input) == 0)
		(void)fuzz_read_all(input);
}

void walk_messages(struct mailbox *box, bool change)
{
	struct mailbox_status status;
	struct mail_keywords *kw = NULL;
	const char *const names[] = { "fuzzed", "another-long-keyword-name", NULL };

	mailbox_get_status(box, STATUS_MESSAGES, &status);
	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
	if (change && mailbox_keywords_create(box, names, &kw) < 0)
		kw = NULL;
	for (uint32_t seq = 1; seq <= status.messages; seq++) {
		mail_set_seq(mail, seq);
		read_message(mail);
		if (!change)
			continue;
		if (seq % 3 == 0) {
			mail_expunge(mail);
		} else {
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

void fuzz_skiv(const uint8_t *data, size_t size)
{
	const time_t base = 1700000000;

	ioloop_time = base;
	write_mailbox(data, size);
	struct mailbox *box = mailbox_open(state.fs.storage, "INBOX", NULL,
					   MAILBOX_OPEN_KEEP_RECENT | MAILBOX_OPEN_NO_INDEX_FILES);
	check(box != NULL);
	if (mailbox_sync(box, MAILBOX_SYNC_FLAG_FULL_READ, (enum mailbox_status_items)0,
			 NULL) == 0) {
		walk_messages(box, true);
		// a day later: the changes are written into the files
		ioloop_time = base + 25 * 3600;
		if (mailbox_sync(box, MAILBOX_SYNC_FLAG_FULL_READ, (enum mailbox_status_items)0,
				 NULL) == 0)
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
		fuzz_skiv(data, size);
	} T_END;
	return 0;
}
