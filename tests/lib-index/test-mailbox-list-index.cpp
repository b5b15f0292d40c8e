// The mailbox list index: a new file, syncing names into directories with UIDs and list
// flags in the paired index, lookups and iteration, deletions, rewriting a file with much
// deleted space, and damaged files reported and deleted.
#include "lib.h"
#include "mail-index-fixture.h"
#include "mailbox-list-index-private.h"

#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

namespace {

// Tests a mailbox list index through a real file in a temporary directory, with a mail index
// beside it that holds the flags of each name. Names go in through sync(), which commits the whole
// list or rolls it back. They are read back through lookup(), iterate() and list_flags(), which
// open a new view on each call, while header() reads the raw bytes on disk. UIDs are handed out in
// order from 1, so the tests can expect exact numbers.
class MailboxListIndexTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		mail_index = test_index_open(dir.path());
		ASSERT_NE(mail_index, nullptr);
		list = mailbox_list_index_alloc(path().c_str(), '/', mail_index);
	}
	void TearDown() override
	{
		// The list was allocated with mail_index, so it goes first. Either pointer can still be
		// NULL here when an assertion ended SetUp() early.
		if (list != NULL)
			mailbox_list_index_free(&list);
		if (mail_index != NULL)
			mail_index_free(&mail_index);
	}
	std::string path() const { return dir / "pelmora.mailbox.list"; }

	// Syncs the names under path; 0 or -1.
	int sync(const std::vector<std::string> &names, const char *sync_path = NULL,
		 enum mailbox_list_sync_flags flags = (enum mailbox_list_sync_flags)0)
	{
		struct mailbox_list_index_sync_ctx *ctx;
		uint32_t seq;

		if (mailbox_list_index_sync_init(list, sync_path, flags, &ctx) < 0)
			return -1;
		for (const std::string &name : names) {
			if (mailbox_list_index_sync_more(ctx, name.c_str(), &seq) < 0) {
				// A name that fails abandons the whole sync, so the names before it are not
				// committed either.
				mailbox_list_index_sync_rollback(&ctx);
				return -1;
			}
		}
		return mailbox_list_index_sync_commit(&ctx);
	}

	uint32_t lookup(const char *name)
	{
		struct mailbox_list_index_view *view;
		// Stays 0 for a name that is not found, which no real UID can be confused with because a
		// new file starts at next_uid 1.
		uint32_t uid = 0;

		EXPECT_EQ(mailbox_list_index_view_init(list, NULL, &view), 0);
		if (view == NULL)
			return 0;
		EXPECT_GE(mailbox_list_index_lookup(view, name, &uid), 0);
		mailbox_list_index_view_deinit(&view);
		return uid;
	}

	// name -> UID of everything the iteration gives; ok_r: it ended without error.
	std::map<std::string, uint32_t> iterate(const char *from = NULL, int levels = -1,
						bool *ok_r = NULL)
	{
		std::map<std::string, uint32_t> names;
		struct mailbox_list_index_view *view;
		struct mailbox_list_index_info info;

		EXPECT_EQ(mailbox_list_index_view_init(list, NULL, &view), 0);
		if (view == NULL)
			return names;
		struct mailbox_list_iter_ctx *iter =
			mailbox_list_index_iterate_init(view, from, levels);
		int ret;
		while ((ret = mailbox_list_index_iterate_next(iter, &info)) > 0)
			names[info.name] = info.uid;
		// The loop ends on 0 at the end and on a negative value on error, so both the last result
		// and the deinit must be 0. A caller that passes ok_r judges the outcome itself; otherwise
		// an error fails the test.
		bool ok = mailbox_list_index_iterate_deinit(&iter) == 0 && ret == 0;
		if (ok_r != NULL)
			*ok_r = ok;
		else
			EXPECT_TRUE(ok);
		mailbox_list_index_view_deinit(&view);
		return names;
	}

	// The list flags the paired index keeps for uid.
	uint8_t list_flags(uint32_t uid)
	{
		struct mail_index_view *view;
		uint32_t seq;
		// Returned when the index has no message with this UID, so 0xff means the record is
		// expunged, while 0 means it is there without flags.
		uint8_t flags = 0xff;

		// The view shows the index as last read, so a refresh is needed to see what the sync
		// committed.
		EXPECT_EQ(mail_index_refresh(mail_index), 0);
		view = mail_index_view_open(mail_index);
		if (mail_index_lookup_seq(view, uid, &seq))
			flags = mail_index_lookup(view, seq)->flags;
		mail_index_view_close(&view);
		return flags;
	}

	struct mailbox_list_index_header header()
	{
		struct mailbox_list_index_header hdr;
		std::string bytes = read_file(path());
		EXPECT_GE(bytes.size(), sizeof(hdr));
		// Fields beyond the end of a short file read as 0 instead of stack garbage.
		memset(&hdr, 0, sizeof(hdr));
		memcpy(&hdr, bytes.data(), std::min(bytes.size(), sizeof(hdr)));
		return hdr;
	}

	temp_dir dir;
	struct mail_index *mail_index = NULL;
	struct mailbox_list_index *list = NULL;
};

