// Shared state of the include extension: the script locations, the per-tree, per-generator,
// per-binary and per-interpreter contexts, and the run loop that executes included scripts in
// sub-interpreters. Compile-time problems are reported through the validator's or generator's
// error handler; open-time problems through i_error; corrupt run-time data gives -1.
#ifndef EXT_INCLUDE_COMMON_H
#define EXT_INCLUDE_COMMON_H

#include "lib.h"
#include "array-decl.h"
#include "sieve-common.h"
#include "sieve-extensions.h"
#include "sieve-binary.h"
#include "ext-include.h"

struct hash_table;
struct sieve_variable_scope;
struct sieve_variable_storage;
struct sieve_variable;
struct sieve_interpreter;
struct sieve_generator;
struct sieve_command_context;
struct sieve_ast;
struct sieve_validator;

// Levels count from 0 at the main script. A script at level 9 may still include another, one at
// level 10 may not, so the deepest included script sits at level 10.
#define EXT_INCLUDE_MAX_NESTING_LEVEL 10
// Counts distinct scripts in one binary: the 255th is accepted, the next refused. Including the
// same script again costs nothing.
#define EXT_INCLUDE_MAX_INCLUDES 255
// Bounds the length of script names quoted in messages.
#define EXT_INCLUDE_MAX_NAME_LOG 80

extern int ext_include_my_id;

enum ext_include_script_location {
	EXT_INCLUDE_LOCATION_PERSONAL = 0,
	EXT_INCLUDE_LOCATION_GLOBAL = 1,
	// Gives no directory, and no log line either.
	EXT_INCLUDE_LOCATION_INVALID = 2
};

struct cmd_include_context_data {
	enum ext_include_script_location location;
	// A zeroed location reads as personal, so the location alone cannot show whether one was
	// given.
	bool location_assigned;
	struct sieve_script *script;
};

struct ext_include_script_info {
	unsigned int id;
	struct sieve_script *script;
	enum ext_include_script_location location;
	// The block holding the script's code. The run loop finds a requested script by this number,
	// so no two records may share it.
	unsigned int block_id;
	// The file the saved binary was compiled from; NULL for one compiled now or a binary
	// that did not record it.
	const char *compiled_path;
};

struct ext_include_binary_context {
	struct sieve_binary *binary;
	unsigned int dependency_block;
	struct hash_table *included_scripts;
	ARRAY(struct ext_include_script_info *) include_index;
	// Source of the top interpreter's global storage; without a scope, scripts run with no global
	// storage.
	struct sieve_variable_scope *global_vars;
};

struct ext_include_ast_context {
	// Names imported by this script alone, consulted to refuse exporting a variable it has
	// imported.
	struct sieve_variable_scope *import_vars;
	// One scope for the main tree and the trees included below it; each tree holds its own
	// reference.
	struct sieve_variable_scope *global_vars;
	// Each entry owns one script reference, released when the tree is freed.
	ARRAY(struct sieve_script *) included_scripts;
};

struct ext_include_generator_context {
	unsigned int nesting_level;
	struct sieve_script *script;
	// The includer's context, NULL for the main script. Following it gives the chain of open
	// includes, so an includer's context must outlive the generation of what it includes.
	struct ext_include_generator_context *parent;
};

struct ext_include_interpreter_context {
	// NULL marks the top interpreter, the only one that runs the loop over nested includes.
	struct ext_include_interpreter_context *parent;
	// Freeing this interpreter frees the context too, so nothing may be read from the context
	// afterwards.
	struct sieve_interpreter *interp;
	pool_t pool;
	// Owned by the top interpreter's pool and borrowed by those below it; NULL when the binary has
	// no global scope.
	struct sieve_variable_storage *global_variables;
	unsigned int nesting_level;
	struct sieve_script *script;
	unsigned int block_id;
	// The block an interrupted script wants to run next, 0 when it wants none. An interruption
	// with a value below SBIN_SYSBLOCK_LAST counts as a stop.
	unsigned int inc_block_id;
	// Set by the return command and cleared before the script is continued after a nested include.
	bool returned;
};

