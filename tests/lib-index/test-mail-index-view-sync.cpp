// View synchronisation: expunges by another index object reported as old sequences, delayed
// expunges (a log reset among them), flag and keyword changes in log order (hidden ones marked,
// DIRTY-only ones not reported), unread changes and a view ahead of its index making it
// inconsistent, repair, and the lost-log path.
#include "mail-index-fixture.h"
#include "mail-index-view-private.h"
#include "mail-transaction-log-private.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Two index objects share one directory: tests commit through other, or through the view itself,
// and then sync() brings view, which belongs to index, up to date. Until that sync the view keeps
// the six messages it was opened with.
class MailIndexViewSyncTest : public ::testing::Test {
protected:
	temp_dir dir;
	struct mail_index *index = NULL, *other = NULL;
	struct mail_index_view *view = NULL;

	void SetUp() override
	{
		index = test_index_open(dir.path());
		change(index, [](struct mail_index_transaction *t) {
			uint32_t uid_validity = 77, seq;
			mail_index_update_header(t, offsetof(struct mail_index_header, uid_validity),
						 &uid_validity, sizeof(uid_validity), false);
			// Sequence n gets UID 2n+1, so the UIDs are 3, 5, 7, 9, 11 and 13. No sequence equals
			// its UID, which makes a mix-up of the two show in the checks, and no two UIDs are
			// consecutive.
			for (uint32_t uid = 1; uid <= 6; uid++)
				mail_index_append(t, uid * 2 + 1, &seq);
		}, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
		// Opened only after the append is committed, so that the view starts with six messages and
		// not with an empty index.
		view = mail_index_view_open(index);
		other = test_index_open(dir.path());
	}
	void TearDown() override
	{
		if (view != NULL)
			mail_index_view_close(&view);
		mail_index_free(&other);
		mail_index_free(&index);
	}

	// Commits one transaction filled by fill. The refresh comes first so that a view opened here
	// has the current numbering: after sequence 3 is expunged, sequence 4 in a later call means
	// UID 11, not 9. Passing v makes the change through that view instead, in its own numbering.
	template <typename F>
	void change(struct mail_index *idx, F fill, enum mail_index_transaction_flags flags =
		    (enum mail_index_transaction_flags)0, struct mail_index_view *v = NULL)
	{
		ASSERT_EQ(mail_index_refresh(idx), 0);
		struct mail_index_view *own = v == NULL ? mail_index_view_open(idx) : NULL;
		struct mail_index_transaction *t =
			mail_index_transaction_begin(v == NULL ? own : v, flags);
		fill(t);
		ASSERT_EQ(mail_index_transaction_commit(&t, NULL, NULL), 0);
		// Only a view opened here is closed; one passed in stays with the caller.
		if (own != NULL)
			mail_index_view_close(&own);
	}

	struct result {
		int ret;
		bool delayed;
		std::vector<std::pair<uint32_t, uint32_t>> expunges;
		std::vector<struct mail_index_view_sync_rec> changes;
	};
	// Runs one whole view sync: refresh, begin, read the expunges, read the changes, commit. With
	// drain false the change records stay unread, so the commit meets them and r.changes is empty.
	result sync(enum mail_index_view_sync_flags flags = (enum mail_index_view_sync_flags)0,
		    bool drain = true)
	{
		result r;
		// EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
		// returns a value.
		EXPECT_EQ(mail_index_refresh(index), 0);
		struct mail_index_view_sync_ctx *ctx = mail_index_view_sync_begin(view, flags);
		const ARRAY_TYPE(seq_range) *expunges;
		mail_index_view_sync_get_expunges(ctx, &expunges);
		unsigned int count;
		const struct seq_range *e = array_get(expunges, &count);
		// The ranges are copied out before the commit ends the context they were fetched from.
		for (unsigned int i = 0; i < count; i++)
			r.expunges.emplace_back(e[i].seq1, e[i].seq2);
		struct mail_index_view_sync_rec rec;
		while (drain && mail_index_view_sync_next(ctx, &rec))
			r.changes.push_back(rec);
		r.ret = mail_index_view_sync_commit(&ctx, &r.delayed);
		EXPECT_EQ(ctx, nullptr);
		return r;
	}
	uint32_t uid_at(uint32_t seq)
	{
		uint32_t uid;
		mail_index_lookup_uid(view, seq, &uid);
		return uid;
	}
};

TEST_F(MailIndexViewSyncTest, expunge_by_another_index_is_reported_in_old_sequences)
{
	// UID 7 is the view's sequence 3
	change(other, [](struct mail_index_transaction *t) { mail_index_expunge(t, 3); },
	       MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	result r = sync();
	EXPECT_EQ(r.ret, 0);
	EXPECT_FALSE(r.delayed);
	ASSERT_EQ(r.expunges.size(), 1u);
	EXPECT_EQ(r.expunges[0], std::make_pair(3u, 3u));
	EXPECT_EQ(mail_index_view_get_messages_count(view), 5u);
	// The UIDs are now 3, 5, 9, 11 and 13, so the former sequence 4 has moved down to 3.
	EXPECT_EQ(uid_at(3), 9u);
	// nothing is reported twice
	r = sync();
	EXPECT_TRUE(r.expunges.empty());
	EXPECT_TRUE(r.changes.empty());
}

TEST_F(MailIndexViewSyncTest, delayed_expunges_come_with_the_next_sync)
{
	change(other, [](struct mail_index_transaction *t) { mail_index_expunge(t, 3); },
	       MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	// Committed after the expunge, so a sync that leaves the expunge out must still get past it in
	// the log to report this change.
	change(other, [](struct mail_index_transaction *t) {
		mail_index_update_flags(t, 1, MODIFY_ADD, MAIL_SEEN);
	});
	result r = sync(MAIL_INDEX_VIEW_SYNC_FLAG_NOEXPUNGES);
	EXPECT_EQ(r.ret, 0);
	EXPECT_TRUE(r.delayed);
	EXPECT_TRUE(r.expunges.empty());
	ASSERT_EQ(r.changes.size(), 1u);
	EXPECT_EQ(r.changes[0].uid1, 3u);
	EXPECT_EQ(mail_index_view_get_messages_count(view), 6u);
	EXPECT_EQ(uid_at(3), 7u);
	// the flag change is already in the view's own map
	EXPECT_EQ(mail_index_lookup(view, 1)->flags & MAIL_SEEN, MAIL_SEEN);

	r = sync();
	EXPECT_EQ(r.ret, 0);
	EXPECT_FALSE(r.delayed);
	ASSERT_EQ(r.expunges.size(), 1u);
	EXPECT_EQ(r.expunges[0], std::make_pair(3u, 3u));
	// The flag change lies after the expunge in the log but was reported by the first sync, so
	// going back for the expunge must not bring it up again.
	EXPECT_TRUE(r.changes.empty());
	EXPECT_EQ(mail_index_view_get_messages_count(view), 5u);
}

TEST_F(MailIndexViewSyncTest, flag_and_keyword_changes_in_log_order)
{
	change(other, [](struct mail_index_transaction *t) {
		mail_index_update_flags_range(t, 4, 5, MODIFY_ADD, MAIL_FLAGGED);
	});
	// only the DIRTY bit: not reported
	change(other, [](struct mail_index_transaction *t) {
		mail_index_update_flags(t, 2, MODIFY_ADD,
					(enum mail_flags)MAIL_INDEX_MAIL_FLAG_DIRTY);
	});
	change(other, [this](struct mail_index_transaction *t) {
		const char *names[] = { "work", NULL };
		struct mail_keywords *kw = mail_index_keywords_create(other, names);
		mail_index_update_keywords(t, 1, MODIFY_ADD, kw);
		mail_index_keywords_free(&kw);
	});
	// made by the view itself and hidden
	change(index, [](struct mail_index_transaction *t) {
		mail_index_update_flags(t, 6, MODIFY_ADD, MAIL_SEEN);
	}, MAIL_INDEX_TRANSACTION_FLAG_HIDE, view);

	result r = sync();
	EXPECT_EQ(r.ret, 0);
	// The records follow the order of the commits: sequences 4 and 5, then the keyword on 1, then
	// the view's own change to 6. UID 5, which got only the DIRTY bit, must be absent. The keyword
	// change has the same record type as the flag changes.
	struct want { uint32_t uid1, uid2; bool hidden; };
	// messages 4..5 are UIDs 9 and 11: two ranges
	const want expected[] = {
		{ 9, 9, false }, { 11, 11, false }, { 3, 3, false }, { 13, 13, true }
	};
	ASSERT_EQ(r.changes.size(), std::size(expected));
	for (size_t i = 0; i < r.changes.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(r.changes[i].type, MAIL_INDEX_VIEW_SYNC_TYPE_FLAGS);
		EXPECT_EQ(r.changes[i].uid1, expected[i].uid1);
		EXPECT_EQ(r.changes[i].uid2, expected[i].uid2);
		EXPECT_EQ((bool)r.changes[i].hidden, expected[i].hidden);
	}
	EXPECT_EQ(mail_index_lookup(view, 4)->flags & MAIL_FLAGGED, MAIL_FLAGGED);
}

TEST_F(MailIndexViewSyncTest, a_log_reset_is_delayed_by_a_sync_without_expunges)
{
	change(other, [](struct mail_index_transaction *t) {
		mail_index_update_flags(t, 2, MODIFY_ADD, MAIL_SEEN);
	});
	// the reset starts a new log file and refills the index with the same UIDs
	change(other, [](struct mail_index_transaction *t) {
		mail_index_reset(t);
		uint32_t uid_validity = 78, seq;
		mail_index_update_header(t, offsetof(struct mail_index_header, uid_validity),
					 &uid_validity, sizeof(uid_validity), false);
		for (uint32_t uid = 1; uid <= 6; uid++)
			mail_index_append(t, uid * 2 + 1, &seq);
		// This flag is on UID 7 and lies behind the reset, so a record for it in the first sync
		// would mean the sync had read too far.
		mail_index_update_flags(t, 3, MODIFY_ADD, MAIL_FLAGGED);
	}, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	ASSERT_EQ(mail_index_refresh(index), 0);
	uint32_t reset_file_seq = index->log->head->hdr.file_seq;
	// No previous file is named, so the new log does not continue the old one, as it would after a
	// plain rotation.
	ASSERT_EQ(index->log->head->hdr.prev_file_seq, 0u);

	// the change before the reset is still reported, nothing after it
	result r = sync(MAIL_INDEX_VIEW_SYNC_FLAG_NOEXPUNGES);
	EXPECT_EQ(r.ret, 0);
	EXPECT_FALSE(mail_index_view_is_inconsistent(view));
	ASSERT_EQ(r.changes.size(), 1u);
	EXPECT_EQ(r.changes[0].uid1, 5u);
	EXPECT_TRUE(r.expunges.empty());
	// The view's log position stays short of the new file, so that the next sync still has the
	// reset ahead of it.
	EXPECT_LT(view->log_file_head_seq, reset_file_seq);

	// a sync with expunges meets the reset
	index_log_capture log;
	r = sync();
	EXPECT_EQ(r.ret, -1);
	EXPECT_TRUE(mail_index_view_is_inconsistent(view));
	EXPECT_TRUE(log.contains(dir / "pelmora.index reset, view is now inconsistent"));
}

TEST_F(MailIndexViewSyncTest, unread_changes_make_the_view_inconsistent_until_fixed)
{
	change(other, [](struct mail_index_transaction *t) {
		mail_index_update_flags(t, 1, MODIFY_ADD, MAIL_SEEN);
	});
	// Commit finds the flag record unread and fails.
	result r = sync((enum mail_index_view_sync_flags)0, false);
	EXPECT_EQ(r.ret, -1);
	EXPECT_TRUE(mail_index_view_is_inconsistent(view));
	index_log_capture log;
	// Reading all changes this time does not help: an inconsistent view is refused until a sync
	// asks for the repair.
	r = sync();
	EXPECT_EQ(r.ret, -1);
	EXPECT_TRUE(log.contains(dir / "pelmora.index view is inconsistent"));

	r = sync(MAIL_INDEX_VIEW_SYNC_FLAG_FIX_INCONSISTENT);
	EXPECT_EQ(r.ret, 0);
	EXPECT_FALSE(mail_index_view_is_inconsistent(view));
	EXPECT_EQ(mail_index_lookup(view, 1)->flags & MAIL_SEEN, MAIL_SEEN);
}

TEST_F(MailIndexViewSyncTest, a_view_ahead_of_a_repaired_index_is_inconsistent)
{
	// as after the index was rebuilt from an older state: the view has seen more
	view->log_file_expunge_seq = view->log_file_head_seq = index->map->hdr.log_file_seq + 1;
	index_log_capture log;
	result r = sync();
	EXPECT_EQ(r.ret, -1);
	EXPECT_TRUE(mail_index_view_is_inconsistent(view));
	EXPECT_TRUE(log.contains(dir / "pelmora.index view is inconsistent"));
	r = sync(MAIL_INDEX_VIEW_SYNC_FLAG_FIX_INCONSISTENT);
	EXPECT_EQ(r.ret, 0);
	EXPECT_FALSE(mail_index_view_is_inconsistent(view));
	// The position was set one file past the index's, and the repair has brought it back to the
	// index's own.
	EXPECT_EQ(view->log_file_head_seq, index->map->hdr.log_file_seq);
}

TEST_F(MailIndexViewSyncTest, a_view_that_drains_its_changes_stays_consistent)
{
	for (uint32_t seq = 1; seq <= 6; seq++) {
		change(other, [seq](struct mail_index_transaction *t) {
			mail_index_update_flags(t, seq, MODIFY_ADD, MAIL_ANSWERED);
		});
	}
	change(other, [](struct mail_index_transaction *t) { mail_index_expunge(t, 6); },
	       MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	result r = sync();
	EXPECT_EQ(r.ret, 0);
	// Six separate commits give six records. The one for sequence 6 (UID 13) counts too, although
	// the same sync expunges that message.
	EXPECT_EQ(r.changes.size(), 6u);
	EXPECT_FALSE(mail_index_view_is_inconsistent(view));
	EXPECT_EQ(mail_index_view_get_messages_count(view), 5u);
}

TEST_F(MailIndexViewSyncTest, lost_log_changes_are_found_by_comparing_maps)
{
	// In the view's numbering this flags UID 5, expunges UID 9 and appends UID 20.
	change(other, [](struct mail_index_transaction *t) {
		mail_index_update_flags(t, 2, MODIFY_ADD, MAIL_SEEN);
		mail_index_expunge(t, 4);
		uint32_t seq;
		mail_index_append(t, 20, &seq);
	}, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	// the other index rotates twice: the log the view started in is gone
	for (int i = 0; i < 2; i++) {
		ASSERT_EQ(mail_transaction_log_lock_head(other->log), 0);
		ASSERT_EQ(mail_transaction_log_rotate(other->log, false), 0);
		// The head is looked up again after the rotation, so this unlocks the new file. It has to
		// happen before change() commits to the same log.
		mail_transaction_log_file_unlock(other->log->head);
		change(other, [](struct mail_index_transaction *t) {
			mail_index_update_flags(t, 1, MODIFY_ADD, MAIL_DRAFT);
		}, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
		other->map->write_base_header = true;
		mail_index_write(other, false);
	}
	// the view's index object moves to the new head and, with the view holding no log
	// files, lets go of the first one
	mail_transaction_log_view_clear(view->log_view, 0);
	ASSERT_EQ(mail_transaction_log_lock_head(index->log), 0);
	mail_transaction_log_file_unlock(index->log->head);
	struct mail_transaction_log_file *file;
	// A return of 0 means that file 1 is not found, which proves the log is really lost before the
	// sync is tried.
	ASSERT_EQ(mail_transaction_log_find_file(index->log, 1, false, &file), 0);

	result r = sync();
	EXPECT_EQ(r.ret, 0);
	ASSERT_EQ(r.expunges.size(), 1u);
	EXPECT_EQ(r.expunges[0], std::make_pair(4u, 4u));
	// The order is by message and not by time: UID 3 got its DRAFT flag after UID 5 was marked
	// seen, yet comes first. Setting DRAFT in both rounds gives a single record, since only the
	// end states are compared.
	ASSERT_EQ(r.changes.size(), 2u);
	EXPECT_EQ(r.changes[0].uid1, 3u);
	EXPECT_EQ(r.changes[1].uid1, 5u);
	EXPECT_FALSE(mail_index_view_is_inconsistent(view));
	// One message went and one came: 3, 5, 7, 11, 13 and 20, so the count is again 6 and the new
	// UID is last.
	EXPECT_EQ(mail_index_view_get_messages_count(view), 6u);
	EXPECT_EQ(uid_at(6), 20u);
	EXPECT_EQ(mail_index_lookup(view, 1)->flags & MAIL_DRAFT, MAIL_DRAFT);
}

} // namespace
