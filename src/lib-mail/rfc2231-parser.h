// Joins the continuation segments of MIME parameters (key*0, key*1*, ...) into whole values.
// Incomplete runs come back segment by segment; values are never percent-decoded here.
#ifndef RFC2231_PARSER_H
#define RFC2231_PARSER_H

#include "rfc822-parser.h"

// Reads every ";key=value" from the cursor. *result_r is a NULL-terminated
// data-stack array of keys and values, alternating: the plain parameters in
// input order, then the joined runs sorted by key. 0 when the list was read
// to its end, -1 when a syntax error stopped it (what came before is kept).
int rfc2231_parse(struct rfc822_parser_context *ctx,
		  const char *const **result_r);

#endif
