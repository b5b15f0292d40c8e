// Definitions of commands, tests and arguments, the core definition tables, the validation record
// attached to every command and test node, and the helpers commands share while validating.
// Nothing here reports errors: the validator and generator do.
#ifndef SIEVE_COMMANDS_H
#define SIEVE_COMMANDS_H

#include "sieve-common.h"
#include "sieve-binary.h"

struct sieve_validator;
struct sieve_codegen_env;
struct sieve_jumplist;
struct sieve_command_registration;

enum sieve_command_type {
	SCT_NONE = 0,
	SCT_COMMAND,
	SCT_TEST
};

// A tagged or positional argument; every hook may be NULL, and is unless a definition sets it.
struct sieve_argument {
	const char *identifier;

	// For a tag that matches a whole family of names.
	bool (*is_instance_of)(struct sieve_validator *validator,
			       struct sieve_command_context *cmd,
			       struct sieve_ast_argument *arg) = NULL;
	// For a tag that applies to every use of a command, written or not.
	bool (*validate_persistent)(struct sieve_validator *validator,
				    struct sieve_command_context *cmd) = NULL;
	// Consumes the tag and its parameters and leaves *arg on the next argument to examine.
	bool (*validate)(struct sieve_validator *validator, struct sieve_ast_argument **arg,
			 struct sieve_command_context *cmd) = NULL;
	// A last check after the command validated.
	bool (*validate_context)(struct sieve_validator *validator,
				 struct sieve_ast_argument *arg,
				 struct sieve_command_context *cmd) = NULL;
	bool (*generate)(const struct sieve_codegen_env *cgenv, struct sieve_ast_argument *arg,
			 struct sieve_command_context *cmd) = NULL;
};

// The core positional arguments.
extern const struct sieve_argument number_argument;
extern const struct sieve_argument string_argument;
extern const struct sieve_argument string_list_argument;

// A command or test.
struct sieve_command {
	const char *identifier;
	enum sieve_command_type type;

	// The exact number of positional arguments; negative: any number.
	int positional_arguments;
	// 0: no tests, 1: exactly one, 2: a test list.
	int subtests;

	bool block_allowed;
	bool block_required;

	// Every hook may be NULL, and is unless a definition sets it.
	bool (*registered)(struct sieve_validator *validator,
			   struct sieve_command_registration *cmd_reg) = NULL;
	bool (*pre_validate)(struct sieve_validator *validator,
			     struct sieve_command_context *cmd) = NULL;
	bool (*validate)(struct sieve_validator *validator,
			 struct sieve_command_context *cmd) = NULL;
	bool (*generate)(const struct sieve_codegen_env *cgenv,
			 struct sieve_command_context *cmd) = NULL;
	// Tests that compile to jumps into jumps, taken when the outcome equals jump_true.
	bool (*control_generate)(const struct sieve_codegen_env *cgenv,
				 struct sieve_command_context *cmd,
				 struct sieve_jumplist *jumps, bool jump_true) = NULL;
};

// The validation record of one command or test node, from the tree's pool.
struct sieve_command_context {
	const struct sieve_command *command;
	struct sieve_command_registration *cmd_reg;
	struct sieve_ast_node *ast_node;

	// The first argument after the tags; NULL when there is none.
	struct sieve_ast_argument *first_positional;
	// The command that leaves this command's block unconditionally.
	struct sieve_command_context *block_exit_command;

	// The command's own validation and generation data.
	void *data;
};

/* The core definitions, registered in table order by every validator */

extern const struct sieve_command cmd_require;
extern const struct sieve_command cmd_stop;
extern const struct sieve_command cmd_if;
extern const struct sieve_command cmd_elsif;
extern const struct sieve_command cmd_else;
extern const struct sieve_command cmd_keep;
extern const struct sieve_command cmd_discard;
extern const struct sieve_command cmd_redirect;

