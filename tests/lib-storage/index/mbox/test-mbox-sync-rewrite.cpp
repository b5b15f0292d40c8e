// Writing mbox headers back: padding taken and added, headers rewritten in place or found
// too large, moving data within the file, and runs of messages rewritten with their
// padding shares, leading expunged space and the first message's uid-last offset; writes
// by another program named before the critical error they cause.
#include "mbox-sync-fixture.h"
#include "mail-storage.h"

#include <gmock/gmock.h>
#include <sys/syscall.h>
#include <unistd.h>

// Writes to the watched descriptor.
static int pwrite_watched_fd = -1;
static unsigned int pwrite_calls = 0;

extern "C" ssize_t pwrite(int fd, const void *data, size_t size, off_t offset)
{
	if (fd == pwrite_watched_fd)
		pwrite_calls++;
	return (ssize_t)syscall(SYS_pwrite64, fd, data, size, offset);
}

namespace {

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
	size_t pos = text.find(from);
	EXPECT_NE(pos, std::string::npos) << from;
	if (pos != std::string::npos)
		text.replace(pos, from.size(), to);
	return text;
}

class MboxSyncRewrite : public MboxSyncTest {
protected:
	// The record of a message as the loop keeps it in a run; ctx is the message's parsed
	// context, which a record whose header is rebuilt needs.
	void run_append(const struct mbox_sync_mail *mail,
			const struct mbox_sync_mail_context *ctx = NULL)
	{
		struct mbox_sync_mail copy = *mail;

		if (array_is_created(&mail->keywords)) {
			array_create(&copy.keywords, sync_ctx.saved_keywords_pool, 4);
			array_append_array(&copy.keywords, &mail->keywords);
		}
		if (!copy.expunged && copy.space <= 0) {
			ASSERT_NE(ctx, nullptr);
			ASSERT_EQ(mbox_sync_mail_hash_header(&sync_ctx, &copy, ctx->hdr_offset,
							     ctx->body_offset), 0);
		}
		array_append(&sync_ctx.mails, &copy, 1);
	}
	// Another program changes one byte of the file behind the run's back.
	void change_byte(uoff_t offset)
	{
		int fd = open(inbox_path().c_str(), O_RDWR);
		ASSERT_NE(fd, -1);
		char c;
		ASSERT_EQ(pread(fd, &c, 1, offset), 1);
		c ^= 0x20;
		ASSERT_EQ(pwrite(fd, &c, 1, offset), 1);
		close(fd);
	}
	// Parses the file again from its start as a new run would, over new streams.
	std::vector<struct mbox_sync_mail_context *> reparse()
	{
		mbox_file_close_stream(mbox);
		EXPECT_EQ(mbox_file_open_stream(mbox), 0);
		sync_ctx.input = mbox->mbox_stream;
		sync_ctx.file_input = mbox->mbox_file_stream;
		sync_ctx.base_uid_validity = 0;
		sync_ctx.base_uid_last_offset = 0;
		sync_ctx.next_uid = hdr.next_uid;
		sync_ctx.prev_msg_uid = 0;
		sync_ctx.dest_first_mail = true;
		return parse_all(file());
	}
	void extend(off_t diff)
	{
		struct stat st;

		ASSERT_EQ(fstat(mbox->mbox_fd, &st), 0);
		ASSERT_EQ(ftruncate(mbox->mbox_fd, st.st_size + diff), 0);
	}
	// Gives every message the keyword and no flags; none fits, need grows by what
	// they lack.
	void give_keyword(const std::vector<struct mbox_sync_mail_context *> &mails,
			  unsigned int kw, off_t &need)
	{
		for (size_t i = 0; i < mails.size(); i++) {
			sync_ctx.dest_first_mail = i == 0;
			set_keywords(mails[i], { kw });
			mails[i]->mail.flags = 0;
			mbox_sync_update_header(mails[i]);
			ASSERT_EQ(mbox_sync_try_rewrite(mails[i], 0), 0);
			need -= mails[i]->mail.space;
		}
		sync_ctx.dest_first_mail = false;
	}
	static std::string two_messages()
	{
		return mbox_test_message("X-IMAPbase: 1234 0000000002\nX-UID: 1\n") + "\n" +
			mbox_test_message("X-UID: 2\n");
	}
	// The file of text with two messages whose headers, given a keyword each, no longer
	// fit: their contexts, and the bytes they need together.
	void open_two_needing_room(const std::string &text,
				   std::vector<struct mbox_sync_mail_context *> &mails, off_t &need)
	{
		open_file(text);
		unsigned int work = keyword("work");
		mails = parse_all(text);
		for (unsigned int i = 0; i < 2; i++) {
			sync_ctx.dest_first_mail = i == 0;
			set_keywords(mails[i], { work });
			mbox_sync_update_header(mails[i]);
			ASSERT_EQ(mbox_sync_try_rewrite(mails[i], 0), 0);
			need -= mails[i]->mail.space;
		}
		sync_ctx.dest_first_mail = false;
	}
	static ::testing::Matcher<std::vector<std::string>> logged(const std::string &text)
	{
		return ::testing::Contains(::testing::HasSubstr(text));
	}
};

