// Mails of a maildir: the message stream is the message's file (found through the UID
// list, following renames by other processes), dates come from the file's times, sizes
// from the file name's S and W fields or the UID list before the file is read (a
// POP3-like reader records computed sizes there instead of in the cache), and the
// special fields from the file name. A file that is gone marks the mail expunged;
// other failures are critical storage errors and give -1.
#include "lib.h"
#include "istream.h"
#include "index-mail.h"
#include "maildir-uidlist.h"
#include "maildir-filename.h"
#include "maildir-sync.h"
#include "maildir-save.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define MAILDIR_MAIL_STREAM_BUFFER_SIZE 8192

struct maildir_open_ctx {
	int fd;
	struct stat st;
};

static int do_open(struct maildir_mailbox *mbox, const char *path, void *context)
{
	struct maildir_open_ctx *ctx = (struct maildir_open_ctx *)context;

	ctx->fd = open(path, O_RDONLY);
	if (ctx->fd != -1)
		return 1;
	if (errno == ENOENT)
		return 0;
	mail_storage_set_critical(&mbox->storage->storage, "open(%s) failed: %m", path);
	return -1;
}

static int do_stat(struct maildir_mailbox *mbox, const char *path, void *context)
{
	struct maildir_open_ctx *ctx = (struct maildir_open_ctx *)context;

	if (stat(path, &ctx->st) == 0)
		return 1;
	if (errno == ENOENT)
		return 0;
	mail_storage_set_critical(&mbox->storage->storage, "stat(%s) failed: %m", path);
	return -1;
}

// A message being saved in this transaction has no UID yet: its file is known by path.
static int maildir_mail_file_do(struct mail *mail, maildir_file_do_func *callback,
				struct maildir_open_ctx *ctx)
{
	struct maildir_mailbox *mbox = (struct maildir_mailbox *)mail->box;
	int ret;

	if (mail->uid == 0) {
		const char *path = maildir_save_file_get_path(mail->transaction, mail->seq);
		ret = callback(mbox, path, ctx);
	} else {
		ret = maildir_file_do(mbox, mail->uid, callback, ctx);
	}
	if (ret == 0)
		mail_set_expunged(mail);
	return ret <= 0 ? -1 : 0;
}

static int maildir_mail_open_stream(struct index_mail *mail)
{
	struct maildir_open_ctx ctx;

	ctx.fd = -1;
	if (maildir_mail_file_do(&mail->mail.mail, do_open, &ctx) < 0)
		return -1;
	mail->data.stream = i_stream_create_fd(ctx.fd, MAILDIR_MAIL_STREAM_BUFFER_SIZE, true);
	return 0;
}

static int maildir_mail_stat(struct mail *_mail, struct stat *st_r)
{
	struct index_mail *mail = (struct index_mail *)_mail;
	struct maildir_open_ctx ctx;

	if (mail->data.access_part != 0 && mail->data.stream == NULL) {
		// the stream is wanted anyway: one open serves both
		if (maildir_mail_open_stream(mail) < 0)
			return -1;
	}
	if (mail->data.stream != NULL) {
		const struct stat *st = i_stream_stat(mail->data.stream, false);
		if (st == NULL) {
			mail_storage_set_critical(_mail->box->storage, "fstat(maildir) failed: %m");
			return -1;
		}
		*st_r = *st;
		return 0;
	}
	if (maildir_mail_file_do(_mail, do_stat, &ctx) < 0)
		return -1;
	*st_r = ctx.st;
	return 0;
}

static int maildir_mail_get_received_date(struct mail *_mail, time_t *date_r)
{
	struct index_mail *mail = (struct index_mail *)_mail;
	struct stat st;

	if (index_mail_get_received_date(_mail, date_r) == 0)
		return 0;
	if (maildir_mail_stat(_mail, &st) < 0)
		return -1;
	*date_r = mail->data.received_date = st.st_mtime;
	return 0;
}

