// Dot-locks: a lock file beside the locked file, created atomically and naming its owner.
// Stale locks of dead local processes or of silent hosts are removed; a lock is only ever removed while it is ours.
// A lock file that holds the new content instead of an owner line can show its owner's life by
// an fcntl lock on it. Once the process was told to terminate, a wait ends at once and no new
// lock is taken (errno EINTR).
#include "lib.h"
#include "close-keep-errno.h"
#include "file-dotlock.h"
#include "hostpid.h"
#include "ioloop.h"
#include "lib-signals.h"
#include "nfs-workarounds.h"
#include "safe-mkstemp.h"
#include "str.h"
#include "write-full.h"

#include <csignal>
#include <sys/sysmacros.h>
#include <utime.h>

// A lock file without a complete owner line is taken for one without an owner, and one naming
// this process for one left behind, only once it is this many seconds old.
static constexpr time_t DOTLOCK_OWNER_READ_MIN_AGE = 2;
// The lock file's change time may be this far off the local clock before
// it is worth a warning.
static constexpr time_t DOTLOCK_TIMESTAMP_MAX_SKEW = 30;
static constexpr unsigned int DOTLOCK_OWNER_MAX_LEN = 511;
// Waits between looks last 100 to 200 ms.
static constexpr unsigned int DOTLOCK_WAIT_MIN_USECS = 100000;

struct file_change_info {
	dev_t dev;
	ino_t ino;
	off_t size;
	time_t ctime, mtime;
};

struct lock_info {
	const struct dotlock_settings *set;
	const char *path, *lock_path;
	// the link method's temporary file while it exists
	string_t *temp_path;
	int fd;

	struct file_change_info lock_info;
	struct file_change_info file_info;
	time_t last_change;

	bool have_pid:1;
	bool pid_read:1;
	bool use_io_notify:1;
	bool lock_stated:1;
	// this attempt made the lock file and still answers for it
	bool lock_created:1;
};

// What to do about a lock file that is there.
enum dotlock_decision {
	DOTLOCK_DECIDE_FAIL = -1,
	DOTLOCK_DECIDE_WAIT = 0,
	DOTLOCK_DECIDE_CREATE = 1
};

static struct dotlock *file_dotlock_alloc(const struct dotlock_settings *set,
					  const char *path)
{
	struct dotlock *dotlock = i_new(struct dotlock, 1);

	dotlock->settings = *set;
	if (dotlock->settings.lock_suffix == NULL)
		dotlock->settings.lock_suffix = ".lock";
	dotlock->path = i_strdup(path);
	dotlock->fd = -1;
	return dotlock;
}

static void file_dotlock_free(struct dotlock **_dotlock)
{
	struct dotlock *dotlock = *_dotlock;

	*_dotlock = NULL;
	if (dotlock->fd != -1) {
		int old_errno = errno;
		if (close(dotlock->fd) < 0)
			i_error("close(%s) failed: %m", dotlock->path);
		errno = old_errno;
	}
	i_free(dotlock->path);
	i_free(dotlock->lock_path);
	i_free(dotlock);
}

const char *file_dotlock_get_lock_path(struct dotlock *dotlock)
{
	if (dotlock->lock_path == NULL) {
		dotlock->lock_path = i_strconcat(dotlock->path,
						 dotlock->settings.lock_suffix,
						 NULL);
	}
	return dotlock->lock_path;
}

static bool same_file(dev_t dev1, ino_t ino1, dev_t dev2, ino_t ino2)
{
	return ino1 == ino2 && major(dev1) == major(dev2) &&
		minor(dev1) == minor(dev2);
}

// The owner's pid when the lock file names a process of this host, else 0.
static pid_t read_local_pid(const char *lock_path)
{
	char buf[DOTLOCK_OWNER_MAX_LEN + 1];
	ssize_t ret;
	int fd;

	fd = open(lock_path, O_RDONLY);
	if (fd == -1) {
		if (errno != ENOENT)
			i_error("open(%s) failed: %m", lock_path);
		return 0;
	}
	do {
		ret = read(fd, buf, sizeof(buf) - 1);
	} while (ret < 0 && errno == EINTR);
	if (ret < 0)
		i_error("read(%s) failed: %m", lock_path);
	if (close(fd) < 0)
		i_error("close(%s) failed: %m", lock_path);
	if (ret <= 0)
		return 0;

	if (buf[ret - 1] == '\n')
		ret--;
	buf[ret] = '\0';

	char *host = strchr(buf, ':');
	if (host == NULL)
		return 0;
	*host++ = '\0';
	if (strcmp(host, my_hostname) != 0)
		return 0;
	if (!is_numeric(buf, '\0'))
		return 0;

	unsigned long pid = strtoul(buf, NULL, 0);
	// a number out of the pid range would make kill() address process groups
	if (pid == 0 || pid > (unsigned long)INT_MAX)
		return 0;
	return (pid_t)pid;
}

