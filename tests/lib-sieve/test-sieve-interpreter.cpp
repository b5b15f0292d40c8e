// Interpreter: scripts run over a test message (actions collected per branch, stop, nested
// if/elsif/else), whole executions and their codes, corrupt programs (bad jumps, unknown
// operations, missing extensions, bad optional operands) giving -1 without any keep, side
// effects read from optional operands, the trace, extension contexts, locations, the message
// context and the run-time reads of operands and string lists.
#include "lib.h"
#include "str.h"
#include "ostream.h"
#include "sieve-extensions.h"
#include "sieve-binary.h"
#include "sieve-code.h"
#include "sieve-dump.h"
#include "sieve-interpreter.h"
#include "sieve-message.h"
#include "sieve-result.h"
#include "sieve-actions.h"
#include "sieve-error.h"
#include "sieve-script.h"
#include "sieve.h"
#include "sieve-fixture.h"
#include "sieve-validator-fixture.h"
#include "sieve-interpreter-fixture.h"

#include <gmock/gmock.h>

#include <functional>
#include <string>
#include <vector>

namespace {

/* "vnd.runtime": operations FAIL (fails), NOEXEC (no execute function) and a side effect
   "mark" on stores whose context is a number operand */

int runtime_ext_id = -1;
// Filled by mark_pre_execute with one entry per call. It lives for the whole process, so a test
// that compares it has to clear it first, as SideEffectsReachTheStore does.
std::vector<std::string> marks;

// Called with the id given at registration. The id goes into runtime_ext_id, the variable
// runtime_extension.id points to, so the extension and the guard in runtime_extensions_init see
// the same value.
bool runtime_ext_load(int ext_id)
{
	runtime_ext_id = ext_id;
	return true;
}

// Traces before failing, so a test can tell that the operation was reached. Returning 0 aborts the
// run as a failure rather than as corrupt code: the program table expects exit code 0 with the
// message kept, where a corrupt program gives -1 and no keep.
int fail_execute(const struct sieve_operation *, const struct sieve_runtime_env *renv,
		 sieve_size_t *)
{
	sieve_runtime_trace(renv, "FAIL");
	return 0;
}

// Reads the number operand behind the side effect and moves the address past it. A missing or
// different operand returns false, which the run reports as "invalid side effect context" and ends
// with -1.
bool mark_read_context(const struct sieve_side_effect *, const struct sieve_runtime_env *renv,
		       sieve_size_t *address, void **se_context)
{
	sieve_number_t number;

	if (!sieve_opr_number_read(renv, address, &number))
		return false;
	*se_context = (void *)(uintptr_t)number;
	// The number itself is stored in the pointer, so the context needs no allocation and must not
	// be dereferenced. mark_pre_execute casts it back.
	return true;
}

// Has to consume the same operand as mark_read_context. Otherwise the dump would go on at the
// wrong address and misread the bytes that follow.
bool mark_dump_context(const struct sieve_side_effect *, const struct sieve_dumptime_env *denv,
		       sieve_size_t *address)
{
	return sieve_opr_number_dump(denv, address, "mark");
}

// Records the action's name and the mark, so a keep carrying 42 leaves "store 42". Returning true
// lets the store go ahead.
bool mark_pre_execute(const struct sieve_side_effect *, const struct sieve_action *action,
		      const struct sieve_action_exec_env *, void **se_context, void *)
{
	marks.push_back(std::string(action->name) + " " +
			std::to_string((uintptr_t)*se_context));
	return true;
}

// These objects point at one another: the operand names the extension and the registry, the
// registry names the effect, the effect names the operand, and the extension names the operand
// again. The extern declarations make the addresses available before the definitions.
extern const struct sieve_extension runtime_extension;
extern const struct sieve_extension_obj_registry mark_registry;

// Ties the bytes in the program to the effect. The class marks the operand as a side effect, and
// the interface is the registry in which a reader finds mark_effect.
const struct sieve_operand mark_operand = {
	.name = "mark operand",
	.extension = &runtime_extension,
	.code = 0,
	.opr_class = &sieve_side_effect_operand_class,
	.interface = &mark_registry
};

// Built by a lambda that starts from a zeroed struct, so the hooks not assigned here stay null.
const struct sieve_side_effect mark_effect = [] {
	struct sieve_side_effect seffect = {};

	// The name is what the dump prints after "SIDE-EFFECT:". The operand is the one the object is
	// emitted with, and the code 0 selects it within mark_registry.
	seffect.object = { "mark", &mark_operand, 0 };
	// The effect belongs to stores. It can be attached to a keep in these tests because a keep is
	// collected as a store into INBOX.
	seffect.to_action = &act_store;
	seffect.dump_context = mark_dump_context;
	seffect.read_context = mark_read_context;
	seffect.pre_execute = mark_pre_execute;
	return seffect;
}();

// Holds the single effect. It is defined after mark_effect but was declared above, because
// mark_operand already needs its address.
const struct sieve_extension_obj_registry mark_registry = SIEVE_EXT_DEFINE_OBJECT(mark_effect);

// Has no operands, so its execute function leaves the address alone. The null dump function means
// it has no dump output of its own.
const struct sieve_operation fail_operation = {
	.mnemonic = "FAIL",
	.extension = &runtime_extension,
	.code = 0,
	.dump = NULL,
	.execute = fail_execute
};

// With a null execute function the interpreter traces "OP: NOEXEC (NOOP)" and goes on with the
// next operation instead of failing.
const struct sieve_operation noexec_operation = {
	.mnemonic = "NOEXEC",
	.extension = &runtime_extension,
	.code = 1,
	.dump = NULL,
	.execute = NULL
};

// The position in this array has to equal the operation's code: fail_operation is 0 and
// noexec_operation is 1.
const struct sieve_operation *const runtime_operations[] = { &fail_operation, &noexec_operation };

// Zeroed first, like mark_effect, so that callbacks this extension lacks stay null. The id is
// given as a pointer because its value is known only after registration.
const struct sieve_extension runtime_extension = [] {
	struct sieve_extension ext = {};

	ext.name = "vnd.runtime";
	ext.id = &runtime_ext_id;
	ext.load = runtime_ext_load;
	ext.operations = SIEVE_EXT_DEFINE_OBJECTS(runtime_operations);
	ext.operands = SIEVE_EXT_DEFINE_OBJECT(mark_operand);
	return ext;
}();

// Every test here that compiles, builds or runs a program starts with this, directly or through
// operand_reader, so the tests do not depend on the order they run in.
void runtime_extensions_init()
{
	test_extensions_init();
	// runtime_ext_id stays -1 until the load function has stored an id, so repeated calls register
	// the extension a single time.
	if (runtime_ext_id < 0)
		(void)sieve_extension_register(&runtime_extension);
}

/* Hand-made programs */

typedef std::function<void(struct sieve_binary *)> emitter;

// The binary the emitter wrote into block 1, activated.
struct sieve_binary *make_program(const emitter &emit)
{
	// The binary is made without a script, which is why the interpreter reports a null script and
	// locations carry no script name. The caller owns the reference and has to release it.
	struct sieve_binary *sbin = sieve_binary_create_new(NULL);

