// Saving into a nyrel mailbox: each message is written with CRLF line ends to a temporary
// file in the mailbox directory, fsync'ed and closed; the commit, holding the index
// synchronisation lock, gives the files consecutive UIDs, renames them to "<uid>." without
// ever replacing an existing file, fsyncs the directory and lets the index transaction
// commit. The next UID is the index's, past every message file when the index is new or
// empty (its UIDs would otherwise start again at 1) and past names a cut-off commit left.
// A failed save or commit removes every file of the transaction; a transaction with a
// failed save is refused, since its files would take the wrong UIDs.
#include "lib.h"
#include "array.h"
#include "hostpid.h"
#include "ioloop.h"
#include "istream.h"
#include "istream-crlf.h"
#include "ostream.h"
#include "fdatasync-path.h"
#include "index-mail.h"
#include "nyrel-storage.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

struct nyrel_save_context {
	struct mail_save_context ctx;

	struct nyrel_mailbox *mbox;
	struct mail_index_transaction *trans;
	const char *tmp_basename;
	// messages finished successfully; the number of the next temporary file
	unsigned int mail_count;
	// the index sequence of every temporary file, by its number
	ARRAY(uint32_t) seqs;
	struct nyrel_sync_context *sync_ctx;

	uint32_t seq, first_uid;
	struct istream *input;
	struct ostream *output;
	// the caller's dest_mail or mail, on the message being saved
	struct mail *mail, *cur_dest_mail;
	int fd;

	// the message being saved failed
	bool failed:1;
	// some message of the transaction failed: its append has no file
	bool save_failed:1;
	bool finished:1;
	// the first renamed files have their final names
	bool renaming:1;
};

static unsigned int nyrel_transaction_counter = 0;

static const char *nyrel_save_tmp_path(struct nyrel_save_context *ctx, unsigned int num)
{
	return t_strdup_printf("%s/%s.%u", ctx->mbox->path, ctx->tmp_basename, num);
}

static const char *nyrel_save_final_path(struct nyrel_save_context *ctx, unsigned int num)
{
	return t_strdup_printf("%s/%s", ctx->mbox->path, nyrel_uid_fname(ctx->first_uid + num));
}

struct mail_save_context *nyrel_save_alloc(struct mailbox_transaction_context *_t)
{
	struct nyrel_transaction_context *t = (struct nyrel_transaction_context *)_t;
	struct nyrel_save_context *ctx;

	i_assert((t->ictx.flags & MAILBOX_TRANSACTION_FLAG_EXTERNAL) != 0);
	if (t->save_ctx != NULL)
		return &t->save_ctx->ctx;

	ctx = i_new(struct nyrel_save_context, 1);
	ctx->ctx.transaction = _t;
	ctx->mbox = (struct nyrel_mailbox *)t->ictx.ibox;
	ctx->trans = t->ictx.trans;
	ctx->tmp_basename = p_strdup_printf(ctx->mbox->ibox.box.pool,
					    "temp.%s.P%sQ%uM%s.%s", dec2str(ioloop_time),
					    my_pid, nyrel_transaction_counter++,
					    dec2str(ioloop_timeval.tv_usec), my_hostname);
	array_create(&ctx->seqs, default_pool, 8);
	ctx->fd = -1;
	ctx->finished = true;
	t->save_ctx = ctx;
	return &ctx->ctx;
}

const char *nyrel_save_file_get_path(struct mailbox_transaction_context *_t, uint32_t seq)
{
	struct nyrel_transaction_context *t = (struct nyrel_transaction_context *)_t;
	struct nyrel_save_context *ctx = t->save_ctx;
	unsigned int i, count;

	i_assert(ctx != NULL);
	const uint32_t *seqs = array_get(&ctx->seqs, &count);
	for (i = 0; i < count && seqs[i] != seq; i++) ;
	i_assert(i < count);
	return ctx->renaming ? nyrel_save_final_path(ctx, i) : nyrel_save_tmp_path(ctx, i);
}

