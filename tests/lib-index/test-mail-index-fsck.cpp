// Repairing a damaged map: records with bad UIDs, keyword names, header counters and low-water
// marks, the log position against the log head, and the repaired file written whole.
#include "mail-index-fixture.h"
#include "mail-transaction-log-private.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Fixture for tests that damage an index either in the file bytes before it is opened or in the
// mapped header and records afterwards, and then compare the repaired map with values worked out
// by hand. The index pointer is shared with TearDown(), so a test that frees the index itself
// relies on mail_index_free() leaving the pointer NULL.
class MailIndexFsckTest : public ::testing::Test {
protected:
	temp_dir dir;
	index_log_capture log;
	struct mail_index *index = NULL;

	std::string fixed(const std::string &text) const
	{
		return "Fixed index file " + (dir / "pelmora.index") + ": " + text;
	}
	// Counts lines equal to the whole text, so a report that appears twice is noticed; asking only
	// whether the log contains it would not show that.
	unsigned int times_logged(const std::string &text) const
	{
		unsigned int n = 0;
		for (const std::string &line : log.lines())
			n += line == text;
		return n;
	}
	void open_builder(const index_file_builder &b)
	{
		write_file(dir / "pelmora.index", b.bytes());
		index = test_index_open(dir.path());
		// Drops what opening logged, so that later checks see only the messages of the test's own
		// repair.
		log.clear();
	}
	// Writes straight into the mapped records, past the checks made on opening. There must be at
	// least as many records in the map as there are UIDs given.
	void set_uids(const std::vector<uint32_t> &uids)
	{
		for (size_t i = 0; i < uids.size(); i++)
			MAIL_INDEX_MAP_IDX(index->map, i)->uid = uids[i];
	}
	void TearDown() override
	{
		if (index != NULL)
			mail_index_free(&index);
	}
};

TEST_F(MailIndexFsckTest, RecordUidTable)
{
	// A record survives if its UID is above the last one kept. In 4, 4, 2, 9 the second 4 and the
	// 2 both fail against 4, and 9 passes. In 0, 2, 1, 3 the zero goes first, then 1 fails against
	// 2, which gives both reports.
	struct {
		std::vector<uint32_t> uids;
		std::vector<uint32_t> kept;
		std::vector<const char *> reports;
	} cases[] = {
		{ { 1, 3, 2 }, { 1, 3 }, { "Record UIDs unordered" } },
		{ { 1, 0, 0, 5 }, { 1, 5 }, { "Record UIDs have zeroes" } },
		{ { 4, 4, 2, 9 }, { 4, 9 }, { "Record UIDs unordered" } },
		{ { 0, 2, 1, 3 }, { 2, 3 }, { "Record UIDs have zeroes", "Record UIDs unordered" } },
	};
	for (const auto &c : cases) {
		// The file itself is built with the good UIDs 1, 2, 3 and so on, because opening a file
		// with bad ones would already repair it. The damage follows in set_uids().
		index_file_builder b;
		for (uint32_t i = 1; i <= c.uids.size(); i++)
			b.add_record(i, i == 1 ? MAIL_SEEN : 0);
		b.hdr.next_uid = 20;
		open_builder(b);
		set_uids(c.uids);
		unsigned int inconsistency_id = index->inconsistency_id;

		ASSERT_EQ(mail_index_fsck(index), 0);
		EXPECT_TRUE(log.contains("fscking index file " + (dir / "pelmora.index")));
		ASSERT_EQ(index->map->hdr.messages_count, c.kept.size());
		for (size_t i = 0; i < c.kept.size(); i++)
			EXPECT_EQ(MAIL_INDEX_MAP_IDX(index->map, i)->uid, c.kept[i]);
		// One report per kind of damage, not per record: 1, 0, 0, 5 loses two records but logs the
		// zeroes once.
		for (const char *r : c.reports)
			EXPECT_EQ(times_logged(fixed(r)), 1u) << r;
		// One repair raises the id by one, even in the row where two kinds of damage are found.
		EXPECT_EQ(index->inconsistency_id, inconsistency_id + 1);
		EXPECT_TRUE(log.contains(fixed("messages_count " + std::to_string(c.uids.size()) +
					       " -> " + std::to_string(c.kept.size()))));
		// The next row writes another index file under the same name, so neither the open index
		// nor its log may carry over.
		mail_index_free(&index);
		(void)unlink((dir / "pelmora.index.log").c_str());
	}
}

