// Tests of building search arguments from IMAP SEARCH keys: every key, every error text,
// number overflow, OR chains, INTHREAD algorithm names and the internal builders.
#include "lib.h"
#include "ioloop.h"
#include "mail-search-build.h"
#include "search-fixture.h"

#include <gtest/gtest.h>

namespace {

// Runs IMAP SEARCH lines through the argument builder and compares a text dump of the tree, or the
// error text, with the expected strings. The fixture pins ioloop_time at 1000000 so that relative
// keys give fixed numbers, and wraps the test in its own data stack frame. build() parses, builds,
// dumps and releases in one call, which lets the two big tables hold plain strings. The remaining
// tests call the API directly to check the charset copy, the order of internally added arguments
// and the thread algorithm names.
class MailSearchBuildTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		frame = t_push();
		// ioloop_time is a global of the whole process, so the old value has to come back in
		// TearDown or later tests would run with the pinned clock.
		saved_time = ioloop_time;
		ioloop_time = 1000000;
	}
	void TearDown() override
	{
		ioloop_time = saved_time;
		// Compares the popped frame with the one pushed in SetUp, so a test that leaves the data
		// stack unbalanced is caught here.
		t_pop_check(&frame);
	}

	// The dump of the built tree, or "error: " and the error text.
	static std::string build(const char *line, const char *charset = NULL)
	{
		imap_line parsed(line);
		struct mail_search_args *args;
		const char *error;

		// On failure just the error text is read; args is neither dumped nor released.
		if (mail_search_build_from_imap_args(parsed.args, charset, &args, &error) < 0)
			return std::string("error: ") + error;
		// The dump has to be taken before the unref below, which drops the last reference to the
		// tree.
		std::string ret = search_args_dump(args->args);
		// A new tree has exactly one reference, the caller's, so the single unref that follows is
		// enough.
		EXPECT_EQ(args->refcount, 1);
		mail_search_args_unref(&args);
		return ret;
	}

	unsigned int frame = 0;
	time_t saved_time = 0;
};

struct build_case {
	const char *line;
	const char *result;
};

