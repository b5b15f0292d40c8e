// Values written as IMAP strings: a quoted string when that needs no escaping, else a literal.
// Line breaks never survive: CR and LF are dropped, tabs become spaces, NUL becomes byte 128.
#ifndef IMAP_QUOTE_H
#define IMAP_QUOTE_H

#include "str.h"

// value_len (unsigned int)-1 takes value up to its NUL; a NULL value is
// written as NIL. compress_lwsp turns runs of white space into one space and drops
// white space at the start.
void imap_quote_append(string_t *str, const unsigned char *value,
		       unsigned int value_len, bool compress_lwsp);

static inline void imap_quote_append_string(string_t *str, const char *value,
					    bool compress_lwsp)
{
	imap_quote_append(str, (const unsigned char *)value, (unsigned int)-1,
			  compress_lwsp);
}

// The quoted form with compressed white space, from pool; NULL gives the
// constant "NIL".
const char *imap_quote(pool_t pool, const unsigned char *value,
		       unsigned int value_len);

// src in double quotes with '"' and '\' escaped; 8-bit bytes are left out.
void imap_dquote_append(string_t *dest, const char *src);

#endif
