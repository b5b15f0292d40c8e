// Saving into skiv mailboxes and the storage around it: the bytes of a saved message's
// file, one file per message with consecutive UIDs, "skiv.index" left alone, sizes and
// dates read back, the storage's and mailboxes' error texts, deletion, renames with an
// ALT directory, the cleanup of old temporary files, and saves into existing
// multi-message files, which a failed commit leaves as they were.
#include "lib.h"
#include "ioloop.h"
#include "istream.h"
#include "hex-dec.h"
#include "skiv-fixture.h"
#include "skiv-file.h"
#include "mkdir-parents.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utime.h>

// rename() of this path fails with EIO
static std::string rename_fail_path;
// fdatasync() of this path fails with EIO
static std::string fdatasync_fail_path;
// the positioned writes ("pwrite <offset>") and fdatasyncs of this path, in order
static std::string watch_path;
static std::vector<std::string> watch_events;

extern "C" int rename(const char *oldpath, const char *newpath)
{
	if (!rename_fail_path.empty() && rename_fail_path == oldpath) {
		errno = EIO;
		return -1;
	}
	return (int)syscall(SYS_renameat, AT_FDCWD, oldpath, AT_FDCWD, newpath);
}

extern "C" ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset)
{
	if (!watch_path.empty() && fd_path(fd) == watch_path)
		watch_events.push_back("pwrite " + std::to_string(offset));
	return (ssize_t)syscall(SYS_pwrite64, fd, buf, count, offset);
}

extern "C" int fdatasync(int fd)
{
	if (!watch_path.empty() || !fdatasync_fail_path.empty()) {
		std::string path = fd_path(fd);
		if (path == watch_path)
			watch_events.push_back("fdatasync");
		if (path == fdatasync_fail_path) {
			errno = EIO;
			return -1;
		}
	}
	return (int)syscall(SYS_fdatasync, fd);
}

namespace {

class SkivSaveTest : public SkivStorageTest {
protected:
	void TearDown() override
	{
		fdatasync_fail_path.clear();
		watch_path.clear();
		watch_events.clear();
		SkivStorageTest::TearDown();
	}

	// An empty multi-message file: its header line, whose A field is its own length.
	static std::string empty_multi_file()
	{
		return "1 M1e C0 A00000013\n";
	}

	// INBOX holds OLD_TEXT as UID 1 in the full multi-message file "m.3", and "skiv.index"
	// lists an appendable, empty "m." file for each id.
	void add_appendable_files(const std::vector<uint32_t> &ids)
	{
		char hdr[31];
		snprintf(hdr, sizeof(hdr), "\x01\x02N %08X %016llX\n", 1U,
			 (unsigned long long)OLD_TEXT.size());
		ASSERT_EQ(mkdir_parents(mail_dir().c_str(), 0700), 0);
		write_file(mail_dir() + "/m.3", "1 M1e C0 AX\n" + std::string(hdr, 30) + OLD_TEXT +
			   std::string("\x0a\x01\x03\x0a", 4) + "F00000\n" +
			   std::string(64, ' ') + "\n");
		std::string index = "1 0000ABCD 00000001 00000010\n3 N00\n";
		for (uint32_t id : ids) {
			index += std::to_string(id) + " 000 00000000\n";
			write_file(mail_dir() + "/m." + std::to_string(id), empty_multi_file());
		}
		write_file(mail_dir() + "/skiv.index", index);
	}

