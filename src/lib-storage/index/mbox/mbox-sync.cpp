// The mbox synchronisation loop: reads the file message by message inside an index
// synchronisation, matches each message with its index record (by X-UID, or by header
// MD5), gives new messages UIDs, writes pending index changes into the file, reclaims
// the space of expunged messages, makes room for grown headers, keeps the pseudo message
// of an emptied file and updates the index header. Every failure is recorded on the
// storage and rolls the index synchronisation back (-1); a file that is no mbox file
// gives MAIL_ERROR_NOTPOSSIBLE.
#include "lib.h"
#include "array.h"
#include "str.h"
#include "buffer.h"
#include "hostpid.h"
#include "istream.h"
#include "read-full.h"
#include "write-full.h"
#include "file-set-size.h"
#include "message-date.h"
#include "mbox-from.h"
#include "index-sync-changes.h"
#include "istream-raw-mbox.h"
#include "mbox-file.h"
#include "mbox-lock.h"
#include "mbox-sync-private.h"

#include <cerrno>
#include <cstddef>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utime.h>

// passes of one run before it gives up repairing what it found
#define MBOX_SYNC_MAX_PASSES 3
// how long to wait before touching a file whose size did not change
#define MBOX_SYNC_MTIME_WAIT_USECS 500000

#define PSEUDO_MESSAGE_BODY \
	"This text is part of the internal format of your mail folder, and is not\n" \
	"a real message.  It is created automatically by the mail system software.\n" \
	"If deleted, important folder data will be lost, and it will be re-created\n" \
	"with the data reset to initial values.\n"

static time_t mbox_sync_now_nonzero(void)
{
	time_t now = time(NULL);
	return now == 0 ? 1 : now;
}

void mbox_sync_set_critical(struct mbox_sync_context *sync_ctx, const char *fmt, ...)
{
	struct mail_storage *storage = &sync_ctx->mbox->storage->storage;
	va_list args;

	sync_ctx->errors = true;
	if (sync_ctx->ext_modified) {
		mail_storage_set_critical(storage, "mbox file %s was modified while we were "
					  "syncing, check your locking settings",
					  sync_ctx->mbox->path);
	}
	va_start(args, fmt);
	T_BEGIN {
		mail_storage_set_critical(storage, "%s", t_strdup_vprintf(fmt, args));
	} T_END;
	va_end(args);
}

void mbox_sync_file_updated(struct mbox_sync_context *sync_ctx, bool dirty)
{
	sync_ctx->file_written = true;
	// the size must be the new one, or the run's own write looks like another's
	if (fstat(sync_ctx->mbox->mbox_fd, &sync_ctx->last_stat) < 0)
		mbox_set_syscall_error(sync_ctx->mbox, "fstat()");
	if (dirty) {
		// the time is not to be trusted yet: only the size is compared now
		sync_ctx->last_stat.st_mtime = 0;
		sync_ctx->last_stat.st_mtim.tv_nsec = 0;
		return;
	}
	i_stream_sync(sync_ctx->input);
}

int mbox_sync_file_update_ext_modified(struct mbox_sync_context *sync_ctx)
{
	struct stat st;

	if (sync_ctx->mbox->mbox_fd == -1)
		return 0;
	if (fstat(sync_ctx->mbox->mbox_fd, &st) < 0)
		return mbox_set_syscall_error(sync_ctx->mbox, "fstat()");
	if (st.st_size != sync_ctx->last_stat.st_size ||
	    (sync_ctx->last_stat.st_mtime != 0 &&
	     (st.st_mtime != sync_ctx->last_stat.st_mtime ||
	      st.st_mtim.tv_nsec != sync_ctx->last_stat.st_mtim.tv_nsec)))
		sync_ctx->ext_modified = true;
	sync_ctx->last_stat = st;
	return 0;
}

int mbox_sync_seek(struct mbox_sync_context *sync_ctx, uoff_t from_offset)
{
	if (istream_raw_mbox_seek(sync_ctx->input, from_offset) < 0) {
		mbox_sync_set_critical(sync_ctx, "Unexpectedly lost From-line at offset %llu "
				       "from mbox file %s", (unsigned long long)from_offset,
				       sync_ctx->mbox->path);
		return -1;
	}
	return 0;
}

static uint32_t mbox_sync_idx_messages_count(struct mbox_sync_context *sync_ctx)
{
	// after a reset the old records no longer exist for this run
	return sync_ctx->index_reset ? 0 :
		mail_index_view_get_messages_count(sync_ctx->sync_view);
}

// The index records from idx_seq on belong to messages that are gone from the file.
static void mbox_sync_expunge_rest(struct mbox_sync_context *sync_ctx)
{
	uint32_t messages_count = mbox_sync_idx_messages_count(sync_ctx);

	while (sync_ctx->idx_seq <= messages_count)
		mail_index_expunge(sync_ctx->t, sync_ctx->idx_seq++);
}

// 1 a message was read into mail_ctx, 0 end of file, -1 the file lost its structure.
static int mbox_sync_read_next_mail(struct mbox_sync_context *sync_ctx,
				    struct mbox_sync_mail_context *mail_ctx)
{
	uoff_t hdr_offset = istream_raw_mbox_get_header_offset(sync_ctx->input);

	if (istream_raw_mbox_is_eof(sync_ctx->input))
		return 0;
	if (hdr_offset == (uoff_t)-1) {
		mbox_sync_set_critical(sync_ctx, "Unexpectedly lost From-line at offset %llu "
				       "from mbox file %s",
				       (unsigned long long)istream_raw_mbox_get_start_offset(sync_ctx->input),
				       sync_ctx->mbox->path);
		return -1;
	}

	p_clear(sync_ctx->mail_keyword_pool);
	*mail_ctx = {};
	mail_ctx->sync_ctx = sync_ctx;
	mail_ctx->seq = ++sync_ctx->seq;
	mail_ctx->header = sync_ctx->header;
	mail_ctx->mail.from_offset = istream_raw_mbox_get_start_offset(sync_ctx->input);
	mail_ctx->mail.offset = hdr_offset;
	mail_ctx->hdr_offset = hdr_offset;
	array_create(&mail_ctx->mail.keywords, sync_ctx->mail_keyword_pool, 4);
	// the MD5 finds, among the index's records, a message that lost its X-UID, or is
	// stored; past the last record, with nothing to store, it is not wanted: a first
	// sync computes none
	mail_ctx->no_hdr_md5 = !sync_ctx->mbox->mbox_save_md5 && !sync_ctx->delay_writes &&
		sync_ctx->idx_seq > mbox_sync_idx_messages_count(sync_ctx);

	mbox_sync_parse_next_mail(sync_ctx->input, mail_ctx);
	if (istream_raw_mbox_is_corrupted(sync_ctx->input)) {
		mbox_sync_set_critical(sync_ctx, "Unexpectedly lost From-line at offset %llu "
				       "from mbox file %s",
				       (unsigned long long)mail_ctx->mail.from_offset,
				       sync_ctx->mbox->path);
		return -1;
	}
	mail_ctx->mail.body_size =
		istream_raw_mbox_get_body_size(sync_ctx->input, mail_ctx->content_length);
	if (mail_ctx->mail.body_size == (uoff_t)-1 ||
	    istream_raw_mbox_is_corrupted(sync_ctx->input)) {
		mbox_sync_set_critical(sync_ctx, "Unexpectedly lost From-line at offset %llu "
				       "from mbox file %s",
				       (unsigned long long)mail_ctx->mail.from_offset,
				       sync_ctx->mbox->path);
		return -1;
	}

	if ((mail_ctx->mail.flags & MAIL_RECENT) != 0 && !mail_ctx->mail.pseudo) {
		// the Status header gets its O when \Recent is not kept
		if (!sync_ctx->mbox->ibox.keep_recent)
			mail_ctx->need_rewrite = true;
		mail_ctx->recent = true;
	}
	return 1;
}

// Expunges the records below uid. 1 with *rec_r the record of uid (NULL past the
// index's end), 0 the UID cannot be used (critical) and the message needs a new one.
static int mbox_sync_read_index_rec(struct mbox_sync_context *sync_ctx, uint32_t uid,
				    const struct mail_index_record **rec_r)
{
	uint32_t messages_count = mbox_sync_idx_messages_count(sync_ctx);
	const struct mail_index_record *rec = NULL;

	*rec_r = NULL;
	while (sync_ctx->idx_seq <= messages_count) {
		rec = mail_index_lookup(sync_ctx->sync_view, sync_ctx->idx_seq);
		if (uid <= rec->uid)
			break;
		// its message is gone from the file
		mail_index_expunge(sync_ctx->t, sync_ctx->idx_seq);
		sync_ctx->idx_seq++;
		rec = NULL;
	}

	if (rec == NULL && uid < sync_ctx->idx_next_uid) {
		mbox_sync_set_critical(sync_ctx, "mbox sync: Expunged message reappeared in "
				       "mailbox %s (UID %u < %u, seq=%u, idx_msgs=%u)",
				       sync_ctx->mbox->path, uid, sync_ctx->idx_next_uid,
				       sync_ctx->seq, messages_count);
		return 0;
	}
	if (rec != NULL && rec->uid != uid) {
		mbox_sync_set_critical(sync_ctx, "mbox sync: UID inserted in the middle of "
				       "mailbox %s (%u > %u, seq=%u, idx_msgs=%u)",
				       sync_ctx->mbox->path, rec->uid, uid, sync_ctx->seq,
				       messages_count);
		return 0;
	}
	*rec_r = rec;
	return 1;
}

