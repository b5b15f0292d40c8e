// Modification sequences: enabling writes the extension header, per-message modseqs count up
// with the log, per-flag modseqs in memory fall back to the message's, expunges move them down,
// and log positions of a modseq.
#include "mail-index-sync-fixture.h"
#include "mail-index-modseq.h"
#include "mail-transaction-log-private.h"

namespace {

using MailIndexModseqTest = index_sync_test;

TEST_F(MailIndexModseqTest, enabling_on_a_log_without_modseqs_writes_highest_1)
{
	struct mail_index_view *view = mail_index_view_open(index);
	// The header must be missing first, or the check after enabling would pass without the call
	// having written anything.
	EXPECT_EQ(mail_index_map_get_modseq_header(index->map), nullptr);
	mail_index_view_close(&view);
	mail_index_modseq_enable(index);
	const struct mail_index_modseq_header *hdr = mail_index_map_get_modseq_header(index->map);
	ASSERT_NE(hdr, nullptr);
	EXPECT_GE(hdr->highest_modseq, 1u);
	// enabling twice changes nothing
	uint64_t highest = hdr->highest_modseq;
	// The value was copied out before this call and the header is looked up again after it, so the
	// comparison does not rest on hdr still pointing into the current map.
	mail_index_modseq_enable(index);
	EXPECT_EQ(mail_index_map_get_modseq_header(index->map)->highest_modseq, highest);
}

TEST_F(MailIndexModseqTest, without_the_extension_lookups_give_the_log_counter)
{
	append(index, 2);
	struct mail_index_view *view = mail_index_view_open(index);
	uint64_t highest = mail_index_modseq_get_highest(view);
	// A log counter of 0 comes back as modseq 1, so a lookup gives 1 for highest 0 and, say, 5 for
	// highest 5.
	EXPECT_EQ(mail_index_modseq_lookup(view, 1), highest == 0 ? 1 : highest);
	EXPECT_EQ(mail_index_modseq_lookup_flags(view, MAIL_SEEN, 1),
		  mail_index_modseq_lookup(view, 1));
	mail_index_view_close(&view);
}

TEST_F(MailIndexModseqTest, modseqs_count_per_message)
{
	append(index, 3);
	mail_index_modseq_enable(index);
	ASSERT_TRUE(index->modseqs_enabled);
	struct mail_index_view *view = mail_index_view_open(index);
	uint64_t base = mail_index_modseq_get_highest(view);
	mail_index_view_close(&view);
	EXPECT_GE(base, 1u);

	// Only message 2 changes here and the append of message 4 follows, so the log order gives m1 <
	// m2 < m4, and the last write, m4, is the highest.
	user_change([](struct mail_index_transaction *t) {
		mail_index_update_flags(t, 2, MODIFY_ADD, MAIL_SEEN);
	}, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	append(index, 1);
	view = mail_index_view_open(index);
	uint64_t m1 = mail_index_modseq_lookup(view, 1), m2 = mail_index_modseq_lookup(view, 2);
	uint64_t m4 = mail_index_modseq_lookup(view, 4);
	EXPECT_GT(m2, m1);
	EXPECT_GT(m4, m2);
	EXPECT_EQ(mail_index_modseq_get_highest(view), m4);
	EXPECT_EQ(mail_index_modseq_lookup_flags(view, MAIL_SEEN, 2), m2);
	mail_index_view_close(&view);

	// a later change of flagged on 2..4: its own modseq; seen keeps the older one
	user_change([](struct mail_index_transaction *t) {
		// The range leaves message 1 out, which lets the checks below tell a changed message (m5)
		// from an untouched one (m1).
		mail_index_update_flags_range(t, 2, 4, MODIFY_ADD, MAIL_FLAGGED);
	}, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	view = mail_index_view_open(index);
	uint64_t m5 = mail_index_modseq_lookup(view, 2);
	EXPECT_GT(m5, m4);
	EXPECT_EQ(mail_index_modseq_lookup_flags(view, MAIL_FLAGGED, 2), m5);
	EXPECT_EQ(mail_index_modseq_lookup_flags(view, MAIL_SEEN, 2), m2);
	// For several flags the lookup gives the newest of their modseqs: m2 for seen and m5 for
	// flagged make m5.
	EXPECT_EQ(mail_index_modseq_lookup_flags(view, MAIL_SEEN | MAIL_FLAGGED, 2), m5);
	// no known change of answered: the message's modseq
	EXPECT_EQ(mail_index_modseq_lookup_flags(view, MAIL_ANSWERED, 3), m5);
	EXPECT_EQ(mail_index_modseq_lookup_flags(view, MAIL_ANSWERED, 1), m1);
	mail_index_view_close(&view);

	// expunging message 1 moves the in-memory values of the others down
	user_change([](struct mail_index_transaction *t) { mail_index_expunge(t, 1); },
		    MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	view = mail_index_view_open(index);
	// After the expunge the old message 2 is sequence 1 and the old 4 is sequence 3. Without the
	// move, sequence 1 would find the values of the expunged message and miss m2.
	EXPECT_EQ(mail_index_modseq_lookup_flags(view, MAIL_SEEN, 1), m2);
	EXPECT_EQ(mail_index_modseq_lookup_flags(view, MAIL_FLAGGED, 3), m5);
	mail_index_view_close(&view);
}

TEST_F(MailIndexModseqTest, next_log_offset_of_a_modseq)
{
	append(index, 1);
	mail_index_modseq_enable(index);
	user_change([](struct mail_index_transaction *t) {
		mail_index_update_flags(t, 1, MODIFY_ADD, MAIL_SEEN);
	}, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	struct mail_index_view *view = mail_index_view_open(index);
	uint64_t modseq = mail_index_modseq_lookup(view, 1);
	uint32_t log_seq;
	uoff_t log_offset;
	// The exact offset is not fixed; it must lie behind the log file's header and no further than
	// the part of the head log already synced.
	ASSERT_TRUE(mail_index_modseq_get_next_log_offset(view, modseq, &log_seq, &log_offset));
	EXPECT_EQ(log_seq, 1u);
	EXPECT_GT(log_offset, (uoff_t)MAIL_INDEX_LOG_HDR_SIZE);
	EXPECT_LE(log_offset, index->log->head->sync_offset);
	mail_index_view_close(&view);
}

} // namespace
