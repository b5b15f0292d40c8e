// Test helpers for the Sieve compiler: compile a script text to its messages and binary, read the
// main program back and dump a binary to text.
#include "sieve-validator-fixture.h"
#include "sieve-fixture.h"
#include "ostream.h"
#include "sieve-error.h"
#include "sieve-script.h"
#include "sieve-ast.h"
#include "sieve-parser.h"
#include "sieve-validator.h"
#include "sieve-generator.h"
#include "sieve-binary.h"
#include "sieve-binary-dumper.h"
#include "sieve-extensions.h"
#include "sieve-commands.h"
#include "sieve-code.h"
#include "sieve-code-dumper.h"
#include "sieve-objects.h"
#include "str.h"
#include "buffer.h"

#include <gtest/gtest.h>

#include <algorithm>

// Carries a script text through parser, validator and generator, and hands the outcome back in an
// owning, move-only result. Patching builds on that: it compiles, searches a copy of the main
// program for a byte run and writes the change into the binary's own buffer. The extensions below
// supply the commands, tags and hooks that such compiles exercise; their validators attach data to
// the syntax tree, their generators emit it, and test_operation_dump reads it back in the same
// order. Counters and a trace string are process-wide and are not reset here, so a test has to
// compare against an earlier value or clear them.
compile_result::compile_result(compile_result &&other) noexcept
	: ok(other.ok), errors(std::move(other.errors)), sbin(other.sbin)
{
	// The source gives up its reference; otherwise both destructors would drop the same one.
	other.sbin = NULL;
}

compile_result::~compile_result()
{
	// Null is an ordinary state: it is what a validation-only or failed compile, a compile into
	// the caller's binary and a moved-from result all leave.
	if (sbin != NULL)
		sieve_binary_unref(&sbin);
}

// Each stage runs only if the one before it succeeded, and all share one handler, so the messages
// come out in stage order. A parse failure is recorded as a test failure, while a validation or
// generation failure only leaves ok false for the caller to judge.
compile_result compile_script(const std::string &text, bool generate, unsigned int max_errors,
			      struct sieve_binary *into)
{
	test_extensions_init();

	// The directory and the handler are locals, so they last until after the parser and the script
	// are released at the bottom.
	temp_dir dir;
	strbuf_handler handler(max_errors);
	struct sieve_script *script = script_from(dir, text, handler.ehandler);
	struct sieve_parser *parser = sieve_parser_create(script, handler.ehandler);
	struct sieve_ast *ast = NULL;
	compile_result result;

	EXPECT_NE(parser, nullptr);
	bool parsed = sieve_parser_run(parser, &ast);

	// EXPECT is used because ASSERT cannot return from a function that yields a value; the
	// condition below then skips the later stages.
	EXPECT_TRUE(parsed) << handler.text();
	if (parsed) {
		struct sieve_validator *validator = sieve_validator_create(ast, handler.ehandler);

		result.ok = sieve_validator_run(validator);
		sieve_validator_free(&validator);
		// Without generate, ok stays the validator's verdict and no binary is made.
		if (result.ok && generate) {
			struct sieve_generator *gentr = sieve_generator_create(ast, handler.ehandler);

			if (into != NULL) {
				// The generator takes the address of a binary pointer, so it gets a local copy,
				// and the check afterwards confirms that it did not swap in another binary.
				// result.sbin stays null, which keeps the destructor from dropping the caller's
				// reference.
				struct sieve_binary *sbin = into;

				result.ok = sieve_generator_run(gentr, &sbin);
				EXPECT_EQ(sbin, into);
			} else {
				result.ok = sieve_generator_run(gentr, &result.sbin);
				// Success and a binary must come together: a failed run may not leave a half-made
				// one behind.
				EXPECT_EQ(result.ok, result.sbin != NULL);
			}
			sieve_generator_free(&gentr);
		}
	}
	// Taken after the last stage, so that generator messages are included with the validator's.
	result.errors = handler.text();
	sieve_parser_free(&parser);
	sieve_script_unref(&script);
	return result;
}