// A header that shrinks: the headers of the second message, what changes, and what they
// become in the file.
struct shrink_case {
	const char *name, *headers;
	bool clear_keywords;
	const char *expected;
};

const shrink_case shrink_cases[] = {
	// no padding yet: it goes to X-Keywords
	{ "AtXKeywords", "X-UID: 2\nX-Keywords: work\nStatus: O\n", true,
	  "X-UID: 2\nX-Keywords:     \nStatus: O\n" },
	// without X-Keywords: to X-UID
	{ "AtXUid", "X-UID: 2\nStatus: RO\n", false, "X-UID: 2 \nStatus: O\n" },
	// the padding there is grows
	{ "ExistingPadding", "X-UID: 2   \nX-Keywords: work\nStatus: O\n", true,
	  "X-UID: 2       \nX-Keywords: \nStatus: O\n" },
	// in a CR LF header the padding goes before the CR
	{ "CrLfAtXUid", "X-UID: 2\r\nStatus: RO\r\n", false, "X-UID: 2 \r\nStatus: O\r\n" },
	{ "CrLfAtXKeywords", "X-UID: 2\r\nX-Keywords: work\r\nStatus: O\r\n", true,
	  "X-UID: 2\r\nX-Keywords:     \r\nStatus: O\r\n" },
};

void PrintTo(const shrink_case &c, std::ostream *os)
{
	*os << c.name;
}

class MboxSyncShrink : public MboxSyncRewrite,
		       public ::testing::WithParamInterface<shrink_case> {};

TEST_P(MboxSyncShrink, KeepsItsSizeWithMorePadding)
{
	const shrink_case &c = GetParam();
	std::string text = mbox_test_message("X-IMAPbase: 1234 0000000002 work\nX-UID: 1\n") + "\n" +
		mbox_test_message(c.headers);
	open_file(text);
	(void)keyword("work");
	struct mbox_sync_mail_context *ctx = parse_all(text)[1];

	if (c.clear_keywords)
		set_keywords(ctx, {});
	ctx->mail.flags = 0;
	mbox_sync_update_header(ctx);
	EXPECT_EQ(mbox_sync_try_rewrite(ctx, 0), 1);
	EXPECT_EQ(file(), replaced(text, c.headers, c.expected));
	EXPECT_GT(ctx->mail.space, 0);
	EXPECT_EQ(file().substr(ctx->mail.offset, ctx->mail.space),
		  std::string(ctx->mail.space, ' '));
}

INSTANTIATE_TEST_SUITE_P(Table, MboxSyncShrink, ::testing::ValuesIn(shrink_cases),
			 [](const ::testing::TestParamInfo<shrink_case> &info) {
				 return std::string(info.param.name);
			 });

TEST_F(MboxSyncRewrite, GrowthWithinPaddingIsWrittenInPlace)
{
	std::string text = mbox_test_message("X-IMAPbase: 1234 0000000002\nX-UID: 1\n") + "\n" +
		mbox_test_message("X-UID: 2          \nStatus: O\n");
	open_file(text);
	struct mbox_sync_mail_context *ctx = parse_all(text)[1];

	ctx->mail.flags = MAIL_SEEN;
	mbox_sync_update_header(ctx);
	EXPECT_EQ(mbox_sync_try_rewrite(ctx, 0), 1);
	EXPECT_EQ(file(), replaced(text, "X-UID: 2          \nStatus: O\n",
				   "X-UID: 2         \nStatus: RO\n"));
	EXPECT_EQ(ctx->mail.space, 9);

	// nothing to change: nothing is written (a write would fail here)
	sync_ctx.prev_msg_uid = 1;
	ctx = parse(2, from_offsets(text)[1]);
	mbox_sync_update_header(ctx);
	EXPECT_EQ(ctx->header_first_change, (size_t)-1);
	sync_ctx.write_fd = -1;
	EXPECT_EQ(mbox_sync_try_rewrite(ctx, 0), 1);
	sync_ctx.write_fd = mbox->mbox_fd;
}

TEST_F(MboxSyncRewrite, TooLargeHeaderReportsItsShortfall)
{
	std::string text = mbox_test_message("X-IMAPbase: 1234 0000000002\nX-UID: 1\n") + "\n" +
		mbox_test_message("X-UID: 2 \n") + "\n" + mbox_test_message("X-UID: 3\n");
	open_file(text);
	unsigned int work = keyword("work"), home = keyword("home");
	std::vector<struct mbox_sync_mail_context *> mails = parse_all(text);
	struct mbox_sync_mail_context *ctx = mails[1];

	set_keywords(ctx, { work, home });
	ctx->mail.flags = MAIL_RECENT;
	mbox_sync_update_header(ctx);
	size_t need = str_len(ctx->header) - (ctx->body_offset - ctx->hdr_offset);
	EXPECT_EQ(mbox_sync_try_rewrite(ctx, 0), 0);
	// the one byte of padding is used up first
	EXPECT_EQ(ctx->mail.space, -(off_t)(need - 1));
	EXPECT_EQ(file(), text);

	// with expunged space before it the header grows into it
	ctx = mails[2];
	set_keywords(ctx, { work });
	mbox_sync_update_header(ctx);
	size_t grow = str_len(ctx->header) - (ctx->body_offset - ctx->hdr_offset);
	sync_ctx.expunged_space = grow + 10;
	EXPECT_EQ(mbox_sync_try_rewrite(ctx, -(off_t)(grow + 10)), 1);
	EXPECT_EQ(sync_ctx.expunged_space, 10u);
	EXPECT_EQ(file().substr(ctx->hdr_offset - grow - 10, str_len(ctx->header)),
		  header_text(ctx));
}

