// Locking of mbox files: the method lists from MBOX_READ_LOCKS and MBOX_WRITE_LOCKS
// (read once a process), taking and releasing them in list order under one deadline,
// holder counts and lock generations, the write-to-read downgrade, and the dot-lock
// with its stale check and its privileged-group variant. fcntl waits end only when
// SIGALRM interrupts them, so the process must catch SIGALRM without restarting system
// calls. Timeouts and failures are recorded on the storage; a bad configuration and
// misuse of lock ids end the process. A termination signal ends every wait at once.
#include "lib.h"
#include "file-dotlock.h"
#include "file-lock.h"
#include "lib-signals.h"
#include "nfs-workarounds.h"
#include "randgen.h"
#include "restrict-access.h"
#include "mail-index-private.h"
#include "mbox-file.h"
#include "mbox-lock.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// The default lists fit together: the read list is the write list without its dot-lock. Both
// timeouts below are in seconds.
#define DEFAULT_READ_LOCK_METHODS "fcntl"
#define DEFAULT_WRITE_LOCK_METHODS "dotlock fcntl"
#define DEFAULT_LOCK_TIMEOUT 300
#define DEFAULT_DOTLOCK_CHANGE_TIMEOUT 120
// an fcntl wait wakes up at least this often to notify the client
#define MBOX_FCNTL_ALARM_SECS 5
// flock and lockf have no timed wait: they are retried after this plus up to as much again
#define MBOX_LOCK_RETRY_USECS 100000

// State of one lock operation, zeroed on the caller's stack. What must outlast the operation
// (descriptor, dot-lock, holder counts, lock type) is kept in the mailbox.
struct mbox_lock_context {
	struct mbox_mailbox *mbox;
	// per method: held now
	bool lock_status[MBOX_LOCK_COUNT];
	// the file was already checked for replacement in this operation
	bool checked_file;

	// The type now being taken or released. dotlock_callback() reads it to choose what to probe,
	// and each mbox_lock_list() call overwrites it.
	int lock_type;
	bool dotlock_last_stale;
	// Tells mbox_lock() which kind of NFS cache flush to use.
	bool fcntl_locked;
	// Set around a privileged dot-lock operation, so that dotlock_callback(), which runs inside
	// it, knows it must give up the group and take it back.
	bool using_privileges;
};

enum mbox_dotlock_op {
	MBOX_DOTLOCK_OP_LOCK,
	MBOX_DOTLOCK_OP_UNLOCK,
	MBOX_DOTLOCK_OP_TOUCH
};

// Returns 1 when done, 0 when the lock stayed busy, -1 on an error. max_wait_time is an absolute
// time, and 0 means a single attempt without waiting.
typedef int lock_func_t(struct mbox_lock_context *ctx, int lock_type, time_t max_wait_time);

struct mbox_lock_data {
	enum mbox_lock_method type;
	const char *name;
	lock_func_t *func;
};

static lock_func_t mbox_lock_dotlock, mbox_lock_dotlock_try, mbox_lock_fcntl,
	mbox_lock_flock, mbox_lock_lockf;

// Indexed by enum mbox_lock_method, so the rows must stand in the enum's order; the assertion
// below checks only their number.
static const struct mbox_lock_data lock_data[] = {
	{ MBOX_LOCK_DOTLOCK, "dotlock", mbox_lock_dotlock },
	{ MBOX_LOCK_DOTLOCK_TRY, "dotlock_try", mbox_lock_dotlock_try },
	{ MBOX_LOCK_FCNTL, "fcntl", mbox_lock_fcntl },
	{ MBOX_LOCK_FLOCK, "flock", mbox_lock_flock },
	{ MBOX_LOCK_LOCKF, "lockf", mbox_lock_lockf },
};
static_assert(N_ELEMENTS(lock_data) == MBOX_LOCK_COUNT);

// Each list holds every method at most once and ends with -1.
static bool lock_settings_initialized = false;
// One element more than there are methods, so that a list naming all of them still has room for
// the -1.
static int read_locks[MBOX_LOCK_COUNT + 1], write_locks[MBOX_LOCK_COUNT + 1];
static unsigned int lock_timeout, dotlock_change_timeout;

static int mbox_lock_list(struct mbox_lock_context *ctx, int lock_type,
			  time_t max_wait_time, int idx);

