// Bringing a message's in-memory header in line with its record: the Status, X-Status,
// X-Keywords, X-IMAPbase and X-UID values are replaced where the state differs and the
// missing driver headers are appended, while the range that differs from the file, the
// header positions and the padding stay consistent. Nothing here fails.
#include "lib.h"
#include "array.h"
#include "str.h"
#include "mail-index.h"
#include "mbox-sync-private.h"

#include <cstring>

#define STATUS_FLAGS_MASK (MAIL_SEEN | MAIL_RECENT)
#define XSTATUS_FLAGS_MASK (MAIL_ANSWERED | MAIL_FLAGGED | MAIL_DRAFT | MAIL_DELETED)

size_t mbox_sync_header_value_end(const string_t *header, size_t pos)
{
	const unsigned char *data = str_data(header);
	size_t size = str_len(header);

	for (;;) {
		const unsigned char *lf =
			(const unsigned char *)memchr(data + pos, '\n', size - pos);

		if (lf == NULL)
			return size;
		pos = lf - data;
		if (pos + 1 == size || (data[pos + 1] != ' ' && data[pos + 1] != '\t'))
			return pos;
		pos++;
	}
}

// Bytes of the line that holds pos, up to pos.
static size_t header_line_len(const string_t *header, size_t pos)
{
	const unsigned char *data = str_data(header);
	size_t start = pos;

	while (start > 0 && data[start - 1] != '\n')
		start--;
	return pos - start;
}

void mbox_sync_move_buffer(struct mbox_sync_mail_context *ctx, size_t pos, size_t need,
			   size_t have)
{
	ssize_t diff = (ssize_t)need - (ssize_t)have;

	i_assert(have < SSIZE_T_MAX);

	if (diff == 0) {
		if (ctx->header_last_change != (size_t)-1 &&
		    ctx->header_last_change < pos + have)
			ctx->header_last_change = pos + have;
	} else {
		ctx->header_last_change = (size_t)-1;
		for (unsigned int i = 0; i < MBOX_HDR_COUNT; i++) {
			if (ctx->hdr_pos[i] > (ssize_t)pos)
				ctx->hdr_pos[i] += diff;
		}
		if (ctx->mail.space > 0) {
			uoff_t start = ctx->hdr_offset + pos;

			i_assert(ctx->mail.offset + ctx->mail.space <= start ||
				 ctx->mail.offset >= start + have);
			if (ctx->mail.offset > start)
				ctx->mail.offset += diff;
		}
		if (diff < 0)
			buffer_delete(ctx->header, pos, -diff);
		else
			buffer_insert_zero(ctx->header, pos, diff);
	}
	if (ctx->header_first_change > pos)
		ctx->header_first_change = pos;
}

// Replaces the value at pos (to its final LF, continuation lines included) by new_line,
// which ends with LF; a value ending with CR LF keeps its CR LF.
static void mbox_sync_update_line(struct mbox_sync_mail_context *ctx, size_t pos,
				  const string_t *new_line)
{
	size_t lf = mbox_sync_header_value_end(ctx->header, pos);
	size_t end = lf, new_len = str_len(new_line);

	if (lf < str_len(ctx->header)) {
		end++;
		if (lf > pos && str_data(ctx->header)[lf - 1] == '\r') {
			end = lf - 1;
			new_len--;
		}
	}
	if (ctx->mail.space > 0 && ctx->mail.offset >= ctx->hdr_offset + pos &&
	    ctx->mail.offset < ctx->hdr_offset + end) {
		// the padding is part of the value replaced
		ctx->mail.offset = ctx->hdr_offset;
		ctx->mail.space = 0;
	}
	mbox_sync_move_buffer(ctx, pos, new_len, end - pos);
	buffer_write(ctx->header, pos, str_data(new_line), new_len);
}

// The flags whose letters a header of flags_list carries: the O of Status stands for
// "not recent".
static uint8_t letter_flags(uint8_t flags, const struct mbox_flag_type *flags_list)
{
	uint8_t mask = 0;

	for (unsigned int i = 0; flags_list[i].chr != 0; i++)
		mask |= flags_list[i].flag;
	if ((mask & MAIL_RECENT) != 0)
		flags ^= MAIL_RECENT;
	return flags & mask;
}

