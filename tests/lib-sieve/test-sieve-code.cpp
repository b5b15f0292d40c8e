// Tests of the byte-code vocabulary: reading operation and operand codes, optional operands, the
// dump lines of numbers, strings, string lists, source lines and jumps, corrupt string lists, and
// object operands.
#include "lib.h"
#include "str.h"
#include "sieve-extensions.h"
#include "sieve-binary.h"
#include "sieve-code.h"
#include "sieve-comparators.h"
#include "sieve-objects.h"
#include "sieve-dump.h"

#include "sieve-fixture.h"
#include "sieve-validator-fixture.h"

#include <string>
#include <vector>

namespace {

/* An extension with two object families: one of one object, one of two */

const struct sieve_operand_class single_class = { "single" };
// Readers name the class they expect and refuse an operand of a different one. Two classes are
// needed here so that a valid operand of the wrong family can be tested.
const struct sieve_operand_class pair_class = { "pair" };

// These definitions form a cycle: the extension lists its operands, an operand points to its
// registry, the registry to its objects, and an object back to its operand. A const object has to
// be initialized where it is defined, so the names are declared extern first; the unnamed
// namespace still keeps them local.
extern const struct sieve_extension objects_extension;
extern const struct sieve_operand single_operand;
extern const struct sieve_operand pair_operand;

const struct sieve_object single_object = { "only", &single_operand, 0 };
const struct sieve_object pair_first = { "first", &pair_operand, 0 };
// The code has to equal the position in pair_objects, because reading uses the byte as an index: 0
// gives pair_first and 1 gives pair_second.
const struct sieve_object pair_second = { "second", &pair_operand, 1 };
const struct sieve_object *const pair_objects[] = { &pair_first, &pair_second };

// The number of objects in a registry decides the encoding. With one object the operand alone
// identifies it, while two need an extra code byte.
const struct sieve_extension_obj_registry single_registry = SIEVE_EXT_DEFINE_OBJECT(single_object);
const struct sieve_extension_obj_registry pair_registry = SIEVE_EXT_DEFINE_OBJECTS(pair_objects);

const struct sieve_operand single_operand = {
	"single", &objects_extension, 0, &single_class, &single_registry
};
const struct sieve_operand pair_operand = {
	"pair", &objects_extension, 1, &pair_class, &pair_registry
};
// Here too the position is the code stored in each operand, so swapping the entries without
// changing the codes would make 0x08 0x01 read back as single_operand.
const struct sieve_operand *const object_operands[] = { &single_operand, &pair_operand };

// An operation that dumps one pair object.
bool pair_dump(const struct sieve_operation *, const struct sieve_dumptime_env *denv,
	       sieve_size_t *address)
{
	// The mnemonic goes out first at the current level; descending then indents the operand line
	// below it.
	sieve_code_dumpf(denv, "PAIR");
	sieve_code_descend(denv);
	// False comes back when the operand is no object of pair_class, and the dump then ends with
	// the corrupt line.
	return sieve_opr_object_dump(denv, &pair_class, address, NULL);
}

const struct sieve_operation pair_operation = {
	.mnemonic = "PAIR", .extension = &objects_extension, .code = 0, .dump = pair_dump
};

// A negative value means not registered yet; the load callback replaces it with the real id, and
// init() tests it.
int objects_ext_id = -1;

// With a single operation, the extension byte alone selects PAIR. The two operands do need a code
// byte after theirs, so both encodings are covered by one extension.
const struct sieve_extension objects_extension = {
	.name = "vnd.objects", .id = &objects_ext_id,
	.load = [](int ext_id) { objects_ext_id = ext_id; return true; },
	.operations = SIEVE_EXT_DEFINE_OBJECT(pair_operation),
	.operands = SIEVE_EXT_DEFINE_OBJECTS(object_operands)
};

void init()
{
	test_extensions_init();
	// The registration outlasts a single test, whereas init() runs for each binary built, so the
	// second and later calls must not register again.
	if (objects_ext_id < 0) {
		ASSERT_GE(sieve_extension_register(&objects_extension), 0);
	}
}

// A new binary whose main program holds the given bytes, readable from address 0.
struct code_binary {
	// Holds the reference taken at creation, which the destructor gives up.
	struct sieve_binary *sbin;

