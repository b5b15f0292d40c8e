// The string map: its file byte for byte, shared indexes of equal strings, obsolete and damaged
// files, renumbering with a rewrite, concurrent writers, failed writes and rollbacks.
#include "mail-index-sync-fixture.h"
#include "crc32.h"
#include "hash2.h"
#include "mail-index-strmap.h"

#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>

namespace {

// The strings of one message by ref_index; "" is a string added as unique.
typedef std::map<uint32_t, std::string> message_refs;

// One call of test_remap, kept so that a test can check it afterwards. A reset comes without an
// index map, so map stays empty then.
struct remap_call {
	bool reset;
	std::vector<uint32_t> map;
	unsigned int new_count;
};

// The strings of a mailbox, read back by the callbacks as threading reads headers.
struct strmap_mailbox {
	std::map<uint32_t, message_refs> messages;
	std::vector<remap_call> remaps;

	const std::string *lookup(const struct mail_index_strmap_rec *rec) const
	{
		auto msg = messages.find(rec->uid);
		if (msg == messages.end())
			return NULL;
		auto ref = msg->second.find(rec->ref_index);
		return ref == msg->second.end() ? NULL : &ref->second;
	}
};

bool test_key_cmp(const char *key, const struct mail_index_strmap_rec *rec, void *context)
{
	const std::string *str = static_cast<strmap_mailbox *>(context)->lookup(rec);
	return str != NULL && *str == key;
}

// Not an ordering as with strcmp(): 1 means equal, 0 different, and -1 that one of the strings
// could not be looked up.
int test_rec_cmp(const struct mail_index_strmap_rec *rec1, const struct mail_index_strmap_rec *rec2,
		 void *context)
{
	const strmap_mailbox *mbox = static_cast<strmap_mailbox *>(context);
	const std::string *str1 = mbox->lookup(rec1), *str2 = mbox->lookup(rec2);
	if (str1 == NULL || str2 == NULL)
		return -1;
	return *str1 == *str2 ? 1 : 0;
}

void test_remap(const uint32_t *idx_map, unsigned int old_count, unsigned int new_count,
		void *context)
{
	remap_call call;
	call.reset = idx_map == NULL;
	if (idx_map != NULL)
		call.map.assign(idx_map, idx_map + old_count);
	call.new_count = new_count;
	static_cast<strmap_mailbox *>(context)->remaps.push_back(call);
}

// Written by shifts, lowest byte first, so the expected file is the same on hosts of either byte
// order: 62 becomes 3e 00 00 00.
std::string le32(uint32_t value)
{
	std::string s;
	for (int i = 0; i < 4; i++)
		s += (char)((value >> (8 * i)) & 0xff);
	return s;
}

// A checksum of 0 is stored for strings added as unique, so a real string whose CRC happens to be
// 0 is written as 1 to stay distinct.
uint32_t str_crc(const char *str)
{
	uint32_t crc = crc32_str(str);
	return crc == 0 ? 1 : crc;
}

// Eight bytes: the version, three zero bytes and the uid_validity. The first block therefore
// starts at offset 8, where the format test reads its size field.
std::string file_header(uint32_t uid_validity, uint8_t version = 1)
{
	return std::string(1, (char)version) + std::string(3, '\0') + le32(uid_validity);
}

// A block with its size field: four 7-bit groups, high bit set in each, of the size.
std::string block(const std::string &entries)
{
	// The size leaves out its own four bytes, and the highest group comes first: 62 (0x3e) gives
	// 80 80 80 be. The set high bits keep a finished size field apart from four zero bytes, which
	// mark a block that was never completed. Four groups hold 28 bits, so entries must stay below
	// 2^28 bytes.
	uint32_t size = (uint32_t)entries.size();
	std::string s;
	s += (char)(0x80 | ((size >> 21) & 0x7f));
	s += (char)(0x80 | ((size >> 14) & 0x7f));
	s += (char)(0x80 | ((size >> 7) & 0x7f));
	s += (char)(0x80 | (size & 0x7f));
	return s + entries;
}

// Seven bits per byte, the lowest first, with the high bit set while more bytes follow. For
// example 300 gives ac 02: 300 & 0x7f is 0x2c, plus the high bit, then 300 >> 7 is 2.
std::string packed(uint32_t num)
{
	std::string s;
	while (num >= 0x80) {
		s += (char)((num & 0x7f) | 0x80);
		num >>= 7;
	}
	return s + (char)num;
}

// All checksums come first, then all string indexes. uid_delta counts from the previous entry's
// uid, or in a block's first entry from the uid after the last one before it, so message 1 has 0
// there. n is not always the number of strings: the tests pass 0 for ref_index 0 alone, 1 for 0
// and 1, and 4 for 0, 2, 3 and 4. It is not checked against the vectors, which lets damaged
// entries be built.
std::string entry(uint32_t uid_delta, uint32_t n, const std::vector<uint32_t> &crcs,
		  const std::vector<uint32_t> &idxs)
{
	std::string s = packed(uid_delta) + packed(n);
	for (uint32_t crc : crcs)
		s += le32(crc);
	for (uint32_t idx : idxs)
		s += le32(idx);
	return s;
}

// Another process with its own index object and map over the same files.
struct other_process {
	struct mail_index *index;
	struct mail_index_strmap *strmap;
	struct mail_index_view *iview;
	struct mail_index_strmap_view *sview;
	const ARRAY_TYPE(mail_index_strmap_rec) *recs;
	const struct hash2_table *hash;

