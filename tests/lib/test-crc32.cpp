// Tests of CRC-32: known check values, binary data, and a sum continued over chunks
// that must equal the sum over the whole data.
#include "lib.h"
#include "crc32.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The usual CRC-32 check values, complemented: no final inversion here.
struct crc_case {
	std::string input;
	uint32_t standard_crc;
};

static const crc_case crc_cases[] = {
	{ "", 0x00000000 },
	{ "a", 0xe8b7be43 },
	{ "123456789", 0xcbf43926 },
	{ "The quick brown fox jumps over the lazy dog", 0x414fa339 },
};

TEST(Crc32Test, CheckValues)
{
	for (const auto &c : crc_cases) {
		EXPECT_EQ(crc32_str(c.input.c_str()), ~c.standard_crc) << c.input;
		EXPECT_EQ(crc32_data(c.input.data(), c.input.size()), ~c.standard_crc) << c.input;
	}
	EXPECT_EQ(crc32_str("123456789"), 0x340bc6d9U);
	EXPECT_EQ(crc32_str(""), 0xffffffffU);
}

TEST(Crc32Test, BinaryData)
{
	unsigned char all[256];
	for (unsigned int i = 0; i < 256; i++)
		all[i] = i;
	EXPECT_EQ(crc32_data(all, sizeof(all)), ~0x29058c73U);
	// a text checksum stops at the NUL, data goes on
	EXPECT_EQ(crc32_str("a\0b"), crc32_str("a"));
	EXPECT_NE(crc32_data("a\0b", 3), crc32_str("a"));
}

TEST(Crc32Test, ContinuedInChunks)
{
	const std::string text = "The quick brown fox jumps over the lazy dog";

	EXPECT_EQ(crc32_str_more(crc32_str("1234"), "56789"), 0x340bc6d9U);
	for (size_t split = 0; split <= text.size(); split++) {
		uint32_t crc = crc32_data(text.data(), split);
		EXPECT_EQ(crc32_data_more(crc, text.data() + split, text.size() - split),
			  ~0x414fa339U) << split;
		EXPECT_EQ(crc32_str_more(crc, text.c_str() + split), ~0x414fa339U) << split;
	}
}

// Bit at a time, straight from the polynomial: what the tables must reproduce.
uint32_t crc32_bitwise(uint32_t crc, const unsigned char *p, size_t size)
{
	for (size_t i = 0; i < size; i++) {
		crc ^= p[i];
		for (int k = 0; k < 8; k++)
			crc = (crc & 1) != 0 ? 0xedb88320 ^ (crc >> 1) : crc >> 1;
	}
	return crc;
}

TEST(Crc32Test, EveryLengthAndAlignmentMatchesBitwise)
{
	std::string data(4096 + 16, '\0');
	uint32_t seed = 7;
	for (auto &c : data) {
		seed = seed * 1103515245 + 12345;
		c = (char)(seed >> 16);
	}
	const unsigned char *p = (const unsigned char *)data.data();

	for (size_t start = 0; start < 8; start++) {
		for (size_t len = 0; len <= 40; len++) {
			EXPECT_EQ(crc32_data(p + start, len), crc32_bitwise(0xffffffff, p + start, len))
				<< start << " " << len;
		}
	}
	EXPECT_EQ(crc32_data(p + 3, 4096), crc32_bitwise(0xffffffff, p + 3, 4096));
	EXPECT_EQ(crc32_data_more(0x12345678, p + 1, 1001), crc32_bitwise(0x12345678, p + 1, 1001));
}

} // namespace
