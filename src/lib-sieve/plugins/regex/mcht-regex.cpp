// The :regex match type. Keys are checked and compiled at validation (errors reported through
// the validator); at run time each key is compiled once per test, on heap memory because the
// values may be matched inside shorter data-stack frames, and freed at the match's end. Values
// are matched as NUL-terminated texts. A key that does not compile at run time never matches.
#include "lib.h"
#include "str.h"
#include "array.h"
#include "sieve-ast.h"
#include "sieve-commands.h"
#include "sieve-validator.h"
#include "sieve-comparators.h"
#include "sieve-match.h"
#include "ext-regex-common.h"

#include <regex.h>

#define MCHT_REGEX_MAX_SUBSTITUTIONS SIEVE_MAX_MATCH_VALUES

/* Validation */

struct _regex_key_context {
	struct sieve_validator *valdtr;
	struct sieve_match_type_context *mctx;
	int cflags;
};

static int mcht_regex_validate_key_argument(void *context, struct sieve_ast_argument *key)
{
	struct _regex_key_context *keyctx = (struct _regex_key_context *)context;

	if (key->argument != &string_argument) {
		sieve_validator_error(keyctx->valdtr, key->source_line,
				      "this Sieve implementation currently only accepts a literal "
				      "string for a regular expression");
		return 0;
	}

	regex_t regexp;
	int ret = regcomp(&regexp, str_c(key->_value.str), keyctx->cflags);

	if (ret != 0) {
		char errbuf[256] = "";

		(void)regerror(ret, &regexp, errbuf, sizeof(errbuf));
		if (errbuf[0] >= 'A' && errbuf[0] <= 'Z')
			errbuf[0] = (char)(errbuf[0] - 'A' + 'a');
		sieve_validator_error(keyctx->valdtr, key->source_line,
				      "invalid regular expression for regex match: %s", errbuf);
		return 0;
	}
	regfree(&regexp);
	return 1;
}

static bool mcht_regex_validate_context(struct sieve_validator *validator,
					struct sieve_ast_argument *arg,
					struct sieve_match_type_context *ctx,
					struct sieve_ast_argument *key_arg)
{
	struct _regex_key_context keyctx = { validator, ctx, 0 };

	if (!mcht_regex_get_cflags(ctx->comparator, &keyctx.cflags)) {
		sieve_validator_error(validator, arg->source_line,
				      "regex match type only supports "
				      "i;octet and i;ascii-casemap comparators");
		return false;
	}
	keyctx.cflags |= REG_NOSUB;

	struct sieve_ast_argument *kitem = key_arg;

	return sieve_ast_stringlist_map(&kitem, &keyctx, mcht_regex_validate_key_argument) > 0;
}

/* Matching */

struct mcht_regex_context {
	// By key position; NULL for a key that did not compile.
	ARRAY(regex_t *) reg_expressions;
	int value_index;
	regmatch_t *pmatch;
	size_t nmatch;
};

static void mcht_regex_match_init(struct sieve_match_context *mctx)
{
	struct mcht_regex_context *ctx = t_new(struct mcht_regex_context, 1);

	array_create(&ctx->reg_expressions, default_pool, 4);
	ctx->value_index = -1;
	if (sieve_match_values_are_enabled(mctx->interp)) {
		ctx->nmatch = MCHT_REGEX_MAX_SUBSTITUTIONS;
		ctx->pmatch = t_new(regmatch_t, ctx->nmatch);
	}
	mctx->data = ctx;
}

// The compiled key at key_index, compiled when first needed; NULL when it does not compile.
static regex_t *mcht_regex_get(struct sieve_match_context *mctx, struct mcht_regex_context *ctx,
			       const char *key, int key_index)
{
	unsigned int index = (unsigned int)key_index;

	if (index < array_count(&ctx->reg_expressions))
		return *array_idx(&ctx->reg_expressions, index);

	regex_t *regexp = NULL;
	int cflags;

	if (mcht_regex_get_cflags(mctx->comparator, &cflags)) {
		if (ctx->nmatch == 0)
			cflags |= REG_NOSUB;
		regexp = i_new(regex_t, 1);
		if (regcomp(regexp, key, cflags) != 0) {
			i_free(regexp);
			regexp = NULL;
		}
	}
	array_idx_set(&ctx->reg_expressions, index, &regexp);
	return regexp;
}

static void mcht_regex_values_set(struct sieve_match_context *mctx, const char *val,
				  const regmatch_t *pmatch, size_t nmatch)
{
	struct sieve_match_values *mvalues = sieve_match_values_start(mctx->interp);
	int skipped = 0;

	for (size_t i = 0; i < nmatch; i++) {
		if (pmatch[i].rm_so == -1) {
			skipped++;
			continue;
		}
		sieve_match_values_skip(mvalues, skipped);
		skipped = 0;

		string_t *subst = t_str_new(32);

		str_append_n(subst, val + pmatch[i].rm_so,
			     (size_t)(pmatch[i].rm_eo - pmatch[i].rm_so));
		sieve_match_values_add(mvalues, subst);
	}
	sieve_match_values_commit(mctx->interp, &mvalues);
}

static int mcht_regex_match(struct sieve_match_context *mctx, const char *val, size_t val_size,
			    const char *key, size_t key_size, int key_index)
{
	struct mcht_regex_context *ctx = (struct mcht_regex_context *)mctx->data;

	if (key_index < 0)
		return 0;
	if (key_index == 0)
		ctx->value_index++;

	regex_t *regexp = mcht_regex_get(mctx, ctx, t_strndup(key, key_size), key_index);

	if (regexp == NULL)
		return 0;

	const char *text = val == NULL ? "" : t_strndup(val, val_size);

	if (regexec(regexp, text, ctx->nmatch, ctx->pmatch, 0) != 0)
		return 0;
	if (ctx->nmatch > 0)
		mcht_regex_values_set(mctx, text, ctx->pmatch, ctx->nmatch);
	return 1;
}

static int mcht_regex_match_deinit(struct sieve_match_context *mctx)
{
	struct mcht_regex_context *ctx = (struct mcht_regex_context *)mctx->data;
	unsigned int count;
	regex_t **regexps = array_get_modifiable(&ctx->reg_expressions, &count);

	for (unsigned int i = 0; i < count; i++) {
		if (regexps[i] != NULL) {
			regfree(regexps[i]);
			i_free(regexps[i]);
		}
	}
	array_free(&ctx->reg_expressions);
	return 0;
}

const struct sieve_match_type regex_match_type = {
	.object = { "regex", &regex_match_type_operand, 0 },
	.is_iterative = true,
	.allow_key_extract = false,
	.validate_context = mcht_regex_validate_context,
	.match_init = mcht_regex_match_init,
	.match = mcht_regex_match,
	.match_deinit = mcht_regex_match_deinit
};
