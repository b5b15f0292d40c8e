// The data stack: a process-wide stack of frames from which temporary memory is bump-allocated.
// Everything allocated inside a frame is gone when the frame is popped; frames nest strictly.
#ifndef DATA_STACK_H
#define DATA_STACK_H

#include <cstddef>

#include "macros.h"

// 0 before initialisation, afterwards the number of open frames plus 1.
extern unsigned int data_stack_frame;

// Opens a frame and returns its id.
unsigned int t_push(void);
// Closes the innermost frame and returns its id.
unsigned int t_pop(void);
// Pops and panics "Leaked t_pop() call" unless the popped frame is *id; sets *id to 0.
void t_pop_check(unsigned int *id);

// Memory that lives until the enclosing frame is popped. t_malloc() memory is
// not zeroed.
void *t_malloc(size_t size);
void *t_malloc0(size_t size);

// true when mem is the frame's most recent allocation and was grown in place to size.
bool t_try_realloc(void *mem, size_t size);

// How much can be allocated without a new block.
size_t t_get_bytes_available(void);

// Reservations: space at the top of the stack that is not yet taken. Any other
// data-stack call (t_malloc, t_push, t_pop) drops an open reservation.
void *t_buffer_get(size_t size);
// Enlarges the open reservation; the old reserved bytes move along.
void *t_buffer_reget(void *buffer, size_t size);
// Takes the first size bytes of the open reservation for good.
void t_buffer_alloc(size_t size);
// Takes all of the open reservation; nothing when none is open.
void t_buffer_alloc_last_full(void);

void data_stack_set_clean_after_pop(bool enable);

void data_stack_init(void);
void data_stack_deinit(void);

// One data-stack frame for the lifetime of a scope:
//   { t_frame frame; ... }   or   T_BEGIN { ... } T_END;
// Popping checks that the scope's own frame is the innermost one.
struct t_frame {
	unsigned int id;

	t_frame() : id(t_push()) {}
	~t_frame() { t_pop_check(&id); }
	t_frame(const t_frame &) = delete;
	t_frame &operator=(const t_frame &) = delete;
};

#define T_BEGIN { t_frame t_frame_scope_;
#define T_END }

#endif
