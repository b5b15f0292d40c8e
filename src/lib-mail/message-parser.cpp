// The MIME parser: reads a message from a stream, builds its part tree and hands out its blocks.
// Every byte read lands in exactly one part's sizes; the tree is complete whenever -1 is returned.
#include "lib.h"
#include "str.h"
#include "istream.h"
#include "rfc822-parser.h"
#include "rfc2231-parser.h"
#include "message-parser.h"

// A boundary line is decided once its LF or this many bytes are there.
#define BOUNDARY_LINE_WAIT_BYTES 84

struct message_boundary {
	struct message_boundary *next;

	// the multipart part that declared it, and its newest child
	struct message_part *part, *last_child;
	const char *boundary;
	size_t len;

	// the line was the closing delimiter
	bool epilogue_found:1;
};

struct message_parser_ctx {
	pool_t parser_pool;
	// NULL while walking a known tree
	pool_t part_pool;
	struct istream *input;
	struct message_part *parts, *part;

	enum message_header_parser_flags hdr_flags;
	enum message_parser_flags flags;

	// from the current part's Content-Type until its header ends
	const char *last_boundary;
	// innermost first
	struct message_boundary *boundaries;

	// bytes handed out and not yet skipped in the stream
	size_t skip;
	// the last body byte handed out
	unsigned char last_chr;
	size_t want_count;

	struct message_header_parser_ctx *hdr_parser_ctx;

	int (*parse_next_block)(struct message_parser_ctx *ctx,
				struct message_block *block_r);

	bool part_seen_content_type:1;
	bool broken:1;
	bool eof:1;
};

static int parse_next_header_init(struct message_parser_ctx *ctx,
				  struct message_block *block_r);
static int parse_next_body_to_boundary(struct message_parser_ctx *ctx,
				       struct message_block *block_r);
static int parse_next_body_to_end(struct message_parser_ctx *ctx,
				  struct message_block *block_r);
static int preparsed_parse_next_header_init(struct message_parser_ctx *ctx,
					    struct message_block *block_r);

static void parser_skip_pending(struct message_parser_ctx *ctx)
{
	if (ctx->skip > 0) {
		i_stream_skip(ctx->input, ctx->skip);
		ctx->skip = 0;
	}
}

// 1 with data in block_r (full_r: the stream buffer can take no more),
// 0 when a non-blocking stream has nothing more yet, -1 at the end with
// nothing left or on a stream error.
static int message_parser_read_more(struct message_parser_ctx *ctx,
				    struct message_block *block_r, bool *full_r)
{
	int ret;

	parser_skip_pending(ctx);
	*full_r = false;
	ret = i_stream_read_data(ctx->input, &block_r->data, &block_r->size,
				 ctx->want_count - 1);
	if (ret == 0 && !ctx->input->eof)
		return 0;
	if (ret == -2)
		*full_r = true;
	if (ctx->input->eof)
		ctx->eof = true;
	if (ctx->input->stream_errno != 0 || block_r->size == 0)
		return -1;
	ctx->want_count = 1;
	return 1;
}

static int parse_finished(struct message_parser_ctx *ctx ATTR_UNUSED,
			  struct message_block *block_r ATTR_UNUSED)
{
	return -1;
}

static void message_part_close_into_parent(struct message_part *part)
{
	struct message_part *parent = part->parent;

	message_size_add(&parent->body_size, &part->header_size);
	message_size_add(&parent->body_size, &part->body_size);
}

// prev is the parent's last child, or NULL for its first one.
static struct message_part *
message_part_append(pool_t pool, struct message_part *parent,
		    struct message_part *prev)
{
	struct message_part *part = p_new(pool, struct message_part, 1);

	part->parent = parent;
	// the bytes of the parent read so far come before the new child
	part->physical_pos = parent->physical_pos +
		parent->header_size.physical_size +
		parent->body_size.physical_size;
	if (prev == NULL)
		parent->children = part;
	else
		prev->next = part;
	return part;
}

// Body bytes of the current part: counted into its body size and skipped
// in the stream at the next read.
static void parse_body_add_block(struct message_parser_ctx *ctx,
				 struct message_block *block)
{
	struct message_part *part = ctx->part;
	const unsigned char *data = block->data, *p = data, *end = data + block->size;
	const unsigned char *lf;
	unsigned int lines = 0;
	uoff_t missing_cr = 0;

