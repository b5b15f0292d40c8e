// The validation pass over a parsed script. Every problem is reported through the error handler at
// the script and line of the offending node and makes the pass fail; the pass goes on with the
// next command while the handler allows more errors. Names reported as unknown are registered
// with placeholder definitions, so each is reported once per validator.
#include "lib.h"
#include "str.h"
#include "str-sanitize.h"
#include "array.h"
#include "hash.h"
#include "sieve-error.h"
#include "sieve-script.h"
#include "sieve-ast.h"
#include "sieve-extensions.h"
#include "sieve-commands.h"
#include "sieve-objects.h"
#include "sieve-validator.h"

#include <cstdarg>

// Walks the syntax tree depth first from the root's commands: a node's name is looked up in a
// case-insensitive table of core and extension commands, then its arguments, sub-tests, block and
// hooks are checked, and then its nested tests and commands. The table, the tag lists, the
// argument defaults and the extension slots live in the validator's pool and can change during the
// walk, so later nodes see what earlier ones registered. A failure is returned upwards as false,
// while the error handler decides whether further nodes are still visited.
#define SIEVE_MAX_CAPABILITY_NAME_LEN 128

// Registered under a name reported as unknown, so that it is not reported again.
static bool unknown_command_validate(struct sieve_validator *validator ATTR_UNUSED,
				     struct sieve_command_context *cmd ATTR_UNUSED)
{
	i_unreached();
}

// Recognised by its address: sieve_validate_command returns as soon as a lookup yields this
// object, before a hook is called, so its validate is not reached.
static const struct sieve_command unknown_command = {
	.identifier = "",
	.type = SCT_NONE,
	.positional_arguments = 0,
	.subtests = 0,
	.block_allowed = false,
	.block_required = false,
	.validate = unknown_command_validate
};

static bool unknown_tag_validate(struct sieve_validator *validator ATTR_UNUSED,
				 struct sieve_ast_argument **arg ATTR_UNUSED,
				 struct sieve_command_context *cmd ATTR_UNUSED)
{
	i_unreached();
}

// One object serves for each unknown tag, because the name to match is kept in the registration
// that points here. The argument loop compares the address and fails without a message.
static const struct sieve_argument _unknown_tag = {
	.identifier = "",
	.validate = unknown_tag_validate
};

// Has to ignore case just as strcase_hash does; otherwise "KEEP" would find the right bucket but
// not the entry for "keep".
static int sieve_command_name_cmp(const void *p1, const void *p2)
{
	return strcasecmp((const char *)p1, (const char *)p2);
}

/* Messages */

static void sieve_validator_report(struct sieve_validator *validator, unsigned int source_line,
				   void (*report)(struct sieve_error_handler *, const char *,
						  const char *, va_list),
				   const char *fmt, va_list args) ATTR_FORMAT(4, 0);

// The three public message functions differ in the reporter they pass. The location string is
// built inside the frame, so repeated messages do not pile up on the data stack.
static void sieve_validator_report(struct sieve_validator *validator, unsigned int source_line,
				   void (*report)(struct sieve_error_handler *, const char *,
						  const char *, va_list),
				   const char *fmt, va_list args)
{
	T_BEGIN {
		report(validator->ehandler,
		       sieve_error_script_location(validator->script, source_line), fmt, args);
	} T_END;
}

void sieve_validator_error(struct sieve_validator *validator, unsigned int source_line,
			   const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	sieve_validator_report(validator, source_line, sieve_verror, fmt, args);
	va_end(args);
}

void sieve_validator_warning(struct sieve_validator *validator, unsigned int source_line,
			     const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	sieve_validator_report(validator, source_line, sieve_vwarning, fmt, args);
	va_end(args);
}

void sieve_validator_critical(struct sieve_validator *validator, unsigned int source_line,
			      const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	sieve_validator_report(validator, source_line, sieve_vcritical, fmt, args);
	va_end(args);
}

/* Life */

struct sieve_validator *sieve_validator_create(struct sieve_ast *ast,
					       struct sieve_error_handler *ehandler)
{
	pool_t pool = pool_alloconly_create("sieve_validator", 4096);
	struct sieve_validator *validator = p_new(pool, struct sieve_validator, 1);

	validator->pool = pool;
	validator->ehandler = ehandler;
	sieve_error_handler_ref(ehandler);
	validator->ast = ast;
	sieve_ast_ref(ast);
	// No separate reference is taken on the script; it comes from the AST, whose reference is held
	// until the validator is freed.
	validator->script = sieve_ast_script(ast);

	// Both string kinds start with the same object. sieve_validator_argument_activate compares its
	// address to tell whether the constant kind has been overridden.
	validator->default_arguments[SAT_NUMBER].argument = &number_argument;
	validator->default_arguments[SAT_CONST_STRING].argument = &string_argument;
	validator->default_arguments[SAT_VAR_STRING].argument = &string_argument;
	validator->default_arguments[SAT_STRING_LIST].argument = &string_list_argument;

