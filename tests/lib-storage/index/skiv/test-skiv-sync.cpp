// Synchronisation of skiv mailboxes: flag changes marked dirty until a flush is due and
// then written into the metadata block in place, expunges unlinking files (a file
// already gone is warned about), BACKEND moving files to the ALT directory, and the
// rebuild of the mail index from the files, maildir files included.
#include "lib.h"
#include "ioloop.h"
#include "str.h"
#include "unlink-directory.h"
#include "skiv-fixture.h"
#include "skiv-file.h"
#include "skiv-index.h"
#include "skiv-sync.h"

#include <cerrno>
#include <tuple>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string MSG1 = "Subject: one\n\nfirst\n";
const std::string MSG2 = "Subject: two\n\nsecond\n";

class SkivSyncTest : public SkivStorageTest {
protected:
	void TearDown() override
	{
		ioloop_time = time(NULL);
		SkivStorageTest::TearDown();
	}

	// The F line of a single-message file.
	std::string f_line(uint32_t uid)
	{
		std::string file = read_file(mail_dir() + "/u." + std::to_string(uid));
		size_t pos = file.find("\nF");
		return pos == std::string::npos ? "" : file.substr(pos + 2, 5);
	}

	// A multi-message file of messages (uid, body, metadata lines, padding length).
	static std::string multi_file(const std::vector<std::tuple<uint32_t, std::string,
							     std::string, size_t>> &msgs)
	{
		std::string m = "1 M1e C0 AX\n";
		for (const auto &[uid, body, lines, padding] : msgs) {
			char hdr[31];
			snprintf(hdr, sizeof(hdr), "\x01\x02N %08X %016llX\n", uid,
				 (unsigned long long)body.size());
			m += std::string(hdr, 30) + body + std::string("\x0a\x01\x03\x0a", 4) +
				lines + std::string(padding, ' ') + "\n";
		}
		return m;
	}

	// Removes the mailbox's mail index files (the mailbox is closed).
	void remove_index_files()
	{
		index_storage_destroy_unrefed();
		for (const std::string &name : list_dir(mail_dir())) {
			if (name.compare(0, 13, "pelmora.index") == 0) {
				ASSERT_EQ(unlink((mail_dir() + "/" + name).c_str()), 0);
			}
		}
	}
};

// A flag change with no flush due only marks the message DIRTY; once the last flush is a
// day old, the next sync writes the F line in place, clears DIRTY and stamps the header.
TEST_F(SkivSyncTest, FlagChangesAreFlushedWhenDue)
{
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	ASSERT_EQ(save(box, MSG1), 1u);
	sync_box(box);
	std::string before = read_file(mail_dir() + "/u.1");

	change_flags(box, 1, MODIFY_ADD, MAIL_SEEN);
	EXPECT_EQ(read_file(mail_dir() + "/u.1"), before);
	EXPECT_NE(index_flags(box, 1) & MAIL_INDEX_MAIL_FLAG_DIRTY, 0);
	EXPECT_EQ(index_flags(box, 1) & MAIL_SEEN, MAIL_SEEN);

	ioloop_time += 24 * 3600 + 10;
	skiv(box)->last_interactive_change = ioloop_time;
	change_flags(box, 1, MODIFY_ADD, MAIL_FLAGGED);
	EXPECT_EQ(f_line(1), "0F0S0");
	EXPECT_EQ(index_flags(box, 1) & MAIL_INDEX_MAIL_FLAG_DIRTY, 0);
	std::string after = read_file(mail_dir() + "/u.1");
	EXPECT_EQ(after.size(), before.size());
	// the block still ends with a line that begins with a space
	EXPECT_EQ(after.substr(after.size() - 2), " \n");

	const void *data;
	size_t size;
	mail_index_get_header_ext(skiv(box)->ibox.view, skiv(box)->skiv_hdr_ext_id, &data, &size);
	ASSERT_EQ(size, sizeof(struct skiv_index_header));
	EXPECT_EQ(((const struct skiv_index_header *)data)->last_dirty_flush_stamp,
		  (uint32_t)ioloop_time);

	// the flags read back through a new index
	mailbox_close(&box);
	remove_index_files();
	box = open_box();
	ASSERT_NE(box, nullptr);
	std::vector<stored_msg> msgs = read_messages(box);
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].flags & MAIL_FLAGS_NONRECENT, MAIL_SEEN | MAIL_FLAGGED);
	mailbox_close(&box);
}

