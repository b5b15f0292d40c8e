// The private interface an output stream kind implements: its slots and its callback.
// A kind's record embeds ostream_private first; the public part lives inside it.
#ifndef OSTREAM_PRIVATE_H
#define OSTREAM_PRIVATE_H

#include "iostream-private.h"
#include "ostream.h"

struct ostream_private {
	struct iostream_private iostream;

	void (*cork)(struct ostream_private *stream, bool set);
	int (*flush)(struct ostream_private *stream);
	void (*flush_pending)(struct ostream_private *stream, bool set);
	size_t (*get_used_size)(const struct ostream_private *stream);
	int (*seek)(struct ostream_private *stream, uoff_t offset);
	ssize_t (*sendv)(struct ostream_private *stream,
			 const struct const_iovec *iov, unsigned int iov_count);
	off_t (*send_istream)(struct ostream_private *outstream,
			      struct istream *instream);

	struct ostream ostream;

	// called when the descriptor is writable, in place of the flush
	stream_flush_callback_t *callback;
	void *context;
};

// Completes a kind's zeroed record whose slots are filled in.
struct ostream *o_stream_create(struct ostream_private *_stream);

#endif
