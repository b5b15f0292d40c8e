// Saving into a maildir: each message is written to tmp/ under a fresh unique name with
// the mailbox's mode, fsync'ed and closed; the commit renames the files into new/ or
// cur/ (so no partial file is ever visible there), syncs the directories and gives the
// files UIDs in save order in the UID list and the index. Failures are recorded on the
// storage; a failed save or commit unlinks the files it made.
#include "lib.h"
#include "ioloop.h"
#include "array.h"
#include "istream.h"
#include "istream-crlf.h"
#include "ostream.h"
#include "fdatasync-path.h"
#include "index-mail.h"
#include "maildir-uidlist.h"
#include "maildir-keywords.h"
#include "maildir-filename.h"
#include "maildir-sync.h"
#include "maildir-save.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

// How far the UID list must have grown past the recorded position before a save records
// a new one.
#define MAILDIR_UIDLIST_POSITION_MIN_ADVANCE 16384

struct maildir_filename {
	struct maildir_filename *next;
	// The name used in tmp/, without the size field and flags that maildir_get_updated_filename
	// adds for the final one.
	const char *basename;

	// (uoff_t)-1 stands for unknown. A known vsize becomes part of the final name, so it must not
	// change once files are being moved.
	uoff_t size, vsize;
	enum mail_flags flags;
	unsigned int keywords_count;
	// followed by keywords_count index keyword indexes
};

// One context serves all saves of a transaction. It is allocated from its own pool and goes away
// with it in maildir_save_free.
struct maildir_save_context {
	struct mail_save_context ctx;
	pool_t pool;

	struct maildir_mailbox *mbox;
	struct mail_index_transaction *trans;
	// Stays NULL when the commit goes on without the UID list lock.
	struct maildir_uidlist_sync_ctx *uidlist_sync_ctx;
	// Borrowed from sync_ctx during a commit and ended together with it, which is why it is then
	// just set to NULL.
	struct maildir_keywords_sync_ctx *keywords_sync_ctx;
	struct maildir_index_sync_context *sync_ctx;
	struct mail *mail, *cur_dest_mail;

	const char *tmpdir, *newdir, *curdir;
	// The files are in save order. files_tail points to the next pointer to fill, so appending
	// needs no special case for an empty list; file_last is the entry being written, and finishing
	// the save resets it.
	struct maildir_filename *files, **files_tail, *file_last;
	unsigned int files_count;

	ARRAY_TYPE(keyword_indexes) keywords_array;

	struct istream *input;
	struct ostream *output;
	int fd;
	// first_seq is 0 until the first append; after that the n-th list entry, counted from 0,
	// belongs to sequence first_seq + n.
	uint32_t first_seq, seq;
	// the UID list position this save read from; offset 0 when it read the whole file
	struct maildir_uidlist_position read_pos;

	bool have_keywords:1;
	// An extra UID list lock is held, which commit_post or the rollback has to release.
	bool locked:1;
	// Never reset, so one failed or cancelled save keeps the whole transaction from being
	// committed.
	bool failed:1;
	// Set from the first rename on; it decides whether paths are built in tmp/ or from the final
	// names.
	bool moving:1;
	bool finished:1;
};

static struct maildir_save_context *
maildir_save_transaction_init(struct maildir_transaction_context *t)
{
	struct maildir_mailbox *mbox = (struct maildir_mailbox *)t->ictx.ibox;
	pool_t pool = pool_alloconly_create("maildir_save_context", 4096);
	struct maildir_save_context *ctx = p_new(pool, struct maildir_save_context, 1);

	ctx->ctx.transaction = &t->ictx.mailbox_ctx;
	ctx->pool = pool;
	ctx->mbox = mbox;
	ctx->trans = t->ictx.trans;
	ctx->files_tail = &ctx->files;
	ctx->fd = -1;
	ctx->tmpdir = p_strconcat(pool, mbox->path, "/tmp", NULL);
	ctx->newdir = p_strconcat(pool, mbox->path, "/new", NULL);
	ctx->curdir = p_strconcat(pool, mbox->path, "/cur", NULL);
	array_create(&ctx->keywords_array, pool, MAILDIR_MAX_KEYWORDS);
	// No save is in progress yet, and the commit asserts this flag.
	ctx->finished = true;
	return ctx;
}

// The context is made at the first call and handed out again for later saves in the same
// transaction.
struct mail_save_context *maildir_save_alloc(struct mailbox_transaction_context *_t)
{
	struct maildir_transaction_context *t = (struct maildir_transaction_context *)_t;

