// The comparator-i;ascii-numeric extension: the comparator "i;ascii-numeric".
#ifndef EXT_CMP_I_ASCII_NUMERIC_H
#define EXT_CMP_I_ASCII_NUMERIC_H

#include "sieve-extensions.h"

extern const struct sieve_extension comparator_i_ascii_numeric_extension;

extern const struct sieve_comparator i_ascii_numeric_comparator;

#endif