	// Indexed by extension id. It must exist before the load hooks below run, since they may store
	// registrations or contexts in it.
	array_create(&validator->extensions, pool, sieve_extensions_get_count() + 1);
	validator->commands = hash_create(pool, pool, 0, strcase_hash, sieve_command_name_cmp);

	// Core names go in before the extensions load, so an extension that registers the same name
	// replaces the core command and not the other way round.
	for (unsigned int i = 0; i < sieve_core_commands_count; i++)
		sieve_validator_register_command(validator, sieve_core_commands[i]);
	for (unsigned int i = 0; i < sieve_core_tests_count; i++)
		sieve_validator_register_command(validator, sieve_core_tests[i]);

	for (unsigned int i = 0; i < sieve_preloaded_extensions_count; i++) {
		const struct sieve_extension *ext = sieve_core_extensions[i];

		// A failing preload does not stop the creation of the validator.
		if (ext->validator_load != NULL)
			(void)ext->validator_load(validator);
	}
	return validator;
}

void sieve_validator_free(struct sieve_validator **_validator)
{
	struct sieve_validator *validator = *_validator;
	unsigned int count;
	// The slots lie in the validator's pool, which is released last, so they stay readable for the
	// loop below. The free hooks run after the command table, the AST and the handler have been
	// released and must not depend on them.
	const struct sieve_validator_extension_reg *regs =
		array_get(&validator->extensions, &count);

	hash_destroy(&validator->commands);
	sieve_ast_unref(&validator->ast);
	sieve_error_handler_unref(&validator->ehandler);

	for (unsigned int i = 0; i < count; i++) {
		// A slot may be untouched or hold just a context, so both pointers are checked.
		if (regs[i].val_ext != NULL && regs[i].val_ext->free != NULL)
			regs[i].val_ext->free(validator, regs[i].context);
	}

	pool_unref(&validator->pool);
	*_validator = NULL;
}

pool_t sieve_validator_pool(struct sieve_validator *validator)
{
	return validator->pool;
}

struct sieve_error_handler *sieve_validator_error_handler(struct sieve_validator *validator)
{
	return validator->ehandler;
}

struct sieve_ast *sieve_validator_ast(struct sieve_validator *validator)
{
	return validator->ast;
}

struct sieve_script *sieve_validator_script(struct sieve_validator *validator)
{
	return validator->script;
}

/* Registering commands and tags */

static struct sieve_command_registration *
sieve_validator_command_registration(struct sieve_validator *validator, const char *name)
{
	// A missing entry is created with no command and no tags, which lets an extension attach a tag
	// to a command that is registered later. The key is copied into the pool because the table may
	// outlive the caller's string.
	struct sieve_command_registration *cmd_reg =
		(struct sieve_command_registration *)hash_lookup(validator->commands, name);

	if (cmd_reg == NULL) {
		cmd_reg = p_new(validator->pool, struct sieve_command_registration, 1);
		hash_insert(validator->commands, p_strdup(validator->pool, name), cmd_reg);
	}
	return cmd_reg;
}

void sieve_validator_register_command(struct sieve_validator *validator,
				      const struct sieve_command *command)
{
	struct sieve_command_registration *cmd_reg =
		sieve_validator_command_registration(validator, command->identifier);

	// A later registration of the same name replaces the command but keeps the tags already
	// attached to the entry.
	cmd_reg->command = command;
	// The hook receives the entry so that the command can attach its own tags to it; its result is
	// ignored.
	if (command->registered != NULL)
		(void)command->registered(validator, cmd_reg);
}

// The array stores pointers, so a registration stays at its address when the array grows. The
// identifier is not copied and must live as long as the validator, which is why the unknown-tag
// case passes a pool copy.
static void sieve_validator_tag_append(struct sieve_validator *validator,
				       ARRAY_TYPE(sieve_tag_registration) *tags,
				       const struct sieve_argument *tag, const char *identifier,
				       int id_code)
{
	struct sieve_tag_registration *reg = p_new(validator->pool, struct sieve_tag_registration, 1);

	reg->tag = tag;
	reg->identifier = identifier;
	reg->id_code = id_code;
	if (!array_is_created(tags))
		array_create(tags, validator->pool, 4);
	array_append(tags, &reg, 1);
}

void sieve_validator_register_tag(struct sieve_validator *validator,
				  struct sieve_command_registration *cmd_reg,
				  const struct sieve_argument *tag, int id_code)
{
	// A tag with is_instance_of is matched by that hook instead of by its name, so one tag object
	// can stand for several written names.
	if (tag->is_instance_of != NULL) {
		sieve_validator_tag_append(validator, &cmd_reg->instanced_tags, tag,
					   tag->identifier, id_code);
	} else {
		sieve_validator_tag_append(validator, &cmd_reg->normal_tags, tag,
					   tag->identifier, id_code);
	}
}