// true when the file differs from what was seen last; raises last_change.
static bool update_change_info(const struct stat *st,
			       struct file_change_info *change,
			       time_t *last_change_r, time_t now,
			       bool check_ctime)
{
	time_t change_time;

	if (same_file(change->dev, change->ino, st->st_dev, st->st_ino) &&
	    change->mtime == st->st_mtime && change->size == st->st_size &&
	    (!check_ctime || change->ctime == st->st_ctime))
		return false;

	if (change->ctime == 0) {
		// first look: the file's own times say when it last changed
		if (st->st_mtime <= now &&
		    (st->st_mtime > st->st_ctime || !check_ctime))
			change_time = st->st_mtime;
		else
			change_time = st->st_ctime;
	} else {
		change_time = now;
	}
	if (*last_change_r < change_time)
		*last_change_r = change_time;

	change->ino = st->st_ino;
	change->dev = st->st_dev;
	change->ctime = st->st_ctime;
	change->mtime = st->st_mtime;
	change->size = st->st_size;
	return true;
}

// 1 when the lock file exists (*changed_r tells whether it changed since the
// last look), 0 when it is missing, -1 on error.
static int update_lock_info(time_t now, struct lock_info *li, bool *changed_r)
{
	struct stat st;

	if (li->set->nfs_flush && li->lock_stated) {
		nfs_flush_file_handle_cache(li->lock_path);
		nfs_flush_attr_cache_unlocked(li->lock_path);
	}
	li->lock_stated = true;

	if (nfs_safe_lstat(li->lock_path, &st) < 0) {
		if (errno == ENOENT)
			return 0;
		i_error("lstat(%s) failed: %m", li->lock_path);
		return -1;
	}
	*changed_r = update_change_info(&st, &li->lock_info, &li->last_change,
					now, !li->set->nfs_flush);
	return 1;
}

static void dotlock_random_usleep(void)
{
	usleep(rand() % DOTLOCK_WAIT_MIN_USECS + DOTLOCK_WAIT_MIN_USECS);
}

static enum dotlock_decision dotlock_override(struct lock_info *li)
{
	if (unlink(li->lock_path) < 0 && errno != ENOENT) {
		i_error("unlink(%s) failed: %m", li->lock_path);
		return DOTLOCK_DECIDE_FAIL;
	}
	// let the others that saw the stale lock settle before creating ours
	if (li->use_io_notify)
		dotlock_random_usleep();
	return DOTLOCK_DECIDE_CREATE;
}

static enum dotlock_decision
check_local_owner(time_t now, struct lock_info *li, pid_t pid)
{
	bool changed;

	if (pid != getpid() && (kill(pid, 0) == 0 || errno != ESRCH))
		return DOTLOCK_DECIDE_WAIT;
	// a young lock of this very pid may be held right now by another part of this process,
	// or by a child forked from it: only an old one is surely left behind
	if (pid == getpid() && now - li->lock_info.mtime <= DOTLOCK_OWNER_READ_MIN_AGE)
		return DOTLOCK_DECIDE_WAIT;

	// the owner is gone; remove the lock only if it is still the one we read
	switch (update_lock_info(now, li, &changed)) {
	case -1:
		return DOTLOCK_DECIDE_FAIL;
	case 0:
		return DOTLOCK_DECIDE_CREATE;
	}
	if (changed)
		return DOTLOCK_DECIDE_CREATE;
	return dotlock_override(li);
}

static enum dotlock_decision check_stale(time_t now, struct lock_info *li)
{
	const struct dotlock_settings *set = li->set;
	struct stat st;

	if (set->stale_timeout == 0 ||
	    li->last_change + (time_t)set->stale_timeout >= now)
		return DOTLOCK_DECIDE_WAIT;

