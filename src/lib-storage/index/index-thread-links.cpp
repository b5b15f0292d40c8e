// The thread link cache: adding and removing one message's references. Links are never
// repaired in place; where a later removal could not be undone exactly, the nodes are
// marked so that the removal asks for a full rebuild instead. Loops are never linked, so
// every parent walk ends.
#include "lib.h"
#include "array.h"
#include "index-thread-private.h"

static struct mail_thread_node *thread_node(struct mail_thread_cache *cache, uint32_t idx)
{
	return array_idx_modifiable(&cache->thread_nodes, idx);
}

static bool thread_node_is_ancestor(struct mail_thread_cache *cache,
				    uint32_t ancestor_idx, uint32_t idx)
{
	for (; idx != 0; idx = thread_node(cache, idx)->parent_idx) {
		if (idx == ancestor_idx)
			return true;
	}
	return false;
}

static void thread_link_reference(struct mail_thread_cache *cache,
				  uint32_t parent_idx, uint32_t child_idx)
{
	struct mail_thread_node *child, *node;
	uint32_t idx;

	// Makes room for the parent first: fetching a slot past the end may move the array, which
	// would leave child dangling.
	thread_node(cache, parent_idx);
	child = thread_node(cache, child_idx);
	// Counted even when the link is refused below, so that thread_unref_reference finds a count
	// for each reference it undoes.
	child->parent_link_refcount++;
	if (child_idx == parent_idx)
		return;

	if (thread_node_is_ancestor(cache, child_idx, parent_idx)) {
		// The link would close a loop. The nodes from the parent's parent up to the child are
		// marked, since removing a link below one of them could make this one possible. If 3 is
		// under 2 and 2 under 1, linking 1 under 3 marks 2 and then 1.
		for (idx = thread_node(cache, parent_idx)->parent_idx;; idx = node->parent_idx) {
			node = thread_node(cache, idx);
			node->child_unref_rebuilds = true;
			if (idx == child_idx)
				break;
		}
		return;
	}
	child = thread_node(cache, child_idx);
	if (child->parent_idx == parent_idx)
		return;
	if (child->parent_idx == 0) {
		child->parent_idx = parent_idx;
		return;
	}
	// A second parent: which one the node keeps depends on the order the links came
	// in, so undoing either of them must rebuild.
	if (child->uid != 0)
		child->expunge_rebuilds = true;
	else
		child->child_unref_rebuilds = true;
	thread_node(cache, child->parent_idx)->child_unref_rebuilds = true;
	thread_node(cache, parent_idx)->child_unref_rebuilds = true;
}

static bool thread_unref_reference(struct mail_thread_cache *cache,
				   uint32_t parent_idx, uint32_t child_idx)
{
	struct mail_thread_node *child;

	if (thread_node(cache, parent_idx)->child_unref_rebuilds)
		return false;
	child = thread_node(cache, child_idx);
	if (child->parent_link_refcount == 0)
		return false;
	// Other references may name the same parent, so the link is cut with the last one.
	if (--child->parent_link_refcount == 0)
		child->parent_idx = 0;
	return true;
}

// Looks at the message's records before the caller changes a node. Index 0 means no node, and the
// duplicate range is closed to string indexes.
static bool thread_msgid_recs_valid(const struct mail_thread_cache *cache,
				    const struct mail_index_strmap_rec *msgid_map)
{
	uint32_t uid = msgid_map->uid;

	if (msgid_map->ref_index != 0)
		return false;
	for (; msgid_map->uid == uid; msgid_map++) {
		if (msgid_map->str_idx == 0 ||
		    msgid_map->str_idx >= cache->first_invalid_msgid_str_idx)
			return false;
	}
	return true;
}

bool mail_thread_add(struct mail_thread_cache *cache,
		     const struct mail_index_strmap_rec *msgid_map,
		     unsigned int *msgid_map_idx)
{
	struct mail_thread_node *node;
	uint32_t uid = msgid_map->uid, idx, parent_idx = 0;
	unsigned int i;

	i_assert(uid != 0);
	if (!thread_msgid_recs_valid(cache, msgid_map))
		return false;

	if (uid > cache->last_uid)
		cache->last_uid = uid;
	idx = msgid_map->str_idx;
	node = thread_node(cache, idx);
	if (node->uid != 0) {
		// Another message already has this id, so the newcomer gets a node in the duplicate range.
		// Removing the first one must rebuild, because the id would then pass to a duplicate.
		node->expunge_rebuilds = true;
		idx = cache->next_invalid_msgid_str_idx++;
		node = thread_node(cache, idx);
	}
	node->uid = uid;

	// For message 9 with references 4 and 6, node 6 is linked under 4 here, and 9 under 6 after
	// the loop.
	for (i = 1; msgid_map[i].uid == uid; i++) {
		if (i > 1)
			thread_link_reference(cache, msgid_map[i - 1].str_idx,
					      msgid_map[i].str_idx);
		parent_idx = msgid_map[i].str_idx;
	}
	*msgid_map_idx += i;

	node = thread_node(cache, idx);
	// The message's own headers override a parent that references in other messages gave it, even
	// when they name none.
	if (node->parent_idx != 0 && node->parent_idx != parent_idx) {
		node->expunge_rebuilds = true;
		node->parent_idx = 0;
	}
	if (parent_idx != 0)
		thread_link_reference(cache, parent_idx, idx);
	return true;
}

bool mail_thread_remove(struct mail_thread_cache *cache,
			const struct mail_index_strmap_rec *msgid_map,
			unsigned int *msgid_map_idx)
{
	struct mail_thread_node *node;
	uint32_t uid = msgid_map->uid, idx, parent_idx = 0;
	unsigned int i;

	// Nothing above last_uid was linked, so there is nothing to undo.
	if (uid > cache->last_uid)
		return true;
	if (!thread_msgid_recs_valid(cache, msgid_map))
		return false;

	idx = msgid_map->str_idx;
	node = thread_node(cache, idx);
	if (node->expunge_rebuilds || node->uid != uid)
		return false;

	for (i = 1; msgid_map[i].uid == uid; i++) {
		if (i > 1 && !thread_unref_reference(cache, msgid_map[i - 1].str_idx,
						     msgid_map[i].str_idx))
			return false;
		parent_idx = msgid_map[i].str_idx;
	}
	*msgid_map_idx += i;
	if (parent_idx != 0 && !thread_unref_reference(cache, parent_idx, idx))
		return false;
	// The node stays as a dummy, since references of other messages may run through it.
	thread_node(cache, idx)->uid = 0;
	return true;
}