// The first record from idx_seq whose stored header MD5 equals the message's; the
// records passed on the way are expunged. NULL when none matches.
static const struct mail_index_record *
mbox_sync_find_index_md5(struct mbox_sync_context *sync_ctx, const unsigned char *hdr_md5_sum)
{
	uint32_t messages_count = mbox_sync_idx_messages_count(sync_ctx);
	uint32_t md5_ext = sync_ctx->mbox->ibox.md5hdr_ext_idx;

	while (sync_ctx->idx_seq <= messages_count) {
		const void *data;
		bool expunged;

		mail_index_lookup_ext(sync_ctx->sync_view, sync_ctx->idx_seq, md5_ext,
				      &data, &expunged);
		if (data != NULL && memcmp(data, hdr_md5_sum, MD5_RESULTLEN) == 0)
			return mail_index_lookup(sync_ctx->sync_view, sync_ctx->idx_seq);
		mail_index_expunge(sync_ctx->t, sync_ctx->idx_seq);
		sync_ctx->idx_seq++;
	}
	return NULL;
}

static void mbox_sync_read_index_syncs(struct mbox_sync_context *sync_ctx, uint32_t uid,
				       bool *sync_expunge_r)
{
	if (uid == 0 || sync_ctx->index_reset) {
		// what is pending belongs to records this run drops: none of it may expunge
		// or change a message the index does not know
		index_sync_changes_read(sync_ctx->sync_changes, (uint32_t)-1, sync_expunge_r);
		index_sync_changes_reset(sync_ctx->sync_changes);
		*sync_expunge_r = false;
		return;
	}
	index_sync_changes_read(sync_ctx->sync_changes, uid, sync_expunge_r);
	// a run that may not write the file leaves expunges for one that may
	if (sync_ctx->mbox->mbox_readonly ||
	    (sync_ctx->input != NULL && sync_ctx->write_fd == -1))
		*sync_expunge_r = false;
}

// A dirty record holds changes the file does not have yet: they win.
static void mbox_sync_get_dirty_flags(struct mbox_sync_mail_context *mail_ctx,
				      const struct mail_index_record *rec)
{
	struct mbox_sync_context *sync_ctx = mail_ctx->sync_ctx;
	ARRAY_TYPE(keyword_indexes) idx_keywords;
	uint8_t idx_flags, mbox_flags;

	mail_ctx->mail.flags &= (uint8_t)~MAIL_INDEX_MAIL_FLAG_DIRTY;

	idx_flags = rec->flags & MAIL_FLAGS_NONRECENT;
	mbox_flags = mail_ctx->mail.flags & MAIL_FLAGS_NONRECENT;
	if (idx_flags != mbox_flags) {
		mail_ctx->need_rewrite = true;
		mail_ctx->mail.flags = (uint8_t)((mail_ctx->mail.flags & ~MAIL_FLAGS_NONRECENT) |
						 idx_flags | MAIL_INDEX_MAIL_FLAG_DIRTY);
	}

	array_create(&idx_keywords, sync_ctx->mail_keyword_pool, 8);
	mail_index_lookup_keywords(sync_ctx->sync_view, sync_ctx->idx_seq, &idx_keywords);
	if (!index_keyword_array_cmp(&idx_keywords, &mail_ctx->mail.keywords)) {
		mail_ctx->need_rewrite = true;
		mail_ctx->mail.flags |= MAIL_INDEX_MAIL_FLAG_DIRTY;
		array_clear(&mail_ctx->mail.keywords);
		array_append_array(&mail_ctx->mail.keywords, &idx_keywords);
	}
}

static void mbox_sync_apply_index_syncs(struct mbox_sync_mail_context *mail_ctx)
{
	struct mbox_sync_context *sync_ctx = mail_ctx->sync_ctx;
	struct mailbox *box = &sync_ctx->mbox->ibox.box;
	enum mail_index_sync_type sync_type;
	uint8_t flags;

	if (!index_sync_changes_have(sync_ctx->sync_changes))
		return;

	flags = mail_ctx->mail.flags;
	index_sync_changes_apply(sync_ctx->sync_changes, sync_ctx->mail_keyword_pool,
				 &flags, &mail_ctx->mail.keywords, &sync_type);
	if (sync_type == 0)
		return;
	if (box->v.sync_notify != NULL)
		box->v.sync_notify(box, mail_ctx->mail.uid, index_sync_type_convert(sync_type));
	mail_ctx->mail.flags = flags | MAIL_INDEX_MAIL_FLAG_DIRTY;
	mail_ctx->need_rewrite = true;
}

static void mbox_sync_handle_expunge(struct mbox_sync_mail_context *mail_ctx)
{
	struct mbox_sync_context *sync_ctx = mail_ctx->sync_ctx;
	struct mailbox *box = &sync_ctx->mbox->ibox.box;

	if (box->v.sync_notify != NULL)
		box->v.sync_notify(box, mail_ctx->mail.uid, MAILBOX_SYNC_TYPE_EXPUNGE);
	mail_index_expunge(sync_ctx->t, mail_ctx->mail.idx_seq);

	mail_ctx->mail.expunged = true;
	mail_ctx->mail.uid = 0;
	mail_ctx->mail.offset = mail_ctx->mail.from_offset;
	mail_ctx->mail.space = (off_t)(mail_ctx->body_offset - mail_ctx->mail.from_offset +
				       mail_ctx->mail.body_size);
	if (mail_ctx->seq == 1) {
		// the next message becomes the first: the line end before its From_ goes too
		mail_ctx->mail.space++;
		if (istream_raw_mbox_has_crlf_ending(sync_ctx->input)) {
			mail_ctx->mail.space++;
			sync_ctx->first_mail_crlf_expunged = true;
		}
		sync_ctx->base_uid_last_offset = 0;
	}
	sync_ctx->expunged_space += (uoff_t)mail_ctx->mail.space;
}

int mbox_sync_file_read(struct mbox_sync_context *sync_ctx, uoff_t offset, uoff_t size,
			mbox_sync_file_read_callback_t *consume, void *context)
{
	struct istream *input = sync_ctx->file_input;

	// what the scan read just now is usually still buffered
	if (!i_stream_seek_back_buffered(input, offset))
		i_stream_seek(input, offset);
	while (size > 0) {
		const unsigned char *data;
		size_t n;

		if (i_stream_read_data(input, &data, &n, 0) <= 0 && n == 0) {
			mbox_sync_set_critical(sync_ctx, "Unexpectedly lost From-line at offset %llu "
					       "from mbox file %s", (unsigned long long)offset,
					       sync_ctx->mbox->path);
			return -1;
		}
		if (n > size)
			n = (size_t)size;
		consume(context, data, n);
		i_stream_skip(input, n);
		size -= n;
	}
	return 0;
}

static void mbox_from_line_append(void *context, const unsigned char *data, size_t size)
{
	buffer_append((buffer_t *)context, data, size);
}

// Copies the From_ line before a rewrite at a lower offset overwrites it.
static int mbox_read_from_line(struct mbox_sync_mail_context *mail_ctx)
{
	struct mbox_sync_context *sync_ctx = mail_ctx->sync_ctx;

	str_truncate(sync_ctx->from_line, 0);
	return mbox_sync_file_read(sync_ctx, mail_ctx->mail.from_offset,
				   mail_ctx->hdr_offset - mail_ctx->mail.from_offset,
				   mbox_from_line_append, sync_ctx->from_line);
}

static int mbox_write_from_line(struct mbox_sync_mail_context *mail_ctx)
{
	struct mbox_sync_context *sync_ctx = mail_ctx->sync_ctx;
	string_t *str = sync_ctx->from_line;

	if (pwrite_full(sync_ctx->write_fd, str_data(str), str_len(str),
			(off_t)mail_ctx->mail.from_offset) < 0)
		return mbox_set_syscall_error(sync_ctx->mbox, "pwrite_full()");
	mbox_sync_file_updated(sync_ctx, false);
	return 0;
}

