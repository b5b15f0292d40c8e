// Takes the message ids of Message-ID, In-Reply-To and References values one at a time.
// Only bracketed ids holding an at sign are returned; the cursor never runs past the text's NUL.
#include "lib.h"
#include "str.h"
#include "rfc822-parser.h"
#include "message-id.h"

// An id with comments or quotes, read token by token from just after its
// '<': local part "@" domain ">". NULL when it is not well-formed.
static const char *get_msgid_tokenized(const char **msgid_p)
{
	struct rfc822_parser_context parser;
	const char *start = *msgid_p;
	string_t *str = t_str_new(256);

	rfc822_parser_init(&parser, (const unsigned char *)start, strlen(start), NULL);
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

	for (;;) {
		const char *start = strchr(msgid, '<');
		if (start == NULL) {
			*msgid_p = msgid + strlen(msgid);
			return NULL;
		}
		start++;

		bool has_at = false, tokenize = false;
		const char *p;
		for (p = start; *p != '\0' && *p != '>'; p++) {
			if (*p == '@')
				has_at = true;
			else if (*p == '"' || *p == '(')
				tokenize = true;
		}
		if (*p == '\0') {
			*msgid_p = p;
			return NULL;
		}

		if (tokenize) {
			const char *cursor = start, *id;

			if ((id = get_msgid_tokenized(&cursor)) != NULL) {
				*msgid_p = cursor;
				return id;
			}
			// try the next '<'
			msgid = start;
			continue;
		}

		msgid = p + 1;
		if (has_at) {
			*msgid_p = msgid;
			return get_msgid_plain(start, p);
		}
	}
}
