// The flat "maildir++" and "imapdir" layouts: every mailbox is one directory directly under
// the root (".a.b" or "a.b" for a.b), the hierarchy lives in the names only. Names never hold
// '/' or lead with '~' unless full filesystem access is on; errors go to the list error.
#ifndef MAILBOX_LIST_MAILDIR_H
#define MAILBOX_LIST_MAILDIR_H

#include "mailbox-list-private.h"

#define MAILDIR_LIST_CLASS_NAME "maildir++"
#define IMAPDIR_LIST_CLASS_NAME "imapdir"

struct maildir_mailbox_list {
	struct mailbox_list list;

	const char *global_temp_prefix, *temp_prefix;
};

extern struct mailbox_list maildir_mailbox_list;
extern struct mailbox_list imapdir_mailbox_list;

struct mailbox_list_iterate_context *
maildir_list_iter_init(struct mailbox_list *_list, const char *const *patterns,
		       enum mailbox_list_iter_flags flags);
const struct mailbox_info *maildir_list_iter_next(struct mailbox_list_iterate_context *ctx);
int maildir_list_iter_deinit(struct mailbox_list_iterate_context *ctx);

#endif
