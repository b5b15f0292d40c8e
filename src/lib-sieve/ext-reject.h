// The reject extension: the command that refuses the message with a delivery notification to
// its envelope sender.
#ifndef EXT_REJECT_H
#define EXT_REJECT_H

#include "sieve-extensions.h"

extern const struct sieve_extension reject_extension;

#endif
