// Global variables of the include extension: declaring them for import and export at compile
// time, and their part of the dependency block. Compile-time problems are reported through the
// validator; load problems are logged through i_error and fail the load.
#ifndef EXT_INCLUDE_VARIABLES_H
#define EXT_INCLUDE_VARIABLES_H

#include "ext-include-common.h"

enum ext_include_variable_type {
	EXT_INCLUDE_VAR_IMPORTED = 0,
	EXT_INCLUDE_VAR_EXPORTED = 1,
	EXT_INCLUDE_VAR_INVALID = 2
};

struct ext_include_variable {
	enum ext_include_variable_type type;
	unsigned int source_line;
};

// NULL after reporting the error.
struct sieve_variable *ext_include_variable_import_global(struct sieve_validator *validator,
							  struct sieve_command_context *cmd,
							  const char *variable, bool export_var);

bool ext_include_variables_save(struct sieve_binary *sbin,
				struct sieve_variable_scope *global_vars);
// *global_vars_r receives a new scope on success.
bool ext_include_variables_load(struct sieve_binary *sbin, sieve_size_t *offset,
				unsigned int block, struct sieve_variable_scope **global_vars_r);
bool ext_include_variables_dump(const struct sieve_dumptime_env *denv,
				struct sieve_variable_scope *global_vars);

#endif
