// Reading the index file into a map: one table per format rule (base header, records,
// extension blocks, keyword headers), read versus memory-mapped files, version upgrades,
// copy on write between maps, and damaged files (truncated, overwritten) that never crash.
#include "mail-index-fixture.h"
#include "mail-index-view-private.h"
#include "ioloop.h"

#include <gtest/gtest.h>

#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Fixture for tests that build index bytes, damage them and open the result. Damage found while
// reading is logged through a "Corrupted" line and the repair that follows through a "Fixed" line,
// so many tests look for the pair. open_bytes() starts from a new index without a log; a test that
// calls it again has to free the previous index first.
class MailIndexMapTest : public ::testing::Test {
protected:
	temp_dir dir;
	index_log_capture log;
	struct mail_index *index = NULL;

	std::string path() const { return dir / "pelmora.index"; }
	std::string corrupted(const std::string &text) const
	{
		return "Corrupted index file " + path() + ": " + text;
	}
	std::string fixed(const std::string &text) const
	{
		return "Fixed index file " + path() + ": " + text;
	}
	bool file_exists() const
	{
		struct stat st;
		return stat(path().c_str(), &st) == 0;
	}
	// Opens the index over these bytes.
	void open_bytes(const std::string &bytes,
			enum mail_index_open_flags flags = (enum mail_index_open_flags)0)
	{
		// a fresh index each time: a log left by an earlier open would be replayed instead
		(void)unlink((dir / "pelmora.index.log").c_str());
		write_file(path(), bytes);
		// A fixed clock makes repaired values predictable: a missing uid_validity is filled in
		// with this time.
		ioloop_time = 1700000000;
		index = test_index_open(dir.path(), flags);
	}
	void TearDown() override
	{
		if (index != NULL)
			mail_index_free(&index);
	}
};

/* The base header */

struct unusable_case {
	const char *what;
	// Runs after the records were added, so that it has the last word on the header. The entries
	// capture nothing and so convert to plain function pointers.
	void (*damage)(index_file_builder &b);
	const char *message; // NULL: removed silently
};

// Values are chosen so that the check meant is the one that fails. The file has 120 + 2 * 8 = 136
// bytes. Record size 9 passes the minimum of 8 but isn't aligned, and 0x40000000 is aligned, so it
// is turned down for its size alone.
const unusable_case unusable_cases[] = {
	{ "major version", [](index_file_builder &b) { b.hdr.major_version = 6; }, NULL },
	{ "corrupted flag", [](index_file_builder &b) { b.hdr.flags |= MAIL_INDEX_HDR_FLAG_CORRUPTED; },
	  NULL },
	{ "compat flags", [](index_file_builder &b) { b.hdr.compat_flags = 2; },
	  "Rebuilding index file %s: CPU architecture changed" },
	{ "base header size", [](index_file_builder &b) { b.hdr.base_header_size = 100; },
	  "Corrupted index file %s: Corrupted header sizes (base 100, full 120)" },
	{ "header below base", [](index_file_builder &b) { b.hdr.header_size = 112; },
	  "Corrupted index file %s: Corrupted header sizes (base 120, full 112)" },
	{ "header size beyond file", [](index_file_builder &b) { b.hdr.header_size = 4000; },
	  "Corrupted index file %s: Corrupted header size (4000 > 136)" },
	{ "record size too small", [](index_file_builder &b) { b.hdr.record_size = 4; },
	  "Corrupted index file %s: record_size too small: 4 < 8" },
	{ "record size unaligned", [](index_file_builder &b) { b.hdr.record_size = 9; },
	  "Corrupted index file %s: record_size not aligned: 9" },
	{ "record size too large", [](index_file_builder &b) { b.hdr.record_size = 0x40000000; },
	  "Corrupted index file %s: record_size too large: 1073741824" },
};

TEST_F(MailIndexMapTest, UnusableHeadersRemoveTheFile)
{
	for (const auto &c : unusable_cases) {
		SCOPED_TRACE(c.what);
		index_file_builder b;
		b.add_record(1);
		b.add_record(2);
		c.damage(b);
		log.clear();
		open_bytes(b.bytes());
		EXPECT_FALSE(file_exists());
		// Opening still succeeds: with the file removed, the index goes on with an empty map.
		EXPECT_EQ(index->map->hdr.messages_count, 0u);
		if (c.message != NULL) {
			std::string msg = c.message;
			// The temporary path is known only at run time, so the table holds a placeholder for
			// it.
			msg.replace(msg.find("%s"), 2, path());
			EXPECT_TRUE(log.contains(msg)) << msg;
		} else {
			EXPECT_TRUE(log.lines().empty());
		}
		mail_index_free(&index);
	}
}

TEST_F(MailIndexMapTest, TooSmallFiles)
{
	index_file_builder b;
	std::string bytes = b.bytes();
	// The base header has 120 bytes, so 119 is the longest length that is still too small. A file
	// of length 0 exists and is reported like the others.
	for (size_t len : { (size_t)0, (size_t)1, (size_t)50, (size_t)119 }) {
		SCOPED_TRACE(len);
		log.clear();
		open_bytes(bytes.substr(0, len));
		EXPECT_TRUE(log.contains(corrupted("File too small")));
		EXPECT_FALSE(file_exists());
		mail_index_free(&index);
	}
}

