/*
 * Checks index-based searching against messages whose content follows from their number. A table
 * of queries is compared both with predicates over the fixture messages and with a brute-force
 * search, while other tests look at which messages are visited, how nonblocking calls split the
 * work, what progress text appears and how saved results follow later changes. Tests fill or open
 * the mailbox and sync it before searching, because a search works on the synced view. The
 * recording hooks write to file-level variables, so a test points or clears these before it relies
 * on them.
 */
#include "lib.h"
#include "array.h"
#include "ioloop.h"
#include "istream.h"
#include "mail-search-build.h"
#include "mailbox-search-result.h"
#include "index-mail.h"
#include "index-search.h"
#include "search-mailbox-fixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// 12-Mar-2024 00:00 UTC
constexpr time_t MAR12 = FIXTURE_BASE_TIME + 2 * 86400;
// Seconds added to a received time before it is compared with a day boundary, so the table expects
// local days two hours ahead of UTC. A message received at 22:30 UTC on 11 March becomes 00:30 on
// 12 March and counts as ON the 12th.
constexpr time_t LOCAL_OFFSET = 7200;

// One query with its expected matches. A null expect leaves the brute-force comparison as the
// query's only check, as the two size queries do.
struct search_case {
	const char *query;
	// which fixture messages must match
	std::function<bool(const fixture_msg &)> expect;
};

// Applies the predicate to messages 1 to count, so the result is ascending and comparable with
// search output. The numbers serve as sequences, which holds only while nothing has been expunged.
std::vector<uint32_t> expected_seqs(const search_case &c, int count = FIXTURE_COUNT)
{
	std::vector<uint32_t> seqs;

	for (int i = 1; i <= count; i++) {
		if (c.expect(fixture_message(i)))
			seqs.push_back(i);
	}
	return seqs;
}

bool has_flag(const fixture_msg &m, unsigned int flag)
{
	return (m.flags & flag) != 0;
}

// Compares whole names and case-sensitively, so the table must spell a keyword exactly as the
// fixture does.
bool has_keyword(const fixture_msg &m, const char *kw)
{
	for (const char *k : m.keywords) {
		if (strcmp(k, kw) == 0)
			return true;
	}
	return false;
}

// The day is half open: its first second belongs to it, and day + 86400 already belongs to the
// next one.
bool in_day(time_t t, time_t day)
{
	return t >= day && t < day + 86400;
}

// The SENT keys go by the date as the sender's clock showed it, so the zone offset is added and
// LOCAL_OFFSET is not. With an offset of 60 minutes, 23:30 UTC becomes 00:30 on the following day.
time_t sent_local(const fixture_msg &m)
{
	return m.sent + m.sent_tz_minutes * 60;
}

