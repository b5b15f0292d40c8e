// Reads a message header from an input stream one physical line at a time, name and value apart.
// Works in place on the stream's buffer: no input makes it hold more than that buffer allows.
#include "lib.h"
#include "buffer.h"
#include "str.h"
#include "istream.h"
#include "message-size.h"
#include "message-header-parser.h"

struct message_header_parser_ctx {
	struct message_header_line line;

	struct istream *input;
	struct message_size *hdr_size;

	// the name, a NUL and a copy of the middle bytes
	string_t *name;
	buffer_t *value_buf;
	// stream bytes of the returned line, skipped at the next call
	size_t skip;
	// how far the line being read has been scanned, and where its colon
	// lies (SIZE_MAX: not found), kept while the stream has no more data
	size_t scan_pos;
	size_t colon_pos;

	enum message_header_parser_flags flags;
	// the rest of a line whose name did not fit the stream buffer is
	// being thrown away
	bool skip_line:1;
	bool has_nuls:1;
	// the line end of an empty continuation line was taken from a full
	// buffer before the byte after it was known; the line is returned
	// once that byte is
	bool eol_pending:1;
	bool eol_pending_crlf:1;
};

// Where the line found in the stream buffer ends.
struct header_line_end {
	// bytes of the line without its line end
	size_t len;
	// stream bytes the line takes, its line end included
	size_t skip;
	bool continues;
	bool no_newline;
	bool crlf_newline;
};

// Headers are parsed one after another, a few per message: the context
// last freed is kept, buffers and all, for the next one. One whose buffers
// grew past this is freed instead, so a huge header does not stay held.
#define PARSER_SPARE_MAX_BUF_SIZE 8192
static struct message_header_parser_ctx *parser_spare;

struct message_header_parser_ctx *
message_parse_header_init(struct istream *input, struct message_size *hdr_size,
			  enum message_header_parser_flags flags)
{
	struct message_header_parser_ctx *ctx = parser_spare;
	string_t *name;
	buffer_t *value_buf;

	if (ctx != NULL) {
		parser_spare = NULL;
		name = ctx->name;
		value_buf = ctx->value_buf;
		str_truncate(name, 0);
		buffer_set_used_size(value_buf, 0);
		*ctx = message_header_parser_ctx();
	} else {
		ctx = i_new(struct message_header_parser_ctx, 1);
		name = str_new(default_pool, 128);
		value_buf = buffer_create_dynamic(default_pool, 256);
	}
	ctx->input = input;
	ctx->hdr_size = hdr_size;
	ctx->name = name;
	ctx->value_buf = value_buf;
	ctx->flags = flags;
	ctx->colon_pos = SIZE_MAX;

	if (hdr_size != NULL)
		memset(hdr_size, 0, sizeof(*hdr_size));
	i_stream_ref(input);
	return ctx;
}

void message_parse_header_deinit(struct message_header_parser_ctx **_ctx)
{
	struct message_header_parser_ctx *ctx = *_ctx;

	*_ctx = NULL;
	i_stream_skip(ctx->input, ctx->skip);
	i_stream_unref(&ctx->input);
	if (parser_spare == NULL &&
	    buffer_get_size(ctx->name) <= PARSER_SPARE_MAX_BUF_SIZE &&
	    buffer_get_size(ctx->value_buf) <= PARSER_SPARE_MAX_BUF_SIZE) {
		parser_spare = ctx;
		return;
	}
	buffer_free(&ctx->value_buf);
	str_free(&ctx->name);
	i_free(ctx);
}

bool message_parse_header_has_nuls(const struct message_header_parser_ctx *ctx)
{
	return ctx->has_nuls;
}

static inline bool is_blank(unsigned char c)
{
	return c == ' ' || c == '\t';
}

static void header_count_bytes(struct message_header_parser_ctx *ctx, size_t bytes)
{
	if (ctx->hdr_size != NULL) {
		ctx->hdr_size->physical_size += bytes;
		ctx->hdr_size->virtual_size += bytes;
	}
}

// The LF at msg[lf]: one line more, and one virtual byte when no CR precedes it.
static void header_count_lf(struct message_header_parser_ctx *ctx,
			    const unsigned char *msg, size_t lf)
{
	if (ctx->hdr_size != NULL) {
		ctx->hdr_size->lines++;
		if (lf == 0 || msg[lf - 1] != '\r')
			ctx->hdr_size->virtual_size++;
	}
}

// Scans msg[scan_pos .. end) for the line's LF, noting the colon first when
// it is still looked for, and NUL bytes. Returns the LF's position or end.
static size_t header_scan(struct message_header_parser_ctx *ctx, bool find_colon,
			  const unsigned char *msg, size_t end)
{
	size_t i = ctx->scan_pos;

	if (find_colon) {
		for (; i < end; i++) {
			if (msg[i] == ':') {
				ctx->colon_pos = i++;
				break;
			}
			if (msg[i] == '\n')
				return i;
			if (msg[i] == '\0')
				ctx->has_nuls = true;
		}
	}

	const unsigned char *lf = (const unsigned char *)memchr(msg + i, '\n', end - i);
	size_t stop = lf == NULL ? end : (size_t)(lf - msg);
	if (!ctx->has_nuls && memchr(msg + i, '\0', stop - i) != NULL)
		ctx->has_nuls = true;
	return stop;
}

