// Test helpers for matching and compiling: an interpreter over a small compiled program, for calling
// comparators, match types and address parts directly, and key lists emitted behind the program
// and read back the way tests read them.
#ifndef SIEVE_MATCH_FIXTURE_H
#define SIEVE_MATCH_FIXTURE_H

#include "lib.h"

#include <string>
#include <vector>

struct sieve_interpreter;
struct sieve_runtime_env;
struct sieve_coded_stringlist;
struct sieve_match_type;
struct sieve_comparator;

class match_env {
public:
	match_env();
	~match_env();
	match_env(const match_env &) = delete;
	match_env &operator=(const match_env &) = delete;

	struct sieve_interpreter *interp = NULL;
	const struct sieve_runtime_env *renv = NULL;

	// On the data stack of the caller.
	struct sieve_coded_stringlist *keys(const std::vector<std::string> &keys);
	// The committed match values from ${0} on, as far as they go.
	std::vector<std::string> match_values();

private:
	struct sieve_binary *sbin = NULL;
	struct strbuf_handler *handler = NULL;
};

// One call of the match type's match function with key and value in buffers of exactly their
// size, so that a read past either end is caught; value_absent passes NULL.
int match_exact(match_env &env, const struct sieve_match_type *mt,
		const struct sieve_comparator *cmp, const std::string &key,
		const std::string &value, bool value_absent = false);

// A script, whether it compiles, and its exact messages.
struct script_case {
	const char *name;
	std::string script;
	bool ok;
	std::string errors;
};

// Validates the script (without generating) and checks both.
void expect_compile_messages(const script_case &c);

#endif