static bool lock_list_has(const int *locks, enum mbox_lock_method type)
{
	for (; *locks != -1; locks++) {
		if (*locks == (int)type)
			return true;
	}
	return false;
}

// Fills locks from a space-separated list of method names, compared without regard to case. An
// empty str gives an empty list. A bad value ends the process, with env naming the setting in the
// message.
static void mbox_read_lock_methods(const char *str, const char *env, int *locks)
{
	unsigned int count = 0;

	if (*str != '\0') T_BEGIN {
		for (const char *const *word = t_strsplit(str, " "); *word != NULL; word++) {
			unsigned int type;

			// Reaching MBOX_LOCK_COUNT means that no name matched; otherwise type is both the
			// table index and the enum value.
			for (type = 0; type < MBOX_LOCK_COUNT; type++) {
				if (strcasecmp(*word, lock_data[type].name) == 0)
					break;
			}
			if (type == MBOX_LOCK_COUNT)
				i_fatal("%s: Invalid value %s", env, *word);
			if (lock_data[type].func == NULL) {
				i_fatal("%s: Support for lock type %s not compiled into binary",
					env, *word);
			}
			for (unsigned int i = 0; i < count; i++) {
				if (locks[i] == (int)type)
					i_fatal("%s: Duplicated value %s", env, *word);
			}
			locks[count++] = (int)type;
		}
	} T_END;
	locks[count] = -1;

	// on Linux both are the same record locks: releasing one drops the other
	if (lock_list_has(locks, MBOX_LOCK_FCNTL) && lock_list_has(locks, MBOX_LOCK_LOCKF)) {
		i_fatal("%s: fcntl and lockf can't be used together, "
			"they share the same locks", env);
	}
}

// An unset variable gives the default; one that is set but empty or not a plain number ends the
// process.
static unsigned int mbox_read_lock_timeout(const char *env, unsigned int default_value)
{
	const char *str = getenv(env);

	if (str == NULL)
		return default_value;
	if (*str == '\0' || !is_numeric(str, '\0'))
		i_fatal("%s: Invalid value %s", env, str);
	return (unsigned int)strtoul(str, NULL, 10);
}

static void mbox_init_lock_settings(void)
{
	const char *str;
	int r, w;

	str = getenv("MBOX_READ_LOCKS");
	mbox_read_lock_methods(str != NULL ? str : DEFAULT_READ_LOCK_METHODS,
			       "MBOX_READ_LOCKS", read_locks);
	str = getenv("MBOX_WRITE_LOCKS");
	mbox_read_lock_methods(str != NULL ? str : DEFAULT_WRITE_LOCK_METHODS,
			       "MBOX_WRITE_LOCKS", write_locks);

	// the read list must be the write list with some methods left out, in order
	for (r = w = 0; write_locks[w] != -1 && read_locks[r] != -1; w++) {
		// r advances only on a match. With write "dotlock fcntl" and read "fcntl", the first step
		// skips dotlock and the second matches, so r ends on the -1.
		if (read_locks[r] == write_locks[w])
			r++;
	}
	// Methods left over were missing from the write list or came in another order. Read "fcntl
	// dotlock" against write "dotlock fcntl" matches fcntl last and leaves dotlock. A different
	// order could let a reader and a writer each wait for the other's lock.
	if (read_locks[r] != -1) {
		i_fatal("mbox read/write lock list settings are invalid. "
			"Lock ordering must be the same with both, "
			"and write locks must contain all read locks "
			"(and possibly more)");
	}
	if (!lock_list_has(write_locks, MBOX_LOCK_FCNTL) &&
	    !lock_list_has(write_locks, MBOX_LOCK_FLOCK)) {
		i_warning("MBOX_WRITE_LOCKS: without fcntl or flock a dot-lock can be "
			  "overridden as stale while its holder still writes the mbox file");
	}

	lock_timeout = mbox_read_lock_timeout("MBOX_LOCK_TIMEOUT", DEFAULT_LOCK_TIMEOUT);
	dotlock_change_timeout = mbox_read_lock_timeout("MBOX_DOTLOCK_CHANGE_TIMEOUT",
							DEFAULT_DOTLOCK_CHANGE_TIMEOUT);
	lock_settings_initialized = true;
}

void mbox_lock_settings_reset(void)
{
	// The next locking operation reads the environment again. Call this with no mbox lock held,
	// because a release walks the lists as they are at that moment.
	lock_settings_initialized = false;
}

