// Input streams over file descriptors: positioned reads for regular files, plain reads otherwise.
// A signal never cuts a read short; descriptors that cannot seek move forward only.
#include "lib.h"
#include "istream-private.h"

// The room a read asks for, within the stream's limit: the first read asks for little, as many
// readers want only a header; each read asks for twice as much up to the block size, so a large
// file is read in few calls, and a buffer grows this far only while its reader keeps up.
#define FILE_READ_FIRST_SIZE (8 * 1024)
#define FILE_READ_BLOCK_SIZE (64 * 1024)

struct file_istream {
	struct istream_private istream;

	// bytes still to throw away after a forward seek on a pipe
	uoff_t skip_left;
	// a regular file's size when last seen, 0 once a read went past it
	uoff_t size_hint;
	// the room the next read asks for
	size_t read_size;

	bool file:1;
	bool autoclose_fd:1;
	bool seen_eof:1;
};

static void i_stream_file_close(struct iostream_private *stream)
{
	struct istream_private *_stream = (struct istream_private *)stream;
	struct file_istream *fstream = (struct file_istream *)_stream;

	if (fstream->autoclose_fd && _stream->fd != -1) {
		if (close(_stream->fd) < 0)
			i_error("file_istream.close() failed: %m");
	}
	_stream->fd = -1;
}

static void i_stream_file_destroy(struct iostream_private *stream)
{
	struct istream_private *_stream = (struct istream_private *)stream;

	p_free(system_pool, _stream->w_buffer);
}

static ssize_t i_stream_file_read(struct istream_private *stream)
{
	struct file_istream *fstream = (struct file_istream *)stream;
	size_t size;
	ssize_t ret;

	size_t wanted = stream->max_buffer_size == 0 ? fstream->read_size :
		I_MIN(stream->max_buffer_size, fstream->read_size);
	// a small file gets a buffer of its size, one byte more to see its end
	uoff_t read_offset = stream->istream.v_offset + (stream->pos - stream->skip);
	if (fstream->size_hint > 0) {
		if (read_offset <= fstream->size_hint)
			wanted = I_MIN(wanted, fstream->size_hint - read_offset + 1);
		else
			fstream->size_hint = 0;
	}

	if (stream->buffer_size - stream->pos < wanted) {
		// Room made by what was read already counts first; a reader that takes
		// everything each time would otherwise keep the first small buffer.
		if (stream->skip > 0)
			i_stream_compress(stream);
		if (stream->buffer_size - stream->pos < wanted &&
		    (stream->max_buffer_size == 0 ||
		     stream->buffer_size < stream->max_buffer_size))
			i_stream_grow_buffer(stream, wanted);
	}
	size = stream->buffer_size - stream->pos;
	if (size == 0)
		return -2;

	for (;;) {
		if (fstream->file) {
			ret = pread(stream->fd, stream->w_buffer + stream->pos, size,
				    stream->istream.v_offset + (stream->pos - stream->skip));
		} else if (fstream->seen_eof) {
			stream->istream.eof = true;
			return -1;
		} else {
			ret = read(stream->fd, stream->w_buffer + stream->pos, size);
		}

		if (ret < 0) {
			// only a descriptor in blocking mode can be interrupted,
			// so retrying never waits where the caller did not
			if (errno == EINTR)
				continue;
			if (errno == EAGAIN) {
				i_assert(!stream->istream.blocking);
				return 0;
			}
			stream->istream.stream_errno = errno;
			return -1;
		}
		if (ret == 0) {
			stream->istream.eof = true;
			fstream->seen_eof = true;
			return -1;
		}
		if (fstream->read_size < FILE_READ_BLOCK_SIZE)
			fstream->read_size *= 2;
		if (fstream->skip_left == 0) {
			stream->pos += ret;
			return ret;
		}
		if ((uoff_t)ret > fstream->skip_left) {
			stream->skip = stream->pos + fstream->skip_left;
			stream->pos += ret;
			ret -= fstream->skip_left;
			fstream->skip_left = 0;
			return ret;
		}
		fstream->skip_left -= ret;
		if (!stream->istream.blocking)
			return 0;
	}
}

static void i_stream_file_seek(struct istream_private *stream, uoff_t v_offset,
			       bool mark ATTR_UNUSED)
{
	struct file_istream *fstream = (struct file_istream *)stream;

	if (!stream->istream.seekable) {
		if (v_offset < stream->istream.v_offset) {
			stream->istream.stream_errno = ESPIPE;
			return;
		}
		fstream->skip_left += v_offset - stream->istream.v_offset;
	}
	fstream->seen_eof = false;
	stream->istream.v_offset = v_offset;
	stream->skip = stream->pos = 0;
}

static void i_stream_file_sync(struct istream_private *stream)
{
	if (stream->istream.seekable)
		stream->skip = stream->pos = 0;
}

static const struct stat *
i_stream_file_stat(struct istream_private *stream, bool exact ATTR_UNUSED)
{
	struct file_istream *fstream = (struct file_istream *)stream;

	if (fstream->file) {
		if (fstat(stream->fd, &stream->statbuf) < 0) {
			stream->istream.stream_errno = errno;
			i_error("file_istream.fstat() failed: %m");
			return NULL;
		}
		fstream->size_hint = stream->statbuf.st_size;
	}
	return &stream->statbuf;
}

struct istream *i_stream_create_fd(int fd, size_t max_buffer_size, bool autoclose_fd)
{
	struct file_istream *fstream = i_new(struct file_istream, 1);
	struct stat st;

	fstream->istream.max_buffer_size = max_buffer_size;
	fstream->read_size = FILE_READ_FIRST_SIZE;
	fstream->istream.iostream.close = i_stream_file_close;
	fstream->istream.iostream.destroy = i_stream_file_destroy;
	fstream->istream.read = i_stream_file_read;
	fstream->istream.seek = i_stream_file_seek;
	fstream->istream.sync = i_stream_file_sync;
	fstream->istream.stat = i_stream_file_stat;
	fstream->autoclose_fd = autoclose_fd;

	if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
		fstream->file = true;
		fstream->size_hint = st.st_size;
		fstream->istream.istream.blocking = true;
		fstream->istream.istream.seekable = true;
	}
	return i_stream_create(&fstream->istream, NULL, fd);
}