void sieve_validator_register_external_tag(struct sieve_validator *validator,
					   const struct sieve_argument *tag, const char *command,
					   int id_code)
{
	// Uses the lookup that creates missing entries, so it makes no difference whether the command
	// is registered before or after this call.
	sieve_validator_register_tag(validator,
				     sieve_validator_command_registration(validator, command),
				     tag, id_code);
}

void sieve_validator_register_persistent_tag(struct sieve_validator *validator,
					     const struct sieve_argument *tag,
					     const char *command)
{
	// Skipped without the hook, because sieve_validate_command_arguments calls it unchecked.
	// Persistent tags are kept in a list of their own that is not searched for written tags.
	if (tag->validate_persistent == NULL)
		return;
	sieve_validator_tag_append(validator,
				   &sieve_validator_command_registration(validator, command)
					    ->persistent_tags,
				   tag, tag->identifier, -1);
}

const struct sieve_command *sieve_validator_find_command(struct sieve_validator *validator,
							 const char *command)
{
	struct sieve_command_registration *cmd_reg =
		(struct sieve_command_registration *)hash_lookup(validator->commands, command);

	// Is also NULL for a name that has had tags attached but no command registered yet.
	return cmd_reg == NULL ? NULL : cmd_reg->command;
}

static const struct sieve_tag_registration *
sieve_validator_find_tag_registration(struct sieve_validator *validator,
				      struct sieve_command_context *cmd,
				      struct sieve_ast_argument *arg)
{
	struct sieve_command_registration *cmd_reg = cmd->cmd_reg;
	unsigned int count;

	// Names are tried before instances, and within each list the first registration that matches
	// wins.
	if (array_is_created(&cmd_reg->normal_tags)) {
		struct sieve_tag_registration *const *regs =
			array_get(&cmd_reg->normal_tags, &count);

		for (unsigned int i = 0; i < count; i++) {
			if (strcasecmp(regs[i]->identifier, arg->_value.tag) == 0)
				return regs[i];
		}
	}
	if (array_is_created(&cmd_reg->instanced_tags)) {
		struct sieve_tag_registration *const *regs =
			array_get(&cmd_reg->instanced_tags, &count);

		for (unsigned int i = 0; i < count; i++) {
			if (regs[i]->tag->is_instance_of(validator, cmd, arg))
				return regs[i];
		}
	}
	return NULL;
}

const struct sieve_argument *sieve_validator_find_tag(struct sieve_validator *validator,
						      struct sieve_command_context *cmd,
						      struct sieve_ast_argument *arg,
						      int *id_code_r)
{
	// A miss gives NULL and code 0. Since 0 can be a registered code as well, callers have to test
	// the pointer.
	const struct sieve_tag_registration *reg =
		sieve_validator_find_tag_registration(validator, cmd, arg);

	*id_code_r = reg == NULL ? 0 : reg->id_code;
	return reg == NULL ? NULL : reg->tag;
}

/* Arguments */

void sieve_validator_argument_override(struct sieve_validator *validator,
				       enum sieve_argument_type type,
				       const struct sieve_argument *argument)
{
	// Pushes onto a chain: the slot itself stays in place and its old content, with its own
	// overrides link, moves to a pool record. Overriding A with B and then with C leaves C in the
	// slot, followed by B and A.
	struct sieve_default_argument *defarg = &validator->default_arguments[type];

	if (defarg->argument != NULL) {
		struct sieve_default_argument *overridden =
			p_new(validator->pool, struct sieve_default_argument, 1);

		*overridden = *defarg;
		defarg->overrides = overridden;
	}
	defarg->argument = argument;
}

static bool sieve_validator_argument_default_activate(struct sieve_validator *validator,
						      struct sieve_command_context *cmd,
						      struct sieve_default_argument *defarg,
						      struct sieve_ast_argument *arg)
{
	// Restored on the way out, so that a hook which activates another argument finds its own link
	// again afterwards and can still call sieve_validator_argument_activate_super.
	struct sieve_default_argument *prev_defarg = validator->current_defarg;
	bool result = true;

	validator->current_defarg = defarg;
	// Set before the hook runs, so the hook can replace it; sieve_validate_command_context later
	// calls validate_context on the final object.
	arg->argument = defarg->argument;
	// An argument without this hook is accepted. The hook gets the address of the local pointer,
	// so a change of that pointer does not reach the callers.
	if (defarg->argument->validate != NULL)
		result = defarg->argument->validate(validator, &arg, cmd);
	validator->current_defarg = prev_defarg;
	return result;
}

bool sieve_validator_argument_activate(struct sieve_validator *validator,
				       struct sieve_command_context *cmd,
				       struct sieve_ast_argument *arg, bool constant)
{
	enum sieve_argument_type type;

