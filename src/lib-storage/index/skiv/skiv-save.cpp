// Saving into a skiv mailbox: every message is written into a new file under a
// temporary name (file header, a message header written once the message is complete,
// the body with LF line ends and the metadata block) and fdatasync'ed; the commit takes
// the mail index synchronisation, gives the messages their UIDs, renames the files to
// "u." + UID and, after the index commit, syncs the directory. A message may also go
// into an existing empty multi-message file, whose headers and A field are then written
// at commit. A failed save truncates its file back; a failed or rolled-back commit
// removes the transaction's new files and leaves existing files as they were.
#include "lib.h"
#include "ioloop.h"
#include "array.h"
#include "str.h"
#include "istream.h"
#include "istream-crlf.h"
#include "ostream.h"
#include "write-full.h"
#include "fdatasync-path.h"
#include "index-mail.h"
#include "skiv-file.h"
#include "skiv-index.h"
#include "skiv-sync.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

struct skiv_save_mail {
	struct skiv_file *file;
	uint32_t seq, uid;
	uint32_t append_offset;
	uoff_t message_size;
};

struct skiv_save_context {
	struct mail_save_context ctx;

	struct skiv_mailbox *mbox;
	struct mail_index_transaction *trans;
	struct skiv_index_append_context *append_ctx;
	struct skiv_sync_context *sync_ctx;

	uint32_t seq;
	struct istream *input;
	// filled when the caller gives no destination mail
	struct mail *mail;
	// the mail whose cache the input's parser fills
	struct mail *cur_dest_mail;
	string_t *cur_keywords;

	struct skiv_file *cur_file;
	struct ostream *cur_output;
	ARRAY(struct skiv_save_mail) mails;

	bool failed:1;
	bool finished:1;
};

struct mail_save_context *skiv_save_alloc(struct mailbox_transaction_context *_t)
{
	struct skiv_transaction_context *t = (struct skiv_transaction_context *)_t;
	struct skiv_mailbox *mbox = (struct skiv_mailbox *)t->ictx.ibox;
	struct skiv_save_context *ctx;

	i_assert((t->ictx.flags & MAILBOX_TRANSACTION_FLAG_EXTERNAL) != 0);
	if (t->save_ctx != NULL)
		return &t->save_ctx->ctx;

	ctx = i_new(struct skiv_save_context, 1);
	ctx->ctx.transaction = _t;
	ctx->mbox = mbox;
	ctx->trans = t->ictx.trans;
	ctx->append_ctx = skiv_index_append_begin(mbox->skiv_index);
	ctx->cur_keywords = str_new(default_pool, 128);
	array_create(&ctx->mails, default_pool, 32);
	ctx->finished = true;
	t->save_ctx = ctx;
	return &ctx->ctx;
}

static void skiv_save_set_write_error(struct skiv_save_context *ctx, const char *func)
{
	struct mail_storage *storage = &ctx->mbox->storage->storage;

	if (!mail_storage_set_error_from_errno(storage))
		mail_storage_set_critical(storage, "%s(%s) failed: %m", func,
					  skiv_file_get_path(ctx->cur_file));
	ctx->failed = true;
}

int skiv_save_begin(struct mail_save_context *_ctx, struct istream *input)
{
	struct skiv_save_context *ctx = (struct skiv_save_context *)_ctx;
	struct skiv_transaction_context *t =
		(struct skiv_transaction_context *)_ctx->transaction;
	struct skiv_save_mail *save_mail;
	struct mail *dest_mail;
	const struct stat *st;
	unsigned char zeros[SKIV_MESSAGE_HEADER_SIZE];
	uoff_t mail_size;

	i_assert(ctx->finished);
	ctx->finished = false;
	ctx->failed = false;
	ctx->cur_dest_mail = NULL;

	st = i_stream_stat(input, false);
	mail_size = st == NULL || st->st_size < 0 ? 0 : (uoff_t)st->st_size;
	if (skiv_index_append_next(ctx->append_ctx, mail_size, &ctx->cur_file,
				   &ctx->cur_output) < 0) {
		ctx->cur_file = NULL;
		ctx->failed = true;
		return -1;
	}

	mail_index_append(ctx->trans, 0, &ctx->seq);
	mail_index_update_flags(ctx->trans, ctx->seq, MODIFY_REPLACE,
				_ctx->flags & ~MAIL_RECENT);
	if (_ctx->keywords != NULL)
		mail_index_update_keywords(ctx->trans, ctx->seq, MODIFY_REPLACE, _ctx->keywords);
	if (t->first_saved_mail_seq == 0)
		t->first_saved_mail_seq = ctx->seq;

	dest_mail = _ctx->dest_mail;
	if (dest_mail == NULL) {
		if (ctx->mail == NULL)
			ctx->mail = mail_alloc(_ctx->transaction, (enum mail_fetch_field)0, NULL);
		dest_mail = ctx->mail;
	}
	mail_set_seq(dest_mail, ctx->seq);

	struct istream *lf_input = i_stream_create_lf(input);
	ctx->input = index_mail_cache_parse_init(dest_mail, lf_input);
	i_stream_unref(&lf_input);
	ctx->cur_dest_mail = dest_mail;

	i_assert(ctx->cur_output->offset < SKIV_FILE_MAX_OFFSET);
	save_mail = array_append_space(&ctx->mails);
	save_mail->file = ctx->cur_file;
	save_mail->seq = ctx->seq;
	save_mail->append_offset = (uint32_t)ctx->cur_output->offset;

	o_stream_cork(ctx->cur_output);
	memset(zeros, 0, sizeof(zeros));
	if (o_stream_send(ctx->cur_output, zeros, sizeof(zeros)) < 0)
		skiv_save_set_write_error(ctx, "o_stream_send");

	if (_ctx->received_date == (time_t)-1)
		_ctx->received_date = ioloop_time;
	str_truncate(ctx->cur_keywords, 0);
	if (_ctx->keywords != NULL)
		skiv_mail_metadata_keywords_append(ctx->mbox, ctx->cur_keywords, _ctx->keywords);
	return ctx->failed ? -1 : 0;
}