	i_assert(block->size > 0);
	while ((lf = (const unsigned char *)memchr(p, '\n', end - p)) != NULL) {
		lines++;
		if ((lf == data ? ctx->last_chr : lf[-1]) != '\r')
			missing_cr++;
		p = lf + 1;
	}
	if ((part->flags & MESSAGE_PART_FLAG_HAS_NULS) == 0 &&
	    memchr(data, '\0', block->size) != NULL)
		part->flags |= MESSAGE_PART_FLAG_HAS_NULS;

	part->body_size.physical_size += block->size;
	part->body_size.virtual_size += block->size + missing_cr;
	part->body_size.lines += lines;

	block->part = part;
	block->hdr = NULL;
	ctx->skip += block->size;
	ctx->last_chr = data[block->size - 1];
}

// Hands out the first size bytes of block_r as body data of the current part.
static int parse_body_block(struct message_parser_ctx *ctx,
			    struct message_block *block_r, size_t size)
{
	block_r->size = size;
	parse_body_add_block(ctx, block_r);
	return 1;
}

static int parse_next_body_to_end(struct message_parser_ctx *ctx,
				  struct message_block *block_r)
{
	bool full;
	int ret;

	if ((ret = message_parser_read_more(ctx, block_r, &full)) <= 0)
		return ret;
	return parse_body_block(ctx, block_r, block_r->size);
}

static int parse_next_mime_header_init(struct message_parser_ctx *ctx,
				       struct message_block *block_r)
{
	struct message_boundary *boundary = ctx->boundaries;

	i_assert(boundary->part == ctx->part);
	ctx->part = message_part_append(ctx->part_pool, ctx->part,
					boundary->last_child);
	ctx->part->flags |= MESSAGE_PART_FLAG_IS_MIME;
	boundary->last_child = ctx->part;
	ctx->parse_next_block = parse_next_header_init;
	return parse_next_header_init(ctx, block_r);
}

static int parse_next_message_rfc822_init(struct message_parser_ctx *ctx,
					  struct message_block *block_r)
{
	// not MIME until its own Mime-Version says so
	ctx->part = message_part_append(ctx->part_pool, ctx->part, NULL);
	ctx->parse_next_block = parse_next_header_init;
	return parse_next_header_init(ctx, block_r);
}

// The rest of a boundary line through its LF, as multipart body data.
static int parse_next_body_skip_boundary_line(struct message_parser_ctx *ctx,
					      struct message_block *block_r)
{
	const unsigned char *lf;
	bool full;
	int ret;

	if ((ret = message_parser_read_more(ctx, block_r, &full)) <= 0)
		return ret;
	lf = (const unsigned char *)memchr(block_r->data, '\n', block_r->size);
	if (lf == NULL)
		return parse_body_block(ctx, block_r, block_r->size);
	ctx->parse_next_block = parse_next_mime_header_init;
	return parse_body_block(ctx, block_r, lf + 1 - block_r->data);
}

static size_t boundary_line_wait_bytes(const struct message_parser_ctx *ctx)
{
	size_t wait = BOUNDARY_LINE_WAIT_BYTES;

	// a longer boundary must not be missed because its line came in several reads
	for (const struct message_boundary *b = ctx->boundaries; b != NULL; b = b->next) {
		if (b->len + 4 > wait)
			wait = b->len + 4;
	}
	return wait;
}

// Tests the line beginning data. 1 with *boundary_r, -1 when it is no
// boundary line, 0 when more bytes are needed (want_count is set, counted
// from data + offset).
static int boundary_line_find(struct message_parser_ctx *ctx, size_t offset,
			      const unsigned char *data, size_t size, bool full,
			      struct message_boundary **boundary_r)
{
	const bool more_possible = !ctx->eof && !full;

	if (size < 2) {
		if (!more_possible)
			return -1;
		ctx->want_count = offset + 2;
		return 0;
	}
	if (data[0] != '-' || data[1] != '-')
		return -1;
	if (more_possible && memchr(data, '\n', size) == NULL) {
		size_t wait = boundary_line_wait_bytes(ctx);
		if (size < wait) {
			ctx->want_count = offset + wait;
			return 0;
		}
	}

