// The include extension's part of a binary: the scripts compiled into it with their include
// ids and blocks, and the dependency block that lists them with the global variables, so that
// a saved binary can be checked for freshness against every included script and reloaded.
// Behind the global variables the block lists the file each script was compiled from, so that
// a script found elsewhere now (another SIEVE_DIR) makes the binary stale; binaries without
// that list are read as before and count as stale.
// Open-time problems are logged through i_error and fail the open, so the script is recompiled.
#include "lib.h"
#include "array.h"
#include "hash.h"
#include "str.h"
#include "sieve-script.h"
#include "sieve-binary.h"
#include "sieve-binary-dumper.h"
#include "sieve-code-dumper.h"
#include "ext-variables.h"
#include "ext-include-common.h"
#include "ext-include-variables.h"

// This and the comparison below make the table of included scripts find an entry by what the
// script is and not by its address. Two script objects that compare equal must therefore hash
// equally, or a script already compiled into the binary would be missed.
static unsigned int ext_include_script_hash(const void *p)
{
	return sieve_script_hash((const struct sieve_script *)p);
}

static int ext_include_script_cmp(const void *p1, const void *p2)
{
	return sieve_script_cmp((const struct sieve_script *)p1,
				(const struct sieve_script *)p2);
}

static bool ext_include_binary_save(struct sieve_binary *sbin);
// Reads the files the scripts were compiled from at *offset of the active dependency block.
static bool ext_include_binary_read_paths(struct ext_include_binary_context *binctx,
					  unsigned int block, sieve_size_t *offset)
{
	struct sieve_binary *sbin = binctx->binary;
	unsigned int count;
	struct ext_include_script_info *const *infos = array_get(&binctx->include_index, &count);
	sieve_number_t path_count;

	// The paths carry no ids and belong to the scripts by position, so the number must be exactly
	// that of the scripts read before. With three scripts and two paths there would be no telling
	// which one is absent.
	if (!sieve_binary_read_integer(sbin, offset, &path_count) || path_count != count) {
		i_error("sieve: include: dependency block %d of binary %s lists the files of "
			"a different number of scripts", block, sieve_binary_path(sbin));
		return false;
	}
	for (unsigned int i = 0; i < count; i++) {
		string_t *path;

		if (!sieve_binary_read_string(sbin, offset, &path)) {
			i_error("sieve: include: failed to read included script's file from "
				"dependency block %d of binary %s", block, sieve_binary_path(sbin));
			return false;
		}
		// Copied into the binary's pool, as the entry keeps the path until the check for
		// freshness. An entry that gets none keeps NULL and counts as stale.
		infos[i]->compiled_path = p_strdup(sieve_binary_pool(sbin), str_c(path));
	}
	return true;
}

static bool ext_include_binary_open(struct sieve_binary *sbin);
static void ext_include_binary_free(struct sieve_binary *sbin);
static bool ext_include_binary_up_to_date(struct sieve_binary *sbin);

static const struct sieve_binary_extension include_binary_ext = {
	.extension = &include_extension,
	.binary_save = ext_include_binary_save,
	.binary_open = ext_include_binary_open,
	.binary_free = ext_include_binary_free,
	.binary_up_to_date = ext_include_binary_up_to_date
};

// Creates the context on first use, so callers get one without testing for NULL. Everything in it
// is allocated from the binary's pool and lives as long as the binary.
struct ext_include_binary_context *ext_include_binary_get_context(struct sieve_binary *sbin)
{
	struct ext_include_binary_context *binctx = (struct ext_include_binary_context *)
		sieve_binary_extension_get_context(sbin, &include_extension);

	if (binctx == NULL) {
		pool_t pool = sieve_binary_pool(sbin);

		binctx = p_new(pool, struct ext_include_binary_context, 1);
		binctx->binary = sbin;
		binctx->included_scripts = hash_create(pool, pool, 0, ext_include_script_hash,
						       ext_include_script_cmp);
		array_create(&binctx->include_index, pool, 16);
		// The context has to be attached before it is returned, or the next call would create a
		// second one with an empty list of scripts.
		sieve_binary_extension_set_context(sbin, &include_extension, binctx);
		// Also a binary whose generation fails must release what the context holds.
		sieve_binary_extension_set(sbin, &include_extension, &include_binary_ext);
	}
	return binctx;
}

