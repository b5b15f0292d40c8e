// The subaddress extension: :user and :detail split the local part at its first "+". An address
// without "+" has no detail and is skipped by :detail, so it matches no key, not even "".
#include "lib.h"
#include "sieve-address.h"
#include "sieve-address-parts.h"
#include "sieve-code.h"
#include "sieve-validator.h"
#include "ext-subaddress.h"

#include <cstring>

// Supplies two address parts that cut a local part at the separator, and registers them with the
// validator. Both parts refer to one operand, whose registry lists them in turn, so a part is
// identified by the operand together with its object code.
#define SUBADDRESS_DEFAULT_SEP '+'

static int ext_my_id = -1;

// The parts below need the operand's address before its definition, which itself depends on them
// through the registry. The extern also gives the const object external linkage, which C++ would
// otherwise deny it.
extern const struct sieve_operand subaddress_operand;

// "ken+lists" gives a data-stack copy of "ken"; without a separator the address's own string is
// returned uncopied.
static const char *subaddress_user_extract_from(const struct sieve_address *address)
{
	const char *sep;

	if (address->local_part == NULL)
		return NULL;
	sep = strchr(address->local_part, SUBADDRESS_DEFAULT_SEP);
	return sep == NULL ? address->local_part :
		t_strdup_until(address->local_part, sep);
}

static const char *subaddress_detail_extract_from(const struct sieve_address *address)
{
	const char *sep;

	if (address->local_part == NULL)
		return NULL;
	sep = strchr(address->local_part, SUBADDRESS_DEFAULT_SEP);
	// The result points into the local part and lives no longer than it. Only the first separator
	// counts, so "ken+a+b" gives "a+b", while "ken+" gives an empty detail rather than NULL.
	return sep == NULL ? NULL : sep + 1;
}

const struct sieve_address_part user_address_part = {
	.object = { "user", &subaddress_operand, 0 },
	.extract_from = subaddress_user_extract_from
};

const struct sieve_address_part detail_address_part = {
	.object = { "detail", &subaddress_operand, 1 },
	.extract_from = subaddress_detail_extract_from
};

// The order follows the object codes, user 0 and detail 1.
static const struct sieve_address_part *const ext_subaddress_parts[] = {
	&user_address_part, &detail_address_part
};

static const struct sieve_extension_obj_registry ext_address_parts =
	SIEVE_EXT_DEFINE_OBJECTS(ext_subaddress_parts);

const struct sieve_operand subaddress_operand = {
	.name = "address-part",
	.extension = &subaddress_extension,
	.code = 0,
	.opr_class = &sieve_address_part_operand_class,
	.interface = &ext_address_parts
};

static bool ext_subaddress_load(int ext_id)
{
	ext_my_id = ext_id;
	return true;
}

static bool ext_subaddress_validator_load(struct sieve_validator *validator)
{
	sieve_address_part_register(validator, &user_address_part);
	sieve_address_part_register(validator, &detail_address_part);
	return true;
}

const struct sieve_extension subaddress_extension = {
	.name = "subaddress",
	.id = &ext_my_id,
	.load = ext_subaddress_load,
	.validator_load = ext_subaddress_validator_load,
	.operands = SIEVE_EXT_DEFINE_OBJECT(subaddress_operand)
};
