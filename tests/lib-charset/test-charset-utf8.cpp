// Tests of the UTF-8 helpers: recognising UTF-8 charset names, and copying UTF-8 input
// through to UTF-8 with invalid bytes replaced.
#include "lib.h"
#include "buffer.h"
#include "charset-utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs tables of inputs through the charset helpers and compares the output bytes and result codes
// with the expected ones. The first test covers name matching, the second the direct UTF-8 copy,
// and the third the string call that takes a charset name. The latter two give each row a fresh
// buffer, so no output carries over.
#define REPL "\xEF\xBF\xBD"

// Takes the length from used, so NULs inside the output take part in the comparison.
std::string buf_text(const buffer_t *buf)
{
	return std::string((const char *)buf->data, buf->used);
}

TEST(charset_utf8, is_utf8)
{
	const struct {
		const char *name;
		bool utf8;
	} cases[] = {
		{ "us-ascii", true }, { "US-ASCII", true }, { "ascii", true },
		{ "UTF-8", true }, { "utf-8", true }, { "UTF8", true }, { "Utf8", true },
		{ "utf-16", false }, { "iso-8859-1", false }, { "utf-8 ", false },
		{ "", false },
	};

	for (const auto &c : cases)
		EXPECT_EQ(charset_is_utf8(c.name), c.utf8) << c.name;
}

// In the last row the NUL cuts off \xc3 and leaves \xa9 without a lead byte, so both are replaced:
// 3 + 1 + 3 + 1 bytes make the 8. The literals are split before b because b is a hex digit and
// would extend the escape.
TEST(charset_utf8, utf8_to_utf8)
{
	const struct {
		std::string input;
		bool dtcase;
		std::string output;
		enum charset_result result;
	} cases[] = {
		{ "caf\xc3\xa9", false, "caf\xc3\xa9", CHARSET_RET_OK },
		{ "caf\xc3\xa9", true, "CAF\xc3\x89", CHARSET_RET_OK },
		{ "", true, "", CHARSET_RET_OK },
		// one replacement for a run of bad bytes, and the rest follows
		{ "a\xff\xfe" "b", false, "a" REPL "b", CHARSET_RET_INVALID_INPUT },
		{ "a\xff\xfe" "b", true, "A" REPL "B", CHARSET_RET_INVALID_INPUT },
		{ "ab\xc3", false, "ab" REPL, CHARSET_RET_INVALID_INPUT },
		// NULs neither stop the text nor vanish
		{ std::string("a\0b", 3), true, std::string("A\0B", 3), CHARSET_RET_OK },
		{ std::string("\0\0x\0", 4), true, std::string("\0\0X\0", 4), CHARSET_RET_OK },
		{ std::string("a\0b", 3), false, std::string("a\0b", 3), CHARSET_RET_OK },
		{ std::string("\xc3\0\xa9x", 4), true, std::string(REPL "\0" REPL "X", 8),
		  CHARSET_RET_INVALID_INPUT },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.input);
		buffer_t *dest = buffer_create_dynamic(default_pool, 16);
		enum charset_flags flags = c.dtcase ? CHARSET_FLAG_DECOMP_TITLECASE :
			(enum charset_flags)0;

		EXPECT_EQ(charset_utf8_to_utf8(flags, (const unsigned char *)c.input.data(),
					       c.input.size(), dest), c.result);
		EXPECT_EQ(buf_text(dest), c.output);
		buffer_free(&dest);
	}
}

// The return value and the result are separate: a truncated character still returns 0 with an
// invalid-input result, while an unknown charset returns -1.
TEST(charset_utf8, to_utf8_str)
{
	const struct {
		const char *charset;
		const char *input;
		bool dtcase;
		int ret;
		const char *output;
		enum charset_result result;
	} cases[] = {
		{ "ISO-8859-1", "Caf\xe9", false, 0, "Caf\xc3\xa9", CHARSET_RET_OK },
		{ "ISO-8859-1", "caf\xe9", true, 0, "CAF\xc3\x89", CHARSET_RET_OK },
		{ "utf-8", "x\xc3\xa9", true, 0, "X\xc3\x89", CHARSET_RET_OK },
		{ "utf-8", "x\xc3", false, 0, "x" REPL, CHARSET_RET_INVALID_INPUT },
		{ "x-unknown-charset", "abc", false, -1, "", CHARSET_RET_OK },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.input);
		buffer_t *dest = buffer_create_dynamic(default_pool, 16);
		// Set beforehand so that the unknown-charset row has a defined value to compare.
		enum charset_result result = CHARSET_RET_OK;
		enum charset_flags flags = c.dtcase ? CHARSET_FLAG_DECOMP_TITLECASE :
			(enum charset_flags)0;

		EXPECT_EQ(charset_to_utf8_str(c.charset, flags, c.input, dest, &result), c.ret);
		EXPECT_EQ(result, c.result);
		EXPECT_EQ(buf_text(dest), c.output);
		buffer_free(&dest);
	}
}

}
