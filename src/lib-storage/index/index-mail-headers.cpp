// Header lookups of index-backed mails: each header name is the cache field "hdr." + name;
// one pass over a message's header collects every wanted field, caches it (absent ones as
// empty records) and answers later lookups without parsing. The first lookup the cache
// cannot answer also keeps every field of the header in a table by name, which answers
// the message's later lookups of any field (and caches them where the cache takes
// them), so that a mail looked up for many fields is parsed once. Cached header text is read
// only up to its end: text without a final line end or a line without a colon counts as
// damage (the cache is marked corrupted) and the values come from the message instead.
// Stream failures give -1 with the storage error set.
#include "lib.h"
#include "array.h"
#include "buffer.h"
#include "hash.h"
#include "str.h"
#include "istream.h"
#include "message-parser.h"
#include "message-header-parser.h"
#include "message-header-decode.h"
#include "istream-header-filter.h"
#include "imap-bodystructure.h"
#include "imap-envelope.h"
#include "index-mail.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

// A lookup tries the cache, then what the last parse collected, then the header table, and only
// then parses. A parse starts with index_mail_parse_header_init, which marks the wanted fields,
// feeds lines to index_mail_parse_header and ends with a NULL line, on which the collected lines
// are sorted and cached. The collector's buffers belong to the mail object and are reused from
// message to message, with header_seq naming their owner; the table belongs to the data of one
// message. Header streams and envelopes read from the message feed the same collector through a
// filter stream.
static const enum message_header_parser_flags index_mail_hdr_flags =
	MESSAGE_HEADER_PARSER_FLAG_SKIP_INITIAL_LWSP | MESSAGE_HEADER_PARSER_FLAG_DROP_CR;

// The low bit of a header_match byte: the field was seen in the current parse.
constexpr uint8_t HEADER_MATCH_FLAG_FOUND = 1;

// One field name's occurrences in a header table: lines first..first+count-1.
struct index_mail_header_field {
	// Also the field_idx of this field's lines in the table. It is a numbering of its own,
	// unrelated to the field numbers of the cache.
	unsigned int id;
	unsigned int first, count;
};

// Allocated from the mail's data pool together with everything in it. Readers must check complete
// first, since first and count are set only when the header has ended.
struct index_mail_header_table {
	// the header's lines as the collector keeps them: name, separator, value, LF
	string_t *text;
	// field_idx is the field's number in fields_by_id; sorted by field and then by
	// position once the header ended
	ARRAY_TYPE(index_mail_line) lines;
	// name (without case) -> struct index_mail_header_field
	struct hash_table *fields;
	// Leads from a line's field_idx back to its field without another lookup by name.
	ARRAY(struct index_mail_header_field *) fields_by_id;
	// the line being read, field_idx (unsigned int)-1 in a line without a colon
	struct index_mail_line line;
	// the whole header was read
	bool complete;
};

// Has to ignore case just as strcase_hash does, so that "Subject" and "SUBJECT" find the same
// entry.
static int index_mail_header_name_cmp(const void *a, const void *b)
{
	return strcasecmp((const char *)a, (const char *)b);
}

// Gives the cache's number for a header name, registering it if needed: "Date" is looked up as
// "hdr.Date". The number is written back into field, which starts out with no number and a
// temporary caching decision.
static unsigned int index_header_field_register(struct index_mailbox *ibox, const char *name)
{
	unsigned int idx;

	T_BEGIN {
		struct mail_cache_field field = {
			t_strconcat("hdr.", name, NULL), 0, MAIL_CACHE_FIELD_HEADER,
			(unsigned int)-1, MAIL_CACHE_DECISION_TEMP
		};
		mail_cache_register_fields(ibox->cache, &field, 1);
		idx = field.idx;
	} T_END;
	return idx;
}

/* Lookup contexts */

struct mailbox_header_lookup_ctx *
index_header_lookup_init(struct mailbox *box, const char *const headers[])
{
	struct index_mailbox *ibox = (struct index_mailbox *)box;
	struct index_header_lookup_ctx *ctx;
	unsigned int count = 0;
	pool_t pool;

	// At least one name is required; an empty list is a caller's error.
	i_assert(headers != NULL && headers[0] != NULL);
	// Registering the names below needs the mailbox's cache, so the mailbox must be open by then.
	if (!box->opened)
		index_storage_mailbox_open(ibox);

	while (headers[count] != NULL)
		count++;
	// Everything in the context comes from its own pool, so references to the context are
	// references to the pool and the last one frees it all.
	pool = pool_alloconly_create("index_header_lookup_ctx", 1024);
	ctx = p_new(pool, struct index_header_lookup_ctx, 1);
	ctx->ctx.box = box;
	ctx->pool = pool;
	ctx->count = count;
	// The extra element stays NULL and ends the list, which is handed out as ctx.headers.
	ctx->name = p_new(pool, const char *, count + 1);
	for (unsigned int i = 0; i < count; i++)
		ctx->name[i] = p_strdup(pool, headers[i]);
	// Sorting must come before the numbers are assigned, since name[i] and idx[i] describe the
	// same field.
	std::sort(ctx->name, ctx->name + count,
		  [](const char *a, const char *b) { return strcasecmp(a, b) < 0; });
	ctx->idx = p_new(pool, unsigned int, count);
	for (unsigned int i = 0; i < count; i++)
		ctx->idx[i] = index_header_field_register(ibox, ctx->name[i]);
	ctx->ctx.headers = ctx->name;
	return &ctx->ctx;
}

