// The mbox driver: one delivery into a mailbox of 1,000 messages (with fsync and with
// FSYNC_DISABLE; the append and the commit with its post-save sync timed apart), and the
// first sync of a 10,000-message file, one written by another program (every message gets
// its UID header, so the whole file is rewritten) and one already carrying this driver's
// headers (read only).
#include "lib.h"
#include "ioloop.h"
#include "istream.h"
#include "hostpid.h"
#include "unlink-directory.h"
#include "mail-namespace.h"
#include "mail-user.h"
#include "mailbox-list-fs.h"
#include "mbox-storage.h"
#include "bench-storage.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Writes generated mbox files into separate directories under one temporary root and times work on
// them through the mail storage interface. env() owns the event loop, user and root; its storage()
// method creates an INBOX file with given contents, and open_synced() opens that and reads it in
// full. The delivery benchmark keeps one mailbox open and checks its final size. The first-sync
// benchmark instead puts the file back and drops the index before each pass, so that all passes
// start alike.
const unsigned int DELIVERY_BOX_MESSAGES = 1000, SYNC_BOX_MESSAGES = 10000;
// deliveries timed: the mailbox grows from 1,000 to 1,200 messages
const unsigned int DELIVERIES = 200;

// Builds a message whose sender, subject, id and filler letter follow from n. The size is a
// minimum, reached in 72-byte lines: n = 0 has 102 header bytes, so a request for 700 adds nine
// lines and returns 750 bytes.
std::string message_text(unsigned int n, size_t size)
{
	std::string text = "From: sender" + std::to_string(n % 37) + "@example.org\n"
		"To: bench@example.com\nSubject: message " + std::to_string(n) + "\n"
		"Message-ID: <" + std::to_string(n) + "@bench.example.org>\n\n";
	while (text.size() < size)
		text += std::string(71, (char)('a' + n % 26)) + "\n";
	return text;
}

// An mbox file as another program writes it: From_ lines and the messages, nothing else.
std::string foreign_mbox(unsigned int count)
{
	std::string file;
	for (unsigned int n = 0; n < count; n++) {
		file += "From sender@example.org  Sat Dec 26 12:00:00 2026\n";
		// The extra newline leaves a blank line before the next From_ line. Filler lines repeat a
		// single letter, so none of them can look like a From_ line.
		file += message_text(n, 700) + "\n";
	}
	return file;
}

void write_file(const std::string &path, const std::string &data)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << data;
	if (!out)
		i_fatal("write(%s) failed", path.c_str());
}

// Returns the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

struct mbox_env {
	struct ioloop *ioloop;
	struct mail_user *user;
	std::string root;

	mbox_env()
	{
		ioloop = bench_storage_start();
		mailbox_list_register(&fs_mailbox_list);
		mail_storage_class_register(&mbox_storage);
		user = mail_user_init("bench", NULL);
		root = bench_temp_dir("mbox");
	}
	~mbox_env()
	{
		// The user is released first, then the indexes nobody refers to any more, and only then
		// are the files deleted.
		mail_user_deinit(&user);
		index_storage_destroy_unrefed();
		(void)unlink_directory(root.c_str(), true);
		bench_storage_stop(&ioloop);
	}

	// A storage over a new directory under root holding inbox_text as its INBOX.
	struct mail_storage *storage(const std::string &name, const std::string &inbox_text,
				     enum mail_storage_flags flags)
	{
		std::string dir = root + "/" + name;

		// An existing directory is fatal, so a name can be used once per process. The benchmarks
		// fit this by choosing a name per argument and fixing their iteration count, which spares
		// them repeated calls to find one.
		if (mkdir(dir.c_str(), 0700) < 0)
			i_fatal("mkdir(%s) failed: %m", dir.c_str());
		write_file(dir + "/inbox", inbox_text);
		// No driver name is passed; the "mbox:" prefix of the location selects it.
		return bench_storage_create(user, NULL, ("mbox:" + dir).c_str(), flags);
	}
};

mbox_env &env()
{
	static mbox_env e;
	return e;
}

struct mailbox *open_synced(struct mail_storage *storage)
{
	struct mailbox *box = mailbox_open(storage, "INBOX", NULL,
					   MAILBOX_OPEN_FAST | MAILBOX_OPEN_KEEP_RECENT);
	// The full-read flag asks for the file itself to be read. The error text comes from the
	// storage, as there may be no mailbox to ask.
	if (box == NULL || mailbox_sync(box, MAILBOX_SYNC_FLAG_FULL_READ,
					(enum mailbox_status_items)0, NULL) < 0)
		i_fatal("mbox INBOX could not be synced: %s",
			mail_storage_get_last_error(storage, NULL));
	return box;
}

double seconds(std::chrono::steady_clock::duration d)
{
	return std::chrono::duration<double>(d).count();
}