// The predicates use m.i both as sequence and as UID, which agree in a freshly filled mailbox. The
// literal 30 is the last message, so these rows depend on the fixture's size. A star stands for
// that message and a range may run backwards: 40:* is read as 30:40 and matches message 30 alone.
const search_case search_cases[] = {
	{ "ALL", [](const fixture_msg &) { return true; } },
	{ "1:5", [](const fixture_msg &m) { return m.i <= 5; } },
	{ "NOT 1:5", [](const fixture_msg &m) { return m.i > 5; } },
	{ "NOT 2:29", [](const fixture_msg &m) { return m.i == 1 || m.i == 30; } },
	{ "NOT 1:30", [](const fixture_msg &) { return false; } },
	{ "NOT 1:2", [](const fixture_msg &m) { return m.i > 2; } },
	{ "28:*", [](const fixture_msg &m) { return m.i >= 28; } },
	{ "40:*", [](const fixture_msg &m) { return m.i == 30; } },
	{ "*", [](const fixture_msg &m) { return m.i == 30; } },
	{ "1,3,30", [](const fixture_msg &m) { return m.i == 1 || m.i == 3 || m.i == 30; } },
	{ "UID 3:7", [](const fixture_msg &m) { return m.i >= 3 && m.i <= 7; } },
	{ "UID 25:*", [](const fixture_msg &m) { return m.i >= 25; } },
	{ "NOT UID 2:30", [](const fixture_msg &m) { return m.i == 1; } },
	{ "SEEN", [](const fixture_msg &m) { return has_flag(m, MAIL_SEEN); } },
	{ "UNSEEN", [](const fixture_msg &m) { return !has_flag(m, MAIL_SEEN); } },
	{ "DELETED", [](const fixture_msg &m) { return has_flag(m, MAIL_DELETED); } },
	{ "UNDELETED", [](const fixture_msg &m) { return !has_flag(m, MAIL_DELETED); } },
	{ "SEEN FLAGGED", [](const fixture_msg &m) {
		return has_flag(m, MAIL_SEEN) && has_flag(m, MAIL_FLAGGED); } },
	{ "NOT (SEEN DELETED)", [](const fixture_msg &m) {
		// The parentheses make NOT cover both keys, so a message with just one of the two flags
		// still matches.
		return !(has_flag(m, MAIL_SEEN) && has_flag(m, MAIL_DELETED)); } },
	{ "ANSWERED DRAFT", [](const fixture_msg &) { return false; } },
	{ "DRAFT", [](const fixture_msg &m) { return m.i == 29; } },
	{ "KEYWORD $work", [](const fixture_msg &m) { return has_keyword(m, "$work"); } },
	{ "UNKEYWORD urgent", [](const fixture_msg &m) { return !has_keyword(m, "urgent"); } },
	{ "KEYWORD nosuch", [](const fixture_msg &) { return false; } },
	{ "BEFORE 12-Mar-2024", [](const fixture_msg &m) {
		return m.received + LOCAL_OFFSET < MAR12; } },
	{ "ON 12-Mar-2024", [](const fixture_msg &m) {
		return in_day(m.received + LOCAL_OFFSET, MAR12); } },
	{ "SINCE 12-Mar-2024", [](const fixture_msg &m) {
		return m.received + LOCAL_OFFSET >= MAR12; } },
	{ "SENTBEFORE 12-Mar-2024", [](const fixture_msg &m) { return sent_local(m) < MAR12; } },
	{ "SENTON 12-Mar-2024", [](const fixture_msg &m) { return in_day(sent_local(m), MAR12); } },
	{ "SENTSINCE 12-Mar-2024", [](const fixture_msg &m) { return sent_local(m) >= MAR12; } },
	{ "NOT SENTSINCE 12-Mar-2024", [](const fixture_msg &m) {
		return sent_local(m) < MAR12; } },
	{ "SMALLER 300", nullptr },
	{ "LARGER 300", nullptr },
	{ "HEADER X-Tag \"\"", [](const fixture_msg &m) { return m.i % 7 == 0 || m.i % 9 == 0; } },
	{ "NOT HEADER X-Tag \"\"", [](const fixture_msg &m) {
		return m.i % 7 != 0 && m.i % 9 != 0; } },
	{ "HEADER X-Tag NEEDLE", [](const fixture_msg &m) { return m.i % 7 == 0; } },
	{ "SUBJECT \"topic 1\"", [](const fixture_msg &m) {
		// Among messages 1 to 30 the bracketed exception removes only number 7: it leaves 1 when
		// divided by 3, 3 when divided by 4, and is a multiple of 7. Number 19 passes the first
		// two tests but not the third, so it stays in.
		return m.i % 3 == 1 && !(m.i % 4 == 3 && m.i % 7 == 0); } },
	{ "SUBJECT \"caf\xc3\xa9\"", [](const fixture_msg &m) { return m.i % 4 == 3 && m.i % 7 != 0; } },
	{ "SUBJECT \"Fwd: topic\"", [](const fixture_msg &m) { return m.i % 4 == 2; } },
	{ "FROM user0", [](const fixture_msg &m) { return m.i % 5 == 0; } },
	{ "FROM \"User Zero\"", [](const fixture_msg &m) { return m.i % 5 == 0; } },
	{ "TO rcpt1", [](const fixture_msg &m) { return m.i % 3 == 1; } },
	{ "CC example.net", [](const fixture_msg &m) { return m.i % 4 == 0; } },
	{ "BODY needle", [](const fixture_msg &m) { return m.i % 6 == 0; } },
	{ "TEXT needle", [](const fixture_msg &m) { return m.i % 6 == 0 || m.i % 7 == 0; } },
	{ "BODY lait", [](const fixture_msg &m) { return m.i == 17; } },
	{ "OR SEEN FLAGGED", [](const fixture_msg &m) {
		return has_flag(m, MAIL_SEEN) || has_flag(m, MAIL_FLAGGED); } },
	{ "OR 1:3 28:30", [](const fixture_msg &m) { return m.i <= 3 || m.i >= 28; } },
	{ "OR (1:3 SEEN) (28:30 UNSEEN)", [](const fixture_msg &m) {
		return (m.i <= 3 && has_flag(m, MAIL_SEEN)) ||
			(m.i >= 28 && !has_flag(m, MAIL_SEEN)); } },
	{ "NOT OR SEEN FLAGGED", [](const fixture_msg &m) {
		// NOT takes the whole OR as its operand, so both flags must be absent.
		return !has_flag(m, MAIL_SEEN) && !has_flag(m, MAIL_FLAGGED); } },
	{ "OR SUBJECT Re BODY needle 10:20", [](const fixture_msg &m) {
		// OR consumes exactly two keys, SUBJECT Re and BODY needle, and the range is then ANDed
		// with the outcome. That leaves 12, 16, 18 and 20.
		return m.i >= 10 && m.i <= 20 && (m.i % 4 == 0 || m.i % 6 == 0); } },
	{ "OR (NOT 1:10 KEYWORD urgent) (HEADER X-Tag needle NOT SEEN)", [](const fixture_msg &m) {
		// Inside the first group NOT reaches only 1:10, and KEYWORD urgent is a separate condition
		// that must hold as well.
		return (m.i > 10 && has_keyword(m, "urgent")) ||
			(m.i % 7 == 0 && !has_flag(m, MAIL_SEEN)); } },
	{ "MODSEQ 1", [](const fixture_msg &) { return true; } },
	{ "X-MAILBOX INBOX", [](const fixture_msg &) { return true; } },
	{ "X-MAILBOX inbox", [](const fixture_msg &) { return true; } },
	{ "X-MAILBOX Inboxes", [](const fixture_msg &) { return false; } },
};

