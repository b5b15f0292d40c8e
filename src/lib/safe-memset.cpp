// Wiping memory byte by byte through a volatile pointer, so the stores are never optimised away.
// Used before memory that held data is given back.
#include "lib.h"
#include "safe-memset.h"

void safe_memset(void *data, int c, size_t size)
{
	volatile unsigned char *p = (volatile unsigned char *)data;

	for (; size > 0; size--)
		*p++ = (unsigned char)c;
}
