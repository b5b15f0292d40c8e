// Conversion to UTF-8: the parts that need no iconv handle (UTF-8 sources, one-call texts).
// UTF-8 input is only validated or case-folded; invalid sequences are replaced, NULs kept.
#include "lib.h"
#include "buffer.h"
#include "unichar.h"
#include "charset-utf8.h"

bool charset_is_utf8(const char *charset)
{
	return strcasecmp(charset, "us-ascii") == 0 ||
		strcasecmp(charset, "ascii") == 0 ||
		strcasecmp(charset, "UTF-8") == 0 ||
		strcasecmp(charset, "UTF8") == 0;
}

enum charset_result
charset_utf8_to_utf8(enum charset_flags flags, const unsigned char *src,
		     size_t size, buffer_t *dest)
{
	enum charset_result result = CHARSET_RET_OK;

	if (size == 0)
		return result;
	if ((flags & CHARSET_FLAG_DECOMP_TITLECASE) == 0) {
		if (uni_utf8_get_valid_data(src, size, dest))
			buffer_append(dest, src, size);
		else
			result = CHARSET_RET_INVALID_INPUT;
		return result;
	}
	// the titlecase conversion stops at a NUL, so feed it the runs between
	while (size > 0) {
		const unsigned char *nul =
			(const unsigned char *)memchr(src, '\0', size);
		size_t len = nul == NULL ? size : (size_t)(nul - src);

		if (len > 0 && uni_utf8_to_decomposed_titlecase(src, len, dest) < 0)
			result = CHARSET_RET_INVALID_INPUT;
		if (nul == NULL)
			break;
		buffer_append_c(dest, '\0');
		src += len + 1;
		size -= len + 1;
	}
	return result;
}

int charset_to_utf8_str(const char *charset, enum charset_flags flags,
			const char *input, buffer_t *output,
			enum charset_result *result_r)
{
	struct charset_translation *t;
	size_t len = strlen(input);

	if (charset_to_utf8_begin(charset, flags, &t) < 0)
		return -1;
	*result_r = charset_to_utf8(t, (const unsigned char *)input, &len, output);
	charset_to_utf8_end(&t);
	return 0;
}
