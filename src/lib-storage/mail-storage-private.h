// What storage drivers see of the framework: the storage, mailbox and mail records,
// their operation tables, module registers, hooks and the class registry.
// Drivers fill the tables; callers use only the facade of mail-storage.h.
#ifndef MAIL_STORAGE_PRIVATE_H
#define MAIL_STORAGE_PRIVATE_H

#include "module-context.h"
#include "mail-storage.h"
#include "mailbox-list.h"
#include "mailbox-search-result.h"
#include "mail-copy.h"

// Defines the records and operation tables through which storage formats plug into the mail layer.
// Storage, mailbox and mail each hold their table by value, so replacing an entry in one object
// leaves its siblings alone. Control goes from a storage to its mailboxes and from a mailbox to
// transactions, on which searches, saves and mails are then built. Modules attach their own data
// through the module_contexts arrays, indexed by ids from the shared registers.
struct mail_index;
struct mail_index_view;
struct mail_index_transaction;
struct mail_search_sort_program;

// Module registers: their counters hand out the module_contexts indexes.
struct mail_storage_module_register {
	// One register covers the slots of storages, mailboxes, transactions and searches, as their
	// context unions show. Mails have a register of their own.
	unsigned int id;
};
struct mail_module_register {
	unsigned int id;
};

struct mail_storage_vfuncs {
	void (*class_init)(void);
	void (*class_deinit)(void);

	// Needs no storage, so it can run before one exists. The record it returns is then handed to
	// create, which can refuse the data with an error text.
	struct mail_storage *(*alloc)(void);
	int (*create)(struct mail_storage *storage, const char *data,
		      const char **error_r);
	void (*destroy)(struct mail_storage *storage);

	// Judges the data without a storage, so registered classes can be tried before one is chosen.
	bool (*autodetect)(const char *data, enum mail_storage_flags flags);

	struct mailbox *(*mailbox_open)(struct mail_storage *storage,
					const char *name, struct istream *input,
					enum mailbox_open_flags flags);
	int (*mailbox_create)(struct mail_storage *storage, const char *name,
			      bool directory);
};

// super has room for a complete operation table, so a module can keep the previous entries and
// call on to them from its replacements. As a union, it shares its memory with reg, so only one of
// the two can be in use.
union mail_storage_module_context {
	struct mail_storage_vfuncs super;
	struct mail_storage_module_register *reg;
};
ARRAY_DEFINE_TYPE(mail_storage_module_context, union mail_storage_module_context *);

// Serves both as the description of a class, which is what the registry lists, and as one opened
// storage, whose storage_class leads back to such a description.
struct mail_storage {
	const char *name;
	bool mailbox_is_file;

	struct mail_storage_vfuncs v;
	pool_t pool;

	char *error_string;
	enum mail_error error;

	const struct mail_storage *storage_class;
	struct mail_namespace *ns;
	struct mailbox_list *list;

	enum mail_storage_flags flags;
	enum file_lock_method lock_method;
	unsigned int keyword_max_len;

	struct mail_storage_callbacks *callbacks;
	void *callback_context;

	ARRAY_TYPE(mail_storage_module_context) module_contexts;
};

struct mailbox_vfuncs {
	bool (*is_readonly)(struct mailbox *box);
	bool (*allow_new_keywords)(struct mailbox *box);
	int (*enable)(struct mailbox *box, enum mailbox_feature features);
	int (*close)(struct mailbox *box);

	// Has no return value for a failure. Callers name the items they want and should read only
	// those fields, as the search code does with STATUS_MESSAGES.
	void (*get_status)(struct mailbox *box, enum mailbox_status_items items,
			   struct mailbox_status *status_r);
	// 0 unchanged, 1 changed, -1 error
	int (*list_index_has_changed)(struct mailbox *box,
				      struct mail_index_view *list_view,
				      uint32_t seq);
	// Works on the same list record as the check above, but through a transaction, so it can write
	// where the check only gets a view.
	int (*list_index_update_sync)(struct mailbox *box,
				      struct mail_index_transaction *trans,
				      uint32_t seq);

