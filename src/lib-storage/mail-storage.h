// The public storage interface: storage classes and their creation from mail
// locations, mailboxes, transactions, mails, saving, searching and synchronising.
// Every operation goes through a facade function that clears caller pointers and
// checks arguments; failures are -1 / NULL / false with the error kept on the
// storage (mail_storage_get_last_error); contract violations panic.
#ifndef MAIL_STORAGE_H
#define MAIL_STORAGE_H

#include "lib.h"
#include "array.h"
#include "seq-range-array.h"
#include "file-lock.h"
#include "mail-error.h"
#include "mail-flags.h"

#include <ctime>
#include <type_traits>

struct istream;
struct message_part;
struct message_size;
struct mail_namespace;
struct mailbox_list;
struct mail_search_args;
struct mail_search_result;
// owned by the mail index
struct mail_keywords;
union array__keyword_indexes;

// For enumerations with the fixed type unsigned int (the complement's braces insist),
// so that every bit pattern is a value of the type.
#define MAIL_STORAGE_FLAG_OPS(E) \
	constexpr E operator|(E a, E b) { return (E)((unsigned int)a | (unsigned int)b); } \
	constexpr E &operator|=(E &a, E b) { return a = a | b; } \
	constexpr E operator&(E a, E b) { return (E)((unsigned int)a & (unsigned int)b); } \
	constexpr E &operator&=(E &a, E b) { return a = a & b; } \
	constexpr E operator~(E a) { return std::type_identity_t<E>{~(unsigned int)a}; }

// fixed type: the list headers declare it ahead
enum mail_storage_flags : unsigned int {
	MAIL_STORAGE_FLAG_DEBUG = 0x1,
	MAIL_STORAGE_FLAG_FULL_FS_ACCESS = 0x2,
	MAIL_STORAGE_FLAG_MMAP_DISABLE = 0x4,
	MAIL_STORAGE_FLAG_MMAP_NO_WRITE = 0x8,
	MAIL_STORAGE_FLAG_KEEP_HEADER_MD5 = 0x10,
	MAIL_STORAGE_FLAG_SAVE_CRLF = 0x40,
	MAIL_STORAGE_FLAG_NO_AUTODETECTION = 0x100,
	MAIL_STORAGE_FLAG_NO_AUTOCREATE = 0x200,
	MAIL_STORAGE_FLAG_DOTLOCK_USE_EXCL = 0x400,
	MAIL_STORAGE_FLAG_NFS_FLUSH_STORAGE = 0x800,
	MAIL_STORAGE_FLAG_NFS_FLUSH_INDEX = 0x1000,
	MAIL_STORAGE_FLAG_FSYNC_DISABLE = 0x2000
};
MAIL_STORAGE_FLAG_OPS(enum mail_storage_flags)

enum mailbox_open_flags : unsigned int {
	MAILBOX_OPEN_READONLY = 1,
	MAILBOX_OPEN_SAVEONLY = 2,
	MAILBOX_OPEN_FAST = 4,
	MAILBOX_OPEN_KEEP_RECENT = 8,
	MAILBOX_OPEN_NO_INDEX_FILES = 16,
	MAILBOX_OPEN_KEEP_LOCKED = 32,
	MAILBOX_OPEN_POP3_SESSION = 64
};
MAIL_STORAGE_FLAG_OPS(enum mailbox_open_flags)

enum mailbox_feature : unsigned int {
	MAILBOX_FEATURE_CONDSTORE = 1,
	MAILBOX_FEATURE_QRESYNC = 2
};
MAIL_STORAGE_FLAG_OPS(enum mailbox_feature)

enum mailbox_status_items : unsigned int {
	STATUS_MESSAGES = 1,
	STATUS_RECENT = 2,
	STATUS_UIDNEXT = 4,
	STATUS_UIDVALIDITY = 8,
	STATUS_UNSEEN = 16,
	STATUS_FIRST_UNSEEN_SEQ = 32,
	STATUS_KEYWORDS = 64,
	STATUS_HIGHESTMODSEQ = 128
};
MAIL_STORAGE_FLAG_OPS(enum mailbox_status_items)