TEST_F(MailboxListIndexTest, NewFileIsTheHeaderAndHoldsNothing)
{
	ASSERT_EQ(mailbox_list_index_open_or_create(list), 0);
	std::string bytes = read_file(path());
	ASSERT_EQ(bytes.size(), 28U);
	struct mailbox_list_index_header hdr = header();
	EXPECT_EQ(hdr.major_version, 1);
	EXPECT_EQ(hdr.minor_version, 0);
	EXPECT_EQ(hdr.file_seq, 1U);
	EXPECT_EQ(hdr.header_size, 28U);
	EXPECT_NE(hdr.uid_validity, 0U);
	EXPECT_EQ(hdr.next_uid, 1U);
	EXPECT_EQ(hdr.used_space, 28U);
	EXPECT_EQ(hdr.deleted_space, 0U);
	EXPECT_EQ(lookup("INBOX"), 0U);
	EXPECT_TRUE(iterate().empty());
}

TEST_F(MailboxListIndexTest, SyncGivesUidsDirectoriesAndFlags)
{
	// One name creates three records: the parents get UIDs 1 and 2 before the leaf gets 3, and
	// next_uid ends at 4.
	ASSERT_EQ(sync({"a/b/c"}), 0);
	EXPECT_EQ(lookup("a"), 1U);
	EXPECT_EQ(lookup("a/b"), 2U);
	EXPECT_EQ(lookup("a/b/c"), 3U);
	EXPECT_EQ(lookup("a/x"), 0U);
	// The parents were only implied by the leaf's path, so they have children but do not exist as
	// mailboxes themselves.
	const uint8_t parent = MAILBOX_LIST_INDEX_FLAG_CHILDREN |
		MAILBOX_LIST_INDEX_FLAG_NONEXISTENT;
	EXPECT_EQ(list_flags(1), parent);
	EXPECT_EQ(list_flags(2), parent);
	EXPECT_EQ(list_flags(3), 0);
	EXPECT_EQ(header().next_uid, 4U);

	// a name already there keeps its UID; "a" itself exists now
	ASSERT_EQ(sync({"a/b/c", "a", "a/d", "z"}), 0);
	EXPECT_EQ(lookup("a"), 1U);
	EXPECT_EQ(lookup("a/d"), 4U);
	EXPECT_EQ(lookup("z"), 5U);
	EXPECT_EQ(list_flags(1), MAILBOX_LIST_INDEX_FLAG_CHILDREN);
	const std::map<std::string, uint32_t> all = {
		{"a", 1}, {"a/b", 2}, {"a/b/c", 3}, {"a/d", 4}, {"z", 5}};
	EXPECT_EQ(iterate(), all);
	// Level 0 stops at the top, while the default of -1 goes down without limit.
	const std::map<std::string, uint32_t> top = {{"a", 1}, {"z", 5}};
	EXPECT_EQ(iterate(NULL, 0), top);
	// Names are relative to the starting directory, so "a/b/c" comes back as "b/c".
	const std::map<std::string, uint32_t> below_a = {{"b", 2}, {"b/c", 3}, {"d", 4}};
	EXPECT_EQ(iterate("a"), below_a);
	EXPECT_TRUE(iterate("nothing").empty());

	// a path given to the sync ends with the separator: "a" is not marked as existing
	ASSERT_EQ(sync({"e"}, "a", MAILBOX_LIST_SYNC_FLAG_PARTIAL), 0);
	EXPECT_EQ(lookup("a/e"), 6U);
	EXPECT_EQ(lookup("a/b/c"), 3U);
}

TEST_F(MailboxListIndexTest, NamesNotSeenAreDeletedUnlessPartial)
{
	// UIDs become a=1, b=2, c=3 and c/d=4, the parent "c" taking one of its own.
	ASSERT_EQ(sync({"a", "b", "c/d"}), 0);
	ASSERT_EQ(sync({"a", "c/d"}, NULL, MAILBOX_LIST_SYNC_FLAG_PARTIAL), 0);
	EXPECT_EQ(lookup("b"), 2U);
	// Without the partial flag the list counts as complete, so "b", "c" and "c/d" go, along with
	// their records in the paired index.
	ASSERT_EQ(sync({"a"}), 0);
	const std::map<std::string, uint32_t> left = {{"a", 1}};
	EXPECT_EQ(iterate(), left);
	EXPECT_EQ(list_flags(2), 0xff);
	EXPECT_EQ(list_flags(4), 0xff);
	// seen again: a new UID
	ASSERT_EQ(sync({"a", "b"}), 0);
	// UIDs 1 to 4 are used up and are not given out again after a deletion, so "b" returns as 5
	// instead of 2.
	EXPECT_EQ(lookup("b"), 5U);
}