static int mbox_sync_handle_header(struct mbox_sync_mail_context *mail_ctx)
{
	struct mbox_sync_context *sync_ctx = mail_ctx->sync_ctx;
	uoff_t skip = 0;
	int ret;

	if (sync_ctx->expunged_space > 0 && sync_ctx->need_space_seq == 0) {
		// move the message back over the expunged space
		off_t move_diff = -(off_t)sync_ctx->expunged_space;
		uoff_t orig_from_offset = mail_ctx->mail.from_offset;

		if (sync_ctx->dest_first_mail) {
			// the line end before the From_ line is counted in expunged_space
			skip = sync_ctx->first_mail_crlf_expunged ? 2 : 1;
			mail_ctx->mail.from_offset += skip;
		}
		if (mbox_read_from_line(mail_ctx) < 0)
			return -1;

		mbox_sync_update_header(mail_ctx);
		if ((ret = mbox_sync_try_rewrite(mail_ctx, move_diff)) < 0)
			return -1;
		if (ret > 0) {
			i_assert((off_t)mail_ctx->mail.from_offset >= -move_diff);
			mail_ctx->mail.from_offset += move_diff;
			mail_ctx->mail.offset += move_diff;
			if (mbox_write_from_line(mail_ctx) < 0)
				return -1;
			return 0;
		}
		mail_ctx->mail.from_offset = orig_from_offset;
	} else if (mail_ctx->need_rewrite) {
		mbox_sync_update_header(mail_ctx);
		if (sync_ctx->delay_writes && sync_ctx->need_space_seq == 0) {
			// written by a later run that may write
			mail_ctx->dirty = true;
			return 0;
		}
		if ((ret = mbox_sync_try_rewrite(mail_ctx, 0)) < 0)
			return -1;
		if (ret > 0)
			return 0;
	} else {
		return 0;
	}

	if (sync_ctx->need_space_seq == 0) {
		// the first message of a run that waits for room
		sync_ctx->need_space_seq = sync_ctx->seq;
		sync_ctx->space_diff = 0;

		if (sync_ctx->expunged_space > 0) {
			// the freed space before it becomes the run's leading record
			struct mbox_sync_mail mail = {};

			mail.expunged = true;
			mail.from_offset = mail_ctx->mail.from_offset + skip -
				sync_ctx->expunged_space;
			mail.offset = mail.from_offset;
			mail.space = (off_t)sync_ctx->expunged_space;

			sync_ctx->space_diff = (off_t)sync_ctx->expunged_space;
			sync_ctx->expunged_space = 0;
			i_assert(sync_ctx->space_diff < -mail_ctx->mail.space);

			sync_ctx->need_space_seq--;
			array_append(&sync_ctx->mails, &mail, 1);
		}
	}
	return 0;
}

static void mbox_sync_update_md5_if_changed(struct mbox_sync_mail_context *mail_ctx,
					    uint32_t seq)
{
	struct mbox_sync_context *sync_ctx = mail_ctx->sync_ctx;
	uint32_t md5_ext = sync_ctx->mbox->ibox.md5hdr_ext_idx;
	const void *data = NULL;
	bool expunged;

	if (seq <= mbox_sync_idx_messages_count(sync_ctx))
		mail_index_lookup_ext(sync_ctx->sync_view, seq, md5_ext, &data, &expunged);
	if (data == NULL || memcmp(data, mail_ctx->hdr_md5_sum, MD5_RESULTLEN) != 0)
		mail_index_update_ext(sync_ctx->t, seq, md5_ext, mail_ctx->hdr_md5_sum, NULL);
}

static void mbox_sync_update_index_keywords(struct mbox_sync_mail_context *mail_ctx,
					    uint32_t seq)
{
	struct mail_index *index = mail_ctx->sync_ctx->mbox->ibox.index;
	struct mail_keywords *keywords =
		mail_index_keywords_create_from_indexes(index, &mail_ctx->mail.keywords);

	mail_index_update_keywords(mail_ctx->sync_ctx->t, seq, MODIFY_REPLACE, keywords);
	mail_index_keywords_free(&keywords);
}

static void mbox_sync_update_index(struct mbox_sync_mail_context *mail_ctx,
				   const struct mail_index_record *rec)
{
	struct mbox_sync_context *sync_ctx = mail_ctx->sync_ctx;
	struct mbox_sync_mail *mail = &mail_ctx->mail;
	const uint8_t kept_mask = (uint8_t)MAIL_FLAGS_NONRECENT | (uint8_t)MAIL_INDEX_MAIL_FLAG_BACKEND;
	uint8_t mbox_flags = mail->flags & kept_mask;
	uint32_t seq;

	if (mail_ctx->dirty)
		mbox_flags |= MAIL_INDEX_MAIL_FLAG_DIRTY;
	else if (sync_ctx->delay_writes)
		mbox_flags |= mail->flags & MAIL_INDEX_MAIL_FLAG_DIRTY;

	if (rec == NULL) {
		mail_index_append(sync_ctx->t, mail->uid, &seq);
		mail_index_update_flags(sync_ctx->t, seq, MODIFY_REPLACE,
					(enum mail_flags)mbox_flags);
		if (array_count(&mail->keywords) > 0)
			mbox_sync_update_index_keywords(mail_ctx, seq);
		mail->idx_seq = seq;
	} else {
		ARRAY_TYPE(keyword_indexes) idx_keywords;

		seq = sync_ctx->idx_seq;
		if ((rec->flags & kept_mask) != (mbox_flags & kept_mask)) {
			mail_index_update_flags(sync_ctx->t, seq, MODIFY_REPLACE,
						(enum mail_flags)mbox_flags);
		} else if ((rec->flags & MAIL_INDEX_MAIL_FLAG_DIRTY) !=
			   (mbox_flags & MAIL_INDEX_MAIL_FLAG_DIRTY)) {
			mail_index_update_flags(sync_ctx->t, seq,
				(mbox_flags & MAIL_INDEX_MAIL_FLAG_DIRTY) != 0 ?
				MODIFY_ADD : MODIFY_REMOVE,
				(enum mail_flags)MAIL_INDEX_MAIL_FLAG_DIRTY);
		}

		array_create(&idx_keywords, sync_ctx->mail_keyword_pool, 8);
		mail_index_lookup_keywords(sync_ctx->sync_view, seq, &idx_keywords);
		if (!index_keyword_array_cmp(&idx_keywords, &mail->keywords))
			mbox_sync_update_index_keywords(mail_ctx, seq);
	}

	if (sync_ctx->mbox->mbox_save_md5)
		mbox_sync_update_md5_if_changed(mail_ctx, seq);

	if (!mail_ctx->recent)
		sync_ctx->last_nonrecent_uid = mail->uid;

	if (sync_ctx->need_space_seq == 0) {
		// a message waiting for room gets its offset once it is rewritten
		const void *data = NULL;
		uint64_t offset = mail->from_offset;

		if (rec != NULL)
			mail_index_lookup_ext(sync_ctx->sync_view, seq, sync_ctx->mbox->mbox_ext_idx,
					      &data, NULL);
		if (rec == NULL || sync_ctx->expunged_space > 0 || data == NULL ||
		    memcmp(data, &offset, sizeof(offset)) != 0)
			mail_index_update_ext(sync_ctx->t, seq, sync_ctx->mbox->mbox_ext_idx,
					      &offset, NULL);
	}
}

// Writes the new From_ line offsets of a rewritten run into the index.
static void mbox_sync_update_from_offsets(struct mbox_sync_context *sync_ctx)
{
	unsigned int i, count;
	const struct mbox_sync_mail *mails = array_get(&sync_ctx->mails, &count);

	for (i = 0; i < count; i++) {
		if (mails[i].idx_seq == 0 || mails[i].expunged)
			continue;
		uint64_t offset = mails[i].from_offset;
		sync_ctx->moved_offsets = true;
		mail_index_update_ext(sync_ctx->t, mails[i].idx_seq,
				      sync_ctx->mbox->mbox_ext_idx, &offset, NULL);
	}
}

static void mbox_sync_clear_run(struct mbox_sync_context *sync_ctx)
{
	sync_ctx->need_space_seq = 0;
	array_clear(&sync_ctx->mails);
	p_clear(sync_ctx->saved_keywords_pool);
}

