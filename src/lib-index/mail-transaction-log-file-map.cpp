// Getting a log file's data into memory (whole-file mapping or pread into a buffer) and checking
// each newly appended record once, with the modification-sequence rule and position lookups.
// 1 done, 0 damaged or unavailable (index error set), -1 I/O error. A start offset taken from
// the index header is only a hint: when it leads to garbage, reading restarts at the header.
#include "lib.h"
#include "mmap-util.h"
#include "nfs-workarounds.h"
#include "read-full.h"
#include "mail-index-private.h"
#include "mail-index-modseq.h"
#include "mail-transaction-log-private.h"

#include <sys/mman.h>

// This is both the starting capacity of a read buffer and the amount asked for in one pread(), so
// a 3000 byte file usually takes three reads with data and a fourth that returns 0.
#define LOG_READ_BLOCK_SIZE 1024

// Tells whether a record raises the modification sequence by one. cur_modseq is the count before
// the record and data points just past its header. log_file_sync_once() and log_file_walk_modseq()
// both count with this rule, so a position gets the same number by either route; changing it here
// changes both.
bool mail_transaction_header_has_modseq(const struct mail_transaction_header *hdr,
					const void *data, uint64_t cur_modseq)
{
	// The mask strips flag bits such as MAIL_TRANSACTION_EXTERNAL, which the expunge case below
	// tests on the unmasked type.
	uint32_t type = hdr->type & MAIL_TRANSACTION_TYPE_MASK;

	if (cur_modseq == 0) {
		// until the modseq extension is introduced nothing counts
		if (type != MAIL_TRANSACTION_EXT_INTRO)
			return false;
		uint32_t size = mail_index_offset_to_uint32(hdr->size);
		struct mail_transaction_ext_intro intro;
		// The record must hold its header, the intro struct and six name bytes before any of them
		// is read; a shorter intro does not start the counting.
		if (size < sizeof(*hdr) + sizeof(intro) + 6)
			return false;
		// records of a damaged header size need not be aligned
		memcpy(&intro, data, sizeof(intro));
		return intro.name_size == 6 &&
		       memcmp(CONST_PTR_OFFSET(data, sizeof(intro)), "modseq", 6) == 0;
	}
	switch (type) {
	case MAIL_TRANSACTION_APPEND:
	case MAIL_TRANSACTION_FLAG_UPDATE:
	case MAIL_TRANSACTION_KEYWORD_UPDATE:
	case MAIL_TRANSACTION_KEYWORD_RESET:
		return true;
	// An expunge counts only when it carries the external flag; the same record without it leaves
	// the count alone.
	case MAIL_TRANSACTION_EXPUNGE_PROT | MAIL_TRANSACTION_EXPUNGE:
		return (hdr->type & MAIL_TRANSACTION_EXTERNAL) != 0;
	default:
		return false;
	}
}

// The offset and the modseq belong together and are reset as a pair. Clearing sync_from_index
// keeps a restart from being followed by another one for the same skip.
static void log_file_sync_from_start(struct mail_transaction_log_file *file)
{
	file->sync_offset = file->hdr.hdr_size;
	file->sync_highest_modseq = file->hdr.initial_modseq;
	file->sync_from_index = false;
}

// Records are multiples of 4 bytes from the header on: no record starts anywhere else.
static bool log_file_offset_on_grid(struct mail_transaction_log_file *file, uoff_t offset)
{
	// With a 40 byte header, offset 52 gives 12 % 4 == 0 and passes, while 54 gives 2 and is
	// refused. Both callers have ruled out offsets below hdr_size first.
	return (offset - file->hdr.hdr_size) % 4 == 0;
}

