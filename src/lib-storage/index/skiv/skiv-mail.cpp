// The mail operations of skiv messages: a message is located through the mail index
// (its file and offset), read from its file, and its dates, virtual size, GUID and POP3
// UIDL come from its metadata block when the cache has none. A message whose file is
// gone is marked expunged; a file that does not hold the message is a critical error.
#include "lib.h"
#include "buffer.h"
#include "str.h"
#include "istream.h"
#include "index-mail.h"
#include "skiv-file.h"
#include "skiv-index.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

// One mail handle, moved from message to message: open_file and offset are set together by
// skiv_mail_open and describe the current message only until skiv_mail_close.
struct skiv_mail {
	// Must stay the first member: the methods get a struct mail pointer and cast it straight to
	// struct skiv_mail.
	struct index_mail imail;
	// the file the message lies in, referenced while the mail is positioned on it
	struct skiv_file *open_file;
	// Holds a usable value only while open_file is not NULL.
	uoff_t offset;
};

static struct skiv_mailbox *skiv_mail_get_mailbox(struct skiv_mail *mail)
{
	return (struct skiv_mailbox *)mail->imail.ibox;
}

struct mail *skiv_mail_alloc(struct mailbox_transaction_context *t,
			     enum mail_fetch_field wanted_fields,
			     struct mailbox_header_lookup_ctx *wanted_headers)
{
	// The struct is allocated inside the pool it points to, so both have the same lifetime.
	pool_t pool = pool_alloconly_create("mail", 1024);
	struct skiv_mail *mail = p_new(pool, struct skiv_mail, 1);

	mail->imail.mail.pool = pool;
	index_mail_init(&mail->imail, t, wanted_fields, wanted_headers);
	return &mail->imail.mail.mail;
}

static void skiv_mail_close(struct mail *_mail)
{
	struct skiv_mail *mail = (struct skiv_mail *)_mail;

	index_mail_close(_mail);
	// the file goes after the stream that reads it
	if (mail->open_file != NULL)
		skiv_file_unref(&mail->open_file);
}

// The mail's file and offset: 0, or -1 (expunged when it cannot be located).
static int skiv_mail_open(struct skiv_mail *mail)
{
	struct mail *_mail = &mail->imail.mail.mail;
	struct skiv_mailbox *mbox = skiv_mail_get_mailbox(mail);
	uint32_t file_id;

	// Already positioned: file and offset stay valid until the close, so repeated calls cost no
	// further lookup.
	if (mail->open_file != NULL)
		return 0;
	if (_mail->expunged ||
	    skiv_file_lookup(mbox, mail->imail.trans->trans_view, _mail->seq, &file_id,
			     &mail->offset) <= 0) {
		mail_set_expunged(_mail);
		return -1;
	}
	// The reference taken here is the one that skiv_mail_close drops.
	mail->open_file = skiv_file_init(mbox, file_id);
	return 0;
}

// Has to succeed before skiv_file_metadata_get is called, because that call takes only a key and
// reads the block the file was last positioned on. Returns 0 when positioned, or -1.
static int skiv_mail_metadata_seek(struct skiv_mail *mail)
{
	struct mail *_mail = &mail->imail.mail.mail;
	bool expunged;
	int ret;

	if (skiv_mail_open(mail) < 0)
		return -1;
	ret = skiv_file_metadata_seek_mail_offset(mail->open_file, mail->offset, &expunged);
	// Tested before the expunged flag, which is used only after a positive result. A result of 0
	// means that no message was found at the offset, and a negative one is passed on without a
	// further error here.
	if (ret <= 0) {
		if (ret == 0)
			mail_storage_set_critical(_mail->box->storage,
						  "broken pointer to skiv file %s",
						  skiv_file_get_path(mail->open_file));
		return -1;
	}
	if (expunged) {
		mail_set_expunged(_mail);
		return -1;
	}
	return 0;
}

