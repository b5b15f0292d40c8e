// Workarounds for NFS clients: retries on stale handles and cache flushes.
// Retrying functions fail silently; the caller reports the final error.
#include "lib.h"
#include "file-lock.h"
#include "nfs-workarounds.h"

#include <fcntl.h>
#include <unistd.h>

static constexpr unsigned int NFS_ESTALE_RETRY_COUNT = 10;
static constexpr unsigned int NFS_FLUSH_LOCK_TIMEOUT_SECS = 60;

template <typename Call>
static int nfs_safe_call(const char *path, Call call)
{
	int ret;

	for (unsigned int attempt = 1;; attempt++) {
		ret = call();
		if (ret >= 0 || errno != ESTALE ||
		    attempt >= NFS_ESTALE_RETRY_COUNT)
			break;
		nfs_flush_file_handle_cache(path);
	}
	return ret;
}

int nfs_safe_open(const char *path, int flags)
{
	i_assert((flags & O_CREAT) == 0);
	return nfs_safe_call(path, [&]() { return open(path, flags); });
}

int nfs_safe_stat(const char *path, struct stat *buf)
{
	return nfs_safe_call(path, [&]() { return stat(path, buf); });
}

int nfs_safe_lstat(const char *path, struct stat *buf)
{
	return nfs_safe_call(path, [&]() { return lstat(path, buf); });
}

int nfs_safe_link(const char *oldpath, const char *newpath, bool links1)
{
	struct stat st;
	nlink_t orig_link_count = 1;

	if (!links1) {
		if (stat(oldpath, &st) < 0)
			return -1;
		orig_link_count = st.st_nlink;
	}
	if (link(oldpath, newpath) == 0)
		return 0;
	if (errno != EEXIST)
		return -1;

	// a retransmitted request may have made the link before the answer
	if (stat(oldpath, &st) < 0)
		return -1;
	if (st.st_nlink != orig_link_count)
		return 0;
	errno = EEXIST;
	return -1;
}

static void nfs_flush_chown_uid(const char *path)
{
	struct stat st;

	if (stat(path, &st) < 0) {
		// without the owner there is nothing safe to chown to
		if (errno == ENOENT)
			nfs_flush_file_handle_cache(path);
		else if (errno != ESTALE)
			i_error("nfs_flush_chown_uid: stat(%s) failed: %m", path);
		return;
	}
	// changing the owner to itself makes the client drop its caches
	if (chown(path, st.st_uid, (gid_t)-1) < 0 &&
	    errno != EPERM && errno != ENOENT && errno != ESTALE)
		i_error("nfs_flush_chown_uid: chown(%s) failed: %m", path);
}

void nfs_flush_file_handle_cache(const char *path)
{
	const char *p = strrchr(path, '/');

	if (p == NULL) {
		nfs_flush_chown_uid(".");
		return;
	}
	if (p == path) {
		nfs_flush_chown_uid("/");
		return;
	}
	T_BEGIN {
		nfs_flush_chown_uid(t_strdup_until(path, p));
	} T_END;
}

void nfs_flush_attr_cache_unlocked(const char *path)
{
	int fd = open(path, O_RDONLY);

	if (fd != -1)
		(void)close(fd);
	else if (errno != ESTALE)
		nfs_flush_file_handle_cache(path);
}

void nfs_flush_attr_cache_maybe_locked(const char *path)
{
	nfs_flush_chown_uid(path);
}

bool nfs_flush_attr_cache_fd_locked(const char *,
				    int)
{
	// the lock taken on the file already flushed the attributes
	return true;
}

void nfs_flush_read_cache_locked(const char *,
				 int)
{
	// the lock taken on the file already flushed the data cache
}

void nfs_flush_read_cache_unlocked(const char *path, int fd)
{
	struct flock fl = {};

	// taking a read lock makes the client drop its cached data
	fl.l_type = F_RDLCK;
	fl.l_whence = SEEK_SET;
	file_lock_alarm(NFS_FLUSH_LOCK_TIMEOUT_SECS);
	int ret = fcntl(fd, F_SETLKW, &fl);
	file_lock_alarm(0);
	if (ret < 0) {
		i_error("nfs_flush_fcntl: fcntl(%s, F_RDLCK) failed: %m", path);
		return;
	}
	fl.l_type = F_UNLCK;
	(void)fcntl(fd, F_SETLKW, &fl);
}
