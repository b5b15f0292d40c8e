// One or more input streams that cannot seek, readable as one stream that can.
// Memory up to a limit, then exactly one temporary file that has no name from its creation on.
#include "lib.h"
#include "buffer.h"
#include "close-keep-errno.h"
#include "hex-binary.h"
#include "hostpid.h"
#include "ioloop.h"
#include "randgen.h"
#include "write-full.h"
#include "istream-private.h"
#include "istream-concat.h"
#include "istream-seekable.h"

#define SEEKABLE_BUF_INITIAL_SIZE 32768
// Names are random; this many collisions in a row means something else is wrong.
#define SEEKABLE_TEMP_NAME_MAX_TRIES 1000

struct seekable_istream {
	struct istream_private istream;

	char *temp_prefix;
	// bytes 0 .. write_peak-1 of the stream are in the temporary file
	uoff_t write_peak;

	// memory mode: everything read so far; in file mode kept only until the bytes
	// shown from it are shown from fd_input
	buffer_t *buffer;
	struct istream **input, *cur_input;
	// file mode: a stream over the temporary file
	struct istream *fd_input;
	unsigned int cur_idx;
	int fd;
};

static void i_stream_seekable_close(struct iostream_private *stream)
{
	struct seekable_istream *sstream = (struct seekable_istream *)stream;

	// the descriptor belongs to fd_input
	sstream->fd = -1;
	if (sstream->fd_input != NULL)
		i_stream_close(sstream->fd_input);
	i_stream_list_close(sstream->input);
}

static void i_stream_seekable_destroy(struct iostream_private *stream)
{
	struct seekable_istream *sstream = (struct seekable_istream *)stream;

	if (sstream->buffer != NULL)
		buffer_free(&sstream->buffer);
	if (sstream->fd_input != NULL)
		i_stream_unref(&sstream->fd_input);
	i_stream_list_free(&sstream->input);
	i_free(sstream->temp_prefix);
}

static void i_stream_seekable_set_max_buffer_size(struct iostream_private *stream,
						  size_t max_size)
{
	struct seekable_istream *sstream = (struct seekable_istream *)stream;

	sstream->istream.max_buffer_size = max_size;
	if (sstream->fd_input != NULL)
		i_stream_set_max_buffer_size(sstream->fd_input, max_size);
	i_stream_list_set_max_buffer_size(sstream->input, max_size);
}

static ssize_t read_more(struct seekable_istream *sstream)
{
	struct istream *cur;
	size_t size;
	ssize_t ret;

	if (sstream->cur_input == NULL) {
		sstream->istream.istream.eof = true;
		return -1;
	}

	while ((ret = i_stream_read(sstream->cur_input)) == -1) {
		cur = sstream->cur_input;
		if (cur->stream_errno != 0) {
			sstream->istream.istream.stream_errno = cur->stream_errno;
			return -1;
		}
		sstream->cur_input = sstream->input[sstream->cur_idx];
		if (sstream->cur_input == NULL) {
			sstream->istream.istream.eof = true;
			return -1;
		}
		sstream->cur_idx++;
		(void)i_stream_get_data(sstream->cur_input, &size);
		if (size > 0)
			return size;
	}
	if (ret == -2)
		sstream->istream.istream.stream_errno = sstream->cur_input->stream_errno;
	return ret;
}

// Shows the memory buffer's bytes beyond what is shown already.
static bool read_from_buffer(struct seekable_istream *sstream, ssize_t *ret_r)
{
	struct istream_private *stream = &sstream->istream;
	uoff_t used = sstream->buffer->used;

	if (stream->istream.v_offset + stream->pos >= used)
		return false;
	stream->buffer = (const unsigned char *)sstream->buffer->data +
		stream->istream.v_offset;
	size_t new_pos = used - stream->istream.v_offset;
	*ret_r = new_pos - stream->pos;
	stream->pos = new_pos;
	return true;
}

