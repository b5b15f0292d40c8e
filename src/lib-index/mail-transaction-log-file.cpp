// One transaction log file: allocation, opening with the header checks, creation under the
// ".newlock" dot-lock, the writer lock, marking corrupted and moving into memory.
// Errors are set as the index error and returned as -1; a file whose own header is damaged is
// marked corrupted on disk and deleted, one that only belongs elsewhere is left alone.
#include "lib.h"
#include "ioloop.h"
#include "read-full.h"
#include "write-full.h"
#include "file-dotlock.h"
#include "file-lock.h"
#include "nfs-workarounds.h"
#include "mail-index-private.h"
#include "mail-index-modseq.h"
#include "mail-transaction-log-private.h"

#include <sys/mman.h>

// Opening retries a file that went stale under NFS this many times.
#define LOG_FILE_ESTALE_RETRIES 10

// Gives pwrite_full() the return convention of pwrite(): the full size or -1, so callers do not
// have to handle short writes.
static ssize_t log_io_pwrite(int fd, const void *data, size_t size, off_t offset)
{
	return pwrite_full(fd, data, size, offset) < 0 ? -1 : (ssize_t)size;
}

// Writes to log files go through this table. It is not const, so its functions can be replaced at
// run time.
struct mail_transaction_log_io mail_transaction_log_io = {
	log_io_pwrite,
	fdatasync,
	ftruncate,
};

// The separate declaration carries the attribute that lets the compiler check the format string; 0
// says that the arguments come as a va_list.
static void log_file_set_unusable_v(struct mail_transaction_log_file *file, const char *fmt,
				    va_list args) ATTR_FORMAT(2, 0);
// Sets both marks that the rest of the code tests: corrupted stops log_file_read_hdr(), and
// indexid 0 makes mail_transaction_log_file_map() return 0.
static void log_file_set_unusable_v(struct mail_transaction_log_file *file, const char *fmt,
				    va_list args)
{
	file->corrupted = true;
	file->hdr.indexid = 0;
	// The formatted text lives on the data stack and is released with this frame.
	T_BEGIN {
		mail_index_set_error(file->log->index, "Corrupted transaction log file %s: %s",
				     file->filepath, t_strdup_vprintf(fmt, args));
	} T_END;
}

// Marks the file for this process alone, leaving the copy on disk as it is for others.
void mail_transaction_log_file_set_unusable(struct mail_transaction_log_file *file,
					    const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	log_file_set_unusable_v(file, fmt, args);
	va_end(args);
}

// Marks the file on disk as well as in memory. Others see it when they read the header and find
// indexid 0.
void mail_transaction_log_file_set_corrupted(struct mail_transaction_log_file *file,
					     const char *fmt, ...)
{
	if (!MAIL_TRANSACTION_LOG_FILE_IN_MEMORY(file)) {
		// every process must stop trusting this file, not only us
		const uint32_t zero = 0;
		// Only the indexid field is overwritten. If that fails the error is reported, and this
		// process still gives the file up.
		if (mail_transaction_log_io.pwrite(file->fd, &zero, sizeof(zero),
						   offsetof(struct mail_transaction_log_header,
							    indexid)) < 0) {
			mail_index_file_set_syscall_error(file->log->index, file->filepath,
							  "pwrite()");
		}
	}
	va_list args;
	va_start(args, fmt);
	log_file_set_unusable_v(file, fmt, args);
	va_end(args);
}

// The struct starts zeroed and is not in the log's list until it has a header to be sorted by.
struct mail_transaction_log_file *
mail_transaction_log_file_alloc(struct mail_transaction_log *log, const char *path)
{
	struct mail_transaction_log_file *file = i_new(struct mail_transaction_log_file, 1);
	file->log = log;
	file->filepath = i_strdup(path);
	// 0 is a valid descriptor, so the zeroed value would make the close code close something else.
	file->fd = -1;
	return file;
}

