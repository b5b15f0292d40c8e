// Internals of the transaction log: the log object, its chain of open files, log views, and the
// file-level operations (open, create, lock, map, record checks, modseq lookups).
// Errors go to the index's error; format damage of a file's own contents marks it corrupted for
// every process, a file that is merely foreign to this process is only left unused here.
#ifndef MAIL_TRANSACTION_LOG_PRIVATE_H
#define MAIL_TRANSACTION_LOG_PRIVATE_H

#include "buffer.h"
#include "array.h"
#include "file-dotlock.h"
#include "mail-transaction-log.h"

struct file_lock;

#define MAIL_TRANSACTION_LOG_NEWLOCK_SUFFIX ".newlock"
#define MAIL_TRANSACTION_LOG_LOCK_SUFFIX ".lock"
#define MAIL_TRANSACTION_LOG_IN_MEMORY_PATH "(in-memory transaction log file)"

// Seconds to wait for the log lock.
#define MAIL_TRANSACTION_LOG_LOCK_TIMEOUT 180
#define MAIL_TRANSACTION_LOG_DOTLOCK_CHANGE_TIMEOUT 180

// ".log.2" is deleted at open once this old.
#define MAIL_TRANSACTION_LOG2_STALE_SECS (60 * 30)

// Rotation: always above the max size, above the min size once older than the min age.
#define MAIL_TRANSACTION_LOG_ROTATE_MIN_SIZE (1024 * 32)
#define MAIL_TRANSACTION_LOG_ROTATE_MAX_SIZE (1024 * 1024)
#define MAIL_TRANSACTION_LOG_ROTATE_TIME (60 * 5)

#define MAIL_TRANSACTION_LOG_FILE_IN_MEMORY(file) ((file)->fd == -1)

#define LOG_FILE_MODSEQ_CACHE_SIZE 10

struct modseq_cache {
	uoff_t offset;
	uint64_t highest_modseq;
};

struct mail_transaction_log_file {
	struct mail_transaction_log *log;
	struct mail_transaction_log_file *next;

	int refcount;

	char *filepath;
	int fd;

	ino_t st_ino;
	dev_t st_dev;
	time_t last_mtime;
	uoff_t last_size;

	struct mail_transaction_log_header hdr;

	buffer_t *buffer;
	uoff_t buffer_offset;
	void *mmap_base;
	size_t mmap_size;

	uoff_t sync_offset;
	uint64_t sync_highest_modseq;

	uoff_t saved_tail_offset;
	uoff_t max_tail_offset;
	uoff_t saved_tail_sync_offset;

	struct modseq_cache modseq_cache[LOG_FILE_MODSEQ_CACHE_SIZE];

	struct file_lock *file_lock;

	bool locked:1;
	bool corrupted:1;
	// sync_offset came from the index header and no record has been checked there yet
	bool sync_from_index:1;
};

struct mail_transaction_log {
	struct mail_index *index;
	struct mail_transaction_log_view *views;
	struct mail_transaction_log_file *files;
	struct mail_transaction_log_file *head;
	struct mail_transaction_log_file *open_file;
	// what the header of the file a new head replaces named, 0 when nothing
	uint32_t replaced_file_seq;

	unsigned int dotlock_count;
	// its timeout is also the wait for an fcntl or flock log lock
	struct dotlock_settings dotlock_settings;
	struct dotlock_settings new_dotlock_settings;
	struct dotlock *dotlock;
};

struct mail_transaction_log_view {
	struct mail_transaction_log *log;
	struct mail_transaction_log_view *next;

	uint32_t min_file_seq, max_file_seq;
	uoff_t min_file_offset, max_file_offset;

	struct mail_transaction_header tmp_hdr;
	// an unaligned record body handed out as an aligned copy
	buffer_t *body_copy;

	ARRAY(struct mail_transaction_log_file *) file_refs;
	struct mail_transaction_log_file *cur, *head, *tail;
	uoff_t cur_offset;

