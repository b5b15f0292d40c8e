// relational: :value and :count with every relation under i;ascii-numeric and i;ascii-casemap,
// through header and address tests against a message; the relation errors; the dump of the
// concrete match type.
#include "lib.h"
#include "sieve-binary.h"

#include "sieve-fixture.h"
#include "sieve-validator-fixture.h"
#include "sieve-match-fixture.h"
#include "ext-relational-fixture.h"

#include <string>
#include <vector>

namespace {

// The tables below count on these exact headers: one X-Num of 10, X-Tag twice with b and d, three
// addresses in To, and no X-None at all. Adding or removing a header with one of these names
// changes the expected counts and comparisons.
const std::string message =
	"From: Alice <alice@example.org>\n"
	"To: one@example.org, two@example.org, three@example.org\n"
	"Subject: numbers\n"
	"X-Num: 10\n"
	"X-Tag: b\n"
	"X-Tag: d\n"
	"\n"
	"Body.\n";

// Both names are needed: the numeric comparator is an optional one that a script has to require,
// while i;ascii-casemap, the default, needs no entry here.
const std::string caps = "\"relational\", \"comparator-i;ascii-numeric\"";

// A macro rather than a constant, so that it joins the neighbouring string literals at compile
// time. The trailing space separates the comparator name from the header name that follows it. A
// case that leaves NUM out runs under the default comparator, i;ascii-casemap.
#define NUM ":comparator \"i;ascii-numeric\" "

// The same data can give opposite results under the two comparators. X-Num 10 against "9" is
// greater as a number, but as text "1" sorts before "9", so :value "gt" is false and "lt" is true.
// One matching pair of value and key is enough: with b and d against "a" and "c", b < c makes "lt"
// true, while neither is greater than "d" or "e". An absent header offers :value nothing to
// compare, so even "ne" is false, whereas :count still compares the number 0.
const std::vector<sieve_test_case> rel_cases = {
	// :value under i;ascii-numeric: 10 against 9, 10 and 11
	{ "value gt numeric", "header :value \"gt\" " NUM "\"x-num\" \"9\"", true },
	{ "value gt numeric equal", "header :value \"gt\" " NUM "\"x-num\" \"10\"", false },
	{ "value ge numeric equal", "header :value \"ge\" " NUM "\"x-num\" \"10\"", true },
	{ "value ge numeric above", "header :value \"ge\" " NUM "\"x-num\" \"11\"", false },
	{ "value lt numeric", "header :value \"lt\" " NUM "\"x-num\" \"11\"", true },
	{ "value lt numeric equal", "header :value \"lt\" " NUM "\"x-num\" \"10\"", false },
	{ "value le numeric equal", "header :value \"le\" " NUM "\"x-num\" \"010\"", true },
	{ "value le numeric below", "header :value \"le\" " NUM "\"x-num\" \"9\"", false },
	{ "value eq numeric zeros", "header :value \"eq\" " NUM "\"x-num\" \"0010\"", true },
	{ "value eq numeric other", "header :value \"eq\" " NUM "\"x-num\" \"1\"", false },
	{ "value ne numeric", "header :value \"ne\" " NUM "\"x-num\" \"9\"", true },
	{ "value ne numeric equal", "header :value \"ne\" " NUM "\"x-num\" \"10\"", false },
	// the same values compared as text
	{ "value gt casemap textual", "header :value \"gt\" \"x-num\" \"9\"", false },
	{ "value lt casemap textual", "header :value \"lt\" \"x-num\" \"9\"", true },
	{ "value eq casemap case", "header :value \"eq\" \"subject\" \"NUMBERS\"", true },
	{ "value ne casemap", "header :value \"ne\" \"subject\" \"numbers\"", false },
	// each value against each key
	{ "value any value", "header :value \"gt\" \"x-tag\" \"c\"", true },
	{ "value any key", "header :value \"lt\" \"x-tag\" [\"a\", \"c\"]", true },
	{ "value no pair", "header :value \"gt\" \"x-tag\" [\"d\", \"e\"]", false },
	{ "value absent header", "header :value \"ne\" \"x-none\" \"a\"", false },
	{ "value address part", "address :value \"lt\" :localpart \"from\" \"bob\"", true },

	// :count: X-Tag twice, To three addresses, X-None never
	{ "count eq numeric", "header :count \"eq\" " NUM "\"x-tag\" \"2\"", true },
	{ "count eq numeric other", "header :count \"eq\" " NUM "\"x-tag\" \"1\"", false },
	{ "count gt numeric", "header :count \"gt\" " NUM "\"x-tag\" \"1\"", true },
	{ "count gt numeric equal", "header :count \"gt\" " NUM "\"x-tag\" \"2\"", false },
	{ "count ge numeric", "header :count \"ge\" " NUM "\"x-tag\" \"2\"", true },
	{ "count lt numeric", "header :count \"lt\" " NUM "\"x-tag\" \"10\"", true },
	{ "count le numeric", "header :count \"le\" " NUM "\"x-tag\" \"1\"", false },
	{ "count ne numeric", "header :count \"ne\" " NUM "\"x-tag\" \"2\"", false },
	{ "count absent is zero", "header :count \"eq\" " NUM "\"x-none\" \"0\"", true },
	{ "count absent not above", "header :count \"gt\" " NUM "\"x-none\" \"0\"", false },
	{ "count header list", "header :count \"eq\" " NUM "[\"x-tag\", \"x-num\"] \"3\"", true },
	{ "count any key", "header :count \"eq\" " NUM "\"x-tag\" [\"5\", \"2\"]", true },
	{ "count no key", "header :count \"eq\" " NUM "\"x-tag\" [\"5\", \"3\"]", false },
	{ "count addresses", "address :count \"eq\" " NUM "\"to\" \"3\"", true },
	// as text, "2" sorts after "10"
	{ "count casemap textual", "header :count \"lt\" \"x-tag\" \"10\"", false },
	{ "count casemap textual gt", "header :count \"gt\" \"x-tag\" \"10\"", true },
};

class Relational : public ::testing::TestWithParam<sieve_test_case> {};

TEST_P(Relational, Result)
{
	const sieve_test_case &c = GetParam();

	// The result is compared with exactly 1 or 0, not by truth. Some other return value, such as
	// an error code, therefore fails the cases that expect false as well as those that expect
	// true.
	EXPECT_EQ(run_sieve_test(message, caps, c.test), c.result ? 1 : 0) << c.test;
}

// googletest wants the names that case_name returns to be unique within a suite, so give each new
// row a name of its own.
INSTANTIATE_TEST_SUITE_P(Cases, Relational, ::testing::ValuesIn(rel_cases),
			 case_name<sieve_test_case>);

// Builds the expected compile error for a bad relation. The mt argument comes without its colon,
// and found is inserted as it is, so a caller quotes a string itself but passes a kind such as "a
// number" bare. For example, rel_error(2, "count", "none") ends in "but none was found".
std::string rel_error(int line, const char *mt, const std::string &found)
{
	// The std::string conversion is required: "the :" and mt are both character pointers, which
	// cannot be added to each other.
	return err_line(line, std::string("the :") + mt + " match-type requires a constant string "
			"argument being one of \"gt\", \"ge\", \"lt\", \"le\", \"eq\" or \"ne\", "
			"but " + found + " was found");
}

const std::string req = "require \"relational\";\n";

const std::vector<script_case> error_cases = {
	{ "upper case relation", req + "if header :value \"GT\" \"x\" \"1\" { }", false,
	  rel_error(2, "value", "\"GT\"") },
	{ "unknown relation", req + "if header :count \"gte\" \"x\" \"1\" { }", false,
	  rel_error(2, "count", "\"gte\"") },
	{ "empty relation", req + "if header :value \"\" \"x\" \"1\" { }", false,
	  rel_error(2, "value", "\"\"") },
	{ "relation sanitized", req + "if header :value \"" + std::string(40, 'g') +
	  "\" \"x\" \"1\" { }", false,
	  rel_error(2, "value", "\"" + std::string(29, 'g') + "...\"") },
	{ "relation list", req + "if header :value [\"gt\"] \"x\" \"1\" { }", false,
	  rel_error(2, "value", "a string list") },
	{ "relation number", req + "if header :count 1 \"x\" \"1\" { }", false,
	  rel_error(2, "count", "a number") },
	{ "relation missing", req + "if header :count { }", false,
	  rel_error(2, "count", "none") },
	{ "relation tag", req + "if header :value :is \"x\" \"1\" { }", false,
	  rel_error(2, "value", "a tag") },
	{ "without require", "if header :value \"gt\" \"x\" \"1\" { }", false,
	  err_line(1, "unknown tagged argument ':value' for the header test "
		   "(reported only once at first occurence)") },
	{ "value and count valid", req + "if anyof (header :value \"ge\" \"x\" \"1\", "
	  "address :count \"ne\" :domain \"to\" \"1\") { }", true, "" },
};

// A separate empty fixture class, since googletest ties a parameter type and its instantiated
// values to the class.
class RelationalErrors : public ::testing::TestWithParam<script_case> {};

TEST_P(RelationalErrors, Messages)
{
	expect_compile_messages(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, RelationalErrors, ::testing::ValuesIn(error_cases),
			 case_name<script_case>);

TEST(RelationalDump, ConcreteMatchTypes)
{
	// Puts one :value and one :count test into the same script, so a single binary and a single
	// dump cover both match types.
	compile_result compiled = compile_script(
		req + "if anyof (header :value \"le\" \"x\" \"1\", "
		"header :count \"ne\" \"x\" \"1\") { }", true);

	// An assertion that ends the test here, because the dump below needs the binary of a
	// successful compile.
	ASSERT_TRUE(compiled.ok) << compiled.errors;

	std::string dump = dump_binary(compiled.sbin);

	// The relation shows up as part of the match type's name: :value "le" is dumped as value-le,
	// not as a match type with a separate argument.
	EXPECT_NE(dump.find("match type: value-le"), std::string::npos) << dump;
	EXPECT_NE(dump.find("match type: count-ne"), std::string::npos) << dump;
}

} // namespace