	i_assert((t->ictx.flags & MAILBOX_TRANSACTION_FLAG_EXTERNAL) != 0);
	if (t->save_ctx == NULL)
		t->save_ctx = maildir_save_transaction_init(t);
	return &t->save_ctx->ctx;
}

// The indexes lie directly behind the struct in the same allocation; keywords_count of them are
// valid.
static const unsigned int *maildir_filename_keywords(const struct maildir_filename *mf)
{
	return (const unsigned int *)(mf + 1);
}

// Appends to the file list and to the index in step, which is what later allows a file to be found
// from its sequence number. Without a dest_mail the context's own mail is used, created once and
// then moved from message to message.
uint32_t maildir_save_add(struct maildir_transaction_context *t, const char *base_fname,
			  enum mail_flags flags, struct mail_keywords *keywords,
			  struct mail *dest_mail)
{
	struct maildir_save_context *ctx = t->save_ctx;
	unsigned int keywords_count = keywords == NULL ? 0 : keywords->count;
	struct maildir_filename *mf;

	// p_malloc returns zeroed memory, so next and keywords_count are already right for a last
	// entry without keywords.
	mf = (struct maildir_filename *)
		p_malloc(ctx->pool, sizeof(*mf) + sizeof(unsigned int) * keywords_count);
	mf->basename = p_strdup(ctx->pool, base_fname);
	mf->size = (uoff_t)-1;
	mf->vsize = (uoff_t)-1;
	mf->flags = flags;
	*ctx->files_tail = mf;
	ctx->files_tail = &mf->next;
	ctx->file_last = mf;
	ctx->files_count++;

	// UID 0 is a placeholder; maildir_save_sync_index assigns the real UIDs under the lock.
	mail_index_append(ctx->trans, 0, &ctx->seq);
	mail_index_update_flags(ctx->trans, ctx->seq, MODIFY_REPLACE, flags);
	if (keywords_count > 0) {
		mf->keywords_count = keywords_count;
		memcpy(mf + 1, keywords->idx, sizeof(unsigned int) * keywords_count);
		ctx->have_keywords = true;
		mail_index_update_keywords(ctx->trans, ctx->seq, MODIFY_REPLACE, keywords);
	}
	if (ctx->first_seq == 0)
		ctx->first_seq = ctx->seq;

	if (dest_mail == NULL) {
		if (ctx->mail == NULL)
			ctx->mail = mail_alloc(ctx->ctx.transaction, (enum mail_fetch_field)0, NULL);
		dest_mail = ctx->mail;
	}
	mail_set_seq(dest_mail, ctx->seq);

	if (ctx->input != NULL) {
		// the headers and body are parsed and cached while the file is written
		struct istream *input = index_mail_cache_parse_init(dest_mail, ctx->input);
		i_stream_unref(&ctx->input);
		ctx->input = input;
		ctx->cur_dest_mail = dest_mail;
	} else {
		// Keeps this entry from being parsed into the mail of an earlier save.
		ctx->cur_dest_mail = NULL;
	}
	return ctx->seq;
}

// The descriptor of a new file in tmp/ with the mailbox's mode; *fname_r its name.
// -1 with the error recorded.
static int maildir_create_tmp(struct maildir_save_context *ctx, const char **fname_r)
{
	struct mailbox *box = &ctx->mbox->ibox.box;
	const char *path;
	struct stat st;
	mode_t old_mask;
	int fd;

	for (;;) {
		*fname_r = maildir_filename_generate();
		path = t_strconcat(ctx->tmpdir, "/", *fname_r, NULL);
		// The name is taken, so another one is generated; only ENOENT lets the loop go on to
		// create the file.
		if (stat(path, &st) == 0)
			continue;
		if (errno != ENOENT) {
			mail_storage_set_critical(box->storage, "stat(%s) failed: %m", path);
			return -1;
		}
		// Opening with 0777 under this umask yields exactly file_create_mode: 0640 gives a umask
		// of 0137, and 0777 without those bits is 0640 again.
		old_mask = umask(0777 & ~box->file_create_mode);
		// O_EXCL closes the gap between the stat and the open: if the name was taken meanwhile,
		// the open fails with EEXIST and a new name is tried.
		fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, 0777);
		int saved_errno = errno;
		umask(old_mask);
		errno = saved_errno;
		if (fd != -1)
			break;
		if (errno == EEXIST)
			continue;
		if (MAILDIR_ERRNO_NOSPACE(errno))
			mail_storage_set_error(box->storage, MAIL_ERROR_NOSPACE,
					       "Not enough disk space");
		else
			mail_storage_set_critical(box->storage, "open(%s) failed: %m", path);
		return -1;
	}
	// A failed group change is recorded, but the save goes on with the file as it is.
	if (box->file_create_gid != (gid_t)-1 && fchown(fd, (uid_t)-1, box->file_create_gid) < 0)
		mail_storage_set_critical(box->storage, "fchown(%s) failed: %m", path);
	return fd;
}

