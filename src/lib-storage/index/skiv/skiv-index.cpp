// The "skiv.index" file: reading and recreating it, its fcntl locks, and the append
// context through which saves and rebuilds give new files their ids and records.
#include "lib.h"
#include "array.h"
#include "hex-dec.h"
#include "str.h"
#include "istream.h"
#include "ostream.h"
#include "write-full.h"
#include "safe-mkstemp.h"
#include "nfs-workarounds.h"
#include "mailbox-uidvalidity.h"
#include "skiv-file.h"
#include "skiv-index.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define SKIV_INDEX_INPUT_MAX_BUFFER 1024

struct skiv_index *skiv_index_init(struct skiv_mailbox *mbox)
{
	struct skiv_index *index = i_new(struct skiv_index, 1);

	index->mbox = mbox;
	index->path = i_strdup_printf("%s/" SKIV_INDEX_FILE_NAME, mbox->path);
	index->fd = -1;
	// These starting values matter when no index file can be read: uid_validity stays 0 from
	// i_new(), which makes skiv_index_header_build() pick one, and the first file created gets
	// next UID 1 and next file id 1.
	index->next_uid = 1;
	index->next_file_id = 1;
	index->record_data_pool = pool_alloconly_create("skiv index record data", 256);
	array_create(&index->records, default_pool, 32);
	return index;
}

// Leaves the records in memory, so that skiv_index_recreate() can still write them out after the
// file itself is gone. The stream is created without autoclose, which is why the descriptor is
// closed separately here.
static void skiv_index_close(struct skiv_index *index)
{
	if (index->input != NULL)
		i_stream_unref(&index->input);
	if (index->fd != -1) {
		if (close(index->fd) < 0)
			i_error("close(%s) failed: %m", index->path);
		index->fd = -1;
	}
	// the file's locks went with the descriptor
	unsigned int count;
	struct skiv_index_record *recs = array_get_modifiable(&index->records, &count);
	for (unsigned int i = 0; i < count; i++)
		recs[i].locked = false;
}

void skiv_index_deinit(struct skiv_index **_index)
{
	struct skiv_index *index = *_index;

	*_index = NULL;
	// Closing goes first because it walks the records to clear their lock marks and uses the path
	// in its error message; both are freed below.
	skiv_index_close(index);
	array_free(&index->records);
	pool_unref(&index->record_data_pool);
	i_free(index->path);
	i_free(index);
}

static void skiv_index_set_syscall_error(struct skiv_index *index, const char *function)
{
	mail_storage_set_critical(&index->mbox->storage->storage, "%s(%s) failed: %m",
				  function, index->path);
}

// Removing the name is what triggers the repair: the next skiv_index_read() gets ENOENT and
// skiv_index_refresh() then recreates the file from the records in memory. Another process holding
// the old file open notices it when its stat() on the path fails or shows a different inode.
static void skiv_index_set_corrupted(struct skiv_index *index, const char *reason)
{
	mail_storage_set_critical(&index->mbox->storage->storage,
				  "skiv index %s corrupted: %s", index->path, reason);
	if (unlink(index->path) < 0 && errno != ENOENT)
		i_error("unlink(%s) failed: %m", index->path);
}

// 1 read, 0 corrupted, -1 read error.
static int skiv_index_read_header(struct skiv_index *index)
{
	const unsigned char *line;

	// The header is rewritten in place by other processes, so anything the stream has buffered
	// must be dropped before it is read again, as skiv_index_append_lock_header() does under its
	// lock.
	i_stream_sync(index->input);
	i_stream_seek(index->input, 0);
	line = (const unsigned char *)i_stream_read_next_line(index->input);
	if (line == NULL) {
		if (index->input->stream_errno != 0) {
			// The %m in the error message reads errno, while the stream keeps its failure in its
			// own field.
			errno = index->input->stream_errno;
			skiv_index_set_syscall_error(index, "read");
			return -1;
		}
		skiv_index_set_corrupted(index, "Missing header");
		return 0;
	}
	// The fields below are read at fixed positions without looking for the spaces, so a shorter
	// line must be rejected first. The layout is "1 UUUUUUUU NNNNNNNN FFFFFFFF": the hex fields
	// start at 2, 11 and 20 and the text ends after 28 characters.
	if (strlen((const char *)line) < SKIV_INDEX_HEADER_SIZE) {
		skiv_index_set_corrupted(index, "Header too short");
		return 0;
	}
	if (line[0] != '1') {
		skiv_index_set_corrupted(index, "Invalid version");
		return 0;
	}
	uint32_t uid_validity = (uint32_t)hex2dec(line + 2, 8);
	uint32_t next_uid = (uint32_t)hex2dec(line + 11, 8);
	if (uid_validity == 0) {
		skiv_index_set_corrupted(index, "uid_validity = 0");
		return 0;
	}
	if (next_uid == 0) {
		skiv_index_set_corrupted(index, "next_uid = 0");
		return 0;
	}
	index->uid_validity = uid_validity;
	index->next_uid = next_uid;
	index->next_file_id = (uint32_t)hex2dec(line + 20, 8);
	return 1;
}

