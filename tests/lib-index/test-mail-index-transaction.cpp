// Index transactions: the records a commit writes in their fixed order, flag change merging,
// append sorting, keyword sets, expunges of new messages, day headers, reset, the EXTERNAL tail
// offset, rollback, the updated view, and what views see before and after a commit.
#include "lib.h"
#include "mail-index-private.h"
#include "mail-index-view-private.h"
#include "mail-index-transaction-private.h"
#include "mail-transaction-log-private.h"
#include "mail-transaction-log-fixture.h"

#include <ctime>

namespace {

// Drives index transactions through a temporary index and checks either the raw log bytes a commit
// adds or the state that transactions and views expose. The fixture owns one view and one
// transaction: begin() opens a fresh view with a transaction on it, a test queues changes by
// message sequence, and commit_records() commits them and parses the bytes that were added.
// Expected records are built by hand as byte strings, so a change in layout, padding or order
// shows up as a mismatch. After a commit the transaction pointer is gone, and begin() must run
// again before more changes can be queued.
const auto NO_FLAGS = (enum mail_index_transaction_flags)0;

class transaction_test : public index_test {
protected:
	// The transaction is rolled back before the view it was begun on is closed, and both go before
	// the base fixture takes the index down. A test that ended early through a failed ASSERT is
	// cleaned up the same way.
	void TearDown() override
	{
		if (t != NULL)
			mail_index_transaction_rollback(&t);
		if (view != NULL)
			mail_index_view_close(&view);
		index_test::TearDown();
	}

	// A new transaction with flags on a fresh view.
	void view_with_flags(enum mail_index_transaction_flags flags)
	{
		// begin() overwrites t, so a transaction still open has to be rolled back here first.
		if (t != NULL)
			mail_index_transaction_rollback(&t);
		begin(flags);
	}

	// Replaces the view but does not end an existing transaction, so t must already be committed
	// or rolled back. A new view is needed after a commit because an open one keeps its old
	// snapshot.
	void begin(enum mail_index_transaction_flags flags = NO_FLAGS)
	{
		if (view != NULL)
			mail_index_view_close(&view);
		view = mail_index_view_open(index);
		t = mail_index_transaction_begin(view, flags);
	}

	// An index whose view holds count messages with UIDs 1..count; those up to seen_count
	// carry \Seen.
	void make_messages(unsigned int count, unsigned int seen_count = 0)
	{
		open_index();
		begin();
		uint32_t uid_validity = 1234;
		// uid_validity is set in the same commit as the messages, so it is not among the records
		// of the test's own commit.
		mail_index_update_header(t, offsetof(struct mail_index_header, uid_validity),
					 &uid_validity, sizeof(uid_validity), true);
		for (unsigned int i = 1; i <= count; i++) {
			uint32_t seq;
			mail_index_append(t, i, &seq);
			// Flags set on a message appended in the same transaction become part of its append
			// record.
			if (i <= seen_count)
				mail_index_update_flags(t, seq, MODIFY_ADD, MAIL_SEEN);
		}
		commit(&t);
		begin();
		// A failed ASSERT in a helper returns from the helper alone, and the calling test carries
		// on.
		ASSERT_EQ(mail_index_view_get_messages_count(view), count);
	}

	// Returns a copy of the pending flag changes. The array is created on demand, so "not created"
	// and "empty" both give an empty vector. The uid fields still hold sequences at this point; a
	// commit turns them into UIDs.
	std::vector<struct mail_transaction_flag_update> updates() const
	{
		std::vector<struct mail_transaction_flag_update> v;
		if (array_is_created(&t->updates)) {
			unsigned int count;
			const struct mail_transaction_flag_update *u = array_get(&t->updates, &count);
			v.assign(u, u + count);
		}
		return v;
	}

	// The records a commit added to the log.
	std::vector<log_record> commit_records()
	{
		// The end of the log is taken before the commit, so that what follows this offset is what
		// the commit added. This relies on the commit staying in the same log file.
		uoff_t before = head()->sync_offset;
		commit(&t);
		std::string file = read_file(log_path());
		// The parser is given a log that starts with its 40-byte header, so the header is put in
		// front of the new bytes.
		std::string hdr = file.substr(0, 40);
		return parse_records(hdr + file.substr(before));
	}

