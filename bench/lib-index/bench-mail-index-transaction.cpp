// Benchmarks of index transactions: 100,000 appends committed in one transaction and in 1,000
// transactions of 100, each run on a fresh index in a scratch directory (the commit includes
// the log write and the refresh of the index's map), reported in appends per second.
#include "lib.h"
#include "unlink-directory.h"
#include "ioloop.h"
#include "mail-index.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

const unsigned int TOTAL_APPENDS = 100000;

void run_appends(benchmark::State &state, unsigned int transactions)
{
	lib_init();
	ioloop_time = time(NULL);
	const unsigned int per_transaction = TOTAL_APPENDS / transactions;

	for (auto _ : state) {
		state.PauseTiming();
		char tmpl[] = "/tmp/filtrun-bench.XXXXXX";
		if (mkdtemp(tmpl) == NULL) {
			state.SkipWithError("mkdtemp() failed");
			return;
		}
		struct mail_index *index = mail_index_alloc(tmpl, "pelmora.index");
		if (mail_index_open(index, MAIL_INDEX_OPEN_FLAG_CREATE, FILE_LOCK_METHOD_FCNTL) <= 0) {
			state.SkipWithError("mail_index_open() failed");
			return;
		}
		state.ResumeTiming();

		uint32_t next_uid = 1;
		for (unsigned int i = 0; i < transactions; i++) {
			struct mail_index_view *view = mail_index_view_open(index);
			struct mail_index_transaction *t =
				mail_index_transaction_begin(view, (enum mail_index_transaction_flags)0);
			if (i == 0) {
				// without one, every refresh finds the header damaged and repairs it
				uint32_t uid_validity = 1;
				mail_index_update_header(t, offsetof(struct mail_index_header, uid_validity),
							 &uid_validity, sizeof(uid_validity), false);
			}
			for (unsigned int j = 0; j < per_transaction; j++) {
				uint32_t seq;
				mail_index_append(t, next_uid++, &seq);
			}
			uint32_t log_seq;
			uoff_t log_offset;
			if (mail_index_transaction_commit(&t, &log_seq, &log_offset) < 0)
				state.SkipWithError("commit failed");
			mail_index_view_close(&view);
		}

		state.PauseTiming();
		mail_index_free(&index);
		(void)unlink_directory(tmpl, true);
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * TOTAL_APPENDS);
}

void BM_appends_one_transaction(benchmark::State &state)
{
	run_appends(state, 1);
}
BENCHMARK(BM_appends_one_transaction)->Unit(benchmark::kMillisecond);

void BM_appends_1000_transactions(benchmark::State &state)
{
	run_appends(state, 1000);
}
BENCHMARK(BM_appends_1000_transactions)->Unit(benchmark::kMillisecond);

}