static int create_temp_file(struct seekable_istream *sstream, string_t *path)
{
	unsigned char randbuf[8];
	struct stat st;

	for (unsigned int tries = 0; tries < SEEKABLE_TEMP_NAME_MAX_TRIES; tries++) {
		str_truncate(path, 0);
		random_fill_weak(randbuf, sizeof(randbuf));
		str_printfa(path, "%s.%s.%s.%s", sstream->temp_prefix,
			    dec2str(ioloop_time), my_pid,
			    binary_to_hex(randbuf, sizeof(randbuf)));

		if (stat(str_c(path), &st) == 0)
			continue;
		if (errno != ENOENT) {
			i_error("stat(%s) failed: %m", str_c(path));
			return -1;
		}
		int fd = open(str_c(path), O_RDWR | O_CREAT | O_EXCL, 0600);
		if (fd != -1)
			return fd;
		if (errno != EEXIST) {
			i_error("creat(%s) failed: %m", str_c(path));
			return -1;
		}
	}
	errno = EEXIST;
	i_error("creat(%s) failed: %m", str_c(path));
	return -1;
}

// Copies the memory buffer into a new unlinked temporary file. The buffer stays: the
// reader may still hold bytes shown from it.
static int copy_to_temp_file(struct seekable_istream *sstream)
{
	int fd, saved_errno = 0;

	T_BEGIN {
		string_t *path = t_str_new(128);

		fd = create_temp_file(sstream, path);
		if (fd != -1 && unlink(str_c(path)) < 0) {
			i_error("unlink(%s) failed: %m", str_c(path));
			close_keep_errno(fd);
			fd = -1;
		}
		if (fd != -1 &&
		    write_full(fd, sstream->buffer->data, sstream->buffer->used) < 0) {
			i_error("write_full(%s) failed: %m", str_c(path));
			close_keep_errno(fd);
			fd = -1;
		}
		if (fd == -1)
			saved_errno = errno;
	} T_END;
	if (fd == -1) {
		errno = saved_errno;
		return -1;
	}

	sstream->write_peak = sstream->buffer->used;
	sstream->fd = fd;
	sstream->fd_input = i_stream_create_fd(fd, sstream->istream.max_buffer_size, true);
	return 0;
}

static ssize_t seekable_fail(struct seekable_istream *sstream)
{
	sstream->istream.istream.stream_errno = errno;
	i_stream_close(&sstream->istream.istream);
	return -1;
}

// Reads input into the temporary file until the position is covered, then
// shows the file's bytes from there. Until then the shown bytes stay where they are.
static ssize_t i_stream_seekable_read_file(struct seekable_istream *sstream)
{
	struct istream_private *stream = &sstream->istream;
	const unsigned char *data;
	size_t size;
	ssize_t ret;

	// The last chunk into memory may have shown more than the file stream can hold:
	// nothing more fits until the reader has taken enough.
	if (stream->max_buffer_size != 0 && stream->pos >= stream->max_buffer_size)
		return -2;

	while (stream->istream.v_offset + stream->pos >= sstream->write_peak) {
		ret = read_more(sstream);
		if (ret <= 0)
			return ret;

		data = i_stream_get_data(sstream->cur_input, &size);
		if (write_full(sstream->fd, data, size) < 0) {
			i_error("write_full(%s...) failed: %m", sstream->temp_prefix);
			return seekable_fail(sstream);
		}
		i_stream_sync(sstream->fd_input);
		i_stream_skip(sstream->cur_input, size);
		sstream->write_peak += size;
	}

	// one read of a fresh file stream may show less than was shown from memory
	i_stream_seek(sstream->fd_input, stream->istream.v_offset);
	do {
		ret = i_stream_read(sstream->fd_input);
		(void)i_stream_get_data(sstream->fd_input, &size);
	} while (ret > 0 && size <= stream->pos);
	if (ret <= 0) {
		stream->istream.eof = sstream->fd_input->eof;
		stream->istream.stream_errno = sstream->fd_input->stream_errno;
	}
	stream->buffer = i_stream_get_data(sstream->fd_input, &size);
	if (sstream->buffer != NULL)
		buffer_free(&sstream->buffer);
	if (size > stream->pos) {
		ret = size - stream->pos;
		stream->pos = size;
		return ret;
	}
	stream->pos = size;
	return ret;
}

