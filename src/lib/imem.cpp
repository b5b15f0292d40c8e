// The i_ allocation functions: the pool functions applied to the default pool.
// The default pool is the system pool for the whole process.
#include "lib.h"

// i_new() and i_free() expand to this variable as well, so pointing it elsewhere while blocks are
// live would hand them to a pool that did not allocate them.
pool_t default_pool = system_pool;

void *i_malloc(size_t size)
{
	return p_malloc(default_pool, size);
}

void *i_realloc(void *mem, size_t old_size, size_t new_size)
{
	return p_realloc(default_pool, mem, old_size, new_size);
}

char *i_strdup(const char *str)
{
	return p_strdup(default_pool, str);
}

char *i_strdup_empty(const char *str)
{
	return p_strdup_empty(default_pool, str);
}

char *i_strdup_until(const void *str, const void *end)
{
	return p_strdup_until(default_pool, str, end);
}

char *i_strndup(const void *str, size_t max_chars)
{
	return p_strndup(default_pool, str, max_chars);
}

char *i_strdup_printf(const char *format, ...)
{
	va_list args;
	char *ret;

	va_start(args, format);
	ret = p_strdup_vprintf(default_pool, format, args);
	va_end(args);
	return ret;
}

char *i_strdup_vprintf(const char *format, va_list args)
{
	return p_strdup_vprintf(default_pool, format, args);
}

char *i_strconcat(const char *str1, ...)
{
	va_list args;
	char *ret = NULL;
	size_t len;

	// Returns before va_start(), so no va_end() is owed on this path.
	if (str1 == NULL)
		return NULL;

	va_start(args, str1);
	// The joined text is temporary and must be copied before T_END releases the frame. Nothing is
	// added for a terminator, so len has to count it.
	T_BEGIN {
		const char *temp = vstrconcat(str1, args, &len);

		ret = (char *)p_malloc(default_pool, len);
		memcpy(ret, temp, len);
	} T_END;
	va_end(args);
	return ret;
}
