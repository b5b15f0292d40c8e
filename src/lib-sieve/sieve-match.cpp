// One match operation over a key list, the optional operands of tests that compare strings and
// the run those tests share. Corrupt code gives -1 or false with a trace line when tracing;
// nothing is logged.
#include "lib.h"
#include "str.h"
#include "sieve-code.h"
#include "sieve-dump.h"
#include "sieve-interpreter.h"
#include "sieve-comparators.h"
#include "sieve-match-types.h"
#include "sieve-match.h"

// Runs the values of a test against its keys and turns the outcome into the test result. An
// operation is opened by sieve_match_begin, fed through sieve_match_value and closed by
// sieve_match_end; the match type's hooks run at these points and share state through the context.
// Optional operands are read, and dumped in the same layout, by a resumable loop that hands ids it
// does not know back to its caller. sieve_match_test_execute drives the items, closes the
// operation and stores the result.
struct sieve_match_context *sieve_match_begin(struct sieve_interpreter *interp,
					      const struct sieve_match_type *mtch,
					      const struct sieve_comparator *cmp,
					      const struct sieve_match_key_extractor *kextract,
					      struct sieve_coded_stringlist *key_list)
{
	struct sieve_match_context *mctx = t_new(struct sieve_match_context, 1);

	mctx->interp = interp;
	mctx->match_type = mtch;
	mctx->comparator = cmp;
	mctx->kextract = kextract;
	mctx->key_list = key_list;
	mctx->data = NULL;
	// Runs last, so that the hook finds the other fields filled in and can put its own state in
	// data.
	if (mtch->match_init != NULL)
		mtch->match_init(mctx);
	return mctx;
}

// One key, whole or through the key extractor.
static int sieve_match_key(struct sieve_match_context *mctx, const char *value, size_t val_size,
			   string_t *key, int key_index)
{
	const struct sieve_match_type *mtch = mctx->match_type;
	const struct sieve_match_key_extractor *kextract = mctx->kextract;

	if (kextract == NULL || !mtch->allow_key_extract)
		return mtch->match(mctx, value, val_size, str_c(key), str_len(key), key_index);

	void *kctx = NULL;
	int ret = kextract->init(&kctx, key);

	// The result of init doubles as the loop condition: 0 gives no match for this key, a negative
	// value skips the loop and is returned as an error.
	while (ret > 0) {
		const void *part;
		size_t part_size;

		ret = kextract->extract_key(kctx, &part, &part_size);
		if (ret <= 0)
			break;

		// Parts of one key share its key_index: whatever is extracted from the second key is
		// matched with index 1.
		int match = mtch->match(mctx, value, val_size, (const char *)part, part_size,
					key_index);

		if (match != 0)
			return match;
	}
	return ret < 0 ? ret : 0;
}

int sieve_match_value(struct sieve_match_context *mctx, const char *value, size_t val_size)
{
	const struct sieve_match_type *mtch = mctx->match_type;

	// The previous value may have stopped halfway through the keys, so each value starts again at
	// the first one.
	sieve_coded_stringlist_reset(mctx->key_list);
	if (mtch->match == NULL)
		return 0;
	// Such a match type is called once per value, without a key and with index -1; it has to walk
	// mctx->key_list itself if it needs the keys.
	if (!mtch->is_iterative)
		return mtch->match(mctx, value, val_size, NULL, 0, -1);

	string_t *key;
	int key_index = 0;

	// A NULL key is the regular end of the list and means no match; a false return is a read
	// failure and leaves the loop for the -1 below.
	while (sieve_coded_stringlist_next_item(mctx->key_list, &key)) {
		if (key == NULL)
			return 0;

		int ret = sieve_match_key(mctx, value, val_size, key, key_index++);

		if (ret != 0)
			return ret < 0 ? ret : 1;
	}
	return -1;
}

int sieve_match_end(struct sieve_match_context *mctx)
{
	const struct sieve_match_type *mtch = mctx->match_type;

	return mtch->match_deinit == NULL ? 0 : mtch->match_deinit(mctx);
}