	// Starts a run that sync_next steps through record by record until it returns false.
	// sync_deinit has to end the run in any case.
	struct mailbox_sync_context *
		(*sync_init)(struct mailbox *box, enum mailbox_sync_flags flags);
	bool (*sync_next)(struct mailbox_sync_context *ctx,
			  struct mailbox_sync_rec *sync_rec_r);
	// The place where a failed run shows, since sync_next can only say that no record is left.
	int (*sync_deinit)(struct mailbox_sync_context *ctx,
			   enum mailbox_status_items status_items,
			   struct mailbox_status *status_r);
	// uid 0 ends a synchronisation
	void (*sync_notify)(struct mailbox *box, uint32_t uid,
			    enum mailbox_sync_type sync_type);

	// Takes no callback: the function, its context and the minimum interval are found in struct
	// mailbox.
	void (*notify_changes)(struct mailbox *box);

	struct mailbox_transaction_context *
		(*transaction_begin)(struct mailbox *box,
				     enum mailbox_transaction_flags flags);
	// Commit and rollback both end the transaction, so exactly one of them is called for each.
	// Only commit can fail, and only it reports the UIDs given to saved messages.
	int (*transaction_commit)(struct mailbox_transaction_context *t,
				  uint32_t *uid_validity_r,
				  uint32_t *first_saved_uid_r,
				  uint32_t *last_saved_uid_r);
	void (*transaction_rollback)(struct mailbox_transaction_context *t);
	void (*transaction_set_max_modseq)(struct mailbox_transaction_context *t,
					   uint64_t max_modseq,
					   ARRAY_TYPE(seq_range) *seqs);

	// skip_invalid chooses between leaving out names that are not valid and failing because of
	// them.
	int (*keywords_create)(struct mailbox *box, const char *const keywords[],
			       struct mail_keywords **keywords_r, bool skip_invalid);
	// Gets the set alone, while the facade's mailbox_keywords_free also takes the mailbox, through
	// which this table is reached. The mailbox therefore has to outlive its keyword sets.
	void (*keywords_free)(struct mail_keywords *keywords);
	bool (*keyword_is_valid)(struct mailbox *box, const char *keyword,
				 const char **error_r);

	// Both results have to be 0 when no message lies in the UID range, because the UID set
	// conversion in the search code uses that to drop the range.
	void (*get_seq_range)(struct mailbox *box, uint32_t uid1, uint32_t uid2,
			      uint32_t *seq1_r, uint32_t *seq2_r);
	// The search code passes an emptied array and copies the UIDs out of it afterwards.
	void (*get_uid_range)(struct mailbox *box, const ARRAY_TYPE(seq_range) *seqs,
			      ARRAY_TYPE(seq_range) *uids);
	bool (*get_expunged_uids)(struct mailbox *box, uint64_t modseq,
				  const ARRAY_TYPE(seq_range) *uids,
				  ARRAY_TYPE(seq_range) *expunged_uids);

	struct mail *(*mail_alloc)(struct mailbox_transaction_context *t,
				   enum mail_fetch_field wanted_fields,
				   struct mailbox_header_lookup_ctx *wanted_headers);

	struct mailbox_header_lookup_ctx *
		(*header_lookup_init)(struct mailbox *box, const char *const headers[]);
	void (*header_lookup_ref)(struct mailbox_header_lookup_ctx *ctx);
	void (*header_lookup_unref)(struct mailbox_header_lookup_ctx *ctx);

	struct mail_search_context *
		(*search_init)(struct mailbox_transaction_context *t,
			       struct mail_search_args *args,
			       const enum mail_sort_type *sort_program);
	int (*search_deinit)(struct mail_search_context *ctx);
	// tryagain_r tells a pause from the real end: when no mail is delivered, the caller has to
	// look at it before giving up.
	int (*search_next_nonblock)(struct mail_search_context *ctx,
				    struct mail *mail, bool *tryagain_r);
	// Has only the context to work with, so the next sequence number travels in its seq field.
	bool (*search_next_update_seq)(struct mail_search_context *ctx);

