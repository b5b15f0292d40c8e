// Internals of the mail index: the index object, extension and keyword layouts of the file,
// maps and record maps, locking, error helpers, the number encodings, and the system-call seam
// that tests use to make writes fail (ENOSPC, EDQUOT, EIO).
// Damaged file contents are reported as "Corrupted index file %s: ..." and repaired, never
// asserted on; broken internal invariants are assertions.
#ifndef MAIL_INDEX_PRIVATE_H
#define MAIL_INDEX_PRIVATE_H

#include "buffer.h"
#include "hash.h"
#include "mail-index.h"

#include <sys/stat.h>

struct file_lock;
struct dotlock;
struct mail_transaction_log;
struct mail_index_sync_map_ctx;
struct mail_index_map_modseq;

#define MAIL_INDEX_IN_MEMORY_PATH "(in-memory index)"
#define MAIL_INDEX_TMP_SUFFIX ".tmp"

// Seconds a shared lock on the index file is waited for.
#define MAIL_INDEX_SHARED_LOCK_TIMEOUT 120
// Files up to this size are read; larger ones are memory-mapped.
#define MAIL_INDEX_MMAP_MIN_SIZE (1024 * 64)
// A mapping is followed by room for appended records: this part of the file's size, at least
// MAIL_INDEX_MMAP_MIN_SIZE. Only the pages written to take memory.
#define MAIL_INDEX_MMAP_APPEND_DIVISOR 4
// Files below this size are always rewritten whole.
#define MAIL_INDEX_MIN_WRITE_BYTES 1024
// Log written after the index file's position that every open replays before the file is
// rewritten whole: a quarter of the file's size within these bounds. A rewrite costs the
// whole file and a sync, a replay about 50 instructions a byte of log.
#define MAIL_INDEX_REPLAY_WRITE_MIN_BYTES (1024 * 8)
#define MAIL_INDEX_REPLAY_WRITE_MAX_BYTES (1024 * 64)
// A changed range this close to the record count rewrites the whole file.
#define MAIL_INDEX_MAX_WRITE_SEQS 10
#define MAIL_INDEX_ESTALE_RETRY_COUNT 10
// Index files larger than this are refused.
#define MAIL_INDEX_MAX_FILE_SIZE 0x7fffffff
// The size of a transaction log file header: where a log's records start.
#define MAIL_INDEX_LOG_HDR_SIZE 40

#define MAIL_INDEX_EXT_HDR_MAX_SIZE 0xffffff
// Extension data lies at 16-bit offsets within a record, padded to its alignment.
#define MAIL_INDEX_MAX_RECORD_SIZE (0xffff * 2)
#define MAIL_INDEX_EXT_KEYWORDS "keywords"
#define MAIL_INDEX_EXT_MODSEQ "modseq"

#define MAIL_INDEX_IS_IN_MEMORY(index) ((index)->dir == NULL)

#define MAIL_INDEX_MAP_IS_IN_MEMORY(map) ((map)->rec_map->mmap_base == NULL)

// The record of sequence idx + 1 in a map.
#define MAIL_INDEX_MAP_IDX(map, idx) \
	((struct mail_index_record *)((char *)(map)->rec_map->records + \
				      (size_t)(map)->hdr.record_size * (idx)))
#define MAIL_INDEX_REC_AT_SEQ(map, seq) MAIL_INDEX_MAP_IDX(map, (seq) - 1)

#define MAIL_INDEX_MAP_HDR_OFFSET(map, hdr_offset) \
	((const char *)((map)->hdr_base) + (hdr_offset))

/* File layout of the extension blocks */

// The head of an extension block; the name, its padding and the header data follow.
struct mail_index_ext_header {
	uint32_t hdr_size;
	uint32_t reset_id;
	uint16_t record_offset;
	uint16_t record_size;
	uint16_t record_align;
	uint16_t name_size;
};
static_assert(sizeof(struct mail_index_ext_header) == 16);

// The header data of the "keywords" extension: the count, the entries, then the name area.
struct mail_index_keyword_header {
	uint32_t keywords_count;
};

struct mail_index_keyword_header_rec {
	uint32_t unused;
	// from the start of the name area
	uint32_t name_offset;
};
static_assert(sizeof(struct mail_index_keyword_header_rec) == 8);

