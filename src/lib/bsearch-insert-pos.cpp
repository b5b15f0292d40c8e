// Binary search over a sorted array that reports the insertion point of a missing key.
// The caller's comparison gets the key first and an element second.
#include "lib.h"
#include "bsearch-insert-pos.h"

bool bsearch_insert_pos(const void *key, const void *base, unsigned int nmemb, size_t size,
			int (*cmp)(const void *, const void *), unsigned int *idx_r)
{
	unsigned int idx = 0, left_idx = 0, right_idx = nmemb;
	int ret = 0;

	while (left_idx < right_idx) {
		idx = (left_idx + right_idx) / 2;

		ret = cmp(key, CONST_PTR_OFFSET(base, (size_t)idx * size));
		if (ret > 0) {
			left_idx = idx + 1;
		} else if (ret < 0) {
			right_idx = idx;
		} else {
			*idx_r = idx;
			return true;
		}
	}

	*idx_r = ret > 0 ? idx + 1 : idx;
	return false;
}
