// Flushing a file's (usually a directory's) data to disk by its path.
// A descriptor that cannot be synced (EBADF) is not counted as a failure.
#ifndef FDATASYNC_PATH_H
#define FDATASYNC_PATH_H

// 0, or -1 with errno when the open or fdatasync failed.
int fdatasync_path(const char *path);

#endif
