// Address lists of From, To, Cc and the like: parsed into a flat list and written back.
// Parsing never fails: bad syntax gives entries marked invalid_syntax with placeholder texts.
#ifndef MESSAGE_ADDRESS_H
#define MESSAGE_ADDRESS_H

#include "lib.h"
#include "str.h"

// A group is a start entry (mailbox = the group's name, domain NULL), its
// members, and an end entry (mailbox and domain NULL). A plain address has
// both mailbox and domain.
struct message_address {
	struct message_address *next;

	// display name, or NULL
	const char *name;
	// obsolete source route ("@r1,@r2"), "INVALID_ROUTE", or NULL
	const char *route;
	const char *mailbox;
	const char *domain;
	bool invalid_syntax;
};

// NULL when the data holds only white space and comments. At most
// max_addresses top-level items (an address or a whole group) are read;
// (unsigned int)-1 means no limit. fill_missing puts "MISSING_MAILBOX" and
// "MISSING_DOMAIN" in place of missing parts, else empty texts.
struct message_address *
message_address_parse(pool_t pool, const unsigned char *data, size_t size,
		      unsigned int max_addresses, bool fill_missing);

// Appends the list in RFC 5322 form. Names are written as stored.
void message_address_write(string_t *str, const struct message_address *addr);

#endif
