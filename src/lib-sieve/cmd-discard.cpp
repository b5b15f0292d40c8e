// The discard command and action: compiles to DISCARD with its source line; the action cancels
// the implicit keep. A refused action fails the operation, corrupt code gives -1.
#include "lib.h"
#include "sieve-ast.h"
#include "sieve-generator.h"
#include "sieve-code.h"
#include "sieve-dump.h"
#include "sieve-interpreter.h"
#include "sieve-result.h"
#include "sieve-actions.h"
#include "sieve-commands.h"

// Writes the operation code, then the source line, and nothing more. The dump and execute handlers
// below read exactly this layout, so a new operand has to be added to all three together. Unlike
// keep, it emits no arguments, so no side effects travel with a discard.
static bool cmd_discard_generate(const struct sieve_codegen_env *cgenv,
				 struct sieve_command_context *cmd)
{
	(void)sieve_operation_emit_code(cgenv->sbin, &cmd_discard_operation);
	(void)sieve_code_source_line_emit(cgenv->sbin, cmd->ast_node->source_line);
	return true;
}

static bool cmd_discard_operation_dump(const struct sieve_operation *op ATTR_UNUSED,
				       const struct sieve_dumptime_env *denv,
				       sieve_size_t *address)
{
	sieve_code_dumpf(denv, "DISCARD");
	sieve_code_descend(denv);
	return sieve_code_source_line_dump(denv, address);
}

static int cmd_discard_operation_execute(const struct sieve_operation *op ATTR_UNUSED,
					 const struct sieve_runtime_env *renv,
					 sieve_size_t *address)
{
	unsigned int source_line;

	// The read also moves address past the operand, which leaves it at the next operation once
	// this one returns.
	if (!sieve_code_source_line_read(renv, address, &source_line)) {
		sieve_runtime_trace_error(renv, "failed to read source line");
		return -1;
	}
	sieve_runtime_trace(renv, "DISCARD action");
	// A negative result, a refusal, becomes 0 rather than -1, which is kept for unreadable code.
	// The NULL after the source line means that the action has no context.
	return sieve_result_add_action(renv, &act_discard, NULL, source_line, NULL, 0) >= 0 ?
		1 : 0;
}

const struct sieve_command cmd_discard = {
	.identifier = "discard",
	.type = SCT_COMMAND,
	.positional_arguments = 0,
	.subtests = 0,
	.block_allowed = false,
	.block_required = false,
	.generate = cmd_discard_generate
};

const struct sieve_operation cmd_discard_operation = {
	.mnemonic = "DISCARD",
	.extension = NULL,
	.code = SIEVE_OPERATION_DISCARD,
	.dump = cmd_discard_operation_dump,
	.execute = cmd_discard_operation_execute
};

// Clears keep just as the commit handler does, so that a printed result and a real run agree on
// the implicit keep.
static void act_discard_print(const struct sieve_action *action ATTR_UNUSED,
			      const struct sieve_result_print_env *penv,
			      void *context ATTR_UNUSED, bool *keep)
{
	sieve_result_action_printf(penv, "discard");
	*keep = false;
}

static bool act_discard_commit(const struct sieve_action *action ATTR_UNUSED,
			       const struct sieve_action_exec_env *aenv ATTR_UNUSED,
			       void *tr_context ATTR_UNUSED, bool *keep)
{
	*keep = false;
	return true;
}

// Clearing keep at commit is the whole effect, so there is nothing to start, execute or roll back.
const struct sieve_action act_discard = {
	.name = "discard",
	.flags = 0,
	.check_duplicate = NULL,
	.check_conflict = NULL,
	.print = act_discard_print,
	.start = NULL,
	.execute = NULL,
	.commit = act_discard_commit,
	.rollback = NULL
};
