// The subaddress extension: the address parts :user and :detail.
#ifndef EXT_SUBADDRESS_H
#define EXT_SUBADDRESS_H

#include "sieve-extensions.h"

extern const struct sieve_extension subaddress_extension;

extern const struct sieve_address_part user_address_part;
extern const struct sieve_address_part detail_address_part;

#endif
