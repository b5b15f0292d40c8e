// Public input-stream operations and the helpers every stream kind builds on.
// The read contract (1/0/-1/-2, eof, stream_errno) is checked here for every kind.
#include "lib.h"
#include "ioloop.h"
#include "istream-private.h"

// The smallest own buffer, and the step by which a full one grows.
#define I_STREAM_MIN_SIZE 4096

// Wraps the callbacks of a stream kind (read, seek, sync, stat) in the bookkeeping that readers
// rely on. The unread bytes lie between skip and pos in the buffer, and v_offset moves together
// with skip, so consuming data usually needs no callback. Reads add bytes at pos; when room runs
// out, the buffer helpers shift the unread bytes to the front or enlarge the buffer. A kind sets
// its callbacks first and then calls i_stream_create(), which fills in defaults and links the
// public and private halves.
static struct istream_private *private_of(struct iostream_private *stream)
{
	// iostream is the first member of istream_private
	return (struct istream_private *)stream;
}

void i_stream_ref(struct istream *stream)
{
	io_stream_ref(&stream->real_stream->iostream);
}

void i_stream_unref(struct istream **stream)
{
	struct istream_private *_stream = (*stream)->real_stream;

	// This must come before the unref, which may free the stream itself with the last reference.
	if (_stream->iostream.refcount == 1 && _stream->line_str != NULL)
		str_free(&_stream->line_str);
	io_stream_unref(&_stream->iostream);
	*stream = NULL;
}

void i_stream_destroy(struct istream **stream)
{
	i_stream_close(*stream);
	i_stream_unref(stream);
}

void i_stream_close(struct istream *stream)
{
	io_stream_close(&stream->real_stream->iostream);
	stream->closed = true;
	if (stream->stream_errno == 0)
		stream->stream_errno = ENOENT;
}

void i_stream_set_destroy_callback(struct istream *stream,
				   istream_callback_t *callback, void *context)
{
	struct iostream_private *iostream = &stream->real_stream->iostream;

	iostream->destroy_callback = callback;
	iostream->destroy_context = context;
}

int i_stream_get_fd(struct istream *stream)
{
	return stream->real_stream->fd;
}

void i_stream_set_max_buffer_size(struct istream *stream, size_t max_size)
{
	io_stream_set_max_buffer_size(&stream->real_stream->iostream, max_size);
}

ssize_t i_stream_read(struct istream *stream)
{
	struct istream_private *_stream = stream->real_stream;

	if (stream->closed)
		return -1;

	// Cleared first so that both describe this read alone; a closed stream has already returned
	// above with its old values.
	stream->eof = false;
	stream->stream_errno = 0;
	ssize_t ret = _stream->read(_stream);
	switch (ret) {
	case -2:
		// A full buffer with nothing unread would leave the caller no way to make room.
		i_assert(_stream->skip != _stream->pos);
		break;
	case -1:
		if (stream->stream_errno != 0)
			stream->eof = true;
		else
			i_assert(stream->eof);
		break;
	case 0:
		i_assert(!stream->blocking);
		break;
	default:
		i_assert(ret > 0);
		break;
	}
	return ret;
}

void i_stream_skip(struct istream *stream, uoff_t count)
{
	struct istream_private *_stream = stream->real_stream;
	size_t avail = _stream->pos - _stream->skip;

	if (count <= avail) {
		_stream->skip += count;
		stream->v_offset += count;
		return;
	}

	// The buffer is used up first and the callback gets an absolute target. At v_offset 100 with
	// 50 bytes unread, skipping 80 moves v_offset to 150 and then seeks to 180. A closed stream
	// stops at 150.
	_stream->skip = _stream->pos;
	stream->v_offset += avail;
	count -= avail;
	if (stream->closed)
		return;
	stream->stream_errno = 0;
	_stream->seek(_stream, stream->v_offset + count, false);
}

