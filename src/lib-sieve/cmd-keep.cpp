// The keep command: compiles to KEEP with its source line and the optional operands of the side
// effects that extensions attach to it. Fails only when an attached tag fails to generate.
#include "lib.h"
#include "sieve-ast.h"
#include "sieve-generator.h"
#include "sieve-code.h"
#include "sieve-dump.h"
#include "sieve-commands.h"

static bool cmd_keep_generate(const struct sieve_codegen_env *cgenv,
			      struct sieve_command_context *cmd)
{
	(void)sieve_operation_emit_code(cgenv->sbin, &cmd_keep_operation);
	(void)sieve_code_source_line_emit(cgenv->sbin, cmd->ast_node->source_line);
	return sieve_generate_arguments(cgenv, cmd, NULL);
}

static bool cmd_keep_operation_dump(const struct sieve_operation *op ATTR_UNUSED,
				    const struct sieve_dumptime_env *denv,
				    sieve_size_t *address)
{
	sieve_code_dumpf(denv, "KEEP");
	sieve_code_descend(denv);
	return sieve_code_source_line_dump(denv, address) &&
		sieve_code_dumper_print_optional_operands(denv, address);
}

const struct sieve_command cmd_keep = {
	.identifier = "keep",
	.type = SCT_COMMAND,
	.positional_arguments = 0,
	.subtests = 0,
	.block_allowed = false,
	.block_required = false,
	.generate = cmd_keep_generate
};

const struct sieve_operation cmd_keep_operation = {
	.mnemonic = "KEEP",
	.extension = NULL,
	.code = SIEVE_OPERATION_KEEP,
	.dump = cmd_keep_operation_dump
};
