// Tests of the binary and code dumpers: the whole dump text of programs built by hand and
// compiled from scripts, extension sections and header data, corrupt code, and the dump state.
#include "lib.h"
#include "str.h"
#include "ostream.h"
#include "sieve-error.h"
#include "sieve-script.h"
#include "sieve-extensions.h"
#include "sieve-binary.h"
#include "sieve-code.h"
#include "sieve-dump.h"

#include "sieve-fixture.h"
#include "sieve-validator-fixture.h"

#include <string>
#include <vector>

namespace {

typedef std::vector<unsigned char> bytes;

/* A test extension with two operations, its own dump section and program header data */

int dumpext_id = -1;
// Sum of the integers that the registered contexts point to, not a count of calls, so a test can
// tell from the total which context the free hook received. Tests set it to 0 before the dumper is
// freed.
int dumpext_frees;

// Declared ahead because the dump hooks and operations below point to the extension while its
// definition points back at them. Without extern, a const object could not be declared here
// without an initializer.
extern const struct sieve_extension dumpext_extension;

// Keeps the id assigned at registration, which the expected dump text of the Programs test has to
// contain.
bool dumpext_load(int ext_id)
{
	dumpext_id = ext_id;
	return true;
}

// Prints a section of its own and then leaves the extensions block active on purpose. A dumper
// that relied on the active block staying put would read the wrong block as the main program.
bool dumpext_binary_dump(const struct sieve_dumptime_env *denv)
{
	sieve_binary_dump_sectionf(denv, "Test block %d", 7);
	sieve_binary_dumpf(denv, "extension says %s\n", "hello");
	// The dumper activates the main program itself afterwards.
	return sieve_binary_block_set_active(denv->sbin, SBIN_SYSBLOCK_EXTENSIONS, NULL);
}

void dumpext_free(struct sieve_code_dumper *, void *context)
{
	dumpext_frees += *(int *)context;
}

const struct sieve_code_dumper_extension dumpext_dump_extension = {
	&dumpext_extension, dumpext_free
};

// Dumps the extension's data in the program header, a single integer: the byte 0x05 becomes
// "HEADER DATA 5". It then registers a context with a free hook, so that the tests can see when
// the code dumper's state is released.
bool dumpext_code_dump(const struct sieve_dumptime_env *denv, sieve_size_t *address)
{
	sieve_number_t value;
	// Static because the dumper holds the pointer after this function returns, and the free hook
	// still reads through it.
	static int one = 1;

	// Marked before the read, so that the line shows the offset where the integer starts, 2 in the
	// programs below.
	sieve_code_mark(denv);
	// On missing data nothing is registered, so the free hook does not run and dumpext_frees stays
	// 0.
	if (!sieve_binary_read_integer(denv->sbin, address, &value))
		return false;
	sieve_code_dumpf(denv, "HEADER DATA %u", (unsigned int)value);
	sieve_dump_extension_register(denv->cdumper, &dumpext_dump_extension, &one);
	return true;
}

// Prints the mnemonic at the current level and the operand one level deeper. With the operand
// missing, the false result comes after "X-FIRST" is already printed, and the dumper adds "Binary
// is corrupt." at the deeper indent.
bool dumpext_first_dump(const struct sieve_operation *op, const struct sieve_dumptime_env *denv,
			sieve_size_t *address)
{
	sieve_code_dumpf(denv, "%s", op->mnemonic);
	sieve_code_descend(denv);
	return sieve_opr_number_dump(denv, address, "value");
}

const struct sieve_operation dumpext_first_operation = {
	"X-FIRST", &dumpext_extension, 0, dumpext_first_dump, NULL
};
// Without a dump function the dumper prints just the mnemonic, as it does for STOP.
const struct sieve_operation dumpext_second_operation = {
	"X-SECOND", &dumpext_extension, 1, NULL, NULL
};
// The position in this array is the code byte that follows the extension's opcode: 0x0d 0x00 is
// X-FIRST and 0x0d 0x01 is X-SECOND. A code of 2 is past the end and is reported as an unreadable
// opcode.
const struct sieve_operation *const dumpext_operations[] = {
	&dumpext_first_operation, &dumpext_second_operation
};

const struct sieve_extension dumpext_extension = {
	"x-dump-test", &dumpext_id, dumpext_load, NULL, NULL, NULL, NULL, dumpext_binary_dump,
	dumpext_code_dump, SIEVE_EXT_DEFINE_OBJECTS(dumpext_operations), SIEVE_EXT_DEFINE_NO_OBJECTS
};

// Registers the extension once before the tests run, after the shared test extensions, so that
// dumpext_id is set by the time a test builds its expected text.
class dump_test_environment : public ::testing::Environment {
public:
	void SetUp() override
	{
		test_extensions_init();
		ASSERT_GE(sieve_extension_register(&dumpext_extension), 0);
	}
};

// The variable exists so that the registration call runs during static initialization. Googletest
// takes ownership of the environment, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment *const dump_env =
	::testing::AddGlobalTestEnvironment(new dump_test_environment);

/* Helpers */

struct sieve_binary *binary_with_program(const bytes &program, bool link_dumpext)
{
	// Uses the given bytes as the whole main program, with no generator involved, which is how
	// corrupt code can be built. The caller releases the returned reference.
	struct sieve_binary *sbin = sieve_binary_create_new(NULL);

