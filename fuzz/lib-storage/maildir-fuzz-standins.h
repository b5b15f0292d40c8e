// The mailbox-level helpers the maildir name, keywords and UID list modules call, for fuzz
// targets whose mailbox is a stand-in: no directories to repair, no directory sync, a fixed
// UID validity. Weak, so that the driver's own definitions win wherever they are linked.
#ifndef MAILDIR_FUZZ_STANDINS_H
#define MAILDIR_FUZZ_STANDINS_H

#include "maildir-storage.h"

__attribute__((weak)) bool maildir_set_deleted(struct maildir_mailbox *)
{
	return true;
}

__attribute__((weak)) uint32_t maildir_get_uidvalidity_next(struct mail_storage *)
{
	return 1;
}

__attribute__((weak)) int maildir_storage_sync_force(struct maildir_mailbox *, uint32_t)
{
	return -1;
}

#endif
