// The relational extension: the match types :value and :count with a relation.
#ifndef EXT_RELATIONAL_H
#define EXT_RELATIONAL_H

#include "sieve-extensions.h"

extern const struct sieve_extension relational_extension;

#endif
