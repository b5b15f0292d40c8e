// The mail facade: every call on a message goes to its driver's table. Failures are
// -1 with the error on the mailbox's storage; a vanished message is marked expunged.
#include "lib.h"
#include "mail-storage-private.h"

// Passes each message operation to the function table of the storage driver behind the message. A
// mail begins in mail_alloc(), which uses the mailbox's table; the mail it returns carries a table
// of its own, and the later calls reach that one through mail_priv(). What a getter's driver
// function returns, -1 included, goes back to the caller unchanged. Only mail_set_uid() acts on a
// result: it turns a UID that can't be selected into an expunged mail.
struct mail *mail_alloc(struct mailbox_transaction_context *t,
			enum mail_fetch_field wanted_fields,
			struct mailbox_header_lookup_ctx *wanted_headers)
{
	return t->box->v.mail_alloc(t, wanted_fields, wanted_headers);
}

static inline struct mail_private *mail_priv(struct mail *mail)
{
	// The cast needs struct mail to sit at the start of struct mail_private, and needs a driver to
	// allocate the whole private record. With a bare struct mail, reading v would go past its end.
	return (struct mail_private *)mail;
}

void mail_free(struct mail **_mail)
{
	struct mail_private *mail = mail_priv(*_mail);

	// The table is part of the record being freed, so the caller's pointer is of no use after this
	// call and is cleared next.
	mail->v.free(&mail->mail);
	*_mail = NULL;
}

void mail_set_seq(struct mail *mail, uint32_t seq)
{
	mail_priv(mail)->v.set_seq(mail, seq);
}

bool mail_set_uid(struct mail *mail, uint32_t uid)
{
	if (mail_priv(mail)->v.set_uid(mail, uid))
		return true;
	// A false from the driver is always reported as an expunged message, so a driver can't signal
	// another kind of failure through this result.
	mail_set_expunged(mail);
	return false;
}

void mail_set_expunged(struct mail *mail)
{
	// The error is kept on the storage but the flag on the mail itself, so the flag still tells
	// which message was lost.
	mail_storage_set_error(mail->box->storage, MAIL_ERROR_EXPUNGED,
			       "Message was expunged");
	mail->expunged = true;
}

enum mail_flags mail_get_flags(struct mail *mail)
{
	return mail_priv(mail)->v.get_flags(mail);
}

const char *const *mail_get_keywords(struct mail *mail)
{
	return mail_priv(mail)->v.get_keywords(mail);
}

const ARRAY_TYPE(keyword_indexes) *mail_get_keyword_indexes(struct mail *mail)
{
	return mail_priv(mail)->v.get_keyword_indexes(mail);
}

uint64_t mail_get_modseq(struct mail *mail)
{
	return mail_priv(mail)->v.get_modseq(mail);
}

int mail_get_parts(struct mail *mail, const struct message_part **parts_r)
{
	return mail_priv(mail)->v.get_parts(mail, parts_r);
}

int mail_get_date(struct mail *mail, time_t *date_r, int *timezone_r)
{
	// Takes the time zone when the caller passes NULL for it, so that drivers can write through
	// the pointer without a check.
	int tz;

	return mail_priv(mail)->v.get_date(mail, date_r,
					   timezone_r != NULL ? timezone_r : &tz);
}

int mail_get_received_date(struct mail *mail, time_t *date_r)
{
	return mail_priv(mail)->v.get_received_date(mail, date_r);
}

int mail_get_save_date(struct mail *mail, time_t *date_r)
{
	return mail_priv(mail)->v.get_save_date(mail, date_r);
}

int mail_get_virtual_size(struct mail *mail, uoff_t *size_r)
{
	return mail_priv(mail)->v.get_virtual_size(mail, size_r);
}

int mail_get_physical_size(struct mail *mail, uoff_t *size_r)
{
	return mail_priv(mail)->v.get_physical_size(mail, size_r);
}

int mail_get_first_header(struct mail *mail, const char *field, const char **value_r)
{
	// The plain and the utf8 getters share one driver function and differ only in this flag.
	return mail_priv(mail)->v.get_first_header(mail, field, false, value_r);
}

int mail_get_first_header_utf8(struct mail *mail, const char *field,
			       const char **value_r)
{
	return mail_priv(mail)->v.get_first_header(mail, field, true, value_r);
}

int mail_get_headers(struct mail *mail, const char *field,
		     const char *const **value_r)
{
	return mail_priv(mail)->v.get_headers(mail, field, false, value_r);
}

int mail_get_headers_utf8(struct mail *mail, const char *field,
			  const char *const **value_r)
{
	return mail_priv(mail)->v.get_headers(mail, field, true, value_r);
}

int mail_get_header_stream(struct mail *mail,
			   struct mailbox_header_lookup_ctx *headers,
			   struct istream **stream_r)
{
	return mail_priv(mail)->v.get_header_stream(mail, headers, stream_r);
}

int mail_get_stream(struct mail *mail, struct message_size *hdr_size,
		    struct message_size *body_size, struct istream **stream_r)
{
	return mail_priv(mail)->v.get_stream(mail, hdr_size, body_size, stream_r);
}

int mail_get_special(struct mail *mail, enum mail_fetch_field field,
		     const char **value_r)
{
	return mail_priv(mail)->v.get_special(mail, field, value_r);
}

void mail_update_flags(struct mail *mail, enum modify_type modify_type,
		       enum mail_flags flags)
{
	mail_priv(mail)->v.update_flags(mail, modify_type, flags);
}

void mail_update_keywords(struct mail *mail, enum modify_type modify_type,
			  struct mail_keywords *keywords)
{
	mail_priv(mail)->v.update_keywords(mail, modify_type, keywords);
}

void mail_expunge(struct mail *mail)
{
	mail_priv(mail)->v.expunge(mail);
}

void mail_set_cache_corrupted(struct mail *mail, enum mail_fetch_field field)
{
	mail_priv(mail)->v.set_cache_corrupted(mail, field);
}