	// the locked file being written keeps the lock alive too
	if (set->nfs_flush) {
		nfs_flush_file_handle_cache(li->path);
		nfs_flush_attr_cache_unlocked(li->path);
	}
	if (stat(li->path, &st) < 0) {
		if (errno != ENOENT) {
			i_error("stat(%s) failed: %m", li->path);
			return DOTLOCK_DECIDE_FAIL;
		}
	} else {
		(void)update_change_info(&st, &li->file_info, &li->last_change,
					 now, !set->nfs_flush);
	}
	if (li->last_change + (time_t)set->stale_timeout < now)
		return dotlock_override(li);
	return DOTLOCK_DECIDE_WAIT;
}

// The owner holds an fcntl write lock on the lock file for as long as it lives: a lock file
// that can be fcntl-locked is stale. Taking the fcntl lock ourselves (instead of only asking)
// makes an owner that has not locked it yet see the takeover.
static enum dotlock_decision check_fcntl_owner(struct lock_info *li)
{
	struct stat st, lst;
	struct flock fl;
	int fd;

	fd = open(li->lock_path, O_RDWR);
	if (fd == -1) {
		if (errno == ENOENT)
			return DOTLOCK_DECIDE_CREATE;
		i_error("open(%s) failed: %m", li->lock_path);
		return DOTLOCK_DECIDE_FAIL;
	}
	memset(&fl, 0, sizeof(fl));
	fl.l_type = F_WRLCK;
	fl.l_whence = SEEK_SET;
	if (fcntl(fd, F_SETLK, &fl) < 0) {
		enum dotlock_decision ret = DOTLOCK_DECIDE_WAIT;
		if (errno != EAGAIN && errno != EACCES) {
			i_error("fcntl(%s) locking failed: %m", li->lock_path);
			ret = DOTLOCK_DECIDE_FAIL;
		}
		close_keep_errno(fd);
		return ret;
	}
	// remove it only while the path still names the file we locked
	enum dotlock_decision ret = DOTLOCK_DECIDE_CREATE;
	if (fstat(fd, &st) < 0) {
		i_error("fstat(%s) failed: %m", li->lock_path);
		ret = DOTLOCK_DECIDE_FAIL;
	} else if (nfs_safe_lstat(li->lock_path, &lst) == 0 &&
		   same_file(st.st_dev, st.st_ino, lst.st_dev, lst.st_ino)) {
		ret = dotlock_override(li);
	}
	// closing releases our fcntl lock, after the unlink
	close_keep_errno(fd);
	return ret;
}

static enum dotlock_decision check_lock(time_t now, struct lock_info *li,
					bool changed)
{
	pid_t pid = 0;

	if (li->set->fcntl_owner)
		return check_fcntl_owner(li);

	if (changed || !li->pid_read) {
		// a complete owner line is trusted at once, however young the file
		pid = read_local_pid(li->lock_path);
		li->have_pid = pid != 0;
		li->pid_read = li->have_pid ||
			now - li->lock_info.mtime > DOTLOCK_OWNER_READ_MIN_AGE;
	} else if (li->have_pid) {
		pid = read_local_pid(li->lock_path);
		li->have_pid = pid != 0;
	}

	if (li->have_pid)
		return check_local_owner(now, li, pid);
	return check_stale(now, li);
}

// Writes the owner line; a lock file left empty is still a valid lock.
static int file_write_pid(int fd, const char *path)
{
	const char *line = t_strdup_printf("%s:%s", my_pid, my_hostname);

	if (write_full(fd, line, strlen(line)) < 0) {
		if (ftruncate(fd, 0) < 0) {
			i_error("ftruncate(%s) failed: %m", path);
			return -1;
		}
	}
	return 0;
}

static int file_owner_lock(int fd, const char *path)
{
	struct flock fl;

	memset(&fl, 0, sizeof(fl));
	fl.l_type = F_WRLCK;
	fl.l_whence = SEEK_SET;
	if (fcntl(fd, F_SETLK, &fl) == 0)
		return 1;
	if (errno == EAGAIN || errno == EACCES)
		return 0;
	i_error("fcntl(%s) locking failed: %m", path);
	return -1;
}