void mail_transaction_log_file_free(struct mail_transaction_log_file **_file)
{
	struct mail_transaction_log_file *file = *_file;
	struct mail_transaction_log *log = file->log;
	// The closing steps may overwrite errno, which the caller may still need from the failure that
	// led here.
	int old_errno = errno;

	*_file = NULL;
	// Unlocking comes first, since it needs the descriptor and the log that are still intact here.
	mail_transaction_log_file_unlock(file);

	// A file that was not added to the list is not found, and the loop ends without a change.
	for (struct mail_transaction_log_file **p = &log->files; *p != NULL; p = &(*p)->next) {
		if (*p == file) {
			*p = file->next;
			break;
		}
	}
	// The head is a second reference to the file and would be left dangling.
	if (log->head == file)
		log->head = NULL;

	if (file->buffer != NULL)
		buffer_free(&file->buffer);
	if (file->mmap_base != NULL) {
		if (munmap(file->mmap_base, file->mmap_size) < 0)
			mail_index_file_set_syscall_error(log->index, file->filepath, "munmap()");
	}
	if (file->fd != -1) {
		if (close(file->fd) < 0)
			mail_index_file_set_syscall_error(log->index, file->filepath, "close()");
	}
	i_free(file->filepath);
	i_free(file);
	errno = old_errno;
}

// Keeps the list in ascending file_seq order: 4 goes between 3 and 5. An equal number is a caller
// error; log_file_read_hdr() refuses duplicates before an opened file gets here.
static void log_file_insert_into_list(struct mail_transaction_log_file *file)
{
	struct mail_transaction_log_file **p = &file->log->files;

	while (*p != NULL && (*p)->hdr.file_seq < file->hdr.file_seq)
		p = &(*p)->next;
	i_assert(*p == NULL || (*p)->hdr.file_seq != file->hdr.file_seq);
	file->next = *p;
	*p = file;
}

void mail_transaction_log_file_add_to_list(struct mail_transaction_log_file *file)
{
	// The sync position is set before the skip, which only moves it forward and compares it with
	// the header's values.
	file->sync_offset = file->hdr.hdr_size;
	file->sync_highest_modseq = file->hdr.initial_modseq;
	mail_transaction_log_file_skip_to_head(file);
	log_file_insert_into_list(file);
}

// The header of a new file. With a map read from the index file, the file continues the log
// position the index recorded; a new index (no index file read) starts at file_seq 1.
// The file sequence the header of the log file at path names, 0 when it has none.
static uint32_t log_file_named_seq(struct mail_index *index, const char *path)
{
	// Opened read-only and apart from the file structs, as just the number is wanted. The indexid
	// is not looked at, so a log marked corrupted still has its number counted.
	int fd = open(path, O_RDONLY);
	if (fd == -1) {
		if (errno != ENOENT)
			mail_index_file_set_syscall_error(index, path, "open()");
		return 0;
	}
	struct mail_transaction_log_header hdr;
	// A file too short for the whole header gives 0 here and so names no number.
	int ret = pread_full(fd, &hdr, sizeof(hdr), 0);
	if (ret < 0)
		mail_index_file_set_syscall_error(index, path, "pread_full()");
	if (close(fd) < 0)
		mail_index_file_set_syscall_error(index, path, "close()");
	return ret <= 0 || hdr.major_version != MAIL_TRANSACTION_LOG_MAJOR_VERSION ? 0 :
		hdr.file_seq;
}

// The highest file sequence that the index, the previous log or a replaced damaged head
// still name: a new log numbered at or below it would be taken for one of those files.
static uint32_t log_file_highest_named_seq(struct mail_transaction_log *log)
{
	struct mail_index *index = log->index;
	// The numbers of a replaced head and of the log last read by the index count even if neither
	// file exists any more.
	uint32_t seq = I_MAX(log->replaced_file_seq, index->last_read_log_file_seq);
	if (!MAIL_INDEX_IS_IN_MEMORY(index)) {
		seq = I_MAX(seq, log_file_named_seq(index, t_strconcat(
			index->filepath, MAIL_TRANSACTION_LOG_PREV_SUFFIX, NULL)));
	}
	// a damaged header may name any number: the sequence must not wrap to 0
	return seq == (uint32_t)-1 ? 0 : seq;
}

