// Repair of a damaged map: log position, broken or duplicate extensions, unusable keyword names,
// records with bad UIDs and the header counters, then a whole-file rewrite. Each fix is reported
// as "Fixed index file %s: ..."; the repair itself cannot fail once the log is locked.
#include "lib.h"
#include "array.h"
#include "buffer.h"
#include "ioloop.h"
#include "mail-index-private.h"
#include "mail-transaction-log-private.h"

#include <cstdarg>
#include <cstring>

// Turns a damaged map into a consistent one while holding the lock on the transaction log, if
// there is one. Both entry points end in mail_index_fsck_map(), which replaces index->map with a
// clone and repairs that. Extensions are handled before records, and the header counters are then
// recomputed from the records that were kept. The header exists twice meanwhile, as the struct
// map->hdr and as bytes in map->hdr_copy_buf: block edits go to the bytes and adjust header_size
// in the struct, and the struct is copied over the bytes near the end, before the extensions are
// parsed again and the file is written.
static void mail_index_fsck_error(struct mail_index *index, const char *fmt, ...)
	ATTR_FORMAT(2, 3);
static void mail_index_fsck_error(struct mail_index *index, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	T_BEGIN {
		const char *text = t_strdup_vprintf(fmt, args);
		mail_index_set_error(index, "Fixed index file %s: %s", index->filepath, text);
	} T_END;
	va_end(args);
}

// Makes the header's log position lie within the current head log file, keeping tail <= head <=
// the log's real end. For example, with a real end of 500, a stored head of 900 and tail of 700
// both become 500.
static void mail_index_fsck_log_pos(struct mail_index *index, struct mail_index_header *hdr)
{
	uint32_t head_seq;
	uoff_t head_offset;
	mail_transaction_log_get_head(index->log, &head_seq, &head_offset);

	uint32_t old_seq = hdr->log_file_seq;
	uint32_t old_head = hdr->log_file_head_offset, old_tail = hdr->log_file_tail_offset;
	// The map was last synced to an earlier log file, so its offsets mean nothing in the current
	// one. Both restart just after the log header, which makes the whole head file count as
	// unread.
	if (hdr->log_file_seq < head_seq) {
		hdr->log_file_head_offset = hdr->log_file_tail_offset = MAIL_INDEX_LOG_HDR_SIZE;
	} else {
		if (hdr->log_file_head_offset > head_offset)
			hdr->log_file_head_offset = (uint32_t)head_offset;
		if (hdr->log_file_tail_offset > hdr->log_file_head_offset)
			hdr->log_file_tail_offset = hdr->log_file_head_offset;
	}
	hdr->log_file_seq = head_seq;

	// Offsets belonging to different log files can't be compared, so a changed sequence is
	// reported alone.
	if (old_seq != head_seq) {
		mail_index_fsck_error(index, "log_file_seq %u -> %u", old_seq, head_seq);
		return;
	}
	if (old_head != hdr->log_file_head_offset) {
		mail_index_fsck_error(index, "log_file_head_offset %u -> %u", old_head,
				      hdr->log_file_head_offset);
	}
	if (old_tail != hdr->log_file_tail_offset) {
		mail_index_fsck_error(index, "log_file_tail_offset %u -> %u", old_tail,
				      hdr->log_file_tail_offset);
	}
}

// Rounds up to a multiple of 8: 17 gives 24, and 24 stays 24.
static uint64_t align8(uint64_t n)
{
	return (n + 7) & ~(uint64_t)7;
}

// Growing the buffer may move its memory, so hdr_base has to be set again after an edit and before
// anything reads the header through it.
static void mail_index_fsck_header_sync(struct mail_index_map *map)
{
	map->hdr_base = map->hdr_copy_buf->data;
}

