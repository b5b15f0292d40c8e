// The match-type family: its preloaded extension and per-compilation registry, the MATCH-TYPE
// tags, the match-type operand, the validation of a test's comparator and match type, and the
// per-interpreter match values. Validation problems go to the validator; nothing else is
// reported.
#include "lib.h"
#include "array.h"
#include "str.h"
#include "mempool.h"
#include "sieve-extensions.h"
#include "sieve-ast.h"
#include "sieve-validator.h"
#include "sieve-generator.h"
#include "sieve-commands.h"
#include "sieve-interpreter.h"
#include "sieve-comparators.h"
#include "sieve-match-types.h"

/* The family extension */

static int ext_match_types_id = -1;

static bool ext_match_types_load(int ext_id)
{
	// match_type_extension points at this variable, so the id becomes visible through the
	// extension as soon as it is stored.
	ext_match_types_id = ext_id;
	return true;
}

// Creates the validator's own registry, which has to exist before sieve_match_type_register() or
// sieve_match_type_find() looks it up under the same extension.
static bool ext_match_types_validator_load(struct sieve_validator *validator)
{
	struct sieve_validator_object_registry *regs =
		sieve_validator_object_registry_init(validator, &match_type_extension);

	sieve_validator_object_registry_add(regs, &is_match_type.object);
	sieve_validator_object_registry_add(regs, &contains_match_type.object);
	sieve_validator_object_registry_add(regs, &matches_match_type.object);
	return true;
}

const struct sieve_extension match_type_extension = {
	.name = "@match-types",
	.id = &ext_match_types_id,
	.load = ext_match_types_load,
	.validator_load = ext_match_types_validator_load
};

void sieve_match_type_register(struct sieve_validator *validator,
			       const struct sieve_match_type *mt)
{
	// Only the embedded object is handed over. Finding a match type casts it back, so object must
	// stay the first member of struct sieve_match_type.
	sieve_validator_object_registry_add(
		sieve_validator_object_registry_get(validator, &match_type_extension), &mt->object);
}

const struct sieve_match_type *sieve_match_type_find(struct sieve_validator *validator,
						     const char *identifier)
{
	return (const struct sieve_match_type *)sieve_validator_object_registry_find(
		sieve_validator_object_registry_get(validator, &match_type_extension), identifier);
}

/* The operand */

const struct sieve_operand_class sieve_match_type_operand_class = { "match type" };

// The same three types that the validator hook registers. That registry serves lookup by tag name,
// this one the operand in the binary, so a further core type needs an entry in both.
static const struct sieve_match_type *const core_match_types[] = {
	&is_match_type, &contains_match_type, &matches_match_type
};

static const struct sieve_extension_obj_registry core_match_type_registry =
	SIEVE_EXT_DEFINE_OBJECTS(core_match_types);

const struct sieve_operand match_type_operand = {
	.name = "match-type",
	.extension = NULL,
	.code = SIEVE_OPERAND_MATCH_TYPE,
	.opr_class = &sieve_match_type_operand_class,
	.interface = &core_match_type_registry
};

const struct sieve_match_type *sieve_opr_match_type_read(const struct sieve_runtime_env *renv,
							 sieve_size_t *address)
{
	return (const struct sieve_match_type *)sieve_opr_object_read(
		renv, &sieve_match_type_operand_class, address);
}

bool sieve_opr_match_type_dump(const struct sieve_dumptime_env *denv, sieve_size_t *address)
{
	return sieve_opr_object_dump(denv, &sieve_match_type_operand_class, address, NULL);
}

/* The MATCH-TYPE tags */

static bool tag_match_type_is_instance_of(struct sieve_validator *validator,
					  struct sieve_command_context *cmd,
					  struct sieve_ast_argument *arg)
{
	// Whether a tag is a match type is decided by its name being in the validator's registry, so
	// types registered by extensions are recognised just like the core ones.
	const struct sieve_match_type *mt = sieve_match_type_find(validator, arg->_value.tag);

	if (mt == NULL)
		return false;

