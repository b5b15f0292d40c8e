// Flag lists and the machinery the imap4flags commands share. A flag list is one text of flags
// separated by spaces; lists only ever receive valid flags, each once (compared ignoring ASCII
// case). Validation errors go to the validator; corrupt operands give -1 with a trace line.
#include "lib.h"
#include "str.h"
#include "str-sanitize.h"
#include "sieve-ast.h"
#include "sieve-validator.h"
#include "sieve-generator.h"
#include "sieve-code.h"
#include "sieve-dump.h"
#include "sieve-code-dumper.h"
#include "sieve-interpreter.h"
#include "sieve-result.h"
#include "ext-variables.h"
#include "ext-variables-common.h"
#include "ext-imapflags-common.h"

#include <strings.h>

/* Flag lists */

void ext_imapflags_iter_init(struct ext_imapflags_iter *iter, string_t *flags_list)
{
	// The iterator keeps a pointer to the list, not a copy, so the list must outlive the walk, and
	// edits to it show up in the next step.
	iter->flags_list = flags_list;
	iter->offset = 0;
	iter->last = 0;
}

// Skips spaces, then takes everything up to the next space. For "  a b" the first call returns "a"
// and leaves last at 2 and offset at 3; the second returns "b". Only the space character separates
// flags, and runs of spaces never yield an empty flag.
const char *ext_imapflags_iter_get_flag(struct ext_imapflags_iter *iter)
{
	// Length and data are fetched anew on each call because the list may have been shortened since
	// the last one.
	const size_t len = str_len(iter->flags_list);
	const char *data = str_c(iter->flags_list);
	size_t pos = iter->offset;

	while (pos < len && data[pos] == ' ')
		pos++;
	if (pos >= len)
		return NULL;

	const size_t start = pos;

	while (pos < len && data[pos] != ' ')
		pos++;
	iter->last = (unsigned int)start;
	iter->offset = (unsigned int)pos;
	// The copy keeps the returned flag intact when the list is edited afterwards.
	return t_strndup(data + start, pos - start);
}

// Removes the flag iter returned last together with one neighbouring space; the walk goes on
// where it began.
static void ext_imapflags_iter_delete_last(struct ext_imapflags_iter *iter)
{
	const size_t len = str_len(iter->flags_list);
	size_t start = iter->last;
	size_t end = iter->offset;

	// Taking one space along keeps the list free of doubled or trailing spaces. From "a b c",
	// removing "b" deletes positions 2 and 3 and gives "a c" with the walk going on at 2; removing
	// "c" from the end takes the space before it and gives "a b".
	if (end < len)
		end++;
	else if (start > 0)
		start--;
	str_delete(iter->flags_list, start, end - start);
	iter->offset = (unsigned int)start;
}

// Any flag without a leading backslash counts as a keyword and passes here; whether a mailbox
// accepts it is only checked when the message is stored. With a backslash, only the five listed
// names pass, in any case, so "\Seen" is valid and "\Recent" is not.
bool flag_is_valid(const char *flag)
{
	static const char *const system_flags[] = {
		"\\ANSWERED", "\\FLAGGED", "\\DELETED", "\\SEEN", "\\DRAFT"
	};

	if (*flag != '\\')
		return true;
	for (const char *system_flag : system_flags) {
		if (strcasecmp(flag, system_flag) == 0)
			return true;
	}
	return false;
}

// Compares whole flags rather than searching the text, so "foo" is not found in a list that holds
// only "foobar".
static bool flags_list_has_flag(string_t *flags_list, const char *flag)
{
	struct ext_imapflags_iter iter;
	const char *listed;

	ext_imapflags_iter_init(&iter, flags_list);
	while ((listed = ext_imapflags_iter_get_flag(&iter)) != NULL) {
		if (strcasecmp(listed, flag) == 0)
			return true;
	}
	return false;
}