	// Only numbers, strings and string lists have a default. Tags and other types fail here
	// without a message.
	switch (arg->type) {
	case SAAT_NUMBER:
		type = SAT_NUMBER;
		break;
	case SAAT_STRING:
		type = SAT_CONST_STRING;
		break;
	case SAAT_STRING_LIST:
		type = SAT_STRING_LIST;
		break;
	default:
		return false;
	}
	// A non-constant string goes to the variable-string slot at once if the constant slot still
	// holds the plain string argument. If that slot was overridden, the override goes first and
	// can reach the variable slot through sieve_validator_argument_activate_super.
	if (!constant && validator->default_arguments[type].argument == &string_argument)
		type = SAT_VAR_STRING;

	validator->current_defarg_type = type;
	validator->current_defarg_constant = constant;
	return sieve_validator_argument_default_activate(validator, cmd,
							 &validator->default_arguments[type], arg);
}

bool sieve_validator_argument_activate_super(struct sieve_validator *validator,
					     struct sieve_command_context *cmd,
					     struct sieve_ast_argument *arg, bool constant)
{
	// Meant to be called from the validate hook of an overriding argument: current_defarg is the
	// link being validated, and the one it replaced is tried next.
	struct sieve_default_argument *defarg = validator->current_defarg == NULL ? NULL :
		validator->current_defarg->overrides;

	// Nothing lies beneath, or no activation is under way; the caller gets false and no message.
	if (defarg == NULL)
		return false;

	// The plain string argument ends the constant chain. With override O on constant strings, a
	// non-constant string first reaches O; O's call here finds string_argument beneath and moves
	// on to the top of the variable-string slot, so overrides registered there get their turn too.
	if (defarg->argument == &string_argument) {
		switch (validator->current_defarg_type) {
		case SAT_CONST_STRING:
			if (!constant) {
				validator->current_defarg_type = SAT_VAR_STRING;
				defarg = &validator->default_arguments[SAT_VAR_STRING];
			}
			break;
		case SAT_VAR_STRING:
			break;
		default:
			return false;
		}
	}
	return sieve_validator_argument_default_activate(validator, cmd, defarg, arg);
}

// A single string passes where a list is required, but a list does not pass where a string is
// required.
static bool sieve_argument_type_meets(enum sieve_ast_argument_type found,
				      enum sieve_ast_argument_type required)
{
	return found == required || (required == SAAT_STRING_LIST && found == SAAT_STRING);
}

bool sieve_validate_positional_argument(struct sieve_validator *validator,
					struct sieve_command_context *cmd,
					struct sieve_ast_argument *arg, const char *arg_name,
					unsigned int arg_pos,
					enum sieve_ast_argument_type req_type)
{
	// Checks the type alone. Unlike sieve_validate_tag_parameter, it leaves the activation of the
	// argument to the caller.
	if (sieve_argument_type_meets(arg->type, req_type))
		return true;

	sieve_validator_error(validator, arg->source_line,
			      "the %s %s expects %s as argument %d (%s), but %s was found",
			      cmd->command->identifier, sieve_command_type_name(cmd->command),
			      sieve_ast_argument_type_name(req_type), arg_pos, arg_name,
			      sieve_ast_argument_type_name(arg->type));
	return false;
}

bool sieve_validate_tag_parameter(struct sieve_validator *validator,
				  struct sieve_command_context *cmd,
				  struct sieve_ast_argument *tag,
				  struct sieve_ast_argument *param,
				  enum sieve_ast_argument_type req_type)
{
	// param is NULL when nothing follows the tag; the message then uses the tag's line and
	// SAAT_NONE as the type found.
	if (param == NULL || !sieve_argument_type_meets(param->type, req_type)) {
		sieve_validator_error(validator, param == NULL ? tag->source_line :
				      param->source_line,
				      "the :%s tag for the %s %s requires %s as parameter, "
				      "but %s was found",
				      tag->argument != NULL ? tag->argument->identifier :
				      tag->_value.tag,
				      cmd->command->identifier,
				      sieve_command_type_name(cmd->command),
				      sieve_ast_argument_type_name(req_type),
				      sieve_ast_argument_type_name(param == NULL ? SAAT_NONE :
								   param->type));
		return false;
	}
	// The parameter takes over the tag's code, so the duplicate check can still find it in the
	// argument list if the tag itself has been detached.
	param->arg_id_code = tag->arg_id_code;
	// Activated as non-constant, so the parameter may go through the variable-string arguments.
	return sieve_validator_argument_activate(validator, cmd, param, false);
}

/* Extensions */

static struct sieve_validator_extension_reg *
sieve_validator_extension_reg(struct sieve_validator *validator,
			      const struct sieve_extension *ext)
{
	// The id is stored behind a pointer; a missing pointer and a negative number both mean that
	// the extension has no slot.
	int ext_id = ext->id == NULL ? -1 : *ext->id;

	if (ext_id < 0 || (unsigned int)ext_id >= sieve_extensions_get_count())
		return NULL;
	// May extend the array up to this id, so slot pointers obtained earlier can become stale.
	return array_idx_modifiable(&validator->extensions, (unsigned int)ext_id);
}

