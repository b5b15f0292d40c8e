// The fileinto command: compiles to FILEINTO with the folder (and the side effects that tags of
// other extensions attach as optional operands) and adds a store action when it runs. Whether
// the folder exists or is a valid name is for the store action to find out when the result is
// executed; a store the result refuses fails the operation. Corrupt code gives -1.
#include "lib.h"
#include "str.h"
#include "str-sanitize.h"
#include "sieve-ast.h"
#include "sieve-validator.h"
#include "sieve-generator.h"
#include "sieve-code.h"
#include "sieve-dump.h"
#include "sieve-interpreter.h"
#include "sieve-actions.h"
#include "sieve-commands.h"
#include "ext-fileinto.h"

// Longer folder names are cut in traces.
#define EXT_FILEINTO_TRACE_FOLDER_MAX 64

static int ext_my_id = -1;

/* The command */

static bool cmd_fileinto_validate(struct sieve_validator *validator,
				  struct sieve_command_context *cmd)
{
	struct sieve_ast_argument *arg = cmd->first_positional;

	return sieve_validate_positional_argument(validator, cmd, arg, "folder", 1, SAAT_STRING) &&
		sieve_validator_argument_activate(validator, cmd, arg, false);
}

extern const struct sieve_operation fileinto_operation;

static bool cmd_fileinto_generate(const struct sieve_codegen_env *cgenv,
				  struct sieve_command_context *cmd)
{
	(void)sieve_operation_emit_code(cgenv->sbin, &fileinto_operation);
	(void)sieve_code_source_line_emit(cgenv->sbin, cmd->ast_node->source_line);
	return sieve_generate_arguments(cgenv, cmd, NULL);
}

static const struct sieve_command fileinto_command = {
	.identifier = "fileinto",
	.type = SCT_COMMAND,
	.positional_arguments = 1,
	.subtests = 0,
	.block_allowed = false,
	.block_required = false,
	.validate = cmd_fileinto_validate,
	.generate = cmd_fileinto_generate
};

/* The operation */

static bool ext_fileinto_operation_dump(const struct sieve_operation *op ATTR_UNUSED,
					const struct sieve_dumptime_env *denv,
					sieve_size_t *address)
{
	return sieve_action_operation_dump_head(denv, address, "FILEINTO") &&
		sieve_opr_string_dump(denv, address, "folder");
}

static int ext_fileinto_operation_execute(const struct sieve_operation *op ATTR_UNUSED,
					  const struct sieve_runtime_env *renv,
					  sieve_size_t *address)
{
	unsigned int source_line;
	struct sieve_side_effects_list *slist;
	string_t *folder;
	int ret = sieve_action_operation_read_head(renv, address, &source_line, &slist);

	if (ret <= 0)
		return ret;
	if (!sieve_opr_string_read(renv, address, &folder)) {
		sieve_runtime_trace_error(renv, "invalid folder operand");
		return -1;
	}
	sieve_runtime_trace(renv, "FILEINTO action (\"%s\")",
			    str_sanitize(str_c(folder), EXT_FILEINTO_TRACE_FOLDER_MAX));

	// a NUL would cut the name short on its way to the storage: another folder
	if (memchr(str_data(folder), '\0', str_len(folder)) != NULL) {
		sieve_runtime_error(renv, sieve_runtime_location(renv),
				    "specified folder name '%s' is invalid: it contains a NUL",
				    str_sanitize(str_c(folder), EXT_FILEINTO_TRACE_FOLDER_MAX));
		return 0;
	}
	ret = sieve_act_store_add_to_result(renv, slist, str_c(folder), source_line);
	return ret >= 0 ? 1 : 0;
}

const struct sieve_operation fileinto_operation = {
	.mnemonic = "FILEINTO",
	.extension = &fileinto_extension,
	.code = 0,
	.dump = ext_fileinto_operation_dump,
	.execute = ext_fileinto_operation_execute
};

/* The extension */

static bool ext_fileinto_load(int ext_id)
{
	ext_my_id = ext_id;
	return true;
}

static bool ext_fileinto_validator_load(struct sieve_validator *validator)
{
	sieve_validator_register_command(validator, &fileinto_command);
	return true;
}

const struct sieve_extension fileinto_extension = {
	.name = "fileinto",
	.id = &ext_my_id,
	.load = ext_fileinto_load,
	.validator_load = ext_fileinto_validator_load,
	.operations = SIEVE_EXT_DEFINE_OBJECT(fileinto_operation)
};
