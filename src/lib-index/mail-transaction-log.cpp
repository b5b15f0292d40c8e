// The transaction log object of an index: its chain of open files with the head appended to,
// opening and creating ".log", rotation (the old head stays as ".log.2"), refreshing when another
// process rotated, finding older files, and the writer lock on the head.
// Errors are the index error with -1; a lost ".log" is recreated and the index marked for rewrite.
#include "lib.h"
#include "ioloop.h"
#include "nfs-workarounds.h"
#include "mail-index-private.h"
#include "mail-transaction-log-private.h"

// Allocates the log without opening a file. The head stays NULL until mail_transaction_log_open(),
// mail_transaction_log_create() or a move to memory sets one.
struct mail_transaction_log *mail_transaction_log_alloc(struct mail_index *index)
{
	struct mail_transaction_log *log = i_new(struct mail_transaction_log, 1);
	log->index = index;

	log->dotlock_settings.lock_suffix = MAIL_TRANSACTION_LOG_LOCK_SUFFIX;
	log->dotlock_settings.timeout = MAIL_TRANSACTION_LOG_LOCK_TIMEOUT;
	log->dotlock_settings.stale_timeout = MAIL_TRANSACTION_LOG_DOTLOCK_CHANGE_TIMEOUT;
	// Copied after the timeouts are set, so both lock kinds share them; the suffix is then
	// overridden for the lock that guards a new log.
	log->new_dotlock_settings = log->dotlock_settings;
	log->new_dotlock_settings.lock_suffix = MAIL_TRANSACTION_LOG_NEWLOCK_SUFFIX;
	// the lock file is the new log itself: no owner line, its creator's fcntl lock shows
	// it alive, so that one left by a killed process is taken over at once
	log->new_dotlock_settings.fcntl_owner = true;
	return log;
}

// Run at the start of open and create rather than at allocation, so that the index's locking and
// NFS options count as they are at that moment.
static void log_set_dotlock_flags(struct mail_transaction_log *log)
{
	log->dotlock_settings.use_excl_lock = log->index->use_excl_dotlocks;
	log->dotlock_settings.nfs_flush = log->index->nfs_flush;
	log->new_dotlock_settings.use_excl_lock = log->index->use_excl_dotlocks;
	log->new_dotlock_settings.nfs_flush = log->index->nfs_flush;
}

// Frees files from the front of the list up to the first one still referenced. Files behind it
// stay even when unreferenced, because a reader of the old file may walk on into them through
// next. With refcounts 0, 0, 1, 0 the first two go and the last is kept, but loses its lock.
void mail_transaction_logs_clean(struct mail_transaction_log *log)
{
	struct mail_transaction_log_file *file = log->files;

	while (file != NULL && file->refcount == 0) {
		// Saved first, as the file cannot be read once it is freed.
		struct mail_transaction_log_file *next = file->next;
		mail_transaction_log_file_free(&file);
		file = next;
	}
	for (; file != NULL; file = file->next) {
		if (file->locked && file->refcount == 0)
			mail_transaction_log_file_unlock(file);
	}
}

// The old head is freed once nothing references it, else only unlocked.
static void log_set_head(struct mail_transaction_log *log, struct mail_transaction_log_file *file)
{
	struct mail_transaction_log_file *old = log->head;

	// The head owns one reference. It is taken before the old head's is dropped, so that the
	// clean-up below cannot free the new head.
	if (file != NULL)
		file->refcount++;
	// Switched before the clean-up, so that log->head does not point to a file freed there.
	log->head = file;
	if (old == NULL)
		return;
	i_assert(old->refcount > 0);
	if (--old->refcount == 0)
		mail_transaction_logs_clean(log);
	else
		mail_transaction_log_file_unlock(old);
}

static void log_free_open_file(struct mail_transaction_log *log)
{
	if (log->open_file != NULL)
		mail_transaction_log_file_free(&log->open_file);
}

// Deletes ".log.2" once its last modification is at least MAIL_TRANSACTION_LOG2_STALE_SECS old. A
// failure sets the index error but does not fail the open that called this.
static void log_remove_stale_log2(struct mail_transaction_log *log)
{
	struct mail_index *index = log->index;
	const char *path = t_strconcat(index->filepath, MAIL_TRANSACTION_LOG_PREV_SUFFIX, NULL);
	struct stat st;

	if (nfs_safe_stat(path, &st) < 0) {
		// A missing file is the normal case when no rotation has happened or the old log was
		// already deleted.
		if (errno != ENOENT && errno != ESTALE)
			mail_index_set_error(index, "stat(%s) failed: %m", path);
		return;
	}
	if (st.st_mtime + MAIL_TRANSACTION_LOG2_STALE_SECS <= ioloop_time) {
		if (unlink(path) < 0 && errno != ENOENT)
			mail_index_set_error(index, "unlink(%s) failed: %m", path);
	}
}

