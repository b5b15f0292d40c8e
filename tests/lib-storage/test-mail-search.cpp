// Tests of search argument trees: simplification, comparison, the evaluation walk and
// resets, header analysis, preparation for a mailbox (UID sets, "$", keyword sets,
// INTHREAD subtrees), sequence-to-UID conversion, keyword merging and reference counts.
#include "lib.h"
#include "mail-index.h"
#include "mail-search-build.h"
#include "search-fixture.h"
#include "storage-fixture.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// Checks what happens to a search tree after it is built: simplifying, comparing, evaluating,
// resetting, analyzing, and binding to a mailbox and back. Trees come from SEARCH lines through
// build(), which resets their results and keeps them in a list that TearDown releases before the
// storage goes away. Tests that need a mailbox use one with a gap in its UIDs, so sequences and
// UIDs can't be confused. There the order is init, checks, deinit, then closing the mailbox. Most
// expectations are text dumps held in tables.
class MailSearchTest : public StorageTest {
protected:
	void TearDown() override
	{
		// The unref clears the loop's own pointer, not the one in the list. A test that takes an
		// extra reference must drop it itself and leave this one.
		for (auto *args : built)
			mail_search_args_unref(&args);
		StorageTest::TearDown();
	}

	// The returned tree is borrowed: TearDown releases it, so tests mustn't drop this reference.
	struct mail_search_args *build(const char *line, const char *charset = NULL)
	{
		imap_line parsed(line);
		struct mail_search_args *args;
		const char *error;

		if (mail_search_build_from_imap_args(parsed.args, charset, &args, &error) < 0) {
			ADD_FAILURE() << line << ": " << error;
			// The failure is already recorded; an empty tree lets callers go on without a NULL
			// check.
			return mail_search_build_init();
		}
		built.push_back(args);
		// as an evaluator does before each message
		mail_search_args_reset(args->args, true);
		return args;
	}

	// Simplifies in place and returns the dump, checking on the way that the tree is marked as
	// simplified.
	std::string simplified(const char *line)
	{
		struct mail_search_args *args = build(line);

		mail_search_args_simplify(args);
		EXPECT_TRUE(args->simplified);
		return search_args_dump(args->args);
	}

	// A mailbox holding UIDs 1, 3, 4 and 5 (sequences 1 to 4).
	struct mailbox *open_uid_mailbox()
	{
		create_storage();
		fake_mailbox_data &data = fake_storage_mailbox(storage, "INBOX");
		for (unsigned int i = 0; i < 5; i++)
			fake_mailbox_add(data, (enum mail_flags)0);
		// Removes UID 2, so from sequence 2 on each UID is one higher than its sequence. This
		// happens before the mailbox is opened, so it opens with four messages.
		data.messages.erase(data.messages.begin() + 1);
		return open_mailbox("INBOX");
	}

	std::vector<struct mail_search_args *> built;
};

struct dump_case {
	const char *line;
	const char *result;
};

TEST_F(MailSearchTest, Simplify)
{
	// Plain flags joined by AND merge by adding bits: 8 + 4 = 12, and with DRAFT 28. Negated flags
	// must stay apart there, since !FLAGS(12) would also accept a message with one of the two.
	// Under OR it is the other way round: "not seen or not deleted" equals "not both", so they
	// merge to !FLAGS(12). NOT over a group moves inward and swaps AND with OR. Keywords stay
	// separate here because their sets don't exist before init.
	static const dump_case cases[] = {
		{ "SEEN DELETED", "FLAGS(12)" },
		{ "NOT SEEN DELETED", "!FLAGS(8) FLAGS(4)" },
		{ "NOT SEEN NOT DELETED", "!FLAGS(8) !FLAGS(4)" },
		{ "NOT OR SEEN DELETED", "!FLAGS(8) !FLAGS(4)" },
		{ "NOT OR SEEN DELETED DRAFT", "!FLAGS(8) !FLAGS(4) FLAGS(16)" },
		{ "OR NOT SEEN NOT DELETED", "OR(!FLAGS(12))" },
		{ "OR SEEN DELETED", "OR(FLAGS(8) FLAGS(4))" },
		{ "NOT (SEEN DELETED)", "OR(!FLAGS(12))" },
		{ "NOT (NOT SEEN)", "FLAGS(8)" },
		{ "(SEEN DELETED) DRAFT", "FLAGS(28)" },
		{ "((SEEN) (DELETED KEYWORD x))", "FLAGS(12) KEYWORDS(x)" },
		{ "OR (SEEN) DELETED", "OR(FLAGS(8) FLAGS(4))" },
		{ "OR (OR SEEN DELETED) DRAFT", "OR(FLAGS(8) FLAGS(4) FLAGS(16))" },
		{ "OR (SEEN DELETED) DRAFT", "OR(SUB(FLAGS(12)) FLAGS(16))" },
		{ "OR SEEN DELETED OR DRAFT ANSWERED",
		  "OR(FLAGS(8) FLAGS(4)) OR(FLAGS(16) FLAGS(1))" },
		{ "INTHREAD REFERENCES (SEEN DELETED)", "INTHREAD(2,FLAGS(12))" },
		{ "KEYWORD a KEYWORD b", "KEYWORDS(a) KEYWORDS(b)" },
	};

	for (const auto &c : cases)
		EXPECT_EQ(simplified(c.line), c.result) << c.line;
}