// Adds the message to the waiting run and rewrites the run once it has room.
static int mbox_sync_handle_missing_space(struct mbox_sync_mail_context *mail_ctx)
{
	struct mbox_sync_context *sync_ctx = mail_ctx->sync_ctx;
	uoff_t end_offset, move_diff, extra_space, needed_space;
	uint32_t last_seq;

	if (array_is_created(&mail_ctx->mail.keywords) &&
	    array_count(&mail_ctx->mail.keywords) == 0) {
		// a record without keywords keeps no array: a run of every message of a
		// large file would hold one each
		memset(&mail_ctx->mail.keywords, 0, sizeof(mail_ctx->mail.keywords));
	} else if (array_is_created(&mail_ctx->mail.keywords)) {
		// the per-message pool is cleared before the run is written
		ARRAY_TYPE(keyword_indexes) keywords_copy;

		array_create(&keywords_copy, sync_ctx->saved_keywords_pool,
			     array_count(&mail_ctx->mail.keywords));
		array_append_array(&keywords_copy, &mail_ctx->mail.keywords);
		mail_ctx->mail.keywords = keywords_copy;
	}
	// the rewrite checks that the header is still as it was read
	if (!mail_ctx->mail.expunged && mail_ctx->mail.space <= 0 &&
	    mbox_sync_mail_hash_header(sync_ctx, &mail_ctx->mail, mail_ctx->hdr_offset,
				       mail_ctx->body_offset) < 0)
		return -1;
	array_append(&sync_ctx->mails, &mail_ctx->mail, 1);

	sync_ctx->space_diff += mail_ctx->mail.space;
	if (sync_ctx->space_diff < 0) {
		if (sync_ctx->expunged_space > 0) {
			i_assert(sync_ctx->expunged_space == (uoff_t)mail_ctx->mail.space);
			sync_ctx->expunged_space = 0;
		}
		return 0;
	}

	if (mail_ctx->mail.expunged) {
		// the expunged message gives the room; don't waste all of it on padding
		extra_space = MBOX_HEADER_PADDING *
			(uoff_t)(sync_ctx->seq - sync_ctx->need_space_seq + 1);
		needed_space = (uoff_t)(mail_ctx->mail.space - sync_ctx->space_diff);
		if ((uoff_t)sync_ctx->space_diff > needed_space + extra_space) {
			move_diff = needed_space + extra_space;
			sync_ctx->expunged_space =
				(uoff_t)mail_ctx->mail.space - (needed_space + extra_space);
		} else {
			move_diff = (uoff_t)mail_ctx->mail.space;
			extra_space = (uoff_t)sync_ctx->space_diff;
			sync_ctx->expunged_space = 0;
		}
		last_seq = sync_ctx->seq - 1;
		array_delete(&sync_ctx->mails, array_count(&sync_ctx->mails) - 1, 1);
		end_offset = mail_ctx->mail.from_offset;
	} else {
		// this message's own padding gives the room: the run ends at its body
		sync_ctx->expunged_space = 0;
		last_seq = sync_ctx->seq;
		end_offset = mail_ctx->body_offset;
		move_diff = 0;
		extra_space = (uoff_t)sync_ctx->space_diff;
	}

	if (mbox_sync_file_update_ext_modified(sync_ctx) < 0)
		return -1;
	if (mbox_sync_rewrite(sync_ctx, last_seq == sync_ctx->seq ? mail_ctx : NULL,
			      end_offset, (off_t)move_diff, extra_space,
			      sync_ctx->need_space_seq, last_seq) < 0)
		return -1;

	mbox_sync_update_from_offsets(sync_ctx);
	mbox_sync_clear_run(sync_ctx);
	return 0;
}

// 1 positioned before message seq of the index (0: the file's start), 0 its offset
// proved wrong and the stream stays where it was, -1 error.
static int mbox_sync_seek_to_seq(struct mbox_sync_context *sync_ctx, uint32_t seq)
{
	struct mbox_mailbox *mbox = sync_ctx->mbox;
	uint32_t uid;

	if (seq == 0) {
		if (istream_raw_mbox_seek(mbox->mbox_stream, 0) < 0) {
			mbox->invalid_mbox_file = true;
			mail_storage_set_error(&mbox->storage->storage, MAIL_ERROR_NOTPOSSIBLE,
					       "Mailbox isn't a valid mbox file");
			return -1;
		}
		seq++;
	} else {
		uoff_t old_offset = istream_raw_mbox_get_start_offset(sync_ctx->input);
		bool deleted;
		int ret = mbox_file_seek(mbox, sync_ctx->sync_view, seq, &deleted);

		if (ret < 0) {
			if (deleted) {
				mbox_sync_set_critical(sync_ctx, "Message was expunged unexpectedly "
						       "in mbox file %s", mbox->path);
			}
			return -1;
		}
		if (ret == 0) {
			if (istream_raw_mbox_seek(mbox->mbox_stream, old_offset) < 0) {
				mbox_sync_set_critical(sync_ctx, "Error seeking back to original "
						       "offset %s in mbox file %s",
						       dec2str(old_offset), mbox->path);
				return -1;
			}
			return 0;
		}
	}

	if (seq <= 1)
		uid = 0;
	else
		mail_index_lookup_uid(sync_ctx->sync_view, seq - 1, &uid);
	sync_ctx->prev_msg_uid = uid;

	// both are raised again when the message is read
	sync_ctx->seq = seq - 1;
	sync_ctx->idx_seq = seq;
	if (sync_ctx->seq == 0 && istream_raw_mbox_get_start_offset(sync_ctx->input) != 0) {
		// the pseudo message lies before the index's first message
		sync_ctx->seq++;
	}
	sync_ctx->dest_first_mail = sync_ctx->seq == 0;
	if (istream_raw_mbox_get_body_offset(sync_ctx->input) == (uoff_t)-1) {
		mbox_sync_set_critical(sync_ctx, "Unexpectedly lost From-line at offset %llu "
				       "from mbox file %s",
				       (unsigned long long)istream_raw_mbox_get_start_offset(sync_ctx->input),
				       mbox->path);
		return -1;
	}
	return 1;
}

static int mbox_sync_seek_to_uid(struct mbox_sync_context *sync_ctx, uint32_t uid)
{
	uint32_t seq1, seq2;

	i_assert(!sync_ctx->index_reset);
	if (mail_index_lookup_seq_range(sync_ctx->sync_view, uid, (uint32_t)-1, &seq1, &seq2))
		return mbox_sync_seek_to_seq(sync_ctx, seq1);

	// nothing from uid on is in the index: go to the end of the file
	const struct stat *st = i_stream_stat(sync_ctx->file_input, true);
	if (st == NULL)
		return mbox_set_syscall_error(sync_ctx->mbox, "i_stream_stat()");
	if (istream_raw_mbox_seek(sync_ctx->mbox->mbox_stream, (uoff_t)st->st_size) < 0) {
		mbox_sync_set_critical(sync_ctx, "Error seeking to end of mbox file %s",
				       sync_ctx->mbox->path);
		return -1;
	}
	sync_ctx->idx_seq = mail_index_view_get_messages_count(sync_ctx->sync_view) + 1;
	return 1;
}

// In a partial pass: 1 go on reading (maybe after a jump), 0 the pass is done, -1 error.
static int mbox_sync_partial_seek_next(struct mbox_sync_context *sync_ctx, uint32_t next_uid,
				       bool *partial, bool *skipped_mails)
{
	const struct mail_index_header *hdr = sync_ctx->hdr;
	bool keep_recent = sync_ctx->mbox->ibox.keep_recent;
	uint32_t uid;
	int ret;

	// what remains queued concerns the next message
	index_sync_changes_delete_to(sync_ctx->sync_changes, next_uid);
	if (index_sync_changes_have(sync_ctx->sync_changes))
		return 1;

	if (hdr->first_recent_uid <= next_uid && !keep_recent) {
		// the following messages need their Status O
		return 1;
	}

	uid = index_sync_changes_get_next_uid(sync_ctx->sync_changes);
	if (hdr->first_recent_uid < hdr->next_uid && (uid > hdr->first_recent_uid || uid == 0) &&
	    !keep_recent)
		uid = hdr->first_recent_uid;

	if (uid != 0) {
		if (uid != next_uid) {
			*skipped_mails = true;
			next_uid = uid;
		}
		ret = mbox_sync_seek_to_uid(sync_ctx, next_uid);
	} else {
		uint32_t messages_count;

		if (!sync_ctx->mbox->mbox_sync_dirty)
			return 0;
		// the file changed: look for messages after the last known one
		messages_count = mail_index_view_get_messages_count(sync_ctx->sync_view);
		if (sync_ctx->seq + 1 != messages_count) {
			ret = mbox_sync_seek_to_seq(sync_ctx, messages_count);
			*skipped_mails = true;
		} else {
			ret = 1;
		}
		*partial = false;
	}

	if (ret == 0) {
		// the offset was wrong: read on in order from here
		*partial = false;
		ret = 1;
	}
	return ret;
}

// One pass over the file. 1 done, 0 the pass must be repeated, -1 error.
static int mbox_sync_loop(struct mbox_sync_context *sync_ctx,
			  struct mbox_sync_mail_context *mail_ctx, bool partial)
{
	const struct mail_index_record *rec;
	uint32_t uid;
	uoff_t offset;
	bool expunged, skipped_mails = false, uids_broken = false;
	int ret;

	ret = mbox_sync_seek_to_seq(sync_ctx, 0);
	if (ret <= 0)
		return ret;

