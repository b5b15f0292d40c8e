// Script locations, the syntax-tree, generator and interpreter contexts of the include
// extension, the compilation of an included script into its own block and the run loop that
// executes included blocks in sub-interpreters without recursion. Compile-time failures are
// reported at the include command's line; run-time corruption gives -1 with a trace line.
#include "lib.h"
#include "array.h"
#include "str.h"
#include "str-sanitize.h"
#include "sieve.h"
#include "sieve-error.h"
#include "sieve-script.h"
#include "sieve-ast.h"
#include "sieve-commands.h"
#include "sieve-generator.h"
#include "sieve-interpreter.h"
#include "ext-variables.h"
#include "ext-include-common.h"

int ext_include_my_id = -1;

/* Locations */

const char *ext_include_get_script_directory(enum ext_include_script_location location,
					     const char *script_name)
{
	const char *dir;

	// Personal scripts fall back from SIEVE_DIR to HOME, while global ones have no fallback: with
	// SIEVE_DIR unset and HOME=/home/u, a personal lookup gives /home/u. Only an unset variable
	// moves on to the fallback; an empty value is returned as it is. The result points into the
	// environment, so callers must not free or change it.
	switch (location) {
	case EXT_INCLUDE_LOCATION_PERSONAL:
		dir = getenv("SIEVE_DIR");
		if (dir == NULL)
			dir = getenv("HOME");
		break;
	case EXT_INCLUDE_LOCATION_GLOBAL:
		dir = getenv("SIEVE_GLOBAL_DIR");
		break;
	default:
		// An unknown location fails without a log line, unlike a known one whose variables are
		// unset.
		return NULL;
	}
	if (dir == NULL) {
		i_error("sieve: include: sieve_dir and home not set (wanted script %s)",
			str_sanitize(script_name, EXT_INCLUDE_MAX_NAME_LOG));
	}
	return dir;
}

/* Syntax trees */

static void ext_include_ast_free(struct sieve_ast *ast ATTR_UNUSED, void *context)
{
	struct ext_include_ast_context *actx = (struct ext_include_ast_context *)context;

	unsigned int count;
	struct sieve_script *const *scripts = array_get(&actx->included_scripts, &count);

	for (unsigned int i = 0; i < count; i++) {
		struct sieve_script *script = scripts[i];

		// The unref call takes the address of a pointer, so it gets a local copy and the read-only
		// array view stays untouched. A script linked twice has two entries and loses one
		// reference for each.
		sieve_script_unref(&script);
	}
	sieve_variable_scope_unref(&actx->import_vars);
	// Drops this tree's reference only. The including tree holds its own on the shared scope, so
	// freeing an included tree after its compilation leaves the includer's global variables alive.
	sieve_variable_scope_unref(&actx->global_vars);
}

static const struct sieve_ast_extension include_ast_extension = {
	.ext = &include_extension,
	.free = ext_include_ast_free
};

struct ext_include_ast_context *ext_include_create_ast_context(struct sieve_ast *ast,
							       struct sieve_ast *parent)
{
	// The context and its array live in the tree's pool, which is why the free callback drops
	// references but releases no memory.
	struct ext_include_ast_context *actx = p_new(ast->pool, struct ext_include_ast_context, 1);

	actx->import_vars = sieve_variable_scope_create(&include_extension);
	array_create(&actx->included_scripts, ast->pool, 8);
	if (parent != NULL) {
		struct ext_include_ast_context *pctx = (struct ext_include_ast_context *)
			sieve_ast_extension_get_context(parent, &include_extension);

		// The parent must already have its context. For a tree being generated this holds because
		// the generator context that includes depend on is set up together with it.
		i_assert(pctx != NULL && pctx->global_vars != NULL);
		// Sharing the parent's scope makes a variable exported by one script and imported by
		// another the same object. Import declarations stay separate for each tree.
		actx->global_vars = pctx->global_vars;
		sieve_variable_scope_ref(actx->global_vars);
	} else {
		actx->global_vars = sieve_variable_scope_create(&include_extension);
	}
	sieve_ast_extension_register(ast, &include_ast_extension, actx);
	return actx;
}

struct ext_include_ast_context *ext_include_get_ast_context(struct sieve_ast *ast)
{
	struct ext_include_ast_context *actx = (struct ext_include_ast_context *)
		sieve_ast_extension_get_context(ast, &include_extension);