// Throws away the first bytes of an over-long name's line.
static void header_skip_bytes(struct message_header_parser_ctx *ctx, size_t bytes)
{
	header_count_bytes(ctx, bytes);
	i_stream_skip(ctx->input, bytes);
	ctx->scan_pos = 0;
	ctx->colon_pos = SIZE_MAX;
}

// Fills the line handed out from the line's bytes at the start of msg.
static void header_build_line(struct message_header_parser_ctx *ctx,
			      const unsigned char *msg, bool continued,
			      const struct header_line_end *end)
{
	struct message_header_line *line = &ctx->line;
	const bool prev_no_newline = line->no_newline;
	const bool prev_crlf = line->crlf_newline;
	const bool prev_use_full_value = line->use_full_value;
	const uoff_t line_offset = ctx->input->v_offset;
	const size_t len = end->len;

	line->continued = continued;
	line->continues = end->continues;
	line->no_newline = end->no_newline;
	line->crlf_newline = end->crlf_newline;
	line->use_full_value = false;
	line->eoh = false;

	if (continued) {
		line->value = msg;
		line->value_len = len;
		if (!prev_use_full_value) {
			line->full_value = NULL;
			line->full_value_len = 0;
			return;
		}

		if (prev_no_newline ||
		    (ctx->flags & MESSAGE_HEADER_PARSER_FLAG_CLEAN_ONELINE) != 0)
			;
		else if (prev_crlf && (ctx->flags & MESSAGE_HEADER_PARSER_FLAG_DROP_CR) == 0)
			buffer_append(ctx->value_buf, "\r\n", 2);
		else
			buffer_append_c(ctx->value_buf, '\n');

		size_t start = ctx->value_buf->used;
		buffer_append(ctx->value_buf, msg, len);
		// only a real fold: a piece of an over-long line may begin
		// with a tab of the value
		if ((ctx->flags & MESSAGE_HEADER_PARSER_FLAG_CLEAN_ONELINE) != 0 &&
		    !prev_no_newline && len > 0 && msg[0] == '\t')
			buffer_write(ctx->value_buf, start, " ", 1);

		line->full_value = (const unsigned char *)ctx->value_buf->data;
		line->full_value_len = ctx->value_buf->used;
		line->value = line->full_value + start;
		return;
	}

	line->name_offset = line_offset;
	str_truncate(ctx->name, 0);
	buffer_set_used_size(ctx->value_buf, 0);

	size_t name_len, value_start;
	if (len == 0) {
		// an empty line cannot be folded
		line->eoh = true;
		line->continues = false;
		name_len = value_start = 0;
	} else if (ctx->colon_pos == SIZE_MAX) {
		name_len = value_start = len;
	} else {
		value_start = ctx->colon_pos + 1;
		if (value_start < len && is_blank(msg[value_start]))
			value_start++;
		name_len = ctx->colon_pos;
		while (name_len > 0 && is_blank(msg[name_len - 1]))
			name_len--;
	}

	buffer_append(ctx->name, msg, name_len);
	str_append_c(ctx->name, '\0');
	buffer_append(ctx->name, msg + name_len, value_start - name_len);
	buffer_append(ctx->value_buf, msg + value_start, len - value_start);

	const unsigned char *name = str_data(ctx->name);
	line->name = (const char *)name;
	line->name_len = name_len;
	if (value_start > name_len) {
		line->middle = name + name_len + 1;
		line->middle_len = value_start - name_len;
	} else {
		line->middle = NULL;
		line->middle_len = 0;
	}
	line->full_value_offset = line_offset + value_start;
	line->value = (const unsigned char *)ctx->value_buf->data;
	line->value_len = len - value_start;
	line->full_value = line->value;
	line->full_value_len = line->value_len;
}

int message_parse_header_next(struct message_header_parser_ctx *ctx,
			      struct message_header_line **hdr_r)
{
	struct message_header_line *line = &ctx->line;
	struct header_line_end end;
	const unsigned char *msg;
	size_t size, scan_end, lf;
	int ret;

	*hdr_r = NULL;
	if (line->eoh)
		return -1;

	if (ctx->skip > 0) {
		i_stream_skip(ctx->input, ctx->skip);
		ctx->skip = 0;
	}

