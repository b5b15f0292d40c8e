// IMAP BODY and BODYSTRUCTURE texts of a MIME part tree, and BODY derived from a stored BODYSTRUCTURE.
// Values are collected per part in their IMAP form; a damaged stored text is an error, never a crash.
#ifndef IMAP_BODYSTRUCTURE_H
#define IMAP_BODYSTRUCTURE_H

#include "lib.h"
#include "str.h"

struct message_part;
struct message_header_line;
struct message_part_envelope_data;

// One per part, in its context. IMAP-quoted texts; absent values are NULL.
struct message_part_body_data {
	pool_t pool;

	const char *content_type, *content_subtype;
	// quoted names and values separated by spaces, without parentheses
	const char *content_type_params;
	const char *content_transfer_encoding;
	const char *content_id;
	const char *content_description;
	const char *content_disposition;
	const char *content_disposition_params;
	const char *content_md5;
	// quoted tags separated by spaces
	const char *content_language;
	const char *content_location;

	// for the part right inside a message/rfc822 part: the embedded
	// message's envelope
	struct message_part_envelope_data *envelope;

	// Only the first Content-Type field counts, as for the MIME parser's
	// part flags, even when it is unusable.
	bool content_type_seen;
};

// Collects the header line hdr (NULL at the end of the part's header) of
// part into part->context, created from pool when needed.
void imap_bodystructure_parse_header(pool_t pool, struct message_part *part,
				     struct message_header_line *hdr);

// The same as a MIME parser header callback with the pool as its context.
static inline void
imap_bodystructure_parse_header_callback(struct message_part *part,
					 struct message_header_line *hdr,
					 void *context)
{
	imap_bodystructure_parse_header((pool_t)context, part, hdr);
}

// Appends BODYSTRUCTURE (extended) or BODY text of part and its following
// siblings; the root, which must have no siblings, gets no parentheses.
void imap_bodystructure_write(const struct message_part *part, string_t *dest,
			      bool extended);

// true when the root part is a single text/plain 7-bit part without other
// values, so that its texts follow from its sizes alone.
bool imap_bodystructure_is_plain_7bit(const struct message_part *part);

// Appends the BODY text of a stored BODYSTRUCTURE text. false (dest
// unchanged) after logging the error when the text is damaged.
bool imap_body_parse_from_bodystructure(const char *bodystructure, string_t *dest);

#endif
