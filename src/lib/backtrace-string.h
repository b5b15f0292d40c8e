// The current call stack as text: symbols (or addresses) innermost first, joined by " -> ".
// Both calls return 0, or -1 when no usable stack is available.
#ifndef BACKTRACE_STRING_H
#define BACKTRACE_STRING_H

#include "str.h"

int backtrace_append(string_t *str);
// The text lives on the data stack.
int backtrace_get(const char **backtrace_r);

#endif
