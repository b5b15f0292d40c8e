// Threading: the link cache and the tree built from it, over records made by hand from the
// messages' headers (a map of message ids standing in for the string map), on a maildir.
#include "lib.h"
#include "array.h"
#include "crc32.h"
#include "message-id.h"
#include "maildir-storage.h"
#include "index-storage.h"
#include "index-thread-private.h"
#include "search-mailbox-fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// NULL: the header is absent
struct thread_msg {
	const char *message_id;
	const char *references;
	const char *in_reply_to;
	const char *subject;
	// Day of March 2024 for the Date header; 0 leaves the header out.
	int day;
};

// Writes only the headers that are set. An empty string is not NULL and still gives a header line,
// with nothing after its name.
std::string thread_msg_text(const thread_msg &m)
{
	std::string text = "From: a@example.com\n";
	if (m.message_id != NULL)
		text += std::string("Message-ID: ") + m.message_id + "\n";
	if (m.references != NULL)
		text += std::string("References: ") + m.references + "\n";
	if (m.in_reply_to != NULL)
		text += std::string("In-Reply-To: ") + m.in_reply_to + "\n";
	if (m.subject != NULL)
		text += std::string("Subject: ") + m.subject + "\n";
	if (m.day != 0)
		text += "Date: " + std::to_string(m.day) + " Mar 2024 10:00:00 +0000\n";
	return text + "\nbody\n";
}

// The threads in the response form of RFC 5256: "(1 (2)(3))".
std::string thread_node_string(const struct mail_thread_child_node *node,
			       struct mail_thread_iterate_context *child_iter)
{
	// UID 0 marks a dummy, a referenced id that no message holds, and it adds no number.
	std::string str = node->uid != 0 ? std::to_string(node->uid) : "";
	struct mail_thread_iterate_context *grand_iter;
	const struct mail_thread_child_node *child;

	if (child_iter == NULL)
		return str;
	// An only child continues its parent's line without brackets, "1 2", while several children
	// get brackets each, "1 (2)(3)". Below a dummy even a single child is bracketed, so a dummy
	// root over message 1 prints as "((1))" once the caller adds the outer pair.
	bool chain = node->uid != 0 && mail_thread_iterate_count(child_iter) == 1;
	if (node->uid != 0)
		str += " ";
	while ((child = mail_thread_iterate_next(child_iter, &grand_iter)) != NULL) {
		std::string sub = thread_node_string(child, grand_iter);
		str += chain ? sub : "(" + sub + ")";
	}
	// Each child iterator handed out by the parent's iteration is ended here, by the call that
	// walked it.
	EXPECT_EQ(mail_thread_iterate_deinit(&child_iter), 0);
	return str;
}

// Takes over the iterator and ends it. Each root is wrapped in its own brackets.
std::string threads_string(struct mail_thread_iterate_context *iter)
{
	const struct mail_thread_child_node *node;
	struct mail_thread_iterate_context *child_iter;
	std::string str;

	while ((node = mail_thread_iterate_next(iter, &child_iter)) != NULL)
		str += "(" + thread_node_string(node, child_iter) + ")";
	EXPECT_EQ(mail_thread_iterate_deinit(&iter), 0);
	return str;
}

// The threads of every message, through a thread context on the mailbox.
std::string box_threads(struct mailbox *box, enum mail_thread_type type = MAIL_THREAD_REFERENCES)
{
	struct mail_thread_context *ctx;
	enum mail_error error;

	// NULL in place of search arguments takes in the whole mailbox. A failure is recorded with the
	// storage's error, and the empty string then fails the caller's comparison too.
	if (mail_thread_init(box, NULL, &ctx) < 0) {
		ADD_FAILURE() << mail_storage_get_last_error(box->storage, &error);
		return "";
	}
	// The iterator is walked and ended inside threads_string(), before the context it came from
	// goes away.
	std::string str = threads_string(mail_thread_iterate_init(ctx, type, false));
	mail_thread_deinit(&ctx);
	return str;
}

// Drives the link cache without a string map. save_messages() stores the mails, read_records()
// turns their headers into recs, cache_init() makes an empty cache sized by the ids numbered so
// far, add_uid() feeds it one message's records, and threads() builds and prints the tree. Tests
// may fill recs by hand instead, but the numbering has to be finished before cache_init().
class ThreadCacheTest : public SearchMailboxTest {
protected:
	void TearDown() override
	{
		// The mail belongs to the transaction and must go first. Both are NULL when a test has
		// already ended them.
		if (mail != NULL)
			mail_free(&mail);
		if (t != NULL)
			mailbox_transaction_rollback(&t);
		cache_free();
		SearchMailboxTest::TearDown();
	}

	void save_messages(const std::vector<thread_msg> &msgs)
	{
		box = open_box("INBOX");
		ASSERT_NE(box, nullptr);
		for (const thread_msg &m : msgs)
			ASSERT_NE(save(box, thread_msg_text(m)), 0u);
		sync_box(box);
		// Begun after the sync, so its view holds the saved messages. t and mail stay open for the
		// fixture; a test that commits, or that has no more use for them, ends both itself.
		t = mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
		mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
	}

	// Equal ids get equal numbers, which is what links messages together. Numbering starts at 1,
	// because the cache refuses records with number 0.
	uint32_t str_idx(const std::string &msgid)
	{
		auto it = ids.find(msgid);
		if (it != ids.end())
			return it->second;
		ids[msgid] = next_str_idx;
		return next_str_idx++;
	}

	// ref_index tells where an id came from: 0 is the message's own id, 1 its In-Reply-To, 2 and
	// up its References in order. A message <c@x> with References "<a@x> <b@x>" gives 0 for c, 2
	// for a and 3 for b. The records of one UID must stay together, as the cache reads them in one
	// run.
	void add_rec(uint32_t uid, uint32_t ref_index, uint32_t idx)
	{
		recs.push_back({ uid, ref_index, idx });
	}