enum mailbox_sync_flags : unsigned int {
	MAILBOX_SYNC_FLAG_FULL_READ = 1,
	MAILBOX_SYNC_FLAG_FULL_WRITE = 2,
	MAILBOX_SYNC_FLAG_FAST = 4,
	MAILBOX_SYNC_FLAG_NO_EXPUNGES = 8,
	MAILBOX_SYNC_AUTO_STOP = 32,
	MAILBOX_SYNC_FLAG_FIX_INCONSISTENT = 64,
	MAILBOX_SYNC_FLAG_EXPUNGE = 128
};
MAIL_STORAGE_FLAG_OPS(enum mailbox_sync_flags)

enum mailbox_sync_type : unsigned int {
	MAILBOX_SYNC_TYPE_EXPUNGE = 1,
	MAILBOX_SYNC_TYPE_FLAGS = 2,
	MAILBOX_SYNC_TYPE_MODSEQ = 4
};
MAIL_STORAGE_FLAG_OPS(enum mailbox_sync_type)

enum mailbox_transaction_flags : unsigned int {
	MAILBOX_TRANSACTION_FLAG_HIDE = 1,
	MAILBOX_TRANSACTION_FLAG_EXTERNAL = 2,
	MAILBOX_TRANSACTION_FLAG_ASSIGN_UIDS = 4,
	MAILBOX_TRANSACTION_FLAG_REFRESH = 8
};
MAIL_STORAGE_FLAG_OPS(enum mailbox_transaction_flags)

enum mail_fetch_field : unsigned int {
	MAIL_FETCH_FLAGS = 1,
	MAIL_FETCH_MESSAGE_PARTS = 2,
	MAIL_FETCH_STREAM_HEADER = 4,
	MAIL_FETCH_STREAM_BODY = 8,
	MAIL_FETCH_DATE = 16,
	MAIL_FETCH_RECEIVED_DATE = 32,
	MAIL_FETCH_SAVE_DATE = 64,
	MAIL_FETCH_PHYSICAL_SIZE = 128,
	MAIL_FETCH_VIRTUAL_SIZE = 256,
	MAIL_FETCH_NUL_STATE = 512,
	MAIL_FETCH_IMAP_BODY = 4096,
	MAIL_FETCH_IMAP_BODYSTRUCTURE = 8192,
	MAIL_FETCH_IMAP_ENVELOPE = 16384,
	MAIL_FETCH_FROM_ENVELOPE = 32768,
	MAIL_FETCH_HEADER_MD5 = 65536,
	MAIL_FETCH_UIDL_FILE_NAME = 131072,
	MAIL_FETCH_UIDL_BACKEND = 262144,
	MAIL_FETCH_MAILBOX_NAME = 524288,
	MAIL_FETCH_SEARCH_SCORE = 1048576,
	MAIL_FETCH_GUID = 2097152
};
MAIL_STORAGE_FLAG_OPS(enum mail_fetch_field)

enum mail_sort_type : unsigned int {
	// ends a sort program
	MAIL_SORT_END = 0,
	MAIL_SORT_ARRIVAL = 1,
	MAIL_SORT_CC = 2,
	MAIL_SORT_DATE = 4,
	MAIL_SORT_FROM = 8,
	MAIL_SORT_SIZE = 16,
	MAIL_SORT_SUBJECT = 32,
	MAIL_SORT_TO = 64,
	MAIL_SORT_SEARCH_SCORE = 128,
	MAIL_SORT_MASK = 4095,
	MAIL_SORT_FLAG_REVERSE = 4096
};
MAIL_STORAGE_FLAG_OPS(enum mail_sort_type)

enum mailbox_search_result_flags : unsigned int {
	// kept up to date as messages change; holds a reference to the arguments
	MAILBOX_SEARCH_RESULT_FLAG_UPDATE = 1,
	// added and removed UIDs are queued for the owner
	MAILBOX_SEARCH_RESULT_FLAG_QUEUE_SYNC = 2
};
MAIL_STORAGE_FLAG_OPS(enum mailbox_search_result_flags)