	struct mail_index_view *view = NULL;
	struct mail_index_transaction *t = NULL;
};

// One flag update entry of 12 bytes: two 4-byte UIDs, one byte each for added and removed flags,
// and two zero bytes of padding.
std::string flag_rec(uint32_t uid1, uint32_t uid2, uint8_t add, uint8_t remove)
{
	return u32(uid1) + u32(uid2) + std::string(1, (char)add) + std::string(1, (char)remove) +
	       u16(0);
}

// One header change: 2-byte offset, 2-byte size, then the data. No padding is added, so data is
// expected to keep the record a multiple of four bytes, as the callers here do.
std::string hdr_run(uint16_t offset, const std::string &data)
{
	return u16(offset) + u16(data.size()) + data;
}

// local midnight of TEST_NOW, as the day headers record it
uint32_t day_start(time_t now)
{
	struct tm tm;
	localtime_r(&now, &tm);
	tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
	return (uint32_t)mktime(&tm);
}

// Queues changes in a different order from the one they are written in, so the expected list
// proves the order comes from the commit and not from the calls.
TEST_F(transaction_test, commit_writes_records_in_fixed_order)
{
	make_messages(3);
	uint32_t ext_id = mail_index_ext_register(index, "test", 16, 4, 4);
	const char *a_names[] = { "a", NULL }, *b_names[] = { "b", NULL };
	struct mail_keywords *kw_a = mail_index_keywords_create(index, a_names);
	struct mail_keywords *kw_b = mail_index_keywords_create(index, b_names);

	mail_index_update_header_ext(t, ext_id, 0, "abcd", 4);
	// Bytes 4..7 between the two header changes are untouched, so they must stay two separate runs
	// within one record.
	mail_index_update_header_ext(t, ext_id, 8, "efgh", 4);
	uint32_t first_recent = 2;
	mail_index_update_header(t, offsetof(struct mail_index_header, first_recent_uid),
				 &first_recent, sizeof(first_recent), true);
	uint32_t seq;
	mail_index_append(t, 10, &seq);
	EXPECT_EQ(seq, 4U);
	// Message 4 is new, so \Seen must land in its append record, and the flag update record holds
	// just the range 1..2.
	mail_index_update_flags(t, seq, MODIFY_ADD, MAIL_SEEN);
	mail_index_update_flags_range(t, 1, 2, MODIFY_ADD, MAIL_FLAGGED);
	mail_index_update_ext(t, 1, ext_id, "wxyz", NULL);
	// A replace is written as two records: a keyword reset for message 2, then an add of "a".
	mail_index_update_keywords(t, 2, MODIFY_REPLACE, kw_a);
	mail_index_update_keywords(t, 3, MODIFY_ADD, kw_b);
	mail_index_update_keywords(t, 3, MODIFY_REMOVE, kw_a);
	// Message 3 has keyword changes as well. They are still written, and the expunge comes last,
	// when the message they refer to still exists.
	mail_index_expunge(t, 3);
	// The sets are freed before the commit, so the transaction must not depend on them once the
	// update calls return.
	mail_index_keywords_free(&kw_a);
	mail_index_keywords_free(&kw_b);

	std::vector<log_record> records = commit_records();

	// The intro repeats the registered sizes (header 16, record 4, alignment 4) and ends with the
	// name length and name. It is expected twice, once before the header change and once before
	// the record change, because other records come between them.
	std::string intro = u32((uint32_t)-1) + u32(0) + u32(16) + u16(4) + u16(4) + u16(1) +
			    u16(4) + "test";
	// no day header update: the first messages were appended today already
	const std::vector<log_record> expected = {
		{ MAIL_TRANSACTION_EXT_INTRO, intro },
		{ MAIL_TRANSACTION_EXT_HDR_UPDATE, hdr_run(0, "abcd") + hdr_run(8, "efgh") },
		{ MAIL_TRANSACTION_HEADER_UPDATE, hdr_run(48, u32(2)) },
		{ MAIL_TRANSACTION_APPEND, u32(10) + u32(MAIL_SEEN) },
		{ MAIL_TRANSACTION_FLAG_UPDATE, flag_rec(1, 2, MAIL_FLAGGED, 0) },
		{ MAIL_TRANSACTION_EXT_INTRO, intro },
		{ MAIL_TRANSACTION_EXT_REC_UPDATE, u32(1) + "wxyz" },
		{ MAIL_TRANSACTION_KEYWORD_RESET, u32(2) + u32(2) },
		{ MAIL_TRANSACTION_KEYWORD_UPDATE,
		  std::string("\0\0\1\0a\0\0\0", 8) + u32(2) + u32(2) },
		{ MAIL_TRANSACTION_KEYWORD_UPDATE,
		  std::string("\1\0\1\0a\0\0\0", 8) + u32(3) + u32(3) },
		{ MAIL_TRANSACTION_KEYWORD_UPDATE,
		  std::string("\0\0\1\0b\0\0\0", 8) + u32(3) + u32(3) },
		{ MAIL_TRANSACTION_EXPUNGE | MAIL_TRANSACTION_EXPUNGE_PROT, u32(3) + u32(3) },
	};
	EXPECT_EQ(records, expected);
	// the first record's size is what readers wait for: a flag update of one range is 20 bytes
	EXPECT_EQ(record_bytes(4, flag_rec(1, 1, 8, 0)).substr(0, 4), "\x80\x80\x80\x85");
}

// Pending flag changes are kept as sorted ranges that do not overlap. For instance, adding \Seen
// to 1..10 and then removing it from 5 splits the range into 1..4, 5 and 6..10, where the middle
// entry records a removal and not merely the absence of an add.
TEST_F(transaction_test, flag_changes_merge)
{
	struct step {
		uint32_t seq1, seq2;
		enum modify_type type;
		enum mail_flags flags;
	};
	struct flag_case {
		const char *name;
		std::vector<step> steps;
		std::vector<std::string> expected;
	};
	const std::vector<flag_case> cases = {
		{ "later remove splits",
		  { { 1, 10, MODIFY_ADD, MAIL_SEEN }, { 5, 5, MODIFY_REMOVE, MAIL_SEEN } },
		  { flag_rec(1, 4, MAIL_SEEN, 0), flag_rec(5, 5, 0, MAIL_SEEN),
		    flag_rec(6, 10, MAIL_SEEN, 0) } },
		{ "replace never touches recent",
		  { { 3, 3, MODIFY_REPLACE, MAIL_SEEN } },
		  { flag_rec(3, 3, MAIL_SEEN, MAIL_ANSWERED | MAIL_FLAGGED | MAIL_DELETED | MAIL_DRAFT) } },
		{ "consecutive messages extend one entry",
		  { { 1, 1, MODIFY_ADD, MAIL_SEEN }, { 2, 2, MODIFY_ADD, MAIL_SEEN },
		    { 3, 4, MODIFY_ADD, MAIL_SEEN } },
		  { flag_rec(1, 4, MAIL_SEEN, 0) } },
		{ "remove overrides add",
		  { { 1, 3, MODIFY_ADD, MAIL_SEEN }, { 1, 3, MODIFY_REMOVE, MAIL_SEEN } },
		  { flag_rec(1, 3, 0, MAIL_SEEN) } },
		{ "overlap on both sides",
		  { { 2, 4, MODIFY_ADD, MAIL_SEEN }, { 1, 5, MODIFY_ADD, MAIL_FLAGGED } },
		  { flag_rec(1, 1, MAIL_FLAGGED, 0), flag_rec(2, 4, MAIL_SEEN | MAIL_FLAGGED, 0),
		    flag_rec(5, 5, MAIL_FLAGGED, 0) } },
		{ "gap then earlier change",
		  { { 8, 9, MODIFY_ADD, MAIL_SEEN }, { 2, 3, MODIFY_ADD, MAIL_SEEN },
		    { 5, 5, MODIFY_ADD, MAIL_DELETED } },
		  { flag_rec(2, 3, MAIL_SEEN, 0), flag_rec(5, 5, MAIL_DELETED, 0),
		    flag_rec(8, 9, MAIL_SEEN, 0) } },
		{ "an entry that nets to nothing goes",
		  { { 4, 4, MODIFY_ADD, MAIL_SEEN }, { 4, 4, MODIFY_REMOVE, MAIL_SEEN },
		    { 4, 4, MODIFY_ADD, MAIL_SEEN } },
		  { flag_rec(4, 4, MAIL_SEEN, 0) } },
	};
	make_messages(10);
	for (const flag_case &c : cases) {
		SCOPED_TRACE(c.name);
		// The cases share one transaction, so the changes of the previous case have to be dropped
		// first.
		mail_index_transaction_reset(t);
		for (const step &s : c.steps)
			mail_index_update_flags_range(t, s.seq1, s.seq2, s.type, s.flags);
		std::vector<std::string> got;
		// Entries are compared as raw bytes, so the padding in the struct must be zero too.
		for (const auto &u : updates())
			got.push_back(raw(u));
		EXPECT_EQ(got, c.expected);
	}
}

// Applies random changes to the transaction and to a plain array with one slot per message, and
// compares both after each step. The merge cases above are small; this reaches splits and overlaps
// nobody listed.
TEST_F(transaction_test, flag_changes_match_a_per_message_model)
{
	const unsigned int count = 40;
	make_messages(count);
	// A fixed seed makes each run identical, so the step number in a failure can be reproduced.
	// The seed must not be zero, since xorshift would then yield zero forever.
	uint32_t x = 12345;
	auto rnd = [&x](uint32_t n) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		return x % n;
	};
	// Sequences start at 1, so slot 0 stays unused.
	std::vector<uint8_t> add(count + 1, 0), remove(count + 1, 0);
	for (unsigned int step = 0; step < 3000; step++) {
		// Ranges cover one to six messages and are clipped at the end: with seq1 = 38 the second
		// draw is rnd(3), giving seq2 between 38 and 40.
		uint32_t seq1 = 1 + rnd(count), seq2 = seq1 + rnd(count < seq1 + 6 ? count - seq1 + 1 : 6);
		auto type = (enum modify_type)rnd(3);
		auto flags = (enum mail_flags)rnd(32);
		// Adding or removing no flags would be an empty change. A replace with no flags is kept,
		// as it means clearing them.
		if (type != MODIFY_REPLACE && flags == 0)
			flags = MAIL_SEEN;
		mail_index_update_flags_range(t, seq1, seq2, type, flags);

		uint8_t u_add = type == MODIFY_REMOVE ? 0 : flags;
		// A replace removes the flags it does not set, except \Recent, which the mask leaves out.
		uint8_t u_remove = type == MODIFY_ADD ? 0 :
			type == MODIFY_REMOVE ? flags : (~flags & MAIL_FLAGS_NONRECENT);
		for (uint32_t seq = seq1; seq <= seq2; seq++) {
			// The latest change wins for each flag, so a bit set in one array is cleared in the
			// other and never stands in both.
			add[seq] = (add[seq] | u_add) & ~u_remove;
			remove[seq] = (remove[seq] | u_remove) & ~u_add;
		}

		std::vector<uint8_t> got_add(count + 1, 0), got_remove(count + 1, 0);
		uint32_t prev_end = 0;
		for (const auto &u : updates()) {
			// Entries must ascend, not overlap, and carry at least one flag. Two adjacent entries
			// with equal flags would pass, since the check does not demand the shortest form.
			ASSERT_GT(u.uid1, prev_end) << "step " << step;
			ASSERT_LE(u.uid1, u.uid2);
			ASSERT_TRUE(u.add_flags != 0 || u.remove_flags != 0);
			for (uint32_t seq = u.uid1; seq <= u.uid2; seq++) {
				got_add[seq] = u.add_flags;
				got_remove[seq] = u.remove_flags;
			}
			prev_end = u.uid2;
		}
		ASSERT_EQ(got_add, add) << "step " << step;
		ASSERT_EQ(got_remove, remove) << "step " << step;
		// On average one step in 200 starts over, so that merging is also exercised on a nearly
		// empty list.
		if (rnd(200) == 0) {
			mail_index_transaction_reset(t);
			std::fill(add.begin(), add.end(), 0);
			std::fill(remove.begin(), remove.end(), 0);
		}
	}
}