	uint64_t prev_modseq;
	uint32_t prev_file_seq;
	uoff_t prev_file_offset;

	struct mail_transaction_log_file *mark_file;
	uoff_t mark_offset, mark_next_offset;
	uint64_t mark_modseq;

	bool broken:1;
	// the range starts inside a file at an offset no record check has confirmed
	bool start_unchecked:1;
};

// The system calls of log writes, replaceable so that tests can make them fail (ENOSPC, EDQUOT, EIO).
struct mail_transaction_log_io {
	ssize_t (*pwrite)(int fd, const void *data, size_t size, off_t offset);
	int (*fdatasync)(int fd);
	int (*ftruncate)(int fd, off_t length);
};
extern struct mail_transaction_log_io mail_transaction_log_io;

/* Files */

struct mail_transaction_log_file *
mail_transaction_log_file_alloc(struct mail_transaction_log *log, const char *path);
struct mail_transaction_log_file *
mail_transaction_log_file_alloc_in_memory(struct mail_transaction_log *log);
void mail_transaction_log_file_free(struct mail_transaction_log_file **file);

// 1 opened and listed, 0 missing or unusable (an unusable file is deleted), -1 error.
int mail_transaction_log_file_open(struct mail_transaction_log_file *file, bool check_existing);
// 0 created (or another process's new file taken), -1 error.
int mail_transaction_log_file_create(struct mail_transaction_log_file *file, bool reset);
int mail_transaction_log_file_lock(struct mail_transaction_log_file *file);
void mail_transaction_log_file_unlock(struct mail_transaction_log_file *file);
int mail_transaction_log_file_move_to_memory(struct mail_transaction_log_file *file);

// Marks the file corrupted on disk (indexid 0) for every process.
void mail_transaction_log_file_set_corrupted(struct mail_transaction_log_file *file,
					     const char *fmt, ...) ATTR_FORMAT(2, 3);
// The same error, but the file is only dropped by this process: for a healthy file that is
// not this index's (another indexid, a duplicate file_seq).
void mail_transaction_log_file_set_unusable(struct mail_transaction_log_file *file,
					    const char *fmt, ...) ATTR_FORMAT(2, 3);

// 1 the data from start_offset to end_offset ((uoff_t)-1: the end) is in file->buffer,
// 0 corrupted or unavailable, -1 I/O error.
int mail_transaction_log_file_map(struct mail_transaction_log_file *file,
				  uoff_t start_offset, uoff_t end_offset);
void mail_transaction_log_file_skip_to_head(struct mail_transaction_log_file *file);
// Reads the file with pread from start_offset to its end: 1, 0 unavailable, -1 error.
int mail_transaction_log_file_read_from(struct mail_transaction_log_file *file,
					uoff_t start_offset);

int mail_transaction_log_file_get_highest_modseq_at(struct mail_transaction_log_file *file,
						    uoff_t offset, uint64_t *highest_modseq_r);
// Keeps the modseq at sync_offset for lookups there after the file has grown.
void mail_transaction_log_file_remember_sync_modseq(struct mail_transaction_log_file *file);
int mail_transaction_log_file_get_modseq_next_offset(struct mail_transaction_log_file *file,
						     uint64_t modseq, uoff_t *next_offset_r);

/* Log */

// 1 found, 0 missing, -1 error.
int mail_transaction_log_find_file(struct mail_transaction_log *log, uint32_t file_seq,
				   bool nfs_flush, struct mail_transaction_log_file **file_r);
int mail_transaction_log_refresh(struct mail_transaction_log *log, bool nfs_flush);
void mail_transaction_logs_clean(struct mail_transaction_log *log);
void mail_transaction_log_views_close(struct mail_transaction_log *log);

// Puts an opened file into the log's list in file_seq order.
void mail_transaction_log_file_add_to_list(struct mail_transaction_log_file *file);

#endif