	// The emitter writes the program header too. Activation comes after it, when the code is
	// complete.
	emit(sbin);
	EXPECT_TRUE(sieve_binary_activate(sbin));
	return sbin;
}

// The program header naming vnd.runtime.
void runtime_header(struct sieve_binary *sbin)
{
	(void)sieve_binary_extension_link(sbin, &runtime_extension);
	(void)sieve_binary_emit_integer(sbin, 1);
	(void)sieve_binary_emit_extension(sbin, &runtime_extension, 0);
}

// A header counting zero extensions takes one byte, so the first operation stands at address 1.
// The addresses expected in the traces build on this.
void no_extensions(struct sieve_binary *sbin)
{
	(void)sieve_binary_emit_integer(sbin, 0);
}

void emit_keep(struct sieve_binary *sbin)
{
	(void)sieve_operation_emit_code(sbin, &cmd_keep_operation);
	(void)sieve_code_source_line_emit(sbin, 1);
}

// The offset counts from the address of the offset field itself, not from the operation code or
// from the next operation. The operation takes one byte and the field four, so a jump at address 1
// with offset 4 leads to 2 + 4 = 6, directly behind the jump.
void emit_jump(struct sieve_binary *sbin, int offset)
{
	(void)sieve_operation_emit_code(sbin, &sieve_jmp_operation);
	(void)sieve_binary_emit_offset(sbin, offset);
}

// A keep carrying the mark side effect: optional operands 0, -1, the side effect, its number.
void emit_marked_keep(struct sieve_binary *sbin, sieve_number_t mark)
{
	// Order matters, since the operands are read front to back: the operation, its line, the 0
	// that opens the optional operands, 0xff (-1 as a signed byte) for a side effect, the effect,
	// its number, and the 0 that closes the list.
	emit_keep(sbin);
	(void)sieve_binary_emit_byte(sbin, 0);
	(void)sieve_binary_emit_byte(sbin, 0xff);
	sieve_opr_object_emit(sbin, &mark_effect.object);
	(void)sieve_opr_number_emit(sbin, mark);
	(void)sieve_binary_emit_byte(sbin, 0);
}

// Turns an action into text that can be compared. The context is cast only for act_store, whose
// context type is known here; other actions are given by name alone.
std::string collected_name(const struct sieve_action *action, void *context)
{
	if (action == &act_store)
		return std::string("store ") + ((struct act_store_context *)context)->folder;
	return action->name;
}

// Runs in test mode: the run's value and the actions collected.
std::pair<int, std::vector<std::string>> collect(runtime_fixture &fx, struct sieve_binary *sbin)
{
	// Creation already reads the program header, so a header that cannot be read shows up here as
	// a null interpreter and not as a failed run.
	struct sieve_interpreter *interp = sieve_interpreter_create(sbin, fx.handler.ehandler, NULL);
	struct sieve_result *result = sieve_result_create(fx.handler.ehandler);
	std::vector<std::string> names;

	EXPECT_NE(interp, nullptr);
	// The expectation above records the failure but does not leave the function, so this check
	// keeps the null interpreter from being used. The result is released on this path too.
	if (interp == NULL) {
		sieve_result_unref(&result);
		// -100 differs from the 1 that the caller expects, so the test fails visibly.
		return { -100, names };
	}

	int ret = sieve_interpreter_run(interp, &fx.msgdata, &fx.senv, &result, &fx.estatus);
	// Iterates in the order the result holds the actions. The names are copied into std::string
	// while the result is still referenced, because the folder is read from the action's context.
	struct sieve_result_iterate_context *ctx = sieve_result_iterate_init(result);
	const struct sieve_action *action;
	void *context;

	while ((action = sieve_result_iterate_next(ctx, &context)) != NULL)
		names.push_back(collected_name(action, context));
	sieve_interpreter_free(&interp);
	sieve_result_unref(&result);
	return { ret, names };
}

// The expected collections. A keep is listed as a store into INBOX, since that is the action it
// adds to the result.
const std::vector<std::string> kept = { "store INBOX" };
const std::vector<std::string> discarded = { "discard" };
// Also what an empty script collects: the implicit keep is not among the collected actions,
// although a real execution still delivers the message.
const std::vector<std::string> nothing = {};

} // namespace

/* Scripts and the actions they collect */

struct script_case {
	const char *name;
	const char *script;
	// Expected actions in collection order. A duplicate that was merged appears once.
	std::vector<std::string> actions;
};

class InterpreterScripts : public ::testing::TestWithParam<script_case> {};

