// regex: :regex through header and address tests under i;octet and i;ascii-casemap, the match
// values it records (groups keep their numbers, unset groups are empty), keys compiled once per
// match over several values, values read up to a NUL byte, and the compile errors.
#include "lib.h"
#include "sieve-interpreter.h"
#include "sieve-comparators.h"
#include "sieve-match-types.h"
#include "ext-regex-common.h"

#include "sieve-fixture.h"
#include "sieve-validator-fixture.h"
#include "sieve-match-fixture.h"
#include "ext-relational-fixture.h"

#include <ctime>
#include <string>
#include <vector>

namespace {

// The values are picked for the cases below: "RE:" in capitals tells the two comparators apart,
// ab12cd puts digits between letters for the anchoring cases, and alice+lists gives the local part
// a character that is special in a regex. There must be no X-None header, since one case relies on
// its absence.
const std::string message =
	"From: Alice <alice+lists@example.org>\n"
	"To: bob@example.net\n"
	"Subject: RE: hello\n"
	"X-Code: ab12cd\n"
	"\n"
	"Body.\n";

// Has to stay a macro for a string literal: the cases join it to the literals beside it at compile
// time, and its closing space separates the tag from the header name.
#define OCTET ":comparator \"i;octet\" "

// Backslashes pass through two layers of quoting. "\\\\+" in C++ is \\+ in the script, which the
// Sieve string syntax reduces to \+, a literal plus sign for the regex.
const std::vector<sieve_test_case> regex_cases = {
	{ "casemap default ignores case", "header :regex \"subject\" \"^re: (.*)$\"", true },
	{ "octet keeps case", "header :regex " OCTET "\"subject\" \"^re\"", false },
	{ "octet exact case", "header :regex " OCTET "\"subject\" \"^RE: h\"", true },
	{ "anchored whole value", "header :regex \"x-code\" \"^[a-z]+[0-9]+[a-z]+$\"", true },
	{ "anchors fail", "header :regex \"x-code\" \"^[0-9]+$\"", false },
	{ "unanchored finds inside", "header :regex \"x-code\" \"[0-9]{2}\"", true },
	{ "second key matches", "header :regex \"subject\" [\"^fw:\", \"hello$\"]", true },
	{ "no key matches", "header :regex \"subject\" [\"^fw:\", \"bye$\"]", false },
	{ "absent header", "header :regex \"x-none\" \".*\"", false },
	{ "address localpart", "address :regex :localpart \"from\" \"^alice\\\\+\"", true },
	{ "address domain", "address :regex :domain \"to\" \"\\\\.net$\"", true },
	{ "address all no match", "address :regex :all \"to\" \"^alice\"", false },
};

class Regex : public ::testing::TestWithParam<sieve_test_case> {};

TEST_P(Regex, Result)
{
	const sieve_test_case &c = GetParam();

	// Compared with 1 or 0 rather than as a truth value, so a run that returns some other number
	// fails the case instead of counting as a match.
	EXPECT_EQ(run_sieve_test(message, "\"regex\"", c.test), c.result ? 1 : 0) << c.test;
}

INSTANTIATE_TEST_SUITE_P(Cases, Regex, ::testing::ValuesIn(regex_cases),
			 case_name<sieve_test_case>);

/* Match values, through the match loop with recording on */

struct capture_case {
	const char *name;
	const struct sieve_comparator *cmp;
	std::vector<std::string> keys;
	std::vector<std::string> values;
	// What the loop returns: 1 for a match, 0 for none. A key that cannot be used still leads to 1
	// when a later key matches.
	int result;
	// ${0} on after the operation; a failed match leaves none.
	std::vector<std::string> captured;
};

const struct sieve_comparator *const octet = &i_octet_comparator;
const struct sieve_comparator *const casemap = &i_ascii_casemap_comparator;

// In "(a)(x)?(b)(y)?(c)" on "abc", groups 2 and 4 take no part, yet they hold empty places so that
// "b" stays ${3} and "c" stays ${5}. An unset group at the end gets no place: "(a)(b)?" on "a"
// leaves two entries, not three. The overlong key expands to 100 * 100 = 10000 terms, above the
// limit of 1024 named in error_cases. Values with a NUL need the explicit length 3, because a
// std::string built from the bare literal would end at the NUL.
const std::vector<capture_case> capture_cases = {
	{ "whole match and group", casemap, { "^re: (.*)$" }, { "RE: hello" }, 1,
	  { "RE: hello", "hello" } },
	{ "unset groups keep numbers", octet, { "(a)(x)?(b)(y)?(c)" }, { "abc" }, 1,
	  { "abc", "a", "", "b", "", "c" } },
	{ "trailing unset group adds nothing", octet, { "(a)(b)?" }, { "a" }, 1, { "a", "a" } },
	{ "match inside value", octet, { "[0-9]+" }, { "ab12cd" }, 1, { "12" } },
	{ "second value", octet, { "^x(.)" }, { "abc", "xyz" }, 1, { "xy", "y" } },
	{ "second key on second value", octet, { "^q", "z$" }, { "abc", "xyz" }, 1, { "z" } },
	{ "no match", octet, { "^q" }, { "abc", "xyz" }, 0, {} },
	{ "bad key never matches", octet, { "(", "b" }, { "abc" }, 1, { "b" } },
	// Keys a damaged binary may carry are refused as at compile time.
	{ "back-reference never matches", octet, { "(a)\\1", "b" }, { "aab" }, 1, { "b" } },
	{ "overlong expansion never matches", octet, { "(a{1,100}){1,100}", "b" }, { "ab" }, 1,
	  { "b" } },
	{ "anchors inside alternatives", octet, { "^b|c$" }, { "abc" }, 1, { "c" } },
	{ "value read up to NUL", octet, { "^a$" }, { std::string("a\0b", 3) }, 1, { "a" } },
	{ "text behind NUL unseen", octet, { "b" }, { std::string("a\0b", 3) }, 0, {} },
	{ "empty value", octet, { "^$" }, { "" }, 1, { "" } },
	{ "casemap ignores case", casemap, { "a" }, { "A" }, 1,
	  { "A" } },
};

class RegexCaptures : public ::testing::TestWithParam<capture_case> {};

TEST_P(RegexCaptures, MatchValues)
{
	const capture_case &c = GetParam();
	match_env env;

	(void)sieve_match_values_set_enabled(env.interp, true);
	// Recording has to be switched on before the loop runs; without that the match still succeeds
	// but leaves no values, as NothingRecordedWhenOff shows.
	EXPECT_EQ(match_values_loop(env, &regex_match_type, c.cmp, c.keys, c.values), c.result);
	EXPECT_EQ(env.match_values(), c.captured);
}

INSTANTIATE_TEST_SUITE_P(Cases, RegexCaptures, ::testing::ValuesIn(capture_cases),
			 case_name<capture_case>);

TEST(RegexCaptures, FailedMatchKeepsEarlierValues)
{
	// Both loops must share one environment, because the point is what the second leaves of the
	// values stored by the first.
	match_env env;

	(void)sieve_match_values_set_enabled(env.interp, true);
	EXPECT_EQ(match_values_loop(env, &regex_match_type, octet, { "(b)" }, { "abc" }), 1);
	EXPECT_EQ(match_values_loop(env, &regex_match_type, octet, { "(q)" }, { "abc" }), 0);
	// Two entries from the first call: "b" as the whole match and "b" as group 1. The failed "(q)"
	// must neither clear nor replace them.
	EXPECT_EQ(env.match_values(), (std::vector<std::string>{ "b", "b" }));
}

TEST(RegexCaptures, NothingRecordedWhenOff)
{
	match_env env;

	// Recording is not touched here, so this also pins down that a fresh environment starts with
	// it off. The match result must not depend on it.
	EXPECT_EQ(match_values_loop(env, &regex_match_type, octet, { "(b)" }, { "abc" }), 1);
	EXPECT_TRUE(env.match_values().empty());
}

TEST(RegexCaptures, OtherComparatorNeverMatches)
{
	match_env env;
	// Key and value are both "a", so the text would match and only the choice of comparator can
	// give 0. The compare pointer is NULL, so the comparator has to be turned down without calling
	// it.
	const struct sieve_comparator other = {
		.object = { "x-other", NULL, 0 },
		.flags = SIEVE_COMPARATOR_FLAG_EQUALITY,
		.compare = NULL
	};

	EXPECT_EQ(match_values_loop(env, &regex_match_type, &other, { "a" }, { "a" }), 0);
}

/* Compile errors */

const std::string req = "require \"regex\";\n";
const std::string req_num = "require [\"regex\", \"comparator-i;ascii-numeric\"];\n";

const std::vector<script_case> error_cases = {
	{ "numeric comparator", req_num +
	  "if header :regex :comparator \"i;ascii-numeric\" \"x\" \"1\" { }", false,
	  err_line(2, "regex match type only supports i;octet and i;ascii-casemap comparators") },
	{ "comparator written after", req_num +
	  "if header :comparator \"i;ascii-numeric\" :regex \"x\" \"1\" { }", false,
	  err_line(2, "regex match type only supports i;octet and i;ascii-casemap comparators") },
	{ "octet and casemap accepted", req +
	  "if anyof (header :regex :comparator \"i;octet\" \"x\" \"a\", "
	  "header :regex :comparator \"i;ascii-casemap\" \"x\" \"a\") { }", true, "" },
	{ "back-reference", req + "if header :regex \"x\" \"(a*)*\\\\1b\" { }", false,
	  err_line(2, "invalid regular expression for regex match: "
		   "back-reference \\1 is not supported") },
	{ "nested counted repeats", req +
	  "if header :regex \"x\" \"((a{1,100}){1,100}){1,100}\" { }", false,
	  err_line(2, "invalid regular expression for regex match: "
		   "its repeats expand to more than 1024 terms") },
	{ "counted repeats of a size in use", req +
	  "if header :regex \"x\" \"^[a-z0-9.]{1,64}@[a-z0-9-]{1,255}\\\\.[a-z]{2,6}$\" { }",
	  true, "" },
	{ "groups nested too deeply", req + "if header :regex \"x\" \"" +
	  std::string(40, '(') + "a" + std::string(40, ')') + "\" { }", false,
	  err_line(2, "invalid regular expression for regex match: "
		   "groups nested more than 32 deep") },
	{ "without require", "if header :regex \"x\" \"a\" { }", false,
	  err_line(1, "unknown tagged argument ':regex' for the header test "
		   "(reported only once at first occurence)") },
};

class RegexErrors : public ::testing::TestWithParam<script_case> {};

TEST_P(RegexErrors, Messages)
{
	expect_compile_messages(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, RegexErrors, ::testing::ValuesIn(error_cases),
			 case_name<script_case>);

// The platform's text follows the prefix, with its first letter in lower case.
TEST(RegexErrors, InvalidExpressions)
{
	const std::string prefix = "line 2: error: invalid regular expression for regex match: ";

	for (const char *key : { "(ab", "a[", "a{1,x}" }) {
		// The faulty key comes second, after a valid one, so the test fails if only the first key
		// of a list is checked at compile time.
		compile_result result = compile_script(
			req + "if header :regex \"x\" [\"ok\", \"" + key + "\"] { }", false);

		EXPECT_FALSE(result.ok) << key;
		ASSERT_EQ(result.errors.compare(0, prefix.size(), prefix), 0) << result.errors;
		// Leaves at least one character of platform text between the prefix and the closing ".\n",
		// so the index below reads real text. It is an ASSERT because going on without that would
		// be pointless.
		ASSERT_GT(result.errors.size(), prefix.size() + 2) << result.errors;
		char first = result.errors[prefix.size()];
		// Only capitals are ruled out; a text that begins with a digit or a sign is fine.
		EXPECT_FALSE(first >= 'A' && first <= 'Z') << result.errors;
		EXPECT_EQ(result.errors.substr(result.errors.size() - 2), ".\n");
	}
}

// Keys that make the platform's search quadratic or worse in the value's length are decided
// in one pass over a long header (before, these ran for minutes).
TEST(Regex, LongValuesStayCheap)
{
	const std::string long_message = "Subject: " + std::string(100000, 'a') + "!\n\nBody.\n";
	const std::string vars = "\"regex\", \"variables\"";

	// Each key ends in a letter that the value, 100000 times "a" and then "!", does not contain. A
	// backtracking search would try a huge number of ways to split the run before giving up.
	for (const char *key : { "(a|aa)*c", "(a+)+b", "(.*)(.*)(.*)(.*)(.*)x", "(a*){50}b" }) {
		SCOPED_TRACE(key);
		const std::string test = std::string("header :regex \"subject\" \"") + key + "\"";
		time_t start = time(NULL);

		EXPECT_EQ(run_sieve_test(long_message, "\"regex\"", test), 0);
		// Run again with variables declared, since scripts can then use ${1} and the like, and the
		// groups matter as well as the yes or no.
		EXPECT_EQ(run_sieve_test(long_message, vars, test), 0);
		// Covers both runs for one key. time() counts whole seconds, so the bound is coarse and
		// only meant to catch a blow-up.
		EXPECT_LE(time(NULL) - start, 5);
	}
	// The counterpart that must match, at the far end of the same long value: a search that was
	// cut short or refused would pass the loop above but not this.
	EXPECT_EQ(run_sieve_test(long_message, "\"regex\"",
				 "header :regex \"subject\" \"(a|aa)*!$\""), 1);
}

TEST(RegexDump, Operand)
{
	compile_result compiled = compile_script(req + "if header :regex \"x\" \"a\" { }", true);

	ASSERT_TRUE(compiled.ok) << compiled.errors;

	std::string dump = dump_binary(compiled.sbin);

	EXPECT_NE(dump.find("match type: regex"), std::string::npos) << dump;
}

} // namespace
