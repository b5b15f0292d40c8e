// Parsing the mail addresses that scripts and envelopes carry: a script address in either RFC 5322
// form (addr-spec, or a phrase and the addr-spec in angle brackets), checked and normalized, and an
// SMTP envelope path taken apart into local part and domain.
// Results and error messages live on the data stack; nothing is logged.
#ifndef SIEVE_ADDRESS_H
#define SIEVE_ADDRESS_H

#include "str.h"

struct sieve_address {
	// NULL when absent (the null path).
	const char *local_part;
	const char *domain;
};

// error_r receives the first problem found when the address is not valid.
bool sieve_address_validate(const string_t *address, const char **error_r);
// local-part "@" domain with the domain in lower case; a quoted local part keeps its quotes,
// so the result is itself a valid address. NULL and error_r when not valid.
const char *sieve_address_normalize(const string_t *address, const char **error_r);

// NULL when field_value is not a valid path. The null path (empty, blank or "<>") gives both
// parts NULL. A quoted local part keeps its quotes.
const struct sieve_address *sieve_address_parse_envelope_path(const char *field_value);

// The sender of an incoming message as an automatic response's destination: the envelope path
// as "local-part@domain" (data stack), or NULL for the null path and a path that does not parse.
// *invalid_r tells the two apart.
const char *sieve_address_response_destination(const char *return_path, bool *invalid_r);
// Addresses of mail systems and list servers, which never get automatic responses.
bool sieve_address_is_system(const char *address);

#endif
