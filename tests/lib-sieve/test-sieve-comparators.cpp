// Tests of the comparators: ordering and equality of both core comparators, their byte steps,
// and the :comparator tag's messages.
#include "lib.h"
#include "sieve-comparators.h"
#include "sieve-extensions.h"
#include "sieve-validator.h"

#include "sieve-fixture.h"
#include "sieve-validator-fixture.h"
#include "sieve-match-fixture.h"

#include <string>
#include <vector>

namespace {

// Comparators are judged by the sign of their result only, so its size is reduced to -1, 0 or 1
// before comparing.
int sign(int v)
{
	return v < 0 ? -1 : v > 0 ? 1 : 0;
}

struct compare_case {
	const char *name;
	const struct sieve_comparator *cmp;
	// Strings with a length, not C strings, because some values contain a NUL.
	std::string val1, val2;
	// Expected for val1 against val2; the swapped call must give the opposite.
	int sign;
};

// "\xff" against "a" would turn negative if bytes were compared as signed. "Z" against "[" shows
// the direction of folding: 0x5a is below 0x5b, but the folded 'z', 0x7a, is above it. The casemap
// comparison ends at a NUL found in both values, so "a\0b" equals "A\0c"; if the lengths differ,
// as with 3 and 2 bytes, the longer one is greater.
const std::vector<compare_case> compare_cases = {
	{ "octet prefix first", &i_octet_comparator, "a", "ab", -1 },
	{ "octet by first byte", &i_octet_comparator, "ab", "b", -1 },
	{ "octet case differs", &i_octet_comparator, "A", "a", -1 },
	{ "octet equal", &i_octet_comparator, "abc", "abc", 0 },
	{ "octet empty first", &i_octet_comparator, "", "a", -1 },
	{ "octet bytes unsigned", &i_octet_comparator, "\xff", "a", 1 },
	{ "octet NUL counts", &i_octet_comparator, std::string("a\0b", 3),
	  std::string("a\0c", 3), -1 },
	{ "casemap folds ASCII", &i_ascii_casemap_comparator, "ABC", "abc", 0 },
	{ "casemap longer greater", &i_ascii_casemap_comparator, "abC", "ab", 1 },
	{ "casemap folded order", &i_ascii_casemap_comparator, "B", "a", 1 },
	{ "casemap folds to lower case", &i_ascii_casemap_comparator, "Z", "[", 1 },
	{ "casemap no folding above ASCII", &i_ascii_casemap_comparator, "\xc3\x84", "\xc3\xa4",
	  -1 },
	{ "casemap non-ASCII equal", &i_ascii_casemap_comparator, "\xc3\xa4x", "\xc3\xa4X", 0 },
	{ "casemap stops at NUL", &i_ascii_casemap_comparator, std::string("a\0b", 3),
	  std::string("A\0c", 3), 0 },
	{ "casemap NUL then length", &i_ascii_casemap_comparator, std::string("a\0b", 3),
	  std::string("a\0", 2), 1 },
};

class ComparatorCompare : public ::testing::TestWithParam<compare_case> {};

TEST_P(ComparatorCompare, Sign)
{
	const compare_case &c = GetParam();

	EXPECT_EQ(sign(c.cmp->compare(c.cmp, c.val1.data(), c.val1.size(), c.val2.data(),
				      c.val2.size())), c.sign);
	// Swapping the arguments catches a comparison that treats its two sides differently, for
	// instance one that checks only one of the lengths.
	EXPECT_EQ(sign(c.cmp->compare(c.cmp, c.val2.data(), c.val2.size(), c.val1.data(),
				      c.val1.size())), -c.sign);
}

INSTANTIATE_TEST_SUITE_P(Cases, ComparatorCompare, ::testing::ValuesIn(compare_cases),
			 case_name<compare_case>);

struct char_match_case {
	const char *name;
	const struct sieve_comparator *cmp;
	std::string val, key;
	bool match;
	// Bytes of the value consumed on a match.
	size_t consumed;
};

// In "abxd" against "abc" two bytes agree before 'x' meets 'c', so the positions must return to
// where they began and not stay behind "ab". An empty key matches at once and consumes nothing.
const std::vector<char_match_case> char_match_cases = {
	{ "empty key", &i_octet_comparator, "abc", "", true, 0 },
	{ "prefix", &i_octet_comparator, "abc", "ab", true, 2 },
	{ "octet case", &i_octet_comparator, "abc", "AB", false, 0 },
	{ "casemap case", &i_ascii_casemap_comparator, "abc", "AB", true, 2 },
	{ "key longer than value", &i_ascii_casemap_comparator, "ab", "abc", false, 0 },
	{ "mismatch after a run", &i_octet_comparator, "abxd", "abc", false, 0 },
	{ "casemap high bytes as is", &i_ascii_casemap_comparator, "\xc3\xa4", "\xc3\x84", false,
	  0 },
};

class ComparatorCharMatch : public ::testing::TestWithParam<char_match_case> {};

TEST_P(ComparatorCharMatch, PositionsMoveOnlyOnMatch)
{
	const char_match_case &c = GetParam();
	// Both are passed by address and moved by the comparator; the ends are passed by value and
	// stay put.
	const char *val = c.val.data(), *key = c.key.data();

	EXPECT_EQ(c.cmp->char_match(c.cmp, &val, c.val.data() + c.val.size(), &key,
				    c.key.data() + c.key.size()), c.match);
	EXPECT_EQ((size_t)(val - c.val.data()), c.consumed);
	// A match has to use up the whole key; a value longer than the key is no obstacle.
	EXPECT_EQ((size_t)(key - c.key.data()), c.match ? c.key.size() : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ComparatorCharMatch, ::testing::ValuesIn(char_match_cases),
			 case_name<char_match_case>);

TEST(ComparatorSkip, OneByteUntilTheEnd)
{
	const char text[] = "ab";
	const char *pos = text;

	EXPECT_TRUE(i_octet_comparator.char_skip(&i_octet_comparator, &pos, text + 2));
	EXPECT_TRUE(i_octet_comparator.char_skip(&i_octet_comparator, &pos, text + 2));
	// At the end the call reports false and leaves the position there, so it does not run past the
	// text.
	EXPECT_FALSE(i_octet_comparator.char_skip(&i_octet_comparator, &pos, text + 2));
	EXPECT_EQ(pos, text + 2);
}

TEST(ComparatorObjects, CodesFlagsAndNames)
{
	EXPECT_STREQ(i_octet_comparator.object.identifier, "i;octet");
	// Object codes are what a binary stores to tell objects of one operand apart. Exchanging 0 and
	// 1 would make binaries already written name the other comparator.
	EXPECT_EQ(i_octet_comparator.object.code, 0u);
	EXPECT_STREQ(i_ascii_casemap_comparator.object.identifier, "i;ascii-casemap");
	EXPECT_EQ(i_ascii_casemap_comparator.object.code, 1u);
	// 15 has the four lowest flag bits set, unlike the test comparator below, which declares
	// equality alone.
	EXPECT_EQ(i_octet_comparator.flags, 15u);
	EXPECT_EQ(i_ascii_casemap_comparator.flags, 15u);
	EXPECT_EQ(i_octet_comparator.object.operand, &comparator_operand);
}

/* The :comparator tag */

// A comparator without sub-string matching, registered by requiring "vnd.nosubstring".
const struct sieve_comparator equality_only_comparator = {
	.object = { "x-test;equality", &comparator_operand, 0 },
	.flags = SIEVE_COMPARATOR_FLAG_EQUALITY,
	.compare = NULL
};

// Adds the comparator to the validator of the script being compiled, so it is known only where the
// extension is required. The cases with and without require check both sides.
bool nosubstring_validator_load(struct sieve_validator *validator)
{
	sieve_comparator_register(validator, &equality_only_comparator);
	return true;
}

// Stays negative until the load callback stores the id, which nosubstring_register() uses to tell
// whether the work is done.
int nosubstring_id = -1;

bool nosubstring_load(int ext_id)
{
	nosubstring_id = ext_id;
	return true;
}

const struct sieve_extension nosubstring_extension = {
	.name = "vnd.nosubstring",
	.id = &nosubstring_id,
	.load = nosubstring_load,
	.validator_load = nosubstring_validator_load
};

// Called by each case, because a test may also be run on its own; the id check keeps later calls
// from registering the extension twice.
void nosubstring_register()
{
	test_extensions_init();
	if (nosubstring_id < 0)
		(void)sieve_extension_register(&nosubstring_extension);
}

// Must stay above script_cases, whose initializer reads it: within one source file such objects
// are initialized in order of definition. At 100 characters it exceeds what a message shows, so 77
// remain, followed by dots.
const std::string long_name(100, 'c');

const std::vector<script_case> script_cases = {
	{ "known comparators", "if header :comparator \"i;octet\" \"subject\" \"x\" { }\n"
	  "if header :comparator \"I;ASCII-CASEMAP\" \"subject\" \"x\" { }\n", true, "" },
	{ "unknown comparator", "if header :comparator \"i;nope\" \"subject\" \"x\" { }\n", false,
	  err_line(1, "unknown comparator 'i;nope'") },
	{ "unknown comparator name cut", "if header :comparator \"" + long_name +
	  "\" \"subject\" \"x\" { }\n", false,
	  err_line(1, "unknown comparator '" + std::string(77, 'c') + "...'") },
	{ "missing string", "if header :comparator { }\n", false,
	  err_line(1, ":comparator tag requires one string argument, but none was found") },
	{ "number instead of string", "if header :comparator 1 \"subject\" \"x\" { }\n", false,
	  err_line(1, ":comparator tag requires one string argument, but a number was found") },
	{ "list instead of string", "if header :comparator [\"i;octet\"] \"subject\" \"x\" { }\n",
	  false, err_line(1, ":comparator tag requires one string argument, "
			  "but a string list was found") },
	{ "comparator only once",
	  "if header :comparator \"i;octet\" :comparator \"i;octet\" \"s\" \"x\" { }\n", false,
	  err_line(1, "encountered duplicate :comparator argument for the header test") },
	{ "extension comparator is known after require",
	  "require \"vnd.nosubstring\";\n"
	  "if header :is :comparator \"x-test;equality\" \"s\" \"x\" { }\n", true, "" },
	{ "extension comparator unknown without require",
	  "if header :is :comparator \"x-test;equality\" \"s\" \"x\" { }\n", false,
	  err_line(1, "unknown comparator 'x-test;equality'") },
	{ "contains needs sub-string matching",
	  "require \"vnd.nosubstring\";\n"
	  "if header :contains :comparator \"x-test;equality\" \"s\" \"x\" { }\n", false,
	  err_line(2, "the specified x-test;equality comparator does not support sub-string "
		   "matching as required by the :contains match type") },
	{ "matches needs sub-string matching, tags in any order",
	  "require \"vnd.nosubstring\";\n"
	  "if address :comparator \"x-test;equality\" :matches \"to\" \"x\" { }\n", false,
	  err_line(2, "the specified x-test;equality comparator does not support sub-string "
		   "matching as required by the :matches match type") },
	{ "comparator capability require", "require \"comparator-i;octet\";\n"
	  "if header :comparator \"i;octet\" \"s\" \"x\" { }\n", true, "" },
};

class ComparatorTag : public ::testing::TestWithParam<script_case> {};

TEST_P(ComparatorTag, Messages)
{
	// Comes before the compilation, since the scripts can only require an extension that is
	// already registered.
	nosubstring_register();
	expect_compile_messages(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, ComparatorTag, ::testing::ValuesIn(script_cases),
			 case_name<script_case>);

} // namespace
