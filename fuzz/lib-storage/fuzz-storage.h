// The start every storage fuzz target shares: quiet logs, an ioloop, the storage framework,
// and one user whose INBOX namespace holds the storage of a location. A failure traps.
#ifndef FUZZ_STORAGE_H
#define FUZZ_STORAGE_H

#include "lib.h"
#include "ioloop.h"
#include "hostpid.h"
#include "mail-namespace.h"
#include "mail-user.h"
#include "fuzz-common.h"

struct fuzz_storage {
	struct ioloop *ioloop;
	struct mail_user *user;
	struct mail_storage *storage;
};

// Before the target registers its list and storage classes.
static inline void fuzz_storage_start(struct fuzz_storage *fs)
{
	i_set_error_handler(fuzz_log_discard);
	i_set_info_handler(fuzz_log_discard);
	hostpid_init();
	fs->ioloop = io_loop_create();
	mail_storage_init();
}

// The user's home is `home`; `location` names the driver ("mbox:<dir>").
static inline void fuzz_storage_create(struct fuzz_storage *fs, const char *home,
				       const char *location)
{
	const char *error;

	fs->user = mail_user_init("fuzz", home);
	struct mail_namespace *ns = mail_namespaces_init_empty(fs->user);
	ns->flags |= NAMESPACE_FLAG_INBOX;
	check(mail_storage_create(ns, NULL, location, MAIL_STORAGE_FLAG_FSYNC_DISABLE,
				  FILE_LOCK_METHOD_FCNTL, &error) == 0);
	fs->storage = ns->storage;
}

#endif
