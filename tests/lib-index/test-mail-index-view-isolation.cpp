// View isolation: a view opened before an append, an expunge or a flag change is committed (by
// its own or another index object) keeps its message count and UIDs across index refreshes and
// syncs until the view itself is synchronised; flag changes reach it in place and are reported.
#include "mail-index-fixture.h"
#include "mail-index-view-private.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

// UIDs 1..4 before every case
const std::vector<uint32_t> initial_uids = { 1, 2, 3, 4 };

struct isolation_case {
	const char *name;
	std::function<void(struct mail_index_transaction *)> fill;
	enum mail_index_transaction_flags flags;
	std::vector<uint32_t> uids_after;
	// flags of the message with UID 2 after the change; a view sees them before its sync
	uint8_t uid2_flags_after;
	// (uid1, uid2) of the flag changes the view's sync reports
	std::vector<std::pair<uint32_t, uint32_t>> flag_changes;
	std::vector<std::pair<uint32_t, uint32_t>> expunged_seqs;
};

const isolation_case cases[] = {
	{ "flag_change",
	  [](struct mail_index_transaction *t) {
		  mail_index_update_flags(t, 2, MODIFY_ADD, MAIL_SEEN);
	  }, (enum mail_index_transaction_flags)0,
	  { 1, 2, 3, 4 }, MAIL_SEEN, { { 2, 2 } }, {} },
	{ "expunge",
	  [](struct mail_index_transaction *t) { mail_index_expunge(t, 3); },
	  MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL,
	  { 1, 2, 4 }, 0, {}, { { 3, 3 } } },
	{ "append",
	  [](struct mail_index_transaction *t) {
		  uint32_t seq;
		  mail_index_append(t, 5, &seq);
		  mail_index_append(t, 6, &seq);
	  }, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL,
	  { 1, 2, 3, 4, 5, 6 }, 0, {}, {} },
	{ "all_three",
	  [](struct mail_index_transaction *t) {
		  uint32_t seq;
		  mail_index_update_flags(t, 2, MODIFY_ADD, MAIL_FLAGGED);
		  mail_index_expunge(t, 1);
		  mail_index_append(t, 5, &seq);
	  }, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL,
	  { 2, 3, 4, 5 }, MAIL_FLAGGED, { { 2, 2 } }, { { 1, 1 } } },
};

void PrintTo(const isolation_case &c, std::ostream *os)
{
	*os << c.name;
}

