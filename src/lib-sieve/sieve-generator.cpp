// The code generation pass over a validated tree. A failing command, tag or extension hook fails
// the whole generation; the failing party reports through the generator's error calls, and a
// binary created by the run is released again.
#include "lib.h"
#include "array.h"
#include "sieve-error.h"
#include "sieve-script.h"
#include "sieve-ast.h"
#include "sieve-extensions.h"
#include "sieve-commands.h"
#include "sieve-binary.h"
#include "sieve-code.h"
#include "sieve-generator.h"

#include <cstdarg>

/* Jump lists */

struct sieve_jumplist *sieve_jumplist_create(pool_t pool, struct sieve_binary *sbin)
{
	// The list and its array share the pool and are released with it. The binary is not
	// referenced, so it must outlive the list.
	struct sieve_jumplist *jlist = p_new(pool, struct sieve_jumplist, 1);

	jlist->pool = pool;
	jlist->binary = sbin;
	array_create(&jlist->jumps, pool, 4);
	return jlist;
}

void sieve_jumplist_init_temp(struct sieve_jumplist *jlist, struct sieve_binary *sbin)
{
	// Ties the address array to the current data-stack frame: the list has to be filled and
	// resolved before that frame ends.
	jlist->pool = pool_datastack_create();
	jlist->binary = sbin;
	array_create(&jlist->jumps, jlist->pool, 4);
}

void sieve_jumplist_add(struct sieve_jumplist *jlist, sieve_size_t jump)
{
	array_append(&jlist->jumps, &jump, 1);
}

void sieve_jumplist_reset(struct sieve_jumplist *jlist)
{
	// Resolving leaves the addresses in the list. A list that is used again must be reset first,
	// or the next resolve would also move the old jumps to the later target.
	array_clear(&jlist->jumps);
}

void sieve_jumplist_resolve(struct sieve_jumplist *jlist)
{
	unsigned int count;
	const sieve_size_t *jumps = array_get(&jlist->jumps, &count);

	// Call this just before emitting the code that the jumps should reach. An offset field at
	// address 100, resolved when the code ends at 120, holds 20, because
	// sieve_interpreter_program_jump adds the offset to the address of the field itself.
	for (unsigned int i = 0; i < count; i++)
		sieve_binary_resolve_offset(jlist->binary, jumps[i]);
}

/* Messages */

static void sieve_generator_report(struct sieve_generator *gentr, unsigned int source_line,
				   void (*report)(struct sieve_error_handler *, const char *,
						  const char *, va_list),
				   const char *fmt, va_list args) ATTR_FORMAT(4, 0);

// Common path of the three message calls, which differ only in the report function they pass in.
// The data-stack frame releases the location string once the message has been delivered.
static void sieve_generator_report(struct sieve_generator *gentr, unsigned int source_line,
				   void (*report)(struct sieve_error_handler *, const char *,
						  const char *, va_list),
				   const char *fmt, va_list args)
{
	T_BEGIN {
		report(gentr->ehandler,
		       sieve_error_script_location(gentr->genenv.script, source_line), fmt, args);
	} T_END;
}

void sieve_generator_error(struct sieve_generator *gentr, unsigned int source_line,
			   const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	sieve_generator_report(gentr, source_line, sieve_verror, fmt, args);
	va_end(args);
}

void sieve_generator_warning(struct sieve_generator *gentr, unsigned int source_line,
			     const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	sieve_generator_report(gentr, source_line, sieve_vwarning, fmt, args);
	va_end(args);
}

void sieve_generator_critical(struct sieve_generator *gentr, unsigned int source_line,
			      const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	sieve_generator_report(gentr, source_line, sieve_vcritical, fmt, args);
	va_end(args);
}

/* Life */

struct sieve_generator *sieve_generator_create(struct sieve_ast *ast,
					       struct sieve_error_handler *ehandler)
{
	// The generator, its context array and whatever callers allocate through sieve_generator_pool
	// share this pool and are released together.
	pool_t pool = pool_alloconly_create("sieve_generator", 4096);
	struct sieve_generator *gentr = p_new(pool, struct sieve_generator, 1);

	gentr->pool = pool;
	gentr->ehandler = ehandler;
	sieve_error_handler_ref(ehandler);
	gentr->genenv.gentr = gentr;
	gentr->genenv.ast = ast;
	sieve_ast_ref(ast);
	// No reference of its own is taken for the script; the one on the tree is held until
	// sieve_generator_free.
	gentr->genenv.script = sieve_ast_script(ast);
	// The registry's size is only the initial room, since setting a context at a higher index
	// grows the array. The + 1 keeps that room above zero for an empty registry.
	array_create(&gentr->ext_contexts, pool, sieve_extensions_get_count() + 1);
	return gentr;
}

