// Variable scopes and storages, and the extension's contexts in the validator, the syntax tree
// and the interpreter. A full scope hands out a placeholder after the first refusal so that
// the limit is reported once; a storage refuses indexes beyond its size. The loading of a
// binary's main-scope block logs why it failed.
#include "lib.h"
#include "str.h"
#include "array.h"
#include "hash.h"
#include "buffer.h"
#include "sieve-ast.h"
#include "sieve-validator.h"
#include "sieve-interpreter.h"
#include "sieve-binary.h"
#include "sieve-extensions.h"
#include "sieve-match-types.h"
#include "sieve-generator.h"
#include "ext-variables-common.h"

#include <strings.h>

/* Scopes */

static int _identifier_cmp(const void *p1, const void *p2)
{
	// Must agree with strcase_hash: both ignore case, so "Name" and "NAME" find the same variable.
	// It keeps the spelling it was first declared with.
	return strcasecmp((const char *)p1, (const char *)p2);
}

// Returns a scope with one reference, owned by the caller. The scope struct lies in its own pool
// together with its variables; ext is NULL for the main scope and is copied into each variable
// declared here.
struct sieve_variable_scope *sieve_variable_scope_create(const struct sieve_extension *ext)
{
	pool_t pool = pool_alloconly_create("sieve_variable_scope", 4096);
	struct sieve_variable_scope *scope = p_new(pool, struct sieve_variable_scope, 1);

	scope->pool = pool;
	scope->refcount = 1;
	scope->ext = ext;
	// The table uses the default pool, so releasing the scope's pool does not free it; the last
	// unref destroys it explicitly.
	scope->variables = hash_create(default_pool, default_pool, 0, strcase_hash, _identifier_cmp);
	array_create(&scope->variable_index, pool, 128);
	return scope;
}

void sieve_variable_scope_ref(struct sieve_variable_scope *scope)
{
	scope->refcount++;
}

// Drops one reference and clears the caller's pointer even when others still hold the scope. The
// variables stay valid until the last reference goes.
void sieve_variable_scope_unref(struct sieve_variable_scope **_scope)
{
	struct sieve_variable_scope *scope = *_scope;

	i_assert(scope->refcount > 0);
	*_scope = NULL;
	if (--scope->refcount > 0)
		return;
	// The pool pointer is copied out and the table destroyed first, because the scope struct
	// itself disappears with the pool.
	pool_t pool = scope->pool;

	hash_destroy(&scope->variables);
	pool_unref(&pool);
}

pool_t sieve_variable_scope_pool(struct sieve_variable_scope *scope)
{
	return scope->pool;
}

// Adds a variable without looking for an existing one of that name;
// sieve_variable_scope_get_variable() does that lookup first. Declaring a name directly twice
// would use two indexes.
struct sieve_variable *sieve_variable_scope_declare(struct sieve_variable_scope *scope,
						    const char *identifier)
{
	if (array_count(&scope->variable_index) >= SIEVE_VARIABLES_MAX_SCOPE_SIZE) {
		// NULL tells the caller to report the limit. The placeholder made here is returned from
		// the next refusal on; it enters neither the table nor the index, so it does not count as
		// a variable.
		if (scope->error_var == NULL) {
			scope->error_var = p_new(scope->pool, struct sieve_variable, 1);
			scope->error_var->identifier = "@ERROR@";
			scope->error_var->index = 0;
			return NULL;
		}
		return scope->error_var;
	}

	struct sieve_variable *var = p_new(scope->pool, struct sieve_variable, 1);

	// The table keeps the key pointer, so the name is copied into the scope's pool to live as long
	// as the entry.
	var->identifier = p_strdup(scope->pool, identifier);
	// Read before the append, this is the position the variable is about to take: with three
	// declared, the new one gets index 3. Lookups by index rely on the two being equal.
	var->index = array_count(&scope->variable_index);
	var->ext = scope->ext;
	hash_insert(scope->variables, (void *)var->identifier, var);
	array_append(&scope->variable_index, &var, 1);
	return var;
}

// With declare false, NULL means the name is unknown. With declare true, it means the scope has
// just refused its first variable over the limit.
struct sieve_variable *sieve_variable_scope_get_variable(struct sieve_variable_scope *scope,
							 const char *identifier, bool declare)
{
	struct sieve_variable *var =
		(struct sieve_variable *)hash_lookup(scope->variables, identifier);

	if (var == NULL && declare)
		var = sieve_variable_scope_declare(scope, identifier);
	return var;
}