// Each flag is checked against the list as it grows, so repeats within flags are dropped as well.
// Adding "\seen foo \Bogus foo" to "\Seen" gives "\Seen foo": the spelling already listed stays,
// and the invalid flag is skipped without a message.
void flags_list_add_flags(string_t *flags_list, string_t *flags)
{
	struct ext_imapflags_iter iter;
	const char *flag;

	ext_imapflags_iter_init(&iter, flags);
	while ((flag = ext_imapflags_iter_get_flag(&iter)) != NULL) {
		if (!flag_is_valid(flag) || flags_list_has_flag(flags_list, flag))
			continue;
		// The space goes in front of a flag only when something precedes it, so a list never
		// starts or ends with a space added here.
		if (str_len(flags_list) > 0)
			str_append_c(flags_list, ' ');
		str_append(flags_list, flag);
	}
}

void flags_list_set_flags(string_t *flags_list, string_t *flags)
{
	// The list is emptied before flags is read, so the two must be different strings; passing the
	// same one would leave nothing to add.
	str_truncate(flags_list, 0);
	flags_list_add_flags(flags_list, flags);
}

// For each given flag the whole list is walked again, and the walk goes on after a match. That
// matters for variables, which may hold repeats: removing "A" from "a B a" first gives "B a" and
// then "B". As the list is edited during the walk, flags must be a separate string.
static void flags_list_remove_flags(string_t *flags_list, string_t *flags)
{
	struct ext_imapflags_iter flags_iter;
	const char *flag;

	ext_imapflags_iter_init(&flags_iter, flags);
	while ((flag = ext_imapflags_iter_get_flag(&flags_iter)) != NULL) {
		struct ext_imapflags_iter list_iter;
		const char *listed;

		ext_imapflags_iter_init(&list_iter, flags_list);
		while ((listed = ext_imapflags_iter_get_flag(&list_iter)) != NULL) {
			if (strcasecmp(listed, flag) == 0)
				ext_imapflags_iter_delete_last(&list_iter);
		}
	}
}

/* The internal list and the variables */

struct ext_imapflags_result_context {
	// Allocated from the result's pool, so it lives as long as the result and is not freed here.
	string_t *internal_flags;
};

// Creates the list on first use and stores it with the result under this extension. Later calls
// return the same string, which is how the commands' edits reach the flags side effect.
static string_t *ext_imapflags_get_internal_flags(struct sieve_result *result)
{
	struct ext_imapflags_result_context *rctx =
		(struct ext_imapflags_result_context *)
		sieve_result_extension_get_context(result, &imapflags_extension);

	if (rctx == NULL) {
		pool_t pool = sieve_result_pool(result);

		rctx = p_new(pool, struct ext_imapflags_result_context, 1);
		rctx->internal_flags = str_new(pool, 32);
		sieve_result_extension_set_context(result, &imapflags_extension, rctx);
	}
	return rctx->internal_flags;
}

// A NULL storage selects the internal list and is not an error; NULL is returned only when the
// variable cannot be had for writing.
static string_t *ext_imapflags_get_target(const struct sieve_runtime_env *renv,
					  struct sieve_variable_storage *storage,
					  unsigned int var_index)
{
	string_t *target;

	if (storage == NULL)
		return ext_imapflags_get_internal_flags(renv->result);
	if (!sieve_variable_get_modifiable(storage, var_index, &target))
		return NULL;
	return target;
}

// The one place where set, add and remove resolve their target, so all three share the same result
// codes. The edit works on the target string in place, and nothing is changed when the target
// cannot be resolved.
static int ext_imapflags_edit_target(const struct sieve_runtime_env *renv,
				     struct sieve_variable_storage *storage, unsigned int var_index,
				     string_t *flags,
				     void (*edit)(string_t *flags_list, string_t *flags))
{
	string_t *target = ext_imapflags_get_target(renv, storage, var_index);

	if (target == NULL)
		return -1;
	edit(target, flags);
	return 1;
}

int ext_imapflags_set_flags(const struct sieve_runtime_env *renv,
			    struct sieve_variable_storage *storage, unsigned int var_index,
			    string_t *flags)
{
	return ext_imapflags_edit_target(renv, storage, var_index, flags, flags_list_set_flags);
}

