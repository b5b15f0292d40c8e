// Saving into an mbox file: messages are appended at the end of the file under the
// write lock, each with a From_ line, its own header without the driver's headers, a
// block of the driver's headers with reserved room, and its body with lines that begin
// with ">*From " given one more '>' so that every reader splits the file into exactly
// the saved messages. Content-Length (the body bytes as written) goes into the reserved
// room once the body is written. A failed message is cut off the file at finish, a
// rolled-back transaction at rollback; the file is fdatasync'ed at commit unless fsync
// is disabled. Failures are recorded on the storage and reported as -1.
#include "lib.h"
#include "ioloop.h"
#include "array.h"
#include "base64.h"
#include "hostpid.h"
#include "md5.h"
#include "randgen.h"
#include "str.h"
#include "istream.h"
#include "istream-private.h"
#include "istream-concat.h"
#include "istream-crlf.h"
#include "ostream.h"
#include "istream-header-filter.h"
#include "message-header-parser.h"
#include "mbox-from.h"
#include "mail-user.h"
#include "mail-namespace.h"
#include "index-mail.h"
#include "mbox-storage.h"
#include "mbox-file.h"
#include "mbox-lock.h"
#include "mbox-md5.h"
#include "mbox-sync-private.h"

#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utime.h>

// room left after X-Keywords for later keywords and the Content-Length header
#define MBOX_SAVE_KEYWORDS_SPACE 91
#define MBOX_SAVE_FROM "From "
#define MBOX_SAVE_FROM_LEN 5

struct mbox_save_context {
	struct mail_save_context ctx;

	struct mbox_mailbox *mbox;
	struct mail_index_transaction *trans;
	// filled when the caller gives no destination mail
	struct mail *mail;
	// the mail whose cache data the input's parser fills, NULL when not synced
	struct mail *cur_dest_mail;

	uoff_t append_offset, mail_offset;
	time_t orig_atime;

	string_t *headers;
	size_t space_end_idx;
	uint32_t seq, next_uid, uid_validity, first_saved_uid;

	struct istream *input;
	struct ostream *output;
	uoff_t extra_hdr_offset, eoh_offset;
	char last_char;

	struct mbox_md5_context *mbox_md5_ctx;
	char *x_delivery_id_header;

	// the line end before the output position is CR LF (the next From_ line's
	// separator, whose first byte is the message's "mbox" offset)
	bool sep_crlf:1;
	bool crlf:1;
	bool synced:1;
	bool failed:1;
	bool finished:1;
};

static char my_hostdomain[256];

/* Body escaping stream */

enum from_escape_state {
	// header: at a line start, after a lone CR there, inside a line
	FROM_ESCAPE_HDR_LINE_START = 0,
	FROM_ESCAPE_HDR_LINE_CR,
	FROM_ESCAPE_HDR_LINE,
	// body: at a line start or inside its leading '>' run, matching "From "
	// after it, inside a line
	FROM_ESCAPE_BODY_LINE_START,
	FROM_ESCAPE_BODY_MATCH,
	FROM_ESCAPE_BODY_LINE
};

struct from_escape_istream {
	struct istream_private istream;
	enum from_escape_state state;
	// bytes of "From " matched and not yet passed on
	unsigned int match_len;
};

// Most bytes one input byte can give: the held "From" and its space after a '>'.
#define FROM_ESCAPE_MAX_OUTPUT (MBOX_SAVE_FROM_LEN + 1)

static void i_stream_from_escape_destroy(struct iostream_private *stream)
{
	struct istream_private *_stream = (struct istream_private *)stream;

	p_free(system_pool, _stream->w_buffer);
	i_stream_unref(&_stream->parent);
}

// Passes one input byte through the state machine into dest; the bytes written.
static size_t from_escape_byte(struct from_escape_istream *estream, unsigned char c,
			       unsigned char *dest)
{
	size_t n = 0;

	switch (estream->state) {
	case FROM_ESCAPE_HDR_LINE_START:
	case FROM_ESCAPE_HDR_LINE_CR:
		if (c == '\n')
			estream->state = FROM_ESCAPE_BODY_LINE_START;
		else if (c == '\r' && estream->state == FROM_ESCAPE_HDR_LINE_START)
			estream->state = FROM_ESCAPE_HDR_LINE_CR;
		else
			estream->state = FROM_ESCAPE_HDR_LINE;
		break;
	case FROM_ESCAPE_HDR_LINE:
		if (c == '\n')
			estream->state = FROM_ESCAPE_HDR_LINE_START;
		break;
	case FROM_ESCAPE_BODY_MATCH:
		if (c == (unsigned char)MBOX_SAVE_FROM[estream->match_len]) {
			if (++estream->match_len < MBOX_SAVE_FROM_LEN)
				return 0;
			// the extra '>' joins the line's '>' run: they are all alike
			dest[n++] = '>';
			memcpy(dest + n, MBOX_SAVE_FROM, MBOX_SAVE_FROM_LEN);
			estream->match_len = 0;
			estream->state = FROM_ESCAPE_BODY_LINE;
			return n + MBOX_SAVE_FROM_LEN;
		}
		memcpy(dest, MBOX_SAVE_FROM, estream->match_len);
		n = estream->match_len;
		estream->match_len = 0;
		estream->state = c == '\n' ? FROM_ESCAPE_BODY_LINE_START : FROM_ESCAPE_BODY_LINE;
		break;
	case FROM_ESCAPE_BODY_LINE_START:
		if (c == MBOX_SAVE_FROM[0]) {
			estream->match_len = 1;
			estream->state = FROM_ESCAPE_BODY_MATCH;
			return 0;
		}
		if (c != '>' && c != '\n')
			estream->state = FROM_ESCAPE_BODY_LINE;
		break;
	case FROM_ESCAPE_BODY_LINE:
		if (c == '\n')
			estream->state = FROM_ESCAPE_BODY_LINE_START;
		break;
	}
	dest[n++] = c;
	return n;
}