TEST_P(InterpreterScripts, CollectedActions)
{
	const script_case &c = GetParam();

	// Has to come before compiling, so that the extensions are registered when the script is
	// validated and its code generated.
	runtime_extensions_init();

	compile_result compiled = compile_script(c.script, true);

	// An assertion rather than an expectation, because the steps below need a compiled binary.
	ASSERT_TRUE(compiled.ok) << compiled.errors;

	runtime_fixture fx(test_message());
	auto [ret, actions] = collect(fx, compiled.sbin);

	// 1 is the success value. A script that ends in stop returns it as well.
	EXPECT_EQ(ret, 1);
	EXPECT_EQ(actions, c.actions);
	// Test mode stores nothing.
	EXPECT_TRUE(fx.stored("INBOX").empty());
}

// The cases differ in which actions are reached. In "elsif taken" the stop inside the branch also
// keeps the trailing discard from running, while in "branch falls through" both the keep and the
// discard are collected. In "size" the test message is under 1K, so the first test fails and the
// elsif keeps.
INSTANTIATE_TEST_SUITE_P(
	Table, InterpreterScripts,
	::testing::Values(
		script_case{ "empty", "", nothing },
		script_case{ "keep", "keep;", kept },
		script_case{ "discard", "discard;", discarded },
		script_case{ "keep twice is one store", "keep; keep;", kept },
		script_case{ "stop first", "stop; keep;", nothing },
		script_case{ "stop between", "keep; stop; discard;", kept },
		script_case{ "if true", "if true { discard; } else { keep; }", discarded },
		script_case{ "if false", "if false { discard; } else { keep; }", kept },
		script_case{ "elsif taken", "if false { discard; } elsif true { keep; stop; } "
					    "else { discard; } discard;", kept },
		script_case{ "else taken", "if false { keep; } elsif false { keep; } "
					   "else { discard; }", discarded },
		script_case{ "no branch taken", "if false { keep; } elsif false { keep; }",
			     nothing },
		script_case{ "nested", "if true { if false { discard; } "
				       "elsif true { if true { keep; } } else { discard; } }", kept },
		script_case{ "stop inside a branch", "if true { keep; stop; } discard;", kept },
		script_case{ "branch falls through", "if true { keep; } discard;",
			     (std::vector<std::string>{ "store INBOX", "discard" }) },
		script_case{ "not", "if not true { keep; } else { discard; }", discarded },
		script_case{ "anyof", "if anyof (false, true) { discard; }", discarded },
		script_case{ "allof", "if allof (true, false) { discard; } else { keep; }", kept },
		script_case{ "header matches", "if header :contains \"subject\" \"report\" "
					       "{ discard; }", discarded },
		script_case{ "header differs", "if header :is \"subject\" \"report\" { discard; }",
			     nothing },
		script_case{ "address domain", "if address :domain :is \"from\" \"example.org\" "
					       "{ discard; } else { keep; }", discarded },
		script_case{ "exists needs all", "if exists [\"from\", \"x-none\"] { discard; }",
			     nothing },
		script_case{ "size", "if size :over 1K { discard; } elsif size :under 1K { keep; }",
			     kept }),
	case_name<script_case>);

/* Hand-made programs: corrupt code never reaches the keep */

struct program_case {
	const char *name;
	// Writes the complete program, header included. An emitter that writes nothing therefore tests
	// a program without a header.
	emitter emit;
	// 1 for a run that succeeded, 0 for an operation that failed and was answered with a keep, -1
	// for a program that is corrupt or cannot be started.
	int exitcode;
	// Messages in INBOX afterwards.
	size_t kept;
	// Found in the trace.
	const char *trace;
};

class InterpreterPrograms : public ::testing::TestWithParam<program_case> {};

// Performs a real execution, unlike CollectedActions, so the implicit keep takes part: "header
// only" collects nothing and still leaves one message in INBOX.
TEST_P(InterpreterPrograms, Execute)
{
	const program_case &c = GetParam();

	runtime_extensions_init();

	struct sieve_binary *sbin = make_program(c.emit);
	runtime_fixture fx(test_message());
	memory_ostream trace;

	// The status is cleared by a run, and left alone when no run starts.
	fx.estatus.message_forwarded = true;
	// The trace is attached as failure text, because the exit code alone does not tell at which
	// operation a program went wrong.
	EXPECT_EQ(fx.execute(sbin, trace.stream), c.exitcode) << trace.text();
	EXPECT_EQ(fx.stored("INBOX").size(), c.kept);
	// Without a readable program header no run starts.
	EXPECT_EQ(fx.estatus.message_forwarded, strcmp(c.name, "missing extension") == 0 ||
		  strcmp(c.name, "no header") == 0);
	EXPECT_THAT(trace.text(), ::testing::HasSubstr(c.trace));
	sieve_binary_unref(&sbin);
}

