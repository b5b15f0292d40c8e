// The include command: an optional :personal or :global tag and a literal script name. The
// named script is looked up and linked to the syntax tree at validation and compiled into its
// own block of the binary at generation; the operation runs that block.
#include "lib.h"
#include "str.h"
#include "str-sanitize.h"
#include "sieve-script.h"
#include "sieve-ast.h"
#include "sieve-commands.h"
#include "sieve-validator.h"
#include "sieve-generator.h"
#include "sieve-binary.h"
#include "sieve-code.h"
#include "sieve-code-dumper.h"
#include "sieve-interpreter.h"
#include "ext-include-common.h"

/* Tags */

static bool cmd_include_validate_location_tag(struct sieve_validator *validator,
					      struct sieve_ast_argument **arg,
					      struct sieve_command_context *cmd);

static const struct sieve_argument include_personal_tag = {
	.identifier = "personal",
	.validate = cmd_include_validate_location_tag
};

static const struct sieve_argument include_global_tag = {
	.identifier = "global",
	.validate = cmd_include_validate_location_tag
};

// Runs for either tag and records the location in the command's data, which
// cmd_include_pre_validate must have set up before. The flag is needed because the location alone
// cannot show whether a tag was given: personal is also the default.
static bool cmd_include_validate_location_tag(struct sieve_validator *validator,
					      struct sieve_ast_argument **arg,
					      struct sieve_command_context *cmd)
{
	struct cmd_include_context_data *data = (struct cmd_include_context_data *)cmd->data;

	if (data->location_assigned) {
		sieve_validator_error(validator, (*arg)->source_line,
				      "include: cannot use location tags ':personal' and ':global' "
				      "multiple times");
		return false;
	}
	// The argument object tells which of the two tags was met, so a new location tag needs a case
	// of its own here or it would count as personal.
	data->location = (*arg)->argument == &include_global_tag ?
		EXT_INCLUDE_LOCATION_GLOBAL : EXT_INCLUDE_LOCATION_PERSONAL;
	// Set for either tag, so a repeated :personal is refused as well as a mix of both. The tag is
	// then detached, since its meaning is now in the data and it needs no operand; *arg moves on
	// to what follows.
	data->location_assigned = true;
	*arg = sieve_ast_arguments_detach(*arg, 1);
	return true;
}

/* The command */

static bool cmd_include_registered(struct sieve_validator *validator,
				   struct sieve_command_registration *cmd_reg)
{
	sieve_validator_register_tag(validator, cmd_reg, &include_personal_tag, 0);
	sieve_validator_register_tag(validator, cmd_reg, &include_global_tag, 0);
	return true;
}

static bool cmd_include_pre_validate(struct sieve_validator *validator ATTR_UNUSED,
				     struct sieve_command_context *cmd)
{
	// Comes from the pool of the syntax tree, because generation still reads it after validation
	// has ended. p_new clears the memory, so location_assigned starts as false and script as NULL.
	struct cmd_include_context_data *data =
		p_new(cmd->ast_node->ast->pool, struct cmd_include_context_data, 1);

	data->location = EXT_INCLUDE_LOCATION_PERSONAL;
	cmd->data = data;
	return true;
}

// Turns the name into a script object in the data. The tags have been handled by then, so
// data->location is final and decides the directory.
static bool cmd_include_validate(struct sieve_validator *validator,
				 struct sieve_command_context *cmd)
{
	struct sieve_ast_argument *arg = cmd->first_positional;
	struct cmd_include_context_data *data = (struct cmd_include_context_data *)cmd->data;
	unsigned int line = cmd->ast_node->source_line;

	if (!sieve_validate_positional_argument(validator, cmd, arg, "value", 1, SAAT_STRING) ||
	    !sieve_validator_argument_activate(validator, cmd, arg, false))
		return false;
	// Activation decides what kind of string this is, so the check has to follow it. The file is
	// looked up while compiling, when a string put together at run time has no value yet.
	if (arg->argument != &string_argument) {
		sieve_validator_error(validator, line,
				      "this Sieve implementation currently only supports a literal "
				      "string argument for the include command");
		return false;
	}

	const char *script_name = str_c(arg->_value.str);

