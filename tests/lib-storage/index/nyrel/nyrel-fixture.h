// Test helpers of the nyrel driver: the driver's test storage of the index fixture over
// "nyrel:<fresh directory>", the message files and other entries of a mailbox directory.
#ifndef NYREL_FIXTURE_H
#define NYREL_FIXTURE_H

#include "index-fixture.h"
#include "nyrel-storage.h"

#include <map>
#include <string>
#include <vector>

class NyrelTest : public DriverStorageTest {
protected:
	NyrelTest() : DriverStorageTest(&nyrel_storage, MAILBOX_TRANSACTION_FLAG_EXTERNAL) {}

	// The mailbox directory of name.
	std::string box_dir(const std::string &name = "INBOX") const
	{
		return root + "/" + name;
	}
	// The message files of a mailbox directory by UID, with their bytes.
	std::map<uint32_t, std::string> message_files(const std::string &name = "INBOX");
	// The names in a mailbox directory that are neither message nor index files.
	std::vector<std::string> other_files(const std::string &name = "INBOX");
};

#endif
