// The public mail index interface: the index file format's base header and records, the index
// object, views and their lookups, transactions and keyword sets.
// Functions return 1 (done or found), 0 (nothing there) or -1 (failure, with the index's last
// error set and logged); wrong lock ids or sequences out of range are programming errors (panic).
#ifndef MAIL_INDEX_H
#define MAIL_INDEX_H

#include "lib.h"
#include "array.h"
#include "file-lock.h"
#include "mail-flags.h"
#include "seq-range-array.h"

#define MAIL_INDEX_MAJOR_VERSION 7
#define MAIL_INDEX_MINOR_VERSION 2

#define MAIL_INDEX_HEADER_MIN_SIZE 120

// UIDs stay below next_uid and next_uid stays below (uint32_t)-1, the value drivers keep for
// a message that has no UID yet; a larger value read from a file is damage.
#define MAIL_INDEX_MAX_NEXT_UID ((uint32_t)-2)
#define MAIL_INDEX_MAX_UID (MAIL_INDEX_MAX_NEXT_UID - 1)

struct mail_index;
struct mail_index_map;
struct mail_index_view;
struct mail_index_transaction;
struct mail_cache;
struct mail_index_ext;


enum mail_index_open_flags {
	// create missing files; fall back to memory when they cannot be
	MAIL_INDEX_OPEN_FLAG_CREATE = 0x01,
	MAIL_INDEX_OPEN_FLAG_MMAP_DISABLE = 0x04,
	MAIL_INDEX_OPEN_FLAG_DOTLOCK_USE_EXCL = 0x10,
	MAIL_INDEX_OPEN_FLAG_FSYNC_DISABLE = 0x20,
	MAIL_INDEX_OPEN_FLAG_NFS_FLUSH = 0x40,
	MAIL_INDEX_OPEN_FLAG_READONLY = 0x80
};
constexpr enum mail_index_open_flags operator|(enum mail_index_open_flags a,
					       enum mail_index_open_flags b)
{ return (enum mail_index_open_flags)((unsigned int)a | (unsigned int)b); }

#ifndef MAIL_INDEX_COMPAT_LITTLE_ENDIAN
#define MAIL_INDEX_COMPAT_LITTLE_ENDIAN 0x01
#endif

enum mail_index_header_flag {
	// the file must not be used: it is rebuilt
	MAIL_INDEX_HDR_FLAG_CORRUPTED = 0x0001,
	// some record carries MAIL_INDEX_MAIL_FLAG_DIRTY
	MAIL_INDEX_HDR_FLAG_HAVE_DIRTY = 0x0002
};

enum mail_index_mail_flags {
	// free for the storage driver
	MAIL_INDEX_MAIL_FLAG_BACKEND = 0x40,
	// flags not yet written to the backend
	MAIL_INDEX_MAIL_FLAG_DIRTY = 0x80
};

// Bits of the index's fsync mask; the kinds of change an index sync hands to a driver.
enum mail_index_sync_type {
	MAIL_INDEX_SYNC_TYPE_APPEND = 0x01,
	MAIL_INDEX_SYNC_TYPE_EXPUNGE = 0x02,
	MAIL_INDEX_SYNC_TYPE_FLAGS = 0x04,
	MAIL_INDEX_SYNC_TYPE_KEYWORD_ADD = 0x08,
	MAIL_INDEX_SYNC_TYPE_KEYWORD_REMOVE = 0x10,
	MAIL_INDEX_SYNC_TYPE_KEYWORD_RESET = 0x20
};

enum mail_index_sync_flags {
	MAIL_INDEX_SYNC_FLAG_FLUSH_DIRTY = 0x01,
	MAIL_INDEX_SYNC_FLAG_DROP_RECENT = 0x02,
	MAIL_INDEX_SYNC_FLAG_AVOID_FLAG_UPDATES = 0x04,
	MAIL_INDEX_SYNC_FLAG_REQUIRE_CHANGES = 0x08
};

// Which map a log replay updates, and which extension handlers run for it.
enum mail_index_sync_handler_type {
	MAIL_INDEX_SYNC_HANDLER_FILE = 0x01,
	MAIL_INDEX_SYNC_HANDLER_HEAD = 0x02,
	MAIL_INDEX_SYNC_HANDLER_VIEW = 0x04
};

enum mail_index_transaction_flags {
	// the view that made the changes does not get them back from its own sync
	MAIL_INDEX_TRANSACTION_FLAG_HIDE = 0x01,
	// the changes are already in the mailbox's storage
	MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL = 0x02,
	// flag and keyword changes that change nothing are not recorded
	MAIL_INDEX_TRANSACTION_FLAG_AVOID_FLAG_UPDATES = 0x04
};
constexpr enum mail_index_transaction_flags operator|(enum mail_index_transaction_flags a,
						      enum mail_index_transaction_flags b)
{ return (enum mail_index_transaction_flags)((unsigned int)a | (unsigned int)b); }

