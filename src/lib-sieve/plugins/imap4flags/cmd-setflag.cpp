// The setflag command: replaces the flags of the internal list or of a variable with the given
// ones. Corrupt code gives -1.
#include "lib.h"
#include "ext-imapflags-common.h"

static bool cmd_setflag_generate(const struct sieve_codegen_env *cgenv,
				 struct sieve_command_context *cmd)
{
	return ext_imapflags_command_generate(cgenv, cmd, &setflag_operation);
}

static int cmd_setflag_operation_execute(const struct sieve_operation *op,
					 const struct sieve_runtime_env *renv, sieve_size_t *address)
{
	return ext_imapflags_command_execute(op, renv, address, ext_imapflags_add_flags, true,
					     "invalid flag-list item operand");
}

const struct sieve_command cmd_setflag = ext_imapflags_command("setflag", cmd_setflag_generate);

const struct sieve_operation setflag_operation =
	ext_imapflags_operation("SETFLAG", EXT_IMAPFLAGS_OPERATION_SETFLAG,
				cmd_setflag_operation_execute);
