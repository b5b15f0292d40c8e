// Bucket counts for the hash tables: one prime a little above each power of two.
// Growing to the next size roughly doubles the table.
#include "lib.h"
#include "primes.h"

// primes[i] is the first prime above 2^(i + 4), the last one the largest
// prime below 2^32.
static constexpr unsigned int primes[] = {
	17, 37, 67, 131, 257, 521, 1031, 2053, 4099, 8209, 16411, 32771, 65537,
	131101, 262147, 524309, 1048583, 2097169, 4194319, 8388617, 16777259,
	33554467, 67108879, 134217757, 268435459, 536870923, 1073741827,
	2147483659U, 4294967291U
};
static_assert(N_ELEMENTS(primes) == 29);

unsigned int primes_closest(unsigned int num)
{
	if (num < 16)
		return primes[0];

	// the highest set bit: 4 to 31
	unsigned int bit = 31 - __builtin_clz(num);
	return primes[bit - 3];
}

unsigned int primes_table_resize(unsigned int count, unsigned int size,
				 unsigned int initial_size, bool grow)
{
	double nodes_per_list = (double)count / (double)size;
	if (nodes_per_list > 0.3 && nodes_per_list < 2.0)
		return 0;

	unsigned int new_size = I_MAX(primes_closest(count + 1), initial_size);
	if (new_size == size)
		return 0;
	if (grow && size >= new_size)
		return 0;
	return new_size;
}
