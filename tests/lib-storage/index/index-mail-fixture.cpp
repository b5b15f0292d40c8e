// Test helpers of index-backed mails: raw mailboxes over on-disk indexes and mails in their
// own transactions.
#include "lib.h"
#include "istream.h"
#include "index-mail-fixture.h"

#include <sys/stat.h>

// Lets a test cache values of a mail in one transaction and see in the next whether they are
// answered from the cache. One of the open methods sets box, begin_mail and end_mail enclose a
// transaction on its message, and replace_message swaps the text in between. box and trans hold
// one object each, so a mailbox must be closed and a mail ended before the next is begun. TearDown
// rolls back a transaction left open before it closes the mailbox.
void IndexMailTest::TearDown()
{
	if (wanted != NULL)
		mailbox_header_lookup_unref(&wanted);
	if (trans != NULL)
		mailbox_transaction_rollback(&trans);
	if (box != NULL)
		close_box(&box);
	RawTest::TearDown();
}

void IndexMailTest::open_cached(const std::string &text, const char *cache_fields)
{
	std::string *copy = new std::string(text);
	struct istream *input;

	if (cache_fields == NULL)
		env.unset("MAIL_CACHE_FIELDS");
	else
		env.set("MAIL_CACHE_FIELDS", cache_fields);
	// by default the envelope is never cached
	env.set("MAIL_NEVER_CACHE_FIELDS", "");
	index_storage_cache_fields_reset();
	// The counter gives each call a new directory (cached1, cached2), so no index or cache is
	// inherited from an earlier call.
	const std::string dir = "cached" + std::to_string(++cached_count);
	ASSERT_EQ(mkdir((root + "/" + dir).c_str(), 0700), 0);

	texts.push_back(copy);
	input = i_stream_create_from_data(copy->data(), copy->size());
	box = mailbox_open(raw, "Pelmora Raw Mail", input, MAILBOX_OPEN_FAST);
	i_stream_unref(&input);
	ASSERT_NE(box, nullptr);

	// the index is not open yet: put an on-disk one in place of the in-memory one
	struct index_mailbox *ibox = (struct index_mailbox *)box;
	ASSERT_FALSE(box->opened);
	index_storage_unref(ibox->index);
	ibox->index = index_storage_alloc(raw, dir.c_str(), (enum mailbox_open_flags)0,
					  "pelmora.index");
	// An extension's number belongs to the index it was registered in, so it is registered again
	// in the new one.
	ibox->md5hdr_ext_idx = mail_index_ext_register(ibox->index, "header-md5", 0, 16, 1);
	ASSERT_EQ(mailbox_sync(box, (enum mailbox_sync_flags)0, (enum mailbox_status_items)0,
			       NULL), 0);
	// In a memory index nothing would outlast the transaction.
	ASSERT_FALSE(MAIL_INDEX_IS_IN_MEMORY(ibox->index));
}

void IndexMailTest::open_uncached(const std::string &text)
{
	env.unset("MAIL_CACHE_FIELDS");
	index_storage_cache_fields_reset();
	box = open_text(text);
}

struct mail *IndexMailTest::begin_mail(enum mail_fetch_field wanted_fields,
				       const char *const *headers)
{
	struct mail *mail;

	EXPECT_EQ(trans, nullptr);
	trans = mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	if (wanted != NULL)
		mailbox_header_lookup_unref(&wanted);
	if (headers != NULL)
		wanted = mailbox_header_lookup_init(box, headers);
	mail = mail_alloc(trans, wanted_fields, wanted);
	// A raw mailbox holds a single message, which is always sequence 1.
	mail_set_seq(mail, 1);
	return mail;
}

void IndexMailTest::end_mail(struct mail **mail)
{
	mail_free(mail);
	EXPECT_EQ(mailbox_transaction_commit(&trans), 0);
}

void IndexMailTest::replace_message(const std::string &text)
{
	struct raw_mailbox *mbox = (struct raw_mailbox *)box;
	std::string *copy = new std::string(text);

	texts.push_back(copy);
	i_stream_unref(&mbox->input);
	mbox->input = i_stream_create_from_data(copy->data(), copy->size());
	// Marks the size as unknown, so that the old message's length is not used for the new text.
	mbox->size = (uoff_t)-1;
}
