// Maildir synchronisation: files delivered by other programs appear with rising UIDs,
// removed files are expunged, renamed flags are picked up, new/ moves to cur/ unless
// \Recent is kept, duplicate base names are repaired, index changes reach the file
// names, and a changed UIDVALIDITY rebuilds the index.
#include "lib.h"
#include "ioloop.h"
#include "hostpid.h"
#include "maildir-storage-fixture.h"

#include <cstdio>
#include <fcntl.h>
#include <utime.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

class MaildirSyncTest : public MaildirStorageTest {
protected:
	// A file delivered by another program into root/dir.
	std::string deliver(const std::string &dir, const std::string &name,
			    const std::string &text)
	{
		write_file(root + "/" + dir + "/" + name, text);
		return name;
	}
	// UID and flags of every message after a full sync.
	std::vector<std::pair<uint32_t, enum mail_flags>> messages(struct mailbox *box)
	{
		std::vector<std::pair<uint32_t, enum mail_flags>> result;
		sync_box(box);
		struct mailbox_transaction_context *t =
			mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
		struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
		struct mailbox_status status;
		mailbox_get_status(box, STATUS_MESSAGES, &status);
		for (uint32_t seq = 1; seq <= status.messages; seq++) {
			mail_set_seq(mail, seq);
			result.emplace_back(mail->uid, (enum mail_flags)(mail_get_flags(mail) &
									 MAIL_FLAGS_NONRECENT));
		}
		mail_free(&mail);
		mailbox_transaction_rollback(&t);
		return result;
	}
	// Lets the directories' modification times move past the last scan.
	void next_second()
	{
		ioloop_time += 2;
		for (const char *d : { "new", "cur" }) {
			struct utimbuf ut;
			std::string path = root + "/" + d;
			ut.actime = ut.modtime = ioloop_time;
			(void)utime(path.c_str(), &ut);
		}
	}
	struct mailbox *box = NULL;
};



TEST_F(MaildirSyncTest, NewFilesRemovalsAndRenamesReachTheIndex)
{
	box = open_box("INBOX");
	ASSERT_NE(box, nullptr);
	EXPECT_TRUE(messages(box).empty());

	deliver("new", "1000.M1P1.host", "Subject: a\n\na\n");
	deliver("new", "1001.M1P1.host", "Subject: b\n\nb\n");
	deliver("cur", "1002.M1P1.host:2,S", "Subject: c\n\nc\n");
	next_second();
	auto msgs = messages(box);
	ASSERT_EQ(msgs.size(), 3U);
	EXPECT_EQ(msgs[0].first, 1U);
	EXPECT_EQ(msgs[1].first, 2U);
	EXPECT_EQ(msgs[2].first, 3U);
	// without keeping \Recent, new/ is moved to cur/ with an empty information part
	EXPECT_TRUE(list_dir("new").empty());
	std::vector<std::string> cur = list_dir("cur");
	ASSERT_EQ(cur.size(), 3U);
	EXPECT_EQ(cur[0], "1000.M1P1.host:2,");
	EXPECT_EQ(cur[2], "1002.M1P1.host:2,S");
	EXPECT_EQ(msgs[2].second, MAIL_SEEN);

	// another program renames one (flags) and deletes another
	ASSERT_EQ(rename((root + "/cur/1000.M1P1.host:2,").c_str(),
			 (root + "/cur/1000.M1P1.host:2,FS").c_str()), 0);
	ASSERT_EQ(unlink((root + "/cur/1001.M1P1.host:2,").c_str()), 0);
	deliver("new", "1003.M1P1.host", "Subject: d\n\nd\n");
	next_second();
	msgs = messages(box);
	ASSERT_EQ(msgs.size(), 3U);
	EXPECT_EQ(msgs[0].first, 1U);
	EXPECT_EQ(msgs[0].second, MAIL_FLAGGED | MAIL_SEEN);
	EXPECT_EQ(msgs[1].first, 3U);
	EXPECT_EQ(msgs[2].first, 4U);
	EXPECT_EQ(mailbox_close(&box), 0);
}