/* Extensions as laid out in one map */

struct mail_index_ext {
	const char *name;
	// the index's ext_id
	uint32_t index_idx;
	uint32_t reset_id;
	uint32_t ext_offset;
	uint32_t hdr_offset;
	uint32_t hdr_size;
	uint16_t record_offset;
	uint16_t record_size;
	uint16_t record_align;
};
ARRAY_DEFINE_TYPE(mail_index_ext, struct mail_index_ext);

/* Handlers run during log replays */

typedef int mail_index_expunge_handler_t(struct mail_index_sync_map_ctx *ctx, uint32_t seq,
					 const void *data, void **sync_context, void *context);
typedef int mail_index_sync_handler_t(struct mail_index_sync_map_ctx *ctx, uint32_t seq,
				      void *old_data, const void *new_data, void **context);
typedef void mail_index_sync_lost_handler_t(struct mail_index *index);

struct mail_index_sync_handler {
	mail_index_sync_handler_t *callback;
	enum mail_index_sync_handler_type type;
};

struct mail_index_registered_ext {
	const char *name;
	uint32_t index_idx;
	uint32_t hdr_size;
	uint16_t record_size;
	uint16_t record_align;

	struct mail_index_sync_handler sync_handler;
	mail_index_expunge_handler_t *expunge_handler;
	void *expunge_context;
	bool expunge_handler_call_always:1;
};
ARRAY_DEFINE_TYPE(mail_index_registered_ext, struct mail_index_registered_ext);
ARRAY_DEFINE_TYPE(mail_index_sync_lost_handler, mail_index_sync_lost_handler_t *);

/* Maps */

struct mail_index_record_map {
	// the maps using these records
	ARRAY(struct mail_index_map *) maps;

	// the file mapped private, followed by zeroed memory that takes appended records
	void *mmap_base;
	size_t mmap_size, mmap_used_size;
	// the shared index lock held while the records live in the mapping
	unsigned int lock_id;

	buffer_t *buffer;

	void *records;
	unsigned int records_count;

	struct mail_index_map_modseq *modseq;
	uint32_t last_appended_uid;

	// sequences changed since the file was read, for the in-place writer
	uint32_t write_seq_first, write_seq_last;
};

struct mail_index_map {
	struct mail_index *index;
	int refcount;

	struct mail_index_header hdr;
	const void *hdr_base;
	buffer_t *hdr_copy_buf;

	pool_t extension_pool;
	ARRAY_TYPE(mail_index_ext) extensions;
	// by the index's ext_id: the map's extension index or (uint32_t)-1
	ARRAY_TYPE(uint32_t) ext_id_map;
	// by the file's keyword number: the index's keyword index
	ARRAY_TYPE(uint) keyword_idx_map;

	struct mail_index_record_map *rec_map;

	bool write_base_header:1;
	bool write_ext_header:1;
	bool write_atomic:1;
};

/* Module contexts */

struct mail_index_module_register {
	unsigned int id;
};
extern struct mail_index_module_register mail_index_module_register;

union mail_index_module_context {
	struct mail_index_module_register *reg;
};

/* The index object */

struct mail_index {
	char *dir, *prefix;

	struct mail_cache *cache;
	struct mail_transaction_log *log;

	enum mail_index_sync_type fsync_mask;
	mode_t mode;
	gid_t gid;

	pool_t extension_pool;
	ARRAY_TYPE(mail_index_registered_ext) extensions;

	ARRAY_TYPE(mail_index_sync_lost_handler) sync_lost_handlers;

	char *filepath;
	int fd;

	struct mail_index_map *map;
	uint32_t indexid;
	unsigned int inconsistency_id;

	uint32_t last_read_log_file_seq;
	uint32_t last_read_log_file_head_offset;
	uint32_t last_read_log_file_tail_offset;
	struct stat last_read_stat;

	uint32_t fsck_log_head_file_seq;
	uoff_t fsck_log_head_file_offset;

	int lock_type;
	unsigned int shared_lock_count, excl_lock_count;
	unsigned int lock_id_counter;
	enum file_lock_method lock_method;

	struct file_lock *file_lock;
	struct dotlock *dotlock;