// GoogleTest accepts only letters, digits and underscores in parameter names, and they must be
// unique within a suite. "is leading zeros" becomes "is_leading_zeros", so two cases whose names
// differ only in punctuation would collide.
std::string sanitized_case_name(const char *name)
{
	std::string ret = name;

	for (char &c : ret) {
		// isalnum is undefined for negative values, which a plain char can hold for non-ASCII
		// bytes.
		if (!isalnum((unsigned char)c))
			c = '_';
	}
	return ret;
}

std::string err_line(int line, const std::string &msg)
{
	return "line " + std::to_string(line) + ": error: " + msg + ".\n";
}

// Makes the main program the active block and leaves it active, since old_id is not used to switch
// back. The bytes are copied, so later changes to the binary do not show in the result.
std::vector<unsigned char> program_bytes(struct sieve_binary *sbin)
{
	unsigned int old_id;

	EXPECT_TRUE(sieve_binary_block_set_active(sbin, SBIN_SYSBLOCK_MAIN_PROGRAM, &old_id));
	return std::vector<unsigned char>(sbin->code, sbin->code + sbin->code_size);
}

// Only the first match is changed, so the pattern should hold enough context to pick the right
// place. patch.at counts from the start of the match: with a match at offset 10 and at equal to 1,
// byte 11 is overwritten.
compile_result compile_patched(const std::string &text, const program_patch &patch)
{
	compile_result compiled = compile_script(text, true);

	EXPECT_TRUE(compiled.ok) << compiled.errors;
	if (!compiled.ok)
		return compiled;

	std::vector<unsigned char> code = program_bytes(compiled.sbin);
	auto pos = std::search(code.begin(), code.end(), patch.bytes.begin(), patch.bytes.end());

	// ok now reports whether the pattern was found; on a miss the whole dump goes into the failure
	// message to show what the program really contains.
	compiled.ok = pos != code.end();
	EXPECT_TRUE(compiled.ok) << dump_binary(compiled.sbin);
	if (!compiled.ok)
		return compiled;

	unsigned char *data =
		(unsigned char *)buffer_get_modifiable_data(compiled.sbin->data, NULL);
	unsigned int old_id;

	// pos points into the copy, so only its distance from the start is carried over to the
	// binary's buffer.
	data[(size_t)(pos - code.begin()) + patch.at] = patch.value;
	// The block is activated again after the write, so that code read from the binary is the
	// patched code.
	EXPECT_TRUE(sieve_binary_block_set_active(compiled.sbin, SBIN_SYSBLOCK_MAIN_PROGRAM,
						  &old_id));
	return compiled;
}

// The dumper writes to a stream, so the text takes a detour through a temporary file and is read
// back from the same descriptor.
std::string dump_binary(struct sieve_binary *sbin, bool *ok_r)
{
	// mkstemp overwrites the X characters in place, so this must be a writable array and not a
	// pointer to a literal.
	char path[] = "/tmp/sieve-dump.XXXXXX";
	int fd = mkstemp(path);

	if (fd == -1)
		abort();
	// The name goes at once while the open descriptor keeps the file usable; its space is freed on
	// close, even if the test program dies halfway.
	unlink(path);

	// The stream must not close the descriptor, which is still read and closed below.
	struct ostream *output = o_stream_create_fd(fd, 0, false);
	struct sieve_binary_dumper *dumper = sieve_binary_dumper_create(sbin);

	bool ok = sieve_binary_dumper_run(dumper, output);

	// A caller that passes ok_r expects that the dump may fail, so failure is then no test
	// failure.
	if (ok_r != NULL)
		*ok_r = ok;
	else
		EXPECT_TRUE(ok);
	sieve_binary_dumper_free(&dumper);
	// Output still buffered in the stream would be missing from the file when it is read.
	EXPECT_GE(o_stream_flush(output), 0);
	o_stream_unref(&output);

	std::string text;
	char buf[4096];
	ssize_t n;
	off_t pos = 0;

	// pread takes its own offset, so the descriptor's position, left at the end by writing, needs
	// no rewind. A dump of 5000 bytes arrives as 4096 and 904, and a third read returns 0.
	while ((n = pread(fd, buf, sizeof(buf), pos)) > 0) {
		text.append(buf, (size_t)n);
		pos += n;
	}
	close(fd);
	return text;
}

