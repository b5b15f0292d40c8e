// Benchmarks of the chained hash table: filling a table from empty (with its resizes) and
// looking up keys that are present, for pointer keys and for string keys.
#include "lib.h"
#include "hash.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

int str_cmp(const void *p1, const void *p2)
{
	return strcmp((const char *)p1, (const char *)p2);
}

// Keys 1..n in a shuffled order, so lookups do not walk the buckets in turn.
std::vector<uintptr_t> int_keys(size_t n)
{
	std::vector<uintptr_t> keys(n);
	// Starting at 1 keeps out key 0, which would become a NULL pointer when the benchmarks cast
	// keys to void *.
	for (size_t i = 0; i < n; i++)
		keys[i] = i + 1;
	// The fixed seed gives each run, and each benchmark of the same size, the same order.
	std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
	return keys;
}

// Distinct numbers give distinct strings in the same shuffled order: 1 becomes "mailbox/7919.key".
std::vector<std::string> str_keys(size_t n)
{
	std::vector<std::string> keys;
	for (uintptr_t i : int_keys(n))
		keys.push_back("mailbox/" + std::to_string(i * 7919) + ".key");
	return keys;
}

// Each iteration builds and destroys a whole table, so the time per key includes its share of
// creation and teardown.
void BM_HashInsertInt(benchmark::State &state)
{
	std::vector<uintptr_t> keys = int_keys(state.range(0));
	bool alloconly = state.range(1) != 0;

	for (auto _ : state) {
		pool_t node_pool = alloconly ? pool_alloconly_create("GROWING-hash nodes", 16384) :
			system_pool;
		// With NULL for both callbacks the pointer value itself is hashed and compared.
		struct hash_table *table = hash_create(system_pool, node_pool, 0, NULL, NULL);
		for (uintptr_t key : keys)
			hash_insert(table, (void *)key, (void *)key);
		benchmark::DoNotOptimize(table->size);
		// The table goes before its node pool, since its nodes live in that pool; system_pool is
		// shared and is not unreferenced here.
		hash_destroy(&table);
		if (alloconly)
			pool_unref(&node_pool);
	}
	state.SetItemsProcessed(state.iterations() * keys.size());
}

// The table is filled before the timed loop, so only lookups are measured; they follow the order
// of insertion.
void BM_HashLookupInt(benchmark::State &state)
{
	std::vector<uintptr_t> keys = int_keys(state.range(0));
	struct hash_table *table = hash_create(system_pool, system_pool, 0, NULL, NULL);
	for (uintptr_t key : keys)
		hash_insert(table, (void *)key, (void *)key);

	for (auto _ : state) {
		for (uintptr_t key : keys)
			benchmark::DoNotOptimize(hash_lookup(table, (void *)key));
	}
	state.SetItemsProcessed(state.iterations() * keys.size());
	hash_destroy(&table);
}

void BM_HashInsertString(benchmark::State &state)
{
	// The table is given pointers into these strings, so the vector must stay unchanged until
	// hash_destroy.
	std::vector<std::string> keys = str_keys(state.range(0));

	for (auto _ : state) {
		struct hash_table *table = hash_create(system_pool, system_pool, 0, str_hash, str_cmp);
		for (std::string &key : keys)
			hash_insert(table, key.data(), key.data());
		benchmark::DoNotOptimize(table->size);
		hash_destroy(&table);
	}
	state.SetItemsProcessed(state.iterations() * keys.size());
}

// Lookups pass the same addresses that were inserted, so an equal string stored elsewhere is not
// tried.
void BM_HashLookupString(benchmark::State &state)
{
	std::vector<std::string> keys = str_keys(state.range(0));
	struct hash_table *table = hash_create(system_pool, system_pool, 0, str_hash, str_cmp);
	for (std::string &key : keys)
		hash_insert(table, key.data(), key.data());

	for (auto _ : state) {
		for (const std::string &key : keys)
			benchmark::DoNotOptimize(hash_lookup(table, key.c_str()));
	}
	state.SetItemsProcessed(state.iterations() * keys.size());
	hash_destroy(&table);
}

}

// second argument: 1 for an allocate-only node pool
BENCHMARK(BM_HashInsertInt)->ArgsProduct({ { 1 << 10, 1 << 16, 1 << 20 }, { 0, 1 } });
BENCHMARK(BM_HashLookupInt)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);
// No second argument here: nodes come from system_pool, which makes these runs comparable with the
// 0 case of BM_HashInsertInt.
BENCHMARK(BM_HashInsertString)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);
BENCHMARK(BM_HashLookupString)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);
