// subaddress: :user and :detail of address tests over local parts with and without "+", under
// the match types and comparators; the parts' own extraction; the operand in the dump.
#include "lib.h"
#include "sieve-address.h"
#include "sieve-address-parts.h"
#include "ext-subaddress.h"

#include "sieve-fixture.h"
#include "sieve-validator-fixture.h"
#include "sieve-match-fixture.h"
#include "ext-relational-fixture.h"

#include <string>
#include <vector>

namespace {

// Each address header carries a different shape of local part: text on both sides of the plus, no
// plus, nothing after the plus, two pluses, and nothing before the plus. The cases pick a shape by
// naming its header.
const std::string message =
	"From: Joe <joe+spam@example.org>\n"
	"To: joe@example.org\n"
	"Cc: joe+@example.org\n"
	"Bcc: a+b+c@example.org\n"
	"Reply-To: +only@example.org\n"
	"Subject: parts\n"
	"\n"
	"Body.\n";

// The important distinction is between no detail and an empty detail. For "joe" in To, :detail
// yields no value, so neither "" nor the pattern "*", which would accept even an empty string, can
// match. For "joe+" in Cc, the detail exists and is empty, so it equals "". The plus itself
// belongs to neither part.
const std::vector<sieve_test_case> part_cases = {
	{ "user before plus", "address :user \"from\" \"joe\"", true },
	{ "user not whole local part", "address :user \"from\" \"joe+spam\"", false },
	{ "detail after plus", "address :detail \"from\" \"spam\"", true },
	{ "detail casemap", "address :detail \"from\" \"SPAM\"", true },
	{ "detail octet", "address :detail :comparator \"i;octet\" \"from\" \"SPAM\"", false },
	{ "user without plus", "address :user \"to\" \"joe\"", true },
	{ "no detail not empty", "address :detail \"to\" \"\"", false },
	{ "no detail matches nothing", "address :detail :matches \"to\" \"*\"", false },
	{ "empty detail", "address :detail \"cc\" \"\"", true },
	{ "empty detail user", "address :user \"cc\" \"joe\"", true },
	{ "first plus splits", "address :detail \"bcc\" \"b+c\"", true },
	{ "first plus user", "address :user \"bcc\" \"a\"", true },
	{ "empty user", "address :user \"reply-to\" \"\"", true },
	{ "detail of empty user", "address :detail \"reply-to\" \"only\"", true },
	{ "detail contains", "address :detail :contains \"from\" \"pa\"", true },
	{ "user matches", "address :user :matches [\"to\", \"from\"] \"j?e\"", true },
	{ "detail any header", "address :detail [\"to\", \"from\"] \"spam\"", true },
};

class Subaddress : public ::testing::TestWithParam<sieve_test_case> {};

TEST_P(Subaddress, Result)
{
	const sieve_test_case &c = GetParam();

	// Only subaddress has to be required, since i;octet and i;ascii-casemap are available to a
	// script without it.
	EXPECT_EQ(run_sieve_test(message, "\"subaddress\"", c.test), c.result ? 1 : 0) << c.test;
}

INSTANTIATE_TEST_SUITE_P(Cases, Subaddress, ::testing::ValuesIn(part_cases),
			 case_name<sieve_test_case>);

// NULL stands for "skipped".
struct extract_case {
	// May itself be NULL, for an address that has no local part.
	const char *local_part;
	const char *user;
	const char *detail;
};

// The split is at the first plus: "a+b+c" gives user "a" and detail "b+c". An empty local part
// still has a user, the empty string, but no detail. A NULL local part has neither.
const std::vector<extract_case> extract_cases = {
	{ "joe+spam", "joe", "spam" },
	{ "joe", "joe", NULL },
	{ "joe+", "joe", "" },
	{ "a+b+c", "a", "b+c" },
	{ "+x", "", "x" },
	{ "", "", NULL },
	{ NULL, NULL, NULL },
};

// Calls the two address parts directly, without compiling a script, so that NULL and "" can be
// told apart in the returned pointers.
TEST(SubaddressParts, Extraction)
{
	for (const extract_case &c : extract_cases) {
		// The empty initializer zeroes the fields that are not set below, so nothing left on the
		// stack from an earlier round can influence the extraction.
		struct sieve_address address = {};

		address.local_part = c.local_part;
		address.domain = "example.org";

		// Both parts are extracted before either one is checked. If they shared one result buffer,
		// the detail would overwrite the user and the comparison for "joe+spam" would fail.
		const char *user = user_address_part.extract_from(&address);
		const char *detail = detail_address_part.extract_from(&address);

		// Whether there is a result is checked separately from its text, so "" in place of NULL
		// counts as a failure. The texts are compared only when both sides have one. googletest
		// prints a NULL character pointer as (null), so the last row can be streamed too.
		EXPECT_EQ(user == NULL, c.user == NULL) << c.local_part;
		if (user != NULL && c.user != NULL) {
			EXPECT_STREQ(user, c.user);
		}
		EXPECT_EQ(detail == NULL, c.detail == NULL) << c.local_part;
		if (detail != NULL && c.detail != NULL) {
			EXPECT_STREQ(detail, c.detail);
		}
	}
}

const std::vector<script_case> error_cases = {
	{ "without require", "if address :user \"to\" \"a\" { }", false,
	  err_line(1, "unknown tagged argument ':user' for the address test "
		   "(reported only once at first occurence)") },
	{ "two address parts", "require \"subaddress\";\n"
	  "if address :user :detail \"to\" \"a\" { }", false,
	  err_line(2, "encountered duplicate ADDRESS-PART argument (:detail) for the address "
		   "test") },
};

class SubaddressErrors : public ::testing::TestWithParam<script_case> {};

TEST_P(SubaddressErrors, Messages)
{
	expect_compile_messages(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, SubaddressErrors, ::testing::ValuesIn(error_cases),
			 case_name<script_case>);

TEST(SubaddressDump, Operand)
{
	// Each part needs its own address test, because the two tags cannot be combined in one.
	compile_result compiled = compile_script(
		"require \"subaddress\";\nif anyof (address :user \"to\" \"a\", "
		"address :detail \"to\" \"b\") { }", true);

	ASSERT_TRUE(compiled.ok) << compiled.errors;

	std::string dump = dump_binary(compiled.sbin);

	EXPECT_NE(dump.find("address part: user"), std::string::npos) << dump;
	EXPECT_NE(dump.find("address part: detail"), std::string::npos) << dump;
}

} // namespace
