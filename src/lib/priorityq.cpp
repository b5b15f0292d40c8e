// A priority queue of caller records ordered as a binary min-heap (the I/O loop's timers).
// Any queued item can be removed in logarithmic time through the position it carries.
#include "lib.h"
#include "array.h"
#include "priorityq.h"

// Keeps pointers to the callers' items in an array laid out as a binary heap, with the first item
// at index 0. Each item's idx mirrors its slot, and heap_items_swap updates both together, so
// removal needs no search. Adding appends and bubbles up; removing swaps the item with the last
// one, drops the tail and moves the replacement to its place. For index 4 the parent is 1 and the
// children are 9 and 10.
#define PARENT_IDX(idx) (((idx) - 1) / 2)
#define LEFT_CHILD_IDX(idx) ((idx) * 2 + 1)
#define RIGHT_CHILD_IDX(idx) ((idx) * 2 + 2)

struct priorityq {
	priorityq_cmp_callback_t *cmp_callback;
	// items[i] comes no later than items[2i + 1] and items[2i + 2]
	ARRAY(struct priorityq_item *) items;
};

struct priorityq *priorityq_init(priorityq_cmp_callback_t *cmp_callback, unsigned int init_size)
{
	struct priorityq *pq = i_new(struct priorityq, 1);

	pq->cmp_callback = cmp_callback;
	array_create(&pq->items, default_pool, init_size);
	return pq;
}

void priorityq_deinit(struct priorityq **_pq)
{
	struct priorityq *pq = *_pq;

	*_pq = NULL;
	array_free(&pq->items);
	i_free(pq);
}

unsigned int priorityq_count(const struct priorityq *pq)
{
	return array_count(&pq->items);
}

static void heap_items_swap(struct priorityq_item **items, unsigned int idx1, unsigned int idx2)
{
	struct priorityq_item *item1 = items[idx1];
	struct priorityq_item *item2 = items[idx2];

	i_assert(item1->idx == idx1);
	i_assert(item2->idx == idx2);

	// Slots and idx fields change together; with idx1 equal to idx2 nothing changes.
	items[idx1] = item2;
	items[idx2] = item1;
	item1->idx = idx2;
	item2->idx = idx1;
}

static unsigned int heap_item_bubble_up(struct priorityq *pq, unsigned int idx)
{
	struct priorityq_item **items = array_get_modifiable(&pq->items, NULL);

	// idx > 0 must be tested first, because PARENT_IDX(0) would wrap around in unsigned
	// arithmetic. Equal items do not swap.
	while (idx > 0 && pq->cmp_callback(items[idx], items[PARENT_IDX(idx)]) < 0) {
		heap_items_swap(items, idx, PARENT_IDX(idx));
		idx = PARENT_IDX(idx);
	}
	return idx;
}

static void heap_item_bubble_down(struct priorityq *pq, unsigned int idx)
{
	unsigned int count;
	struct priorityq_item **items = array_get_modifiable(&pq->items, &count);

	while (LEFT_CHILD_IDX(idx) < count) {
		unsigned int left = LEFT_CHILD_IDX(idx), right = RIGHT_CHILD_IDX(idx);
		// The last parent may have only a left child: with 4 items, index 1 has left 3, while
		// right 4 is outside the array.
		unsigned int child = right >= count ||
			pq->cmp_callback(items[left], items[right]) < 0 ? left : right;

		if (pq->cmp_callback(items[child], items[idx]) >= 0)
			break;
		heap_items_swap(items, idx, child);
		idx = child;
	}
}

void priorityq_add(struct priorityq *pq, struct priorityq_item *item)
{
	// The slot the append will fill; it must be set before bubbling up, since heap_items_swap
	// asserts it.
	item->idx = array_count(&pq->items);
	array_append(&pq->items, &item, 1);
	(void)heap_item_bubble_up(pq, item->idx);
}

static void priorityq_remove_idx(struct priorityq *pq, unsigned int idx)
{
	unsigned int count;
	struct priorityq_item **items = array_get_modifiable(&pq->items, &count);

	i_assert(idx < count);

	count--;
	heap_items_swap(items, idx, count);
	array_delete(&pq->items, count, 1);
	if (idx == count)
		return;

	// The replacement may come from another branch and belong above its new parent. In the heap 1,
	// 10, 2, 11, 12, 3, 4, removing 11 puts 4 below 10, so 4 moves up to index 1. After such a
	// rise the downward pass stops at once.
	if (idx > 0)
		idx = heap_item_bubble_up(pq, idx);
	heap_item_bubble_down(pq, idx);
}

void priorityq_remove(struct priorityq *pq, struct priorityq_item *item)
{
	// an item that is not queued here must not take another one with it
	i_assert(item->idx < priorityq_count(pq) &&
		 *array_idx(&pq->items, item->idx) == item);
	priorityq_remove_idx(pq, item->idx);
}

struct priorityq_item *priorityq_peek(struct priorityq *pq)
{
	if (array_count(&pq->items) == 0)
		return NULL;
	return *array_idx(&pq->items, 0);
}

struct priorityq_item *priorityq_pop(struct priorityq *pq)
{
	struct priorityq_item *item = priorityq_peek(pq);

	if (item != NULL)
		priorityq_remove_idx(pq, 0);
	return item;
}