	data += 2;
	size -= 2;
	for (struct message_boundary *b = ctx->boundaries; b != NULL; b = b->next) {
		if (b->len <= size && memcmp(b->boundary, data, b->len) == 0) {
			b->epilogue_found = size >= b->len + 2 &&
				data[b->len] == '-' && data[b->len + 1] == '-';
			*boundary_r = b;
			return 1;
		}
	}
	return -1;
}

// The boundary line begins block_r's data (after its held-back line end of
// line_end_len bytes). Closes the parts inside the boundary's multipart and
// hands out the line end, "--" and the boundary as its body data.
static int parse_part_finish(struct message_parser_ctx *ctx,
			     struct message_block *block_r,
			     struct message_boundary *boundary, size_t line_end_len)
{
	while (ctx->part != boundary->part) {
		message_part_close_into_parent(ctx->part);
		ctx->part = ctx->part->parent;
	}

	if (boundary->epilogue_found) {
		// the rest, the delimiter line included, is the epilogue
		ctx->boundaries = boundary->next;
		ctx->parse_next_block = ctx->boundaries != NULL ?
			parse_next_body_to_boundary : parse_next_body_to_end;
	} else {
		// parts of inner boundaries left unclosed end here too
		ctx->boundaries = boundary;
		ctx->parse_next_block = parse_next_body_skip_boundary_line;
	}
	return parse_body_block(ctx, block_r, line_end_len + 2 + boundary->len);
}

static int parse_next_body_to_boundary(struct message_parser_ctx *ctx,
				       struct message_block *block_r)
{
	struct message_boundary *boundary = NULL;
	const unsigned char *data, *lf;
	size_t size, pos, line_end;
	bool full;
	int ret;

	if ((ret = message_parser_read_more(ctx, block_r, &full)) <= 0)
		return ret;
	data = block_r->data;
	size = block_r->size;

	if (ctx->last_chr == '\n') {
		// the data begins a line
		ret = boundary_line_find(ctx, 0, data, size, full, &boundary);
		if (ret == 0)
			return 0;
		if (ret > 0)
			return parse_part_finish(ctx, block_r, boundary, 0);
	}

	for (pos = 0;; pos = (lf - data) + 1) {
		lf = (const unsigned char *)memchr(data + pos, '\n', size - pos);
		if (lf == NULL)
			break;

		size_t line_start = (lf - data) + 1;
		line_end = lf > data && lf[-1] == '\r' ? (lf - data) - 1 : (size_t)(lf - data);
		ret = boundary_line_find(ctx, line_start, lf + 1,
					 size - line_start, full, &boundary);
		if (ret < 0)
			continue;
		if (line_end > 0) {
			// the data before the line end first
			ctx->want_count = 1;
			return parse_body_block(ctx, block_r, line_end);
		}
		if (ret == 0)
			return 0;
		return parse_part_finish(ctx, block_r, boundary, line_start);
	}

	// A final CR may begin the line end before a boundary line; it waits
	// for the next byte while more can come.
	if (data[size - 1] == '\r' && !ctx->eof && !full) {
		if (size == 1) {
			ctx->want_count = 2;
			return 0;
		}
		size--;
	}
	return parse_body_block(ctx, block_r, size);
}

// Examines the field's value once its last line is there.
static void parse_content_type(struct message_parser_ctx *ctx,
			       const struct message_header_line *hdr)
{
	struct message_part *part = ctx->part;
	struct rfc822_parser_context parser;
	const char *const *results;
	string_t *content_type;

	if (ctx->part_seen_content_type)
		return;
	ctx->part_seen_content_type = true;

	T_BEGIN {
		rfc822_parser_init(&parser, hdr->full_value, hdr->full_value_len, NULL);
		(void)rfc822_skip_lwsp(&parser);
		content_type = t_str_new(64);
		if (rfc822_parse_content_type(&parser, content_type) >= 0) {
			const char *type = str_c(content_type);

			if (strcasecmp(type, "message/rfc822") == 0)
				part->flags |= MESSAGE_PART_FLAG_MESSAGE_RFC822;
			else if (strcasecmp(type, "text") == 0 ||
				 strncasecmp(type, "text/", 5) == 0)
				part->flags |= MESSAGE_PART_FLAG_TEXT;
			else if (strncasecmp(type, "multipart/", 10) == 0) {
				part->flags |= MESSAGE_PART_FLAG_MULTIPART;
				if (strcasecmp(type + 10, "digest") == 0)
					part->flags |= MESSAGE_PART_FLAG_MULTIPART_DIGEST;

				(void)rfc2231_parse(&parser, &results);
				for (; results[0] != NULL; results += 2) {
					if (strcasecmp(results[0], "boundary") == 0) {
						ctx->last_boundary =
							p_strdup(ctx->parser_pool, results[1]);
						break;
					}
				}
			}
		}
	} T_END;
}

