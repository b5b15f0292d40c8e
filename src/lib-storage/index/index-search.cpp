// Searching index-backed mailboxes: the walk over the transaction view's messages, with
// the scanned range narrowed beforehand by sequence sets and the seen and deleted
// counters, and each message decided from the cheapest source that answers its keys.
// A key whose data cannot be read leaves the message unmatched; search errors (unknown
// charset, unconvertible key) are kept as static texts and reported at deinit.
#include "lib.h"
#include "array.h"
#include "ioloop.h"
#include "istream.h"
#include "str.h"
#include "seq-range-array.h"
#include "message-address.h"
#include "message-date.h"
#include "message-header-parser.h"
#include "message-parser.h"
#include "message-search.h"
#include "mail-index-modseq.h"
#include "mail-search.h"
#include "mailbox-search-result.h"
#include "index-mail.h"
#include "index-sort.h"
#include "index-thread.h"
#include "index-search.h"

#include <cmath>
#include <ctime>
#include <strings.h>

// messages examined per call before control returns to the caller
#define SEARCH_NONBLOCK_COUNT 20
// Least number of seconds between two progress texts. The first call of a search only starts the
// clock, so a search that ends sooner reports nothing.
#define SEARCH_NOTIFY_INTERVAL_SECS 10

struct index_search_context {
	// Must stay the first member: callers hold a pointer to it, and the functions below cast that
	// back to the whole context.
	struct mail_search_context mail_ctx;
	struct mail_index_view *view;
	struct index_mailbox *ibox;

	// inclusive; seq1 > seq2 when nothing can match
	uint32_t seq1, seq2;

	// Set only for the duration of one index_storage_search_next_nonblock call. The mail belongs
	// to the caller, so both pointers are cleared before that call returns from the scan.
	struct mail *mail;
	struct index_mail *imail;
	struct mail_thread_context *thread_ctx;

	const char *error;

	struct timeval search_start_time, last_notify;

	bool failed:1;
	// Set when the scan is over and the matches have been sorted. From then on results come from
	// the sort program and no message is examined.
	bool sorted:1;
	bool have_seqsets:1;
	// Together with have_seqsets, tells index_storage_search_next_update_seq whether it has to
	// evaluate keys or can simply step to the next sequence.
	bool have_index_args:1;
};

struct search_header_context {
	struct index_search_context *index_context;
	struct mail_search_arg *args;

	struct message_header_line *hdr;

	bool parse_headers:1;
	// Set while a walk over the keys still meets a header key. Once a walk meets none,
	// search_header skips header lines other than Date.
	bool custom_header:1;
};

struct search_body_context {
	struct index_search_context *index_ctx;
	struct istream *input;
	const struct message_part *part;
};

// True when a message's answer to the key cannot change later. Saved results rely on it: a static
// key that held once need not be tested again, and one that failed rules the message out for good.
// OR and SUB are static only if all their parts are, so one flag key inside an OR makes the whole
// OR changeable.
static bool search_arg_is_static(const struct mail_search_arg *arg)
{
	const struct mail_search_arg *subarg;

	switch (arg->type) {
	case SEARCH_OR:
	case SEARCH_SUB:
		for (subarg = arg->value.subargs; subarg != NULL; subarg = subarg->next) {
			if (!search_arg_is_static(subarg))
				return false;
		}
		return true;
	case SEARCH_ALL:
	case SEARCH_UIDSET:
	case SEARCH_BEFORE:
	case SEARCH_ON:
	case SEARCH_SINCE:
	case SEARCH_SENTBEFORE:
	case SEARCH_SENTON:
	case SEARCH_SENTSINCE:
	case SEARCH_SMALLER:
	case SEARCH_LARGER:
	case SEARCH_HEADER:
	case SEARCH_HEADER_ADDRESS:
	case SEARCH_HEADER_COMPRESS_LWSP:
	case SEARCH_BODY:
	case SEARCH_TEXT:
	case SEARCH_BODY_FAST:
	case SEARCH_TEXT_FAST:
	case SEARCH_GUID:
	case SEARCH_MAILBOX:
		return true;
	// Flags, keywords and modification sequences change, sequence numbers shift when messages are
	// expunged, and a thread can gain messages.
	case SEARCH_SEQSET:
	case SEARCH_FLAGS:
	case SEARCH_KEYWORDS:
	case SEARCH_MODSEQ:
	case SEARCH_INTHREAD:
		break;
	}
	return false;
}

// Calls func on every leaf, undecided or not.
template <typename F>
static void search_args_walk(struct mail_search_arg *arg, F func)
{
	for (; arg != NULL; arg = arg->next) {
		if (arg->type == SEARCH_OR || arg->type == SEARCH_SUB)
			search_args_walk(arg->value.subargs, func);
		else
			func(arg);
	}
}

/* Index keys */

static void search_seqset_arg(struct mail_search_arg *arg, void *context)
{
	struct index_search_context *ctx = (struct index_search_context *)context;

	if (arg->type == SEARCH_SEQSET)
		ARG_SET_RESULT(arg, seq_range_exists(&arg->value.seqset, ctx->mail_ctx.seq));
}

// All wanted keywords must be present; further ones on the message do not matter. If the message
// has 1, 4 and 7, the key 4 and 7 matches while 4 and 9 does not. A missing or empty wanted list
// matches.
static bool search_keywords_match(const ARRAY_TYPE(keyword_indexes) *have,
				  const struct mail_keywords *want)
{
	const unsigned int *idx;
	unsigned int i, j, count;

	if (want == NULL)
		return true;
	idx = array_get(have, &count);
	for (i = 0; i < want->count; i++) {
		for (j = 0; j < count; j++) {
			if (idx[j] == want->idx[i])
				break;
		}
		if (j == count)
			return false;
	}
	return true;
}

// The key may ask about the change of particular flags or keywords or of the message as a whole.
// Flags are looked at first, so keywords count only when no flag is named.
static uint64_t search_arg_modseq(struct index_search_context *ctx,
				  const struct mail_search_arg *arg, uint32_t seq)
{
	if (arg->value.flags != 0)
		return mail_index_modseq_lookup_flags(ctx->view, arg->value.flags, seq);
	if (arg->value.keywords != NULL)
		return mail_index_modseq_lookup_keywords(ctx->view, arg->value.keywords, seq);
	return mail_index_modseq_lookup(ctx->view, seq);
}

