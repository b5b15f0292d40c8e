// The import and export commands: at the top of a script, behind the require commands, they
// make names global variables shared by every script of the binary. Consecutive commands of
// one kind are merged into one operation; an import of a global nothing exported fails at
// run time.
#include "lib.h"
#include "str.h"
#include "sieve-ast.h"
#include "sieve-commands.h"
#include "sieve-validator.h"
#include "sieve-generator.h"
#include "sieve-binary.h"
#include "sieve-code.h"
#include "sieve-code-dumper.h"
#include "sieve-error.h"
#include "sieve-interpreter.h"
#include "ext-variables.h"
#include "ext-include-common.h"
#include "ext-include-variables.h"

/* Validation */

struct cmd_import_declare_context {
	struct sieve_validator *validator;
	struct sieve_command_context *cmd;
	bool export_var;
};

// Runs once for each string of the argument. The variable is kept in the argument's context, from
// where generation takes its index, so an item that has not passed through here cannot be
// generated. A name that cannot be declared gives -1 and makes the validation fail.
static int cmd_import_declare_item(void *context, struct sieve_ast_argument *arg)
{
	struct cmd_import_declare_context *dctx = (struct cmd_import_declare_context *)context;
	struct sieve_variable *var = ext_include_variable_import_global(
		dctx->validator, dctx->cmd, str_c(arg->_value.str), dctx->export_var);

	if (var == NULL)
		return -1;
	arg->context = var;
	return 1;
}

// Serves both commands and tells them apart by the command pointer. It checks placement, the
// variables extension and the argument type, then declares the names, and only then merges the
// command into its predecessor.
static bool cmd_import_validate(struct sieve_validator *validator,
				struct sieve_command_context *cmd)
{
	const char *identifier = cmd->command->identifier;
	bool export_var = cmd->command == &cmd_export;
	struct sieve_ast_node *node = cmd->ast_node;
	struct sieve_command_context *prev = sieve_command_prev_context(cmd);
	unsigned int line = node->source_line;

	// The order is require, then import, then export. An export may follow an import, but an
	// import behind an export is refused. Looking at the direct predecessor is enough, as that one
	// had to meet the same rule.
	bool placed = node->parent == sieve_ast_root(node->ast) &&
		(prev == NULL || prev->command == &cmd_require || prev->command == &cmd_import ||
		 (export_var && prev->command == &cmd_export));

	if (!placed) {
		sieve_validator_error(validator, line,
				      "%s commands can only be placed at top level at the beginning "
				      "of the file after any require %scommands", identifier,
				      export_var ? "or import " : "");
		return false;
	}
	if (!sieve_ext_variables_is_active(validator)) {
		sieve_validator_error(validator, line,
				      "%s command requires that variables extension is active",
				      identifier);
		return false;
	}

	struct sieve_ast_argument *arg = cmd->first_positional;

	if (arg->type != SAAT_STRING && arg->type != SAAT_STRING_LIST) {
		sieve_validator_error(validator, line,
				      "the %s command accepts a single string or string list "
				      "argument, but %s was found", identifier,
				      sieve_ast_argument_type_name(arg->type));
		return false;
	}

	struct cmd_import_declare_context dctx = { validator, cmd, export_var };
	struct sieve_ast_argument *item = arg;

	// Must come before the merge: the joined list keeps the arguments with the variables and
	// source lines already attached to them, and the earlier command is not validated again.
	if (sieve_ast_stringlist_map(&item, &dctx, cmd_import_declare_item) < 0)
		return false;

	// import "a"; import ["b", "c"]; becomes one import of three names. The argument is detached
	// from its own command before it joins the other list, and the emptied node is then removed so
	// that no second operation is generated. A third import then finds the surviving command as
	// its predecessor and joins that one too.
	if (prev != NULL && prev->command == cmd->command) {
		(void)sieve_ast_arguments_detach(arg, 1);

		struct sieve_ast_argument *joined =
			sieve_ast_stringlist_join(prev->first_positional, arg);

		if (joined == NULL) {
			sieve_validator_error(validator, line,
					      "compiler reached AST limit (script too complex)");
			return false;
		}
		// The join may return another argument than it was given, as when a single string becomes
		// a list, so the earlier command has to be pointed at the result.
		prev->first_positional = joined;
		(void)sieve_ast_node_detach(node);
	}
	return true;
}

/* Generation */

static void cmd_import_emit_item(const struct sieve_codegen_env *cgenv,
				 const struct sieve_ast_argument *item, bool import)
{
	const struct sieve_variable *var = (const struct sieve_variable *)item->context;

	(void)sieve_binary_emit_integer(cgenv->sbin, var->index);
	// Only an import can fail at run time for want of a value, so only its items carry a line
	// number. It is the item's own line, which stays right for names merged from several commands.
	// Dump and execution must read it under the same condition.
	if (import)
		(void)sieve_code_source_line_emit(cgenv->sbin, item->source_line);
}

// Writes the operation code, the number of names and then the items. An export of variables 0 and
// 1 gives the count 2, then 0, then 1; an import puts a source line behind each index.
static bool cmd_import_generate(const struct sieve_codegen_env *cgenv,
				struct sieve_command_context *cmd)
{
	bool import = cmd->command == &cmd_import;
	const struct sieve_ast_argument *arg = cmd->first_positional;

	(void)sieve_operation_emit_code(cgenv->sbin, import ? &import_operation : &export_operation);
	if (arg->type == SAAT_STRING) {
		(void)sieve_binary_emit_integer(cgenv->sbin, 1);
		cmd_import_emit_item(cgenv, arg, import);
		return true;
	}

