// Lexer and parser throughput over a large generated script of 10,000 rules.
// The script mixes if/elsif/else chains, header tests, string lists and multi-line strings.
#include "lib.h"
#include "str.h"
#include "sieve-error.h"
#include "sieve-script.h"
#include "sieve-lexer.h"
#include "sieve-ast.h"
#include "sieve-parser.h"

#include "sieve-bench-script.h"

#include <benchmark/benchmark.h>

namespace {

// Times the lexer alone and the whole parser over the same generated script file, which is written
// on first use and shared by both benchmarks. Each pass opens the script anew, so reading the file
// is part of the cost, and errors go to a handler that lives for the whole benchmark.
const bench_script &script_file()
{
	// Has to come before the file: static locals are initialised in the order control reaches
	// them, so lib_init runs first.
	static bool initialized = (lib_init(), true);
	static bench_script file(bench_rules_full);

	(void)initialized;
	return file;
}

void BM_Lex(benchmark::State &state)
{
	const bench_script &file = script_file();
	struct sieve_error_handler *ehandler = sieve_stderr_ehandler_create(0);
	size_t tokens = 0;

	for (auto _ : state) {
		struct sieve_script *script =
			sieve_script_create(file.path.c_str(), NULL, ehandler, NULL);
		struct sieve_lexer *lexer = sieve_lexer_create(script, ehandler);

		// End of file is tested after the skip, so the end itself is not counted. A bad token also
		// stops the loop, which the error count below reveals.
		while (sieve_lexer_skip_token(lexer) && !sieve_lexer_eof(lexer))
			tokens++;
		sieve_lexer_free(&lexer);
		sieve_script_unref(&script);
	}
	if (sieve_get_errors(ehandler) != 0)
		state.SkipWithError("lexical errors");
	state.SetBytesProcessed((int64_t)(state.iterations() * file.size));
	// The total over all passes divided by the passes gives the tokens in one script.
	state.counters["tokens"] = benchmark::Counter((double)tokens / (double)state.iterations());
	sieve_error_handler_unref(&ehandler);
}
BENCHMARK(BM_Lex)->Unit(benchmark::kMillisecond);

void BM_Parse(benchmark::State &state)
{
	const bench_script &file = script_file();
	struct sieve_error_handler *ehandler = sieve_stderr_ehandler_create(0);

	for (auto _ : state) {
		struct sieve_script *script =
			sieve_script_create(file.path.c_str(), NULL, ehandler, NULL);
		struct sieve_parser *parser = sieve_parser_create(script, ehandler);
		struct sieve_ast *ast = NULL;

		if (!sieve_parser_run(parser, &ast))
			state.SkipWithError("parse failed");
		sieve_parser_free(&parser);
		sieve_script_unref(&script);
	}
	state.SetBytesProcessed((int64_t)(state.iterations() * file.size));
	sieve_error_handler_unref(&ehandler);
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

} // namespace
