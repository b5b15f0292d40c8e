// Applying the transaction log to a map: appends, EXTERNAL expunges, flag changes and base
// header updates, with the header counters, low-water marks and log positions kept right.
// Extension and keyword records are passed over here (their replay is the extension sync's).
// Damaged records are reported once per repaired area, skipped, and the map is repaired at
// the end; a log that cannot be read gives -1.
#include "lib.h"
#include "array.h"
#include "buffer.h"
#include "mail-index-sync-private.h"
#include "mail-transaction-log-private.h"

#include <cstdarg>
#include <cstring>

void mail_index_sync_set_corrupted(struct mail_index_sync_map_ctx *ctx, const char *fmt, ...)
{
	struct mail_index *index = ctx->view->index;
	uint32_t seq;
	uoff_t offset;

	ctx->errors = true;
	mail_transaction_log_view_get_prev_pos(ctx->view->log_view, &seq, &offset);
	if (seq < index->fsck_log_head_file_seq ||
	    (seq == index->fsck_log_head_file_seq && offset < index->fsck_log_head_file_offset))
		return;

	va_list args;
	va_start(args, fmt);
	T_BEGIN {
		mail_index_set_error(index, "Log synchronization error at seq=%u,offset=%llu "
				     "for %s: %s", seq, (unsigned long long)offset,
				     index->filepath, t_strdup_vprintf(fmt, args));
	} T_END;
	va_end(args);
}

void mail_index_sync_map_init(struct mail_index_sync_map_ctx *ctx,
			      struct mail_index_view *view,
			      enum mail_index_sync_handler_type type)
{
	memset(ctx, 0, sizeof(*ctx));
	ctx->view = view;
	ctx->cur_ext_map_idx = (uint32_t)-1;
	ctx->type = type;
}

void mail_index_sync_map_deinit(struct mail_index_sync_map_ctx *ctx ATTR_UNUSED)
{
}

void mail_index_sync_write_seq_update(struct mail_index_sync_map_ctx *ctx,
				      uint32_t seq1, uint32_t seq2)
{
	struct mail_index_record_map *rec_map = ctx->view->map->rec_map;
	if (rec_map->write_seq_first == 0 || rec_map->write_seq_first > seq1)
		rec_map->write_seq_first = seq1;
	if (rec_map->write_seq_last < seq2)
		rec_map->write_seq_last = seq2;
}

// The replay holds the caller's (for HEAD and FILE: the index's) single reference of the map
// through its view, so the replaced map is given up for the caller.
static void mail_index_sync_replace_map(struct mail_index_sync_map_ctx *ctx,
					struct mail_index_map *map)
{
	struct mail_index_view *view = ctx->view;
	mail_index_unmap(&view->map);
	view->map = map;
	if (ctx->type != MAIL_INDEX_SYNC_HANDLER_VIEW)
		view->index->map = map;
}

// The view's map with a header of its own.
static struct mail_index_map *mail_index_sync_get_unshared_map(struct mail_index_sync_map_ctx *ctx)
{
	struct mail_index_map *map = ctx->view->map;
	if (map->refcount > 1) {
		map = mail_index_map_clone(map);
		mail_index_sync_replace_map(ctx, map);
	}
	return map;
}

// The view's map, in memory and not shared with any other map holder.
static struct mail_index_map *mail_index_sync_get_private_map(struct mail_index_sync_map_ctx *ctx)
{
	struct mail_index_map *map = mail_index_sync_get_unshared_map(ctx);
	mail_index_record_map_move_to_private(map);
	return map;
}

struct mail_index_map *mail_index_sync_get_atomic_map(struct mail_index_sync_map_ctx *ctx)
{
	struct mail_index_map *map = mail_index_sync_get_private_map(ctx);
	map->write_atomic = true;
	return map;
}

static void mail_index_sync_flags_changed(struct mail_index_header *hdr, uint32_t uid,
					  uint8_t old_flags, uint8_t new_flags)
{
	if (((old_flags ^ new_flags) & MAIL_SEEN) != 0) {
		if ((new_flags & MAIL_SEEN) != 0) {
			if (hdr->seen_messages_count < hdr->messages_count)
				hdr->seen_messages_count++;
			if (hdr->seen_messages_count == hdr->messages_count)
				hdr->first_unseen_uid_lowwater = hdr->next_uid;
		} else if (hdr->seen_messages_count > 0) {
			hdr->seen_messages_count--;
		}
	}
	if (((old_flags ^ new_flags) & MAIL_DELETED) != 0) {
		if ((new_flags & MAIL_DELETED) != 0) {
			if (hdr->deleted_messages_count < hdr->messages_count)
				hdr->deleted_messages_count++;
		} else if (hdr->deleted_messages_count > 0) {
			if (--hdr->deleted_messages_count == 0)
				hdr->first_deleted_uid_lowwater = hdr->next_uid;
		}
	}
	if ((new_flags & MAIL_SEEN) == 0 && uid < hdr->first_unseen_uid_lowwater)
		hdr->first_unseen_uid_lowwater = uid;
	if ((new_flags & MAIL_DELETED) != 0 && uid < hdr->first_deleted_uid_lowwater)
		hdr->first_deleted_uid_lowwater = uid;
}