TEST_F(transaction_test, avoid_flag_updates_records_only_real_changes)
{
	make_messages(6, 3);
	mail_index_transaction_rollback(&t);
	// The view is reused, as it already shows \Seen on messages 1..3, which is what the new
	// transaction compares with.
	t = mail_index_transaction_begin(view, MAIL_INDEX_TRANSACTION_FLAG_AVOID_FLAG_UPDATES);

	mail_index_update_flags_range(t, 1, 3, MODIFY_ADD, MAIL_SEEN);
	EXPECT_TRUE(updates().empty());
	// Messages 4 and 5 lack \Seen, so there is something to change. The range is then recorded
	// whole as 2..5, not trimmed to 4..5.
	mail_index_update_flags_range(t, 2, 5, MODIFY_ADD, MAIL_SEEN);
	std::vector<std::string> got;
	for (const auto &u : updates())
		got.push_back(raw(u));
	EXPECT_EQ(got, std::vector<std::string>{ flag_rec(2, 5, MAIL_SEEN, 0) });
}

TEST_F(transaction_test, avoid_flag_updates_skips_keywords_a_message_has)
{
	make_messages(2);
	const char *names[] = { "k", NULL };
	struct mail_keywords *kw = mail_index_keywords_create(index, names);
	mail_index_update_keywords(t, 1, MODIFY_ADD, kw);
	// The keyword has to be committed, and a new view opened, before message 1 counts as having
	// it.
	commit(&t);
	view_with_flags(MAIL_INDEX_TRANSACTION_FLAG_AVOID_FLAG_UPDATES);

	ARRAY_TYPE(keyword_indexes) have;
	array_create(&have, default_pool, 4);
	mail_index_lookup_keywords(view, 1, &have);
	// Without the keyword visible in the view, the add below would be a real change and the test
	// would check the wrong thing.
	ASSERT_EQ(array_count(&have), 1U);
	array_free(&have);

	mail_index_update_keywords(t, 1, MODIFY_ADD, kw);
	EXPECT_FALSE(t->log_updates);
	// Message 2 does not have the keyword, so removing it changes nothing either.
	mail_index_update_keywords(t, 2, MODIFY_REMOVE, kw);
	EXPECT_FALSE(t->log_updates);
	// a change array left empty writes nothing
	std::string before = read_file(log_path());
	uint32_t seq;
	mail_index_append(t, 3, &seq);
	// Expunging the message just appended cancels the append, leaving the transaction with nothing
	// to write. Such a commit reports log sequence 0 and offset 0.
	mail_index_expunge(t, seq);
	EXPECT_EQ(commit(&t), (std::pair<uint32_t, uoff_t>(0, 0)));
	EXPECT_EQ(read_file(log_path()), before);

	view_with_flags(MAIL_INDEX_TRANSACTION_FLAG_AVOID_FLAG_UPDATES);
	mail_index_update_keywords(t, 2, MODIFY_ADD, kw);
	EXPECT_TRUE(t->log_updates);
	// "k" is the first keyword of this index, so its changes are in slot 0.
	const struct mail_index_transaction_keyword_update *u = array_idx(&t->keyword_updates, 0);
	EXPECT_EQ(array_count(&u->add_seq), 1U);
	EXPECT_EQ(array_idx(&u->add_seq, 0)->seq1, 2U);
	mail_index_keywords_free(&kw);
}