// Addresses in the traces follow from the emitters: without extensions the header is byte 0 and
// code starts at 1; with vnd.runtime the header is bytes 0 and 1 and code starts at 2. In "missing
// extension" the header claims one extension, but the binary has none linked, so the interpreter
// is not created.
INSTANTIATE_TEST_SUITE_P(
	Table, InterpreterPrograms,
	::testing::Values(
		program_case{ "header only", no_extensions, 1, 1, "" },
		program_case{ "jump to the code end",
			      [](struct sieve_binary *sbin) {
				      no_extensions(sbin);
				      // The offset field lies at 2 to 5, so the target is 2 + 4 = 6, which equals
				      // the code size. Jumping exactly to the end is valid and finishes the
				      // program.
				      emit_jump(sbin, 4);
			      }, 1, 1, "00000001: JMP\n" },
		program_case{ "jump over a keep",
			      [](struct sieve_binary *sbin) {
				      no_extensions(sbin);
				      // The target is 2 + 6 = 8. The keep takes bytes 6 and 7, so the jump lands
				      // on the discard, and INBOX stays empty.
				      emit_jump(sbin, 6);
				      emit_keep(sbin);
				      (void)sieve_operation_emit_code(sbin, &cmd_discard_operation);
				      (void)sieve_code_source_line_emit(sbin, 2);
			      }, 1, 0, "00000008: DISCARD action\n" },
		program_case{ "jump beyond the code",
			      [](struct sieve_binary *sbin) {
				      no_extensions(sbin);
				      // The target is 2 + 5 = 7, one past the code size of 6. The error carries
				      // address 6 because the offset has been read by then; the abort line carries
				      // the address of the jump, 1.
				      emit_jump(sbin, 5);
			      }, -1, 0,
			      "00000001: JMP\n00000006: [[ERROR: JMP: jump offset out of range]]\n"
			      "00000001: [[EXECUTION ABORTED]]\n" },
		program_case{ "jump to address zero",
			      [](struct sieve_binary *sbin) {
				      no_extensions(sbin);
				      // 2 - 2 = 0 is the header's extension count, which is not an operation.
				      emit_jump(sbin, -2);
			      }, -1, 0, "jump offset out of range" },
		// Sieve has no loops: a target at or before the jump is corrupt.
		program_case{ "jump to itself",
			      [](struct sieve_binary *sbin) {
				      no_extensions(sbin);
				      // 2 - 1 = 1 is the address of the jump operation. Accepting it would make
				      // the interpreter run forever.
				      emit_jump(sbin, -1);
			      }, -1, 0, "jump offset out of range" },
		program_case{ "jump into its own offset",
			      [](struct sieve_binary *sbin) {
				      no_extensions(sbin);
				      // Offset 0 leads to 2, the offset field, whose bytes are not operations.
				      emit_jump(sbin, 0);
			      }, -1, 0, "jump offset out of range" },
		program_case{ "jump backwards",
			      [](struct sieve_binary *sbin) {
				      no_extensions(sbin);
				      emit_keep(sbin);
				      // The keep is at 1, its line at 2, the jump at 3 and the offset field at 4,
				      // so the target is 4 - 3 = 1. That is a real operation, yet it lies before
				      // the jump.
				      emit_jump(sbin, -3);
			      }, -1, 0, "jump offset out of range" },
		program_case{ "jump offset cut off",
			      [](struct sieve_binary *sbin) {
				      // One byte follows the operation where the offset needs four, so the read
				      // hits the end of the code.
				      no_extensions(sbin);
				      (void)sieve_operation_emit_code(sbin, &sieve_jmp_operation);
				      (void)sieve_binary_emit_byte(sbin, 0);
			      }, -1, 0, "[[ERROR: JMP: invalid jump offset]]" },
		program_case{ "operation code zero",
			      [](struct sieve_binary *sbin) {
				      // The discard and its line take bytes 1 and 2, so the zero byte is met at
				      // address 3. The discard has already run by then, but its result is dropped
				      // with the run.
				      no_extensions(sbin);
				      (void)sieve_operation_emit_code(sbin, &cmd_discard_operation);
				      (void)sieve_code_source_line_emit(sbin, 1);
				      (void)sieve_binary_emit_byte(sbin, 0);
			      }, -1, 0, "00000003: Encountered invalid operation\n" },
		program_case{ "operation of an extension the binary lacks",
			      [](struct sieve_binary *sbin) {
				      // The header names no extensions, so a code in the extension range has
				      // nothing to refer to.
				      no_extensions(sbin);
				      (void)sieve_binary_emit_byte(sbin, SIEVE_OPERATION_CUSTOM + 4);
			      }, -1, 0, "Encountered invalid operation" },
		program_case{ "missing extension",
			      [](struct sieve_binary *sbin) {
				      (void)sieve_binary_emit_integer(sbin, 1);
				      (void)sieve_binary_emit_byte(sbin, 3);
			      }, -1, 0, "" },
		program_case{ "no header", [](struct sieve_binary *) {}, -1, 0, "" },
		program_case{ "operation without execute",
			      [](struct sieve_binary *sbin) {
				      runtime_header(sbin);
				      (void)sieve_operation_emit_code(sbin, &noexec_operation);
				      emit_keep(sbin);
			      }, 1, 1, "OP: NOEXEC (NOOP)\n" },
		program_case{ "failing operation keeps without the actions before it",
			      [](struct sieve_binary *sbin) {
				      // The header takes bytes 0 and 1, the discard 2 and 3, so the failing
				      // operation is at 4. The discard collected before it has no effect: the
				      // message is kept.
				      runtime_header(sbin);
				      (void)sieve_operation_emit_code(sbin, &cmd_discard_operation);
				      (void)sieve_code_source_line_emit(sbin, 1);
				      (void)sieve_operation_emit_code(sbin, &fail_operation);
			      }, 0, 1, "00000004: FAIL\n00000004: [[EXECUTION ABORTED]]\n" },
		program_case{ "optional operand of another kind is passed over",
			      [](struct sieve_binary *sbin) {
				      // The optional code 5 is not a side effect. Nothing is read for it beyond
				      // its own byte, so the 0 behind it ends the list and the keep works as
				      // usual.
				      no_extensions(sbin);
				      emit_keep(sbin);
				      (void)sieve_binary_emit_byte(sbin, 0);
				      (void)sieve_binary_emit_byte(sbin, 5);
				      (void)sieve_binary_emit_byte(sbin, 0);
			      }, 1, 1, "00000001: KEEP action\n" },
		program_case{ "unterminated optional operands",
			      [](struct sieve_binary *sbin) {
				      // The list is opened, but the code ends where the next optional code or the
				      // closing 0 should stand.
				      no_extensions(sbin);
				      emit_keep(sbin);
				      (void)sieve_binary_emit_byte(sbin, 0);
			      }, -1, 0, "[[ERROR: KEEP: invalid optional operand]]" },
		program_case{ "side effect that is no side-effect operand",
			      [](struct sieve_binary *sbin) {
				      // 0xff announces a side effect, but a number operand follows. That is a
				      // valid operand of the wrong class, and the run is refused.
				      no_extensions(sbin);
				      emit_keep(sbin);
				      (void)sieve_binary_emit_byte(sbin, 0);
				      (void)sieve_binary_emit_byte(sbin, 0xff);
				      (void)sieve_opr_number_emit(sbin, 1);
				      (void)sieve_binary_emit_byte(sbin, 0);
			      }, -1, 0, "invalid side effect operand" },
		program_case{ "side effect without its context",
			      [](struct sieve_binary *sbin) {
				      // The effect itself is readable here. The code ends where its number should
				      // be, so mark_read_context returns false.
				      runtime_header(sbin);
				      emit_keep(sbin);
				      (void)sieve_binary_emit_byte(sbin, 0);
				      (void)sieve_binary_emit_byte(sbin, 0xff);
				      sieve_opr_object_emit(sbin, &mark_effect.object);
			      }, -1, 0, "invalid side effect context" }),
	case_name<program_case>);

