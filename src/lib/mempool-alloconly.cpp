// The allocate-only pool: bump allocation in a chain of blocks that are all given back at once.
// Its record lives in its own first block; every byte handed out is zero.
#include "lib.h"
#include "safe-memset.h"

// Hands out memory by moving a mark through the newest block of a chain, and starts a larger block
// when the request does not fit. Creation puts the pool record at the start of the first block, so
// clearing keeps that block and destroying frees it last. Only the newest allocation of the
// current block can be given back or grown in place. Blocks come zeroed from calloc(), and
// whatever returns space to a block must zero it, because allocation itself does not.
struct pool_block {
	struct pool_block *prev;

	// Data bytes only; the header is not counted.
	size_t size;
	// Free bytes at the end of the data area, so size - left is the offset of the next allocation.
	size_t left;
	// Aligned size of the newest allocation here, or 0 when there is none that can be undone.
	size_t last_alloc_size;
	// data follows the header
};

#define SIZEOF_POOLBLOCK MEM_ALIGN(sizeof(struct pool_block))
#define POOL_BLOCK_DATA(block) ((unsigned char *)(block) + SIZEOF_POOLBLOCK)

struct alloconly_pool {
	struct pool pool;
	int refcount;

	// The newest block, the only one that serves allocations; older ones are reached through prev.
	struct pool_block *block;
	bool clean_frees;
};

#define SIZEOF_ALLOCONLYPOOL MEM_ALIGN(sizeof(struct alloconly_pool))

static const char *pool_alloconly_get_name(pool_t pool);
static void pool_alloconly_ref(pool_t pool);
static void pool_alloconly_unref(pool_t *pool);
static void *pool_alloconly_malloc(pool_t pool, size_t size);
static void pool_alloconly_free(pool_t pool, void *mem);
static void *pool_alloconly_realloc(pool_t pool, void *mem, size_t old_size, size_t new_size);
static void pool_alloconly_clear(pool_t pool);
static size_t pool_alloconly_get_max_easy_alloc_size(pool_t pool);

static const struct pool_vfuncs static_alloconly_pool_vfuncs = {
	pool_alloconly_get_name,
	pool_alloconly_ref,
	pool_alloconly_unref,
	pool_alloconly_malloc,
	pool_alloconly_free,
	pool_alloconly_realloc,
	pool_alloconly_clear,
	pool_alloconly_get_max_easy_alloc_size,
};

static const struct pool static_alloconly_pool = {
	&static_alloconly_pool_vfuncs,
	true,
	false,
};

static void block_alloc(struct alloconly_pool *apool, size_t size)
{
	struct pool_block *block;

	i_assert(size > SIZEOF_POOLBLOCK);

	// The first block keeps the size asked for. Later, a request of 200 after a block with 1000
	// data bytes becomes 1200 before rounding, while one of 3000 is only rounded.
	if (apool->block != NULL) {
		// each new block at least doubles the previous one
		if (size <= apool->block->size)
			size += apool->block->size;
		size = nearest_power(size);
	}

	block = (struct pool_block *)calloc(size, 1);
	if (unlikely(block == NULL))
		i_fatal_status(FATAL_OUTOFMEM, "block_alloc(%zu): Out of memory", size);
	block->prev = apool->block;
	apool->block = block;

	block->size = size - SIZEOF_POOLBLOCK;
	block->left = block->size;
}

static pool_t pool_alloconly_create_real(size_t size, bool clean_frees)
{
	struct alloconly_pool apool, *new_apool;
	size_t min_alloc = SIZEOF_POOLBLOCK + SIZEOF_ALLOCONLYPOOL;

	// A temporary record on the stack bootstraps the pool: it owns the first block just long
	// enough to allocate the real record from it, and is then copied there.
	memset(&apool, 0, sizeof(apool));
	apool.pool = static_alloconly_pool;
	apool.refcount = 1;
	apool.clean_frees = clean_frees;

	// The size includes the block header and the record, so a tiny request is raised until both
	// fit.
	if (size < min_alloc)
		size = nearest_power(size + min_alloc);
	block_alloc(&apool, size);

	new_apool = p_new(&apool.pool, struct alloconly_pool, 1);
	*new_apool = apool;
	// the record must die with the first block
	i_assert((unsigned char *)new_apool == POOL_BLOCK_DATA(new_apool->block));
	i_assert(new_apool->block->prev == NULL);
	return &new_apool->pool;
}

pool_t pool_alloconly_create(const char *, size_t size)
{
	return pool_alloconly_create_real(size, false);
}

pool_t pool_alloconly_create_clean(const char *, size_t size)
{
	return pool_alloconly_create_real(size, true);
}

static void pool_alloconly_destroy(struct alloconly_pool *apool)
{
	struct pool_block *block;
	// Copied first, because the wipe and the free below destroy the record that holds the flag.
	bool clean_frees = apool->clean_frees;

	// Leaves only the first block to be freed here.
	pool_alloconly_clear(&apool->pool);

	// the record itself lives in this block
	block = apool->block;
	if (clean_frees)
		safe_memset(block, 0, SIZEOF_POOLBLOCK + block->size);
	free(block);
}

