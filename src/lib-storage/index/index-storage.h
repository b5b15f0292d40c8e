// The mailbox base of every index-backed format driver: the index mailbox that a driver's
// mailbox embeds first, the process-wide cache of open indexes, opening and closing a
// mailbox's index, status, keywords, lock-wait notices, change notification, the
// transaction wrapper over index transactions and the mailbox synchronisation slots.
// Index directory problems are recorded as critical storage errors and the mailbox falls
// back to an in-memory index; only a failing in-memory index panics.
#ifndef INDEX_STORAGE_H
#define INDEX_STORAGE_H

#include "mail-storage-private.h"
#include "mail-index-view-private.h"
#include "mail-index-transaction-private.h"
#include "mail-cache.h"

#include <ctime>

struct io;
struct timeout;
struct mail_index_view_sync_ctx;

enum mailbox_lock_notify_type {
	MAILBOX_LOCK_NOTIFY_NONE = 0,
	// the lock will not be had: the wait ends in failure
	MAILBOX_LOCK_NOTIFY_MAILBOX_ABORT,
	// a stale lock file will be overridden
	MAILBOX_LOCK_NOTIFY_MAILBOX_OVERRIDE
};

struct index_notify_file {
	struct index_notify_file *next;
	char *path;
	time_t last_stamp;
};

struct index_notify_io {
	struct index_notify_io *next;
	struct io *io;
};

struct index_mailbox {
	struct mailbox box;
	// how the mailbox is attached to its index view
	union mail_index_view_module_context view_module_ctx;

	struct mail_storage *storage;
	enum mailbox_open_flags open_flags;

	struct mail_index *index;
	struct mail_index_view *view;
	struct mail_cache *cache;
	struct mail_vfuncs *mail_vfuncs;

	uint32_t md5hdr_ext_idx;

	struct timeout *notify_to;
	struct index_notify_file *notify_files;
	struct index_notify_io *notify_ios;
	time_t notify_last_check;
	time_t notify_last_sent;

	time_t next_lock_notify;
	enum mailbox_lock_notify_type last_notify_type;

	uint32_t commit_log_file_seq;
	uoff_t commit_log_file_offset;

	const ARRAY_TYPE(keywords) *keyword_names;
	struct mail_cache_field *cache_fields;
	unsigned int mail_cache_min_mail_count;

	ARRAY_TYPE(seq_range) recent_flags;
	uint32_t recent_flags_prev_uid;
	uint32_t recent_flags_count;

	time_t sync_last_check;

	bool readonly:1;
	bool keep_recent:1;
	bool keep_locked:1;
	bool sent_diskspace_warning:1;
	bool sent_readonly_flags_warning:1;
	bool notify_pending:1;
	bool move_to_memory:1;
	bool fsync_disable:1;
};

struct index_transaction_context {
	struct mailbox_transaction_context mailbox_ctx;
	// the index transaction's own commit and rollback, saved by the driver's hook
	struct mail_index_transaction_vfuncs super;

	struct index_mailbox *ibox;
	enum mailbox_transaction_flags flags;
	// mails alive in the transaction
	int mail_ref_count;

	struct mail_index_transaction *trans;
	struct mail_index_view *trans_view;
	struct mail_cache_view *cache_view;
	struct mail_cache_transaction_ctx *cache_trans;

	// the caller's result locations, set at commit
	uint32_t *saved_uid_validity;
	uint32_t *first_saved_uid;
	uint32_t *last_saved_uid;

	bool cache_trans_failed:1;
};

struct index_mailbox_sync_context {
	struct mailbox_sync_context ctx;
	struct index_mailbox *ibox;
	// NULL when the driver's part failed
	struct mail_index_view_sync_ctx *sync_ctx;
	// messages the caller knows; lowered by each reported expunge
	uint32_t messages_count;

	ARRAY_TYPE(seq_range) flag_updates;
	ARRAY_TYPE(seq_range) hidden_updates;
	// UIDs of both for saved results, and their sequences once the view is synced
	ARRAY_TYPE(seq_range) all_flag_updates, all_flag_updates_merge;
	const ARRAY_TYPE(seq_range) *expunges;
	unsigned int flag_update_idx, hidden_update_idx, expunge_pos;

	bool failed;
};

/* Index cache and mailbox lifecycle */

// The shared index of the mailbox's index directory (an in-memory one without
// directory). prefix NULL: the index has no file names.
struct mail_index *index_storage_alloc(struct mail_storage *storage, const char *name,
				       enum mailbox_open_flags flags, const char *prefix);
void index_storage_unref(struct mail_index *index);
// Frees every cached index no mailbox refers to.
void index_storage_destroy_unrefed(void);
// The storage slot destroy of every index-backed driver.
void index_storage_destroy(struct mail_storage *storage);

