// The :value match types: each value against each key by the comparator's order. Never fails.
#include "lib.h"
#include "sieve-comparators.h"
#include "sieve-match.h"
#include "ext-relational-common.h"

int mcht_value_match(struct sieve_match_context *mctx, const char *val, size_t val_size,
		     const char *key, size_t key_size, int key_index ATTR_UNUSED)
{
	const struct sieve_comparator *cmp = mctx->comparator;

	if (cmp->compare == NULL)
		return 0;
	if (val == NULL) {
		val = "";
		val_size = 0;
	}
	return mcht_relational_holds(mcht_relational_of(mctx->match_type),
				     cmp->compare(cmp, val, val_size, key, key_size)) ? 1 : 0;
}
