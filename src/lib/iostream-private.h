// Shared base of input and output streams: reference count and lifecycle slots.
// The last unref runs close, the destroy callback and destroy, in that order, then frees the record.
#ifndef IOSTREAM_PRIVATE_H
#define IOSTREAM_PRIVATE_H

#include <stddef.h>

typedef void istream_callback_t(void *context);

// First member of istream_private and ostream_private; the whole stream
// record is freed through a pointer to this base.
struct iostream_private {
	int refcount;

	void (*close)(struct iostream_private *stream);
	void (*destroy)(struct iostream_private *stream);
	void (*set_max_buffer_size)(struct iostream_private *stream, size_t max_size);

	istream_callback_t *destroy_callback;
	void *destroy_context;
};

// Reference count 1; empty close and destroy slots become no-ops.
void io_stream_init(struct iostream_private *stream);
void io_stream_ref(struct iostream_private *stream);
// The stream's memory is gone when this dropped the last reference.
void io_stream_unref(struct iostream_private *stream);
void io_stream_close(struct iostream_private *stream);
void io_stream_set_max_buffer_size(struct iostream_private *stream, size_t max_size);

#endif
