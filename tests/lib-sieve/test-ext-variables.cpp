// variables: substitution, name rules and limits with their messages, set with every modifier
// and their precedence, match values, the string test, the dump of scopes and operands, and
// storages whose values keep their addresses.
#include "lib.h"
#include "str.h"
#include "sieve-binary.h"
#include "sieve-code.h"
#include "sieve.h"

#include "sieve-fixture.h"
#include "sieve-validator-fixture.h"
#include "sieve-interpreter-fixture.h"
#include "ext-relational-fixture.h"
#include "ext-variables-run-fixture.h"
#include "ext-variables.h"

#include <string>
#include <vector>

namespace {

// The match-value cases read this mail: "Weekly * for *" on its Subject gives "report" and
// "project Apollo", and "*@*" on its To gives "bob" and "example.org". Changing a header changes
// those expectations.
const std::string message =
	"From: Alice <alice@example.org>\n"
	"To: bob@example.org\n"
	"Subject: Weekly report for project Apollo\n"
	"\n"
	"Body.\n";

// One row runs a script and then compares the variable with the expected text. An unassigned
// variable counts as empty, so a row may name one its script does not set.
struct value_case {
	const char *name;
	std::string script;
	std::string variable;
	std::string expected;
};

// At 5000 bytes it is 904 longer than the 4096 a value may hold. It stands above the table because
// objects in one source file are initialized in order, and the table's rows build strings from it.
const std::string long_a(5000, 'a');

// Adjacent literals such as "$" "{a" join into one string, so those rows expect the reference back
// unchanged. The modifier rows depend on precedence, not script order: "**" is first quoted to
// \*\* and then measured, giving 4, and "hELLO" is lowered to "hello" before its first letter is
// raised. Length counts bytes, so three two-byte characters give 6. Two copies of a 3000-byte
// value make 6000 bytes, cut to 4096.
const std::vector<value_case> value_cases = {
	// substitution
	{ "plain set", "set \"a\" \"value\";", "a", "value" },
	{ "unassigned is empty", "", "never", "" },
	{ "reference in text", "set \"a\" \"x\"; set \"b\" \"<${a}>\";", "b", "<x>" },
	{ "doubled dollar", "set \"a\" \"x\"; set \"b\" \"$${a}\";", "b", "$x" },
	{ "unclosed stays literal", "set \"b\" \"${a\";", "b", "$" "{a" },
	{ "empty name stays literal", "set \"b\" \"${}\";", "b", "$" "{}" },
	{ "number with letters stays literal", "set \"b\" \"${1a}\";", "b", "$" "{1a}" },
	{ "dash in name stays literal", "set \"b\" \"${a-b}\";", "b", "$" "{a-b}" },
	{ "65 characters stay literal",
	  "set \"b\" \"${" + std::string(65, 'n') + "}\";", "b", "$" "{" + std::string(65, 'n') + "}" },
	{ "64 characters are a name",
	  "set \"" + std::string(64, 'n') + "\" \"v\"; set \"b\" \"${" + std::string(64, 'n') + "}\";",
	  "b", "v" },
	{ "names ignore case", "set \"Name\" \"v\"; set \"b\" \"${NAME}\";", "b", "v" },
	{ "several references", "set \"a\" \"1\"; set \"b\" \"2\"; set \"c\" \"${a}${b}${a}\";",
	  "c", "121" },
	{ "self reference keeps value", "set \"a\" \"v\"; set \"a\" \"${a}\";", "a", "v" },
	{ "self reference with prefix", "set \"a\" \"v\"; set \"a\" \"x${a}\";", "a", "xv" },
	{ "value read while new slots grow the storage",
	  "set \"v0\" \"kept\"; set \"v1\" \"1\"; set \"v2\" \"2\"; set \"v3\" \"3\";"
	  "set \"v9\" \"${v0}\";", "v9", "kept" },
	{ "match value never set is empty", "set \"b\" \"<${1}>\";", "b", "<>" },
	{ "match value 32 is empty", "set \"b\" \"<${32}>\";", "b", "<>" },
	{ "value cut to 4096", "set \"a\" \"" + long_a + "\";", "a", std::string(4096, 'a') },
	{ "substituted string cut to 4096",
	  "set \"a\" \"" + std::string(3000, 'a') + "\"; set \"b\" \"${a}${a}\";", "b",
	  std::string(4096, 'a') },

	// modifiers
	{ "lower", "set :lower \"a\" \"HeLLo\";", "a", "hello" },
	{ "upper", "set :upper \"a\" \"HeLLo\";", "a", "HELLO" },
	{ "lowerfirst", "set :lowerfirst \"a\" \"HELLO\";", "a", "hELLO" },
	{ "upperfirst", "set :upperfirst \"a\" \"hello\";", "a", "Hello" },
	{ "quotewildcard", "set :quotewildcard \"a\" \"a*b?c\\\\\";", "a", "a\\*b\\?c\\\\" },
	{ "length", "set :length \"a\" \"hello\";", "a", "5" },
	{ "length of empty", "set :length \"a\" \"\";", "a", "0" },
	{ "length counts bytes", "set :length \"a\" \"\xc3\xa9\xc3\xa9\xc3\xa9\";", "a", "6" },
	{ "lower before upperfirst", "set :upperfirst :lower \"a\" \"hELLO\";", "a", "Hello" },
	{ "upper before lowerfirst", "set :lowerfirst :upper \"a\" \"hello\";", "a", "hELLO" },
	{ "quotewildcard before length", "set :length :quotewildcard \"a\" \"**\";", "a", "4" },
	{ "case before quotewildcard", "set :quotewildcard :upper \"a\" \"a*\";", "a", "A\\*" },
	{ "modifier name case", "set :UPPER \"a\" \"x\";", "a", "X" },
	{ "modifier over reference", "set \"a\" \"Mixed\"; set :upper \"b\" \"${a}!\";", "b",
	  "MIXED!" },
	{ "length of cut value", "set :length \"a\" \"" + long_a + "\";", "a", "4096" },

	// match values
	{ "matches fills values",
	  "if header :matches \"subject\" \"Weekly * for *\" { set \"a\" \"${1}|${2}\"; }", "a",
	  "report|project Apollo" },
	{ "match value 0 is whole",
	  "if header :matches \"subject\" \"*Apollo\" { set \"a\" \"${0}\"; }", "a",
	  "Weekly report for project Apollo" },
	{ "leading zeros name the same value",
	  "if header :matches \"subject\" \"Weekly *\" { set \"a\" \"${01}\"; }", "a",
	  "report for project Apollo" },
	{ "lone match value", "if header :matches \"to\" \"*@*\" { set \"a\" \"${2}\"; }", "a",
	  "example.org" },
	{ "values of a failed match stay",
	  "if header :matches \"to\" \"*@*\" { } if header :matches \"to\" \"x*\" { }"
	  "set \"a\" \"${1}\";", "a", "bob" },
};

// The plain tests below use the same suite name without a clash, since the instantiation prefix
// turns this one into Variables/VariableValues.
class VariableValues : public ::testing::TestWithParam<value_case> {};

TEST_P(VariableValues, HoldsExpected)
{
	const value_case &c = GetParam();

	// The result is compared with exactly 1, so any other nonzero value fails too, which a plain
	// truth check would let through.
	EXPECT_EQ(variable_equals(message, c.script, c.variable, c.expected), 1);
}

INSTANTIATE_TEST_SUITE_P(Variables, VariableValues, ::testing::ValuesIn(value_cases),
			 case_name<value_case>);

// This is the counterpart of the table above: if the helper answered 1 for everything, those rows
// would still pass and only this test would fail.
TEST(VariableValues, WrongExpectationIsNoMatch)
{
	// The expectation differs from the value in one letter's case, so the comparison has to be
	// case-sensitive.
	EXPECT_EQ(variable_equals(message, "set \"a\" \"value\";", "a", "Value"), 0);
	// The expectation is a prefix of the value, so the lengths have to agree as well.
	EXPECT_EQ(variable_equals(message, "set \"a\" \"value\";", "a", "valu"), 0);
}

TEST(VariableValues, EncodedCharactersBeforeSubstitution)
{
	// Hexadecimal 41 is the letter A, and ${b} holds "z", which together give "Az". The last
	// argument adds the capability that the hex form needs, written with its quotes like the
	// capability lists passed to run_sieve_test.
	EXPECT_EQ(variable_equals(message, "set \"b\" \"z\"; set \"a\" \"${hex:41}${b}\";", "a",
				  "Az", "\"encoded-character\""), 1);
}

// The outcome tells the two readings apart. Taken literally, the key does not occur in the subject
// and the test is false; if it were substituted, it would become empty, and an empty key is
// contained in every value.
TEST(VariableValues, SubstitutionNeedsRequire)
{
	// Without the extension a string stays literal text.
	EXPECT_EQ(run_sieve_test(message, "\"fileinto\"",
				 "header :contains \"subject\" \"${1}\""), 0);
}

/* Compile-time refusals */

struct error_case {
	const char *name;
	std::string script;
	// The complete expected error text. When it is empty, the script must compile.
	std::string errors;
};

std::string declarations(unsigned int count)
{
	std::string out;

	// The newline after each command is what ties a variable's number to its line in the error.
	for (unsigned int i = 0; i < count; i++)
		out += "set \"v" + std::to_string(i) + "\" \"x\";\n";
	return out;
}

// The index 4294967297 is 2^32 + 1; kept in 32 bits it would wrap to 1 and pass as valid, so the
// message has to show the full number. In "limit reported once" the later names w and z are also
// over the limit but add no message. In "limit in a reference" v0 already exists, so z is the one
// name too many. The last row has an empty script: the require line alone compiles.
const std::vector<error_case> error_cases = {
	{ "match index 33", "set \"a\" \"${33}\";",
	  err_line(2, "match value index 33 out of range (max: 32)") },
	{ "match index overflow", "set \"a\" \"${4294967297}\";",
	  err_line(2, "match value index 4294967297 out of range (max: 32)") },
	{ "namespace in string", "set \"a\" \"${a.b}\";",
	  err_line(2, "referring to variable in unknown namespace 'a'") },
	{ "namespace as target", "set \"a.b\" \"x\";",
	  err_line(2, "cannot assign to variable in unknown namespace 'a'") },
	{ "invalid target", "set \"a-b\" \"x\";", err_line(2, "invalid variable name 'a-b'") },
	{ "target of 65 characters", "set \"" + std::string(65, 'n') + "\" \"x\";",
	  err_line(2, "invalid variable name '" + std::string(65, 'n') + "'") },
	{ "target with dollar", "set \"${a}\" \"x\";", err_line(2, "invalid variable name '${a}'") },
	{ "match variable target", "set \"1\" \"x\";", err_line(2, "cannot assign to match variable") },
	{ "equal precedence", "set :lower :upper \"a\" \"x\";",
	  err_line(2, "modifiers :lower and :upper specified for the set command conflict "
		      "having equal precedence") },
	{ "equal precedence first", "set :upperfirst :lowerfirst \"a\" \"x\";",
	  err_line(2, "modifiers :upperfirst and :lowerfirst specified for the set command "
		      "conflict having equal precedence") },
	{ "256 variables", declarations(256),
	  err_line(257, "(implicit) declaration of new variable 'v255' exceeds the limit "
			"(max variables: 255)") },
	{ "limit reported once", declarations(256) + "set \"w\" \"${z}\";\n",
	  err_line(257, "(implicit) declaration of new variable 'v255' exceeds the limit "
			"(max variables: 255)") },
	{ "limit in a reference", declarations(255) + "set \"v0\" \"${z}\";\n",
	  err_line(257, "(implicit) declaration of new variable 'z' exceeds the limit "
		       "(max variables: 255)") },
	{ "set without variables", "", "" },
};

class VariableErrors : public ::testing::TestWithParam<error_case> {};

// Success and messages are checked together, so a script that compiles but still reports something
// fails, as does a refusal without the right text.
TEST_P(VariableErrors, ExactMessages)
{
	const error_case &c = GetParam();
	compile_result res = compile_script("require \"variables\";\n" + c.script, false);

	EXPECT_EQ(res.ok, c.errors.empty());
	// The whole text is compared, so a surplus message fails the test; the row about reporting the
	// limit once relies on this.
	EXPECT_EQ(res.errors, c.errors);
}

INSTANTIATE_TEST_SUITE_P(Variables, VariableErrors, ::testing::ValuesIn(error_cases),
			 case_name<error_case>);

// These scripts sit just inside the limits that the error rows cross: 255 variables against 256,
// and match index 32 against 33. The four modifiers combined here have different precedences,
// unlike :lower with :upper.
TEST(VariableErrors, AcceptedForms)
{
	// Every element has to be a std::string, because the loop deduces a single element type from
	// the braces.
	for (const std::string &script : {
		     declarations(255), std::string("set \"a\" \"${32}\";"),
		     std::string("set :lower :upperfirst :quotewildcard :length \"a\" \"x\";"),
		     std::string("set \"_a9\" \"x\";") }) {
		compile_result res = compile_script("require \"variables\";\n" + script, false);

		// The scripts share one test, so the failing one is printed along with its messages.
		EXPECT_TRUE(res.ok) << script << "\n" << res.errors;
	}
}

// Without the require line the command is not known at all, so the compile fails on its name
// before its arguments could matter.
TEST(VariableErrors, CommandsNeedRequire)
{
	compile_result res = compile_script("set \"a\" \"b\";\n", false);

	EXPECT_FALSE(res.ok);
	// A search for the fragment leaves the location prefix and any further messages open.
	EXPECT_NE(res.errors.find("unknown command 'set'"), std::string::npos) << res.errors;
}

/* The string test */

const std::vector<sieve_test_case> string_cases = {
	{ "is octet", "string \"abc\" \"abc\"", true },
	{ "default octet is case-sensitive", "string \"abc\" \"ABC\"", false },
	{ "casemap comparator", "string :comparator \"i;ascii-casemap\" \"abc\" \"ABC\"", true },
	{ "contains", "string :contains \"abcdef\" \"cde\"", true },
	{ "matches", "string :matches \"abcdef\" \"a*f\"", true },
	{ "any source", "string [\"x\", \"abc\"] \"abc\"", true },
	{ "any key", "string \"abc\" [\"x\", \"abc\"]", true },
	{ "no pair", "string [\"a\", \"b\"] [\"c\", \"d\"]", false },
	{ "empty source against empty key", "string \"\" \"\"", true },
	{ "empty source against key", "string \"\" \"a\"", false },
	{ "count skips empty sources",
	  "string :count \"eq\" :comparator \"i;ascii-numeric\" [\"\", \"a\", \"\"] \"1\"", true },
	{ "count of three", "string :count \"eq\" :comparator \"i;ascii-numeric\" "
			    "[\"c\", \"a\", \"b\"] \"3\"", true },
	{ "variables in source and key lists",
	  "true { } set \"x\" \"a\"; set \"y\" \"b\"; "
	  "if string [\"q\", \"${x}\"] [\"${y}\", \"${X}\"]", true },
	{ "match values from string",
	  "string :matches \"key=value\" \"*=*\" { } if string \"${2}\" \"value\"", true },
};

// Each row supplies the text that follows an "if". Some rows close that first "if" with an empty
// block, run further commands and end in a second "if", whose test then decides the result. In the
// list row ${x} and ${X} are one variable, so the sources q, a meet the keys b, a at "a". The
// count row with two empty sources and one "a" counts 1.
class StringTest : public ::testing::TestWithParam<sieve_test_case> {};

TEST_P(StringTest, Result)
{
	const sieve_test_case &c = GetParam();

	// Both outcomes are exact: a false row needs 0, so a run that ends with some third value fails
	// whatever the row expects.
	EXPECT_EQ(run_sieve_test(message,
				 "\"variables\", \"relational\", \"comparator-i;ascii-numeric\"",
				 c.test),
		  c.result ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Variables, StringTest, ::testing::ValuesIn(string_cases),
			 case_name<sieve_test_case>);

/* Dumps */

TEST(VariableDump, ScopeAndOperands)
{
	// The second argument is true here, where the compiled binary is used afterwards; the tests
	// that read just the messages pass false.
	compile_result res = compile_script(
		"require \"variables\";\n"
		"set :upper :length \"Alpha\" \"x${1}\";\n"
		"set \"beta\" \"${ALPHA}\";\n"
		"if string :is \"${beta}\" \"a\" { }\n", true);

	// A failed compile has to end the test here, since the dump below reads the binary.
	ASSERT_TRUE(res.ok) << res.errors;

	std::string dump = dump_binary(res.sbin);

	// The scope has two entries although the script also reads ${1}: a match value is an operand
	// of its own and takes no variable slot. "Alpha" keeps the spelling of its declaration even
	// where the script writes ${ALPHA}. Text mixed with a reference becomes a VARSTR of two parts,
	// while a string that is nothing but a reference becomes a plain VAR.
	for (const char *line : { "SCOPE [2] (end: ", "  0: 'Alpha'", "  1: 'beta'", "SET",
				  "variable: VAR ${Alpha} (0)", "value: VARSTR [2]:",
				  "STR[1] \"x\"", "MATCHVAL 1", "modifier: upper",
				  "modifier: length", "value: VAR ${Alpha} (0)",
				  "variable: VAR ${beta} (1)", "STRING-TEST",
				  "source: VAR ${beta} (1)" }) {
		// This proves presence and not position; the order of the two modifiers is checked
		// separately below.
		EXPECT_NE(dump.find(line), std::string::npos) << line << "\n" << dump;
	}
	// upper (40) is applied before length (10), whatever the script's order.
	EXPECT_LT(dump.find("modifier: upper"), dump.find("modifier: length")) << dump;
}

/* The main-scope block read back by the interpreter */

struct scope_block_case {
	const char *name;
	// The number of names written to the block, which is also the size the block declares.
	unsigned int count;
	int exitcode;
	// Looked for as a substring of the captured log, so an empty string demands nothing of it.
	const char *log;
};

class ScopeBlock : public ::testing::TestWithParam<scope_block_case> {};

// The binary is put together by hand because the compiler refuses a 256th variable, so no script
// could produce the oversized block. The order of the emit calls is the format the loader reads:
// size, end offset, names, and then the program with its single keep.
TEST_P(ScopeBlock, Load)
{
	const scope_block_case &c = GetParam();
	// The extension must be registered to be linked, even when no compile ran first.
	test_extensions_init();
	struct sieve_binary *sbin = sieve_binary_create_new(NULL);

	(void)sieve_binary_extension_link(sbin, &variables_extension);
	(void)sieve_binary_emit_integer(sbin, 1);
	(void)sieve_binary_emit_extension(sbin, &variables_extension, 0);
	(void)sieve_binary_emit_integer(sbin, c.count);

	// The end of the names is not known yet, so a placeholder goes out and its address is kept for
	// patching.
	sieve_size_t end = sieve_binary_emit_offset(sbin, 0);

	for (unsigned int i = 0; i < c.count; i++)
		(void)sieve_binary_emit_cstring(sbin, t_strdup_printf("v%u", i));
	// Patches the placeholder with the current position, just behind the last name, which is where
	// the program starts. It must therefore run after the names and before the keep.
	sieve_binary_resolve_offset(sbin, end);
	(void)sieve_operation_emit_code(sbin, &cmd_keep_operation);
	(void)sieve_code_source_line_emit(sbin, 1);
	// The binary has to be activated before it can be executed, so a failure ends the test.
	ASSERT_TRUE(sieve_binary_activate(sbin));

	runtime_fixture fx(test_message());
	// The capture has to exist before the run, or the loader's message would be missed.
	log_capture log;

	EXPECT_EQ(fx.execute(sbin), c.exitcode) << fx.handler.text();
	// A program that cannot be loaded never runs its keep.
	EXPECT_EQ(fx.stored("INBOX").size(), c.exitcode == SIEVE_EXEC_OK ? 1u : 0u);
	EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
	sieve_binary_unref(&sbin);
}

INSTANTIATE_TEST_SUITE_P(
	Variables, ScopeBlock,
	::testing::Values(
		scope_block_case{ "empty", 0, SIEVE_EXEC_OK, "" },
		scope_block_case{ "full", 255, SIEVE_EXEC_OK, "" },
		scope_block_case{ "beyond the limit", 256, SIEVE_EXEC_BIN_CORRUPT,
				  "sieve: variables: scope size exceeds the limit (256 > 255)" }),
	case_name<scope_block_case>);

/* Storages */

TEST(VariableStorage, ValuesKeepTheirAddresses)
{
	pool_t pool = pool_alloconly_create("variable storage test", 1024);
	// There is no scope to take a size from, so 255 is the bound and the valid indexes are 0 to
	// 254.
	struct sieve_variable_storage *storage = sieve_variable_storage_create(pool, NULL, 255);
	string_t *first, *again, *value;

	// Slot 0 has not been assigned yet; asking for a modifiable value creates its string, which
	// can then be filled in place.
	ASSERT_TRUE(sieve_variable_get_modifiable(storage, 0, &first));
	str_append(first, "kept");
	// Slots created behind it must not move the first value.
	for (unsigned int i = 1; i < 255; i++) {
		string_t *v = t_str_new(8);

		str_printfa(v, "%u", i);
		ASSERT_TRUE(sieve_variable_assign(storage, i, v));
	}
	ASSERT_TRUE(sieve_variable_get(storage, 0, &again));
	// The pointers are compared, not the texts: code that holds a value while other slots are
	// created must not be left with a stale address.
	EXPECT_EQ(again, first);
	EXPECT_STREQ(str_c(again), "kept");

	ASSERT_TRUE(sieve_variable_get(storage, 254, &value));
	EXPECT_STREQ(str_c(value), "254");
	// Index 255 is the first one past the end, and both reading and assigning refuse it.
	EXPECT_FALSE(sieve_variable_get(storage, 255, &value));
	EXPECT_FALSE(sieve_variable_assign(storage, 255, first));

	// Assigning a value to itself leaves it unchanged.
	ASSERT_TRUE(sieve_variable_assign(storage, 0, first));
	EXPECT_STREQ(str_c(first), "kept");

	// Starts out non-null so that the NULL seen below must have been written by the call.
	const char *identifier = "x";

	// Without a scope there are no names, yet this is a success with a NULL name and not a
	// failure.
	EXPECT_TRUE(sieve_variable_get_identifier(storage, 0, &identifier));
	EXPECT_EQ(identifier, nullptr);
	// The storage was created from this pool and goes with it, so its values must not be used
	// after this.
	pool_unref(&pool);
}

TEST(VariableStorage, UnassignedSlotIsNull)
{
	pool_t pool = pool_alloconly_create("variable storage test", 1024);
	struct sieve_variable_storage *storage = sieve_variable_storage_create(pool, NULL, 3);
	// Starts out as a real string, so the NULL below has to come from the call.
	string_t *value = t_str_new(1);

	// Index 2 is the last of three slots. A valid slot without a value gives true and NULL, which
	// a caller can tell from the false of an index out of range.
	EXPECT_TRUE(sieve_variable_get(storage, 2, &value));
	EXPECT_EQ(value, nullptr);
	pool_unref(&pool);
}

TEST(VariableScope, DeclarationsAndLimit)
{
	struct sieve_variable_scope *scope = sieve_variable_scope_create(NULL);
	struct sieve_variable *a = sieve_variable_scope_declare(scope, "Alpha");

	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->index, 0u);
	// The lookup ignores case and returns the same object, so both spellings share one index.
	EXPECT_EQ(sieve_variable_scope_get_variable(scope, "ALPHA", false), a);
	// With false as the last argument a missing name is just not found; with true, as in the loop
	// below, it is declared.
	EXPECT_EQ(sieve_variable_scope_get_variable(scope, "none", false), nullptr);
	// Alpha plus v1 to v254 makes 255 variables, which fills the scope.
	for (unsigned int i = 1; i < 255; i++) {
		ASSERT_NE(sieve_variable_scope_get_variable(
				  scope, t_strdup_printf("v%u", i), true), nullptr);
	}
	EXPECT_EQ(sieve_variable_scope_size(scope), 255u);
	// The first refusal is NULL (reported), later ones the placeholder.
	EXPECT_EQ(sieve_variable_scope_declare(scope, "over"), nullptr);

	// The placeholder is not NULL, so a caller that reports an error on NULL does so once and then
	// carries on.
	struct sieve_variable *err = sieve_variable_scope_declare(scope, "over2");

	ASSERT_NE(err, nullptr);
	EXPECT_STREQ(err->identifier, "@ERROR@");
	EXPECT_EQ(sieve_variable_scope_get_indexed(scope, 254)->index, 254u);
	EXPECT_EQ(sieve_variable_scope_get_indexed(scope, 255), nullptr);

	// An import is known by name only and keeps its owner's index.
	struct sieve_variable_scope *other = sieve_variable_scope_create(NULL);
	struct sieve_variable *imported = sieve_variable_scope_import(other, a);

	EXPECT_EQ(sieve_variable_scope_get_variable(other, "alpha", false), imported);
	// The size counts the scope's own slots, and an import has none here; the declarations count
	// the known names, so they give 1.
	EXPECT_EQ(sieve_variable_scope_size(other), 0u);
	EXPECT_EQ(sieve_variable_scope_declarations(other), 1u);

	struct sieve_variable_scope_iter *iter = sieve_variable_scope_iterate_init(other);
	struct sieve_variable *var;
	unsigned int seen = 0;

	// Iteration goes by name and so includes the import, with the spelling of its owner.
	while (sieve_variable_scope_iterate(iter, &var)) {
		EXPECT_STREQ(var->identifier, "Alpha");
		seen++;
	}
	sieve_variable_scope_iterate_deinit(&iter);
	EXPECT_EQ(seen, 1u);

	// The storage comes from the scope's own pool and needs no release of its own, but it must not
	// be used once the scope is gone. It gets its names from the scope.
	struct sieve_variable_storage *storage =
		sieve_variable_storage_create(sieve_variable_scope_pool(scope), scope, 0);
	const char *identifier;

	EXPECT_TRUE(sieve_variable_get_identifier(storage, 0, &identifier));
	EXPECT_STREQ(identifier, "Alpha");
	EXPECT_FALSE(sieve_variable_get_identifier(storage, 255, &identifier));

	// A second pointer for the second reference taken below: each unref clears just the pointer it
	// is given, so the scope must still be reachable through this one.
	struct sieve_variable_scope *second = other;

	sieve_variable_scope_ref(other);
	sieve_variable_scope_unref(&other);
	EXPECT_EQ(other, nullptr);
	sieve_variable_scope_unref(&second);
	sieve_variable_scope_unref(&scope);
}

} // namespace