int mail_transaction_log_open(struct mail_transaction_log *log)
{
	struct mail_index *index = log->index;

	log_set_dotlock_flags(log);
	log_free_open_file(log);
	if (MAIL_INDEX_IS_IN_MEMORY(index))
		return 0;

	const char *path = t_strconcat(index->filepath, MAIL_TRANSACTION_LOG_SUFFIX, NULL);
	struct mail_transaction_log_file *file = mail_transaction_log_file_alloc(log, path);
	int ret = mail_transaction_log_file_open(file, false);
	if (ret <= 0) {
		// Kept on 0 and on -1 alike: a following mail_transaction_log_create() takes from it the
		// identity of the file it is to replace.
		log->open_file = file;
		return ret;
	}
	log_set_head(log, file);
	T_BEGIN {
		log_remove_stale_log2(log);
	} T_END;
	return 1;
}

// The current head is replaced only after the new file was created; on -1 it stays as it was.
int mail_transaction_log_create(struct mail_transaction_log *log, bool reset)
{
	struct mail_index *index = log->index;

	log_set_dotlock_flags(log);
	if (MAIL_INDEX_IS_IN_MEMORY(index)) {
		struct mail_transaction_log_file *file =
			mail_transaction_log_file_alloc_in_memory(log);
		log_set_head(log, file);
		return 0;
	}

	const char *path = t_strconcat(index->filepath, MAIL_TRANSACTION_LOG_SUFFIX, NULL);
	struct mail_transaction_log_file *file = mail_transaction_log_file_alloc(log, path);
	if (log->open_file != NULL) {
		// what a failed open saw: tells a file we replace from one just made elsewhere
		file->st_ino = log->open_file->st_ino;
		file->st_dev = log->open_file->st_dev;
		file->last_mtime = log->open_file->last_mtime;
		file->last_size = log->open_file->last_size;
		// Set just for the duration of the create call below and cleared after it on success and
		// failure alike.
		log->replaced_file_seq = log->open_file->hdr.file_seq;
		log_free_open_file(log);
	}
	int ret = mail_transaction_log_file_create(file, reset);
	log->replaced_file_seq = 0;
	if (ret < 0) {
		mail_transaction_log_file_free(&file);
		return -1;
	}
	log_set_head(log, file);
	return 1;
}

void mail_transaction_log_close(struct mail_transaction_log *log)
{
	// Views go first: a file they still referenced would survive the clean-up and trip the
	// assertion at the end.
	mail_transaction_log_views_close(log);
	log_free_open_file(log);
	log_set_head(log, NULL);
	// Needed even after the head is dropped: without a head log_set_head() returns before
	// cleaning, and unreferenced files may still be listed.
	mail_transaction_logs_clean(log);
	i_assert(log->files == NULL);
}

void mail_transaction_log_free(struct mail_transaction_log **_log)
{
	struct mail_transaction_log *log = *_log;

	*_log = NULL;
	mail_transaction_log_close(log);
	log->index->log = NULL;
	i_free(log);
}

// Without a head a new in-memory one is made; otherwise the existing head object is converted in
// place, so references to it stay valid.
int mail_transaction_log_move_to_memory(struct mail_transaction_log *log)
{
	if (log->head == NULL) {
		log_set_head(log, mail_transaction_log_file_alloc_in_memory(log));
		return 0;
	}
	return mail_transaction_log_file_move_to_memory(log->head);
}

void mail_transaction_log_indexid_changed(struct mail_transaction_log *log)
{
	struct mail_index *index = log->index;

	// Drops the unreferenced files at the front first, so that those need no marking.
	mail_transaction_logs_clean(log);
	// The index was recreated: the old files are not its log any more, but they are not
	// damaged either, so other processes may still read them.
	for (struct mail_transaction_log_file *f = log->files; f != NULL; f = f->next) {
		if (f->hdr.indexid != index->indexid) {
			mail_transaction_log_file_set_unusable(f, "indexid changed: %u -> %u",
							       f->hdr.indexid, index->indexid);
		}
	}
	// The result is ignored: if creating fails, the old head, marked unusable above, remains the
	// head.
	if (log->head != NULL && log->head->hdr.indexid != index->indexid)
		(void)mail_transaction_log_create(log, false);
}

void mail_transaction_log_get_head(struct mail_transaction_log *log,
				   uint32_t *file_seq_r, uoff_t *file_offset_r)
{
	i_assert(log->head != NULL);
	*file_seq_r = log->head->hdr.file_seq;
	*file_offset_r = log->head->sync_offset;
}

