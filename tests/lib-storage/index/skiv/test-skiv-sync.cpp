// Synchronisation of skiv mailboxes: flag changes marked dirty until a flush is due and
// then written into the metadata block in place, expunges unlinking files (a file
// already gone is warned about), BACKEND moving files to the ALT directory, and the
// rebuild of the mail index from the files, maildir files included.
#include "lib.h"
#include "ioloop.h"
#include "str.h"
#include "unlink-directory.h"
#include "index-mail.h"
#include "skiv-fixture.h"
#include "skiv-file.h"
#include "skiv-index.h"
#include "skiv-sync.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <tuple>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Called once after the header line of "skiv.index" was written at offset 0 (the end of an
// index file append, after its mail index commit).
static std::function<void()> after_skiv_index_header_write;

extern "C" ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset)
{
	ssize_t ret = (ssize_t)syscall(SYS_pwrite64, fd, buf, count, offset);

	if (after_skiv_index_header_write && offset == 0 && count == SKIV_INDEX_HEADER_SIZE &&
	    fd_path(fd).ends_with("/skiv.index")) {
		std::function<void()> fn;
		// not again from within
		std::swap(fn, after_skiv_index_header_write);
		fn();
		std::swap(fn, after_skiv_index_header_write);
	}
	return ret;
}

namespace {

// A readdir() for rebuild scans: each directory's entries in name order, failing with EIO
// after fail_after of them (never when negative).
struct ordered_readdir {
	static inline std::vector<struct dirent> entries;
	static inline size_t pos = 0;
	static inline bool reading = false;
	static inline int fail_after = -1;

	static struct dirent *next(DIR *dir)
	{
		if (!reading) {
			entries.clear();
			while (struct dirent *d = readdir(dir))
				entries.push_back(*d);
			std::sort(entries.begin(), entries.end(),
				  [](const struct dirent &a, const struct dirent &b) {
					  return strcmp(a.d_name, b.d_name) < 0;
				  });
			pos = 0;
			reading = true;
		}
		if (fail_after >= 0 && pos == (size_t)fail_after) {
			reading = false;
			errno = EIO;
			return NULL;
		}
		if (pos == entries.size()) {
			reading = false;
			return NULL;
		}
		return &entries[pos++];
	}
};

const std::string MSG1 = "Subject: one\n\nfirst\n";
const std::string MSG2 = "Subject: two\n\nsecond\n";
const std::string MSG3 = "Subject: three\n\nthird\n";

class SkivSyncTest : public SkivStorageTest {
protected:
	void TearDown() override
	{
		ioloop_time = time(NULL);
		skiv_sync_io.readdir = readdir;
		ordered_readdir::fail_after = -1;
		ordered_readdir::reading = false;
		after_skiv_index_header_write = nullptr;
		SkivStorageTest::TearDown();
	}

	// The GUID that the mailbox's cache file holds for uid; "" when it has none.
	static std::string cached_guid(struct mailbox *box, uint32_t uid)
	{
		struct index_mailbox *ibox = &skiv(box)->ibox;
		std::string value;
		uint32_t seq;

		EXPECT_EQ(mail_index_refresh(ibox->index), 0);
		struct mail_index_view *view = mail_index_view_open(ibox->index);
		if (mail_index_lookup_seq(view, uid, &seq)) {
			struct mail_cache_view *cache_view = mail_cache_view_open(ibox->cache, view);
			string_t *str = t_str_new(64);
			if (mail_cache_lookup_field(cache_view, str, seq,
						    ibox->cache_fields[MAIL_CACHE_GUID].idx) > 0)
				value = str_c(str);
			mail_cache_view_close(cache_view);
		} else {
			ADD_FAILURE() << "no uid " << uid;
		}
		mail_index_view_close(&view);
		return value;
	}

