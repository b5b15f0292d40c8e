// The anyof test: true when one of its sub-tests is; compiles to jumps only.
#include "lib.h"
#include "sieve-generator.h"
#include "sieve-commands.h"

static bool tst_anyof_generate(const struct sieve_codegen_env *cgenv,
			       struct sieve_command_context *cmd, struct sieve_jumplist *jumps,
			       bool jump_true)
{
	return sieve_generate_test_list(cgenv, cmd, jumps, jump_true, true);
}

const struct sieve_command tst_anyof = {
	.identifier = "anyof",
	.type = SCT_TEST,
	.positional_arguments = 0,
	.subtests = 2,
	.block_allowed = false,
	.block_required = false,
	.control_generate = tst_anyof_generate
};
