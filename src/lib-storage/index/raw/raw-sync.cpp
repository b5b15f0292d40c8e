// The raw mailbox's synchronisation: the first sync appends its one message as UID 1,
// \Recent for this process, with the time of the sync as UID validity; every sync then
// runs the common view sync. An index failure is the storage's internal error and makes
// the sync fail.
#include "lib.h"
#include "ioloop.h"
#include "raw-storage.h"

#include <cstddef>

static int raw_sync_index(struct raw_mailbox *mbox)
{
	struct index_mailbox *ibox = &mbox->ibox;
	// not REQUIRE_CHANGES: a new index has nothing to sync, yet the message is
	// still to be appended
	unsigned int sync_flags = MAIL_INDEX_SYNC_FLAG_FLUSH_DIRTY;
	struct mail_index_sync_ctx *sync_ctx;
	struct mail_index_view *sync_view;
	struct mail_index_transaction *trans;
	uint32_t uid_validity = (uint32_t)ioloop_time, seq;
	int ret;

	if (!ibox->keep_recent)
		sync_flags |= MAIL_INDEX_SYNC_FLAG_DROP_RECENT;
	ret = mail_index_sync_begin(ibox->index, &sync_ctx, &sync_view, &trans,
				    (enum mail_index_sync_flags)sync_flags);
	if (ret <= 0) {
		if (ret < 0)
			mail_storage_set_index_error(ibox);
		return ret;
	}

	mail_index_update_header(trans, offsetof(struct mail_index_header, uid_validity),
				 &uid_validity, sizeof(uid_validity), true);
	mail_index_append(trans, 1, &seq);
	index_mailbox_set_recent_uid(ibox, 1);

	if (mail_index_sync_commit(&sync_ctx) < 0) {
		mail_storage_set_index_error(ibox);
		return -1;
	}
	mbox->synced = true;
	return 1;
}

struct mailbox_sync_context *raw_storage_sync_init(struct mailbox *box,
						   enum mailbox_sync_flags flags)
{
	struct raw_mailbox *mbox = (struct raw_mailbox *)box;
	int ret = 0;

	if (!box->opened)
		index_storage_mailbox_open(&mbox->ibox);
	if (!mbox->synced)
		ret = raw_sync_index(mbox);
	return index_mailbox_sync_init(box, flags, ret < 0);
}
