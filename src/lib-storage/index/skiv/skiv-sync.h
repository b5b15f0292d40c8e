// Synchronisation of a skiv mailbox: flag and keyword changes of the mail index written
// into the files' metadata blocks now and then (changed messages are only marked dirty
// in between), expunged messages removed from the files, files moved to and from the
// ALT directory, and the rebuild of the mail index from the files when it is unusable.
// Failures are recorded on the storage and give -1.
#ifndef SKIV_SYNC_H
#define SKIV_SYNC_H

#include "skiv-storage.h"

#include <dirent.h>

struct hash_table;
struct skiv_file;

// no interactive change for this long, or no flush for this long on close: flush
#define SKIV_SYNC_SECS_INTERACTIVE (4 * 60 * 60)
#define SKIV_SYNC_SECS_NONINTERACTIVE (24 * 60 * 60)
#define SKIV_SYNC_MAX_REBUILDS 3

struct skiv_sync_file_entry {
	uint32_t file_id;
	ARRAY_TYPE(seq_range) changes;
	ARRAY_TYPE(seq_range) expunges;
};

struct skiv_sync_context {
	struct skiv_mailbox *mbox;
	struct mail_index_sync_ctx *index_sync_ctx;
	struct mail_index_view *sync_view;
	struct mail_index_transaction *trans;

	pool_t pool;
	struct hash_table *syncs;
	ARRAY_TYPE(seq_range) expunge_files;
	ARRAY_TYPE(seq_range) locked_files;

	bool flush_dirty_flags:1;
};

struct mailbox_sync_context *skiv_storage_sync_init(struct mailbox *box,
						    enum mailbox_sync_flags flags);
int skiv_sync(struct skiv_mailbox *mbox, bool close_flush_dirty_flags);
// *ctx_r NULL when nothing had to be done; force starts one even then.
int skiv_sync_begin(struct skiv_mailbox *mbox, struct skiv_sync_context **ctx_r,
		    bool close_flush_dirty_flags, bool force);
int skiv_sync_finish(struct skiv_sync_context **ctx, bool success);

// 1 done, 0 the index needs rebuilding, -1 error.
int skiv_sync_file(struct skiv_sync_context *ctx, const struct skiv_sync_file_entry *entry);
// Unlinks the file from whichever directory holds it: 1, or -1 on error.
int skiv_sync_file_unlink(struct skiv_file *file);
// Sets the file's 'F' and 'K' lines from the message seq of view.
void skiv_sync_update_metadata(struct skiv_mailbox *mbox, struct mail_index_view *view,
			       struct skiv_file *file, uint32_t seq);

int skiv_sync_index_rebuild(struct skiv_mailbox *mbox);

// The directory reads of a rebuild, replaceable so that tests can make them fail.
struct skiv_sync_io {
	struct dirent *(*readdir)(DIR *dir);
};
extern struct skiv_sync_io skiv_sync_io;

#endif
