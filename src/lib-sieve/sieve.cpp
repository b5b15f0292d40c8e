// The engine's pipeline: compiling (parse, validate, generate), opening a script through its
// saved binary while up to date, dumping, executing and test runs. Compile failures are
// reported to the error handler ("parse failed" and the like) after the passes' own messages;
// an unusable saved binary is recompiled silently.
#include "lib.h"
#include "sieve-extensions.h"
#include "sieve-error.h"
#include "sieve-script.h"
#include "sieve-ast.h"
#include "sieve-parser.h"
#include "sieve-validator.h"
#include "sieve-generator.h"
#include "sieve-binary.h"
#include "sieve-binary-dumper.h"
#include "sieve-interpreter.h"
#include "sieve-result.h"
#include "sieve.h"

// Thin functions drive the passes and manage the lifetimes between them. A script becomes an AST,
// the AST is validated in place, and a generator turns it into a binary that the caller owns and
// gives back through sieve_close. Each stage object is created, run and freed within one function,
// so what outlives it is passed on as a counted reference. sieve_init comes before the rest and
// sieve_deinit after it, since they set up and tear down the extensions.
bool sieve_init(const char *plugins)
{
	return sieve_extensions_init(plugins);
}

void sieve_deinit(void)
{
	sieve_extensions_deinit();
}

const char *sieve_get_capabilities(void)
{
	return sieve_extensions_get_string();
}

/* Compiling */

static void sieve_compile_error(struct sieve_script *script,
				struct sieve_error_handler *ehandler, const char *fmt, ...)
	ATTR_FORMAT(3, 4);

static void sieve_compile_error(struct sieve_script *script,
				struct sieve_error_handler *ehandler, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	// The data stack frame releases whatever temporary strings the formatting allocates, so
	// reporting leaves nothing behind in the caller's frame.
	T_BEGIN {
		sieve_verror(ehandler, sieve_script_name(script), fmt, args);
	} T_END;
	va_end(args);
}

// Returns an AST reference that the caller must drop with sieve_ast_unref, or NULL once the
// failure is reported. Success also needs an error count of zero in the handler, so errors counted
// there before the call make a good parse fail too.
struct sieve_ast *sieve_parse(struct sieve_script *script, struct sieve_error_handler *ehandler)
{
	struct sieve_parser *parser = sieve_parser_create(script, ehandler);
	struct sieve_ast *ast = NULL;

	if (parser != NULL) {
		// The parser drops its own reference when it is freed.
		if (sieve_parser_run(parser, &ast) && sieve_get_errors(ehandler) == 0)
			sieve_ast_ref(ast);
		else
			ast = NULL;
		sieve_parser_free(&parser);
	}
	if (ast == NULL)
		sieve_compile_error(script, ehandler, "parse failed");
	return ast;
}

// Borrows the caller's AST reference on success and failure alike; the AST must outlive the
// validator because its script is still needed for the final message.
bool sieve_validate(struct sieve_ast *ast, struct sieve_error_handler *ehandler)
{
	struct sieve_validator *validator = sieve_validator_create(ast, ehandler);
	bool result = sieve_validator_run(validator) && sieve_get_errors(ehandler) == 0;

	sieve_validator_free(&validator);
	if (!result)
		sieve_compile_error(sieve_ast_script(ast), ehandler, "validation failed");
	return result;
}

struct sieve_binary *sieve_compile_script(struct sieve_script *script,
					  struct sieve_error_handler *ehandler)
{
	struct sieve_ast *ast = sieve_parse(script, ehandler);

	if (ast == NULL)
		return NULL;
	if (!sieve_validate(ast, ehandler)) {
		sieve_ast_unref(&ast);
		return NULL;
	}

	struct sieve_generator *gentr = sieve_generator_create(ast, ehandler);
	struct sieve_binary *sbin = NULL;

	// A failed run may have set sbin, so it is cleared to make NULL the one sign of failure below.
	if (!sieve_generator_run(gentr, &sbin))
		sbin = NULL;
	sieve_generator_free(&gentr);
	if (sbin == NULL)
		sieve_compile_error(script, ehandler, "code generation failed");
	sieve_ast_unref(&ast);
	return sbin;
}

