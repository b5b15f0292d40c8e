// Tests of strings: the NUL kept behind the text, appending, formatting with %m and long
// results, inserting and deleting, constant strings and data-stack strings.
#include "lib.h"
#include "str.h"
#include "death-fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The string starts at 4 bytes in system_pool, small enough that a four-letter append already
// fills it. SetUp() and TearDown() give each test its own string and free it again.
class StrTest : public testing::Test {
protected:
	void SetUp() override { str = str_new(system_pool, 4); }
	void TearDown() override { str_free(&str); }

	string_t *str;
};

TEST_F(StrTest, NulGrowsTheStringWithoutCountingIt)
{
	// Four characters fill the initial size exactly, leaving no room for a NUL. str_c() then has
	// to grow the buffer, while str_len() stays at 4.
	str_append(str, "abcd");
	ASSERT_EQ(buffer_get_size(str), 4u);
	EXPECT_STREQ(str_c(str), "abcd");
	EXPECT_EQ(str_len(str), 4u);
	EXPECT_GT(buffer_get_size(str), 4u);

	// a NUL behind a truncation is put back
	str_truncate(str, 2);
	EXPECT_STREQ(str_c(str), "ab");
	// A length beyond the end changes nothing: 10 is above 2, so the text stays at 2 bytes.
	str_truncate(str, 10);
	EXPECT_EQ(str_len(str), 2u);
	char *modifiable = str_c_modifiable(str);
	modifiable[0] = 'X';
	EXPECT_STREQ(str_c(str), "Xb");
}

TEST_F(StrTest, Append)
{
	str_append(str, "ab");
	str_append_c(str, 'c');
	str_append_n(str, "defgh", 2);
	// The append stops at the NUL or the limit, whichever comes first: here "ij" goes in and "kl"
	// does not.
	str_append_n(str, "ij\0kl", 10);
	str_append_n(str, "zzz", 0);
	EXPECT_STREQ(str_c(str), "abcdeij");
	// Source and destination are the same string, so the copy has to survive the buffer growing
	// under it.
	str_append_str(str, str);
	EXPECT_STREQ(str_c(str), "abcdeijabcdeij");
	EXPECT_EQ(memcmp(str_data(str), "abcdeij", 7), 0);
}

TEST_F(StrTest, InsertAndDelete)
{
	str_append(str, "hello world");
	str_insert(str, 5, ",");
	EXPECT_STREQ(str_c(str), "hello, world");
	str_insert(str, 0, ">");
	EXPECT_STREQ(str_c(str), ">hello, world");
	str_delete(str, 0, 8);
	EXPECT_STREQ(str_c(str), "world");
	// The count is cut at the end of the text: from position 3 of "world" only "ld" goes.
	str_delete(str, 3, 100);
	EXPECT_STREQ(str_c(str), "wor");
}

TEST_F(StrTest, Equals)
{
	string_t *other = t_str_new(0);

	str_append(str, "same");
	str_append(other, "same");
	EXPECT_TRUE(str_equals(str, other));
	// The appended NUL counts as text, so lengths 4 and 5 differ although both read "same" as C
	// strings.
	str_append_c(other, 0);
	EXPECT_FALSE(str_equals(str, other));
}

TEST_F(StrTest, Printfa)
{
	static const struct {
		const char *prefix;
		const char *fmt;
		int arg;
		std::string expected;
	} cases[] = {
		{ "", "%d", 42, "42" },
		{ "x=", "%05d;", 7, "x=00007;" },
		{ "", "100%%", 0, "100%" },
		{ "a", "%m (%d)", 3, std::string("a") + strerror(ENOENT) + " (3)" },
		{ "", "%d%m%m", 1, std::string("1") + strerror(ENOENT) + strerror(ENOENT) },
	};

	for (const auto &c : cases) {
		str_truncate(str, 0);
		str_append(str, c.prefix);
		// Set right before the call, as the calls above may change errno and %m reads it.
		errno = ENOENT;
		str_printfa(str, c.fmt, c.arg);
		EXPECT_EQ(std::string(str_c(str)), c.expected) << c.fmt;
		EXPECT_EQ(str_len(str), c.expected.size());
	}
}

TEST_F(StrTest, PrintfaLongerThanTheReservation)
{
	// longer than the format plus 256 bytes: formatted a second time
	for (size_t len : { (size_t)255, (size_t)256, (size_t)257, (size_t)300, (size_t)100000 }) {
		std::string arg(len, 'q');

		// The result is len + 2 characters and the format has 4, so lengths 300 and 100000 pass 4
		// + 256 = 260.
		str_truncate(str, 0);
		str_append(str, "pre-");
		str_printfa(str, "<%s>", arg.c_str());
		EXPECT_EQ(std::string(str_c(str)), "pre-<" + arg + ">") << len;
	}
}

TEST(Str, ConstantStrings)
{
	static const char text[] = "constant";

	T_BEGIN {
		string_t *str = t_str_new_const(text, strlen(text));

		EXPECT_EQ(str_len(str), 8u);
		// the text itself, not a copy
		EXPECT_EQ(str_c(str), text);
		EXPECT_EQ(str_len(str), 8u);
	} T_END;
	// Byte 3 of the text is 's', not a NUL, so the given length does not end the string.
	EXPECT_DEATH((void)str_new_const(system_pool, "constant text", 3),
		     "assertion failed: \\(str\\[len\\] == '\\\\0'\\)");
}

TEST(Str, FreeWithoutData)
{
	string_t *str = str_new(system_pool, 3);

	str_append(str, "abc");
	// The text now belongs to the caller, who frees it with i_free(); the string handle is set to
	// NULL.
	char *text = str_free_without_data(&str);
	EXPECT_EQ(str, nullptr);
	EXPECT_STREQ(text, "abc");
	i_free(text);
}

TEST(Str, DataStackStringGrowsOnlyInItsFrame)
{
	// EXPECT_DEATH runs its statement in a child process, so the string here still holds "abcd"
	// when "efgh" is appended after the inner frame has closed.
	T_BEGIN {
		string_t *str = t_str_new(4);

		str_append(str, "abcd");
		EXPECT_DEATH(T_BEGIN { str_append(str, "more"); } T_END,
			     panic_re("pool_data_stack_realloc(): stack frame changed"));
		T_BEGIN {
			(void)t_malloc(100);
		} T_END;
		str_append(str, "efgh");
		EXPECT_STREQ(str_c(str), "abcdefgh");
	} T_END;
}

} // namespace
