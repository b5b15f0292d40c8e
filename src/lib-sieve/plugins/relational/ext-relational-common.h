// The shared parts of the relational match types: the relations, the two match types that only
// validate, the twelve concrete ones that validation puts in their place, and their operand.
#ifndef EXT_RELATIONAL_COMMON_H
#define EXT_RELATIONAL_COMMON_H

#include "sieve-common.h"
#include "sieve-match-types.h"

// A concrete match type's relation is its object code modulo REL_MATCH_COUNT.
enum relational_match {
	REL_MATCH_GREATER = 0,
	REL_MATCH_GREATER_EQUAL,
	REL_MATCH_LESS,
	REL_MATCH_LESS_EQUAL,
	REL_MATCH_EQUAL,
	REL_MATCH_NOT_EQUAL,
	REL_MATCH_COUNT
};

extern int ext_relational_my_id;

extern const struct sieve_operand rel_match_type_operand;

extern const struct sieve_match_type value_match_type;
extern const struct sieve_match_type count_match_type;

// Indexed by code: the six :value types, then the six :count types.
extern const struct sieve_match_type *const rel_match_types[2 * REL_MATCH_COUNT];

bool mcht_relational_validate(struct sieve_validator *validator, struct sieve_ast_argument **arg,
			      struct sieve_match_type_context *ctx);

// Whether a comparison result (negative, zero or positive) stands in the relation to 0.
bool mcht_relational_holds(enum relational_match rel, int cmp_result);
// The relation of a concrete match type.
enum relational_match mcht_relational_of(const struct sieve_match_type *mt);

int mcht_value_match(struct sieve_match_context *mctx, const char *val, size_t val_size,
		     const char *key, size_t key_size, int key_index);

void mcht_count_match_init(struct sieve_match_context *mctx);
int mcht_count_match(struct sieve_match_context *mctx, const char *val, size_t val_size,
		     const char *key, size_t key_size, int key_index);
int mcht_count_match_deinit(struct sieve_match_context *mctx);

#endif