static void status_flags_append(string_t *str, uint8_t letters,
				const struct mbox_flag_type *flags_list)
{
	for (unsigned int i = 0; flags_list[i].chr != 0; i++) {
		if ((letters & flags_list[i].flag) != 0)
			str_append_c(str, flags_list[i].chr);
	}
}

// Other characters of the value stay in place; the letters now set follow in table order.
static void status_flags_replace(struct mbox_sync_mail_context *ctx, enum header_position hpos,
				 const struct mbox_flag_type *flags_list)
{
	size_t pos = ctx->hdr_pos[hpos];
	size_t end = mbox_sync_header_value_end(ctx->header, pos);
	uint8_t want = letter_flags(ctx->mail.flags, flags_list), have = 0;

	if (end > pos && str_data(ctx->header)[end - 1] == '\r')
		end--;
	T_BEGIN {
		const unsigned char *data = str_data(ctx->header);
		string_t *str = t_str_new(end - pos + 8);

		for (size_t i = pos; i < end; i++) {
			unsigned int j;

			for (j = 0; flags_list[j].chr != 0; j++) {
				if (data[i] == (unsigned char)flags_list[j].chr)
					break;
			}
			if (flags_list[j].chr != 0)
				have |= flags_list[j].flag;
			else
				str_append_c(str, data[i]);
		}
		if (have != want) {
			status_flags_append(str, want, flags_list);
			mbox_sync_move_buffer(ctx, pos, str_len(str), end - pos);
			buffer_write(ctx->header, pos, str_data(str), str_len(str));
		}
	} T_END;
}

static void mbox_sync_update_status(struct mbox_sync_mail_context *ctx)
{
	if (ctx->hdr_pos[MBOX_HDR_STATUS] != -1)
		status_flags_replace(ctx, MBOX_HDR_STATUS, mbox_status_flags);
}

static void mbox_sync_update_xstatus(struct mbox_sync_mail_context *ctx)
{
	if (ctx->hdr_pos[MBOX_HDR_X_STATUS] != -1)
		status_flags_replace(ctx, MBOX_HDR_X_STATUS, mbox_xstatus_flags);
}

// The names of count keywords (idx NULL: the index's first count ones, in order); a name
// goes after a space (not the first, unless space_first), or after LF TAB once the line
// holds more than MBOX_KEYWORD_LINE_MAX bytes. line_len: what the line holds before
// dest's end. dest grows in its own frame: nothing here opens one.
static void keywords_append(struct mbox_sync_context *sync_ctx, string_t *dest,
			    const unsigned int *idx, unsigned int count, size_t line_len,
			    bool space_first)
{
	unsigned int names_count;
	const char *const *names =
		array_get(mail_index_get_keywords(sync_ctx->mbox->ibox.index), &names_count);

	for (unsigned int i = 0; i < count; i++) {
		unsigned int name_idx = idx == NULL ? i : idx[i];

		i_assert(name_idx < names_count);
		if (line_len > MBOX_KEYWORD_LINE_MAX) {
			str_append(dest, "\n\t");
			line_len = 1;
		} else if (i > 0 || space_first) {
			str_append_c(dest, ' ');
			line_len++;
		}
		str_append(dest, names[name_idx]);
		line_len += strlen(names[name_idx]);
	}
}

static void mail_keywords_append(struct mbox_sync_mail_context *ctx, string_t *dest,
				 size_t line_len)
{
	unsigned int count = 0;
	const unsigned int *idx = NULL;

	if (array_is_created(&ctx->mail.keywords))
		idx = array_get(&ctx->mail.keywords, &count);
	keywords_append(ctx->sync_ctx, dest, idx, count, line_len, false);
}

// The X-IMAPbase value with LF, appended to dest where the value begins at value_start.
static void imapbase_value_append(struct mbox_sync_mail_context *ctx, string_t *dest,
				  size_t value_start, size_t line_len)
{
	struct mbox_sync_context *sync_ctx = ctx->sync_ctx;
	unsigned int count = array_count(mail_index_get_keywords(sync_ctx->mbox->ibox.index));

	i_assert(sync_ctx->base_uid_validity != 0);

	str_printfa(dest, "%u ", sync_ctx->base_uid_validity);
	// ten digits, so that it can be overwritten in place
	ctx->last_uid_value_start_pos = str_len(dest) - value_start;
	ctx->last_uid_updated_value = sync_ctx->next_uid - 1;
	str_printfa(dest, "%010u", ctx->last_uid_updated_value);

	keywords_append(sync_ctx, dest, NULL, count, line_len + str_len(dest) - value_start,
			true);
	str_append_c(dest, '\n');
	ctx->imapbase_updated = true;
}

