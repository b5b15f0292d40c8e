// The handlers the index runs while applying its log: linking a message's new cache records
// to its older ones, counting the records of expunged messages as deleted space, and dropping
// the read cache when the index was read from scratch. The cache lock is taken at most once
// per synchronisation and held to its end. A cache that cannot be locked just leaves records
// unlinked; the sync handler lets every update through unless a write failed.
#include "lib.h"
#include "file-cache.h"
#include "mail-index-sync-private.h"
#include "mail-cache-private.h"

struct mail_cache_sync_context {
	uoff_t invalidate_highwater;

	bool locked:1;
	bool lock_failed:1;
	bool nfs_read_cache_flushed:1;
};

static struct mail_cache_sync_context *mail_cache_handler_init(void **context)
{
	struct mail_cache_sync_context *ctx = (struct mail_cache_sync_context *)*context;

	if (ctx == NULL) {
		ctx = i_new(struct mail_cache_sync_context, 1);
		ctx->invalidate_highwater = (uoff_t)-1;
		*context = ctx;
	}
	return ctx;
}

static void mail_cache_handler_deinit(struct mail_cache *cache, void **context)
{
	struct mail_cache_sync_context *ctx = (struct mail_cache_sync_context *)*context;

	if (ctx == NULL)
		return;
	if (ctx->locked)
		(void)mail_cache_unlock(cache);
	i_free(ctx);
	*context = NULL;
}

// 1 locked, 0 not (and not tried again in this synchronisation), -1.
static int mail_cache_handler_lock(struct mail_cache_sync_context *ctx, struct mail_cache *cache)
{
	if (ctx->locked)
		return 1;
	if (ctx->lock_failed)
		return 0;

	if (!cache->opened)
		(void)mail_cache_open_and_verify(cache);
	int ret = mail_cache_lock(cache, true);
	if (ret <= 0) {
		ctx->lock_failed = true;
		return ret;
	}
	ctx->locked = true;
	return 1;
}

static uint32_t get_offset(const void *data)
{
	uint32_t offset;

	memcpy(&offset, data, sizeof(offset));
	return offset;
}

// The record at offset in a chain walk; a chain that comes back on itself is corruption.
static int mail_cache_chain_record(struct mail_cache *cache,
				   struct mail_cache_loop_track *loop_track, uint32_t offset,
				   struct mail_cache_record *rec_r)
{
	const void *recp;

	if (mail_cache_get_record(cache, offset, &recp) < 0)
		return -1;
	mail_cache_record_get_header(recp, rec_r);
	if (mail_cache_track_loops(loop_track, offset, rec_r->size)) {
		mail_cache_set_corrupted(cache, "record list is circular");
		return -1;
	}
	return 0;
}

int mail_cache_delete(struct mail_cache *cache, uint32_t offset)
{
	struct mail_cache_loop_track loop_track;
	struct mail_cache_record rec;
	uint64_t size = 0;

	i_assert(cache->locked);

	memset(&loop_track, 0, sizeof(loop_track));
	while (offset != 0) {
		if (mail_cache_chain_record(cache, &loop_track, offset, &rec) < 0)
			return -1;
		size += rec.size;
		offset = rec.prev_offset;
	}
	uint64_t deleted = cache->hdr_copy.deleted_space + size;
	cache->hdr_copy.deleted_space = deleted > UINT32_MAX ? UINT32_MAX : (uint32_t)deleted;
	cache->hdr_modified = true;
	return 0;
}

// 1 when the chain from offset reaches target, 0 when it ends first, -1.
static int mail_cache_chain_reaches(struct mail_cache *cache, uint32_t offset, uint32_t target)
{
	struct mail_cache_loop_track loop_track;
	struct mail_cache_record rec;

	memset(&loop_track, 0, sizeof(loop_track));
	for (; offset != 0; offset = rec.prev_offset) {
		if (offset == target)
			return 1;
		if (mail_cache_chain_record(cache, &loop_track, offset, &rec) < 0)
			return -1;
	}
	return 0;
}

// 1 when old_offset is in the chain from new_offset already, or the new chain is already in the
// old one (a replay of a change the map has seen newer ones of), 0 with the chain's last record
// in *last_r, -1.
static int mail_cache_find_link(struct mail_cache *cache, uint32_t old_offset,
				uint32_t new_offset, uint32_t *last_r)
{
	struct mail_cache_loop_track loop_track;
	struct mail_cache_record rec;
	uint32_t offset = new_offset;

	if (mail_cache_map(cache, new_offset, sizeof(rec)) < 0)
		return -1;
	if (MAIL_CACHE_IS_UNUSABLE(cache))
		return -1;
	if ((uint64_t)new_offset + sizeof(rec) > cache->mmap_length) {
		mail_cache_set_corrupted(cache, "Cache record offset %u points outside file",
					 new_offset);
		return -1;
	}

	// a transaction may have written several records of the message: the older data goes
	// behind the last of them, so that none becomes unreachable
	memset(&loop_track, 0, sizeof(loop_track));
	for (;;) {
		if (mail_cache_chain_record(cache, &loop_track, offset, &rec) < 0)
			return -1;
		if (rec.prev_offset == old_offset)
			return 1;
		if (rec.prev_offset == 0)
			break;
		offset = rec.prev_offset;
	}
	if (offset == old_offset)
		return 1;
	// every chain that joins the new one ends at its last record: linking would loop
	int ret = mail_cache_chain_reaches(cache, old_offset, offset);
	if (ret != 0)
		return ret;
	*last_r = offset;
	return 0;
}