// After a failure the caller still has to finish or cancel the save, because finished is false by
// then and the commit asserts it.
int maildir_save_begin(struct mail_save_context *_ctx, struct istream *input)
{
	struct maildir_save_context *ctx = (struct maildir_save_context *)_ctx;
	struct maildir_transaction_context *t =
		(struct maildir_transaction_context *)_ctx->transaction;
	struct mail_storage *storage = ctx->mbox->ibox.box.storage;
	const char *fname;

	// The flag also steers where the file ends up: a message whose only flag is MAIL_RECENT goes
	// into new/, one without it into cur/.
	if (ctx->mbox->ibox.keep_recent)
		_ctx->flags |= MAIL_RECENT;
	else
		_ctx->flags &= ~MAIL_RECENT;

	T_BEGIN {
		ctx->fd = maildir_create_tmp(ctx, &fname);
		if (ctx->fd == -1) {
			ctx->failed = true;
		} else {
			// Line endings are converted before the stream reaches the cache parser, so the parser
			// sees the same bytes as the file.
			ctx->input = (storage->flags & MAIL_STORAGE_FLAG_SAVE_CRLF) != 0 ?
				i_stream_create_crlf(input) : i_stream_create_lf(input);
			(void)maildir_save_add(t, fname, _ctx->flags, _ctx->keywords,
					       _ctx->dest_mail);
		}
	} T_END;
	ctx->finished = false;
	if (ctx->failed)
		return -1;
	ctx->output = o_stream_create_fd_file(ctx->fd, 0, false);
	o_stream_cork(ctx->output);
	return 0;
}

// Relies on errno from the failed call, so nothing that may change it can come in between. Errors
// that mail_storage_set_error_from_errno does not cover are recorded as critical.
static void maildir_save_set_write_error(struct maildir_save_context *ctx, const char *func)
{
	struct mail_storage *storage = ctx->mbox->ibox.box.storage;

	if (!mail_storage_set_error_from_errno(storage))
		mail_storage_set_critical(storage, "%s(%s/%s) failed: %m", func, ctx->tmpdir,
					  ctx->file_last->basename);
	ctx->failed = true;
}

int maildir_save_continue(struct mail_save_context *_ctx)
{
	struct maildir_save_context *ctx = (struct maildir_save_context *)_ctx;

	if (ctx->failed)
		return -1;
	// Writing and parsing advance together: what is buffered is sent, the parser catches up, and
	// another round follows while the read brings more data.
	do {
		if (o_stream_send_istream(ctx->output, ctx->input) < 0) {
			maildir_save_set_write_error(ctx, "o_stream_send_istream");
			return -1;
		}
		if (ctx->cur_dest_mail != NULL)
			index_mail_cache_parse_continue(ctx->cur_dest_mail);
		// the cache parser may have read more
	} while (i_stream_read(ctx->input) > 0);
	return 0;
}

