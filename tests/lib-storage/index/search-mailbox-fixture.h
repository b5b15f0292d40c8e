// Test helpers of search, sorting and threading: a maildir storage holding one mailbox of
// thirty messages whose headers, dates, sizes, flags and keywords follow from their
// number, searches run from IMAP SEARCH text, and a brute-force evaluation of search
// arguments that reads every message through the mail interface.
#ifndef SEARCH_MAILBOX_FIXTURE_H
#define SEARCH_MAILBOX_FIXTURE_H

#include "index-fixture.h"
#include "mail-search.h"
#include "search-brute-fixture.h"

#include <ctime>
#include <string>
#include <vector>

// A search over args in a transaction of its own; the transaction is committed and the
// args released when the object ends.
struct running_search {
	running_search(struct mailbox *box, struct mail_search_args *args,
		       const enum mail_sort_type *sort = NULL);
	~running_search();
	running_search(const running_search &) = delete;
	running_search &operator=(const running_search &) = delete;
	// mailbox_search_deinit's result; later calls give the first one's
	int deinit();

	struct mail_search_args *args;
	struct mailbox_transaction_context *t;
	struct mail_search_context *ctx;
	struct mail *mail;
	int deinit_ret = 0;
};

class SearchMailboxTest : public DriverStorageTest {
protected:
	SearchMailboxTest();
	void SetUp() override;
	void TearDown() override;

	// Saves messages 1..count of the fixture into INBOX and opens box on it.
	void fill(int count = FIXTURE_COUNT);
	// args from an IMAP SEARCH line, initialised for box; NULL with a test failure
	struct mail_search_args *build(const std::string &line, const char *charset = NULL);
	// The matching sequences in the order the search hands them out. ret_r: deinit's
	// result.
	std::vector<uint32_t> search(const std::string &line,
				     const enum mail_sort_type *sort = NULL,
				     int *ret_r = NULL, const char *charset = NULL);
	// The sequences for which every key holds, found by reading each message.
	std::vector<uint32_t> brute_force(const std::string &line);

	struct mailbox *box = NULL;
};

#endif