void index_header_lookup_ref(struct mailbox_header_lookup_ctx *_ctx)
{
	struct index_header_lookup_ctx *ctx = (struct index_header_lookup_ctx *)_ctx;

	pool_ref(ctx->pool);
}

void index_header_lookup_unref(struct mailbox_header_lookup_ctx *_ctx)
{
	struct index_header_lookup_ctx *ctx = (struct index_header_lookup_ctx *)_ctx;
	// A local copy of the pool pointer is needed because ctx itself lies in the pool that may be
	// freed.
	pool_t pool = ctx->pool;

	pool_unref(&pool);
}

/* Collecting a parse */

static bool index_mail_header_is_wanted(struct index_mail *mail, unsigned int field_idx)
{
	// The array grows only as far as the highest field marked, so a number beyond it was never
	// wanted.
	if (field_idx >= array_count(&mail->header_match))
		return false;
	// The found bit is masked out: while header_match_value is 6, bytes 6 and 7 both mean wanted,
	// and a 4 or 5 is left over from the parse before.
	return (*array_idx(&mail->header_match, field_idx) & ~HEADER_MATCH_FLAG_FOUND) ==
		mail->header_match_value;
}

// Overwrites the whole byte and so clears the found bit too; fields must be marked before the
// first line is collected.
static void index_mail_header_want(struct index_mail *mail, unsigned int field_idx)
{
	array_idx_set(&mail->header_match, field_idx, &mail->header_match_value);
}

static void index_mail_header_want_ctx(struct index_mail *mail,
				       const struct index_header_lookup_ctx *headers)
{
	for (unsigned int i = 0; i < headers->count; i++)
		index_mail_header_want(mail, headers->idx[i]);
}

// Starts a new collection for the current message and discards the previous one. headers may be
// NULL when the caller needs no particular field.
void index_mail_parse_header_init(struct index_mail *mail,
				  struct mailbox_header_lookup_ctx *_headers)
{
	struct index_header_lookup_ctx *headers = (struct index_header_lookup_ctx *)_headers;
	struct index_mail_data *data = &mail->data;

	// Records whose header the buffers describe; index_mail_header_state_known compares it before
	// anything collected is used.
	mail->header_seq = data->seq;
	// The buffers are created on first use and outlive the single message, hence the default pool
	// and not the data pool.
	if (mail->header_data == NULL) {
		mail->header_data = str_new(default_pool, 4096);
		array_create(&mail->header_lines, default_pool, 32);
		array_create(&mail->header_match, default_pool, 32);
		array_create(&mail->header_match_lines, default_pool, 32);
		// Marks are even because the low bit is the found flag, and start at 2 because 0 is what
		// unmarked bytes hold.
		mail->header_match_value = 2;
	} else {
		str_truncate(mail->header_data, 0);
		array_clear(&mail->header_lines);
		array_clear(&mail->header_match_lines);

		i_assert((mail->header_match_value & HEADER_MATCH_FLAG_FOUND) == 0);
		// 254 is the last even value in a byte; adding 2 would give 0 and make every unmarked
		// field look wanted. Clearing the array before restarting at 2 also removes old marks that
		// would become valid again. In the other parses a new value is enough to outdate all
		// earlier marks.
		if (mail->header_match_value == 254) {
			array_clear(&mail->header_match);
			mail->header_match_value = 2;
		} else {
			mail->header_match_value += 2;
		}
	}
	data->parse_line_num = 0;

	// The wanted set is the union of the caller's fields, those requested for the mail, the date
	// if it is needed, and whatever the cache asks for.
	if (headers != NULL)
		index_mail_header_want_ctx(mail, headers);
	if (mail->wanted_headers != NULL && mail->wanted_headers != headers)
		index_mail_header_want_ctx(mail, mail->wanted_headers);
	if ((data->cache_fetch_fields & MAIL_FETCH_DATE) != 0 || data->save_sent_date)
		index_mail_header_want(mail, index_header_field_register(mail->ibox, "Date"));

	T_BEGIN {
		unsigned int count;
		const struct mail_cache_field *fields =
			mail_cache_register_get_list(mail->ibox->cache, pool_datastack_create(),
						     &count);

		for (unsigned int i = 0; i < count; i++) {
			// Header fields that the cache wants for this message are collected along with the
			// rest, so that this parse can store them without a second one.
			if (strncasecmp(fields[i].name, "hdr.", 4) == 0 &&
			    mail_cache_field_want_add(mail->trans->cache_trans, data->seq,
						      fields[i].idx))
				index_mail_header_want(mail, fields[i].idx);
		}
	} T_END;
}

