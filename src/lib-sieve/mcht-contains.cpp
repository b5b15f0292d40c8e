// The "contains" match type: the key occurs somewhere in the value under the comparator; an
// empty key is in every value. Never fails.
#include "lib.h"
#include "sieve-comparators.h"
#include "sieve-match.h"
#include "sieve-match-types.h"

static int mcht_contains_match(struct sieve_match_context *mctx, const char *val,
			       size_t val_size, const char *key, size_t key_size,
			       int key_index ATTR_UNUSED)
{
	const struct sieve_comparator *cmp = mctx->comparator;

	if (val == NULL || val_size == 0)
		return key_size == 0 ? 1 : 0;
	if (cmp->char_match == NULL)
		return 0;

	const char *val_end = val + val_size, *key_end = key + key_size;

	for (const char *vp = val; vp < val_end; vp++) {
		const char *v = vp, *k = key;

		if (cmp->char_match(cmp, &v, val_end, &k, key_end))
			return 1;
	}
	return 0;
}

const struct sieve_match_type contains_match_type = {
	.object = { "contains", &match_type_operand, 1 },
	.is_iterative = true,
	.allow_key_extract = true,
	.validate_context = sieve_match_substring_validate_context,
	.match = mcht_contains_match
};