	const std::string OLD_TEXT = "Subject: old\n\nold\n";
};

std::string hex(unsigned long value)
{
	char buf[32];
	snprintf(buf, sizeof(buf), "%lx", value);
	return buf;
}

std::string upper_hex(uint64_t value, size_t width)
{
	std::string s(width, '0');
	dec2hex((unsigned char *)s.data(), value, width);
	return s;
}

// A saved message's file is laid out byte for byte: the header line whose A field is its
// own length, the 30-byte message header (UID 0: the name holds it), the body with LF line
// ends, and the metadata block with R, S, V, G, F, K and the padding line.
TEST_F(SkivSaveTest, SavedFileBytes)
{
	const std::string crlf = "From: a@example.org\r\nSubject: s\r\n\r\nline 1\r\nline 2\r\n";
	const std::string lf = "From: a@example.org\nSubject: s\n\nline 1\nline 2\n";
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	ioloop_time = 0x6b300000;
	uint32_t uid = save(box, crlf, MAIL_SEEN | MAIL_FLAGGED, {"Work", "x"}, NULL, 0x5000);
	ASSERT_EQ(uid, 1u);

	std::string file = read_file(mail_dir() + "/u.1");
	std::string hdr_line = "1 M1e C6b300000 A";
	ASSERT_EQ(file.compare(0, hdr_line.size(), hdr_line), 0) << file;
	size_t hdr_len = file.find('\n') + 1;
	ASSERT_EQ(hdr_len, hdr_line.size() + 9);
	char a_field[16];
	snprintf(a_field, sizeof(a_field), "%08x", (unsigned int)hdr_len);
	EXPECT_EQ(file.substr(hdr_line.size(), 8), a_field);

	std::string msg_hdr = std::string("\x01\x02N ") + "00000000 " +
		upper_hex(lf.size(), 16) + "\n";
	EXPECT_EQ(file.substr(hdr_len, 30), msg_hdr);
	EXPECT_EQ(file.substr(hdr_len + 30, lf.size()), lf);

	std::string meta = file.substr(hdr_len + 30 + lf.size());
	size_t guid_pos = meta.find("\nG") + 2;
	std::string guid = meta.substr(guid_pos, meta.find('\n', guid_pos) - guid_pos);
	EXPECT_FALSE(guid.empty());
	EXPECT_EQ(meta, std::string("\x0a\x01\x03\x0a", 4) + "R5000\nS6b300000\nV" + hex(crlf.size()) +
		  "\nG" + guid + "\nF0F0S0\nKWork x\n" + std::string(64, ' ') + "\n");

	// sizes and dates through the driver
	sync_box(box);
	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
	ASSERT_TRUE(mail_set_uid(mail, 1));
	uoff_t psize, vsize;
	time_t received, saved;
	EXPECT_EQ(read_mail(mail), lf);
	ASSERT_EQ(mail_get_physical_size(mail, &psize), 0);
	ASSERT_EQ(mail_get_virtual_size(mail, &vsize), 0);
	ASSERT_EQ(mail_get_received_date(mail, &received), 0);
	ASSERT_EQ(mail_get_save_date(mail, &saved), 0);
	EXPECT_EQ(psize, lf.size());
	EXPECT_EQ(vsize, crlf.size());
	EXPECT_EQ(received, 0x5000);
	EXPECT_EQ(saved, 0x6b300000);
	const char *value;
	ASSERT_EQ(mail_get_special(mail, MAIL_FETCH_GUID, &value), 0);
	EXPECT_EQ(value, guid);
	ASSERT_EQ(mail_get_special(mail, MAIL_FETCH_UIDL_BACKEND, &value), 0);
	EXPECT_STREQ(value, "");
	mail_free(&mail);
	EXPECT_EQ(mailbox_transaction_commit(&t), 0);
	mailbox_close(&box);
}

// Without keywords there is no K line, without flags F is five zeros, and a message given
// no received date gets the save time.
TEST_F(SkivSaveTest, NoKeywordsNoFlagsNoReceivedDate)
{
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	ioloop_time = 0x6b300010;
	ASSERT_EQ(save(box, "Subject: a\n\nb\n"), 1u);
	std::string file = read_file(mail_dir() + "/u.1");
	EXPECT_NE(file.find("\nR6b300010\nS6b300010\n"), std::string::npos) << file;
	EXPECT_NE(file.find("\nF00000\n" + std::string(64, ' ') + "\n"), std::string::npos);
	EXPECT_EQ(file.find("\nK"), std::string::npos);
	mailbox_close(&box);
}

// One transaction of three messages gives three single-message files with consecutive
// UIDs, no "skiv" records, and leaves "skiv.index" as it was, to the byte and the mtime.
TEST_F(SkivSaveTest, ThreeMessagesInOneTransaction)
{
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	ASSERT_EQ(save(box, "Subject: first\n\nx\n"), 1u);
	std::string index_path = mail_dir() + "/skiv.index";
	struct stat st1, st2;
	ASSERT_EQ(stat(index_path.c_str(), &st1), 0);
	std::string before = read_file(index_path);

	std::vector<uint32_t> uids = save_many(box, {"Subject: a\n\n1\n", "Subject: b\n\n2\n",
						     "Subject: c\n\n3\n"});
	EXPECT_EQ(uids, (std::vector<uint32_t>{2, 3, 4}));
	EXPECT_EQ(message_files(mail_dir()),
		  (std::vector<std::string>{"u.1", "u.2", "u.3", "u.4"}));
	ASSERT_EQ(stat(index_path.c_str(), &st2), 0);
	EXPECT_EQ(read_file(index_path), before);
	EXPECT_EQ(st1.st_mtim.tv_sec, st2.st_mtim.tv_sec);
	EXPECT_EQ(st1.st_mtim.tv_nsec, st2.st_mtim.tv_nsec);

	struct skiv_mailbox *mbox = skiv(box);
	sync_box(box);
	for (uint32_t seq = 1; seq <= 4; seq++) {
		const void *data;
		bool expunged;
		mail_index_lookup_ext(mbox->ibox.view, seq, mbox->skiv_ext_id, &data, &expunged);
		EXPECT_TRUE(data == NULL ||
			    ((const struct skiv_mail_index_record *)data)->file_id == 0) << seq;
	}
	std::vector<std::string> texts = read_all(box);
	EXPECT_EQ(texts, (std::vector<std::string>{"Subject: first\n\nx\n", "Subject: a\n\n1\n",
						   "Subject: b\n\n2\n", "Subject: c\n\n3\n"}));
	mailbox_close(&box);
}

// A rolled-back save leaves no file behind.
TEST_F(SkivSaveTest, RollbackRemovesTheFiles)
{
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	sync_box(box);
	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, MAILBOX_TRANSACTION_FLAG_EXTERNAL);
	struct mail_save_context *ctx = mailbox_save_alloc(t);
	std::string text = "Subject: r\n\nbody\n";
	struct istream *input = i_stream_create_from_data(text.data(), text.size());
	ASSERT_EQ(mailbox_save_begin(&ctx, input), 0);
	EXPECT_EQ(mailbox_save_continue(ctx), 0);
	EXPECT_EQ(mailbox_save_finish(&ctx), 0);
	i_stream_unref(&input);
	EXPECT_EQ(message_files(mail_dir()).size(), 1u);
	mailbox_transaction_rollback(&t);
	EXPECT_TRUE(message_files(mail_dir()).empty());
	mailbox_close(&box);
}