// Turns the envelope data gathered so far into its text form. The string is taken from the data
// pool because data->envelope keeps pointing into it.
static void index_mail_envelope_finish(struct index_mail *mail)
{
	struct index_mail_data *data = &mail->data;
	const unsigned int idx = mail->ibox->cache_fields[MAIL_CACHE_IMAP_ENVELOPE].idx;
	string_t *str = str_new(mail->data_pool, 256);

	imap_envelope_write_part_data(data->envelope_data, str);
	data->envelope = str_c(str);
	// Stops index_mail_parse_header from feeding later header lines into an envelope that is
	// already written.
	data->save_envelope = false;
	if (mail_cache_field_can_add(mail->trans->cache_trans, data->seq, idx))
		index_mail_cache_add_idx(mail, idx, str_data(str), str_len(str));
}

static bool index_mail_header_can_add(struct index_mail *mail, unsigned int field_idx)
{
	return mail_cache_field_can_add(mail->trans->cache_trans, mail->data.seq, field_idx);
}

// Wanted fields first..last-1 that the message lacks become empty records.
static void index_mail_cache_empty_headers(struct index_mail *mail, unsigned int first,
					   unsigned int last)
{
	for (unsigned int idx = first; idx < last; idx++) {
		// Skips fields nobody asked for and fields that were seen. What remains was searched for
		// and is missing, and an empty record lets the next lookup know this without a parse.
		if (!index_mail_header_is_wanted(mail, idx) ||
		    (*array_idx(&mail->header_match, idx) & HEADER_MATCH_FLAG_FOUND) != 0)
			continue;
		if (index_mail_header_can_add(mail, idx))
			index_mail_cache_add_idx(mail, idx, NULL, 0);
	}
}

// Caches the count occurrences of a field (in text, in header order) as the cache keeps
// header fields: their line numbers, a zero, their text.
static void index_mail_cache_add_lines(struct index_mail *mail, unsigned int field_idx,
				       const char *text, const struct index_mail_line *lines,
				       unsigned int count)
{
	T_BEGIN {
		buffer_t *buf = buffer_create_dynamic(pool_datastack_create(), 256);
		const uint32_t zero = 0;

		for (unsigned int i = 0; i < count; i++)
			buffer_append(buf, &lines[i].line_num, sizeof(uint32_t));
		buffer_append(buf, &zero, sizeof(zero));
		for (unsigned int i = 0; i < count; ) {
			// adjacent lines go in one piece
			unsigned int end = i + 1;
			// With pieces at 0 to 20, 20 to 45 and 60 to 80, the first two are appended as one
			// block of 45 bytes and the third on its own.
			while (end < count && lines[end].start_pos == lines[end - 1].end_pos)
				end++;
			buffer_append(buf, text + lines[i].start_pos,
				      lines[end - 1].end_pos - lines[i].start_pos);
			i = end;
		}
		index_mail_cache_add_idx(mail, field_idx, buf->data, buf->used);
	} T_END;
}

static void index_mail_parse_header_finish(struct index_mail *mail)
{
	unsigned int count, next_empty = 0;
	struct index_mail_line *lines = array_get_modifiable(&mail->header_lines, &count);
	const char *text = str_c(mail->header_data);

	// Brings the occurrences of a field together while keeping their order in the header, and puts
	// the fields in ascending order, which the search for missing fields below depends on.
	std::sort(lines, lines + count,
		  [](const struct index_mail_line &a, const struct index_mail_line &b) {
			  return a.field_idx != b.field_idx ? a.field_idx < b.field_idx :
				  a.line_num < b.line_num;
		  });

	// Each round handles one field: entries i up to but not including end.
	for (unsigned int i = 0; i < count; ) {
		const unsigned int field_idx = lines[i].field_idx;
		unsigned int end = i + 1;

		while (end < count && lines[end].field_idx == field_idx)
			end++;
		// The numbers between the previous field and this one had no lines. After fields 4 and 9,
		// for example, 5 to 8 are checked here and 10 onwards after the loop.
		index_mail_cache_empty_headers(mail, next_empty, field_idx);
		next_empty = field_idx + 1;
		// Stored plus one, so that 0, the value of elements never set, means that the field has no
		// lines.
		const unsigned int first_line = i + 1;
		array_idx_set(&mail->header_match_lines, field_idx, &first_line);

		if (index_mail_header_can_add(mail, field_idx))
			index_mail_cache_add_lines(mail, field_idx, text, lines + i, end - i);
		i = end;
	}
	// Covers the fields above the last one seen, or all of them when no line was collected.
	index_mail_cache_empty_headers(mail, next_empty, array_count(&mail->header_match));
}

static void index_mail_header_table_finish(struct index_mail_header_table *table)
{
	unsigned int count;
	struct index_mail_line *lines = array_get_modifiable(&table->lines, &count);
	unsigned int fields_count;
	struct index_mail_header_field *const *fields =
		array_get(&table->fields_by_id, &fields_count);

	// Lines were appended in header order and a stable sort keeps that order within a field, so
	// comparing the field numbers is enough.
	std::stable_sort(lines, lines + count,
			 [](const struct index_mail_line &a, const struct index_mail_line &b) {
				 return a.field_idx < b.field_idx;
			 });
	for (unsigned int i = 0; i < count; i++) {
		i_assert(lines[i].field_idx < fields_count);
		struct index_mail_header_field *field = fields[lines[i].field_idx];

		// The first line met for a field sets its start. Sorted field numbers 0, 0, 1 give field 0
		// first 0 and count 2, and field 1 first 2 and count 1. The counts must be zero
		// beforehand, so this may run only once per table.
		if (field->count++ == 0)
			field->first = i;
	}
	table->complete = true;
}

