// The validation pass: checks a parsed script against the commands, tests and tags registered for
// this one compilation, gives every argument its definition and lets commands and extensions check
// and rewrite their part of the tree. Problems are reported through the error handler with the
// script and line; validation goes on after an error while the handler allows more.
#ifndef SIEVE_VALIDATOR_H
#define SIEVE_VALIDATOR_H

#include "sieve-common.h"
#include "sieve-ast.h"
#include "array-decl.h"
#include "macros.h"

struct sieve_command;
struct sieve_object;
struct hash_table;

// Classes of default arguments.
enum sieve_argument_type {
	SAT_NUMBER = 0,
	SAT_CONST_STRING,
	SAT_VAR_STRING,
	SAT_STRING_LIST,

	SAT_COUNT
};

struct sieve_default_argument {
	const struct sieve_argument *argument;
	// The default this one replaced.
	struct sieve_default_argument *overrides;
};

struct sieve_tag_registration {
	const struct sieve_argument *tag;
	// The name matched; by default the tag's identifier.
	const char *identifier;
	// The tag's optional-operand id in the byte code; -1 for persistent tags.
	int id_code;
};

ARRAY_DEFINE_TYPE(sieve_tag_registration, struct sieve_tag_registration *);

// One command name of a validator.
struct sieve_command_registration {
	// NULL while only tags were registered for the name.
	const struct sieve_command *command;

	ARRAY_TYPE(sieve_tag_registration) normal_tags;
	ARRAY_TYPE(sieve_tag_registration) instanced_tags;
	ARRAY_TYPE(sieve_tag_registration) persistent_tags;
};

// An extension's data hung on one validator.
struct sieve_validator_extension {
	const struct sieve_extension *ext;
	// Called with the context when the validator is freed; may be NULL.
	void (*free)(struct sieve_validator *validator, void *context);
};

struct sieve_validator_extension_reg {
	const struct sieve_validator_extension *val_ext;
	void *context;
	// required already: a repeated require loads nothing again
	bool loaded;
};

struct sieve_validator {
	pool_t pool;

	struct sieve_ast *ast;
	struct sieve_script *script;
	struct sieve_error_handler *ehandler;

	// Command name, without regard to ASCII case, to struct sieve_command_registration.
	struct hash_table *commands;

	// Indexed by extension id.
	ARRAY(struct sieve_validator_extension_reg) extensions;

	struct sieve_default_argument default_arguments[SAT_COUNT];

	// The default argument being activated.
	struct sieve_default_argument *current_defarg;
	enum sieve_argument_type current_defarg_type;
	bool current_defarg_constant;
};

// The objects of one family (comparators, match types, address parts), kept as the family
// extension's validator context.
struct sieve_validator_object_registry {
	struct sieve_validator *validator;
	ARRAY(const struct sieve_object *) registrations;
};

/* The pass */

struct sieve_validator *sieve_validator_create(struct sieve_ast *ast,
					       struct sieve_error_handler *ehandler);
void sieve_validator_free(struct sieve_validator **validator);
// true when every command validated.
bool sieve_validator_run(struct sieve_validator *validator);

pool_t sieve_validator_pool(struct sieve_validator *validator);
struct sieve_error_handler *sieve_validator_error_handler(struct sieve_validator *validator);
struct sieve_ast *sieve_validator_ast(struct sieve_validator *validator);
struct sieve_script *sieve_validator_script(struct sieve_validator *validator);

void sieve_validator_error(struct sieve_validator *validator, unsigned int source_line,
			   const char *fmt, ...) ATTR_FORMAT(3, 4);
void sieve_validator_warning(struct sieve_validator *validator, unsigned int source_line,
			     const char *fmt, ...) ATTR_FORMAT(3, 4);
void sieve_validator_critical(struct sieve_validator *validator, unsigned int source_line,
			      const char *fmt, ...) ATTR_FORMAT(3, 4);

/* Registering commands and tags */

void sieve_validator_register_command(struct sieve_validator *validator,
				      const struct sieve_command *command);
void sieve_validator_register_tag(struct sieve_validator *validator,
				  struct sieve_command_registration *cmd_reg,
				  const struct sieve_argument *tag, int id_code);
// For a command by name, registered or not (yet).
void sieve_validator_register_external_tag(struct sieve_validator *validator,
					   const struct sieve_argument *tag, const char *command,
					   int id_code);
// Only a tag with validate_persistent is registered.
void sieve_validator_register_persistent_tag(struct sieve_validator *validator,
					     const struct sieve_argument *tag,
					     const char *command);
const struct sieve_command *sieve_validator_find_command(struct sieve_validator *validator,
							 const char *command);
// Normal tags first, then instanced ones, each in registration order; NULL with *id_code_r 0.
const struct sieve_argument *sieve_validator_find_tag(struct sieve_validator *validator,
						      struct sieve_command_context *cmd,
						      struct sieve_ast_argument *arg,
						      int *id_code_r);

/* Arguments */

// argument becomes the default of its class; the previous default is chained behind it.
void sieve_validator_argument_override(struct sieve_validator *validator,
				       enum sieve_argument_type type,
				       const struct sieve_argument *argument);
// Gives a positional argument (not a tag) its default definition and runs its validate hook.
bool sieve_validator_argument_activate(struct sieve_validator *validator,
				       struct sieve_command_context *cmd,
				       struct sieve_ast_argument *arg, bool constant);
// From an overriding default's validate hook: activates the default it overrode.
bool sieve_validator_argument_activate_super(struct sieve_validator *validator,
					     struct sieve_command_context *cmd,
					     struct sieve_ast_argument *arg, bool constant);

// A string also meets a required string list.
bool sieve_validate_positional_argument(struct sieve_validator *validator,
					struct sieve_command_context *cmd,
					struct sieve_ast_argument *arg, const char *arg_name,
					unsigned int arg_pos,
					enum sieve_ast_argument_type req_type);
// param NULL is a missing parameter; a good one gets the tag's id code and is activated.
bool sieve_validate_tag_parameter(struct sieve_validator *validator,
				  struct sieve_command_context *cmd,
				  struct sieve_ast_argument *tag,
				  struct sieve_ast_argument *param,
				  enum sieve_ast_argument_type req_type);

/* Extensions */

// Requires an extension by capability name; NULL after reporting why not.
const struct sieve_extension *sieve_validator_extension_load(struct sieve_validator *validator,
							     struct sieve_command_context *cmd,
							     const string_t *ext_name);

// These ignore an extension whose id is negative or beyond the registry.
void sieve_validator_extension_register(struct sieve_validator *validator,
					const struct sieve_validator_extension *val_ext,
					void *context);
void sieve_validator_extension_set_context(struct sieve_validator *validator,
					   const struct sieve_extension *ext, void *context);
void *sieve_validator_extension_get_context(struct sieve_validator *validator,
					    const struct sieve_extension *ext);

/* Object registries */

struct sieve_validator_object_registry *
sieve_validator_object_registry_create(struct sieve_validator *validator);
// Creates one and stores it as ext's context.
struct sieve_validator_object_registry *
sieve_validator_object_registry_init(struct sieve_validator *validator,
				     const struct sieve_extension *ext);
struct sieve_validator_object_registry *
sieve_validator_object_registry_get(struct sieve_validator *validator,
				    const struct sieve_extension *ext);
void sieve_validator_object_registry_add(struct sieve_validator_object_registry *regs,
					 const struct sieve_object *object);
// Without regard to ASCII case; NULL when none matches.
const struct sieve_object *
sieve_validator_object_registry_find(struct sieve_validator_object_registry *regs,
				     const char *identifier);

#endif
