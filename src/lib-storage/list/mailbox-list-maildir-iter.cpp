// Listing the flat layouts: the root directory (and the subscriptions when asked for) is read
// at the start into a tree that rebuilds the hierarchy from the names, which is then walked.
// A failing directory read or storage check fails the listing: no names, and -1 at its end.
#include "lib.h"
#include "str.h"
#include "imap-match.h"
#include "mail-namespace.h"
#include "mailbox-tree.h"
#include "mailbox-list-subscriptions.h"
#include "mailbox-list-maildir.h"

#include <dirent.h>

// Builds a mailbox tree from directory entries and subscriptions, then hands out the nodes that
// carry MAILBOX_MATCHED. maildir_list_iter_init() does all the reading, maildir_list_iter_next()
// only walks the tree, and maildir_list_iter_deinit() frees it and reports the result. When both
// sources are used, the first creates the nodes and the second runs with update_only, changing
// flags on those present. Once ctx.failed is set, later fills are skipped.
struct maildir_list_iterate_context {
	struct mailbox_list_iterate_context ctx;
	pool_t pool;

	const char *dir;
	char sep;

	struct mailbox_tree_context *tree_ctx;
	struct mailbox_tree_iterate_context *tree_iter;

	struct mailbox_info info;
};

static void node_fix_parents(struct mailbox_node *node)
{
	// The order of entries doesn't matter. If a.b is read before a, a becomes nonexistent here,
	// and maildir_fill_name() clears that when a itself turns up. If a matched first, it stays
	// existing and only gains a child.
	for (node = node->parent; node != NULL; node = node->parent) {
		if ((node->flags & MAILBOX_MATCHED) == 0)
			node->flags |= MAILBOX_NONEXISTENT;
		node->flags |= MAILBOX_CHILDREN;
		node->flags &= ~MAILBOX_NOCHILDREN;
	}
}

static struct mailbox_node *
maildir_tree_node(struct maildir_list_iterate_context *ctx, const char *name,
		  bool update_only, bool *created_r)
{
	*created_r = false;
	return update_only ? mailbox_tree_lookup(ctx->tree_ctx, name) :
		mailbox_tree_get(ctx->tree_ctx, name, created_r);
}

// The pattern matches parents of the name: those that match fully get nodes.
static void maildir_fill_parents(struct maildir_list_iterate_context *ctx,
				 struct imap_match_glob *glob, bool update_only,
				 const char *name, enum mailbox_info_flags flags)
{
	struct mail_namespace *ns = ctx->ctx.list->ns;
	struct mailbox_node *node;
	const char *p;
	bool created;

	// Tries each shorter name in turn. With the pattern % and separator '.', a.b.c gives a.b,
	// which doesn't match, and then a, which does.
	while ((p = strrchr(name, ctx->sep)) != NULL) {
		name = t_strdup_until(name, p);
		if (imap_match(glob, name) != IMAP_MATCH_YES)
			continue;
		// The namespace prefix without its separator isn't listed as a parent: for the prefix
		// "Mail." of length 5, the name "Mail" of length 4 is passed over.
		if ((ctx->ctx.flags & MAILBOX_LIST_ITER_VIRTUAL_NAMES) != 0 && ns != NULL &&
		    ns->prefix_len > 0 && strlen(name) == ns->prefix_len - 1 &&
		    strncmp(name, ns->prefix, ns->prefix_len - 1) == 0)
			continue;

		node = maildir_tree_node(ctx, name, update_only, &created);
		if (node == NULL)
			break;
		// So far the parent is known only from its child's name, so it counts as nonexistent until
		// its own entry is read.
		if (created)
			node->flags = MAILBOX_NONEXISTENT;
		if (!update_only)
			node->flags |= MAILBOX_MATCHED;
		node->flags |= MAILBOX_CHILDREN | flags;
		node->flags &= ~MAILBOX_NOCHILDREN;
		node_fix_parents(node);
	}
}

static void maildir_fill_name(struct maildir_list_iterate_context *ctx, bool update_only,
			      const char *name, enum mailbox_info_flags flags)
{
	struct mailbox_node *node;
	const char *p;
	bool created;

	node = maildir_tree_node(ctx, name, update_only, &created);
	if (node != NULL) {
		if (created)
			node->flags = MAILBOX_NOCHILDREN;
		else
			node->flags &= ~MAILBOX_NONEXISTENT;
		if (!update_only)
			node->flags |= MAILBOX_MATCHED;
		node->flags |= flags;
		node_fix_parents(node);
		return;
	}

	// only existing nodes are updated: the nearest ancestor has a child now
	while ((p = strrchr(name, ctx->sep)) != NULL) {
		name = t_strdup_until(name, p);
		node = mailbox_tree_lookup(ctx->tree_ctx, name);
		if (node != NULL) {
			node->flags |= MAILBOX_CHILDREN;
			node->flags &= ~MAILBOX_NOCHILDREN;
			break;
		}
	}
}

