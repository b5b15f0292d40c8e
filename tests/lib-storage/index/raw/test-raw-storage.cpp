// The raw driver: storage creation, opening files and streams, the one message with its
// dates, sizes and special fields, read-only use, repeated syncs, and what is refused.
#include "lib.h"
#include "ioloop.h"
#include "istream.h"
#include "mail-namespace.h"
#include "mail-user.h"
#include "index-fixture.h"

#include <sys/stat.h>
#include <utime.h>

// Adds a matching pair of helpers for reading the single message: what mail_of begins, free_mail
// has to end before the mailbox is closed.
class RawStorageTest : public RawTest {
protected:
	// Begins a transaction and points a new mail at sequence 1, the only sequence a raw mailbox
	// has. No fields are requested in advance, so each test fetches just what it asks for.
	struct mail *mail_of(struct mailbox *box, struct mailbox_transaction_context **t_r)
	{
		*t_r = mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
		struct mail *mail = mail_alloc(*t_r, (enum mail_fetch_field)0, NULL);
		mail_set_seq(mail, 1);
		return mail;
	}
	void free_mail(struct mail **mail, struct mailbox_transaction_context **t)
	{
		// The mail was allocated in the transaction, so it is freed first. A rollback is enough,
		// since nothing done through it has to be kept.
		mail_free(mail);
		mailbox_transaction_rollback(t);
	}
};

TEST_F(RawStorageTest, CreationErrors)
{
	// The second case has an option but nothing in front of the colon, and that counts as no root
	// directory just like empty data.
	const struct {
		const char *data, *error;
	} cases[] = {
		{ "", "raw: Root mail directory not given" },
		{ ":INDEX=/tmp", "raw: Root mail directory not given" },
		{ "/nonexistent/filtrun-raw", "raw: Root mail directory doesn't exist: "
		  "/nonexistent/filtrun-raw" },
	};

	for (const auto &c : cases) {
		// Each case gets a user and namespace of its own, so a failed creation leaves nothing for
		// the next one to trip over.
		struct mail_user *user2 = mail_user_init("tester", NULL);
		struct mail_namespace *ns = mail_namespaces_init_empty(user2);
		const char *error = NULL;

		EXPECT_EQ(mail_storage_create(ns, "raw", c.data, (enum mail_storage_flags)0,
					      FILE_LOCK_METHOD_FCNTL, &error), -1) << c.data;
		// Compared before the user is released, so the text need not outlive the user's memory.
		EXPECT_STREQ(error, c.error);
		mail_user_deinit(&user2);
	}
}

TEST_F(RawStorageTest, AMissingFileIsNotFound)
{
	std::string path = root + "/nothing-here";

	EXPECT_EQ(open_file(path), nullptr);
	enum mail_error error;
	// The full path serves as the mailbox name, so that is what the error shows.
	EXPECT_EQ(mail_storage_get_last_error(raw, &error), "Mailbox doesn't exist: " + path);
	EXPECT_EQ(error, MAIL_ERROR_NOTFOUND);
}

TEST_F(RawStorageTest, AFileMailboxHoldsOneReadOnlyMessage)
{
	const std::string text = "Subject: file\n\nbody text\n";
	std::string path = write_file("msg", text);
	// A fixed time in the past keeps the received date apart from the moment the test runs; a date
	// taken from the clock or from ctime would fail the check below.
	struct utimbuf ut = { 1500000000, 1500000000 };
	struct mailbox_transaction_context *t;
	struct mailbox_status status;
	struct stat st;
	const char *value;
	time_t date;
	uoff_t size;

	ASSERT_EQ(utime(path.c_str(), &ut), 0);
	// utime itself changes the file's ctime, so stat has to follow it; the save date is compared
	// with that ctime further down.
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	struct mailbox *box = open_synced_file(path);
	EXPECT_TRUE(mailbox_is_readonly(box));

	mailbox_get_status(box, STATUS_MESSAGES | STATUS_RECENT | STATUS_UIDNEXT, &status);
	EXPECT_EQ(status.messages, 1U);
	EXPECT_EQ(status.recent, 1U);
	EXPECT_EQ(status.uidnext, 2U);

	struct mail *mail = mail_of(box, &t);
	EXPECT_EQ(mail->uid, 1U);
	EXPECT_NE(mail_get_flags(mail) & MAIL_RECENT, 0);
	ASSERT_EQ(mail_get_received_date(mail, &date), 0);
	EXPECT_EQ(date, 1500000000);
	ASSERT_EQ(mail_get_save_date(mail, &date), 0);
	EXPECT_EQ(date, st.st_ctime);
	// The physical size counts bytes as they are stored. The text has 25 of them with bare
	// newlines; counting its three line ends as CRLF would give 28.
	ASSERT_EQ(mail_get_physical_size(mail, &size), 0);
	EXPECT_EQ(size, text.size());
	ASSERT_EQ(mail_get_special(mail, MAIL_FETCH_UIDL_FILE_NAME, &value), 0);
	EXPECT_EQ(value, path);
	// A plain file carries no envelope sender, and that is reported as an empty string with
	// success, not as an error.
	ASSERT_EQ(mail_get_special(mail, MAIL_FETCH_FROM_ENVELOPE, &value), 0);
	EXPECT_STREQ(value, "");

	struct istream *input;
	ASSERT_EQ(mail_get_stream(mail, NULL, NULL, &input), 0);
	const unsigned char *data;
	size_t data_size;
	while (i_stream_read(input) > 0) ;
	// The loop above reads without skipping, so the data stays buffered and the whole short
	// message can be taken in one piece here.
	data = i_stream_get_data(input, &data_size);
	EXPECT_EQ(std::string((const char *)data, data_size), text);
	// The mail and its transaction end before the next sync, which thus runs without a reader on
	// the mailbox.
	free_mail(&mail, &t);

	// a second sync appends nothing
	EXPECT_EQ(mailbox_sync(box, (enum mailbox_sync_flags)0, STATUS_MESSAGES, &status), 0);
	EXPECT_EQ(status.messages, 1U);
	close_box(&box);
}