// The new lock file of the O_EXCL method under our fcntl lock: 1, 0 when a waiter took it
// for stale before we locked it (it removes the file), -1.
static int excl_lock_fcntl_owner(struct lock_info *li, int fd)
{
	struct stat st, lst;
	int ret;

	if ((ret = file_owner_lock(fd, li->lock_path)) <= 0)
		return ret;
	if (fstat(fd, &st) < 0) {
		i_error("fstat(%s) failed: %m", li->lock_path);
		return -1;
	}
	if (nfs_safe_lstat(li->lock_path, &lst) < 0 ||
	    !same_file(st.st_dev, st.st_ino, lst.st_dev, lst.st_ino))
		return 0;
	return 1;
}

// 1 created, 0 someone else holds the lock, -1 failed.
static int try_create_lock_excl(struct lock_info *li, bool write_pid)
{
	int fd, ret;

	fd = open(li->lock_path, O_RDWR | O_CREAT | O_EXCL, 0666);
	if (fd == -1) {
		if (errno == EEXIST)
			return 0;
		if (errno != ENOENT && errno != EACCES)
			i_error("open(%s) failed: %m", li->lock_path);
		return -1;
	}
	if (li->set->fcntl_owner && (ret = excl_lock_fcntl_owner(li, fd)) <= 0) {
		close_keep_errno(fd);
		return ret;
	}
	li->fd = fd;
	li->lock_created = true;
	if (write_pid && file_write_pid(fd, li->lock_path) < 0)
		return -1;
	return 1;
}

static void temp_path_init(struct lock_info *li)
{
	const char *prefix = li->set->temp_prefix;
	const char *slash;

	if (prefix == NULL || prefix[0] != '/') {
		slash = strrchr(li->lock_path, '/');
		if (slash != NULL)
			str_append_n(li->temp_path, li->lock_path,
				     slash - li->lock_path + 1);
	}
	if (prefix != NULL)
		str_append(li->temp_path, prefix);
	else
		str_printfa(li->temp_path, ".temp.%s.%s.", my_hostname, my_pid);
}

static int try_create_lock_link(struct lock_info *li, bool write_pid)
{
	const char *temp_path;
	int fd;

	if (str_len(li->temp_path) == 0) {
		temp_path_init(li);
		fd = safe_mkstemp(li->temp_path, 0666, (uid_t)-1, (gid_t)-1);
		if (fd == -1) {
			str_truncate(li->temp_path, 0);
			return -1;
		}
		li->fd = fd;
		if (write_pid && file_write_pid(fd, str_c(li->temp_path)) < 0)
			return -1;
		// nobody knows the file yet: the lock is ours before the lock path exists
		if (li->set->fcntl_owner &&
		    file_owner_lock(fd, str_c(li->temp_path)) <= 0)
			return -1;
	}

	temp_path = str_c(li->temp_path);
	if (nfs_safe_link(temp_path, li->lock_path, true) < 0) {
		if (errno == EEXIST)
			return 0;
		if (errno != EACCES) {
			i_error("link(%s, %s) failed: %m",
				temp_path, li->lock_path);
		}
		return -1;
	}
	li->lock_created = true;

	if (unlink(temp_path) < 0)
		i_error("unlink(%s) failed: %m", temp_path);
	str_truncate(li->temp_path, 0);
	return 1;
}

static void dotlock_wait_stop(void *context)
{
	io_loop_stop((struct ioloop *)context);
}

static void dotlock_wait(struct lock_info *li)
{
	if (li->use_io_notify) {
		struct ioloop *ioloop = io_loop_create();
		struct io *io;

		switch (io_add_notify(li->lock_path, dotlock_wait_stop,
				      ioloop, &io)) {
		case IO_NOTIFY_ADDED: {
			unsigned int msecs = (rand() % DOTLOCK_WAIT_MIN_USECS +
					      DOTLOCK_WAIT_MIN_USECS) / 1000;
			struct timeout *to =
				timeout_add(msecs, dotlock_wait_stop, ioloop);
			io_loop_run(ioloop);
			io_remove(&io);
			timeout_remove(&to);
			io_loop_destroy(&ioloop);
			return;
		}
		case IO_NOTIFY_NOTFOUND:
			// the lock is gone already: look again at once
			io_loop_destroy(&ioloop);
			return;
		case IO_NOTIFY_NOSUPPORT:
			io_loop_destroy(&ioloop);
			li->use_io_notify = false;
			break;
		}
	}
	dotlock_random_usleep();
}

