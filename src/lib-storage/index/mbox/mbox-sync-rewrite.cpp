// Writing changed message headers back into the mbox file under the exclusive lock: in
// place when the header fits its old room (trailing spaces of X-UID, X-Keywords and
// X-IMAPbase are the padding used up or added), otherwise by rewriting a run of messages
// from its last one backwards, moving data towards the end of the file so that nothing
// is overwritten before it was moved. Before anything moves, each header of the run is
// checked against the hash the scan took of it; each is then rebuilt from one read of the
// file as it is moved, so a run holds one header at a time. A run's bytes are placed
// through one buffer, read and written a megabyte at a time. Write failures are recorded
// on the storage and give -1; a header changed since the scan, or needing other room than
// the scan found, is a critical error.
#include "lib.h"
#include "array.h"
#include "str.h"
#include "istream.h"
#include "istream-limit.h"
#include "ostream.h"
#include "read-full.h"
#include "write-full.h"
#include "istream-raw-mbox.h"
#include "mbox-sync-private.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>

#define MBOX_SPACE_FILL_BLOCK 1024
// the most a run reads or writes with one call, and the size of each of its two buffers
#define MBOX_REWRITE_BUFFER_SIZE (1024 * 1024)

// A hash of a byte range fed in pieces, the same whichever way the range is cut: sixteen
// bytes at a time in two independent lanes, the rest kept for the next piece.
#define MBOX_HEADER_HASH_BLOCK 16

struct mbox_header_hash {
	uint64_t lane[2];
	unsigned char pending[MBOX_HEADER_HASH_BLOCK];
	unsigned int pending_len;
};

static uint64_t mbox_header_hash_mix(uint64_t lane, uint64_t word, uint64_t multiplier)
{
	lane = (lane ^ word) * multiplier;
	return lane ^ (lane >> 32);
}

static void mbox_header_hash_block(struct mbox_header_hash *h, const unsigned char *block)
{
	uint64_t words[2];

	memcpy(words, block, sizeof(words));
	h->lane[0] = mbox_header_hash_mix(h->lane[0], words[0], 0x9e3779b97f4a7c15ULL);
	h->lane[1] = mbox_header_hash_mix(h->lane[1], words[1], 0xc2b2ae3d27d4eb4fULL);
}

static void mbox_header_hash_update(struct mbox_header_hash *h, const unsigned char *data,
				    size_t size)
{
	if (h->pending_len > 0) {
		size_t n = I_MIN(size, MBOX_HEADER_HASH_BLOCK - h->pending_len);

		memcpy(h->pending + h->pending_len, data, n);
		h->pending_len += n;
		data += n;
		size -= n;
		if (h->pending_len < MBOX_HEADER_HASH_BLOCK)
			return;
		mbox_header_hash_block(h, h->pending);
		h->pending_len = 0;
	}
	for (; size >= MBOX_HEADER_HASH_BLOCK; data += MBOX_HEADER_HASH_BLOCK,
	     size -= MBOX_HEADER_HASH_BLOCK)
		mbox_header_hash_block(h, data);
	memcpy(h->pending, data, size);
	h->pending_len = size;
}

static uint64_t mbox_header_hash_finish(struct mbox_header_hash *h, uoff_t size)
{
	memset(h->pending + h->pending_len, 0, MBOX_HEADER_HASH_BLOCK - h->pending_len);
	mbox_header_hash_block(h, h->pending);
	uint64_t hash = mbox_header_hash_mix(h->lane[0], h->lane[1], 0x9e3779b97f4a7c15ULL);
	return mbox_header_hash_mix(hash, size, 0xc2b2ae3d27d4eb4fULL);
}

static void mbox_header_hash_consume(void *context, const unsigned char *data, size_t size)
{
	mbox_header_hash_update((struct mbox_header_hash *)context, data, size);
}