	// Allocated from the pool of the syntax tree, so it needs no freeing of its own. The later
	// steps find it through arg->context; its comparator stays NULL until
	// sieve_match_type_validate() fills it in.
	struct sieve_match_type_context *ctx =
		p_new(sieve_ast_pool(arg->ast), struct sieve_match_type_context, 1);

	ctx->command_ctx = cmd;
	ctx->match_type_arg = arg;
	ctx->match_type = mt;
	arg->context = ctx;
	return true;
}

static bool tag_match_type_validate(struct sieve_validator *validator,
				    struct sieve_ast_argument **arg,
				    struct sieve_command_context *cmd ATTR_UNUSED)
{
	// Has to be read before *arg moves on. The match type's own hook then starts at the argument
	// behind the tag and, getting arg by address, can move it past parameters of its own. A type
	// without the hook is valid as it is.
	struct sieve_match_type_context *ctx = (struct sieve_match_type_context *)(*arg)->context;

	*arg = (*arg)->next;
	return ctx->match_type->validate == NULL ||
		ctx->match_type->validate(validator, arg, ctx);
}

static bool tag_match_type_generate(const struct sieve_codegen_env *cgenv,
				    struct sieve_ast_argument *arg,
				    struct sieve_command_context *cmd ATTR_UNUSED)
{
	const struct sieve_match_type_context *ctx =
		(const struct sieve_match_type_context *)arg->context;

	// An argument that never went through the instance check has no match type to write, which
	// fails the generation.
	if (ctx == NULL)
		return false;
	sieve_opr_object_emit(cgenv->sbin, &ctx->match_type->object);
	return true;
}

// One definition stands for every match-type tag. That lets sieve_match_type_validate() find the
// tag by comparing pointers, whichever match type was written.
const struct sieve_argument match_type_tag = {
	.identifier = "MATCH-TYPE",
	.is_instance_of = tag_match_type_is_instance_of,
	.validate = tag_match_type_validate,
	.generate = tag_match_type_generate
};

void sieve_match_types_link_tags(struct sieve_validator *validator,
				 struct sieve_command_registration *cmd_reg, int id_code)
{
	sieve_validator_register_tag(validator, cmd_reg, &match_type_tag, id_code);
}

/* Validating a test's comparator and match type */

bool sieve_match_type_validate(struct sieve_validator *validator,
			       struct sieve_command_context *cmd,
			       struct sieve_ast_argument *key_arg,
			       const struct sieve_match_type *mcht_default,
			       const struct sieve_comparator *cmp_default)
{
	struct sieve_ast_arg_list *args = cmd->ast_node->arguments;
	struct sieve_ast_argument *cmp_arg = NULL, *mt_arg = NULL;

	// Looks only at the tags, which stand before the first positional argument, and keeps the
	// first of each kind. Both are collected before either is used, so the comparator may be
	// written before or behind the match type.
	for (struct sieve_ast_argument *arg = args == NULL ? NULL : args->head;
	     arg != NULL && arg != cmd->first_positional; arg = arg->next) {
		if (cmp_arg == NULL && arg->argument == &comparator_tag)
			cmp_arg = arg;
		else if (mt_arg == NULL && arg->argument == &match_type_tag)
			mt_arg = arg;
	}

	const struct sieve_comparator *cmp = cmp_arg == NULL ? cmp_default :
		sieve_comparator_tag_get(cmp_arg);
	const struct sieve_match_type *mt = mcht_default;
	struct sieve_match_type_context *ctx = NULL;

	if (mt_arg != NULL) {
		ctx = (struct sieve_match_type_context *)mt_arg->context;
		// Stored before the hook below runs, because a hook such as
		// sieve_match_substring_validate_context() reads it from there.
		ctx->comparator = cmp;
		mt = ctx->match_type;
	}
	if (mt->validate_context == NULL)
		return true;
	// Without a match-type tag the default type is checked with mt_arg and ctx both NULL, so each
	// such hook must cope with that.
	return mt->validate_context(validator, mt_arg, ctx, key_arg);
}

