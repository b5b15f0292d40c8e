// Collecting the bodies of the message's MIME parts for the body test. Every part's body is
// gathered whole in memory, raw or decoded to UTF-8 by the message decoder, and kept in the
// message context for the whole execution, so later body tests of the same message (in this
// script or in included ones) answer from that cache; a variant not yet collected walks the
// message once more. A message that cannot be read gives false, never a partial list.
// A body is collected in a buffer of its own outside the pool, which then becomes the cached
// body: a part's text is never held twice, however large it is.
#include "lib.h"
#include "str.h"
#include "array.h"
#include "buffer.h"
#include "istream.h"
#include "rfc822-parser.h"
#include "message-parser.h"
#include "message-decoder.h"
#include "mail-storage.h"
#include "sieve.h"
#include "sieve-message.h"
#include "sieve-interpreter.h"
#include "ext-body.h"
#include "ext-body-common.h"

// The collecting buffer's first size.
#define EXT_BODY_TMP_BUFFER_SIZE (64 * 1024)

// One MIME part of the message, in walk order.
struct ext_body_part_cached {
	// type/subtype as parsed; "text/plain" without a Content-Type header, "" when it does not
	// parse.
	const char *content_type;
	// NULL until collected.
	const char *raw_body;
	const char *decoded_body;
	size_t raw_body_size;
	size_t decoded_body_size;
	// The part's header ended, so it has a body.
	bool have_body;
};

struct ext_body_message_context {
	pool_t pool;
	ARRAY(struct ext_body_part_cached) cached_body_parts;
	// Rebuilt for each test.
	ARRAY(struct ext_body_part) return_body_parts;
	// The body of the part being walked.
	buffer_t *tmp_buffer;
	// The collected bodies the cached parts point into, in the system pool.
	ARRAY(buffer_t *) body_buffers;
};

static bool _is_wanted_content_type(const char *const *wanted_types, const char *content_type)
{
	const char *slash = strchr(content_type, '/');
	size_t main_len = slash == NULL ? strlen(content_type) : (size_t)(slash - content_type);

	for (; *wanted_types != NULL; wanted_types++) {
		const char *wanted = *wanted_types;

		if (*wanted == '\0')
			return true;
		if (strchr(wanted, '/') != NULL) {
			if (strcasecmp(wanted, content_type) == 0)
				return true;
		} else if (strlen(wanted) == main_len &&
			   strncasecmp(wanted, content_type, main_len) == 0) {
			return true;
		}
	}
	return false;
}

static bool ext_body_get_return_parts(struct ext_body_message_context *ctx,
				      const char *const *wanted_types, bool decode_to_plain)
{
	unsigned int count;
	const struct ext_body_part_cached *body_parts =
		array_get(&ctx->cached_body_parts, &count);

	if (count == 0)
		return false;

	array_clear(&ctx->return_body_parts);
	for (unsigned int i = 0; i < count; i++) {
		if (!body_parts[i].have_body ||
		    !_is_wanted_content_type(wanted_types, body_parts[i].content_type))
			continue;

		struct ext_body_part *return_part = array_append_space(&ctx->return_body_parts);

		if (decode_to_plain) {
			if (body_parts[i].decoded_body == NULL)
				return false;
			return_part->content = body_parts[i].decoded_body;
			return_part->size = body_parts[i].decoded_body_size;
		} else {
			if (body_parts[i].raw_body == NULL)
				return false;
			return_part->content = body_parts[i].raw_body;
			return_part->size = body_parts[i].raw_body_size;
		}
	}
	return true;
}

static void ext_body_part_save(struct ext_body_message_context *ctx,
			       struct ext_body_part_cached *body_part, bool decoded)
{
	buffer_t *buf = ctx->tmp_buffer;
	size_t size = buf->used;

	buffer_append_c(buf, '\0');
	if (decoded) {
		body_part->decoded_body = (const char *)buf->data;
		body_part->decoded_body_size = size;
	} else {
		body_part->raw_body = (const char *)buf->data;
		body_part->raw_body_size = size;
	}
	array_append(&ctx->body_buffers, &buf, 1);
	ctx->tmp_buffer = buffer_create_dynamic(default_pool, EXT_BODY_TMP_BUFFER_SIZE);
}

static void ext_body_context_free(void *context)
{
	struct ext_body_message_context *ctx = (struct ext_body_message_context *)context;
	unsigned int count;
	buffer_t *const *buffers = array_get(&ctx->body_buffers, &count);

	for (unsigned int i = 0; i < count; i++) {
		buffer_t *buf = buffers[i];

		buffer_free(&buf);
	}
	buffer_free(&ctx->tmp_buffer);
}

static struct ext_body_message_context *
ext_body_get_context(struct sieve_message_context *msgctx)
{
	struct ext_body_message_context *ctx = (struct ext_body_message_context *)
		sieve_message_context_extension_get(msgctx, &body_extension);

	if (ctx == NULL) {
		pool_t pool = sieve_message_context_pool(msgctx);

		ctx = p_new(pool, struct ext_body_message_context, 1);
		ctx->pool = pool;
		array_create(&ctx->cached_body_parts, pool, 8);
		array_create(&ctx->return_body_parts, pool, 8);
		array_create(&ctx->body_buffers, pool, 8);
		ctx->tmp_buffer = buffer_create_dynamic(default_pool, EXT_BODY_TMP_BUFFER_SIZE);
		sieve_message_context_add_cleanup(msgctx, ext_body_context_free, ctx);
		sieve_message_context_extension_set(msgctx, &body_extension, ctx);
	}
	return ctx;
}

