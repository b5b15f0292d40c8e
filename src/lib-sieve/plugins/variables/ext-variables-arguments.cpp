// The arguments that carry variables: a variable, a match value, and a string with ${...}
// substitutions split into literal parts and references. Every refusal is reported with
// sieve_validator_error at the argument's line and fails the command; incomplete forms stay
// literal text.
#include "lib.h"
#include "str.h"
#include "array.h"
#include "str-sanitize.h"
#include "sieve-ast.h"
#include "sieve-commands.h"
#include "sieve-validator.h"
#include "sieve-generator.h"
#include "ext-variables-common.h"

/* Variable and match-value arguments */

static bool arg_variable_generate(const struct sieve_codegen_env *cgenv,
				  struct sieve_ast_argument *arg,
				  struct sieve_command_context *cmd ATTR_UNUSED)
{
	// The context is set by _make_variable_argument() during validation, so an argument that was
	// never activated has none and generation fails instead of emitting a reference to nothing.
	const struct sieve_variable *var = (const struct sieve_variable *)arg->context;

	if (var == NULL)
		return false;
	ext_variables_opr_variable_emit(cgenv->sbin, var);
	return true;
}

const struct sieve_argument variable_argument = {
	.identifier = "@variable",
	.generate = arg_variable_generate
};

// Unlike a variable, whose struct belongs to its scope, a match value has only a number, so the
// context points to a stored copy of the index.
static bool arg_match_value_generate(const struct sieve_codegen_env *cgenv,
				     struct sieve_ast_argument *arg,
				     struct sieve_command_context *cmd ATTR_UNUSED)
{
	const unsigned int *index = (const unsigned int *)arg->context;

	if (index == NULL)
		return false;
	ext_variables_opr_match_value_emit(cgenv->sbin, *index);
	return true;
}

const struct sieve_argument match_value_argument = {
	.identifier = "@match_value",
	.generate = arg_match_value_generate
};

static void _make_variable_argument(struct sieve_ast_argument *arg, struct sieve_variable *var)
{
	arg->argument = &variable_argument;
	arg->context = var;
}

// The index is copied into the tree's pool because the generator dereferences it long after the
// parsed name on the data stack has gone.
static void _make_match_value_argument(struct sieve_ast_argument *arg, unsigned int index)
{
	unsigned int *ctx = p_new(sieve_ast_pool(arg->ast), unsigned int, 1);

	*ctx = index;
	arg->argument = &match_value_argument;
	arg->context = ctx;
}

// A one-element reference resolved: a variable of the main scope (declared when new) or a
// match value of at most 32; false after reporting.
static bool _resolve_reference(struct sieve_validator *validator,
			       struct sieve_ast_argument *arg,
			       const struct ext_variable_name *elem,
			       struct sieve_ast_argument *target)
{
	if (elem->num_variable == -1) {
		const char *identifier = str_c(elem->identifier);
		// Asking with declare set makes the first mention of a name create it, whether it is read
		// or assigned. NULL comes back only for the first name beyond the limit; later ones get
		// the scope's placeholder and resolve here without a second message.
		struct sieve_variable *var =
			ext_variables_validator_get_variable(validator, identifier, true);

		if (var == NULL) {
			sieve_validator_error(validator, arg->source_line,
					      "(implicit) declaration of new variable '%s' exceeds "
					      "the limit (max variables: %u)",
					      identifier, SIEVE_VARIABLES_MAX_SCOPE_SIZE);
			return false;
		}
		_make_variable_argument(target, var);
		return true;
	}
	// This has to be tested before the cast below: -2 would turn into a huge unsigned number, and
	// the message would print that number instead of the text of the name.
	if (elem->num_variable == EXT_VARIABLE_NUM_OVERFLOW) {
		sieve_validator_error(validator, arg->source_line,
				      "match value index %s out of range (max: %u)",
				      str_c(elem->identifier), SIEVE_VARIABLES_MAX_MATCH_INDEX);
		return false;
	}
	if ((unsigned int)elem->num_variable > SIEVE_VARIABLES_MAX_MATCH_INDEX) {
		sieve_validator_error(validator, arg->source_line,
				      "match value index %u out of range (max: %u)",
				      (unsigned int)elem->num_variable,
				      SIEVE_VARIABLES_MAX_MATCH_INDEX);
		return false;
	}
	// An index equal to the limit is still accepted. Whether that match value exists is not known
	// here; only the number is checked.
	_make_match_value_argument(target, (unsigned int)elem->num_variable);
	return true;
}

