// The mail operations of mbox messages: every read of a message positions the raw mbox
// stream on it under a read lock (taken by a synchronisation and released when the
// transaction ends), resynchronising once when the index offset proved wrong; readers
// see the message without the driver's own headers. A message that cannot be found
// again, or that vanished from the index, fails the read with the storage error set.
#include "lib.h"
#include "ioloop.h"
#include "istream.h"
#include "istream-limit.h"
#include "istream-header-filter.h"
#include "index-mail.h"
#include "istream-raw-mbox.h"
#include "mbox-sync-private.h"
#include "mbox-file.h"
#include "mbox-lock.h"

#include <fcntl.h>

static struct mbox_mailbox *mbox_mail_get_mailbox(struct index_mail *mail)
{
	return (struct mbox_mailbox *)mail->ibox;
}

static void mbox_mail_set_seq(struct mail *_mail, uint32_t seq)
{
	struct index_mail *mail = (struct index_mail *)_mail;

	index_mail_set_seq(_mail, seq);
	mail->data.dont_cache_fetch_fields |= MAIL_FETCH_PHYSICAL_SIZE;
}

static bool mbox_mail_set_uid(struct mail *_mail, uint32_t uid)
{
	struct index_mail *mail = (struct index_mail *)_mail;
	bool ret;

	ret = index_mail_set_uid(_mail, uid);
	mail->data.dont_cache_fetch_fields |= MAIL_FETCH_PHYSICAL_SIZE;
	return ret;
}

void mbox_prepare_resync(struct mail *mail)
{
	struct mbox_transaction_context *t = (struct mbox_transaction_context *)mail->transaction;
	struct mbox_mailbox *mbox = (struct mbox_mailbox *)mail->box;

	if (mbox->mbox_lock_type != F_RDLCK)
		return;

	if (mbox->mbox_lock_id == t->mbox_lock_id)
		t->mbox_lock_id = 0;
	(void)mbox_unlock(mbox, mbox->mbox_lock_id);
	mbox->mbox_lock_id = 0;
	i_assert(mbox->mbox_lock_type == F_UNLCK);
}

// Synchronises so that the mail can be read: a forced run when sync_flags ask for one,
// and a read lock kept for the transaction when the mailbox is unlocked. 0 or -1.
static int mbox_mail_sync_locked(struct index_mail *mail, enum mbox_sync_flags sync_flags)
{
	struct mbox_mailbox *mbox = mbox_mail_get_mailbox(mail);
	struct mbox_transaction_context *t = (struct mbox_transaction_context *)mail->trans;

	if (mbox->mbox_lock_type != F_UNLCK) {
		if ((sync_flags & MBOX_SYNC_FORCE_SYNC) == 0)
			return 0;
		mbox_prepare_resync(&mail->mail.mail);
		if (mbox_sync(mbox, sync_flags) < 0)
			return -1;
		if (mbox->mbox_lock_type != F_UNLCK)
			return 0;
		// the run released its lock: mail data is never read unlocked
		sync_flags = (enum mbox_sync_flags)0;
	}

	if (mbox_sync(mbox, (enum mbox_sync_flags)(sync_flags | MBOX_SYNC_LOCK_READING)) < 0)
		return -1;
	i_assert(mbox->mbox_lock_type != F_UNLCK);
	t->mbox_lock_id = mbox->mbox_lock_id;

	if (mail_index_refresh(mbox->ibox.index) < 0) {
		mail_storage_set_index_error(&mbox->ibox);
		return -1;
	}
	return 0;
}

// Positions the raw stream on the mail: 0, or -1 with the error set.
static int mbox_mail_seek(struct index_mail *mail)
{
	struct mbox_mailbox *mbox = mbox_mail_get_mailbox(mail);
	enum mbox_sync_flags sync_flags = (enum mbox_sync_flags)0;
	bool deleted;
	int ret;

	if (mail->mail.mail.expunged || mbox->syncing)
		return -1;

	if (mbox->mbox_stream != NULL && istream_raw_mbox_is_corrupted(mbox->mbox_stream))
		sync_flags = (enum mbox_sync_flags)(MBOX_SYNC_UNDIRTY | MBOX_SYNC_FORCE_SYNC);

	for (unsigned int try_count = 0; try_count < 2; try_count++) {
		if (mbox_mail_sync_locked(mail, sync_flags) < 0)
			return -1;
		if (mbox_file_open_stream(mbox) < 0)
			return -1;

		ret = mbox_file_seek(mbox, mail->trans->trans_view, mail->data.seq, &deleted);
		if (ret > 0)
			return 0;
		if (ret < 0) {
			if (deleted)
				mail_set_expunged(&mail->mail.mail);
			return -1;
		}
		// the offset was wrong: read the whole file again
		sync_flags = (enum mbox_sync_flags)(MBOX_SYNC_UNDIRTY | MBOX_SYNC_FORCE_SYNC);
	}
	// reading on would give another message's data
	mail_storage_set_critical(&mbox->storage->storage,
				  "Losing sync for mail uid=%u in mbox file %s",
				  mail->mail.mail.uid, mbox->path);
	return -1;
}

