// Building the thread tree from the link cache, afresh for each iteration: dummy nodes
// pruned, roots sorted and (for REFERENCES) merged by base subject, children listed by
// date. Dates and subjects are read through one mail; one that cannot be read counts as
// 0 or absent, so a tree is always built. The iterators of a tree share it and the last
// one frees it.
#include "lib.h"
#include "array.h"
#include "hash.h"
#include "imap-base-subject.h"
#include "mail-storage.h"
#include "index-thread-private.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// A node's place in the tree being built, stored under the node's own index. The children of a
// node form a singly linked list that first_child_idx starts and next_sibling_idx continues. Index
// 0 ends a list, which works because node 0 stands for no node.
struct mail_thread_shadow_node {
	uint32_t first_child_idx, next_sibling_idx;
};
ARRAY_DEFINE_TYPE(mail_thread_shadow_node, struct mail_thread_shadow_node);

// A top-level thread while the tree is built. Roots are merged by marking and pointing, not by
// removal, so the positions given by thread_gather_subjects hold until the roots are sorted again.
// The flag ignore takes a root out of the result; dummy says that no message stands at the top.
struct mail_thread_root_node {
	struct mail_thread_child_node node;
	// 1-based position in the roots array; the root this one is merged into (0 = none)
	uint32_t root_idx1, parent_root_idx1;
	bool reply_or_forward:1;
	bool dummy:1;
	bool ignore:1;
};
ARRAY_DEFINE_TYPE(mail_thread_root_node, struct mail_thread_root_node);

// A node's sort date once read.
struct mail_thread_date {
	time_t date;
	bool read;
};

// The state of one tree, with one count in refcount for each iterator over it. tmp_mail and cache
// are borrowed: they are not freed with the tree and must stay valid while its iterators are in
// use.
struct thread_finish_context {
	unsigned int refcount;
	struct mail *tmp_mail;
	struct mail_thread_cache *cache;

	ARRAY_TYPE(mail_thread_root_node) roots;
	ARRAY_TYPE(mail_thread_shadow_node) shadow_nodes;
	ARRAY(struct mail_thread_date) dates;
	unsigned int next_new_root_idx;

	bool return_seqs:1;
	// a uid had no sequence
	bool failed:1;
};

struct mail_thread_iterate_context {
	struct thread_finish_context *ctx;
	ARRAY_TYPE(mail_thread_child_node) children;
	unsigned int next_idx;
	bool failed;
};

static uint32_t thread_node_uid(struct thread_finish_context *ctx, uint32_t idx)
{
	return idx < array_count(&ctx->cache->thread_nodes) ?
		array_idx(&ctx->cache->thread_nodes, idx)->uid : 0;
}

// The array starts out empty and grows when an index past its end is asked for, so this call may
// move the storage and void a pointer from an earlier call.
static struct mail_thread_shadow_node *
thread_shadow(struct thread_finish_context *ctx, uint32_t idx)
{
	return array_idx_modifiable(&ctx->shadow_nodes, idx);
}

static time_t thread_read_sort_date(struct mail *mail, uint32_t uid)
{
	time_t date;
	int tz;

	if (!mail_set_uid(mail, uid))
		return 0;
	// A Date header that cannot be read or comes out as 0 gives way to the received date.
	if (mail_get_date(mail, &date, &tz) < 0 || date == 0) {
		if (mail_get_received_date(mail, &date) < 0)
			return 0;
	}
	return date;
}

// Reads a node's date at most once for the tree. A failed read is remembered as 0 too, so later
// comparisons see the same value.
static time_t thread_sort_date(struct thread_finish_context *ctx, uint32_t idx)
{
	struct mail_thread_date *date = array_idx_modifiable(&ctx->dates, idx);

	if (!date->read) {
		date->date = thread_read_sort_date(ctx->tmp_mail, thread_node_uid(ctx, idx));
		date->read = true;
	}
	return date->date;
}