// Keywords: one past the highest keyword bit any record has.
static uint32_t mail_index_fsck_keywords_count_from_records(struct mail_index_map *map,
							    const struct mail_index_ext_header *ext_hdr)
{
	uint32_t count = 0;
	// Without a place in the record there are no keyword bits to look at.
	if (ext_hdr->record_offset == 0)
		return 0;
	for (unsigned int i = 0; i < map->rec_map->records_count; i++) {
		const unsigned char *data =
			(const unsigned char *)MAIL_INDEX_MAP_IDX(map, i) + ext_hdr->record_offset;
		for (unsigned int j = 0; j < ext_hdr->record_size; j++) {
			for (unsigned int bit = 0; bit < 8; bit++) {
				// Bits are numbered from the lowest bit of the first byte, so bit 2 of byte 1 is
				// keyword 10 and gives a count of 11.
				if ((data[j] & (1 << bit)) != 0 && j * 8 + bit + 1 > count)
					count = j * 8 + bit + 1;
			}
		}
	}
	return count;
}

// A usable name is non-empty, ends with a NUL inside the max_len bytes left in the name area, and
// has no control characters. Masking with 0x7f rejects bytes 128-159 along with 0-31.
static bool mail_index_fsck_keyword_name_valid(const char *name, size_t max_len)
{
	size_t len = strnlen(name, max_len);
	if (len == 0 || len == max_len)
		return false;
	for (size_t i = 0; i < len; i++) {
		if ((name[i] & 0x7f) < 32)
			return false;
	}
	return true;
}

static bool mail_index_fsck_name_in(const ARRAY_TYPE(const_string) *names, const char *name)
{
	unsigned int count;
	const char *const *list = array_get(names, &count);
	for (unsigned int i = 0; i < count; i++) {
		// NULL marks a keyword whose name was unusable and that has no replacement yet.
		if (list[i] != NULL && strcmp(list[i], name) == 0)
			return true;
	}
	return false;
}