static int mbox_mail_get_received_date(struct mail *_mail, time_t *date_r)
{
	struct index_mail *mail = (struct index_mail *)_mail;
	struct index_mail_data *data = &mail->data;
	struct mbox_mailbox *mbox = mbox_mail_get_mailbox(mail);

	if (index_mail_get_received_date(_mail, date_r) == 0)
		return 0;

	if (mbox_mail_seek(mail) < 0)
		return -1;
	data->received_date = istream_raw_mbox_get_received_time(mbox->mbox_stream);
	if (data->received_date == (time_t)-1)
		data->received_date = 0;
	*date_r = data->received_date;
	return 0;
}

static int mbox_mail_get_save_date(struct mail *_mail, time_t *date_r)
{
	struct index_mail *mail = (struct index_mail *)_mail;
	struct index_mail_data *data = &mail->data;

	if (index_mail_get_save_date(_mail, date_r) == 0)
		return 0;

	// the file keeps no save dates
	*date_r = data->save_date = ioloop_time;
	return 0;
}

static int mbox_mail_get_md5_header(struct index_mail *mail, const char **value_r)
{
	static const char empty_md5[32 + 1] = "00000000000000000000000000000000";
	struct mbox_mailbox *mbox = mbox_mail_get_mailbox(mail);
	struct mail *_mail = &mail->mail.mail;

	if (index_mail_get_special(_mail, MAIL_FETCH_HEADER_MD5, value_r) < 0)
		return -1;
	if (**value_r != '\0' && strcmp(*value_r, empty_md5) != 0)
		return 0;

	// no sums kept yet: a forced synchronisation computes them
	mbox->mbox_save_md5 = true;
	mbox_prepare_resync(_mail);
	if (mbox_sync(mbox, MBOX_SYNC_FORCE_SYNC) < 0)
		return -1;
	return index_mail_get_special(_mail, MAIL_FETCH_HEADER_MD5, value_r);
}

static int mbox_mail_get_special(struct mail *_mail, enum mail_fetch_field field,
				 const char **value_r)
{
	struct index_mail *mail = (struct index_mail *)_mail;
	struct mbox_mailbox *mbox = mbox_mail_get_mailbox(mail);

	switch (field) {
	case MAIL_FETCH_FROM_ENVELOPE:
		if (mbox_mail_seek(mail) < 0)
			return -1;
		*value_r = istream_raw_mbox_get_sender(mbox->mbox_stream);
		return 0;
	case MAIL_FETCH_HEADER_MD5:
		return mbox_mail_get_md5_header(mail, value_r);
	default:
		return index_mail_get_special(_mail, field, value_r);
	}
}

// Where the mail's data ends: 1 known, 0 unknown (*next_offset_r (uoff_t)-1), -1 error.
static int mbox_mail_get_next_offset(struct index_mail *mail, uoff_t *next_offset_r)
{
	struct mbox_mailbox *mbox = mbox_mail_get_mailbox(mail);
	struct mail_index_view *view;
	const struct mail_index_header *hdr;
	uint32_t seq;
	int ret = 1;

	*next_offset_r = (uoff_t)-1;
	// a mail being saved has no next message yet
	if (mail->mail.mail.seq > mail_index_view_get_messages_count(mail->trans->trans_view))
		return 0;

	if (mail_index_refresh(mbox->ibox.index) < 0) {
		mail_storage_set_index_error(&mbox->ibox);
		return -1;
	}
	view = mail_index_view_open(mbox->ibox.index);
	hdr = mail_index_get_header(view);
	if (!mail_index_lookup_seq(view, mail->mail.mail.uid, &seq)) {
		mail_storage_set_critical(&mbox->storage->storage,
					  "Message unexpectedly expunged from index");
		ret = -1;
	} else if (seq == hdr->messages_count) {
		// the last message ends before the file's final line end, when it has one
		*next_offset_r = istream_raw_mbox_get_file_end(mbox->mbox_stream, hdr->sync_size);
	} else if (mbox_file_lookup_offset(mbox, view, seq + 1, next_offset_r) <= 0) {
		*next_offset_r = (uoff_t)-1;
		ret = 0;
	}
	mail_index_view_close(&view);
	return ret;
}