static void thread_add_shadow_child(struct thread_finish_context *ctx,
				    uint32_t parent_idx, uint32_t child_idx)
{
	struct mail_thread_shadow_node *parent = thread_shadow(ctx, parent_idx);
	uint32_t next = parent->first_child_idx;

	// The parent is written before the child's slot is fetched, since that fetch may grow the
	// array and leave parent dangling. New children go to the front; their order is settled later
	// by date.
	parent->first_child_idx = child_idx;
	thread_shadow(ctx, child_idx)->next_sibling_idx = next;
}

static void thread_create_shadows(struct thread_finish_context *ctx)
{
	const struct mail_thread_node *nodes;
	struct mail_thread_root_node *root;
	unsigned int idx, parent_idx, count;

	nodes = array_get(&ctx->cache->thread_nodes, &count);
	for (idx = 1; idx < count; idx++) {
		// Unused slots have uid 0 and no parent, so they enter here as dummy roots as well. Having
		// no children, they are ignored when the roots are sorted.
		if (nodes[idx].parent_idx == 0) {
			root = array_append_space(&ctx->roots);
			root->node.idx = idx;
			root->node.uid = nodes[idx].uid;
			root->dummy = nodes[idx].uid == 0;
		} else if (nodes[idx].uid != 0) {
			// skip the dummies in between; the topmost one when all are
			parent_idx = nodes[idx].parent_idx;
			// If message 5 is under dummy 4, which is under dummy 3, which is under message 2, the
			// walk goes from 4 to 3 to 2 and 5 becomes a child of 2. Children in the shadow lists
			// are therefore messages, while dummies remain at the top alone.
			while (nodes[parent_idx].uid == 0 && nodes[parent_idx].parent_idx != 0)
				parent_idx = nodes[parent_idx].parent_idx;
			thread_add_shadow_child(ctx, parent_idx, idx);
		}
	}
}

static int mail_thread_child_node_cmp(const void *p1, const void *p2)
{
	const struct mail_thread_child_node *c1 =
		(const struct mail_thread_child_node *)p1;
	const struct mail_thread_child_node *c2 =
		(const struct mail_thread_child_node *)p2;

	// Compared rather than subtracted, because a difference of two time_t values may not fit the
	// int result. The uid settles equal dates, since qsort promises nothing about the order of
	// ties.
	if (c1->sort_date != c2->sort_date)
		return c1->sort_date < c2->sort_date ? -1 : 1;
	if (c1->uid != c2->uid)
		return c1->uid < c2->uid ? -1 : 1;
	return 0;
}

static int mail_thread_root_node_cmp(const void *p1, const void *p2)
{
	const struct mail_thread_root_node *r1 = (const struct mail_thread_root_node *)p1;
	const struct mail_thread_root_node *r2 = (const struct mail_thread_root_node *)p2;

	if (r1->ignore != r2->ignore)
		return r1->ignore ? 1 : -1;
	return mail_thread_child_node_cmp(&r1->node, &r2->node);
}

// The node's children by (date, uid); a single child's date is not read.
static void thread_get_children(struct thread_finish_context *ctx, uint32_t parent_idx,
				ARRAY_TYPE(mail_thread_child_node) *children)
{
	struct mail_thread_child_node *child;
	uint32_t idx;
	unsigned int count;

	array_clear(children);
	idx = thread_shadow(ctx, parent_idx)->first_child_idx;
	for (; idx != 0; idx = thread_shadow(ctx, idx)->next_sibling_idx) {
		child = array_append_space(children);
		child->idx = idx;
		child->uid = thread_node_uid(ctx, idx);
	}
	count = array_count(children);
	if (count <= 1)
		return;
	child = array_get_modifiable(children, NULL);
	for (unsigned int i = 0; i < count; i++)
		child[i].sort_date = thread_sort_date(ctx, child[i].idx);
	qsort(child, count, sizeof(*child), mail_thread_child_node_cmp);
}

