// Several readers ("children") of one input stream, each reading it independently.
// Children alias the input's buffer; the input lets bytes go once every open child consumed them.
#include "lib.h"
#include "istream-private.h"
#include "istream-tee.h"

// Lets several child streams read one input at their own pace. Each child's skip and pos mark a
// window into the input's unread bytes, so the windows are computed afresh whenever the input
// reads or skips. A child's read first shows what the input already holds and reads the input only
// when the child has seen all of it. The slowest open child decides how far the input may advance,
// and destroying the last child releases the tee.
struct tee_child_istream;

struct tee_istream {
	struct istream *input;
	// newest first; closed children stay until destroyed
	struct tee_child_istream *children;
	// how far the destroyed children had consumed
	uoff_t max_read_offset;
};

struct tee_child_istream {
	struct istream_private istream;

	struct tee_istream *tee;
	struct tee_child_istream *next;
};

// Points every child at the input's unread bytes, keeping what each of
// them has shown and consumed.
static void tee_streams_update_buffer(struct tee_istream *tee)
{
	const unsigned char *data;
	size_t size;

	data = i_stream_get_data(tee->input, &size);
	for (struct tee_child_istream *tstream = tee->children; tstream != NULL;
	     tstream = tstream->next) {
		struct istream_private *child = &tstream->istream;

		if (child->istream.closed) {
			child->skip = child->pos = 0;
			continue;
		}
		size_t old_used = child->pos - child->skip;
		child->buffer = data;
		// The stream offset is the fixed point, while skip and pos count from the input's first
		// unread byte. With the input at 100 and a child at 130 that had 20 bytes unread, skip
		// becomes 30 and pos 50.
		child->skip = child->istream.v_offset - tee->input->v_offset;
		i_assert(child->skip + old_used <= size);
		child->pos = child->skip + old_used;
	}
}

// Lets the input drop the bytes that every open child has consumed.
static void tee_streams_skip(struct tee_istream *tee)
{
	size_t min_skip = SIZE_MAX;
	bool open_child = false;

	for (struct tee_child_istream *tstream = tee->children; tstream != NULL;
	     tstream = tstream->next) {
		if (tstream->istream.istream.closed)
			continue;
		open_child = true;
		if (tstream->istream.skip < min_skip)
			min_skip = tstream->istream.skip;
	}
	if (open_child && min_skip > 0) {
		// Children with skip 10 and 30 let 10 bytes go and end up at 0 and 20. The amount lies
		// within the input's buffer, so this does not turn into a seek.
		i_stream_skip(tee->input, min_skip);
		tee_streams_update_buffer(tee);
	}
}

static void i_stream_tee_close(struct iostream_private *stream)
{
	struct tee_child_istream *tstream = (struct tee_child_istream *)stream;

	tee_streams_skip(tstream->tee);
}

static void i_stream_tee_destroy(struct iostream_private *stream)
{
	struct tee_child_istream *tstream = (struct tee_child_istream *)stream;
	struct tee_istream *tee = tstream->tee;
	struct tee_child_istream **p;

	// The furthest offset must outlive the child, as the input is moved there once no child is
	// left.
	if (tstream->istream.istream.v_offset > tee->max_read_offset)
		tee->max_read_offset = tstream->istream.istream.v_offset;

	for (p = &tee->children; *p != tstream; p = &(*p)->next)
		i_assert(*p != NULL);
	*p = tstream->next;

	if (tee->children != NULL) {
		// The destroyed child may have been the slowest, so the bytes it held back can go now.
		tee_streams_skip(tee);
		return;
	}
	// the input's reader goes on where the furthest child stopped
	i_assert(tee->input->v_offset <= tee->max_read_offset);
	i_stream_seek(tee->input, tee->max_read_offset);
	i_stream_unref(&tee->input);
	i_free(tee);
}

static void i_stream_tee_set_max_buffer_size(struct iostream_private *stream,
					     size_t max_size)
{
	struct tee_child_istream *tstream = (struct tee_child_istream *)stream;

	tstream->istream.max_buffer_size = max_size;
	// The input does the buffering, so a limit set through one child affects its siblings too.
	i_stream_set_max_buffer_size(tstream->tee->input, max_size);
}