// Also runs for failed and cancelled saves, since the stream, the parser, the descriptor and the
// file in tmp/ are released here. An error on the way sets failed and the cleanup goes on; the
// result is decided at the end.
static int maildir_save_finish_real(struct maildir_save_context *ctx)
{
	struct mail_storage *storage = ctx->mbox->ibox.box.storage;
	const char *path;
	int output_errno = 0;

	ctx->finished = true;
	// Without a descriptor maildir_create_tmp failed, so there is neither a file nor a list entry
	// to undo.
	if (ctx->failed && ctx->fd == -1)
		return -1;

	path = t_strconcat(ctx->tmpdir, "/", ctx->file_last->basename, NULL);
	// Flushed before the date is set, as a later write would change the file's modification time
	// again.
	if (!ctx->failed && o_stream_flush(ctx->output) < 0) {
		maildir_save_set_write_error(ctx, "o_stream_flush");
	}

	// No date was given, so the time of the file just written becomes the received date, which the
	// cache parser needs below.
	if (ctx->ctx.received_date == (time_t)-1) {
		struct stat st;
		if (fstat(ctx->fd, &st) == 0)
			ctx->ctx.received_date = st.st_mtime;
		else {
			mail_storage_set_critical(storage, "fstat(%s) failed: %m", path);
			ctx->failed = true;
		}
	} else {
		// The received date is stored as the file's modification time, from which
		// maildir_mail_get_received_date reads it back.
		struct utimbuf ut;
		ut.actime = ioloop_time;
		ut.modtime = ctx->ctx.received_date;
		if (utime(path, &ut) < 0) {
			mail_storage_set_critical(storage, "utime(%s) failed: %m", path);
			ctx->failed = true;
		}
	}

	// Ended before the virtual size is asked for and told whether the save has succeeded so far.
	if (ctx->cur_dest_mail != NULL)
		index_mail_cache_parse_deinit(ctx->cur_dest_mail, ctx->ctx.received_date,
					      !ctx->failed);
	i_stream_unref(&ctx->input);

	ctx->file_last->size = ctx->output->offset;
	if (ctx->cur_dest_mail == NULL ||
	    mail_get_virtual_size(ctx->cur_dest_mail, &ctx->file_last->vsize) < 0)
		ctx->file_last->vsize = (uoff_t)-1;

	// Fetched while the stream still exists; it is reported further down, once the file has been
	// removed.
	output_errno = ctx->output->last_failed_errno;
	o_stream_destroy(&ctx->output);

	// Comes before any rename, so that a name in new/ or cur/ stands for contents already on disk.
	if (!ctx->mbox->ibox.fsync_disable && !ctx->failed && fsync(ctx->fd) < 0) {
		mail_storage_set_critical(storage, "fsync(%s) failed: %m", path);
		ctx->failed = true;
	}
	if (close(ctx->fd) < 0) {
		mail_storage_set_critical(storage, "close(%s) failed: %m", path);
		ctx->failed = true;
	}
	ctx->fd = -1;

	if (ctx->failed) {
		struct maildir_filename **fm;

		if (unlink(path) < 0 && errno != ENOENT)
			mail_storage_set_critical(storage, "unlink(%s) failed: %m", path);
		if (MAILDIR_ERRNO_NOSPACE(output_errno)) {
			mail_storage_set_error(storage, MAIL_ERROR_NOSPACE, "Not enough disk space");
		} else if (output_errno != 0) {
			errno = output_errno;
			mail_storage_set_critical(storage, "write(%s) failed: %m",
						  ctx->mbox->path);
		}
		// the entry is the last one: drop it (its index append stays and keeps
		// the transaction from committing)
		for (fm = &ctx->files; *fm != ctx->file_last; fm = &(*fm)->next) ;
		*fm = NULL;
		// fm is the pointer that led to the dropped entry, so the next append lands there and the
		// list has no gap.
		ctx->files_tail = fm;
		ctx->files_count--;
		ctx->file_last = NULL;
		return -1;
	}
	ctx->file_last = NULL;
	return 0;
}

int maildir_save_finish(struct mail_save_context *_ctx)
{
	struct maildir_save_context *ctx = (struct maildir_save_context *)_ctx;
	int ret;

	T_BEGIN {
		ret = maildir_save_finish_real(ctx);
	} T_END;
	index_save_context_free(_ctx);
	return ret;
}

// Setting failed makes the finish remove the file and its list entry. The index append remains, so
// the transaction can then only be rolled back.
void maildir_save_cancel(struct mail_save_context *_ctx)
{
	struct maildir_save_context *ctx = (struct maildir_save_context *)_ctx;

	ctx->failed = true;
	(void)maildir_save_finish(_ctx);
}

// The array is shared by all files of the transaction; each call overwrites the keywords of the
// one before.
static void maildir_filename_get_keywords(struct maildir_save_context *ctx,
					  const struct maildir_filename *mf)
{
	array_clear(&ctx->keywords_array);
	array_append(&ctx->keywords_array, maildir_filename_keywords(mf), mf->keywords_count);
}