// Inside a line its bytes pass as they are, up to and with its LF; the bytes taken.
static size_t from_escape_line_rest(struct from_escape_istream *estream,
				    const unsigned char *src, size_t size, unsigned char *dest)
{
	const unsigned char *lf = (const unsigned char *)memchr(src, '\n', size);
	size_t n = lf == NULL ? size : (size_t)(lf - src) + 1;

	memcpy(dest, src, n);
	if (lf != NULL) {
		estream->state = estream->state == FROM_ESCAPE_HDR_LINE ?
			FROM_ESCAPE_HDR_LINE_START : FROM_ESCAPE_BODY_LINE_START;
	}
	return n;
}

static ssize_t i_stream_from_escape_read(struct istream_private *stream)
{
	struct from_escape_istream *estream = (struct from_escape_istream *)stream;
	struct istream *parent = stream->parent;
	const unsigned char *data;
	size_t size, i, avail, dest;
	ssize_t ret;

	do {
		(void)i_stream_get_data(parent, &size);
		if (size == 0) {
			ret = i_stream_read(parent);
			if (ret == -1 && parent->stream_errno == 0 && estream->match_len > 0) {
				// the input ended inside a held "From" prefix
				if (!i_stream_add_data(&stream->istream,
						       (const unsigned char *)MBOX_SAVE_FROM,
						       estream->match_len))
					return -2;
				ret = estream->match_len;
				estream->match_len = 0;
				estream->state = FROM_ESCAPE_BODY_LINE;
				return ret;
			}
			if (ret <= 0 && (ret != -2 || stream->skip == 0)) {
				stream->istream.stream_errno = parent->stream_errno;
				stream->istream.eof = parent->eof;
				return ret;
			}
			(void)i_stream_get_data(parent, &size);
		}
		if (!i_stream_get_buffer_space(stream, size + FROM_ESCAPE_MAX_OUTPUT, &avail) ||
		    avail < FROM_ESCAPE_MAX_OUTPUT)
			return -2;

		data = i_stream_get_data(parent, &size);
		dest = stream->pos;
		for (i = 0; i < size && dest + FROM_ESCAPE_MAX_OUTPUT <= stream->buffer_size;) {
			if (estream->state == FROM_ESCAPE_HDR_LINE ||
			    estream->state == FROM_ESCAPE_BODY_LINE) {
				size_t n = from_escape_line_rest(estream, data + i,
					I_MIN(size - i, stream->buffer_size - dest),
					stream->w_buffer + dest);
				i += n;
				dest += n;
			} else {
				dest += from_escape_byte(estream, data[i], stream->w_buffer + dest);
				i++;
			}
		}
		i_stream_skip(parent, i);
		// only held bytes were consumed: read on
	} while (dest == stream->pos);

	ret = dest - stream->pos;
	stream->pos = dest;
	return ret;
}

static void i_stream_from_escape_seek(struct istream_private *stream, uoff_t v_offset,
				      bool mark ATTR_UNUSED)
{
	if (v_offset < stream->istream.v_offset)
		i_panic("mbox From_ escape istream: seeking backwards unsupported");
	i_stream_seek_forward_by_reading(stream, v_offset);
}

// The message with its body lines that begin with ">*From " given one more '>'; the
// header (up to its empty line) passes unchanged.
static struct istream *i_stream_create_from_escape(struct istream *input)
{
	struct from_escape_istream *estream = i_new(struct from_escape_istream, 1);

	estream->istream.max_buffer_size = input->real_stream->max_buffer_size;
	estream->istream.iostream.destroy = i_stream_from_escape_destroy;
	estream->istream.iostream.set_max_buffer_size = i_stream_parent_set_max_buffer_size;
	estream->istream.read = i_stream_from_escape_read;
	estream->istream.seek = i_stream_from_escape_seek;
	estream->istream.stat = i_stream_parent_stat;
	estream->istream.istream.blocking = input->blocking;
	estream->istream.istream.seekable = false;

	i_stream_ref(input);
	return i_stream_create(&estream->istream, input, i_stream_get_fd(input));
}

/* Helpers */

static const char *mbox_save_eol(const struct mbox_save_context *ctx)
{
	return ctx->crlf ? "\r\n" : "\n";
}

static int mbox_save_write_error(struct mbox_save_context *ctx)
{
	if (ctx->output != NULL && ctx->output->stream_errno != 0)
		errno = ctx->output->stream_errno;
	ctx->failed = true;
	return mbox_set_syscall_error(ctx->mbox, "write()");
}

