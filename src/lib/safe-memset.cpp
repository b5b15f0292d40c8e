// Wiping memory with one memset that the optimiser cannot remove: the empty asm that
// follows may read the memory, so the stores must happen. Used before memory that held
// data is given back.
#include "lib.h"
#include "safe-memset.h"

#include <cstring>

void safe_memset(void *data, int c, size_t size)
{
	memset(data, c, size);
	__asm__ __volatile__("" : : "r"(data) : "memory");
}