// Makes a variable of another scope visible by name. The copy keeps the index and ext of its
// origin, so it still refers to the storage there, and it is left out of variable_index so that it
// takes no slot here.
struct sieve_variable *sieve_variable_scope_import(struct sieve_variable_scope *scope,
						   struct sieve_variable *var)
{
	struct sieve_variable *new_var = p_new(scope->pool, struct sieve_variable, 1);

	*new_var = *var;
	new_var->identifier = p_strdup(scope->pool, var->identifier);
	hash_insert(scope->variables, (void *)new_var->identifier, new_var);
	return new_var;
}

// Counts only the variables that own an index in this scope, which is the size its storage needs.
unsigned int sieve_variable_scope_size(struct sieve_variable_scope *scope)
{
	return array_count(&scope->variable_index);
}

// Counts imported names too: three declared and one imported variable give 4 here, but 3 from
// sieve_variable_scope_size().
unsigned int sieve_variable_scope_declarations(struct sieve_variable_scope *scope)
{
	return hash_count(scope->variables);
}

// The array is in index order and leaves out imported variables. A later declaration may move it,
// so the pointer should not be kept across one.
struct sieve_variable *const *sieve_variable_scope_get_variables(struct sieve_variable_scope *scope,
								 unsigned int *count_r)
{
	return array_get(&scope->variable_index, count_r);
}

struct sieve_variable *sieve_variable_scope_get_indexed(struct sieve_variable_scope *scope,
							unsigned int index)
{
	if (index >= array_count(&scope->variable_index))
		return NULL;
	return *array_idx(&scope->variable_index, index);
}

struct sieve_variable_scope_iter {
	struct sieve_variable_scope *scope;
	struct hash_iterate_context *hctx;
};

// The iterator lies on the data stack, so it must be finished within the caller's stack frame. It
// walks the table: imported variables are included and the order is not that of the indexes.
struct sieve_variable_scope_iter *sieve_variable_scope_iterate_init(struct sieve_variable_scope *scope)
{
	struct sieve_variable_scope_iter *iter = t_new(struct sieve_variable_scope_iter, 1);

	iter->scope = scope;
	iter->hctx = hash_iterate_init(scope->variables);
	return iter;
}

bool sieve_variable_scope_iterate(struct sieve_variable_scope_iter *iter,
				  struct sieve_variable **var_r)
{
	void *key, *value;

	if (!hash_iterate(iter->hctx, &key, &value))
		return false;
	*var_r = (struct sieve_variable *)value;
	return true;
}

// Needed after a loop that was left early as well, because it releases the table's iteration
// state.
void sieve_variable_scope_iterate_deinit(struct sieve_variable_scope_iter **iter)
{
	hash_iterate_deinit(&(*iter)->hctx);
	*iter = NULL;
}

/* Storages */

struct sieve_variable_storage *sieve_variable_storage_create(pool_t pool,
							     struct sieve_variable_scope *scope,
							     unsigned int max_size)
{
	struct sieve_variable_storage *storage = p_new(pool, struct sieve_variable_storage, 1);

	storage->pool = pool;
	storage->scope = scope;
	// A scope takes precedence over max_size. Its size is read once, so variables declared later
	// are out of range for this storage.
	storage->max_size = scope != NULL ? sieve_variable_scope_size(scope) : max_size;
	array_create(&storage->var_values, pool, 4);
	return storage;
}

// Has three outcomes: a value, true with NULL for a valid index never assigned, and false for an
// index out of range. With max_size 4 and only index 1 assigned, 0 and 3 give NULL, and 4 is
// refused.
bool sieve_variable_get(struct sieve_variable_storage *storage, unsigned int index,
			string_t **value_r)
{
	*value_r = NULL;
	if (index < array_count(&storage->var_values)) {
		*value_r = *array_idx(&storage->var_values, index);
		return true;
	}
	return index < storage->max_size;
}

bool sieve_variable_get_modifiable(struct sieve_variable_storage *storage, unsigned int index,
				   string_t **value_r)
{
	if (!sieve_variable_get(storage, index, value_r))
		return false;
	if (*value_r == NULL) {
		*value_r = str_new(storage->pool, 256);
		// Storing the new string in its slot lets later changes through the returned pointer reach
		// the variable. The array grows up to the index, and slots skipped on the way stay NULL.
		array_idx_set(&storage->var_values, index, value_r);
	}
	return true;
}

