// Parsing script addresses (RFC 5322 addr-spec or name-addr) and SMTP envelope paths.
// Both parsers work on the data stack and report failure through their result; the script parser
// keeps only the first error message. A line break never survives into a parsed part, so a
// normalized address can go into a header as it is.
#include "lib.h"
#include "str.h"
#include "str-sanitize.h"
#include "rfc822-parser.h"
#include "sieve-address.h"

/* Script addresses */

struct sieve_message_address_parser {
	struct rfc822_parser_context parser;

	const string_t *address;
	// A display phrase.
	string_t *str;
	string_t *local_part;
	string_t *domain;
	// The local part was a quoted string.
	bool quoted;

	// The first error; later ones are not recorded.
	const char *error;
};

// Declared separately so that ATTR_FORMAT lets the compiler check the arguments against the format
// string.
static void sieve_address_error(struct sieve_message_address_parser *ctx, const char *fmt, ...)
	ATTR_FORMAT(2, 3);

static void sieve_address_error(struct sieve_message_address_parser *ctx, const char *fmt, ...)
{
	va_list args;

	// The step that fails first is closest to the cause, so its message must not be replaced by
	// that of an outer step.
	if (ctx->error != NULL)
		return;
	va_start(args, fmt);
	// The message lives on the data stack, so it is valid only as long as the data stack frame of
	// the parser's caller.
	ctx->error = t_strdup_vprintf(fmt, args);
	va_end(args);
}

static bool sieve_address_has_line_break(const string_t *str)
{
	// Searches by length instead of as a C string, so a NUL byte in the text does not hide a line
	// break behind it.
	return memchr(str_data(str), '\r', str_len(str)) != NULL ||
	       memchr(str_data(str), '\n', str_len(str)) != NULL;
}

// Parses local part, @ and domain from the current position into the context. An empty local part
// can still get through, as with "\"\"@example.org"; parse_sieve_address catches that afterwards.
static bool parse_addr_spec(struct sieve_message_address_parser *ctx)
{
	struct rfc822_parser_context *parser = &ctx->parser;
	int ret;

	if (parser->data >= parser->end) {
		sieve_address_error(ctx, "empty local part");
		return false;
	}
	// Remembered because the parsed local part comes without its quotes and
	// sieve_address_normalize has to put them back.
	ctx->quoted = *parser->data == '"';
	if (ctx->quoted)
		ret = rfc822_parse_quoted_string(parser, ctx->local_part);
	else
		ret = rfc822_parse_dot_atom(parser, ctx->local_part);
	// A bare CR (or LF) inside quotes would reach a header unchanged.
	if (ret < 0 || sieve_address_has_line_break(ctx->local_part)) {
		sieve_address_error(ctx, "invalid local part");
		return false;
	}
	// The rfc822 parsers return 0 at the end of the input, so ret has to be tested before the byte
	// is read. The input john stops here with ret 0.
	if (ret == 0 || *parser->data != '@') {
		sieve_address_error(ctx, "invalid or lonely local part '%s' (expecting '@')",
				    str_sanitize(str_c(ctx->local_part), 80));
		return false;
	}
	if (rfc822_parse_domain(parser, ctx->domain) < 0 ||
	    sieve_address_has_line_break(ctx->domain)) {
		sieve_address_error(ctx, "invalid or missing domain");
		return false;
	}
	return true;
}

static bool parse_name_addr_or_addr_spec(struct sieve_message_address_parser *ctx)
{
	struct rfc822_parser_context *parser = &ctx->parser;
	const unsigned char *start = parser->data;
	int ret = rfc822_parse_phrase(parser, ctx->str);

	if (ret <= 0 || *parser->data != '<') {
		// The phrase parser has moved the position, even when it failed, so the second attempt
		// needs the saved start.
		parser->data = start;
		return parse_addr_spec(ctx);
	}

	parser->data++;
	ret = rfc822_skip_lwsp(parser);
	if (ret < 0) {
		sieve_address_error(ctx, "invalid characters after <");
		return false;
	}
	// At the end the checks of the parts report the missing domain.
	if (ret == 0)
		return true;
	if (!parse_addr_spec(ctx))
		return false;
	if (parser->data >= parser->end || *parser->data != '>') {
		sieve_address_error(ctx, "missing '>'");
		return false;
	}
	parser->data++;
	if (rfc822_skip_lwsp(parser) < 0) {
		sieve_address_error(ctx, "address ends with invalid characters");
		return false;
	}
	return true;
}

