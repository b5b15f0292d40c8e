// The data stack: frames of bump-allocated temporary memory over a chain of growing blocks.
// Popping a frame gives back everything allocated in it; frame and block records are reused.
#include "lib.h"

#include <cstdlib>

#define INITIAL_STACK_SIZE (1024 * 32)
#define BLOCK_FRAME_COUNT 32
#define OUTOFMEM_AREA_SIZE 112

// Free space lies at the end of the data, so the next allocation starts at offset size - left:
// with size 32768 and left 32752 that is offset 16. lowwater is the smallest left reached,
// reservations included, and tells t_pop() how far the data may have been written.
struct stack_block {
	struct stack_block *next;

	size_t size, left, lowwater;
	// data follows the header
};

// The header size is rounded up so that the data behind it starts aligned.
#define SIZEOF_MEMBLOCK MEM_ALIGN(sizeof(struct stack_block))
#define STACK_BLOCK_DATA(block) ((unsigned char *)(block) + SIZEOF_MEMBLOCK)

// Holds up to 32 frames; the three arrays share the index frame_pos. block and block_space_used
// are what t_pop() restores, last_alloc_size is what t_try_realloc() may grow.
struct stack_frame_block {
	struct stack_frame_block *prev;

	struct stack_block *block[BLOCK_FRAME_COUNT];
	size_t block_space_used[BLOCK_FRAME_COUNT];
	size_t last_alloc_size[BLOCK_FRAME_COUNT];
};

unsigned int data_stack_frame = 0;

// With no frame open this stands at the last slot, so the first t_push() steps past the end and
// takes a record.
static int frame_pos = BLOCK_FRAME_COUNT - 1;
static struct stack_frame_block *current_frame_block;
static struct stack_frame_block *unused_frame_blocks;

static struct stack_block *current_block;
// One spare block is kept between pops, so code that keeps crossing a block boundary need not go
// to malloc() each time.
static struct stack_block *unused_block;

static struct stack_block *last_buffer_block;
static size_t last_buffer_size;

static bool outofmem = false;
static bool clean_after_pop = false;

// Serves the last requests of a process that is already panicking for lack of memory.
static union {
	struct stack_block block;
	// Gives the union room for the header and the data bytes that STACK_BLOCK_DATA() finds behind
	// it.
	unsigned char data[SIZEOF_MEMBLOCK + OUTOFMEM_AREA_SIZE];
} outofmem_area;

static void data_stack_last_buffer_reset(void)
{
	last_buffer_block = NULL;
}

static struct stack_block *mem_block_alloc(size_t min_size)
{
	struct stack_block *block;
	size_t prev_size, alloc_size;

	prev_size = current_block == NULL ? 0 : current_block->size;
	alloc_size = nearest_power(prev_size + min_size);

	block = (struct stack_block *)malloc(SIZEOF_MEMBLOCK + alloc_size);
	if (unlikely(block == NULL)) {
		// The panic below logs through the data stack and can fail here again. The second failure
		// is served from the static area when the request fits and aborts otherwise, which ends
		// the chain of panics.
		if (outofmem) {
			if (min_size > outofmem_area.block.left)
				abort();
			return &outofmem_area.block;
		}
		outofmem = true;
		i_panic("data stack: Out of memory when allocating %zu bytes",
			alloc_size + SIZEOF_MEMBLOCK);
	}
	block->size = alloc_size;
	block->left = 0;
	block->lowwater = block->size;
	block->next = NULL;
	return block;
}

static void mem_block_release(struct stack_block *block)
{
	// The static area did not come from malloc(), so it must never reach free().
	if (block == &outofmem_area.block)
		return;
	if (clean_after_pop)
		memset(STACK_BLOCK_DATA(block), 0, block->size);
	// The larger block stays as the spare: with a spare of 65536 bytes, a released block of 32768
	// is freed.
	if (unused_block == NULL || block->size > unused_block->size) {
		free(unused_block);
		unused_block = block;
	} else {
		free(block);
	}
}

