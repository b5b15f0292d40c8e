// Index synchronisation and log replay: the changes handed to a driver and their order, EXTERNAL
// commits, recent and dirty flags, keyword and extension records applied to maps, a log applied
// by two index objects giving one map, the index file written at its thresholds, rotation, and
// damaged records that repair.
#include "ioloop.h"
#include "mail-index-sync-fixture.h"
#include "mail-transaction-log-private.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using MailIndexSyncTest = index_sync_test;

TEST_F(MailIndexSyncTest, driver_gets_changes_in_uid_order_with_appends_last)
{
	append(index, 6);
	// messages 3..5 are UIDs 3..5; an expunge request for 3 and flags on 3..5
	user_change([](struct mail_index_transaction *t) {
		mail_index_update_flags_range(t, 3, 5, MODIFY_ADD, MAIL_SEEN);
		mail_index_expunge(t, 3);
		mail_index_update_flags(t, 1, MODIFY_REMOVE, MAIL_FLAGGED);
	});
	append(index, 2, 0, false);

	std::vector<struct mail_index_sync_rec> recs = sync_all();
	struct expected { enum mail_index_sync_type type; uint32_t uid1, uid2; uint8_t add, rem; };
	const expected want[] = {
		{ MAIL_INDEX_SYNC_TYPE_FLAGS, 1, 1, 0, MAIL_FLAGGED },
		{ MAIL_INDEX_SYNC_TYPE_EXPUNGE, 3, 3, 0, 0 },
		{ MAIL_INDEX_SYNC_TYPE_FLAGS, 3, 5, MAIL_SEEN, 0 },
		{ MAIL_INDEX_SYNC_TYPE_APPEND, 7, 8, 0, 0 },
	};
	ASSERT_EQ(recs.size(), std::size(want));
	for (size_t i = 0; i < recs.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(recs[i].type, want[i].type);
		EXPECT_EQ(recs[i].uid1, want[i].uid1);
		EXPECT_EQ(recs[i].uid2, want[i].uid2);
		EXPECT_EQ(recs[i].add_flags, want[i].add);
		EXPECT_EQ(recs[i].remove_flags, want[i].rem);
	}
	// the flags were applied at once, the expunge waits for the driver
	EXPECT_EQ(index->map->hdr.messages_count, 8u);
	EXPECT_EQ(index->map->hdr.seen_messages_count, 3u);

	// handed out once: the next sync has nothing but what the driver did not confirm
	EXPECT_TRUE(sync_all().empty());
	EXPECT_FALSE(mail_index_sync_have_any(index, (enum mail_index_sync_flags)0));
}

TEST_F(MailIndexSyncTest, external_expunge_by_driver_removes_messages)
{
	append(index, 4, MAIL_SEEN);
	user_change([](struct mail_index_transaction *t) { mail_index_expunge(t, 2); });
	EXPECT_TRUE(mail_index_sync_have_any(index, (enum mail_index_sync_flags)0));

	struct mail_index_sync_ctx *ctx;
	struct mail_index_view *view;
	struct mail_index_transaction *trans;
	ASSERT_EQ(mail_index_sync_begin(index, &ctx, &view, &trans,
					(enum mail_index_sync_flags)0), 1);
	struct mail_index_sync_rec rec;
	ASSERT_TRUE(mail_index_sync_next(ctx, &rec));
	ASSERT_EQ(rec.type, MAIL_INDEX_SYNC_TYPE_EXPUNGE);
	uint32_t seq1, seq2;
	ASSERT_TRUE(mail_index_lookup_seq_range(view, rec.uid1, rec.uid2, &seq1, &seq2));
	for (uint32_t seq = seq1; seq <= seq2; seq++)
		mail_index_expunge(trans, seq);
	ASSERT_EQ(mail_index_sync_commit(&ctx), 0);

	const struct mail_index_header *hdr = &index->map->hdr;
	EXPECT_EQ(hdr->messages_count, 3u);
	EXPECT_EQ(hdr->seen_messages_count, 3u);
	EXPECT_EQ(MAIL_INDEX_REC_AT_SEQ(index->map, 2)->uid, 3u);
	// reopened from disk the same
	mail_index_free(&index);
	index = test_index_open(dir.path());
	EXPECT_EQ(index->map->hdr.messages_count, 3u);
}

TEST_F(MailIndexSyncTest, require_changes_and_target_positions)
{
	struct mail_index_sync_ctx *ctx;
	struct mail_index_view *view;
	struct mail_index_transaction *trans;

	append(index, 1);
	ASSERT_EQ(mail_index_sync_begin(index, &ctx, &view, &trans,
					(enum mail_index_sync_flags)0), 1);
	ASSERT_EQ(mail_index_sync_commit(&ctx), 0);
	// nothing to do: 0 and no lock held (a second begin would assert otherwise)
	EXPECT_EQ(mail_index_sync_begin(index, &ctx, &view, &trans,
					MAIL_INDEX_SYNC_FLAG_REQUIRE_CHANGES), 0);
	EXPECT_FALSE(index->syncing);
	// a position the index has already passed
	EXPECT_EQ(mail_index_sync_begin_to(index, &ctx, &view, &trans, 1, 40,
					   (enum mail_index_sync_flags)0), 0);
	// recent messages to drop count as work
	EXPECT_EQ(mail_index_sync_begin(index, &ctx, &view, &trans,
		(enum mail_index_sync_flags)(MAIL_INDEX_SYNC_FLAG_REQUIRE_CHANGES |
					     MAIL_INDEX_SYNC_FLAG_DROP_RECENT)), 1);
	ASSERT_EQ(mail_index_sync_commit(&ctx), 0);
	EXPECT_EQ(index->map->hdr.first_recent_uid, index->map->hdr.next_uid);
}

TEST_F(MailIndexSyncTest, keyword_changes_are_handed_out_and_applied)
{
	append(index, 3);
	user_change([this](struct mail_index_transaction *t) {
		const char *names[] = { "a", NULL };
		struct mail_keywords *kw = mail_index_keywords_create(index, names);
		mail_index_update_keywords(t, 2, MODIFY_ADD, kw);
		mail_index_keywords_free(&kw);
	});
	std::vector<struct mail_index_sync_rec> recs = sync_all();
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].type, MAIL_INDEX_SYNC_TYPE_KEYWORD_ADD);
	EXPECT_EQ(recs[0].uid1, 2u);
	ARRAY_TYPE(keyword_indexes) kws;
	array_create(&kws, default_pool, 4);
	EXPECT_TRUE(mail_index_sync_keywords_apply(&recs[0], &kws));
	EXPECT_FALSE(mail_index_sync_keywords_apply(&recs[0], &kws));
	EXPECT_EQ(array_count(&kws), 1u);
	array_free(&kws);

	// the first keyword made the extension: 2-byte records, 16 bytes of names + 128 of room
	uint32_t idx;
	ASSERT_TRUE(mail_index_map_lookup_ext(index->map, MAIL_INDEX_EXT_KEYWORDS, &idx));
	const struct mail_index_ext *ext = array_idx(&index->map->extensions, idx);
	EXPECT_EQ(ext->record_size, 2u);
	EXPECT_EQ(ext->hdr_size, 144u);
	const unsigned char *rec = (const unsigned char *)MAIL_INDEX_REC_AT_SEQ(index->map, 2);
	EXPECT_EQ(rec[ext->record_offset], 1u);
	EXPECT_EQ(((const unsigned char *)MAIL_INDEX_REC_AT_SEQ(index->map, 1))
		  [ext->record_offset], 0u);
}