static int mbox_save_write(struct mbox_save_context *ctx, const void *data, size_t size)
{
	if (size == 0)
		return 0;
	if (o_stream_send(ctx->output, data, size) < 0)
		return mbox_save_write_error(ctx);
	ctx->last_char = ((const char *)data)[size - 1];
	return 0;
}

static int mbox_save_write_str(struct mbox_save_context *ctx, const char *str)
{
	return mbox_save_write(ctx, str, strlen(str));
}

// The host's canonical name, looked up once per process.
static const char *mbox_get_hostdomain(void)
{
	if (my_hostdomain[0] != '\0')
		return my_hostdomain;

	struct addrinfo hints, *res = NULL;
	const char *name = my_hostname;

	memset(&hints, 0, sizeof(hints));
	hints.ai_family = AF_UNSPEC;
	hints.ai_flags = AI_CANONNAME;
	if (getaddrinfo(my_hostname, NULL, &hints, &res) == 0 && res != NULL &&
	    res->ai_canonname != NULL && res->ai_canonname[0] != '\0')
		name = res->ai_canonname;
	(void)i_strocpy(my_hostdomain, name, sizeof(my_hostdomain));
	if (res != NULL)
		freeaddrinfo(res);
	return my_hostdomain;
}

// The letters of the table's flags that are set in flags, in table order.
static void mbox_save_append_flag_letters(string_t *str, const struct mbox_flag_type *table,
					  enum mail_flags flags)
{
	for (unsigned int i = 0; table[i].chr != 0; i++) {
		if ((flags & table[i].flag) != 0)
			str_append_c(str, table[i].chr);
	}
}

/* Allocation and beginning */

struct mail_save_context *mbox_save_alloc(struct mailbox_transaction_context *_t)
{
	struct mbox_transaction_context *t = (struct mbox_transaction_context *)_t;
	struct mbox_mailbox *mbox = (struct mbox_mailbox *)t->ictx.ibox;
	struct mbox_save_context *ctx;

	i_assert((t->ictx.flags & MAILBOX_TRANSACTION_FLAG_EXTERNAL) != 0);
	if (t->save_ctx != NULL)
		return &t->save_ctx->ctx;

	ctx = i_new(struct mbox_save_context, 1);
	ctx->ctx.transaction = _t;
	ctx->mbox = mbox;
	ctx->trans = t->ictx.trans;
	ctx->append_offset = (uoff_t)-1;
	ctx->mail_offset = (uoff_t)-1;
	ctx->eoh_offset = (uoff_t)-1;
	ctx->headers = str_new(default_pool, 512);
	ctx->crlf = (mbox->ibox.box.storage->flags & MAIL_STORAGE_FLAG_SAVE_CRLF) != 0;
	ctx->finished = true;
	t->save_ctx = ctx;
	return &ctx->ctx;
}

// From now on new messages get their UIDs at once, from the index header.
static int mbox_save_init_sync(struct mbox_save_context *ctx)
{
	struct mbox_transaction_context *t =
		(struct mbox_transaction_context *)ctx->ctx.transaction;
	struct mbox_mailbox *mbox = ctx->mbox;
	struct mail_index_view *view;
	const struct mail_index_header *hdr;

	if (mail_index_refresh(mbox->ibox.index) < 0) {
		mail_storage_set_index_error(&mbox->ibox);
		return -1;
	}
	view = mail_index_view_open(mbox->ibox.index);
	hdr = mail_index_get_header(view);
	ctx->next_uid = hdr->next_uid;
	ctx->first_saved_uid = hdr->next_uid;
	ctx->uid_validity = hdr->uid_validity;
	mail_index_view_close(&view);

	ctx->synced = true;
	t->mails_saved = true;
	return 0;
}

// Where the first message goes: the end of the file, after a line end of its own.
static int mbox_seek_to_end(struct mbox_save_context *ctx)
{
	struct mbox_mailbox *mbox = ctx->mbox;
	unsigned char tail[2];
	struct stat st;
	ssize_t ret;

	if (fstat(mbox->mbox_fd, &st) < 0)
		return mbox_set_syscall_error(mbox, "fstat()");
	ctx->orig_atime = st.st_atime;
	ctx->append_offset = st.st_size;
	if (st.st_size == 0)
		return 0;

	// the last two bytes tell whether the file ends in a line end, and which
	size_t tail_len = st.st_size >= 2 ? 2 : 1;
	if (lseek(mbox->mbox_fd, st.st_size - tail_len, SEEK_SET) < 0)
		return mbox_set_syscall_error(mbox, "lseek()");
	ret = read(mbox->mbox_fd, tail, tail_len);
	if (ret != (ssize_t)tail_len) {
		if (ret >= 0)
			errno = EIO;
		return mbox_set_syscall_error(mbox, "read()");
	}
	if (tail[tail_len - 1] == '\n') {
		ctx->sep_crlf = tail_len == 2 && tail[0] == '\r';
		return 0;
	}
	if (pwrite(mbox->mbox_fd, "\n", 1, st.st_size) != 1) {
		if (errno == 0)
			errno = EIO;
		ctx->failed = true;
		return mbox_set_syscall_error(mbox, "write()");
	}
	ctx->append_offset++;
	return 0;
}