bool sieve_variable_assign(struct sieve_variable_storage *storage, unsigned int index,
			   const string_t *value)
{
	string_t *varval;

	if (!sieve_variable_get_modifiable(storage, index, &varval))
		return false;
	// When a variable is assigned to itself, source and target are the same string, and emptying
	// the target first would lose the value.
	if (varval != value) {
		size_t len = str_len(value);

		if (len > SIEVE_VARIABLES_MAX_VARIABLE_SIZE)
			len = SIEVE_VARIABLES_MAX_VARIABLE_SIZE;
		str_truncate(varval, 0);
		// Appending by length keeps NUL bytes in the value.
		buffer_append(varval, str_data(value), len);
	}
	// The copy above is already cut to the limit; this catches a self-assignment whose string grew
	// through sieve_variable_get_modifiable().
	if (str_len(varval) > SIEVE_VARIABLES_MAX_VARIABLE_SIZE)
		str_truncate(varval, SIEVE_VARIABLES_MAX_VARIABLE_SIZE);
	return true;
}

bool sieve_variable_get_identifier(struct sieve_variable_storage *storage, unsigned int index,
				   const char **identifier_r)
{
	*identifier_r = NULL;
	// A storage without a scope knows no names. That is no error, so the caller gets true with a
	// NULL name, while an index unknown to an existing scope gives false.
	if (storage->scope == NULL)
		return true;

	struct sieve_variable *var = sieve_variable_scope_get_indexed(storage->scope, index);

	if (var == NULL)
		return false;
	*identifier_r = var->identifier;
	return true;
}

/* Validator and syntax tree */

static void ext_variables_ast_free(struct sieve_ast *ast ATTR_UNUSED, void *context)
{
	struct sieve_variable_scope *main_scope = (struct sieve_variable_scope *)context;

	// Gives back the tree's reference. Only the local copy of the pointer is cleared.
	sieve_variable_scope_unref(&main_scope);
}

static const struct sieve_ast_extension variables_ast_extension = {
	.ext = &variables_extension,
	.free = ext_variables_ast_free
};

static void ext_variables_validator_free(struct sieve_validator *validator ATTR_UNUSED,
					 void *context)
{
	struct ext_variables_validator_context *ctx =
		(struct ext_variables_validator_context *)context;

	// Gives back the reference from the scope's creation. Validator and tree can thus be freed in
	// either order.
	sieve_variable_scope_unref(&ctx->main_scope);
}

static const struct sieve_validator_extension variables_validator_extension = {
	.ext = &variables_extension,
	.free = ext_variables_validator_free
};

void ext_variables_validator_initialize(struct sieve_validator *validator)
{
	struct ext_variables_validator_context *ctx =
		p_new(sieve_validator_pool(validator), struct ext_variables_validator_context, 1);

	ctx->modifiers = sieve_validator_object_registry_create(validator);
	ctx->main_scope = sieve_variable_scope_create(NULL);
	// The tree keeps its own reference: the generator writes the scope after validation.
	sieve_variable_scope_ref(ctx->main_scope);
	sieve_ast_extension_register(sieve_validator_ast(validator), &variables_ast_extension,
				     ctx->main_scope);
	// From here on the context getter returns non-NULL, which is what
	// sieve_ext_variables_is_active() tests.
	sieve_validator_extension_register(validator, &variables_validator_extension, ctx);
	ext_variables_register_core_modifiers(ctx);
}

struct ext_variables_validator_context *
ext_variables_validator_context_get(struct sieve_validator *validator)
{
	return (struct ext_variables_validator_context *)
		sieve_validator_extension_get_context(validator, &variables_extension);
}

// Uses the context without a check, so it may be called only once the extension is loaded in this
// validator.
struct sieve_variable *ext_variables_validator_get_variable(struct sieve_validator *validator,
							    const char *identifier, bool declare)
{
	struct ext_variables_validator_context *ctx = ext_variables_validator_context_get(validator);

	return sieve_variable_scope_get_variable(ctx->main_scope, identifier, declare);
}

bool sieve_ext_variables_is_active(struct sieve_validator *validator)
{
	return ext_variables_validator_context_get(validator) != NULL;
}

struct sieve_variable_scope *sieve_ext_variables_get_main_scope(struct sieve_validator *validator)
{
	struct ext_variables_validator_context *ctx = ext_variables_validator_context_get(validator);

	return ctx == NULL ? NULL : ctx->main_scope;
}

bool ext_variables_validator_load(struct sieve_validator *validator)
{
	// From now on strings are scanned for "${...}"; before this their argument was the one that is
	// now reached as the overridden one.
	sieve_validator_argument_override(validator, SAT_VAR_STRING, &variable_string_argument);
	sieve_validator_register_command(validator, &cmd_set);
	sieve_validator_register_command(validator, &tst_string);
	ext_variables_validator_initialize(validator);
	return true;
}

/* Main-scope block */