static int sync_expunge(struct mail_index_sync_map_ctx *ctx,
			const struct mail_transaction_expunge *ranges, unsigned int count)
{
	for (unsigned int i = 0; i < count; i++) {
		uint32_t seq1, seq2;
		if (!mail_index_lookup_seq_range(ctx->view, ranges[i].uid1, ranges[i].uid2,
						 &seq1, &seq2))
			continue;
		struct mail_index_map *map = mail_index_sync_get_atomic_map(ctx);
		for (uint32_t seq = seq1; seq <= seq2; seq++) {
			const struct mail_index_record *rec = MAIL_INDEX_REC_AT_SEQ(map, seq);
			mail_index_sync_flags_changed(&map->hdr, rec->uid, rec->flags, 0);
		}
		struct mail_index_record_map *rec_map = map->rec_map;
		buffer_delete(rec_map->buffer, (size_t)(seq1 - 1) * map->hdr.record_size,
			      (size_t)(seq2 - seq1 + 1) * map->hdr.record_size);
		rec_map->records = buffer_get_modifiable_data(rec_map->buffer, NULL);
		rec_map->records_count -= seq2 - seq1 + 1;
		map->hdr.messages_count -= seq2 - seq1 + 1;
	}
	return 1;
}

static int sync_append(struct mail_index_sync_map_ctx *ctx,
		       const struct mail_index_record *recs, unsigned int count)
{
	for (unsigned int i = 0; i < count; i++) {
		struct mail_index_record rec;
		memcpy(&rec, &recs[i], sizeof(rec));
		struct mail_index_map *map = ctx->view->map;
		if (rec.uid < map->hdr.next_uid) {
			mail_index_sync_set_corrupted(ctx, "Append with UID %u, but next_uid = %u",
						      rec.uid, map->hdr.next_uid);
			return -1;
		}
		map = mail_index_sync_get_private_map(ctx);
		struct mail_index_record_map *rec_map = map->rec_map;
		void *dest = buffer_append_space_unsafe(rec_map->buffer, map->hdr.record_size);
		memset(dest, 0, map->hdr.record_size);
		memcpy(dest, &rec, sizeof(rec.uid) + sizeof(rec.flags));
		rec_map->records = buffer_get_modifiable_data(rec_map->buffer, NULL);
		rec_map->records_count++;
		rec_map->last_appended_uid = rec.uid;

		struct mail_index_header *hdr = &map->hdr;
		hdr->messages_count++;
		hdr->next_uid = rec.uid + 1;
		mail_index_sync_write_seq_update(ctx, hdr->messages_count, hdr->messages_count);
		if ((rec.flags & MAIL_INDEX_MAIL_FLAG_DIRTY) != 0)
			hdr->flags |= MAIL_INDEX_HDR_FLAG_HAVE_DIRTY;
		mail_index_sync_flags_changed(hdr, rec.uid, 0, rec.flags);
		if ((rec.flags & MAIL_SEEN) == 0 && hdr->seen_messages_count == 0 &&
		    hdr->first_unseen_uid_lowwater > rec.uid)
			hdr->first_unseen_uid_lowwater = rec.uid;
	}
	return 1;
}

static int sync_flag_update(struct mail_index_sync_map_ctx *ctx,
			    const struct mail_transaction_flag_update *updates, unsigned int count)
{
	for (unsigned int i = 0; i < count; i++) {
		struct mail_transaction_flag_update u;
		memcpy(&u, &updates[i], sizeof(u));
		uint32_t seq1, seq2;
		if (!mail_index_lookup_seq_range(ctx->view, u.uid1, u.uid2, &seq1, &seq2))
			continue;
		struct mail_index_map *map = mail_index_sync_get_private_map(ctx);
		mail_index_sync_write_seq_update(ctx, seq1, seq2);
		if ((u.add_flags & MAIL_INDEX_MAIL_FLAG_DIRTY) != 0)
			map->hdr.flags |= MAIL_INDEX_HDR_FLAG_HAVE_DIRTY;
		for (uint32_t seq = seq1; seq <= seq2; seq++) {
			struct mail_index_record *rec = MAIL_INDEX_REC_AT_SEQ(map, seq);
			uint8_t old_flags = rec->flags;
			rec->flags = (uint8_t)((old_flags & ~u.remove_flags) | u.add_flags);
			mail_index_sync_flags_changed(&map->hdr, rec->uid, old_flags, rec->flags);
		}
	}
	return 1;
}