	// The list pointer may be NULL, which counts as an empty list: the count is 0 and no item
	// follows.
	const struct sieve_ast_arg_list *items = arg->_value.strlist;

	(void)sieve_binary_emit_integer(cgenv->sbin, items == NULL ? 0 : items->len);
	for (const struct sieve_ast_argument *item = items == NULL ? NULL : items->head;
	     item != NULL; item = item->next)
		cmd_import_emit_item(cgenv, item, import);
	return true;
}

const struct sieve_command cmd_import = {
	.identifier = "import",
	.type = SCT_COMMAND,
	.positional_arguments = 1,
	.subtests = 0,
	.block_allowed = false,
	.block_required = false,
	.validate = cmd_import_validate,
	.generate = cmd_import_generate
};

const struct sieve_command cmd_export = {
	.identifier = "export",
	.type = SCT_COMMAND,
	.positional_arguments = 1,
	.subtests = 0,
	.block_allowed = false,
	.block_required = false,
	.validate = cmd_import_validate,
	.generate = cmd_import_generate
};

/* The operations */

static bool opc_import_dump(const struct sieve_operation *op,
			    const struct sieve_dumptime_env *denv, sieve_size_t *address)
{
	// Both operations share this function and the execution below, and the layout of the items
	// depends on which one it is.
	bool import = op == &import_operation;
	struct sieve_variable_scope *scope = ext_include_binary_get_global_scope(denv->sbin);
	sieve_number_t count;

	// The scope is needed to show names for the indexes; a binary without one cannot be dumped
	// here, even when the count is 0.
	if (scope == NULL || !sieve_binary_read_integer(denv->sbin, address, &count))
		return false;
	sieve_code_dumpf(denv, "%s (count: %u):", import ? "IMPORT" : "EXPORT",
			 (unsigned int)count);
	sieve_code_descend(denv);
	for (sieve_number_t i = 0; i < count; i++) {
		sieve_number_t index;

		sieve_code_mark(denv);
		if (!sieve_binary_read_integer(denv->sbin, address, &index))
			return false;

		struct sieve_variable *var =
			sieve_variable_scope_get_indexed(scope, (unsigned int)index);

		if (index > UINT_MAX || var == NULL)
			return false;
		sieve_code_dumpf(denv, "GLOBAL VAR[%d]: '%s'", (int)index, var->identifier);
		if (import) {
			sieve_code_descend(denv);
			if (!sieve_code_source_line_dump(denv, address))
				return false;
			sieve_code_ascend(denv);
		}
	}
	return true;
}

// Returns 1 to go on, 0 when an imported variable has no value and -1 for corrupt code. An export
// prepares the variables in the storage and an import checks that they are there, so the exporting
// script has to run first.
static int opc_import_execute(const struct sieve_operation *op,
			      const struct sieve_runtime_env *renv, sieve_size_t *address)
{
	bool import = op == &import_operation;
	sieve_number_t count;

	if (!sieve_binary_read_integer(renv->sbin, address, &count)) {
		sieve_runtime_trace_error(renv, "invalid count operand");
		return -1;
	}

	struct sieve_variable_scope *scope = ext_include_binary_get_global_scope(renv->sbin);
	struct sieve_variable_storage *storage =
		ext_include_interpreter_get_global_variables(renv->interp);

	// Ahead of the check below, so that an empty list succeeds even without global variables.
	if (count == 0)
		return 1;
	if (scope == NULL || storage == NULL) {
		sieve_runtime_trace_error(renv, "no global variables");
		return -1;
	}

	unsigned int size;
	// The scope supplies the names and the number of variables, the storage their values; both are
	// addressed by the same index.
	struct sieve_variable *const *vars = sieve_variable_scope_get_variables(scope, &size);

	for (sieve_number_t i = 0; i < count; i++) {
		sieve_number_t index;
		string_t *value;

		if (!sieve_binary_read_integer(renv->sbin, address, &index)) {
			sieve_runtime_trace_error(renv, "invalid global variable operand");
			return -1;
		}
		// Guards vars[index] and the narrowing casts below. With a size of 3 the indexes 0 to 2
		// pass.
		if (index >= size) {
			sieve_runtime_trace_error(renv, "invalid global variable index (%u > %u)",
						  (unsigned int)index, size);
			return -1;
		}
		// The call is made for its effect on the storage, where it makes the variable available;
		// the value itself is not used. No source line follows in the code of an export, hence the
		// continue.
		if (!import) {
			(void)sieve_variable_get_modifiable(storage, (unsigned int)index, &value);
			continue;
		}

		unsigned int source_line;

		if (!sieve_code_source_line_read(renv, address, &source_line)) {
			sieve_runtime_trace_error(renv, "invalid source line operand");
			return -1;
		}
		// The line was read before this check, so the address already stands at the next item. A
		// missing value is an error of the script and not of the code, so it is reported to the
		// user at the line of the import and gives 0 instead of -1.
		if (!sieve_variable_get(storage, (unsigned int)index, &value) || value == NULL) {
			sieve_runtime_error(renv, sieve_error_script_location(renv->script, source_line),
					    "include: imported variable '%s' not previously exported",
					    vars[index]->identifier);
			return 0;
		}
	}
	return 1;
}

// The code numbers tell the operations of the include extension apart: include has 0, return 1,
// import 2 and export 3. They are written into binaries, so changing one makes saved code run as
// something else.
const struct sieve_operation import_operation = {
	.mnemonic = "import",
	.extension = &include_extension,
	.code = 2,
	.dump = opc_import_dump,
	.execute = opc_import_execute
};

const struct sieve_operation export_operation = {
	.mnemonic = "export",
	.extension = &include_extension,
	.code = 3,
	.dump = opc_import_dump,
	.execute = opc_import_execute
};