TEST_F(MailIndexFsckTest, HeaderValuesFromTheRecords)
{
	// UIDs 3 and 9 are seen, 6 and 9 deleted. That gives two of each, 6 as both the first unseen
	// and the first deleted UID, and 9 + 1 = 10 as next_uid.
	index_file_builder b;
	b.add_record(3, MAIL_SEEN);
	b.add_record(6, MAIL_DELETED);
	b.add_record(9, MAIL_SEEN | MAIL_DELETED);
	open_builder(b);
	struct mail_index_header *damaged = &index->map->hdr;
	damaged->next_uid = 5;
	damaged->seen_messages_count = 0;
	damaged->deleted_messages_count = 1;
	// 30 lies above next_uid and is brought down to the repaired value 10, not to the damaged 5,
	// so next_uid has to be settled first.
	damaged->first_recent_uid = 30;
	damaged->first_unseen_uid_lowwater = 1;
	// A mark of 8 would hide the deleted message 6, so it is lowered and reported. The unseen mark
	// of 1 is merely lower than it needs to be.
	damaged->first_deleted_uid_lowwater = 8;
	ASSERT_EQ(mail_index_fsck(index), 0);
	const struct mail_index_header *hdr = &index->map->hdr;
	EXPECT_EQ(hdr->next_uid, 10u);
	EXPECT_EQ(hdr->seen_messages_count, 2u);
	EXPECT_EQ(hdr->deleted_messages_count, 2u);
	EXPECT_EQ(hdr->first_unseen_uid_lowwater, 6u);
	EXPECT_EQ(hdr->first_deleted_uid_lowwater, 6u);
	EXPECT_EQ(hdr->first_recent_uid, 10u);
	EXPECT_TRUE(log.contains(fixed("next_uid 5 -> 10")));
	EXPECT_TRUE(log.contains(fixed("seen_messages_count 0 -> 2")));
	EXPECT_TRUE(log.contains(fixed("deleted_messages_count 1 -> 2")));
	EXPECT_TRUE(log.contains(fixed("first_deleted_uid_lowwater 8 -> 6")));
	EXPECT_TRUE(log.contains(fixed("first_recent_uid 30 -> 10")));
	// raised low-water marks are not reported
	for (const std::string &line : log.lines())
		EXPECT_EQ(line.find("first_unseen_uid_lowwater"), std::string::npos) << line;

	// the repair is on disk, written whole
	mail_index_free(&index);
	index = test_index_open(dir.path());
	EXPECT_EQ(index->map->hdr.next_uid, 10u);
	EXPECT_EQ(index->map->hdr.seen_messages_count, 2u);
}

TEST_F(MailIndexFsckTest, RepairedFileKeepsTheIndexId)
{
	index_file_builder b;
	b.add_record(1);
	open_builder(b);
	uint32_t indexid = index->indexid;
	// a damaged log record may have written over the id
	index->map->hdr.indexid = indexid + 1;
	ASSERT_EQ(mail_index_fsck(index), 0);
	// The id remembered in the index struct wins over the one in the mapped header.
	EXPECT_EQ(index->map->hdr.indexid, indexid);
	mail_index_free(&index);
	// A newly opened index has to take its id from disk, which shows that the repaired file was
	// written with the old id.
	index = test_index_open(dir.path());
	EXPECT_EQ(index->indexid, indexid);
}

