// Mailbox synchronisation over the index: flag changes, hidden changes, expunges in
// falling order, failed driver syncs, \Recent tracking, the full-sync decision and the
// small conversions.
#include "lib.h"
#include "ioloop.h"
#include "mailbox-search-result.h"
#include "index-fixture.h"

#include <vector>

// A copy of a sync record with the equality that EXPECT_EQ needs to compare whole vectors, order
// included.
struct sync_rec {
	uint32_t seq1, seq2;
	enum mailbox_sync_type type;
	bool operator==(const sync_rec &o) const
	{
		return seq1 == o.seq1 && seq2 == o.seq2 && type == o.type;
	}
};

// Prints the range 5 to 6 as "5-6/" and the number of the type, so a failed comparison can be
// read.
static std::ostream &operator<<(std::ostream &os, const sync_rec &r)
{
	return os << r.seq1 << "-" << r.seq2 << "/" << r.type;
}

// Tests record changes with change(), which leaves the open view as it was, and then collect what
// a sync reports with sync_all(). Sequences given to change() are those of the view before that
// sync.
class IndexSyncTest : public RawTest {
protected:
	// A raw mailbox whose index holds UIDs 1..count.
	struct mailbox *open_box(unsigned int count)
	{
		struct mailbox *box = open_text("Subject: x\n\nbody\n");
		append_uids(box, count);
		return box;
	}

	// Changes as a driver records them, through a mailbox transaction: seqs to
	// expunge, seqs to flag.
	void change(struct mailbox *box, std::vector<uint32_t> expunge,
		    std::vector<uint32_t> flag, bool hide = false)
	{
		// The external flag marks the changes as already made in the storage, not as requests to
		// carry out. hide adds the flag that keeps them out of the ordinary flag results.
		struct mailbox_transaction_context *t = mailbox_transaction_begin(box,
			hide ? MAILBOX_TRANSACTION_FLAG_HIDE | MAILBOX_TRANSACTION_FLAG_EXTERNAL :
			MAILBOX_TRANSACTION_FLAG_EXTERNAL);
		struct index_transaction_context *it = (struct index_transaction_context *)t;

		// Flags are recorded before expunges, so a sequence may stand in both lists. Expunging one
		// message does not renumber the others within the transaction.
		for (uint32_t seq : flag)
			mail_index_update_flags(it->trans, seq, MODIFY_ADD, MAIL_FLAGGED);
		for (uint32_t seq : expunge)
			mail_index_expunge(it->trans, seq);
		EXPECT_EQ(mailbox_transaction_commit(&t), 0);
	}

	// Runs a sync to its end and returns its records in the order given. The one rec is filled
	// anew by each call, so its values are copied out before the next. A sync that is expected to
	// fail cannot use this helper, because it checks that the deinit returns 0.
	std::vector<sync_rec> sync_all(struct mailbox *box,
				       enum mailbox_sync_flags flags = (enum mailbox_sync_flags)0)
	{
		std::vector<sync_rec> recs;
		struct mailbox_sync_context *ctx = mailbox_sync_init(box, flags);
		struct mailbox_sync_rec rec;

		while (mailbox_sync_next(ctx, &rec))
			recs.push_back({ rec.seq1, rec.seq2, rec.type });
		EXPECT_EQ(mailbox_sync_deinit(&ctx, (enum mailbox_status_items)0, NULL), 0);
		return recs;
	}

	// The count follows the synced view: an expunge that is recorded but not yet synced is still
	// counted.
	static uint32_t messages(struct mailbox *box)
	{
		struct mailbox_status status;

		mailbox_get_status(box, STATUS_MESSAGES, &status);
		return status.messages;
	}
};

// Falling order keeps the remaining sequences valid while a reader removes messages: taking out 9
// leaves 5, 6 and 2 where they were. The neighbours 5 and 6 come as one range, and 10 - 4 leaves 6
// messages.
TEST_F(IndexSyncTest, ExpungesComeHighestFirst)
{
	struct mailbox *box = open_box(10);

	change(box, { 2, 5, 6, 9 }, {});
	std::vector<sync_rec> expected = {
		{ 9, 9, MAILBOX_SYNC_TYPE_EXPUNGE },
		{ 5, 6, MAILBOX_SYNC_TYPE_EXPUNGE },
		{ 2, 2, MAILBOX_SYNC_TYPE_EXPUNGE },
	};
	EXPECT_EQ(sync_all(box), expected);
	EXPECT_EQ(messages(box), 6U);
	close_box(&box);
}