// Prepares a binary for generation. Both steps are done only when still open, so calling it again
// for the same binary adds neither a second block nor a second reference. A dependency block of 0
// stands for none yet.
struct ext_include_binary_context *ext_include_binary_init(struct sieve_binary *sbin,
							   struct sieve_ast *ast)
{
	struct ext_include_binary_context *binctx = ext_include_binary_get_context(sbin);

	if (binctx->dependency_block == 0)
		binctx->dependency_block = sieve_binary_extension_create_block(sbin,
									       &include_extension);
	if (binctx->global_vars == NULL) {
		// The scope belongs to the syntax tree, which may go away before the binary; the reference
		// taken here is given back in ext_include_binary_free.
		binctx->global_vars = ext_include_get_ast_context(ast)->global_vars;
		sieve_variable_scope_ref(binctx->global_vars);
	}
	return binctx;
}

// Adds a script to both the table and the index, which must hold the same entries. It does not
// look for an existing entry, so a caller that must not add a script twice has to ask
// ext_include_binary_script_is_included first.
const struct ext_include_script_info *
ext_include_binary_script_include(struct ext_include_binary_context *binctx,
				  struct sieve_script *script,
				  enum ext_include_script_location location,
				  unsigned int block_id)
{
	pool_t pool = sieve_binary_pool(binctx->binary);
	struct ext_include_script_info *info = p_new(pool, struct ext_include_script_info, 1);

	// Taken before the append, so the first script gets 1 and sits at position 0, the second gets
	// 2 at position 1. Entries are never removed or reordered here, which keeps the ids in
	// generated code valid.
	info->id = array_count(&binctx->include_index) + 1;
	info->script = script;
	info->location = location;
	info->block_id = block_id;
	// The table uses the script as its key and the entry points to it, so it must not be freed
	// while the binary is in use.
	sieve_script_ref(script);
	hash_insert(binctx->included_scripts, script, info);
	array_append(&binctx->include_index, &info, 1);
	return info;
}

bool ext_include_binary_script_is_included(struct ext_include_binary_context *binctx,
					   struct sieve_script *script,
					   const struct ext_include_script_info **script_info_r)
{
	*script_info_r = ext_include_binary_script_get(binctx, script);
	return *script_info_r != NULL;
}

const struct ext_include_script_info *
ext_include_binary_script_get(struct ext_include_binary_context *binctx,
			      struct sieve_script *script)
{
	return (const struct ext_include_script_info *)
		hash_lookup(binctx->included_scripts, script);
}

const struct ext_include_script_info *
ext_include_binary_script_get_included(struct ext_include_binary_context *binctx,
				       unsigned int include_id)
{
	// Ids come from the code of a binary and may be anything, so the range is checked before the
	// index is used. With two scripts, 1 and 2 are valid and lead to positions 0 and 1.
	if (include_id == 0 || include_id > array_count(&binctx->include_index))
		return NULL;
	return *array_idx(&binctx->include_index, include_id - 1);
}

unsigned int ext_include_binary_script_get_count(struct ext_include_binary_context *binctx)
{
	return array_count(&binctx->include_index);
}

// Unlike ext_include_binary_get_context this creates nothing: a binary without the extension's
// context gives NULL, which callers have to handle.
struct sieve_variable_scope *ext_include_binary_get_global_scope(struct sieve_binary *sbin)
{
	struct ext_include_binary_context *binctx = (struct ext_include_binary_context *)
		sieve_binary_extension_get_context(sbin, &include_extension);

	return binctx == NULL ? NULL : binctx->global_vars;
}

bool ext_include_binary_load(struct sieve_binary *sbin)
{
	sieve_binary_extension_set(sbin, &include_extension, &include_binary_ext);
	return true;
}

/* The dependency block */

