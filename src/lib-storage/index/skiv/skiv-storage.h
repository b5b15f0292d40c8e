// The skiv storage driver: the storage and mailbox objects, the two mail index
// extensions that say where a message lives, the transaction hook that makes saves part
// of an index commit, and the prototypes the driver's modules share. Failures are
// recorded on the storage; see each prototype.
#ifndef SKIV_STORAGE_H
#define SKIV_STORAGE_H

#include "index-storage.h"
#include "mailbox-list-private.h"

#define SKIV_STORAGE_NAME "skiv"
#define SKIV_SUBSCRIPTION_FILE_NAME ".skiv-subscriptions"
#define SKIV_UIDVALIDITY_FILE_NAME ".skiv-uidvalidity"
#define SKIV_MAIL_DIR_NAME "skiv-Mails"
#define SKIV_INDEX_PREFIX "pelmora.index"

// temporary files older than this are deleted; a directory is scanned at most this often
#define SKIV_TMP_DELETE_SECS (36 * 60 * 60)
#define SKIV_TMP_SCAN_SECS (8 * 60 * 60)

#define SKIV_DEFAULT_ROTATE_MIN_SIZE (16 * 1024)
#define SKIV_DEFAULT_MAX_OPEN_FILES 64

struct skiv_index;
struct skiv_file;
struct skiv_save_context;
struct maildir_keywords;
struct maildir_keywords_sync_ctx;

struct skiv_storage {
	struct mail_storage storage;
	union mailbox_list_module_context list_module_ctx;
	// the ALT directory, NULL without one
	const char *alt_dir;
};

// The "skiv" record of a message in a multi-message or maildir file.
struct skiv_mail_index_record {
	uint32_t file_id;
	uint32_t offset;
};
static_assert(sizeof(struct skiv_mail_index_record) == 8);

// The "skiv-hdr" header.
struct skiv_index_header {
	uint32_t last_dirty_flush_stamp;
};
static_assert(sizeof(struct skiv_index_header) == 4);

struct skiv_mailbox {
	struct index_mailbox ibox;
	struct skiv_storage *storage;

	struct skiv_index *skiv_index;
	uint32_t skiv_ext_id, skiv_hdr_ext_id;
	time_t last_interactive_change;

	// present only while a rebuild reads maildir files
	struct maildir_keywords_sync_ctx *maildir_sync_keywords;

	uoff_t rotate_size, rotate_min_size;
	unsigned int rotate_days;

	// skiv_file objects with an id, least recently used first
	ARRAY(struct skiv_file *) open_files;
	unsigned int max_open_files;

	const char *path, *alt_path;
};

struct skiv_transaction_context {
	struct index_transaction_context ictx;
	union mailbox_transaction_module_context module_ctx;
	uint32_t first_saved_mail_seq;
	// NULL until the first save
	struct skiv_save_context *save_ctx;
};

extern struct mail_storage skiv_storage;
extern struct mail_vfuncs skiv_mail_vfuncs;

// The alternative path of path: NULL when the storage has no ALT directory or path is
// not below the root directory.
const char *skiv_storage_get_alt_path(struct mailbox_list *list, const char *alt_dir,
				      const char *path);

void skiv_transaction_class_init(void);
void skiv_transaction_class_deinit(void);

struct mail_save_context *skiv_save_alloc(struct mailbox_transaction_context *t);
int skiv_save_begin(struct mail_save_context *ctx, struct istream *input);
int skiv_save_continue(struct mail_save_context *ctx);
int skiv_save_finish(struct mail_save_context *ctx);
void skiv_save_cancel(struct mail_save_context *ctx);

int skiv_transaction_save_commit_pre(struct skiv_save_context *ctx);
void skiv_transaction_save_commit_post(struct skiv_save_context *ctx);
void skiv_transaction_save_rollback(struct skiv_save_context *ctx);

struct mail *skiv_mail_alloc(struct mailbox_transaction_context *t,
			     enum mail_fetch_field wanted_fields,
			     struct mailbox_header_lookup_ctx *wanted_headers);

#endif
