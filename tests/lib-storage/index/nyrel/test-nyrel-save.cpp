// nyrel saving, reading and synchronising: stored bytes and sizes, file times as dates,
// the sync order of a commit, expunges, UID validity, and the guards that keep a message
// from ever being overwritten or misnumbered.
#include "lib.h"
#include "ioloop.h"
#include "istream.h"
#include "unlink-directory.h"
#include "nyrel-fixture.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// What the library asks of the disk while a test watches: file syncs, directory syncs
// and renames in order.
static bool disk_watch = false;
static std::vector<std::string> disk_events;

static void disk_event(const char *what, int fd)
{
	struct stat st;

	if (!disk_watch)
		return;
	std::string kind = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? "dir" : "file";
	disk_events.push_back(std::string(what) + " " + kind);
}

extern "C" int fsync(int fd)
{
	disk_event("fsync", fd);
	return (int)syscall(SYS_fsync, fd);
}

extern "C" int fdatasync(int fd)
{
	disk_event("fdatasync", fd);
	return (int)syscall(SYS_fdatasync, fd);
}

extern "C" int renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath,
			 unsigned int flags)
{
	if (disk_watch)
		disk_events.push_back(std::string("rename ") + strrchr(newpath, '/'));
	return (int)syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, flags);
}

namespace {

class NyrelSaveTest : public NyrelTest {
protected:
	void TearDown() override
	{
		disk_watch = false;
		disk_events.clear();
		NyrelTest::TearDown();
	}

	uint32_t messages(struct mailbox *box)
	{
		struct mailbox_status status;
		EXPECT_EQ(mailbox_sync(box, MAILBOX_SYNC_FLAG_FULL_READ, STATUS_MESSAGES, &status),
			  0);
		return status.messages;
	}

	// Saves each text in one transaction and commits it: the commit's result.
	int save_together(struct mailbox *box, const std::vector<std::string> &texts,
			  bool rollback = false)
	{
		struct mailbox_transaction_context *t =
			mailbox_transaction_begin(box, MAILBOX_TRANSACTION_FLAG_EXTERNAL);
		for (const std::string &text : texts) {
			struct mail_save_context *ctx = mailbox_save_alloc(t);
			struct istream *input = i_stream_create_from_data(text.data(), text.size());
			EXPECT_EQ(mailbox_save_begin(&ctx, input), 0);
			EXPECT_EQ(mailbox_save_continue(ctx), 0);
			EXPECT_EQ(mailbox_save_finish(&ctx), 0);
			i_stream_unref(&input);
		}
		if (rollback) {
			mailbox_transaction_rollback(&t);
			return 0;
		}
		return mailbox_transaction_commit(&t);
	}
};

struct save_case {
	const char *name;
	std::string text, stored;
	time_t received;
};

TEST_F(NyrelSaveTest, SavedMessagesAreTheirFilesWithCrlfLineEnds)
{
	const save_case cases[] = {
		{"lone LF", "a\nb", "a\r\nb", (time_t)-1},
		{"CR LF kept", "Subject: x\r\n\r\nbody\r\n", "Subject: x\r\n\r\nbody\r\n", 1000000000},
		{"mixed", "Subject: y\n\r\none\r\ntwo\n", "Subject: y\r\n\r\none\r\ntwo\r\n",
		 (time_t)-1},
		{"empty", "", "", 1234567890},
	};
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		time_t before = time(NULL), loop_before = ioloop_time;
		uint32_t uid = save(box, c.text, (enum mail_flags)0, {}, NULL, c.received);
		ASSERT_NE(uid, 0U) << mail_storage_get_last_error(mstorage, NULL);
		std::string path = box_dir() + "/" + std::to_string(uid) + ".";
		EXPECT_EQ(read_file(path), c.stored);
		struct stat st;
		ASSERT_EQ(stat(path.c_str(), &st), 0);
		if (c.received != (time_t)-1)
			EXPECT_EQ(st.st_mtime, c.received);
		else
			EXPECT_GE(st.st_mtime, before);

		sync_box(box);
		struct mailbox_transaction_context *t =
			mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
		struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
		ASSERT_TRUE(mail_set_uid(mail, uid));
		uoff_t psize = 0, vsize = 0;
		time_t received = 0, saved = 0;
		EXPECT_EQ(mail_get_physical_size(mail, &psize), 0);
		EXPECT_EQ(mail_get_virtual_size(mail, &vsize), 0);
		EXPECT_EQ(psize, c.stored.size());
		EXPECT_EQ(vsize, c.stored.size());
		EXPECT_EQ(mail_get_received_date(mail, &received), 0);
		EXPECT_EQ(received, st.st_mtime);
		// the save cached the I/O loop's time; the file changed again when it was
		// renamed, maybe a second later
		EXPECT_EQ(mail_get_save_date(mail, &saved), 0);
		EXPECT_GE(saved, loop_before);
		EXPECT_LE(saved, st.st_ctime);
		EXPECT_EQ(read_mail(mail), c.stored);
		mail_free(&mail);
		EXPECT_EQ(mailbox_transaction_commit(&t), 0);
	}
	EXPECT_EQ(mailbox_close(&box), 0);
}

