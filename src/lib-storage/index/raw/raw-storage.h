// The raw storage driver: one message, a file or an input stream, presented as a read-only
// mailbox that holds exactly that message, over an in-memory index. Opening fails with the
// storage error set (a missing file is MAIL_ERROR_NOTFOUND); creating, deleting and saving
// are not possible.
#ifndef RAW_STORAGE_H
#define RAW_STORAGE_H

#include "index-storage.h"
#include "mailbox-list-private.h"

#define RAW_STORAGE_NAME "raw"

struct raw_storage {
	struct mail_storage storage;
	// the list's own operations, before the two this driver overrides
	union mailbox_list_module_context list_module_ctx;
};

struct raw_mailbox {
	struct index_mailbox ibox;
	struct raw_storage *storage;

	const char *path;
	struct istream *input;

	// -1 until known
	time_t mtime, ctime;
	// (uoff_t)-1 until known
	uoff_t size;
	// set by the caller after opening; NULL when none is known
	const char *envelope_sender;

	bool synced:1;
	bool have_filename:1;
};

struct raw_transaction_context {
	struct index_transaction_context ictx;
	union mailbox_transaction_module_context module_ctx;
};

extern struct mail_storage raw_storage;
extern struct mail_vfuncs raw_mail_vfuncs;

// The received date, save date and size from the stream's status, where still unknown
// (the size always). 0, or -1 with a critical error.
int raw_mail_stat(struct mail *mail);

struct mailbox_sync_context *raw_storage_sync_init(struct mailbox *box,
						   enum mailbox_sync_flags flags);

void raw_class_init(void);
void raw_class_deinit(void);

#endif