// TRUE when the given position is exactly the one the head's header names as its predecessor's.
// With prev_file_seq 4 and prev_file_offset 1200, (4, 1200) matches and (4, 1000) does not.
bool mail_transaction_log_is_head_prev(struct mail_transaction_log *log,
				       uint32_t file_seq, uoff_t file_offset)
{
	return log->head->hdr.prev_file_seq == file_seq &&
	       log->head->hdr.prev_file_offset == file_offset;
}

void mail_transaction_log_get_mailbox_sync_pos(struct mail_transaction_log *log,
					       uint32_t *file_seq_r, uoff_t *file_offset_r)
{
	*file_seq_r = log->head->hdr.file_seq;
	*file_offset_r = log->head->max_tail_offset;
}

// The position is in the head and can only move forward. With saved_tail_offset 200 and
// max_tail_offset 500, 700 raises the maximum, 300 is accepted but changes nothing, and 100 fails
// the assertion.
void mail_transaction_log_set_mailbox_sync_pos(struct mail_transaction_log *log,
					       uint32_t file_seq, uoff_t file_offset)
{
	i_assert(file_seq == log->head->hdr.file_seq);
	i_assert(file_offset >= log->head->saved_tail_offset);

	if (file_offset >= log->head->max_tail_offset)
		log->head->max_tail_offset = file_offset;
}

bool mail_transaction_log_want_rotate(struct mail_transaction_log *log)
{
	struct mail_transaction_log_file *file = log->head;

	// Above the maximum size the file's age does not matter.
	if (file->sync_offset > MAIL_TRANSACTION_LOG_ROTATE_MAX_SIZE)
		return true;
	// Between the two limits the file must also be older than MAIL_TRANSACTION_LOG_ROTATE_TIME; at
	// or below the minimum even an old file is kept.
	return file->sync_offset > MAIL_TRANSACTION_LOG_ROTATE_MIN_SIZE &&
	       (int32_t)file->hdr.create_stamp <
		       (int32_t)(ioloop_time - MAIL_TRANSACTION_LOG_ROTATE_TIME);
}

// Replaces the locked head by a new file. On success the new head is locked and the old one freed
// or unlocked; on -1 the old head is still in place.
int mail_transaction_log_rotate(struct mail_transaction_log *log, bool reset)
{
	struct mail_transaction_log_file *file;

	i_assert(log->head->locked);

	if (MAIL_TRANSACTION_LOG_FILE_IN_MEMORY(log->head)) {
		file = mail_transaction_log_file_alloc_in_memory(log);
		// After a reset the new file must not be taken as continuing the old one, so its link back
		// is cleared.
		if (reset) {
			file->hdr.prev_file_seq = 0;
			file->hdr.prev_file_offset = 0;
		}
	} else {
		struct stat st;
		// Taken from the open descriptor, not the path, so that the identity is that of the file
		// we hold locked even if the path now names another.
		if (fstat(log->head->fd, &st) < 0) {
			return mail_index_file_set_syscall_error(log->index, log->head->filepath,
								 "fstat()");
		}
		file = mail_transaction_log_file_alloc(log, log->head->filepath);
		file->st_ino = st.st_ino;
		file->st_dev = st.st_dev;
		file->last_mtime = st.st_mtime;
		file->last_size = st.st_size;
		if (mail_transaction_log_file_create(file, reset) < 0) {
			mail_transaction_log_file_free(&file);
			return -1;
		}
	}
	// an in-memory successor is locked like the head it replaces
	if (mail_transaction_log_file_lock(file) < 0) {
		mail_transaction_log_file_free(&file);
		return -1;
	}
	// Done last: the old head's lock is given up here, when the new one is already held.
	log_set_head(log, file);
	return 0;
}

// Returns 0 both when the head is still current and when it was replaced, so a caller that needs
// to know compares log->head. The old head may be freed here; whoever uses it afterwards must hold
// a reference.
int mail_transaction_log_refresh(struct mail_transaction_log *log, bool nfs_flush)
{
	struct mail_index *index = log->index;
	struct stat st;

	if (MAIL_TRANSACTION_LOG_FILE_IN_MEMORY(log->head))
		return 0;

	const char *path = t_strconcat(index->filepath, MAIL_TRANSACTION_LOG_SUFFIX, NULL);
	if (index->nfs_flush && nfs_flush)
		nfs_flush_file_handle_cache(path);
	if (nfs_safe_stat(path, &st) < 0) {
		if (errno != ENOENT)
			return mail_index_file_set_syscall_error(index, path, "stat()");
		// deleted under us: start a new log and rewrite the index whole
		if (mail_transaction_log_create(log, false) < 0)
			return -1;
		index->need_recreate = true;
		return 0;
	}
	// Rotation puts another file at the path, which shows as a different inode or device.
	if (st.st_ino == log->head->st_ino && st.st_dev == log->head->st_dev)
		return 0;

	struct mail_transaction_log_file *file = mail_transaction_log_file_alloc(log, path);
	// 0 is a failure here too: the path has a file, but not a usable one, and the old head is
	// kept.
	if (mail_transaction_log_file_open(file, false) <= 0) {
		mail_transaction_log_file_free(&file);
		return -1;
	}
	log_set_head(log, file);
	return 0;
}

