// An input stream of a message with its header rewritten: chosen fields only, or all but them.
// The callback sees every line once; a header produced again after a seek gives the same bytes.
#include "lib.h"
#include "array.h"
#include "buffer.h"
#include "istream-private.h"
#include "message-header-parser.h"
#include "message-size.h"
#include "istream-header-filter.h"

// Body bytes copied behind unread header bytes per read.
#define BODY_APPEND_MAX 8192

struct header_filter_istream {
	struct istream_private istream;
	pool_t pool;

	struct message_header_parser_ctx *hdr_ctx;

	const char **headers;
	unsigned int headers_count;

	header_filter_callback *callback;
	void *context;

	buffer_t *hdr_buf;
	// once the header was produced: physical_size is where the body
	// begins in the parent (counted from the parent start offset),
	// virtual_size where it begins in this stream
	struct message_size header_size;
	// produced bytes still to discard after a seek into the header
	uoff_t skip_count;

	unsigned int cur_line, parsed_lines;
	// lines whose verdict the callback changed, ascending
	ARRAY(unsigned int) match_change_lines;

	bool header_read:1;
	bool seen_eoh:1;
	bool header_parsed:1;
	bool exclude:1;
	bool crlf:1;
	bool hide_body:1;
	bool add_missing_eoh:1;
	// the buffer is the parent's: body data passed through
	bool passthrough:1;
};

static void i_stream_header_filter_destroy(struct iostream_private *stream)
{
	struct header_filter_istream *mstream = (struct header_filter_istream *)stream;

	if (mstream->hdr_ctx != NULL)
		message_parse_header_deinit(&mstream->hdr_ctx);
	i_stream_unref(&mstream->istream.parent);
	if (array_is_created(&mstream->match_change_lines))
		array_free(&mstream->match_change_lines);
	pool_unref(&mstream->pool);
}

static void i_stream_header_filter_set_max_buffer_size(struct iostream_private *stream,
							size_t max_size)
{
	struct header_filter_istream *mstream = (struct header_filter_istream *)stream;

	mstream->istream.max_buffer_size = max_size;
	i_stream_set_max_buffer_size(mstream->istream.parent, max_size);
}

// Drops what the reader consumed from the front of the header buffer.
static void header_buf_compress(struct header_filter_istream *mstream)
{
	struct istream_private *stream = &mstream->istream;

	if (stream->skip > 0) {
		buffer_delete(mstream->hdr_buf, 0, stream->skip);
		stream->pos -= stream->skip;
		stream->skip = 0;
	}
	stream->buffer = (const unsigned char *)mstream->hdr_buf->data;
}

static bool header_buf_full(const struct header_filter_istream *mstream)
{
	const struct istream_private *stream = &mstream->istream;

	return stream->max_buffer_size > 0 &&
		stream->pos - stream->skip >= stream->max_buffer_size;
}

static void add_line_end(struct header_filter_istream *mstream)
{
	if (mstream->crlf)
		buffer_append(mstream->hdr_buf, "\r\n", 2);
	else
		buffer_append_c(mstream->hdr_buf, '\n');
}

static int bsearch_uint_cmp(const void *key, const void *member)
{
	unsigned int a = *(const unsigned int *)key, b = *(const unsigned int *)member;

	return a < b ? -1 : (a > b ? 1 : 0);
}

static bool line_verdict_changed(const struct header_filter_istream *mstream,
				 unsigned int line)
{
	const unsigned int *lines;
	unsigned int count;

	if (!array_is_created(&mstream->match_change_lines))
		return false;
	lines = array_get(&mstream->match_change_lines, &count);
	return bsearch(&line, lines, count, sizeof(*lines), bsearch_uint_cmp) != NULL;
}

// The callback decides a line the first time it is produced; later
// productions replay its decision.
static void line_decide(struct header_filter_istream *mstream,
			struct message_header_line *hdr, bool *matched)
{
	if (mstream->callback == NULL)
		return;
	if (mstream->cur_line > mstream->parsed_lines) {
		bool orig = *matched;

		mstream->callback(hdr, matched, mstream->context);
		mstream->parsed_lines = mstream->cur_line;
		if (*matched != orig) {
			if (!array_is_created(&mstream->match_change_lines))
				array_create(&mstream->match_change_lines, default_pool, 8);
			array_append(&mstream->match_change_lines, &mstream->cur_line, 1);
		}
	} else if (line_verdict_changed(mstream, mstream->cur_line)) {
		*matched = !*matched;
	}
}

