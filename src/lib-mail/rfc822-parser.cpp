// A cursor over an in-memory header value that takes it apart into RFC 5322 and MIME tokens.
// Nothing is allocated and nothing is read past the end; results go into caller strings.
#include "lib.h"
#include "str.h"
#include "rfc822-parser.h"

// Indexed by byte; the classes are described in the header.
constexpr unsigned char rfc822_atext_chars[256] = {
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 1, 0, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 1, 0, 4,
	2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0, 0, 0, 4, 0, 4,
	0, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
	2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0, 0, 0, 1, 1,
	1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
	2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 0,
	2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
	2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
	2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
	2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
	2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
	2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
	2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
	2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
};

// The bytes are not copied, so they must outlive the context. Leading white space is not skipped
// either: a caller that expects some calls rfc822_skip_lwsp before the first token. last_comment
// may be NULL when comment text is not wanted.
void rfc822_parser_init(struct rfc822_parser_context *ctx,
			const unsigned char *data, size_t size,
			string_t *last_comment)
{
	ctx->data = data;
	ctx->end = data + size;
	ctx->last_comment = last_comment;
}

static inline int rfc822_data_left(const struct rfc822_parser_context *ctx)
{
	return ctx->data < ctx->end ? 1 : 0;
}

// Nested comments are counted in level, and inner parentheses stay in the text: "(a(b)c) x" leaves
// "a(b)c" in last_comment and the cursor on the space. Each call empties last_comment first, so
// only the latest comment survives. A comment that is never closed gives -1 with the cursor at the
// end.
int rfc822_skip_comment(struct rfc822_parser_context *ctx)
{
	const unsigned char *start;
	unsigned int level = 1;

	i_assert(ctx->data < ctx->end && *ctx->data == '(');

	if (ctx->last_comment != NULL)
		str_truncate(ctx->last_comment, 0);

	start = ++ctx->data;
	for (; ctx->data < ctx->end; ctx->data++) {
		switch (*ctx->data) {
		case '(':
			level++;
			break;
		case ')':
			if (--level > 0)
				break;
			if (ctx->last_comment != NULL)
				buffer_append(ctx->last_comment, start, ctx->data - start);
			ctx->data++;
			return rfc822_data_left(ctx);
		case '\\':
			// the escaping backslash is left out of the text
			if (ctx->last_comment != NULL)
				buffer_append(ctx->last_comment, start, ctx->data - start);
			if (ctx->data + 1 == ctx->end) {
				ctx->data = ctx->end;
				return -1;
			}
			// The next piece starts at the escaped byte, and the loop's own step then passes it
			// unexamined, so "\)" cannot close the comment: "(a\)b)" is stored as "a" followed by
			// ")b".
			start = ++ctx->data;
			break;
		}
	}
	return -1;
}

int rfc822_skip_lwsp(struct rfc822_parser_context *ctx)
{
	while (ctx->data < ctx->end) {
		switch (*ctx->data) {
		case ' ':
		case '\t':
		case '\r':
		case '\n':
			ctx->data++;
			break;
		case '(':
			if (rfc822_skip_comment(ctx) < 0)
				return -1;
			// The cursor already stands behind the closing parenthesis, so it is not moved again.
			break;
		default:
			return 1;
		}
	}
	return 0;
}

// Appends the run of atom characters at the cursor.
static void rfc822_append_atext_run(struct rfc822_parser_context *ctx, string_t *str)
{
	const unsigned char *start = ctx->data;

	while (ctx->data < ctx->end && rfc822_is_atext(*ctx->data))
		ctx->data++;
	buffer_append(str, start, ctx->data - start);
}

int rfc822_parse_atom(struct rfc822_parser_context *ctx, string_t *str)
{
	if (ctx->data >= ctx->end || !rfc822_is_atext(*ctx->data))
		return -1;

	rfc822_append_atext_run(ctx, str);
	return rfc822_skip_lwsp(ctx);
}