// Creates the output at the end of the file.
static int mbox_save_open_output(struct mbox_save_context *ctx)
{
	struct mbox_mailbox *mbox = ctx->mbox;
	bool first = ctx->append_offset == (uoff_t)-1;
	time_t orig_atime = ctx->orig_atime;

	if (ctx->output != NULL)
		o_stream_destroy(&ctx->output);
	if (mbox->mbox_writeonly) {
		ctx->append_offset = 0;
		ctx->output = o_stream_create_fd(mbox->mbox_fd, 0, false);
	} else {
		if (mbox_seek_to_end(ctx) < 0) {
			if (first) {
				// nothing of the transaction was written
				ctx->append_offset = (uoff_t)-1;
			}
			return -1;
		}
		if (!first)
			ctx->orig_atime = orig_atime;
		ctx->output = o_stream_create_fd_file(mbox->mbox_fd, ctx->append_offset, false);
	}
	o_stream_cork(ctx->output);
	return 0;
}

// The first message of the transaction locks the file and prepares the output.
static int mbox_save_begin_transaction(struct mbox_save_context *ctx, bool want_uids)
{
	struct mbox_transaction_context *t =
		(struct mbox_transaction_context *)ctx->ctx.transaction;
	struct mbox_mailbox *mbox = ctx->mbox;
	bool first = ctx->append_offset == (uoff_t)-1;
	bool empty = false;
	int ret;

	if (first) {
		if (mbox->mbox_lock_type == F_RDLCK) {
			// a read lock can't be upgraded
			mail_storage_set_error(mbox->ibox.box.storage, MAIL_ERROR_NOTPOSSIBLE,
					       "Can't copy mails inside same mailbox");
			return -1;
		}
		if (mbox->mbox_lock_type == F_UNLCK) {
			if (mbox_lock(mbox, F_WRLCK, &t->mbox_lock_id) <= 0)
				return -1;
		}
		if (mbox->mbox_fd == -1 && mbox_file_open(mbox) < 0)
			return -1;
		ret = mbox_sync_has_changed_full(mbox, true, &empty);
		if (ret < 0)
			return -1;
		if (ret == 0 && !want_uids && mbox_save_init_sync(ctx) < 0)
			return -1;
	}

	bool resynced = false;
	if (!ctx->synced && (want_uids || empty)) {
		if (mbox_sync(mbox, (enum mbox_sync_flags)0) < 0 || mbox_save_init_sync(ctx) < 0)
			return -1;
		// the synchronisation may have moved what this transaction appended
		resynced = !first;
	}
	return first || resynced ? mbox_save_open_output(ctx) : 0;
}

// The driver's header block of the next message; when synced, its index record too,
// and the mail set to it is returned (else NULL).
static struct mail *mbox_save_append_headers(struct mbox_save_context *ctx)
{
	struct mbox_mailbox *mbox = ctx->mbox;
	enum mail_flags flags = ctx->ctx.flags & ~MAIL_RECENT;
	const char *eol = mbox_save_eol(ctx);
	string_t *str = ctx->headers;
	struct mail *dest_mail = NULL;

	str_truncate(str, 0);
	if (ctx->synced && ctx->next_uid > MAIL_INDEX_MAX_UID) {
		// no UID is left: the next synchronisation renumbers the mailbox under a new
		// UID validity and numbers this message too
		ctx->synced = false;
	}
	if (ctx->synced) {
		if (mbox->mbox_save_md5)
			ctx->mbox_md5_ctx = mbox_md5_init();
		if (ctx->output->offset == 0) {
			str_printfa(str, "X-IMAPbase: %u %010u%s", ctx->uid_validity,
				    ctx->next_uid, eol);
		}
		str_printfa(str, "X-UID: %u%s", ctx->next_uid, eol);

		mail_index_append(ctx->trans, ctx->next_uid, &ctx->seq);
		mail_index_update_flags(ctx->trans, ctx->seq, MODIFY_REPLACE, flags);
		if (ctx->ctx.keywords != NULL) {
			mail_index_update_keywords(ctx->trans, ctx->seq, MODIFY_REPLACE,
						   ctx->ctx.keywords);
		}
		uint64_t offset = ctx->output->offset == 0 ? 0 :
			ctx->output->offset - (ctx->sep_crlf ? 2 : 1);
		mail_index_update_ext(ctx->trans, ctx->seq, mbox->mbox_ext_idx, &offset, NULL);
		ctx->next_uid++;

		dest_mail = ctx->ctx.dest_mail;
		if (dest_mail == NULL) {
			if (ctx->mail == NULL)
				ctx->mail = mail_alloc(ctx->ctx.transaction,
						       (enum mail_fetch_field)0, NULL);
			dest_mail = ctx->mail;
		}
		mail_set_seq(dest_mail, ctx->seq);
	}

	str_append(str, "Status: ");
	mbox_save_append_flag_letters(str, mbox_status_flags, flags & MAIL_SEEN);
	str_append(str, eol);
	if ((flags & (MAIL_ANSWERED | MAIL_FLAGGED | MAIL_DELETED | MAIL_DRAFT)) != 0) {
		str_append(str, "X-Status: ");
		mbox_save_append_flag_letters(str, mbox_xstatus_flags, flags);
		str_append(str, eol);
	}