static void dotlock_notify(struct lock_info *li, time_t now, time_t deadline)
{
	const struct dotlock_settings *set = li->set;
	time_t secs_left = deadline > now ? deadline - now : 0;
	time_t change_secs = now - li->last_change;

	if (change_secs < (time_t)(set->stale_timeout / 2) ||
	    change_secs > secs_left) {
		(void)set->callback((unsigned int)secs_left, false,
				    set->context);
		return;
	}
	time_t stale_left = (time_t)set->stale_timeout - change_secs;
	if (!set->callback(stale_left < 0 ? 0 : (unsigned int)stale_left, true,
			   set->context)) {
		// the caller still trusts the owner
		li->last_change = now;
	}
}

// Creating after the lock file was made: 1, or -1 with the file removed.
static int dotlock_created(struct lock_info *li, struct dotlock *dotlock,
			   time_t now)
{
	struct stat st;

	if (fstat(li->fd, &st) < 0) {
		i_error("fstat(%s) failed: %m", li->lock_path);
		return -1;
	}
	dotlock->lock_time = now;
	dotlock->dev = st.st_dev;
	dotlock->ino = st.st_ino;
	dotlock->fd = li->fd;
	li->fd = -1;
	li->lock_created = false;

	if (st.st_ctime - now > DOTLOCK_TIMESTAMP_MAX_SKEW ||
	    now - st.st_ctime > DOTLOCK_TIMESTAMP_MAX_SKEW) {
		i_warning("Created dotlock file's timestamp is different than "
			  "current time (%s vs %s): %s",
			  dec2str(st.st_ctime), dec2str(now), dotlock->path);
	}
	return 1;
}

// One locking attempt: 1 locked (or free, with CHECKONLY), 0 out of time
// (errno EAGAIN), -1 error.
static int dotlock_create(struct dotlock *dotlock,
			  enum dotlock_create_flags flags, bool write_pid)
{
	const struct dotlock_settings *set = &dotlock->settings;
	struct lock_info li;
	time_t now, deadline, last_notify = 0;
	bool changed;
	int ret;

	// a process told to terminate takes no new lock, not even one that is free
	if (lib_signals_get_kill_signal() != 0) {
		errno = EINTR;
		return -1;
	}

	now = time(NULL);
	deadline = (flags & DOTLOCK_CREATE_FLAG_NONBLOCK) != 0 ? 0 :
		now + set->timeout;

	memset(&li, 0, sizeof(li));
	li.set = set;
	li.path = dotlock->path;
	li.lock_path = file_dotlock_get_lock_path(dotlock);
	li.temp_path = t_str_new(256);
	li.fd = -1;
	li.use_io_notify = set->use_io_notify;

	for (;;) {
		ret = update_lock_info(now, &li, &changed);
		if (ret > 0)
			ret = check_lock(now, &li, changed);
		else if (ret == 0)
			ret = 1;
		if (ret < 0)
			break;
		if (ret > 0) {
			if ((flags & DOTLOCK_CREATE_FLAG_CHECKONLY) != 0)
				break;
			ret = set->use_excl_lock ?
				try_create_lock_excl(&li, write_pid) :
				try_create_lock_link(&li, write_pid);
			if (ret != 0)
				break;
		}

		// nothing is waited for in a non-blocking attempt
		if (deadline != 0 && set->callback != NULL &&
		    last_notify != now) {
			last_notify = now;
			T_BEGIN {
				dotlock_notify(&li, now, deadline);
			} T_END;
		}
		now = time(NULL);
		if (now >= deadline)
			break;
		if (lib_signals_get_kill_signal() != 0) {
			errno = EINTR;
			ret = -1;
			break;
		}
		dotlock_wait(&li);
		now = time(NULL);
	}

	if (ret > 0 && (flags & DOTLOCK_CREATE_FLAG_CHECKONLY) == 0)
		ret = dotlock_created(&li, dotlock, now);

