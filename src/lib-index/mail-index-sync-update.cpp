// Applying the transaction log to a map: appends, EXTERNAL expunges, flag changes, base header
// updates, and the framing of extension and keyword records (applied by the extension sync),
// with the header counters, low-water marks, modseqs and log positions kept right.
// Damaged records are reported once per repaired area, skipped, and the map is repaired at
// the end; a log that cannot be read gives -1.
#include "lib.h"
#include "array.h"
#include "buffer.h"
#include "mail-index-sync-private.h"
#include "mail-index-modseq.h"
#include "mail-transaction-log-private.h"

#include <cstdarg>
#include <cstring>

// Notes that the map needs a repair and logs the reason with the current log position. The errors
// flag is set even when the message is held back, so mail_index_sync_map() still runs the repair.
// With the last repair at file 5, offset 1000, damage at offset 900 of that file is silent, while
// damage at 1000 or in file 6 is logged.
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
	// The formatted text is taken from the data stack; the frame frees it at once, so a log with
	// many damaged records does not pile up memory.
	T_BEGIN {
		mail_index_set_error(index, "Log synchronization error at seq=%u,offset=%llu "
				     "for %s: %s", seq, (unsigned long long)offset,
				     index->filepath, t_strdup_vprintf(fmt, args));
	} T_END;
	va_end(args);
}

// Prepares a context for one replay. modseq_ctx stays NULL until the caller starts it, which lets
// the map be replaced before then.
void mail_index_sync_map_init(struct mail_index_sync_map_ctx *ctx,
			      struct mail_index_view *view,
			      enum mail_index_sync_handler_type type)
{
	memset(ctx, 0, sizeof(*ctx));
	ctx->view = view;
	ctx->cur_ext_map_idx = (uint32_t)-1;
	ctx->type = type;
	mail_index_sync_init_handlers(ctx);
}

void mail_index_sync_map_deinit(struct mail_index_sync_map_ctx *ctx)
{
	// The modseq sync must have been ended first; it works through this context.
	i_assert(ctx->modseq_ctx == NULL);
	mail_index_sync_deinit_expunge_handlers(ctx);
	mail_index_sync_deinit_handlers(ctx);
	// Both buffers are created on first need, so they may still be NULL.
	if (ctx->unknown_extensions != NULL)
		buffer_free(&ctx->unknown_extensions);
	if (ctx->ext_rec_buf != NULL)
		buffer_free(&ctx->ext_rec_buf);
}

// Widens the one range of changed records kept for writing. Sequences start at 1, so 0 means that
// nothing is marked yet. Marking 5 to 7 and then 2 to 3 gives 2 to 7, with the untouched 4
// included.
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
	// HEAD and FILE replays work on the index's own map, so the index must follow the replacement
	// or it would keep a pointer to a map given up here. A VIEW replay leaves index->map alone.
	if (ctx->type != MAIL_INDEX_SYNC_HANDLER_VIEW)
		view->index->map = map;
	if (ctx->modseq_ctx != NULL)
		mail_index_modseq_sync_map_replaced(ctx->modseq_ctx);
}

struct mail_index_map *mail_index_sync_get_unshared_map(struct mail_index_sync_map_ctx *ctx)
{
	struct mail_index_map *map = ctx->view->map;
	// The view's own reference was taken off in mail_index_sync_map(), so a count above 1 means
	// another holder, who must not see the changes. Pointers into the old map have to be fetched
	// again after this call.
	if (map->refcount > 1) {
		map = mail_index_map_clone(map);
		mail_index_sync_replace_map(ctx, map);
	}
	return map;
}

// The view's map, in memory and not shared with any other map holder.
static struct mail_index_map *mail_index_sync_get_private_map(struct mail_index_sync_map_ctx *ctx)
{
	// The map is unshared first, so that the records are moved on the copy this replay owns.
	struct mail_index_map *map = mail_index_sync_get_unshared_map(ctx);
	mail_index_record_map_move_to_private(map);
	return map;
}

