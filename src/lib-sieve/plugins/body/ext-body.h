// The body extension: the body test, matching keys against the bodies of the message's MIME
// parts, raw, decoded to UTF-8 text, or only those of given content types.
#ifndef EXT_BODY_H
#define EXT_BODY_H

#include "sieve-extensions.h"

extern const struct sieve_extension body_extension;

#endif
