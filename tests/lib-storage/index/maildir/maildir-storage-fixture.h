// Test helpers of the maildir driver: the framework with the maildir and raw classes and
// the fs and maildir++ layouts registered, an I/O loop, a maildir storage rooted at a
// fresh directory with an INBOX namespace, and saving, syncing and file listing helpers.
#ifndef MAILDIR_STORAGE_FIXTURE_H
#define MAILDIR_STORAGE_FIXTURE_H

#include "storage-fixture.h"
#include "maildir-storage.h"

#include <string>
#include <vector>

struct ioloop;

class MaildirStorageTest : public StorageTest {
protected:
	void SetUp() override;
	void TearDown() override;

	// A maildir storage over location in a new user and INBOX namespace; NULL with
	// *error_r on failure.
	struct mail_storage *create_maildir(const std::string &location, const char **error_r,
					    enum mail_storage_flags flags =
					    (enum mail_storage_flags)0);
	struct mailbox *open_box(const char *name, enum mailbox_open_flags flags =
				 (enum mailbox_open_flags)0);
	void sync_box(struct mailbox *box);
	// Saves and commits one message; its UID (0 when the commit failed or gave none,
	// as when another process held the UID list lock). last_commit_ret: the commit's.
	uint32_t save(struct mailbox *box, const std::string &text,
		      enum mail_flags flags = (enum mail_flags)0,
		      const std::vector<const char *> &keywords = {});
	// The message's stream read whole.
	std::string read_mail(struct mail *mail);
	// The sorted names in root/dir (".", ".." left out).
	std::vector<std::string> list_dir(const std::string &dir);
	std::string read_file(const std::string &path);
	void write_file(const std::string &path, const std::string &text);

	int last_commit_ret = 0;
	struct mail_storage *mstorage = NULL;
	struct ioloop *ioloop = NULL;
	std::string root;
	std::vector<struct mail_user *> users;
};

#endif