// White space and comments are skipped on both sides of a dot, so "a . b" gives "a.b", while "a b"
// ends at "b" because no dot follows the first atom. "a..b" returns 1 with "a." and the cursor on
// the second dot.
int rfc822_parse_dot_atom(struct rfc822_parser_context *ctx, string_t *str)
{
	int ret;

	if (ctx->data >= ctx->end || !rfc822_is_atext(*ctx->data))
		return -1;

	for (;;) {
		rfc822_append_atext_run(ctx, str);
		if ((ret = rfc822_skip_lwsp(ctx)) <= 0)
			return ret;
		if (*ctx->data != '.')
			return 1;

		ctx->data++;
		str_append_c(str, '.');
		if ((ret = rfc822_skip_lwsp(ctx)) <= 0)
			return ret;
		if (!rfc822_is_atext(*ctx->data)) {
			// the dot stays as the last character
			return 1;
		}
	}
}

// When the cursor is not at a token byte, nothing is appended and this is no error, so a caller
// that needs a token must check str itself.
int rfc822_parse_mime_token(struct rfc822_parser_context *ctx, string_t *str)
{
	const unsigned char *start = ctx->data;

	while (ctx->data < ctx->end && rfc822_is_mime_token(*ctx->data))
		ctx->data++;
	buffer_append(str, start, ctx->data - start);
	return rfc822_skip_lwsp(ctx);
}

// Text is appended in pieces, cut at each line break: "ab", CR LF, " cd" becomes "ab cd". If the
// closing quote is missing, the result is -1 and str may hold the earlier pieces.
int rfc822_parse_quoted_string(struct rfc822_parser_context *ctx, string_t *str)
{
	const unsigned char *start;

	i_assert(ctx->data < ctx->end && *ctx->data == '"');

	start = ++ctx->data;
	for (; ctx->data < ctx->end; ctx->data++) {
		switch (*ctx->data) {
		case '"':
			buffer_append(str, start, ctx->data - start);
			ctx->data++;
			return rfc822_skip_lwsp(ctx);
		case '\n': {
			// a folded line: the line break goes, the blanks after it stay
			const unsigned char *lf = ctx->data;

			if (lf > start && lf[-1] == '\r')
				lf--;
			buffer_append(str, start, lf - start);
			start = ctx->data + 1;
			break;
		}
		case '\\':
			if (ctx->data + 1 == ctx->end) {
				ctx->data = ctx->end;
				return -1;
			}
			// Steps onto the escaped byte so that an escaped quote does not end the string; both
			// bytes stay in the piece for rfc822_unescape to resolve later.
			ctx->data++;
			break;
		}
	}
	return -1;
}

// Stops with 1 at the first byte that cannot begin a word, even if no word was read: for `John Q.
// "Public" <` the result is "John Q. Public" with the cursor on "<". A dot is refused only as the
// very first byte.
int rfc822_parse_phrase(struct rfc822_parser_context *ctx, string_t *str)
{
	bool first = true;
	int ret;

	if (ctx->data >= ctx->end)
		return 0;
	if (*ctx->data == '.')
		return -1;

	for (;;) {
		// Reading here is within bounds because the loop goes round only after a result of 1,
		// which means data remains.
		const unsigned char c = *ctx->data;

		if (c == '"') {
			if (!first)
				str_append_c(str, ' ');
			ret = rfc822_parse_quoted_string(ctx, str);
		} else if (rfc822_is_atext(c) || c == '.') {
			const unsigned char *start = ctx->data;

			if (!first)
				str_append_c(str, ' ');
			while (ctx->data < ctx->end &&
			       (rfc822_is_atext(*ctx->data) || *ctx->data == '.'))
				ctx->data++;
			buffer_append(str, start, ctx->data - start);
			ret = rfc822_skip_lwsp(ctx);
		} else {
			return 1;
		}
		if (ret <= 0)
			return ret;
		first = false;
	}
}

