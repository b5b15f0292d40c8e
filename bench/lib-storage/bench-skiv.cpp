// The skiv driver: one delivery of a 4 KB message (with fsync and with FSYNC_DISABLE)
// against the floor of a minimal write, fsync and rename of the same bytes with the
// directory synced after (the floor the maildir delivery is measured against); and a
// mailbox of 10,000 messages: the first sync of a fresh open over an existing index, a
// sync of the unchanged open mailbox, and the rebuild of the index from the files. The
// unchanged and rebuild runs report their ratios to the first sync.
#include "lib.h"
#include "ioloop.h"
#include "istream.h"
#include "hostpid.h"
#include "unlink-directory.h"
#include "fdatasync-path.h"
#include "mail-namespace.h"
#include "mail-user.h"
#include "mailbox-list-fs.h"
#include "index-storage.h"
#include "skiv-storage.h"
#include "bench-storage.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

const size_t MESSAGE_SIZE = 4096;
const unsigned int MESSAGE_COUNT = 10000;

struct skiv_env {
	struct ioloop *ioloop;
	struct mail_user *user;
	std::string message, dirs[3];
	struct mail_storage *storages[3];
	struct mailbox *boxes[2];
	double first_sync_seconds = 0;

	skiv_env()
	{
		ioloop = bench_storage_start();
		mailbox_list_register(&fs_mailbox_list);
		mail_storage_class_register(&skiv_storage);
		user = mail_user_init("bench", NULL);

		message = "Subject: bench\n\n";
		while (message.size() < MESSAGE_SIZE)
			message += std::string(63, 'b') + "\n";

		// 0: fsync, 1: FSYNC_DISABLE, 2: the 10,000 messages (FSYNC_DISABLE)
		for (unsigned int i = 0; i < 3; i++) {
			dirs[i] = bench_temp_dir("skiv");
			enum mail_storage_flags flags = i == 0 ? (enum mail_storage_flags)0 :
				MAIL_STORAGE_FLAG_FSYNC_DISABLE;
			storages[i] = bench_storage_create(user, "skiv", dirs[i].c_str(), flags);
		}
		for (unsigned int i = 0; i < 2; i++) {
			boxes[i] = mailbox_open(storages[i], "INBOX", NULL,
						MAILBOX_OPEN_FAST | MAILBOX_OPEN_KEEP_RECENT);
			if (boxes[i] == NULL ||
			    mailbox_sync(boxes[i], (enum mailbox_sync_flags)0,
					 (enum mailbox_status_items)0, NULL) < 0)
				i_fatal("skiv INBOX could not be opened");
		}
		make_big_mailbox();
	}
	~skiv_env()
	{
		for (unsigned int i = 0; i < 2; i++)
			(void)mailbox_close(&boxes[i]);
		for (const std::string &dir : dirs)
			(void)unlink_directory(dir.c_str(), true);
		mail_user_deinit(&user);
		bench_storage_stop(&ioloop);
	}

	std::string mail_dir() const { return dirs[2] + "/INBOX/skiv-Mails"; }

	// One message saved by the driver, copied to 10,000 "u." files.
	void make_big_mailbox()
	{
		struct mailbox *box = bench_inbox_open(storages[2]);
		deliver(box, "Subject: sync bench\n\n" + std::string(200, 's') + "\n");
		bench_inbox_close(&box);
		std::ifstream in(mail_dir() + "/u.1", std::ios::binary);
		std::stringstream ss;
		ss << in.rdbuf();
		const std::string text = ss.str();
		for (unsigned int uid = 2; uid <= MESSAGE_COUNT; uid++) {
			std::string path = mail_dir() + "/u." + std::to_string(uid);
			int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
			if (fd == -1 || write(fd, text.data(), text.size()) != (ssize_t)text.size() ||
			    close(fd) < 0)
				i_fatal("write(%s) failed: %m", path.c_str());
		}
		forget_index();
	}
	void deliver(struct mailbox *box, const std::string &text)
	{
		struct mailbox_transaction_context *t =
			mailbox_transaction_begin(box, MAILBOX_TRANSACTION_FLAG_EXTERNAL);
		struct mail_save_context *ctx = mailbox_save_alloc(t);
		struct istream *input = i_stream_create_from_data(text.data(), text.size());
		if (mailbox_save_begin(&ctx, input) < 0 || mailbox_save_continue(ctx) < 0 ||
		    mailbox_save_finish(&ctx) < 0 || mailbox_transaction_commit(&t) < 0)
			i_fatal("delivery failed");
		i_stream_unref(&input);
	}
	// Removes the mail index files, leaving the message files and "skiv.index".
	void forget_index()
	{
		DIR *d = opendir(mail_dir().c_str());
		struct dirent *dp;

		if (d == NULL)
			i_fatal("opendir(%s) failed: %m", mail_dir().c_str());
		while ((dp = readdir(d)) != NULL) {
			if (strncmp(dp->d_name, "pelmora.index", 13) != 0)
				continue;
			std::string path = mail_dir() + "/" + dp->d_name;
			if (unlink(path.c_str()) < 0)
				i_fatal("unlink(%s) failed: %m", path.c_str());
		}
		closedir(d);
	}
};