// Message 3 is both flagged and expunged, and only the expunge is reported. The flag range is
// thereby cut from 1-3 to 1-2, and it comes before the expunge.
TEST_F(IndexSyncTest, FlagChangesAndExpungedMessages)
{
	struct mailbox *box = open_box(4);

	change(box, { 3 }, { 1, 2, 3 });
	std::vector<sync_rec> expected = {
		{ 1, 2, MAILBOX_SYNC_TYPE_FLAGS },
		{ 3, 3, MAILBOX_SYNC_TYPE_EXPUNGE },
	};
	EXPECT_EQ(sync_all(box), expected);
	close_box(&box);
}

TEST_F(IndexSyncTest, HiddenChangesOnlyWithCondstore)
{
	struct mailbox *box = open_box(3);

	change(box, {}, { 2 }, true);
	EXPECT_EQ(sync_all(box), std::vector<sync_rec>());

	// The hidden change to message 2 was used up by the sync above, so enabling the feature now
	// does not bring it back. From here on a hidden change is reported as a modseq record, after
	// the flag records.
	EXPECT_EQ(mailbox_enable(box, MAILBOX_FEATURE_CONDSTORE), 1);
	change(box, {}, { 3 }, true);
	change(box, {}, { 1 });
	std::vector<sync_rec> expected = {
		{ 1, 1, MAILBOX_SYNC_TYPE_FLAGS },
		{ 3, 3, MAILBOX_SYNC_TYPE_MODSEQ },
	};
	EXPECT_EQ(sync_all(box), expected);
	close_box(&box);
}

TEST_F(IndexSyncTest, UnreadChangesAreDrainedByTheDeinit)
{
	struct mailbox *box = open_box(3);
	struct mailbox_status status;

	change(box, { 1, 3 }, { 2 });
	// mailbox_sync() hands no records to the caller, so finishing the sync has to apply the
	// expunges by itself. UID 1, the one recent message of a fresh box, is among those expunged,
	// which makes the recent count 0.
	EXPECT_EQ(mailbox_sync(box, (enum mailbox_sync_flags)0, STATUS_MESSAGES | STATUS_RECENT,
			       &status), 0);
	EXPECT_EQ(status.messages, 1U);
	EXPECT_EQ(status.recent, 0U);
	EXPECT_FALSE(mailbox_is_inconsistent(box));
	// and the next sync has nothing left
	EXPECT_EQ(sync_all(box), std::vector<sync_rec>());
	close_box(&box);
}

TEST_F(IndexSyncTest, AFailedDriverSyncYieldsNothingAndFails)
{
	struct mailbox *box = open_box(2);
	struct mailbox_sync_rec rec;

	change(box, { 2 }, {});
	// The last argument tells the index layer that the driver's own sync failed. The context must
	// still be ended with the deinit, which passes the failure on as -1 without marking the
	// mailbox inconsistent.
	struct mailbox_sync_context *ctx =
		index_mailbox_sync_init(box, (enum mailbox_sync_flags)0, true);
	EXPECT_FALSE(mailbox_sync_next(ctx, &rec));
	EXPECT_EQ(mailbox_sync_deinit(&ctx, STATUS_MESSAGES, NULL), -1);
	EXPECT_FALSE(mailbox_is_inconsistent(box));

	// the changes are still there for the next sync
	std::vector<sync_rec> expected = { { 2, 2, MAILBOX_SYNC_TYPE_EXPUNGE } };
	EXPECT_EQ(sync_all(box), expected);
	close_box(&box);
}

TEST_F(IndexSyncTest, NoExpungesLeavesThemForLater)
{
	struct mailbox *box = open_box(2);

	change(box, { 1 }, {});
	// The expunge is held back, not lost: the view keeps both messages until a sync without the
	// flag reports it.
	EXPECT_EQ(sync_all(box, MAILBOX_SYNC_FLAG_NO_EXPUNGES), std::vector<sync_rec>());
	EXPECT_EQ(messages(box), 2U);
	std::vector<sync_rec> expected = { { 1, 1, MAILBOX_SYNC_TYPE_EXPUNGE } };
	EXPECT_EQ(sync_all(box), expected);
	EXPECT_EQ(messages(box), 1U);
	close_box(&box);
}