// Fills in file->hdr without writing it. The number must end up above every number still named
// elsewhere, and the modseq must not fall below the head's, unless reset restarts it.
static int log_file_init_hdr(struct mail_transaction_log_file *file, bool reset)
{
	struct mail_transaction_log *log = file->log;
	struct mail_index *index = log->index;
	struct mail_transaction_log_header *hdr = &file->hdr;
	struct mail_index_map *map = NULL;

	// The fields not set below, such as file_seq on the path that continues from the head, rely on
	// being 0.
	memset(hdr, 0, sizeof(*hdr));
	hdr->major_version = MAIL_TRANSACTION_LOG_MAJOR_VERSION;
	hdr->minor_version = MAIL_TRANSACTION_LOG_MINOR_VERSION;
	hdr->hdr_size = sizeof(struct mail_transaction_log_header);
	hdr->indexid = index->indexid;
	hdr->create_stamp = (uint32_t)ioloop_time;
	hdr->compat_flags = MAIL_INDEX_COMPAT_LITTLE_ENDIAN;

	if (index->fd != -1 && !index->mapping) {
		int ret = mail_index_map(index, MAIL_INDEX_SYNC_HANDLER_HEAD);
		if (ret < 0)
			return -1;
		// 0 leaves an empty map behind: it records no log position
		if (ret > 0)
			map = index->map;
	}
	if (map != NULL) {
		// With a map at log 7 and head offset 5120, the new file becomes number 8 and records 7
		// and 5120 as the place it continues from.
		hdr->prev_file_seq = map->hdr.log_file_seq;
		hdr->prev_file_offset = map->hdr.log_file_head_offset;
		hdr->file_seq = map->hdr.log_file_seq + 1;
		hdr->initial_modseq = mail_index_map_modseq_get_highest(map);
	} else if (log->head != NULL) {
		// no index file to ask: continue from where the head's data ends
		hdr->prev_file_seq = log->head->hdr.file_seq;
		// file_seq is left at 0 here and raised by the comparisons below: with head 4 and no other
		// number named, it becomes 1 and then 5.
		hdr->prev_file_offset = log->head->sync_offset;
	} else {
		hdr->file_seq = 1;
	}
	uint32_t named_seq = log_file_highest_named_seq(log);
	// If the map suggests 8 but the previous log is already 9, the new file becomes 10.
	if (hdr->file_seq <= named_seq)
		hdr->file_seq = named_seq + 1;
	if (log->head != NULL) {
		if (hdr->file_seq <= log->head->hdr.file_seq)
			hdr->file_seq = log->head->hdr.file_seq + 1;
		// Changes in the head may be newer than what the index recorded, and a lower start would
		// hand out their modseqs again.
		if (hdr->initial_modseq < log->head->sync_highest_modseq)
			hdr->initial_modseq = log->head->sync_highest_modseq;
	}
	if (reset) {
		// Done last, so the comparison with the head cannot raise the modseq again. file_seq is
		// kept, because even a reset log needs a number of its own.
		hdr->prev_file_seq = 0;
		hdr->prev_file_offset = 0;
		hdr->initial_modseq = 0;
	}
	return 0;
}

// Creates a log with no file behind it, starting empty and already in the list, so it is not
// passed to mail_transaction_log_file_add_to_list().
struct mail_transaction_log_file *
mail_transaction_log_file_alloc_in_memory(struct mail_transaction_log *log)
{
	struct mail_transaction_log_file *file =
		mail_transaction_log_file_alloc(log, MAIL_TRANSACTION_LOG_IN_MEMORY_PATH);
	// an in-memory index has no file to read a map from, so this cannot fail
	(void)log_file_init_hdr(file, false);

	file->buffer = buffer_create_dynamic(default_pool, 4096);
	// The buffer holds records without the header, yet offsets count as in a file: the first
	// record has offset hdr_size and lies at position 0.
	file->buffer_offset = sizeof(struct mail_transaction_log_header);
	file->sync_offset = file->buffer_offset;
	file->sync_highest_modseq = file->hdr.initial_modseq;
	file->max_tail_offset = file->sync_offset;
	log_file_insert_into_list(file);
	return file;
}

// Tells log_file_try_open() what to do with the file. LOG_HDR_ERROR leaves the cause in errno,
// which decides about another try under NFS.
enum log_hdr_result {
	LOG_HDR_ERROR = -1,
	// unusable and deleted by the opener
	LOG_HDR_DELETE = 0,
	LOG_HDR_USABLE = 1,
	// unusable to this process only: it is neither written nor deleted
	LOG_HDR_FOREIGN = 2,
};