TEST_F(MailIndexSyncTest, seventeenth_keyword_grows_records_keeping_bits)
{
	append(index, 2);
	for (unsigned int i = 0; i < 17; i++) {
		user_change([this, i](struct mail_index_transaction *t) {
			std::string name = "kw" + std::to_string(i);
			const char *names[] = { name.c_str(), NULL };
			struct mail_keywords *kw = mail_index_keywords_create(index, names);
			mail_index_update_keywords(t, 1 + i % 2, MODIFY_ADD, kw);
			mail_index_keywords_free(&kw);
		}, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	}
	uint32_t idx;
	ASSERT_TRUE(mail_index_map_lookup_ext(index->map, MAIL_INDEX_EXT_KEYWORDS, &idx));
	// grown with the header room: 3 bytes (9 to 16 keywords) already hold the 17th bit
	uint16_t record_size = array_idx(&index->map->extensions, idx)->record_size;
	EXPECT_GE(record_size * 8u, 17u);
	EXPECT_LE(record_size, 4u);
	ARRAY_TYPE(keyword_indexes) kws;
	array_create(&kws, default_pool, 32);
	mail_index_map_lookup_keywords(index->map, 1, &kws);
	EXPECT_EQ(array_count(&kws), 9u);
	array_clear(&kws);
	mail_index_map_lookup_keywords(index->map, 2, &kws);
	EXPECT_EQ(array_count(&kws), 8u);
	array_free(&kws);

	// another index object replays the same log into the same map
	struct mail_index *other = test_index_open(dir.path());
	EXPECT_EQ(map_bytes(other), map_bytes(index));
	mail_index_free(&other);
}

TEST_F(MailIndexSyncTest, extension_intro_resize_and_header_runs_of_odd_length)
{
	append(index, 3);
	uint32_t ext_id = mail_index_ext_register(index, "test", 7, 2, 2);
	user_change([ext_id](struct mail_index_transaction *t) {
		uint16_t v = 0x1234;
		mail_index_update_ext(t, 2, ext_id, &v, NULL);
		// two runs of odd length: back to back, the body padded once
		mail_index_update_header_ext(t, ext_id, 0, "abc", 3);
		mail_index_update_header_ext(t, ext_id, 4, "xyz", 3);
	}, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	uint32_t idx;
	ASSERT_TRUE(mail_index_map_lookup_ext(index->map, "test", &idx));
	const struct mail_index_ext *ext = array_idx(&index->map->extensions, idx);
	EXPECT_EQ(ext->hdr_size, 7u);
	EXPECT_EQ(std::string(MAIL_INDEX_MAP_HDR_OFFSET(index->map, ext->hdr_offset), 7),
		  std::string("abc\0xyz", 7));
	uint16_t v;
	memcpy(&v, (const char *)MAIL_INDEX_REC_AT_SEQ(index->map, 2) + ext->record_offset, 2);
	EXPECT_EQ(v, 0x1234);

	// introduced again with a larger record size: old data kept, the rest zero
	user_change([ext_id](struct mail_index_transaction *t) {
		mail_index_ext_resize(t, ext_id, 7, 8, 4);
	}, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	ASSERT_TRUE(mail_index_map_lookup_ext(index->map, "test", &idx));
	ext = array_idx(&index->map->extensions, idx);
	EXPECT_EQ(ext->record_size, 8u);
	const char *data = (const char *)MAIL_INDEX_REC_AT_SEQ(index->map, 2) + ext->record_offset;
	memcpy(&v, data, 2);
	EXPECT_EQ(v, 0x1234);
	EXPECT_EQ(std::string(data + 2, 6), std::string(6, '\0'));
	EXPECT_EQ(index->map->hdr.record_size % 4, 0u);

	struct mail_index *other = test_index_open(dir.path());
	EXPECT_EQ(map_bytes(other), map_bytes(index));
	mail_index_free(&other);
}

TEST_F(MailIndexSyncTest, extension_updates_of_another_reset_id_wait_for_the_reset)
{
	append(index, 2);
	uint32_t ext_id = mail_index_ext_register(index, "test", 4, 4, 4);
	auto value = [this]() {
		uint32_t idx, v;
		EXPECT_TRUE(mail_index_map_lookup_ext(index->map, "test", &idx));
		const struct mail_index_ext *ext = array_idx(&index->map->extensions, idx);
		memcpy(&v, (const char *)MAIL_INDEX_REC_AT_SEQ(index->map, 1) + ext->record_offset,
		       sizeof(v));
		return v;
	};
	auto update = [this, ext_id](uint32_t v, uint32_t reset_id) {
		user_change([ext_id, v, reset_id](struct mail_index_transaction *t) {
			if (reset_id != 0)
				mail_index_ext_set_reset_id(t, ext_id, reset_id);
			mail_index_update_ext(t, 1, ext_id, &v, NULL);
		}, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	};
	update(5, 0);
	EXPECT_EQ(value(), 5u);
	// written for reset id 3 while the map has 0: ignored
	update(6, 3);
	EXPECT_EQ(value(), 5u);
	// the reset clears the data and makes reset id 3 current
	user_change([ext_id](struct mail_index_transaction *t) {
		mail_index_ext_reset(t, ext_id, 3, true);
	}, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	EXPECT_EQ(value(), 0u);
	update(7, 3);
	EXPECT_EQ(value(), 7u);
}

TEST_F(MailIndexSyncTest, flush_dirty_hands_out_dirty_messages_and_reset_restarts)
{
	append(index, 3);
	user_change([](struct mail_index_transaction *t) {
		mail_index_update_flags(t, 2, MODIFY_ADD,
					(enum mail_flags)((unsigned int)MAIL_SEEN | MAIL_INDEX_MAIL_FLAG_DIRTY));
	}, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	EXPECT_NE(index->map->hdr.flags & MAIL_INDEX_HDR_FLAG_HAVE_DIRTY, 0u);
	EXPECT_TRUE(mail_index_sync_have_any(index, MAIL_INDEX_SYNC_FLAG_FLUSH_DIRTY));
	EXPECT_FALSE(mail_index_sync_have_any(index, (enum mail_index_sync_flags)0));

	struct mail_index_sync_ctx *ctx;
	struct mail_index_view *view;
	struct mail_index_transaction *trans;
	ASSERT_EQ(mail_index_sync_begin(index, &ctx, &view, &trans,
					MAIL_INDEX_SYNC_FLAG_FLUSH_DIRTY), 1);
	struct mail_index_sync_rec rec;
	for (int pass = 0; pass < 2; pass++) {
		SCOPED_TRACE(pass);
		ASSERT_TRUE(mail_index_sync_next(ctx, &rec));
		EXPECT_EQ(rec.type, MAIL_INDEX_SYNC_TYPE_FLAGS);
		EXPECT_EQ(rec.uid1, 2u);
		uint8_t flags = 0;
		mail_index_sync_flags_apply(&rec, &flags);
		EXPECT_EQ(flags, (unsigned int)MAIL_SEEN | MAIL_INDEX_MAIL_FLAG_DIRTY);
		EXPECT_FALSE(mail_index_sync_next(ctx, &rec));
		mail_index_sync_reset(ctx);
	}
	// the driver wrote the flags: DIRTY goes
	mail_index_update_flags(trans, 2, MODIFY_REMOVE,
				(enum mail_flags)MAIL_INDEX_MAIL_FLAG_DIRTY);
	ASSERT_EQ(mail_index_sync_commit(&ctx), 0);
	// HAVE_DIRTY may outlive the replay that set it; the next replay finds no dirty record
	EXPECT_FALSE(mail_index_sync_have_any(index, MAIL_INDEX_SYNC_FLAG_FLUSH_DIRTY));
	EXPECT_EQ(index->map->hdr.flags & MAIL_INDEX_HDR_FLAG_HAVE_DIRTY, 0u);
}

TEST_F(MailIndexSyncTest, index_file_written_after_1024_bytes_of_log)
{
	append(index, 1);
	(void)sync_all();
	uint32_t written = index->last_read_log_file_tail_offset;
	// small changes: the file is not rewritten
	user_change([](struct mail_index_transaction *t) {
		mail_index_update_flags(t, 1, MODIFY_ADD, MAIL_SEEN);
	});
	(void)sync_all();
	EXPECT_EQ(index->last_read_log_file_tail_offset, written);
	for (unsigned int i = 0; i < 40; i++)
		append(index, 5);
	(void)sync_all();
	EXPECT_GT(index->last_read_log_file_tail_offset, written + 1024);
	struct mail_index *other = test_index_open(dir.path());
	EXPECT_EQ(other->map->hdr.messages_count, 201u);
	mail_index_free(&other);
}

// The log position an index file names must fall on record boundaries of the log, the head
// and the tail each; a file naming another position is not used.
TEST_F(MailIndexSyncTest, log_position_on_record_boundaries_only)
{
	std::vector<uint32_t> ends = { (uint32_t)index->log->head->sync_offset };
	for (unsigned int i = 0; i < 3; i++) {
		append(index, 1);
		ends.push_back((uint32_t)index->log->head->sync_offset);
	}
	uint32_t indexid = index->indexid, file_seq = index->log->head->hdr.file_seq;
	mail_index_free(&index);

	static const struct {
		const char *what;
		int head, tail; // a record end, or -1 for its middle
		bool trusted;
	} cases[] = {
		{ "both at one end", 1, 1, true },
		{ "tail behind head", 3, 1, true },
		{ "tail at the first record", 2, 0, true },
		{ "head inside a record", -1, 1, false },
		{ "tail inside a record", 3, -1, false },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		auto offset = [&ends](int i) { return i < 0 ? ends[1] + 4 : ends[i]; };
		index_file_builder b(indexid);
		b.hdr.log_file_seq = file_seq;
		b.hdr.log_file_head_offset = offset(c.head);
		b.hdr.log_file_tail_offset = offset(c.tail);
		write_file(dir / "pelmora.index", b.bytes());
		index_log_capture log;
		index = test_index_open(dir.path());
		ASSERT_NE(index, nullptr);
		bool distrusted = false;
		for (const auto &line : log.lines())
			distrusted = distrusted || line.find("is not in the log") != std::string::npos;
		EXPECT_EQ(distrusted, !c.trusted);
		mail_index_free(&index);
	}
}

TEST_F(MailIndexSyncTest, whole_rewrite_waits_for_its_replay_bytes_in_place_writes_do_not)
{
	std::string path = dir / "pelmora.index";
	auto inode = [&path]() {
		struct stat st;
		return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
	};
	append(index, 1);
	index->need_recreate = true;
	(void)sync_all();
	ino_t small_file = inode();
	ASSERT_NE(small_file, 0u);
	uint32_t written = index->last_read_log_file_head_offset;

	// past the 1024 bytes that ask for a write, but a file below 1024 bytes is only ever
	// rewritten whole: that waits
	append(index, 200);
	(void)sync_all();
	EXPECT_EQ(inode(), small_file);
	EXPECT_EQ(index->last_read_log_file_head_offset, written);

	// a small file is rewritten once a few KiB of log wait to be replayed
	append(index, 1200);
	ASSERT_GE(index->log->head->sync_offset, written + mail_index_replay_write_bytes(index));
	ASSERT_LT(index->log->head->sync_offset, written + MAIL_INDEX_REPLAY_WRITE_MAX_BYTES);
	(void)sync_all();
	ino_t large_file = inode();
	EXPECT_NE(large_file, small_file);
	written = index->last_read_log_file_head_offset;

	// the next process finds a file it can write in place: it does, after the 1024 bytes
	mail_index_free(&index);
	index = test_index_open(dir.path());
	append(index, 200);
	(void)sync_all();
	EXPECT_EQ(inode(), large_file);
	EXPECT_GT(index->last_read_log_file_head_offset, written);
	struct mail_index *other = test_index_open(dir.path());
	EXPECT_EQ(other->map->hdr.messages_count, 1601u);
	mail_index_free(&other);
}

TEST_F(MailIndexSyncTest, commit_rotates_a_due_log_and_an_old_log2_expires)
{
	// 5000 records of 8 bytes: beyond the size a log is rotated at once it is old enough
	append(index, 5000, 0, false);
	time_t saved_time = ioloop_time;
	ioloop_time = (time_t)index->log->head->hdr.create_stamp;
	(void)sync_all();
	EXPECT_EQ(index->log->head->hdr.file_seq, 1u);

	ioloop_time += MAIL_TRANSACTION_LOG_ROTATE_TIME + 1;
	(void)sync_all();
	EXPECT_EQ(index->log->head->hdr.file_seq, 2u);
	EXPECT_EQ(index->log->head->hdr.prev_file_seq, 1u);
	std::string log2 = dir / "pelmora.index.log.2";
	struct stat st;
	ASSERT_EQ(stat(log2.c_str(), &st), 0);
	// the index file was written before the rotation: it starts in the new log
	mail_index_free(&index);
	index = test_index_open(dir.path());
	EXPECT_EQ(index->map->hdr.log_file_seq, 2u);
	EXPECT_EQ(index->map->hdr.messages_count, 5000u);
	ASSERT_EQ(stat(log2.c_str(), &st), 0);

	// half an hour later the previous log is removed at open
	mail_index_free(&index);
	ioloop_time = st.st_mtime + MAIL_TRANSACTION_LOG2_STALE_SECS;
	index = test_index_open(dir.path());
	EXPECT_NE(stat(log2.c_str(), &st), 0);
	EXPECT_EQ(index->map->hdr.messages_count, 5000u);
	ioloop_time = saved_time;
}

TEST_F(MailIndexSyncTest, repeated_extension_intro_leaves_the_records_shared)
{
	uint32_t ext_id = mail_index_ext_register(index, "test", 0, 4, 4);
	append(index, 2);
	user_change([ext_id](struct mail_index_transaction *t) {
		uint32_t v = 7;
		mail_index_update_ext(t, 1, ext_id, &v, NULL);
	}, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	index->need_recreate = true;
	(void)sync_all();

	struct mail_index *other = test_index_open(dir.path());
	struct mail_index_view *view = mail_index_view_open(other);
	struct mail_index_record_map *rec_map = other->map->rec_map;
	// the introduction repeats the sizes the file already has
	user_change([ext_id](struct mail_index_transaction *t) {
		uint32_t v = 9;
		mail_index_update_ext(t, 2, ext_id, &v, NULL);
	}, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	ASSERT_EQ(mail_index_refresh(other), 0);
	EXPECT_EQ(other->map->rec_map, rec_map);
	EXPECT_FALSE(other->map->write_atomic);
	uint32_t other_ext_id;
	ASSERT_TRUE(mail_index_ext_lookup(other, "test", &other_ext_id));
	uint32_t idx;
	ASSERT_TRUE(mail_index_map_get_ext_idx(other->map, other_ext_id, &idx));
	const struct mail_index_ext *ext = array_idx(&other->map->extensions, idx);
	uint32_t v;
	memcpy(&v, (const char *)MAIL_INDEX_REC_AT_SEQ(other->map, 2) + ext->record_offset,
	       sizeof(v));
	EXPECT_EQ(v, 9u);
	mail_index_view_close(&view);
	mail_index_free(&other);
}

TEST_F(MailIndexSyncTest, commit_rewrites_a_file_whose_record_layout_every_open_rebuilds)
{
	append(index, 3);
	index->need_recreate = true;
	(void)sync_all();
	uint32_t written = index->last_read_log_file_head_offset;

	// a new extension: every reader of the file now rebuilds its records
	uint32_t ext_id = mail_index_ext_register(index, "test", 0, 4, 4);
	user_change([ext_id](struct mail_index_transaction *t) {
		uint32_t v = 7;
		mail_index_update_ext(t, 1, ext_id, &v, NULL);
	}, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	EXPECT_EQ(index->last_read_log_file_head_offset, written);
	user_change([](struct mail_index_transaction *t) {
		mail_index_update_flags(t, 1, MODIFY_ADD, MAIL_SEEN);
	});
	EXPECT_GT(index->last_read_log_file_head_offset, written);

	struct mail_index *other = test_index_open(dir.path());
	EXPECT_EQ(other->last_read_log_file_head_offset, index->last_read_log_file_head_offset);
	uint32_t idx;
	EXPECT_TRUE(mail_index_map_lookup_ext(other->map, "test", &idx));
	EXPECT_FALSE(other->map->write_atomic);
	mail_index_free(&other);
}

TEST_F(MailIndexSyncTest, logged_next_uid_lowering_is_undone)
{
	append(index, 5);
	// the top UIDs are gone: only next_uid remembers them
	user_change([](struct mail_index_transaction *t) {
		mail_index_expunge(t, 5);
		mail_index_expunge(t, 4);
	}, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	ASSERT_EQ(index->map->hdr.messages_count, 3u);
	user_change([](struct mail_index_transaction *t) {
		uint32_t next_uid = 4;
		mail_index_update_header(t, offsetof(struct mail_index_header, next_uid),
					 &next_uid, sizeof(next_uid), false);
	}, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	for (bool reopen : { false, true }) {
		SCOPED_TRACE(reopen);
		if (reopen) {
			mail_index_free(&index);
			index = test_index_open(dir.path());
		}
		EXPECT_EQ(index->map->hdr.next_uid, reopen ? 7u : 6u);
		append(index, 1);
		uint32_t count = index->map->hdr.messages_count;
		EXPECT_EQ(MAIL_INDEX_REC_AT_SEQ(index->map, count)->uid, reopen ? 7u : 6u);
	}
}

TEST_F(MailIndexSyncTest, lost_index_file_replays_log2_and_log)
{
	append(index, 5);
	ASSERT_EQ(mail_transaction_log_lock_head(index->log), 0);
	ASSERT_EQ(mail_transaction_log_rotate(index->log, false), 0);
	mail_transaction_log_file_unlock(index->log->head);
	append(index, 2);
	mail_index_free(&index);
	(void)unlink((dir / "pelmora.index").c_str());

	index_log_capture log;
	index = test_index_open(dir.path());
	EXPECT_EQ(log.lines(), std::vector<std::string>{});
	ASSERT_EQ(index->map->hdr.messages_count, 7u);
	for (uint32_t seq = 1; seq <= 7; seq++)
		EXPECT_EQ(MAIL_INDEX_REC_AT_SEQ(index->map, seq)->uid, seq);
	EXPECT_EQ(index->map->hdr.uid_validity, 1234u);
	EXPECT_EQ(index->map->hdr.next_uid, 8u);
}

// One damaged field of the index file's header: the index is repaired or rebuilt from the log,
// every later open and delivery works, and the log itself is left whole.
TEST_F(MailIndexSyncTest, damaged_header_field_never_stops_later_deliveries)
{
	struct header_damage {
		const char *name;
		size_t offset;
		uint32_t xor_mask;
	};
	const header_damage cases[] = {
		{ "indexid 0", offsetof(struct mail_index_header, indexid), 0 },
		{ "head offset bit 2", offsetof(struct mail_index_header, log_file_head_offset), 0x4 },
		{ "head offset bit 3", offsetof(struct mail_index_header, log_file_head_offset), 0x8 },
		{ "head offset bit 8", offsetof(struct mail_index_header, log_file_head_offset), 0x100 },
		{ "head offset bit 20", offsetof(struct mail_index_header, log_file_head_offset),
		  0x100000 },
		{ "tail offset bit 4", offsetof(struct mail_index_header, log_file_tail_offset), 0x10 },
		{ "log_file_seq bit 0", offsetof(struct mail_index_header, log_file_seq), 0x1 },
		{ "log_file_seq bit 8", offsetof(struct mail_index_header, log_file_seq), 0x100 },
		{ "log_file_seq 0", offsetof(struct mail_index_header, log_file_seq), 0 },
	};
	auto run = [this](const header_damage &c) {
		temp_dir d;
		struct mail_index *idx = test_index_open(d.path());
		append(idx, 3);
		std::swap(idx, index);
		index->need_recreate = true;
		(void)sync_all();
		std::swap(idx, index);
		// two more messages only in the log, behind the file's position
		append(idx, 2);
		mail_index_free(&idx);

		std::string path = d / "pelmora.index";
		std::string bytes = read_file(path);
		uint32_t value;
		memcpy(&value, &bytes[c.offset], sizeof(value));
		value = c.xor_mask == 0 ? 0 : value ^ c.xor_mask;
		memcpy(&bytes[c.offset], &value, sizeof(value));
		write_file(path, bytes);

		index_log_capture log;
		for (uint32_t round = 0; round < 3; round++) {
			SCOPED_TRACE(round);
			idx = test_index_open(d.path());
			ASSERT_EQ(idx->map->hdr.messages_count, 5 + round);
			for (uint32_t seq = 1; seq <= 5 + round; seq++)
				ASSERT_EQ(MAIL_INDEX_REC_AT_SEQ(idx->map, seq)->uid, seq);
			EXPECT_EQ(idx->map->hdr.uid_validity, 1234u);
			append(idx, 1);
			EXPECT_EQ(idx->map->hdr.messages_count, 6 + round);
			mail_index_free(&idx);
		}
		for (const std::string &l : log.lines())
			EXPECT_EQ(l.find("Corrupted transaction log"), std::string::npos) << l;
		std::string log_bytes = read_file(d / "pelmora.index.log");
		ASSERT_GE(log_bytes.size(), 40u);
		EXPECT_NE(log_bytes.substr(4, 4), std::string(4, '\0'));
	};
	for (const header_damage &c : cases) {
		SCOPED_TRACE(c.name);
		run(c);
	}
}

// A head log too damaged to read: the log started in its place continues after every
// sequence the index file, ".log.2" or the damaged file named.
TEST_F(MailIndexSyncTest, new_log_after_a_damaged_head_continues_the_sequence)
{
	for (bool keep_index : { true, false }) {
		SCOPED_TRACE(keep_index);
		temp_dir d;
		struct mail_index *idx = test_index_open(d.path());
		append(idx, 1);
		for (int i = 0; i < 2; i++) {
			ASSERT_EQ(mail_transaction_log_lock_head(idx->log), 0);
			ASSERT_EQ(mail_transaction_log_rotate(idx->log, false), 0);
			mail_transaction_log_file_unlock(idx->log->head);
			append(idx, 1);
		}
		ASSERT_EQ(idx->log->head->hdr.file_seq, 3u);
		std::swap(idx, index);
		index->need_recreate = true;
		(void)sync_all();
		std::swap(idx, index);
		mail_index_free(&idx);
		if (!keep_index) {
			ASSERT_EQ(unlink((d / "pelmora.index").c_str()), 0);
		}
		// the header's sizes are gone: nothing of the file can be read
		std::string log_path = d / "pelmora.index.log";
		std::string log_bytes = read_file(log_path);
		log_bytes.replace(2, 2, "\x03\x00", 2);
		write_file(log_path, log_bytes);

		index_log_capture log;
		for (uint32_t round = 0; round < 3; round++) {
			SCOPED_TRACE(round);
			idx = test_index_open(d.path());
			EXPECT_GT(idx->log->head->hdr.file_seq, 3u);
			append(idx, 1);
			mail_index_free(&idx);
			if (round == 0)
				log.clear();
		}
		for (const std::string &l : log.lines()) {
			EXPECT_EQ(l.find("broken sync positions"), std::string::npos) << l;
			EXPECT_EQ(l.find("fscking"), std::string::npos) << l;
		}
	}
}

// An EXTERNAL log record framed as a commit frames it.
void add_log_record(std::string &bytes, uint32_t type, const std::vector<uint32_t> &body,
		    bool external = true)
{
	struct mail_transaction_header thdr;
	thdr.type = external ? type | MAIL_TRANSACTION_EXTERNAL : type;
	thdr.size = mail_index_uint32_to_offset((uint32_t)(sizeof(thdr) + body.size() * 4));
	bytes.append((const char *)&thdr, sizeof(thdr));
	bytes.append((const char *)body.data(), body.size() * 4);
}

// A log record of each type with damaged contents, appended after a good commit.
struct damage_case {
	const char *name;
	uint32_t type;
	std::vector<uint32_t> body;
	// the log reader itself rejects the framing: the log file is marked corrupted
	bool log_rejects = false;
	// an introduction of the registered "test" extension written first
	bool after_intro = false;
};

TEST_F(MailIndexSyncTest, damaged_records_repair_and_never_end_the_process)
{
	const damage_case cases[] = {
		{ "append below next_uid", MAIL_TRANSACTION_APPEND, { 1, 0 } },
		{ "header update outside", MAIL_TRANSACTION_HEADER_UPDATE, { 0x00040200, 0 } },
		{ "next_uid shrinks", MAIL_TRANSACTION_HEADER_UPDATE,
		  { (4u << 16) | offsetof(struct mail_index_header, next_uid), 1 } },
		{ "header_size rewritten", MAIL_TRANSACTION_HEADER_UPDATE,
		  { (4u << 16) | offsetof(struct mail_index_header, header_size), 0x10000 } },
		{ "record_size rewritten", MAIL_TRANSACTION_HEADER_UPDATE,
		  { (4u << 16) | offsetof(struct mail_index_header, record_size), 200 } },
		{ "base_header_size rewritten", MAIL_TRANSACTION_HEADER_UPDATE,
		  { (2u << 16) | offsetof(struct mail_index_header, base_header_size), 0xfff0 } },
		{ "append of the highest UID", MAIL_TRANSACTION_APPEND, { 0xffffffff, 0 } },
		{ "append that leaves no next_uid", MAIL_TRANSACTION_APPEND, { 0xfffffffe, 0 } },
		{ "next_uid raised to the top", MAIL_TRANSACTION_HEADER_UPDATE,
		  { (4u << 16) | offsetof(struct mail_index_header, next_uid), 0xffffffff } },
		{ "ext intro name with a control byte", MAIL_TRANSACTION_EXT_INTRO,
		  { 0xffffffff, 0, 8, (4u << 16) | 4, 4u << 16, 0x74016574 } },
		{ "ext intro name with a NUL", MAIL_TRANSACTION_EXT_INTRO,
		  { 0xffffffff, 0, 8, (4u << 16) | 4, 4u << 16, 0x74006574 } },
		{ "keyword name with a NUL", MAIL_TRANSACTION_KEYWORD_UPDATE,
		  { 2u << 16, 0x00000061, 1, 1 } },
		{ "ext intro head cut", MAIL_TRANSACTION_EXT_INTRO, { 0xffffffff, 0, 0 } },
		{ "ext intro name too long", MAIL_TRANSACTION_EXT_INTRO,
		  { 0xffffffff, 0, 4, 0x00010004, (200u << 16) } },
		{ "ext intro unknown id", MAIL_TRANSACTION_EXT_INTRO, { 77, 0, 4, 0x00010004, 0 } },
		{ "ext reset without intro", MAIL_TRANSACTION_EXT_RESET, { 1, 0 } },
		{ "ext hdr update without intro", MAIL_TRANSACTION_EXT_HDR_UPDATE, { 0x00040000, 1 } },
		{ "ext rec update without intro", MAIL_TRANSACTION_EXT_REC_UPDATE, { 1, 1 } },
		{ "empty keyword", MAIL_TRANSACTION_KEYWORD_UPDATE, { 0, 1, 1 } },
		{ "keyword name too long", MAIL_TRANSACTION_KEYWORD_UPDATE, { 0xff000000 }, true },
		{ "unknown type", 0x8000, { 0 } },
		{ "ext hdr update past hdr_size", MAIL_TRANSACTION_EXT_HDR_UPDATE,
		  { (1u << 16) | 8, 0 }, false, true },
		{ "ext hdr update at 0xffff", MAIL_TRANSACTION_EXT_HDR_UPDATE,
		  { (1u << 16) | 0xffff, 0 }, false, true },
		{ "ext hdr update run past body", MAIL_TRANSACTION_EXT_HDR_UPDATE,
		  { (9u << 16) | 0, 0 }, false, true },
		{ "ext rec update for uid 0", MAIL_TRANSACTION_EXT_REC_UPDATE, { 0, 1 }, false, true },
		{ "ext rec update past next_uid", MAIL_TRANSACTION_EXT_REC_UPDATE,
		  { 99, 1 }, false, true },
		{ "ext rec update cut", MAIL_TRANSACTION_EXT_REC_UPDATE, { 1 }, false, true },
		{ "keyword intro", MAIL_TRANSACTION_EXT_INTRO,
		  { 0xffffffff, 0, 4, 0x00010004, 8u << 16, 0x7779656b, 0x7364726f } },
	};
	for (const damage_case &c : cases) {
		SCOPED_TRACE(c.name);
		temp_dir d;
		struct mail_index *idx = test_index_open(d.path());
		append(idx, 2);
		(void)mail_index_ext_register(idx, "test", 8, 4, 4);
		// a recreate request writes the index file at the sync's commit: the messages no
		// longer depend on the log that is damaged next
		std::swap(idx, index);
		index->need_recreate = true;
		(void)sync_all();
		EXPECT_FALSE(index->need_recreate);
		std::swap(idx, index);
		ASSERT_EQ(idx->last_read_log_file_head_offset, idx->log->head->sync_offset);
		// write the damaged record behind the good ones, as a commit would frame it
		struct mail_transaction_log_file *head = idx->log->head;
		std::string bytes;
		// "test" by name: hdr_size 8, record_size 4, align 4, name_size 4
		if (c.after_intro) {
			add_log_record(bytes, MAIL_TRANSACTION_EXT_INTRO,
				       { 0xffffffff, 0, 8, (4u << 16) | 4, 4u << 16, 0x74736574 });
		}
		add_log_record(bytes, c.type, c.body);
		ASSERT_EQ(pwrite(head->fd, bytes.data(), bytes.size(), head->sync_offset),
			  (ssize_t)bytes.size());
		mail_index_free(&idx);

		index_log_capture log;
		idx = test_index_open(d.path());
		// the good messages survive, and once reopened the index keeps working
		EXPECT_EQ(idx->map->hdr.messages_count, 2u);
		mail_index_free(&idx);
		idx = test_index_open(d.path());
		EXPECT_EQ(idx->map->hdr.messages_count, 2u);
		if (!c.log_rejects) {
			append(idx, 1);
			EXPECT_EQ(idx->map->hdr.messages_count, 3u);
			bool reported = false;
			for (const std::string &l : log.lines())
				reported |= l.find("Log synchronization error at seq=1,") == 0;
			EXPECT_TRUE(reported);
		}
		mail_index_free(&idx);
	}
}

TEST_F(MailIndexSyncTest, extension_intro_by_name_matches_the_whole_name)
{
	append(index, 1);
	(void)mail_index_ext_register(index, "test", 8, 4, 4);
	index->need_recreate = true;
	(void)sync_all();
	ASSERT_EQ(index->last_read_log_file_head_offset, index->log->head->sync_offset);

	// introductions by name (record_size 4, align 4), each followed by an update of UID 1;
	// a name of four bytes runs straight into what follows it
	const uint32_t rec4 = (4u << 16) | 4;
	const uint32_t test_intro[] = { 0xffffffff, 0, 8, rec4, 4u << 16, 0x74736574 };
	const uint32_t tes_intro[] = { 0xffffffff, 0, 0, rec4, 3u << 16, 0x00736574 };
	const uint32_t tests_intro[] = { 0xffffffff, 0, 0, rec4, 5u << 16, 0x74736574, 0x73 };
	auto intros = [](std::initializer_list<const std::vector<uint32_t>> list) {
		std::vector<uint32_t> body;
		for (const std::vector<uint32_t> &v : list)
			body.insert(body.end(), v.begin(), v.end());
		return body;
	};
	const std::vector<uint32_t> test(std::begin(test_intro), std::end(test_intro));
	const std::vector<uint32_t> tes(std::begin(tes_intro), std::end(tes_intro));
	const std::vector<uint32_t> tests(std::begin(tests_intro), std::end(tests_intro));
	std::string bytes;
	add_log_record(bytes, MAIL_TRANSACTION_EXT_INTRO, intros({ test, tes }));
	add_log_record(bytes, MAIL_TRANSACTION_EXT_REC_UPDATE, { 1, 0x11 });
	add_log_record(bytes, MAIL_TRANSACTION_EXT_INTRO, intros({ tes, test }));
	add_log_record(bytes, MAIL_TRANSACTION_EXT_REC_UPDATE, { 1, 0x22 });
	add_log_record(bytes, MAIL_TRANSACTION_EXT_INTRO, intros({ tests }));
	add_log_record(bytes, MAIL_TRANSACTION_EXT_REC_UPDATE, { 1, 0x33 });
	struct mail_transaction_log_file *head = index->log->head;
	ASSERT_EQ(pwrite(head->fd, bytes.data(), bytes.size(), head->sync_offset),
		  (ssize_t)bytes.size());
	mail_index_free(&index);

	index_log_capture log;
	index = test_index_open(dir.path());
	ASSERT_NE(index, nullptr);
	const struct { const char *name; uint32_t value; } want[] = {
		{ "test", 0x22 }, { "tes", 0x11 }, { "tests", 0x33 },
	};
	ASSERT_EQ(array_count(&index->map->extensions), std::size(want));
	for (const auto &w : want) {
		SCOPED_TRACE(w.name);
		uint32_t idx;
		ASSERT_TRUE(mail_index_map_lookup_ext(index->map, w.name, &idx));
		const struct mail_index_ext *ext = array_idx(&index->map->extensions, idx);
		uint32_t v;
		memcpy(&v, (const char *)MAIL_INDEX_REC_AT_SEQ(index->map, 1) + ext->record_offset,
		       sizeof(v));
		EXPECT_EQ(v, w.value);
	}
	EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

// The driver's whole sync in a child, its changes sent back through a pipe: a sync that does
// not end within the limit is killed and fails the test instead of stalling it.
bool sync_all_within(const std::function<std::vector<struct mail_index_sync_rec>()> &sync_all,
		     std::vector<struct mail_index_sync_rec> *recs, int limit_msecs)
{
	int fds[2];
	if (pipe(fds) < 0) {
		ADD_FAILURE() << "pipe: " << strerror(errno);
		return false;
	}
	fflush(NULL);
	pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		const ::testing::TestResult *result =
			::testing::UnitTest::GetInstance()->current_test_info()->result();
		int failures = result->total_part_count();
		std::vector<struct mail_index_sync_rec> r = sync_all();
		size_t size = r.size() * sizeof(r[0]);
		bool sent = write(fds[1], r.data(), size) == (ssize_t)size;
		_exit(sent && result->total_part_count() == failures ? 0 : 1);
	}
	close(fds[1]);
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_msecs);
	std::string bytes;
	char buf[4096];
	ssize_t ret = 1;
	while (pid > 0 && ret > 0) {
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
			deadline - std::chrono::steady_clock::now()).count();
		struct pollfd pfd = { fds[0], POLLIN, 0 };
		if (left <= 0 || poll(&pfd, 1, (int)left) <= 0)
			break;
		if ((ret = read(fds[0], buf, sizeof(buf))) > 0)
			bytes.append(buf, ret);
	}
	close(fds[0]);
	if (pid < 0) {
		ADD_FAILURE() << "fork: " << strerror(errno);
		return false;
	}
	if (ret != 0) {
		ADD_FAILURE() << "the sync took longer than " << limit_msecs << " ms";
		kill(pid, SIGKILL);
	}
	int status;
	if (waitpid(pid, &status, 0) < 0 || ret != 0)
		return false;
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
	    bytes.size() % sizeof(struct mail_index_sync_rec) != 0) {
		ADD_FAILURE() << "the sync in the child failed";
		return false;
	}
	recs->resize(bytes.size() / sizeof(struct mail_index_sync_rec));
	memcpy(recs->data(), bytes.data(), bytes.size());
	return true;
}

// A keyword update body: {modify_type, padding, name_size}, the name padded to 4 bytes, ranges.
std::vector<uint32_t> keyword_update_body(enum modify_type type, uint32_t name,
					  std::initializer_list<uint32_t> ranges)
{
	std::vector<uint32_t> body = { (4u << 16) | (uint32_t)type, name };
	body.insert(body.end(), ranges);
	return body;
}

} // namespace

// A damaged log can name UID ranges up to 4294967295 in a mailbox whose next_uid is near the
// top: the sync collects each range whole, ending at once with the ranges a driver would have
// been given UID by UID.
TEST_F(MailIndexSyncTest, huge_uid_ranges_of_a_damaged_log_are_collected_whole)
{
	const uint32_t junk = 0x6b6e754a, top = MAIL_INDEX_MAX_NEXT_UID - 1;
	struct range_case {
		const char *name;
		uint32_t type;
		std::vector<uint32_t> body;
		enum mail_index_sync_type want_type;
		std::vector<std::pair<uint32_t, uint32_t>> want;
	};
	const uint32_t expunge = MAIL_TRANSACTION_EXPUNGE | MAIL_TRANSACTION_EXPUNGE_PROT;
	const range_case cases[] = {
		{ "expunge", expunge, { 1, 0xffffffff }, MAIL_INDEX_SYNC_TYPE_EXPUNGE, { { 1, top } } },
		{ "adjacent expunges", expunge, { 2, 5, 6, 0xffffffff },
		  MAIL_INDEX_SYNC_TYPE_EXPUNGE, { { 2, top } } },
		{ "expunges with a gap", expunge, { 1, 1, 3, 0xfffffff0 },
		  MAIL_INDEX_SYNC_TYPE_EXPUNGE, { { 1, 1 }, { 3, 0xfffffff0 } } },
		{ "keyword add", MAIL_TRANSACTION_KEYWORD_UPDATE,
		  keyword_update_body(MODIFY_ADD, junk, { 1, 0xffffffff }),
		  MAIL_INDEX_SYNC_TYPE_KEYWORD_ADD, { { 1, top } } },
		{ "keyword remove", MAIL_TRANSACTION_KEYWORD_UPDATE,
		  keyword_update_body(MODIFY_REMOVE, junk, { 2, 0xffffffff }),
		  MAIL_INDEX_SYNC_TYPE_KEYWORD_REMOVE, { { 2, top } } },
		{ "keyword reset", MAIL_TRANSACTION_KEYWORD_RESET, { 1, 1, 2, 0xfffffffe },
		  MAIL_INDEX_SYNC_TYPE_KEYWORD_RESET, { { 1, top } } },
	};
	for (const range_case &c : cases) {
		SCOPED_TRACE(c.name);
		temp_dir d;
		mail_index_free(&index);
		index = test_index_open(d.path());
		append(index, 2);
		user_change([](struct mail_index_transaction *t) {
			uint32_t seq;
			mail_index_append(t, MAIL_INDEX_MAX_NEXT_UID - 1, &seq);
		}, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
		ASSERT_EQ(index->map->hdr.next_uid, MAIL_INDEX_MAX_NEXT_UID);

		struct mail_transaction_log_file *head = index->log->head;
		std::string bytes;
		add_log_record(bytes, c.type, c.body, false);
		ASSERT_EQ(pwrite(head->fd, bytes.data(), bytes.size(), head->sync_offset),
			  (ssize_t)bytes.size());
		mail_index_free(&index);
		index = test_index_open(d.path());

		// one UID at a time, these ranges would take minutes; handed out once
		std::vector<struct mail_index_sync_rec> recs;
		if (!sync_all_within([this] {
			std::vector<struct mail_index_sync_rec> r = sync_all();
			EXPECT_TRUE(sync_all().empty());
			return r;
		}, &recs, 5000))
			continue;
		ASSERT_EQ(recs.size(), c.want.size());
		for (size_t i = 0; i < recs.size(); i++) {
			EXPECT_EQ(recs[i].type, c.want_type);
			EXPECT_EQ(recs[i].uid1, c.want[i].first);
			EXPECT_EQ(recs[i].uid2, c.want[i].second);
			EXPECT_EQ(recs[i].keyword_idx, 0u);
		}

		// the expunge waits for the driver
		ASSERT_EQ(mail_index_refresh(index), 0);
		EXPECT_EQ(index->map->hdr.messages_count, 3u);
	}
}

TEST_F(MailIndexSyncTest, recent_bit_never_reaches_the_records)
{
	// \Recent lives in the header's first_recent_uid, never in a record
	append(index, 2, MAIL_RECENT | MAIL_SEEN);
	user_change([](struct mail_index_transaction *t) {
		mail_index_update_flags(t, 2, MODIFY_ADD, MAIL_RECENT | MAIL_FLAGGED);
	});
	for (int reopened = 0; reopened < 2; reopened++) {
		SCOPED_TRACE(reopened);
		ASSERT_EQ(mail_index_refresh(index), 0);
		ASSERT_EQ(index->map->hdr.messages_count, 2u);
		EXPECT_EQ(MAIL_INDEX_REC_AT_SEQ(index->map, 1)->flags, MAIL_SEEN);
		EXPECT_EQ(MAIL_INDEX_REC_AT_SEQ(index->map, 2)->flags, MAIL_SEEN | MAIL_FLAGGED);
		mail_index_free(&index);
		index = test_index_open(dir.path());
	}
}

/* Appends replayed without copying the records */

namespace {

class MappedIndexSyncTest : public index_sync_test {
protected:
	struct mail_index *other = NULL;

	// An index file of 9000 seen messages, large enough to be memory-mapped when read, and
	// a second index object (as another process) that mapped it.
	void SetUp() override
	{
		index_sync_test::SetUp();
		append(index, 9000, MAIL_SEEN);
		index->need_recreate = true;
		(void)sync_all();
		other = test_index_open(dir.path());
		ASSERT_NE(other->map->rec_map->mmap_base, nullptr);
	}
	void TearDown() override
	{
		if (other != NULL)
			mail_index_free(&other);
		index_sync_test::TearDown();
	}
};

void expect_uids(struct mail_index_map *map, uint32_t count)
{
	ASSERT_EQ(map->hdr.messages_count, count);
	ASSERT_LE(count, map->rec_map->records_count);
	for (uint32_t seq = 1; seq <= count; seq++) {
		if (MAIL_INDEX_REC_AT_SEQ(map, seq)->uid != seq) {
			ADD_FAILURE() << "seq " << seq << " has UID "
				      << MAIL_INDEX_REC_AT_SEQ(map, seq)->uid;
			return;
		}
	}
}

}

TEST_F(MappedIndexSyncTest, appends_go_after_mapped_records_shared_with_older_maps)
{
	struct mail_index_record_map *rec_map = other->map->rec_map;
	struct mail_index_view *view = mail_index_view_open(other);
	struct mail_index_map *lagging = mail_index_map_clone(other->map);

	// another process's deliveries, replayed at the refresh: the records stay in the
	// mapping, shared with the view's map, which still shows 9000 messages
	append(index, 3, MAIL_SEEN);
	ASSERT_EQ(mail_index_refresh(other), 0);
	EXPECT_EQ(other->map->rec_map, rec_map);
	EXPECT_NE(rec_map->mmap_base, nullptr);
	EXPECT_EQ(other->shared_lock_count, 1u);
	expect_uids(other->map, 9003);
	EXPECT_EQ(other->map->hdr.seen_messages_count, 9003u);
	EXPECT_EQ(mail_index_view_get_messages_count(view), 9000u);
	EXPECT_EQ(mail_index_lookup(view, 9000)->uid, 9000u);

	// a map sharing the records replays the same appends: added once, counted by both
	ASSERT_EQ(mail_index_sync_map(&lagging, MAIL_INDEX_SYNC_HANDLER_VIEW, false), 1);
	EXPECT_EQ(lagging->rec_map, rec_map);
	EXPECT_EQ(rec_map->records_count, 9003u);
	expect_uids(lagging, 9003);
	EXPECT_EQ(lagging->hdr.seen_messages_count, 9003u);
	EXPECT_EQ(lagging->hdr.next_uid, 9004u);
	mail_index_unmap(&lagging);

	// the records appended to the mapping are what the index file gets
	other->need_recreate = true;
	struct mail_index *saved = index;
	index = other;
	(void)sync_all();
	index = saved;
	mail_index_view_close(&view);
	struct mail_index *reader = test_index_open(dir.path());
	expect_uids(reader->map, 9003);
	mail_index_free(&reader);
}

TEST_F(MappedIndexSyncTest, appends_beyond_the_mapping_room_move_the_records_to_memory)
{
	size_t room = other->map->rec_map->mmap_size;

	// more records than the mapping has room for
	append(index, (unsigned int)(room / other->map->hdr.record_size));
	ASSERT_EQ(mail_index_refresh(other), 0);
	EXPECT_EQ(other->map->rec_map->mmap_base, nullptr);
	EXPECT_EQ(other->shared_lock_count, 0u);
	expect_uids(other->map, index->map->hdr.messages_count);
}

TEST_F(MailIndexSyncTest, append_after_records_another_map_added_gets_its_own_records)
{
	append(index, 2);
	struct mail_index_map *map = index->map;
	struct mail_index_map *other = mail_index_map_clone(map);
	// the clone took a record the log never names past the records both share
	struct mail_index_record *stray = mail_index_record_map_append(other);
	stray->uid = 77;
	other->hdr.messages_count++;
	other->hdr.next_uid = 78;

	append(index, 1);
	EXPECT_NE(index->map->rec_map, other->rec_map);
	expect_uids(index->map, 3);
	EXPECT_EQ(MAIL_INDEX_REC_AT_SEQ(other, 3)->uid, 77u);
	mail_index_unmap(&other);
}
