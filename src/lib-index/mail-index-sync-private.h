// Internals of applying the transaction log to a map: the replay context and the per-record
// operations. Damaged records are reported with mail_index_sync_set_corrupted() and the map is
// repaired at the end of the replay.
#ifndef MAIL_INDEX_SYNC_PRIVATE_H
#define MAIL_INDEX_SYNC_PRIVATE_H

#include "mail-index-view-private.h"
#include "mail-transaction-log.h"

struct mail_index_modseq_sync;

struct mail_index_expunge_handler {
	mail_index_expunge_handler_t *handler;
	void *context;
	// the registered extension: its slot in the replay's extra_contexts is the handler's
	uint32_t ext_id;
	uint32_t record_offset;
};
ARRAY_DEFINE_TYPE(mail_index_expunge_handler, struct mail_index_expunge_handler);

struct mail_index_sync_map_ctx {
	// a view on the map being updated; its map is replaced when a private copy is needed
	struct mail_index_view *view;
	struct mail_index_modseq_sync *modseq_ctx;
	// the map extension selected by the last introduction: (uint32_t)-1 none, -2 failed
	uint32_t cur_ext_map_idx;

	uint32_t ext_intro_seq;
	uoff_t ext_intro_offset, ext_intro_end_offset;

	ARRAY_TYPE(mail_index_expunge_handler) expunge_handlers;
	// one context pointer per registered extension
	ARRAY(void *) extra_contexts;
	// unknown extension ids below 1024 already reported
	buffer_t *unknown_extensions;
	// an extension record update's data copied to its alignment
	buffer_t *ext_rec_buf;

	enum mail_index_sync_handler_type type;

	bool sync_handlers_initialized:1;
	bool expunge_handlers_set:1;
	bool expunge_handlers_used:1;
	bool cur_ext_ignore:1;
	bool internal_update:1;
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
// The view's map with a header area of its own, still sharing the records.
struct mail_index_map *mail_index_sync_get_unshared_map(struct mail_index_sync_map_ctx *ctx);
struct mail_index_map *mail_index_sync_get_atomic_map(struct mail_index_sync_map_ctx *ctx);
void mail_index_sync_write_seq_update(struct mail_index_sync_map_ctx *ctx,
				      uint32_t seq1, uint32_t seq2);
void mail_index_sync_set_corrupted(struct mail_index_sync_map_ctx *ctx, const char *fmt, ...)
	ATTR_FORMAT(2, 3);

/* Extensions and keywords: 1 applied (or rightly ignored), 0 stopped by a handler,
   -1 corrupted (reported). */

// name: name_len bytes, not necessarily NUL-terminated (used when ext_id is (uint32_t)-1).
int mail_index_sync_ext_intro(struct mail_index_sync_map_ctx *ctx,
			      const struct mail_transaction_ext_intro *u,
			      const char *name, size_t name_len);
int mail_index_sync_ext_reset(struct mail_index_sync_map_ctx *ctx,
			      const struct mail_transaction_ext_reset *u);
int mail_index_sync_ext_hdr_update(struct mail_index_sync_map_ctx *ctx, uint32_t offset,
				   uint32_t size, const void *data);
int mail_index_sync_ext_rec_update(struct mail_index_sync_map_ctx *ctx, uint32_t uid,
				   const void *data);
int mail_index_sync_keywords(struct mail_index_sync_map_ctx *ctx,
			     const struct mail_transaction_header *hdr, const void *data);
int mail_index_sync_keywords_reset(struct mail_index_sync_map_ctx *ctx,
				   const struct mail_transaction_header *hdr, const void *data);
// Makes sure the map has the registered extension name, resizing it to the registered sizes
// with fix_size. 0, or -1 when it could not be added.
int mail_index_sync_ext_init(struct mail_index_sync_map_ctx *ctx, const char *name,
			     bool fix_size, uint32_t *ext_map_idx_r);

void mail_index_sync_init_handlers(struct mail_index_sync_map_ctx *ctx);
void mail_index_sync_deinit_handlers(struct mail_index_sync_map_ctx *ctx);
void mail_index_sync_init_expunge_handlers(struct mail_index_sync_map_ctx *ctx);
void mail_index_sync_deinit_expunge_handlers(struct mail_index_sync_map_ctx *ctx);
// rec NULL: the final call with seq 0.
void mail_index_sync_call_expunge_handlers(struct mail_index_sync_map_ctx *ctx, uint32_t seq,
					   const struct mail_index_record *rec);

#endif