struct mail_index_map *mail_index_sync_get_atomic_map(struct mail_index_sync_map_ctx *ctx)
{
	struct mail_index_map *map = mail_index_sync_get_private_map(ctx);
	// Removed or resized records shift the ones after them, which the range of changed sequences
	// cannot express.
	map->write_atomic = true;
	return map;
}

// Keeps the header's seen and deleted counters and low-water marks in step with one message's flag
// change. An append passes 0 as the old flags and an expunge 0 as the new ones. The counters are
// held between 0 and messages_count, so a wrong stored count cannot wrap. messages_count and
// next_uid must already include a message being appended.
static void mail_index_sync_flags_changed(struct mail_index_header *hdr, uint32_t uid,
					  uint8_t old_flags, uint8_t new_flags)
{
	if (((old_flags ^ new_flags) & MAIL_SEEN) != 0) {
		if ((new_flags & MAIL_SEEN) != 0) {
			if (hdr->seen_messages_count < hdr->messages_count)
				hdr->seen_messages_count++;
			// With all messages seen, the mark moves past the last one. With 3 messages and
			// next_uid 11, the third seen flag puts it at 11; if UID 7 then loses the flag, the
			// count drops to 2 and the mark to 7.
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
			// When no deleted message is left, the search may start at the next message to arrive.
			if (--hdr->deleted_messages_count == 0)
				hdr->first_deleted_uid_lowwater = hdr->next_uid;
		}
	}
	// The marks are lower bounds: no unseen or deleted message may lie below its mark, though the
	// message at the mark itself may have changed since. This is checked even when the flag did
	// not change.
	if ((new_flags & MAIL_SEEN) == 0 && uid < hdr->first_unseen_uid_lowwater)
		hdr->first_unseen_uid_lowwater = uid;
	if ((new_flags & MAIL_DELETED) != 0 && uid < hdr->first_deleted_uid_lowwater)
		hdr->first_deleted_uid_lowwater = uid;
}

// Removes the messages of the UID ranges. Sequences are looked up anew for each range because the
// removal before it has moved the later records down. next_uid is left alone, so removed UIDs are
// not given out again.
static int sync_expunge(struct mail_index_sync_map_ctx *ctx,
			const struct mail_transaction_expunge *ranges, unsigned int count)
{
	for (unsigned int i = 0; i < count; i++) {
		uint32_t seq1, seq2;
		if (!mail_index_lookup_seq_range(ctx->view, ranges[i].uid1, ranges[i].uid2,
						 &seq1, &seq2))
			continue;
		// Handlers run before the deletion because they are given the records about to go.
		if (ctx->type == MAIL_INDEX_SYNC_HANDLER_FILE) T_BEGIN {
			mail_index_sync_init_expunge_handlers(ctx);
			for (uint32_t seq = seq1; seq <= seq2; seq++) {
				mail_index_sync_call_expunge_handlers(ctx, seq,
					MAIL_INDEX_REC_AT_SEQ(ctx->view->map, seq));
			}
		} T_END;
		// Fetched after the handlers have run; the records are about to move, so they must belong
		// to this replay alone.
		struct mail_index_map *map = mail_index_sync_get_atomic_map(ctx);
		// The messages leave the counters as if their flags were cleared, while their records can
		// still be read and messages_count still includes them.
		for (uint32_t seq = seq1; seq <= seq2; seq++) {
			const struct mail_index_record *rec = MAIL_INDEX_REC_AT_SEQ(map, seq);
			mail_index_sync_flags_changed(&map->hdr, rec->uid, rec->flags, 0);
		}
		struct mail_index_record_map *rec_map = map->rec_map;
		// With 20-byte records, removing sequences 3 to 4 deletes 40 bytes from offset 40.
		buffer_delete(rec_map->buffer, (size_t)(seq1 - 1) * map->hdr.record_size,
			      (size_t)(seq2 - seq1 + 1) * map->hdr.record_size);
		rec_map->records = buffer_get_modifiable_data(rec_map->buffer, NULL);
		// The record map's count and this map's message count must drop together, or the next
		// append would take the difference for records added through another map.
		rec_map->records_count -= seq2 - seq1 + 1;
		map->hdr.messages_count -= seq2 - seq1 + 1;
		if (ctx->modseq_ctx != NULL)
			mail_index_modseq_expunge(ctx->modseq_ctx, seq1, seq2);
	}
	return 1;
}