	pool_t keywords_pool;
	ARRAY_TYPE(const_string) keywords;
	// lowercased name -> keyword index + 1
	struct hash_table *keywords_hash;

	uint32_t keywords_ext_id;
	uint32_t modseq_ext_id;

	ARRAY(union mail_index_module_context *) module_contexts;

	char *error;

	// Seconds the shared lock is waited for; tests lower it.
	unsigned int shared_lock_timeout_secs;

	bool nodiskspace:1;
	bool index_lock_timeout:1;
	bool opened:1;
	bool log_locked:1;
	bool mmap_disable:1;
	bool fsync_disable:1;
	bool use_excl_dotlocks:1;
	bool nfs_flush:1;
	bool readonly:1;
	bool mapping:1;
	bool syncing:1;
	bool need_recreate:1;
	bool modseqs_enabled:1;
	bool initial_create:1;
};

// The system calls of index file writes and the file lock wait, replaceable so that tests can
// make them fail (ENOSPC, EDQUOT, EIO) or time out without waiting.
struct mail_index_io {
	ssize_t (*pwrite)(int fd, const void *data, size_t size, off_t offset);
	ssize_t (*write)(int fd, const void *data, size_t size);
	int (*fdatasync)(int fd);
	int (*rename)(const char *oldpath, const char *newpath);
	int (*wait_lock)(int fd, const char *path, int lock_type,
			 enum file_lock_method lock_method, unsigned int timeout_secs,
			 struct file_lock **lock_r);
};
extern struct mail_index_io mail_index_io;

/* Object */

// 1 opened, 0 no file, -1 failure.
int mail_index_try_open_only(struct mail_index *index);
int mail_index_reopen_if_changed(struct mail_index *index);
void mail_index_close_file(struct mail_index *index);
// The descriptor of <filepath>.tmp, or -1 after reporting the error.
int mail_index_create_tmp_file(struct mail_index *index, const char **path_r);

/* Locking */

int mail_index_lock_shared(struct mail_index *index, unsigned int *lock_id_r);
// 1 locked, 0 not possible now, -1 failure; never waits.
int mail_index_try_lock_exclusive(struct mail_index *index, unsigned int *lock_id_r);
void mail_index_unlock(struct mail_index *index, unsigned int *lock_id);
bool mail_index_is_locked(struct mail_index *index, unsigned int lock_id);
// Locks another file of the index with the index's lock method: 1, 0 timeout, -1.
int mail_index_lock_fd(struct mail_index *index, const char *path, int fd, int lock_type,
		       unsigned int timeout_secs, struct file_lock **lock_r);
void mail_index_flush_read_cache(struct mail_index *index, const char *path, int fd,
				 bool locked);

/* Handlers */

void mail_index_register_expunge_handler(struct mail_index *index, uint32_t ext_id,
					 bool call_always, mail_index_expunge_handler_t *cb,
					 void *context);
void mail_index_unregister_expunge_handler(struct mail_index *index, uint32_t ext_id);
void mail_index_register_sync_handler(struct mail_index *index, uint32_t ext_id,
				      mail_index_sync_handler_t *cb,
				      enum mail_index_sync_handler_type type);
void mail_index_unregister_sync_handler(struct mail_index *index, uint32_t ext_id);
void mail_index_register_sync_lost_handler(struct mail_index *index,
					   mail_index_sync_lost_handler_t *cb);
void mail_index_unregister_sync_lost_handler(struct mail_index *index,
					     mail_index_sync_lost_handler_t *cb);

/* Errors */

// Logs the text and keeps it as the last error; -1. A NULL fmt clears the error.
int mail_index_set_error(struct mail_index *index, const char *fmt, ...) ATTR_FORMAT(2, 3);
// ENOSPC and EDQUOT only set nodiskspace; -1.
int mail_index_set_syscall_error(struct mail_index *index, const char *function);
int mail_index_file_set_syscall_error(struct mail_index *index, const char *filepath,
				      const char *function);

/* Encodings */

