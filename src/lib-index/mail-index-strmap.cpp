// The string map file beside the index and its views: reading the blocks appended since the
// last read, appending new records under a lock after checking what others appended, and
// renumbering with a rewrite through a temporary file.
// Readers take no lock: a block's size is written last, so a zero size ends the readable data.
// Every count and string index read from the file is bounded before use; a damaged file is
// deleted ("Corrupted strmap index file: %s") and rebuilt by the next commit. System call
// failures set the index error "%s failed with strmap index file %s: %m".
#include "lib.h"
#include "crc32.h"
#include "file-dotlock.h"
#include "hash2.h"
#include "istream.h"
#include "nfs-workarounds.h"
#include "safe-mkstemp.h"
#include "str.h"
#include "mail-index-view-private.h"
#include "mail-index-strmap.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// First byte of the header. A file with another value here is unlinked without being reported as
// corrupted.
#define STRMAP_FILE_VERSION 1
// Version byte and three zero bytes, then the uid validity as little-endian at offset 4. The first
// block starts right after, at offset 8.
#define STRMAP_HEADER_SIZE 8
#define STRMAP_LOCK_TIMEOUT_SECS 10
#define STRMAP_DOTLOCK_STALE_TIMEOUT_SECS 30
// The size field holds the block size in four 7-bit groups.
#define STRMAP_MAX_BLOCK_SIZE ((1U << 28) - 1)
// Bytes of one record in an entry: its CRC-32 and its string index.
#define STRMAP_REC_DISK_SIZE 8

// One per index and suffix. Views share its descriptor and stream, but each view keeps its own
// read offset and seeks before reading a block.
struct mail_index_strmap {
	struct mail_index *index;
	char *path;

	int fd;
	struct istream *input;

	// At most one of the two locks is held, chosen by the index's lock method. Both are NULL while
	// nothing is being appended.
	struct file_lock *file_lock;
	struct dotlock *dotlock;
	struct dotlock_settings dotlock_settings;
};

struct mail_index_strmap_view {
	struct mail_index_strmap *strmap;
	struct mail_index_view *view;

	// Ordered by uid, then by ref_index; strmap_view_find_first_after() depends on it. recs_crc32
	// has the matching CRC at the same position, so the two arrays must grow and shrink together.
	ARRAY_TYPE(mail_index_strmap_rec) recs;
	// 0 for a record added as unique
	ARRAY(uint32_t) recs_crc32;
	// Holds copies of the records that have a nonzero CRC, so growth of recs cannot leave it with
	// stale pointers. A changed str_idx has to be put into both.
	struct hash2_table *hash;

	mail_index_strmap_key_cmp_t *key_compare;
	mail_index_strmap_rec_cmp_t *rec_compare;
	mail_index_strmap_remap_t *remap_cb;
	void *cb_context;

	// Where the next unread block starts. It moves past a block only once the whole block is dealt
	// with, and last_read_uid and total_ref_count move with it.
	uoff_t last_read_block_offset;
	uint32_t last_read_uid;
	// Position of the newest record in memory. It can be ahead of last_read_uid, since added
	// records are not in the file until the commit.
	uint32_t last_added_uid, last_ref_index;
	// records in the blocks read from or written to the file
	uint64_t total_ref_count;
	// One above the highest index in use or met in the file. Index 0 is never given out, so a
	// fresh view starts at 1.
	uint32_t next_str_idx;
	// records added as unique: indexes in use that the hash does not count
	unsigned int unique_count;
	// A message the file's writer saw expunged but this view still had. While it is nonzero and
	// the message stays in the view, syncs leave the open file unread.
	uint32_t lost_expunged_uid;

	// The records no longer follow the file. Commits stop appending, and a later sync reopens the
	// file and reads it from the start.
	bool desynced:1;
};

// A handle only: additions go straight into the view, which is why a rollback has to reset the
// whole view.
struct mail_index_strmap_view_sync {
	struct mail_index_strmap_view *view;
};

// One block of the file, read whole.
struct strmap_block {
	uoff_t offset, end_offset;
	const uint8_t *p, *end;
	// the uid of the entry last read; the first entry's delta counts from uid_base
	uint32_t uid, uid_base;
	bool first;
	// of the whole block, known before its first entry is used
	uint32_t last_uid;
	uint32_t highest_str_idx;
	uint64_t ref_count;
};

struct strmap_entry {
	uint32_t uid;
	// n is the number as stored, count the records it stands for: n 0 means one record, n 1 means
	// two, and from 2 on both are equal.
	uint32_t n, count;
	// Both point into the stream's buffer and are valid only while the block's data stays there.
	const uint8_t *crcs, *str_idxs;
};

static int strmap_set_syscall_error(struct mail_index_strmap *strmap, const char *function)
{
	// A full disk or quota only sets the flag and logs nothing; the caller still gets -1.
	if (errno == ENOSPC || errno == EDQUOT) {
		strmap->index->nodiskspace = true;
		return -1;
	}
	return mail_index_set_error(strmap->index, "%s failed with strmap index file %s: %m",
				    function, strmap->path);
}

// Put together byte by byte, so the pointer needs no alignment and the result is the same on any
// byte order.
static uint32_t strmap_le32(const uint8_t *p)
{
	return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
		((uint32_t)p[3] << 24);
}

static void strmap_put_le32(buffer_t *buf, uint32_t value)
{
	const uint8_t bytes[4] = {
		(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)
	};
	buffer_append(buf, bytes, sizeof(bytes));
}

static void strmap_put_num(buffer_t *buf, uint32_t num)
{
	uint8_t bytes[5], *p = bytes;
	mail_index_pack_num(&p, num);
	buffer_append(buf, bytes, (size_t)(p - bytes));
}

static uint32_t strmap_crc32(const char *str)
{
	uint32_t crc = crc32_str(str);
	// 0 marks a unique record, so a string whose real CRC is 0 uses 1 instead. Otherwise
	// strmap_view_append() would leave it out of the hash and later lookups would miss it.
	return crc == 0 ? 1 : crc;
}

static unsigned int strmap_hash_key(const void *key)
{
	return strmap_crc32(static_cast<const char *>(key));
}