int nyrel_save_begin(struct mail_save_context *_ctx, struct istream *input)
{
	struct nyrel_save_context *ctx = (struct nyrel_save_context *)_ctx;
	struct nyrel_transaction_context *t =
		(struct nyrel_transaction_context *)_ctx->transaction;
	struct mail_storage *storage = &ctx->mbox->storage->storage;
	struct mail *dest_mail;
	const char *path;

	i_assert(ctx->finished);
	ctx->finished = false;
	ctx->failed = false;
	path = nyrel_save_tmp_path(ctx, ctx->mail_count);
	ctx->fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0660);
	if (ctx->fd == -1) {
		mail_storage_set_critical(storage, "open(%s) failed: %m", path);
		ctx->failed = true;
		return -1;
	}
	ctx->output = o_stream_create_fd_file(ctx->fd, 0, false);
	o_stream_cork(ctx->output);

	mail_index_append(ctx->trans, 0, &ctx->seq);
	mail_index_update_flags(ctx->trans, ctx->seq, MODIFY_REPLACE,
				_ctx->flags & ~MAIL_RECENT);
	if (_ctx->keywords != NULL)
		mail_index_update_keywords(ctx->trans, ctx->seq, MODIFY_REPLACE, _ctx->keywords);
	if (t->first_saved_mail_seq == 0)
		t->first_saved_mail_seq = ctx->seq;
	array_append(&ctx->seqs, &ctx->seq, 1);

	dest_mail = _ctx->dest_mail;
	if (dest_mail == NULL) {
		if (ctx->mail == NULL)
			ctx->mail = mail_alloc(_ctx->transaction, (enum mail_fetch_field)0, NULL);
		dest_mail = ctx->mail;
	}
	mail_set_seq(dest_mail, ctx->seq);
	ctx->cur_dest_mail = dest_mail;

	struct istream *crlf = i_stream_create_crlf(input);
	ctx->input = index_mail_cache_parse_init(dest_mail, crlf);
	i_stream_unref(&crlf);
	return 0;
}

int nyrel_save_continue(struct mail_save_context *_ctx)
{
	struct nyrel_save_context *ctx = (struct nyrel_save_context *)_ctx;
	struct mail_storage *storage = &ctx->mbox->storage->storage;

	if (ctx->failed)
		return -1;
	do {
		if (o_stream_send_istream(ctx->output, ctx->input) < 0) {
			if (!mail_storage_set_error_from_errno(storage)) {
				mail_storage_set_critical(storage,
					"o_stream_send_istream(%s) failed: %m",
					nyrel_save_tmp_path(ctx, ctx->mail_count));
			}
			ctx->failed = true;
			return -1;
		}
		index_mail_cache_parse_continue(ctx->cur_dest_mail);
		// the cache parser may have read more
	} while (i_stream_read(ctx->input) > 0);
	return 0;
}

static int nyrel_save_finish_real(struct nyrel_save_context *ctx)
{
	struct mail_storage *storage = &ctx->mbox->storage->storage;
	const char *path = nyrel_save_tmp_path(ctx, ctx->mail_count);
	bool failed = ctx->failed;

	ctx->finished = true;
	// without a file there is no append either
	if (ctx->fd == -1)
		return -1;

	if (!failed && o_stream_flush(ctx->output) < 0) {
		mail_storage_set_critical(storage, "o_stream_flush(%s) failed: %m", path);
		failed = true;
	}
	o_stream_destroy(&ctx->output);
	if (!failed && !ctx->mbox->ibox.fsync_disable && fsync(ctx->fd) < 0) {
		mail_storage_set_critical(storage, "fsync(%s) failed: %m", path);
		failed = true;
	}
	if (!failed && ctx->ctx.received_date == (time_t)-1) {
		struct stat st;

		if (fstat(ctx->fd, &st) < 0) {
			mail_storage_set_critical(storage, "fstat(%s) failed: %m", path);
			failed = true;
		} else {
			ctx->ctx.received_date = st.st_mtime;
		}
	} else if (!failed) {
		struct utimbuf ut;

		ut.actime = ioloop_time;
		ut.modtime = ctx->ctx.received_date;
		if (utime(path, &ut) < 0) {
			mail_storage_set_critical(storage, "utime(%s) failed: %m", path);
			failed = true;
		}
	}
	if (close(ctx->fd) < 0 && !failed) {
		mail_storage_set_critical(storage, "close(%s) failed: %m", path);
		failed = true;
	}
	ctx->fd = -1;

	index_mail_cache_parse_deinit(ctx->cur_dest_mail, ctx->ctx.received_date, !failed);
	i_stream_unref(&ctx->input);
	if (failed) {
		ctx->failed = true;
		ctx->save_failed = true;
		if (unlink(path) < 0 && errno != ENOENT)
			mail_storage_set_critical(storage, "unlink(%s) failed: %m", path);
		array_delete(&ctx->seqs, array_count(&ctx->seqs) - 1, 1);
		return -1;
	}
	ctx->mail_count++;
	return 0;
}