// Looks in three places: a newer head on disk if file_seq is beyond ours, the files already
// listed, then ".log.2". Gives 1 with the file, 0 when it is not there, -1 on error.
int mail_transaction_log_find_file(struct mail_transaction_log *log, uint32_t file_seq,
				   bool nfs_flush, struct mail_transaction_log_file **file_r)
{
	struct mail_index *index = log->index;

	if (file_seq > log->head->hdr.file_seq) {
		// Rotating needs the head's lock, so while we hold it no newer file can exist.
		if (log->head->locked)
			return 0;
		// The first try does without the cache flush; the second, flushing one is made only if the
		// sequence is still too new and both the caller and the index ask for it.
		if (mail_transaction_log_refresh(log, false) < 0)
			return -1;
		if (file_seq > log->head->hdr.file_seq) {
			if (!nfs_flush || !index->nfs_flush)
				return 0;
			if (mail_transaction_log_refresh(log, true) < 0)
				return -1;
			if (file_seq > log->head->hdr.file_seq)
				return 0;
		}
	}

	for (struct mail_transaction_log_file *f = log->files; f != NULL; f = f->next) {
		if (f->hdr.file_seq == file_seq) {
			*file_r = f;
			return 1;
		}
	}
	if (MAIL_INDEX_IS_IN_MEMORY(index))
		return 0;

	const char *path = t_strconcat(index->filepath, MAIL_TRANSACTION_LOG_PREV_SUFFIX, NULL);
	struct mail_transaction_log_file *file = mail_transaction_log_file_alloc(log, path);
	int ret = mail_transaction_log_file_open(file, true);
	if (ret <= 0) {
		mail_transaction_log_file_free(&file);
		return ret;
	}
	// listed now with refcount 0: the next clean-up drops it unless a view takes it
	if (file->hdr.file_seq != file_seq)
		return 0;
	*file_r = file;
	return 1;
}

// Locks the head, then checks that ".log" is still that file. If it was rotated meanwhile, the
// lock is on an old file and the loop starts over with the new head.
int mail_transaction_log_lock_head(struct mail_transaction_log *log)
{
	for (;;) {
		struct mail_transaction_log_file *file = log->head;
		if (mail_transaction_log_file_lock(file) < 0)
			return -1;

		// another process may have rotated between our look and the lock
		file->refcount++;
		int ret = mail_transaction_log_refresh(log, true);
		// Compared while our extra reference still holds the file, as the clean-up below may free
		// it.
		bool same = log->head == file;
		// Zero means that the refresh replaced the head and ours was the last reference; a file
		// that is still the head keeps the head's own.
		if (--file->refcount == 0) {
			mail_transaction_logs_clean(log);
		} else if (!same) {
			mail_transaction_log_file_unlock(file);
		}
		if (ret < 0)
			return -1;
		if (same)
			return 0;
	}
}

int mail_transaction_log_sync_lock(struct mail_transaction_log *log,
				   uint32_t *file_seq_r, uoff_t *file_offset_r)
{
	struct mail_index *index = log->index;

	// The lock does not nest: a second sync must not begin before
	// mail_transaction_log_sync_unlock().
	i_assert(!index->log_locked);

	if (mail_transaction_log_lock_head(log) < 0)
		return -1;
	// nobody else can append now: read to the real end
	if (mail_transaction_log_file_map(log->head, log->head->sync_offset, (uoff_t)-1) <= 0) {
		mail_transaction_log_file_unlock(log->head);
		return -1;
	}
	// Set after the mapping has succeeded, so that a failed call leaves nothing for the caller to
	// unlock.
	index->log_locked = true;
	*file_seq_r = log->head->hdr.file_seq;
	*file_offset_r = log->head->sync_offset;
	return 0;
}

void mail_transaction_log_sync_unlock(struct mail_transaction_log *log)
{
	i_assert(log->index->log_locked);

	log->index->log_locked = false;
	// The current head is the right file even after a rotation during the sync, since rotating
	// hands the lock on to the new head.
	mail_transaction_log_file_unlock(log->head);
}
