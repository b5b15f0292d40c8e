// Tests of base-subject reduction: stripped prefixes, trailers and blobs, decomposed titlecase
// output, and the optional forwarded-message note.
#include "lib.h"
#include "buffer.h"
#include "unichar.h"
#include "imap-base-subject.h"
#include "imap-fixture.h"

namespace {

// The strings and buffers that these tests take from pool_datastack_create() live in the frame
// that ImapTest opens, so nothing here frees them and none may be kept past the end of a test.
class ImapBaseSubjectTest : public ImapTest {};

struct base_subject_case {
	const char *subject;
	const char *base;
	bool reply_or_forward;
};

TEST_F(ImapBaseSubjectTest, Reduce)
{
	// "Re: [list] Fwd: hello (fwd)" loses its trailer, then "Re:", the blob and "Fwd:" in turn.
	// "[fwd: x] y" is no forward: its bracket closes before the end of the subject, so it counts
	// as a plain blob and the note stays false.
	static const base_subject_case cases[] = {
		{ "Re: [list] Fwd: hello (fwd)", "HELLO", true },
		{ "[list] hello", "HELLO", false },
		{ "[only blob]", "[ONLY BLOB]", false },
		{ "[only blob]  ", "[ONLY BLOB]", false },
		{ "[Fwd: re: test]", "TEST", true },
		{ "Re hello", "RE HELLO", false },
		{ "hello", "HELLO", false },
		{ "", "", false },
		{ "  hello \t\r\n  world  ", "HELLO WORLD", false },
		{ "re:re:RE: x", "X", true },
		{ "Fw: x", "X", true },
		{ "FWD[2]: x", "X", true },
		{ "Re [2]: x", "X", true },
		{ "Re[2] : x", "RE[2] : X", false },
		{ "[a][b] Re: x", "X", true },
		{ "[a] [b] x", "X", false },
		{ "x (fwd) (fwd)", "X", true },
		{ "x(fwd)", "X", true },
		{ "Re: [Fwd: hi] ", "HI", true },
		{ "[Fwd: [Fwd: deep]]", "DEEP", true },
		{ "[fwd: x] y", "Y", false },
		{ "Fwd", "FWD", false },
		{ "Re:", "", true },
		{ "[a", "[A", false },
		{ "Re: re: Re hi", "RE HI", true },
		// decoded first
		{ "=?utf-8?q?Re=3A_hi?=", "HI", true },
	};
	for (const auto &c : cases) {
		// Starts as the opposite of the expected value, so a call that leaves the note untouched
		// fails the row whichever way it should go.
		bool note = !c.reply_or_forward;
		const char *base = imap_get_base_subject_cased(pool_datastack_create(),
							       c.subject, &note);
		EXPECT_STREQ(base, c.base) << c.subject;
		EXPECT_EQ(note, c.reply_or_forward) << c.subject;
	}
}

// The same case folding as every other comparison of the system.
TEST_F(ImapBaseSubjectTest, DecomposedTitlecase)
{
	const char *text = "h\xc3\xa9llo \xc3\x9f";
	buffer_t *expected = buffer_create_dynamic(pool_datastack_create(), 32);
	bool note;

	ASSERT_EQ(uni_utf8_to_decomposed_titlecase(text, strlen(text), expected), 0);
	// The conversion yields bytes without a terminator, and the comparison below reads a C string.
	buffer_append_c(expected, '\0');
	EXPECT_STREQ(imap_get_base_subject_cased(pool_datastack_create(),
						 t_strconcat("re: ", text, NULL), &note),
		     (const char *)expected->data);
	EXPECT_TRUE(note);
}

// Outside subjects decoded into a data-stack result that must grow, and
// words split across encoded words joined again.
TEST_F(ImapBaseSubjectTest, EncodedWordsIntoTheDataStack)
{
	std::string e_acute30;
	bool note;

	// Each "6enp" of the base64 text decodes to three Latin-1 0xE9 bytes, and the 30 characters
	// become 60 bytes of UTF-8 in the result.
	for (unsigned int i = 0; i < 30; i++)
		e_acute30 += "\xc3\x89";
	EXPECT_EQ(imap_get_base_subject_cased(pool_datastack_create(),
					      "=?iso-8859-1?b?6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp?=",
					      &note), e_acute30);
	EXPECT_FALSE(note);
	EXPECT_STREQ(imap_get_base_subject_cased(pool_datastack_create(),
						 "Re: =?UTF-8?Q?Rechnu?= =?UTF-8?Q?ng?=", &note),
		     "RECHNUNG");
	EXPECT_TRUE(note);
}

TEST_F(ImapBaseSubjectTest, NoteIsOptional)
{
	pool_t pool = pool_alloconly_create("base subject", 128);

	// A NULL note must not be written to. The result may come from the pool, so it is compared
	// before the pool is released.
	EXPECT_STREQ(imap_get_base_subject_cased(pool, "Re: [x] y", NULL), "Y");
	pool_unref(&pool);
}

} // namespace
