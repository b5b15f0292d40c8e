// Internals of applying the transaction log to a map: the replay context and the per-record
// operations. Damaged records are reported with mail_index_sync_set_corrupted() and the map is
// repaired at the end of the replay.
#ifndef MAIL_INDEX_SYNC_PRIVATE_H
#define MAIL_INDEX_SYNC_PRIVATE_H

#include "mail-index-view-private.h"
#include "mail-transaction-log.h"

struct mail_index_sync_map_ctx {
	// a view on the map being updated; its map is replaced when a private copy is needed
	struct mail_index_view *view;
	uint32_t cur_ext_map_idx;
	enum mail_index_sync_handler_type type;

	bool errors:1;
};

void mail_index_sync_map_init(struct mail_index_sync_map_ctx *ctx,
			      struct mail_index_view *view,
			      enum mail_index_sync_handler_type type);
void mail_index_sync_map_deinit(struct mail_index_sync_map_ctx *ctx);

// 1 applied, 0 nothing to do, -1 corrupted.
int mail_index_sync_record(struct mail_index_sync_map_ctx *ctx,
			   const struct mail_transaction_header *hdr, const void *data);
// The view's map, private in memory with its own records, marked for a whole-file write.
struct mail_index_map *mail_index_sync_get_atomic_map(struct mail_index_sync_map_ctx *ctx);
void mail_index_sync_write_seq_update(struct mail_index_sync_map_ctx *ctx,
				      uint32_t seq1, uint32_t seq2);
void mail_index_sync_set_corrupted(struct mail_index_sync_map_ctx *ctx, const char *fmt, ...)
	ATTR_FORMAT(2, 3);

#endif