static void search_index_arg(struct mail_search_arg *arg, void *context)
{
	struct index_search_context *ctx = (struct index_search_context *)context;
	uint32_t seq = ctx->mail_ctx.seq;
	const struct mail_index_record *rec;

	switch (arg->type) {
	case SEARCH_UIDSET:
	// An INTHREAD key has had its set filled with UIDs by search_build_inthread_result, so it is
	// tested exactly like a UID set, against the UID and not the sequence.
	case SEARCH_INTHREAD:
		rec = mail_index_lookup(ctx->view, seq);
		ARG_SET_RESULT(arg, seq_range_exists(&arg->value.seqset, rec->uid));
		break;
	case SEARCH_FLAGS: {
		enum mail_flags flags;

		rec = mail_index_lookup(ctx->view, seq);
		// The recent flag is not taken from the record but asked from the mailbox, and only when
		// the key names it. Every flag in the key must then be present: a key for seen and deleted
		// fails on a message that is only seen.
		flags = (enum mail_flags)(rec->flags & MAIL_FLAGS_NONRECENT);
		if ((arg->value.flags & MAIL_RECENT) != 0 &&
		    index_mailbox_is_recent(ctx->ibox, rec->uid))
			flags = (enum mail_flags)(flags | MAIL_RECENT);
		ARG_SET_RESULT(arg, (flags & arg->value.flags) == arg->value.flags);
		break;
	}
	case SEARCH_KEYWORDS: {
		ARRAY_TYPE(keyword_indexes) keywords;

		// a named keyword the mailbox cannot hold is on no message
		if (arg->value.str != NULL && arg->value.keywords != NULL &&
		    arg->value.keywords->count == 0) {
			ARG_SET_RESULT(arg, 0);
			break;
		}
		// Allocated on the data stack. The frame around the key walk in
		// index_storage_search_next_update_seq releases it after each message.
		array_create(&keywords, pool_datastack_create(), 32);
		mail_index_lookup_keywords(ctx->view, seq, &keywords);
		ARG_SET_RESULT(arg, search_keywords_match(&keywords, arg->value.keywords));
		break;
	}
	case SEARCH_MODSEQ:
		ARG_SET_RESULT(arg, search_arg_modseq(ctx, arg, seq) >=
			       arg->value.modseq->modseq);
		break;
	default:
		break;
	}
}

/* Cached keys */

static time_t search_local_time(time_t t)
{
	struct tm tm;

	if (localtime_r(&t, &tm) == NULL)
		return t;
	// Moves the time by the local zone's offset, so that day limits fall at local midnight. With
	// an offset of 7200 seconds, 23:30 UTC becomes 01:30 and counts to the following day.
	return t + tm.tm_gmtoff;
}

// date against the key's time: 1, 0
static int search_date_cmp(const struct mail_search_arg *arg, time_t date)
{
	switch (arg->type) {
	case SEARCH_BEFORE:
	case SEARCH_SENTBEFORE:
		return date < arg->value.time;
	case SEARCH_ON:
	case SEARCH_SENTON:
		// A day is 86400 seconds with its end excluded. For a key time of 86400, dates from 86400
		// to 172799 match and 172800 does not.
		return date >= arg->value.time && date < arg->value.time + 86400;
	case SEARCH_SINCE:
	case SEARCH_SENTSINCE:
		return date >= arg->value.time;
	default:
		i_unreached();
	}
}

static bool search_mailbox_name_match(const char *name, const char *key)
{
	// INBOX is compared without regard to case, as IMAP requires. Other names must be identical,
	// so "Work" and "work" differ.
	if (strcasecmp(name, "INBOX") == 0 && strcasecmp(key, "INBOX") == 0)
		return true;
	return strcmp(name, key) == 0;
}

// 1, 0, or -1 when the mail cannot tell
static int search_cached_arg_match(struct index_search_context *ctx,
				   struct mail_search_arg *arg)
{
	struct mail *mail = ctx->mail;
	bool use_tz = (arg->value.search_flags & MAIL_SEARCH_ARG_FLAG_USE_TZ) != 0;
	const char *str;
	time_t date;
	int tz;
	uoff_t size;

	switch (arg->type) {
	case SEARCH_BEFORE:
	case SEARCH_ON:
	case SEARCH_SINCE:
		if (mail_get_received_date(mail, &date) < 0)
			return -1;
		if (!use_tz)
			date = search_local_time(date);
		return search_date_cmp(arg, date);
	case SEARCH_SENTBEFORE:
	case SEARCH_SENTON:
	case SEARCH_SENTSINCE:
		if (mail_get_date(mail, &date, &tz) < 0)
			return -1;
		// The zone offset is in minutes, so an offset of 120 adds 7200 seconds. With the
		// use-timezone flag set on the key, the date is compared as it stands.
		if (!use_tz)
			date += tz * 60;
		return search_date_cmp(arg, date);
	case SEARCH_SMALLER:
	case SEARCH_LARGER:
		if (mail_get_virtual_size(mail, &size) < 0)
			return -1;
		// Both comparisons are strict: a message of exactly the given size is neither smaller nor
		// larger.
		return arg->type == SEARCH_SMALLER ? size < arg->value.size :
			size > arg->value.size;
	case SEARCH_GUID:
		if (mail_get_special(mail, MAIL_FETCH_GUID, &str) < 0)
			return -1;
		return strcmp(str, arg->value.str) == 0;
	case SEARCH_MAILBOX:
		if (mail_get_special(mail, MAIL_FETCH_MAILBOX_NAME, &str) < 0)
			return -1;
		return search_mailbox_name_match(str, arg->value.str);
	default:
		return -1;
	}
}

static void search_cached_arg(struct mail_search_arg *arg, void *context)
{
	int ret = search_cached_arg_match((struct index_search_context *)context, arg);

	// A negative answer leaves the key undecided, which later sends the message to
	// search_text_stage.
	if (ret >= 0)
		ARG_SET_RESULT(arg, ret);
}

/* Header keys */

// The key's message search context, created at first use; FALSE (key false) when
// the key cannot be searched, with the search error recorded.
static bool search_arg_context(struct index_search_context *ctx, struct mail_search_arg *arg,
			       enum message_search_flags flags)
{
	struct message_search_context *msg_ctx;
	const char *charset = ctx->mail_ctx.args->charset;
	int ret;

	// The context is kept in the key and reused for each later message. The flags therefore matter
	// only on the first call, and index_storage_search_deinit frees the context.
	if (arg->context != NULL)
		return true;
	ret = message_search_init(arg->value.str, charset != NULL ? charset : "UTF-8",
				  flags, &msg_ctx);
	if (ret > 0) {
		arg->context = msg_ctx;
		return true;
	}
	// Only the first error is kept. 0 from the initialisation means the charset is not known, and
	// a negative value that the key itself could not be used.
	if (ctx->error == NULL)
		ctx->error = ret == 0 ? "[BADCHARSET] Unknown charset" : "Invalid search key";
	ARG_SET_RESULT(arg, 0);
	return false;
}

