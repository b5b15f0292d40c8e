// mbox mails: the message as readers see it (driver headers hidden), received date and
// envelope sender from the From_ line, save date, physical size, header MD5, the read
// lock a transaction holds, and reads that fail instead of giving wrong data.
#include "lib.h"
#include "ioloop.h"
#include "istream.h"
#include "unlink-directory.h"
#include "mbox-fixture.h"

#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

class MboxMailTest : public MboxStorageTest {
protected:
	void SetUp() override
	{
		MboxStorageTest::SetUp();
		box = open_box("INBOX");
		ASSERT_NE(box, nullptr);
	}
	void TearDown() override
	{
		if (mail != NULL)
			mail_free(&mail);
		if (t != NULL)
			mailbox_transaction_rollback(&t);
		if (box != NULL)
			mailbox_close(&box);
		MboxStorageTest::TearDown();
	}
	// A mail of a new transaction, at seq.
	struct mail *mail_at(uint32_t seq)
	{
		sync_box(box);
		t = mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
		mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
		mail_set_seq(mail, seq);
		return mail;
	}
	void end_transaction()
	{
		mail_free(&mail);
		EXPECT_EQ(mailbox_transaction_commit(&t), 0);
	}

	struct mailbox *box = NULL;
	struct mailbox_transaction_context *t = NULL;
	struct mail *mail = NULL;
};

// What a reader gets back is the saved message without the driver's headers.
TEST_F(MboxMailTest, ReadersSeeTheMessageWithoutDriverHeaders)
{
	static const struct {
		const char *saved;
		enum mail_flags flags;
		const char *read;
	} cases[] = {
		{ "Subject: plain\n\nbody\n", (enum mail_flags)0, "Subject: plain\n\nbody\n" },
		{ "Subject: no final LF\n\nlast line", MAIL_SEEN,
		  "Subject: no final LF\n\nlast line\n" },
		{ "Subject: flags\nStatus: RO\nX-UID: 77\nX-Keywords: junk\n\nbody\n",
		  (enum mail_flags)(MAIL_FLAGGED | MAIL_ANSWERED), "Subject: flags\n\nbody\n" },
		{ "Subject: from lines\n\n>From here\nFrom there\n",
		  (enum mail_flags)0, NULL },
		{ "Subject: empty body\n\n", MAIL_DRAFT, "Subject: empty body\n\n" },
	};

	for (const auto &c : cases)
		ASSERT_NE(save(box, c.saved, c.flags, { "kw1" }), 0u) << c.saved;

	std::vector<std::string> texts = read_all(box);
	ASSERT_EQ(texts.size(), N_ELEMENTS(cases));
	for (unsigned int i = 0; i < N_ELEMENTS(cases); i++) {
		SCOPED_TRACE(cases[i].saved);
		const std::string &text = texts[i];
		for (const char *hidden : { "X-UID:", "Status:", "X-Status:", "X-Keywords:",
					    "X-IMAPbase:", "Content-Length:" })
			EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
		if (cases[i].read != NULL) {
			EXPECT_EQ(text, cases[i].read);
		} else {
			// no line of the body begins a new message
			EXPECT_EQ(text.find("\nFrom "), std::string::npos) << text;
			EXPECT_NE(text.find("From there\n"), std::string::npos) << text;
		}
	}
	// flags and keywords are kept in the index as well
	mail_at(3);
	EXPECT_EQ(mail_get_flags(mail) & (MAIL_FLAGGED | MAIL_ANSWERED | MAIL_SEEN),
		  MAIL_FLAGGED | MAIL_ANSWERED);
	const char *const *kw = mail_get_keywords(mail);
	ASSERT_NE(kw[0], nullptr);
	EXPECT_STREQ(kw[0], "kw1");
	end_transaction();
}

