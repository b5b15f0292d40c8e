// Synchronising a nyrel mailbox: the index is the only record of flags and keywords, so
// a sync only carries out expunges (the file is unlinked first, then the record goes, in
// the process whose unlink succeeded), gives a new index its UID validity and marks the
// new messages \Recent. An index failure is the storage's index error; a file that
// cannot be unlinked is a critical error and keeps its record.
#include "lib.h"
#include "ioloop.h"
#include "str.h"
#include "nyrel-storage.h"

#include <cerrno>
#include <cstddef>
#include <unistd.h>

static void nyrel_sync_expunge(struct nyrel_sync_context *ctx, uint32_t uid1, uint32_t uid2)
{
	struct mailbox *box = &ctx->mbox->ibox.box;
	uint32_t seq, seq1, seq2, uid;

	if (!mail_index_lookup_seq_range(ctx->sync_view, uid1, uid2, &seq1, &seq2))
		return;
	for (seq = seq1; seq <= seq2; seq++) {
		mail_index_lookup_uid(ctx->sync_view, seq, &uid);
		str_truncate(ctx->path, ctx->path_dir_prefix_len);
		str_printfa(ctx->path, "%u.", uid);
		if (unlink(str_c(ctx->path)) < 0) {
			// ENOENT: another process expunged it and removes the record
			if (errno != ENOENT) {
				mail_storage_set_critical(box->storage, "unlink(%s) failed: %m",
							  str_c(ctx->path));
			}
			continue;
		}
		if (box->v.sync_notify != NULL)
			box->v.sync_notify(box, uid, MAILBOX_SYNC_TYPE_EXPUNGE);
		mail_index_expunge(ctx->trans, seq);
	}
}

int nyrel_sync_begin(struct nyrel_mailbox *mbox, bool force, struct nyrel_sync_context **ctx_r)
{
	struct index_mailbox *ibox = &mbox->ibox;
	struct mailbox *box = &ibox->box;
	unsigned int sync_flags = MAIL_INDEX_SYNC_FLAG_FLUSH_DIRTY;
	const struct mail_index_header *hdr;
	struct mail_index_sync_rec sync_rec;
	struct nyrel_sync_context *ctx;
	uint32_t seq1, seq2;
	int ret;

	*ctx_r = NULL;
	if (!ibox->keep_recent)
		sync_flags |= MAIL_INDEX_SYNC_FLAG_DROP_RECENT;
	if (!force)
		sync_flags |= MAIL_INDEX_SYNC_FLAG_REQUIRE_CHANGES;

	ctx = i_new(struct nyrel_sync_context, 1);
	ctx->mbox = mbox;
	ret = mail_index_sync_begin(ibox->index, &ctx->index_sync_ctx, &ctx->sync_view,
				    &ctx->trans, (enum mail_index_sync_flags)sync_flags);
	if (ret <= 0) {
		if (ret < 0)
			mail_storage_set_index_error(ibox);
		i_free(ctx);
		return ret;
	}

	hdr = mail_index_get_header(ctx->sync_view);
	ctx->uid_validity = hdr->uid_validity;
	if (ctx->uid_validity == 0) {
		ctx->uid_validity = (uint32_t)ioloop_time;
		mail_index_update_header(ctx->trans,
					 offsetof(struct mail_index_header, uid_validity),
					 &ctx->uid_validity, sizeof(ctx->uid_validity), true);
	}
	if (hdr->first_recent_uid < hdr->next_uid &&
	    mail_index_lookup_seq_range(ctx->sync_view, hdr->first_recent_uid,
					hdr->next_uid - 1, &seq1, &seq2))
		index_mailbox_set_recent_seq(ibox, ctx->sync_view, seq1, seq2);

	ctx->path = str_new(default_pool, 256);
	str_printfa(ctx->path, "%s/", mbox->path);
	ctx->path_dir_prefix_len = str_len(ctx->path);
	while (mail_index_sync_next(ctx->index_sync_ctx, &sync_rec)) T_BEGIN {
		// flags and keywords are kept nowhere but in the index
		if (sync_rec.type == MAIL_INDEX_SYNC_TYPE_EXPUNGE)
			nyrel_sync_expunge(ctx, sync_rec.uid1, sync_rec.uid2);
	} T_END;

	if (box->v.sync_notify != NULL)
		box->v.sync_notify(box, 0, (enum mailbox_sync_type)0);
	*ctx_r = ctx;
	return 1;
}

int nyrel_sync_finish(struct nyrel_sync_context **_ctx, bool success)
{
	struct nyrel_sync_context *ctx = *_ctx;
	int ret = 0;

	*_ctx = NULL;
	if (success) {
		if (mail_index_sync_commit(&ctx->index_sync_ctx) < 0) {
			mail_storage_set_index_error(&ctx->mbox->ibox);
			ret = -1;
		}
	} else {
		mail_index_sync_rollback(&ctx->index_sync_ctx);
	}
	str_free(&ctx->path);
	i_free(ctx);
	return ret;
}

struct mailbox_sync_context *nyrel_storage_sync_init(struct mailbox *box,
						     enum mailbox_sync_flags flags)
{
	struct nyrel_mailbox *mbox = (struct nyrel_mailbox *)box;
	struct nyrel_sync_context *sync_ctx;
	int ret = 0;

	if (!box->opened)
		index_storage_mailbox_open(&mbox->ibox);
	if (index_mailbox_want_full_sync(&mbox->ibox, flags)) {
		ret = nyrel_sync_begin(mbox, false, &sync_ctx);
		if (ret > 0)
			ret = nyrel_sync_finish(&sync_ctx, true);
	}
	return index_mailbox_sync_init(box, flags, ret < 0);
}