	str_append(str, "X-Keywords:");
	if (ctx->ctx.keywords != NULL) {
		const ARRAY_TYPE(const_string) *names = mail_index_get_keywords(mbox->ibox.index);
		unsigned int names_count = array_count(names);

		for (unsigned int i = 0; i < ctx->ctx.keywords->count; i++) {
			unsigned int idx = ctx->ctx.keywords->idx[i];

			i_assert(idx < names_count);
			str_append_c(str, ' ');
			str_append(str, *array_idx(names, idx));
		}
	}
	for (unsigned int i = 0; i < MBOX_SAVE_KEYWORDS_SPACE; i++)
		str_append_c(str, ' ');
	ctx->space_end_idx = str_len(str);
	str_append(str, eol);
	str_append(str, eol);
	return dest_mail;
}

static void save_header_callback(struct message_header_line *hdr, bool *matched,
				 void *context)
{
	struct mbox_save_context *ctx = (struct mbox_save_context *)context;

	if (hdr == NULL || hdr->eoh)
		return;
	if (strncmp(hdr->name, MBOX_SAVE_FROM, MBOX_SAVE_FROM_LEN) == 0) {
		// a From_ line inside the header would split the message
		*matched = true;
	} else if (strcasecmp(hdr->name, "X-Delivery-ID") == 0) {
		// only the id made for this delivery is kept
		*matched = true;
	} else if (!*matched && ctx->mbox_md5_ctx != NULL) {
		mbox_md5_continue(ctx->mbox_md5_ctx, hdr);
	}
}

// "X-Delivery-ID: " and a base64 digest of the time and random bytes.
static const char *mbox_save_make_delivery_id(struct mbox_save_context *ctx)
{
	unsigned char seed[16], digest[MD5_RESULTLEN];
	struct timeval now;
	string_t *str = t_str_new(64);

	if (gettimeofday(&now, NULL) < 0)
		i_fatal("gettimeofday() failed: %m");
	uint32_t secs = (uint32_t)now.tv_sec, usecs = (uint32_t)now.tv_usec;

	memcpy(seed, &secs, 4);
	memcpy(seed + 4, &usecs, 4);
	random_fill_weak(seed + 8, 8);
	md5_get_digest(seed, sizeof(seed), digest);

	str_append(str, "X-Delivery-ID: ");
	size_t value_pos = str_len(str);
	base64_encode(digest, sizeof(digest), str);

	if (ctx->mbox_md5_ctx != NULL) {
		struct message_header_line hdr;

		memset(&hdr, 0, sizeof(hdr));
		hdr.name = "X-Delivery-ID";
		hdr.name_len = strlen(hdr.name);
		hdr.value = hdr.full_value = str_data(str) + value_pos;
		hdr.value_len = hdr.full_value_len = str_len(str) - value_pos;
		hdr.middle = (const unsigned char *)": ";
		hdr.middle_len = 2;
		mbox_md5_continue(ctx->mbox_md5_ctx, &hdr);
	}
	str_append_c(str, '\n');
	return str_c(str);
}

// dest_mail: the mail whose cache the message fills, NULL for none.
static void mbox_save_init_input(struct mbox_save_context *ctx, struct istream *input,
				 struct mail *dest_mail)
{
	struct mail_storage *storage = ctx->mbox->ibox.box.storage;
	struct istream *filter, *chain;

	filter = i_stream_create_header_filter(input, HEADER_FILTER_EXCLUDE |
					       HEADER_FILTER_NO_CR |
					       HEADER_FILTER_ADD_MISSING_EOH,
					       mbox_hide_headers, mbox_hide_headers_count,
					       save_header_callback, ctx);
	if ((storage->flags & MAIL_STORAGE_FLAG_KEEP_HEADER_MD5) != 0) {
		i_free(ctx->x_delivery_id_header);
		ctx->x_delivery_id_header = i_strdup(mbox_save_make_delivery_id(ctx));

		struct istream *parts[3];
		parts[0] = i_stream_create_from_data(ctx->x_delivery_id_header,
						     strlen(ctx->x_delivery_id_header));
		parts[1] = filter;
		parts[2] = NULL;
		chain = i_stream_create_concat(parts);
		i_stream_unref(&parts[0]);
		i_stream_unref(&filter);
		filter = chain;
	}
	chain = ctx->crlf ? i_stream_create_crlf(filter) : i_stream_create_lf(filter);
	i_stream_unref(&filter);

	ctx->input = i_stream_create_from_escape(chain);
	i_stream_unref(&chain);

	if (dest_mail != NULL) {
		// the cache sees the message as it is stored
		chain = index_mail_cache_parse_init(dest_mail, ctx->input);
		i_stream_unref(&ctx->input);
		ctx->input = chain;
		ctx->cur_dest_mail = dest_mail;
	}
}