struct repair_case {
	const char *what;
	void (*damage)(index_file_builder &b);
	std::vector<std::string> messages;
	// Called twice per row, for the header in memory and for the one read back from disk, so that
	// a repair made only in the map is noticed.
	void (*check)(const struct mail_index_header &hdr);
};

// All rows share two records, UID 1 seen and UID 2 unseen. The right values are therefore next_uid
// 3, one seen message, none deleted and 2 as the first unseen UID. In the last row next_uid 2
// equals the last UID, which is already too low.
const repair_case repair_cases[] = {
	{ "uid_validity 0 with next_uid 3", [](index_file_builder &b) { b.hdr.uid_validity = 0; },
	  { "uid_validity 0 -> 1700000000" },
	  [](const struct mail_index_header &h) { EXPECT_EQ(h.uid_validity, 1700000000u); } },
	{ "next_uid 0", [](index_file_builder &b) { b.hdr.next_uid = 0; },
	  { "next_uid 0 -> 3" },
	  [](const struct mail_index_header &h) { EXPECT_EQ(h.next_uid, 3u); } },
	{ "seen count", [](index_file_builder &b) { b.hdr.seen_messages_count = 5; },
	  { "seen_messages_count 5 -> 1" },
	  [](const struct mail_index_header &h) { EXPECT_EQ(h.seen_messages_count, 1u); } },
	{ "deleted count", [](index_file_builder &b) { b.hdr.deleted_messages_count = 3; },
	  { "deleted_messages_count 3 -> 0" },
	  [](const struct mail_index_header &h) { EXPECT_EQ(h.deleted_messages_count, 0u); } },
	{ "first_recent_uid 0", [](index_file_builder &b) { b.hdr.first_recent_uid = 0; },
	  { "first_recent_uid 0 -> 1" },
	  [](const struct mail_index_header &h) { EXPECT_EQ(h.first_recent_uid, 1u); } },
	{ "lowwater above next_uid", [](index_file_builder &b) { b.hdr.first_unseen_uid_lowwater = 9; },
	  { "first_unseen_uid_lowwater 9 -> 2" },
	  [](const struct mail_index_header &h) { EXPECT_EQ(h.first_unseen_uid_lowwater, 2u); } },
	{ "last uid not below next_uid", [](index_file_builder &b) { b.hdr.next_uid = 2; },
	  { "next_uid 2 -> 3" },
	  [](const struct mail_index_header &h) { EXPECT_EQ(h.next_uid, 3u); } },
};

TEST_F(MailIndexMapTest, DamagedHeadersAreRepairedAndWritten)
{
	for (const auto &c : repair_cases) {
		SCOPED_TRACE(c.what);
		index_file_builder b;
		b.add_record(1, MAIL_SEEN);
		b.add_record(2);
		c.damage(b);
		log.clear();
		open_bytes(b.bytes());
		EXPECT_TRUE(log.contains("fscking index file " + path()));
		for (const std::string &m : c.messages)
			EXPECT_TRUE(log.contains(fixed(m))) << m;
		// A wrong header value must not cost any records.
		ASSERT_EQ(index->map->hdr.messages_count, 2u);
		c.check(index->map->hdr);
		// the repaired header is on disk: a second reader sees no damage
		std::string disk = read_file(path());
		ASSERT_GE(disk.size(), sizeof(struct mail_index_header));
		struct mail_index_header on_disk;
		// Copied into a struct because the string's bytes need not be aligned for one.
		memcpy(&on_disk, disk.data(), sizeof(on_disk));
		c.check(on_disk);
		mail_index_free(&index);
	}
}

TEST_F(MailIndexMapTest, ValidZeroUidValidityWhileEmpty)
{
	index_file_builder b;
	// The same value is damage in the repair table, where the file has messages and next_uid 3; in
	// an empty index it is allowed and nothing may be logged.
	b.hdr.uid_validity = 0;
	open_bytes(b.bytes());
	EXPECT_TRUE(log.lines().empty());
	EXPECT_EQ(index->map->hdr.uid_validity, 0u);
}

/* Records */

TEST_F(MailIndexMapTest, MessagesCountBeyondTheFile)
{
	index_file_builder b;
	b.add_record(1);
	b.add_record(2);
	// Set after the records are added, as adding them counts them. The two that fit in the file
	// remain.
	b.hdr.messages_count = 3;
	open_bytes(b.bytes());
	EXPECT_TRUE(log.contains(corrupted("messages_count too large (3 > 2)")));
	EXPECT_TRUE(log.contains(fixed("messages_count 3 -> 2")));
	EXPECT_EQ(index->map->hdr.messages_count, 2u);
	EXPECT_EQ(index->map->rec_map->records_count, 2u);
}