// UIDs 10, 12, 11 get sequences 1, 2, 3 in the order of the calls. Sorting by UID swaps the last
// two, and the extension data and keywords stored by sequence must move with their messages. Each
// data string names its UID, so a mix-up is visible.
TEST_F(transaction_test, appends_are_sorted_by_uid_with_their_changes)
{
	open_index();
	uint32_t ext_id = mail_index_ext_register(index, "ext", 0, 4, 4);
	begin();
	const char *names[] = { "k", NULL };
	struct mail_keywords *kw = mail_index_keywords_create(index, names);
	uint32_t seqs[3];
	const uint32_t uids[3] = { 10, 12, 11 };
	const char *data[3] = { "r010", "r012", "r011" };
	for (unsigned int i = 0; i < 3; i++) {
		mail_index_append(t, uids[i], &seqs[i]);
		mail_index_update_ext(t, seqs[i], ext_id, data[i], NULL);
	}
	// seqs[1] is 2 when the keyword is added, but UID 12 ends up as the third message. The keyword
	// record must therefore name 12, not 11.
	mail_index_update_keywords(t, seqs[1], MODIFY_ADD, kw);
	mail_index_keywords_free(&kw);

	std::vector<log_record> records = commit_records();
	// Guards the fixed positions read below, which would otherwise run past the end of the vector.
	ASSERT_GE(records.size(), 5U);
	EXPECT_EQ(records[1], (log_record{ MAIL_TRANSACTION_APPEND,
					   u32(10) + u32(0) + u32(11) + u32(0) + u32(12) + u32(0) }));
	EXPECT_EQ(records[3], (log_record{ MAIL_TRANSACTION_EXT_REC_UPDATE,
					   u32(10) + "r010" + u32(11) + "r011" + u32(12) + "r012" }));
	EXPECT_EQ(records[4], (log_record{ MAIL_TRANSACTION_KEYWORD_UPDATE,
					   std::string("\0\0\1\0k\0\0\0", 8) + u32(12) + u32(12) }));
}