// The hash narrows by CRC only; the owner's callback decides whether the string itself is equal,
// so colliding strings keep separate indexes.
static bool strmap_hash_cmp(const void *key, const void *value, void *context)
{
	struct mail_index_strmap_view *view = static_cast<struct mail_index_strmap_view *>(context);
	return view->key_compare(static_cast<const char *>(key),
				 static_cast<const struct mail_index_strmap_rec *>(value),
				 view->cb_context);
}

/* The map */

struct mail_index_strmap *mail_index_strmap_init(struct mail_index *index, const char *suffix)
{
	struct mail_index_strmap *strmap = i_new(struct mail_index_strmap, 1);
	strmap->index = index;
	strmap->path = i_strconcat(index->filepath, suffix, NULL);
	strmap->fd = -1;
	strmap->dotlock_settings.timeout = STRMAP_LOCK_TIMEOUT_SECS;
	strmap->dotlock_settings.stale_timeout = STRMAP_DOTLOCK_STALE_TIMEOUT_SECS;
	strmap->dotlock_settings.use_excl_lock = index->use_excl_dotlocks;
	strmap->dotlock_settings.nfs_flush = index->nfs_flush;
	return strmap;
}

static void strmap_unlock(struct mail_index_strmap *strmap)
{
	if (strmap->file_lock != NULL)
		file_unlock(&strmap->file_lock);
	if (strmap->dotlock != NULL)
		(void)file_dotlock_delete(&strmap->dotlock);
}

static void strmap_close(struct mail_index_strmap *strmap)
{
	// The lock goes first because releasing a file lock needs the descriptor still open.
	strmap_unlock(strmap);
	if (strmap->input != NULL)
		i_stream_destroy(&strmap->input);
	if (strmap->fd != -1) {
		if (close(strmap->fd) < 0)
			(void)strmap_set_syscall_error(strmap, "close()");
		strmap->fd = -1;
	}
}

static void strmap_set_fd(struct mail_index_strmap *strmap, int fd)
{
	strmap->fd = fd;
	// The stream does not own the descriptor; strmap_close() destroys the stream and then closes
	// the descriptor itself.
	strmap->input = i_stream_create_fd(fd, 0, false);
}

void mail_index_strmap_deinit(struct mail_index_strmap **_strmap)
{
	struct mail_index_strmap *strmap = *_strmap;

	*_strmap = NULL;
	strmap_close(strmap);
	i_free(strmap->path);
	i_free(strmap);
}

static void strmap_unlink(struct mail_index_strmap *strmap)
{
	// A file already gone is fine, as another process may have deleted it first.
	if (unlink(strmap->path) < 0 && errno != ENOENT)
		(void)strmap_set_syscall_error(strmap, "unlink()");
}

// TRUE when the path no longer names the open file.
static bool strmap_is_replaced(struct mail_index_strmap *strmap)
{
	struct stat st1, st2;

	if (fstat(strmap->fd, &st1) < 0) {
		// ESTALE is how NFS reports that the open file was removed on the server, so it counts as
		// replaced and not as an error.
		if (errno != ESTALE)
			(void)strmap_set_syscall_error(strmap, "fstat()");
		return true;
	}
	// Without the flush, stat() could answer from the client's cache and still describe the old
	// file.
	if (strmap->index->nfs_flush)
		nfs_flush_file_handle_cache(strmap->path);
	if (stat(strmap->path, &st2) < 0) {
		if (errno != ENOENT)
			(void)strmap_set_syscall_error(strmap, "stat()");
		return true;
	}
	// The open descriptor keeps the old inode in use, so a file renamed over the path must show a
	// different number.
	return st1.st_ino != st2.st_ino || st1.st_dev != st2.st_dev;
}

/* Reading */

// 1 with size bytes at the stream's offset, 0 when the file ends first, -1 on a read error.
static int strmap_read_bytes(struct istream *input, size_t size, const uint8_t **data_r)
{
	// The stream returns 1 once more than the given threshold is buffered, hence size - 1; size
	// must be at least 1.
	size_t avail;
	int ret;

	while ((ret = i_stream_read_data(input, data_r, &avail, size - 1)) == 0) ;
	if (ret > 0)
		return 1;
	// The stream reports end of file and a failure alike as negative; only stream_errno tells them
	// apart.
	return input->stream_errno != 0 ? -1 : 0;
}

static void strmap_view_leave_zero_rec(struct mail_index_strmap_view *view)
{
	// Adding a zeroed record and removing it again leaves zeros just past the last one, so a
	// reader of the array can stop at uid 0. Appending overwrites that slot, so this is repeated
	// after each sync step.
	unsigned int count = array_count(&view->recs);
	(void)array_append_space(&view->recs);
	array_delete(&view->recs, count, 1);
}

static void strmap_view_reset(struct mail_index_strmap_view *view)
{
	// A NULL map tells the owner that all string indexes it holds are void. It is called before
	// the arrays are emptied.
	if (view->remap_cb != NULL)
		view->remap_cb(NULL, 0, 0, view->cb_context);
	array_clear(&view->recs);
	array_clear(&view->recs_crc32);
	hash2_clear(view->hash);
	view->last_added_uid = 0;
	view->last_ref_index = 0;
	view->last_read_uid = 0;
	view->total_ref_count = 0;
	// The next read starts again at the first block, with last_read_uid 0 giving it uid base 1.
	view->last_read_block_offset = STRMAP_HEADER_SIZE;
	view->next_str_idx = 1;
	view->unique_count = 0;
	view->lost_expunged_uid = 0;
	view->desynced = false;
	strmap_view_leave_zero_rec(view);
}

void mail_index_strmap_view_set_corrupted(struct mail_index_strmap_view *view, const char *reason)
{
	struct mail_index_strmap *strmap = view->strmap;

	if (reason == NULL) {
		(void)mail_index_set_error(strmap->index, "Corrupted strmap index file: %s",
					   strmap->path);
	} else {
		(void)mail_index_set_error(strmap->index, "Corrupted strmap index file %s: %s",
					   strmap->path, reason);
	}
	// After this there is no descriptor and the view is empty and not desynced, so the next commit
	// with records takes the path that writes a new file. The stream is gone too, so callers must
	// not touch block data again.
	strmap_unlink(strmap);
	strmap_close(strmap);
	strmap_view_reset(view);
}