int sieve_match_read_optional_operands(const struct sieve_runtime_env *renv,
				       sieve_size_t *address, int *opt_code,
				       const struct sieve_comparator **cmp,
				       const struct sieve_match_type **mtch)
{
	// SIEVE_MATCH_OPT_END on entry marks a first call, which tests whether there are optional
	// operands at all. Any other id resumes a list already begun: with ids 1, 5, 2, 0 the first
	// call stops at 5 and the second ends at 0.
	if (*opt_code == SIEVE_MATCH_OPT_END && !sieve_operand_optional_present(renv->sbin, address))
		return 1;

	for (;;) {
		if (!sieve_operand_optional_read(renv->sbin, address, opt_code)) {
			sieve_runtime_trace_error(renv, "invalid optional operand");
			return -1;
		}
		switch (*opt_code) {
		case SIEVE_MATCH_OPT_END:
			return 1;
		case SIEVE_MATCH_OPT_COMPARATOR:
			*cmp = sieve_opr_comparator_read(renv, address);
			if (*cmp == NULL) {
				sieve_runtime_trace_error(renv, "invalid comparator operand");
				return -1;
			}
			break;
		case SIEVE_MATCH_OPT_MATCH_TYPE:
			*mtch = sieve_opr_match_type_read(renv, address);
			if (*mtch == NULL) {
				sieve_runtime_trace_error(renv, "invalid match type operand");
				return -1;
			}
			break;
		default:
			// The id has been read but its operand has not, so the caller must move *address past
			// that operand before calling again.
			return 1;
		}
	}
}

// Has to step over the same ids and operands as the reading twin, or the dump loses its place in
// the code.
bool sieve_match_dump_optional_operands(const struct sieve_dumptime_env *denv,
					sieve_size_t *address, int *opt_code)
{
	if (*opt_code == SIEVE_MATCH_OPT_END && !sieve_operand_optional_present(denv->sbin, address))
		return true;

	for (;;) {
		if (!sieve_operand_optional_read(denv->sbin, address, opt_code))
			return false;
		switch (*opt_code) {
		case SIEVE_MATCH_OPT_END:
			return true;
		case SIEVE_MATCH_OPT_COMPARATOR:
			if (!sieve_opr_comparator_dump(denv, address))
				return false;
			break;
		case SIEVE_MATCH_OPT_MATCH_TYPE:
			if (!sieve_opr_match_type_dump(denv, address))
				return false;
			break;
		default:
			return true;
		}
	}
}

int sieve_match_read_all_optional_operands(const struct sieve_runtime_env *renv,
					   sieve_size_t *address,
					   const struct sieve_comparator **cmp,
					   const struct sieve_match_type **mtch,
					   sieve_match_opt_read_t *read_opt, void *context)
{
	int opt_code = SIEVE_MATCH_OPT_END;

	for (;;) {
		// opt_code is kept between rounds, because its last id tells the call to resume instead of
		// testing for presence again.
		int ret = sieve_match_read_optional_operands(renv, address, &opt_code, cmp, mtch);

		if (ret <= 0)
			return ret;
		if (opt_code == SIEVE_MATCH_OPT_END)
			return 1;
		if (read_opt == NULL) {
			sieve_runtime_trace_error(renv, "invalid optional operand");
			return -1;
		}
		ret = read_opt(renv, address, opt_code, context);
		if (ret <= 0)
			return ret;
	}
}

bool sieve_match_dump_all_optional_operands(const struct sieve_dumptime_env *denv,
					    sieve_size_t *address, sieve_match_opt_dump_t *dump_opt)
{
	int opt_code = SIEVE_MATCH_OPT_END;

	for (;;) {
		if (!sieve_match_dump_optional_operands(denv, address, &opt_code))
			return false;
		if (opt_code == SIEVE_MATCH_OPT_END)
			return true;
		if (dump_opt == NULL || !dump_opt(denv, address, opt_code))
			return false;
	}
}

int sieve_match_test_execute(const struct sieve_runtime_env *renv,
			     struct sieve_match_context *mctx, struct sieve_coded_stringlist *items,
			     sieve_match_item_t *match_item, const void *context,
			     const char *item_error)
{
	int ret = 0;

	// A NULL list differs from an empty one: here the matcher runs once, while an empty list never
	// runs it and leaves the outcome to sieve_match_end.
	if (items == NULL)
		ret = match_item(renv, mctx, NULL, context);
	while (items != NULL && ret == 0) {
		string_t *item;

		if (!sieve_coded_stringlist_next_item(items, &item))
			ret = -1;
		else if (item == NULL)
			break;
		else
			ret = match_item(renv, mctx, item, context);
	}

	// Runs after a match or an error too, so that match_deinit is not skipped, and before the
	// result is set, since it can still turn no match into a match.
	int end = sieve_match_end(mctx);

	// An error at the end outweighs a match found earlier.
	if (ret < 0 || end < 0) {
		sieve_runtime_trace_error(renv, "%s", item_error);
		return -1;
	}
	sieve_interpreter_set_test_result(renv->interp, ret > 0 || end > 0);
	return 1;
}
