// The umbrella header every source file includes first: standard headers and the core basics.
// Also the library's start and end, which every program calls first and last.
#ifndef LIB_H
#define LIB_H

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// Offsets and sizes of stream positions, files and messages.
typedef uint64_t uoff_t;

#include "macros.h"
#include "failures.h"
#include "data-stack.h"
#include "mempool.h"
#include "imem.h"
#include "strfuncs.h"

// The smallest power of 2 that is at least num (1 for 0); num may be at most
// half the size range.
size_t nearest_power(size_t num);

void lib_init(void);
void lib_deinit(void);

#endif