TEST_F(IndexSyncTest, ExpungedMessagesLeaveSavedResults)
{
	struct mailbox *box = open_box(4);
	struct mail_search_result *result =
		mailbox_search_result_alloc(box, NULL, (enum mailbox_search_result_flags)0);

	// The result holds UIDs, not sequences, so the entries for 1 and 4 need no renumbering. UID 3
	// is expunged without ever having been in the result, which must do no harm.
	for (uint32_t uid : { 1, 2, 4 })
		mailbox_search_result_add(result, uid);
	change(box, { 2, 3 }, {});
	(void)sync_all(box);
	std::vector<uint32_t> left;
	for (uint32_t uid = 1; uid <= 4; uid++) {
		if (seq_range_exists(mailbox_search_result_get(result), uid))
			left.push_back(uid);
	}
	EXPECT_EQ(left, std::vector<uint32_t>({ 1, 4 }));
	mailbox_search_result_free(&result);
	close_box(&box);
}

TEST_F(IndexSyncTest, RecentSet)
{
	struct mailbox *box = open_box(5);
	struct index_mailbox *ibox = (struct index_mailbox *)box;

	// the raw sync made UID 1 recent
	EXPECT_TRUE(index_mailbox_is_recent(ibox, 1));
	EXPECT_FALSE(index_mailbox_is_recent(ibox, 2));
	// Sequences 3 to 5 are UIDs 3 to 5, which join UID 1: four recent messages.
	index_mailbox_set_recent_seq(ibox, ibox->view, 3, 5);
	EXPECT_EQ(index_mailbox_get_recent_count(ibox), 4U);
	// already marked: nothing changes
	index_mailbox_set_recent_uid(ibox, 4);
	EXPECT_EQ(index_mailbox_get_recent_count(ibox), 4U);

	// a recent message expunged elsewhere leaves the count at the next sync
	change(box, { 4 }, {});
	(void)sync_all(box);
	EXPECT_EQ(index_mailbox_get_recent_count(ibox), 3U);
	EXPECT_FALSE(index_mailbox_is_recent(ibox, 4));
	// a repaired index shows a message again below the highest recent UID
	index_mailbox_set_recent_uid(ibox, 4);
	EXPECT_TRUE(index_mailbox_is_recent(ibox, 4));
	EXPECT_EQ(index_mailbox_get_recent_count(ibox), 4U);

	index_mailbox_reset_uidvalidity(ibox);
	EXPECT_EQ(index_mailbox_get_recent_count(ibox), 0U);
	// UID 2 lies below the highest UID marked before the reset, and it counts as new because the
	// reset forgot that mark too.
	index_mailbox_set_recent_uid(ibox, 2);
	EXPECT_EQ(index_mailbox_get_recent_count(ibox), 1U);
	close_box(&box);
}

TEST_F(IndexSyncTest, RecentSeqRangesAcrossUidGaps)
{
	struct mailbox *box = open_box(12);
	struct index_mailbox *ibox = (struct index_mailbox *)box;
	// UIDs 1 2 3 6 7 9 10 11 12 after expunges; UID 7 was marked before
	change(box, { 4, 5, 8 }, {});
	(void)sync_all(box);
	// Clears UID 1, which the opening made recent, so that only the marks made below are seen.
	index_mailbox_reset_uidvalidity(ibox);
	index_mailbox_set_recent_uid(ibox, 7);
	// Sequences 2 to 9 are UIDs 2, 3, 6, 7, 9, 10, 11 and 12. The marking has to break at the
	// gaps, or the expunged 4, 5 and 8 would be marked as well.
	index_mailbox_set_recent_seq(ibox, ibox->view, 2, 9);
	std::vector<uint32_t> recent;
	// Goes one past the last UID to catch a range that runs over.
	for (uint32_t uid = 1; uid <= 13; uid++) {
		if (index_mailbox_is_recent(ibox, uid))
			recent.push_back(uid);
	}
	EXPECT_EQ(recent, std::vector<uint32_t>({ 2, 3, 6, 7, 9, 10, 11, 12 }));
	EXPECT_EQ(index_mailbox_get_recent_count(ibox), 8U);
	// marking them again counts nothing twice
	index_mailbox_set_recent_seq(ibox, ibox->view, 1, 9);
	// Only sequence 1 is new, so 8 becomes 9.
	EXPECT_EQ(index_mailbox_get_recent_count(ibox), 9U);
	close_box(&box);
}