extern const struct sieve_command tst_false;
extern const struct sieve_command tst_true;
extern const struct sieve_command tst_not;
extern const struct sieve_command tst_anyof;
extern const struct sieve_command tst_allof;
extern const struct sieve_command tst_address;
extern const struct sieve_command tst_header;
extern const struct sieve_command tst_exists;
extern const struct sieve_command tst_size;

// The actions only the core commands add.
struct sieve_action;

extern const struct sieve_action act_redirect;
extern const struct sieve_action act_discard;

extern const struct sieve_command *const sieve_core_commands[];
extern const unsigned int sieve_core_commands_count;
extern const struct sieve_command *const sieve_core_tests[];
extern const unsigned int sieve_core_tests_count;

/* Command contexts */

struct sieve_command_context *sieve_command_context_create(struct sieve_ast_node *node,
							   const struct sieve_command *command,
							   struct sieve_command_registration *cmd_reg);
// The context of the previous sibling and of the parent; NULL when there is none or it was
// not validated.
struct sieve_command_context *sieve_command_prev_context(struct sieve_command_context *cmd);
struct sieve_command_context *sieve_command_parent_context(struct sieve_command_context *cmd);

// The first argument of the node whose definition is argument, or NULL.
struct sieve_ast_argument *sieve_command_find_argument(struct sieve_command_context *cmd,
						       const struct sieve_argument *argument);
// An implicit tag made explicit in front of the first positional argument; NULL when the
// argument list is full.
struct sieve_ast_argument *sieve_command_add_dynamic_tag(struct sieve_command_context *cmd,
							 const struct sieve_argument *tag,
							 int id_code);

// cmd leaves its parent's block unconditionally (the first such command counts).
void sieve_command_exit_block_unconditionally(struct sieve_command_context *cmd);
// Whether a command was recorded as leaving cmd's own block unconditionally.
bool sieve_command_block_exits_unconditionally(struct sieve_command_context *cmd);

const char *sieve_command_type_name(const struct sieve_command *command);

/* Validation helpers */

// A positional string list (or string) of the given name and position, activated.
bool sieve_validate_string_list_positional(struct sieve_validator *validator,
					   struct sieve_command_context *cmd,
					   struct sieve_ast_argument *arg, const char *arg_name,
					   unsigned int arg_pos);

/* Generation helpers */

// A test's operation code, then its arguments.
bool sieve_generate_test_operation(const struct sieve_codegen_env *cgenv,
				   struct sieve_command_context *cmd,
				   const struct sieve_operation *op);

// The sub-tests of anyof (any) or allof (!any) as jumps into jumps, taken when the outcome
// equals jump_true.
bool sieve_generate_test_list(const struct sieve_codegen_env *cgenv,
			      struct sieve_command_context *cmd, struct sieve_jumplist *jumps,
			      bool jump_true, bool any);

/* Execution helpers */

struct sieve_side_effects_list;

// The source line and the side effects that begin an action operation (*slist_r NULL when it
// has none): 1, or -1 when corrupt.
int sieve_action_operation_read_head(const struct sieve_runtime_env *renv,
				     sieve_size_t *address, unsigned int *source_line_r,
				     struct sieve_side_effects_list **slist_r);

// Dumps the mnemonic and, one level down, what sieve_action_operation_read_head reads; false
// when corrupt.
bool sieve_action_operation_dump_head(const struct sieve_dumptime_env *denv,
				      sieve_size_t *address, const char *mnemonic);

// Of the header and address tests:

struct sieve_match_type;
struct sieve_comparator;
struct sieve_address_part;

// Reads the header and key lists at *address, matches every value of every header in order
// until one matches (as an address list by addrp, or with trailing blanks removed when addrp is
// NULL) and sets the test result; 1, or -1 when corrupt.
int sieve_match_headers_execute(const struct sieve_runtime_env *renv, sieve_size_t *address,
				const struct sieve_match_type *mtch,
				const struct sieve_comparator *cmp,
				const struct sieve_address_part *addrp);

#endif