// Opens the file and checks its header: 1 open (the view reset), 0 no usable file, -1 failure.
static int strmap_view_open_file(struct mail_index_strmap_view *view)
{
	struct mail_index_strmap *strmap = view->strmap;
	const uint8_t *data;

	if (strmap->index->nfs_flush)
		nfs_flush_file_handle_cache(strmap->path);
	// Opened for writing as well, because commits lock and append through this same descriptor.
	int fd = open(strmap->path, O_RDWR);
	if (fd == -1) {
		if (errno == ENOENT)
			return 0;
		return strmap_set_syscall_error(strmap, "open()");
	}
	strmap_set_fd(strmap, fd);

	int ret = strmap_read_bytes(strmap->input, STRMAP_HEADER_SIZE, &data);
	if (ret < 0) {
		// The error text uses %m, so the stream's own error has to be put into errno first.
		errno = strmap->input->stream_errno;
		(void)strmap_set_syscall_error(strmap, "read()");
		strmap_close(strmap);
		return -1;
	}
	// The file is shorter than its header.
	if (ret == 0) {
		mail_index_strmap_view_set_corrupted(view, NULL);
		return 0;
	}
	// With another uid validity the same uid numbers name different messages, so none of the
	// records could be used.
	if (data[0] != STRMAP_FILE_VERSION ||
	    strmap_le32(data + 4) != mail_index_get_header(view->view)->uid_validity) {
		// written for another format or mailbox: obsolete, not damaged
		strmap_unlink(strmap);
		strmap_close(strmap);
		return 0;
	}
	// Done only once the header is accepted. All blocks are now read from the start, so records
	// kept from the earlier file would block or clash with the new ones.
	strmap_view_reset(view);
	return 1;
}

static int strmap_block_next_entry(struct strmap_block *block, struct strmap_entry *entry_r);

// Checks every entry of the block and its string indexes against the records read so far with
// it: 0, or -1 with the reason (NULL: the generic one).
static int strmap_view_scan_block(struct mail_index_strmap_view *view,
				  struct strmap_block *block, const char **reason_r)
{
	// Runs on a copy, so the block itself still stands at its first entry when the records are
	// read afterwards. Only the totals are stored in the original.
	struct strmap_block scan = *block;
	struct strmap_entry entry;
	int ret;

	*reason_r = NULL;
	while ((ret = strmap_block_next_entry(&scan, &entry)) > 0) {
		block->ref_count += entry.count;
		for (uint32_t i = 0; i < entry.count; i++) {
			uint32_t str_idx = strmap_le32(entry.str_idxs + i * 4);
			if (str_idx == 0)
				return -1;
			block->highest_str_idx = I_MAX(block->highest_str_idx, str_idx);
		}
	}
	if (ret < 0)
		return -1;
	block->last_uid = scan.uid;
	// Each record brings in at most one new string, so no index can exceed the number of records.
	// With 10 records read before and 3 in this block, 13 passes and 14 is damage. This also
	// bounds the map that strmap_view_renumber() allocates from next_str_idx.
	uint64_t max = view->total_ref_count + block->ref_count;
	if (block->highest_str_idx > max) {
		*reason_r = t_strdup_printf("String indexes too high (highest=%u max=%u)",
					    block->highest_str_idx, (unsigned int)max);
		return -1;
	}
	return 0;
}

// Reads the block at offset whole and checks it: 1 read, 0 no block there, -1 read error
// (logged), -2 damaged (*reason_r as for mail_index_strmap_view_set_corrupted()).
static int strmap_read_block(struct mail_index_strmap_view *view, uoff_t offset,
			     uint32_t uid_base, struct strmap_block *block_r,
			     const char **reason_r)
{
	struct istream *input = view->strmap->input;
	const uint8_t *data;
	int ret;

	// The scan adds to ref_count and highest_str_idx, so both have to start from zero.
	memset(block_r, 0, sizeof(*block_r));
	i_stream_seek(input, offset);
	ret = strmap_read_bytes(input, 4, &data);
	if (ret > 0) {
		uint32_t encoded;
		memcpy(&encoded, data, sizeof(encoded));
		// The size is stored multiplied by 4, as strmap_view_build_block() does: a 10-byte block
		// is encoded as 40 and shifted back to 10.
		uint32_t size = mail_index_offset_to_uint32(encoded) >> 2;
		// Also the normal end of the data: a writer puts a zero here before it writes the block's
		// contents.
		if (size < 4)
			return 0;
		block_r->offset = offset;
		block_r->end_offset = offset + 4 + size;
		// The stream has not advanced, so this asks for the size field again together with the
		// contents. The data pointer is replaced, as the buffer may have moved.
		ret = strmap_read_bytes(input, 4 + (size_t)size, &data);
		// The size is written last, so a size with its contents missing means damage, not a write
		// in progress.
		if (ret == 0) {
			*reason_r = NULL;
			return -2;
		}
		if (ret > 0) {
			block_r->p = data + 4;
			block_r->end = data + 4 + size;
			block_r->uid_base = uid_base;
			block_r->first = true;
			return strmap_view_scan_block(view, block_r, reason_r) < 0 ? -2 : 1;
		}
	}
	// Only the first read can get here with 0: the file ends where the next block would start.
	if (ret == 0)
		return 0;
	errno = input->stream_errno;
	(void)strmap_set_syscall_error(view->strmap, "read()");
	return -1;
}