// The counterpart to the failing operation in the table. There the keep that replaces the actions
// works and the code is 0; here it fails too and a code of its own is returned.
TEST(Interpreter, FailingOperationWhenEvenTheKeepFails)
{
	runtime_extensions_init();

	struct sieve_binary *sbin = make_program([](struct sieve_binary *sbin) {
		runtime_header(sbin);
		(void)sieve_operation_emit_code(sbin, &fail_operation);
	});
	runtime_fixture fx(test_message());

	// Set before the execution, so that copying the message into INBOX fails when the keep is
	// attempted.
	fx.boxes()["INBOX"].fail_copy = true;
	EXPECT_EQ(fx.execute(sbin), SIEVE_EXEC_KEEP_FAILED);
	sieve_binary_unref(&sbin);
}

TEST(Interpreter, SideEffectsReachTheStore)
{
	runtime_extensions_init();
	// Entries from earlier executions would otherwise break the exact comparison below.
	marks.clear();

	struct sieve_binary *sbin = make_program([](struct sieve_binary *sbin) {
		runtime_header(sbin);
		emit_marked_keep(sbin, 42);
	});
	{
		// The inner scope ends the fixture before the dump, which needs nothing but the binary.
		runtime_fixture fx(test_message());

		EXPECT_EQ(fx.execute(sbin), 1) << fx.handler.text();
		EXPECT_EQ(marks, (std::vector<std::string>{ "store 42" }));
		EXPECT_EQ(fx.stored("INBOX").size(), 1u);
	}
	// The dump shows the layout of emit_marked_keep: the operation at 2, its line at 3, the bytes
	// 0 and 0xff at 4 and 5, the effect at 6, the number at 7 and 8, the closing 0 at 9, and the
	// end at 0x0a. The extension's id is inserted at run time, as it depends on what was
	// registered before.
	EXPECT_EQ(dump_binary(sbin),
		  "\n* Required extensions:\n\n"
		  "  0: vnd.runtime (" + std::to_string(runtime_ext_id) + ")\n"
		  "\n* Main program:\n\n"
		  "00000000: EXTENSIONS [1]:\n"
		  "00000001:   vnd.runtime\n"
		  "00000002: KEEP\n"
		  "00000003:   (source line: 1)\n"
		  "00000006:   SIDE-EFFECT: mark\n"
		  "00000007:     mark: NUM 42\n"
		  "0000000a: [End of code]\n\n");
	sieve_binary_unref(&sbin);
}

TEST(Interpreter, TraceOfAScript)
{
	runtime_extensions_init();

	compile_result compiled = compile_script("if false { discard; } else { keep; stop; }",
						 true);

	ASSERT_TRUE(compiled.ok) << compiled.errors;

	runtime_fixture fx(test_message());
	memory_ostream trace;

	EXPECT_EQ(fx.execute(compiled.sbin, trace.stream), 1);
	EXPECT_THAT(trace.text(), ::testing::HasSubstr(": KEEP action\n"));
	// A pattern, because the address depends on the generated code. The constant test leaves a
	// plain JMP over the discard, without a conditional jump.
	EXPECT_THAT(trace.text(), ::testing::ContainsRegex("[0-9a-f]{8}: JMP\n"));
	EXPECT_THAT(trace.text(), ::testing::HasSubstr(": STOP\n"));
	// The trace lists executed operations, so the skipped branch must not show up in it.
	EXPECT_THAT(trace.text(), ::testing::Not(::testing::HasSubstr("DISCARD")));
	EXPECT_THAT(trace.text(), ::testing::Not(::testing::HasSubstr("ABORTED")));
	EXPECT_EQ(fx.stored("INBOX").size(), 1u);
}

// Covers both outcomes of a conditional jump. The subject test fails and the jump skips the
// discard; the exists test succeeds, so the second jump is not taken and the keep runs. The trace
// gives the test result in parentheses.
TEST(Interpreter, TraceOfConditionalJumps)
{
	runtime_extensions_init();

	compile_result compiled = compile_script("if header :is \"subject\" \"nothing\" "
						 "{ discard; }\nif exists \"from\" { keep; }", true);

	ASSERT_TRUE(compiled.ok) << compiled.errors;

	runtime_fixture fx(test_message());
	memory_ostream trace;

	EXPECT_EQ(fx.execute(compiled.sbin, trace.stream), 1);
	EXPECT_THAT(trace.text(), ::testing::ContainsRegex("[0-9a-f]{8}: JMPFALSE \\(false\\)\n"));
	EXPECT_THAT(trace.text(), ::testing::ContainsRegex("[0-9a-f]{8}: JMPFALSE \\(true\\)\n"));
	EXPECT_THAT(trace.text(), ::testing::Not(::testing::HasSubstr("DISCARD")));
	EXPECT_EQ(fx.stored("INBOX").size(), 1u);
}

/* Interfaces of the interpreter */

