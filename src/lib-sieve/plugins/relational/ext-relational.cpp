// The relational extension: registers :value and :count with every match-type registry; only
// the concrete match types chosen at validation are written into a binary, through one operand.
#include "lib.h"
#include "sieve-validator.h"
#include "ext-relational.h"
#include "ext-relational-common.h"

int ext_relational_my_id = -1;

static bool ext_relational_load(int ext_id)
{
	ext_relational_my_id = ext_id;
	return true;
}

static bool ext_relational_validator_load(struct sieve_validator *validator)
{
	sieve_match_type_register(validator, &value_match_type);
	sieve_match_type_register(validator, &count_match_type);
	return true;
}

const struct sieve_extension relational_extension = {
	.name = "relational",
	.id = &ext_relational_my_id,
	.load = ext_relational_load,
	.validator_load = ext_relational_validator_load,
	.operands = SIEVE_EXT_DEFINE_OBJECT(rel_match_type_operand)
};