// Moves the sync position forward to a place the index map recorded, so that earlier records need
// not be checked. The position is flagged with sync_from_index until a record read there proves it
// right.
void mail_transaction_log_file_skip_to_head(struct mail_transaction_log_file *file)
{
	struct mail_index *index = file->log->index;
	struct mail_index_map *map = index->map;

	// A map that describes another log file, or has no head offset, says nothing about this one.
	if (map == NULL || map->hdr.log_file_seq != file->hdr.file_seq ||
	    map->hdr.log_file_head_offset == 0)
		return;

	uoff_t head_offset = map->hdr.log_file_head_offset;
	uoff_t offset = file->hdr.hdr_size;
	uint64_t modseq = file->hdr.initial_modseq;
	const struct mail_index_modseq_header *modseq_hdr = mail_index_map_get_modseq_header(map);

	if (head_offset < file->hdr.hdr_size) {
		mail_index_set_error(index, "%s: log_file_head_offset too small", index->filepath);
	} else if (modseq_hdr != NULL) {
		// A modseq counted in another log file cannot be tied to an offset here, so the position
		// stays at the header with initial_modseq.
		if (modseq_hdr->log_seq != file->hdr.file_seq) {
			// counted from the start
		} else if (modseq_hdr->log_offset > head_offset) {
			mail_index_set_error(index, "%s: modseq_hdr.log_offset too large",
					     index->filepath);
		} else if (modseq_hdr->log_offset >= file->hdr.hdr_size &&
			   log_file_offset_on_grid(file, modseq_hdr->log_offset)) {
			// The modseq is known at log_offset and not at the head, so checking resumes at
			// log_offset and counts the records from there on.
			offset = modseq_hdr->log_offset;
			modseq = modseq_hdr->highest_modseq;
		}
	} else if (file->hdr.initial_modseq == 0 && log_file_offset_on_grid(file, head_offset)) {
		// Without a modseq header and with initial_modseq 0 there is no count to carry, so the
		// skip can go to the head itself. With a nonzero initial_modseq the records have to be
		// counted from the header.
		offset = head_offset;
		modseq = 0;
	}

	// The position moves forward only: a recorded offset of 400 changes nothing once 600 bytes
	// have been checked.
	if (offset > file->sync_offset) {
		file->sync_offset = offset;
		file->sync_highest_modseq = modseq;
		file->sync_from_index = true;
	}
	file->saved_tail_offset = map->hdr.log_file_tail_offset;
	// Records before this offset may carry older, smaller tail values than the one the index
	// already has; log_file_track_tail() accepts those and objects to a shrinking tail only from
	// here on.
	file->saved_tail_sync_offset = map->hdr.log_file_tail_offset;
	if (file->max_tail_offset < file->saved_tail_offset)
		file->max_tail_offset = file->saved_tail_offset;
}

// Damage found right after a skip to the index's offset: the offset was wrong, not the log.
static bool log_file_restart_if_skipped(struct mail_transaction_log_file *file)
{
	// False means the current position was reached by checking records, so the caller has to treat
	// the damage as real.
	if (!file->sync_from_index)
		return false;
	log_file_sync_from_start(file);
	return true;
}

// The missing front of a read buffer, from start_offset to buffer_offset.
static int log_file_read_front(struct mail_transaction_log_file *file, uoff_t start_offset)
{
	struct mail_index *index = file->log->index;
	// The caller ensures buffer_offset > start_offset. With 4096 and 1024, 3072 bytes are read at
	// 1024 and put before the existing data.
	size_t size = file->buffer_offset - start_offset;
	// A separate block is filled first, so a failed read leaves the buffer and buffer_offset as
	// they were, still matching each other.
	void *data = i_malloc(size);
	int ret = pread_full(file->fd, data, size, start_offset);

	if (ret > 0) {
		buffer_insert(file->buffer, 0, data, size);
		file->buffer_offset = start_offset;
	} else if (ret == 0) {
		mail_transaction_log_file_set_corrupted(file, "file shrank");
	} else if (errno == ESTALE) {
		// A file gone stale under NFS counts as unavailable, not as an I/O error.
		ret = 0;
	} else {
		mail_index_file_set_syscall_error(index, file->filepath, "pread()");
	}
	i_free(data);
	return ret;
}

// Outcome of one checking pass. log_file_sync() handles LOG_SYNC_RESTART itself and hands the
// other three on as plain -1, 0 and 1.
enum log_sync_result {
	LOG_SYNC_CORRUPTED = -1,
	LOG_SYNC_SIZE_CHANGED = 0,
	LOG_SYNC_DONE = 1,
	// the skipped-to offset was bad: check again from the header
	LOG_SYNC_RESTART = 2,
};

