// The copy extension: the tag :copy of redirect and fileinto, which keeps the implicit keep.
#ifndef EXT_COPY_H
#define EXT_COPY_H

#include "sieve-extensions.h"

extern const struct sieve_extension copy_extension;

extern const struct sieve_side_effect copy_side_effect;

#endif