namespace {

// Sums of the context values and not plain call counts, so a test can tell which registration a
// hook was called for.
unsigned int ext_runs, ext_frees;

void count_run(const struct sieve_runtime_env *, void *context)
{
	ext_runs += (uintptr_t)context;
}

void count_free(struct sieve_interpreter *, void *context)
{
	ext_frees += (uintptr_t)context;
}

// The extension, then the run hook, then the free hook.
const struct sieve_interpreter_extension counting_extension = {
	&runtime_extension, count_run, count_free
};

} // namespace

TEST(Interpreter, ExtensionContexts)
{
	runtime_extensions_init();

	struct sieve_binary *sbin = make_program(no_extensions);
	runtime_fixture fx(test_message());
	struct sieve_interpreter *interp = sieve_interpreter_create(sbin, fx.handler.ehandler, NULL);
	struct sieve_result *result = sieve_result_create(fx.handler.ehandler);

	// The counters are shared by the whole process, so they start from zero here. Before
	// registration the extension has no context.
	ext_runs = ext_frees = 0;
	EXPECT_EQ(sieve_interpreter_extension_get_context(interp, &runtime_extension), nullptr);
	sieve_interpreter_extension_register(interp, &counting_extension, (void *)2);
	EXPECT_EQ(sieve_interpreter_extension_get_context(interp, &runtime_extension), (void *)2);
	// Starting the interpreter calls the run hook with the context registered above, which adds 2.
	EXPECT_EQ(sieve_interpreter_start(interp, &fx.msgdata, &fx.senv, NULL, result, &fx.estatus,
					  NULL), 1);
	EXPECT_EQ(ext_runs, 2u);
	// Setting a context drops the hooks.
	sieve_interpreter_extension_set_context(interp, &runtime_extension, (void *)5);
	EXPECT_EQ(sieve_interpreter_extension_get_context(interp, &runtime_extension), (void *)5);
	// Extensions without id are ignored.
	sieve_interpreter_extension_set_context(interp, &comparator_i_octet_extension, (void *)1);
	EXPECT_EQ(sieve_interpreter_extension_get_context(interp, &comparator_i_octet_extension),
		  nullptr);
	// Registers the hooks again, with a new context of 3 in place of the 5.
	sieve_interpreter_extension_register(interp, &counting_extension, (void *)3);
	sieve_interpreter_free(&interp);
	EXPECT_EQ(interp, nullptr);
	// Just the last context was freed. The 2 from the first registration was not, because setting
	// the context to 5 had dropped its free hook.
	EXPECT_EQ(ext_frees, 3u);
	sieve_result_unref(&result);
	sieve_binary_unref(&sbin);
}

TEST(Interpreter, InterruptAndContinue)
{
	runtime_extensions_init();

	// The layout is header at 0, stop at 1, keep at 2 and its line at 3, so the code size is 4.
	struct sieve_binary *sbin = make_program([](struct sieve_binary *sbin) {
		no_extensions(sbin);
		(void)sieve_operation_emit_code(sbin, &cmd_stop_operation);
		emit_keep(sbin);
	});
	runtime_fixture fx(test_message());
	struct sieve_interpreter *interp = sieve_interpreter_create(sbin, fx.handler.ehandler, NULL);
	struct sieve_result *result = sieve_result_create(fx.handler.ehandler);
	bool interrupted = false;

	// The header was read on creation, so the counter already stands at the first operation.
	EXPECT_EQ(sieve_interpreter_program_counter(interp), 1u);
	EXPECT_EQ(sieve_interpreter_start(interp, &fx.msgdata, &fx.senv, NULL, result, &fx.estatus,
					  &interrupted), 1);
	// A stop counts as an interruption: the call succeeds, and the counter stands behind the stop,
	// at 2.
	EXPECT_TRUE(interrupted);
	EXPECT_EQ(sieve_interpreter_program_counter(interp), 2u);
	// Resumes at the keep and runs to the end, so the flag is cleared and the counter equals the
	// code size.
	EXPECT_EQ(sieve_interpreter_continue(interp, &interrupted), 1);
	EXPECT_FALSE(interrupted);
	EXPECT_EQ(sieve_interpreter_program_counter(interp), sieve_binary_get_code_size(sbin));

	struct sieve_result_iterate_context *ctx = sieve_result_iterate_init(result);
	void *context;

	// The keep was collected by the continued run, into the result that was handed over at the
	// start.
	EXPECT_EQ(sieve_result_iterate_next(ctx, &context), &act_store);
	// Puts the counter back to the first operation, not to address 0, where the header is.
	sieve_interpreter_reset(interp);
	EXPECT_EQ(sieve_interpreter_program_counter(interp), 1u);
	EXPECT_FALSE(sieve_interpreter_get_test_result(interp));
	sieve_interpreter_set_test_result(interp, true);
	EXPECT_TRUE(sieve_interpreter_get_test_result(interp));
	EXPECT_EQ(sieve_interpreter_script(interp), nullptr);
	EXPECT_EQ(sieve_interpreter_get_error_handler(interp), fx.handler.ehandler);
	EXPECT_NE(sieve_interpreter_pool(interp), nullptr);
	sieve_interpreter_free(&interp);
	sieve_result_unref(&result);
	sieve_binary_unref(&sbin);
}