	// The fallback creates a root context with a fresh global scope. An included tree must
	// therefore get its parent-linked context before validation, or its first import would land in
	// a scope its includer never sees.
	return actx != NULL ? actx : ext_include_create_ast_context(ast, NULL);
}

void ext_include_ast_link_included_script(struct sieve_ast *ast, struct sieve_script *script)
{
	array_append(&ext_include_get_ast_context(ast)->included_scripts, &script, 1);
}

/* Generation */

struct ext_include_generator_context *
ext_include_create_generator_context(struct sieve_generator *gentr,
				     struct ext_include_generator_context *parent,
				     struct sieve_script *script)
{
	struct ext_include_generator_context *ctx =
		p_new(sieve_generator_pool(gentr), struct ext_include_generator_context, 1);

	ctx->parent = parent;
	ctx->script = script;
	// The main script has level 0, a script it includes level 1, and one included from there level
	// 2.
	ctx->nesting_level = parent == NULL ? 0 : parent->nesting_level + 1;
	sieve_generator_extension_set_context(gentr, &include_extension, ctx);
	return ctx;
}

void ext_include_register_generator_context(const struct sieve_codegen_env *cgenv)
{
	// The generator of an included script already carries a context linked to its includer.
	// Replacing it with a root context would restart the level at 0 and cut the chain that the
	// circular check walks.
	if (sieve_generator_extension_get_context(cgenv->gentr, &include_extension) == NULL)
		(void)ext_include_create_generator_context(cgenv->gentr, NULL, cgenv->script);
	(void)ext_include_get_ast_context(cgenv->ast);
	(void)ext_include_binary_init(cgenv->sbin, cgenv->ast);
}

// Parses, validates and generates script into block_id of the binary being written.
static bool ext_include_compile_into(const struct sieve_codegen_env *cgenv,
				     struct sieve_command_context *cmd,
				     struct ext_include_generator_context *ctx,
				     struct sieve_script *script, unsigned int block_id)
{
	struct sieve_generator *gentr = cgenv->gentr;
	// The included script is parsed, validated and generated with the includer's error handler, so
	// its errors also count in the includer's error total.
	struct sieve_error_handler *ehandler = sieve_generator_error_handler(gentr);
	unsigned int line = cmd->ast_node->source_line;
	const char *name = str_sanitize(sieve_script_name(script), EXT_INCLUDE_MAX_NAME_LOG);
	struct sieve_ast *ast = sieve_parse(script, ehandler);

	if (ast == NULL) {
		sieve_generator_error(gentr, line, "failed to parse included script '%s'", name);
		return false;
	}
	(void)ext_include_create_ast_context(ast, cgenv->ast);
	if (!sieve_validate(ast, ehandler)) {
		sieve_generator_error(gentr, line, "failed to validate included script '%s'", name);
		sieve_ast_unref(&ast);
		return false;
	}

	unsigned int old_block;
	struct sieve_binary *sbin = cgenv->sbin;

	// Generated code goes to the active block, so the target must be active before the
	// sub-generator runs. The includer's own block may be half written and is remembered in
	// old_block.
	if (!sieve_binary_block_set_active(sbin, block_id, &old_block)) {
		sieve_ast_unref(&ast);
		return false;
	}

	struct sieve_generator *subgentr = sieve_generator_create(ast, ehandler);

	(void)ext_include_create_generator_context(subgentr, ctx, script);

	// An include command inside this script leads back to ext_include_generate_include one level
	// deeper. Each such level saves and restores the active block for itself.
	bool ok = sieve_generator_run(subgentr, &sbin);

	(void)sieve_binary_block_set_active(cgenv->sbin, old_block, NULL);
	// By now the includer's block is active again, after a failure as well as a success, so
	// whatever its generator emits next lands in the right place.
	sieve_generator_free(&subgentr);
	sieve_ast_unref(&ast);
	if (!ok)
		sieve_generator_error(gentr, line, "failed to generate code for included script '%s'",
				      name);
	return ok;
}