// Reads decimal digits and moves *p past them, but only on success. The limit is tested after each
// digit, so the 64-bit sum cannot wrap: "4294967296" reaches 429496729 after nine digits, and the
// tenth makes it 4294967296, which is refused.
static bool skiv_index_parse_uint(const char **p, uint32_t *value_r)
{
	uint64_t value = 0;
	const char *s = *p;

	if (*s < '0' || *s > '9')
		return false;
	for (; *s >= '0' && *s <= '9'; s++) {
		value = value * 10 + (uint64_t)(*s - '0');
		if (value > 0xffffffffULL)
			return false;
	}
	*p = s;
	*value_r = (uint32_t)value;
	return true;
}

static bool skiv_index_status_is_valid(char status)
{
	switch (status) {
	case SKIV_INDEX_FILE_STATUS_APPENDABLE:
	case SKIV_INDEX_FILE_STATUS_APPENDING:
	case SKIV_INDEX_FILE_STATUS_NONAPPENDABLE:
	case SKIV_INDEX_FILE_STATUS_SINGLE_MESSAGE:
	case SKIV_INDEX_FILE_STATUS_UNLINKED:
	case SKIV_INDEX_FILE_STATUS_MAILDIR:
		return true;
	}
	return false;
}

// A record line; NULL for a valid one, else why it is corrupt.
static const char *skiv_index_parse_record(struct skiv_index *index, const char *line,
					   struct skiv_index_record *rec_r)
{
	const char *p = line;
	uint32_t file_id, uid;

	memset(rec_r, 0, sizeof(*rec_r));
	if (!skiv_index_parse_uint(&p, &file_id) || *p != ' ')
		return "Invalid file id";
	// Ids with the high bit belong to single-message files, which have no record here, and 0 marks
	// a file that has no id yet.
	if ((file_id & SKIV_SINGLE_FILE_ID_FLAG) != 0 || file_id == 0)
		return "Invalid file id";
	p++;
	// Three characters must follow the id: status, expunge mark and dirty mark. In the two marks
	// any character other than '0' counts as set. What follows them is examined just for maildir
	// records, so the zeros after an appendable record are ignored.
	if (strlen(p) < 3)
		return "Record too short";
	if (!skiv_index_status_is_valid(p[0]))
		return "Invalid status";
	rec_r->file_id = file_id;
	rec_r->status = (enum skiv_index_file_status)p[0];
	rec_r->expunges = p[1] != '0';
	rec_r->dirty = p[2] != '0';
	if (rec_r->status == SKIV_INDEX_FILE_STATUS_MAILDIR) {
		const char *data = p + 4;
		if (p[3] != ' ')
			return "Invalid maildir record";
		p = data;
		if (!skiv_index_parse_uint(&p, &uid) || uid == 0 || uid == (uint32_t)-1 ||
		    *p != ' ' || p[1] == '\0')
			return "Invalid maildir record";
		rec_r->data = p_strdup(index->record_data_pool, data);
	}
	return NULL;
}

// Binary search, so the records must stay sorted by file id. When the id is missing, *idx_r is
// where it would have to be inserted: with ids 2, 5 and 9, looking for 6 moves left to 2 and then
// right to 2, and inserting at 2 keeps the order.
static bool skiv_index_record_find(struct skiv_index *index, unsigned int file_id,
				   unsigned int *idx_r)
{
	unsigned int count, left = 0, right;
	const struct skiv_index_record *recs = array_get(&index->records, &count);

	right = count;
	while (left < right) {
		unsigned int mid = left + (right - left) / 2;
		if (recs[mid].file_id < file_id)
			left = mid + 1;
		else if (recs[mid].file_id > file_id)
			right = mid;
		else {
			*idx_r = mid;
			return true;
		}
	}
	*idx_r = left;
	return false;
}

