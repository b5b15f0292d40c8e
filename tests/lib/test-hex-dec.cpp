// Tests of fixed-width hexadecimal numbers: widths that cut or pad,
// decoding that refuses lower case and other bytes, and round trips.
#include "lib.h"
#include "hex-dec.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the fixed-width encoder and its decoder with tables, then feeds the output of one into
// the other. Both work on a given number of digits and not on a terminating NUL. The decoder has
// no separate error result: refused input gives 0, just as real zeros do.
struct dec2hex_case {
	uint64_t dec;
	size_t size;
	const char *expected;
};

TEST(HexDecTest, Dec2hex)
{
	// Digits are kept from the low end: 255 becomes "F" at width 1 and "00FF" at width 4.
	static const dec2hex_case cases[] = {
		{ 255, 4, "00FF" },
		{ 255, 1, "F" },
		{ 0, 3, "000" },
		{ 0xabcdef, 6, "ABCDEF" },
		{ 0x123456789abcdef0ULL, 8, "9ABCDEF0" },
		{ UINT64_MAX, 16, "FFFFFFFFFFFFFFFF" },
		{ 1, 20, "00000000000000000001" },
		{ 255, 0, "" },
	};
	for (const auto &c : cases) {
		// Must stay longer than the widest case, 20 digits, because buf[c.size] is read below.
		unsigned char buf[32];
		memset(buf, '#', sizeof(buf));
		dec2hex(buf, c.dec, c.size);
		EXPECT_EQ(std::string((const char *)buf, c.size), c.expected) << c.dec;
		// no NUL and nothing behind the digits
		EXPECT_EQ(buf[c.size], '#') << c.dec;
	}
}

struct hex2dec_case {
	const char *hex;
	size_t len;
	uint64_t expected;
};

TEST(HexDecTest, Hex2dec)
{
	static const hex2dec_case cases[] = {
		{ "1F", 2, 31 },
		{ "1f", 2, 0 },
		{ "1F00", 2, 31 },
		{ "00FF", 4, 255 },
		{ "", 0, 0 },
		{ "ZZ", 0, 0 },
		{ "12G", 3, 0 },
		{ "FFFFFFFFFFFFFFFF", 16, UINT64_MAX },
		{ "123456789ABCDEF0", 16, 0x123456789abcdef0ULL },
	};
	for (const auto &c : cases)
		EXPECT_EQ(hex2dec((const unsigned char *)c.hex, c.len), c.expected) << c.hex;
}

TEST(HexDecTest, RoundTrip)
{
	static const uint64_t values[] = { 0, 1, 0xdeadbeef, UINT64_MAX / 3, UINT64_MAX };
	for (uint64_t value : values) {
		unsigned char buf[16];
		dec2hex(buf, value, sizeof(buf));
		EXPECT_EQ(hex2dec(buf, sizeof(buf)), value);
	}
}

} // namespace
