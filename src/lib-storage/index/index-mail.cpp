// Mail objects of index-backed mailboxes: values from memory, then the cache file, then the
// message through the driver's stream, learned values cached by the cache decisions.
// Read failures give -1 with the storage error set. Damaged cache data (a fixed-size field
// of the wrong size, MIME parts or BODYSTRUCTURE that do not parse) marks the cache file
// corrupted and the value is computed from the message instead.
#include "lib.h"
#include "array.h"
#include "buffer.h"
#include "str.h"
#include "ioloop.h"
#include "istream.h"
#include "istream-tee.h"
#include "hex-binary.h"
#include "message-date.h"
#include "message-parser.h"
#include "message-part-serialize.h"
#include "imap-bodystructure.h"
#include "mail-index-modseq.h"
#include "index-mail.h"

#include <cstring>

constexpr unsigned int VARIABLE_FIELD_SIZE = (unsigned int)-1;

struct mail_cache_field global_cache_fields[MAIL_INDEX_CACHE_FIELD_COUNT] = {
	{ "flags", 0, MAIL_CACHE_FIELD_BITMASK, sizeof(uint32_t), MAIL_CACHE_DECISION_NO },
	{ "date.sent", 0, MAIL_CACHE_FIELD_FIXED_SIZE, sizeof(struct mail_sent_date),
	  MAIL_CACHE_DECISION_NO },
	{ "date.received", 0, MAIL_CACHE_FIELD_FIXED_SIZE, sizeof(uint32_t),
	  MAIL_CACHE_DECISION_NO },
	{ "date.save", 0, MAIL_CACHE_FIELD_FIXED_SIZE, sizeof(uint32_t), MAIL_CACHE_DECISION_NO },
	{ "size.virtual", 0, MAIL_CACHE_FIELD_FIXED_SIZE, sizeof(uint64_t),
	  MAIL_CACHE_DECISION_NO },
	{ "size.physical", 0, MAIL_CACHE_FIELD_FIXED_SIZE, sizeof(uint64_t),
	  MAIL_CACHE_DECISION_NO },
	{ "imap.body", 0, MAIL_CACHE_FIELD_STRING, VARIABLE_FIELD_SIZE, MAIL_CACHE_DECISION_NO },
	{ "imap.bodystructure", 0, MAIL_CACHE_FIELD_STRING, VARIABLE_FIELD_SIZE,
	  MAIL_CACHE_DECISION_NO },
	{ "imap.envelope", 0, MAIL_CACHE_FIELD_STRING, VARIABLE_FIELD_SIZE,
	  MAIL_CACHE_DECISION_NO },
	{ "pop3.uidl", 0, MAIL_CACHE_FIELD_STRING, VARIABLE_FIELD_SIZE, MAIL_CACHE_DECISION_NO },
	{ "guid", 0, MAIL_CACHE_FIELD_STRING, VARIABLE_FIELD_SIZE, MAIL_CACHE_DECISION_NO },
	{ "mime.parts", 0, MAIL_CACHE_FIELD_VARIABLE_SIZE, VARIABLE_FIELD_SIZE,
	  MAIL_CACHE_DECISION_NO },
};
static_assert(sizeof(struct mail_sent_date) == 8);

static const enum message_header_parser_flags index_mail_hdr_flags =
	MESSAGE_HEADER_PARSER_FLAG_SKIP_INITIAL_LWSP | MESSAGE_HEADER_PARSER_FLAG_DROP_CR;

// The plain 7-bit part's BODY; BODYSTRUCTURE appends its empty extension data.
#define PLAIN_7BIT_BODY_FMT "\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" %llu %u"
#define PLAIN_7BIT_BODYSTRUCTURE_EXT " NIL NIL NIL NIL"

static int index_mail_parse_body(struct index_mail *mail, enum index_cache_field field);

static unsigned int cache_idx(struct index_mail *mail, enum index_cache_field field)
{
	return mail->ibox->cache_fields[field].idx;
}

static bool index_mail_is_cached(struct index_mail *mail, unsigned int field_idx)
{
	return mail_cache_field_exists(mail->trans->cache_view, mail->data.seq, field_idx) > 0;
}

static bool index_mail_cache_lookup_field(struct index_mail *mail, buffer_t *buf,
					  unsigned int field_idx)
{
	return mail_cache_lookup_field(mail->trans->cache_view, buf, mail->data.seq,
				       field_idx) > 0;
}

// The fetch field that names a fixed cache field when it is found broken.
static enum mail_fetch_field fixed_field_fetch_field(enum index_cache_field field)
{
	switch (field) {
	case MAIL_CACHE_SENT_DATE:
		return MAIL_FETCH_DATE;
	case MAIL_CACHE_RECEIVED_DATE:
		return MAIL_FETCH_RECEIVED_DATE;
	case MAIL_CACHE_SAVE_DATE:
		return MAIL_FETCH_SAVE_DATE;
	case MAIL_CACHE_VIRTUAL_FULL_SIZE:
		return MAIL_FETCH_VIRTUAL_SIZE;
	case MAIL_CACHE_PHYSICAL_FULL_SIZE:
		return MAIL_FETCH_PHYSICAL_SIZE;
	default:
		return (enum mail_fetch_field)0;
	}
}

bool index_mail_get_fixed_field(struct index_mail *mail, enum index_cache_field field,
				void *data, size_t data_size)
{
	bool found = false, broken = false;

	i_assert(data_size == mail->ibox->cache_fields[field].field_size);
	T_BEGIN {
		buffer_t *buf = buffer_create_dynamic(pool_datastack_create(), data_size);

		if (index_mail_cache_lookup_field(mail, buf, cache_idx(mail, field))) {
			// the file is shared with other writers: a wrong size is damage
			if (buf->used != data_size)
				broken = true;
			else {
				memcpy(data, buf->data, data_size);
				found = true;
			}
		}
	} T_END;
	if (broken)
		index_mail_set_cache_corrupted(&mail->mail.mail, fixed_field_fetch_field(field));
	return found;
}

bool index_mail_get_cached_uoff_t(struct index_mail *mail, enum index_cache_field field,
				  uoff_t *size_r)
{
	uint64_t size;

	if (!index_mail_get_fixed_field(mail, field, &size, sizeof(size)))
		return false;
	*size_r = size;
	return true;
}

