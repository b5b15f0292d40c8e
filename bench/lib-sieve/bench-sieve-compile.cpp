// Compile throughput (parse, validate and generate) of the generated 10,000-rule script, and the
// time to open and load the binary saved from it, which a caller with an up-to-date binary spends
// instead.
#include "lib.h"
#include "sieve-error.h"
#include "sieve-script.h"
#include "sieve-ast.h"
#include "sieve-parser.h"
#include "sieve-extensions.h"
#include "sieve-validator.h"
#include "sieve-generator.h"
#include "sieve-binary.h"

#include "sieve-bench-script.h"

#include <benchmark/benchmark.h>

#include <string>
#include <sys/stat.h>

namespace {

// NULL when any stage fails.
struct sieve_binary *compile(struct sieve_script *script, struct sieve_error_handler *ehandler)
{
	// The stages share one syntax tree: the parser builds it, the validator checks it and the
	// generator turns it into a binary. A stage runs only if the one before succeeded. The parser
	// is freed last, after the two stages that work on its tree.
	struct sieve_parser *parser = sieve_parser_create(script, ehandler);
	struct sieve_ast *ast = NULL;
	struct sieve_binary *sbin = NULL;

	if (parser != NULL && sieve_parser_run(parser, &ast)) {
		struct sieve_validator *validator = sieve_validator_create(ast, ehandler);

		if (sieve_validator_run(validator)) {
			struct sieve_generator *gentr = sieve_generator_create(ast, ehandler);

			if (!sieve_generator_run(gentr, &sbin))
				sbin = NULL;
			sieve_generator_free(&gentr);
		}
		sieve_validator_free(&validator);
	}
	if (parser != NULL)
		sieve_parser_free(&parser);
	return sbin;
}

// Compiles the script once and saves the binary, so that loading can be timed without compiling.
// If compiling or saving fails, saved stays false and only the load benchmark is affected.
struct compile_env {
	struct sieve_error_handler *ehandler;
	bench_script file;
	// Derived from file.path, so it must stay declared after file, which creates the script and
	// picks the name.
	std::string binpath;
	bool saved = false;
	// Of the compiled main program, which a loaded binary must have again.
	sieve_size_t code_size = 0;
	off_t binary_size = 0;

	compile_env()
		: ehandler((lib_init(), sieve_extensions_init(NULL),
			    sieve_stderr_ehandler_create(0))),
		  file(bench_rules_core), binpath(file.path + ".svbin")
	{
		struct sieve_script *script = sieve_script_create(file.path.c_str(), NULL,
								  ehandler, NULL);
		struct sieve_binary *sbin = compile(script, ehandler);

		struct stat st;

		if (sbin != NULL) {
			code_size = sieve_binary_get_code_size(sbin);
			// Counts as saved only when the file can also be examined, since its size is the basis
			// of the load throughput.
			saved = sieve_binary_save(sbin, binpath.c_str()) &&
				stat(binpath.c_str(), &st) == 0;
			binary_size = saved ? st.st_size : 0;
			sieve_binary_unref(&sbin);
		}
		sieve_script_unref(&script);
	}
	~compile_env() { unlink(binpath.c_str()); }
};

compile_env &env()
{
	static compile_env compile_env;

	return compile_env;
}

void BM_Compile(benchmark::State &state)
{
	compile_env &e = env();

	// Creating the script object is part of the measured time, as it is repeated on each pass.
	for (auto _ : state) {
		struct sieve_script *script =
			sieve_script_create(e.file.path.c_str(), NULL, e.ehandler, NULL);
		struct sieve_binary *sbin = compile(script, e.ehandler);

		if (sbin == NULL) {
			state.SkipWithError("compile failed");
			break;
		}
		sieve_binary_unref(&sbin);
		sieve_script_unref(&script);
	}
	state.SetBytesProcessed((int64_t)(state.iterations() * e.file.size));
	state.counters["rules"] = benchmark::Counter((double)(state.iterations() * e.file.rules),
						     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Compile)->Unit(benchmark::kMillisecond);

void BM_LoadBinary(benchmark::State &state)
{
	compile_env &e = env();
	struct sieve_script *script =
		sieve_script_create(e.file.path.c_str(), NULL, e.ehandler, NULL);

	// An error set before the loop keeps it from making a pass, so control goes on to release the
	// script.
	if (!e.saved)
		state.SkipWithError("no saved binary");
	for (auto _ : state) {
		struct sieve_binary *sbin = e.saved ? sieve_binary_open(e.binpath.c_str(), script) :
			NULL;

		// The order matters: the code size is read only after a successful load. Comparing it with
		// the size noted at compile time catches a binary that loads but holds a different
		// program.
		if (sbin == NULL || !sieve_binary_load(sbin) ||
		    sieve_binary_get_code_size(sbin) != e.code_size) {
			state.SkipWithError("load failed");
			if (sbin != NULL)
				sieve_binary_unref(&sbin);
			break;
		}
		sieve_binary_unref(&sbin);
	}
	// Counts bytes of the binary, whereas BM_Compile counts bytes of script text, so the two byte
	// rates are not comparable. The rule rates are, as both count 10,000 rules a pass.
	state.SetBytesProcessed((int64_t)state.iterations() * e.binary_size);
	state.counters["rules"] = benchmark::Counter((double)(state.iterations() * e.file.rules),
						     benchmark::Counter::kIsRate);
	sieve_script_unref(&script);
}
BENCHMARK(BM_LoadBinary)->Unit(benchmark::kMillisecond);

} // namespace