int mbox_sync_mail_hash_header(struct mbox_sync_context *sync_ctx,
			       struct mbox_sync_mail *mail, uoff_t hdr_offset,
			       uoff_t body_offset)
{
	struct mbox_header_hash h = {};
	uoff_t size = body_offset - mail->from_offset;

	i_assert(mail->from_offset < hdr_offset && hdr_offset <= body_offset &&
		 mail->offset == hdr_offset);
	if (body_offset - hdr_offset > (uint32_t)-1) {
		mbox_sync_set_critical(sync_ctx, "mbox %s: header of %llu bytes at offset %llu "
				       "is too large to rewrite", sync_ctx->mbox->path,
				       (unsigned long long)(body_offset - hdr_offset),
				       (unsigned long long)hdr_offset);
		return -1;
	}
	mail->hdr_size = (uint32_t)(body_offset - hdr_offset);
	if (mbox_sync_file_read(sync_ctx, mail->from_offset, size, mbox_header_hash_consume,
				&h) < 0)
		return -1;
	mail->hdr_hash = mbox_header_hash_finish(&h, size);
	return 0;
}

// whose trailing padding is taken first when a header shrinks its room
static const enum header_position space_positions[] = {
	MBOX_HDR_X_UID,
	MBOX_HDR_X_KEYWORDS,
	MBOX_HDR_X_IMAPBASE
};

static bool is_padding(unsigned char c)
{
	return c == ' ' || c == '\t';
}

// Removes up to size bytes of the spaces, tabs and CRs ending the value at pos; what is
// left of that run may become the padding. The bytes removed.
static size_t mbox_sync_header_remove_space(struct mbox_sync_mail_context *ctx, size_t pos,
					    size_t size)
{
	size_t end = mbox_sync_header_value_end(ctx->header, pos);
	const unsigned char *data = str_data(ctx->header);
	size_t start = end;

	while (start > pos && (is_padding(data[start - 1]) || data[start - 1] == '\r'))
		start--;
	size_t len = end - start;
	if (len == 0)
		return 0;

	if (len <= size) {
		mbox_sync_move_buffer(ctx, start, 0, len);
		return len;
	}
	mbox_sync_move_buffer(ctx, start, 0, size);
	if ((off_t)(len - size) > ctx->mail.space) {
		ctx->mail.offset = ctx->hdr_offset + start;
		ctx->mail.space = len - size;
	}
	return size;
}

void mbox_sync_headers_remove_space(struct mbox_sync_mail_context *ctx, size_t size)
{
	ctx->mail.offset = ctx->hdr_offset;
	ctx->mail.space = 0;

	for (unsigned int i = 0; i < N_ELEMENTS(space_positions) && size > 0; i++) {
		ssize_t pos = ctx->hdr_pos[space_positions[i]];

		if (pos != -1)
			size -= mbox_sync_header_remove_space(ctx, pos, size);
	}
}

void mbox_sync_headers_add_space(struct mbox_sync_mail_context *ctx, size_t size)
{
	ssize_t start_pos;

	i_assert(size < SSIZE_T_MAX);

	if (ctx->mail.pseudo)
		start_pos = ctx->hdr_pos[MBOX_HDR_X_IMAPBASE];
	else if (ctx->mail.space > 0) {
		// grow the padding there is rather than start another
		start_pos = ctx->mail.offset - ctx->hdr_offset;
	} else if (ctx->hdr_pos[MBOX_HDR_X_KEYWORDS] != -1)
		start_pos = ctx->hdr_pos[MBOX_HDR_X_KEYWORDS];
	else
		start_pos = ctx->hdr_pos[MBOX_HDR_X_UID];
	// a value may end the header without its LF (at the end of the file)
	i_assert(start_pos != -1 && (size_t)start_pos <= str_len(ctx->header));

	size_t end = mbox_sync_header_value_end(ctx->header, start_pos);
	const unsigned char *data = str_data(ctx->header);
	if (end > (size_t)start_pos && data[end - 1] == '\r')
		end--;
	size_t ws = end;
	while (ws > (size_t)start_pos && is_padding(data[ws - 1]))
		ws--;

	if (size > 0) {
		mbox_sync_move_buffer(ctx, end, size, 0);
		memset(buffer_get_space_unsafe(ctx->header, end, size), ' ', size);
	}
	ctx->mail.space = end + size - ws;
	ctx->mail.offset = ctx->mail.space > 0 ? ctx->hdr_offset + ws : ctx->hdr_offset;
}

