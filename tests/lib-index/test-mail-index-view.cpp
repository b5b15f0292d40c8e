// Views: UID range and flag lookups, extension and keyword data, the newest flags and expunges
// seen through an old view, broken records, inconsistency, clones and the dummy view.
#include "mail-index-fixture.h"
#include "mail-index-view-private.h"
#include "mail-transaction-log.h"

#include <gtest/gtest.h>

namespace {

// Each test builds an index file through open_with(), which opens the index and takes one view,
// and then reads through that view. The directory, index and view are shared with TearDown(),
// which releases whatever a test has left non-NULL. A test may therefore close or replace the
// index or the view, as long as the pointer ends up either valid or NULL.
class MailIndexViewTest : public ::testing::Test {
protected:
	temp_dir dir;
	struct mail_index *index = NULL;
	struct mail_index_view *view = NULL;

	// UIDs 2, 4, 6, 8, 10 (next_uid 11); flags given per message
	void open_with(const std::vector<uint8_t> &flags, index_file_builder b = index_file_builder())
	{
		// Sequence n gets UID 2n, so the odd UIDs are gaps that the range and lowwater tests aim
		// at.
		for (size_t i = 0; i < flags.size(); i++)
			b.add_record((uint32_t)(i + 1) * 2, flags[i]);
		// The file has to be complete before the open, since the view works on the map that the
		// open reads from it.
		write_file(dir / "pelmora.index", b.bytes());
		index = test_index_open(dir.path());
		view = mail_index_view_open(index);
	}
	void TearDown() override
	{
		// The view goes first because it still refers to the index.
		if (view != NULL)
			mail_index_view_close(&view);
		if (index != NULL)
			mail_index_free(&index);
	}
};

TEST_F(MailIndexViewTest, SeqRangeTable)
{
	open_with({ 0, 0, 0, 0, 0 });
	// A seq1 of 0 marks a range without messages, as sequences start at 1. A range shrinks inward
	// to the UIDs that exist: 3..7 holds UIDs 4 and 6 and gives sequences 2..3, while 7..7 falls
	// between 6 and 8 and gives nothing.
	struct {
		uint32_t first_uid, last_uid;
		uint32_t seq1, seq2;
	} cases[] = {
		{ 5, 5, 0, 0 },
		{ 4, 4, 2, 2 },
		{ 1, (uint32_t)-1, 1, 5 },
		{ 1, 1, 0, 0 },
		{ 3, 7, 2, 3 },
		{ 2, 9, 1, 4 },
		{ 9, 10, 5, 5 },
		{ 10, 12, 5, 5 },
		{ 11, 20, 0, 0 },
		{ 7, 7, 0, 0 },
	};
	for (const auto &c : cases) {
		// 99 is no possible answer here, so a failing lookup that leaves its outputs unset is
		// caught: a miss must write 0 to both.
		uint32_t seq1 = 99, seq2 = 99;
		bool found = mail_index_lookup_seq_range(view, c.first_uid, c.last_uid, &seq1, &seq2);
		EXPECT_EQ(found, c.seq1 != 0) << c.first_uid << ".." << c.last_uid;
		EXPECT_EQ(seq1, c.seq1) << c.first_uid << ".." << c.last_uid;
		EXPECT_EQ(seq2, c.seq2) << c.first_uid << ".." << c.last_uid;
	}
	uint32_t seq;
	EXPECT_TRUE(mail_index_lookup_seq(view, 8, &seq));
	EXPECT_EQ(seq, 4u);
	// UID 9 lies in the gap between 8 and 10, and the single lookup clears its output on a miss as
	// well.
	EXPECT_FALSE(mail_index_lookup_seq(view, 9, &seq));
	EXPECT_EQ(seq, 0u);
	uint32_t uid;
	mail_index_lookup_uid(view, 3, &uid);
	EXPECT_EQ(uid, 6u);
	EXPECT_EQ(mail_index_view_get_messages_count(view), 5u);
	EXPECT_EQ(mail_index_get_header(view)->next_uid, 11u);
}

TEST_F(MailIndexViewTest, SeqRangeOfAnEmptyView)
{
	open_with({});
	uint32_t seq1 = 1, seq2 = 1;
	// The upper end (uint32_t)-1 asks for all UIDs, which still has to be a miss with both outputs
	// cleared when there are no records.
	EXPECT_FALSE(mail_index_lookup_seq_range(view, 1, (uint32_t)-1, &seq1, &seq2));
	EXPECT_EQ(seq1, 0u);
	EXPECT_EQ(seq2, 0u);
}

TEST_F(MailIndexViewTest, LookupFirstTable)
{
	index_file_builder b;
	// A lowwater UID promises that no matching message lies below it. The first unseen message is
	// UID 6 and the first deleted one is UID 8, so 5 and 7 are both true promises.
	b.hdr.first_unseen_uid_lowwater = 5;
	b.hdr.first_deleted_uid_lowwater = 7;
	// UIDs 2 4 6 8 10: seen, seen, unseen, deleted+seen, flagged
	open_with({ MAIL_SEEN, MAIL_SEEN, 0, MAIL_DELETED | MAIL_SEEN, MAIL_FLAGGED }, b);
	// The mask selects the bits to compare and flags gives the values they must have. Flags 0 with
	// mask MAIL_SEEN finds the first unseen message, sequence 3. Sequence 4 matches MAIL_DELETED
	// although it is also seen, because that bit is outside the mask. In the last row the message
	// must be seen and not deleted.
	struct {
		enum mail_flags flags;
		uint8_t mask;
		uint32_t seq;
	} cases[] = {
		{ (enum mail_flags)0, MAIL_SEEN, 3 },
		{ MAIL_DELETED, MAIL_DELETED, 4 },
		{ MAIL_FLAGGED, MAIL_FLAGGED, 5 },
		{ MAIL_SEEN, MAIL_SEEN, 1 },
		{ MAIL_DRAFT, MAIL_DRAFT, 0 },
		{ MAIL_SEEN, MAIL_SEEN | MAIL_DELETED, 1 },
	};
	for (const auto &c : cases) {
		uint32_t seq = 99;
		mail_index_lookup_first(view, c.flags, c.mask, &seq);
		EXPECT_EQ(seq, c.seq) << c.flags << "/" << (int)c.mask;
	}
}

TEST_F(MailIndexViewTest, LookupFirstWhenTheLowwaterUidIsGone)
{
	index_file_builder b;
	// no message has UID 5: the scan starts at the next one above
	b.hdr.first_unseen_uid_lowwater = 5;
	// The next UID above 5 is 6 at sequence 3. It is unseen, so the scan ends where it starts.
	open_with({ MAIL_SEEN, MAIL_SEEN, 0, 0, 0 }, b);
	uint32_t seq;
	mail_index_lookup_first(view, (enum mail_flags)0, MAIL_SEEN, &seq);
	EXPECT_EQ(seq, 3u);
}

TEST_F(MailIndexViewTest, ExtensionSizesAndResetIds)
{
	index_file_builder b;
	// Records of 16 bytes leave 8 bytes for the extension after the 8 byte base record. Its header
	// data is 8 bytes long too, so the sizes read back below are all 8.
	b.hdr.record_size = 16;
	b.add_ext("ext", "hdrdata!", 8, 8, 8, 42);
	open_with({ 0 }, b);
	uint32_t ext_id;
	ASSERT_TRUE(mail_index_ext_lookup(index, "ext", &ext_id));
	const struct mail_index_ext *ext = mail_index_view_get_ext(view, ext_id);
	ASSERT_NE(ext, nullptr);
	EXPECT_STREQ(ext->name, "ext");
	uint32_t hdr_size;
	uint16_t rec_size, rec_align;
	mail_index_ext_get_size(view, ext_id, view->map, &hdr_size, &rec_size, &rec_align);
	EXPECT_EQ(hdr_size, 8u);
	EXPECT_EQ(rec_size, 8u);
	EXPECT_EQ(rec_align, 8u);
	// The keywords extension is registered with the index but is not in this file's map. Queries
	// for it report emptiness in their own ways: size 0, no reset id, a NULL data pointer or a
	// NULL extension. Outputs the caller doesn't need may be NULL.
	mail_index_ext_get_size(view, index->keywords_ext_id, view->map, &hdr_size, NULL, NULL);
	EXPECT_EQ(hdr_size, 0u);
	uint32_t reset_id;
	EXPECT_TRUE(mail_index_ext_get_reset_id(view, view->map, ext_id, &reset_id));
	EXPECT_EQ(reset_id, 42u);
	EXPECT_FALSE(mail_index_ext_get_reset_id(view, view->map, index->keywords_ext_id,
						 &reset_id));
	const void *data;
	size_t size;
	mail_index_map_get_header_ext(view, view->map, index->keywords_ext_id, &data, &size);
	EXPECT_EQ(data, nullptr);
	EXPECT_EQ(size, 0u);
	EXPECT_EQ(mail_index_view_get_ext(view, index->keywords_ext_id), nullptr);
}

TEST_F(MailIndexViewTest, HeaderExtensionComesFromTheCurrentMap)
{
	index_file_builder b;
	b.add_ext("drv", "old!");
	open_with({ 0 }, b);
	uint32_t ext_id, idx;
	ASSERT_TRUE(mail_index_ext_lookup(index, "drv", &ext_id));

	// a refresh gives the index a newer map while the view keeps its own
	struct mail_index_map *newer = mail_index_map_clone(index->map);
	// ext_id belongs to the index, while each map orders its extensions itself, so the id must be
	// translated before it can index the map's array.
	ASSERT_TRUE(mail_index_map_get_ext_idx(newer, ext_id, &idx));
	const struct mail_index_ext *ext = array_idx(&newer->extensions, idx);
	// The new text is as long as the old one, which keeps the extension's stored offset and size
	// right. The view's map has its own header buffer and doesn't change.
	buffer_write(newer->hdr_copy_buf, ext->hdr_offset, "new!", 4);
	// This drops only the index's reference. The view holds another one, so view->map stays valid
	// after the index takes over the newer map.
	mail_index_unmap(&index->map);
	index->map = newer;

	const void *data;
	size_t size;
	// This call goes through the view but reads the index's current map; the next one reads
	// whichever map it is given.
	mail_index_get_header_ext(view, ext_id, &data, &size);
	EXPECT_EQ(std::string((const char *)data, size), "new!");
	mail_index_map_get_header_ext(view, view->map, ext_id, &data, &size);
	EXPECT_EQ(std::string((const char *)data, size), "old!");
}

TEST_F(MailIndexViewTest, OldViewSeesNewFlagsAndExpunges)
{
	open_with({ 0, 0, 0 });
	// A second index object on the same directory plays another process, so its commit reaches the
	// first index only through the files.
	struct mail_index *other = test_index_open(dir.path());
	struct mail_index_view *other_view = mail_index_view_open(other);
	struct mail_index_transaction *t =
		mail_index_transaction_begin(other_view, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	mail_index_update_flags(t, 1, MODIFY_ADD, MAIL_FLAGGED);
	mail_index_expunge(t, 2);
	uint32_t log_seq;
	uoff_t log_offset;
	ASSERT_EQ(mail_index_transaction_commit(&t, &log_seq, &log_offset), 0);
	mail_index_view_close(&other_view);
	mail_index_free(&other);

	// The refresh brings the commit into index->map and leaves view->map alone. UID 4 is then
	// known to the view but gone from the index's map, which is what makes sequence 2 expunged.
	ASSERT_EQ(mail_index_refresh(index), 0);
	EXPECT_EQ(index->map->hdr.messages_count, 2u);
	// the view still shows three messages, with the newest flags
	EXPECT_EQ(mail_index_view_get_messages_count(view), 3u);
	EXPECT_EQ(mail_index_lookup(view, 1)->flags, MAIL_FLAGGED);
	EXPECT_FALSE(mail_index_is_expunged(view, 1));
	EXPECT_TRUE(mail_index_is_expunged(view, 2));
	EXPECT_FALSE(mail_index_is_expunged(view, 3));
	struct mail_index_map *map;
	// UID 6 is sequence 3 in the view but sequence 2 in the newer map, so the record can't be
	// fetched by the view's sequence. It points into index->map, which must stay alive for as long
	// as the caller uses the record.
	const struct mail_index_record *rec = mail_index_lookup_full(view, 3, &map);
	EXPECT_EQ(rec->uid, 6u);
	EXPECT_EQ(map, index->map);
	ASSERT_TRUE(array_is_created(&view->map_refs));
	// Several lookups went to the same newer map, yet the view holds a single reference to it.
	EXPECT_EQ(array_count(&view->map_refs), 1u);
	mail_index_view_unref_maps(view);
	EXPECT_EQ(array_count(&view->map_refs), 0u);

	struct mail_index_view *fresh = mail_index_view_open(index);
	EXPECT_EQ(mail_index_view_get_messages_count(fresh), 2u);
	mail_index_view_close(&fresh);
}

TEST_F(MailIndexViewTest, ReaderWhileAnotherProcessAppends)
{
	open_with({ 0, 0 });
	const unsigned int appends = 60;
	// The child writes through an index object of its own. It leaves with _exit(), so the fixture
	// and temp_dir it inherited are not torn down a second time.
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		struct mail_index *writer = mail_index_alloc(dir.path().c_str(), TEST_INDEX_PREFIX);
		bool ok = mail_index_open(writer, MAIL_INDEX_OPEN_FLAG_CREATE,
					  FILE_LOCK_METHOD_FCNTL) == 1;
		for (unsigned int i = 0; ok && i < appends; i++) {
			struct mail_index_view *wview = mail_index_view_open(writer);
			struct mail_index_transaction *t = mail_index_transaction_begin(
				wview, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
			uint32_t seq, log_seq;
			uoff_t log_offset;
			// The UIDs run from 11 to 70, above the UID 4 already in the file, so they keep
			// ascending.
			mail_index_append(t, 11 + i, &seq);
			ok = mail_index_transaction_commit(&t, &log_seq, &log_offset) == 0;
			mail_index_view_close(&wview);
		}
		mail_index_free(&writer);
		_exit(ok ? 0 : 1);
	}

	// every picture the reader gets is whole: ascending UIDs, the count never shrinks
	uint32_t last_count = 2;
	int status = 0;
	for (;;) {
		// The child's end is sampled before the refresh. The round that sees it finished therefore
		// reads everything committed, and last_count can reach 2 + 60 = 62. Sampled afterwards,
		// the last appends could be missed.
		bool done = waitpid(pid, &status, WNOHANG) == pid;
		ASSERT_EQ(mail_index_refresh(index), 0);
		struct mail_index_view *v = mail_index_view_open(index);
		uint32_t count = mail_index_view_get_messages_count(v);
		EXPECT_GE(count, last_count);
		last_count = count;
		uint32_t prev_uid = 0;
		for (uint32_t seq = 1; seq <= count; seq++) {
			uint32_t uid;
			mail_index_lookup_uid(v, seq, &uid);
			ASSERT_GT(uid, prev_uid);
			prev_uid = uid;
		}
		mail_index_view_close(&v);
		if (done)
			break;
	}
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	EXPECT_EQ(last_count, 2 + appends);
	// the old view is unchanged
	EXPECT_EQ(mail_index_view_get_messages_count(view), 2u);
}

TEST_F(MailIndexViewTest, BrokenRecordIsReportedOnceAndRepaired)
{
	index_log_capture log;
	open_with({ MAIL_SEEN, 0, 0 });
	// Zero is no valid UID. The record is damaged in the map after the file has been read, so the
	// lookup is what finds it.
	MAIL_INDEX_REC_AT_SEQ(view->map, 2)->uid = 0;
	struct mail_index_map *map;
	// The caller gets a record with UID 0 and no flags instead of NULL.
	const struct mail_index_record *rec = mail_index_lookup_full(view, 2, &map);
	EXPECT_EQ(rec->uid, 0u);
	EXPECT_EQ(rec->flags, 0);
	EXPECT_TRUE(mail_index_is_expunged(view, 2));
	EXPECT_TRUE(view->inconsistent);
	EXPECT_TRUE(mail_index_view_is_inconsistent(view));
	std::string msg = "Corrupted Index file " + (dir / "pelmora.index") + ": Record [2].uid=0";
	// Each comparison adds 0 or 1. The lookup and the expunge check both meet the broken record,
	// but only one report may come of it.
	unsigned int reported = 0;
	for (const std::string &line : log.lines())
		reported += line == msg;
	EXPECT_EQ(reported, 1u);
	EXPECT_TRUE(log.contains("Fixed index file " + (dir / "pelmora.index") +
				 ": Record UIDs have zeroes"));
	const void *data;
	bool expunged;
	mail_index_lookup_ext(view, 2, index->keywords_ext_id, &data, &expunged);
	EXPECT_EQ(data, nullptr);
	// The repair drops the zeroed record, leaving 3 - 1 = 2.
	EXPECT_EQ(index->map->hdr.messages_count, 2u);
}

TEST_F(MailIndexViewTest, InconsistentAfterIndexIdChange)
{
	open_with({ 0 });
	EXPECT_FALSE(mail_index_view_is_inconsistent(view));
	index->inconsistency_id++;
	EXPECT_TRUE(mail_index_view_is_inconsistent(view));
	// With the id put back, a comparison of ids would pass again, so only the remembered bit can
	// answer the next check.
	index->inconsistency_id--;
	// the bit sticks
	EXPECT_TRUE(mail_index_view_is_inconsistent(view));
}

TEST_F(MailIndexViewTest, CloneAndReferences)
{
	open_with({ 0, 0 });
	// The index and the view both hold this map, so later counts are compared with this baseline
	// and not with a fixed number.
	int map_refs = view->map->refcount;
	// The clone is filled into the caller's storage. It is not closed as a view here; what it owns
	// is released piece by piece at the end.
	struct mail_index_view clone;
	mail_index_view_clone(&clone, view);
	EXPECT_EQ(clone.refcount, 1);
	EXPECT_EQ(clone.map, view->map);
	EXPECT_EQ(view->map->refcount, map_refs + 1);
	EXPECT_NE(clone.log_view, view->log_view);
	EXPECT_EQ(clone.log_file_head_offset, view->log_file_head_offset);
	EXPECT_EQ(clone.v.lookup_full, view->v.lookup_full);

	// Closing drops one of the two references and clears the pointer it was given, while view
	// stays open through the other.
	mail_index_view_ref(view);
	struct mail_index_view *second = view;
	mail_index_view_close(&second);
	EXPECT_EQ(second, nullptr);
	EXPECT_EQ(view->refcount, 1);

	mail_index_view_transaction_ref(view);
	EXPECT_EQ(view->transactions, 1);
	mail_index_view_transaction_unref(view);
	EXPECT_EQ(view->transactions, 0);
	EXPECT_EQ(mail_index_view_get_index(view), index);

	// the clone's own resources: its log view and its map reference
	mail_transaction_log_view_close(&clone.log_view);
	mail_index_unmap(&clone.map);
	array_free(&clone.module_contexts);
	EXPECT_EQ(view->map->refcount, map_refs);
}

TEST_F(MailIndexViewTest, ViewPositionsComeFromTheMap)
{
	index_file_builder b;
	b.hdr.log_file_head_offset = 40;
	open_with({ 0 }, b);
	// The expected positions are read from the map and not taken from the 40 above, so the checks
	// hold whatever the open makes of the header.
	EXPECT_EQ(view->log_file_head_seq, index->map->hdr.log_file_seq);
	EXPECT_EQ(view->log_file_head_offset, index->map->hdr.log_file_head_offset);
	EXPECT_EQ(view->log_file_expunge_seq, view->log_file_head_seq);
	EXPECT_EQ(view->log_file_expunge_offset, view->log_file_head_offset);
	EXPECT_EQ(view->indexid, index->indexid);
}

TEST_F(MailIndexViewTest, DummyView)
{
	open_with({ 0 });
	struct mail_index_view *dummy = mail_index_dummy_view_open(index);
	// Without a map there is nothing to count, so a fixed value near the top of the range is
	// given: 0xfffffffd is (uint32_t)-3. There is no lookup function either, so records can't be
	// read through this view.
	EXPECT_EQ(mail_index_view_get_messages_count(dummy), 0xfffffffdu);
	EXPECT_EQ(dummy->map, nullptr);
	EXPECT_EQ(dummy->log_view, nullptr);
	EXPECT_EQ(dummy->v.lookup_full, nullptr);
	mail_index_view_close(&dummy);
}

TEST(MailIndexViewDeath, OutOfRangeSequences)
{
	temp_dir dir;
	index_file_builder b;
	b.add_record(1);
	write_file(dir / "pelmora.index", b.bytes());
	struct mail_index *index = test_index_open(dir.path());
	struct mail_index_view *view = mail_index_view_open(index);
	uint32_t uid, seq1, seq2;
	// EXPECT_DEATH runs its statement in a child process, so the view and index here survive and
	// are closed normally. With one message, only sequence 1 is valid: 2 is too high and 0 too
	// low. A UID range must start at 1 or above and must not be reversed.
	EXPECT_DEATH(mail_index_lookup_uid(view, 2, &uid), "");
	EXPECT_DEATH(mail_index_lookup(view, 0), "");
	EXPECT_DEATH(mail_index_lookup_seq_range(view, 0, 5, &seq1, &seq2), "");
	EXPECT_DEATH(mail_index_lookup_seq_range(view, 5, 4, &seq1, &seq2), "");
	mail_index_view_close(&view);
	mail_index_free(&index);
}

}
