// An in-memory tree of mailbox names split at a separator, with listing flags per node.
// Nodes and names live in one growing pool freed with the tree; nothing here fails.
#ifndef MAILBOX_TREE_H
#define MAILBOX_TREE_H

#include "mailbox-list.h"

struct mailbox_node {
	struct mailbox_node *parent;
	struct mailbox_node *next;
	struct mailbox_node *children;

	// one level of the name, without separators
	char *name;
	enum mailbox_info_flags flags;
};

struct mailbox_tree_context {
	pool_t pool;
	char separator;
	struct mailbox_node *nodes;
};

struct mailbox_tree_iterate_context;

struct mailbox_tree_context *mailbox_tree_init(char separator);
void mailbox_tree_deinit(struct mailbox_tree_context **tree);

// Finds or makes the node of a full name with its missing parents; *created_r
// (may be NULL) tells whether any node was made. NULL path: the first
// top-level node. A leading INBOX in any case is stored as "INBOX".
struct mailbox_node *mailbox_tree_get(struct mailbox_tree_context *tree, const char *path,
				      bool *created_r);
struct mailbox_node *mailbox_tree_lookup(struct mailbox_tree_context *tree,
					 const char *path);

// Depth first, parents before children, siblings in insertion order; only
// nodes with every bit of flags_mask are returned. root NULL: the whole tree.
struct mailbox_tree_iterate_context *
mailbox_tree_iterate_init(struct mailbox_tree_context *tree, struct mailbox_node *root,
			  unsigned int flags_mask);
// The next node with its full name in *path_r (valid until the next call), or NULL.
struct mailbox_node *mailbox_tree_iterate_next(struct mailbox_tree_iterate_context *ctx,
					       const char **path_r);
void mailbox_tree_iterate_deinit(struct mailbox_tree_iterate_context **ctx);

#endif