class IndexSearchTest : public SearchMailboxTest {
};

// Comparing with brute_force shows whether the optimised search agrees with a plain one, and
// comparing with expect guards against both being wrong in the same way. The mailbox is filled
// once and shared, which works because no query changes it.
TEST_F(IndexSearchTest, TableAgainstExpectedAndBruteForce)
{
	fill();
	for (const search_case &c : search_cases) {
		SCOPED_TRACE(c.query);
		std::vector<uint32_t> found = search(c.query);
		EXPECT_EQ(found, brute_force(c.query));
		if (c.expect != nullptr) {
			EXPECT_EQ(found, expected_seqs(c));
		}
	}
}

TEST_F(IndexSearchTest, HeaderCompressLwspSearchesOneSpace)
{
	fill(10);
	struct mail_search_args *args = build("HEADER X-Space x");
	ASSERT_NE(args, nullptr);
	// The parsed HEADER key supplies the structure and the header name, and x is only a
	// placeholder. Type and value are replaced before running_search starts, since the search is
	// set up from the arguments as they are then.
	args->args->type = SEARCH_HEADER_COMPRESS_LWSP;
	args->args->value.str = "a b";
	running_search s(box, args);
	std::vector<uint32_t> found;
	while (mailbox_search_next(s.ctx, s.mail) > 0)
		found.push_back(s.mail->seq);
	EXPECT_EQ(s.deinit(), 0);
	EXPECT_EQ(found, (std::vector<uint32_t>{ 10 }));
}