// Adds a line of the header being parsed to the table; NULL ends the header.
static void index_mail_header_table_add(struct index_mail *mail,
					struct message_header_line *hdr)
{
	struct index_mail_header_table *table = mail->data.header_table;
	struct index_mail_line *line = &table->line;

	if (hdr == NULL) {
		index_mail_header_table_finish(table);
		return;
	}
	if (!hdr->continued) {
		// Assumes no field until a colon is found; continuation lines that follow a line without
		// one are then dropped as well.
		line->field_idx = (unsigned int)-1;
		if (hdr->middle_len == 0 || memchr(hdr->middle, ':', hdr->middle_len) == NULL)
			return;
		struct index_mail_header_field *field;
		T_BEGIN {
			const char *name = t_strndup(hdr->name, hdr->name_len);

			field = (struct index_mail_header_field *)hash_lookup(table->fields, name);
			if (field == NULL) {
				// Zeroed memory, as the finishing step counts up from 0.
				field = p_new(mail->data_pool, struct index_mail_header_field, 1);
				// The number is the element's position, so it has to be taken before the append
				// below.
				field->id = array_count(&table->fields_by_id);
				// The key is copied to the data pool because name is gone when the data stack
				// frame ends.
				hash_insert(table->fields, p_strdup(mail->data_pool, name), field);
				array_append(&table->fields_by_id, &field, 1);
			}
		} T_END;
		line->field_idx = field->id;
		// The position is taken before the name is appended, so the kept text starts with the
		// field name.
		line->start_pos = str_len(table->text);
		line->line_num = mail->data.parse_line_num;
		str_append_n(table->text, hdr->name, hdr->name_len);
		str_append_n(table->text, hdr->middle, hdr->middle_len);
	} else if (line->field_idx == (unsigned int)-1) {
		return;
	}
	str_append_n(table->text, hdr->value, hdr->value_len);
	if (!hdr->no_newline)
		str_append_c(table->text, '\n');
	// A field enters the table only with its last continuation line, when its end position is
	// known.
	if (!hdr->continues) {
		line->end_pos = str_len(table->text);
		array_append(&table->lines, line, 1);
	}
}

// Receives the lines of a header one by one and finally NULL. part may be NULL unless the header's
// body structure is being saved.
void index_mail_parse_header(struct message_part *part, struct message_header_line *hdr,
			     struct index_mail *mail)
{
	struct index_mail_data *data = &mail->data;
	unsigned int field_idx;

	// Counts every call, continuation lines included, and has to run before the table takes its
	// line number. A field gets the number of its first line.
	data->parse_line_num++;
	// The table sees every line, before the check for wanted fields below. Once complete it is
	// left alone, so a later parse of the same message does not add its lines twice.
	if (data->header_table != NULL && !data->header_table->complete)
		index_mail_header_table_add(mail, hdr);
	if (data->save_bodystructure_header) {
		// The body structure is attached to a message part, so a parse that saves it must use the
		// callback that delivers one.
		i_assert(part != NULL);
		imap_bodystructure_parse_header(mail->data_pool, part, hdr);
	}
	if (data->save_envelope) {
		imap_envelope_parse_header(mail->data_pool, &data->envelope_data, hdr);
		if (hdr == NULL)
			index_mail_envelope_finish(mail);
	}
	// End of the header: the collected fields are sorted and cached, and the pending requests are
	// marked as done.
	if (hdr == NULL) {
		if (data->save_sent_date)
			data->sent_date_parsed = true;
		index_mail_parse_header_finish(mail);
		if (data->save_bodystructure_header)
			data->header_parsed = true;
		data->save_bodystructure_header = false;
		return;
	}

	if (!hdr->continued &&
	    (hdr->middle_len == 0 || memchr(hdr->middle, ':', hdr->middle_len) == NULL)) {
		// a line without a colon is no field: nothing to collect or cache
		data->parse_line.field_idx = (unsigned int)-1;
	} else if (!hdr->continued) {
		// Only looks the name up and does not register it; fields the cache has no number for are
		// not collected here.
		T_BEGIN {
			data->parse_line.field_idx = mail_cache_register_lookup(
				mail->ibox->cache,
				t_strconcat("hdr.", t_strndup(hdr->name, hdr->name_len), NULL));
		} T_END;
	}
	// For a continuation line this is still the field of the line it continues.
	field_idx = data->parse_line.field_idx;
	if (field_idx == (unsigned int)-1 || !index_mail_header_is_wanted(mail, field_idx))
		return;

	if (!hdr->continued) {
		// Saved before anything is appended; together with end_pos it frames the whole field, name
		// and continuation lines included.
		data->parse_line.start_pos = str_len(mail->header_data);
		data->parse_line.line_num = data->parse_line_num;
		str_append_n(mail->header_data, hdr->name, hdr->name_len);
		str_append_n(mail->header_data, hdr->middle, hdr->middle_len);
		uint8_t *match = array_idx_modifiable(&mail->header_match, field_idx);
		*match |= HEADER_MATCH_FLAG_FOUND;
	}
	// Continuation lines add only their value, right behind the earlier text of the same field.
	str_append_n(mail->header_data, hdr->value, hdr->value_len);
	if (!hdr->no_newline)
		str_append_c(mail->header_data, '\n');
	if (!hdr->continues) {
		data->parse_line.end_pos = str_len(mail->header_data);
		array_append(&mail->header_lines, &data->parse_line, 1);
	}
}

