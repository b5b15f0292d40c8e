// The "fs" layout: mailbox names map directly onto the directory tree under the root,
// with '/' as the separator. Name rules keep every path inside the root unless full
// filesystem access is on; errors go to the list error.
#ifndef MAILBOX_LIST_FS_H
#define MAILBOX_LIST_FS_H

#include "mailbox-list-private.h"

struct fs_mailbox_list {
	struct mailbox_list list;

	const char *temp_prefix;
};

extern struct mailbox_list fs_mailbox_list;

struct mailbox_list_iterate_context *
fs_list_iter_init(struct mailbox_list *_list, const char *const *patterns,
		  enum mailbox_list_iter_flags flags);
const struct mailbox_info *fs_list_iter_next(struct mailbox_list_iterate_context *ctx);
int fs_list_iter_deinit(struct mailbox_list_iterate_context *ctx);

bool fs_is_valid_pattern(struct mailbox_list *list, const char *pattern);

#endif