// A hexadecimal metadata value: 1, 0 absent, -1 error.
static int skiv_mail_metadata_get_hex(struct skiv_mail *mail, enum skiv_metadata_key key,
				      uint64_t *value_r)
{
	// Saving prints these numbers with %lx or %llx, so 1000 is stored as "3e8" and parsing in base
	// 16 gives 1000 again.
	const char *value;

	if (skiv_mail_metadata_seek(mail) < 0)
		return -1;
	value = skiv_file_metadata_get(mail->open_file, key);
	// The output is left untouched when the key is absent, so a caller that ignores the difference
	// between 0 and 1 must initialise it.
	if (value == NULL)
		return 0;
	*value_r = strtoull(value, NULL, 16);
	return 1;
}

static int skiv_mail_get_received_date(struct mail *_mail, time_t *date_r)
{
	struct skiv_mail *mail = (struct skiv_mail *)_mail;
	uint64_t value = 0;
	int ret;

	if (index_mail_get_received_date(_mail, date_r) == 0)
		return 0;
	// With the key absent, value keeps its initial 0 and the call still succeeds with that date.
	ret = skiv_mail_metadata_get_hex(mail, SKIV_METADATA_RECEIVED_TIME, &value);
	if (ret < 0)
		return -1;
	*date_r = mail->imail.data.received_date = (time_t)value;
	return 0;
}

static int skiv_mail_get_save_date(struct mail *_mail, time_t *date_r)
{
	struct skiv_mail *mail = (struct skiv_mail *)_mail;
	uint64_t value = 0;
	struct stat st;
	int ret;

	if (index_mail_get_save_date(_mail, date_r) == 0)
		return 0;
	ret = skiv_mail_metadata_get_hex(mail, SKIV_METADATA_SAVE_TIME, &value);
	if (ret < 0)
		return -1;
	// Covers both an absent key and a stored zero. The fallback is the change time of the whole
	// file, so messages that share a file get the same date.
	if (value == 0) {
		if (fstat(mail->open_file->fd, &st) < 0) {
			skiv_file_set_syscall_error(mail->open_file, "fstat");
			return -1;
		}
		value = (uint64_t)st.st_ctime;
	}
	*date_r = mail->imail.data.save_date = (time_t)value;
	return 0;
}

static int skiv_mail_get_virtual_size(struct mail *_mail, uoff_t *size_r)
{
	struct skiv_mail *mail = (struct skiv_mail *)_mail;
	uint64_t value;
	int ret;

	if (index_mail_get_cached_virtual_size(&mail->imail, size_r))
		return 0;
	ret = skiv_mail_metadata_get_hex(mail, SKIV_METADATA_VIRTUAL_SIZE, &value);
	if (ret < 0)
		return -1;
	// The return value, not the number, tells that the key is absent, so a stored size of 0 is
	// accepted. Without the key the generic index code finds the size.
	if (ret == 0)
		return index_mail_get_virtual_size(_mail, size_r);
	*size_r = mail->imail.data.virtual_size = value;
	return 0;
}

static int skiv_mail_get_stream(struct mail *_mail, struct message_size *hdr_size,
				struct message_size *body_size, struct istream **stream_r)
{
	struct skiv_mail *mail = (struct skiv_mail *)_mail;
	struct index_mail_data *data = &mail->imail.data;
	struct istream *input;
	uint32_t uid;
	uoff_t size;
	bool expunged;
	int ret;

