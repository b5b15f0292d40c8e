// Synchronisation of an mbox file with its index: the run's state, the record kept per
// message, the driver's header tables, and the header parsing, updating and rewriting
// helpers the synchronisation loop is built from. Every function records its failures
// on the storage (critical errors through mbox_sync_set_critical, failed calls through
// mbox_set_syscall_error) and returns -1; 0 and 1 are documented per prototype.
#ifndef MBOX_SYNC_PRIVATE_H
#define MBOX_SYNC_PRIVATE_H

#include "mbox-storage.h"
#include "mail-index.h"
#include "md5.h"

#include <sys/stat.h>

struct index_sync_changes_context;

enum mbox_sync_flags {
	// synchronise the index only up to the mailbox's last commit
	MBOX_SYNC_LAST_COMMIT = 0x01,
	// run even when the file looks unchanged
	MBOX_SYNC_HEADER = 0x02,
	// leave the mailbox read-locked for the caller
	MBOX_SYNC_LOCK_READING = 0x04,
	// a full read, no dirty shortcuts
	MBOX_SYNC_UNDIRTY = 0x08,
	// write all pending changes, also delayed ones
	MBOX_SYNC_REWRITE = 0x10,
	// run and read everything even when unchanged
	MBOX_SYNC_FORCE_SYNC = 0x20
};

// padding given to each message of a rewritten run
#define MBOX_HEADER_PADDING 50
// bodies this long or longer carry a Content-Length header
#define MBOX_MIN_CONTENT_LENGTH_SIZE 1024
// keyword lists are folded once a line holds more than this
#define MBOX_KEYWORD_LINE_MAX 1023

enum header_position {
	MBOX_HDR_STATUS = 0,
	MBOX_HDR_X_IMAPBASE = 1,
	MBOX_HDR_X_KEYWORDS = 2,
	MBOX_HDR_X_STATUS = 3,
	MBOX_HDR_X_UID = 4,

	MBOX_HDR_COUNT = 5
};

struct mbox_flag_type {
	char chr;
	uint8_t flag;
};

// Status: R \Seen, O (inverted) not \Recent; X-Status: A F T D. Both end with a zero row.
extern const struct mbox_flag_type mbox_status_flags[];
extern const struct mbox_flag_type mbox_xstatus_flags[];

struct mbox_sync_mail {
	uint32_t uid;
	// the message's sequence in the index, 0 if none
	uint32_t idx_seq;
	// created by the loop from the sync context's mail_keyword_pool before parsing
	ARRAY_TYPE(keyword_indexes) keywords;
	// system flags, plus MAIL_INDEX_MAIL_FLAG_DIRTY while index changes are not in the file
	uint8_t flags;

	bool uid_broken:1;
	bool expunged:1;
	bool pseudo:1;
	// the header as the file holds it has no driver header and nothing the parse
	// dropped, and ends with a blank line of eoh_size bytes (0 none)
	bool plain_header:1;
	unsigned int eoh_size:2;
	// of a record waiting in a run whose header is rebuilt: the header's size (it
	// begins at offset), and the hash of the file's bytes from from_offset to its
	// body as the scan read them
	uint32_t hdr_size;

	uoff_t from_offset;
	uoff_t body_size;
	// file offset and length of the reusable padding; a negative space is the number
	// of bytes the header still needs
	uoff_t offset;
	off_t space;

	uint64_t hdr_hash;
};

struct mbox_sync_mail_context {
	// NULL when only verifying a message
	struct mbox_sync_context *sync_ctx;
	struct mbox_sync_mail mail;

	// position of the message in the file, counting from 1
	uint32_t seq;
	uoff_t hdr_offset, body_offset;

	// range of the in-memory header that differs from the file: (size_t)-1 first is
	// nothing changed, (size_t)-1 last is to the end
	size_t header_first_change, header_last_change;
	string_t *header;

	unsigned char hdr_md5_sum[MD5_RESULTLEN];

	// (uoff_t)-1 when the header has none
	uoff_t content_length;

	// offset in header of each driver header's value, -1 when absent
	ssize_t hdr_pos[MBOX_HDR_COUNT];
	// the X-UID value as found
	uint32_t parsed_uid;

	// the uid-last written into X-IMAPbase and its offset within that header's value
	uint32_t last_uid_updated_value;
	size_t last_uid_value_start_pos;