TEST_F(MboxSyncRewrite, PaddingIsTakenInHeaderOrder)
{
	std::string text = mbox_test_message("X-IMAPbase: 1234 0000000002       \nX-UID: 1   \r\n"
				   "X-Keywords:      \n");
	open_file(text);
	struct mbox_sync_mail_context *ctx = parse(1, 0);
	std::string header = header_text(ctx);

	mbox_sync_headers_remove_space(ctx, 6);
	// X-UID's run (with its CR) goes whole, then the start of X-Keywords' run; the rest
	// of that run is the padding now
	EXPECT_EQ(header_text(ctx), replaced(replaced(header, "X-UID: 1   \r\n", "X-UID: 1\n"),
					     "X-Keywords:      \n", "X-Keywords:    \n"));
	EXPECT_EQ(ctx->mail.space, 3);
	EXPECT_EQ(header_text(ctx).substr(ctx->mail.offset - ctx->hdr_offset - 2, 6), ":    \n");
	EXPECT_EQ(ctx->header_last_change, (size_t)-1);

	mbox_sync_headers_remove_space(ctx, (size_t)-1);
	EXPECT_EQ(header_text(ctx), "X-IMAPbase: 1234 0000000002\nX-UID: 1\nX-Keywords: \n"
		  "Subject: s\n");
	EXPECT_EQ(ctx->mail.space, 0);
}

TEST_F(MboxSyncRewrite, PseudoMessagePaddingGoesToXImap)
{
	std::string text = MBOX_TEST_FROM "X-IMAP: 1234 0000000002\nStatus: RO\n\nSome text\n";
	open_file(text);
	struct mbox_sync_mail_context *ctx = parse(1, 0);
	ASSERT_TRUE(ctx->mail.pseudo);

	mbox_sync_headers_add_space(ctx, 4);
	EXPECT_EQ(value_at(ctx, MBOX_HDR_X_IMAPBASE), "1234 0000000002    ");
	EXPECT_EQ(ctx->mail.space, 4);
	EXPECT_EQ(ctx->header_first_change, (size_t)ctx->hdr_pos[MBOX_HDR_X_IMAPBASE] + 15);
}

TEST_F(MboxSyncRewrite, MoveCopiesOverlappingRangesBothWays)
{
	static const struct {
		uoff_t dest, source, size;
	} cases[] = {
		{ 100, 0, 150000 },	// forwards over itself, in many blocks
		{ 0, 100, 150000 },	// backwards over itself
		{ 200000, 10, 5000 },	// past the end: the file grows
		{ 50, 50, 10 },		// in place
		{ 10, 20, 0 },
	};
	std::string text = mbox_test_message("X-UID: 1\n", "");
	for (unsigned int i = 0; i < 160000; i++)
		text += (char)('a' + (i * 7 + i / 26) % 26);
	open_file(text);

	for (const auto &c : cases) {
		SCOPED_TRACE(c.dest);
		std::string expected = file();
		if (expected.size() < c.dest + c.size)
			expected.resize(c.dest + c.size, '\0');
		std::string source = expected.substr(c.source, c.size);
		expected.replace(c.dest, c.size, source);

		EXPECT_EQ(mbox_move(&sync_ctx, c.dest, c.source, c.size), 0);
		EXPECT_TRUE(file() == expected);
	}
	// the run's record of the file follows its own writes
	struct stat st;
	ASSERT_EQ(fstat(mbox->mbox_fd, &st), 0);
	EXPECT_EQ(sync_ctx.last_stat.st_size, st.st_size);
	EXPECT_FALSE(sync_ctx.errors);
}

TEST_F(MboxSyncRewrite, WriteFailuresAreReported)
{
	std::string text = mbox_test_message("X-IMAPbase: 1234 0000000002\nX-UID: 1   \nStatus: O\n");
	open_file(text);
	struct mbox_sync_mail_context *ctx = parse(1, 0);
	log_capture log;

	// a short copy: the source ends early
	EXPECT_EQ(mbox_move(&sync_ctx, 0, text.size() - 10, 100), -1);
	EXPECT_TRUE(sync_ctx.errors);
	EXPECT_THAT(log.errors, logged(
		"mbox_move(0, " + std::to_string(text.size() - 10) + ", 100) moved only 10 bytes "
		"in mbox file " + inbox_path()));

	int fd = open(inbox_path().c_str(), O_RDONLY);
	ASSERT_NE(fd, -1);
	sync_ctx.write_fd = fd;
	ctx->mail.flags = MAIL_SEEN;
	mbox_sync_update_header(ctx);
	EXPECT_EQ(mbox_sync_try_rewrite(ctx, 0), -1);
	EXPECT_THAT(log.errors, logged("pwrite_full() failed with mbox file " + inbox_path()));
	EXPECT_EQ(mbox_move(&sync_ctx, 10, 0, 20), -1);
	EXPECT_THAT(log.errors, logged("o_stream_send_istream() failed with mbox file " +
				       inbox_path()));
	sync_ctx.write_fd = mbox->mbox_fd;
	close(fd);
}

