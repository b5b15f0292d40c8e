// Dropping root privileges as the environment says: groups, root directory, user.
// Anything that would leave more privileges than asked for ends the process.
#ifndef RESTRICT_ACCESS_H
#define RESTRICT_ACCESS_H

#include <sys/types.h>

// Writes the RESTRICT_* variables for a process about to be started.
// privileged_gid (gid_t)-1 means none; first/last_valid_gid 0 mean no limit.
void restrict_access_set_env(const char *user, uid_t uid, gid_t gid,
			     gid_t privileged_gid, const char *chroot_dir,
			     gid_t first_valid_gid, gid_t last_valid_gid,
			     const char *extra_groups);

// Switches groups, root directory and user as the RESTRICT_* variables say,
// verifies the result and empties the variables. Every failure is fatal.
void restrict_access_by_env(bool disallow_root);

// The privileged group as the effective group around single operations.
bool restrict_access_have_priv_gid(void);
// 0 (also when there is no privileged group), -1 on error (logged).
int restrict_access_use_priv_gid(void);
void restrict_access_drop_priv_gid(void);

#endif