	// The records of every message of the mailbox, as threading makes them from the
	// headers.
	void read_records()
	{
		struct mailbox_status status;
		const char *value, *id;

		mailbox_get_status(box, STATUS_MESSAGES, &status);
		for (uint32_t seq = 1; seq <= status.messages; seq++) {
			mail_set_seq(mail, seq);
			value = NULL;
			ASSERT_GE(mail_get_first_header(mail, "message-id", &value), 0);
			id = message_id_get_next(&value);
			// A message without an id gets a number that is not entered in ids, so nothing can
			// refer to it and two such messages do not look like duplicates.
			add_rec(mail->uid, 0, id != NULL ? str_idx(id) : next_str_idx++);

			uint32_t ref_index = 2;
			value = NULL;
			ASSERT_GE(mail_get_first_header(mail, "references", &value), 0);
			while ((id = message_id_get_next(&value)) != NULL)
				add_rec(mail->uid, ref_index++, str_idx(id));
			// A single id found in References is enough to leave In-Reply-To unread.
			if (ref_index > 2)
				continue;
			value = NULL;
			ASSERT_GE(mail_get_first_header(mail, "in-reply-to", &value), 0);
			// Only the first id of In-Reply-To counts.
			if ((id = message_id_get_next(&value)) != NULL)
				add_rec(mail->uid, 1, str_idx(id));
		}
		// UID 0 closes the list, so a walk over the last message's records stops at a change of
		// UID like the others.
		add_rec(0, 0, 0);
	}

	void cache_init()
	{
		cache_free();
		cache = i_new(struct mail_thread_cache, 1);
		array_create(&cache->thread_nodes, default_pool, 128);
		// Indexes for messages with a repeated id start a fixed distance above the highest number
		// in use, next_str_idx - 1. Numbers handed out after this call would eat into that
		// distance. Equal first and next values mean that no such index is taken yet.
		cache->first_invalid_msgid_str_idx = next_str_idx - 1 +
			THREAD_INVALID_MSGID_STR_IDX_SKIP_COUNT;
		cache->next_invalid_msgid_str_idx = cache->first_invalid_msgid_str_idx;
	}

	void cache_free()
	{
		// May be called at any time: the free leaves cache NULL, and a second call returns here.
		if (cache == NULL)
			return;
		array_free(&cache->thread_nodes);
		i_free(cache);
	}

	// Position of the uid's first record.
	unsigned int rec_pos(uint32_t uid)
	{
		for (unsigned int i = 0; i < recs.size(); i++) {
			if (recs[i].uid == uid)
				return i;
		}
		ADD_FAILURE() << "no records for uid " << uid;
		// The closing record, so the caller still has a record to point at after the failure.
		return recs.size() - 1;
	}

	void add_uid(uint32_t uid)
	{
		// idx goes in as the position of the message's first record and has to come back at the
		// first record of another UID, which the checks below verify.
		unsigned int pos = rec_pos(uid), idx = pos;

		ASSERT_TRUE(mail_thread_add(cache, &recs[pos], &idx));
		EXPECT_GT(idx, pos);
		EXPECT_NE(recs[idx].uid, uid);
	}

	// false: the cache asks for a rebuild
	bool remove_uid(uint32_t uid)
	{
		unsigned int pos = rec_pos(uid), idx = pos;

		return mail_thread_remove(cache, &recs[pos], &idx);
	}

	// The records hold links only, so the mail is needed to look up the dates and subjects that
	// sorting and merging go by.
	std::string threads(enum mail_thread_type type = MAIL_THREAD_REFERENCES)
	{
		return threads_string(mail_thread_iterate_init_full(cache, mail, type, false));
	}

	// Builds a new cache from the current recs, adding just the given UIDs. cache_init() frees the
	// cache in place, so a caller that wants to keep it has to take it out of the fixture first.
	std::string threads_of(const std::vector<uint32_t> &uids,
			       enum mail_thread_type type = MAIL_THREAD_REFERENCES)
	{
		cache_init();
		for (uint32_t uid : uids)
			add_uid(uid);
		return threads(type);
	}

	struct mailbox_transaction_context *t = NULL;
	struct mail *mail = NULL;
	struct mail_thread_cache *cache = NULL;
	// Grouped by UID and closed by a record of UID 0.
	std::vector<struct mail_index_strmap_rec> recs;
	std::map<std::string, uint32_t> ids;
	uint32_t next_str_idx = 1;
};

// Messages get the UIDs 1, 2, 3 in the order listed, and expected names them by those UIDs.
struct thread_case {
	const char *name;
	enum mail_thread_type type;
	std::vector<thread_msg> msgs;
	const char *expected;
};