unsigned int t_push(void)
{
	struct stack_frame_block *frame_block;

	if (unlikely(data_stack_frame == 0)) {
		// opens the root frame first
		data_stack_init();
	}

	frame_pos++;
	if (frame_pos == BLOCK_FRAME_COUNT) {
		if (unused_frame_blocks != NULL) {
			frame_block = unused_frame_blocks;
			unused_frame_blocks = frame_block->prev;
		} else {
			frame_block = (struct stack_frame_block *)calloc(1, sizeof(*frame_block));
			if (frame_block == NULL)
				i_fatal_status(FATAL_OUTOFMEM, "t_push(): Out of memory");
		}
		frame_block->prev = current_frame_block;
		current_frame_block = frame_block;
		frame_pos = 0;
	}
	data_stack_last_buffer_reset();

	current_frame_block->block[frame_pos] = current_block;
	current_frame_block->block_space_used[frame_pos] = current_block->left;
	// Zero keeps t_try_realloc() from growing an outer frame's memory in here; the next t_pop()
	// would restore left and give the grown part away again. It also clears what a reused record
	// held.
	current_frame_block->last_alloc_size[frame_pos] = 0;
	return data_stack_frame++;
}

unsigned int t_pop(void)
{
	struct stack_frame_block *frame_block;
	struct stack_block *block, *next;
	size_t space_used;

	if (unlikely(current_frame_block == NULL))
		i_panic("t_pop() called with empty stack");

	data_stack_last_buffer_reset();

	block = current_frame_block->block[frame_pos];
	space_used = current_frame_block->block_space_used[frame_pos];
	// Erases just what was touched since the frame opened. With size 32768, space_used 32000 and
	// lowwater 31000, that is 1000 bytes from offset 768.
	if (clean_after_pop && block->lowwater < space_used) {
		memset(STACK_BLOCK_DATA(block) + block->size - space_used, 0,
		       space_used - block->lowwater);
	}
	current_block = block;
	block->left = space_used;
	block->lowwater = space_used;

	// Blocks chained behind the saved one were added after this frame opened, so nothing in them
	// outlives it.
	for (block = current_block->next; block != NULL; block = next) {
		next = block->next;
		mem_block_release(block);
	}
	current_block->next = NULL;

	if (frame_pos > 0) {
		frame_pos--;
	} else {
		frame_block = current_frame_block;
		current_frame_block = frame_block->prev;
		frame_block->prev = unused_frame_blocks;
		unused_frame_blocks = frame_block;
		// The last slot is right in both cases: an older record is full, so its innermost frame
		// sits there, and without one the next t_push() takes a record.
		frame_pos = BLOCK_FRAME_COUNT - 1;
	}
	return --data_stack_frame;
}

// The pop comes before the check. If a scope with id 2 ends while frame 3 is still open, t_pop()
// returns 3 and the mismatch panics.
void t_pop_check(unsigned int *id)
{
	if (unlikely(t_pop() != *id))
		i_panic("Leaked t_pop() call");
	*id = 0;
}

static void *t_malloc_real(size_t size, bool permanent)
{
	struct stack_block *block;
	void *ret;

	if (unlikely(size == 0 || size > SSIZE_T_MAX))
		i_panic("Trying to allocate %zu bytes", size);
	if (unlikely(data_stack_frame == 0))
		data_stack_init();

	data_stack_last_buffer_reset();
	size = MEM_ALIGN(size);

	if (current_block->left < size) {
		if (unused_block != NULL && unused_block->size >= size) {
			block = unused_block;
			unused_block = NULL;
		} else {
			block = mem_block_alloc(size);
		}
		// A spare block still carries the values of its last use, and a new one starts with left
		// 0. What remained free in the previous block stays unused until a pop returns to it.
		block->left = block->size;
		block->lowwater = block->size;
		block->next = NULL;
		current_block->next = block;
		current_block = block;
		ret = STACK_BLOCK_DATA(block);
	} else {
		ret = STACK_BLOCK_DATA(current_block) + current_block->size - current_block->left;
	}

	// Reservations count too, since the caller may write to them without ever taking them.
	if (current_block->left - size < current_block->lowwater)
		current_block->lowwater = current_block->left - size;
	if (permanent) {
		// A reservation is not recorded: t_try_realloc() must only
		// ever grow memory that was really handed out.
		current_frame_block->last_alloc_size[frame_pos] = size;
		current_block->left -= size;
	}
	return ret;
}

void *t_malloc(size_t size)
{
	return t_malloc_real(size, true);
}

void *t_malloc0(size_t size)
{
	void *mem = t_malloc_real(size, true);
	memset(mem, 0, size);
	return mem;
}

