// Newline converters: CR LF to LF, or a lone LF to CR LF, into an own buffer.
// Every byte counted in a read's result is in the buffer; a pair split by a full buffer waits.
#include "lib.h"
#include "istream-private.h"
#include "istream-crlf.h"

struct crlf_istream {
	struct istream_private istream;

	// LF mode: a CR consumed from the parent and not written yet
	bool pending_cr:1;
	// CRLF mode: the last byte written was a CR
	bool last_cr:1;
};

static void i_stream_crlf_destroy(struct iostream_private *stream)
{
	struct istream_private *_stream = (struct istream_private *)stream;

	p_free(system_pool, _stream->w_buffer);
	i_stream_unref(&_stream->parent);
}

// Gets parent bytes and room for them. 1 when both are there, else the
// read result to return.
static ssize_t i_stream_crlf_read_common(struct istream_private *stream)
{
	struct istream *parent = stream->parent;
	size_t size;

	(void)i_stream_get_data(parent, &size);
	if (size == 0) {
		ssize_t ret = i_stream_read(parent);
		if (ret <= 0 && (ret != -2 || stream->skip == 0)) {
			stream->istream.stream_errno = parent->stream_errno;
			stream->istream.eof = parent->eof;
			return ret;
		}
		(void)i_stream_get_data(parent, &size);
	}
	if (!i_stream_get_buffer_space(stream, size, NULL))
		return -2;
	return 1;
}

static ssize_t i_stream_crlf_read_lf(struct istream_private *stream)
{
	struct crlf_istream *cstream = (struct crlf_istream *)stream;
	const unsigned char *data;
	size_t size, i, dest;

	do {
		ssize_t ret = i_stream_crlf_read_common(stream);
		if (ret <= 0)
			return ret;

		data = i_stream_get_data(stream->parent, &size);
		dest = stream->pos;
		i = 0;
		if (cstream->pending_cr) {
			cstream->pending_cr = false;
			if (data[0] != '\n')
				stream->w_buffer[dest++] = '\r';
		}
		// Runs without a CR are copied whole; a CR is dropped before an LF only.
		while (i < size && dest < stream->buffer_size) {
			size_t n = I_MIN(size - i, stream->buffer_size - dest);
			const unsigned char *cr =
				(const unsigned char *)memchr(data + i, '\r', n);
			size_t run = cr == NULL ? n : (size_t)(cr - (data + i));

			memcpy(stream->w_buffer + dest, data + i, run);
			dest += run;
			i += run;
			if (cr == NULL)
				break;
			if (i + 1 == size) {
				// the next byte decides
				cstream->pending_cr = true;
				i++;
				break;
			}
			if (data[i + 1] != '\n')
				stream->w_buffer[dest++] = '\r';
			i++;
		}
		i_stream_skip(stream->parent, i);
		// only a held CR was consumed: read on
	} while (dest == stream->pos);

	ssize_t ret = dest - stream->pos;
	stream->pos = dest;
	return ret;
}

static ssize_t i_stream_crlf_read_crlf(struct istream_private *stream)
{
	struct crlf_istream *cstream = (struct crlf_istream *)stream;
	const unsigned char *data;
	size_t size, i, dest;

	ssize_t ret = i_stream_crlf_read_common(stream);
	if (ret <= 0)
		return ret;

	data = i_stream_get_data(stream->parent, &size);
	dest = stream->pos;
	// Runs without an LF are copied whole; an LF gets a CR unless one came before it.
	i = 0;
	while (i < size && dest < stream->buffer_size) {
		size_t n = I_MIN(size - i, stream->buffer_size - dest);
		const unsigned char *lf = (const unsigned char *)memchr(data + i, '\n', n);
		size_t run = lf == NULL ? n : (size_t)(lf - (data + i));

		if (run > 0) {
			memcpy(stream->w_buffer + dest, data + i, run);
			cstream->last_cr = data[i + run - 1] == '\r';
			dest += run;
			i += run;
		}
		if (lf == NULL)
			break;
		if (!cstream->last_cr) {
			stream->w_buffer[dest++] = '\r';
			cstream->last_cr = true;
			// the LF waits for room
			if (dest == stream->buffer_size)
				break;
		}
		stream->w_buffer[dest++] = '\n';
		cstream->last_cr = false;
		i++;
	}
	i_stream_skip(stream->parent, i);

	ret = dest - stream->pos;
	stream->pos = dest;
	return ret;
}

static void i_stream_crlf_seek(struct istream_private *stream, uoff_t v_offset,
			       bool mark ATTR_UNUSED)
{
	if (v_offset < stream->istream.v_offset)
		i_fatal("crlf-istream: seeking unsupported currently");
	i_stream_seek_forward_by_reading(stream, v_offset);
}

static struct istream *i_stream_create_crlf_full(struct istream *input, bool crlf)
{
	struct crlf_istream *cstream = i_new(struct crlf_istream, 1);

	cstream->istream.max_buffer_size = input->real_stream->max_buffer_size;
	cstream->istream.iostream.destroy = i_stream_crlf_destroy;
	cstream->istream.iostream.set_max_buffer_size = i_stream_parent_set_max_buffer_size;
	cstream->istream.read = crlf ? i_stream_crlf_read_crlf : i_stream_crlf_read_lf;
	cstream->istream.seek = i_stream_crlf_seek;
	cstream->istream.stat = i_stream_parent_stat;
	cstream->istream.istream.blocking = input->blocking;
	cstream->istream.istream.seekable = false;

	i_stream_ref(input);
	return i_stream_create(&cstream->istream, input, i_stream_get_fd(input));
}

struct istream *i_stream_create_lf(struct istream *input)
{
	return i_stream_create_crlf_full(input, false);
}

struct istream *i_stream_create_crlf(struct istream *input)
{
	return i_stream_create_crlf_full(input, true);
}
