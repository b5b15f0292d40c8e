// Tests of base64: encoding and decoding tables, appending to what the buffer held,
// and decoding split at every point across calls, which must give the same bytes.
#include "lib.h"
#include "buffer.h"
#include "base64.h"
#include "data-stack-fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Drives the encoder and decoder with tables of exact results, then with generated binary data.
// The buffers come from the data stack pool, so the tests free none of them. The decoding table
// checks the return value, the amount of input consumed and the bytes appended together. The split
// test depends on all three, because it resumes at the reported position with the same output
// buffer.
class Base64Test : public data_stack_test {};

struct encode_case {
	// A std::string carries its length, which the last case needs because it begins with a NUL
	// byte.
	std::string plain;
	const char *encoded;
};

static const encode_case encode_cases[] = {
	{ "", "" },
	{ "a", "YQ==" },
	{ "ab", "YWI=" },
	{ "abc", "YWJj" },
	{ "f", "Zg==" },
	{ "fo", "Zm8=" },
	{ "foo", "Zm9v" },
	{ "foob", "Zm9vYg==" },
	{ "fooba", "Zm9vYmE=" },
	{ "foobar", "Zm9vYmFy" },
	{ "\xff\xfe\xfd", "//79" },
	{ std::string("\x00\x10\x83", 3), "ABCD" },
};

TEST_F(Base64Test, Encode)
{
	for (const auto &c : encode_cases) {
		buffer_t *dest = buffer_create_dynamic(pool_datastack_create(), 16);

		base64_encode(c.plain.data(), c.plain.size(), dest);
		EXPECT_EQ(contents(dest), c.encoded) << c.encoded;
	}
}

TEST_F(Base64Test, EncodeAppends)
{
	buffer_t *dest = buffer_create_dynamic(pool_datastack_create(), 16);

	buffer_append(dest, "x:", 2);
	base64_encode("ab", 2, dest);
	EXPECT_EQ(contents(dest), "x:YWI=");
}

struct decode_case {
	const char *input;
	int ret;
	// Characters consumed, skipped whitespace included: two groups around a CRLF give 4 + 2 + 4 =
	// 10, while "YQ== x" stops at the x, after 5.
	size_t pos;
	std::string output;
};

static const decode_case decode_cases[] = {
	// complete and padded encodings end with 0
	{ "YWJj\r\nYQ==", 0, 10, "abca" },
	{ "Zm9vYg==", 0, 8, "foob" },
	{ "Zm9vYmE=", 0, 8, "fooba" },
	{ "YQ==YWJj", 0, 4, "a" },
	{ "YQ==  \r\n", 0, 8, "a" },
	{ "YQ== x", 0, 5, "a" },
	// the bits behind the last decoded byte are ignored
	{ "YR==", 0, 4, "a" },
	{ "YWN=", 0, 4, "ac" },
	// out of whole groups: 1, and the caller continues at pos
	{ "", 1, 0, "" },
	{ "YW", 1, 0, "" },
	{ "Zm9vYmFy", 1, 8, "foobar" },
	{ "Zm9vYmFyYQ", 1, 8, "foobar" },
	{ " \tYWJj\n", 1, 7, "abc" },
	{ "YWJj\r\n", 1, 6, "abc" },
	// invalid characters: -1, the group holding them not consumed
	{ "YW\nJj", -1, 0, "" },
	{ "YWJj!WJj", -1, 4, "abc" },
	{ "YWJjY!Jj", -1, 4, "abc" },
	{ "YWJjYW!j", -1, 4, "abc" },
	{ "YWJjYWJ!", -1, 4, "abc" },
	{ "YQ=a", -1, 0, "" },
	{ "Y===", -1, 0, "" },
	{ "=QQQ", -1, 0, "" },
	{ "YWJj\xc3\xa9xx", -1, 4, "abc" },
};