// In the loop row, message 1 goes below b; linking b below a would then close a circle, so it is
// not done and 2 stays the root: "(2 1)". An id nobody holds stays as a dummy root over two
// replies, "((1)(2))", but vanishes over one, except with X-REFERENCES2, which prints "((1))". In
// the row sorted by date, day 1 puts message 4 first, and day 7 puts 3 before 2 with day 9.
// X-REFERENCES2 sorts roots by newest message instead: 1 has a reply of day 3 and so follows 2, of
// day 2.
const thread_case thread_cases[] = {
	{ "references chain", MAIL_THREAD_REFERENCES,
	  { { "<a@x>", NULL, NULL, "one", 1 },
	    { "<b@x>", "<a@x>", NULL, "two", 2 },
	    { "<c@x>", "<a@x> <b@x>", NULL, "three", 3 } }, "(1 2 3)" },
	{ "references chain with absent ids", MAIL_THREAD_REFERENCES,
	  { { "<d@x>", "<a@x> <b@x> <c@x>", NULL, "four", 1 },
	    { "<e@x>", NULL, "<c@x>", "five", 2 } }, "((1)(2))" },
	{ "in-reply-to only", MAIL_THREAD_REFERENCES,
	  { { "<a@x>", NULL, NULL, "one", 1 },
	    { "<b@x>", NULL, "<a@x>", "two", 2 },
	    { "<c@x>", NULL, "<a@x>", "three", 3 } }, "(1 (2)(3))" },
	{ "references win over in-reply-to", MAIL_THREAD_REFERENCES,
	  { { "<a@x>", NULL, NULL, "one", 1 },
	    { "<b@x>", NULL, NULL, "two", 2 },
	    { "<c@x>", "<b@x>", "<a@x>", "three", 3 } }, "(1)(2 3)" },
	{ "missing message-id", MAIL_THREAD_REFERENCES,
	  { { "<a@x>", NULL, NULL, "one", 1 },
	    { NULL, NULL, "<a@x>", "two", 2 },
	    { NULL, NULL, NULL, "three", 3 } }, "(1 2)(3)" },
	{ "duplicate message-id", MAIL_THREAD_REFERENCES,
	  { { "<a@x>", NULL, NULL, "one", 1 },
	    { "<a@x>", NULL, NULL, "two", 2 },
	    { "<c@x>", NULL, "<a@x>", "three", 3 } }, "(1 3)(2)" },
	{ "reference loop", MAIL_THREAD_REFERENCES,
	  { { "<a@x>", "<b@x>", NULL, "one", 1 },
	    { "<b@x>", "<a@x>", NULL, "two", 2 } }, "(2 1)" },
	{ "self reference", MAIL_THREAD_REFERENCES,
	  { { "<a@x>", "<a@x>", NULL, "one", 1 } }, "(1)" },
	{ "dummy parent with two replies", MAIL_THREAD_REFERENCES,
	  { { "<b@x>", NULL, "<x@x>", "one", 1 },
	    { "<c@x>", NULL, "<x@x>", "two", 2 } }, "((1)(2))" },
	{ "dummy parent with one reply", MAIL_THREAD_REFERENCES,
	  { { "<b@x>", NULL, "<x@x>", "one", 1 },
	    { "<c@x>", NULL, NULL, "two", 2 } }, "(1)(2)" },
	{ "dummy between two messages", MAIL_THREAD_REFERENCES,
	  { { "<a@x>", NULL, NULL, "one", 1 },
	    { "<c@x>", "<a@x> <x@x>", NULL, "two", 2 } }, "(1 2)" },
	{ "roots and children by date", MAIL_THREAD_REFERENCES,
	  { { "<a@x>", NULL, NULL, "one", 5 },
	    { "<b@x>", NULL, "<a@x>", "two", 9 },
	    { "<c@x>", NULL, "<a@x>", "three", 7 },
	    { "<d@x>", NULL, NULL, "four", 1 } }, "(4)(1 (3)(2))" },
	{ "subject merge with re", MAIL_THREAD_REFERENCES,
	  { { "<a@x>", NULL, NULL, "Hello", 1 },
	    { "<b@x>", NULL, NULL, "Re: Hello", 2 } }, "(1 2)" },
	{ "subject merge, reply older", MAIL_THREAD_REFERENCES,
	  { { "<a@x>", NULL, NULL, "Re: Hi", 1 },
	    { "<b@x>", NULL, NULL, "Hi", 2 } }, "(2 1)" },
	{ "subject merge without re", MAIL_THREAD_REFERENCES,
	  { { "<a@x>", NULL, NULL, "Hello", 1 },
	    { "<b@x>", NULL, NULL, "hello", 2 } }, "((1)(2))" },
	{ "subject merge into a dummy", MAIL_THREAD_REFERENCES,
	  { { "<b@x>", NULL, "<x@x>", "Topic", 1 },
	    { "<c@x>", NULL, "<x@x>", "Re: Topic", 2 },
	    { "<d@x>", NULL, NULL, "Topic", 3 } }, "((1)(2)(3))" },
	{ "two dummies of one subject", MAIL_THREAD_REFERENCES,
	  { { "<b@x>", NULL, "<x@x>", "Topic", 1 },
	    { "<c@x>", NULL, "<x@x>", "Re: Topic", 2 },
	    { "<d@x>", NULL, "<y@x>", "Topic", 3 },
	    { "<e@x>", NULL, "<y@x>", "Re: Topic", 4 } }, "((1)(2)(3)(4))" },
	{ "no subject, no merge", MAIL_THREAD_REFERENCES,
	  { { "<a@x>", NULL, NULL, NULL, 1 },
	    { "<b@x>", NULL, NULL, "Re: ", 2 },
	    { "<c@x>", NULL, NULL, NULL, 3 } }, "(1)(2)(3)" },
	{ "x-references2 by newest message", MAIL_THREAD_REFERENCES2,
	  { { "<a@x>", NULL, NULL, "A", 1 },
	    { "<b@x>", NULL, NULL, "B", 2 },
	    { "<c@x>", NULL, "<a@x>", "Re: A", 3 } }, "(2)(1 3)" },
	{ "x-references2 merges no subjects", MAIL_THREAD_REFERENCES2,
	  { { "<a@x>", NULL, NULL, "Hello", 1 },
	    { "<b@x>", NULL, NULL, "Re: Hello", 2 } }, "(1)(2)" },
	{ "x-references2 lists no empty slots", MAIL_THREAD_REFERENCES2,
	  { { "<a@x>", NULL, NULL, "one", 1 },
	    { "<a@x>", NULL, NULL, "two", 2 },
	    { "<c@x>", NULL, "<a@x>", "three", 3 } }, "(2)(1 3)" },
	{ "x-references2 keeps dummy roots", MAIL_THREAD_REFERENCES2,
	  { { "<b@x>", NULL, "<x@x>", "one", 3 },
	    { "<c@x>", NULL, NULL, "two", 2 } }, "(2)((1))" },
};