// Closing flushes when the last flush is more than 4 hours old; keywords reach the K line.
TEST_F(SkivSyncTest, CloseFlushesKeywords)
{
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	ASSERT_EQ(save(box, MSG1), 1u);
	sync_box(box);
	change_flags(box, 1, MODIFY_ADD, (enum mail_flags)0, {"Work", "Later"});
	EXPECT_EQ(read_file(mail_dir() + "/u.1").find("\nK"), std::string::npos);
	ioloop_time += 4 * 3600 + 10;
	skiv(box)->last_interactive_change = ioloop_time;
	mailbox_close(&box);
	std::string file = read_file(mail_dir() + "/u.1");
	EXPECT_NE(file.find("\nKWork Later\n"), std::string::npos) << file;
}

// Expunging unlinks the message's file; a file that is already gone is warned about and
// its message expunged all the same.
TEST_F(SkivSyncTest, ExpungeUnlinksFiles)
{
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	ASSERT_EQ(save_many(box, {MSG1, MSG2}), (std::vector<uint32_t>{1, 2}));
	sync_box(box);
	expunge(box, 1);
	EXPECT_EQ(message_files(mail_dir()), std::vector<std::string>{"u.2"});

	ASSERT_EQ(unlink((mail_dir() + "/u.2").c_str()), 0);
	{
		log_capture log;
		expunge(box, 2);
		ASSERT_EQ(log.errors.size(), 1u);
		EXPECT_EQ(log.errors[0], "skiv: File unexpectedly lost: " + mail_dir() + "/u.2");
	}
	struct mailbox_status status;
	mailbox_get_status(box, STATUS_MESSAGES, &status);
	EXPECT_EQ(status.messages, 0u);
	mailbox_close(&box);
}

// Setting BACKEND on a message of a mailbox with an ALT directory moves its file there at
// the next sync, with no flush due; removing it moves it back.
TEST_F(SkivSyncTest, BackendFlagMovesTheFileToAlt)
{
	const char *error;
	std::string alt = root + "/alt";
	mstorage = create_user_storage("skiv:" + root + ":ALT=" + alt, &error,
				       (enum mail_storage_flags)0);
	ASSERT_NE(mstorage, nullptr) << error;
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	ASSERT_EQ(save(box, MSG1), 1u);
	sync_box(box);

	std::string alt_dir = alt + "/INBOX/skiv-Mails";
	change_flags(box, 1, MODIFY_ADD, (enum mail_flags)MAIL_INDEX_MAIL_FLAG_BACKEND);
	EXPECT_TRUE(message_files(mail_dir()).empty());
	EXPECT_EQ(message_files(alt_dir), std::vector<std::string>{"u.1"});
	// read from there (without the flags: BACKEND is no flag of a mail)
	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
	mail_set_seq(mail, 1);
	EXPECT_EQ(read_mail(mail), MSG1);
	mail_free(&mail);
	EXPECT_EQ(mailbox_transaction_commit(&t), 0);

	change_flags(box, 1, MODIFY_REMOVE, (enum mail_flags)MAIL_INDEX_MAIL_FLAG_BACKEND);
	EXPECT_EQ(message_files(mail_dir()), std::vector<std::string>{"u.1"});
	EXPECT_TRUE(message_files(alt_dir).empty());
	mailbox_close(&box);
}

