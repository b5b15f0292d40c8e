// Search and sorting over maildirs of 10,000 and 100,000 messages written straight into
// cur/: a flag key (answered from the index records), a header key and a body key (both
// read the message files), and a SUBJECT sort first (no stored sort ids: every Subject is
// read and ids are written) against the same sort unchanged (ids only). Per-message cost
// should stay flat as the mailbox grows ten times; the sort grows as n log n.
#include "lib.h"
#include "ioloop.h"
#include "hostpid.h"
#include "imap-parser.h"
#include "istream.h"
#include "unlink-directory.h"
#include "mail-namespace.h"
#include "mail-search-build.h"
#include "mail-user.h"
#include "index-storage.h"
#include "mailbox-list-maildir.h"
#include "maildir-storage.h"
#include "bench-storage.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace {

// Fills maildirs with messages whose sender, subject, flags and body follow from their number,
// then times searches and sorts and checks the number of matches against that pattern. The static
// environment opens one mailbox per message count, on first request, and later benchmarks with
// that count reuse it along with its indexes. Queries are given as IMAP text and go through
// run_search, which parses them, runs the search in its own transaction and counts the results.
// Stored sort ids therefore carry over from one benchmark to the next unless they are dropped.
struct search_bench_box {
	struct mail_user *user;
	struct mail_storage *storage;
	struct mailbox *box;
	std::string dir;
};

struct search_bench_env {
	struct ioloop *ioloop;
	std::map<unsigned int, search_bench_box> boxes;

	search_bench_env()
	{
		ioloop = bench_storage_start();
		// Both classes must be registered before get() creates a storage by the name maildir.
		mailbox_list_register(&maildir_mailbox_list);
		mail_storage_class_register(&maildir_storage);
	}
	~search_bench_env()
	{
		// A mailbox is closed before its user goes, and its directory is removed once nothing uses
		// it. The ioloop is stopped last.
		for (auto &it : boxes) {
			mailbox_close(&it.second.box);
			mail_user_deinit(&it.second.user);
			(void)unlink_directory(it.second.dir.c_str(), true);
		}
		index_storage_destroy_unrefed();
		bench_storage_stop(&ioloop);
	}

	// The content depends on i alone. Message 150 comes from user53, has the subject "Re: subject
	// 850", lacks the needle and is stored as 1700000001.M50P1.bench:2,FS. As 7919 shares no
	// factor with 1000, each run of 1000 messages has 1000 different subject numbers in scattered
	// order, which gives the sort real work.
	static void write_messages(const std::string &dir, unsigned int count)
	{
		for (unsigned int i = 0; i < count; i++) {
			std::string text = "From: user" + std::to_string(i % 97) +
				"@example.com\nSubject: " + (i % 3 == 0 ? "Re: " : "") +
				"subject " + std::to_string((i * 7919) % 1000) + "\nMessage-ID: <m" +
				std::to_string(i) + "@example.com>\n\n";
			for (unsigned int n = 0; n < 8; n++)
				text += "body line " + std::to_string(n) + " of message\n";
			if (i % 100 == 0)
				text += "the needle\n";
			std::string path = dir + "/cur/" + std::to_string(1700000000 + i / 100) +
				".M" + std::to_string(i % 100) + "P1.bench:2," +
				(i % 10 == 0 ? "F" : "") + (i % 2 == 0 ? "S" : "");
			// O_EXCL turns a repeated file name into a fatal error instead of a silently smaller
			// mailbox.
			int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
			if (fd == -1 || write(fd, text.data(), text.size()) != (ssize_t)text.size() ||
			    close(fd) < 0)
				i_fatal("write(%s) failed: %m", path.c_str());
		}
	}

	struct mailbox *get(unsigned int count)
	{
		auto it = boxes.find(count);
		if (it != boxes.end())
			return it->second.box;

		search_bench_box b;
		b.dir = bench_temp_dir("index-search");
		b.user = mail_user_init("bench", NULL);
		b.storage = bench_storage_create(b.user, "maildir", b.dir.c_str(),
						 MAIL_STORAGE_FLAG_FSYNC_DISABLE);
		for (const char *sub : { "new", "cur", "tmp" }) {
			std::string path = b.dir + "/" + sub;
			if (mkdir(path.c_str(), 0700) < 0 && errno != EEXIST)
				i_fatal("mkdir(%s) failed: %m", path.c_str());
		}
		write_messages(b.dir, count);
		// Has to follow write_messages, because creating files renews the directory's modification
		// time. With a recent time, a maildir sync cannot rule out further changes within the same
		// second and may scan again.
		for (const char *sub : { "new", "cur" }) {
			std::string path = b.dir + "/" + sub;
			struct utimbuf ut;
			ut.actime = ut.modtime = time(NULL) - 3600;
			if (utime(path.c_str(), &ut) < 0)
				i_fatal("utime(%s) failed: %m", path.c_str());
		}
		b.box = mailbox_open(b.storage, "INBOX", NULL, (enum mailbox_open_flags)0);
		if (b.box == NULL ||
		    mailbox_sync(b.box, (enum mailbox_sync_flags)0, (enum mailbox_status_items)0,
				 NULL) < 0)
			i_fatal("maildir INBOX could not be opened and synced");
		// Stored only after a successful sync, so a cached mailbox is ready for use. The
		// destructor releases what the copied pointers refer to.
		boxes[count] = b;
		return b.box;
	}
};

search_bench_env &env()
{
	static search_bench_env e;
	return e;
}