TEST_F(MailIndexMapTest, RecordSizeProductsDoNotOverflow)
{
	// In 32 bits these products would wrap: 0x20000000 * 16 gives 0, and 2 * 0xfffffff8 gives
	// 0xfffffff0. The first would make a huge count seem to fit into a tiny file.
	struct {
		uint32_t messages_count, record_size;
	} cases[] = {
		{ 0x20000000, 16 },
		{ 2, 0xfffffff8 },
		{ 0xffffffff, 0x80000000 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.record_size);
		index_file_builder b;
		// The record is written with a real size of 16 before the header is changed, so the file
		// holds exactly one whole record.
		b.hdr.record_size = 16;
		b.add_record(1);
		b.hdr.record_size = c.record_size;
		b.hdr.messages_count = c.messages_count;
		log.clear();
		open_bytes(b.bytes());
		// Either outcome is accepted, the one real record or an emptied index, as long as the map
		// never claims more records than the file holds.
		EXPECT_LE(index->map->rec_map->records_count, 1u);
		EXPECT_LE(index->map->hdr.messages_count, index->map->rec_map->records_count);
		mail_index_free(&index);
	}
}

TEST_F(MailIndexMapTest, ReadUpToSixtyFourKMappedAbove)
{
	// 120 + 8177 * 8 = 65536 bytes exactly
	for (unsigned int count : { 8177u, 8178u }) {
		SCOPED_TRACE(count);
		index_file_builder b;
		for (uint32_t uid = 1; uid <= count; uid++)
			b.add_record(uid, uid % 2 == 0 ? MAIL_SEEN : 0);
		open_bytes(b.bytes());
		bool mapped = index->map->rec_map->mmap_base != NULL;
		// One more record makes 65544 bytes, just over the limit, and switches from reading to
		// mapping.
		EXPECT_EQ(mapped, count == 8178u);
		// A mapping depends on the file staying unchanged and so keeps a lock id; records read
		// into memory need none.
		EXPECT_EQ(index->map->rec_map->lock_id != 0, mapped);
		EXPECT_EQ(index->map->hdr.messages_count, count);
		EXPECT_EQ(MAIL_INDEX_REC_AT_SEQ(index->map, count)->uid, count);
		mail_index_free(&index);
	}
}

TEST_F(MailIndexMapTest, RecordUidOrderIsCheckedOnEveryRecord)
{
	// the last record is fine: only a walk over all records finds the others
	const std::vector<uint32_t> cases[] = { { 1, 3, 2, 9 }, { 1, 0, 0, 9 }, { 4, 4, 9 } };
	for (const std::vector<uint32_t> &uids : cases) {
		index_file_builder b;
		for (uint32_t uid : uids)
			b.add_record(uid);
		open_bytes(b.bytes());
		// Starting from 0 makes the strict comparison reject zero UIDs as well as repeated or
		// falling ones. From 1, 3, 2, 9 the walk should see 1, 3, 9.
		uint32_t prev = 0;
		for (uint32_t seq = 1; seq <= index->map->hdr.messages_count; seq++) {
			uint32_t uid = MAIL_INDEX_REC_AT_SEQ(index->map, seq)->uid;
			EXPECT_GT(uid, prev) << seq;
			prev = uid;
		}
		EXPECT_EQ(prev, 9u);
		mail_index_free(&index);
	}
}

TEST_F(MailIndexMapTest, MappedFileWithTooLargeCount)
{
	index_file_builder b;
	// 120 + 9000 * 8 = 72120 bytes, enough for the file to be mapped, so the count check is tried
	// on that path too.
	for (uint32_t uid = 1; uid <= 9000; uid++)
		b.add_record(uid);
	b.hdr.messages_count = 9100;
	open_bytes(b.bytes());
	EXPECT_TRUE(log.contains(corrupted("messages_count too large (9100 > 9000)")));
	EXPECT_EQ(index->map->hdr.messages_count, 9000u);
}

TEST_F(MailIndexMapTest, MmapDisabledReadsLargeFiles)
{
	index_file_builder b;
	for (uint32_t uid = 1; uid <= 9000; uid++)
		b.add_record(uid);
	open_bytes(b.bytes(), MAIL_INDEX_OPEN_FLAG_MMAP_DISABLE);
	// The same size would be mapped without the flag.
	EXPECT_EQ(index->map->rec_map->mmap_base, nullptr);
	EXPECT_EQ(index->map->hdr.messages_count, 9000u);
}

