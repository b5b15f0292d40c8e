// Turns the blocks of the MIME parser into decoded blocks: header values in UTF-8, bodies
// freed of their transfer encoding and converted. Tails cut by block ends are carried over.
#include "lib.h"
#include "buffer.h"
#include "str.h"
#include "base64.h"
#include "unichar.h"
#include "charset-utf8.h"
#include "quoted-printable.h"
#include "rfc822-parser.h"
#include "rfc2231-parser.h"
#include "message-parser.h"
#include "message-header-decode.h"
#include "message-decoder.h"

// Decodes a message block by block, keeping between calls what one block leaves unfinished. Header
// lines come out in UTF-8 and also set the transfer encoding and charset; the empty block after
// them makes decoder_header_end() open the charset converter. Body blocks go through
// decoder_transfer() into buf, unless they have no encoding, and then through decoder_charset()
// into buf2. Bytes cut off by a block's end wait in encoding_buf or translation_buf and are joined
// to the next block. Blocks must come in order, since a change of part resets the encoding,
// charset and tails.
enum content_type {
	// decoder_body() gives out nothing for a body with an encoding it does not know.
	CONTENT_TYPE_UNKNOWN = 0,
	CONTENT_TYPE_BINARY,
	CONTENT_TYPE_QP,
	CONTENT_TYPE_BASE64,
};

struct message_decoder_context {
	struct message_part *prev_part;
	struct message_header_line hdr;
	// decoded header values and transfer-decoded bodies
	buffer_t *buf;
	// charset-converted bodies
	buffer_t *buf2;

	// The charset that charset_trans was opened for. Both outlive a change of part, so that the
	// next part with the same charset can use the converter again.
	char *charset_trans_charset;
	struct charset_translation *charset_trans;
	// an incomplete character at the end of the previous block
	unsigned char translation_buf[10];
	size_t translation_size;
	// an incomplete escape or base64 group at the end of the previous block
	unsigned char encoding_buf[3];
	size_t encoding_size;

	// NULL until a Content-Type header names a charset; set whenever charset_utf8 is false.
	char *content_charset;
	enum content_type content_type;

	bool dtcase:1;
	bool charset_utf8:1;
};

struct message_decoder_context *message_decoder_init(bool dtcase)
{
	struct message_decoder_context *ctx =
		i_new(struct message_decoder_context, 1);

	ctx->dtcase = dtcase;
	ctx->buf = buffer_create_dynamic(default_pool, 8192);
	ctx->buf2 = buffer_create_dynamic(default_pool, 8192);
	// Needed for the defaults: after i_new() the type is CONTENT_TYPE_UNKNOWN and bodies would
	// yield nothing.
	message_decoder_decode_reset(ctx);
	return ctx;
}

void message_decoder_deinit(struct message_decoder_context **_ctx)
{
	struct message_decoder_context *ctx = *_ctx;

	*_ctx = NULL;
	if (ctx->charset_trans != NULL)
		charset_to_utf8_end(&ctx->charset_trans);
	buffer_free(&ctx->buf);
	buffer_free(&ctx->buf2);
	i_free(ctx->charset_trans_charset);
	i_free(ctx->content_charset);
	i_free(ctx);
}

void message_decoder_decode_reset(struct message_decoder_context *ctx)
{
	i_free(ctx->content_charset);
	// A part without the headers for encoding and charset is read as unencoded UTF-8.
	ctx->content_type = CONTENT_TYPE_BINARY;
	ctx->charset_utf8 = true;
	ctx->encoding_size = 0;
	ctx->translation_size = 0;
}

static enum charset_flags decoder_charset_flags(struct message_decoder_context *ctx)
{
	return ctx->dtcase ? CHARSET_FLAG_DECOMP_TITLECASE : (enum charset_flags)0;
}

