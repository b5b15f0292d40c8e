// Takes the message ids of Message-ID, In-Reply-To and References values one at a time.
// Only bracketed ids holding an at sign are returned; the cursor never runs past the text's NUL.
#include "lib.h"
#include "str.h"
#include "rfc822-parser.h"
#include "message-id.h"

// An id with comments or quotes, read token by token from just after its
// '<': local part "@" domain ">". NULL when it is not well-formed.
static const char *get_msgid_tokenized(const char **msgid_p, const char *end)
{
	struct rfc822_parser_context parser;
	string_t *str = t_str_new(256);

	rfc822_parser_init(&parser, (const unsigned char *)*msgid_p, end - *msgid_p, NULL);
	if (rfc822_skip_lwsp(&parser) <= 0 ||
	    rfc822_parse_dot_atom(&parser, str) <= 0 || *parser.data != '@')
		return NULL;
	str_append_c(str, '@');
	parser.data++;
	if (rfc822_skip_lwsp(&parser) <= 0 ||
	    rfc822_parse_dot_atom(&parser, str) <= 0 || *parser.data != '>')
		return NULL;

	*msgid_p = (const char *)parser.data + 1;
	return str_c(str);
}

// The text between the brackets without its blanks and line breaks.
static const char *get_msgid_plain(const char *start, const char *end)
{
	char *dest = (char *)t_malloc(end - start + 1), *p = dest;

	for (; start < end; start++) {
		if (*start != ' ' && *start != '\t' && *start != '\r' && *start != '\n')
			*p++ = *start;
	}
	*p = '\0';
	return dest;
}

const char *message_id_get_next(const char **msgid_p)
{
	const char *msgid = *msgid_p;

	if (msgid == NULL)
		return NULL;

	const char *end = msgid + strlen(msgid);
	// The '>' after the last '<' tried, with the last '@' and the last
	// quote or parenthesis before it: a retry after a '<' that lies
	// before this '>' reuses them instead of scanning again.
	const char *gt = NULL, *last_at = NULL, *last_special = NULL;
	for (;;) {
		const char *start = (const char *)memchr(msgid, '<', end - msgid);
		if (start == NULL) {
			*msgid_p = end;
			return NULL;
		}
		start++;

		if (gt == NULL || gt < start) {
			last_at = last_special = NULL;
			for (gt = start; gt < end && *gt != '>'; gt++) {
				if (*gt == '@')
					last_at = gt;
				else if (*gt == '"' || *gt == '(')
					last_special = gt;
			}
			if (gt == end) {
				*msgid_p = end;
				return NULL;
			}
		}

		if (last_special != NULL && last_special >= start) {
			const char *cursor = start, *id;

			if ((id = get_msgid_tokenized(&cursor, end)) != NULL) {
				*msgid_p = cursor;
				return id;
			}
			// try the next '<'
			msgid = start;
			continue;
		}

		msgid = gt + 1;
		if (last_at != NULL && last_at >= start) {
			*msgid_p = msgid;
			return get_msgid_plain(start, gt);
		}
	}
}