TEST_F(MailSearchTest, SimplifyFindsInthreads)
{
	// The INTHREAD sits inside an OR, so a look at the top level alone would miss it.
	struct mail_search_args *args = build("SEEN OR DRAFT INTHREAD REFERENCES ALL");

	mail_search_args_simplify(args);
	EXPECT_TRUE(args->have_inthreads);

	// Overwriting args loses nothing, as the first tree is still in the list of built trees.
	args = build("OR SEEN DRAFT");
	mail_search_args_simplify(args);
	EXPECT_FALSE(args->have_inthreads);
}

struct equal_case {
	const char *line1, *line2;
	bool equal;
};

TEST_F(MailSearchTest, Equal)
{
	// Two equal sequence sets still compare as different, because a sequence can mean another
	// message at another time; UID sets have no such problem. Header names and keywords ignore
	// case, but the searched text doesn't: "foo" and "Foo" differ.
	static const equal_case cases[] = {
		{ "ALL", "ALL", true },
		{ "1:3", "1:3", false },
		{ "UID 1:3 HEADER X-A foo", "UID 1:3 HEADER x-a foo", true },
		{ "UID 1:3", "UID 1:4", false },
		{ "SEEN", "NOT SEEN", false },
		{ "SEEN", "DELETED", false },
		{ "SEEN", "SEEN DELETED", false },
		{ "KEYWORD work", "KEYWORD WORK", true },
		{ "SUBJECT foo", "SUBJECT Foo", false },
		{ "BODY foo", "TEXT foo", false },
		{ "X-GUID abc", "X-GUID abc", true },
		{ "X-MAILBOX a", "X-MAILBOX b", false },
		{ "SINCE 1-Jan-2020", "SINCE 1-Jan-2020", true },
		{ "SINCE 1-Jan-2020", "SINCE 2-Jan-2020", false },
		{ "LARGER 5", "LARGER 5", true },
		{ "LARGER 5", "LARGER 6", false },
		{ "MODSEQ 5", "MODSEQ 5", true },
		{ "MODSEQ \"/flags/x\" priv 5", "MODSEQ \"/flags/x\" shared 5", false },
		{ "OR SEEN (DRAFT FLAGGED)", "OR SEEN (DRAFT FLAGGED)", true },
		{ "OR SEEN (DRAFT FLAGGED)", "OR SEEN (DRAFT ANSWERED)", false },
	};

	for (const auto &c : cases) {
		// Both sides are built separately even when the lines are the same, so this compares
		// contents and not pointers.
		EXPECT_EQ(mail_search_args_equal(build(c.line1), build(c.line2)), c.equal)
			<< c.line1 << " / " << c.line2;
	}
}

TEST_F(MailSearchTest, EqualCharsets)
{
	// Charsets are compared byte by byte, so a change of case makes two trees differ, and NULL
	// equals NULL but no name.
	EXPECT_TRUE(mail_search_args_equal(build("ALL", "UTF-8"), build("ALL", "UTF-8")));
	EXPECT_FALSE(mail_search_args_equal(build("ALL", "UTF-8"), build("ALL", "utf-8")));
	EXPECT_FALSE(mail_search_args_equal(build("ALL", "UTF-8"), build("ALL")));
	EXPECT_TRUE(mail_search_args_equal(build("ALL"), build("ALL")));
}