bool sieve_match_key_list_validate(struct sieve_validator *validator,
				   struct sieve_command_context *cmd,
				   struct sieve_ast_argument *key_arg, unsigned int arg_pos,
				   const struct sieve_comparator *cmp_default)
{
	// The key is checked first, so a match type's hook is reached only with a key argument that
	// passed as a string list.
	return sieve_validate_string_list_positional(validator, cmd, key_arg, "key list",
						     arg_pos) &&
		sieve_match_type_validate(validator, cmd, key_arg, &is_match_type, cmp_default);
}

bool sieve_match_substring_validate_context(struct sieve_validator *validator,
					    struct sieve_ast_argument *arg,
					    struct sieve_match_type_context *ctx,
					    struct sieve_ast_argument *key_arg ATTR_UNUSED)
{
	// Passes when there is no tag or no known comparator. The test for ctx also protects the error
	// below, which uses arg, as both are NULL together.
	if (ctx == NULL || ctx->comparator == NULL ||
	    (ctx->comparator->flags & SIEVE_COMPARATOR_FLAG_SUBSTRING_MATCH) != 0)
		return true;

	sieve_validator_error(validator, arg->source_line,
			      "the specified %s comparator does not support "
			      "sub-string matching as required by the :%s match type",
			      ctx->comparator->object.identifier,
			      ctx->match_type->object.identifier);
	return false;
}

/* Match values */

#define SIEVE_MATCH_VALUE_INITIAL_SIZE 64

// Lives in the interpreter's pool, but owns match_values, which has a pool of its own. Hence the
// free hook: releasing the interpreter's pool would not release the set.
struct mtch_interpreter_context {
	struct sieve_match_values *match_values;
	bool match_values_enabled;
};

static void mtch_interpreter_free(struct sieve_interpreter *interp ATTR_UNUSED, void *context)
{
	struct mtch_interpreter_context *mctx = (struct mtch_interpreter_context *)context;

	sieve_match_values_abort(&mctx->match_values);
}

static const struct sieve_interpreter_extension mtch_interpreter_extension = {
	.ext = &match_type_extension,
	.run = NULL,
	.free = mtch_interpreter_free
};

// With create false, NULL means that match values were never enabled in this interpreter; the
// callers treat that as disabled and empty.
static struct mtch_interpreter_context *
mtch_interpreter_context_get(struct sieve_interpreter *interp, bool create)
{
	struct mtch_interpreter_context *ctx = (struct mtch_interpreter_context *)
		sieve_interpreter_extension_get_context(interp, &match_type_extension);

	if (ctx == NULL && create) {
		ctx = p_new(sieve_interpreter_pool(interp), struct mtch_interpreter_context, 1);
		// Registering stores the context together with the free hook.
		// sieve_interpreter_extension_set_context() would store it without hooks, and the last
		// committed set would never be released.
		sieve_interpreter_extension_register(interp, &mtch_interpreter_extension, ctx);
	}
	return ctx;
}

bool sieve_match_values_set_enabled(struct sieve_interpreter *interp, bool enable)
{
	// The context is created only for enabling; disabling an interpreter that has none leaves it
	// so and returns false. The returned former state lets a caller restore it later. Values
	// already committed stay readable when the flag goes off.
	struct mtch_interpreter_context *ctx = mtch_interpreter_context_get(interp, enable);
	bool previous = ctx != NULL && ctx->match_values_enabled;

	if (ctx != NULL)
		ctx->match_values_enabled = enable;
	return previous;
}

bool sieve_match_values_are_enabled(struct sieve_interpreter *interp)
{
	struct mtch_interpreter_context *ctx = mtch_interpreter_context_get(interp, false);

	return ctx != NULL && ctx->match_values_enabled;
}

struct sieve_match_values *sieve_match_values_start(struct sieve_interpreter *interp)
{
	// The NULL for a disabled interpreter can be passed on as it is: adding, skipping, setting,
	// committing and aborting all accept it and do nothing.
	if (!sieve_match_values_are_enabled(interp))
		return NULL;