// Picks the smallest child in one pass over the unsorted list, by the same order that
// thread_get_children sorts in. *first_r stays unset when there are no children.
static bool thread_get_first_child(struct thread_finish_context *ctx, uint32_t parent_idx,
				   struct mail_thread_child_node *first_r,
				   unsigned int *count_r)
{
	struct mail_thread_child_node child;
	uint32_t idx;
	unsigned int count = 0;

	idx = thread_shadow(ctx, parent_idx)->first_child_idx;
	for (; idx != 0; idx = thread_shadow(ctx, idx)->next_sibling_idx) {
		child.idx = idx;
		child.uid = thread_node_uid(ctx, idx);
		child.sort_date = thread_sort_date(ctx, idx);
		if (count++ == 0 || mail_thread_child_node_cmp(&child, first_r) < 0)
			*first_r = child;
	}
	*count_r = count;
	return count > 0;
}

// Dates and sorts the roots, dissolving dummies on the way: one without children is ignored, one
// with a single child is replaced by it, and one with several stays, dated by its earliest child.
// It runs again after a merge because merging creates dummies and gives others new children.
static void thread_sort_roots(struct thread_finish_context *ctx)
{
	struct mail_thread_root_node *roots;
	struct mail_thread_child_node first;
	unsigned int i, count, child_count;

	roots = array_get_modifiable(&ctx->roots, &count);
	for (i = 0; i < count; i++) {
		if (roots[i].ignore)
			continue;
		if (!roots[i].dummy) {
			roots[i].node.sort_date = thread_sort_date(ctx, roots[i].node.idx);
		} else if (!thread_get_first_child(ctx, roots[i].node.idx, &first,
						   &child_count)) {
			roots[i].ignore = true;
		} else if (child_count == 1) {
			// The child's index replaces the dummy's, so the child's own replies come along to the
			// top level.
			roots[i].node = first;
			roots[i].dummy = false;
		} else {
			// The borrowed uid gives the dummy a message to read a subject from and a tie-breaker
			// for sorting. mail_thread_iterate_init_full sets it back to 0 in the result.
			roots[i].node.uid = first.uid;
			roots[i].node.sort_date = first.sort_date;
		}
	}
	qsort(roots, count, sizeof(*roots), mail_thread_root_node_cmp);
}

static int str_cmp(const void *p1, const void *p2)
{
	return strcmp((const char *)p1, (const char *)p2);
}

// Finds roots with equal base subjects and records in parent_root_idx1 which root each one joins,
// leaving the tree itself alone. The table maps a base subject to the 1-based position of its
// current representative. The roots must be sorted beforehand, so that the earliest one is met
// first.
static void thread_gather_subjects(struct thread_finish_context *ctx)
{
	struct mail_thread_root_node *roots, *rep;
	struct hash_table *subjects;
	const char *subject, *base;
	unsigned int i, count;
	void *value;
	bool reply_or_forward;
	pool_t pool;

	roots = array_get_modifiable(&ctx->roots, &count);
	pool = pool_alloconly_create("GROWING-base subjects",
				     nearest_power(I_MAX((size_t)count * 20, 20)));
	subjects = hash_create(default_pool, default_pool, count * 2, str_hash, str_cmp);
	for (i = 0; i < count; i++) {
		roots[i].root_idx1 = i + 1;
		if (roots[i].ignore)
			continue;
		// a dummy root carries its first child's uid
		if (!mail_set_uid(ctx->tmp_mail, roots[i].node.uid) ||
		    mail_get_first_header(ctx->tmp_mail, "subject", &subject) <= 0)
			continue;
		base = imap_get_base_subject_cased(pool, subject, &reply_or_forward);
		if (*base == '\0')
			continue;
		roots[i].reply_or_forward = reply_or_forward;

		if (!hash_lookup_full(subjects, base, NULL, &value)) {
			hash_insert(subjects, (void *)base, (void *)(uintptr_t)(i + 1));
			continue;
		}
		rep = &roots[(unsigned int)(uintptr_t)value - 1];
		// A dummy is preferred to a message, and an original to a reply, as the root that the
		// others join.
		if ((!rep->dummy && roots[i].dummy) ||
		    (rep->reply_or_forward && !roots[i].reply_or_forward)) {
			hash_update(subjects, (void *)base, (void *)(uintptr_t)(i + 1));
			// Roots that joined the old representative keep pointing at it, so chains form. With
			// messages "Re: x", "Re: x" and "x" in this order, the second points to position 1 and
			// the first then to position 3, and thread_root_final_pos leads both to the third.
			rep->parent_root_idx1 = i + 1;
		} else {
			roots[i].parent_root_idx1 = rep->root_idx1;
		}
	}
	// The keys are strings from the pool, so the table goes first.
	hash_destroy(&subjects);
	pool_unref(&pool);
}

