// Pool helpers shared by every pool kind: the growth size of growing objects, size checks.
// Sizes that cannot be represented panic instead of wrapping around.
#include "lib.h"

size_t pool_get_exp_grown_size(pool_t pool, size_t old_size, size_t min_size)
{
	size_t exp_size, easy_size;

	i_assert(old_size < min_size);

	exp_size = nearest_power(min_size);
	easy_size = old_size + p_get_max_easy_alloc_size(pool);
	if (easy_size < exp_size && easy_size >= min_size)
		exp_size = easy_size;
	return exp_size;
}

size_t malloc_multiply_check(size_t size, size_t count)
{
	if (unlikely(count != 0 && size > SIZE_MAX / count))
		i_panic("malloc_multiply(%zu, %zu): overflow", size, count);
	return size * count;
}
