// Reading a message's driver headers (X-IMAPbase, X-IMAP, X-UID, Status, X-Status,
// X-Keywords, Content-Length) into an in-memory copy of its header while the rest of the
// header feeds the header MD5. Malformed driver headers are dropped from the copy and
// the message is marked for rewriting; nothing here fails or logs.
#include "lib.h"
#include "array.h"
#include "ioloop.h"
#include "str.h"
#include "istream.h"
#include "message-header-parser.h"
#include "mail-index.h"
#include "mbox-md5.h"
#include "mbox-sync-private.h"

#include <cctype>
#include <cstring>
#include <strings.h>

const struct mbox_flag_type mbox_status_flags[] = {
	{ 'R', MAIL_SEEN },
	{ 'O', MAIL_RECENT },
	{ 0, 0 }
};

const struct mbox_flag_type mbox_xstatus_flags[] = {
	{ 'A', MAIL_ANSWERED },
	{ 'F', MAIL_FLAGGED },
	{ 'T', MAIL_DRAFT },
	{ 'D', MAIL_DELETED },
	{ 0, 0 }
};

struct mbox_sync_header_func {
	const char *header;
	// true: the header is valid and kept
	bool (*func)(struct mbox_sync_mail_context *ctx, struct message_header_line *hdr);
};