// Reads the header and checks it field by field, the version first because the meaning of the
// others depends on it. A bad field costs the file, except where the file may be right and this
// process outdated.
static enum log_hdr_result log_file_read_hdr(struct mail_transaction_log_file *file,
					     bool ignore_estale)
{
	struct mail_transaction_log *log = file->log;
	struct mail_index *index = log->index;

	if (file->corrupted)
		return LOG_HDR_DELETE;

	// Whatever a short file does not fill stays 0, so the tests below do not see old values.
	memset(&file->hdr, 0, sizeof(file->hdr));
	size_t pos = 0;
	// A read may return less than asked for; the loop goes on until the struct is full or the file
	// ends, and pos tells how much is real.
	while (pos < sizeof(file->hdr)) {
		ssize_t ret = pread(file->fd, PTR_OFFSET(&file->hdr, pos),
				    sizeof(file->hdr) - pos, pos);
		if (ret < 0) {
			if (errno == EINTR)
				continue;
			// A stale handle is not reported while the caller still has tries left.
			if (errno != ESTALE || !ignore_estale)
				mail_index_file_set_syscall_error(index, file->filepath, "pread()");
			return LOG_HDR_ERROR;
		}
		if (ret == 0)
			break;
		pos += ret;
	}

	// Comes before the length test, so an empty file, which shows version 0, is dropped without a
	// corruption error.
	if (file->hdr.major_version != MAIL_TRANSACTION_LOG_MAJOR_VERSION)
		return LOG_HDR_DELETE;
	if (pos < MAIL_TRANSACTION_LOG_HEADER_MIN_SIZE) {
		mail_transaction_log_file_set_corrupted(file,
			"unexpected end of file while reading header");
		return LOG_HDR_DELETE;
	}
	// a file cut inside its header has no compat flags to judge it by
	if (pos > offsetof(struct mail_transaction_log_header, compat_flags) &&
	    file->hdr.minor_version >= 2 &&
	    file->hdr.compat_flags != MAIL_INDEX_COMPAT_LITTLE_ENDIAN) {
		mail_index_set_error(index, "Rebuilding index file %s: CPU architecture changed",
				     index->filepath);
		return LOG_HDR_DELETE;
	}
	if (file->hdr.hdr_size < MAIL_TRANSACTION_LOG_HEADER_MIN_SIZE) {
		mail_transaction_log_file_set_corrupted(file, "Header size too small");
		return LOG_HDR_DELETE;
	}
	// A header longer than our struct is fine as long as the struct was filled; records are still
	// looked for from hdr_size on.
	if (pos < file->hdr.hdr_size && pos < sizeof(file->hdr)) {
		mail_transaction_log_file_set_corrupted(file,
			"unexpected end of file while reading header");
		return LOG_HDR_DELETE;
	}
	if (file->hdr.hdr_size < sizeof(file->hdr)) {
		// A shorter header is followed by records, whose bytes were read into the remaining
		// fields. Left there, they could pass for an initial_modseq.
		memset(PTR_OFFSET(&file->hdr, file->hdr.hdr_size), 0,
		       sizeof(file->hdr) - file->hdr.hdr_size);
	}

	if (file->hdr.indexid == 0) {
		// The mark is already on disk, so only this struct has to follow it.
		file->corrupted = true;
		mail_index_set_error(index, "Transaction log file %s: marked corrupted",
				     file->filepath);
		return LOG_HDR_DELETE;
	}
	// A differing id is adopted when the index has none yet or is just being created; otherwise it
	// shows that the file belongs to another index.
	if (file->hdr.indexid != index->indexid) {
		if (index->indexid != 0 && !index->initial_create) {
			// Probably a recreated index that this process has not read yet:
			// the file is healthy, only not ours.
			mail_transaction_log_file_set_unusable(file, "indexid changed %u -> %u",
							       index->indexid, file->hdr.indexid);
			return LOG_HDR_FOREIGN;
		}
		index->indexid = file->hdr.indexid;
	}

	// The list is sorted by this number and asserts that it is unique.
	for (struct mail_transaction_log_file *f = log->files; f != NULL; f = f->next) {
		if (f->hdr.file_seq == file->hdr.file_seq) {
			// which of the two is right is unknown: leave both on disk
			mail_transaction_log_file_set_unusable(file,
				"duplicate transaction log sequence (%u)", f->hdr.file_seq);
			return LOG_HDR_FOREIGN;
		}
	}

	file->sync_highest_modseq = file->hdr.initial_modseq;
	return LOG_HDR_USABLE;
}