// GoogleTest finds this overload by its name and prints the case's name instead of the raw bytes
// of the struct.
void PrintTo(const thread_case &c, std::ostream *os)
{
	*os << c.name;
}

class ThreadCaseTest : public ThreadCacheTest,
		       public ::testing::WithParamInterface<thread_case> {};

// Each row takes two routes to the same string: records made by hand and fed to the cache, then a
// thread context on the mailbox, which makes its own records. A difference between the routes
// points at the string map.
TEST_P(ThreadCaseTest, ThreadsAsExpected)
{
	const thread_case &c = GetParam();

	save_messages(c.msgs);
	read_records();
	cache_init();
	for (uint32_t uid = 1; uid <= c.msgs.size(); uid++)
		add_uid(uid);
	EXPECT_EQ(threads(c.type), c.expected);
	// a second tree over the same links is the same
	EXPECT_EQ(threads(c.type), c.expected);

	// the same through the string map: built, then kept
	EXPECT_EQ(box_threads(box, c.type), c.expected);
	EXPECT_EQ(box_threads(box, c.type), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadCaseTest, ::testing::ValuesIn(thread_cases),
			 [](const ::testing::TestParamInfo<thread_case> &info) {
				 // GoogleTest accepts only letters, digits and underscores here, so "missing
				 // message-id" becomes "missing_message_id". Names must still differ from each
				 // other after the replacement. The cast is needed because isalnum() is undefined
				 // for negative values.
				 std::string name;
				 for (const char *p = info.param.name; *p != '\0'; p++)
					 name += isalnum((unsigned char)*p) ? *p : '_';
				 return name;
			 });

TEST_F(ThreadCacheTest, SequencesInsteadOfUids)
{
	save_messages({ { "<a@x>", NULL, NULL, "one", 1 },
			{ "<b@x>", NULL, NULL, "two", 2 },
			{ "<c@x>", NULL, "<b@x>", "three", 3 } });
	read_records();
	// the first message goes, so UIDs 2 and 3 are sequences 1 and 2
	struct mail *m = mail_alloc(t, (enum mail_fetch_field)0, NULL);
	mail_set_seq(m, 1);
	mail_expunge(m);
	mail_free(&m);
	// The fixture's mail also hangs on t and has to go before the commit.
	mail_free(&mail);
	ASSERT_EQ(mailbox_transaction_commit(&t), 0);
	sync_box(box);
	// A new transaction sees the mailbox without the first message, and TearDown() again finds a
	// pair it can end.
	t = mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);

	cache_init();
	// recs was read before the expunge and still holds UID 1, which is simply not added.
	add_uid(2);
	add_uid(3);
	EXPECT_EQ(threads(), "(2 3)");
	EXPECT_EQ(threads_string(mail_thread_iterate_init_full(cache, mail,
							       MAIL_THREAD_REFERENCES, true)),
		  "(1 2)");
}

TEST_F(ThreadCacheTest, RemovalNeedingRebuild)
{
	save_messages({ { "<a@x>", NULL, NULL, "one", 1 },
			{ "<a@x>", NULL, NULL, "two", 2 },
			{ "<c@x>", NULL, "<a@x>", "three", 3 },
			{ "<d@x>", NULL, NULL, "four", 4 } });
	read_records();
	cache_init();
	for (uint32_t uid = 1; uid <= 4; uid++)
		add_uid(uid);
	// a uid above every added one was never added
	recs.insert(recs.end() - 1, { 9, 0, 1 });
	// The made-up record carries number 1, the id that messages 1 and 2 share. Removing it must
	// change nothing, so the UID has to decide and not the id.
	EXPECT_TRUE(remove_uid(9));
	EXPECT_EQ(threads(), "(1 3)(2)(4)");
	// Message 3 was the only link into the thread of 1, which then stands alone.
	EXPECT_TRUE(remove_uid(3));
	EXPECT_EQ(threads(), "(1)(2)(4)");
	EXPECT_TRUE(remove_uid(4));
	EXPECT_EQ(threads(), "(1)(2)");
	// either holder of a repeated id forces a rebuild
	EXPECT_FALSE(remove_uid(1));
}

TEST_F(ThreadCacheTest, RecordsOutsideTheNodeSpaceRefused)
{
	save_messages({ { "<a@x>", NULL, NULL, "one", 1 } });
	cache_init();
	// Number 0 is no valid string index.
	recs = { { 1, 0, 0 }, { 0, 0, 0 } };
	unsigned int idx = 0;
	EXPECT_FALSE(mail_thread_add(cache, &recs[0], &idx));
	// The message's own id is fine, but the reference names the first index kept for repeated ids,
	// one past the highest allowed. All records of the message have to be checked before a node is
	// touched: the position stays at 0 and the node array stays empty.
	recs = { { 1, 0, 1 }, { 1, 1, cache->first_invalid_msgid_str_idx }, { 0, 0, 0 } };
	EXPECT_FALSE(mail_thread_add(cache, &recs[0], &idx));
	EXPECT_EQ(idx, 0u);
	EXPECT_EQ(array_count(&cache->thread_nodes), 0u);
}

