// Internals of the cache file: its on-disk layout (raw host-order structures), the cache object
// with its mapping, locking and field registry, views, transactions, and the helpers the cache
// modules share. Every size and offset read from the file is checked before use; a bad one
// marks the cache corrupted (the file is deleted), it never asserts.
#ifndef MAIL_CACHE_PRIVATE_H
#define MAIL_CACHE_PRIVATE_H

#include "buffer.h"
#include "hash.h"
#include "file-dotlock.h"
#include "mail-index-private.h"
#include "mail-cache.h"

#define MAIL_CACHE_VERSION 1
#define MAIL_CACHE_LOCK_TIMEOUT 10
#define MAIL_CACHE_LOCK_CHANGE_TIMEOUT 300
// Records are read with this much read-ahead.
#define MAIL_CACHE_RECORD_READAHEAD 1024
// Freed areas smaller than this are simply lost.
#define MAIL_CACHE_MIN_HOLE_SIZE 1024
#define MAIL_CACHE_HOLE_MAGIC 0xffeedeffU
// Files below this size are never compressed for waste.
#define MAIL_CACHE_COMPRESS_MIN_SIZE (1024 * 50)
#define MAIL_CACHE_COMPRESS_PERCENTAGE 20
#define MAIL_CACHE_COMPRESS_CONTINUED_PERCENTAGE 200
// Fields unused for this long are dropped by compression.
#define MAIL_CACHE_FIELD_DROP_SECS (3600 * 24 * 30)
#define MAIL_CACHE_DECISION_UPDATE_SECS (3600 * 24)
// A new file is at least the header plus this.
#define MAIL_CACHE_INITIAL_SIZE (sizeof(struct mail_cache_header) + 10240)
#define MAIL_CACHE_TRANSACTION_BUFFER_SIZE 32768
#define MAIL_CACHE_MAX_RESERVED_BLOCK_SIZE 524288
#define MAIL_CACHE_GROW_PERCENTAGE 10
#define MAIL_CACHE_MIN_GROW_SIZE 16384
#define MAIL_CACHE_MAX_FIELD_HEADERS 4

#define MAIL_CACHE_IS_UNUSABLE(cache) ((cache)->hdr == NULL)

struct mail_cache_header {
	uint8_t version;
	uint8_t compat_sizeof_uoff_t;
	uint8_t unused[2];

	uint32_t indexid;
	uint32_t file_seq;

	uint32_t continued_record_count;

	uint32_t hole_offset;
	uint32_t used_file_size;
	uint32_t deleted_space;

	// encoded as index offsets
	uint32_t field_header_offset;
};
static_assert(sizeof(struct mail_cache_header) == 32);
static_assert(offsetof(struct mail_cache_header, field_header_offset) == 28);

// Followed by last_used[n], size[n], type[n], decision[n] and n NUL-terminated names.
struct mail_cache_header_fields {
	// encoded as an index offset; 0 in the last header
	uint32_t next_offset;
	// up to the end of the last name, padding excluded
	uint32_t size;
	uint32_t fields_count;
};
static_assert(sizeof(struct mail_cache_header_fields) == 12);

// The fixed bytes per field: last used, size, type, decision and at least "x\0".
#define MAIL_CACHE_FIELD_HEADER_MIN_PER_FIELD 11

struct mail_cache_record {
	uint32_t prev_offset;
	// including this header; a multiple of 4
	uint32_t size;
};
static_assert(sizeof(struct mail_cache_record) == 8);

struct mail_cache_hole_header {
	uint32_t next_offset;
	uint32_t size;
	uint32_t magic;
};
static_assert(sizeof(struct mail_cache_hole_header) == 12);

struct mail_cache_field_private {
	struct mail_cache_field field;

	uint32_t uid_highwater;
	uint32_t last_used;

	// in the file or used in this process: belongs in the next field header written
	bool used:1;
	// a field header that includes it is being written
	bool adding:1;
	// changed in memory and not yet written
	bool decision_dirty:1;
};

struct mail_cache {
	struct mail_index *index;
	uint32_t ext_id;

	char *filepath;
	int fd;
	ino_t st_ino;
	dev_t st_dev;

	void *mmap_base;
	const void *data;
	size_t mmap_length;
	struct file_cache *file_cache;
	unsigned int remap_counter;

	struct dotlock_settings dotlock_settings;
	struct dotlock *dotlock;
	struct file_lock *file_lock;

	// NULL: the cache is unusable
	const struct mail_cache_header *hdr;
	struct mail_cache_header hdr_ro_copy;
	// taken when locking, written back when unlocking
	struct mail_cache_header hdr_copy;

	pool_t field_pool;
	struct mail_cache_field_private *fields;
	// registered index -> file field index or (uint32_t)-1
	uint32_t *field_file_map;
	unsigned int fields_count, fields_alloc;
	struct hash_table *field_name_hash;