	// Both processes look up strings in the same mbox, and their remap calls land in the same
	// list. The index view must exist before the map view opened on it; the destructor closes in
	// reverse order.
	other_process(const std::string &dir, strmap_mailbox *mbox)
	{
		index = test_index_open(dir);
		strmap = mail_index_strmap_init(index, ".thread");
		iview = mail_index_view_open(index);
		sview = mail_index_strmap_view_open(strmap, iview, test_key_cmp, test_rec_cmp,
						    test_remap, mbox, &recs, &hash);
	}
	~other_process()
	{
		mail_index_strmap_view_close(&sview);
		mail_index_view_close(&iview);
		mail_index_strmap_deinit(&strmap);
		mail_index_free(&index);
	}
};

// A fixture for one process's map. The pointers are NULL while the map is closed, and close_map()
// relies on the close calls to reset them, since TearDown() runs it again after a test has already
// closed the map.
class MailIndexStrmapTest : public index_sync_test {
protected:
	strmap_mailbox mbox;
	struct mail_index_strmap *strmap = NULL;
	struct mail_index_strmap_view *sview = NULL;
	struct mail_index_view *iview = NULL;
	const ARRAY_TYPE(mail_index_strmap_rec) *recs = NULL;
	const struct hash2_table *hash = NULL;

	std::string path() const { return dir / "pelmora.index.thread"; }

	void TearDown() override
	{
		close_map();
		index_sync_test::TearDown();
	}

	void open_map()
	{
		strmap = mail_index_strmap_init(index, ".thread");
		iview = mail_index_view_open(index);
		sview = mail_index_strmap_view_open(strmap, iview, test_key_cmp, test_rec_cmp,
						    test_remap, &mbox, &recs, &hash);
	}
	void close_map()
	{
		if (sview != NULL)
			mail_index_strmap_view_close(&sview);
		if (iview != NULL)
			mail_index_view_close(&iview);
		if (strmap != NULL)
			mail_index_strmap_deinit(&strmap);
	}

	// Appends messages with these strings, UIDs from next_uid.
	void add_messages(const std::vector<message_refs> &msgs)
	{
		// next_uid is read before the append because the append moves it on. Starting at 1, three
		// messages get their strings stored under 1, 2 and 3; read afterwards it would give 4.
		uint32_t uid = index->map->hdr.next_uid;
		append(index, (unsigned int)msgs.size());
		for (const message_refs &refs : msgs)
			mbox.messages[uid++] = refs;
	}

	void expunge_uids(const std::vector<uint32_t> &uids)
	{
		struct mail_index_sync_ctx *ctx;
		struct mail_index_view *view;
		struct mail_index_transaction *trans;
		ASSERT_EQ(mail_index_sync_begin(index, &ctx, &view, &trans,
						(enum mail_index_sync_flags)0), 1);
		// The uids are turned into sequences in the sync's own view. iview is not touched, so it
		// goes on showing the messages until it is synced or reopened.
		for (uint32_t uid : uids) {
			uint32_t seq;
			ASSERT_TRUE(mail_index_lookup_seq(view, uid, &seq));
			mail_index_expunge(trans, seq);
		}
		ASSERT_EQ(mail_index_sync_commit(&ctx), 0);
	}

