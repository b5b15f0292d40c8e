// The UID list of a maildir, "pelmora-uidlist": message file base names mapped to UIDs,
// with the mailbox's UIDVALIDITY and next UID. Read incrementally without locking
// (appends are whole lines, rewrites replace the file by rename); written under its
// dot-lock by synchronisation contexts, appended to or rewritten. A corrupted file is
// logged and deleted; other failures are critical storage errors and return -1.
#ifndef MAILDIR_UIDLIST_H
#define MAILDIR_UIDLIST_H

#include "array.h"
#include "mail-storage.h"

struct index_mailbox;
struct maildir_mailbox;
struct maildir_uidlist_position;
struct maildir_uidlist;
struct maildir_uidlist_sync_ctx;

#define MAILDIR_UIDLIST_HDR_EXT_UID_VALIDITY 'V'
#define MAILDIR_UIDLIST_HDR_EXT_NEXT_UID 'N'
#define MAILDIR_UIDLIST_HDR_EXT_POP3_UIDL_FORMAT 'P'

#define MAILDIR_UIDLIST_REC_EXT_PSIZE 'S'
#define MAILDIR_UIDLIST_REC_EXT_VSIZE 'W'
#define MAILDIR_UIDLIST_REC_EXT_POP3_UIDL 'P'

enum maildir_uidlist_sync_flags : unsigned int {
	MAILDIR_UIDLIST_SYNC_PARTIAL = 0x01,
	MAILDIR_UIDLIST_SYNC_KEEP_STATE = 0x02,
	MAILDIR_UIDLIST_SYNC_FORCE = 0x04,
	MAILDIR_UIDLIST_SYNC_TRYLOCK = 0x08,
	MAILDIR_UIDLIST_SYNC_NOREFRESH = 0x10
};
MAIL_STORAGE_FLAG_OPS(enum maildir_uidlist_sync_flags)

enum maildir_uidlist_rec_flag : unsigned int {
	// the file was last seen in new/
	MAILDIR_UIDLIST_REC_FLAG_NEW_DIR = 0x01,
	// moved from new/ to cur/ during this scan
	MAILDIR_UIDLIST_REC_FLAG_MOVED = 0x02,
	MAILDIR_UIDLIST_REC_FLAG_RECENT = 0x04,
	// not yet seen in the directory during the current synchronisation
	MAILDIR_UIDLIST_REC_FLAG_NONSYNCED = 0x08,
	// the index and the list disagreed about this file once
	MAILDIR_UIDLIST_REC_FLAG_RACING = 0x10
};
MAIL_STORAGE_FLAG_OPS(enum maildir_uidlist_rec_flag)

struct maildir_uidlist_rec {
	// (uint32_t)-1 until assigned
	uint32_t uid;
	enum maildir_uidlist_rec_flag flags;
	char *filename;
	// NULL, or NUL-terminated "<key><value>" texts ended by an empty one
	unsigned char *extensions;
};
ARRAY_DEFINE_TYPE(maildir_uidlist_rec_p, struct maildir_uidlist_rec *);

struct maildir_uidlist_iter_ctx {
	struct maildir_uidlist *uidlist;
	struct maildir_uidlist_rec *const *next, *const *end;
	unsigned int change_counter;
	uint32_t prev_uid;
};

struct maildir_uidlist *maildir_uidlist_init(struct maildir_mailbox *mbox);
// For a mailbox that is not a maildir mailbox (the list lives in its control directory).
struct maildir_uidlist *maildir_uidlist_init_readonly(struct index_mailbox *ibox);
// The list must be unlocked; a pending rewrite is written first.
void maildir_uidlist_deinit(struct maildir_uidlist **uidlist);

// 1 locked (and re-read), 0 timeout (MAIL_ERROR_TEMP recorded), -1 error.
int maildir_uidlist_lock(struct maildir_uidlist *uidlist);
int maildir_uidlist_try_lock(struct maildir_uidlist *uidlist);
void maildir_uidlist_unlock(struct maildir_uidlist *uidlist);
bool maildir_uidlist_is_locked(struct maildir_uidlist *uidlist);
// Refreshes the held dot-lock: 0, or -1 on error.
int maildir_uidlist_lock_touch(struct maildir_uidlist *uidlist);