// Reopens the file when the path now names another file; once per lock operation.
static int mbox_file_open_latest(struct mbox_lock_context *ctx, int lock_type)
{
	struct mbox_mailbox *mbox = ctx->mbox;
	struct stat st;

	// Closing a descriptor drops the process's fcntl locks on that file, so the check must not be
	// repeated by a later method of the same operation once an earlier one has its lock.
	if (ctx->checked_file || lock_type == F_UNLCK)
		return 0;

	if (mbox->mbox_fd != -1) {
		if (nfs_safe_stat(mbox->path, &st) < 0)
			return mbox_set_syscall_error(mbox, "stat()");
		// Another program may have replaced the mbox by renaming a new file over it. A lock on the
		// old inode would then protect nothing that other processes open.
		if (st.st_ino != mbox->mbox_ino || st.st_dev != mbox->mbox_dev)
			mbox_file_close(mbox);
	}
	if (mbox->mbox_fd == -1) {
		if (mbox_file_open(mbox) < 0)
			return -1;
	}
	ctx->checked_file = true;
	return 0;
}

// A release does not say what was held, so the mailbox's current lock type decides. mbox_lock_type
// must therefore keep the held type until the release pass is over.
static const int *mbox_lock_list_for(const struct mbox_lock_context *ctx, int lock_type)
{
	return lock_type == F_WRLCK ||
		(lock_type == F_UNLCK && ctx->mbox->mbox_lock_type == F_WRLCK) ?
		write_locks : read_locks;
}

// Called by the dot-lock code while it waits. Returning false for a stale dot-lock keeps it from
// being overridden.
static bool dotlock_callback(unsigned int secs_left, bool stale, void *context)
{
	struct mbox_lock_context *ctx = (struct mbox_lock_context *)context;
	const int *lock_types;
	int lock_type = ctx->lock_type;
	int i;

	// The callback runs in the middle of the privileged operation, but opening the mbox, probing
	// its locks and notifying the client are done without the group.
	if (ctx->using_privileges)
		restrict_access_drop_priv_gid();

	if (stale && !ctx->dotlock_last_stale) {
		// while another process still has the file locks the dot-lock is not stale
		lock_types = mbox_lock_list_for(ctx, lock_type);
		for (i = 0; lock_types[i] != -1; i++) {
			if (lock_types[i] == MBOX_LOCK_DOTLOCK)
				break;
		}
		if (lock_types[i] != -1 && lock_types[i + 1] != -1) {
			// With a wait time of 0 the methods after the dot-lock are tried just once, so this is
			// a probe: success means no other process holds them, and they are released again
			// below.
			if (mbox_lock_list(ctx, lock_type, 0, i + 1) <= 0) {
				ctx->dotlock_last_stale = true;
				ctx->lock_type = lock_type;
				if (ctx->using_privileges)
					(void)restrict_access_use_priv_gid();
				return false;
			}
			(void)mbox_lock_list(ctx, F_UNLCK, 0, i + 1);
			// The release above left F_UNLCK here; without restoring the type, the next callback
			// would probe with the wrong one.
			ctx->lock_type = lock_type;
		}
	}
	ctx->dotlock_last_stale = stale;

	index_storage_lock_notify(&ctx->mbox->ibox, stale ?
				  MAILBOX_LOCK_NOTIFY_MAILBOX_OVERRIDE :
				  MAILBOX_LOCK_NOTIFY_MAILBOX_ABORT, secs_left);
	// The dot-lock code goes on creating its files after this returns, so it needs the group
	// again.
	if (ctx->using_privileges) {
		if (restrict_access_use_priv_gid() < 0)
			return false;
	}
	return true;
}

// A dot-lock of the current user is still the one we created.
static bool mbox_dotlock_is_ours(struct dotlock *dotlock)
{
	struct stat st;

	if (stat(file_dotlock_get_lock_path(dotlock), &st) < 0)
		return false;
	return st.st_ino == dotlock->ino && st.st_dev == dotlock->dev;
}

// Runs a dot-lock operation inside the mbox file's directory with the privileged group.
// The operation's result, or -1 with the error logged.
static int mbox_dotlock_privileged_op(struct mbox_mailbox *mbox,
				      const struct dotlock_settings *set,
				      enum mbox_dotlock_op op)
{
	// With "/var/mail/user" dir becomes "/var/mail" and fname "user". With "/user" the part before
	// the slash is empty, so dir becomes "/".
	const char *dir, *fname;
	int ret = -1, orig_dir_fd;