int skiv_save_continue(struct mail_save_context *_ctx)
{
	struct skiv_save_context *ctx = (struct skiv_save_context *)_ctx;

	if (ctx->failed)
		return -1;
	do {
		if (o_stream_send_istream(ctx->cur_output, ctx->input) < 0) {
			skiv_save_set_write_error(ctx, "o_stream_send_istream");
			return -1;
		}
		index_mail_cache_parse_continue(ctx->cur_dest_mail);
		// the cache parser may have read more
	} while (i_stream_read(ctx->input) > 0);
	return 0;
}

// The metadata block of the message just written: 0, or -1 with the error set.
static int skiv_save_write_metadata(struct skiv_save_context *ctx)
{
	struct mail_save_context *_ctx = &ctx->ctx;
	string_t *str = t_str_new(256);
	uoff_t vsize;

	if (mail_get_virtual_size(ctx->cur_dest_mail, &vsize) < 0) {
		mail_storage_set_critical(&ctx->mbox->storage->storage,
					  "skiv %s: Virtual size of the saved message unknown",
					  ctx->mbox->path);
		return -1;
	}
	str_append_n(str, skiv_metadata_header, SKIV_METADATA_HEADER_SIZE);
	str_printfa(str, "%c%lx\n", SKIV_METADATA_RECEIVED_TIME,
		    (unsigned long)_ctx->received_date);
	str_printfa(str, "%c%lx\n", SKIV_METADATA_SAVE_TIME, (unsigned long)ioloop_time);
	str_printfa(str, "%c%llx\n", SKIV_METADATA_VIRTUAL_SIZE, (unsigned long long)vsize);
	str_printfa(str, "%c%s\n", SKIV_METADATA_GUID,
		    _ctx->guid != NULL ? _ctx->guid : mail_generate_guid_string());
	str_append_c(str, SKIV_METADATA_FLAGS);
	skiv_mail_metadata_flags_append(str, _ctx->flags);
	str_append_c(str, '\n');
	if (str_len(ctx->cur_keywords) > 0) {
		str_append_c(str, SKIV_METADATA_KEYWORDS);
		str_append_str(str, ctx->cur_keywords);
		str_append_c(str, '\n');
	}
	for (unsigned int i = 0; i < SKIV_METADATA_PADDING; i++)
		str_append_c(str, SKIV_METADATA_SPACE);
	str_append_c(str, '\n');

	if (o_stream_send(ctx->cur_output, str_data(str), str_len(str)) < 0 ||
	    o_stream_flush(ctx->cur_output) < 0) {
		errno = ctx->cur_output->last_failed_errno;
		skiv_save_set_write_error(ctx, "o_stream_flush");
		return -1;
	}
	return 0;
}

// A new file that holds this transaction's one message and takes no more: it becomes
// "u." + UID and is finished when its message is. A file that existed already keeps its
// name, so its message headers and A field are written at commit.
static bool skiv_save_is_single_file(struct skiv_file *file)
{
	return file->file_id == 0 && file->append_count == 1 && !skiv_file_can_append(file, 0);
}

// The 30-byte header of a saved message, in place of its zeros: 0, or -1 with the error set.
static int skiv_save_write_msg_header(const struct skiv_save_mail *mail, uint32_t uid)
{
	struct skiv_message_header hdr;

	skiv_msg_header_fill(&hdr, uid, mail->message_size);
	if (pwrite_full(mail->file->fd, &hdr, sizeof(hdr), (off_t)mail->append_offset) < 0) {
		skiv_file_set_syscall_error(mail->file, "write");
		return -1;
	}
	return 0;
}