const struct sieve_extension *sieve_validator_extension_load(struct sieve_validator *validator,
							     struct sieve_command_context *cmd,
							     const string_t *ext_name)
{
	unsigned int line = cmd->ast_node->source_line;
	const char *name = t_strndup(str_data(ext_name), str_len(ext_name));

	// A name of 128 bytes is still looked up; one of 129 is refused before the lookup and
	// shortened in the message.
	if (str_len(ext_name) > SIEVE_MAX_CAPABILITY_NAME_LEN) {
		sieve_validator_error(validator, line,
				      "unsupported sieve capability '%s' (name is impossibly long)",
				      str_sanitize(name, SIEVE_MAX_CAPABILITY_NAME_LEN));
		return NULL;
	}

	const struct sieve_extension *ext = sieve_extension_get_by_name(name);

	if (ext == NULL) {
		sieve_validator_error(validator, line, "unsupported sieve capability '%s'",
				      str_sanitize(name, SIEVE_MAX_CAPABILITY_NAME_LEN));
		return NULL;
	}
	// Without an id there is no slot to remember a load in, so the extension is returned without
	// being linked or loaded here.
	if (ext->id == NULL)
		return ext;

	struct sieve_validator_extension_reg *reg = sieve_validator_extension_reg(validator, ext);
	// Requiring an extension a second time succeeds without running its load hook again.
	if (reg != NULL && reg->loaded)
		return ext;
	sieve_ast_extension_link(validator->ast, ext);
	if (ext->validator_load != NULL && !ext->validator_load(validator)) {
		sieve_validator_error(validator, line, "failed to load sieve capability '%s'",
				      ext->name);
		return NULL;
	}
	// found again after the load's own registration, which may have grown the array
	reg = sieve_validator_extension_reg(validator, ext);
	// Marked after a successful load only, so a capability that failed is tried and reported again
	// when it is requested once more.
	if (reg != NULL)
		reg->loaded = true;
	return ext;
}

void sieve_validator_extension_register(struct sieve_validator *validator,
					const struct sieve_validator_extension *val_ext,
					void *context)
{
	struct sieve_validator_extension_reg *reg =
		sieve_validator_extension_reg(validator, val_ext->ext);

	if (reg == NULL)
		return;
	// Both fields are overwritten, so a context set earlier for this extension is dropped from the
	// slot.
	reg->val_ext = val_ext;
	reg->context = context;
}

void sieve_validator_extension_set_context(struct sieve_validator *validator,
					   const struct sieve_extension *ext, void *context)
{
	struct sieve_validator_extension_reg *reg = sieve_validator_extension_reg(validator, ext);

	// Leaves val_ext alone: a context stored without a registered val_ext gets no free call when
	// the validator ends.
	if (reg != NULL)
		reg->context = context;
}

void *sieve_validator_extension_get_context(struct sieve_validator *validator,
					    const struct sieve_extension *ext)
{
	int ext_id = ext->id == NULL ? -1 : *ext->id;

	// Compared with the present length of the array and not with the number of extensions, because
	// reading must not create slots. An id beyond the end simply has no context yet.
	if (ext_id < 0 || (unsigned int)ext_id >= array_count(&validator->extensions))
		return NULL;
	return array_idx(&validator->extensions, (unsigned int)ext_id)->context;
}

/* Object registries */

struct sieve_validator_object_registry *
sieve_validator_object_registry_create(struct sieve_validator *validator)
{
	struct sieve_validator_object_registry *regs =
		p_new(validator->pool, struct sieve_validator_object_registry, 1);

	regs->validator = validator;
	array_create(&regs->registrations, validator->pool, 4);
	return regs;
}

struct sieve_validator_object_registry *
sieve_validator_object_registry_init(struct sieve_validator *validator,
				     const struct sieve_extension *ext)
{
	struct sieve_validator_object_registry *regs =
		sieve_validator_object_registry_create(validator);

	// The registry takes the extension's single context slot, so another context set for the same
	// extension would replace it.
	sieve_validator_extension_set_context(validator, ext, regs);
	return regs;
}

struct sieve_validator_object_registry *
sieve_validator_object_registry_get(struct sieve_validator *validator,
				    const struct sieve_extension *ext)
{
	// The cast holds only for an extension whose context was stored by
	// sieve_validator_object_registry_init; with no context the result is NULL.
	return (struct sieve_validator_object_registry *)
		sieve_validator_extension_get_context(validator, ext);
}

void sieve_validator_object_registry_add(struct sieve_validator_object_registry *regs,
					 const struct sieve_object *object)
{
	// Keeps the pointer and not a copy, so the object must outlive the registry. Duplicates are
	// not checked; the search below returns the one added first.
	array_append(&regs->registrations, &object, 1);
}

