// IMAP quoted strings and literals for the values of envelope and body structure texts.
// A value holding NUL, 8-bit bytes, '"' or '\' becomes a literal, so nothing is ever escaped.
#include "lib.h"
#include "str.h"
#include "imap-quote.h"

static bool imap_value_needs_literal(const unsigned char *value, size_t value_len)
{
	for (size_t i = 0; i < value_len; i++) {
		unsigned char c = value[i];

		if (c == '\0' || c >= 0x80 || c == '"' || c == '\\')
			return true;
	}
	return false;
}

static void imap_append_content(string_t *str, const unsigned char *value,
				size_t value_len, bool compress_lwsp)
{
	// white space at the very start counts as following a space
	bool last_space = compress_lwsp;

	for (size_t i = 0; i < value_len; i++) {
		unsigned char c = value[i];

		switch (c) {
		case '\r':
		case '\n':
			break;
		case ' ':
		case '\t':
			if (!compress_lwsp || !last_space)
				str_append_c(str, ' ');
			last_space = true;
			break;
		case '\0':
			str_append_c(str, 0x80);
			last_space = false;
			break;
		default:
			str_append_c(str, c);
			last_space = false;
			break;
		}
	}
}

void imap_quote_append(string_t *str, const unsigned char *value,
		       unsigned int value_len, bool compress_lwsp)
{
	if (value == NULL) {
		str_append(str, "NIL");
		return;
	}
	size_t len = value_len == (unsigned int)-1 ?
		strlen((const char *)value) : value_len;

	if (!imap_value_needs_literal(value, len)) {
		str_append_c(str, '"');
		imap_append_content(str, value, len, compress_lwsp);
		str_append_c(str, '"');
		return;
	}

	// the literal's size is known only once the content is written
	size_t pos = str_len(str);
	imap_append_content(str, value, len, compress_lwsp);
	char prefix[MAX_INT_STRLEN + 4];
	i_snprintf(prefix, sizeof(prefix), "{%zu}\r\n", str_len(str) - pos);
	str_insert(str, pos, prefix);
}

const char *imap_quote(pool_t pool, const unsigned char *value,
		       unsigned int value_len)
{
	if (value == NULL)
		return "NIL";

	// a data-stack pool must allocate in the caller's frame
	bool own_frame = !pool->datastack_pool;
	unsigned int frame = own_frame ? t_push() : 0;
	string_t *str = t_str_new(64);
	imap_quote_append(str, value, value_len, true);
	const char *ret = p_strndup(pool, str_data(str), str_len(str));
	if (own_frame)
		t_pop_check(&frame);
	return ret;
}

void imap_dquote_append(string_t *dest, const char *src)
{
	str_append_c(dest, '"');
	for (; *src != '\0'; src++) {
		unsigned char c = *src;

		if (c >= 0x80)
			continue;
		if (c == '"' || c == '\\')
			str_append_c(dest, '\\');
		str_append_c(dest, c);
	}
	str_append_c(dest, '"');
}
