// The run-time side of matching: one match operation over a test's key list, the optional
// operands (comparator, match type) of tests that compare strings, and the run that every such
// test shares, from its optional operands to its result. Corrupt code gives -1 (or false), with
// a trace line when tracing; nothing is logged.
#ifndef SIEVE_MATCH_H
#define SIEVE_MATCH_H

#include <cstddef>

#include "sieve-common.h"
#include "sieve-code.h"
#include "str.h"

struct sieve_interpreter;
struct sieve_comparator;
struct sieve_match_type;

// Splits one key into the keys to try.
struct sieve_match_key_extractor {
	// 0 or less ends the key.
	int (*init)(void **context, string_t *key);
	// 1 with the next key, 0 at the end, negative on error.
	int (*extract_key)(void *context, const void **key, size_t *size);
};

// One match operation, on the data stack.
struct sieve_match_context {
	struct sieve_interpreter *interp;
	const struct sieve_match_type *match_type;
	const struct sieve_comparator *comparator;
	// May be NULL.
	const struct sieve_match_key_extractor *kextract;
	struct sieve_coded_stringlist *key_list;
	// The match type's own state.
	void *data;
};

// Optional operand ids of tests that compare strings; ids from SIEVE_MATCH_OPT_LAST up are the
// test's own.
enum sieve_match_opt_operand {
	SIEVE_MATCH_OPT_END = 0,
	SIEVE_MATCH_OPT_COMPARATOR,
	SIEVE_MATCH_OPT_MATCH_TYPE,
	SIEVE_MATCH_OPT_LAST
};

struct sieve_match_context *sieve_match_begin(struct sieve_interpreter *interp,
					      const struct sieve_match_type *mtch,
					      const struct sieve_comparator *cmp,
					      const struct sieve_match_key_extractor *kextract,
					      struct sieve_coded_stringlist *key_list);
// value against every key: 1 match, 0 none, -1 for a key list that cannot be read or a match
// type's error. value may be NULL for an absent value.
int sieve_match_value(struct sieve_match_context *mctx, const char *value, size_t val_size);
// The match type's final word: negative error, positive a match decided at the end.
int sieve_match_end(struct sieve_match_context *mctx);

// Reads comparator and match type into *cmp and *mtch from id 1 and 2; stops at the first
// other id, which is left in *opt_code (call again with it to go on). 1, or -1 when corrupt.
int sieve_match_read_optional_operands(const struct sieve_runtime_env *renv,
				       sieve_size_t *address, int *opt_code,
				       const struct sieve_comparator **cmp,
				       const struct sieve_match_type **mtch);
bool sieve_match_dump_optional_operands(const struct sieve_dumptime_env *denv,
					sieve_size_t *address, int *opt_code);

/* The run of a test that compares strings */

// A test's own optional operand of id opt_code at *address: 1 read, or what the operation
// returns (0 failed, -1 corrupt), with its trace line.
typedef int sieve_match_opt_read_t(const struct sieve_runtime_env *renv, sieve_size_t *address,
				   int opt_code, void *context);
// Its dumping twin: false when corrupt or unknown.
typedef bool sieve_match_opt_dump_t(const struct sieve_dumptime_env *denv,
				    sieve_size_t *address, int opt_code);

// Every optional operand: comparator and match type into *cmp and *mtch, any other id through
// read_opt; without read_opt another id is corrupt ("invalid optional operand", -1). 1, or the
// first result of 0 or less.
int sieve_match_read_all_optional_operands(const struct sieve_runtime_env *renv,
					   sieve_size_t *address,
					   const struct sieve_comparator **cmp,
					   const struct sieve_match_type **mtch,
					   sieve_match_opt_read_t *read_opt, void *context);
bool sieve_match_dump_all_optional_operands(const struct sieve_dumptime_env *denv,
					    sieve_size_t *address, sieve_match_opt_dump_t *dump_opt);

// Matches the values one item of a test's list stands for (item NULL when the test has no
// list), with sieve_match_value or a matcher built on it, until one gives non-zero: 1 match,
// 0 none, negative error.
typedef int sieve_match_item_t(const struct sieve_runtime_env *renv,
			       struct sieve_match_context *mctx, string_t *item,
			       const void *context);

// Runs match_item over the items in order (once with NULL when items is NULL) until one
// matches, ends mctx and sets the test result: matched, or decided by the match type's end.
// 1, or -1 with the trace line item_error for an item, a key list that cannot be read or a
// match type's error.
int sieve_match_test_execute(const struct sieve_runtime_env *renv,
			     struct sieve_match_context *mctx, struct sieve_coded_stringlist *items,
			     sieve_match_item_t *match_item, const void *context,
			     const char *item_error);

#endif
