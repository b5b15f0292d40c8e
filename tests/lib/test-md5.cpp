// Tests of MD5: known digests, updates in chunks of every size from unaligned addresses,
// and the context wiped by the final call.
#include "lib.h"
#include "hex-binary.h"
#include "md5.h"
#include "data-stack-fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// Digests are compared as hex text with a table of inputs and expected values. One test passes the
// whole table through the one-shot call; the other two drive init, update and final by hand, in
// that order.
class Md5Test : public data_stack_test {
protected:
	static std::string hex(const unsigned char digest[MD5_RESULTLEN])
	{
		return binary_to_hex(digest, MD5_RESULTLEN);
	}
};

struct md5_case {
	std::string input;
	const char *digest;
};

// Padding adds one byte and an 8-byte length: 55 + 9 fills a 64-byte block exactly, while 56 needs
// a second one.
static const md5_case md5_cases[] = {
	// the test suite of RFC 1321
	{ "", "d41d8cd98f00b204e9800998ecf8427e" },
	{ "a", "0cc175b9c0f1b6a831c399e269772661" },
	{ "abc", "900150983cd24fb0d6963f7d28e17f72" },
	{ "message digest", "f96b697d7cb7938d525a2f31aaf161d0" },
	{ "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b" },
	{ "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
	  "d174ab98d277d9f5a5611c2c9f419d9f" },
	{ "1234567890123456789012345678901234567890"
	  "1234567890123456789012345678901234567890",
	  "57edf4a22be3c955ac49da2e2107b67a" },
	// lengths around the padding and block boundaries
	{ std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65" },
	{ std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218" },
	{ std::string(63, 'a'), "b06521f39153d618550606be297466d5" },
	{ std::string(64, 'a'), "014842d480b571495a4a0363793f7367" },
	{ std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435" },
	{ std::string(1000, 'a'), "cabe45dcc9ae5b66ba86600cca6b8ba8" },
};

TEST_F(Md5Test, Digest)
{
	unsigned char digest[MD5_RESULTLEN];

	for (const auto &c : md5_cases) {
		md5_get_digest(c.input.data(), c.input.size(), digest);
		EXPECT_EQ(hex(digest), c.digest) << c.input.size();
	}
}

// Any chunk sizes, also from unaligned addresses, give the same digest.
TEST_F(Md5Test, UpdateInChunks)
{
	// Takes the last row, so a row added at the end of the table changes the input used here.
	const md5_case &c = md5_cases[N_ELEMENTS(md5_cases) - 1];
	// The extra leading byte shifts the data, so reading starts at offset 1.
	std::string unaligned = "x" + c.input;
	unsigned char digest[MD5_RESULTLEN];

	// Sizes up to 130 cover chunks below, equal to and beyond two 64-byte blocks. At 130, the 1000
	// bytes go in as 7 full chunks and one of 90.
	for (size_t chunk = 1; chunk <= 130; chunk++) {
		struct md5_context ctx;

		md5_init(&ctx);
		for (size_t pos = 1; pos < unaligned.size(); pos += chunk)
			md5_update(&ctx, unaligned.data() + pos,
				   std::min(chunk, unaligned.size() - pos));
		// An empty update must leave the digest unchanged.
		md5_update(&ctx, "", 0);
		md5_final(&ctx, digest);
		EXPECT_EQ(hex(digest), c.digest) << chunk;
	}
}

TEST_F(Md5Test, FinalWipesContext)
{
	struct md5_context ctx, zero;
	unsigned char digest[MD5_RESULTLEN];

	memset(&zero, 0, sizeof(zero));
	md5_init(&ctx);
	md5_update(&ctx, "message digest", 14);
	md5_final(&ctx, digest);
	EXPECT_EQ(hex(digest), "f96b697d7cb7938d525a2f31aaf161d0");
	// Compares the whole structure, so buffered input and running state must both be zero.
	EXPECT_EQ(memcmp(&ctx, &zero, sizeof(ctx)), 0);
}

} // namespace