// 1 with the next entry, 0 at the block's end, -1 when the entry is damaged.
static int strmap_block_next_entry(struct strmap_block *block, struct strmap_entry *entry_r)
{
	uint32_t delta, n;

	if (block->p == block->end)
		return 0;
	if (mail_index_unpack_num(&block->p, block->end, &delta) < 0 ||
	    mail_index_unpack_num(&block->p, block->end, &n) < 0)
		return -1;

	uint64_t uid;
	if (block->first) {
		// uid_base is the lowest uid the block may hold, so a first delta of 0 is valid. After
		// last_read_uid 40 the base is 41: deltas 0 and 3 give uids 41 and 44.
		uid = (uint64_t)block->uid_base + delta;
		block->first = false;
	} else {
		// entries never repeat a uid
		if (delta == 0)
			return -1;
		uid = (uint64_t)block->uid + delta;
	}
	// The sum is made in 64 bits, so a huge delta is caught here instead of wrapping round to a
	// small uid.
	if (uid == 0 || uid >= (uint32_t)-1)
		return -1;

	uint64_t count = n < 2 ? (uint64_t)n + 1 : n;
	// Checked against the bytes left before the pointers are set, which also guarantees that count
	// fits in 32 bits.
	if (count * STRMAP_REC_DISK_SIZE > (uint64_t)(block->end - block->p))
		return -1;
	entry_r->uid = block->uid = (uint32_t)uid;
	entry_r->n = n;
	entry_r->count = (uint32_t)count;
	// All CRCs come first, then all string indexes. For two records the CRCs are at 0 and 4, the
	// indexes at 8 and 12, and the next entry starts at 16.
	entry_r->crcs = block->p;
	entry_r->str_idxs = block->p + count * 4;
	block->p += count * STRMAP_REC_DISK_SIZE;
	return 1;
}

// The stored form implies the reference indexes: n 0 gives 0, n 1 gives 0 and 1, n 2 gives 0 and
// 2, n 3 gives 0, 2 and 3. A message's records must have one of these shapes to read back as they
// were added.
static uint32_t strmap_entry_ref_index(const struct strmap_entry *entry, uint32_t i)
{
	if (i == 0)
		return 0;
	return entry->n == 1 ? 1 : i + 1;
}

static void strmap_entry_get_rec(const struct strmap_entry *entry, uint32_t i,
				 struct mail_index_strmap_rec *rec_r, uint32_t *crc32_r)
{
	rec_r->uid = entry->uid;
	rec_r->ref_index = strmap_entry_ref_index(entry, i);
	rec_r->str_idx = strmap_le32(entry->str_idxs + i * 4);
	*crc32_r = strmap_le32(entry->crcs + i * 4);
}

static void strmap_view_append(struct mail_index_strmap_view *view,
			       const struct mail_index_strmap_rec *rec, uint32_t crc32)
{
	// Unique records stay out of the hash, so no lookup or conflict check finds them; they are
	// only counted.
	if (crc32 != 0) {
		struct mail_index_strmap_rec *hrec = static_cast<struct mail_index_strmap_rec *>(
			hash2_insert_hash(view->hash, crc32));
		*hrec = *rec;
	} else {
		view->unique_count++;
	}
	array_append(&view->recs, rec, 1);
	array_append(&view->recs_crc32, &crc32, 1);
	// strmap_view_check_order() and the skipping of known entries rely on these two following each
	// append.
	view->last_added_uid = rec->uid;
	view->last_ref_index = rec->ref_index;
}

// FALSE when the record's string already has another index in the view: the file was written
// by a process that saw a message expunged that this view still has (*lost_uid_r).
static bool strmap_view_check_conflict(struct mail_index_strmap_view *view,
				       const struct mail_index_strmap_rec *rec, uint32_t crc32,
				       uint32_t *lost_uid_r)
{
	struct hash2_iter iter;
	struct mail_index_strmap_rec *hrec;
	uint32_t seq;

	memset(&iter, 0, sizeof(iter));
	while ((hrec = static_cast<struct mail_index_strmap_rec *>(
			hash2_iterate(view->hash, crc32, &iter))) != NULL) {
		// The same index means the file and the view agree, so the strings need no comparing.
		if (hrec->str_idx == rec->str_idx)
			continue;
		// The older message has left the view, so its string cannot be compared any more. The
		// entry is dropped from the hash, while its record stays in recs until the next
		// renumbering.
		if (!mail_index_lookup_seq(view->view, hrec->uid, &seq)) {
			hash2_remove_iter(view->hash, &iter);
			continue;
		}
		// Equal strings under two indexes are a conflict. An expunged message is taken as one
		// without comparing.
		if (mail_index_is_expunged(view->view, seq) ||
		    view->rec_compare(rec, hrec, view->cb_context) != 0) {
			*lost_uid_r = hrec->uid;
			return false;
		}
	}
	return true;
}

// Adds the block's records of the view's messages. 1 read, 0 a message of the view that the
// file no longer has or a conflicting string (*lost_uid_r when it was expunged), -1 damaged.
static int strmap_view_read_block_recs(struct mail_index_strmap_view *view,
				       struct strmap_block *block, bool *ahead_r,
				       uint32_t *lost_uid_r)
{
	struct strmap_entry entry;
	uint32_t seq, seq2, uid = 0;
	uint32_t messages_count = mail_index_view_get_messages_count(view->view);
	uint32_t next_uid = mail_index_get_header(view->view)->next_uid;
	int ret;

	// Starts at the view's first message the block can cover. With none, seq lies past the end and
	// every entry below is passed over.
	if (!mail_index_lookup_seq_range(view->view, block->uid_base, (uint32_t)-1, &seq, &seq2))
		seq = messages_count + 1;
	while ((ret = strmap_block_next_entry(block, &entry)) > 0) {
		if (seq <= messages_count)
			mail_index_lookup_uid(view->view, seq, &uid);
		if (seq <= messages_count && uid < entry.uid) {
			// the writer saw the view's message expunged
			(void)mail_index_refresh(view->strmap->index);
			// The file should cover every message up to its last entry. A gap is explained only by
			// an expunge, which the refresh makes visible; without one the file is damaged.
			if (mail_index_is_expunged(view->view, seq)) {
				*lost_uid_r = uid;
				return 0;
			}
			return -1;
		}
		if (seq > messages_count || uid > entry.uid) {
			// The entry's message is not in the view: either already expunged here, or so new that
			// the view does not know it yet. Only the second case needs the block again later.
			if (entry.uid >= next_uid)
				*ahead_r = true;
			continue;
		}
		seq++;
		// A block that reached beyond the view is read again by a later sync, so its records up to
		// here are already present.
		if (entry.uid <= view->last_added_uid)
			continue;

		for (uint32_t i = 0; i < entry.count; i++) {
			struct mail_index_strmap_rec rec;
			uint32_t crc32;
			strmap_entry_get_rec(&entry, i, &rec, &crc32);
			if (crc32 != 0 && !strmap_view_check_conflict(view, &rec, crc32, lost_uid_r))
				return 0;
			strmap_view_append(view, &rec, crc32);
		}
	}
	return ret < 0 ? -1 : 1;
}