// 1 read whole, 0 missing or corrupt (records read so far are kept), -1 error.
static int skiv_index_read(struct skiv_index *index)
{
	struct skiv_index_record rec;
	const char *line, *error = NULL;
	unsigned int idx;
	int ret;

	skiv_index_close(index);
	index->fd = open(index->path, O_RDWR);
	if (index->fd == -1) {
		// The records of an earlier read are not cleared in this case, so the file that
		// skiv_index_recreate() makes next still lists them.
		if (errno == ENOENT)
			return 0;
		skiv_index_set_syscall_error(index, "open");
		return -1;
	}
	// Record data strings live in this pool, so from here on pointers to records and their file
	// names from before this read are invalid.
	p_clear(index->record_data_pool);
	array_clear(&index->records);
	index->input = i_stream_create_fd(index->fd, SKIV_INDEX_INPUT_MAX_BUFFER, false);

	ret = skiv_index_read_header(index);
	if (ret <= 0)
		return ret;

	for (;;) {
		// Taken before the line is read, this is the position of the record's first byte, the byte
		// that skiv_index_try_lock_file() locks. With a 28-character header and its newline, the
		// first record is at offset 29.
		uoff_t offset = index->input->v_offset;

		line = i_stream_read_next_line(index->input);
		if (line == NULL) {
			if (index->input->stream_errno != 0) {
				errno = index->input->stream_errno;
				skiv_index_set_syscall_error(index, "read");
				return -1;
			}
			// A last line without its newline is a record that was not fully written. It is
			// dropped and the file is reported as corrupted, so the records read before it get
			// written to a new file.
			if (i_stream_have_bytes_left(index->input) || !index->input->eof)
				error = "Broken record at the end of file";
			break;
		}
		const char *reason = skiv_index_parse_record(index, line, &rec);
		if (reason == NULL && skiv_index_record_find(index, rec.file_id, &idx))
			reason = "Duplicate file id";
		if (reason != NULL) {
			// only the broken line is lost; the records after it stay known
			if (error == NULL)
				error = t_strdup_printf("%s: %s", reason, line);
			continue;
		}
		rec.file_offset = offset;
		array_insert(&index->records, idx, &rec, 1);
	}
	// Reported after the whole file has been read, so that the records array holds every usable
	// record by the time skiv_index_refresh() recreates the file from it.
	if (error != NULL) {
		skiv_index_set_corrupted(index, error);
		return 0;
	}
	return 1;
}

// The UID validity the mail index already has is preferred, so that recreating this file does not
// change it for the mailbox. The counter file in the control directory is used when there is no
// view or its value is still 0.
static uint32_t skiv_index_get_new_uid_validity(struct skiv_index *index)
{
	struct skiv_mailbox *mbox = index->mbox;
	uint32_t uid_validity = 0;

	if (mbox->ibox.view != NULL)
		uid_validity = mail_index_get_header(mbox->ibox.view)->uid_validity;
	if (uid_validity != 0)
		return uid_validity;
	T_BEGIN {
		const char *path = t_strconcat(
			mailbox_list_get_path(mbox->storage->storage.list, NULL,
					      MAILBOX_LIST_PATH_TYPE_CONTROL),
			"/" SKIV_UIDVALIDITY_FILE_NAME, NULL);
		uid_validity = mailbox_uidvalidity_next(path);
	} T_END;
	return uid_validity;
}

// Every field has a fixed width, so skiv_index_append_commit() can write a new header over the old
// one without moving the records. No newline is added here: recreation appends one, and an
// in-place write leaves the existing one alone.
static void skiv_index_header_build(struct skiv_index *index, string_t *str)
{
	if (index->uid_validity == 0)
		index->uid_validity = skiv_index_get_new_uid_validity(index);
	str_printfa(str, "1 %08X %08X %08X", index->uid_validity, index->next_uid,
		    index->next_file_id);
}

static void skiv_index_record_build(string_t *str, const struct skiv_index_record *rec)
{
	// a record that was seen appending takes no more messages
	char status = rec->status == SKIV_INDEX_FILE_STATUS_APPENDING ?
		(char)SKIV_INDEX_FILE_STATUS_NONAPPENDABLE : (char)rec->status;

	i_assert(rec->status != SKIV_INDEX_FILE_STATUS_UNLINKED);
	str_printfa(str, "%u %c%c%c", rec->file_id, status, rec->expunges ? 'E' : '0',
		    rec->dirty ? 'D' : '0');
	if (status == SKIV_INDEX_FILE_STATUS_APPENDABLE)
		str_append(str, " 00000000");
	else if (status == SKIV_INDEX_FILE_STATUS_MAILDIR)
		str_printfa(str, " %s", rec->data);
	str_append_c(str, '\n');
}