uint32_t mail_index_uint32_to_offset(uint32_t offset);
// Every log record's size goes through it: inline.
static inline uint32_t mail_index_offset_to_uint32(uint32_t offset)
{
	const uint8_t *p = reinterpret_cast<const uint8_t *>(&offset);
	if ((p[0] & p[1] & p[2] & p[3] & 0x80) == 0)
		return 0;
	return ((uint32_t)(p[3] & 0x7f) << 2) | ((uint32_t)(p[2] & 0x7f) << 9) |
	       ((uint32_t)(p[1] & 0x7f) << 16) | ((uint32_t)(p[0] & 0x7f) << 23);
}
void mail_index_pack_num(uint8_t **p, uint32_t num);
int mail_index_unpack_num(const uint8_t **p, const uint8_t *end, uint32_t *num_r);

/* Maps */

// 1 up to date, 0 no usable index, -1 failure.
int mail_index_map(struct mail_index *index, enum mail_index_sync_handler_type type);
struct mail_index_map *mail_index_map_alloc(struct mail_index *index);
struct mail_index_map *mail_index_map_clone(const struct mail_index_map *map);
void mail_index_unmap(struct mail_index_map **map);
void mail_index_map_move_to_memory(struct mail_index_map *map);
void mail_index_record_map_move_to_private(struct mail_index_map *map);
// Room for one more record after the map's last one, zeroed; the map must hold every record of
// its record map.
struct mail_index_record *mail_index_record_map_append(struct mail_index_map *map);

// 1 usable, 0 needs repair, -1 unusable.
int mail_index_map_check_header(struct mail_index_map *map);
bool mail_index_check_header_compat(struct mail_index *index,
				    const struct mail_index_header *hdr, uoff_t file_size);

// 0 with the block at *offset (advanced past it), -1 when it goes outside the header area.
// A name with control characters is given as "".
int mail_index_map_ext_get_next(struct mail_index_map *map, unsigned int *offset,
				const struct mail_index_ext_header **ext_hdr_r,
				const char **name_r);
// Empty names and names with control characters are never registered.
bool mail_index_ext_name_is_valid(const char *name);
// 0 usable, -1 with the reason.
int mail_index_map_ext_hdr_check(const struct mail_index_header *hdr,
				 const struct mail_index_ext_header *ext_hdr,
				 const char *name, const char **error_r);
uint32_t mail_index_map_register_ext(struct mail_index_map *map, const char *name,
				     uint32_t ext_offset,
				     const struct mail_index_ext_header *ext_hdr);
bool mail_index_map_lookup_ext(struct mail_index_map *map, const char *name, uint32_t *idx_r);
// The same for a name that need not be NUL-terminated.
bool mail_index_map_lookup_ext_n(struct mail_index_map *map, const char *name, size_t name_len,
				 uint32_t *idx_r);
bool mail_index_map_get_ext_idx(struct mail_index_map *map, uint32_t ext_id, uint32_t *idx_r);
// 0 or -1 with the error set.
int mail_index_map_parse_extensions(struct mail_index_map *map);
int mail_index_map_parse_keywords(struct mail_index_map *map);
unsigned int mail_index_map_ext_hdr_offset(unsigned int name_len);

void mail_index_map_lookup_keywords(struct mail_index_map *map, uint32_t seq,
				    ARRAY_TYPE(keyword_indexes) *keyword_idx);
// Finds uid among [left_idx, min(count, uid)) of the map's records: the sequence of an exact
// match, else the nearest one above (nearest_side > 0) or below (< 0), 0 when none.
uint32_t mail_index_map_uid_bsearch(struct mail_index_map *map, uint32_t uid,
				    uint32_t left_idx, int nearest_side);

/* Writing and repair */

void mail_index_write(struct mail_index *index, bool want_rotate);
// The same where the file can be written in place; otherwise it is left for a later write.
void mail_index_write_in_place_only(struct mail_index *index);
// TRUE when every open's replay of the log after the index file's position has grown large or
// rebuilds the records, so that a rewrite of the whole file is worth its cost.
uoff_t mail_index_replay_write_bytes(const struct mail_index *index);
bool mail_index_replay_wants_write(struct mail_index *index);
// 0, or -1 when the log could not be locked.
int mail_index_fsck(struct mail_index *index);
void mail_index_fsck_locked(struct mail_index *index);

/* Log replay into a map */

// 1 done, 0 not possible or not worth it, -1 failure. *map may be replaced.
int mail_index_sync_map(struct mail_index_map **map, enum mail_index_sync_handler_type type,
			bool force);

#endif