TEST_F(RawStorageTest, AStreamMailboxIsReceivedWhenOpened)
{
	// ioloop_time is the library's idea of the current time. It is set before the mailbox is
	// opened so that both dates checked below can be known in advance.
	ioloop_time = 1234567890;
	struct mailbox *box = open_text("Subject: stream\n\nbody\n");
	struct mailbox_transaction_context *t;
	const char *value;
	time_t date;

	((struct raw_mailbox *)box)->envelope_sender = "env@example.com";
	// The sender was set after opening, so the envelope check below also shows that the value
	// isn't fixed when the mailbox is opened.
	struct mail *mail = mail_of(box, &t);
	ASSERT_EQ(mail_get_received_date(mail, &date), 0);
	EXPECT_EQ(date, 1234567890);
	ASSERT_EQ(mail_get_save_date(mail, &date), 0);
	EXPECT_EQ(date, 1234567890);
	// No file stands behind a stream; the call still succeeds and gives an empty name.
	ASSERT_EQ(mail_get_special(mail, MAIL_FETCH_UIDL_FILE_NAME, &value), 0);
	EXPECT_STREQ(value, "");
	ASSERT_EQ(mail_get_special(mail, MAIL_FETCH_FROM_ENVELOPE, &value), 0);
	EXPECT_STREQ(value, "env@example.com");
	free_mail(&mail, &t);
	close_box(&box);
}

TEST_F(RawStorageTest, OpensReadOnlyWhateverIsAsked)
{
	std::string path = write_file("msg", "Subject: x\n\n");
	// The flags ask neither for read-only access nor for doing without index files, yet both must
	// hold afterwards.
	struct mailbox *box = open_file(path, MAILBOX_OPEN_KEEP_RECENT);

	ASSERT_NE(box, nullptr);
	EXPECT_TRUE(mailbox_is_readonly(box));
	EXPECT_NE(((struct index_mailbox *)box)->open_flags & MAILBOX_OPEN_NO_INDEX_FILES, 0);
	close_box(&box);
}

TEST_F(RawStorageTest, StreamMailboxesOneAfterAnotherKeepTheirOwnHeaders)
{
	// Both messages sit at sequence 1 of their mailboxes, so a header cached for the first one
	// under that number would show up as a wrong subject in the second round.
	for (const char *subject : { "first", "second" }) {
		struct mailbox *box = open_text(std::string("Subject: ") + subject + "\n\nbody\n");
		struct mailbox_transaction_context *t;
		const char *value;

		struct mail *mail = mail_of(box, &t);
		ASSERT_EQ(mail_get_first_header(mail, "Subject", &value), 1);
		EXPECT_STREQ(value, subject);
		free_mail(&mail, &t);
		close_box(&box);
	}
}

