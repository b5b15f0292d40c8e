// The include extension as the registry sees it.
#ifndef EXT_INCLUDE_H
#define EXT_INCLUDE_H

#include "sieve-extensions.h"

extern const struct sieve_extension include_extension;

#endif
