// The size test: the message's physical size over or under a limit, compared in 64 bits. One of
// :over and :under is required. Corrupt code gives -1 with a trace line when tracing; a size
// that cannot be read is logged and fails the run.
#include "lib.h"
#include "mail-storage.h"
#include "sieve.h"
#include "sieve-ast.h"
#include "sieve-validator.h"
#include "sieve-generator.h"
#include "sieve-code.h"
#include "sieve-dump.h"
#include "sieve-interpreter.h"
#include "sieve-commands.h"

// The chosen tag never reaches the binary as an operand: it selects one of two operations that
// differ in code and mnemonic but share their execute and dump functions. During validation the
// choice is kept in a small context on the command, which is set up before the tags are handled,
// filled by the tag that is found, checked for being filled, and finally read by the generator.
// Only the limit is emitted as an argument.
enum tst_size_type {
	SIZE_UNASSIGNED = 0,
	SIZE_UNDER,
	SIZE_OVER
};

// One per size command, reached through cmd->data from pre-validation up to generation.
struct tst_size_context_data {
	enum tst_size_type type;
};

static bool tst_size_validate_tag(struct sieve_validator *validator,
				  struct sieve_ast_argument **arg,
				  struct sieve_command_context *cmd, enum tst_size_type type)
{
	// Relies on tst_size_pre_validate having set cmd->data before any tag is validated.
	struct tst_size_context_data *ctx_data = (struct tst_size_context_data *)cmd->data;

	// Any second tag is refused, also a repeated one: ":over :over" fails just like ":over
	// :under".
	if (ctx_data->type != SIZE_UNASSIGNED) {
		sieve_validator_error(validator, (*arg)->source_line,
				      "exactly one of the ':under' or ':over' tags must be "
				      "specified for the size test, but more were found");
		return false;
	}
	// The direction is recorded before the tag is detached from the argument list; once detached
	// it produces no code. The detach call returns the argument at which validation goes on.
	ctx_data->type = type;
	*arg = sieve_ast_arguments_detach(*arg, 1);
	return true;
}

static bool tst_size_validate_over_tag(struct sieve_validator *validator,
				       struct sieve_ast_argument **arg,
				       struct sieve_command_context *cmd)
{
	return tst_size_validate_tag(validator, arg, cmd, SIZE_OVER);
}

static bool tst_size_validate_under_tag(struct sieve_validator *validator,
					struct sieve_ast_argument **arg,
					struct sieve_command_context *cmd)
{
	return tst_size_validate_tag(validator, arg, cmd, SIZE_UNDER);
}

static const struct sieve_argument size_over_tag = {
	.identifier = "over",
	.validate = tst_size_validate_over_tag
};

static const struct sieve_argument size_under_tag = {
	.identifier = "under",
	.validate = tst_size_validate_under_tag
};

static bool tst_size_registered(struct sieve_validator *validator,
				struct sieve_command_registration *cmd_reg)
{
	// Both tags are registered with code 0; no optional operand is written for them, so the number
	// is not needed to tell them apart.
	sieve_validator_register_tag(validator, cmd_reg, &size_over_tag, 0);
	sieve_validator_register_tag(validator, cmd_reg, &size_under_tag, 0);
	return true;
}

static bool tst_size_pre_validate(struct sieve_validator *validator ATTR_UNUSED,
				  struct sieve_command_context *cmd)
{
	// Allocated from the pool of the syntax tree, so that the context is still there when code is
	// generated from the tree.
	struct tst_size_context_data *ctx_data =
		p_new(sieve_ast_pool(cmd->ast_node->ast), struct tst_size_context_data, 1);

	ctx_data->type = SIZE_UNASSIGNED;
	cmd->data = ctx_data;
	return true;
}

static bool tst_size_validate(struct sieve_validator *validator,
			      struct sieve_command_context *cmd)
{
	struct tst_size_context_data *ctx_data = (struct tst_size_context_data *)cmd->data;
	struct sieve_ast_argument *arg = cmd->first_positional;

	// Checked here and not in the tag callbacks, because a tag that was left out causes no
	// callback.
	if (ctx_data->type == SIZE_UNASSIGNED) {
		sieve_validator_error(validator, cmd->ast_node->source_line,
				      "the size test requires either the :under or the :over tag "
				      "to be specified");
		return false;
	}
	return sieve_validate_positional_argument(validator, cmd, arg, "limit", 1,
						  SAAT_NUMBER) &&
		sieve_validator_argument_activate(validator, cmd, arg, false);
}

static bool tst_size_generate(const struct sieve_codegen_env *cgenv,
			      struct sieve_command_context *cmd)
{
	const struct tst_size_context_data *ctx_data =
		(const struct tst_size_context_data *)cmd->data;

	// Validation has excluded SIZE_UNASSIGNED by now, so anything other than SIZE_OVER means
	// under.
	return sieve_generate_test_operation(cgenv, cmd, ctx_data->type == SIZE_OVER ?
					     &tst_size_over_operation :
					     &tst_size_under_operation);
}

const struct sieve_command tst_size = {
	.identifier = "size",
	.type = SCT_TEST,
	.positional_arguments = 1,
	.subtests = 0,
	.block_allowed = false,
	.block_required = false,
	.registered = tst_size_registered,
	.pre_validate = tst_size_pre_validate,
	.validate = tst_size_validate,
	.generate = tst_size_generate
};

/* Execution */

static int tst_size_operation_execute(const struct sieve_operation *op,
				      const struct sieve_runtime_env *renv,
				      sieve_size_t *address)
{
	sieve_number_t limit;

	// The limit is the only operand; which way to compare follows from op.
	if (!sieve_opr_number_read(renv, address, &limit)) {
		sieve_runtime_trace_error(renv, "invalid limit operand");
		return -1;
	}
	sieve_runtime_trace(renv, "%s test", op->mnemonic);

	uoff_t size;

	// Gives 0 and not -1, because the binary is fine and only the message could not be measured;
	// no test result is set in this case.
	if (mail_get_physical_size(renv->msgdata->mail, &size) < 0) {
		i_error("sieve: failed to assess message size");
		return 0;
	}
	// Sizes of 4 GiB and more must not wrap around into small ones.
	bool result = op == &tst_size_over_operation ? size > (uoff_t)limit :
		size < (uoff_t)limit;

	// Both comparisons are strict: with a limit of 100, a message of exactly 100 bytes is neither
	// over nor under, 101 is over and 99 is under.
	sieve_interpreter_set_test_result(renv->interp, result);
	return 1;
}

static bool tst_size_operation_dump(const struct sieve_operation *op,
				    const struct sieve_dumptime_env *denv,
				    sieve_size_t *address)
{
	// The mnemonic tells the two operations apart in the dump, as it does in the trace.
	sieve_code_dumpf(denv, "%s", op->mnemonic);
	sieve_code_descend(denv);
	return sieve_opr_number_dump(denv, address, "limit");
}

const struct sieve_operation tst_size_over_operation = {
	.mnemonic = "SIZE-OVER",
	.extension = NULL,
	.code = SIEVE_OPERATION_SIZE_OVER,
	.dump = tst_size_operation_dump,
	.execute = tst_size_operation_execute
};

const struct sieve_operation tst_size_under_operation = {
	.mnemonic = "SIZE-UNDER",
	.extension = NULL,
	.code = SIEVE_OPERATION_SIZE_UNDER,
	.dump = tst_size_operation_dump,
	.execute = tst_size_operation_execute
};
