// The if, elsif and else commands. Validation links the branches of one chain; generation jumps
// past a branch whose test is false and, behind every branch but the last, out of the chain
// unless the branch ends in a command that leaves it anyway. elsif and else out of place are
// reported by the validator.
#include "lib.h"
#include "sieve-ast.h"
#include "sieve-validator.h"
#include "sieve-generator.h"
#include "sieve-binary.h"
#include "sieve-code.h"
#include "sieve-commands.h"

// One branch of an if/elsif/else chain.
struct cmd_if_context_data {
	struct cmd_if_context_data *previous;
	struct cmd_if_context_data *next;

	// The branch emitted an exit jump at exit_jump (its offset field).
	bool jump_generated;
	sieve_size_t exit_jump;
};

static void cmd_if_initialize_context_data(struct sieve_command_context *cmd,
					   struct cmd_if_context_data *previous)
{
	struct cmd_if_context_data *ctx =
		p_new(sieve_ast_pool(cmd->ast_node->ast), struct cmd_if_context_data, 1);

	ctx->previous = previous;
	if (previous != NULL)
		previous->next = ctx;
	cmd->data = ctx;
}

static bool cmd_if_validate(struct sieve_validator *validator ATTR_UNUSED,
			    struct sieve_command_context *cmd)
{
	cmd_if_initialize_context_data(cmd, NULL);
	return true;
}

static bool cmd_elsif_validate(struct sieve_validator *validator,
			       struct sieve_command_context *cmd)
{
	struct sieve_command_context *prev = sieve_command_prev_context(cmd);

	if (prev == NULL || (prev->command != &cmd_if && prev->command != &cmd_elsif)) {
		sieve_validator_error(validator, cmd->ast_node->source_line,
				      "the %s command must follow an if or elseif command",
				      cmd->command->identifier);
		return false;
	}
	cmd_if_initialize_context_data(cmd, (struct cmd_if_context_data *)prev->data);
	return true;
}

// The exit jumps of the earlier branches land here, behind the chain.
static void cmd_if_resolve_exit_jumps(struct sieve_binary *sbin, struct cmd_if_context_data *ctx)
{
	for (struct cmd_if_context_data *branch = ctx->previous; branch != NULL;
	     branch = branch->previous) {
		if (branch->jump_generated)
			sieve_binary_resolve_offset(sbin, branch->exit_jump);
	}
}

static bool cmd_if_generate(const struct sieve_codegen_env *cgenv,
			    struct sieve_command_context *cmd)
{
	struct sieve_binary *sbin = cgenv->sbin;
	struct cmd_if_context_data *ctx = (struct cmd_if_context_data *)cmd->data;
	struct sieve_jumplist false_jumps;

	sieve_jumplist_init_temp(&false_jumps, sbin);
	if (!sieve_generate_test(cgenv, cmd->ast_node->tests->head, &false_jumps, false) ||
	    !sieve_generate_block(cgenv, cmd->ast_node))
		return false;

	if (ctx->next != NULL) {
		if (!sieve_command_block_exits_unconditionally(cmd)) {
			(void)sieve_operation_emit_code(sbin, &sieve_jmp_operation);
			ctx->exit_jump = sieve_binary_emit_offset(sbin, 0);
			ctx->jump_generated = true;
		}
	} else {
		cmd_if_resolve_exit_jumps(sbin, ctx);
	}
	sieve_jumplist_resolve(&false_jumps);
	return true;
}

static bool cmd_else_generate(const struct sieve_codegen_env *cgenv,
			      struct sieve_command_context *cmd)
{
	if (!sieve_generate_block(cgenv, cmd->ast_node))
		return false;
	cmd_if_resolve_exit_jumps(cgenv->sbin, (struct cmd_if_context_data *)cmd->data);
	return true;
}

const struct sieve_command cmd_if = {
	.identifier = "if",
	.type = SCT_COMMAND,
	.positional_arguments = 0,
	.subtests = 1,
	.block_allowed = true,
	.block_required = true,
	.validate = cmd_if_validate,
	.generate = cmd_if_generate
};

const struct sieve_command cmd_elsif = {
	.identifier = "elsif",
	.type = SCT_COMMAND,
	.positional_arguments = 0,
	.subtests = 1,
	.block_allowed = true,
	.block_required = true,
	.validate = cmd_elsif_validate,
	.generate = cmd_if_generate
};

const struct sieve_command cmd_else = {
	.identifier = "else",
	.type = SCT_COMMAND,
	.positional_arguments = 0,
	.subtests = 0,
	.block_allowed = true,
	.block_required = true,
	.validate = cmd_elsif_validate,
	.generate = cmd_else_generate
};
