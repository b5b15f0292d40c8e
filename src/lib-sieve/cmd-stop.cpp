// The stop command: compiles to STOP and leaves its enclosing block unconditionally, so that an
// if branch ending in it needs no exit jump; when it runs, the program ends as if it had reached
// its end. Never fails.
#include "lib.h"
#include "sieve-validator.h"
#include "sieve-generator.h"
#include "sieve-code.h"
#include "sieve-interpreter.h"
#include "sieve-commands.h"

static bool cmd_stop_validate(struct sieve_validator *validator ATTR_UNUSED,
			      struct sieve_command_context *cmd)
{
	sieve_command_exit_block_unconditionally(cmd);
	return true;
}

static bool cmd_stop_generate(const struct sieve_codegen_env *cgenv,
			      struct sieve_command_context *cmd ATTR_UNUSED)
{
	(void)sieve_operation_emit_code(cgenv->sbin, &cmd_stop_operation);
	return true;
}

static int opc_stop_execute(const struct sieve_operation *op ATTR_UNUSED,
			    const struct sieve_runtime_env *renv,
			    sieve_size_t *address ATTR_UNUSED)
{
	sieve_runtime_trace(renv, "STOP");
	sieve_interpreter_interrupt(renv->interp);
	return 1;
}

const struct sieve_command cmd_stop = {
	.identifier = "stop",
	.type = SCT_COMMAND,
	.positional_arguments = 0,
	.subtests = 0,
	.block_allowed = false,
	.block_required = false,
	.validate = cmd_stop_validate,
	.generate = cmd_stop_generate
};

const struct sieve_operation cmd_stop_operation = {
	.mnemonic = "STOP",
	.extension = NULL,
	.code = SIEVE_OPERATION_STOP,
	.execute = opc_stop_execute
};
