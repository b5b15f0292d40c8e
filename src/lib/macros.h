// Small macros shared by every module: assertions, sizes, alignment and attributes.
// An assertion that fails always panics with the file, line, function and condition.
#ifndef MACROS_H
#define MACROS_H

#include <climits>
#include <cstddef>
#include <cstdint>

#define N_ELEMENTS(arr) (sizeof(arr) / sizeof((arr)[0]))

#define BITS_IN_SIZE_T (sizeof(size_t) * CHAR_BIT)
#define SSIZE_T_MAX ((size_t)SSIZE_MAX)

// Every pool and data-stack allocation is rounded up to this.
#define MEM_ALIGN_SIZE 8
#define MEM_ALIGN(size) (((size) + MEM_ALIGN_SIZE - 1) & ~((size_t)MEM_ALIGN_SIZE - 1))

#define PTR_OFFSET(ptr, offset) ((void *)(((unsigned char *)(ptr)) + (offset)))
#define CONST_PTR_OFFSET(ptr, offset) ((const void *)(((const unsigned char *)(ptr)) + (offset)))

#define I_MIN(a, b) (((a) < (b)) ? (a) : (b))
#define I_MAX(a, b) (((a) > (b)) ? (a) : (b))

#define ATTR_FORMAT(format_idx, arg_idx) __attribute__((format(printf, format_idx, arg_idx)))
#define ATTR_NORETURN __attribute__((noreturn))
#define ATTR_UNUSED __attribute__((unused))
#define ATTR_SENTINEL __attribute__((sentinel))
#define ATTR_NOINLINE __attribute__((noinline))
#define ATTR_COLD __attribute__((cold))

#define likely(expr) __builtin_expect(!!(expr), 1)
#define unlikely(expr) __builtin_expect(!!(expr), 0)

#define STMT_START do
#define STMT_END while (0)

// The file's own name, not the path the build gave the compiler.
#define I_SOURCE_FILE __FILE_NAME__

#define i_assert(expr) STMT_START { \
	if (unlikely(!(expr))) \
		i_panic("file %s: line %d (%s): assertion failed: (%s)", \
			I_SOURCE_FILE, __LINE__, __func__, #expr); \
} STMT_END

#define i_unreached() \
	i_panic("file %s: line %d: unreached", I_SOURCE_FILE, __LINE__)

#endif
