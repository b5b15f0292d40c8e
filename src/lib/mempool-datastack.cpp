// Pools over the data stack: the checked kind, bound to the frame it was created in, and the
// unsafe one, which allocates from whatever frame is current. Neither gives memory back.
#include "lib.h"

// Puts the pool interface in front of the data-stack allocator, whose memory goes away with its
// frame. The checked pool records the frame current at its creation and panics when it is
// referenced, released or allocated from in another one. The unsafe pool is a single static object
// without frame or count. Both share the same growing, clearing and size query, so the frame check
// has to happen before the shared code is reached.
struct datastack_pool {
	struct pool pool;
	int refcount;

	// The value of the global data_stack_frame at creation; using the pool requires the two to be
	// equal.
	unsigned int data_stack_frame;
};

// Both kinds reallocate alike; only the checked one looks at the frame first.
static void *pool_data_stack_grow(pool_t, void *mem, size_t old_size, size_t new_size)
{
	void *new_mem;

	if (unlikely(new_size == 0 || new_size > SSIZE_T_MAX))
		i_panic("Trying to allocate %zu bytes", new_size);
	if (mem == NULL)
		return t_malloc0(new_size);
	if (new_size <= old_size)
		return mem;

	// When the block cannot grow where it is, the contents move to a new one and the old one is
	// left to its frame.
	if (!t_try_realloc(mem, new_size)) {
		new_mem = t_malloc(new_size);
		memcpy(new_mem, mem, old_size);
		mem = new_mem;
	}
	// Covers both paths, as neither of them zeroes the added bytes; going from 10 to 16 clears
	// bytes 10 to 15.
	memset((unsigned char *)mem + old_size, 0, new_size - old_size);
	return mem;
}

static size_t pool_data_stack_get_max_easy_alloc_size(pool_t)
{
	return t_get_bytes_available();
}

// Does nothing: the memory is released by popping the frame, not through the pool.
static void pool_data_stack_clear(pool_t)
{
}

/* The checked data-stack pool */

static void pool_data_stack_check_frame(pool_t pool, const char *func)
{
	struct datastack_pool *dpool = (struct datastack_pool *)pool;

	// Memory taken in an inner frame would vanish when that frame ends, while the pool's user
	// still holds it.
	if (unlikely(dpool->data_stack_frame != data_stack_frame))
		i_panic("%s(): stack frame changed", func);
}

static const char *pool_data_stack_get_name(pool_t)
{
	return "data stack";
}

static void pool_data_stack_ref(pool_t pool)
{
	struct datastack_pool *dpool = (struct datastack_pool *)pool;

	pool_data_stack_check_frame(pool, "pool_data_stack_ref");
	dpool->refcount++;
}

static void pool_data_stack_unref(pool_t *pool)
{
	struct datastack_pool *dpool = (struct datastack_pool *)*pool;

	pool_data_stack_check_frame(*pool, "pool_data_stack_unref");
	// The count releases nothing when it reaches zero; it only catches more unrefs than refs.
	dpool->refcount--;
	i_assert(dpool->refcount >= 0);
	// the record stays on the data stack until its frame is popped
	*pool = NULL;
}

static void *pool_data_stack_malloc(pool_t pool, size_t size)
{
	pool_data_stack_check_frame(pool, "pool_data_stack_malloc");
	return t_malloc0(size);
}

static void pool_data_stack_free(pool_t pool, void *)
{
	// Nothing is freed, but a call from the wrong frame is still caught.
	pool_data_stack_check_frame(pool, "pool_data_stack_free");
}

static void *pool_data_stack_realloc(pool_t pool, void *mem, size_t old_size, size_t new_size)
{
	pool_data_stack_check_frame(pool, "pool_data_stack_realloc");
	return pool_data_stack_grow(pool, mem, old_size, new_size);
}

static const struct pool_vfuncs static_data_stack_pool_vfuncs = {
	pool_data_stack_get_name,
	pool_data_stack_ref,
	pool_data_stack_unref,
	pool_data_stack_malloc,
	pool_data_stack_free,
	pool_data_stack_realloc,
	pool_data_stack_clear,
	pool_data_stack_get_max_easy_alloc_size,
};

static const struct pool static_data_stack_pool = {
	&static_data_stack_pool_vfuncs,
	true,
	true,
};

pool_t pool_datastack_create(void)
{
	struct datastack_pool *dpool;

	dpool = t_new(struct datastack_pool, 1);
	dpool->pool = static_data_stack_pool;
	dpool->refcount = 1;
	// Taken from the same frame that holds the record, so the pool is valid as long as its own
	// record is.
	dpool->data_stack_frame = data_stack_frame;
	return &dpool->pool;
}

/* The unsafe data-stack pool */

static const char *pool_unsafe_data_stack_get_name(pool_t)
{
	return "unsafe data stack";
}

// The pool is static and lives as long as the process, so there is no count to keep.
static void pool_unsafe_data_stack_ref(pool_t)
{
}

static void pool_unsafe_data_stack_unref(pool_t *)
{
}

static void *pool_unsafe_data_stack_malloc(pool_t, size_t size)
{
	return t_malloc0(size);
}

static void pool_unsafe_data_stack_free(pool_t, void *)
{
}

static const struct pool_vfuncs static_unsafe_data_stack_pool_vfuncs = {
	pool_unsafe_data_stack_get_name,
	pool_unsafe_data_stack_ref,
	pool_unsafe_data_stack_unref,
	pool_unsafe_data_stack_malloc,
	pool_unsafe_data_stack_free,
	pool_data_stack_grow,
	pool_data_stack_clear,
	pool_data_stack_get_max_easy_alloc_size,
};

static struct pool static_unsafe_data_stack_pool = {
	&static_unsafe_data_stack_pool_vfuncs,
	true,
	true,
};

// Shared by all users; the frame current at each call decides how long the memory lives.
pool_t unsafe_data_stack_pool = &static_unsafe_data_stack_pool;