static ssize_t i_stream_seekable_read(struct istream_private *stream)
{
	struct seekable_istream *sstream = (struct seekable_istream *)stream;
	const unsigned char *data;
	size_t size;
	ssize_t ret;

	if (stream->skip > 0) {
		stream->buffer += stream->skip;
		stream->pos -= stream->skip;
		stream->skip = 0;
	}

	while (sstream->fd_input == NULL) {
		if (read_from_buffer(sstream, &ret))
			return ret;
		if (sstream->buffer->used >= stream->max_buffer_size) {
			if (copy_to_temp_file(sstream) < 0)
				return seekable_fail(sstream);
			break;
		}
		ret = read_more(sstream);
		if (ret <= 0)
			return ret;
		data = i_stream_get_data(sstream->cur_input, &size);
		buffer_append(sstream->buffer, data, size);
		i_stream_skip(sstream->cur_input, size);
	}
	return i_stream_seekable_read_file(sstream);
}

static void i_stream_seekable_seek(struct istream_private *stream, uoff_t v_offset,
				   bool mark ATTR_UNUSED)
{
	stream->istream.v_offset = v_offset;
	stream->skip = stream->pos = 0;
}

static const struct stat *
i_stream_seekable_stat(struct istream_private *stream, bool exact)
{
	struct seekable_istream *sstream = (struct seekable_istream *)stream;
	uoff_t old_offset = stream->istream.v_offset;
	ssize_t ret;

	// the size is known only once every input has ended
	while ((ret = i_stream_read(&stream->istream)) != -1) {
		if (ret == 0)
			i_fatal("i_stream_stat() used for non-blocking seekable stream");
		i_stream_skip(&stream->istream, stream->pos - stream->skip);
	}
	if (stream->istream.stream_errno != 0)
		return NULL;
	i_stream_seek(&stream->istream, old_offset);

	if (sstream->fd_input != NULL) {
		const struct stat *st = i_stream_stat(sstream->fd_input, exact);
		if (st == NULL)
			stream->istream.stream_errno = sstream->fd_input->stream_errno;
		return st;
	}
	stream->statbuf.st_size = sstream->buffer->used;
	return &stream->statbuf;
}

struct istream *i_stream_create_seekable(struct istream *input[],
					 size_t max_buffer_size,
					 const char *temp_prefix)
{
	struct seekable_istream *sstream;
	const unsigned char *data;
	unsigned int count;
	size_t size;
	bool blocking = true, seekable = true;

	for (count = 0; input[count] != NULL; count++) {
		if (!input[count]->blocking)
			blocking = false;
		if (!input[count]->seekable)
			seekable = false;
	}
	i_assert(count != 0);
	// files are read in place
	if (seekable)
		return i_stream_create_concat(input);

	sstream = i_new(struct seekable_istream, 1);
	sstream->temp_prefix = i_strdup(temp_prefix);
	sstream->buffer = buffer_create_dynamic(system_pool, SEEKABLE_BUF_INITIAL_SIZE);
	sstream->fd = -1;
	sstream->istream.max_buffer_size = max_buffer_size;

	sstream->input = i_stream_list_dup(input, count);
	sstream->cur_input = sstream->input[0];
	sstream->cur_idx = 1;

	data = i_stream_get_data(sstream->cur_input, &size);
	if (size > 0) {
		buffer_append(sstream->buffer, data, size);
		i_stream_skip(sstream->cur_input, size);
	}

	sstream->istream.iostream.close = i_stream_seekable_close;
	sstream->istream.iostream.destroy = i_stream_seekable_destroy;
	sstream->istream.iostream.set_max_buffer_size = i_stream_seekable_set_max_buffer_size;
	sstream->istream.read = i_stream_seekable_read;
	sstream->istream.seek = i_stream_seekable_seek;
	sstream->istream.stat = i_stream_seekable_stat;
	sstream->istream.istream.blocking = blocking;
	sstream->istream.istream.seekable = true;
	return i_stream_create(&sstream->istream, NULL, -1);
}