TEST_F(MailIndexMapTest, MinorVersionUpgrades)
{
	// the current version never stores \Recent in records either
	for (uint8_t minor : { (uint8_t)0, (uint8_t)1, (uint8_t)2 }) {
		SCOPED_TRACE((int)minor);
		index_file_builder b;
		b.add_record(1, MAIL_RECENT | MAIL_SEEN);
		b.add_record(2, MAIL_RECENT);
		b.hdr.minor_version = minor;
		// Version 0 files are given 0 here, and the upgrade has to arrive at 1, which agrees with
		// both records being recent.
		b.hdr.first_recent_uid = minor == 0 ? 0 : 1;
		b.hdr.unused_old_recent_messages_count = 2;
		open_bytes(b.bytes());
		EXPECT_EQ(index->map->hdr.minor_version, 2u);
		// Only the \Recent bit is taken away; other flags stay.
		EXPECT_EQ(MAIL_INDEX_REC_AT_SEQ(index->map, 1)->flags, MAIL_SEEN);
		EXPECT_EQ(MAIL_INDEX_REC_AT_SEQ(index->map, 2)->flags, 0);
		// Only the step up from version 0 asks for the file to be written anew; version 1 is
		// upgraded in the map alone.
		EXPECT_EQ(index->need_recreate, minor == 0);
		if (minor == 0) {
			EXPECT_EQ(index->map->hdr.first_recent_uid, 1u);
			EXPECT_EQ(index->map->hdr.unused_old_recent_messages_count, 0u);
		}
		mail_index_free(&index);
	}
}

/* Extension blocks */

TEST_F(MailIndexMapTest, ExtensionLayout)
{
	index_file_builder b;
	// 8 bytes for UID and flags, 4 for the extension's record data at offset 8, and 4 of padding.
	b.hdr.record_size = 16;
	b.add_ext("hdronly", "abcdefghij");
	b.add_ext("rec", std::string("\x01\x02\x03\x04", 4), 8, 4, 4, 77);
	b.add_record(1, 0, "WXYZ");
	open_bytes(b.bytes());
	EXPECT_TRUE(log.lines().empty());

	uint32_t ext_id, idx;
	ASSERT_TRUE(mail_index_ext_lookup(index, "rec", &ext_id));
	ASSERT_TRUE(mail_index_map_get_ext_idx(index->map, ext_id, &idx));
	const struct mail_index_ext *ext = array_idx(&index->map->extensions, idx);
	// The second block starts behind the base header and the first block: 16 bytes of fixed
	// fields, the 7-byte name padded to 8 and the 10 data bytes padded to 16, so 120 + 40 = 160.
	EXPECT_EQ(ext->ext_offset, 120u + 16 + 8 + 16);
	EXPECT_EQ(ext->hdr_offset, ext->ext_offset + mail_index_map_ext_hdr_offset(3));
	EXPECT_EQ(ext->reset_id, 77u);
	EXPECT_EQ(ext->record_offset, 8u);
	// Header data starts after the 16 fixed bytes and the name rounded up to a multiple of 8:
	// lengths 1 and 8 both give 24, and 9 gives 32.
	EXPECT_EQ(mail_index_map_ext_hdr_offset(0), 16u);
	EXPECT_EQ(mail_index_map_ext_hdr_offset(1), 24u);
	EXPECT_EQ(mail_index_map_ext_hdr_offset(8), 24u);
	EXPECT_EQ(mail_index_map_ext_hdr_offset(9), 32u);

	struct mail_index_view *view = mail_index_view_open(index);
	const void *data;
	size_t size;
	mail_index_get_header_ext(view, ext_id, &data, &size);
	// The size reported is the true 4 bytes, without the padding.
	EXPECT_EQ(std::string((const char *)data, size), std::string("\x01\x02\x03\x04", 4));
	bool expunged;
	mail_index_lookup_ext(view, 1, ext_id, &data, &expunged);
	ASSERT_NE(data, nullptr);
	EXPECT_EQ(std::string((const char *)data, 4), "WXYZ");
	ASSERT_TRUE(mail_index_ext_lookup(index, "hdronly", &ext_id));
	mail_index_lookup_ext(view, 1, ext_id, &data, &expunged);
	// An extension without record data gives NULL, so callers have to check the pointer before
	// reading through it.
	EXPECT_EQ(data, nullptr);
	mail_index_view_close(&view);
}

struct broken_ext_case {
	const char *name;
	uint32_t record_size;
	uint16_t rec_offset, rec_size, rec_align;
	std::string hdr_data;
	// NULL marks a valid extension, which must be kept without any message.
	const char *reason;
	// The name as the messages print it. A name with a control character is shown as empty.
	const char *shown_name;
};

// Each broken row fails one rule. "outside" ends at 12 + 8 = 20 in a 16-byte record, "overlap"
// starts inside the first 8 bytes, and offset 10 is no multiple of 4. Record size 12 fails for an
// alignment of 8 but suits an alignment of 4, so "recsize2" is the valid counterpart of "recsize".
const broken_ext_case broken_ext_cases[] = {
	{ "empty", 16, 0, 0, 0, "", "Invalid field values", "empty" },
	{ "noalign", 16, 8, 4, 0, "", "Invalid field values", "noalign" },
	{ "", 16, 0, 0, 0, "abcd", "Broken name", "" },
	{ "bad\x01name", 16, 0, 0, 0, "abcd", "Broken name", "" },
	{ "outside", 16, 12, 8, 4, "", "Record field points outside record size (12+8 > 16)",
	  "outside" },
	{ "overlap", 16, 4, 4, 4, "", "Record field overlaps uid and flags (offset 4)", "overlap" },
	{ "unaligned", 16, 10, 2, 4, "", "Record field alignment 4 not used", "unaligned" },
	{ "recsize", 12, 8, 4, 8, "", "Record size not aligned by 8 as required by extension",
	  "recsize" },
	{ "recsize2", 12, 8, 4, 4, "", NULL, "recsize2" },
};

