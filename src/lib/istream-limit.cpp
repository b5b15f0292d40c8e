// A window over another input stream: from its current offset for at most a given number of bytes.
// The window shows the parent's buffer without copying and leaves the parent where its reader stopped.
#include "lib.h"
#include "istream-private.h"
#include "istream-limit.h"

// Lets a reader see part of a parent stream by pointing its own buffer at the parent's unread
// bytes. A read first brings the parent to the matching offset, then takes what the parent already
// holds or reads more, and cuts the result at the window's end. Parent and window share that
// buffer, so every read fetches the pointer anew. Seeking changes this stream's position alone;
// the parent follows at the next read or at destruction.
struct limit_istream {
	struct istream_private istream;

	// Length counted from the window's start, so it is compared with our v_offset, not the
	// parent's.
	uoff_t v_size;
};

static void i_stream_limit_destroy(struct iostream_private *stream)
{
	struct istream_private *_stream = (struct istream_private *)stream;
	uoff_t v_offset = _stream->parent_start_offset + _stream->istream.v_offset;

	// the parent's reader goes on where ours stopped
	if (_stream->parent->seekable || v_offset > _stream->parent->v_offset)
		i_stream_seek(_stream->parent, v_offset);
	i_stream_unref(&_stream->parent);
}

static ssize_t i_stream_limit_read(struct istream_private *stream)
{
	struct limit_istream *lstream = (struct limit_istream *)stream;
	struct istream *parent = stream->parent;
	ssize_t ret = 0;
	bool parent_read = false;
	size_t n;

	if (stream->istream.v_offset + (stream->pos - stream->skip) >= lstream->v_size) {
		stream->istream.eof = true;
		return -1;
	}

	if (parent->v_offset != stream->parent_start_offset + stream->istream.v_offset)
		i_stream_seek(parent, stream->parent_start_offset + stream->istream.v_offset);
	// the parent's unread bytes now start at our v_offset
	stream->pos -= stream->skip;
	// From here pos counts the bytes already shown, and only bytes past it are new.
	stream->skip = 0;

	stream->buffer = i_stream_get_data(parent, &n);
	if (n <= stream->pos) {
		ret = i_stream_read(parent);
		// The parent is full of bytes our reader has not taken yet; it must skip some first.
		if (ret == -2)
			return -2;
		parent_read = true;
		stream->istream.stream_errno = parent->stream_errno;
		stream->istream.eof = parent->eof;
		stream->buffer = i_stream_get_data(parent, &n);
	}

	if (lstream->v_size != (uoff_t)-1) {
		uoff_t left = lstream->v_size - stream->istream.v_offset;
		// With v_size 10 and v_offset 4, left is 6: if the parent holds 8 bytes, 6 are shown. The
		// end is flagged together with these last bytes, and the next call returns -1.
		if (n >= left) {
			n = left;
			stream->istream.eof = true;
		}
	}

	if (n > stream->pos) {
		ret = n - stream->pos;
		stream->pos = n;
		return ret;
	}
	// pos must not exceed what the newly fetched buffer holds.
	stream->pos = n;
	if (!parent_read || ret == 0)
		return 0;
	i_assert(stream->istream.eof || stream->istream.stream_errno != 0);
	return -1;
}

static void i_stream_limit_seek(struct istream_private *stream, uoff_t v_offset,
				bool mark ATTR_UNUSED)
{
	struct limit_istream *lstream = (struct limit_istream *)stream;

	// Seeking exactly to the end is allowed; the next read then reports eof.
	i_assert(v_offset <= lstream->v_size);
	stream->istream.v_offset = v_offset;
	stream->skip = stream->pos = 0;
}

static const struct stat *
i_stream_limit_stat(struct istream_private *stream, bool exact)
{
	struct limit_istream *lstream = (struct limit_istream *)stream;

	if (i_stream_parent_stat(stream, exact) == NULL)
		return NULL;
	if (lstream->v_size != (uoff_t)-1)
		stream->statbuf.st_size = lstream->v_size;
	return &stream->statbuf;
}

struct istream *i_stream_create_limit(struct istream *input, uoff_t v_size)
{
	struct limit_istream *lstream = i_new(struct limit_istream, 1);

	lstream->v_size = v_size;
	lstream->istream.max_buffer_size = input->real_stream->max_buffer_size;
	lstream->istream.iostream.destroy = i_stream_limit_destroy;
	lstream->istream.iostream.set_max_buffer_size = i_stream_parent_set_max_buffer_size;
	lstream->istream.read = i_stream_limit_read;
	lstream->istream.seek = i_stream_limit_seek;
	lstream->istream.stat = i_stream_limit_stat;
	lstream->istream.istream.blocking = input->blocking;
	lstream->istream.istream.seekable = input->seekable;

	// This reference keeps the parent, and so the shown bytes, alive until destroy drops it.
	i_stream_ref(input);
	return i_stream_create(&lstream->istream, input, i_stream_get_fd(input));
}
