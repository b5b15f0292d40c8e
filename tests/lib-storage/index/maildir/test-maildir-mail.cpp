// Maildir mail sizes: which readers record a computed size in the UID list record's S and W
// fields instead of the cache, that the choice is made once per mail, and that a recorded
// size is read back from the UID list.
#include "lib.h"
#include "index-storage.h"
#include "index-mail.h"
#include "mail-cache.h"
#include "maildir-storage-fixture.h"

#include <cerrno>
#include <sstream>
#include <sys/stat.h>

namespace {

const std::string MESSAGE = "Subject: a\n\nhello\n";
const uoff_t PHYSICAL_SIZE = 18, VIRTUAL_SIZE = 21;
const enum mail_fetch_field POP3_FIELDS = MAIL_FETCH_FLAGS | MAIL_FETCH_STREAM_HEADER |
	MAIL_FETCH_STREAM_BODY | MAIL_FETCH_VIRTUAL_SIZE | MAIL_FETCH_UIDL_FILE_NAME;

}

class MaildirMailTest : public MaildirStorageTest {
protected:
	void SetUp() override
	{
		MaildirStorageTest::SetUp();
		for (const char *dir : { "new", "cur", "tmp" })
			ASSERT_TRUE(mkdir((root + "/" + dir).c_str(), 0700) == 0 || errno == EEXIST);
		for (unsigned int i = 0; i < 6; i++)
			write_file(root + "/new/" + std::to_string(1000 + i) + ".M1P1.host", MESSAGE);
	}
	// The extension fields of the UID list line of uid ("" when it has none).
	std::string uidlist_extensions(uint32_t uid)
	{
		std::istringstream in(read_file(root + "/pelmora-uidlist"));
		std::string line, prefix = std::to_string(uid) + " ";

		(void)std::getline(in, line);
		while (std::getline(in, line)) {
			if (line.compare(0, prefix.size(), prefix) != 0)
				continue;
			size_t colon = line.find(" :");
			return colon <= prefix.size() ? "" :
				line.substr(prefix.size(), colon - prefix.size());
		}
		ADD_FAILURE() << "uid " << uid << " not in the UID list";
		return "";
	}
	// Reads both sizes of the given UIDs through one mail wanting fields (and the Subject
	// header); between runs after each UID.
	void read_sizes(enum mailbox_open_flags open_flags, enum mail_fetch_field fields,
			bool want_header, const std::vector<uint32_t> &uids,
			void (*between)(struct mailbox *box) = NULL)
	{
		struct mailbox *box = open_box("INBOX", open_flags);
		ASSERT_NE(box, nullptr);
		sync_box(box);
		const char *const headers[] = { "Subject", NULL };
		struct mailbox_header_lookup_ctx *hdr =
			want_header ? mailbox_header_lookup_init(box, headers) : NULL;
		struct mailbox_transaction_context *t =
			mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
		struct mail *mail = mail_alloc(t, fields, hdr);
		for (uint32_t uid : uids) {
			uoff_t psize, vsize;
			mail_set_seq(mail, uid);
			ASSERT_EQ(mail->uid, uid);
			// physical first: reading the stream for the virtual size would tell it
			ASSERT_EQ(mail_get_physical_size(mail, &psize), 0);
			ASSERT_EQ(mail_get_virtual_size(mail, &vsize), 0);
			EXPECT_EQ(vsize, VIRTUAL_SIZE);
			EXPECT_EQ(psize, PHYSICAL_SIZE);
			if (between != NULL)
				between(box);
		}
		mail_free(&mail);
		EXPECT_EQ(mailbox_transaction_commit(&t), 0);
		if (hdr != NULL)
			mailbox_header_lookup_unref(&hdr);
		EXPECT_EQ(mailbox_close(&box), 0);
	}
};

// Gives a cache field other than the sizes a decision, as an IMAP reader's fetch would.
static void cache_another_field(struct mailbox *box)
{
	struct mail_cache_field field = {
		"hdr.X-Other", 0, MAIL_CACHE_FIELD_HEADER, (unsigned int)-1,
		MAIL_CACHE_DECISION_TEMP
	};
	mail_cache_register_fields(((struct index_mailbox *)box)->cache, &field, 1);
}

TEST_F(MaildirMailTest, ComputedSizesGoToTheUidListOnlyForPop3LikeReaders)
{
	static const struct {
		const char *what;
		enum mailbox_open_flags open_flags;
		enum mail_fetch_field fields;
		bool want_header;
		std::vector<uint32_t> uids;
		bool other_field_after_first;
		bool recorded;
	} cases[] = {
		// the decision stands for the mail even when the cache changes after it
		{ "POP3 fields with nothing else cached", (enum mailbox_open_flags)0,
		  POP3_FIELDS, false, { 1, 2 }, true, true },
		{ "POP3 fields with another field cached", (enum mailbox_open_flags)0,
		  POP3_FIELDS, false, { 3 }, false, false },
		{ "POP3 fields plus a header", (enum mailbox_open_flags)0,
		  POP3_FIELDS, true, { 4 }, false, false },
		{ "IMAP-like fetch of the date", (enum mailbox_open_flags)0,
		  MAIL_FETCH_DATE, false, { 5 }, false, false },
		{ "IMAP-like fetch in a POP3 session", MAILBOX_OPEN_POP3_SESSION,
		  MAIL_FETCH_DATE | MAIL_FETCH_IMAP_ENVELOPE, false, { 6 }, false, true },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		read_sizes(c.open_flags, c.fields, c.want_header, c.uids,
			   c.other_field_after_first ? cache_another_field : NULL);
		for (uint32_t uid : c.uids) {
			std::string ext = uidlist_extensions(uid);
			bool has_w = (" " + ext + " ").find(" W21 ") != std::string::npos;
			bool has_s = (" " + ext + " ").find(" S18 ") != std::string::npos;
			EXPECT_EQ(has_w, c.recorded) << "uid " << uid << ": " << ext;
			EXPECT_EQ(has_s, c.recorded) << "uid " << uid << ": " << ext;
		}
	}
}

TEST_F(MaildirMailTest, RecordedSizesAreReadBackFromTheUidListNotTheCache)
{
	read_sizes((enum mailbox_open_flags)0, POP3_FIELDS, false, { 1 });
	std::string list = read_file(root + "/pelmora-uidlist");
	ASSERT_NE(list.find("W21"), std::string::npos) << list;
	ASSERT_NE(list.find("S18"), std::string::npos) << list;
	// other values in the list show where a later reader takes the sizes from
	list.replace(list.find("W21"), 3, "W4321");
	list.replace(list.find("S18"), 3, "S1234");
	write_file(root + "/pelmora-uidlist", list);

	struct mailbox *box = open_box("INBOX");
	ASSERT_NE(box, nullptr);
	sync_box(box);
	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	struct mail *mail = mail_alloc(t, MAIL_FETCH_DATE, NULL);
	uoff_t size;
	mail_set_seq(mail, 1);
	EXPECT_FALSE(index_mail_get_cached_virtual_size((struct index_mail *)mail, &size));
	ASSERT_EQ(mail_get_virtual_size(mail, &size), 0);
	EXPECT_EQ(size, 4321U);
	ASSERT_EQ(mail_get_physical_size(mail, &size), 0);
	EXPECT_EQ(size, 1234U);
	mail_free(&mail);
	mailbox_transaction_rollback(&t);
	EXPECT_EQ(mailbox_close(&box), 0);
}