TEST_F(MailSearchTest, EqualInthreads)
{
	struct mailbox *box = open_uid_mailbox();
	struct mail_search_args *args1 = build("INTHREAD REFERENCES SEEN");
	struct mail_search_args *args2 = build("INTHREAD REFERENCES SEEN");
	struct mail_search_args *args3 = build("INTHREAD REFERENCES DRAFT");

	// The trees are initialized first because init creates the nested argument set of an INTHREAD,
	// which then takes part in the comparison.
	for (auto *args : { args1, args2, args3 })
		mail_search_args_init(args, box, false, NULL);
	EXPECT_TRUE(mail_search_args_equal(args1, args2));
	EXPECT_FALSE(mail_search_args_equal(args1, args3));
	for (auto *args : { args1, args2, args3 })
		mail_search_args_deinit(args);
	mailbox_close(&box);
}

// A message for the evaluation walk: set flags, and flags whose test stays
// undecided.
struct eval_message {
	enum mail_flags flags;
	// Flags whose test is left open, like a lookup that can't answer yet.
	enum mail_flags unknown;
	unsigned int calls = 0;
};

// Callback of the walk, run for single conditions and not for SUB or OR groups. It counts its
// calls, which is how the tests see where the walk stopped.
static void eval_flags(struct mail_search_arg *arg, void *context)
{
	struct eval_message *msg = (struct eval_message *)context;

	msg->calls++;
	if (arg->type != SEARCH_FLAGS) {
		ARG_SET_RESULT(arg, 1);
		return;
	}
	// Leaving without setting a result keeps it at -1, which the walk treats as undecided.
	if ((arg->value.flags & msg->unknown) != 0)
		return;
	// Every bit of the argument must be set. The plain match is passed on without a look at NOT;
	// the inversion isn't done in this function.
	ARG_SET_RESULT(arg, (msg->flags & arg->value.flags) == arg->value.flags);
}

struct foreach_case {
	const char *line;
	enum mail_flags flags, unknown;
	// 1 for a match, 0 for no match, -1 when the open tests could still change the answer.
	int result;
	unsigned int calls;
};

TEST_F(MailSearchTest, Foreach)
{
	// The call counts show where the walk stops. For "SEEN OR DELETED DRAFT" with seen and draft
	// set, all three are asked; with just deleted set, SEEN fails and one call is enough. An
	// undecided argument doesn't stop an AND: with SEEN unknown and DRAFT unset, DRAFT is still
	// asked and turns the result into 0. In an OR, a later match wins over an earlier unknown.
	static const foreach_case cases[] = {
		{ "SEEN OR DELETED DRAFT", MAIL_SEEN | MAIL_DRAFT, (enum mail_flags)0, 1, 3 },
		{ "SEEN OR DELETED DRAFT", MAIL_DELETED, (enum mail_flags)0, 0, 1 },
		{ "SEEN DRAFT", MAIL_DRAFT, MAIL_SEEN, -1, 2 },
		{ "SEEN DRAFT", (enum mail_flags)0, MAIL_SEEN, 0, 2 },
		{ "OR SEEN DRAFT", MAIL_DRAFT, MAIL_SEEN, 1, 2 },
		{ "OR SEEN DRAFT", (enum mail_flags)0, MAIL_SEEN, -1, 2 },
		{ "OR DRAFT SEEN", MAIL_DRAFT, MAIL_SEEN, 1, 1 },
		{ "(SEEN DRAFT)", MAIL_DRAFT, (enum mail_flags)0, 0, 1 },
		{ "NOT (SEEN DRAFT)", MAIL_SEEN, (enum mail_flags)0, 1, 2 },
		{ "NOT (SEEN DRAFT)", MAIL_SEEN, MAIL_DRAFT, -1, 2 },
		{ "NOT OR SEEN DRAFT", MAIL_SEEN, (enum mail_flags)0, 0, 1 },
		{ "NOT SEEN", MAIL_SEEN, (enum mail_flags)0, 0, 1 },
		{ "NOT SEEN", (enum mail_flags)0, MAIL_SEEN, -1, 1 },
	};

	for (const auto &c : cases) {
		struct mail_search_args *args = build(c.line);
		struct eval_message msg = { c.flags, c.unknown };

		EXPECT_EQ(mail_search_args_foreach(args->args, eval_flags, &msg), c.result)
			<< c.line;
		EXPECT_EQ(msg.calls, c.calls) << c.line;

		// decided arguments are not asked again
		msg.calls = 0;
		// With nothing unknown any more, this walk can ask just about arguments the first one left
		// open.
		msg.unknown = (enum mail_flags)0;
		(void)mail_search_args_foreach(args->args, eval_flags, &msg);
		unsigned int second_calls = msg.calls;
		mail_search_args_reset(args->args, false);
		msg.calls = 0;
		(void)mail_search_args_foreach(args->args, eval_flags, &msg);
		// After a reset the walk starts afresh, so it asks at least as often. For the first row
		// the walk before the reset asks nothing and this one asks three times.
		EXPECT_GE(msg.calls, second_calls) << c.line;
	}
}