int nyrel_save_finish(struct mail_save_context *_ctx)
{
	struct nyrel_save_context *ctx = (struct nyrel_save_context *)_ctx;
	int ret;

	T_BEGIN {
		ret = nyrel_save_finish_real(ctx);
	} T_END;
	index_save_context_free(_ctx);
	return ret;
}

void nyrel_save_cancel(struct mail_save_context *_ctx)
{
	struct nyrel_save_context *ctx = (struct nyrel_save_context *)_ctx;

	ctx->failed = true;
	(void)nyrel_save_finish(_ctx);
}

// The largest UID of the message files in the mailbox directory (0 for none): -1 after a
// critical error.
static int nyrel_save_scan_max_uid(struct nyrel_save_context *ctx, uint32_t *max_uid_r)
{
	struct mail_storage *storage = &ctx->mbox->storage->storage;
	struct dirent *d;
	uint32_t uid;
	DIR *dir;

	*max_uid_r = 0;
	dir = opendir(ctx->mbox->path);
	if (dir == NULL) {
		mail_storage_set_critical(storage, "opendir(%s) failed: %m", ctx->mbox->path);
		return -1;
	}
	errno = 0;
	while ((d = readdir(dir)) != NULL) {
		if (nyrel_is_uid_fname(d->d_name, &uid) && uid > *max_uid_r)
			*max_uid_r = uid;
		errno = 0;
	}
	int ret = 0;
	if (errno != 0) {
		mail_storage_set_critical(storage, "readdir(%s) failed: %m", ctx->mbox->path);
		ret = -1;
	}
	if (closedir(dir) < 0) {
		mail_storage_set_critical(storage, "closedir(%s) failed: %m", ctx->mbox->path);
		ret = -1;
	}
	return ret;
}

// The first UID the transaction's files can have: 0 after a critical error.
static uint32_t nyrel_save_first_uid(struct nyrel_save_context *ctx)
{
	struct mail_storage *storage = &ctx->mbox->storage->storage;
	const struct mail_index_header *hdr = mail_index_get_header(ctx->sync_ctx->sync_view);
	uint64_t uid = hdr->next_uid;
	uint32_t max_uid;
	struct stat st;

	if (hdr->messages_count == 0) {
		// a new, recreated or in-memory index knows nothing of the files there
		if (nyrel_save_scan_max_uid(ctx, &max_uid) < 0)
			return 0;
		if (max_uid >= uid)
			uid = (uint64_t)max_uid + 1;
	}
	for (; uid + ctx->mail_count <= (uint32_t)-1; uid++) T_BEGIN {
		const char *path = t_strdup_printf("%s/%s", ctx->mbox->path,
						   nyrel_uid_fname((uint32_t)uid));

		if (lstat(path, &st) < 0) {
			if (errno == ENOENT)
				return (uint32_t)uid;
			mail_storage_set_critical(storage, "lstat(%s) failed: %m", path);
			return 0;
		}
		// the name is taken, by a commit cut off before its index commit
	} T_END;
	mail_storage_set_critical(storage, "%s: UIDs exhausted", ctx->mbox->path);
	return 0;
}

// rename() that fails with EEXIST instead of replacing dest.
static int nyrel_rename_noreplace(const char *src, const char *dest)
{
	if (renameat2(AT_FDCWD, src, AT_FDCWD, dest, RENAME_NOREPLACE) == 0)
		return 0;
	if (errno != EINVAL && errno != ENOSYS)
		return -1;
	// a filesystem without the flag: a link is refused on an existing name too
	if (link(src, dest) < 0)
		return -1;
	if (unlink(src) < 0 && errno != ENOENT)
		i_error("unlink(%s) failed: %m", src);
	return 0;
}

