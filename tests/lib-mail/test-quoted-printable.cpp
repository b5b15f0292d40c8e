// Tests of quoted-printable decoding, for bodies and for the Q encoding of encoded words,
// including soft breaks and broken escapes.
#include "lib.h"
#include "buffer.h"
#include "quoted-printable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(quoted_printable, decode)
{
	const struct {
		std::string input;
		// with a position asked for
		std::string output;
		size_t pos;
		// without
		std::string output_nopos;
	} cases[] = {
		{ "a=3Db_c=\r\nd", "a=b_cd", 11, "a=b_cd" },
		{ "=41=4a=4A", "AJJ", 9, "AJJ" },
		{ "soft=\nbreak", "softbreak", 11, "softbreak" },
		// not escapes: the "=" is an ordinary byte
		{ "a=zzb", "a=zzb", 5, "a=zzb" },
		{ "a=4zb", "a=4zb", 5, "a=4zb" },
		{ "a=\rb", "a=\rb", 4, "a=\rb" },
		{ "==41", "=A", 4, "=A" },
		// cut off by the end: waits for more, or is copied
		{ "abc=", "abc", 3, "abc=" },
		{ "abc=4", "abc", 3, "abc=4" },
		{ "abc=\r", "abc", 3, "abc=\r" },
		{ "=", "", 0, "=" },
		{ "x=\n", "x", 3, "x" },
		{ "", "", 0, "" },
		{ std::string("\0=00", 4), std::string("\0\0", 2), 4, std::string("\0\0", 2) },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.input);
		const unsigned char *src = (const unsigned char *)c.input.data();
		buffer_t *dest = buffer_create_dynamic(default_pool, 16);
		size_t pos = 12345;

		quoted_printable_decode(src, c.input.size(), &pos, dest);
		EXPECT_EQ(std::string((const char *)dest->data, dest->used), c.output);
		EXPECT_EQ(pos, c.pos);

		buffer_reset(dest);
		quoted_printable_decode(src, c.input.size(), NULL, dest);
		EXPECT_EQ(std::string((const char *)dest->data, dest->used), c.output_nopos);
		buffer_free(&dest);
	}
}

TEST(quoted_printable, q_decode)
{
	const struct {
		const char *input;
		const char *output;
	} cases[] = {
		{ "Caf=E9_au_lait", "Caf\xe9 au lait" },
		{ "a_=5F_", "a _ " },
		{ "=_x", "= x" },
		{ "=_", "=_" },
		{ "end=4", "end=4" },
	};

	for (const auto &c : cases) {
		buffer_t *dest = buffer_create_dynamic(default_pool, 16);

		quoted_printable_q_decode((const unsigned char *)c.input, strlen(c.input), dest);
		EXPECT_EQ(std::string((const char *)dest->data, dest->used), c.output) << c.input;
		buffer_free(&dest);
	}
}

}
