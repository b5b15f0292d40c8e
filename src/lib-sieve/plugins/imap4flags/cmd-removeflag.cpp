// The removeflag command: removes the given flags (ignoring ASCII case) from the internal list or from a variable. Corrupt code gives -1.
#include "lib.h"
#include "sieve-commands.h"
#include "sieve-generator.h"
#include "sieve-code.h"
#include "ext-imapflags-common.h"

static bool cmd_removeflag_generate(const struct sieve_codegen_env *cgenv,
			       struct sieve_command_context *cmd)
{
	(void)sieve_operation_emit_code(cgenv->sbin, &removeflag_operation);
	return sieve_generate_arguments(cgenv, cmd, NULL);
}

const struct sieve_command cmd_removeflag = {
	.identifier = "removeflag",
	.type = SCT_COMMAND,
	.positional_arguments = -1,
	.subtests = 0,
	.block_allowed = false,
	.block_required = false,
	.validate = ext_imapflags_command_validate,
	.generate = cmd_removeflag_generate
};

static int cmd_removeflag_operation_execute(const struct sieve_operation *op ATTR_UNUSED,
					  const struct sieve_runtime_env *renv,
					  sieve_size_t *address)
{
	return ext_imapflags_command_execute(renv, address, "REMOVEFLAG command",
					     "invalid flag-list item",
					     ext_imapflags_remove_flags, false);
}

const struct sieve_operation removeflag_operation = {
	.mnemonic = "REMOVEFLAG",
	.extension = &imapflags_extension,
	.code = EXT_IMAPFLAGS_OPERATION_REMOVEFLAG,
	.dump = ext_imapflags_command_operation_dump,
	.execute = cmd_removeflag_operation_execute
};