/* Commands and operations */

extern const struct sieve_command cmd_include;
extern const struct sieve_command cmd_return;
extern const struct sieve_command cmd_import;
extern const struct sieve_command cmd_export;

extern const struct sieve_operation include_operation;
extern const struct sieve_operation return_operation;
extern const struct sieve_operation import_operation;
extern const struct sieve_operation export_operation;

/* Locations */

// NULL (after an i_error line when the environment names no directory) for no directory.
const char *ext_include_get_script_directory(enum ext_include_script_location location,
					     const char *script_name);

/* Syntax trees */

struct ext_include_ast_context *ext_include_create_ast_context(struct sieve_ast *ast,
							       struct sieve_ast *parent);
// Creates a root context when the tree has none, so it does not return NULL for a missing one.
struct ext_include_ast_context *ext_include_get_ast_context(struct sieve_ast *ast);
// The tree takes over the caller's reference.
void ext_include_ast_link_included_script(struct sieve_ast *ast, struct sieve_script *script);

/* Generation */

void ext_include_register_generator_context(const struct sieve_codegen_env *cgenv);
struct ext_include_generator_context *
ext_include_create_generator_context(struct sieve_generator *gentr,
				     struct ext_include_generator_context *parent,
				     struct sieve_script *script);
// Must follow ext_include_register_generator_context for the same generator; without a generator
// context it returns false and reports nothing.
bool ext_include_generate_include(const struct sieve_codegen_env *cgenv,
				  struct sieve_command_context *cmd,
				  enum ext_include_script_location location,
				  struct sieve_script *script,
				  const struct ext_include_script_info **included_r);

/* Binaries */

struct ext_include_binary_context *ext_include_binary_get_context(struct sieve_binary *sbin);
struct ext_include_binary_context *ext_include_binary_init(struct sieve_binary *sbin,
							   struct sieve_ast *ast);
const struct ext_include_script_info *
ext_include_binary_script_include(struct ext_include_binary_context *binctx,
				  struct sieve_script *script,
				  enum ext_include_script_location location,
				  unsigned int block_id);
bool ext_include_binary_script_is_included(struct ext_include_binary_context *binctx,
					   struct sieve_script *script,
					   const struct ext_include_script_info **script_info_r);
const struct ext_include_script_info *
ext_include_binary_script_get(struct ext_include_binary_context *binctx,
			      struct sieve_script *script);
// Ids run from 1 up to the script count.
const struct ext_include_script_info *
ext_include_binary_script_get_included(struct ext_include_binary_context *binctx,
				       unsigned int include_id);
unsigned int ext_include_binary_script_get_count(struct ext_include_binary_context *binctx);
struct sieve_variable_scope *ext_include_binary_get_global_scope(struct sieve_binary *sbin);

bool ext_include_binary_load(struct sieve_binary *sbin);
bool ext_include_binary_dump(const struct sieve_dumptime_env *denv);
bool ext_include_code_dump(const struct sieve_dumptime_env *denv, sieve_size_t *address);

/* Interpreters */

struct ext_include_interpreter_context *
ext_include_interpreter_context_create(struct sieve_interpreter *interp,
				       struct ext_include_interpreter_context *parent,
				       struct sieve_script *script, unsigned int block_id);
// Does nothing when a context exists, so calling it for a sub-interpreter keeps the link to its
// parent.
void ext_include_interpreter_context_init(struct sieve_interpreter *interp);
// NULL when there is no context or no global scope, and also before the extension's run callback
// has set the storage.
struct sieve_variable_storage *
ext_include_interpreter_get_global_variables(struct sieve_interpreter *interp);

// 1 go on, 0 an included script failed, -1 corrupt binary.
int ext_include_execute_include(const struct sieve_runtime_env *renv, unsigned int include_id);
// Ends only the current script when it was included; in the main script it ends the run.
void ext_include_execute_return(const struct sieve_runtime_env *renv);

#endif
