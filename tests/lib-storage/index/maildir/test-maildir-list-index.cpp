// The index-based mailbox list over maildir mailboxes: once a list has a list index, the
// status and sync results of a mailbox are those it has without one, an unchanged mailbox
// is answered from the list index without opening its own index, and a change is seen.
#include "lib.h"
#include "index-mailbox-list.h"
#include "maildir-storage-fixture.h"

#include <sys/stat.h>
#include <sys/time.h>

namespace {

class MaildirListIndexTest : public MaildirStorageTest {
protected:
	static void SetUpTestSuite() { index_mailbox_list_init(); }

	// The five status values after a full sync of a new mailbox object.
	struct mailbox_status synced_status()
	{
		struct mailbox_status status;
		struct mailbox *box = open_box("INBOX", MAILBOX_OPEN_FAST);

		memset(&status, 0, sizeof(status));
		EXPECT_NE(box, nullptr);
		if (box == NULL)
			return status;
		EXPECT_EQ(mailbox_sync(box, MAILBOX_SYNC_FLAG_FULL_READ, STATUS_FIVE, &status), 0);
		EXPECT_EQ(mailbox_close(&box), 0);
		return status;
	}

	// Sets the mailbox's new/ and cur/ into the past, so that the driver takes their
	// times as settled.
	void age_dirs()
	{
		struct timeval old[2] = {{time(NULL) - 100, 0}, {time(NULL) - 100, 0}};
		for (const char *sub : {"/new", "/cur"})
			ASSERT_EQ(utimes((root + sub).c_str(), old), 0);
	}

	static constexpr enum mailbox_status_items STATUS_FIVE = (enum mailbox_status_items)
		(STATUS_MESSAGES | STATUS_UNSEEN | STATUS_RECENT | STATUS_UIDVALIDITY |
		 STATUS_UIDNEXT);
};

void expect_same(const struct mailbox_status &a, const struct mailbox_status &b)
{
	EXPECT_EQ(a.messages, b.messages);
	EXPECT_EQ(a.unseen, b.unseen);
	EXPECT_EQ(a.recent, b.recent);
	EXPECT_EQ(a.uidvalidity, b.uidvalidity);
	EXPECT_EQ(a.uidnext, b.uidnext);
}

TEST_F(MaildirListIndexTest, StatusAndSyncAreTheSameWithAListIndex)
{
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	ASSERT_EQ(save(box, "Subject: 1\n\n1\n", MAIL_SEEN), 1U);
	ASSERT_EQ(save(box, "Subject: 2\n\n2\n"), 2U);
	ASSERT_EQ(save(box, "Subject: 3\n\n3\n"), 3U);
	EXPECT_EQ(mailbox_close(&box), 0);
	ASSERT_NO_FATAL_FAILURE(age_dirs());

	// without a list index: the module leaves the mailbox alone
	EXPECT_EQ(index_mailbox_list_get(mstorage->list), nullptr);
	struct mailbox_status without = synced_status();
	EXPECT_EQ(without.messages, 3U);
	EXPECT_EQ(without.unseen, 2U);

	ASSERT_EQ(index_mailbox_list_attach(mstorage->list, (root + "/listidx").c_str()), 0);
	ASSERT_NE(index_mailbox_list_get(mstorage->list), nullptr);
	struct mailbox_status with = synced_status();
	expect_same(with, without);

	// unchanged: the status comes from the list index, the mailbox's index stays closed
	box = open_box("INBOX", MAILBOX_OPEN_FAST);
	ASSERT_NE(box, nullptr);
	struct mailbox_status cached;
	mailbox_get_status(box, STATUS_FIVE, &cached);
	EXPECT_FALSE(box->opened);
	expect_same(cached, without);
	EXPECT_EQ(mailbox_sync(box, (enum mailbox_sync_flags)0, STATUS_FIVE, &cached), 0);
	EXPECT_FALSE(box->opened);
	expect_same(cached, without);
	EXPECT_EQ(mailbox_close(&box), 0);

	// a new message changes new/: the mailbox is read again
	box = open_box();
	ASSERT_NE(box, nullptr);
	ASSERT_EQ(save(box, "Subject: 4\n\n4\n"), 4U);
	EXPECT_EQ(mailbox_close(&box), 0);
	box = open_box("INBOX", MAILBOX_OPEN_FAST);
	ASSERT_NE(box, nullptr);
	mailbox_get_status(box, STATUS_FIVE, &cached);
	EXPECT_EQ(cached.messages, 4U);
	EXPECT_EQ(cached.uidnext, 5U);
	EXPECT_EQ(mailbox_close(&box), 0);
}

} // namespace