TEST_F(IndexSearchTest, BodyCharsetsAndTheUnknownOne)
{
	fill(20);
	EXPECT_EQ(search("BODY \"caf\xc3\xa9\""), (std::vector<uint32_t>{ 17 }));
	// The byte E9 is é in ISO-8859-1, so this match needs both the conversion of the key to UTF-8
	// and the case-insensitive comparison of CAF with caf.
	EXPECT_EQ(search("BODY \"CAF\xe9\"", NULL, NULL, "ISO-8859-1"), (std::vector<uint32_t>{ 17 }));

	int ret;
	enum mail_error error;
	// An empty list alone could also mean that nothing matched, so the return value and the
	// storage's error are checked to tell failure apart.
	EXPECT_TRUE(search("BODY needle", NULL, &ret, "X-NO-SUCH-CHARSET").empty());
	EXPECT_EQ(ret, -1);
	EXPECT_STREQ(mail_storage_get_last_error(box->storage, &error),
		     "[BADCHARSET] Unknown charset");
	EXPECT_EQ(error, MAIL_ERROR_PARAMS);

	// a key that is not valid in its charset
	EXPECT_TRUE(search("BODY \"\xff\xfe\"", NULL, &ret, "UTF-8").empty());
	EXPECT_EQ(ret, -1);
	EXPECT_STREQ(mail_storage_get_last_error(box->storage, &error), "Invalid search key");
}

// Records the sequences the search visits.
std::vector<uint32_t> *visited_seqs;
// Stands in for the mailbox's own operation and forwards to the index implementation. The sequence
// is recorded only on true, because false means that there is no further message to visit.
// visited_seqs must point to a live vector before any search runs through this hook.
bool recording_next_update_seq(struct mail_search_context *ctx)
{
	bool ret = index_storage_search_next_update_seq(ctx);
	if (ret)
		visited_seqs->push_back(ctx->seq);
	return ret;
}

// The expected lists hold messages the search steps to, not messages that match. In the last case
// 5, 7 and 9 are visited as unseen, yet none has needle in its body, since message 6, the only one
// in the range that does, is already seen.
TEST_F(IndexSearchTest, NarrowingLimitsTheVisitedMessages)
{
	static const struct {
		const char *query;
		std::vector<uint32_t> visited;
	} cases[] = {
		{ "NOT 1:5", { 6, 7, 8, 9, 10 } },
		{ "NOT 1:10", {} },
		{ "5:*", { 5, 6, 7, 8, 9, 10 } },
		{ "40:*", { 10 } },
		{ "OR 2:3 8:9", { 2, 3, 8, 9 } },
		{ "NOT ALL", {} },
		// message 5 is the first deleted one
		{ "DELETED 1:4", {} },
		// index keys are decided before any body is read
		{ "UNSEEN 4:10 BODY needle", { 5, 7, 9 } },
	};

	// Ten messages make the star mean 10, which is why 40:* visits just that one.
	fill(10);
	std::vector<uint32_t> visited;
	visited_seqs = &visited;
	box->v.search_next_update_seq = recording_next_update_seq;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.query);
		// The cases share one vector, so leftovers of the previous query would otherwise count as
		// visits of this one.
		visited.clear();
		(void)search(c.query);
		EXPECT_EQ(visited, c.visited);
	}
}

TEST_F(IndexSearchTest, SeenEverywhereIsDecidedWithoutFlags)
{
	// Opened directly instead of through fill, so that the test chooses the flags and every
	// message starts out seen.
	box = open_box("INBOX");
	ASSERT_NE(box, nullptr);
	for (int i = 1; i <= 4; i++)
		ASSERT_NE(save(box, fixture_message(i).text, MAIL_SEEN), 0u);
	sync_box(box);
	EXPECT_EQ(search("SEEN"), (std::vector<uint32_t>{ 1, 2, 3, 4 }));
	EXPECT_TRUE(search("UNSEEN").empty());
	EXPECT_TRUE(search("DELETED").empty());
	// the first unseen low-water mark starts UNSEEN after the seen ones
	ASSERT_NE(save(box, fixture_message(5).text), 0u);
	sync_box(box);
	std::vector<uint32_t> visited;
	visited_seqs = &visited;
	// Installed only now, so the earlier searches leave no trace and the list shows the visits of
	// the final UNSEEN alone.
	box->v.search_next_update_seq = recording_next_update_seq;
	EXPECT_EQ(search("UNSEEN"), (std::vector<uint32_t>{ 5 }));
	EXPECT_EQ(visited, (std::vector<uint32_t>{ 5 }));
}

