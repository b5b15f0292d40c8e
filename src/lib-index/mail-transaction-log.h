// The transaction log of a mail index: its file format (header, record framing, record bodies),
// the log object, log views that read records across files, and the appending of a transaction.
// Functions return 1/0/-1 with the index error set on -1 (and on 0 where the file was unusable);
// damaged files are marked corrupted, never asserted on.
#ifndef MAIL_TRANSACTION_LOG_H
#define MAIL_TRANSACTION_LOG_H

#include "lib.h"

struct mail_index;
struct mail_index_transaction;

#define MAIL_TRANSACTION_LOG_SUFFIX ".log"
#define MAIL_TRANSACTION_LOG_PREV_SUFFIX ".log.2"

#define MAIL_TRANSACTION_LOG_MAJOR_VERSION 1
#define MAIL_TRANSACTION_LOG_MINOR_VERSION 2
// Headers from this size on are accepted; the missing fields read as zero.
#define MAIL_TRANSACTION_LOG_HEADER_MIN_SIZE 24

#ifndef MAIL_INDEX_COMPAT_LITTLE_ENDIAN
#define MAIL_INDEX_COMPAT_LITTLE_ENDIAN 0x01
#endif

struct mail_transaction_log_header {
	uint8_t major_version;
	uint8_t minor_version;
	uint16_t hdr_size;

	uint32_t indexid;
	uint32_t file_seq;
	uint32_t prev_file_seq;
	uint32_t prev_file_offset;
	uint32_t create_stamp;
	uint64_t initial_modseq;

	uint8_t compat_flags;
	uint8_t unused[3];
	uint32_t unused2;
};
static_assert(sizeof(struct mail_transaction_log_header) == 40);

enum mail_transaction_type : uint32_t {
	MAIL_TRANSACTION_EXPUNGE = 0x00000001,
	MAIL_TRANSACTION_APPEND = 0x00000002,
	MAIL_TRANSACTION_FLAG_UPDATE = 0x00000004,
	MAIL_TRANSACTION_HEADER_UPDATE = 0x00000020,
	MAIL_TRANSACTION_EXT_INTRO = 0x00000040,
	MAIL_TRANSACTION_EXT_RESET = 0x00000080,
	MAIL_TRANSACTION_EXT_HDR_UPDATE = 0x00000100,
	MAIL_TRANSACTION_EXT_REC_UPDATE = 0x00000200,
	MAIL_TRANSACTION_KEYWORD_UPDATE = 0x00000400,
	MAIL_TRANSACTION_KEYWORD_RESET = 0x00000800,

	MAIL_TRANSACTION_TYPE_MASK = 0x0000ffff,

	// An expunge must carry all these bits, so that a stray 0x1 bit is not taken for one.
	MAIL_TRANSACTION_EXPUNGE_PROT = 0x0000cd90,

	// Already done in the mailbox's own storage: apply, never report back.
	MAIL_TRANSACTION_EXTERNAL = 0x10000000
};

// size is in the offset encoding; a zero word marks a record still being written.
struct mail_transaction_header {
	uint32_t size;
	uint32_t type;
};

struct mail_transaction_expunge {
	uint32_t uid1, uid2;
};

struct mail_transaction_flag_update {
	uint32_t uid1, uid2;
	uint8_t add_flags;
	uint8_t remove_flags;
	uint16_t padding;
};
static_assert(sizeof(struct mail_transaction_flag_update) == 12);

// One run of a HEADER_UPDATE or EXT_HDR_UPDATE body; size bytes of data follow.
struct mail_transaction_header_update {
	uint16_t offset;
	uint16_t size;
};

enum mail_transaction_ext_intro_flags {
	MAIL_TRANSACTION_EXT_INTRO_FLAG_NO_SHRINK = 0x01
};

struct mail_transaction_ext_intro {
	// (uint32_t)-1: look the extension up by the name that follows
	uint32_t ext_id;
	uint32_t reset_id;
	uint32_t hdr_size;
	uint16_t record_size;
	uint16_t record_align;
	uint16_t flags;
	uint16_t name_size;
};
static_assert(sizeof(struct mail_transaction_ext_intro) == 20);

struct mail_transaction_ext_reset {
	uint32_t new_reset_id;
	uint8_t preserve_data;
	uint8_t unused_padding[3];
};
static_assert(sizeof(struct mail_transaction_ext_reset) == 8);

