// Shared between the modules of the variables extension: its id, the per-validator,
// per-interpreter and per-dumper contexts, the name parser, and the commands, operations,
// arguments and operands it defines.
#ifndef EXT_VARIABLES_COMMON_H
#define EXT_VARIABLES_COMMON_H

#include "ext-variables.h"
#include "sieve-code.h"
#include "sieve-commands.h"
#include "sieve-validator.h"

extern int ext_variables_my_id;

struct ext_variables_validator_context {
	struct sieve_validator_object_registry *modifiers;
	struct sieve_variable_scope *main_scope;
};

struct ext_variables_interpreter_context {
	struct sieve_variable_storage *local_storage;
	ARRAY(struct sieve_variable_storage *) ext_storages;
};

struct ext_variables_dump_context {
	struct sieve_variable_scope *main_scope;
	ARRAY(struct sieve_variable_scope *) ext_scopes;
};

/* Names */

struct ext_variable_name {
	string_t *identifier;
	// -1 for a named element.
	int num_variable;
};

ARRAY_DEFINE_TYPE(ext_variable_name, struct ext_variable_name);

// The number of elements parsed from *str on, with *str behind the name; -1 for no name.
// A number that does not fit 32 bits reads as -2 in num_variable: out of range everywhere.
int ext_variable_name_parse(ARRAY_TYPE(ext_variable_name) *vname, const char **str,
			    const char *strend);
#define EXT_VARIABLE_NUM_OVERFLOW (-2)

/* Validation */

void ext_variables_validator_initialize(struct sieve_validator *validator);
struct ext_variables_validator_context *
ext_variables_validator_context_get(struct sieve_validator *validator);
struct sieve_variable *ext_variables_validator_get_variable(struct sieve_validator *validator,
							    const char *identifier, bool declare);

void ext_variables_register_core_modifiers(struct ext_variables_validator_context *ctx);
const struct sieve_variables_modifier *ext_variables_modifier_find(struct sieve_validator *validator,
								   const char *identifier);

extern const struct sieve_argument variable_argument;
extern const struct sieve_argument match_value_argument;
extern const struct sieve_argument variable_string_argument;

extern const struct sieve_command cmd_set;
extern const struct sieve_command tst_string;

/* Code */

enum ext_variables_opcode {
	EXT_VARIABLES_OPERATION_SET = 0,
	EXT_VARIABLES_OPERATION_STRING
};

enum ext_variables_opcode_operand {
	EXT_VARIABLES_OPERAND_VARIABLE = 0,
	EXT_VARIABLES_OPERAND_MATCH_VALUE,
	EXT_VARIABLES_OPERAND_VARIABLE_STRING,
	EXT_VARIABLES_OPERAND_MODIFIER
};

extern const struct sieve_operation cmd_set_operation;
extern const struct sieve_operation tst_string_operation;

extern const struct sieve_operand variable_operand;
extern const struct sieve_operand match_value_operand;
extern const struct sieve_operand variable_string_operand;

// At "require": the main scope and modifiers; writes and reads the main-scope header block.
bool ext_variables_validator_load(struct sieve_validator *validator);
bool ext_variables_generator_load(const struct sieve_codegen_env *cgenv);
bool ext_variables_interpreter_load(const struct sieve_runtime_env *renv, sieve_size_t *address);
bool ext_variables_code_dump(const struct sieve_dumptime_env *denv, sieve_size_t *address);

#endif