/* Test extensions */

unsigned int testcmd_validations = 0;
unsigned int persistent_validations = 0;
unsigned int other_validator_loads = 0;
unsigned int other_validator_frees = 0;
std::string override_trace;

namespace {

// These codes identify the optional operands in the binary. Zero ends the operand list in
// test_operation_dump, so no tag may use it, and tags of one command need distinct codes.
enum test_tag_id {
	TEST_TAG_FLAG = 2,
	TEST_TAG_MATCH = 3,
	TEST_TAG_COMPARATOR = 4
};

// Each id stays -1 until the extension's load hook stores the one it is given; the extension
// structs at the bottom point to these variables.
int test_ext_id = -1;
int test_other_id = -1;
int test_internal_id = -1;
int test_fail_id = -1;
int test_broken_id = -1;
int test_genfail_id = -1;
int test_header_id = -1;

bool test_ext_load(int ext_id)
{
	test_ext_id = ext_id;
	return true;
}

bool test_other_load(int ext_id)
{
	test_other_id = ext_id;
	return true;
}

bool test_internal_load(int ext_id)
{
	test_internal_id = ext_id;
	return true;
}

bool test_fail_load(int ext_id)
{
	test_fail_id = ext_id;
	return true;
}

// Fails without storing the id, so test_broken_id stays -1.
bool test_broken_load(int)
{
	return false;
}

bool test_genfail_load(int ext_id)
{
	test_genfail_id = ext_id;
	return true;
}

bool test_header_load(int ext_id)
{
	test_header_id = ext_id;
	return true;
}

bool false_validator_load(struct sieve_validator *)
{
	return false;
}

// vnd.genfail has no validator hook, so its failure shows only when code is generated.
bool false_generator_load(const struct sieve_codegen_env *)
{
	return false;
}

// What is emitted here must match what header_code_dump reads, or the dump would go on from the
// wrong address.
bool header_generator_load(const struct sieve_codegen_env *cgenv)
{
	(void)sieve_binary_emit_integer(cgenv->sbin, 300);
	return true;
}

// Reads the one integer that header_generator_load wrote and moves address past it; the dump then
// shows "header data 300".
bool header_code_dump(const struct sieve_dumptime_env *denv, sieve_size_t *address)
{
	sieve_number_t value;

	sieve_code_mark(denv);
	if (!sieve_binary_read_integer(denv->sbin, address, &value))
		return false;
	sieve_code_dumpf(denv, "header data %u", value);
	return true;
}

/* Tags of testcmd and testtst */

bool tag_comparator_validate(struct sieve_validator *validator, struct sieve_ast_argument **arg,
			     struct sieve_command_context *cmd)
{
	// The parameter leaves the argument list and hangs off the tag instead. For :comparator "c"
	// "k", "c" is detached and *arg ends at "k", where validation goes on.
	struct sieve_ast_argument *tag = *arg;

