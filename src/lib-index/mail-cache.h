// The cache file of a mail index: per-message data that is costly to compute, kept in
// "<index>.cache" and found through the index's "cache" extension records.
// The file is optional: a damaged one is reported as "Corrupted index cache file %s: %s",
// deleted and rebuilt later; lookups then find nothing and additions are dropped.
// Functions return 1 (found or done), 0 (nothing there) or -1 (failure, index error set).
#ifndef MAIL_CACHE_H
#define MAIL_CACHE_H

#include "str.h"
#include "mail-index.h"

#define MAIL_CACHE_FILE_SUFFIX ".cache"

struct mail_cache;
struct mail_cache_view;
struct mail_cache_transaction_ctx;
struct mail_index_sync_map_ctx;

enum mail_cache_decision_type {
	// not cached
	MAIL_CACHE_DECISION_NO = 0x00,
	// cached for new messages only
	MAIL_CACHE_DECISION_TEMP = 0x01,
	// cached for all messages
	MAIL_CACHE_DECISION_YES = 0x02,
	// the decision never changes by itself and the field is never dropped for disuse
	MAIL_CACHE_DECISION_FORCED = 0x80
};
constexpr enum mail_cache_decision_type operator|(enum mail_cache_decision_type a,
						  enum mail_cache_decision_type b)
{ return (enum mail_cache_decision_type)((unsigned int)a | (unsigned int)b); }

enum mail_cache_field_type {
	MAIL_CACHE_FIELD_FIXED_SIZE = 0,
	MAIL_CACHE_FIELD_VARIABLE_SIZE,
	MAIL_CACHE_FIELD_STRING,
	MAIL_CACHE_FIELD_BITMASK,
	MAIL_CACHE_FIELD_HEADER,

	MAIL_CACHE_FIELD_COUNT
};

struct mail_cache_field {
	const char *name;
	// the registered index, written by mail_cache_register_fields()
	unsigned int idx;

	enum mail_cache_field_type type;
	// data size of FIXED_SIZE and BITMASK fields; (unsigned)-1 for the others
	unsigned int field_size;
	enum mail_cache_decision_type decision;
};

// Where a message's records are walked; the caller owns it, usually on its stack, and may not
// keep it across other cache calls.
struct mail_cache_lookup_iterate_ctx {
	struct mail_cache_view *view;
	unsigned int remap_counter;
	uint32_t seq;

	const void *rec;
	size_t pos, rec_size;
	uint32_t offset;
	// the committed newest record, so that the transaction's records are not read twice
	uint32_t committed_offset;

	bool stop:1;
	bool failed:1;
	bool appends_checked:1;
};

struct mail_cache_iterate_field {
	unsigned int field_idx;
	// into the file's accessible bytes, valid until the next mapping; not aligned
	const void *data;
	unsigned int size;
};

/* Object */

struct mail_cache *mail_cache_open_or_create(struct mail_index *index);
// Also unlinks an existing cache file of an on-disk index.
struct mail_cache *mail_cache_create(struct mail_index *index);
void mail_cache_free(struct mail_cache **cache);

// TRUE when the cache asks for compression and the index is writable.
bool mail_cache_need_compress(struct mail_cache *cache);
// Writes a new file holding only what is worth keeping; trans receives the extension reset
// and the new offsets and is committed by the caller. 0 or -1.
int mail_cache_compress(struct mail_cache *cache, struct mail_index_transaction *trans);

/* Fields */

void mail_cache_register_fields(struct mail_cache *cache, struct mail_cache_field *fields,
				unsigned int fields_count);
// The registered index, or (unsigned)-1.
unsigned int mail_cache_register_lookup(struct mail_cache *cache, const char *name);
// Copies of every registration with names in pool; NULL with count 0 when there are none.
const struct mail_cache_field *
mail_cache_register_get_list(struct mail_cache *cache, pool_t pool, unsigned int *count_r);
enum mail_cache_decision_type mail_cache_field_get_decision(struct mail_cache *cache,
							    unsigned int field_idx);

/* Views and lookups */

struct mail_cache_view *mail_cache_view_open(struct mail_cache *cache,
					     struct mail_index_view *iview);
void mail_cache_view_close(struct mail_cache_view *view);

// 1, 0 or -1. seq > 0.
int mail_cache_field_exists(struct mail_cache_view *view, uint32_t seq, unsigned int field_idx);
// Appends the value to dest_buf (BITMASK fields: the OR of every occurrence).
int mail_cache_lookup_field(struct mail_cache_view *view, buffer_t *dest_buf, uint32_t seq,
			    unsigned int field_idx);
// Appends the cached header lines of the HEADER fields in message order; 0 when one of the
// fields is not cached (dest then holds nothing useful).
int mail_cache_lookup_headers(struct mail_cache_view *view, string_t *dest, uint32_t seq,
			      const unsigned int field_idxs[], unsigned int fields_count);

void mail_cache_lookup_iter_init(struct mail_cache_view *view, uint32_t seq,
				 struct mail_cache_lookup_iterate_ctx *ctx_r);
// 1 with a field (the same field may come again from older records), 0 at the end, -1.
int mail_cache_lookup_iter_next(struct mail_cache_lookup_iterate_ctx *ctx,
				struct mail_cache_iterate_field *field_r);

// The first sequence that counts as new for TEMP fields (iview is an index view).
uint32_t mail_cache_get_first_new_seq(struct mail_index_view *iview);

/* Transactions */

struct mail_cache_transaction_ctx *
mail_cache_get_transaction(struct mail_cache_view *view, struct mail_index_transaction *t);
// Called by the index transaction's commit before the log is written: 0 or -1; frees *ctx.
int mail_cache_transaction_commit(struct mail_cache_transaction_ctx **ctx);
void mail_cache_transaction_rollback(struct mail_cache_transaction_ctx **ctx);

bool mail_cache_field_can_add(struct mail_cache_transaction_ctx *ctx, uint32_t seq,
			      unsigned int field_idx);
bool mail_cache_field_want_add(struct mail_cache_transaction_ctx *ctx, uint32_t seq,
			       unsigned int field_idx);
// Failures drop the value. A fixed-size field must get exactly its size.
void mail_cache_add(struct mail_cache_transaction_ctx *ctx, uint32_t seq,
		    unsigned int field_idx, const void *data, size_t data_size);

/* Errors */

// Deletes the file and makes the cache unusable until it is rebuilt.
void mail_cache_set_corrupted(struct mail_cache *cache, const char *fmt, ...) ATTR_FORMAT(2, 3);

#endif
