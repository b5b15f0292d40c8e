// Whole-file read and write locks on an open descriptor, taken with fcntl or flock.
// A wait is bounded by an alarm; a lock not had in time is reported as 0. Once the process was
// told to terminate (lib-signals), a wait ends and no new lock is taken: -1 with errno EINTR.
#ifndef FILE_LOCK_H
#define FILE_LOCK_H

#include <sys/types.h>

enum file_lock_method {
	FILE_LOCK_METHOD_FCNTL = 0,
	FILE_LOCK_METHOD_FLOCK = 1,
	// dot-locks have their own operations; file locks refuse this one
	FILE_LOCK_METHOD_DOTLOCK = 2
};

struct file_lock {
	// not owned: the caller closes it
	int fd;
	char *path;
	// F_RDLCK or F_WRLCK as given when taken
	int lock_type;
	enum file_lock_method lock_method;
};

// SIGALRM after secs seconds (0: disarmed), from a timer of the lock code's own: an interval
// timer the process runs (setitimer, alarm) is left alone.
void file_lock_alarm(unsigned int secs);

// "fcntl", "flock" and "dotlock" in any case.
bool file_lock_method_parse(const char *name, enum file_lock_method *method_r);

// lock_type is F_RDLCK or F_WRLCK. 1 with *lock_r set, 0 when the lock is
// held elsewhere or the wait ran out (fcntl: errno EAGAIN; flock leaves the
// errno of the interrupted call), -1 on an error (logged).
// A wait relies on SIGALRM being caught without restarting system calls.
int file_try_lock(int fd, const char *path, int lock_type,
		  enum file_lock_method lock_method, struct file_lock **lock_r);
int file_wait_lock(int fd, const char *path, int lock_type,
		   enum file_lock_method lock_method, unsigned int timeout_secs,
		   struct file_lock **lock_r);
// Changes the held lock's type without waiting: 1, 0 (would block) or -1.
int file_lock_try_update(struct file_lock *lock, int lock_type);

// Releases the lock and frees it; *lock becomes NULL.
void file_unlock(struct file_lock **lock);
// Frees the record only, for a descriptor that is about to be closed anyway.
void file_lock_free(struct file_lock **lock);

#endif
