// Backslash escaping of quotes and backslashes, and its reversal.
// str_escape() returns its input when nothing needs escaping.
#include "lib.h"
#include "str.h"
#include "strescape.h"

const char *str_escape(const char *str)
{
	const char *p = str;

	while (*p != '\0' && !IS_ESCAPED_CHAR(*p))
		p++;
	if (*p == '\0')
		return str;

	size_t prefix_len = (size_t)(p - str);
	string_t *ret = t_str_new(prefix_len + 128);
	str_append_n(ret, str, prefix_len);
	for (; *p != '\0'; p++) {
		if (IS_ESCAPED_CHAR(*p))
			str_append_c(ret, '\\');
		str_append_c(ret, *p);
	}
	return str_c(ret);
}

char *str_unescape(char *str)
{
	char *start = str;

	while (*str != '\\') {
		if (*str == '\0')
			return start;
		str++;
	}

	char *dest = str;
	for (; *str != '\0'; str++) {
		if (*str == '\\' && str[1] != '\0')
			str++;
		*dest++ = *str;
	}
	*dest = '\0';
	return start;
}

void str_append_unescaped(string_t *dest, const void *src, size_t src_size)
{
	const unsigned char *s = (const unsigned char *)src;
	size_t i = 0;

	while (i < src_size) {
		size_t start = i;
		while (i < src_size && s[i] != '\\')
			i++;
		buffer_append(dest, s + start, i - start);
		// skip the backslash; the byte behind it is taken as it is
		i++;
		if (i < src_size) {
			str_append_c(dest, (char)s[i]);
			i++;
		}
	}
}