	// The working directory belongs to the whole process; this descriptor is the way back to it
	// after the operation.
	orig_dir_fd = open(".", O_RDONLY);
	if (orig_dir_fd == -1) {
		mail_storage_set_critical(&mbox->storage->storage, "open(.) failed: %m");
		return -1;
	}

	// the lock file's name is short enough even for a long path
	fname = strrchr(mbox->path, '/');
	if (fname == NULL) {
		dir = ".";
		fname = mbox->path;
	} else {
		dir = t_strdup_until(mbox->path, fname);
		if (*dir == '\0')
			dir = "/";
		fname++;
	}
	if (chdir(dir) < 0) {
		mail_storage_set_critical(&mbox->storage->storage, "chdir(%s) failed: %m", dir);
		(void)close(orig_dir_fd);
		return -1;
	}

	// Checked before the group is taken, so the privileged group cannot be used to lock a mailbox
	// that the user may not read.
	if (op == MBOX_DOTLOCK_OP_LOCK && access(fname, R_OK) < 0) {
		mail_storage_set_critical(&mbox->storage->storage,
					  "access(%s) failed: %m", mbox->path);
	} else if (restrict_access_use_priv_gid() == 0) {
		switch (op) {
		case MBOX_DOTLOCK_OP_LOCK:
			ret = file_dotlock_create(set, fname, (enum dotlock_create_flags)0,
						  &mbox->mbox_dotlock);
			// Remembered in the mailbox because the later unlock and touch need the same group and
			// must come back through this function.
			if (ret > 0)
				mbox->mbox_used_privileges = true;
			break;
		case MBOX_DOTLOCK_OP_UNLOCK:
			ret = file_dotlock_delete(&mbox->mbox_dotlock);
			mbox->mbox_used_privileges = false;
			break;
		case MBOX_DOTLOCK_OP_TOUCH:
			// The lock file may have been overridden and created anew by another process. Touching
			// it then would keep alive a lock that is not held here, so the dot-lock is given up
			// and the caller gets -1.
			if (mbox_dotlock_is_ours(mbox->mbox_dotlock)) {
				ret = file_dotlock_touch(mbox->mbox_dotlock);
			} else {
				(void)file_dotlock_delete(&mbox->mbox_dotlock);
				mbox->mbox_dotlocked = false;
				ret = -1;
			}
			break;
		}
		restrict_access_drop_priv_gid();
	}

	if (fchdir(orig_dir_fd) < 0)
		mail_storage_set_critical(&mbox->storage->storage, "fchdir() failed: %m");
	(void)close(orig_dir_fd);
	return ret;
}