ARRAY_DEFINE_TYPE(keywords, const char *);
ARRAY_DEFINE_TYPE(mail_search_result, struct mail_search_result *);

struct mail_storage;
struct mailbox;
struct mailbox_transaction_context;
struct mail_save_context;
struct mail_search_context;
struct mailbox_sync_context;

struct mailbox_status {
	uint32_t messages;
	uint32_t recent;
	uint32_t unseen;
	uint32_t uidvalidity;
	uint32_t uidnext;
	uint32_t first_unseen_seq;
	uint64_t highest_modseq;
	const ARRAY_TYPE(keywords) *keywords;
	bool sync_delayed_expunges:1;
	bool nonpermanent_modseqs:1;
};

struct mailbox_sync_rec {
	uint32_t seq1, seq2;
	enum mailbox_sync_type type;
};

struct mailbox_header_lookup_ctx {
	struct mailbox *box;
	// NULL-terminated
	const char *const *headers;
};

struct mail {
	struct mailbox *box;
	struct mailbox_transaction_context *transaction;
	uint32_t seq, uid;
	bool expunged:1;
	bool has_nuls:1;
	bool has_no_nuls:1;
};

struct mail_storage_callbacks {
	void (*notify_ok)(struct mailbox *box, const char *text, void *context);
	void (*notify_no)(struct mailbox *box, const char *text, void *context);
};

typedef void mailbox_notify_callback_t(struct mailbox *box, void *context);

// Registry and storage lifecycle.
void mail_storage_init(void);
void mail_storage_deinit(void);

void mail_storage_class_register(struct mail_storage *storage_class);
void mail_storage_class_unregister(struct mail_storage *storage_class);
struct mail_storage *mail_storage_find_class(const char *name);

// driver NULL: a "word:" prefix of data names it, else autodetection.
int mail_storage_create(struct mail_namespace *ns, const char *driver,
			const char *data, enum mail_storage_flags flags,
			enum file_lock_method lock_method, const char **error_r);
void mail_storage_destroy(struct mail_storage **storage);

// The storage settings from the environment; bad settings are fatal.
void mail_storage_parse_env(enum mail_storage_flags *flags_r,
			    enum file_lock_method *lock_method_r);

struct mailbox_list *mail_storage_get_list(const struct mail_storage *storage);
struct mail_namespace *mail_storage_get_namespace(const struct mail_storage *storage);
char mail_storage_get_hierarchy_sep(const struct mail_storage *storage);
void mail_storage_set_callbacks(struct mail_storage *storage,
				struct mail_storage_callbacks *callbacks,
				void *context);

// The empty name is the root. "" from the index dir means indexes in memory.
const char *mail_storage_get_mailbox_path(struct mail_storage *storage,
					  const char *name, bool *is_file_r);
const char *mail_storage_get_mailbox_control_dir(struct mail_storage *storage,
						 const char *name);
const char *mail_storage_get_mailbox_index_dir(struct mail_storage *storage,
					       const char *name);

// directory: only a directory that can hold children.
int mail_storage_mailbox_create(struct mail_storage *storage, const char *name,
				bool directory);

// Errors.
void mail_storage_clear_error(struct mail_storage *storage);
void mail_storage_set_error(struct mail_storage *storage,
			    enum mail_error error, const char *string);
void mail_storage_set_internal_error(struct mail_storage *storage);
// Logs the details, leaves the generic internal-error text for the caller.
void mail_storage_set_critical(struct mail_storage *storage, const char *fmt, ...)
	ATTR_FORMAT(2, 3);
const char *mail_storage_get_last_error(struct mail_storage *storage,
					enum mail_error *error_r);
// false (nothing set) when errno has no user-facing meaning, or with DEBUG
// for anything but not-found: the caller then reports it as critical.
bool mail_storage_set_error_from_errno(struct mail_storage *storage);

// Mailboxes. input: the only message of a stream-backed mailbox, or NULL.
struct mailbox *mailbox_open(struct mail_storage *storage, const char *name,
			     struct istream *input, enum mailbox_open_flags flags);
// Panics while transactions are open.
int mailbox_close(struct mailbox **box);

