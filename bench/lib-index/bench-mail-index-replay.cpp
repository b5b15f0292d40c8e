// Benchmark of the log replay when an index is opened: a mailbox of 2,000 messages whose index
// file was written before the last 40 deliveries, each its own EXTERNAL transaction (an append,
// the introductions and records of two extensions, a base header update), less log than makes
// a commit rewrite the file. Beside it, the floor: the same mailbox once its index file was
// written again, opened without a replay. Reported in opens per second.
#include "lib.h"
#include "unlink-directory.h"
#include "ioloop.h"
#include "bench-mail-index.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

const unsigned int MESSAGES = 2000, REPLAYED = 40;

struct mail_index *open_index(const char *dir, uint32_t ext_ids[2])
{
	struct mail_index *index = mail_index_alloc(dir, "pelmora.index");
	ext_ids[0] = mail_index_ext_register(index, "offsets", 0, 4, 4);
	ext_ids[1] = mail_index_ext_register(index, "sizes", 0, 8, 8);
	if (mail_index_open(index, MAIL_INDEX_OPEN_FLAG_CREATE, FILE_LOCK_METHOD_FCNTL) <= 0)
		mail_index_free(&index);
	return index;
}

bool write_index_file(struct mail_index *index)
{
	return bench_index_sync(index, (enum mail_index_sync_flags)0, true);
}

bool deliver(struct mail_index *index, const uint32_t ext_ids[2])
{
	struct mail_index_view *view;
	uint32_t uid, seq;
	struct mail_index_transaction *t = bench_delivery_begin(index, &view, &uid);
	if (t == NULL)
		return false;
	mail_index_append(t, uid, &seq);
	uint32_t offset = uid * 100;
	uint64_t size = uid * 1000ULL;
	mail_index_update_ext(t, seq, ext_ids[0], &offset, NULL);
	mail_index_update_ext(t, seq, ext_ids[1], &size, NULL);
	mail_index_update_header(t, offsetof(struct mail_index_header, first_recent_uid),
				 &uid, sizeof(uid), false);
	return bench_delivery_commit(&t, &view);
}

// The mailbox in dir; with rewritten, its index file holds every delivery.
bool make_mailbox(const char *dir, bool rewritten)
{
	uint32_t ext_ids[2];
	struct mail_index *index = open_index(dir, ext_ids);
	bool ok = index != NULL;
	for (unsigned int i = 0; ok && i < MESSAGES - REPLAYED; i++)
		ok = deliver(index, ext_ids);
	ok = ok && write_index_file(index);
	for (unsigned int i = 0; ok && i < REPLAYED; i++)
		ok = deliver(index, ext_ids);
	if (ok && rewritten)
		ok = write_index_file(index);
	if (index != NULL)
		mail_index_free(&index);
	return ok;
}

void run_open(benchmark::State &state, bool rewritten)
{
	lib_init();
	ioloop_time = time(NULL);
	char tmpl[] = "/tmp/bench-mail-index-replay.XXXXXX";
	if (mkdtemp(tmpl) == NULL) {
		state.SkipWithError("mkdtemp() failed");
		return;
	}
	if (!make_mailbox(tmpl, rewritten)) {
		state.SkipWithError("creating the mailbox failed");
		(void)unlink_directory(tmpl, true);
		return;
	}
	for (auto _ : state) {
		uint32_t ext_ids[2];
		struct mail_index *index = open_index(tmpl, ext_ids);
		bool replayed = index != NULL && index->last_read_log_file_head_offset !=
			index->map->hdr.log_file_head_offset;
		if (index == NULL || index->map->hdr.messages_count != MESSAGES ||
		    replayed == rewritten) {
			state.SkipWithError("opening the index failed or replayed what it should not");
			if (index != NULL)
				mail_index_free(&index);
			break;
		}
		mail_index_free(&index);
	}
	state.counters["opens/s"] = benchmark::Counter((double)state.iterations(),
						       benchmark::Counter::kIsRate);
	(void)unlink_directory(tmpl, true);
}

void BM_OpenReplaying(benchmark::State &state)
{
	run_open(state, false);
}

void BM_OpenWritten(benchmark::State &state)
{
	run_open(state, true);
}

}

BENCHMARK(BM_OpenReplaying)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenWritten)->Unit(benchmark::kMicrosecond);