// Takes or deletes the dot-lock. With try_lock, a lock file that cannot be created for lack of
// permission, space or quota counts as success without a dot-lock; a timeout is still 0.
static int mbox_lock_dotlock_int(struct mbox_lock_context *ctx, int lock_type, bool try_lock)
{
	struct mbox_mailbox *mbox = ctx->mbox;
	struct dotlock_settings set;
	int ret;

	if (lock_type == F_UNLCK) {
		if (!mbox->mbox_dotlocked)
			return 1;
		if (!mbox->mbox_used_privileges) {
			ret = file_dotlock_delete(&mbox->mbox_dotlock);
		} else {
			ctx->using_privileges = true;
			ret = mbox_dotlock_privileged_op(mbox, NULL, MBOX_DOTLOCK_OP_UNLOCK);
			ctx->using_privileges = false;
		}
		// A failed delete is recorded, yet 1 is returned: mbox_lock_list() stops at any result of
		// 0 or less, and the file locks later in the list must still be released.
		if (ret < 0)
			(void)mbox_set_syscall_error(mbox, "file_dotlock_delete()");
		mbox->mbox_dotlocked = false;
		return 1;
	}

	// A dot-lock has no read or write kind, so the one taken for writing also serves when a write
	// lock is turned into a read lock.
	if (mbox->mbox_dotlocked)
		return 1;

	ctx->dotlock_last_stale = true;

	memset(&set, 0, sizeof(set));
	set.use_excl_lock = (mbox->storage->storage.flags & MAIL_STORAGE_FLAG_DOTLOCK_USE_EXCL) != 0;
	set.nfs_flush = (mbox->storage->storage.flags & MAIL_STORAGE_FLAG_NFS_FLUSH_STORAGE) != 0;
	set.timeout = lock_timeout;
	set.stale_timeout = dotlock_change_timeout;
	set.callback = dotlock_callback;
	set.context = ctx;

	ret = file_dotlock_create(&set, mbox->path, (enum dotlock_create_flags)0,
				  &mbox->mbox_dotlock);
	// The privileged group is a second attempt, made only when the directory refused the user and
	// the mailbox allows privileged locking.
	if (ret < 0 && errno == EACCES && restrict_access_have_priv_gid() &&
	    mbox->mbox_privileged_locking) {
		ctx->using_privileges = true;
		ret = mbox_dotlock_privileged_op(mbox, &set, MBOX_DOTLOCK_OP_LOCK);
		ctx->using_privileges = false;
	}
	if (ret < 0) {
		// mbox_dotlocked stays false here, so the later unlock has nothing to delete.
		if ((errno == EACCES || errno == ENOSPC || errno == EDQUOT) && try_lock)
			return 1;
		return mbox_set_syscall_error(mbox, "file_lock_dotlock()");
	}
	if (ret == 0) {
		mail_storage_set_error(&mbox->storage->storage, MAIL_ERROR_TEMP,
				       "Timeout while waiting for lock");
		return 0;
	}
	// Set before the file is checked, so that if the check fails the release pass still deletes
	// the dot-lock.
	mbox->mbox_dotlocked = true;

	// The file may have been replaced during the wait, so it is compared with the path only now
	// that the dot-lock is held.
	if (mbox_file_open_latest(ctx, lock_type) < 0)
		return -1;
	return 1;
}

static int mbox_lock_dotlock(struct mbox_lock_context *ctx, int lock_type,
			     time_t max_wait_time ATTR_UNUSED)
{
	return mbox_lock_dotlock_int(ctx, lock_type, false);
}

static int mbox_lock_dotlock_try(struct mbox_lock_context *ctx, int lock_type,
				 time_t max_wait_time ATTR_UNUSED)
{
	return mbox_lock_dotlock_int(ctx, lock_type, true);
}

// flock and lockf: non-blocking attempts, retried with short sleeps until the deadline.
static int mbox_lock_retry(struct mbox_lock_context *ctx, int (*try_lock)(int fd, int op),
			   int op, time_t max_wait_time, const char *function)
{
	struct mbox_mailbox *mbox = ctx->mbox;
	time_t now;
	unsigned int rnd;

	while (try_lock(mbox->mbox_fd, op) < 0) {
		// These three codes mean that another process holds the lock: flock reports EWOULDBLOCK,
		// lockf EAGAIN or EACCES.
		if (errno != EWOULDBLOCK && errno != EAGAIN && errno != EACCES)
			return mbox_set_syscall_error(mbox, function);
		now = time(NULL);
		// A max_wait_time of 0 always lies in the past, so probes and releases end after one
		// attempt.
		if (now >= max_wait_time)
			return 0;
		if (lib_signals_get_kill_signal() != 0) {
			errno = EINTR;
			return mbox_set_syscall_error(mbox, function);
		}
		index_storage_lock_notify(&mbox->ibox, MAILBOX_LOCK_NOTIFY_MAILBOX_ABORT,
					  (unsigned int)(max_wait_time - now));
		// The random part keeps waiting processes from retrying in step. A rnd of 250000 adds
		// 50000, which makes a sleep of 150000 microseconds.
		random_fill_weak(&rnd, sizeof(rnd));
		usleep(MBOX_LOCK_RETRY_USECS + rnd % MBOX_LOCK_RETRY_USECS);
	}
	return 1;
}

static int flock_op(int fd, int op)
{
	return flock(fd, op);
}

static int lockf_op(int fd, int op)
{
	return lockf(fd, op, 0);
}

static int mbox_lock_flock(struct mbox_lock_context *ctx, int lock_type, time_t max_wait_time)
{
	int op;

	if (mbox_file_open_latest(ctx, lock_type) < 0)
		return -1;
	// Taking a lock always has a descriptor by now. Only a release can arrive without one, after
	// the file could not be opened.
	if (ctx->mbox->mbox_fd == -1)
		return 1;

	op = lock_type == F_WRLCK ? LOCK_EX : lock_type == F_RDLCK ? LOCK_SH : LOCK_UN;
	return mbox_lock_retry(ctx, flock_op, op | LOCK_NB, max_wait_time, "flock()");
}

