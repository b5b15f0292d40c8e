// Declarations of the generic array record and of typed arrays named after their element type.
// A typed array is a union of the generic record with typed pointers that are never stored to.
#ifndef ARRAY_DECL_H
#define ARRAY_DECL_H

#include <cstddef>
#include <cstdint>

struct buffer;

// buffer is NULL while the array is not created.
struct array {
	struct buffer *buffer;
	size_t element_size;
};

// ARRAY_DEFINE_TYPE(seq_range, struct seq_range) declares union array__seq_range,
// used as ARRAY_TYPE(seq_range). ARRAY(type) is an unnamed typed array for one member.
// The typed members only carry the element type for the accessors of array.h.
#define ARRAY_DEFINE_TYPE(name, array_type) \
	union array__##name { \
		struct array arr; \
		array_type const *const *v; \
		array_type **v_modifiable; \
	}
#define ARRAY_TYPE(name) union array__##name
#define ARRAY(array_type) \
	union { \
		struct array arr; \
		array_type const *const *v; \
		array_type **v_modifiable; \
	}

ARRAY_DEFINE_TYPE(string, char *);
ARRAY_DEFINE_TYPE(const_string, const char *);
ARRAY_DEFINE_TYPE(uint8_t, uint8_t);
ARRAY_DEFINE_TYPE(uint16_t, uint16_t);
ARRAY_DEFINE_TYPE(uint32_t, uint32_t);
ARRAY_DEFINE_TYPE(uint64_t, uint64_t);
ARRAY_DEFINE_TYPE(uint, unsigned int);
ARRAY_DEFINE_TYPE(void_array, void *);

#endif