int mbox_save_begin(struct mail_save_context *_ctx, struct istream *input)
{
	struct mbox_save_context *ctx = (struct mbox_save_context *)_ctx;
	struct mbox_transaction_context *t =
		(struct mbox_transaction_context *)_ctx->transaction;
	struct mbox_mailbox *mbox = ctx->mbox;
	struct mail_storage *storage = mbox->ibox.box.storage;
	bool want_uids;
	int ret = 0;

	if (_ctx->received_date == (time_t)-1)
		_ctx->received_date = ioloop_time;
	ctx->failed = false;
	ctx->finished = false;
	ctx->seq = 0;
	ctx->cur_dest_mail = NULL;

	if (mbox->ibox.readonly || mbox->mbox_readonly) {
		mail_storage_set_error(storage, MAIL_ERROR_PERM, "Read-only mbox");
		ctx->failed = true;
		return -1;
	}

	want_uids = (t->ictx.flags & MAILBOX_TRANSACTION_FLAG_ASSIGN_UIDS) != 0 ||
		_ctx->dest_mail != NULL;
	if (mbox_save_begin_transaction(ctx, want_uids) < 0) {
		ctx->failed = true;
		return -1;
	}

	T_BEGIN {
		struct mail *dest_mail = mbox_save_append_headers(ctx);

		i_assert(mbox->mbox_lock_type == F_WRLCK);
		ctx->mail_offset = ctx->output->offset;
		ctx->eoh_offset = (uoff_t)-1;
		ctx->last_char = '\n';

		const char *sender = _ctx->from_envelope;
		if (sender == NULL) {
			struct mail_namespace *ns = storage->ns;
			const char *user = ns == NULL || ns->user->username == NULL ? "" :
				ns->user->username;
			sender = t_strconcat(user, "@", mbox_get_hostdomain(), NULL);
		}
		if (mbox_save_write_str(ctx, mbox_from_create(sender, _ctx->received_date)) < 0)
			ret = -1;
		else
			mbox_save_init_input(ctx, input, dest_mail);
	} T_END;
	return ret;
}

/* Copying the message */

static void mbox_save_cache_continue(struct mbox_save_context *ctx)
{
	// the cache parser reads the same bytes: it must keep up for the input to go on
	if (ctx->cur_dest_mail != NULL)
		index_mail_cache_parse_continue(ctx->cur_dest_mail);
}

// Reads more input: 1 there is more, 0 nothing yet, -1 at its end (the stream's errno
// tells whether it failed).
static int mbox_save_read(struct mbox_save_context *ctx)
{
	mbox_save_cache_continue(ctx);
	ssize_t ret = i_stream_read(ctx->input);
	return ret == -1 ? -1 : (ret == 0 ? 0 : 1);
}

// Writes header bytes up to the empty line (LF or CR LF) that ends the header, which is
// left out: 1 at the header's end, 0 when the input has nothing more yet, -1 on failure.
static int mbox_save_copy_header(struct mbox_save_context *ctx)
{
	const unsigned char *data;
	size_t size, i, line_start;
	bool need_more = false;
	int ret;

	for (;;) {
		data = i_stream_get_data(ctx->input, &size);
		if (size == 0 || need_more) {
			if ((ret = mbox_save_read(ctx)) == 0)
				return 0;
			if (ret < 0) {
				if (ctx->input->stream_errno != 0)
					return -1;
				// the end of input ends the header
				data = i_stream_get_data(ctx->input, &size);
				if (mbox_save_write(ctx, data, size) < 0)
					return -1;
				i_stream_skip(ctx->input, size);
				return 1;
			}
			need_more = false;
			continue;
		}

		// a CR held back at a line start is never written before its next byte,
		// so a line continues a written one only when the last byte wasn't LF
		bool continued = ctx->last_char != '\n';
		line_start = 0;
		for (i = 0; i < size; i++) {
			if (data[i] != '\n')
				continue;
			size_t len = i - line_start;
			if (!continued && (len == 0 || (len == 1 && data[line_start] == '\r'))) {
				if (mbox_save_write(ctx, data, line_start) < 0)
					return -1;
				i_stream_skip(ctx->input, i + 1);
				return 1;
			}
			line_start = i + 1;
			continued = false;
		}
		size_t n = size;
		if (!continued && size - line_start == 1 && data[line_start] == '\r') {
			// it may begin the empty line
			n = line_start;
			need_more = true;
		}
		if (mbox_save_write(ctx, data, n) < 0)
			return -1;
		i_stream_skip(ctx->input, n);
	}
}

// The header is written: the driver's headers and the blank line follow it.
static int mbox_save_finish_header(struct mbox_save_context *ctx)
{
	if (ctx->last_char != '\n' && mbox_save_write_str(ctx, mbox_save_eol(ctx)) < 0)
		return -1;

	if (ctx->mbox_md5_ctx != NULL) {
		unsigned char hdr_md5_sum[16];

		mbox_md5_finish(ctx->mbox_md5_ctx, hdr_md5_sum);
		ctx->mbox_md5_ctx = NULL;
		mail_index_update_ext(ctx->trans, ctx->seq, ctx->mbox->ibox.md5hdr_ext_idx,
				      hdr_md5_sum, NULL);
	}

	ctx->extra_hdr_offset = ctx->output->offset;
	if (mbox_save_write(ctx, str_data(ctx->headers), str_len(ctx->headers)) < 0)
		return -1;
	ctx->eoh_offset = ctx->output->offset;
	return 0;
}