static int mbox_lock_lockf(struct mbox_lock_context *ctx, int lock_type, time_t max_wait_time)
{
	if (mbox_file_open_latest(ctx, lock_type) < 0)
		return -1;
	if (ctx->mbox->mbox_fd == -1)
		return 1;

	// lockf has no shared lock
	return mbox_lock_retry(ctx, lockf_op, lock_type == F_UNLCK ? F_ULOCK : F_TLOCK,
			       max_wait_time, "lockf()");
}

// Seconds until the first wake-up: 300 left gives 5, 3 left gives 3. It is never 0, since alarm(0)
// would cancel the alarm and the fcntl wait could then last forever.
static unsigned int fcntl_alarm_secs(time_t max_wait_time, time_t now)
{
	unsigned int secs;

	if (now >= max_wait_time)
		return 1;
	secs = (unsigned int)(max_wait_time - now);
	return secs < MBOX_FCNTL_ALARM_SECS ? secs : MBOX_FCNTL_ALARM_SECS;
}

static int mbox_lock_fcntl(struct mbox_lock_context *ctx, int lock_type, time_t max_wait_time)
{
	struct mbox_mailbox *mbox = ctx->mbox;
	struct flock fl;
	time_t now;
	unsigned int next_alarm;
	int wait_type;

	if (mbox_file_open_latest(ctx, lock_type) < 0)
		return -1;
	if (lock_type == F_UNLCK && mbox->mbox_fd == -1)
		return 1;

	// Start 0 with length 0 covers the whole file, including whatever is appended later.
	memset(&fl, 0, sizeof(fl));
	fl.l_type = (short)lock_type;
	fl.l_whence = SEEK_SET;
	fl.l_start = 0;
	fl.l_len = 0;

	// Probes and releases do not wait, so they need no alarm and also work after a termination
	// signal.
	if (max_wait_time == 0) {
		wait_type = F_SETLK;
	} else {
		wait_type = F_SETLKW;
		if (lib_signals_get_kill_signal() != 0) {
			errno = EINTR;
			return mbox_set_syscall_error(mbox, "fcntl()");
		}
		file_lock_alarm(fcntl_alarm_secs(max_wait_time, time(NULL)));
	}

	while (fcntl(mbox->mbox_fd, wait_type, &fl) < 0) {
		// EINTR is the normal way out of a wait: the alarm went off or another signal came. Other
		// errors end the attempt, and with F_SETLK a busy lock is simply 0.
		if (errno != EINTR) {
			if ((errno == EACCES || errno == EAGAIN) && wait_type == F_SETLK)
				return 0;
			file_lock_alarm(0);
			if (errno != EACCES)
				return mbox_set_syscall_error(mbox, "fcntl()");
			mail_storage_set_critical(&mbox->storage->storage,
				"fcntl() failed with mbox file %s: "
				"File is locked by another process (EACCES)", mbox->path);
			return -1;
		}

		if (lib_signals_get_kill_signal() != 0) {
			file_lock_alarm(0);
			return mbox_set_syscall_error(mbox, "fcntl()");
		}
		// The deadline is looked at only after an interrupted attempt, so even when the dot-lock
		// wait used up all the time, fcntl still gets one wait of about a second.
		now = time(NULL);
		if (now >= max_wait_time) {
			file_lock_alarm(0);
			return 0;
		}
		// notify the client every few seconds while waiting
		next_alarm = (unsigned int)(max_wait_time - now) % MBOX_FCNTL_ALARM_SECS;
		if (next_alarm == 0)
			next_alarm = MBOX_FCNTL_ALARM_SECS;
		file_lock_alarm(next_alarm);
		index_storage_lock_notify(&mbox->ibox, MAILBOX_LOCK_NOTIFY_MAILBOX_ABORT,
					  (unsigned int)(max_wait_time - now));
	}
	file_lock_alarm(0);
	ctx->fcntl_locked = true;
	return 1;
}