void mbox_sync_first_mail_written(struct mbox_sync_mail_context *ctx, uoff_t hdr_offset)
{
	i_assert(ctx->last_uid_value_start_pos != 0);
	i_assert(ctx->hdr_pos[MBOX_HDR_X_IMAPBASE] != -1);

	ctx->sync_ctx->base_uid_last_offset = hdr_offset + ctx->hdr_pos[MBOX_HDR_X_IMAPBASE] +
		ctx->last_uid_value_start_pos;
	if (ctx->imapbase_updated)
		ctx->sync_ctx->base_uid_last = ctx->last_uid_updated_value;
}

// The file's first message keeps its uid-last updatable in place, when it has one.
static void mbox_sync_first_mail_update(struct mbox_sync_mail_context *ctx, uoff_t hdr_offset)
{
	if (ctx->imapbase_updated || ctx->last_uid_value_start_pos != 0)
		mbox_sync_first_mail_written(ctx, hdr_offset);
}

int mbox_sync_try_rewrite(struct mbox_sync_mail_context *ctx, off_t move_diff)
{
	struct mbox_sync_context *sync_ctx = ctx->sync_ctx;
	size_t old_hdr_size, new_hdr_size;

	i_assert(sync_ctx->mbox->mbox_lock_type == F_WRLCK);

	old_hdr_size = ctx->body_offset - ctx->hdr_offset;
	new_hdr_size = str_len(ctx->header);

	if (new_hdr_size > old_hdr_size) {
		mbox_sync_headers_remove_space(ctx, new_hdr_size - old_hdr_size);
		new_hdr_size = str_len(ctx->header);
	}
	if (new_hdr_size > old_hdr_size) {
		size_t need = new_hdr_size - old_hdr_size;

		if (move_diff >= 0 || (uoff_t)-move_diff < need) {
			ctx->mail.space = -(off_t)need;
			return 0;
		}
		// grows into the expunged space before it
		i_assert(sync_ctx->expunged_space >= need);
		sync_ctx->expunged_space -= need;
	} else {
		mbox_sync_headers_add_space(ctx, old_hdr_size - new_hdr_size);
	}
	i_assert(ctx->mail.space >= 0);

	if (ctx->header_first_change == (size_t)-1 && move_diff == 0)
		return 1;

	size_t first = 0, last = str_len(ctx->header);
	if (move_diff == 0) {
		first = ctx->header_first_change;
		if (ctx->header_last_change != (size_t)-1 && ctx->header_last_change < last)
			last = ctx->header_last_change;
	}
	i_assert(first <= last);

	if (pwrite_full(sync_ctx->write_fd, str_data(ctx->header) + first, last - first,
			ctx->hdr_offset + move_diff + first) < 0)
		return mbox_set_syscall_error(sync_ctx->mbox, "pwrite_full()");
	// the file now holds the driver's headers
	ctx->mail.plain_header = false;

	if (sync_ctx->dest_first_mail)
		mbox_sync_first_mail_update(ctx, ctx->hdr_offset + move_diff);
	mbox_sync_file_updated(sync_ctx, false);
	return 1;
}

// mbox_move() without the refresh of the driver's record of the file, which the caller
// makes after its writes.
static int mbox_move_data(struct mbox_sync_context *sync_ctx, uoff_t dest, uoff_t source,
			  uoff_t size)
{
	struct istream *input;
	struct ostream *output;
	off_t ret;

	i_assert(size < (uoff_t)std::numeric_limits<off_t>::max());

	if (size == 0 || source == dest)
		return 0;

	i_stream_sync(sync_ctx->input);

	output = o_stream_create_fd_file(sync_ctx->write_fd, 0, false);
	if (o_stream_seek(output, dest) < 0) {
		errno = output->stream_errno;
		(void)mbox_set_syscall_error(sync_ctx->mbox, "o_stream_seek()");
		o_stream_unref(&output);
		return -1;
	}

	i_stream_seek(sync_ctx->file_input, source);
	input = i_stream_create_limit(sync_ctx->file_input, size);
	ret = o_stream_send_istream(output, input);
	if (ret < 0) {
		errno = output->stream_errno != 0 ? output->stream_errno : input->stream_errno;
		(void)mbox_set_syscall_error(sync_ctx->mbox, "o_stream_send_istream()");
	} else if ((uoff_t)ret != size) {
		mbox_sync_set_critical(sync_ctx,
			"mbox_move(%llu, %llu, %llu) moved only %llu bytes in mbox file %s",
			(unsigned long long)dest, (unsigned long long)source,
			(unsigned long long)size, (unsigned long long)ret, sync_ctx->mbox->path);
		ret = -1;
	} else {
		ret = 0;
	}
	i_stream_unref(&input);
	if (ret == 0 && o_stream_flush(output) < 0) {
		errno = output->stream_errno;
		(void)mbox_set_syscall_error(sync_ctx->mbox, "o_stream_send_istream()");
		ret = -1;
	}
	o_stream_unref(&output);
	return (int)ret;
}