struct mail_storage *mailbox_get_storage(const struct mailbox *box);
const char *mailbox_get_name(const struct mailbox *box);
bool mailbox_is_readonly(struct mailbox *box);
bool mailbox_allow_new_keywords(struct mailbox *box);
int mailbox_enable(struct mailbox *box, enum mailbox_feature features);
enum mailbox_feature mailbox_get_enabled_features(struct mailbox *box);
bool mailbox_is_inconsistent(struct mailbox *box);
void mailbox_set_deleted(struct mailbox *box);

void mailbox_get_status(struct mailbox *box, enum mailbox_status_items items,
			struct mailbox_status *status_r);

struct mailbox_sync_context *
mailbox_sync_init(struct mailbox *box, enum mailbox_sync_flags flags);
bool mailbox_sync_next(struct mailbox_sync_context *ctx,
		       struct mailbox_sync_rec *sync_rec_r);
int mailbox_sync_deinit(struct mailbox_sync_context **ctx,
			enum mailbox_status_items status_items,
			struct mailbox_status *status_r);
// A whole synchronisation; the changes themselves are not read.
int mailbox_sync(struct mailbox *box, enum mailbox_sync_flags flags,
		 enum mailbox_status_items status_items,
		 struct mailbox_status *status_r);

void mailbox_notify_changes(struct mailbox *box, unsigned int min_interval,
			    mailbox_notify_callback_t *callback, void *context);
void mailbox_notify_changes_stop(struct mailbox *box);

struct mailbox_transaction_context *
mailbox_transaction_begin(struct mailbox *box, enum mailbox_transaction_flags flags);
int mailbox_transaction_commit(struct mailbox_transaction_context **t);
int mailbox_transaction_commit_get_uids(struct mailbox_transaction_context **t,
					uint32_t *uid_validity_r,
					uint32_t *first_saved_uid_r,
					uint32_t *last_saved_uid_r);
void mailbox_transaction_rollback(struct mailbox_transaction_context **t);
unsigned int mailbox_transaction_get_count(const struct mailbox *box);
struct mailbox *mailbox_transaction_get_mailbox(const struct mailbox_transaction_context *t);
void mailbox_transaction_set_max_modseq(struct mailbox_transaction_context *t,
					uint64_t max_modseq,
					ARRAY_TYPE(seq_range) *seqs);

// names NULL: an empty set. 0, or -1 for an invalid name.
int mailbox_keywords_create(struct mailbox *box, const char *const keywords[],
			    struct mail_keywords **keywords_r);
// Invalid names are dropped; never fails.
struct mail_keywords *
mailbox_keywords_create_valid(struct mailbox *box, const char *const keywords[]);
void mailbox_keywords_free(struct mailbox *box, struct mail_keywords **keywords);
bool mailbox_keyword_is_valid(struct mailbox *box, const char *keyword,
			      const char **error_r);

void mailbox_get_seq_range(struct mailbox *box, uint32_t uid1, uint32_t uid2,
			   uint32_t *seq1_r, uint32_t *seq2_r);
void mailbox_get_uid_range(struct mailbox *box, const ARRAY_TYPE(seq_range) *seqs,
			   ARRAY_TYPE(seq_range) *uids);
bool mailbox_get_expunged_uids(struct mailbox *box, uint64_t modseq,
			       const ARRAY_TYPE(seq_range) *uids,
			       ARRAY_TYPE(seq_range) *expunged_uids);

struct mailbox_header_lookup_ctx *
mailbox_header_lookup_init(struct mailbox *box, const char *const headers[]);
void mailbox_header_lookup_ref(struct mailbox_header_lookup_ctx *ctx);
void mailbox_header_lookup_unref(struct mailbox_header_lookup_ctx **ctx);

// Searching. sort_program ends with MAIL_SORT_END, or is NULL.
struct mail_search_context *
mailbox_search_init(struct mailbox_transaction_context *t,
		    struct mail_search_args *args,
		    const enum mail_sort_type *sort_program);
int mailbox_search_deinit(struct mail_search_context **ctx);
// 1 match, 0 none (*tryagain_r: only paused), -1 failure.
int mailbox_search_next_nonblock(struct mail_search_context *ctx,
				 struct mail *mail, bool *tryagain_r);