TEST_F(MaildirSyncTest, KeepingRecentLeavesFilesInNew)
{
	box = open_box("INBOX", MAILBOX_OPEN_KEEP_RECENT);
	ASSERT_NE(box, nullptr);
	for (int i = 0; i < 12; i++)
		deliver("new", "200" + std::to_string(10 + i) + ".M1P1.host", "x\n");
	auto msgs = messages(box);
	EXPECT_EQ(msgs.size(), 12U);
	EXPECT_EQ(list_dir("new").size(), 12U);
	struct mailbox_status status;
	mailbox_get_status(box, STATUS_RECENT, &status);
	EXPECT_EQ(status.recent, 12U);
	EXPECT_EQ(mailbox_close(&box), 0);

	// a mailbox that does not keep \Recent moves all twelve (rescanning new/)
	box = open_box("INBOX");
	ASSERT_NE(box, nullptr);
	next_second();
	EXPECT_EQ(messages(box).size(), 12U);
	EXPECT_TRUE(list_dir("new").empty());
	EXPECT_EQ(list_dir("cur").size(), 12U);
	EXPECT_EQ(mailbox_close(&box), 0);
}

TEST_F(MaildirSyncTest, IndexFlagChangesAndExpungesReachTheFiles)
{
	box = open_box("INBOX");
	ASSERT_NE(box, nullptr);
	deliver("cur", "3000.M1P1.host:2,", "Subject: a\n\na\n");
	deliver("cur", "3001.M1P1.host:2,", "Subject: b\n\nb\n");
	deliver("cur", "3002.M1P1.host:2,", "Subject: c\n\nc\n");
	ASSERT_EQ(messages(box).size(), 3U);

	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
	mail_set_seq(mail, 1);
	mail_update_flags(mail, MODIFY_ADD, MAIL_ANSWERED | MAIL_SEEN);
	mail_set_seq(mail, 2);
	mail_expunge(mail);
	mail_set_seq(mail, 3);
	mail_expunge(mail);
	mail_free(&mail);
	ASSERT_EQ(mailbox_transaction_commit(&t), 0);
	// the file of the third is already gone: its expunge is applied once, no error
	ASSERT_EQ(unlink((root + "/cur/3002.M1P1.host:2,").c_str()), 0);

	auto msgs = messages(box);
	ASSERT_EQ(msgs.size(), 1U);
	EXPECT_EQ(msgs[0].second, MAIL_ANSWERED | MAIL_SEEN);
	std::vector<std::string> cur = list_dir("cur");
	ASSERT_EQ(cur.size(), 1U);
	EXPECT_EQ(cur[0], "3000.M1P1.host:2,RS");
	EXPECT_EQ(mailbox_close(&box), 0);
}

TEST_F(MaildirSyncTest, DuplicateBaseNamesAreRepaired)
{
	box = open_box("INBOX");
	ASSERT_NE(box, nullptr);
	deliver("cur", "4000.M1P1.host:2,", "Subject: one\n\n1\n");
	deliver("cur", "4000.M1P1.host:2,S", "Subject: two\n\n2\n");
	// two different messages under one base: both kept, each with its own UID
	auto msgs = messages(box);
	EXPECT_EQ(msgs.size(), 1U);
	next_second();
	msgs = messages(box);
	ASSERT_EQ(msgs.size(), 2U);
	EXPECT_NE(msgs[0].first, msgs[1].first);
	EXPECT_EQ(list_dir("cur").size() + list_dir("new").size(), 2U);
	EXPECT_EQ(mailbox_close(&box), 0);
}

TEST_F(MaildirSyncTest, ChangedUidValidityRebuildsTheIndex)
{
	box = open_box("INBOX");
	ASSERT_NE(box, nullptr);
	deliver("cur", "5000.M1P1.host:2,", "Subject: a\n\na\n");
	deliver("cur", "5001.M1P1.host:2,", "Subject: b\n\nb\n");
	ASSERT_EQ(messages(box).size(), 2U);
	struct mailbox_status status;
	mailbox_get_status(box, STATUS_UIDVALIDITY, &status);
	EXPECT_EQ(mailbox_close(&box), 0);

	// another program rewrites the UID list with a new UIDVALIDITY and other UIDs
	std::string text = "3 V" + std::to_string(status.uidvalidity + 7) + " N11\n"
		"10 :5000.M1P1.host:2,\n";
	write_file(root + "/" MAILDIR_UIDLIST_NAME, text);
	ASSERT_EQ(unlink((root + "/cur/5001.M1P1.host:2,").c_str()), 0);

	box = open_box("INBOX");
	ASSERT_NE(box, nullptr);
	// the sync that resets the index leaves this mailbox's view behind it
	(void)mailbox_sync(box, MAILBOX_SYNC_FLAG_FULL_READ, (enum mailbox_status_items)0, NULL);
	EXPECT_EQ(mailbox_close(&box), 0);
	box = open_box("INBOX");
	ASSERT_NE(box, nullptr);
	auto msgs = messages(box);
	ASSERT_EQ(msgs.size(), 1U);
	EXPECT_EQ(msgs[0].first, 10U);
	uint32_t old_validity = status.uidvalidity;
	mailbox_get_status(box, STATUS_UIDVALIDITY, &status);
	EXPECT_EQ(status.uidvalidity, old_validity + 7);
	EXPECT_EQ(mailbox_close(&box), 0);
}