TEST(Interpreter, RuntimeMessagesAndLocation)
{
	runtime_extensions_init();

	temp_dir dir;
	strbuf_handler handler;
	struct sieve_binary *sbin = make_program(no_extensions);
	struct sieve_interpreter *interp = sieve_interpreter_create(sbin, handler.ehandler, NULL);
	// Points into the interpreter, so it is valid only until the interpreter is freed.
	const struct sieve_runtime_env *renv = &interp->runenv;

	sieve_error_handler_accept_infolog(handler.ehandler, true);
	// A script without name: no NULL reaches the format.
	EXPECT_STREQ(sieve_runtime_location(renv), "#00000000: <<NOOP>>");
	// No program runs here. The current operation and its address are set by hand to get a
	// location other than the initial one.
	interp->current_op = &cmd_keep_operation;
	interp->current_op_addr = 0x12;
	EXPECT_STREQ(sieve_runtime_location(renv), "#00000012: KEEP");
	// The location becomes the prefix, and the handler adds the severity and the final period. The
	// address 0x12 is printed as eight hexadecimal digits.
	sieve_runtime_error(renv, sieve_runtime_location(renv), "bad %d", 1);
	sieve_runtime_warning(renv, "here", "odd");
	// A null location leaves out the prefix, so the line starts with "info:".
	sieve_runtime_log(renv, NULL, "note");
	EXPECT_EQ(handler.text(), "#00000012: KEEP: error: bad 1.\nhere: warning: odd.\n"
		  "info: note.\n");
	sieve_interpreter_free(&interp);
	sieve_binary_unref(&sbin);

	struct sieve_script *script = script_from(dir, "keep;", handler.ehandler, "named");
	// This binary belongs to a script, so the interpreter can return it and the location starts
	// with the script's name.
	struct sieve_binary *named = sieve_binary_create_new(script);

	(void)sieve_binary_emit_integer(named, 0);
	ASSERT_TRUE(sieve_binary_activate(named));
	interp = sieve_interpreter_create(named, handler.ehandler, NULL);
	EXPECT_EQ(sieve_interpreter_script(interp), script);
	EXPECT_STREQ(sieve_runtime_location(&interp->runenv), "named: #00000000: <<NOOP>>");
	sieve_interpreter_free(&interp);
	sieve_binary_unref(&named);
	sieve_script_unref(&script);
}

TEST(MessageContext, SharedAndFlushed)
{
	runtime_extensions_init();

	struct sieve_message_context *msgctx = sieve_message_context_create();
	// A second pointer to the same context. It becomes a counted reference with the call to
	// sieve_message_context_ref below.
	struct sieve_message_context *ref = msgctx;

	EXPECT_EQ(msgctx->refcount, 1);
	sieve_message_context_ref(ref);
	sieve_message_context_extension_set(msgctx, &runtime_extension, (void *)7);
	EXPECT_EQ(sieve_message_context_extension_get(msgctx, &runtime_extension), (void *)7);
	// An extension without an id has no place to keep its context, so the value is ignored and
	// reading it back gives null.
	sieve_message_context_extension_set(msgctx, &comparator_i_octet_extension, (void *)7);
	EXPECT_EQ(sieve_message_context_extension_get(msgctx, &comparator_i_octet_extension),
		  nullptr);
	(void)p_strdup(sieve_message_context_pool(msgctx), "cached");
	// Drops the extension contexts but leaves the references alone: the count is back at 1 after
	// the unref below.
	sieve_message_context_flush(msgctx);
	EXPECT_EQ(sieve_message_context_extension_get(msgctx, &runtime_extension), nullptr);
	sieve_message_context_unref(&ref);
	// Releasing a reference clears the caller's pointer even while another reference keeps the
	// context alive.
	EXPECT_EQ(ref, nullptr);
	EXPECT_EQ(msgctx->refcount, 1);
	sieve_message_context_unref(&msgctx);
	EXPECT_EQ(msgctx, nullptr);
}

/* Operand reads at run time */

namespace {

// An interpreter over the header and the operands the emitter writes; reads start at the
// first operand.
struct operand_reader {
	struct sieve_binary *sbin;
	struct sieve_interpreter *interp;
	// Points into interp and is valid as long as interp is.
	const struct sieve_runtime_env *renv;
	// The read position. A successful read moves it behind the operand, so consecutive reads walk
	// through the operands in the order they were emitted.
	sieve_size_t address;

	explicit operand_reader(const emitter &emit)
	{
		runtime_extensions_init();
		sbin = make_program([&](struct sieve_binary *sbin) {
			no_extensions(sbin);
			emit(sbin);
		});
		interp = sieve_interpreter_create(sbin, NULL, NULL);
		renv = &interp->runenv;
		// Creation has read the header, so the program counter is the address of the first
		// operand. The operands are not a runnable program; they are just read.
		address = sieve_interpreter_program_counter(interp);
	}
	~operand_reader()
	{
		// The interpreter goes first, since it works on the binary's code.
		sieve_interpreter_free(&interp);
		sieve_binary_unref(&sbin);
	}
};

// The string comes from the data stack: it needs no freeing and must not be kept beyond the
// current stack frame. 32 is just the initial size.
string_t *text(const char *s)
{
	string_t *str = t_str_new(32);

	str_append(str, s);
	return str;
}

// The number of items is written at the start, so it has to match the items that follow. The
// context ties the calls together, and the closing call completes the list.
void emit_list(struct sieve_binary *sbin, const std::vector<const char *> &items)
{
	void *ctx;

	sieve_opr_stringlist_emit_start(sbin, items.size(), &ctx);
	for (const char *item : items)
		sieve_opr_stringlist_emit_item(sbin, ctx, text(item));
	sieve_opr_stringlist_emit_end(sbin, ctx);
}

std::vector<std::string> items_of(struct sieve_coded_stringlist *strlist)
{
	std::vector<std::string> items;
	string_t *item;

	// A read that succeeds with a null item is the regular end; a read that fails is corrupt code.
	// The loop ends on both, so this helper cannot tell them apart.
	while (sieve_coded_stringlist_next_item(strlist, &item) && item != NULL)
		items.emplace_back((const char *)str_data(item), str_len(item));
	return items;
}

} // namespace