int rfc822_parse_domain(struct rfc822_parser_context *ctx, string_t *str)
{
	const unsigned char *start;

	i_assert(ctx->data < ctx->end && *ctx->data == '@');

	ctx->data++;
	// Running out of data is an error here, since an "@" needs a domain after it.
	if (rfc822_skip_lwsp(ctx) <= 0)
		return -1;
	if (*ctx->data != '[')
		return rfc822_parse_dot_atom(ctx, str);

	// The literal is copied in one piece from "[" through "]", backslashes included, so an
	// unterminated one adds nothing to str.
	start = ctx->data;
	for (; ctx->data < ctx->end; ctx->data++) {
		if (*ctx->data == '\\') {
			if (ctx->data + 1 == ctx->end)
				break;
			ctx->data++;
		} else if (*ctx->data == ']') {
			ctx->data++;
			buffer_append(str, start, ctx->data - start);
			return rfc822_skip_lwsp(ctx);
		}
	}
	ctx->data = ctx->end;
	return -1;
}

// White space and comments around the slash are dropped: "text / plain; a=b" gives "text/plain"
// and leaves the cursor on ";", where rfc822_parse_content_param expects it. Empty input fails,
// because the type must be followed by more data.
int rfc822_parse_content_type(struct rfc822_parser_context *ctx, string_t *str)
{
	if (rfc822_skip_lwsp(ctx) < 0)
		return -1;
	if (rfc822_parse_mime_token(ctx, str) <= 0)
		return -1;
	if (*ctx->data != '/')
		return -1;

	ctx->data++;
	if (rfc822_skip_lwsp(ctx) <= 0)
		return -1;
	str_append_c(str, '/');
	return rfc822_parse_mime_token(ctx, str);
}

// Drops every escaping backslash, keeping the byte after it.
static const char *rfc822_unescape(const string_t *str)
{
	const unsigned char *data = str_data(str);
	size_t i, len = str_len(str);
	// Unescaping never makes the text longer, so its length plus the final NUL is enough.
	char *dest = (char *)t_malloc(len + 1), *p = dest;

	for (i = 0; i < len; i++) {
		// The byte after a backslash is copied without being examined, so two backslashes become
		// one; a lone backslash at the very end is kept.
		if (data[i] == '\\' && i + 1 < len)
			i++;
		*p++ = (char)data[i];
	}
	*p = '\0';
	return dest;
}

// Meant to be called in a loop until it returns 0 or -1. The 1 here means that a parameter was
// read, even if it used up the data; the next call then returns 0. On -1 both results are NULL
// too.
int rfc822_parse_content_param(struct rfc822_parser_context *ctx,
			       const char **key_r, const char **value_r)
{
	string_t *tmp;
	const char *key;
	int ret;

	*key_r = NULL;
	*value_r = NULL;

	if (ctx->data >= ctx->end)
		return 0;
	if (*ctx->data != ';')
		return -1;

	ctx->data++;
	if (rfc822_skip_lwsp(ctx) <= 0)
		return -1;

	tmp = t_str_new(64);
	if (rfc822_parse_mime_token(ctx, tmp) <= 0)
		return -1;
	if (*ctx->data != '=')
		return -1;
	ctx->data++;
	// The key is copied out because tmp is emptied and used again for the value.
	key = t_strdup(str_c(tmp));

	str_truncate(tmp, 0);
	if ((ret = rfc822_skip_lwsp(ctx)) < 0)
		return -1;
	// "key=" at the end of the data is a parameter with an empty value, not an error.
	if (ret == 0) {
		*value_r = "";
	} else if (*ctx->data == '"') {
		if (rfc822_parse_quoted_string(ctx, tmp) < 0)
			return -1;
		*value_r = rfc822_unescape(tmp);
	} else {
		if (rfc822_parse_mime_token(ctx, tmp) < 0)
			return -1;
		*value_r = t_strdup(str_c(tmp));
	}
	*key_r = key;
	return 1;
}
