// What the storage benchmarks share: a fresh directory, a namespace holding the INBOX over a
// storage, and the opening, timed sync and closing of that INBOX. Every failure is fatal.
#ifndef BENCH_STORAGE_H
#define BENCH_STORAGE_H

#include "lib.h"
#include "ioloop.h"
#include "hostpid.h"
#include "index-storage.h"
#include "mail-namespace.h"
#include "mail-user.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

// The library, an ioloop and the storage framework, before a bench registers its classes.
static inline struct ioloop *bench_storage_start(void)
{
	lib_init();
	hostpid_init();
	struct ioloop *ioloop = io_loop_create();
	mail_storage_init();
	return ioloop;
}

static inline void bench_storage_stop(struct ioloop **ioloop)
{
	mail_storage_deinit();
	io_loop_destroy(ioloop);
}

// A fresh directory /tmp/filtrun-bench-<name>-XXXXXX.
static inline std::string bench_temp_dir(const char *name)
{
	std::string tmpl = std::string("/tmp/filtrun-bench-") + name + "-XXXXXX";
	if (mkdtemp(tmpl.data()) == NULL)
		i_fatal("mkdtemp(%s) failed: %m", tmpl.c_str());
	return tmpl;
}

// A new namespace of `user` holding the INBOX, over a storage of `driver` at `data`
// (a NULL driver lets `data` name it, as "mbox:<dir>").
static inline struct mail_storage *
bench_storage_create(struct mail_user *user, const char *driver, const char *data,
		     enum mail_storage_flags flags)
{
	const char *error;
	struct mail_namespace *ns = mail_namespaces_init_empty(user);

	ns->flags |= NAMESPACE_FLAG_INBOX;
	if (mail_storage_create(ns, driver, data, flags, FILE_LOCK_METHOD_FCNTL, &error) < 0)
		i_fatal("%s storage: %s", driver != NULL ? driver : data, error);
	return ns->storage;
}

// \Recent kept: maildir files stay in new/ and every run scans the same names.
static inline struct mailbox *bench_inbox_open(struct mail_storage *storage)
{
	struct mailbox *box = mailbox_open(storage, "INBOX", NULL, MAILBOX_OPEN_KEEP_RECENT);
	if (box == NULL)
		i_fatal("INBOX could not be opened: %s",
			mail_storage_get_last_error(storage, NULL));
	return box;
}

// Closes and drops the cached index, so that the next open reads the files anew.
static inline void bench_inbox_close(struct mailbox **box)
{
	if (mailbox_close(box) < 0)
		i_fatal("INBOX could not be closed");
	index_storage_destroy_unrefed();
}

static inline double bench_timed_sync(struct mailbox *box)
{
	auto start = std::chrono::steady_clock::now();
	if (mailbox_sync(box, (enum mailbox_sync_flags)0, (enum mailbox_status_items)0, NULL) < 0)
		i_fatal("INBOX sync failed");
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

static inline void bench_check_count(struct mailbox *box, unsigned int count,
				     benchmark::State &state)
{
	struct mailbox_status status;

	mailbox_get_status(box, STATUS_MESSAGES, &status);
	if (status.messages != count)
		state.SkipWithError("sync did not see every message");
}

#endif