static int maildir_mail_get_save_date(struct mail *_mail, time_t *date_r)
{
	struct index_mail *mail = (struct index_mail *)_mail;
	struct stat st;

	if (index_mail_get_save_date(_mail, date_r) == 0)
		return 0;
	if (maildir_mail_stat(_mail, &st) < 0)
		return -1;
	*date_r = mail->data.save_date = st.st_ctime;
	return 0;
}

static int maildir_mail_get_fname(struct maildir_mailbox *mbox, struct mail *mail,
				  const char **fname_r)
{
	enum maildir_uidlist_rec_flag flags;
	uint32_t seq;

	*fname_r = maildir_uidlist_lookup(mbox->uidlist, mail->uid, &flags);
	if (*fname_r != NULL)
		return 1;

	mail_set_expunged(mail);
	// the index still has it while the UID list does not: bring them together
	if (mail_index_refresh(mbox->ibox.index) == 0) {
		struct mail_index_view *view = mail_index_view_open(mbox->ibox.index);
		bool exists = mail_index_lookup_seq(view, mail->uid, &seq);
		mail_index_view_close(&view);
		if (exists)
			(void)maildir_storage_sync_force(mbox, mail->uid);
	}
	return 0;
}

// The base name (up to the first ':') of the mail's file; -1 when it has none.
static int maildir_mail_get_base(struct mail *mail, const char **fname_r)
{
	struct maildir_mailbox *mbox = (struct maildir_mailbox *)mail->box;
	const char *fname, *p;

	if (mail->uid == 0) {
		fname = maildir_save_file_get_path(mail->transaction, mail->seq);
		p = strrchr(fname, '/');
		fname = p == NULL ? fname : p + 1;
	} else if (maildir_mail_get_fname(mbox, mail, &fname) <= 0) {
		return -1;
	}
	*fname_r = fname;
	return 0;
}

// 1 found in the name or the UID list, 0 not, -1 the file name cannot be had.
static int maildir_quick_size_lookup(struct mail *mail, bool vsize, uoff_t *size_r)
{
	struct maildir_mailbox *mbox = (struct maildir_mailbox *)mail->box;
	char type = vsize ? MAILDIR_UIDLIST_REC_EXT_VSIZE : MAILDIR_UIDLIST_REC_EXT_PSIZE;
	const char *fname, *value;

	if (maildir_mail_get_base(mail, &fname) < 0)
		return -1;
	if (maildir_filename_get_size(fname, type, size_r))
		return 1;
	if (mail->uid == 0)
		return 0;
	value = maildir_uidlist_lookup_ext(mbox->uidlist, mail->uid, type);
	if (value == NULL || *value == '\0')
		return 0;
	uoff_t size;
	if (!maildir_size_parse(&value, &size) || *value != '\0')
		return 0;
	*size_r = size;
	return 1;
}

