// Cache file speed: adding a 2 kB header field for 100,000 messages in one transaction, and
// looking it up again for every message; a message with thousands of distinct header fields,
// each registered when first met and added at once (a script testing that many headers), whose
// cost per field must not grow with the number of fields.
#include "lib.h"
#include "unlink-directory.h"
#include "ioloop.h"
#include "str.h"
#include "../../tests/lib-index/mail-cache-replay-fixture.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Each benchmark works on a bench_index, which owns a scratch directory, an open index and one
// registered header field, and takes them down in its destructor. The add and lookup benchmarks
// share add_all(), which gives the messages one common value and commits; the lookup then reads it
// back through a view opened after that commit. The distinct-header benchmark uses an index of one
// message and registers its own fields. Failures in set-up or commit end the process through
// i_fatal(), while wrong results mark the run with SkipWithError().
const uint32_t bench_messages = 100000;

// Owns the index and its directory, so an object must not be copied: two destructors would free
// the same index.
struct bench_index {
	explicit bench_index(uint32_t messages = bench_messages)
	{
		// mkdtemp() replaces the X characters in place, so this has to be a writable array.
		char tmpl[] = "/tmp/filtrun-bench.XXXXXX";
		if (mkdtemp(tmpl) == NULL)
			i_fatal("mkdtemp() failed: %m");
		dir = tmpl;
		ioloop_time = 1700000000;
		index = mail_index_alloc(dir.c_str(), "pelmora.index");
		if (mail_index_open(index, MAIL_INDEX_OPEN_FLAG_CREATE, FILE_LOCK_METHOD_FCNTL) <= 0 ||
		    cache_test_index_fill(index, messages) < 0)
			i_fatal("index setup failed");
		cache_test_replay_install();

		struct mail_cache_field field = { "hdr.subject", 0, MAIL_CACHE_FIELD_HEADER, 0,
						  MAIL_CACHE_DECISION_TEMP };
		mail_cache_register_fields(index->cache, &field, 1);
		// Registration fills in idx, the number by which later adds and lookups name the field.
		field_idx = field.idx;
		uint32_t words[2] = { 1, 0 };
		value.assign((const char *)words, sizeof(words));
		// The words take 8 bytes, "Subject: " 9, the filler 2048 - 8 - 10 = 2030 and the newline
		// 1, which makes 2048 in total.
		value += "Subject: " + std::string(2048 - sizeof(words) - 10, 's') + "\n";
	}
	~bench_index()
	{
		// The index is closed before its directory is deleted.
		mail_index_free(&index);
		cache_test_replay_uninstall();
		(void)unlink_directory(dir.c_str(), true);
	}

	// Walks bench_messages sequences whatever count the constructor was given, so it needs an
	// index made with the default count.
	void add_all()
	{
		struct mail_index_view *view = mail_index_view_open(index);
		struct mail_cache_view *cview = mail_cache_view_open(index->cache, view);
		struct mail_index_transaction *t =
			mail_index_transaction_begin(view, (enum mail_index_transaction_flags)0);
		struct mail_cache_transaction_ctx *ctx = mail_cache_get_transaction(cview, t);
		for (uint32_t seq = 1; seq <= bench_messages; seq++)
			mail_cache_add(ctx, seq, field_idx, value.data(), value.size());
		if (mail_index_transaction_commit(&t, NULL, NULL) < 0)
			i_fatal("commit failed");
		mail_cache_view_close(cview);
		mail_index_view_close(&view);
	}

	std::string dir;
	struct mail_index *index;
	unsigned int field_idx;
	std::string value;
};

void BM_CacheAdd2kHeader(benchmark::State &state)
{
	for (auto _ : state) {
		state.PauseTiming();
		// Built anew with the clock stopped, so no iteration finds values cached by the one
		// before.
		bench_index b;
		state.ResumeTiming();
		b.add_all();
	}
	state.SetItemsProcessed(state.iterations() * bench_messages);
}
BENCHMARK(BM_CacheAdd2kHeader)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CacheLookup2kHeader(benchmark::State &state)
{
	bench_index b;
	b.add_all();
	struct mail_index_view *view = mail_index_view_open(b.index);
	struct mail_cache_view *cview = mail_cache_view_open(b.index->cache, view);
	string_t *dest = str_new(default_pool, 4096);
	size_t found = 0;

	for (auto _ : state) {
		found = 0;
		for (uint32_t seq = 1; seq <= bench_messages; seq++) {
			// Emptied first so that str_len() below counts this message's text alone.
			str_truncate(dest, 0);
			if (mail_cache_lookup_headers(cview, dest, seq, &b.field_idx, 1) > 0)
				found += str_len(dest);
		}
		benchmark::DoNotOptimize(found);
	}
	// A lookup yields the text without the two leading words: 2048 - 8 = 2040 bytes a message,
	// 204,000,000 together. found restarts in each iteration, so this checks the last one.
	if (found != (size_t)bench_messages * (b.value.size() - 8))
		state.SkipWithError("lookups did not find every value");
	state.SetItemsProcessed(state.iterations() * bench_messages);
	str_free(&dest);
	mail_cache_view_close(cview);
	mail_index_view_close(&view);
}
BENCHMARK(BM_CacheLookup2kHeader)->Unit(benchmark::kMillisecond);

// N distinct header fields of one message, registered one by one as they are met.
void BM_CacheAddDistinctHeaders(benchmark::State &state)
{
	const unsigned int fields = (unsigned int)state.range(0);

	for (auto _ : state) {
		state.PauseTiming();
		bench_index b(1);
		state.ResumeTiming();
		struct mail_index_view *view = mail_index_view_open(b.index);
		struct mail_cache_view *cview = mail_cache_view_open(b.index->cache, view);
		struct mail_index_transaction *t =
			mail_index_transaction_begin(view, (enum mail_index_transaction_flags)0);
		struct mail_cache_transaction_ctx *ctx = mail_cache_get_transaction(cview, t);
		for (unsigned int i = 0; i < fields; i++) {
			std::string name = "hdr.x-test-" + std::to_string(i);
			struct mail_cache_field field = { name.c_str(), 0, MAIL_CACHE_FIELD_HEADER, 0,
							  MAIL_CACHE_DECISION_TEMP };
			// The add below needs the idx set here, so registration is part of the measured cost.
			mail_cache_register_fields(b.index->cache, &field, 1);
			uint32_t words[2] = { i + 1, 0 };
			std::string value((const char *)words, sizeof(words));
			value += "X-Test-" + std::to_string(i) + ": value\n";
			mail_cache_add(ctx, 1, field.idx, value.data(), value.size());
		}
		if (mail_index_transaction_commit(&t, NULL, NULL) < 0)
			i_fatal("commit failed");
		mail_cache_view_close(cview);
		mail_index_view_close(&view);
		// With 1000 fields this is hdr.x-test-999. The count must be at least 1, or the unsigned
		// subtraction wraps.
		std::string last = "hdr.x-test-" + std::to_string(fields - 1);
		if (mail_cache_register_lookup(b.index->cache, last.c_str()) == (unsigned int)-1)
			state.SkipWithError("fields were not registered");
	}
	state.SetComplexityN(state.range(0));
	state.SetItemsProcessed(state.iterations() * fields);
}
// Complexity() fits the times of the three sizes against N; a constant cost per field shows as
// linear growth.
BENCHMARK(BM_CacheAddDistinctHeaders)->Arg(1000)->Arg(5000)->Arg(10000)
	->Unit(benchmark::kMillisecond)->Iterations(1)->Complexity();

}
