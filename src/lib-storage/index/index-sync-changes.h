// The change queue of drivers that walk their messages in rising UID order during an index
// sync and write the index's pending flag, keyword and expunge changes into their files.
// Nothing here fails; a queued change starting above the UID being read panics.
#ifndef INDEX_SYNC_CHANGES_H
#define INDEX_SYNC_CHANGES_H

#include "index-storage.h"

struct index_sync_changes_context;

// dirty_flag_updates: flag and keyword changes are only marked dirty in the index and
// left for a later write of the files.
struct index_sync_changes_context *
index_sync_changes_init(struct index_mailbox *ibox, struct mail_index_sync_ctx *index_sync_ctx,
			struct mail_index_view *sync_view,
			struct mail_index_transaction *sync_trans, bool dirty_flag_updates);
void index_sync_changes_deinit(struct index_sync_changes_context **ctx);

// Empties the queue and forgets the pending change.
void index_sync_changes_reset(struct index_sync_changes_context *ctx);
// Drops the queued changes that end below last_uid.
void index_sync_changes_delete_to(struct index_sync_changes_context *ctx, uint32_t last_uid);

// Queues the changes that cover uid; *sync_expunge_r is set when one expunges it.
void index_sync_changes_read(struct index_sync_changes_context *ctx, uint32_t uid,
			     bool *sync_expunge_r);
bool index_sync_changes_have(struct index_sync_changes_context *ctx);
// The first UID of the pending change; 0 when none.
uint32_t index_sync_changes_get_next_uid(struct index_sync_changes_context *ctx);

// Applies the queued changes to a message's flags and keywords (the array is created
// from pool when a keyword is added to none); *sync_type_r tells what changed.
void index_sync_changes_apply(struct index_sync_changes_context *ctx, pool_t pool,
			      uint8_t *flags, ARRAY_TYPE(keyword_indexes) *keywords,
			      enum mail_index_sync_type *sync_type_r);

#endif
