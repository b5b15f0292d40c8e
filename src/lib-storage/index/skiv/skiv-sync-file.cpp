// Applying the changes of one file during a skiv synchronisation: flags and keywords
// written into the metadata blocks, expunged single-message files unlinked, expunged
// messages of multi-message files marked so in their blocks (the files are never cut,
// so no kept message can be lost), maildir messages whose flags changed moved into skiv
// files of their own, and files moved to or from the ALT directory.
#include "lib.h"
#include "array.h"
#include "str.h"
#include "istream.h"
#include "ostream.h"
#include "fdatasync-path.h"
#include "seq-range-array.h"
#include "skiv-file.h"
#include "skiv-index.h"
#include "skiv-sync.h"

#include <cerrno>
#include <unistd.h>

// A file missing from the main directory is tried in the ALT directory. If it is in neither, it
// counts as unlinked, so that the caller can go on to expunge its messages. Returns 1, or -1 with
// the storage error set and file->deleted left as it was.
int skiv_sync_file_unlink(struct skiv_file *file)
{
	struct skiv_mailbox *mbox = file->mbox;
	int ret = 1;

	T_BEGIN {
		const char *path = skiv_file_make_path(mbox, file->fname, false);
		int res = unlink(path);

		if (res < 0 && errno == ENOENT && mbox->alt_path != NULL) {
			path = skiv_file_make_path(mbox, file->fname, true);
			res = unlink(path);
		}
		if (res == 0) {
			// unlinked
		} else if (errno == ENOENT) {
			i_warning("skiv: File unexpectedly lost: %s/%s", mbox->path, file->fname);
		} else {
			mail_storage_set_critical(&mbox->storage->storage, "unlink(%s) failed: %m",
						  path);
			ret = -1;
		}
	} T_END;
	if (ret > 0)
		file->deleted = true;
	return ret;
}

// Changes only the metadata held in file: the caller must have sought to the message before and
// has to write the block afterwards.
void skiv_sync_update_metadata(struct skiv_mailbox *mbox, struct mail_index_view *view,
			       struct skiv_file *file, uint32_t seq)
{
	const struct mail_index_record *rec = mail_index_lookup(view, seq);
	ARRAY_TYPE(keyword_indexes) keywords;
	string_t *str = t_str_new(128);
	const char *old;

	skiv_mail_metadata_flags_append(str, (enum mail_flags)rec->flags);
	skiv_file_metadata_set(file, SKIV_METADATA_FLAGS, str_c(str));

	array_create(&keywords, pool_datastack_create(), 16);
	mail_index_lookup_keywords(view, seq, &keywords);
	old = skiv_file_metadata_get(file, SKIV_METADATA_KEYWORDS);
	// A message that never had keywords gets no keyword field, but one that lost its last keyword
	// gets an empty value, which replaces the old one.
	if (array_count(&keywords) > 0 || (old != NULL && *old != '\0')) {
		str_truncate(str, 0);
		skiv_mail_metadata_keyword_indexes_append(mbox, str, &keywords);
		skiv_file_metadata_set(file, SKIV_METADATA_KEYWORDS, str_c(str));
	}
}

