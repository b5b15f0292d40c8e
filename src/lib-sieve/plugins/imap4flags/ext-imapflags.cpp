// The imap4flags extension: setflag, addflag, removeflag, hasflag and :flags on keep and
// fileinto. Every execution gives each store the current internal flags as an implicit side
// effect, so flags set by the end of the script reach the stored message.
#include "lib.h"
#include "sieve-validator.h"
#include "sieve-interpreter.h"
#include "sieve-result.h"
#include "ext-imapflags-common.h"

int ext_imapflags_my_id = -1;

static bool ext_imapflags_load(int ext_id)
{
	ext_imapflags_my_id = ext_id;
	return true;
}

static bool ext_imapflags_validator_load(struct sieve_validator *validator)
{
	sieve_validator_register_command(validator, &cmd_setflag);
	sieve_validator_register_command(validator, &cmd_addflag);
	sieve_validator_register_command(validator, &cmd_removeflag);
	sieve_validator_register_command(validator, &tst_hasflag);
	ext_imapflags_attach_flags_tag(validator, "keep");
	ext_imapflags_attach_flags_tag(validator, "fileinto");
	return true;
}

static void ext_imapflags_runtime_init(const struct sieve_runtime_env *renv,
				       void *context ATTR_UNUSED)
{
	sieve_result_add_implicit_side_effect(renv->result, &act_store, &flags_side_effect, NULL);
}

const struct sieve_interpreter_extension imapflags_interpreter_extension = {
	.ext = &imapflags_extension,
	.run = ext_imapflags_runtime_init,
	.free = NULL
};

static bool ext_imapflags_interpreter_load(const struct sieve_runtime_env *renv,
					   sieve_size_t *address ATTR_UNUSED)
{
	sieve_interpreter_extension_register(renv->interp, &imapflags_interpreter_extension,
					     NULL);
	return true;
}

static const struct sieve_operation *const imapflags_operations[] = {
	&setflag_operation, &addflag_operation, &removeflag_operation, &hasflag_operation
};

const struct sieve_extension imapflags_extension = {
	.name = "imap4flags",
	.id = &ext_imapflags_my_id,
	.load = ext_imapflags_load,
	.validator_load = ext_imapflags_validator_load,
	.interpreter_load = ext_imapflags_interpreter_load,
	.operations = SIEVE_EXT_DEFINE_OBJECTS(imapflags_operations),
	.operands = SIEVE_EXT_DEFINE_OBJECT(flags_side_effect_operand)
};
