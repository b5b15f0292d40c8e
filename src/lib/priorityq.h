// A priority queue of caller records ordered as a binary min-heap (the I/O loop's timers).
// Any queued item can be removed in logarithmic time through the position it carries.
#ifndef PRIORITYQ_H
#define PRIORITYQ_H

// Embedded as the first member of the caller's record; idx is the item's
// current heap position, maintained by the queue.
struct priorityq_item {
	unsigned int idx;
};

// Negative when item1 comes before item2.
typedef int priorityq_cmp_callback_t(const struct priorityq_item *item1,
				     const struct priorityq_item *item2);

struct priorityq;

// Room for init_size items before the queue grows.
struct priorityq *priorityq_init(priorityq_cmp_callback_t *cmp_callback, unsigned int init_size);
// Sets *pq to NULL. The items stay the caller's.
void priorityq_deinit(struct priorityq **pq);

unsigned int priorityq_count(const struct priorityq *pq);

void priorityq_add(struct priorityq *pq, struct priorityq_item *item);
// The item must be in this queue.
void priorityq_remove(struct priorityq *pq, struct priorityq_item *item);
// The first item, or NULL when the queue is empty.
struct priorityq_item *priorityq_peek(struct priorityq *pq);
// Removes and returns the first item, or NULL when the queue is empty.
struct priorityq_item *priorityq_pop(struct priorityq *pq);

#endif