static void decoder_parse_content_type(struct message_decoder_context *ctx,
				       const unsigned char *value, size_t size)
{
	struct rfc822_parser_context parser;
	const char *const *results;

	// The first charset found counts; a later Content-Type header in the same part cannot change
	// it.
	if (ctx->content_charset != NULL)
		return;
	rfc822_parser_init(&parser, value, size, NULL);
	(void)rfc822_skip_lwsp(&parser);
	string_t *str = t_str_new(64);
	if (rfc822_parse_content_type(&parser, str) <= 0)
		return;
	(void)rfc2231_parse(&parser, &results);
	for (; *results != NULL; results += 2) {
		if (strcasecmp(results[0], "charset") == 0) {
			ctx->content_charset = i_strdup(results[1]);
			ctx->charset_utf8 = charset_is_utf8(results[1]);
			break;
		}
	}
}

static void
decoder_parse_content_transfer_encoding(struct message_decoder_context *ctx,
					const unsigned char *value, size_t size)
{
	struct rfc822_parser_context parser;

	rfc822_parser_init(&parser, value, size, NULL);
	(void)rfc822_skip_lwsp(&parser);
	string_t *str = t_str_new(64);
	(void)rfc822_parse_mime_token(&parser, str);
	const char *encoding = str_c(str);

	if (strcasecmp(encoding, "base64") == 0)
		ctx->content_type = CONTENT_TYPE_BASE64;
	else if (strcasecmp(encoding, "quoted-printable") == 0)
		ctx->content_type = CONTENT_TYPE_QP;
	else if (strcasecmp(encoding, "binary") == 0 ||
		 strcasecmp(encoding, "7bit") == 0 ||
		 strcasecmp(encoding, "8bit") == 0)
		ctx->content_type = CONTENT_TYPE_BINARY;
	else
		ctx->content_type = CONTENT_TYPE_UNKNOWN;
}

static bool decoder_header(struct message_decoder_context *ctx,
			   struct message_header_line *hdr,
			   struct message_block *output)
{
	if (hdr->continues) {
		// Set in the caller's header, so that the parser joins the lines; the value is decoded in
		// one go with the last of them.
		hdr->use_full_value = true;
		return false;
	}
	const unsigned char *value = hdr->full_value;
	size_t value_size = hdr->full_value_len;
	if (value == NULL) {
		// a continuation line that nobody asked to have joined
		value = hdr->value;
		value_size = hdr->value_len;
	}

	T_BEGIN {
		if (strcasecmp(hdr->name, "Content-Type") == 0)
			decoder_parse_content_type(ctx, value, value_size);
		else if (strcasecmp(hdr->name, "Content-Transfer-Encoding") == 0)
			decoder_parse_content_transfer_encoding(ctx, value, value_size);
	} T_END;

	buffer_set_used_size(ctx->buf, 0);
	(void)message_header_decode_utf8(value, value_size, ctx->buf, ctx->dtcase);
	// Positions are kept instead of pointers because appending may move the buffer. The value "Hi"
	// gives decoded_len 2, its NUL at 2 and name_pos 3.
	size_t decoded_len = ctx->buf->used, name_pos = 0, name_len = 0;
	buffer_append_c(ctx->buf, '\0');
	if (ctx->dtcase) {
		name_pos = ctx->buf->used;
		(void)charset_utf8_to_utf8(CHARSET_FLAG_DECOMP_TITLECASE,
					   (const unsigned char *)hdr->name,
					   hdr->name_len, ctx->buf);
		name_len = ctx->buf->used - name_pos;
		buffer_append_c(ctx->buf, '\0');
	}

	// Copied so that the caller's header keeps its own value and name pointers.
	ctx->hdr = *hdr;
	ctx->hdr.full_value = (const unsigned char *)ctx->buf->data;
	ctx->hdr.full_value_len = decoded_len;
	ctx->hdr.value = ctx->hdr.full_value;
	ctx->hdr.value_len = 0;
	if (ctx->dtcase) {
		ctx->hdr.name = (const char *)ctx->buf->data + name_pos;
		ctx->hdr.name_len = name_len;
	}
	output->hdr = &ctx->hdr;
	output->data = NULL;
	output->size = 0;
	return true;
}

