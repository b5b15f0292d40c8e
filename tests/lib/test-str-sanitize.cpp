// Tests of sanitizing text for logs: control bytes replaced, long text cut with "...",
// the result never longer than the limit, and clean text returned as it is.
#include "lib.h"
#include "str.h"
#include "str-sanitize.h"
#include "data-stack-fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class StrSanitizeTest : public data_stack_test {};

struct sanitize_case {
	const char *src;
	size_t max_len;
	const char *expected;
	bool same_pointer;
};

TEST_F(StrSanitizeTest, Sanitize)
{
	static const sanitize_case cases[] = {
		{ "abcdefghijklmnopqrst", 10, "abcdefg...", false },
		{ "abcdefghij", 10, "abcdefghij", true },
		{ "abcdefghijk", 10, "abcdefg...", false },
		{ "short", 10, "short", true },
		{ "", 10, "", true },
		{ "a\tb", 10, "a?b", false },
		{ "\r\n", 10, "??", false },
		{ "a\x7f" "b", 10, "a\x7f" "b", true },
		// the high half counts too: 0x80-0x9f are control bytes
		{ "x\x85y\xe4z", 10, "x?y\xe4z", false },
		{ "a\tbcdefghijklmnop", 10, "a?bcdef...", false },
		{ "abcdefghi\tklmnop", 10, "abcdefg...", false },
		// a control byte beyond max_len only makes the text too long
		{ "abc\t", 3, "...", false },
		{ "abcd", 4, "abcd", true },
		{ "abcde", 4, "a...", false },
		{ "abcd", 3, "...", false },
		// too short for "...": the limit still holds
		{ "abc", 2, "..", false },
		{ "abc", 0, "", false },
	};
	for (const auto &c : cases) {
		const char *ret = str_sanitize(c.src, c.max_len);
		EXPECT_STREQ(ret, c.expected) << c.src << " " << c.max_len;
		EXPECT_EQ(ret == c.src, c.same_pointer) << c.src << " " << c.max_len;
		EXPECT_LE(strlen(ret), c.max_len);
	}
	EXPECT_EQ(str_sanitize(NULL, 10), nullptr);
}

TEST_F(StrSanitizeTest, LongLimit)
{
	std::string src(1000, 'a');
	src[500] = '\n';
	std::string expected = src.substr(0, 997) + "...";
	expected[500] = '?';
	EXPECT_EQ(std::string(str_sanitize(src.c_str(), 1000)), src.substr(0, 500) + "?" + src.substr(501));
	EXPECT_EQ(std::string(str_sanitize((src + "b").c_str(), 1000)), expected);
}

struct append_case {
	const char *src;
	size_t max_len;
	const char *expected;
};

TEST_F(StrSanitizeTest, AppendKeepsWhatDestHeld)
{
	static const append_case cases[] = {
		{ "a\tb", 10, "prefix:a?b" },
		{ "abcdefghijkl", 10, "prefix:abcdefg..." },
		{ "abc", 3, "prefix:abc" },
		{ "abcd", 3, "prefix:..." },
		{ "abcdef", 2, "prefix:.." },
		{ "abcdef", 0, "prefix:" },
	};
	for (const auto &c : cases) {
		string_t *dest = t_str_new(16);
		str_append(dest, "prefix:");
		str_sanitize_append(dest, c.src, c.max_len);
		EXPECT_STREQ(str_c(dest), c.expected) << c.src << " " << c.max_len;
	}
}

TEST_F(StrSanitizeTest, SkipStart)
{
	EXPECT_EQ(str_sanitize_skip_start("abc\tdef", 10), 3U);
	EXPECT_EQ(str_sanitize_skip_start("abcdef", 4), 4U);
	EXPECT_EQ(str_sanitize_skip_start("ab", 10), 2U);
	EXPECT_EQ(str_sanitize_skip_start("\x9f", 10), 0U);
}

} // namespace
