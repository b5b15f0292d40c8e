// Test helpers of the maildir driver: the driver's test storage of the index fixture over
// "maildir:<fresh directory>" with the maildir++ layout registered too, and a listing of
// the maildir's directories.
#ifndef MAILDIR_STORAGE_FIXTURE_H
#define MAILDIR_STORAGE_FIXTURE_H

#include "index-fixture.h"
#include "mailbox-list-maildir.h"
#include "maildir-storage.h"

#include <string>
#include <vector>

class MaildirStorageTest : public DriverStorageTest {
protected:
	// saves without ASSIGN_UIDS, so that a busy UID list lock leaves the UIDs to the
	// next synchronisation
	MaildirStorageTest()
		: DriverStorageTest(&maildir_storage, MAILBOX_TRANSACTION_FLAG_EXTERNAL,
				    &maildir_mailbox_list) {}

	struct mail_storage *create_maildir(const std::string &location, const char **error_r,
					    enum mail_storage_flags flags =
					    (enum mail_storage_flags)0)
	{
		return create_user_storage(location, error_r, flags);
	}
	// As the index fixture's, but a failing save step fails the test.
	uint32_t save(struct mailbox *box, const std::string &text,
		      enum mail_flags flags = (enum mail_flags)0,
		      const std::vector<const char *> &keywords = {});
	// The sorted names in root/dir (".", ".." left out).
	std::vector<std::string> list_dir(const std::string &dir);
};

#endif
