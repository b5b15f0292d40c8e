// The header MD5 of an mbox message, fed one parsed header line at a time.
// Only the values of the identifying headers are digested, so that the sum
// stays the same whatever headers the driver or other programs add or change.
#include "lib.h"
#include "md5.h"
#include "message-header-parser.h"
#include "mbox-md5.h"

// A sync digests one header after another: the context last finished
// serves the next one.
static struct mbox_md5_context *mbox_md5_spare;

struct mbox_md5_context *mbox_md5_init(void)
{
	struct mbox_md5_context *ctx = mbox_md5_spare;

	if (ctx != NULL) {
		mbox_md5_spare = NULL;
		*ctx = mbox_md5_context();
	} else {
		ctx = i_new(struct mbox_md5_context, 1);
	}
	md5_init(&ctx->hdr_md5_ctx);
	return ctx;
}

static bool hdr_name_is(const struct message_header_line *hdr, const char *name)
{
	return hdr->name_len == strlen(name) &&
		i_memcasecmp(hdr->name, name, hdr->name_len) == 0;
}

void mbox_md5_continue(struct mbox_md5_context *ctx,
		       struct message_header_line *hdr)
{
	bool digest;

	if (hdr->eoh)
		return;
	if (hdr_name_is(hdr, "Received")) {
		// the first Received header (with its continuation lines)
		// identifies the delivery; later ones are relays before it
		digest = !ctx->seen_received_hdr;
		if (!hdr->continues)
			ctx->seen_received_hdr = true;
	} else if (hdr_name_is(hdr, "Date") || hdr_name_is(hdr, "Message-ID")) {
		digest = !ctx->seen_received_hdr;
	} else {
		digest = hdr_name_is(hdr, "Delivered-To") ||
			hdr_name_is(hdr, "X-Delivery-ID");
	}
	if (digest)
		md5_update(&ctx->hdr_md5_ctx, hdr->value, hdr->value_len);
}

void mbox_md5_finish(struct mbox_md5_context *ctx,
		     unsigned char result[MD5_RESULTLEN])
{
	md5_final(&ctx->hdr_md5_ctx, result);
	if (mbox_md5_spare == NULL)
		mbox_md5_spare = ctx;
	else
		i_free(ctx);
}