static bool is_lwsp(unsigned char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The next white-space separated word of [*p, end) into word; false when there is none.
static bool next_word(const unsigned char **p, const unsigned char *end, string_t *word)
{
	while (*p != end && is_lwsp(**p))
		(*p)++;
	if (*p == end)
		return false;
	str_truncate(word, 0);
	while (*p != end && !is_lwsp(**p))
		str_append_c(word, *(*p)++);
	return true;
}

// A decimal number at the start of data: the digits' count (0 when there are none or it
// does not fit in 32 bits), the value in *num_r.
static size_t parse_uint32(const unsigned char *data, size_t size, uint32_t *num_r)
{
	uint64_t num = 0;
	size_t i;

	for (i = 0; i < size && data[i] >= '0' && data[i] <= '9'; i++) {
		num = num * 10 + (data[i] - '0');
		if (num > (uint32_t)-1)
			return 0;
	}
	*num_r = (uint32_t)num;
	return i;
}

// The longest run of spaces and tabs ending a driver header's value is its padding.
static void parse_trailing_whitespace(struct mbox_sync_mail_context *ctx,
				      const struct message_header_line *hdr)
{
	size_t i, space = 0;

	for (i = hdr->full_value_len; i > 0; i--) {
		if (hdr->full_value[i - 1] != ' ' && hdr->full_value[i - 1] != '\t')
			break;
		space++;
	}
	if ((off_t)space > ctx->mail.space) {
		ctx->mail.offset = ctx->hdr_offset + str_len(ctx->header) + i;
		ctx->mail.space = space;
	}
}

// The flags of the letters of flags_list found in data.
static uint8_t parse_flag_letters(const unsigned char *data, size_t size,
				  const struct mbox_flag_type *flags_list)
{
	uint8_t flags = 0;

	for (size_t i = 0; i < size; i++) {
		for (unsigned int j = 0; flags_list[j].chr != 0; j++) {
			if (data[i] == (unsigned char)flags_list[j].chr)
				flags |= flags_list[j].flag;
		}
	}
	return flags;
}

static bool parse_status_flags(struct mbox_sync_mail_context *ctx,
			       const struct message_header_line *hdr,
			       const struct mbox_flag_type *flags_list,
			       enum header_position pos)
{
	uint8_t flags = parse_flag_letters(hdr->full_value, hdr->full_value_len, flags_list);

	// O says the message is not recent
	ctx->mail.flags |= flags & ~MAIL_RECENT;
	if ((flags & MAIL_RECENT) != 0)
		ctx->mail.flags &= ~MAIL_RECENT;
	ctx->hdr_pos[pos] = str_len(ctx->header);
	return true;
}

static bool parse_status(struct mbox_sync_mail_context *ctx, struct message_header_line *hdr)
{
	return parse_status_flags(ctx, hdr, mbox_status_flags, MBOX_HDR_STATUS);
}

static bool parse_x_status(struct mbox_sync_mail_context *ctx, struct message_header_line *hdr)
{
	return parse_status_flags(ctx, hdr, mbox_xstatus_flags, MBOX_HDR_X_STATUS);
}

static bool parse_content_length(struct mbox_sync_mail_context *ctx,
				 struct message_header_line *hdr)
{
	uoff_t value = 0;
	size_t i;

	if (ctx->content_length != (uoff_t)-1)
		return false;

	for (i = 0; i < hdr->full_value_len; i++) {
		unsigned char c = hdr->full_value[i];

		if (c < '0' || c > '9')
			break;
		if (value > ((uoff_t)-1 - 9) / 10)
			return false;
		value = value * 10 + (c - '0');
	}
	if (i == 0)
		return false;
	for (; i < hdr->full_value_len; i++) {
		unsigned char c = hdr->full_value[i];

		if (c != ' ' && c != '\t' && c != '\n')
			return false;
	}
	ctx->content_length = value;
	return true;
}

static bool parse_x_uid(struct mbox_sync_mail_context *ctx, struct message_header_line *hdr)
{
	struct mbox_sync_context *sync_ctx = ctx->sync_ctx;
	uint32_t value;
	size_t i;

	if (ctx->mail.uid != 0)
		return false;

	i = parse_uint32(hdr->full_value, hdr->full_value_len, &value);
	if (i == 0 || value == 0)
		return false;
	for (; i < hdr->full_value_len; i++) {
		if (!is_lwsp(hdr->full_value[i]))
			return false;
	}

	if (sync_ctx == NULL) {
		// only verifying: take it as it is
		ctx->mail.uid = value;
		return true;
	}

	// in the first message the UID counts only after X-IMAPbase
	if (ctx->seq == 1 && !ctx->seen_imapbase)
		return false;

	if (value > sync_ctx->next_uid || value <= sync_ctx->prev_msg_uid ||
	    value > MAIL_INDEX_MAX_UID) {
		ctx->mail.uid_broken = true;
		return false;
	}
	if (value == sync_ctx->next_uid)
		sync_ctx->next_uid++;

	ctx->mail.uid_broken = false;
	ctx->mail.uid = value;

	if (sync_ctx->dest_first_mail && ctx->seq != 1) {
		// this message becomes the first one: its X-UID has to follow the
		// X-IMAPbase that is added, so the header is rebuilt
		return false;
	}

	ctx->hdr_pos[MBOX_HDR_X_UID] = str_len(ctx->header);
	ctx->parsed_uid = value;
	parse_trailing_whitespace(ctx, hdr);
	return true;
}

static bool parse_x_imap_base(struct mbox_sync_mail_context *ctx,
			      struct message_header_line *hdr)
{
	struct mbox_sync_context *sync_ctx = ctx->sync_ctx;
	struct mail_index *index = sync_ctx->mbox->ibox.index;
	const unsigned char *value = hdr->full_value, *end = value + hdr->full_value_len;
	const unsigned char *p, *uid_last_start;
	uint32_t uid_validity, uid_last = 0;
	unsigned int keyword_count = 0;
	size_t n;

	if (ctx->seq != 1 || ctx->seen_imapbase || sync_ctx->renumber_uids)
		return false;

	n = parse_uint32(value, hdr->full_value_len, &uid_validity);
	p = value + n;
	if (n == 0 || uid_validity == 0 || (p != end && *p != ' '))
		return false;
	while (p != end && *p == ' ')
		p++;

	uid_last_start = p;
	n = parse_uint32(p, end - p, &uid_last);
	p += n;
	if (n == 10 && ctx->header_first_change == (size_t)-1) {
		// still where it is in the file: it can be updated in place later
		ctx->last_uid_value_start_pos = uid_last_start - value;
	} else {
		if (n == 0)
			uid_last = 0;
		ctx->imapbase_rewrite = true;
		ctx->need_rewrite = true;
	}

	if (sync_ctx->base_uid_validity == 0) {
		sync_ctx->base_uid_validity = uid_validity;
		sync_ctx->base_uid_last = uid_last;
		if (ctx->last_uid_value_start_pos != 0) {
			sync_ctx->base_uid_last_offset = ctx->hdr_offset + str_len(ctx->header) +
				ctx->last_uid_value_start_pos;
		}
		if (uid_last > MAIL_INDEX_MAX_UID) {
			// damaged: no next UID could follow it
			ctx->imapbase_rewrite = true;
			ctx->need_rewrite = true;
		} else if (uid_last < sync_ctx->next_uid - 1) {
			ctx->need_rewrite = true;
		} else {
			sync_ctx->next_uid = uid_last + 1;
		}
		i_assert(sync_ctx->next_uid > sync_ctx->prev_msg_uid);
	}

	// the mailbox's keyword names follow
	T_BEGIN {
		string_t *name = t_str_new(64);
		const char *error;

		while (next_word(&p, end, name)) {
			keyword_count++;

			unsigned int idx;
			if (index_keyword_is_valid(&sync_ctx->mbox->ibox.box, str_c(name), &error))
				mail_index_keyword_lookup_or_create(index, str_c(name), &idx);
		}
	} T_END;
	if (keyword_count != array_count(mail_index_get_keywords(index))) {
		ctx->imapbase_rewrite = true;
		ctx->need_rewrite = true;
	}

	ctx->hdr_pos[MBOX_HDR_X_IMAPBASE] = str_len(ctx->header);
	ctx->seen_imapbase = true;
	parse_trailing_whitespace(ctx, hdr);
	return true;
}

static bool parse_x_imap(struct mbox_sync_mail_context *ctx, struct message_header_line *hdr)
{
	if (!parse_x_imap_base(ctx, hdr))
		return false;
	ctx->mail.pseudo = true;
	return true;
}

bool mbox_sync_keywords_parse(struct mail_index *index, const unsigned char *value,
			      size_t size, ARRAY_TYPE(keyword_indexes) *keywords)
{
	const unsigned char *p = value, *end = value + size;
	bool valid = true;

	T_BEGIN {
		string_t *name = t_str_new(64);

		while (next_word(&p, end, name)) {
			unsigned int idx;

			if (!mail_index_keyword_lookup(index, str_c(name), &idx)) {
				valid = false;
				break;
			}
			bool seen = false;
			for (unsigned int i = 0; i < array_count(keywords) && !seen; i++)
				seen = *array_idx(keywords, i) == idx;
			if (!seen)
				array_append(keywords, &idx, 1);
		}
	} T_END;
	return valid;
}

static bool parse_x_keywords(struct mbox_sync_mail_context *ctx,
			     struct message_header_line *hdr)
{
	struct mbox_sync_context *sync_ctx = ctx->sync_ctx;
	ARRAY_TYPE(keyword_indexes) found;
	bool valid;

	if (ctx->hdr_pos[MBOX_HDR_X_KEYWORDS] != -1)
		return false;

	array_create(&found, sync_ctx->mail_keyword_pool, 16);
	// unknown names make the header be rebuilt from the message's keywords
	valid = mbox_sync_keywords_parse(sync_ctx->mbox->ibox.index, hdr->full_value,
					 hdr->full_value_len, &found);
	if (valid && array_count(&found) > 0) {
		if (!array_is_created(&ctx->mail.keywords))
			ctx->mail.keywords = found;
		else
			array_append_array(&ctx->mail.keywords, &found);
	}
	if (!valid)
		return false;

	ctx->hdr_pos[MBOX_HDR_X_KEYWORDS] = str_len(ctx->header);
	parse_trailing_whitespace(ctx, hdr);
	return true;
}

static const struct mbox_sync_header_func header_funcs[] = {
	{ "Content-Length", parse_content_length },
	{ "Status", parse_status },
	{ "X-IMAP", parse_x_imap },
	{ "X-IMAPbase", parse_x_imap_base },
	{ "X-Keywords", parse_x_keywords },
	{ "X-Status", parse_x_status },
	{ "X-UID", parse_x_uid },
};

// Every header line of every message is looked up: the length and the first letter
// rule out almost every name before a comparison.
static const struct mbox_sync_header_func *header_func_find(const char *name, size_t name_len)
{
	if (name_len < 5 || name_len > 14)
		return NULL;
	unsigned char first = (unsigned char)toupper((unsigned char)name[0]);
	if (first != 'C' && first != 'S' && first != 'X')
		return NULL;
	for (const struct mbox_sync_header_func &func : header_funcs) {
		if (strlen(func.header) == name_len && (unsigned char)func.header[0] == first &&
		    strncasecmp(name, func.header, name_len) == 0)
			return &func;
	}
	return NULL;
}

// A line without a colon is text of the header, whatever its name.
static const struct mbox_sync_header_func *
header_func_find_line(const struct message_header_line *hdr)
{
	return hdr->middle_len == 0 ? NULL : header_func_find(hdr->name, hdr->name_len);
}

static void mbox_sync_parse_begin(struct mbox_sync_mail_context *ctx)
{
	ctx->hdr_offset = ctx->mail.offset;
	ctx->header_first_change = (size_t)-1;
	ctx->header_last_change = 0;
	ctx->mail.flags = MAIL_RECENT;
	for (unsigned int i = 0; i < MBOX_HDR_COUNT; i++)
		ctx->hdr_pos[i] = -1;
	ctx->content_length = (uoff_t)-1;
	str_truncate(ctx->header, 0);
}

// The in-memory copy of a header holding no driver header is the file's bytes but for
// the blank line, which a rewrite can then rebuild from the bytes alone.
static void mbox_sync_parse_mark_plain(struct mbox_sync_mail_context *ctx,
				       bool keywords_dropped)
{
	uoff_t size = ctx->body_offset - ctx->hdr_offset;
	uoff_t eoh_size = size - str_len(ctx->header);
	bool plain = !keywords_dropped && !ctx->seen_imapbase && !ctx->mail.pseudo &&
		ctx->header_first_change == (size_t)-1 &&
		ctx->content_length == (uoff_t)-1 && str_len(ctx->header) <= size &&
		(ctx->have_eoh ? eoh_size == 1 || eoh_size == 2 : eoh_size == 0);

	for (unsigned int i = 0; i < MBOX_HDR_COUNT && plain; i++)
		plain = ctx->hdr_pos[i] == -1;
	ctx->mail.plain_header = plain;
	ctx->mail.eoh_size = plain ? (unsigned int)eoh_size : 0;
}

void mbox_sync_parse_plain_header(struct mbox_sync_mail_context *ctx,
				  const unsigned char *data, size_t size)
{
	i_assert(ctx->mail.plain_header && ctx->mail.eoh_size <= size);
	mbox_sync_parse_begin(ctx);
	buffer_append(ctx->header, data, size - ctx->mail.eoh_size);
	ctx->have_eoh = ctx->mail.eoh_size > 0;
	ctx->body_offset = ctx->hdr_offset + size;
}

// Parses the header once; true when an X-Keywords header was dropped before the
// message's X-IMAPbase was read.
static bool mbox_sync_parse_header(struct istream *input, struct mbox_sync_mail_context *ctx)
{
	struct mbox_sync_context *sync_ctx = ctx->sync_ctx;
	struct message_header_parser_ctx *hdr_ctx;
	struct message_header_line *hdr;
	const struct mbox_sync_header_func *func = NULL;
	struct mbox_md5_context *md5_ctx;
	size_t line_start_pos = 0;
	bool keywords_dropped = false;
	// the stream may show the file from its start or only this header
	const uoff_t start_offset = input->v_offset;

	mbox_sync_parse_begin(ctx);
	md5_ctx = ctx->no_hdr_md5 ? NULL : mbox_md5_init();
	hdr_ctx = message_parse_header_init(input, NULL, (enum message_header_parser_flags)0);
	while (message_parse_header_next(hdr_ctx, &hdr) > 0) {
		if (hdr->eoh) {
			ctx->have_eoh = true;
			break;
		}
		if (!hdr->continued) {
			line_start_pos = str_len(ctx->header);
			buffer_append(ctx->header, hdr->name, hdr->name_len);
			buffer_append(ctx->header, hdr->middle, hdr->middle_len);
			func = header_func_find_line(hdr);
		}

		if (func != NULL) {
			if (hdr->continues) {
				// the value is looked at once it is whole
				hdr->use_full_value = true;
				continue;
			}
			if (!func->func(ctx, hdr)) {
				if (func->func == parse_x_keywords && !ctx->seen_imapbase)
					keywords_dropped = true;
				// drop it from the copy: the header is rewritten
				str_truncate(ctx->header, line_start_pos);
				if (ctx->header_first_change > line_start_pos)
					ctx->header_first_change = line_start_pos;
				ctx->header_last_change = (size_t)-1;
				ctx->need_rewrite = true;
				continue;
			}
			buffer_append(ctx->header, hdr->full_value, hdr->full_value_len);
		} else {
			if (md5_ctx != NULL)
				mbox_md5_continue(md5_ctx, hdr);
			buffer_append(ctx->header, hdr->value, hdr->value_len);
		}
		if (!hdr->no_newline) {
			if (hdr->crlf_newline)
				str_append_c(ctx->header, '\r');
			str_append_c(ctx->header, '\n');
		}
	}
	message_parse_header_deinit(&hdr_ctx);
	if (md5_ctx != NULL)
		mbox_md5_finish(md5_ctx, ctx->hdr_md5_sum);

	if ((ctx->seq == 1 && !ctx->seen_imapbase) ||
	    (ctx->seq > 1 && sync_ctx->dest_first_mail)) {
		// this is or becomes the first message: it needs X-IMAPbase
		ctx->need_rewrite = true;
		if (sync_ctx->base_uid_validity == 0) {
			sync_ctx->base_uid_validity =
				sync_ctx->hdr->uid_validity != 0 && !sync_ctx->renumber_uids ?
				sync_ctx->hdr->uid_validity :
				(ioloop_time == 0 ? 1 : (uint32_t)ioloop_time);
		}
	}
	ctx->body_offset = ctx->hdr_offset + (input->v_offset - start_offset);
	mbox_sync_parse_mark_plain(ctx, keywords_dropped);
	return keywords_dropped;
}

void mbox_sync_parse_next_mail(struct istream *input, struct mbox_sync_mail_context *ctx)
{
	struct mbox_sync_context *sync_ctx = ctx->sync_ctx;
	struct mail_index *index;
	unsigned int keywords_count;

	i_assert(sync_ctx != NULL);

	index = sync_ctx->mbox->ibox.index;
	keywords_count = array_count(mail_index_get_keywords(index));
	if (ctx->seq != 1) {
		// only the first message's X-IMAPbase names keywords
		(void)mbox_sync_parse_header(input, ctx);
		return;
	}

	const struct mbox_sync_mail_context orig_ctx = *ctx;
	const uoff_t start_offset = input->v_offset;
	const uint32_t next_uid = sync_ctx->next_uid;
	const uint32_t base_uid_validity = sync_ctx->base_uid_validity;
	const uint32_t base_uid_last = sync_ctx->base_uid_last;
	const uoff_t base_uid_last_offset = sync_ctx->base_uid_last_offset;

	if (!mbox_sync_parse_header(input, ctx) ||
	    array_count(mail_index_get_keywords(index)) == keywords_count)
		return;

	// An X-Keywords before the X-IMAPbase used names that the X-IMAPbase only then
	// made known. Every later reading of this header knows them, so it is read
	// again from the start as they will read it: what it needs now is what a
	// rewrite rebuilds, and the message keeps its keywords.
	*ctx = orig_ctx;
	if (array_is_created(&ctx->mail.keywords))
		array_clear(&ctx->mail.keywords);
	sync_ctx->next_uid = next_uid;
	sync_ctx->base_uid_validity = base_uid_validity;
	sync_ctx->base_uid_last = base_uid_last;
	sync_ctx->base_uid_last_offset = base_uid_last_offset;
	i_stream_seek(input, start_offset);
	(void)mbox_sync_parse_header(input, ctx);
}

bool mbox_sync_parse_match_mail(struct mbox_mailbox *mbox, struct mail_index_view *view,
				uint32_t seq)
{
	struct mbox_sync_mail_context ctx;
	struct message_header_parser_ctx *hdr_ctx;
	struct message_header_line *hdr;
	struct mbox_md5_context *md5_ctx;
	const void *data;
	const struct mbox_sync_header_func *func = NULL;
	bool expunged;
	uint32_t uid;

	mail_index_lookup_uid(view, seq, &uid);

	memset(&ctx, 0, sizeof(ctx));
	md5_ctx = mbox_md5_init();
	hdr_ctx = message_parse_header_init(mbox->mbox_stream, NULL,
					    (enum message_header_parser_flags)0);
	while (message_parse_header_next(hdr_ctx, &hdr) > 0) {
		if (hdr->eoh)
			break;
		if (!hdr->continued)
			func = header_func_find_line(hdr);
		if (func == NULL) {
			mbox_md5_continue(md5_ctx, hdr);
			continue;
		}
		// of the driver's headers only the UID tells
		if (func->func != parse_x_uid)
			continue;
		if (hdr->continues) {
			hdr->use_full_value = true;
			continue;
		}
		(void)parse_x_uid(&ctx, hdr);
		if (ctx.mail.uid == uid)
			break;
	}
	message_parse_header_deinit(&hdr_ctx);
	mbox_md5_finish(md5_ctx, ctx.hdr_md5_sum);

	if (ctx.mail.uid == uid)
		return true;

	// the X-UID may be missing or not yet written: recognise it by its header MD5
	mbox->mbox_save_md5 = true;
	mail_index_lookup_ext(view, seq, mbox->ibox.md5hdr_ext_idx, &data, &expunged);
	return data != NULL && memcmp(data, ctx.hdr_md5_sum, MD5_RESULTLEN) == 0;
}