// Repairs the keywords block at ext_offset; *end is the block's end offset and moves with it.
static void mail_index_fsck_keywords(struct mail_index_map *map, unsigned int ext_offset,
				     unsigned int *end)
{
	struct mail_index *index = map->index;
	const auto *ext_hdr = reinterpret_cast<const struct mail_index_ext_header *>(
		(const char *)map->hdr_base + ext_offset);
	unsigned int data_offset = ext_offset + mail_index_map_ext_hdr_offset(ext_hdr->name_size);
	uint32_t old_hdr_size = ext_hdr->hdr_size;
	const char *data = (const char *)map->hdr_base + data_offset;

	// A block too short to hold even the count leaves this at 0 and still fails the size check
	// below.
	uint32_t count = 0;
	if (old_hdr_size >= sizeof(count))
		memcpy(&count, data, sizeof(count));
	bool assumed = false;
	// The block must hold the 4-byte count and 8 bytes for each keyword, so a count of 3 needs at
	// least 28 bytes. The sum is done in 64 bits because a damaged count could wrap a 32-bit
	// product and pass.
	if (old_hdr_size < sizeof(count) + (uint64_t)count * 8) {
		count = mail_index_fsck_keywords_count_from_records(map, ext_hdr);
		mail_index_fsck_error(index, "Assuming keywords_count = %u", count);
		assumed = true;
	}

	ARRAY_TYPE(const_string) names;
	array_create(&names, pool_datastack_create(), count + 1);
	unsigned int renamed = 0;
	if (!assumed) {
		const auto *recs = reinterpret_cast<const struct mail_index_keyword_header_rec *>(
			data + sizeof(count));
		// Name offsets are relative to the area after the last keyword record, not to the start of
		// the block.
		const char *area = data + sizeof(count) + (size_t)count * 8;
		size_t area_size = old_hdr_size - sizeof(count) - (size_t)count * 8;
		for (uint32_t i = 0; i < count; i++) {
			const char *name = NULL;
			if (recs[i].name_offset < area_size) {
				const char *cand = area + recs[i].name_offset;
				// The length passed is what remains of the area from this name on, so an
				// unterminated last name is rejected instead of being read past the block. Of two
				// equal names the first one keeps it.
				if (mail_index_fsck_keyword_name_valid(cand,
								       area_size - recs[i].name_offset) &&
				    !mail_index_fsck_name_in(&names, cand))
					name = t_strdup(cand);
			}
			// A bad name still takes its slot as NULL. The position in the array is the keyword's
			// bit number in the records, so leaving one out would shift the meaning of all later
			// bits.
			array_append(&names, &name, 1);
		}
	} else {
		const char *none = NULL;
		for (uint32_t i = 0; i < count; i++)
			array_append(&names, &none, 1);
	}

	// Numbers are handed out until one is free: if a valid keyword is already called unknown-0,
	// the first bad one becomes unknown-1. This runs after the valid names have been collected, so
	// a later valid name can't clash with a generated one.
	unsigned int next_unknown = 0;
	for (uint32_t i = 0; i < count; i++) {
		if (*array_idx(&names, i) != NULL)
			continue;
		const char *name;
		do {
			name = t_strdup_printf("unknown-%u", next_unknown++);
		} while (mail_index_fsck_name_in(&names, name));
		array_idx_set(&names, i, &name);
		renamed++;
	}
	// An assumed count has to be written back even when it is 0, because the old block doesn't
	// match its own size.
	if (renamed == 0 && !assumed)
		return;
	mail_index_fsck_error(index, "Renamed %u keywords to unknown-*", renamed);

	buffer_t *new_data = buffer_create_dynamic(pool_datastack_create(), 256);
	buffer_append(new_data, &count, sizeof(count));
	// Offsets advance by name length plus the NUL: the names "a" and "bc" get offsets 0 and 2.
	uint32_t name_offset = 0;
	for (uint32_t i = 0; i < count; i++) {
		struct mail_index_keyword_header_rec rec = { 0, name_offset };
		buffer_append(new_data, &rec, sizeof(rec));
		name_offset += (uint32_t)strlen(*array_idx(&names, i)) + 1;
	}
	for (uint32_t i = 0; i < count; i++) {
		const char *name = *array_idx(&names, i);
		buffer_append(new_data, name, strlen(name) + 1);
	}

	// The block never shrinks. Shorter contents are padded with zeroes to the old size, so stale
	// name bytes don't remain.
	uint32_t new_hdr_size = I_MAX(old_hdr_size, (uint32_t)new_data->used);
	buffer_append_zero(new_data, new_hdr_size - new_data->used);
	// Blocks take up aligned space, so only the difference of the aligned sizes has to be
	// inserted. Going from 20 to 30 bytes inserts 8 (24 to 32), while 20 to 23 inserts nothing.
	uint64_t growth = align8(new_hdr_size) - align8(old_hdr_size);
	if (growth > 0) {
		// Inserting at the block's end pushes the following extensions back intact. Moving *end as
		// well lets the caller's walk continue at the next extension.
		buffer_insert_zero(map->hdr_copy_buf, *end, (size_t)growth);
		map->hdr.header_size += (uint32_t)growth;
		*end += (unsigned int)growth;
	}
	buffer_write(map->hdr_copy_buf, data_offset, new_data->data, new_data->used);
	struct mail_index_ext_header new_ext_hdr;
	// Read from the buffer again, since the insert may have moved it and left ext_hdr and hdr_base
	// pointing at old memory.
	memcpy(&new_ext_hdr, (const char *)map->hdr_copy_buf->data + ext_offset,
	       sizeof(new_ext_hdr));
	new_ext_hdr.hdr_size = new_hdr_size;
	buffer_write(map->hdr_copy_buf, ext_offset, &new_ext_hdr, sizeof(new_ext_hdr));
	mail_index_fsck_header_sync(map);
	index->inconsistency_id++;
}