static int mbox_mail_init_stream(struct index_mail *mail)
{
	struct mbox_mailbox *mbox = mbox_mail_get_mailbox(mail);
	struct istream *raw_stream;
	uoff_t hdr_offset, next_offset;

	if (mbox_mail_seek(mail) < 0)
		return -1;
	if (mbox_mail_get_next_offset(mail, &next_offset) < 0)
		return -1;

	raw_stream = mbox->mbox_stream;
	hdr_offset = istream_raw_mbox_get_header_offset(raw_stream);
	if (hdr_offset == (uoff_t)-1) {
		mail_storage_set_critical(&mbox->storage->storage,
			"Lost the From_ line of mail uid=%u in mbox file %s",
			mail->mail.mail.uid, mbox->path);
		return -1;
	}
	i_stream_seek(raw_stream, hdr_offset);
	if (next_offset != (uoff_t)-1)
		istream_raw_mbox_set_next_offset(raw_stream, next_offset);

	raw_stream = i_stream_create_limit(raw_stream, (uoff_t)-1);
	mail->data.stream =
		i_stream_create_header_filter(raw_stream,
					      HEADER_FILTER_EXCLUDE | HEADER_FILTER_NO_CR,
					      mbox_hide_headers, mbox_hide_headers_count,
					      NULL, NULL);
	i_stream_unref(&raw_stream);
	return 0;
}

static int mbox_mail_get_stream(struct mail *_mail, struct message_size *hdr_size,
				struct message_size *body_size, struct istream **stream_r)
{
	struct index_mail *mail = (struct index_mail *)_mail;

	if (mail->data.stream == NULL) {
		if (mbox_mail_init_stream(mail) < 0)
			return -1;
	}
	return index_mail_init_stream(mail, hdr_size, body_size, stream_r);
}

static int mbox_mail_get_physical_size(struct mail *_mail, uoff_t *size_r)
{
	struct index_mail *mail = (struct index_mail *)_mail;
	struct index_mail_data *data = &mail->data;
	struct mbox_mailbox *mbox = mbox_mail_get_mailbox(mail);
	struct istream *input;
	struct message_size hdr_size;
	uoff_t old_offset, body_offset, body_size, next_offset;

	if (index_mail_get_physical_size(_mail, size_r) == 0)
		return 0;

	// the header's size from the driver's stream, the body's from the raw stream
	if (mail_get_stream(_mail, &hdr_size, NULL, &input) < 0)
		return -1;
	old_offset = input->v_offset;

	body_offset = istream_raw_mbox_get_body_offset(mbox->mbox_stream);
	if (body_offset == (uoff_t)-1) {
		mail_storage_set_critical(&mbox->storage->storage, "Couldn't get mbox size");
		return -1;
	}
	if (mbox_mail_get_next_offset(mail, &next_offset) < 0)
		return -1;
	body_size = istream_raw_mbox_get_body_size(mbox->mbox_stream,
			next_offset != (uoff_t)-1 && next_offset >= body_offset ?
			next_offset - body_offset : (uoff_t)-1);
	if (body_size == (uoff_t)-1) {
		mail_storage_set_critical(&mbox->storage->storage, "Couldn't get mbox size");
		return -1;
	}

	data->physical_size = hdr_size.physical_size + body_size;
	*size_r = data->physical_size;
	i_stream_seek(input, old_offset);
	return 0;
}

constinit struct mail_vfuncs mbox_mail_vfuncs = [] {
	struct mail_vfuncs v = index_mail_vfuncs_template;

	v.set_seq = mbox_mail_set_seq;
	v.set_uid = mbox_mail_set_uid;
	v.get_received_date = mbox_mail_get_received_date;
	v.get_save_date = mbox_mail_get_save_date;
	v.get_physical_size = mbox_mail_get_physical_size;
	v.get_stream = mbox_mail_get_stream;
	v.get_special = mbox_mail_get_special;
	return v;
}();
