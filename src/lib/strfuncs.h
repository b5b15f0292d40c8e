// String copies, concatenation, formatting (with %m), splitting and comparison.
// t_ functions return memory of the current data-stack frame, p_ functions memory of the given pool.
#ifndef STRFUNCS_H
#define STRFUNCS_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "macros.h"

struct pool;
typedef struct pool *pool_t;

// Large enough for the 20 digits of UINT64_MAX and a NUL.
#define MAX_INT_STRLEN 23

// Copies; a NULL source gives NULL.
char *p_strdup(pool_t pool, const char *str);
char *p_strdup_empty(pool_t pool, const char *str);
char *p_strndup(pool_t pool, const void *str, size_t max_chars);
char *p_strdup_until(pool_t pool, const void *start, const void *end);
const char *t_strdup(const char *str);
char *t_strdup_noconst(const char *str);
const char *t_strdup_empty(const char *str);
const char *t_strndup(const void *str, size_t max_chars);
const char *t_strdup_until(const void *start, const void *end);
const char *t_strcut(const char *str, char cutchar);

// Concatenation of a NULL-terminated list; NULL when str1 is NULL.
// vstrconcat leaves its result as an open data-stack reservation of
// *ret_len bytes (NUL included).
char *vstrconcat(const char *str1, va_list args, size_t *ret_len);
const char *t_strconcat(const char *str1, ...) ATTR_SENTINEL;
char *p_strconcat(pool_t pool, const char *str1, ...) ATTR_SENTINEL;

const char *t_strdup_printf(const char *format, ...) ATTR_FORMAT(1, 2);
const char *t_strdup_vprintf(const char *format, va_list args) ATTR_FORMAT(1, 0);
char *p_strdup_printf(pool_t pool, const char *format, ...) ATTR_FORMAT(2, 3);
char *p_strdup_vprintf(pool_t pool, const char *format, va_list args) ATTR_FORMAT(2, 0);
// Formats into an open data-stack reservation; *size_r includes the NUL.
char *t_noalloc_strdup_vprintf(const char *format, va_list args, size_t *size_r) ATTR_FORMAT(1, 0);
// 0, or -1 when the text had to be cut to fit max_chars bytes.
int i_snprintf(char *dest, size_t max_chars, const char *format, ...) ATTR_FORMAT(3, 4);

// Formats with %m replaced by the text of the current errno.
// printf_format_fix() keeps the result for good; the _unsafe and _noalloc
// variants leave it as an open reservation, valid until the next data-stack
// allocation.
const char *printf_format_fix(const char *format);
const char *printf_format_fix_get_len(const char *format, size_t *len_r);
const char *printf_format_fix_unsafe(const char *format);
const char *printf_format_fix_noalloc(const char *format, size_t *len_r);

const char *dec2str(uint64_t number);
const char *t_strarray_join(const char *const *arr, const char *separator);

// Splitting: the _spaces variants treat runs of separators as one and give
// no empty fields at either end.
char **p_strsplit(pool_t pool, const char *data, const char *separators);
const char **t_strsplit(const char *data, const char *separators);
char **p_strsplit_spaces(pool_t pool, const char *data, const char *separators);
const char **t_strsplit_spaces(const char *data, const char *separators);
void p_strsplit_free(pool_t pool, char **arr);

unsigned int str_array_length(const char *const *arr);
bool str_array_icase_find(const char *const *arr, const char *value);
bool str_array_remove(const char **arr, const char *value);

// qsort()/bsearch() callbacks over arrays of string pointers; the bsearch_
// ones take the key string itself as the first argument.
int i_strcmp_p(const void *p1, const void *p2);
int i_strcasecmp_p(const void *p1, const void *p2);
int bsearch_strcmp(const void *key, const void *member);
int bsearch_strcasecmp(const void *key, const void *member);
int null_strcmp(const char *s1, const char *s2);

char *str_ucase(char *str);
char *str_lcase(char *str);
const char *t_str_ucase(const char *str);
const char *t_str_lcase(const char *str);
int i_memcasecmp(const void *p1, const void *p2, size_t size);
bool is_numeric(const char *str, char end_char);

// 0 when all of src fitted into dstsize bytes (NUL included), else -1.
int i_strocpy(char *dest, const char *src, size_t dstsize);

#endif