static bool index_mail_get_cached_time(struct index_mail *mail, enum index_cache_field field,
				       time_t *time_r)
{
	uint32_t t;

	if (!index_mail_get_fixed_field(mail, field, &t, sizeof(t)))
		return false;
	*time_r = (time_t)t;
	return true;
}

/* Creating, moving and freeing */

static void index_mail_reset_data(struct index_mail *mail)
{
	memset(&mail->data, 0, sizeof(mail->data));
	p_clear(mail->data_pool);

	mail->data.virtual_size = (uoff_t)-1;
	mail->data.physical_size = (uoff_t)-1;
	mail->data.date = (time_t)-1;
	mail->data.received_date = (time_t)-1;
	mail->data.save_date = (time_t)-1;
	mail->data.sent_date.time = (uint32_t)-1;
}

static void index_mail_reset(struct index_mail *mail)
{
	mail->mail.v.close(&mail->mail.mail);
	index_mail_reset_data(mail);
}

void index_mail_init(struct index_mail *mail, struct mailbox_transaction_context *_t,
		     enum mail_fetch_field wanted_fields,
		     struct mailbox_header_lookup_ctx *wanted_headers)
{
	struct index_transaction_context *t = (struct index_transaction_context *)_t;
	struct index_mailbox *ibox = (struct index_mailbox *)_t->box;

	array_create(&mail->mail.module_contexts, mail->mail.pool, 5);
	mail->mail.v = *ibox->mail_vfuncs;
	mail->mail.mail.box = &ibox->box;
	mail->mail.mail.transaction = _t;
	mail->uid_validity = mail_index_get_header(ibox->view)->uid_validity;
	t->mail_ref_count++;

	mail->data_pool = pool_alloconly_create("index_mail", 16384);
	mail->ibox = ibox;
	mail->trans = t;
	mail->wanted_fields = wanted_fields;
	if (wanted_headers != NULL) {
		mail->wanted_headers = (struct index_header_lookup_ctx *)wanted_headers;
		index_header_lookup_ref(wanted_headers);
	}
	index_mail_reset_data(mail);
}

struct mail *index_mail_alloc(struct mailbox_transaction_context *t,
			      enum mail_fetch_field wanted_fields,
			      struct mailbox_header_lookup_ctx *wanted_headers)
{
	pool_t pool = pool_alloconly_create("mail", 2048);
	struct index_mail *mail = p_new(pool, struct index_mail, 1);

	mail->mail.pool = pool;
	index_mail_init(mail, t, wanted_fields, wanted_headers);
	return &mail->mail.mail;
}

static void index_mail_stream_destroy_callback(void *context)
{
	struct index_mail *mail = (struct index_mail *)context;

	// the stream belongs to the mail: only its close may destroy it
	i_assert(mail->data.destroying_stream);
	mail->data.destroying_stream = false;
}

static bool index_mail_want_cache(struct index_mail *mail, enum index_cache_field field)
{
	enum mail_fetch_field fetch_field;

	switch (field) {
	case MAIL_CACHE_SENT_DATE:
		fetch_field = MAIL_FETCH_DATE;
		break;
	case MAIL_CACHE_RECEIVED_DATE:
		fetch_field = MAIL_FETCH_RECEIVED_DATE;
		break;
	case MAIL_CACHE_SAVE_DATE:
		fetch_field = MAIL_FETCH_SAVE_DATE;
		break;
	case MAIL_CACHE_VIRTUAL_FULL_SIZE:
		fetch_field = MAIL_FETCH_VIRTUAL_SIZE;
		break;
	case MAIL_CACHE_PHYSICAL_FULL_SIZE:
		fetch_field = MAIL_FETCH_PHYSICAL_SIZE;
		break;
	default:
		i_unreached();
	}
	if ((mail->data.dont_cache_fetch_fields & fetch_field) != 0)
		return false;
	if ((mail->data.cache_fetch_fields & fetch_field) != 0)
		return mail_cache_field_can_add(mail->trans->cache_trans, mail->data.seq,
						cache_idx(mail, field));
	return mail_cache_field_want_add(mail->trans->cache_trans, mail->data.seq,
					 cache_idx(mail, field));
}

static void index_mail_cache_sizes(struct index_mail *mail)
{
	static const enum index_cache_field size_fields[] = {
		MAIL_CACHE_VIRTUAL_FULL_SIZE, MAIL_CACHE_PHYSICAL_FULL_SIZE
	};
	const uoff_t sizes[] = { mail->data.virtual_size, mail->data.physical_size };

	for (unsigned int i = 0; i < N_ELEMENTS(size_fields); i++) {
		if (sizes[i] != (uoff_t)-1 && index_mail_want_cache(mail, size_fields[i])) {
			uint64_t size = sizes[i];
			index_mail_cache_add(mail, size_fields[i], &size, sizeof(size));
		}
	}
}

// The sent date from the first Date header; absent or unparsable is 0 in zone 0.
static int index_mail_parse_sent_date(struct index_mail *mail)
{
	const char *value;
	time_t t = 0;
	int tz = 0;

	if (index_mail_get_first_header(&mail->mail.mail, "Date", false, &value) < 0)
		return -1;
	if (value == NULL ||
	    !message_date_parse((const unsigned char *)value, strlen(value), &t, &tz)) {
		t = 0;
		tz = 0;
	}
	mail->data.sent_date.time = (uint32_t)t;
	mail->data.sent_date.timezone = tz;
	return 0;
}

static void index_mail_cache_dates(struct index_mail *mail)
{
	static const enum index_cache_field date_fields[] = {
		MAIL_CACHE_RECEIVED_DATE, MAIL_CACHE_SAVE_DATE
	};
	const time_t dates[] = { mail->data.received_date, mail->data.save_date };

	for (unsigned int i = 0; i < N_ELEMENTS(date_fields); i++) {
		if (dates[i] != (time_t)-1 && index_mail_want_cache(mail, date_fields[i])) {
			uint32_t t = (uint32_t)dates[i];
			index_mail_cache_add(mail, date_fields[i], &t, sizeof(t));
		}
	}
	if (mail->data.sent_date_parsed && index_mail_want_cache(mail, MAIL_CACHE_SENT_DATE) &&
	    mail->data.sent_date.time == (uint32_t)-1 && index_mail_parse_sent_date(mail) == 0) {
		index_mail_cache_add(mail, MAIL_CACHE_SENT_DATE, &mail->data.sent_date,
				     sizeof(mail->data.sent_date));
	}
}