TEST_F(RawStorageTest, CreatingDeletingAndSavingAreRefused)
{
	struct mailbox *box = open_text("Subject: x\n\n");

	EXPECT_EQ(mail_storage_mailbox_create(raw, "new", false), -1);
	EXPECT_STREQ(mail_storage_get_last_error(raw, NULL),
		     "Raw mailbox creation isn't supported");
	EXPECT_EQ(mailbox_list_delete_mailbox(raw->list, "new"), -1);
	enum mail_error error;
	EXPECT_STREQ(mailbox_list_get_last_error(raw->list, &error),
		     "Raw mailbox deletion isn't supported");
	EXPECT_EQ(error, MAIL_ERROR_NOTPOSSIBLE);
	EXPECT_EQ(box->v.save_alloc, nullptr);

	// copying into it fails instead of reaching the missing save operations
	struct mailbox *src = open_text("Subject: y\n\n");
	// st reads from src while t would write into box. The mail belongs to st and stays in use
	// until the copy has been tried, so it is freed only shortly before the mailboxes close.
	struct mailbox_transaction_context *st, *t;
	struct mail *mail = mail_of(src, &st);
	t = mailbox_transaction_begin(box, MAILBOX_TRANSACTION_FLAG_EXTERNAL);
	EXPECT_EQ(mailbox_copy(t, mail, (enum mail_flags)0, NULL, NULL), -1);
	EXPECT_EQ(mail_storage_get_last_error(raw, &error), std::string("Saving messages not supported"));
	EXPECT_EQ(error, MAIL_ERROR_NOTPOSSIBLE);
	mailbox_transaction_rollback(&t);

	// so does a save begun directly, and its context is freed
	t = mailbox_transaction_begin(box, MAILBOX_TRANSACTION_FLAG_EXTERNAL);
	// Allocating a context succeeds although the driver can't save, and a sender may be set on it;
	// the refusal comes only from mailbox_save_begin.
	struct mail_save_context *save = mailbox_save_alloc(t);
	ASSERT_NE(save, nullptr);
	mailbox_save_set_from_envelope(save, "s@example.org");
	// The length is the ten characters of the header line plus two newlines.
	struct istream *input = i_stream_create_from_data("Subject: z\n\n", 12);
	EXPECT_EQ(mailbox_save_begin(&save, input), -1);
	// The cleared pointer shows that the context is gone after the failure, so a caller must
	// neither finish nor cancel it.
	EXPECT_EQ(save, nullptr);
	EXPECT_EQ(mail_storage_get_last_error(raw, &error), std::string("Saving messages not supported"));
	EXPECT_EQ(error, MAIL_ERROR_NOTPOSSIBLE);
	i_stream_unref(&input);
	mailbox_transaction_rollback(&t);
	free_mail(&mail, &st);
	close_box(&src);
	close_box(&box);
}

TEST_F(RawStorageTest, AFastOpenDefersTheIndex)
{
	std::string path = write_file("msg", "Subject: x\n\n");
	struct mailbox *box = open_file(path, MAILBOX_OPEN_FAST);
	struct mailbox_status status;

	ASSERT_NE(box, nullptr);
	EXPECT_FALSE(box->opened);
	// The first sync does the opening that the FAST flag put off, so opened turns true and the
	// message is counted as after a normal open.
	EXPECT_EQ(mailbox_sync(box, (enum mailbox_sync_flags)0, STATUS_MESSAGES, &status), 0);
	EXPECT_TRUE(box->opened);
	EXPECT_EQ(status.messages, 1U);
	close_box(&box);
}

TEST_F(RawStorageTest, ListingTellsFilesFromDirectories)
{
	// The context is built by hand so that the list's own callback can be called with chosen file
	// types, without a directory read deciding them.
	struct mailbox_list_iterate_context ctx = { raw->list, (enum mailbox_list_iter_flags)0,
						    false };
	enum mailbox_info_flags flags;

	ASSERT_EQ(mkdir((root + "/dir").c_str(), 0700), 0);
	write_file("file", "x");
	// type is only the hint that a directory read would give. The UNKNOWN and SYMLINK rows must
	// come to the same answer as a look at the file itself, and "gone" claims to be a regular file
	// but has to be reported as nonexistent with a return value of 0.
	const struct {
		const char *fname;
		enum mailbox_list_file_type type;
		enum mailbox_list_iter_flags iter_flags;
		int ret;
		enum mailbox_info_flags flags;
	} cases[] = {
		{ "dir", MAILBOX_LIST_FILE_TYPE_DIR, (enum mailbox_list_iter_flags)0, 1,
		  MAILBOX_NOSELECT | MAILBOX_CHILDREN },
		{ "file", MAILBOX_LIST_FILE_TYPE_FILE, MAILBOX_LIST_ITER_RETURN_NO_FLAGS, 1,
		  MAILBOX_NOINFERIORS },
		{ "dir", MAILBOX_LIST_FILE_TYPE_UNKNOWN, (enum mailbox_list_iter_flags)0, 1,
		  MAILBOX_NOSELECT | MAILBOX_CHILDREN },
		{ "file", MAILBOX_LIST_FILE_TYPE_SYMLINK, (enum mailbox_list_iter_flags)0, 1,
		  MAILBOX_NOINFERIORS },
		{ "gone", MAILBOX_LIST_FILE_TYPE_FILE, (enum mailbox_list_iter_flags)0, 0,
		  MAILBOX_NONEXISTENT },
	};
	for (const auto &c : cases) {
		ctx.flags = c.iter_flags;
		// Cleared for each case, so that flags left from the previous row can't make this one
		// pass.
		flags = (enum mailbox_info_flags)0;
		EXPECT_EQ(raw->list->v.iter_is_mailbox(&ctx, root.c_str(), c.fname, c.fname,
						       c.type, &flags), c.ret) << c.fname;
		EXPECT_EQ(flags, c.flags) << c.fname << " " << c.type;
	}
}
