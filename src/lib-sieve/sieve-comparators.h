// Comparators: how two strings compare, and the byte steps that the match types build on. The
// "@comparators" family extension keeps one registry per compilation, which the :comparator tag
// looks names up in; other extensions add their own comparators to it. Validation problems are
// reported through the validator; reading a comparator operand gives NULL for corrupt code.
#ifndef SIEVE_COMPARATORS_H
#define SIEVE_COMPARATORS_H

#include <cstddef>

#include "sieve-common.h"
#include "sieve-objects.h"
#include "sieve-code.h"

struct sieve_command_registration;

enum sieve_comparator_flags {
	SIEVE_COMPARATOR_FLAG_ORDERING = 1,
	SIEVE_COMPARATOR_FLAG_EQUALITY = 2,
	SIEVE_COMPARATOR_FLAG_PREFIX_MATCH = 4,
	SIEVE_COMPARATOR_FLAG_SUBSTRING_MATCH = 8
};

struct sieve_comparator {
	struct sieve_object object;
	// A combination of enum sieve_comparator_flags.
	unsigned int flags;

	// Every hook may be NULL.
	// Negative, zero or positive; only the sign counts.
	int (*compare)(const struct sieve_comparator *cmp, const char *val1, size_t val1_size,
		       const char *val2, size_t val2_size) = NULL;
	// true when the key matches at *val: both are left behind the matched bytes; otherwise
	// both stay where they were.
	bool (*char_match)(const struct sieve_comparator *cmp, const char **val,
			   const char *val_end, const char **key, const char *key_end) = NULL;
	// One character on; false at the end of the value.
	bool (*char_skip)(const struct sieve_comparator *cmp, const char **val,
			  const char *val_end) = NULL;
};

// The context of a recognised :comparator tag, from the tree's pool.
struct sieve_comparator_context {
	struct sieve_command_context *command_ctx;
	const struct sieve_comparator *comparator;
};

extern const struct sieve_extension comparator_extension;

extern const struct sieve_operand_class sieve_comparator_operand_class;
extern const struct sieve_operand comparator_operand;
extern const struct sieve_argument comparator_tag;

extern const struct sieve_comparator i_octet_comparator;
extern const struct sieve_comparator i_ascii_casemap_comparator;

/* Validation */

void sieve_comparators_link_tag(struct sieve_validator *validator,
				struct sieve_command_registration *cmd_reg, int id_code);
void sieve_comparator_register(struct sieve_validator *validator,
			       const struct sieve_comparator *cmp);
// Without regard to ASCII case; NULL when not registered.
const struct sieve_comparator *sieve_comparator_find(struct sieve_validator *validator,
						     const char *identifier);

bool sieve_comparator_tag_is(struct sieve_ast_argument *tag, const struct sieve_comparator *cmp);
// NULL for anything but a recognised :comparator tag.
const struct sieve_comparator *sieve_comparator_tag_get(struct sieve_ast_argument *tag);

/* Execution and dumping */

const struct sieve_comparator *sieve_opr_comparator_read(const struct sieve_runtime_env *renv,
							 sieve_size_t *address);
bool sieve_opr_comparator_dump(const struct sieve_dumptime_env *denv, sieve_size_t *address);

// The char_match and compare of the core comparators: with fold, ASCII letters compare without
// regard to case.
bool sieve_comparator_bytes_match(const char **val, const char *val_end, const char **key,
				  const char *key_end, bool fold);
int sieve_comparator_bytes_compare(const char *val1, size_t val1_size, const char *val2,
				   size_t val2_size, bool fold);
// The char_skip of both core comparators.
bool sieve_comparator_octet_skip(const struct sieve_comparator *cmp, const char **val,
				 const char *val_end);

#endif
