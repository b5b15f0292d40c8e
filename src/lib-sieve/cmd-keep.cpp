// The keep command: compiles to KEEP with its source line and the optional operands of the side
// effects that extensions attach to it, and adds a store into the default mailbox when it runs.
// Generation fails only when an attached tag fails to generate; a refused store fails the
// operation, corrupt code gives -1.
#include "lib.h"
#include "sieve-ast.h"
#include "sieve-generator.h"
#include "sieve-code.h"
#include "sieve-dump.h"
#include "sieve-interpreter.h"
#include "sieve-actions.h"
#include "sieve.h"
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
	return sieve_action_operation_dump_head(denv, address, "KEEP");
}

bool sieve_action_operation_dump_head(const struct sieve_dumptime_env *denv,
				      sieve_size_t *address, const char *mnemonic)
{
	sieve_code_dumpf(denv, "%s", mnemonic);
	sieve_code_descend(denv);
	return sieve_code_source_line_dump(denv, address) &&
		sieve_code_dumper_print_optional_operands(denv, address);
}

int sieve_action_operation_read_head(const struct sieve_runtime_env *renv,
				     sieve_size_t *address, unsigned int *source_line_r,
				     struct sieve_side_effects_list **slist_r)
{
	*slist_r = NULL;
	if (!sieve_code_source_line_read(renv, address, source_line_r)) {
		sieve_runtime_trace_error(renv, "invalid source line");
		return -1;
	}
	return sieve_interpreter_handle_optional_operands(renv, address, slist_r);
}

static int cmd_keep_operation_execute(const struct sieve_operation *op ATTR_UNUSED,
				      const struct sieve_runtime_env *renv,
				      sieve_size_t *address)
{
	unsigned int source_line;
	struct sieve_side_effects_list *slist;
	int ret = sieve_action_operation_read_head(renv, address, &source_line, &slist);

	if (ret <= 0)
		return ret;
	sieve_runtime_trace(renv, "KEEP action");

	const char *folder = renv->scriptenv->default_mailbox;

	ret = sieve_act_store_add_to_result(renv, slist, folder == NULL ? "INBOX" : folder,
					    source_line);
	return ret >= 0 ? 1 : 0;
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
	.dump = cmd_keep_operation_dump,
	.execute = cmd_keep_operation_execute
};