// Adds messages in ascending UID order. A bad UID stops the record, but the messages before it
// stay appended.
static int sync_append(struct mail_index_sync_map_ctx *ctx,
		       const struct mail_index_record *recs, unsigned int count)
{
	for (unsigned int i = 0; i < count; i++) {
		struct mail_index_record rec;
		memcpy(&rec, &recs[i], sizeof(rec));
		// The recent flag is not kept in the records, whatever the log says.
		rec.flags &= (uint8_t)~MAIL_RECENT;
		struct mail_index_map *map = ctx->view->map;
		if (rec.uid < map->hdr.next_uid) {
			mail_index_sync_set_corrupted(ctx, "Append with UID %u, but next_uid = %u",
						      rec.uid, map->hdr.next_uid);
			return -1;
		}
		if (rec.uid > MAIL_INDEX_MAX_UID) {
			mail_index_sync_set_corrupted(ctx, "Append with UID %u", rec.uid);
			return -1;
		}
		// The records may be shared with other maps: an append only adds after them, which
		// those maps do not see, so nothing is copied.
		map = mail_index_sync_get_unshared_map(ctx);
		const struct mail_index_record *shared = NULL;
		// Another map sharing these records may have replayed the same append already. If both
		// maps had 10 messages and the other one appended UID 50, there are 11 records; this map
		// finds UID 50 at sequence 11 and merely raises its own message count.
		if (map->rec_map->records_count > map->hdr.messages_count) {
			shared = MAIL_INDEX_REC_AT_SEQ(map, map->hdr.messages_count + 1);
			if (shared->uid != rec.uid) {
				// records past this map's own that are not this append's
				mail_index_record_map_move_to_private(map);
				shared = NULL;
			}
		}
		// The header counters below must count the flags as they stand in the record, not as they
		// were logged.
		if (shared != NULL) {
			// appended through another map sharing the records
			rec.flags = shared->flags;
		} else {
			struct mail_index_record *dest = mail_index_record_map_append(map);
			// Only the UID and flags at the front of the record come from the log; the extension
			// data after them is not part of an append.
			memcpy(dest, &rec, sizeof(rec.uid) + sizeof(rec.flags));
			map->rec_map->last_appended_uid = rec.uid;
		}

		struct mail_index_header *hdr = &map->hdr;
		// Both fields change before the counters do, since those are capped by messages_count and
		// the unseen mark may be set to next_uid. With 4 of 4 seen, a seen UID 9 gives 5 of 5 and
		// a mark of 10.
		hdr->messages_count++;
		hdr->next_uid = rec.uid + 1;
		mail_index_sync_write_seq_update(ctx, hdr->messages_count, hdr->messages_count);
		if (ctx->modseq_ctx != NULL)
			mail_index_modseq_append(ctx->modseq_ctx, hdr->messages_count);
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
		u.add_flags &= (uint8_t)~MAIL_RECENT;
		uint32_t seq1, seq2;
		if (!mail_index_lookup_seq_range(ctx->view, u.uid1, u.uid2, &seq1, &seq2))
			continue;
		// Flags are written in place, so the records are made private first. Ranges without
		// messages have been skipped by then and cause no copy.
		struct mail_index_map *map = mail_index_sync_get_private_map(ctx);
		mail_index_sync_write_seq_update(ctx, seq1, seq2);
		// A change to the dirty bit alone is no change of the message's flags and gets no new
		// modseq.
		uint8_t changed = (uint8_t)((u.add_flags | u.remove_flags) & MAIL_FLAGS_NONRECENT);
		if (changed != 0 && ctx->modseq_ctx != NULL) {
			mail_index_modseq_update_flags(ctx->modseq_ctx, (enum mail_flags)changed,
						       seq1, seq2);
		}
		// Taking the dirty flag off a message does not clear the header's bit here;
		// mail_index_sync_map() works that out after the replay.
		if ((u.add_flags & MAIL_INDEX_MAIL_FLAG_DIRTY) != 0)
			map->hdr.flags |= MAIL_INDEX_HDR_FLAG_HAVE_DIRTY;
		for (uint32_t seq = seq1; seq <= seq2; seq++) {
			struct mail_index_record *rec = MAIL_INDEX_REC_AT_SEQ(map, seq);
			uint8_t old_flags = rec->flags;
			// Removal comes first, so a flag in both sets ends up set. A seen message with seen
			// removed and deleted added ends up just deleted.
			rec->flags = (uint8_t)((old_flags & ~u.remove_flags) | u.add_flags);
			mail_index_sync_flags_changed(&map->hdr, rec->uid, old_flags, rec->flags);
		}
	}
	return 1;
}

