// Tests of charset conversion to UTF-8: opening translations, converting across buffer
// boundaries, large and invalid input, and keeping or resetting state between calls.
#include "lib.h"
#include "buffer.h"
#include "charset-iconv.h"

#include <gtest/gtest.h>

#include <string>

namespace {

#define REPL "\xEF\xBF\xBD"

std::string buf_text(const buffer_t *buf)
{
	return std::string((const char *)buf->data, buf->used);
}

enum charset_flags flags_of(bool dtcase)
{
	return dtcase ? CHARSET_FLAG_DECOMP_TITLECASE : (enum charset_flags)0;
}

// Converts input in one call and returns the output, the result and the
// bytes consumed.
struct conversion {
	std::string output;
	enum charset_result result;
	size_t consumed;
};

conversion convert(struct charset_translation *t, const std::string &input)
{
	buffer_t *dest = buffer_create_dynamic(default_pool, 4);
	conversion conv;

	conv.consumed = input.size();
	conv.result = charset_to_utf8(t, (const unsigned char *)input.data(),
				      &conv.consumed, dest);
	conv.output = buf_text(dest);
	buffer_free(&dest);
	return conv;
}

TEST(charset_iconv, begin)
{
	struct charset_translation *t;

	ASSERT_EQ(charset_to_utf8_begin("iso-8859-1", (enum charset_flags)0, &t), 0);
	EXPECT_NE(t->cd, (iconv_t)-1);
	charset_to_utf8_end(&t);
	EXPECT_EQ(t, nullptr);

	// sources that are UTF-8 already need no handle
	ASSERT_EQ(charset_to_utf8_begin("US-ASCII", CHARSET_FLAG_DECOMP_TITLECASE, &t), 0);
	EXPECT_EQ(t->cd, (iconv_t)-1);
	EXPECT_EQ(t->flags, CHARSET_FLAG_DECOMP_TITLECASE);
	charset_to_utf8_end(&t);

	for (const char *name : { "x-unknown-charset", "" }) {
		t = NULL;
		EXPECT_EQ(charset_to_utf8_begin(name, (enum charset_flags)0, &t), -1) << name;
		EXPECT_EQ(t, nullptr);
	}
}

TEST(charset_iconv, convert)
{
	const struct {
		const char *charset;
		bool dtcase;
		std::string input;
		std::string output;
		enum charset_result result;
		size_t consumed;
	} cases[] = {
		{ "ISO-8859-1", false, "Caf\xe9", "Caf\xc3\xa9", CHARSET_RET_OK, 4 },
		{ "ISO-8859-1", true, "caf\xe9", "CAF\xc3\x89", CHARSET_RET_OK, 4 },
		{ "EUC-JP", false, "\xa4\xa2x", "\xe3\x81\x82x", CHARSET_RET_OK, 3 },
		// an invalid byte becomes one replacement and the rest is
		// still converted
		{ "windows-1252", false, "a\x81" "b\xe9", "a" REPL "b\xc3\xa9",
		  CHARSET_RET_INVALID_INPUT, 4 },
		{ "windows-1252", true, "a\x81" "b\xe9", "A" REPL "B\xc3\x89",
		  CHARSET_RET_INVALID_INPUT, 4 },
		{ "windows-1252", false, "a\x81\x81\x81" "b", "a" REPL "b",
		  CHARSET_RET_INVALID_INPUT, 5 },
		{ "windows-1252", false, "\x81", REPL, CHARSET_RET_INVALID_INPUT, 1 },
		// a character cut off by the end is left unconsumed
		{ "EUC-JP", false, "x\xa4", "x", CHARSET_RET_INCOMPLETE_INPUT, 1 },
		{ "UTF-16LE", false, std::string("a\0b", 3), "a", CHARSET_RET_INCOMPLETE_INPUT, 2 },
		{ "GB18030", true, "\x81\x30\x81", "", CHARSET_RET_INCOMPLETE_INPUT, 0 },
		// both: the cut-off character still wins, so it is not lost
		{ "windows-1252", false, "\x81" "a", REPL "a", CHARSET_RET_INVALID_INPUT, 2 },
		{ "EUC-JP", false, "\xff" "a\xa4", REPL "a", CHARSET_RET_INCOMPLETE_INPUT, 2 },
		// UTF-8 sources are validated, or case-folded
		{ "utf-8", false, "a\xc3\xa9", "a\xc3\xa9", CHARSET_RET_OK, 3 },
		{ "UTF8", true, "a\xc3\xa9", "A\xc3\x89", CHARSET_RET_OK, 3 },
		{ "ascii", false, "a\xff" "b", "a" REPL "b", CHARSET_RET_INVALID_INPUT, 3 },
		{ "ISO-8859-1", false, "", "", CHARSET_RET_OK, 0 },
	};

	for (const auto &c : cases) {
		struct charset_translation *t;

		SCOPED_TRACE(std::string(c.charset) + ": " + c.input);
		ASSERT_EQ(charset_to_utf8_begin(c.charset, flags_of(c.dtcase), &t), 0);
		conversion conv = convert(t, c.input);
		EXPECT_EQ(conv.output, c.output);
		EXPECT_EQ(conv.result, c.result);
		EXPECT_EQ(conv.consumed, c.consumed);
		charset_to_utf8_end(&t);
	}
}

// Long inputs outgrow the first output space and the titlecase area.
TEST(charset_iconv, large)
{
	for (bool dtcase : { false, true }) {
		struct charset_translation *t;
		std::string input(100000, '\xe9'), expected;

		input[50000] = '\x81';
		for (size_t i = 0; i < input.size(); i++)
			expected += i == 50000 ? REPL : dtcase ? "\xc3\x89" : "\xc3\xa9";
		ASSERT_EQ(charset_to_utf8_begin("windows-1252", flags_of(dtcase), &t), 0);
		conversion conv = convert(t, input);
		EXPECT_TRUE(conv.output == expected) << "dtcase " << dtcase;
		EXPECT_EQ(conv.result, CHARSET_RET_INVALID_INPUT);
		EXPECT_EQ(conv.consumed, input.size());
		charset_to_utf8_end(&t);
	}
}

// Every other byte invalid: each is replaced and the text between is kept.
TEST(charset_iconv, many_invalid)
{
	struct charset_translation *t;
	std::string input, expected;

	for (unsigned int i = 0; i < 50000; i++) {
		input += "\x81" "a";
		expected += REPL "a";
	}
	ASSERT_EQ(charset_to_utf8_begin("windows-1252", (enum charset_flags)0, &t), 0);
	conversion conv = convert(t, input);
	EXPECT_TRUE(conv.output == expected);
	EXPECT_EQ(conv.result, CHARSET_RET_INVALID_INPUT);
	EXPECT_EQ(conv.consumed, input.size());
	charset_to_utf8_end(&t);
}

// A translation keeps its shift state between calls until it is reset.
TEST(charset_iconv, state_and_reset)
{
	struct charset_translation *t;

	ASSERT_EQ(charset_to_utf8_begin("ISO-2022-JP", (enum charset_flags)0, &t), 0);
	// the escape switches to JIS X 0208; "$"" is HIRAGANA LETTER A
	EXPECT_EQ(convert(t, "\x1b$B$\"").output, "\xe3\x81\x82");
	EXPECT_EQ(convert(t, "$\"").output, "\xe3\x81\x82");
	charset_to_utf8_reset(t);
	EXPECT_EQ(convert(t, "$\"").output, "$\"");
	charset_to_utf8_end(&t);
}

}