void i_stream_seek_forward_by_reading(struct istream_private *stream, uoff_t v_offset)
{
	while (stream->istream.v_offset < v_offset) {
		if (stream->skip == stream->pos) {
			(void)i_stream_read(&stream->istream);
			if (stream->skip == stream->pos) {
				// A read that adds nothing ends the attempt, be it the end, an error or no data
				// yet; v_offset stays where the reading stopped.
				stream->istream.stream_errno = ESPIPE;
				return;
			}
		}
		uoff_t left = v_offset - stream->istream.v_offset;
		size_t avail = stream->pos - stream->skip;
		size_t n = left < avail ? (size_t)left : avail;
		stream->skip += n;
		stream->istream.v_offset += n;
	}
}

// A forward seek may stay inside the buffer only when no stream down the
// parent chain has been moved behind this one's back.
static bool i_stream_can_optimize_seek(struct istream_private *stream)
{
	// With parent_start_offset 10, v_offset 50 and skip 20, the buffer begins at 30, so the parent
	// must stand at 40.
	for (; stream->parent != NULL; stream = stream->parent->real_stream) {
		if (stream->parent->v_offset !=
		    stream->parent_start_offset + stream->istream.v_offset - stream->skip)
			return false;
	}
	return true;
}

void i_stream_seek(struct istream *stream, uoff_t v_offset)
{
	struct istream_private *_stream = stream->real_stream;

	if (v_offset >= stream->v_offset && i_stream_can_optimize_seek(_stream)) {
		i_stream_skip(stream, v_offset - stream->v_offset);
		return;
	}
	if (stream->closed)
		return;
	stream->eof = false;
	_stream->seek(_stream, v_offset, false);
}

void i_stream_seek_mark(struct istream *stream, uoff_t v_offset)
{
	struct istream_private *_stream = stream->real_stream;

	if (stream->closed)
		return;
	stream->eof = false;
	_stream->seek(_stream, v_offset, true);
}

bool i_stream_seek_back_buffered(struct istream *stream, uoff_t v_offset)
{
	struct istream_private *_stream = stream->real_stream;

	// Consumed bytes stay in front of skip until the buffer is compacted. At v_offset 100 with
	// skip 30, offset 70 is in reach and 69 is not.
	if (v_offset > stream->v_offset || stream->v_offset - v_offset > _stream->skip)
		return false;
	_stream->skip -= stream->v_offset - v_offset;
	stream->v_offset = v_offset;
	return true;
}

void i_stream_sync(struct istream *stream)
{
	struct istream_private *_stream = stream->real_stream;

	if (_stream->sync != NULL && !stream->closed)
		_stream->sync(_stream);
}

const struct stat *i_stream_stat(struct istream *stream, bool exact)
{
	struct istream_private *_stream = stream->real_stream;

	if (stream->closed)
		return NULL;
	return _stream->stat(_stream, exact);
}

bool i_stream_have_bytes_left(struct istream *stream)
{
	struct istream_private *_stream = stream->real_stream;

	return !stream->eof || _stream->skip != _stream->pos;
}

char *i_stream_next_line(struct istream *stream)
{
	struct istream_private *_stream = stream->real_stream;

	if (_stream->skip >= _stream->pos) {
		stream->stream_errno = 0;
		return NULL;
	}
	if (_stream->w_buffer == NULL) {
		i_error("i_stream_next_line() called for unmodifiable stream");
		return NULL;
	}

	unsigned char *start = _stream->w_buffer + _stream->skip;
	unsigned char *lf = (unsigned char *)memchr(start, '\n', _stream->pos - _stream->skip);
	if (lf == NULL)
		return NULL;

	// The line is cut in place, but the skip must cover its ending too: ab, CR, LF consumes 4
	// bytes and returns ab. An empty line has no byte of its own to check for CR.
	unsigned char *end = lf;
	if (end > start && end[-1] == '\r')
		end--;
	*end = '\0';
	i_stream_skip(stream, lf + 1 - start);
	return (char *)start;
}

