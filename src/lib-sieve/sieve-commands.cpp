// Command, test and argument definitions: the core positional arguments, the true and false tests,
// the core definition tables, and the command context helpers. Only the generate functions can
// fail, and only when a nested argument fails.
#include "lib.h"
#include "str.h"
#include "sieve-ast.h"
#include "sieve-validator.h"
#include "sieve-generator.h"
#include "sieve-code.h"
#include "sieve-commands.h"

/* Core positional arguments */

static bool arg_number_generate(const struct sieve_codegen_env *cgenv,
				struct sieve_ast_argument *arg,
				struct sieve_command_context *cmd ATTR_UNUSED)
{
	// The type decides which member of _value is read, so a mismatch ends here before anything has
	// been emitted.
	if (arg->type != SAAT_NUMBER)
		return false;
	(void)sieve_opr_number_emit(cgenv->sbin, arg->_value.number);
	return true;
}

static bool arg_string_generate(const struct sieve_codegen_env *cgenv,
				struct sieve_ast_argument *arg,
				struct sieve_command_context *cmd ATTR_UNUSED)
{
	if (arg->type != SAAT_STRING)
		return false;
	(void)sieve_opr_string_emit(cgenv->sbin, arg->_value.str);
	return true;
}

namespace {

// Carries two pointers through the single void pointer that the list map hands to its callback. It
// lives on the stack of arg_string_list_validate, so it must not be kept after the map returns.
struct stringlist_activate_context {
	struct sieve_validator *validator;
	struct sieve_command_context *cmd;
};

// Turns the validator's bool into the positive or zero result that arg_string_list_validate tests
// with > 0.
int stringlist_item_activate(void *context, struct sieve_ast_argument *item)
{
	struct stringlist_activate_context *ctx = (struct stringlist_activate_context *)context;

	return sieve_validator_argument_activate(ctx->validator, ctx->cmd, item, false) ? 1 : 0;
}

} // namespace

static bool arg_string_list_validate(struct sieve_validator *validator,
				     struct sieve_ast_argument **arg,
				     struct sieve_command_context *cmd)
{
	struct stringlist_activate_context ctx = { validator, cmd };
	// The map works on a copy, so the caller's *arg stays on the list. Afterwards the copy tells a
	// failing item (not NULL) from a list that merely had nothing to map.
	struct sieve_ast_argument *item = *arg;

	// An empty list maps to 0 without a failing item.
	return sieve_ast_stringlist_map(&item, &ctx, stringlist_item_activate) > 0 ||
		item == NULL;
}

// A single string, or a list of one, is written as a plain string operand.
static bool arg_string_list_generate(const struct sieve_codegen_env *cgenv,
				     struct sieve_ast_argument *arg,
				     struct sieve_command_context *cmd)
{
	// The string goes through sieve_generate_argument rather than straight to
	// sieve_opr_string_emit, so an item with another argument definition can write its own
	// operand.
	if (arg->type == SAAT_STRING)
		return sieve_generate_argument(cgenv, arg, cmd);
	if (arg->type != SAAT_STRING_LIST)
		return false;

	struct sieve_ast_arg_list *items = arg->_value.strlist;
	// A missing list counts as empty. It still gets a list operand, with length 0, so the
	// operation reading the code finds an operand in this place.
	unsigned int count = items == NULL ? 0 : items->len;

	// The reading side takes a single string as a list of one, so the length and end offset of a
	// list operand can be left out.
	if (count == 1)
		return sieve_generate_argument(cgenv, items->head, cmd);

	void *list_context;
	bool result = true;

	// The length is written before the items, so count must equal the number of items emitted
	// below. For a list of "a" and "b" the code gets length 2, an end offset still open, two
	// string operands, and then the end offset is filled in.
	sieve_opr_stringlist_emit_start(cgenv->sbin, count, &list_context);
	// The first item that fails stops the loop, but the list is still closed below, and result
	// carries the failure to the caller.
	for (struct sieve_ast_argument *item = count == 0 ? NULL : items->head;
	     item != NULL && result; item = item->next)
		result = sieve_generate_argument(cgenv, item, cmd);
	sieve_opr_stringlist_emit_end(cgenv->sbin, list_context);
	return result;
}