	*arg = tag->next;
	if (!sieve_validate_tag_parameter(validator, cmd, tag, *arg, SAAT_STRING))
		return false;
	// Must come before the detach, which overwrites *arg and with it the only pointer to the
	// parameter.
	tag->parameters = *arg;
	*arg = sieve_ast_arguments_detach(*arg, 1);
	return true;
}

// Emits the string that the validate hook attached to the tag; test_operation_dump expects exactly
// one string operand for this code.
bool tag_comparator_generate(const struct sieve_codegen_env *cgenv,
			     struct sieve_ast_argument *arg, struct sieve_command_context *cmd)
{
	return sieve_generate_argument_parameters(cgenv, cmd, arg);
}

// One definition answers to two spellings, :is and :contains in any letter case, so its own
// identifier is not what a script writes.
bool tag_match_is_instance_of(struct sieve_validator *, struct sieve_command_context *,
			      struct sieve_ast_argument *arg)
{
	return strcasecmp(arg->_value.tag, "is") == 0 ||
		strcasecmp(arg->_value.tag, "contains") == 0;
}

// The context points to string literals, so nothing has to be freed, and it normalises the case:
// :IS is stored as "is", which lets the generator use a plain strcmp. The tag takes no parameter,
// so *arg moves on by one.
bool tag_match_validate(struct sieve_validator *, struct sieve_ast_argument **arg,
			struct sieve_command_context *)
{
	(*arg)->context = (void *)(strcasecmp((*arg)->_value.tag, "is") == 0 ? "is" : "contains");
	*arg = (*arg)->next;
	return true;
}

// Writes 1 for :is and 2 for :contains, the number dumped as "match".
bool tag_match_generate(const struct sieve_codegen_env *cgenv, struct sieve_ast_argument *arg,
			struct sieve_command_context *)
{
	(void)sieve_opr_number_emit(cgenv->sbin,
				    strcmp((const char *)arg->context, "is") == 0 ? 1 : 2);
	return true;
}

const struct sieve_argument comparator_tag = {
	"comparator", NULL, NULL, tag_comparator_validate, NULL, tag_comparator_generate
};
// Without hooks only the tag's code reaches the binary, so the dump reads no operand after it.
const struct sieve_argument flag_tag = { "flag", NULL, NULL, NULL, NULL, NULL };
const struct sieve_argument match_tag = {
	"MATCH-TYPE", tag_match_is_instance_of, NULL, tag_match_validate, NULL, tag_match_generate
};

bool test_registered(struct sieve_validator *validator,
		     struct sieve_command_registration *cmd_reg)
{
	sieve_validator_register_tag(validator, cmd_reg, &comparator_tag, TEST_TAG_COMPARATOR);
	sieve_validator_register_tag(validator, cmd_reg, &flag_tag, TEST_TAG_FLAG);
	sieve_validator_register_tag(validator, cmd_reg, &match_tag, TEST_TAG_MATCH);
	return true;
}

/* Operations */

// The tags' optional operands, then the positional string lists.
bool test_operation_dump(const struct sieve_operation *op, const struct sieve_dumptime_env *denv,
			 sieve_size_t *address)
{
	sieve_code_dumpf(denv, "%s", op->mnemonic);
	sieve_code_descend(denv);
	// The loop ends on code 0, which fits none of the branches. A code without a branch, such as
	// TEST_TAG_OTHER, prints nothing; that tag has no operand, so the address stays right.
	if (sieve_operand_optional_present(denv->sbin, address)) {
		int id_code;

		do {
			if (!sieve_operand_optional_read(denv->sbin, address, &id_code))
				return false;
			if (id_code == TEST_TAG_COMPARATOR &&
			    !sieve_opr_string_dump(denv, address, "comparator"))
				return false;
			if (id_code == TEST_TAG_MATCH &&
			    !sieve_opr_number_dump(denv, address, "match"))
				return false;
			if (id_code == TEST_TAG_FLAG) {
				sieve_code_mark(denv);
				sieve_code_dumpf(denv, "flag");
			}
		} while (id_code != 0);
	}
	// The operation's code decides the number of lists: TESTTST (0) has a key list and a value
	// list, while TESTCMD (1) clears more after the first round and stops.
	bool more = true;

	for (unsigned int i = 0; more && i < 2; i++) {
		if (!sieve_opr_stringlist_dump(denv, address, i == 0 ? "key list" : "value list"))
			return false;
		more = op->code == 0;
	}
	return true;
}

const struct sieve_operation testtst_operation = {
	"TESTTST", &test_extension, 0, test_operation_dump, NULL
};
const struct sieve_operation testcmd_operation = {
	"TESTCMD", &test_extension, 1, test_operation_dump, NULL
};
const struct sieve_operation *const test_operations[] = {
	&testtst_operation, &testcmd_operation
};

/* Commands */

bool test_positional_validate(struct sieve_validator *validator,
			      struct sieve_command_context *cmd)
{
	// Counts from 1 because the number appears in messages, as in "argument 1 (key list)".
	unsigned int pos = 1;

