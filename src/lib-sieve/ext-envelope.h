// The envelope extension: the test on the message's SMTP envelope (sender, recipient,
// authenticated user).
#ifndef EXT_ENVELOPE_H
#define EXT_ENVELOPE_H

#include "sieve-extensions.h"

extern const struct sieve_extension envelope_extension;

#endif