	if (sync_ctx->renumber_uids && !sync_ctx->index_reset)
		mbox_sync_expunge_rest(sync_ctx);

	while ((ret = mbox_sync_read_next_mail(sync_ctx, mail_ctx)) > 0) {
		struct mbox_sync_mail *mail = &mail_ctx->mail;

		if (mail_ctx->seq == 1 && sync_ctx->base_uid_validity != 0 &&
		    sync_ctx->hdr->uid_validity != 0 &&
		    sync_ctx->base_uid_validity != sync_ctx->hdr->uid_validity) {
			i_warning("UIDVALIDITY changed (%u -> %u) in mbox file %s",
				  sync_ctx->hdr->uid_validity, sync_ctx->base_uid_validity,
				  sync_ctx->mbox->path);
			sync_ctx->index_reset = true;
			sync_ctx->mbox->mbox_sync_dirty = true;
			return 0;
		}

		if (mail->uid_broken && partial) {
			// only a full pass can tell which UIDs are right
			if (!sync_ctx->mbox->mbox_sync_dirty) {
				sync_ctx->mbox->mbox_sync_dirty = true;
				mbox_sync_set_critical(sync_ctx, "UIDs broken with partial sync "
						       "in mbox file %s", sync_ctx->mbox->path);
			}
			return 0;
		}
		if (mail->uid_broken)
			uids_broken = true;

		rec = NULL;
		if (mail->pseudo) {
			// has no index record
		} else if (mail->uid != 0) {
			if (!sync_ctx->index_reset &&
			    mbox_sync_read_index_rec(sync_ctx, mail->uid, &rec) == 0)
				mail->uid = 0;
		} else if (sync_ctx->delay_writes ||
			   sync_ctx->idx_seq <= mbox_sync_idx_messages_count(sync_ctx)) {
			// it may have lost its X-UID: the header MD5 can tell
			sync_ctx->mbox->mbox_save_md5 = true;
			if (!sync_ctx->index_reset) {
				rec = mbox_sync_find_index_md5(sync_ctx, mail_ctx->hdr_md5_sum);
				if (rec != NULL)
					mail->uid = rec->uid;
			}
		}

		// with the pseudo message only the first change is read, for the jump
		mbox_sync_read_index_syncs(sync_ctx, mail->pseudo ? 1 : mail->uid, &expunged);
		if (mail->pseudo)
			expunged = false;
		else if (rec == NULL)
			partial = false;

		if (mail->uid == 0 && !mail->pseudo) {
			// every later message is new too
			if (!sync_ctx->index_reset)
				mbox_sync_expunge_rest(sync_ctx);
			if (sync_ctx->next_uid > MAIL_INDEX_MAX_UID) {
				mbox_sync_set_critical(sync_ctx, "Out of UIDs, renumbering them "
						       "in mbox file %s", sync_ctx->mbox->path);
				// new UIDs need a new UID validity
				sync_ctx->renumber_uids = true;
				sync_ctx->index_reset = true;
				return 0;
			}
			mail_ctx->need_rewrite = true;
			mail->uid = sync_ctx->next_uid++;
		}
		sync_ctx->prev_msg_uid = mail->uid;
		if (!mail->pseudo)
			mail->idx_seq = sync_ctx->idx_seq;
		uid = mail->uid;

		if (expunged) {
			mbox_sync_handle_expunge(mail_ctx);
		} else {
			if (!mail->pseudo) {
				if (rec != NULL && (rec->flags & MAIL_INDEX_MAIL_FLAG_DIRTY) != 0)
					mbox_sync_get_dirty_flags(mail_ctx, rec);
				mbox_sync_apply_index_syncs(mail_ctx);
			}
			if (mbox_sync_handle_header(mail_ctx) < 0)
				return -1;
			sync_ctx->dest_first_mail = false;
		}

		if (!mail->pseudo) {
			if (!expunged)
				mbox_sync_update_index(mail_ctx, rec);
			sync_ctx->idx_seq++;
		}

		istream_raw_mbox_next(sync_ctx->input, mail->body_size);
		offset = istream_raw_mbox_get_start_offset(sync_ctx->input);

		if (sync_ctx->need_space_seq != 0) {
			if (mbox_sync_handle_missing_space(mail_ctx) < 0)
				return -1;
			if (mbox_sync_seek(sync_ctx, offset) < 0)
				return -1;
		} else if (sync_ctx->expunged_space > 0) {
			if (!expunged) {
				// the header moved back already, the body follows it
				if (mbox_sync_file_update_ext_modified(sync_ctx) < 0)
					return -1;
				if (mbox_move(sync_ctx, mail_ctx->body_offset - sync_ctx->expunged_space,
					      mail_ctx->body_offset, mail->body_size) < 0)
					return -1;
				if (mbox_sync_seek(sync_ctx, offset) < 0)
					return -1;
			}
		} else if (partial) {
			ret = mbox_sync_partial_seek_next(sync_ctx, uid + 1, &partial,
							  &skipped_mails);
			if (ret <= 0)
				break;
		}
	}
	if (ret < 0)
		return -1;

	if (istream_raw_mbox_is_eof(sync_ctx->input) && !sync_ctx->index_reset) {
		// what the index has beyond the file's end is gone
		mbox_sync_expunge_rest(sync_ctx);
	}

	if (!skipped_mails)
		sync_ctx->mbox->mbox_sync_dirty = false;
	if (uids_broken && sync_ctx->delay_writes) {
		// the run that writes the fixes must read everything
		sync_ctx->mbox->mbox_sync_dirty = true;
	}
	return 1;
}

static int mbox_write_pseudo(struct mbox_sync_context *sync_ctx)
{
	uint32_t uid_validity = sync_ctx->base_uid_validity != 0 ?
		sync_ctx->base_uid_validity : sync_ctx->hdr->uid_validity;
	uint32_t uid_last = sync_ctx->next_uid - 1;
	time_t now = time(NULL);
	size_t uid_last_pos;
	string_t *str;

	i_assert(sync_ctx->write_fd != -1);
	i_assert(uid_validity != 0);

	str = t_str_new(1024);
	str_printfa(str, "%sDate: %s\n"
		    "From: Mail System Internal Data <MAILER-DAEMON@%s>\n"
		    "Subject: DON'T DELETE THIS MESSAGE -- FOLDER INTERNAL DATA\n"
		    "Message-ID: <%s@%s>\n"
		    "X-IMAP: %u ",
		    mbox_from_create("MAILER_DAEMON", now), message_date_create(now),
		    my_hostname, dec2str((uint64_t)now), my_hostname, uid_validity);
	uid_last_pos = str_len(str);
	str_printfa(str, "%010u\nStatus: RO\n\n" PSEUDO_MESSAGE_BODY "\n", uid_last);

	if (pwrite_full(sync_ctx->write_fd, str_data(str), str_len(str), 0) < 0) {
		if (errno != ENOSPC && errno != EDQUOT)
			return mbox_set_syscall_error(sync_ctx->mbox, "pwrite_full()");
		// out of space: an empty file is still a valid mbox file
		if (ftruncate(sync_ctx->write_fd, 0) < 0)
			mbox_set_syscall_error(sync_ctx->mbox, "ftruncate()");
		uid_last_pos = 0;
	}
	mbox_sync_file_updated(sync_ctx, false);

	sync_ctx->base_uid_validity = uid_validity;
	sync_ctx->base_uid_last = uid_last;
	sync_ctx->base_uid_last_offset = uid_last_pos;
	return 0;
}

static int mbox_sync_handle_eof_updates(struct mbox_sync_context *sync_ctx,
					struct mbox_sync_mail_context *mail_ctx)
{
	const struct stat *st;
	uoff_t file_size, offset, padding, trailer_size;
	uoff_t end = istream_raw_mbox_get_start_offset(sync_ctx->input);

	if (!istream_raw_mbox_is_eof(sync_ctx->input)) {
		i_assert(sync_ctx->need_space_seq == 0);
		i_assert(sync_ctx->expunged_space == 0);
		return 0;
	}

	st = i_stream_stat(sync_ctx->file_input, true);
	if (st == NULL)
		return mbox_set_syscall_error(sync_ctx->mbox, "i_stream_stat()");
	file_size = (uoff_t)st->st_size;
	if (file_size < end) {
		mbox_sync_set_critical(sync_ctx, "file size unexpectedly shrank in mbox file %s "
				       "(%llu vs %llu)", sync_ctx->mbox->path,
				       (unsigned long long)file_size, (unsigned long long)end);
		return -1;
	}
	// the final line end
	trailer_size = file_size - end;
	if (trailer_size > 2) {
		mbox_sync_set_critical(sync_ctx, "mbox file %s has %llu unexpected bytes at its "
				       "end", sync_ctx->mbox->path,
				       (unsigned long long)trailer_size);
		return -1;
	}