static void search_compress_lwsp(string_t *dest, const unsigned char *data, size_t size)
{
	size_t i = 0;

	// Leading blanks are dropped here, and below each run of spaces and tabs becomes one space,
	// including a run at the end. A value of tab, "a", two spaces, "b", space becomes "a b"
	// followed by one space.
	while (i < size && (data[i] == ' ' || data[i] == '\t'))
		i++;
	for (; i < size; i++) {
		if (data[i] == ' ' || data[i] == '\t') {
			if (str_len(dest) == 0 || str_data(dest)[str_len(dest) - 1] != ' ')
				str_append_c(dest, ' ');
		} else {
			str_append_c(dest, data[i]);
		}
	}
}

static void search_sent_date_header(struct mail_search_arg *arg,
				    struct message_header_line *hdr)
{
	time_t date;
	int tz;

	if (strcasecmp(hdr->name, "Date") != 0)
		return;
	// A folded header arrives in several calls. Asking for the full value makes the parser hand
	// over the joined text with the last one, and the key waits undecided until then.
	if (hdr->continues) {
		hdr->use_full_value = true;
		return;
	}
	if (hdr->full_value == NULL ||
	    !message_date_parse(hdr->full_value, hdr->full_value_len, &date, &tz)) {
		ARG_SET_RESULT(arg, 0);
		return;
	}
	ARG_SET_RESULT(arg, search_date_cmp(arg, date + tz * 60));
}

static void search_header_arg(struct mail_search_arg *arg, void *context)
{
	struct search_header_context *ctx = (struct search_header_context *)context;
	struct message_header_line *hdr = ctx->hdr;
	struct message_header_line block_hdr;
	struct message_block block;
	string_t *str;

	switch (arg->type) {
	case SEARCH_SENTBEFORE:
	case SEARCH_SENTON:
	case SEARCH_SENTSINCE:
		search_sent_date_header(arg, hdr);
		return;
	case SEARCH_HEADER:
	case SEARCH_HEADER_ADDRESS:
	case SEARCH_HEADER_COMPRESS_LWSP:
		// Set before the name is compared, so that a key whose header has not come yet keeps later
		// lines under examination.
		ctx->custom_header = true;
		if (strcasecmp(hdr->name, arg->hdr_field_name) != 0)
			return;
		break;
	default:
		return;
	}

	// With no text to look for, the mere presence of the header is a match, and no search context
	// is needed.
	if (arg->value.str[0] == '\0') {
		ARG_SET_RESULT(arg, 1);
		return;
	}
	if (hdr->continues) {
		hdr->use_full_value = true;
		return;
	}
	if (hdr->full_value == NULL ||
	    !search_arg_context(ctx->index_context, arg, (enum message_search_flags)0))
		return;

	// A copy with the name and separator blanked is searched, so that the key can match only in
	// the value. The parser's own line stays as it was, since other keys still have to look at it.
	block_hdr = *hdr;
	block_hdr.name = "";
	block_hdr.name_len = 0;
	block_hdr.middle = NULL;
	block_hdr.middle_len = 0;
	str = t_str_new(128);
	if (arg->type == SEARCH_HEADER_ADDRESS) {
		// The addresses are parsed and written out again, so the key is compared with one uniform
		// spelling and not with the header's own quoting and spacing.
		struct message_address *addr =
			message_address_parse(pool_datastack_create(), hdr->full_value,
					      hdr->full_value_len, (unsigned int)-1, true);
		message_address_write(str, addr);
		block_hdr.full_value = str_data(str);
		block_hdr.full_value_len = str_len(str);
	} else if (arg->type == SEARCH_HEADER_COMPRESS_LWSP) {
		search_compress_lwsp(str, hdr->full_value, hdr->full_value_len);
		block_hdr.full_value = str_data(str);
		block_hdr.full_value_len = str_len(str);
	}
	block_hdr.value = block_hdr.full_value;
	block_hdr.value_len = block_hdr.full_value_len;

	memset(&block, 0, sizeof(block));
	block.hdr = &block_hdr;
	struct message_search_context *msg_ctx =
		(struct message_search_context *)arg->context;
	// each line is a text of its own: no match across two lines
	message_search_reset(msg_ctx);
	// Only a hit is recorded. After a miss the key stays undecided, because another header of the
	// same name may still match; search_header_unmatch settles it when the headers end.
	if (message_search_more(msg_ctx, &block))
		ARG_SET_RESULT(arg, 1);
}

static void search_header_unmatch(struct mail_search_arg *arg, void *context ATTR_UNUSED)
{
	switch (arg->type) {
	case SEARCH_HEADER:
	case SEARCH_HEADER_ADDRESS:
	case SEARCH_HEADER_COMPRESS_LWSP:
		ARG_SET_RESULT(arg, 0);
		break;
	case SEARCH_SENTBEFORE:
	case SEARCH_SENTON:
	case SEARCH_SENTSINCE:
		// no usable Date header: the key stays unknown, so only its NOT holds
		if (arg->not_)
			arg->result = 1;
		break;
	default:
		break;
	}
}

static void search_header(struct message_header_line *hdr, void *context)
{
	struct search_header_context *ctx = (struct search_header_context *)context;

	// A null line marks the end of the headers. Header keys that have found nothing by now are
	// settled, and the index mail's parser is told that the headers are complete.
	if (hdr == NULL) {
		(void)mail_search_args_foreach(ctx->args, search_header_unmatch, ctx);
		if (ctx->parse_headers)
			index_mail_parse_header(NULL, NULL, ctx->index_context->imail);
		return;
	}
	if (hdr->eoh)
		return;

	// When the index mail wants the headers for itself, it must see each line, even those that no
	// key is interested in. The end-of-headers marker is not passed on as a line.
	if (ctx->parse_headers)
		index_mail_parse_header(NULL, hdr, ctx->index_context->imail);

	if (ctx->custom_header || strcasecmp(hdr->name, "Date") == 0) {
		ctx->hdr = hdr;
		// Cleared just before the walk, which sets it again if it meets a header key. If the only
		// header key is decided by the Subject line, the walk for the next line it examines finds
		// none, and the lines after that one are skipped unless they are Date.
		ctx->custom_header = false;
		(void)mail_search_args_foreach(ctx->args, search_header_arg, ctx);
	}
}

/* Body keys */

