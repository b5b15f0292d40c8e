// Buffered, reference-counted output streams.
// Failures come back as -1 with the errno in stream_errno; a closed stream fails every operation.
#ifndef OSTREAM_H
#define OSTREAM_H

#include <sys/types.h>

struct istream;
struct ostream_private;

struct const_iovec {
	const void *iov_base;
	size_t iov_len;
};

struct ostream {
	uoff_t offset;
	// errno of the current operation's failure; cleared at its start
	int stream_errno;
	// errno of the last failed send, flush or seek; never cleared
	int last_failed_errno;

	bool overflow:1; // some send was accepted only in part
	bool closed:1;

	struct ostream_private *real_stream;
};

// Called when the descriptor becomes writable, in place of the default
// flush; returns as o_stream_flush() does.
typedef int stream_flush_callback_t(void *context);

// 0 as max_buffer_size means the descriptor's preferred block size.
struct ostream *o_stream_create_fd(int fd, size_t max_buffer_size,
				   bool autoclose_fd);
// Writes a file from offset on ((uoff_t)-1: the descriptor's position).
struct ostream *o_stream_create_fd_file(int fd, uoff_t offset,
					bool autoclose_fd);

void o_stream_ref(struct ostream *stream);
// The last reference closes and frees the stream; *stream becomes NULL.
void o_stream_unref(struct ostream **stream);
void o_stream_destroy(struct ostream **stream);
void o_stream_close(struct ostream *stream);

void o_stream_set_flush_callback(struct ostream *stream,
				 stream_flush_callback_t *callback,
				 void *context);
void o_stream_unset_flush_callback(struct ostream *stream);
void o_stream_set_max_buffer_size(struct ostream *stream, size_t max_size);

// Collects sends until uncorked, to write them in blocks.
void o_stream_cork(struct ostream *stream);
void o_stream_uncork(struct ostream *stream);
// 1 everything written, 0 bytes remain (would block), -1 failure.
int o_stream_flush(struct ostream *stream);
// Asks for the flush callback when the descriptor is next writable.
void o_stream_set_flush_pending(struct ostream *stream, bool set);
size_t o_stream_get_buffer_used_size(const struct ostream *stream);

// Writes out the buffer, then moves the position; 1 or -1.
int o_stream_seek(struct ostream *stream, uoff_t offset);

// The bytes accepted (fewer only when a descriptor would block and the
// buffer is full: overflow is set then), or -1.
ssize_t o_stream_send(struct ostream *stream, const void *data, size_t size);
ssize_t o_stream_sendv(struct ostream *stream, const struct const_iovec *iov,
		       unsigned int iov_count);
ssize_t o_stream_send_str(struct ostream *stream, const char *str);
// Copies instream from its position to its end, or as far as the output
// accepts; the bytes copied, or -1 with errno set to stream_errno.
// Within one file the copy is right for overlapping ranges.
off_t o_stream_send_istream(struct ostream *outstream,
			    struct istream *instream);

#endif
