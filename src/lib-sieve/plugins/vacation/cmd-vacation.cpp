// The vacation command: its tags, their validation (a literal :from must be a valid address;
// :days 0 counts as 1) and the VACATION code, which always carries a handle: the explicit one,
// or one built from the reason and the tags as written, so that changing any of them answers
// the senders again. Problems are reported through the validator.
#include "lib.h"
#include "str.h"
#include "str-sanitize.h"
#include "sieve-ast.h"
#include "sieve-validator.h"
#include "sieve-generator.h"
#include "sieve-code.h"
#include "sieve-commands.h"
#include "sieve-address.h"
#include "ext-vacation.h"

// Longer addresses are cut in messages.
#define CMD_VACATION_ADDRESS_MAX 128

// These texts fill the place of a tag that was not given when cmd_vacation_validate builds a
// handle, so leaving out a tag also yields a definite text. The :mime tag has no value of its own,
// so both of its states get one.
static const char _handle_empty_subject[] = "<default-subject>";
static const char _handle_empty_from[] = "<default-from>";
static const char _handle_mime_enabled[] = "<MIME>";
static const char _handle_mime_disabled[] = "<NO-MIME>";

// Validation-time data of one command, in the tree's pool.
struct cmd_vacation_context_data {
	// The from, subject and explicit handle pointers are not copies: they point into the strings
	// of the syntax tree. NULL means the tag was not given.
	const char *from;
	const char *subject;
	bool mime;
	const char *handle;
};

/* Tags */

// Detaches the tag so that its parameter takes its place; *arg ends on the parameter.
static bool cmd_vacation_tag_parameter(struct sieve_validator *validator,
				       struct sieve_ast_argument **arg,
				       struct sieve_command_context *cmd,
				       enum sieve_ast_argument_type req_type)
{
	// Saved first, because *arg moves on to the parameter while the check below still takes the
	// detached tag.
	struct sieve_ast_argument *tag = *arg;

	*arg = sieve_ast_arguments_detach(tag, 1);
	return sieve_validate_tag_parameter(validator, cmd, tag, *arg, req_type);
}

// After the helper, *arg is the number itself and no longer the tag. The number stays in the
// argument list to be generated, and *arg is left on the argument after it.
static bool cmd_vacation_validate_number_tag(struct sieve_validator *validator,
					     struct sieve_ast_argument **arg,
					     struct sieve_command_context *cmd)
{
	if (!cmd_vacation_tag_parameter(validator, arg, cmd, SAAT_NUMBER))
		return false;
	if ((*arg)->_value.number == 0)
		sieve_ast_argument_number_set(*arg, 1);
	*arg = (*arg)->next;
	return true;
}

// The list is checked for its type alone and gets no entry in the context, so it has no influence
// on a built handle.
static bool cmd_vacation_validate_stringlist_tag(struct sieve_validator *validator,
						 struct sieve_ast_argument **arg,
						 struct sieve_command_context *cmd)
{
	if (!cmd_vacation_tag_parameter(validator, arg, cmd, SAAT_STRING_LIST))
		return false;
	*arg = (*arg)->next;
	return true;
}

// Declared ahead so that the validator below can compare tag addresses before the definitions
// appear. A const object at file scope has internal linkage in C++ unless it is declared extern,
// so these lines also decide the linkage of the later definitions.
extern const struct sieve_argument vacation_from_tag;
extern const struct sieve_argument vacation_subject_tag;
extern const struct sieve_argument vacation_handle_tag;

static bool cmd_vacation_validate_from(struct sieve_validator *validator,
				       struct sieve_ast_argument *param)
{
	// Built at run time: checked when the command runs.
	if (param->argument != &string_argument)
		return true;

	bool valid;

	// Temporary strings of the check and the message are released at T_END. The result leaves
	// through valid, because a return inside the block would skip that release.
	T_BEGIN {
		const char *error;

		valid = sieve_address_validate(param->_value.str, &error);
		if (!valid) {
			sieve_validator_error(validator, param->source_line,
					      "specified :from address '%s' is invalid for "
					      "vacation action: %s",
					      str_sanitize(str_c(param->_value.str),
							   CMD_VACATION_ADDRESS_MAX),
					      error);
		}
	} T_END;
	return valid;
}

// Serves :from, :subject and :handle. The first two leave their parameter in the argument list as
// an optional operand, while :handle takes it out.
static bool cmd_vacation_validate_string_tag(struct sieve_validator *validator,
					     struct sieve_ast_argument **arg,
					     struct sieve_command_context *cmd)
{
	struct cmd_vacation_context_data *ctx_data =
		(struct cmd_vacation_context_data *)cmd->data;
	// Must be read before the helper replaces *arg with the parameter; afterwards nothing here
	// would tell which of the three tags was given.
	const struct sieve_argument *tag = (*arg)->argument;

	if (!cmd_vacation_tag_parameter(validator, arg, cmd, SAAT_STRING))
		return false;

	struct sieve_ast_argument *param = *arg;
	const char *text = str_c(param->_value.str);

	if (tag == &vacation_from_tag) {
		// Checked before the text is recorded, so a refused literal never reaches the context.
		if (!cmd_vacation_validate_from(validator, param))
			return false;
		ctx_data->from = text;
	} else if (tag == &vacation_subject_tag) {
		ctx_data->subject = text;
	} else {
		// A handle set here keeps cmd_vacation_validate from building one. The parameter leaves
		// the list because the handle is emitted as the trailing operand and not as an optional
		// one.
		ctx_data->handle = text;
		// Only its default form is generated.
		*arg = sieve_ast_arguments_detach(param, 1);
		return true;
	}
	*arg = param->next;
	return true;
}

