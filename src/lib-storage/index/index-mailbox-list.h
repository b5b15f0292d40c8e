// The index-based mailbox list module: two storage hooks through which a list could keep a
// mailbox list index with a status cache. No list ever gets a list index here, so the hooks
// only chain to the handlers installed before them and leave lists and mailboxes as they
// are. Nothing fails.
#ifndef INDEX_MAILBOX_LIST_H
#define INDEX_MAILBOX_LIST_H

struct mailbox;
struct mailbox_list;

// The list's module context; lists carry it empty (NULL).
struct index_mailbox_list;

// The handlers that were installed before index_mailbox_list_init().
extern void (*index_next_hook_mailbox_list_created)(struct mailbox_list *list);
extern void (*index_list_next_hook_mailbox_created)(struct mailbox *box);

// Installs the two handlers in front of the previous ones; call once (a second call is an
// assertion failure).
void index_mailbox_list_init(void);

// Calls the previous handler, then records on the list that it has no list index.
void index_mailbox_list_created(struct mailbox_list *list);
// Calls the previous handler; a mailbox of a list without a list index keeps its own
// operations.
void index_list_mail_mailbox_opened(struct mailbox *box);

// The list's module context: NULL for every list.
struct index_mailbox_list *index_mailbox_list_get(struct mailbox_list *list);

#endif