TEST_F(MboxSyncRewrite, RunOfThreeSharesTheExtraSpace)
{
	std::string text = mbox_test_message("X-IMAPbase: 1234 0000000003\nX-UID: 1\n", "body1\n") + "\n" +
		mbox_test_message("X-UID: 2\n", "body2\n") + "\n" + mbox_test_message("X-UID: 3\n", "body3\n");
	open_file(text);
	unsigned int work = keyword("work");
	std::vector<struct mbox_sync_mail_context *> mails = parse_all(text);
	off_t need = 0;

	// each needs room for its keyword: none fits
	ASSERT_NO_FATAL_FAILURE(give_keyword(mails, work, need));
	for (unsigned int i = 0; i < 3; i++)
		run_append(&mails[i]->mail, mails[i]);
	ASSERT_EQ(file(), text);

	// at the end of the file: it grows by what is needed and 150 bytes
	extend(need + 150);
	ASSERT_EQ(mbox_sync_rewrite(&sync_ctx, mails[2], text.size(), need + 150, 150, 1, 3), 0);
	EXPECT_FALSE(sync_ctx.errors);

	std::string now = file();
	EXPECT_EQ(now.size(), text.size() + need + 150);
	// the first message's uid-last can still be updated in place
	ASSERT_NE(sync_ctx.base_uid_last_offset, 0u);
	EXPECT_EQ(now.substr(sync_ctx.base_uid_last_offset - 17, 27),
		  "X-IMAPbase: 1234 0000000003");

	std::vector<uoff_t> offsets = from_offsets(now);
	ASSERT_EQ(offsets.size(), 3u);
	const struct mbox_sync_mail *run = array_idx(&sync_ctx.mails, 0);
	std::vector<struct mbox_sync_mail_context *> again = reparse();
	for (unsigned int i = 0; i < 3; i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(run[i].from_offset, offsets[i]);
		EXPECT_EQ(run[i].space, 50);
		EXPECT_EQ(now.substr(run[i].offset, 51), std::string(50, ' ') + "\n");
		EXPECT_EQ(again[i]->mail.space, 50);
		EXPECT_EQ(again[i]->mail.uid, i + 1);
		EXPECT_EQ(value_at(again[i], MBOX_HDR_X_KEYWORDS), "work" + std::string(50, ' '));
		EXPECT_EQ(value_at(again[i], MBOX_HDR_STATUS), "O");
		EXPECT_FALSE(again[i]->need_rewrite);
		EXPECT_EQ(now.substr(again[i]->body_offset, 6), "body" + std::to_string(i + 1) + "\n");
	}
	EXPECT_EQ(now.substr(now.size() - 6), "body3\n");
}

// A long run, small headers first and large ones after, with one body larger than what is
// read or written at a time: every message comes out whole with its share of padding,
// written a megabyte at a time and not a message at a time; a header another program
// changed anywhere in the run, the first, the last or one moved in between, stops the
// run before anything moves.
class MboxSyncLongRun : public MboxSyncRewrite {
protected:
	static constexpr unsigned int count = 700;
	static constexpr unsigned int large_body = 200;

	static std::string body(unsigned int i)
	{
		std::string text = "body" + std::to_string(i) + "\n";
		if (i == large_body) {
			for (unsigned int line = 0; line < 50000; line++)
				text += "line " + std::to_string(line) + " of a body of three megabytes..."
					"............................\n";
		}
		return text;
	}

	void SetUp() override
	{
		MboxSyncRewrite::SetUp();
		text = mbox_test_message("X-IMAPbase: 1234 0000000700\nX-UID: 1\n", body(1));
		for (unsigned int i = 2; i <= count; i++) {
			std::string headers = "X-UID: " + std::to_string(i) + "\n";
			if (i > 300)
				headers += "X-Long: " + std::string(6000, 'x') + "\n";
			text += "\n" + mbox_test_message(headers, body(i));
		}
		open_file(text);
		unsigned int work = keyword("work");
		mails = parse_all(text);
		ASSERT_EQ(mails.size(), count);
		ASSERT_NO_FATAL_FAILURE(give_keyword(mails, work, need));
	}
	// The run of every message; the header of message changed + 1 is then changed in
	// the file by another program.
	int rewrite(unsigned int changed)
	{
		for (unsigned int i = 0; i < count; i++)
			run_append(&mails[i]->mail, mails[i]);
		if (changed < count)
			change_byte(mails[changed]->hdr_offset);
		extend(need + 50 * count);
		return mbox_sync_rewrite(&sync_ctx, NULL, text.size(), need + 50 * count,
					 50 * count, 1, count);
	}