// Follows two offsets through the external records: saved_tail_offset, the tail last written to
// the log, and max_tail_offset, how far the tail could move. It must run while sync_offset still
// names the start of this record.
static int log_file_track_tail(struct mail_transaction_log_file *file,
			       const struct mail_transaction_header *hdr, const void *hdr_pos,
			       uint32_t size)
{
	if ((hdr->type & MAIL_TRANSACTION_TYPE_MASK) != MAIL_TRANSACTION_HEADER_UPDATE) {
		// The maximum passes a record only if it already reaches it. At 200, a 64 byte external
		// record at 200 moves it to 264; if it had stopped at 150, it would stay there.
		if (file->max_tail_offset == file->sync_offset)
			file->max_tail_offset += size;
		return 0;
	}

	const void *body = CONST_PTR_OFFSET(hdr_pos, sizeof(*hdr));
	struct mail_transaction_header_update u;
	// The caller has refused sizes below the header size, so this cannot wrap.
	uint32_t body_size = size - sizeof(*hdr);
	if (body_size >= sizeof(u))
		memcpy(&u, body, sizeof(u));
	// The first test guards the second: the subtraction and u.size are used only when the whole
	// struct was copied. A body of sizeof(u) + 8 bytes with u.size 12 is refused.
	if (body_size < sizeof(u) || body_size - sizeof(u) < u.size) {
		mail_transaction_log_file_set_corrupted(file,
			"header update extends beyond record size");
		return -1;
	}
	const uint32_t tail_pos = offsetof(struct mail_index_header, log_file_tail_offset);
	// The four tail bytes must lie wholly inside the updated range. An update starting 8 bytes
	// before tail_pos covers them with size 12, but not with size 10, which ends halfway through
	// the field.
	if (u.offset > tail_pos || (uint32_t)u.offset + u.size < tail_pos + 4) {
		if (file->max_tail_offset == file->sync_offset)
			file->max_tail_offset += size;
		return 0;
	}

	uint32_t tail;
	// The new header bytes start at u.offset, so the tail lies tail_pos - u.offset bytes into
	// them. Copying avoids relying on its alignment.
	memcpy(&tail, CONST_PTR_OFFSET(body, sizeof(u) + tail_pos - u.offset), sizeof(tail));
	// An equal tail is accepted. With 900 saved, a record at 1000 that sets 800 is damage if
	// saved_tail_sync_offset is 1000 or less; otherwise it is old news and is ignored.
	if (tail >= file->saved_tail_offset) {
		file->saved_tail_offset = tail;
		if (file->max_tail_offset < tail)
			file->max_tail_offset = tail;
	} else if (file->sync_offset >= file->saved_tail_sync_offset) {
		mail_transaction_log_file_set_corrupted(file, "log_file_tail_offset shrank");
		return -1;
	}
	return 0;
}

// Walks whole records from sync_offset to the end of the buffer, then judges the bytes left over.
// Progress is kept in the file struct, so a later call goes on where this one stopped.
static enum log_sync_result log_file_sync_once(struct mail_transaction_log_file *file)
{
	struct mail_index *index = file->log->index;
	const unsigned char *data = static_cast<const unsigned char *>(file->buffer->data);
	uoff_t end = file->buffer_offset + file->buffer->used;
	uint32_t partial_size = 0;

