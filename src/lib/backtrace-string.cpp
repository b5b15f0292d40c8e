// The current call stack as text, for the raw backtrace that a panic logs.
// Symbol texts when the platform has them, else the return addresses.
#include "lib.h"
#include "str.h"
#include "backtrace-string.h"

#include <execinfo.h>
#include <cinttypes>

#define MAX_STACK_SIZE 30
// backtrace_append() and its caller
#define STACK_SKIP_COUNT 2

int ATTR_NOINLINE backtrace_append(string_t *str)
{
	void *stack[MAX_STACK_SIZE];
	char **strings;
	int i, ret;

	ret = backtrace(stack, N_ELEMENTS(stack));
	if (ret <= STACK_SKIP_COUNT)
		return -1;

	strings = backtrace_symbols(stack, ret);
	for (i = STACK_SKIP_COUNT; i < ret; i++) {
		if (i > STACK_SKIP_COUNT)
			str_append(str, " -> ");
		if (strings != NULL)
			str_append(str, strings[i]);
		else
			str_printfa(str, "0x%" PRIxPTR, (uintptr_t)stack[i]);
	}
	free(strings);
	return 0;
}

int ATTR_NOINLINE backtrace_get(const char **backtrace_r)
{
	string_t *str = t_str_new(512);

	if (backtrace_append(str) < 0)
		return -1;
	*backtrace_r = str_c(str);
	return 0;
}