	// the header ends with a blank line
	bool have_eoh:1;
	bool need_rewrite:1;
	bool seen_imapbase:1;
	bool updated:1;
	bool recent:1;
	bool dirty:1;
	// the X-IMAPbase value must be rebuilt
	bool imapbase_rewrite:1;
	bool imapbase_updated:1;
	// the header MD5 is not wanted: hdr_md5_sum stays zero
	bool no_hdr_md5:1;
};

struct mbox_sync_context {
	struct mbox_mailbox *mbox;
	enum mbox_sync_flags flags;
	// the raw mbox stream and the file stream under it
	struct istream *input, *file_input;
	// the mbox descriptor while write-locked, else -1
	int write_fd;

	// of the file when the run began
	time_t orig_mtime, orig_atime;
	uoff_t orig_size;
	// the file after the driver's own last write, to notice others' writes
	struct stat last_stat;

	struct mail_index_sync_ctx *index_sync_ctx;
	struct mail_index_view *sync_view;
	struct mail_index_transaction *t;

	// the header used after an index reset
	struct mail_index_header reset_hdr;
	// the index header being synchronised against
	const struct mail_index_header *hdr;

	// the in-memory header of the current message, and its From_ line
	string_t *header, *from_line;

	// from the first message's X-IMAPbase; the offset of its ten-digit uid-last, 0
	// when unknown
	uint32_t base_uid_validity, base_uid_last;
	uoff_t base_uid_last_offset;

	// the run of messages waiting for room
	ARRAY(struct mbox_sync_mail) mails;

	struct index_sync_changes_context *sync_changes;

	// per message, and for the keywords of the records kept in mails
	pool_t mail_keyword_pool;
	pool_t saved_keywords_pool;

	uint32_t prev_msg_uid;
	uint32_t next_uid;
	// the index's next UID
	uint32_t idx_next_uid;
	// messages read from the file; the next index sequence to compare
	uint32_t seq;
	uint32_t idx_seq;
	// first message of a run that waits for room, 0 none
	uint32_t need_space_seq;
	uint32_t last_nonrecent_uid;

	// bytes freed before the current position, not yet reclaimed
	uoff_t expunged_space;
	// bytes available minus bytes needed in the waiting run
	off_t space_diff;

	// the next message written becomes the file's first
	bool dest_first_mail:1;
	bool first_mail_crlf_expunged:1;
	bool delay_writes:1;
	bool renumber_uids:1;
	bool moved_offsets:1;
	// someone else wrote the file during the run
	bool ext_modified:1;
	bool index_reset:1;
	bool errors:1;
	// the run wrote to the file: it is flushed to disk before the index commit
	bool file_written:1;
};

// Synchronisation runs.

// 0 or -1; sets syncing on the mailbox while it runs.
int mbox_sync(struct mbox_mailbox *mbox, enum mbox_sync_flags flags);
// The mailbox sync_init slot.
struct mailbox_sync_context *mbox_storage_sync_init(struct mailbox *box,
						    enum mailbox_sync_flags flags);

// Whether the file differs from what the index last saw: 1 changed, 0 not, -1 error.
// leave_dirty: a file still as a dirty synchronisation left it counts as unchanged.
int mbox_sync_has_changed(struct mbox_mailbox *mbox, bool leave_dirty);
int mbox_sync_has_changed_full(struct mbox_mailbox *mbox, bool leave_dirty, bool *empty_r);

// Helpers of the parsing, updating and rewriting code.

// Sets errors and records a critical storage error (preceded by a warning about
// locking when someone else wrote the file during the run).
void mbox_sync_set_critical(struct mbox_sync_context *sync_ctx, const char *fmt, ...)
	ATTR_FORMAT(2, 3);
// After an own write: dirty forgets last_stat's time; else last_stat is re-read and the
// raw stream synced with the file.
void mbox_sync_file_updated(struct mbox_sync_context *sync_ctx, bool dirty);
// Notices writes by others since last_stat (sets ext_modified): 0, or -1 when fstat fails.
int mbox_sync_file_update_ext_modified(struct mbox_sync_context *sync_ctx);
typedef void mbox_sync_file_read_callback_t(void *context, const unsigned char *data,
					    size_t size);