static int sync_header_update(struct mail_index_sync_map_ctx *ctx, const unsigned char *data,
			      size_t size)
{
	struct mail_index_map *map = mail_index_sync_get_unshared_map(ctx);
	uint32_t orig_next_uid = map->hdr.next_uid;
	uint32_t orig_uid_validity = map->hdr.uid_validity;
	uint32_t orig_tail_offset = map->hdr.log_file_tail_offset;

	for (size_t pos = 0; pos + sizeof(struct mail_transaction_header_update) <= size;) {
		struct mail_transaction_header_update u;
		memcpy(&u, data + pos, sizeof(u));
		pos += sizeof(u);
		if ((uint32_t)u.offset + u.size > map->hdr.base_header_size) {
			mail_index_sync_set_corrupted(ctx, "Header update outside range: %u + %u > %u",
						      u.offset, u.size, map->hdr.base_header_size);
			return -1;
		}
		if (u.size > size - pos) {
			mail_index_sync_set_corrupted(ctx, "Header update outside range: %u + %u > %u",
						      u.offset, u.size, map->hdr.base_header_size);
			return -1;
		}
		buffer_write(map->hdr_copy_buf, u.offset, data + pos, u.size);
		map->hdr_base = map->hdr_copy_buf->data;
		if (u.offset < sizeof(map->hdr)) {
			memcpy((char *)&map->hdr + u.offset, data + pos,
			       I_MIN(u.size, sizeof(map->hdr) - u.offset));
		}
		pos += u.size;
		pos = (pos + 3) & ~(size_t)3;
	}
	map->write_base_header = true;

	if (orig_uid_validity != 0 && map->hdr.uid_validity != orig_uid_validity) {
		mail_index_sync_set_corrupted(ctx, "uid_validity updated unexpectedly: %u -> %u",
					      orig_uid_validity, map->hdr.uid_validity);
	}
	map->hdr.log_file_tail_offset = orig_tail_offset;
	if (map->hdr.next_uid < orig_next_uid) {
		mail_index_sync_set_corrupted(ctx, "next_uid shrank ignored: %u -> %u",
					      orig_next_uid, map->hdr.next_uid);
		map->hdr.next_uid = orig_next_uid;
		return -1;
	}
	return 1;
}

int mail_index_sync_record(struct mail_index_sync_map_ctx *ctx,
			   const struct mail_transaction_header *hdr, const void *data)
{
	switch (hdr->type & MAIL_TRANSACTION_TYPE_MASK) {
	case MAIL_TRANSACTION_EXPUNGE:
	case MAIL_TRANSACTION_EXPUNGE | MAIL_TRANSACTION_EXPUNGE_PROT:
		// an ordinary expunge is a request to the storage driver
		if ((hdr->type & MAIL_TRANSACTION_EXTERNAL) == 0)
			return 0;
		return sync_expunge(ctx, static_cast<const struct mail_transaction_expunge *>(data),
				    hdr->size / sizeof(struct mail_transaction_expunge));
	case MAIL_TRANSACTION_APPEND:
		return sync_append(ctx, static_cast<const struct mail_index_record *>(data),
				   hdr->size / MAIL_INDEX_RECORD_MIN_SIZE);
	case MAIL_TRANSACTION_FLAG_UPDATE:
		return sync_flag_update(ctx,
			static_cast<const struct mail_transaction_flag_update *>(data),
			hdr->size / sizeof(struct mail_transaction_flag_update));
	case MAIL_TRANSACTION_HEADER_UPDATE:
		return sync_header_update(ctx, static_cast<const unsigned char *>(data), hdr->size);
	case MAIL_TRANSACTION_EXT_INTRO:
	case MAIL_TRANSACTION_EXT_RESET:
	case MAIL_TRANSACTION_EXT_HDR_UPDATE:
	case MAIL_TRANSACTION_EXT_REC_UPDATE:
	case MAIL_TRANSACTION_KEYWORD_UPDATE:
	case MAIL_TRANSACTION_KEYWORD_RESET:
		return 0;
	default:
		mail_index_sync_set_corrupted(ctx, "Unknown transaction record type 0x%x",
					      hdr->type & MAIL_TRANSACTION_TYPE_MASK);
		return -1;
	}
}

