// Locking of the index file: lock ids counted within the process over one file lock, shared
// locks waited for, exclusive locks only tried (or upgraded while the log is locked).
// A timeout sets the index's error; wrong or stale lock ids are programming errors or ignored.
#include "lib.h"
#include "nfs-workarounds.h"
#include "mail-index-private.h"

#include <fcntl.h>

// Answers a lock request first from the lock already held, then by upgrading the file lock or
// taking a new one; each grant raises a count and returns an id. A shared id equals the current
// counter and an exclusive id is one higher. The counter moves in steps of two, so the lowest bit
// tells the two kinds apart, and its move at the last unlock turns earlier ids stale. Both entry
// points for locking drop the NFS read cache after a successful grant, before the caller reads the
// file.
int mail_index_lock_fd(struct mail_index *index, const char *path, int fd, int lock_type,
		       unsigned int timeout_secs, struct file_lock **lock_r)
{
	if (fd == -1) {
		i_assert(MAIL_INDEX_IS_IN_MEMORY(index));
		*lock_r = NULL;
		return 1;
	}
	return mail_index_io.wait_lock(fd, path, lock_type, index->lock_method,
				       timeout_secs, lock_r);
}

void mail_index_flush_read_cache(struct mail_index *index, const char *path, int fd,
				 bool locked)
{
	if (!index->nfs_flush)
		return;
	if (locked && (index->lock_method == FILE_LOCK_METHOD_FCNTL ||
		       index->lock_method == FILE_LOCK_METHOD_FLOCK))
		nfs_flush_read_cache_locked(path, fd);
	else
		nfs_flush_read_cache_unlocked(path, fd);
}

// Call this only once the lock is held, because the id comes from the current counter: at counter
// 4 a shared holder gets 4 and an exclusive holder gets 5.
static unsigned int mail_index_count_lock(struct mail_index *index, int lock_type)
{
	if (lock_type == F_RDLCK) {
		index->shared_lock_count++;
		return index->lock_id_counter;
	}
	index->excl_lock_count++;
	return index->lock_id_counter + 1;
}

// 1 locked, 0 not now (timeout or would block), -1 failure.
static int mail_index_lock(struct mail_index *index, int lock_type, unsigned int timeout_secs,
			   unsigned int *lock_id_r)
{
	i_assert(lock_type == F_RDLCK || lock_type == F_WRLCK);

	// Either kind of held lock covers a shared request, but only an exclusive one covers an
	// exclusive request. The file lock is not touched here.
	if ((lock_type == F_RDLCK && index->lock_type != F_UNLCK) ||
	    (lock_type == F_WRLCK && index->lock_type == F_WRLCK)) {
		*lock_id_r = mail_index_count_lock(index, lock_type);
		return 1;
	}

	if (index->lock_method == FILE_LOCK_METHOD_DOTLOCK && !MAIL_INDEX_IS_IN_MEMORY(index)) {
		// the log's lock serialises writers; the file itself is never locked
		if (lock_type == F_WRLCK)
			return 0;
		index->lock_type = F_RDLCK;
		*lock_id_r = mail_index_count_lock(index, lock_type);
		return 1;
	}

	int ret;
	if (lock_type == F_WRLCK && index->log_locked) {
		if (index->file_lock != NULL)
			ret = file_lock_try_update(index->file_lock, F_WRLCK);
		else
			ret = mail_index_lock_fd(index, index->filepath, index->fd, F_WRLCK, 0,
						 &index->file_lock);
	} else if (index->file_lock != NULL) {
		// a shared lock becomes exclusive only under the log lock
		i_assert(lock_type == F_WRLCK);
		return 0;
	} else {
		ret = mail_index_lock_fd(index, index->filepath, index->fd, lock_type,
					 timeout_secs, &index->file_lock);
	}
	if (ret <= 0)
		return ret;

	// An upgrade from shared to exclusive leaves the counter alone, so shared ids given out
	// earlier stay valid.
	if (index->lock_type == F_UNLCK)
		index->lock_id_counter += 2;
	index->lock_type = lock_type;
	*lock_id_r = mail_index_count_lock(index, lock_type);
	return 1;
}

int mail_index_lock_shared(struct mail_index *index, unsigned int *lock_id_r)
{
	int ret = mail_index_lock(index, F_RDLCK, index->shared_lock_timeout_secs, lock_id_r);
	if (ret > 0) {
		mail_index_flush_read_cache(index, index->filepath, index->fd, true);
		return 0;
	}
	if (ret == 0) {
		mail_index_set_error(index, "Timeout while waiting for shared lock for index file %s",
				     index->filepath);
		index->index_lock_timeout = true;
	}
	return -1;
}

int mail_index_try_lock_exclusive(struct mail_index *index, unsigned int *lock_id_r)
{
	int ret = mail_index_lock(index, F_WRLCK, 0, lock_id_r);
	if (ret > 0)
		mail_index_flush_read_cache(index, index->filepath, index->fd, true);
	return ret;
}

bool mail_index_is_locked(struct mail_index *index, unsigned int lock_id)
{
	if ((lock_id & 1) == 0)
		return lock_id == index->lock_id_counter && index->shared_lock_count > 0;
	return lock_id == index->lock_id_counter + 1 && index->excl_lock_count > 0;
}

void mail_index_unlock(struct mail_index *index, unsigned int *_lock_id)
{
	unsigned int lock_id = *_lock_id;
	*_lock_id = 0;

	if ((lock_id & 1) == 0) {
		// A shared id from an earlier round of locking is ignored, while a wrong exclusive id
		// stops at the assertions below.
		if (!mail_index_is_locked(index, lock_id))
			return;
		index->shared_lock_count--;
	} else {
		i_assert(lock_id == index->lock_id_counter + 1);
		i_assert(index->excl_lock_count > 0);
		i_assert(index->lock_type == F_WRLCK);
		// When the last exclusive holder leaves but shared ones remain, the lock goes down to
		// shared. The counter stays, so the remaining ids still match.
		if (--index->excl_lock_count == 0 && index->shared_lock_count > 0) {
			if (index->file_lock != NULL)
				(void)file_lock_try_update(index->file_lock, F_RDLCK);
			index->lock_type = F_RDLCK;
		}
	}

	if (index->shared_lock_count == 0 && index->excl_lock_count == 0) {
		// If the counter was 4, ids 4 and 5 stop matching from here on.
		index->lock_id_counter += 2;
		index->lock_type = F_UNLCK;
		if (index->file_lock != NULL)
			file_unlock(&index->file_lock);
	}
}
