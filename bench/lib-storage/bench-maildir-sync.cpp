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
		char tmpl[] = "/tmp/filtrun-bench-maildir-sync-XXXXXX";
		const char *error;

		lib_init();
		hostpid_init();
		ioloop = io_loop_create();
		mail_storage_init();
		mailbox_list_register(&maildir_mailbox_list);
		mail_storage_class_register(&maildir_storage);
		user = mail_user_init("bench", NULL);
		if (mkdtemp(tmpl) == NULL)
			i_fatal("mkdtemp() failed: %m");
		dir = tmpl;
		struct mail_namespace *ns = mail_namespaces_init_empty(user);
		ns->flags |= NAMESPACE_FLAG_INBOX;
		if (mail_storage_create(ns, "maildir", dir.c_str(),
					MAIL_STORAGE_FLAG_FSYNC_DISABLE,
					FILE_LOCK_METHOD_FCNTL, &error) < 0)
			i_fatal("maildir storage: %s", error);
		storage = ns->storage;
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
		mail_storage_deinit();
		io_loop_destroy(&ioloop);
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
	struct mailbox *open_box()
	{
		// \Recent kept: the files stay in new/ and every run scans the same names
		struct mailbox *box = mailbox_open(storage, "INBOX", NULL,
						   MAILBOX_OPEN_KEEP_RECENT);
		if (box == NULL)
			i_fatal("maildir INBOX could not be opened");
		return box;
	}
	// Closes and drops the cached index, so that the next open reads the files anew.
	void close_box(struct mailbox **box)
	{
		if (mailbox_close(box) < 0)
			i_fatal("maildir INBOX could not be closed");
		index_storage_destroy_unrefed();
	}
	double timed_sync(struct mailbox *box)
	{
		auto start = std::chrono::steady_clock::now();
		if (mailbox_sync(box, (enum mailbox_sync_flags)0,
				 (enum mailbox_status_items)0, NULL) < 0)
			i_fatal("maildir sync failed");
		return std::chrono::duration<double>(std::chrono::steady_clock::now() -
						     start).count();
	}
	void check_count(struct mailbox *box, benchmark::State &state)
	{
		struct mailbox_status status;
		mailbox_get_status(box, STATUS_MESSAGES, &status);
		if (status.messages != MESSAGE_COUNT)
			state.SkipWithError("sync did not see every message");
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
		struct mailbox *box = e.open_box();
		double secs = e.timed_sync(box);
		state.SetIterationTime(secs);
		total += secs;
		e.check_count(box, state);
		e.close_box(&box);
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
	struct mailbox *box = e.open_box();
	(void)e.timed_sync(box);
	e.close_box(&box);
	// the second sync starts from the files the first one left: a fresh open
	box = e.open_box();
	(void)e.timed_sync(box);
	for (auto _ : state) {
		double secs = e.timed_sync(box);
		state.SetIterationTime(secs);
		total += secs;
	}
	e.check_count(box, state);
	e.close_box(&box);
	if (e.first_sync_seconds > 0 && total > 0) {
		state.counters["first_to_unchanged"] =
			e.first_sync_seconds / (total / state.iterations());
	}
}
BENCHMARK(BM_MaildirUnchangedSync)->UseManualTime()->Unit(benchmark::kMicrosecond);

}