TEST_F(MailSearchTest, Reset)
{
	struct mail_search_args *args = build("SEEN OR DRAFT DELETED");
	struct mail_search_arg *seen = args->args, *or_arg = seen->next;
	struct mail_search_arg *draft = or_arg->value.subargs;

	seen->result = 0;
	or_arg->result = 1;
	draft->result = 1;
	// Marks the result as one that holds for every message, so a partial reset has to keep it.
	draft->match_always = true;

	// The partial reset goes down into the OR: DRAFT keeps its result, while its parent and its
	// sibling return to -1.
	mail_search_args_reset(args->args, false);
	EXPECT_EQ(seen->result, -1);
	EXPECT_EQ(or_arg->result, -1);
	EXPECT_EQ(draft->result, 1);
	EXPECT_TRUE(draft->match_always);
	EXPECT_EQ(draft->next->result, -1);

	// The full reset clears the mark as well as the result.
	mail_search_args_reset(args->args, true);
	EXPECT_EQ(draft->result, -1);
	EXPECT_FALSE(draft->match_always);
}

struct analyze_case {
	const char *line;
	const char *headers;
	bool have_headers, have_body;
};

TEST_F(MailSearchTest, Analyze)
{
	// SENTBEFORE needs the Date header although the line doesn't name it. TEXT searches the whole
	// header, so no list of names can describe it: the list is NULL while have_headers is true,
	// even next to a SUBJECT.
	static const analyze_case cases[] = {
		{ "SEEN", NULL, false, false },
		{ "SENTBEFORE 1-Jan-2020 HEADER X-Foo bar", "Date X-FOO", true, false },
		{ "OR FROM a (SUBJECT b SEEN)", "FROM SUBJECT", true, false },
		{ "BODY x", NULL, false, true },
		{ "X-BODY-FAST x CC y", "CC", true, true },
		{ "TEXT x SUBJECT y", NULL, true, true },
		{ "X-TEXT-FAST x", NULL, true, true },
	};

	for (const auto &c : cases) {
		struct mail_search_args *args = build(c.line);
		// Both start as the opposite of what is expected, so an output the function doesn't write
		// fails the test.
		bool have_headers = !c.have_headers, have_body = !c.have_body;
		const char *const *headers =
			mail_search_args_analyze(args->args, &have_headers, &have_body);
		std::string names;

		// If a list was returned, headers ends on its terminating entry and isn't NULL itself, so
		// the NULL check below still tells a list from no list.
		for (; headers != NULL && *headers != NULL; headers++)
			names += (names.empty() ? "" : " ") + std::string(*headers);
		if (c.headers == NULL)
			EXPECT_EQ(headers, nullptr) << c.line;
		else
			EXPECT_EQ(names, c.headers) << c.line;
		EXPECT_EQ(have_headers, c.have_headers) << c.line;
		EXPECT_EQ(have_body, c.have_body) << c.line;
	}
}

TEST_F(MailSearchTest, AnalyzeSkipsDecided)
{
	struct mail_search_args *args = build("HEADER X-A a HEADER X-B b BODY c");
	bool have_headers, have_body;

	// X-A is decided as a match and BODY as a mismatch. Both are left out, so just X-B remains and
	// the body isn't needed.
	args->args->result = 1;
	args->args->next->next->result = 0;
	const char *const *headers =
		mail_search_args_analyze(args->args, &have_headers, &have_body);
	ASSERT_NE(headers, nullptr);
	EXPECT_STREQ(headers[0], "X-B");
	EXPECT_EQ(headers[1], nullptr);
	EXPECT_TRUE(have_headers);
	EXPECT_FALSE(have_body);
}

struct init_case {
	const char *line;
	bool change_uidsets;
	const char *result;
};

