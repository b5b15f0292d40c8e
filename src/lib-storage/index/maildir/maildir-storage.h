// The maildir storage driver: the storage and mailbox objects, the on-disk names of a
// maildir's control files, the "maildir" index header extension and the helpers the
// driver's modules share (finding a message's file, repairing vanished directories,
// new UIDVALIDITY values). Failures are recorded on the storage; see each prototype.
#ifndef MAILDIR_STORAGE_H
#define MAILDIR_STORAGE_H

#include "index-storage.h"
#include "mailbox-list-private.h"

#include <cerrno>

#define MAILDIR_STORAGE_NAME "maildir"
#define MAILDIR_INDEX_PREFIX "pelmora.index"
#define MAILDIR_UIDLIST_NAME "pelmora-uidlist"
#define MAILDIR_KEYWORDS_NAME "pelmora-keywords"
#define MAILDIR_SHARED_FNAME "pelmora-shared"
#define MAILDIR_UIDVALIDITY_FNAME "pelmora-uidvalidity"
#define MAILDIR_TRASH_DIR_NAME "PELMORA-TRASHED"
#define MAILDIR_SUBFOLDER_FILENAME "maildirfolder"

// the information part that starts a file name's flags
#define MAILDIR_INFO_SEP ':'
#define MAILDIR_FLAGS_SEP ','
#define MAILDIR_EXTRA_SEP ','
#define MAILDIR_INFO_SEP_S ":"
#define MAILDIR_FLAGS_FULL_SEP ":2,"

// how often a held UID list lock is touched with MAILBOX_OPEN_KEEP_LOCKED
#define MAILDIR_LOCK_TOUCH_MSECS (10 * 1000)
// tmp/ files older than this are deleted; tmp/ is scanned at most this often
#define MAILDIR_TMP_DELETE_SECS (36 * 60 * 60)
#define MAILDIR_TMP_SCAN_SECS (8 * 60 * 60)
// every loop that repairs a vanished file or directory gives up after this many retries
#define MAILDIR_DELETE_RETRY_COUNT 3
// maildir_file_do() retries while a message's file keeps moving
#define MAILDIR_RESYNC_RETRY_COUNT 10

// out of disk space or over quota
#define MAILDIR_ERRNO_NOSPACE(e) ((e) == ENOSPC || (e) == EDQUOT)

struct maildir_storage {
	struct mail_storage storage;
	// the list driver's own operations, for the hooks installed over them
	union mailbox_list_module_context list_module_ctx;

	const char *temp_prefix;
	// id of the "maildir" extension of the mailbox list index; (uint32_t)-1 until registered
	uint32_t maildir_list_ext_id;

	bool copy_with_hardlinks:1;
	bool copy_preserve_filename:1;
	bool stat_dirs:1;
};

// The index header extension "maildir": 36 bytes, host byte order.
struct maildir_index_header {
	uint32_t new_check_time, new_mtime, new_mtime_nsecs;
	uint32_t cur_check_time, cur_mtime, cur_mtime_nsecs;
	uint32_t uidlist_mtime, uidlist_mtime_nsecs, uidlist_size;
};
static_assert(sizeof(struct maildir_index_header) == 36);

// The index header extension "maildir-uidlist" (host byte order): the UID list file as the
// save that committed with it left it. Every record before offset is in the index, which
// then held head_count messages up to last_uid, the UID of the record that ends at offset;
// so the next save reads only what was appended since.
struct maildir_uidlist_position {
	uint64_t dev, ino;
	uint64_t offset;
	uint32_t uid_validity, last_uid;
	uint32_t head_count, unused;
};
static_assert(sizeof(struct maildir_uidlist_position) == 40);

// The per-mailbox record of the mailbox list index's "maildir" extension.
struct maildir_list_index_record {
	uint32_t new_mtime, cur_mtime;
};
static_assert(sizeof(struct maildir_list_index_record) == 8);

struct maildir_mailbox {
	struct index_mailbox ibox;
	struct maildir_storage *storage;

	const char *path;
	// keeps the UID list lock fresh with MAILBOX_OPEN_KEEP_LOCKED; NULL otherwise
	struct timeout *keep_lock_to;

	struct maildir_uidlist *uidlist;
	struct maildir_keywords *keywords;

	// this process's copy of the "maildir" index header
	struct maildir_index_header maildir_hdr;
	uint32_t maildir_ext_id, uidlist_ext_id;

	// set while the driver commits an index synchronisation
	bool syncing_commit:1;
};

struct maildir_save_context;

struct maildir_transaction_context {
	struct index_transaction_context ictx;
	union mailbox_transaction_module_context module_ctx;
	// NULL until the first save or copy
	struct maildir_save_context *save_ctx;
};

extern struct mail_storage maildir_storage;
extern struct mail_vfuncs maildir_mail_vfuncs;

// Runs callback(mbox, path, context) on the file of message uid; the callback answers 1
// done, 0 file not found, negative error. The callback's result, 0 when the message has
// no file any more, -1 on error.
typedef int maildir_file_do_func(struct maildir_mailbox *mbox, const char *path, void *context);
int maildir_file_do(struct maildir_mailbox *mbox, uint32_t uid,
		    maildir_file_do_func *callback, void *context);

// After a path under the mailbox turned out to be missing: TRUE when the caller must give
// up (the mailbox was deleted or an error was recorded), FALSE when the missing
// directories were recreated and the caller may retry.
bool maildir_set_deleted(struct maildir_mailbox *mbox);
// A new UIDVALIDITY from the root's UID validity file.
uint32_t maildir_get_uidvalidity_next(struct mail_storage *storage);
// TRUE for "cur", "new" and "tmp".
bool maildir_is_internal_name(const char *name);

// Synchronises the directory so that message uid can be found: 0, or -1 on error.
int maildir_storage_sync_force(struct maildir_mailbox *mbox, uint32_t uid);

void maildir_class_init(void);
void maildir_class_deinit(void);

#endif
