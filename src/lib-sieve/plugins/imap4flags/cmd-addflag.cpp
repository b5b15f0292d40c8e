// The addflag command: adds the given flags to the internal list or to a variable, each once. Corrupt code gives -1.
#include "lib.h"
#include "ext-imapflags-common.h"

static bool cmd_addflag_generate(const struct sieve_codegen_env *cgenv,
				 struct sieve_command_context *cmd)
{
	return ext_imapflags_command_generate(cgenv, cmd, &addflag_operation);
}

static int cmd_addflag_operation_execute(const struct sieve_operation *op,
					 const struct sieve_runtime_env *renv, sieve_size_t *address)
{
	return ext_imapflags_command_execute(op, renv, address, ext_imapflags_add_flags, false,
					     "invalid flag-list item");
}

const struct sieve_command cmd_addflag = ext_imapflags_command("addflag", cmd_addflag_generate);

const struct sieve_operation addflag_operation =
	ext_imapflags_operation("ADDFLAG", EXT_IMAPFLAGS_OPERATION_ADDFLAG,
				cmd_addflag_operation_execute);
