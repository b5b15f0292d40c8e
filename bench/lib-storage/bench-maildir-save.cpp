// One delivery of a 4 KB message into a maildir through the library (with fsync and
// with FSYNC_DISABLE), against the floor of a minimal write, fsync and rename of the same
// bytes with the directory synced after.
#include "lib.h"
#include "ioloop.h"
#include "istream.h"
#include "hostpid.h"
#include "unlink-directory.h"
#include "fdatasync-path.h"
#include "mail-namespace.h"
#include "mail-user.h"
#include "mailbox-list-maildir.h"
#include "maildir-storage.h"
#include "bench-storage.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

// Delivers one prepared message again and again into one of two INBOXes that stay open for the
// whole run, and times each save together with its commit. The environment is built on the first
// env() call and shared; index 0 in its arrays is the storage with fsync and index 1 the one
// without. The floor benchmark works inside the first directory with the same bytes.
const size_t MESSAGE_SIZE = 4096;

struct maildir_env {
	struct ioloop *ioloop;
	struct mail_user *user;
	std::string message, dirs[2];
	struct mailbox *boxes[2];

	maildir_env()
	{
		ioloop = bench_storage_start();
		mailbox_list_register(&maildir_mailbox_list);
		mail_storage_class_register(&maildir_storage);
		user = mail_user_init("bench", NULL);

		message = "Subject: bench\n\n";
		// Adds 64-byte lines until the size is reached. The 16 header bytes plus 64 lines give
		// 4112 bytes, slightly over the minimum.
		while (message.size() < MESSAGE_SIZE)
			message += std::string(63, 'b') + "\n";

		for (unsigned int i = 0; i < 2; i++) {
			dirs[i] = bench_temp_dir("maildir");
			enum mail_storage_flags flags = i == 0 ? (enum mail_storage_flags)0 :
				MAIL_STORAGE_FLAG_FSYNC_DISABLE;
			struct mail_storage *storage =
				bench_storage_create(user, "maildir", dirs[i].c_str(), flags);
			boxes[i] = mailbox_open(storage, "INBOX", NULL,
						MAILBOX_OPEN_FAST | MAILBOX_OPEN_KEEP_RECENT);
			if (boxes[i] == NULL ||
			    mailbox_sync(boxes[i], (enum mailbox_sync_flags)0,
					 (enum mailbox_status_items)0, NULL) < 0)
				i_fatal("maildir INBOX could not be opened");
		}
	}
	~maildir_env()
	{
		// Mailboxes are closed before their directories go, and the user and event loop are
		// released after both.
		for (unsigned int i = 0; i < 2; i++) {
			(void)mailbox_close(&boxes[i]);
			(void)unlink_directory(dirs[i].c_str(), true);
		}
		mail_user_deinit(&user);
		bench_storage_stop(&ioloop);
	}
};

maildir_env &env()
{
	static maildir_env e;
	return e;
}

void BM_MaildirDeliver(benchmark::State &state)
{
	maildir_env &e = env();
	// The benchmark argument is used directly as the array index, so it must be 0 or 1.
	struct mailbox *box = e.boxes[state.range(0)];

	for (auto _ : state) {
		// Each pass has its own transaction, so the full commit cost falls on every delivery.
		struct mailbox_transaction_context *t =
			mailbox_transaction_begin(box, MAILBOX_TRANSACTION_FLAG_EXTERNAL);
		struct mail_save_context *ctx = mailbox_save_alloc(t);
		struct istream *input = i_stream_create_from_data(e.message.data(),
								  e.message.size());
		// The chain stops at the first failing step, so a commit is tried only after a finished
		// save.
		if (mailbox_save_begin(&ctx, input) < 0 || mailbox_save_continue(ctx) < 0 ||
		    mailbox_save_finish(&ctx) < 0 || mailbox_transaction_commit(&t) < 0)
			i_fatal("delivery failed");
		i_stream_unref(&input);
	}
	state.SetLabel(state.range(0) == 0 ? "fsync" : "FSYNC_DISABLE");
}
BENCHMARK(BM_MaildirDeliver)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_WriteFsyncRenameFloor(benchmark::State &state)
{
	maildir_env &e = env();
	// Both paths lie in the same maildir directory, because rename() cannot move a file across
	// filesystems.
	const std::string tmp = e.dirs[0] + "/floor-tmp", dir = e.dirs[0] + "/floor";
	// Restarts at 0 on each call of this function. Later calls rename over files left by earlier
	// ones, and the mkdir below accepts the existing directory for the same reason.
	unsigned int n = 0;

	if (mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST)
		i_fatal("mkdir(%s) failed: %m", dir.c_str());
	for (auto _ : state) {
		// O_EXCL succeeds on each pass because the rename took the previous temporary file away.
		int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
		if (fd == -1 || write(fd, e.message.data(), e.message.size()) !=
		    (ssize_t)e.message.size() || fsync(fd) < 0 || close(fd) < 0)
			i_fatal("write(%s) failed: %m", tmp.c_str());
		std::string dest = dir + "/" + std::to_string(n++);
		// The file was synced before the rename, and syncing the directory now makes the new name
		// durable as well.
		if (rename(tmp.c_str(), dest.c_str()) < 0 || fdatasync_path(dir.c_str()) < 0)
			i_fatal("rename(%s) failed: %m", dest.c_str());
	}
}
BENCHMARK(BM_WriteFsyncRenameFloor)->Unit(benchmark::kMicrosecond);

}