static void strmap_view_read_blocks(struct mail_index_strmap_view *view)
{
	struct strmap_block block;
	const char *reason;
	int ret;

	for (;;) {
		// Every message the view knows is covered: with next_uid 101 and last_read_uid 100 there
		// is nothing left to look for.
		if (view->last_read_uid + 1 >= mail_index_get_header(view->view)->next_uid)
			break;
		ret = strmap_read_block(view, view->last_read_block_offset,
					view->last_read_uid + 1, &block, &reason);
		if (ret == 0)
			break;
		if (ret == -2) {
			mail_index_strmap_view_set_corrupted(view, reason);
			break;
		}
		// The records read so far are kept; the flag makes the next sync start over with a newly
		// opened file.
		if (ret < 0) {
			view->desynced = true;
			break;
		}

		bool ahead = false;
		uint32_t lost_uid = 0;
		ret = strmap_view_read_block_recs(view, &block, &ahead, &lost_uid);
		// indexes met are taken, whether or not this view keeps their records
		if (block.highest_str_idx >= view->next_str_idx)
			view->next_str_idx = block.highest_str_idx + 1;
		if (ret < 0) {
			mail_index_strmap_view_set_corrupted(view, NULL);
			break;
		}
		if (ret == 0) {
			view->lost_expunged_uid = lost_uid;
			view->desynced = true;
			break;
		}
		// The offset stays before this block, so that a later sync, with a newer view, picks up
		// the messages skipped now.
		if (ahead)
			break;
		view->last_read_block_offset = block.end_offset;
		view->last_read_uid = block.last_uid;
		// Counts skipped records too, since the limit on string indexes is about the whole file.
		view->total_ref_count += block.ref_count;
	}
}

struct mail_index_strmap_view *
mail_index_strmap_view_open(struct mail_index_strmap *strmap, struct mail_index_view *idx_view,
			    mail_index_strmap_key_cmp_t *key_compare_cb,
			    mail_index_strmap_rec_cmp_t *rec_compare_cb,
			    mail_index_strmap_remap_t *remap_cb, void *context,
			    const ARRAY_TYPE(mail_index_strmap_rec) **recs_r,
			    const struct hash2_table **hash_r)
{
	// Nothing is read here; the first sync loads the file. The array and hash handed out stay the
	// same objects until the view is closed, as a reset only empties them.
	struct mail_index_strmap_view *view = i_new(struct mail_index_strmap_view, 1);

	view->strmap = strmap;
	view->view = idx_view;
	view->key_compare = key_compare_cb;
	view->rec_compare = rec_compare_cb;
	view->remap_cb = remap_cb;
	view->cb_context = context;
	view->next_str_idx = 1;
	view->last_read_block_offset = STRMAP_HEADER_SIZE;
	array_create(&view->recs, default_pool, 64);
	array_create(&view->recs_crc32, default_pool, 64);
	view->hash = hash2_create(0, sizeof(struct mail_index_strmap_rec), strmap_hash_key,
				  strmap_hash_cmp, view);
	strmap_view_leave_zero_rec(view);
	*recs_r = &view->recs;
	*hash_r = view->hash;
	return view;
}

void mail_index_strmap_view_close(struct mail_index_strmap_view **_view)
{
	struct mail_index_strmap_view *view = *_view;

	*_view = NULL;
	array_free(&view->recs);
	array_free(&view->recs_crc32);
	hash2_destroy(&view->hash);
	i_free(view);
}

uint32_t mail_index_strmap_view_get_highest_idx(struct mail_index_strmap_view *view)
{
	return view->next_str_idx - 1;
}

static void strmap_view_sync_file(struct mail_index_strmap_view *view)
{
	struct mail_index_strmap *strmap = view->strmap;

	if (strmap->fd != -1 && !strmap_is_replaced(strmap)) {
		if (view->lost_expunged_uid != 0) {
			uint32_t seq;
			// Reading again would only meet the same conflict, so the file is left alone until the
			// view drops the message. After that the code falls through to a full reopen.
			if (mail_index_lookup_seq(view->view, view->lost_expunged_uid, &seq))
				return;
		} else if (!view->desynced) {
			// Drops what the stream has buffered, so that bytes appended by other processes are
			// seen.
			i_stream_sync(strmap->input);
			strmap_view_read_blocks(view);
			return;
		}
	}
	strmap_close(strmap);
	if (strmap_view_open_file(view) > 0)
		strmap_view_read_blocks(view);
}

struct mail_index_strmap_view_sync *
mail_index_strmap_view_sync_init(struct mail_index_strmap_view *view, uint32_t *last_uid_r)
{
	struct mail_index_strmap_view_sync *sync = i_new(struct mail_index_strmap_view_sync, 1);

	sync->view = view;
	if (!MAIL_INDEX_IS_IN_MEMORY(view->strmap->index)) T_BEGIN {
		strmap_view_sync_file(view);
	} T_END;
	strmap_view_leave_zero_rec(view);
	*last_uid_r = view->last_added_uid;
	return sync;
}

// Positions must strictly increase: after uid 7 with ref_index 2, both 7/3 and 8/0 are accepted,
// while 7/2 again or 6/0 asserts.
static void strmap_view_check_order(struct mail_index_strmap_view *view, uint32_t uid,
				    uint32_t ref_index)
{
	i_assert(uid > view->last_added_uid ||
		 (uid == view->last_added_uid && ref_index > view->last_ref_index));
}

