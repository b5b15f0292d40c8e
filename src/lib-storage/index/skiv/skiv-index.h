// The "skiv.index" file of a skiv mailbox: its UID validity, the next file id to hand
// out and one record per multi-message or maildir file, with the byte locks through
// which processes append to and expunge from such files. A missing or corrupt file is
// recreated (written to a temporary file and hard-linked into place) from what was read;
// failures are critical storage errors and give -1.
#ifndef SKIV_INDEX_H
#define SKIV_INDEX_H

#include "skiv-storage.h"

struct skiv_file;
struct ostream;

#define SKIV_INDEX_FILE_NAME "skiv.index"
#define SKIV_INDEX_HEADER_SIZE 28
#define SKIV_INDEX_RETRY_COUNT 10

enum skiv_index_file_status {
	SKIV_INDEX_FILE_STATUS_APPENDABLE = '0',
	SKIV_INDEX_FILE_STATUS_APPENDING = 'A',
	SKIV_INDEX_FILE_STATUS_NONAPPENDABLE = 'N',
	SKIV_INDEX_FILE_STATUS_SINGLE_MESSAGE = '1',
	SKIV_INDEX_FILE_STATUS_UNLINKED = 'U',
	SKIV_INDEX_FILE_STATUS_MAILDIR = 'M'
};

enum skiv_index_file_lock_status {
	SKIV_INDEX_FILE_LOCKED = 0,
	SKIV_INDEX_FILE_LOCK_NOT_NEEDED = 1,
	SKIV_INDEX_FILE_LOCK_TRY_AGAIN = 2,
	SKIV_INDEX_FILE_LOCK_UNLINKED = 3
};

struct skiv_index_record {
	unsigned int file_id;
	// the record line's first byte: its lock byte
	uoff_t file_offset;
	enum skiv_index_file_status status;
	// for 'M': "<uid> <file name>"
	const char *data;

	bool expunges:1;
	bool dirty:1;
	bool locked:1;
};

struct skiv_index {
	struct skiv_mailbox *mbox;
	struct istream *input;
	char *path;
	int fd;

	uint32_t uid_validity, next_uid, next_file_id;

	pool_t record_data_pool;
	ARRAY(struct skiv_index_record) records;
};

struct skiv_index_append_context {
	struct skiv_index *index;
	ARRAY(struct skiv_file *) files;
	uoff_t output_offset;
	unsigned int new_record_idx;
	uint32_t first_new_file_id;

	bool locked_header:1;
};

struct skiv_index *skiv_index_init(struct skiv_mailbox *mbox);
void skiv_index_deinit(struct skiv_index **index);

int skiv_index_get_uid_validity(struct skiv_index *index, uint32_t *uid_validity_r);
struct skiv_index_record *skiv_index_record_lookup(struct skiv_index *index,
						   unsigned int file_id);
// For an 'M' record: the UID, and the file name when fname_r is given; FALSE otherwise.
bool skiv_index_record_get_maildir(const struct skiv_index_record *rec, uint32_t *uid_r,
				   const char **fname_r);

int skiv_index_try_lock_file(struct skiv_index *index, unsigned int file_id,
			     enum skiv_index_file_lock_status *lock_status_r);
void skiv_index_unlock_file(struct skiv_index *index, unsigned int file_id);
int skiv_index_try_lock_recreate(struct skiv_index *index);

struct skiv_index_append_context *skiv_index_append_begin(struct skiv_index *index);
int skiv_index_append_next(struct skiv_index_append_context *ctx, uoff_t mail_size,
			   struct skiv_file **file_r, struct ostream **output_r);
void skiv_index_append_file(struct skiv_index_append_context *ctx, struct skiv_file *file);
int skiv_index_append_assign_file_ids(struct skiv_index_append_context *ctx);
// 0, or -1 when the header could not be written (the new file ids are then not handed
// out as used, but their records were written and keep them from being reused).
int skiv_index_append_commit(struct skiv_index_append_context **ctx);
void skiv_index_append_rollback(struct skiv_index_append_context **ctx);

#endif