// After the index files are deleted the rebuild finds the messages again, with the flags
// and keywords of their F and K lines, and a new index keeps the UID validity of
// "skiv.index"; broken files are skipped with a warning, "m." files are read too.
TEST_F(SkivSyncTest, RebuildAfterIndexLoss)
{
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	ASSERT_EQ(save(box, MSG1, MAIL_SEEN | MAIL_ANSWERED, {"Work"}), 1u);
	ASSERT_EQ(save(box, MSG2), 2u);
	sync_box(box);
	struct mailbox_status status;
	mailbox_get_status(box, STATUS_UIDVALIDITY, &status);
	uint32_t uid_validity = status.uidvalidity;
	mailbox_close(&box);

	remove_index_files();
	write_file(mail_dir() + "/u.9", "garbage\n");
	write_file(mail_dir() + "/u.x1", "");
	// a multi-message file with two messages, the first marked expunged
	write_file(mail_dir() + "/m.3", multi_file({
		{5, "Subject: gone\n\nx\n", "E1\nF00000\n", 64},
		{7, "Subject: multi\n\ny\n", "FA00S0\nKOne Two\n", 64}}));

	log_capture log;
	box = open_box();
	ASSERT_NE(box, nullptr);
	std::vector<stored_msg> msgs = read_messages(box);
	ASSERT_EQ(msgs.size(), 3u);
	EXPECT_EQ(msgs[0].uid, 1u);
	EXPECT_EQ(msgs[0].flags & MAIL_FLAGS_NONRECENT, MAIL_SEEN | MAIL_ANSWERED);
	EXPECT_EQ(msgs[0].keywords, std::vector<std::string>{"Work"});
	EXPECT_EQ(msgs[1].uid, 2u);
	EXPECT_EQ(msgs[1].text, MSG2);
	EXPECT_EQ(msgs[2].uid, 7u);
	EXPECT_EQ(msgs[2].text, "Subject: multi\n\ny\n");
	EXPECT_EQ(msgs[2].flags & MAIL_FLAGS_NONRECENT, MAIL_ANSWERED | MAIL_SEEN);
	EXPECT_EQ(msgs[2].keywords, (std::vector<std::string>{"One", "Two"}));
	mailbox_get_status(box, STATUS_UIDVALIDITY, &status);
	EXPECT_EQ(status.uidvalidity, uid_validity);

	bool broken = false, invalid = false;
	for (const std::string &e : log.errors) {
		broken |= e == mail_dir() + "/u.9: Ignoring broken file (header)";
		invalid |= e == "skiv " + mail_dir() + ": Ignoring invalid filename x1";
	}
	EXPECT_TRUE(broken);
	EXPECT_TRUE(invalid);
	mailbox_close(&box);
}

// A rebuild while the old index still knows the messages keeps the old flags where the
// UIDs match, whatever the F lines say.
TEST_F(SkivSyncTest, RebuildKeepsOldFlags)
{
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	ASSERT_EQ(save(box, MSG1), 1u);
	sync_box(box);
	change_flags(box, 1, MODIFY_ADD, MAIL_DRAFT);
	ASSERT_EQ(skiv_sync_index_rebuild(skiv(box)), 0);
	// the reset made the open view inconsistent
	mailbox_close(&box);
	box = open_box();
	ASSERT_NE(box, nullptr);
	std::vector<stored_msg> msgs = read_messages(box);
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].flags & MAIL_DRAFT, MAIL_DRAFT);
	EXPECT_EQ(f_line(1), "00000");
	mailbox_close(&box);
}

// A maildir file in the mailbox directory that the maildir UID list does not know gets a
// UID after the known ones, an 'M' record in "skiv.index" and a "skiv" record with offset
// 0; a flag change then moves it into a "u." file of its own.
TEST_F(SkivSyncTest, MaildirFilesJoinTheMailbox)
{
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	ASSERT_EQ(save(box, MSG1), 1u);
	sync_box(box);
	mailbox_close(&box);
	remove_index_files();
	const std::string maildir_name = "1700000000.M1P2.host,W=25:2,S";
	const std::string maildir_text = "Subject: maildir\n\nthere\n";
	write_file(mail_dir() + "/" + maildir_name, maildir_text);

	box = open_box();
	ASSERT_NE(box, nullptr);
	std::vector<stored_msg> msgs = read_messages(box);
	ASSERT_EQ(msgs.size(), 2u);
	EXPECT_EQ(msgs[1].uid, 2u);
	EXPECT_EQ(msgs[1].text, maildir_text);
	EXPECT_EQ(msgs[1].flags & MAIL_FLAGS_NONRECENT, MAIL_SEEN);
	std::string index = read_file(mail_dir() + "/skiv.index");
	EXPECT_NE(index.find("\n1 M00 2 " + maildir_name + "\n"), std::string::npos) << index;

	struct skiv_mailbox *mbox = skiv(box);
	const void *data;
	bool expunged;
	mail_index_lookup_ext(mbox->ibox.view, 2, mbox->skiv_ext_id, &data, &expunged);
	ASSERT_NE(data, nullptr);
	EXPECT_EQ(((const struct skiv_mail_index_record *)data)->file_id, 1u);
	EXPECT_EQ(((const struct skiv_mail_index_record *)data)->offset, 0u);

	ioloop_time += 24 * 3600 + 10;
	mbox->last_interactive_change = ioloop_time;
	change_flags(box, 2, MODIFY_ADD, MAIL_FLAGGED);
	EXPECT_EQ(message_files(mail_dir()), (std::vector<std::string>{"u.1", "u.2"}));
	struct stat st;
	EXPECT_NE(stat((mail_dir() + "/" + maildir_name).c_str(), &st), 0);
	EXPECT_EQ(f_line(2), "0F0S0");
	msgs = read_messages(box);
	ASSERT_EQ(msgs.size(), 2u);
	EXPECT_EQ(msgs[1].text, maildir_text);
	mailbox_close(&box);
}