static bool ext_include_binary_save(struct sieve_binary *sbin)
{
	struct ext_include_binary_context *binctx = ext_include_binary_get_context(sbin);
	unsigned int old_block;

	// Emptied first, so that saving again replaces the former content instead of adding to it.
	sieve_binary_block_clear(sbin, binctx->dependency_block);
	if (!sieve_binary_block_set_active(sbin, binctx->dependency_block, &old_block))
		return false;

	unsigned int count;
	struct ext_include_script_info *const *infos = array_get(&binctx->include_index, &count);

	(void)sieve_binary_emit_integer(sbin, count);
	// Written in index order. Opening adds the scripts in the order it reads them, so each gets
	// its old id back and the include operations in the code still fit. The block id, the location
	// byte and the name must match ext_include_binary_read_scripts.
	for (unsigned int i = 0; i < count; i++) {
		(void)sieve_binary_emit_integer(sbin, infos[i]->block_id);
		(void)sieve_binary_emit_byte(sbin, (unsigned char)infos[i]->location);
		(void)sieve_binary_emit_cstring(sbin, sieve_script_name(infos[i]->script));
	}

	// A failure is kept until the end, because the block that was active before has to be restored
	// in either case.
	bool ok = ext_include_variables_save(sbin, binctx->global_vars);

	(void)sieve_binary_emit_integer(sbin, count);
	// The paths stand behind the variables, at the very end, where a reader tells their absence by
	// the block simply ending. The count is repeated so that the list can be checked on its own.
	for (unsigned int i = 0; i < count; i++)
		(void)sieve_binary_emit_cstring(sbin, sieve_script_path(infos[i]->script));
	(void)sieve_binary_block_set_active(sbin, old_block, NULL);
	return ok;
}

// Reads the list of included scripts at *offset of the active dependency block.
static bool ext_include_binary_read_scripts(struct ext_include_binary_context *binctx,
					    unsigned int block, sieve_size_t *offset)
{
	struct sieve_binary *sbin = binctx->binary;
	const char *path = sieve_binary_path(sbin);
	sieve_number_t count;

	if (!sieve_binary_read_integer(sbin, offset, &count)) {
		i_error("sieve: include: failed to read include count for dependency block %d "
			"of binary %s", block, path);
		return false;
	}
	// Checked before the loop, so that a damaged count cannot keep it busy looking up scripts.
	if (count > EXT_INCLUDE_MAX_INCLUDES) {
		i_error("sieve: include: binary %s includes too many scripts (%u > %u)", path,
			(unsigned int)count, EXT_INCLUDE_MAX_INCLUDES);
		return false;
	}
	for (sieve_number_t i = 0; i < count; i++) {
		sieve_number_t block_id;
		unsigned int location;
		string_t *name;

		if (!sieve_binary_read_integer(sbin, offset, &block_id) ||
		    !sieve_binary_read_byte(sbin, offset, &location) ||
		    !sieve_binary_read_string(sbin, offset, &name)) {
			i_error("sieve: include: failed to read included script from dependency "
				"block %d of binary %s", block, path);
			return false;
		}
		// Global is the highest valid value. The test precedes the cast, so the enum never holds a
		// value outside its range; being unsigned, the number needs no lower check.
		if (location > EXT_INCLUDE_LOCATION_GLOBAL) {
			i_error("sieve: include: dependency block %d of binary %s reports invalid "
				"script location (id %d)", block, path, (int)location);
			return false;
		}
		// The name leads to a file: a changed binary must not point outside the directory.
		if (strchr(str_c(name), '/') != NULL) {
			i_error("sieve: include: dependency block %d of binary %s names an invalid "
				"script (%s)", block, path, str_c(name));
			return false;
		}

		enum ext_include_script_location loc = (enum ext_include_script_location)location;
		// The directory is worked out anew from the location and the name, not taken from the
		// binary. The script may thus be found elsewhere than at compilation, which
		// ext_include_binary_up_to_date detects by comparing the paths.
		const char *dir = ext_include_get_script_directory(loc, str_c(name));

		if (dir == NULL)
			return false;

		struct sieve_script *script =
			sieve_script_create_in_directory(dir, str_c(name), NULL, NULL);

		if (script == NULL)
			return false;
		(void)ext_include_binary_script_include(binctx, script, loc, block_id);
		// The entry holds a reference of its own by now, so the one from the creation is dropped;
		// without this the script would never be freed.
		sieve_script_unref(&script);
	}
	return true;
}

// Reads the block in the order it was saved: scripts, global variables, paths. The three readers
// share one offset, each going on where the last one stopped, so none can be left out or moved.
static bool ext_include_binary_open(struct sieve_binary *sbin)
{
	struct ext_include_binary_context *binctx = ext_include_binary_get_context(sbin);
	unsigned int block = sieve_binary_extension_get_block(sbin, &include_extension);
	unsigned int old_block;
	sieve_size_t offset = 0;

	if (!sieve_binary_block_set_active(sbin, block, &old_block))
		return false;
	// Remembered so that a later save writes to this same block.
	binctx->dependency_block = block;

	bool ok = ext_include_binary_read_scripts(binctx, block, &offset);

	if (ok) {
		// A scope already held is released first, since loading puts another one in its place and
		// the reference would be lost.
		if (binctx->global_vars != NULL)
			sieve_variable_scope_unref(&binctx->global_vars);
		ok = ext_include_variables_load(sbin, &offset, block, &binctx->global_vars);
	}
	// Code left behind the variables means that the list of paths is present. At the end of the
	// block there is none, and the open still succeeds with the paths unset.
	if (ok && offset < sieve_binary_get_code_size(sbin))
		ok = ext_include_binary_read_paths(binctx, block, &offset);
	(void)sieve_binary_block_set_active(sbin, old_block, NULL);
	return ok;
}

