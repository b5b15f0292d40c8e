// The setflag command: replaces the flags of the internal list or of a variable with the given ones. Corrupt code gives -1.
#include "lib.h"
#include "sieve-commands.h"
#include "sieve-generator.h"
#include "sieve-code.h"
#include "ext-imapflags-common.h"

static bool cmd_setflag_generate(const struct sieve_codegen_env *cgenv,
			    struct sieve_command_context *cmd)
{
	(void)sieve_operation_emit_code(cgenv->sbin, &setflag_operation);
	return sieve_generate_arguments(cgenv, cmd, NULL);
}

const struct sieve_command cmd_setflag = {
	.identifier = "setflag",
	.type = SCT_COMMAND,
	.positional_arguments = -1,
	.subtests = 0,
	.block_allowed = false,
	.block_required = false,
	.validate = ext_imapflags_command_validate,
	.generate = cmd_setflag_generate
};

static int cmd_setflag_operation_execute(const struct sieve_operation *op ATTR_UNUSED,
				       const struct sieve_runtime_env *renv,
				       sieve_size_t *address)
{
	return ext_imapflags_command_execute(renv, address, "SETFLAG command",
					     "invalid flag-list item operand",
					     ext_imapflags_add_flags, true);
}

const struct sieve_operation setflag_operation = {
	.mnemonic = "SETFLAG",
	.extension = &imapflags_extension,
	.code = EXT_IMAPFLAGS_OPERATION_SETFLAG,
	.dump = ext_imapflags_command_operation_dump,
	.execute = cmd_setflag_operation_execute
};
