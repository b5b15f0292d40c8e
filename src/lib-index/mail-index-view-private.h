// Internals of index views: the view object and its operation table, which the transaction view
// and the dummy view of index syncs replace. Lookups never fail; out-of-range sequences panic.
#ifndef MAIL_INDEX_VIEW_PRIVATE_H
#define MAIL_INDEX_VIEW_PRIVATE_H

#include "mail-index-private.h"

// Defines the view object and the operation table its lookups go through. A view pairs one index
// map with positions in the transaction log, and a sync moves both forward. The expunge position
// can trail the head position while expunges are held back. A wrapping view can embed the struct,
// replace the table and keep the old one to call.
struct mail_transaction_log_view;

// Covers the offsets from log_file_offset up to, but not including, log_file_offset + length in
// one log file.
struct mail_index_view_log_sync_area {
	uint32_t log_file_seq;
	unsigned int length;
	uoff_t log_file_offset;
};
ARRAY_DEFINE_TYPE(view_log_sync_area, struct mail_index_view_log_sync_area);

// The transaction view fills its table by position, so a new or moved operation must change there
// too.
struct mail_index_view_vfuncs {
	void (*close)(struct mail_index_view *view);
	uint32_t (*get_messages_count)(struct mail_index_view *view);
	const struct mail_index_header *(*get_header)(struct mail_index_view *view);
	const struct mail_index_record *(*lookup_full)(struct mail_index_view *view, uint32_t seq,
						       struct mail_index_map **map_r,
						       bool *expunged_r);
	void (*lookup_uid)(struct mail_index_view *view, uint32_t seq, uint32_t *uid_r);
	void (*lookup_seq_range)(struct mail_index_view *view, uint32_t first_uid,
				 uint32_t last_uid, uint32_t *first_seq_r, uint32_t *last_seq_r);
	void (*lookup_first)(struct mail_index_view *view, enum mail_flags flags,
			     uint8_t flags_mask, uint32_t *seq_r);
	void (*lookup_ext_full)(struct mail_index_view *view, uint32_t seq, uint32_t ext_id,
				struct mail_index_map **map_r, const void **data_r,
				bool *expunged_r);
	void (*get_header_ext)(struct mail_index_view *view, struct mail_index_map *map,
			       uint32_t ext_id, const void **data_r, size_t *data_size_r);
	bool (*ext_get_reset_id)(struct mail_index_view *view, struct mail_index_map *map,
				 uint32_t ext_id, uint32_t *reset_id_r);
};

union mail_index_view_module_context {
	struct mail_index_module_register *reg;
};

struct mail_index_view {
	int refcount;

	struct mail_index_view_vfuncs v;
	struct mail_index *index;
	struct mail_transaction_log_view *log_view;

	uint32_t indexid;
	unsigned int inconsistency_id;
	// Taken from the map at the end of each sync; 0 turns off the modseq comparison when the log
	// is lost.
	uint64_t highest_modseq;

	struct mail_index_map *map;
	// newer maps referenced by lookups, dropped at sync and close
	ARRAY(struct mail_index_map *) map_refs;

	// The next sync starts reading here, which is behind the head while expunges are held back.
	uint32_t log_file_expunge_seq;
	uoff_t log_file_expunge_offset;
	uint32_t log_file_head_seq;
	uoff_t log_file_head_offset;

	// Has to be in log order, as the sync commit drops entries from the front.
	ARRAY_TYPE(view_log_sync_area) syncs_hidden;

	ARRAY(union mail_index_view_module_context *) module_contexts;

	// Must be 0 when a sync begins, since a transaction refers to sequences of the current map.
	int transactions;

	bool inconsistent:1;
	bool index_sync_view:1;
	// Set from sync begin to sync commit; a transaction begun in between allows no appends.
	bool syncing:1;
};

struct mail_index_view *mail_index_view_open_with_map(struct mail_index *index,
						      struct mail_index_map *map);
void mail_index_view_ref(struct mail_index_view *view);
void mail_index_view_clone(struct mail_index_view *dest, const struct mail_index_view *src);
void mail_index_view_transaction_ref(struct mail_index_view *view);
void mail_index_view_transaction_unref(struct mail_index_view *view);
void mail_index_view_unref_maps(struct mail_index_view *view);
// A view without a map for an index sync's external transaction: it counts 0xfffffffd messages.
struct mail_index_view *mail_index_dummy_view_open(struct mail_index *index);

const struct mail_index_ext *
mail_index_view_get_ext(struct mail_index_view *view, uint32_t ext_id);

#endif