int mbox_move(struct mbox_sync_context *sync_ctx, uoff_t dest, uoff_t source, uoff_t size)
{
	if (size == 0 || source == dest)
		return 0;

	int ret = mbox_move_data(sync_ctx, dest, source, size);
	mbox_sync_file_updated(sync_ctx, false);
	return ret;
}

struct mbox_rewrite_run {
	struct mbox_sync_context *sync_ctx;
	struct mbox_sync_mail *mails;
	unsigned int count;
	uint32_t first_seq;
	// the leading expunged records' sizes, the first kept record's index
	uoff_t expunged_space;
	unsigned int first_kept;
	// the run begins at the file's start: its first kept record becomes the first
	// message
	bool first_mail;
	// each kept record's share of the extra space
	uoff_t padding_per_mail;
	// the run's last message as the loop parsed it, or NULL
	struct mbox_sync_mail_context *mail_ctx;
	// the header of the record being moved, rebuilt from the file's bytes in
	// hdr_data; keywords found in it go to keyword_pool
	struct mbox_sync_mail_context ctx;
	buffer_t *hdr_data;
	pool_t keyword_pool;

	// The run places its bytes from its end backwards, each piece right before the
	// last one: they gather at the end of out, out[out_pos..] going to the file at
	// out_offset, and leave in one write once out is full or a piece does not join
	// them. Read bytes come from in, the file from in_offset as one read found it,
	// never before the run's start nor past its end. Data moves towards the end of
	// the file, so a write lands only where nothing is left to read.
	unsigned char *out, *in;
	size_t out_pos, in_size;
	uoff_t out_offset, in_offset, start_offset, end_offset;
};

static int mbox_rewrite_flush(struct mbox_rewrite_run *run)
{
	struct mbox_sync_context *sync_ctx = run->sync_ctx;
	size_t size = MBOX_REWRITE_BUFFER_SIZE - run->out_pos;

	if (size == 0)
		return 0;
	run->out_pos = MBOX_REWRITE_BUFFER_SIZE;
	if (pwrite_full(sync_ctx->write_fd, run->out + MBOX_REWRITE_BUFFER_SIZE - size, size,
			(off_t)run->out_offset) < 0)
		return mbox_set_syscall_error(sync_ctx->mbox, "pwrite_full()");
	return 0;
}

// The file's size bytes at offset, from the last read when it holds them, else from a
// read of up to the buffer's size that reaches towards end_hint: the same offset and
// size for a run read backwards, the run's end for one read forwards.
static const unsigned char *mbox_rewrite_get(struct mbox_rewrite_run *run, uoff_t offset,
					     size_t size, uoff_t end_hint)
{
	struct mbox_sync_context *sync_ctx = run->sync_ctx;

	i_assert(size <= MBOX_REWRITE_BUFFER_SIZE && offset >= run->start_offset);
	if (offset < run->in_offset || offset + size > run->in_offset + run->in_size) {
		uoff_t end = I_MAX(offset + size,
				   I_MIN(end_hint, offset + MBOX_REWRITE_BUFFER_SIZE));
		uoff_t start = end - run->start_offset > MBOX_REWRITE_BUFFER_SIZE ?
			end - MBOX_REWRITE_BUFFER_SIZE : run->start_offset;

		if (run->in == NULL)
			run->in = i_new(unsigned char, MBOX_REWRITE_BUFFER_SIZE);
		run->in_size = 0;
		int ret = pread_full(sync_ctx->write_fd, run->in, end - start, (off_t)start);
		if (ret < 0) {
			(void)mbox_set_syscall_error(sync_ctx->mbox, "pread_full()");
			return NULL;
		}
		if (ret == 0) {
			(void)mbox_sync_file_update_ext_modified(sync_ctx);
			mbox_sync_set_critical(sync_ctx,
				"mbox file %s ended before offset %llu while rewriting it",
				sync_ctx->mbox->path, (unsigned long long)end);
			return NULL;
		}
		run->in_offset = start;
		run->in_size = end - start;
	}
	return run->in + (offset - run->in_offset);
}