	// file field index -> registered index
	uint32_t *file_field_map;
	unsigned int file_fields_count;
	uint32_t last_field_header_offset;

	uint32_t need_compress_file_seq;
	// the file this process made last by compression
	uint32_t compressed_file_seq;

	bool opened:1;
	bool locked:1;
	bool last_lock_failed:1;
	bool hdr_modified:1;
	bool field_header_write_pending:1;
	bool compressing:1;
};

struct mail_cache_loop_track {
	uint64_t min_offset, max_offset;
	uint64_t size_sum;
};

struct mail_cache_view {
	struct mail_cache *cache;
	struct mail_index_view *view, *trans_view;

	struct mail_cache_transaction_ctx *transaction;
	uint32_t trans_seq1, trans_seq2;

	struct mail_cache_loop_track loop_track;

	// byte per registered field: equal to cached_exists_value when the field exists
	buffer_t *cached_exists_buf;
	uint8_t cached_exists_value;
	uint32_t cached_exists_seq;
};

struct mail_cache_reservation {
	uint32_t offset;
	uint32_t size;
};

/* Opening, mapping and writing */

int mail_cache_open_and_verify(struct mail_cache *cache);
// 1 reopened and matching the index, 0 not reopened or the index refers to another file, -1.
int mail_cache_reopen(struct mail_cache *cache);
void mail_cache_file_close(struct mail_cache *cache);
// Makes [offset, offset + size) accessible where the file has it (size 0: the header).
int mail_cache_map(struct mail_cache *cache, size_t offset, size_t size);
int mail_cache_write(struct mail_cache *cache, const void *data, size_t size, uoff_t offset);
// The size of the open file, or -1 after reporting the error.
int mail_cache_get_file_size(struct mail_cache *cache, uoff_t *size_r);
// Adopts a freshly opened descriptor: remembers its identity and gives it to the read cache.
int mail_cache_file_opened(struct mail_cache *cache);
void mail_cache_update_need_compress(struct mail_cache *cache);
int mail_cache_set_syscall_error(struct mail_cache *cache, const char *function);

/* Locking */

int mail_cache_lock(struct mail_cache *cache, bool require_same_reset_id);
int mail_cache_try_lock(struct mail_cache *cache);
int mail_cache_unlock(struct mail_cache *cache);

/* Fields */

int mail_cache_header_fields_read(struct mail_cache *cache);
int mail_cache_header_fields_update(struct mail_cache *cache);
void mail_cache_header_fields_get(struct mail_cache *cache, buffer_t *dest);
int mail_cache_header_fields_get_next_offset(struct mail_cache *cache, uint32_t *offset_r);
// Forgets which fields the file has, as for a file without fields.
void mail_cache_fields_forget_file(struct mail_cache *cache);

void mail_cache_decision_add(struct mail_cache_view *view, uint32_t seq, unsigned int field);
void mail_cache_decision_state_update(struct mail_cache_view *view, uint32_t seq,
				      unsigned int field);
// The UID of seq, looked up where the view (or its attached transaction) has it.
uint32_t mail_cache_view_lookup_uid(struct mail_cache_view *view, uint32_t seq);

/* Records */

int mail_cache_get_record(struct mail_cache *cache, uint32_t offset, const void **rec_r);
// The record's header, read from a pointer that need not be aligned.
void mail_cache_record_get_header(const void *rec, struct mail_cache_record *hdr_r);
bool mail_cache_track_loops(struct mail_cache_loop_track *loop_track, uoff_t offset,
			    uoff_t size);
uint32_t mail_cache_lookup_cur_offset(struct mail_index_view *view, uint32_t seq,
				      uint32_t *reset_id_r);
// TRUE when the index view's "cache" extension names the open file.
bool mail_cache_view_reset_id_matches(struct mail_cache *cache, struct mail_index_view *iview);

// Adds the sizes of a message's chain to deleted_space. Locked; 0 or -1.
int mail_cache_delete(struct mail_cache *cache, uint32_t offset);
// Puts the old chain behind the new one. Locked; 0 or -1.
int mail_cache_link(struct mail_cache *cache, uint32_t old_offset, uint32_t new_offset);
// Gives space back to the file. Locked and usable.
void mail_cache_free_space(struct mail_cache *cache, uint32_t offset, uint32_t size);

/* Handlers the index calls while applying its log */

int mail_cache_sync_handler(struct mail_index_sync_map_ctx *sync_ctx, uint32_t seq,
			    void *old_data, const void *new_data, void **context);
int mail_cache_expunge_handler(struct mail_index_sync_map_ctx *sync_ctx, uint32_t seq,
			       const void *data, void **sync_context, void *context);
void mail_cache_sync_lost_handler(struct mail_index *index);

#endif
