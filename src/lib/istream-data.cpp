// Input streams over caller memory: the bytes are shown in place, never copied.
// The whole block is available at once; a position past its end leaves nothing to read.
#include "lib.h"
#include "istream-private.h"

static ssize_t i_stream_data_read(struct istream_private *stream)
{
	stream->istream.eof = true;
	return -1;
}

static void i_stream_data_seek(struct istream_private *stream, uoff_t v_offset,
			       bool mark ATTR_UNUSED)
{
	// skip stays within the data so that nothing beyond it is ever shown
	stream->skip = v_offset < stream->pos ? (size_t)v_offset : stream->pos;
	stream->istream.v_offset = v_offset;
}

struct istream *i_stream_create_from_data(const void *data, size_t size)
{
	struct istream_private *stream = i_new(struct istream_private, 1);

	stream->buffer = (const unsigned char *)data;
	stream->pos = size;
	stream->read = i_stream_data_read;
	stream->seek = i_stream_data_seek;
	stream->istream.blocking = true;
	stream->istream.seekable = true;
	(void)i_stream_create(stream, NULL, -1);
	stream->statbuf.st_size = size;
	return &stream->istream;
}
