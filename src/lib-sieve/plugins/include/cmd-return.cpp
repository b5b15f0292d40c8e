// The return command: ends the current script; an included script's includer resumes behind
// its include command, the main script ends as if its code had run out.
#include "lib.h"
#include "sieve-commands.h"
#include "sieve-generator.h"
#include "sieve-code.h"
#include "sieve-interpreter.h"
#include "ext-include-common.h"

static bool cmd_return_generate(const struct sieve_codegen_env *cgenv,
				struct sieve_command_context *cmd ATTR_UNUSED)
{
	(void)sieve_operation_emit_code(cgenv->sbin, &return_operation);
	return true;
}

const struct sieve_command cmd_return = {
	.identifier = "return",
	.type = SCT_COMMAND,
	.positional_arguments = 0,
	.subtests = 0,
	.block_allowed = false,
	.block_required = false,
	.generate = cmd_return_generate
};

static int opc_return_execute(const struct sieve_operation *op ATTR_UNUSED,
			      const struct sieve_runtime_env *renv,
			      sieve_size_t *address ATTR_UNUSED)
{
	sieve_runtime_trace(renv, "RETURN command");
	ext_include_execute_return(renv);
	return 1;
}

const struct sieve_operation return_operation = {
	.mnemonic = "return",
	.extension = &include_extension,
	.code = 1,
	.execute = opc_return_execute
};
