// Dynamic arrays of fixed-size elements over a buffer: generic _i operations on struct array and
// typed accessors whose element type is checked when the program is compiled.
#ifndef ARRAY_H
#define ARRAY_H

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "macros.h"
#include "failures.h"
#include "array-decl.h"
#include "buffer.h"

/* Generic operations */

static inline void array_create_from_buffer_i(struct array *array, buffer_t *buffer,
					      size_t element_size)
{
	// The buffer is shared, not copied: bytes already in it count as elements, and array_free_i()
	// later frees the buffer itself.
	array->buffer = buffer;
	array->element_size = element_size;
}

// init_count only sizes the first allocation; the array still starts with no elements.
static inline void array_create_i(struct array *array, pool_t pool, size_t element_size,
				  unsigned int init_count)
{
	buffer_t *buffer = buffer_create_dynamic(pool, malloc_multiply_check(init_count, element_size));
	array_create_from_buffer_i(array, buffer, element_size);
}

// The array must be created. Its buffer pointer becomes NULL, so array_is_created_i() is false
// afterwards and the record can be created again.
static inline void array_free_i(struct array *array)
{
	buffer_free(&array->buffer);
}

// Works only on a record that was zeroed or created before, since any other pointer value looks
// like a live buffer.
static inline bool array_is_created_i(const struct array *array)
{
	return array->buffer != NULL;
}

// Keeps the allocated memory for reuse. The buffer remembers how far the old contents reached, so
// they do not show up when the array grows again.
static inline void array_clear_i(struct array *array)
{
	buffer_set_used_size(array->buffer, 0);
}

// The count is not stored but derived from the bytes in use: 24 used bytes with 8-byte elements
// give 3. Every change of the buffer's used size therefore changes the count too.
static inline unsigned int array_count_i(const struct array *array)
{
	return array->buffer->used / array->element_size;
}

// The pointer is good only until the array grows, because growing may move the buffer's memory.
// count_r may be NULL.
static inline const void *array_get_i(const struct array *array, unsigned int *count_r)
{
	if (count_r != NULL)
		*count_r = array_count_i(array);
	return array->buffer->data;
}

// Gives NULL for an array laid over a read-only buffer, which has no writable memory. As with
// array_get_i(), growth may invalidate the pointer.
static inline void *array_get_modifiable_i(struct array *array, unsigned int *count_r)
{
	if (count_r != NULL)
		*count_r = array_count_i(array);
	return buffer_get_modifiable_data(array->buffer, NULL);
}

static inline const void *array_idx_i(const struct array *array, unsigned int idx)
{
	// The used size is a multiple of the element size, so this is the same as idx < count. Any
	// index into an empty array panics here.
	i_assert(idx * array->element_size < array->buffer->used);
	return CONST_PTR_OFFSET(array->buffer->data, idx * array->element_size);
}

// count is in elements and is turned into bytes here.
static inline void array_append_i(struct array *array, const void *data, unsigned int count)
{
	buffer_append(array->buffer, data, (size_t)count * array->element_size);
}

static inline void *array_append_space_i(struct array *array)
{
	void *data = buffer_append_space_unsafe(array->buffer, array->element_size);
	// Makes the new element zero whatever the memory held before, so callers need to fill in only
	// the fields they use.
	memset(data, 0, array->element_size);
	return data;
}

static inline void array_append_array_i(struct array *dest_array, const struct array *src_array)
{
	// Only bytes are copied, so with different sizes the elements would be split at the wrong
	// places in the destination.
	i_assert(dest_array->element_size == src_array->element_size);
	// The huge size means everything: buffer_copy() cuts it down to what the source holds.
	buffer_append_buf(dest_array->buffer, src_array->buffer, 0, (size_t)-1);
}

// Elements from idx on move up by count. With idx equal to the count this is a plain append.
static inline void array_insert_i(struct array *array, unsigned int idx, const void *data,
				  unsigned int count)
{
	buffer_insert(array->buffer, (size_t)idx * array->element_size, data,
		      (size_t)count * array->element_size);
}

// A count reaching past the end removes just the elements that are there, and an idx at or past
// the end changes nothing.
static inline void array_delete_i(struct array *array, unsigned int idx, unsigned int count)
{
	buffer_delete(array->buffer, (size_t)idx * array->element_size,
		      (size_t)count * array->element_size);
}

// Overwrites elements of dest from dest_idx on instead of inserting, growing dest when needed. A
// count past the end of src is cut to what is there, but a src_idx beyond the end panics. It takes
// the generic records, so the element type is not checked, only the size.
static inline void array_copy(struct array *dest, unsigned int dest_idx, const struct array *src,
			      unsigned int src_idx, unsigned int count)
{
	i_assert(dest->element_size == src->element_size);
	buffer_copy(dest->buffer, (size_t)dest_idx * dest->element_size, src->buffer,
		    (size_t)src_idx * src->element_size, (size_t)count * dest->element_size);
}

// Zeroed elements are appended through idx when it is at or beyond the end.
void *array_idx_modifiable_i(struct array *array, unsigned int idx);
// Elements between the old end and idx become zero.
void array_idx_set_i(struct array *array, unsigned int idx, const void *data);
// The element stays in place with zero contents. An idx at or beyond the end grows the array to
// idx + 1 zeroed elements.
void array_idx_clear_i(struct array *array, unsigned int idx);
// idx may be at most the count; the new element is zeroed.
void *array_insert_space_i(struct array *array, unsigned int idx);
void array_reverse_i(struct array *array);
// true when both are empty or not created, or hold the same bytes.
bool array_cmp_i(const struct array *array1, const struct array *array2);