// Walks the extension blocks by offset and edits the header buffer in place. header_size must
// change together with the buffer, as it is what ends the loop.
static void mail_index_fsck_extensions(struct mail_index_map *map)
{
	struct mail_index *index = map->index;
	unsigned int offset = (unsigned int)align8(map->hdr.base_header_size);
	ARRAY_TYPE(const_string) names;
	array_create(&names, pool_datastack_create(), 8);

	for (unsigned int i = 0; offset < map->hdr.header_size; i++) {
		unsigned int ext_offset = offset;
		const struct mail_index_ext_header *ext_hdr;
		const char *name, *error;

		// With an unusable size there is no telling where the next block starts, so the header is
		// cut here and the extensions after this one go too.
		if (mail_index_map_ext_get_next(map, &offset, &ext_hdr, &name) < 0) {
			mail_index_fsck_error(index, "Dropped extension #%u (%s) "
					      "with invalid header size", i, name);
			buffer_set_used_size(map->hdr_copy_buf, ext_offset);
			map->hdr.header_size = ext_offset;
			break;
		}
		bool broken = mail_index_map_ext_hdr_check(&map->hdr, ext_hdr, name, &error) < 0;
		// Only extensions that were kept are in names, so the first valid one wins and a broken
		// one doesn't count as its predecessor.
		bool duplicate = !broken && mail_index_fsck_name_in(&names, name);
		if (broken || duplicate) {
			if (broken)
				mail_index_fsck_error(index, "Dropped broken extension #%u (%s)",
						      i, name);
			else
				mail_index_fsck_error(index, "Dropped duplicate extension %s", name);
			buffer_delete(map->hdr_copy_buf, ext_offset, offset - ext_offset);
			map->hdr.header_size -= offset - ext_offset;
			mail_index_fsck_header_sync(map);
			// The next block has moved into the deleted one's place, so the walk resumes at the
			// same offset. The index i still advances and thus numbers the extensions as they were
			// before the repair.
			offset = ext_offset;
			continue;
		}
		// The stored name must not depend on the header buffer, which later deletions and inserts
		// change.
		name = t_strdup(name);
		array_append(&names, &name, 1);
		if (strcmp(name, MAIL_INDEX_EXT_KEYWORDS) == 0)
			mail_index_fsck_keywords(map, ext_offset, &offset);
	}
	mail_index_fsck_header_sync(map);
}

// Gathered from the kept records only. A first_* value of 0 means that no such message was found,
// which is unambiguous because UID 0 is never kept.
struct mail_index_fsck_counts {
	uint32_t messages, seen, deleted;
	uint32_t first_unseen_uid, first_deleted_uid, last_uid;
};

// Compacts the records in place so that UIDs are strictly ascending and within range, and counts
// flags on the way. UIDs 1, 5, 3, 0, 7 leave 1, 5, 7. Each kind of damage is reported once,
// however many records have it.
static void mail_index_fsck_records(struct mail_index_map *map,
				    struct mail_index_fsck_counts *counts_r)
{
	struct mail_index *index = map->index;
	struct mail_index_record_map *rec_map = map->rec_map;
	bool zeroes_reported = false, unordered_reported = false, too_large_reported = false;
	uint32_t kept = 0;

	memset(counts_r, 0, sizeof(*counts_r));
	for (uint32_t i = 0; i < rec_map->records_count; i++) {
		const struct mail_index_record *rec = MAIL_INDEX_MAP_IDX(map, i);
		// last_uid starts at 0, so this catches zero UIDs as well as duplicates and records out of
		// order.
		if (rec->uid <= counts_r->last_uid) {
			if (rec->uid == 0 && !zeroes_reported) {
				mail_index_fsck_error(index, "Record UIDs have zeroes");
				zeroes_reported = true;
			} else if (rec->uid != 0 && !unordered_reported) {
				mail_index_fsck_error(index, "Record UIDs unordered");
				unordered_reported = true;
			}
			continue;
		}
		// Skipped without touching last_uid, otherwise every normal record after it would look
		// unordered.
		if (rec->uid > MAIL_INDEX_MAX_UID) {
			if (!too_large_reported)
				mail_index_fsck_error(index, "Record UIDs too large");
			too_large_reported = true;
			continue;
		}
		// The whole record_size is copied so that extension data moves with its message. The
		// target lies at least one record before the source, so the two don't overlap.
		if (kept != i)
			memcpy(MAIL_INDEX_MAP_IDX(map, kept), rec, map->hdr.record_size);
		rec = MAIL_INDEX_MAP_IDX(map, kept);
		kept++;
		counts_r->last_uid = rec->uid;
		if ((rec->flags & MAIL_SEEN) != 0)
			counts_r->seen++;
		else if (counts_r->first_unseen_uid == 0)
			counts_r->first_unseen_uid = rec->uid;
		if ((rec->flags & MAIL_DELETED) != 0) {
			counts_r->deleted++;
			if (counts_r->first_deleted_uid == 0)
				counts_r->first_deleted_uid = rec->uid;
		}
	}
	// The buffer size, the record count and the last UID must agree with the compacted records.
	if (kept != rec_map->records_count) {
		index->inconsistency_id++;
		buffer_set_used_size(rec_map->buffer, (size_t)kept * map->hdr.record_size);
		rec_map->records_count = kept;
		rec_map->last_appended_uid = counts_r->last_uid;
	}
	counts_r->messages = kept;
}

