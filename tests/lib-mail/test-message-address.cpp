// Tests of address-list parsing and writing: groups, routes, comments and broken input, the
// data-stack pool, and writing without a mailbox.
#include "lib.h"
#include "str.h"
#include "message-address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Parses address lists into linked entries and flattens each entry into one string, so that a
// whole list can be compared as a vector. Where a table row gives a written form, the same list
// goes through the writer as well. Entries live in the pool handed to the parser, so all
// comparisons come before that pool or data-stack frame is released.
const char *or_null(const char *s)
{
	return s == NULL ? "-" : s;
}

// One entry as "name|route|mailbox|domain", with "!" behind it when its
// syntax was invalid; "-" stands for NULL.
std::vector<std::string> entries(const struct message_address *addr)
{
	std::vector<std::string> result;

	for (; addr != NULL; addr = addr->next) {
		// A group starts with an entry that has only a mailbox, "-|-|G|-", and ends with one where
		// all four are NULL, "-|-|-|-". An empty domain differs from a NULL one: "joe" without
		// filling gives "-|-|joe|!".
		result.push_back(std::string(or_null(addr->name)) + "|" + or_null(addr->route) + "|" +
				 or_null(addr->mailbox) + "|" + or_null(addr->domain) +
				 (addr->invalid_syntax ? "!" : ""));
	}
	return result;
}

struct address_case {
	const char *input;
	// True puts words such as MISSING_DOMAIN in place of absent parts; false leaves the domain an
	// empty string.
	bool fill_missing;
	// Group markers are not counted: "G: a@b;, e@f" with a limit of 1 still gives the start, one
	// address and the end.
	unsigned int max_addresses;
	std::vector<std::string> entries;
	// NULL: the list is not written back
	const char *written;
};

// The largest unsigned value, so no list here reaches the limit.
const unsigned int ALL = (unsigned int)-1;

// Outside a group, junk behind an address ends the list: "a@b c@d, e@f" gives only a@b. Inside
// one, a broken address can be followed by good ones: "G: <a@b, c@d;" marks the first invalid and
// goes on after the comma. With a limit of 1, "a@b, (unterminated" never gets to the bad comment,
// so no invalid entry is added.
const address_case address_cases[] = {
	{ "Joe <joe@example>", true, ALL, { "Joe|-|joe|example" }, "Joe <joe@example>" },
	{ "joe@example (Joe)", true, ALL, { "Joe|-|joe|example" }, "Joe <joe@example>" },
	{ "joe (Joe) @ example . com", true, ALL, { "Joe|-|joe|example.com" }, NULL },
	{ "\"Joe Q\" <\"j q\"@example>", true, ALL, { "Joe Q|-|j q|example" }, NULL },
	{ "joe@[1.2.3.4]", true, ALL, { "-|-|joe|[1.2.3.4]" }, "joe@[1.2.3.4]" },
	{ "joe", true, ALL, { "-|-|joe|MISSING_DOMAIN!" }, "joe@MISSING_DOMAIN" },
	{ "joe", false, ALL, { "-|-|joe|!" }, "joe@" },
	{ "@example", true, ALL, { "-|-|MISSING_MAILBOX|MISSING_DOMAIN!" }, NULL },
	{ "Joe <>", true, ALL, { "Joe|-|MISSING_MAILBOX|SYNTAX_ERROR!" }, NULL },
	{ "<joe@example junk>", true, ALL, { "-|-|joe|SYNTAX_ERROR!" }, NULL },
	{ "<joe@example", true, ALL, { "-|-|joe|example" }, "joe@example" },
	{ "<joe", true, ALL, { "-|-|joe|MISSING_DOMAIN!" }, NULL },
	// routes
	{ "<@r1,@r2:joe@example>", true, ALL, { "-|@r1,@r2|joe|example" },
	  "<@r1,@r2:joe@example>" },
	{ "Joe <@r1 , ,@r2 : joe@example>", true, ALL, { "Joe|@r1,@r2|joe|example" },
	  "Joe <@r1,@r2:joe@example>" },
	{ "<@r1 joe@example>", true, ALL,
	  { "-|INVALID_ROUTE|MISSING_MAILBOX|SYNTAX_ERROR!" }, NULL },
	{ "<@[r1:joe@example>", true, ALL,
	  { "-|INVALID_ROUTE|MISSING_MAILBOX|SYNTAX_ERROR!" }, NULL },
	// lists
	{ "a@b, c@d", true, ALL, { "-|-|a|b", "-|-|c|d" }, "a@b, c@d" },
	{ "a@b, c@d", true, 1, { "-|-|a|b" }, "a@b" },
	{ "a@b,", true, ALL, { "-|-|a|b" }, NULL },
	{ "a@b, (unterminated", true, ALL,
	  { "-|-|a|b", "-|-|MISSING_MAILBOX|MISSING_DOMAIN!" }, NULL },
	{ "a@b, (unterminated", true, 1, { "-|-|a|b" }, NULL },
	{ "a@b c@d, e@f", true, ALL, { "-|-|a|b" }, NULL },
	{ "", true, ALL, {}, NULL },
	{ " (only a comment) ", true, ALL, {}, NULL },
	// groups
	{ "G: a@b, c@d;, e@f", true, ALL,
	  { "-|-|G|-", "-|-|a|b", "-|-|c|d", "-|-|-|-", "-|-|e|f" }, "G: a@b, c@d;, e@f" },
	{ "G:;", true, ALL, { "-|-|G|-", "-|-|-|-" }, "G: ;" },
	{ "x@y, G:;, H: a@b;", true, ALL,
	  { "-|-|x|y", "-|-|G|-", "-|-|-|-", "-|-|H|-", "-|-|a|b", "-|-|-|-" },
	  "x@y, G: ;, H: a@b;" },
	{ "G: a@b;, e@f", true, 1, { "-|-|G|-", "-|-|a|b", "-|-|-|-" }, "G: a@b;" },
	{ "Big Group: a@b", true, ALL, { "-|-|Big Group|-", "-|-|a|b", "-|-|-|-" }, NULL },
	{ "G: a@b,", true, ALL, { "-|-|G|-", "-|-|a|b", "-|-|-|-" }, NULL },
	{ "G:", true, ALL, { "-|-|G|-!", "-|-|-|-" }, NULL },
	{ "G: (bad", true, ALL, { "-|-|G|-", "-|-|-|-!" }, NULL },
	{ "G: a@b c; d@e", true, ALL, { "-|-|G|-", "-|-|a|b", "-|-|-|-!" }, NULL },
	{ "G: <a@b, c@d;", true, ALL,
	  { "-|-|G|-", "-|-|a|SYNTAX_ERROR!", "-|-|c|d", "-|-|-|-" }, NULL },
	{ "G: <a@b x>; d@e", true, ALL,
	  { "-|-|G|-", "-|-|a|SYNTAX_ERROR!", "-|-|-|-!" }, NULL },
	{ "G: a@b; (bad", true, ALL, { "-|-|G|-", "-|-|a|b", "-|-|-|-!" }, NULL },
	{ "G: a@b, (bad", true, ALL, { "-|-|G|-", "-|-|a|b", "-|-|-|-!" }, NULL },
};