// The base header of the index file (host byte order, 120 bytes).
struct mail_index_header {
	uint8_t major_version;
	uint8_t minor_version;
	uint16_t base_header_size;
	// base header plus the extension blocks; the records begin here
	uint32_t header_size;
	uint32_t record_size;

	uint8_t compat_flags;
	uint8_t unused[3];

	uint32_t indexid;
	uint32_t flags;

	uint32_t uid_validity;
	uint32_t next_uid;

	uint32_t messages_count;
	uint32_t unused_old_recent_messages_count;
	uint32_t seen_messages_count;
	uint32_t deleted_messages_count;

	uint32_t first_recent_uid;
	uint32_t first_unseen_uid_lowwater;
	uint32_t first_deleted_uid_lowwater;

	uint32_t log_file_seq;
	uint32_t log_file_tail_offset;
	uint32_t log_file_head_offset;

	uint64_t sync_size;
	uint32_t sync_stamp;

	uint32_t day_stamp;
	uint32_t day_first_uid[8];
};
static_assert(sizeof(struct mail_index_header) == MAIL_INDEX_HEADER_MIN_SIZE);
static_assert(offsetof(struct mail_index_header, indexid) == 16);
static_assert(offsetof(struct mail_index_header, log_file_seq) == 60);
static_assert(offsetof(struct mail_index_header, sync_size) == 72);
static_assert(offsetof(struct mail_index_header, day_stamp) == 84);

// A record's fixed part; extension data follows up to the header's record_size.
struct mail_index_record {
	uint32_t uid;
	uint8_t flags;
};
#define MAIL_INDEX_RECORD_MIN_SIZE 8

// A set of keyword indexes of one index, made by mail_index_keywords_create*().
struct mail_keywords {
	struct mail_index *index;
	unsigned int count;
	// count entries, distinct
	unsigned int idx[1];
};

ARRAY_DEFINE_TYPE(keyword_indexes, unsigned int);

// One change an index sync hands to a storage driver.
struct mail_index_sync_rec {
	uint32_t uid1, uid2;
	enum mail_index_sync_type type;
	uint8_t add_flags;
	uint8_t remove_flags;
	unsigned int keyword_idx;
};

/* Object and settings */

// dir NULL: an index that lives only in memory.
struct mail_index *mail_index_alloc(const char *dir, const char *prefix);
void mail_index_free(struct mail_index **index);

void mail_index_set_fsync_types(struct mail_index *index, enum mail_index_sync_type fsync_mask);
void mail_index_set_permissions(struct mail_index *index, mode_t mode, gid_t gid);

// 1 opened, 0 no index and no CREATE flag, -1 failure.
int mail_index_open(struct mail_index *index, enum mail_index_open_flags flags,
		    enum file_lock_method lock_method);
void mail_index_close(struct mail_index *index);
// Maps the newest state: 0, or -1 when the map could not be brought up to date.
int mail_index_refresh(struct mail_index *index);
// 0 now in memory, -1 when there was nothing to keep.
int mail_index_move_to_memory(struct mail_index *index);

bool mail_index_is_in_memory(struct mail_index *index);
struct mail_cache *mail_index_get_cache(struct mail_index *index);
const ARRAY_TYPE(const_string) *mail_index_get_keywords(struct mail_index *index);

/* Registration */

uint32_t mail_index_ext_register(struct mail_index *index, const char *name,
				 uint32_t default_hdr_size, uint16_t default_record_size,
				 uint16_t default_record_align);
bool mail_index_ext_lookup(struct mail_index *index, const char *name, uint32_t *ext_id_r);

bool mail_index_keyword_lookup(struct mail_index *index, const char *keyword,
			       unsigned int *idx_r);
void mail_index_keyword_lookup_or_create(struct mail_index *index, const char *keyword,
					 unsigned int *idx_r);

/* Errors */

const char *mail_index_get_error_message(struct mail_index *index);
void mail_index_reset_error(struct mail_index *index);
// Sets indexid 0 and the CORRUPTED header flag, and removes the index file.
void mail_index_mark_corrupted(struct mail_index *index);

/* Views */

struct mail_index_view *mail_index_view_open(struct mail_index *index);
void mail_index_view_close(struct mail_index_view **view);
struct mail_index *mail_index_view_get_index(struct mail_index_view *view);
bool mail_index_view_is_inconsistent(struct mail_index_view *view);

uint32_t mail_index_view_get_messages_count(struct mail_index_view *view);
const struct mail_index_header *mail_index_get_header(struct mail_index_view *view);

// The record of seq, from the newest map that still holds it.
const struct mail_index_record *mail_index_lookup(struct mail_index_view *view, uint32_t seq);
const struct mail_index_record *mail_index_lookup_full(struct mail_index_view *view, uint32_t seq,
						       struct mail_index_map **map_r);
