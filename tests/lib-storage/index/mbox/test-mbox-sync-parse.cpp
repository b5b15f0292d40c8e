// Parsing mbox message headers: flags, UIDs, X-IMAPbase, keywords, Content-Length and
// padding taken from the driver headers, dropped headers, the in-memory copy and the
// verification of a message against the index.
#include "mbox-sync-fixture.h"
#include "md5.h"

#include <gmock/gmock.h>

namespace {

// The header texts of a table of cases.
template <typename T, size_t N>
std::vector<std::string> headers_of(const T (&cases)[N])
{
	std::vector<std::string> headers;

	for (const T &c : cases)
		headers.push_back(c.headers);
	return headers;
}

class MboxSyncParse : public MboxSyncTest {};

TEST_F(MboxSyncParse, StatusAndXStatusLettersGiveFlags)
{
	// Recent is the absence of O, so an empty or missing Status gives MAIL_RECENT. Letters that
	// mean nothing are passed over: in Rxz only R counts and the message stays recent. Letters
	// count only in their own header, so X-Status: RO sets nothing.
	static const struct {
		const char *headers;
		uint8_t flags;
	} cases[] = {
		{ "", MAIL_RECENT },
		{ "Status: RO\n", MAIL_SEEN },
		{ "Status: \n", MAIL_RECENT },
		{ "Status: O\n", 0 },
		{ "Status: Rxz\n", MAIL_SEEN | MAIL_RECENT },
		{ "STATUS: OR\n", MAIL_SEEN },
		{ "X-Status: AFTD\n",
		  MAIL_ANSWERED | MAIL_FLAGGED | MAIL_DRAFT | MAIL_DELETED | MAIL_RECENT },
		{ "X-Status: F\nStatus: R\n", MAIL_FLAGGED | MAIL_SEEN | MAIL_RECENT },
		{ "X-Status: RO\n", MAIL_RECENT },
		// a line without a colon is header text, whatever its name (kept last)
		{ "Status\n", MAIL_RECENT },
	};
	// The file starts with a message of its own ahead of the cases, so case i is found at mails[i
	// + 1] and the total is one more than the table.
	std::string text = mbox_test_file(headers_of(cases));
	open_file(text);

	std::vector<struct mbox_sync_mail_context *> mails = parse_all(text);
	ASSERT_EQ(mails.size(), N_ELEMENTS(cases) + 1);
	for (unsigned int i = 0; i < N_ELEMENTS(cases); i++) {
		SCOPED_TRACE(cases[i].headers);
		EXPECT_EQ(mails[i + 1]->mail.flags, cases[i].flags);
		// flag headers are valid as they are
		EXPECT_FALSE(mails[i + 1]->need_rewrite);
	}
	// Case 1 is the RO line and case 6 the AFTD one. The last case has no colon, so no position is
	// recorded for it although its name is Status.
	EXPECT_EQ(value_at(mails[2], MBOX_HDR_STATUS), "RO");
	EXPECT_EQ(value_at(mails[7], MBOX_HDR_X_STATUS), "AFTD");
	EXPECT_EQ(value_at(mails[N_ELEMENTS(cases)], MBOX_HDR_STATUS), "(none)");
}

TEST_F(MboxSyncParse, FirstMessageWithoutImapbaseTakesAUidValidity)
{
	// The index's UID validity is taken unless it is 0 or the UIDs are being renumbered; then the
	// clock gives it. A clock of 0 still gives 1, because 0 stands for no validity at all.
	static const struct {
		uint32_t index_uid_validity;
		bool renumber;
		time_t clock;
		uint32_t expected;
	} cases[] = {
		{ 1234, false, 1700000000, 1234 },
		{ 0, false, 1700000000, 1700000000 },
		{ 1234, true, 1700000000, 1700000000 },
		{ 0, false, 0, 1 },
	};
	std::string text = mbox_test_message("X-UID: 1\n");
	open_file(text);

	for (const auto &c : cases) {
		SCOPED_TRACE(c.expected);
		hdr.uid_validity = c.index_uid_validity;
		sync_ctx.renumber_uids = c.renumber;
		ioloop_time = c.clock;
		// Each round has to start without a base validity, or the value set by the round before
		// would still be there for this parse.
		sync_ctx.base_uid_validity = 0;
		struct mbox_sync_mail_context *ctx = parse(1, 0);
		EXPECT_TRUE(ctx->need_rewrite);
		EXPECT_EQ(sync_ctx.base_uid_validity, c.expected);
		EXPECT_EQ(ctx->hdr_pos[MBOX_HDR_X_IMAPBASE], -1);
		// before a valid X-IMAPbase the first message's X-UID does not count
		EXPECT_EQ(ctx->mail.uid, 0u);
		// The X-UID: 1 line is in the file but gets no position, so it is the message's UID that
		// has to be given again.
		EXPECT_EQ(value_at(ctx, MBOX_HDR_X_UID), "(none)");
	}
}

// One first message's X-IMAPbase and what it gives.
struct imapbase_case {
	// Becomes the last part of the test's name, so it has to be unique and hold nothing but
	// letters, digits and underscores.
	const char *name;
	const char *headers;
	// the index's next UID
	uint32_t next_uid;
	// Whether the header is accepted: its position is recorded and seen_imapbase is set.
	bool valid;
	// State of the sync context after the parse. A refused header leaves the index's validity,
	// 5555, and a uid-last of 0.
	uint32_t base_uid_validity, base_uid_last, next_uid_after;
	bool rewrite;
	// the uid-last's file offset is kept for an update in place
	bool in_place;
};

// The next UID comes out as the larger of the index's and uid-last + 1: 7 against 1 gives 8, while
// 3 against 10 stays 10 and asks for a rewrite. An offset is kept only for a uid-last of ten
// digits with no dropped header ahead of it: a shorter number has no room to grow in place, and a
// dropped line shifts what follows.
const imapbase_case imapbase_cases[] = {
	{ "TenDigits", "X-IMAPbase: 1234 0000000007\nX-UID: 3\n", 1, true, 1234, 7, 8,
	  false, true },
	{ "FewerDigits", "X-IMAPbase: 1234 7\nX-UID: 3\n", 1, true, 1234, 7, 8, true, false },
	{ "NoUidLast", "X-IMAPbase: 1234\n", 1, true, 1234, 0, 1, true, false },
	{ "ZeroUidValidity", "X-IMAPbase: 0 0000000007\n", 1, false, 5555, 0, 1, true, false },
	{ "JunkUidValidity", "X-IMAPbase: 12x4 0000000007\n", 1, false, 5555, 0, 1, true,
	  false },
	{ "UidLastBelowNextUid", "X-IMAPbase: 1234 0000000003\nX-UID: 2\n", 10, true, 1234, 3,
	  10, true, true },
	{ "AfterDroppedHeader", "X-UID: 3\nX-IMAPbase: 1234 0000000007\n", 1, true, 1234, 7, 8,
	  true, false },
	{ "KeywordNames", "X-IMAPbase: 1234 0000000007 $Junk work\n", 1, true, 1234, 7, 8,
	  false, true },
	{ "InvalidKeywordName", "X-IMAPbase: 1234 0000000007 bad\"name\n", 1, true, 1234, 7,
	  8, true, true },
	{ "Pseudo", "X-IMAP: 1234 0000000007\n", 1, true, 1234, 7, 8, false, true },
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the struct's namespace.
// Without it a failing case is shown as raw bytes.
void PrintTo(const imapbase_case &c, std::ostream *os)
{
	*os << c.name;
}

class MboxSyncImapbase : public MboxSyncTest,
			 public ::testing::WithParamInterface<imapbase_case> {};

TEST_P(MboxSyncImapbase, FirstMessage)
{
	const imapbase_case &c = GetParam();
	std::string text = mbox_test_message(c.headers);

	// No header in the table uses 5555, so seeing it afterwards means the validity came from the
	// index.
	hdr.uid_validity = 5555;
	hdr.next_uid = c.next_uid;
	open_file(text);
	struct mbox_sync_mail_context *ctx = parse(1, 0);

	EXPECT_EQ(ctx->hdr_pos[MBOX_HDR_X_IMAPBASE] != -1, c.valid);
	EXPECT_EQ(ctx->seen_imapbase, c.valid);
	EXPECT_EQ(sync_ctx.base_uid_validity, c.base_uid_validity);
	EXPECT_EQ(sync_ctx.base_uid_last, c.base_uid_last);
	EXPECT_EQ(sync_ctx.next_uid, c.next_uid_after);
	EXPECT_EQ(ctx->need_rewrite, c.rewrite);
	// The seventh character compared is the colon, which keeps X-IMAPbase from counting as the
	// pseudo message's X-IMAP.
	EXPECT_EQ(ctx->mail.pseudo, strncmp(c.headers, "X-IMAP:", 7) == 0);
	if (c.in_place) {
		// The offset counts from the start of the file, so it indexes text directly and must land
		// on the first of the ten digits. The one in-place row whose next UID isn't 1 is the one
		// with uid-last 3.
		EXPECT_EQ(text.substr(sync_ctx.base_uid_last_offset, 10),
			  c.next_uid == 1 ? "0000000007" : "0000000003");
	} else {
		// 0 means there is no uid-last to overwrite; a real one can't be there, since the file
		// begins with the From line.
		EXPECT_EQ(sync_ctx.base_uid_last_offset, 0u);
	}
}

INSTANTIATE_TEST_SUITE_P(Table, MboxSyncImapbase, ::testing::ValuesIn(imapbase_cases),
			 [](const ::testing::TestParamInfo<imapbase_case> &info) {
				 return std::string(info.param.name);
			 });

TEST_F(MboxSyncParse, ImapbaseKeywordNamesAreCreatedAndCounted)
{
	std::string text = mbox_test_message("X-IMAPbase: 1234 0000000007 $Junk work\n");
	open_file(text);
	struct mbox_sync_mail_context *ctx = parse(1, 0);

	// Nothing registered these names beforehand: parsing the header added them to the index, in
	// the order it lists them.
	const ARRAY_TYPE(const_string) *names = mail_index_get_keywords(mbox->ibox.index);
	ASSERT_EQ(array_count(names), 2u);
	EXPECT_STREQ(*array_idx(names, 0), "$Junk");
	EXPECT_STREQ(*array_idx(names, 1), "work");
	EXPECT_FALSE(ctx->imapbase_rewrite);

	// the index knows a name the header does not list: the header is rebuilt
	(void)keyword("later");
	// Clears what the first parse took from the header, so that the same message is parsed as a
	// first message again.
	sync_ctx.base_uid_validity = 0;
	ctx = parse(1, 0);
	EXPECT_TRUE(ctx->imapbase_rewrite);
	EXPECT_TRUE(ctx->need_rewrite);
}

TEST_F(MboxSyncParse, XImapbaseCountsOnlyInTheFirstMessage)
{
	std::string text = mbox_test_file({ "X-IMAPbase: 99 0000000050\nX-UID: 2\n" });
	open_file(text);
	std::vector<struct mbox_sync_mail_context *> mails = parse_all(text);

	// The validity stays that of the file's own first message; the 99 and the uid-last 50 further
	// down have no effect.
	EXPECT_EQ(sync_ctx.base_uid_validity, 1234u);
	EXPECT_EQ(mails[1]->hdr_pos[MBOX_HDR_X_IMAPBASE], -1);
	EXPECT_TRUE(mails[1]->need_rewrite);
	EXPECT_THAT(header_text(mails[1]), ::testing::Not(::testing::HasSubstr("X-IMAPbase")));
	EXPECT_EQ(mails[1]->mail.uid, 2u);
}

TEST_F(MboxSyncParse, XUidRules)
{
	// UIDs have to rise from message to message without passing the next UID, which is 100 at the
	// start. Taking 100 moves it to 101, so 102 is too high, while the 101 in the last message
	// fits and moves it to 102.
	std::string text = mbox_test_file({
		"X-UID: 5\nX-UID: 6\n",	// a second X-UID is dropped
		"X-UID: 4\n",		// not above the previous UID: broken
		"X-UID: 100\n",		// the next UID: taken, and the next UID moves on
		"X-UID: 102\n",		// above the next UID: broken
		"X-UID: 7x\n",		// not a number: dropped
		"X-UID: 101 \t\n",	// trailing white space is fine
	});
	open_file(text);
	std::vector<struct mbox_sync_mail_context *> mails = parse_all(text);
	ASSERT_EQ(mails.size(), 7u);

	EXPECT_EQ(mails[0]->mail.uid, 1u);
	EXPECT_EQ(mails[1]->mail.uid, 5u);
	EXPECT_TRUE(mails[1]->need_rewrite);
	EXPECT_THAT(header_text(mails[1]), ::testing::Not(::testing::HasSubstr("X-UID: 6")));
	EXPECT_EQ(value_at(mails[1], MBOX_HDR_X_UID), "5");
	EXPECT_EQ(mails[1]->parsed_uid, 5u);

	// A number out of order sets uid_broken, whereas text that is no number, as in mails[5],
	// merely loses its line. Both leave the UID 0 and ask for a rewrite.
	EXPECT_EQ(mails[2]->mail.uid, 0u);
	EXPECT_TRUE(mails[2]->mail.uid_broken);
	EXPECT_TRUE(mails[2]->need_rewrite);
	EXPECT_EQ(mails[2]->hdr_pos[MBOX_HDR_X_UID], -1);

	EXPECT_EQ(mails[3]->mail.uid, 100u);
	EXPECT_FALSE(mails[3]->mail.uid_broken);
	EXPECT_FALSE(mails[3]->need_rewrite);

	EXPECT_EQ(mails[4]->mail.uid, 0u);
	EXPECT_TRUE(mails[4]->mail.uid_broken);

	EXPECT_EQ(mails[5]->mail.uid, 0u);
	EXPECT_FALSE(mails[5]->mail.uid_broken);
	EXPECT_TRUE(mails[5]->need_rewrite);

	EXPECT_EQ(mails[6]->mail.uid, 101u);
	EXPECT_FALSE(mails[6]->need_rewrite);
	EXPECT_EQ(sync_ctx.next_uid, 102u);
}

TEST_F(MboxSyncParse, XUidOfAMessageBecomingFirstIsRebuilt)
{
	std::string text = mbox_test_file({ "X-UID: 5\n" });
	open_file(text);
	(void)parse(1, 0);
	// Sets the UID that the second message's 5 has to be above.
	sync_ctx.prev_msg_uid = 1;
	// the first message is being expunged: the second one becomes the first
	struct mbox_sync_mail_context *ctx = parse(2, from_offsets(text)[1]);

	// The value outlives its line: UID 5 is kept for the message, but with no position recorded
	// the header has to be written anew.
	EXPECT_EQ(ctx->mail.uid, 5u);
	EXPECT_EQ(ctx->hdr_pos[MBOX_HDR_X_UID], -1);
	EXPECT_TRUE(ctx->need_rewrite);
}

TEST_F(MboxSyncParse, XKeywordsMustNameIndexKeywords)
{
	std::string text = mbox_test_file({
		"X-Keywords: work $Junk work\n",
		"X-Keywords: work unknown\n",
		"X-Keywords: work\nX-Keywords: $Junk\n",
		"X-Keywords: work\n\t$Junk\n",
	});
	open_file(text);
	// Both names must be in the index before the parse. Unlike the names in X-IMAPbase, those in
	// X-Keywords are not created, and a single unknown one discards the whole header.
	unsigned int work = keyword("work"), junk = keyword("$Junk");
	std::vector<struct mbox_sync_mail_context *> mails = parse_all(text);
	auto keywords = [](struct mbox_sync_mail_context *ctx) {
		std::vector<unsigned int> v;
		for (unsigned int i = 0; i < array_count(&ctx->mail.keywords); i++)
			v.push_back(*array_idx(&ctx->mail.keywords, i));
		return v;
	};

	// The repeated work counts once, and the repetition alone is no reason to rewrite the header.
	EXPECT_THAT(keywords(mails[1]), ::testing::ElementsAre(work, junk));
	EXPECT_FALSE(mails[1]->need_rewrite);

	// The known name work goes along with the unknown one, so the message is left with no keywords
	// rather than some of them.
	EXPECT_THAT(keywords(mails[2]), ::testing::IsEmpty());
	EXPECT_EQ(mails[2]->hdr_pos[MBOX_HDR_X_KEYWORDS], -1);
	EXPECT_TRUE(mails[2]->need_rewrite);
	// rebuilt from the message's keywords
	mails[2]->mail.uid = sync_ctx.next_uid++;
	set_keywords(mails[2], { work });
	mbox_sync_update_header(mails[2]);
	EXPECT_EQ(value_at(mails[2], MBOX_HDR_X_KEYWORDS), "work");
	EXPECT_THAT(header_text(mails[2]), ::testing::Not(::testing::HasSubstr("unknown")));

	// The first X-Keywords line stands and the second is dropped, not merged into it.
	EXPECT_THAT(keywords(mails[3]), ::testing::ElementsAre(work));
	EXPECT_THAT(header_text(mails[3]), ::testing::Not(::testing::HasSubstr("$Junk")));
	EXPECT_TRUE(mails[3]->need_rewrite);

	// a folded value is taken whole
	EXPECT_THAT(keywords(mails[4]), ::testing::ElementsAre(work, junk));
	// value_at() gives just the first line of the folded value, though the parse took the keywords
	// of both.
	EXPECT_EQ(value_at(mails[4], MBOX_HDR_X_KEYWORDS), "work");
	EXPECT_FALSE(mails[4]->need_rewrite);
}

TEST_F(MboxSyncParse, ContentLength)
{
	// One space after the colon and white space at the end are accepted; a second leading space,
	// trailing letters or an empty value drop the header and leave the length at -1, meaning
	// unknown. Of two headers the first wins, but dropping the second still forces a rewrite.
	static const struct {
		const char *headers;
		uoff_t content_length;
		bool dropped;
	} cases[] = {
		{ "Content-Length: 5\n", 5, false },
		{ "Content-Length: 12 \t\n", 12, false },
		{ "Content-Length:  12\n", (uoff_t)-1, true },
		{ "Content-Length: 5x\n", (uoff_t)-1, true },
		{ "Content-Length: \n", (uoff_t)-1, true },
		{ "Content-Length: 5\nContent-Length: 7\n", 5, true },
	};
	std::string text = mbox_test_file(headers_of(cases));
	open_file(text);
	std::vector<struct mbox_sync_mail_context *> mails = parse_all(text);

	for (unsigned int i = 0; i < N_ELEMENTS(cases); i++) {
		SCOPED_TRACE(cases[i].headers);
		EXPECT_EQ(mails[i + 1]->content_length, cases[i].content_length);
		EXPECT_EQ(mails[i + 1]->need_rewrite, cases[i].dropped);
	}
	EXPECT_THAT(header_text(mails[6]), ::testing::Not(::testing::HasSubstr("7")));
}

TEST_F(MboxSyncParse, LongestTrailingSpaceRunIsThePadding)
{
	// Three driver headers end in runs of 3, 10 and 5 spaces, so the X-UID line, neither first nor
	// last, has to be chosen.
	std::string text = mbox_test_message("X-IMAPbase: 1234 0000000001   \nX-UID: 1          \n"
				   "X-Keywords: work     \n");
	open_file(text);
	(void)keyword("work");
	struct mbox_sync_mail_context *ctx = parse(1, 0);

	EXPECT_EQ(ctx->mail.space, 10);
	// The padding's offset is one in the file and points at the first space of the run: ten spaces
	// and the line end follow it, and the UID's digit stands right before it.
	EXPECT_EQ(text.substr(ctx->mail.offset, 11), std::string(10, ' ') + "\n");
	EXPECT_EQ(text[ctx->mail.offset - 1], '1');
	EXPECT_EQ(ctx->mail.uid, 1u);
}

TEST_F(MboxSyncParse, HeaderCopyKeepsLinesAndLineEnds)
{
	// Mixes CRLF and LF line ends, a folded line and a line without a colon, all of which must
	// come through byte for byte with no rewrite asked for.
	const std::string hdr1 =
		"Date: Mon, 1 Jan 2024 00:00:00 +0000\r\n"
		"Subject: folded\r\n\tline\n"
		"no colon line\n"
		"Message-ID: <a@b>\n"
		"X-IMAPbase: 1234 0000000002\n"
		"X-UID: 1\n"
		"X-Keywords: \n"
		"Status: RO\n";
	const std::string hdr2 = "X-UID: 2\nSubject: no blank line\n";
	std::string text = MBOX_TEST_FROM + hdr1 + "\r\nbody\n\n" + MBOX_TEST_FROM + hdr2 + "\n" MBOX_TEST_FROM "X-UID: 3\n\nb\n";
	open_file(text);
	std::vector<struct mbox_sync_mail_context *> mails = parse_all(text);
	ASSERT_EQ(mails.size(), 3u);

	EXPECT_EQ(header_text(mails[0]), hdr1);
	EXPECT_TRUE(mails[0]->have_eoh);
	EXPECT_FALSE(mails[0]->need_rewrite);
	EXPECT_EQ(mails[0]->hdr_offset, strlen(MBOX_TEST_FROM));
	// The body starts after the blank line, here a CRLF, which is not part of the copied header
	// either.
	EXPECT_EQ(text.substr(mails[0]->body_offset, 5), "body\n");
	EXPECT_EQ(mails[0]->mail.flags, MAIL_SEEN);

	// the separator's line end ends a header without a blank line
	EXPECT_EQ(header_text(mails[1]), hdr2);
	EXPECT_FALSE(mails[1]->have_eoh);
	EXPECT_EQ(mails[1]->mail.uid, 2u);

	// the digest covers Date and Message-ID values, not the driver headers
	unsigned char expected[MD5_RESULTLEN];
	// The values are hashed back to back, without names, separators or line ends; the CR that ends
	// the Date line is left out too.
	struct md5_context md5;
	md5_init(&md5);
	md5_update(&md5, "Mon, 1 Jan 2024 00:00:00 +0000", 30);
	md5_update(&md5, "<a@b>", 5);
	md5_final(&md5, expected);
	EXPECT_EQ(memcmp(mails[0]->hdr_md5_sum, expected, MD5_RESULTLEN), 0);
}

// Holds index messages and mbox messages side by side: index_message() fills the index first, then
// match() compares a message in the file with one sequence of it.
class MboxSyncMatch : public MboxSyncTest {
protected:
	// Appends a message of UID uid to the index, with the given header MD5 (none: NULL).
	void index_message(uint32_t uid, const unsigned char *md5)
	{
		struct mail_index_view *v = mail_index_view_open(mbox->ibox.index);
		struct mail_index_transaction *t =
			mail_index_transaction_begin(v, (enum mail_index_transaction_flags)0);
		uint32_t seq;

		// The append hands back the new message's sequence, which the digest record needs within
		// the same transaction.
		mail_index_append(t, uid, &seq);
		if (md5 != NULL)
			mail_index_update_ext(t, seq, mbox->ibox.md5hdr_ext_idx, md5, NULL);
		ASSERT_EQ(mail_index_transaction_commit(&t, NULL, NULL), 0);
		mail_index_view_close(&v);
	}
	void TearDown() override
	{
		// The view was opened on the mailbox's index, so it is closed before the base class takes
		// its own state down.
		if (view != NULL)
			mail_index_view_close(&view);
		MboxSyncTest::TearDown();
	}
	bool match(uoff_t from_offset, uint32_t seq)
	{
		// Opened at the first call and kept for the later ones, so messages have to be appended to
		// the index before that to be seen in it.
		if (view == NULL)
			view = mail_index_view_open(mbox->ibox.index);
		// The matching function is given no offset and reads from wherever the stream stands, so
		// the seek has to come first.
		EXPECT_EQ(istream_raw_mbox_seek(mbox->mbox_stream, from_offset), 0);
		return mbox_sync_parse_match_mail(mbox, view, seq);
	}

	struct mail_index_view *view = NULL;
};

TEST_F(MboxSyncMatch, ByUidThenByHeaderMd5)
{
	// The first two messages share a Message-ID but not a UID; the first and third share UID 7 but
	// not a Message-ID. This tells a match by UID from one by digest.
	std::string text = mbox_test_message("Message-ID: <m@x>\nX-UID: 7\n") + "\n" +
		mbox_test_message("Message-ID: <m@x>\nX-UID: 8\n") + "\n" +
		mbox_test_message("Message-ID: <other@x>\nX-UID: 7\n");
	std::vector<uoff_t> offsets = from_offsets(text);
	unsigned char sum[MD5_RESULTLEN];

	// Message-ID is the one header here that enters the digest, so hashing its value alone gives
	// the sum for the first two messages.
	md5_get_digest("<m@x>", 5, sum);
	open_file(text);
	index_message(7, sum);
	// Sequence 1 is now UID 7 with a digest, and sequence 2 is UID 10 without one.
	index_message(10, NULL);

	// the UID decides when it is the index's
	EXPECT_TRUE(match(offsets[0], 1));
	// The Message-ID differs from the indexed digest, yet the equal UID 7 is enough and the digest
	// isn't consulted.
	EXPECT_TRUE(match(offsets[2], 1));
	EXPECT_FALSE(mbox->mbox_save_md5);

	// another UID: the header MD5 decides, and sums are kept from now on
	EXPECT_TRUE(match(offsets[1], 1));
	EXPECT_TRUE(mbox->mbox_save_md5);
	// UID 8 is not 10, and sequence 2 has no digest to fall back on, so nothing can match. The
	// same holds for UID 7 in the next check.
	EXPECT_FALSE(match(offsets[1], 2));
	EXPECT_FALSE(match(offsets[0], 2));
}

} // namespace
