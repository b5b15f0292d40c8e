// Mail objects of index-backed mailboxes: the index mail that a driver's mail embeds first,
// the default cache field table, and the mail operations drivers take from this layer.
// Values come from memory, then the cache file, then the message through the driver's
// stream; read failures give -1 with the storage error set, broken cache data is reported
// and the value computed from the message instead.
#ifndef INDEX_MAIL_H
#define INDEX_MAIL_H

#include "message-size.h"
#include "index-storage.h"
#include "index-search.h"

struct message_part;
struct message_parser_ctx;
struct message_header_line;
struct message_part_envelope_data;

enum index_cache_field {
	MAIL_CACHE_FLAGS = 0,
	MAIL_CACHE_SENT_DATE,
	MAIL_CACHE_RECEIVED_DATE,
	MAIL_CACHE_SAVE_DATE,
	MAIL_CACHE_VIRTUAL_FULL_SIZE,
	MAIL_CACHE_PHYSICAL_FULL_SIZE,
	MAIL_CACHE_IMAP_BODY,
	MAIL_CACHE_IMAP_BODYSTRUCTURE,
	MAIL_CACHE_IMAP_ENVELOPE,
	MAIL_CACHE_POP3_UIDL,
	MAIL_CACHE_GUID,
	MAIL_CACHE_MESSAGE_PARTS,

	MAIL_INDEX_CACHE_FIELD_COUNT
};

// The process-wide default table; each mailbox copies it when its index opens.
extern struct mail_cache_field global_cache_fields[MAIL_INDEX_CACHE_FIELD_COUNT];

enum mail_cache_record_flag {
	// header physical size equals its virtual size
	MAIL_CACHE_FLAG_BINARY_HEADER = 0x0001,
	MAIL_CACHE_FLAG_BINARY_BODY = 0x0002,
	MAIL_CACHE_FLAG_HAS_NULS = 0x0004,
	MAIL_CACHE_FLAG_HAS_NO_NULS = 0x0008,
	// one plain 7-bit text part: BODY and BODYSTRUCTURE follow from the MIME parts
	MAIL_CACHE_FLAG_TEXT_PLAIN_7BIT_ASCII = 0x0010
};

enum index_mail_access_part {
	READ_HDR = 0x01,
	READ_BODY = 0x02,
	PARSE_HDR = 0x04,
	PARSE_BODY = 0x08
};

struct mail_sent_date {
	// -1 unknown
	uint32_t time;
	int32_t timezone;
};

// One collected header occurrence: its text in header_data from start_pos to end_pos.
struct index_mail_line {
	unsigned int field_idx;
	uint32_t start_pos, end_pos;
	uint32_t line_num;
};
ARRAY_DEFINE_TYPE(index_mail_line, struct index_mail_line);

// A prepared set of header names; lives while its pool has references.
struct index_header_lookup_ctx {
	struct mailbox_header_lookup_ctx ctx;
	pool_t pool;

	unsigned int count;
	// cache field of "hdr." + each name
	unsigned int *idx;
	// sorted without case, NULL-terminated
	const char **name;
};

struct index_mail_header_table;

struct index_mail_data {
	enum mail_flags flags;
	// -1 unknown
	time_t date, received_date, save_date;
	// (uoff_t)-1 unknown
	uoff_t virtual_size, physical_size;
	struct mail_sent_date sent_date;

	struct index_mail_line parse_line;
	uint32_t parse_line_num;
	// every field of the header by name, once a lookup the cache could not answer
	// parsed it; in the data pool
	struct index_mail_header_table *header_table;

	struct message_part *parts;
	const char *envelope, *body, *bodystructure, *uid_string;
	struct message_part_envelope_data *envelope_data;

	uint32_t seq;
	uint32_t cache_flags;
	// 0 unknown
	uint64_t modseq;
	enum index_mail_access_part access_part;
	enum mail_fetch_field cache_fetch_fields, dont_cache_fetch_fields;

	struct istream *stream, *filter_stream;
	struct message_size hdr_size, body_size;
	struct message_parser_ctx *parser_ctx;
	int parsing_count;
	ARRAY_TYPE(keywords) keywords;
	ARRAY_TYPE(keyword_indexes) keyword_indexes;

	bool save_sent_date:1;
	bool sent_date_parsed:1;
	bool save_envelope:1;
	bool save_bodystructure_header:1;
	bool save_bodystructure_body:1;
	bool save_message_parts:1;
	bool parsed_bodystructure:1;
	bool hdr_size_set:1;
	bool body_size_set:1;
	bool messageparts_saved_to_cache:1;
	bool header_parsed:1;
	bool no_caching:1;
	bool destroying_stream:1;
};

struct index_mail {
	struct mail_private mail;
	struct index_mail_data data;
	pool_t data_pool;

