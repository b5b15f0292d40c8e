// Synchronisation of a maildir: the quick check of new/ and cur/, the directory scan
// that moves new messages to cur/ and feeds the UID list, and the index synchronisation
// that brings the index in line with the UID list and writes index changes out to the
// file names. Failures are critical storage errors and give -1.
#ifndef MAILDIR_SYNC_H
#define MAILDIR_SYNC_H

#include "maildir-storage.h"

struct maildir_sync_context;
struct maildir_index_sync_context;
struct maildir_keywords_sync_ctx;

struct mailbox_sync_context *maildir_storage_sync_init(struct mailbox *box,
						       enum mailbox_sync_flags flags);
// 1 neither new/ nor cur/ changed since the last scan, 0 one did, -1 error.
int maildir_sync_is_synced(struct maildir_mailbox *mbox);
// Keeps the lock fresh during long runs; NULL ctx: nothing.
void maildir_sync_notify(struct maildir_sync_context *ctx);

// Re-reads the index and this process's copy of the "maildir" header: 0 or -1.
int maildir_sync_header_refresh(struct maildir_mailbox *mbox);

// maildir_sync_ctx NULL: the save commit synchronises. 0 or -1.
int maildir_sync_index_begin(struct maildir_mailbox *mbox,
			     struct maildir_sync_context *maildir_sync_ctx,
			     struct maildir_index_sync_context **ctx_r);
// -1 failure, 0 files were lost from new/, 1 done.
int maildir_sync_index(struct maildir_index_sync_context *ctx, bool partial);
// failed or cancel roll the index sync back. 0 or -1.
int maildir_sync_index_finish(struct maildir_index_sync_context **ctx, bool failed,
			      bool cancel);
struct maildir_keywords_sync_ctx *
maildir_sync_get_keywords_sync_ctx(struct maildir_index_sync_context *ctx);
// The UID list position the index recorded, when a save may read the list from there: the
// index holds what it held then and has no changes waiting for the files. FALSE otherwise.
bool maildir_sync_index_get_uidlist_position(struct maildir_index_sync_context *ctx,
					     struct maildir_uidlist_position *pos_r);
// The number of messages up to uid once this synchronisation commits; after a run that
// numbered files anew or found them missing, (unsigned int)-1: no position is recorded.
unsigned int maildir_sync_index_count_upto(struct maildir_index_sync_context *ctx,
					   uint32_t uid);

int maildir_list_index_has_changed(struct mailbox *box, struct mail_index_view *list_view,
				   uint32_t seq);
int maildir_list_index_update_sync(struct mailbox *box, struct mail_index_transaction *trans,
				   uint32_t seq);

#endif
