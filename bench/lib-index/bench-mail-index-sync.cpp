// Benchmark of index synchronisation: 100,000 messages appended through another index object
// (another delivery) are replayed into this index's map, handed to the driver as one APPEND
// change and committed (file replay and index file write), on a fresh index in a scratch
// directory each run; reported in messages per second.
#include "lib.h"
#include "unlink-directory.h"
#include "ioloop.h"
#include "mail-index.h"

#include <benchmark/benchmark.h>

namespace {

const unsigned int TOTAL_APPENDS = 100000;

void BM_sync_appended(benchmark::State &state)
{
	lib_init();
	ioloop_time = time(NULL);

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
		struct mail_index *writer = mail_index_alloc(tmpl, "pelmora.index");
		if (mail_index_open(writer, MAIL_INDEX_OPEN_FLAG_CREATE, FILE_LOCK_METHOD_FCNTL) <= 0) {
			state.SkipWithError("mail_index_open() failed");
			return;
		}
		struct mail_index_view *view = mail_index_view_open(writer);
		struct mail_index_transaction *t =
			mail_index_transaction_begin(view, (enum mail_index_transaction_flags)0);
		uint32_t uid_validity = 1, seq;
		mail_index_update_header(t, offsetof(struct mail_index_header, uid_validity),
					 &uid_validity, sizeof(uid_validity), false);
		for (uint32_t uid = 1; uid <= TOTAL_APPENDS; uid++)
			mail_index_append(t, uid, &seq);
		if (mail_index_transaction_commit(&t, NULL, NULL) < 0)
			state.SkipWithError("commit failed");
		mail_index_view_close(&view);
		mail_index_free(&writer);
		state.ResumeTiming();

		struct mail_index_sync_ctx *ctx;
		struct mail_index_transaction *trans;
		if (mail_index_sync_begin(index, &ctx, &view, &trans,
					  (enum mail_index_sync_flags)0) <= 0) {
			state.SkipWithError("mail_index_sync_begin() failed");
			return;
		}
		struct mail_index_sync_rec rec;
		uint32_t handed = 0;
		while (mail_index_sync_next(ctx, &rec)) {
			if (rec.type == MAIL_INDEX_SYNC_TYPE_APPEND)
				handed += rec.uid2 - rec.uid1 + 1;
		}
		if (mail_index_sync_commit(&ctx) < 0 || handed != TOTAL_APPENDS)
			state.SkipWithError("sync failed");

		state.PauseTiming();
		mail_index_free(&index);
		(void)unlink_directory(tmpl, true);
		state.ResumeTiming();
	}
	state.SetItemsProcessed((int64_t)state.iterations() * TOTAL_APPENDS);
}
BENCHMARK(BM_sync_appended)->Unit(benchmark::kMillisecond);

} // namespace
