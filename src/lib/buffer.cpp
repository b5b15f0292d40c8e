// Growable byte buffers in a pool: dynamic, fixed-capacity, over caller memory, or read-only.
// Bytes past a truncation never show again, and writes beyond a fixed capacity panic.
#include "lib.h"
#include "buffer.h"

#include <cstddef>

// Callers read data and used straight from the public struct while this code writes the private
// one through a cast, so both fields must sit at the same offsets.
static_assert(offsetof(struct real_buffer, r_buffer) == offsetof(struct buffer, data));
static_assert(offsetof(struct real_buffer, used) == offsetof(struct buffer, used));

static inline struct real_buffer *real(buffer_t *buf)
{
	return reinterpret_cast<struct real_buffer *>(buf);
}

static inline const struct real_buffer *real(const buffer_t *buf)
{
	return reinterpret_cast<const struct real_buffer *>(buf);
}

// Grows the memory to exactly size bytes and never shrinks it. Only memory allocated here may be
// reallocated, never the caller's. Size 0 on a new buffer allocates nothing and leaves the data
// pointer NULL.
static void buffer_alloc(struct real_buffer *buf, size_t size)
{
	i_assert(buf->w_buffer == NULL || buf->alloced);

	if (size == buf->alloc)
		return;
	i_assert(size > buf->alloc);

	buf->w_buffer = (unsigned char *)p_realloc(buf->pool, buf->w_buffer, buf->alloc, size);
	buf->alloc = size;
	// Both pointers must follow the memory when it moves, or readers would keep using the old
	// block.
	buf->r_buffer = buf->w_buffer;
	buf->alloced = true;
}

static inline void buffer_check_range(size_t pos, size_t data_size)
{
	// Written as a subtraction because pos + data_size could wrap: with pos at SIZE_MAX - 1 and 4
	// bytes, 1 < 4 panics, while the sum would come out as 2.
	if (unlikely(SIZE_MAX - pos < data_size))
		i_panic("Buffer write out of range (%zu + %zu)", pos, data_size);
}

// Makes room for writing data_size bytes at pos and makes them part of the
// buffer. Old bytes from before a truncation are zeroed up to pos when the
// caller overwrites all the bytes it asks for, else up to their end.
static void buffer_check_limits(struct real_buffer *buf, size_t pos, size_t data_size,
				bool overwrite)
{
	size_t new_size;

	buffer_check_range(pos, data_size);
	// a read-only buffer has nothing to write into
	i_assert(buf->w_buffer != NULL || buf->dynamic || data_size == 0);
	new_size = pos + data_size;

	// Example: a buffer cut from 10 bytes to 2 gets one byte written at 5. Bytes 2 to 4 are zeroed
	// and used becomes 6; bytes 6 to 9 are still old, but dirty stays 10, so a later write past
	// them clears them.
	if (new_size > buf->used && buf->used < buf->dirty && buf->w_buffer != NULL) {
		size_t max = I_MIN(I_MIN(buf->alloc, buf->dirty), overwrite ? pos : new_size);

		if (max > buf->used)
			memset(buf->w_buffer + buf->used, 0, max - buf->used);
	}
	if (new_size > buf->alloc) {
		if (unlikely(!buf->dynamic)) {
			i_panic("Buffer full (%zu > %zu, pool %s)", new_size, buf->alloc,
				buf->pool == NULL ? "" : pool_get_name(buf->pool));
		}
		// Growing by more than the write needs keeps a run of small appends from reallocating each
		// time.
		buffer_alloc(buf, pool_get_exp_grown_size(buf->pool, buf->alloc, new_size));
	}
	// A write inside the used area leaves the size alone. A zero-length write beyond it still
	// extends the buffer to pos, which array_insert_space_i() relies on.
	if (new_size > buf->used)
		buf->used = new_size;
}

// The callers set only the fields that differ from zero, and buffer_alloc() reads alloc and
// w_buffer, so the record must start out zeroed.
static struct real_buffer *buffer_new(pool_t pool)
{
	struct real_buffer *buf = p_new(pool, struct real_buffer, 1);

	buf->pool = pool;
	return buf;
}

buffer_t *buffer_create_dynamic(pool_t pool, size_t init_size)
{
	struct real_buffer *buf = buffer_new(pool);

	buf->dynamic = true;
	buffer_alloc(buf, init_size);
	return reinterpret_cast<buffer_t *>(buf);
}

