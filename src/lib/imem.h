// Allocation from the default pool (the system allocator): the i_ functions.
// Memory from these is given back with i_free().
#ifndef IMEM_H
#define IMEM_H

#include <cstdarg>
#include <cstddef>

#include "macros.h"
#include "mempool.h"

// The pool behind every i_ function; the system pool.
extern pool_t default_pool;

#define i_new(type, count) p_new(default_pool, type, count)

void *i_malloc(size_t size);
void *i_realloc(void *mem, size_t old_size, size_t new_size);

// Frees and sets the pointer to NULL.
#define i_free(mem) p_free(default_pool, mem)

char *i_strdup(const char *str);
// NULL for NULL and for "".
char *i_strdup_empty(const char *str);
char *i_strdup_until(const void *str, const void *end);
char *i_strndup(const void *str, size_t max_chars);
char *i_strdup_printf(const char *format, ...) ATTR_FORMAT(1, 2);
char *i_strdup_vprintf(const char *format, va_list args) ATTR_FORMAT(1, 0);
// A NULL-terminated list; NULL when str1 is NULL.
char *i_strconcat(const char *str1, ...) ATTR_SENTINEL;

#endif