struct create_error_case {
	std::string location;
	enum mail_storage_flags flags;
	std::string error;
};

TEST_F(SkivSaveTest, StorageCreationErrors)
{
	const create_error_case cases[] = {
		{"skiv:", (enum mail_storage_flags)0, "Root mail directory not given"},
		{"skiv::INDEX=/x", (enum mail_storage_flags)0, "Root mail directory not given"},
		{"skiv:" + root + "/missing", MAIL_STORAGE_FLAG_NO_AUTOCREATE,
		 "Root mail directory doesn't exist: " + root + "/missing"},
		{"skiv:" + root + "/x:BOGUS=1", (enum mail_storage_flags)0, "Unknown setting: BOGUS"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.location);
		const char *error = "";
		EXPECT_EQ(create_user_storage(c.location, &error, c.flags), nullptr);
		EXPECT_NE(std::string(error).find(c.error), std::string::npos) << error;
	}
	// without NO_AUTOCREATE the root and its parents are made
	const char *error;
	ASSERT_NE(create_user_storage("skiv:" + root + "/a/b", &error,
				      (enum mail_storage_flags)0), nullptr) << error;
	struct stat st;
	EXPECT_EQ(stat((root + "/a/b").c_str(), &st), 0);
}

TEST_F(SkivSaveTest, MailboxOpenAndCreateErrors)
{
	log_capture log;
	enum mail_error err;

	std::string text = "x";
	struct istream *input = i_stream_create_from_data(text.data(), text.size());
	EXPECT_EQ(mailbox_open(mstorage, "INBOX", input, (enum mailbox_open_flags)0), nullptr);
	i_stream_unref(&input);
	ASSERT_FALSE(log.errors.empty());
	EXPECT_NE(log.errors.back().find("skiv doesn't support streamed mailboxes"),
		  std::string::npos);

	EXPECT_EQ(mailbox_open(mstorage, "Nope", NULL, (enum mailbox_open_flags)0), nullptr);
	EXPECT_STREQ(mail_storage_get_last_error(mstorage, &err), "Mailbox doesn't exist: Nope");
	EXPECT_EQ(err, MAIL_ERROR_NOTFOUND);

	// INBOX is made on first open
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	mailbox_close(&box);
	struct stat st;
	EXPECT_EQ(stat(mail_dir().c_str(), &st), 0);

	EXPECT_EQ(mail_storage_mailbox_create(mstorage, "Box", false), 0);
	EXPECT_EQ(stat(mail_dir("Box").c_str(), &st), 0);
	EXPECT_EQ(mail_storage_mailbox_create(mstorage, "Box", false), -1);
	EXPECT_STREQ(mail_storage_get_last_error(mstorage, &err), "Mailbox already exists");
	EXPECT_EQ(err, MAIL_ERROR_NOTPOSSIBLE);
}