// Calls apply for each {offset, size} run of a header update body. The writer puts the runs
// back to back and pads only the whole body, so fewer than 4 bytes may follow the last run.
template <typename F>
static int sync_header_runs(struct mail_index_sync_map_ctx *ctx, const unsigned char *data,
			    size_t size, const char *what, F apply)
{
	size_t pos = 0;
	// No underflow is possible, as pos grows by sizes checked against the rest. In a 12-byte body,
	// a run with 5 data bytes ends at 9; the 3 bytes left are too few for another run and end the
	// loop.
	while (size - pos >= sizeof(struct mail_transaction_header_update)) {
		struct mail_transaction_header_update u;
		memcpy(&u, data + pos, sizeof(u));
		pos += sizeof(u);
		// Runs before the bad one stay applied.
		if (u.size > size - pos) {
			mail_index_sync_set_corrupted(ctx, "%s: invalid record size", what);
			return -1;
		}
		int ret = apply(u.offset, u.size, data + pos);
		if (ret <= 0)
			return ret;
		pos += u.size;
	}
	return 1;
}

// The sizes lay out the header area and the records already in memory: only the extension sync
// changes them, together with the data they describe.
static bool sync_header_update_changes_sizes(const struct mail_index_map *map, uint32_t offset,
					     uint32_t len, const unsigned char *src)
{
	const uint32_t first = offsetof(struct mail_index_header, base_header_size);
	const uint32_t end = offsetof(struct mail_index_header, compat_flags);
	// An update that misses the size fields is fine, and so is one that writes the values they
	// already have. The caller has checked the range against base_header_size, so the sum cannot
	// wrap.
	if (offset >= end || offset + len <= first)
		return false;
	// Only the overlap is compared. If the size fields took bytes 2 to 11, an update of 8 bytes at
	// 8 would be compared in bytes 8 to 11.
	uint32_t from = I_MAX(offset, first), to = I_MIN(offset + len, end);
	return memcmp((const char *)&map->hdr + from, src + (from - offset), to - from) != 0;
}