// Finds or creates the block for script and hands out its record. A script is compiled at its
// first inclusion only; later inclusions share that block.
bool ext_include_generate_include(const struct sieve_codegen_env *cgenv,
				  struct sieve_command_context *cmd,
				  enum ext_include_script_location location,
				  struct sieve_script *script,
				  const struct ext_include_script_info **included_r)
{
	struct sieve_generator *gentr = cgenv->gentr;
	unsigned int line = cmd->ast_node->source_line;
	struct ext_include_generator_context *ctx = (struct ext_include_generator_context *)
		sieve_generator_extension_get_context(gentr, &include_extension);

	// Errors from included scripts arrive in the same handler, so one failure anywhere stops
	// further includes from being compiled. That error is already reported, hence no message here.
	if (sieve_get_errors(sieve_generator_error_handler(gentr)) > 0 || ctx == NULL)
		return false;
	if (ctx->nesting_level >= EXT_INCLUDE_MAX_NESTING_LEVEL) {
		sieve_generator_error(gentr, line, "cannot nest includes deeper than %d levels",
				      EXT_INCLUDE_MAX_NESTING_LEVEL);
		return false;
	}
	// Walks from the current script up to the main one. This must come before the lookup of
	// included scripts, because a script is registered before its code is generated and a cycle
	// would otherwise pass as a repeated include. If main includes A, A includes B and B includes
	// A, the walk sees B, then A, and stops there.
	for (const struct ext_include_generator_context *p = ctx; p != NULL; p = p->parent) {
		if (p->script != NULL && sieve_script_cmp(p->script, script) == 0) {
			sieve_generator_error(gentr, line, "circular include");
			return false;
		}
	}

	struct ext_include_binary_context *binctx = ext_include_binary_init(cgenv->sbin, cgenv->ast);

	// If A and B both include C, C is compiled for A and B reuses the block. Repeated includes
	// therefore do not count towards the limit below.
	if (ext_include_binary_script_is_included(binctx, script, included_r))
		return true;
	if (ext_include_binary_script_get_count(binctx) >= EXT_INCLUDE_MAX_INCLUDES) {
		sieve_generator_error(gentr, line,
				      "failed to include script '%s': no more than %u includes allowed",
				      str_sanitize(sieve_script_name(script), EXT_INCLUDE_MAX_NAME_LOG),
				      EXT_INCLUDE_MAX_INCLUDES);
		return false;
	}

	// The script is registered before it is compiled, so its nested includes already find it
	// counted. A failed compilation still leaves *included_r set; callers must go by the return
	// value.
	unsigned int block_id = sieve_binary_block_create(cgenv->sbin);

	*included_r = ext_include_binary_script_include(binctx, script, location, block_id);
	return ext_include_compile_into(cgenv, cmd, ctx, script, block_id);
}

/* Interpreters */

static struct ext_include_interpreter_context *
ext_include_interpreter_get_context(struct sieve_interpreter *interp)
{
	return (struct ext_include_interpreter_context *)
		sieve_interpreter_extension_get_context(interp, &include_extension);
}

static void ext_include_runtime_init(const struct sieve_runtime_env *renv, void *context)
{
	struct ext_include_interpreter_context *ctx =
		(struct ext_include_interpreter_context *)context;

	if (ctx->parent != NULL) {
		// The parent is already running when a sub-interpreter starts, so its storage pointer is
		// settled. Sharing the pointer lets an includer see what the included script assigned.
		ctx->global_variables = ctx->parent->global_variables;
	} else {
		struct sieve_variable_scope *scope = ext_include_binary_get_global_scope(renv->sbin);

		// The storage is allocated from the top interpreter's pool and so outlives the
		// sub-interpreters that borrow it. Without a global scope the pointer stays NULL and is
		// passed on as such.
		ctx->global_variables = scope == NULL ? NULL :
			sieve_variable_storage_create(ctx->pool, scope, 0);
	}
	sieve_ext_variables_set_storage(renv->interp, ctx->global_variables, &include_extension);
}

// No free callback is needed: the context comes from the interpreter's own pool and goes with it.
static const struct sieve_interpreter_extension include_interpreter_extension = {
	.ext = &include_extension,
	.run = ext_include_runtime_init,
	.free = NULL
};

struct ext_include_interpreter_context *
ext_include_interpreter_context_create(struct sieve_interpreter *interp,
				       struct ext_include_interpreter_context *parent,
				       struct sieve_script *script, unsigned int block_id)
{
	pool_t pool = sieve_interpreter_pool(interp);
	struct ext_include_interpreter_context *ctx =
		p_new(pool, struct ext_include_interpreter_context, 1);