// A mailbox with child mailboxes loses its messages and keeps its directory; a mailbox
// that does not exist cannot be deleted.
TEST_F(SkivSaveTest, DeleteMailbox)
{
	ASSERT_EQ(mail_storage_mailbox_create(mstorage, "Parent", false), 0);
	ASSERT_EQ(mail_storage_mailbox_create(mstorage, "Parent/Child", false), 0);
	struct mailbox *box = open_box("Parent");
	ASSERT_NE(box, nullptr);
	ASSERT_EQ(save(box, "Subject: p\n\nx\n"), 1u);
	mailbox_close(&box);

	struct mailbox_list *list = mail_storage_get_list(mstorage);
	EXPECT_EQ(mailbox_list_delete_mailbox(list, "Parent"), 0)
		<< mailbox_list_get_last_error(list, NULL);
	struct stat st;
	EXPECT_NE(stat(mail_dir("Parent").c_str(), &st), 0);
	EXPECT_EQ(stat(mail_dir("Parent/Child").c_str(), &st), 0);

	enum mail_error err;
	EXPECT_EQ(mailbox_list_delete_mailbox(list, "Gone"), -1);
	EXPECT_STREQ(mailbox_list_get_last_error(list, &err), "Mailbox doesn't exist: Gone");
	EXPECT_EQ(err, MAIL_ERROR_NOTFOUND);
}

