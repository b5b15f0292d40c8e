// Test helpers for the cache file that need no test framework (the benchmark uses them too):
// giving an index map the "cache" extension as its introduction would, and replaying each
// commit's "cache" extension changes into the index's map the way a synchronisation does
// (a reset clears the offsets; each offset goes through the cache's sync handler).
#ifndef MAIL_CACHE_REPLAY_FIXTURE_H
#define MAIL_CACHE_REPLAY_FIXTURE_H

#include "mail-cache-private.h"
#include "mail-index-sync-private.h"
#include "mail-index-transaction-private.h"

#include <utility>
#include <vector>

struct cache_test_replay {
	bool have_reset = false;
	uint32_t new_reset_id = 0;
	uint32_t intro_reset_id = 0;
	std::vector<std::pair<uint32_t, uint32_t>> updates;
};

// Handler calls that did not let an update through, and replays without the extension.
inline unsigned int cache_test_replay_failures;
inline void (*cache_test_prev_hook)(struct mail_index_transaction *t);
inline int (*cache_test_orig_commit)(struct mail_index_transaction *t, uint32_t *log_file_seq_r,
				     uoff_t *log_file_offset_r);

inline cache_test_replay cache_test_harvest(struct mail_index_transaction *t, uint32_t ext_id)
{
	cache_test_replay r;

	if (array_is_created(&t->ext_resets) && ext_id < array_count(&t->ext_resets)) {
		const struct mail_transaction_ext_reset *reset = array_idx(&t->ext_resets, ext_id);
		if (reset->new_reset_id != 0) {
			r.have_reset = true;
			r.new_reset_id = reset->new_reset_id;
		}
	}
	// without a reset id of its own the transaction's changes are for the current file
	r.intro_reset_id = (uint32_t)-1;
	if (array_is_created(&t->ext_reset_ids) && ext_id < array_count(&t->ext_reset_ids))
		r.intro_reset_id = *array_idx(&t->ext_reset_ids, ext_id);
	if (r.intro_reset_id == 0 || r.intro_reset_id == (uint32_t)-1)
		r.intro_reset_id = r.have_reset ? r.new_reset_id : (uint32_t)-1;
	if (array_is_created(&t->ext_rec_updates) && ext_id < array_count(&t->ext_rec_updates)) {
		const ARRAY_TYPE(seq_array) *updates = array_idx(&t->ext_rec_updates, ext_id);
		if (array_is_created(updates)) {
			const struct array *arr = &updates->arr;
			size_t count = arr->buffer->used / arr->element_size;
			const unsigned char *p = (const unsigned char *)arr->buffer->data;
			for (size_t i = 0; i < count; i++) {
				uint32_t seq, offset;
				memcpy(&seq, p + i * arr->element_size, 4);
				memcpy(&offset, p + i * arr->element_size + 4, 4);
				r.updates.emplace_back(seq, offset);
			}
		}
	}
	return r;
}

// Applies one transaction's "cache" changes to the index's current map and its file.
inline void cache_test_replay_apply(struct mail_index *index, const cache_test_replay &r)
{
	struct mail_index_map *map = index->map;
	uint32_t ext_id = index->cache->ext_id, idx;

	if (!mail_index_map_get_ext_idx(map, ext_id, &idx)) {
		cache_test_replay_failures++;
		return;
	}
	mail_index_record_map_move_to_private(map);
	struct mail_index_ext *ext = array_idx_modifiable(&map->extensions, idx);
	// (a replay of the index's own may have applied the reset already)
	if (r.have_reset && ext->reset_id != r.new_reset_id) {
		ext->reset_id = r.new_reset_id;
		for (uint32_t seq = 1; seq <= map->hdr.messages_count; seq++)
			memset((char *)MAIL_INDEX_REC_AT_SEQ(map, seq) + ext->record_offset, 0, 4);
	}
	// updates made for another file are ignored, as the replay ignores them
	if ((r.intro_reset_id != (uint32_t)-1 && r.intro_reset_id != ext->reset_id) ||
	    r.updates.empty())
		return;

	struct mail_index_sync_map_ctx sctx;
	memset(&sctx, 0, sizeof(sctx));
	sctx.view = mail_index_view_open(index);
	sctx.type = MAIL_INDEX_SYNC_HANDLER_HEAD;
	struct mail_transaction_log_view *log_view = sctx.view->log_view;
	sctx.view->log_view = NULL;
	void *context = NULL;
	for (const auto &u : r.updates) {
		if (u.first > map->hdr.messages_count)
			continue;
		char *data = (char *)MAIL_INDEX_REC_AT_SEQ(map, u.first) + ext->record_offset;
		uint32_t old_offset;
		memcpy(&old_offset, data, 4);
		if (mail_cache_sync_handler(&sctx, u.first, &old_offset, &u.second, &context) != 1)
			cache_test_replay_failures++;
		memcpy(data, &u.second, 4);
	}
	if (context != NULL && mail_cache_sync_handler(&sctx, 0, NULL, NULL, &context) != 1)
		cache_test_replay_failures++;
	sctx.view->log_view = log_view;
	mail_index_view_close(&sctx.view);
}