// Drops the generator's reference to the binary it writes.
static void sieve_generator_release_binary(struct sieve_generator *gentr)
{
	struct sieve_binary *sbin = gentr->genenv.sbin;

	// The test and the cleared field allow repeated calls: sieve_generator_run releases the binary
	// at its end, and sieve_generator_free calls this again.
	if (sbin != NULL)
		sieve_binary_unref(&sbin);
	gentr->genenv.sbin = NULL;
}

void sieve_generator_free(struct sieve_generator **_gentr)
{
	struct sieve_generator *gentr = *_gentr;

	sieve_generator_release_binary(gentr);
	sieve_ast_unref(&gentr->genenv.ast);
	sieve_error_handler_unref(&gentr->ehandler);
	// Must come last, because the generator itself lies in this pool.
	pool_unref(&gentr->pool);
	*_gentr = NULL;
}

struct sieve_error_handler *sieve_generator_error_handler(struct sieve_generator *gentr)
{
	return gentr->ehandler;
}

pool_t sieve_generator_pool(struct sieve_generator *gentr)
{
	return gentr->pool;
}

struct sieve_script *sieve_generator_script(struct sieve_generator *gentr)
{
	return gentr->genenv.script;
}

struct sieve_binary *sieve_generator_get_binary(struct sieve_generator *gentr)
{
	return gentr->genenv.sbin;
}

void sieve_generator_extension_set_context(struct sieve_generator *gentr,
					   const struct sieve_extension *ext, void *context)
{
	int ext_id = ext->id == NULL ? -1 : *ext->id;

	if (ext_id < 0)
		return;
	array_idx_set(&gentr->ext_contexts, (unsigned int)ext_id, &context);
}

void *sieve_generator_extension_get_context(struct sieve_generator *gentr,
					    const struct sieve_extension *ext)
{
	int ext_id = ext->id == NULL ? -1 : *ext->id;

	// The array reaches only as far as the highest id stored so far, so an id beyond its end means
	// that no context was set.
	if (ext_id < 0 || (unsigned int)ext_id >= array_count(&gentr->ext_contexts))
		return NULL;
	return *array_idx(&gentr->ext_contexts, (unsigned int)ext_id);
}

/* Generating */

bool sieve_generate_argument(const struct sieve_codegen_env *cgenv,
			     struct sieve_ast_argument *arg, struct sieve_command_context *cmd)
{
	const struct sieve_argument *argument = arg->argument;

	// An argument without a definition is a failure, while a definition without a generate
	// function succeeds and emits nothing.
	if (argument == NULL)
		return false;
	return argument->generate == NULL || argument->generate(cgenv, arg, cmd);
}

bool sieve_generate_argument_parameters(const struct sieve_codegen_env *cgenv,
					struct sieve_command_context *cmd,
					struct sieve_ast_argument *arg)
{
	// Stops quietly at the first parameter without a definition; a tag without parameters
	// succeeds.
	for (struct sieve_ast_argument *param = arg->parameters;
	     param != NULL && param->argument != NULL; param = param->next) {
		if (!sieve_generate_argument(cgenv, param, cmd))
			return false;
	}
	return true;
}

bool sieve_generate_arguments(const struct sieve_codegen_env *cgenv,
			      struct sieve_command_context *cmd,
			      struct sieve_ast_argument **last_arg)
{
	// Id codes select the layout. Arguments with codes 1, 2, 0, 0 give the optional marker, 1 and
	// its operand, 2 and its operand, 0, and then the two positional operands. If the first code
	// is 0, neither marker nor closing 0 is written.
	enum { ARG_START, ARG_OPTIONAL, ARG_POSITIONAL } state = ARG_START;
	struct sieve_binary *sbin = cgenv->sbin;
	struct sieve_ast_arg_list *args = cmd->ast_node->arguments;
	struct sieve_ast_argument *arg = args == NULL ? NULL : args->head;

