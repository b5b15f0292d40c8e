// Subscribed names into a listing tree: each name is put under the namespace that owns it
// (namespaces without subscriptions of their own keep theirs in this list) and recorded
// as users see it. A failed read of the subscriptions file gives -1.
#include "lib.h"
#include "str.h"
#include "mail-namespace.h"
#include "mail-user.h"
#include "mailbox-list-private.h"
#include "subscription-file.h"
#include "mailbox-list-subscriptions.h"

const char *mailbox_list_get_subscriptions_path(struct mailbox_list *list)
{
	const char *dir = list->set.control_dir != NULL ? list->set.control_dir :
		list->set.root_dir;

	return t_strconcat(dir, "/", list->set.subscription_fname, NULL);
}

static struct mail_namespace *
mailbox_list_subscription_ns(struct mailbox_list *list, const char **name)
{
	struct mail_namespace *default_ns = list->ns, *ns;
	const char *full_name, *orig_name = *name;

	if (default_ns == NULL || default_ns->user == NULL)
		return default_ns;

	full_name = t_strconcat(default_ns->prefix, orig_name, NULL);
	*name = full_name;
	ns = mail_namespace_find_unsubscribable(default_ns->user->namespaces, name);
	if (ns == NULL) {
		*name = orig_name;
		return default_ns;
	}
	if (ns->type == NAMESPACE_SHARED &&
	    (ns->flags & NAMESPACE_FLAG_AUTOCREATED) == 0) {
		// asking the shared list makes it create the user's namespace
		(void)mailbox_list_is_valid_existing_name(ns->list, *name);
		*name = full_name;
		ns = mail_namespace_find_unsubscribable(default_ns->user->namespaces, name);
		if (ns == NULL) {
			*name = orig_name;
			return default_ns;
		}
	}
	return ns;
}

int mailbox_list_subscriptions_fill(struct mailbox_list_iterate_context *ctx,
				    struct mailbox_tree_context *tree,
				    struct imap_match_glob *glob, bool update_only)
{
	struct mailbox_list_iter_update_context update_ctx;
	struct subsfile_list_context *subsfile_ctx;
	struct mail_namespace *ns;
	const char *path, *name;

	path = mailbox_list_get_subscriptions_path(ctx->list);
	subsfile_ctx = subsfile_list_init(ctx->list, path);

	memset(&update_ctx, 0, sizeof(update_ctx));
	update_ctx.iter_ctx = ctx;
	update_ctx.tree_ctx = tree;
	update_ctx.glob = glob;
	update_ctx.leaf_flags = MAILBOX_SUBSCRIBED;
	update_ctx.parent_flags = MAILBOX_CHILD_SUBSCRIBED;
	update_ctx.update_only = update_only;
	update_ctx.match_parents =
		(ctx->flags & MAILBOX_LIST_ITER_SELECT_RECURSIVEMATCH) != 0;

	while ((name = subsfile_list_next(subsfile_ctx)) != NULL) T_BEGIN {
		ns = mailbox_list_subscription_ns(ctx->list, &name);
		if (ns != NULL)
			name = mail_namespace_get_vname(ns, t_str_new(256), name);
		mailbox_list_iter_update(&update_ctx, name);
	} T_END;
	return subsfile_list_deinit(subsfile_ctx);
}