// The final name of a saved file and whether it goes into new/.
static const char *maildir_get_updated_filename(struct maildir_save_context *ctx,
						const struct maildir_filename *mf, bool *newdir_r)
{
	// The name is built anew for the rename, the UID list and the unlinking, so equal input has to
	// give the same name each time.
	const char *basename = mf->basename;

	// A vsize of 2048 turns "x" into "x,W=2048"; the flags part is added after this field.
	if (mf->vsize != (uoff_t)-1)
		basename = t_strdup_printf("%s,%c=%llu", basename, 'W',
					   (unsigned long long)mf->vsize);
	*newdir_r = false;
	// Keywords need letters in the name, and a file in new/ carries no flags part, so such a
	// message goes into cur/ even when it is recent. The context exists because a commit with
	// keywords insists on the lock.
	if (mf->keywords_count > 0) {
		i_assert(ctx->keywords_sync_ctx != NULL);
		maildir_filename_get_keywords(ctx, mf);
		return maildir_filename_set_flags(ctx->keywords_sync_ctx, basename,
						  mf->flags & MAIL_FLAGS_NONRECENT,
						  &ctx->keywords_array);
	}
	// An equality test, not a bit test: recent together with any other flag means cur/, where the
	// name can show that flag.
	if (mf->flags == MAIL_RECENT) {
		*newdir_r = true;
		return basename;
	}
	return maildir_filename_set_flags(NULL, basename, mf->flags & MAIL_FLAGS_NONRECENT, NULL);
}

static const char *maildir_file_final_path(struct maildir_save_context *ctx,
					   const struct maildir_filename *mf, bool *newdir_r)
{
	const char *fname = maildir_get_updated_filename(ctx, mf, newdir_r);

	return t_strconcat(*newdir_r ? ctx->newdir : ctx->curdir, "/", fname, NULL);
}

const char *maildir_save_file_get_path(struct mailbox_transaction_context *_t, uint32_t seq)
{
	struct maildir_transaction_context *t = (struct maildir_transaction_context *)_t;
	struct maildir_save_context *ctx = t->save_ctx;
	struct maildir_filename *mf;
	bool newdir;

	i_assert(ctx != NULL && seq >= ctx->first_seq);
	mf = ctx->files;
	// Walks as many entries as seq lies past first_seq: with first_seq 11, sequence 13 takes two
	// steps and gives the third file.
	for (seq -= ctx->first_seq; seq > 0 && mf != NULL; seq--)
		mf = mf->next;
	i_assert(mf != NULL);
	if (!ctx->moving)
		return t_strconcat(ctx->tmpdir, "/", mf->basename, NULL);
	return maildir_file_final_path(ctx, mf, &newdir);
}

// Entries before moved_end are removed under their final names, moved_end and those after it under
// their names in tmp/. NULL with moving set means that every file was moved.
static void maildir_save_unlink_files(struct maildir_save_context *ctx,
				      const struct maildir_filename *moved_end)
{
	bool moved = ctx->moving;
	bool newdir;

	for (struct maildir_filename *mf = ctx->files; mf != NULL; mf = mf->next) T_BEGIN {
		if (mf == moved_end)
			moved = false;
		const char *path = moved ? maildir_file_final_path(ctx, mf, &newdir) :
			t_strconcat(ctx->tmpdir, "/", mf->basename, NULL);
		if (unlink(path) < 0 && errno != ENOENT)
			i_error("unlink(%s) failed: %m", path);
	} T_END;
}

// The final name of a message with keywords cannot be rebuilt without a keyword context, and the
// commit's own one is gone once the index synchronisation has ended. A temporary one is opened for
// that case.
static void maildir_transaction_unlink_copied_files(struct maildir_save_context *ctx,
						    const struct maildir_filename *moved_end)
{
	struct maildir_mailbox *mbox = ctx->mbox;

	if (ctx->have_keywords && ctx->keywords_sync_ctx == NULL) {
		ctx->keywords_sync_ctx = maildir_keywords_sync_init(mbox->keywords,
								    mbox->ibox.index);
		maildir_save_unlink_files(ctx, moved_end);
		maildir_keywords_sync_deinit(&ctx->keywords_sync_ctx);
	} else {
		maildir_save_unlink_files(ctx, moved_end);
	}
}

// The context itself lies in the pool, so this comes last and ctx must not be touched afterwards.
static void maildir_save_free(struct maildir_save_context *ctx)
{
	if (ctx->mail != NULL)
		mail_free(&ctx->mail);
	pool_unref(&ctx->pool);
}

