// Test helpers of the mbox driver: the driver's test storage of the index fixture over
// "mbox:<fresh directory>", with SIGALRM interrupting lock waits as in the program and
// the MBOX_* settings cleared, and the mbox file and lock helpers.
#ifndef MBOX_FIXTURE_H
#define MBOX_FIXTURE_H

#include "index-fixture.h"
#include "mbox-storage.h"

#include <string>

class MboxStorageTest : public DriverStorageTest {
protected:
	MboxStorageTest()
		: DriverStorageTest(&mbox_storage, (enum mailbox_transaction_flags)
				    (MAILBOX_TRANSACTION_FLAG_EXTERNAL |
				     MAILBOX_TRANSACTION_FLAG_ASSIGN_UIDS)) {}
	void SetUp() override;
	void TearDown() override;

	struct mail_storage *create_mbox(const std::string &location, const char **error_r,
					 enum mail_storage_flags flags =
					 (enum mail_storage_flags)0)
	{
		return create_user_storage(location, error_r, flags);
	}
	std::string inbox_path() const { return root + "/inbox"; }
	// The fcntl lock another process meets on the file: F_UNLCK, F_RDLCK or F_WRLCK
	// (-1 when it cannot look).
	static int fcntl_lock_seen_by_other(const std::string &path);
};

// A body as the driver stores it: lines beginning with "From ", ">From ", ">>From " ...
// get one more '>'.
std::string mbox_escape_from(const std::string &body);
// A whole message as the driver stores it: the header as given, the body escaped.
std::string mbox_escape_from_body(const std::string &message);

#endif