char *i_stream_read_next_line(struct istream *stream)
{
	for (;;) {
		// An unfinished last line stays in the buffer when this gives up, and i_stream_get_data()
		// still shows it.
		char *line = i_stream_next_line(stream);
		if (line != NULL)
			return line;
		if (i_stream_read(stream) <= 0)
			return NULL;
	}
}

const unsigned char *i_stream_get_data(struct istream *stream, size_t *size_r)
{
	struct istream_private *_stream = stream->real_stream;

	if (_stream->skip >= _stream->pos) {
		*size_r = 0;
		return NULL;
	}
	*size_r = _stream->pos - _stream->skip;
	return _stream->buffer + _stream->skip;
}

unsigned char *i_stream_get_modifiable_data(struct istream *stream, size_t *size_r)
{
	struct istream_private *_stream = stream->real_stream;

	if (_stream->skip >= _stream->pos || _stream->w_buffer == NULL) {
		*size_r = 0;
		return NULL;
	}
	*size_r = _stream->pos - _stream->skip;
	return _stream->w_buffer + _stream->skip;
}

int i_stream_read_data(struct istream *stream, const unsigned char **data_r,
		       size_t *size_r, size_t threshold)
{
	ssize_t ret;
	bool read_more = false;

	do {
		*data_r = i_stream_get_data(stream, size_r);
		if (*size_r > threshold)
			return 1;
		ret = i_stream_read(stream);
		if (ret > 0)
			read_more = true;
	} while (ret > 0);

	*data_r = i_stream_get_data(stream, size_r);
	if (ret == -2)
		return -2;
	if (ret == 0) {
		i_assert(!stream->blocking);
		return 0;
	}
	// With threshold 10, 4 bytes buffered and 3 more before the end, this call returns 0 with 7
	// bytes and the next one -1. An error after new bytes also gives 0 first, since
	// i_stream_read() sets eof for it too.
	if (stream->eof)
		return read_more ? 0 : -1;
	// Reached when the stream was closed before it saw the end.
	i_assert(stream->stream_errno != 0);
	return -1;
}

void i_stream_compress(struct istream_private *stream)
{
	// The two ranges may overlap. v_offset stays as it is, but pointers handed out earlier may now
	// show other bytes.
	memmove(stream->w_buffer, stream->w_buffer + stream->skip,
		stream->pos - stream->skip);
	stream->pos -= stream->skip;
	stream->skip = 0;
}

void i_stream_grow_buffer(struct istream_private *stream, size_t bytes)
{
	size_t old_size = stream->buffer_size;
	size_t new_size = stream->pos + bytes;

	if (new_size <= I_STREAM_MIN_SIZE)
		new_size = I_STREAM_MIN_SIZE;
	else
		new_size = nearest_power(new_size);
	// The limit may leave less room than asked for, so callers check again. Without a limit, pos
	// 5000 plus 4096 gives 9096, rounded up to 16384.
	if (stream->max_buffer_size > 0 && new_size > stream->max_buffer_size)
		new_size = stream->max_buffer_size;

	stream->w_buffer = (unsigned char *)
		p_realloc(system_pool, stream->w_buffer, old_size, new_size);
	stream->buffer = stream->w_buffer;
	stream->buffer_size = new_size;
}

bool i_stream_get_buffer_space(struct istream_private *stream,
			       size_t wanted_size, size_t *size_r)
{
	i_assert(wanted_size > 0);

	if (wanted_size > stream->buffer_size - stream->pos) {
		// Either shifts or grows, not both. A full buffer of 4096 with skip 1000 yields 1000 free
		// bytes even if 2000 were wanted, so callers go by size_r; false means that not one byte
		// is free.
		if (stream->skip > 0)
			i_stream_compress(stream);
		else if (stream->max_buffer_size == 0 ||
			 stream->buffer_size < stream->max_buffer_size)
			i_stream_grow_buffer(stream, I_STREAM_MIN_SIZE);
	}
	if (size_r != NULL)
		*size_r = stream->buffer_size - stream->pos;
	return stream->buffer_size != stream->pos;
}