// Messages saved while another process held the UID list lock stay without UIDs
// until the next synchronisation that gets the lock.
static void maildir_save_drop_appends(struct maildir_save_context *ctx)
{
	struct maildir_transaction_context *t =
		(struct maildir_transaction_context *)ctx->ctx.transaction;

	// Goes from the last append down, so that removing one does not shift those still to be
	// removed. With nothing saved both sequences are 0 and the loop does not run.
	for (uint32_t seq = ctx->seq; seq >= ctx->first_seq && seq > 0; seq--)
		mail_index_expunge(ctx->trans, seq);
	// The cached fields belong to the appends just dropped; a fresh cache transaction takes their
	// place so that the rest of the transaction can go on.
	mail_cache_transaction_rollback(&t->ictx.cache_trans);
	t->ictx.cache_trans = mail_cache_get_transaction(t->ictx.cache_view, t->ictx.trans);
}

// Brings the index up to the UID list before giving out UIDs, so that the new messages follow all
// those already listed. On failure sync_ctx is left open for the rollback to end.
static int maildir_save_sync_index(struct maildir_save_context *ctx)
{
	struct maildir_transaction_context *t =
		(struct maildir_transaction_context *)ctx->ctx.transaction;
	struct maildir_mailbox *mbox = ctx->mbox;
	uint32_t first_uid, next_uid;

	struct maildir_uidlist_position pos;
	int ret;

	if (maildir_sync_index_begin(mbox, NULL, &ctx->sync_ctx) < 0)
		return -1;
	ctx->keywords_sync_ctx = maildir_sync_get_keywords_sync_ctx(ctx->sync_ctx);

	if (maildir_sync_header_refresh(mbox) < 0)
		return -1;
	// under the lock, the list as the last save left it plus what was appended since is
	// all that the index may lack
	if (maildir_sync_index_get_uidlist_position(ctx->sync_ctx, &pos))
		ret = maildir_uidlist_refresh_from(mbox->uidlist, &pos);
	else
		ret = maildir_uidlist_refresh(mbox->uidlist);
	if (maildir_uidlist_get_head_uid(mbox->uidlist) != 0)
		ctx->read_pos = pos;
	if (ret < 0 || maildir_sync_index(ctx->sync_ctx, true) < 0)
		return -1;

	first_uid = maildir_uidlist_get_next_uid(mbox->uidlist);
	i_assert(first_uid != 0);
	mail_index_append_assign_uids(ctx->trans, first_uid, &next_uid);
	// With first_uid 101 and three files next_uid is 104: UIDs 101 to 103 are marked recent, and
	// 103 is reported as the last one saved.
	next_uid = first_uid + ctx->files_count;
	for (uint32_t uid = first_uid; uid < next_uid; uid++)
		index_mailbox_set_recent_uid(&mbox->ibox, uid);
	// Puts the index's first recent UID just past the new messages, so later sessions do not see
	// them as recent.
	if (!mbox->ibox.keep_recent) {
		mail_index_update_header(ctx->trans,
					 offsetof(struct mail_index_header, first_recent_uid),
					 &next_uid, sizeof(next_uid), false);
	}
	if (t->ictx.first_saved_uid != NULL)
		*t->ictx.first_saved_uid = first_uid;
	if (t->ictx.last_saved_uid != NULL)
		*t->ictx.last_saved_uid = next_uid - 1;
	return 0;
}

// Renames the files into new/ and cur/; *moved_end_r is the first file not moved.
static int maildir_save_move_files(struct maildir_save_context *ctx,
				   struct maildir_filename **moved_end_r,
				   bool *new_changed_r, bool *cur_changed_r)
{
	struct mail_storage *storage = ctx->mbox->ibox.box.storage;
	struct maildir_filename *mf;
	int ret = 0;

	ctx->moving = true;
	for (mf = ctx->files; mf != NULL && ret == 0; mf = mf->next) T_BEGIN {
		bool newdir;
		const char *src = t_strconcat(ctx->tmpdir, "/", mf->basename, NULL);
		const char *dest = maildir_file_final_path(ctx, mf, &newdir);

		if (rename(src, dest) < 0) {
			if (MAILDIR_ERRNO_NOSPACE(errno))
				mail_storage_set_error(storage, MAIL_ERROR_NOSPACE,
						       "Not enough disk space");
			else
				mail_storage_set_critical(storage, "rename(%s, %s) failed: %m",
							  src, dest);
			*moved_end_r = mf;
			// Ends the loop, so this file and those after it stay in tmp/, which is what moved_end
			// tells the unlinking.
			ret = -1;
		} else if (newdir) {
			*new_changed_r = true;
		} else {
			*cur_changed_r = true;
		}
	} T_END;
	return ret;
}

