// Whole-file read and write locks on an open descriptor, taken with fcntl or flock.
// A wait is bounded by an alarm; a lock not had in time is reported as 0. Once lib-signals
// recorded a termination signal, a wait ends and no new lock is taken: -1, errno EINTR.
#include "lib.h"
#include "file-lock.h"
#include "lib-signals.h"

#include <csignal>
#include <ctime>
#include <strings.h>
#include <sys/file.h>

// timers are not inherited by a forked child: each process makes its own
static timer_t lock_timer;
static pid_t lock_timer_pid = 0;

void file_lock_alarm(unsigned int secs)
{
	struct itimerspec its;

	if (lock_timer_pid != getpid()) {
		struct sigevent sev;

		if (secs == 0)
			return;
		memset(&sev, 0, sizeof(sev));
		sev.sigev_notify = SIGEV_SIGNAL;
		sev.sigev_signo = SIGALRM;
		if (timer_create(CLOCK_MONOTONIC, &sev, &lock_timer) < 0)
			i_fatal("timer_create() failed: %m");
		lock_timer_pid = getpid();
	}
	memset(&its, 0, sizeof(its));
	its.it_value.tv_sec = secs;
	if (timer_settime(lock_timer, 0, &its, NULL) < 0)
		i_fatal("timer_settime() failed: %m");
}

// TRUE with errno EINTR once a termination signal came.
static bool file_lock_killed(void)
{
	if (lib_signals_get_kill_signal() == 0)
		return false;
	errno = EINTR;
	return true;
}

bool file_lock_method_parse(const char *name, enum file_lock_method *method_r)
{
	if (strcasecmp(name, "fcntl") == 0)
		*method_r = FILE_LOCK_METHOD_FCNTL;
	else if (strcasecmp(name, "flock") == 0)
		*method_r = FILE_LOCK_METHOD_FLOCK;
	else if (strcasecmp(name, "dotlock") == 0)
		*method_r = FILE_LOCK_METHOD_DOTLOCK;
	else
		return false;
	return true;
}

static const char *lock_type_name(int lock_type)
{
	switch (lock_type) {
	case F_RDLCK:
		return "read-lock";
	case F_WRLCK:
		return "write-lock";
	case F_UNLCK:
		return "unlock";
	}
	i_unreached();
}

static int file_lock_do_fcntl(int fd, const char *path, int lock_type,
			      unsigned int timeout_secs)
{
	struct flock fl;
	int ret;

	memset(&fl, 0, sizeof(fl));
	fl.l_type = lock_type;
	fl.l_whence = SEEK_SET;
	fl.l_start = 0;
	fl.l_len = 0;

	ret = fcntl(fd, timeout_secs != 0 ? F_SETLKW : F_SETLK, &fl);
	if (timeout_secs != 0)
		file_lock_alarm(0);
	if (ret == 0)
		return 1;

	if (timeout_secs == 0 && (errno == EACCES || errno == EAGAIN))
		return 0;
	if (errno == EINTR && file_lock_killed())
		return -1;
	if (errno == EINTR) {
		// the alarm went off
		errno = EAGAIN;
		return 0;
	}
	i_error("fcntl(%s) locking failed for file %s: %s",
		lock_type_name(lock_type), path,
		errno == EACCES ? "File is locked by another process (EACCES)" :
		strerror(errno));
	return -1;
}

static int file_lock_do_flock(int fd, const char *path, int lock_type,
			      unsigned int timeout_secs)
{
	int operation;
	int ret;

	switch (lock_type) {
	case F_RDLCK:
		operation = LOCK_SH;
		break;
	case F_WRLCK:
		operation = LOCK_EX;
		break;
	case F_UNLCK:
		operation = LOCK_UN;
		break;
	default:
		i_unreached();
	}
	if (timeout_secs == 0)
		operation |= LOCK_NB;

	ret = flock(fd, operation);
	if (timeout_secs != 0)
		file_lock_alarm(0);
	if (ret == 0)
		return 1;
	if (errno == EINTR && file_lock_killed())
		return -1;

	if (errno == EWOULDBLOCK || errno == EINTR)
		return 0;
	i_error("flock(%s) locking failed for file %s: %m",
		lock_type_name(lock_type), path);
	return -1;
}

static int file_lock_do(int fd, const char *path, int lock_type,
			enum file_lock_method lock_method,
			unsigned int timeout_secs)
{
	i_assert(fd != -1);

	// a process told to terminate takes no new lock; it still releases what it holds
	if (lock_type != F_UNLCK && file_lock_killed())
		return -1;
	if (timeout_secs != 0)
		file_lock_alarm(timeout_secs);

	switch (lock_method) {
	case FILE_LOCK_METHOD_FCNTL:
		return file_lock_do_fcntl(fd, path, lock_type, timeout_secs);
	case FILE_LOCK_METHOD_FLOCK:
		return file_lock_do_flock(fd, path, lock_type, timeout_secs);
	case FILE_LOCK_METHOD_DOTLOCK:
		break;
	}
	i_unreached();
}

int file_try_lock(int fd, const char *path, int lock_type,
		  enum file_lock_method lock_method, struct file_lock **lock_r)
{
	return file_wait_lock(fd, path, lock_type, lock_method, 0, lock_r);
}

int file_wait_lock(int fd, const char *path, int lock_type,
		   enum file_lock_method lock_method, unsigned int timeout_secs,
		   struct file_lock **lock_r)
{
	struct file_lock *lock;
	int ret;

	ret = file_lock_do(fd, path, lock_type, lock_method, timeout_secs);
	if (ret <= 0)
		return ret;

	lock = i_new(struct file_lock, 1);
	lock->fd = fd;
	lock->path = i_strdup(path);
	lock->lock_type = lock_type;
	lock->lock_method = lock_method;
	*lock_r = lock;
	return 1;
}

int file_lock_try_update(struct file_lock *lock, int lock_type)
{
	return file_lock_do(lock->fd, lock->path, lock_type,
			    lock->lock_method, 0);
}

void file_unlock(struct file_lock **_lock)
{
	struct file_lock *lock = *_lock;

	if (file_lock_do(lock->fd, lock->path, F_UNLCK,
			 lock->lock_method, 0) == 0) {
		// unlocking never waits for anyone, so this is unexpected
		i_error("file_unlock(%s) failed: %m", lock->path);
	}
	file_lock_free(_lock);
}

void file_lock_free(struct file_lock **_lock)
{
	struct file_lock *lock = *_lock;

	*_lock = NULL;
	i_free(lock->path);
	i_free(lock);
}