static bool cmd_vacation_validate_mime_tag(struct sieve_validator *validator ATTR_UNUSED,
					   struct sieve_ast_argument **arg,
					   struct sieve_command_context *cmd)
{
	struct cmd_vacation_context_data *ctx_data =
		(struct cmd_vacation_context_data *)cmd->data;

	// There is no parameter to detach, so the tag itself stays in the list. The operation reads no
	// value after OPT_MIME and takes its presence as true.
	ctx_data->mime = true;
	*arg = (*arg)->next;
	return true;
}

const struct sieve_argument vacation_days_tag = {
	.identifier = "days",
	.validate = cmd_vacation_validate_number_tag
};

const struct sieve_argument vacation_subject_tag = {
	.identifier = "subject",
	.validate = cmd_vacation_validate_string_tag
};

const struct sieve_argument vacation_from_tag = {
	.identifier = "from",
	.validate = cmd_vacation_validate_string_tag
};

const struct sieve_argument vacation_addresses_tag = {
	.identifier = "addresses",
	.validate = cmd_vacation_validate_stringlist_tag
};

const struct sieve_argument vacation_mime_tag = {
	.identifier = "mime",
	.validate = cmd_vacation_validate_mime_tag
};

const struct sieve_argument vacation_handle_tag = {
	.identifier = "handle",
	.validate = cmd_vacation_validate_string_tag
};

/* The command */

static bool cmd_vacation_registered(struct sieve_validator *validator,
				    struct sieve_command_registration *cmd_reg)
{
	// The ids are the cases that the operation's dump and execute functions switch on, so a new
	// optional operand needs an id here and a case in both.
	sieve_validator_register_tag(validator, cmd_reg, &vacation_days_tag, OPT_DAYS);
	sieve_validator_register_tag(validator, cmd_reg, &vacation_subject_tag, OPT_SUBJECT);
	sieve_validator_register_tag(validator, cmd_reg, &vacation_from_tag, OPT_FROM);
	sieve_validator_register_tag(validator, cmd_reg, &vacation_addresses_tag, OPT_ADDRESSES);
	sieve_validator_register_tag(validator, cmd_reg, &vacation_mime_tag, OPT_MIME);
	// The value 0 equals OPT_END, which ends the list of optional operands. It is not emitted for
	// :handle, since tag and parameter are both detached during validation.
	sieve_validator_register_tag(validator, cmd_reg, &vacation_handle_tag, 0);
	return true;
}

static bool cmd_vacation_pre_validate(struct sieve_validator *validator,
				      struct sieve_command_context *cmd)
{
	pool_t pool = sieve_ast_pool(sieve_validator_ast(validator));

	// p_new returns zeroed memory, so each tag starts out as not given. The object must exist
	// before a tag validator runs, as those write through cmd->data without a check.
	cmd->data = p_new(pool, struct cmd_vacation_context_data, 1);
	return true;
}

static bool cmd_vacation_validate(struct sieve_validator *validator,
				  struct sieve_command_context *cmd)
{
	struct sieve_ast_argument *arg = cmd->first_positional;
	struct cmd_vacation_context_data *ctx_data =
		(struct cmd_vacation_context_data *)cmd->data;

	if (!sieve_validate_positional_argument(validator, cmd, arg, "reason", 1, SAAT_STRING) ||
	    !sieve_validator_argument_activate(validator, cmd, arg, false))
		return false;
	// The tags have to be validated by now, since their recorded values are used here. An explicit
	// handle is taken unchanged.
	if (ctx_data->handle == NULL) {
		pool_t pool = sieve_ast_pool(sieve_validator_ast(validator));

		// The parts are joined in a fixed order, whatever order the tags had in the script. A
		// reason "Away" with :subject "Hi" and no other tag gives "AwayHi<default-from><NO-MIME>".
		// The values of :days and :addresses are not part of it.
		ctx_data->handle = p_strconcat(pool, str_c(arg->_value.str),
					       ctx_data->subject != NULL ? ctx_data->subject :
					       _handle_empty_subject,
					       ctx_data->from != NULL ? ctx_data->from :
					       _handle_empty_from,
					       ctx_data->mime ? _handle_mime_enabled :
					       _handle_mime_disabled, NULL);
	}
	return true;
}

static bool cmd_vacation_generate(const struct sieve_codegen_env *cgenv,
				  struct sieve_command_context *cmd)
{
	// The order of emission is the order in which the operation reads: source line, optional
	// operands, reason, handle. Moving one of these calls means changing the dump and execute
	// functions as well.
	const struct cmd_vacation_context_data *ctx_data =
		(const struct cmd_vacation_context_data *)cmd->data;

	(void)sieve_operation_emit_code(cgenv->sbin, &vacation_operation);
	(void)sieve_code_source_line_emit(cgenv->sbin, cmd->ast_node->source_line);
	if (!sieve_generate_arguments(cgenv, cmd, NULL))
		return false;

	// The emitter takes a string_t, so the text is wrapped in a temporary one. The 128 is a
	// starting size and not a limit.
	string_t *handle = t_str_new(128);

	str_append(handle, ctx_data->handle);
	(void)sieve_opr_string_emit(cgenv->sbin, handle);
	return true;
}

// The callbacks build on each other through cmd->data: pre_validate creates the context, the tag
// validators fill it, validate completes the handle and generate writes it. The extern declaration
// in ext-vacation.h gives this const object external linkage, so that the extension can register
// it.
const struct sieve_command vacation_command = {
	.identifier = "vacation",
	.type = SCT_COMMAND,
	.positional_arguments = 1,
	.subtests = 0,
	.block_allowed = false,
	.block_required = false,
	.registered = cmd_vacation_registered,
	.pre_validate = cmd_vacation_pre_validate,
	.validate = cmd_vacation_validate,
	.generate = cmd_vacation_generate
};