// Applies lock_type to the list's methods from idx on, skipping those whose status already
// matches, and stops at the first result of 0 or less. dotlock_callback() uses idx to start behind
// the dot-lock.
static int mbox_lock_list(struct mbox_lock_context *ctx, int lock_type,
			  time_t max_wait_time, int idx)
{
	const int *lock_types;
	bool want_held = lock_type != F_UNLCK;
	// an empty list has nothing to wait for
	int i, ret = 1;

	ctx->lock_type = lock_type;
	lock_types = mbox_lock_list_for(ctx, lock_type);
	for (i = idx; lock_types[i] != -1; i++) {
		int type = lock_types[i];

		if (ctx->lock_status[type] == want_held)
			continue;
		// Marked before the attempt, so that when mbox_update_locking() cleans up after a failure,
		// this method is released as well.
		ctx->lock_status[type] = want_held;
		ret = lock_data[type].func(ctx, lock_type, max_wait_time);
		if (ret <= 0)
			break;
	}
	return ret;
}

// Releases the methods marked held in ctx, in list order.
static int mbox_unlock_files(struct mbox_lock_context *ctx)
{
	int ret = 0;

	if (mbox_lock_list(ctx, F_UNLCK, 0, 0) < 0)
		ret = -1;
	// Cleared only after the release, which needs the old type to choose the list.
	ctx->mbox->mbox_lock_type = F_UNLCK;
	return ret;
}

// Gives the read methods the opposite status of all others. With write_held true, a locking pass
// takes just the read methods, and a releasing pass drops just the methods that only writers use.
static void lock_status_set(struct mbox_lock_context *ctx, bool write_held)
{
	for (unsigned int i = 0; i < MBOX_LOCK_COUNT; i++)
		ctx->lock_status[i] = write_held;
	for (unsigned int i = 0; read_locks[i] != -1; i++)
		ctx->lock_status[read_locks[i]] = !write_held;
}

// Moves the mailbox from unlocked to lock_type, or from a write lock down to a read lock. Returns
// 1, 0 on timeout or -1, and on a failed first lock nothing stays held.
static int mbox_update_locking(struct mbox_mailbox *mbox, int lock_type, bool *fcntl_locked_r)
{
	struct mbox_lock_context ctx;
	time_t max_wait_time;
	int ret;

	*fcntl_locked_r = false;
	index_storage_lock_notify_reset(&mbox->ibox);
	if (!lock_settings_initialized)
		mbox_init_lock_settings();

	// A caller's stream has no file to lock; only the type is noted, so that the holder counting
	// in mbox_lock() and mbox_unlock() works the same.
	if (mbox->no_mbox_file) {
		i_assert(mbox->mbox_readonly);
		mbox->mbox_lock_type = lock_type;
		return 1;
	}

	// a process told to terminate takes no new lock
	if (mbox->mbox_lock_type == F_UNLCK && lib_signals_get_kill_signal() != 0) {
		errno = EINTR;
		return mbox_set_syscall_error(mbox, "mbox lock");
	}

	// One deadline for fcntl, flock and lockf together. If the dot-lock took 100 of 300 seconds,
	// 200 are left for them; the dot-lock itself is given lock_timeout directly.
	max_wait_time = time(NULL) + lock_timeout;
	memset(&ctx, 0, sizeof(ctx));
	ctx.mbox = mbox;

	if (mbox->mbox_lock_type == F_WRLCK) {
		// downgrade: take the read methods again as read locks (fcntl and flock
		// convert in place, a dot-lock stays), then drop the write-only methods
		i_assert(lock_type == F_RDLCK);
		lock_status_set(&ctx, true);
		mbox->mbox_lock_type = F_RDLCK;
		ret = mbox_lock_list(&ctx, F_RDLCK, max_wait_time, 0);
		if (ret <= 0) {
			mbox->mbox_lock_type = F_WRLCK;
		} else {
			lock_status_set(&ctx, true);
			// Pretends the write lock is still there so that the release walks write_locks. With
			// the default lists, fcntl has just been converted to a read lock and only the
			// dot-lock is deleted here.
			mbox->mbox_lock_type = F_WRLCK;
			ret = mbox_lock_list(&ctx, F_UNLCK, 0, 0) < 0 ? -1 : 1;
			mbox->mbox_lock_type = F_RDLCK;
		}
	} else {
		// Set before locking, because a release during or after a failed attempt picks its list by
		// this type.
		mbox->mbox_lock_type = lock_type;
		ret = mbox_lock_list(&ctx, lock_type, max_wait_time, 0);
		if (ret <= 0)
			(void)mbox_unlock_files(&ctx);
	}
	if (ret == 0) {
		mail_storage_set_error(&mbox->storage->storage, MAIL_ERROR_TEMP,
				       "Timeout while waiting for lock");
	}
	*fcntl_locked_r = ctx.fcntl_locked;
	return ret;
}