TEST_F(IndexSyncTest, RecentUidsBeyondTheIndexDoNotCount)
{
	struct mailbox *box = open_box(1);
	struct index_mailbox *ibox = (struct index_mailbox *)box;

	// UID 7 is marked while the index holds UID 1 alone, so the count stays at that one recent
	// message.
	index_mailbox_set_recent_uid(ibox, 7);
	EXPECT_EQ(index_mailbox_get_recent_count(ibox), 1U);
	close_box(&box);
}

TEST_F(IndexSyncTest, FullSyncDecision)
{
	struct mailbox *box = open_box(1);
	struct index_mailbox *ibox = (struct index_mailbox *)box;

	// The clock is set by hand. Four seconds on, a fast sync does not ask for a full one, but a
	// sync without the flag does. At 5009, five seconds after the second check, the fast sync asks
	// for it as well.
	ioloop_time = 5000;
	EXPECT_TRUE(index_mailbox_want_full_sync(ibox, (enum mailbox_sync_flags)0));
	ioloop_time += 4;
	EXPECT_FALSE(index_mailbox_want_full_sync(ibox, MAILBOX_SYNC_FLAG_FAST));
	EXPECT_TRUE(index_mailbox_want_full_sync(ibox, (enum mailbox_sync_flags)0));
	ioloop_time += 5;
	EXPECT_TRUE(index_mailbox_want_full_sync(ibox, MAILBOX_SYNC_FLAG_FAST));
	close_box(&box);
}

// The keyword changes all fold into the flags type, and an append has no counterpart and gives 0.
TEST(IndexSyncConversions, SyncTypes)
{
	const std::pair<enum mail_index_sync_type, unsigned int> cases[] = {
		{ MAIL_INDEX_SYNC_TYPE_EXPUNGE, MAILBOX_SYNC_TYPE_EXPUNGE },
		{ MAIL_INDEX_SYNC_TYPE_FLAGS, MAILBOX_SYNC_TYPE_FLAGS },
		{ MAIL_INDEX_SYNC_TYPE_KEYWORD_ADD, MAILBOX_SYNC_TYPE_FLAGS },
		{ MAIL_INDEX_SYNC_TYPE_KEYWORD_REMOVE, MAILBOX_SYNC_TYPE_FLAGS },
		{ MAIL_INDEX_SYNC_TYPE_KEYWORD_RESET, MAILBOX_SYNC_TYPE_FLAGS },
		{ MAIL_INDEX_SYNC_TYPE_APPEND, 0 },
	};
	for (const auto &c : cases)
		EXPECT_EQ((unsigned int)index_sync_type_convert(c.first), c.second) << c.first;
}

TEST(IndexSyncConversions, KeywordArrays)
{
	// Pointers let a row tell a missing array from an empty one, which must compare equal. Order
	// does not matter, { 1, 2 } equals { 2, 1 }, but the count does: { 1 } differs from { 1, 1 }.
	// The loop frees the vectors.
	const struct {
		std::vector<unsigned int> *k1, *k2;
		bool equal;
	} cases[] = {
		{ NULL, NULL, true },
		{ NULL, new std::vector<unsigned int>{}, true },
		{ new std::vector<unsigned int>{}, NULL, true },
		{ NULL, new std::vector<unsigned int>{ 1 }, false },
		{ new std::vector<unsigned int>{ 1, 2 }, new std::vector<unsigned int>{ 2, 1 }, true },
		{ new std::vector<unsigned int>{ 1, 2 }, new std::vector<unsigned int>{ 1, 3 }, false },
		{ new std::vector<unsigned int>{ 1 }, new std::vector<unsigned int>{ 1, 1 }, false },
	};
	for (const auto &c : cases) {
		ARRAY_TYPE(keyword_indexes) a1, a2;
		ARRAY_TYPE(keyword_indexes) *p1 = NULL, *p2 = NULL;

		// The array is created only for a vector that is present; otherwise the pointer stays NULL
		// and is passed on as such.
		if (c.k1 != NULL) {
			array_create(&a1, default_pool, 4);
			for (unsigned int i : *c.k1)
				array_append(&a1, &i, 1);
			p1 = &a1;
		}
		if (c.k2 != NULL) {
			array_create(&a2, default_pool, 4);
			for (unsigned int i : *c.k2)
				array_append(&a2, &i, 1);
			p2 = &a2;
		}
		EXPECT_EQ(index_keyword_array_cmp(p1, p2), c.equal);
		if (p1 != NULL)
			array_free(&a1);
		if (p2 != NULL)
			array_free(&a2);
		delete c.k1;
		delete c.k2;
	}
}