TEST_F(MailIndexFsckTest, LogPositionFollowsTheHead)
{
	index_file_builder b;
	b.add_record(1);
	open_builder(b);
	uint32_t head_seq;
	uoff_t head_offset;
	// Read once for all rows: they change only the mapped header, so the log head stays where it
	// is.
	mail_transaction_log_get_head(index->log, &head_seq, &head_offset);

	// With an older log sequence the offsets belong to another log, so both restart at 40. With
	// the current sequence, offsets that don't fit are set to the log head; in the last row the
	// head offset is right and only the tail, 4 bytes past it, is reported.
	struct {
		uint32_t seq, head, tail;
		uint32_t want_head, want_tail;
		std::vector<std::string> reports;
	} cases[] = {
		{ head_seq - 1, 500, 300, 40, 40,
		  { "log_file_seq " + std::to_string(head_seq - 1) + " -> " + std::to_string(head_seq) } },
		{ head_seq, 9000, 100, (uint32_t)head_offset, (uint32_t)head_offset,
		  { "log_file_head_offset 9000 -> " + std::to_string(head_offset),
		    "log_file_tail_offset 100 -> " + std::to_string(head_offset) } },
		{ head_seq, (uint32_t)head_offset, (uint32_t)head_offset + 4, (uint32_t)head_offset,
		  (uint32_t)head_offset,
		  { "log_file_tail_offset " + std::to_string(head_offset + 4) + " -> " +
		    std::to_string(head_offset) } },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.seq);
		index->map->hdr.log_file_seq = c.seq;
		index->map->hdr.log_file_head_offset = c.head;
		index->map->hdr.log_file_tail_offset = c.tail;
		log.clear();
		ASSERT_EQ(mail_index_fsck(index), 0);
		EXPECT_EQ(index->map->hdr.log_file_seq, head_seq);
		EXPECT_EQ(index->map->hdr.log_file_head_offset, c.want_head);
		EXPECT_EQ(index->map->hdr.log_file_tail_offset, c.want_tail);
		for (const std::string &r : c.reports)
			EXPECT_TRUE(log.contains(fixed(r))) << r;
		EXPECT_EQ(index->fsck_log_head_file_seq, head_seq);
		EXPECT_EQ(index->fsck_log_head_file_offset, head_offset);
		// mail_index_fsck() takes the log lock for itself and must give it back, unlike the locked
		// variant, which leaves it with the caller.
		EXPECT_FALSE(index->log_locked);
	}
}

TEST_F(MailIndexFsckTest, DuplicateKeywordIsRenamedAndTheBlockGrows)
{
	index_file_builder b;
	// The first 8 bytes of a record hold UID and flags; the other 4 make room for the one-byte
	// keyword field at offset 8.
	b.hdr.record_size = 12;
	b.add_ext("keywords", keywords_hdr_data({ "a", "a" }), 8, 1, 1);
	b.add_ext("after", "tail-data");
	b.add_record(1, 0, std::string("\x03", 1));
	open_builder(b);
	unsigned int inconsistency_id = index->inconsistency_id;
	// The keyword header is a 4-byte count, two 8-byte entries and the names: 20 + 4 = 24 bytes
	// before the repair, 20 + 12 = 32 after it.
	uint32_t old_header_size = index->map->hdr.header_size;

	ASSERT_EQ(mail_index_fsck(index), 0);
	EXPECT_TRUE(log.contains(fixed("Renamed 1 keywords to unknown-*")));
	EXPECT_EQ(index->inconsistency_id, inconsistency_id + 1);
	// "a\0unknown-0\0" no longer fits the 24-byte header data
	EXPECT_EQ(index->map->hdr.header_size, old_header_size + 8);
	ASSERT_EQ(array_count(&index->map->keyword_idx_map), 2u);
	unsigned int idx;
	ASSERT_TRUE(mail_index_keyword_lookup(index, "unknown-0", &idx));
	EXPECT_EQ(*array_idx(&index->map->keyword_idx_map, 1), idx);

	uint32_t ext_id;
	// This block lies behind the keyword block and has to move along when that one grows; reading
	// its data back shows that nothing was overwritten.
	ASSERT_TRUE(mail_index_ext_lookup(index, "after", &ext_id));
	struct mail_index_view *view = mail_index_view_open(index);
	const void *data;
	size_t size;
	mail_index_get_header_ext(view, ext_id, &data, &size);
	EXPECT_EQ(std::string((const char *)data, size), "tail-data");
	ARRAY_TYPE(keyword_indexes) kw;
	array_create(&kw, default_pool, 2);
	mail_index_lookup_keywords(view, 1, &kw);
	// The record byte 0x03 sets bits 0 and 1. The bits stay as they are, and with the second name
	// changed they stand for two different keywords.
	EXPECT_EQ(array_count(&kw), 2u);
	array_free(&kw);
	mail_index_view_close(&view);
}

TEST_F(MailIndexFsckTest, UnknownNamesSkipTakenOnes)
{
	index_file_builder b;
	b.hdr.record_size = 12;
	// the third name is broken; "unknown-0" is taken already
	std::string data = keywords_hdr_data({ "unknown-0", "ok", std::string("x\x01y") });
	b.add_ext("keywords", data, 8, 1, 1);
	b.add_record(1);
	open_builder(b);
	// Opening lets the control character in the name pass; the rename has to come from this call,
	// since open_builder() emptied the log.
	ASSERT_EQ(mail_index_fsck(index), 0);
	EXPECT_TRUE(log.contains(fixed("Renamed 1 keywords to unknown-*")));
	unsigned int idx;
	EXPECT_TRUE(mail_index_keyword_lookup(index, "unknown-1", &idx));
}

