// Tests of the Sieve code generator: the exact main-program bytes of small scripts (jumps of
// if/elsif/else and of the logical tests, optional operands, string lists, the program header)
// and the failures of generation.
#include "lib.h"
#include "sieve-binary.h"

#include "sieve-fixture.h"
#include "sieve-validator-fixture.h"

#include <string>
#include <vector>

namespace {

typedef std::vector<unsigned char> bytes;

struct generator_case {
	const char *name;
	// A std::string rather than a literal, so that a script can be computed, such as the one with
	// 199 line breaks before its command.
	std::string script;
	bytes program;
};

// A 4-byte big-endian offset.
#define OFS(n) 0x00, 0x00, 0x00, (n)

// Opcodes: 0x01 JMP, 0x03 JMPFALSE, 0x04 STOP, 0x05 KEEP, 0x06 DISCARD; the first extension's
// operations are 0x0d and a code byte. Operands: 0x01 number, 0x02 string, 0x03 string list.
const std::vector<generator_case> generator_cases = {
	{ "keep", "keep;", { 0x00, 0x05, 0x01 } },
	{ "discard and stop", "discard;\nstop;", { 0x00, 0x06, 0x01, 0x04 } },
	{ "source line of several bytes", std::string(199, '\n') + "keep;",
	  { 0x00, 0x05, 0x81, 0x48 } },

	// if, elsif, else
	{ "if true", "if true { keep; }", { 0x00, 0x05, 0x01 } },
	{ "if false", "if false { keep; }", { 0x00, 0x01, OFS(6), 0x05, 0x01 } },
	{ "empty block", "if false { }", { 0x00, 0x01, OFS(4) } },
	{ "branch ending in stop has no exit jump", "if true { stop; } else { keep; }",
	  { 0x00, 0x04, 0x05, 0x01 } },
	{ "chain", "if false { keep; } elsif false { discard; } else { stop; }",
	  { 0x00, 0x01, OFS(11), 0x05, 0x01, 0x01, OFS(17), 0x01, OFS(11), 0x06, 0x01,
	    0x01, OFS(5), 0x04 } },
	{ "if elsif without else", "if false { keep; } elsif true { discard; }",
	  { 0x00, 0x01, OFS(11), 0x05, 0x01, 0x01, OFS(6), 0x06, 0x01 } },

	// not, anyof, allof
	{ "not", "if not true { keep; }", { 0x00, 0x01, OFS(6), 0x05, 0x01 } },
	{ "not not", "if not not true { keep; }", { 0x00, 0x05, 0x01 } },
	{ "anyof jumping on false", "if anyof (true, true) { keep; }",
	  { 0x00, 0x01, OFS(14), 0x01, OFS(9), 0x01, OFS(6), 0x05, 0x01 } },
	{ "anyof jumping on true", "if not anyof (false, true) { keep; }",
	  { 0x00, 0x01, OFS(6), 0x05, 0x01 } },
	{ "allof jumping on false", "if allof (true, false) { keep; }",
	  { 0x00, 0x01, OFS(6), 0x05, 0x01 } },
	{ "allof jumping on true", "if not allof (false, true) { keep; }",
	  { 0x00, 0x01, OFS(9), 0x01, OFS(6), 0x05, 0x01 } },
	{ "list of one", "if anyof (false) { keep; }", { 0x00, 0x01, OFS(6), 0x05, 0x01 } },

	// Extensions, operands and optional operands
	{ "test operation and conditional jump", "require \"vnd.test\";\n"
	  "if testtst \"a\" \"b\" { keep; }",
	  { 0x01, 0x00, 0x0d, 0x00, 0x02, 0x01, 'a', 0x00, 0x02, 0x01, 'b', 0x00,
	    0x03, OFS(6), 0x05, 0x02 } },
	{ "no optional marker before positionals", "require \"vnd.test\";\ntestcmd \"a\";",
	  { 0x01, 0x00, 0x0d, 0x01, 0x02, 0x01, 'a', 0x00 } },
	{ "list of one as a string", "require \"vnd.test\";\ntestcmd [\"a\"];",
	  { 0x01, 0x00, 0x0d, 0x01, 0x02, 0x01, 'a', 0x00 } },
	{ "tags as optional operands", "require \"vnd.test\";\n"
	  "testcmd :comparator \"c\" :flag [\"a\", \"b\"];",
	  { 0x01, 0x00, 0x0d, 0x01, 0x00, 0x04, 0x02, 0x01, 'c', 0x00, 0x02, 0x00,
	    0x03, OFS(13), 0x02, 0x02, 0x01, 'a', 0x00, 0x02, 0x01, 'b', 0x00 } },
	{ "instanced tag", "require \"vnd.test\";\ntestcmd :contains \"\";",
	  { 0x01, 0x00, 0x0d, 0x01, 0x00, 0x03, 0x01, 0x02, 0x00, 0x02, 0x00, 0x00 } },
	{ "extension index", "require [\"vnd.other\", \"vnd.test\"];\ntestcmd \"a\";",
	  { 0x02, 0x00, 0x01, 0x0e, 0x01, 0x02, 0x01, 'a', 0x00 } },
	{ "tag of another extension", "require [\"vnd.other\", \"vnd.test\"];\n"
	  "testcmd :other \"a\";",
	  { 0x02, 0x00, 0x01, 0x0e, 0x01, 0x00, 0x05, 0x00, 0x02, 0x01, 'a', 0x00 } },
	{ "implicit tag", "require \"vnd.test\";\ndyncmd \"a\";",
	  { 0x01, 0x00, 0x0d, 0x01, 0x00, 0x02, 0x00, 0x02, 0x01, 'a', 0x00 } },
	{ "extension header data", "require \"vnd.header\";\nkeep;",
	  { 0x01, 0x00, 0x82, 0x2c, 0x05, 0x02 } },
	{ "comparator capability links nothing", "require \"comparator-i;octet\";\nkeep;",
	  { 0x00, 0x05, 0x02 } },
};

// Runs the same check for each entry of the table above, as a separate test, so one wrong program
// does not hide the others.
class GeneratorCases : public ::testing::TestWithParam<generator_case> {};

TEST_P(GeneratorCases, Program)
{
	const generator_case &c = GetParam();
	compile_result result = compile_script(c.script, true);

	// Stops here on a failed compile, since there would be no binary to read the program from.
	ASSERT_TRUE(result.ok) << result.errors;
	EXPECT_EQ(result.errors, "");
	EXPECT_EQ(program_bytes(result.sbin), c.program);
}

// The case names contain spaces, which googletest does not accept in test names, so case_name
// supplies the name of each test. The names in a table have to stay distinct.
INSTANTIATE_TEST_SUITE_P(Scripts, GeneratorCases, ::testing::ValuesIn(generator_cases),
			 case_name<generator_case>);

struct failure_case {
	const char *name;
	std::string script;
	// Empty where generation fails without a message, as for the tag behind a positional argument
	// and the failing generator load. The failure then shows only in the result.
	std::string errors;
};

const std::vector<failure_case> failure_cases = {
	{ "tag behind a positional argument", "require \"vnd.test\";\nlatecmd \"a\";", "" },
	{ "failing command", "require \"vnd.test\";\nkeep;\nfailcmd;",
	  err_line(3, "cannot generate failcmd") },
	{ "failing command in a block", "require \"vnd.test\";\nif true { failcmd; }",
	  err_line(2, "cannot generate failcmd") },
	{ "failing generator load", "require \"vnd.genfail\";\nkeep;", "" },
};

class GeneratorFailures : public ::testing::TestWithParam<failure_case> {};

TEST_P(GeneratorFailures, NoBinary)
{
	const failure_case &c = GetParam();
	compile_result result = compile_script(c.script, true);

	EXPECT_FALSE(result.ok);
	// A failed run hands out no binary, not even a partial one, when it was to create the binary
	// itself.
	EXPECT_EQ(result.sbin, nullptr);
	EXPECT_EQ(result.errors, c.errors);
}

INSTANTIATE_TEST_SUITE_P(Scripts, GeneratorFailures, ::testing::ValuesIn(failure_cases),
			 case_name<failure_case>);

TEST(Generator, IntoCallersBinary)
{
	test_extensions_init();

	// Shared by the three runs below, which each append their program to it instead of creating a
	// new binary.
	struct sieve_binary *sbin = sieve_binary_create_new(NULL);
	compile_result first = compile_script("keep;", true, 0, sbin);
	compile_result failed = compile_script("require \"vnd.test\";\nfailcmd;", true, 0, sbin);
	compile_result second = compile_script("stop;", true, 0, sbin);

	EXPECT_TRUE(first.ok);
	EXPECT_FALSE(failed.ok);
	EXPECT_TRUE(second.ok);
	// The failed run leaves what it wrote before its failing command: the program header,
	// which also linked its extension.
	EXPECT_EQ(program_bytes(sbin), bytes({ 0x00, 0x05, 0x01, 0x01, 0x00, 0x00, 0x04 }));
	// The link made by the failed run is not undone, so the extension keeps index 0 in this
	// binary.
	EXPECT_EQ(sieve_binary_extension_get_index(sbin, &test_extension), 0);
	sieve_binary_unref(&sbin);
}

} // namespace