const struct sieve_object *
sieve_validator_object_registry_find(struct sieve_validator_object_registry *regs,
				     const char *identifier)
{
	unsigned int count;
	const struct sieve_object *const *objs = array_get(&regs->registrations, &count);

	for (unsigned int i = 0; i < count; i++) {
		if (strcasecmp(objs[i]->identifier, identifier) == 0)
			return objs[i];
	}
	return NULL;
}

/* Validation */

static bool sieve_validate_block(struct sieve_validator *validator,
				 struct sieve_ast_node *block);
// Declared ahead because commands and lists validate each other recursively.
static bool sieve_validate_command(struct sieve_validator *validator,
				   struct sieve_ast_node *node);

static bool sieve_validator_more_errors(struct sieve_validator *validator)
{
	return sieve_errors_more_allowed(validator->ehandler);
}

// Validates each node of a command or test list while all succeed or errors may be reported.
static bool sieve_validate_list(struct sieve_validator *validator, struct sieve_ast_list *list)
{
	bool result = true;

	// A missing list counts as valid. After a failure the loop goes on just to collect more
	// messages, as the result cannot become true again.
	for (struct sieve_ast_node *node = list == NULL ? NULL : list->head;
	     node != NULL && (result || sieve_validator_more_errors(validator));) {
		// Validation may detach the node.
		struct sieve_ast_node *next = node->next;

		if (!sieve_validate_command(validator, node))
			result = false;
		node = next;
	}
	return result;
}

static bool sieve_validate_block(struct sieve_validator *validator,
				 struct sieve_ast_node *block)
{
	bool result;

	// One data stack frame per block, so temporary strings from its commands are released when the
	// block ends.
	T_BEGIN {
		result = sieve_validate_list(validator, block->commands);
	} T_END;
	return result;
}

static void sieve_validator_register_unknown_command(struct sieve_validator *validator,
						     const char *name)
{
	// Reuses an existing entry, for example one created by an external tag for a command that was
	// not registered, and otherwise creates one.
	sieve_validator_command_registration(validator, name)->command = &unknown_command;
}

// Whether name, written as a test of cmd, is one of cmd's tags.
static bool sieve_validator_is_tag_of(struct sieve_validator *validator,
				      struct sieve_command_context *cmd,
				      struct sieve_ast_node *test)
{
	// Tag matching works on arguments, since instance hooks take one, so the test's name is
	// wrapped in a tag argument. It is not put into an argument list here.
	struct sieve_ast_argument *tag = sieve_ast_argument_create(test->ast, test->source_line);

	tag->type = SAAT_TAG;
	tag->_value.tag = test->identifier;
	return sieve_validator_find_tag_registration(validator, cmd, tag) != NULL;
}

static bool sieve_validate_command_subtests(struct sieve_validator *validator,
					    struct sieve_command_context *cmd)
{
	struct sieve_ast_node *node = cmd->ast_node;
	const struct sieve_command *command = cmd->command;
	const char *type_name = sieve_command_type_name(command);
	unsigned int count = node->tests == NULL ? 0 : node->tests->len;

	// 0 forbids sub-tests, 1 asks for exactly one bare test, and other values ask for a list.
	switch (command->subtests) {
	case 0: {
		if (count == 0)
			return true;

		struct sieve_ast_node *test = node->tests->head;
		const struct sieve_command *tst =
			sieve_validator_find_command(validator, test->identifier);

		// The name of the unexpected test decides the message. A known test means a misplaced
		// sub-test. A name that matches a tag of this command, and is not itself a command, means
		// a forgotten colon. Anything else, such as the name of the next command, means a
		// forgotten semicolon.
		if (tst != NULL && tst->type == SCT_TEST) {
			sieve_validator_error(validator, node->source_line,
					      "the %s %s accepts no sub-tests, but tests are specified",
					      command->identifier, type_name);
		} else if ((tst == NULL || tst->type != SCT_COMMAND) &&
			   sieve_validator_is_tag_of(validator, cmd, test)) {
			sieve_validator_error(validator, node->source_line,
					      "missing colon ':' before ':%s' tag in %s %s",
					      test->identifier, command->identifier, type_name);
		} else {
			sieve_validator_error(validator, node->source_line,
					      "missing semicolon ';' after %s %s",
					      command->identifier, type_name);
		}
		return false;
	}
	case 1:
		if (count == 0) {
			sieve_validator_error(validator, node->source_line,
					      "the %s %s requires one sub-test, but none is specified",
					      command->identifier, type_name);
			return false;
		}
		// The form counts as well as the number: a list holding one test is refused here.
		if (count > 1 || node->test_list) {
			sieve_validator_error(validator, node->source_line,
					      "the %s %s requires one sub-test, "
					      "but a list of tests is specified",
					      command->identifier, type_name);
			return false;
		}
		return true;
	default:
		if (count == 0) {
			sieve_validator_error(validator, node->source_line,
					      "the %s %s requires a list of sub-tests, "
					      "but none is specified",
					      command->identifier, type_name);
			return false;
		}
		// The reverse of the case above: one test is enough if it was written as a list, but a
		// bare one is refused.
		if (count == 1 && !node->test_list) {
			sieve_validator_error(validator, node->source_line,
					      "the %s %s requires a list of sub-tests, "
					      "but a single test is specified",
					      command->identifier, type_name);
			return false;
		}
		return true;
	}
}

