// Several input streams read one after another as one stream, each byte exactly once and in order.
// Bytes left unread at the end of one input are carried in an own buffer in front of the next.
#include "lib.h"
#include "istream-private.h"
#include "istream-concat.h"

#define CONCAT_MIN_BUFFER_SIZE 4096
// input_size[] value of an input that cannot tell its size (a pipe)
#define CONCAT_SIZE_UNKNOWN ((uoff_t)-1)

struct concat_istream {
	struct istream_private istream;

	struct istream **input, *cur_input;
	uoff_t *input_size;

	unsigned int cur_idx, unknown_size_idx;
	// bytes at the start of the own buffer carried over from earlier inputs
	size_t prev_size;
	// why the last seek could not find its input; reported by the next read
	int seek_errno;
};

static ssize_t i_stream_concat_read(struct istream_private *stream);

static void concat_release_buffer(struct istream_private *stream)
{
	struct concat_istream *cstream = (struct concat_istream *)stream;

	p_free(system_pool, stream->w_buffer);
	stream->buffer_size = 0;
	cstream->prev_size = 0;
}

static void i_stream_concat_close(struct iostream_private *stream)
{
	struct concat_istream *cstream = (struct concat_istream *)stream;

	i_stream_list_close(cstream->input);
}

static void i_stream_concat_destroy(struct iostream_private *stream)
{
	struct concat_istream *cstream = (struct concat_istream *)stream;

	i_stream_list_free(&cstream->input);
	concat_release_buffer(&cstream->istream);
	i_free(cstream->input_size);
}

static void i_stream_concat_set_max_buffer_size(struct iostream_private *stream,
						size_t max_size)
{
	struct concat_istream *cstream = (struct concat_istream *)stream;

	cstream->istream.max_buffer_size = max_size;
	i_stream_list_set_max_buffer_size(cstream->input, max_size);
}

// Moves on to the next input after the current one ended.
static ssize_t i_stream_concat_read_next(struct concat_istream *cstream)
{
	struct istream_private *stream = &cstream->istream;

	if (cstream->cur_input->stream_errno != 0) {
		stream->istream.stream_errno = cstream->cur_input->stream_errno;
		return -1;
	}
	if (cstream->input[cstream->cur_idx + 1] == NULL) {
		// whatever is still unread stays readable
		stream->istream.eof = true;
		return -1;
	}

	size_t unread = stream->pos - stream->skip;
	if (stream->max_buffer_size > 0 && unread >= stream->max_buffer_size)
		return -2;

	if (unread > 0) {
		if (cstream->prev_size == 0) {
			// the bytes still live in the ended input's buffer
			const unsigned char *data = stream->buffer + stream->skip;
			stream->skip = stream->pos = 0;
			if (stream->buffer_size < unread)
				i_stream_grow_buffer(stream, unread);
			memcpy(stream->w_buffer, data, unread);
		} else {
			i_stream_compress(stream);
		}
		stream->buffer = stream->w_buffer;
		stream->skip = 0;
		stream->pos = unread;
		cstream->prev_size = unread;
	} else {
		concat_release_buffer(stream);
		stream->buffer = NULL;
		stream->skip = stream->pos = 0;
	}

	cstream->cur_idx++;
	cstream->cur_input = cstream->input[cstream->cur_idx];
	i_stream_seek(cstream->cur_input, 0);
	return i_stream_concat_read(stream);
}

// Reading while carried bytes are unread: the current input's bytes are
// copied behind them, but not yet consumed in the input.
static ssize_t i_stream_concat_read_carried(struct concat_istream *cstream)
{
	struct istream_private *stream = &cstream->istream;
	const unsigned char *data;
	size_t size;

	if (stream->skip > 0) {
		cstream->prev_size -= stream->skip;
		i_stream_compress(stream);
	}
	size_t copied = stream->pos - cstream->prev_size;

	data = i_stream_get_data(cstream->cur_input, &size);
	if (size <= copied) {
		ssize_t ret = i_stream_read(cstream->cur_input);
		if (ret == -1)
			return i_stream_concat_read_next(cstream);
		if (ret <= 0)
			return ret;
		data = i_stream_get_data(cstream->cur_input, &size);
	}

	size_t wanted = size - copied;
	if (stream->buffer_size - stream->pos < wanted &&
	    (stream->max_buffer_size == 0 || stream->buffer_size < stream->max_buffer_size))
		i_stream_grow_buffer(stream, wanted);
	size_t avail = I_MIN(wanted, stream->buffer_size - stream->pos);
	if (avail == 0)
		return -2;
	memcpy(stream->w_buffer + stream->pos, data + copied, avail);
	stream->pos += avail;
	return avail;
}