// Discards what an earlier seek skips of the bytes produced from start on;
// false when nothing of them is left.
static bool header_skip_produced(struct header_filter_istream *mstream, size_t start)
{
	struct istream_private *stream = &mstream->istream;
	size_t len = mstream->hdr_buf->used - start;

	if (mstream->skip_count >= len) {
		mstream->skip_count -= len;
		buffer_set_used_size(mstream->hdr_buf, start);
		return false;
	}
	// only the start of a production is skipped, nothing is unread then
	stream->skip += mstream->skip_count;
	mstream->skip_count = 0;
	return true;
}

// Appends a kept line; false when it went entirely to the skipping.
static bool header_add_line(struct header_filter_istream *mstream,
			    const struct message_header_line *hdr)
{
	size_t start = mstream->hdr_buf->used;

	if (hdr->eoh)
		add_line_end(mstream);
	else {
		if (!hdr->continued) {
			buffer_append(mstream->hdr_buf, hdr->name, hdr->name_len);
			buffer_append(mstream->hdr_buf, hdr->middle, hdr->middle_len);
		}
		buffer_append(mstream->hdr_buf, hdr->value, hdr->value_len);
		if (!hdr->no_newline)
			add_line_end(mstream);
	}
	return header_skip_produced(mstream, start);
}

static void header_finish(struct header_filter_istream *mstream)
{
	struct istream_private *stream = &mstream->istream;
	bool matched = true;

	if (mstream->add_missing_eoh && !mstream->seen_eoh) {
		size_t start = mstream->hdr_buf->used;

		add_line_end(mstream);
		(void)header_skip_produced(mstream, start);
	}
	message_parse_header_deinit(&mstream->hdr_ctx);
	if (!mstream->header_parsed && mstream->callback != NULL)
		mstream->callback(NULL, &matched, mstream->context);

	stream->buffer = (const unsigned char *)mstream->hdr_buf->data;
	stream->pos = mstream->hdr_buf->used;

	mstream->header_read = true;
	mstream->header_parsed = true;
	mstream->header_size.physical_size =
		stream->parent->v_offset - stream->parent_start_offset;
	// bytes still skipped lie past the header end
	mstream->header_size.virtual_size = stream->istream.v_offset +
		(stream->pos - stream->skip) - mstream->skip_count;
	mstream->skip_count = 0;
}

// Produces header lines until one is kept. Bytes added, 0 when a
// non-blocking parent has nothing yet, -1 on an error or when the header
// ended without adding anything.
static ssize_t read_header(struct header_filter_istream *mstream)
{
	struct istream_private *stream = &mstream->istream;
	struct message_header_line *hdr;
	size_t old_avail;
	int ret;

	header_buf_compress(mstream);
	if (header_buf_full(mstream))
		return -2;
	old_avail = stream->pos - stream->skip;

	if (mstream->hdr_ctx == NULL)
		mstream->hdr_ctx = message_parse_header_init(stream->parent, NULL,
							     (enum message_header_parser_flags)0);
	for (;;) {
		ret = message_parse_header_next(mstream->hdr_ctx, &hdr);
		if (ret == 0)
			break;
		if (ret < 0) {
			if (stream->parent->stream_errno != 0) {
				stream->istream.stream_errno = stream->parent->stream_errno;
				stream->istream.eof = true;
				return -1;
			}
			header_finish(mstream);
			break;
		}

		bool matched;
		mstream->cur_line++;
		if (hdr->eoh) {
			mstream->seen_eoh = true;
			matched = true;
			line_decide(mstream, hdr, &matched);
			if (!matched)
				continue;
		} else {
			matched = mstream->headers_count > 0 &&
				bsearch(hdr->name, mstream->headers,
					mstream->headers_count, sizeof(const char *),
					bsearch_strcasecmp) != NULL;
			line_decide(mstream, hdr, &matched);
			if (matched == mstream->exclude)
				continue;
		}
		if (header_add_line(mstream, hdr))
			break;
	}

	stream->buffer = (const unsigned char *)mstream->hdr_buf->data;
	stream->pos = mstream->hdr_buf->used;
	if (stream->pos - stream->skip > old_avail)
		return (stream->pos - stream->skip) - old_avail;
	if (ret == 0)
		return 0;
	return -1;
}

