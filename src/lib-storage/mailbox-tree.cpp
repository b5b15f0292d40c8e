// The mailbox tree: names split at the separator into nodes with flags, and a depth-first walk.
// Everything lives in the tree's pool; a walk must end before its tree is freed.
#include "lib.h"
#include "array.h"
#include "str.h"
#include "mailbox-tree.h"

// Keeps mailbox names as a tree of sibling lists and walks it in depth-first order, parents before
// children. Lookup and creation share one traversal that follows a name part by part; creation
// also adds the missing parents. A walk holds its position as the next node plus a stack of that
// node's ancestors, and rebuilds each full name from the stack. The walk's own state is allocated
// apart from the tree and needs its own deinit.
struct mailbox_tree_iterate_context {
	struct mailbox_node *root, *next_node;
	// A node is returned only if it has all of these bits; 0 returns every node.
	unsigned int flags_mask;

	char separator;

	// the nodes above the next one
	ARRAY(struct mailbox_node *) node_path;
	string_t *path_str;
};

struct mailbox_tree_context *mailbox_tree_init(char separator)
{
	pool_t pool = pool_alloconly_create("GROWING-mailbox_tree", 10240);
	struct mailbox_tree_context *tree = p_new(pool, struct mailbox_tree_context, 1);

	tree->pool = pool;
	tree->separator = separator;
	return tree;
}

void mailbox_tree_deinit(struct mailbox_tree_context **_tree)
{
	struct mailbox_tree_context *tree = *_tree;

	*_tree = NULL;
	pool_unref(&tree->pool);
}

static struct mailbox_node *
mailbox_tree_traverse(struct mailbox_tree_context *tree, const char *path, bool create,
		      bool *created_r)
{
	struct mailbox_node **node, *parent;
	const char *name;
	string_t *str;

	if (created_r != NULL)
		*created_r = false;
	if (path == NULL)
		return tree->nodes;

	// INBOX matches in any case, but only as a whole first part: "inbox" followed by the separator
	// is rewritten, "inboxes" is not.
	if (strncasecmp(path, "INBOX", 5) == 0 &&
	    (path[5] == '\0' || path[5] == tree->separator))
		path = t_strdup_printf("INBOX%s", path + 5);

	parent = NULL;
	// Pointing at the link instead of the node lets a new node be stored straight at the end of
	// the sibling list, which keeps creation order.
	node = &tree->nodes;
	str = t_str_new(strlen(path) + 1);
	for (name = path;; path++) {
		if (*path != tree->separator && *path != '\0')
			continue;

		str_truncate(str, 0);
		str_append_n(str, name, (size_t)(path - name));
		name = str_c(str);

		while (*node != NULL && strcmp((*node)->name, name) != 0)
			node = &(*node)->next;
		// With separator '/', creating "a/b" in an empty tree makes "a" and then "b" with "a" as
		// its parent. A lookup stops at the first missing part and returns NULL.
		if (*node == NULL) {
			if (!create)
				break;
			*node = p_new(tree->pool, struct mailbox_node, 1);
			(*node)->parent = parent;
			(*node)->name = p_strdup(tree->pool, name);
			if (created_r != NULL)
				*created_r = true;
		}
		if (*path == '\0')
			break;

		name = path + 1;
		parent = *node;
		node = &(*node)->children;
	}
	return *node;
}

struct mailbox_node *mailbox_tree_get(struct mailbox_tree_context *tree, const char *path,
				      bool *created_r)
{
	struct mailbox_node *node;

	// The traversal's temporary strings go with this data stack frame; the node survives because
	// it comes from the tree's pool.
	T_BEGIN {
		node = mailbox_tree_traverse(tree, path, true, created_r);
	} T_END;
	return node;
}

struct mailbox_node *mailbox_tree_lookup(struct mailbox_tree_context *tree, const char *path)
{
	struct mailbox_node *node;

	T_BEGIN {
		node = mailbox_tree_traverse(tree, path, false, NULL);
	} T_END;
	return node;
}

struct mailbox_tree_iterate_context *
mailbox_tree_iterate_init(struct mailbox_tree_context *tree, struct mailbox_node *root,
			  unsigned int flags_mask)
{
	struct mailbox_tree_iterate_context *ctx = i_new(struct mailbox_tree_iterate_context, 1);

	ctx->separator = tree->separator;
	// The walk covers this node, its later siblings and all their descendants. Returned paths
	// start at this node's level, without the names of its parents.
	ctx->root = root != NULL ? root : tree->nodes;
	ctx->flags_mask = flags_mask;
	ctx->path_str = str_new(default_pool, 256);
	array_create(&ctx->node_path, default_pool, 16);

	ctx->next_node = ctx->root;
	return ctx;
}

static void mailbox_tree_iterate_set_next_node(struct mailbox_tree_iterate_context *ctx)
{
	struct mailbox_node *node = ctx->next_node;
	struct mailbox_node *const *parents;
	unsigned int count;

	if (node->children != NULL) {
		array_append(&ctx->node_path, &node, 1);
		node = node->children;
	} else if (node->next != NULL) {
		node = node->next;
	} else {
		// Climbs until an ancestor has a next sibling. With "a" holding only "b", and "c" after
		// "a", leaving "b" pops "a" and goes on to "c". An empty stack leaves NULL, which ends the
		// walk.
		node = NULL;
		while (array_count(&ctx->node_path) > 0) {
			parents = array_get(&ctx->node_path, &count);
			node = parents[count - 1]->next;
			array_delete(&ctx->node_path, count - 1, 1);
			if (node != NULL)
				break;
		}
	}
	ctx->next_node = node;
}

struct mailbox_node *mailbox_tree_iterate_next(struct mailbox_tree_iterate_context *ctx,
					       const char **path_r)
{
	struct mailbox_node *node;

	while ((node = ctx->next_node) != NULL) {
		str_truncate(ctx->path_str, 0);
		if (array_count(&ctx->node_path) > 0) {
			struct mailbox_node *const *parents;
			unsigned int i, count;

			parents = array_get(&ctx->node_path, &count);
			for (i = 0; i < count; i++) {
				str_append(ctx->path_str, parents[i]->name);
				str_append_c(ctx->path_str, (unsigned char)ctx->separator);
			}
		}
		str_append(ctx->path_str, node->name);

		// Must come after the path is built, since it changes the ancestor stack. It also fixes
		// the successor now: a first child that the caller adds to a returned leaf is not visited.
		mailbox_tree_iterate_set_next_node(ctx);
		// A node that fails the mask is skipped, but its children are still walked. The returned
		// path lies in a shared buffer and is valid only until the next call or the deinit.
		if ((node->flags & ctx->flags_mask) == ctx->flags_mask) {
			*path_r = str_c(ctx->path_str);
			return node;
		}
	}
	return NULL;
}

void mailbox_tree_iterate_deinit(struct mailbox_tree_iterate_context **_ctx)
{
	struct mailbox_tree_iterate_context *ctx = *_ctx;

	*_ctx = NULL;
	str_free(&ctx->path_str);
	array_free(&ctx->node_path);
	i_free(ctx);
}
