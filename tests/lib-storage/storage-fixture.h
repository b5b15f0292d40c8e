// Test helpers of the storage framework: fake storage classes over in-memory mailboxes,
// a fake mailbox list layout ("fakelist"), environment variables restored after a test,
// captured log lines, and one framework init per test.
#ifndef STORAGE_FIXTURE_H
#define STORAGE_FIXTURE_H

#include "lib.h"
#include "mail-storage-private.h"
#include "mailbox-list-private.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

// One message of a fake mailbox.
struct fake_message {
	uint32_t uid;
	enum mail_flags flags;
	std::vector<std::string> keywords;
	std::string text;
	time_t received_date;
	std::string from_envelope, guid;
	// the message stream fails on its first read
	bool broken_stream = false;
};

struct fake_mailbox_data {
	uint32_t uidvalidity = 1, next_uid = 1;
	std::vector<fake_message> messages;
	// keyword names; a keyword set holds indexes into this list
	std::vector<std::string> keyword_names;
	// what the last synchronisation was asked for
	enum mailbox_sync_flags last_sync_flags = (enum mailbox_sync_flags)0;
	unsigned int sync_count = 0;
};

// How a fake storage class behaves.
struct fake_class_config {
	const char *name = "fake";
	// create() fails with this text, when set
	const char *create_error = NULL;
	// autodetect() is yes for data beginning with this, when set
	const char *autodetect_prefix = NULL;
	bool mailbox_is_file = false;
	// a mailbox without save operations
	bool no_save = false;
};

#define FAKE_STORAGE_CLASS_COUNT 3

// The class object of slot idx (0 .. FAKE_STORAGE_CLASS_COUNT-1), set up
// from cfg; register it with mail_storage_class_register().
struct mail_storage *fake_storage_class(unsigned int idx, const fake_class_config &cfg);

// What every fake storage keeps: its mailboxes and the data create() got.
struct fake_storage {
	struct mail_storage storage;
	std::map<std::string, fake_mailbox_data> *mailboxes;
	std::string *create_data;
	const fake_class_config *cfg;
};

static inline struct fake_storage *fake_storage_get(struct mail_storage *storage)
{
	return (struct fake_storage *)storage;
}
fake_mailbox_data &fake_storage_mailbox(struct mail_storage *storage, const std::string &name);
// Adds a message with the next UID; returns the UID.
uint32_t fake_mailbox_add(fake_mailbox_data &box, enum mail_flags flags,
			  std::vector<std::string> keywords = {}, std::string text = "");

// The fake layout: hierarchy separator fake_list_sep ('.' unless a test
// changes it before the list is made), paths root/name, names refused
// when empty, beginning with '/' or '~', or holding "..".
extern char fake_list_sep;
extern const struct mailbox_list fake_list_class;

// Sets or unsets variables for the life of the object, then restores them.
class env_guard {
public:
	env_guard() = default;
	~env_guard();
	env_guard(const env_guard &) = delete;
	env_guard &operator=(const env_guard &) = delete;

	void set(const char *name, const char *value);
	void unset(const char *name);

private:
	std::vector<std::pair<std::string, std::optional<std::string>>> saved;
	void save(const char *name);
};

// Every variable the storage and namespace settings read, unset.
void env_clear_storage_settings(env_guard &env);

// Collects info and error lines logged while it exists.
class log_capture {
public:
	log_capture();
	~log_capture();
	log_capture(const log_capture &) = delete;
	log_capture &operator=(const log_capture &) = delete;

	std::vector<std::string> errors, infos;
};

// A pattern that matches exactly this text.
std::string exact_re(const std::string &text);

// Each test: its own data-stack frame, the framework initialised with the
// fake layout registered, the storage settings of the environment cleared.
class StorageTest : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	// Registers a fake class of the next free slot.
	struct mail_storage *add_class(const fake_class_config &cfg);
	// The user (home /tmp/filtrun-home) with one empty-prefix namespace
	// whose storage is made from location; the class "fake" is registered
	// first when no class is.
	struct mail_storage *create_storage(const char *location = "fake:/tmp/filtrun-fake");
	// Opens the mailbox of the test storage, creating it when missing.
	struct mailbox *open_mailbox(const char *name);

	struct mail_user *user = NULL;
	struct mail_storage *storage = NULL;

	env_guard env;
	std::vector<struct mail_storage *> classes;
	unsigned int frame = 0;
};

#endif