const struct sieve_argument number_argument = {
	.identifier = "@number",
	.generate = arg_number_generate
};

const struct sieve_argument string_argument = {
	.identifier = "@string",
	.generate = arg_string_generate
};

const struct sieve_argument string_list_argument = {
	.identifier = "@string-list",
	.validate = arg_string_list_validate,
	.generate = arg_string_list_generate
};

/* The tests true and false: no test code, only a jump when the outcome is the one asked for */

static bool tst_constant_generate(const struct sieve_codegen_env *cgenv,
				  struct sieve_jumplist *jumps, bool jump)
{
	// Without a jump nothing is emitted, and execution simply runs on into whatever code follows
	// the test.
	if (jump) {
		(void)sieve_operation_emit_code(cgenv->sbin, &sieve_jmp_operation);
		// The 0 holds the place of a target not yet known. Its address goes into jumps, and the
		// offset is filled in when the owner of that list resolves it.
		sieve_jumplist_add(jumps, sieve_binary_emit_offset(cgenv->sbin, 0));
	}
	return true;
}

static bool tst_false_generate(const struct sieve_codegen_env *cgenv,
			       struct sieve_command_context *cmd ATTR_UNUSED,
			       struct sieve_jumplist *jumps, bool jump_true)
{
	// The outcome is always false, so the jump is due exactly when the caller asks for a jump on
	// false: jump_true false emits a jump, jump_true true emits nothing.
	return tst_constant_generate(cgenv, jumps, !jump_true);
}

static bool tst_true_generate(const struct sieve_codegen_env *cgenv,
			      struct sieve_command_context *cmd ATTR_UNUSED,
			      struct sieve_jumplist *jumps, bool jump_true)
{
	return tst_constant_generate(cgenv, jumps, jump_true);
}

const struct sieve_command tst_false = {
	.identifier = "false",
	.type = SCT_TEST,
	.positional_arguments = 0,
	.subtests = 0,
	.block_allowed = false,
	.block_required = false,
	.control_generate = tst_false_generate
};

const struct sieve_command tst_true = {
	.identifier = "true",
	.type = SCT_TEST,
	.positional_arguments = 0,
	.subtests = 0,
	.block_allowed = false,
	.block_required = false,
	.control_generate = tst_true_generate
};

/* The core tables */

const struct sieve_command *const sieve_core_commands[] = {
	&cmd_require, &cmd_stop, &cmd_if, &cmd_elsif, &cmd_else, &cmd_keep, &cmd_discard,
	&cmd_redirect
};
// The header declares the table without a size, so its length can only be computed here, next to
// the definition, and is exported as a variable.
const unsigned int sieve_core_commands_count = N_ELEMENTS(sieve_core_commands);

const struct sieve_command *const sieve_core_tests[] = {
	&tst_false, &tst_true, &tst_not, &tst_anyof, &tst_allof, &tst_address, &tst_header,
	&tst_exists, &tst_size
};
const unsigned int sieve_core_tests_count = N_ELEMENTS(sieve_core_tests);

/* Command contexts */

struct sieve_command_context *sieve_command_context_create(struct sieve_ast_node *node,
							   const struct sieve_command *command,
							   struct sieve_command_registration *cmd_reg)
{
	// The record comes zeroed from the tree's pool, so first_positional, block_exit_command and
	// data start as NULL and it lives as long as the tree. The node's own context pointer, which
	// the sibling and parent lookups read, is not set here.
	struct sieve_command_context *cmd =
		p_new(sieve_ast_pool(node->ast), struct sieve_command_context, 1);

	cmd->command = command;
	cmd->cmd_reg = cmd_reg;
	cmd->ast_node = node;
	return cmd;
}

struct sieve_command_context *sieve_command_prev_context(struct sieve_command_context *cmd)
{
	struct sieve_ast_node *node = cmd->ast_node->prev;

	return node == NULL ? NULL : node->context;
}

struct sieve_command_context *sieve_command_parent_context(struct sieve_command_context *cmd)
{
	struct sieve_ast_node *node = cmd->ast_node->parent;

	return node == NULL ? NULL : node->context;
}