bool i_stream_add_data(struct istream *stream, const unsigned char *data, size_t size)
{
	struct istream_private *_stream = stream->real_stream;

	if (size > _stream->buffer_size - _stream->pos) {
		if (_stream->skip > 0)
			i_stream_compress(_stream);
		if (size > _stream->buffer_size - _stream->pos)
			i_stream_grow_buffer(_stream, size);
	}
	// All or nothing: no part of the data is added when the limit is too small, though the buffer
	// may already have been compacted or grown.
	if (size > _stream->buffer_size - _stream->pos)
		return false;
	memcpy(_stream->w_buffer + _stream->pos, data, size);
	_stream->pos += size;
	return true;
}

void i_stream_parent_set_max_buffer_size(struct iostream_private *stream, size_t max_size)
{
	struct istream_private *_stream = private_of(stream);

	_stream->max_buffer_size = max_size;
	i_stream_set_max_buffer_size(_stream->parent, max_size);
}

const struct stat *i_stream_parent_stat(struct istream_private *stream, bool exact)
{
	const struct stat *st = i_stream_stat(stream->parent, exact);

	if (st == NULL) {
		stream->istream.stream_errno = stream->parent->stream_errno;
		return NULL;
	}
	// With its own copy, a stream kind can change fields such as st_size without touching the
	// parent's result.
	stream->statbuf = *st;
	return &stream->statbuf;
}

struct istream **i_stream_list_dup(struct istream *const input[], unsigned int count)
{
	// The extra entry stays NULL and ends the list; the other list functions stop there.
	struct istream **list = i_new(struct istream *, count + 1);

	for (unsigned int i = 0; i < count; i++) {
		list[i] = input[i];
		i_stream_ref(list[i]);
	}
	return list;
}

void i_stream_list_close(struct istream *const *list)
{
	for (; *list != NULL; list++)
		i_stream_close(*list);
}

void i_stream_list_free(struct istream ***list)
{
	for (struct istream **p = *list; *p != NULL; p++)
		i_stream_unref(p);
	i_free(*list);
}

void i_stream_list_set_max_buffer_size(struct istream *const *list, size_t max_size)
{
	for (; *list != NULL; list++)
		i_stream_set_max_buffer_size(*list, max_size);
}

static const struct stat *
i_stream_default_stat(struct istream_private *stream, bool exact ATTR_UNUSED)
{
	return &stream->statbuf;
}

static void i_stream_default_set_max_buffer_size(struct iostream_private *stream,
						 size_t max_size)
{
	private_of(stream)->max_buffer_size = max_size;
}

struct istream *i_stream_create(struct istream_private *stream,
				struct istream *parent, int fd)
{
	stream->fd = fd;
	if (parent != NULL) {
		stream->parent = parent;
		// Offset 0 of this stream is where the parent stands now. A parent at 200 whose own
		// absolute start is 1000 gives 1200.
		stream->parent_start_offset = parent->v_offset;
		stream->abs_start_offset = parent->v_offset +
			parent->real_stream->abs_start_offset;
	}
	stream->istream.real_stream = stream;

	// Only empty slots are filled. read and seek get no default and are called unchecked, so the
	// kind must set them beforehand.
	if (stream->stat == NULL)
		stream->stat = i_stream_default_stat;
	if (stream->iostream.set_max_buffer_size == NULL)
		stream->iostream.set_max_buffer_size = i_stream_default_set_max_buffer_size;

	memset(&stream->statbuf, 0, sizeof(stream->statbuf));
	// The size counts as unknown until a stream kind fills it in.
	stream->statbuf.st_size = -1;
	stream->statbuf.st_atime = ioloop_time;
	stream->statbuf.st_mtime = ioloop_time;
	stream->statbuf.st_ctime = ioloop_time;

	io_stream_init(&stream->iostream);
	return &stream->istream;
}