	// A map sync as threading does it: records for the messages above the last uid.
	// The last uid the map had, or -2 when the commit failed.
	int64_t sync(struct mail_index_strmap_view *view, struct mail_index_view *idx_view,
		     bool commit = true)
	{
		// The init call sets last_uid to the last message the map already covers. Later messages
		// are added uid by uid, and within one message by rising ref_index, as std::map orders
		// them.
		uint32_t last_uid;
		struct mail_index_strmap_view_sync *s =
			mail_index_strmap_view_sync_init(view, &last_uid);
		uint32_t count = mail_index_view_get_messages_count(idx_view);
		for (uint32_t seq = 1; seq <= count; seq++) {
			uint32_t uid;
			mail_index_lookup_uid(idx_view, seq, &uid);
			if (uid <= last_uid)
				continue;
			for (const auto &ref : mbox.messages[uid]) {
				if (ref.second.empty())
					mail_index_strmap_view_sync_add_unique(s, uid, ref.first);
				else
					mail_index_strmap_view_sync_add(s, uid, ref.first,
									ref.second.c_str());
			}
		}
		if (!commit) {
			mail_index_strmap_view_sync_rollback(&s);
			return last_uid;
		}
		return mail_index_strmap_view_sync_commit(&s) < 0 ? -2 : (int64_t)last_uid;
	}
	int64_t sync(bool commit = true) { return sync(sview, iview, commit); }

	// The records as "uid/ref_index=str_idx" items, and the zero record behind them.
	std::string recs_text(const ARRAY_TYPE(mail_index_strmap_rec) *r = NULL)
	{
		if (r == NULL)
			r = recs;
		unsigned int count;
		const struct mail_index_strmap_rec *items = array_get(r, &count);
		std::string s;
		for (unsigned int i = 0; i < count; i++) {
			s += std::to_string(items[i].uid) + "/" + std::to_string(items[i].ref_index) +
				"=" + std::to_string(items[i].str_idx) + " ";
		}
		// This reads one record past the counted ones, so it depends on the map keeping a zero
		// record there that is not part of count.
		EXPECT_EQ(items[count].uid, 0u);
		EXPECT_EQ(items[count].str_idx, 0u);
		return s;
	}

	// The index view sees the newest messages, as a mailbox sync makes it.
	void sync_view(struct mail_index *idx, struct mail_index_view *view)
	{
		// The refresh makes the index read what others have written; only then can the view sync
		// bring it into this view.
		ASSERT_EQ(mail_index_refresh(idx), 0);
		struct mail_index_view_sync_ctx *ctx =
			mail_index_view_sync_begin(view, (enum mail_index_view_sync_flags)0);
		struct mail_index_view_sync_rec rec;
		while (mail_index_view_sync_next(ctx, &rec)) ;
		bool delayed;
		ASSERT_EQ(mail_index_view_sync_commit(&ctx, &delayed), 0);
	}
	void sync_view() { sync_view(index, iview); }

	// A sync whose commit fails with the system calls of io, logging error.
	void sync_fails_with(const struct mail_index_io &io, const std::string &error)
	{
		// mail_index_io is shared by the whole process, so it is put back straight after the sync
		// and before any check; otherwise later steps would still run into the failing call.
		index_log_capture log;
		struct mail_index_io saved_io = mail_index_io;
		mail_index_io = io;
		int64_t ret = sync();
		mail_index_io = saved_io;
		EXPECT_EQ(ret, -2);
		EXPECT_TRUE(log.contains(error)) << (log.lines().empty() ? "" : log.lines()[0]);
	}

	uint32_t uid_validity() { return index->map->hdr.uid_validity; }