TEST_F(Base64Test, Decode)
{
	for (const auto &c : decode_cases) {
		buffer_t *dest = buffer_create_dynamic(pool_datastack_create(), 16);
		// Larger than any expected position, so a call that does not set pos is noticed.
		size_t pos = 12345;

		EXPECT_EQ(base64_decode(c.input, strlen(c.input), &pos, dest), c.ret) << c.input;
		EXPECT_EQ(pos, c.pos) << c.input;
		EXPECT_EQ(contents(dest), c.output) << c.input;

		// Decoding appends, so the second run, without a position to fill in, needs an empty
		// buffer of its own.
		buffer_t *again = buffer_create_dynamic(pool_datastack_create(), 16);
		EXPECT_EQ(base64_decode(c.input, strlen(c.input), NULL, again), c.ret) << c.input;
		EXPECT_EQ(contents(again), c.output) << c.input;
	}
}

// Binary data with line breaks, decoded in two calls split at every point.
TEST_F(Base64Test, DecodeSplitAcrossCalls)
{
	// 200 bytes are 66 groups of three and two bytes over, so the text ends in a padded group and
	// a complete decode returns 0.
	std::string plain;
	for (unsigned int i = 0; i < 200; i++)
		plain += (char)(i * 7 + 3);

	buffer_t *encoded = buffer_create_dynamic(pool_datastack_create(), 512);
	base64_encode(plain.data(), plain.size(), encoded);
	std::string text = contents(encoded), wrapped;
	// 76 is a multiple of 4, so the line breaks fall between groups; inside a group whitespace is
	// invalid.
	for (size_t i = 0; i < text.size(); i += 76)
		wrapped += text.substr(i, 76) + "\r\n";

	for (size_t split = 0; split <= wrapped.size(); split++) {
		buffer_t *dest = buffer_create_dynamic(pool_datastack_create(), 256);
		size_t pos;

		int ret = base64_decode(wrapped.data(), split, &pos, dest);
		ASSERT_LE(pos, split);
		// The 268 encoded characters and three line breaks end at 274, so splits 274 to 276 finish
		// in the first call.
		if (ret == 0) {
			// the split lies behind the padded group
			EXPECT_EQ(contents(dest), plain) << split;
			continue;
		}
		ASSERT_EQ(ret, 1) << split;
		// Continues from pos, not split: a group cut by the split was not consumed and is decoded
		// again in full.
		std::string rest = wrapped.substr(pos);
		size_t pos2;
		ASSERT_EQ(base64_decode(rest.data(), rest.size(), &pos2, dest), 0) << split;
		EXPECT_EQ(pos2, rest.size()) << split;
		EXPECT_EQ(contents(dest), plain) << split;
	}
}

TEST_F(Base64Test, RoundTripAllLengths)
{
	std::string plain;
	// plain gains one byte at the end of a pass, so len is also its length.
	for (unsigned int len = 0; len < 260; len++) {
		buffer_t *encoded = buffer_create_dynamic(pool_datastack_create(), 512);
		buffer_t *decoded = buffer_create_dynamic(pool_datastack_create(), 512);
		size_t pos;

		base64_encode(plain.data(), plain.size(), encoded);
		ASSERT_EQ(encoded->used, (len + 2) / 3 * 4);
		int ret = base64_decode(encoded->data, encoded->used, &pos, decoded);
		// Whole groups of three need no padding, so the decoder cannot tell that the data is over
		// and returns 1.
		EXPECT_EQ(ret, len % 3 == 0 ? 1 : 0) << len;
		EXPECT_EQ(pos, encoded->used);
		EXPECT_EQ(contents(decoded), plain) << len;
		plain += (char)(255 - len);
	}
}

TEST_F(Base64Test, DecodeStr)
{
	EXPECT_EQ(contents(t_base64_decode_str("Zm9vYmFy")), "foobar");
	// The helper returns just the buffer, so an invalid character shows only as output that ends
	// early.
	EXPECT_EQ(contents(t_base64_decode_str("YWJj!WJj")), "abc");
	EXPECT_EQ(contents(t_base64_decode_str("YQ==YWJj")), "a");
	EXPECT_EQ(contents(t_base64_decode_str("")), "");
}

} // namespace
