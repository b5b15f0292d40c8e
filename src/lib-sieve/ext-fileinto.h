// The fileinto extension: the command that stores the message into a named mailbox.
#ifndef EXT_FILEINTO_H
#define EXT_FILEINTO_H

#include "sieve-extensions.h"

extern const struct sieve_extension fileinto_extension;

#endif
