// Inside threading: the link cache that every thread context updates, and the tree
// building over it. Node indexes are string indexes of message ids; nodes of messages
// whose id repeats an earlier one's live in a range above every string index.
#ifndef INDEX_THREAD_PRIVATE_H
#define INDEX_THREAD_PRIVATE_H

#include "array.h"
#include "mail-index-strmap.h"
#include "index-thread.h"

struct mail;
struct mail_search_result;

// The duplicate-id range starts this far above the highest string index, so that new
// string indexes seldom reach it and force it to move.
#define THREAD_INVALID_MSGID_STR_IDX_SKIP_COUNT 342

struct mail_thread_node {
	// 0: no message of the cache has this id
	uint32_t uid;
	// 0: no parent
	uint32_t parent_idx;
	// references that link this node to its parent
	uint32_t parent_link_refcount:30;
	// removing this node's message needs a full rebuild
	uint32_t expunge_rebuilds:1;
	// removing a link below this node needs a full rebuild
	uint32_t child_unref_rebuilds:1;
};
static_assert(sizeof(struct mail_thread_node) == 12);
ARRAY_DEFINE_TYPE(mail_thread_node, struct mail_thread_node);

struct mail_thread_cache {
	uint32_t last_uid;
	uint32_t first_invalid_msgid_str_idx, next_invalid_msgid_str_idx;
	// NULL: the cache must be rebuilt
	struct mail_search_result *search_result;
	ARRAY_TYPE(mail_thread_node) thread_nodes;
};

// Links the message whose records start at msgid_map (ref_index 0, ended by a record of
// another uid) and adds their count to *msgid_map_idx. False, with nothing changed, when
// a string index lies outside the node space.
bool mail_thread_add(struct mail_thread_cache *cache,
		     const struct mail_index_strmap_rec *msgid_map,
		     unsigned int *msgid_map_idx);
// Unlinks the message as above; false when the cache must be rebuilt instead.
bool mail_thread_remove(struct mail_thread_cache *cache,
			const struct mail_index_strmap_rec *msgid_map,
			unsigned int *msgid_map_idx);

// The cache's nodes moved to renumbered string indexes (idx_map as the string map's remap
// gives it). False, with the cache unchanged, when the map does not fit the cache.
bool mail_thread_remap_nodes(struct mail_thread_cache *cache, const uint32_t *idx_map,
			     unsigned int old_count, unsigned int new_count);

// The tree of the cache's links; tmp_mail reads dates and subjects.
struct mail_thread_iterate_context *
mail_thread_iterate_init_full(struct mail_thread_cache *cache, struct mail *tmp_mail,
			      enum mail_thread_type thread_type, bool return_seqs);

#endif