	// A save runs from save_alloc through save_begin and repeated save_continue calls to
	// save_finish, or to save_cancel to give it up. Flags, keywords and dates are set in the
	// context before save_begin.
	struct mail_save_context *(*save_alloc)(struct mailbox_transaction_context *t);
	int (*save_begin)(struct mail_save_context *ctx, struct istream *input);
	int (*save_continue)(struct mail_save_context *ctx);
	int (*save_finish)(struct mail_save_context *ctx);
	void (*save_cancel)(struct mail_save_context *ctx);
	int (*copy)(struct mailbox_transaction_context *t, struct mail *mail,
		    enum mail_flags flags, struct mail_keywords *keywords,
		    struct mail *dest_mail);
	bool (*is_inconsistent)(struct mailbox *box);
};

union mailbox_module_context {
	struct mailbox_vfuncs super;
	struct mail_storage_module_register *reg;
};
ARRAY_DEFINE_TYPE(mailbox_module_context, union mailbox_module_context *);

// Starts out with the operations of its format in v, and modules may then replace entries for this
// mailbox alone.
struct mailbox {
	const char *name;
	struct mail_storage *storage;

	struct mailbox_vfuncs v;
	pool_t pool;

	unsigned int transaction_count;
	enum mailbox_feature enabled_features;
	enum mail_flags private_flags_mask;

	mode_t file_create_mode, dir_create_mode;
	gid_t file_create_gid;

	// These three are the settings that notify_changes reads, so they have to be in place before
	// it is called.
	unsigned int notify_min_interval;
	mailbox_notify_callback_t *notify_callback;
	void *notify_context;

	ARRAY_TYPE(mail_search_result) search_results;

	ARRAY_TYPE(mailbox_module_context) module_contexts;

	bool opened:1;
	bool mailbox_deleted:1;
};

struct mail_vfuncs {
	void (*close)(struct mail *mail);
	void (*free)(struct mail *mail);
	void (*set_seq)(struct mail *mail, uint32_t seq);
	// Can report that no message has this UID, whereas set_seq has no result and needs a valid
	// sequence number from its caller.
	bool (*set_uid)(struct mail *mail, uint32_t uid);

	enum mail_flags (*get_flags)(struct mail *mail);
	const char *const *(*get_keywords)(struct mail *mail);
	const ARRAY_TYPE(keyword_indexes) *(*get_keyword_indexes)(struct mail *mail);
	uint64_t (*get_modseq)(struct mail *mail);

	int (*get_parts)(struct mail *mail, const struct message_part **parts_r);
	int (*get_date)(struct mail *mail, time_t *date_r, int *timezone_r);
	int (*get_received_date)(struct mail *mail, time_t *date_r);
	int (*get_save_date)(struct mail *mail, time_t *date_r);
	int (*get_virtual_size)(struct mail *mail, uoff_t *size_r);
	int (*get_physical_size)(struct mail *mail, uoff_t *size_r);

	// Gives a single value, while get_headers below gives a list, for fields that occur more than
	// once.
	int (*get_first_header)(struct mail *mail, const char *field,
				bool decode_to_utf8, const char **value_r);
	int (*get_headers)(struct mail *mail, const char *field,
			   bool decode_to_utf8, const char *const **value_r);
	int (*get_header_stream)(struct mail *mail,
				 struct mailbox_header_lookup_ctx *headers,
				 struct istream **stream_r);
	int (*get_stream)(struct mail *mail, struct message_size *hdr_size,
			  struct message_size *body_size, struct istream **stream_r);

	int (*get_special)(struct mail *mail, enum mail_fetch_field field,
			   const char **value_r);