// Random links over a few ids: removing messages one by one gives the threads that
// adding only the rest gives, unless the cache asks for a rebuild.
TEST_F(ThreadCacheTest, IncrementalRemovalMatchesRebuild)
{
	// Ten messages draw from sixteen ids, so repeated ids, loops and ids without a message all
	// come up.
	const unsigned int msg_count = 10, id_count = 16;
	static const char *const subjects[] = { "one", "Re: one", "two", "three" };
	std::vector<thread_msg> msgs;

	// The mails carry no ids, as they serve only for subjects and dates. i * 7 % 11 differs for
	// each i below 11, giving days 1, 8, 4, 11 and so on, so no order depends on a tie.
	for (unsigned int i = 0; i < msg_count; i++)
		msgs.push_back({ NULL, NULL, NULL, subjects[i % 4], (int)(i * 7 % 11) + 1 });
	save_messages(msgs);
	// A fixed seed and plain remainders give the same sequence on each run.
	std::mt19937 rng(4711);
	unsigned int rebuilds = 0, removals = 0;
	for (int round = 0; round < 300; round++) {
		recs.clear();
		// The random ids take the numbers 1 to 16, so the next free one is 17 and cache_init()
		// places the indexes for repeated ids above them.
		next_str_idx = id_count + 1;
		for (uint32_t uid = 1; uid <= msg_count; uid++) {
			add_rec(uid, 0, rng() % id_count + 1);
			// 0 to 3 references. A single one becomes an In-Reply-To, ref_index 1, half of the
			// time; otherwise they are numbered from 2 as References.
			unsigned int refs = rng() % 4;
			if (refs == 1 && rng() % 2 == 0)
				add_rec(uid, 1, rng() % id_count + 1);
			else if (refs > 0) {
				for (unsigned int r = 0; r < refs; r++)
					add_rec(uid, 2 + r, rng() % id_count + 1);
			}
		}
		add_rec(0, 0, 0);
		std::vector<uint32_t> left;
		for (uint32_t uid = 1; uid <= msg_count; uid++)
			left.push_back(uid);
		cache_init();
		for (uint32_t uid : left)
			add_uid(uid);
		// The whole round's records, put back into recs before each removal and each rebuild so
		// that both work from the same input.
		std::vector<struct mail_index_strmap_rec> all = recs;
		while (left.size() > 1) {
			uint32_t uid = left[rng() % left.size()];
			left.erase(std::find(left.begin(), left.end(), uid));
			recs = all;
			removals++;
			// After a refusal the cache is no longer compared. The round ends, and the next one
			// starts with a new cache.
			if (!remove_uid(uid)) {
				rebuilds++;
				break;
			}
			std::string incremental = threads();
			std::string incremental2 = threads(MAIL_THREAD_REFERENCES2);
			// Taken out of the fixture so that threads_of() does not free it. The comparison cache
			// is dropped afterwards and this one put back for the next removal.
			struct mail_thread_cache *kept = cache;
			cache = NULL;
			recs = all;
			ASSERT_EQ(threads_of(left), incremental) << "round " << round;
			ASSERT_EQ(threads(MAIL_THREAD_REFERENCES2), incremental2)
				<< "round " << round;
			cache_free();
			cache = kept;
		}
	}
	// the table must exercise both outcomes
	EXPECT_GT(rebuilds, 0u);
	// Each rebuild was counted as a removal first, so the unsigned difference cannot wrap.
	EXPECT_GT(removals - rebuilds, 100u);
}

} // namespace