TEST_F(NyrelSaveTest, FlagsAndKeywordsLiveInTheIndex)
{
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	ASSERT_EQ(save(box, "Subject: a\n\na\n", MAIL_FLAGGED | MAIL_SEEN, {"Work"}), 1U);
	ASSERT_EQ(save(box, "Subject: b\n\nb\n"), 2U);
	std::vector<stored_msg> msgs = read_messages(box);
	ASSERT_EQ(msgs.size(), 2U);
	EXPECT_EQ(msgs[0].flags & ~MAIL_RECENT, MAIL_FLAGGED | MAIL_SEEN);
	EXPECT_EQ(msgs[0].keywords, std::vector<std::string>{"Work"});
	EXPECT_EQ(msgs[0].text, "Subject: a\r\n\r\na\r\n");
	EXPECT_EQ(msgs[1].flags & ~MAIL_RECENT, (enum mail_flags)0);
	EXPECT_EQ(other_files(), std::vector<std::string>{});
	EXPECT_EQ(mailbox_close(&box), 0);
}

// The file is synced before it gets its name, the directory after every rename and before
// the index log records the messages; with FSYNC_DISABLE nothing is synced.
TEST_F(NyrelSaveTest, CommitSyncsTheFilesThenTheDirectoryThenTheIndex)
{
	for (bool disabled : {false, true}) {
		SCOPED_TRACE(disabled ? "fsync disabled" : "fsync on");
		const char *error;
		std::string dir = root + (disabled ? "/off" : "/on");
		struct mail_storage *storage =
			create_user_storage("nyrel:" + dir, &error, disabled ?
					    MAIL_STORAGE_FLAG_FSYNC_DISABLE :
					    (enum mail_storage_flags)0);
		ASSERT_NE(storage, nullptr) << error;
		struct mailbox *box = mailbox_open(storage, "INBOX", NULL,
						   (enum mailbox_open_flags)0);
		ASSERT_NE(box, nullptr);
		ASSERT_EQ(save(box, "Subject: 0\n\n0\n"), 1U);
		disk_events.clear();
		disk_watch = true;
		ASSERT_EQ(save_together(box, {"Subject: 1\n\n1\n", "Subject: 2\n\n2\n"}), 0);
		disk_watch = false;
		std::vector<std::string> want;
		if (!disabled)
			want = {"fsync file", "fsync file"};
		want.insert(want.end(), {"rename /2.", "rename /3."});
		// the directory before the log that makes the messages exist
		if (!disabled)
			want.insert(want.end(), {"fdatasync dir", "fdatasync file"});
		EXPECT_EQ(disk_events, want);
		EXPECT_EQ(mailbox_close(&box), 0);
	}
}