// Whether computed sizes go into the UID list instead of the cache, decided once per mail:
// a POP3-like reader (only flags, the stream, the virtual size and the file name) of a
// mailbox whose cache keeps nothing else is served better from the UID list.
static bool maildir_mail_want_uidlist_size(struct index_mail *mail)
{
	const enum mail_fetch_field pop3_fields = MAIL_FETCH_FLAGS | MAIL_FETCH_STREAM_HEADER |
		MAIL_FETCH_STREAM_BODY | MAIL_FETCH_VIRTUAL_SIZE | MAIL_FETCH_UIDL_FILE_NAME;
	const unsigned int vsize_idx = mail->ibox->cache_fields[MAIL_CACHE_VIRTUAL_FULL_SIZE].idx;
	const unsigned int psize_idx = mail->ibox->cache_fields[MAIL_CACHE_PHYSICAL_FULL_SIZE].idx;
	struct mail_cache *cache = mail->ibox->cache;
	bool others_cached = true;

	if (mail->pop3_state_set)
		return mail->pop3_state > 0;
	if (mail->wanted_headers == NULL && (mail->wanted_fields & ~pop3_fields) == 0) {
		T_BEGIN {
			unsigned int count;
			const struct mail_cache_field *fields =
				mail_cache_register_get_list(cache, pool_datastack_create(),
							     &count);

			others_cached = false;
			for (unsigned int i = 0; i < count && !others_cached; i++) {
				others_cached = fields[i].idx != vsize_idx &&
					fields[i].idx != psize_idx &&
					(fields[i].decision & ~MAIL_CACHE_DECISION_FORCED) !=
					MAIL_CACHE_DECISION_NO;
			}
		} T_END;
	}
	bool record = !others_cached ||
		(mail_cache_field_get_decision(cache, vsize_idx) & ~MAIL_CACHE_DECISION_FORCED) ==
		MAIL_CACHE_DECISION_YES ||
		(mail->ibox->open_flags & MAILBOX_OPEN_POP3_SESSION) != 0;
	mail->pop3_state = record ? 1 : -1;
	mail->pop3_state_set = true;
	return record;
}

// Puts a computed size of a stored message into its UID list record when this mail
// records sizes there, keeping it out of the cache.
static void maildir_mail_record_size(struct index_mail *mail, bool vsize, uoff_t size)
{
	struct mail *_mail = &mail->mail.mail;
	struct maildir_mailbox *mbox = (struct maildir_mailbox *)_mail->box;

	if (_mail->uid == 0 || !maildir_mail_want_uidlist_size(mail))
		return;
	mail->data.dont_cache_fetch_fields |= vsize ? MAIL_FETCH_VIRTUAL_SIZE :
		MAIL_FETCH_PHYSICAL_SIZE;
	maildir_uidlist_set_ext(mbox->uidlist, _mail->uid, vsize ?
				MAILDIR_UIDLIST_REC_EXT_VSIZE : MAILDIR_UIDLIST_REC_EXT_PSIZE,
				dec2str(size));
}

static void maildir_mail_check_cached_size(struct index_mail *mail, bool vsize,
					   uoff_t *size)
{
	struct mail *_mail = &mail->mail.mail;
	uoff_t real_size;

	if (maildir_quick_size_lookup(_mail, vsize, &real_size) <= 0 || real_size == *size)
		return;
	mail_cache_set_corrupted(mail->ibox->cache, vsize ?
		"Corrupted virtual size for uid=%u: %llu != %llu" :
		"Corrupted physical size for uid=%u: %llu != %llu",
		_mail->uid, (unsigned long long)*size, (unsigned long long)real_size);
	*size = real_size;
}

static int maildir_mail_get_physical_size(struct mail *_mail, uoff_t *size_r)
{
	struct index_mail *mail = (struct index_mail *)_mail;
	struct index_mail_data *data = &mail->data;
	struct stat st;
	int ret;

	if (index_mail_get_physical_size(_mail, size_r) == 0) {
		maildir_mail_check_cached_size(mail, false, size_r);
		data->physical_size = *size_r;
		return 0;
	}
	ret = maildir_quick_size_lookup(_mail, false, size_r);
	if (ret < 0)
		return -1;
	if (ret == 0) {
		if (maildir_mail_stat(_mail, &st) < 0)
			return -1;
		*size_r = st.st_size;
		maildir_mail_record_size(mail, false, *size_r);
	} else {
		data->dont_cache_fetch_fields |= MAIL_FETCH_PHYSICAL_SIZE;
	}
	data->physical_size = *size_r;
	return 0;
}

