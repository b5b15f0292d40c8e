// Buffered, reference-counted output streams: the public operations every writer uses.
// Failures come back as -1 with the errno in stream_errno; a closed stream fails every operation.
#include "lib.h"
#include "istream.h"
#include "ostream-private.h"

// Forwards operations on the public ostream to the slots of the ostream_private that real_stream
// points to. Flush, seek and sendv refuse a closed stream, clear stream_errno, call the slot and,
// when it returns a negative value, copy the errno it left into last_failed_errno. Reference
// counting, closing and the buffer limit go through the embedded iostream part instead. A kind's
// record has to pass through o_stream_create first, which sets real_stream.
void o_stream_ref(struct ostream *stream)
{
	io_stream_ref(&stream->real_stream->iostream);
}

void o_stream_unref(struct ostream **stream)
{
	io_stream_unref(&(*stream)->real_stream->iostream);
	*stream = NULL;
}

// Closing first means the stream is shut even when other references remain; their holders then
// find the closed flag set.
void o_stream_destroy(struct ostream **stream)
{
	o_stream_close(*stream);
	o_stream_unref(stream);
}

void o_stream_close(struct ostream *stream)
{
	io_stream_close(&stream->real_stream->iostream);
	stream->closed = true;
}

void o_stream_set_flush_callback(struct ostream *stream,
				 stream_flush_callback_t *callback,
				 void *context)
{
	stream->real_stream->callback = callback;
	stream->real_stream->context = context;
}

void o_stream_unset_flush_callback(struct ostream *stream)
{
	o_stream_set_flush_callback(stream, NULL, NULL);
}

void o_stream_set_max_buffer_size(struct ostream *stream, size_t max_size)
{
	io_stream_set_max_buffer_size(&stream->real_stream->iostream, max_size);
}

void o_stream_cork(struct ostream *stream)
{
	if (unlikely(stream->closed))
		return;
	stream->real_stream->cork(stream->real_stream, true);
}

void o_stream_uncork(struct ostream *stream)
{
	if (unlikely(stream->closed))
		return;
	stream->real_stream->cork(stream->real_stream, false);
}

// A failing slot must say why; the errno is kept past later operations.
static void o_stream_failed(struct ostream *stream)
{
	i_assert(stream->stream_errno != 0);
	stream->last_failed_errno = stream->stream_errno;
}

int o_stream_flush(struct ostream *stream)
{
	if (unlikely(stream->closed))
		return -1;

	// A leftover errno would let the assertion in o_stream_failed pass for a slot that failed
	// without giving its reason.
	stream->stream_errno = 0;
	int ret = stream->real_stream->flush(stream->real_stream);
	if (unlikely(ret < 0)) {
		o_stream_failed(stream);
		return -1;
	}
	// 0 is passed on as it is, so the caller can tell remaining bytes from a finished flush.
	return ret;
}

void o_stream_set_flush_pending(struct ostream *stream, bool set)
{
	if (unlikely(stream->closed))
		return;
	stream->real_stream->flush_pending(stream->real_stream, set);
}

size_t o_stream_get_buffer_used_size(const struct ostream *stream)
{
	return stream->real_stream->get_used_size(stream->real_stream);
}

int o_stream_seek(struct ostream *stream, uoff_t offset)
{
	if (unlikely(stream->closed))
		return -1;

	stream->stream_errno = 0;
	if (unlikely(stream->real_stream->seek(stream->real_stream, offset) < 0)) {
		o_stream_failed(stream);
		return -1;
	}
	// A slot result that is not negative becomes 1 here, whatever its value.
	return 1;
}

ssize_t o_stream_send(struct ostream *stream, const void *data, size_t size)
{
	struct const_iovec iov;

	iov.iov_base = data;
	iov.iov_len = size;
	return o_stream_sendv(stream, &iov, 1);
}

ssize_t o_stream_sendv(struct ostream *stream, const struct const_iovec *iov,
		       unsigned int iov_count)
{
	if (unlikely(stream->closed))
		return -1;

	stream->stream_errno = 0;
	size_t total_size = 0;
	for (unsigned int i = 0; i < iov_count; i++)
		total_size += iov[i].iov_len;
	// An empty send succeeds without reaching the slot, also when iov_count is 0.
	if (total_size == 0)
		return 0;

	ssize_t ret = stream->real_stream->sendv(stream->real_stream,
						 iov, iov_count);
	if (unlikely(ret < 0)) {
		o_stream_failed(stream);
		return -1;
	}
	// ret is not negative here, so the cast keeps its value. With vectors of 10 and 20 bytes and
	// 25 accepted, 25 differs from 30 and overflow is set; a later complete send does not clear
	// it.
	if ((size_t)ret != total_size)
		stream->overflow = true;
	return ret;
}

ssize_t o_stream_send_str(struct ostream *stream, const char *str)
{
	return o_stream_send(stream, str, strlen(str));
}

off_t o_stream_send_istream(struct ostream *outstream,
			    struct istream *instream)
{
	if (unlikely(outstream->closed || instream->closed))
		return -1;

	outstream->stream_errno = 0;
	off_t ret = outstream->real_stream->send_istream(outstream->real_stream,
							 instream);
	if (unlikely(ret < 0))
		errno = outstream->stream_errno;
	return ret;
}

struct ostream *o_stream_create(struct ostream_private *_stream)
{
	// The returned ostream lies inside the kind's record, and this pointer is the way back from it
	// to the slots.
	_stream->ostream.real_stream = _stream;
	io_stream_init(&_stream->iostream);
	return &_stream->ostream;
}
