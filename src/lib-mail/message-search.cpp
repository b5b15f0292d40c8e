// Substring search of a key over the decoded text of a message: its headers and text bodies.
// The key may span chunks and blocks of one part; each part starts a new text.
#include "lib.h"
#include "buffer.h"
#include "str.h"
#include "istream.h"
#include "str-find.h"
#include "charset-utf8.h"
#include "rfc822-parser.h"
#include "message-parser.h"
#include "message-decoder.h"
#include "message-search.h"

// Looks for one key in message text that arrives in pieces. message_search_msg runs the parser and
// passes its blocks to message_search_more, which picks the ones worth searching, decodes them and
// hands them to message_search_more_decoded; that one feeds an incremental matcher, which
// remembers a partial match between pieces. The matcher, the decoder and content_type_text belong
// to the part in prev_part, and message_search_more resets them when a block of another part
// comes. A context can serve several messages in turn.
struct message_search_context {
	// in UTF-8 decomposed titlecase
	char *key;
	char *key_charset;
	size_t key_len;
	enum message_search_flags flags;

	// NULL for an empty key
	struct str_find_context *str_find_ctx;
	struct message_part *prev_part;
	struct message_decoder_context *decoder;
	// the current part's body is searched
	bool content_type_text:1;
};

int message_search_init(const char *key, const char *charset,
			enum message_search_flags flags,
			struct message_search_context **ctx_r)
{
	struct message_search_context *ctx;
	enum charset_result result;
	int ret;

	T_BEGIN {
		string_t *dest = t_str_new(128);

		ret = charset_to_utf8_str(charset, CHARSET_FLAG_DECOMP_TITLECASE,
					  key, dest, &result);
		if (ret < 0)
			ret = 0;
		else if (result != CHARSET_RET_OK)
			ret = -1;
		else {
			// Created only once the key has converted, so the early return below has nothing to
			// free and leaves *ctx_r unset.
			ctx = i_new(struct message_search_context, 1);
			ctx->key = i_strdup(str_c(dest));
			ctx->key_len = str_len(dest);
			ret = 1;
		}
	} T_END;
	if (ret <= 0)
		return ret;

	ctx->key_charset = i_strdup(charset);
	ctx->flags = flags;
	if (ctx->key_len > 0)
		ctx->str_find_ctx = str_find_init(default_pool, ctx->key);
	ctx->decoder = message_decoder_init(true);
	message_search_reset(ctx);
	*ctx_r = ctx;
	return 1;
}

void message_search_deinit(struct message_search_context **_ctx)
{
	struct message_search_context *ctx = *_ctx;

	*_ctx = NULL;
	if (ctx->str_find_ctx != NULL)
		str_find_deinit(&ctx->str_find_ctx);
	message_decoder_deinit(&ctx->decoder);
	i_free(ctx->key);
	i_free(ctx->key_charset);
	i_free(ctx);
}

void message_search_reset(struct message_search_context *ctx)
{
	ctx->prev_part = NULL;
	// A part counts as text until its Content-Type says otherwise, so a body without that header
	// is searched.
	ctx->content_type_text = true;
	if (ctx->str_find_ctx != NULL)
		str_find_reset(ctx->str_find_ctx);
	message_decoder_decode_reset(ctx->decoder);
}

static void message_search_part_start(struct message_search_context *ctx,
				      struct message_part *part)
{
	message_search_reset(ctx);
	ctx->prev_part = part;
}

// Case does not matter: TEXT/Html keeps the body searched, image/png turns it off. A value that
// does not parse leaves the setting as it was.
static void message_search_content_type(struct message_search_context *ctx,
					const struct message_header_line *hdr)
{
	struct rfc822_parser_context parser;

	T_BEGIN {
		string_t *type = t_str_new(64);

		rfc822_parser_init(&parser, hdr->full_value, hdr->full_value_len, NULL);
		(void)rfc822_skip_lwsp(&parser);
		if (rfc822_parse_content_type(&parser, type) >= 0) {
			ctx->content_type_text =
				strncasecmp(str_c(type), "text/", 5) == 0 ||
				strncasecmp(str_c(type), "message/", 8) == 0;
		}
	} T_END;
}