static void decoder_header_end(struct message_decoder_context *ctx)
{
	if (ctx->charset_utf8)
		return;
	if (ctx->charset_trans != NULL) {
		if (strcasecmp(ctx->charset_trans_charset, ctx->content_charset) == 0) {
			charset_to_utf8_reset(ctx->charset_trans);
			return;
		}
		charset_to_utf8_end(&ctx->charset_trans);
		i_free(ctx->charset_trans_charset);
	}
	// an unsupported charset leaves no translation: the text is
	// taken as UTF-8
	if (charset_to_utf8_begin(ctx->content_charset, decoder_charset_flags(ctx),
				  &ctx->charset_trans) == 0)
		ctx->charset_trans_charset = i_strdup(ctx->content_charset);
}

// Transfer-decodes src into buf. Returns -1 for invalid base64, 0 when the
// end of the encoding was reached (the rest counts as consumed), else 1 with
// *pos_r where an incomplete tail begins.
static int decoder_transfer_data(struct message_decoder_context *ctx,
				 const unsigned char *src, size_t size,
				 size_t *pos_r)
{
	if (ctx->content_type == CONTENT_TYPE_QP) {
		quoted_printable_decode(src, size, pos_r, ctx->buf);
		return 1;
	}
	int ret = base64_decode(src, size, pos_r, ctx->buf);
	if (ret == 0)
		*pos_r = size;
	return ret;
}

static void decoder_save_encoding_tail(struct message_decoder_context *ctx,
				       const unsigned char *tail, size_t size)
{
	i_assert(size <= sizeof(ctx->encoding_buf));
	memmove(ctx->encoding_buf, tail, size);
	ctx->encoding_size = size;
}

static bool decoder_transfer(struct message_decoder_context *ctx,
			     const unsigned char *data, size_t size)
{
	size_t pos, skip = 0;
	int ret;

	// Cleared once: the joined tail and the rest of the block are both appended.
	buffer_set_used_size(ctx->buf, 0);
	if (ctx->encoding_size > 0) {
		// Four bytes, enough for a whole base64 group: the tail "SGV" and the block "sbG8=" give
		// "SGVs", which decodes to "Hel"; then skip is 1 and "bG8=" adds "lo".
		unsigned char tmp[sizeof(ctx->encoding_buf) + 1];
		size_t tail = ctx->encoding_size;
		size_t used = I_MIN(size, sizeof(tmp) - tail);

		memcpy(tmp, ctx->encoding_buf, tail);
		memcpy(tmp + tail, data, used);
		ctx->encoding_size = 0;
		ret = decoder_transfer_data(ctx, tmp, tail + used, &pos);
		if (ret < 0)
			return false;
		if (ret == 0)
			return true;
		if (pos < tail) {
			// tails stop at their first byte, so this one took in
			// all of the block and is still incomplete
			i_assert(pos == 0 && used == size);
			decoder_save_encoding_tail(ctx, tmp, tail + used);
			return true;
		}
		// Decoding may stop before the end of tmp. With the tail "=4" and the block "1=42", tmp is
		// "=41=" and pos is 3, so skip is 1 and the next escape is read whole from data.
		skip = pos - tail;
	}
	ret = decoder_transfer_data(ctx, data + skip, size - skip, &pos);
	if (ret < 0)
		return false;
	if (ret > 0)
		decoder_save_encoding_tail(ctx, data + skip + pos, size - skip - pos);
	return true;
}

// The number of bytes at the end of data that begin a UTF-8 character not
// yet complete.
static size_t utf8_incomplete_tail(const unsigned char *data, size_t size)
{
	// Steps back over continuation bytes to the character's first byte. For a block ending in E2
	// 82, i is 2 there while E2 announces 3 bytes, so 2 is returned; with AC after them it would
	// be 0.
	for (size_t i = 1; i <= 5 && i <= size; i++) {
		unsigned char c = data[size - i];

		if ((c & 0xc0) == 0x80)
			continue;
		// 0xc0 and 0xc1 begin no valid character, so they are not held back.
		return c >= 0xc2 && uni_utf8_char_bytes(c) > i ? i : 0;
	}
	return 0;
}

