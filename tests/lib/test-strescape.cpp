// Tests of backslash escaping: escaping, unescaping, round trips,
// and appending an unescaped text of a given size.
#include "lib.h"
#include "str.h"
#include "strescape.h"
#include "data-stack-fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class StrescapeTest : public data_stack_test {};

struct escape_case {
	const char *plain;
	const char *escaped;
};

// Escape reads the rows from plain to escaped and RoundTrip goes back again, so a new row has to
// hold in both directions.
static const escape_case escape_cases[] = {
	{ "a\"b", "a\\\"b" },
	{ "it's", "it\\'s" },
	{ "back\\slash", "back\\\\slash" },
	{ "\"'\\", "\\\"\\'\\\\" },
	{ "\\\\", "\\\\\\\\" },
	{ "", "" },
	{ "plain text", "plain text" },
};

TEST_F(StrescapeTest, Escape)
{
	for (const auto &c : escape_cases)
		EXPECT_STREQ(str_escape(c.plain), c.escaped) << c.plain;

	const char *plain = "nothing to do";
	// The pointers are compared: text with nothing to escape comes back as the same pointer, not
	// as a copy.
	EXPECT_EQ(str_escape(plain), plain);

	// special bytes far behind the start
	std::string longer = std::string(300, 'x') + "\"" + std::string(300, 'y');
	EXPECT_EQ(std::string(str_escape(longer.c_str())),
		  std::string(300, 'x') + "\\\"" + std::string(300, 'y'));
}

TEST_F(StrescapeTest, RoundTrip)
{
	for (const auto &c : escape_cases) {
		// str_unescape() writes into its argument, so it needs a writable copy;
		// str_append_unescaped() below reads a const source.
		char *copy = t_strdup_noconst(str_escape(c.plain));
		EXPECT_STREQ(str_unescape(copy), c.plain) << c.plain;

		string_t *dest = t_str_new(32);
		const char *escaped = str_escape(c.plain);
		str_append_unescaped(dest, escaped, strlen(escaped));
		EXPECT_STREQ(str_c(dest), c.plain) << c.plain;
	}
}

struct unescape_case {
	const char *src;
	// The two results differ where a lone backslash ends the source: in place it is kept, appended
	// it is dropped. With "a" and three backslashes, the first two give one and the third makes
	// the difference.
	const char *in_place;  // str_unescape()
	const char *appended;  // str_append_unescaped()
};

TEST_F(StrescapeTest, Unescape)
{
	static const unescape_case cases[] = {
		{ "\\\\", "\\", "\\" },
		{ "\\n", "n", "n" },
		{ "a\\bc", "abc", "abc" },
		{ "ab\\", "ab\\", "ab" },
		{ "\\", "\\", "" },
		{ "a\\\\\\", "a\\\\", "a\\" },
		{ "plain", "plain", "plain" },
		{ "", "", "" },
	};
	for (const auto &c : cases) {
		char *copy = t_strdup_noconst(c.src);
		EXPECT_EQ(str_unescape(copy), copy);
		EXPECT_STREQ(copy, c.in_place) << c.src;

		string_t *dest = t_str_new(16);
		// The ">" shows that the unescaped text goes behind what dest already holds.
		str_append(dest, ">");
		str_append_unescaped(dest, c.src, strlen(c.src));
		EXPECT_EQ(std::string(str_c(dest)), std::string(">") + c.appended) << c.src;
	}
}

TEST_F(StrescapeTest, AppendUnescapedHonoursSize)
{
	string_t *dest = t_str_new(16);
	// the size cuts the source between the backslash and its byte
	str_append_unescaped(dest, "ab\\cd", 3);
	EXPECT_STREQ(str_c(dest), "ab");

	str_truncate(dest, 0);
	str_append_unescaped(dest, "a\\\0b", 4);
	// The four source bytes are a, backslash, NUL and b. The size ends the source, not the NUL, so
	// three bytes result, and memcmp() is needed to look past the NUL.
	EXPECT_EQ(str_len(dest), 3U);
	EXPECT_EQ(memcmp(str_data(dest), "a\0b", 3), 0);
}

} // namespace