void index_mail_close_parser(struct index_mail *mail)
{
	struct message_part *parts;

	if (mail->data.parser_ctx == NULL)
		return;
	if (message_parser_deinit(&mail->data.parser_ctx, &parts) < 0) {
		mail->data.parts = NULL;
		index_mail_set_cache_corrupted(&mail->mail.mail, MAIL_FETCH_MESSAGE_PARTS);
	}
}

void index_mail_close(struct mail *_mail)
{
	struct index_mail *mail = (struct index_mail *)_mail;

	if (_mail->uid != 0) {
		index_mail_cache_sizes(mail);
		index_mail_cache_dates(mail);
	}
	index_mail_close_parser(mail);
	if (mail->cache_parse_input != NULL)
		i_stream_unref(&mail->cache_parse_input);
	if (mail->data.filter_stream != NULL)
		i_stream_unref(&mail->data.filter_stream);
	if (mail->data.stream != NULL) {
		mail->data.destroying_stream = true;
		i_stream_unref(&mail->data.stream);
		i_assert(!mail->data.destroying_stream);
	}
}

void index_mail_free(struct mail *_mail)
{
	struct index_mail *mail = (struct index_mail *)_mail;

	mail->mail.v.close(_mail);

	i_assert(mail->trans->mail_ref_count > 0);
	mail->trans->mail_ref_count--;

	index_mail_headers_free(mail);
	if (mail->wanted_headers != NULL)
		index_header_lookup_unref(&mail->wanted_headers->ctx);
	pool_unref(&mail->data_pool);
	pool_unref(&mail->mail.pool);
}

/* Pointing at a message */

// The cached "flags" into data.cache_flags, unless some are known already.
static void index_mail_load_cache_flags(struct index_mail *mail)
{
	if (mail->data.cache_flags != 0)
		return;
	T_BEGIN {
		buffer_t *buf = buffer_create_dynamic(pool_datastack_create(), 4);

		if (index_mail_cache_lookup_field(mail, buf, cache_idx(mail, MAIL_CACHE_FLAGS)) &&
		    buf->used == sizeof(uint32_t))
			memcpy(&mail->data.cache_flags, buf->data, sizeof(uint32_t));
	} T_END;
}

void index_mail_set_seq(struct mail *_mail, uint32_t seq)
{
	struct index_mail *mail = (struct index_mail *)_mail;
	struct index_mail_data *data = &mail->data;
	struct mail_index_view *view = mail->trans->trans_view;
	const struct mail_index_record *rec;
	enum mail_fetch_field wanted = mail->wanted_fields;

	if (data->seq == seq)
		return;

	index_mail_reset(mail);
	rec = mail_index_lookup(view, seq);
	data->seq = seq;
	_mail->seq = seq;
	_mail->uid = rec->uid;
	// the index's own bits (backend, dirty) are no flags of the mail
	data->flags = (enum mail_flags)(rec->flags & MAIL_FLAGS_NONRECENT);
	_mail->expunged = false;
	_mail->has_nuls = false;
	_mail->has_no_nuls = false;

	if (mail_index_view_is_inconsistent(view)) {
		mail_set_expunged(_mail);
		return;
	}

	if ((wanted & (MAIL_FETCH_NUL_STATE | MAIL_FETCH_IMAP_BODY |
		       MAIL_FETCH_IMAP_BODYSTRUCTURE)) != 0) {
		index_mail_load_cache_flags(mail);
		_mail->has_nuls = (data->cache_flags & MAIL_CACHE_FLAG_HAS_NULS) != 0;
		_mail->has_no_nuls = (data->cache_flags & MAIL_CACHE_FLAG_HAS_NO_NULS) != 0;
	}
	unsigned int access = 0;
	if ((wanted & MAIL_FETCH_MESSAGE_PARTS) != 0 &&
	    !index_mail_is_cached(mail, cache_idx(mail, MAIL_CACHE_MESSAGE_PARTS))) {
		access |= PARSE_HDR | PARSE_BODY;
		data->save_message_parts = true;
	}
	if ((wanted & MAIL_FETCH_VIRTUAL_SIZE) != 0 &&
	    !index_mail_is_cached(mail, cache_idx(mail, MAIL_CACHE_VIRTUAL_FULL_SIZE)))
		access |= READ_HDR | READ_BODY;
	if ((wanted & MAIL_FETCH_IMAP_ENVELOPE) != 0) {
		if ((access & PARSE_HDR) != 0)
			data->save_envelope = true;
		else if (!index_mail_is_cached(mail, cache_idx(mail, MAIL_CACHE_IMAP_ENVELOPE))) {
			unsigned int idx =
				mail_cache_register_lookup(mail->ibox->cache, "hdr.message-id");

			data->save_envelope = true;
			if (idx == (unsigned int)-1 || !index_mail_is_cached(mail, idx))
				access |= PARSE_HDR;
		}
	}
	const bool plain = (data->cache_flags & MAIL_CACHE_FLAG_TEXT_PLAIN_7BIT_ASCII) != 0;
	bool want_bodystructure = false;
	if ((wanted & MAIL_FETCH_IMAP_BODY) != 0 && !plain &&
	    !index_mail_is_cached(mail, cache_idx(mail, MAIL_CACHE_IMAP_BODY)) &&
	    !index_mail_is_cached(mail, cache_idx(mail, MAIL_CACHE_IMAP_BODYSTRUCTURE)))
		want_bodystructure = true;
	if ((wanted & MAIL_FETCH_IMAP_BODYSTRUCTURE) != 0 && !plain &&
	    !index_mail_is_cached(mail, cache_idx(mail, MAIL_CACHE_IMAP_BODYSTRUCTURE)))
		want_bodystructure = true;
	if (want_bodystructure) {
		access |= PARSE_HDR | PARSE_BODY;
		data->save_bodystructure_header = true;
		data->save_bodystructure_body = true;
	}
	if ((wanted & MAIL_FETCH_DATE) != 0 &&
	    !index_mail_is_cached(mail, cache_idx(mail, MAIL_CACHE_SENT_DATE))) {
		access |= PARSE_HDR;
		data->save_sent_date = true;
	}
	if ((wanted & MAIL_FETCH_STREAM_HEADER) != 0)
		access |= READ_HDR;
	if ((wanted & MAIL_FETCH_STREAM_BODY) != 0)
		access |= READ_BODY;
	data->access_part = (enum index_mail_access_part)access;

	if ((wanted & (MAIL_FETCH_STREAM_HEADER | MAIL_FETCH_STREAM_BODY)) != 0) {
		struct istream *input;
		(void)mail_get_stream(_mail, NULL, NULL, &input);
	}
}