static bool header_keywords_equal(struct mbox_sync_mail_context *ctx, size_t pos)
{
	size_t end = mbox_sync_header_value_end(ctx->header, pos);
	bool equal;

	T_BEGIN {
		ARRAY_TYPE(keyword_indexes) found;

		array_create(&found, pool_datastack_create(), 16);
		equal = mbox_sync_keywords_parse(ctx->sync_ctx->mbox->ibox.index,
						 str_data(ctx->header) + pos, end - pos, &found) &&
			index_keyword_array_cmp(&found, &ctx->mail.keywords);
	} T_END;
	return equal;
}

static void mbox_sync_update_xkeywords(struct mbox_sync_mail_context *ctx)
{
	ssize_t pos = ctx->hdr_pos[MBOX_HDR_X_KEYWORDS];

	if (pos == -1 || header_keywords_equal(ctx, pos))
		return;

	T_BEGIN {
		string_t *str = t_str_new(256);

		mail_keywords_append(ctx, str, header_line_len(ctx->header, pos));
		str_append_c(str, '\n');
		mbox_sync_update_line(ctx, pos, str);
	} T_END;
}

static void mbox_sync_update_x_imap_base(struct mbox_sync_mail_context *ctx)
{
	ssize_t pos = ctx->hdr_pos[MBOX_HDR_X_IMAPBASE];

	if (!ctx->sync_ctx->dest_first_mail || pos == -1 || !ctx->imapbase_rewrite)
		return;

	T_BEGIN {
		string_t *str = t_str_new(256);

		imapbase_value_append(ctx, str, 0, header_line_len(ctx->header, pos));
		mbox_sync_update_line(ctx, pos, str);
	} T_END;
}

// Without a format call or a data stack copy: this runs for every message of a run.
static void uid_line_append(string_t *str, uint32_t uid)
{
	char digits[11];
	size_t pos = sizeof(digits);

	digits[--pos] = '\n';
	do {
		digits[--pos] = (char)('0' + uid % 10);
		uid /= 10;
	} while (uid != 0);
	buffer_append(str, digits + pos, sizeof(digits) - pos);
}

static void mbox_sync_update_x_uid(struct mbox_sync_mail_context *ctx)
{
	ssize_t pos = ctx->hdr_pos[MBOX_HDR_X_UID];

	if (pos == -1 || ctx->mail.uid == ctx->parsed_uid)
		return;

	T_BEGIN {
		string_t *str = t_str_new(16);

		uid_line_append(str, ctx->mail.uid);
		mbox_sync_update_line(ctx, pos, str);
	} T_END;
}

// Appends a driver header's name; its value's position is recorded.
static void header_begin(struct mbox_sync_mail_context *ctx, const char *name,
			 enum header_position hpos)
{
	str_append(ctx->header, name);
	str_append(ctx->header, ": ");
	ctx->hdr_pos[hpos] = str_len(ctx->header);
}

