// Mails of a nyrel mailbox: the stream is the message's file, which holds the message
// with CRLF line ends, so both sizes are the file's size; the received date is the file's
// modification time and the save date its change time, unless the cache has them. A
// message being saved is read from its temporary file. A file that is gone marks the
// mail expunged; other failures are critical storage errors and give -1.
#include "lib.h"
#include "istream.h"
#include "index-mail.h"
#include "nyrel-storage.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#define NYREL_MAIL_STREAM_BUFFER_SIZE 8192

static const char *nyrel_mail_get_path(struct mail *mail)
{
	struct nyrel_mailbox *mbox = (struct nyrel_mailbox *)mail->box;

	if (mail->uid == 0)
		return nyrel_save_file_get_path(mail->transaction, mail->seq);
	return t_strdup_printf("%s/%s", mbox->path, nyrel_uid_fname(mail->uid));
}

static int nyrel_mail_stat(struct mail *mail, struct stat *st_r)
{
	struct index_mail *imail = (struct index_mail *)mail;
	const char *path;

	if (imail->data.stream != NULL) {
		const struct stat *st = i_stream_stat(imail->data.stream, false);
		if (st != NULL) {
			*st_r = *st;
			return 0;
		}
	}
	path = nyrel_mail_get_path(mail);
	if (stat(path, st_r) == 0)
		return 0;
	if (errno == ENOENT)
		mail_set_expunged(mail);
	else
		mail_storage_set_critical(mail->box->storage, "stat(%s) failed: %m", path);
	return -1;
}

static int nyrel_mail_get_received_date(struct mail *_mail, time_t *date_r)
{
	struct index_mail *mail = (struct index_mail *)_mail;
	struct stat st;

	if (index_mail_get_received_date(_mail, date_r) == 0)
		return 0;
	if (nyrel_mail_stat(_mail, &st) < 0)
		return -1;
	*date_r = mail->data.received_date = st.st_mtime;
	return 0;
}

static int nyrel_mail_get_save_date(struct mail *_mail, time_t *date_r)
{
	struct index_mail *mail = (struct index_mail *)_mail;
	struct stat st;

	if (index_mail_get_save_date(_mail, date_r) == 0)
		return 0;
	if (nyrel_mail_stat(_mail, &st) < 0)
		return -1;
	*date_r = mail->data.save_date = st.st_ctime;
	return 0;
}

// The physical and the virtual size are the same: the file's.
static int nyrel_mail_get_size(struct mail *_mail, uoff_t *size_r)
{
	struct index_mail *mail = (struct index_mail *)_mail;
	struct index_mail_data *data = &mail->data;
	struct stat st;

	if (!index_mail_get_cached_virtual_size(mail, size_r)) {
		if (nyrel_mail_stat(_mail, &st) < 0)
			return -1;
		*size_r = (uoff_t)st.st_size;
	}
	data->virtual_size = data->physical_size = *size_r;
	return 0;
}

static int nyrel_mail_get_stream(struct mail *_mail, struct message_size *hdr_size,
				 struct message_size *body_size, struct istream **stream_r)
{
	struct index_mail *mail = (struct index_mail *)_mail;

	if (mail->data.stream == NULL) {
		const char *path = nyrel_mail_get_path(_mail);
		int fd = open(path, O_RDONLY);

		if (fd == -1) {
			if (errno == ENOENT)
				mail_set_expunged(_mail);
			else
				mail_storage_set_critical(_mail->box->storage,
							  "open(%s) failed: %m", path);
			return -1;
		}
		mail->data.stream = i_stream_create_fd(fd, NYREL_MAIL_STREAM_BUFFER_SIZE, true);
	}
	return index_mail_init_stream(mail, hdr_size, body_size, stream_r);
}

constinit struct mail_vfuncs nyrel_mail_vfuncs = [] {
	struct mail_vfuncs v = index_mail_vfuncs_template;

	v.get_received_date = nyrel_mail_get_received_date;
	v.get_save_date = nyrel_mail_get_save_date;
	v.get_virtual_size = nyrel_mail_get_size;
	v.get_physical_size = nyrel_mail_get_size;
	v.get_stream = nyrel_mail_get_stream;
	return v;
}();
