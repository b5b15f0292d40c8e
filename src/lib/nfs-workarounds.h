// Workarounds for NFS clients: retries on stale handles and cache flushes.
// Retrying functions fail silently; the caller reports the final error.
#ifndef NFS_WORKAROUNDS_H
#define NFS_WORKAROUNDS_H

#include <sys/stat.h>

// open() retried on ESTALE; flags must not contain O_CREAT.
int nfs_safe_open(const char *path, int flags);
int nfs_safe_stat(const char *path, struct stat *buf);
int nfs_safe_lstat(const char *path, struct stat *buf);
// link() that recognises a link made although the answer was EEXIST.
// links1 tells that oldpath is known to have exactly one link.
int nfs_safe_link(const char *oldpath, const char *newpath, bool links1);

void nfs_flush_file_handle_cache(const char *path);
void nfs_flush_attr_cache_unlocked(const char *path);
void nfs_flush_attr_cache_maybe_locked(const char *path);
bool nfs_flush_attr_cache_fd_locked(const char *path, int fd);
void nfs_flush_read_cache_locked(const char *path, int fd);
void nfs_flush_read_cache_unlocked(const char *path, int fd);

#endif
