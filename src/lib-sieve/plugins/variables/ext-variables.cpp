// The variables extension: named variables and match values in every non-constant string once
// required, the set command and the string test. Its definition ties the modules together.
#include "lib.h"
#include "sieve-extensions.h"
#include "ext-variables-common.h"

int ext_variables_my_id = -1;

static bool ext_variables_load(int ext_id)
{
	ext_variables_my_id = ext_id;
	return true;
}

static const struct sieve_operation *const ext_variables_operations[] = {
	&cmd_set_operation, &tst_string_operation
};

static const struct sieve_operand *const ext_variables_operands[] = {
	&variable_operand, &match_value_operand, &variable_string_operand, &modifier_operand
};

const struct sieve_extension variables_extension = {
	.name = "variables",
	.id = &ext_variables_my_id,
	.load = ext_variables_load,
	.validator_load = ext_variables_validator_load,
	.generator_load = ext_variables_generator_load,
	.interpreter_load = ext_variables_interpreter_load,
	.code_dump = ext_variables_code_dump,
	.operations = SIEVE_EXT_DEFINE_OBJECTS(ext_variables_operations),
	.operands = SIEVE_EXT_DEFINE_OBJECTS(ext_variables_operands)
};
