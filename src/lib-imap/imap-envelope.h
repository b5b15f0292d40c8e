// The IMAP ENVELOPE of a message: collected from its header lines, written as text, read back.
// Values are kept in their final IMAP form, so writing is concatenation.
#ifndef IMAP_ENVELOPE_H
#define IMAP_ENVELOPE_H

#include "lib.h"
#include "str.h"

struct message_header_line;
struct message_address;

enum imap_envelope_field {
	IMAP_ENVELOPE_DATE = 0,
	IMAP_ENVELOPE_SUBJECT,
	IMAP_ENVELOPE_FROM,
	IMAP_ENVELOPE_SENDER,
	IMAP_ENVELOPE_REPLY_TO,
	IMAP_ENVELOPE_TO,
	IMAP_ENVELOPE_CC,
	IMAP_ENVELOPE_BCC,
	IMAP_ENVELOPE_IN_REPLY_TO,
	IMAP_ENVELOPE_MESSAGE_ID,

	IMAP_ENVELOPE_FIELDS
};

enum imap_envelope_result_type {
	IMAP_ENVELOPE_RESULT_TYPE_STRING = 0,
	IMAP_ENVELOPE_RESULT_TYPE_FIRST_MAILBOX
};

// The header names of the fields, in field order.
extern const char *const imap_envelope_headers[IMAP_ENVELOPE_FIELDS];

// Absent values are NULL.
struct message_part_envelope_data {
	pool_t pool;

	// IMAP-quoted texts
	const char *date, *subject;
	// with missing parts filled in
	struct message_address *from, *sender, *reply_to, *to, *cc, *bcc;
	// IMAP-quoted texts
	const char *in_reply_to, *message_id;
};

// true with the field of a header name (ignoring case).
bool imap_envelope_get_field(const char *name, enum imap_envelope_field *field_r);

// Collects a header line into *data, which is created from pool on the
// first call; hdr NULL only creates it. A later field replaces an earlier.
void imap_envelope_parse_header(pool_t pool,
				struct message_part_envelope_data **data,
				struct message_header_line *hdr);

// Appends the ten items separated by spaces; NULL data gives ten NILs.
void imap_envelope_write_part_data(const struct message_part_envelope_data *data,
				   string_t *str);

// Reads one field out of a stored ENVELOPE text: *result_r is NULL for
// NIL, the text, an address list in display form, or with FIRST_MAILBOX
// (address fields only) the first address's mailbox. false after logging
// the error.
bool imap_envelope_parse(const char *envelope, enum imap_envelope_field field,
			 enum imap_envelope_result_type result_type,
			 const char **result_r);

#endif