// A maildir message whose flags changed gets a skiv file of its own: 1, 0 broken,
// -1 error.
static int skiv_sync_move_maildir_mail(struct skiv_sync_context *ctx, struct skiv_file *file,
				       uint32_t seq)
{
	// These are carried over from the old file; flags and keywords come from the index instead,
	// which has the newer state.
	static const enum skiv_metadata_key copied_keys[] = {
		SKIV_METADATA_VIRTUAL_SIZE, SKIV_METADATA_RECEIVED_TIME,
		SKIV_METADATA_SAVE_TIME, SKIV_METADATA_POP3_UIDL
	};
	struct skiv_mailbox *mbox = ctx->mbox;
	struct skiv_index_append_context *append_ctx;
	struct skiv_message_header hdr;
	struct skiv_mail_index_record rec;
	struct skiv_file *new_file;
	struct ostream *output;
	struct istream *input;
	uint32_t uid;
	uoff_t size, msg_offset;
	bool expunged;
	int ret;

	ret = skiv_file_get_mail_stream(file, 0, &uid, &size, &input, &expunged);
	if (ret <= 0)
		return ret;
	if (expunged) {
		mail_index_expunge(ctx->trans, seq);
		return 1;
	}
	// The uid in the index replaces the one read from the file.
	mail_index_lookup_uid(ctx->sync_view, seq, &uid);

	append_ctx = skiv_index_append_begin(mbox->skiv_index);
	if (skiv_index_append_next(append_ctx, size, &new_file, &output) < 0) {
		i_stream_unref(&input);
		skiv_index_append_rollback(&append_ctx);
		return -1;
	}
	(void)skiv_file_metadata_seek(new_file, 0, &expunged);
	skiv_msg_header_fill(&hdr, uid, size);
	skiv_sync_update_metadata(mbox, ctx->sync_view, new_file, seq);
	for (enum skiv_metadata_key key : copied_keys) {
		const char *value = skiv_file_metadata_get(file, key);
		if (value != NULL)
			skiv_file_metadata_set(new_file, key, value);
	}

	// The index record has to point at the message header, so the offset is taken before anything
	// is sent.
	msg_offset = output->offset;
	if (o_stream_send(output, &hdr, sizeof(hdr)) < 0 ||
	    o_stream_send_istream(output, input) < 0 ||
	    skiv_file_metadata_write_to(new_file, output) < 0 || o_stream_flush(output) < 0 ||
	    (!mbox->ibox.fsync_disable && fdatasync(new_file->fd) < 0)) {
		// The stream's own errno wins; it is 0 when fdatasync() was what failed, and errno then
		// still holds the reason.
		errno = output->last_failed_errno != 0 ? output->last_failed_errno : errno;
		mail_storage_set_critical(&mbox->storage->storage, "write(%s) failed: %m",
					  skiv_file_get_path(new_file));
		ret = -1;
	}
	i_stream_unref(&input);
	o_stream_unref(&output);
	if (ret > 0) {
		skiv_file_finish_append(new_file);
		new_file->last_append_uid = uid;
		if (skiv_index_append_assign_file_ids(append_ctx) < 0)
			ret = -1;
	}
	// Syncing the directory puts the new file's name on disk before the index refers to it and the
	// original is unlinked.
	if (ret > 0 && !mbox->ibox.fsync_disable && fdatasync_path(mbox->path) < 0) {
		mail_storage_set_critical(&mbox->storage->storage,
					  "fdatasync_path(%s) failed: %m", mbox->path);
		ret = -1;
	}
	if (ret < 0) {
		skiv_index_append_rollback(&append_ctx);
		return -1;
	}
	// The file id is known only after skiv_index_append_assign_file_ids(), and it is read before
	// the commit ends the append context that new_file came from.
	rec.file_id = new_file->file_id;
	rec.offset = (uint32_t)msg_offset;
	if (skiv_index_append_commit(&append_ctx) < 0)
		return -1;
	mail_index_update_ext(ctx->trans, seq, mbox->skiv_ext_id, &rec, NULL);
	mail_index_update_flags(ctx->trans, seq, MODIFY_REMOVE,
				(enum mail_flags)MAIL_INDEX_MAIL_FLAG_DIRTY);
	// The original goes last: the failures above return with it still in place.
	return skiv_sync_file_unlink(file);
}

// The changes of one message of the file: 1, 0 broken, -1 error.
static int skiv_sync_file_mail(struct skiv_sync_context *ctx,
			       const struct skiv_sync_file_entry *entry,
			       struct skiv_file *file, uint32_t seq, bool expunge)
{
	struct skiv_mailbox *mbox = ctx->mbox;
	uint32_t file_id;
	uoff_t offset;
	bool expunged;
	int ret;

	// The index is asked again where the message lives; a record that points to another file than
	// the entry's gives 0.
	if (skiv_file_lookup(mbox, ctx->sync_view, seq, &file_id, &offset) <= 0 ||
	    file_id != entry->file_id)
		return 0;
	ret = skiv_file_metadata_seek_mail_offset(file, offset, &expunged);
	if (ret <= 0)
		return ret;
	// The block already carries the mark, so only the index has to catch up.
	if (expunged) {
		mail_index_expunge(ctx->trans, seq);
		return 1;
	}
	skiv_sync_update_metadata(mbox, ctx->sync_view, file, seq);
	if (expunge)
		skiv_file_metadata_set(file, SKIV_METADATA_EXPUNGED, "1");
	// Above 0 means the block was written, 0 that it was not. A maildir message then gets a skiv
	// file holding the new values, unless it is being expunged.
	ret = skiv_file_metadata_write(file);
	if (ret == 0 && file->maildir_file && !expunge)
		return skiv_sync_move_maildir_mail(ctx, file, seq);
	if (ret < 0)
		return -1;
	if (expunge) {
		mail_index_expunge(ctx->trans, seq);
	} else if (ret > 0) {
		mail_index_update_flags(ctx->trans, seq, MODIFY_REMOVE,
					(enum mail_flags)MAIL_INDEX_MAIL_FLAG_DIRTY);
	} else {
		// the index keeps the change; the file's copy stays behind it
		i_error("skiv %s: Metadata of message %u doesn't fit into %s, left dirty",
			mbox->path, seq, skiv_file_get_path(file));
		mail_index_update_flags(ctx->trans, seq, MODIFY_ADD,
					(enum mail_flags)MAIL_INDEX_MAIL_FLAG_DIRTY);
	}
	return 1;
}