int ext_imapflags_add_flags(const struct sieve_runtime_env *renv,
			    struct sieve_variable_storage *storage, unsigned int var_index,
			    string_t *flags)
{
	return ext_imapflags_edit_target(renv, storage, var_index, flags, flags_list_add_flags);
}

int ext_imapflags_remove_flags(const struct sieve_runtime_env *renv,
			       struct sieve_variable_storage *storage, unsigned int var_index,
			       string_t *flags)
{
	return ext_imapflags_edit_target(renv, storage, var_index, flags,
					 flags_list_remove_flags);
}

// On success the text belongs to the list and is not a copy, so a later edit of that list may
// invalidate it. On failure flags_r is left untouched.
int ext_imapflags_get_flags_string(const struct sieve_runtime_env *renv,
				   struct sieve_variable_storage *storage, unsigned int var_index,
				   const char **flags_r)
{
	string_t *flags;

	if (storage == NULL) {
		flags = ext_imapflags_get_internal_flags(renv->result);
	} else if (!sieve_variable_get(storage, var_index, &flags)) {
		return -1;
	}
	*flags_r = flags == NULL ? "" : str_c(flags);
	return 1;
}

void ext_imapflags_get_flags_init(struct ext_imapflags_iter *iter,
				  const struct sieve_runtime_env *renv, string_t *flags_list)
{
	if (flags_list == NULL) {
		ext_imapflags_iter_init(iter, ext_imapflags_get_internal_flags(renv->result));
		return;
	}

	// Variables can hold any text, so the walk uses a cleaned copy and leaves the variable as it
	// is: "a A \Bogus b" is walked as "a", "b". The internal list needs no such copy because flags
	// enter it only through flags_list_add_flags. The copy is on the data stack, so the iterator
	// must not outlive the current stack frame.
	string_t *normalised = t_str_new(str_len(flags_list) + 1);

	flags_list_set_flags(normalised, flags_list);
	ext_imapflags_iter_init(iter, normalised);
}

// Takes the result alone, for side effect callbacks, which are handed no runtime environment when
// they print or execute.
void ext_imapflags_get_implicit_flags_init(struct ext_imapflags_iter *iter,
					   struct sieve_result *result)
{
	ext_imapflags_iter_init(iter, ext_imapflags_get_internal_flags(result));
}

/* Validation */

void ext_imapflags_attach_flags_tag(struct sieve_validator *validator, const char *command)
{
	sieve_validator_register_external_tag(validator, &tag_flags, command,
					      SIEVE_OPT_SIDE_EFFECT);
}

static bool ext_imapflags_is_string_or_list(const struct sieve_ast_argument *arg)
{
	return arg->type == SAAT_STRING || arg->type == SAAT_STRING_LIST;
}

// Accepts a lone flag list, or a variable name followed by a flag list. The checks run from the
// argument count to the types to activation, and the first error ends validation, so the later
// steps can rely on the argument types.
bool ext_imapflags_command_validate(struct sieve_validator *validator,
				    struct sieve_command_context *cmd)
{
	struct sieve_ast_argument *arg = cmd->first_positional;
	const char *identifier = cmd->command->identifier;
	const char *type_name = sieve_command_type_name(cmd->command);
	const bool is_test = cmd->command->type == SCT_TEST;

	if (arg == NULL) {
		sieve_validator_error(validator, cmd->ast_node->source_line,
				      "the %s %s expects at least one argument, but none was found",
				      identifier, type_name);
		return false;
	}
	if (!ext_imapflags_is_string_or_list(arg)) {
		sieve_validator_error(validator, arg->source_line,
				      "the %s %s expects either a string (variable name) or a "
				      "string-list (list of flags) as first argument, but %s was found",
				      identifier, type_name, sieve_ast_argument_type_name(arg->type));
		return false;
	}

	// With one argument the first is itself the flag list; the branch below moves this on to the
	// second when there are two.
	struct sieve_ast_argument *flags_arg = arg;

