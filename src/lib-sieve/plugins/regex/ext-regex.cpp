// The regex extension: registers :regex with every match-type registry; its operand holds the one
// match type, so no object code byte follows it in a binary.
#include "lib.h"
#include "sieve-validator.h"
#include "ext-regex.h"
#include "ext-regex-common.h"

static int ext_my_id = -1;

static bool ext_regex_load(int ext_id)
{
	ext_my_id = ext_id;
	return true;
}

static bool ext_regex_validator_load(struct sieve_validator *validator)
{
	sieve_match_type_register(validator, &regex_match_type);
	return true;
}

const struct sieve_extension regex_extension = {
	.name = "regex",
	.id = &ext_my_id,
	.load = ext_regex_load,
	.validator_load = ext_regex_validator_load,
	.operands = SIEVE_EXT_DEFINE_OBJECT(regex_match_type_operand)
};