// Applies the runs to the map's header, then puts back or checks the fields a log record may not
// change freely. A failed run does not return early: the runs before it are in map->hdr and need
// the same checks and the same copy to the header area.
static int sync_header_update(struct mail_index_sync_map_ctx *ctx, const unsigned char *data,
			      size_t size)
{
	struct mail_index_map *map = mail_index_sync_get_unshared_map(ctx);
	uint32_t orig_next_uid = map->hdr.next_uid;
	uint32_t orig_uid_validity = map->hdr.uid_validity;
	uint32_t orig_tail_offset = map->hdr.log_file_tail_offset;
	bool uid_validity_written = false;

	int ret = sync_header_runs(ctx, data, size, "Header update",
				   [&](uint32_t offset, uint32_t len, const unsigned char *src) {
		if (offset >= map->hdr.base_header_size ||
		    len > map->hdr.base_header_size - offset) {
			mail_index_sync_set_corrupted(ctx, "Header update outside range: %u + %u > %u",
						      offset, len, map->hdr.base_header_size);
			return -1;
		}
		if (sync_header_update_changes_sizes(map, offset, len, src)) {
			mail_index_sync_set_corrupted(ctx, "Header update changes header or record sizes");
			return -1;
		}
		if (offset <= offsetof(struct mail_index_header, uid_validity) &&
		    offset + len > offsetof(struct mail_index_header, uid_validity))
			uid_validity_written = true;
		// the fields of the header struct reach the header copy once, after all runs
		if (offset < sizeof(map->hdr)) {
			uint32_t n = I_MIN(len, (uint32_t)(sizeof(map->hdr) - offset));
			memcpy((char *)&map->hdr + offset, src, n);
			offset += n;
			src += n;
			len -= n;
		}
		if (len > 0) {
			buffer_write(map->hdr_copy_buf, offset, src, len);
			map->hdr_base = map->hdr_copy_buf->data;
		}
		return 1;
	});
	map->write_base_header = true;

	// Setting the first value, from 0, is normal. A later change is reported, which leads to a
	// repair, but the new value stays and the record does not fail for it.
	if (orig_uid_validity != 0 && uid_validity_written &&
	    map->hdr.uid_validity != orig_uid_validity) {
		mail_index_sync_set_corrupted(ctx, "uid_validity updated unexpectedly: %u -> %u",
					      orig_uid_validity, map->hdr.uid_validity);
	}
	// The tail is not taken from header updates; mail_index_sync_map() moves it at the end of the
	// replay.
	map->hdr.log_file_tail_offset = orig_tail_offset;
	// A smaller next_uid would let UIDs be used twice, so the old one is kept.
	if (map->hdr.next_uid < orig_next_uid) {
		mail_index_sync_set_corrupted(ctx, "next_uid shrank ignored: %u -> %u",
					      orig_next_uid, map->hdr.next_uid);
		map->hdr.next_uid = orig_next_uid;
		ret = -1;
	} else if (map->hdr.next_uid > MAIL_INDEX_MAX_NEXT_UID) {
		mail_index_sync_set_corrupted(ctx, "next_uid %u past the highest UID ignored",
					      map->hdr.next_uid);
		map->hdr.next_uid = orig_next_uid;
		ret = -1;
	}
	// Copied after the corrections above, so that the header area does not hold a rejected value.
	buffer_write(map->hdr_copy_buf, 0, &map->hdr, sizeof(map->hdr));
	map->hdr_base = map->hdr_copy_buf->data;
	return ret;
}

static int sync_ext_intro_record(struct mail_index_sync_map_ctx *ctx,
				 const unsigned char *data, size_t size)
{
	// The record's place in the log is kept in the context while its introductions are applied;
	// the end offset takes in the transaction header as well as the body.
	mail_transaction_log_view_get_prev_pos(ctx->view->log_view, &ctx->ext_intro_seq,
					       &ctx->ext_intro_offset);
	ctx->ext_intro_end_offset = ctx->ext_intro_offset +
		sizeof(struct mail_transaction_header) + size;

	// One record can hold several introductions, and the last one stays selected for the updates
	// that follow. The rounding may carry pos past size, which ends the loop.
	for (size_t pos = 0; pos < size;) {
		struct mail_transaction_ext_intro u;
		if (size - pos < sizeof(u)) {
			mail_index_sync_set_corrupted(ctx, "ext intro: invalid record size");
			return -1;
		}
		memcpy(&u, data + pos, sizeof(u));
		if (u.name_size > size - pos - sizeof(u)) {
			mail_index_sync_set_corrupted(ctx, "ext intro: name_size too large");
			return -1;
		}
		// a NUL would make it a different, shorter name
		if (memchr(data + pos + sizeof(u), '\0', u.name_size) != NULL) {
			mail_index_sync_set_corrupted(ctx, "ext intro: name with a NUL");
			return -1;
		}
		int ret = mail_index_sync_ext_intro(ctx, &u,
			(const char *)data + pos + sizeof(u), u.name_size);
		if (ret <= 0)
			return ret;
		pos += (sizeof(u) + u.name_size + 3) & ~(size_t)3;
	}
	return 1;
}

