// Memory pools: one small operation table behind the allocate-only pool, the system
// allocator and the data-stack pools. All memory a pool hands out is zeroed.
#ifndef MEMPOOL_H
#define MEMPOOL_H

#include <cstddef>

#include "macros.h"

struct pool;
typedef struct pool *pool_t;

struct pool_vfuncs {
	const char *(*get_name)(pool_t pool);

	void (*ref)(pool_t pool);
	void (*unref)(pool_t *pool);

	// Zeroed memory.
	void *(*malloc)(pool_t pool, size_t size);
	void (*free)(pool_t pool, void *mem);
	// The grown part is zeroed. A NULL mem is a malloc.
	void *(*realloc)(pool_t pool, void *mem, size_t old_size, size_t new_size);

	// Gives back everything allocated.
	void (*clear)(pool_t pool);
	// How many bytes can be allocated without obtaining new memory from the system.
	size_t (*get_max_easy_alloc_size)(pool_t pool);
};

struct pool {
	const struct pool_vfuncs *v;

	// Freeing single allocations gives nothing back in general.
	bool alloconly_pool:1;
	// Memory lives on the data stack.
	bool datastack_pool:1;
};

// The system allocator.
extern pool_t system_pool;
// The data stack without any frame checks: memory lives in whatever frame is current.
extern pool_t unsafe_data_stack_pool;

// The name is only a note for readers of the caller ("GROWING-" when it is
// expected to outgrow its first block); the pool does not keep it.
pool_t pool_alloconly_create(const char *name, size_t size);
// The same, and memory is zeroed before it is given back to the system.
pool_t pool_alloconly_create_clean(const char *name, size_t size);

// A pool over the current data-stack frame, usable only while that frame is
// the innermost one. The record itself lives on the data stack.
pool_t pool_datastack_create(void);

// The size to which a growing object in this pool should grow (old_size < min_size).
size_t pool_get_exp_grown_size(pool_t pool, size_t old_size, size_t min_size);

// Panics unless size * count fits into a size_t.
size_t malloc_multiply_check(size_t size, size_t count);

#define p_new(pool, type, count) \
	((type *)p_malloc(pool, malloc_multiply_check(sizeof(type), count)))
// Zeroed, in the current data-stack frame.
#define t_new(type, count) \
	((type *)t_malloc0(malloc_multiply_check(sizeof(type), count)))

static inline void *p_malloc(pool_t pool, size_t size)
{
	return pool->v->malloc(pool, size);
}

static inline void *p_realloc(pool_t pool, void *mem, size_t old_size, size_t new_size)
{
	return pool->v->realloc(pool, mem, old_size, new_size);
}

// Frees through the pool and sets the pointer to NULL.
#define p_free(pool, mem) STMT_START { \
	(pool)->v->free(pool, (void *)(mem)); \
	(mem) = NULL; \
} STMT_END

static inline const char *pool_get_name(pool_t pool)
{
	return pool->v->get_name(pool);
}

static inline void pool_ref(pool_t pool)
{
	pool->v->ref(pool);
}

// Sets *pool to NULL once the pool is destroyed (always for data-stack pools).
static inline void pool_unref(pool_t *pool)
{
	(*pool)->v->unref(pool);
}

static inline void p_clear(pool_t pool)
{
	pool->v->clear(pool);
}

static inline size_t p_get_max_easy_alloc_size(pool_t pool)
{
	return pool->v->get_max_easy_alloc_size(pool);
}

#endif