static void thread_move_children(struct thread_finish_context *ctx,
				 uint32_t from_idx, uint32_t to_idx)
{
	uint32_t idx, next;

	idx = thread_shadow(ctx, from_idx)->first_child_idx;
	thread_shadow(ctx, from_idx)->first_child_idx = 0;
	for (; idx != 0; idx = next) {
		// Adding the child to its new list overwrites next_sibling_idx, so the rest of the old
		// list is remembered beforehand.
		next = thread_shadow(ctx, idx)->next_sibling_idx;
		thread_add_shadow_child(ctx, to_idx, idx);
	}
}

static unsigned int thread_root_final_pos(struct thread_finish_context *ctx, unsigned int pos)
{
	const struct mail_thread_root_node *roots = array_get(&ctx->roots, NULL);

	while (roots[pos].parent_root_idx1 != 0)
		pos = roots[pos].parent_root_idx1 - 1;
	return pos;
}

static bool thread_merge_roots(struct thread_finish_context *ctx)
{
	struct mail_thread_root_node *roots, *root, *rep, *new_root;
	unsigned int i, rep_pos, count;
	uint32_t new_idx;
	bool changed = false;

	// Counted once: the dummies appended during the loop have no root to join and need no visit.
	count = array_count(&ctx->roots);
	for (i = 0; i < count; i++) {
		// Fetched again on each pass, because appending a root may have moved the array.
		roots = array_get_modifiable(&ctx->roots, NULL);
		root = &roots[i];
		// A representative taken in earlier in the loop has both a parent and ignore set, and must
		// not be added to a second list.
		if (root->parent_root_idx1 == 0 || root->ignore)
			continue;
		rep_pos = thread_root_final_pos(ctx, i);
		rep = &roots[rep_pos];
		changed = true;

		if (root->dummy && rep->dummy) {
			thread_move_children(ctx, root->node.idx, rep->node.idx);
			root->ignore = true;
		} else if (root->dummy) {
			// the dummy takes the message in, as a message joins a dummy
			thread_add_shadow_child(ctx, root->node.idx, rep->node.idx);
			rep->ignore = true;
			rep->parent_root_idx1 = root->root_idx1;
			// The two swap roles, and root now ends the chain. If it kept its old parent, the two
			// would lead to each other and thread_root_final_pos would not return.
			root->parent_root_idx1 = 0;
		} else if (rep->dummy ||
			   (root->reply_or_forward && !rep->reply_or_forward)) {
			// Either a message joins a dummy, or a reply goes below the original.
			thread_add_shadow_child(ctx, rep->node.idx, root->node.idx);
			root->ignore = true;
		} else {
			// Neither message can stand above the other, for example when both are replies, so
			// they become siblings under a new dummy root. Later roots with this subject reach the
			// dummy through rep and join it.
			new_idx = ctx->next_new_root_idx++;
			thread_add_shadow_child(ctx, new_idx, rep->node.idx);
			thread_add_shadow_child(ctx, new_idx, root->node.idx);
			root->ignore = true;
			rep->ignore = true;
			// One past the current count: with 5 roots the new one is number 6, the same value
			// that root_idx1 gets after the append. rep is written before the append, which may
			// move the array.
			rep->parent_root_idx1 = array_count(&ctx->roots) + 1;
			new_root = array_append_space(&ctx->roots);
			new_root->node.idx = new_idx;
			new_root->root_idx1 = array_count(&ctx->roots);
			new_root->dummy = true;
		}
	}
	return changed;
}

