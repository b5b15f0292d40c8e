// The index-based mailbox list module. A list would get a list index context here, and the
// mailboxes of such a list status-caching operations; since no list index is ever built,
// the created handler stores an empty context and the opened handler installs nothing.
#include "lib.h"
#include "mail-storage-private.h"
#include "mailbox-list-private.h"
#include "index-mailbox-list.h"

struct index_mailbox_list {
	union mailbox_list_module_context module_ctx;
};

void (*index_next_hook_mailbox_list_created)(struct mailbox_list *list);
void (*index_list_next_hook_mailbox_created)(struct mailbox *box);

MODULE_CONTEXT_DEFINE(index_mailbox_list_module, &mailbox_list_module_register);
static MODULE_CONTEXT_DEFINE_INIT(index_mailbox_list_module, &mailbox_list_module_register);

struct index_mailbox_list *index_mailbox_list_get(struct mailbox_list *list)
{
	return (struct index_mailbox_list *)MODULE_CONTEXT(list, index_mailbox_list_module);
}

void index_mailbox_list_created(struct mailbox_list *list)
{
	if (index_next_hook_mailbox_list_created != NULL)
		index_next_hook_mailbox_list_created(list);
	MODULE_CONTEXT_SET_SELF(list, index_mailbox_list_module,
				(union mailbox_list_module_context *)NULL);
}

void index_list_mail_mailbox_opened(struct mailbox *box)
{
	if (index_list_next_hook_mailbox_created != NULL)
		index_list_next_hook_mailbox_created(box);
	// The status-caching operations exist only for a list with a list index, and
	// index_mailbox_list_created() never gives a list one.
	i_assert(index_mailbox_list_get(box->storage->list) == NULL);
}

void index_mailbox_list_init(void)
{
	// a second call would make the handlers their own predecessors
	i_assert(hook_mailbox_list_created != index_mailbox_list_created);

	index_next_hook_mailbox_list_created = hook_mailbox_list_created;
	hook_mailbox_list_created = index_mailbox_list_created;
	index_list_next_hook_mailbox_created = hook_mailbox_opened;
	hook_mailbox_opened = index_list_mail_mailbox_opened;
}