	// Positions in the buffer are computed as sync_offset - buffer_offset, which would wrap if the
	// buffer began later.
	i_assert(file->sync_offset >= file->buffer_offset);
	if (file->sync_offset > end) {
		if (log_file_restart_if_skipped(file))
			return LOG_SYNC_RESTART;
		mail_transaction_log_file_set_corrupted(file, "file size shrank");
		return LOG_SYNC_CORRUPTED;
	}
	while (end - file->sync_offset >= sizeof(struct mail_transaction_header)) {
		const unsigned char *pos = data + (file->sync_offset - file->buffer_offset);
		struct mail_transaction_header hdr_copy;
		const struct mail_transaction_header *hdr = &hdr_copy;
		// A private copy needs no alignment, and the size that was checked is the size used
		// afterwards even if the mapped file changes.
		memcpy(&hdr_copy, pos, sizeof(hdr_copy));
		uint32_t size = mail_index_offset_to_uint32(hdr->size);
		// This leaves before the leftover checks below, and sync_offset stays in front of the
		// record, so the next call looks at it again.
		if (size == 0) {
			// a transaction still being written
			return LOG_SYNC_DONE;
		}
		// A size smaller than the header would put the next record inside this one.
		if (size < sizeof(*hdr)) {
			if (log_file_restart_if_skipped(file))
				return LOG_SYNC_RESTART;
			mail_transaction_log_file_set_corrupted(file, "hdr.size too small (%u)", size);
			return LOG_SYNC_CORRUPTED;
		}
		// Whether this is damage is decided after the loop, because a mapped file may have grown
		// since it was mapped.
		if (end - file->sync_offset < size) {
			partial_size = size;
			break;
		}
		if (mail_transaction_header_has_modseq(hdr, pos + sizeof(*hdr),
						       file->sync_highest_modseq))
			file->sync_highest_modseq++;
		if ((hdr->type & MAIL_TRANSACTION_EXTERNAL) != 0) {
			// Comes before sync_offset moves, since the tail rules compare against the start of
			// the record.
			if (log_file_track_tail(file, hdr, pos, size) < 0)
				return LOG_SYNC_CORRUPTED;
		}
		file->sync_offset += size;
		// A record that checked out confirms the skipped-to offset; damage found later is then the
		// log's own.
		file->sync_from_index = false;
	}

	// A mapping has a fixed length while other processes can append unless we hold the lock.
	// Reporting a new size, already stored in last_size, makes log_file_mmap() map again before
	// leftovers are judged.
	if (file->mmap_base != NULL && !file->locked) {
		struct stat st;
		if (fstat(file->fd, &st) < 0) {
			mail_index_file_set_syscall_error(index, file->filepath, "fstat()");
			return LOG_SYNC_CORRUPTED;
		}
		if ((uoff_t)st.st_size != file->last_size) {
			file->last_size = st.st_size;
			return LOG_SYNC_SIZE_CHANGED;
		}
	}

	if (end > file->sync_offset) {
		// The size is known not to have changed, or the data was read to its end, so a record
		// reaching past it is broken.
		if (partial_size != 0) {
			if (log_file_restart_if_skipped(file))
				return LOG_SYNC_RESTART;
			mail_transaction_log_file_set_corrupted(file, "hdr.size too large (%u)",
								partial_size);
			return LOG_SYNC_CORRUPTED;
		}
		// Fewer bytes than one record header are left here. Under our lock no other writer can be
		// halfway through, so they cannot be a record in progress.
		if (file->locked) {
			if (log_file_restart_if_skipped(file))
				return LOG_SYNC_RESTART;
			mail_transaction_log_file_set_corrupted(file, "Unexpected garbage at EOF");
			return LOG_SYNC_CORRUPTED;
		}
		// a writer may be in the middle of a transaction
		mail_index_flush_read_cache(index, file->filepath, file->fd, false);
	}

	struct mail_transaction_log_file *next = file->next;
	// The offsets are compared only if the next file says it continues this one.
	if (next != NULL && next->hdr.prev_file_seq == file->hdr.file_seq &&
	    next->hdr.prev_file_offset != file->sync_offset) {
		// The next file recorded where the index thought this one ended; that can lag
		// behind without either file being damaged, so nothing is marked.
		mail_index_set_error(index, "Invalid transaction log size (%llu vs %u): %s",
				     (unsigned long long)file->sync_offset,
				     next->hdr.prev_file_offset, file->filepath);
	}
	return LOG_SYNC_DONE;
}

// 1 done, 0 the mapped file changed size, -1 corrupted (or the front could not be read).
static int log_file_sync(struct mail_transaction_log_file *file)
{
	// At most two passes run: the restart clears sync_from_index, without which LOG_SYNC_RESTART
	// is not returned.
	for (;;) {
		enum log_sync_result ret = log_file_sync_once(file);
		if (ret != LOG_SYNC_RESTART)
			return ret;
		// A buffer that began at the skipped-to offset lacks the records before it. With a buffer
		// from 5000 and a 40 byte header, bytes 40 to 4999 are fetched. A mapping starts at 0 and
		// does not need this.
		if (file->buffer_offset > file->sync_offset &&
		    log_file_read_front(file, file->sync_offset) <= 0)
			return -1;
	}
}