	// The GUID of each message through the driver, by UID.
	std::vector<std::pair<uint32_t, std::string>> guids(struct mailbox *box)
	{
		std::vector<std::pair<uint32_t, std::string>> result;
		read_messages(box, [&](struct mail *mail, const stored_msg &msg) {
			const char *value;
			ASSERT_EQ(mail_get_special(mail, MAIL_FETCH_GUID, &value), 0);
			result.emplace_back(msg.uid, value);
		});
		return result;
	}

	// One full synchronisation: 0 or -1.
	static int try_sync(struct mailbox *box)
	{
		struct mailbox_sync_context *ctx =
			mailbox_sync_init(box, MAILBOX_SYNC_FLAG_FULL_READ);
		struct mailbox_sync_rec rec;
		while (mailbox_sync_next(ctx, &rec)) ;
		return mailbox_sync_deinit(&ctx, (enum mailbox_status_items)0, NULL);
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
	EXPECT_EQ((unsigned int)mail_get_flags(mail) & ~(unsigned int)MAIL_FLAGS_MASK, 0u);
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

// A rebuild keeps the cache: the GUIDs cached for the old messages are answered from the
// cache file for the same UIDs afterwards, although their sequences moved. Records of a
// cache file that has since been replaced are never read in the new one: the values come
// from the message files again, right, and are cached anew.
TEST_F(SkivSyncTest, RebuildKeepsCachedFields)
{
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	ASSERT_EQ(save_many(box, {MSG1, MSG2, MSG3}),
		  (std::vector<uint32_t>{1, 2, 3}));
	sync_box(box);
	std::vector<std::pair<uint32_t, std::string>> before = guids(box);
	ASSERT_EQ(before.size(), 3u);
	for (const auto &[uid, guid] : before)
		ASSERT_EQ(cached_guid(box, uid), guid) << uid;

	ASSERT_EQ(unlink((mail_dir() + "/u.1").c_str()), 0);
	ASSERT_EQ(skiv_sync_index_rebuild(skiv(box)), 0);
	// the reset made the open view inconsistent
	mailbox_close(&box);
	box = open_box();
	ASSERT_NE(box, nullptr);
	sync_box(box);
	EXPECT_EQ(cached_guid(box, 2), before[1].second);
	EXPECT_EQ(cached_guid(box, 3), before[2].second);

	// the cache file is replaced: nothing recorded for the old one is read in the new one
	mailbox_close(&box);
	index_storage_destroy_unrefed();
	ASSERT_EQ(unlink((mail_dir() + "/pelmora.index.cache").c_str()), 0);
	box = open_box();
	ASSERT_NE(box, nullptr);
	ASSERT_EQ(skiv_sync_index_rebuild(skiv(box)), 0);
	mailbox_close(&box);
	box = open_box();
	ASSERT_NE(box, nullptr);
	sync_box(box);
	EXPECT_EQ(cached_guid(box, 2), "");
	std::vector<std::pair<uint32_t, std::string>> expected = {before[1], before[2]};
	EXPECT_EQ(guids(box), expected);
	EXPECT_EQ(guids(box), expected);
	EXPECT_EQ(cached_guid(box, 3), before[2].second);
	mailbox_close(&box);
}

// When another process breaks the index again after each rebuild (here: a message of its
// own that no file holds, with a flag change), the sync gives up after three rebuilds with
// "Index keeps breaking"; once it stops, the next sync rebuilds and the files' messages are
// all there.
TEST_F(SkivSyncTest, IndexKeepsBreaking)
{
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	ASSERT_EQ(save(box, MSG1), 1u);
	sync_box(box);
	mailbox_close(&box);
	remove_index_files();
	// a maildir file the UID list does not know gets a new "skiv.index" record in every
	// rebuild, so each one ends with a header write
	const std::string maildir_text = "Subject: maildir\n\nthere\n";
	write_file(mail_dir() + "/1700000000.M1P2.host:2,S", maildir_text);

	unsigned int breaks = 0;
	after_skiv_index_header_write = [&]() {
		struct mail_index *index = mail_index_alloc(mail_dir().c_str(), "pelmora.index");
		ASSERT_EQ(mail_index_open(index, (enum mail_index_open_flags)0,
					  FILE_LOCK_METHOD_FCNTL), 1);
		struct mail_index_view *view = mail_index_view_open(index);
		uint32_t uid = std::max(mail_index_get_header(view)->next_uid, 0x80000000U), seq;
		uint32_t log_seq;
		uoff_t log_offset;
		struct mail_index_transaction *t = mail_index_transaction_begin(view,
			(enum mail_index_transaction_flags)0);
		mail_index_append(t, uid, &seq);
		ASSERT_EQ(mail_index_transaction_commit(&t, &log_seq, &log_offset), 0);
		mail_index_view_close(&view);
		view = mail_index_view_open(index);
		ASSERT_TRUE(mail_index_lookup_seq(view, uid, &seq));
		t = mail_index_transaction_begin(view, (enum mail_index_transaction_flags)0);
		mail_index_update_flags(t, seq, MODIFY_ADD, MAIL_SEEN);
		ASSERT_EQ(mail_index_transaction_commit(&t, &log_seq, &log_offset), 0);
		mail_index_view_close(&view);
		mail_index_close(index);
		mail_index_free(&index);
		breaks++;
	};

	box = open_box();
	ASSERT_NE(box, nullptr);
	{
		log_capture log;
		EXPECT_EQ(try_sync(box), -1);
		EXPECT_EQ(breaks, 3u);
		bool logged = false;
		for (const std::string &e : log.errors)
			logged |= e.find("skiv " + mail_dir() + ": Index keeps breaking") !=
				std::string::npos;
		EXPECT_TRUE(logged);
	}
	after_skiv_index_header_write = nullptr;
	mailbox_close(&box);

	box = open_box();
	ASSERT_NE(box, nullptr);
	EXPECT_EQ(read_all(box), (std::vector<std::string>{MSG1, maildir_text}));
	mailbox_close(&box);
}

// A rebuild's directory scan that fails part-way, whether on an entry or in readdir(),
// fails the whole rebuild with the error, so the messages of the entries after it are
// not lost from the index; once the fault is gone the rebuild finds them all.
TEST_F(SkivSyncTest, RebuildScanReportsTheFirstError)
{
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	ASSERT_EQ(save_many(box, {MSG1, MSG2, MSG3}), (std::vector<uint32_t>{1, 2, 3}));
	sync_box(box);
	mailbox_close(&box);
	ASSERT_EQ(unlink((mail_dir() + "/u.1").c_str()), 0);
	skiv_sync_io.readdir = ordered_readdir::next;

	struct fault {
		const char *what;
		int fail_after;
		bool bad_entry;
		std::string error;
	};
	const fault faults[] = {
		// "u.1" comes before "u.2" and "u.3": a directory cannot be opened
		{"an entry", -1, true, "open(" + mail_dir() + "/u.1) failed: Is a directory"},
		// after ".", "..", "skiv.index" and "u.2"
		{"readdir", 4, false, "readdir(" + mail_dir() + ") failed: Input/output error"},
	};
	for (const fault &f : faults) {
		SCOPED_TRACE(f.what);
		remove_index_files();
		if (f.bad_entry) {
			ASSERT_EQ(mkdir((mail_dir() + "/u.1").c_str(), 0700), 0);
		}
		ordered_readdir::fail_after = f.fail_after;
		box = open_box();
		ASSERT_NE(box, nullptr);
		{
			log_capture log;
			EXPECT_EQ(try_sync(box), -1);
			bool logged = false;
			for (const std::string &e : log.errors)
				logged |= e.find(f.error) != std::string::npos;
			EXPECT_TRUE(logged) << f.error;
		}
		mailbox_close(&box);

		ordered_readdir::fail_after = -1;
		if (f.bad_entry) {
			ASSERT_EQ(rmdir((mail_dir() + "/u.1").c_str()), 0);
		}
		box = open_box();
		ASSERT_NE(box, nullptr);
		EXPECT_EQ(read_all(box), (std::vector<std::string>{MSG2, MSG3}));
		mailbox_close(&box);
	}
}

}  // namespace
