// Binary search in a sorted array that also tells where a missing key belongs.
// The index is that of an equal element, or the insertion point that keeps the order.
#ifndef BSEARCH_INSERT_POS_H
#define BSEARCH_INSERT_POS_H

#include <cstddef>

// cmp(key, element) returns <0, 0 or >0. true when found.
bool bsearch_insert_pos(const void *key, const void *base, unsigned int nmemb, size_t size,
			int (*cmp)(const void *, const void *), unsigned int *idx_r);

#endif