// Without messages there is no valid sequence for a range or a star to refer to, so both queries
// must end with an empty list, including the negated one.
TEST_F(IndexSearchTest, EmptyMailboxTouchesNoMail)
{
	box = open_box("INBOX");
	ASSERT_NE(box, nullptr);
	sync_box(box);
	EXPECT_TRUE(search("ALL").empty());
	EXPECT_TRUE(search("NOT 1:*").empty());
}

// A call that finds no match gives up after 20 messages and returns 0 with tryagain set; at the
// end of the mailbox it returns 0 with tryagain clear. The 45 messages split into 20, 20 and 5,
// hence true, true, false.
TEST_F(IndexSearchTest, TryAgainAfterTwentyMessagesPerCall)
{
	box = open_box("INBOX");
	ASSERT_NE(box, nullptr);
	for (int i = 0; i < 45; i++)
		ASSERT_NE(save(box, "Subject: s\n\nbody\n"), 0u);
	sync_box(box);

	struct mail_search_args *args = build("BODY nowhere");
	ASSERT_NE(args, nullptr);
	running_search s(box, args);
	std::vector<bool> tryagains;
	bool tryagain;
	int ret;
	// A positive result would be a match and a negative one an error. Either ends the loop and
	// fails the check of ret below.
	while ((ret = mailbox_search_next_nonblock(s.ctx, s.mail, &tryagain)) == 0) {
		tryagains.push_back(tryagain);
		if (!tryagain)
			break;
	}
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(tryagains, (std::vector<bool>{ true, true, false }));
	EXPECT_EQ(s.deinit(), 0);
}

// Filled by record_notify_ok, which stores copies of the texts so that they can be compared after
// the call that produced them.
std::vector<std::string> notices;
void record_notify_ok(struct mailbox *, const char *text, void *)
{
	notices.push_back(text);
}

// Time advances only where the test assigns ioloop_timeval, which makes the estimate exact. The
// key matches nothing, so the first call uses up its full 20 messages and leaves work for a second
// one.
TEST_F(IndexSearchTest, ProgressTextWithAControlledClock)
{
	fill();
	struct mail_storage_callbacks callbacks = { record_notify_ok, NULL };
	mail_storage_set_callbacks(box->storage, &callbacks, NULL);
	notices.clear();
	struct timeval saved = ioloop_timeval;

	bool tryagain;
	{
		running_search s(box, build("BODY nowhere"));
		ioloop_timeval.tv_sec = 1000000;
		ioloop_timeval.tv_usec = 0;
		EXPECT_EQ(mailbox_search_next_nonblock(s.ctx, s.mail, &tryagain), 0);
		EXPECT_TRUE(tryagain);
		// No time has passed since the clock was set, so a notice is not yet due.
		EXPECT_TRUE(notices.empty());
		// 20 of 30 messages in 30 s: 15 s to go
		ioloop_timeval.tv_sec += 30;
		EXPECT_EQ(mailbox_search_next_nonblock(s.ctx, s.mail, &tryagain), 0);
		// Two thirds are done, shown as 66 because the fraction is cut off. At that pace the whole
		// takes 45 seconds, of which 15 remain.
		EXPECT_EQ(notices, (std::vector<std::string>{
			"Searched 66% of the mailbox, ETA 0:15" }));
		// the commit's lock waits need the real clock
		ioloop_timeval = saved;
	}
	{
		// nothing searched yet: no estimate, no text
		notices.clear();
		// The range excludes all 30 messages, so even 30 seconds later there is no progress to
		// compute a pace from.
		running_search s(box, build("NOT 1:30"));
		ioloop_timeval.tv_sec = 2000000;
		EXPECT_EQ(mailbox_search_next_nonblock(s.ctx, s.mail, &tryagain), 0);
		ioloop_timeval.tv_sec += 30;
		EXPECT_EQ(mailbox_search_next_nonblock(s.ctx, s.mail, &tryagain), 0);
		EXPECT_TRUE(notices.empty());
		// Restored inside the block, because s is destroyed at its end and has to finish under the
		// real clock.
		ioloop_timeval = saved;
	}
	struct mail_storage_callbacks none = { NULL, NULL };
	// Detaches record_notify_ok, so later work on this storage adds no notices.
	mail_storage_set_callbacks(box->storage, &none, NULL);
}