static int sync_ext_rec_updates(struct mail_index_sync_map_ctx *ctx,
				const unsigned char *data, size_t size)
{
	if (ctx->cur_ext_map_idx == (uint32_t)-1) {
		mail_index_sync_set_corrupted(ctx,
			"Extension record updated without intro prefix");
		return -1;
	}
	// A failed introduction has already reported its error, so its updates are dropped without
	// another message.
	if (ctx->cur_ext_map_idx == (uint32_t)-2)
		return -1;
	if (ctx->cur_ext_ignore)
		return 1;
	const struct mail_index_ext *ext =
		array_idx(&ctx->view->map->extensions, ctx->cur_ext_map_idx);
	// Each update is a UID and the data, padded to 4 bytes: 5 data bytes make 4 + 5 = 9, stored as
	// 12.
	size_t record_size = (sizeof(uint32_t) + ext->record_size + 3) & ~(size_t)3;
	// The sizes are copied because applying an update may replace the map, and ext with it.
	uint16_t data_size = ext->record_size, align = ext->record_align;
	for (size_t pos = 0; pos < size; pos += record_size) {
		if (record_size > size - pos) {
			mail_index_sync_set_corrupted(ctx, "ext rec update: invalid record size");
			return -1;
		}
		uint32_t uid;
		memcpy(&uid, data + pos, sizeof(uid));
		const void *rec = data + pos + sizeof(uid);
		if (align > 1 && (uintptr_t)rec % align != 0) {
			// the data is handed to handlers aligned
			if (ctx->ext_rec_buf == NULL)
				ctx->ext_rec_buf = buffer_create_dynamic(default_pool, record_size);
			// The same buffer serves later updates too, and is freed with the context.
			buffer_set_used_size(ctx->ext_rec_buf, 0);
			buffer_append(ctx->ext_rec_buf, rec, data_size);
			rec = ctx->ext_rec_buf->data;
		}
		int ret = mail_index_sync_ext_rec_update(ctx, uid, rec);
		if (ret <= 0)
			return ret;
	}
	return 1;
}

// Applies one log record according to its type, with the flag bits masked off.
// mail_index_sync_map() ignores the result: damage reaches it through ctx->errors, and the replay
// goes on with the next record.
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
		return sync_ext_intro_record(ctx, static_cast<const unsigned char *>(data),
					     hdr->size);
	case MAIL_TRANSACTION_EXT_RESET: {
		struct mail_transaction_ext_reset u;
		if (hdr->size < sizeof(u.new_reset_id)) {
			mail_index_sync_set_corrupted(ctx, "ext reset: invalid record size");
			return -1;
		}
		// Just the new reset id is required; fields that a shorter record does not have stay 0.
		memset(&u, 0, sizeof(u));
		memcpy(&u, data, I_MIN(hdr->size, sizeof(u)));
		return mail_index_sync_ext_reset(ctx, &u);
	}
	case MAIL_TRANSACTION_EXT_HDR_UPDATE:
		return sync_header_runs(ctx, static_cast<const unsigned char *>(data), hdr->size,
					"ext hdr update",
					[ctx](uint32_t offset, uint32_t len, const unsigned char *src) {
			return mail_index_sync_ext_hdr_update(ctx, offset, len, src);
		});
	case MAIL_TRANSACTION_EXT_REC_UPDATE:
		return sync_ext_rec_updates(ctx, static_cast<const unsigned char *>(data),
					    hdr->size);
	case MAIL_TRANSACTION_KEYWORD_UPDATE:
	case MAIL_TRANSACTION_KEYWORD_RESET: {
		// keyword records take their names from the data stack
		int ret;
		T_BEGIN {
			ret = (hdr->type & MAIL_TRANSACTION_TYPE_MASK) ==
				MAIL_TRANSACTION_KEYWORD_UPDATE ?
				mail_index_sync_keywords(ctx, hdr, data) :
				mail_index_sync_keywords_reset(ctx, hdr, data);
		} T_END;
		return ret;
	}
	default:
		mail_index_sync_set_corrupted(ctx, "Unknown transaction record type 0x%x",
					      hdr->type & MAIL_TRANSACTION_TYPE_MASK);
		return -1;
	}
}