// The newest sort date of the messages in the node's subtree, 0 when it holds none.
static time_t thread_subtree_newest_date(struct thread_finish_context *ctx, uint32_t idx,
					 ARRAY_TYPE(uint32_t) *stack, bool *have_msg_r)
{
	// The walk keeps its own stack instead of recursing, so a long chain of replies does not use
	// up the call stack.
	time_t newest = 0, date;
	uint32_t child;

	*have_msg_r = false;
	array_clear(stack);
	array_append(stack, &idx, 1);
	while (array_count(stack) > 0) {
		idx = *array_idx(stack, array_count(stack) - 1);
		array_delete(stack, array_count(stack) - 1, 1);
		if (thread_node_uid(ctx, idx) != 0) {
			date = thread_sort_date(ctx, idx);
			// The first message sets the date whatever its value, so a subtree dated wholly before
			// 1970 keeps its negative date instead of 0.
			if (!*have_msg_r || date > newest)
				newest = date;
			*have_msg_r = true;
		}
		child = thread_shadow(ctx, idx)->first_child_idx;
		for (; child != 0; child = thread_shadow(ctx, child)->next_sibling_idx)
			array_append(stack, &child, 1);
	}
	return newest;
}

// Orders threads by their latest message, where thread_sort_roots goes by the top or earliest one.
// A dummy root with a single message below it is kept here.
static void thread_sort_roots_by_newest(struct thread_finish_context *ctx)
{
	struct mail_thread_root_node *roots;
	ARRAY_TYPE(uint32_t) stack;
	unsigned int i, count;
	bool have_msg;

	array_create(&stack, default_pool, 64);
	roots = array_get_modifiable(&ctx->roots, &count);
	for (i = 0; i < count; i++) {
		roots[i].node.sort_date =
			thread_subtree_newest_date(ctx, roots[i].node.idx, &stack, &have_msg);
		// a slot that no message uses, or references to absent messages only
		if (!have_msg)
			roots[i].ignore = true;
	}
	array_free(&stack);
	qsort(roots, count, sizeof(*roots), mail_thread_root_node_cmp);
}

static void thread_finish_unref(struct thread_finish_context **_ctx)
{
	struct thread_finish_context *ctx = *_ctx;

	*_ctx = NULL;
	i_assert(ctx->refcount > 0);
	if (--ctx->refcount > 0)
		return;
	array_free(&ctx->roots);
	array_free(&ctx->shadow_nodes);
	array_free(&ctx->dates);
	i_free(ctx);
}

static struct mail_thread_iterate_context *
thread_iterate_new(struct thread_finish_context *ctx)
{
	struct mail_thread_iterate_context *iter;

	iter = i_new(struct mail_thread_iterate_context, 1);
	iter->ctx = ctx;
	ctx->refcount++;
	array_create(&iter->children, default_pool, 8);
	return iter;
}

// Turns uids into sequences in place if the caller asked for them. It must come after sorting,
// which compares uids. A dummy keeps its 0.
static void thread_iterate_write_seqs(struct mail_thread_iterate_context *iter)
{
	struct mail_thread_child_node *children;
	unsigned int i, count;

	if (!iter->ctx->return_seqs)
		return;
	children = array_get_modifiable(&iter->children, &count);
	for (i = 0; i < count; i++) {
		if (children[i].uid == 0)
			continue;
		if (!mail_set_uid(iter->ctx->tmp_mail, children[i].uid)) {
			// The node stays in the list with 0, and the failure comes back from the deinit of
			// this iterator.
			iter->failed = true;
			children[i].uid = 0;
		} else {
			children[i].uid = iter->ctx->tmp_mail->seq;
		}
	}
}