// With an ALT directory, a rename moves the mailbox's ALT directory along, also below a
// parent that does not exist yet; when that move fails the mailbox goes back to its old
// name and the rename fails.
TEST_F(SkivSaveTest, RenameWithAltDirectory)
{
	const char *error;
	std::string alt = root + "/alt";
	struct mail_storage *storage =
		create_user_storage("skiv:" + root + "/mail:ALT=" + alt, &error,
				    (enum mail_storage_flags)0);
	ASSERT_NE(storage, nullptr) << error;
	struct mailbox_list *list = mail_storage_get_list(storage);
	struct stat st;

	ASSERT_EQ(mail_storage_mailbox_create(storage, "A", false), 0);
	ASSERT_EQ(mkdir_parents((alt + "/A/skiv-Mails").c_str(), 0700), 0);
	EXPECT_EQ(mailbox_list_rename_mailbox(list, "A", "X/Y"), 0)
		<< mailbox_list_get_last_error(list, NULL);
	EXPECT_EQ(stat((alt + "/X/Y/skiv-Mails").c_str(), &st), 0);
	EXPECT_EQ(stat((root + "/mail/X/Y/skiv-Mails").c_str(), &st), 0);

	// the new name's ALT directory exists already
	ASSERT_EQ(mail_storage_mailbox_create(storage, "B", false), 0);
	ASSERT_EQ(mkdir_parents((alt + "/C").c_str(), 0700), 0);
	enum mail_error err;
	EXPECT_EQ(mailbox_list_rename_mailbox(list, "B", "C"), -1);
	EXPECT_STREQ(mailbox_list_get_last_error(list, &err), "Target mailbox already exists");
	EXPECT_EQ(stat((root + "/mail/B/skiv-Mails").c_str(), &st), 0);

	ASSERT_EQ(mkdir_parents((alt + "/B/skiv-Mails").c_str(), 0700), 0);
	rename_fail_path = alt + "/B";
	log_capture log;
	EXPECT_EQ(mailbox_list_rename_mailbox(list, "B", "D"), -1);
	rename_fail_path.clear();
	EXPECT_EQ(stat((root + "/mail/B/skiv-Mails").c_str(), &st), 0);
	EXPECT_NE(stat((root + "/mail/D").c_str(), &st), 0);
	EXPECT_EQ(stat((alt + "/B/skiv-Mails").c_str(), &st), 0);
	ASSERT_FALSE(log.errors.empty());
	EXPECT_NE(log.errors[0].find("rename(" + alt + "/B, " + alt + "/D) failed"),
		  std::string::npos) << log.errors[0];
}

// Temporary files of crashed saves older than 36 hours are removed when the mailbox is
// opened, at most once per 8 hours; newer ones stay.
TEST_F(SkivSaveTest, OldTemporaryFilesAreRemoved)
{
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	mailbox_close(&box);
	std::string old_file = mail_dir() + "/temp.1.P1Q0M0.host";
	std::string other_file = mail_dir() + "/u.77";
	write_file(old_file, "partial");
	write_file(other_file, "x");

	time_t now = time(NULL);
	ioloop_time = now + 37 * 3600;
	// the directory was last scanned more than 8 hours before "now"
	struct utimbuf ut = {now - 1, now - 1};
	ASSERT_EQ(utime(mail_dir().c_str(), &ut), 0);
	// ctimes cannot be set: the file is old by the clock that moved on
	box = open_box();
	ASSERT_NE(box, nullptr);
	mailbox_close(&box);
	struct stat st;
	EXPECT_NE(stat(old_file.c_str(), &st), 0);
	EXPECT_EQ(stat(other_file.c_str(), &st), 0);
	ioloop_time = time(NULL);
}

