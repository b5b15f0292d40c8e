// Test helpers of the skiv driver: the driver's test storage of the index fixture over
// "skiv:<fresh directory>" with the SKIV_* settings cleared, the mailbox's directory,
// saving, flag changes and expunges through transactions, and the removal of the mail
// index files.
#ifndef SKIV_FIXTURE_H
#define SKIV_FIXTURE_H

#include "index-fixture.h"
#include "skiv-storage.h"

#include <string>
#include <vector>

class SkivStorageTest : public DriverStorageTest {
protected:
	SkivStorageTest() : DriverStorageTest(&skiv_storage, MAILBOX_TRANSACTION_FLAG_EXTERNAL) {}
	void SetUp() override;

	static struct skiv_mailbox *skiv(struct mailbox *box)
	{
		return (struct skiv_mailbox *)box;
	}
	// The directory of the mailbox's files.
	std::string mail_dir(const char *name = "INBOX") const
	{
		return root + "/" + name + "/skiv-Mails";
	}
	// The sorted names in dir ("." and ".." left out); empty when it cannot be read.
	static std::vector<std::string> list_dir(const std::string &dir);
	// The names of the message files ("u.", "m.", "temp.") in dir.
	static std::vector<std::string> message_files(const std::string &dir);
	// Saves the texts in one transaction; their UIDs (empty when it failed).
	std::vector<uint32_t> save_many(struct mailbox *box, const std::vector<std::string> &texts,
					enum mail_flags flags = (enum mail_flags)0);
	// Changes the flags or keywords of uid and commits; then synchronises.
	void change_flags(struct mailbox *box, uint32_t uid, enum modify_type modify,
			  enum mail_flags flags, const std::vector<const char *> &keywords = {});
	void expunge(struct mailbox *box, uint32_t uid);
	// The index flags byte of uid in the mailbox's view (after a refresh).
	uint8_t index_flags(struct mailbox *box, uint32_t uid);
	// Removes INBOX's mail index files (the mailbox is closed), so that the next sync
	// rebuilds the index from the files.
	void remove_index_files();
};

// The same with INBOX open and synchronised for the whole test.
class SkivMailboxTest : public SkivStorageTest {
protected:
	void SetUp() override;
	void TearDown() override;

	struct mailbox *box = NULL;
	struct skiv_mailbox *mbox = NULL;
};

#endif