struct sieve_ast_argument *sieve_command_find_argument(struct sieve_command_context *cmd,
						       const struct sieve_argument *argument)
{
	struct sieve_ast_arg_list *args = cmd->ast_node->arguments;

	for (struct sieve_ast_argument *arg = args == NULL ? NULL : args->head; arg != NULL;
	     arg = arg->next) {
		// Definitions are compared by address, so two with the same identifier still count as
		// different.
		if (arg->argument == argument)
			return arg;
	}
	return NULL;
}

struct sieve_ast_argument *sieve_command_add_dynamic_tag(struct sieve_command_context *cmd,
							 const struct sieve_argument *tag,
							 int id_code)
{
	struct sieve_ast_node *node = cmd->ast_node;
	// Inserting before the first positional keeps tags ahead of positional arguments. As
	// first_positional itself does not move, adding tags A and then B in front of P gives A, B, P.
	// The new tag has no place in the script and borrows the command's line.
	struct sieve_ast_argument *arg = cmd->first_positional != NULL ?
		sieve_ast_argument_tag_insert(cmd->first_positional, tag->identifier,
					      node->source_line) :
		sieve_ast_argument_tag_create(node, tag->identifier, node->source_line);

	if (arg == NULL)
		return NULL;
	// With its definition set directly, the tag is found by sieve_command_find_argument just like
	// a written one.
	arg->argument = tag;
	arg->arg_id_code = id_code;
	return arg;
}

void sieve_command_exit_block_unconditionally(struct sieve_command_context *cmd)
{
	struct sieve_command_context *parent = sieve_command_parent_context(cmd);

	// Only the direct parent is marked, not blocks further out. At the top level, where there is
	// no parent context, nothing is recorded.
	if (parent != NULL && parent->block_exit_command == NULL)
		parent->block_exit_command = cmd;
}

bool sieve_command_block_exits_unconditionally(struct sieve_command_context *cmd)
{
	return cmd->block_exit_command != NULL;
}

const char *sieve_command_type_name(const struct sieve_command *command)
{
	// There is no default label, so a compiler can warn about an enumerator left out; values
	// outside the enum reach the return after the switch.
	switch (command->type) {
	case SCT_NONE:
		return "command of unspecified type (bug)";
	case SCT_COMMAND:
		return "command";
	case SCT_TEST:
		return "test";
	}
	return "??COMMAND-TYPE??";
}

/* Generation helpers */

bool sieve_generate_test_list(const struct sieve_codegen_env *cgenv,
			      struct sieve_command_context *cmd, struct sieve_jumplist *jumps,
			      bool jump_true, bool any)
{
	struct sieve_ast_list *tests = cmd->ast_node->tests;

	// With one test, anyof and allof both equal that test, so the jump sense passes through
	// unchanged.
	if (tests->len == 1)
		return sieve_generate_test(cgenv, tests->head, jumps, jump_true);

	// anyof jumping on true and allof jumping on false: each test decides on its own.
	if (jump_true == any) {
		// For anyof(a, b) jumping on true, a true a jumps at once and a false one falls into b; if
		// both are false, execution runs past the end without a jump. An allof jumping on false
		// works the same way with the outcomes swapped.
		for (struct sieve_ast_node *test = tests->head; test != NULL; test = test->next) {
			if (!sieve_generate_test(cgenv, test, jumps, any))
				return false;
		}
		return true;
	}

	// Otherwise a deciding test skips the jump that all the others fall through to.
	struct sieve_jumplist skip_jumps;

	// For anyof(a, b) jumping on false, a true a or b jumps through skip_jumps; only when both are
	// false does execution reach the jump emitted after the loop. That one goes into the caller's
	// list.
	sieve_jumplist_init_temp(&skip_jumps, cgenv->sbin);
	for (struct sieve_ast_node *test = tests->head; test != NULL; test = test->next) {
		if (!sieve_generate_test(cgenv, test, &skip_jumps, any))
			return false;
	}
	(void)sieve_operation_emit_code(cgenv->sbin, &sieve_jmp_operation);
	sieve_jumplist_add(jumps, sieve_binary_emit_offset(cgenv->sbin, 0));
	// This has to follow the emission of the jump and its offset, so that the skipping tests land
	// just behind it; resolved earlier, they would run into the very jump they are meant to avoid.
	sieve_jumplist_resolve(&skip_jumps);
	return true;
}