	// Each set, its own struct included, has a separate pool, so it can be dropped in one step
	// without the interpreter's pool growing with every match.
	pool_t pool = pool_alloconly_create("sieve_match_values", 1024);
	struct sieve_match_values *mvalues = p_new(pool, struct sieve_match_values, 1);

	mvalues->pool = pool;
	array_create(&mvalues->values, pool, 4);
	return mvalues;
}

// The next entry, emptied; NULL when the set is full.
static string_t *sieve_match_values_next(struct sieve_match_values *mvalues)
{
	if (mvalues == NULL || mvalues->count >= SIEVE_MAX_MATCH_VALUES)
		return NULL;

	string_t *entry;

	// count says how many entries are in use and may be lower than the number of strings
	// allocated; a string beyond it is emptied and used again.
	if (mvalues->count < array_count(&mvalues->values)) {
		entry = *array_idx(&mvalues->values, mvalues->count);
		str_truncate(entry, 0);
	} else {
		entry = str_new(mvalues->pool, SIEVE_MATCH_VALUE_INITIAL_SIZE);
		array_append(&mvalues->values, &entry, 1);
	}
	mvalues->count++;
	return entry;
}

void sieve_match_values_add(struct sieve_match_values *mvalues, const string_t *value)
{
	string_t *entry = sieve_match_values_next(mvalues);

	// A NULL value still takes up an entry, left empty, so the values behind it keep their index.
	if (entry != NULL && value != NULL)
		str_append_str(entry, value);
}

void sieve_match_values_add_char(struct sieve_match_values *mvalues, char c)
{
	string_t *entry = sieve_match_values_next(mvalues);

	if (entry != NULL)
		str_append_c(entry, c);
}

void sieve_match_values_skip(struct sieve_match_values *mvalues, int num)
{
	// Reserves empty entries to be filled by sieve_match_values_set(). After skipping 1, adding
	// "b" and setting index 0 to "abc", the set holds "abc" and "b". A num of 0 or less does
	// nothing.
	for (int i = 0; i < num; i++)
		(void)sieve_match_values_next(mvalues);
}

void sieve_match_values_set(struct sieve_match_values *mvalues, unsigned int index,
			    const string_t *value)
{
	// Replaces only entries that were added or skipped before; it never extends the set.
	if (mvalues == NULL || index >= mvalues->count)
		return;

	string_t *entry = *array_idx(&mvalues->values, index);

	str_truncate(entry, 0);
	if (value != NULL)
		str_append_str(entry, value);
}

void sieve_match_values_commit(struct sieve_interpreter *interp,
			       struct sieve_match_values **mvalues)
{
	struct mtch_interpreter_context *ctx = mtch_interpreter_context_get(interp, false);

	// When the set is not taken over, *mvalues is left alone and the caller still owns it and has
	// to abort it.
	if (ctx == NULL || !ctx->match_values_enabled || *mvalues == NULL)
		return;
	// Releases the previous set, so strings got from it through sieve_match_values_get() are no
	// longer valid after a commit.
	sieve_match_values_abort(&ctx->match_values);
	ctx->match_values = *mvalues;
	*mvalues = NULL;
}

void sieve_match_values_abort(struct sieve_match_values **mvalues)
{
	if (*mvalues == NULL)
		return;

	// The pool pointer is stored inside the pool it names, so a copy is needed: pool_unref()
	// clears the pointer it is given, which would otherwise write to released memory.
	pool_t pool = (*mvalues)->pool;

	pool_unref(&pool);
	*mvalues = NULL;
}

void sieve_match_values_get(struct sieve_interpreter *interp, unsigned int index,
			    string_t **value_r)
{
	struct mtch_interpreter_context *ctx = mtch_interpreter_context_get(interp, false);

	*value_r = NULL;
	// An index at or above count gives NULL, while a skipped entry gives an empty string, so
	// callers can tell the two apart. What is handed back is the set's own string and not a copy.
	// The enabled flag plays no part here.
	if (ctx == NULL || ctx->match_values == NULL || index >= ctx->match_values->count)
		return;
	*value_r = *array_idx(&ctx->match_values->values, index);
}
