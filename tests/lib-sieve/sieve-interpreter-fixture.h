// Test helpers for running Sieve programs: a mail store in memory ("memtest" storage over the
// fs list layout in a temporary directory) whose mailboxes can be told to fail, a test message
// as a mail object of that store, and the message data, script environment and error handler
// of one execution.
#ifndef SIEVE_INTERPRETER_FIXTURE_H
#define SIEVE_INTERPRETER_FIXTURE_H

#include "lib.h"
#include "mail-storage.h"
#include "sieve.h"
#include "sieve-fixture.h"

#include <map>
#include <string>
#include <vector>

struct mem_message {
	std::string text;
	enum mail_flags flags = (enum mail_flags)0;
	std::vector<std::string> keywords;
};

struct mem_mailbox {
	std::vector<mem_message> messages;
	// Copying into the mailbox fails with a temporary error.
	bool fail_copy = false;
	// Committing a transaction of the mailbox fails with a temporary error.
	bool fail_commit = false;
};

// The mailbox "incoming" holds the message the runs are about; INBOX exists and is empty.
class runtime_fixture {
public:
	// Without store, the environment has no namespaces.
	explicit runtime_fixture(const std::string &message, bool with_store = true);
	~runtime_fixture();
	runtime_fixture(const runtime_fixture &) = delete;
	runtime_fixture &operator=(const runtime_fixture &) = delete;

	std::map<std::string, mem_mailbox> &boxes() { return mailboxes; }
	// The texts stored into a mailbox ({} when it does not exist).
	std::vector<std::string> stored(const std::string &box) const;
	// Subscriptions file contents ("" when none was written).
	std::string subscriptions() const;

	// sieve_execute with this fixture's data and handler.
	int execute(struct sieve_binary *sbin, struct ostream *trace = NULL);

	temp_dir dir;
	strbuf_handler handler;
	struct sieve_message_data msgdata = {};
	struct sieve_script_env senv = {};
	struct sieve_exec_status estatus = {};

private:
	std::map<std::string, mem_mailbox> mailboxes;
	struct mail_user *user = NULL;
	struct mailbox *source_box = NULL;
	struct mailbox_transaction_context *source_trans = NULL;
	struct mail *source_mail = NULL;
	unsigned int frame = 0;
};

// An ordinary message with the given Message-ID ("" leaves the header out).
std::string test_message(const std::string &message_id = "<1234@example.org>");

// The text of an output stream written into memory.
class memory_ostream {
public:
	memory_ostream();
	~memory_ostream();
	memory_ostream(const memory_ostream &) = delete;
	memory_ostream &operator=(const memory_ostream &) = delete;

	struct ostream *stream;
	std::string text();

private:
	int fd;
};

#endif