// Extends the read buffer to the end of the file and checks what is new. nfs_flush is true only
// for a second attempt after the data looked outdated.
static int log_file_read(struct mail_transaction_log_file *file, uoff_t start_offset,
			 bool nfs_flush)
{
	struct mail_index *index = file->log->index;

	if (index->nfs_flush && nfs_flush) {
		if (file->locked)
			(void)nfs_flush_attr_cache_fd_locked(file->filepath, file->fd);
		else
			nfs_flush_attr_cache_unlocked(file->filepath);
	}

	// A new buffer starts at start_offset, which must not lie beyond sync_offset or the assertion
	// in log_file_sync_once() fails.
	if (file->buffer == NULL) {
		file->buffer = buffer_create_dynamic(default_pool, LOG_READ_BLOCK_SIZE);
		file->buffer_offset = start_offset;
	} else if (file->buffer_offset > start_offset) {
		int ret = log_file_read_front(file, start_offset);
		if (ret <= 0)
			return ret;
	}

	// Bytes already buffered are kept and reading goes on behind them.
	uoff_t offset = file->buffer_offset + file->buffer->used;
	for (;;) {
		size_t used = file->buffer->used;
		void *data = buffer_append_space_unsafe(file->buffer, LOG_READ_BLOCK_SIZE);
		ssize_t ret = pread(file->fd, data, LOG_READ_BLOCK_SIZE, offset);
		// Reserving space counted the full block as used; this cuts it back to what arrived. With
		// 2000 used and 300 read, the buffer ends at 2300, not 3024. On an error nothing is added.
		buffer_set_used_size(file->buffer, used + (ret > 0 ? ret : 0));
		if (ret > 0) {
			offset += ret;
			continue;
		}
		if (ret == 0)
			break;
		if (errno == EINTR)
			continue;
		if (errno == ESTALE)
			return 0;
		mail_index_file_set_syscall_error(index, file->filepath, "pread()");
		return -1;
	}
	file->last_size = offset;

	// Cached NFS attributes can hide recent appends. If the index puts its head at 8192 and
	// reading stopped at 6144, the caches are flushed and reading is tried again, once, because
	// the second attempt skips this block.
	if (index->nfs_flush && !nfs_flush) {
		struct mail_transaction_log_file *next = file->next;
		bool lagging = next != NULL && next->hdr.prev_file_seq == file->hdr.file_seq &&
			       next->hdr.prev_file_offset != offset;
		if (index->map != NULL && index->map->hdr.log_file_seq == file->hdr.file_seq &&
		    index->map->hdr.log_file_head_offset > offset)
			lagging = true;
		if (lagging)
			return log_file_read(file, start_offset, true);
	}

	// Damage is turned into 0 here, as -1 is kept for I/O errors.
	if (log_file_sync(file) < 0)
		return 0;
	// an incomplete transaction at the end is read again once it is whole
	buffer_set_used_size(file->buffer, file->sync_offset - file->buffer_offset);
	return 1;
}

int mail_transaction_log_file_read_from(struct mail_transaction_log_file *file,
					uoff_t start_offset)
{
	return log_file_read(file, start_offset, false);
}

// Drops the buffer and any mapping but leaves sync_offset alone, so checked records stay checked.
// The buffer goes first because over a mapping it merely points into it.
static void log_file_unmap(struct mail_transaction_log_file *file)
{
	if (file->buffer != NULL)
		buffer_free(&file->buffer);
	if (file->mmap_base != NULL) {
		if (munmap(file->mmap_base, file->mmap_size) < 0)
			mail_index_file_set_syscall_error(file->log->index, file->filepath,
							  "munmap()");
		file->mmap_base = NULL;
		file->mmap_size = 0;
	}
}

// Tells whether the wanted range lies within the checked records; an end_offset of (uoff_t)-1
// means up to wherever they end and is not compared.
static int log_file_map_check_offsets(struct mail_transaction_log_file *file,
				      uoff_t start_offset, uoff_t end_offset)
{
	struct mail_index *index = file->log->index;

	if (start_offset > file->sync_offset) {
		mail_index_set_error(index, "%s: start_offset (%llu) > current sync_offset (%llu)",
				     file->filepath, (unsigned long long)start_offset,
				     (unsigned long long)file->sync_offset);
		return 0;
	}
	if (end_offset != (uoff_t)-1 && end_offset > file->sync_offset) {
		mail_index_set_error(index, "%s: end_offset (%llu) > current sync_offset (%llu)",
				     file->filepath, (unsigned long long)end_offset,
				     (unsigned long long)file->sync_offset);
		return 0;
	}
	return 1;
}