// Converts src to UTF-8 into buf2; returns the bytes consumed (the rest is an
// incomplete character).
static size_t decoder_convert(struct message_decoder_context *ctx,
			      const unsigned char *src, size_t size)
{
	if (!ctx->charset_utf8 && ctx->charset_trans != NULL) {
		(void)charset_to_utf8(ctx->charset_trans, src, &size, ctx->buf2);
		return size;
	}
	// An incomplete character is held back, or it would be treated as bad input instead of being
	// completed by the next block.
	size -= utf8_incomplete_tail(src, size);
	(void)charset_utf8_to_utf8(decoder_charset_flags(ctx), src, size, ctx->buf2);
	return size;
}

static void decoder_append_replacement(struct message_decoder_context *ctx)
{
	buffer_append(ctx->buf2, UNICODE_REPLACEMENT_CHAR_UTF8,
		      sizeof(UNICODE_REPLACEMENT_CHAR_UTF8) - 1);
}

static void decoder_save_translation_tail(struct message_decoder_context *ctx,
					  const unsigned char *tail, size_t size)
{
	if (size > sizeof(ctx->translation_buf)) {
		// longer than any character: not one
		decoder_append_replacement(ctx);
		size = 0;
	}
	memmove(ctx->translation_buf, tail, size);
	ctx->translation_size = size;
}

static void decoder_charset(struct message_decoder_context *ctx,
			    const unsigned char *data, size_t size)
{
	size_t pos, skip = 0;

	buffer_set_used_size(ctx->buf2, 0);
	if (ctx->translation_size > 0) {
		unsigned char tmp[sizeof(ctx->translation_buf) + 1];
		size_t tail = ctx->translation_size;
		size_t used = I_MIN(size, sizeof(tmp) - tail);

		memcpy(tmp, ctx->translation_buf, tail);
		memcpy(tmp + tail, data, used);
		ctx->translation_size = 0;
		pos = decoder_convert(ctx, tmp, tail + used);
		// The bytes of data converted as part of tmp are skipped: with the tail E2 82 and the
		// block AC 41, all 4 are converted and skip is 2.
		if (pos >= tail)
			skip = pos - tail;
		else if (used == size) {
			decoder_save_translation_tail(ctx, tmp + pos,
						      tail + used - pos);
			return;
		} else {
			// more bytes did not make it a character: drop it
			decoder_append_replacement(ctx);
		}
	}
	pos = decoder_convert(ctx, data + skip, size - skip);
	decoder_save_translation_tail(ctx, data + skip + pos, size - skip - pos);
}

static bool decoder_body(struct message_decoder_context *ctx,
			 const struct message_block *input,
			 struct message_block *output)
{
	const unsigned char *data = input->data;
	size_t size = input->size;

	switch (ctx->content_type) {
	case CONTENT_TYPE_UNKNOWN:
		return false;
	case CONTENT_TYPE_BINARY:
		break;
	case CONTENT_TYPE_QP:
	case CONTENT_TYPE_BASE64:
		// Invalid base64 drops the whole block, with what was decoded before the error; the next
		// block starts afresh.
		if (!decoder_transfer(ctx, data, size))
			return false;
		data = (const unsigned char *)ctx->buf->data;
		size = ctx->buf->used;
		break;
	}
	decoder_charset(ctx, data, size);
	// An empty block without a header line stands for the end of the headers, so a block that only
	// adds to a tail must not come out as one.
	if (ctx->buf2->used == 0)
		return false;
	output->hdr = NULL;
	output->data = (const unsigned char *)ctx->buf2->data;
	output->size = ctx->buf2->used;
	return true;
}

bool message_decoder_decode_next_block(struct message_decoder_context *ctx,
				       const struct message_block *input,
				       struct message_block *output)
{
	// Only the pointers are compared. Going back to an enclosing part resets too: its earlier
	// headers no longer count.
	if (input->part != ctx->prev_part) {
		ctx->prev_part = input->part;
		message_decoder_decode_reset(ctx);
	}
	output->part = input->part;
	if (input->hdr != NULL)
		return decoder_header(ctx, input->hdr, output);
	if (input->size == 0) {
		// The part's header lines must have been handled before this, since the converter is
		// chosen by the charset they set.
		decoder_header_end(ctx);
		*output = *input;
		return true;
	}
	return decoder_body(ctx, input, output);
}