namespace {

TEST(ThreadRemapTest, NodesFollowTheRenumbering)
{
	struct mail_thread_cache cache;
	const uint32_t first_invalid = 10;

	// Builds the same small cache by hand for each case, since a remapping that succeeds changes
	// it. Node indexes are string numbers, and 10 is the first index for repeated ids.
	auto fresh = [&]() {
		memset(&cache, 0, sizeof(cache));
		array_create(&cache.thread_nodes, default_pool, 16);
		// 1: a message; 2: a dummy; 3: a message below the dummy; 4: unused;
		// 10: a message of a repeated id below 1
		array_idx_modifiable(&cache.thread_nodes, 1)->uid = 1;
		array_idx_modifiable(&cache.thread_nodes, 3)->uid = 2;
		array_idx_modifiable(&cache.thread_nodes, 3)->parent_idx = 2;
		array_idx_modifiable(&cache.thread_nodes, 3)->parent_link_refcount = 1;
		array_idx_modifiable(&cache.thread_nodes, 10)->uid = 3;
		array_idx_modifiable(&cache.thread_nodes, 10)->parent_idx = 1;
		cache.first_invalid_msgid_str_idx = first_invalid;
		cache.next_invalid_msgid_str_idx = first_invalid + 1;
	};

	// A map's position is the old string number and its value the new one, with 0 for a dropped
	// string. Dropping 4 is allowed because no node uses it; dropping 1 or 2 would lose a message
	// or the parent of node 3. With a new count of 3, index 3 is already too high.
	const struct {
		const char *name;
		std::vector<uint32_t> map;
		unsigned int new_count;
	} misfits[] = {
		{ "a message dropped", { 0, 0, 1, 2, 0 }, 3 },
		{ "a parent dropped", { 0, 1, 0, 2, 0 }, 3 },
		{ "two nodes on one index", { 0, 1, 2, 1, 0 }, 3 },
		{ "an index beyond the new count", { 0, 1, 2, 3, 0 }, 3 },
		{ "more indexes than before", { 0, 1, 2, 3, 4 }, 6 },
	};
	for (const auto &m : misfits) {
		fresh();
		unsigned int count = array_count(&cache.thread_nodes);
		EXPECT_FALSE(mail_thread_remap_nodes(&cache, m.map.data(), 5, m.new_count))
			<< m.name;
		// A refusal must leave the cache untouched, so the node count, a parent link and the start
		// of the repeated ids are compared with what fresh() set.
		EXPECT_EQ(array_count(&cache.thread_nodes), count) << m.name;
		EXPECT_EQ(array_idx(&cache.thread_nodes, 3)->parent_idx, 2u) << m.name;
		EXPECT_EQ(cache.first_invalid_msgid_str_idx, first_invalid) << m.name;
		array_free(&cache.thread_nodes);
	}

	fresh();
	// Swaps 1 and 2, keeps 3 and drops the unused 4, which leaves a count of 4 with index 0
	// included.
	const uint32_t map[] = { 0, 2, 1, 3, 0 };
	ASSERT_TRUE(mail_thread_remap_nodes(&cache, map, 5, 4));
	// The map does not list nodes of repeated ids. They move as a block to the new start, the same
	// distance above the new count, and the parent link of the one here follows node 1 to 2.
	const uint32_t dup = 4 + THREAD_INVALID_MSGID_STR_IDX_SKIP_COUNT;
	EXPECT_EQ(cache.first_invalid_msgid_str_idx, dup);
	EXPECT_EQ(cache.next_invalid_msgid_str_idx, dup + 1);
	EXPECT_EQ(array_idx(&cache.thread_nodes, 2)->uid, 1u);
	EXPECT_EQ(array_idx(&cache.thread_nodes, 1)->uid, 0u);
	EXPECT_EQ(array_idx(&cache.thread_nodes, 3)->uid, 2u);
	EXPECT_EQ(array_idx(&cache.thread_nodes, 3)->parent_idx, 1u);
	EXPECT_EQ(array_idx(&cache.thread_nodes, 3)->parent_link_refcount, 1u);
	EXPECT_EQ(array_idx(&cache.thread_nodes, dup)->uid, 3u);
	EXPECT_EQ(array_idx(&cache.thread_nodes, dup)->parent_idx, 2u);
	array_free(&cache.thread_nodes);
}

// Message i of a mailbox with chains, replies, absent and repeated ids: Message-ID,
// References, In-Reply-To ("" when absent) and Subject.
std::vector<std::string> generated_msg(unsigned int i)
{
	auto id = [](unsigned int n) { return "<m" + std::to_string(n) + "@x>"; };

	// Message 7 refers to m3 and m6, and message 5 replies to m1. Messages 9 and 18 have no id,
	// and 11 repeats m10. Message 10 refers to m9, and message 2 replies to m0, ids that no
	// message holds, which gives dummies. Subjects repeat every five messages and even numbers
	// carry "Re: ", so subject merging takes part as well.
	return { i % 9 == 0 ? "" : i % 11 == 0 ? id(i - 1) : id(i),
		 i % 3 == 1 && i > 2 ? id(i / 2) + " " + id(i - 1) : "",
		 i % 3 == 2 ? id(i / 3) : "",
		 std::string(i % 2 == 0 ? "Re: " : "") + "topic " + std::to_string(i % 5) };
}

// Changes a mailbox between threadings and compares box_threads(), which works through the kept
// string map, with scratch_threads(), which starts from the headers each time.
class ThreadMailboxTest : public ThreadCacheTest {
protected:
	// saves messages first..last of the generated set
	void save_generated(unsigned int first, unsigned int last)
	{
		// Only the first call opens the mailbox, so later ones append to it.
		if (box == NULL) {
			box = open_box("INBOX");
			ASSERT_NE(box, nullptr);
		}
		for (unsigned int i = first; i <= last; i++) {
			// m points into these strings, so they have to live until the save is done. Days run
			// from 1 to 27 and wrap around, which keeps the date order apart from the UID order.
			std::vector<std::string> s = generated_msg(i);
			thread_msg m = { s[0].empty() ? NULL : s[0].c_str(),
					 s[1].empty() ? NULL : s[1].c_str(),
					 s[2].empty() ? NULL : s[2].c_str(), s[3].c_str(),
					 (int)(i % 27) + 1 };
			ASSERT_NE(save(box, thread_msg_text(m)), 0u);
		}
		sync_box(box);
	}

	void expunge_seqs(const std::vector<uint32_t> &seqs)
	{
		struct mailbox_transaction_context *et =
			mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
		struct mail *m = mail_alloc(et, (enum mail_fetch_field)0, NULL);
		// The sequences are those at the start of the transaction, so an earlier expunge in the
		// list does not shift a later one.
		for (uint32_t seq : seqs) {
			mail_set_seq(m, seq);
			mail_expunge(m);
		}
		mail_free(&m);
		ASSERT_EQ(mailbox_transaction_commit(&et), 0);
		sync_box(box);
	}

	// The threads of the mailbox as they are now, from the headers alone.
	std::string scratch_threads(enum mail_thread_type type)
	{
		// Overwrites t and mail, so neither may be open on entry. Both are ended again below, and
		// the cache is freed.
		t = mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
		mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
		// Ids are numbered afresh, so nothing carries over from an earlier call.
		recs.clear();
		ids.clear();
		next_str_idx = 1;
		read_records();
		cache_init();
		// Adds each UID at its first record. The UIDs have gaps after expunges and cannot be
		// counted up, and the bound leaves out the closing record.
		for (unsigned int i = 0; i + 1 < recs.size(); i++) {
			if (i == 0 || recs[i - 1].uid != recs[i].uid)
				add_uid(recs[i].uid);
		}
		std::string str = threads(type);
		cache_free();
		mail_free(&mail);
		mailbox_transaction_rollback(&t);
		return str;
	}

	std::string thread_file()
	{
		std::string path = root + "/pelmora.index.thread";
		struct stat st;
		// The file has to exist by now, so a threading must have written it before this call.
		EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
		return path;
	}