	if (arg->next != NULL) {
		// A command changes exactly one variable, so a list of names is refused; a test only reads
		// and may name several.
		if (!is_test && arg->type != SAAT_STRING) {
			sieve_validator_error(validator, arg->source_line,
					      "if a second argument is specified for the %s %s, the "
					      "first must be a string (variable name), but %s was found",
					      identifier, type_name,
					      sieve_ast_argument_type_name(arg->type));
			return false;
		}
		if (!sieve_ext_variables_is_active(validator)) {
			sieve_validator_error(validator, arg->source_line,
					      "the %s %s accepts a variable name only when the "
					      "variables extension is active",
					      identifier, type_name);
			return false;
		}
		// The last argument is true for commands, which modify the variable, and false for tests.
		if (!sieve_variable_argument_activate(validator, cmd, arg, !is_test))
			return false;

		flags_arg = arg->next;
		if (!ext_imapflags_is_string_or_list(flags_arg)) {
			sieve_validator_error(validator, flags_arg->source_line,
					      "the %s %s expects a string list (list of flags) as second "
					      "argument when two arguments are specified, but %s was found",
					      identifier, type_name,
					      sieve_ast_argument_type_name(flags_arg->type));
			return false;
		}
	}

	if (!sieve_validator_argument_activate(validator, cmd, flags_arg, false))
		return false;

	// A constant list is checked now; lists built at run time drop invalid flags silently.
	if (!is_test && flags_arg->type == SAAT_STRING &&
	    flags_arg->argument == &string_argument) {
		// Only a single constant string is looked at, not the strings of a list. An invalid flag
		// gives a warning and validation still succeeds, since adding flags skips it at run time.
		struct ext_imapflags_iter iter;
		const char *flag;

		ext_imapflags_iter_init(&iter, flags_arg->_value.str);
		while ((flag = ext_imapflags_iter_get_flag(&iter)) != NULL) {
			if (!flag_is_valid(flag)) {
				sieve_validator_warning(validator, flags_arg->source_line,
							"IMAP flag '%s' specified for the %s command "
							"is invalid and will be ignored (only first "
							"invalid is reported)",
							str_sanitize(flag, 64), identifier);
				break;
			}
		}
	}
	return true;
}

/* Operands */

int ext_imapflags_command_operands_read(const struct sieve_runtime_env *renv,
					sieve_size_t *address,
					struct sieve_coded_stringlist **flag_list_r,
					struct sieve_variable_storage **storage_r,
					unsigned int *var_index_r)
{
	// Reading the operand moves the address on, but the string-list reader below also needs the
	// place where the operand began.
	const sieve_size_t op_address = *address;
	const struct sieve_operand *operand = sieve_operand_read(renv->sbin, address);

	if (operand == NULL) {
		sieve_runtime_trace_error(renv, "invalid operand");
		return -1;
	}
	// The type of the first operand tells the two forms apart: a variable operand means a target
	// variable with the flag list after it, and a string or string list is the flag list itself.
	if (operand == &variable_operand) {
		if (!sieve_variable_operand_read_data(renv, operand, address, storage_r,
						      var_index_r)) {
			sieve_runtime_trace_error(renv, "invalid variable operand");
			return -1;
		}
		*flag_list_r = sieve_opr_stringlist_read(renv, address);
		if (*flag_list_r == NULL) {
			sieve_runtime_trace_error(renv, "invalid flag-list operand");
			return -1;
		}
		return 1;
	}
	// The operand has already been read to find its type, so only its data is read here. The NULL
	// storage then directs every edit to the internal list.
	if (operand->opr_class == &string_class || operand->opr_class == &stringlist_class) {
		*storage_r = NULL;
		*var_index_r = 0;
		*flag_list_r = sieve_opr_stringlist_read_data(renv, operand, op_address, address);
		if (*flag_list_r == NULL) {
			sieve_runtime_trace_error(renv, "invalid flag-list operand");
			return -1;
		}
		return 1;
	}
	sieve_runtime_trace_error(renv, "unexpected operand '%s'", operand->name);
	return -1;
}