	if (sync_ctx->need_space_seq != 0) {
		i_assert(sync_ctx->write_fd != -1);
		i_assert(sync_ctx->space_diff < 0);

		padding = MBOX_HEADER_PADDING *
			(uoff_t)(sync_ctx->seq - sync_ctx->need_space_seq + 1);
		sync_ctx->space_diff -= (off_t)padding;
		i_assert(sync_ctx->expunged_space <= (uoff_t)-sync_ctx->space_diff);
		sync_ctx->space_diff += (off_t)sync_ctx->expunged_space;
		sync_ctx->expunged_space = 0;

		if (mail_ctx->have_eoh && !mail_ctx->updated)
			str_append_c(mail_ctx->header, '\n');
		i_assert(sync_ctx->space_diff < 0);

		if (file_set_size(sync_ctx->write_fd,
				  (off_t)(file_size + (uoff_t)-sync_ctx->space_diff)) < 0) {
			mbox_set_syscall_error(sync_ctx->mbox, "file_set_size()");
			if (ftruncate(sync_ctx->write_fd, (off_t)file_size) < 0)
				mbox_set_syscall_error(sync_ctx->mbox, "ftruncate()");
			return -1;
		}
		mbox_sync_file_updated(sync_ctx, true);

		if (mbox_sync_rewrite(sync_ctx, mail_ctx, file_size, -sync_ctx->space_diff,
				      padding, sync_ctx->need_space_seq, sync_ctx->seq) < 0)
			return -1;
		mbox_sync_update_from_offsets(sync_ctx);
		mbox_sync_clear_run(sync_ctx);
	}

	if (sync_ctx->expunged_space > 0) {
		i_assert(sync_ctx->write_fd != -1);

		file_size = (uoff_t)sync_ctx->last_stat.st_size;
		if (file_size == sync_ctx->expunged_space) {
			// everything went; the line end went with it
			trailer_size = 0;
		} else if (sync_ctx->expunged_space == file_size + 1 ||
			   sync_ctx->expunged_space == file_size + 2) {
			// everything went and the file had no final line end
			trailer_size = 0;
			sync_ctx->expunged_space = file_size;
		}
		if (sync_ctx->expunged_space + trailer_size > file_size) {
			mbox_sync_set_critical(sync_ctx, "Expunged space %llu exceeds the size "
					       "%llu of mbox file %s",
					       (unsigned long long)sync_ctx->expunged_space,
					       (unsigned long long)file_size, sync_ctx->mbox->path);
			return -1;
		}

		offset = file_size - sync_ctx->expunged_space - trailer_size;
		if (offset != 0 && offset <= 31) {
			mbox_sync_set_critical(sync_ctx, "Only %llu bytes would remain of mbox "
					       "file %s", (unsigned long long)offset,
					       sync_ctx->mbox->path);
			return -1;
		}
		if (mbox_move(sync_ctx, offset, offset + sync_ctx->expunged_space, trailer_size) < 0)
			return -1;
		if (ftruncate(sync_ctx->write_fd, (off_t)(offset + trailer_size)) < 0)
			return mbox_set_syscall_error(sync_ctx->mbox, "ftruncate()");
		mbox_sync_file_updated(sync_ctx, false);

		if (offset == 0 && mbox_write_pseudo(sync_ctx) < 0)
			return -1;
		sync_ctx->expunged_space = 0;
	}
	return 0;
}

// Brings the ten-digit uid-last of the first message's X-IMAPbase up to date in place.
static int mbox_sync_update_imapbase_uid_last(struct mbox_sync_context *sync_ctx)
{
	char buf[10];
	uint32_t uid_last = 0;
	unsigned int i;
	off_t offset = (off_t)sync_ctx->base_uid_last_offset;
	int ret = pread_full(sync_ctx->write_fd, buf, sizeof(buf), offset);

	if (ret < 0)
		return mbox_set_syscall_error(sync_ctx->mbox, "pread_full()");
	if (ret == 0) {
		mbox_sync_set_critical(sync_ctx, "X-IMAPbase uid-last unexpectedly points "
				       "outside mbox file %s", sync_ctx->mbox->path);
		return -1;
	}
	for (i = 0; i < sizeof(buf) && buf[i] >= '0' && buf[i] <= '9'; i++)
		uid_last = uid_last * 10 + (uint32_t)(buf[i] - '0');
	if (i != sizeof(buf) || uid_last != sync_ctx->base_uid_last) {
		mbox_sync_set_critical(sync_ctx, "X-IMAPbase uid-last unexpectedly lost in "
				       "mbox file %s", sync_ctx->mbox->path);
		return -1;
	}

	const char *str = t_strdup_printf("%010u", sync_ctx->next_uid - 1);
	if (pwrite_full(sync_ctx->write_fd, str, sizeof(buf), offset) < 0)
		return mbox_set_syscall_error(sync_ctx->mbox, "pwrite_full()");
	// This write alone needs no data sync before the index commit: nothing moved, the
	// X-UIDs it follows are on disk with their messages (a fresh index takes them up
	// from an older uid-last), and a run that finds it behind the index writes it again.
	bool written = sync_ctx->file_written;
	mbox_sync_file_updated(sync_ctx, false);
	sync_ctx->file_written = written;
	sync_ctx->base_uid_last = sync_ctx->next_uid - 1;
	return 0;
}

static int mbox_sync_update_index_header(struct mbox_sync_context *sync_ctx)
{
	struct mbox_mailbox *mbox = sync_ctx->mbox;
	const struct mail_index_header *hdr = sync_ctx->hdr;
	struct mail_index_view *view;
	const struct stat *st;
	uint32_t first_recent_uid, seq1, seq2;

	st = i_stream_stat(sync_ctx->file_input, false);
	if (st == NULL)
		return mbox_set_syscall_error(mbox, "i_stream_stat()");

	if (sync_ctx->moved_offsets &&
	    ((uint64_t)st->st_size == hdr->sync_size || (uoff_t)st->st_size == sync_ctx->orig_size)) {
		// others see a change only through the time when the size stayed the same
		while (st->st_mtime == sync_ctx->orig_mtime) {
			usleep(MBOX_SYNC_MTIME_WAIT_USECS);
			if (utime(mbox->path, NULL) < 0)
				return mbox_set_syscall_error(mbox, "utime()");
			st = i_stream_stat(sync_ctx->file_input, false);
			if (st == NULL)
				return mbox_set_syscall_error(mbox, "i_stream_stat()");
		}
	}

	// an empty file has no UID validity of its own
	if (sync_ctx->base_uid_validity == 0) {
		sync_ctx->base_uid_validity = hdr->uid_validity != 0 ? hdr->uid_validity :
			(uint32_t)mbox_sync_now_nonzero();
	}
	if (sync_ctx->base_uid_validity != hdr->uid_validity) {
		mail_index_update_header(sync_ctx->t,
					 offsetof(struct mail_index_header, uid_validity),
					 &sync_ctx->base_uid_validity,
					 sizeof(sync_ctx->base_uid_validity), true);
	}

	if (istream_raw_mbox_is_eof(sync_ctx->input) && sync_ctx->next_uid != hdr->next_uid) {
		i_assert(sync_ctx->next_uid != 0);
		mail_index_update_header(sync_ctx->t, offsetof(struct mail_index_header, next_uid),
					 &sync_ctx->next_uid, sizeof(sync_ctx->next_uid), false);
	}

	if (!mbox->mbox_sync_dirty) {
		uint32_t sync_stamp = (uint32_t)st->st_mtime;
		uint64_t sync_size = (uint64_t)st->st_size;

		if (sync_stamp != hdr->sync_stamp) {
			mail_index_update_header(sync_ctx->t,
						 offsetof(struct mail_index_header, sync_stamp),
						 &sync_stamp, sizeof(sync_stamp), true);
		}
		if (sync_size != hdr->sync_size) {
			mail_index_update_header(sync_ctx->t,
						 offsetof(struct mail_index_header, sync_size),
						 &sync_size, sizeof(sync_size), true);
		}
	}

	// messages other sessions already saw are not recent for us either
	if (hdr->first_recent_uid > 0 && sync_ctx->last_nonrecent_uid < hdr->first_recent_uid - 1)
		sync_ctx->last_nonrecent_uid = hdr->first_recent_uid - 1;
	view = mail_index_transaction_open_updated_view(sync_ctx->t);
	if (mail_index_lookup_seq_range(view, sync_ctx->last_nonrecent_uid + 1, (uint32_t)-1,
					&seq1, &seq2))
		index_mailbox_set_recent_seq(&mbox->ibox, view, seq1, seq2);
	mail_index_view_close(&view);

	first_recent_uid = mbox->ibox.keep_recent ? sync_ctx->last_nonrecent_uid + 1 :
		sync_ctx->next_uid;
	if (hdr->first_recent_uid < first_recent_uid) {
		mail_index_update_header(sync_ctx->t,
					 offsetof(struct mail_index_header, first_recent_uid),
					 &first_recent_uid, sizeof(first_recent_uid), false);
	}

	mbox->mbox_dirty_stamp = st->st_mtime;
	mbox->mbox_dirty_size = (uoff_t)st->st_size;
	return 0;
}

