// The set command: a variable, a value and modifier tags applied in descending precedence.
// Two modifiers of equal precedence are refused at compile time; at run time unreadable code
// gives -1 with a trace line and a failing modifier 0, neither assigning anything.
#include "lib.h"
#include "str.h"
#include "array.h"
#include "sieve-ast.h"
#include "sieve-commands.h"
#include "sieve-validator.h"
#include "sieve-generator.h"
#include "sieve-binary.h"
#include "sieve-code.h"
#include "sieve-dump.h"
#include "sieve-code-dumper.h"
#include "sieve-interpreter.h"
#include "sieve-objects.h"
#include "ext-variables-common.h"

// State of one set command during compilation, kept in cmd->data. Pre-validation creates it, each
// modifier tag inserts its modifier at the sorted place, and generation writes the list behind the
// name and the value. The operation later reads name, value, a count and that many modifiers, and
// applies them in stored order without looking at precedence again.
struct cmd_set_context {
	// Strictly descending by precedence. tag_modifier_validate relies on this order and keeps it.
	ARRAY(const struct sieve_variables_modifier *) modifiers;
};

/* Modifier tags */

static bool tag_modifier_is_instance_of(struct sieve_validator *validator,
					struct sieve_command_context *cmd ATTR_UNUSED,
					struct sieve_ast_argument *arg)
{
	// One registered tag stands for all modifiers: the name written in the script is looked up,
	// and a tag that names no modifier is not claimed.
	const struct sieve_variables_modifier *modf =
		ext_variables_modifier_find(validator, arg->_value.tag);

	if (modf == NULL)
		return false;
	// Kept for tag_modifier_validate, which then needs no second lookup. The cast drops const
	// because the context is a plain pointer; the modifier is not changed through it.
	arg->context = (void *)modf;
	return true;
}

static bool tag_modifier_validate(struct sieve_validator *validator,
				  struct sieve_ast_argument **arg,
				  struct sieve_command_context *cmd)
{
	struct cmd_set_context *sctx = (struct cmd_set_context *)cmd->data;
	const struct sieve_variables_modifier *modf =
		(const struct sieve_variables_modifier *)(*arg)->context;
	unsigned int count, i;
	const struct sieve_variables_modifier *const *mods =
		array_get(&sctx->modifiers, &count);

	// Finds the insertion place from the front. With 40 and 20 stored, a new 30 passes the 40,
	// stops at the 20 and goes in at index 1, giving 40, 30, 20. A modifier given twice is refused
	// too, as it equals itself.
	for (i = 0; i < count; i++) {
		if (mods[i]->precedence == modf->precedence) {
			sieve_validator_error(validator, (*arg)->source_line,
					      "modifiers :%s and :%s specified for the set "
					      "command conflict having equal precedence",
					      mods[i]->object.identifier,
					      modf->object.identifier);
			return false;
		}
		// Stopping here misses no conflict: everything behind is smaller still, so an equal
		// precedence would have been met already.
		if (mods[i]->precedence < modf->precedence)
			break;
	}
	// The array may move its storage on insertion, so mods must not be used after this. The tag is
	// then detached, which leaves the name and the value to be generated as arguments.
	array_insert(&sctx->modifiers, i, &modf, 1);
	*arg = sieve_ast_arguments_detach(*arg, 1);
	return true;
}

static const struct sieve_argument modifier_tag = {
	.identifier = "MODIFIER",
	.is_instance_of = tag_modifier_is_instance_of,
	.validate = tag_modifier_validate
};

/* The command */

static bool cmd_set_registered(struct sieve_validator *validator,
			       struct sieve_command_registration *cmd_reg)
{
	// The id 0 is not used for an operand, because validated modifier tags leave the argument
	// list.
	sieve_validator_register_tag(validator, cmd_reg, &modifier_tag, 0);
	return true;
}

static bool cmd_set_pre_validate(struct sieve_validator *validator ATTR_UNUSED,
				 struct sieve_command_context *cmd)
{
	pool_t pool = sieve_ast_pool(cmd->ast_node->ast);
	struct cmd_set_context *sctx = p_new(pool, struct cmd_set_context, 1);

	// Has to happen before the first tag is validated, which reads the array at once. The 4 is a
	// starting size.
	array_create(&sctx->modifiers, pool, 4);
	cmd->data = sctx;
	return true;
}

static bool cmd_set_validate(struct sieve_validator *validator, struct sieve_command_context *cmd)
{
	struct sieve_ast_argument *arg = cmd->first_positional;

	// The name is activated as a variable and not as a string, because the operation reads its
	// first operand as a storage and an index to assign to.
	if (!sieve_validate_positional_argument(validator, cmd, arg, "name", 1, SAAT_STRING) ||
	    !sieve_variable_argument_activate(validator, cmd, arg, true))
		return false;
	arg = arg->next;
	return sieve_validate_positional_argument(validator, cmd, arg, "value", 2, SAAT_STRING) &&
		sieve_validator_argument_activate(validator, cmd, arg, false);
}

static bool cmd_set_generate(const struct sieve_codegen_env *cgenv,
			     struct sieve_command_context *cmd)
{
	struct cmd_set_context *sctx = (struct cmd_set_context *)cmd->data;

