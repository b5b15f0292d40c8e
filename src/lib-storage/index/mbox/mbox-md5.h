// The header MD5 of an mbox message: a digest over the values of a few
// identifying headers (Date, Delivered-To, Message-ID, the first Received,
// X-Delivery-ID) with which a message is recognised when its UID is missing.
// Never fails.
#ifndef MBOX_MD5_H
#define MBOX_MD5_H

#include "lib.h"
#include "md5.h"

struct message_header_line;

struct mbox_md5_context {
	struct md5_context hdr_md5_ctx;
	bool seen_received_hdr;
};

struct mbox_md5_context *mbox_md5_init(void);
// One parsed header line (the end-of-header line is ignored).
void mbox_md5_continue(struct mbox_md5_context *ctx,
		       struct message_header_line *hdr);
// Writes the 16-byte digest; ctx is gone after.
void mbox_md5_finish(struct mbox_md5_context *ctx,
		     unsigned char result[MD5_RESULTLEN]);

#endif
