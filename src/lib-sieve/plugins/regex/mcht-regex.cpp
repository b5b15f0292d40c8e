// The :regex match type. Keys are checked and compiled at validation (errors reported through
// the validator); at run time each key is compiled once per test, on heap memory because the
// values may be matched inside shorter data-stack frames, and freed at the match's end. Values
// are matched as NUL-terminated texts. A key that does not compile at run time never matches.
// No key may make a test slow: back-references and repeats that expand too far are refused
// before the platform compiles anything, and each value is first tried against the key
// behind an anchored "^.*", which the platform decides in one pass over the value (its own
// search restarts at every position, quadratic in the value's length).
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
// What a key may cost once the platform has copied out its counted repeats, in terms (an
// atom is one, a group four more than its contents).
#define MCHT_REGEX_MAX_TERMS 1024
#define MCHT_REGEX_MAX_NESTING 32

/* Key cost */

struct mcht_regex_level {
	// Terms of the finished alternatives, of the current one, and of its last item.
	uint64_t alternatives, sequence, last;
};

static void mcht_regex_level_add(struct mcht_regex_level *level, uint64_t terms)
{
	level->sequence += terms;
	level->last = terms;
}

// A run of digits at *p as a number no larger than limit.
static bool mcht_regex_read_bound(const char **p, unsigned int limit, unsigned int *bound_r)
{
	if (**p < '0' || **p > '9')
		return false;
	*bound_r = 0;
	for (; **p >= '0' && **p <= '9'; (*p)++) {
		if (*bound_r < limit)
			*bound_r = *bound_r * 10 + (unsigned int)(**p - '0');
	}
	if (*bound_r > limit)
		*bound_r = limit;
	return true;
}

// The copies of its operand an interval at p ("{m}", "{m,}", "{m,n}", "{,n}") stands for;
// false when p holds no interval (the platform then judges the brace).
static bool mcht_regex_read_interval(const char **p, unsigned int *copies_r)
{
	const unsigned int limit = MCHT_REGEX_MAX_TERMS + 1;
	const char *q = *p + 1;
	unsigned int min = 0, max = 0;
	bool have_min = mcht_regex_read_bound(&q, limit, &min), have_max = false;

	if (*q == ',') {
		q++;
		have_max = mcht_regex_read_bound(&q, limit, &max);
		if (!have_max)
			max = min + 1;
	} else {
		max = min;
		have_max = have_min;
	}
	if (*q != '}' || (!have_min && !have_max))
		return false;
	*p = q + 1;
	*copies_r = max > min ? max : min;
	return true;
}

// The end of the bracket expression opened at p, or the text's end.
static const char *mcht_regex_skip_bracket(const char *p)
{
	p++;
	if (*p == '^')
		p++;
	if (*p == ']')
		p++;
	while (*p != '\0' && *p != ']') {
		if (*p == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
			const char close[3] = { p[1], ']', '\0' };
			const char *end = strstr(p + 2, close);

			if (end == NULL)
				return p + strlen(p);
			p = end + 2;
		} else {
			p++;
		}
	}
	return *p == ']' ? p + 1 : p;
}

// Whether the key is one a test may use: no back-references, groups nested at most
// MCHT_REGEX_MAX_NESTING deep, at most MCHT_REGEX_MAX_TERMS terms with its repeats copied
// out. Syntax errors are left to the platform.
static bool mcht_regex_key_is_bounded(const char *key, const char **error_r)
{
	struct mcht_regex_level levels[MCHT_REGEX_MAX_NESTING + 1];
	unsigned int depth = 0;
	const char *p = key;

	levels[0] = {};
	while (*p != '\0') {
		struct mcht_regex_level *level = &levels[depth];
		unsigned int copies = 1;

		switch (*p) {
		case '\\':
			if (p[1] >= '1' && p[1] <= '9') {
				*error_r = t_strdup_printf("back-reference \\%c is not supported",
							   p[1]);
				return false;
			}
			p += p[1] == '\0' ? 1 : 2;
			mcht_regex_level_add(level, 1);
			break;
		case '[':
			p = mcht_regex_skip_bracket(p);
			mcht_regex_level_add(level, 1);
			break;
		case '(':
			if (depth == MCHT_REGEX_MAX_NESTING) {
				*error_r = t_strdup_printf("groups nested more than %u deep",
							   MCHT_REGEX_MAX_NESTING);
				return false;
			}
			levels[++depth] = {};
			p++;
			break;
		case ')':
			p++;
			if (depth > 0) {
				uint64_t terms = level->alternatives + level->sequence + 4;

				mcht_regex_level_add(&levels[--depth], terms);
			}
			break;
		case '|':
			level->alternatives += level->sequence + 1;
			level->sequence = level->last = 0;
			p++;
			break;
		case '*':
		case '?':
		case '+':
		case '{':
			if (*p == '{' && !mcht_regex_read_interval(&p, &copies)) {
				p++;
				mcht_regex_level_add(level, 1);
				break;
			}
			if (*p == '+')
				copies = 2;
			if (*p == '*' || *p == '?' || *p == '+')
				p++;
			if (copies == 0)
				copies = 1;
			level->sequence += level->last * (copies - 1) + 1;
			level->last = level->last * copies + 1;
			break;
		default:
			p++;
			mcht_regex_level_add(level, 1);
			break;
		}
		if (level->alternatives + level->sequence > MCHT_REGEX_MAX_TERMS) {
			*error_r = t_strdup_printf("its repeats expand to more than %u terms",
						   MCHT_REGEX_MAX_TERMS);
			return false;
		}
	}
	return true;
}