// Writes the header and the records in memory to a temporary file and links it to the index path
// once it is complete, so a reader cannot find a half-written index under that name. The index's
// own descriptor and stream are not changed; the caller has to read the new file.
static int skiv_index_recreate(struct skiv_index *index)
{
	struct skiv_mailbox *mbox = index->mbox;
	struct mailbox *box = &mbox->ibox.box;
	string_t *temp_path, *str;
	mode_t old_mask;
	int fd, ret = 0;

	temp_path = t_str_new(256);
	str_printfa(temp_path, "%s.", index->path);
	// The temporary file is requested with mode 0777 and the umask takes away what the mailbox
	// does not allow: with a creation mode of 0660 the mask is 0117 and the file gets 0660.
	old_mask = umask(0777 & ~box->file_create_mode);
	fd = safe_mkstemp_hostpid(temp_path, 0777, (uid_t)-1, box->file_create_gid);
	umask(old_mask);
	if (fd == -1) {
		mail_storage_set_critical(box->storage, "safe_mkstemp_hostpid(%s) failed: %m",
					  str_c(temp_path));
		return -1;
	}

	str = t_str_new(1024);
	skiv_index_header_build(index, str);
	str_append_c(str, '\n');
	unsigned int i = 0;
	while (i < array_count(&index->records)) {
		struct skiv_index_record *rec = array_idx_modifiable(&index->records, i);
		if (rec->status == SKIV_INDEX_FILE_STATUS_UNLINKED) {
			// Deleting moves the next record into this position, so i must not advance.
			array_delete(&index->records, i, 1);
			continue;
		}
		rec->file_offset = str_len(str);
		rec->locked = false;
		skiv_index_record_build(str, rec);
		i++;
	}
	if (write_full(fd, str_data(str), str_len(str)) < 0) {
		mail_storage_set_critical(box->storage, "write(%s) failed: %m", str_c(temp_path));
		ret = -1;
	} else if (!mbox->ibox.fsync_disable && fdatasync(fd) < 0) {
		mail_storage_set_critical(box->storage, "fdatasync(%s) failed: %m",
					  str_c(temp_path));
		ret = -1;
	}
	if (close(fd) < 0) {
		mail_storage_set_critical(box->storage, "close(%s) failed: %m", str_c(temp_path));
		ret = -1;
	}
	// link() does not replace an existing file. EEXIST means another process put its index in
	// place first; that counts as success, and the next read takes that file instead of ours.
	if (ret == 0 && nfs_safe_link(str_c(temp_path), index->path, true) < 0 &&
	    errno != EEXIST) {
		mail_storage_set_critical(box->storage, "link(%s, %s) failed: %m",
					  str_c(temp_path), index->path);
		ret = -1;
	}
	if (unlink(str_c(temp_path)) < 0)
		i_error("unlink(%s) failed: %m", str_c(temp_path));
	return ret;
}

// 0 unchanged, 1 read again, -1 error.
static int skiv_index_refresh(struct skiv_index *index)
{
	struct stat st1, st2;
	int ret;

	if (index->fd != -1) {
		if (fstat(index->fd, &st1) < 0) {
			skiv_index_set_syscall_error(index, "fstat");
			return -1;
		}
		// On ENOENT control goes on to the loop below, where the read fails the same way and leads
		// to a recreation. A replaced file that turns out to be corrupt ends up there too.
		if (stat(index->path, &st2) < 0) {
			// another process found it broken and removed it: make it again
			if (errno != ENOENT) {
				skiv_index_set_syscall_error(index, "stat");
				return -1;
			}
		} else if (st1.st_ino == st2.st_ino && st1.st_dev == st2.st_dev) {
			return 0;
		} else {
			ret = skiv_index_read(index);
			if (ret != 0)
				return ret;
		}
	}

	// Each failed read is followed by a recreation and another read, which also picks up a file
	// another process linked first. The last round just reads, so there are at most
	// SKIV_INDEX_RETRY_COUNT recreations.
	for (unsigned int i = 0; i <= SKIV_INDEX_RETRY_COUNT; i++) {
		ret = skiv_index_read(index);
		if (ret != 0)
			return ret;
		if (i == SKIV_INDEX_RETRY_COUNT)
			break;
		T_BEGIN {
			ret = skiv_index_recreate(index);
		} T_END;
		if (ret < 0)
			return -1;
	}
	mail_storage_set_critical(&index->mbox->storage->storage,
				  "skiv index recreation keeps failing: %s", index->path);
	return -1;
}

// Reads the index when it is not open. An index already open is used as it is, even if the file
// was replaced meanwhile; code that depends on the current file calls skiv_index_refresh().
static int skiv_index_read_if_needed(struct skiv_index *index)
{
	return index->fd != -1 ? 0 : skiv_index_refresh(index);
}

int skiv_index_get_uid_validity(struct skiv_index *index, uint32_t *uid_validity_r)
{
	if (skiv_index_read_if_needed(index) < 0)
		return -1;
	*uid_validity_r = index->uid_validity;
	return 0;
}

// NULL stands for a single-message id, a failed read and an unknown id alike. The pointer goes
// into the records array and must not be kept over a refresh or a change of the array.
struct skiv_index_record *skiv_index_record_lookup(struct skiv_index *index,
						   unsigned int file_id)
{
	unsigned int idx;

	if ((file_id & SKIV_SINGLE_FILE_ID_FLAG) != 0)
		return NULL;
	if (skiv_index_read_if_needed(index) < 0)
		return NULL;
	if (!skiv_index_record_find(index, file_id, &idx))
		return NULL;
	return array_idx_modifiable(&index->records, idx);
}

