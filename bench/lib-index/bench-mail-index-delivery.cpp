// Benchmark of one cached delivery's index work against the mailbox size: open the index, run an
// index sync, commit one append with a record of an extension the index file does not have yet
// (as a driver's save with its cached offset does), close. An index of 0 records and one of 100,000 run side by side; the cost of
// a delivery should not grow with the records.
#include "lib.h"
#include "unlink-directory.h"
#include "ioloop.h"
#include "mail-index-transaction-private.h"
#include "bench-mail-index.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>

namespace {

const char *const EXT_NAME = "delivery";

struct mail_index *open_index(const char *dir, uint32_t *ext_id_r)
{
	struct mail_index *index = mail_index_alloc(dir, "pelmora.index");
	*ext_id_r = mail_index_ext_register(index, EXT_NAME, 0, sizeof(uint32_t),
					    sizeof(uint32_t));
	if (mail_index_open(index, MAIL_INDEX_OPEN_FLAG_CREATE, FILE_LOCK_METHOD_FCNTL) <= 0)
		mail_index_free(&index);
	return index;
}

bool sync_index(struct mail_index *index, bool write_file)
{
	return bench_index_sync(index, MAIL_INDEX_SYNC_FLAG_REQUIRE_CHANGES, write_file);
}

// Appends count messages in one EXTERNAL transaction, each with its extension record when
// ext_id is not (uint32_t)-1.
bool append(struct mail_index *index, uint32_t ext_id, unsigned int count)
{
	struct mail_index_view *view;
	uint32_t next_uid, seq;
	struct mail_index_transaction *t = bench_delivery_begin(index, &view, &next_uid);
	if (t == NULL)
		return false;
	for (unsigned int i = 0; i < count; i++) {
		mail_index_append(t, next_uid + i, &seq);
		uint32_t offset = next_uid + i;
		if (ext_id != (uint32_t)-1)
			mail_index_update_ext(t, seq, ext_id, &offset, NULL);
	}
	return bench_delivery_commit(&t, &view);
}

void BM_Delivery(benchmark::State &state)
{
	lib_init();
	ioloop_time = time(NULL);
	char tmpl[] = "/tmp/bench-mail-index-delivery.XXXXXX";
	if (mkdtemp(tmpl) == NULL) {
		state.SkipWithError("mkdtemp() failed");
		return;
	}
	uint32_t ext_id;
	struct mail_index *index = open_index(tmpl, &ext_id);
	// the mailbox as its first sync left it: every record in the index file, the extension
	// the deliveries add still unknown to it
	if (index == NULL || !append(index, (uint32_t)-1, (unsigned int)state.range(0)) ||
	    !sync_index(index, true)) {
		state.SkipWithError("creating the index failed");
		return;
	}
	mail_index_free(&index);

	for (auto _ : state) {
		index = open_index(tmpl, &ext_id);
		if (index == NULL || !sync_index(index, false) || !append(index, ext_id, 1)) {
			state.SkipWithError("delivery failed");
			break;
		}
		mail_index_free(&index);
	}
	if (index != NULL)
		mail_index_free(&index);
	state.counters["deliveries/s"] = benchmark::Counter((double)state.iterations(),
							    benchmark::Counter::kIsRate);
	(void)unlink_directory(tmpl, true);
}

}

BENCHMARK(BM_Delivery)->Arg(0)->Arg(100000)->Iterations(300)->Unit(benchmark::kMicrosecond);
