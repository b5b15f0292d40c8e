// Creating new files under unique random names.
// The file is created exclusively; on success prefix holds its full path.
#ifndef SAFE_MKSTEMP_H
#define SAFE_MKSTEMP_H

#include <sys/types.h>

struct buffer;
typedef struct buffer string_t;

// The name is prefix + 16 lower-case hex digits. uid and gid both -1
// leave the owner alone. The descriptor, or -1.
int safe_mkstemp(string_t *prefix, mode_t mode, uid_t uid, gid_t gid);
// As above with "<host>.<pid>." appended to prefix first.
int safe_mkstemp_hostpid(string_t *prefix, mode_t mode, uid_t uid, gid_t gid);

#endif