	void (*update_flags)(struct mail *mail, enum modify_type modify_type,
			     enum mail_flags flags);
	void (*update_keywords)(struct mail *mail, enum modify_type modify_type,
				struct mail_keywords *keywords);
	void (*expunge)(struct mail *mail);
	void (*set_cache_corrupted)(struct mail *mail, enum mail_fetch_field field);

	struct index_mail *(*get_index_mail)(struct mail *mail);
};

union mail_module_context {
	struct mail_vfuncs super;
	struct mail_module_register *reg;
};
ARRAY_DEFINE_TYPE(mail_module_context, union mail_module_context *);

// The operations take a struct mail and reach this record by casting the pointer.
struct mail_private {
	// Has to stay the first member, since the cast from struct mail relies on both having the same
	// address.
	struct mail mail;
	struct mail_vfuncs v;

	pool_t pool;
	ARRAY_TYPE(mail_module_context) module_contexts;
};

// Has no super member, because transactions carry no operation table of their own to save. The
// same goes for the search union below.
union mailbox_transaction_module_context {
	struct mail_storage_module_register *reg;
};
ARRAY_DEFINE_TYPE(mailbox_transaction_module_context,
		  union mailbox_transaction_module_context *);

// The common head of a format's transaction. A format that needs more state embeds this as its
// first member and casts back.
struct mailbox_transaction_context {
	struct mailbox *box;
	enum mailbox_transaction_flags flags;

	ARRAY_TYPE(mailbox_transaction_module_context) module_contexts;
};

union mail_search_module_context {
	struct mail_storage_module_register *reg;
};
ARRAY_DEFINE_TYPE(mail_search_module_context, union mail_search_module_context *);

// Lives within one transaction, through which the mailbox is found.
struct mail_search_context {
	struct mailbox_transaction_context *transaction;

	struct mail_search_args *args;
	// the sort of the matches; NULL when they come in sequence order
	struct mail_search_sort_program *sort_program;

	// a saved result that this search updates
	struct mail_search_result *update_result;
	// saved results that this search fills
	ARRAY_TYPE(mail_search_result) results;

	// Holds the current position between calls, which lets a search be interrupted and resumed.
	uint32_t seq;
	ARRAY_TYPE(mail_search_module_context) module_contexts;
};

struct mail_save_context {
	struct mailbox_transaction_context *transaction;
	struct mail *dest_mail;

	enum mail_flags flags;
	struct mail_keywords *keywords;

	// -1 when not given
	time_t received_date;
	// Belongs to received_date and means nothing while that is -1.
	int received_tz_offset;

	// heap copies, NULL when not given
	char *guid, *from_envelope;
};

// What the generic code sees of a run; a format keeps its own progress in a larger record that
// begins with this one.
struct mailbox_sync_context {
	struct mailbox *box;
};

// The class registry, in registration order (also the autodetection order).
ARRAY_DEFINE_TYPE(mail_storage, struct mail_storage *);
// The entries are class descriptions, not opened storages.
extern ARRAY_TYPE(mail_storage) mail_storage_classes;

// Defined once and shared by all modules, since two counters would hand out the same slot twice.
extern struct mail_storage_module_register mail_storage_module_register;
extern struct mail_module_register mail_module_register;

// The format drivers' key for their data on index transactions; it takes its
// id from the mail index's register.
struct mail_index_module_register;
MODULE_CONTEXT_DEFINE(mail_storage_mail_index_module, &mail_index_module_register);
extern struct mail_storage_mail_index_module mail_storage_mail_index_module;

// Hooks: a module that installs one keeps the previous value and calls it.
extern void (*hook_mail_storage_created)(struct mail_storage *storage);
// Gives a module the chance to replace entries in the new mailbox's table and attach its data.
extern void (*hook_mailbox_opened)(struct mailbox *box);
// called by the index-backed storage once a mailbox's index is open
extern void (*hook_mailbox_index_opened)(struct mailbox *box);

// The list flags that follow from storage flags.
enum mailbox_list_flags mail_storage_get_list_flags(enum mail_storage_flags storage_flags);

#endif
