// Decoding of RFC 2047 encoded words in header values, chunk by chunk or straight into UTF-8.
// Reads only inside the given value; malformed words stay plain text.
#include "lib.h"
#include "buffer.h"
#include "base64.h"
#include "unichar.h"
#include "charset-utf8.h"
#include "quoted-printable.h"
#include "message-header-decode.h"

struct decode_utf8_context {
	buffer_t *dest;
	// an encoded word was seen, or the text came in more than one chunk
	bool changed:1;
	// a first chunk was handed over
	bool called:1;
	bool dtcase:1;
};

// The length of the encoded word "=?charset?e?text?=" at data (which begins
// with "=?"), or 0 when it is not one. Sets the offsets of its parts.
static size_t
message_header_word_parse(const unsigned char *data, size_t size,
			  size_t *charset_end_r, size_t *text_start_r,
			  size_t *text_end_r)
{
	const unsigned char *q1, *q3;

	q1 = (const unsigned char *)memchr(data + 2, '?', size - 2);
	if (q1 == NULL || q1 + 3 >= data + size || q1[2] != '?')
		return 0;
	if (q1[1] != 'B' && q1[1] != 'b' && q1[1] != 'Q' && q1[1] != 'q')
		return 0;
	q3 = (const unsigned char *)memchr(q1 + 3, '?', data + size - (q1 + 3));
	if (q3 == NULL || q3 + 1 >= data + size || q3[1] != '=')
		return 0;
	*charset_end_r = q1 - data;
	*text_start_r = q1 + 3 - data;
	*text_end_r = q3 - data;
	return q3 + 2 - data;
}

static bool is_lwsp_only(const unsigned char *data, size_t size)
{
	for (size_t i = 0; i < size; i++) {
		if (data[i] != ' ' && data[i] != '\t' && data[i] != '\r' && data[i] != '\n')
			return false;
	}
	return true;
}

void message_header_decode(const unsigned char *data, size_t size,
			   message_header_decode_callback_t *callback,
			   void *context)
{
	// the charset, a NUL and the decoded text of the current word: no
	// data-stack frame is opened around the callback, so that it may grow
	// a data-stack buffer of its caller's frame
	buffer_t *decoded = NULL;
	size_t pos = 0, start = 0;
	bool cont = true, after_word = false;

	while (cont && pos + 1 < size) {
		size_t charset_end, text_start, text_end, len;

		if (data[pos] != '=' || data[pos + 1] != '?') {
			pos++;
			continue;
		}
		len = message_header_word_parse(data + pos, size - pos, &charset_end,
						&text_start, &text_end);
		if (len == 0) {
			pos += 2;
			continue;
		}
		// white space between two encoded words is not shown (RFC 2047
		// section 6.2): senders split long words across encoded words
		if (pos > start && !(after_word && is_lwsp_only(data + start, pos - start))) {
			cont = callback(data + start, pos - start, NULL, context);
			if (!cont)
				break;
		}

		if (decoded == NULL)
			decoded = buffer_create_dynamic(default_pool, 128);
		buffer_reset(decoded);
		buffer_append(decoded, data + pos + 2, charset_end - 2);
		buffer_append_c(decoded, '\0');
		const size_t decoded_start = decoded->used;
		const unsigned char *text = data + pos + text_start;
		size_t text_len = text_end - text_start;
		if (data[pos + charset_end + 1] == 'B' ||
		    data[pos + charset_end + 1] == 'b')
			(void)base64_decode(text, text_len, NULL, decoded);
		else
			quoted_printable_q_decode(text, text_len, decoded);
		if (decoded->used > decoded_start) {
			cont = callback((const unsigned char *)decoded->data + decoded_start,
					decoded->used - decoded_start,
					(const char *)decoded->data, context);
		}
		pos += len;
		start = pos;
		after_word = true;
	}
	if (cont && size > start)
		(void)callback(data + start, size - start, NULL, context);
	if (decoded != NULL)
		buffer_free(&decoded);
}

static void
decode_utf8_unconvertible(const unsigned char *data, size_t size, buffer_t *dest)
{
	if (uni_utf8_get_valid_data(data, size, dest))
		buffer_append(dest, data, size);
}

static bool
decode_utf8_callback(const unsigned char *data, size_t size,
		     const char *charset, void *context)
{
	struct decode_utf8_context *ctx = (struct decode_utf8_context *)context;
	enum charset_flags flags =
		ctx->dtcase ? CHARSET_FLAG_DECOMP_TITLECASE : (enum charset_flags)0;
	struct charset_translation *t;

	if (ctx->called || charset != NULL)
		ctx->changed = true;
	ctx->called = true;

	if (charset == NULL || charset_is_utf8(charset)) {
		if (ctx->dtcase)
			(void)charset_utf8_to_utf8(flags, data, size, ctx->dest);
		else
			buffer_append(ctx->dest, data, size);
		return true;
	}
	if (charset_to_utf8_begin(charset, flags, &t) < 0) {
		decode_utf8_unconvertible(data, size, ctx->dest);
		return true;
	}
	size_t pos = size;
	if (charset_to_utf8(t, data, &pos, ctx->dest) ==
	    CHARSET_RET_INCOMPLETE_INPUT) {
		// the word ended inside a character
		buffer_append(ctx->dest, UNICODE_REPLACEMENT_CHAR_UTF8,
			      sizeof(UNICODE_REPLACEMENT_CHAR_UTF8) - 1);
	}
	charset_to_utf8_end(&t);
	return true;
}

bool message_header_decode_utf8(const unsigned char *data, size_t size,
				buffer_t *dest, bool dtcase)
{
	struct decode_utf8_context ctx;
	size_t start = dest->used;

	memset(&ctx, 0, sizeof(ctx));
	ctx.dest = dest;
	ctx.dtcase = dtcase;
	message_header_decode(data, size, decode_utf8_callback, &ctx);
	return ctx.changed || dest->used - start != size;
}