	if (link_dumpext) {
		// The programs name the extension by its index in the binary, so it has to be 0 to match
		// their header byte 0x00 and opcode 0x0d.
		EXPECT_EQ(sieve_binary_extension_link(sbin, &dumpext_extension), 0);
	}
	(void)sieve_binary_emit_data(sbin, program.data(), (sieve_size_t)program.size());
	EXPECT_TRUE(sieve_binary_activate(sbin));
	return sbin;
}

// A macro rather than a constant, so that it joins the string literals next to it.
#define MAIN "\n* Main program:\n\n"

struct program_case {
	const char *name;
	bytes program;
	bool link_dumpext;
	std::string dump;
};

TEST(SieveDump, Programs)
{
	// Built at run time because the id in parentheses is known only after registration.
	const std::string required = "\n* Required extensions:\n\n  0: x-dump-test (" +
		std::to_string(dumpext_id) + ")\n"
		"\n* Test block 7:\n\nextension says hello\n";
	// A program starts with the number of extensions, followed by the index and header data of
	// each. In 01 00 05 0d 00 01 2a 0d 01 there is one extension, index 0, with header data 5; 0d
	// 00 at offset 3 is X-FIRST, 01 2a at offset 5 is the number 42, and 0d 01 at offset 7 is
	// X-SECOND.
	const program_case cases[] = {
		{ "keep", { 0x00, 0x05, 0x01 }, false,
		  MAIN
		  "00000000: EXTENSIONS [0]:\n"
		  "00000001: KEEP\n"
		  "00000002:   (source line: 1)\n"
		  "00000003: [End of code]\n\n" },
		{ "stop has no dump function", { 0x00, 0x04, 0x04 }, false,
		  MAIN
		  "00000000: EXTENSIONS [0]:\n"
		  "00000001: STOP\n"
		  "00000002: STOP\n"
		  "00000003: [End of code]\n\n" },
		{ "header only", { 0x00 }, false,
		  MAIN
		  "00000000: EXTENSIONS [0]:\n"
		  "00000001: [End of code]\n\n" },
		{ "extension operations and header data",
		  { 0x01, 0x00, 0x05, 0x0d, 0x00, 0x01, 0x2a, 0x0d, 0x01 }, true,
		  required + MAIN
		  "00000000: EXTENSIONS [1]:\n"
		  "00000001:   x-dump-test\n"
		  "00000002:     HEADER DATA 5\n"
		  "00000003: X-FIRST\n"
		  "00000005:   value: NUM 42\n"
		  "00000007: X-SECOND\n"
		  "00000009: [End of code]\n\n" },
		{ "operation code 0", { 0x00, 0x04, 0x00 }, false,
		  MAIN
		  "00000000: EXTENSIONS [0]:\n"
		  "00000001: STOP\n"
		  "00000002: Failed to read opcode.\n"
		  "00000002: Binary is corrupt.\n\n" },
		{ "extension operation not linked", { 0x00, 0x0d, 0x00 }, false,
		  MAIN
		  "00000000: EXTENSIONS [0]:\n"
		  "00000001: Failed to read opcode.\n"
		  "00000001: Binary is corrupt.\n\n" },
		{ "extension operation code beyond the registry", { 0x01, 0x00, 0x05, 0x0d, 0x02 },
		  true,
		  required + MAIN
		  "00000000: EXTENSIONS [1]:\n"
		  "00000001:   x-dump-test\n"
		  "00000002:     HEADER DATA 5\n"
		  "00000003: Failed to read opcode.\n"
		  "00000003: Binary is corrupt.\n\n" },
		{ "operand missing", { 0x01, 0x00, 0x05, 0x0d, 0x00 }, true,
		  required + MAIN
		  "00000000: EXTENSIONS [1]:\n"
		  "00000001:   x-dump-test\n"
		  "00000002:     HEADER DATA 5\n"
		  "00000003: X-FIRST\n"
		  "00000005:   Binary is corrupt.\n\n" },
		{ "empty program", {}, false,
		  MAIN "00000000: Binary code header is corrupt.\n\n" },
		{ "header names an extension the binary lacks", { 0x01, 0x00 }, false,
		  MAIN
		  "00000000: EXTENSIONS [1]:\n"
		  "00000001:   Binary code header is corrupt.\n\n" },
		{ "extension header data missing", { 0x01, 0x00 }, true,
		  required + MAIN
		  "00000000: EXTENSIONS [1]:\n"
		  "00000001:   x-dump-test\n"
		  "00000002:     Binary code header is corrupt.\n\n" },
	};

	for (const program_case &c : cases) {
		SCOPED_TRACE(c.name);
		struct sieve_binary *sbin = binary_with_program(c.program, c.link_dumpext);
		// Starts as false so that the true expected below must come from the dump. Corrupt
		// programs expect true as well, since corruption is reported in the dump text and not
		// through this flag.
		bool ok = false;

		// Reset for each case. The total is then 1 where header data was read; the linked two-byte
		// program ends before its data and registers nothing.
		dumpext_frees = 0;
		EXPECT_EQ(dump_binary(sbin, &ok), c.dump);
		EXPECT_TRUE(ok);
		// The extension's section dump left another block active, so this shows that the dumper
		// switched back.
		EXPECT_EQ(sbin->active_block, 1u);
		// The code dumper's extension state is freed with it.
		EXPECT_EQ(dumpext_frees, c.link_dumpext && c.program.size() > 2 ? 1 : 0);
		sieve_binary_unref(&sbin);
	}
}

// Prints before failing, to show that text already written stays in the output while the main
// program is no longer dumped.
bool failing_binary_dump(const struct sieve_dumptime_env *denv)
{
	sieve_binary_dumpf(denv, "partial\n");
	return false;
}

TEST(SieveDump, FailingExtensionDump)
{
	static int failing_id = -1;
	static const struct sieve_extension failing = {
		"x-dump-failing", &failing_id, [](int id) { failing_id = id; return true; }, NULL,
		NULL, NULL, NULL, failing_binary_dump, NULL, SIEVE_EXT_DEFINE_NO_OBJECTS,
		SIEVE_EXT_DEFINE_NO_OBJECTS
	};

	// The id is static and keeps its value when the tests are repeated in one process, so the
	// extension is registered just once.
	if (failing_id < 0) {
		ASSERT_GE(sieve_extension_register(&failing), 0);
	}

	struct sieve_binary *sbin = sieve_binary_create_new(NULL);
	// Starts as true so that the false expected below must have been set by the dump.
	bool ok = true;

	ASSERT_EQ(sieve_binary_extension_link(sbin, &failing), 0);
	EXPECT_EQ(dump_binary(sbin, &ok), "\n* Required extensions:\n\n  0: x-dump-failing (" +
					std::to_string(failing_id) + ")\npartial\n");
	EXPECT_FALSE(ok);
	sieve_binary_unref(&sbin);
}

bool indent_dump(const struct sieve_operation *, const struct sieve_dumptime_env *denv,
		 sieve_size_t *)
{
	// The indent is already zero here and must stay there. From zero, two steps down and one up
	// leave one level, which the second line shows; had this call gone below zero, that line would
	// have no indent.
	sieve_code_ascend(denv);
	sieve_code_dumpf(denv, "at zero");
	sieve_code_descend(denv);
	sieve_code_descend(denv);
	sieve_code_ascend(denv);
	// Changes the address printed for the next line, not the reading position: the end of code is
	// still reported at offset 3.
	sieve_code_mark_specific(denv, 0x1234);
	sieve_code_dumpf(denv, "one deeper %s", "marked");
	// The operation's dumper state is the dumper's own.
	return denv->cdumper->operation != NULL && denv->cdumper->dumpenv == denv;
}

TEST(SieveDump, IndentAndMarks)
{
	static int indent_id = -1;
	static const struct sieve_operation indent_operation = {
		"X-INDENT", NULL, 0, indent_dump, NULL
	};
	static const struct sieve_extension indent_extension = {
		"x-dump-indent", &indent_id, [](int id) { indent_id = id; return true; }, NULL, NULL,
		NULL, NULL, NULL, NULL, SIEVE_EXT_DEFINE_OBJECT(indent_operation),
		SIEVE_EXT_DEFINE_NO_OBJECTS
	};

	if (indent_id < 0) {
		ASSERT_GE(sieve_extension_register(&indent_extension), 0);
	}

	struct sieve_binary *sbin = sieve_binary_create_new(NULL);

	// The program below names the extension by index 0. Its length is passed as 3 because the
	// literal contains a zero byte, where a string length would stop.
	ASSERT_EQ(sieve_binary_extension_link(sbin, &indent_extension), 0);
	// One operation in the registry: no code byte after the extension's.
	(void)sieve_binary_emit_data(sbin, "\x01\x00\x0d", 3);
	ASSERT_TRUE(sieve_binary_activate(sbin));
	EXPECT_EQ(dump_binary(sbin), "\n* Required extensions:\n\n  0: x-dump-indent (" +
		  std::to_string(indent_id) + ")\n" MAIN
		  "00000000: EXTENSIONS [1]:\n"
		  "00000001:   x-dump-indent\n"
		  "00000002: at zero\n"
		  "00001234:   one deeper marked\n"
		  "00000003: [End of code]\n\n");
	sieve_binary_unref(&sbin);
}

TEST(SieveDump, ExtensionContexts)
{
	struct sieve_binary *sbin = sieve_binary_create_new(NULL);
	struct sieve_binary_dumper *dumper = sieve_binary_dumper_create(sbin);
	struct sieve_dumptime_env *denv = &dumper->dumpenv;
	struct sieve_code_dumper *cdumper = sieve_code_dumper_create(denv);
	// Has no id pointer, so the dumper has no slot for a context: registering it and setting a
	// context are both accepted, but a lookup still returns null.
	static const struct sieve_extension no_id = {
		"x-no-id", NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
		SIEVE_EXT_DEFINE_NO_OBJECTS, SIEVE_EXT_DEFINE_NO_OBJECTS
	};
	static const struct sieve_code_dumper_extension no_id_dump = { &no_id, NULL };
	// The two values differ so that the total in dumpext_frees tells whether the hook got the
	// replacing context: 5 is the value of a, added once.
	int a = 5, b = 0;

	EXPECT_EQ(denv->cdumper, cdumper);
	EXPECT_EQ(sieve_dump_extension_get_context(cdumper, &dumpext_extension), nullptr);
	// Works for an extension that was not registered before, and stores the context without a free
	// hook.
	sieve_dump_extension_set_context(cdumper, &dumpext_extension, &b);
	EXPECT_EQ(sieve_dump_extension_get_context(cdumper, &dumpext_extension), &b);
	// Replaces the registration with its hook.
	const struct sieve_code_dumper_extension with_hook = { &dumpext_extension, dumpext_free };

	sieve_dump_extension_register(cdumper, &with_hook, &a);
	EXPECT_EQ(sieve_dump_extension_get_context(cdumper, &dumpext_extension), &a);
	sieve_dump_extension_register(cdumper, &no_id_dump, &a);
	sieve_dump_extension_set_context(cdumper, &no_id, &a);
	EXPECT_EQ(sieve_dump_extension_get_context(cdumper, &no_id), nullptr);

	dumpext_frees = 0;
	// The code dumper goes first, as it belongs to the environment inside the binary dumper.
	// Freeing it runs the hook and clears both the caller's pointer and the one in the
	// environment, while the binary dumper stays usable.
	sieve_code_dumper_free(&cdumper);
	EXPECT_EQ(cdumper, nullptr);
	EXPECT_EQ(dumpext_frees, 5);
	EXPECT_EQ(denv->cdumper, nullptr);
	EXPECT_NE(sieve_binary_dumper_pool(dumper), nullptr);
	sieve_binary_dumper_free(&dumper);
	sieve_binary_unref(&sbin);
}

struct script_case {
	const char *script;
	std::string dump;
};

TEST(SieveDump, CompiledScripts)
{
	// Jump offsets count from the first byte of the offset itself. JMP 11 at address 1 has its
	// offset at 2, and 2 + 11 is 13, or 0000000d; JMP 6 at address 8 has it at 9, and 9 + 6 is 15,
	// or 0000000f.
	const script_case cases[] = {
		{ "keep;",
		  MAIN
		  "00000000: EXTENSIONS [0]:\n"
		  "00000001: KEEP\n"
		  "00000002:   (source line: 1)\n"
		  "00000003: [End of code]\n\n" },
		{ "discard;\nstop;\n",
		  MAIN
		  "00000000: EXTENSIONS [0]:\n"
		  "00000001: DISCARD\n"
		  "00000002:   (source line: 1)\n"
		  "00000003: STOP\n"
		  "00000004: [End of code]\n\n" },
		{ "if false { discard; } else { keep; }",
		  MAIN
		  "00000000: EXTENSIONS [0]:\n"
		  "00000001: JMP 11 [0000000d]\n"
		  "00000006: DISCARD\n"
		  "00000007:   (source line: 1)\n"
		  "00000008: JMP 6 [0000000f]\n"
		  "0000000d: KEEP\n"
		  "0000000e:   (source line: 1)\n"
		  "0000000f: [End of code]\n\n" },
	};

	for (const script_case &c : cases) {
		SCOPED_TRACE(c.script);
		compile_result compiled = compile_script(c.script, true);

		// Stops the test on a failed compile, printing its errors, before the binary is dumped.
		ASSERT_TRUE(compiled.ok) << compiled.errors;
		EXPECT_EQ(dump_binary(compiled.sbin), c.dump);
	}
}

} // namespace