	(void)sieve_operation_emit_code(cgenv->sbin, &cmd_set_operation);
	if (!sieve_generate_arguments(cgenv, cmd, NULL))
		return false;

	// The modifiers follow the arguments as a one-byte count and that many objects. The reader has
	// no end mark to look for, so the count must match what is emitted.
	unsigned int count;
	const struct sieve_variables_modifier *const *mods = array_get(&sctx->modifiers, &count);

	(void)sieve_binary_emit_byte(cgenv->sbin, (unsigned char)count);
	// Emitted in list order, which makes the highest precedence run first.
	for (unsigned int i = 0; i < count; i++)
		sieve_opr_object_emit(cgenv->sbin, &mods[i]->object);
	return true;
}

const struct sieve_command cmd_set = {
	.identifier = "set",
	.type = SCT_COMMAND,
	.positional_arguments = 2,
	.subtests = 0,
	.block_allowed = false,
	.block_required = false,
	.registered = cmd_set_registered,
	.pre_validate = cmd_set_pre_validate,
	.validate = cmd_set_validate,
	.generate = cmd_set_generate
};

/* The operation */

static bool cmd_set_operation_dump(const struct sieve_operation *op ATTR_UNUSED,
				   const struct sieve_dumptime_env *denv, sieve_size_t *address)
{
	// Follows the layout of cmd_set_generate: variable, value, count, modifiers. Both this
	// function and cmd_set_operation_execute must change with it.
	unsigned int count;

	sieve_code_dumpf(denv, "SET");
	sieve_code_descend(denv);
	if (!sieve_opr_string_dump(denv, address, "variable") ||
	    !sieve_opr_string_dump(denv, address, "value") ||
	    !sieve_binary_read_byte(denv->sbin, address, &count))
		return false;
	for (unsigned int i = 0; i < count; i++) {
		if (!sieve_opr_object_dump(denv, &ext_variables_modifier_operand_class, address,
					   NULL))
			return false;
	}
	return true;
}

// Shortens the string in place, so it is meant for the result of a modifier and not for the value
// read from the code.
static void _cut_value(string_t *value)
{
	if (str_len(value) > SIEVE_VARIABLES_MAX_VARIABLE_SIZE)
		str_truncate(value, SIEVE_VARIABLES_MAX_VARIABLE_SIZE);
}

static int cmd_set_operation_execute(const struct sieve_operation *op ATTR_UNUSED,
				     const struct sieve_runtime_env *renv, sieve_size_t *address)
{
	struct sieve_variable_storage *storage;
	unsigned int var_index, mdfs;
	string_t *value;
	// Holds 1 while all goes well, 0 after a failing modifier and -1 after an error. The block
	// below reports through it, since a return from inside would leave the data stack frame open.
	int ret = 1;

	if (!sieve_variable_operand_read(renv, address, &storage, &var_index)) {
		sieve_runtime_trace_error(renv, "invalid variable operand");
		return -1;
	}
	if (!sieve_opr_string_read(renv, address, &value)) {
		sieve_runtime_trace_error(renv, "invalid string operand");
		return -1;
	}
	if (!sieve_binary_read_byte(renv->sbin, address, &mdfs)) {
		sieve_runtime_trace_error(renv, "invalid modifier count");
		return -1;
	}
	sieve_runtime_trace(renv, "SET action");

	T_BEGIN {
		// The value may be the variable's own string: it is only read from here on.
		const string_t *current = value;

		if (str_len(current) > SIEVE_VARIABLES_MAX_VARIABLE_SIZE) {
			// An overlong value is cut in a copy, because truncating it in place could change the
			// variable it was read from.
			string_t *cut = t_str_new(SIEVE_VARIABLES_MAX_VARIABLE_SIZE);

			buffer_append(cut, str_data(current), SIEVE_VARIABLES_MAX_VARIABLE_SIZE);
			current = cut;
		}
		for (unsigned int i = 0; i < mdfs && ret > 0; i++) {
			// Each modifier is read just before it is applied, so the loop ends at the first one
			// that cannot be read or fails, and the rest stay unread.
			const struct sieve_variables_modifier *modf =
				(const struct sieve_variables_modifier *)
				sieve_opr_object_read(renv, &ext_variables_modifier_operand_class,
						      address);
			string_t *new_value;

			if (modf == NULL) {
				sieve_runtime_trace_error(renv, "invalid modifier operand");
				ret = -1;
			} else if (!modf->modify(current, &new_value)) {
				ret = 0;
			} else {
				// Cut after each step, as a modifier can return more than it was given; the next
				// one then starts within the limit. The assignment takes place before T_END, while
				// the temporary strings still exist.
				_cut_value(new_value);
				current = new_value;
			}
		}
		if (ret > 0 && !sieve_variable_assign(storage, var_index, current))
			ret = -1;
	} T_END;
	return ret;
}

const struct sieve_operation cmd_set_operation = {
	.mnemonic = "SET",
	.extension = &variables_extension,
	.code = EXT_VARIABLES_OPERATION_SET,
	.dump = cmd_set_operation_dump,
	.execute = cmd_set_operation_execute
};