// 1 read, 0 unchanged, missing or corrupted (deleted), -1 error.
int maildir_uidlist_refresh(struct maildir_uidlist *uidlist);
// The same, but takes UIDVALIDITY and next UID from the index when the file is exactly
// as the index last recorded it.
int maildir_uidlist_refresh_fast_init(struct maildir_uidlist *uidlist);
// For a save under the lock, in a process that has not read the file yet: when the file is
// still the one pos names (identity, UIDVALIDITY, a record with pos->last_uid ending at
// pos->offset), only the records after pos->offset are read and the list holds just those
// until something needs the rest (lookups, other synchronisations, a rewrite), which reads
// it then. Anything else reads the whole file. Results as maildir_uidlist_refresh.
int maildir_uidlist_refresh_from(struct maildir_uidlist *uidlist,
				 const struct maildir_uidlist_position *pos);
// Ends the save that read from a position: what follows needs the whole list again.
void maildir_uidlist_refresh_from_end(struct maildir_uidlist *uidlist);
// The highest UID of the records not read by maildir_uidlist_refresh_from, 0 when the list
// holds the whole file.
uint32_t maildir_uidlist_get_head_uid(struct maildir_uidlist *uidlist);
// Where the file stands after this process's write, for the next save; FALSE when it has
// no records or was not written whole by this process.
bool maildir_uidlist_get_position(struct maildir_uidlist *uidlist,
				  struct maildir_uidlist_position *pos_r);

// The file name of uid, or NULL; synchronises the directory when uid is not known.
const char *maildir_uidlist_lookup(struct maildir_uidlist *uidlist, uint32_t uid,
				   enum maildir_uidlist_rec_flag *flags_r);
const char *maildir_uidlist_lookup_nosync(struct maildir_uidlist *uidlist, uint32_t uid,
					  enum maildir_uidlist_rec_flag *flags_r);
// The value of the record extension key, or NULL.
const char *maildir_uidlist_lookup_ext(struct maildir_uidlist *uidlist, uint32_t uid,
				       char key);
// The current full name of name's base, or NULL.
const char *maildir_uidlist_get_full_filename(struct maildir_uidlist *uidlist,
					      const char *name);
bool maildir_uidlist_get_uid(struct maildir_uidlist *uidlist, const char *name,
			     uint32_t *uid_r);
// Sets (value NULL: removes) a record extension; the file will be rewritten.
void maildir_uidlist_set_ext(struct maildir_uidlist *uidlist, uint32_t uid, char key,
			     const char *value);

uint32_t maildir_uidlist_get_uid_validity(struct maildir_uidlist *uidlist);
void maildir_uidlist_set_uid_validity(struct maildir_uidlist *uidlist, uint32_t uid_validity);
// 0 until the header is known.
uint32_t maildir_uidlist_get_next_uid(struct maildir_uidlist *uidlist);
// Only raises the next UID, unless force.
void maildir_uidlist_set_next_uid(struct maildir_uidlist *uidlist, uint32_t next_uid,
				  bool force);
// name must be known.
void maildir_uidlist_add_flags(struct maildir_uidlist *uidlist, const char *name,
			       enum maildir_uidlist_rec_flag flags);

// In UID order; survives re-reads.
struct maildir_uidlist_iter_ctx *maildir_uidlist_iter_init(struct maildir_uidlist *uidlist);
bool maildir_uidlist_iter_next(struct maildir_uidlist_iter_ctx *ctx, uint32_t *uid_r,
			       enum maildir_uidlist_rec_flag *flags_r, const char **filename_r);
void maildir_uidlist_iter_deinit(struct maildir_uidlist_iter_ctx **ctx);

// 1 started, 0 lock timeout, -1 error.
int maildir_uidlist_sync_init(struct maildir_uidlist *uidlist,
			      enum maildir_uidlist_sync_flags sync_flags,
			      struct maildir_uidlist_sync_ctx **sync_ctx_r);
// 1 taken, 0 another file has the same base name, -1 the sync context failed.
int maildir_uidlist_sync_next(struct maildir_uidlist_sync_ctx *ctx, const char *filename,
			      enum maildir_uidlist_rec_flag flags);
// Partial sync contexts only; the name must have a UID.
void maildir_uidlist_sync_remove(struct maildir_uidlist_sync_ctx *ctx, const char *filename);
const char *maildir_uidlist_sync_get_full_filename(struct maildir_uidlist_sync_ctx *ctx,
						   const char *filename);
// Assigns UIDs to new files and writes the file when it changed.
void maildir_uidlist_sync_finish(struct maildir_uidlist_sync_ctx *ctx);
// 0, or -1 when the sync context failed.
int maildir_uidlist_sync_deinit(struct maildir_uidlist_sync_ctx **ctx);

// Rewrites the file now when it is marked for rewriting: 0, or -1 on error.
int maildir_uidlist_update(struct maildir_uidlist *uidlist);

#endif