	// Closing drops the map held in memory, and the next threading has to go by the file.
	void reopen()
	{
		mailbox_close(&box);
		box = open_box("INBOX");
		ASSERT_NE(box, nullptr);
		sync_box(box);
	}
};

TEST_F(ThreadMailboxTest, IncrementalUpkeepMatchesRebuild)
{
	// the headers cached by each reading stay readable: nothing is reported corrupted
	log_capture log;
	save_generated(1, 40);
	for (auto type : { MAIL_THREAD_REFERENCES, MAIL_THREAD_REFERENCES2 })
		EXPECT_EQ(box_threads(box, type), scratch_threads(type));
	const std::string first = box_threads(box);
	// "((" is a thread below a dummy root, so the generated set is known to contain one.
	EXPECT_NE(first.find("(("), std::string::npos) << first;

	save_generated(41, 60);
	for (auto type : { MAIL_THREAD_REFERENCES, MAIL_THREAD_REFERENCES2 })
		EXPECT_EQ(box_threads(box, type), scratch_threads(type));

	// a few, then most of the messages: the string map renumbers
	expunge_seqs({ 2, 7, 30 });
	EXPECT_EQ(box_threads(box), scratch_threads(MAIL_THREAD_REFERENCES));
	std::vector<uint32_t> seqs;
	// Takes 48 of the 57 messages left and keeps 9, and the four saved next bring new ids into the
	// shrunken map.
	for (uint32_t seq = 3; seq <= 50; seq++)
		seqs.push_back(seq);
	expunge_seqs(seqs);
	save_generated(61, 64);
	for (auto type : { MAIL_THREAD_REFERENCES, MAIL_THREAD_REFERENCES2 })
		EXPECT_EQ(box_threads(box, type), scratch_threads(type));

	// another opening reads the map file the first one wrote
	const std::string kept = box_threads(box);
	reopen();
	EXPECT_EQ(box_threads(box), kept);
	// Without the file there is nothing to read back, so the same threads must come from the
	// headers.
	ASSERT_EQ(unlink(thread_file().c_str()), 0);
	reopen();
	EXPECT_EQ(box_threads(box), kept);
	EXPECT_EQ(log.errors, std::vector<std::string>());
}

// Two openings of one mailbox keep a map each over the one file: each reads what the other
// appended, or starts over when the file went away.
TEST_F(ThreadMailboxTest, TwoOpeningsShareTheMapFile)
{
	save_generated(1, 10);
	struct mailbox *other = open_box("INBOX");
	ASSERT_NE(other, nullptr);
	sync_box(other);
	const std::string first = scratch_threads(MAIL_THREAD_REFERENCES);
	EXPECT_EQ(box_threads(box), first);
	EXPECT_EQ(box_threads(other), first);

	save_generated(11, 20);
	sync_box(other);
	const std::string second = scratch_threads(MAIL_THREAD_REFERENCES);
	// The second opening goes first this time, so the first has to take in what the other one
	// appended.
	EXPECT_EQ(box_threads(other), second);
	EXPECT_EQ(box_threads(box), second);

	expunge_seqs({ 1, 5 });
	save_generated(21, 24);
	sync_box(other);
	// The file goes while both openings still hold a map of it. box is asked once more at the end,
	// after the other one has also dealt with the loss.
	ASSERT_EQ(unlink(thread_file().c_str()), 0);
	const std::string third = scratch_threads(MAIL_THREAD_REFERENCES);
	EXPECT_EQ(box_threads(box), third);
	EXPECT_EQ(box_threads(other), third);
	EXPECT_EQ(box_threads(box), third);
	// TearDown() knows only box, so the second opening is closed here.
	mailbox_close(&other);
}

TEST_F(ThreadMailboxTest, DamagedThreadFileRebuilds)
{
	save_generated(1, 30);
	const std::string expected = box_threads(box);
	reopen();
	const std::string path = thread_file(), good = read_file(path);
	// Long enough that the edit at offset 8 and the one to the last four bytes do not overlap.
	ASSERT_GT(good.size(), 16u);

	std::string huge_idx = good;
	// The file ends in a string index. Stored low byte first, these bytes make it 0x7fffffff, far
	// above any index in use.
	huge_idx.replace(huge_idx.size() - 4, 4, "\xff\xff\xff\x7f", 4);
	std::string huge_block = good;
	// The header takes 8 bytes and the size of the first block follows it.
	huge_block.replace(8, 4, "\xff\xff\xff\x7f", 4);
	std::string other_version = good;
	other_version[0] = 2;
	const struct {
		const char *name;
		std::string text;
		bool corrupted;
	} damages[] = {
		{ "five bytes", "12345", true },
		{ "another version", other_version, false },
		{ "a string index too high", huge_idx, true },
		{ "a block beyond the file", huge_block, false },
		{ "cut in a block", good.substr(0, good.size() / 2), false },
		{ "header only", good.substr(0, 8), false },
	};
	for (const auto &d : damages) {
		// Closed before the file is replaced, so the next opening meets the damage with no map in
		// memory.
		mailbox_close(&box);
		write_file(path, d.text);
		box = open_box("INBOX");
		ASSERT_NE(box, nullptr);
		log_capture log;
		EXPECT_EQ(box_threads(box), expected) << d.name;
		bool reported = false;
		for (const std::string &line : log.errors)
			reported |= line.find("Corrupted strmap index file") != std::string::npos;
		// Only the rows marked as corrupted require the report; for the others the threads alone
		// are checked.
		if (d.corrupted) {
			EXPECT_TRUE(reported) << d.name;
		}
		// a second time from what the first one left
		EXPECT_EQ(box_threads(box), expected) << d.name;
	}
}

// A record that gives a message an id its headers do not hold: the map file is wrong, not the
// message, so it is discarded and rebuilt from the headers rather than failing every threading.
TEST_F(ThreadMailboxTest, RecordOfAnAbsentIdRebuilds)
{
	box = open_box("INBOX");
	ASSERT_NE(box, nullptr);
	ASSERT_NE(save(box, thread_msg_text({ NULL, NULL, NULL, "no id", 1 })), 0u);
	sync_box(box);
	EXPECT_EQ(box_threads(box), "(1)");
	// Saved without a threading in between, so the file still covers only the first message.
	ASSERT_NE(save(box, thread_msg_text({ "<b@x>", NULL, "<a@x>", "b", 2 })), 0u);
	ASSERT_NE(save(box, thread_msg_text({ "<c@x>", "<b@x>", NULL, "c", 3 })), 0u);
	sync_box(box);
	mailbox_close(&box);

	// the message without id has a record of its own (CRC 0) in the one entry: the CRC
	// becomes that of the next message's id
	const std::string path = thread_file();
	std::string text = read_file(path);
	// The offsets used below hold for this exact layout: the 4 bytes from 14 are the CRC, and the
	// last 4 are the string index.
	ASSERT_EQ(text.size(), 22u);
	ASSERT_EQ(text.substr(14, 4), std::string(4, '\0'));
	// The CRC is taken over the id without its angle brackets and stored low byte first.
	uint32_t crc = crc32_str("b@x");
	for (unsigned int i = 0; i < 4; i++)
		text[14 + i] = (char)(crc >> (8 * i));
	write_file(path, text);

	box = open_box("INBOX");
	ASSERT_NE(box, nullptr);
	log_capture log;
	const std::string expected = scratch_threads(MAIL_THREAD_REFERENCES);
	// Message 2 replies to an id that no message holds, and a dummy with one child disappears, so
	// 2 is a root.
	EXPECT_EQ(expected, "(1)(2 3)");
	EXPECT_EQ(box_threads(box), expected);
	bool reported = false;
	for (const std::string &line : log.errors)
		reported |= line.find("Corrupted strmap index file") != std::string::npos;
	EXPECT_TRUE(reported) << ::testing::PrintToString(log.errors);
	// Shows that the file written by the rebuild can be read back.
	reopen();
	EXPECT_EQ(box_threads(box), expected);
}

TEST_F(ThreadMailboxTest, InthreadSearch)
{
	save_messages({ { "<a@x>", NULL, NULL, "alpha", 1 },
			{ "<b@x>", NULL, NULL, "beta", 2 },
			{ "<c@x>", NULL, "<a@x>", "Re: alpha", 3 },
			{ "<d@x>", NULL, "<c@x>", "other", 4 },
			{ "<e@x>", NULL, "<b@x>", "gamma", 5 } });
	// The fixture's mail and transaction are not needed here, as the search helper is given only
	// the query.
	mail_free(&mail);
	mailbox_transaction_rollback(&t);

	// The threads are 1, 3, 4 and 2, 5. A match on one message brings in its whole thread: "other"
	// is found in 4 only and gives all three. A range beside INTHREAD narrows the result
	// afterwards, so 2:4 leaves 3 and 4.
	const struct {
		const char *query;
		std::vector<uint32_t> seqs;
	} cases[] = {
		{ "INTHREAD REFERENCES SUBJECT other", { 1, 3, 4 } },
		{ "INTHREAD REFERENCES SUBJECT gamma", { 2, 5 } },
		{ "INTHREAD REFERENCES SUBJECT nothing", {} },
		{ "NOT INTHREAD REFERENCES SUBJECT other", { 2, 5 } },
		{ "INTHREAD X-REFERENCES2 SUBJECT beta", { 2, 5 } },
		{ "OR INTHREAD REFERENCES SUBJECT other SUBJECT gamma", { 1, 3, 4, 5 } },
		{ "INTHREAD REFERENCES SUBJECT other 2:4", { 3, 4 } },
	};
	for (const auto &c : cases) {
		int ret;
		EXPECT_EQ(search(c.query, NULL, &ret), c.seqs) << c.query;
		EXPECT_EQ(ret, 0) << c.query;
	}

	// a new reply joins its thread; an expunged message leaves it
	save(box, thread_msg_text({ "<f@x>", NULL, "<e@x>", "delta", 6 }));
	sync_box(box);
	EXPECT_EQ(search("INTHREAD REFERENCES SUBJECT gamma"), (std::vector<uint32_t>{ 2, 5, 6 }));
	expunge_seqs({ 2 });
	// Sequences 5 and 6 moved down to 4 and 5. Both replies stay in one thread although the
	// message at its top is gone.
	EXPECT_EQ(search("INTHREAD REFERENCES SUBJECT gamma"), (std::vector<uint32_t>{ 4, 5 }));
	EXPECT_EQ(search("INTHREAD REFERENCES SUBJECT delta"), (std::vector<uint32_t>{ 4, 5 }));
}

TEST_F(ThreadMailboxTest, NestedInthreadRefused)
{
	save_messages({ { "<a@x>", NULL, NULL, "alpha", 1 },
			{ "<b@x>", NULL, "<a@x>", "beta", 2 } });
	mail_free(&mail);
	mailbox_transaction_rollback(&t);

	// The second query hides the inner INTHREAD below an OR, so the check has to look through the
	// whole argument tree and not only at the first argument.
	for (const char *query : { "INTHREAD REFERENCES INTHREAD REFERENCES SUBJECT beta",
				   "INTHREAD REFERENCES OR SEEN INTHREAD X-REFERENCES2 ALL" }) {
		int ret;
		enum mail_error error;
		EXPECT_EQ(search(query, NULL, &ret), std::vector<uint32_t>{}) << query;
		EXPECT_EQ(ret, -1) << query;
		EXPECT_STREQ(mail_storage_get_last_error(box->storage, &error),
			     "Threads cannot be nested: INTHREAD inside INTHREAD");
		EXPECT_EQ(error, MAIL_ERROR_PARAMS);
	}
	// the refusal left no context behind
	EXPECT_EQ(search("INTHREAD REFERENCES SUBJECT beta"), (std::vector<uint32_t>{ 1, 2 }));
	EXPECT_EQ(box_threads(box), "(1 2)");
}

} // namespace