bool t_try_realloc(void *mem, size_t size)
{
	size_t last_alloc_size;
	unsigned char *after_last_alloc;

	if (unlikely(size == 0 || size > SSIZE_T_MAX))
		i_panic("Trying to allocate %zu bytes", size);

	last_alloc_size = current_frame_block->last_alloc_size[frame_pos];
	after_last_alloc = STACK_BLOCK_DATA(current_block) + current_block->size - current_block->left;
	// The last allocation must end exactly where free space begins. If it took 16 bytes and 96 are
	// left, growing to 48 takes 32 more and leaves 64.
	if (last_alloc_size == 0 || after_last_alloc - last_alloc_size != mem)
		return false;

	size = MEM_ALIGN(size);
	// unsigned: a smaller size is never accepted
	if (current_block->left >= size - last_alloc_size) {
		current_block->left -= size - last_alloc_size;
		if (current_block->left < current_block->lowwater)
			current_block->lowwater = current_block->left;
		current_frame_block->last_alloc_size[frame_pos] = size;
		return true;
	}
	return false;
}

size_t t_get_bytes_available(void)
{
	if (unlikely(data_stack_frame == 0))
		data_stack_init();
	// Holds back the most that rounding can add. With an alignment of 8 and 64 bytes left the
	// result is 57, which rounds up to 64 and still fits. The first case avoids wrapping below
	// zero.
	return current_block->left < MEM_ALIGN_SIZE - 1 ? current_block->left :
		current_block->left - (MEM_ALIGN_SIZE - 1);
}

void *t_buffer_get(size_t size)
{
	void *ret = t_malloc_real(size, false);

	// Recorded after the call, because t_malloc_real() drops the open reservation and may switch
	// blocks.
	last_buffer_size = size;
	last_buffer_block = current_block;
	return ret;
}

void *t_buffer_reget(void *buffer, size_t size)
{
	size_t old_size;
	void *new_buffer;

	i_assert(last_buffer_block != NULL);
	// Must be read before t_buffer_get() overwrites it. A new address means the request moved to
	// another block; the old block is still allocated, so its bytes can be copied.
	old_size = last_buffer_size;
	if (size <= old_size)
		return buffer;

	new_buffer = t_buffer_get(size);
	if (new_buffer != buffer)
		memcpy(new_buffer, buffer, old_size);
	return new_buffer;
}

void t_buffer_alloc(size_t size)
{
	i_assert(last_buffer_block != NULL);
	i_assert(last_buffer_size >= size);
	i_assert(current_block->left >= size);

	data_stack_last_buffer_reset();
	if (size > 0) {
		// the same address as the reservation: it lies in the current block
		(void)t_malloc_real(size, true);
	}
}

void t_buffer_alloc_last_full(void)
{
	if (last_buffer_block != NULL)
		t_buffer_alloc(last_buffer_size);
}

// Acts on later pops; memory popped earlier is not erased by turning it on.
void data_stack_set_clean_after_pop(bool enable)
{
	clean_after_pop = enable;
}

void data_stack_init(void)
{
	if (data_stack_frame == 0) {
		// Must be nonzero before the t_push() below, which would otherwise call back into this
		// function without end. On an initialised stack the call merely opens one more frame.
		data_stack_frame = 1;

		outofmem_area.block.size = OUTOFMEM_AREA_SIZE;
		outofmem_area.block.left = OUTOFMEM_AREA_SIZE;
		outofmem_area.block.lowwater = OUTOFMEM_AREA_SIZE;

		current_block = mem_block_alloc(INITIAL_STACK_SIZE);
		current_block->left = current_block->size;
		current_block->lowwater = current_block->size;
		current_block->next = NULL;

		current_frame_block = NULL;
		unused_frame_blocks = NULL;
		frame_pos = BLOCK_FRAME_COUNT - 1;
		last_buffer_block = NULL;
		last_buffer_size = 0;
	}
	t_push();
}

void data_stack_deinit(void)
{
	struct stack_frame_block *frame_block;

	(void)t_pop();
	// After the root frame is popped no record may be in use. Popping it also released the later
	// blocks, so current_block is the first and last one to free.
	if (frame_pos != BLOCK_FRAME_COUNT - 1 || current_frame_block != NULL)
		i_panic("Missing t_pop() call");

	while (unused_frame_blocks != NULL) {
		frame_block = unused_frame_blocks;
		unused_frame_blocks = frame_block->prev;
		free(frame_block);
	}
	if (current_block != &outofmem_area.block)
		free(current_block);
	free(unused_block);
	current_block = NULL;
	unused_block = NULL;
	data_stack_frame = 0;
}