TEST_F(MboxMailTest, DatesSenderAndSize)
{
	time_t received = 1700000000;
	time_t date;
	const char *value;
	uoff_t size;

	ASSERT_NE(save(box, "Subject: dated\n\nsome body\n", (enum mail_flags)0, {},
		       "sender@example.org", received), 0u);
	mail_at(1);
	ASSERT_EQ(mail_get_received_date(mail, &date), 0);
	EXPECT_EQ(date, received);
	ASSERT_EQ(mail_get_special(mail, MAIL_FETCH_FROM_ENVELOPE, &value), 0);
	EXPECT_STREQ(value, "sender@example.org");
	ASSERT_EQ(mail_get_save_date(mail, &date), 0);
	EXPECT_EQ(date, ioloop_time);
	ASSERT_EQ(mail_get_physical_size(mail, &size), 0)
		<< mail_storage_get_last_error(mstorage, NULL);
	std::string text = read_mail(mail);
	EXPECT_EQ(size, text.size()) << text;
	end_transaction();
}

// A file written by another program: the From_ line gives date and sender.
TEST_F(MboxMailTest, FileWrittenByAnotherProgram)
{
	time_t date;
	const char *value;
	uoff_t size;

	mailbox_close(&box);
	write_file(inbox_path(), "From other@example.org  Tue Jan  2 03:04:05 2024\n"
		   "Subject: a\n\nbody a\n\n"
		   "From MAILER-DAEMON  Wed Jan  3 00:00:00 2024\n"
		   "Subject: b\nStatus: RO\n\nbody b\n\n");
	box = open_box("INBOX");
	ASSERT_NE(box, nullptr);
	std::vector<std::string> texts = read_all(box);
	ASSERT_EQ(texts.size(), 2u);
	EXPECT_EQ(texts[0], "Subject: a\n\nbody a\n");
	EXPECT_EQ(texts[1], "Subject: b\n\nbody b\n");

	mail_at(1);
	ASSERT_EQ(mail_get_received_date(mail, &date), 0);
	struct tm tm;
	ASSERT_NE(gmtime_r(&date, &tm), nullptr);
	EXPECT_EQ(tm.tm_year, 124);
	EXPECT_EQ(tm.tm_mday, 2);
	ASSERT_EQ(mail_get_special(mail, MAIL_FETCH_FROM_ENVELOPE, &value), 0);
	EXPECT_STREQ(value, "other@example.org");
	ASSERT_EQ(mail_get_physical_size(mail, &size), 0);
	EXPECT_EQ(size, strlen("Subject: a\n\nbody a\n"));
	end_transaction();
}

// The sums come from a forced synchronisation when the index has none.
TEST_F(MboxMailTest, HeaderMd5IsComputedWhenMissing)
{
	const char *value;

	ASSERT_NE(save(box, "Subject: md5\nMessage-ID: <a@b>\n\nbody\n"), 0u);
	mail_at(1);
	ASSERT_EQ(mail_get_special(mail, MAIL_FETCH_HEADER_MD5, &value), 0)
		<< mail_storage_get_last_error(mstorage, NULL);
	ASSERT_EQ(strlen(value), 32u) << value;
	EXPECT_STRNE(value, "00000000000000000000000000000000");
	EXPECT_TRUE(((struct mbox_mailbox *)box)->mbox_save_md5);
	end_transaction();
}

// Reading takes a read lock that lasts until the transaction ends.
TEST_F(MboxMailTest, ReadingHoldsReadLockUntilTransactionEnds)
{
	ASSERT_NE(save(box, "Subject: locked\n\nbody\n"), 0u);
	EXPECT_EQ(fcntl_lock_seen_by_other(inbox_path()), F_UNLCK);
	mail_at(1);
	EXPECT_EQ(read_mail(mail), "Subject: locked\n\nbody\n");
	EXPECT_EQ(fcntl_lock_seen_by_other(inbox_path()), F_RDLCK);
	EXPECT_EQ(((struct mbox_mailbox *)box)->mbox_lock_type, F_RDLCK);
	end_transaction();
	EXPECT_EQ(((struct mbox_mailbox *)box)->mbox_lock_type, F_UNLCK);
	EXPECT_EQ(fcntl_lock_seen_by_other(inbox_path()), F_UNLCK);
}

namespace {

std::string shift_path;

// Another program that ignores the locks inserts a byte into the first message after
// every synchronisation, so that no offset the index keeps stays right.
void shift_after_sync(struct mailbox *box ATTR_UNUSED, uint32_t uid,
		      enum mailbox_sync_type sync_type ATTR_UNUSED)
{
	if (uid != 0)
		return;
	std::ifstream in(shift_path, std::ios::binary);
	std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	in.close();
	size_t pos = text.find("body one");
	if (pos == std::string::npos)
		return;
	text.insert(pos, "x");
	std::ofstream out(shift_path, std::ios::binary | std::ios::trunc);
	out << text;
}

}

