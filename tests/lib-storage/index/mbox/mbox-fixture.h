// Test helpers of the mbox driver: the framework with the mbox and raw classes and the fs
// layout registered, an I/O loop, SIGALRM interrupting lock waits as in the program, the
// MBOX_* settings cleared, an mbox storage over "mbox:<fresh directory>" with an INBOX
// namespace, and saving, reading and file helpers.
#ifndef MBOX_FIXTURE_H
#define MBOX_FIXTURE_H

#include "storage-fixture.h"
#include "mbox-storage.h"

#include <ctime>
#include <string>
#include <vector>

struct ioloop;

class MboxStorageTest : public StorageTest {
protected:
	void SetUp() override;
	void TearDown() override;

	// An mbox storage over location in a new user (home root) and INBOX namespace;
	// NULL with *error_r on failure.
	struct mail_storage *create_mbox(const std::string &location, const char **error_r,
					 enum mail_storage_flags flags =
					 (enum mail_storage_flags)0);
	// Opens a mailbox of mstorage; a failure is a test failure and gives NULL.
	struct mailbox *open_box(const char *name = "INBOX", enum mailbox_open_flags flags =
				 (enum mailbox_open_flags)0);
	void sync_box(struct mailbox *box);
	// Saves and commits one message (envelope sender and received date when given);
	// its UID, 0 when the save or commit failed (last_save_ret, last_commit_ret).
	uint32_t save(struct mailbox *box, const std::string &text,
		      enum mail_flags flags = (enum mail_flags)0,
		      const std::vector<const char *> &keywords = {},
		      const char *from_envelope = NULL, time_t received_date = (time_t)-1);
	// The message's stream read whole; "" with a test failure when it cannot be read.
	std::string read_mail(struct mail *mail);
	// Every message of the mailbox read through the driver, in order.
	std::vector<std::string> read_all(struct mailbox *box);

	std::string read_file(const std::string &path);
	void write_file(const std::string &path, const std::string &text);
	std::string inbox_path() const { return root + "/inbox"; }
	// The fcntl lock another process meets on the file: F_UNLCK, F_RDLCK or F_WRLCK
	// (-1 when it cannot look).
	static int fcntl_lock_seen_by_other(const std::string &path);

	int last_save_ret = 0, last_commit_ret = 0;
	struct mail_storage *mstorage = NULL;
	struct ioloop *ioloop = NULL;
	std::string root;
	std::vector<struct mail_user *> users;
};

#endif