static int log_file_mmap(struct mail_transaction_log_file *file, uoff_t read_start)
{
	struct mail_index *index = file->log->index;
	struct stat st;

	if (fstat(file->fd, &st) < 0) {
		mail_index_file_set_syscall_error(index, file->filepath, "fstat()");
		return -1;
	}
	file->last_size = st.st_size;
	// The file ends before a position taken from the index. With 3000 bytes and a skip to 5000,
	// both sync_offset and read_start go back to the header, and the test below then passes.
	if (file->last_size < file->sync_offset && log_file_restart_if_skipped(file))
		read_start = file->sync_offset;
	if (file->last_size < file->sync_offset) {
		mail_transaction_log_file_set_corrupted(file, "file size shrank");
		return 0;
	}

	// The buffer already reaches the end of the file, so only its unchecked rest is looked at. A
	// result of 0 means the mapped size changed, and the loop below maps again.
	if (file->buffer != NULL && file->buffer_offset <= read_start &&
	    file->buffer_offset + file->buffer->used == file->last_size) {
		int ret = log_file_sync(file);
		if (ret < 0)
			return 0;
		if (ret > 0)
			return 1;
	}

	for (;;) {
		log_file_unmap(file);
		// Less than a page of wanted data is read instead of mapped: with 4096 byte pages, a 10000
		// byte file wanted from 8000 is read.
		if (file->last_size - read_start < mmap_get_page_size())
			return log_file_read(file, read_start, false);

		file->mmap_size = file->last_size;
		// The whole file is mapped from 0, since mmap() needs a page-aligned offset; buffer
		// positions then equal file offsets.
		file->mmap_base = mmap(NULL, file->mmap_size, PROT_READ, MAP_SHARED, file->fd, 0);
		if (file->mmap_base == MAP_FAILED) {
			// MAP_FAILED is not NULL, so it must be cleared or later tests would take it for a
			// mapping.
			file->mmap_base = NULL;
			file->mmap_size = 0;
			mail_index_file_set_syscall_error(index, file->filepath, "mmap()");
			return -1;
		}
		if (file->mmap_size > mmap_get_page_size() &&
		    madvise(file->mmap_base, file->mmap_size, MADV_SEQUENTIAL) < 0)
			mail_index_file_set_syscall_error(index, file->filepath, "madvise()");
		file->buffer = buffer_create_const_data(default_pool, file->mmap_base,
							file->mmap_size);
		file->buffer_offset = 0;

		int ret = log_file_sync(file);
		if (ret < 0)
			return 0;
		if (ret > 0)
			return 1;
		// the file grew or shrank meanwhile: map it again
	}
}