int mail_cache_link(struct mail_cache *cache, uint32_t old_offset, uint32_t new_offset)
{
	uint32_t offset;
	int ret;

	i_assert(cache->locked);

	if ((ret = mail_cache_find_link(cache, old_offset, new_offset, &offset)) != 0)
		return ret < 0 ? -1 : 0;
	if (mail_cache_write(cache, &old_offset, sizeof(old_offset),
			     offset + offsetof(struct mail_cache_record, prev_offset)) < 0)
		return -1;
	cache->hdr_copy.continued_record_count++;
	cache->hdr_modified = true;
	return 0;
}

// TRUE when the record already leads to the older chain: a change applied again, or applied
// by another process first, needs no lock. Whether the mailbox synchronisation has passed the
// change tells nothing: its own changes are past it as soon as they are written.
static bool mail_cache_sync_already_linked(struct mail_cache *cache, struct mail_index_view *view,
					   uint32_t old_offset, uint32_t new_offset)
{
	uint32_t last;

	if (!cache->opened)
		(void)mail_cache_open_and_verify(cache);
	return !MAIL_CACHE_IS_UNUSABLE(cache) && mail_cache_view_reset_id_matches(cache, view) &&
		mail_cache_find_link(cache, old_offset, new_offset, &last) > 0;
}

int mail_cache_sync_handler(struct mail_index_sync_map_ctx *sync_ctx, uint32_t seq ATTR_UNUSED,
			    void *old_data, const void *new_data, void **context)
{
	struct mail_index_view *view = sync_ctx->view;
	struct mail_cache *cache = view->index->cache;

	if (new_data == NULL) {
		mail_cache_handler_deinit(cache, context);
		return 1;
	}
	struct mail_cache_sync_context *ctx = mail_cache_handler_init(context);
	uint32_t old_offset = old_data == NULL ? 0 : get_offset(old_data);
	uint32_t new_offset = get_offset(new_data);

	if (cache->file_cache != NULL && !MAIL_CACHE_IS_UNUSABLE(cache)) {
		if (cache->index->nfs_flush && !ctx->nfs_read_cache_flushed) {
			mail_index_flush_read_cache(cache->index, cache->filepath, cache->fd,
						    cache->locked);
			ctx->nfs_read_cache_flushed = true;
		}
		// another process may have written there since it was read
		if (new_offset < ctx->invalidate_highwater) {
			file_cache_invalidate(cache->file_cache, new_offset,
					      ctx->invalidate_highwater - new_offset);
			ctx->invalidate_highwater = new_offset;
		}
	}

	if (old_offset == 0 || old_offset == new_offset ||
	    sync_ctx->type == MAIL_INDEX_SYNC_HANDLER_VIEW)
		return 1;
	if (mail_cache_sync_already_linked(cache, view, old_offset, new_offset))
		return 1;

	int ret = mail_cache_handler_lock(ctx, cache);
	if (ret < 0)
		return -1;
	if (ret == 0) {
		// not locked: the record stays unlinked, the update still goes through
		return 1;
	}
	if (mail_cache_view_reset_id_matches(cache, view) &&
	    mail_cache_link(cache, old_offset, new_offset) < 0)
		return -1;
	return 1;
}

int mail_cache_expunge_handler(struct mail_index_sync_map_ctx *sync_ctx, uint32_t seq ATTR_UNUSED,
			       const void *data, void **sync_context, void *context)
{
	struct mail_cache *cache = (struct mail_cache *)context;

	if (data == NULL) {
		mail_cache_handler_deinit(cache, sync_context);
		return 0;
	}
	uint32_t offset = get_offset(data);
	if (offset == 0)
		return 0;

	struct mail_cache_sync_context *ctx = mail_cache_handler_init(sync_context);
	int ret = mail_cache_handler_lock(ctx, cache);
	if (ret <= 0)
		return ret;
	if (mail_cache_view_reset_id_matches(cache, sync_ctx->view))
		(void)mail_cache_delete(cache, offset);
	return 0;
}

void mail_cache_sync_lost_handler(struct mail_index *index)
{
	struct mail_cache *cache = index->cache;

	if (cache == NULL || cache->file_cache == NULL)
		return;
	if (!MAIL_CACHE_IS_UNUSABLE(cache))
		mail_index_flush_read_cache(index, cache->filepath, cache->fd, false);
	file_cache_invalidate(cache->file_cache, 0, (uoff_t)-1);
}