void BM_MboxDeliver(benchmark::State &state)
{
	bool fsync_disable = state.range(0) != 0;
	struct mail_storage *storage =
		env().storage(fsync_disable ? "deliver-nofsync" : "deliver-fsync",
			      foreign_mbox(DELIVERY_BOX_MESSAGES),
			      fsync_disable ? MAIL_STORAGE_FLAG_FSYNC_DISABLE :
			      (enum mail_storage_flags)0);
	struct mailbox *box = open_synced(storage);
	// The number lies far above the 0 to 999 used for the initial messages, so its Message-ID
	// matches none of them. All deliveries save this same text.
	const std::string text = message_text(424242, 4096);
	std::chrono::steady_clock::duration append{}, commit{};

	for (auto _ : state) {
		auto t0 = std::chrono::steady_clock::now();
		struct mailbox_transaction_context *t =
			mailbox_transaction_begin(box, MAILBOX_TRANSACTION_FLAG_EXTERNAL);
		struct mail *dest = mail_alloc(t, (enum mail_fetch_field)0, NULL);
		struct mail_save_context *ctx = mailbox_save_alloc(t);
		struct istream *input = i_stream_create_from_data(text.data(), text.size());
		// The destination mail has to be attached before the save begins.
		mailbox_save_set_dest_mail(ctx, dest);
		if (mailbox_save_begin(&ctx, input) < 0 || mailbox_save_continue(ctx) < 0 ||
		    mailbox_save_finish(&ctx) < 0)
			i_fatal("save failed: %s", mail_storage_get_last_error(storage, NULL));
		i_stream_unref(&input);
		// The mail belongs to the transaction, so it is freed before the commit ends that
		// transaction.
		mail_free(&dest);
		auto t1 = std::chrono::steady_clock::now();
		if (mailbox_transaction_commit(&t) < 0)
			i_fatal("commit failed: %s", mail_storage_get_last_error(storage, NULL));
		auto t2 = std::chrono::steady_clock::now();
		// The first span covers everything from opening the transaction to freeing the mail, the
		// second just the commit.
		append += t1 - t0;
		commit += t2 - t1;
	}
	struct mailbox_status status;
	// A last sync confirms that nothing was lost: 1,000 initial messages plus 200 deliveries must
	// give 1,200.
	if (mailbox_sync(box, (enum mailbox_sync_flags)0, STATUS_MESSAGES, &status) < 0 ||
	    status.messages != DELIVERY_BOX_MESSAGES + state.iterations())
		i_fatal("%u messages after the deliveries", status.messages);
	(void)mailbox_close(&box);
	// Total seconds become microseconds per delivery: 0.5 s over 200 deliveries is 2500.
	state.counters["append_us"] = seconds(append) * 1e6 / (double)state.iterations();
	state.counters["commit_sync_us"] = seconds(commit) * 1e6 / (double)state.iterations();
	state.SetLabel(fsync_disable ? "FSYNC_DISABLE" : "fsync");
}
BENCHMARK(BM_MboxDeliver)->Arg(0)->Arg(1)->Iterations(DELIVERIES)
	->Unit(benchmark::kMicrosecond);

void BM_MboxFirstSync(benchmark::State &state)
{
	bool own_headers = state.range(0) != 0;
	std::string text = foreign_mbox(SYNC_BOX_MESSAGES);
	std::string name = own_headers ? "sync-own" : "sync-foreign";
	struct mail_storage *storage = env().storage(name, text, MAIL_STORAGE_FLAG_FSYNC_DISABLE);
	std::string dir = env().root + "/" + name;

	if (own_headers) {
		// the file as this driver left it after a first sync
		struct mailbox *box = open_synced(storage);
		(void)mailbox_close(&box);
		index_storage_destroy_unrefed();
		// From here on text is the file after the driver's sync, so the loop restores a mailbox
		// that already has its headers. Without this branch it stays the foreign version.
		text = read_file(dir + "/inbox");
	}
	for (auto _ : state) {
		state.PauseTiming();
		// Index state is dropped from memory, then from disk, and then the mailbox file is
		// rewritten. Leaving out a step would let a pass profit from the one before. The timed
		// part covers open, sync, status and close.
		index_storage_destroy_unrefed();
		(void)unlink_directory((dir + "/.imap").c_str(), true);
		write_file(dir + "/inbox", text);
		state.ResumeTiming();
		struct mailbox *box = open_synced(storage);
		struct mailbox_status status;
		mailbox_get_status(box, STATUS_MESSAGES, &status);
		if (status.messages != SYNC_BOX_MESSAGES)
			i_fatal("%u messages after the first sync", status.messages);
		(void)mailbox_close(&box);
	}
	state.SetBytesProcessed((int64_t)(state.iterations() * text.size()));
	state.SetLabel(own_headers ? "with the driver's headers" : "written by another program");
}
BENCHMARK(BM_MboxFirstSync)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

}