// The storage class every index-backed driver starts from: it sets its name, the
// mailbox_is_file flag and its own vfuncs over this copy.
inline constexpr struct mail_storage index_storage_class_template = {
	.name = NULL,
	.mailbox_is_file = false,
	.v = {
		.class_init = NULL,
		.class_deinit = NULL,
		.alloc = NULL,
		.create = NULL,
		.destroy = index_storage_destroy,
		.autodetect = NULL,
		.mailbox_open = NULL,
		.mailbox_create = NULL,
	},
	.pool = NULL,
	.error_string = NULL,
	.error = MAIL_ERROR_NONE,
	.storage_class = NULL,
	.ns = NULL,
	.list = NULL,
	.flags = (enum mail_storage_flags)0,
	.lock_method = FILE_LOCK_METHOD_FCNTL,
	.keyword_max_len = 0,
	.callbacks = NULL,
	.callback_context = NULL,
	.module_contexts = {},
};

// The class-setup steps every driver shares. A driver's storage object of size bytes
// (its struct mail_storage first) as a copy of storage_class in a new allocate-only
// pool named pool_name.
struct mail_storage *index_storage_alloc_class(const struct mail_storage *storage_class,
					       const char *pool_name, size_t size);
// Allocates the list of layout as storage->list and copies its own operations into
// super, for the hooks the driver installs over them: 0, or -1 with *error_r set.
int index_storage_list_alloc(struct mail_storage *storage, const char *layout,
			     struct mailbox_list_vfuncs *super, const char **error_r);
// Binds storage->list to the namespace once the driver's hooks are in place; the list
// flags are the storage's plus extra_flags.
void index_storage_list_init(struct mail_storage *storage, struct mailbox_list_settings *set,
			     enum mailbox_list_flags extra_flags);
// Removes one entry fname (at path) of a mailbox directory being emptied: 1 removed, 0 left
// in place (a child mailbox's directory, or an entry gone meanwhile), -1 with the error set
// on the list.
typedef int index_storage_delete_entry_t(struct mailbox_list *list, const char *path,
					 const char *fname);
// The entry remover of drivers whose directories hold only files of their own: unlinks;
// EISDIR, EPERM and ENOENT leave the entry, other failures are "unlink(%s) failed: %m".
int index_storage_unlink_entry(struct mailbox_list *list, const char *path, const char *fname);
// Empties the mailbox directory path with delete_entry on every entry but "." and ".." (an
// entry's failure is recorded and the others are still removed), then removes path itself.
// 1 removed, or something in it was and it keeps only what was left in place; 0 path does
// not exist; -1 with the error set on the list: "Directory %s isn't empty, can't delete it."
// (name) when nothing could be removed, or a failed readdir.
int index_storage_delete_nonrecursive(struct mailbox_list *list, const char *path,
				      const char *name, index_storage_delete_entry_t *delete_entry);
// Removes a mailbox's directory path (name for the texts) once what it held of its own is
// gone: 0; ENOTEMPTY is success when removed_something (child mailboxes stay), else
// "Directory %s isn't empty, can't delete it."; a missing path is "Mailbox doesn't exist: %s";
// other failures the error from errno or "rmdir() failed for %s: %m". -1 with the error set.
int index_storage_delete_mailbox_dir(struct mailbox_list *list, const char *path,
				     const char *name, bool removed_something);

// A driver's mailbox object of size bytes (its struct index_mailbox first) as a copy of
// box_class in a new allocate-only pool named pool_name, with its storage, index and
// mail operations set.
struct index_mailbox *index_storage_mailbox_alloc(const struct mailbox *box_class,
						  const char *pool_name, size_t size,
						  struct mail_storage *storage,
						  struct mail_index *index,
						  struct mail_vfuncs *mail_vfuncs);

// After the driver has copied its template and set storage, index and mail_vfuncs.
void index_storage_mailbox_init(struct index_mailbox *ibox, const char *name,
				enum mailbox_open_flags flags, bool move_to_memory);
// Opens the index now; the mailbox must not be open yet.
void index_storage_mailbox_open(struct index_mailbox *ibox);
// 0 always.
int index_storage_mailbox_close(struct mailbox *box);

// The index mailbox attached to an index view, NULL for views of no mailbox.
struct index_mailbox *index_mailbox_get_from_view(struct mail_index_view *view);
// Forgets the cache decisions read from the environment, so that the next index
// opening reads them again.
void index_storage_cache_fields_reset(void);

// Records the index's error on the storage as an internal error.
void mail_storage_set_index_error(struct index_mailbox *ibox);

/* Mailbox slots */

bool index_storage_is_readonly(struct mailbox *box);
bool index_storage_allow_new_keywords(struct mailbox *box);
bool index_storage_is_inconsistent(struct mailbox *box);
int index_storage_mailbox_enable(struct mailbox *box, enum mailbox_feature feature);
void index_storage_get_status(struct mailbox *box, enum mailbox_status_items items,
			      struct mailbox_status *status_r);

void index_storage_get_seq_range(struct mailbox *box, uint32_t uid1, uint32_t uid2,
				 uint32_t *seq1_r, uint32_t *seq2_r);
void index_storage_get_uid_range(struct mailbox *box, const ARRAY_TYPE(seq_range) *seqs,
				 ARRAY_TYPE(seq_range) *uids);
bool index_storage_get_expunged_uids(struct mailbox *box, uint64_t modseq,
				     const ARRAY_TYPE(seq_range) *uids,
				     ARRAY_TYPE(seq_range) *expunged_uids);