	std::string text;
	std::vector<struct mbox_sync_mail_context *> mails;
	off_t need = 0;
};

TEST_F(MboxSyncLongRun, IsMovedAMegabyteAtATime)
{
	ASSERT_GT(text.size(), 5u << 20);
	pwrite_watched_fd = sync_ctx.write_fd;
	pwrite_calls = 0;
	ASSERT_EQ(rewrite((unsigned int)-1), 0);
	pwrite_watched_fd = -1;
	EXPECT_FALSE(sync_ctx.errors);
	// a write per megabyte
	EXPECT_GE(pwrite_calls, text.size() >> 20);
	EXPECT_LE(pwrite_calls, (text.size() >> 20) + 6);

	std::string now = file();
	std::vector<struct mbox_sync_mail_context *> again = reparse();
	ASSERT_EQ(again.size(), count);
	const struct mbox_sync_mail *run = array_idx(&sync_ctx.mails, 0);
	for (unsigned int i = 0; i < count; i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(run[i].from_offset, from_offsets(now)[i]);
		EXPECT_EQ(again[i]->mail.uid, i + 1);
		EXPECT_EQ(again[i]->mail.space, 50);
		EXPECT_EQ(value_at(again[i], MBOX_HDR_X_KEYWORDS).substr(0, 5), "work ");
		EXPECT_FALSE(again[i]->need_rewrite);
		std::string expected = body(i + 1);
		EXPECT_TRUE(now.compare(again[i]->body_offset, expected.size(), expected) == 0);
	}
}

TEST_F(MboxSyncLongRun, ChangedHeaderAnywhereMovesNothing)
{
	for (unsigned int changed : { 0u, count / 2, count - 1 }) {
		SCOPED_TRACE(changed);
		std::string before = file();
		before[mails[changed]->hdr_offset] ^= 0x20;
		array_clear(&sync_ctx.mails);
		log_capture log;
		EXPECT_EQ(rewrite(changed), -1);
		EXPECT_THAT(log.errors, logged("seq=" + std::to_string(changed + 1) + " uid=" +
					       std::to_string(changed + 1) +
					       " header changed while rewriting"));
		std::string now = file();
		EXPECT_EQ(now.substr(0, before.size()), before);
		EXPECT_EQ(now.find_first_not_of('\0', before.size()), std::string::npos);
	}
}

TEST_F(MboxSyncRewrite, PaddingShareAboveOneKilobyteIsAllSpaces)
{
	std::string tabs(3000, '\t');
	std::string text = mbox_test_message("X-IMAPbase: 1234 0000000002\nX-UID: 1\n", "body1\n") + "\n" +
		mbox_test_message("X-UID: 2" + tabs + "\n", "body2\n");
	open_file(text);
	unsigned int work = keyword("work");
	std::vector<struct mbox_sync_mail_context *> mails = parse_all(text);
	ASSERT_EQ(mails[1]->mail.space, 3000);

	sync_ctx.dest_first_mail = true;
	set_keywords(mails[0], { work });
	mbox_sync_update_header(mails[0]);
	ASSERT_EQ(mbox_sync_try_rewrite(mails[0], 0), 0);
	off_t need = -mails[0]->mail.space;
	sync_ctx.dest_first_mail = false;
	run_append(&mails[0]->mail, mails[0]);
	run_append(&mails[1]->mail, mails[1]);

	// the second message's padding gives the room: nothing moves in from behind
	off_t extra = 3000 - need;
	ASSERT_EQ(mbox_sync_rewrite(&sync_ctx, mails[1], mails[1]->body_offset, 0, extra, 1, 2), 0);
	EXPECT_FALSE(sync_ctx.errors);

	std::string now = file();
	EXPECT_EQ(now.size(), text.size());
	EXPECT_THAT(now, ::testing::HasSubstr("X-UID: 2" + std::string(extra / 2, ' ') +
					      "\nSubject: s\n"));
	std::vector<struct mbox_sync_mail_context *> again = reparse();
	EXPECT_EQ(again[0]->mail.space, extra - extra / 2);
	EXPECT_EQ(again[1]->mail.space, extra / 2);
	EXPECT_EQ(value_at(again[0], MBOX_HDR_X_KEYWORDS), "work" + std::string(extra - extra / 2, ' '));
	EXPECT_EQ(now.substr(again[1]->body_offset), "body2\n");
	EXPECT_EQ(sync_ctx.base_uid_last_offset, now.find("0000000002"));
}

