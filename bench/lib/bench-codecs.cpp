// Benchmarks of the codecs: base64 decoding, MD5 and CRC-32 over a small block and a large one,
// and the canonical form of ASCII-heavy and mixed text, reported in bytes per second.
#include "lib.h"
#include "buffer.h"
#include "base64.h"
#include "crc32.h"
#include "md5.h"
#include "unichar.h"

#include <benchmark/benchmark.h>

#include <string>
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

// Text of size bytes built from words; one word in non_ascii_every is taken from the
// non-ASCII words (accented Latin, Greek, Cyrillic, CJK, Hangul, ligatures, symbols).
std::string text_data(size_t size, unsigned int non_ascii_every)
{
	static const char *const ascii_words[] = {
		"the", "message", "Subject:", "from", "search", "body", "and", "of", "Received",
		"filter", "mailbox", "12345", "to", "with", "a", "text/plain;", "charset", "it's",
	};
	static const char *const other_words[] = {
		"caf\xc3\xa9", "na\xc3\xafve", "\xc3\x9c" "bergr\xc3\xb6\xc3\x9f" "e", "\xce\xb1\xce\xb2\xce\xb3",
		"\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
		"\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4", "\xef\xac\x81le", "\xc2\xbd\xe2\x80\x94\xe2\x82\xac",
		"\xf0\x9f\x98\x80", "\xef\xbd\x81\xef\xbd\x82",
	};
	std::string text;
	uint32_t x = 2463534242U;

	text.reserve(size + 64);
	while (text.size() < size) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		if (x % non_ascii_every == 0)
			text += other_words[(x >> 8) % N_ELEMENTS(other_words)];
		else
			text += ascii_words[(x >> 8) % N_ELEMENTS(ascii_words)];
		text += (x >> 16) % 12 == 0 ? "\r\n" : " ";
	}
	text.resize(size);
	return text;
}

void BM_decomposed_titlecase(benchmark::State &state)
{
	std::string text = text_data(state.range(0), state.range(1));
	buffer_t *output = buffer_create_dynamic(system_pool, text.size() * 2);

	for (auto _ : state) {
		buffer_reset(output);
		benchmark::DoNotOptimize(uni_utf8_to_decomposed_titlecase(text.data(), text.size(), output));
		benchmark::DoNotOptimize(output->data);
	}
	state.SetBytesProcessed(state.iterations() * text.size());
	buffer_free(&output);
}

BENCHMARK(BM_base64_decode)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_md5)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_crc32)->Arg(4096)->Arg(1 << 20)->Arg(64 << 20);
// a 10 MB message: ASCII-heavy (one word in 50 non-ASCII) and mixed (one in 2)
BENCHMARK(BM_decomposed_titlecase)->ArgNames({ "size", "non_ascii_every" })
	->Args({ 10 << 20, 50 })->Args({ 10 << 20, 2 });

} // namespace