bool index_keyword_is_valid(struct mailbox *box, const char *keyword, const char **error_r);
int index_keywords_create(struct mailbox *box, const char *const keywords[],
			  struct mail_keywords **keywords_r, bool skip_invalid);
void index_keywords_free(struct mail_keywords *keywords);

/* Lock-wait notices and change notification */

void index_storage_lock_notify(struct index_mailbox *ibox,
			       enum mailbox_lock_notify_type notify_type,
			       unsigned int secs_left);
void index_storage_lock_notify_reset(struct index_mailbox *ibox);

void index_mailbox_check_add(struct index_mailbox *ibox, const char *path);
void index_mailbox_check_remove_all(struct index_mailbox *ibox);

/* Saving and transactions */

// Frees the envelope sender and GUID texts of a save context.
void index_save_context_free(struct mail_save_context *ctx);

struct mailbox_transaction_context *
index_transaction_begin(struct mailbox *box, enum mailbox_transaction_flags flags);
int index_transaction_commit(struct mailbox_transaction_context *t,
			     uint32_t *uid_validity_r, uint32_t *first_saved_uid_r,
			     uint32_t *last_saved_uid_r);
void index_transaction_rollback(struct mailbox_transaction_context *t);
void index_transaction_set_max_modseq(struct mailbox_transaction_context *t,
				      uint64_t max_modseq, ARRAY_TYPE(seq_range) *seqs);

// For the drivers' transaction hooks and their commit and rollback wrappers: attach
// saves the index transaction's operations in super and attaches t to it, init
// (after attach) opens the updated view and the cache transaction.
struct index_transaction_context *
index_transaction_get_context(struct mail_index_transaction *trans);
void index_transaction_attach(struct index_transaction_context *t,
			      struct mail_index_transaction *trans);
void index_transaction_init(struct index_transaction_context *t,
			    struct index_mailbox *ibox);
int index_transaction_finish_commit(struct index_transaction_context *t,
				    uint32_t *log_file_seq_r, uoff_t *log_file_offset_r);
void index_transaction_finish_rollback(struct index_transaction_context *t);
// What a commit reports of its saves: the UID validity and count UIDs from first_uid on
// (none: 0 and 0), for the caller that asked.
void index_transaction_set_saved_uids(struct index_transaction_context *t,
				      uint32_t uid_validity, uint32_t first_uid,
				      unsigned int count);

// A driver's link in hook_mail_index_transaction_created. Every index transaction of a
// mailbox of the storage named storage_name gets a zeroed driver context of context_size
// bytes (its struct index_transaction_context first), with commit and rollback in place of
// the transaction's own. created is the driver's function in the chain, which calls
// index_transaction_hook_created; next is the function it was chained in front of.
struct index_transaction_hook {
	const char *storage_name;
	size_t context_size;
	int (*commit)(struct mail_index_transaction *t, uint32_t *log_file_seq_r,
		      uoff_t *log_file_offset_r);
	void (*rollback)(struct mail_index_transaction *t);
	void (*created)(struct mail_index_transaction *t);
	void (*next)(struct mail_index_transaction *t);
};
// At class initialisation; removing requires that the hook is still first in the chain.
void index_transaction_hook_install(struct index_transaction_hook *hook);
void index_transaction_hook_remove(struct index_transaction_hook *hook);
void index_transaction_hook_created(const struct index_transaction_hook *hook,
				    struct mail_index_transaction *t);

/* Synchronisation */

// Called at the end of every driver's sync_init; failed: the driver's part failed.
struct mailbox_sync_context *
index_mailbox_sync_init(struct mailbox *box, enum mailbox_sync_flags flags, bool failed);
bool index_mailbox_sync_next(struct mailbox_sync_context *ctx,
			     struct mailbox_sync_rec *sync_rec_r);
int index_mailbox_sync_deinit(struct mailbox_sync_context *ctx,
			      enum mailbox_status_items status_items,
			      struct mailbox_status *status_r);
// Saved results kept up to date: the changed messages are remembered by UID at the
// start of a sync, and re-evaluated with the new messages at its end.
void index_sync_search_results_uidify(struct index_mailbox_sync_context *ctx);
void index_sync_search_results_update(struct index_mailbox_sync_context *ctx);

bool index_mailbox_want_full_sync(struct index_mailbox *ibox, enum mailbox_sync_flags flags);
void index_mailbox_set_recent_uid(struct index_mailbox *ibox, uint32_t uid);
void index_mailbox_set_recent_seq(struct index_mailbox *ibox, struct mail_index_view *view,
				  uint32_t seq1, uint32_t seq2);
bool index_mailbox_is_recent(struct index_mailbox *ibox, uint32_t uid);
unsigned int index_mailbox_get_recent_count(struct index_mailbox *ibox);
void index_mailbox_reset_uidvalidity(struct index_mailbox *ibox);

enum mailbox_sync_type index_sync_type_convert(enum mail_index_sync_type type);
bool index_keyword_array_cmp(const ARRAY_TYPE(keyword_indexes) *k1,
			     const ARRAY_TYPE(keyword_indexes) *k2);

#endif