	struct index_mailbox *ibox;
	struct index_transaction_context *trans;
	uint32_t uid_validity;

	enum mail_fetch_field wanted_fields;
	struct index_header_lookup_ctx *wanted_headers;

	int pop3_state;
	bool pop3_state_set;

	// the save-time parse's own reader of the saved message
	struct istream *cache_parse_input;

	// header parsing state of the message header_seq
	uint32_t header_seq;
	string_t *header_data;
	ARRAY_TYPE(index_mail_line) header_lines;
	ARRAY(uint8_t) header_match;
	ARRAY(unsigned int) header_match_lines;
	uint8_t header_match_value;
};

/* Mail slots */

struct mail *index_mail_alloc(struct mailbox_transaction_context *t,
			      enum mail_fetch_field wanted_fields,
			      struct mailbox_header_lookup_ctx *wanted_headers);
void index_mail_init(struct index_mail *mail, struct mailbox_transaction_context *t,
		     enum mail_fetch_field wanted_fields,
		     struct mailbox_header_lookup_ctx *wanted_headers);

void index_mail_close(struct mail *mail);
void index_mail_free(struct mail *mail);
void index_mail_set_seq(struct mail *mail, uint32_t seq);
bool index_mail_set_uid(struct mail *mail, uint32_t uid);

enum mail_flags index_mail_get_flags(struct mail *mail);
const char *const *index_mail_get_keywords(struct mail *mail);
const ARRAY_TYPE(keyword_indexes) *index_mail_get_keyword_indexes(struct mail *mail);
uint64_t index_mail_get_modseq(struct mail *mail);
int index_mail_get_parts(struct mail *mail, const struct message_part **parts_r);
int index_mail_get_date(struct mail *mail, time_t *date_r, int *timezone_r);
int index_mail_get_received_date(struct mail *mail, time_t *date_r);
int index_mail_get_save_date(struct mail *mail, time_t *date_r);
int index_mail_get_virtual_size(struct mail *mail, uoff_t *size_r);
int index_mail_get_physical_size(struct mail *mail, uoff_t *size_r);
int index_mail_get_special(struct mail *mail, enum mail_fetch_field field,
			   const char **value_r);
void index_mail_update_flags(struct mail *mail, enum modify_type modify_type,
			     enum mail_flags flags);
void index_mail_update_keywords(struct mail *mail, enum modify_type modify_type,
				struct mail_keywords *keywords);
void index_mail_expunge(struct mail *mail);
void index_mail_set_cache_corrupted(struct mail *mail, enum mail_fetch_field field);
struct index_mail *index_mail_get_index_mail(struct mail *mail);

/* Header lookups */

struct mailbox_header_lookup_ctx *
index_header_lookup_init(struct mailbox *box, const char *const headers[]);
void index_header_lookup_ref(struct mailbox_header_lookup_ctx *ctx);
void index_header_lookup_unref(struct mailbox_header_lookup_ctx *ctx);

int index_mail_get_first_header(struct mail *mail, const char *field, bool decode_to_utf8,
				const char **value_r);
int index_mail_get_headers(struct mail *mail, const char *field, bool decode_to_utf8,
			   const char *const **value_r);
int index_mail_get_header_stream(struct mail *mail,
				 struct mailbox_header_lookup_ctx *headers,
				 struct istream **stream_r);

/* Driver templates */

// The mailbox every index-backed driver copies and then gives its own close, sync,
// notify, save and copy slots; the list index slots stay NULL unless set.
inline constexpr struct mailbox index_mailbox_template = {
	.name = NULL,
	.storage = NULL,
	.v = {
		.is_readonly = index_storage_is_readonly,
		.allow_new_keywords = index_storage_allow_new_keywords,
		.enable = index_storage_mailbox_enable,
		.close = index_storage_mailbox_close,
		.get_status = index_storage_get_status,
		.list_index_has_changed = NULL,
		.list_index_update_sync = NULL,
		.sync_init = NULL,
		.sync_next = index_mailbox_sync_next,
		.sync_deinit = index_mailbox_sync_deinit,
		.sync_notify = NULL,
		.notify_changes = NULL,
		.transaction_begin = index_transaction_begin,
		.transaction_commit = index_transaction_commit,
		.transaction_rollback = index_transaction_rollback,
		.transaction_set_max_modseq = index_transaction_set_max_modseq,
		.keywords_create = index_keywords_create,
		.keywords_free = index_keywords_free,
		.keyword_is_valid = index_keyword_is_valid,
		.get_seq_range = index_storage_get_seq_range,
		.get_uid_range = index_storage_get_uid_range,
		.get_expunged_uids = index_storage_get_expunged_uids,
		.mail_alloc = index_mail_alloc,
		.header_lookup_init = index_header_lookup_init,
		.header_lookup_ref = index_header_lookup_ref,
		.header_lookup_unref = index_header_lookup_unref,
		.search_init = index_storage_search_init,
		.search_deinit = index_storage_search_deinit,
		.search_next_nonblock = index_storage_search_next_nonblock,
		.search_next_update_seq = index_storage_search_next_update_seq,
		.save_alloc = NULL,
		.save_begin = NULL,
		.save_continue = NULL,
		.save_finish = NULL,
		.save_cancel = NULL,
		.copy = NULL,
		.is_inconsistent = index_storage_is_inconsistent,
	},
	.pool = NULL,
	.transaction_count = 0,
	.enabled_features = (enum mailbox_feature)0,
	.private_flags_mask = (enum mail_flags)0,
	.file_create_mode = 0,
	.dir_create_mode = 0,
	.file_create_gid = 0,
	.notify_min_interval = 0,
	.notify_callback = NULL,
	.notify_context = NULL,
	.search_results = {},
	.module_contexts = {},
	.opened = false,
	.mailbox_deleted = false,
};