	for (struct sieve_ast_argument *arg = cmd->first_positional; arg != NULL;
	     arg = arg->next, pos++) {
		// The type is checked first, so an argument of the wrong type is never activated.
		if (!sieve_validate_positional_argument(validator, cmd, arg,
							pos == 1 ? "key list" : "value list",
							pos, SAAT_STRING_LIST) ||
		    !sieve_validator_argument_activate(validator, cmd, arg, false))
			return false;
	}
	return true;
}

// Counts before validating, so failed validations are included. latecmd and dyncmd call
// test_positional_validate directly and leave the counter alone.
bool testcmd_validate(struct sieve_validator *validator, struct sieve_command_context *cmd)
{
	testcmd_validations++;
	return test_positional_validate(validator, cmd);
}

// The operation has to precede its arguments, as the dump picks test_operation_dump by it and then
// reads the operands.
bool test_operation_generate(const struct sieve_codegen_env *cgenv,
			     struct sieve_command_context *cmd,
			     const struct sieve_operation *op)
{
	(void)sieve_operation_emit_code(cgenv->sbin, op);
	return sieve_generate_arguments(cgenv, cmd, NULL);
}

// latecmd and dyncmd use this hook too, so they also appear as TESTCMD in a dump.
bool testcmd_generate(const struct sieve_codegen_env *cgenv, struct sieve_command_context *cmd)
{
	return test_operation_generate(cgenv, cmd, &testcmd_operation);
}

bool testtst_generate(const struct sieve_codegen_env *cgenv, struct sieve_command_context *cmd)
{
	return test_operation_generate(cgenv, cmd, &testtst_operation);
}

// Leaves a tag behind its positional argument.
bool latecmd_validate(struct sieve_validator *validator, struct sieve_command_context *cmd)
{
	// The positional loop runs to the end of the argument list, so a tag added before it would be
	// taken for a second positional argument.
	if (!test_positional_validate(validator, cmd))
		return false;

	struct sieve_ast_argument *tag =
		sieve_ast_argument_tag_create(cmd->ast_node, "flag", cmd->ast_node->source_line);

	// Nothing in this hook looks the tag up by name, so its definition and code are filled in by
	// hand.
	tag->argument = &flag_tag;
	tag->arg_id_code = TEST_TAG_FLAG;
	return true;
}

// failcmd has no validate hook, so a script using it validates and then fails here, with the
// message "cannot generate failcmd" on the command's line.
bool failcmd_generate(const struct sieve_codegen_env *cgenv, struct sieve_command_context *cmd)
{
	sieve_generator_error(cgenv->gentr, cmd->ast_node->source_line, "cannot generate %s",
			      cmd->command->identifier);
	return false;
}

const struct sieve_command testcmd = {
	"testcmd", SCT_COMMAND, 1, 0, false, false,
	test_registered, NULL, testcmd_validate, testcmd_generate, NULL
};
// Takes two positional arguments, matching the second list that the dump reads for code 0.
const struct sieve_command testtst = {
	"testtst", SCT_TEST, 2, 0, false, false,
	test_registered, NULL, test_positional_validate, testtst_generate, NULL
};
const struct sieve_command latecmd = {
	"latecmd", SCT_COMMAND, 1, 0, false, false,
	test_registered, NULL, latecmd_validate, testcmd_generate, NULL
};
const struct sieve_command failcmd = {
	"failcmd", SCT_COMMAND, 0, 0, false, false, NULL, NULL, NULL, failcmd_generate, NULL
};

// Makes its implicit :flag explicit.
bool dyncmd_validate(struct sieve_validator *validator, struct sieve_command_context *cmd)
{
	// The order matters: a script that writes :flag itself fails at the first lookup, before a
	// second one could be added, and the last lookup proves that the added tag can be found.
	return test_positional_validate(validator, cmd) &&
		sieve_command_find_argument(cmd, &flag_tag) == NULL &&
		sieve_command_add_dynamic_tag(cmd, &flag_tag, TEST_TAG_FLAG) != NULL &&
		sieve_command_find_argument(cmd, &flag_tag) != NULL;
}

const struct sieve_command dyncmd = {
	"dyncmd", SCT_COMMAND, 1, 0, false, false,
	test_registered, NULL, dyncmd_validate, testcmd_generate, NULL
};

bool persistent_validate(struct sieve_validator *, struct sieve_command_context *)
{
	persistent_validations++;
	return true;
}

// The hook in the third slot is what makes a tag persistent; flag_tag leaves that slot null.
const struct sieve_argument persistent_tag = { "persistent", NULL, persistent_validate,
					       NULL, NULL, NULL };

// Finds its string in vnd.test's object registry.
bool findcmd_validate(struct sieve_validator *validator, struct sieve_command_context *cmd)
{
	struct sieve_ast_argument *arg = cmd->first_positional;

	// Only a plain string passes, which makes reading the argument's string value below valid.
	if (!sieve_validate_positional_argument(validator, cmd, arg, "object", 1, SAAT_STRING))
		return false;

	struct sieve_validator_object_registry *regs =
		sieve_validator_object_registry_get(validator, &test_extension);
	const char *name = str_c(arg->_value.str);

	// An absent registry and an unknown name give the same message; findcmd "gamma" reports "no
	// object 'gamma'".
	if (regs == NULL || sieve_validator_object_registry_find(regs, name) == NULL) {
		sieve_validator_error(validator, arg->source_line, "no object '%s'", name);
		return false;
	}
	return true;
}

const struct sieve_command findcmd = {
	"findcmd", SCT_COMMAND, 1, 0, false, false, NULL, NULL, findcmd_validate, NULL, NULL
};

const struct sieve_object alpha_object = { "alpha", NULL, 0 };
const struct sieve_object beta_object = { "Beta", NULL, 1 };

// Runs for each validator that loads vnd.test. The registry is filed under test_extension, the key
// that findcmd_validate uses to fetch it again.
bool test_validator_load(struct sieve_validator *validator)
{
	struct sieve_validator_object_registry *regs =
		sieve_validator_object_registry_init(validator, &test_extension);

	sieve_validator_object_registry_add(regs, &alpha_object);
	sieve_validator_object_registry_add(regs, &beta_object);
	sieve_validator_register_command(validator, &findcmd);
	sieve_validator_register_command(validator, &testcmd);
	sieve_validator_register_command(validator, &testtst);
	sieve_validator_register_command(validator, &latecmd);
	sieve_validator_register_command(validator, &failcmd);
	sieve_validator_register_command(validator, &dyncmd);
	sieve_validator_register_persistent_tag(validator, &persistent_tag, "testcmd");
	// Not persistent: ignored.
	sieve_validator_register_persistent_tag(validator, &flag_tag, "testcmd");
	return true;
}

/* vnd.other: a tag for testcmd, also when testcmd is not registered yet */

enum { TEST_TAG_OTHER = 5 };

const struct sieve_argument other_tag = { "other", NULL, NULL, NULL, NULL, NULL };

// Counts only if it receives the very pointer that was registered, so the count also proves that
// the context was passed on.
void other_free(struct sieve_validator *, void *context)
{
	if (context == &other_validator_frees)
		other_validator_frees++;
}

const struct sieve_validator_extension other_validator_extension = {
	&test_other_extension, other_free
};

// The tag is bound by command name, so this works whichever of the two extensions a script
// requires first. The counter's address serves as context, which needs no allocation.
bool other_validator_load(struct sieve_validator *validator)
{
	other_validator_loads++;
	sieve_validator_register_external_tag(validator, &other_tag, "testcmd", TEST_TAG_OTHER);
	sieve_validator_extension_register(validator, &other_validator_extension,
					   &other_validator_frees);
	// Loading fails if the context does not come back unchanged.
	return sieve_validator_extension_get_context(validator, &test_other_extension) ==
		&other_validator_frees;
}

/* vnd.override: default arguments for constant and variable strings that trace their use and
   hand on to the defaults they replaced */

bool override_const_validate(struct sieve_validator *validator, struct sieve_ast_argument **arg,
			     struct sieve_command_context *cmd)
{
	// Recorded before handing on, so this entry precedes any that the replaced default may add.
	override_trace += "const(" + std::string(str_c((*arg)->_value.str)) + ")";
	// This argument has no generate hook, so the string depends on the replaced default for its
	// code.
	return sieve_validator_argument_activate_super(validator, cmd, *arg, false);
}

bool override_var_validate(struct sieve_validator *validator, struct sieve_ast_argument **arg,
			   struct sieve_command_context *cmd)
{
	override_trace += "var(" + std::string(str_c((*arg)->_value.str)) + ")";
	return sieve_validator_argument_activate_super(validator, cmd, *arg, false);
}

const struct sieve_argument override_const_argument = {
	"@override-const", NULL, NULL, override_const_validate, NULL, NULL
};
const struct sieve_argument override_var_argument = {
	"@override-var", NULL, NULL, override_var_validate, NULL, NULL
};

bool override_validator_load(struct sieve_validator *validator)
{
	sieve_validator_argument_override(validator, SAT_VAR_STRING, &override_var_argument);
	sieve_validator_argument_override(validator, SAT_CONST_STRING, &override_const_argument);
	return true;
}

int test_override_id = -1;

bool test_override_load(int ext_id)
{
	test_override_id = ext_id;
	return true;
}

} // namespace

