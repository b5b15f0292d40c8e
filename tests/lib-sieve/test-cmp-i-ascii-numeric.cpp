// i;ascii-numeric: ordering and equality of the RFC 4790 cases (leading zeros, digits followed
// by other text, texts without digits as infinity, empty texts), long numbers beyond 64 bits,
// the comparator through :is and :value, and its refusal of substring matching.
#include "lib.h"
#include "sieve-comparators.h"
#include "ext-cmp-i-ascii-numeric.h"

#include "sieve-fixture.h"
#include "sieve-validator-fixture.h"
#include "sieve-match-fixture.h"
#include "ext-relational-fixture.h"

#include <memory>
#include <string>
#include <vector>

namespace {

// Checks the numeric comparator at three levels: direct calls on pairs of texts, whole scripts run
// against a message, and compiles whose messages or dump are compared. The direct calls take each
// pair in both orders and reduce the result to its sign. The script cases share the NUM macro,
// which selects the comparator, and differ in the match type and key around it. The tables drive
// the parameterised tests, whose names come from the cases' name fields.
struct order_case {
	std::string a;
	std::string b;
	// The sign of compare(a, b).
	int sign;
};

// Only the digits at the very start count: "12abc" is 12 and so below "13", and "1x2" equals "1".
// A text that starts with anything else, including " 1" and "-1", is infinite, so it exceeds "999"
// and equals any other such text. The last two pairs do not fit in 64 bits; with leading zeros
// gone, the number with fewer digits is the smaller, and equal lengths are decided digit by digit.
const std::vector<order_case> order_cases = {
	{ "10", "9", 1 },
	{ "9", "10", -1 },
	{ "007", "7", 0 },
	{ "0", "00", 0 },
	{ "0", "000000000000", 0 },
	{ "12abc", "12", 0 },
	{ "12abc", "12xyz", 0 },
	{ "12abc", "13", -1 },
	{ "abc", "999", 1 },
	{ "999", "abc", -1 },
	{ "abc", "xyz", 0 },
	{ "", "", 0 },
	{ "", "0", 1 },
	{ "0", "", -1 },
	{ "", "abc", 0 },
	{ " 1", "1", 1 },
	{ "-1", "1", 1 },
	{ "1", "01", 0 },
	{ "100", "099", 1 },
	{ "123", "124", -1 },
	{ "0123", "122", 1 },
	{ "1x2", "1", 0 },
	{ "18446744073709551617", "18446744073709551616", 1 },
	{ "99999999999999999999999", "100000000000000000000000", -1 },
};

// Reduces a comparison result to -1, 0 or 1, so the tables need not know its size.
int sign(int v)
{
	return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

// In buffers of exactly their size, so that a read past the end is caught.
int compare_exact(const std::string &a, const std::string &b)
{
	std::unique_ptr<char[]> abuf(new char[a.size() + 1]), bbuf(new char[b.size() + 1]);

	memcpy(abuf.get(), a.data(), a.size());
	memcpy(bbuf.get(), b.data(), b.size());
	return i_ascii_numeric_comparator.compare(&i_ascii_numeric_comparator, abuf.get(),
						  a.size(), bbuf.get(), b.size());
}

TEST(AsciiNumeric, Ordering)
{
	for (const order_case &c : order_cases) {
		EXPECT_EQ(sign(compare_exact(c.a, c.b)), c.sign) << c.a << " vs " << c.b;
		// Swapping the arguments must flip the sign, and 0 must stay 0.
		EXPECT_EQ(sign(compare_exact(c.b, c.a)), -c.sign) << c.b << " vs " << c.a;
	}
}

TEST(AsciiNumeric, SizesBound)
{
	// Digits beyond the given size do not count.
	const char text[] = "1234";

	// With size 2 the text reads as 12, which equals "12".
	EXPECT_EQ(i_ascii_numeric_comparator.compare(&i_ascii_numeric_comparator, text, 2,
						     "12", 2), 0);
	// With size 0 there are no digits, so the text is infinite and greater than 12.
	EXPECT_EQ(i_ascii_numeric_comparator.compare(&i_ascii_numeric_comparator, text, 0,
						     "12", 2), 1);
}

TEST(AsciiNumeric, Object)
{
	EXPECT_STREQ(i_ascii_numeric_comparator.object.identifier, "i;ascii-numeric");
	EXPECT_EQ(i_ascii_numeric_comparator.flags,
		  (unsigned int)(SIEVE_COMPARATOR_FLAG_ORDERING | SIEVE_COMPARATOR_FLAG_EQUALITY));
	// Substring matching needs these two hooks; their absence goes with the refusals of :contains
	// and :matches in error_cases.
	EXPECT_EQ(i_ascii_numeric_comparator.char_match, nullptr);
	EXPECT_EQ(i_ascii_numeric_comparator.char_skip, nullptr);
}

// The subject counts as 42, while the word and the empty header have no leading digits and count
// as infinite.
const std::string message =
	"Subject: 0042 items\n"
	"X-Word: many\n"
	"X-Empty:\n"
	"\n"
	"Body.\n";

// A macro, so that it joins the string literals around it; the trailing space separates it from
// the header name.
#define NUM ":comparator \"i;ascii-numeric\" "

// "many" equals "few" because both are infinite, and for the same reason "many" is above 999999.
// The subject's 42 passes "ge" against 41.
const std::vector<sieve_test_case> run_cases = {
	{ "is leading zeros", "header :is " NUM "\"subject\" \"42\"", true },
	{ "is other number", "header :is " NUM "\"subject\" \"43\"", false },
	{ "is words equal", "header :is " NUM "\"x-word\" \"few\"", true },
	{ "is word not number", "header :is " NUM "\"x-word\" \"1\"", false },
	{ "value empty infinite", "header :value \"eq\" " NUM "\"x-empty\" \"none\"", true },
	{ "value words above numbers", "header :value \"gt\" " NUM "\"x-word\" \"999999\"", true },
	{ "value numbers below words", "header :value \"lt\" " NUM "\"subject\" \"x\"", true },
	{ "value ge", "header :value \"ge\" " NUM "\"subject\" \"41\"", true },
};

class AsciiNumericRun : public ::testing::TestWithParam<sieve_test_case> {};

TEST_P(AsciiNumericRun, Result)
{
	const sieve_test_case &c = GetParam();

	// Compared as a number, so a return value other than 0 or 1 fails the case too.
	EXPECT_EQ(run_sieve_test(message, "\"comparator-i;ascii-numeric\", \"relational\"",
				 c.test), c.result ? 1 : 0) << c.test;
}

INSTANTIATE_TEST_SUITE_P(Cases, AsciiNumericRun, ::testing::ValuesIn(run_cases),
			 case_name<sieve_test_case>);

const std::string req = "require \"comparator-i;ascii-numeric\";\n";

std::string substring_error(const char *mt)
{
	return err_line(2, std::string("the specified i;ascii-numeric comparator does not support "
				       "sub-string matching as required by the :") + mt +
			" match type");
}

const std::vector<script_case> error_cases = {
	{ "contains refused", req + "if header :contains " NUM "\"x\" \"1\" { }", false,
	  substring_error("contains") },
	{ "matches refused", req + "if header :matches " NUM "\"x\" \"1*\" { }", false,
	  substring_error("matches") },
	{ "is accepted", req + "if header :is " NUM "\"x\" \"1\" { }", true, "" },
	{ "without require", "if header :is " NUM "\"x\" \"1\" { }", false,
	  err_line(1, "unknown comparator 'i;ascii-numeric'") },
};

class AsciiNumericErrors : public ::testing::TestWithParam<script_case> {};

TEST_P(AsciiNumericErrors, Messages)
{
	expect_compile_messages(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, AsciiNumericErrors, ::testing::ValuesIn(error_cases),
			 case_name<script_case>);

TEST(AsciiNumericDump, Operand)
{
	compile_result compiled = compile_script(req + "if header :is " NUM "\"x\" \"1\" { }",
						 true);

	// Stops here on failure, as there would be no binary to dump.
	ASSERT_TRUE(compiled.ok) << compiled.errors;

	std::string dump = dump_binary(compiled.sbin);

	EXPECT_NE(dump.find("comparator: i;ascii-numeric"), std::string::npos) << dump;
}

} // namespace