// The file's bytes from offset to end, reading towards end_hint: appended to dest, or
// when dest is NULL fed to hash. 0 or -1.
static int mbox_rewrite_read_range(struct mbox_rewrite_run *run, uoff_t offset, uoff_t end,
				   uoff_t end_hint, buffer_t *dest,
				   struct mbox_header_hash *hash)
{
	while (offset < end) {
		size_t n = end - offset < MBOX_REWRITE_BUFFER_SIZE ? (size_t)(end - offset) :
			MBOX_REWRITE_BUFFER_SIZE;
		const unsigned char *data = mbox_rewrite_get(run, offset, n, end_hint);

		if (data == NULL)
			return -1;
		if (dest != NULL)
			buffer_append(dest, data, n);
		else
			mbox_header_hash_update(hash, data, n);
		offset += n;
	}
	return 0;
}

// Places size bytes at dest, right before the bytes placed last when they join them: from
// data, or when data is NULL from the file at source.
static int mbox_rewrite_put(struct mbox_rewrite_run *run, uoff_t dest, const void *data,
			    uoff_t source, uoff_t size)
{
	if (size == 0)
		return 0;
	if (run->out == NULL) {
		run->out = i_new(unsigned char, MBOX_REWRITE_BUFFER_SIZE);
		run->out_pos = MBOX_REWRITE_BUFFER_SIZE;
	}
	if (run->out_pos < MBOX_REWRITE_BUFFER_SIZE && dest + size != run->out_offset &&
	    mbox_rewrite_flush(run) < 0)
		return -1;
	while (size > 0) {
		if (run->out_pos == 0 && mbox_rewrite_flush(run) < 0)
			return -1;
		size_t n = size < run->out_pos ? (size_t)size : run->out_pos;

		size -= n;
		run->out_pos -= n;
		unsigned char *p = run->out + run->out_pos;
		if (data != NULL) {
			memcpy(p, (const unsigned char *)data + size, n);
		} else {
			const unsigned char *in = mbox_rewrite_get(run, source + size, n,
								   source + size + n);
			if (in == NULL)
				return -1;
			memcpy(p, in, n);
		}
		run->out_offset = dest + size;
	}
	return 0;
}

// mbox_move_data() within a run: a move towards the start of the file (into leading
// expunged space) comes after everything placed before it.
static int mbox_rewrite_move_data(struct mbox_rewrite_run *run, uoff_t dest, uoff_t source,
				  uoff_t size)
{
	if (size == 0 || dest == source)
		return 0;
	if (dest > source)
		return mbox_rewrite_put(run, dest, NULL, source, size);
	if (mbox_rewrite_flush(run) < 0)
		return -1;
	run->in_size = 0;
	return mbox_move_data(run->sync_ctx, dest, source, size);
}

// Places size spaces at offset.
static int mbox_rewrite_fill_space(struct mbox_rewrite_run *run, uoff_t offset, uoff_t size)
{
	unsigned char space[MBOX_SPACE_FILL_BLOCK];

	memset(space, ' ', sizeof(space));
	while (size > 0) {
		size_t n = size < sizeof(space) ? (size_t)size : sizeof(space);

		size -= n;
		if (mbox_rewrite_put(run, offset + size, space, 0, n) < 0)
			return -1;
	}
	return 0;
}

static bool mbox_rewrite_has_mail_ctx(const struct mbox_rewrite_run *run, unsigned int idx)
{
	return idx == run->count - 1 && run->mail_ctx != NULL;
}

// Whether record idx's header is read again from the file to be rebuilt.
static bool mbox_rewrite_reads_header(const struct mbox_rewrite_run *run, unsigned int idx)
{
	return !run->mails[idx].expunged && run->mails[idx].space <= 0 &&
		!mbox_rewrite_has_mail_ctx(run, idx);
}

