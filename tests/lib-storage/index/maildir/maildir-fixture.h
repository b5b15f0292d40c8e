// Test helpers of the maildir modules: a maildir mailbox stand-in (no index) over a fake
// storage rooted at a fresh directory, so that the UID list and the keywords file can be
// exercised on their own; a file check and a mail index for keyword lookups.
#ifndef MAILDIR_FIXTURE_H
#define MAILDIR_FIXTURE_H

#include "index-fixture.h"
#include "maildir-storage.h"

#include <string>

class MaildirTest : public StorageTest {
protected:
	void SetUp() override;
	void TearDown() override;

	bool file_exists(const std::string &path);

	// root/box: the mailbox stand-in's directory and control directory
	std::string root, dir;
	struct maildir_storage mstorage{};
	struct maildir_mailbox *mbox = NULL;
};

#endif
