// The growable byte buffer, the one container of the system; strings and arrays are buffers.
// Misuse (writing past a fixed capacity, positions that overflow) panics; nothing fails softly.
#ifndef BUFFER_H
#define BUFFER_H

#include <cstddef>
#include <cstring>

#include "mempool.h"

// The public view: read data and used directly, never write them.
struct buffer {
	const void *data;
	const size_t used;
};
typedef struct buffer buffer_t;

// The record behind buffer_t; only buffer.cpp and the inline appends below
// look inside.
struct real_buffer {
	// the public part, laid out as struct buffer
	const void *r_buffer;
	size_t used;

	unsigned char *w_buffer;
	// the largest used size before the last reduction; bytes between used and
	// dirty may hold old data
	size_t dirty;
	size_t alloc;

	pool_t pool;

	bool alloced:1;
	bool dynamic:1;
};

// Grows without limit; no memory is taken while init_size is 0.
buffer_t *buffer_create_dynamic(pool_t pool, size_t init_size);
// Capacity size, never grows.
buffer_t *buffer_create_static_hard(pool_t pool, size_t size);
// Writes go into the caller's data (capacity size); starts empty, never grows.
buffer_t *buffer_create_data(pool_t pool, void *data, size_t size);
// Read-only over the caller's data, used = size.
buffer_t *buffer_create_const_data(pool_t pool, const void *data, size_t size);
void buffer_update_const_data(buffer_t *buf, const void *data, size_t size);

// Sets *buf to NULL.
void buffer_free(buffer_t **buf);
// Frees only the record and returns the memory.
void *buffer_free_without_data(buffer_t **buf);

pool_t buffer_get_pool(const buffer_t *buf);
// Capacity.
size_t buffer_get_size(const buffer_t *buf);

const void *buffer_get_data(const buffer_t *buf, size_t *used_size_r);
void *buffer_get_modifiable_data(const buffer_t *buf, size_t *used_size_r);
size_t buffer_get_used_size(const buffer_t *buf);

// true when both hold the same bytes.
bool buffer_cmp(const buffer_t *buf1, const buffer_t *buf2);

void buffer_set_used_size(buffer_t *buf, size_t used_size);
void buffer_reset(buffer_t *buf);

void buffer_write(buffer_t *buf, size_t pos, const void *data, size_t data_size);
// Appends that do not fit the room left: the buffer grows, or a fixed one
// panics.
void buffer_append_slow(buffer_t *buf, const void *data, size_t data_size);

// Appending is the hottest buffer operation: what fits the room left is
// copied inline. An append never uncovers old bytes past a truncation, so
// nothing needs zeroing. used is set through a plain size_t, the type the
// public view is read with.
static inline void buffer_append(buffer_t *buf, const void *data, size_t data_size)
{
	const struct real_buffer *rbuf = reinterpret_cast<const struct real_buffer *>(buf);
	const size_t used = buf->used;

	// an empty append changes no buffer, and memcpy never sees a NULL data
	if (likely(data_size - 1 < rbuf->alloc - used && rbuf->w_buffer != NULL)) {
		memcpy(rbuf->w_buffer + used, data, data_size);
		*const_cast<size_t *>(&buf->used) = used + data_size;
		return;
	}
	if (data_size > 0)
		buffer_append_slow(buf, data, data_size);
}

static inline void buffer_append_c(buffer_t *buf, unsigned char chr)
{
	const struct real_buffer *rbuf = reinterpret_cast<const struct real_buffer *>(buf);
	const size_t used = buf->used;

	if (likely(used < rbuf->alloc && rbuf->w_buffer != NULL)) {
		rbuf->w_buffer[used] = chr;
		*const_cast<size_t *>(&buf->used) = used + 1;
		return;
	}
	buffer_append_slow(buf, &chr, 1);
}
void buffer_write_zero(buffer_t *buf, size_t pos, size_t data_size);
void buffer_append_zero(buffer_t *buf, size_t data_size);

// Moves the bytes from pos on up by data_size first.
void buffer_insert(buffer_t *buf, size_t pos, const void *data, size_t data_size);
void buffer_insert_zero(buffer_t *buf, size_t pos, size_t data_size);
// Nothing when pos >= used; truncates at pos when size reaches the end.
void buffer_delete(buffer_t *buf, size_t pos, size_t size);

// copy_size (size_t)-1 copies to the end of src. src may be dest.
void buffer_copy(buffer_t *dest, size_t dest_pos, const buffer_t *src, size_t src_pos,
		 size_t copy_size);
// Appends at dest's used size.
void buffer_append_buf(buffer_t *dest, const buffer_t *src, size_t src_pos, size_t copy_size);

// Makes size bytes at pos part of the buffer and returns a write pointer to
// them, valid until the buffer next grows.
// Space that the buffer must first grow or clear for.
void *buffer_get_space_slow(buffer_t *buf, size_t pos, size_t size);

// Inline while the space lies within the used bytes: arrays look up their
// elements this way.
static inline void *buffer_get_space_unsafe(buffer_t *buf, size_t pos, size_t size)
{
	const struct real_buffer *rbuf = reinterpret_cast<const struct real_buffer *>(buf);

	if (likely(size <= buf->used && pos <= buf->used - size && rbuf->w_buffer != NULL))
		return rbuf->w_buffer + pos;
	return buffer_get_space_slow(buf, pos, size);
}

// Inline while the space fits the room left and uncovers no old bytes.
static inline void *buffer_append_space_unsafe(buffer_t *buf, size_t size)
{
	const struct real_buffer *rbuf = reinterpret_cast<const struct real_buffer *>(buf);
	const size_t used = buf->used;

	if (likely(size <= rbuf->alloc - used && rbuf->dirty <= used &&
		   rbuf->w_buffer != NULL)) {
		*const_cast<size_t *>(&buf->used) = used + size;
		return rbuf->w_buffer + used;
	}
	return buffer_get_space_slow(buf, used, size);
}

#endif