TEST(OperandReads, NumbersStringsAndSourceLines)
{
	operand_reader r([](struct sieve_binary *sbin) {
		(void)sieve_opr_number_emit(sbin, 300);
		(void)sieve_opr_string_emit(sbin, text("hello"));
		(void)sieve_code_source_line_emit(sbin, 17);
		(void)sieve_opr_string_emit(sbin, text("not a number"));
	});
	sieve_number_t number = 0;
	string_t *str = NULL;
	bool literal = false;
	unsigned int line = 0;

	EXPECT_TRUE(sieve_opr_number_read(r.renv, &r.address, &number));
	// 300 does not fit in one byte, so this covers a number spread over several.
	EXPECT_EQ(number, 300u);
	EXPECT_TRUE(sieve_opr_string_read_ex(r.renv, &r.address, &str, &literal));
	EXPECT_TRUE(literal);
	EXPECT_EQ(std::string(str_c(str)), "hello");
	EXPECT_TRUE(sieve_code_source_line_read(r.renv, &r.address, &line));
	EXPECT_EQ(line, 17u);
	// Another class.
	sieve_size_t at = r.address;

	EXPECT_FALSE(sieve_opr_number_read(r.renv, &r.address, &number));
	// A failed read may have moved the address, so it is restored before the operand is read as
	// the string it is.
	r.address = at;
	EXPECT_TRUE(sieve_opr_string_read(r.renv, &r.address, &str));
	// The end of the code.
	EXPECT_FALSE(sieve_opr_number_read(r.renv, &r.address, &number));
	// At the end of the code each kind of read fails instead of reading on, including the variants
	// that take an operand read before. Those are given a null operand and one of the wrong class.
	EXPECT_FALSE(sieve_opr_string_read(r.renv, &r.address, &str));
	EXPECT_FALSE(sieve_code_source_line_read(r.renv, &r.address, &line));
	EXPECT_FALSE(sieve_opr_number_read_data(r.renv, NULL, &r.address, &number));
	EXPECT_FALSE(sieve_opr_string_read_data(r.renv, &number_operand, &r.address, &str));
}

TEST(OperandReads, StringLists)
{
	operand_reader r([](struct sieve_binary *sbin) {
		emit_list(sbin, { "one", "two" });
		emit_list(sbin, {});
		(void)sieve_opr_string_emit(sbin, text("single"));
		(void)sieve_opr_number_emit(sbin, 1);
	});
	sieve_size_t list_start = r.address;
	struct sieve_coded_stringlist *strlist = sieve_opr_stringlist_read(r.renv, &r.address);

	ASSERT_NE(strlist, nullptr);
	EXPECT_EQ(sieve_coded_stringlist_get_length(strlist), 2u);
	// The address moves behind the list at once; the items are read through the reader.
	EXPECT_EQ(r.address, sieve_coded_stringlist_get_end_address(strlist));
	// Six bytes precede the first item: one for the operand code, four for the end offset and one
	// for the item count.
	EXPECT_EQ(sieve_coded_stringlist_get_current_offset(strlist), list_start + 6);
	EXPECT_EQ(items_of(strlist), (std::vector<std::string>{ "one", "two" }));
	// Rewinds to the first item, so the same list can be walked again.
	sieve_coded_stringlist_reset(strlist);
	EXPECT_EQ(items_of(strlist), (std::vector<std::string>{ "one", "two" }));

	const char *const *all;

	// Starts from the beginning although the items have just been consumed, and returns a
	// null-terminated array.
	EXPECT_TRUE(sieve_coded_stringlist_read_all(strlist, pool_datastack_create(), &all));
	EXPECT_STREQ(all[0], "one");
	EXPECT_STREQ(all[1], "two");
	EXPECT_EQ(all[2], nullptr);

	strlist = sieve_opr_stringlist_read(r.renv, &r.address);
	// An empty list is a valid object without items. Null is reserved for a failed read.
	ASSERT_NE(strlist, nullptr);
	EXPECT_EQ(items_of(strlist), std::vector<std::string>{});

	// A string where a list is expected is a list of one that starts at its operand code.
	sieve_size_t single = r.address;

	strlist = sieve_opr_stringlist_read(r.renv, &r.address);
	ASSERT_NE(strlist, nullptr);
	EXPECT_EQ(sieve_coded_stringlist_get_current_offset(strlist), single);
	EXPECT_EQ(items_of(strlist), std::vector<std::string>{ "single" });
	// The remaining operand is a number, which is neither a list nor a string.
	EXPECT_EQ(sieve_opr_stringlist_read(r.renv, &r.address), nullptr);
}

TEST(OperandReads, CorruptStringLists)
{
	// An item that is no string, and a list whose end lies beyond the code.
	operand_reader r([](struct sieve_binary *sbin) {
		void *ctx;

		// Announces two items. The second is written as a number, while the list's end is still
		// set correctly, so the fault lies in the item alone.
		sieve_opr_stringlist_emit_start(sbin, 2, &ctx);
		sieve_opr_stringlist_emit_item(sbin, ctx, text("fine"));
		(void)sieve_opr_number_emit(sbin, 5);
		sieve_opr_stringlist_emit_end(sbin, ctx);
		(void)sieve_operand_emit_code(sbin, &stringlist_operand);
		(void)sieve_binary_emit_offset(sbin, 100);
		(void)sieve_binary_emit_integer(sbin, 1);
	});
	struct sieve_coded_stringlist *strlist = sieve_opr_stringlist_read(r.renv, &r.address);
	string_t *item;
	const char *const *all;

	ASSERT_NE(strlist, nullptr);
	EXPECT_TRUE(sieve_coded_stringlist_next_item(strlist, &item));
	// The first item is fine. The second fails with false and a null item, unlike the regular end,
	// which returns true with a null item.
	EXPECT_FALSE(sieve_coded_stringlist_next_item(strlist, &item));
	EXPECT_EQ(item, nullptr);
	// Reports the failure and still hands out the items read before it, terminated by null.
	EXPECT_FALSE(sieve_coded_stringlist_read_all(strlist, pool_datastack_create(), &all));
	EXPECT_STREQ(all[0], "fine");
	EXPECT_EQ(all[1], nullptr);
	// The address moved behind the first list when that list was read, so the bad item does not
	// hinder reaching the second. Its end offset of 100 lies beyond the code, and that is refused
	// when the list is read, before an item is asked for.
	EXPECT_EQ(sieve_opr_stringlist_read(r.renv, &r.address), nullptr);
}
