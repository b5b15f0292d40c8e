// The discard command: compiles to DISCARD with its source line. Never fails.
#include "lib.h"
#include "sieve-ast.h"
#include "sieve-generator.h"
#include "sieve-code.h"
#include "sieve-dump.h"
#include "sieve-commands.h"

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
	.dump = cmd_discard_operation_dump
};