// Makes file->buffer hold the records from start_offset to end_offset, all checked. Cheaper
// answers are tried before the file is touched. Pointers into the buffer taken before the call may
// be stale afterwards.
int mail_transaction_log_file_map(struct mail_transaction_log_file *file,
				  uoff_t start_offset, uoff_t end_offset)
{
	struct mail_transaction_log *log = file->log;
	struct mail_index *index = log->index;

	// indexid is 0 once a file has been marked unusable or corrupted.
	if (file->hdr.indexid == 0)
		return 0;
	i_assert(start_offset >= file->hdr.hdr_size);
	i_assert(start_offset <= end_offset);

	if (index->log_locked && file == log->head && end_offset == (uoff_t)-1) {
		// nobody else can append: what we have checked is all there is
		if (log_file_map_check_offsets(file, start_offset, end_offset) == 0)
			return 0;
	}

	// our own appends move sync_offset past what a read buffer holds
	if (file->buffer != NULL && file->buffer_offset <= start_offset &&
	    end_offset != (uoff_t)-1 && end_offset <= file->sync_offset &&
	    end_offset <= file->buffer_offset + file->buffer->used)
		return 1;

	// There is nothing on disk to fetch from, so the buffer has to hold the range already.
	if (MAIL_TRANSACTION_LOG_FILE_IN_MEMORY(file)) {
		if (start_offset < file->buffer_offset) {
			mail_index_set_error(index, "%s: Beginning of the log isn't available",
					     file->filepath);
			return 0;
		}
		return log_file_map_check_offsets(file, start_offset, end_offset);
	}

	if (start_offset > file->sync_offset)
		mail_transaction_log_file_skip_to_head(file);
	// Reading starts at the earlier of the two: with start_offset 3000 and sync_offset 2000, the
	// gap from 2000 must be checked before 3000 is known to be a record boundary.
	uoff_t read_start = I_MIN(start_offset, file->sync_offset);

	int ret;
	if (index->mmap_disable) {
		// Reading appends to the buffer, which cannot be done to one that refers to a mapping.
		if (file->mmap_base != NULL)
			log_file_unmap(file);
		ret = log_file_read(file, read_start, false);
	} else {
		ret = log_file_mmap(file, read_start);
	}
	if (ret <= 0)
		return ret;
	// Checking may have stopped before the wanted range, for instance at an unfinished
	// transaction.
	return log_file_map_check_offsets(file, start_offset, end_offset);
}

// The newest entry goes to the front and the last one falls off. Entries fill from index 0, so an
// offset of 0 marks the first unused one.
static void modseq_cache_add(struct mail_transaction_log_file *file, uoff_t offset,
			     uint64_t modseq)
{
	memmove(file->modseq_cache + 1, file->modseq_cache,
		sizeof(file->modseq_cache) - sizeof(file->modseq_cache[0]));
	file->modseq_cache[0].offset = offset;
	file->modseq_cache[0].highest_modseq = modseq;
}

static void modseq_cache_hit(struct mail_transaction_log_file *file, unsigned int idx)
{
	if (idx > 0) {
		// The entry is saved before the shift overwrites it: a hit on C turns A B C into C A B,
		// leaving the least recently used entry last.
		struct modseq_cache tmp = file->modseq_cache[idx];
		memmove(file->modseq_cache + 1, file->modseq_cache,
			sizeof(file->modseq_cache[0]) * idx);
		file->modseq_cache[0] = tmp;
	}
}

// Walks records from *offset counting modseqs until stop() says so; -1 on damage.
template <typename Stop>
static int log_file_walk_modseq(struct mail_transaction_log_file *file, uoff_t *offset,
				uint64_t *modseq, uoff_t end_offset, Stop stop)
{
	struct mail_index *index = file->log->index;

	int ret = mail_transaction_log_file_map(file, *offset, end_offset);
	if (ret <= 0) {
		if (ret == 0) {
			mail_index_set_error(index, "%s: Transaction log corrupted, can't get modseq",
					     file->filepath);
		}
		return -1;
	}
	// Taken after mapping, which may have replaced the buffer.
	const unsigned char *data = static_cast<const unsigned char *>(file->buffer->data);
	uoff_t end = file->buffer_offset + file->buffer->used;
	while (!stop(*offset, *modseq)) {
		const unsigned char *pos = data + (*offset - file->buffer_offset);
		struct mail_transaction_header hdr;
		// A size of 0 stands for a header that does not fit, so the test below refuses both cases.
		uint32_t size = 0;
		if (end - *offset >= sizeof(hdr)) {
			memcpy(&hdr, pos, sizeof(hdr));
			size = mail_index_offset_to_uint32(hdr.size);
		}
		if (size < sizeof(hdr) || end - *offset < size) {
			mail_transaction_log_file_set_corrupted(file,
				"Transaction log corrupted unexpectedly");
			return -1;
		}
		if (mail_transaction_header_has_modseq(&hdr, pos + sizeof(hdr), *modseq))
			(*modseq)++;
		*offset += size;
	}
	return 0;
}

