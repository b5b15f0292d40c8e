// The change queue over an index sync: changes queued while they cover the UID being read,
// expunges found, flags and keywords applied, and dirty flag updates left for later.
#include "lib.h"
#include "index-sync-changes.h"
#include "index-fixture.h"

// Each test starts from ten appended UIDs with a flag range, a keyword and an expunge committed
// but not yet synced. begin() opens the index sync and builds the change queue on it, and end()
// closes both in reverse order.
class SyncChangesTest : public RawTest {
protected:
	void SetUp() override
	{
		RawTest::SetUp();
		box = open_text("Subject: x\n\n");
		ibox = (struct index_mailbox *)box;
		append_uids(box, 10);

		// requests a driver has still to carry out
		struct mail_index_transaction *t =
			mail_index_transaction_begin(ibox->view, (enum mail_index_transaction_flags)0);
		// The numbers are sequences, equal to the UIDs here because no UID is missing yet.
		mail_index_update_flags_range(t, 3, 7, MODIFY_ADD, MAIL_FLAGGED);
		const char *const names[] = { "kw", NULL };
		struct mail_keywords *kw = mail_index_keywords_create(ibox->index, names);
		mail_index_update_keywords(t, 4, MODIFY_ADD, kw);
		mail_index_keywords_free(&kw);
		mail_index_expunge(t, 9);
		ASSERT_EQ(mail_index_transaction_commit(&t, NULL, NULL), 0);
	}
	void TearDown() override
	{
		close_box(&box);
		RawTest::TearDown();
	}
	// A failed ASSERT returns from this helper only, so the test body would run on with changes
	// still NULL.
	void begin(bool dirty)
	{
		ASSERT_EQ(mail_index_sync_begin(ibox->index, &sync_ctx, &sync_view, &sync_trans,
						(enum mail_index_sync_flags)0), 1);
		changes = index_sync_changes_init(ibox, sync_ctx, sync_view, sync_trans, dirty);
	}
	void end()
	{
		// The queue was built on the sync context, view and transaction, so it goes before the
		// commit ends them.
		index_sync_changes_deinit(&changes);
		EXPECT_EQ(mail_index_sync_commit(&sync_ctx), 0);
	}

	struct mailbox *box = NULL;
	struct index_mailbox *ibox = NULL;
	struct mail_index_sync_ctx *sync_ctx = NULL;
	struct mail_index_view *sync_view = NULL;
	struct mail_index_transaction *sync_trans = NULL;
	struct index_sync_changes_context *changes = NULL;
};

// Reading starts inside the flag range 3..7: the change is picked up at 5, still held at 6 and 7,
// and dropped at 8. The keyword on UID 4 lies wholly below the first UID read.
TEST_F(SyncChangesTest, ChangesStayQueuedOverTheirRange)
{
	const struct {
		uint32_t uid;
		bool have, expunge;
		uint8_t flags;
		unsigned int keywords;
	} cases[] = {
		{ 5, true, false, MAIL_FLAGGED, 0 },
		{ 6, true, false, MAIL_FLAGGED, 0 },
		{ 7, true, false, MAIL_FLAGGED, 0 },
		{ 8, false, false, 0, 0 },
		{ 9, true, true, 0, 0 },
		{ 10, false, false, 0, 0 },
	};

	begin(false);
	for (const auto &c : cases) {
		bool expunge;
		uint8_t flags = 0;
		ARRAY_TYPE(keyword_indexes) keywords;
		enum mail_index_sync_type type;

		// A zeroed array counts as not created.
		memset(&keywords, 0, sizeof(keywords));
		index_sync_changes_read(changes, c.uid, &expunge);
		EXPECT_EQ(index_sync_changes_have(changes), c.have) << c.uid;
		EXPECT_EQ(expunge, c.expunge) << c.uid;
		index_sync_changes_apply(changes, pool_datastack_create(), &flags, &keywords, &type);
		EXPECT_EQ(flags, c.flags) << c.uid;
		EXPECT_EQ((type & MAIL_INDEX_SYNC_TYPE_FLAGS) != 0, c.flags != 0) << c.uid;
	}
	EXPECT_EQ(index_sync_changes_get_next_uid(changes), 0U);
	end();
}

TEST_F(SyncChangesTest, KeywordsAreAddedToANewArray)
{
	bool expunge;
	uint8_t flags = 0;
	ARRAY_TYPE(keyword_indexes) keywords;
	enum mail_index_sync_type type;

	begin(false);
	memset(&keywords, 0, sizeof(keywords));
	index_sync_changes_read(changes, 4, &expunge);
	index_sync_changes_apply(changes, pool_datastack_create(), &flags, &keywords, &type);
	ASSERT_TRUE(array_is_created(&keywords));
	EXPECT_EQ(array_count(&keywords), 1U);
	EXPECT_NE(type & MAIL_INDEX_SYNC_TYPE_KEYWORD_ADD, 0);
	EXPECT_EQ(flags, MAIL_FLAGGED);

	// reset forgets the queue; delete_to drops what ends below the UID
	index_sync_changes_reset(changes);
	// The flag range runs on to UID 7, so it would still be queued without the reset.
	EXPECT_FALSE(index_sync_changes_have(changes));
	end();
}

TEST_F(SyncChangesTest, DirtyFlagUpdatesAreMarkedInTheIndex)
{
	bool expunge;

	begin(true);
	// With dirty set, the flag change goes into the sync transaction instead of the queue. UIDs 3
	// and 4 lie below this first read and still end up dirty, since the mark covers the change's
	// whole range.
	index_sync_changes_read(changes, 5, &expunge);
	EXPECT_FALSE(index_sync_changes_have(changes));
	index_sync_changes_read(changes, 9, &expunge);
	EXPECT_TRUE(expunge);
	// The expunge ends at UID 9, below 10, so it is dropped.
	index_sync_changes_delete_to(changes, 10);
	EXPECT_FALSE(index_sync_changes_have(changes));
	end();

	// The view shows the committed dirty marks only after a mailbox sync. The expunge of UID 9
	// cannot shift sequences 1 to 8.
	ASSERT_EQ(mailbox_sync(box, (enum mailbox_sync_flags)0, (enum mailbox_status_items)0,
			       NULL), 0);
	for (uint32_t seq = 1; seq <= 8; seq++) {
		const struct mail_index_record *rec = mail_index_lookup(ibox->view, seq);
		bool dirty = (rec->flags & MAIL_INDEX_MAIL_FLAG_DIRTY) != 0;
		EXPECT_EQ(dirty, rec->uid >= 3 && rec->uid <= 7) << rec->uid;
	}
}
