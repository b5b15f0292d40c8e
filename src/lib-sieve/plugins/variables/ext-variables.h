// The variables extension as other extensions use it: scopes of names known at compile time,
// storages of values at run time, the activation of arguments that name variables, the
// registration of further modifiers and the name lookup of dumps. Nothing here logs; failures
// are false or NULL results for the caller to report.
#ifndef EXT_VARIABLES_H
#define EXT_VARIABLES_H

#include "lib.h"
#include "str.h"
#include "array-decl.h"
#include "sieve-common.h"
#include "sieve-objects.h"

struct sieve_validator;
struct sieve_command_context;
struct sieve_ast_argument;
struct sieve_interpreter;
struct sieve_runtime_env;
struct sieve_dumptime_env;
struct sieve_binary;
struct sieve_operand;
struct hash_table;

extern const struct sieve_extension variables_extension;

#define SIEVE_VARIABLES_MAX_SCOPE_SIZE 255
#define SIEVE_VARIABLES_MAX_VARIABLE_SIZE 4096
#define SIEVE_VARIABLES_MAX_NAME_LEN 64
#define SIEVE_VARIABLES_MAX_NAMESPACE_ELEMENTS 4
#define SIEVE_VARIABLES_MAX_MATCH_INDEX 32

/* Scopes */

struct sieve_variable {
	const char *identifier;
	unsigned int index;
	// NULL for the script's own main scope.
	const struct sieve_extension *ext;
	void *context;
};

struct sieve_variable_scope {
	pool_t pool;
	int refcount;
	struct sieve_variable *error_var;
	const struct sieve_extension *ext;
	// Identifier, without regard to ASCII case, to variable.
	struct hash_table *variables;
	ARRAY(struct sieve_variable *) variable_index;
};

struct sieve_variable_scope *sieve_variable_scope_create(const struct sieve_extension *ext);
void sieve_variable_scope_ref(struct sieve_variable_scope *scope);
void sieve_variable_scope_unref(struct sieve_variable_scope **scope);
pool_t sieve_variable_scope_pool(struct sieve_variable_scope *scope);

// NULL the first time the scope is full, the placeholder "@ERROR@" on every later attempt.
struct sieve_variable *sieve_variable_scope_declare(struct sieve_variable_scope *scope,
						    const char *identifier);
// With declare, an absent name is declared (NULL as above when the scope is full).
struct sieve_variable *sieve_variable_scope_get_variable(struct sieve_variable_scope *scope,
							 const char *identifier, bool declare);
// Known by name only: the copy keeps addressing its owner's storage.
struct sieve_variable *sieve_variable_scope_import(struct sieve_variable_scope *scope,
						   struct sieve_variable *var);
unsigned int sieve_variable_scope_size(struct sieve_variable_scope *scope);
// Names in the scope, imported ones included.
unsigned int sieve_variable_scope_declarations(struct sieve_variable_scope *scope);
struct sieve_variable *const *sieve_variable_scope_get_variables(struct sieve_variable_scope *scope,
								 unsigned int *count_r);
struct sieve_variable *sieve_variable_scope_get_indexed(struct sieve_variable_scope *scope,
							unsigned int index);

struct sieve_variable_scope_iter;
// On the data stack.
struct sieve_variable_scope_iter *sieve_variable_scope_iterate_init(struct sieve_variable_scope *scope);
bool sieve_variable_scope_iterate(struct sieve_variable_scope_iter *iter,
				  struct sieve_variable **var_r);
void sieve_variable_scope_iterate_deinit(struct sieve_variable_scope_iter **iter);

/* Storages: every slot is one string object for the storage's life, so a value handed out
   stays valid while other slots are created */

struct sieve_variable_storage {
	pool_t pool;
	struct sieve_variable_scope *scope;
	unsigned int max_size;
	ARRAY(string_t *) var_values;
};

struct sieve_variable_storage *sieve_variable_storage_create(pool_t pool,
							     struct sieve_variable_scope *scope,
							     unsigned int max_size);
// false for an index beyond the storage; *value_r NULL while the slot was never assigned.
bool sieve_variable_get(struct sieve_variable_storage *storage, unsigned int index,
			string_t **value_r);
// As get, creating an empty value for a slot never assigned.
bool sieve_variable_get_modifiable(struct sieve_variable_storage *storage, unsigned int index,
				   string_t **value_r);
// The value is copied (cut to 4096 bytes) before the old contents go; false for a bad index.
bool sieve_variable_assign(struct sieve_variable_storage *storage, unsigned int index,
			   const string_t *value);
// *identifier_r NULL and true without a scope; false beyond the scope.
bool sieve_variable_get_identifier(struct sieve_variable_storage *storage, unsigned int index,
				   const char **identifier_r);

/* Validation */

bool sieve_ext_variables_is_active(struct sieve_validator *validator);
struct sieve_variable_scope *sieve_ext_variables_get_main_scope(struct sieve_validator *validator);
// Makes arg (a string, or for reading a string list) name variables; reports what is wrong.
bool sieve_variable_argument_activate(struct sieve_validator *validator,
				      struct sieve_command_context *cmd,
				      struct sieve_ast_argument *arg, bool assignment);

/* Modifiers */

struct sieve_variables_modifier {
	struct sieve_object object;
	unsigned int precedence;
	// *result_r on the data stack; false fails the set command without assigning.
	bool (*modify)(const string_t *in, string_t **result_r);
};

extern const struct sieve_operand_class ext_variables_modifier_operand_class;
extern const struct sieve_operand modifier_operand;

void sieve_variables_modifier_register(struct sieve_validator *validator,
				       const struct sieve_variables_modifier *modifier);

/* Run time */

// Ignored without a variables context in interp, or for a NULL storage or ext.
void sieve_ext_variables_set_storage(struct sieve_interpreter *interp,
				     struct sieve_variable_storage *storage,
				     const struct sieve_extension *ext);
// The script's own storage for a NULL ext.
struct sieve_variable_storage *sieve_ext_variables_get_storage(struct sieve_interpreter *interp,
							       const struct sieve_extension *ext);
// The operand at *address must be a variable: false otherwise or when unreadable.
bool sieve_variable_operand_read(const struct sieve_runtime_env *renv, sieve_size_t *address,
				 struct sieve_variable_storage **storage_r, unsigned int *index_r);
bool sieve_variable_operand_read_data(const struct sieve_runtime_env *renv,
				      const struct sieve_operand *operand, sieve_size_t *address,
				      struct sieve_variable_storage **storage_r,
				      unsigned int *index_r);

/* Generation */

void ext_variables_opr_variable_emit(struct sieve_binary *sbin, const struct sieve_variable *var);
void ext_variables_opr_match_value_emit(struct sieve_binary *sbin, unsigned int index);
void ext_variables_opr_variable_string_emit(struct sieve_binary *sbin, unsigned int count);

/* Dump */

// NULL when there is no such scope or variable.
const char *ext_variables_dump_get_identifier(const struct sieve_dumptime_env *denv,
					      const struct sieve_extension *ext, unsigned int index);
void sieve_ext_variables_dump_set_scope(const struct sieve_dumptime_env *denv,
					const struct sieve_extension *ext,
					struct sieve_variable_scope *scope);

#endif