bool index_mail_set_uid(struct mail *_mail, uint32_t uid)
{
	struct index_mail *mail = (struct index_mail *)_mail;
	uint32_t seq;

	if (mail_index_lookup_seq(mail->ibox->view, uid, &seq)) {
		index_mail_set_seq(_mail, seq);
		return true;
	}
	index_mail_reset(mail);
	_mail->seq = 0;
	_mail->uid = uid;
	mail_set_expunged(_mail);
	return false;
}

/* Flags, keywords, modseq */

enum mail_flags index_mail_get_flags(struct mail *_mail)
{
	struct index_mail *mail = (struct index_mail *)_mail;

	if (index_mailbox_is_recent(mail->ibox, _mail->uid))
		mail->data.flags = mail->data.flags | MAIL_RECENT;
	return mail->data.flags;
}

const ARRAY_TYPE(keyword_indexes) *index_mail_get_keyword_indexes(struct mail *_mail)
{
	struct index_mail *mail = (struct index_mail *)_mail;

	if (!array_is_created(&mail->data.keyword_indexes)) {
		array_create(&mail->data.keyword_indexes, mail->data_pool, 32);
		mail_index_lookup_keywords(mail->ibox->view, mail->data.seq,
					   &mail->data.keyword_indexes);
	}
	return &mail->data.keyword_indexes;
}

const char *const *index_mail_get_keywords(struct mail *_mail)
{
	struct index_mail *mail = (struct index_mail *)_mail;
	struct index_mail_data *data = &mail->data;

	if (!array_is_created(&data->keywords)) {
		const ARRAY_TYPE(keyword_indexes) *indexes = index_mail_get_keyword_indexes(_mail);
		const ARRAY_TYPE(keywords) *names = mail->ibox->keyword_names;
		unsigned int names_count = names == NULL ? 0 : array_count(names);
		unsigned int count;
		const unsigned int *idx = array_get(indexes, &count);

		array_create(&data->keywords, mail->data_pool, count + 1);
		for (unsigned int i = 0; i < count; i++) {
			i_assert(idx[i] < names_count);
			array_append(&data->keywords, array_idx(names, idx[i]), 1);
		}
		const char *end = NULL;
		array_append(&data->keywords, &end, 1);
	}
	return array_idx(&data->keywords, 0);
}

uint64_t index_mail_get_modseq(struct mail *_mail)
{
	struct index_mail *mail = (struct index_mail *)_mail;

	if (mail->data.modseq == 0) {
		mail_index_modseq_enable(mail->ibox->index);
		mail->data.modseq = mail_index_modseq_lookup(mail->trans->trans_view,
							     mail->data.seq);
	}
	return mail->data.modseq;
}

void index_mail_update_flags(struct mail *_mail, enum modify_type modify_type,
			     enum mail_flags flags)
{
	struct index_mail *mail = (struct index_mail *)_mail;

	mail_index_update_flags(mail->trans->trans, _mail->seq, modify_type,
				(enum mail_flags)(flags & 0x5f));
}

void index_mail_update_keywords(struct mail *_mail, enum modify_type modify_type,
				struct mail_keywords *keywords)
{
	struct index_mail *mail = (struct index_mail *)_mail;

	mail_index_update_keywords(mail->trans->trans, _mail->seq, modify_type, keywords);
}

void index_mail_expunge(struct mail *_mail)
{
	struct index_mail *mail = (struct index_mail *)_mail;

	mail_index_expunge(mail->trans->trans, _mail->seq);
}

struct index_mail *index_mail_get_index_mail(struct mail *mail)
{
	return (struct index_mail *)mail;
}

/* MIME parts and sizes */

bool index_mail_get_cached_parts(struct index_mail *mail)
{
	struct message_part *parts = NULL;
	const char *error = NULL;

	if (mail->data.parts != NULL)
		return true;
	T_BEGIN {
		buffer_t *buf = buffer_create_dynamic(pool_datastack_create(), 128);

		if (index_mail_cache_lookup_field(mail, buf,
						  cache_idx(mail, MAIL_CACHE_MESSAGE_PARTS))) {
			parts = message_part_deserialize(mail->data_pool, buf->data, buf->used,
							 &error);
			if (parts == NULL)
				error = p_strdup(mail->data_pool, error);
		}
	} T_END;
	if (error != NULL) {
		mail_cache_set_corrupted(mail->ibox->cache,
					 "Corrupted cached message_part data (%s)", error);
		return false;
	}
	if (parts == NULL)
		return false;
	mail->data.parts = parts;
	if ((parts->flags & MESSAGE_PART_FLAG_HAS_NULS) != 0)
		mail->mail.mail.has_nuls = true;
	else
		mail->mail.mail.has_no_nuls = true;
	return true;
}

static bool get_cached_msgpart_sizes(struct index_mail *mail)
{
	struct index_mail_data *data = &mail->data;

	if (!index_mail_get_cached_parts(mail))
		return false;
	data->hdr_size = data->parts->header_size;
	data->body_size = data->parts->body_size;
	data->hdr_size_set = true;
	data->body_size_set = true;
	data->virtual_size = data->parts->header_size.virtual_size +
		data->parts->body_size.virtual_size;
	data->physical_size = data->parts->header_size.physical_size +
		data->parts->body_size.physical_size;
	return true;
}

int index_mail_get_parts(struct mail *_mail, const struct message_part **parts_r)
{
	struct index_mail *mail = (struct index_mail *)_mail;
	struct index_mail_data *data = &mail->data;

	data->cache_fetch_fields |= MAIL_FETCH_MESSAGE_PARTS;
	if (index_mail_get_cached_parts(mail)) {
		*parts_r = data->parts;
		return 0;
	}
	if (data->parser_ctx == NULL && index_mail_parse_headers(mail, NULL) < 0)
		return -1;
	data->save_message_parts = true;
	if (index_mail_parse_body(mail, MAIL_CACHE_MESSAGE_PARTS) < 0)
		return -1;
	*parts_r = data->parts;
	return 0;
}