static void mbox_rewrite_header_changed(struct mbox_rewrite_run *run, unsigned int idx)
{
	struct mbox_sync_context *sync_ctx = run->sync_ctx;

	(void)mbox_sync_file_update_ext_modified(sync_ctx);
	mbox_sync_set_critical(sync_ctx, "mbox %s: seq=%u uid=%u header changed while rewriting",
			       sync_ctx->mbox->path, run->first_seq + idx, run->mails[idx].uid);
}

// Checks, reading the file forwards, that the headers of the records first..last-1 are
// as the scan read them. 0 or -1.
static int mbox_rewrite_check_headers(struct mbox_rewrite_run *run, unsigned int first,
				      unsigned int last)
{
	for (unsigned int idx = first; idx < last; idx++) {
		const struct mbox_sync_mail *mail = &run->mails[idx];
		struct mbox_header_hash hash = {};

		if (!mbox_rewrite_reads_header(run, idx))
			continue;
		uoff_t body_offset = mail->offset + mail->hdr_size;

		if (mbox_rewrite_read_range(run, mail->from_offset, body_offset,
					    run->end_offset, NULL, &hash) < 0)
			return -1;
		if (mbox_header_hash_finish(&hash, body_offset - mail->from_offset) !=
		    mail->hdr_hash) {
			mbox_rewrite_header_changed(run, idx);
			return -1;
		}
	}
	return 0;
}

// Parses the header of record idx again from the file, as the scan saw it, and applies
// the record; the read reaches towards end_hint, where the data to move ends.
static int mbox_rewrite_reparse(struct mbox_rewrite_run *run, unsigned int idx,
				uoff_t end_hint)
{
	struct mbox_sync_context *sync_ctx = run->sync_ctx;
	struct mbox_sync_mail *mail = &run->mails[idx];
	struct mbox_sync_mail_context *ctx = &run->ctx;

	uoff_t hdr_offset = mail->offset, body_offset = hdr_offset + mail->hdr_size;

	buffer_set_used_size(run->hdr_data, 0);
	if (mbox_rewrite_read_range(run, hdr_offset, body_offset, end_hint, run->hdr_data,
				    NULL) < 0)
		return -1;

	string_t *header = ctx->header;
	*ctx = {};
	ctx->sync_ctx = sync_ctx;
	ctx->seq = run->first_seq + idx;
	ctx->header = header;
	ctx->no_hdr_md5 = true;
	ctx->mail.from_offset = mail->from_offset;
	ctx->mail.offset = hdr_offset;
	ctx->mail.body_size = mail->body_size;

	// only an X-UID of the record's UID parses as valid, and the first message is
	// rebuilt as such
	bool orig_dest_first_mail = sync_ctx->dest_first_mail;
	uint32_t next_uid = sync_ctx->next_uid;
	pool_t keyword_pool = sync_ctx->mail_keyword_pool;
	sync_ctx->prev_msg_uid = mail->uid == 0 ? 0 : mail->uid - 1;
	sync_ctx->next_uid = mail->uid;
	sync_ctx->dest_first_mail = idx == run->first_kept && run->first_mail;
	p_clear(run->keyword_pool);
	sync_ctx->mail_keyword_pool = run->keyword_pool;

	if (mail->plain_header && !sync_ctx->dest_first_mail) {
		ctx->mail.plain_header = true;
		ctx->mail.eoh_size = mail->eoh_size;
		mbox_sync_parse_plain_header(ctx, (const unsigned char *)run->hdr_data->data,
					     run->hdr_data->used);
	} else {
		struct istream *input = i_stream_create_from_data(run->hdr_data->data,
								  run->hdr_data->used);
		mbox_sync_parse_next_mail(input, ctx);
		i_stream_unref(&input);
	}
	sync_ctx->next_uid = next_uid;
	sync_ctx->mail_keyword_pool = keyword_pool;

	int ret = 0;
	if (ctx->body_offset != body_offset) {
		mbox_rewrite_header_changed(run, idx);
		ret = -1;
	} else if (ctx->mail.pseudo != mail->pseudo) {
		(void)mbox_sync_file_update_ext_modified(sync_ctx);
		mbox_sync_set_critical(sync_ctx,
			"mbox %s: seq=%u uid=%u pseudo message changed while rewriting",
			sync_ctx->mbox->path, ctx->seq, mail->uid);
		ret = -1;
	} else if (mail->space < 0) {
		mbox_sync_headers_remove_space(ctx, (size_t)-1);
		mbox_sync_update_header_from(ctx, mail);
	} else if (ctx->have_eoh) {
		str_append_c(ctx->header, '\n');
	}
	sync_ctx->dest_first_mail = orig_dest_first_mail;
	return ret;
}