static void mbox_sync_restart(struct mbox_sync_context *sync_ctx)
{
	sync_ctx->base_uid_validity = 0;
	sync_ctx->base_uid_last = 0;
	sync_ctx->base_uid_last_offset = 0;

	mbox_sync_clear_run(sync_ctx);
	index_sync_changes_reset(sync_ctx->sync_changes);
	mail_index_sync_reset(sync_ctx->index_sync_ctx);
	mail_index_transaction_reset(sync_ctx->t);

	if (sync_ctx->index_reset) {
		mail_index_reset(sync_ctx->t);
		sync_ctx->reset_hdr = {};
		sync_ctx->reset_hdr.next_uid = 1;
		sync_ctx->hdr = &sync_ctx->reset_hdr;
		index_mailbox_reset_uidvalidity(&sync_ctx->mbox->ibox);
	}

	sync_ctx->prev_msg_uid = 0;
	sync_ctx->next_uid = sync_ctx->hdr->next_uid;
	sync_ctx->idx_next_uid = sync_ctx->hdr->next_uid;
	sync_ctx->seq = 0;
	sync_ctx->idx_seq = 1;
	sync_ctx->need_space_seq = 0;
	sync_ctx->expunged_space = 0;
	sync_ctx->space_diff = 0;
	sync_ctx->last_nonrecent_uid = 0;

	sync_ctx->dest_first_mail = true;
	sync_ctx->first_mail_crlf_expunged = false;
	sync_ctx->ext_modified = false;
	sync_ctx->errors = false;
}

static int mbox_sync_do(struct mbox_sync_context *sync_ctx, enum mbox_sync_flags flags)
{
	struct mbox_mailbox *mbox = sync_ctx->mbox;
	struct mbox_sync_mail_context mail_ctx = {};
	const struct stat *st;
	bool partial;
	int ret;

	st = i_stream_stat(sync_ctx->file_input, false);
	if (st == NULL)
		return mbox_set_syscall_error(mbox, "i_stream_stat()");
	sync_ctx->orig_size = (uoff_t)st->st_size;
	sync_ctx->orig_atime = st->st_atime;
	sync_ctx->orig_mtime = st->st_mtime;
	sync_ctx->last_stat = *st;

	if ((flags & MBOX_SYNC_FORCE_SYNC) != 0) {
		partial = false;
		mbox->mbox_sync_dirty = true;
	} else if ((uint32_t)st->st_mtime == sync_ctx->hdr->sync_stamp &&
		   (uint64_t)st->st_size == sync_ctx->hdr->sync_size) {
		// the file is as the index last saw it: only pending changes need work
		mbox->mbox_sync_dirty = false;
		partial = true;
	} else if ((flags & MBOX_SYNC_UNDIRTY) != 0 ||
		   (uint64_t)st->st_size == sync_ctx->hdr->sync_size) {
		// same size and another time: most likely someone edited a header
		partial = false;
		mbox->mbox_sync_dirty = true;
	} else {
		// appends and expunges can be found without reading everything
		partial = true;
		mbox->mbox_sync_dirty = true;
	}

	for (unsigned int pass = 1;; pass++) {
		mbox_sync_restart(sync_ctx);
		ret = mbox_sync_loop(sync_ctx, &mail_ctx, partial);
		if (ret < 0)
			return -1;
		if (ret > 0 && !sync_ctx->errors)
			break;
		if (pass == MBOX_SYNC_MAX_PASSES)
			break;
		// the next pass repairs what this one found, so it writes
		if (sync_ctx->delay_writes && sync_ctx->write_fd != -1 &&
		    (sync_ctx->errors || sync_ctx->renumber_uids))
			sync_ctx->delay_writes = false;
		partial = false;
	}

	if (mbox_sync_handle_eof_updates(sync_ctx, &mail_ctx) < 0)
		return -1;

	// what is left are changes of messages this run rewrote anyway
	index_sync_changes_reset(sync_ctx->sync_changes);

	if (sync_ctx->base_uid_last != sync_ctx->next_uid - 1 && ret > 0 &&
	    !sync_ctx->delay_writes && sync_ctx->write_fd != -1 &&
	    sync_ctx->base_uid_last_offset != 0) {
		if (mbox_sync_update_imapbase_uid_last(sync_ctx) < 0)
			return -1;
	}

	if (mbox_sync_update_index_header(sync_ctx) < 0)
		return -1;
	return 0;
}

int mbox_sync_has_changed_full(struct mbox_mailbox *mbox, bool leave_dirty, bool *empty_r)
{
	const struct mail_index_header *hdr;
	const struct stat *st;
	struct stat statbuf;

	if (mbox->no_mbox_file) {
		st = i_stream_stat(mbox->mbox_file_stream, false);
		if (st == NULL)
			return mbox_set_syscall_error(mbox, "i_stream_stat()");
	} else {
		if (stat(mbox->path, &statbuf) < 0)
			return mbox_set_syscall_error(mbox, "stat()");
		st = &statbuf;
	}
	*empty_r = st->st_size == 0;

	hdr = mail_index_get_header(mbox->ibox.view);
	if ((uint32_t)st->st_mtime == hdr->sync_stamp &&
	    (uint64_t)st->st_size == hdr->sync_size) {
		mbox->mbox_sync_dirty = false;
		return 0;
	}
	if (!mbox->mbox_sync_dirty || !leave_dirty) {
		mbox->mbox_sync_dirty = true;
		return 1;
	}
	// as a dirty synchronisation left it
	return st->st_mtime != mbox->mbox_dirty_stamp ||
		(uoff_t)st->st_size != mbox->mbox_dirty_size ? 1 : 0;
}

int mbox_sync_has_changed(struct mbox_mailbox *mbox, bool leave_dirty)
{
	bool empty;

	return mbox_sync_has_changed_full(mbox, leave_dirty, &empty);
}

static void mbox_sync_context_free(struct mbox_sync_context *sync_ctx)
{
	if (sync_ctx->index_sync_ctx != NULL)
		mail_index_sync_rollback(&sync_ctx->index_sync_ctx);
	index_sync_changes_deinit(&sync_ctx->sync_changes);
	pool_unref(&sync_ctx->mail_keyword_pool);
	pool_unref(&sync_ctx->saved_keywords_pool);
	str_free(&sync_ctx->header);
	str_free(&sync_ctx->from_line);
	array_free(&sync_ctx->mails);
}

static void mbox_sync_context_init(struct mbox_sync_context *sync_ctx,
				   struct mbox_mailbox *mbox, enum mbox_sync_flags flags,
				   struct mail_index_sync_ctx *index_sync_ctx,
				   struct mail_index_view *sync_view,
				   struct mail_index_transaction *trans, bool delay_writes)
{
	*sync_ctx = {};
	sync_ctx->mbox = mbox;
	sync_ctx->flags = flags;
	sync_ctx->write_fd = -1;
	sync_ctx->index_sync_ctx = index_sync_ctx;
	sync_ctx->sync_view = sync_view;
	sync_ctx->t = trans;
	sync_ctx->delay_writes = delay_writes;
	sync_ctx->hdr = mail_index_get_header(sync_view);
	sync_ctx->header = str_new(default_pool, 4096);
	sync_ctx->from_line = str_new(default_pool, 256);
	sync_ctx->mail_keyword_pool = pool_alloconly_create("mbox keywords", 512);
	sync_ctx->saved_keywords_pool = pool_alloconly_create("mbox saved keywords", 4096);
	array_create(&sync_ctx->mails, default_pool, 64);
	sync_ctx->sync_changes = index_sync_changes_init(&mbox->ibox, index_sync_ctx, sync_view,
							 trans, delay_writes);
}

// Takes the lock a run that works on the file needs: 0, or -1.
static int mbox_sync_lock(struct mbox_mailbox *mbox, unsigned int *lock_id_r)
{
	// a shared holder in this process cannot be upgraded: such a run only reads
	int lock_type = mbox->mbox_readonly || mbox->mbox_lock_type == F_RDLCK ?
		F_RDLCK : F_WRLCK;
	int ret = mbox_lock(mbox, lock_type, lock_id_r);

	if (ret > 0)
		return 0;
	if (ret == 0 || lock_type == F_RDLCK)
		return -1;
	// the file can't be write-locked: read it as a read-only mailbox
	if (mbox_lock(mbox, F_RDLCK, lock_id_r) <= 0)
		return -1;
	mbox->mbox_readonly = true;
	mbox->ibox.readonly = true;
	return 0;
}