// The parent's result and state become ours.
static ssize_t parent_read(struct istream_private *stream)
{
	ssize_t ret = i_stream_read(stream->parent);

	stream->istream.stream_errno = stream->parent->stream_errno;
	stream->istream.eof = stream->parent->eof;
	return ret;
}

static ssize_t read_body(struct header_filter_istream *mstream)
{
	struct istream_private *stream = &mstream->istream;
	struct istream *parent = stream->parent;
	const unsigned char *data;
	size_t size;
	ssize_t ret = 0;

	if (mstream->hide_body) {
		stream->istream.eof = true;
		return -1;
	}

	if (!mstream->passthrough) {
		if (stream->skip < stream->pos) {
			// unread header bytes: the body goes behind them
			header_buf_compress(mstream);
			if (header_buf_full(mstream))
				return -2;
			data = i_stream_get_data(parent, &size);
			if (size == 0) {
				if ((ret = parent_read(stream)) <= 0)
					return ret;
				data = i_stream_get_data(parent, &size);
			}
			// a bounded amount: the reader goes on from the parent's
			// buffer once it has caught up
			if (size > BODY_APPEND_MAX)
				size = BODY_APPEND_MAX;
			buffer_append(mstream->hdr_buf, data, size);
			i_stream_skip(parent, size);
			stream->buffer = (const unsigned char *)mstream->hdr_buf->data;
			stream->pos = mstream->hdr_buf->used;
			return size;
		}
		mstream->passthrough = true;
		stream->skip = stream->pos = 0;
	}

	uoff_t parent_offset = stream->parent_start_offset +
		mstream->header_size.physical_size +
		(stream->istream.v_offset - mstream->header_size.virtual_size);
	if (parent->v_offset != parent_offset)
		i_stream_seek(parent, parent_offset);
	// our unread bytes now start the parent's
	stream->pos -= stream->skip;
	stream->skip = 0;

	stream->buffer = i_stream_get_data(parent, &size);
	if (size <= stream->pos) {
		ret = parent_read(stream);
		if (ret == -2)
			return -2;
		stream->buffer = i_stream_get_data(parent, &size);
	}
	if (size > stream->pos) {
		ret = size - stream->pos;
		stream->pos = size;
		return ret;
	}
	stream->pos = size;
	return ret < 0 ? -1 : 0;
}

static ssize_t i_stream_header_filter_read(struct istream_private *stream)
{
	struct header_filter_istream *mstream = (struct header_filter_istream *)stream;

	if (!mstream->header_read) {
		ssize_t ret = read_header(mstream);
		// a header end that added nothing goes on with the body
		if (ret != -1 || !mstream->header_read)
			return ret;
	}
	return read_body(mstream);
}

// Produces the rest of the header once, so that its sizes are known.
static bool header_produce_all(struct header_filter_istream *mstream)
{
	struct istream_private *stream = &mstream->istream;

	while (!mstream->header_read) {
		// discarded as if read, so the header's length comes out right
		stream->istream.v_offset += stream->pos - stream->skip;
		stream->skip = stream->pos;
		if (read_header(mstream) <= 0 && !mstream->header_read)
			return false;
	}
	return true;
}

static void i_stream_header_filter_seek(struct istream_private *stream,
					uoff_t v_offset, bool mark ATTR_UNUSED)
{
	struct header_filter_istream *mstream = (struct header_filter_istream *)stream;

	if (!mstream->header_parsed)
		(void)header_produce_all(mstream);

	buffer_set_used_size(mstream->hdr_buf, 0);
	stream->skip = stream->pos = 0;
	stream->buffer = (const unsigned char *)mstream->hdr_buf->data;
	if (mstream->hdr_ctx != NULL)
		message_parse_header_deinit(&mstream->hdr_ctx);
	stream->istream.v_offset = v_offset;

	if (mstream->header_parsed && v_offset >= mstream->header_size.virtual_size) {
		mstream->header_read = true;
		mstream->passthrough = true;
		i_stream_seek(stream->parent, stream->parent_start_offset +
			      mstream->header_size.physical_size +
			      (v_offset - mstream->header_size.virtual_size));
		return;
	}

	// the header again from its start, its first v_offset bytes discarded
	i_stream_seek(stream->parent, stream->parent_start_offset);
	mstream->header_read = false;
	mstream->seen_eoh = false;
	mstream->passthrough = false;
	mstream->skip_count = v_offset;
	mstream->cur_line = 0;
}