// True while something can be gained from a header parse: requested fields, a body structure
// header to save, or a date to be cached that was not parsed yet.
bool index_mail_want_parse_headers(struct index_mail *mail)
{
	return mail->wanted_headers != NULL || mail->data.save_bodystructure_header ||
		((mail->data.cache_fetch_fields & MAIL_FETCH_DATE) != 0 &&
		 !mail->data.sent_date_parsed);
}

static void index_mail_parse_part_header_cb(struct message_part *part,
					    struct message_header_line *hdr, void *context)
{
	index_mail_parse_header(part, hdr, (struct index_mail *)context);
}

// For parsers that know no message parts; usable only while no body structure header is being
// saved.
static void index_mail_parse_header_cb(struct message_header_line *hdr, void *context)
{
	index_mail_parse_header(NULL, hdr, (struct index_mail *)context);
}

// Reads the message header through the collector and leaves the stream at the position where it
// was.
int index_mail_parse_headers(struct index_mail *mail, struct mailbox_header_lookup_ctx *headers)
{
	struct index_mail_data *data = &mail->data;
	// Without a stream there is no position yet, and the new stream is put back to its start.
	uoff_t old_offset = data->stream == NULL ? 0 : data->stream->v_offset;
	struct istream *input;

	if (mail_get_stream(&mail->mail.mail, NULL, NULL, &input) < 0)
		return -1;
	index_mail_parse_header_init(mail, headers);

	// The message parser is needed when the parts are unknown or the body structure needs a part
	// for its header; otherwise a plain header parse is enough.
	if (data->parts == NULL || data->save_bodystructure_header) {
		// A parser left from before must be closed before parser_ctx is overwritten.
		index_mail_close_parser(mail);
		// Known parts are reused; otherwise the parser creates them in the data pool.
		data->parser_ctx = data->parts != NULL ?
			message_parser_init_from_parts(data->parts, input, index_mail_hdr_flags,
						       MESSAGE_PARSER_FLAG_SKIP_BODY_BLOCK) :
			message_parser_init(mail->data_pool, input, index_mail_hdr_flags,
					    MESSAGE_PARSER_FLAG_SKIP_BODY_BLOCK);
		message_parser_parse_header(data->parser_ctx, &data->hdr_size,
					    index_mail_parse_part_header_cb, mail);
	} else {
		message_parse_header(input, &data->hdr_size, index_mail_hdr_flags,
				     index_mail_parse_header_cb, mail);
	}
	data->hdr_size_set = true;
	// The header has been read, so it is no longer among the parts still to be parsed.
	data->access_part = (enum index_mail_access_part)(data->access_part & ~PARSE_HDR);
	i_stream_seek(data->stream, old_offset);
	return 0;
}

/* Looking values up */

// The values of cached header text (the lines of one field, no line numbers). The text is
// read up to size only: FALSE when it is damaged (a line without a colon, or no final LF).
static bool index_mail_parse_cached_header(pool_t pool, const unsigned char *data, size_t size,
					   ARRAY_TYPE(const_string) *values)
{
	// Two fields "To: a", continued by " b", and "To: c" give the values "a", line feed, " b" and
	// then "c": the line feed inside a folded value is kept, the final one is not. Empty input
	// gives no values and true, which is how the record of an absent field reads.
	size_t pos = 0;

	while (pos < size) {
		const unsigned char *colon =
			(const unsigned char *)memchr(data + pos, ':', size - pos);
		const unsigned char *lf =
			(const unsigned char *)memchr(data + pos, '\n', size - pos);

		// A line feed ahead of the next colon means that the line at pos has no colon of its own.
		if (colon == NULL || (lf != NULL && lf < colon))
			return false;
		size_t start = colon - data + 1;
		// The colon may be the last byte, so start can equal size; the search below then finds no
		// line feed and the text counts as damaged.
		if (start < size && data[start] == ' ')
			start++;
		// the value runs to the first LF that no continuation line follows
		size_t end = start;
		for (;;) {
			lf = (const unsigned char *)memchr(data + end, '\n', size - end);
			if (lf == NULL)
				return false;
			end = lf - data;
			if (end + 1 < size && (data[end + 1] == ' ' || data[end + 1] == '\t')) {
				// Steps over the line feed, so that the next search finds the end of the
				// continuation line and not the same line feed again.
				end++;
				continue;
			}
			break;
		}
		const char *value = p_strndup(pool, data + start, end - start);
		array_append(values, &value, 1);
		pos = end + 1;
	}
	return true;
}

// True when the last parse was of this message and looked for the field. That answers for absent
// fields too, as it does not ask whether the field was found.
static bool index_mail_header_state_known(struct index_mail *mail, unsigned int field_idx)
{
	return mail->header_data != NULL && mail->header_seq == mail->data.seq &&
		index_mail_header_is_wanted(mail, field_idx);
}