TEST_F(transaction_test, duplicate_append_uids_panic)
{
	open_index();
	begin();
	uint32_t seq;
	mail_index_append(t, 10, &seq);
	// The death test runs the statement in a child process, so the duplicate is not added to the
	// transaction in this one. A UID equal to the one just appended is caught immediately.
	EXPECT_DEATH(mail_index_append(t, 10, &seq), "Duplicate UIDs added in transaction");
	mail_index_append(t, 12, &seq);
	mail_index_append(t, 11, &seq);
	// Here 12 follows 11, so the append itself is accepted although 12 is already present. The
	// repetition is found when sorting brings the two together.
	mail_index_append(t, 12, &seq);
	EXPECT_DEATH(mail_index_transaction_sort_appends(t), "Duplicate UIDs added in transaction");
}

TEST_F(transaction_test, keyword_sets_hold_distinct_indexes_in_first_seen_order)
{
	open_index();
	// Keyword names match regardless of case, so "A" is the same as "a" and four names give three
	// indexes.
	const char *names[] = { "a", "b", "A", "c", NULL };
	struct mail_keywords *kw = mail_index_keywords_create(index, names);
	ASSERT_EQ(kw->count, 3U);
	EXPECT_EQ(std::vector<unsigned int>(kw->idx, kw->idx + 3), (std::vector<unsigned int>{ 0, 1, 2 }));
	EXPECT_EQ(kw->index, index);
	mail_index_keywords_free(&kw);
	EXPECT_EQ(kw, nullptr);

	ARRAY_TYPE(keyword_indexes) indexes;
	array_create(&indexes, default_pool, 4);
	// The repeated 1 is dropped and the order is kept, giving 1, 0 and not 0, 1.
	for (unsigned int i : { 1, 1, 0 })
		array_append(&indexes, &i, 1);
	kw = mail_index_keywords_create_from_indexes(index, &indexes);
	EXPECT_EQ(std::vector<unsigned int>(kw->idx, kw->idx + kw->count),
		  (std::vector<unsigned int>{ 1, 0 }));
	mail_index_keywords_free(&kw);
	array_clear(&indexes);
	// An empty list, or NULL names below, gives a real set with a count of 0, which still has to
	// be freed.
	kw = mail_index_keywords_create_from_indexes(index, &indexes);
	EXPECT_EQ(kw->count, 0U);
	mail_index_keywords_free(&kw);
	array_free(&indexes);

	kw = mail_index_keywords_create(index, NULL);
	EXPECT_EQ(kw->count, 0U);
	mail_index_keywords_free(&kw);
}

TEST_F(transaction_test, expunging_the_last_append_takes_it_back)
{
	open_index();
	begin();
	std::string before = read_file(log_path());
	uint32_t seq1, seq2;
	// UID 0 stands for a UID not assigned yet, so two of them are not duplicates.
	mail_index_append(t, 0, &seq1);
	mail_index_append(t, 0, &seq2);
	mail_index_expunge(t, seq2);
	EXPECT_EQ(t->last_new_seq, seq1);
	mail_index_expunge(t, seq1);
	// Taking back the last remaining append removes the array itself, and the transaction is again
	// as if nothing had been added.
	EXPECT_FALSE(array_is_created(&t->appends));
	EXPECT_FALSE(t->log_updates);
	EXPECT_EQ(commit(&t), (std::pair<uint32_t, uoff_t>(0, 0)));
	EXPECT_EQ(read_file(log_path()), before);
}

TEST_F(transaction_test, expunged_append_takes_its_keywords_and_extension_records_along)
{
	make_messages(1);
	uint32_t ext_id = mail_index_ext_register(index, "test", 0, 4, 4);
	const char *names[] = { "Junk", NULL };
	struct mail_keywords *kw = mail_index_keywords_create(index, names);
	// what a save does when a message fails after its changes were added
	uint32_t seq2, seq3, value = 7;
	mail_index_append(t, 2, &seq2);
	mail_index_update_keywords(t, seq2, MODIFY_ADD, kw);
	mail_index_update_ext(t, seq2, ext_id, &value, NULL);
	mail_index_append(t, 3, &seq3);
	mail_index_update_keywords(t, seq3, MODIFY_ADD, kw);
	mail_index_update_ext(t, seq3, ext_id, &value, NULL);
	// Message 1 joins the range of the same keyword, making it 1..3 until the expunge below cuts
	// message 3 off. UIDs equal sequences here, so 1..2 is expected in the log.
	mail_index_update_keywords(t, 1, MODIFY_ADD, kw);
	mail_index_expunge(t, seq3);
	mail_index_keywords_free(&kw);

	std::vector<log_record> records = commit_records();
	for (const log_record &r : records) {
		uint32_t type = r.type & MAIL_TRANSACTION_TYPE_MASK;
		if (type == MAIL_TRANSACTION_EXT_REC_UPDATE) {
			// one uid + 4 bytes of data: only message 2
			EXPECT_EQ(r.body, u32(2) + u32(7));
		} else if (type == MAIL_TRANSACTION_KEYWORD_UPDATE) {
			// modify_type, name_size, "Junk", then the UID ranges
			EXPECT_EQ(r.body.substr(r.body.size() - 8), u32(1) + u32(2));
		} else if (type == MAIL_TRANSACTION_APPEND) {
			EXPECT_EQ(r.body.size(), (size_t)MAIL_INDEX_RECORD_MIN_SIZE);
		}
	}
	begin();
	EXPECT_EQ(mail_index_view_get_messages_count(view), 2u);
	// UID 3 was never written, so it remains the next one to give out.
	EXPECT_EQ(mail_index_get_header(view)->next_uid, 3u);
}