// Splits at the first space, so the file name may contain spaces itself. The name points into the
// record's data and lasts until the index is read again.
bool skiv_index_record_get_maildir(const struct skiv_index_record *rec, uint32_t *uid_r,
				   const char **fname_r)
{
	const char *p;

	if (rec->status != SKIV_INDEX_FILE_STATUS_MAILDIR || rec->data == NULL)
		return false;
	*uid_r = (uint32_t)strtoul(rec->data, NULL, 10);
	p = strchr(rec->data, ' ');
	if (p == NULL)
		return false;
	if (fname_r != NULL)
		*fname_r = p + 1;
	return true;
}

// 1 locked (or unlocked), 0 another process holds it (non-blocking only), -1 error.
static int skiv_index_lock_range(struct skiv_index *index, int type, off_t start,
				 off_t len, bool wait)
{
	struct flock fl;

	memset(&fl, 0, sizeof(fl));
	fl.l_type = (short)type;
	fl.l_whence = SEEK_SET;
	fl.l_start = start;
	// For fcntl() a length of 0 means up to the end of the file however far it grows;
	// skiv_index_try_lock_recreate() uses this to cover records appended later as well.
	fl.l_len = len;
	if (fcntl(index->fd, wait ? F_SETLKW : F_SETLK, &fl) == 0)
		return 1;
	if (!wait && (errno == EINTR || errno == EAGAIN || errno == EACCES))
		return 0;
	mail_storage_set_critical(&index->mbox->storage->storage, "fcntl(%s, %s) failed: %s",
				  index->path, type == F_UNLCK ? "F_UNLCK" : "F_WRLCK",
				  errno == EACCES ? "File is locked by another process (EACCES)" :
				  strerror(errno));
	return -1;
}

// Returns 1 when the caller may go on, 0 when the file is unlinked or the lock is not to be had
// now, -1 on error; *lock_status_r tells the cases apart. Locks are taken for appendable files
// alone. The lock is one byte at the record's offset, so different files can be locked by
// different processes at once.
int skiv_index_try_lock_file(struct skiv_index *index, unsigned int file_id,
			     enum skiv_index_file_lock_status *lock_status_r)
{
	struct skiv_index_record *rec;
	int ret;

	*lock_status_r = SKIV_INDEX_FILE_LOCK_NOT_NEEDED;
	if ((file_id & SKIV_SINGLE_FILE_ID_FLAG) != 0)
		return 1;
	if (skiv_index_read_if_needed(index) < 0)
		return -1;

	for (unsigned int i = 0; i < SKIV_INDEX_RETRY_COUNT; i++) {
		rec = skiv_index_record_lookup(index, file_id);
		if (rec == NULL || rec->status == SKIV_INDEX_FILE_STATUS_UNLINKED) {
			*lock_status_r = SKIV_INDEX_FILE_LOCK_UNLINKED;
			return 0;
		}
		if (rec->status != SKIV_INDEX_FILE_STATUS_APPENDABLE) {
			*lock_status_r = SKIV_INDEX_FILE_LOCK_NOT_NEEDED;
			return 1;
		}
		// fcntl() locks do not conflict within one process, so this mark is the sole sign that the
		// lock is already held here.
		if (rec->locked) {
			*lock_status_r = SKIV_INDEX_FILE_LOCKED;
			return 1;
		}
		ret = skiv_index_lock_range(index, F_WRLCK, (off_t)rec->file_offset, 1, false);
		if (ret <= 0) {
			*lock_status_r = SKIV_INDEX_FILE_LOCK_TRY_AGAIN;
			return ret;
		}
		rec->locked = true;
		*lock_status_r = SKIV_INDEX_FILE_LOCKED;
		// The index may have been replaced between reading it and getting the lock, which would
		// then protect a file nobody else opens. If it was read again, the lock is gone with the
		// old descriptor and the record has to be looked up and locked anew.
		ret = skiv_index_refresh(index);
		if (ret <= 0)
			return ret < 0 ? -1 : 1;
	}
	i_warning("skiv index keeps getting recreated: %s", index->path);
	*lock_status_r = SKIV_INDEX_FILE_LOCK_TRY_AGAIN;
	return 0;
}

void skiv_index_unlock_file(struct skiv_index *index, unsigned int file_id)
{
	struct skiv_index_record *rec;
	unsigned int idx;

	// If the index was read again since the lock was taken, closing the old file has released it
	// and cleared the mark, so nothing is left to unlock.
	if ((file_id & SKIV_SINGLE_FILE_ID_FLAG) != 0 || index->fd == -1 ||
	    !skiv_index_record_find(index, file_id, &idx))
		return;
	rec = array_idx_modifiable(&index->records, idx);
	if (rec->locked) {
		(void)skiv_index_lock_range(index, F_UNLCK, (off_t)rec->file_offset, 1, false);
		rec->locked = false;
	}
}