// Makes the renames themselves durable. It runs before the UID list is written, so that a listed
// UID does not refer to a name a crash could take back.
static int maildir_save_sync_dirs(struct maildir_save_context *ctx, bool new_changed,
				  bool cur_changed)
{
	if (ctx->mbox->ibox.fsync_disable)
		return 0;
	if (new_changed && fdatasync_path(ctx->newdir) < 0) {
		i_error("fdatasync_path(%s) failed: %m", ctx->newdir);
		return -1;
	}
	if (cur_changed && fdatasync_path(ctx->curdir) < 0) {
		i_error("fdatasync_path(%s) failed: %m", ctx->curdir);
		return -1;
	}
	return 0;
}

// With the appends of this transaction, the index learns where the list stands.
static void maildir_save_set_uidlist_position(struct maildir_save_context *ctx,
					      uint32_t first_uid)
{
	struct maildir_mailbox *mbox = ctx->mbox;
	struct maildir_uidlist_position pos;

	// The position is recorded only if the list ends with this transaction's messages: first_uid
	// 101 and three files require a last UID of 103.
	if (!maildir_uidlist_get_position(mbox->uidlist, &pos) ||
	    pos.last_uid != first_uid + ctx->files_count - 1)
		return;
	// a few lines more to read cost less than an index header update in every
	// delivery's log record, which brings the index rewrite sooner
	if (ctx->read_pos.offset != 0 && pos.dev == ctx->read_pos.dev &&
	    pos.ino == ctx->read_pos.ino &&
	    pos.offset - ctx->read_pos.offset < MAILDIR_UIDLIST_POSITION_MIN_ADVANCE)
		return;
	// Reached when the list was read whole, is another file by now or has grown enough: read from
	// offset 40000, an end at 50000 returns above, while 60000 is recorded.
	unsigned int count = maildir_sync_index_count_upto(ctx->sync_ctx, first_uid - 1);
	if (count == (unsigned int)-1)
		return;
	pos.head_count = count + ctx->files_count;
	mail_index_update_header_ext(ctx->trans, mbox->uidlist_ext_id, 0, &pos, sizeof(pos));
}

// Adds the files in the order of their index appends, so that the UIDs of the list and the index
// match. first_uid is taken first, because the additions move the list's next UID.
static int maildir_save_uidlist_add(struct maildir_save_context *ctx)
{
	uint32_t first_uid = maildir_uidlist_get_next_uid(ctx->mbox->uidlist);

	for (struct maildir_filename *mf = ctx->files; mf != NULL; mf = mf->next) T_BEGIN {
		bool newdir;
		const char *fname = maildir_get_updated_filename(ctx, mf, &newdir);
		// The list also remembers which directory the file was moved to.
		enum maildir_uidlist_rec_flag flags = newdir ?
			MAILDIR_UIDLIST_REC_FLAG_NEW_DIR | MAILDIR_UIDLIST_REC_FLAG_RECENT :
			MAILDIR_UIDLIST_REC_FLAG_RECENT;
		int ret = maildir_uidlist_sync_next(ctx->uidlist_sync_ctx, fname, flags);
		i_assert(ret > 0);
	} T_END;
	maildir_uidlist_sync_finish(ctx->uidlist_sync_ctx);
	// The position is taken only after this has ended the list update successfully.
	if (maildir_uidlist_sync_deinit(&ctx->uidlist_sync_ctx) < 0)
		return -1;
	maildir_save_set_uidlist_position(ctx, first_uid);
	return 0;
}