static ssize_t i_stream_concat_read(struct istream_private *stream)
{
	struct concat_istream *cstream = (struct concat_istream *)stream;
	const unsigned char *data;
	size_t size;

	if (cstream->cur_input == NULL) {
		stream->istream.stream_errno = cstream->seek_errno;
		stream->istream.eof = true;
		return -1;
	}

	if (cstream->prev_size > 0) {
		if (stream->skip < cstream->prev_size)
			return i_stream_concat_read_carried(cstream);
		// the carried bytes are consumed: alias the input again
		size_t consumed = stream->skip - cstream->prev_size;
		size_t shown = stream->pos - stream->skip;
		concat_release_buffer(stream);
		i_stream_skip(cstream->cur_input, consumed);
		stream->skip = 0;
		stream->pos = shown;
	} else {
		i_stream_skip(cstream->cur_input, stream->skip);
		stream->pos -= stream->skip;
		stream->skip = 0;
	}

	data = i_stream_get_data(cstream->cur_input, &size);
	stream->buffer = data;
	if (size <= stream->pos) {
		ssize_t ret = i_stream_read(cstream->cur_input);
		data = i_stream_get_data(cstream->cur_input, &size);
		stream->buffer = data;
		if (ret == -1)
			return i_stream_concat_read_next(cstream);
		if (ret <= 0)
			return ret;
	}
	ssize_t ret = size - stream->pos;
	stream->pos = size;
	return ret;
}

// Learns the sizes of the inputs up to idx, in order, each once.
static int concat_get_input_size(struct concat_istream *cstream, unsigned int idx,
				 uoff_t *size_r)
{
	for (; cstream->unknown_size_idx <= idx; cstream->unknown_size_idx++) {
		struct istream *input = cstream->input[cstream->unknown_size_idx];
		const struct stat *st = i_stream_stat(input, true);

		if (st == NULL) {
			cstream->istream.istream.stream_errno = input->stream_errno;
			return -1;
		}
		cstream->input_size[cstream->unknown_size_idx] =
			st->st_size < 0 ? CONCAT_SIZE_UNKNOWN : (uoff_t)st->st_size;
	}
	*size_r = cstream->input_size[idx];
	return 0;
}

// Finds the input holding v_offset and the offset inside it. An input of
// unknown size is taken to hold it: only reading on can tell.
static int find_v_offset(struct concat_istream *cstream, uoff_t *v_offset,
			 unsigned int *idx_r)
{
	unsigned int idx;
	uoff_t size;

	for (idx = 0; cstream->input[idx] != NULL; idx++) {
		if (concat_get_input_size(cstream, idx, &size) < 0)
			return -1;
		if (size == CONCAT_SIZE_UNKNOWN || *v_offset < size)
			break;
		*v_offset -= size;
	}
	*idx_r = idx;
	return 0;
}

static void i_stream_concat_seek(struct istream_private *stream, uoff_t v_offset,
				 bool mark ATTR_UNUSED)
{
	struct concat_istream *cstream = (struct concat_istream *)stream;
	unsigned int idx;

	concat_release_buffer(stream);
	stream->buffer = NULL;
	stream->skip = stream->pos = 0;
	stream->istream.v_offset = v_offset;
	cstream->seek_errno = 0;

	if (find_v_offset(cstream, &v_offset, &idx) < 0) {
		cstream->seek_errno = stream->istream.stream_errno;
		cstream->cur_input = NULL;
		return;
	}
	cstream->cur_idx = idx;
	cstream->cur_input = cstream->input[idx];
	if (cstream->cur_input != NULL)
		i_stream_seek(cstream->cur_input, v_offset);
}

static const struct stat *
i_stream_concat_stat(struct istream_private *stream, bool exact ATTR_UNUSED)
{
	struct concat_istream *cstream = (struct concat_istream *)stream;
	uoff_t size, total = 0;

	for (unsigned int idx = 0; cstream->input[idx] != NULL; idx++) {
		if (concat_get_input_size(cstream, idx, &size) < 0)
			return NULL;
		if (size == CONCAT_SIZE_UNKNOWN) {
			// a sum without this input would be too small
			stream->istream.stream_errno = ESPIPE;
			return NULL;
		}
		total += size;
	}
	stream->statbuf.st_size = total;
	return &stream->statbuf;
}

struct istream *i_stream_create_concat(struct istream *input[])
{
	struct concat_istream *cstream = i_new(struct concat_istream, 1);
	size_t max_buffer_size = CONCAT_MIN_BUFFER_SIZE;
	bool blocking = true, seekable = true;
	unsigned int count;

	for (count = 0; input[count] != NULL; count++) {
		size_t cur_max = input[count]->real_stream->max_buffer_size;
		if (cur_max > max_buffer_size)
			max_buffer_size = cur_max;
		if (!input[count]->blocking)
			blocking = false;
		if (!input[count]->seekable)
			seekable = false;
	}
	i_assert(count != 0);

	cstream->input = i_stream_list_dup(input, count);
	cstream->input_size = i_new(uoff_t, count);
	cstream->cur_input = cstream->input[0];
	i_stream_seek(cstream->cur_input, 0);

	cstream->istream.max_buffer_size = max_buffer_size;
	cstream->istream.iostream.close = i_stream_concat_close;
	cstream->istream.iostream.destroy = i_stream_concat_destroy;
	cstream->istream.iostream.set_max_buffer_size = i_stream_concat_set_max_buffer_size;
	cstream->istream.read = i_stream_concat_read;
	cstream->istream.seek = i_stream_concat_seek;
	cstream->istream.stat = i_stream_concat_stat;
	cstream->istream.istream.blocking = blocking;
	cstream->istream.istream.seekable = seekable;
	return i_stream_create(&cstream->istream, NULL, -1);
}
