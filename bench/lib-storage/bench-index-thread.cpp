// REFERENCES threading over maildirs of 10,000 and 100,000 messages written straight into
// cur/, each message replying to a recent one: the first threading of a freshly opened
// mailbox without a ".thread" file (every message's ids read and the map written), the
// threading after ten new messages (only those read, the links updated), and as the
// floor the plain reading of the five headers threading uses from every message. Each
// run builds and walks the whole tree. Per-message cost should stay flat as the mailbox
// grows ten times.
#include "lib.h"
#include "ioloop.h"
#include "hostpid.h"
#include "unlink-directory.h"
#include "mail-namespace.h"
#include "mail-user.h"
#include "index-storage.h"
#include "index-thread.h"
#include "mailbox-list-maildir.h"
#include "maildir-storage.h"
#include "bench-storage.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Keeps one maildir per requested message count, built on first use and then shared by the
// benchmarks that ask for the same count. get() writes the messages, stores the entry and leaves
// its mailbox open and synced; run_thread() then builds the thread links and count_nodes() walks
// the resulting tree. The count from that walk is compared with next_msg, so a lost or doubled
// message shows up as an error. BM_ThreadIncremental adds messages to the shared entry, so
// whatever runs after it with the same count sees a larger mailbox.
struct thread_bench_box {
	struct mail_user *user;
	struct mail_storage *storage;
	struct mailbox *box;
	std::string dir;
	// Index the next written message will get. Numbering starts at 0, so this is also the number
	// of messages in the maildir and the count a complete walk must return.
	unsigned int next_msg;
};

std::string msgid(unsigned int i)
{
	return "<m" + std::to_string(i) + "@bench.example.com>";
}

void write_message(const std::string &dir, unsigned int i)
{
	std::string text = "From: user" + std::to_string(i % 97) + "@example.com\n" +
		"Message-ID: " + msgid(i) + "\n";
	// four of five reply to one of the seven messages before them
	if (i % 5 != 0 && i > 7) {
		// The parent is the last message before the current group of seven: 21 to 27 all give 20,
		// so siblings share a parent. For i = 23, parent is 23 - 1 - 2 = 20 and the older
		// reference is 20 - 2 = 18. When parent divides by three, both references are the same id.
		// The i > 7 test keeps the unsigned subtraction from wrapping.
		unsigned int parent = i - 1 - i % 7;
		text += "References: " + msgid(parent - parent % 3) + " " + msgid(parent) +
			"\nIn-Reply-To: " + msgid(parent) + "\nSubject: Re: topic " +
			std::to_string(i / 50) + "\n";
	} else {
		text += "Subject: topic " + std::to_string(i / 50) + "\n";
	}
	// Dates rise by one minute per message, so date order follows the numbering.
	time_t date = 1700000000 + (time_t)i * 60;
	char datebuf[64];
	strftime(datebuf, sizeof(datebuf), "%a, %d %b %Y %H:%M:%S +0000", gmtime(&date));
	text += std::string("Date: ") + datebuf + "\n\nbody of message\n";

	// The quotient and remainder by 100 make the name unique for each i: message 1234 becomes
	// 1700000012.M34P1.bench:2,S. The suffix marks it as seen, as a maildir expects for files in
	// cur/.
	std::string path = dir + "/cur/" + std::to_string(1700000000 + i / 100) + ".M" +
		std::to_string(i % 100) + "P1.bench:2,S";
	// O_EXCL turns a reused message number into a failure instead of overwriting an earlier
	// message.
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
	if (fd == -1 || write(fd, text.data(), text.size()) != (ssize_t)text.size() ||
	    close(fd) < 0)
		i_fatal("write(%s) failed: %m", path.c_str());
}

void sync_box(struct mailbox *box)
{
	if (mailbox_sync(box, (enum mailbox_sync_flags)0, (enum mailbox_status_items)0,
			 NULL) < 0)
		i_fatal("mailbox sync failed");
}

struct thread_bench_env {
	struct ioloop *ioloop;
	// Keyed by the count first asked for, not by the present size. Adding an entry to a std::map
	// does not move the others, so references handed out by get() stay valid.
	std::map<unsigned int, thread_bench_box> boxes;

	thread_bench_env()
	{
		ioloop = bench_storage_start();
		mailbox_list_register(&maildir_mailbox_list);
		mail_storage_class_register(&maildir_storage);
	}
	~thread_bench_env()
	{
		// Each mailbox is closed and its user released before the directory beneath them is
		// deleted; the event loop goes last.
		for (auto &it : boxes) {
			mailbox_close(&it.second.box);
			mail_user_deinit(&it.second.user);
			(void)unlink_directory(it.second.dir.c_str(), true);
		}
		index_storage_destroy_unrefed();
		bench_storage_stop(&ioloop);
	}

	thread_bench_box &get(unsigned int count)
	{
		auto it = boxes.find(count);
		if (it != boxes.end())
			return it->second;

		thread_bench_box b;
		b.dir = bench_temp_dir("index-thread");
		b.user = mail_user_init("bench", NULL);
		b.storage = bench_storage_create(b.user, "maildir", b.dir.c_str(),
						 MAIL_STORAGE_FLAG_FSYNC_DISABLE);
		for (const char *sub : { "new", "cur", "tmp" }) {
			std::string path = b.dir + "/" + sub;
			if (mkdir(path.c_str(), 0700) < 0 && errno != EEXIST)
				i_fatal("mkdir(%s) failed: %m", path.c_str());
		}
		for (b.next_msg = 0; b.next_msg < count; b.next_msg++)
			write_message(b.dir, b.next_msg);
		// A null box tells reopen() that there is nothing to close yet. The entry is copied into
		// the map before opening, so the handle is stored in the shared copy and not in the local
		// one.
		b.box = NULL;
		boxes[count] = b;
		reopen(boxes[count]);
		return boxes[count];
	}

