// Backslash escaping of quotes and backslashes, and its reversal.
// str_escape() returns its input when nothing needs escaping.
#ifndef STRESCAPE_H
#define STRESCAPE_H

#include <cstddef>

#include "str.h"

#define IS_ESCAPED_CHAR(c) ((c) == '"' || (c) == '\\' || (c) == '\'')

const char *str_escape(const char *str);
// In place; a backslash at the very end stays.
char *str_unescape(char *str);
// A backslash at the very end of src is dropped.
void str_append_unescaped(string_t *dest, const void *src, size_t src_size);

#endif