static bool parse_sieve_address(struct sieve_message_address_parser *ctx)
{
	// Covers both a failure while skipping and an input that holds nothing but white space or
	// comments.
	if (rfc822_skip_lwsp(&ctx->parser) <= 0) {
		sieve_address_error(ctx, "empty address");
		return false;
	}
	if (!parse_name_addr_or_addr_spec(ctx))
		return false;
	// The domain is tested first because an input that ends right after < arrives here with both
	// parts empty and is to be reported as a missing domain.
	if (str_len(ctx->domain) == 0) {
		sieve_address_error(ctx, "missing domain");
		return false;
	}
	if (str_len(ctx->local_part) == 0) {
		sieve_address_error(ctx, "missing local part");
		return false;
	}
	return true;
}

// Shared by validation and normalization. It resets the context, so a caller may pass an
// uninitialised one. *error_r is written only on failure, and error_r may be NULL. The parts end
// up in data stack strings inside ctx.
static bool sieve_address_parse(struct sieve_message_address_parser *ctx,
				const string_t *address, const char **error_r)
{
	*ctx = {};
	ctx->address = address;
	ctx->str = t_str_new(128);
	ctx->local_part = t_str_new(128);
	ctx->domain = t_str_new(128);
	rfc822_parser_init(&ctx->parser, str_data(address), str_len(address), NULL);

	if (parse_sieve_address(ctx))
		return true;
	if (error_r != NULL)
		*error_r = ctx->error;
	return false;
}

bool sieve_address_validate(const string_t *address, const char **error_r)
{
	struct sieve_message_address_parser ctx;

	return sieve_address_parse(&ctx, address, error_r);
}

const char *sieve_address_normalize(const string_t *address, const char **error_r)
{
	struct sieve_message_address_parser ctx;

	if (!sieve_address_parse(&ctx, address, error_r))
		return NULL;

	const char *local_part = str_c(ctx.local_part);

	// The quotes stay, so that a local part such as "john doe" remains one address.
	if (ctx.quoted)
		local_part = t_strconcat("\"", local_part, "\"", NULL);
	return t_strconcat(local_part, "@", t_str_lcase(str_c(ctx.domain)), NULL);
}

/* Envelope paths */

enum rfc2821_char_class {
	// The values are separate bits because one character can belong to several classes and the
	// table stores their sum.
	RFC2821_ATOM = 1,
	RFC2821_ADDRESS_LITERAL = 2,
	RFC2821_QUOTED_END = 4
};

static constexpr bool rfc2821_is_alnum(unsigned int c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static constexpr bool rfc2821_is_atom_mark(unsigned int c)
{
	for (const char *p = "!#$%&'*+-/=?^_`{|}~"; *p != '\0'; p++) {
		if ((unsigned char)*p == c)
			return true;
	}
	return false;
}

static constexpr unsigned char rfc2821_char_class(unsigned int c)
{
	unsigned char cls = 0;

	if (rfc2821_is_alnum(c) || rfc2821_is_atom_mark(c))
		cls |= RFC2821_ATOM;
	// Accepts 7-bit characters except white space, brackets and the backslash. The closing bracket
	// and the backslash are left out because the literal parser handles them itself.
	if (c < 128 && c != '\t' && c != '\n' && c != '\r' && c != ' ' && c != '[' && c != ']' &&
	    c != '\\')
		cls |= RFC2821_ADDRESS_LITERAL;
	if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '\\' || c == '"' || c == 127)
		cls |= RFC2821_QUOTED_END;
	return cls;
}

// Filled at compile time with one entry per byte value, so a lookup by unsigned char needs no
// range check.
struct rfc2821_char_table {
	unsigned char classes[256];

	constexpr rfc2821_char_table() : classes()
	{
		for (unsigned int c = 0; c < 256; c++)
			classes[c] = rfc2821_char_class(c);
	}
};

static constexpr rfc2821_char_table rfc2821_chars;

// Each expected value is a sum of class bits: a letter is atom and literal, 1 + 2 = 3, and the
// double quote is literal and quoted end, 2 + 4 = 6.
static_assert(rfc2821_chars.classes[(unsigned char)'a'] == 3);
static_assert(rfc2821_chars.classes[(unsigned char)'"'] == 6);
static_assert(rfc2821_chars.classes[(unsigned char)'\\'] == 4);
static_assert(rfc2821_chars.classes[(unsigned char)'.'] == 2);
static_assert(rfc2821_chars.classes[(unsigned char)'['] == 0);
static_assert(rfc2821_chars.classes[200] == 0);

static inline bool rfc2821_is(unsigned char c, enum rfc2821_char_class cls)
{
	return (rfc2821_chars.classes[c] & cls) != 0;
}

