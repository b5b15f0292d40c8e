// Test helpers of index-backed mails: raw mailboxes whose index and cache are files (so
// that a later transaction reads back what an earlier one cached), mails in their own
// transactions, and swapping the message under a mailbox so that any value not answered
// from the cache comes out different.
#ifndef INDEX_MAIL_FIXTURE_H
#define INDEX_MAIL_FIXTURE_H

#include "index-fixture.h"
#include "index-mail.h"

#include <string>

class IndexMailTest : public RawTest {
protected:
	void TearDown() override;

	// cache_fields: the MAIL_CACHE_FIELDS setting; NULL leaves every decision NO. No field is
	// kept from caching.
	void open_cached(const std::string &text, const char *cache_fields);
	// The same message over an in-memory index, which caches nothing.
	void open_uncached(const std::string &text);
	// A new transaction and a mail pointed at the message.
	struct mail *begin_mail(enum mail_fetch_field wanted = (enum mail_fetch_field)0,
				const char *const *headers = NULL);
	// Frees the mail and commits its transaction, writing what it cached.
	void end_mail(struct mail **mail);
	void replace_message(const std::string &text);
	void close_mailbox() { close_box(&box); }
	struct index_mail *imail(struct mail *mail) { return (struct index_mail *)mail; }

	struct mailbox *box = NULL;
	struct mailbox_transaction_context *trans = NULL;
	struct mailbox_header_lookup_ctx *wanted = NULL;
	unsigned int cached_count = 0;
};

#endif
