// The library's start and end, and the power-of-2 rounding that every growing object uses.
// lib_init() is the first call of a program and lib_deinit() its last.
#include "lib.h"
#include "hostpid.h"

#include <ctime>

static_assert(sizeof(size_t) == sizeof(unsigned long));

size_t nearest_power(size_t num)
{
	i_assert(num <= ((size_t)1 << (BITS_IN_SIZE_T-1)));

	if (num <= 1)
		return 1;
	return (size_t)1 << (BITS_IN_SIZE_T - __builtin_clzl(num - 1));
}

void lib_init(void)
{
	srand((unsigned int)time(NULL));
	data_stack_init();
	hostpid_init();
}

void lib_deinit(void)
{
	data_stack_deinit();
	failures_deinit();
}