	const bool continued = line->continues;
	for (;;) {
		ret = i_stream_read_data(ctx->input, &msg, &size, ctx->scan_pos + 1);
		if (ctx->eol_pending) {
			if (size == 0 && ctx->input->stream_errno != 0)
				return -1;
			if (size == 0 && ret >= 0) {
				if (!ctx->input->eof)
					return 0;
				continue;
			}
			if (size == 0)
				msg = (const unsigned char *)"";
			end.len = end.skip = 0;
			end.continues = size > 0 && is_blank(msg[0]);
			end.no_newline = false;
			end.crlf_newline = ctx->eol_pending_crlf;
			ctx->eol_pending = false;
			break;
		}
		// While more may come, the last byte is held back so that the
		// byte after an LF is known.
		scan_end = ret >= 0 && size > 0 ? size - 1 : size;

		if (scan_end > ctx->scan_pos) {
			bool find_colon = !continued && !ctx->skip_line &&
				ctx->colon_pos == SIZE_MAX;

			lf = header_scan(ctx, find_colon, msg, scan_end);
			if (lf == scan_end) {
				ctx->scan_pos = scan_end;
				continue;
			}

			if (ctx->skip_line) {
				// the end of an over-long name's line
				header_count_lf(ctx, msg, lf);
				header_skip_bytes(ctx, lf + 1);
				ctx->skip_line = false;
				continue;
			}
			const bool crlf = lf > 0 && msg[lf - 1] == '\r';
			end.len = crlf ? lf - 1 : lf;
			if (ret == -2 && lf + 1 == size && (continued || end.len > 0)) {
				// A full buffer ends with the LF: whether the next line
				// folds into this one is not known yet.
				if (end.len > 0) {
					// the line as a piece; its line end follows as
					// an empty continuation, read with room after it
					end.skip = end.len;
					end.continues = true;
					end.no_newline = true;
					end.crlf_newline = false;
					break;
				}
				// only the line end fills the buffer: take it and
				// look at the byte after it
				header_count_lf(ctx, msg, lf);
				header_skip_bytes(ctx, lf + 1);
				ctx->eol_pending = true;
				ctx->eol_pending_crlf = crlf;
				continue;
			}
			header_count_lf(ctx, msg, lf);
			end.skip = lf + 1;
			end.continues = lf + 1 < size && is_blank(msg[lf + 1]);
			end.no_newline = false;
			end.crlf_newline = crlf;
			break;
		}

		if (ret == 0) {
			if (!ctx->input->eof)
				return 0;
			// the end came with the bytes just read: read once more
			continue;
		}
		if (ret == -1) {
			if (ctx->input->stream_errno != 0)
				return -1;
			if (size == 0 && continued) {
				// the input ended right after a piece of an
				// over-long line: an empty last piece ends its field
				msg = (const unsigned char *)"";
				end.len = end.skip = 0;
				end.continues = false;
				end.no_newline = true;
				end.crlf_newline = false;
				break;
			}
			if (size == 0)
				return -1;
			if (ctx->skip_line) {
				header_skip_bytes(ctx, size);
				ctx->skip_line = false;
				return -1;
			}
			end.len = end.skip = size;
			end.continues = false;
			end.no_newline = true;
			end.crlf_newline = false;
			break;
		}

		// the buffer is full without an LF
		i_assert(ret == -2);
		if (ctx->skip_line || (!continued && ctx->colon_pos == SIZE_MAX)) {
			// The name does not fit: skip the line. A final CR stays
			// so that a CR LF across the cut is still seen.
			size_t n = size > 1 && msg[size - 1] == '\r' ? size - 1 : size;

			header_skip_bytes(ctx, n);
			ctx->skip_line = true;
			continue;
		}

		// A chunk of an over-long line, cut before its last blank after
		// the colon (after the first byte of a continuation); without one
		// the whole buffer less a final CR. The blank right after the
		// colon is not a cut: it is skipped as part of the middle, and a
		// cut there would move it into the value.
		size_t lower = continued ? 0 : ctx->colon_pos + 1;
		size_t cut = size - 1;
		while (cut > lower && !is_blank(msg[cut]))
			cut--;
		if (cut > lower)
			end.len = cut;
		else if (size > 1 && msg[size - 1] == '\r')
			end.len = size - 1;
		else
			end.len = size;
		end.skip = end.len;
		end.continues = true;
		end.no_newline = true;
		end.crlf_newline = false;
		break;
	}

	header_build_line(ctx, msg, continued, &end);
	header_count_bytes(ctx, end.skip);
	ctx->skip = end.skip;
	ctx->scan_pos = 0;
	ctx->colon_pos = SIZE_MAX;
	*hdr_r = line;
	return 1;
}

void message_parse_header(struct istream *input, struct message_size *hdr_size,
			  enum message_header_parser_flags flags,
			  message_header_callback_t *callback, void *context)
{
	struct message_header_parser_ctx *ctx;
	struct message_header_line *hdr;
	int ret;

	ctx = message_parse_header_init(input, hdr_size, flags);
	while ((ret = message_parse_header_next(ctx, &hdr)) > 0)
		callback(hdr, context);
	i_assert(ret != 0);
	message_parse_header_deinit(&ctx);
	callback(NULL, context);
}