// Inode and device tell whether two structs mean the same file. Time and size are added when
// log_file_create_locked() asks whether the file was touched since.
static void log_file_set_identity(struct mail_transaction_log_file *file, const struct stat *st)
{
	file->st_ino = st->st_ino;
	file->st_dev = st->st_dev;
	file->last_mtime = st->st_mtime;
	file->last_size = st->st_size;
}

static bool log_file_is_listed(struct mail_transaction_log_file *file)
{
	// Needs the identity of file to be set already.
	for (struct mail_transaction_log_file *f = file->log->files; f != NULL; f = f->next) {
		if (f->st_ino == file->st_ino && f->st_dev == file->st_dev)
			return true;
	}
	return false;
}

static void log_file_close_fd(struct mail_transaction_log_file *file)
{
	if (file->fd == -1)
		return;
	if (close(file->fd) < 0)
		mail_index_file_set_syscall_error(file->log->index, file->filepath, "close()");
	// Marks it closed, so a second call does nothing.
	file->fd = -1;
}

// 1 opened, 0 missing, -1 error.
static int log_file_open_fd(struct mail_transaction_log_file *file)
{
	// Opened for writing even if only reading is planned: the write lock and the corruption mark
	// both use this descriptor.
	file->fd = nfs_safe_open(file->filepath, O_RDWR);
	if (file->fd != -1)
		return 1;
	if (errno == ENOENT)
		return 0;
	mail_index_file_set_syscall_error(file->log->index, file->filepath, "open()");
	return -1;
}

// One attempt at opening. 1 means usable and added to the list; 0 means missing, already listed or
// unusable. The descriptor is left open on failure for the caller to close.
static int log_file_try_open(struct mail_transaction_log_file *file, bool check_existing,
			     bool ignore_estale)
{
	struct mail_index *index = file->log->index;
	struct stat st;

	int ret = log_file_open_fd(file);
	if (ret <= 0)
		return ret;
	if (fstat(file->fd, &st) < 0) {
		if (errno != ESTALE || !ignore_estale)
			mail_index_file_set_syscall_error(index, file->filepath, "fstat()");
		return -1;
	}
	// Set before the header is judged, so that a later creation can recognise a file that was
	// refused but left on disk.
	log_file_set_identity(file, &st);
	if (check_existing && log_file_is_listed(file))
		return 0;

	switch (log_file_read_hdr(file, ignore_estale)) {
	case LOG_HDR_ERROR:
		return -1;
	case LOG_HDR_FOREIGN:
		return 0;
	case LOG_HDR_DELETE:
		// Another process may have come to the same verdict and deleted it first, which is no
		// error.
		if (unlink(file->filepath) < 0 && errno != ENOENT) {
			mail_index_set_error(index, "unlink(%s) failed: %m", file->filepath);
		}
		return 0;
	case LOG_HDR_USABLE:
		break;
	}
	mail_transaction_log_file_add_to_list(file);
	return 1;
}

int mail_transaction_log_file_open(struct mail_transaction_log_file *file, bool check_existing)
{
	// i runs from 0 to 10, giving one first attempt and ten retries. In the last one retry_left is
	// false, so a stale handle is reported at last.
	for (unsigned int i = 0;; i++) {
		bool retry_left = i < LOG_FILE_ESTALE_RETRIES;
		int ret = log_file_try_open(file, check_existing, retry_left);
		if (ret > 0)
			return 1;
		// errno says something only when the result is -1, which is why 0 is tested first.
		if (ret == 0 || errno != ESTALE || !retry_left) {
			log_file_close_fd(file);
			return ret;
		}
		// The stale handle has to go, so that the next attempt looks the path up again.
		log_file_close_fd(file);
	}
}

