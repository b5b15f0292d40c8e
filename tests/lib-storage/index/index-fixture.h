// Test helpers of the index-backed storage: the framework with the raw driver and the "fs"
// layout registered, an I/O loop, a raw storage rooted at a fresh directory, message
// files in it, and raw mailboxes opened and synchronised from files or memory; the
// storage of a driver that keeps its mail in files (maildir, mbox) over a fresh root,
// with saving and reading helpers; whole-file reading and writing.
#ifndef INDEX_FIXTURE_H
#define INDEX_FIXTURE_H

#include "storage-fixture.h"
#include "raw-storage.h"

#include <ctime>
#include <functional>
#include <string>
#include <vector>

struct ioloop;

// The file's bytes ("" when it cannot be read); the file made to hold text.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);
// The path an open descriptor refers to ("" when /proc does not say), for the system call
// seams of the tests.
std::string fd_path(int fd);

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

// One message as the driver gives it.
struct stored_msg {
	uint32_t uid;
	enum mail_flags flags;
	std::vector<std::string> keywords;
	std::string text;
};

// The fs layout, the raw class and the driver's class (and its own layout, when it has
// one) registered, an I/O loop, and a storage of the driver over "<driver>:<fresh root>"
// in a user whose home is the root, with an INBOX namespace.
class DriverStorageTest : public StorageTest {
protected:
	// save_flags: the transaction flags save() begins with
	DriverStorageTest(struct mail_storage *driver_class,
			  enum mailbox_transaction_flags save_flags,
			  const struct mailbox_list *driver_list = NULL)
		: driver_class(driver_class), driver_list(driver_list), save_flags(save_flags) {}
	void SetUp() override;
	void TearDown() override;

	// A storage of location in a new user and INBOX namespace; NULL with *error_r on
	// failure.
	struct mail_storage *create_user_storage(const std::string &location,
						 const char **error_r,
						 enum mail_storage_flags flags);
	// Opens a mailbox of mstorage; a failure is a test failure and gives NULL.
	struct mailbox *open_box(const char *name = "INBOX", enum mailbox_open_flags flags =
				 (enum mailbox_open_flags)0);
	void sync_box(struct mailbox *box);
	// Saves and commits one message (envelope sender and received date when given);
	// its UID, 0 when the save or commit failed or the commit gave none
	// (last_save_ret, last_commit_ret).
	uint32_t save(struct mailbox *box, const std::string &text,
		      enum mail_flags flags = (enum mail_flags)0,
		      const std::vector<const char *> &keywords = {},
		      const char *from_envelope = NULL, time_t received_date = (time_t)-1);
	// The message's stream read whole; "" with a test failure when it cannot be read.
	std::string read_mail(struct mail *mail);
	// Every message of the mailbox read through the driver after a synchronisation, in
	// order: with UIDs, flags and keywords, or only the texts.
	// each: the caller's further reads of a mail, after its entry is filled
	std::vector<stored_msg> read_messages(struct mailbox *box,
					      const std::function<void(struct mail *,
								       const stored_msg &)> &each = {});
	std::vector<std::string> read_all(struct mailbox *box);

	int last_save_ret = 0, last_commit_ret = 0;
	struct mail_storage *mstorage = NULL;
	struct ioloop *ioloop = NULL;
	std::string root;
	std::vector<struct mail_user *> users;

private:
	struct mail_storage *driver_class;
	const struct mailbox_list *driver_list;
	enum mailbox_transaction_flags save_flags;
};

#endif