// Locks the file for the first holder only; later ones just raise a count. A read request under a
// write lock joins as a shared holder. Each successful call needs one mbox_unlock() with the id it
// returned.
int mbox_lock(struct mbox_mailbox *mbox, int lock_type, unsigned int *lock_id_r)
{
	bool fcntl_locked;
	int ret;

	i_assert(lock_type == F_RDLCK || lock_type == F_WRLCK);
	// no upgrades, and the mbox lock always comes before the index lock
	i_assert(lock_type == F_RDLCK || mbox->mbox_lock_type != F_RDLCK);
	i_assert(mbox->ibox.index->lock_type != F_WRLCK);

	if (mbox->mbox_lock_type == F_UNLCK) {
		ret = mbox_update_locking(mbox, lock_type, &fcntl_locked);
		if (ret <= 0)
			return ret;

		// The NFS client may still cache attributes and data from before the lock was granted,
		// when another host could have written the file.
		if ((mbox->storage->storage.flags & MAIL_STORAGE_FLAG_NFS_FLUSH_STORAGE) != 0 &&
		    mbox->mbox_fd != -1) {
			if (fcntl_locked) {
				nfs_flush_attr_cache_fd_locked(mbox->path, mbox->mbox_fd);
				nfs_flush_read_cache_locked(mbox->path, mbox->mbox_fd);
			} else {
				nfs_flush_attr_cache_unlocked(mbox->path);
				nfs_flush_read_cache_unlocked(mbox->path, mbox->mbox_fd);
			}
		}
		// The generation moves in steps of two, leaving the lowest bit to mark exclusive ids: in
		// generation 4 shared holders get 4 and exclusive ones 5.
		mbox->mbox_lock_id += 2;
	}

	if (lock_type == F_RDLCK) {
		mbox->mbox_shared_locks++;
		*lock_id_r = mbox->mbox_lock_id;
	} else {
		mbox->mbox_excl_locks++;
		*lock_id_r = mbox->mbox_lock_id + 1;
	}
	return 1;
}

int mbox_unlock(struct mbox_mailbox *mbox, unsigned int lock_id)
{
	struct mbox_lock_context ctx;
	bool fcntl_locked;
	int ret;

	// The id must belong to the current generation. One kept from an earlier lock fails here,
	// since the number changes both when the lock is taken and when it is fully released.
	i_assert(mbox->mbox_lock_id == (lock_id & ~1U));

	if ((lock_id & 1) != 0) {
		i_assert(mbox->mbox_excl_locks > 0);
		if (--mbox->mbox_excl_locks > 0)
			return 0;
		// The generation is not changed by this, so the ids of the remaining shared holders stay
		// valid.
		if (mbox->mbox_shared_locks > 0) {
			// the shared holders keep a read lock
			return mbox_update_locking(mbox, F_RDLCK, &fcntl_locked) > 0 ? 0 : -1;
		}
	} else {
		i_assert(mbox->mbox_shared_locks > 0);
		// Shared holders that leave while an exclusive one remains change nothing on the file; the
		// write lock stays until the exclusive count is 0.
		if (--mbox->mbox_shared_locks > 0 || mbox->mbox_excl_locks > 0)
			return 0;
	}

	memset(&ctx, 0, sizeof(ctx));
	ctx.mbox = mbox;
	// The context that took the locks is gone, so every method is marked held. The release walks
	// only the list of the held type, so methods outside it are not touched.
	for (unsigned int i = 0; i < MBOX_LOCK_COUNT; i++)
		ctx.lock_status[i] = true;
	ret = mbox_unlock_files(&ctx);
	mbox->mbox_lock_id += 2;
	return ret;
}

// Refreshes the dot-lock's time so that other processes do not take it for stale. Without a
// dot-lock there is nothing to do and the result is 0.
int mbox_dotlock_touch(struct mbox_mailbox *mbox)
{
	if (mbox->mbox_dotlock == NULL)
		return 0;
	if (mbox->mbox_used_privileges)
		return mbox_dotlock_privileged_op(mbox, NULL, MBOX_DOTLOCK_OP_TOUCH);
	return file_dotlock_touch(mbox->mbox_dotlock);
}