	explicit code_binary(const std::vector<unsigned char> &code)
	{
		init();
		// The link order below fixes the indexes the byte strings rely on: test_extension gets 0
		// and objects_extension 1. As operations they are 0x0d and 0x0e, as operands 0x07 and
		// 0x08.
		sbin = sieve_binary_create_new(NULL);
		(void)sieve_binary_extension_link(sbin, &test_extension);
		(void)sieve_binary_extension_link(sbin, &objects_extension);
		if (!code.empty())
			(void)sieve_binary_emit_data(sbin, code.data(), code.size());
		// Activation comes after the bytes are in. Tests that start empty and emit later activate
		// again before they look at the code. EXPECT is used because a gtest ASSERT returns from
		// its function and cannot stand in a constructor.
		EXPECT_TRUE(sieve_binary_activate(sbin));
	}
	~code_binary() { sieve_binary_unref(&sbin); }
	// A copy would hold the same pointer without a reference of its own, and both destructors
	// would release it.
	code_binary(const code_binary &) = delete;
	code_binary &operator=(const code_binary &) = delete;
};

// The code lines of a dump, after its section title.
std::string main_program(const std::string &dump)
{
	size_t pos = dump.find("* Main program:\n\n");

	// 17 is the length of the title searched for: 15 visible characters and two newlines. If the
	// title is missing, the whole dump is returned, so the failing comparison shows what was
	// printed.
	return pos == std::string::npos ? dump : dump.substr(pos + 17);
}

/* Reading codes */

TEST(Code, OperationCodes)
{
	// Code 0, two core codes, an extension's two codes, a code beyond its registry, an index
	// the binary does not hold, a missing code byte.
	code_binary bin({ 0x00, 0x05, 0x07, 0x0d, 0x01, 0x0d, 0x00, 0x0d, 0x02, 0x20, 0x0d });
	// Each read moves the address on, so the expectations below depend on their order.
	sieve_size_t address = 0;

	EXPECT_EQ(sieve_operation_read(bin.sbin, &address), nullptr);
	EXPECT_EQ(sieve_operation_read(bin.sbin, &address), &cmd_keep_operation);
	EXPECT_EQ(sieve_operation_read(bin.sbin, &address), &cmd_redirect_operation);

	const struct sieve_operation *op = sieve_operation_read(bin.sbin, &address);

	ASSERT_NE(op, nullptr);
	EXPECT_STREQ(op->mnemonic, "TESTCMD");
	// Bytes 0 to 2 were one-byte codes and 0x0d 0x01 took two more, hence 5.
	EXPECT_EQ(address, 5u);
	op = sieve_operation_read(bin.sbin, &address);
	ASSERT_NE(op, nullptr);
	EXPECT_STREQ(op->mnemonic, "TESTTST");
	EXPECT_EQ(sieve_operation_read(bin.sbin, &address), nullptr);
	// The code byte 0x02 is consumed although it names no operation, so the next read starts at
	// 0x20.
	EXPECT_EQ(address, 9u);
	// 0x20 lies 19 above 0x0d and so asks for extension index 19, while only 0 and 1 are linked.
	EXPECT_EQ(sieve_operation_read(bin.sbin, &address), nullptr);
	EXPECT_EQ(sieve_operation_read(bin.sbin, &address), nullptr);
	EXPECT_EQ(sieve_operation_read(bin.sbin, &address), nullptr);
}

TEST(Code, OperandCodes)
{
	code_binary bin({ 0x00, 0x01, 0x02, 0x03, 0x04, 0x08, 0x02, 0x08, 0x00 });
	sieve_size_t address = 0;

	EXPECT_EQ(sieve_operand_read(bin.sbin, &address), nullptr);
	EXPECT_EQ(sieve_operand_read(bin.sbin, &address), &number_operand);
	EXPECT_EQ(sieve_operand_read(bin.sbin, &address), &string_operand);
	EXPECT_EQ(sieve_operand_read(bin.sbin, &address), &stringlist_operand);
	EXPECT_EQ(sieve_operand_read(bin.sbin, &address), &comparator_operand);
	// The extension at index 1 has two operands: a code byte follows, below their count.
	EXPECT_EQ(sieve_operand_read(bin.sbin, &address), nullptr);
	// Five single bytes plus the refused pair 0x08 0x02 make 7; a rejected code byte still counts
	// as read.
	EXPECT_EQ(address, 7u);
	EXPECT_EQ(sieve_operand_read(bin.sbin, &address), &single_operand);
	EXPECT_EQ(address, 9u);
}

TEST(Code, EmitCodes)
{
	code_binary bin({});

	// The emitters return the address where their first byte was put: the operation at 0, the
	// two-byte operand at 1, the number at 3.
	EXPECT_EQ(sieve_operation_emit_code(bin.sbin, &cmd_discard_operation), 0u);
	EXPECT_EQ(sieve_operand_emit_code(bin.sbin, &pair_operand), 1u);
	EXPECT_EQ(sieve_opr_number_emit(bin.sbin, 300), 3u);
	ASSERT_TRUE(sieve_binary_activate(bin.sbin));
	// 300 is 2 * 128 + 44. The high group comes first with its top bit set as a sign that more
	// follows, giving 0x82, and the low group 44 is 0x2c.
	EXPECT_EQ(std::vector<unsigned char>(bin.sbin->code, bin.sbin->code + bin.sbin->code_size),
		  std::vector<unsigned char>({ 0x06, 0x08, 0x01, 0x01, 0x82, 0x2c }));
}

TEST(Code, OptionalOperands)
{
	code_binary bin({ 0x05, 0x00, 0x02, 0xff, 0x00 });
	sieve_size_t address = 0;
	// Starts at a value that no read below yields, so a result left unwritten would show.
	int id_code = 7;

	// Not the marker: nothing consumed.
	EXPECT_FALSE(sieve_operand_optional_present(bin.sbin, &address));
	EXPECT_EQ(address, 0u);
	address = 1;
	EXPECT_TRUE(sieve_operand_optional_present(bin.sbin, &address));
	EXPECT_EQ(address, 2u);
	EXPECT_TRUE(sieve_operand_optional_read(bin.sbin, &address, &id_code));
	EXPECT_EQ(id_code, 2);
	// The id byte is signed: 0xff arrives as -1, not 255.
	EXPECT_TRUE(sieve_operand_optional_read(bin.sbin, &address, &id_code));
	EXPECT_EQ(id_code, -1);
	// Code 0 closes the optional operands and is still a successful read.
	EXPECT_TRUE(sieve_operand_optional_read(bin.sbin, &address, &id_code));
	EXPECT_EQ(id_code, 0);
	// At the end of the code.
	EXPECT_FALSE(sieve_operand_optional_present(bin.sbin, &address));
	// Reset so that the 0 below must come from the failing call. As failure and the end of the
	// operands both give 0, a caller has to look at the return value first.
	id_code = 7;
	EXPECT_FALSE(sieve_operand_optional_read(bin.sbin, &address, &id_code));
	EXPECT_EQ(id_code, 0);
}

TEST(Code, EmptyStringList)
{
	code_binary bin({});
	void *context;

	// The context filled in by the start call has to reach the end call, so both run inside one
	// data stack frame.
	T_BEGIN {
		sieve_opr_stringlist_emit_start(bin.sbin, 0, &context);
		sieve_opr_stringlist_emit_end(bin.sbin, context);
	} T_END;
	ASSERT_TRUE(sieve_binary_activate(bin.sbin));
	// The offset counts from its own field to just behind the count.
	EXPECT_EQ(std::vector<unsigned char>(bin.sbin->code, bin.sbin->code + bin.sbin->code_size),
		  std::vector<unsigned char>({ 0x03, 0x00, 0x00, 0x00, 0x05, 0x00 }));
}

/* Dumps */

struct dump_case {
	const char *name;
	std::string script;
	// Compared as a whole, addresses included, so a change in the size of one operand shifts the
	// lines after it.
	std::string main_program;
};

// Jump offsets count from their own field, one byte behind the operation: JMP 11 at 1 leads to 2 +
// 11 = 0x0d. A string takes its length, an operand byte, a length byte and a closing NUL, so "a"
// at 4 ends at 8. With optional operands, the marker at 4 and the id at 5 have no line of their
// own, which is why the comparator appears at 6. A string of 80 characters is shown whole; one of
// 81 is cut to 77 plus dots, without a closing quote.
const std::vector<dump_case> dump_cases = {
	{ "keep", "keep;\n",
	  "00000000: EXTENSIONS [0]:\n"
	  "00000001: KEEP\n"
	  "00000002:   (source line: 1)\n"
	  "00000003: [End of code]\n\n" },
	{ "jumps", "if false { discard; } else { stop; }\n",
	  "00000000: EXTENSIONS [0]:\n"
	  "00000001: JMP 11 [0000000d]\n"
	  "00000006: DISCARD\n"
	  "00000007:   (source line: 1)\n"
	  "00000008: JMP 5 [0000000e]\n"
	  "0000000d: STOP\n"
	  "0000000e: [End of code]\n\n" },
	{ "strings and lists", "require \"vnd.test\";\n"
	  "if testtst \"a\" [\"b\", \"\"] { keep; }\n",
	  "00000000: EXTENSIONS [1]:\n"
	  "00000001:   vnd.test\n"
	  "00000002: TESTTST\n"
	  "00000004:   key list: STR[1] \"a\"\n"
	  "00000008:   value list: STRLIST [2] (end: 00000015)\n"
	  "0000000e:     STR[1] \"b\"\n"
	  "00000012:     STR[0] \"\"\n"
	  "00000015: JMPFALSE 6 [0000001c]\n"
	  "0000001a: KEEP\n"
	  "0000001b:   (source line: 2)\n"
	  "0000001c: [End of code]\n\n" },
	{ "optional operands", "require \"vnd.test\";\n"
	  "testcmd :comparator \"c\" :is \"a\";\n",
	  "00000000: EXTENSIONS [1]:\n"
	  "00000001:   vnd.test\n"
	  "00000002: TESTCMD\n"
	  "00000006:   comparator: STR[1] \"c\"\n"
	  "0000000b:   match: NUM 1\n"
	  "0000000e:   key list: STR[1] \"a\"\n"
	  "00000012: [End of code]\n\n" },
	{ "long and unsafe strings", "require \"vnd.test\";\n"
	  "testcmd [\"" + std::string(80, 'x') + "\", \"" + std::string(81, 'y') +
	  "\", \"a\tb\"];\n",
	  "00000000: EXTENSIONS [1]:\n"
	  "00000001:   vnd.test\n"
	  "00000002: TESTCMD\n"
	  "00000004:   key list: STRLIST [3] (end: 000000b7)\n"
	  "0000000a:     STR[80] \"" + std::string(80, 'x') + "\"\n"
	  "0000005d:     STR[81] \"" + std::string(77, 'y') + "...\n"
	  "000000b1:     STR[3] \"a?b\"\n"
	  "000000b7: [End of code]\n\n" },
	{ "extension header data", "require \"vnd.header\";\nstop;\n",
	  "00000000: EXTENSIONS [1]:\n"
	  "00000001:   vnd.header\n"
	  "00000002:     header data 300\n"
	  "00000004: STOP\n"
	  "00000005: [End of code]\n\n" },
};

class DumpCases : public ::testing::TestWithParam<dump_case> {};

TEST_P(DumpCases, MainProgram)
{
	const dump_case &c = GetParam();
	compile_result result = compile_script(c.script, true);

	// A script that does not compile ends the test here with its messages, before the dump is
	// tried.
	ASSERT_TRUE(result.ok) << result.errors;
	EXPECT_EQ(main_program(dump_binary(result.sbin)), c.main_program);
}

INSTANTIATE_TEST_SUITE_P(Scripts, DumpCases, ::testing::ValuesIn(dump_cases),
			 case_name<dump_case>);

struct corrupt_case {
	const char *name;
	// The leading 0x00 is the extension count. A list operand at 3 has its offset field at 4, so
	// offset 6 means end 0x0a, although the first item runs from 9 to 0x0d.
	std::vector<unsigned char> code;
	// Lines printed before the damage is noticed stay in the dump. The corrupt line bears the
	// address of the last operand or item begun: 9 once an item was reached, 3 for the huge count
	// and the truncated string.
	std::string main_program;
};

// TESTCMD (0x0d 0x01) followed by a damaged key list.
const std::vector<corrupt_case> corrupt_cases = {
	{ "list end before its items", { 0x00, 0x0d, 0x01, 0x03, 0x00, 0x00, 0x00, 0x06, 0x02,
					 0x02, 0x01, 'a', 0x00, 0x02, 0x01, 'b', 0x00 },
	  "00000000: EXTENSIONS [0]:\n"
	  "00000001: TESTCMD\n"
	  "00000003:   key list: STRLIST [2] (end: 0000000a)\n"
	  "00000009:     STR[1] \"a\"\n"
	  "00000009:   Binary is corrupt.\n\n" },
	{ "list end behind its items", { 0x00, 0x0d, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0a, 0x01,
					 0x02, 0x01, 'a', 0x00, 0x04 },
	  "00000000: EXTENSIONS [0]:\n"
	  "00000001: TESTCMD\n"
	  "00000003:   key list: STRLIST [1] (end: 0000000e)\n"
	  "00000009:     STR[1] \"a\"\n"
	  "00000009:   Binary is corrupt.\n\n" },
	{ "item that is no string", { 0x00, 0x0d, 0x01, 0x03, 0x00, 0x00, 0x00, 0x07, 0x01,
				      0x01, 0x05 },
	  "00000000: EXTENSIONS [0]:\n"
	  "00000001: TESTCMD\n"
	  "00000003:   key list: STRLIST [1] (end: 0000000b)\n"
	  "00000009:   Binary is corrupt.\n\n" },
	{ "huge item count", { 0x00, 0x0d, 0x01, 0x03, 0x00, 0x00, 0x00, 0x09, 0x8f, 0xff, 0xff,
			       0xff, 0x7f },
	  "00000000: EXTENSIONS [0]:\n"
	  "00000001: TESTCMD\n"
	  "00000003:   key list: STRLIST [4294967295] (end: 0000000d)\n"
	  "00000003:   Binary is corrupt.\n\n" },
	{ "truncated string", { 0x00, 0x0d, 0x01, 0x02, 0x05, 'a', 'b' },
	  "00000000: EXTENSIONS [0]:\n"
	  "00000001: TESTCMD\n"
	  "00000003:   Binary is corrupt.\n\n" },
};

class CorruptDumps : public ::testing::TestWithParam<corrupt_case> {};

TEST_P(CorruptDumps, EndWithCorruptLine)
{
	const corrupt_case &c = GetParam();
	code_binary bin(c.code);

	// The bytes bypass the compiler, since a compiled script would not contain such lists.
	EXPECT_EQ(main_program(dump_binary(bin.sbin)), c.main_program);
}

INSTANTIATE_TEST_SUITE_P(Code, CorruptDumps, ::testing::ValuesIn(corrupt_cases),
			 case_name<corrupt_case>);

/* Object operands */

TEST(Objects, EmitWritesCodeByteOnlyForSeveralObjects)
{
	code_binary bin({});

	sieve_opr_object_emit(bin.sbin, &single_object);
	sieve_opr_object_emit(bin.sbin, &pair_second);
	ASSERT_TRUE(sieve_binary_activate(bin.sbin));
	// The objects extension has index 1: operand byte 7 + 1, then the operand's code byte.
	EXPECT_EQ(std::vector<unsigned char>(bin.sbin->code, bin.sbin->code + bin.sbin->code_size),
		  std::vector<unsigned char>({ 0x08, 0x00, 0x08, 0x01, 0x01 }));
}

TEST(Objects, ReadData)
{
	code_binary bin({ 0x00, 0x01, 0x02 });
	sieve_size_t address = 0;

	// One object: nothing read.
	EXPECT_EQ(sieve_opr_object_read_data(bin.sbin, &single_operand, &single_class, &address),
		  &single_object);
	EXPECT_EQ(address, 0u);
	EXPECT_EQ(sieve_opr_object_read_data(bin.sbin, &pair_operand, &pair_class, &address),
		  &pair_first);
	EXPECT_EQ(sieve_opr_object_read_data(bin.sbin, &pair_operand, &pair_class, &address),
		  &pair_second);
	// A code not below the count, the end of the code, another class, no operand.
	EXPECT_EQ(sieve_opr_object_read_data(bin.sbin, &pair_operand, &pair_class, &address),
		  nullptr);
	// The three bytes are used up, so this read fails for want of a code byte.
	EXPECT_EQ(sieve_opr_object_read_data(bin.sbin, &pair_operand, &pair_class, &address),
		  nullptr);
	// Back at a valid code byte, so that the refusals below come from the operand or class and not
	// from the end of the code.
	address = 0;
	EXPECT_EQ(sieve_opr_object_read_data(bin.sbin, &pair_operand, &single_class, &address),
		  nullptr);
	// The class fits here, but a number operand has no registry of objects to choose from.
	EXPECT_EQ(sieve_opr_object_read_data(bin.sbin, &number_operand, &number_class, &address),
		  nullptr);
	EXPECT_EQ(sieve_opr_object_read_data(bin.sbin, NULL, &pair_class, &address), nullptr);
}

TEST(Objects, Dump)
{
	code_binary bin({});

	(void)sieve_binary_emit_integer(bin.sbin, 0);
	(void)sieve_binary_emit_byte(bin.sbin, 0x0e);
	// Takes the three bytes 0x08 0x01 0x01 at addresses 2 to 4, so the next PAIR stands at 5.
	sieve_opr_object_emit(bin.sbin, &pair_second);
	(void)sieve_binary_emit_byte(bin.sbin, 0x0e);
	// The operand itself is well formed; only its class differs from the one pair_dump asks for.
	sieve_opr_object_emit(bin.sbin, &single_object);
	ASSERT_TRUE(sieve_binary_activate(bin.sbin));

	// The second names an object of another class.
	EXPECT_EQ(main_program(dump_binary(bin.sbin)),
		  "00000000: EXTENSIONS [0]:\n"
		  "00000001: PAIR\n"
		  "00000002:   pair: second\n"
		  "00000005: PAIR\n"
		  "00000006:   Binary is corrupt.\n\n");
}

} // namespace