TEST_F(NyrelSaveTest, ExpungeUnlinksTheFileThenDropsTheRecord)
{
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(save(box, "Subject: e\n\ne\n"), (uint32_t)i + 1);
	// UID 2's name is a directory with an entry: its unlink fails
	std::string blocked = box_dir() + "/2.";
	ASSERT_EQ(unlink(blocked.c_str()), 0);
	ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
	write_file(blocked + "/x", "x");
	// UID 3's file is already gone: another process expunges its record
	ASSERT_EQ(unlink((box_dir() + "/3.").c_str()), 0);

	sync_box(box);
	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
	for (uint32_t seq = 1; seq <= 3; seq++) {
		mail_set_seq(mail, seq);
		mail_expunge(mail);
	}
	mail_free(&mail);
	ASSERT_EQ(mailbox_transaction_commit(&t), 0);
	{
		log_capture log;
		EXPECT_EQ(messages(box), 2U);
		ASSERT_EQ(log.errors.size(), 1U);
		EXPECT_NE(log.errors[0].find("unlink(" + blocked + ") failed"), std::string::npos)
			<< log.errors[0];
	}
	t = mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
	mail_set_seq(mail, 1);
	EXPECT_EQ(mail->uid, 2U);
	mail_set_seq(mail, 2);
	EXPECT_EQ(mail->uid, 3U);
	mail_free(&mail);
	EXPECT_EQ(mailbox_transaction_commit(&t), 0);
	std::map<uint32_t, std::string> files = message_files();
	EXPECT_EQ(files.count(1), 0U);
	EXPECT_EQ(files.count(3), 0U);
	EXPECT_EQ(unlink_directory(blocked.c_str(), true), 0);
	EXPECT_EQ(mailbox_close(&box), 0);
}

TEST_F(NyrelSaveTest, FirstSyncGivesANewIndexItsUidValidity)
{
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	time_t before = time(NULL);
	struct mailbox_status status;
	ASSERT_EQ(mailbox_sync(box, MAILBOX_SYNC_FLAG_FULL_READ, STATUS_UIDVALIDITY, &status), 0);
	EXPECT_GE((time_t)status.uidvalidity, before);
	EXPECT_LE((time_t)status.uidvalidity, time(NULL));
	uint32_t uid_validity = 0, first = 0, last = 0;
	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, MAILBOX_TRANSACTION_FLAG_EXTERNAL);
	struct mail_save_context *ctx = mailbox_save_alloc(t);
	struct istream *input = i_stream_create_from_data("x\n", 2);
	ASSERT_EQ(mailbox_save_begin(&ctx, input), 0);
	EXPECT_EQ(mailbox_save_continue(ctx), 0);
	EXPECT_EQ(mailbox_save_finish(&ctx), 0);
	i_stream_unref(&input);
	ASSERT_EQ(mailbox_transaction_commit_get_uids(&t, &uid_validity, &first, &last), 0);
	EXPECT_EQ(uid_validity, status.uidvalidity);
	EXPECT_EQ(first, 1U);
	EXPECT_EQ(last, 1U);
	EXPECT_EQ(mailbox_close(&box), 0);
}

// UIDs live only in the index: a recreated index must not give the next message the name of
// an earlier one.
TEST_F(NyrelSaveTest, DeletedIndexNeverLetsANewMessageOverwriteAnOldOne)
{
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(save(box, "Subject: old " + std::to_string(i) + "\n\nold\n"),
			  (uint32_t)i + 1);
	EXPECT_EQ(mailbox_close(&box), 0);
	std::map<uint32_t, std::string> before = message_files();
	ASSERT_EQ(before.size(), 3U);
	index_storage_destroy_unrefed();
	for (const char *suffix : {"", ".log", ".log.2", ".cache"})
		(void)unlink((box_dir() + "/" NYREL_INDEX_PREFIX + suffix).c_str());

	box = open_box();
	ASSERT_NE(box, nullptr);
	uint32_t uid = save(box, "Subject: new\n\nnew\n");
	EXPECT_EQ(uid, 4U) << mail_storage_get_last_error(mstorage, NULL);
	std::map<uint32_t, std::string> after = message_files();
	for (const auto &[old_uid, text] : before)
		EXPECT_EQ(after[old_uid], text);
	EXPECT_EQ(after[4], "Subject: new\r\n\r\nnew\r\n");
	EXPECT_EQ(mailbox_close(&box), 0);
}

