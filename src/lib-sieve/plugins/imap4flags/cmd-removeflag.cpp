// The removeflag command: removes the given flags (ignoring ASCII case) from the internal list or
// from a variable. Corrupt code gives -1.
#include "lib.h"
#include "ext-imapflags-common.h"

static bool cmd_removeflag_generate(const struct sieve_codegen_env *cgenv,
				    struct sieve_command_context *cmd)
{
	return ext_imapflags_command_generate(cgenv, cmd, &removeflag_operation);
}

static int cmd_removeflag_operation_execute(const struct sieve_operation *op,
					    const struct sieve_runtime_env *renv, sieve_size_t *address)
{
	return ext_imapflags_command_execute(op, renv, address, ext_imapflags_remove_flags, false,
					     "invalid flag-list item");
}

const struct sieve_command cmd_removeflag =
	ext_imapflags_command("removeflag", cmd_removeflag_generate);

const struct sieve_operation removeflag_operation =
	ext_imapflags_operation("REMOVEFLAG", EXT_IMAPFLAGS_OPERATION_REMOVEFLAG,
				cmd_removeflag_operation_execute);
