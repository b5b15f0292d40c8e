// Synchronisation of a maildir holding 10,000 messages in new/: the first sync (no UID
// list, no index: every file is scanned and given a UID) against a second sync of the
// unchanged mailbox; the unchanged run reports the ratio first / unchanged.
#include "lib.h"
#include "ioloop.h"
#include "hostpid.h"
#include "unlink-directory.h"
#include "mail-namespace.h"
#include "mail-user.h"
#include "index-storage.h"
#include "mailbox-list-maildir.h"
#include "maildir-storage.h"
#include "bench-storage.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace {

const unsigned int MESSAGE_COUNT = 10000;

struct maildir_sync_env {
	struct ioloop *ioloop;
	struct mail_user *user;
	struct mail_storage *storage;
	std::string dir;
	double first_sync_seconds = 0;

	maildir_sync_env()
	{
		ioloop = bench_storage_start();
		mailbox_list_register(&maildir_mailbox_list);
		mail_storage_class_register(&maildir_storage);
		user = mail_user_init("bench", NULL);
		dir = bench_temp_dir("maildir-sync");
		storage = bench_storage_create(user, "maildir", dir.c_str(),
					       MAIL_STORAGE_FLAG_FSYNC_DISABLE);
		for (const char *sub : { "new", "cur", "tmp" }) {
			std::string path = dir + "/" + sub;
			if (mkdir(path.c_str(), 0700) < 0 && errno != EEXIST)
				i_fatal("mkdir(%s) failed: %m", path.c_str());
		}
		const std::string text = "Subject: sync bench\n\n" + std::string(200, 's') + "\n";
		for (unsigned int i = 0; i < MESSAGE_COUNT; i++) {
			std::string path = dir + "/new/" + std::to_string(1700000000 + i / 100) +
				".M" + std::to_string(i % 100) + "P1.bench";
			int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
			if (fd == -1 || write(fd, text.data(), text.size()) != (ssize_t)text.size() ||
			    close(fd) < 0)
				i_fatal("write(%s) failed: %m", path.c_str());
		}
		// directories changed long ago: a sync cannot treat them as still changing
		for (const char *sub : { "new", "cur" }) {
			std::string path = dir + "/" + sub;
			struct utimbuf ut;
			ut.actime = ut.modtime = time(NULL) - 3600;
			if (utime(path.c_str(), &ut) < 0)
				i_fatal("utime(%s) failed: %m", path.c_str());
		}
	}
	~maildir_sync_env()
	{
		(void)unlink_directory(dir.c_str(), true);
		mail_user_deinit(&user);
		bench_storage_stop(&ioloop);
	}

	// Removes the UID list and the index files, leaving only the message directories.
	void forget_state()
	{
		DIR *d = opendir(dir.c_str());
		struct dirent *dp;

		if (d == NULL)
			i_fatal("opendir(%s) failed: %m", dir.c_str());
		while ((dp = readdir(d)) != NULL) {
			std::string path = dir + "/" + dp->d_name;
			struct stat st;
			if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
			    unlink(path.c_str()) < 0)
				i_fatal("unlink(%s) failed: %m", path.c_str());
		}
		closedir(d);
	}
};

maildir_sync_env &env()
{
	static maildir_sync_env e;
	return e;
}

void BM_MaildirFirstSync(benchmark::State &state)
{
	maildir_sync_env &e = env();
	double total = 0;

	for (auto _ : state) {
		e.forget_state();
		struct mailbox *box = bench_inbox_open(e.storage);
		double secs = bench_timed_sync(box);
		state.SetIterationTime(secs);
		total += secs;
		bench_check_count(box, MESSAGE_COUNT, state);
		bench_inbox_close(&box);
	}
	e.first_sync_seconds = total / state.iterations();
	state.SetItemsProcessed(state.iterations() * MESSAGE_COUNT);
}
BENCHMARK(BM_MaildirFirstSync)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_MaildirUnchangedSync(benchmark::State &state)
{
	maildir_sync_env &e = env();
	double total = 0;

	e.forget_state();
	struct mailbox *box = bench_inbox_open(e.storage);
	(void)bench_timed_sync(box);
	bench_inbox_close(&box);
	// the second sync starts from the files the first one left: a fresh open
	box = bench_inbox_open(e.storage);
	(void)bench_timed_sync(box);
	for (auto _ : state) {
		double secs = bench_timed_sync(box);
		state.SetIterationTime(secs);
		total += secs;
	}
	bench_check_count(box, MESSAGE_COUNT, state);
	bench_inbox_close(&box);
	if (e.first_sync_seconds > 0 && total > 0) {
		state.counters["first_to_unchanged"] =
			e.first_sync_seconds / (total / state.iterations());
	}
}
BENCHMARK(BM_MaildirUnchangedSync)->UseManualTime()->Unit(benchmark::kMicrosecond);

}
