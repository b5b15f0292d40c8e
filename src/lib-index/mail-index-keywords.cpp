// Keyword sets handed out by the index: distinct keyword indexes of one index, in first-seen order.
// Names are added to the index's keyword list as needed; nothing here fails.
#include "lib.h"
#include "array.h"
#include "mail-index.h"

static struct mail_keywords *mail_index_keywords_alloc(struct mail_index *index,
						       unsigned int max_count)
{
	// One slot is always there, so that the empty set is an ordinary allocation.
	size_t size = sizeof(struct mail_keywords) +
		      sizeof(unsigned int) * (max_count > 0 ? max_count - 1 : 0);
	auto *k = static_cast<struct mail_keywords *>(i_malloc(size));
	k->index = index;
	k->count = 0;
	return k;
}

static void mail_index_keywords_add(struct mail_keywords *k, unsigned int idx)
{
	for (unsigned int i = 0; i < k->count; i++) {
		if (k->idx[i] == idx)
			return;
	}
	k->idx[k->count++] = idx;
}

struct mail_keywords *mail_index_keywords_create(struct mail_index *index,
						 const char *const keywords[])
{
	unsigned int count = 0;
	if (keywords != NULL) {
		while (keywords[count] != NULL)
			count++;
	}

	struct mail_keywords *k = mail_index_keywords_alloc(index, count);
	for (unsigned int i = 0; i < count; i++) {
		unsigned int idx;
		mail_index_keyword_lookup_or_create(index, keywords[i], &idx);
		mail_index_keywords_add(k, idx);
	}
	return k;
}

struct mail_keywords *
mail_index_keywords_create_from_indexes(struct mail_index *index,
					const ARRAY_TYPE(keyword_indexes) *keyword_indexes)
{
	unsigned int count;
	const unsigned int *indexes = array_get(keyword_indexes, &count);

	struct mail_keywords *k = mail_index_keywords_alloc(index, count);
	for (unsigned int i = 0; i < count; i++)
		mail_index_keywords_add(k, indexes[i]);
	return k;
}

void mail_index_keywords_free(struct mail_keywords **keywords)
{
	i_free(*keywords);
	*keywords = NULL;
}
