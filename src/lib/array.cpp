// The array operations that are more than a buffer call: setting and clearing past the end,
// inserting space, reversing and comparing. Elements added past the end are always zero.
#include "lib.h"
#include "array.h"

// Returns a writable pointer to element idx, growing the array first if needed. With 4-byte
// elements and 8 bytes used, idx 4 gives pos 16: 12 zero bytes are written from offset 8 and the
// count becomes 5.
void *array_idx_modifiable_i(struct array *array, unsigned int idx)
{
	size_t pos = (size_t)idx * array->element_size;

	if (pos >= array->buffer->used) {
		buffer_write_zero(array->buffer, array->buffer->used,
				  pos + array->element_size - array->buffer->used);
	}
	return buffer_get_space_unsafe(array->buffer, pos, array->element_size);
}

void array_idx_set_i(struct array *array, unsigned int idx, const void *data)
{
	size_t pos = (size_t)idx * array->element_size;

	// At pos equal to the used size there is no gap, and buffer_write() extends the array by
	// itself.
	if (pos > array->buffer->used)
		buffer_write_zero(array->buffer, array->buffer->used, pos - array->buffer->used);
	buffer_write(array->buffer, pos, data, array->element_size);
}

void array_idx_clear_i(struct array *array, unsigned int idx)
{
	size_t pos = (size_t)idx * array->element_size;
	// Starting at the old end when idx lies beyond it lets one write clear both the gap and the
	// element.
	size_t start = I_MIN(pos, array->buffer->used);

	buffer_write_zero(array->buffer, start, pos + array->element_size - start);
}

void *array_insert_space_i(struct array *array, unsigned int idx)
{
	size_t pos = (size_t)idx * array->element_size;
	void *data;

	i_assert(pos <= array->buffer->used);

	// With idx equal to the count nothing is copied, but buffer_copy() still extends the buffer to
	// pos + element_size.
	buffer_copy(array->buffer, pos + array->element_size, array->buffer, pos, (size_t)-1);
	data = buffer_get_space_unsafe(array->buffer, pos, array->element_size);
	// After a shift the hole still holds the bytes of the element that moved up.
	memset(data, 0, array->element_size);
	return data;
}

void array_reverse_i(struct array *array)
{
	const size_t element_size = array->element_size;
	unsigned int i, count = array_count_i(array);
	unsigned char *data, *tmp;

	// This also keeps count - 1 below from wrapping for an empty array.
	if (count < 2)
		return;

	data = (unsigned char *)buffer_get_modifiable_data(array->buffer, NULL);
	tmp = (unsigned char *)t_buffer_get(element_size);
	// Five elements swap 0 with 4 and 1 with 3; the middle one stays.
	for (i = 0; i < count - 1 - i; i++) {
		unsigned char *a = data + (size_t)i * element_size;
		unsigned char *b = data + (size_t)(count - 1 - i) * element_size;

		memcpy(tmp, a, element_size);
		memcpy(a, b, element_size);
		memcpy(b, tmp, element_size);
	}
}

static bool array_is_empty(const struct array *array)
{
	return !array_is_created_i(array) || array->buffer->used == 0;
}

bool array_cmp_i(const struct array *array1, const struct array *array2)
{
	// Handled first because an array that is not created has no buffer to compare.
	if (array_is_empty(array1) || array_is_empty(array2))
		return array_is_empty(array1) && array_is_empty(array2);
	return buffer_cmp(array1->buffer, array2->buffer);
}
