// Recursive deletion of a directory tree.
// Symbolic links are removed, never followed; the working directory is kept.
#ifndef UNLINK_DIRECTORY_H
#define UNLINK_DIRECTORY_H

// Deletes everything below dir, and dir itself when unlink_dir is set.
// A missing directory counts as success; 0, or -1 with errno.
int unlink_directory(const char *dir, bool unlink_dir);

#endif