bool ext_variables_generator_load(const struct sieve_codegen_env *cgenv)
{
	struct sieve_variable_scope *main_scope = (struct sieve_variable_scope *)
		sieve_ast_extension_get_context(cgenv->ast, &variables_extension);
	unsigned int count = 0;
	// Only declared variables are written, in index order. A tree without a scope still gets a
	// block, with count 0, because the loader always reads one.
	struct sieve_variable *const *vars =
		main_scope == NULL ? NULL : sieve_variable_scope_get_variables(main_scope, &count);

	(void)sieve_binary_emit_integer(cgenv->sbin, count);

	// The offset is written as 0 and filled in behind the names, so a reader that needs no names
	// can jump over them.
	sieve_size_t end_offset = sieve_binary_emit_offset(cgenv->sbin, 0);

	for (unsigned int i = 0; i < count; i++)
		(void)sieve_binary_emit_cstring(cgenv->sbin, vars[i]->identifier);
	sieve_binary_resolve_offset(cgenv->sbin, end_offset);
	return true;
}

/* Interpreter */

static struct ext_variables_interpreter_context *
ext_variables_interpreter_context_get(struct sieve_interpreter *interp)
{
	return (struct ext_variables_interpreter_context *)
		sieve_interpreter_extension_get_context(interp, &variables_extension);
}

bool ext_variables_interpreter_load(const struct sieve_runtime_env *renv, sieve_size_t *address)
{
	sieve_number_t scope_size;
	sieve_size_t pc = *address;
	int end_offset;

	if (!sieve_binary_read_integer(renv->sbin, address, &scope_size)) {
		i_error("sieve: variables: failed to read main scope size");
		return false;
	}
	// The size comes from the binary and sets the range of indexes the storage accepts, so it is
	// checked before anything is created from it.
	if (scope_size > SIEVE_VARIABLES_MAX_SCOPE_SIZE) {
		i_error("sieve: variables: scope size exceeds the limit (%u > %u)",
			(unsigned int)scope_size, SIEVE_VARIABLES_MAX_SCOPE_SIZE);
		return false;
	}
	// The offset counts from its own position, so that address is saved before reading moves past
	// it. An offset of 20 stored at 100 ends the block at 120.
	pc = *address;
	// The block ends behind its offset and inside the code.
	if (!sieve_binary_read_offset(renv->sbin, address, &end_offset) || end_offset < 0 ||
	    pc + (sieve_size_t)end_offset < *address ||
	    pc + (sieve_size_t)end_offset > sieve_binary_get_code_size(renv->sbin))
		return false;
	*address = pc + (sieve_size_t)end_offset;

	pool_t pool = sieve_interpreter_pool(renv->interp);
	struct ext_variables_interpreter_context *ctx =
		p_new(pool, struct ext_variables_interpreter_context, 1);

	// The names were skipped, so the storage has no scope and takes its range from scope_size. Its
	// values are created on first write.
	ctx->local_storage = sieve_variable_storage_create(pool, NULL, (unsigned int)scope_size);
	array_create(&ctx->ext_storages, pool, sieve_extensions_get_count());
	sieve_interpreter_extension_set_context(renv->interp, &variables_extension, ctx);
	(void)sieve_match_values_set_enabled(renv->interp, true);
	return true;
}

void sieve_ext_variables_set_storage(struct sieve_interpreter *interp,
				     struct sieve_variable_storage *storage,
				     const struct sieve_extension *ext)
{
	struct ext_variables_interpreter_context *ctx = ext_variables_interpreter_context_get(interp);

	if (ctx == NULL || storage == NULL || ext == NULL || ext->id == NULL || *ext->id < 0)
		return;
	// Slots are numbered by extension id. Only the pointer is stored, so the storage must live as
	// long as the interpreter uses it.
	array_idx_set(&ctx->ext_storages, (unsigned int)*ext->id, &storage);
}

struct sieve_variable_storage *sieve_ext_variables_get_storage(struct sieve_interpreter *interp,
							       const struct sieve_extension *ext)
{
	struct ext_variables_interpreter_context *ctx = ext_variables_interpreter_context_get(interp);

	if (ctx == NULL)
		return NULL;
	// NULL for ext selects the script's own variables. An extension that set no storage yields
	// NULL, either from a slot past the end or from an empty one.
	if (ext == NULL)
		return ctx->local_storage;
	if (ext->id == NULL || *ext->id < 0 ||
	    (unsigned int)*ext->id >= array_count(&ctx->ext_storages))
		return NULL;
	return *array_idx(&ctx->ext_storages, (unsigned int)*ext->id);
}
