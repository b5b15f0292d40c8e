// Locking of mbox files against other processes: the configured read and write lists of
// methods (dot-lock, fcntl, flock, lockf) taken in list order under one time limit,
// holder counts and lock ids inside the process, and downgrading a write lock to a read
// lock without unlocking in between. Timeouts and system call failures are recorded on
// the storage; an invalid lock configuration ends the process.
#ifndef MBOX_LOCK_H
#define MBOX_LOCK_H

#include "mbox-storage.h"

// The lock methods, in the order of the method table; distinct from the mailbox's
// mbox_lock_type field, which is F_UNLCK, F_RDLCK or F_WRLCK.
enum mbox_lock_method {
	MBOX_LOCK_DOTLOCK = 0,
	MBOX_LOCK_DOTLOCK_TRY,
	MBOX_LOCK_FCNTL,
	MBOX_LOCK_FLOCK,
	MBOX_LOCK_LOCKF,

	MBOX_LOCK_COUNT
};

// lock_type F_RDLCK or F_WRLCK. 1 locked with *lock_id_r set, 0 timed out
// (MAIL_ERROR_TEMP "Timeout while waiting for lock"), -1 error.
int mbox_lock(struct mbox_mailbox *mbox, int lock_type, unsigned int *lock_id_r);
// Releases a lock of the current generation: 0, or -1 when a release failed.
int mbox_unlock(struct mbox_mailbox *mbox, unsigned int lock_id);

// Refreshes a held dot-lock so that others do not take it for stale: 0, or -1.
int mbox_dotlock_touch(struct mbox_mailbox *mbox);

// Forgets the lock settings read from the environment, so that the next lock reads
// MBOX_READ_LOCKS, MBOX_WRITE_LOCKS and the timeouts again.
void mbox_lock_settings_reset(void);

#endif