struct sieve_envelope_address_parser {
	const unsigned char *data, *end;
	string_t *str;
	struct sieve_address *address;
};

// Skips blanks; false at the end of the input.
static bool path_skip_white_space(struct sieve_envelope_address_parser *ctx)
{
	while (ctx->data < ctx->end && (*ctx->data == ' ' || *ctx->data == '\t'))
		ctx->data++;
	return ctx->data < ctx->end;
}

// A backslash and the byte after it, which may not be CR, LF or 8-bit.
static bool path_parse_escape(struct sieve_envelope_address_parser *ctx)
{
	ctx->data++;
	if (ctx->data >= ctx->end || *ctx->data == '\r' || *ctx->data == '\n' || *ctx->data >= 128)
		return false;
	// The backslash is copied along with its byte, so the collected text stays in escaped form and
	// can be written out again as it is.
	str_append_c(ctx->str, '\\');
	str_append_c(ctx->str, *ctx->data++);
	return true;
}

static bool path_parse_address_literal(struct sieve_envelope_address_parser *ctx)
{
	// Kept to recognise an empty literal: for [] the string has grown only by the opening bracket,
	// to start_len + 1, and the check after the loop refuses it.
	size_t start_len = str_len(ctx->str);

	str_append_c(ctx->str, *ctx->data++);
	while (ctx->data < ctx->end && *ctx->data != ']') {
		if (*ctx->data == '\\') {
			if (!path_parse_escape(ctx))
				return false;
		} else if (rfc2821_is(*ctx->data, RFC2821_ADDRESS_LITERAL)) {
			str_append_c(ctx->str, *ctx->data++);
		} else {
			return false;
		}
	}
	if (ctx->data >= ctx->end || str_len(ctx->str) == start_len + 1)
		return false;
	str_append_c(ctx->str, *ctx->data++);
	return true;
}

// A label begins and ends with a letter or digit and holds letters, digits and '-'.
static bool path_parse_label(struct sieve_envelope_address_parser *ctx)
{
	if (ctx->data >= ctx->end || !rfc2821_is_alnum(*ctx->data))
		return false;
	while (ctx->data < ctx->end && (rfc2821_is_alnum(*ctx->data) || *ctx->data == '-'))
		str_append_c(ctx->str, *ctx->data++);
	// At least one byte has been consumed by now, so looking back is within the input. The loop
	// takes a-b and ab- completely, and only this test refuses the second.
	return ctx->data[-1] != '-';
}

// Appends the domain to ctx->str.
static bool path_parse_domain(struct sieve_envelope_address_parser *ctx)
{
	if (ctx->data < ctx->end && *ctx->data == '[')
		return path_parse_address_literal(ctx);

	for (;;) {
		if (!path_parse_label(ctx))
			return false;
		// Blanks around dots are skipped and not copied, so "mail . example" gives mail.example.
		// Without a dot the domain is complete and the caller judges what follows; after a dot
		// another label is required, so a trailing dot fails.
		if (!path_skip_white_space(ctx) || *ctx->data != '.')
			return true;
		str_append_c(ctx->str, *ctx->data++);
		(void)path_skip_white_space(ctx);
	}
}

// "@domain,@domain:" in front of the local part, checked and dropped.
static bool path_parse_source_route(struct sieve_envelope_address_parser *ctx)
{
	for (;;) {
		// Each round starts with at least one byte left: path_parse has looked at the first @, and
		// the check after a comma ensures it for the next rounds.
		if (*ctx->data != '@')
			return false;
		ctx->data++;
		(void)path_skip_white_space(ctx);
		str_truncate(ctx->str, 0);
		if (!path_parse_domain(ctx) || !path_skip_white_space(ctx))
			return false;
		if (*ctx->data == ':') {
			ctx->data++;
			return true;
		}
		if (*ctx->data != ',')
			return false;
		ctx->data++;
		if (!path_skip_white_space(ctx))
			return false;
	}
}

// Both quotes are collected with the text, so unlike in the script parser the local part needs no
// separate quoted flag. Input that ends before the closing quote fails.
static bool path_parse_quoted_local_part(struct sieve_envelope_address_parser *ctx)
{
	str_append_c(ctx->str, *ctx->data++);
	while (ctx->data < ctx->end) {
		unsigned char c = *ctx->data;

		if (c == '\\') {
			if (!path_parse_escape(ctx))
				return false;
		} else if (c != ' ' && rfc2821_is(c, RFC2821_QUOTED_END)) {
			// A space is quoted text in a path ("a b"@x.example); other white
			// space and DEL are not.
			if (c != '"')
				return false;
			str_append_c(ctx->str, *ctx->data++);
			return true;
		} else {
			str_append_c(ctx->str, *ctx->data++);
		}
	}
	return false;
}

