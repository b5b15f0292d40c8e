// Making untrusted text safe for a log line: control bytes become '?' and long text is cut with "...".
// The result never exceeds max_len bytes; clean short text is returned as it is.
#ifndef STR_SANITIZE_H
#define STR_SANITIZE_H

#include <cstddef>

#include "str.h"

// Length of the leading run of non-control bytes, at most max_len.
size_t str_sanitize_skip_start(const char *src, size_t max_len);
void str_sanitize_append(string_t *dest, const char *src, size_t max_len);
// src itself when nothing needs changing, else a data-stack copy. NULL gives NULL.
const char *str_sanitize(const char *src, size_t max_len);

#endif