// The memory belongs to the buffer, but dynamic stays false, so a write past size panics instead
// of growing.
buffer_t *buffer_create_static_hard(pool_t pool, size_t size)
{
	struct real_buffer *buf = buffer_new(pool);

	buffer_alloc(buf, size);
	return reinterpret_cast<buffer_t *>(buf);
}

// Starts empty with size as its capacity, whatever data holds. alloced stays false, so
// buffer_free() leaves the caller's memory alone.
buffer_t *buffer_create_data(pool_t pool, void *data, size_t size)
{
	struct real_buffer *buf = buffer_new(pool);

	buf->alloc = size;
	buf->r_buffer = data;
	buf->w_buffer = (unsigned char *)data;
	return reinterpret_cast<buffer_t *>(buf);
}

buffer_t *buffer_create_const_data(pool_t pool, const void *data, size_t size)
{
	struct real_buffer *buf = buffer_new(pool);

	// w_buffer stays NULL, which is what marks the buffer as read-only; the whole of data counts
	// as used at once.
	buf->r_buffer = data;
	buf->used = buf->alloc = size;
	return reinterpret_cast<buffer_t *>(buf);
}

void buffer_update_const_data(buffer_t *_buf, const void *data, size_t size)
{
	struct real_buffer *buf = real(_buf);

	// Replacing the pointer of a writable buffer would lose its own memory.
	i_assert(buf->w_buffer == NULL);
	buf->r_buffer = data;
	buf->used = buf->alloc = size;
}

void buffer_free(buffer_t **_buf)
{
	struct real_buffer *buf = real(*_buf);

	*_buf = NULL;
	// Memory that came from the caller is not freed; only the record is.
	if (buf->alloced)
		p_free(buf->pool, buf->w_buffer);
	p_free(buf->pool, buf);
}

// Frees just the record and hands the memory to the caller, who must free it from the same pool if
// the buffer had allocated it. The pointer may be NULL if nothing was ever allocated.
void *buffer_free_without_data(buffer_t **_buf)
{
	struct real_buffer *buf = real(*_buf);
	void *data = const_cast<void *>(buf->r_buffer);

	*_buf = NULL;
	p_free(buf->pool, buf);
	return data;
}

pool_t buffer_get_pool(const buffer_t *buf)
{
	return real(buf)->pool;
}

// This is the capacity, not the number of bytes in use.
size_t buffer_get_size(const buffer_t *buf)
{
	return real(buf)->alloc;
}

const void *buffer_get_data(const buffer_t *buf, size_t *used_size_r)
{
	if (used_size_r != NULL)
		*used_size_r = buf->used;
	return buf->data;
}

void *buffer_get_modifiable_data(const buffer_t *buf, size_t *used_size_r)
{
	if (used_size_r != NULL)
		*used_size_r = buf->used;
	return real(buf)->w_buffer;
}

size_t buffer_get_used_size(const buffer_t *buf)
{
	return buf->used;
}

bool buffer_cmp(const buffer_t *buf1, const buffer_t *buf2)
{
	if (buf1->used != buf2->used)
		return false;
	// Empty buffers may have NULL data, which must not reach memcmp().
	return buf1->used == 0 || memcmp(buf1->data, buf2->data, buf1->used) == 0;
}

void buffer_set_used_size(buffer_t *_buf, size_t used_size)
{
	struct real_buffer *buf = real(_buf);

	i_assert(used_size <= buf->alloc);
	// dirty keeps the furthest extent that was ever cut off, so that buffer_check_limits() knows
	// which bytes beyond used are old.
	if (buf->used > buf->dirty)
		buf->dirty = buf->used;
	buf->used = used_size;
}

void buffer_reset(buffer_t *buf)
{
	buffer_set_used_size(buf, 0);
}

// Bytes from pos on are replaced, and the buffer is extended if they reach past its end. data must
// not point into this buffer, because making room may move its memory before the copy.
void buffer_write(buffer_t *_buf, size_t pos, const void *data, size_t data_size)
{
	struct real_buffer *buf = real(_buf);

	buffer_check_limits(buf, pos, data_size, true);
	if (data_size > 0)
		memcpy(buf->w_buffer + pos, data, data_size);
}