// The written tag again, as the duplicate message names it.
static const char *sieve_validator_tag_description(const struct sieve_argument *tag,
						   const char *written)
{
	// A tag matched by its own name, say "over", gives ":over argument". A tag named "kind" that
	// was written as ":foo" gives "kind argument (:foo)".
	if (strcasecmp(written, tag->identifier) == 0)
		return t_strdup_printf(":%s argument", tag->identifier);
	return t_strdup_printf("%s argument (:%s)", tag->identifier, written);
}

// The tags, the positional arguments and the persistent tags of a command.
static bool sieve_validate_command_arguments(struct sieve_validator *validator,
					     struct sieve_command_context *cmd)
{
	struct sieve_ast_node *node = cmd->ast_node;
	const struct sieve_command *command = cmd->command;
	const char *type_name = sieve_command_type_name(command);
	struct sieve_ast_argument *arg = node->arguments == NULL ? NULL : node->arguments->head;

	// Tags have to come first; the loop stops at the first argument of another type or at the end
	// of the list.
	while (arg != NULL && arg->type == SAAT_TAG) {
		int id_code;
		const struct sieve_argument *tag =
			sieve_validator_find_tag(validator, cmd, arg, &id_code);

		if (tag == NULL) {
			sieve_validator_error(validator, arg->source_line,
					      "unknown tagged argument ':%s' for the %s %s "
					      "(reported only once at first occurence)",
					      arg->_value.tag, command->identifier, type_name);
			// The placeholder is stored for this command's name alone, so the same unknown tag on
			// another command is still reported. The name is copied into the pool because the
			// registration keeps the pointer.
			sieve_validator_tag_append(validator, &cmd->cmd_reg->normal_tags,
						   &_unknown_tag,
						   p_strdup(validator->pool, arg->_value.tag), 0);
			return false;
		}
		// Already reported for this command, so it fails silently.
		if (tag == &_unknown_tag)
			return false;

		arg->argument = tag;
		arg->arg_id_code = id_code;
		// Needs arg to be still linked in the node's list, as the scan from the head ends when it
		// meets arg.
		for (struct sieve_ast_argument *prev = node->arguments->head; prev != arg;
		     prev = prev->next) {
			// A repeat is the same tag object again, or an argument with the same positive code.
			// Two different tags registered with code 3 thus exclude each other, while codes of 0
			// and below compare by object alone.
			if ((prev->type == SAAT_TAG && prev->argument == tag) ||
			    (id_code > 0 && prev->arg_id_code == id_code)) {
				sieve_validator_error(validator, arg->source_line,
						      "encountered duplicate %s for the %s %s",
						      sieve_validator_tag_description(
							      tag, arg->_value.tag),
						      command->identifier, type_name);
				return false;
			}
		}

		// A tag without the hook takes no parameter, so the next argument follows. A hook must
		// itself move arg past the tag and its parameters; if it left arg unchanged, the loop
		// would meet the same tag again.
		if (tag->validate == NULL)
			arg = arg->next;
		else if (!tag->validate(validator, &arg, cmd))
			return false;
	}

	// Set once the hooks above have consumed or detached the tag parameters; NULL when no
	// positional argument is left. The command's own validate hook runs later and can start from
	// here.
	cmd->first_positional = arg;

	int count = 0;

	for (; arg != NULL; arg = arg->next) {
		// Reached when a tag follows a positional argument, as the first loop has taken all
		// leading tags.
		if (arg->type == SAAT_TAG) {
			sieve_validator_error(validator, arg->source_line,
					      "encountered an unexpected tagged argument ':%s' "
					      "while validating positional arguments for the %s %s",
					      arg->_value.tag, command->identifier, type_name);
			return false;
		}
		count++;
	}
	// A negative number in the definition accepts any count; 0 means that none may be given.
	if (command->positional_arguments >= 0 && count != command->positional_arguments) {
		sieve_validator_error(validator, node->source_line,
				      "the %s %s requires %d positional argument(s), "
				      "but %d is/are specified",
				      command->identifier, type_name,
				      command->positional_arguments, count);
		return false;
	}

	// These hooks run for each use of the command even though no such tag is written, and after
	// the written tags have been handled, so they can take those into account.
	if (array_is_created(&cmd->cmd_reg->persistent_tags)) {
		unsigned int tag_count;
		struct sieve_tag_registration *const *regs =
			array_get(&cmd->cmd_reg->persistent_tags, &tag_count);

		for (unsigned int i = 0; i < tag_count; i++) {
			if (!regs[i]->tag->validate_persistent(validator, cmd))
				return false;
		}
	}
	return true;
}

