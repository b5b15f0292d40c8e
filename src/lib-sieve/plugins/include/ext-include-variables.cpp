// Global variables of the include extension: the shared scope of every script of one binary,
// the declarations made by import and export, and the scope's part of the dependency block.
// Compile-time problems go to the validator; load problems are logged and fail the load.
#include "lib.h"
#include "str.h"
#include "sieve-ast.h"
#include "sieve-commands.h"
#include "sieve-validator.h"
#include "sieve-binary.h"
#include "sieve-binary-dumper.h"
#include "ext-variables.h"
#include "ext-include-common.h"
#include "ext-include-variables.h"

static struct ext_include_variable *
ext_include_variable_record(struct sieve_variable_scope *scope, enum ext_include_variable_type type,
			    unsigned int source_line)
{
	// The record comes from the scope's own pool, so it lives as long as the variable it is
	// attached to and needs no separate release.
	struct ext_include_variable *rec =
		p_new(sieve_variable_scope_pool(scope), struct ext_include_variable, 1);

	rec->type = type;
	rec->source_line = source_line;
	return rec;
}

struct sieve_variable *ext_include_variable_import_global(struct sieve_validator *validator,
							  struct sieve_command_context *cmd,
							  const char *variable, bool export_var)
{
	struct ext_include_ast_context *actx = ext_include_get_ast_context(cmd->ast_node->ast);
	unsigned int line = cmd->ast_node->source_line;

	// The lookup passes false so that a mere check does not declare the name. Only this order is
	// refused: importing a variable the script exported earlier passes.
	if (export_var &&
	    sieve_variable_scope_get_variable(actx->import_vars, variable, false) != NULL) {
		sieve_validator_error(validator, line, "cannot export imported variable '%s'",
				      variable);
		return NULL;
	}

	// Looks the name up in the scope shared by all scripts of the include tree and declares it if
	// it is new. NULL therefore means that the scope is full.
	struct sieve_variable *var =
		sieve_variable_scope_get_variable(actx->global_vars, variable, true);

	if (var == NULL) {
		sieve_validator_error(validator, line,
				      "declaration of new global variable '%s' exceeds the limit "
				      "(max variables: %u)", variable, SIEVE_VARIABLES_MAX_SCOPE_SIZE);
		return NULL;
	}
	if (var->context == NULL) {
		var->context = ext_include_variable_record(
			actx->global_vars,
			export_var ? EXT_INCLUDE_VAR_EXPORTED : EXT_INCLUDE_VAR_IMPORTED, line);
	}
	(void)sieve_variable_scope_import(sieve_ext_variables_get_main_scope(validator), var);

	if (!export_var) {
		struct sieve_variable *impvar =
			sieve_variable_scope_get_variable(actx->import_vars, variable, true);

		if (impvar == NULL)
			return NULL;
		// Unlike the shared record, this one is replaced at each import, so a repeated import
		// leaves the latest line.
		impvar->context = ext_include_variable_record(actx->import_vars,
							      EXT_INCLUDE_VAR_IMPORTED, line);
	}
	return var;
}

bool ext_include_variables_save(struct sieve_binary *sbin,
				struct sieve_variable_scope *global_vars)
{
	unsigned int count = 0;
	// A missing scope is saved as a count of 0, so the loader finds a count in either case.
	struct sieve_variable *const *vars = global_vars == NULL ? NULL :
		sieve_variable_scope_get_variables(global_vars, &count);

	(void)sieve_binary_emit_integer(sbin, count);
	for (unsigned int i = 0; i < count; i++) {
		const struct ext_include_variable *rec =
			(const struct ext_include_variable *)vars[i]->context;

		// Holds because both ways of filling the scope, declaration during validation and loading
		// from a binary, attach a record to the variable.
		i_assert(rec != NULL);
		(void)sieve_binary_emit_byte(sbin, (unsigned char)rec->type);
		(void)sieve_binary_emit_cstring(sbin, vars[i]->identifier);
	}
	return true;
}

// Reads what ext_include_variables_save wrote, in the same order: the count, then a type byte and
// a name for each variable. *global_vars_r is set on success only, and the caller then owns the
// reference.
bool ext_include_variables_load(struct sieve_binary *sbin, sieve_size_t *offset,
				unsigned int block, struct sieve_variable_scope **global_vars_r)
{
	const char *path = sieve_binary_path(sbin);
	sieve_number_t count;

	if (!sieve_binary_read_integer(sbin, offset, &count)) {
		i_error("sieve: include: failed to read global variables count from dependency "
			"block %d of binary %s", block, path);
		return false;
	}
	// Checked before the scope exists, so these early exits have nothing to release, and a corrupt
	// count cannot drive the loop below.
	if (count > SIEVE_VARIABLES_MAX_SCOPE_SIZE) {
		i_error("sieve: include: global variable scope size of binary %s exceeds the limit "
			"(%u > %u)", path, (unsigned int)count, SIEVE_VARIABLES_MAX_SCOPE_SIZE);
		return false;
	}

	struct sieve_variable_scope *scope = sieve_variable_scope_create(&include_extension);

	for (sieve_number_t i = 0; i < count; i++) {
		unsigned int type;
		string_t *identifier;

		if (!sieve_binary_read_byte(sbin, offset, &type) ||
		    !sieve_binary_read_string(sbin, offset, &identifier)) {
			i_error("sieve: include: failed to read a global variable from "
				"dependency block %d of binary %s", block, path);
			// From here on the partly filled scope belongs to this function, so failures inside
			// the loop must drop it.
			sieve_variable_scope_unref(&scope);
			return false;
		}
		// The value is unsigned, so one upper bound is enough before the cast to the enum.
		if (type > EXT_INCLUDE_VAR_EXPORTED) {
			i_error("sieve: include: dependency block %d of binary %s reports invalid "
				"global variable type (id %d).", block, path, (int)type);
			sieve_variable_scope_unref(&scope);
			return false;
		}

		struct sieve_variable *var = sieve_variable_scope_declare(scope, str_c(identifier));

		// The source line is 0 because the binary does not store where a variable was declared.
		var->context = ext_include_variable_record(
			scope, (enum ext_include_variable_type)type, 0);
	}
	*global_vars_r = scope;
	return true;
}

bool ext_include_variables_dump(const struct sieve_dumptime_env *denv,
				struct sieve_variable_scope *global_vars)
{
	unsigned int count = 0;
	struct sieve_variable *const *vars = global_vars == NULL ? NULL :
		sieve_variable_scope_get_variables(global_vars, &count);

	// An empty scope and a missing one look alike in the dump: neither prints a section heading.
	if (count == 0)
		return true;
	sieve_binary_dump_sectionf(denv, "Global variables");
	for (unsigned int i = 0; i < count; i++) {
		const struct ext_include_variable *rec =
			(const struct ext_include_variable *)vars[i]->context;

		// A variable without a record is listed as an import.
		sieve_binary_dumpf(denv, "%3d: %s '%s' \n", i,
				   rec != NULL && rec->type == EXT_INCLUDE_VAR_EXPORTED ?
				   "export" : "import", vars[i]->identifier);
	}
	return true;
}