// The values of count collected lines of one field: after the colon and the white space
// following it, without the final LF.
static void index_mail_line_values(struct index_mail *mail, const char *text,
				   const struct index_mail_line *lines, unsigned int count,
				   ARRAY_TYPE(const_string) *values)
{
	for (unsigned int i = 0; i < count; i++) {
		const char *start = text + lines[i].start_pos;
		const char *end = text + lines[i].end_pos;
		// collected occurrences always have their colon
		const char *p = (const char *)memchr(start, ':', end - start);

		// Starts on the colon, so the first step passes it; "Subject:  Hi" gives "Hi".
		for (p++; p < end && (*p == ' ' || *p == '\t'); p++) ;
		// With an empty value and no line feed, end equals p, and the check keeps the colon before
		// it from being examined.
		if (end > p && end[-1] == '\n')
			end--;
		const char *value = p_strndup(mail->data_pool, p, end - p);
		array_append(values, &value, 1);
	}
}

static void index_mail_collected_values(struct index_mail *mail, unsigned int field_idx,
					ARRAY_TYPE(const_string) *values)
{
	unsigned int count;
	const struct index_mail_line *lines = array_get(&mail->header_lines, &count);
	const char *text = str_c(mail->header_data);

	// Any of these means no occurrence was collected, and values stays empty.
	if ((*array_idx(&mail->header_match, field_idx) & HEADER_MATCH_FLAG_FOUND) == 0 ||
	    field_idx >= array_count(&mail->header_match_lines) ||
	    *array_idx(&mail->header_match_lines, field_idx) == 0)
		return;
	// Undoes the plus one of index_mail_parse_header_finish: a stored 3 means that the field's
	// lines start at element 2.
	unsigned int first = *array_idx(&mail->header_match_lines, field_idx) - 1;
	unsigned int end = first;
	while (end < count && lines[end].field_idx == field_idx)
		end++;
	index_mail_line_values(mail, text, lines + first, end - first, values);
}

// Looks field up in the header table, caching what it finds where the cache takes it:
// false when there is no complete table.
static bool index_mail_header_table_values(struct index_mail *mail, const char *field,
					   unsigned int field_idx,
					   ARRAY_TYPE(const_string) *values)
{
	const struct index_mail_header_table *table = mail->data.header_table;

	if (table == NULL || !table->complete)
		return false;

	const struct index_mail_header_field *found =
		(const struct index_mail_header_field *)hash_lookup(table->fields, field);
	// A field missing from a complete table is surely absent from the message: there are no lines
	// to go through, and true is returned with no values.
	const struct index_mail_line *lines =
		found == NULL ? NULL : array_idx(&table->lines, found->first);
	unsigned int count = found == NULL ? 0 : found->count;
	const char *text = str_c(table->text);

	index_mail_line_values(mail, text, lines, count, values);
	// Writes the same records as the end of a parse would, with an empty one for an absent field,
	// so that later lookups can be answered by the cache.
	if (index_mail_header_can_add(mail, field_idx)) {
		if (count > 0)
			index_mail_cache_add_lines(mail, field_idx, text, lines, count);
		else
			index_mail_cache_add_idx(mail, field_idx, NULL, 0);
	}
	return true;
}

// Parses the whole header for a lookup of the field of lookup_ctx, keeping every field
// in a new header table. 0 or -1.
static int index_mail_parse_header_table(struct index_mail *mail,
					 struct mailbox_header_lookup_ctx *lookup_ctx)
{
	struct index_mail_data *data = &mail->data;
	struct index_mail_header_table *table =
		p_new(mail->data_pool, struct index_mail_header_table, 1);

	table->text = str_new(mail->data_pool, 1024);
	array_create(&table->lines, mail->data_pool, 32);
	array_create(&table->fields_by_id, mail->data_pool, 32);
	table->fields = hash_create(mail->data_pool, mail->data_pool, 0, strcase_hash,
				    index_mail_header_name_cmp);
	// Set before the parse, because the collector fills whatever table the mail's data points to.
	data->header_table = table;
	int ret = index_mail_parse_headers(mail, lookup_ctx);
	// a header cut short by a read error is not the whole header
	if (ret < 0 || data->stream == NULL || data->stream->stream_errno != 0 ||
	    !table->complete)
		data->header_table = NULL;
	return ret;
}