static bool sieve_validate_command_block(struct sieve_validator *validator,
					 struct sieve_command_context *cmd)
{
	struct sieve_ast_node *node = cmd->ast_node;
	const struct sieve_command *command = cmd->command;

	// The block rules apply to commands; a test passes unchecked.
	if (node->type != SAT_COMMAND)
		return true;
	// With neither flag set a block is refused, with block_allowed alone it is optional, and with
	// both it must be present.
	if (command->block_required && !node->block) {
		sieve_validator_error(validator, node->source_line,
				      "the %s command requires a command block, but it is missing",
				      command->identifier);
		return false;
	}
	if (!command->block_allowed && node->block) {
		sieve_validator_error(validator, node->source_line,
				      "the %s command does not accept a command block, "
				      "but one is specified anyway",
				      command->identifier);
		return false;
	}
	return true;
}

// The command's own hook, then the last checks of the arguments left in its list.
static bool sieve_validate_command_context(struct sieve_validator *validator,
					   struct sieve_command_context *cmd)
{
	// Runs before the loop below because positional arguments get their argument object when this
	// hook activates them, and the loop needs that object to find validate_context.
	if (cmd->command->validate != NULL && !cmd->command->validate(validator, cmd))
		return false;

	// Read after the hook, which may have changed the argument list. Arguments that were not
	// activated have no object and are skipped.
	struct sieve_ast_arg_list *args = cmd->ast_node->arguments;

	for (struct sieve_ast_argument *arg = args == NULL ? NULL : args->head; arg != NULL;
	     arg = arg->next) {
		if (arg->argument != NULL && arg->argument->validate_context != NULL &&
		    !arg->argument->validate_context(validator, arg, cmd))
			return false;
	}
	return true;
}

static bool sieve_validate_command(struct sieve_validator *validator,
				   struct sieve_ast_node *node)
{
	i_assert(node->type == SAT_COMMAND || node->type == SAT_TEST);

	const struct sieve_command *command = sieve_validator_find_command(validator,
									   node->identifier);

	// Also taken for a name that merely had tags attached to it by an extension whose target
	// command is not registered.
	if (command == NULL) {
		sieve_validator_error(validator, node->source_line,
				      "unknown %s '%s' (only reported once at first occurence)",
				      sieve_ast_type_name(node->type), node->identifier);
		sieve_validator_register_unknown_command(validator, node->identifier);
		return false;
	}
	// The name was reported at its first use; its arguments, sub-tests and block are not visited.
	if (command == &unknown_command)
		return false;
	// Both sides are reduced to "is a command", so a test in a command's place and a command in a
	// test's place are both refused.
	if ((command->type == SCT_COMMAND) != (node->type == SAT_COMMAND)) {
		sieve_validator_error(validator, node->source_line, "attempted to use %s '%s' as %s",
				      sieve_command_type_name(command), node->identifier,
				      sieve_ast_type_name(node->type));
		return false;
	}

	// The first lookup gives just the command, while the context also needs the entry that carries
	// the tags.
	struct sieve_command_registration *cmd_reg = (struct sieve_command_registration *)
		hash_lookup(validator->commands, node->identifier);
	struct sieve_command_context *cmd = sieve_command_context_create(node, command, cmd_reg);
	bool result;

	// Attached before the hooks run, so it stays on the node even when the validation fails.
	node->context = cmd;
	// A refusal here skips the argument checks, but nested tests and commands may still be
	// validated for their messages.
	if (command->pre_validate != NULL && !command->pre_validate(validator, cmd)) {
		result = false;
	} else if (!sieve_validate_command_arguments(validator, cmd)) {
		// The sub-tests are still checked for their messages.
		(void)sieve_validate_command_subtests(validator, cmd);
		result = false;
	} else {
		// The order matters: the command's own validate hook runs last and can count on checked
		// tags, a correct number of positional arguments, and sub-tests and a block of the
		// required form.
		result = sieve_validate_command_subtests(validator, cmd) &&
			sieve_validate_command_block(validator, cmd) &&
			sieve_validate_command_context(validator, cmd);
	}

	// Nested tests are validated even after the command itself failed, as long as more errors may
	// be reported. For a command that takes no sub-tests they are left alone, since their presence
	// was an error already.
	if (command->subtests > 0 && (result || sieve_validator_more_errors(validator))) {
		if (!sieve_validate_list(validator, node->tests))
			result = false;
	}

	if (command->block_allowed && node->type == SAT_COMMAND) {
		// Once the command has failed and the handler takes no more errors, the block is not
		// entered, as it could add nothing to the result.
		if (!result && !sieve_validator_more_errors(validator))
			return false;
		if (!sieve_validate_block(validator, node))
			result = false;
	}
	return result;
}

bool sieve_validator_run(struct sieve_validator *validator)
{
	// The root is treated as a block: its commands are validated, but the root node itself is not
	// looked up as a command. The result is true only if each command in it passed.
	return sieve_validate_block(validator, sieve_ast_root(validator->ast));
}
