// The addflag command: adds the given flags to the internal list or to a variable, each once. Corrupt code gives -1.
#include "lib.h"
#include "sieve-commands.h"
#include "sieve-generator.h"
#include "sieve-code.h"
#include "ext-imapflags-common.h"

static bool cmd_addflag_generate(const struct sieve_codegen_env *cgenv,
			    struct sieve_command_context *cmd)
{
	(void)sieve_operation_emit_code(cgenv->sbin, &addflag_operation);
	return sieve_generate_arguments(cgenv, cmd, NULL);
}

const struct sieve_command cmd_addflag = {
	.identifier = "addflag",
	.type = SCT_COMMAND,
	.positional_arguments = -1,
	.subtests = 0,
	.block_allowed = false,
	.block_required = false,
	.validate = ext_imapflags_command_validate,
	.generate = cmd_addflag_generate
};

static int cmd_addflag_operation_execute(const struct sieve_operation *op ATTR_UNUSED,
				       const struct sieve_runtime_env *renv,
				       sieve_size_t *address)
{
	return ext_imapflags_command_execute(renv, address, "ADDFLAG command",
					     "invalid flag-list item",
					     ext_imapflags_add_flags, false);
}

const struct sieve_operation addflag_operation = {
	.mnemonic = "ADDFLAG",
	.extension = &imapflags_extension,
	.code = EXT_IMAPFLAGS_OPERATION_ADDFLAG,
	.dump = ext_imapflags_command_operation_dump,
	.execute = cmd_addflag_operation_execute
};