// The mail operations every index-backed driver copies; it must set get_stream,
// which only the driver knows how to open, and overrides what its files tell better.
inline constexpr struct mail_vfuncs index_mail_vfuncs_template = {
	.close = index_mail_close,
	.free = index_mail_free,
	.set_seq = index_mail_set_seq,
	.set_uid = index_mail_set_uid,
	.get_flags = index_mail_get_flags,
	.get_keywords = index_mail_get_keywords,
	.get_keyword_indexes = index_mail_get_keyword_indexes,
	.get_modseq = index_mail_get_modseq,
	.get_parts = index_mail_get_parts,
	.get_date = index_mail_get_date,
	.get_received_date = index_mail_get_received_date,
	.get_save_date = index_mail_get_save_date,
	.get_virtual_size = index_mail_get_virtual_size,
	.get_physical_size = index_mail_get_physical_size,
	.get_first_header = index_mail_get_first_header,
	.get_headers = index_mail_get_headers,
	.get_header_stream = index_mail_get_header_stream,
	.get_stream = NULL,
	.get_special = index_mail_get_special,
	.update_flags = index_mail_update_flags,
	.update_keywords = index_mail_update_keywords,
	.expunge = index_mail_expunge,
	.set_cache_corrupted = index_mail_set_cache_corrupted,
	.get_index_mail = index_mail_get_index_mail,
};

/* For drivers */

// After the driver has put the message into data.stream: the planned reading and
// parsing, the sizes asked for, and the stream at offset 0.
int index_mail_init_stream(struct index_mail *mail, struct message_size *hdr_size,
			   struct message_size *body_size, struct istream **stream_r);
bool index_mail_get_cached_virtual_size(struct index_mail *mail, uoff_t *size_r);
void index_mail_cache_add(struct index_mail *mail, enum index_cache_field field,
			  const void *data, size_t data_size);
void index_mail_cache_add_idx(struct index_mail *mail, unsigned int field_idx,
			      const void *data, size_t data_size);
// A fixed-size field into data of exactly its size; FALSE when not cached, or when the
// cached value has another size (the cache is then reported corrupted).
bool index_mail_get_fixed_field(struct index_mail *mail, enum index_cache_field field,
				void *data, size_t data_size);
bool index_mail_get_cached_uoff_t(struct index_mail *mail, enum index_cache_field field,
				  uoff_t *size_r);

// Parsing a message while it is saved: init returns the stream the driver reads and
// writes out; continue parses what has arrived; deinit finishes and caches.
struct istream *index_mail_cache_parse_init(struct mail *mail, struct istream *input);
void index_mail_cache_parse_continue(struct mail *mail);
void index_mail_cache_parse_deinit(struct mail *mail, time_t received_date, bool success);

/* Between the mail and header modules */

// The MIME parts from memory or the cache into data.parts; FALSE when unknown.
bool index_mail_get_cached_parts(struct index_mail *mail);
// Ends a running MIME parser; a tree that did not match the message is cache damage.
void index_mail_close_parser(struct index_mail *mail);
int index_mail_parse_headers(struct index_mail *mail, struct mailbox_header_lookup_ctx *headers);
void index_mail_parse_header_init(struct index_mail *mail,
				  struct mailbox_header_lookup_ctx *headers);
// Called for every header line and once with hdr NULL at the end of the header.
void index_mail_parse_header(struct message_part *part, struct message_header_line *hdr,
			     struct index_mail *mail);
bool index_mail_want_parse_headers(struct index_mail *mail);
int index_mail_headers_get_envelope(struct index_mail *mail);
void index_mail_headers_free(struct index_mail *mail);

#endif