// Keeps search results alive across changes to the mailbox and checks after each sync that they
// still equal a fresh search.
class SavedResultTest : public SearchMailboxTest {
protected:
	// The result outlives the transaction and this function's reference to the arguments, and the
	// caller must free it. The UPDATE flag lets syncs adjust it, and QUEUE_SYNC collects the
	// changes for mailbox_search_result_sync.
	struct mail_search_result *build_result(const char *query)
	{
		struct mail_search_args *args = build(query);
		struct mail_search_result *result = NULL;

		EXPECT_NE(args, nullptr);
		struct mailbox_transaction_context *t =
			mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
		EXPECT_EQ(mailbox_search_result_build(t, args, (enum mailbox_search_result_flags)
			(MAILBOX_SEARCH_RESULT_FLAG_UPDATE | MAILBOX_SEARCH_RESULT_FLAG_QUEUE_SYNC),
			&result), 0);
		EXPECT_EQ(mailbox_transaction_commit(&t), 0);
		mail_search_args_unref(&args);
		return result;
	}
	// the UIDs the result holds, checked against a fresh search of query
	std::vector<uint32_t> result_uids(struct mail_search_result *result, const char *query)
	{
		std::vector<uint32_t> uids;
		const ARRAY_TYPE(seq_range) *arr = mailbox_search_result_get(result);
		unsigned int count;
		const struct seq_range *r = array_get(arr, &count);
		for (unsigned int i = 0; i < count; i++) {
			// Both ends of a range belong to it, so a range from 12 to 13 yields two UIDs.
			for (uint32_t uid = r[i].seq1; uid <= r[i].seq2; uid++)
				uids.push_back(uid);
		}
		std::vector<uint32_t> fresh;
		struct mailbox_transaction_context *t =
			mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
		struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
		// Search returns sequences while the result holds UIDs, and the two drift apart after an
		// expunge: once message 3 is gone, sequence 3 is UID 4. Each hit is therefore looked up
		// before comparing.
		for (uint32_t seq : search(query)) {
			mail_set_seq(mail, seq);
			fresh.push_back(mail->uid);
		}
		mail_free(&mail);
		mailbox_transaction_rollback(&t);
		// The comparison happens here, so calls that discard the returned list still verify the
		// result.
		EXPECT_EQ(uids, fresh) << query;
		return uids;
	}
	// Takes a sequence, not a UID. A keyword, when given, is changed instead of the flags. The
	// closing sync is what passes the committed change on to the saved results.
	void change(uint32_t seq, enum modify_type type, enum mail_flags flags,
		    const char *keyword = NULL)
	{
		struct mailbox_transaction_context *t =
			mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
		struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
		mail_set_seq(mail, seq);
		if (keyword != NULL) {
			const char *names[] = { keyword, NULL };
			struct mail_keywords *kw;
			ASSERT_EQ(mailbox_keywords_create(box, names, &kw), 0);
			mail_update_keywords(mail, type, kw);
			mailbox_keywords_free(box, &kw);
		} else {
			mail_update_flags(mail, type, flags);
		}
		mail_free(&mail);
		ASSERT_EQ(mailbox_transaction_commit(&t), 0);
		sync_box(box);
	}
};

