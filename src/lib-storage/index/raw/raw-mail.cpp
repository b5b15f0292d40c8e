// Mails of the raw mailbox: the received date, save date and size come from the status of
// the mailbox's stream (a stream's opening time where it gave none), the message stream is
// a view of the mailbox's stream, and the envelope sender is the one the opener set.
// A failing stat is a critical storage error and gives -1.
#include "lib.h"
#include "istream.h"
#include "istream-limit.h"
#include "index-mail.h"
#include "raw-storage.h"

#include <sys/stat.h>

int raw_mail_stat(struct mail *mail)
{
	struct raw_mailbox *mbox = (struct raw_mailbox *)mail->box;
	const struct stat *st;

	st = i_stream_stat(mbox->input, true);
	if (st == NULL) {
		mail_storage_set_critical(mail->box->storage, "stat(%s) failed: %m",
					  mbox->path);
		return -1;
	}
	if (mbox->mtime == (time_t)-1)
		mbox->mtime = st->st_mtime;
	if (mbox->ctime == (time_t)-1)
		mbox->ctime = st->st_ctime;
	mbox->size = st->st_size;
	return 0;
}

static int raw_mail_get_received_date(struct mail *_mail, time_t *date_r)
{
	struct index_mail *mail = (struct index_mail *)_mail;
	struct raw_mailbox *mbox = (struct raw_mailbox *)_mail->box;

	if (mbox->mtime == (time_t)-1 && raw_mail_stat(_mail) < 0)
		return -1;
	*date_r = mail->data.received_date = mbox->mtime;
	return 0;
}

static int raw_mail_get_save_date(struct mail *_mail, time_t *date_r)
{
	struct index_mail *mail = (struct index_mail *)_mail;
	struct raw_mailbox *mbox = (struct raw_mailbox *)_mail->box;

	if (mbox->ctime == (time_t)-1 && raw_mail_stat(_mail) < 0)
		return -1;
	*date_r = mail->data.save_date = mbox->ctime;
	return 0;
}

static int raw_mail_get_physical_size(struct mail *_mail, uoff_t *size_r)
{
	struct index_mail *mail = (struct index_mail *)_mail;
	struct raw_mailbox *mbox = (struct raw_mailbox *)_mail->box;

	if (mbox->size == (uoff_t)-1 && raw_mail_stat(_mail) < 0)
		return -1;
	*size_r = mail->data.physical_size = mbox->size;
	return 0;
}

static int raw_mail_get_stream(struct mail *_mail, struct message_size *hdr_size,
			       struct message_size *body_size, struct istream **stream_r)
{
	struct index_mail *mail = (struct index_mail *)_mail;
	struct raw_mailbox *mbox = (struct raw_mailbox *)_mail->box;

	if (mail->data.stream == NULL) {
		i_stream_seek(mbox->input, 0);
		mail->data.stream = i_stream_create_limit(mbox->input, (uoff_t)-1);
	}
	return index_mail_init_stream(mail, hdr_size, body_size, stream_r);
}

static int raw_mail_get_special(struct mail *_mail, enum mail_fetch_field field,
				const char **value_r)
{
	struct raw_mailbox *mbox = (struct raw_mailbox *)_mail->box;

	switch (field) {
	case MAIL_FETCH_FROM_ENVELOPE:
		*value_r = mbox->envelope_sender == NULL ? "" : mbox->envelope_sender;
		return 0;
	case MAIL_FETCH_UIDL_FILE_NAME:
		*value_r = mbox->have_filename ? mbox->path : "";
		return 0;
	default:
		return index_mail_get_special(_mail, field, value_r);
	}
}

constinit struct mail_vfuncs raw_mail_vfuncs = [] {
	struct mail_vfuncs v = index_mail_vfuncs_template;

	v.get_received_date = raw_mail_get_received_date;
	v.get_save_date = raw_mail_get_save_date;
	v.get_physical_size = raw_mail_get_physical_size;
	v.get_stream = raw_mail_get_stream;
	v.get_special = raw_mail_get_special;
	return v;
}();
