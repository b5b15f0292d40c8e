// Address parts: which part of an address a test matches ("all", "localpart", "domain" and
// those that extensions register), their ADDRESS-PART tags and operand, the optional operands
// of tests on addresses, and the matching of one header value as an address list. Validation
// problems are reported through the validator; corrupt code gives NULL, false or -1.
#ifndef SIEVE_ADDRESS_PARTS_H
#define SIEVE_ADDRESS_PARTS_H

#include "sieve-common.h"
#include "sieve-objects.h"
#include "sieve-code.h"

struct sieve_command_registration;
struct sieve_address;
struct sieve_comparator;
struct sieve_match_type;
struct sieve_match_context;

struct sieve_address_part {
	struct sieve_object object;

	// The text to match, or NULL to skip the address; may be NULL itself.
	const char *(*extract_from)(const struct sieve_address *address) = NULL;
};

// The context of a recognised address-part tag, from the tree's pool.
struct sieve_address_part_context {
	struct sieve_command_context *command_ctx;
	const struct sieve_address_part *address_part;
};

// Optional operand ids of tests on addresses.
enum sieve_addrmatch_opt_operand {
	SIEVE_AM_OPT_END = 0,
	SIEVE_AM_OPT_COMPARATOR,
	SIEVE_AM_OPT_ADDRESS_PART,
	SIEVE_AM_OPT_MATCH_TYPE
};

extern const struct sieve_extension address_part_extension;

extern const struct sieve_operand_class sieve_address_part_operand_class;
extern const struct sieve_operand address_part_operand;
extern const struct sieve_argument address_part_tag;

extern const struct sieve_address_part all_address_part;
extern const struct sieve_address_part local_address_part;
extern const struct sieve_address_part domain_address_part;

/* Validation */

void sieve_address_parts_link_tags(struct sieve_validator *validator,
				   struct sieve_command_registration *cmd_reg, int id_code);
void sieve_address_part_register(struct sieve_validator *validator,
				 const struct sieve_address_part *addrp);
// Without regard to ASCII case; NULL when not registered.
const struct sieve_address_part *sieve_address_part_find(struct sieve_validator *validator,
							 const char *identifier);

/* Execution and dumping */

const struct sieve_address_part *
sieve_opr_address_part_read(const struct sieve_runtime_env *renv, sieve_size_t *address);
bool sieve_opr_address_part_dump(const struct sieve_dumptime_env *denv, sieve_size_t *address);

// Comparator, address part and match type into the caller's defaults; false when corrupt.
bool sieve_addrmatch_default_get_optionals(const struct sieve_runtime_env *renv,
					   sieve_size_t *address,
					   const struct sieve_address_part **addrp,
					   const struct sieve_match_type **mtch,
					   const struct sieve_comparator **cmp);
bool sieve_addrmatch_default_dump_optionals(const struct sieve_dumptime_env *denv,
					    sieve_size_t *address);

// One header value as an address list: 1 match, 0 none, negative error.
int sieve_address_match(const struct sieve_address_part *addrp,
			struct sieve_match_context *mctx, const char *data);

#endif