TEST_F(SavedResultTest, FlagChangesAppendsAndExpunges)
{
	fill(12);
	const char *q1 = "FLAGGED", *q2 = "OR KEYWORD urgent SUBJECT \"topic 2\"";
	struct mail_search_result *r1 = build_result(q1), *r2 = build_result(q2);
	EXPECT_EQ(result_uids(r1, q1), (std::vector<uint32_t>{ 3, 6, 9, 12 }));
	std::vector<uint32_t> before2 = result_uids(r2, q2);

	change(4, MODIFY_ADD, MAIL_FLAGGED);
	change(6, MODIFY_REMOVE, MAIL_FLAGGED);
	EXPECT_EQ(result_uids(r1, q1), (std::vector<uint32_t>{ 3, 4, 9, 12 }));
	change(1, MODIFY_ADD, (enum mail_flags)0, "urgent");
	// Message 1 matched neither half of the OR before, so gaining the keyword adds exactly one
	// entry.
	EXPECT_EQ(result_uids(r2, q2).size(), before2.size() + 1);

	// appends: a flagged new message joins, an unflagged one does not
	ASSERT_EQ(save(box, fixture_message(13).text, MAIL_FLAGGED), 13u);
	ASSERT_EQ(save(box, fixture_message(14).text), 14u);
	sync_box(box);
	EXPECT_EQ(result_uids(r1, q1), (std::vector<uint32_t>{ 3, 4, 9, 12, 13 }));
	(void)result_uids(r2, q2);

	// an expunge before a later flag change in the same sync
	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
	mail_set_seq(mail, 3);
	mail_expunge(mail);
	// The expunge does not renumber messages inside the open transaction, so sequence 10 is still
	// UID 10. After the sync that message sits at sequence 9.
	mail_set_seq(mail, 10);
	mail_update_flags(mail, MODIFY_ADD, MAIL_FLAGGED);
	mail_free(&mail);
	ASSERT_EQ(mailbox_transaction_commit(&t), 0);
	sync_box(box);
	EXPECT_EQ(result_uids(r1, q1), (std::vector<uint32_t>{ 4, 9, 10, 12, 13 }));
	(void)result_uids(r2, q2);

	ARRAY_TYPE(seq_range) removed, added;
	array_create(&removed, default_pool, 4);
	array_create(&added, default_pool, 4);
	// Fetches the queued changes as UIDs, which is why 10 is looked up although the message's
	// sequence is now 9.
	mailbox_search_result_sync(r1, &removed, &added);
	EXPECT_EQ(seq_range_exists(&removed, 3), true);
	EXPECT_EQ(seq_range_exists(&added, 10), true);
	array_free(&removed);
	array_free(&added);
	mailbox_search_result_free(&r1);
	mailbox_search_result_free(&r2);
}

} // namespace

namespace {

// Searches in the same transaction that saved a message, before any commit. A shortcut based on
// the committed messages all being seen would wrongly rule out UNSEEN, although the new message
// matches it.
TEST_F(IndexSearchTest, NewMessagesOfTheTransactionAreNotCounted)
{
	box = open_box("INBOX");
	ASSERT_NE(box, nullptr);
	for (int i = 1; i <= 3; i++)
		ASSERT_NE(save(box, fixture_message(i).text, MAIL_SEEN), 0u);
	sync_box(box);
	struct mail_search_args *args = build("UNSEEN");
	ASSERT_NE(args, nullptr);
	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, MAILBOX_TRANSACTION_FLAG_EXTERNAL);
	struct mail_save_context *save_ctx = mailbox_save_alloc(t);
	std::string text = fixture_message(4).text;
	// The stream reads straight from the string's memory, so text must stay unchanged until the
	// stream is released.
	struct istream *input = i_stream_create_from_data(text.data(), text.size());
	ASSERT_EQ(mailbox_save_begin(&save_ctx, input), 0);
	while (mailbox_save_continue(save_ctx) == 0 && i_stream_read(input) > 0) ;
	ASSERT_EQ(mailbox_save_finish(&save_ctx), 0);
	i_stream_unref(&input);
	// every committed message is seen, the new one is not
	struct mail_search_context *ctx = mailbox_search_init(t, args, NULL);
	struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
	std::vector<uint32_t> found;
	while (mailbox_search_next(ctx, mail) > 0)
		found.push_back(mail->seq);
	EXPECT_EQ(mailbox_search_deinit(&ctx), 0);
	mail_free(&mail);
	// Discards the uncommitted message. The search and the mail are released first because they
	// depend on this transaction.
	mailbox_transaction_rollback(&t);
	mail_search_args_unref(&args);
	// The three committed messages hold sequences 1 to 3, so the unsaved one follows as 4.
	EXPECT_EQ(found, (std::vector<uint32_t>{ 4 }));
}

} // namespace