// Takes the whole string as one bare variable name, without "${" and "}", and turns the argument
// itself into a reference. Nothing parsed in the data stack frame leaves it: the variable lives in
// its scope and an index is copied to the tree's pool.
static bool _activate_string(struct sieve_validator *validator, struct sieve_ast_argument *arg,
			     bool assignment)
{
	const char *text = (const char *)str_data(arg->_value.str);
	// The end comes from the string's length, so the parser is bounded by it and not by a NUL
	// byte.
	const char *p = text, *end = text + str_len(arg->_value.str);
	bool result = false;

	T_BEGIN {
		ARRAY_TYPE(ext_variable_name) vname;

		array_create(&vname, pool_datastack_create(), 2);

		int nelements = ext_variable_name_parse(&vname, &p, end);
		const struct ext_variable_name *first =
			nelements > 0 ? array_idx(&vname, 0) : NULL;

		if (nelements <= 0 || p != end) {
			// A valid name followed by other text is refused as well, because the parser must have
			// consumed everything up to the end. The text is sanitized since it may hold arbitrary
			// bytes.
			sieve_validator_error(validator, arg->source_line,
					      "invalid variable name '%s'",
					      str_sanitize(str_c(arg->_value.str), 80));
		} else if (nelements > 1) {
			sieve_validator_error(validator, arg->source_line,
					      "cannot %s to variable in unknown namespace '%s'",
					      assignment ? "assign" : "refer",
					      str_c(first->identifier));
		} else if (first->num_variable != -1 && assignment) {
			sieve_validator_error(validator, arg->source_line,
					      "cannot assign to match variable");
		} else {
			// The argument is both the source of the line number for errors and the target, so it
			// is rewritten in place.
			result = _resolve_reference(validator, arg, first, arg);
		}
	} T_END;
	return result;
}

bool sieve_variable_argument_activate(struct sieve_validator *validator,
				      struct sieve_command_context *cmd ATTR_UNUSED,
				      struct sieve_ast_argument *arg, bool assignment)
{
	switch (arg->type) {
	case SAAT_STRING:
		return _activate_string(validator, arg, assignment);
	case SAAT_STRING_LIST:
		// Only a single string can name the target of an assignment; a list here is a mistake of
		// the calling code, not of the script.
		i_assert(!assignment);
		if (arg->_value.strlist != NULL) {
			for (struct sieve_ast_argument *item = arg->_value.strlist->head;
			     item != NULL; item = item->next) {
				// Stops at the first bad item. Items before it have already been turned into
				// references, so a list that failed must not be generated.
				if (!_activate_string(validator, item, false))
					return false;
			}
		}
		arg->argument = &string_list_argument;
		return true;
	default:
		return false;
	}
}

/* Strings with substitutions */

enum substitution_state {
	// Outside any substitution, looking for the next '$'.
	SUBST_STATE_TEXT = 0,
	// A '$' was read and mark points to it; only a '{' directly behind it opens a substitution.
	SUBST_STATE_DOLLAR,
	// The "${" was read and the name parser runs next.
	SUBST_STATE_OPEN,
	// A name was parsed and p is behind it; only a '}' here completes the substitution.
	SUBST_STATE_NAME
};

// Literal text [start, end) as an element that generates as a plain string.
static bool _add_literal(struct sieve_validator *validator, struct sieve_command_context *cmd,
			 struct sieve_ast_argument *arg, struct sieve_ast_arg_list *list,
			 const char *start, const char *end)
{
	// An empty piece adds no element. This keeps "${a}" at one element and "${a}${b}" at two.
	if (start >= end)
		return true;

	struct sieve_ast_argument *strarg = sieve_ast_argument_create(arg->ast, arg->source_line);
	string_t *str = str_new(sieve_ast_pool(arg->ast), (size_t)(end - start));

	buffer_append(str, start, (size_t)(end - start));
	strarg->type = SAAT_STRING;
	strarg->_value.str = str;
	// The piece goes to the overridden string argument and not back to
	// arg_variable_string_validate(), so literal text such as an unclosed "${a" is not scanned for
	// substitutions again.
	return sieve_ast_arg_list_add(list, strarg) &&
		sieve_validator_argument_activate_super(validator, cmd, strarg, false);
}

static bool arg_variable_string_validate(struct sieve_validator *validator,
					 struct sieve_ast_argument **argp,
					 struct sieve_command_context *cmd)
{
	struct sieve_ast_argument *arg = *argp;
	bool constant = validator->current_defarg_constant;
	struct sieve_ast_arg_list *list = NULL;
	bool result = true;