	if (li.fd != -1) {
		int old_errno = errno;
		if (close(li.fd) < 0)
			i_error("close(%s) failed: %m", li.lock_path);
		errno = old_errno;
	}
	if (str_len(li.temp_path) > 0) {
		int old_errno = errno;
		if (unlink(str_c(li.temp_path)) < 0)
			i_error("unlink(%s) failed: %m", str_c(li.temp_path));
		errno = old_errno;
	}
	if (li.lock_created) {
		// a failed attempt must not leave a lock that nobody holds
		int old_errno = errno;
		if (unlink(li.lock_path) < 0 && errno != ENOENT)
			i_error("unlink(%s) failed: %m", li.lock_path);
		errno = old_errno;
	}
	if (ret == 0)
		errno = EAGAIN;
	return ret;
}

// Removes the lock file of a failed file_dotlock_create() if it is ours.
static void dotlock_remove_own(struct dotlock *dotlock)
{
	struct stat st;
	int old_errno = errno;

	if (nfs_safe_lstat(dotlock->lock_path, &st) == 0 &&
	    same_file(st.st_dev, st.st_ino, dotlock->dev, dotlock->ino) &&
	    unlink(dotlock->lock_path) < 0 && errno != ENOENT)
		i_error("unlink(%s) failed: %m", dotlock->lock_path);
	errno = old_errno;
}

int file_dotlock_create(const struct dotlock_settings *set, const char *path,
			enum dotlock_create_flags flags, struct dotlock **dotlock_r)
{
	struct dotlock *dotlock;
	struct stat st;
	int fd, ret;

	// closing the lock file would end the owner's fcntl lock at once
	i_assert(!set->fcntl_owner);

	*dotlock_r = NULL;
	dotlock = file_dotlock_alloc(set, path);
	T_BEGIN {
		ret = dotlock_create(dotlock, flags, true);
	} T_END;
	if (ret <= 0 || (flags & DOTLOCK_CREATE_FLAG_CHECKONLY) != 0) {
		file_dotlock_free(&dotlock);
		return ret;
	}

	fd = dotlock->fd;
	dotlock->fd = -1;
	if (close(fd) < 0) {
		i_error("close(%s) failed: %m", dotlock->lock_path);
		dotlock_remove_own(dotlock);
		file_dotlock_free(&dotlock);
		return -1;
	}

	// another process must not have taken the lock over at once
	if (nfs_safe_lstat(dotlock->lock_path, &st) < 0) {
		if (errno == ENOENT) {
			i_error("dotlock %s was immediately deleted under us",
				dotlock->lock_path);
		} else {
			i_error("stat(%s) failed: %m", dotlock->lock_path);
		}
		file_dotlock_free(&dotlock);
		return -1;
	}
	if (!same_file(st.st_dev, st.st_ino, dotlock->dev, dotlock->ino)) {
		i_error("dotlock %s was immediately recreated under us",
			dotlock->lock_path);
		file_dotlock_free(&dotlock);
		errno = ENOENT;
		return -1;
	}
	dotlock->mtime = st.st_mtime;
	*dotlock_r = dotlock;
	return 1;
}

int file_dotlock_open(const struct dotlock_settings *set, const char *path,
		      enum dotlock_create_flags flags, struct dotlock **dotlock_r)
{
	struct dotlock *dotlock;
	int ret;

	// a free lock would leave no descriptor to return
	i_assert((flags & DOTLOCK_CREATE_FLAG_CHECKONLY) == 0);

	*dotlock_r = NULL;
	dotlock = file_dotlock_alloc(set, path);
	T_BEGIN {
		ret = dotlock_create(dotlock, flags, false);
	} T_END;
	if (ret <= 0) {
		file_dotlock_free(&dotlock);
		return -1;
	}
	*dotlock_r = dotlock;
	return dotlock->fd;
}

int file_dotlock_open_mode(const struct dotlock_settings *set, const char *path,
			   enum dotlock_create_flags flags, mode_t mode,
			   uid_t uid, gid_t gid, struct dotlock **dotlock_r)
{
	mode_t old_mask;
	int fd;

	old_mask = umask(mode ^ 0666);
	fd = file_dotlock_open(set, path, flags, dotlock_r);
	umask(old_mask);

	if (fd != -1 && fchown(fd, uid, gid) < 0) {
		int old_errno = errno;
		i_error("fchown(%s, %ld, %ld) failed: %m",
			file_dotlock_get_lock_path(*dotlock_r),
			(long)uid, (long)gid);
		(void)file_dotlock_delete(dotlock_r);
		errno = old_errno;
		return -1;
	}
	return fd;
}