// Sets the file's access time back to what it was, so that it still shows new mail.
static int mbox_sync_restore_atime(struct mbox_sync_context *sync_ctx)
{
	struct mbox_mailbox *mbox = sync_ctx->mbox;
	struct utimbuf buf;
	struct stat st;

	if (fstat(mbox->mbox_fd, &st) < 0)
		return mbox_set_syscall_error(mbox, "fstat()");
	buf.actime = sync_ctx->orig_atime;
	buf.modtime = st.st_mtime;
	if (utime(mbox->path, &buf) < 0)
		return mbox_set_syscall_error(mbox, "utime()");
	return 0;
}

static int mbox_sync_int(struct mbox_mailbox *mbox, enum mbox_sync_flags flags)
{
	struct mail_index_sync_ctx *index_sync_ctx;
	struct mail_index_view *sync_view;
	struct mail_index_transaction *trans;
	struct mbox_sync_context sync_ctx;
	unsigned int sync_flags, lock_id = 0;
	bool delay_writes, changed;
	int ret;

	delay_writes = mbox->mbox_readonly ||
		((flags & MBOX_SYNC_REWRITE) == 0 && getenv("MBOX_LAZY_WRITES") != NULL);
	if (!mbox->mbox_do_dirty_syncs)
		flags = (enum mbox_sync_flags)(flags | MBOX_SYNC_UNDIRTY);

	if ((flags & MBOX_SYNC_LOCK_READING) != 0) {
		if (mbox_lock(mbox, F_RDLCK, &lock_id) <= 0)
			return -1;
	}

	if ((flags & (MBOX_SYNC_HEADER | MBOX_SYNC_FORCE_SYNC)) != 0) {
		// not tested: the caller knows the file changed (a save must update the stamps)
		changed = true;
	} else {
		ret = mbox_sync_has_changed(mbox, (flags & MBOX_SYNC_UNDIRTY) == 0);
		if (ret < 0) {
			if (lock_id != 0)
				(void)mbox_unlock(mbox, lock_id);
			return -1;
		}
		changed = ret > 0;
	}

	if ((flags & MBOX_SYNC_LOCK_READING) != 0) {
		if (!changed)
			return 0;
		// the offsets must be checked under a lock that may write
		ret = mbox_unlock(mbox, lock_id);
		lock_id = 0;
		if (ret < 0)
			return -1;
	}

	// nothing may stay buffered from before the lock
	mbox_file_close_stream(mbox);

	for (;;) {
		if (changed && lock_id == 0 && mbox_sync_lock(mbox, &lock_id) < 0)
			return -1;

		sync_flags = 0;
		if (!mbox->ibox.keep_recent)
			sync_flags |= MAIL_INDEX_SYNC_FLAG_DROP_RECENT;
		if ((flags & MBOX_SYNC_REWRITE) != 0)
			sync_flags |= MAIL_INDEX_SYNC_FLAG_FLUSH_DIRTY;
		if ((flags & MBOX_SYNC_LAST_COMMIT) != 0 && mbox->ibox.commit_log_file_seq != 0) {
			ret = mail_index_sync_begin_to(mbox->ibox.index, &index_sync_ctx, &sync_view,
						       &trans, mbox->ibox.commit_log_file_seq,
						       mbox->ibox.commit_log_file_offset,
						       (enum mail_index_sync_flags)sync_flags);
		} else {
			ret = mail_index_sync_begin(mbox->ibox.index, &index_sync_ctx, &sync_view,
						    &trans, (enum mail_index_sync_flags)sync_flags);
		}
		if (ret <= 0) {
			if (ret < 0)
				mail_storage_set_index_error(&mbox->ibox);
			if (lock_id != 0)
				(void)mbox_unlock(mbox, lock_id);
			return ret;
		}

		if (!mbox->ibox.keep_recent) {
			const struct mail_index_header *hdr = mail_index_get_header(sync_view);
			// their Status headers need the O
			if (hdr->first_recent_uid < hdr->next_uid)
				changed = true;
		}
		if (!changed && !mail_index_sync_have_more(index_sync_ctx)) {
			ret = mail_index_sync_commit(&index_sync_ctx);
			if (ret < 0)
				mail_storage_set_index_error(&mbox->ibox);
			if (lock_id != 0 && mbox_unlock(mbox, lock_id) < 0)
				ret = -1;
			return ret;
		}

		mbox_sync_context_init(&sync_ctx, mbox, flags, index_sync_ctx, sync_view, trans,
				       delay_writes ||
				       (lock_id != 0 && mbox->mbox_lock_type != F_WRLCK));

		bool need_file = changed || !sync_ctx.delay_writes;
		if (!need_file) {
			// only flag changes: they are marked dirty in the index
			bool expunged;
			mbox_sync_read_index_syncs(&sync_ctx, 1, &expunged);
			need_file = expunged ||
				index_sync_changes_get_next_uid(sync_ctx.sync_changes) != 0;
		}
		if (!need_file) {
			ret = mail_index_sync_commit(&sync_ctx.index_sync_ctx);
			if (ret < 0)
				mail_storage_set_index_error(&mbox->ibox);
			mbox_sync_context_free(&sync_ctx);
			if (lock_id != 0 && mbox_unlock(mbox, lock_id) < 0)
				ret = -1;
			return ret;
		}
		if (lock_id != 0)
			break;
		// the file must be read: start over under the lock
		mbox_sync_context_free(&sync_ctx);
		changed = true;
	}

	ret = mbox_file_open_stream(mbox);
	if (ret == 0) {
		sync_ctx.input = mbox->mbox_stream;
		sync_ctx.file_input = mbox->mbox_file_stream;
		if (mbox->mbox_lock_type == F_WRLCK)
			sync_ctx.write_fd = mbox->mbox_fd;
		ret = mbox_sync_do(&sync_ctx, flags);
	}

	if (ret == 0 && sync_ctx.file_written && sync_ctx.write_fd != -1 &&
	    (!mbox->ibox.fsync_disable ||
	     (mbox->storage->storage.flags & MAIL_STORAGE_FLAG_NFS_FLUSH_STORAGE) != 0)) {
		// data moved in the file must be on disk before the index points at it
		if (fdatasync(sync_ctx.write_fd) < 0)
			ret = mbox_set_syscall_error(mbox, "fdatasync()");
	}

	if (ret == 0) {
		ret = mail_index_sync_commit(&sync_ctx.index_sync_ctx);
		if (ret < 0) {
			mail_storage_set_index_error(&mbox->ibox);
		} else {
			mbox->ibox.commit_log_file_seq = 0;
			mbox->ibox.commit_log_file_offset = 0;
			if (mbox->ibox.keep_recent && !mbox->mbox_readonly && mbox->mbox_fd != -1)
				(void)mbox_sync_restore_atime(&sync_ctx);
		}
	}
	mbox_sync_context_free(&sync_ctx);

	if ((lock_id & 1) != 0 && ret == 0) {
		// keep reading under a shared lock without being unlocked in between
		unsigned int read_lock_id;

		if (mbox_lock(mbox, F_RDLCK, &read_lock_id) <= 0) {
			ret = -1;
		} else {
			if (mbox_unlock(mbox, lock_id) < 0)
				ret = -1;
			lock_id = read_lock_id;
		}
	}
	if ((flags & MBOX_SYNC_LOCK_READING) == 0 || ret < 0) {
		if (mbox_unlock(mbox, lock_id) < 0)
			ret = -1;
	}
	return ret;
}

int mbox_sync(struct mbox_mailbox *mbox, enum mbox_sync_flags flags)
{
	struct mailbox *box = &mbox->ibox.box;
	int ret;

	mbox->syncing = true;
	ret = mbox_sync_int(mbox, flags);
	mbox->syncing = false;

	if (box->v.sync_notify != NULL)
		box->v.sync_notify(box, 0, (enum mailbox_sync_type)0);
	return ret;
}

struct mailbox_sync_context *mbox_storage_sync_init(struct mailbox *box,
						    enum mailbox_sync_flags flags)
{
	struct mbox_mailbox *mbox = (struct mbox_mailbox *)box;
	unsigned int mbox_flags = 0;
	int ret = 0;

	if (!box->opened)
		index_storage_mailbox_open(&mbox->ibox);

	if (index_mailbox_want_full_sync(&mbox->ibox, flags)) {
		if ((flags & MAILBOX_SYNC_FLAG_FULL_READ) != 0 && !mbox->mbox_very_dirty_syncs)
			mbox_flags |= MBOX_SYNC_UNDIRTY;
		if ((flags & MAILBOX_SYNC_FLAG_FULL_WRITE) != 0)
			mbox_flags |= MBOX_SYNC_REWRITE;
		ret = mbox_sync(mbox, (enum mbox_sync_flags)mbox_flags);
	}
	return index_mailbox_sync_init(box, flags, ret < 0);
}