static int nyrel_save_rename_files(struct nyrel_save_context *ctx, unsigned int *renamed_r)
{
	struct mail_storage *storage = &ctx->mbox->storage->storage;
	int ret = 0;

	ctx->renaming = true;
	for (*renamed_r = 0; *renamed_r < ctx->mail_count && ret == 0; ) T_BEGIN {
		const char *src = nyrel_save_tmp_path(ctx, *renamed_r);
		const char *dest = nyrel_save_final_path(ctx, *renamed_r);

		if (nyrel_rename_noreplace(src, dest) < 0) {
			mail_storage_set_critical(storage, "rename(%s, %s) failed: %m", src, dest);
			ret = -1;
		} else {
			++*renamed_r;
		}
	} T_END;
	if (ret == 0 && !ctx->mbox->ibox.fsync_disable &&
	    fdatasync_path(ctx->mbox->path) < 0) {
		mail_storage_set_critical(storage, "fdatasync_path(%s) failed: %m",
					  ctx->mbox->path);
		ret = -1;
	}
	return ret;
}

// Removes the files of the transaction: the first renamed ones by their final names.
static void nyrel_save_unlink_files(struct nyrel_save_context *ctx, unsigned int renamed)
{
	for (unsigned int i = 0; i < ctx->mail_count; i++) T_BEGIN {
		const char *path = i < renamed ? nyrel_save_final_path(ctx, i) :
			nyrel_save_tmp_path(ctx, i);

		if (unlink(path) < 0 && errno != ENOENT)
			i_error("unlink(%s) failed: %m", path);
	} T_END;
}

static void nyrel_save_free(struct nyrel_save_context *ctx)
{
	if (ctx->mail != NULL)
		mail_free(&ctx->mail);
	array_free(&ctx->seqs);
	i_free(ctx);
}

int nyrel_transaction_save_commit_pre(struct nyrel_save_context *ctx)
{
	struct nyrel_transaction_context *t =
		(struct nyrel_transaction_context *)ctx->ctx.transaction;
	struct mail_storage *storage = &ctx->mbox->storage->storage;
	unsigned int renamed = 0;
	uint32_t next_uid;

	i_assert(ctx->finished);

	if (ctx->save_failed) {
		mail_storage_set_critical(storage,
					  "Transaction with a failed save can't be committed");
		nyrel_transaction_save_rollback(ctx);
		return -1;
	}
	if (nyrel_sync_begin(ctx->mbox, true, &ctx->sync_ctx) < 0) {
		nyrel_transaction_save_rollback(ctx);
		return -1;
	}
	ctx->first_uid = nyrel_save_first_uid(ctx);
	if (ctx->first_uid == 0 || nyrel_save_rename_files(ctx, &renamed) < 0) {
		nyrel_save_unlink_files(ctx, renamed);
		ctx->mail_count = 0;
		nyrel_transaction_save_rollback(ctx);
		return -1;
	}
	mail_index_append_assign_uids(ctx->trans, ctx->first_uid, &next_uid);
	i_assert(next_uid == ctx->first_uid + ctx->mail_count);

	index_transaction_set_saved_uids(&t->ictx, ctx->sync_ctx->uid_validity, ctx->first_uid,
					 ctx->mail_count);
	if (ctx->mail != NULL)
		mail_free(&ctx->mail);
	return 0;
}

void nyrel_transaction_save_commit_post(struct nyrel_save_context *ctx)
{
	(void)nyrel_sync_finish(&ctx->sync_ctx, true);
	nyrel_save_free(ctx);
}

void nyrel_transaction_save_rollback(struct nyrel_save_context *ctx)
{
	if (!ctx->finished)
		nyrel_save_cancel(&ctx->ctx);
	nyrel_save_unlink_files(ctx, 0);
	if (ctx->sync_ctx != NULL)
		(void)nyrel_sync_finish(&ctx->sync_ctx, false);
	nyrel_save_free(ctx);
}
