// Tests of the Sieve validator and the extension registry: scripts to their exact messages, the
// error limit, require of capabilities, and the registry's lookups and capability list.
#include "lib.h"
#include "sieve-extensions.h"

#include "sieve-fixture.h"
#include "sieve-validator-fixture.h"

#include <string>
#include <vector>

namespace {

// One script with its expected outcome. The errors member holds the complete text in the order of
// reporting, so a missing, additional or reordered message fails the case. It is empty for a
// script that validates.
struct validator_case {
	const char *name;
	std::string script;
	bool ok;
	std::string errors;
};

// Builds the message without its position, which err_line() adds. unknown("test", "frob") begins
// with "unknown test 'frob'". A later use of the same name adds no message, so the scripts that
// repeat a name expect a single line.
std::string unknown(const char *kind, const char *name)
{
	return std::string("unknown ") + kind + " '" + name +
		"' (only reported once at first occurence)";
}

// It must stay above validator_cases: objects of namespace scope in one source file are
// initialised in the order of their definitions, and the table copies this string while it is
// being built.
const std::string not_at_top =
	"require commands can only be placed at top level at the beginning of the file";

const std::vector<validator_case> validator_cases = {
	// Commands and tests
	{ "core commands", "keep;\ndiscard;\nstop;\n", true, "" },
	{ "names ignore case", "KEEP;\nDiscard;\nIF TRUE { StoP; }\n", true, "" },
	{ "unknown command once", "frob;\nfrob;\nFROB;\n", false,
	  err_line(1, unknown("command", "frob")) },
	{ "unknown test once", "if frob { keep; }\nif frob { }\n", false,
	  err_line(1, unknown("test", "frob")) },
	{ "unknown command keeps its block unexamined", "frob { nosuch; }\n", false,
	  err_line(1, unknown("command", "frob")) },
	{ "test as command", "true;\n", false,
	  err_line(1, "attempted to use test 'true' as command") },
	{ "command as test", "if keep { }\n", false,
	  err_line(1, "attempted to use command 'keep' as test") },
	{ "unregistered extension command", "testcmd \"a\";\n", false,
	  err_line(1, unknown("command", "testcmd")) },

	// Arity and blocks
	{ "positional count", "keep 1;\n", false,
	  err_line(1, "the keep command requires 0 positional argument(s), but 1 is/are specified") },
	{ "block missing", "if true;\n", false,
	  err_line(1, "the if command requires a command block, but it is missing") },
	{ "block not accepted", "keep { stop; }\n", false,
	  err_line(1, "the keep command does not accept a command block, "
		   "but one is specified anyway") },
	{ "one sub-test as a list", "if (true) { }\n", false,
	  err_line(1, "the if command requires one sub-test, but a list of tests is specified") },
	{ "one sub-test missing", "if { }\n", false,
	  err_line(1, "the if command requires one sub-test, but none is specified") },
	{ "test list as single test", "if anyof true { }\n", false,
	  err_line(1, "the anyof test requires a list of sub-tests, but a single test is specified") },
	{ "test list missing", "if allof { }\n", false,
	  err_line(1, "the allof test requires a list of sub-tests, but none is specified") },
	{ "test list of one", "if anyof (true) { keep; }\nif allof (not false, true) { }\n", true,
	  "" },
	{ "sub-test on command", "keep true;\n", false,
	  err_line(1, "the keep command accepts no sub-tests, but tests are specified") },
	{ "command read as sub-test", "keep discard;\n", false,
	  err_line(1, "missing semicolon ';' after keep command") },
	{ "unknown name read as sub-test", "keep fileinto \"x\";\n", false,
	  err_line(1, "missing semicolon ';' after keep command") },
	{ "tag written without colon", "require \"vnd.test\";\n"
	  "if testtst comparator \"i;octet\" \"a\" \"b\" { }\n", false,
	  err_line(2, "the testtst test requires 2 positional argument(s), but 0 is/are specified") +
	  err_line(2, "missing colon ':' before ':comparator' tag in testtst test") },
	{ "instanced tag written without colon", "require \"vnd.test\";\n"
	  "testcmd is \"a\";\n", false,
	  err_line(2, "the testcmd command requires 1 positional argument(s), but 0 is/are specified") +
	  err_line(2, "missing colon ':' before ':is' tag in testcmd command") },
	{ "errors in sub-tests after a failed command", "keep 1;\nif not frob { }\n", false,
	  err_line(1, "the keep command requires 0 positional argument(s), but 1 is/are specified") +
	  err_line(2, unknown("test", "frob")) },
	{ "errors in blocks after a failed command", "if true; if true { keep 2; }\n", false,
	  err_line(1, "the if command requires a command block, but it is missing") +
	  err_line(1, "the keep command requires 0 positional argument(s), but 1 is/are specified") },

	// if, elsif and else
	{ "full chain", "if false { keep; } elsif true { discard; } else { stop; }\n", true, "" },
	{ "elsif without if", "elsif true { }\n", false,
	  err_line(1, "the elsif command must follow an if or elseif command") },
	{ "else after else", "if true { } else { } else { }\n", false,
	  err_line(1, "the else command must follow an if or elseif command") },
	{ "else after other command", "if true { }\nkeep;\nelse { }\n", false,
	  err_line(3, "the else command must follow an if or elseif command") },

	// Tags
	{ "tags ignore case", "require \"vnd.test\";\ntestcmd :FLAG :Comparator \"x\" :IS \"a\";\n",
	  true, "" },
	{ "unknown tag once", "require \"vnd.test\";\ntestcmd :nosuch \"a\";\n"
	  "testcmd :nosuch \"b\";\n", false,
	  err_line(2, "unknown tagged argument ':nosuch' for the testcmd command "
		   "(reported only once at first occurence)") },
	{ "duplicate instanced tag", "require \"vnd.test\";\ntestcmd :is :contains \"a\";\n", false,
	  err_line(2, "encountered duplicate MATCH-TYPE argument (:contains) "
		   "for the testcmd command") },
	{ "same instanced tag twice", "require \"vnd.test\";\ntestcmd :is :is \"a\";\n", false,
	  err_line(2, "encountered duplicate MATCH-TYPE argument (:is) for the testcmd command") },
	{ "duplicate normal tag", "require \"vnd.test\";\n"
	  "testcmd :comparator \"x\" :comparator \"y\" \"a\";\n", false,
	  err_line(2, "encountered duplicate :comparator argument for the testcmd command") },
	{ "tag behind positional", "require \"vnd.test\";\nif testtst \"a\" :is \"b\" { }\n", false,
	  err_line(2, "encountered an unexpected tagged argument ':is' while validating "
		   "positional arguments for the testtst test") },
	{ "tag parameter missing", "require \"vnd.test\";\ntestcmd :comparator;\n", false,
	  err_line(2, "the :comparator tag for the testcmd command requires a string as "
		   "parameter, but none was found") },
	{ "tag parameter of wrong type", "require \"vnd.test\";\ntestcmd :comparator 5 \"a\";\n",
	  false, err_line(2, "the :comparator tag for the testcmd command requires a string as "
			  "parameter, but a number was found") },
	{ "positional of wrong type", "require \"vnd.test\";\ntestcmd 5;\n", false,
	  err_line(2, "the testcmd command expects a string list as argument 1 (key list), "
		   "but a number was found") },
	{ "tag of another extension", "require [\"vnd.other\", \"vnd.test\"];\n"
	  "testcmd :other \"a\";\n", true, "" },
	{ "tag of an extension not required", "require \"vnd.test\";\ntestcmd :other \"a\";\n",
	  false, err_line(2, "unknown tagged argument ':other' for the testcmd command "
			  "(reported only once at first occurence)") },
	{ "implicit tag made explicit", "require \"vnd.test\";\ndyncmd \"a\";\n", true, "" },
	{ "object registry", "require \"vnd.test\";\nfindcmd \"ALPHA\";\nfindcmd \"beta\";\n",
	  true, "" },
	{ "object not in registry", "require \"vnd.test\";\nfindcmd \"gamma\";\n", false,
	  err_line(2, "no object 'gamma'") },
	{ "string meets string list", "require \"vnd.test\";\ntestcmd \"a\";\ntestcmd [\"a\", \"b\"];\n",
	  true, "" },

	// require
	{ "require list and repeats", "require [\"vnd.test\", \"vnd.other\"];\nrequire \"vnd.test\";\n"
	  "testcmd \"a\";\n", true, "" },
	{ "capability names are case-sensitive", "require \"Vnd.Test\";\n", false,
	  err_line(1, "unsupported sieve capability 'Vnd.Test'") },
	{ "internal names cannot be required", "require \"@internal\";\n", false,
	  err_line(1, "unsupported sieve capability '@internal'") },
	{ "comparator capabilities", "require [\"comparator-i;octet\", "
	  "\"comparator-i;ascii-casemap\"];\n", true, "" },
	{ "capability name of 128 bytes", "require \"" + std::string(128, 'a') + "\";\n", false,
	  err_line(1, "unsupported sieve capability '" + std::string(128, 'a') + "'") },
	{ "capability name of 129 bytes", "require \"" + std::string(129, 'a') + "\";\n", false,
	  err_line(1, "unsupported sieve capability '" + std::string(125, 'a') +
		   "...' (name is impossibly long)") },
	{ "every name of a list is tried", "require [\"vnd.other\", \"nosuch\", \"vnd.test\"];\n"
	  "testcmd \"a\";\n", false, err_line(1, "unsupported sieve capability 'nosuch'") },
	{ "failing validator load", "require \"vnd.fail\";\n", false,
	  err_line(1, "failed to load sieve capability 'vnd.fail'") },
	{ "require after a command", "keep;\nrequire \"vnd.test\";\n", false,
	  err_line(2, not_at_top) },
	{ "require in a block", "if true { require \"vnd.test\"; }\n", false,
	  err_line(1, not_at_top) },
	{ "require after an unknown command", "frob;\nrequire \"vnd.test\";\ntestcmd \"a\";\n", false,
	  err_line(1, unknown("command", "frob")) },
	{ "require of a number", "require 5;\n", false,
	  err_line(1, "the require command accepts a single string or string list argument, "
		   "but a number was found") },
};

// The class adds no state of its own. It exists to hand one row of the table to each run of the
// test below.
class ValidatorCases : public ::testing::TestWithParam<validator_case> {};

TEST_P(ValidatorCases, Messages)
{
	const validator_case &c = GetParam();
	// No error limit is passed, so every error that a script causes is collected.
	compile_result result = compile_script(c.script, false);

	// The result and the text are checked separately, so a script that fails without a message, or
	// succeeds with one, is noticed too.
	EXPECT_EQ(result.ok, c.ok);
	EXPECT_EQ(result.errors, c.errors);
}

// Each row becomes a test of its own, so one failing script does not hide the others. case_name
// supplies the name under which a row is listed.
INSTANTIATE_TEST_SUITE_P(Scripts, ValidatorCases, ::testing::ValuesIn(validator_cases),
			 case_name<validator_case>);

// The limit is looked at between commands: once it is reached, the remaining commands are not
// validated at all, which is more than leaving out their messages. The validation counter makes
// that visible, since testcmd is correct here and would produce no message either way.
TEST(Validator, ErrorLimitStopsAtNextCommand)
{
	const std::string script = "require \"vnd.test\";\nfrob;\ntestcmd \"a\";\n";

	// The counter is global and other scripts that use testcmd may have raised it, so it is
	// cleared before it is measured.
	testcmd_validations = 0;
	compile_result limited = compile_script(script, false, 1);

	EXPECT_FALSE(limited.ok);
	EXPECT_EQ(limited.errors, err_line(2, unknown("command", "frob")));
	EXPECT_EQ(testcmd_validations, 0u);

	// The counter is still 0 from the limited run, so the 1 expected below comes from this run
	// alone. It shows that an earlier error does not keep later commands from being validated.
	compile_result unlimited = compile_script(script, false);

	EXPECT_FALSE(unlimited.ok);
	EXPECT_EQ(testcmd_validations, 1u);
}

TEST(Validator, ErrorLimitSkipsBlockOfFailedCommand)
{
	// The first if has no block, and its error uses up the limit of 1. The wrong argument inside
	// the second block and the one after it would each add a message. Without a limit, the table's
	// similar script does report the error in the block.
	compile_result result = compile_script("if true; if true { keep 1; } keep 2;\n", false, 1);

	EXPECT_FALSE(result.ok);
	EXPECT_EQ(result.errors,
		  err_line(1, "the if command requires a command block, but it is missing"));
}

TEST(Validator, PersistentTagRunsForEveryUse)
{
	persistent_validations = 0;
	// The count to reach is 2, which equals the number of testcmd commands in the script. One of
	// them carries :flag and the other has no tag at all, so a tag does not have to be written for
	// the validation to run.
	compile_result result = compile_script("require \"vnd.test\";\ntestcmd \"a\";\n"
					       "testcmd :flag \"b\";\nif testtst \"a\" \"b\" { }\n",
					       false);

	EXPECT_TRUE(result.ok) << result.errors;
	EXPECT_EQ(persistent_validations, 2u);
}

// The count is checked right after compile_script() returns, so the validator and its extension
// contexts have to be gone by then.
TEST(Validator, ExtensionContextFreedWithValidator)
{
	other_validator_frees = 0;
	// A script that does not require the extension must not cause a free either. The counter is
	// not cleared again afterwards, so the 1 expected later belongs to the second script.
	compile_result plain = compile_script("keep;\n", false);

	EXPECT_EQ(other_validator_frees, 0u);

	compile_result other = compile_script("require \"vnd.other\";\nkeep;\n", false);

	EXPECT_TRUE(other.ok) << other.errors;
	EXPECT_EQ(other_validator_frees, 1u);
}

// A capability required again, in one list or another require, is loaded once: a second load
// would register its state over the first.
TEST(Validator, RepeatedRequireLoadsOnce)
{
	// The first script repeats the name within one list, the second in a separate require command.
	// Both forms must give the same counts.
	for (const char *script : { "require [\"vnd.other\", \"vnd.other\"];\nkeep;\n",
				    "require \"vnd.other\";\nrequire \"vnd.other\";\nkeep;\n" }) {
		// Both counters are cleared in each round. Otherwise the second script would start from
		// the counts of the first.
		other_validator_loads = other_validator_frees = 0;
		compile_result result = compile_script(script, false);

		EXPECT_TRUE(result.ok) << result.errors;
		// Loads and frees are compared separately: a second load would show in the first count,
		// and a context released twice or not at all would show in the second.
		EXPECT_EQ(other_validator_loads, 1u) << script;
		EXPECT_EQ(other_validator_frees, 1u) << script;
	}
}

TEST(Validator, OverriddenDefaultArguments)
{
	// Each string passes the constant-string default, then the variable-string one, then
	// the core string argument.
	override_trace.clear();
	// The overriding extension is required before testcmd is used, so its defaults are already in
	// place when the two strings of the list are validated.
	compile_result result = compile_script("require \"vnd.override\";\nrequire \"vnd.test\";\n"
					       "testcmd [\"a\", \"b\"];\n", true);

	EXPECT_TRUE(result.ok) << result.errors;
	// The order matters as well as the content: "a" goes through both overrides before "b" enters
	// the first one, so the list is handled item by item.
	EXPECT_EQ(override_trace, "const(a)var(a)const(b)var(b)");

	// The second script does not require the extension, so the trace must stay empty. This shows
	// that the overrides belong to one validation and do not remain for the next script.
	override_trace.clear();
	compile_result plain = compile_script("require \"vnd.test\";\ntestcmd [\"a\", \"b\"];\n",
					      false);

	EXPECT_TRUE(plain.ok) << plain.errors;
	EXPECT_EQ(override_trace, "");
}

/* The extension registry */

TEST(Extensions, Registry)
{
	// Every registry test begins with this call, so each of them can also be run alone.
	test_extensions_init();

	unsigned int count = sieve_extensions_get_count();

	// The count is asserted because the checks below use it as the first invalid id.
	ASSERT_EQ(count, sieve_core_extensions_count + 8);
	for (unsigned int i = 0; i < sieve_core_extensions_count; i++)
		EXPECT_EQ(sieve_extension_get_by_id((int)i), sieve_core_extensions[i]);
	// Ids start at 0 and follow the order of registration. The core extensions take 0 up to their
	// count minus 1, so the first test extension gets an id equal to that count.
	EXPECT_EQ(sieve_extension_get_by_id((int)sieve_core_extensions_count), &test_extension);
	EXPECT_EQ(*test_extension.id, (int)sieve_core_extensions_count);
	// An id of -1 stands for an extension without one, and count is one past the highest valid id.
	// Both must give NULL instead of reading outside the registry.
	EXPECT_EQ(sieve_extension_get_by_id(-1), nullptr);
	EXPECT_EQ(sieve_extension_get_by_id((int)count), nullptr);

	EXPECT_EQ(sieve_extension_get_by_name("vnd.test"), &test_extension);
	// Capability names are compared exactly, although command, test and tag names ignore case.
	// Names with '@' are not found even when spelled correctly, which is why a script cannot
	// require them.
	EXPECT_EQ(sieve_extension_get_by_name("VND.TEST"), nullptr);
	EXPECT_EQ(sieve_extension_get_by_name("@internal"), nullptr);
	EXPECT_EQ(sieve_extension_get_by_name("comparator-i;octet"), &comparator_i_octet_extension);
	EXPECT_EQ(sieve_extension_get_by_name("nosuch"), nullptr);

	// A failed load leaves the extension registered without an id.
	EXPECT_EQ(sieve_extension_get_by_name("vnd.broken"), &test_broken_extension);
	EXPECT_EQ(*test_broken_extension.id, -1);
}

TEST(Extensions, FailedLoadIsLogged)
{
	test_extensions_init();

	// The registry hands out the pointers it was given, so the extension and its id must outlive
	// this test. Both are therefore static.
	static int id = -1;
	// The load callback returns false, and that is what makes the registration fail.
	static const struct sieve_extension again = {
		"vnd.broken-again", &id, [](int) { return false; }, NULL, NULL, NULL, NULL, NULL,
		NULL, SIEVE_EXT_DEFINE_NO_OBJECTS, SIEVE_EXT_DEFINE_NO_OBJECTS
	};
	// The capture starts after the test extensions are set up, so anything logged during that
	// setup stays out of the compared text.
	log_capture log;

	EXPECT_EQ(sieve_extension_register(&again), -1);
	EXPECT_EQ(log.text(), "Error: sieve: failed to load 'vnd.broken-again' extension support.\n");
}

// Both rfind() calls search at position 0 only, so they test for a prefix and allow further names
// to follow. If " vnd.test" is not found, the rest is set to "" and the second check fails.
// Without that case, npos + 1 would wrap to 0 and select the whole string.
TEST(Extensions, CapabilityString)
{
	test_extensions_init();
	// Requirable extensions with an id, in id order: the comparators have none, '@' names are
	// internal.
	T_BEGIN {
		std::string caps = sieve_extensions_get_string();

		// The built-in extensions come first, the test extensions after them.
		size_t vnd = caps.find(" vnd.test");
		std::string tests = vnd == std::string::npos ? "" : caps.substr(vnd + 1);

		EXPECT_EQ(caps.rfind("fileinto reject envelope", 0), 0u) << caps;
		EXPECT_EQ(tests.rfind("vnd.test vnd.other vnd.fail vnd.broken vnd.genfail vnd.header",
				      0), 0u) << caps;
	} T_END;
}

} // namespace
