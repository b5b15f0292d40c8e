// The mbox storage driver: one file a mailbox, messages separated by From_ lines, index
// and control files in a hidden ".imap" directory beside the file. The storage, mailbox
// and transaction objects, the "mbox" index extension record (a message's From_ line
// offset) and the helpers the driver's modules share. Failures are recorded on the
// storage and reported as -1 (or NULL for an open); see each prototype.
#ifndef MBOX_STORAGE_H
#define MBOX_STORAGE_H

#include "index-storage.h"
#include "mailbox-list-private.h"

#include <ctime>
#include <sys/types.h>

#define MBOX_STORAGE_NAME "mbox"
#define MBOX_INDEX_PREFIX "pelmora.index"
#define MBOX_INDEX_DIR_NAME ".imap"
#define MBOX_SUBSCRIPTION_FILE_NAME ".subscriptions"
#define MBOX_READONLY_STREAM_PATH "(read-only mbox stream)"

// how often a held dot-lock is touched with MAILBOX_OPEN_KEEP_LOCKED
#define MBOX_LOCK_TOUCH_MSECS (10 * 1000)
// the reading buffer of the file stream: a large file is read in few calls, and a From_
// line longer than this is body text
#define MBOX_READ_BLOCK_SIZE (64 * 1024)

struct dotlock;
struct istream;
struct mbox_save_context;

struct mbox_storage {
	struct mail_storage storage;
	// the list driver's own operations, for the hooks installed over them
	union mailbox_list_module_context list_module_ctx;
};

struct mbox_mailbox {
	struct index_mailbox ibox;
	struct mbox_storage *storage;

	// MBOX_READONLY_STREAM_PATH for a mailbox over a caller's stream
	const char *path;

	// -1 while closed
	int mbox_fd;
	// the raw mbox stream over mbox_file_stream
	struct istream *mbox_stream;
	// the byte stream over the file, or the caller's stream
	struct istream *mbox_file_stream;
	// F_UNLCK, F_RDLCK or F_WRLCK: the file locks held now
	int mbox_lock_type;
	// of the open file, to notice that it was replaced
	dev_t mbox_dev;
	ino_t mbox_ino;
	// holders of the lock inside this process
	unsigned int mbox_excl_locks, mbox_shared_locks;
	struct dotlock *mbox_dotlock;
	// the current lock generation: even, +2 at each take and each release
	unsigned int mbox_lock_id;
	// held for the mailbox's life with MAILBOX_OPEN_KEEP_LOCKED, else 0
	unsigned int mbox_global_lock_id;
	// touches the dot-lock while the mailbox is kept locked; NULL otherwise
	struct timeout *keep_lock_to;

	// modification time and size of the file when a dirty synchronisation left it
	time_t mbox_dirty_stamp;
	uoff_t mbox_dirty_size;
	// the index extension "mbox"
	uint32_t mbox_ext_idx;

	// the file may not be written
	bool mbox_readonly:1;
	// the file is a FIFO: only appended to, never read
	bool mbox_writeonly:1;
	// opened over a caller's stream
	bool no_mbox_file:1;
	// the file does not begin with a From_ line
	bool invalid_mbox_file:1;
	// the index may not match the file: offsets must be verified
	bool mbox_sync_dirty:1;
	bool mbox_do_dirty_syncs:1;
	bool mbox_very_dirty_syncs:1;
	// keep the messages' header MD5 sums in the index
	bool mbox_save_md5:1;
	bool mbox_dotlocked:1;
	// the dot-lock was taken with the privileged group
	bool mbox_used_privileges:1;
	// an INBOX outside the root directory: dot-locking may use the privileged group
	bool mbox_privileged_locking:1;
	// a synchronisation is running
	bool syncing:1;
};

struct mbox_transaction_context {
	struct index_transaction_context ictx;
	union mailbox_transaction_module_context module_ctx;

	// NULL until the transaction saves
	struct mbox_save_context *save_ctx;
	// the lock taken on behalf of the transaction, 0 if none
	unsigned int mbox_lock_id;
	// messages were appended with UIDs assigned
	bool mails_saved:1;
};

extern struct mail_storage mbox_storage;
extern struct mail_vfuncs mbox_mail_vfuncs;

// The headers the driver maintains, hidden from readers of a message.
extern const char *const mbox_hide_headers[];
extern const unsigned int mbox_hide_headers_count;

// Records a failed system call on the storage: ENOSPC and EDQUOT as "Not enough disk
// space", anything else as a critical "<function> failed with mbox file <path>: %m".
// Always -1.
int mbox_set_syscall_error(struct mbox_mailbox *mbox, const char *function);

// Before a forced resynchronisation while the mailbox holds a read lock: releases it,
// forgetting it in the mail's transaction.
void mbox_prepare_resync(struct mail *mail);

// TRUE for names of at least five characters ending in ".lock".
bool mbox_name_is_dotlock(const char *name);

void mbox_transaction_class_init(void);
void mbox_transaction_class_deinit(void);

// Saving (appending at the end of the file under the write lock).
struct mail_save_context *mbox_save_alloc(struct mailbox_transaction_context *t);
int mbox_save_begin(struct mail_save_context *ctx, struct istream *input);
int mbox_save_continue(struct mail_save_context *ctx);
int mbox_save_finish(struct mail_save_context *ctx);
void mbox_save_cancel(struct mail_save_context *ctx);

// Called by the transaction wrapper: 0, or -1 with the storage error set.
int mbox_transaction_save_commit(struct mbox_save_context *ctx);
void mbox_transaction_save_rollback(struct mbox_save_context *ctx);

#endif