TEST_F(MailIndexMapTest, BrokenExtensionsAreDropped)
{
	for (const auto &c : broken_ext_cases) {
		SCOPED_TRACE(c.name);
		index_file_builder b;
		b.hdr.record_size = c.record_size;
		b.add_ext(c.name, c.hdr_data, c.rec_offset, c.rec_size, c.rec_align);
		// A good block behind the broken one shows that the reader gets past the damage and that
		// dropping one block doesn't take the next with it.
		b.add_ext("after", "zz");
		b.add_record(1);
		log.clear();
		open_bytes(b.bytes());
		uint32_t ext_id;
		if (c.reason == NULL) {
			EXPECT_TRUE(log.lines().empty());
			EXPECT_TRUE(mail_index_ext_lookup(index, c.name, &ext_id));
			mail_index_free(&index);
			continue;
		}
		EXPECT_TRUE(log.contains(corrupted(std::string("Broken extension #0 (") + c.shown_name +
						   "): " + c.reason)));
		EXPECT_TRUE(log.contains(fixed(std::string("Dropped broken extension #0 (") +
					       c.shown_name + ")")));
		// the block is gone from the header area; the next one survives
		uint32_t idx;
		EXPECT_EQ(array_count(&index->map->extensions), 1u);
		ASSERT_TRUE(mail_index_ext_lookup(index, "after", &ext_id));
		ASSERT_TRUE(mail_index_map_get_ext_idx(index->map, ext_id, &idx));
		// With the broken block cut out, the good one has moved up to directly behind the base
		// header.
		EXPECT_EQ(array_idx(&index->map->extensions, idx)->ext_offset, 120u);
		EXPECT_EQ(index->map->hdr.messages_count, 1u);
		mail_index_free(&index);
	}
}

TEST_F(MailIndexMapTest, DuplicateAndOutsideExtensions)
{
	index_file_builder b;
	b.add_ext("twice", "aaaa");
	b.add_ext("twice", "bbbb");
	open_bytes(b.bytes());
	EXPECT_TRUE(log.contains(corrupted("Duplicate header extension twice")));
	EXPECT_TRUE(log.contains(fixed("Dropped duplicate extension twice")));
	uint32_t ext_id;
	ASSERT_TRUE(mail_index_ext_lookup(index, "twice", &ext_id));
	struct mail_index_view *view = mail_index_view_open(index);
	const void *data;
	size_t size;
	mail_index_get_header_ext(view, ext_id, &data, &size);
	// The first of two blocks with the same name wins.
	EXPECT_EQ(std::string((const char *)data, size), "aaaa");
	mail_index_view_close(&view);
	mail_index_free(&index);

	index_file_builder b2;
	b2.add_ext("first", "1234");
	b2.add_ext("long", "12345678");
	// the last block claims more header data than the area has
	std::string bytes = b2.bytes();
	uint32_t big = 200;
	// The first block takes 16 + 8 + 8 = 32 bytes, so the second starts at 120 + 24 + 8 = 152. Its
	// first four bytes are the size of its header data, raised here from 8 to 200.
	memcpy(&bytes[120 + 24 + 8], &big, sizeof(big));
	log.clear();
	open_bytes(bytes);
	EXPECT_TRUE(log.contains(corrupted("Header extension #1 (long) goes outside header")));
	EXPECT_TRUE(log.contains(fixed("Dropped extension #1 (long) with invalid header size")));
	// The header area now ends where the dropped block began.
	EXPECT_EQ(index->map->hdr.header_size, 120u + 32);
	EXPECT_TRUE(mail_index_ext_lookup(index, "first", &ext_id));
}

/* Keyword headers */