// the change is committed through the view's own index object or through another one
class MailIndexViewIsolationTest
	: public ::testing::TestWithParam<std::tuple<isolation_case, bool>> {
protected:
	temp_dir dir;
	struct mail_index *index = NULL, *other = NULL;
	struct mail_index *writer = NULL;
	struct mail_index_view *view = NULL;

	void SetUp() override
	{
		index = test_index_open(dir.path());
		commit(index, [](struct mail_index_transaction *t) {
			uint32_t uid_validity = 77, seq;
			mail_index_update_header(t, offsetof(struct mail_index_header, uid_validity),
						 &uid_validity, sizeof(uid_validity), false);
			for (uint32_t uid : initial_uids)
				mail_index_append(t, uid, &seq);
		}, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
		view = mail_index_view_open(index);
		other = test_index_open(dir.path());
		writer = std::get<1>(GetParam()) ? other : index;
	}
	void TearDown() override
	{
		if (view != NULL)
			mail_index_view_close(&view);
		mail_index_free(&other);
		mail_index_free(&index);
	}

	static void commit(struct mail_index *idx,
			   const std::function<void(struct mail_index_transaction *)> &fill,
			   enum mail_index_transaction_flags flags)
	{
		ASSERT_EQ(mail_index_refresh(idx), 0);
		struct mail_index_view *v = mail_index_view_open(idx);
		struct mail_index_transaction *t = mail_index_transaction_begin(v, flags);
		fill(t);
		ASSERT_EQ(mail_index_transaction_commit(&t, NULL, NULL), 0);
		mail_index_view_close(&v);
	}
	// the index's own sync, as a storage driver runs it, with nothing to hand back
	void index_sync()
	{
		struct mail_index_sync_ctx *ctx;
		struct mail_index_view *sync_view;
		struct mail_index_transaction *sync_trans;
		ASSERT_EQ(mail_index_sync_begin(index, &ctx, &sync_view, &sync_trans,
						(enum mail_index_sync_flags)0), 1);
		struct mail_index_sync_rec rec;
		while (mail_index_sync_next(ctx, &rec)) {
		}
		ASSERT_EQ(mail_index_sync_commit(&ctx), 0);
	}
	std::vector<uint32_t> view_uids(struct mail_index_view *v)
	{
		std::vector<uint32_t> uids;
		for (uint32_t seq = 1; seq <= mail_index_view_get_messages_count(v); seq++) {
			uint32_t uid;
			mail_index_lookup_uid(v, seq, &uid);
			uids.push_back(uid);
		}
		return uids;
	}
	uint8_t uid2_flags(struct mail_index_view *v)
	{
		uint32_t seq;
		if (!mail_index_lookup_seq(v, 2, &seq))
			return 0xff;
		return mail_index_lookup(v, seq)->flags;
	}
};

TEST_P(MailIndexViewIsolationTest, old_view_keeps_its_picture_until_synchronised)
{
	const isolation_case &c = std::get<0>(GetParam());
	commit(writer, c.fill, c.flags);

	// the index moves on, by refresh and by its own sync; the view's picture does not
	ASSERT_EQ(mail_index_refresh(index), 0);
	EXPECT_EQ(view_uids(view), initial_uids);
	index_sync();
	ASSERT_EQ(mail_index_refresh(index), 0);
	EXPECT_EQ(view_uids(view), initial_uids);
	EXPECT_EQ(uid2_flags(view), c.uid2_flags_after);
	struct mail_index_view *fresh = mail_index_view_open(index);
	EXPECT_EQ(view_uids(fresh), c.uids_after);
	mail_index_view_close(&fresh);
	// a message gone from the index is still there to the view, marked expunged
	for (const auto &range : c.expunged_seqs) {
		for (uint32_t seq = range.first; seq <= range.second; seq++)
			EXPECT_TRUE(mail_index_is_expunged(view, seq)) << seq;
	}

	struct mail_index_view_sync_ctx *ctx = mail_index_view_sync_begin(
		view, (enum mail_index_view_sync_flags)0);
	const ARRAY_TYPE(seq_range) *expunges;
	mail_index_view_sync_get_expunges(ctx, &expunges);
	std::vector<std::pair<uint32_t, uint32_t>> expunged, flag_changes;
	unsigned int count;
	const struct seq_range *range = array_get(expunges, &count);
	for (unsigned int i = 0; i < count; i++)
		expunged.emplace_back(range[i].seq1, range[i].seq2);
	struct mail_index_view_sync_rec rec;
	while (mail_index_view_sync_next(ctx, &rec)) {
		if (rec.type == MAIL_INDEX_VIEW_SYNC_TYPE_FLAGS)
			flag_changes.emplace_back(rec.uid1, rec.uid2);
	}
	bool delayed;
	ASSERT_EQ(mail_index_view_sync_commit(&ctx, &delayed), 0);
	EXPECT_FALSE(delayed);
	EXPECT_EQ(expunged, c.expunged_seqs);
	EXPECT_EQ(flag_changes, c.flag_changes);
	EXPECT_FALSE(mail_index_view_is_inconsistent(view));

	EXPECT_EQ(view_uids(view), c.uids_after);
	EXPECT_EQ(uid2_flags(view), c.uid2_flags_after);
	EXPECT_EQ(mail_index_get_header(view)->messages_count, c.uids_after.size());
}

TEST_P(MailIndexViewIsolationTest, two_old_views_stay_apart_when_one_synchronises)
{
	const isolation_case &c = std::get<0>(GetParam());
	struct mail_index_view *second = mail_index_view_open(index);
	commit(writer, c.fill, c.flags);
	ASSERT_EQ(mail_index_refresh(index), 0);

	struct mail_index_view_sync_ctx *ctx = mail_index_view_sync_begin(
		second, (enum mail_index_view_sync_flags)0);
	struct mail_index_view_sync_rec rec;
	while (mail_index_view_sync_next(ctx, &rec)) {
	}
	bool delayed;
	ASSERT_EQ(mail_index_view_sync_commit(&ctx, &delayed), 0);
	EXPECT_EQ(view_uids(second), c.uids_after);
	// the first view has not synchronised and keeps its old messages
	EXPECT_EQ(view_uids(view), initial_uids);
	EXPECT_EQ(mail_index_get_header(view)->messages_count, initial_uids.size());
	mail_index_view_close(&second);
	EXPECT_EQ(view_uids(view), initial_uids);
}

INSTANTIATE_TEST_SUITE_P(
	Changes, MailIndexViewIsolationTest,
	::testing::Combine(::testing::ValuesIn(cases), ::testing::Bool()),
	[](const ::testing::TestParamInfo<std::tuple<isolation_case, bool>> &info) {
		return std::string(std::get<0>(info.param).name) +
			(std::get<1>(info.param) ? "_by_another_index" : "_by_the_same_index");
	});

} // namespace