// Another process created the new file while we waited for the lock: use theirs.
static int log_file_use_created(struct mail_transaction_log_file *file)
{
	// Does not add the file to the list; the caller does that after giving up its dot-lock.
	struct stat st;

	int ret = log_file_open_fd(file);
	if (ret <= 0)
		return ret;
	if (log_file_read_hdr(file, false) == LOG_HDR_USABLE && fstat(file->fd, &st) == 0) {
		log_file_set_identity(file, &st);
		return 1;
	}
	// The other file is no use either. The caller takes 0 as leave to replace it with a new one.
	log_file_close_fd(file);
	return 0;
}

static void log_file_keep_previous(struct mail_transaction_log_file *file)
{
	struct mail_index *index = file->log->index;
	const char *path2 = t_strconcat(file->filepath, ".2", NULL);

	// A link cannot be made over an existing name, so the older copy goes first.
	if (unlink(path2) < 0 && errno != ENOENT)
		mail_index_set_error(index, "unlink(%s) failed: %m", path2);
	// The hard link gives the old log a second name while it keeps the first until the rename, so
	// the path does not go missing in between.
	if (nfs_safe_link(file->filepath, path2, false) < 0 &&
	    errno != ENOENT && errno != EEXIST) {
		mail_index_set_error(index, "link(%s, %s) failed: %m", file->filepath, path2);
	}
}

// With start and length 0 the unlock covers the whole file.
static void log_file_end_creation_lock(struct mail_transaction_log_file *file, int fd)
{
	struct flock fl;

	memset(&fl, 0, sizeof(fl));
	fl.l_type = F_UNLCK;
	fl.l_whence = SEEK_SET;
	if (fcntl(fd, F_SETLK, &fl) < 0)
		mail_index_file_set_syscall_error(file->log->index, file->filepath, "fcntl(F_UNLCK)");
}

// Runs while the dot-lock is held, with fd open on the lock file. 1 means another process's log
// was taken over, 0 that ours is in place, and -1 that the caller has to clean up fd and the lock.
static int log_file_create_locked(struct mail_transaction_log_file *file, int fd,
				  struct dotlock **dotlock, bool reset)
{
	struct mail_transaction_log *log = file->log;
	struct mail_index *index = log->index;
	bool keep_previous = false;
	struct stat st;

	// A reset replaces whatever is there, without looking at it and without keeping it under the
	// second name.
	if (!reset) {
		if (nfs_safe_stat(file->filepath, &st) < 0) {
			if (errno != ENOENT) {
				mail_index_file_set_syscall_error(index, file->filepath, "stat()");
				return -1;
			}
		} else if (st.st_ino == file->st_ino && st.st_dev == file->st_dev &&
			   st.st_mtime == file->last_mtime &&
			   (uoff_t)st.st_size == file->last_size) {
			// The path still holds the very file this struct described before, unchanged, so
			// replacing it is a rotation and the old log is kept.
			keep_previous = true;
		} else {
			// The path holds something this struct has not seen. A usable log is taken instead of
			// being overwritten by ours.
			int ret = log_file_use_created(file);
			if (ret < 0)
				return -1;
			if (ret > 0) {
				(void)file_dotlock_delete(dotlock);
				mail_transaction_log_file_add_to_list(file);
				return 1;
			}
		}
	}

	if (log_file_init_hdr(file, reset) < 0)
		return -1;
	// The header goes into the lock file, so under the real name the log first appears with a
	// complete header.
	if (mail_transaction_log_io.pwrite(fd, &file->hdr, sizeof(file->hdr), 0) < 0) {
		mail_index_file_set_syscall_error(index, file->filepath, "write_full()");
		return -1;
	}
	if (index->nfs_flush && mail_transaction_log_io.fdatasync(fd) < 0) {
		mail_index_file_set_syscall_error(index, file->filepath, "fdatasync()");
		return -1;
	}
	if (fstat(fd, &st) < 0) {
		mail_index_file_set_syscall_error(index, file->filepath, "fstat()");
		return -1;
	}
	// Taken after the write, which changes size and time. The rename keeps the inode, so the
	// identity stays true afterwards.
	log_file_set_identity(file, &st);

	// Whoever holds the head's lock expects to hold the new log's too. It is taken before the
	// rename, so nobody can append to the new file first.
	if (log->head != NULL && log->head->locked) {
		file->fd = fd;
		int ret = mail_transaction_log_file_lock(file);
		// fd does not belong to the struct until the rename has succeeded; it was lent for the
		// locking call.
		file->fd = -1;
		if (ret < 0)
			return -1;
	}
	if (keep_previous)
		log_file_keep_previous(file);

