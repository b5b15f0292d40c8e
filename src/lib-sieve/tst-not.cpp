// The not test: its one sub-test generated with the jump sense inverted; no code of its own.
#include "lib.h"
#include "sieve-ast.h"
#include "sieve-generator.h"
#include "sieve-commands.h"

static bool tst_not_generate(const struct sieve_codegen_env *cgenv,
			     struct sieve_command_context *cmd, struct sieve_jumplist *jumps,
			     bool jump_true)
{
	return sieve_generate_test(cgenv, cmd->ast_node->tests->head, jumps, !jump_true);
}

const struct sieve_command tst_not = {
	.identifier = "not",
	.type = SCT_TEST,
	.positional_arguments = 0,
	.subtests = 1,
	.block_allowed = false,
	.block_required = false,
	.control_generate = tst_not_generate
};