// Takes a lock on the whole file without waiting, so it fails with 0 while another process holds
// the header or a record. As in skiv_index_try_lock_file(), the lock counts once a refresh shows
// that the file was not replaced.
int skiv_index_try_lock_recreate(struct skiv_index *index)
{
	int ret;

	if (skiv_index_read_if_needed(index) < 0)
		return -1;
	for (unsigned int i = 0; i < SKIV_INDEX_RETRY_COUNT; i++) {
		ret = skiv_index_lock_range(index, F_WRLCK, 0, 0, false);
		if (ret <= 0)
			return ret;
		ret = skiv_index_refresh(index);
		if (ret <= 0)
			return ret < 0 ? -1 : 1;
	}
	i_warning("skiv index keeps getting recreated: %s", index->path);
	return 0;
}

struct skiv_index_append_context *skiv_index_append_begin(struct skiv_index *index)
{
	struct skiv_index_append_context *ctx = i_new(struct skiv_index_append_context, 1);
	struct mail_index_view *view = index->mbox->ibox.view;

	ctx->index = index;
	// The highest value makes commit treat every assigned id as that of an older file as long as
	// no new ids were taken under the header lock.
	ctx->first_new_file_id = (uint32_t)-1;
	array_create(&ctx->files, default_pool, 16);

	if (view != NULL && mail_index_view_get_messages_count(view) > 0) {
		const void *data;
		bool expunged;

		mail_index_lookup_ext(view, 1, index->mbox->skiv_ext_id, &data, &expunged);
		struct skiv_mail_index_record rec;
		if (data != NULL) {
			// record data need not be aligned for its type
			memcpy(&rec, data, sizeof(rec));
			// When the first message has a file id, the records are brought up to date here, as
			// skiv_index_append_next() walks them without reading the index first. A failure is
			// not fatal: later steps read the index again or a new file is used.
			if (rec.file_id != 0)
				(void)skiv_index_refresh(index);
		}
	}
	return ctx;
}

static bool skiv_index_append_has_file(struct skiv_index_append_context *ctx,
				       uint32_t file_id)
{
	unsigned int count;
	struct skiv_file *const *files = array_get(&ctx->files, &count);

	for (unsigned int i = 0; i < count; i++) {
		if (files[i]->file_id == file_id)
			return true;
	}
	return false;
}

// Finds room for a message in three steps: files already in this append, then appendable files of
// the index that can be locked, then a new file. The context holds a reference to the file
// returned, and its lock, if any, lasts until commit or rollback.
int skiv_index_append_next(struct skiv_index_append_context *ctx, uoff_t mail_size,
			   struct skiv_file **file_r, struct ostream **output_r)
{
	struct skiv_index *index = ctx->index;
	struct skiv_mailbox *mbox = index->mbox;
	enum skiv_index_file_lock_status lock_status;
	struct skiv_file *file;
	unsigned int count;
	int ret;

	struct skiv_file *const *files = array_get(&ctx->files, &count);
	for (unsigned int i = 0; i < count; i++) {
		ret = skiv_file_get_append_stream(files[i], mail_size, output_r);
		if (ret != 0) {
			*file_r = files[i];
			return ret < 0 ? -1 : 0;
		}
	}

	for (unsigned int i = 0; i < array_count(&index->records); i++) {
		const struct skiv_index_record *rec = array_idx(&index->records, i);
		// Copied because locking may read the index again, after which rec no longer points to
		// valid data.
		uint32_t file_id = rec->file_id;

		if (rec->status != SKIV_INDEX_FILE_STATUS_APPENDABLE || rec->expunges ||
		    rec->locked || skiv_index_append_has_file(ctx, file_id))
			continue;
		if (skiv_index_try_lock_file(index, file_id, &lock_status) <= 0 ||
		    lock_status != SKIV_INDEX_FILE_LOCKED)
			continue;
		file = skiv_file_init(mbox, file_id);
		ret = skiv_file_get_append_stream(file, mail_size, output_r);
		if (ret > 0) {
			array_append(&ctx->files, &file, 1);
			*file_r = file;
			return 0;
		}
		skiv_index_unlock_file(index, file_id);
		skiv_file_unref(&file);
		if (ret < 0)
			return -1;
	}

	// Id 0 means the file has no final name yet; skiv_index_append_assign_file_ids() gives it one
	// once its messages are written.
	file = skiv_file_init(mbox, 0);
	ret = skiv_file_get_append_stream(file, mail_size, output_r);
	if (ret <= 0) {
		if (file->fd != -1 && unlink(skiv_file_get_path(file)) < 0 && errno != ENOENT)
			i_error("unlink(%s) failed: %m", skiv_file_get_path(file));
		skiv_file_unref(&file);
		return -1;
	}
	array_append(&ctx->files, &file, 1);
	*file_r = file;
	return 0;
}

