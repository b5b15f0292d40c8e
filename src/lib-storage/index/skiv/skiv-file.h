// skiv message files: the file header line, the 30-byte message header in front of every
// message, the metadata block after it that is rewritten in place, and the skiv_file
// object through which the driver creates, appends to, reads, annotates and moves files
// (maildir files in a skiv mailbox are read through it too, their metadata derived from
// the name and the file's times). Broken data gives 0, system call failures -1 with the
// storage's critical error "%s(%s) failed: %m"; a file gone from both directories reads
// as expunged.
#ifndef SKIV_FILE_H
#define SKIV_FILE_H

#include "skiv-storage.h"

#define SKIV_FILE_VERSION 1
#define SKIV_SINGLE_FILE_ID_FLAG 0x80000000U
#define SKIV_PRIMARY_FILE_PREFIX "u."
#define SKIV_MULTI_FILE_PREFIX "m."
#define SKIV_TEMP_FILE_PREFIX "temp."
// offsets in the mail index are 32-bit
#define SKIV_FILE_MAX_OFFSET ((uoff_t)1 << 32)
#define SKIV_FILE_INPUT_MAX_BUFFER 8192
#define SKIV_METADATA_PADDING 64
// growing a block writes at most this much at a time
#define SKIV_METADATA_GROW_CHUNK 256

enum skiv_header_key {
	SKIV_HEADER_MSG_HEADER_SIZE = 'M',
	SKIV_HEADER_CREATE_STAMP = 'C',
	SKIV_HEADER_APPEND_OFFSET = 'A'
};

enum skiv_message_type {
	SKIV_MESSAGE_TYPE_NORMAL = 'N',
	SKIV_MESSAGE_TYPE_EXT_REFS = 'E'
};

struct skiv_message_header {
	unsigned char magic_pre[2];
	unsigned char type;
	unsigned char space1;
	unsigned char uid_hex[8];
	unsigned char space2;
	unsigned char message_size_hex[16];
	unsigned char save_lf;
};
static_assert(sizeof(struct skiv_message_header) == 30);
#define SKIV_MESSAGE_HEADER_SIZE sizeof(struct skiv_message_header)

extern const unsigned char skiv_metadata_header[4];
#define SKIV_METADATA_HEADER_SIZE sizeof(skiv_metadata_header)

enum skiv_metadata_key {
	SKIV_METADATA_EXPUNGED = 'E',
	SKIV_METADATA_FLAGS = 'F',
	SKIV_METADATA_GUID = 'G',
	SKIV_METADATA_KEYWORDS = 'K',
	SKIV_METADATA_POP3_UIDL = 'P',
	SKIV_METADATA_RECEIVED_TIME = 'R',
	SKIV_METADATA_SAVE_TIME = 'S',
	SKIV_METADATA_VIRTUAL_SIZE = 'V',
	SKIV_METADATA_EXT_REF = 'X',
	SKIV_METADATA_SPACE = ' '
};

// positions of the flag characters of the 'F' line
enum skiv_metadata_flags {
	SKIV_METADATA_FLAGS_ANSWERED = 0,
	SKIV_METADATA_FLAGS_FLAGGED,
	SKIV_METADATA_FLAGS_DELETED,
	SKIV_METADATA_FLAGS_SEEN,
	SKIV_METADATA_FLAGS_DRAFT,

	SKIV_METADATA_FLAGS_COUNT
};

struct skiv_file {
	struct skiv_mailbox *mbox;
	int refcount;

	uint32_t file_id;
	unsigned int file_header_size, msg_header_size;
	unsigned int append_offset_header_pos;
	unsigned int append_count;
	uint32_t last_append_uid;
	uint32_t maildir_append_seq;
	uoff_t append_offset;
	time_t create_time;
	uoff_t output_stream_offset;

	uoff_t cur_offset;
	uint32_t cur_uid;
	uoff_t cur_physical_size;

	char *fname, *current_path;
	int fd;
	struct istream *input;
	struct ostream *output;

	pool_t metadata_pool;
	ARRAY_TYPE(const_string) metadata, metadata_changes;
	// where each line of metadata ends, relative to the block's first line
	ARRAY(unsigned int) metadata_line_ends;
	uoff_t metadata_read_offset;
	unsigned int metadata_space_pos;
	unsigned int metadata_len;