	T_BEGIN {
		const char *text = (const char *)str_data(arg->_value.str);
		const char *p = text, *end = text + str_len(arg->_value.str);
		const char *mark = text, *literal = text;
		enum substitution_state state = SUBST_STATE_TEXT;
		ARRAY_TYPE(ext_variable_name) vname;
		int nelements = 0;

		array_create(&vname, pool_datastack_create(), 2);
		while (result && p < end) {
			// The loop only moves pointers over the string. [literal, mark) is the text not yet
			// added to the list, and a form that turns out incomplete simply stays inside that
			// range.
			switch (state) {
			case SUBST_STATE_TEXT:
				if (*p == '$') {
					mark = p;
					state = SUBST_STATE_DOLLAR;
				}
				p++;
				break;
			case SUBST_STATE_DOLLAR:
				// Without a '{' the character is not consumed, so it may be a '$' that opens a
				// substitution itself. "$${a}" thus gives the literal "$" and a reference to a.
				state = SUBST_STATE_TEXT;
				if (*p == '{') {
					state = SUBST_STATE_OPEN;
					p++;
				}
				break;
			case SUBST_STATE_OPEN:
				nelements = ext_variable_name_parse(&vname, &p, end);
				state = nelements < 0 ? SUBST_STATE_TEXT : SUBST_STATE_NAME;
				break;
			case SUBST_STATE_NAME: {
				// When the '}' is missing, scanning goes on at the same character and literal is
				// left alone. In "${a${b}" the name ends before the second '$', which then sets
				// mark to 3, giving the literal "${a" and a reference to b.
				state = SUBST_STATE_TEXT;
				if (*p != '}')
					break;
				// The list is created by the first complete substitution, so a NULL list after the
				// loop means a plain string.
				if (list == NULL)
					list = sieve_ast_arg_list_create(sieve_ast_pool(arg->ast));
				// The text before the reference is added first because the order of the list is
				// the order of the generated parts.
				if (!_add_literal(validator, cmd, arg, list, literal, mark)) {
					result = false;
					// This break leaves only the switch; the loop ends because its condition tests
					// result.
					break;
				}

				const struct ext_variable_name *first = array_idx(&vname, 0);

				if (nelements > 1) {
					sieve_validator_error(validator, arg->source_line,
							      "referring to variable in unknown "
							      "namespace '%s'",
							      str_c(first->identifier));
					result = false;
					break;
				}

				// The reference becomes an element of its own with an empty string as value;
				// _resolve_reference() then gives it the argument and context that generate it.
				struct sieve_ast_argument *ref =
					sieve_ast_argument_create(arg->ast, arg->source_line);

				ref->type = SAAT_STRING;
				ref->_value.str = str_new(sieve_ast_pool(arg->ast), 1);
				result = _resolve_reference(validator, arg, first, ref) &&
					sieve_ast_arg_list_add(list, ref);
				// Steps over the '}', which p still points to, so the next literal starts behind
				// it.
				p++;
				literal = p;
				break;
			}
			}
		}
		if (result && list != NULL)
			result = _add_literal(validator, cmd, arg, list, literal, end);
	} T_END;

	if (!result)
		return false;
	// A string without substitutions is handled as if this argument did not exist, with the
	// caller's constant flag passed on. The pieces of a substituted string are activated with
	// false instead.
	if (list == NULL)
		return sieve_validator_argument_activate_super(validator, cmd, arg, constant);
	// The generator takes the parts from here; the list holds at least one reference.
	arg->context = list;
	return true;
}

static bool arg_variable_string_generate(const struct sieve_codegen_env *cgenv,
					 struct sieve_ast_argument *arg,
					 struct sieve_command_context *cmd)
{
	struct sieve_ast_arg_list *list = (struct sieve_ast_arg_list *)arg->context;

	if (list == NULL || list->len == 0)
		return false;
	// A single part needs no enclosing operand: "${a}" generates exactly what the bare variable
	// would.
	if (list->len == 1)
		return sieve_generate_argument(cgenv, list->head, cmd);

	// The count goes first so that a reader knows how many operands follow. "x${a}y" writes 3,
	// then "x", the reference and "y".
	ext_variables_opr_variable_string_emit(cgenv->sbin, list->len);
	for (struct sieve_ast_argument *elem = list->head; elem != NULL; elem = elem->next) {
		if (!sieve_generate_argument(cgenv, elem, cmd))
			return false;
	}
	return true;
}

const struct sieve_argument variable_string_argument = {
	.identifier = "@variable-string",
	.validate = arg_variable_string_validate,
	.generate = arg_variable_string_generate
};