/* Typed accessors: A is a typed array (ARRAY_TYPE(name) or ARRAY(type)), and
   element pointers must be of its element type. */

template <typename A>
concept typed_array = requires(A &a) {
	// The nested requires tests the value of the trait; without it the expression would merely
	// have to compile, and any type of arr would pass.
	requires std::is_same_v<decltype(a.arr), struct array>;
	a.v_modifiable;
};

// v_modifiable is a pointer to a pointer to the element, so two levels are stripped: for
// ARRAY(char *) it is char ***, which gives char *.
template <typename A>
using array_elem_t = std::remove_pointer_t<std::remove_pointer_t<decltype(A::v_modifiable)>>;

// The element size stored here comes from the same type that the other accessors cast to, which
// keeps their indexes and pointers consistent.
template <typed_array A>
static inline void array_create(A *array, pool_t pool, unsigned int init_count)
{
	array_create_i(&array->arr, pool, sizeof(array_elem_t<A>), init_count);
}

// The bytes already in the buffer must be whole elements of this type, since the count is the used
// size divided by the element size.
template <typed_array A>
static inline void array_create_from_buffer(A *array, buffer_t *buffer)
{
	array_create_from_buffer_i(&array->arr, buffer, sizeof(array_elem_t<A>));
}

template <typed_array A>
static inline void array_free(A *array)
{
	array_free_i(&array->arr);
}

template <typed_array A>
static inline bool array_is_created(const A *array)
{
	return array_is_created_i(&array->arr);
}

template <typed_array A>
static inline void array_clear(A *array)
{
	array_clear_i(&array->arr);
}

template <typed_array A>
static inline unsigned int array_count(const A *array)
{
	return array_count_i(&array->arr);
}

template <typed_array A>
static inline const array_elem_t<A> *array_get(const A *array, unsigned int *count_r)
{
	return static_cast<const array_elem_t<A> *>(array_get_i(&array->arr, count_r));
}

template <typed_array A>
static inline array_elem_t<A> *array_get_modifiable(A *array, unsigned int *count_r)
{
	return static_cast<array_elem_t<A> *>(array_get_modifiable_i(&array->arr, count_r));
}

// Read access never grows the array: an idx at or beyond the count panics, unlike in
// array_idx_modifiable().
template <typed_array A>
static inline const array_elem_t<A> *array_idx(const A *array, unsigned int idx)
{
	return static_cast<const array_elem_t<A> *>(array_idx_i(&array->arr, idx));
}

// An idx at or beyond the end is not an error but adds zeroed elements, so a mistaken large index
// allocates memory instead of panicking.
template <typed_array A>
static inline array_elem_t<A> *array_idx_modifiable(A *array, unsigned int idx)
{
	return static_cast<array_elem_t<A> *>(array_idx_modifiable_i(&array->arr, idx));
}

template <typed_array A>
static inline void array_append(A *array, const array_elem_t<A> *data, unsigned int count)
{
	array_append_i(&array->arr, data, count);
}

// The returned element is already part of the array and must be filled in before anything else is
// added, as growth may move it.
template <typed_array A>
static inline array_elem_t<A> *array_append_space(A *array)
{
	return static_cast<array_elem_t<A> *>(array_append_space_i(&array->arr));
}

// Both arguments must have the very same type. Two separate ARRAY(type) declarations make distinct
// unnamed unions, so arrays that are to be combined need a shared ARRAY_TYPE(name).
template <typed_array A>
static inline void array_append_array(A *dest, const A *src)
{
	array_append_array_i(&dest->arr, &src->arr);
}

template <typed_array A>
static inline void array_insert(A *array, unsigned int idx, const array_elem_t<A> *data,
				unsigned int count)
{
	array_insert_i(&array->arr, idx, data, count);
}

template <typed_array A>
static inline void array_delete(A *array, unsigned int idx, unsigned int count)
{
	array_delete_i(&array->arr, idx, count);
}

// Copies one element from data. Setting idx 5 in an array of 2 also creates elements 2 to 4 as
// zeros.
template <typed_array A>
static inline void array_idx_set(A *array, unsigned int idx, const array_elem_t<A> *data)
{
	array_idx_set_i(&array->arr, idx, data);
}

template <typed_array A>
static inline void array_idx_clear(A *array, unsigned int idx)
{
	array_idx_clear_i(&array->arr, idx);
}

// The existing elements from idx on move up by one, so pointers to them taken earlier no longer
// match.
template <typed_array A>
static inline array_elem_t<A> *array_insert_space(A *array, unsigned int idx)
{
	return static_cast<array_elem_t<A> *>(array_insert_space_i(&array->arr, idx));
}

template <typed_array A>
static inline void array_reverse(A *array)
{
	array_reverse_i(&array->arr);
}

// Compares raw bytes, so padding inside struct elements counts as well, and pointer elements are
// equal only when they point to the same place.
template <typed_array A>
static inline bool array_cmp(const A *array1, const A *array2)
{
	return array_cmp_i(&array1->arr, &array2->arr);
}

#endif