// TRUE when the message is gone from the newest map.
bool mail_index_is_expunged(struct mail_index_view *view, uint32_t seq);
void mail_index_lookup_uid(struct mail_index_view *view, uint32_t seq, uint32_t *uid_r);
// TRUE when at least one message lies in first_uid..last_uid (both results 0 otherwise).
bool mail_index_lookup_seq_range(struct mail_index_view *view,
				 uint32_t first_uid, uint32_t last_uid,
				 uint32_t *first_seq_r, uint32_t *last_seq_r);
bool mail_index_lookup_seq(struct mail_index_view *view, uint32_t uid, uint32_t *seq_r);
// The first message whose flags masked with flags_mask equal flags; 0 when none.
void mail_index_lookup_first(struct mail_index_view *view, enum mail_flags flags,
			     uint8_t flags_mask, uint32_t *seq_r);
void mail_index_lookup_keywords(struct mail_index_view *view, uint32_t seq,
				ARRAY_TYPE(keyword_indexes) *keyword_idx);

// The message's extension data, NULL when the map has no record data for it.
// expunged_r may be NULL.
void mail_index_lookup_ext(struct mail_index_view *view, uint32_t seq, uint32_t ext_id,
			   const void **data_r, bool *expunged_r);
void mail_index_lookup_ext_full(struct mail_index_view *view, uint32_t seq, uint32_t ext_id,
				struct mail_index_map **map_r, const void **data_r,
				bool *expunged_r);
// From the index's current map, not the view's: refreshed header data reaches old views.
void mail_index_get_header_ext(struct mail_index_view *view, uint32_t ext_id,
			       const void **data_r, size_t *data_size_r);
void mail_index_map_get_header_ext(struct mail_index_view *view, struct mail_index_map *map,
				   uint32_t ext_id, const void **data_r, size_t *data_size_r);
bool mail_index_ext_get_reset_id(struct mail_index_view *view, struct mail_index_map *map,
				 uint32_t ext_id, uint32_t *reset_id_r);
// The sizes in the given map; zeros when it lacks the extension. Any result may be NULL.
void mail_index_ext_get_size(struct mail_index_view *view, uint32_t ext_id,
			     struct mail_index_map *map, uint32_t *hdr_size_r,
			     uint16_t *record_size_r, uint16_t *record_align_r);

/* Transactions */

struct mail_index_transaction *
mail_index_transaction_begin(struct mail_index_view *view,
			     enum mail_index_transaction_flags flags);
// 0 committed, -1 failure (an inconsistent view is rolled back); *t becomes NULL.
int mail_index_transaction_commit(struct mail_index_transaction **t,
				  uint32_t *log_file_seq_r, uoff_t *log_file_offset_r);
void mail_index_transaction_rollback(struct mail_index_transaction **t);
void mail_index_transaction_reset(struct mail_index_transaction *t);
struct mail_index_view *mail_index_transaction_get_view(struct mail_index_transaction *t);
bool mail_index_transaction_is_expunged(struct mail_index_transaction *t, uint32_t seq);
void mail_index_transaction_set_max_modseq(struct mail_index_transaction *t,
					   uint64_t max_modseq,
					   ARRAY_TYPE(seq_range) *seqs);
// The view as it will look after the commit.
struct mail_index_view *
mail_index_transaction_open_updated_view(struct mail_index_transaction *t);

// uid 0: assigned later with mail_index_append_assign_uids().
void mail_index_append(struct mail_index_transaction *t, uint32_t uid, uint32_t *seq_r);
void mail_index_append_assign_uids(struct mail_index_transaction *t,
				   uint32_t first_uid, uint32_t *next_uid_r);
void mail_index_expunge(struct mail_index_transaction *t, uint32_t seq);
// The range lies before the transaction's appends.
void mail_index_expunge_range(struct mail_index_transaction *t, uint32_t seq1, uint32_t seq2);
void mail_index_update_flags(struct mail_index_transaction *t, uint32_t seq,
			     enum modify_type modify_type, enum mail_flags flags);
void mail_index_update_flags_range(struct mail_index_transaction *t,
				   uint32_t seq1, uint32_t seq2,
				   enum modify_type modify_type, enum mail_flags flags);
void mail_index_update_keywords(struct mail_index_transaction *t, uint32_t seq,
				enum modify_type modify_type, struct mail_keywords *keywords);
// The range lies before the transaction's appends; not with AVOID_FLAG_UPDATES.
void mail_index_update_keywords_range(struct mail_index_transaction *t, uint32_t seq1,
				      uint32_t seq2, enum modify_type modify_type,
				      struct mail_keywords *keywords);
// prepend: written before the transaction's other records.
void mail_index_update_header(struct mail_index_transaction *t, size_t offset,
			      const void *data, size_t size, bool prepend);