TEST_F(transaction_test, day_headers_shift_by_the_days_passed)
{
	struct {
		unsigned int days_ago;
		std::vector<uint32_t> expected;
	} cases[] = {
		{ 3, { 50, 1, 1, 1, 2, 3, 4, 5 } },
		{ 9, { 50, 1, 1, 1, 1, 1, 1, 1 } },
		{ 0, { 1, 2, 3, 4, 5, 6, 7, 8 } },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.days_ago);
		open_index();
		begin();
		uint32_t stamp = day_start(TEST_NOW) - c.days_ago * 86400;
		uint32_t old[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
		// This commit appends nothing, so the old stamp is stored as given and is not brought up
		// to today.
		mail_index_update_header(t, offsetof(struct mail_index_header, day_stamp), &stamp,
					 sizeof(stamp), false);
		mail_index_update_header(t, offsetof(struct mail_index_header, day_first_uid), old,
					 sizeof(old), false);
		commit(&t);
		begin();
		ASSERT_EQ(mail_index_get_header(view)->day_stamp, stamp);

		uint32_t seq;
		mail_index_append(t, 50, &seq);
		std::vector<log_record> records = commit_records();
		ASSERT_FALSE(records.empty());
		std::string uids;
		for (uint32_t u : c.expected)
			uids += u32(u);
		// The stamp and the eight UIDs lie next to each other in the header, so they form one run
		// of 36 bytes from offset 84.
		const log_record expected = { MAIL_TRANSACTION_HEADER_UPDATE,
			c.days_ago == 0 ? std::string() : hdr_run(84, u32(day_start(TEST_NOW)) + uids) };
		if (c.days_ago == 0)
			EXPECT_EQ(records.back().type, (uint32_t)MAIL_TRANSACTION_APPEND);
		else
			EXPECT_EQ(records.back(), expected);
		// Each case needs an index without day headers from the previous one, so the files are
		// removed before the next open_index().
		close_index();
		unlink(log_path().c_str());
		unlink((dir / "pelmora.index").c_str());
	}
}

TEST_F(transaction_test, reset_alone_starts_a_new_log_and_writes_nothing)
{
	open_index();
	begin();
	uint32_t seq;
	mail_index_append(t, 1, &seq);
	// The reset drops changes queued before it, including the append.
	mail_index_reset(t);
	EXPECT_FALSE(array_is_created(&t->appends));
	EXPECT_EQ(commit(&t), (std::pair<uint32_t, uoff_t>(0, 0)));
	EXPECT_EQ(head()->hdr.file_seq, 2U);
	EXPECT_EQ(head()->hdr.prev_file_seq, 0U);
	// The new log ends right after its 40-byte header. Its previous sequence of 0 means it does
	// not continue the old log.
	EXPECT_EQ(head()->sync_offset, 40U);
}