static bool header_name_is(const struct message_header_line *hdr, const char *name)
{
	size_t len = strlen(name);

	return hdr->name_len == len && i_memcasecmp(hdr->name, name, len) == 0;
}

// The header-line parser has nothing more: settle the part's kind.
static int parse_header_finish(struct message_parser_ctx *ctx,
			       struct message_block *block_r)
{
	struct message_part *part = ctx->part;
	bool has_nuls = message_parse_header_has_nuls(ctx->hdr_parser_ctx);

	message_parse_header_deinit(&ctx->hdr_parser_ctx);

	if ((part->flags & MESSAGE_PART_FLAG_MULTIPART) != 0 &&
	    ctx->last_boundary == NULL)
		part->flags = (enum message_part_flags)0;
	if ((part->flags & MESSAGE_PART_FLAG_IS_MIME) == 0) {
		part->flags = (enum message_part_flags)0;
		ctx->last_boundary = NULL;
	}
	if (!ctx->part_seen_content_type ||
	    (part->flags & MESSAGE_PART_FLAG_IS_MIME) == 0) {
		if (part->parent != NULL &&
		    (part->parent->flags & MESSAGE_PART_FLAG_MULTIPART_DIGEST) != 0)
			part->flags |= MESSAGE_PART_FLAG_MESSAGE_RFC822;
		else
			part->flags |= MESSAGE_PART_FLAG_TEXT;
	}
	if (has_nuls)
		part->flags |= MESSAGE_PART_FLAG_HAS_NULS;

	// a boundary may begin the body
	ctx->last_chr = '\n';

	if (ctx->last_boundary != NULL) {
		struct message_boundary *b = p_new(ctx->parser_pool, struct message_boundary, 1);

		b->part = part;
		b->boundary = ctx->last_boundary;
		b->len = strlen(b->boundary);
		b->next = ctx->boundaries;
		ctx->boundaries = b;
		ctx->last_boundary = NULL;
		ctx->parse_next_block = parse_next_body_to_boundary;
	} else if ((part->flags & MESSAGE_PART_FLAG_MESSAGE_RFC822) != 0)
		ctx->parse_next_block = parse_next_message_rfc822_init;
	else if (ctx->boundaries != NULL)
		ctx->parse_next_block = parse_next_body_to_boundary;
	else
		ctx->parse_next_block = parse_next_body_to_end;

	block_r->part = part;
	block_r->hdr = NULL;
	block_r->data = NULL;
	block_r->size = 0;
	return 1;
}

// The header-line parser needs more of a non-blocking stream.
static int parse_header_wait(struct message_parser_ctx *ctx)
{
	size_t size;

	(void)i_stream_get_data(ctx->input, &size);
	ctx->want_count = size + 1;
	return 0;
}

static int parse_next_header(struct message_parser_ctx *ctx,
			     struct message_block *block_r)
{
	struct message_part *part = ctx->part;
	struct message_header_line *hdr;
	int ret;

	ret = message_parse_header_next(ctx->hdr_parser_ctx, &hdr);
	if (ret == 0)
		return parse_header_wait(ctx);
	if (ret < 0) {
		if (ctx->input->stream_errno != 0)
			return -1;
		return parse_header_finish(ctx, block_r);
	}

	if (header_name_is(hdr, "Mime-Version"))
		part->flags |= MESSAGE_PART_FLAG_IS_MIME;
	else if (header_name_is(hdr, "Content-Type")) {
		if ((ctx->flags & MESSAGE_PARSER_FLAG_MIME_VERSION_STRICT) == 0)
			part->flags |= MESSAGE_PART_FLAG_IS_MIME;
		if (hdr->continues)
			hdr->use_full_value = true;
		else
			parse_content_type(ctx, hdr);
	}