bool ext_imapflags_command_operands_dump(const struct sieve_dumptime_env *denv,
					 sieve_size_t *address)
{
	// The first operand is read only to learn which form follows; the address is then set back
	// because the dump functions read the operand again themselves.
	const sieve_size_t op_address = *address;
	const struct sieve_operand *operand = sieve_operand_read(denv->sbin, address);

	if (operand == NULL)
		return false;
	*address = op_address;
	if (operand == &variable_operand) {
		return sieve_opr_string_dump(denv, address, "variable name") &&
			sieve_opr_stringlist_dump(denv, address, "list of flags");
	}
	return sieve_opr_stringlist_dump(denv, address, "list of flags");
}

// Prints the mnemonic and then the operands one level deeper, in the same order in which execution
// reads them.
bool ext_imapflags_command_operation_dump(const struct sieve_operation *op,
					  const struct sieve_dumptime_env *denv,
					  sieve_size_t *address)
{
	sieve_code_dumpf(denv, "%s", op->mnemonic);
	sieve_code_descend(denv);
	return ext_imapflags_command_operands_dump(denv, address);
}

// Writes the operation code first and the operands after it, in one of the two forms that
// ext_imapflags_command_operands_read tells apart.
bool ext_imapflags_command_generate(const struct sieve_codegen_env *cgenv,
				    struct sieve_command_context *cmd,
				    const struct sieve_operation *op)
{
	(void)sieve_operation_emit_code(cgenv->sbin, op);

	// A lone flag list made of one variable would be written as a bare variable operand,
	// which reads as the variable form; a list of one keeps the two forms apart.
	struct sieve_ast_argument *arg = cmd->first_positional;
	// Becomes the single element of a lone flag list: the string itself, or the head of a list of
	// one. A lone list with no element or with several gives NULL.
	struct sieve_ast_argument *item = arg;

	if (arg->next == NULL && arg->type == SAAT_STRING_LIST)
		item = arg->_value.strlist->len == 1 ? arg->_value.strlist->head : NULL;
	if (arg->next != NULL || item == NULL || item->argument == &string_argument)
		return sieve_generate_arguments(cgenv, cmd, NULL);

	// Only a lone element that is not a constant string gets here. A flag list of just "${x}" is
	// written as a list holding one variable, so at run time its contents are taken as flags and x
	// is not taken as the target.
	void *list_context;

	sieve_opr_stringlist_emit_start(cgenv->sbin, 1, &list_context);
	if (!sieve_generate_argument(cgenv, item, cmd))
		return false;
	sieve_opr_stringlist_emit_end(cgenv->sbin, list_context);
	return true;
}

// Returns 1 once the list is used up and -1 on corrupt code or an invalid variable. Items are
// applied as they are read, so those before a failing one have already taken effect.
int ext_imapflags_command_execute(const struct sieve_operation *op,
				  const struct sieve_runtime_env *renv, sieve_size_t *address,
				  ext_imapflags_apply_t *apply, bool clear_first,
				  const char *item_error)
{
	struct sieve_coded_stringlist *flag_list;
	struct sieve_variable_storage *storage;
	unsigned int var_index;
	int ret = ext_imapflags_command_operands_read(renv, address, &flag_list, &storage,
						      &var_index);

	if (ret <= 0)
		return ret;
	sieve_runtime_trace(renv, "%s command", op->mnemonic);

	// The clearing is a step of its own because apply is called once per item: setting with each
	// item would keep only the last.
	if (clear_first) {
		string_t *none = t_str_new(1);

		if (ext_imapflags_set_flags(renv, storage, var_index, none) < 0)
			return -1;
	}

	string_t *item = NULL;

	for (;;) {
		if (!sieve_coded_stringlist_next_item(flag_list, &item)) {
			sieve_runtime_trace_error(renv, "%s", item_error);
			return -1;
		}
		if (item == NULL)
			return 1;
		if (apply(renv, storage, var_index, item) < 0)
			return -1;
	}
}
