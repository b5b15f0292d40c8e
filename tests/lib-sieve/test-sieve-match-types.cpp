// Tests of the match types: (comparator, match type, key, value) to result and match values,
// wildcards with escapes, keys ending in a lone backslash, the match loop over key lists, the
// key extractors, the match-value store, and the messages of the match-type tags.
#include "lib.h"
#include "str.h"
#include "sieve-interpreter.h"
#include "sieve-comparators.h"
#include "sieve-match-types.h"
#include "sieve-match.h"

#include "sieve-fixture.h"
#include "sieve-validator-fixture.h"
#include "sieve-match-fixture.h"

#include <string>
#include <vector>

namespace {

// Runs the matchers directly on an interpreter built afresh for each test, mostly through tables
// of cases that feed parameterized tests. Single keys go through match_exact(), while key lists
// and the key extractor use a match context that is begun and then given values. The shared state
// is the interpreter's committed set of match values: recording has to be enabled before a match
// for that match to fill it, and the set outlasts later matches that fail or go unrecorded. The
// last tests leave matching aside and check the compile messages of the tags and the constants in
// the match-type objects.
const struct sieve_comparator *const octet = &i_octet_comparator;
const struct sieve_comparator *const casemap = &i_ascii_casemap_comparator;
const struct sieve_match_type *const is = &is_match_type;
const struct sieve_match_type *const contains = &contains_match_type;
const struct sieve_match_type *const matches = &matches_match_type;

// One row is run twice, first with recording off and then with it on, and has to give the same
// result both times. Rows that leave out the last two fields expect no values and a value that is
// present.
struct match_case {
	const char *name;
	const struct sieve_comparator *cmp;
	const struct sieve_match_type *mt;
	std::string key;
	std::string value;
	int result;
	// With match values enabled: ${0} on after a match (none expected when empty).
	std::vector<std::string> values = {};
	// Handed on to match_exact() beside an empty value string. The rows that set it expect what a
	// present but empty value gives: an empty key matches under is, and a lone star matches with
	// two empty values.
	bool value_absent = false;
};

std::string repeat(const std::string &s, unsigned int n)
{
	std::string ret;

	for (unsigned int i = 0; i < n; i++)
		ret += s;
	return ret;
}

// Expected values for forty "?" against forty "x": entry 0 is the whole value, and i from 1 to 31
// adds one "x" each, 32 entries in all. The last nine wildcards still have to match, but their
// characters are not kept.
std::vector<std::string> forty_values()
{
	std::vector<std::string> values = { repeat("x", 40) };

	for (unsigned int i = 1; i < 32; i++)
		values.push_back("x");
	return values;
}

// Entry 0 of the values is the matched value in its own case, so key "abc" on "ABC" gives "ABC".
// For "a*b*c" on "axbybzc" the first star stops at the first b and takes "x"; the c is tied to the
// end, so the last star takes "ybz". "*ab*ab" fails on "xab" because the middle "ab" uses up the
// only one there. Backslashes are doubled for C++: "\\*" is a two-character key, an escaped star.
// The is and contains rows list no values, since these types record none even with recording on.
const std::vector<match_case> match_cases = {
	// is
	{ "is equal", casemap, is, "abc", "ABC", 1 },
	{ "is octet case", octet, is, "abc", "ABC", 0 },
	{ "is longer value", casemap, is, "abc", "abcd", 0 },
	{ "is empty value empty key", casemap, is, "", "", 1 },
	{ "is empty value other key", casemap, is, "a", "", 0 },
	{ "is value empty key", casemap, is, "", "a", 0 },
	{ "is absent value empty key", casemap, is, "", "", 1, {}, true },
	{ "is absent value key", casemap, is, "a", "", 0, {}, true },
	{ "is non-ASCII not folded", casemap, is, "\xc3\xa4", "\xc3\x84", 0 },
	{ "is non-ASCII equal", casemap, is, "gr\xc3\xbc\xc3\x9f", "GR\xc3\xbc\xc3\x9f", 1 },

	// contains
	{ "contains casemap", casemap, contains, "LO W", "Hello World", 1 },
	{ "contains octet case", octet, contains, "LO W", "Hello World", 0 },
	{ "contains at end", octet, contains, "rld", "Hello World", 1 },
	{ "contains past end", octet, contains, "rldx", "Hello World", 0 },
	{ "contains empty key", octet, contains, "", "abc", 1 },
	{ "contains empty key empty value", octet, contains, "", "", 1 },
	{ "contains key in empty value", octet, contains, "a", "", 0 },
	{ "contains retries after partial", octet, contains, "aab", "aaab", 1 },
	{ "contains wildcards literal", octet, contains, "*", "a*b", 1 },
	{ "contains wildcard not special", octet, contains, "a*", "ab", 0 },

	// matches without wildcards
	{ "matches plain", casemap, matches, "abc", "abc", 1, { "abc" } },
	{ "matches plain upper", casemap, matches, "abc", "ABC", 1, { "ABC" } },
	{ "matches plain octet case", octet, matches, "abc", "ABC", 0 },
	{ "matches plain prefix", casemap, matches, "abc", "xabc", 0 },
	{ "matches plain suffix", casemap, matches, "abc", "abcx", 0 },
	{ "matches empty key empty value", casemap, matches, "", "", 1, { "" } },
	{ "matches empty key value", casemap, matches, "", "a", 0 },

	// matches with wildcards
	{ "star empty value", casemap, matches, "*", "", 1, { "", "" } },
	{ "star absent value", casemap, matches, "*", "", 1, { "", "" }, true },
	{ "star any value", casemap, matches, "*", "abc", 1, { "abc", "abc" } },
	{ "question empty value", casemap, matches, "?", "", 0 },
	{ "question one", casemap, matches, "?", "x", 1, { "x", "x" } },
	{ "question two", casemap, matches, "?", "xy", 0 },
	{ "star question star empty", casemap, matches, "*?*", "", 0 },
	{ "star question star one", casemap, matches, "*?*", "a", 1, { "a", "", "a", "" } },
	{ "first star least, last star most", casemap, matches, "a*b*c", "axbybzc", 1,
	  { "axbybzc", "x", "ybz" } },
	{ "questions before text too few", casemap, matches, "*??abc", "xabc", 0 },
	{ "questions before text", casemap, matches, "*??abc", "xyabc", 1,
	  { "xyabc", "", "x", "y" } },
	{ "questions take their characters", casemap, matches, "a?b*", "axc", 0 },
	{ "text question star", casemap, matches, "a?b*", "axbyz", 1, { "axbyz", "x", "yz" } },
	{ "leading star anchored end", casemap, matches, "*.example.com", "mail.EXAMPLE.com", 1,
	  { "mail.EXAMPLE.com", "mail" } },
	{ "leading star wrong end", casemap, matches, "*.example.com", "mail.example.com.evil",
	  0 },
	{ "trailing star anchored start", casemap, matches, "Re:*", "re: hello", 1,
	  { "re: hello", " hello" } },
	{ "trailing star wrong start", casemap, matches, "Re:*", "Fwd: Re: hi", 0 },
	{ "middle segment leftmost", casemap, matches, "*a*", "bab a", 1,
	  { "bab a", "b", "b a" } },
	{ "double star", casemap, matches, "a**b", "axyb", 1, { "axyb", "", "xy" } },
	{ "last segment needs room", casemap, matches, "*ab*ab", "xab", 0 },
	{ "overlapping segments", casemap, matches, "*ab*ab", "abab", 1, { "abab", "", "" } },

	// escapes
	{ "escaped star literal", casemap, matches, "\\*", "*", 1, { "*" } },
	{ "escaped star not wildcard", casemap, matches, "\\*", "a", 0 },
	{ "escaped question literal", casemap, matches, "a\\?", "a?", 1, { "a?" } },
	{ "escaped question not wildcard", casemap, matches, "a\\?", "ab", 0 },
	{ "escaped backslash", casemap, matches, "\\\\", "\\", 1, { "\\" } },
	{ "escaped letter", casemap, matches, "\\a\\b", "ab", 1, { "ab" } },
	{ "escape inside star text", casemap, matches, "*\\**", "a*b", 1, { "a*b", "a", "b" } },
	{ "lone backslash at end literal", casemap, matches, "ab\\", "ab\\", 1, { "ab\\" } },
	{ "lone backslash at end needed", casemap, matches, "ab\\", "ab", 0 },
	{ "star then lone backslash", casemap, matches, "*\\", "x\\", 1, { "x\\", "x" } },
	{ "only a backslash", casemap, matches, "\\", "\\", 1, { "\\" } },
	{ "only a backslash against empty", casemap, matches, "\\", "", 0 },

	// non-ASCII under casemap
	{ "matches high bytes as is", casemap, matches, "?\xc3\xa4*", "x\xc3\x84y", 0 },
	{ "question takes one byte", casemap, matches, "??", "\xc3\xa4", 1,
	  { "\xc3\xa4", "\xc3", "\xa4" } },

	// the limit of match values
	{ "forty wildcards keep 32 values", casemap, matches, repeat("?", 40), repeat("x", 40), 1,
	  forty_values() },
};

class MatchTypeMatch : public ::testing::TestWithParam<match_case> {};

TEST_P(MatchTypeMatch, ResultAndValues)
{
	const match_case &c = GetParam();
	match_env env;

	// Without match values the result is the same and nothing is committed.
	EXPECT_EQ(match_exact(env, c.mt, c.cmp, c.key, c.value, c.value_absent), c.result);
	// Holds for matching rows too, because recording is off in a new environment.
	EXPECT_TRUE(env.match_values().empty());

	(void)sieve_match_values_set_enabled(env.interp, true);
	// The environment is the one used above. Rows with result 0 can expect an empty list only
	// because nothing was committed before and a failed match commits nothing.
	EXPECT_EQ(match_exact(env, c.mt, c.cmp, c.key, c.value, c.value_absent), c.result);
	EXPECT_EQ(env.match_values(), c.values);
}

INSTANTIATE_TEST_SUITE_P(Cases, MatchTypeMatch, ::testing::ValuesIn(match_cases),
			 case_name<match_case>);

/* The match loop over a key list */

struct loop_case {
	const char *name;
	const struct sieve_match_type *mt;
	std::vector<std::string> keys;
	std::string value;
	int result;
	std::vector<std::string> values;
};

// Keys are tried in list order and the first that fits supplies the values. With "bar", the key
// "c*" fails and "b*r" gives "bar" and "a"; "*a*" would fit as well, but would have given "bar",
// "b", "r". In the last row "*r" gives "ba", where the later "b*" would have given "ar".
const std::vector<loop_case> loop_cases = {
	{ "no keys", is, {}, "a", 0, {} },
	{ "second key", is, { "x", "A" }, "a", 1, {} },
	{ "no key fits", is, { "x", "y" }, "a", 0, {} },
	{ "values of the matching key", matches, { "c*", "b*r", "*a*" }, "bar", 1, { "bar", "a" } },
	{ "values of the first matching key", matches, { "x*", "*r", "b*" }, "bar", 1,
	  { "bar", "ba" } },
};

class MatchLoop : public ::testing::TestWithParam<loop_case> {};

TEST_P(MatchLoop, KeysInOrder)
{
	const loop_case &c = GetParam();
	match_env env;

	(void)sieve_match_values_set_enabled(env.interp, true);

	struct sieve_match_context *mctx =
		sieve_match_begin(env.interp, c.mt, casemap, NULL, env.keys(c.keys));

	EXPECT_EQ(sieve_match_value(mctx, c.value.data(), c.value.size()), c.result);
	// The list is rewound for every value.
	EXPECT_EQ(sieve_match_value(mctx, c.value.data(), c.value.size()), c.result);
	// The end gives 0 even in rows whose value matched: for these match types the verdict comes
	// from sieve_match_value(), and the end adds no match of its own.
	EXPECT_EQ(sieve_match_end(mctx), 0);
	EXPECT_EQ(env.match_values(), c.values);
}

INSTANTIATE_TEST_SUITE_P(Cases, MatchLoop, ::testing::ValuesIn(loop_cases),
			 case_name<loop_case>);

// Splits a key at '+' into the keys to try; a key "!" is an error.
struct plus_split {
	// pos is the start of the next part and end is one past the last key character. pos equal to
	// end still means one empty part is due; only pos beyond end means finished.
	const char *pos, *end;
};

// The context comes from the data stack and points into the key's own buffer, so it is usable only
// while the caller's stack frame is open and the key is unchanged. A return of -1 has to surface
// as the result of sieve_match_value(), which the extractor error row checks.
int plus_split_init(void **context, string_t *key)
{
	struct plus_split *ctx = t_new(struct plus_split, 1);

	ctx->pos = str_c(key);
	ctx->end = ctx->pos + str_len(key);
	*context = ctx;
	return strcmp(str_c(key), "!") == 0 ? -1 : 1;
}

// Returns 1 with one part per call and 0 when none are left. "x+b+y" gives "x", "b" and "y". The
// parts are not NUL-terminated, so the size has to be used.
int plus_split_next(void *context, const void **key, size_t *size)
{
	struct plus_split *ctx = (struct plus_split *)context;

	// With >= here a trailing empty part would be lost: "a+" gives "a" and then "", and an empty
	// key gives one empty part.
	if (ctx->pos > ctx->end)
		return 0;

	const char *plus = (const char *)memchr(ctx->pos, '+', (size_t)(ctx->end - ctx->pos));
	const char *part_end = plus == NULL ? ctx->end : plus;

	*key = ctx->pos;
	*size = (size_t)(part_end - ctx->pos);
	// Steps over the '+'. After the last part this gives end + 1, which is what makes the next
	// call return 0.
	ctx->pos = part_end + 1;
	return 1;
}

const struct sieve_match_key_extractor plus_extractor = { plus_split_init, plus_split_next };

// There are no expected values here, as recording stays off in this test. The result can also be
// -1, when the extractor fails.
struct extract_case {
	const char *name;
	const struct sieve_match_type *mt;
	std::vector<std::string> keys;
	std::string value;
	int result;
};

// Under is, only the parts are compared, so key "x+y" does not match the value "x+y". Under
// matches the extractor is passed but not applied: "x+*" is used whole and fits "x+y". In the last
// row "q" and "a" fail, then "LL" is found in "hello" because the comparator ignores ASCII case.
const std::vector<extract_case> extract_cases = {
	{ "a part matches", is, { "x+b+y" }, "b", 1 },
	{ "no part matches", is, { "x+y" }, "b", 0 },
	{ "whole key is no part", is, { "x+y" }, "x+y", 0 },
	{ "matches takes the key whole", matches, { "x+*" }, "x+y", 1 },
	{ "matches never splits", matches, { "x+y" }, "y", 0 },
	{ "extractor error", is, { "!" }, "b", -1 },
	{ "parts of the second key", contains, { "q", "a+LL" }, "hello", 1 },
};

class MatchKeyExtract : public ::testing::TestWithParam<extract_case> {};

TEST_P(MatchKeyExtract, PartsOnlyWhereAllowed)
{
	const extract_case &c = GetParam();
	match_env env;
	struct sieve_match_context *mctx =
		sieve_match_begin(env.interp, c.mt, casemap, &plus_extractor, env.keys(c.keys));

	EXPECT_EQ(sieve_match_value(mctx, c.value.data(), c.value.size()), c.result);
}

INSTANTIATE_TEST_SUITE_P(Cases, MatchKeyExtract, ::testing::ValuesIn(extract_cases),
			 case_name<extract_case>);

TEST(MatchValues, FailedMatchKeepsCommittedValues)
{
	match_env env;

	(void)sieve_match_values_set_enabled(env.interp, true);
	EXPECT_EQ(match_exact(env, matches, casemap, "a*", "abc", false), 1);
	EXPECT_EQ(match_exact(env, matches, casemap, "x*", "abc", false), 0);
	// The values are still those of "a*"; the failed "x*" neither cleared nor replaced them.
	EXPECT_EQ(env.match_values(), (std::vector<std::string>{ "abc", "bc" }));
}

TEST(MatchValues, EnablingReportsPreviousState)
{
	match_env env;

	EXPECT_FALSE(sieve_match_values_are_enabled(env.interp));
	// While recording is off there is no set to fill and the start gives NULL, which is why the
	// functions that add to a set have to accept NULL.
	EXPECT_EQ(sieve_match_values_start(env.interp), nullptr);
	// The return value is the state before the call, so a caller can switch recording and later
	// restore what it found.
	EXPECT_FALSE(sieve_match_values_set_enabled(env.interp, true));
	EXPECT_TRUE(sieve_match_values_set_enabled(env.interp, false));
	EXPECT_FALSE(sieve_match_values_are_enabled(env.interp));
	// Recording switched off leaves the committed values.
	(void)sieve_match_values_set_enabled(env.interp, true);
	EXPECT_EQ(match_exact(env, matches, casemap, "*", "v", false), 1);
	(void)sieve_match_values_set_enabled(env.interp, false);
	EXPECT_EQ(match_exact(env, matches, casemap, "?", "w", false), 1);
	// The "?" did match "w", but with recording off it left the earlier set alone; otherwise both
	// entries would be "w".
	EXPECT_EQ(env.match_values(), (std::vector<std::string>{ "v", "v" }));
}

TEST(MatchValues, BuildingASet)
{
	match_env env;

	(void)sieve_match_values_set_enabled(env.interp, true);

	struct sieve_match_values *mvalues = sieve_match_values_start(env.interp);
	string_t *text = t_str_new(16);

	str_append(text, "one");
	sieve_match_values_add(mvalues, text);
	// A NULL entry still takes up a position, here index 1, which is filled in further down.
	sieve_match_values_add(mvalues, NULL);
	sieve_match_values_add_char(mvalues, 'c');
	// Appends two empty entries at indexes 3 and 4, which keeps the numbering right for wildcards
	// whose text is not known or needed yet.
	sieve_match_values_skip(mvalues, 2);
	// The buffer is reused on purpose: entry 0 has to remain "one", so a set must hold its own
	// copy of the text and not a pointer to it.
	str_truncate(text, 0);
	str_append(text, "three");
	sieve_match_values_set(mvalues, 1, text);
	// Beyond the entries: nothing.
	sieve_match_values_set(mvalues, 9, text);
	// Commit takes the address of the pointer and sets it to NULL, so the set cannot be filled any
	// more once the interpreter has it.
	sieve_match_values_commit(env.interp, &mvalues);
	EXPECT_EQ(mvalues, nullptr);
	EXPECT_EQ(env.match_values(),
		  (std::vector<std::string>{ "one", "three", "c", "", "" }));

	// A NULL set takes everything without effect.
	struct sieve_match_values *none = NULL;

	sieve_match_values_add(none, text);
	sieve_match_values_add_char(none, 'x');
	sieve_match_values_skip(none, 3);
	sieve_match_values_set(none, 0, text);
	sieve_match_values_abort(&none);

	mvalues = sieve_match_values_start(env.interp);
	sieve_match_values_skip(mvalues, 40);
	// Skipping is capped like adding: 40 requested entries stop at 32.
	EXPECT_EQ(mvalues->count, 32u);
	sieve_match_values_abort(&mvalues);
	EXPECT_EQ(mvalues, nullptr);
	// The aborted set had 32 entries, yet the five committed before are still in place, so an
	// unfinished set does not touch them.
	EXPECT_EQ(env.match_values().size(), 5u);
}

/* Messages of the match-type tags */

const std::vector<script_case> script_cases = {
	{ "every core match type", "if header :is \"s\" \"x\" { }\n"
	  "if header :CONTAINS \"s\" \"x\" { }\nif header :Matches \"s\" \"x*\" { }\n", true, "" },
	{ "two match types", "if header :is :contains \"s\" \"x\" { }\n", false,
	  err_line(1, "encountered duplicate MATCH-TYPE argument (:contains) for the header test") },
	{ "the same match type twice", "if header :is :is \"s\" \"x\" { }\n", false,
	  err_line(1, "encountered duplicate MATCH-TYPE argument (:is) for the header test") },
	{ "unknown match type", "if header :regex \"s\" \"x\" { }\n", false,
	  err_line(1, "unknown tagged argument ':regex' for the header test "
		   "(reported only once at first occurence)") },
	{ "match type after positional", "if header \"s\" \"x\" :is { }\n", false,
	  err_line(1, "encountered an unexpected tagged argument ':is' while validating "
		   "positional arguments for the header test") },
	{ "match types are no address parts", "if header :localpart \"s\" \"x\" { }\n", false,
	  err_line(1, "unknown tagged argument ':localpart' for the header test "
		   "(reported only once at first occurence)") },
};

class MatchTypeTag : public ::testing::TestWithParam<script_case> {};

// The rows fix three rules: tag names ignore case, as :CONTAINS and :Matches compile; a second
// match type is an error even when it repeats the first; and a match type has to stand before the
// positional arguments.
TEST_P(MatchTypeTag, Messages)
{
	expect_compile_messages(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, MatchTypeTag, ::testing::ValuesIn(script_cases),
			 case_name<script_case>);

// Pins the numeric codes, so that reordering or inserting a core match type shows up here.
TEST(MatchTypeObjects, CodesAndOperand)
{
	EXPECT_EQ(is_match_type.object.code, 0u);
	EXPECT_EQ(contains_match_type.object.code, 1u);
	EXPECT_EQ(matches_match_type.object.code, 2u);
	EXPECT_TRUE(is_match_type.allow_key_extract);
	EXPECT_TRUE(contains_match_type.allow_key_extract);
	// This flag is what keeps a key whole under matches when an extractor is given, as the
	// MatchKeyExtract rows expect.
	EXPECT_FALSE(matches_match_type.allow_key_extract);
	EXPECT_EQ(matches_match_type.object.operand, &match_type_operand);
}

} // namespace
