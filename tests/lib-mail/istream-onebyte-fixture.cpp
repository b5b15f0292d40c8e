// Test helper: an input stream over caller memory that adds one byte per read.
// Optionally non-blocking (answers 0 before every byte) and with a bounded buffer.
#include "lib.h"
#include "istream-private.h"
#include "istream-onebyte-fixture.h"

// Feeds a caller's memory into the stream buffer one byte per read, so that code reading from it
// meets its input cut at every position. The create function hooks read, seek and destroy into the
// private stream. The data is not copied and must outlive the stream.
struct onebyte_istream {
	struct istream_private istream;

	const unsigned char *data;
	size_t size;
	// the next source byte to add
	size_t offset;
	bool pause, paused;
};

static ssize_t onebyte_istream_read(struct istream_private *stream)
{
	struct onebyte_istream *ostream = (struct onebyte_istream *)stream;

	if (ostream->offset >= ostream->size) {
		stream->istream.eof = true;
		return -1;
	}
	// With pause set, "ab" reads as 0, 1, 0, 1, -1; the end is checked first, so no 0 precedes it.
	if (ostream->pause && !ostream->paused) {
		ostream->paused = true;
		return 0;
	}
	// A full buffer leaves paused and offset untouched, so the retry adds the same byte without
	// another 0.
	if (!i_stream_get_buffer_space(stream, 1, NULL))
		return -2;

	ostream->paused = false;
	stream->w_buffer[stream->pos++] = ostream->data[ostream->offset++];
	return 1;
}

static void onebyte_istream_seek(struct istream_private *stream, uoff_t v_offset,
				 bool mark ATTR_UNUSED)
{
	struct onebyte_istream *ostream = (struct onebyte_istream *)stream;

	stream->skip = stream->pos = 0;
	stream->istream.v_offset = v_offset;
	// A position past the end is clamped to size, so the next read reports the end.
	ostream->offset = v_offset < ostream->size ? (size_t)v_offset : ostream->size;
}

static void onebyte_istream_destroy(struct iostream_private *stream)
{
	struct istream_private *_stream = (struct istream_private *)stream;

	i_free(_stream->w_buffer);
}

struct istream *test_istream_onebyte_create(const void *data, size_t size,
					    size_t max_buffer_size, bool pause)
{
	struct onebyte_istream *ostream = i_new(struct onebyte_istream, 1);

	ostream->data = (const unsigned char *)data;
	ostream->size = size;
	ostream->pause = pause;
	ostream->istream.max_buffer_size = max_buffer_size;
	ostream->istream.iostream.destroy = onebyte_istream_destroy;
	ostream->istream.read = onebyte_istream_read;
	ostream->istream.seek = onebyte_istream_seek;
	ostream->istream.istream.blocking = !pause;
	ostream->istream.istream.seekable = true;
	return i_stream_create(&ostream->istream, NULL, -1);
}