int mailbox_search_next(struct mail_search_context *ctx, struct mail *mail);
// A whole search into a new saved result. 0, or -1 (no result).
int mailbox_search_result_build(struct mailbox_transaction_context *t,
				struct mail_search_args *args,
				enum mailbox_search_result_flags flags,
				struct mail_search_result **result_r);

// Saving.
struct mail_save_context *mailbox_save_alloc(struct mailbox_transaction_context *t);
void mailbox_save_set_flags(struct mail_save_context *ctx, enum mail_flags flags,
			    struct mail_keywords *keywords);
void mailbox_save_set_received_date(struct mail_save_context *ctx,
				    time_t received_date, int timezone_offset);
void mailbox_save_set_dest_mail(struct mail_save_context *ctx, struct mail *mail);
void mailbox_save_set_from_envelope(struct mail_save_context *ctx,
				    const char *envelope);
// guid must not be empty.
void mailbox_save_set_guid(struct mail_save_context *ctx, const char *guid);
// On failure the save is cancelled and *ctx cleared.
int mailbox_save_begin(struct mail_save_context **ctx, struct istream *input);
int mailbox_save_continue(struct mail_save_context *ctx);
int mailbox_save_finish(struct mail_save_context **ctx);
void mailbox_save_cancel(struct mail_save_context **ctx);

int mailbox_copy(struct mailbox_transaction_context *t, struct mail *mail,
		 enum mail_flags flags, struct mail_keywords *keywords,
		 struct mail *dest_mail);

// Mails.
struct mail *mail_alloc(struct mailbox_transaction_context *t,
			enum mail_fetch_field wanted_fields,
			struct mailbox_header_lookup_ctx *wanted_headers);
void mail_free(struct mail **mail);
void mail_set_seq(struct mail *mail, uint32_t seq);
// false (and the mail marked expunged) when no message has that UID.
bool mail_set_uid(struct mail *mail, uint32_t uid);
void mail_set_expunged(struct mail *mail);

enum mail_flags mail_get_flags(struct mail *mail);
const char *const *mail_get_keywords(struct mail *mail);
const ARRAY_TYPE(keyword_indexes) *mail_get_keyword_indexes(struct mail *mail);
uint64_t mail_get_modseq(struct mail *mail);
int mail_get_parts(struct mail *mail, const struct message_part **parts_r);
// timezone_r may be NULL.
int mail_get_date(struct mail *mail, time_t *date_r, int *timezone_r);
int mail_get_received_date(struct mail *mail, time_t *date_r);
int mail_get_save_date(struct mail *mail, time_t *date_r);
int mail_get_virtual_size(struct mail *mail, uoff_t *size_r);
int mail_get_physical_size(struct mail *mail, uoff_t *size_r);
// 1 found, 0 missing (*value_r NULL), -1 failure.
int mail_get_first_header(struct mail *mail, const char *field, const char **value_r);
int mail_get_first_header_utf8(struct mail *mail, const char *field,
			       const char **value_r);
// An empty NULL-terminated list for a missing header.
int mail_get_headers(struct mail *mail, const char *field,
		     const char *const **value_r);
int mail_get_headers_utf8(struct mail *mail, const char *field,
			  const char *const **value_r);
int mail_get_header_stream(struct mail *mail,
			   struct mailbox_header_lookup_ctx *headers,
			   struct istream **stream_r);
int mail_get_stream(struct mail *mail, struct message_size *hdr_size,
		    struct message_size *body_size, struct istream **stream_r);
// "" when the value is unknown.
int mail_get_special(struct mail *mail, enum mail_fetch_field field,
		     const char **value_r);
void mail_update_flags(struct mail *mail, enum modify_type modify_type,
		       enum mail_flags flags);
void mail_update_keywords(struct mail *mail, enum modify_type modify_type,
			  struct mail_keywords *keywords);
void mail_expunge(struct mail *mail);
void mail_set_cache_corrupted(struct mail *mail, enum mail_fetch_field field);

// A new globally unique message identifier on the data stack.
const char *mail_generate_guid_string(void);

#endif