int index_mail_get_date(struct mail *_mail, time_t *date_r, int *timezone_r)
{
	struct index_mail *mail = (struct index_mail *)_mail;
	struct index_mail_data *data = &mail->data;

	data->cache_fetch_fields |= MAIL_FETCH_DATE;
	if (data->sent_date.time == (uint32_t)-1) {
		struct mail_sent_date sent;

		if (index_mail_get_fixed_field(mail, MAIL_CACHE_SENT_DATE, &sent, sizeof(sent)))
			data->sent_date = sent;
	}
	if (data->sent_date.time == (uint32_t)-1) {
		if (index_mail_parse_sent_date(mail) < 0)
			return -1;
		index_mail_cache_add(mail, MAIL_CACHE_SENT_DATE, &data->sent_date,
				     sizeof(data->sent_date));
	}
	*date_r = (time_t)data->sent_date.time;
	if (timezone_r != NULL)
		*timezone_r = data->sent_date.timezone;
	return 0;
}

static int index_mail_get_cached_date(struct index_mail *mail, enum mail_fetch_field fetch_field,
				      enum index_cache_field field, time_t *value, time_t *date_r)
{
	mail->data.cache_fetch_fields |= fetch_field;
	if (*value == (time_t)-1)
		(void)index_mail_get_cached_time(mail, field, value);
	*date_r = *value;
	return *value == (time_t)-1 ? -1 : 0;
}

int index_mail_get_received_date(struct mail *_mail, time_t *date_r)
{
	struct index_mail *mail = (struct index_mail *)_mail;

	return index_mail_get_cached_date(mail, MAIL_FETCH_RECEIVED_DATE,
					  MAIL_CACHE_RECEIVED_DATE,
					  &mail->data.received_date, date_r);
}

int index_mail_get_save_date(struct mail *_mail, time_t *date_r)
{
	struct index_mail *mail = (struct index_mail *)_mail;

	return index_mail_get_cached_date(mail, MAIL_FETCH_SAVE_DATE, MAIL_CACHE_SAVE_DATE,
					  &mail->data.save_date, date_r);
}

int index_mail_get_physical_size(struct mail *_mail, uoff_t *size_r)
{
	struct index_mail *mail = (struct index_mail *)_mail;
	struct index_mail_data *data = &mail->data;

	data->cache_fetch_fields |= MAIL_FETCH_PHYSICAL_SIZE;
	if (data->physical_size == (uoff_t)-1 &&
	    !index_mail_get_cached_uoff_t(mail, MAIL_CACHE_PHYSICAL_FULL_SIZE,
					  &data->physical_size))
		(void)get_cached_msgpart_sizes(mail);
	*size_r = data->physical_size;
	return *size_r == (uoff_t)-1 ? -1 : 0;
}

bool index_mail_get_cached_virtual_size(struct index_mail *mail, uoff_t *size_r)
{
	struct index_mail_data *data = &mail->data;

	data->cache_fetch_fields |= MAIL_FETCH_VIRTUAL_SIZE;
	if (data->virtual_size == (uoff_t)-1 &&
	    !index_mail_get_cached_uoff_t(mail, MAIL_CACHE_VIRTUAL_FULL_SIZE,
					  &data->virtual_size) &&
	    !get_cached_msgpart_sizes(mail))
		return false;
	if (data->hdr_size_set && !data->body_size_set && data->physical_size != (uoff_t)-1) {
		data->body_size.physical_size = data->physical_size - data->hdr_size.physical_size;
		data->body_size.virtual_size = data->virtual_size - data->hdr_size.virtual_size;
		data->body_size_set = true;
	}
	*size_r = data->virtual_size;
	return true;
}

int index_mail_get_virtual_size(struct mail *_mail, uoff_t *size_r)
{
	struct index_mail *mail = (struct index_mail *)_mail;
	struct message_size hdr_size, body_size;
	struct istream *input;
	uoff_t old_offset;

	if (index_mail_get_cached_virtual_size(mail, size_r))
		return 0;
	old_offset = mail->data.stream == NULL ? 0 : mail->data.stream->v_offset;
	if (mail_get_stream(_mail, &hdr_size, &body_size, &input) < 0)
		return -1;
	i_stream_seek(input, old_offset);
	i_assert(mail->data.virtual_size != (uoff_t)-1);
	*size_r = mail->data.virtual_size;
	return 0;
}

/* Opening the stream and parsing the body */

int index_mail_init_stream(struct index_mail *mail, struct message_size *hdr_size,
			   struct message_size *body_size, struct istream **stream_r)
{
	struct index_mail_data *data = &mail->data;
	struct istream *input = data->stream;

	i_stream_set_destroy_callback(input, index_mail_stream_destroy_callback, mail);
	if (hdr_size != NULL || body_size != NULL)
		(void)get_cached_msgpart_sizes(mail);

	if (hdr_size != NULL || body_size != NULL) {
		i_stream_seek(input, 0);
		if (!data->hdr_size_set) {
			if ((data->access_part & PARSE_HDR) != 0) {
				(void)index_mail_get_cached_parts(mail);
				if (index_mail_parse_headers(mail, NULL) < 0)
					return -1;
			} else {
				message_get_header_size(input, &data->hdr_size, NULL);
				data->hdr_size_set = true;
			}
		}
		if (hdr_size != NULL)
			*hdr_size = data->hdr_size;
	}
	if (body_size != NULL) {
		uoff_t size;

		if (!data->body_size_set && index_mail_get_cached_virtual_size(mail, &size) &&
		    !data->body_size_set &&
		    mail->mail.v.get_physical_size(&mail->mail.mail, &size) == 0)
			(void)index_mail_get_cached_virtual_size(mail, &size);
		if (!data->body_size_set) {
			i_stream_seek(input, data->hdr_size.physical_size);
			if ((data->access_part & PARSE_BODY) != 0 && data->parser_ctx != NULL) {
				if (index_mail_parse_body(mail, (enum index_cache_field)0) < 0)
					return -1;
			} else {
				message_get_body_size(input, &data->body_size, NULL);
				data->body_size_set = true;
			}
		}
		*body_size = data->body_size;
	}
	if (data->hdr_size_set && data->body_size_set) {
		data->virtual_size = data->hdr_size.virtual_size + data->body_size.virtual_size;
		data->physical_size = data->hdr_size.physical_size + data->body_size.physical_size;
	}
	i_stream_seek(data->stream, 0);
	*stream_r = data->stream;
	return 0;
}