// When the message cannot be found even after a full resynchronisation, the read fails
// instead of returning another message's data.
TEST_F(MboxMailTest, LosingSyncTwiceFailsTheRead)
{
	struct istream *input;

	ASSERT_NE(save(box, "Subject: one\n\nbody one\n"), 0u);
	ASSERT_NE(save(box, "Subject: two\n\nbody two\n"), 0u);
	mail_at(2);

	shift_path = inbox_path();
	shift_after_sync(box, 0, (enum mailbox_sync_type)0);
	box->v.sync_notify = shift_after_sync;
	{
		log_capture log;
		EXPECT_EQ(mail_get_stream(mail, NULL, NULL, &input), -1);
		bool logged = false;
		for (const std::string &line : log.errors) {
			logged = logged || line.find("Losing sync for mail uid=2 in mbox file " +
						     inbox_path()) != std::string::npos;
		}
		EXPECT_TRUE(logged);
	}
	box->v.sync_notify = NULL;
	end_transaction();

	// the file itself is fine: once nobody disturbs it, the message reads again
	std::vector<std::string> texts = read_all(box);
	ASSERT_EQ(texts.size(), 2u);
	EXPECT_EQ(texts[1], "Subject: two\n\nbody two\n");
}

// A message expunged by another mailbox while it was being read: an error, not a stop.
TEST_F(MboxMailTest, MessageExpungedWhileReadIsAnError)
{
	struct istream *input;
	uoff_t size;

	ASSERT_NE(save(box, "Subject: one\n\nbody one\n"), 0u);
	ASSERT_NE(save(box, "Subject: two\n\nbody two\n"), 0u);
	mail_at(1);
	ASSERT_EQ(mail_get_stream(mail, NULL, NULL, &input), 0);

	struct mailbox *other = open_box("INBOX");
	ASSERT_NE(other, nullptr);
	sync_box(other);
	struct mailbox_transaction_context *ot =
		mailbox_transaction_begin(other, (enum mailbox_transaction_flags)0);
	struct mail *omail = mail_alloc(ot, (enum mail_fetch_field)0, NULL);
	mail_set_seq(omail, 1);
	mail_expunge(omail);
	mail_free(&omail);
	ASSERT_EQ(mailbox_transaction_commit(&ot), 0);
	sync_box(other);
	mailbox_close(&other);

	{
		log_capture log;
		EXPECT_EQ(mail_get_physical_size(mail, &size), -1);
		bool logged = false;
		for (const std::string &line : log.errors) {
			logged = logged || line.find("Message unexpectedly expunged from index") !=
				std::string::npos;
		}
		EXPECT_TRUE(logged);
	}
	mail_free(&mail);
	mailbox_transaction_rollback(&t);
}

// With CR LF line ends the last message still ends before the file's final line end.
TEST_F(MboxMailTest, CrlfSavesReadBackWhole)
{
	const char *error;
	uoff_t size;

	mailbox_close(&box);
	mstorage = create_mbox("mbox:" + root + "/crlf", &error, MAIL_STORAGE_FLAG_SAVE_CRLF);
	ASSERT_NE(mstorage, nullptr) << error;
	box = open_box("INBOX");
	ASSERT_NE(box, nullptr);
	ASSERT_NE(save(box, "Subject: one\n\nbody one\n"), 0u);
	ASSERT_NE(save(box, "Subject: two\r\n\r\nbody two"), 0u);

	std::vector<std::string> texts = read_all(box);
	ASSERT_EQ(texts.size(), 2u);
	EXPECT_EQ(texts[0], "Subject: one\n\nbody one\r\n");
	EXPECT_EQ(texts[1], "Subject: two\n\nbody two\r\n");
	mail_at(2);
	ASSERT_EQ(mail_get_physical_size(mail, &size), 0);
	EXPECT_EQ(size, texts[1].size());
	end_transaction();
}