// For low-water marks: these are lower bounds, so a mark that was too low is merely imprecise and
// goes unreported. A mark that was too high would have hidden messages below it.
static void mail_index_fsck_report_lower(struct mail_index *index, const char *name,
					 uint32_t old_value, uint32_t new_value)
{
	if (new_value < old_value)
		mail_index_fsck_error(index, "%s %u -> %u", name, old_value, new_value);
}

static void mail_index_fsck_report_changed(struct mail_index *index, const char *name,
					   uint32_t old_value, uint32_t new_value)
{
	if (new_value != old_value)
		mail_index_fsck_error(index, "%s %u -> %u", name, old_value, new_value);
}

// The map takes nothing more from the log: what it holds past the file is applied again by
// the driver's sync from the mailbox itself. Changes still waiting for the driver (before
// the tail) stay.
static void mail_index_fsck_skip_log(struct mail_index *index, struct mail_index_header *hdr)
{
	uint32_t head_seq;
	uoff_t head_offset;
	mail_transaction_log_get_head(index->log, &head_seq, &head_offset);

	// Reported before the assignment, while the old value is still there.
	mail_index_fsck_report_changed(index, "log_file_head_offset", hdr->log_file_head_offset,
				       (uint32_t)head_offset);
	hdr->log_file_head_offset = (uint32_t)head_offset;
}