static void index_mail_body_parsed_cache_bodystructure(struct index_mail *mail,
						       enum index_cache_field field)
{
	struct index_mail_data *data = &mail->data;
	const unsigned int bs_idx = cache_idx(mail, MAIL_CACHE_IMAP_BODYSTRUCTURE);
	const unsigned int body_idx = cache_idx(mail, MAIL_CACHE_IMAP_BODY);
	const bool plain = (data->cache_flags & MAIL_CACHE_FLAG_TEXT_PLAIN_7BIT_ASCII) != 0 &&
		(data->messageparts_saved_to_cache ||
		 index_mail_is_cached(mail,
				      cache_idx(mail, MAIL_CACHE_MESSAGE_PARTS)));
	bool bs_cached = false, take;

	if (!data->parsed_bodystructure)
		return;
	if (!plain) {
		if (field == MAIL_CACHE_IMAP_BODYSTRUCTURE ||
		    (data->cache_fetch_fields & MAIL_FETCH_IMAP_BODYSTRUCTURE) != 0)
			take = mail_cache_field_can_add(mail->trans->cache_trans, data->seq, bs_idx);
		else
			take = mail_cache_field_want_add(mail->trans->cache_trans, data->seq, bs_idx);
		if (take) {
			string_t *str = str_new(mail->data_pool, 128);

			imap_bodystructure_write(data->parts, str, true);
			data->bodystructure = str_c(str);
			index_mail_cache_add_idx(mail, bs_idx, str_data(str), str_len(str) + 1);
			bs_cached = true;
		}
	}
	if (plain)
		return;
	if ((bs_cached || index_mail_is_cached(mail, bs_idx)) &&
	    mail_cache_field_get_decision(mail->ibox->cache, body_idx) !=
	    (MAIL_CACHE_DECISION_YES | MAIL_CACHE_DECISION_FORCED))
		return;
	if (field == MAIL_CACHE_IMAP_BODY)
		take = mail_cache_field_can_add(mail->trans->cache_trans, data->seq, body_idx);
	else
		take = mail_cache_field_want_add(mail->trans->cache_trans, data->seq, body_idx);
	if (take) {
		string_t *str = str_new(mail->data_pool, 128);

		imap_bodystructure_write(data->parts, str, false);
		data->body = str_c(str);
		index_mail_cache_add_idx(mail, body_idx, str_data(str), str_len(str) + 1);
	}
}

static int index_mail_parse_body_finish(struct index_mail *mail, enum index_cache_field field)
{
	struct index_mail_data *data = &mail->data;
	struct mail_cache_transaction_ctx *ctrans = mail->trans->cache_trans;
	const unsigned int flags_idx = cache_idx(mail, MAIL_CACHE_FLAGS);
	const unsigned int parts_idx = cache_idx(mail, MAIL_CACHE_MESSAGE_PARTS);
	struct message_part *parts;
	uint32_t cache_flags;
	bool want_flags;

	if (message_parser_deinit(&data->parser_ctx, &parts) < 0) {
		data->parts = NULL;
		index_mail_set_cache_corrupted(&mail->mail.mail, MAIL_FETCH_MESSAGE_PARTS);
		data->parsed_bodystructure = false;
		return -1;
	}
	data->parts = parts;
	if (data->no_caching)
		return 0;

	(void)get_cached_msgpart_sizes(mail);
	cache_flags = data->cache_flags;
	want_flags = mail_cache_field_want_add(ctrans, data->seq, flags_idx);

	if (data->parsed_bodystructure && imap_bodystructure_is_plain_7bit(parts) &&
	    (want_flags ||
	     (data->cache_fetch_fields & (MAIL_FETCH_IMAP_BODY |
					  MAIL_FETCH_IMAP_BODYSTRUCTURE)) != 0 ||
	     mail_cache_field_want_add(ctrans, data->seq,
				       cache_idx(mail, MAIL_CACHE_IMAP_BODY)) ||
	     mail_cache_field_want_add(ctrans, data->seq,
				       cache_idx(mail, MAIL_CACHE_IMAP_BODYSTRUCTURE)))) {
		cache_flags |= MAIL_CACHE_FLAG_TEXT_PLAIN_7BIT_ASCII;
		data->save_message_parts = true;
		want_flags = true;
	}

	cache_flags &= ~(uint32_t)(MAIL_CACHE_FLAG_BINARY_HEADER | MAIL_CACHE_FLAG_BINARY_BODY |
				   MAIL_CACHE_FLAG_HAS_NULS | MAIL_CACHE_FLAG_HAS_NO_NULS);
	if ((parts->flags & MESSAGE_PART_FLAG_HAS_NULS) != 0) {
		cache_flags |= MAIL_CACHE_FLAG_HAS_NULS;
		mail->mail.mail.has_nuls = true;
	} else {
		cache_flags |= MAIL_CACHE_FLAG_HAS_NO_NULS;
		mail->mail.mail.has_no_nuls = true;
	}
	if (parts->header_size.physical_size == parts->header_size.virtual_size)
		cache_flags |= MAIL_CACHE_FLAG_BINARY_HEADER;
	if (parts->body_size.physical_size == parts->body_size.virtual_size)
		cache_flags |= MAIL_CACHE_FLAG_BINARY_BODY;
	if (cache_flags != data->cache_flags && want_flags)
		index_mail_cache_add_idx(mail, flags_idx, &cache_flags, sizeof(cache_flags));
	data->cache_flags = cache_flags;

	if (!data->messageparts_saved_to_cache &&
	    mail_cache_field_exists(mail->trans->cache_view, data->seq, parts_idx) == 0 &&
	    mail_cache_field_get_decision(mail->ibox->cache, parts_idx) !=
	    (MAIL_CACHE_DECISION_NO | MAIL_CACHE_DECISION_FORCED)) {
		if (mail_cache_field_get_decision(mail->ibox->cache, parts_idx) !=
		    MAIL_CACHE_DECISION_NO || data->save_message_parts ||
		    (mail->wanted_fields & MAIL_FETCH_MESSAGE_PARTS) != 0) {
			T_BEGIN {
				buffer_t *buf = buffer_create_dynamic(pool_datastack_create(), 256);

				message_part_serialize(parts, buf);
				index_mail_cache_add_idx(mail, parts_idx, buf->data, buf->used);
			} T_END;
		}
		data->messageparts_saved_to_cache = true;
	}
	index_mail_body_parsed_cache_bodystructure(mail, field);
	index_mail_cache_sizes(mail);
	index_mail_cache_dates(mail);
	return 0;
}

