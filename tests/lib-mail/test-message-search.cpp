// Tests of message body search: init errors, matches in whole messages and in known parts,
// read errors, and searching more decoded data.
#include "lib.h"
#include "buffer.h"
#include "base64.h"
#include "istream.h"
#include "message-parser.h"
#include "message-search.h"

#include "istream-onebyte-fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>

namespace {

// Runs keys against messages through three entry points: a whole stream, parser blocks fed one at
// a time, and blocks that are already decoded. Small builders assemble multipart messages, and the
// main table expects the same answer from the stream and block routes for each key. A search
// context is set up once per key and reused between searches, so leftovers of an earlier search
// would show as wrong results. Results are 1 for found, 0 for not found and -1 for failure, with
// the stream's errno telling a read error from a part tree that doesn't fit.
const enum message_search_flags NO_FLAGS = (enum message_search_flags)0;

// The buffer comes from default_pool, so it has to be freed here after its bytes are copied out.
std::string base64(const std::string &text)
{
	buffer_t *buf = buffer_create_dynamic(default_pool, 64);

	base64_encode(text.data(), text.size(), buf);
	std::string result((const char *)buf->data, buf->used);
	buffer_free(&buf);
	return result;
}

std::string multipart(const std::string &parts)
{
	return "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n" + parts + "--b--\r\n";
}

// A non-empty header must bring its own CR LF, because only the blank line is added here. With an
// empty header that blank line directly follows the boundary, giving a part without header fields.
std::string part(const std::string &header, const std::string &body)
{
	return "--b\r\n" + header + "\r\n" + body + "\r\n";
}

// Searches message from a memory stream with message_search_msg.
int search_msg(struct message_search_context *ctx, const std::string &message)
{
	struct istream *input = i_stream_create_from_data(message.data(), message.size());
	int ret = message_search_msg(ctx, input, NULL);

	// A search without a match must not leave an error on the stream either.
	EXPECT_EQ(input->stream_errno, 0);
	i_stream_unref(&input);
	return ret;
}

// Feeds the blocks of a one-byte-per-read stream through message_search_more.
int search_blocks(struct message_search_context *ctx, const std::string &message)
{
	pool_t pool = pool_alloconly_create("test parts", 1024);
	// Single-byte reads make keys, line ends and multibyte characters arrive in pieces, so a match
	// depends on state carried from one block to the next.
	struct istream *input = test_istream_onebyte_create(message);
	struct message_parser_ctx *parser =
		message_parser_init(pool, input, MESSAGE_HEADER_PARSER_FLAG_CLEAN_ONELINE,
				    (enum message_parser_flags)0);
	struct message_block block;
	struct message_part *parts;
	int ret = 0;

	// The block interface has no call that marks a new message, so the state of the previous
	// search is cleared by hand before the first block.
	message_search_reset(ctx);
	// Reading stops at the first match, so the parser may be closed in the middle of a message;
	// that must still count as success below.
	while (ret == 0 && message_parser_parse_next_block(parser, &block) > 0) {
		if (message_search_more(ctx, &block))
			ret = 1;
	}
	EXPECT_EQ(message_parser_deinit(&parser, &parts), 0);
	i_stream_unref(&input);
	pool_unref(&pool);
	return ret;
}

TEST(message_search, init)
{
	const struct {
		const char *key, *charset;
		int ret;
	} cases[] = {
		{ "abc", "UTF-8", 1 },
		{ "caf\xe9", "iso-8859-1", 1 },
		{ "", "us-ascii", 1 },
		{ "abc", "x-unknown-charset", 0 },
		{ "a\xff", "utf-8", -1 },
		{ "caf\xc3", "utf-8", -1 },
		{ "a\x81", "windows-1252", -1 },
		{ "\xa4", "euc-jp", -1 },
	};

	for (const auto &c : cases) {
		// Starting from NULL lets the check below tell whether init handed out a context, which it
		// should do for result 1 alone.
		struct message_search_context *ctx = NULL;

		EXPECT_EQ(message_search_init(c.key, c.charset, NO_FLAGS, &ctx), c.ret) << c.key;
		EXPECT_EQ(ctx != NULL, c.ret == 1);
		if (ctx != NULL) {
			message_search_deinit(&ctx);
			EXPECT_EQ(ctx, nullptr);
		}
	}
}

TEST(message_search, messages)
{
	const std::string simple = "Subject: hello world\r\nFrom: someone\r\n\r\nbody Text\r\n";
	// Each part tests one rule about which bodies are searched and how they are decoded. The last
	// two end in "nee" and begin with "dle", so "needle" would be found only if a match ran across
	// the part boundary.
	const std::string mixed = multipart(
		part("Content-Type: text/plain\r\n", "HeLLo there, caf\xc3\xa9 au lait") +
		part("Content-Type: image/png\r\n", "secret word") +
		part("Content-Type: application/octet-stream;\r\n\tname=x\r\n", "hidden word") +
		part("Content-Type: text/plain; charset=iso-8859-1\r\n"
		     "Content-Transfer-Encoding: base64\r\n", base64("cr\xe8me br\xfbl\xe9" "e")) +
		part("Content-Type: TEXT/html\r\nContent-Transfer-Encoding: quoted-printable\r\n",
		     "<p>soft=\r\nbreak =C3=A9t=C3=A9</p>") +
		part("Content-Type: message/rfc822\r\n",
		     "Subject: inner\r\n\r\nembedded message body") +
		part("Content-Type: garbage\r\n", "unparsable type text") +
		part("", "ends with nee") + part("", "dle")) + "epilogue\r\n";
	// The two encoded words use different charsets and sit on separate folded lines. The matching
	// key has a single space after "and", so it also covers the unfolding.
	const std::string encoded =
		"Subject: =?ISO-8859-1?Q?Caf=E9?= and\r\n =?utf-8?B?w6l0w6k=?=\r\n\r\n";
	// invalid sequences are replaced and the search goes on behind them
	const std::string invalid = multipart(
		part("Content-Type: text/plain; charset=windows-1252\r\n", "a\x81 needle") +
		part("Content-Type: text/plain; charset=utf-8\r\n", "\xff\xfe thread") +
		part("Content-Type: text/plain; charset=utf-8\r\n"
		     "Content-Transfer-Encoding: quoted-printable\r\n", "=FF=C3 pin"));

	const struct {
		const char *key, *charset;
		bool skip_headers;
		// A reference avoids copying the long messages into each row; the strings above outlive
		// the table.
		const std::string &message;
		int found;
	} cases[] = {
		{ "hello", "utf-8", false, simple, 1 },
		{ "hello", "utf-8", true, simple, 0 },
		{ "BODY text", "utf-8", true, simple, 1 },
		// header lines are name, middle, value and CR LF
		{ "world\r\nfrom: some", "utf-8", false, simple, 1 },
		{ "\r\n\r\nbody", "utf-8", false, simple, 1 },
		{ "", "utf-8", false, simple, 1 },
		{ "missing", "utf-8", false, simple, 0 },

		{ "hello", "utf-8", false, mixed, 1 },
		{ "CAF\xc3\x89 AU", "utf-8", true, mixed, 1 },
		{ "caf\xe9 au", "iso-8859-1", true, mixed, 1 },
		// bodies of other types are not looked at, their headers are
		{ "secret", "utf-8", false, mixed, 0 },
		{ "image/png", "utf-8", false, mixed, 1 },
		{ "image/png", "utf-8", true, mixed, 0 },
		{ "hidden", "utf-8", false, mixed, 0 },
		{ "name=x", "utf-8", false, mixed, 1 },
		{ "cr\xc3\xa8me br\xc3\xbbl\xc3\xa9" "e", "utf-8", true, mixed, 1 },
		{ "softbreak \xc3\xa9t\xc3\xa9", "utf-8", true, mixed, 1 },
		{ "embedded message", "utf-8", true, mixed, 1 },
		{ "subject: inner", "utf-8", false, mixed, 1 },
		{ "unparsable", "utf-8", true, mixed, 1 },
		// preamble, boundary lines and epilogue belong to the multipart
		{ "--b", "utf-8", false, mixed, 0 },
		{ "epilogue", "utf-8", false, mixed, 0 },
		// a key does not span two parts
		{ "needle", "utf-8", false, mixed, 0 },

		{ "caf\xc3\xa9 and \xc3\xa9t\xc3\xa9", "utf-8", false, encoded, 1 },
		{ "caf\xc3\xa9", "utf-8", true, encoded, 0 },

		{ "needle", "utf-8", true, invalid, 1 },
		{ "thread", "utf-8", true, invalid, 1 },
		{ "pin", "utf-8", true, invalid, 1 },
	};

	for (const auto &c : cases) {
		struct message_search_context *ctx;

		SCOPED_TRACE(c.key);
		ASSERT_EQ(message_search_init(c.key, c.charset,
					      c.skip_headers ? MESSAGE_SEARCH_FLAG_SKIP_HEADERS :
					      NO_FLAGS, &ctx), 1);
		EXPECT_EQ(search_msg(ctx, c.message), c.found);
		// The block search runs between two stream searches on one context, so the last call also
		// shows that a search which stopped early doesn't disturb the next one.
		EXPECT_EQ(search_blocks(ctx, c.message), c.found);
		// the context is reusable
		EXPECT_EQ(search_msg(ctx, c.message), c.found);
		message_search_deinit(&ctx);
	}
}

// A cached part tree is walked; one that does not fit the message fails
// without a stream error.
TEST(message_search, known_parts)
{
	const std::string message =
		multipart(part("", "first") + part("", "second")) + "epilogue\r\n";
	// The extra header line is 6 bytes long, so the offsets in a tree parsed from the original
	// message no longer fit this text.
	const std::string grown = "X: y\r\n" + message;
	pool_t pool = pool_alloconly_create("test parts", 1024);
	struct message_search_context *ctx;
	struct message_part *parts;
	struct istream *input;

	input = i_stream_create_from_data(message.data(), message.size());
	struct message_parser_ctx *parser =
		message_parser_init(pool, input, (enum message_header_parser_flags)0,
				    (enum message_parser_flags)0);
	// Parsing without a callback is enough, since just the part tree is wanted. It lives in the
	// pool, which therefore has to outlast the searches below.
	message_parser_parse_body(parser, NULL, NULL);
	ASSERT_EQ(message_parser_deinit(&parser, &parts), 0);
	i_stream_unref(&input);

	ASSERT_EQ(message_search_init("second", "utf-8", NO_FLAGS, &ctx), 1);
	input = i_stream_create_from_data(message.data(), message.size());
	EXPECT_EQ(message_search_msg(ctx, input, parts), 1);
	i_stream_unref(&input);
	message_search_deinit(&ctx);

	// parsing and walking agree that the multipart's own body is no text
	ASSERT_EQ(message_search_init("epilogue", "utf-8", NO_FLAGS, &ctx), 1);
	// NULL makes the search parse the message itself, while parts makes it walk the tree built
	// above.
	for (struct message_part *known : { (struct message_part *)NULL, parts }) {
		input = i_stream_create_from_data(message.data(), message.size());
		EXPECT_EQ(message_search_msg(ctx, input, known), 0);
		i_stream_unref(&input);
	}

	input = i_stream_create_from_data(grown.data(), grown.size());
	// The key is still "epilogue", which the searched text doesn't contain, so no early match can
	// hide the mismatch.
	EXPECT_EQ(message_search_msg(ctx, input, parts), -1);
	EXPECT_EQ(input->stream_errno, 0);
	i_stream_unref(&input);
	message_search_deinit(&ctx);
	pool_unref(&pool);
}

TEST(message_search, read_error)
{
	struct message_search_context *ctx;
	// A directory opens without trouble, but reading from it fails, which gives a real read error
	// without a special stream.
	int fd = open("/", O_RDONLY | O_DIRECTORY);

	ASSERT_NE(fd, -1);
	struct istream *input = i_stream_create_fd(fd, 0, true);
	ASSERT_EQ(message_search_init("x", "utf-8", NO_FLAGS, &ctx), 1);
	EXPECT_EQ(message_search_msg(ctx, input, NULL), -1);
	EXPECT_NE(input->stream_errno, 0);
	i_stream_unref(&input);
	message_search_deinit(&ctx);
}

// Decoded blocks are searched as they are: headers and bodies of any part,
// the key spanning the blocks of one part but not two parts.
TEST(message_search, more_decoded)
{
	struct message_search_context *ctx;
	// Both parts are zeroed and so have equal contents; the search can tell them apart by address
	// alone.
	struct message_part part1, part2;
	struct message_header_line hdr;

	memset(&part1, 0, sizeof(part1));
	memset(&part2, 0, sizeof(part2));
	memset(&hdr, 0, sizeof(hdr));
	hdr.name = "SUBJECT";
	hdr.name_len = 7;
	hdr.middle = (const unsigned char *)": ";
	hdr.middle_len = 2;
	hdr.full_value = (const unsigned char *)"AB";
	hdr.full_value_len = 2;
	// Without this flag a line end would follow "AB" and separate it from the "C" of the body.
	// With it the searched text runs "SUBJECT: ABCD" over three blocks, and "abcd" matches on the
	// last one.
	hdr.no_newline = true;

	ASSERT_EQ(message_search_init("abcd", "utf-8", NO_FLAGS, &ctx), 1);
	struct message_block block = { &part1, &hdr, NULL, 0 };
	EXPECT_FALSE(message_search_more_decoded(ctx, &block));
	block = { &part1, NULL, (const unsigned char *)"C", 1 };
	EXPECT_FALSE(message_search_more_decoded(ctx, &block));
	block = { &part1, NULL, (const unsigned char *)"D", 1 };
	EXPECT_TRUE(message_search_more_decoded(ctx, &block));

	// The same letters are now split as "ABC" and "D" over two parts, so the partial match has to
	// be dropped when the part changes.
	message_search_reset(ctx);
	block = { &part1, NULL, (const unsigned char *)"ABC", 3 };
	EXPECT_FALSE(message_search_more_decoded(ctx, &block));
	block = { &part2, NULL, (const unsigned char *)"D", 1 };
	EXPECT_FALSE(message_search_more_decoded(ctx, &block));
	message_search_deinit(&ctx);
}

}