bool message_search_more(struct message_search_context *ctx,
			 const struct message_block *raw_block)
{
	struct message_header_line *hdr = raw_block->hdr;
	struct message_block block;

	// Going back from a child to its multipart resets too, and the multipart's header is not seen
	// again. content_type_text is then true, and the flag test below is what keeps the epilogue
	// out.
	if (raw_block->part != ctx->prev_part)
		message_search_part_start(ctx, raw_block->part);

	if (hdr != NULL) {
		bool content_type = strcasecmp(hdr->name, "Content-Type") == 0;

		// A folded Content-Type is parsed only at its last line; until then the parser is asked to
		// collect the full value.
		if (content_type && hdr->continues)
			hdr->use_full_value = true;
		else if (content_type && hdr->full_value != NULL)
			message_search_content_type(ctx, hdr);
		// These two headers go to the decoder even when headers are skipped, since it needs them
		// to decode the body; their decoded lines are dropped afterwards.
		if ((ctx->flags & MESSAGE_SEARCH_FLAG_SKIP_HEADERS) != 0 &&
		    !content_type &&
		    strcasecmp(hdr->name, "Content-Transfer-Encoding") != 0)
			return false;
	} else if (!ctx->content_type_text ||
		   (raw_block->part->flags & MESSAGE_PART_FLAG_MULTIPART) != 0) {
		// a multipart's own body (preamble, boundary lines, epilogue)
		// is no text, as when a known tree is walked without it
		return false;
	}

	if (!message_decoder_decode_next_block(ctx->decoder, raw_block, &block))
		return false;
	if (block.hdr != NULL &&
	    (ctx->flags & MESSAGE_SEARCH_FLAG_SKIP_HEADERS) != 0)
		return false;
	return message_search_more_decoded(ctx, &block);
}

static bool message_search_chunk(struct message_search_context *ctx,
				 const void *data, size_t size)
{
	return size > 0 &&
		str_find_more(ctx->str_find_ctx, (const unsigned char *)data, size);
}

bool message_search_more_decoded(struct message_search_context *ctx,
				 const struct message_block *block)
{
	const struct message_header_line *hdr = block->hdr;

	if (block->part != ctx->prev_part) {
		ctx->prev_part = block->part;
		if (ctx->str_find_ctx != NULL)
			str_find_reset(ctx->str_find_ctx);
	}
	if (ctx->str_find_ctx == NULL)
		return true;
	if (hdr == NULL)
		return message_search_chunk(ctx, block->data, block->size);
	// The pieces run on as one text, such as "Subject", ": ", "hi" and CRLF, so a key may cross
	// from name to value or from one line to the next.
	return message_search_chunk(ctx, hdr->name, hdr->name_len) ||
		message_search_chunk(ctx, hdr->middle, hdr->middle_len) ||
		message_search_chunk(ctx, hdr->full_value, hdr->full_value_len) ||
		(!hdr->no_newline && message_search_chunk(ctx, "\r\n", 2));
}

int message_search_msg(struct message_search_context *ctx,
		       struct istream *input, struct message_part *parts)
{
	const enum message_header_parser_flags hdr_flags =
		MESSAGE_HEADER_PARSER_FLAG_CLEAN_ONELINE;
	struct message_parser_ctx *parser_ctx;
	struct message_block raw_block;
	struct message_part *new_parts;
	pool_t pool = NULL;
	int ret;

	message_search_reset(ctx);
	if (parts != NULL) {
		parser_ctx = message_parser_init_from_parts(parts, input, hdr_flags,
							    (enum message_parser_flags)0);
	} else {
		pool = pool_alloconly_create("message search parts", 1024);
		parser_ctx = message_parser_init(pool, input, hdr_flags,
						 (enum message_parser_flags)0);
	}

	while ((ret = message_parser_parse_next_block(parser_ctx, &raw_block)) > 0) {
		if (message_search_more(ctx, &raw_block))
			break;
	}
	i_assert(ret != 0);
	if (ret < 0)
		ret = input->stream_errno == 0 ? 0 : -1;
	// A mismatch overrides even a hit; the cleared errno tells the caller that the tree was at
	// fault, not the stream.
	if (message_parser_deinit(&parser_ctx, &new_parts) < 0) {
		// the cached tree is wrong; the caller parses afresh
		input->stream_errno = 0;
		ret = -1;
	}
	// prev_part may still point into this pool, but it is only compared, never followed, and the
	// reset at the next call drops it.
	if (pool != NULL)
		pool_unref(&pool);
	return ret;
}