static void mbox_sync_add_missing_headers(struct mbox_sync_mail_context *ctx)
{
	struct mbox_sync_context *sync_ctx = ctx->sync_ctx;
	string_t *header = ctx->header;
	size_t old_hdr_size = str_len(header);

	if (old_hdr_size > 0 && str_data(header)[old_hdr_size - 1] != '\n')
		str_append_c(header, '\n');

	if (sync_ctx->dest_first_mail && ctx->hdr_pos[MBOX_HDR_X_IMAPBASE] == -1) {
		size_t line_start = str_len(header);

		header_begin(ctx, "X-IMAPbase", MBOX_HDR_X_IMAPBASE);
		imapbase_value_append(ctx, header, ctx->hdr_pos[MBOX_HDR_X_IMAPBASE],
				      ctx->hdr_pos[MBOX_HDR_X_IMAPBASE] - line_start);
	}
	if (ctx->hdr_pos[MBOX_HDR_X_UID] == -1 && !ctx->mail.pseudo) {
		header_begin(ctx, "X-UID", MBOX_HDR_X_UID);
		uid_line_append(header, ctx->mail.uid);
	}
	uint8_t letters = letter_flags(ctx->mail.flags, mbox_status_flags);
	if (ctx->hdr_pos[MBOX_HDR_STATUS] == -1 && letters != 0) {
		header_begin(ctx, "Status", MBOX_HDR_STATUS);
		status_flags_append(header, letters, mbox_status_flags);
		str_append_c(header, '\n');
	}
	letters = letter_flags(ctx->mail.flags, mbox_xstatus_flags);
	if (ctx->hdr_pos[MBOX_HDR_X_STATUS] == -1 && letters != 0) {
		header_begin(ctx, "X-Status", MBOX_HDR_X_STATUS);
		status_flags_append(header, letters, mbox_xstatus_flags);
		str_append_c(header, '\n');
	}
	if (ctx->hdr_pos[MBOX_HDR_X_KEYWORDS] == -1 && array_is_created(&ctx->mail.keywords) &&
	    array_count(&ctx->mail.keywords) > 0) {
		size_t line_start = str_len(header);

		header_begin(ctx, "X-Keywords", MBOX_HDR_X_KEYWORDS);
		mail_keywords_append(ctx, header, str_len(header) - line_start);
		str_append_c(header, '\n');
	}
	if (ctx->content_length == (uoff_t)-1 &&
	    ctx->mail.body_size >= MBOX_MIN_CONTENT_LENGTH_SIZE) {
		str_printfa(header, "Content-Length: %llu\n",
			    (unsigned long long)ctx->mail.body_size);
		ctx->content_length = ctx->mail.body_size;
	}

	if (str_len(header) != old_hdr_size) {
		if (ctx->header_first_change > old_hdr_size)
			ctx->header_first_change = old_hdr_size;
		ctx->header_last_change = (size_t)-1;
	}
	if (ctx->have_eoh)
		str_append_c(header, '\n');
}

// Brings every driver header in line with ctx->mail; each value is compared with the
// state it should show, so that the header is the same whichever way the state came.
static void mbox_sync_update_values(struct mbox_sync_mail_context *ctx)
{
	mbox_sync_update_status(ctx);
	mbox_sync_update_xstatus(ctx);
	mbox_sync_update_xkeywords(ctx);
	mbox_sync_update_x_imap_base(ctx);
	mbox_sync_update_x_uid(ctx);
	mbox_sync_add_missing_headers(ctx);
}

void mbox_sync_update_header(struct mbox_sync_mail_context *ctx)
{
	i_assert(ctx->mail.uid != 0 || ctx->mail.pseudo);

	if (!ctx->sync_ctx->mbox->ibox.keep_recent)
		ctx->mail.flags &= ~MAIL_RECENT;
	mbox_sync_update_values(ctx);
	ctx->updated = true;
}

void mbox_sync_update_header_from(struct mbox_sync_mail_context *ctx,
				  const struct mbox_sync_mail *mail)
{
	if ((ctx->mail.flags & STATUS_FLAGS_MASK) != (mail->flags & STATUS_FLAGS_MASK) ||
	    (ctx->mail.flags & MAIL_RECENT) != 0) {
		ctx->mail.flags = (ctx->mail.flags & ~STATUS_FLAGS_MASK) |
			(mail->flags & STATUS_FLAGS_MASK);
		if (!ctx->sync_ctx->mbox->ibox.keep_recent)
			ctx->mail.flags &= ~MAIL_RECENT;
	}
	ctx->mail.flags = (ctx->mail.flags & ~XSTATUS_FLAGS_MASK) |
		(mail->flags & XSTATUS_FLAGS_MASK);
	if (!index_keyword_array_cmp(&ctx->mail.keywords, &mail->keywords)) {
		if (!array_is_created(&ctx->mail.keywords))
			array_create(&ctx->mail.keywords, ctx->sync_ctx->mail_keyword_pool,
				     array_count(&mail->keywords));
		array_clear(&ctx->mail.keywords);
		if (array_is_created(&mail->keywords))
			array_append_array(&ctx->mail.keywords, &mail->keywords);
	}

	i_assert(ctx->mail.uid == 0 || ctx->mail.uid == mail->uid);
	ctx->mail.uid = mail->uid;
	mbox_sync_update_values(ctx);
}
