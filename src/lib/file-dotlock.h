// Dot-locks: a lock file beside the locked file, created atomically and naming its owner.
// Stale locks of dead local processes or of silent hosts are removed; a lock is only ever removed while it is ours.
// Once the process was told to terminate (lib-signals), a wait ends and no new lock is taken:
// -1 with errno EINTR.
#ifndef FILE_DOTLOCK_H
#define FILE_DOTLOCK_H

#include <ctime>
#include <sys/types.h>

struct dotlock_settings {
	// Prefix of the link method's temporary file; NULL for ".temp.<host>.<pid>.".
	// Relative to the lock file's directory unless it starts with "/".
	const char *temp_prefix;
	// NULL for ".lock".
	const char *lock_suffix;

	// Seconds to keep trying.
	unsigned int timeout;
	// Seconds without any change to the lock file and the locked file after
	// which a lock whose owner cannot be checked counts as stale; 0: never.
	unsigned int stale_timeout;

	// Called at most once a second while waiting. With stale TRUE the lock is
	// about to be overridden in secs_left seconds; answering FALSE postpones it.
	bool (*callback)(unsigned int secs_left, bool stale, void *context);
	void *context;

	// O_EXCL creation instead of a temporary file and link().
	bool use_excl_lock:1;
	// Flush NFS caches before looking at files and ignore change times.
	bool nfs_flush:1;
	// Wait for changes of the lock file with change notification.
	bool use_io_notify:1;
	// For file_dotlock_open(): the lock file has no owner line; its owner holds an fcntl
	// write lock on it instead (kept on the descriptor file_dotlock_replace() leaves open),
	// and a lock file nobody has fcntl-locked is stale at once.
	bool fcntl_owner:1;
};

enum dotlock_create_flags {
	// Look once, do not wait.
	DOTLOCK_CREATE_FLAG_NONBLOCK = 0x01,
	// Create no lock file: only examine, wait for and clear an existing lock.
	DOTLOCK_CREATE_FLAG_CHECKONLY = 0x02
};

enum dotlock_replace_flags {
	// Replace only while the lock file is still ours.
	DOTLOCK_REPLACE_FLAG_VERIFY_OWNER = 0x01,
	// The caller keeps the lock file's descriptor and closes it.
	DOTLOCK_REPLACE_FLAG_DONT_CLOSE_FD = 0x02
};

// A held dot-lock.
struct dotlock {
	// the caller's settings with the suffix defaulted
	struct dotlock_settings settings;

	// the lock file as created
	dev_t dev;
	ino_t ino;
	// its modification time as last known; 0 for an opened lock never touched
	time_t mtime;

	char *path;
	char *lock_path;
	// open only for a lock taken by file_dotlock_open()
	int fd;

	time_t lock_time;
};

// 1 with the lock taken (owner line written); 0 when it could not be had in
// time and -1 on error, both with *dotlock_r NULL (errno EAGAIN for 0). With
// DOTLOCK_CREATE_FLAG_CHECKONLY a free lock gives 1 and *dotlock_r NULL.
int file_dotlock_create(const struct dotlock_settings *set, const char *path,
			enum dotlock_create_flags flags, struct dotlock **dotlock_r);
// Takes the lock with an empty lock file kept open, and returns its descriptor
// for writing the locked file's new content (see file_dotlock_replace()).
// -1 with *dotlock_r NULL on error or when the time ran out (errno EAGAIN).
int file_dotlock_open(const struct dotlock_settings *set, const char *path,
		      enum dotlock_create_flags flags, struct dotlock **dotlock_r);
// The same with the lock file created with the permissions mode, then owned
// by uid and gid.
int file_dotlock_open_mode(const struct dotlock_settings *set, const char *path,
			   enum dotlock_create_flags flags, mode_t mode,
			   uid_t uid, gid_t gid, struct dotlock **dotlock_r);

// Renames the lock file over the locked file and frees the lock. 1 done, 0 the
// lock was no longer ours (errno EEXIST), -1 error.
int file_dotlock_replace(struct dotlock **dotlock, enum dotlock_replace_flags flags);
// Removes the lock file while it is still ours and frees the lock. 1 removed,
// 0 when it was overridden (errno EEXIST) or already deleted, -1 error.
int file_dotlock_delete(struct dotlock **dotlock);

// Marks the lock alive for waiters: 0, or -1 on error.
int file_dotlock_touch(struct dotlock *dotlock);
// TRUE while the lock path names the file behind the lock's open descriptor.
bool file_dotlock_is_locked(struct dotlock *dotlock);
const char *file_dotlock_get_lock_path(struct dotlock *dotlock);

#endif
