// The mailbox list index: one file that records the mailbox names of a mailbox list as a
// tree of append-only directory versions and gives every mailbox a UID; a mail index of
// its own pairs with it, one record per mailbox, whose flag byte holds the list flags.
// Readers take no lock; writers change the file only through a synchronisation, under the
// paired index's synchronisation lock. A damaged file is reported, deleted and -1 given.
#ifndef MAILBOX_LIST_INDEX_H
#define MAILBOX_LIST_INDEX_H

#include "lib.h"

struct mail_index;
struct mail_index_view;
struct mail_index_transaction;
struct mailbox_list_index;
struct mailbox_list_index_view;
struct mailbox_list_iter_ctx;
struct mailbox_list_index_sync_ctx;

// the list flags in the flag byte of the paired index's records
enum mailbox_list_index_flags {
	MAILBOX_LIST_INDEX_FLAG_CHILDREN = 1,
	MAILBOX_LIST_INDEX_FLAG_NOCHILDREN = 2,
	MAILBOX_LIST_INDEX_FLAG_NOSELECT = 4,
	MAILBOX_LIST_INDEX_FLAG_NONEXISTENT = 8
};

enum mailbox_list_sync_flags {
	// the names below the sync path are synced too
	MAILBOX_LIST_SYNC_FLAG_RECURSIVE = 1,
	// names not synced are kept
	MAILBOX_LIST_SYNC_FLAG_PARTIAL = 2
};

struct mailbox_list_index_info {
	// from the iteration's start, components joined with the separator
	const char *name;
	uint32_t uid;
	bool has_children;
};

struct mailbox_list_index *mailbox_list_index_alloc(const char *path, char separator,
						    struct mail_index *mail_index);
void mailbox_list_index_free(struct mailbox_list_index **index);

// 0, or -1 on error; a missing or invalid file is created.
int mailbox_list_index_open_or_create(struct mailbox_list_index *index);
void mailbox_list_index_file_close(struct mailbox_list_index *index);
// Maps the file again, or opens it again when another process recreated it: 0 or -1.
int mailbox_list_index_refresh(struct mailbox_list_index *index);

// mail_view NULL: no UID is hidden. -1 when the file's UID validity is not the index's.
int mailbox_list_index_view_init(struct mailbox_list_index *index,
				 struct mail_index_view *mail_view,
				 struct mailbox_list_index_view **view_r);
void mailbox_list_index_view_deinit(struct mailbox_list_index_view **view);

// 1 found (*uid_r set), 0 not found (*uid_r 0), -1 error.
int mailbox_list_index_lookup(struct mailbox_list_index_view *view, const char *name,
			      uint32_t *uid_r);

// path NULL: from the root; recurse_level below 0: every level.
struct mailbox_list_iter_ctx *
mailbox_list_index_iterate_init(struct mailbox_list_index_view *view, const char *path,
				int recurse_level);
// 1 with *info_r (valid until the next call), 0 at the end, -1 error.
int mailbox_list_index_iterate_next(struct mailbox_list_iter_ctx *ctx,
				    struct mailbox_list_index_info *info_r);
// 0, or -1 when the iteration failed.
int mailbox_list_index_iterate_deinit(struct mailbox_list_iter_ctx **ctx);

// Locks the paired index and loads the tree below path (NULL: the root): 0 or -1.
int mailbox_list_index_sync_init(struct mailbox_list_index *index, const char *path,
				 enum mailbox_list_sync_flags flags,
				 struct mailbox_list_index_sync_ctx **ctx_r);
// Records that the name exists; *seq_r its sequence in the paired index. 0 or -1.
int mailbox_list_index_sync_more(struct mailbox_list_index_sync_ctx *ctx, const char *name,
				 uint32_t *seq_r);
struct mail_index_view *
mailbox_list_index_sync_get_view(struct mailbox_list_index_sync_ctx *ctx);
struct mail_index_transaction *
mailbox_list_index_sync_get_transaction(struct mailbox_list_index_sync_ctx *ctx);
// Writes the file and commits the paired index: 0, or -1 (everything rolled back).
int mailbox_list_index_sync_commit(struct mailbox_list_index_sync_ctx **ctx);
void mailbox_list_index_sync_rollback(struct mailbox_list_index_sync_ctx **ctx);

#endif