static bool maildir_entry_is_candidate(struct mailbox_list *list, const char **fname)
{
	if (strcmp(list->name, IMAPDIR_LIST_CLASS_NAME) == 0)
		return **fname != '.';

	// The leading separator is required and then skipped: ".a.b" becomes "a.b". The pointer moves
	// within d_name, so the caller still has the full entry name.
	if (**fname != list->hierarchy_sep)
		return false;
	(*fname)++;
	// "." and ".."
	return **fname != '\0' && strcmp(*fname, ".") != 0;
}

static int maildir_fill_readdir_entry(struct maildir_list_iterate_context *ctx,
				      struct imap_match_glob *glob, bool update_only,
				      const struct dirent *d)
{
	struct mailbox_list *list = ctx->ctx.list;
	enum mailbox_info_flags flags = (enum mailbox_info_flags)0;
	enum imap_match_result match;
	const char *fname = d->d_name, *mailbox_name;
	int ret;

	if (!maildir_entry_is_candidate(list, &fname))
		return 0;

	mailbox_name = fname;
	if ((ctx->ctx.flags & MAILBOX_LIST_ITER_VIRTUAL_NAMES) != 0 && list->ns != NULL)
		mailbox_name = mail_namespace_get_vname(list->ns, t_str_new(256), fname);

	match = imap_match(glob, mailbox_name);
	if ((match & (IMAP_MATCH_YES | IMAP_MATCH_PARENT)) == 0)
		return 0;

	// Called after the match, so entries that can't be listed cost no check. A result of 0 means
	// no mailbox and skips the entry, while a negative one ends the whole read.
	ret = list->v.iter_is_mailbox(&ctx->ctx, ctx->dir, d->d_name, mailbox_name,
				      mailbox_list_get_file_type(d), &flags);
	if (ret <= 0)
		return ret;
	// Whether a mailbox has children follows from the other names in the tree, so the check's
	// answer on that is dropped.
	flags &= ~(MAILBOX_CHILDREN | MAILBOX_NOCHILDREN | MAILBOX_NOINFERIORS);

	if (match == IMAP_MATCH_YES)
		maildir_fill_name(ctx, update_only, mailbox_name, flags);
	else
		maildir_fill_parents(ctx, glob, update_only, mailbox_name, flags);
	return 0;
}

static void maildir_fill_inbox(struct maildir_list_iterate_context *ctx,
			       struct imap_match_glob *glob, bool update_only)
{
	struct mail_namespace *ns = ctx->ctx.list->ns;
	enum mailbox_info_flags flags = (enum mailbox_info_flags)0;
	enum imap_match_result match;
	struct mailbox_node *node;
	bool created;
	int ret;

	// Here INBOX needs no directory entry. In update mode it is left out unless the tree already
	// has it.
	if (ns != NULL && (ns->flags & NAMESPACE_FLAG_INBOX) != 0) {
		node = maildir_tree_node(ctx, "INBOX", update_only, &created);
		if (node == NULL)
			return;
		if (created)
			node->flags = MAILBOX_NOCHILDREN;
		else
			node->flags &= ~MAILBOX_NONEXISTENT;
		match = imap_match(glob, "INBOX");
		if ((match & (IMAP_MATCH_YES | IMAP_MATCH_PARENT)) != 0 && !update_only)
			node->flags |= MAILBOX_MATCHED;
		return;
	}

	if (mailbox_tree_lookup(ctx->tree_ctx, "INBOX") != NULL ||
	    imap_match(glob, "INBOX") != IMAP_MATCH_YES)
		return;
	// the root itself may be a mailbox
	ret = ctx->ctx.list->v.iter_is_mailbox(&ctx->ctx, ctx->dir, "", "INBOX",
					       MAILBOX_LIST_FILE_TYPE_UNKNOWN, &flags);
	if (ret < 0) {
		// The function returns nothing, so the failure travels through ctx.failed, which
		// maildir_fill_readdir() turns into -1.
		ctx->ctx.failed = true;
		return;
	}
	if (ret > 0) {
		node = mailbox_tree_get(ctx->tree_ctx,
					t_strconcat(ns == NULL ? "" : ns->prefix, "INBOX", NULL),
					NULL);
		node->flags = MAILBOX_MATCHED | MAILBOX_NOCHILDREN;
	}
}

static int maildir_fill_readdir(struct maildir_list_iterate_context *ctx,
				struct imap_match_glob *glob, bool update_only)
{
	struct dirent *d;
	DIR *dirp;
	int ret = 0;