TEST_F(MailIndexFsckTest, LockedVariantNeedsTheLogLock)
{
	index_file_builder b;
	b.add_record(1);
	open_builder(b);
	// The death test runs the call in a child process, so the abort leaves this process's index
	// usable for the rest of the test.
	EXPECT_DEATH(mail_index_fsck_locked(index), "log_locked");
	uint32_t seq;
	uoff_t offset;
	ASSERT_EQ(mail_transaction_log_sync_lock(index->log, &seq, &offset), 0);
	EXPECT_TRUE(index->log_locked);
	mail_index_fsck_locked(index);
	EXPECT_TRUE(index->log_locked);
	mail_transaction_log_sync_unlock(index->log);
}

// next_uid stays below (uint32_t)-1, which drivers keep for "no UID yet": a file with a
// higher next_uid, or a record at the top, is repaired from the records below it.
TEST_F(MailIndexFsckTest, NextUidAndUidsPastTheHighestUid)
{
	// The highest UID a record may have is 0xfffffffd, since next_uid is then 0xfffffffe. A record
	// with 0xfffffffe would need the reserved value as next_uid and is dropped, leaving UID 1 and
	// next_uid 2.
	const struct {
		std::vector<uint32_t> uids;
		uint32_t next_uid;
		uint32_t want_count, want_next_uid;
	} cases[] = {
		{ { 1, 2 }, 0xffffffff, 2, 3 },
		{ { 1, 0xfffffffe }, 0xffffffff, 1, 2 },
		{ { 1, 0xfffffffd }, 0xffffffff, 2, 0xfffffffe },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.uids.back());
		index_file_builder b;
		for (uint32_t uid : c.uids)
			b.add_record(uid);
		b.hdr.next_uid = c.next_uid;
		// Not done through open_builder(): the repair happens during opening, and that helper
		// would clear the messages checked below.
		write_file(dir / "pelmora.index", b.bytes());
		log.clear();
		index = test_index_open(dir.path());
		EXPECT_EQ(index->map->hdr.messages_count, c.want_count);
		EXPECT_EQ(index->map->hdr.next_uid, c.want_next_uid);
		EXPECT_TRUE(log.contains(fixed("next_uid " + std::to_string(c.next_uid) + " -> " +
					       std::to_string(c.want_next_uid))));
		mail_index_free(&index);
		(void)unlink((dir / "pelmora.index.log").c_str());
	}
}

TEST_F(MailIndexFsckTest, DroppedRecordsLeaveTheirUidsToTheDriver)
{
	// a torn file: the header counts five messages, the file holds three
	index_file_builder b;
	for (uint32_t uid = 1; uid <= 5; uid++)
		b.add_record(uid);
	b.hdr.next_uid = 9;
	b.hdr.sync_size = 4000;
	b.hdr.sync_stamp = 1700000000;
	std::string bytes = b.bytes();
	// Cuts off the last two records, UIDs 4 and 5, while the header still counts five and has
	// next_uid 9.
	bytes.resize(bytes.size() - 2 * b.hdr.record_size);
	write_file(dir / "pelmora.index", bytes);
	index = test_index_open(dir.path());

	const struct mail_index_header *hdr = &index->map->hdr;
	ASSERT_EQ(hdr->messages_count, 3u);
	// the driver appends UIDs 4 and 5 again from its files, read whole once more
	EXPECT_EQ(hdr->next_uid, 4u);
	EXPECT_EQ(hdr->sync_size, 0u);
	EXPECT_EQ(hdr->sync_stamp, 0u);
	EXPECT_TRUE(log.contains(fixed("next_uid 9 -> 4")));
	uint32_t seq;
	struct mail_index_view *view = mail_index_view_open(index);
	struct mail_index_transaction *t =
		mail_index_transaction_begin(view, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	// UID 4 can be appended because next_uid fell back to 3 + 1; had it stayed at 9, UIDs 4 and 5
	// would lie below it.
	mail_index_append(t, 4, &seq);
	mail_index_append(t, 5, &seq);
	ASSERT_EQ(mail_index_transaction_commit(&t, NULL, NULL), 0);
	mail_index_view_close(&view);
	EXPECT_EQ(index->map->hdr.messages_count, 5u);
}

} // namespace