static void index_mail_parse_body_header_callback(struct message_part *part,
						  struct message_header_line *hdr,
						  void *context)
{
	struct index_mail *mail = (struct index_mail *)context;

	imap_bodystructure_parse_header(mail->data_pool, part, hdr);
}

static int index_mail_parse_body(struct index_mail *mail, enum index_cache_field field)
{
	struct index_mail_data *data = &mail->data;
	uoff_t old_offset;
	int ret = 0;

	i_assert(data->parser_ctx != NULL);

	old_offset = data->stream->v_offset;
	i_stream_seek(data->stream, data->hdr_size.physical_size);
	if (data->save_bodystructure_body) {
		// the header part has to be done already
		i_assert(!data->save_bodystructure_header);
		message_parser_parse_body(data->parser_ctx, index_mail_parse_body_header_callback,
					  mail);
		data->save_bodystructure_body = false;
		data->parsed_bodystructure = true;
	} else {
		message_parser_parse_body(data->parser_ctx, NULL, NULL);
	}
	if (data->stream->stream_errno != 0) {
		errno = data->stream->stream_errno;
		mail_storage_set_critical(mail->mail.mail.box->storage,
					  "read(mail, uid=%u) failed: %m", mail->mail.mail.uid);
		ret = -1;
	}
	if (index_mail_parse_body_finish(mail, field) < 0)
		ret = -1;
	i_stream_seek(data->stream, old_offset);
	return ret;
}

static int index_mail_parse_bodystructure(struct index_mail *mail, enum index_cache_field field)
{
	struct index_mail_data *data = &mail->data;
	string_t *str;

	if (field != MAIL_CACHE_IMAP_BODY && field != MAIL_CACHE_IMAP_BODYSTRUCTURE)
		i_unreached();

	if (data->parsed_bodystructure) {
		index_mail_body_parsed_cache_bodystructure(mail, field);
	} else {
		if (data->save_bodystructure_header || !data->header_parsed ||
		    data->parser_ctx == NULL) {
			data->save_bodystructure_header = true;
			data->save_bodystructure_body = true;
			(void)index_mail_get_cached_parts(mail);
			if (index_mail_parse_headers(mail, NULL) < 0)
				return -1;
		}
		data->save_bodystructure_body = true;
		if (index_mail_parse_body(mail, field) < 0)
			return -1;
	}
	i_assert(data->parts != NULL);

	if (field == MAIL_CACHE_IMAP_BODY && data->body == NULL) {
		str = str_new(mail->data_pool, 128);
		imap_bodystructure_write(data->parts, str, false);
		data->body = str_c(str);
	} else if (field == MAIL_CACHE_IMAP_BODYSTRUCTURE && data->bodystructure == NULL) {
		str = str_new(mail->data_pool, 128);
		imap_bodystructure_write(data->parts, str, true);
		data->bodystructure = str_c(str);
	}
	return 0;
}

/* Special fields */

static const char *index_mail_get_plain_body(struct index_mail *mail, bool extended)
{
	const struct message_part *parts = mail->data.parts;

	return p_strdup_printf(mail->data_pool, PLAIN_7BIT_BODY_FMT "%s",
			       (unsigned long long)parts->body_size.virtual_size,
			       parts->body_size.lines,
			       extended ? PLAIN_7BIT_BODYSTRUCTURE_EXT : "");
}

static const char *index_mail_cache_lookup_string(struct index_mail *mail,
						  enum index_cache_field field)
{
	const char *value = NULL;

	T_BEGIN {
		string_t *str = t_str_new(256);

		if (index_mail_cache_lookup_field(mail, str, cache_idx(mail, field)))
			value = p_strndup(mail->data_pool, str_data(str), str_len(str));
	} T_END;
	return value;
}

static int index_mail_get_body_text(struct index_mail *mail, bool extended,
				    const char **value_r)
{
	struct index_mail_data *data = &mail->data;
	const char **slot = extended ? &data->bodystructure : &data->body;
	const char *value;

	data->cache_fetch_fields |= extended ? MAIL_FETCH_IMAP_BODYSTRUCTURE :
		MAIL_FETCH_IMAP_BODY;
	if (*slot != NULL) {
		*value_r = *slot;
		return 0;
	}
	index_mail_load_cache_flags(mail);
	if ((data->cache_flags & MAIL_CACHE_FLAG_TEXT_PLAIN_7BIT_ASCII) != 0 &&
	    index_mail_get_cached_parts(mail)) {
		*value_r = *slot = index_mail_get_plain_body(mail, extended);
		return 0;
	}
	if (!extended && (value = index_mail_cache_lookup_string(mail, MAIL_CACHE_IMAP_BODY)) != NULL) {
		*value_r = *slot = value;
		return 0;
	}
	value = index_mail_cache_lookup_string(mail, MAIL_CACHE_IMAP_BODYSTRUCTURE);
	if (value != NULL && extended) {
		*value_r = *slot = value;
		return 0;
	}
	if (value != NULL) {
		string_t *str = str_new(mail->data_pool, 128);

		if (imap_body_parse_from_bodystructure(value, str)) {
			*value_r = *slot = str_c(str);
			return 0;
		}
		index_mail_set_cache_corrupted(&mail->mail.mail, MAIL_FETCH_IMAP_BODYSTRUCTURE);
	}
	if (index_mail_parse_bodystructure(mail, extended ? MAIL_CACHE_IMAP_BODYSTRUCTURE :
					   MAIL_CACHE_IMAP_BODY) < 0)
		return -1;
	*value_r = *slot;
	return 0;
}

