// The include extension: include and return, and with the variables extension import and
// export of global variables. Its definition ties the modules together.
#include "lib.h"
#include "sieve-extensions.h"
#include "sieve-validator.h"
#include "sieve-interpreter.h"
#include "ext-include-common.h"

// Stores the id assigned at load where the definition's .id field points, then serves the later
// stages through one hook each. Validation learns the four commands, while code generation and
// interpretation each get their own include context set up before use. The binary and dump hooks
// in the definition are implemented elsewhere.
static bool ext_include_load(int ext_id)
{
	ext_include_my_id = ext_id;
	return true;
}

// import and export are registered along with the other two without checking here for the
// variables extension.
static bool ext_include_validator_load(struct sieve_validator *validator)
{
	sieve_validator_register_command(validator, &cmd_include);
	sieve_validator_register_command(validator, &cmd_return);
	sieve_validator_register_command(validator, &cmd_import);
	sieve_validator_register_command(validator, &cmd_export);
	return true;
}

static bool ext_include_generator_load(const struct sieve_codegen_env *cgenv)
{
	ext_include_register_generator_context(cgenv);
	return true;
}

// Nothing is read at address, so the position in the code stays where it was.
static bool ext_include_interpreter_load(const struct sieve_runtime_env *renv,
					 sieve_size_t *address ATTR_UNUSED)
{
	ext_include_interpreter_context_init(renv->interp);
	return true;
}

static const struct sieve_operation *const ext_include_operations[] = {
	&include_operation, &return_operation, &import_operation, &export_operation
};

const struct sieve_extension include_extension = {
	.name = "include",
	.id = &ext_include_my_id,
	.load = ext_include_load,
	.validator_load = ext_include_validator_load,
	.generator_load = ext_include_generator_load,
	.interpreter_load = ext_include_interpreter_load,
	.binary_load = ext_include_binary_load,
	.binary_dump = ext_include_binary_dump,
	.code_dump = ext_include_code_dump,
	.operations = SIEVE_EXT_DEFINE_OBJECTS(ext_include_operations)
};