void mail_index_strmap_view_sync_add(struct mail_index_strmap_view_sync *sync, uint32_t uid,
				     uint32_t ref_index, const char *key)
{
	struct mail_index_strmap_view *view = sync->view;
	struct mail_index_strmap_rec rec;

	strmap_view_check_order(view, uid, ref_index);
	// A known string reuses its index, and only a new one takes the next number. The record exists
	// in memory only until the commit writes it.
	const struct mail_index_strmap_rec *found =
		static_cast<const struct mail_index_strmap_rec *>(hash2_lookup(view->hash, key));
	rec.uid = uid;
	rec.ref_index = ref_index;
	rec.str_idx = found != NULL ? found->str_idx : view->next_str_idx++;
	strmap_view_append(view, &rec, strmap_crc32(key));
}

void mail_index_strmap_view_sync_add_unique(struct mail_index_strmap_view_sync *sync,
					    uint32_t uid, uint32_t ref_index)
{
	struct mail_index_strmap_view *view = sync->view;
	struct mail_index_strmap_rec rec;

	strmap_view_check_order(view, uid, ref_index);
	rec.uid = uid;
	rec.ref_index = ref_index;
	// Takes a fresh index without any lookup, even if an equal string is known; the CRC of 0 below
	// marks it as unique on disk as well.
	rec.str_idx = view->next_str_idx++;
	strmap_view_append(view, &rec, 0);
}

/* Writing */

// Appends a block of the records from position *idx on to buf, with the size filled in; stops
// before an entry that would make the block too large for its size field. FALSE when not even
// the first entry fits.
static bool strmap_view_build_block(struct mail_index_strmap_view *view, unsigned int *idx,
				    uint32_t uid_base, buffer_t *buf)
{
	const struct mail_index_strmap_rec *recs;
	const uint32_t *crcs = array_get(&view->recs_crc32, NULL);
	unsigned int i = *idx, count;
	// buf may already hold earlier blocks, so sizes and truncation are relative to this position.
	size_t start = buf->used;

	recs = array_get(&view->recs, &count);
	strmap_put_le32(buf, 0);
	while (i < count) {
		// All records of one uid go into a single entry, because the reader rejects a repeated
		// uid.
		unsigned int end = i + 1;
		while (end < count && recs[end].uid == recs[i].uid)
			end++;
		uint32_t n = end - i;
		// Maps the record count to its stored form: one record becomes 0, two with ref_index 0 and
		// 1 become 1, and two with 0 and 2 stay 2. strmap_entry_ref_index() reverses this.
		if (n == 2 && recs[i + 1].ref_index == 1)
			n = 1;
		else if (n == 1)
			n = 0;
		size_t entry_start = buf->used;
		strmap_put_num(buf, recs[i].uid - uid_base);
		strmap_put_num(buf, n);
		for (unsigned int j = i; j < end; j++)
			strmap_put_le32(buf, crcs[j]);
		for (unsigned int j = i; j < end; j++)
			strmap_put_le32(buf, recs[j].str_idx);
		// The four bytes of the size field do not count. The whole entry is taken back, so a
		// message is never split; it starts the next block instead.
		if (buf->used - start - 4 > STRMAP_MAX_BLOCK_SIZE) {
			buffer_set_used_size(buf, entry_start);
			break;
		}
		uid_base = recs[i].uid;
		i = end;
	}
	if (i == *idx) {
		buffer_set_used_size(buf, start);
		return false;
	}
	// Multiplied by 4 to match the shift in strmap_read_block(). The largest block, 2^28 - 1
	// bytes, still stays below 2^30 here.
	uint32_t size = mail_index_uint32_to_offset((uint32_t)(buf->used - start - 4) * 4);
	buffer_write(buf, start, &size, sizeof(size));
	*idx = i;
	return true;
}

static int strmap_pwrite(struct mail_index_strmap *strmap, int fd, const char *path,
			 const void *data, size_t size, uoff_t offset)
{
	const uint8_t *p = static_cast<const uint8_t *>(data);

	// A short write continues where it stopped: if 60 of 100 bytes were written, the next call
	// gets 40 bytes at offset + 60.
	while (size > 0) {
		ssize_t ret = mail_index_io.pwrite(fd, p, size, (off_t)offset);
		if (ret <= 0) {
			// A write of zero bytes sets no errno, so it is treated as a full disk.
			if (ret == 0)
				errno = ENOSPC;
			if (errno == ENOSPC || errno == EDQUOT)
				strmap->index->nodiskspace = true;
			else
				(void)mail_index_set_error(strmap->index, "write(%s) failed: %m",
							   path);
			return -1;
		}
		p += ret;
		size -= (size_t)ret;
		offset += (uoff_t)ret;
	}
	return 0;
}

// Writes the records from position idx on as blocks at the view's last read offset, each
// readable only once its size is in place.
static int strmap_view_append_blocks(struct mail_index_strmap_view *view, unsigned int idx)
{
	struct mail_index_strmap *strmap = view->strmap;
	// Taken from the data stack and released by the frame in mail_index_strmap_view_sync_commit().
	buffer_t *buf = buffer_create_dynamic(pool_datastack_create(), 1024);
	const uint8_t zero_size[4] = { 0, 0, 0, 0 };

	while (idx < array_count(&view->recs)) {
		unsigned int start_idx = idx;
		buffer_set_used_size(buf, 0);
		if (!strmap_view_build_block(view, &idx, view->last_read_uid + 1, buf)) {
			(void)mail_index_set_error(strmap->index,
				"Strmap index file %s: a message has too many references",
				strmap->path);
			return -1;
		}
		uoff_t offset = view->last_read_block_offset;
		// The order matters: zero size, contents, then the real size. The zero hides leftovers of
		// an interrupted append at this offset while the contents are being written.
		if (strmap_pwrite(strmap, strmap->fd, strmap->path, zero_size, sizeof(zero_size),
				  offset) < 0 ||
		    strmap_pwrite(strmap, strmap->fd, strmap->path, CONST_PTR_OFFSET(buf->data, 4),
				  buf->used - 4, offset + 4) < 0 ||
		    strmap_pwrite(strmap, strmap->fd, strmap->path, buf->data, 4, offset) < 0)
			return -1;
		// Our own block counts as read, so the next one continues after it with the right uid base
		// and the next sync does not load it again.
		view->last_read_block_offset = offset + buf->used;
		view->last_read_uid = array_idx(&view->recs, idx - 1)->uid;
		view->total_ref_count += idx - start_idx;
	}
	return 0;
}