// Writes the body as it arrives: 1 at its end, 0 when the input has nothing yet, -1.
static int mbox_save_copy_body(struct mbox_save_context *ctx)
{
	const unsigned char *data;
	size_t size;
	int ret;

	for (;;) {
		data = i_stream_get_data(ctx->input, &size);
		if (size > 0) {
			if (mbox_save_write(ctx, data, size) < 0)
				return -1;
			i_stream_skip(ctx->input, size);
		}
		if ((ret = mbox_save_read(ctx)) == 0)
			return 0;
		if (ret < 0) {
			if (ctx->input->stream_errno != 0)
				return -1;
			break;
		}
	}
	// the separator's line end must follow a line end of the body's own
	if (ctx->last_char != '\n' && mbox_save_write_str(ctx, mbox_save_eol(ctx)) < 0)
		return -1;
	return 1;
}

// A failure of the message's input (write failures are recorded where they happen).
static int mbox_save_input_error(struct mbox_save_context *ctx)
{
	if (!ctx->failed) {
		errno = ctx->input->stream_errno;
		mail_storage_set_critical(ctx->mbox->ibox.box.storage,
					  "mbox save: i_stream_read() failed: %m");
		ctx->failed = true;
	}
	return -1;
}

int mbox_save_continue(struct mail_save_context *_ctx)
{
	struct mbox_save_context *ctx = (struct mbox_save_context *)_ctx;
	int ret;

	if (ctx->failed)
		return -1;

	if (ctx->eoh_offset == (uoff_t)-1) {
		ret = mbox_save_copy_header(ctx);
		if (ret == 0)
			return 0;
		if (ret < 0)
			return mbox_save_input_error(ctx);
		if (mbox_save_finish_header(ctx) < 0)
			return -1;
	}
	if (mbox_save_copy_body(ctx) < 0)
		return mbox_save_input_error(ctx);
	return 0;
}

/* Finishing */

// Content-Length ends where the reserved spaces end; then the separator line end.
static int mbox_save_write_content_length(struct mbox_save_context *ctx)
{
	uoff_t end_offset = ctx->output->offset;
	const char *eol = mbox_save_eol(ctx);
	const char *str = t_strdup_printf("%sContent-Length: %llu", eol,
					  (unsigned long long)(end_offset - ctx->eoh_offset));
	size_t len = strlen(str);

	i_assert(len <= MBOX_SAVE_KEYWORDS_SPACE);
	if (o_stream_seek(ctx->output, ctx->extra_hdr_offset + ctx->space_end_idx - len) < 0) {
		errno = ctx->output->stream_errno;
		ctx->failed = true;
		return mbox_set_syscall_error(ctx->mbox, "o_stream_seek()");
	}
	if (o_stream_send(ctx->output, str, len) < 0)
		return mbox_save_write_error(ctx);
	if (o_stream_seek(ctx->output, end_offset) < 0) {
		errno = ctx->output->stream_errno;
		ctx->failed = true;
		return mbox_set_syscall_error(ctx->mbox, "o_stream_seek()");
	}
	if (mbox_save_write_str(ctx, eol) < 0)
		return -1;
	ctx->sep_crlf = ctx->crlf;
	return 0;
}

// Cuts the file back to offset. The output goes first: a write it retries when it is
// closed must not land after the cut.
static void mbox_save_cut_file(struct mbox_save_context *ctx, uoff_t offset)
{
	if (ctx->output != NULL) {
		(void)o_stream_flush(ctx->output);
		o_stream_destroy(&ctx->output);
	}
	if (ftruncate(ctx->mbox->mbox_fd, offset) < 0)
		(void)mbox_set_syscall_error(ctx->mbox, "ftruncate()");
}

// The failed message leaves the file and the index transaction.
static void mbox_save_truncate(struct mbox_save_context *ctx)
{
	if (ctx->seq != 0) {
		struct mbox_transaction_context *t =
			(struct mbox_transaction_context *)ctx->ctx.transaction;

		// the next message takes over the sequence: none of this one's cache data
		// may stay with it
		mail_index_expunge(ctx->trans, ctx->seq);
		mail_cache_transaction_rollback(&t->ictx.cache_trans);
		t->ictx.cache_trans = mail_cache_get_transaction(t->ictx.cache_view,
								 t->ictx.trans);
		ctx->next_uid--;
		ctx->seq = 0;
	}
	if (ctx->mail_offset == (uoff_t)-1)
		return;

	if (ctx->mbox->mbox_writeonly) {
		// what went into a FIFO can't be taken back
		ctx->mail_offset = (uoff_t)-1;
		return;
	}
	mbox_save_cut_file(ctx, ctx->mail_offset);
	ctx->output = o_stream_create_fd_file(ctx->mbox->mbox_fd, ctx->mail_offset, false);
	o_stream_cork(ctx->output);
	ctx->mail_offset = (uoff_t)-1;
}