	// Tells a rewritten file from an appended one: appending keeps the inode, while putting a new
	// file in place shows another. 0 means that stat() failed, as for a missing file.
	ino_t inode()
	{
		struct stat st;
		return stat(path().c_str(), &st) < 0 ? 0 : st.st_ino;
	}
};

TEST_F(MailIndexStrmapTest, file_format_byte_for_byte_with_shared_indexes)
{
	add_messages({
		{ { 0, "<a@x>" } },
		{ { 0, "<b@x>" }, { 1, "<a@x>" } },
		{ { 0, "<c@x>" }, { 2, "<a@x>" }, { 3, "<b@x>" }, { 4, "<d@x>" } },
	});
	open_map();
	ASSERT_EQ(sync(), 0);
	EXPECT_EQ(recs_text(), "1/0=1 2/0=2 2/1=1 3/0=3 3/2=1 3/3=2 3/4=4 ");
	EXPECT_EQ(mail_index_strmap_view_get_highest_idx(sview), 4u);

	uint32_t a = str_crc("<a@x>"), b = str_crc("<b@x>"), c = str_crc("<c@x>"),
		d = str_crc("<d@x>");
	// The entries take 10, 18 and 34 bytes: two bytes for the packed numbers plus 8 per string.
	// That makes 62, the size checked below.
	std::string expected = file_header(uid_validity()) +
		block(entry(0, 0, { a }, { 1 }) +
		      entry(1, 1, { b, a }, { 2, 1 }) +
		      entry(1, 4, { c, a, b, d }, { 3, 1, 2, 4 }));
	ASSERT_EQ(read_file(path()), expected);
	// the size field of a 62-byte block
	EXPECT_EQ(read_file(path()).substr(8, 4), std::string("\x80\x80\x80\xbe", 4));

	// a message with the first one's id shares its index; a message without one gets its own
	add_messages({ { { 0, "<a@x>" } }, { { 0, "" } } });
	sync_view();
	ASSERT_EQ(sync(), 3);
	EXPECT_EQ(recs_text(), "1/0=1 2/0=2 2/1=1 3/0=3 3/2=1 3/3=2 3/4=4 4/0=1 5/0=5 ");
	expected += block(entry(0, 0, { a }, { 1 }) + entry(1, 0, { 0 }, { 5 }));
	EXPECT_EQ(read_file(path()), expected);
	EXPECT_TRUE(hash2_lookup(hash, "<a@x>") != NULL);
	EXPECT_EQ(static_cast<const struct mail_index_strmap_rec *>(
		hash2_lookup(hash, "<d@x>"))->str_idx, 4u);
	EXPECT_TRUE(hash2_lookup(hash, "<e@x>") == NULL);

	// another process reads the same records from the file and writes nothing
	other_process p2(dir.path(), &mbox);
	EXPECT_EQ(sync(p2.sview, p2.iview), 5);
	EXPECT_EQ(recs_text(p2.recs), recs_text());
	EXPECT_EQ(mail_index_strmap_view_get_highest_idx(p2.sview), 5u);
	EXPECT_EQ(read_file(path()), expected);
}

TEST_F(MailIndexStrmapTest, obsolete_files_are_replaced_silently)
{
	add_messages({ { { 0, "<a@x>" } }, { { 0, "<b@x>" } } });
	// The block is well formed, so the header alone decides. Its checksums 7 and 8 are made up, so
	// an entry taken over would show in the final file.
	const std::string body = block(entry(0, 0, { 7 }, { 1 }) + entry(1, 0, { 8 }, { 2 }));
	struct {
		const char *name;
		std::string contents;
	} cases[] = {
		{ "version 2", file_header(uid_validity(), 2) + body },
		{ "other uid_validity", file_header(uid_validity() + 1) + body },
	};
	for (const auto &c : cases) {
		write_file(path(), c.contents);
		index_log_capture log;
		open_map();
		uint32_t last_uid;
		struct mail_index_strmap_view_sync *s =
			mail_index_strmap_view_sync_init(sview, &last_uid);
		// The init call already drops the file: it reports no known message and removes the file
		// before a record is added. The commit then writes a new one from the header on.
		EXPECT_EQ(last_uid, 0u) << c.name;
		EXPECT_NE(access(path().c_str(), F_OK), 0) << c.name;
		mail_index_strmap_view_sync_add(s, 1, 0, "<a@x>");
		mail_index_strmap_view_sync_add(s, 2, 0, "<b@x>");
		ASSERT_EQ(mail_index_strmap_view_sync_commit(&s), 0);
		EXPECT_TRUE(log.lines().empty()) << c.name << ": " << log.lines()[0];
		EXPECT_EQ(read_file(path()), file_header(uid_validity()) +
			  block(entry(0, 0, { str_crc("<a@x>") }, { 1 }) +
				entry(1, 0, { str_crc("<b@x>") }, { 2 }))) << c.name;
		close_map();
	}
}

TEST_F(MailIndexStrmapTest, damaged_files_are_reported_deleted_and_rebuilt)
{
	add_messages({ { { 0, "<a@x>" } }, { { 0, "<b@x>" } } });
	const std::string hdr = file_header(uid_validity());
	// This valid block stands behind the bad counts, so reading past the bad block would meet
	// plausible data rather than the end of the file.
	const std::string good = block(entry(0, 0, { str_crc("<a@x>") }, { 1 }));
	const std::string generic = "Corrupted strmap index file: " + path();
	// Each string takes 8 bytes, so a count of 2^29 needs 2^32 bytes, which becomes 0 in 32-bit
	// arithmetic and would seem to fit. The block past the end announces 10 bytes but has 5. In
	// the last case two strings allow index 2 at most, and 3 is used.
	struct {
		const char *name;
		std::string contents;
		std::string error;
	} cases[] = {
		{ "5 bytes", hdr.substr(0, 5), generic },
		// counts that do not fit in what is left of their block, the next block behind
		{ "huge count", hdr + block(packed(0) + packed(0xffffffff) + le32(1) + le32(1)) +
		  good, generic },
		{ "count of 2^29", hdr + block(packed(0) + packed(1U << 29) + le32(1) + le32(1)) +
		  good, generic },
		{ "count one too high", hdr + block(entry(0, 2, { 1 }, { 1 })) + good, generic },
		{ "uid past 2^32", hdr + block(packed(0xfffffffe) + packed(0) + le32(1) + le32(1)),
		  generic },
		{ "repeated uid", hdr + block(entry(0, 0, { 5 }, { 1 }) + entry(0, 0, { 6 }, { 1 })),
		  generic },
		{ "string index 0", hdr + block(entry(0, 0, { 5 }, { 0 })), generic },
		{ "cut packed number", hdr + block(entry(0, 0, { 5 }, { 1 }) + "\x81\x81\x81\x81"),
		  generic },
		{ "block past the end", hdr + block(entry(0, 0, { 5 }, { 1 })).substr(0, 9),
		  generic },
		{ "string index too high", hdr + block(entry(0, 1, { 5, 6 }, { 1, 3 })),
		  "Corrupted strmap index file " + path() +
		  ": String indexes too high (highest=3 max=2)" },
	};
	for (const auto &c : cases) {
		write_file(path(), c.contents);
		index_log_capture log;
		open_map();
		// 0 means that nothing of the file was kept, even where its first entry was readable by
		// itself, as with the repeated uid. All records are then made anew.
		EXPECT_EQ(sync(), 0) << c.name;
		EXPECT_TRUE(log.contains(c.error)) << c.name << ": "
			<< (log.lines().empty() ? "" : log.lines()[0]);
		EXPECT_EQ(log.lines().size(), 1u) << c.name;
		EXPECT_EQ(recs_text(), "1/0=1 2/0=2 ") << c.name;
		EXPECT_EQ(read_file(path()), hdr +
			  block(entry(0, 0, { str_crc("<a@x>") }, { 1 }) +
				entry(1, 0, { str_crc("<b@x>") }, { 2 }))) << c.name;
		close_map();
	}
}

TEST_F(MailIndexStrmapTest, a_block_is_checked_whole_before_its_records_are_used)
{
	// the second record's string equals the first's under another index: a conflict that
	// stops the read at that record, after its too high index was met
	add_messages({ { { 0, "<a@x>" } }, { { 0, "<a@x>" } } });
	const uint32_t a = str_crc("<a@x>");
	// 0xa0000000 is the 2684354560 of the error text, and max is 2 because the block has two
	// strings. After the rebuild both messages share index 1, the string being the same.
	write_file(path(), file_header(uid_validity()) +
		   block(entry(0, 0, { a }, { 1 }) + entry(1, 0, { a }, { 0xa0000000 })));
	index_log_capture log;
	open_map();
	EXPECT_EQ(sync(), 0);
	EXPECT_TRUE(log.contains("Corrupted strmap index file " + path() +
				 ": String indexes too high (highest=2684354560 max=2)"));
	EXPECT_EQ(recs_text(), "1/0=1 2/0=1 ");
	EXPECT_EQ(mail_index_strmap_view_get_highest_idx(sview), 1u);
	EXPECT_EQ(read_file(path()), file_header(uid_validity()) +
		  block(entry(0, 0, { a }, { 1 }) + entry(1, 0, { a }, { 1 })));
}

TEST_F(MailIndexStrmapTest, zero_size_block_ends_the_map_and_is_overwritten)
{
	add_messages({ { { 0, "<a@x>" } }, { { 0, "<b@x>" } } });
	const std::string first = file_header(uid_validity()) +
		block(entry(0, 0, { str_crc("<a@x>") }, { 1 }));
	// a writer died before it wrote the size of its block
	write_file(path(), first + std::string(4, '\0') + entry(0, 0, { 9 }, { 2 }));
	index_log_capture log;
	open_map();
	// The first block counts, so the map goes up to uid 1. The new block takes the place of the
	// leftover, and both are 4 + 10 bytes long, so no old bytes remain behind it.
	EXPECT_EQ(sync(), 1);
	EXPECT_TRUE(log.lines().empty());
	EXPECT_EQ(recs_text(), "1/0=1 2/0=2 ");
	EXPECT_EQ(read_file(path()),
		  first + block(entry(0, 0, { str_crc("<b@x>") }, { 2 })));
}

TEST_F(MailIndexStrmapTest, a_file_without_a_message_the_view_has_waits_for_its_expunge)
{
	add_messages({ { { 0, "<a@x>" } }, { { 0, "<b@x>" } }, { { 0, "<c@x>" } } });
	open_map();
	// another process saw 2 expunged and rewrote the file without it
	expunge_uids({ 2 });
	const std::string file = file_header(uid_validity()) +
		block(entry(0, 0, { str_crc("<a@x>") }, { 1 }) +
		      entry(2, 0, { str_crc("<c@x>") }, { 2 }));
	write_file(path(), file);
	index_log_capture log;
	// iview was opened before the expunge and still has message 2, which the file skips. Reading
	// therefore stops after uid 1, and the view adds its own records for 2 and 3 in memory with
	// indexes 3 and 4, clear of the file's 1 and 2.
	EXPECT_EQ(sync(), 1);
	EXPECT_EQ(recs_text(), "1/0=1 2/0=3 3/0=4 ");
	EXPECT_EQ(read_file(path()), file);
	// until this view sees the expunge, the file is left alone
	EXPECT_EQ(sync(), 3);
	EXPECT_EQ(read_file(path()), file);
	mbox.remaps.clear();
	sync_view();
	// With message 2 gone from the view the file fits again, so the view is reset and read from
	// it: message 3 goes from index 4 back to the file's 2.
	EXPECT_EQ(sync(), 3);
	ASSERT_EQ(mbox.remaps.size(), 1u);
	EXPECT_TRUE(mbox.remaps[0].reset);
	EXPECT_EQ(recs_text(), "1/0=1 3/0=2 ");
	EXPECT_EQ(read_file(path()), file);
	EXPECT_TRUE(log.lines().empty());
}

TEST_F(MailIndexStrmapTest, renumbers_and_rewrites_once_fewer_than_half_are_in_use)
{
	add_messages({
		{ { 0, "<a@x>" } }, { { 0, "<b@x>" } }, { { 0, "<c@x>" } },
		{ { 0, "<d@x>" } }, { { 0, "<e@x>" } }, { { 0, "<f@x>" }, { 1, "<e@x>" } },
	});
	open_map();
	ASSERT_EQ(sync(), 0);
	close_map();
	ino_t old_inode = inode();

	// half of the indexes in use: no renumbering
	expunge_uids({ 1, 2, 3 });
	open_map();
	// Three of six indexes are used, which is exactly half and not fewer, so 4, 5 and 6 keep their
	// numbers. The one remap call is the reset of the newly opened view.
	ASSERT_EQ(sync(), 6);
	EXPECT_EQ(recs_text(), "4/0=4 5/0=5 6/0=6 6/1=5 ");
	EXPECT_EQ(inode(), old_inode);
	ASSERT_EQ(mbox.remaps.size(), 1u);
	EXPECT_TRUE(mbox.remaps[0].reset);
	close_map();

	// two records with strings left of six indexes
	expunge_uids({ 4, 5 });
	mbox.remaps.clear();
	open_map();
	ASSERT_EQ(sync(), 6);
	EXPECT_EQ(recs_text(), "6/0=1 6/1=2 ");
	EXPECT_EQ(mail_index_strmap_view_get_highest_idx(sview), 2u);
	ASSERT_EQ(mbox.remaps.size(), 2u);
	EXPECT_TRUE(mbox.remaps[0].reset);
	EXPECT_FALSE(mbox.remaps[1].reset);
	// New numbers follow the order of the records: <f@x> goes from 6 to 1 and <e@x> from 5 to 2.
	// Indexes no longer used map to 0, and new_count 3 includes index 0.
	EXPECT_EQ(mbox.remaps[1].map, std::vector<uint32_t>({ 0, 0, 0, 0, 0, 2, 1 }));
	EXPECT_EQ(mbox.remaps[1].new_count, 3u);
	EXPECT_NE(inode(), old_inode);
	EXPECT_EQ(read_file(path()), file_header(uid_validity()) +
		  block(entry(5, 1, { str_crc("<f@x>"), str_crc("<e@x>") }, { 1, 2 })));
	EXPECT_EQ(static_cast<const struct mail_index_strmap_rec *>(
		hash2_lookup(hash, "<e@x>"))->str_idx, 2u);
	EXPECT_TRUE(hash2_lookup(hash, "<a@x>") == NULL);

	// the writer goes on with the new file where it wrote it: no reset
	std::string rewritten = read_file(path());
	add_messages({ { { 0, "<g@x>" } } });
	sync_view();
	mbox.remaps.clear();
	ASSERT_EQ(sync(), 6);
	EXPECT_TRUE(mbox.remaps.empty());
	EXPECT_EQ(recs_text(), "6/0=1 6/1=2 7/0=3 ");
	EXPECT_EQ(read_file(path()), rewritten +
		  block(entry(0, 0, { str_crc("<g@x>") }, { 3 })));
}

TEST_F(MailIndexStrmapTest, unique_records_count_as_in_use)
{
	// Three of four records are unique. Counting only the one with a string would put 1 of 4 in
	// use, below half, and cause a renumbering; the unchanged indexes and inode show that it does
	// not happen.
	add_messages({ { { 0, "" } }, { { 0, "" } }, { { 0, "" } }, { { 0, "<a@x>" } } });
	open_map();
	ASSERT_EQ(sync(), 0);
	ino_t old_inode = inode();
	add_messages({ { { 0, "" } } });
	ASSERT_EQ(mail_index_refresh(index), 0);
	close_map();
	open_map();
	mbox.remaps.clear();
	ASSERT_EQ(sync(), 4);
	EXPECT_EQ(recs_text(), "1/0=1 2/0=2 3/0=3 4/0=4 5/0=5 ");
	EXPECT_EQ(inode(), old_inode);
	// only the reset of the fresh view
	EXPECT_EQ(mbox.remaps.size(), 1u);
}

TEST_F(MailIndexStrmapTest, a_writer_appends_only_what_others_have_not)
{
	add_messages({ { { 0, "<a@x>" } }, { { 0, "<b@x>" } } });
	open_map();
	ASSERT_EQ(sync(), 0);

	// a second process reads the file, then both see two new messages
	other_process p2(dir.path(), &mbox);
	ASSERT_EQ(sync(p2.sview, p2.iview), 2);

	add_messages({ { { 0, "<c@x>" }, { 2, "<a@x>" } }, { { 0, "<d@x>" } } });
	sync_view();
	sync_view(p2.index, p2.iview);

	// both add the same records; the second commit finds them in the file already
	uint32_t last_uid;
	// This sync starts before the first process writes, so it still has last_uid 2 and adds 3 and
	// 4 itself. Started afterwards, it would have read them from the file instead.
	struct mail_index_strmap_view_sync *s = mail_index_strmap_view_sync_init(p2.sview, &last_uid);
	ASSERT_EQ(last_uid, 2u);
	ASSERT_EQ(sync(), 2);
	const std::string after_first = read_file(path());
	mail_index_strmap_view_sync_add(s, 3, 0, "<c@x>");
	mail_index_strmap_view_sync_add(s, 3, 2, "<a@x>");
	mail_index_strmap_view_sync_add(s, 4, 0, "<d@x>");
	ASSERT_EQ(mail_index_strmap_view_sync_commit(&s), 0);
	EXPECT_EQ(recs_text(p2.recs), "1/0=1 2/0=2 3/0=3 3/2=1 4/0=4 ");
	EXPECT_EQ(read_file(path()), after_first);

	// the next message of the second process follows the first one's block
	add_messages({ { { 0, "<e@x>" } } });
	sync_view(p2.index, p2.iview);
	EXPECT_EQ(sync(p2.sview, p2.iview), 4);
	EXPECT_EQ(read_file(path()), after_first +
		  block(entry(0, 0, { str_crc("<e@x>") }, { 5 })));
	sync_view();
	EXPECT_EQ(sync(), 5);
	EXPECT_EQ(recs_text(), recs_text(p2.recs));

}

ssize_t failing_pwrite(int, const void *, size_t, off_t)
{
	errno = EIO;
	return -1;
}

TEST_F(MailIndexStrmapTest, failed_write_and_rollback_keep_the_file_consistent)
{
	add_messages({ { { 0, "<a@x>" } }, { { 0, "<b@x>" } } });
	open_map();
	ASSERT_EQ(sync(), 0);
	const std::string written = read_file(path());
	add_messages({ { { 0, "<c@x>" } } });
	sync_view();
	struct mail_index_io io = mail_index_io;
	io.pwrite = failing_pwrite;
	sync_fails_with(io, "write(" + path() + ") failed: Input/output error");
	// the view keeps its records; the file has no partial block
	EXPECT_EQ(recs_text(), "1/0=1 2/0=2 3/0=3 ");
	EXPECT_EQ(read_file(path()).substr(0, written.size()), written);
	// the failed view is read again from the file; then the record is written
	mbox.remaps.clear();
	// 2, not 3: the record of message 3 was only in memory, and the reset throws it away. It is
	// added once more and this time written.
	ASSERT_EQ(sync(), 2);
	EXPECT_EQ(mbox.remaps.size(), 1u);
	EXPECT_EQ(read_file(path()), written +
		  block(entry(0, 0, { str_crc("<c@x>") }, { 3 })));

	// a rolled-back sync leaves the file alone and resets the view
	add_messages({ { { 0, "<d@x>" } } });
	sync_view();
	const std::string before = read_file(path());
	mbox.remaps.clear();
	ASSERT_EQ(sync(false), 3);
	EXPECT_EQ(recs_text(), "");
	EXPECT_EQ(read_file(path()), before);
	ASSERT_EQ(mbox.remaps.size(), 1u);
	EXPECT_TRUE(mbox.remaps[0].reset);
	ASSERT_EQ(sync(), 3);
	EXPECT_EQ(recs_text(), "1/0=1 2/0=2 3/0=3 4/0=4 ");
}

int timeout_lock(int, const char *, int, enum file_lock_method, unsigned int, struct file_lock **)
{
	errno = EAGAIN;
	return 0;
}

TEST_F(MailIndexStrmapTest, append_locks_by_the_index_lock_method)
{
	add_messages({ { { 0, "<a@x>" } } });
	open_map();
	ASSERT_EQ(sync(), 0);
	add_messages({ { { 0, "<b@x>" } } });
	sync_view();
	const std::string before = read_file(path());
	struct mail_index_io io = mail_index_io;
	io.wait_lock = timeout_lock;
	sync_fails_with(io, "file_wait_lock() failed with strmap index file " + path() +
			": Resource temporarily unavailable");
	EXPECT_EQ(read_file(path()), before);

	// with dot-locks the lock file is gone after the append
	close_map();
	// The map is closed before its index is freed. The reopened index has the earlier messages
	// from its files, but <b@x> was never written to the map, so the next sync starts after uid 1
	// and writes it in one block with <c@x>.
	mail_index_free(&index);
	index = mail_index_alloc(dir.path().c_str(), TEST_INDEX_PREFIX);
	ASSERT_EQ(mail_index_open(index, MAIL_INDEX_OPEN_FLAG_CREATE, FILE_LOCK_METHOD_DOTLOCK),
		  1);
	add_messages({ { { 0, "<c@x>" } } });
	open_map();
	ASSERT_EQ(sync(), 1);
	EXPECT_EQ(recs_text(), "1/0=1 2/0=2 3/0=3 ");
	EXPECT_EQ(read_file(path()), before +
		  block(entry(0, 0, { str_crc("<b@x>"), }, { 2 }) +
			entry(1, 0, { str_crc("<c@x>") }, { 3 })));
	EXPECT_NE(access((path() + ".lock").c_str(), F_OK), 0);
}

TEST_F(MailIndexStrmapTest, in_memory_index_keeps_the_map_in_memory)
{
	mail_index_free(&index);
	index = mail_index_alloc(NULL, TEST_INDEX_PREFIX);
	ASSERT_EQ(mail_index_open(index, MAIL_INDEX_OPEN_FLAG_CREATE, FILE_LOCK_METHOD_FCNTL), 1);
	add_messages({ { { 0, "<a@x>" } }, { { 0, "<a@x>" } } });
	open_map();
	ASSERT_EQ(sync(), 0);
	EXPECT_EQ(recs_text(), "1/0=1 2/0=1 ");
	// The second sync finds both messages covered although there is no file, so the records live
	// on in memory alone.
	ASSERT_EQ(sync(), 2);
	EXPECT_EQ(recs_text(), "1/0=1 2/0=1 ");
	EXPECT_NE(access(path().c_str(), F_OK), 0);
}

}