static void search_body_arg(struct mail_search_arg *arg, void *context)
{
	struct search_body_context *ctx = (struct search_body_context *)context;
	struct index_search_context *ictx = ctx->index_ctx;
	struct message_search_context *msg_ctx;
	enum message_search_flags flags = (enum message_search_flags)0;
	int ret;

	switch (arg->type) {
	case SEARCH_BODY:
	case SEARCH_BODY_FAST:
		// A body key leaves the headers out, whereas a text key searches headers and body alike.
		flags = MESSAGE_SEARCH_FLAG_SKIP_HEADERS;
		break;
	case SEARCH_TEXT:
	case SEARCH_TEXT_FAST:
		break;
	default:
		return;
	}
	// After a search error the whole search is going to fail, so no more message bodies are read
	// for it.
	if (ictx->error != NULL || !search_arg_context(ictx, arg, flags))
		return;
	msg_ctx = (struct message_search_context *)arg->context;

	// Each key scans the message from its start; the header parsing or a previous key has left the
	// stream somewhere else.
	i_stream_seek(ctx->input, 0);
	ret = message_search_msg(msg_ctx, ctx->input,
				 (struct message_part *)ctx->part);
	if (ret < 0 && ctx->input->stream_errno == 0) {
		// the cached part tree does not fit the message
		mail_set_cache_corrupted(ictx->mail, MAIL_FETCH_MESSAGE_PARTS);
		i_stream_seek(ctx->input, 0);
		ret = message_search_msg(msg_ctx, ctx->input, NULL);
		// Without a part tree there is nothing left that could disagree with the message, so a
		// second failure can only be a read error.
		i_assert(ret >= 0 || ctx->input->stream_errno != 0);
	}
	ARG_SET_RESULT(arg, ret > 0);
}

/* One message */

static void search_text_stage(struct index_search_context *ctx)
{
	struct mail_search_arg *args = ctx->mail_ctx.args->args;
	struct mailbox_header_lookup_ctx *headers_ctx = NULL;
	const char *const *headers;
	struct istream *input = NULL;
	struct message_size hdr_size;
	bool have_headers, have_body;

	// Finds out what the text keys need: headers, body or both. A null name list means that the
	// wanted headers cannot be named one by one.
	headers = mail_search_args_analyze(args, &have_headers, &have_body);

	if (have_headers) {
		struct search_header_context hdr_ctx;

		memset(&hdr_ctx, 0, sizeof(hdr_ctx));
		hdr_ctx.index_context = ctx;
		hdr_ctx.args = args;
		hdr_ctx.custom_header = true;
		// The full message is opened when the body is needed anyway or the headers cannot be
		// listed. Otherwise only the named headers are requested, which spares opening the whole
		// message if they are available by themselves. If a stream cannot be had, the keys stay
		// undecided and the message does not match.
		if (have_body || headers == NULL) {
			if (mail_get_stream(ctx->mail, NULL, NULL, &input) < 0)
				return;
			hdr_ctx.parse_headers = index_mail_want_parse_headers(ctx->imail);
			if (hdr_ctx.parse_headers)
				index_mail_parse_header_init(ctx->imail, NULL);
		} else {
			i_assert(*headers != NULL);
			headers_ctx = mailbox_header_lookup_init(ctx->mail->box, headers);
			if (mail_get_header_stream(ctx->mail, headers_ctx, &input) < 0) {
				mailbox_header_lookup_unref(&headers_ctx);
				return;
			}
		}
		message_parse_header(input, NULL, MESSAGE_HEADER_PARSER_FLAG_CLEAN_ONELINE,
				     search_header, &hdr_ctx);
		// The lookup context is held until the header stream made from it has been parsed.
		if (headers_ctx != NULL)
			mailbox_header_lookup_unref(&headers_ctx);
	} else if (have_body) {
		if (mail_get_stream(ctx->mail, &hdr_size, NULL, &input) < 0)
			return;
		i_stream_seek(input, hdr_size.physical_size);
	}

	if (have_body) {
		struct search_body_context body_ctx;
		const struct message_part *parts;

		memset(&body_ctx, 0, sizeof(body_ctx));
		body_ctx.index_ctx = ctx;
		body_ctx.input = input;
		// The part tree only helps the search along; without it the message is searched with a
		// null tree.
		body_ctx.part = mail_get_parts(ctx->mail, &parts) < 0 ? NULL : parts;
		(void)mail_search_args_foreach(args, search_body_arg, &body_ctx);
	}
}

static bool search_args_all_true(const struct mail_search_arg *arg)
{
	for (; arg != NULL; arg = arg->next) {
		// The top-level keys are joined by AND, and an undecided key counts as not true. That
		// keeps a message whose data could not be read out of the results.
		if (arg->result != 1)
			return false;
	}
	return true;
}

static bool search_match_once(struct index_search_context *ctx)
{
	struct mail_search_arg *args = ctx->mail_ctx.args->args, *arg;
	struct mail_search_result *update = ctx->mail_ctx.update_result;
	uint32_t uid = ctx->mail->uid;
	int ret;

	if (update != NULL) {
		// Some static key has already failed for this message, so no change of flags can make it
		// match.
		if (seq_range_exists(&update->never_uids, uid))
			return false;
		// The message matched before, so its static top-level keys must have held and are set to
		// true without a test. For a key pair of body text and unseen, a flag change then costs no
		// reading of the body.
		if (seq_range_exists(&update->uids, uid)) {
			for (arg = args; arg != NULL; arg = arg->next) {
				if (search_arg_is_static(arg))
					arg->result = 1;
			}
		}
	}

	ret = mail_search_args_foreach(args, search_cached_arg, ctx);
	if (ret < 0) {
		// Something is still undecided after the cheap sources, so the message text is read. The
		// result is then taken from the top-level keys.
		search_text_stage(ctx);
		ret = search_args_all_true(args) ? 1 : 0;
	}
	if (ret > 0)
		return true;

	for (arg = args; arg != NULL; arg = arg->next) {
		// A static key that is definitely false excludes the message for good, and one is enough.
		// An undecided key is left out, because its data may be readable next time.
		if (arg->result == 0 && search_arg_is_static(arg)) {
			mailbox_search_results_never(&ctx->mail_ctx, uid);
			break;
		}
	}
	return false;
}

/* Narrowing the range */

static void search_set_nothing(uint32_t *seq1, uint32_t *seq2)
{
	*seq1 = (uint32_t)-1;
	*seq2 = 0;
}

static void search_narrow(uint32_t *seq1, uint32_t *seq2, uint32_t min, uint32_t max)
{
	// Intersects the range with min and max. The range 1 to 100 narrowed by 20 to 50 and then by
	// 40 to 90 becomes 40 to 50. If the two do not overlap, seq1 ends above seq2, which means an
	// empty range.
	if (*seq1 == 0 || *seq1 < min)
		*seq1 = min;
	if (*seq2 > max)
		*seq2 = max;
}