static void i_stream_header_filter_sync(struct istream_private *stream ATTR_UNUSED)
{
	i_panic("istream-header-filter sync() not implemented");
}

static const struct stat *
i_stream_header_filter_stat(struct istream_private *stream, bool exact)
{
	struct header_filter_istream *mstream = (struct header_filter_istream *)stream;
	const struct stat *st = i_stream_stat(stream->parent, exact);

	if (st == NULL) {
		stream->istream.stream_errno = stream->parent->stream_errno;
		return NULL;
	}
	stream->statbuf = *st;
	if (!exact || st->st_size < 0)
		return &stream->statbuf;

	if (!mstream->header_parsed) {
		// producing the header moves the parent; only a seekable one
		// can give the reader its bytes again
		if (!stream->istream.seekable) {
			stream->statbuf.st_size = -1;
			return &stream->statbuf;
		}
		i_stream_header_filter_seek(stream, stream->istream.v_offset, false);
		if (!mstream->header_parsed) {
			stream->statbuf.st_size = -1;
			return &stream->statbuf;
		}
	}
	stream->statbuf.st_size = st->st_size - stream->parent_start_offset -
		mstream->header_size.physical_size + mstream->header_size.virtual_size;
	if (mstream->hide_body)
		stream->statbuf.st_size = mstream->header_size.virtual_size;
	return &stream->statbuf;
}

struct istream *
i_stream_create_header_filter(struct istream *input,
			      enum header_filter_flags flags,
			      const char *const *headers,
			      unsigned int headers_count,
			      header_filter_callback *callback, void *context)
{
	struct header_filter_istream *mstream;

	i_assert((flags & (HEADER_FILTER_INCLUDE | HEADER_FILTER_EXCLUDE)) != 0);

	mstream = i_new(struct header_filter_istream, 1);
	mstream->pool = pool_alloconly_create("GROWING-header filter stream", 4096);
	mstream->istream.max_buffer_size = input->real_stream->max_buffer_size;

	if (headers_count > 0)
		mstream->headers = p_new(mstream->pool, const char *, headers_count);
	for (unsigned int i = 0; i < headers_count; i++)
		mstream->headers[i] = p_strdup(mstream->pool, headers[i]);
	mstream->headers_count = headers_count;
	mstream->callback = callback;
	mstream->context = context;
	mstream->hdr_buf = buffer_create_dynamic(mstream->pool, 1024);

	mstream->exclude = (flags & HEADER_FILTER_EXCLUDE) != 0;
	mstream->crlf = (flags & HEADER_FILTER_NO_CR) == 0;
	mstream->hide_body = (flags & HEADER_FILTER_HIDE_BODY) != 0;
	mstream->add_missing_eoh = (flags & HEADER_FILTER_ADD_MISSING_EOH) != 0;

	mstream->istream.iostream.destroy = i_stream_header_filter_destroy;
	mstream->istream.iostream.set_max_buffer_size =
		i_stream_header_filter_set_max_buffer_size;
	mstream->istream.read = i_stream_header_filter_read;
	mstream->istream.seek = i_stream_header_filter_seek;
	mstream->istream.sync = i_stream_header_filter_sync;
	mstream->istream.stat = i_stream_header_filter_stat;
	mstream->istream.istream.blocking = input->blocking;
	mstream->istream.istream.seekable = input->seekable;

	i_stream_ref(input);
	(void)i_stream_create(&mstream->istream, input, -1);
	mstream->istream.buffer = (const unsigned char *)mstream->hdr_buf->data;
	return &mstream->istream.istream;
}