// On success the lock stays held until commit_post. On failure everything has been rolled back and
// ctx freed, so the caller may use it for neither commit_post nor another rollback.
int maildir_transaction_save_commit_pre(struct maildir_save_context *ctx)
{
	struct maildir_transaction_context *t =
		(struct maildir_transaction_context *)ctx->ctx.transaction;
	struct maildir_mailbox *mbox = ctx->mbox;
	struct maildir_filename *moved_end = NULL;
	enum maildir_uidlist_sync_flags sync_flags;
	bool new_changed = false, cur_changed = false;
	int ret;

	i_assert(ctx->output == NULL);
	i_assert(ctx->finished);

	if (ctx->failed) {
		// a failed save left its index append without a file: committing would
		// give the UIDs to the wrong files
		mail_storage_set_critical(mbox->ibox.box.storage,
					  "Transaction with a failed save can't be committed");
		maildir_transaction_save_rollback(ctx);
		return -1;
	}

	// No refresh is needed at this point, as maildir_save_sync_index does it once the lock is
	// held.
	sync_flags = MAILDIR_UIDLIST_SYNC_PARTIAL | MAILDIR_UIDLIST_SYNC_NOREFRESH;
	// Waiting for the lock is necessary only if the caller wants UIDs or if keywords need letters;
	// otherwise the files can be moved without it.
	if ((t->ictx.flags & MAILBOX_TRANSACTION_FLAG_ASSIGN_UIDS) == 0 && !ctx->have_keywords)
		sync_flags |= MAILDIR_UIDLIST_SYNC_TRYLOCK;
	ret = maildir_uidlist_sync_init(mbox->uidlist, sync_flags, &ctx->uidlist_sync_ctx);
	// 0 means that the lock was not obtained, which is a failure unless merely trying was allowed.
	if (ret < 0 || (ret == 0 && (sync_flags & MAILDIR_UIDLIST_SYNC_TRYLOCK) == 0)) {
		maildir_transaction_save_rollback(ctx);
		return -1;
	}
	if (ret == 0) {
		ctx->uidlist_sync_ctx = NULL;
		maildir_save_drop_appends(ctx);
	} else {
		ctx->locked = true;
		// A second hold on the lock that outlasts the end of uidlist_sync_ctx, so that it is not
		// given up before commit_post.
		ret = maildir_uidlist_lock(mbox->uidlist);
		i_assert(ret > 0);
		if (maildir_save_sync_index(ctx) < 0) {
			maildir_transaction_save_rollback(ctx);
			return -1;
		}
	}

	ret = maildir_save_move_files(ctx, &moved_end, &new_changed, &cur_changed);
	if (ret == 0)
		ret = maildir_save_sync_dirs(ctx, new_changed, cur_changed);
	if (ret == 0 && ctx->uidlist_sync_ctx != NULL)
		ret = maildir_save_uidlist_add(ctx);

	maildir_uidlist_refresh_from_end(mbox->uidlist);
	if (t->ictx.saved_uid_validity != NULL)
		*t->ictx.saved_uid_validity = maildir_uidlist_get_uid_validity(mbox->uidlist);
	if (ctx->mail != NULL)
		mail_free(&ctx->mail);
	if (ctx->sync_ctx != NULL) {
		// The keyword context ends with sync_ctx on the next line, and a stale pointer would stop
		// the unlinking below from opening its own.
		ctx->keywords_sync_ctx = NULL;
		if (maildir_sync_index_finish(&ctx->sync_ctx, ret < 0, false) < 0)
			ret = -1;
	}
	if (ret < 0) {
		// Has to happen here, because the rollback does not know which files were moved.
		maildir_transaction_unlink_copied_files(ctx, moved_end);
		ctx->moving = false;
		maildir_transaction_save_rollback(ctx);
		return -1;
	}
	return 0;
}

// Called after a successful commit_pre; until then no other process can take the UID list lock, if
// this commit holds it.
void maildir_transaction_save_commit_post(struct maildir_save_context *ctx)
{
	if (ctx->locked)
		maildir_uidlist_unlock(ctx->mbox->uidlist);
	maildir_save_free(ctx);
}

// Serves the caller as well as the failure paths of commit_pre. A save in progress has to be
// finished or cancelled first, as the output stream must be gone; ctx is freed at the end.
void maildir_transaction_save_rollback(struct maildir_save_context *ctx)
{
	i_assert(ctx->output == NULL);

	if (!ctx->moving)
		maildir_transaction_unlink_copied_files(ctx, NULL);
	if (ctx->uidlist_sync_ctx != NULL)
		(void)maildir_uidlist_sync_deinit(&ctx->uidlist_sync_ctx);
	if (ctx->sync_ctx != NULL) {
		// Ended with the failure argument set, and before the UID list lock that covers it is
		// released.
		ctx->keywords_sync_ctx = NULL;
		(void)maildir_sync_index_finish(&ctx->sync_ctx, true, false);
	}
	if (ctx->locked) {
		maildir_uidlist_unlock(ctx->mbox->uidlist);
		ctx->locked = false;
	}
	maildir_save_free(ctx);
}