static bool path_parse_dot_atom_local_part(struct sieve_envelope_address_parser *ctx)
{
	// Each round needs at least one atom character, which refuses a leading, doubled or trailing
	// dot. Blanks around dots are dropped, so "john . doe" becomes john.doe.
	for (;;) {
		if (ctx->data >= ctx->end || !rfc822_is_atext(*ctx->data))
			return false;
		while (ctx->data < ctx->end && rfc822_is_atext(*ctx->data))
			str_append_c(ctx->str, *ctx->data++);
		if (!path_skip_white_space(ctx) || *ctx->data != '.')
			return true;
		str_append_c(ctx->str, *ctx->data++);
		(void)path_skip_white_space(ctx);
	}
}

static bool path_parse_mailbox(struct sieve_envelope_address_parser *ctx)
{
	if (!path_skip_white_space(ctx))
		return false;
	str_truncate(ctx->str, 0);
	if (*ctx->data == '"' ? !path_parse_quoted_local_part(ctx) :
	    !path_parse_dot_atom_local_part(ctx))
		return false;
	// The copy has to be made before the domain is parsed, because ctx->str is emptied and used
	// again for it.
	ctx->address->local_part = t_strdup(str_c(ctx->str));

	if (!path_skip_white_space(ctx) || *ctx->data != '@')
		return false;
	ctx->data++;
	(void)path_skip_white_space(ctx);
	str_truncate(ctx->str, 0);
	if (!path_parse_domain(ctx))
		return false;
	ctx->address->domain = t_strdup(str_c(ctx->str));
	return true;
}

// Returns true with both address parts still NULL for the null path, which is an empty or blank
// input or <>. Otherwise true means that local part and domain are both set.
static bool path_parse(struct sieve_envelope_address_parser *ctx)
{
	bool brackets = false;

	if (!path_skip_white_space(ctx))
		return true;
	if (*ctx->data == '<') {
		brackets = true;
		ctx->data++;
		if (!path_skip_white_space(ctx))
			return false;
		if (*ctx->data == '>') {
			ctx->data++;
			return !path_skip_white_space(ctx);
		}
	}
	if (*ctx->data == '@' && !path_parse_source_route(ctx))
		return false;
	if (!path_parse_mailbox(ctx))
		return false;
	(void)path_skip_white_space(ctx);
	if (brackets) {
		// An opening bracket demands a closing one. Without an opening bracket a > is left over
		// and fails the final test, which allows only blanks to the end.
		if (ctx->data >= ctx->end || *ctx->data != '>')
			return false;
		ctx->data++;
	}
	return !path_skip_white_space(ctx);
}

// NULL means a syntax error, whereas the null path gives an address whose parts are NULL, so
// callers have to test local_part before using it. field_value must not be NULL; the result lives
// on the data stack.
const struct sieve_address *sieve_address_parse_envelope_path(const char *field_value)
{
	struct sieve_envelope_address_parser ctx;

	ctx.data = (const unsigned char *)field_value;
	ctx.end = ctx.data + strlen(field_value);
	ctx.str = t_str_new(256);
	// t_new clears the memory, and path_parse relies on that when it leaves the parts untouched
	// for the null path.
	ctx.address = t_new(struct sieve_address, 1);
	return path_parse(&ctx) ? ctx.address : NULL;
}

// A NULL result has two meanings, told apart by *invalid_r: false when there is no return path or
// it is the null path, true when the path cannot be parsed.
const char *sieve_address_response_destination(const char *return_path, bool *invalid_r)
{
	*invalid_r = false;
	if (return_path == NULL)
		return NULL;

	const struct sieve_address *addr = sieve_address_parse_envelope_path(return_path);

	if (addr == NULL) {
		*invalid_r = true;
		return NULL;
	}
	// The null path has no one to respond to, which is not an error. Past this point the domain is
	// set too, because path_parse fails without one.
	if (addr->local_part == NULL)
		return NULL;
	return t_strconcat(addr->local_part, "@", addr->domain, NULL);
}

bool sieve_address_is_system(const char *address)
{
	static const char *const prefixes[] = { "MAILER-DAEMON", "LISTSERV", "majordomo" };

	for (const char *prefix : prefixes) {
		if (strncasecmp(address, prefix, strlen(prefix)) == 0)
			return true;
	}
	return strstr(address, "-request@") != NULL || strncmp(address, "owner-", 6) == 0;
}