// Gives a NULL-terminated list of undecoded values in the data pool; a field the message lacks
// gives an empty list, not an error.
static int index_mail_get_raw_headers(struct index_mail *mail, const char *field,
				      const char *const **values_r)
{
	struct index_mail_data *data = &mail->data;
	ARRAY_TYPE(const_string) values;
	unsigned int field_idx;
	bool from_cache = false;

	i_assert(field != NULL);
	field_idx = index_header_field_register(mail->ibox, field);
	array_create(&values, mail->data_pool, 4);

	T_BEGIN {
		string_t *dest = t_str_new(256);

		if (mail_cache_lookup_headers(mail->trans->cache_view, dest, data->seq,
					      &field_idx, 1) > 0) {
			// The values are copied to the data pool here, since dest lives on the data stack only
			// until the frame ends.
			from_cache = index_mail_parse_cached_header(mail->data_pool, str_data(dest),
								    str_len(dest), &values);
			if (!from_cache) {
				// Values read before the damage was noticed must not be mixed with those taken
				// from the message.
				array_clear(&values);
				data->no_caching = true;
				mail_cache_set_corrupted(mail->ibox->cache,
							 "Broken header %s for mail UID %u",
							 field, mail->mail.mail.uid);
			}
		}
	} T_END;

	// What the collector holds is preferred to the table; the table lookup is skipped when the
	// field is already known.
	bool known = !from_cache && index_mail_header_state_known(mail, field_idx);
	if (!from_cache &&
	    (known || !index_mail_header_table_values(mail, field, field_idx, &values))) {
		if (!known) {
			// A lookup context for this one name makes the parse mark the field as wanted, which
			// the assertion below depends on.
			const char *names[] = { field, NULL };
			struct mailbox_header_lookup_ctx *ctx =
				index_header_lookup_init(mail->mail.mail.box, names);
			int ret = index_mail_parse_header_table(mail, ctx);

			index_header_lookup_unref(ctx);
			if (ret < 0)
				return -1;
		}
		i_assert(index_mail_header_state_known(mail, field_idx));
		index_mail_collected_values(mail, field_idx, &values);
	}
	const char *end = NULL;
	array_append(&values, &end, 1);
	*values_r = array_idx(&values, 0);
	return 0;
}

static const char *index_mail_decode_value(struct index_mail *mail, const char *value)
{
	// Returned unchanged when the decoder reports nothing decoded; otherwise the decoded text is
	// copied out of the data stack frame.
	const char *decoded = value;

	T_BEGIN {
		string_t *str = t_str_new(strlen(value) + 32);

		if (message_header_decode_utf8((const unsigned char *)value, strlen(value),
					       str, false))
			decoded = p_strdup(mail->data_pool, str_c(str));
	} T_END;
	return decoded;
}

// Gives 1 with the first value, 0 with NULL when the field is absent, and -1 on failure.
int index_mail_get_first_header(struct mail *_mail, const char *field, bool decode_to_utf8,
				const char **value_r)
{
	struct index_mail *mail = (struct index_mail *)_mail;
	const char *const *values;

	if (index_mail_get_raw_headers(mail, field, &values) < 0)
		return -1;
	if (values[0] == NULL) {
		*value_r = NULL;
		return 0;
	}
	*value_r = decode_to_utf8 ? index_mail_decode_value(mail, values[0]) : values[0];
	return 1;
}

int index_mail_get_headers(struct mail *_mail, const char *field, bool decode_to_utf8,
			   const char *const **value_r)
{
	struct index_mail *mail = (struct index_mail *)_mail;
	const char *const *values;

	// An absent field is a success here and gives a list that holds only the NULL.
	if (index_mail_get_raw_headers(mail, field, &values) < 0)
		return -1;
	if (decode_to_utf8) {
		// the list lives in the data pool; decoding replaces its entries in place
		char const **list = (const char **)values;
		for (unsigned int i = 0; list[i] != NULL; i++)
			list[i] = index_mail_decode_value(mail, list[i]);
	}
	*value_r = values;
	return 0;
}

/* Header streams and the envelope */

// A memory stream over the cached lines of every field of headers; NULL when one of them is
// not cached.
static struct istream *index_mail_cached_header_stream(struct index_mail *mail,
						       struct index_header_lookup_ctx *headers)
{
	// Taken from the data pool because the returned stream reads from this memory after the
	// function has ended.
	string_t *dest = str_new(mail->data_pool, 256);

	if (mail_cache_lookup_headers(mail->trans->cache_view, dest, mail->data.seq,
				      headers->idx, headers->count) <= 0)
		return NULL;
	return i_stream_create_from_data(str_data(dest), str_len(dest));
}

static void index_mail_header_filter_cb(struct message_header_line *hdr, bool *matched,
					void *context)
{
	// Keeps the blank line that ends the header out of the stream. hdr is NULL on the final call,
	// so it must be tested first.
	if (hdr != NULL && hdr->eoh)
		*matched = false;
	index_mail_parse_header(NULL, hdr, (struct index_mail *)context);
}

// A header-filter stream over the message that includes only the fields of headers; every
// header line read through it goes to the collector, which caches the wanted fields.
static int index_mail_header_filter_open(struct index_mail *mail,
					 struct index_header_lookup_ctx *headers,
					 struct istream **stream_r)
{
	struct istream *msg;

	if (mail_get_stream(&mail->mail.mail, NULL, NULL, &msg) < 0)
		return -1;
	// Must come before any read from the filter. Collecting goes on as the stream is read, so
	// fields are cached only once a reader has reached the end of the header.
	index_mail_parse_header_init(mail, &headers->ctx);
	*stream_r = i_stream_create_header_filter(msg, HEADER_FILTER_INCLUDE |
						  HEADER_FILTER_HIDE_BODY,
						  headers->name, headers->count,
						  index_mail_header_filter_cb, mail);
	return 0;
}

