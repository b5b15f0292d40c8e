// Tests of hexadecimal text: encoding in both cases, decoding with its errors,
// and a round trip of every byte value.
#include "lib.h"
#include "buffer.h"
#include "hex-binary.h"
#include "data-stack-fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the hexadecimal encoder and decoder against fixed tables, then against each other. The
// decoder writes into a buffer taken from the data stack pool, a new one for each input, so no
// result depends on an earlier case. After a refused input the tests look at the bytes left in the
// buffer as well as at the return code.
class HexBinaryTest : public data_stack_test {};

TEST_F(HexBinaryTest, BinaryToHex)
{
	static const unsigned char data[] = { 0x00, 0x1f, 0xab, 0xff, 0x90 };
	EXPECT_STREQ(binary_to_hex(data, sizeof(data)), "001fabff90");
	EXPECT_STREQ(binary_to_hex_ucase(data, sizeof(data)), "001FABFF90");
	EXPECT_STREQ(binary_to_hex_case(data, 2, true), "001F");
	EXPECT_STREQ(binary_to_hex(data, 0), "");
}

struct hex_to_binary_case {
	const char *hex;
	int ret;
	std::string bytes;
};

TEST_F(HexBinaryTest, HexToBinary)
{
	// Bytes are stored as their digit pairs are read: "1f2" and "1fz0" return -1 but leave 0x1f
	// behind, while "0g" leaves nothing, since its first pair is already bad.
	static const hex_to_binary_case cases[] = {
		{ "1f", 0, "\x1f" },
		{ "1F", 0, "\x1f" },
		{ "00aBfF", 0, std::string("\x00\xab\xff", 3) },
		{ "", 0, "" },
		{ "1f2", -1, "\x1f" },
		{ "1fz0", -1, "\x1f" },
		{ "z0", -1, "" },
		{ "0g", -1, "" },
		{ "-1", -1, "" },
	};
	for (const auto &c : cases) {
		buffer_t *buf = buffer_create_dynamic(unsafe_data_stack_pool, 8);
		EXPECT_EQ(hex_to_binary(c.hex, buf), c.ret) << c.hex;
		EXPECT_EQ(contents(buf), c.bytes) << c.hex;
	}
}

TEST_F(HexBinaryTest, RoundTripAllBytes)
{
	unsigned char data[256];
	for (unsigned int i = 0; i < 256; i++)
		data[i] = (unsigned char)i;

	for (bool ucase : { false, true }) {
		buffer_t *buf = buffer_create_dynamic(unsafe_data_stack_pool, 16);
		ASSERT_EQ(hex_to_binary(binary_to_hex_case(data, sizeof(data), ucase), buf), 0);
		EXPECT_EQ(contents(buf), std::string((const char *)data, sizeof(data)));
	}
}

} // namespace