	for (; arg != NULL && arg->argument != NULL; arg = arg->next) {
		const struct sieve_argument *argument = arg->argument;

		switch (state) {
		case ARG_START:
			if (arg->arg_id_code == 0) {
				state = ARG_POSITIONAL;
			} else {
				(void)sieve_binary_emit_byte(sbin, SIEVE_OPERAND_OPTIONAL);
				(void)sieve_binary_emit_byte(sbin, (unsigned char)arg->arg_id_code);
				state = ARG_OPTIONAL;
			}
			break;
		case ARG_OPTIONAL:
			// Id code 0 closes the optional operands.
			(void)sieve_binary_emit_byte(sbin, (unsigned char)arg->arg_id_code);
			if (arg->arg_id_code == 0)
				state = ARG_POSITIONAL;
			break;
		case ARG_POSITIONAL:
			// The optional list has been closed or was never opened, so a tagged argument can no
			// longer be encoded here. *last_arg stays unwritten on this path.
			if (arg->arg_id_code != 0)
				return false;
			break;
		}

		if (argument->generate != NULL) {
			if (!argument->generate(cgenv, arg, cmd))
				return false;
		} else if (state == ARG_POSITIONAL) {
			// Leaves the for loop with arg still at this argument, so a command can take over from
			// there through last_arg.
			break;
		}
	}
	// With tags only, no positional argument has written the closing 0. Without it a reader would
	// take the bytes that follow for another id code.
	if (state == ARG_OPTIONAL)
		(void)sieve_binary_emit_byte(sbin, 0);
	if (last_arg != NULL)
		*last_arg = arg;
	return true;
}

bool sieve_generate_test(const struct sieve_codegen_env *cgenv, struct sieve_ast_node *tst_node,
			 struct sieve_jumplist *jlist, bool jump_true)
{
	struct sieve_command_context *cmd = tst_node->context;

	i_assert(cmd != NULL);
	// Such a test places its own jumps, so it receives the list and the wanted outcome, and no
	// jump is added here.
	if (cmd->command->control_generate != NULL)
		return cmd->command->control_generate(cgenv, cmd, jlist, jump_true);
	// Nothing is emitted and no jump is recorded, so execution simply runs on into the code that
	// follows.
	if (cmd->command->generate == NULL)
		return true;
	if (!cmd->command->generate(cgenv, cmd))
		return false;

	(void)sieve_operation_emit_code(cgenv->sbin, jump_true ? &sieve_jmptrue_operation :
					&sieve_jmpfalse_operation);
	// The 0 is a placeholder. The address of the field goes into the list, and
	// sieve_jumplist_resolve fills it in once the target is known.
	sieve_jumplist_add(jlist, sieve_binary_emit_offset(cgenv->sbin, 0));
	return true;
}

bool sieve_generate_block(const struct sieve_codegen_env *cgenv, struct sieve_ast_node *block)
{
	bool result = true;

	// The outcome leaves the frame in a variable, because a return from inside would skip T_END.
	// An empty block succeeds.
	T_BEGIN {
		for (struct sieve_ast_node *node = block->commands == NULL ? NULL :
			     block->commands->head;
		     node != NULL && result; node = node->next) {
			struct sieve_command_context *cmd = node->context;

			i_assert(cmd != NULL);
			if (cmd->command->generate != NULL)
				result = cmd->command->generate(cgenv, cmd);
		}
	} T_END;
	return result;
}

// The count of required extensions, then per extension its index and its own header data.
static bool sieve_generate_program_header(struct sieve_generator *gentr)
{
	struct sieve_binary *sbin = gentr->genenv.sbin;
	unsigned int count;
	const struct sieve_extension *const *exts =
		sieve_ast_extensions_get(gentr->genenv.ast, &count);

	(void)sieve_binary_emit_integer(sbin, count);
	// sieve_interpreter_create reads the header back in exactly this order, so data emitted by a
	// generator_load hook must be consumed by the interpreter_load hook of the same extension.
	for (unsigned int i = 0; i < count; i++) {
		(void)sieve_binary_extension_link(sbin, exts[i]);
		(void)sieve_binary_emit_extension(sbin, exts[i], 0);
		if (exts[i]->generator_load != NULL && !exts[i]->generator_load(&gentr->genenv))
			return false;
	}
	return true;
}

bool sieve_generator_run(struct sieve_generator *gentr, struct sieve_binary **sbin)
{
	// Decides who finishes the binary. One passed in by the caller is neither activated nor
	// released here, and after a failure it keeps whatever was already emitted.
	bool created = *sbin == NULL;

	if (created)
		*sbin = sieve_binary_create_new(gentr->genenv.script);
	gentr->genenv.sbin = *sbin;
	// A second reference for the duration of the run, dropped below on success and failure alike;
	// the caller's own reference is not touched by it.
	sieve_binary_ref(*sbin);

	// The block is generated only after a complete header, since execution begins right behind the
	// header.
	bool result = sieve_generate_program_header(gentr) &&
		sieve_generate_block(&gentr->genenv, sieve_ast_root(gentr->genenv.ast));

	if (result && created)
		result = sieve_binary_activate(*sbin);

	sieve_generator_release_binary(gentr);
	if (!result && created) {
		sieve_binary_unref(sbin);
		*sbin = NULL;
	}
	return result;
}