void skiv_index_append_file(struct skiv_index_append_context *ctx, struct skiv_file *file)
{
	// The context takes its own reference, dropped by commit or rollback; the caller keeps the one
	// it had.
	file->refcount++;
	array_append(&ctx->files, &file, 1);
}

// Gives this process the sole right to hand out file ids and add records. The lock is held until
// commit or rollback, so that no other process reads next_file_id before the new value is written.
static int skiv_index_append_lock_header(struct skiv_index_append_context *ctx)
{
	struct skiv_index *index = ctx->index;
	unsigned int i;
	struct stat st;
	int ret;

	if (skiv_index_read_if_needed(index) < 0)
		return -1;
	for (i = 0; i < SKIV_INDEX_RETRY_COUNT; i++) {
		if (skiv_index_lock_range(index, F_WRLCK, 0, SKIV_INDEX_HEADER_SIZE, true) < 0)
			return -1;
		ret = skiv_index_refresh(index);
		if (ret < 0)
			return -1;
		// A result of 1 means the locked file had been replaced and the lock was lost with it, so
		// it is taken again on the new file.
		if (ret == 0)
			break;
	}
	if (i == SKIV_INDEX_RETRY_COUNT) {
		mail_storage_set_critical(&index->mbox->storage->storage,
					  "skiv index keeps getting recreated: %s", index->path);
		return -1;
	}
	// The refresh does not look inside an unchanged file, and another process may have raised
	// next_file_id in it before we got the lock.
	ret = skiv_index_read_header(index);
	if (ret > 0 && fstat(index->fd, &st) < 0) {
		skiv_index_set_syscall_error(index, "fstat");
		ret = -1;
	}
	if (ret <= 0) {
		(void)skiv_index_lock_range(index, F_UNLCK, 0, SKIV_INDEX_HEADER_SIZE, false);
		return -1;
	}
	// an id a record already names is never handed out again, whatever the header says
	unsigned int count = array_count(&index->records);
	if (count > 0) {
		uint32_t last_id = array_idx(&index->records, count - 1)->file_id;
		if (index->next_file_id <= last_id)
			index->next_file_id = last_id + 1;
	}
	if (index->next_file_id == 0)
		index->next_file_id = 1;
	ctx->output_offset = (uoff_t)st.st_size;
	// Records from this index on belong to this append; skiv_index_append_assign_file_ids() cuts
	// the array back to here when it fails.
	ctx->new_record_idx = count;
	ctx->first_new_file_id = index->next_file_id;
	ctx->locked_header = true;
	return 0;
}

static void skiv_index_append_unlink(struct skiv_file *file)
{
	if (unlink(skiv_file_get_path(file)) < 0 && errno != ENOENT)
		i_error("unlink(%s) failed: %m", skiv_file_get_path(file));
	file->deleted = true;
}