	block_r->part = part;
	block_r->hdr = hdr;
	block_r->data = NULL;
	block_r->size = 0;
	return 1;
}

static int parse_next_header_init(struct message_parser_ctx *ctx,
				  struct message_block *block_r)
{
	i_assert(ctx->hdr_parser_ctx == NULL);

	parser_skip_pending(ctx);
	ctx->hdr_parser_ctx = message_parse_header_init(ctx->input,
							&ctx->part->header_size,
							ctx->hdr_flags);
	ctx->part_seen_content_type = false;
	ctx->parse_next_block = parse_next_header;
	return parse_next_header(ctx, block_r);
}

static int preparsed_broken(struct message_parser_ctx *ctx)
{
	ctx->broken = true;
	return -1;
}

static int preparsed_parse_next_part(struct message_parser_ctx *ctx,
				     struct message_block *block_r)
{
	struct message_part *part = ctx->part;

	while (part->next == NULL && part->parent != NULL)
		part = part->parent;
	ctx->part = part->next;
	if (ctx->part == NULL) {
		ctx->parse_next_block = parse_finished;
		return -1;
	}
	ctx->parse_next_block = preparsed_parse_next_header_init;
	return preparsed_parse_next_header_init(ctx, block_r);
}

static int preparsed_parse_body_more(struct message_parser_ctx *ctx,
				     struct message_block *block_r)
{
	struct message_part *part = ctx->part;
	uoff_t end = part->physical_pos + part->header_size.physical_size +
		part->body_size.physical_size;
	bool full;
	int ret;

	parser_skip_pending(ctx);
	if (ctx->input->v_offset >= end)
		return preparsed_parse_next_part(ctx, block_r);

	if ((ret = message_parser_read_more(ctx, block_r, &full)) <= 0) {
		// a message shorter than its tree does not match it
		if (ret < 0 && ctx->input->stream_errno == 0)
			return preparsed_broken(ctx);
		return ret;
	}
	if (block_r->size > end - ctx->input->v_offset)
		block_r->size = end - ctx->input->v_offset;
	block_r->part = part;
	block_r->hdr = NULL;
	ctx->skip = block_r->size;
	return 1;
}

static int preparsed_parse_body_init(struct message_parser_ctx *ctx,
				     struct message_block *block_r)
{
	struct message_part *part = ctx->part;
	uoff_t body_start = part->physical_pos + part->header_size.physical_size;

	if (ctx->input->v_offset > body_start)
		return preparsed_broken(ctx);
	i_stream_skip(ctx->input, body_start - ctx->input->v_offset);
	ctx->parse_next_block = preparsed_parse_body_more;
	return preparsed_parse_body_more(ctx, block_r);
}

static int preparsed_parse_next_header(struct message_parser_ctx *ctx,
				       struct message_block *block_r)
{
	struct message_part *part = ctx->part;
	struct message_header_line *hdr;
	int ret;

	ret = message_parse_header_next(ctx->hdr_parser_ctx, &hdr);
	if (ret == 0)
		return parse_header_wait(ctx);
	if (ret > 0) {
		block_r->part = part;
		block_r->hdr = hdr;
		block_r->data = NULL;
		block_r->size = 0;
		return 1;
	}
	if (ctx->input->stream_errno != 0)
		return -1;

	message_parse_header_deinit(&ctx->hdr_parser_ctx);
	if (ctx->input->v_offset != part->physical_pos + part->header_size.physical_size)
		return preparsed_broken(ctx);

	if (part->children != NULL) {
		ctx->part = part->children;
		ctx->parse_next_block = preparsed_parse_next_header_init;
	} else if ((ctx->flags & MESSAGE_PARSER_FLAG_SKIP_BODY_BLOCK) != 0)
		ctx->parse_next_block = preparsed_parse_next_part;
	else
		ctx->parse_next_block = preparsed_parse_body_init;

	block_r->part = part;
	block_r->hdr = NULL;
	block_r->data = NULL;
	block_r->size = 0;
	return 1;
}

static int preparsed_parse_next_header_init(struct message_parser_ctx *ctx,
					    struct message_block *block_r)
{
	struct message_part *part = ctx->part;

	parser_skip_pending(ctx);
	i_assert(part->physical_pos >= ctx->input->v_offset);
	i_stream_skip(ctx->input, part->physical_pos - ctx->input->v_offset);