// The type and subtype of a complete Content-Type value, in the context's pool.
static const char *ext_body_parse_content_type(struct ext_body_message_context *ctx,
					       const struct message_header_line *hdr)
{
	struct rfc822_parser_context parser;
	const char *content_type;

	T_BEGIN {
		string_t *type = t_str_new(64);

		rfc822_parser_init(&parser, hdr->full_value, hdr->full_value_len, NULL);
		(void)rfc822_skip_lwsp(&parser);
		content_type = rfc822_parse_content_type(&parser, type) < 0 ? "" :
			p_strdup(ctx->pool, str_c(type));
	} T_END;
	return content_type;
}

// One walk over the message, filling in the wanted parts' raw or decoded bodies.
static bool ext_body_parts_add_missing(struct ext_body_message_context *ctx, struct mail *mail,
				       const char *const *content_types, bool decode_to_plain)
{
	struct message_decoder_context *decoder = NULL;
	struct message_part *prev_part = NULL;
	struct ext_body_part_cached *body_part = NULL;
	const struct message_part *parts;
	struct istream *input;
	struct message_block block, decoded;
	unsigned int idx = 0;
	bool save_body = false;
	int ret;

	// Finding the parts may read the stream, so the walk starts over from the top.
	if (mail_get_parts(mail, &parts) < 0 || mail_get_stream(mail, NULL, NULL, &input) < 0)
		return false;
	i_stream_seek(input, 0);

	buffer_set_used_size(ctx->tmp_buffer, 0);
	if (decode_to_plain)
		decoder = message_decoder_init(false);

	struct message_parser_ctx *parser =
		message_parser_init_from_parts((struct message_part *)parts, input,
					       (enum message_header_parser_flags)0,
					       (enum message_parser_flags)0);

	while ((ret = message_parser_parse_next_block(parser, &block)) > 0) {
		if (block.part != prev_part) {
			if (body_part != NULL && save_body)
				ext_body_part_save(ctx, body_part, decode_to_plain);
			prev_part = block.part;
			body_part = idx < array_count(&ctx->cached_body_parts) ?
				array_idx_modifiable(&ctx->cached_body_parts, idx) :
				array_append_space(&ctx->cached_body_parts);
			idx++;
			body_part->content_type = "text/plain";
			save_body = false;
		}

		if (block.hdr != NULL || block.size == 0) {
			if (decoder != NULL)
				(void)message_decoder_decode_next_block(decoder, &block, &decoded);
			if (block.hdr == NULL) {
				// The header ended.
				// A body already collected is not collected twice.
				save_body = _is_wanted_content_type(content_types,
								    body_part->content_type) &&
					(decode_to_plain ? body_part->decoded_body :
					 body_part->raw_body) == NULL;
				continue;
			}
			if (block.hdr->eoh)
				body_part->have_body = true;
			if (strcasecmp(block.hdr->name, "Content-Type") != 0)
				continue;
			if (block.hdr->continues)
				block.hdr->use_full_value = true;
			else if (block.hdr->full_value != NULL)
				body_part->content_type = ext_body_parse_content_type(ctx, block.hdr);
			continue;
		}

		if (!save_body)
			continue;
		if (decoder == NULL) {
			buffer_append(ctx->tmp_buffer, block.data, block.size);
		} else if (message_decoder_decode_next_block(decoder, &block, &decoded)) {
			buffer_append(ctx->tmp_buffer, decoded.data, decoded.size);
		}
	}
	if (body_part != NULL && save_body)
		ext_body_part_save(ctx, body_part, decode_to_plain);

	struct message_part *parsed_parts;
	bool known_tree_ok = message_parser_deinit(&parser, &parsed_parts) == 0;

	if (decoder != NULL)
		message_decoder_deinit(&decoder);
	if (input->stream_errno != 0) {
		errno = input->stream_errno;
		i_error("sieve: body: reading the message failed: %m");
		return false;
	}
	if (!known_tree_ok) {
		i_error("sieve: body: the message does not match its cached MIME structure");
		return false;
	}
	return true;
}

bool ext_body_get_content(const struct sieve_runtime_env *renv,
			  const char *const *content_types, bool decode_to_plain,
			  struct ext_body_part **parts_r)
{
	struct ext_body_message_context *ctx = ext_body_get_context(renv->msgctx);
	bool result = true;

	T_BEGIN {
		if (!ext_body_get_return_parts(ctx, content_types, decode_to_plain)) {
			result = ext_body_parts_add_missing(ctx, renv->msgdata->mail,
							    content_types, decode_to_plain) &&
				ext_body_get_return_parts(ctx, content_types,
							  decode_to_plain);
			// A walk that broke off must not leave a cache that answers for the
			// whole message.
			if (!result)
				array_clear(&ctx->cached_body_parts);
		}
	} T_END;
	if (!result)
		return false;

	(void)array_append_space(&ctx->return_body_parts);
	*parts_r = array_get_modifiable(&ctx->return_body_parts, NULL);
	return true;
}
