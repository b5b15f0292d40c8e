// Conversion of any character set that the platform's iconv knows into UTF-8.
// Any amount of input in one call; an invalid sequence becomes one U+FFFD and conversion goes on.
#include "lib.h"
#include "buffer.h"
#include "unichar.h"
#include "charset-iconv.h"

#define CHARSET_AREA_SIZE 8192

int charset_to_utf8_begin(const char *charset, enum charset_flags flags,
			  struct charset_translation **t_r)
{
	iconv_t cd;

	if (charset_is_utf8(charset))
		cd = (iconv_t)-1;
	else if (*charset == '\0') {
		// iconv would take the locale's charset, which a message's
		// empty name does not mean
		return -1;
	} else {
		cd = iconv_open("UTF-8", charset);
		if (cd == (iconv_t)-1)
			return -1;
	}
	struct charset_translation *t = i_new(struct charset_translation, 1);
	t->cd = cd;
	t->flags = flags;
	*t_r = t;
	return 0;
}

void charset_to_utf8_end(struct charset_translation **_t)
{
	struct charset_translation *t = *_t;

	*_t = NULL;
	if (t->cd != (iconv_t)-1)
		iconv_close(t->cd);
	i_free(t);
}

void charset_to_utf8_reset(struct charset_translation *t)
{
	if (t->cd != (iconv_t)-1)
		(void)iconv(t->cd, NULL, NULL, NULL, NULL);
}

static void charset_append_replacement(buffer_t *dest)
{
	static const size_t len = sizeof(UNICODE_REPLACEMENT_CHAR_UTF8) - 1;

	// a run of bad bytes gives one replacement
	if (dest->used >= len &&
	    memcmp(CONST_PTR_OFFSET(dest->data, dest->used - len),
		   UNICODE_REPLACEMENT_CHAR_UTF8, len) == 0)
		return;
	buffer_append(dest, UNICODE_REPLACEMENT_CHAR_UTF8, len);
}

enum charset_result
charset_to_utf8(struct charset_translation *t, const unsigned char *src,
		size_t *src_size, buffer_t *dest)
{
	// converting through a fixed area keeps each step's cost to the bytes
	// it converts, however many invalid sequences there are
	char area[CHARSET_AREA_SIZE];
	size_t left = *src_size;
	bool dtcase = (t->flags & CHARSET_FLAG_DECOMP_TITLECASE) != 0;
	bool invalid = false;

	if (t->cd == (iconv_t)-1)
		return charset_utf8_to_utf8(t->flags, src, left, dest);

	const unsigned char *pos = src;
	while (left > 0) {
		char *inbuf = (char *)pos, *outbuf = area;
		size_t outleft = sizeof(area);
		int err = 0;

		if (iconv(t->cd, &inbuf, &left, &outbuf, &outleft) == (size_t)-1)
			err = errno;
		pos = (const unsigned char *)inbuf;
		if (!dtcase)
			buffer_append(dest, area, sizeof(area) - outleft);
		else if (charset_utf8_to_utf8(t->flags, (const unsigned char *)area,
					      sizeof(area) - outleft, dest) != CHARSET_RET_OK)
			invalid = true;
		if (err == 0 || err == E2BIG)
			continue;
		if (err == EINVAL) {
			// the input ends inside a character: leave it for later
			break;
		}
		// an invalid sequence: one replacement, then go on after its
		// first byte
		charset_append_replacement(dest);
		invalid = true;
		pos++;
		left--;
	}
	*src_size = pos - src;
	if (left > 0)
		return CHARSET_RET_INCOMPLETE_INPUT;
	return invalid ? CHARSET_RET_INVALID_INPUT : CHARSET_RET_OK;
}