static void dotlock_replaced_warning(struct dotlock *dotlock, bool deleted)
{
	const char *lock_path = file_dotlock_get_lock_path(dotlock);
	const char *what = deleted ? "deleted" : "overridden";
	time_t now = time(NULL);

	if (dotlock->mtime == dotlock->lock_time) {
		i_warning("Our dotlock file %s was %s "
			  "(locked %d secs ago, touched %d secs ago)",
			  lock_path, what, (int)(now - dotlock->mtime),
			  (int)(now - dotlock->mtime));
	} else {
		i_warning("Our dotlock file %s was %s (kept it %d secs)",
			  lock_path, what, (int)(now - dotlock->lock_time));
	}
}

int file_dotlock_delete(struct dotlock **_dotlock)
{
	struct dotlock *dotlock = *_dotlock;
	const char *lock_path = file_dotlock_get_lock_path(dotlock);
	struct stat st;
	int ret;

	if (nfs_safe_lstat(lock_path, &st) < 0) {
		if (errno == ENOENT) {
			dotlock_replaced_warning(dotlock, true);
			ret = 0;
		} else {
			i_error("lstat(%s) failed: %m", lock_path);
			ret = -1;
		}
	} else if (!same_file(st.st_dev, st.st_ino, dotlock->dev, dotlock->ino)) {
		dotlock_replaced_warning(dotlock, false);
		errno = EEXIST;
		ret = 0;
	} else {
		if (dotlock->fd == -1 && dotlock->mtime != st.st_mtime) {
			i_warning("Our dotlock file %s was modified (%s vs %s), "
				  "assuming it wasn't overridden (kept it %d secs)",
				  lock_path, dec2str(dotlock->mtime),
				  dec2str(st.st_mtime),
				  (int)(time(NULL) - dotlock->lock_time));
		}
		if (unlink(lock_path) == 0)
			ret = 1;
		else if (errno == ENOENT) {
			dotlock_replaced_warning(dotlock, true);
			ret = 0;
		} else {
			i_error("unlink(%s) failed: %m", lock_path);
			ret = -1;
		}
	}
	file_dotlock_free(_dotlock);
	return ret;
}

int file_dotlock_replace(struct dotlock **_dotlock,
			 enum dotlock_replace_flags flags)
{
	struct dotlock *dotlock = *_dotlock;
	const char *lock_path = file_dotlock_get_lock_path(dotlock);
	int ret = 1;

	if ((flags & DOTLOCK_REPLACE_FLAG_DONT_CLOSE_FD) != 0)
		dotlock->fd = -1;

	if ((flags & DOTLOCK_REPLACE_FLAG_VERIFY_OWNER) != 0 &&
	    !file_dotlock_is_locked(dotlock)) {
		dotlock_replaced_warning(dotlock, false);
		errno = EEXIST;
		ret = 0;
	} else if (rename(lock_path, dotlock->path) < 0) {
		i_error("rename(%s, %s) failed: %m", lock_path, dotlock->path);
		if (errno == ENOENT)
			dotlock_replaced_warning(dotlock, true);
		ret = -1;
	}
	file_dotlock_free(_dotlock);
	return ret;
}

int file_dotlock_touch(struct dotlock *dotlock)
{
	const char *lock_path = file_dotlock_get_lock_path(dotlock);
	time_t now = time(NULL);
	struct utimbuf buf;
	int ret = 0;

	if (dotlock->mtime == now)
		return 0;

	buf.actime = buf.modtime = now;
	if (utime(lock_path, &buf) < 0) {
		i_error("utime(%s) failed: %m", lock_path);
		ret = -1;
	}
	dotlock->mtime = now;
	return ret;
}

bool file_dotlock_is_locked(struct dotlock *dotlock)
{
	const char *lock_path = file_dotlock_get_lock_path(dotlock);
	struct stat st, st2;

	if (fstat(dotlock->fd, &st) < 0) {
		i_error("fstat(%s) failed: %m", lock_path);
		return false;
	}
	if (nfs_safe_lstat(lock_path, &st2) < 0) {
		i_error("lstat(%s) failed: %m", lock_path);
		return false;
	}
	return same_file(st.st_dev, st.st_ino, st2.st_dev, st2.st_ino);
}