// A last message whose header runs to the end of the file, without a blank line: the
// driver headers the sync adds keep it so, it reads back with an empty body, and a
// second sync leaves the file as it is.
TEST_F(MboxMailTest, LastHeaderWithoutBlankLineReadsBack)
{
	uoff_t size;

	mailbox_close(&box);
	write_file(inbox_path(), "From a@b  Sat Dec 26 21:00:00 2026\nSubject: one\n\nbody\n"
		   "From a@b  Sat Dec 26 21:00:01 2026\nSubject: x\n");
	box = open_box("INBOX");
	ASSERT_NE(box, nullptr);
	std::vector<std::string> texts = read_all(box);
	ASSERT_EQ(texts.size(), 2u);
	EXPECT_EQ(texts[0], "Subject: one\n\nbody");
	EXPECT_EQ(texts[1], "Subject: x\n");
	mail_at(2);
	ASSERT_EQ(mail_get_physical_size(mail, &size), 0)
		<< mail_storage_get_last_error(mstorage, NULL);
	EXPECT_EQ(size, read_mail(mail).size());
	end_transaction();

	std::string synced = read_file(inbox_path());
	mailbox_close(&box);
	box = open_box("INBOX");
	ASSERT_NE(box, nullptr);
	sync_box(box);
	EXPECT_EQ(read_file(inbox_path()), synced);
	EXPECT_EQ(read_all(box).size(), 2u);
}

// Files of another program that end their messages otherwise than the driver does: each
// message reads back as the file holds it, and its physical size is what is read.
TEST_F(MboxMailTest, ForeignMessageEndsReadBackAsTheFileHoldsThem)
{
	static const struct {
		const char *name;
		const char *file;
		const char *texts[2];
	} cases[] = {
		{ "last byte not a line end",
		  "From a@b  Sat Dec 26 21:00:00 2026\nSubject: one\n\nbody one\n\n"
		  "From a@b  Sat Dec 26 21:00:01 2026\nSubject: two\n\nbody two",
		  { "Subject: one\n\nbody one\n", "Subject: two\n\nbody two" } },
		// the length counts the separator's CR as body
		{ "Content-Length up to the LF of a CR LF separator",
		  "From a@b  Sat Dec 26 21:00:00 2026\r\nSubject: one\r\nContent-Length: 11\r\n"
		  "\r\nbody one\r\n\r\n"
		  "From a@b  Sat Dec 26 21:00:01 2026\r\nSubject: two\r\n\r\nbody two\r\n",
		  { "Subject: one\n\nbody one\r\n\r", "Subject: two\n\nbody two" } },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		mailbox_close(&box);
		index_storage_destroy_unrefed();
		(void)unlink_directory((root + "/.imap").c_str(), true);
		write_file(inbox_path(), c.file);
		box = open_box("INBOX");
		ASSERT_NE(box, nullptr);
		std::vector<std::string> texts = read_all(box);
		ASSERT_EQ(texts.size(), 2u);
		for (unsigned int i = 0; i < 2; i++) {
			uoff_t size;

			EXPECT_EQ(texts[i], c.texts[i]);
			mail_at(i + 1);
			ASSERT_EQ(mail_get_physical_size(mail, &size), 0)
				<< mail_storage_get_last_error(mstorage, NULL);
			EXPECT_EQ(size, strlen(c.texts[i]));
			end_transaction();
		}
	}
}

// The sync that gives a foreign file its driver headers moves the first message's body:
// the size read in the same process is the new message's.
TEST_F(MboxMailTest, SizeAfterTheSyncThatRewroteTheFile)
{
	uoff_t size;

	mailbox_close(&box);
	write_file(inbox_path(), "From other@example.org  Tue Jan  2 03:04:05 2024\n"
		   "Subject: a\n\nbody a\n\n"
		   "From other@example.org  Tue Jan  2 03:04:06 2024\n"
		   "Subject: b\n\nbody b\n");
	box = open_box("INBOX");
	ASSERT_NE(box, nullptr);
	mail_at(1);
	ASSERT_EQ(mail_get_physical_size(mail, &size), 0);
	EXPECT_EQ(size, read_mail(mail).size());
	EXPECT_EQ(read_mail(mail), "Subject: a\n\nbody a\n");
	end_transaction();
}