struct mail_thread_iterate_context *
mail_thread_iterate_init_full(struct mail_thread_cache *cache, struct mail *tmp_mail,
			      enum mail_thread_type thread_type, bool return_seqs)
{
	struct thread_finish_context *ctx;
	struct mail_thread_iterate_context *iter;
	struct mail_thread_child_node *child;
	const struct mail_thread_root_node *roots;
	unsigned int i, count, node_count;

	i_assert(thread_type == MAIL_THREAD_REFERENCES ||
		 thread_type == MAIL_THREAD_REFERENCES2);

	node_count = array_count(&cache->thread_nodes);
	ctx = i_new(struct thread_finish_context, 1);
	ctx->refcount = 1;
	ctx->tmp_mail = tmp_mail;
	ctx->cache = cache;
	ctx->return_seqs = return_seqs;
	// Dummies made by merging get indexes past the cache's nodes, so thread_node_uid finds no node
	// there and returns 0 for them. With 500 nodes they start at 501.
	ctx->next_new_root_idx = node_count + 1;
	array_create(&ctx->roots, default_pool, I_MAX(node_count / 4, 16));
	array_create(&ctx->shadow_nodes, default_pool, node_count + 16);
	array_create(&ctx->dates, default_pool, node_count + 16);

	thread_create_shadows(ctx);
	if (thread_type == MAIL_THREAD_REFERENCES) {
		thread_sort_roots(ctx);
		thread_gather_subjects(ctx);
		if (thread_merge_roots(ctx))
			thread_sort_roots(ctx);
	} else {
		thread_sort_roots_by_newest(ctx);
	}

	// The iterator takes its own reference before the one held here is dropped, so the tree lives
	// as long as its iterators.
	iter = thread_iterate_new(ctx);
	roots = array_get(&ctx->roots, &count);
	for (i = 0; i < count; i++) {
		if (roots[i].ignore)
			continue;
		child = array_append_space(&iter->children);
		*child = roots[i].node;
		if (roots[i].dummy)
			child->uid = 0;
	}
	thread_iterate_write_seqs(iter);
	thread_finish_unref(&ctx);
	return iter;
}

// Returns the next node, or NULL at the end; the node lies inside the iterator and is gone once
// that is freed. A child iterator holds its own reference to the tree, so the caller must deinit
// it and may do so after its parent.
const struct mail_thread_child_node *
mail_thread_iterate_next(struct mail_thread_iterate_context *iter,
			 struct mail_thread_iterate_context **child_iter_r)
{
	const struct mail_thread_child_node *node;
	struct mail_thread_iterate_context *child_iter;

	if (iter->next_idx >= array_count(&iter->children))
		return NULL;
	node = array_idx(&iter->children, iter->next_idx++);
	if (child_iter_r == NULL)
		return node;
	if (thread_shadow(iter->ctx, node->idx)->first_child_idx == 0) {
		*child_iter_r = NULL;
		return node;
	}
	child_iter = thread_iterate_new(iter->ctx);
	thread_get_children(iter->ctx, node->idx, &child_iter->children);
	thread_iterate_write_seqs(child_iter);
	*child_iter_r = child_iter;
	return node;
}

// The number of nodes on this level, including those already returned.
unsigned int mail_thread_iterate_count(struct mail_thread_iterate_context *iter)
{
	return array_count(&iter->children);
}

int mail_thread_iterate_deinit(struct mail_thread_iterate_context **_iter)
{
	struct mail_thread_iterate_context *iter = *_iter;
	int ret = iter->failed ? -1 : 0;

	*_iter = NULL;
	thread_finish_unref(&iter->ctx);
	array_free(&iter->children);
	i_free(iter);
	return ret;
}
