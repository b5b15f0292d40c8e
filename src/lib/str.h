// Text strings: buffers whose contents are text, with a NUL kept behind them on request.
// used is the text length; the NUL is never counted.
#ifndef STR_H
#define STR_H

#include <cstdarg>
#include <cstddef>

#include "macros.h"
#include "buffer.h"

typedef buffer_t string_t;

string_t *str_new(pool_t pool, size_t initial_size);
// In a new data-stack pool: the string can grow only while the current
// frame is the innermost one.
string_t *t_str_new(size_t initial_size);
// Read-only over str, whose byte at len must be NUL.
string_t *str_new_const(pool_t pool, const char *str, size_t len);
string_t *t_str_new_const(const char *str, size_t len);
void str_free(string_t **str);
// Frees only the record and returns the NUL-terminated text.
char *str_free_without_data(string_t **str);

const char *str_c(string_t *str);
char *str_c_modifiable(string_t *str);
// The bytes without a NUL guarantee.
const unsigned char *str_data(const string_t *str);
size_t str_len(const string_t *str);
bool str_equals(const string_t *str1, const string_t *str2);

void str_append(string_t *str, const char *cstr);
// At most max_len bytes, stopping at the first NUL.
void str_append_n(string_t *str, const void *cstr, size_t max_len);
static inline void str_append_c(string_t *str, unsigned char chr)
{
	buffer_append_c(str, chr);
}
void str_append_str(string_t *dest, const string_t *src);

// Appends formatted text; %m is the text of the current errno.
void str_printfa(string_t *str, const char *fmt, ...) ATTR_FORMAT(2, 3);
void str_vprintfa(string_t *str, const char *fmt, va_list args) ATTR_FORMAT(2, 0);

void str_insert(string_t *str, size_t pos, const char *cstr);
void str_delete(string_t *str, size_t pos, size_t len);
void str_truncate(string_t *str, size_t len);

#endif