	// The name becomes a file name within the directory, and a slash would let it lead elsewhere.
	// The same rule is applied again when a saved binary is opened.
	if (strchr(script_name, '/') != NULL) {
		sieve_validator_error(validator, line,
				      "include: '/' not allowed in script name (%s)",
				      str_sanitize(script_name, EXT_INCLUDE_MAX_NAME_LOG));
		return false;
	}

	const char *dir = ext_include_get_script_directory(data->location, script_name);

	if (dir == NULL) {
		sieve_validator_error(validator, line,
				      "include: specified location for included script '%s' is "
				      "unavailable (system logs should provide more information)",
				      str_sanitize(script_name, EXT_INCLUDE_MAX_NAME_LOG));
		return false;
	}

	struct sieve_script *script = sieve_script_create_in_directory(
		dir, script_name, sieve_validator_error_handler(validator), NULL);

	if (script == NULL)
		return false;
	// The tree is told about the script, and the data keeps it for generation. The name argument
	// is detached afterwards, because the operation refers to the script by its include id and not
	// by its name.
	ext_include_ast_link_included_script(cmd->ast_node->ast, script);
	data->script = script;
	(void)sieve_ast_arguments_detach(arg, 1);
	return true;
}

static bool cmd_include_generate(const struct sieve_codegen_env *cgenv,
				 struct sieve_command_context *cmd)
{
	struct cmd_include_context_data *data = (struct cmd_include_context_data *)cmd->data;
	const struct ext_include_script_info *included;

	// Has to come before the operation is emitted, since it supplies the entry whose id is
	// written. A failure returns before anything of this operation is emitted.
	if (!ext_include_generate_include(cgenv, cmd, data->location, data->script, &included))
		return false;
	(void)sieve_operation_emit_code(cgenv->sbin, &include_operation);
	(void)sieve_binary_emit_integer(cgenv->sbin, included->id);
	return true;
}

// pre_validate creates the data that the tags, validate and generate all rely on. Of the
// arguments, just the name is positional; the tags are optional.
const struct sieve_command cmd_include = {
	.identifier = "include",
	.type = SCT_COMMAND,
	.positional_arguments = 1,
	.subtests = 0,
	.block_allowed = false,
	.block_required = false,
	.registered = cmd_include_registered,
	.pre_validate = cmd_include_pre_validate,
	.validate = cmd_include_validate,
	.generate = cmd_include_generate
};

/* The operation */

static bool opc_include_dump(const struct sieve_operation *op ATTR_UNUSED,
			     const struct sieve_dumptime_env *denv, sieve_size_t *address)
{
	sieve_number_t include_id;

	sieve_code_dumpf(denv, "INCLUDE:");
	sieve_code_mark(denv);
	if (!sieve_binary_read_integer(denv->sbin, address, &include_id))
		return false;

	// Resolves the id through the binary's list of scripts. Ids start at 1, so 0 or one beyond the
	// number of scripts gives NULL and ends the dump as corrupt.
	const struct ext_include_script_info *info = ext_include_binary_script_get_included(
		ext_include_binary_get_context(denv->sbin), (unsigned int)include_id);

	if (info == NULL)
		return false;
	sieve_code_descend(denv);
	sieve_code_dumpf(denv, "script: %s [ID: %d, BLOCK: %d]", sieve_script_filename(info->script),
			 (int)include_id, info->block_id);
	return true;
}

// Reads the id and leaves the rest to ext_include_execute_include, whose result is passed on
// unchanged. The address already stands behind the operand by then, which is where the including
// script goes on.
static int opc_include_execute(const struct sieve_operation *op ATTR_UNUSED,
			       const struct sieve_runtime_env *renv, sieve_size_t *address)
{
	sieve_number_t include_id;

	if (!sieve_binary_read_integer(renv->sbin, address, &include_id)) {
		sieve_runtime_trace_error(renv, "invalid include-id operand");
		return -1;
	}
	return ext_include_execute_include(renv, (unsigned int)include_id);
}

const struct sieve_operation include_operation = {
	.mnemonic = "include",
	.extension = &include_extension,
	.code = 0,
	.dump = opc_include_dump,
	.execute = opc_include_execute
};