// A non-EXTERNAL extension record, applied again by a FILE replay from the tail.
static bool sync_is_ext_record(const struct mail_transaction_header *hdr)
{
	if ((hdr->type & MAIL_TRANSACTION_EXTERNAL) != 0)
		return false;
	// Appends, flag changes and keyword records are not listed: before the head position they are
	// in the map already.
	switch (hdr->type & MAIL_TRANSACTION_TYPE_MASK) {
	case MAIL_TRANSACTION_EXT_INTRO:
	case MAIL_TRANSACTION_EXT_RESET:
	case MAIL_TRANSACTION_EXT_HDR_UPDATE:
	case MAIL_TRANSACTION_EXT_REC_UPDATE:
		return true;
	default:
		return false;
	}
}

// Tells whether reading the index file again is less work than replaying the log. A 200-byte
// header with 100 records of 20 bytes makes 2200, so 5000 bytes of log are too many.
static bool mail_index_sync_map_want_read(struct mail_index_map *map, uoff_t start_offset)
{
	struct mail_index *index = map->index;
	struct mail_transaction_log_file *head = index->log->head;

	uint64_t index_size = map->hdr.header_size +
		(uint64_t)map->rec_map->records_count * map->hdr.record_size;
	// With no index file open, the map's size says nothing about a file to read, so a fixed limit
	// is used instead.
	if (index->fd == -1 && head->hdr.prev_file_seq != 0)
		index_size = 2048;
	return head->sync_offset > start_offset && head->sync_offset - start_offset > index_size;
}