	bool alt_path:1;
	bool maildir_file:1;
	bool nonappendable:1;
	bool deleted:1;
};

struct skiv_file *skiv_file_init(struct skiv_mailbox *mbox, uint32_t file_id);
struct skiv_file *skiv_file_init_new_maildir(struct skiv_mailbox *mbox, const char *fname);
void skiv_file_unref(struct skiv_file **file);
void skiv_files_free(struct skiv_mailbox *mbox);

// 0, or -1 when the rename failed.
int skiv_file_assign_id(struct skiv_file *file, uint32_t id);
// 1 open, 0 the file exists in neither directory (*deleted_r), -1 error.
int skiv_file_open_or_create(struct skiv_file *file, bool read_header, bool *deleted_r);
// A new file at path (O_EXCL), read-write with the mailbox's creation mode; -1 with errno.
int skiv_create_fd(struct skiv_mailbox *mbox, const char *path);
// 1, or -1 with "open(%s) failed: %m" when the file is in neither directory.
int skiv_file_open_if_needed(struct skiv_file *file);
void skiv_file_close(struct skiv_file *file);

int skiv_file_get_append_stream(struct skiv_file *file, uoff_t mail_size,
				struct ostream **output_r);
bool skiv_file_can_append(struct skiv_file *file, uoff_t mail_size);
void skiv_file_finish_append(struct skiv_file *file);
void skiv_file_cancel_append(struct skiv_file *file, uoff_t append_offset);
uoff_t skiv_file_get_next_append_offset(struct skiv_file *file);

void skiv_msg_header_fill(struct skiv_message_header *hdr, uint32_t uid, uoff_t message_size);

// 1 with the message's UID and body size (and a stream over the body when stream_r is
// given), 0 broken header, -1 error; *expunged_r when the file is gone.
int skiv_file_get_mail_stream(struct skiv_file *file, uoff_t offset, uint32_t *uid_r,
			      uoff_t *physical_size_r, struct istream **stream_r,
			      bool *expunged_r);
// The message after *offset (offset 0: the first message); UID 0 at the end of the file.
int skiv_file_seek_next(struct skiv_file *file, uoff_t *offset, uint32_t *uid_r,
			uoff_t *physical_size_r);

int skiv_file_metadata_seek_mail_offset(struct skiv_file *file, uoff_t offset,
					bool *expunged_r);
int skiv_file_metadata_seek(struct skiv_file *file, uoff_t metadata_offset,
			    bool *expunged_r);
const char *skiv_file_metadata_get(struct skiv_file *file, enum skiv_metadata_key key);
void skiv_file_metadata_set(struct skiv_file *file, enum skiv_metadata_key key,
			    const char *value);
int skiv_file_metadata_write(struct skiv_file *file);
int skiv_file_metadata_write_to(struct skiv_file *file, struct ostream *output);

// 0 moved or nothing to do, -1 error (logged).
int skiv_file_move(struct skiv_file *file, bool alt_path);

// 1 found, 0 the message is expunged or cannot be in a file.
int skiv_file_lookup(struct skiv_mailbox *mbox, struct mail_index_view *view, uint32_t seq,
		     uint32_t *file_id_r, uoff_t *offset_r);
const char *skiv_file_get_path(struct skiv_file *file);
// The path of fname in the primary or the alternative directory.
const char *skiv_file_make_path(struct skiv_mailbox *mbox, const char *fname, bool alt);

void skiv_mail_metadata_flags_append(string_t *str, enum mail_flags flags);
void skiv_mail_metadata_keywords_append(struct skiv_mailbox *mbox, string_t *str,
					const struct mail_keywords *keywords);
// The same for an array of the index's keyword indexes; unknown indexes are left out.
void skiv_mail_metadata_keyword_indexes_append(struct skiv_mailbox *mbox, string_t *str,
					       const ARRAY_TYPE(keyword_indexes) *keywords);
// The flags of an 'F' value.
enum mail_flags skiv_mail_metadata_flags_parse(const char *value);

void skiv_file_set_syscall_error(struct skiv_file *file, const char *function);
void skiv_file_set_corrupted(struct skiv_file *file, const char *reason);

#endif