// A file that arrives in the same second as the scan that saw the directory leaves its
// modification time (to the second) unchanged: the directory stays dirty and is scanned
// again until that second has passed.
TEST_F(MaildirSyncTest, AFileArrivingInTheSecondOfTheLastScanIsSeen)
{
	box = open_box("INBOX", MAILBOX_OPEN_KEEP_RECENT);
	ASSERT_NE(box, nullptr);
	deliver("new", "1000.M1P1.a", "Subject: a\n\n");
	struct timespec times[2];
	times[0].tv_sec = times[1].tv_sec = ioloop_time;
	times[0].tv_nsec = times[1].tv_nsec = 0;
	ASSERT_EQ(utimensat(AT_FDCWD, (root + "/new").c_str(), times, 0), 0);
	EXPECT_EQ(messages(box).size(), 1U);

	deliver("new", "1000.M2P1.b", "Subject: b\n\n");
	ASSERT_EQ(utimensat(AT_FDCWD, (root + "/new").c_str(), times, 0), 0);
	EXPECT_EQ(messages(box).size(), 2U);
	EXPECT_EQ(mailbox_close(&box), 0);
}

// The index's first-unseen lookup and its seen and deleted counters follow flag changes
// and expunges, whoever makes them.
TEST_F(MaildirSyncTest, FirstUnseenAndFlagCountersFollowChangesAndExpunges)
{
	box = open_box("INBOX", MAILBOX_OPEN_KEEP_RECENT);
	ASSERT_NE(box, nullptr);
	sync_box(box);
	for (enum mail_flags flags : { MAIL_SEEN, MAIL_SEEN | MAIL_DELETED, MAIL_SEEN | MAIL_DELETED,
				       MAIL_SEEN })
		ASSERT_NE(save(box, "Subject: x\n\n", flags), 0U);
	auto change = [&](uint32_t seq, bool expunge, enum modify_type type, enum mail_flags flags) {
		struct mailbox_transaction_context *t =
			mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
		struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
		mail_set_seq(mail, seq);
		if (expunge)
			mail_expunge(mail);
		else
			mail_update_flags(mail, type, flags);
		mail_free(&mail);
		EXPECT_EQ(mailbox_transaction_commit(&t), 0);
		sync_box(box);
	};
	auto first_unseen = [&]() {
		struct mailbox_status status;
		mailbox_get_status(box, STATUS_FIRST_UNSEEN_SEQ, &status);
		return status.first_unseen_seq;
	};
	auto header = [&]() { return mail_index_get_header(((struct index_mailbox *)box)->view); };

	sync_box(box);
	EXPECT_EQ(first_unseen(), 0U);
	EXPECT_EQ(header()->seen_messages_count, 4U);
	EXPECT_EQ(header()->deleted_messages_count, 2U);

	change(3, false, MODIFY_REMOVE, MAIL_SEEN);
	EXPECT_EQ(first_unseen(), 3U);
	EXPECT_EQ(header()->seen_messages_count, 3U);

	change(4, true, MODIFY_ADD, (enum mail_flags)0);
	change(2, true, MODIFY_ADD, (enum mail_flags)0);
	EXPECT_EQ(header()->messages_count, 2U);
	EXPECT_EQ(header()->seen_messages_count, 1U);
	EXPECT_EQ(header()->deleted_messages_count, 1U);
	EXPECT_EQ(first_unseen(), 2U);

	change(1, false, MODIFY_REMOVE, MAIL_SEEN);
	EXPECT_EQ(first_unseen(), 1U);
	EXPECT_EQ(header()->seen_messages_count, 0U);
	EXPECT_EQ(mailbox_close(&box), 0);
}