TEST_F(transaction_test, external_commit_on_synced_head_records_tail_offset)
{
	make_messages(2);
	mail_index_transaction_rollback(&t);
	t = mail_index_transaction_begin(view, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	// The tail offset is recorded when the log was already synced up to its end before this
	// commit, so that state is set up by hand.
	head()->max_tail_offset = head()->sync_offset;
	uoff_t start = head()->sync_offset;
	mail_index_update_flags(t, 1, MODIFY_ADD, MAIL_SEEN);

	std::vector<log_record> records = commit_records();
	const std::vector<log_record> expected = {
		{ MAIL_TRANSACTION_EXTERNAL | MAIL_TRANSACTION_FLAG_UPDATE, flag_rec(1, 1, MAIL_SEEN, 0) },
		{ MAIL_TRANSACTION_EXTERNAL | MAIL_TRANSACTION_HEADER_UPDATE,
		  hdr_run(64, u32(start + 20 + 16)) },
	};
	EXPECT_EQ(records, expected);
	// The commit adds 36 bytes: 8 + 12 for the flag update and 8 + 8 for the header update. The
	// tail offset it records already includes the header update that carries it.
	EXPECT_EQ(head()->sync_offset, start + 36);
	EXPECT_EQ(head()->max_tail_offset, start + 36);
}

TEST_F(transaction_test, rollback_writes_nothing)
{
	make_messages(2);
	std::string before = read_file(log_path());
	mail_index_update_flags(t, 1, MODIFY_ADD, MAIL_SEEN);
	uint32_t seq;
	mail_index_append(t, 3, &seq);
	mail_index_transaction_rollback(&t);
	EXPECT_EQ(read_file(log_path()), before);
	// The rollback must also release the view's count of open transactions.
	EXPECT_EQ(view->transactions, 0);
}

TEST_F(transaction_test, updated_view_shows_the_transaction)
{
	make_messages(10);
	uint32_t ext8 = mail_index_ext_register(index, "wide", 0, 8, 8);
	uint32_t ext4 = mail_index_ext_register(index, "narrow", 0, 4, 4);
	uint32_t seq;
	// The new messages get sequences 11, 12 and 13 after the ten existing ones.
	for (uint32_t uid : { 20, 21, 22 })
		mail_index_append(t, uid, &seq);
	mail_index_expunge(t, 2);
	mail_index_update_ext(t, 11, ext8, "12345678", NULL);
	mail_index_update_ext(t, 12, ext4, "abcd", NULL);

	struct mail_index_view *uview = mail_index_transaction_open_updated_view(t);
	// An expunge in the transaction does not renumber: message 2 still counts and is merely
	// reported as expunged.
	EXPECT_EQ(mail_index_view_get_messages_count(uview), 13U);
	uint32_t uid;
	mail_index_lookup_uid(uview, 12, &uid);
	EXPECT_EQ(uid, 21U);
	EXPECT_EQ(mail_index_get_header(uview)->next_uid, 23U);
	EXPECT_TRUE(mail_index_is_expunged(uview, 2));
	EXPECT_FALSE(mail_index_is_expunged(uview, 3));

	uint32_t first, last;
	// UIDs 9..21 cover 9, 10, 20 and 21, which are sequences 9 to 12. The gap between 10 and 20
	// does not end the range.
	EXPECT_TRUE(mail_index_lookup_seq_range(uview, 9, 21, &first, &last));
	EXPECT_EQ(first, 9U);
	EXPECT_EQ(last, 12U);

	const void *data;
	mail_index_lookup_ext(uview, 11, ext8, &data, NULL);
	ASSERT_NE(data, nullptr);
	EXPECT_EQ(memcmp(data, "12345678", 8), 0);
	// Callers may read the data as a 64-bit value, so the 8-byte alignment given at registration
	// must hold for pending records too.
	EXPECT_EQ((uintptr_t)data % 8, 0U);
	mail_index_lookup_ext(uview, 12, ext4, &data, NULL);
	ASSERT_NE(data, nullptr);
	EXPECT_EQ(memcmp(data, "abcd", 4), 0);
	// Message 13 has no record for this extension, which is reported as a NULL pointer.
	mail_index_lookup_ext(uview, 13, ext4, &data, NULL);
	EXPECT_EQ(data, nullptr);

	uint32_t found;
	mail_index_lookup_first(uview, MAIL_DELETED, MAIL_DELETED, &found);
	EXPECT_EQ(found, 0U);
	// The view reads the transaction live, so a flag added after it was opened is found.
	mail_index_update_flags(t, 13, MODIFY_ADD, MAIL_DELETED);
	mail_index_lookup_first(uview, MAIL_DELETED, MAIL_DELETED, &found);
	EXPECT_EQ(found, 13U);

	// the view keeps the transaction alive past its rollback
	mail_index_transaction_rollback(&t);
	EXPECT_EQ(mail_index_view_get_messages_count(uview), 13U);
	mail_index_view_close(&uview);
}

TEST_F(transaction_test, unassigned_uids_are_not_found_by_uid)
{
	make_messages(2);
	uint32_t seq, next_uid;
	mail_index_append(t, 0, &seq);
	struct mail_index_view *uview = mail_index_transaction_open_updated_view(t);
	uint32_t first, last;
	// Message 3 has UID 0, so the search ends at message 2 although the range reaches to 100.
	EXPECT_TRUE(mail_index_lookup_seq_range(uview, 1, 100, &first, &last));
	EXPECT_EQ(last, 2U);

	// Numbering starts at 3, so the one waiting message gets UID 3 and 4 is returned as the next.
	mail_index_append_assign_uids(t, 3, &next_uid);
	EXPECT_EQ(next_uid, 4U);
	EXPECT_TRUE(mail_index_lookup_seq_range(uview, 1, 100, &first, &last));
	EXPECT_EQ(last, 3U);
	mail_index_view_close(&uview);
}

TEST_F(transaction_test, views_see_commits_after_refresh)
{
	make_messages(2);
	struct mail_index_view *old_view = view;
	// The view is moved out of the fixture, as begin() would close it otherwise. It must then be
	// closed by the test itself.
	view = NULL;
	mail_index_transaction_rollback(&t);
	begin();
	uint32_t seq;
	mail_index_append(t, 3, &seq);
	mail_index_update_flags(t, 1, MODIFY_ADD, MAIL_FLAGGED);
	// A plain view, unlike an updated view, does not show the pending append.
	EXPECT_EQ(mail_index_view_get_messages_count(view), 2U);
	commit(&t);

	// a view opened before keeps its snapshot until it syncs
	EXPECT_EQ(mail_index_view_get_messages_count(old_view), 2U);
	mail_index_view_close(&old_view);

	struct mail_index_view *new_view = mail_index_view_open(index);
	EXPECT_EQ(mail_index_view_get_messages_count(new_view), 3U);
	uint32_t uid;
	mail_index_lookup_uid(new_view, 3, &uid);
	EXPECT_EQ(uid, 3U);
	EXPECT_EQ(mail_index_lookup(new_view, 1)->flags, MAIL_FLAGGED);
	mail_index_view_close(&new_view);
}

TEST_F(transaction_test, sequence_ranges_become_uid_ranges)
{
	open_index();
	begin();
	uint32_t seq;
	for (uint32_t uid : { 1, 2, 5, 6, 9 })
		mail_index_append(t, uid, &seq);
	commit(&t);
	begin();
	ASSERT_EQ(mail_index_view_get_messages_count(view), 5U);

	// Sequences 1..4 are UIDs 1, 2, 5, 6. The log stores UIDs, so the range is split at the gap
	// into 1..2 and 5..6.
	mail_index_update_flags_range(t, 1, 4, MODIFY_ADD, MAIL_DRAFT);
	mail_index_expunge(t, 2);
	// Sequences 2 and 3 are adjacent, but their UIDs 2 and 5 are not, so they become separate
	// expunge ranges.
	mail_index_expunge(t, 3);
	mail_index_expunge(t, 5);
	std::vector<log_record> records = commit_records();
	const std::vector<log_record> expected = {
		{ MAIL_TRANSACTION_FLAG_UPDATE,
		  flag_rec(1, 2, MAIL_DRAFT, 0) + flag_rec(5, 6, MAIL_DRAFT, 0) },
		{ MAIL_TRANSACTION_EXPUNGE | MAIL_TRANSACTION_EXPUNGE_PROT,
		  u32(2) + u32(2) + u32(5) + u32(5) + u32(9) + u32(9) },
	};
	EXPECT_EQ(records, expected);
}

TEST_F(transaction_test, extension_resets_are_written_after_their_intro)
{
	open_index();
	uint32_t ext_id = mail_index_ext_register(index, "cache", 0, 4, 4);
	begin();
	mail_index_ext_reset(t, ext_id, 5, true);
	// The name is padded to a multiple of four bytes, so "cache" gets three zero bytes where
	// "test" needed none.
	std::string intro = u32((uint32_t)-1) + u32(0) + u32(0) + u16(4) + u16(4) + u16(1) +
			    u16(5) + "cache" + std::string(3, '\0');
	std::vector<log_record> expected = {
		{ MAIL_TRANSACTION_EXT_INTRO, intro },
		{ MAIL_TRANSACTION_EXT_RESET, u32(5) + std::string(4, '\0') },
	};
	EXPECT_EQ(commit_records(), expected);

	// a conditional reset holds when nobody reset the extension since the caller looked
	begin();
	uint32_t reset_id = 0;
	(void)mail_index_ext_get_reset_id(view, index->map, ext_id, &reset_id);
	// The id given matches the current one, so the reset goes through and the new id is one
	// higher. Passing false shows up as a 1 in the byte after the id; true above gave 0.
	mail_index_ext_reset_inc(t, ext_id, reset_id, false);
	std::vector<log_record> records = commit_records();
	ASSERT_EQ(records.size(), 2U);
	EXPECT_EQ(records[1], (log_record{ MAIL_TRANSACTION_EXT_RESET,
					   u32(reset_id + 1) + std::string("\1\0\0\0", 4) }));

	// and is dropped with all the extension's changes when it does not
	begin();
	// The previous commit left the id at reset_id + 1, so this expectation cannot match.
	mail_index_ext_reset_inc(t, ext_id, reset_id + 40, false);
	EXPECT_EQ(commit(&t), (std::pair<uint32_t, uoff_t>(0, 0)));
}

TEST_F(transaction_test, changes_of_messages_modified_meanwhile_are_dropped)
{
	open_index();
	// introducing "modseq" starts the modification sequences of the log
	begin();
	const std::string modseq_hdr(16, '\0');
	mail_index_update_header_ext(t, index->modseq_ext_id, 0, modseq_hdr.data(), modseq_hdr.size());
	commit(&t);
	begin();
	uint32_t seq;
	for (uint32_t uid : { 1, 2, 3 })
		mail_index_append(t, uid, &seq);
	commit(&t);
	// Pins the meaning of the two limits below: 2 is the current state, and 1 is the state before
	// the messages were appended.
	ASSERT_EQ(head()->sync_highest_modseq, 2U);

	const char *names[] = { "k", NULL };
	struct mail_keywords *kw = mail_index_keywords_create(index, names);
	for (uint64_t max_modseq : { (uint64_t)1, (uint64_t)2 }) {
		SCOPED_TRACE(max_modseq);
		begin();
		ASSERT_EQ(mail_index_view_get_messages_count(view), 3U);
		ARRAY_TYPE(seq_range) conflicts;
		array_create(&conflicts, default_pool, 4);
		// The array is handed over here and filled by the later conflict check, so it must outlive
		// that use.
		mail_index_transaction_set_max_modseq(t, max_modseq, &conflicts);
		mail_index_update_flags_range(t, 1, 2, MODIFY_ADD, MAIL_SEEN);
		// Message 2 has both a flag and a keyword change, yet it must be listed as one conflict.
		mail_index_update_keywords(t, 2, MODIFY_ADD, kw);
		// Called directly instead of through a commit, so that the remaining changes can be
		// inspected.
		mail_index_transaction_check_conflicts(t);
		if (max_modseq == 2) {
			// nothing happened since the caller looked
			EXPECT_EQ(array_count(&conflicts), 0U);
			EXPECT_EQ(updates().size(), 1U);
		} else {
			// every message counts as changed after modseq 1: all changes go
			EXPECT_TRUE(updates().empty());
			EXPECT_FALSE(array_is_created(&t->keyword_updates));
			ASSERT_EQ(array_count(&conflicts), 1U);
			EXPECT_EQ(array_idx(&conflicts, 0)->seq1, 1U);
			EXPECT_EQ(array_idx(&conflicts, 0)->seq2, 2U);
			EXPECT_FALSE(t->log_updates);
		}
		mail_index_transaction_rollback(&t);
		array_free(&conflicts);
	}
	mail_index_keywords_free(&kw);
}

TEST_F(transaction_test, inconsistent_view_rolls_back)
{
	make_messages(1);
	std::string before = read_file(log_path());
	mail_index_update_flags(t, 1, MODIFY_ADD, MAIL_SEEN);
	view->inconsistent = true;
	uint32_t seq;
	uoff_t offset;
	// A failed commit still ends the transaction and clears the pointer, so the caller must not
	// roll it back again.
	EXPECT_EQ(mail_index_transaction_commit(&t, &seq, &offset), -1);
	EXPECT_EQ(t, nullptr);
	EXPECT_EQ(read_file(log_path()), before);
	view->inconsistent = false;
}

}