// The header record idx gets, checked against what the scan found it needs; NULL on
// failure.
static struct mbox_sync_mail_context *
mbox_rewrite_read_header(struct mbox_rewrite_run *run, unsigned int idx, uoff_t end_hint)
{
	struct mbox_sync_context *sync_ctx = run->sync_ctx;
	struct mbox_sync_mail *mail = &run->mails[idx];
	struct mbox_sync_mail_context *ctx;

	if (mbox_rewrite_has_mail_ctx(run, idx)) {
		ctx = run->mail_ctx;
		if (ctx->mail.space < 0)
			ctx->mail.space = 0;
	} else {
		if (mbox_rewrite_reparse(run, idx, end_hint) < 0)
			return NULL;
		ctx = &run->ctx;
	}

	off_t need = (off_t)str_len(ctx->header) - (off_t)(ctx->body_offset - ctx->hdr_offset);
	if (mail->space < 0 && need != -mail->space) {
		(void)mbox_sync_file_update_ext_modified(sync_ctx);
		mbox_sync_set_critical(sync_ctx,
			"mbox %s: seq=%u uid=%u uid_broken=%d originally needed %llu bytes, now needs %u bytes",
			sync_ctx->mbox->path, run->first_seq + idx, mail->uid, mail->uid_broken ? 1 : 0,
			(unsigned long long)-mail->space, (unsigned int)need);
		return NULL;
	}
	return ctx;
}

// Writes the header of record idx with share bytes of padding, with its body, move_diff
// bytes further; move_diff then drops by what the header grew.
static int mbox_rewrite_record(struct mbox_rewrite_run *run, unsigned int idx, uoff_t share,
			       uoff_t end_offset, off_t *move_diff)
{
	struct mbox_sync_mail *mail = &run->mails[idx];
	bool first_mail = idx == run->first_kept && run->first_mail;
	uoff_t from_offset = mail->from_offset;
	struct mbox_sync_mail_context *ctx = mbox_rewrite_read_header(run, idx, end_offset);

	if (ctx == NULL)
		return -1;
	off_t old_hdr_size = ctx->body_offset - ctx->hdr_offset;
	if (idx == run->first_kept && run->expunged_space > 0) {
		// nothing before it moves its From_ line back into the expunged space; as
		// the file's first message it loses the line end before its "From "
		from_offset = run->mails[0].from_offset + run->expunged_space;
		i_assert(from_offset >= mail->from_offset);
		if (mbox_rewrite_move_data(run, from_offset - run->expunged_space, from_offset,
					   ctx->hdr_offset - from_offset) < 0)
			return -1;
	}

	if (ctx->mail.space > (off_t)share)
		mbox_sync_headers_remove_space(ctx, ctx->mail.space - share);
	else if (ctx->mail.space < (off_t)share)
		mbox_sync_headers_add_space(ctx, share - ctx->mail.space);

	uoff_t body_offset = ctx->body_offset;
	size_t hdr_size = str_len(ctx->header);
	off_t dest = (off_t)body_offset + *move_diff - (off_t)hdr_size;

	i_assert(dest >= 0);
	i_assert(dest >= (off_t)from_offset - (off_t)run->expunged_space);
	if (mbox_rewrite_move_data(run, body_offset + *move_diff, body_offset,
				   end_offset - body_offset) < 0 ||
	    mbox_rewrite_put(run, dest, str_data(ctx->header), 0, hdr_size) < 0)
		return -1;

	if (first_mail)
		mbox_sync_first_mail_update(ctx, dest);
	mail->offset = ctx->mail.space > 0 ? ctx->mail.offset - ctx->hdr_offset + dest :
		(uoff_t)dest;
	mail->space = ctx->mail.space;
	mail->from_offset = from_offset;
	*move_diff -= (off_t)hdr_size - old_hdr_size;
	return 0;
}

