// Compiles arbitrary bytes as a Sieve script. A script that compiles must save, reopen and load,
// and the reloaded binary must dump exactly as the compiled one; a save leaves no temporary file.
#include "lib.h"
#include "fuzz-common.h"
#include "ostream.h"
#include "str.h"
#include "sieve-error.h"
#include "sieve-script.h"
#include "sieve-ast.h"
#include "sieve-parser.h"
#include "sieve-validator.h"
#include "sieve-generator.h"
#include "sieve-extensions.h"
#include "sieve-binary.h"
#include "sieve-binary-dumper.h"
#include "fuzz-sieve-dump.h"

#include <dirent.h>
#include <cstdint>
#include <string>

static std::string work_dir, script_path, binary_path;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	lib_init();
	i_set_error_handler(fuzz_log_discard);
	check(sieve_extensions_init(NULL));
	work_dir = fuzz_temp_dir("fuzz-sieve-compile");
	script_path = work_dir + "/script.sieve";
	binary_path = work_dir + "/script.svbin";
	return 0;
}

// Unlike the shared helper, which merely reports the dumper's result, this requires it to succeed.
static std::string dump(struct sieve_binary *sbin)
{
	bool ok;
	std::string text = fuzz_sieve_dump(sbin, &ok);

	check(ok);
	return text;
}

static unsigned int dir_entry_count(void)
{
	DIR *dir = opendir(work_dir.c_str());
	unsigned int count = 0;
	struct dirent *d;

	check(dir != NULL);
	while ((d = readdir(dir)) != NULL)
		count++;
	closedir(dir);
	// The entries "." and ".." are not counted. A script and its saved binary give 4 - 2 = 2; a
	// leftover temporary file would make it 3.
	return count - 2;
}

// Runs parser, validator and generator in turn, each only if the one before succeeded with no
// error counted. Returns NULL on failure, otherwise a binary whose reference the caller must drop.
// The handler must be fresh for each script, since its error count decides whether to go on.
static struct sieve_binary *compile(struct sieve_script *script,
				    struct sieve_error_handler *ehandler)
{
	struct sieve_parser *parser = sieve_parser_create(script, ehandler);
	struct sieve_ast *ast = NULL;
	struct sieve_binary *sbin = NULL;

	check(parser != NULL);
	bool ok = sieve_parser_run(parser, &ast) && sieve_get_errors(ehandler) == 0;

	// The parser's reference to the tree goes with it.
	if (ast != NULL)
		sieve_ast_ref(ast);
	sieve_parser_free(&parser);
	if (!ok) {
		// A failed parse may still leave a tree, and the reference taken above has to be dropped
		// here too.
		if (ast != NULL)
			sieve_ast_unref(&ast);
		return NULL;
	}

	struct sieve_validator *validator = sieve_validator_create(ast, ehandler);

	ok = sieve_validator_run(validator) && sieve_get_errors(ehandler) == 0;
	sieve_validator_free(&validator);
	if (ok) {
		struct sieve_generator *generator = sieve_generator_create(ast, ehandler);

		ok = sieve_generator_run(generator, &sbin);
		// The generator must set the binary exactly when it reports success.
		check(ok == (sbin != NULL));
		sieve_generator_free(&generator);
	}
	sieve_ast_unref(&ast);
	return sbin;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Truncation keeps the tail of a longer earlier input out of this script.
	int fd = open(script_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

	check(fd != -1 && (size == 0 || write(fd, data, size) == (ssize_t)size));
	check(close(fd) == 0);

	// Allocated outside the data stack, so that text appended inside the frame below outlives it.
	string_t *errors = str_new(default_pool, 256);
	struct sieve_error_handler *ehandler = sieve_strbuf_ehandler_create(errors, 0);
	struct sieve_script *script = sieve_script_create(script_path.c_str(), NULL, ehandler, NULL);

	check(script != NULL);
	T_BEGIN {
		struct sieve_binary *sbin = compile(script, ehandler);

		if (sbin != NULL) {
			std::string compiled = dump(sbin);

			check(sieve_binary_save(sbin, binary_path.c_str()));
			// Counted while both files exist: the script and the new binary.
			check(dir_entry_count() == 2);
			sieve_binary_unref(&sbin);

			sbin = sieve_binary_open(binary_path.c_str(), script);
			check(sbin != NULL && sieve_binary_load(sbin));
			// The first binary is already released, so this dump comes from what the file holds.
			check(dump(sbin) == compiled);
			sieve_binary_unref(&sbin);
			check(unlink(binary_path.c_str()) == 0);
		}
	} T_END;

	// The script and the handler go before the string that the handler writes to.
	sieve_script_unref(&script);
	sieve_error_handler_unref(&ehandler);
	str_free(&errors);
	return 0;
}