// Brings the map up to date from the log. Returns 1 when the replay ran, even if a repair
// followed; 0 when the map was not replayed; and -1 when reading the log failed midway. The map
// may be replaced on the way, so after 1 or -1 the caller must go on with *_map.
int mail_index_sync_map(struct mail_index_map **_map, enum mail_index_sync_handler_type type,
			bool force)
{
	struct mail_index_map *map = *_map;
	struct mail_index *index = map->index;

	if (index->log->head == NULL) {
		i_assert(!force);
		return 0;
	}
	// Replacing the map in a HEAD or FILE replay also sets index->map, which is right only if that
	// is the map being replayed.
	i_assert(type == MAIL_INDEX_SYNC_HANDLER_VIEW || map == index->map);

	// Between tail and head lie records already applied to the map but not yet synced to the files
	// they ask for, so a FILE replay goes over them again.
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
		// The reference taken off above goes back before the view is closed, since closing drops
		// it.
		map->refcount++;
		mail_index_view_close(&view);
		if (force && ret == 0)
			(void)mail_index_fsck(index);
		return 0;
	}

	struct mail_index_sync_map_ctx ctx;
	mail_index_sync_map_init(&ctx, view, type);
	if (reset) {
		// the history starts in the file the view starts in, which need not be the head
		struct mail_index_map *new_map = mail_index_map_alloc(index);
		uint32_t reset_seq;
		uoff_t reset_offset;
		mail_transaction_log_view_get_prev_pos(view->log_view, &reset_seq, &reset_offset);
		new_map->hdr.log_file_seq = reset_seq;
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
	bool had_dirty = (map->hdr.flags & MAIL_INDEX_HDR_FLAG_HAVE_DIRTY) != 0;
	// The bit is cleared and found out again: a replayed record that marks a message dirty sets
	// it, and otherwise the scan after the replay looks for dirty messages left from before.
	if (had_dirty) {
		// also in the header copy: a private copy made during the replay starts from it
		map->hdr.flags &= ~MAIL_INDEX_HDR_FLAG_HAVE_DIRTY;
		buffer_write(map->hdr_copy_buf, offsetof(struct mail_index_header, flags),
			     &map->hdr.flags, sizeof(map->hdr.flags));
		map->hdr_base = map->hdr_copy_buf->data;
		map->write_base_header = true;
	}
	// Begun after the map may have been swapped for an empty one and its header made private, so
	// it starts from the map the records go into.
	ctx.modseq_ctx = mail_index_modseq_sync_begin(&ctx);

	// one frame for the whole replay: records that take data-stack memory open their own
	T_BEGIN {
		const struct mail_transaction_header *thdr;
		const void *tdata;
		while ((ret = mail_transaction_log_view_next(view->log_view, &thdr, &tdata)) > 0) {
			uint32_t seq;
			uoff_t offset;
			mail_transaction_log_view_get_prev_pos(view->log_view, &seq, &offset);
			// Read anew for each record, as the one before may have replaced the map. With the
			// tail at 100 and the head at 500, an introduction at 300 is applied again, while an
			// append there is skipped.
			const struct mail_index_header *mhdr = &view->map->hdr;
			if (seq < mhdr->log_file_seq ||
			    (seq == mhdr->log_file_seq && offset < mhdr->log_file_head_offset)) {
				// a FILE replay starts at the tail: extension changes are applied
				// again so that the introductions before later updates are known
				if (!sync_is_ext_record(thdr))
					continue;
			}
			(void)mail_index_sync_record(&ctx, thdr, tdata);
		}
	} T_END;

	map = view->map;
	if (had_dirty && (map->hdr.flags & MAIL_INDEX_HDR_FLAG_HAVE_DIRTY) == 0) {
		for (uint32_t seq = 1; seq <= map->hdr.messages_count; seq++) {
			if ((MAIL_INDEX_REC_AT_SEQ(map, seq)->flags &
			     MAIL_INDEX_MAIL_FLAG_DIRTY) != 0) {
				map->hdr.flags |= MAIL_INDEX_HDR_FLAG_HAVE_DIRTY;
				break;
			}
		}
	}
	// Must come before the context is torn down, which asserts that it has ended.
	mail_index_modseq_sync_end(&ctx.modseq_ctx);
	map = view->map;
	// The positions move on only when the log was read to its end.
	if (ret == 0) {
		uint32_t seq;
		uoff_t offset;
		mail_transaction_log_view_get_prev_pos(view->log_view, &seq, &offset);
		// A tail offset belongs to one log file. Going from file 3 with tail 900 to file 4 resets
		// it to 0, and if file 4 is the head with a largest known tail of 250, it becomes 250.
		if (seq != map->hdr.log_file_seq)
			map->hdr.log_file_tail_offset = 0;
		map->hdr.log_file_seq = seq;
		map->hdr.log_file_head_offset = (uint32_t)offset;
		struct mail_transaction_log_file *head = index->log->head;
		if (head->max_tail_offset > map->hdr.log_file_tail_offset &&
		    head->hdr.file_seq == seq)
			map->hdr.log_file_tail_offset = (uint32_t)head->max_tail_offset;
		// A base header shorter than the struct limits the copy, so the bytes that follow it in
		// the header area are not overwritten.
		buffer_write(map->hdr_copy_buf, 0, &map->hdr,
			     I_MIN(map->hdr.base_header_size, sizeof(map->hdr)));
		map->hdr_base = map->hdr_copy_buf->data;
	}
	mail_index_sync_map_deinit(&ctx);

	// Makes up for the reference taken off at the start, so closing the view leaves the caller
	// with its own.
	map->refcount++;
	mail_index_view_close(&view);
	*_map = map;

	if (ret < 0)
		return -1;
	// The repair may install another map in the index, so the caller is given index->map
	// afterwards.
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