TEST_F(MailSearchTest, InitUidsets)
{
	// UIDs 1, 3, 4, 5 are sequences 1 to 4, so UID 3:4 becomes 2-3 and the missing UID 2 an empty
	// set. "*" is the last message, and 10:* still includes it because a range works in both
	// directions. "$" remains a UID set and takes the saved UIDs. The brackets in the OR row
	// vanish, so init simplifies too.
	static const init_case cases[] = {
		{ "UID 3:4", true, "SEQSET(2-3)" },
		{ "UID 1,5", true, "SEQSET(1,4)" },
		{ "UID 2", true, "SEQSET()" },
		{ "UID 4:*", true, "SEQSET(3-4)" },
		{ "UID 10:*", true, "SEQSET(4)" },
		{ "UID *", true, "SEQSET(4)" },
		{ "UID $", true, "UIDSET($:1,5)" },
		{ "OR UID 1 (UID 5)", true, "OR(SEQSET(1) SEQSET(4))" },
		{ "UID 3:4", false, "UIDSET(3:4:3-4)" },
		{ "1:2", true, "SEQSET(1-2)" },
	};
	struct mailbox *box = open_uid_mailbox();
	ARRAY_TYPE(seq_range) saved;

	array_create(&saved, pool_datastack_create(), 2);
	seq_range_array_add(&saved, 0, 1);
	seq_range_array_add(&saved, 0, 5);
	for (const auto &c : cases) {
		struct mail_search_args *args = build(c.line);

		mail_search_args_init(args, box, c.change_uidsets, &saved);
		EXPECT_TRUE(args->initialized) << c.line;
		EXPECT_EQ(args->box, box) << c.line;
		EXPECT_EQ(search_args_dump(args->args), c.result) << c.line;
		// Each tree is unbound in its own row, so none still points to the mailbox when it is
		// closed at the end.
		mail_search_args_deinit(args);
		EXPECT_FALSE(args->initialized) << c.line;
		EXPECT_EQ(args->box, nullptr) << c.line;
	}

	struct mail_search_args *args = build("UID $");
	// Without a saved result "$" becomes an empty set and not an error.
	mail_search_args_init(args, box, true, NULL);
	EXPECT_EQ(search_args_dump(args->args), "UIDSET($:)");
	mail_search_args_deinit(args);
	mailbox_close(&box);
}

TEST_F(MailSearchTest, InitKeywords)
{
	struct mailbox *box = open_uid_mailbox();
	struct mail_search_args *args =
		build("KEYWORD work KEYWORD \"bad word\" KEYWORD home "
		      "MODSEQ \"/flags/work\" all 5 MODSEQ 6");
	struct mail_search_arg *arg = args->args;

	mail_search_args_init(args, box, true, NULL);
	ASSERT_NE(arg->value.keywords, nullptr);
	EXPECT_EQ(arg->value.keywords->count, 1u);
	// invalid names are dropped
	EXPECT_EQ(arg->next->value.keywords->count, 0u);
	EXPECT_EQ(arg->next->next->value.keywords->count, 1u);
	EXPECT_EQ(arg->next->next->next->value.keywords->count, 1u);
	// A MODSEQ without a flag entry has no keyword to look up, so it gets no set.
	EXPECT_EQ(arg->next->next->next->next->value.keywords, nullptr);

	// once the sets exist, plain keyword tests of one level merge
	mail_search_args_simplify(args);
	EXPECT_EQ(search_args_dump(args->args),
		  "KEYWORDS(work) MODSEQ(5,0,work) MODSEQ(6,0)");
	// The three sets had 1, 0 and 1 keywords, so the merged one has 2. The dump prints "work"
	// alone because the merged argument keeps the first one's text.
	EXPECT_EQ(args->args->value.keywords->count, 2u);
	mail_search_args_deinit(args);
	EXPECT_EQ(args->args->value.keywords, nullptr);
	EXPECT_EQ(args->args->next->value.keywords, nullptr);
	mailbox_close(&box);
}

TEST_F(MailSearchTest, InitInthread)
{
	struct mailbox *box = open_uid_mailbox();
	struct mail_search_args *args = build("INTHREAD REFERENCES (UID 3 KEYWORD x)");

	// A second user of the tree, needed for the deinit check further down.
	mail_search_args_ref(args);
	mail_search_args_init(args, box, true, NULL);
	struct mail_search_arg *arg = args->args;
	struct mail_search_args *thread_args = arg->value.search_args;
	ASSERT_NE(thread_args, nullptr);
	// The nested set is allocated from the tree's own pool and shares its subarguments instead of
	// copying them.
	EXPECT_EQ(thread_args->pool, args->pool);
	EXPECT_EQ(thread_args->args, arg->value.subargs);
	EXPECT_EQ(thread_args->box, box);
	EXPECT_TRUE(thread_args->simplified);
	EXPECT_EQ(thread_args->refcount, 1);
	EXPECT_EQ(search_args_dump(arg->value.subargs), "SEQSET(2) KEYWORDS(x)");
	EXPECT_NE(arg->value.subargs->next->value.keywords, nullptr);

	// a second init of the same mailbox changes nothing
	mail_search_args_init(args, box, true, NULL);
	EXPECT_EQ(thread_args->refcount, 1);

	// still referenced twice: deinit waits for the last user
	mail_search_args_deinit(args);
	EXPECT_TRUE(args->initialized);
	mail_search_args_unref(&args);
	// The unref cleared args, so the pointer is taken again from the list, which still holds the
	// first reference.
	args = built.back();
	mail_search_args_deinit(args);
	EXPECT_FALSE(args->initialized);
	// This can still be read at a count of zero because its memory belongs to the pool of the
	// outer tree, which is alive.
	EXPECT_EQ(thread_args->refcount, 0);
	EXPECT_EQ(thread_args->box, nullptr);
	EXPECT_EQ(args->args->value.subargs->next->value.keywords, nullptr);
	mailbox_close(&box);
}