	// The flag keeps fd open, as it becomes the log's own descriptor.
	if (file_dotlock_replace(dotlock, DOTLOCK_REPLACE_FLAG_DONT_CLOSE_FD) <= 0) {
		mail_index_file_set_syscall_error(index, file->filepath, "file_dotlock_replace()");
		return -1;
	}
	// the creation lock's fcntl lock stays only as the writer lock taken on this descriptor
	if (!file->locked || index->lock_method != FILE_LOCK_METHOD_FCNTL)
		log_file_end_creation_lock(file, fd);
	file->fd = fd;
	mail_transaction_log_file_add_to_list(file);
	return 0;
}

// Returns 0 whether our file or another process's was put in the list. The dot-lock is gone on
// return either way.
int mail_transaction_log_file_create(struct mail_transaction_log_file *file, bool reset)
{
	struct mail_transaction_log *log = file->log;
	struct mail_index *index = log->index;
	struct dotlock *dotlock;

	i_assert(!MAIL_INDEX_IS_IN_MEMORY(index));

	// The XOR yields the permission bits to take away: 0600 ^ 0666 is 0066, so group and others
	// get nothing.
	mode_t old_mask = umask(index->mode ^ 0666);
	int fd = file_dotlock_open(&log->new_dotlock_settings, file->filepath,
				   (enum dotlock_create_flags)0, &dotlock);
	// Restored at once, since the mask applies to the whole process.
	umask(old_mask);
	if (fd == -1) {
		mail_index_file_set_syscall_error(index, file->filepath, "file_dotlock_open()");
		return -1;
	}
	// An index gid of -1 means no group change, and the uid of -1 leaves the owner as it is.
	if (index->gid != (gid_t)-1 && fchown(fd, (uid_t)-1, index->gid) < 0) {
		mail_index_file_set_syscall_error(index, file->filepath, "fchown()");
		(void)file_dotlock_delete(&dotlock);
		return -1;
	}
	// The stat under the lock must see the file now at the path, not a handle cached before the
	// lock was won.
	if (index->nfs_flush)
		nfs_flush_file_handle_cache(file->filepath);

	int ret;
	T_BEGIN {
		ret = log_file_create_locked(file, fd, &dotlock, reset);
	} T_END;
	if (ret < 0) {
		// The writer lock was taken before a later step failed. Releasing it needs the descriptor,
		// so fd is lent once more.
		if (file->locked) {
			file->fd = fd;
			mail_transaction_log_file_unlock(file);
			file->fd = -1;
		}
		// deleting the lock closes its descriptor; a failed rename left it to us
		if (dotlock != NULL)
			(void)file_dotlock_delete(&dotlock);
		else if (close(fd) < 0)
			mail_index_file_set_syscall_error(index, file->filepath, "close()");
		return -1;
	}
	return 0;
}

// One dot-lock serves the files of a log, and dotlock_count counts the holders. During a rotation
// the head makes it 1 and the new file 2.
static int log_file_dotlock(struct mail_transaction_log_file *file)
{
	struct mail_transaction_log *log = file->log;
	struct mail_index *index = log->index;

	if (log->dotlock_count > 0) {
		log->dotlock_count++;
		return 0;
	}
	int ret = file_dotlock_create(&log->dotlock_settings, file->filepath,
				      (enum dotlock_create_flags)0, &log->dotlock);
	if (ret > 0) {
		log->dotlock_count++;
		return 0;
	}
	if (ret < 0) {
		mail_index_file_set_syscall_error(index, file->filepath, "file_dotlock_create()");
		return -1;
	}
	// Lets the index tell a timeout apart from other locking failures, which return the same -1.
	index->index_lock_timeout = true;
	mail_index_set_error(index, "Timeout while waiting for dotlock for transaction log file %s",
			     file->filepath);
	return -1;
}

