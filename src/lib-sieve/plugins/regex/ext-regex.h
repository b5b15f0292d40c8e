// The regex extension: the match type :regex with POSIX extended regular expressions.
#ifndef EXT_REGEX_H
#define EXT_REGEX_H

#include "sieve-extensions.h"

extern const struct sieve_extension regex_extension;

#endif