inline int cache_test_commit(struct mail_index_transaction *t, uint32_t *log_file_seq_r,
			     uoff_t *log_file_offset_r)
{
	struct mail_index *index = t->view->index;
	int ret = 0;

	if (t->cache_trans_ctx != NULL && mail_cache_transaction_commit(&t->cache_trans_ctx) < 0)
		ret = -1;
	cache_test_replay r = cache_test_harvest(t, index->cache->ext_id);
	if (cache_test_orig_commit(t, log_file_seq_r, log_file_offset_r) < 0)
		ret = -1;
	if (ret == 0)
		cache_test_replay_apply(index, r);
	return ret;
}

inline void cache_test_hook(struct mail_index_transaction *t)
{
	if (cache_test_prev_hook != NULL)
		cache_test_prev_hook(t);
	cache_test_orig_commit = t->v.commit;
	t->v.commit = cache_test_commit;
}

// Gives the map's records room for the "cache" extension, as its introduction does.
inline void cache_test_map_add_ext(struct mail_index *index)
{
	struct mail_index_map *map = index->map;

	mail_index_record_map_move_to_private(map);
	struct mail_index_record_map *rec_map = map->rec_map;
	uint32_t old_size = map->hdr.record_size;
	uint16_t rec_offset = (uint16_t)((old_size + 3) & ~3U);
	uint32_t new_size = rec_offset + 4;
	buffer_t *records = buffer_create_dynamic(default_pool,
						  (size_t)new_size * map->hdr.messages_count + 64);
	for (uint32_t i = 0; i < map->hdr.messages_count; i++) {
		buffer_append(records, MAIL_INDEX_MAP_IDX(map, i), old_size);
		buffer_append_zero(records, new_size - old_size);
	}
	buffer_free(&rec_map->buffer);
	rec_map->buffer = records;
	rec_map->records = buffer_get_modifiable_data(records, NULL);
	map->hdr.record_size = new_size;

	// the extension block goes at the end of the header area, as in the file
	struct mail_index_ext_header ext_hdr;
	memset(&ext_hdr, 0, sizeof(ext_hdr));
	ext_hdr.record_offset = rec_offset;
	ext_hdr.record_size = 4;
	ext_hdr.record_align = 4;
	ext_hdr.name_size = 5;
	uint32_t ext_offset = map->hdr.header_size;
	buffer_set_used_size(map->hdr_copy_buf, ext_offset);
	buffer_append(map->hdr_copy_buf, &ext_hdr, sizeof(ext_hdr));
	buffer_append(map->hdr_copy_buf, "cache", ext_hdr.name_size);
	buffer_append_zero(map->hdr_copy_buf, ext_offset +
			   mail_index_map_ext_hdr_offset(ext_hdr.name_size) -
			   map->hdr_copy_buf->used);
	map->hdr.header_size = map->hdr_copy_buf->used;
	buffer_write(map->hdr_copy_buf, offsetof(struct mail_index_header, header_size),
		     &map->hdr.header_size, sizeof(map->hdr.header_size));
	map->hdr_base = map->hdr_copy_buf->data;
	(void)mail_index_map_register_ext(map, "cache", ext_offset, &ext_hdr);
}

// Appends messages with UIDs 1..count and gives the map room for cache offsets: 0 or -1.
inline int cache_test_index_fill(struct mail_index *index, uint32_t count)
{
	struct mail_index_view *view = mail_index_view_open(index);
	struct mail_index_transaction *t =
		mail_index_transaction_begin(view, (enum mail_index_transaction_flags)0);
	uint32_t seq, uid_validity = 1;

	mail_index_update_header(t, offsetof(struct mail_index_header, uid_validity),
				 &uid_validity, sizeof(uid_validity), false);
	for (uint32_t uid = 1; uid <= count; uid++)
		mail_index_append(t, uid, &seq);
	int ret = mail_index_transaction_commit(&t, NULL, NULL);
	mail_index_view_close(&view);
	if (ret < 0 || index->map->hdr.messages_count != count)
		return -1;
	cache_test_map_add_ext(index);
	return 0;
}

// Makes every later commit replay its cache changes into the index's map.
inline void cache_test_replay_install(void)
{
	cache_test_prev_hook = hook_mail_index_transaction_created;
	hook_mail_index_transaction_created = cache_test_hook;
}

inline void cache_test_replay_uninstall(void)
{
	hook_mail_index_transaction_created = cache_test_prev_hook;
}

#endif
