// Internals of index transactions: the collected changes (by sequence until the commit converts
// them to UIDs), the operation table drivers wrap, and the helpers the commit and log writer use.
// Caller errors (sequence 0, messages outside the view, duplicate append UIDs) panic.
#ifndef MAIL_INDEX_TRANSACTION_PRIVATE_H
#define MAIL_INDEX_TRANSACTION_PRIVATE_H

#include "seq-range-array.h"
#include "mail-transaction-log.h"
#include "mail-index-private.h"

struct mail_cache_transaction_ctx;

// Elements of {uint32_t seq, data}: the element size is set when the array is created.
ARRAY_DEFINE_TYPE(seq_array, uint32_t);
ARRAY_DEFINE_TYPE(seq_array_array, ARRAY_TYPE(seq_array));

struct mail_index_transaction_keyword_update {
	ARRAY_TYPE(seq_range) add_seq;
	ARRAY_TYPE(seq_range) remove_seq;
};

struct mail_index_transaction_ext_hdr_update {
	size_t alloc_size;
	// mask[i] != 0: data[i] is set
	unsigned char *mask;
	unsigned char *data;
};

struct mail_index_transaction_vfuncs {
	int (*commit)(struct mail_index_transaction *t,
		      uint32_t *log_file_seq_r, uoff_t *log_file_offset_r);
	void (*rollback)(struct mail_index_transaction *t);
};

union mail_index_transaction_module_context {
	struct mail_index_module_register *reg;
};

ARRAY_DEFINE_TYPE(mail_index_transaction_keyword_update,
		  struct mail_index_transaction_keyword_update);
ARRAY_DEFINE_TYPE(mail_index_transaction_ext_hdr_update,
		  struct mail_index_transaction_ext_hdr_update);
ARRAY_DEFINE_TYPE(mail_transaction_ext_intro, struct mail_transaction_ext_intro);
ARRAY_DEFINE_TYPE(mail_transaction_ext_reset, struct mail_transaction_ext_reset);
ARRAY_DEFINE_TYPE(mail_transaction_flag_update, struct mail_transaction_flag_update);

#define MAIL_INDEX_HEADER_CHANGE_SIZE 120

struct mail_index_transaction {
	int refcount;

	enum mail_index_transaction_flags flags;
	struct mail_index_transaction_vfuncs v;
	struct mail_index_view *view;

	ARRAY(struct mail_index_record) appends;
	uint32_t first_new_seq, last_new_seq;
	uint32_t min_flagupdate_seq, max_flagupdate_seq;

	ARRAY_TYPE(seq_range) expunges;
	ARRAY_TYPE(mail_transaction_flag_update) updates;
	size_t last_update_idx;

	unsigned char pre_hdr_change[MAIL_INDEX_HEADER_CHANGE_SIZE];
	unsigned char pre_hdr_mask[MAIL_INDEX_HEADER_CHANGE_SIZE];
	unsigned char post_hdr_change[MAIL_INDEX_HEADER_CHANGE_SIZE];
	unsigned char post_hdr_mask[MAIL_INDEX_HEADER_CHANGE_SIZE];

	ARRAY_TYPE(mail_index_transaction_ext_hdr_update) ext_hdr_updates;
	// per ext_id: an array of {seq, data padded to 4}
	ARRAY_TYPE(seq_array_array) ext_rec_updates;
	ARRAY_TYPE(mail_transaction_ext_intro) ext_resizes;
	ARRAY_TYPE(mail_transaction_ext_reset) ext_resets;
	ARRAY_TYPE(uint32_t) ext_reset_ids;
	ARRAY_TYPE(uint32_t) ext_reset_atomic;

	ARRAY_TYPE(mail_index_transaction_keyword_update) keyword_updates;
	ARRAY_TYPE(seq_range) keyword_resets;

	uint64_t max_modseq;
	ARRAY_TYPE(seq_range) *conflict_seqs;

	struct mail_cache_transaction_ctx *cache_trans_ctx;

	ARRAY(union mail_index_transaction_module_context *) module_contexts;

	bool sync_transaction:1;
	bool no_appends:1;
	bool appends_nonsorted:1;
	bool pre_hdr_changed:1;
	bool post_hdr_changed:1;
	bool reset:1;
	bool log_updates:1;
	bool log_ext_updates:1;
};

#define MAIL_INDEX_TRANSACTION_HAS_CHANGES(t) \
	((t)->log_updates || (t)->log_ext_updates || \
	 (array_is_created(&(t)->updates) && array_count(&(t)->updates) > 0) || \
	 (t)->reset)

// Drivers chain into this at class initialisation to wrap commit and rollback.
extern void (*hook_mail_index_transaction_created)(struct mail_index_transaction *t);

struct mail_index_record *
mail_index_transaction_lookup(struct mail_index_transaction *t, uint32_t seq);

void mail_index_transaction_ref(struct mail_index_transaction *t);
void mail_index_transaction_unref(struct mail_index_transaction **t);

void mail_index_transaction_sort_appends(struct mail_index_transaction *t);
uint32_t mail_index_transaction_get_next_uid(struct mail_index_transaction *t);
void mail_index_transaction_convert_to_uids(struct mail_index_transaction *t);
void mail_index_transaction_check_conflicts(struct mail_index_transaction *t);

// Bisection over {uint32 seq, data} elements: TRUE with the position of seq, else FALSE with
// the insert position.
bool mail_index_seq_array_lookup(const ARRAY_TYPE(seq_array) *array, uint32_t seq,
				 unsigned int *idx_r);

// Recomputes log_updates and log_ext_updates from what the transaction holds.
void mail_index_transaction_set_log_updates(struct mail_index_transaction *t);

#endif