static ssize_t i_stream_tee_read(struct istream_private *stream)
{
	struct tee_child_istream *tstream = (struct tee_child_istream *)stream;
	struct tee_istream *tee = tstream->tee;
	struct istream *input = tee->input;
	const unsigned char *data;
	size_t size;
	ssize_t ret;

	data = i_stream_get_data(input, &size);
	// The end of what this child has shown so far. If the input holds more, the child only widens
	// its window; otherwise the input itself must read.
	uoff_t last_high_offset = stream->istream.v_offset + (stream->pos - stream->skip);
	i_assert(last_high_offset <= input->v_offset + size);

	if (last_high_offset == input->v_offset + size) {
		tee_streams_skip(tee);
		ret = i_stream_read(input);
		// a read may move the input's buffer even when it adds nothing
		tee_streams_update_buffer(tee);
		if (ret <= 0) {
			if (ret == -2 && stream->skip > 0) {
				// another child holds the input back
				return 0;
			}
			stream->istream.stream_errno = input->stream_errno;
			stream->istream.eof = input->eof;
			return ret;
		}
		data = i_stream_get_data(input, &size);
	} else if (stream->buffer == NULL) {
		tee_streams_update_buffer(tee);
	}

	stream->buffer = data;
	// The gain is counted for this child, not for the input: with 50 bytes in the input and pos at
	// 20, it returns 30 without any new read.
	ret = size - stream->pos;
	i_assert(ret > 0);
	stream->pos = size;
	return ret;
}

static void i_stream_tee_seek(struct istream_private *stream ATTR_UNUSED,
			      uoff_t v_offset ATTR_UNUSED, bool mark ATTR_UNUSED)
{
	i_fatal("tee-istream: seeking unsupported currently");
}

static void i_stream_tee_sync(struct istream_private *stream)
{
	struct tee_child_istream *tstream = (struct tee_child_istream *)stream;
	size_t size;

	tee_streams_skip(tstream->tee);
	(void)i_stream_get_data(tstream->tee->input, &size);
	// A sync may drop the input's buffer, so every open child must have consumed all of it first.
	if (size != 0)
		i_fatal("tee-istream: i_stream_sync() called with data still buffered");
	i_stream_sync(tstream->tee->input);
}

static const struct stat *
i_stream_tee_stat(struct istream_private *stream, bool exact)
{
	struct tee_child_istream *tstream = (struct tee_child_istream *)stream;
	struct istream *input = tstream->tee->input;
	const struct stat *st = i_stream_stat(input, exact);

	if (st == NULL)
		stream->istream.stream_errno = input->stream_errno;
	return st;
}

struct tee_istream *tee_i_stream_create(struct istream *input)
{
	struct tee_istream *tee = i_new(struct tee_istream, 1);

	tee->input = input;
	i_stream_ref(input);
	return tee;
}

struct istream *tee_i_stream_create_child(struct tee_istream *tee)
{
	struct tee_child_istream *tstream = i_new(struct tee_child_istream, 1);

	tstream->tee = tee;
	tstream->istream.max_buffer_size = tee->input->real_stream->max_buffer_size;
	tstream->istream.iostream.close = i_stream_tee_close;
	tstream->istream.iostream.destroy = i_stream_tee_destroy;
	tstream->istream.iostream.set_max_buffer_size = i_stream_tee_set_max_buffer_size;
	tstream->istream.read = i_stream_tee_read;
	tstream->istream.seek = i_stream_tee_seek;
	tstream->istream.sync = i_stream_tee_sync;
	tstream->istream.stat = i_stream_tee_stat;

	tstream->next = tee->children;
	tee->children = tstream;
	// No parent is passed, so a forward seek inside the child's window is handled as a plain skip,
	// while going backwards or past the window reaches the fatal seek callback.
	return i_stream_create(&tstream->istream, NULL, i_stream_get_fd(tee->input));
}
