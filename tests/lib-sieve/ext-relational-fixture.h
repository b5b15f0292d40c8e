// Test helpers for the extensions that add match types, comparators and address parts
// (relational, regex, subaddress, i;ascii-numeric): a test run through the engine against a
// message, and one whole match operation (begin, every value, end) over a key list.
#ifndef EXT_RELATIONAL_FIXTURE_H
#define EXT_RELATIONAL_FIXTURE_H

#include "lib.h"

#include <string>
#include <vector>

class match_env;
struct sieve_match_type;
struct sieve_comparator;

// A test, written as in an if command, and whether it is true for the message.
struct sieve_test_case {
	const char *name;
	std::string test;
	bool result;
};

// Compiles "require [<capabilities>]; if <test> { discard; }" and runs it over message: 1 when
// the test was true, 0 when false, -1 when it did not compile or run (with a test failure).
int run_sieve_test(const std::string &message, const std::string &capabilities,
		   const std::string &test);

// sieve_match_begin, sieve_match_value for every value, sieve_match_end: 1 when matched, 0 when
// not, negative on error.
int match_values_loop(match_env &env, const struct sieve_match_type *mt,
		      const struct sieve_comparator *cmp, const std::vector<std::string> &keys,
		      const std::vector<std::string> &values);

#endif