// Replaces the file with one holding all of the view's records, and keeps the new file open.
static int strmap_view_recreate(struct mail_index_strmap_view *view)
{
	struct mail_index_strmap *strmap = view->strmap;
	struct mail_index *index = strmap->index;

	// Without records no file is needed; a later commit that has some creates it.
	if (array_count(&view->recs) == 0) {
		strmap_unlink(strmap);
		strmap_close(strmap);
		return 0;
	}

	string_t *path = t_str_new(256);
	str_append(path, strmap->path);
	// Created with the index's mode and group, so that the processes sharing the index can open it
	// too.
	int fd = safe_mkstemp_hostpid(path, index->mode, (uid_t)-1, index->gid);
	if (fd == -1) {
		return mail_index_set_error(index, "safe_mkstemp_hostpid(%s) failed: %m",
					    str_c(path));
	}

	buffer_t *buf = buffer_create_dynamic(pool_datastack_create(),
					      1024 + (size_t)array_count(&view->recs) * 12);
	const uint8_t version[4] = { STRMAP_FILE_VERSION, 0, 0, 0 };
	buffer_append(buf, version, sizeof(version));
	strmap_put_le32(buf, mail_index_get_header(view->view)->uid_validity);
	unsigned int idx = 0;
	// Has to equal what a reader uses, last_read_uid + 1: 1 for the first block, then one above
	// the last uid of the block before.
	uint32_t uid_base = 1;
	bool fits = true;
	while (fits && idx < array_count(&view->recs)) {
		fits = strmap_view_build_block(view, &idx, uid_base, buf);
		if (fits)
			uid_base = array_idx(&view->recs, idx - 1)->uid + 1;
	}
	// Everything is written to the temporary file before the rename, so other processes open
	// either the old file or the complete new one.
	int ret = 0;
	if (!fits) {
		ret = mail_index_set_error(index,
			"Strmap index file %s: a message has too many references", strmap->path);
	} else if (strmap_pwrite(strmap, fd, str_c(path), buf->data, buf->used, 0) < 0) {
		ret = -1;
	} else if (mail_index_io.rename(str_c(path), strmap->path) < 0) {
		ret = mail_index_set_error(index, "rename(%s, %s) failed: %m", str_c(path),
					   strmap->path);
	}
	// Only the temporary file is removed; the old file and its descriptor stay in use.
	if (ret < 0) {
		if (close(fd) < 0)
			(void)mail_index_set_error(index, "close(%s) failed: %m", str_c(path));
		if (unlink(str_c(path)) < 0 && errno != ENOENT)
			(void)mail_index_set_error(index, "unlink(%s) failed: %m", str_c(path));
		return -1;
	}
	// The new file takes the place of the open one, and other processes notice the changed inode
	// in strmap_is_replaced(). The fields below state that the file now holds exactly the view's
	// records.
	strmap_close(strmap);
	strmap_set_fd(strmap, fd);
	view->total_ref_count = array_count(&view->recs);
	view->last_read_uid = view->last_added_uid;
	view->last_read_block_offset = buf->used;
	view->lost_expunged_uid = 0;
	view->desynced = false;
	return 0;
}

// Drops the records of messages no longer in the view and numbers the kept strings from 1.
static void strmap_view_renumber(struct mail_index_strmap_view *view)
{
	unsigned int count;
	struct mail_index_strmap_rec *recs = array_get_modifiable(&view->recs, &count);
	uint32_t *crcs = array_get_modifiable(&view->recs_crc32, NULL);
	uint32_t old_count = view->next_str_idx, new_next = 1, cur_uid = 0, seq;
	// Starts zeroed, with 0 meaning the string has no new number. Kept records with indexes 5, 9
	// and 5 become 1, 2 and 1, and new_next ends at 3.
	uint32_t *idx_map = i_new(uint32_t, old_count);
	unsigned int dest = 0;
	bool keep = false;

	for (unsigned int i = 0; i < count; i++) {
		// Records of one message are adjacent, so one lookup per message is enough.
		if (recs[i].uid != cur_uid) {
			cur_uid = recs[i].uid;
			keep = mail_index_lookup_seq(view->view, cur_uid, &seq);
		}
		if (!keep)
			continue;
		i_assert(recs[i].str_idx < old_count);
		if (idx_map[recs[i].str_idx] == 0)
			idx_map[recs[i].str_idx] = new_next++;
		// dest never passes i, so compacting in place overwrites only records already handled.
		recs[dest] = recs[i];
		recs[dest].str_idx = idx_map[recs[i].str_idx];
		crcs[dest] = crcs[i];
		dest++;
	}
	array_delete(&view->recs, dest, count - dest);
	array_delete(&view->recs_crc32, dest, count - dest);
	// The owner converts its own indexes with the map, where 0 marks a dropped string. The map is
	// freed right after the call.
	if (view->remap_cb != NULL)
		view->remap_cb(idx_map, old_count, new_next, view->cb_context);
	i_free(idx_map);

	// The hash held copies with the old numbers, and of dropped messages, so it is filled again
	// from the compacted arrays.
	hash2_clear(view->hash);
	view->unique_count = 0;
	for (unsigned int i = 0; i < dest; i++) {
		if (crcs[i] == 0) {
			view->unique_count++;
		} else {
			*static_cast<struct mail_index_strmap_rec *>(
				hash2_insert_hash(view->hash, crcs[i])) = recs[i];
		}
	}
	view->next_str_idx = new_next;
}

static int strmap_lock(struct mail_index_strmap *strmap)
{
	int ret;

	if (strmap->index->lock_method == FILE_LOCK_METHOD_DOTLOCK) {
		ret = file_dotlock_create(&strmap->dotlock_settings, strmap->path,
					  (enum dotlock_create_flags)0, &strmap->dotlock);
		// 0 means the lock was not obtained within the timeout, which fails the commit just as an
		// error does.
		if (ret <= 0) {
			(void)strmap_set_syscall_error(strmap, "file_dotlock_create()");
			return -1;
		}
	} else {
		ret = mail_index_lock_fd(strmap->index, strmap->path, strmap->fd, F_WRLCK,
					 STRMAP_LOCK_TIMEOUT_SECS, &strmap->file_lock);
		if (ret <= 0) {
			(void)strmap_set_syscall_error(strmap, "file_wait_lock()");
			return -1;
		}
	}
	return 0;
}