static void mail_index_fsck_map(struct mail_index *index)
{
	// The repair edits a clone, which then takes the old map's place in the index.
	struct mail_index_map *map = mail_index_map_clone(index->map);
	mail_index_unmap(&index->map);
	index->map = map;

	// Without a log head there is no position to remember or to correct.
	struct mail_transaction_log_file *head = index->log->head;
	if (head != NULL) {
		uint32_t head_seq;
		uoff_t head_offset;
		mail_transaction_log_get_head(index->log, &head_seq, &head_offset);
		index->fsck_log_head_file_seq = head_seq;
		index->fsck_log_head_file_offset = head_offset;
	}

	// Keeps the values from before the repair, for the reports and for noticing lost messages.
	const struct mail_index_header orig = map->hdr;
	struct mail_index_header *hdr = &map->hdr;
	// the repaired file belongs to this index, whatever a damaged update wrote there
	hdr->indexid = index->indexid;
	// A zero validity is accepted only while next_uid is 1, when no UID has been assigned yet.
	if (hdr->uid_validity == 0 && hdr->next_uid != 1)
		hdr->uid_validity = (uint32_t)ioloop_time;
	if (head != NULL)
		mail_index_fsck_log_pos(index, hdr);

	T_BEGIN {
		mail_index_fsck_extensions(map);
	} T_END;

	// only records the file holds are walked (a damaged count must not allocate them)
	hdr->messages_count = I_MIN(hdr->messages_count, map->rec_map->records_count);
	// Must come before the record pass, which moves and truncates records in place.
	mail_index_record_map_move_to_private(map);
	struct mail_index_fsck_counts counts;
	mail_index_fsck_records(map, &counts);

	// Compared with the count the header originally claimed, not the limited one. If it claimed 10
	// and the file holds 8 good records, two messages are missing even though the record pass
	// dropped none.
	if (counts.messages < orig.messages_count) {
		// The dropped messages are still in the mailbox: the driver's next sync reads all
		// of it again and adds them back under their own UIDs (its own record of the next
		// UID raises next_uid again). Appends the log holds past the file would come back
		// first with higher UIDs and leave the dropped ones below next_uid for good, so
		// the repaired map starts at the log's head.
		hdr->next_uid = counts.last_uid + 1;
		// Clearing the stored mailbox size and stamp keeps them from matching the mailbox, so it
		// isn't taken as unchanged.
		hdr->sync_size = 0;
		hdr->sync_stamp = 0;
		if (head != NULL)
			mail_index_fsck_skip_log(index, hdr);
	} else if (hdr->next_uid <= counts.last_uid || hdr->next_uid > MAIL_INDEX_MAX_NEXT_UID) {
		// next_uid must be above every UID in use. With no records left last_uid is 0 and this
		// gives 1.
		hdr->next_uid = counts.last_uid + 1;
	}
	mail_index_fsck_report_changed(index, "next_uid", orig.next_uid, hdr->next_uid);
	hdr->messages_count = counts.messages;
	hdr->seen_messages_count = counts.seen;
	hdr->deleted_messages_count = counts.deleted;
	// With no unseen message the mark goes to next_uid, so that no existing message lies at or
	// above it. The deleted mark below works the same way.
	hdr->first_unseen_uid_lowwater = counts.first_unseen_uid != 0 ?
		counts.first_unseen_uid : hdr->next_uid;
	hdr->first_deleted_uid_lowwater = counts.first_deleted_uid != 0 ?
		counts.first_deleted_uid : hdr->next_uid;
	// Recent UIDs can start at next_uid at the latest, and at 1 at the earliest.
	if (hdr->first_recent_uid > hdr->next_uid)
		hdr->first_recent_uid = hdr->next_uid;
	if (hdr->first_recent_uid == 0)
		hdr->first_recent_uid = 1;

	mail_index_fsck_report_changed(index, "uid_validity", orig.uid_validity,
				       hdr->uid_validity);
	mail_index_fsck_report_changed(index, "messages_count", orig.messages_count,
				       hdr->messages_count);
	mail_index_fsck_report_changed(index, "seen_messages_count", orig.seen_messages_count,
				       hdr->seen_messages_count);
	mail_index_fsck_report_changed(index, "deleted_messages_count",
				       orig.deleted_messages_count, hdr->deleted_messages_count);
	mail_index_fsck_report_lower(index, "first_unseen_uid_lowwater",
				     orig.first_unseen_uid_lowwater,
				     hdr->first_unseen_uid_lowwater);
	mail_index_fsck_report_lower(index, "first_deleted_uid_lowwater",
				     orig.first_deleted_uid_lowwater,
				     hdr->first_deleted_uid_lowwater);
	mail_index_fsck_report_changed(index, "first_recent_uid", orig.first_recent_uid,
				       hdr->first_recent_uid);

	// The file's base header may be smaller or larger than this struct. A smaller one must not be
	// overrun into the extensions, and a larger one keeps its additional bytes.
	size_t base_size = I_MIN(hdr->base_header_size, sizeof(*hdr));
	buffer_write(map->hdr_copy_buf, 0, hdr, base_size);
	mail_index_fsck_header_sync(map);

	// the map's extension layout and keywords follow the repaired header area
	if (array_is_created(&map->keyword_idx_map))
		array_clear(&map->keyword_idx_map);
	(void)mail_index_map_parse_extensions(map);
	(void)mail_index_map_parse_keywords(map);

	map->write_base_header = true;
	map->write_atomic = true;
	mail_index_write(index, false);
}

// For callers that already hold the log lock, which stays held on return.
void mail_index_fsck_locked(struct mail_index *index)
{
	i_assert(index->log_locked);
	i_warning("fscking index file %s", index->filepath);
	mail_index_fsck_map(index);
}

// Returns -1 only when the log can't be locked, in which case nothing has been changed.
int mail_index_fsck(struct mail_index *index)
{
	i_warning("fscking index file %s", index->filepath);

	// Takes the lock only if there is a log and nobody above holds it already, and later releases
	// only a lock taken here.
	bool lock_log = index->log->head != NULL && !index->log_locked;
	if (lock_log) {
		uint32_t seq;
		uoff_t offset;
		if (mail_transaction_log_sync_lock(index->log, &seq, &offset) < 0)
			return -1;
	}
	mail_index_fsck_map(index);
	if (lock_log)
		mail_transaction_log_sync_unlock(index->log);
	return 0;
}
