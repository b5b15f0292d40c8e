// Tests of the address parts: header values matched as address lists by "all", "localpart" and
// "domain", odd and malformed addresses, and the messages of the address-part tags and of the
// address test's header check.
#include "lib.h"
#include "sieve-address.h"
#include "sieve-comparators.h"
#include "sieve-match-types.h"
#include "sieve-match.h"
#include "sieve-address-parts.h"

#include "sieve-fixture.h"
#include "sieve-validator-fixture.h"
#include "sieve-match-fixture.h"

#include <string>
#include <vector>

namespace {

// These short names keep the tables readable. The pointers refer to the library's own objects, so
// the tests exercise the real definitions.
const struct sieve_address_part *const all = &all_address_part;
const struct sieve_address_part *const localpart = &local_address_part;
const struct sieve_address_part *const domain = &domain_address_part;

struct extract_case {
	const char *name;
	const struct sieve_address_part *addrp;
	const char *local_part;
	const char *domain;
	// NULL means that the part gives no text at all, which differs from giving an empty text.
	const char *text;
};

// The "all" part still yields text for an incomplete address: "group" without a domain becomes
// "group@", and no local part gives an empty string. The other two parts yield NULL when their
// half is absent.
const std::vector<extract_case> extract_cases = {
	{ "all", all, "user", "example.org", "user@example.org" },
	{ "all without domain", all, "group", NULL, "group@" },
	{ "all without local part", all, NULL, NULL, "" },
	{ "localpart", localpart, "user", "example.org", "user" },
	{ "localpart absent", localpart, NULL, NULL, NULL },
	{ "domain", domain, "user", "example.org", "example.org" },
	{ "domain absent skips", domain, "group", NULL, NULL },
};

class AddressPartExtract : public ::testing::TestWithParam<extract_case> {};

TEST_P(AddressPartExtract, Text)
{
	const extract_case &c = GetParam();
	// The initializer is positional: the local part comes first, then the domain.
	struct sieve_address address = { c.local_part, c.domain };
	const char *text = c.addrp->extract_from(&address);

	// A NULL expectation is checked on the pointer, so an empty string cannot pass for an absent
	// part.
	if (c.text == NULL)
		EXPECT_EQ(text, nullptr);
	else
		EXPECT_STREQ(text, c.text);
}

INSTANTIATE_TEST_SUITE_P(Cases, AddressPartExtract, ::testing::ValuesIn(extract_cases),
			 case_name<extract_case>);

struct address_match_case {
	const char *name;
	const struct sieve_address_part *addrp;
	const struct sieve_match_type *mt;
	// The whole header value, which may hold several addresses, a group or text that does not
	// parse.
	std::string header;
	// One fitting key is enough, as the "second key" row shows.
	std::vector<std::string> keys;
	int result;
};

const struct sieve_match_type *const is = &is_match_type;
const struct sieve_match_type *const matches = &matches_match_type;

const std::vector<address_match_case> address_match_cases = {
	{ "all plain", all, is, "user@example.org", { "USER@example.org" }, 1 },
	{ "all display name", all, is, "\"Some One\" <user@example.org>", { "user@example.org" },
	  1 },
	{ "all never the display name", all, matches, "Some One <user@example.org>", { "*One*" },
	  0 },
	{ "localpart", localpart, is, "Some One <user@example.org>", { "user" }, 1 },
	{ "domain any case", domain, is, "user@Example.ORG", { "example.org" }, 1 },
	{ "second of two", all, is, "a@x.org, b@y.org", { "b@y.org" }, 1 },
	{ "second of two by domain", domain, is, "a@x.org, b@y.org", { "y.org" }, 1 },
	{ "no address fits", localpart, is, "a@x.org, b@y.org", { "c" }, 0 },
	{ "second key", localpart, is, "a@x.org", { "z", "a" }, 1 },
	{ "source route dropped", all, is, "<@relay.org:user@example.org>", { "user@example.org" },
	  1 },
	{ "comments dropped", all, is, "user(comment)@example.org (Some One)",
	  { "user@example.org" }, 1 },
	{ "group members", localpart, is, "team: a@x.org, b@y.org;", { "b" }, 1 },
	{ "group name as local part", localpart, is, "team: a@x.org;", { "team" }, 1 },
	{ "group start has no domain", domain, matches, "team:;", { "*" }, 0 },
	{ "empty group all", all, is, "undisclosed-recipients:;", { "undisclosed-recipients@" },
	  1 },

	// Malformed values: only "all" matches, and only the raw text.
	{ "malformed raw by all", all, is, "good@x.org, bad", { "good@x.org, bad" }, 1 },
	{ "malformed no address by all", all, is, "good@x.org, bad", { "good@x.org" }, 0 },
	{ "malformed never localpart", localpart, is, "good@x.org, bad", { "good" }, 0 },
	{ "malformed never domain", domain, is, "good@x.org, bad", { "x.org" }, 0 },
	{ "no domain raw", all, is, "joe", { "joe" }, 1 },
	{ "no domain localpart", localpart, is, "joe", { "joe" }, 0 },
	{ "empty value raw", all, is, "", { "" }, 1 },
	{ "empty value localpart", localpart, matches, "", { "*" }, 0 },
	{ "blank value raw", all, is, "  ", { "  " }, 1 },
};

class AddressMatch : public ::testing::TestWithParam<address_match_case> {};

TEST_P(AddressMatch, Result)
{
	const address_match_case &c = GetParam();
	// Owns the interpreter and the keys that the match context below is built from, so it has to
	// be declared first.
	match_env env;
	struct sieve_match_context *mctx =
		sieve_match_begin(env.interp, c.mt, &i_ascii_casemap_comparator, NULL,
				  env.keys(c.keys));

	// The return value is checked as a number, so a row expecting 0 does not accept an error code
	// in its place.
	EXPECT_EQ(sieve_address_match(c.addrp, mctx, c.header.c_str()), c.result);
}

INSTANTIATE_TEST_SUITE_P(Cases, AddressMatch, ::testing::ValuesIn(address_match_cases),
			 case_name<address_match_case>);

/* Messages of the address-part tags and the address test */

const std::vector<script_case> script_cases = {
	{ "every core part", "if address :all \"to\" \"x\" { }\n"
	  "if address :LOCALPART \"to\" \"x\" { }\nif address :domain \"to\" \"x\" { }\n", true,
	  "" },
	{ "all tags together", "if address :comparator \"i;octet\" :domain :matches "
	  "[\"from\", \"to\"] \"*\" { }\n", true, "" },
	{ "two parts", "if address :localpart :domain \"to\" \"x\" { }\n", false,
	  err_line(1, "encountered duplicate ADDRESS-PART argument (:domain) for the address "
		   "test") },
	{ "header not allowed", "if address \"subject\" \"x\" { }\n", false,
	  err_line(1, "specified header 'subject' is not allowed for the address test") },
	{ "header not allowed in list", "if address [\"to\",\n\"x-foo\"] \"x\" { }\n", false,
	  err_line(2, "specified header 'x-foo' is not allowed for the address test") },
	{ "header name cut", "if address \"" + std::string(100, 'h') + "\" \"x\" { }\n", false,
	  err_line(1, "specified header '" + std::string(61, 'h') +
		   "...' is not allowed for the address test") },
	{ "allowed header any case", "if address [\"X-Admin\", \"RESENT-REPLY-TO\", "
	  "\"registered-mail-reply-requested-by\", \"x-report-abuse-to\"] \"x\" { }\n", true, "" },
	{ "key list number", "if address \"to\" 5 { }\n", false,
	  err_line(1, "the address test expects a string list as argument 2 (key list), "
		   "but a number was found") },
	{ "header list number", "if address 5 \"x\" { }\n", false,
	  err_line(1, "the address test expects a string list as argument 1 (header list), "
		   "but a number was found") },
	{ "parts are not header tags", "if exists :all \"to\" { }\n", false,
	  err_line(1, "unknown tagged argument ':all' for the exists test "
		   "(reported only once at first occurence)") },
};

class AddressPartTag : public ::testing::TestWithParam<script_case> {};

// The row carries both the expected outcome and the exact messages, and the shared helper compares
// them after compiling.
TEST_P(AddressPartTag, Messages)
{
	expect_compile_messages(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, AddressPartTag, ::testing::ValuesIn(script_cases),
			 case_name<script_case>);

} // namespace