// The position of the first record with a uid above uid.
static unsigned int strmap_view_find_first_after(struct mail_index_strmap_view *view,
						 uint32_t uid)
{
	// Binary search over the uid order: for uids 3, 3, 5 and uid 3 the result is 2. It returns the
	// record count when nothing is newer.
	unsigned int count;
	const struct mail_index_strmap_rec *recs = array_get(&view->recs, &count);
	unsigned int left = 0, right = count;

	while (left < right) {
		unsigned int mid = left + (right - left) / 2;
		if (recs[mid].uid <= uid)
			left = mid + 1;
		else
			right = mid;
	}
	return left;
}

// Compares the blocks others appended since the last read with the view's records from *idx
// on, advancing over the blocks that match. 1 the file holds all of the view's records,
// 0 the rest is to be written, -1 the file disagrees with the view.
static int strmap_view_check_appended(struct mail_index_strmap_view *view, unsigned int *idx)
{
	unsigned int count;
	const struct mail_index_strmap_rec *recs = array_get(&view->recs, &count);
	struct strmap_block block;
	struct strmap_entry entry;
	const char *reason;
	uint32_t seq;
	int ret;

	i_stream_sync(view->strmap->input);
	while ((ret = strmap_read_block(view, view->last_read_block_offset,
					view->last_read_uid + 1, &block, &reason)) > 0) {
		// Worked on as a copy, so *idx advances only when the whole block has matched.
		unsigned int i = *idx;
		while ((ret = strmap_block_next_entry(&block, &entry)) > 0) {
			// The file goes on past our last record. The block is not marked as read, so the next
			// sync loads the rest of it.
			if (i == count)
				return 1;
			if (entry.uid < recs[i].uid &&
			    !mail_index_lookup_seq(view->view, entry.uid, &seq)) {
				// a message this view never had
				continue;
			}
			if (entry.uid > recs[i].uid) {
				// the writer saw the view's message expunged
				view->lost_expunged_uid = recs[i].uid;
				return -1;
			}
			for (uint32_t j = 0; j < entry.count; j++, i++) {
				struct mail_index_strmap_rec rec;
				uint32_t crc32;
				strmap_entry_get_rec(&entry, j, &rec, &crc32);
				// The string indexes must match as well: another process may have given the same
				// number to a different string, and appending on top of that would mix them up.
				if (i == count || recs[i].uid != rec.uid ||
				    recs[i].ref_index != rec.ref_index ||
				    recs[i].str_idx != rec.str_idx)
					return -1;
			}
		}
		if (ret < 0)
			return -1;
		*idx = i;
		view->last_read_block_offset = block.end_offset;
		view->last_read_uid = block.last_uid;
		view->total_ref_count += block.ref_count;
		// Numbers used by messages this view skipped count as taken.
		if (block.highest_str_idx >= view->next_str_idx)
			view->next_str_idx = block.highest_str_idx + 1;
		if (i == count)
			return 1;
	}
	// Read errors and damage both give -1, after which the commit marks the view desynced and the
	// next sync reads the file anew.
	return ret == 0 ? 0 : -1;
}

static int strmap_view_append_file(struct mail_index_strmap_view *view)
{
	struct mail_index_strmap *strmap = view->strmap;
	// Records up to last_read_uid are in the file already, so only later ones are candidates.
	unsigned int idx = strmap_view_find_first_after(view, view->last_read_uid);

	if (idx == array_count(&view->recs))
		return 0;
	if (strmap_lock(strmap) < 0)
		return -1;
	int ret = 0;
	// Checked under the lock, since the file could be replaced while waiting for it. Nothing is
	// written then, and the next sync opens the new file.
	if (!strmap_is_replaced(strmap)) {
		ret = strmap_view_check_appended(view, &idx);
		if (ret == 0)
			ret = strmap_view_append_blocks(view, idx);
		else if (ret > 0)
			ret = 0;
	}
	strmap_unlock(strmap);
	return ret;
}

static int strmap_view_write(struct mail_index_strmap_view *view)
{
	bool in_memory = MAIL_INDEX_IS_IN_MEMORY(view->strmap->index);
	int ret = 0;

	// Renumbers when fewer than half of the indexes are backed by records. With 100 indexes given
	// out, 45 records lead to it (90 < 100) and 50 do not. The hash counts records, so a string
	// used twice counts twice.
	if (2 * ((uint64_t)hash2_count(view->hash) + view->unique_count) <
	    (uint64_t)view->next_str_idx - 1) {
		strmap_view_renumber(view);
		if (!in_memory)
			ret = strmap_view_recreate(view);
	} else if (!in_memory && !view->desynced) {
		if (view->strmap->fd == -1)
			ret = strmap_view_recreate(view);
		else
			ret = strmap_view_append_file(view);
	}
	// What was added stays usable in memory, but the next sync rereads the file before anything
	// more is appended.
	if (ret < 0)
		view->desynced = true;
	return ret;
}

int mail_index_strmap_view_sync_commit(struct mail_index_strmap_view_sync **_sync)
{
	struct mail_index_strmap_view_sync *sync = *_sync;
	struct mail_index_strmap_view *view = sync->view;
	int ret;

	*_sync = NULL;
	T_BEGIN {
		ret = strmap_view_write(view);
	} T_END;
	// Renumbering and appending moved the end of the array, so the zeros after it are put back for
	// its readers.
	strmap_view_leave_zero_rec(view);
	i_free(sync);
	return ret;
}

void mail_index_strmap_view_sync_rollback(struct mail_index_strmap_view_sync **_sync)
{
	struct mail_index_strmap_view_sync *sync = *_sync;

	*_sync = NULL;
	// Discards every record, not just those added in this sync. The next sync reads the file again
	// from its first block.
	strmap_view_reset(sync->view);
	i_free(sync);
}