	ctx->hdr_parser_ctx = message_parse_header_init(ctx->input, NULL,
							ctx->hdr_flags);
	ctx->parse_next_block = preparsed_parse_next_header;
	return preparsed_parse_next_header(ctx, block_r);
}

static struct message_parser_ctx *
message_parser_alloc(struct istream *input,
		     enum message_header_parser_flags hdr_flags,
		     enum message_parser_flags flags)
{
	pool_t pool = pool_alloconly_create("Message Parser", 1024);
	struct message_parser_ctx *ctx = p_new(pool, struct message_parser_ctx, 1);

	ctx->parser_pool = pool;
	ctx->hdr_flags = hdr_flags;
	ctx->flags = flags;
	ctx->want_count = 1;
	ctx->input = input;
	i_stream_ref(input);
	return ctx;
}

struct message_parser_ctx *
message_parser_init(pool_t part_pool, struct istream *input,
		    enum message_header_parser_flags hdr_flags,
		    enum message_parser_flags flags)
{
	struct message_parser_ctx *ctx = message_parser_alloc(input, hdr_flags, flags);

	ctx->part_pool = part_pool;
	ctx->parts = ctx->part = p_new(part_pool, struct message_part, 1);
	ctx->parse_next_block = parse_next_header_init;
	return ctx;
}

struct message_parser_ctx *
message_parser_init_from_parts(struct message_part *parts, struct istream *input,
			       enum message_header_parser_flags hdr_flags,
			       enum message_parser_flags flags)
{
	struct message_parser_ctx *ctx = message_parser_alloc(input, hdr_flags, flags);

	ctx->parts = ctx->part = parts;
	ctx->parse_next_block = preparsed_parse_next_header_init;
	return ctx;
}

int message_parser_deinit(struct message_parser_ctx **_ctx,
			  struct message_part **parts_r)
{
	struct message_parser_ctx *ctx = *_ctx;
	int ret = ctx->broken ? -1 : 0;

	*_ctx = NULL;
	if (ctx->hdr_parser_ctx != NULL)
		message_parse_header_deinit(&ctx->hdr_parser_ctx);
	*parts_r = ctx->parts;
	i_stream_unref(&ctx->input);
	pool_unref(&ctx->parser_pool);
	return ret;
}

int message_parser_parse_next_block(struct message_parser_ctx *ctx,
				    struct message_block *block_r)
{
	int ret;

	while ((ret = ctx->parse_next_block(ctx, block_r)) == 0) {
		// Only waits: want_count stays for the state, which reads again
		// and so learns whether the buffer filled up or the input ended.
		parser_skip_pending(ctx);
		ret = i_stream_read_data(ctx->input, &block_r->data, &block_r->size,
					 ctx->want_count - 1);
		if (ret == 0 && !ctx->input->eof) {
			i_assert(!ctx->input->blocking);
			return 0;
		}
	}
	if (ret < 0) {
		block_r->part = ctx->part;
		block_r->hdr = NULL;
		block_r->data = NULL;
		block_r->size = 0;
		if (ctx->parse_next_block != parse_finished) {
			ctx->parse_next_block = parse_finished;
			if (ctx->part_pool != NULL) {
				for (struct message_part *part = ctx->part;
				     part->parent != NULL; part = part->parent)
					message_part_close_into_parent(part);
			}
		}
	}
	return ret;
}

void message_parser_parse_header(struct message_parser_ctx *ctx,
				 struct message_size *hdr_size,
				 message_part_header_callback_t *callback,
				 void *context)
{
	struct message_block block;
	int ret;

	while ((ret = message_parser_parse_next_block(ctx, &block)) > 0) {
		callback(block.part, block.hdr, context);
		if (block.hdr == NULL)
			break;
	}
	i_assert(ret != 0);
	if (ret < 0)
		callback(ctx->parts, NULL, context);
	*hdr_size = ctx->parts->header_size;
}

void message_parser_parse_body(struct message_parser_ctx *ctx,
			       message_part_header_callback_t *hdr_callback,
			       void *context)
{
	struct message_block block;
	int ret;

	while ((ret = message_parser_parse_next_block(ctx, &block)) > 0) {
		if (block.size == 0 && hdr_callback != NULL)
			hdr_callback(block.part, block.hdr, context);
	}
	i_assert(ret != 0);
}