TEST_F(MailIndexMapTest, KeywordsParsedIntoTheIndexList)
{
	index_file_builder b;
	b.hdr.record_size = 12;
	b.add_ext("keywords", keywords_hdr_data({ "Junk", "$Label1", "work" }), 8, 1, 1);
	// Bits 0 and 2 stand for the first and third names. In the next record 0x0e sets bits 1, 2 and
	// 3, of which only two have a name.
	b.add_record(1, 0, std::string("\x05", 1));
	b.add_record(2, 0, std::string("\x0e", 1));
	unsigned int pre;
	struct mail_index *tmp = NULL;
	(void)tmp;
	open_bytes(b.bytes());
	EXPECT_TRUE(log.lines().empty());
	ASSERT_EQ(array_count(&index->map->keyword_idx_map), 3u);
	// Found in spite of the different case, so the lookup compares names without regard to it.
	EXPECT_TRUE(mail_index_keyword_lookup(index, "WORK", &pre));
	// keyword_idx_map translates the position in this file's header to the position in the list
	// shared by the whole index.
	EXPECT_EQ(*array_idx(&index->map->keyword_idx_map, 2), pre);

	struct mail_index_view *view = mail_index_view_open(index);
	ARRAY_TYPE(keyword_indexes) kw;
	array_create(&kw, default_pool, 4);
	mail_index_lookup_keywords(view, 1, &kw);
	ASSERT_EQ(array_count(&kw), 2u);
	// The lookup returns positions in the index-wide list, so the names are fetched from there and
	// not from the file's header.
	EXPECT_STREQ(*array_idx(mail_index_get_keywords(index), *array_idx(&kw, 0)), "Junk");
	EXPECT_STREQ(*array_idx(mail_index_get_keywords(index), *array_idx(&kw, 1)), "work");
	// bit 3 lies beyond the file's three keywords
	mail_index_lookup_keywords(view, 2, &kw);
	EXPECT_EQ(array_count(&kw), 2u);
	array_free(&kw);
	mail_index_view_close(&view);
}

struct keyword_case {
	const char *what;
	std::string hdr_data;
	const char *error;
	const char *fix;
};

// Builds a keyword header by hand, so that count, offsets and names can disagree, which the
// ordinary helper is not used for. Name offsets are counted from the start of the area that
// follows the entries.
std::string raw_keywords(uint32_t count, std::vector<uint32_t> offsets, const std::string &area)
{
	std::string data((const char *)&count, 4);
	for (uint32_t off : offsets) {
		struct mail_index_keyword_header_rec rec = { 0, off };
		data.append((const char *)&rec, sizeof(rec));
	}
	return data + area;
}