static const char *pool_alloconly_get_name(pool_t)
{
	return "alloconly";
}

static void pool_alloconly_ref(pool_t pool)
{
	struct alloconly_pool *apool = (struct alloconly_pool *)pool;

	apool->refcount++;
}

static void pool_alloconly_unref(pool_t *pool)
{
	struct alloconly_pool *apool = (struct alloconly_pool *)*pool;

	i_assert(apool->refcount > 0);
	if (--apool->refcount > 0)
		return;

	// the caller's pointer may itself lie inside the pool
	*pool = NULL;
	pool_alloconly_destroy(apool);
}

static void *pool_alloconly_malloc(pool_t pool, size_t size)
{
	struct alloconly_pool *apool = (struct alloconly_pool *)pool;
	struct pool_block *block;
	void *mem;

	if (unlikely(size == 0 || size > SSIZE_T_MAX))
		i_panic("Trying to allocate %zu bytes", size);

	// Rounding each size keeps the mark, and so the next address, aligned.
	size = MEM_ALIGN(size);
	if (apool->block->left < size) {
		// the rest of the old block is never used again
		block_alloc(apool, size + SIZEOF_POOLBLOCK);
	}
	block = apool->block;

	// With size 1000 and left 900 the new memory starts at data offset 100.
	mem = POOL_BLOCK_DATA(block) + (block->size - block->left);
	block->left -= size;
	block->last_alloc_size = size;
	return mem;
}

// Computes where the newest allocation began and compares it with mem. With size 1000, left 900
// and a last size of 40, that is offset 60.
static bool pool_alloconly_is_last_alloc(struct alloconly_pool *apool, void *mem)
{
	struct pool_block *block = apool->block;

	return block->last_alloc_size > 0 &&
		POOL_BLOCK_DATA(block) + (block->size - block->left - block->last_alloc_size) == mem;
}

static void pool_alloconly_free(pool_t pool, void *mem)
{
	struct alloconly_pool *apool = (struct alloconly_pool *)pool;
	struct pool_block *block = apool->block;

	// Memory other than the newest allocation stays occupied until the pool is cleared or
	// destroyed.
	if (mem == NULL || !pool_alloconly_is_last_alloc(apool, mem))
		return;

	// allocations rely on free space being zero
	memset(mem, 0, block->last_alloc_size);
	block->left += block->last_alloc_size;
	// The size of the allocation before this one is not recorded, so a second free in a row gives
	// nothing back.
	block->last_alloc_size = 0;
}

static void *pool_alloconly_realloc(pool_t pool, void *mem, size_t old_size, size_t new_size)
{
	struct alloconly_pool *apool = (struct alloconly_pool *)pool;
	struct pool_block *block = apool->block;
	unsigned char *new_mem;

	if (unlikely(new_size == 0 || new_size > SSIZE_T_MAX))
		i_panic("Trying to allocate %zu bytes", new_size);
	if (mem == NULL)
		return pool_alloconly_malloc(pool, new_size);
	if (new_size <= old_size)
		return mem;

	new_size = MEM_ALIGN(new_size);
	if (pool_alloconly_is_last_alloc(apool, mem)) {
		// The rounding at allocation time may already have left enough room.
		if (new_size <= block->last_alloc_size)
			return mem;
		if (block->left >= new_size - block->last_alloc_size) {
			// the added bytes are free space, which is zero
			block->left -= new_size - block->last_alloc_size;
			block->last_alloc_size = new_size;
			return mem;
		}
	}

	// The old copy is not released; it stays in its block until the pool is cleared.
	new_mem = (unsigned char *)pool_alloconly_malloc(pool, new_size);
	memcpy(new_mem, mem, old_size);
	return new_mem;
}

static void pool_alloconly_clear(pool_t pool)
{
	struct alloconly_pool *apool = (struct alloconly_pool *)pool;
	struct pool_block *block;
	size_t base_size, avail_size;

	// Walks from the newest block back to the first, moving the pool on to prev before each block
	// is freed.
	while (apool->block->prev != NULL) {
		block = apool->block;
		apool->block = block->prev;

		if (apool->clean_frees)
			safe_memset(block, 0, SIZEOF_POOLBLOCK + block->size);
		free(block);
	}

	// the first block begins with the pool record, which stays
	block = apool->block;
	base_size = SIZEOF_ALLOCONLYPOOL;
	avail_size = block->size - base_size;
	// Zeroes just the part used after the record, whether or not clean_frees is set, since later
	// allocations expect zeroed space.
	safe_memset(POOL_BLOCK_DATA(block) + base_size, 0, avail_size - block->left);
	block->left = avail_size;
	block->last_alloc_size = 0;
}

static size_t pool_alloconly_get_max_easy_alloc_size(pool_t pool)
{
	struct alloconly_pool *apool = (struct alloconly_pool *)pool;

	return apool->block->left;
}
