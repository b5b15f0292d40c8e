// What the index benchmarks share: a delivery's EXTERNAL transaction as a driver begins it, and
// an index sync that hands everything out and may write the index file.
#ifndef BENCH_MAIL_INDEX_H
#define BENCH_MAIL_INDEX_H

#include "lib.h"
#include "mail-index-private.h"

// The transaction at the view's next UID; a fresh index gets its uid_validity in it. NULL when
// the index could not be refreshed.
static inline struct mail_index_transaction *
bench_delivery_begin(struct mail_index *index, struct mail_index_view **view_r,
		     uint32_t *next_uid_r)
{
	if (mail_index_refresh(index) < 0)
		return NULL;
	*view_r = mail_index_view_open(index);
	struct mail_index_transaction *t =
		mail_index_transaction_begin(*view_r, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	const struct mail_index_header *hdr = mail_index_get_header(*view_r);
	*next_uid_r = hdr->next_uid;
	if (hdr->uid_validity == 0) {
		uint32_t uid_validity = 1;
		mail_index_update_header(t, offsetof(struct mail_index_header, uid_validity),
					 &uid_validity, sizeof(uid_validity), false);
	}
	return t;
}

static inline bool bench_delivery_commit(struct mail_index_transaction **t,
					 struct mail_index_view **view)
{
	bool ok = mail_index_transaction_commit(t, NULL, NULL) == 0;
	mail_index_view_close(view);
	return ok;
}

// true when synced (or, with REQUIRE_CHANGES, nothing to do); write_file rewrites the index file.
static inline bool bench_index_sync(struct mail_index *index, enum mail_index_sync_flags flags,
				    bool write_file)
{
	struct mail_index_sync_ctx *ctx;
	struct mail_index_view *view;
	struct mail_index_transaction *trans;
	int ret = mail_index_sync_begin(index, &ctx, &view, &trans, flags);
	if (ret <= 0)
		return ret == 0 && (flags & MAIL_INDEX_SYNC_FLAG_REQUIRE_CHANGES) != 0;
	struct mail_index_sync_rec rec;
	while (mail_index_sync_next(ctx, &rec)) ;
	index->need_recreate = write_file;
	return mail_index_sync_commit(&ctx) == 0;
}

#endif