int index_mail_get_header_stream(struct mail *_mail,
				 struct mailbox_header_lookup_ctx *_headers,
				 struct istream **stream_r)
{
	struct index_mail *mail = (struct index_mail *)_mail;
	struct index_header_lookup_ctx *headers = (struct index_header_lookup_ctx *)_headers;
	struct index_mail_data *data = &mail->data;
	struct istream *input;

	// The field numbers in the context belong to the cache of the mailbox it was made for.
	i_assert(_headers->box == _mail->box);

	// The filter's callback has no message part to offer, so a pending body structure header is
	// parsed first; that parse clears the flag.
	if (data->save_bodystructure_header && index_mail_parse_headers(mail, NULL) < 0)
		return -1;

	input = index_mail_cached_header_stream(mail, headers);
	if (input == NULL && index_mail_header_filter_open(mail, headers, &input) < 0)
		return -1;
	// The mail holds one header stream at a time: the stream returned by an earlier call is
	// released here, and the new one stays owned by the mail.
	if (data->filter_stream != NULL)
		i_stream_unref(&data->filter_stream);
	*stream_r = data->filter_stream = input;
	return 0;
}

// Builds the envelope from cached lines alone and bypasses the collector, as nothing new is there
// to be cached.
static void index_mail_envelope_header_cb(struct message_header_line *hdr, void *context)
{
	struct index_mail *mail = (struct index_mail *)context;

	imap_envelope_parse_header(mail->data_pool, &mail->data.envelope_data, hdr);
	if (hdr == NULL)
		index_mail_envelope_finish(mail);
}

static int index_mail_envelope_from_message(struct index_mail *mail,
					    struct index_header_lookup_ctx *headers)
{
	struct istream *input;
	size_t size;
	ssize_t ret;
	int result = 0;

	// Makes the collector pass the header lines on to the envelope parser.
	mail->data.save_envelope = true;
	if (index_mail_header_filter_open(mail, headers, &input) < 0)
		return -1;
	// the collector builds the envelope as the filter is read to its end
	while ((ret = i_stream_read(input)) > 0 || ret == -2) {
		(void)i_stream_get_data(input, &size);
		// The content itself is not needed, only the callbacks that reading causes. Skipping also
		// frees the buffer, so reading can go on after a -2 for a full one.
		i_stream_skip(input, size);
	}
	if (input->stream_errno != 0) {
		// The %m in the message below prints the text for errno.
		errno = input->stream_errno;
		mail_storage_set_critical(mail->mail.mail.box->storage,
					  "read(mail, uid=%u) failed: %m", mail->mail.mail.uid);
		result = -1;
	}
	i_stream_unref(&input);
	mail->data.save_envelope = false;
	return result;
}

// Tries the finished envelope in the cache, then builds it from cached header fields, then from
// the message. The text ends up in data->envelope.
int index_mail_headers_get_envelope(struct index_mail *mail)
{
	struct index_mail_data *data = &mail->data;
	struct mailbox_header_lookup_ctx *ctx;
	struct index_header_lookup_ctx *headers;
	struct istream *input;
	uoff_t old_offset;
	int ret = 0;

	T_BEGIN {
		string_t *str = t_str_new(256);

		if (mail_cache_lookup_field(mail->trans->cache_view, str, data->seq,
					    mail->ibox->cache_fields[MAIL_CACHE_IMAP_ENVELOPE].idx) > 0)
			data->envelope = p_strndup(mail->data_pool, str_data(str), str_len(str));
	} T_END;
	if (data->envelope != NULL)
		return 0;

	old_offset = data->stream == NULL ? 0 : data->stream->v_offset;
	const char *names[IMAP_ENVELOPE_FIELDS + 1];
	// Copied to a local array to add the NULL that the lookup context needs at the end.
	memcpy(names, imap_envelope_headers, sizeof(imap_envelope_headers));
	names[IMAP_ENVELOPE_FIELDS] = NULL;
	ctx = index_header_lookup_init(mail->mail.mail.box, names);
	headers = (struct index_header_lookup_ctx *)ctx;
	// As for header streams, a pending body structure header must be parsed first. That parse can
	// complete the envelope as well, which is why it is tested again afterwards.
	if (data->save_bodystructure_header && index_mail_parse_headers(mail, NULL) < 0)
		ret = -1;
	else if (data->envelope == NULL) {
		input = index_mail_cached_header_stream(mail, headers);
		if (input != NULL) {
			data->save_envelope = false;
			message_parse_header(input, NULL, index_mail_hdr_flags,
					     index_mail_envelope_header_cb, mail);
			i_stream_unref(&input);
		} else {
			ret = index_mail_envelope_from_message(mail, headers);
		}
	}
	// Released only now, because the streams above were opened with the names and numbers it
	// holds.
	index_header_lookup_unref(ctx);
	// Reading through the filter moves the message stream, so its position is restored on failure
	// too.
	if (data->stream != NULL)
		i_stream_seek(data->stream, old_offset);
	return ret;
}

void index_mail_headers_free(struct index_mail *mail)
{
	// The four buffers are created together, so this one stands for all; a mail that was never
	// parsed has nothing to free.
	if (mail->header_data == NULL)
		return;
	str_free(&mail->header_data);
	array_free(&mail->header_lines);
	array_free(&mail->header_match);
	array_free(&mail->header_match_lines);
}