TEST_F(MailIndexMapTest, BrokenKeywordHeaders)
{
	// Explicit lengths keep the NUL bytes, at which a plain literal would end. Offset 9 lies
	// outside the 4-byte name area, "abcd" has no terminator, and offset 2 in the last row points
	// directly at a NUL, giving an empty name.
	const keyword_case cases[] = {
		{ "count", raw_keywords(5, { 0 }, std::string("a\0", 2)),
		  "keywords_count larger than header size", "Assuming keywords_count = 3" },
		{ "offset", raw_keywords(2, { 0, 9 }, std::string("a\0b\0", 4)),
		  "name_offset points outside allocated header", "Renamed 1 keywords to unknown-*" },
		{ "nul", raw_keywords(1, { 0 }, "abcd"),
		  "Keyword header doesn't end with NUL", "Renamed 1 keywords to unknown-*" },
		{ "empty", raw_keywords(2, { 0, 2 }, std::string("a\0\0\0", 4)),
		  "Empty keyword name in header", "Renamed 1 keywords to unknown-*" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		index_file_builder b;
		b.hdr.record_size = 12;
		b.add_ext("keywords", c.hdr_data, 8, 1, 1);
		// Bit 2 refers to a third keyword, which headers with one or two names don't have, so the
		// repair also meets a record that points past the names.
		b.add_record(1, 0, std::string("\x04", 1));
		log.clear();
		open_bytes(b.bytes());
		// The first message comes from reading the header, the second from the repair that this
		// sets off.
		EXPECT_TRUE(log.contains(corrupted(c.error))) << c.error;
		EXPECT_TRUE(log.contains(fixed(c.fix))) << c.fix;
		// the repaired header parses, and every record keyword has a name
		EXPECT_GE(array_count(&index->map->keyword_idx_map), 1u);
		mail_index_free(&index);
	}
}

TEST_F(MailIndexMapTest, KeywordCountChangesBetweenReadings)
{
	index_file_builder b;
	b.hdr.record_size = 12;
	b.add_ext("keywords", keywords_hdr_data({ "a", "b", "c" }), 8, 1, 1);
	b.add_record(1);
	open_bytes(b.bytes());
	uint32_t ext_id, idx;
	ASSERT_TRUE(mail_index_ext_lookup(index, "keywords", &ext_id));
	ASSERT_TRUE(mail_index_map_get_ext_idx(index->map, ext_id, &idx));
	unsigned int hdr_offset = array_idx(&index->map->extensions, idx)->hdr_offset;
	struct mail_index_map *map = index->map;
	// The edits below go into this buffer; they reach the parser only if the map reads its header
	// from there.
	ASSERT_EQ(map->hdr_base, map->hdr_copy_buf->data);

	// the same count: nothing to do; a shrunk count is corrupted
	EXPECT_EQ(mail_index_map_parse_keywords(map), 0);
	uint32_t count = 2;
	// The count is the first field of the keyword header, so writing at hdr_offset replaces just
	// that. Two names against three already mapped gives the error.
	buffer_write(map->hdr_copy_buf, hdr_offset, &count, sizeof(count));
	EXPECT_EQ(mail_index_map_parse_keywords(map), -1);
	EXPECT_TRUE(log.contains(corrupted("Keywords removed unexpectedly")));

	// a grown count adds only the new names
	array_delete(&map->keyword_idx_map, 1, 2);
	count = 3;
	buffer_write(map->hdr_copy_buf, hdr_offset, &count, sizeof(count));
	unsigned int before = array_count(mail_index_get_keywords(index));
	EXPECT_EQ(mail_index_map_parse_keywords(map), 0);
	EXPECT_EQ(array_count(&map->keyword_idx_map), 3u);
	// "b" and "c" are still in the index-wide list from the first parse, so they are found there
	// again and not added twice.
	EXPECT_EQ(array_count(mail_index_get_keywords(index)), before);
}

/* Copy on write */

TEST_F(MailIndexMapTest, CloneSharesRecordsUntilPrivate)
{
	index_file_builder b;
	b.add_record(1, MAIL_SEEN);
	b.add_record(5);
	open_bytes(b.bytes());

	// Cloning copies the header but shares the record map, so header changes are separate at once
	// while a change to a record would show in both maps.
	struct mail_index_map *clone = mail_index_map_clone(index->map);
	EXPECT_EQ(clone->rec_map, index->map->rec_map);
	clone->hdr.next_uid = 99;
	EXPECT_EQ(index->map->hdr.next_uid, 6u);

	// Has to come before any write to the clone's records; it gives the clone a record map of its
	// own.
	mail_index_record_map_move_to_private(clone);
	EXPECT_NE(clone->rec_map, index->map->rec_map);
	MAIL_INDEX_REC_AT_SEQ(clone, 1)->flags = 0;
	EXPECT_EQ(MAIL_INDEX_REC_AT_SEQ(index->map, 1)->flags, MAIL_SEEN);

	// a shorter count cuts the private records
	clone->hdr.messages_count = 1;
	mail_index_record_map_move_to_private(clone);
	EXPECT_EQ(clone->rec_map->records_count, 1u);
	// Recomputed from the records that are left: 5 went with the second one.
	EXPECT_EQ(clone->rec_map->last_appended_uid, 1u);
	// Releases only the clone's private records; the index map keeps both of its own.
	mail_index_unmap(&clone);
	EXPECT_EQ(index->map->rec_map->records_count, 2u);
}

TEST_F(MailIndexMapTest, MappedMapMovesToMemory)
{
	index_file_builder b;
	for (uint32_t uid = 1; uid <= 9000; uid++)
		b.add_record(uid);
	open_bytes(b.bytes());
	// opened again with its log: the mapping keeps the shared lock
	mail_index_close(index);
	ASSERT_EQ(mail_index_open(index, (enum mail_index_open_flags)0, FILE_LOCK_METHOD_FCNTL), 1);
	struct mail_index_map *map = index->map;
	ASSERT_NE(map->rec_map->mmap_base, nullptr);
	EXPECT_EQ(index->shared_lock_count, 1u);
	// Copies header and records out of the mapping. After that nothing depends on the file, so the
	// shared lock is released as well.
	mail_index_map_move_to_memory(map);
	EXPECT_EQ(map->rec_map->mmap_base, nullptr);
	EXPECT_EQ(index->shared_lock_count, 0u);
	EXPECT_EQ(map->hdr_base, map->hdr_copy_buf->data);
	EXPECT_EQ(MAIL_INDEX_REC_AT_SEQ(map, 9000)->uid, 9000u);
}

/* Damage */

std::string damage_fixture_bytes()
{
	index_file_builder b;
	// 8 bytes for UID and flags, the keyword byte at 8, three unused bytes and the 4 data bytes at
	// 12.
	b.hdr.record_size = 16;
	b.add_ext("keywords", keywords_hdr_data({ "a", "bb", "ccc" }), 8, 1, 1);
	b.add_ext("data", "0123456789abcdef", 12, 4, 4);
	// Odd UIDs from 1 to 39 give 20 records with gaps between them, and the low five bits of the
	// UID vary the flags.
	for (uint32_t uid = 1; uid <= 40; uid += 2)
		b.add_record(uid, (uint8_t)(uid & 0x1f), std::string("\x07\0\0\0WXYZ", 8));
	return b.bytes();
}

// Opens whatever is there and reads every message through a view.
void open_and_read_all(const std::string &dir)
{
	struct mail_index *index = mail_index_alloc(dir.c_str(), TEST_INDEX_PREFIX);
	int ret = mail_index_open(index, MAIL_INDEX_OPEN_FLAG_CREATE, FILE_LOCK_METHOD_FCNTL);
	// An error is acceptable for damaged files, but 0 is not when the index may be created.
	EXPECT_NE(ret, 0);
	if (ret > 0) {
		struct mail_index_view *view = mail_index_view_open(index);
		ARRAY_TYPE(keyword_indexes) kw;
		array_create(&kw, default_pool, 4);
		uint32_t count = mail_index_view_get_messages_count(view);
		// No values are compared, as they depend on the damage. What counts is that reading each
		// message, its keywords and its extension data doesn't crash.
		for (uint32_t seq = 1; seq <= count; seq++) {
			const void *data;
			bool expunged;
			(void)mail_index_lookup(view, seq);
			mail_index_lookup_keywords(view, seq, &kw);
			// Runs over all extensions known to the index, including ones that a repair may have
			// dropped from the map.
			for (uint32_t ext_id = 0; ext_id < array_count(&index->extensions); ext_id++)
				mail_index_lookup_ext(view, seq, ext_id, &data, &expunged);
		}
		uint32_t seq1, seq2;
		(void)mail_index_lookup_seq_range(view, 1, (uint32_t)-1, &seq1, &seq2);
		array_free(&kw);
		mail_index_view_close(&view);
	}
	mail_index_free(&index);
}

TEST_F(MailIndexMapTest, TruncatedAtEveryLengthClass)
{
	std::string bytes = damage_fixture_bytes();
	struct mail_index_header hdr;
	memcpy(&hdr, bytes.data(), sizeof(hdr));
	// Lengths on both sides of the places where reading changes: the 120-byte base header, the end
	// of the header area, the middle of the sixth record and the last byte of the file.
	std::vector<size_t> lengths = { 0, 1, 7, 8, 119, 120, 121, 128, hdr.header_size - 1,
					hdr.header_size, hdr.header_size + 1,
					hdr.header_size + hdr.record_size * 5 + 3,
					bytes.size() - 1 };
	for (size_t len : lengths) {
		SCOPED_TRACE(len);
		// Opening may repair the file and leave a log, which would then supply the next length
		// with state that isn't in its bytes.
		for (const char *f : { "pelmora.index", "pelmora.index.log" })
			(void)unlink((dir / f).c_str());
		write_file(path(), bytes.substr(0, len));
		open_and_read_all(dir.path());
	}
}

TEST_F(MailIndexMapTest, TruncatedLogAtEveryLengthClass)
{
	// an index file and a log holding one committed transaction after it
	write_file(path(), damage_fixture_bytes());
	// Opening creates the log that the transaction below is appended to.
	index = test_index_open(dir.path());
	struct mail_index_view *view = mail_index_view_open(index);
	struct mail_index_transaction *t =
		mail_index_transaction_begin(view, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	uint32_t seq;
	mail_index_append(t, 50, &seq);
	mail_index_append(t, 51, &seq);
	mail_index_update_flags(t, 2, MODIFY_ADD, MAIL_DELETED);
	mail_index_expunge(t, 3);
	uint32_t log_seq;
	uoff_t log_offset;
	ASSERT_EQ(mail_index_transaction_commit(&t, &log_seq, &log_offset), 0);
	mail_index_view_close(&view);
	mail_index_free(&index);

	// Both files are saved once the index is closed and written back for every length, because an
	// earlier round may have repaired or replaced them.
	std::string index_bytes = read_file(path());
	std::string log_bytes = read_file(dir / "pelmora.index.log");
	// Makes sure that the fixed lengths up to 48 really do cut the log short.
	ASSERT_GT(log_bytes.size(), 64u);
	for (size_t len : { (size_t)0, (size_t)1, (size_t)8, (size_t)39, (size_t)40, (size_t)41,
			    (size_t)44, (size_t)48, log_bytes.size() / 2, log_bytes.size() - 4,
			    log_bytes.size() - 1 }) {
		SCOPED_TRACE(len);
		write_file(path(), index_bytes);
		write_file(dir / "pelmora.index.log", log_bytes.substr(0, len));
		open_and_read_all(dir.path());
	}
	// the whole log still gives the committed state
	write_file(path(), index_bytes);
	write_file(dir / "pelmora.index.log", log_bytes);
	index = test_index_open(dir.path());
	// 20 records, plus two appended, less one expunged, make 21; the last UID 51 puts next_uid at
	// 52.
	EXPECT_EQ(index->map->hdr.messages_count, 21u);
	EXPECT_EQ(index->map->hdr.next_uid, 52u);
}

TEST_F(MailIndexMapTest, RandomBytesOverTheHeaders)
{
	std::string bytes = damage_fixture_bytes();
	struct mail_index_header hdr;
	memcpy(&hdr, bytes.data(), sizeof(hdr));
	// The fixed seed gives the same damage on each run. The generator carries on from round to
	// round, so a failing round is reached again only by running those before it.
	std::mt19937 rng(15);
	for (unsigned int round = 0; round < 300; round++) {
		SCOPED_TRACE(round);
		std::string damaged = bytes;
		unsigned int n = 1 + rng() % 6;
		for (unsigned int i = 0; i < n; i++) {
			// Only the header area is hit, including the extension and keyword blocks; the records
			// keep their bytes.
			size_t pos = rng() % hdr.header_size;
			damaged[pos] = (char)(rng() & 0xff);
		}
		// keep the version byte now and then, so that the deeper checks are reached
		if (round % 2 == 0)
			damaged[0] = MAIL_INDEX_MAJOR_VERSION;
		for (const char *f : { "pelmora.index", "pelmora.index.log" })
			(void)unlink((dir / f).c_str());
		write_file(path(), damaged);
		open_and_read_all(dir.path());
	}
}

}