TEST_F(MailSearchBuildTest, Keys)
{
	// FLAGS shows a bit mask: ANSWERED 1, FLAGGED 2, DELETED 4, SEEN 8, DRAFT 16, RECENT 32; "!"
	// marks a negated argument. With the clock at 1000000, OLDER 10 becomes BEFORE 1000000 - 10 +
	// 1 = 999991 and YOUNGER 10 becomes SINCE 999990, so a message exactly 10 seconds old matches
	// both. An OR in the second operand joins the same list, while an OR in the first operand
	// stays nested. 1580515200 is midnight UTC of 1 February 2020.
	static const build_case cases[] = {
		// no keys: no arguments
		{ "", "" },
		{ "ALL", "ALL" },
		{ "all", "ALL" },
		{ "1:3,5", "SEQSET(1-3,5)" },
		{ "*", "SEQSET(4294967295)" },
		{ "$", "UIDSET($:)" },
		{ "ANSWERED DELETED DRAFT FLAGGED RECENT SEEN",
		  "FLAGS(1) FLAGS(4) FLAGS(16) FLAGS(2) FLAGS(32) FLAGS(8)" },
		{ "UNANSWERED UNDELETED UNDRAFT UNFLAGGED UNSEEN OLD",
		  "!FLAGS(1) !FLAGS(4) !FLAGS(16) !FLAGS(2) !FLAGS(8) !FLAGS(32)" },
		{ "NEW", "SUB(FLAGS(32) !FLAGS(8))" },
		{ "KEYWORD $Junk UNKEYWORD \"Work\"", "KEYWORDS($Junk) !KEYWORDS(Work)" },
		{ "BODY foo TEXT \"a b\" X-BODY-FAST x X-TEXT-FAST y",
		  "BODY(foo) TEXT(a b) BODY_FAST(x) TEXT_FAST(y)" },
		{ "BODY \"\" TEXT \"\"", "ALL ALL" },
		{ "BCC a CC b FROM c TO d",
		  "HEADER_ADDRESS(BCC:a) HEADER_ADDRESS(CC:b) HEADER_ADDRESS(FROM:c) "
		  "HEADER_ADDRESS(TO:d)" },
		{ "from x", "HEADER_ADDRESS(FROM:x)" },
		{ "SUBJECT \"hello  there\"", "HEADER_COMPRESS_LWSP(SUBJECT:hello  there)" },
		{ "HEADER x-Spam yes", "HEADER(X-SPAM:yes)" },
		{ "BEFORE 1-Feb-2020 ON 01-Feb-2020 SINCE 1-Feb-2020",
		  "BEFORE(1580515200) ON(1580515200) SINCE(1580515200)" },
		{ "SENTBEFORE 1-Feb-2020 SENTON 1-Feb-2020 SENTSINCE 1-Feb-2020",
		  "SENTBEFORE(1580515200) SENTON(1580515200) SENTSINCE(1580515200)" },
		{ "LARGER 100 SMALLER 0", "LARGER(100) SMALLER(0)" },
		{ "LARGER 18446744073709551615", "LARGER(18446744073709551615)" },
		{ "OLDER 10", "BEFORE(999991,tz)" },
		{ "YOUNGER 10", "SINCE(999990,tz)" },
		{ "UID 1:5,7", "UIDSET(1:5,7:1-5,7)" },
		{ "UID $", "UIDSET($:)" },
		{ "NOT SEEN", "!FLAGS(8)" },
		{ "NOT NOT SEEN", "FLAGS(8)" },
		{ "NOT (SEEN DELETED)", "!SUB(FLAGS(8) FLAGS(4))" },
		{ "OR SEEN DELETED", "OR(FLAGS(8) FLAGS(4))" },
		{ "OR SEEN OR DELETED DRAFT", "OR(FLAGS(8) FLAGS(4) FLAGS(16))" },
		{ "OR SEEN or DELETED or DRAFT ANSWERED",
		  "OR(FLAGS(8) FLAGS(4) FLAGS(16) FLAGS(1))" },
		{ "OR OR SEEN DELETED DRAFT", "OR(OR(FLAGS(8) FLAGS(4)) FLAGS(16))" },
		{ "OR SEEN DELETED DRAFT", "OR(FLAGS(8) FLAGS(4)) FLAGS(16)" },
		{ "(SEEN (DELETED))", "SUB(FLAGS(8) SUB(FLAGS(4)))" },
		{ "INTHREAD REFERENCES SEEN", "INTHREAD(2,FLAGS(8))" },
		{ "INTHREAD x-references2 (SEEN DRAFT)",
		  "INTHREAD(3,SUB(FLAGS(8) FLAGS(16)))" },
		{ "MODSEQ 5", "MODSEQ(5,0)" },
		{ "MODSEQ \"/flags/\\\\Seen\" all 7", "MODSEQ(7,0,8)" },
		{ "MODSEQ \"/flags/\\\\answered\" PRIV 7", "MODSEQ(7,1,1)" },
		{ "MODSEQ \"/FLAGS/$Work\" shared 18446744073709551615",
		  "MODSEQ(18446744073709551615,2,$work)" },
		{ "X-GUID abc X-MAILBOX \"INBOX.x\"", "GUID(abc) MAILBOX(INBOX.x)" },
		{ "{3}\r\nALL", "ALL" },
	};

	for (const auto &c : cases)
		EXPECT_EQ(build(c.line), c.result) << c.line;
}

TEST_F(MailSearchBuildTest, Errors)
{
	// Sizes stop at 2^64 - 1, so 18446744073709551616 is the first value refused. Zero is accepted
	// as a size but not as an interval. Unknown keys are reported in upper case, as "seen bogus"
	// shows, and a bare HEADER gets another text than a HEADER with a name but no value.
	static const build_case cases[] = {
		{ "NIL", "error: NIL not allowed" },
		{ "()", "error: Empty list not allowed" },
		{ "(SEEN ())", "error: Empty list not allowed" },
		{ "FOO", "error: Unknown argument FOO" },
		{ "seen bogus", "error: Unknown argument BOGUS" },
		{ "1:x", "error: Invalid messageset" },
		{ "UID 1:x", "error: Invalid UID messageset" },
		{ "UID", "error: Missing parameter for argument" },
		{ "UID (1)", "error: Invalid parameter for argument" },
		{ "KEYWORD", "error: Missing parameter for argument" },
		{ "KEYWORD NIL", "error: Invalid parameter for argument" },
		{ "BODY (x)", "error: Invalid parameter for argument" },
		{ "HEADER", "error: Missing parameter for HEADER" },
		{ "HEADER (x) y", "error: Invalid parameter for HEADER" },
		{ "HEADER Subject", "error: Missing parameter for argument" },
		{ "BEFORE 1-Foo-2020", "error: Invalid search date parameter" },
		{ "ON 2020-02-01", "error: Invalid search date parameter" },
		{ "SINCE", "error: Missing parameter for argument" },
		{ "LARGER 10k", "error: Invalid search size parameter" },
		{ "LARGER -1", "error: Invalid search size parameter" },
		{ "LARGER \"\"", "error: Invalid search size parameter" },
		{ "LARGER 18446744073709551616", "error: Invalid search size parameter" },
		{ "SMALLER 99999999999999999999", "error: Invalid search size parameter" },
		{ "OLDER 0", "error: Invalid search interval parameter" },
		{ "YOUNGER 0", "error: Invalid search interval parameter" },
		{ "YOUNGER 5s", "error: Invalid search interval parameter" },
		{ "OLDER 99999999999999999999", "error: Invalid search interval parameter" },
		{ "NOT", "error: Missing argument" },
		{ "OR SEEN", "error: Missing argument" },
		{ "OR SEEN OR", "error: Missing argument" },
		{ "INTHREAD \"REFERENCES\" SEEN", "error: Invalid parameter for INTHREAD" },
		{ "INTHREAD", "error: Invalid parameter for INTHREAD" },
		{ "INTHREAD ORDEREDSUBJECT SEEN", "error: Unknown thread algorithm" },
		{ "INTHREAD REFERENCES", "error: Missing argument" },
		{ "MODSEQ \"/keywords/x\" all 1", "error: Invalid MODSEQ entry" },
		{ "MODSEQ \"/flags/\\\\recent\" all 1", "error: Invalid MODSEQ system flag" },
		{ "MODSEQ \"/flags/x\" both 1", "error: Invalid MODSEQ type" },
		{ "MODSEQ \"/flags/x\"", "error: Missing parameter for argument" },
		{ "MODSEQ \"/flags/x\" all", "error: Missing parameter for argument" },
		{ "MODSEQ x", "error: Invalid MODSEQ value" },
		{ "MODSEQ 18446744073709551616", "error: Invalid MODSEQ value" },
		{ "MODSEQ", "error: Missing parameter for argument" },
	};

	for (const auto &c : cases)
		EXPECT_EQ(build(c.line), c.result) << c.line;
}