	ctx->pool = pool;
	ctx->parent = parent;
	ctx->interp = interp;
	ctx->script = script;
	ctx->block_id = block_id;
	ctx->nesting_level = parent == NULL ? 0 : parent->nesting_level + 1;
	sieve_interpreter_extension_register(interp, &include_interpreter_extension, ctx);
	return ctx;
}

void ext_include_interpreter_context_init(struct sieve_interpreter *interp)
{
	// A sub-interpreter already has a context with a parent. A parentless one would make it start
	// its own run loop and create its own global storage instead of sharing the top's.
	if (ext_include_interpreter_get_context(interp) == NULL) {
		(void)ext_include_interpreter_context_create(interp, NULL,
							     sieve_interpreter_script(interp),
							     SBIN_SYSBLOCK_MAIN_PROGRAM);
	}
}

struct sieve_variable_storage *
ext_include_interpreter_get_global_variables(struct sieve_interpreter *interp)
{
	struct ext_include_interpreter_context *ctx = ext_include_interpreter_get_context(interp);

	return ctx == NULL ? NULL : ctx->global_variables;
}

// The included script that owns block_id, or NULL.
static const struct ext_include_script_info *
ext_include_script_by_block(struct ext_include_binary_context *binctx, unsigned int block_id)
{
	unsigned int count = ext_include_binary_script_get_count(binctx);

	// Ids start at 1, and the compile-time limit on includes keeps this linear search short.
	for (unsigned int id = 1; id <= count; id++) {
		const struct ext_include_script_info *info =
			ext_include_binary_script_get_included(binctx, id);

		if (info->block_id == block_id)
			return info;
	}
	return NULL;
}

// Starts block_id in a new sub-interpreter below parent: the run's 1 or 0, or -1 when the
// block cannot run at all (deeper than any compiled include, or corrupt); *ctx_r is set
// unless -1 is returned.
static int ext_include_start_sub(const struct sieve_runtime_env *renv,
				 struct ext_include_interpreter_context *parent,
				 const struct ext_include_script_info *info,
				 struct ext_include_interpreter_context **ctx_r,
				 bool *interrupted_r)
{
	// Checked again at run time because a block is compiled once but may be entered from several
	// includers, some of them deeper than the one it was compiled for.
	if (parent->nesting_level >= EXT_INCLUDE_MAX_NESTING_LEVEL) {
		sieve_runtime_trace_error(renv, "include nesting exceeds %d levels",
					  EXT_INCLUDE_MAX_NESTING_LEVEL);
		return -1;
	}
	// The block has to be active before an interpreter is created on the binary.
	if (!sieve_binary_block_set_active(renv->sbin, info->block_id, NULL)) {
		sieve_runtime_trace_error(renv, "invalid block id: %d", info->block_id);
		return -1;
	}

	struct sieve_interpreter *subinterp =
		sieve_interpreter_create(renv->sbin, sieve_interpreter_get_error_handler(renv->interp),
					 renv->trace_stream);

	if (subinterp == NULL)
		return -1;
	// Run-time messages of the included code name the included script.
	subinterp->runenv.script = info->script;
	*ctx_r = ext_include_interpreter_context_create(subinterp, parent, info->script,
							info->block_id);
	// Runs until the script ends, fails or is interrupted. Any result other than 1 becomes 0,
	// which keeps -1 for blocks that never started; after a 0 the caller still has to free the
	// context.
	return sieve_interpreter_start(subinterp, renv->msgdata, renv->scriptenv, renv->msgctx,
				       renv->result, renv->estatus, interrupted_r) == 1 ? 1 : 0;
}

// Frees ctx's interpreter (and with it ctx) and returns its parent.
static struct ext_include_interpreter_context *
ext_include_leave(struct ext_include_interpreter_context *ctx)
{
	// The parent is read first because ctx lies in the pool of the interpreter freed below.
	struct ext_include_interpreter_context *parent = ctx->parent;
	struct sieve_interpreter *interp = ctx->interp;

	sieve_interpreter_free(&interp);
	return parent;
}

