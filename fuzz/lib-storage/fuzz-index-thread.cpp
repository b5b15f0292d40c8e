// Fuzz target: the input is the ".thread" string map file beside the index of a maildir of
// eight messages (References chains, In-Reply-To, an absent and a repeated Message-ID, a
// loop); bytes 4-7 are patched to the index's uid_validity so that the file is read rather
// than discarded as obsolete. The mailbox is opened over it and threaded both ways: every
// message must appear exactly once in the tree, and threading again without changes must
// give the same tree.
#include "lib.h"
#include "ioloop.h"
#include "index-storage.h"
#include "index-thread.h"
#include "mailbox-list-maildir.h"
#include "maildir-storage.h"
#include "fuzz-storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const char *const fuzz_messages[] = {
	"Message-ID: <a@x>\nSubject: first\nDate: 1 Mar 2024 10:00:00 +0000\n\n",
	("Message-ID: <b@x>\nReferences: <a@x>\nSubject: Re: first\n"
	 "Date: 2 Mar 2024 10:00:00 +0000\n\n"),
	"Message-ID: <c@x>\nReferences: <a@x> <b@x>\nSubject: Re: first\n\n",
	"Subject: no id\nIn-Reply-To: <a@x>\n\n",
	"Message-ID: <b@x>\nSubject: repeated\nDate: 5 Mar 2024 10:00:00 +0000\n\n",
	"Message-ID: <e@x>\nReferences: <f@x>\nSubject: loop\n\n",
	"Message-ID: <f@x>\nReferences: <e@x>\nSubject: loop\n\n",
	"Message-ID: <g@x>\nIn-Reply-To: <absent@x>\nSubject: first\n\n",
};
const unsigned int fuzz_message_count = sizeof(fuzz_messages) / sizeof(fuzz_messages[0]);

struct fuzz_state {
	struct fuzz_storage fs;
	struct mailbox *box;
	std::string dir;
	uint32_t uid_validity;
};

struct fuzz_state state;

void open_box(void)
{
	state.box = mailbox_open(state.fs.storage, "INBOX", NULL, (enum mailbox_open_flags)0);
	check(state.box != NULL);
	check(mailbox_sync(state.box, (enum mailbox_sync_flags)0, (enum mailbox_status_items)0,
			   NULL) == 0);
}

void fuzz_init(void)
{
	if (state.box != NULL)
		return;
	fuzz_lib_init(true);
	fuzz_storage_start(&state.fs);
	mailbox_list_register(&maildir_mailbox_list);
	mail_storage_class_register(&maildir_storage);
	state.dir = fuzz_temp_dir("fuzz-index-thread");
	for (const char *sub : { "new", "cur", "tmp" })
		check(mkdir((state.dir + "/" + sub).c_str(), 0700) == 0);
	for (unsigned int i = 0; i < fuzz_message_count; i++) {
		std::string path = state.dir + "/cur/1700000000.M" + std::to_string(i) +
			"P1.fuzz:2,";
		int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
		size_t len = strlen(fuzz_messages[i]);
		check(fd != -1 && write(fd, fuzz_messages[i], len) == (ssize_t)len &&
		      close(fd) == 0);
	}

	fuzz_storage_create(&state.fs, state.dir.c_str(), ("maildir:" + state.dir).c_str());
	open_box();

	struct mailbox_status status;
	mailbox_get_status(state.box, STATUS_UIDVALIDITY, &status);
	state.uid_validity = status.uidvalidity;
}

// The tree as text; every message's uid is counted in seen.
std::string tree_string(struct mail_thread_iterate_context *iter, std::vector<unsigned> &seen)
{
	const struct mail_thread_child_node *node;
	struct mail_thread_iterate_context *child_iter;
	std::string str;

	while ((node = mail_thread_iterate_next(iter, &child_iter)) != NULL) {
		check(node->uid <= fuzz_message_count);
		seen[node->uid]++;
		str += "(" + std::to_string(node->uid);
		if (child_iter != NULL)
			str += " " + tree_string(child_iter, seen);
		str += ")";
	}
	check(mail_thread_iterate_deinit(&iter) == 0);
	return str;
}

std::string thread_box(enum mail_thread_type type)
{
	struct mail_thread_context *ctx;
	std::vector<unsigned> seen(fuzz_message_count + 1);

	check(mail_thread_init(state.box, NULL, &ctx) == 0);
	std::string str = tree_string(mail_thread_iterate_init(ctx, type, false), seen);
	mail_thread_deinit(&ctx);
	for (unsigned int uid = 1; uid <= fuzz_message_count; uid++)
		check(seen[uid] == 1);
	return str;
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_init();
	mailbox_close(&state.box);

	std::string file((const char *)data, size);
	if (file.size() >= 8)
		memcpy(&file[4], &state.uid_validity, sizeof(state.uid_validity));
	std::string path = state.dir + "/pelmora.index.thread";
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	check(fd != -1);
	check(file.empty() || write(fd, file.data(), file.size()) == (ssize_t)file.size());
	check(close(fd) == 0);

	T_BEGIN {
		open_box();
		for (auto type : { MAIL_THREAD_REFERENCES, MAIL_THREAD_REFERENCES2 }) {
			std::string first = thread_box(type);
			check(thread_box(type) == first);
		}
	} T_END;
	return 0;
}