static int mbox_save_finish_real(struct mbox_save_context *ctx)
{
	ctx->finished = true;
	if (!ctx->failed) {
		// whatever input is still there belongs to the message
		(void)mbox_save_continue(&ctx->ctx);
	}
	if (!ctx->failed && ctx->eoh_offset == (uoff_t)-1)
		(void)mbox_save_finish_header(ctx);
	if (!ctx->failed && ctx->last_char != '\n')
		(void)mbox_save_write_str(ctx, mbox_save_eol(ctx));
	if (!ctx->failed) {
		if (ctx->mbox->mbox_writeonly)
			(void)mbox_save_write_str(ctx, "\n");
		else
			(void)mbox_save_write_content_length(ctx);
	}
	if (!ctx->failed && o_stream_flush(ctx->output) < 0)
		(void)mbox_save_write_error(ctx);

	if (ctx->cur_dest_mail != NULL) {
		index_mail_cache_parse_deinit(ctx->cur_dest_mail, ctx->ctx.received_date,
					      !ctx->failed);
	}
	if (ctx->input != NULL)
		i_stream_unref(&ctx->input);
	if (ctx->mbox_md5_ctx != NULL) {
		unsigned char unused[16];

		mbox_md5_finish(ctx->mbox_md5_ctx, unused);
		ctx->mbox_md5_ctx = NULL;
	}

	if (ctx->failed)
		mbox_save_truncate(ctx);
	ctx->mail_offset = (uoff_t)-1;
	ctx->cur_dest_mail = NULL;
	return ctx->failed ? -1 : 0;
}

int mbox_save_finish(struct mail_save_context *_ctx)
{
	struct mbox_save_context *ctx = (struct mbox_save_context *)_ctx;
	int ret;

	T_BEGIN {
		ret = mbox_save_finish_real(ctx);
	} T_END;
	index_save_context_free(_ctx);
	return ret;
}

void mbox_save_cancel(struct mail_save_context *_ctx)
{
	struct mbox_save_context *ctx = (struct mbox_save_context *)_ctx;

	ctx->failed = true;
	(void)mbox_save_finish(_ctx);
}

/* Transaction end */

static void mbox_save_free(struct mbox_save_context *ctx)
{
	struct mbox_transaction_context *t =
		(struct mbox_transaction_context *)ctx->ctx.transaction;

	if (ctx->output != NULL)
		o_stream_destroy(&ctx->output);
	if (ctx->mail != NULL)
		mail_free(&ctx->mail);
	str_free(&ctx->headers);
	i_free(ctx->x_delivery_id_header);
	if (t->save_ctx == ctx)
		t->save_ctx = NULL;
	i_free(ctx);
}

int mbox_transaction_save_commit(struct mbox_save_context *ctx)
{
	struct mbox_transaction_context *t =
		(struct mbox_transaction_context *)ctx->ctx.transaction;
	struct mbox_mailbox *mbox = ctx->mbox;
	struct stat st;
	int ret = 0;

	i_assert(ctx->finished);

	if (ctx->append_offset == (uoff_t)-1 || mbox->mbox_fd == -1) {
		// nothing was written
		mbox_save_free(ctx);
		return 0;
	}

	bool have_stat = fstat(mbox->mbox_fd, &st) == 0;
	if (!have_stat)
		ret = mbox_set_syscall_error(mbox, "fstat()");

	if (ctx->synced) {
		if (t->ictx.saved_uid_validity != NULL)
			*t->ictx.saved_uid_validity = ctx->uid_validity;
		if (t->ictx.first_saved_uid != NULL)
			*t->ictx.first_saved_uid = ctx->first_saved_uid;
		mail_index_update_header(ctx->trans,
					 offsetof(struct mail_index_header, next_uid),
					 &ctx->next_uid, sizeof(ctx->next_uid), false);
		if (!mbox->mbox_sync_dirty && have_stat) {
			uint32_t sync_stamp = st.st_mtime;
			uint64_t sync_size = st.st_size;

			mail_index_update_header(ctx->trans,
						 offsetof(struct mail_index_header, sync_stamp),
						 &sync_stamp, sizeof(sync_stamp), true);
			mail_index_update_header(ctx->trans,
						 offsetof(struct mail_index_header, sync_size),
						 &sync_size, sizeof(sync_size), true);
		}
		if (t->ictx.last_saved_uid != NULL)
			*t->ictx.last_saved_uid = ctx->next_uid - 1;
	}

	if (have_stat && st.st_atime != ctx->orig_atime) {
		// new mail must still look unread to mail notifiers
		struct utimbuf buf;

		buf.actime = ctx->orig_atime;
		buf.modtime = st.st_mtime;
		if (utime(mbox->path, &buf) < 0)
			(void)mbox_set_syscall_error(mbox, "utime()");
	}

	// a delivery reported as done must be on disk, whether or not it was synced
	if (!mbox->mbox_writeonly && !mbox->ibox.fsync_disable &&
	    fdatasync(mbox->mbox_fd) < 0)
		ret = mbox_set_syscall_error(mbox, "fdatasync()");

	mbox_save_free(ctx);
	return ret;
}

void mbox_transaction_save_rollback(struct mbox_save_context *ctx)
{
	struct mbox_mailbox *mbox = ctx->mbox;

	if (!ctx->finished)
		mbox_save_cancel(&ctx->ctx);

	if (ctx->append_offset != (uoff_t)-1 && mbox->mbox_fd != -1) {
		i_assert(mbox->mbox_lock_type == F_WRLCK);
		if (!mbox->mbox_writeonly)
			mbox_save_cut_file(ctx, ctx->append_offset);
	}
	mbox_save_free(ctx);
}