TEST_F(MboxSyncRewrite, LeadingExpungedSpaceMakesTheNextMessageFirst)
{
	std::string text = MBOX_TEST_FROM "X-UID: 1\n\nx\n\n" + mbox_test_message("X-UID: 2\n", "body2\n") + "\n" +
		mbox_test_message("X-UID: 3\n", "body3\n") + "\n" + mbox_test_message("X-UID: 4\n", "body4\n");
	std::vector<uoff_t> offsets = from_offsets(text);
	hdr.next_uid = 5;
	open_file(text);
	std::vector<unsigned int> keywords;
	for (const char *name : { "first-keyword", "second-keyword", "third-keyword", "fourth" })
		keywords.push_back(keyword(name));

	// the first message is expunged, with the line end after it
	struct mbox_sync_mail_context *ctx = parse(1, 0);
	uoff_t expunged = ctx->body_offset + ctx->mail.body_size + 1;
	ASSERT_EQ(expunged, offsets[1] + 1);

	// the second becomes the first: X-IMAPbase and its keywords need more than that
	ctx = parse(2, offsets[1], true);
	set_keywords(ctx, keywords);
	ctx->mail.flags = 0;
	mbox_sync_update_header(ctx);
	ctx->mail.from_offset++;
	sync_ctx.expunged_space = expunged;
	ASSERT_EQ(mbox_sync_try_rewrite(ctx, -(off_t)expunged), 0);
	ctx->mail.from_offset--;
	off_t need = -ctx->mail.space;
	ASSERT_GT(need, (off_t)expunged);

	// the freed space leads the run, then the messages up to the end of the file
	struct mbox_sync_mail leading = {};
	leading.expunged = true;
	leading.space = expunged;
	run_append(&leading);
	run_append(&ctx->mail, ctx);
	sync_ctx.expunged_space = 0;
	sync_ctx.dest_first_mail = false;
	for (uint32_t seq = 3; seq <= 4; seq++) {
		sync_ctx.prev_msg_uid = seq - 1;
		ctx = parse(seq, offsets[seq - 1]);
		run_append(&ctx->mail, ctx);
	}
	// the current message, not updated, gets its blank line back
	str_append_c(ctx->header, '\n');

	off_t move_diff = need - (off_t)expunged + 200;
	extend(move_diff);
	ASSERT_EQ(mbox_sync_rewrite(&sync_ctx, ctx, text.size(), move_diff, 200, 1, 4), 0);
	EXPECT_FALSE(sync_ctx.errors);
	EXPECT_EQ(sync_ctx.prev_msg_uid, 3u);

	std::string now = file();
	EXPECT_EQ(now.substr(0, strlen(MBOX_TEST_FROM)), MBOX_TEST_FROM);
	EXPECT_EQ(now.size(), text.size() + move_diff);
	const struct mbox_sync_mail *run = array_idx(&sync_ctx.mails, 0);
	std::vector<uoff_t> now_offsets = from_offsets(now);
	ASSERT_EQ(now_offsets.size(), 3u);
	for (unsigned int i = 0; i < 3; i++)
		EXPECT_EQ(run[i + 1].from_offset, now_offsets[i]);

	std::vector<struct mbox_sync_mail_context *> again = reparse();
	// the first message takes its own share and the expunged record's
	EXPECT_EQ(again[0]->mail.uid, 2u);
	EXPECT_TRUE(again[0]->seen_imapbase);
	EXPECT_FALSE(again[0]->need_rewrite);
	EXPECT_EQ(again[0]->mail.space, 100);
	EXPECT_EQ(array_count(&again[0]->mail.keywords), 4u);
	EXPECT_EQ(now.substr(again[0]->body_offset, 7), "body2\n\n");
	for (unsigned int i = 1; i < 3; i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(again[i]->mail.uid, i + 2);
		EXPECT_EQ(again[i]->mail.space, 50);
		EXPECT_EQ(value_at(again[i], MBOX_HDR_X_UID), std::to_string(i + 2) + std::string(50, ' '));
		EXPECT_EQ(now.substr(again[i]->body_offset, 6), "body" + std::to_string(i + 2) + "\n");
	}
	EXPECT_EQ(now.substr(sync_ctx.base_uid_last_offset, 10), "0000000004");
}

TEST_F(MboxSyncRewrite, ReparsedMessageKeepsTheUidItWasGiven)
{
	// the second message's X-UID is above the next UID: broken, it gets UID 2; when the
	// run is written its old X-UID is the next UID
	std::string text = mbox_test_message("X-IMAPbase: 1234 0000000001\nX-UID: 1\n") + "\n" +
		mbox_test_message("X-UID: 4\n") + "\n" +
		mbox_test_message("X-UID: 3" + std::string(200, ' ') + "\n");
	std::vector<uoff_t> offsets = from_offsets(text);
	open_file(text);
	unsigned int work = keyword("work");
	(void)parse(1, 0);
	sync_ctx.dest_first_mail = false;
	sync_ctx.prev_msg_uid = 1;
	struct mbox_sync_mail_context *ctx = parse(2, offsets[1], true);
	ASSERT_TRUE(ctx->mail.uid_broken);
	ctx->mail.uid = sync_ctx.next_uid++;
	set_keywords(ctx, { work });
	mbox_sync_update_header(ctx);
	ASSERT_EQ(mbox_sync_try_rewrite(ctx, 0), 0);
	off_t need = -ctx->mail.space;
	run_append(&ctx->mail, ctx);

	sync_ctx.prev_msg_uid = 2;
	ctx = parse(3, offsets[2], true);
	ASSERT_EQ(ctx->mail.uid, 3u);
	run_append(&ctx->mail, ctx);
	uint32_t next_uid = sync_ctx.next_uid;

	ASSERT_EQ(mbox_sync_rewrite(&sync_ctx, ctx, ctx->body_offset, 0, 200 - need, 2, 3), 0);
	EXPECT_FALSE(sync_ctx.errors);
	EXPECT_EQ(sync_ctx.next_uid, next_uid);
	std::vector<struct mbox_sync_mail_context *> again = reparse();
	EXPECT_EQ(again[1]->mail.uid, 2u);
	EXPECT_EQ(value_at(again[1], MBOX_HDR_X_KEYWORDS),
		  "work" + std::string(200 - need - (200 - need) / 2, ' '));
	EXPECT_EQ(again[2]->mail.uid, 3u);
	EXPECT_EQ(again[2]->mail.space, (200 - need) / 2);
}