// Puts what was written into the file on disk and closes it: 0, or -1 with the error set.
static int skiv_save_sync_close(struct skiv_save_context *ctx, struct skiv_file *file)
{
	if (!ctx->mbox->ibox.fsync_disable && fdatasync(file->fd) < 0) {
		skiv_file_set_syscall_error(file, "fdatasync");
		return -1;
	}
	skiv_file_close(file);
	return 0;
}

// The message header of a file that holds only this message, and its data on disk.
static int skiv_save_single_file_finish(struct skiv_save_context *ctx,
					const struct skiv_save_mail *mail)
{
	// a single-message file takes its UID from its name
	if (skiv_save_write_msg_header(mail, 0) < 0)
		return -1;
	return skiv_save_sync_close(ctx, mail->file);
}

static int skiv_save_finish_real(struct skiv_save_context *ctx)
{
	struct skiv_save_mail *mail;
	uoff_t metadata_offset;

	ctx->finished = true;
	if (ctx->cur_file == NULL)
		return -1;
	mail = array_idx_modifiable(&ctx->mails, array_count(&ctx->mails) - 1);

	index_mail_cache_parse_deinit(ctx->cur_dest_mail, ctx->ctx.received_date, !ctx->failed);
	metadata_offset = ctx->cur_output->offset;
	if (!ctx->failed && skiv_save_write_metadata(ctx) < 0)
		ctx->failed = true;
	i_stream_unref(&ctx->input);
	o_stream_unref(&ctx->cur_output);

	if (!ctx->failed) {
		skiv_file_finish_append(mail->file);
		mail->message_size = metadata_offset - mail->append_offset -
			mail->file->msg_header_size;
		if (skiv_save_is_single_file(mail->file) &&
		    skiv_save_single_file_finish(ctx, mail) < 0)
			ctx->failed = true;
	}
	if (ctx->failed) {
		if (mail->file->output != NULL)
			skiv_file_cancel_append(mail->file, mail->append_offset);
		array_delete(&ctx->mails, array_count(&ctx->mails) - 1, 1);
	}
	ctx->cur_file = NULL;
	return ctx->failed ? -1 : 0;
}

int skiv_save_finish(struct mail_save_context *_ctx)
{
	struct skiv_save_context *ctx = (struct skiv_save_context *)_ctx;
	int ret;

	T_BEGIN {
		ret = skiv_save_finish_real(ctx);
	} T_END;
	index_save_context_free(_ctx);
	return ret;
}

void skiv_save_cancel(struct mail_save_context *_ctx)
{
	struct skiv_save_context *ctx = (struct skiv_save_context *)_ctx;

	ctx->failed = true;
	(void)skiv_save_finish(_ctx);
}

static void skiv_save_free(struct skiv_save_context *ctx)
{
	if (ctx->mail != NULL)
		mail_free(&ctx->mail);
	str_free(&ctx->cur_keywords);
	array_free(&ctx->mails);
	i_free(ctx);
}

static int skiv_save_write_append_offset(struct skiv_file *file, uoff_t offset)
{
	const char *value = t_strdup_printf("%08x", (unsigned int)offset);

	return pwrite_full(file->fd, value, 8, file->append_offset_header_pos);
}

// Writes the headers of messages in files that hold more than one message or that existed
// before, then each such file's A field, and syncs the file: its messages and the offset
// that makes them part of it are on disk before the index names them. 0, or -1 with the
// error set.
static int skiv_save_write_multi_headers(struct skiv_save_context *ctx)
{
	unsigned int count;
	struct skiv_save_mail *mails = array_get_modifiable(&ctx->mails, &count);

	for (unsigned int i = 0; i < count; i++) {
		struct skiv_file *file = mails[i].file;

		file->last_append_uid = mails[i].uid;
		if (skiv_save_is_single_file(file))
			continue;
		if (skiv_file_open_if_needed(file) < 0 ||
		    skiv_save_write_msg_header(&mails[i], mails[i].uid) < 0)
			return -1;
		if (i + 1 < count && mails[i + 1].file == file)
			continue;
		if (skiv_save_write_append_offset(file,
						  skiv_file_get_next_append_offset(file)) < 0) {
			skiv_file_set_syscall_error(file, "pwrite");
			return -1;
		}
		if (skiv_save_sync_close(ctx, file) < 0)
			return -1;
	}
	return 0;
}