static void search_narrow_seqset(struct mail_search_arg *arg, uint32_t messages_count,
				 uint32_t *seq1, uint32_t *seq2)
{
	ARRAY_TYPE(seq_range) *seqset = &arg->value.seqset;
	const struct seq_range *range;
	unsigned int count;
	uint32_t min, max;

	range = array_get(seqset, &count);
	// A set that runs to the highest number always includes the last message, as "*" does in IMAP.
	// With 10 messages, 15:* first gains 10 and is then cut after 10, which leaves just message
	// 10. The key's own set is changed, so later tests see the same result.
	if (count > 0 && range[count - 1].seq2 == (uint32_t)-1)
		seq_range_array_add(seqset, 0, messages_count);
	seq_range_array_remove_range(seqset, messages_count + 1, (uint32_t)-1);

	range = array_get(seqset, &count);
	if (count == 0) {
		// An empty set matches nothing, while its negation matches everything and so sets no
		// limit.
		if (!arg->not_)
			search_set_nothing(seq1, seq2);
		return;
	}
	i_assert(range[0].seq1 != 0);
	if (!arg->not_) {
		min = range[0].seq1;
		max = range[count - 1].seq2;
	} else {
		// A negated set limits the range only where it touches an end; holes in the middle are
		// left to the key test. With 10 messages, NOT 1:3 gives 4 to 10 and NOT 8:10 gives 1 to 7.
		// NOT 1:10 gives 11 to 0, so nothing can match.
		min = range[0].seq1 > 1 ? 1 : range[0].seq2 + 1;
		max = range[count - 1].seq2 < messages_count ? messages_count :
			range[count - 1].seq1 - 1;
		if (min > max) {
			search_set_nothing(seq1, seq2);
			return;
		}
	}
	search_narrow(seq1, seq2, min, max);
}

static void search_narrow_seqsets(struct mail_search_arg *args, uint32_t messages_count,
				  uint32_t *seq1, uint32_t *seq2);

static void search_narrow_one(struct mail_search_arg *arg, uint32_t messages_count,
			      uint32_t *seq1, uint32_t *seq2)
{
	struct mail_search_arg *subarg;
	uint32_t or_seq1, or_seq2, sub_seq1, sub_seq2;

	switch (arg->type) {
	case SEARCH_SEQSET:
		search_narrow_seqset(arg, messages_count, seq1, seq2);
		break;
	case SEARCH_SUB:
		i_assert(!arg->not_);
		search_narrow_seqsets(arg->value.subargs, messages_count, seq1, seq2);
		break;
	case SEARCH_OR:
		// Range limits cannot be derived from a negated group here; negation is expected on the
		// single keys inside.
		i_assert(!arg->not_);
		or_seq1 = (uint32_t)-1;
		or_seq2 = 0;
		// Each alternative is narrowed from the full range, and the smallest range that covers
		// them all is kept. OR of 2:3 and 8:9 gives 2 to 9, with 4 to 7 rejected later by the key
		// test. An alternative without a sequence set keeps the full range, so the OR then limits
		// nothing.
		for (subarg = arg->value.subargs; subarg != NULL; subarg = subarg->next) {
			sub_seq1 = 1;
			sub_seq2 = messages_count;
			search_narrow_one(subarg, messages_count, &sub_seq1, &sub_seq2);
			or_seq1 = I_MIN(or_seq1, sub_seq1);
			or_seq2 = I_MAX(or_seq2, sub_seq2);
		}
		i_assert(or_seq1 != 0);
		search_narrow(seq1, seq2, or_seq1, or_seq2);
		break;
	default:
		break;
	}
}

static void search_narrow_seqsets(struct mail_search_arg *args, uint32_t messages_count,
				  uint32_t *seq1, uint32_t *seq2)
{
	for (; args != NULL; args = args->next)
		search_narrow_one(args, messages_count, seq1, seq2);
}

static void search_lowwater_seq(struct index_search_context *ctx, uint32_t uid,
				uint32_t *seq1)
{
	uint32_t seq, last;

	// Only ever raises the start of the range. A UID of 0 gives no information, and if no message
	// has that UID or a higher one, the range is left alone.
	if (uid == 0 || !mail_index_lookup_seq_range(ctx->view, uid, (uint32_t)-1, &seq, &last))
		return;
	if (*seq1 < seq)
		*seq1 = seq;
}

// FALSE when nothing can match. Negated keys of more than one flag say nothing about
// messages that have only some of the flags, so only a lone flag is narrowed for them.
static bool search_narrow_flag(struct index_search_context *ctx, struct mail_search_arg *arg,
			       enum mail_flags flag, uint32_t flag_count, uint32_t lowwater_uid)
{
	const struct mail_index_header *hdr = mail_index_get_header(ctx->view);
	bool lone = arg->value.flags == flag;

	if (!arg->not_) {
		if (flag_count == 0)
			return false;
		// Every message has the flag. A key for that flag alone is true throughout, but a key with
		// further flags still depends on those and has to be tested.
		if (flag_count == hdr->messages_count) {
			if (lone)
				arg->match_always = true;
		} else {
			search_lowwater_seq(ctx, lowwater_uid, &ctx->seq1);
		}
	} else if (lone) {
		// If every message has the flag, none can match its negation.
		if (flag_count == hdr->messages_count)
			return false;
		// Messages below the first-unseen mark are all seen, so a search for unseen ones can start
		// there. The mark for deleted messages says nothing about messages that are not deleted.
		if (flag == MAIL_SEEN)
			search_lowwater_seq(ctx, lowwater_uid, &ctx->seq1);
	}
	return true;
}

// The header's counters describe the committed messages: the new messages of the search's
// own transaction are not in them.
static bool search_counters_usable(struct index_search_context *ctx)
{
	const struct mail_index_header *hdr = mail_index_get_header(ctx->view);

	// With 100 committed messages and 2 added in this transaction, the header says 100 and the
	// view 102, so the counters are not used.
	return hdr->messages_count == mail_index_view_get_messages_count(ctx->view);
}

static bool search_limit_by_flags(struct index_search_context *ctx,
				  struct mail_search_arg *args)
{
	const struct mail_index_header *hdr = mail_index_get_header(ctx->view);

	if (!search_counters_usable(ctx))
		return true;
	// Only top-level keys are considered. They are joined by AND, so one that cannot match empties
	// the whole search, which would not follow for a key inside an OR.
	for (; args != NULL; args = args->next) {
		if (args->type == SEARCH_FLAGS) {
			if ((args->value.flags & MAIL_SEEN) != 0 &&
			    !search_narrow_flag(ctx, args, MAIL_SEEN, hdr->seen_messages_count,
						hdr->first_unseen_uid_lowwater))
				return false;
			if ((args->value.flags & MAIL_DELETED) != 0 &&
			    !search_narrow_flag(ctx, args, MAIL_DELETED,
						hdr->deleted_messages_count,
						hdr->first_deleted_uid_lowwater))
				return false;
		} else if (args->type == SEARCH_ALL && args->not_) {
			return false;
		}
	}
	// Raising the start to a low-water mark may have moved it past the end set by a sequence set.
	return ctx->seq1 <= ctx->seq2;
}