TEST(message_address, parse_and_write)
{
	for (const auto &c : address_cases) {
		SCOPED_TRACE(c.input);
		// A new pool for each row; the entries and the written string both go with its unref.
		pool_t pool = pool_alloconly_create("message address test", 1024);
		struct message_address *addr =
			message_address_parse(pool, (const unsigned char *)c.input,
					      strlen(c.input), c.max_addresses, c.fill_missing);

		// Compares copies of the strings, so nothing refers to the pool afterwards.
		EXPECT_EQ(entries(addr), c.entries);
		if (c.written != NULL) {
			string_t *str = str_new(pool, 64);

			message_address_write(str, addr);
			EXPECT_STREQ(str_c(str), c.written);
		}
		pool_unref(&pool);
	}
}

TEST(message_address, data_stack_pool)
{
	const char *input = "Joe <joe@example>, G: a@b;";

	// The frame frees both the parsed list and the string at T_END, so the check has to be made
	// inside it.
	T_BEGIN {
		struct message_address *addr =
			message_address_parse(pool_datastack_create(),
					      (const unsigned char *)input, strlen(input),
					      ALL, true);
		string_t *str = t_str_new(64);

		message_address_write(str, addr);
		EXPECT_STREQ(str_c(str), "Joe <joe@example>, G: a@b;");
	} T_END;
}

TEST(message_address_death, write_needs_mailbox)
{
	struct message_address addr;

	// Leaves mailbox and next NULL. The domain set below keeps this from looking like the end of a
	// group, which has no mailbox either but is valid.
	memset(&addr, 0, sizeof(addr));
	addr.domain = "example";
	// Expects the assertion to stop a child process; the test itself goes on.
	EXPECT_DEATH({
		string_t *str = t_str_new(64);
		message_address_write(str, &addr);
	}, "assertion failed: \\(addr->mailbox != NULL\\)");
}

}