	// The file is read only for the first request; later ones reuse the stream kept in the mail's
	// data.
	if (data->stream == NULL) {
		if (skiv_mail_open(mail) < 0)
			return -1;
		ret = skiv_file_get_mail_stream(mail->open_file, mail->offset, &uid, &size,
						&input, &expunged);
		if (ret < 0)
			return -1;
		if (ret > 0 && expunged) {
			mail_set_expunged(_mail);
			return -1;
		}
		// The UID comparison catches an offset that leads to some other message. The stream exists
		// only after a positive result, so only then is it released.
		if (ret == 0 || uid != _mail->uid) {
			if (ret > 0)
				i_stream_unref(&input);
			mail_storage_set_critical(_mail->box->storage,
						  "broken pointer to skiv file %s",
						  skiv_file_get_path(mail->open_file));
			return -1;
		}
		// Set together with the stream, because skiv_mail_get_physical_size relies on opening the
		// stream to fill it in.
		data->physical_size = size;
		// The mail data takes over the reference, so there is no unref on this path.
		data->stream = input;
	}
	return index_mail_init_stream(&mail->imail, hdr_size, body_size, stream_r);
}

static int skiv_mail_get_physical_size(struct mail *_mail, uoff_t *size_r)
{
	struct skiv_mail *mail = (struct skiv_mail *)_mail;
	struct istream *input;

	if (index_mail_get_physical_size(_mail, size_r) == 0)
		return 0;
	// Called for its side effect: skiv_mail_get_stream records the physical size. The stream
	// itself is unused and remains the mail's.
	if (mail_get_stream(_mail, NULL, NULL, &input) < 0)
		return -1;
	*size_r = mail->imail.data.physical_size;
	return 0;
}

// Looks in the cache first and then in the metadata, adding what it read there to the cache. An
// absent key gives an empty string and success.
static int skiv_mail_get_cached_special(struct skiv_mail *mail, enum index_cache_field field,
					enum skiv_metadata_key key, const char **value_r)
{
	struct index_mail *imail = &mail->imail;
	unsigned int field_idx = imail->ibox->cache_fields[field].idx;
	// Allocated from the mail's data pool, since on a cache hit the caller receives a pointer into
	// this buffer.
	string_t *str = str_new(imail->data_pool, 64);
	const char *value;

	if (mail_cache_lookup_field(imail->trans->cache_view, str, imail->data.seq,
				    field_idx) > 0) {
		// cached with its NUL
		*value_r = str_c(str);
		return 0;
	}
	if (skiv_mail_metadata_seek(mail) < 0)
		return -1;
	value = skiv_file_metadata_get(mail->open_file, key);
	*value_r = p_strdup(imail->data_pool, value == NULL ? "" : value);
	// The length includes the NUL, so "abc" takes 4 bytes and an empty value 1 byte. Caching the
	// empty value too spares the next request a read of the file.
	index_mail_cache_add_idx(imail, field_idx, *value_r, strlen(*value_r) + 1);
	return 0;
}

static int skiv_mail_get_special(struct mail *_mail, enum mail_fetch_field field,
				 const char **value_r)
{
	struct skiv_mail *mail = (struct skiv_mail *)_mail;

	switch (field) {
	case MAIL_FETCH_UIDL_BACKEND:
		return skiv_mail_get_cached_special(mail, MAIL_CACHE_POP3_UIDL,
						    SKIV_METADATA_POP3_UIDL, value_r);
	case MAIL_FETCH_GUID:
		return skiv_mail_get_cached_special(mail, MAIL_CACHE_GUID, SKIV_METADATA_GUID,
						    value_r);
	default:
		return index_mail_get_special(_mail, field, value_r);
	}
}

// Starts from the generic index table and replaces only what depends on the skiv file format.
// Being constinit, it is filled in at compile time and is ready before any dynamic initialiser
// runs, so the template must be usable in a constant expression.
constinit struct mail_vfuncs skiv_mail_vfuncs = [] {
	struct mail_vfuncs v = index_mail_vfuncs_template;

	v.close = skiv_mail_close;
	v.get_received_date = skiv_mail_get_received_date;
	v.get_save_date = skiv_mail_get_save_date;
	v.get_virtual_size = skiv_mail_get_virtual_size;
	v.get_physical_size = skiv_mail_get_physical_size;
	v.get_stream = skiv_mail_get_stream;
	v.get_special = skiv_mail_get_special;
	return v;
}();