static void search_get_seqset(struct index_search_context *ctx, struct mail_search_arg *args)
{
	uint32_t messages_count = mail_index_view_get_messages_count(ctx->view);

	if (messages_count == 0) {
		ctx->seq1 = 1;
		ctx->seq2 = 0;
		return;
	}
	ctx->seq1 = 1;
	ctx->seq2 = messages_count;
	search_narrow_seqsets(args, messages_count, &ctx->seq1, &ctx->seq2);
	if (ctx->seq1 == 0) {
		ctx->seq1 = 1;
		ctx->seq2 = messages_count;
	}
	// The flag counters are applied after the sequence sets, and only if those have left something
	// to search. 1 to 0 is the empty range.
	if (ctx->seq1 <= ctx->seq2 && args != NULL && !search_limit_by_flags(ctx, args)) {
		ctx->seq1 = 1;
		ctx->seq2 = 0;
	}
}

/* INTHREAD */

static bool search_args_have_inthread(const struct mail_search_arg *arg)
{
	for (; arg != NULL; arg = arg->next) {
		if (arg->type == SEARCH_INTHREAD)
			return true;
		if ((arg->type == SEARCH_OR || arg->type == SEARCH_SUB) &&
		    search_args_have_inthread(arg->value.subargs))
			return true;
	}
	return false;
}

// Adds the UIDs of the node's descendants; -1 when an iterator failed.
static int search_thread_collect(struct mail_thread_iterate_context *iter,
				 ARRAY_TYPE(seq_range) *uids)
{
	const struct mail_thread_child_node *node;
	struct mail_thread_iterate_context *child_iter;
	int ret = 0;

	// A UID of 0 marks a node that has no message to add, but its children are still followed.
	// Going on after a failure matters: each child iterator is released by the call that walks it,
	// so stopping early would leave some open.
	while ((node = mail_thread_iterate_next(iter, &child_iter)) != NULL) {
		if (node->uid != 0)
			seq_range_array_add(uids, 0, node->uid);
		if (child_iter != NULL && search_thread_collect(child_iter, uids) < 0)
			ret = -1;
	}
	if (mail_thread_iterate_deinit(&iter) < 0)
		ret = -1;
	return ret;
}

static int search_build_inthread_result(struct index_search_context *ctx,
					struct mail_search_arg *arg)
{
	struct mail_search_args *thread_args = arg->value.search_args;
	const struct mail_thread_child_node *node;
	struct mail_thread_iterate_context *iter, *child_iter;
	const ARRAY_TYPE(seq_range) *match_uids;
	ARRAY_TYPE(seq_range) thread_uids;
	int ret = 0;

	// The arguments may be used for more than one search, so the set and result of an earlier one
	// are emptied or freed before being built again.
	if (array_is_created(&arg->value.seqset))
		array_clear(&arg->value.seqset);
	else
		array_create(&arg->value.seqset, ctx->mail_ctx.args->pool, 64);
	if (arg->value.search_result != NULL)
		mailbox_search_result_free(&arg->value.search_result);
	if (ctx->thread_ctx == NULL || thread_args == NULL)
		return -1;

	// an INTHREAD inside asks its search for a second thread context, which is refused
	if (search_args_have_inthread(thread_args->args))
		thread_args->have_inthreads = true;
	// A result kept up to date would hold a reference to these arguments, which share
	// the pool of the whole search and so cannot outlive it: it would never be freed
	// and would be re-evaluated after the pool is gone. The matches are needed only now.
	if (mailbox_search_result_build(ctx->mail_ctx.transaction, thread_args,
					(enum mailbox_search_result_flags)0,
					&arg->value.search_result) < 0)
		return -1;
	match_uids = mailbox_search_result_get(arg->value.search_result);
	// No message matched the inner search. The set stays empty and the key then matches no
	// message.
	if (array_count(match_uids) == 0)
		return 0;

	array_create(&thread_uids, default_pool, 64);
	iter = mail_thread_iterate_init(ctx->thread_ctx, arg->value.thread_type, false);
	while ((node = mail_thread_iterate_next(iter, &child_iter)) != NULL) {
		array_clear(&thread_uids);
		if (node->uid != 0)
			seq_range_array_add(&thread_uids, 0, node->uid);
		if (child_iter != NULL && search_thread_collect(child_iter, &thread_uids) < 0)
			ret = -1;
		// One match selects the entire thread. With a thread of UIDs 3, 5 and 9 and a match on 5,
		// all three are added, while a thread holding only 4 is passed over. The work array is
		// cleared and reused for each root.
		if (seq_range_array_have_common(&thread_uids, match_uids))
			seq_range_array_merge(&arg->value.seqset, &thread_uids);
	}
	if (mail_thread_iterate_deinit(&iter) < 0)
		ret = -1;
	array_free(&thread_uids);
	return ret;
}

static int search_build_inthreads(struct index_search_context *ctx,
				  struct mail_search_arg *arg)
{
	int ret = 0;

	for (; arg != NULL; arg = arg->next) {
		switch (arg->type) {
		case SEARCH_OR:
		case SEARCH_SUB:
			// A failure does not stop the walk, so each INTHREAD key still gets a set that can be
			// tested.
			if (search_build_inthreads(ctx, arg->value.subargs) < 0)
				ret = -1;
			break;
		case SEARCH_INTHREAD:
			if (search_build_inthread_result(ctx, arg) < 0)
				ret = -1;
			break;
		default:
			break;
		}
	}
	return ret;
}

/* The slots */

struct mail_search_context *
index_storage_search_init(struct mailbox_transaction_context *t,
			  struct mail_search_args *args,
			  const enum mail_sort_type *sort_program)
{
	struct index_transaction_context *it = (struct index_transaction_context *)t;
	struct index_search_context *ctx;

	ctx = i_new(struct index_search_context, 1);
	ctx->mail_ctx.transaction = t;
	ctx->mail_ctx.args = args;
	ctx->mail_ctx.sort_program = index_sort_program_init(t, sort_program);
	ctx->ibox = it->ibox;
	ctx->view = it->trans_view;
	array_create(&ctx->mail_ctx.module_contexts, default_pool, 5);

	// A full reset first clears what an earlier search left in the arguments, including
	// match_always. The reset at the end comes after match_always has been set for this search and
	// therefore leaves it in place.
	mail_search_args_reset(args->args, true);
	if (args->have_inthreads) {
		// A failure is only noted. The context is returned all the same, and
		// index_storage_search_deinit reports the error.
		if (mail_thread_init(&ctx->ibox->box, NULL, &ctx->thread_ctx) < 0)
			ctx->failed = true;
		if (search_build_inthreads(ctx, args->args) < 0)
			ctx->failed = true;
	}

	search_get_seqset(ctx, args->args);
	search_args_walk(args->args, [ctx](struct mail_search_arg *arg) {
		switch (arg->type) {
		case SEARCH_MODSEQ:
			// Modification sequences have to be enabled on the index before the scan looks them
			// up. The key is then also counted among the index keys.
			mail_index_modseq_enable(ctx->ibox->index);
			/* fall through */
		case SEARCH_UIDSET:
		case SEARCH_FLAGS:
		case SEARCH_KEYWORDS:
		case SEARCH_INTHREAD:
			ctx->have_index_args = true;
			break;
		case SEARCH_SEQSET:
			ctx->have_seqsets = true;
			break;
		case SEARCH_ALL:
			if (!arg->not_)
				arg->match_always = true;
			break;
		default:
			break;
		}
	});
	mail_search_args_reset(args->args, false);
	return &ctx->mail_ctx;
}

