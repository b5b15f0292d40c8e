// Match types: how a value is matched against a key under a comparator ("is", "contains",
// "matches" and those that extensions register), their MATCH-TYPE tags and operand, and the
// match values that wildcard matching records for later use in strings. Validation problems are
// reported through the validator; reading an operand gives NULL for corrupt code.
#ifndef SIEVE_MATCH_TYPES_H
#define SIEVE_MATCH_TYPES_H

#include <cstddef>

#include "sieve-common.h"
#include "sieve-objects.h"
#include "sieve-code.h"
#include "str.h"

struct sieve_command_registration;
struct sieve_comparator;
struct sieve_match_context;
struct sieve_match_type_context;
struct sieve_interpreter;

struct sieve_match_type {
	struct sieve_object object;

	// match is called once per key.
	bool is_iterative;
	// Keys may be split by a key extractor.
	bool allow_key_extract;

	// Every hook may be NULL.
	// The tag's own parameters; leaves *arg on the next argument to examine.
	bool (*validate)(struct sieve_validator *validator, struct sieve_ast_argument **arg,
			 struct sieve_match_type_context *ctx) = NULL;
	// arg (may be NULL for a default) is the tag, key_arg the test's key list.
	bool (*validate_context)(struct sieve_validator *validator, struct sieve_ast_argument *arg,
				 struct sieve_match_type_context *ctx,
				 struct sieve_ast_argument *key_arg) = NULL;

	void (*match_init)(struct sieve_match_context *mctx) = NULL;
	// 1 match, 0 none, negative error; val may be NULL for an absent value, key NULL for a
	// match type that is not iterative.
	int (*match)(struct sieve_match_context *mctx, const char *val, size_t val_size,
		     const char *key, size_t key_size, int key_index) = NULL;
	int (*match_deinit)(struct sieve_match_context *mctx) = NULL;
};

// The context of a recognised match-type tag, from the tree's pool.
struct sieve_match_type_context {
	struct sieve_command_context *command_ctx;
	struct sieve_ast_argument *match_type_arg;
	const struct sieve_match_type *match_type;
	// Filled in by sieve_match_type_validate.
	const struct sieve_comparator *comparator;
	// The match type's own data.
	void *ctx_data;
};

extern const struct sieve_extension match_type_extension;

extern const struct sieve_operand_class sieve_match_type_operand_class;
extern const struct sieve_operand match_type_operand;
extern const struct sieve_argument match_type_tag;

extern const struct sieve_match_type is_match_type;
extern const struct sieve_match_type contains_match_type;
extern const struct sieve_match_type matches_match_type;

/* Validation */

void sieve_match_types_link_tags(struct sieve_validator *validator,
				 struct sieve_command_registration *cmd_reg, int id_code);
void sieve_match_type_register(struct sieve_validator *validator,
			       const struct sieve_match_type *mt);
// Without regard to ASCII case; NULL when not registered.
const struct sieve_match_type *sieve_match_type_find(struct sieve_validator *validator,
						     const char *identifier);

// After the test's positional arguments passed their checks: picks the written comparator and
// match type (or the defaults) and runs the match type's last check.
bool sieve_match_type_validate(struct sieve_validator *validator,
			       struct sieve_command_context *cmd,
			       struct sieve_ast_argument *key_arg,
			       const struct sieve_match_type *mcht_default,
			       const struct sieve_comparator *cmp_default);
// A test's key list at position arg_pos (a string list, activated), then its comparator and
// match type with "is" and cmp_default as the defaults.
bool sieve_match_key_list_validate(struct sieve_validator *validator,
				   struct sieve_command_context *cmd,
				   struct sieve_ast_argument *key_arg, unsigned int arg_pos,
				   const struct sieve_comparator *cmp_default);
// The check of match types that need a comparator able to match sub-strings.
bool sieve_match_substring_validate_context(struct sieve_validator *validator,
					    struct sieve_ast_argument *arg,
					    struct sieve_match_type_context *ctx,
					    struct sieve_ast_argument *key_arg);

/* Execution and dumping */

const struct sieve_match_type *sieve_opr_match_type_read(const struct sieve_runtime_env *renv,
							 sieve_size_t *address);
bool sieve_opr_match_type_dump(const struct sieve_dumptime_env *denv, sieve_size_t *address);

/* Match values: ${0} the whole value, then one per wildcard */

#define SIEVE_MAX_MATCH_VALUES 32

struct sieve_match_values {
	pool_t pool;
	ARRAY(string_t *) values;
	unsigned int count;
};

// The previous state.
bool sieve_match_values_set_enabled(struct sieve_interpreter *interp, bool enable);
bool sieve_match_values_are_enabled(struct sieve_interpreter *interp);

// NULL when recording is off; every call below does nothing for a NULL set.
struct sieve_match_values *sieve_match_values_start(struct sieve_interpreter *interp);
// value NULL adds an empty entry.
void sieve_match_values_add(struct sieve_match_values *mvalues, const string_t *value);
void sieve_match_values_add_char(struct sieve_match_values *mvalues, char c);
void sieve_match_values_skip(struct sieve_match_values *mvalues, int num);
void sieve_match_values_set(struct sieve_match_values *mvalues, unsigned int index,
			    const string_t *value);
// The set replaces the committed one and *mvalues becomes NULL, when recording is on.
void sieve_match_values_commit(struct sieve_interpreter *interp,
			       struct sieve_match_values **mvalues);
void sieve_match_values_abort(struct sieve_match_values **mvalues);
// *value_r NULL when there is no committed entry at index.
void sieve_match_values_get(struct sieve_interpreter *interp, unsigned int index,
			    string_t **value_r);

#endif