// Hands the file's size bytes at offset, as the file stream shows them, to consume a piece
// at a time: 0, or -1 (critical) when the file ends first. Moves the file stream.
int mbox_sync_file_read(struct mbox_sync_context *sync_ctx, uoff_t offset, uoff_t size,
			mbox_sync_file_read_callback_t *consume, void *context);
// Puts the raw stream on the From_ line at from_offset: 0, or -1 (critical).
int mbox_sync_seek(struct mbox_sync_context *sync_ctx, uoff_t from_offset);

// Header parsing and updating.

// Parses the header at the stream position into ctx and sets its body_offset; the
// stream may hold only the header. The caller sets sync_ctx, seq, the record's
// from_offset and offset (the header's file offset) and header first.
void mbox_sync_parse_next_mail(struct istream *input, struct mbox_sync_mail_context *ctx);
// What mbox_sync_parse_next_mail() gives for a header that the record says is plain,
// from the header's size bytes at data, without parsing them again; set up as for it.
void mbox_sync_parse_plain_header(struct mbox_sync_mail_context *ctx,
				  const unsigned char *data, size_t size);
// Whether the message at the raw stream's position is the one the index has at seq.
bool mbox_sync_parse_match_mail(struct mbox_mailbox *mbox, struct mail_index_view *view,
				uint32_t seq);

// Applies ctx->mail (already changed by the caller) to the in-memory header.
void mbox_sync_update_header(struct mbox_sync_mail_context *ctx);
// Applies a stored record's flags, keywords and UID to a freshly parsed header.
void mbox_sync_update_header_from(struct mbox_sync_mail_context *ctx,
				  const struct mbox_sync_mail *mail);
// Replaces have bytes at pos of the in-memory header by need bytes of room.
void mbox_sync_move_buffer(struct mbox_sync_mail_context *ctx, size_t pos, size_t need,
			   size_t have);
// The position of the LF that ends the header value at pos (continuation lines
// included), or the header's length when no LF ends it.
size_t mbox_sync_header_value_end(const string_t *header, size_t pos);
// Adds the indexes of the keyword names in value (separated by white space) to
// keywords, each once: false when a name is not a keyword of the index.
bool mbox_sync_keywords_parse(struct mail_index *index, const unsigned char *value,
			      size_t size, ARRAY_TYPE(keyword_indexes) *keywords);

// Rewriting.

// Writes the in-memory header over the old one, shifted by move_diff (0, or negative
// into expunged space before it). 1 written or nothing to write, 0 does not fit (the
// record's space holds the negative shortfall), -1 write error.
int mbox_sync_try_rewrite(struct mbox_sync_mail_context *ctx, off_t move_diff);
// Removes up to size bytes of trailing padding; (size_t)-1 removes all of it.
void mbox_sync_headers_remove_space(struct mbox_sync_mail_context *ctx, size_t size);
// Adds size spaces of padding.
void mbox_sync_headers_add_space(struct mbox_sync_mail_context *ctx, size_t size);
// Records in mail, before it joins a run, the size and hash of its header, which begins
// at its offset, as the file holds it now: 0, or -1 (critical) when the file ends first
// or the header does not fit a record.
int mbox_sync_mail_hash_header(struct mbox_sync_context *sync_ctx,
			       struct mbox_sync_mail *mail, uoff_t hdr_offset,
			       uoff_t body_offset);
// Copies size bytes within the file from source to dest (the ranges may overlap): 0 or -1.
int mbox_move(struct mbox_sync_context *sync_ctx, uoff_t dest, uoff_t source, uoff_t size);
// Rewrites the run first_seq..last_seq held in sync_ctx->mails, moving the data before
// end_offset by move_diff and spreading extra_space as padding. mail_ctx is the parsed
// context of the run's last message when that is the current message, else NULL.
// 0 or -1.
int mbox_sync_rewrite(struct mbox_sync_context *sync_ctx,
		      struct mbox_sync_mail_context *mail_ctx, uoff_t end_offset,
		      off_t move_diff, uoff_t extra_space, uint32_t first_seq,
		      uint32_t last_seq);
// Records where the first message's X-IMAPbase uid-last now lies, the header written at
// hdr_offset.
void mbox_sync_first_mail_written(struct mbox_sync_mail_context *ctx, uoff_t hdr_offset);

#endif