static void log_file_dotlock_release(struct mail_transaction_log_file *file)
{
	struct mail_transaction_log *log = file->log;

	i_assert(log->dotlock_count > 0);
	// The first of two holders to unlock leaves the lock file in place; the second one deletes it.
	if (--log->dotlock_count > 0)
		return;
	int ret = file_dotlock_delete(&log->dotlock);
	if (ret < 0) {
		mail_index_file_set_syscall_error(log->index, file->filepath,
						  "file_dotlock_delete()");
	} else if (ret == 0) {
		mail_index_set_error(log->index, "Dotlock was lost for transaction log file %s",
				     file->filepath);
	}
}

// Takes the writer lock by the index's lock method. It does not nest: locking twice needs one
// unlock, which then releases it.
int mail_transaction_log_file_lock(struct mail_transaction_log_file *file)
{
	struct mail_index *index = file->log->index;

	if (file->locked)
		return 0;
	// No other process can reach a log in memory, so the flag is enough.
	if (MAIL_TRANSACTION_LOG_FILE_IN_MEMORY(file)) {
		file->locked = true;
		return 0;
	}
	if (index->lock_method == FILE_LOCK_METHOD_DOTLOCK) {
		if (log_file_dotlock(file) < 0)
			return -1;
		file->locked = true;
		return 0;
	}

	// A leftover lock would be overwritten here and could no longer be released.
	i_assert(file->file_lock == NULL);
	int ret = mail_index_lock_fd(index, file->filepath, file->fd, F_WRLCK,
				     file->log->dotlock_settings.timeout, &file->file_lock);
	if (ret > 0) {
		file->locked = true;
		return 0;
	}
	if (ret < 0) {
		mail_index_file_set_syscall_error(index, file->filepath,
						  "mail_index_wait_lock_fd()");
		return -1;
	}
	index->index_lock_timeout = true;
	mail_index_set_error(index, "Timeout while waiting for lock for transaction log file %s",
			     file->filepath);
	return -1;
}

// Releases what the lock holds on disk; file->locked is the caller's.
static void log_file_release_lock(struct mail_transaction_log_file *file)
{
	if (file->log->index->lock_method == FILE_LOCK_METHOD_DOTLOCK)
		log_file_dotlock_release(file);
	else if (file->file_lock != NULL)
		file_unlock(&file->file_lock);
}

// An unlocked file is left alone, so cleanup code may call this without checking. The flag is
// cleared first and counts as released even if dropping the disk lock reports an error.
void mail_transaction_log_file_unlock(struct mail_transaction_log_file *file)
{
	if (!file->locked)
		return;
	file->locked = false;
	if (MAIL_TRANSACTION_LOG_FILE_IN_MEMORY(file))
		return;
	log_file_release_lock(file);
}

// Gathers the file from its header to sync_offset in a buffer of its own, then gives up the
// descriptor. After a failed read it returns -1 with the file still open and locked as before.
int mail_transaction_log_file_move_to_memory(struct mail_transaction_log_file *file)
{
	struct mail_index *index = file->log->index;

	if (MAIL_TRANSACTION_LOG_FILE_IN_MEMORY(file))
		return 0;

	if (file->mmap_base != NULL) {
		// the buffer refers to the mapping: copy the checked part before the mapping goes
		size_t size = I_MIN(file->mmap_size, file->sync_offset);
		// Bytes beyond sync_offset are unchecked and stay behind.
		buffer_t *buf = buffer_create_dynamic(default_pool, size);
		buffer_append(buf, file->mmap_base, size);
		buffer_free(&file->buffer);
		if (munmap(file->mmap_base, file->mmap_size) < 0)
			mail_index_file_set_syscall_error(index, file->filepath, "munmap()");
		file->mmap_base = NULL;
		file->mmap_size = 0;
		file->buffer = buf;
		file->buffer_offset = 0;
	}
	// Later reads have no file to go back to, so the buffer must begin at 0 and reach sync_offset.
	// One that starts later, or that our own appends have outgrown, is filled from the file.
	if (file->buffer == NULL || file->buffer_offset != 0 ||
	    file->buffer->used < file->sync_offset) {
		if (mail_transaction_log_file_read_from(file, 0) <= 0)
			return -1;
	}
	// appends continue right after the last whole transaction
	buffer_set_used_size(file->buffer, file->sync_offset);

	// The disk lock is released while the descriptor is still open. file->locked stays set, so the
	// holder goes on as the writer and unlocks as usual later.
	if (file->locked)
		log_file_release_lock(file);
	log_file_close_fd(file);
	return 0;
}