static bool mail_index_sync_map_want_read(struct mail_index_map *map, uoff_t start_offset)
{
	struct mail_index *index = map->index;
	struct mail_transaction_log_file *head = index->log->head;

	uint64_t index_size = map->hdr.header_size +
		(uint64_t)map->rec_map->records_count * map->hdr.record_size;
	if (index->fd == -1 && head->hdr.prev_file_seq != 0)
		index_size = 2048;
	return head->sync_offset > start_offset && head->sync_offset - start_offset > index_size;
}

int mail_index_sync_map(struct mail_index_map **_map, enum mail_index_sync_handler_type type,
			bool force)
{
	struct mail_index_map *map = *_map;
	struct mail_index *index = map->index;

	if (index->log->head == NULL) {
		i_assert(!force);
		return 0;
	}
	i_assert(type == MAIL_INDEX_SYNC_HANDLER_VIEW || map == index->map);

	uoff_t start_offset = type == MAIL_INDEX_SYNC_HANDLER_FILE ?
		map->hdr.log_file_tail_offset : map->hdr.log_file_head_offset;
	if (!force && !index->mmap_disable && mail_index_sync_map_want_read(map, start_offset))
		return 0;

	struct mail_index_view *view = mail_index_view_open_with_map(index, map);
	// the view's own reference does not count: copy on write must not copy for it
	map->refcount--;
	bool reset;
	int ret = mail_transaction_log_view_set(view->log_view, map->hdr.log_file_seq,
						start_offset, (uint32_t)-1, (uoff_t)-1, &reset);
	if (ret <= 0) {
		map->refcount++;
		mail_index_view_close(&view);
		if (force && ret == 0)
			(void)mail_index_fsck(index);
		return 0;
	}

	struct mail_index_sync_map_ctx ctx;
	mail_index_sync_map_init(&ctx, view, type);
	if (reset) {
		struct mail_index_map *new_map = mail_index_map_alloc(index);
		uint32_t head_seq;
		uoff_t head_offset;
		mail_transaction_log_get_head(index->log, &head_seq, &head_offset);
		new_map->hdr.log_file_seq = head_seq;
		new_map->hdr.log_file_tail_offset = 0;
		mail_index_sync_replace_map(&ctx, new_map);
	}

	// the header area becomes private: the replay writes into it
	map = view->map;
	if (map->hdr_base != map->hdr_copy_buf->data) {
		buffer_set_used_size(map->hdr_copy_buf, 0);
		buffer_append(map->hdr_copy_buf, map->hdr_base, map->hdr.header_size);
		map->hdr_base = map->hdr_copy_buf->data;
	}

	const struct mail_transaction_header *thdr;
	const void *tdata;
	while ((ret = mail_transaction_log_view_next(view->log_view, &thdr, &tdata)) > 0) {
		uint32_t seq;
		uoff_t offset;
		mail_transaction_log_view_get_prev_pos(view->log_view, &seq, &offset);
		const struct mail_index_header *mhdr = &view->map->hdr;
		if (seq < mhdr->log_file_seq ||
		    (seq == mhdr->log_file_seq && offset < mhdr->log_file_head_offset))
			continue;
		T_BEGIN {
			(void)mail_index_sync_record(&ctx, thdr, tdata);
		} T_END;
	}

	map = view->map;
	if (ret == 0) {
		uint32_t seq;
		uoff_t offset;
		mail_transaction_log_view_get_prev_pos(view->log_view, &seq, &offset);
		if (seq != map->hdr.log_file_seq)
			map->hdr.log_file_tail_offset = 0;
		map->hdr.log_file_seq = seq;
		map->hdr.log_file_head_offset = (uint32_t)offset;
		struct mail_transaction_log_file *head = index->log->head;
		if (head->max_tail_offset > map->hdr.log_file_tail_offset &&
		    head->hdr.file_seq == seq)
			map->hdr.log_file_tail_offset = (uint32_t)head->max_tail_offset;
		buffer_write(map->hdr_copy_buf, 0, &map->hdr,
			     I_MIN(map->hdr.base_header_size, sizeof(map->hdr)));
		map->hdr_base = map->hdr_copy_buf->data;
	}
	mail_index_sync_map_deinit(&ctx);

	map->refcount++;
	mail_index_view_close(&view);
	*_map = map;

	if (ret < 0)
		return -1;
	if (mail_index_map_check_header(map) <= 0) {
		mail_index_set_error(index, "Synchronization corrupted index header: %s",
				     index->filepath);
		(void)mail_index_fsck(index);
		*_map = index->map;
	} else if (ctx.errors) {
		(void)mail_index_fsck(index);
		*_map = index->map;
	}
	return 1;
}