static int maildir_mail_get_virtual_size(struct mail *_mail, uoff_t *size_r)
{
	struct index_mail *mail = (struct index_mail *)_mail;
	struct index_mail_data *data = &mail->data;
	int ret;

	if (index_mail_get_cached_virtual_size(mail, size_r)) {
		maildir_mail_check_cached_size(mail, true, size_r);
		data->virtual_size = *size_r;
		return 0;
	}
	ret = maildir_quick_size_lookup(_mail, true, size_r);
	if (ret < 0)
		return -1;
	if (ret > 0) {
		data->virtual_size = *size_r;
		data->dont_cache_fetch_fields |= MAIL_FETCH_VIRTUAL_SIZE;
		return 0;
	}
	// decided before reading: the body parse caches the size as it ends
	if (_mail->uid != 0 && maildir_mail_want_uidlist_size(mail))
		data->dont_cache_fetch_fields |= MAIL_FETCH_VIRTUAL_SIZE;
	if (index_mail_get_virtual_size(_mail, size_r) < 0)
		return -1;
	maildir_mail_record_size(mail, true, *size_r);
	return 0;
}

static int maildir_mail_get_special(struct mail *_mail, enum mail_fetch_field field,
				    const char **value_r)
{
	struct maildir_mailbox *mbox = (struct maildir_mailbox *)_mail->box;
	const char *fname, *p;

	switch (field) {
	case MAIL_FETCH_UIDL_FILE_NAME:
	case MAIL_FETCH_GUID:
		if (maildir_mail_get_base(_mail, &fname) < 0)
			return -1;
		p = strchr(fname, MAILDIR_INFO_SEP);
		*value_r = p == NULL ? fname : t_strdup_until(fname, p);
		return 0;
	case MAIL_FETCH_UIDL_BACKEND:
		*value_r = maildir_uidlist_lookup_ext(mbox->uidlist, _mail->uid,
						      MAILDIR_UIDLIST_REC_EXT_POP3_UIDL);
		if (*value_r == NULL)
			*value_r = "";
		return 0;
	default:
		return index_mail_get_special(_mail, field, value_r);
	}
}

static int maildir_mail_get_stream(struct mail *_mail, struct message_size *hdr_size,
				   struct message_size *body_size, struct istream **stream_r)
{
	struct index_mail *mail = (struct index_mail *)_mail;

	if (mail->data.stream == NULL && maildir_mail_open_stream(mail) < 0)
		return -1;
	return index_mail_init_stream(mail, hdr_size, body_size, stream_r);
}

static void maildir_mail_set_cache_corrupted(struct mail *_mail, enum mail_fetch_field field)
{
	struct maildir_mailbox *mbox = (struct maildir_mailbox *)_mail->box;
	const char *fname;
	uoff_t size;

	if (field == MAIL_FETCH_VIRTUAL_SIZE && _mail->uid != 0 &&
	    maildir_mail_get_base(_mail, &fname) == 0) {
		if (maildir_filename_get_size(fname, MAILDIR_UIDLIST_REC_EXT_VSIZE, &size)) {
			i_error("Maildir filename has wrong W value: %s/%s", mbox->path, fname);
		} else if (maildir_uidlist_lookup_ext(mbox->uidlist, _mail->uid,
						      MAILDIR_UIDLIST_REC_EXT_VSIZE) != NULL) {
			maildir_uidlist_set_ext(mbox->uidlist, _mail->uid,
						MAILDIR_UIDLIST_REC_EXT_VSIZE, NULL);
		}
	}
	index_mail_set_cache_corrupted(_mail, field);
}

constinit struct mail_vfuncs maildir_mail_vfuncs = [] {
	struct mail_vfuncs v = index_mail_vfuncs_template;

	v.get_received_date = maildir_mail_get_received_date;
	v.get_save_date = maildir_mail_get_save_date;
	v.get_virtual_size = maildir_mail_get_virtual_size;
	v.get_physical_size = maildir_mail_get_physical_size;
	v.get_stream = maildir_mail_get_stream;
	v.get_special = maildir_mail_get_special;
	v.set_cache_corrupted = maildir_mail_set_cache_corrupted;
	return v;
}();
