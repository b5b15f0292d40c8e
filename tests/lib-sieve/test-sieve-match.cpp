// The run shared by the tests that compare strings: items matched in order up to the first
// match, a result decided at the match's end, failing items; and the optional operands of each
// such test over corrupt code, with that test's own outcome and trace line.
#include "lib.h"
#include "str.h"
#include "sieve.h"
#include "sieve-binary.h"
#include "sieve-interpreter.h"
#include "sieve-comparators.h"
#include "sieve-match-types.h"
#include "sieve-match.h"
#include "ext-relational-common.h"

#include "sieve-fixture.h"
#include "sieve-validator-fixture.h"
#include "sieve-interpreter-fixture.h"
#include "sieve-match-fixture.h"

#include <string>
#include <vector>

namespace {

/* sieve_match_test_execute */

// What the item function saw; an item "fail" gives -1, NULL is seen as "(none)".
struct item_log {
	std::vector<std::string> seen;
};

int log_and_match(const struct sieve_runtime_env *renv ATTR_UNUSED,
		  struct sieve_match_context *mctx, string_t *item, const void *context)
{
	item_log *log = (item_log *)context;

	if (item == NULL) {
		log->seen.push_back("(none)");
		return sieve_match_value(mctx, "none", 4);
	}
	log->seen.push_back(str_c(item));
	if (strcmp(str_c(item), "fail") == 0)
		return -1;
	return sieve_match_value(mctx, str_c(item), str_len(item));
}

const struct sieve_match_type *count_eq = rel_match_types[REL_MATCH_COUNT + REL_MATCH_EQUAL];

struct run_case {
	const char *name;
	const struct sieve_match_type *mt;
	std::vector<std::string> keys;
	// Without items the item function runs once with NULL.
	bool has_items;
	std::vector<std::string> items;
	int ret;
	bool result;
	std::vector<std::string> seen;
};

const std::vector<run_case> run_cases = {
	{ "stops at the first match", &is_match_type, { "b" }, true, { "a", "b", "c" }, 1, true,
	  { "a", "b" } },
	{ "no item matches", &is_match_type, { "x", "y" }, true, { "a", "b" }, 1, false,
	  { "a", "b" } },
	{ "no items", &is_match_type, { "a" }, true, {}, 1, false, {} },
	{ "without a list, once", &is_match_type, { "none" }, false, {}, 1, true, { "(none)" } },
	{ "decided at the end", count_eq, { "3" }, true, { "a", "b", "c" }, 1, true,
	  { "a", "b", "c" } },
	{ "not decided at the end", count_eq, { "2" }, true, { "a", "b", "c" }, 1, false,
	  { "a", "b", "c" } },
	{ "a failing item ends the run", &is_match_type, { "c" }, true, { "a", "fail", "c" }, -1,
	  false, { "a", "fail" } },
};

class MatchRun : public ::testing::TestWithParam<run_case> {};

TEST_P(MatchRun, ItemsResultAndEnd)
{
	const run_case &c = GetParam();
	match_env env;
	item_log log;
	int ret;

	T_BEGIN {
		struct sieve_coded_stringlist *items = c.has_items ? env.keys(c.items) : NULL;
		struct sieve_match_context *mctx =
			sieve_match_begin(env.interp, c.mt, &i_ascii_casemap_comparator, NULL,
					  env.keys(c.keys));

		sieve_interpreter_set_test_result(env.interp, false);
		ret = sieve_match_test_execute(env.renv, mctx, items, log_and_match, &log,
					       "invalid item");
	} T_END;
	EXPECT_EQ(ret, c.ret);
	EXPECT_EQ(sieve_interpreter_get_test_result(env.interp), c.result);
	EXPECT_EQ(log.seen, c.seen);
}

INSTANTIATE_TEST_SUITE_P(Cases, MatchRun, ::testing::ValuesIn(run_cases),
			 case_name<run_case>);

/* Optional operands of each test over corrupt code */

struct corrupt_case {
	const char *name;
	std::string script;
	// Found among the bytes of the test's operands.
	program_patch patch;
	int exec_result;
	const char *trace_line;
};

// Each test judges the ids it does not know: string and hasflag as corrupt code, body and
// envelope as a failed run.
const std::vector<corrupt_case> corrupt_cases = {
	{ "string, unknown id", "require \"variables\";\nif string :is \"a\" \"a\" { discard; }\n",
	  { { 0, 2, 5, 0, 0, 2, 1, 'a' }, 1, 9 },
	  SIEVE_EXEC_BIN_CORRUPT, "invalid optional operand" },
	{ "string, id 3", "require \"variables\";\nif string :is \"a\" \"a\" { discard; }\n",
	  { { 0, 2, 5, 0, 0, 2, 1, 'a' }, 1, 3 },
	  SIEVE_EXEC_BIN_CORRUPT, "invalid optional operand" },
	{ "hasflag, unknown id", "require \"imap4flags\";\nif hasflag :is \"a\" { discard; }\n",
	  { { 0, 2, 5, 0, 0, 2, 1, 'a' }, 1, 9 },
	  SIEVE_EXEC_BIN_CORRUPT, "invalid optional operand" },
	{ "hasflag, variables of wrong class", "require [\"imap4flags\", \"variables\"];\n"
	  "if hasflag :is \"v\" \"a\" { discard; }\n", { { 0, 2, 5, 0, 3 }, 5, 0xee },
	  SIEVE_EXEC_BIN_CORRUPT, "invalid variables-list operand" },
	{ "body, unknown id", "require \"body\";\nif body :is \"a\" { discard; }\n",
	  { { 0, 2, 5, 0, 0, 2, 1, 'a' }, 1, 9 },
	  SIEVE_EXEC_FAILURE, "unknown optional operand" },
	{ "body, transform beyond :text", "require \"body\";\nif body :raw \"a\" { discard; }\n",
	  { { 0, 3, 0, 0, 2, 1, 'a' }, 2, 3 },
	  SIEVE_EXEC_BIN_CORRUPT, "invalid body transform type" },
	{ "envelope, unknown id", "require \"envelope\";\n"
	  "if envelope :is \"from\" \"a\" { discard; }\n", { { 0, 3, 5, 0, 0 }, 1, 9 },
	  SIEVE_EXEC_FAILURE, "invalid optional operand" },
};


class MatchOptionalsCorrupt : public ::testing::TestWithParam<corrupt_case> {};

TEST_P(MatchOptionalsCorrupt, OutcomeAndTrace)
{
	const corrupt_case &c = GetParam();
	compile_result compiled = compile_patched(c.script, c.patch);

	ASSERT_TRUE(compiled.ok);

	runtime_fixture fx(test_message());
	memory_ostream trace;

	EXPECT_EQ(fx.execute(compiled.sbin, trace.stream), c.exec_result) << fx.handler.text();
	EXPECT_NE(trace.text().find(c.trace_line), std::string::npos) << trace.text();
	// Nothing of the test ran: it never discarded.
	EXPECT_EQ(trace.text().find("DISCARD"), std::string::npos) << trace.text();
}

INSTANTIATE_TEST_SUITE_P(Cases, MatchOptionalsCorrupt, ::testing::ValuesIn(corrupt_cases),
			 case_name<corrupt_case>);

} // namespace
