// Test helpers for the Sieve compiler: a script text parsed, validated and optionally generated,
// with the messages it produced, the code of its main program (read, or patched to look corrupt)
// and the dump of its binary.
#ifndef SIEVE_VALIDATOR_FIXTURE_H
#define SIEVE_VALIDATOR_FIXTURE_H

#include "lib.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

struct sieve_binary;

struct compile_result {
	// The stage asked for succeeded (the parse must always succeed).
	bool ok = false;
	// The error handler's lines.
	std::string errors;
	// Generated binary (only with generate and success); owned.
	struct sieve_binary *sbin = NULL;

	compile_result() = default;
	compile_result(const compile_result &) = delete;
	compile_result &operator=(const compile_result &) = delete;
	compile_result(compile_result &&other) noexcept;
	~compile_result();
};

// With into, the code is generated into that binary, which stays the caller's.
compile_result compile_script(const std::string &text, bool generate,
			      unsigned int max_errors = 0, struct sieve_binary *into = NULL);

// A test name from a table case's name field: every character but letters and digits becomes '_'.
std::string sanitized_case_name(const char *name);

template <typename T>
std::string case_name(const ::testing::TestParamInfo<T> &info)
{
	return sanitized_case_name(info.param.name);
}

// "line <n>: error: <msg>.\n", as the string error handler writes it.
std::string err_line(int line, const std::string &msg);

// The main program block of a binary.
std::vector<unsigned char> program_bytes(struct sieve_binary *sbin);
// A change to the main program: byte at of the first run of bytes becomes value.
struct program_patch {
	std::vector<unsigned char> bytes;
	size_t at;
	unsigned char value;
};

// compile_script with generation, then the patch applied, the program reading the changed code;
// not ok, with a test failure, when the script does not compile or the bytes are not there.
compile_result compile_patched(const std::string &text, const program_patch &patch);
// The whole dump of a binary; the dump must succeed unless ok_r is given to receive its result.
std::string dump_binary(struct sieve_binary *sbin, bool *ok_r = NULL);


/* Test extensions, registered once per test program after the built-in ones:
   "vnd.test" (commands testcmd, testtst, latecmd and failcmd; two operations), "vnd.other" (no
   hooks besides load), "@internal", "vnd.fail" (validator_load fails), "vnd.broken" (load fails),
   "vnd.genfail" (generator_load fails), "vnd.header" (generator_load writes header data) and
   "vnd.override" (overrides the default string arguments). vnd.test also gives testcmd a
   persistent tag and the command findcmd, which looks its string up in vnd.test's object
   registry (alpha, Beta); vnd.other gives testcmd the tag :other and keeps a validator context
   whose free hook counts. */

struct sieve_extension;

extern const struct sieve_extension test_extension;
extern const struct sieve_extension test_other_extension;
extern const struct sieve_extension test_internal_extension;
extern const struct sieve_extension test_fail_extension;
extern const struct sieve_extension test_broken_extension;
extern const struct sieve_extension test_genfail_extension;
extern const struct sieve_extension test_header_extension;
extern const struct sieve_extension test_override_extension;

// Initialises the registry with the built-in and the test extensions; only the first call works.
void test_extensions_init();
// How often testcmd's validate hook and its persistent tag ran.
extern unsigned int testcmd_validations;
extern unsigned int persistent_validations;
// How often vnd.other was loaded into a validator, and how often such a validator was freed.
extern unsigned int other_validator_loads;
extern unsigned int other_validator_frees;
// The strings the overriding default arguments saw, in order: "const(<text>)", "var(<text>)".
extern std::string override_trace;

#endif
