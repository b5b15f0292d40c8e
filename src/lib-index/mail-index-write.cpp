// Writing the index's current map to the index file: in place (changed records, then the base
// header last) when the file is unchanged and can be locked exclusively at once, otherwise
// whole into "<index>.tmp" renamed over the file. A whole rewrite costs the whole file and a
// sync, so routine writes leave it until the log every open replays has grown large.
// Never fails towards the caller: a failed write is logged and moves the index to memory, the
// log keeping every change.
#include "lib.h"
#include "buffer.h"
#include "read-full.h"
#include "mail-index-private.h"
#include "mail-transaction-log-private.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#define MAIL_INDEX_WRITE_BUF_SIZE (1024 * 64)

// Writes all of data through the index's I/O seam: positioned from offset on,
// or at the file position when offset is negative. A write that accepts
// nothing is ENOSPC; EINTR is retried.
static int mail_index_write_full(int fd, const void *data, size_t size, off_t offset)
{
	const char *p = static_cast<const char *>(data);
	while (size > 0) {
		ssize_t ret = offset < 0 ? mail_index_io.write(fd, p, size) :
			mail_index_io.pwrite(fd, p, size, offset);
		if (ret < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		if (ret == 0) {
			errno = ENOSPC;
			return -1;
		}
		p += ret;
		size -= (size_t)ret;
		if (offset >= 0)
			offset += ret;
	}
	return 0;
}

static int mail_index_pwrite_all(int fd, const void *data, size_t size, uoff_t offset)
{
	return mail_index_write_full(fd, data, size, (off_t)offset);
}

static int mail_index_write_all(int fd, const void *data, size_t size)
{
	return mail_index_write_full(fd, data, size, -1);
}

// Buffers the whole-file writes; the first failure sticks.
struct mail_index_file_writer {
	int fd;
	buffer_t *buf;
	bool failed;
};

static void mail_index_writer_flush(struct mail_index_file_writer *w)
{
	if (!w->failed && w->buf->used > 0 &&
	    mail_index_write_all(w->fd, w->buf->data, w->buf->used) < 0)
		w->failed = true;
	buffer_set_used_size(w->buf, 0);
}

static void mail_index_writer_add(struct mail_index_file_writer *w, const void *data,
				  size_t size)
{
	if (w->buf->used + size > MAIL_INDEX_WRITE_BUF_SIZE)
		mail_index_writer_flush(w);
	if (size >= MAIL_INDEX_WRITE_BUF_SIZE) {
		if (!w->failed && mail_index_write_all(w->fd, data, size) < 0)
			w->failed = true;
		return;
	}
	buffer_append(w->buf, data, size);
}

static int mail_index_write_map_to(struct mail_index_map *map, int fd)
{
	struct mail_index_file_writer w = { fd, buffer_create_dynamic(default_pool,
								       MAIL_INDEX_WRITE_BUF_SIZE),
					    false };
	size_t base_size = I_MIN(map->hdr.base_header_size, sizeof(map->hdr));
	mail_index_writer_add(&w, &map->hdr, base_size);
	mail_index_writer_add(&w, (const char *)map->hdr_base + base_size,
			      map->hdr.header_size - base_size);
	mail_index_writer_add(&w, map->rec_map->records,
			      (size_t)map->rec_map->records_count * map->hdr.record_size);
	mail_index_writer_flush(&w);
	buffer_free(&w.buf);
	return w.failed ? -1 : 0;
}

static int mail_index_recreate(struct mail_index *index)
{
	struct mail_index_map *map = index->map;
	i_assert(map->hdr.indexid == index->indexid);

	const char *path;
	int fd = mail_index_create_tmp_file(index, &path);
	if (fd == -1)
		return -1;

	int ret = 0;
	if (mail_index_write_map_to(map, fd) < 0) {
		mail_index_file_set_syscall_error(index, path, "write()");
		ret = -1;
	} else if (!index->fsync_disable && mail_index_io.fdatasync(fd) < 0) {
		mail_index_file_set_syscall_error(index, path, "fdatasync()");
		ret = -1;
	}
	if (close(fd) < 0) {
		mail_index_file_set_syscall_error(index, path, "close()");
		ret = -1;
	}
	if (ret == 0 && mail_index_io.rename(path, index->filepath) < 0) {
		int err = errno;
		if (err == ENOSPC || err == EDQUOT)
			index->nodiskspace = true;
		else
			mail_index_set_error(index, "rename(%s, %s) failed: %s", path,
					     index->filepath, strerror(err));
		ret = -1;
	}
	if (ret < 0 && unlink(path) < 0 && errno != ENOENT)
		mail_index_set_error(index, "unlink(%s) failed: %s", path, strerror(errno));
	return ret;
}

static int mail_index_write_in_place(struct mail_index *index)
{
	struct mail_index_map *map = index->map;
	struct mail_index_record_map *rec_map = map->rec_map;
	size_t base_size = I_MIN(map->hdr.base_header_size, sizeof(map->hdr));

	if (map->write_ext_header &&
	    mail_index_pwrite_all(index->fd, (const char *)map->hdr_base + map->hdr.base_header_size,
				  map->hdr.header_size - map->hdr.base_header_size,
				  map->hdr.base_header_size) < 0)
		return mail_index_set_syscall_error(index, "pwrite_full()");
	if (rec_map->write_seq_first != 0) {
		size_t size = (size_t)(rec_map->write_seq_last - rec_map->write_seq_first + 1) *
			map->hdr.record_size;
		uoff_t offset = map->hdr.header_size +
			(uoff_t)(rec_map->write_seq_first - 1) * map->hdr.record_size;
		if (mail_index_pwrite_all(index->fd,
					  MAIL_INDEX_MAP_IDX(map, rec_map->write_seq_first - 1),
					  size, offset) < 0)
			return mail_index_set_syscall_error(index, "pwrite_full()");
	}
	// the base header last: readers never see it announce data not yet written
	if (mail_index_pwrite_all(index->fd, &map->hdr, base_size, 0) < 0)
		return mail_index_set_syscall_error(index, "pwrite_full()");
	if (index->nfs_flush && mail_index_io.fdatasync(index->fd) < 0)
		return mail_index_set_syscall_error(index, "fdatasync()");
	return 0;
}

// true when the file must be rewritten whole; otherwise *lock_id_r is the exclusive lock.
static bool mail_index_want_atomic(struct mail_index *index, unsigned int *lock_id_r)
{
	struct mail_index_map *map = index->map;
	struct mail_index_record_map *rec_map = map->rec_map;

	*lock_id_r = 0;
	if (map->write_atomic || map->hdr.base_header_size < MAIL_INDEX_HEADER_MIN_SIZE ||
	    index->fd == -1 || index->last_read_log_file_seq == 0 ||
	    index->last_read_stat.st_size < MAIL_INDEX_MIN_WRITE_BYTES ||
	    (uint64_t)rec_map->write_seq_last - rec_map->write_seq_first +
	    MAIL_INDEX_MAX_WRITE_SEQS + 1 >= rec_map->records_count)
		return true;

	struct stat st;
	if (stat(index->filepath, &st) < 0) {
		if (errno != ENOENT)
			mail_index_set_syscall_error(index, "stat()");
		return true;
	}
	if (st.st_ino != index->last_read_stat.st_ino ||
	    st.st_ctim.tv_sec != index->last_read_stat.st_ctim.tv_sec ||
	    st.st_ctim.tv_nsec != index->last_read_stat.st_ctim.tv_nsec)
		return true;

	// flock() drops a shared lock before it tries the exclusive one: a mapping that relies
	// on the shared lock must not lose it
	if (index->lock_method == FILE_LOCK_METHOD_FLOCK && index->shared_lock_count > 0)
		return true;
	if (mail_index_try_lock_exclusive(index, lock_id_r) <= 0) {
		*lock_id_r = 0;
		return true;
	}
	struct mail_index_header hdr;
	int ret = pread_full(index->fd, &hdr, sizeof(hdr), 0);
	if (ret < 0 && errno != ESTALE)
		mail_index_set_syscall_error(index, "pread_full()");
	if (ret <= 0 || hdr.log_file_seq != index->last_read_log_file_seq ||
	    hdr.log_file_head_offset != index->last_read_log_file_head_offset) {
		// someone else wrote the file since we read it
		mail_index_unlock(index, lock_id_r);
		return true;
	}
	return false;
}

static void mail_index_write_map(struct mail_index *index, bool want_rotate, bool allow_atomic)
{
	struct mail_index_map *map = index->map;
	struct mail_index_record_map *rec_map = map->rec_map;

	if (!map->write_base_header && !map->write_ext_header && rec_map->write_seq_first == 0)
		return;

	if (!MAIL_INDEX_IS_IN_MEMORY(index)) {
		unsigned int lock_id;
		int ret;
		if (mail_index_want_atomic(index, &lock_id)) {
			if (!allow_atomic)
				return;
			ret = mail_index_recreate(index);
		} else {
			ret = mail_index_write_in_place(index);
			mail_index_unlock(index, &lock_id);
		}
		if (ret < 0) {
			(void)mail_index_move_to_memory(index);
			return;
		}
	}

	index->last_read_log_file_seq = map->hdr.log_file_seq;
	index->last_read_log_file_head_offset = map->hdr.log_file_head_offset;
	index->last_read_log_file_tail_offset = map->hdr.log_file_tail_offset;
	rec_map->write_seq_first = rec_map->write_seq_last = 0;
	map->write_atomic = false;
	map->write_base_header = false;
	map->write_ext_header = false;

	struct mail_transaction_log_file *head = index->log->head;
	if (want_rotate && !MAIL_INDEX_IS_IN_MEMORY(index) && head != NULL &&
	    map->hdr.log_file_seq == head->hdr.file_seq &&
	    map->hdr.log_file_tail_offset == map->hdr.log_file_head_offset)
		(void)mail_transaction_log_rotate(index->log, false);
}

void mail_index_write(struct mail_index *index, bool want_rotate)
{
	mail_index_write_map(index, want_rotate, true);
}

void mail_index_write_in_place_only(struct mail_index *index)
{
	mail_index_write_map(index, false, false);
}

uoff_t mail_index_replay_write_bytes(const struct mail_index *index)
{
	uoff_t bytes = index->last_read_stat.st_size / 4;
	return I_MAX(I_MIN(bytes, MAIL_INDEX_REPLAY_WRITE_MAX_BYTES),
		     MAIL_INDEX_REPLAY_WRITE_MIN_BYTES);
}

bool mail_index_replay_wants_write(struct mail_index *index)
{
	struct mail_transaction_log_file *head = index->log->head;
	return index->map->write_atomic || index->last_read_log_file_seq == 0 || head == NULL ||
		head->hdr.file_seq != index->last_read_log_file_seq ||
		head->sync_offset >= (uoff_t)index->last_read_log_file_head_offset +
		mail_index_replay_write_bytes(index);
}