// Places record idx, whose data ends at *end_offset, *move_diff bytes further; both then
// describe the data before it. 0 or -1.
static int mbox_rewrite_move(struct mbox_rewrite_run *run, unsigned int idx,
			     uoff_t *end_offset, off_t *move_diff)
{
	struct mbox_sync_mail *mail = &run->mails[idx];
	uoff_t next_end_offset = mail->offset;

	if (mail->expunged || mail->space > 0) {
		// move what follows its padding, and keep a share of the space
		uoff_t offset = mail->offset + mail->space;

		if (mbox_rewrite_move_data(run, offset + *move_diff, offset,
					   *end_offset - offset) < 0)
			return -1;
		*move_diff += mail->space;
		if (!mail->expunged) {
			*move_diff -= run->padding_per_mail;
			mail->space = run->padding_per_mail;
			if (mbox_rewrite_fill_space(run, mail->offset + *move_diff,
						    run->padding_per_mail) < 0)
				return -1;
		}
		mail->offset += *move_diff;
	} else {
		uoff_t share = idx != run->first_kept ? run->padding_per_mail :
			(uoff_t)(*move_diff + (off_t)run->expunged_space + mail->space);

		i_assert(idx != run->first_kept ||
			 *move_diff + (off_t)run->expunged_space + mail->space >= 0);
		if (mbox_rewrite_record(run, idx, share, *end_offset, move_diff) < 0)
			return -1;
	}
	i_assert(*move_diff >= 0 || idx == run->first_kept);
	mail->from_offset += *move_diff;
	*end_offset = next_end_offset;
	return 0;
}

int mbox_sync_rewrite(struct mbox_sync_context *sync_ctx,
		      struct mbox_sync_mail_context *mail_ctx, uoff_t end_offset,
		      off_t move_diff, uoff_t extra_space, uint32_t first_seq,
		      uint32_t last_seq)
{
	struct mbox_rewrite_run run;
	uint32_t orig_prev_msg_uid = sync_ctx->prev_msg_uid;
	int ret = 0;

	i_assert(extra_space < (uoff_t)std::numeric_limits<off_t>::max());
	i_assert(sync_ctx->mbox->mbox_lock_type == F_WRLCK);

	run = {};
	run.sync_ctx = sync_ctx;
	run.first_seq = first_seq;
	run.mail_ctx = mail_ctx;
	run.mails = array_get_modifiable(&sync_ctx->mails, &run.count);
	i_assert(run.count == last_seq - first_seq + 1);

	uoff_t start_offset = run.mails[0].from_offset;
	run.start_offset = start_offset;
	run.end_offset = end_offset;
	run.padding_per_mail = extra_space / run.count;

	// the space of leading expunged messages goes to the first one kept
	for (run.first_kept = 0; run.mails[run.first_kept].expunged; run.first_kept++) {
		i_assert(run.first_kept + 1 < run.count);
		run.expunged_space += run.mails[run.first_kept].space;
	}
	i_assert(run.mails[run.first_kept].space < 0);
	run.first_mail = start_offset == 0;
	run.ctx.header = str_new(default_pool, 512);
	run.hdr_data = buffer_create_dynamic(default_pool, 1024);
	run.keyword_pool = pool_alloconly_create("mbox rewrite keywords", 256);

	// every header is checked before anything moves, so that a file that changed
	// under the run is left as it was; the data is then moved from the last record
	// back, each header rebuilt as its record is reached
	ret = mbox_rewrite_check_headers(&run, run.first_kept, run.count);
	for (unsigned int idx = run.count; idx > run.first_kept && ret == 0;)
		ret = mbox_rewrite_move(&run, --idx, &end_offset, &move_diff);
	if (ret == 0)
		ret = mbox_rewrite_flush(&run);

	if (ret == 0) {
		i_assert(run.mails[run.first_kept].from_offset == start_offset);
		i_assert(move_diff + (off_t)run.expunged_space >= 0);
	}
	str_free(&run.ctx.header);
	buffer_free(&run.hdr_data);
	pool_unref(&run.keyword_pool);
	i_free(run.out);
	i_free(run.in);
	mbox_sync_file_updated(sync_ctx, false);
	sync_ctx->prev_msg_uid = orig_prev_msg_uid;
	return ret;
}
