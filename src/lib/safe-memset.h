// Wiping memory in a way the optimiser cannot remove, before it is given back.
// Every byte is stored.
#ifndef SAFE_MEMSET_H
#define SAFE_MEMSET_H

#include <cstddef>

void safe_memset(void *data, int c, size_t size);

#endif
