// The generic copy of a message into another mailbox through its save operations,
// for formats with no copy of their own. -1 leaves the error on the storage that failed.
#ifndef MAIL_COPY_H
#define MAIL_COPY_H

#include "mail-storage.h"

int mail_storage_copy(struct mailbox_transaction_context *t, struct mail *mail,
		      enum mail_flags flags, struct mail_keywords *keywords,
		      struct mail *dest_mail);

#endif