// A header with none of the driver's headers is rebuilt from its bytes alone, without a
// parse; what comes out is what a parse gives, for each shape of header.
struct plain_header_case {
	const char *name;
	// the second message, after its From_ line
	const char *message;
	bool plain;
};

class MboxSyncPlainHeader : public MboxSyncRewrite,
			    public ::testing::WithParamInterface<plain_header_case> {
protected:
	// The file after a run of both messages, each given a keyword; parse_again forces
	// the parse for the second message's header.
	std::string rewritten(const std::string &text, bool parse_again, bool &plain)
	{
		// known before the scan, as the first message's X-IMAPbase will name it
		unsigned int work = keyword("work");
		write_file(inbox_path(), text);
		array_clear(&sync_ctx.mails);
		std::vector<struct mbox_sync_mail_context *> mails = reparse();
		EXPECT_EQ(mails.size(), 2u);
		if (mails.size() != 2)
			return "";
		// the loop gives a message without a valid X-UID the next UID
		if (mails[1]->mail.uid == 0)
			mails[1]->mail.uid = 2;
		off_t need = 0;
		give_keyword(mails, work, need);
		plain = mails[1]->mail.plain_header;
		for (unsigned int i = 0; i < 2; i++) {
			struct mbox_sync_mail record = mails[i]->mail;
			if (parse_again)
				record.plain_header = false;
			run_append(&record, mails[i]);
		}
		extend(need + 100);
		EXPECT_EQ(mbox_sync_rewrite(&sync_ctx, NULL, text.size(), need + 100, 100, 1, 2), 0);
		EXPECT_FALSE(sync_ctx.errors);
		return file();
	}
};

const plain_header_case plain_header_cases[] = {
	{ "LfBlankLine", "Subject: s\n\nbody\n", true },
	{ "CrLfBlankLine", "Subject: s\r\nTo: t\r\n\r\nbody\r\n", true },
	{ "FoldedValue", "Subject: s\n\tfolded\n  again\n\nbody\n", true },
	{ "LineWithoutColon", "Subject: s\nno colon here\n\nbody\n", true },
	{ "NoBlankLineAtTheEnd", "Subject: s\nTo: t", true },
	{ "HeaderEndingTheFileWithItsLf", "Subject: s\n", true },
	{ "XUid", "X-UID: 5\nSubject: s\n\nbody\n", false },
	{ "Status", "Subject: s\nStatus: RO\n\nbody\n", false },
	{ "ContentLength", "Content-Length: 5\n\nbody\n", false },
	{ "DroppedXImapbase", "X-IMAPbase: 1 2\nSubject: s\n\nbody\n", false },
};

TEST_P(MboxSyncPlainHeader, IsRebuiltAsAParseWould)
{
	const plain_header_case &c = GetParam();
	std::string text = mbox_test_message("X-IMAPbase: 1234 0000000002\nX-UID: 1\n") + "\n" +
		MBOX_TEST_FROM + c.message;
	open_file(text);
	bool plain = false, parsed_plain = false;
	std::string from_bytes = rewritten(text, false, plain);
	std::string parsed = rewritten(text, true, parsed_plain);
	EXPECT_EQ(plain, c.plain);
	EXPECT_EQ(from_bytes, parsed);
	EXPECT_NE(from_bytes, text);
	std::vector<struct mbox_sync_mail_context *> again = reparse();
	ASSERT_EQ(again.size(), 2u);
	EXPECT_EQ(again[1]->mail.uid, 2u);
	EXPECT_EQ(value_at(again[1], MBOX_HDR_X_KEYWORDS).substr(0, 5), "work ");
}

INSTANTIATE_TEST_SUITE_P(Table, MboxSyncPlainHeader, ::testing::ValuesIn(plain_header_cases),
			 [](const ::testing::TestParamInfo<plain_header_case> &info) {
				 return std::string(info.param.name);
			 });

// What the rewrite finds before it moves anything: a header another program changed
// since the scan (any record), or a need other than the scan recorded (the record moved
// first, the run's last).
struct changed_header_case {
	const char *name;
	// the header changed in the file, or the record's need
	bool file_changed;
	unsigned int idx;
	const char *critical;
};

class MboxSyncChangedHeader : public MboxSyncRewrite,
			      public ::testing::WithParamInterface<changed_header_case> {};

