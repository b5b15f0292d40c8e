// Test helpers of the index-backed storage: the framework with the raw driver and the "fs"
// layout registered, an I/O loop, a raw storage rooted at a fresh directory, message
// files in it, and raw mailboxes opened and synchronised from files or memory.
#ifndef INDEX_FIXTURE_H
#define INDEX_FIXTURE_H

#include "storage-fixture.h"
#include "raw-storage.h"

#include <string>

struct ioloop;

class RawTest : public StorageTest {
protected:
	void SetUp() override;
	void TearDown() override;

	// A file in the storage's root holding text; its absolute path.
	std::string write_file(const std::string &name, const std::string &text);
	// Opens (NULL on failure) without synchronising.
	struct mailbox *open_file(const std::string &path,
				  enum mailbox_open_flags flags = (enum mailbox_open_flags)0);
	// A stream mailbox over a copy of text, synchronised once.
	struct mailbox *open_text(const std::string &text);
	// Opens and synchronises a file mailbox; fails the test when it cannot.
	struct mailbox *open_synced_file(const std::string &path);
	void close_box(struct mailbox **box);
	// Appends UIDs up to count to the mailbox's index and synchronises.
	void append_uids(struct mailbox *box, uint32_t count);

	struct mail_user *raw_user = NULL;
	struct mail_storage *raw = NULL;
	struct ioloop *ioloop = NULL;
	std::string root;
	std::vector<std::string *> texts;
};

#endif
