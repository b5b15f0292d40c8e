// Benchmarks of the codecs: base64 decoding, MD5 and CRC-32 over a small block and a large one,
// reported in bytes per second.
#include "lib.h"
#include "buffer.h"
#include "base64.h"
#include "crc32.h"
#include "md5.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

std::vector<unsigned char> test_data(size_t size)
{
	std::vector<unsigned char> data(size);
	uint32_t x = 2463534242U;

	for (auto &byte : data) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		byte = x & 0xff;
	}
	return data;
}

void BM_base64_decode(benchmark::State &state)
{
	const size_t size = state.range(0);
	std::vector<unsigned char> plain = test_data(size);
	buffer_t *encoded = buffer_create_dynamic(system_pool, size / 3 * 4 + 4);
	buffer_t *decoded = buffer_create_dynamic(system_pool, size);

	base64_encode(plain.data(), plain.size(), encoded);
	for (auto _ : state) {
		buffer_reset(decoded);
		size_t pos;
		benchmark::DoNotOptimize(base64_decode(encoded->data, encoded->used, &pos, decoded));
		benchmark::DoNotOptimize(decoded->data);
	}
	state.SetBytesProcessed(state.iterations() * encoded->used);
	buffer_free(&encoded);
	buffer_free(&decoded);
}

void BM_md5(benchmark::State &state)
{
	std::vector<unsigned char> data = test_data(state.range(0));
	unsigned char digest[MD5_RESULTLEN];

	for (auto _ : state) {
		md5_get_digest(data.data(), data.size(), digest);
		benchmark::DoNotOptimize(digest);
	}
	state.SetBytesProcessed(state.iterations() * data.size());
}

void BM_crc32(benchmark::State &state)
{
	std::vector<unsigned char> data = test_data(state.range(0));

	for (auto _ : state)
		benchmark::DoNotOptimize(crc32_data(data.data(), data.size()));
	state.SetBytesProcessed(state.iterations() * data.size());
}

BENCHMARK(BM_base64_decode)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_md5)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_crc32)->Arg(4096)->Arg(1 << 20);

} // namespace