const changed_header_case changed_header_cases[] = {
	{ "FirstHeaderInTheFile", true, 0, ": seq=1 uid=1 header changed while rewriting" },
	{ "LastHeaderInTheFile", true, 1, ": seq=2 uid=2 header changed while rewriting" },
	{ "LastRecordsNeed", false, 1, ": seq=2 uid=2 uid_broken=0 originally needed " },
};

TEST_P(MboxSyncChangedHeader, IsCriticalAndMovesNothing)
{
	const changed_header_case &c = GetParam();
	std::string text = two_messages();
	std::vector<struct mbox_sync_mail_context *> mails;
	off_t need = 0;
	ASSERT_NO_FATAL_FAILURE(open_two_needing_room(text, mails, need));
	std::vector<struct mbox_sync_mail> records = { mails[0]->mail, mails[1]->mail };
	if (!c.file_changed)
		records[c.idx].space -= 3;
	for (unsigned int i = 0; i < 2; i++)
		ASSERT_NO_FATAL_FAILURE(run_append(&records[i], mails[i]));
	std::string now = text;
	if (c.file_changed) {
		ASSERT_NO_FATAL_FAILURE(change_byte(mails[c.idx]->hdr_offset));
		now[mails[c.idx]->hdr_offset] ^= 0x20;
	}

	log_capture log;
	EXPECT_EQ(mbox_sync_rewrite(&sync_ctx, NULL, text.size(), need + 3 + 100, 100, 1, 2), -1);
	EXPECT_TRUE(sync_ctx.errors);
	EXPECT_EQ(file(), now);
	std::string critical = "mbox " + inbox_path() + c.critical;
	if (!c.file_changed) {
		critical += std::to_string(-records[c.idx].space) + " bytes, now needs " +
			std::to_string(-records[c.idx].space - 3) + " bytes";
	}
	EXPECT_THAT(log.errors, logged(critical));
}

INSTANTIATE_TEST_SUITE_P(Table, MboxSyncChangedHeader, ::testing::ValuesIn(changed_header_cases),
			 [](const ::testing::TestParamInfo<changed_header_case> &info) {
				 return std::string(info.param.name);
			 });

// Who wrote the file while a run waited for room: another program ignoring the locks, or
// the run itself extending the file for the room, as the end-of-file work does.
struct other_writer_case {
	const char *name;
	bool other_program;
};

class MboxSyncOtherWriter : public MboxSyncRewrite,
			    public ::testing::WithParamInterface<other_writer_case> {};

const other_writer_case other_writer_cases[] = {
	{ "AnotherProgram", true },
	{ "OwnExtension", false },
};

TEST_P(MboxSyncOtherWriter, IsNamedBeforeTheCriticalErrorOnlyWhenItIsAnother)
{
	const other_writer_case &c = GetParam();
	std::string text = two_messages();
	std::vector<struct mbox_sync_mail_context *> mails;
	off_t need = 0;
	ASSERT_NO_FATAL_FAILURE(open_two_needing_room(text, mails, need));
	struct mbox_sync_mail record = mails[1]->mail;
	if (!c.other_program) {
		// the scan recorded another need than the header has now
		record.space -= 3;
	}
	ASSERT_NO_FATAL_FAILURE(run_append(&mails[0]->mail, mails[0]));
	ASSERT_NO_FATAL_FAILURE(run_append(&record, mails[1]));
	std::string now = text;
	if (c.other_program) {
		// a second X-UID in the last message
		now = replaced(text, "X-UID: 2\n", "X-UID: 2\nX-UID: 7\n");
		int fd = open(inbox_path().c_str(), O_WRONLY);
		ASSERT_NE(fd, -1);
		ASSERT_EQ(pwrite(fd, now.data(), now.size(), 0), (ssize_t)now.size());
		close(fd);
	} else {
		extend(100);
		mbox_sync_file_updated(&sync_ctx, true);
		now += std::string(100, '\0');
	}

	log_capture log;
	EXPECT_EQ(mbox_sync_rewrite(&sync_ctx, NULL, text.size(), need + 3 + 100, 100, 1, 2), -1);
	EXPECT_EQ(sync_ctx.ext_modified, c.other_program);
	const std::string modified = "mbox file " + inbox_path() +
		" was modified while we were syncing, check your locking settings";
	const std::string critical = "mbox " + inbox_path() + ": seq=2 uid=2 " +
		(c.other_program ? std::string("header changed while rewriting") :
		 "uid_broken=0 originally needed " + std::to_string(-record.space) +
		 " bytes, now needs ");
	ASSERT_EQ(log.errors.size(), c.other_program ? 2u : 1u)
		<< ::testing::PrintToString(log.errors);
	if (c.other_program) {
		EXPECT_EQ(log.errors[0], modified);
	}
	EXPECT_THAT(log.errors.back(), ::testing::HasSubstr(critical));
	// nothing was moved
	EXPECT_EQ(file(), now);
}

INSTANTIATE_TEST_SUITE_P(Table, MboxSyncOtherWriter, ::testing::ValuesIn(other_writer_cases),
			 [](const ::testing::TestParamInfo<other_writer_case> &info) {
				 return std::string(info.param.name);
			 });

} // namespace