// Expunging a message of a multi-message file never cuts the file: the message is marked
// expunged in its block and leaves the index, the others stay readable, and a rebuild
// does not bring the expunged one back.
TEST_F(SkivSyncTest, ExpungeFromMultiMessageFileKeepsTheOthers)
{
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	sync_box(box);
	mailbox_close(&box);
	remove_index_files();
	write_file(mail_dir() + "/m.4", multi_file({
		{1, "Subject: a\n\n1\n", "F00000\n", 64},
		{2, "Subject: b\n\n2\n", "F00000\n", 64},
		{3, "Subject: c\n\n3\n", "F00000\n", 64}}));
	box = open_box();
	ASSERT_NE(box, nullptr);
	ASSERT_EQ(read_all(box).size(), 3u);
	std::string before = read_file(mail_dir() + "/m.4");
	{
		log_capture log;
		expunge(box, 2);
	}
	std::string after = read_file(mail_dir() + "/m.4");
	EXPECT_EQ(after.size(), before.size());
	EXPECT_NE(after.find("Subject: b\n\n2\n"), std::string::npos);
	EXPECT_NE(after.find("\nE1\n"), std::string::npos);
	EXPECT_EQ(read_all(box), (std::vector<std::string>{"Subject: a\n\n1\n",
							  "Subject: c\n\n3\n"}));
	mailbox_close(&box);

	remove_index_files();
	box = open_box();
	ASSERT_NE(box, nullptr);
	std::vector<stored_msg> msgs = read_messages(box);
	ASSERT_EQ(msgs.size(), 2u);
	EXPECT_EQ(msgs[0].uid, 1u);
	EXPECT_EQ(msgs[1].uid, 3u);
	mailbox_close(&box);
}

// A change whose metadata no longer fits into a block that another message follows is
// not written: the message stays DIRTY in the index with an error logged, and neither
// message of the file is touched or read as anything else.
TEST_F(SkivSyncTest, MetadataThatDoesNotFitStaysDirty)
{
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	sync_box(box);
	mailbox_close(&box);
	remove_index_files();
	write_file(mail_dir() + "/skiv.index", "1 0000ABCD 00000001 00000006\n5 N00\n");
	write_file(mail_dir() + "/m.5", multi_file({
		{1, "Subject: a\n\n1\n", "F00000\n", 1},
		{2, "Subject: b\n\n2\n", "F00000\n", 64}}));
	std::string before = read_file(mail_dir() + "/m.5");
	box = open_box();
	ASSERT_NE(box, nullptr);
	ASSERT_EQ(read_all(box).size(), 2u);

	ioloop_time += 24 * 3600 + 10;
	skiv(box)->last_interactive_change = ioloop_time;
	log_capture log;
	change_flags(box, 1, MODIFY_ADD, (enum mail_flags)0,
		     {"a-keyword-far-too-long-for-the-block"});
	EXPECT_EQ(read_file(mail_dir() + "/m.5"), before);
	EXPECT_NE(index_flags(box, 1) & MAIL_INDEX_MAIL_FLAG_DIRTY, 0);
	bool logged = false;
	for (const std::string &e : log.errors)
		logged |= e.find("doesn't fit") != std::string::npos;
	EXPECT_TRUE(logged);
	std::vector<stored_msg> msgs = read_messages(box);
	ASSERT_EQ(msgs.size(), 2u);
	EXPECT_EQ(msgs[0].text, "Subject: a\n\n1\n");
	EXPECT_EQ(msgs[0].keywords, std::vector<std::string>{"a-keyword-far-too-long-for-the-block"});
	EXPECT_EQ(msgs[1].text, "Subject: b\n\n2\n");
	mailbox_close(&box);
}

}  // namespace