// Always compiles from source and neither reads nor writes a saved binary, unlike sieve_open.
struct sieve_binary *sieve_compile(const char *script_path,
				   struct sieve_error_handler *ehandler)
{
	struct sieve_script *script = sieve_script_create(script_path, NULL, ehandler, NULL);

	if (script == NULL)
		return NULL;

	struct sieve_binary *sbin = sieve_compile_script(script, ehandler);

	sieve_script_unref(&script);
	return sbin;
}

/* Opening */

struct sieve_binary *sieve_open(const char *script_path, const char *script_name,
				struct sieve_error_handler *ehandler, bool *exists_r)
{
	struct sieve_script *script = sieve_script_create(script_path, script_name, ehandler,
							  exists_r);
	struct sieve_binary *sbin;

	if (script == NULL)
		return NULL;
	// NULL is also returned when compiling fails; *exists_r lets the caller tell a missing script
	// from a broken one.
	if (exists_r != NULL && !*exists_r) {
		sieve_script_unref(&script);
		return NULL;
	}

	T_BEGIN {
		const char *binpath = sieve_script_binpath(script);

		sbin = sieve_binary_open(binpath, script);
		if (sbin != NULL &&
		    (!sieve_binary_up_to_date(sbin) || !sieve_binary_load(sbin)))
			sieve_binary_unref(&sbin);
		if (sbin == NULL) {
			// Reached both when no binary opened and when a stale or unloadable one was dropped,
			// because the unref resets sbin to NULL. Staleness is tested before loading, so an
			// outdated binary is never loaded.
			sbin = sieve_compile_script(script, ehandler);
			// A binary that cannot be saved still runs; the save logs why.
			if (sbin != NULL)
				(void)sieve_binary_save(sbin, binpath);
		}
	} T_END;

	sieve_script_unref(&script);
	return sbin;
}

bool sieve_save(struct sieve_binary *sbin, const char *path)
{
	return sieve_binary_save(sbin, path);
}

// Drops one reference and clears the caller's pointer; other holders keep the binary alive.
void sieve_close(struct sieve_binary **sbin)
{
	sieve_binary_unref(sbin);
}

/* Dumping */

bool sieve_dump(struct sieve_binary *sbin, struct ostream *stream)
{
	struct sieve_binary_dumper *dumper = sieve_binary_dumper_create(sbin);
	bool result = sieve_binary_dumper_run(dumper, stream);

	sieve_binary_dumper_free(&dumper);
	return result;
}

/* Executing */

int sieve_execute(struct sieve_binary *sbin, const struct sieve_message_data *msgdata,
		  const struct sieve_script_env *senv, struct sieve_exec_status *estatus,
		  struct sieve_error_handler *ehandler, struct ostream *trace_stream)
{
	struct sieve_interpreter *interp = sieve_interpreter_create(sbin, ehandler, trace_stream);
	struct sieve_result *result = NULL;

	// On this early return *estatus is left untouched, so callers must check the return code
	// before reading it.
	if (interp == NULL)
		return SIEVE_EXEC_BIN_CORRUPT;
	*estatus = {};

	int ret = sieve_interpreter_run(interp, msgdata, senv, &result, estatus);

	// The run may stop before it hands back a result, hence the NULL check.
	if (result != NULL)
		sieve_result_unref(&result);
	sieve_interpreter_free(&interp);
	return ret;
}

int sieve_test(struct sieve_binary *sbin, const struct sieve_message_data *msgdata,
	       const struct sieve_script_env *senv, struct sieve_exec_status *estatus,
	       struct ostream *stream, struct sieve_error_handler *ehandler,
	       struct ostream *trace_stream)
{
	struct sieve_result *result = sieve_result_create(ehandler);
	struct sieve_interpreter *interp = sieve_interpreter_create(sbin, ehandler, trace_stream);

	if (interp == NULL) {
		sieve_result_unref(&result);
		return SIEVE_EXEC_BIN_CORRUPT;
	}
	*estatus = {};

	int ret = sieve_interpreter_run(interp, msgdata, senv, &result, estatus);

	// Printing can only turn success into 0: a run returning 1 whose print fails yields 0, while
	// zero or negative codes skip printing and pass through unchanged.
	if (ret > 0)
		ret = sieve_result_print(result, stream) ? 1 : 0;
	sieve_interpreter_free(&interp);
	sieve_result_unref(&result);
	return ret;
}
