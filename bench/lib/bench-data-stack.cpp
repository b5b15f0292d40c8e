// Benchmarks of temporary allocation: data-stack frames against malloc, the allocate-only
// pool, and formatting into strings with str_printfa.
#include "lib.h"
#include "str.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

// One frame (or one batch of mallocs) with 16 allocations of the given size.
const int allocs_per_round = 16;

// The frame opened by t_push holds all 16 blocks, so none is freed on its own; a round asks for
// 256 bytes, 4 KiB or 64 KiB in total.
void BM_DataStackFrame(benchmark::State &state)
{
	const size_t size = state.range(0);

	for (auto _ : state) {
		unsigned int id = t_push();
		for (int i = 0; i < allocs_per_round; i++) {
			void *mem = t_malloc(size);
			benchmark::DoNotOptimize(mem);
		}
		// Ends the frame and with it the blocks of this round; the id ties the pop to its own
		// push.
		t_pop_check(&id);
	}
	state.SetItemsProcessed(state.iterations() * allocs_per_round);
}
BENCHMARK(BM_DataStackFrame)->Arg(16)->Arg(256)->Arg(4096);

void BM_Malloc(benchmark::State &state)
{
	const size_t size = state.range(0);
	// Keeps all 16 blocks live until the second loop; freeing each at once would let malloc hand
	// out the same block again.
	void *mems[allocs_per_round];

	for (auto _ : state) {
		for (int i = 0; i < allocs_per_round; i++) {
			mems[i] = malloc(size);
			benchmark::DoNotOptimize(mems[i]);
		}
		for (int i = 0; i < allocs_per_round; i++)
			free(mems[i]);
	}
	state.SetItemsProcessed(state.iterations() * allocs_per_round);
}
BENCHMARK(BM_Malloc)->Arg(16)->Arg(256)->Arg(4096);

void BM_AlloconlyPool(benchmark::State &state)
{
	const size_t size = state.range(0);

	for (auto _ : state) {
		// Creating and dropping the pool is timed too. Sixteen 16-byte blocks take 256 of the 1024
		// bytes, but sixteen of 256 need 4096, so there the pool must grow.
		pool_t pool = pool_alloconly_create("bench", 1024);
		for (int i = 0; i < allocs_per_round; i++) {
			void *mem = p_malloc(pool, size);
			benchmark::DoNotOptimize(mem);
		}
		pool_unref(&pool);
	}
	state.SetItemsProcessed(state.iterations() * allocs_per_round);
}
BENCHMARK(BM_AlloconlyPool)->Arg(16)->Arg(256)->Arg(4096);

void BM_StrPrintfa(benchmark::State &state)
{
	for (auto _ : state) {
		// The frame drops the string each round, or the data stack would grow with the iterations.
		// The 38-byte result fits the 128 asked for.
		T_BEGIN {
			string_t *str = t_str_new(128);
			str_printfa(str, "%s: line %d: %s", "script.sieve", 42, "unknown command");
			benchmark::DoNotOptimize(str_c(str));
		} T_END;
	}
}
BENCHMARK(BM_StrPrintfa);

void BM_StrPrintfaWithErrno(benchmark::State &state)
{
	for (auto _ : state) {
		// %m is expanded from errno, so errno is set after t_str_new, right before the format.
		T_BEGIN {
			string_t *str = t_str_new(128);
			errno = ENOENT;
			str_printfa(str, "open(%s) failed: %m", "/tmp/some/file");
			benchmark::DoNotOptimize(str_c(str));
		} T_END;
	}
}
BENCHMARK(BM_StrPrintfaWithErrno);

void BM_StrPrintfaLong(benchmark::State &state)
{
	// longer than the format plus the reserve: formatted twice
	std::string arg(state.range(0), 'x');

	for (auto _ : state) {
		T_BEGIN {
			string_t *str = t_str_new(64);
			str_printfa(str, "<%s>", arg.c_str());
			benchmark::DoNotOptimize(str_c(str));
		} T_END;
	}
}
BENCHMARK(BM_StrPrintfaLong)->Arg(200)->Arg(4000);

} // namespace
