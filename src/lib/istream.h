// Buffered, reference-counted input streams: the public operations every reader uses.
// Reads add bytes to the stream's buffer; the unread bytes stay valid until the next read.
#ifndef ISTREAM_H
#define ISTREAM_H

#include <sys/stat.h>
#include <sys/types.h>

#include "iostream-private.h"

struct istream_private;

struct istream {
	// Stream offset of the first unread byte: the bytes this stream has
	// delivered, not a position in any file below it.
	uoff_t v_offset;

	// errno of the last failure; every read resets it.
	int stream_errno;
	bool mmaped:1;
	// Reads never answer 0.
	bool blocking:1;
	bool closed:1;
	// Seeking backwards works.
	bool seekable:1;
	// The last read hit the end (or failed).
	bool eof:1;

	struct istream_private *real_stream;
};

// A stream over a descriptor; max_buffer_size 0 means no limit. Regular
// files are read with positioned reads and are blocking and seekable.
struct istream *i_stream_create_fd(int fd, size_t max_buffer_size,
				   bool autoclose_fd);
// Shows size bytes of caller memory without copying them; the caller keeps
// them alive as long as the stream.
struct istream *i_stream_create_from_data(const void *data, size_t size);

void i_stream_ref(struct istream *stream);
// Drops a reference and sets *stream to NULL.
void i_stream_unref(struct istream **stream);
// i_stream_close(), then i_stream_unref().
void i_stream_destroy(struct istream **stream);

// Releases the descriptor and inputs; later reads fail (stream_errno ENOENT
// unless an error was recorded before).
void i_stream_close(struct istream *stream);

void i_stream_set_destroy_callback(struct istream *stream,
				   istream_callback_t *callback, void *context);
int i_stream_get_fd(struct istream *stream);
void i_stream_set_max_buffer_size(struct istream *stream, size_t max_size);

// >0 bytes added, 0 nothing available yet (non-blocking only), -1 end of
// stream or error (stream_errno), -2 buffer full and nothing consumed.
ssize_t i_stream_read(struct istream *stream);
// Consumes count bytes, seeking past the buffer when needed.
void i_stream_skip(struct istream *stream, uoff_t count);
void i_stream_seek(struct istream *stream, uoff_t v_offset);
void i_stream_seek_mark(struct istream *stream, uoff_t v_offset);
// Moves back to v_offset when the buffer still holds it, keeping what was read: true, or
// false with nothing changed. A seek reads again from what is under the stream.
bool i_stream_seek_back_buffered(struct istream *stream, uoff_t v_offset);
// The file under the stream may have changed: drop what is cached.
void i_stream_sync(struct istream *stream);
// exact asks for an exact st_size. NULL when closed or on failure.
const struct stat *i_stream_stat(struct istream *stream, bool exact);
bool i_stream_have_bytes_left(struct istream *stream);

// The next complete line from the buffer without reading, LF or CR LF cut
// off; NULL when no whole line is buffered. Valid until the next read.
char *i_stream_next_line(struct istream *stream);
// Reads until a line is complete; NULL when a read gives 0, -1 or -2.
char *i_stream_read_next_line(struct istream *stream);

// The unread buffered bytes without reading; NULL and 0 when none.
const unsigned char *i_stream_get_data(struct istream *stream, size_t *size_r);
// The same, writable; only for a stream with its own buffer.
unsigned char *i_stream_get_modifiable_data(struct istream *stream,
					    size_t *size_r);
// Reads until more than threshold bytes are buffered. 1 more than threshold
// available, 0 nothing more now (or the end came after new bytes in this
// call), -1 end without new bytes or error, -2 buffer full.
int i_stream_read_data(struct istream *stream, const unsigned char **data_r,
		       size_t *size_r, size_t threshold);

#endif