// One stale script is enough to make the whole binary stale, because the code of every included
// script is stored in it. A binary without includes passes.
static bool ext_include_binary_up_to_date(struct sieve_binary *sbin)
{
	struct ext_include_binary_context *binctx = ext_include_binary_get_context(sbin);
	unsigned int count;
	struct ext_include_script_info *const *infos = array_get(&binctx->include_index, &count);

	for (unsigned int i = 0; i < count; i++) {
		if (!sieve_binary_script_older(sbin, infos[i]->script))
			return false;
		// Found in another file than the one compiled (or not known which): stale.
		if (infos[i]->compiled_path == NULL ||
		    strcmp(infos[i]->compiled_path, sieve_script_path(infos[i]->script)) != 0)
			return false;
	}
	return true;
}

static void ext_include_binary_free(struct sieve_binary *sbin)
{
	struct ext_include_binary_context *binctx = (struct ext_include_binary_context *)
		sieve_binary_extension_get_context(sbin, &include_extension);

	// Looked up directly instead of through ext_include_binary_get_context, which would create a
	// context just to release it.
	if (binctx == NULL)
		return;

	unsigned int count;
	struct ext_include_script_info *const *infos = array_get(&binctx->include_index, &count);

	// Gives back the reference that ext_include_binary_script_include took for each entry. The
	// entries themselves come from the binary's pool and are not freed one by one.
	for (unsigned int i = 0; i < count; i++)
		sieve_script_unref(&infos[i]->script);
	hash_destroy(&binctx->included_scripts);
	if (binctx->global_vars != NULL)
		sieve_variable_scope_unref(&binctx->global_vars);
}

/* Dumps */

static const char *ext_include_location_name(enum ext_include_script_location location)
{
	switch (location) {
	case EXT_INCLUDE_LOCATION_PERSONAL:
		return "personal";
	case EXT_INCLUDE_LOCATION_GLOBAL:
		return "global";
	default:
		return "<<INVALID LOCATION>>";
	}
}

// Shows the global variables and then the code of each included script. It works on the active
// block of the binary, so the former one is noted first and restored at the end, also after a
// failure.
bool ext_include_binary_dump(const struct sieve_dumptime_env *denv)
{
	struct sieve_binary *sbin = denv->sbin;
	struct ext_include_binary_context *binctx = ext_include_binary_get_context(sbin);

	if (!ext_include_variables_dump(denv, binctx->global_vars))
		return false;

	unsigned int count, old_block = sbin->active_block;
	struct ext_include_script_info *const *infos = array_get(&binctx->include_index, &count);
	bool ok = true;

	for (unsigned int i = 0; ok && i < count; i++) {
		sieve_binary_dump_sectionf(denv, "Included %s script '%s' (block: %d)",
					   ext_include_location_name(infos[i]->location),
					   sieve_script_name(infos[i]->script), infos[i]->block_id);
		// The script's block has to be active before the dumper is created, or the code of another
		// block would be shown under this heading. A block that cannot be activated ends the loop.
		ok = sieve_binary_block_set_active(sbin, infos[i]->block_id, NULL);
		if (ok) {
			struct sieve_code_dumper *dumper =
				sieve_code_dumper_create((struct sieve_dumptime_env *)denv);

			sieve_code_dumper_run(dumper);
			sieve_code_dumper_free(&dumper);
		}
	}
	(void)sieve_binary_block_set_active(sbin, old_block, NULL);
	return ok;
}

bool ext_include_code_dump(const struct sieve_dumptime_env *denv,
			   sieve_size_t *address ATTR_UNUSED)
{
	// Tells the variables extension which scope belongs to the include extension, so that global
	// variables in the code can be shown by name. The scope is NULL when the binary has no include
	// context.
	sieve_ext_variables_dump_set_scope(denv, &include_extension,
					   ext_include_binary_get_global_scope(denv->sbin));
	return true;
}