// A message saved into an existing empty multi-message file (the index names the file of
// its first message, so "skiv.index" is read) gets its UID in its message
// header and the file's A field moves past it before the file is synced, so a rebuild
// finds the message and no later save writes over it.
TEST_F(SkivSaveTest, ExistingMultiMessageFileTakesAMessage)
{
	add_appendable_files({5});
	const std::string text = "Subject: multi\n\nbody\n";
	std::string path = mail_dir() + "/m.5";
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	sync_box(box);
	watch_path = path;
	ASSERT_EQ(save(box, text), 2u);
	watch_path.clear();

	std::string file = read_file(path);
	const size_t hdr_size = empty_multi_file().size();
	char a_field[9];
	snprintf(a_field, sizeof(a_field), "%08x", (unsigned int)file.size());
	EXPECT_EQ(file.substr(10, 8), a_field);
	EXPECT_EQ(file.substr(hdr_size, 30),
		  std::string("\x01\x02N ") + "00000002 " + upper_hex(text.size(), 16) + "\n");
	EXPECT_EQ(file.substr(hdr_size + 30, text.size()), text);
	// the A field is written before the sync, and nothing after it
	ASSERT_FALSE(watch_events.empty());
	EXPECT_EQ(watch_events.back(), "fdatasync");
	auto a_write = std::find(watch_events.begin(), watch_events.end(), "pwrite 10");
	EXPECT_NE(a_write, watch_events.end());
	EXPECT_LT(a_write - watch_events.begin(), (long)watch_events.size() - 1);
	mailbox_close(&box);

	// the next save, with fresh file objects, does not take the full file
	box = open_box();
	ASSERT_NE(box, nullptr);
	ASSERT_EQ(save(box, "Subject: next\n\nx\n"), 3u);
	EXPECT_EQ(read_file(path), file);
	EXPECT_EQ(message_files(mail_dir()), (std::vector<std::string>{"m.3", "m.5", "u.3"}));
	mailbox_close(&box);

	// a rebuild reads the message from the file with its UID
	remove_index_files();
	box = open_box();
	ASSERT_NE(box, nullptr);
	std::vector<stored_msg> msgs = read_messages(box);
	ASSERT_EQ(msgs.size(), 3u);
	EXPECT_EQ(msgs[1].uid, 2u);
	EXPECT_EQ(msgs[1].text, text);
	EXPECT_EQ(msgs[2].uid, 3u);
	mailbox_close(&box);
}

// A commit that fails after the first of two existing multi-message files was completed
// leaves both exactly as they were, A fields and sizes, and no new file behind; the files
// take messages again afterwards.
TEST_F(SkivSaveTest, FailedCommitRestoresExistingFiles)
{
	add_appendable_files({5, 6});
	std::string m5 = mail_dir() + "/m.5", m6 = mail_dir() + "/m.6";
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	sync_box(box);

	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, MAILBOX_TRANSACTION_FLAG_EXTERNAL);
	for (const std::string text : {"Subject: a\n\n1\n", "Subject: b\n\n2\n"}) {
		struct mail_save_context *ctx = mailbox_save_alloc(t);
		struct istream *input = i_stream_create_from_data(text.data(), text.size());
		ASSERT_EQ(mailbox_save_begin(&ctx, input), 0);
		EXPECT_EQ(mailbox_save_continue(ctx), 0);
		EXPECT_EQ(mailbox_save_finish(&ctx), 0);
		i_stream_unref(&input);
	}
	// both files took a message
	ASSERT_GT(read_file(m5).size(), empty_multi_file().size());
	ASSERT_GT(read_file(m6).size(), empty_multi_file().size());
	fdatasync_fail_path = m6;
	{
		log_capture log;
		EXPECT_EQ(mailbox_transaction_commit(&t), -1);
	}
	fdatasync_fail_path.clear();
	EXPECT_EQ(read_file(m5), empty_multi_file());
	EXPECT_EQ(read_file(m6), empty_multi_file());
	EXPECT_EQ(message_files(mail_dir()), (std::vector<std::string>{"m.3", "m.5", "m.6"}));
	EXPECT_EQ(read_all(box), std::vector<std::string>{OLD_TEXT});
	mailbox_close(&box);

	box = open_box();
	ASSERT_NE(box, nullptr);
	ASSERT_EQ(save(box, "Subject: c\n\n3\n"), 2u);
	EXPECT_GT(read_file(m5).size(), empty_multi_file().size());
	EXPECT_EQ(read_all(box), (std::vector<std::string>{OLD_TEXT, "Subject: c\n\n3\n"}));
	mailbox_close(&box);
}

}  // namespace
