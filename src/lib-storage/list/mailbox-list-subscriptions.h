// Putting a list's subscribed names into a listing tree, each under the namespace that owns
// it, and the subscriptions file path of a list. A failed read of the file gives -1.
#ifndef MAILBOX_LIST_SUBSCRIPTIONS_H
#define MAILBOX_LIST_SUBSCRIPTIONS_H

struct imap_match_glob;
struct mailbox_list;
struct mailbox_list_iterate_context;
struct mailbox_tree_context;

int mailbox_list_subscriptions_fill(struct mailbox_list_iterate_context *ctx,
				    struct mailbox_tree_context *tree,
				    struct imap_match_glob *glob, bool update_only);

// The control directory, else the root, then "/" and the file name setting.
const char *mailbox_list_get_subscriptions_path(struct mailbox_list *list);

#endif