TEST_F(MailSearchBuildTest, CharsetIsCopied)
{
	imap_line parsed("ALL");
	struct mail_search_args *args;
	const char *error;
	// A writable array, so the caller's text can be changed after the build to tell a copy from a
	// kept pointer.
	char charset[] = "UTF-8";

	ASSERT_EQ(mail_search_build_from_imap_args(parsed.args, charset, &args, &error), 0);
	charset[0] = 'X';
	EXPECT_STREQ(args->charset, "UTF-8");
	EXPECT_FALSE(args->initialized);
	EXPECT_FALSE(args->simplified);
	mail_search_args_unref(&args);
	EXPECT_EQ(args, nullptr);

	// The same parsed line is built a second time, so the builder must leave its input usable. A
	// NULL charset stays NULL and gets no default.
	ASSERT_EQ(mail_search_build_from_imap_args(parsed.args, NULL, &args, &error), 0);
	EXPECT_EQ(args->charset, nullptr);
	mail_search_args_unref(&args);
}

TEST_F(MailSearchBuildTest, InternalBuilders)
{
	struct mail_search_args *args = mail_search_build_init();

	EXPECT_EQ(args->refcount, 1);
	EXPECT_EQ(args->args, nullptr);
	mail_search_build_add_seqset(args, 3, 7);
	mail_search_build_add_all(args);
	mail_search_build_add_seqset(args, 9, 9);
	// Each builder puts its argument at the head of the list, so the dump runs from the last call
	// to the first. A range whose ends are equal, 9 to 9, prints as one number.
	EXPECT_EQ(search_args_dump(args->args), "SEQSET(9) ALL SEQSET(3-7)");
	mail_search_args_unref(&args);
}

struct thread_case {
	const char *name;
	bool ret;
	// For a refused name this is the value set before the call, which the parser must leave alone.
	enum mail_thread_type type;
};

TEST_F(MailSearchBuildTest, ThreadTypeNames)
{
	// Case is ignored but the whole name must match: REFERENCES2 without its prefix is refused
	// although it begins with a known name.
	static const thread_case cases[] = {
		{ "REFERENCES", true, MAIL_THREAD_REFERENCES },
		{ "references", true, MAIL_THREAD_REFERENCES },
		{ "X-REFERENCES2", true, MAIL_THREAD_REFERENCES2 },
		{ "x-References2", true, MAIL_THREAD_REFERENCES2 },
		{ "ORDEREDSUBJECT", false, MAIL_THREAD_NONE },
		{ "REFERENCES2", false, MAIL_THREAD_NONE },
		{ "", false, MAIL_THREAD_NONE },
	};

	for (const auto &c : cases) {
		// Set anew for each row, so a result left from the row before can't hide a parser that
		// writes nothing.
		enum mail_thread_type type = MAIL_THREAD_NONE;
		EXPECT_EQ(mail_thread_type_parse(c.name, &type), c.ret) << c.name;
		EXPECT_EQ(type, c.type) << c.name;
	}
}

}