void mail_index_update_header_ext(struct mail_index_transaction *t, uint32_t ext_id,
				  size_t offset, const void *data, size_t size);
void mail_index_update_ext(struct mail_index_transaction *t, uint32_t seq, uint32_t ext_id,
			   const void *data, void *old_data);
void mail_index_ext_resize(struct mail_index_transaction *t, uint32_t ext_id,
			   uint32_t hdr_size, uint16_t record_size, uint16_t record_align);
void mail_index_ext_reset(struct mail_index_transaction *t, uint32_t ext_id,
			  uint32_t reset_id, bool clear_data);
void mail_index_ext_reset_inc(struct mail_index_transaction *t, uint32_t ext_id,
			      uint32_t prev_reset_id, bool clear_data);
void mail_index_ext_set_reset_id(struct mail_index_transaction *t, uint32_t ext_id,
				 uint32_t reset_id);
// The commit starts a new log history; the transaction's changes describe the whole index.
void mail_index_reset(struct mail_index_transaction *t);

/* Index synchronisation with a storage driver */

struct mail_index_sync_ctx;

// 1 begun, 0 nothing to do (only with REQUIRE_CHANGES), -1 failure.
int mail_index_sync_begin(struct mail_index *index, struct mail_index_sync_ctx **ctx_r,
			  struct mail_index_view **view_r,
			  struct mail_index_transaction **trans_r,
			  enum mail_index_sync_flags flags);
// Whether the mailbox is synchronised up to the log position; implies REQUIRE_CHANGES.
int mail_index_sync_begin_to(struct mail_index *index, struct mail_index_sync_ctx **ctx_r,
			     struct mail_index_view **view_r,
			     struct mail_index_transaction **trans_r,
			     uint32_t log_file_seq, uoff_t log_file_offset,
			     enum mail_index_sync_flags flags);
bool mail_index_sync_next(struct mail_index_sync_ctx *ctx, struct mail_index_sync_rec *sync_rec);
bool mail_index_sync_have_more(struct mail_index_sync_ctx *ctx);
void mail_index_sync_reset(struct mail_index_sync_ctx *ctx);
int mail_index_sync_commit(struct mail_index_sync_ctx **ctx);
void mail_index_sync_rollback(struct mail_index_sync_ctx **ctx);
bool mail_index_sync_have_any(struct mail_index *index, enum mail_index_sync_flags flags);
void mail_index_sync_flags_apply(const struct mail_index_sync_rec *sync_rec, uint8_t *flags);
// TRUE when the keyword array changed.
bool mail_index_sync_keywords_apply(const struct mail_index_sync_rec *sync_rec,
				    ARRAY_TYPE(keyword_indexes) *keywords);

/* View synchronisation */

enum mail_index_view_sync_flags {
	// expunges are reported by a later sync
	MAIL_INDEX_VIEW_SYNC_FLAG_NOEXPUNGES = 0x01,
	// an inconsistent view takes the newest map (only together with expunges)
	MAIL_INDEX_VIEW_SYNC_FLAG_FIX_INCONSISTENT = 0x02
};

enum mail_index_view_sync_type {
	// flags or keywords changed
	MAIL_INDEX_VIEW_SYNC_TYPE_FLAGS = 0x01
};

struct mail_index_view_sync_rec {
	uint32_t uid1, uid2;
	enum mail_index_view_sync_type type;
	// made by a transaction of this view that asked to be hidden
	bool hidden:1;
};

struct mail_index_view_sync_ctx;

// Never NULL: a failure is reported at commit.
struct mail_index_view_sync_ctx *
mail_index_view_sync_begin(struct mail_index_view *view, enum mail_index_view_sync_flags flags);
// The expunged messages as sequence ranges of the view before the sync.
void mail_index_view_sync_get_expunges(struct mail_index_view_sync_ctx *ctx,
				       const ARRAY_TYPE(seq_range) **expunges_r);
bool mail_index_view_sync_next(struct mail_index_view_sync_ctx *ctx,
			       struct mail_index_view_sync_rec *sync_rec);
// 0, or -1 when the sync failed or not every change was read (the view is then inconsistent).
int mail_index_view_sync_commit(struct mail_index_view_sync_ctx **ctx, bool *delayed_expunges_r);
void mail_index_view_add_hidden_transaction(struct mail_index_view *view,
					    uint32_t log_file_seq, uoff_t log_file_offset,
					    unsigned int length);

/* Keyword sets */

struct mail_keywords *mail_index_keywords_create(struct mail_index *index,
						 const char *const keywords[]);
struct mail_keywords *
mail_index_keywords_create_from_indexes(struct mail_index *index,
					const ARRAY_TYPE(keyword_indexes) *keyword_indexes);
void mail_index_keywords_free(struct mail_keywords **keywords);

#endif