	dirp = opendir(ctx->dir);
	if (dirp == NULL) {
		// A root directory that doesn't exist adds no names but isn't a failure.
		if (errno == ENOENT)
			return 0;
		mailbox_list_set_critical(ctx->ctx.list, "opendir(%s) failed: %m", ctx->dir);
		return -1;
	}

	while ((d = readdir(dirp)) != NULL) {
		// Frees the temporary strings after each entry, so a large directory doesn't pile them up.
		T_BEGIN {
			ret = maildir_fill_readdir_entry(ctx, glob, update_only, d);
		} T_END;
		if (ret < 0)
			break;
	}
	if (closedir(dirp) < 0) {
		mailbox_list_set_critical(ctx->ctx.list, "readdir(%s) failed: %m", ctx->dir);
		ret = -1;
	}
	if (ret < 0)
		return -1;

	maildir_fill_inbox(ctx, glob, update_only);
	return ctx->ctx.failed ? -1 : 0;
}

struct mailbox_list_iterate_context *
maildir_list_iter_init(struct mailbox_list *_list, const char *const *patterns,
		       enum mailbox_list_iter_flags flags)
{
	struct maildir_list_iterate_context *ctx;
	struct imap_match_glob *glob;
	pool_t pool;
	bool select_subscribed = (flags & MAILBOX_LIST_ITER_SELECT_SUBSCRIBED) != 0;

	pool = pool_alloconly_create("maildir_list", 1024);
	ctx = p_new(pool, struct maildir_list_iterate_context, 1);
	ctx->pool = pool;
	ctx->ctx.list = _list;
	ctx->ctx.flags = flags;
	// Names, tree and patterns must agree on the separator: the namespace's for virtual names, the
	// layout's own otherwise.
	ctx->sep = (flags & MAILBOX_LIST_ITER_VIRTUAL_NAMES) != 0 && _list->ns != NULL ?
		_list->ns->sep : _list->hierarchy_sep;
	ctx->dir = _list->set.root_dir;
	ctx->tree_ctx = mailbox_tree_init(ctx->sep);

	glob = imap_match_init_multiple(pool, patterns, true, ctx->sep);

	// The subscriptions create the nodes here, and the directory only adds flags to them. When no
	// flags are wanted either, the directory isn't read at all.
	if (select_subscribed &&
	    mailbox_list_subscriptions_fill(&ctx->ctx, ctx->tree_ctx, glob, false) < 0)
		ctx->ctx.failed = true;

	if (!ctx->ctx.failed &&
	    (!select_subscribed || (flags & MAILBOX_LIST_ITER_RETURN_NO_FLAGS) == 0) &&
	    maildir_fill_readdir(ctx, glob, select_subscribed) < 0)
		ctx->ctx.failed = true;

	if (!ctx->ctx.failed && !select_subscribed &&
	    (flags & MAILBOX_LIST_ITER_RETURN_SUBSCRIBED) != 0 &&
	    mailbox_list_subscriptions_fill(&ctx->ctx, ctx->tree_ctx, glob, true) < 0)
		ctx->ctx.failed = true;

	// Created after a failure as well, because maildir_list_iter_deinit() frees the iterator and
	// the tree without testing for one.
	ctx->tree_iter = mailbox_tree_iterate_init(ctx->tree_ctx, NULL, MAILBOX_MATCHED);
	return &ctx->ctx;
}

const struct mailbox_info *maildir_list_iter_next(struct mailbox_list_iterate_context *_ctx)
{
	struct maildir_list_iterate_context *ctx = (struct maildir_list_iterate_context *)_ctx;
	struct mailbox_node *node;

	// After a failure the tree may be half filled, so none of its names are given out.
	if (ctx->ctx.failed)
		return NULL;

	node = mailbox_tree_iterate_next(ctx->tree_iter, &ctx->info.name);
	if (node == NULL)
		return NULL;

	ctx->info.ns = ctx->ctx.list->ns;
	// MAILBOX_MATCHED only picks nodes for the walk, so callers don't see it. The returned struct
	// lies in the context and is overwritten by the next call.
	ctx->info.flags = node->flags & ~MAILBOX_MATCHED;
	return &ctx->info;
}

int maildir_list_iter_deinit(struct mailbox_list_iterate_context *_ctx)
{
	struct maildir_list_iterate_context *ctx = (struct maildir_list_iterate_context *)_ctx;
	int ret = ctx->ctx.failed ? -1 : 0;
	// ctx lies in this pool, so the pool pointer and the result are copied out before it is freed.
	pool_t pool = ctx->pool;

	mailbox_tree_iterate_deinit(&ctx->tree_iter);
	mailbox_tree_deinit(&ctx->tree_ctx);
	pool_unref(&pool);
	return ret;
}