// Names the new files first and then writes all their records at once, so a failure on one file
// leaves the index without any of them. Files that already have an id are skipped. It has to run
// before commit, which writes the raised next_file_id to the header.
int skiv_index_append_assign_file_ids(struct skiv_index_append_context *ctx)
{
	struct skiv_index *index = ctx->index;
	struct skiv_index_record rec;
	ARRAY(struct skiv_file *) named;
	string_t *str;
	unsigned int count;
	int ret = 0;

	str = t_str_new(256);
	array_create(&named, pool_datastack_create(), 8);
	struct skiv_file *const *files = array_get(&ctx->files, &count);
	for (unsigned int i = 0; i < count; i++) {
		struct skiv_file *file = files[i];

		if (file->file_id != 0)
			continue;
		i_assert(file->append_count > 0 || file->maildir_file);

		// a UID with the high bit cannot name a single-message file
		if (file->append_count == 1 && !file->maildir_file &&
		    (file->last_append_uid & SKIV_SINGLE_FILE_ID_FLAG) == 0 &&
		    !skiv_file_can_append(file, 0)) {
			if (skiv_file_assign_id(file, file->last_append_uid |
						SKIV_SINGLE_FILE_ID_FLAG) < 0)
				ret = -1;
			else
				array_append(&named, &file, 1);
			continue;
		}
		if (!ctx->locked_header && skiv_index_append_lock_header(ctx) < 0) {
			ret = -1;
			continue;
		}
		// Ids for records end at 0x7fffffff, since the next one would have the bit that marks
		// single-message files.
		if ((index->next_file_id & SKIV_SINGLE_FILE_ID_FLAG) != 0) {
			mail_storage_set_critical(&index->mbox->storage->storage,
						  "skiv index %s: file ids used up", index->path);
			ret = -1;
			continue;
		}
		if (skiv_file_assign_id(file, index->next_file_id) < 0) {
			ret = -1;
			continue;
		}
		index->next_file_id++;
		array_append(&named, &file, 1);

		memset(&rec, 0, sizeof(rec));
		rec.file_id = file->file_id;
		// The place the record will have once the text is written at the end of the file. With the
		// end at 100, "7 x00 00000000" and its newline take 15 bytes, so the next record starts at
		// 115.
		rec.file_offset = ctx->output_offset + str_len(str);
		if (file->maildir_file) {
			rec.status = SKIV_INDEX_FILE_STATUS_MAILDIR;
			rec.data = p_strdup_printf(index->record_data_pool, "%u %s",
						   file->last_append_uid, file->fname);
		} else {
			rec.status = skiv_file_can_append(file, 0) ?
				SKIV_INDEX_FILE_STATUS_APPENDABLE :
				SKIV_INDEX_FILE_STATUS_NONAPPENDABLE;
		}
		// The new id is above all ids in the array, so appending keeps the order
		// skiv_index_record_find() relies on.
		array_append(&index->records, &rec, 1);
		skiv_index_record_build(str, &rec);
	}

	if (ret == 0 && str_len(str) > 0) {
		off_t start = (off_t)ctx->output_offset, len = (off_t)str_len(str);

		// Waits for a process that has locked the area past the old end, as the whole-file lock
		// does, before the file grows into it.
		if (skiv_index_lock_range(index, F_WRLCK, start, len, true) < 0) {
			ret = -1;
		} else {
			if (pwrite_full(index->fd, str_data(str), str_len(str), start) < 0) {
				skiv_index_set_syscall_error(index, "pwrite");
				// Cuts off whatever part was written, so that no broken or unwanted record stays
				// at the end.
				if (ftruncate(index->fd, start) < 0)
					i_error("ftruncate(%s) failed: %m", index->path);
				ret = -1;
			}
			(void)skiv_index_lock_range(index, F_UNLCK, start, len, false);
		}
	}
	if (ret < 0) {
		// nothing of this append may stay behind under a name of its own
		struct skiv_file *const *done = array_get(&named, &count);
		for (unsigned int i = 0; i < count; i++)
			skiv_index_append_unlink(done[i]);
		if (ctx->locked_header && array_count(&index->records) > ctx->new_record_idx)
			array_delete(&index->records, ctx->new_record_idx,
				     array_count(&index->records) - ctx->new_record_idx);
	}
	return ret;
}

int skiv_index_append_commit(struct skiv_index_append_context **_ctx)
{
	struct skiv_index_append_context *ctx = *_ctx;
	struct skiv_index *index = ctx->index;
	unsigned int count;
	int ret = 0;

	*_ctx = NULL;
	struct skiv_file **files = array_get_modifiable(&ctx->files, &count);
	for (unsigned int i = 0; i < count; i++) {
		// Files that were in the index before this append hold a record lock, while those numbered
		// from first_new_file_id on were never locked. Single-message ids may pass this test, but
		// skiv_index_unlock_file() ignores them.
		if (files[i]->file_id != 0 && files[i]->file_id < ctx->first_new_file_id)
			skiv_index_unlock_file(index, files[i]->file_id);
		skiv_file_unref(&files[i]);
	}
	if (ctx->locked_header) {
		T_BEGIN {
			string_t *str = t_str_new(SKIV_INDEX_HEADER_SIZE + 1);
			skiv_index_header_build(index, str);
			if (pwrite_full(index->fd, str_data(str), str_len(str), 0) < 0) {
				skiv_index_set_syscall_error(index, "pwrite");
				ret = -1;
			}
		} T_END;
		(void)skiv_index_lock_range(index, F_UNLCK, 0, SKIV_INDEX_HEADER_SIZE, false);
	}
	array_free(&ctx->files);
	i_free(ctx);
	return ret;
}

void skiv_index_append_rollback(struct skiv_index_append_context **_ctx)
{
	struct skiv_index_append_context *ctx = *_ctx;
	struct skiv_index *index = ctx->index;
	unsigned int count;

	*_ctx = NULL;
	struct skiv_file **files = array_get_modifiable(&ctx->files, &count);
	for (unsigned int i = 0; i < count; i++) {
		// A file with an id has its lock released if it holds one. A file still without an id is
		// known to nobody else and is removed, except for maildir files, which existed under their
		// own name. The header is not written, so next_file_id on disk stays as it was.
		if (files[i]->file_id != 0)
			skiv_index_unlock_file(index, files[i]->file_id);
		else if (!files[i]->maildir_file)
			skiv_index_append_unlink(files[i]);
		skiv_file_unref(&files[i]);
	}
	if (ctx->locked_header)
		(void)skiv_index_lock_range(index, F_UNLCK, 0, SKIV_INDEX_HEADER_SIZE, false);
	array_free(&ctx->files);
	i_free(ctx);
}
