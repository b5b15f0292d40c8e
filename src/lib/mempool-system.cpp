// The system pool: the process's allocator behind the pool interface.
// Memory is zeroed, also the grown part of a reallocation; running out of memory is fatal.
#include "lib.h"

#include <malloc.h>

static const char *pool_system_get_name(pool_t)
{
	return "system";
}

static void pool_system_ref(pool_t)
{
}

static void pool_system_unref(pool_t *)
{
}

static void *pool_system_malloc(pool_t, size_t size)
{
	void *mem;

	if (unlikely(size == 0 || size > SSIZE_T_MAX))
		i_panic("Trying to allocate %zu bytes", size);

	mem = calloc(size, 1);
	if (unlikely(mem == NULL))
		i_fatal_status(FATAL_OUTOFMEM, "pool_system_malloc(%zu): Out of memory", size);
	return mem;
}

static void pool_system_free(pool_t, void *mem)
{
	free(mem);
}

static void *pool_system_realloc(pool_t pool, void *mem, size_t old_size, size_t new_size)
{
	if (mem == NULL)
		return pool_system_malloc(pool, new_size);
	if (unlikely(new_size == 0 || new_size > SSIZE_T_MAX))
		i_panic("Trying to allocate %zu bytes", new_size);

	// (size_t)-1 means the caller does not know the old size
	i_assert(old_size == (size_t)-1 || old_size <= malloc_usable_size(mem));

	mem = realloc(mem, new_size);
	if (unlikely(mem == NULL))
		i_fatal_status(FATAL_OUTOFMEM, "pool_system_realloc(%zu): Out of memory", new_size);

	if (old_size < new_size && old_size != (size_t)-1)
		memset((unsigned char *)mem + old_size, 0, new_size - old_size);
	return mem;
}

static void ATTR_NORETURN pool_system_clear(pool_t)
{
	i_panic("pool_system_clear() must not be called");
}

static size_t pool_system_get_max_easy_alloc_size(pool_t)
{
	return 0;
}

static const struct pool_vfuncs static_system_pool_vfuncs = {
	pool_system_get_name,
	pool_system_ref,
	pool_system_unref,
	pool_system_malloc,
	pool_system_free,
	pool_system_realloc,
	pool_system_clear,
	pool_system_get_max_easy_alloc_size,
};

static struct pool static_system_pool = {
	&static_system_pool_vfuncs,
	false,
	false,
};

pool_t system_pool = &static_system_pool;
