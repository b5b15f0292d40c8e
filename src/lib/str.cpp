// Text strings over buffers: appending, formatting with %m, inserting and deleting text.
// A NUL is kept behind the text whenever it is asked for as a C string; it is never counted.
#include "lib.h"
#include "str.h"

// Formatting reserves this much beyond the format's own length, so that most
// texts are formatted only once.
#define SNPRINTF_INITIAL_EXTRA_SIZE 256

string_t *str_new(pool_t pool, size_t initial_size)
{
	return buffer_create_dynamic(pool, initial_size);
}

string_t *t_str_new(size_t initial_size)
{
	return str_new(pool_datastack_create(), initial_size);
}

string_t *str_new_const(pool_t pool, const char *str, size_t len)
{
	string_t *ret;

	i_assert(str[len] == '\0');

	// The NUL counts as capacity, so str_c() never has to write into the
	// read-only text.
	ret = buffer_create_const_data(pool, str, len + 1);
	buffer_set_used_size(ret, len);
	return ret;
}

string_t *t_str_new_const(const char *str, size_t len)
{
	return str_new_const(unsafe_data_stack_pool, str, len);
}

void str_free(string_t **str)
{
	buffer_free(str);
}

static void str_add_nul(string_t *str)
{
	const unsigned char *data = str_data(str);
	size_t len = str_len(str);

	if (len == buffer_get_size(str) || data[len] != '\0') {
		buffer_write(str, len, "", 1);
		// the NUL is not part of the text
		buffer_set_used_size(str, len);
	}
}

char *str_free_without_data(string_t **str)
{
	str_add_nul(*str);
	return (char *)buffer_free_without_data(str);
}

const char *str_c(string_t *str)
{
	str_add_nul(str);
	return (const char *)str->data;
}

char *str_c_modifiable(string_t *str)
{
	str_add_nul(str);
	return (char *)buffer_get_modifiable_data(str, NULL);
}

const unsigned char *str_data(const string_t *str)
{
	return (const unsigned char *)str->data;
}

size_t str_len(const string_t *str)
{
	return str->used;
}

bool str_equals(const string_t *str1, const string_t *str2)
{
	return buffer_cmp(str1, str2);
}

void str_append(string_t *str, const char *cstr)
{
	buffer_append(str, cstr, strlen(cstr));
}

void str_append_n(string_t *str, const void *cstr, size_t max_len)
{
	buffer_append(str, cstr, strnlen((const char *)cstr, max_len));
}

void str_append_str(string_t *dest, const string_t *src)
{
	// also right when src is dest
	buffer_append_buf(dest, src, 0, (size_t)-1);
}

void str_printfa(string_t *str, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	str_vprintfa(str, fmt, args);
	va_end(args);
}

void str_vprintfa(string_t *str, const char *fmt, va_list args)
{
	size_t pos = str->used, init_size;
	va_list args2;
	char *tmp;
	int ret, ret2;

	va_copy(args2, args);

	fmt = printf_format_fix_get_len(fmt, &init_size);
	init_size += SNPRINTF_INITIAL_EXTRA_SIZE;

	tmp = (char *)buffer_get_space_unsafe(str, pos, init_size);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
	ret = vsnprintf(tmp, init_size, fmt, args);
	i_assert(ret >= 0);

	if ((size_t)ret >= init_size) {
		// didn't fit: now the exact size is known
		tmp = (char *)buffer_get_space_unsafe(str, pos, (size_t)ret + 1);
		ret2 = vsnprintf(tmp, (size_t)ret + 1, fmt, args2);
		i_assert(ret2 == ret);
	}
#pragma GCC diagnostic pop
	va_end(args2);

	// drop the unused reserved space
	buffer_set_used_size(str, pos + ret);
}

void str_insert(string_t *str, size_t pos, const char *cstr)
{
	buffer_insert(str, pos, cstr, strlen(cstr));
}

void str_delete(string_t *str, size_t pos, size_t len)
{
	buffer_delete(str, pos, len);
}

void str_truncate(string_t *str, size_t len)
{
	if (len < str_len(str))
		buffer_set_used_size(str, len);
}