int index_mail_get_special(struct mail *_mail, enum mail_fetch_field field,
			   const char **value_r)
{
	struct index_mail *mail = (struct index_mail *)_mail;
	struct index_mail_data *data = &mail->data;

	switch (field) {
	case MAIL_FETCH_IMAP_BODY:
		return index_mail_get_body_text(mail, false, value_r);
	case MAIL_FETCH_IMAP_BODYSTRUCTURE:
		return index_mail_get_body_text(mail, true, value_r);
	case MAIL_FETCH_IMAP_ENVELOPE:
		data->cache_fetch_fields |= MAIL_FETCH_IMAP_ENVELOPE;
		if (data->envelope == NULL && index_mail_headers_get_envelope(mail) < 0)
			return -1;
		*value_r = data->envelope;
		return 0;
	case MAIL_FETCH_FROM_ENVELOPE:
	case MAIL_FETCH_UIDL_FILE_NAME:
	case MAIL_FETCH_UIDL_BACKEND:
	case MAIL_FETCH_SEARCH_SCORE:
	case MAIL_FETCH_GUID:
		*value_r = "";
		return 0;
	case MAIL_FETCH_HEADER_MD5: {
		const void *ext_data;

		mail_index_lookup_ext(mail->trans->trans_view, data->seq,
				      mail->ibox->md5hdr_ext_idx, &ext_data, NULL);
		*value_r = ext_data == NULL ? "" :
			p_strdup(mail->data_pool,
				 binary_to_hex((const unsigned char *)ext_data, 16));
		return 0;
	}
	case MAIL_FETCH_MAILBOX_NAME:
		*value_r = _mail->box->name;
		return 0;
	default:
		i_unreached();
	}
}

/* Caching and broken cache data */

void index_mail_cache_add(struct index_mail *mail, enum index_cache_field field,
			  const void *data, size_t data_size)
{
	index_mail_cache_add_idx(mail, cache_idx(mail, field), data, data_size);
}

void index_mail_cache_add_idx(struct index_mail *mail, unsigned int field_idx,
			      const void *data, size_t data_size)
{
	const struct mail_index_header *hdr;

	if (mail->ibox->mail_cache_min_mail_count > 0) {
		hdr = mail_index_get_header(mail->ibox->view);
		if (hdr->messages_count < mail->ibox->mail_cache_min_mail_count)
			return;
	}
	if (mail->data.no_caching)
		return;
	mail_cache_add(mail->trans->cache_trans, mail->data.seq, field_idx, data, data_size);
}

void index_mail_set_cache_corrupted(struct mail *_mail, enum mail_fetch_field field)
{
	struct index_mail *mail = (struct index_mail *)_mail;
	struct index_transaction_context *t = mail->trans;
	const char *field_name;

	switch ((unsigned int)field) {
	case 0:
		field_name = "fields";
		break;
	case MAIL_FETCH_MESSAGE_PARTS:
		field_name = "MIME parts";
		mail->data.parts = NULL;
		break;
	case MAIL_FETCH_VIRTUAL_SIZE:
		field_name = "virtual size";
		mail->data.physical_size = (uoff_t)-1;
		mail->data.virtual_size = (uoff_t)-1;
		mail->data.parts = NULL;
		break;
	case MAIL_FETCH_IMAP_BODY:
		field_name = "IMAP BODY";
		mail->data.body = NULL;
		mail->data.bodystructure = NULL;
		break;
	case MAIL_FETCH_IMAP_BODYSTRUCTURE:
		field_name = "IMAP BODYSTRUCTURE";
		mail->data.body = NULL;
		mail->data.bodystructure = NULL;
		break;
	default:
		field_name = t_strdup_printf("#%x", (unsigned int)field);
		break;
	}
	mail_cache_transaction_rollback(&t->cache_trans);
	t->cache_trans = mail_cache_get_transaction(t->cache_view, t->trans);
	mail->data.no_caching = true;
	mail_cache_set_corrupted(mail->ibox->cache, "Broken %s for mail UID %u",
				 field_name, _mail->uid);
}

/* Parsing while saving */

struct istream *index_mail_cache_parse_init(struct mail *_mail, struct istream *input)
{
	struct index_mail *mail = (struct index_mail *)_mail;
	struct index_mail_data *data = &mail->data;
	struct tee_istream *tee;
	struct istream *output;

	i_assert(data->parser_ctx == NULL);

	data->save_sent_date = true;
	data->save_bodystructure_header = true;
	data->save_bodystructure_body = true;

	tee = tee_i_stream_create(input);
	mail->cache_parse_input = tee_i_stream_create_child(tee);
	output = tee_i_stream_create_child(tee);

	index_mail_parse_header_init(mail, NULL);
	data->parser_ctx = message_parser_init(mail->data_pool, mail->cache_parse_input,
					       index_mail_hdr_flags,
					       MESSAGE_PARSER_FLAG_SKIP_BODY_BLOCK);
	return output;
}

void index_mail_cache_parse_continue(struct mail *_mail)
{
	struct index_mail *mail = (struct index_mail *)_mail;
	struct index_mail_data *data = &mail->data;
	struct message_block block;

	while (message_parser_parse_next_block(data->parser_ctx, &block) > 0) {
		if (block.size != 0)
			continue;
		if (!data->header_parsed) {
			index_mail_parse_header(block.part, block.hdr, mail);
			if (block.hdr == NULL)
				data->header_parsed = true;
		} else {
			imap_bodystructure_parse_header(mail->data_pool, block.part, block.hdr);
		}
	}
}

void index_mail_cache_parse_deinit(struct mail *_mail, time_t received_date, bool success)
{
	struct index_mail *mail = (struct index_mail *)_mail;
	struct index_mail_data *data = &mail->data;

	if (!success)
		data->no_caching = true;
	index_mail_cache_parse_continue(_mail);
	if (data->received_date == (time_t)-1)
		data->received_date = received_date;
	if (data->save_date == (time_t)-1)
		data->save_date = ioloop_time;
	data->save_bodystructure_body = false;
	data->parsed_bodystructure = true;
	(void)index_mail_parse_body_finish(mail, MAIL_CACHE_FLAGS);
	i_stream_unref(&mail->cache_parse_input);
}