skiv_env &env()
{
	static skiv_env e;
	return e;
}

void BM_SkivDeliver(benchmark::State &state)
{
	skiv_env &e = env();
	struct mailbox *box = e.boxes[state.range(0)];

	for (auto _ : state)
		e.deliver(box, e.message);
	state.SetLabel(state.range(0) == 0 ? "fsync" : "FSYNC_DISABLE");
}
BENCHMARK(BM_SkivDeliver)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_WriteFsyncRenameFloor(benchmark::State &state)
{
	skiv_env &e = env();
	const std::string tmp = e.dirs[0] + "/floor-tmp", dir = e.dirs[0] + "/floor";
	unsigned int n = 0;

	if (mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST)
		i_fatal("mkdir(%s) failed: %m", dir.c_str());
	for (auto _ : state) {
		int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
		if (fd == -1 || write(fd, e.message.data(), e.message.size()) !=
		    (ssize_t)e.message.size() || fsync(fd) < 0 || close(fd) < 0)
			i_fatal("write(%s) failed: %m", tmp.c_str());
		std::string dest = dir + "/" + std::to_string(n++);
		if (rename(tmp.c_str(), dest.c_str()) < 0 || fdatasync_path(dir.c_str()) < 0)
			i_fatal("rename(%s) failed: %m", dest.c_str());
	}
}
BENCHMARK(BM_WriteFsyncRenameFloor)->Unit(benchmark::kMicrosecond);

// A fresh open of the mailbox over its existing index, synchronised once.
void BM_SkivFirstSync(benchmark::State &state)
{
	skiv_env &e = env();
	double total = 0;

	struct mailbox *box = bench_inbox_open(e.storages[2]);
	(void)bench_timed_sync(box);
	bench_inbox_close(&box);
	for (auto _ : state) {
		auto start = std::chrono::steady_clock::now();
		box = bench_inbox_open(e.storages[2]);
		(void)bench_timed_sync(box);
		double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() -
							    start).count();
		state.SetIterationTime(secs);
		total += secs;
		bench_check_count(box, MESSAGE_COUNT, state);
		bench_inbox_close(&box);
	}
	e.first_sync_seconds = total / state.iterations();
	state.SetItemsProcessed(state.iterations() * MESSAGE_COUNT);
}
BENCHMARK(BM_SkivFirstSync)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_SkivUnchangedSync(benchmark::State &state)
{
	skiv_env &e = env();
	double total = 0;

	struct mailbox *box = bench_inbox_open(e.storages[2]);
	(void)bench_timed_sync(box);
	for (auto _ : state) {
		double secs = bench_timed_sync(box);
		state.SetIterationTime(secs);
		total += secs;
	}
	bench_check_count(box, MESSAGE_COUNT, state);
	bench_inbox_close(&box);
	if (e.first_sync_seconds > 0 && total > 0)
		state.counters["first_to_unchanged"] =
			e.first_sync_seconds / (total / state.iterations());
}
BENCHMARK(BM_SkivUnchangedSync)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The index files gone: every file is read and its message added again.
void BM_SkivRebuild(benchmark::State &state)
{
	skiv_env &e = env();
	double total = 0;

	for (auto _ : state) {
		e.forget_index();
		struct mailbox *box = bench_inbox_open(e.storages[2]);
		double secs = bench_timed_sync(box);
		state.SetIterationTime(secs);
		total += secs;
		bench_check_count(box, MESSAGE_COUNT, state);
		bench_inbox_close(&box);
	}
	state.SetItemsProcessed(state.iterations() * MESSAGE_COUNT);
	if (e.first_sync_seconds > 0 && total > 0)
		state.counters["rebuild_to_first"] =
			(total / state.iterations()) / e.first_sync_seconds;
}
BENCHMARK(BM_SkivRebuild)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}
