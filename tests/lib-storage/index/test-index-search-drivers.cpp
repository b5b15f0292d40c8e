/*
 * Searches a raw single-message mailbox and an mbox with IMAP search lines and compares the
 * sequences found with fixed lists. Each test opens its mailbox through its fixture, and
 * search_box parses a line, runs it in a transaction of its own and returns the matches. The mbox
 * test first saves three messages and syncs, so that they are visible as sequences 1 to 3.
 */
#include "lib.h"
#include "mail-search-build.h"
#include "mbox-storage.h"
#include "index-fixture.h"
#include "search-fixture.h"

#include <gtest/gtest.h>

namespace {

// What a search over box of the line finds, as sequences.
std::vector<uint32_t> search_box(struct mailbox *box, const char *line)
{
	imap_line parsed(line);
	struct mail_search_args *args;
	const char *error;
	std::vector<uint32_t> seqs;

	if (mail_search_build_from_imap_args(parsed.args, NULL, &args, &error) < 0) {
		ADD_FAILURE() << error;
		return seqs;
	}
	mail_search_args_init(args, box, true, NULL);
	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	struct mail_search_context *ctx = mailbox_search_init(t, args, NULL);
	struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
	while (mailbox_search_next(ctx, mail) > 0)
		seqs.push_back(mail->seq);
	// The mail and the search both belong to the transaction, so they are released before the
	// commit ends it.
	mail_free(&mail);
	EXPECT_EQ(mailbox_search_deinit(&ctx), 0);
	EXPECT_EQ(mailbox_transaction_commit(&t), 0);
	mail_search_args_unref(&args);
	return seqs;
}

class RawSearchTest : public RawTest {
};

TEST_F(RawSearchTest, TheRawMailboxSearches)
{
	struct mailbox *box = open_text("From: a@example.com\nSubject: raw topic\n\nthe body\n");
	ASSERT_NE(box, nullptr);
	EXPECT_EQ(search_box(box, "SUBJECT topic BODY body"), (std::vector<uint32_t>{ 1 }));
	EXPECT_EQ(search_box(box, "FROM b@"), (std::vector<uint32_t>{}));
	// One branch of the OR is enough: the 49 bytes of text satisfy LARGER 10 whatever the flags
	// are.
	EXPECT_EQ(search_box(box, "OR SEEN LARGER 10"), (std::vector<uint32_t>{ 1 }));
	close_box(&box);
}

class MboxSearchTest : public DriverStorageTest {
protected:
	MboxSearchTest()
		: DriverStorageTest(&mbox_storage, (enum mailbox_transaction_flags)
				    (MAILBOX_TRANSACTION_FLAG_EXTERNAL |
				     MAILBOX_TRANSACTION_FLAG_ASSIGN_UIDS)) {}
};

TEST_F(MboxSearchTest, AnMboxSearches)
{
	struct mailbox *box = open_box("INBOX");
	ASSERT_NE(box, nullptr);
	ASSERT_NE(save(box, "Subject: one\n\nneedle\n", MAIL_SEEN), 0u);
	ASSERT_NE(save(box, "Subject: two\n\nhay\n"), 0u);
	ASSERT_NE(save(box, "Subject: three\n\nneedle again\n", MAIL_FLAGGED), 0u);
	sync_box(box);
	EXPECT_EQ(search_box(box, "BODY needle"), (std::vector<uint32_t>{ 1, 3 }));
	EXPECT_EQ(search_box(box, "UNSEEN SUBJECT t"), (std::vector<uint32_t>{ 2, 3 }));
	// NOT binds to the 2 alone: sequences 1 and 3 remain, and FLAGGED then leaves 3.
	EXPECT_EQ(search_box(box, "NOT 2 FLAGGED"), (std::vector<uint32_t>{ 3 }));
	mailbox_close(&box);
}

} // namespace