// TRUE with the position of a cached hit; otherwise the best cached place to count from.
template <typename Hit, typename Usable>
static bool modseq_cache_lookup(struct mail_transaction_log_file *file, Hit hit, Usable usable,
				uoff_t *offset_r, uint64_t *modseq_r)
{
	*offset_r = file->hdr.hdr_size;
	*modseq_r = file->hdr.initial_modseq;
	for (unsigned int i = 0; i < N_ELEMENTS(file->modseq_cache); i++) {
		const struct modseq_cache *c = &file->modseq_cache[i];
		if (c->offset == 0)
			break;
		if (hit(c)) {
			*offset_r = c->offset;
			*modseq_r = c->highest_modseq;
			// Comes after the results are copied, because c points into the array that is
			// reordered here.
			modseq_cache_hit(file, i);
			return true;
		}
		// The furthest usable entry gives the shortest walk: with entries at 500 and 900 and
		// offset 1200 wanted, counting starts at 900.
		if (usable(c) && c->offset > *offset_r) {
			*offset_r = c->offset;
			*modseq_r = c->highest_modseq;
		}
	}
	return false;
}

void mail_transaction_log_file_remember_sync_modseq(struct mail_transaction_log_file *file)
{
	uoff_t offset;
	uint64_t modseq;
	uoff_t sync_offset = file->sync_offset;

	// A position already cached just moves to the front, so it is not stored twice. No entry is
	// usable as a start, since nothing is walked here.
	if (!modseq_cache_lookup(file,
			[sync_offset](const struct modseq_cache *c) { return c->offset == sync_offset; },
			[](const struct modseq_cache *) { return false; }, &offset, &modseq))
		modseq_cache_add(file, sync_offset, file->sync_highest_modseq);
}

// Gives the modseq reached after the records before offset. From a cached pair of 500 and 7, two
// counting records before offset 900 give 9, which is then cached for 900.
int mail_transaction_log_file_get_highest_modseq_at(struct mail_transaction_log_file *file,
						    uoff_t offset, uint64_t *highest_modseq_r)
{
	i_assert(offset <= file->sync_offset);

	if (offset == file->sync_offset) {
		*highest_modseq_r = file->sync_highest_modseq;
		return 0;
	}

	uoff_t cur_offset;
	uint64_t cur_modseq;
	if (modseq_cache_lookup(file, [offset](const struct modseq_cache *c) { return c->offset == offset; },
				[offset](const struct modseq_cache *c) { return c->offset < offset; },
				&cur_offset, &cur_modseq)) {
		*highest_modseq_r = cur_modseq;
		return 0;
	}
	if (log_file_walk_modseq(file, &cur_offset, &cur_modseq, offset,
				 [offset](uoff_t o, uint64_t) { return o >= offset; }) < 0)
		return -1;
	modseq_cache_add(file, offset, cur_modseq);
	*highest_modseq_r = cur_modseq;
	return 0;
}

// The reverse lookup: finds an offset where the count stands at modseq, so that reading on from
// there meets the later changes.
int mail_transaction_log_file_get_modseq_next_offset(struct mail_transaction_log_file *file,
						     uint64_t modseq, uoff_t *next_offset_r)
{
	struct mail_index *index = file->log->index;

	if (modseq >= file->sync_highest_modseq) {
		*next_offset_r = file->sync_offset;
		return 0;
	}

	uoff_t cur_offset;
	uint64_t cur_modseq;
	if (modseq_cache_lookup(file,
				[modseq](const struct modseq_cache *c) { return c->highest_modseq == modseq; },
				[modseq](const struct modseq_cache *c) { return c->highest_modseq < modseq; },
				&cur_offset, &cur_modseq)) {
		*next_offset_r = cur_offset;
		return 0;
	}

	uoff_t end = file->sync_offset;
	// The walk stops at the record boundary where the count reaches modseq, or at the end of the
	// checked data.
	if (log_file_walk_modseq(file, &cur_offset, &cur_modseq, end,
				 [modseq, end](uoff_t o, uint64_t m) {
					 return m >= modseq || o >= end;
				 }) < 0)
		return -1;
	// The count can also start above the wanted value: with initial_modseq 50, asking for 30 stops
	// at once and fails here.
	if (cur_modseq != modseq) {
		mail_index_set_error(index,
			"%s: Transaction log changed unexpectedly, can't get modseq",
			file->filepath);
		return -1;
	}
	modseq_cache_add(file, cur_offset, cur_modseq);
	*next_offset_r = cur_offset;
	return 0;
}
