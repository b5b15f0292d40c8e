// Tests of mailbox pattern matching: one pattern, the INBOX case bit, and several patterns
// at once.
#include "lib.h"
#include "imap-match.h"
#include "imap-fixture.h"

namespace {

class ImapMatchTest : public ImapTest {};

const enum imap_match_result NO = IMAP_MATCH_NO;
const enum imap_match_result YES = IMAP_MATCH_YES;
// The name itself does not match but something below it can: "foo/%" gives this for "foo", because
// "foo/bar" would match.
const enum imap_match_result CHILDREN = IMAP_MATCH_CHILDREN;
// The name does not match but one of its parents does: "%" stops at a separator, so it covers
// "foo" and gives this for "foo/bar".
const enum imap_match_result PARENT = IMAP_MATCH_PARENT;

struct match_case {
	const char *pattern;
	bool inboxcase;
	// '\0' stands for no separator, and then "%" runs across '.' and '/' alike.
	char sep;
	const char *name;
	enum imap_match_result result;
};

TEST_F(ImapMatchTest, OnePattern)
{
	static const match_case cases[] = {
		{ "%", true, '/', "INBOX", YES },
		{ "%", true, '/', "foo", YES },
		{ "%", true, '/', "foo/bar", PARENT },
		{ "%", true, '/', "", YES },
		{ "inbox/%", true, '/', "INBOX/x", YES },
		{ "inbox/%", true, '/', "inbox/x", YES },
		{ "inbox/%", true, '/', "iNbOx/x", YES },
		{ "inbox/%", true, '/', "INBOX", CHILDREN },
		{ "inbox/%", true, '/', "INBOX/x/y", PARENT },
		// only the INBOX prefix ignores case
		{ "inbox/x", true, '/', "INBOX/X", NO },
		{ "inbox", true, '/', "INBOXES", NO },
		{ "inbox/%", false, '/', "INBOX/x", NO },
		{ "inbox", false, '/', "inbox", YES },
		{ "foo/%", true, '/', "foo", CHILDREN },
		{ "foo/%", true, '/', "foo/bar", YES },
		{ "foo/%", true, '/', "foo/bar/baz", PARENT },
		{ "foo/%", true, '/', "fo", NO },
		{ "foo/%", true, '/', "bar", NO },
		{ "foo/%", true, '/', "FOO/bar", NO },
		{ "foo/bar", false, '/', "foo", CHILDREN },
		{ "foo/bar", false, '/', "foo/", CHILDREN },
		{ "foo/bar", false, '/', "foo/bar", YES },
		{ "foo/bar", false, '/', "foo/bar/x", PARENT },
		{ "foo/bar", false, '/', "foo/barx", NO },
		{ "foo/bar", false, '/', "foo/b", NO },
		{ "*", true, '/', "", YES },
		{ "*", true, '/', "a/b/c", YES },
		{ "f*r", false, '/', "foo/bar", YES },
		{ "f*r", false, '/', "foo/baz", CHILDREN },
		{ "f*r", false, '/', "x", NO },
		{ "*b", false, '/', "a/c", CHILDREN },
		{ "*/b", false, '/', "a/b/c", CHILDREN | PARENT },
		{ "%/%", false, '/', "a", CHILDREN },
		{ "%/%", false, '/', "a/b", YES },
		{ "%/%", false, '/', "a/b/c", PARENT },
		{ "a%", false, '/', "ab", YES },
		{ "a%", false, '/', "a/b", PARENT },
		{ "a%c", false, '/', "abbc", YES },
		{ "a%c", false, '/', "ab/c", NO },
		{ "%b", false, '/', "x/b", NO },
		// runs of wildcards are one wildcard
		{ "a%%", false, '/', "a/b", PARENT },
		{ "a%*%c", false, '/', "a/x/c", YES },
		{ "a**", false, '/', "a/x", YES },
		// another separator, and none at all
		{ "foo.%", false, '.', "foo.bar", YES },
		{ "foo.%", false, '.', "foo/bar", NO },
		{ "foo%", false, '\0', "foo.bar/baz", YES },
		{ "foo", false, '\0', "fo", NO },
		{ "foo", false, '\0', "foo.x", NO },
	};
	for (const auto &c : cases) {
		// The glob is allocated from the data stack and goes away with its frame, so the loop has
		// no deinit call.
		struct imap_match_glob *glob =
			imap_match_init(pool_datastack_create(), c.pattern, c.inboxcase, c.sep);
		EXPECT_EQ(imap_match(glob, c.name), c.result)
			<< c.pattern << " " << c.name;
	}
}

// The bit is set when the start of the pattern can cover the whole word INBOX, up to the end or a
// separator. "I%B" leaves the X uncovered and gets no bit, while "I%B%" covers it. "I%/x" gets it
// because "%" can take "NBOX".
TEST_F(ImapMatchTest, InboxCaseBit)
{
	static const struct {
		const char *pattern;
		bool inboxcase;
	} cases[] = {
		{ "INBOX", true },
		{ "inbox", true },
		{ "inbox/foo", true },
		{ "Inbox*", true },
		{ "IN*", true },
		{ "*", true },
		{ "%", true },
		{ "I%X", true },
		{ "I%B%", true },
		{ "%B%X", true },
		{ "INBOX%", true },
		{ "INBOX%/x", true },
		{ "I%/x", true },
		{ "I%B", false },
		{ "INBOX%x", false },
		{ "INBOXfoo", false },
		{ "INB", false },
		{ "foo", false },
		{ "", false },
	};
	for (const auto &c : cases) {
		struct imap_match_glob *glob =
			imap_match_init(pool_datastack_create(), c.pattern, true, '/');
		EXPECT_EQ(glob->patterns[0].inboxcase, c.inboxcase) << c.pattern;
		// A null pattern ends the list, so a single pattern takes entry 0 and the end marker entry
		// 1.
		EXPECT_EQ(glob->patterns[1].pattern, nullptr);

		// When case folding is not asked for, the bit stays off whatever the table says.
		glob = imap_match_init(pool_datastack_create(), c.pattern, false, '/');
		EXPECT_FALSE(glob->patterns[0].inboxcase) << c.pattern;
	}

	// Even with the bit set, only the word INBOX ignores case: "inbox" matches "I%X", but "ix" is
	// compared as written and fails.
	struct imap_match_glob *glob =
		imap_match_init(pool_datastack_create(), "I%X", true, '/');
	EXPECT_EQ(imap_match(glob, "inbox"), YES);
	EXPECT_EQ(imap_match(glob, "IX"), YES);
	EXPECT_EQ(imap_match(glob, "ix"), NO);
}

TEST_F(ImapMatchTest, SeveralPatterns)
{
	static const char *const patterns[] = { "foo/%", "bar", "%/x/%", NULL };
	pool_t pool = pool_alloconly_create("match test", 256);
	struct imap_match_glob *glob = imap_match_init_multiple(pool, patterns, true, '/');

	// normalised texts are kept in the glob
	EXPECT_STREQ(glob->patterns[0].pattern, "foo/%");
	EXPECT_EQ(glob->patterns[3].pattern, nullptr);

	// A full match in one pattern wins over weaker results in others: "%/x/%" alone would give
	// CHILDREN for "bar".
	EXPECT_EQ(imap_match(glob, "bar"), YES);
	EXPECT_EQ(imap_match(glob, "foo/a"), YES);
	EXPECT_EQ(imap_match(glob, "foo"), CHILDREN);
	// Two patterns match a parent here: "foo/%" covers "foo/x" and "%/x/%" covers "foo/x/y".
	EXPECT_EQ(imap_match(glob, "foo/x/y/z"), PARENT);
	EXPECT_EQ(imap_match(glob, "baz"), CHILDREN);
	EXPECT_EQ(imap_match(glob, "bar/baz"), PARENT);

	// The glob was allocated from the pool, so it is released while the pool still exists. The
	// call also clears the caller's pointer.
	imap_match_deinit(&glob);
	EXPECT_EQ(glob, nullptr);
	pool_unref(&pool);

	// A run that holds a "*" shrinks to one "*", and a run of "%" alone to one "%".
	static const char *const wild[] = { "a%%*%b", "%%", NULL };
	glob = imap_match_init_multiple(pool_datastack_create(), wild, false, '/');
	EXPECT_STREQ(glob->patterns[0].pattern, "a*b");
	EXPECT_STREQ(glob->patterns[1].pattern, "%");
}

// Many wildcards against a long name take time in proportion to their
// product, not exponential in their number: these finish in the normal run.
TEST_F(ImapMatchTest, ManyWildcardsStayFast)
{
	std::string star16, pct16;
	for (unsigned int i = 0; i < 16; i++) {
		star16 += "*a";
		pct16 += "%a";
	}
	const std::string a260(260, 'a');
	std::string a_sep260;
	// 51 pieces of five bytes and a last one of four make 259, and the padding below adds one "a"
	// to reach 260. No level has more than five letters, too few for the 16 that pct16 needs.
	for (unsigned int i = 0; i < 52; i++)
		a_sep260 += i == 51 ? "aaaa" : "aaaa/";
	a_sep260 += std::string(260 - a_sep260.size(), 'a');
	// The first level has 20 letters, enough for the 16 in pct16, so that pattern matches the
	// parent and gives PARENT. The length is again 20 + 1 + 239 = 260.
	const std::string a20_sep = std::string(20, 'a') + "/" + std::string(239, 'a');
	const struct {
		std::string pattern, name;
		enum imap_match_result result;
	} cases[] = {
		{ star16 + "b", a260, CHILDREN },
		{ star16 + "b", a260 + "b", YES },
		{ star16, a260, YES },
		{ star16 + "/b", a_sep260, CHILDREN },
		{ pct16 + "b", a260, NO },
		{ pct16 + "b", a260 + "b", YES },
		{ pct16, a_sep260, NO },
		{ pct16, a20_sep, PARENT },
		{ pct16 + "/%", a20_sep, YES },
		{ pct16 + "/%b", a20_sep, NO },
	};

	for (const auto &c : cases) {
		struct imap_match_glob *glob =
			imap_match_init(pool_datastack_create(), c.pattern.c_str(), true, '/');
		EXPECT_EQ(imap_match(glob, c.name.c_str()), c.result) << c.pattern << " " << c.name;
	}
}

} // namespace
