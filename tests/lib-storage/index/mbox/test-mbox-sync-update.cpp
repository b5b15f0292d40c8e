// Updating an mbox message's in-memory header from its record: Status and X-Status
// letters, X-Keywords (folded when long), X-UID, X-IMAPbase, the missing headers and their
// order, Content-Length, the change range and the positions kept consistent.
#include "mbox-sync-fixture.h"

#include <gmock/gmock.h>

namespace {

// The tests build an mbox text, pass it to open_file(), parse it into one context per message,
// change the state held there and let mbox_sync_update_header() or mbox_sync_update_header_from()
// bring the in-memory header in line; one calls mbox_sync_move_buffer() directly. The checks look
// at the context: header text, value positions, change range and padding. The shared sync_ctx
// carries next_uid, prev_msg_uid and dest_first_mail from one parse to the next, so a test that
// parses a message again first sets prev_msg_uid back. mbox_test_file() puts one message ahead of
// those it is given, so theirs start at mails[1].
class MboxSyncUpdate : public MboxSyncTest {};

TEST_F(MboxSyncUpdate, StatusLettersAreReplacedInPlace)
{
	// Only the flags behind the header named by hpos are replaced. In the last row the F goes but
	// the CR of the CRLF line end stays, as it counts as an unknown letter of the value.
	static const struct {
		const char *headers;
		uint8_t flags;
		enum header_position hpos;
		const char *value;
		bool changed;
	} cases[] = {
		// unknown letters stay where they are, known ones follow in table order
		{ "Status: RxO\n", 0, MBOX_HDR_STATUS, "xO", true },
		{ "Status: O\n", MAIL_SEEN, MBOX_HDR_STATUS, "RO", true },
		{ "Status: OR\n", MAIL_SEEN, MBOX_HDR_STATUS, "OR", false },
		{ "Status: \n", MAIL_RECENT, MBOX_HDR_STATUS, "O", true },
		{ "Status: O\nX-Status: FT\n", MAIL_ANSWERED | MAIL_DELETED, MBOX_HDR_X_STATUS,
		  "AD", true },
		{ "Status: O\nX-Status: DA\n", MAIL_ANSWERED | MAIL_DELETED, MBOX_HDR_X_STATUS,
		  "DA", false },
		{ "Status: O\nX-Status: F\r\n", 0, MBOX_HDR_X_STATUS, "\r", true },
	};
	std::vector<std::string> headers;
	for (unsigned int i = 0; i < N_ELEMENTS(cases); i++)
		headers.push_back(std::string(cases[i].headers) + "X-UID: " + std::to_string(i + 2) + "\n");
	std::string text = mbox_test_file(headers);
	open_file(text);
	std::vector<struct mbox_sync_mail_context *> mails = parse_all(text);

	for (unsigned int i = 0; i < N_ELEMENTS(cases); i++) {
		struct mbox_sync_mail_context *ctx = mails[i + 1];
		SCOPED_TRACE(cases[i].headers);

		// the other flag header keeps what it has
		uint8_t keep = cases[i].hpos == MBOX_HDR_STATUS ?
			(MAIL_ANSWERED | MAIL_FLAGGED | MAIL_DRAFT | MAIL_DELETED) :
			(MAIL_SEEN | MAIL_RECENT);
		// Masking with keep leaves the other header's letters in agreement with its flags, so a
		// change can only come from the header under test.
		ctx->mail.flags = (ctx->mail.flags & keep) | cases[i].flags;
		mbox_sync_update_header(ctx);
		EXPECT_EQ(value_at(ctx, cases[i].hpos), cases[i].value);
		if (cases[i].changed) {
			// The range starts at the beginning of the value, not at the first letter that
			// differs.
			EXPECT_EQ(ctx->header_first_change, (size_t)ctx->hdr_pos[cases[i].hpos]);
		} else {
			// (size_t)-1 is the mark for no change: "OR" holds the right letters, so their order
			// alone causes no rewrite.
			EXPECT_EQ(ctx->header_first_change, (size_t)-1);
		}
		// This is set even when the header needed no change, so it tells that the update ran and
		// not that bytes differ.
		EXPECT_TRUE(ctx->updated);
	}
}

TEST_F(MboxSyncUpdate, MissingHeadersAreAddedInOrder)
{
	// The first message has neither X-UID nor X-IMAPbase, so the update has to add every header it
	// knows for this state.
	std::string text = mbox_test_message("From: someone\n", "body\n") + "\n" + mbox_test_message("X-UID: 2\n");
	open_file(text);
	unsigned int work = keyword("work");
	(void)keyword("$Junk");
	struct mbox_sync_mail_context *ctx = parse(1, 0);
	// The length before the update is where the first added line must begin.
	size_t old_end = str_len(ctx->header);

	// a new message: the caller gives it the next UID and its state
	ctx->mail.uid = sync_ctx.next_uid++;
	ctx->mail.flags = MAIL_SEEN | MAIL_FLAGGED | MAIL_RECENT;
	// Only "work" is set on the message, yet X-IMAPbase below also names $Junk: it lists the
	// keywords of the index, X-Keywords just those of the message.
	set_keywords(ctx, { work });
	mbox_sync_update_header(ctx);

	EXPECT_EQ(header_text(ctx), "From: someone\nSubject: s\n"
		  "X-IMAPbase: 1234 0000000001 work $Junk\n"
		  "X-UID: 1\n"
		  "Status: RO\n"
		  "X-Status: F\n"
		  "X-Keywords: work\n"
		  "\n");
	EXPECT_EQ(ctx->header_first_change, old_end);
	// Here (size_t)-1 means that the change has no end: everything from the first change on must
	// be written.
	EXPECT_EQ(ctx->header_last_change, (size_t)-1);
	EXPECT_TRUE(ctx->imapbase_updated);
	// The uid-last comes from next_uid, which the caller has already raised from 1 to 2, so 2 - 1
	// = 1 is written. Updating before the increment would give 0.
	EXPECT_EQ(ctx->last_uid_updated_value, 1u);
	// last_uid_value_start_pos counts from the start of the X-IMAPbase value: after "1234 " it is
	// 5. The fixed ten digits let a later UID be written over them without moving anything.
	EXPECT_EQ(header_text(ctx).substr(ctx->hdr_pos[MBOX_HDR_X_IMAPBASE] +
					  ctx->last_uid_value_start_pos, 10), "0000000001");
	// \Recent is dropped unless the mailbox keeps it
	EXPECT_EQ(ctx->mail.flags & MAIL_RECENT, 0);
}

TEST_F(MboxSyncUpdate, KeptRecentHasNoOLetter)
{
	std::string text = mbox_test_file({ "X-UID: 2\n" });
	open_file(text);
	mbox->ibox.keep_recent = true;
	struct mbox_sync_mail_context *ctx = parse_all(text)[1];

	ctx->mail.flags = MAIL_SEEN | MAIL_RECENT;
	mbox_sync_update_header(ctx);
	EXPECT_EQ(value_at(ctx, MBOX_HDR_STATUS), "R");

	// The message was parsed once already. With the previous UID back at 1, its X-UID of 2 is in
	// ascending order again.
	sync_ctx.prev_msg_uid = 1;
	ctx = parse(2, from_offsets(text)[1]);
	mbox_sync_update_header(ctx);
	// recent and unseen: no Status at all
	EXPECT_EQ(value_at(ctx, MBOX_HDR_STATUS), "(none)");
	EXPECT_EQ(ctx->header_first_change, (size_t)-1);
}

TEST_F(MboxSyncUpdate, ContentLengthFromOneKilobyte)
{
	// The bodies are 1022 + 1 = 1023 and 1023 + 1 = 1024 bytes with their LF, one on each side of
	// the limit. The blank line between messages is not part of body_size, as the asserts below
	// show.
	std::string text = mbox_test_file({ "X-UID: 2\n" }, std::string(1022, 'x') + "\n") + "\n" +
		mbox_test_message("X-UID: 3\n", std::string(1023, 'x') + "\n") + "\n" +
		mbox_test_message("X-UID: 4\nContent-Length: 1024\n", std::string(1023, 'x') + "\n");
	open_file(text);
	std::vector<struct mbox_sync_mail_context *> mails = parse_all(text);
	ASSERT_EQ(mails.size(), 4u);
	ASSERT_EQ(mails[1]->mail.body_size, 1023u);
	ASSERT_EQ(mails[2]->mail.body_size, 1024u);

	for (unsigned int i = 1; i < 4; i++) {
		mails[i]->mail.flags = 0;
		mbox_sync_update_header(mails[i]);
	}
	EXPECT_THAT(header_text(mails[1]), ::testing::Not(::testing::HasSubstr("Content-Length")));
	// Content-Length comes last, after the Status line that the update adds as well.
	EXPECT_THAT(header_text(mails[2]), ::testing::EndsWith("Content-Length: 1024\n\n"));
	// one is there already
	std::string header = header_text(mails[3]);
	size_t first = header.find("Content-Length");
	ASSERT_NE(first, std::string::npos);
	EXPECT_EQ(header.find("Content-Length", first + 1), std::string::npos);
}

TEST_F(MboxSyncUpdate, LongKeywordListsAreFolded)
{
	std::string text = mbox_test_file({ "X-UID: 2\nX-Keywords: \n" });
	open_file(text);
	// Each name has 19 bytes and a separator, so 150 of them take about 3,000 bytes and need more
	// than two lines.
	std::vector<unsigned int> all;
	for (unsigned int i = 0; i < 150; i++)
		all.push_back(keyword(("keyword-number-" + std::to_string(1000 + i)).c_str()));
	struct mbox_sync_mail_context *ctx = parse_all(text)[1];

	set_keywords(ctx, all);
	mbox_sync_update_header(ctx);

	std::string header = header_text(ctx);
	size_t pos = ctx->hdr_pos[MBOX_HDR_X_KEYWORDS];
	size_t start = header.find("X-Keywords: ");
	// The end must lie past the LFs inside the folded value; stopping at the first one would leave
	// a single line in field.
	size_t end = mbox_sync_header_value_end(ctx->header, pos);
	// hdr_pos points at the value, 12 bytes after the start of "X-Keywords: ".
	ASSERT_EQ(start + 12, pos);
	std::string field = header.substr(start, end - start);
	std::vector<std::string> lines;
	for (size_t pos = 0;;) {
		size_t lf = field.find("\n\t", pos);
		// For the last line lf is npos, and substr() cuts the huge length down to what is left.
		lines.push_back(field.substr(pos, lf - pos));
		if (lf == std::string::npos)
			break;
		pos = lf + 2;
	}
	ASSERT_GE(lines.size(), 3u);
	for (size_t i = 0; i < lines.size(); i++) {
		SCOPED_TRACE(i);
		// a line is folded only once it holds more than 1,023 bytes
		size_t before_last = lines[i].rfind(' ');
		// Without its last name a line must still be within the limit; the 1 added stands for the
		// tab that the split removed. The first line counts its header name: 12 bytes, 51 names
		// and 50 spaces make 1031, and 1011 without the last name.
		EXPECT_LE(before_last + (i == 0 ? 0 : 1), 1023u);
		if (i + 1 < lines.size()) {
			EXPECT_GT(lines[i].size() + (i == 0 ? 0 : 1), 1023u);
		}
	}

	// the folded value parses back into the same keywords
	ARRAY_TYPE(keyword_indexes) parsed;
	array_create(&parsed, default_pool, 16);
	// The raw bytes go in with their folds, so the parser has to take LF and tab as separators.
	EXPECT_TRUE(mbox_sync_keywords_parse(mbox->ibox.index, str_data(ctx->header) + pos,
					     end - pos, &parsed));
	EXPECT_EQ(array_count(&parsed), all.size());
	// The count check above does not stop the test, so both bounds are needed to stay inside the
	// two arrays.
	for (unsigned int i = 0; i < array_count(&parsed) && i < all.size(); i++)
		EXPECT_EQ(*array_idx(&parsed, i), all[i]);
	array_free(&parsed);
}

TEST_F(MboxSyncUpdate, SameKeywordsInAnotherOrderChangeNothing)
{
	std::string text = mbox_test_file({ "X-UID: 2\nX-Keywords: $Junk work     \n" });
	open_file(text);
	unsigned int work = keyword("work"), junk = keyword("$Junk");
	struct mbox_sync_mail_context *ctx = parse_all(text)[1];
	uoff_t padding_offset = ctx->mail.offset;

	set_keywords(ctx, { work, junk });
	ctx->mail.flags = MAIL_RECENT;
	mbox_sync_update_header(ctx);
	// The keywords are compared as a set, so the file's order and its five spaces of padding stay.
	EXPECT_EQ(value_at(ctx, MBOX_HDR_X_KEYWORDS), "$Junk work     ");
	EXPECT_EQ(ctx->mail.offset, padding_offset);
	EXPECT_EQ(ctx->mail.space, 5);

	// one keyword less: the value is rebuilt and its padding is gone
	set_keywords(ctx, { work });
	mbox_sync_update_header(ctx);
	EXPECT_EQ(value_at(ctx, MBOX_HDR_X_KEYWORDS), "work");
	EXPECT_EQ(ctx->mail.space, 0);
	// The first update added a Status line further down; the start of the range has to move back
	// to this earlier value.
	EXPECT_EQ(ctx->header_first_change, (size_t)ctx->hdr_pos[MBOX_HDR_X_KEYWORDS]);
}

TEST_F(MboxSyncUpdate, XUidAndImapbaseValues)
{
	std::string text = mbox_test_message("X-IMAPbase: 1234 7 work\nX-UID: 3   \n") + "\n" +
		mbox_test_message("X-UID: 4\n");
	open_file(text);
	(void)keyword("work");
	(void)keyword("home");
	std::vector<struct mbox_sync_mail_context *> mails = parse_all(text);
	struct mbox_sync_mail_context *ctx = mails[0];

	ASSERT_TRUE(ctx->imapbase_rewrite);
	sync_ctx.dest_first_mail = true;
	// The UID differs from both the 3 in the file and the uid-last of 7. X-IMAPbase must still get
	// 7, since that number follows next_uid and not this message.
	ctx->mail.uid = 9;
	ctx->mail.flags = 0;
	mbox_sync_update_header(ctx);
	// the uid-last is the next UID - 1 in ten digits, with every keyword name
	EXPECT_EQ(value_at(ctx, MBOX_HDR_X_IMAPBASE), "1234 0000000007 work home");
	EXPECT_EQ(value_at(ctx, MBOX_HDR_X_UID), "9");
	// Replacing the X-UID value also drops the three spaces that were its padding.
	EXPECT_EQ(ctx->mail.space, 0);
	EXPECT_TRUE(ctx->imapbase_updated);

	// not the first message: X-IMAPbase is never touched there
	sync_ctx.dest_first_mail = false;
	ctx = mails[1];
	mbox_sync_update_header(ctx);
	EXPECT_EQ(value_at(ctx, MBOX_HDR_X_IMAPBASE), "(none)");
	EXPECT_EQ(value_at(ctx, MBOX_HDR_X_UID), "4");
	EXPECT_EQ(value_at(ctx, MBOX_HDR_STATUS), "O");
}

TEST_F(MboxSyncUpdate, RebuiltImapbaseHoldsKeywordsPastItsFirstAllocation)
{
	std::string text = mbox_test_message("X-IMAPbase: 1234 7\nX-UID: 3\n");
	open_file(text);
	std::string names;
	for (unsigned int i = 0; i < 60; i++) {
		std::string name = "keyword-" + std::to_string(100 + i);
		(void)keyword(name.c_str());
		names += " " + name;
	}
	// past what the value's first growth leaves room for, on one line
	ASSERT_GT(names.size(), 600u);
	// The 40 bytes leave room for the header name, UID validity and uid-last, 27 bytes here. A
	// longer list would be folded and no longer equal the plain string compared below.
	ASSERT_LT(names.size(), (size_t)MBOX_KEYWORD_LINE_MAX - 40);
	struct mbox_sync_mail_context *ctx = parse_all(text)[0];

	ASSERT_TRUE(ctx->imapbase_rewrite);
	sync_ctx.dest_first_mail = true;
	ctx->mail.uid = 3;
	mbox_sync_update_header(ctx);
	EXPECT_EQ(value_at(ctx, MBOX_HDR_X_IMAPBASE), "1234 0000000007" + names);
}

TEST_F(MboxSyncUpdate, MoveBufferKeepsPositionsAndPadding)
{
	// The value holds have bytes and is to hold need bytes, so shift is need - have: 4 for 1 opens
	// three bytes, 0 for 1 removes one.
	static const struct {
		size_t need, have;
		ssize_t shift;
	} cases[] = {
		{ 1, 1, 0 },
		{ 4, 1, 3 },
		{ 0, 1, -1 },
	};
	// Status stands before X-UID and its padding, so resizing it must move both of their
	// positions.
	std::string text = mbox_test_file({ "Status: O\nX-UID: 2     \nX-Keywords: \n" });
	open_file(text);
	(void)parse(1, 0);
	sync_ctx.dest_first_mail = false;

	for (const auto &c : cases) {
		SCOPED_TRACE(c.need);
		sync_ctx.prev_msg_uid = 1;
		// Each case parses afresh, because the move changes the buffer and the positions of the
		// context.
		struct mbox_sync_mail_context *ctx = parse(2, from_offsets(text)[1]);
		size_t pos = ctx->hdr_pos[MBOX_HDR_STATUS];
		ssize_t uid_pos = ctx->hdr_pos[MBOX_HDR_X_UID];
		uoff_t padding = ctx->mail.offset;
		size_t len = str_len(ctx->header);
		ASSERT_EQ(ctx->mail.space, 5);

		mbox_sync_move_buffer(ctx, pos, c.need, c.have);
		EXPECT_EQ(str_len(ctx->header), len + c.shift);
		EXPECT_EQ(ctx->hdr_pos[MBOX_HDR_STATUS], (ssize_t)pos);
		EXPECT_EQ(ctx->hdr_pos[MBOX_HDR_X_UID], uid_pos + c.shift);
		EXPECT_EQ(ctx->mail.offset, padding + c.shift);
		EXPECT_EQ(ctx->header_first_change, pos);
		// equal sizes only widen the range; others change everything after
		EXPECT_EQ(ctx->header_last_change, c.shift == 0 ? pos + c.have : (size_t)-1);
		// The byte after the resized value must be the LF that ended it before, which shows that
		// the tail moved whole.
		EXPECT_EQ(header_text(ctx).substr(pos + c.need, 1), "\n");
	}
}

TEST_F(MboxSyncUpdate, FromRecordGivesTheHeaderAnUpdateGives)
{
	// the second Status is the one kept: it lacks the O of the state parsed
	std::string text = mbox_test_file({ "X-UID: 2\nStatus: RO\nStatus: R\nX-Keywords: \n" });
	open_file(text);
	unsigned int work = keyword("work");
	std::vector<struct mbox_sync_mail_context *> mails = parse_all(text);
	struct mbox_sync_mail record = {};

	// The first Status supplied the O, so the parsed flags already match the record's \Seen while
	// the kept value is just "R". Comparing flags alone would leave that value as it is.
	ASSERT_EQ(mails[1]->mail.flags, MAIL_SEEN);
	record.uid = 2;
	record.flags = MAIL_SEEN | MAIL_FLAGGED;
	array_create(&record.keywords, default_pool, 4);
	array_append(&record.keywords, &work, 1);
	mails[1]->mail.flags = record.flags;
	set_keywords(mails[1], { work });
	// This header is the reference: the same state set by hand and passed through the plain
	// update.
	mbox_sync_update_header(mails[1]);

	sync_ctx.prev_msg_uid = 1;
	struct mbox_sync_mail_context *ctx = parse(2, from_offsets(text)[1]);
	mbox_sync_update_header_from(ctx, &record);
	EXPECT_EQ(header_text(ctx), header_text(mails[1]));
	EXPECT_EQ(value_at(ctx, MBOX_HDR_STATUS), "RO");
	// The record's keyword array belongs to the test, and the update leaves it to be freed here.
	array_free(&record.keywords);
}

TEST_F(MboxSyncUpdate, FromRecordAppliesStoredState)
{
	std::string text = mbox_test_file({ "X-UID: 3\nStatus: O\nX-Keywords: work\n", "X-UID: 4\n" });
	open_file(text);
	unsigned int work = keyword("work"), junk = keyword("$Junk");
	std::vector<struct mbox_sync_mail_context *> mails = parse_all(text);
	struct mbox_sync_mail record = {};

	record.uid = 3;
	record.flags = MAIL_SEEN | MAIL_ANSWERED;
	array_create(&record.keywords, default_pool, 4);
	array_append(&record.keywords, &junk, 1);
	mbox_sync_update_header_from(mails[1], &record);
	EXPECT_EQ(value_at(mails[1], MBOX_HDR_STATUS), "RO");
	EXPECT_EQ(value_at(mails[1], MBOX_HDR_X_STATUS), "A");
	// The record's keywords replace those of the header; they are not merged with "work".
	EXPECT_EQ(value_at(mails[1], MBOX_HDR_X_KEYWORDS), "$Junk");
	EXPECT_EQ(value_at(mails[1], MBOX_HDR_X_UID), "3");

	// a recent header loses \Recent even when the flags agree
	record.uid = 4;
	record.flags = MAIL_RECENT;
	array_clear(&record.keywords);
	array_append(&record.keywords, &work, 1);
	mbox_sync_update_header_from(mails[2], &record);
	EXPECT_EQ(value_at(mails[2], MBOX_HDR_STATUS), "O");
	EXPECT_EQ(value_at(mails[2], MBOX_HDR_X_KEYWORDS), "work");
	// No flag of the record belongs in X-Status, so the missing header is not added.
	EXPECT_EQ(value_at(mails[2], MBOX_HDR_X_STATUS), "(none)");
	array_free(&record.keywords);
}

} // namespace
