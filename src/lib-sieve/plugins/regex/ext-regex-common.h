// The shared parts of the regex match type: its definition and operand, and the compile flags a
// comparator stands for.
#ifndef EXT_REGEX_COMMON_H
#define EXT_REGEX_COMMON_H

#include "sieve-common.h"
#include "sieve-match-types.h"

extern const struct sieve_operand regex_match_type_operand;
extern const struct sieve_match_type regex_match_type;

// The regcomp flags for a comparator (NULL counts as "i;octet"): false for a comparator that
// regular expressions cannot serve.
bool mcht_regex_get_cflags(const struct sieve_comparator *cmp, int *cflags_r);

#endif