// The number of matches.
unsigned int run_search(struct mailbox *box, const char *query,
			const enum mail_sort_type *sort = NULL)
{
	struct mail_search_args *args;
	const char *error;
	struct imap_arg *imap_args;
	unsigned int count = 0;

	std::string line = query;
	struct istream *input = i_stream_create_from_data(line.data(), line.size());
	struct imap_parser *parser = imap_parser_create(input, NULL, 65536);
	(void)i_stream_read(input);
	// The query has no line ending, so the variant that accepts the end of input as the end of the
	// line is needed. It does not read by itself, which is why the stream is read once beforehand.
	if (imap_parser_finish_line(parser, 0, (enum imap_parser_flags)0,
				    (const struct imap_arg **)&imap_args) < 0 ||
	    mail_search_build_from_imap_args(imap_args, NULL, &args, &error) < 0)
		i_fatal("bad query %s", query);
	mail_search_args_init(args, box, true, NULL);

	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	struct mail_search_context *ctx = mailbox_search_init(t, args, sort);
	struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
	while (mailbox_search_next(ctx, mail) > 0)
		count++;
	// Teardown runs in reverse: mail, search, transaction, then the arguments the search used. The
	// commit also matters for sorting, as sort ids written during the search are kept only with
	// it.
	mail_free(&mail);
	if (mailbox_search_deinit(&ctx) < 0 || mailbox_transaction_commit(&t) < 0)
		i_fatal("search %s failed", query);
	mail_search_args_unref(&args);
	imap_parser_destroy(&parser);
	i_stream_unref(&input);
	return count;
}

// every-th message from first on matches
void bench_search(benchmark::State &state, const char *query, unsigned int every,
		  unsigned int first)
{
	unsigned int count = (unsigned int)state.range(0);
	struct mailbox *box = env().get(count);

	for (auto _ : state) {
		// Rounds (count - first) / every up. For 10,000 messages, every 97 and first 5, this is
		// 10091 / 97 = 104, the last match being message 9996.
		if (run_search(box, query) != (count - first + every - 1) / every)
			state.SkipWithError("wrong number of matches");
	}
	// Counts messages in the mailbox, not matches, so the rate shows the cost per message.
	state.SetItemsProcessed(state.iterations() * count);
}

void BM_SearchFlag(benchmark::State &state)
{
	bench_search(state, "FLAGGED", 10, 0);
}
BENCHMARK(BM_SearchFlag)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_SearchHeader(benchmark::State &state)
{
	// The @ belongs to the key: without it user50 to user59 would match too and the expected
	// number would be wrong.
	bench_search(state, "FROM user5@", 97, 5);
}
BENCHMARK(BM_SearchHeader)->Arg(10000)->Arg(100000)->Iterations(3)
	->Unit(benchmark::kMillisecond);

void BM_SearchBody(benchmark::State &state)
{
	bench_search(state, "BODY needle", 100, 0);
}
BENCHMARK(BM_SearchBody)->Arg(10000)->Arg(100000)->Iterations(2)->Unit(benchmark::kMillisecond);

const enum mail_sort_type subject_sort[] = { MAIL_SORT_SUBJECT, MAIL_SORT_END };

// Drops the stored Subject sort ids, so that the next sort starts from none.
void forget_sort_ids(struct mailbox *box)
{
	struct index_mailbox *ibox = (struct index_mailbox *)box;
	uint32_t ext_id, reset_id;

	// The extension does not exist until a Subject sort has created it, so there is nothing to
	// drop.
	if (!mail_index_ext_lookup(ibox->index, "sort-s", &ext_id))
		return;
	if (!mail_index_ext_get_reset_id(ibox->view, ibox->view->map, ext_id, &reset_id))
		reset_id = 0;
	struct mail_index_transaction *t =
		mail_index_transaction_begin(ibox->view, (enum mail_index_transaction_flags)0);
	// Clears the stored ids and raises the reset id when the transaction is committed. The
	// previous id is passed because the reset is ignored if it no longer matches.
	mail_index_ext_reset_inc(t, ext_id, reset_id, true);
	// The sync brings the mailbox's view up to date with the reset; without it the next sort could
	// still see the old ids.
	if (mail_index_transaction_commit(&t, NULL, NULL) < 0 ||
	    mailbox_sync(box, (enum mailbox_sync_flags)0, (enum mailbox_status_items)0,
			 NULL) < 0)
		i_fatal("sort ids could not be reset");
}

void BM_SortSubjectFirst(benchmark::State &state)
{
	unsigned int count = (unsigned int)state.range(0);
	struct mailbox *box = env().get(count);

	for (auto _ : state) {
		// Dropping the ids writes to the index and syncs the mailbox, so it is kept out of the
		// measured time.
		state.PauseTiming();
		forget_sort_ids(box);
		state.ResumeTiming();
		if (run_search(box, "ALL", subject_sort) != count)
			state.SkipWithError("wrong number of matches");
	}
	state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_SortSubjectFirst)->Arg(10000)->Arg(100000)->Iterations(2)
	->Unit(benchmark::kMillisecond);

void BM_SortSubjectUnchanged(benchmark::State &state)
{
	unsigned int count = (unsigned int)state.range(0);
	struct mailbox *box = env().get(count);

	(void)run_search(box, "ALL", subject_sort);
	// The untimed sort just before has stored the ids, so even the first timed pass finds them,
	// whichever benchmarks ran earlier.
	for (auto _ : state) {
		if (run_search(box, "ALL", subject_sort) != count)
			state.SkipWithError("wrong number of matches");
	}
	state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_SortSubjectUnchanged)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}
