// A cursor over an in-memory header value that takes it apart into RFC 5322 and MIME tokens.
// Nothing is allocated and nothing is read past the end; results go into caller strings.
#ifndef RFC822_PARSER_H
#define RFC822_PARSER_H

#include "str.h"

struct rfc822_parser_context {
	const unsigned char *data, *end;
	// receives the text of the most recent comment skipped, when set
	string_t *last_comment;
};

// 0 for controls, space, DEL and specials; 1 for the other symbols allowed
// in atoms; 2 for digits, letters and 8-bit bytes; 4 for / = and ?.
extern const unsigned char rfc822_atext_chars[256];

static inline bool rfc822_is_atext(unsigned char c)
{
	return rfc822_atext_chars[c] != 0;
}

// MIME tokens leave out / = and ? but allow the dot.
static inline bool rfc822_is_mime_token(unsigned char c)
{
	return (rfc822_atext_chars[c] & 3) != 0 || c == '.';
}

// Every function below returns 1 when data remains after the token and the
// white space behind it, 0 at the end of the data and -1 on a syntax error.
// Strings are appended to.

void rfc822_parser_init(struct rfc822_parser_context *ctx,
			const unsigned char *data, size_t size,
			string_t *last_comment);

// The cursor must be at '('.
int rfc822_skip_comment(struct rfc822_parser_context *ctx);
// Spaces, tabs, CR, LF and comments.
int rfc822_skip_lwsp(struct rfc822_parser_context *ctx);

int rfc822_parse_atom(struct rfc822_parser_context *ctx, string_t *str);
// Runs of atom characters joined by dots; white space and comments around a
// dot are dropped.
int rfc822_parse_dot_atom(struct rfc822_parser_context *ctx, string_t *str);
// Possibly empty.
int rfc822_parse_mime_token(struct rfc822_parser_context *ctx, string_t *str);
// The cursor must be at '"'. Backslash escapes are kept, line breaks removed.
int rfc822_parse_quoted_string(struct rfc822_parser_context *ctx, string_t *str);
// Words (quoted strings or runs of atom characters and dots) joined by
// single spaces.
int rfc822_parse_phrase(struct rfc822_parser_context *ctx, string_t *str);
// The cursor must be at '@'. A domain literal keeps its brackets.
int rfc822_parse_domain(struct rfc822_parser_context *ctx, string_t *str);
// type "/" subtype
int rfc822_parse_content_type(struct rfc822_parser_context *ctx, string_t *str);
// One ";key=value" parameter; key and value are data-stack strings, both
// NULL when 0 is returned. Quoted values lose their backslash escapes.
int rfc822_parse_content_param(struct rfc822_parser_context *ctx,
			       const char **key_r, const char **value_r);

#endif
