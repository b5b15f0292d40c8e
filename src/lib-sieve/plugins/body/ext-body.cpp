// The body extension record: one test, one operation. Loading never fails.
#include "lib.h"
#include "sieve-validator.h"
#include "ext-body.h"
#include "ext-body-common.h"

// Holds -1 until ext_body_load stores the number it is handed. The extension record carries the
// address of this variable, not a copy, so the stored number shows through .id.
int ext_body_my_id = -1;

static bool ext_body_load(int ext_id)
{
	ext_body_my_id = ext_id;
	return true;
}

static bool ext_body_validator_load(struct sieve_validator *validator)
{
	sieve_validator_register_command(validator, &body_test);
	return true;
}

const struct sieve_extension body_extension = {
	.name = "body",
	.id = &ext_body_my_id,
	.load = ext_body_load,
	.validator_load = ext_body_validator_load,
	.operations = SIEVE_EXT_DEFINE_OBJECT(body_operation)
};