int index_storage_search_deinit(struct mail_search_context *_ctx)
{
	struct index_search_context *ctx = (struct index_search_context *)_ctx;
	int ret = ctx->failed ? -1 : 0;

	if (ctx->error != NULL) {
		mail_storage_set_error(ctx->ibox->box.storage, MAIL_ERROR_PARAMS, ctx->error);
		ret = -1;
	}
	mail_search_args_reset(ctx->mail_ctx.args->args, false);
	// Visits decided keys too, since any of them may own a search context.
	search_args_walk(ctx->mail_ctx.args->args, [](struct mail_search_arg *arg) {
		if (arg->context == NULL)
			return;
		struct message_search_context *msg_ctx =
			(struct message_search_context *)arg->context;
		message_search_deinit(&msg_ctx);
		// The arguments can outlive this search, as they do for a saved result. A pointer left
		// behind would make search_arg_context reuse freed memory.
		arg->context = NULL;
	});
	if (ctx->mail_ctx.sort_program != NULL)
		index_sort_program_deinit(&ctx->mail_ctx.sort_program);
	if (ctx->thread_ctx != NULL)
		mail_thread_deinit(&ctx->thread_ctx);
	array_free(&ctx->mail_ctx.module_contexts);
	i_free(ctx);
	return ret;
}

bool index_storage_search_next_update_seq(struct mail_search_context *_ctx)
{
	struct index_search_context *ctx = (struct index_search_context *)_ctx;
	struct mail_search_arg *args = _ctx->args->args;
	uint32_t seq;

	// 0 means that the scan has not begun. Otherwise it continues after the last sequence and
	// stops for good once that reached seq2.
	if (_ctx->seq == 0)
		seq = ctx->seq1;
	else if (_ctx->seq >= ctx->seq2)
		return false;
	else
		seq = _ctx->seq + 1;
	// No key can be decided from the index, so each sequence in the range is a candidate. The
	// comparison also covers a range that was empty from the start.
	if (!ctx->have_seqsets && !ctx->have_index_args) {
		_ctx->seq = seq;
		return seq <= ctx->seq2;
	}
	for (; seq <= ctx->seq2; seq++) {
		_ctx->seq = seq;
		// Sequence sets are the cheapest test and go first. 0 means the message is ruled out,
		// while any other value means matched or undecided, and only then are the index keys
		// evaluated.
		int ret = mail_search_args_foreach(args, search_seqset_arg, ctx);
		if (ret != 0 && ctx->have_index_args) {
			T_BEGIN {
				ret = mail_search_args_foreach(args, search_index_arg, ctx);
			} T_END;
		}
		// The key results are kept for a candidate, so search_match_once has only the undecided
		// ones left to do. For a rejected message they are reset, or they would carry over to the
		// next.
		if (ret != 0)
			return true;
		mail_search_args_reset(args, false);
	}
	_ctx->seq = seq;
	return false;
}

static void search_notify(struct index_search_context *ctx)
{
	struct mailbox *box = &ctx->ibox->box;
	struct mail_storage *storage = box->storage;
	uint32_t messages_count;
	float percentage;
	double elapsed_ms, eta;

	if (ioloop_timeval.tv_sec < ctx->last_notify.tv_sec + SEARCH_NOTIFY_INTERVAL_SECS)
		return;
	if (ctx->last_notify.tv_sec == 0) {
		ctx->search_start_time = ioloop_timeval;
	} else if (storage->callbacks != NULL && storage->callbacks->notify_ok != NULL) {
		messages_count = mail_index_view_get_messages_count(ctx->ibox->view);
		// Runs before this call moves the mail, so the sequence is that of the message examined
		// last.
		percentage = messages_count == 0 ? 0.0f :
			(float)ctx->mail->seq * 100.0f / (float)messages_count;
		elapsed_ms = (double)(ioloop_timeval.tv_usec -
				      ctx->search_start_time.tv_usec) / 1000.0 +
			(double)(ioloop_timeval.tv_sec - ctx->search_start_time.tv_sec) * 1000.0;
		// nothing searched yet gives no estimate at all
		eta = percentage > 0.0f ?
			(elapsed_ms / (percentage / 100.0) - elapsed_ms) / 1000.0 : -1.0;
		// Converting a double outside the range of int is undefined in C++, so such an estimate is
		// dropped without a text.
		if (std::isfinite(eta) && eta >= 0.0 && eta < (double)INT_MAX) {
			int eta_secs = (int)eta;
			const char *text = t_strdup_printf(
				"Searched %d%% of the mailbox, ETA %d:%02d",
				(int)percentage, eta_secs / 60, eta_secs % 60);
			storage->callbacks->notify_ok(box, text, storage->callback_context);
		}
	}
	ctx->last_notify = ioloop_timeval;
}

int index_storage_search_next_nonblock(struct mail_search_context *_ctx,
				       struct mail *mail, bool *tryagain_r)
{
	struct index_search_context *ctx = (struct index_search_context *)_ctx;
	struct mailbox *box = _ctx->transaction->box;
	unsigned int count = 0;
	int ret = 0;

	*tryagain_r = false;
	if (ctx->sorted)
		return index_sort_list_next(_ctx->sort_program, mail) ? 1 : 0;

	ctx->mail = mail;
	ctx->imail = ((struct mail_private *)mail)->v.get_index_mail(mail);

	T_BEGIN {
		search_notify(ctx);
	} T_END;