// The initialisers are positional, so a hook moved by one slot changes its role; operations come
// before operands at the end.
const struct sieve_extension test_extension = {
	"vnd.test", &test_ext_id, test_ext_load, test_validator_load, NULL, NULL, NULL, NULL, NULL,
	SIEVE_EXT_DEFINE_OBJECTS(test_operations), SIEVE_EXT_DEFINE_NO_OBJECTS
};
const struct sieve_extension test_other_extension = {
	"vnd.other", &test_other_id, test_other_load, other_validator_load, NULL, NULL, NULL, NULL,
	NULL,
	SIEVE_EXT_DEFINE_NO_OBJECTS, SIEVE_EXT_DEFINE_NO_OBJECTS
};
const struct sieve_extension test_internal_extension = {
	"@internal", &test_internal_id, test_internal_load, NULL, NULL, NULL, NULL, NULL, NULL,
	SIEVE_EXT_DEFINE_NO_OBJECTS, SIEVE_EXT_DEFINE_NO_OBJECTS
};
const struct sieve_extension test_fail_extension = {
	"vnd.fail", &test_fail_id, test_fail_load, false_validator_load, NULL, NULL, NULL, NULL,
	NULL, SIEVE_EXT_DEFINE_NO_OBJECTS, SIEVE_EXT_DEFINE_NO_OBJECTS
};
const struct sieve_extension test_broken_extension = {
	"vnd.broken", &test_broken_id, test_broken_load, NULL, NULL, NULL, NULL, NULL, NULL,
	SIEVE_EXT_DEFINE_NO_OBJECTS, SIEVE_EXT_DEFINE_NO_OBJECTS
};
const struct sieve_extension test_genfail_extension = {
	"vnd.genfail", &test_genfail_id, test_genfail_load, NULL, false_generator_load, NULL, NULL,
	NULL, NULL, SIEVE_EXT_DEFINE_NO_OBJECTS, SIEVE_EXT_DEFINE_NO_OBJECTS
};
// The generator hook and the dump hook belong together: one writes the header data, the other
// consumes it.
const struct sieve_extension test_header_extension = {
	"vnd.header", &test_header_id, test_header_load, NULL, header_generator_load, NULL, NULL,
	NULL, header_code_dump, SIEVE_EXT_DEFINE_NO_OBJECTS, SIEVE_EXT_DEFINE_NO_OBJECTS
};

const struct sieve_extension test_override_extension = {
	"vnd.override", &test_override_id, test_override_load, override_validator_load, NULL,
	NULL, NULL, NULL, NULL, SIEVE_EXT_DEFINE_NO_OBJECTS, SIEVE_EXT_DEFINE_NO_OBJECTS
};

void test_extensions_init()
{
	static bool initialized = false;

	if (initialized)
		return;
	// Set before the work is done, so a failed initialisation is not tried again by later calls.
	initialized = true;

	const struct sieve_extension *const exts[] = {
		&test_extension, &test_other_extension, &test_internal_extension,
		&test_fail_extension, &test_broken_extension, &test_genfail_extension,
		&test_header_extension, &test_override_extension
	};

	// The registry has to exist before anything is added to it; if this fails, ASSERT returns and
	// the loop is skipped.
	ASSERT_TRUE(sieve_extensions_init(NULL));
	for (const struct sieve_extension *ext : exts) {
		// One registration is meant to fail, as vnd.broken's load hook returns false, so results
		// are ignored and the log is captured for each extension.
		log_capture log;

		(void)sieve_extension_register(ext);
	}
}