void buffer_append_slow(buffer_t *buf, const void *data, size_t data_size)
{
	buffer_write(buf, buf->used, data, data_size);
}

void buffer_write_zero(buffer_t *_buf, size_t pos, size_t data_size)
{
	struct real_buffer *buf = real(_buf);

	buffer_check_limits(buf, pos, data_size, true);
	if (data_size > 0)
		memset(buf->w_buffer + pos, 0, data_size);
}

void buffer_append_zero(buffer_t *buf, size_t data_size)
{
	buffer_write_zero(buf, buf->used, data_size);
}

// data NULL inserts zeros.
static void buffer_insert_data(buffer_t *_buf, size_t pos, const void *data, size_t data_size)
{
	struct real_buffer *buf = real(_buf);

	if (pos >= buf->used) {
		if (data != NULL)
			buffer_write(_buf, pos, data, data_size);
		else
			buffer_write_zero(_buf, pos, data_size);
		return;
	}
	// Needed here because pos + data_size is computed on the next line, before buffer_copy() does
	// its own check.
	buffer_check_range(pos, data_size);
	// Moves the tail up: inserting 2 bytes at 2 into "abcdef" puts "cdef" at 4 and makes 8 bytes
	// used, after which bytes 2 and 3 are overwritten.
	buffer_copy(_buf, pos + data_size, _buf, pos, (size_t)-1);
	if (data_size == 0)
		return;
	if (data != NULL)
		memcpy(buf->w_buffer + pos, data, data_size);
	else
		memset(buf->w_buffer + pos, 0, data_size);
}

void buffer_insert(buffer_t *_buf, size_t pos, const void *data, size_t data_size)
{
	buffer_insert_data(_buf, pos, data, data_size);
}

void buffer_insert_zero(buffer_t *_buf, size_t pos, size_t data_size)
{
	buffer_insert_data(_buf, pos, NULL, data_size);
}

void buffer_delete(buffer_t *_buf, size_t pos, size_t size)
{
	struct real_buffer *buf = real(_buf);
	size_t end_size;

	if (pos >= buf->used)
		return;
	end_size = buf->used - pos;

	// Example: deleting 4 bytes at 3 out of 10 leaves a tail of 3, moved from 7 to 3, and 6 bytes
	// used. Comparing with the rest, not adding to pos, lets a huge size simply mean up to the
	// end.
	if (size < end_size) {
		end_size -= size;
		memmove(buf->w_buffer + pos, buf->w_buffer + pos + size, end_size);
		buffer_set_used_size(_buf, pos + end_size);
	} else {
		buffer_set_used_size(_buf, pos);
	}
}

void buffer_copy(buffer_t *_dest, size_t dest_pos, const buffer_t *_src, size_t src_pos,
		 size_t copy_size)
{
	struct real_buffer *dest = real(_dest);
	const struct real_buffer *src = real(_src);
	size_t max_size;

	i_assert(src_pos <= src->used);

	// Taken before room is made, since that raises used when src and dest are the same buffer.
	max_size = src->used - src_pos;
	if (copy_size > max_size)
		copy_size = max_size;

	// may move src's memory when src is dest
	buffer_check_limits(dest, dest_pos, copy_size, true);
	if (copy_size == 0)
		return;
	// Within one buffer the ranges can overlap, as when buffer_insert_data() shifts the tail, so
	// memcpy() would not do.
	if (src == dest) {
		memmove(dest->w_buffer + dest_pos,
			CONST_PTR_OFFSET(src->r_buffer, src_pos), copy_size);
	} else {
		memcpy(dest->w_buffer + dest_pos,
		       CONST_PTR_OFFSET(src->r_buffer, src_pos), copy_size);
	}
}

void buffer_append_buf(buffer_t *dest, const buffer_t *src, size_t src_pos, size_t copy_size)
{
	buffer_copy(dest, dest->used, src, src_pos, copy_size);
}

void *buffer_get_space_slow(buffer_t *_buf, size_t pos, size_t size)
{
	struct real_buffer *buf = real(_buf);

	// The caller may fill only part of the space, so old bytes are cleared through its end and not
	// just up to pos. The pointer is good until the buffer grows again.
	buffer_check_limits(buf, pos, size, false);
	return buf->w_buffer + pos;
}
