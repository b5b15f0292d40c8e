// The :count match types: the values present are counted, and at the end the count, as decimal
// text, is compared with each key by the comparator's order. A key list that cannot be read
// gives -1.
#include "lib.h"
#include "str.h"
#include "sieve-code.h"
#include "sieve-comparators.h"
#include "sieve-match.h"
#include "ext-relational-common.h"

struct mcht_count_context {
	unsigned int count;
};

void mcht_count_match_init(struct sieve_match_context *mctx)
{
	mctx->data = t_new(struct mcht_count_context, 1);
}

int mcht_count_match(struct sieve_match_context *mctx, const char *val,
		     size_t val_size ATTR_UNUSED, const char *key ATTR_UNUSED,
		     size_t key_size ATTR_UNUSED, int key_index ATTR_UNUSED)
{
	struct mcht_count_context *cctx = (struct mcht_count_context *)mctx->data;

	if (val != NULL)
		cctx->count++;
	return 0;
}

int mcht_count_match_deinit(struct sieve_match_context *mctx)
{
	struct mcht_count_context *cctx = (struct mcht_count_context *)mctx->data;
	const struct sieve_comparator *cmp = mctx->comparator;
	enum relational_match rel = mcht_relational_of(mctx->match_type);
	const char *count = t_strdup_printf("%d", (int)cctx->count);
	size_t count_len = strlen(count);
	string_t *key;

	sieve_coded_stringlist_reset(mctx->key_list);
	for (;;) {
		if (!sieve_coded_stringlist_next_item(mctx->key_list, &key))
			return -1;
		if (key == NULL)
			return 0;
		if (cmp->compare != NULL &&
		    mcht_relational_holds(rel, cmp->compare(cmp, count, count_len,
							    (const char *)str_data(key),
							    str_len(key))))
			return 1;
	}
}
