// The require command: loads the capabilities it names at validation time and generates nothing.
// Every name is tried, also after one failed; each failure is reported by the validator.
#include "lib.h"
#include "sieve-ast.h"
#include "sieve-validator.h"
#include "sieve-commands.h"

static bool cmd_require_validate(struct sieve_validator *validator,
				 struct sieve_command_context *cmd)
{
	struct sieve_ast_node *node = cmd->ast_node;
	struct sieve_command_context *prev = sieve_command_prev_context(cmd);

	// The parent must be the script's root, which rules out a require inside an if block. The
	// preceding command, if there is one, must itself be a require: in the sequence require, keep,
	// require, the last one is rejected because it follows keep.
	if (node->parent == NULL || node->parent->type != SAT_ROOT ||
	    (prev != NULL && prev->command != &cmd_require)) {
		sieve_validator_error(validator, node->source_line,
				      "require commands can only be placed at top level "
				      "at the beginning of the file");
		return false;
	}

	struct sieve_ast_argument *arg = cmd->first_positional;

	switch (arg->type) {
	case SAAT_STRING:
		return sieve_validator_extension_load(validator, cmd, arg->_value.str) != NULL;
	case SAAT_STRING_LIST: {
		// Turns false at the first name that fails and stays so, whatever loads later. An empty
		// list, whose strlist may be NULL, loads nothing and succeeds.
		bool result = true;

		for (struct sieve_ast_argument *item = arg->_value.strlist == NULL ? NULL :
			     arg->_value.strlist->head;
		     item != NULL; item = item->next) {
			if (sieve_validator_extension_load(validator, cmd, item->_value.str) == NULL)
				result = false;
		}
		return result;
	}
	// The argument's type is checked nowhere else in this function, so other types, such as a
	// number, end here.
	default:
		sieve_validator_error(validator, arg->source_line,
				      "the require command accepts a single string or string list "
				      "argument, but %s was found",
				      sieve_ast_argument_type_name(arg->type));
		return false;
	}
}

const struct sieve_command cmd_require = {
	.identifier = "require",
	.type = SCT_COMMAND,
	.positional_arguments = 1,
	.subtests = 0,
	.block_allowed = false,
	.block_required = false,
	.validate = cmd_require_validate
};