// The top interpreter's loop over nested includes: an included script that asks for another
// one is interrupted, the requested one runs, and the includer continues behind its include
// command once that ended, whether by return or by reaching its end.
static int ext_include_run_nested(const struct sieve_runtime_env *renv,
				  struct ext_include_interpreter_context *top,
				  struct ext_include_binary_context *binctx,
				  const struct ext_include_script_info *info)
{
	struct ext_include_interpreter_context *cur = NULL;
	bool interrupted = false;
	// When this gives -1, cur is still NULL and there is nothing to free, so the function can
	// return without the cleanup at its end.
	int ret = ext_include_start_sub(renv, top, info, &cur, &interrupted);

	if (ret < 0)
		return -1;
	// Suppose main includes A and A includes B. A runs until its include interrupts it, the last
	// branch starts B below A, B ends and A is continued; when A ends, cur becomes top and the
	// loop stops with 1.
	while (ret == 1) {
		// A return command also interrupts its interpreter, so the flag is needed to tell it from
		// a stop or an include request.
		if (cur->returned || !interrupted) {
			cur = ext_include_leave(cur);
			if (cur == top)
				break;
			// The script that just ended left its own block active; the includer's block must be
			// back before its code continues.
			if (!sieve_binary_block_set_active(renv->sbin, cur->block_id, NULL)) {
				sieve_runtime_trace_error(renv, "invalid block id: %d", cur->block_id);
				ret = -1;
				break;
			}
			cur->inc_block_id = 0;
			cur->returned = false;
			ret = sieve_interpreter_continue(cur->interp, &interrupted) == 1 ? 1 : 0;
		} else if (cur->inc_block_id < SBIN_SYSBLOCK_LAST) {
			// A stop ends every script.
			sieve_interpreter_interrupt(renv->interp);
			// The result stays 1 here: the top script ends through the interrupt, not through an
			// error code.
			break;
		} else {
			unsigned int block_id = cur->inc_block_id;
			const struct ext_include_script_info *next =
				ext_include_script_by_block(binctx, block_id);

			// Cleared once taken, so that a later stop in the same script is not mistaken for this
			// include request.
			cur->inc_block_id = 0;
			if (next == NULL) {
				sieve_runtime_trace_error(renv, "invalid block id: %d", block_id);
				ret = -1;
				break;
			}
			struct ext_include_interpreter_context *sub;

			ret = ext_include_start_sub(renv, cur, next, &sub, &interrupted);
			// After -1 sub is unset and cur must stay at the includer. After 0 the failed script
			// becomes cur, so the cleanup frees it along with its includers.
			if (ret >= 0)
				cur = sub;
		}
	}
	// After a normal end cur already is top. After a stop or failure this frees the open
	// sub-interpreters from the innermost outwards, since each one's parent must still exist when
	// it is left.
	while (cur != top)
		cur = ext_include_leave(cur);
	return ret;
}

int ext_include_execute_include(const struct sieve_runtime_env *renv, unsigned int include_id)
{
	struct ext_include_binary_context *binctx = ext_include_binary_get_context(renv->sbin);
	const struct ext_include_script_info *info =
		ext_include_binary_script_get_included(binctx, include_id);
	struct ext_include_interpreter_context *ctx =
		ext_include_interpreter_get_context(renv->interp);

	if (info == NULL || ctx == NULL) {
		sieve_runtime_trace_error(renv, "invalid include id: %d", include_id);
		return -1;
	}
	sieve_runtime_trace(renv, "INCLUDE command (id: %d, script: %s, block: %d)", include_id,
			    sieve_script_name(info->script), info->block_id);

	// Inside an included script the command only records its target and interrupts. The loop in
	// the top interpreter's call then does the work, so the native stack does not grow with
	// include depth.
	if (ctx->parent != NULL) {
		ctx->inc_block_id = info->block_id;
		sieve_interpreter_interrupt(renv->interp);
		return 1;
	}

	// The loop switches the active block for each script it runs, so the top script's block is
	// saved here and restored whatever the outcome.
	unsigned int old_block = renv->sbin->active_block;
	int ret = ext_include_run_nested(renv, ctx, binctx, info);

	(void)sieve_binary_block_set_active(renv->sbin, old_block, NULL);
	return ret;
}

void ext_include_execute_return(const struct sieve_runtime_env *renv)
{
	struct ext_include_interpreter_context *ctx =
		ext_include_interpreter_get_context(renv->interp);

	// Lets the run loop resume the includer instead of ending everything. In the top script, which
	// that loop never inspects, the interrupt alone ends execution.
	if (ctx != NULL)
		ctx->returned = true;
	sieve_interpreter_interrupt(renv->interp);
}
