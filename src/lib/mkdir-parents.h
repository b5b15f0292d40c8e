// Creating a directory together with its missing parents.
// Every directory created gets exactly the given mode (the umask is ignored).
#ifndef MKDIR_PARENTS_H
#define MKDIR_PARENTS_H

#include <sys/types.h>

// 0, or -1 with errno (EEXIST when the directory exists already).
// (uid_t)-1 and (gid_t)-1 leave owner or group unchanged.
int mkdir_parents_chown(const char *path, mode_t mode, uid_t uid, gid_t gid);
int mkdir_parents(const char *path, mode_t mode);

#endif
