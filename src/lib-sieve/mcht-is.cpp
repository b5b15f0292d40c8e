// The "is" match type: the whole value equals the key under the comparator. Never fails.
#include "lib.h"
#include "sieve-comparators.h"
#include "sieve-match.h"
#include "sieve-match-types.h"

static int mcht_is_match(struct sieve_match_context *mctx, const char *val, size_t val_size,
			 const char *key, size_t key_size, int key_index ATTR_UNUSED)
{
	const struct sieve_comparator *cmp = mctx->comparator;

	if (val == NULL || val_size == 0)
		return key_size == 0 ? 1 : 0;
	if (cmp->compare == NULL)
		return 0;
	return cmp->compare(cmp, val, val_size, key, key_size) == 0 ? 1 : 0;
}

const struct sieve_match_type is_match_type = {
	.object = { "is", &match_type_operand, 0 },
	.is_iterative = true,
	.allow_key_extract = true,
	.match = mcht_is_match
};