	// Replaces the mailbox handle with a fresh one and syncs it, so that the threading that
	// follows does not pay for finding the messages.
	static void reopen(thread_bench_box &b)
	{
		if (b.box != NULL)
			mailbox_close(&b.box);
		b.box = mailbox_open(b.storage, "INBOX", NULL, (enum mailbox_open_flags)0);
		if (b.box == NULL)
			i_fatal("maildir INBOX could not be opened");
		sync_box(b.box);
	}
};

thread_bench_env &env()
{
	static thread_bench_env e;
	return e;
}

// Counts depth first, calling itself for each child iterator. It takes over the iterator and
// releases it at the end, so callers must not use it afterwards. Nodes with uid 0 are walked but
// not counted, which keeps the total comparable with the number of messages.
unsigned int count_nodes(struct mail_thread_iterate_context *iter)
{
	const struct mail_thread_child_node *node;
	struct mail_thread_iterate_context *child_iter;
	unsigned int count = 0;

	while ((node = mail_thread_iterate_next(iter, &child_iter)) != NULL) {
		count += node->uid != 0 ? 1 : 0;
		if (child_iter != NULL)
			count += count_nodes(child_iter);
	}
	if (mail_thread_iterate_deinit(&iter) < 0)
		i_fatal("thread iteration failed");
	return count;
}

// The number of messages in the threads.
unsigned int run_thread(struct mailbox *box)
{
	struct mail_thread_context *ctx;

	if (mail_thread_init(box, NULL, &ctx) < 0)
		i_fatal("threading failed");
	unsigned int count = count_nodes(mail_thread_iterate_init(ctx, MAIL_THREAD_REFERENCES,
								  false));
	// The iterator is already gone here, released inside count_nodes(), so the context can be
	// freed.
	mail_thread_deinit(&ctx);
	return count;
}

void BM_ThreadFirst(benchmark::State &state)
{
	thread_bench_box &b = env().get((unsigned int)state.range(0));

	for (auto _ : state) {
		state.PauseTiming();
		std::string path = b.dir + "/pelmora.index.thread";
		// A missing file is accepted, since the mailbox may not have been threaded yet.
		if (unlink(path.c_str()) < 0 && errno != ENOENT)
			i_fatal("unlink(%s) failed: %m", path.c_str());
		// Reopened after the unlink, so threading starts from a new handle without the file. Both
		// steps stay outside the timing.
		thread_bench_env::reopen(b);
		state.ResumeTiming();
		if (run_thread(b.box) != b.next_msg)
			state.SkipWithError("wrong number of threaded messages");
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ThreadFirst)->Arg(10000)->Arg(100000)->Iterations(2)
	->Unit(benchmark::kMillisecond);

// The run before the loop brings the links up to date, leaving each timed pass just ten new
// messages to add. Five passes take a box of 10,000 to 10,050, which is why the check uses
// next_msg and not the argument.
void BM_ThreadIncremental(benchmark::State &state)
{
	thread_bench_box &b = env().get((unsigned int)state.range(0));

	(void)run_thread(b.box);
	for (auto _ : state) {
		state.PauseTiming();
		for (unsigned int i = 0; i < 10; i++)
			write_message(b.dir, b.next_msg++);
		// The new files have to be synced into the mailbox before threading can see them; the
		// pause keeps that cost out of the result.
		sync_box(b.box);
		state.ResumeTiming();
		if (run_thread(b.box) != b.next_msg)
			state.SkipWithError("wrong number of threaded messages");
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ThreadIncremental)->Arg(10000)->Arg(100000)->Iterations(5)
	->Unit(benchmark::kMillisecond);

// The floor: the headers threading reads, from every message through the mail interface.
void BM_ThreadFloorHeaders(benchmark::State &state)
{
	thread_bench_box &b = env().get((unsigned int)state.range(0));
	static const char *const fields[] = {
		"Message-ID", "In-Reply-To", "References", "Subject"
	};

	for (auto _ : state) {
		struct mailbox_status status;
		const char *value;
		time_t date;
		int tz;

		mailbox_get_status(b.box, STATUS_MESSAGES, &status);
		struct mailbox_transaction_context *t =
			mailbox_transaction_begin(b.box, (enum mailbox_transaction_flags)0);
		// One mail object is moved from message to message, so its allocation is paid once per
		// pass.
		struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
		// Sequence numbers start at 1, so the last one equals the message count.
		for (uint32_t seq = 1; seq <= status.messages; seq++) {
			mail_set_seq(mail, seq);
			for (const char *field : fields)
				(void)mail_get_first_header(mail, field, &value);
			(void)mail_get_date(mail, &date, &tz);
		}
		mail_free(&mail);
		(void)mailbox_transaction_commit(&t);
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ThreadFloorHeaders)->Arg(10000)->Arg(100000)->Iterations(2)
	->Unit(benchmark::kMillisecond);

}
