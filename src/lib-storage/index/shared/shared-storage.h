// The shared driver: a namespace whose prefix holds the other user's name (%u, %n, %d)
// reaches that user's mailboxes through a hidden namespace made for the user on first use,
// with the driver and location of the shared namespace expanded for that user. It stores
// no mail itself; operations are passed on and the other namespace's errors copied back.
// A user name that could steer the expanded location elsewhere is refused as not existing.
#ifndef SHARED_STORAGE_H
#define SHARED_STORAGE_H

#include "index-storage.h"
#include "mailbox-list-private.h"

#define SHARED_STORAGE_NAME "shared"

struct shared_storage {
	struct mail_storage storage;
	union mailbox_list_module_context list_module_ctx;

	// the shared namespace's prefix from its first '%' on
	const char *ns_prefix_pattern;
	// the driver name, a colon and the driver's data
	const char *location;
	struct mail_storage *storage_class;
};

extern struct mail_storage shared_storage;
extern struct mailbox_list shared_mailbox_list;

// The other user's namespace of a name of the shared namespace, *name rewritten to the
// name inside it. create: make the namespace when the user has none yet; otherwise a user
// without one gives *ns_r NULL. 0, or -1 when the name does not fit the prefix, names no
// acceptable user or the namespace cannot be made; nothing is recorded on the storage.
int shared_storage_get_namespace(struct mail_storage *storage, const char **name,
				 bool create, struct mail_namespace **ns_r);

void shared_list_attach_storage(struct mailbox_list *list, struct shared_storage *storage);
// The storage attached to a shared list.
struct shared_storage *shared_list_get_storage(struct mailbox_list *list);

#endif