int skiv_sync_file(struct skiv_sync_context *ctx, const struct skiv_sync_file_entry *entry)
{
	struct skiv_mailbox *mbox = ctx->mbox;
	struct skiv_index_record *rec = NULL;
	struct skiv_file *file;
	struct seq_range_iter iter;
	uint32_t seq;
	bool deleted, single;
	int ret = 1;

	if ((entry->file_id & SKIV_SINGLE_FILE_ID_FLAG) == 0) {
		rec = skiv_index_record_lookup(mbox->skiv_index, entry->file_id);
		if (rec != NULL && rec->status == SKIV_INDEX_FILE_STATUS_UNLINKED) {
			// the file is gone: its messages can only leave the index
			seq_range_array_iter_init(&iter, &entry->expunges);
			for (unsigned int n = 0; seq_range_array_iter_nth(&iter, n, &seq); n++)
				mail_index_expunge(ctx->trans, seq);
			return 1;
		}
	}
	// a multi-message file without a record (found by a rebuild) is treated as one
	// that takes no more messages
	single = (entry->file_id & SKIV_SINGLE_FILE_ID_FLAG) != 0 ||
		(rec != NULL && (rec->status == SKIV_INDEX_FILE_STATUS_SINGLE_MESSAGE ||
				 rec->status == SKIV_INDEX_FILE_STATUS_MAILDIR));

	file = skiv_file_init(mbox, entry->file_id);
	// A single-message file goes as a whole, and changes to its message are dropped with it. The
	// index lets go only after the unlink succeeded, so after a failure the message is still
	// listed.
	if (single && array_count(&entry->expunges) > 0) {
		ret = skiv_sync_file_unlink(file);
		if (ret > 0) {
			seq_range_array_iter_init(&iter, &entry->expunges);
			for (unsigned int n = 0; seq_range_array_iter_nth(&iter, n, &seq); n++)
				mail_index_expunge(ctx->trans, seq);
		}
		skiv_file_unref(&file);
		return ret;
	}

	// The object from skiv_file_init() may be open already. A file found deleted ends the entry
	// with 1 and doesn't count as broken.
	if (file->fd == -1) {
		ret = skiv_file_open_or_create(file, true, &deleted);
		if (ret <= 0) {
			skiv_file_unref(&file);
			return deleted ? 1 : ret;
		}
	}

	// A file lies in one directory as a whole, so the backend flag of the first changed message
	// decides for all of them. A failed move is ignored, and the metadata is written where the
	// file is.
	if (array_count(&entry->changes) > 0) {
		const struct mail_index_record *irec =
			mail_index_lookup(ctx->sync_view, array_idx(&entry->changes, 0)->seq1);
		bool want_alt = (irec->flags & MAIL_INDEX_MAIL_FLAG_BACKEND) != 0;

		if (want_alt != file->alt_path && !file->maildir_file)
			(void)skiv_file_move(file, want_alt);
	}

	// Expunged messages are skipped because the second loop writes their flags together with the
	// mark. With changes 3 to 5 and an expunge of 5, this loop handles 3 and 4 and the next one 5.
	// The first result of 0 or -1 stops both.
	seq_range_array_iter_init(&iter, &entry->changes);
	for (unsigned int n = 0; ret > 0 && seq_range_array_iter_nth(&iter, n, &seq); n++) {
		if (!seq_range_exists(&entry->expunges, seq))
			ret = skiv_sync_file_mail(ctx, entry, file, seq, false);
	}
	if (ret > 0 && array_count(&entry->expunges) > 0) {
		seq_range_array_iter_init(&iter, &entry->expunges);
		for (unsigned int n = 0; ret > 0 && seq_range_array_iter_nth(&iter, n, &seq); n++)
			ret = skiv_sync_file_mail(ctx, entry, file, seq, true);
		if (ret > 0)
			i_info("skiv %s: Expunged messages stay in %s, marked expunged",
			       mbox->path, skiv_file_get_path(file));
	}
	skiv_file_unref(&file);
	return ret;
}