/* Compiled keys */

struct mcht_regex_key {
	// The key behind "^.*": whether any part of a value matches.
	regex_t filter;
	// The key itself, for the match positions; only with match values.
	regex_t search;
	bool have_search;
};

static void mcht_regex_key_free(struct mcht_regex_key **_key)
{
	struct mcht_regex_key *key = *_key;

	*_key = NULL;
	regfree(&key->filter);
	if (key->have_search)
		regfree(&key->search);
	i_free(key);
}

// Compiles a key with the comparator's cflags, with its match positions when asked for;
// NULL with the reason when it is refused.
static struct mcht_regex_key *mcht_regex_key_compile(const char *text, int cflags,
						     bool positions, const char **error_r)
{
	if (!mcht_regex_key_is_bounded(text, error_r))
		return NULL;

	struct mcht_regex_key *key = i_new(struct mcht_regex_key, 1);
	int ret = regcomp(&key->search, text, cflags | (positions ? 0 : REG_NOSUB));

	if (ret != 0) {
		char errbuf[256] = "";

		(void)regerror(ret, &key->search, errbuf, sizeof(errbuf));
		if (errbuf[0] >= 'A' && errbuf[0] <= 'Z')
			errbuf[0] = (char)(errbuf[0] - 'A' + 'a');
		*error_r = t_strdup(errbuf);
		i_free(key);
		return NULL;
	}
	if (regcomp(&key->filter, t_strconcat("^.*(", text, ")", NULL),
		    cflags | REG_NOSUB) != 0) {
		*error_r = "it cannot stand inside a group";
		regfree(&key->search);
		i_free(key);
		return NULL;
	}
	key->have_search = positions;
	if (!positions)
		regfree(&key->search);
	return key;
}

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

	const char *error;
	struct mcht_regex_key *compiled =
		mcht_regex_key_compile(str_c(key->_value.str), keyctx->cflags, false, &error);

	if (compiled == NULL) {
		sieve_validator_error(keyctx->valdtr, key->source_line,
				      "invalid regular expression for regex match: %s", error);
		return 0;
	}
	mcht_regex_key_free(&compiled);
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
	// By key position; NULL for a key that was refused.
	ARRAY(struct mcht_regex_key *) reg_expressions;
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

// The compiled key at key_index, compiled when first needed; NULL when it is refused.
static struct mcht_regex_key *mcht_regex_get(struct sieve_match_context *mctx,
					     struct mcht_regex_context *ctx, const char *text,
					     int key_index)
{
	unsigned int index = (unsigned int)key_index;

	if (index < array_count(&ctx->reg_expressions))
		return *array_idx(&ctx->reg_expressions, index);

	struct mcht_regex_key *key = NULL;
	const char *error;
	int cflags;

	if (mcht_regex_get_cflags(mctx->comparator, &cflags))
		key = mcht_regex_key_compile(text, cflags, ctx->nmatch > 0, &error);
	array_idx_set(&ctx->reg_expressions, index, &key);
	return key;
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

	struct mcht_regex_key *regexp = mcht_regex_get(mctx, ctx, t_strndup(key, key_size),
						       key_index);

	if (regexp == NULL)
		return 0;

	const char *text = val == NULL ? "" : t_strndup(val, val_size);

	if (regexec(&regexp->filter, text, 0, NULL, 0) != 0)
		return 0;
	if (ctx->nmatch == 0)
		return 1;
	if (regexec(&regexp->search, text, ctx->nmatch, ctx->pmatch, 0) != 0)
		return 0;
	mcht_regex_values_set(mctx, text, ctx->pmatch, ctx->nmatch);
	return 1;
}

static int mcht_regex_match_deinit(struct sieve_match_context *mctx)
{
	struct mcht_regex_context *ctx = (struct mcht_regex_context *)mctx->data;
	unsigned int count;
	struct mcht_regex_key **keys = array_get_modifiable(&ctx->reg_expressions, &count);

	for (unsigned int i = 0; i < count; i++) {
		if (keys[i] != NULL)
			mcht_regex_key_free(&keys[i]);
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
