// Tests of IMAP quoting: quoted strings or literals as the text needs, lengths and NIL,
// quoting into a pool, and double-quoted output.
#include "lib.h"
#include "str.h"
#include "imap-quote.h"
#include "imap-fixture.h"

#include <string>

namespace {

class ImapQuoteTest : public ImapTest {};

struct quote_case {
	std::string value;
	bool compress_lwsp;
	std::string quoted;
};

TEST_F(ImapQuoteTest, QuotedOrLiteral)
{
	static const quote_case cases[] = {
		{ "", false, "\"\"" },
		{ "abc", false, "\"abc\"" },
		// '"' and '\' are never escaped: the value becomes a literal
		{ "ab\"cd", false, "{5}\r\nab\"cd" },
		{ "a\\b", false, "{3}\r\na\\b" },
		{ "\xc3\xa4", false, "{2}\r\n\xc3\xa4" },
		{ std::string("a\0b", 3), false, "{3}\r\na\x80" "b" },
		// the literal's size counts what is written
		{ "\"a\r\nb", false, "{3}\r\n\"ab" },
		{ "\"  a  ", true, "{4}\r\n\" a " },
		// line breaks go, tabs become spaces, other controls stay
		{ "a\r\n b", false, "\"a b\"" },
		{ "a\tb", false, "\"a b\"" },
		{ "a\x01z", false, "\"a\x01z\"" },
		{ "  a   b ", false, "\"  a   b \"" },
		{ "  a   b ", true, "\"a b \"" },
		{ "a \r\n\t b", true, "\"a b\"" },
		{ " \r\n\t a", true, "\"a\"" },
		{ "\r\n", true, "\"\"" },
	};
	for (const auto &c : cases) {
		string_t *str = t_str_new(64);
		str_append(str, "x ");
		imap_quote_append(str, (const unsigned char *)c.value.data(),
				  c.value.size(), c.compress_lwsp);
		EXPECT_EQ(std::string(str_c(str), str_len(str)), "x " + c.quoted)
			<< c.value;
	}
}

TEST_F(ImapQuoteTest, LengthAndNil)
{
	string_t *str = t_str_new(64);

	imap_quote_append(str, NULL, 5, false);
	EXPECT_STREQ(str_c(str), "NIL");

	str_truncate(str, 0);
	imap_quote_append(str, (const unsigned char *)"abcdef", 3, false);
	EXPECT_STREQ(str_c(str), "\"abc\"");

	str_truncate(str, 0);
	imap_quote_append_string(str, "a  b", true);
	EXPECT_STREQ(str_c(str), "\"a b\"");
}

TEST_F(ImapQuoteTest, QuoteIntoPool)
{
	pool_t pool = pool_alloconly_create("quote test", 256);

	EXPECT_STREQ(imap_quote(pool, NULL, 0), "NIL");
	EXPECT_STREQ(imap_quote(pool, (const unsigned char *)"  a  b", (unsigned int)-1),
		     "\"a b\"");
	EXPECT_STREQ(imap_quote(pool, (const unsigned char *)"a\"b", 3),
		     "{3}\r\na\"b");
	pool_unref(&pool);

	// a data-stack pool's result lives in the caller's frame
	const char *ret = imap_quote(pool_datastack_create(),
				     (const unsigned char *)"data stack", 10);
	EXPECT_STREQ(ret, "\"data stack\"");
}

TEST_F(ImapQuoteTest, DoubleQuoted)
{
	string_t *str = t_str_new(64);

	imap_dquote_append(str, "a\"b\\c\xc3\xa4" "d");
	EXPECT_STREQ(str_c(str), "\"a\\\"b\\\\cd\"");

	str_truncate(str, 0);
	imap_dquote_append(str, "");
	EXPECT_STREQ(str_c(str), "\"\"");
}

} // namespace
