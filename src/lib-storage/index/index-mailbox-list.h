// The index-based mailbox list module: two storage hooks through which a list keeps a
// mailbox list index with a status cache, and the mailboxes of such a list answer status
// requests from it while they are unchanged. The list-created hook gives no list a list
// index, so in the program lists and mailboxes keep their own operations; only
// index_mailbox_list_attach gives one. Storing a status never fails a sync.
#ifndef INDEX_MAILBOX_LIST_H
#define INDEX_MAILBOX_LIST_H

struct mailbox;
struct mailbox_list;

// The list's module context; NULL for a list without a list index.
struct index_mailbox_list;

// The handlers that were installed before index_mailbox_list_init().
extern void (*index_next_hook_mailbox_list_created)(struct mailbox_list *list);
extern void (*index_list_next_hook_mailbox_created)(struct mailbox *box);

// Installs the two handlers in front of the previous ones; call once (a second call is an
// assertion failure).
void index_mailbox_list_init(void);

// Calls the previous handler, then records on the list that it has no list index.
void index_mailbox_list_created(struct mailbox_list *list);
// Calls the previous handler; a mailbox of a list with a list index whose driver can tell
// whether it changed gets the status-caching close, get_status and sync operations.
void index_list_mail_mailbox_opened(struct mailbox *box);

// Gives the list a list index in dir (created when missing), for mailboxes opened from
// now on: 0, or -1 when its paired index cannot be opened.
int index_mailbox_list_attach(struct mailbox_list *list, const char *dir);

// The list's module context: NULL for a list without a list index.
struct index_mailbox_list *index_mailbox_list_get(struct mailbox_list *list);

#endif