TEST_F(MailSearchTest, Seq2uid)
{
	struct mailbox *box = open_uid_mailbox();
	struct mail_search_args *args = build("1:2,4 OR 3 SEEN INTHREAD REFERENCES 4");

	// The conversion looks UIDs up in the mailbox, so the tree must be bound to one first.
	mail_search_args_init(args, box, true, NULL);
	mail_search_args_seq2uid(args);
	// Sequences 1, 2 and 4 are UIDs 1, 3 and 5; 3 is UID 4. The conversion also reaches into the
	// OR and the INTHREAD subtree.
	EXPECT_EQ(search_args_dump(args->args),
		  "UIDSET(:1,3,5) OR(UIDSET(:4) FLAGS(8)) INTHREAD(2,UIDSET(:5))");
	mail_search_args_deinit(args);
	mailbox_close(&box);
}

TEST_F(MailSearchTest, KeywordsMerge)
{
	ARRAY_TYPE(keyword_indexes) idx1, idx2;
	unsigned int a[] = { 1, 2 }, b[] = { 2, 3, 1, 0 };

	array_create(&idx1, pool_datastack_create(), 2);
	array_create(&idx2, pool_datastack_create(), 4);
	array_append(&idx1, a, N_ELEMENTS(a));
	array_append(&idx2, b, N_ELEMENTS(b));
	struct mail_keywords *kw1 = mail_index_keywords_create_from_indexes(NULL, &idx1);
	struct mail_keywords *kw2 = mail_index_keywords_create_from_indexes(NULL, &idx2);
	struct mail_keywords *merged = mail_search_keywords_merge(&kw1, &kw2);

	// The merge takes over both inputs and clears the pointers, so just the merged set is left to
	// free.
	EXPECT_EQ(kw1, nullptr);
	EXPECT_EQ(kw2, nullptr);
	ASSERT_EQ(merged->count, 4u);
	// The first set keeps its order and new indexes from the second follow in theirs: 1, 2 and
	// then 3, 0. Index 0 is an ordinary keyword here, not an end mark.
	EXPECT_EQ(merged->idx[0], 1u);
	EXPECT_EQ(merged->idx[1], 2u);
	EXPECT_EQ(merged->idx[2], 3u);
	EXPECT_EQ(merged->idx[3], 0u);
	mail_index_keywords_free(&merged);
}

TEST_F(MailSearchTest, ContractViolations)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct mail_search_args *args = build("SEEN");

	// The block runs in a child process, so the zeroed count never reaches the tree that TearDown
	// will release.
	EXPECT_DEATH({
		struct mail_search_args *copy = args;
		args->refcount = 0;
		mail_search_args_unref(&copy);
	}, "assertion failed");

	struct mail_search_args *empty = build("(SEEN)");
	// A group without children can't be built from a line, as "()" is refused, so it is made by
	// hand.
	empty->args->value.subargs = NULL;
	struct eval_message msg = { (enum mail_flags)0, (enum mail_flags)0 };
	EXPECT_DEATH(mail_search_args_foreach(empty->args, eval_flags, &msg),
		     "assertion failed");

	struct mailbox *box = open_uid_mailbox();
	struct mailbox *other = open_mailbox("Other");
	mail_search_args_init(args, box, true, NULL);
	// Init may be repeated for the same mailbox, but binding to a second one without a deinit
	// between is a caller's mistake.
	EXPECT_DEATH(mail_search_args_init(args, other, true, NULL), "assertion failed");
	mail_search_args_deinit(args);
	mailbox_close(&other);
	mailbox_close(&box);
}

}
