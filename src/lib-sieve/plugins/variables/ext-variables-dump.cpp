// The dump of the variables extension: the main-scope block of the program header, and the
// scopes whose names variable operands are printed with. A block that cannot be read ends the
// dump (false); a name that cannot be found is left to the caller.
#include "lib.h"
#include "str.h"
#include "array.h"
#include "sieve-binary.h"
#include "sieve-dump.h"
#include "sieve-code-dumper.h"
#include "sieve-extensions.h"
#include "ext-variables-common.h"

static void ext_variables_code_dumper_free(struct sieve_code_dumper *dumper ATTR_UNUSED,
					   void *context)
{
	struct ext_variables_dump_context *dctx = (struct ext_variables_dump_context *)context;

	// The main scope is missing when the context was created by a call that only set or looked up
	// another extension's scope. The scopes in ext_scopes are not released, since no reference was
	// taken for them.
	if (dctx->main_scope != NULL)
		sieve_variable_scope_unref(&dctx->main_scope);
}

static const struct sieve_code_dumper_extension variables_dump_extension = {
	.ext = &variables_extension,
	.free = ext_variables_code_dumper_free
};

static struct ext_variables_dump_context *
ext_variables_dump_get_context(const struct sieve_dumptime_env *denv)
{
	struct sieve_code_dumper *dumper = denv->cdumper;
	struct ext_variables_dump_context *dctx = (struct ext_variables_dump_context *)
		sieve_dump_extension_get_context(dumper, &variables_extension);

	// Created on first use, because the header dump, the setting of a scope or a name lookup may
	// each come first. Registration hands the context to the dumper, which frees its scope through
	// the callback above.
	if (dctx == NULL) {
		pool_t pool = sieve_code_dumper_pool(dumper);

		dctx = p_new(pool, struct ext_variables_dump_context, 1);
		array_create(&dctx->ext_scopes, pool, sieve_extensions_get_count());
		sieve_dump_extension_register(dumper, &variables_dump_extension, dctx);
	}
	return dctx;
}

bool ext_variables_code_dump(const struct sieve_dumptime_env *denv, sieve_size_t *address)
{
	sieve_number_t size;
	int end_offset;

	sieve_code_mark(denv);

	sieve_size_t pc = *address;

	if (!sieve_binary_read_integer(denv->sbin, address, &size))
		return false;
	// As in ext_variables_interpreter_load(), the end offset is relative to the place where it is
	// stored.
	pc = *address;
	if (!sieve_binary_read_offset(denv->sbin, address, &end_offset))
		return false;

	struct ext_variables_dump_context *dctx = ext_variables_dump_get_context(denv);
	struct sieve_variable_scope *scope = sieve_variable_scope_create(NULL);

	if (dctx->main_scope != NULL)
		sieve_variable_scope_unref(&dctx->main_scope);
	// The context owns the new scope before any name is read. If a read fails below, the names
	// found so far stay usable and the scope is still freed with the dumper.
	dctx->main_scope = scope;

	sieve_code_dumpf(denv, "SCOPE [%u] (end: %08x)", (unsigned int)size,
			 (unsigned int)(pc + end_offset));
	// Names were written in index order, so declaring them in the same order gives each its
	// original index, and operands dumped later can be printed by name.
	for (sieve_number_t i = 0; i < size; i++) {
		string_t *identifier;

		sieve_code_mark(denv);
		if (!sieve_binary_read_string(denv->sbin, address, &identifier))
			return false;
		sieve_code_dumpf(denv, "%3d: '%s'", (int)i, str_c(identifier));
		(void)sieve_variable_scope_declare(scope, str_c(identifier));
	}
	// The address is now behind the last name, which is also where the end offset of a generated
	// block points.
	return true;
}

void sieve_ext_variables_dump_set_scope(const struct sieve_dumptime_env *denv,
					const struct sieve_extension *ext,
					struct sieve_variable_scope *scope)
{
	struct ext_variables_dump_context *dctx = ext_variables_dump_get_context(denv);

	if (ext == NULL || ext->id == NULL || *ext->id < 0)
		return;
	// The caller's pointer is kept without a reference, so the scope has to outlive the dump.
	array_idx_set(&dctx->ext_scopes, (unsigned int)*ext->id, &scope);
}

const char *ext_variables_dump_get_identifier(const struct sieve_dumptime_env *denv,
					      const struct sieve_extension *ext, unsigned int index)
{
	struct ext_variables_dump_context *dctx = ext_variables_dump_get_context(denv);
	struct sieve_variable_scope *scope = NULL;

	// NULL for ext means the main scope, the same convention as in
	// sieve_ext_variables_get_storage().
	if (ext == NULL) {
		scope = dctx->main_scope;
	} else if (ext->id != NULL && *ext->id >= 0 &&
		   (unsigned int)*ext->id < array_count(&dctx->ext_scopes)) {
		scope = *array_idx(&dctx->ext_scopes, (unsigned int)*ext->id);
	}
	// Covers a main scope not dumped yet as well as an extension that never set one.
	if (scope == NULL)
		return NULL;

	struct sieve_variable *var = sieve_variable_scope_get_indexed(scope, index);

	return var == NULL ? NULL : var->identifier;
}