// Puts every file that existed before this transaction back as it was, while its record
// lock is still held: the A field first, so that a crash in between leaves only data that
// the header ignores, then the size. The first message appended to a file began at its old
// A offset. Failures are logged; the error of the failed commit stays the storage's.
static void skiv_save_restore_existing_files(struct skiv_save_context *ctx)
{
	unsigned int count;
	const struct skiv_save_mail *mails = array_get(&ctx->mails, &count);

	for (unsigned int i = 0; i < count; i++) {
		struct skiv_file *file = mails[i].file;
		uoff_t offset = mails[i].append_offset;
		bool seen = false;

		for (unsigned int j = 0; j < i && !seen; j++)
			seen = mails[j].file == file;
		if (file->file_id == 0 || seen)
			continue;
		for (unsigned int j = i + 1; j < count; j++) {
			if (mails[j].file == file && mails[j].append_offset < offset)
				offset = mails[j].append_offset;
		}
		file->nonappendable = true;
		if (skiv_file_open_if_needed(file) < 0)
			continue;
		if (skiv_save_write_append_offset(file, offset) < 0)
			i_error("pwrite(%s) failed: %m", skiv_file_get_path(file));
		else if (ftruncate(file->fd, (off_t)offset) < 0)
			i_error("ftruncate(%s) failed: %m", skiv_file_get_path(file));
		skiv_file_close(file);
	}
}

int skiv_transaction_save_commit_pre(struct skiv_save_context *ctx)
{
	struct skiv_transaction_context *t =
		(struct skiv_transaction_context *)ctx->ctx.transaction;
	struct skiv_mailbox *mbox = ctx->mbox;
	const struct mail_index_header *hdr;
	uint32_t first_uid, next_uid;
	unsigned int count;

	i_assert(ctx->finished);
	if (ctx->failed) {
		// a failed save left its index append without a file
		mail_storage_set_critical(&mbox->storage->storage,
					  "Transaction with a failed save can't be committed");
		skiv_transaction_save_rollback(ctx);
		return -1;
	}
	if (skiv_sync_begin(mbox, &ctx->sync_ctx, false, true) < 0) {
		skiv_transaction_save_rollback(ctx);
		return -1;
	}

	hdr = mail_index_get_header(ctx->sync_ctx->sync_view);
	first_uid = hdr->next_uid;
	mail_index_append_assign_uids(ctx->trans, first_uid, &next_uid);
	struct skiv_save_mail *mails = array_get_modifiable(&ctx->mails, &count);
	for (unsigned int i = 0; i < count; i++) {
		mails[i].uid = first_uid + i;
		index_mailbox_set_recent_uid(&mbox->ibox, mails[i].uid);
	}
	std::stable_sort(mails, mails + count, [](const skiv_save_mail &a,
						  const skiv_save_mail &b) {
		int diff = strcmp(a.file->fname, b.file->fname);
		return diff != 0 ? diff < 0 : a.seq < b.seq;
	});

	int ret;
	T_BEGIN {
		ret = skiv_save_write_multi_headers(ctx);
		if (ret == 0)
			ret = skiv_index_append_assign_file_ids(ctx->append_ctx);
	} T_END;
	if (ret < 0) {
		skiv_transaction_save_rollback(ctx);
		return -1;
	}
	for (unsigned int i = 0; i < count; i++) {
		if ((mails[i].file->file_id & SKIV_SINGLE_FILE_ID_FLAG) == 0) {
			struct skiv_mail_index_record rec = {
				mails[i].file->file_id, mails[i].append_offset
			};
			mail_index_update_ext(ctx->trans, mails[i].seq, mbox->skiv_ext_id,
					      &rec, NULL);
		}
	}
	index_transaction_set_saved_uids(&t->ictx, hdr->uid_validity, first_uid, count);

	ret = skiv_index_append_commit(&ctx->append_ctx);
	if (ctx->mail != NULL)
		mail_free(&ctx->mail);
	if (ret < 0) {
		skiv_transaction_save_rollback(ctx);
		return -1;
	}
	return 0;
}

void skiv_transaction_save_commit_post(struct skiv_save_context *ctx)
{
	struct skiv_mailbox *mbox = ctx->mbox;

	(void)skiv_sync_finish(&ctx->sync_ctx, true);
	if (!mbox->ibox.fsync_disable && fdatasync_path(mbox->path) < 0)
		i_error("fdatasync_path(%s) failed: %m", mbox->path);
	skiv_save_free(ctx);
}

void skiv_transaction_save_rollback(struct skiv_save_context *ctx)
{
	if (!ctx->finished)
		skiv_save_cancel(&ctx->ctx);
	if (ctx->append_ctx != NULL) {
		T_BEGIN {
			skiv_save_restore_existing_files(ctx);
		} T_END;
		skiv_index_append_rollback(&ctx->append_ctx);
	}
	if (ctx->sync_ctx != NULL)
		(void)skiv_sync_finish(&ctx->sync_ctx, false);
	skiv_save_free(ctx);
}