struct mail_transaction_ext_hdr_update {
	uint16_t offset;
	uint16_t size;
};

// Followed by the record data padded to 4.
struct mail_transaction_ext_rec_update {
	uint32_t uid;
};

// Followed by the name, padding to 4 from the start of the body, and UID ranges.
struct mail_transaction_keyword_update {
	uint8_t modify_type;
	uint8_t padding;
	uint16_t name_size;
};

struct mail_transaction_keyword_reset {
	uint32_t uid1, uid2;
};

/* Log object (one per index) */

struct mail_transaction_log *mail_transaction_log_alloc(struct mail_index *index);
void mail_transaction_log_free(struct mail_transaction_log **log);

// 1 opened, 0 no usable ".log" (or an in-memory index), -1 error.
int mail_transaction_log_open(struct mail_transaction_log *log);
// Creates ".log" (an in-memory head for an in-memory index: 0). 1 or -1.
int mail_transaction_log_create(struct mail_transaction_log *log, bool reset);
void mail_transaction_log_close(struct mail_transaction_log *log);

int mail_transaction_log_move_to_memory(struct mail_transaction_log *log);
// The index file's indexid changed: files of another index are dropped for this process.
void mail_transaction_log_indexid_changed(struct mail_transaction_log *log);

void mail_transaction_log_get_head(struct mail_transaction_log *log,
				   uint32_t *file_seq_r, uoff_t *file_offset_r);
bool mail_transaction_log_is_head_prev(struct mail_transaction_log *log,
				       uint32_t file_seq, uoff_t file_offset);
void mail_transaction_log_get_mailbox_sync_pos(struct mail_transaction_log *log,
					       uint32_t *file_seq_r, uoff_t *file_offset_r);
void mail_transaction_log_set_mailbox_sync_pos(struct mail_transaction_log *log,
					       uint32_t file_seq, uoff_t file_offset);

bool mail_transaction_log_want_rotate(struct mail_transaction_log *log);
int mail_transaction_log_rotate(struct mail_transaction_log *log, bool reset);
int mail_transaction_log_lock_head(struct mail_transaction_log *log);

// For an index sync: locks the head and reads it to its end.
int mail_transaction_log_sync_lock(struct mail_transaction_log *log,
				   uint32_t *file_seq_r, uoff_t *file_offset_r);
void mail_transaction_log_sync_unlock(struct mail_transaction_log *log);

/* Appending */

// 0 with the head's file_seq and new end offset (both 0 when nothing was written), or -1.
int mail_transaction_log_append(struct mail_index_transaction *t,
				uint32_t *log_file_seq_r, uoff_t *log_file_offset_r);

/* Log views */

struct mail_transaction_log_view *mail_transaction_log_view_open(struct mail_transaction_log *log);
void mail_transaction_log_view_close(struct mail_transaction_log_view **view);

// 1 ready, 0 (part of) the range is no longer in the log, -1 error.
int mail_transaction_log_view_set(struct mail_transaction_log_view *view,
				  uint32_t min_file_seq, uoff_t min_file_offset,
				  uint32_t max_file_seq, uoff_t max_file_offset, bool *reset_r);
void mail_transaction_log_view_clear(struct mail_transaction_log_view *view,
				     uint32_t oldest_file_seq);

// 1 with the record (the body pointer is valid until the view reads further), 0 end, -1 broken.
int mail_transaction_log_view_next(struct mail_transaction_log_view *view,
				   const struct mail_transaction_header **hdr_r,
				   const void **data_r);
void mail_transaction_log_view_get_prev_pos(struct mail_transaction_log_view *view,
					    uint32_t *file_seq_r, uoff_t *file_offset_r);
uint64_t mail_transaction_log_view_get_prev_modseq(struct mail_transaction_log_view *view);
bool mail_transaction_log_view_is_last(struct mail_transaction_log_view *view);
bool mail_transaction_log_view_is_corrupted(struct mail_transaction_log_view *view);

void mail_transaction_log_view_mark(struct mail_transaction_log_view *view);
void mail_transaction_log_view_rewind(struct mail_transaction_log_view *view);

void mail_transaction_log_view_set_corrupted(struct mail_transaction_log_view *view,
					     const char *fmt, ...) ATTR_FORMAT(2, 3);

/* Records */

// TRUE when the record raises the modification sequence.
bool mail_transaction_header_has_modseq(const struct mail_transaction_header *hdr,
					const void *data, uint64_t cur_modseq);

#endif
