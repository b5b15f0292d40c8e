// The imap4flags extension as the extension list sees it.
#ifndef EXT_IMAPFLAGS_H
#define EXT_IMAPFLAGS_H

#include "sieve-extensions.h"

extern const struct sieve_extension imapflags_extension;

#endif