TEST_F(MailboxListIndexTest, MuchDeletedSpaceRewritesTheFile)
{
	std::vector<std::string> names;
	for (int i = 0; i < 60; i++)
		names.push_back("box" + std::to_string(i));
	ASSERT_EQ(sync(names), 0);
	EXPECT_EQ(header().file_seq, 1U);
	// every new name writes the root again; soon a tenth of the file is old versions
	for (int i = 0; i < 10; i++) {
		names.push_back("more" + std::to_string(i));
		ASSERT_EQ(sync(names), 0);
	}
	// The sequence number rises above 1 when the file is rewritten, and the deleted share must
	// then be under a tenth. The names must keep their UIDs: 60 first names plus 10 later ones
	// make "more9" 70.
	struct mailbox_list_index_header hdr = header();
	EXPECT_GT(hdr.file_seq, 1U);
	EXPECT_LT(hdr.deleted_space, hdr.used_space / 10);
	EXPECT_EQ(lookup("box0"), 1U);
	EXPECT_EQ(lookup("more9"), 70U);
	EXPECT_EQ(iterate().size(), 70U);
}

// A damaged file is reported with its reason and deleted.
TEST_F(MailboxListIndexTest, DamagedFilesAreReportedAndDeleted)
{
	ASSERT_EQ(sync({"a/b", "c"}), 0);
	// Closed before the bytes are taken as the undamaged copy from which each case is built.
	mailbox_list_index_file_close(list);
	const std::string good = read_file(path());
	struct mailbox_list_index_header hdr = header();
	const uint32_t root = hdr.header_size;
	ASSERT_EQ(root, 28U);
	// the root's newest version, and the record of "a" in it
	auto newest_root = [&](const std::string &bytes) {
		// The first word of a directory is the encoded offset of its newer version, and 0 marks
		// the newest, so the chain is followed until a 0. Patching an older version could go
		// unnoticed.
		uint32_t off = root, next;
		for (;;) {
			memcpy(&next, bytes.data() + off, 4);
			if (next == 0)
				return off;
			off = mail_index_offset_to_uint32(next);
		}
	};
	const uint32_t cur = newest_root(good);
	// A directory starts with 12 bytes (next offset, size, record count), followed by records of
	// 16 bytes with the UID at 4, the name offset at 8 and the child directory offset at 12. The
	// root holds only "a" and "c", so if the first record is not UID 1, "a" is the second. The
	// mask leaves out the top bit, which is not part of the UID.
	uint32_t a_rec = cur + 12, a_uid = 0;
	memcpy(&a_uid, good.data() + a_rec + 4, 4);
	if ((a_uid & 0x7fffffff) != 1)
		a_rec += 16;

	// Each call starts from the undamaged bytes, so a case carries only its own damage.
	auto patch = [&](uint32_t offset, uint32_t value) {
		std::string bytes = good;
		memcpy(&bytes[offset], &value, 4);
		return bytes;
	};
	// The values are picked to reach one reason each. A header_size of 30 is not below 28, but
	// puts the root at an offset that is not a multiple of 4; 0x3ffffffc is aligned, but far
	// beyond the end.
	const struct {
		const char *reason;
		std::string bytes;
	} cases[] = {
		{"File too small", good.substr(0, 20)},
		{"header_size is too small", patch(8, 20)},
		{"header_size is too large", patch(8, 100000)},
		{"uid_validity is 0", patch(12, 0)},
		{"next_uid is 0", patch(16, 0)},
		{"next_offset points backwards", patch(cur, mail_index_uint32_to_offset(cur))},
		{"dir_size is smaller than record count", patch(cur + 8, 1000)},
		{"dir count too large", [&] {
			// At 16 bytes each, 134217728 records need 2147483648 bytes. The size is raised to
			// 0xffffffff so that it still covers them and the count itself is what gets reported.
			std::string bytes = patch(cur + 8, 134217728);
			uint32_t size = 0xffffffff;
			memcpy(&bytes[cur + 4], &size, 4);
			return bytes;
		}()},
		{"dir points outside file", patch(cur + 4, 1000000)},
		{"record name_offset points outside file", patch(a_rec + 8, 1000000)},
		{"dir_offset not 32bit aligned", patch(8, 30)},
		{"dir_offset points outside file",
		 patch(a_rec + 12, mail_index_uint32_to_offset(0x3ffffffc))},
		// "a" has its own parent directory as child: a loop
		{"directory linked from more than one record",
		 patch(a_rec + 12, mail_index_uint32_to_offset(root))},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.reason);
		// Drops the file opened by the previous case, so that the damaged bytes are read afresh.
		mailbox_list_index_file_close(list);
		write_file(path(), c.bytes);
		index_log_capture log;
		struct mailbox_list_index_view *view;
		uint32_t uid;
		// Header damage can already make the view fail, while directory damage shows up only when
		// records are walked, so a lookup and a full iteration both follow.
		if (mailbox_list_index_view_init(list, NULL, &view) == 0) {
			(void)mailbox_list_index_lookup(view, "a/b", &uid);
			mailbox_list_index_view_deinit(&view);
		}
		bool ok = true;
		(void)iterate(NULL, -1, &ok);
		EXPECT_TRUE(log.contains(std::string("Corrupted mailbox list index file ") + path() +
					 ": " + c.reason));
		// deleted, or replaced by a new empty file
		EXPECT_NE(read_file(path()), c.bytes);
	}
}

} // namespace
