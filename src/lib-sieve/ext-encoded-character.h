// The encoded-character extension: ${hex:...} and ${unicode:...} in string literals are decoded
// once, at validation, by rewriting the string in the syntax tree.
#ifndef EXT_ENCODED_CHARACTER_H
#define EXT_ENCODED_CHARACTER_H

#include "sieve-extensions.h"

extern const struct sieve_extension encoded_character_extension;

#endif
