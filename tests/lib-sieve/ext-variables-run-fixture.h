// Test helpers for the variables extension: a script run over a message that reports whether a
// variable ended up holding an expected value, and Sieve quoting of arbitrary test texts.
#ifndef EXT_VARIABLES_RUN_FIXTURE_H
#define EXT_VARIABLES_RUN_FIXTURE_H

#include "lib.h"

#include <string>

// text as a quoted Sieve string.
std::string sieve_quoted(const std::string &text);

// Runs "require [variables(, extra)]; <script>" over message, then compares the variable with
// expected (i;octet, :is; expected must hold no "${"): 1 equal, 0 different, -1 when the script did not compile or run
// (with a test failure naming why).
int variable_equals(const std::string &message, const std::string &script,
		    const std::string &variable, const std::string &expected,
		    const std::string &extra_caps = "");

#endif