// A name that is taken is never replaced: a planted file at the next UID is passed over, one
// in the middle of a transaction's UIDs fails the commit, which then leaves no file of its
// own and nothing in the index.
TEST_F(NyrelSaveTest, TakenNamesAreNeverOverwritten)
{
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	ASSERT_EQ(save(box, "Subject: one\n\n1\n"), 1U);
	write_file(box_dir() + "/2.", "planted 2");
	EXPECT_EQ(save(box, "Subject: two\n\n2\n"), 3U);
	EXPECT_EQ(read_file(box_dir() + "/2."), "planted 2");

	write_file(box_dir() + "/5.", "planted 5");
	{
		log_capture log;
		EXPECT_EQ(save_together(box, {"Subject: a\n\na\n", "Subject: b\n\nb\n"}), -1);
		ASSERT_FALSE(log.errors.empty());
		EXPECT_NE(log.errors[0].find("rename("), std::string::npos) << log.errors[0];
		EXPECT_NE(log.errors[0].find("5.) failed: File exists"), std::string::npos)
			<< log.errors[0];
	}
	std::map<uint32_t, std::string> files = message_files();
	EXPECT_EQ(files.size(), 4U);
	EXPECT_EQ(files.count(4), 0U);
	EXPECT_EQ(files[5], "planted 5");
	EXPECT_EQ(other_files(), std::vector<std::string>{});
	EXPECT_EQ(messages(box), 2U);
	EXPECT_EQ(mailbox_close(&box), 0);
}

// Neither a rollback nor a refused commit leaves a temporary file; a transaction with a
// failed save is refused, since its files would take the UIDs of other appends.
TEST_F(NyrelSaveTest, RollbackAndFailedSavesLeaveNoFiles)
{
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	sync_box(box);
	EXPECT_EQ(save_together(box, {"Subject: r\n\nr\n", "Subject: s\n\ns\n"}, true), 0);
	EXPECT_EQ(other_files(), std::vector<std::string>{});

	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, MAILBOX_TRANSACTION_FLAG_EXTERNAL);
	for (int i = 0; i < 2; i++) {
		const char *text = "Subject: c\n\nc\n";
		struct mail_save_context *ctx = mailbox_save_alloc(t);
		struct istream *input = i_stream_create_from_data(text, strlen(text));
		ASSERT_EQ(mailbox_save_begin(&ctx, input), 0);
		EXPECT_EQ(mailbox_save_continue(ctx), 0);
		if (i == 0)
			mailbox_save_cancel(&ctx);
		else
			EXPECT_EQ(mailbox_save_finish(&ctx), 0);
		i_stream_unref(&input);
	}
	EXPECT_EQ(other_files().size(), 1U);
	{
		log_capture log;
		EXPECT_EQ(mailbox_transaction_commit(&t), -1);
		ASSERT_EQ(log.errors.size(), 1U);
		EXPECT_NE(log.errors[0].find("Transaction with a failed save can't be committed"),
			  std::string::npos);
	}
	EXPECT_EQ(other_files(), std::vector<std::string>{});
	EXPECT_TRUE(message_files().empty());
	EXPECT_EQ(messages(box), 0U);
	EXPECT_EQ(mailbox_close(&box), 0);
}

// A mail of the transaction that saves it reads the file it is being written to.
TEST_F(NyrelSaveTest, AMessageBeingSavedReadsItsTemporaryFile)
{
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, MAILBOX_TRANSACTION_FLAG_EXTERNAL);
	struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
	struct mail_save_context *ctx = mailbox_save_alloc(t);
	const char *text = "Subject: t\n\nin transit\n";
	struct istream *input = i_stream_create_from_data(text, strlen(text));
	mailbox_save_set_dest_mail(ctx, mail);
	ASSERT_EQ(mailbox_save_begin(&ctx, input), 0);
	EXPECT_EQ(mailbox_save_continue(ctx), 0);
	EXPECT_EQ(mailbox_save_finish(&ctx), 0);
	i_stream_unref(&input);
	EXPECT_EQ(mail->uid, 0U);
	EXPECT_EQ(read_mail(mail), "Subject: t\r\n\r\nin transit\r\n");
	mail_free(&mail);
	EXPECT_EQ(mailbox_transaction_commit(&t), 0);
	EXPECT_EQ(message_files()[1], "Subject: t\r\n\r\nin transit\r\n");
	EXPECT_EQ(mailbox_close(&box), 0);
}

} // namespace