	// Called through the mailbox's operation table, so a replaced version of the step is honoured.
	while (box->v.search_next_update_seq(_ctx)) {
		mail_set_seq(mail, _ctx->seq);
		// A data stack frame for each message keeps memory from growing over a long scan. The key
		// results are reset inside it, once the verdict has been taken.
		T_BEGIN {
			ret = search_match_once(ctx) ? 1 : 0;
			mail_search_args_reset(_ctx->args->args, false);
		} T_END;
		if (ctx->error != NULL)
			ret = -1;
		if (ret != 0) {
			if (_ctx->sort_program == NULL)
				break;
			index_sort_list_add(_ctx->sort_program, mail);
		}
		// After this many messages without a result to return, control goes back with 0 and the
		// try-again flag set. The caller must not take that 0 for the end of the search; the
		// position is kept in the sequence.
		if (++count == SEARCH_NONBLOCK_COUNT) {
			*tryagain_r = true;
			ret = 0;
			break;
		}
		ret = 0;
	}
	if (ret < 0)
		ctx->failed = true;
	ctx->mail = NULL;
	ctx->imail = NULL;

	if (_ctx->sort_program != NULL && ret == 0 && !*tryagain_r) {
		// The scan has reached the end, so the collected mails are sorted. The flag is set before
		// the function calls itself, which makes the inner call return the first sorted mail
		// instead of scanning again.
		ctx->sorted = true;
		index_sort_list_finish(_ctx->sort_program);
		return index_storage_search_next_nonblock(_ctx, mail, tryagain_r);
	}
	return ret;
}

/* Saved results */

void index_search_results_update_expunges(struct mailbox *box,
					  const ARRAY_TYPE(seq_range) *expunges)
{
	struct index_mailbox *ibox = (struct index_mailbox *)box;
	const struct seq_range *range;
	unsigned int i, count;
	uint32_t seq, uid;

	if (!array_is_created(&box->search_results) || array_count(&box->search_results) == 0)
		return;
	range = array_get(expunges, &count);
	for (i = 0; i < count; i++) {
		for (seq = range[i].seq1; seq <= range[i].seq2; seq++) {
			// The UIDs are looked up by sequence, so the mailbox's view must still contain the
			// expunged messages when this is called.
			mail_index_lookup_uid(ibox->view, seq, &uid);
			mailbox_search_results_remove(box, uid);
		}
	}
}

// A SEQSET key of seqs put in front of the result's arguments for one search.
static struct mail_search_arg *
search_result_push_seqset(struct mail_search_result *result,
			  const ARRAY_TYPE(seq_range) *seqs)
{
	struct mail_search_args *args = result->search_args;
	struct mail_search_arg *arg;

	arg = p_new(args->pool, struct mail_search_arg, 1);
	arg->type = SEARCH_SEQSET;
	array_create(&arg->value.seqset, args->pool, array_count(seqs) + 1);
	// The sequences are copied because search_narrow_seqset edits a key's set in place, and the
	// caller's array must not change.
	array_append_array(&arg->value.seqset, seqs);
	arg->next = args->args;
	args->args = arg;
	return arg;
}

static void search_result_pop_seqset(struct mail_search_result *result,
				     struct mail_search_arg *arg)
{
	// The key has to be taken off while it is still the first one, so that exactly the original
	// arguments remain.
	i_assert(result->search_args->args == arg);
	result->search_args->args = arg->next;
}

static void search_result_remove_seqs(struct mail_search_result *result,
				      uint32_t seq1, uint32_t seq2)
{
	struct index_mailbox *ibox = (struct index_mailbox *)result->box;
	uint32_t seq, uid;

	for (seq = seq1; seq <= seq2; seq++) {
		mail_index_lookup_uid(ibox->view, seq, &uid);
		mailbox_search_result_remove(result, uid);
	}
}

// Runs the result's arguments over seqs; each match is given to func, and deinit
// gives the search's result.
template <typename F>
static int search_result_run(struct mail_search_result *result,
			     const ARRAY_TYPE(seq_range) *seqs, bool update, F func)
{
	struct mailbox_transaction_context *t;
	struct mail_search_context *search_ctx;
	struct mail_search_arg *arg;
	struct mail *mail;
	int ret;

	// The key must be in place before the search starts, because the scanned range is worked out
	// from the arguments at that point.
	arg = search_result_push_seqset(result, seqs);
	t = mailbox_transaction_begin(result->box, (enum mailbox_transaction_flags)0);
	// No sort order is given, so matches come in ascending sequence.
	// index_search_result_update_flags depends on that.
	search_ctx = mailbox_search_init(t, result->search_args, NULL);
	if (update)
		search_ctx->update_result = result;
	mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
	while (mailbox_search_next(search_ctx, mail) > 0)
		func(mail);
	mail_free(&mail);
	ret = mailbox_search_deinit(&search_ctx);
	if (mailbox_transaction_commit(&t) < 0)
		ret = -1;
	// Removed only after the search has been closed, since closing it walks the same arguments to
	// free their contexts.
	search_result_pop_seqset(result, arg);
	return ret;
}

int index_search_result_update_appends(struct mail_search_result *result,
				       unsigned int old_messages_count)
{
	struct index_mailbox *ibox = (struct index_mailbox *)result->box;
	uint32_t messages_count = mail_index_view_get_messages_count(ibox->view);
	ARRAY_TYPE(seq_range) seqs;
	int ret;

	if (messages_count <= old_messages_count)
		return 0;
	array_create(&seqs, pool_datastack_create(), 1);
	// With 10 messages before and 13 now, sequences 11 to 13 are searched. The result is not
	// passed as one to update, since it has no earlier verdict on these messages.
	seq_range_array_add_range(&seqs, old_messages_count + 1, messages_count);
	ret = search_result_run(result, &seqs, false, [result](struct mail *mail) {
		mailbox_search_result_add(result, mail->uid);
	});
	return ret;
}

int index_search_result_update_flags(struct mail_search_result *result,
				     const ARRAY_TYPE(seq_range) *changes)
{
	struct seq_range_iter iter;
	unsigned int n = 0;
	uint32_t seq;
	int ret;

	if (array_count(changes) == 0)
		return 0;

	// the changed sequences are walked alongside the matches: those passed over
	// did not match any more
	seq_range_array_iter_init(&iter, changes);
	ret = search_result_run(result, changes, true, [&](struct mail *mail) {
		// Changed messages before this match were examined and did not match, so they are removed
		// from the result. If 2, 5 and 7 changed and only 5 matches, 2 is removed here, 5 is
		// stepped over and added, and 7 is left for the loop after the search.
		while (seq_range_array_iter_nth(&iter, n, &seq) && seq < mail->seq) {
			search_result_remove_seqs(result, seq, seq);
			n++;
		}
		if (seq_range_array_iter_nth(&iter, n, &seq) && seq == mail->seq)
			n++;
		mailbox_search_result_add(result, mail->uid);
	});
	// Only a complete search proves that the remaining changed messages do not match. After an
	// error they may never have been examined, so they stay in the result.
	if (ret == 0) {
		while (seq_range_array_iter_nth(&iter, n++, &seq))
			search_result_remove_seqs(result, seq, seq);
	}
	return ret;
}
