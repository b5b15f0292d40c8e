// The mbox header MD5: which header values are digested, in which order, what is ignored,
// and contexts one after another.
#include "lib.h"
#include "istream.h"
#include "md5.h"
#include "message-header-parser.h"
#include "mbox-md5.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Parses the header text and hands each parsed line to ctx, but leaves ctx unfinished. A test can
// therefore keep one context open while it works on another, and must call finish() itself to get
// the sum.
void feed_header(struct mbox_md5_context *ctx, const std::string &header)
{
	struct istream *input = i_stream_create_from_data(header.data(), header.size());
	struct message_header_parser_ctx *parser =
		message_parse_header_init(input, NULL, (enum message_header_parser_flags)0);
	struct message_header_line *hdr;

	// Any result that is not positive ends the loop, so a header cut off without a blank line,
	// such as "Message-ID: <only>", still has its line digested.
	while (message_parse_header_next(parser, &hdr) > 0)
		mbox_md5_continue(ctx, hdr);
	message_parse_header_deinit(&parser);
	i_stream_unref(&input);
}

std::string finish(struct mbox_md5_context *ctx)
{
	unsigned char result[MD5_RESULTLEN];

	mbox_md5_finish(ctx, result);
	// The length is passed because a binary digest may hold zero bytes, at which a string built
	// from the pointer alone would stop.
	return std::string((const char *)result, sizeof(result));
}

std::string digest_of_header(const std::string &header)
{
	struct mbox_md5_context *ctx = mbox_md5_init();

	feed_header(ctx, header);
	return finish(ctx);
}

// The expected side of the comparisons: a plain MD5 over the literal bytes, computed without the
// mbox code under test.
std::string md5_of(const std::string &data)
{
	unsigned char result[MD5_RESULTLEN];

	md5_get_digest(data.data(), data.size(), result);
	return std::string((const char *)result, sizeof(result));
}

// One table row. The digested values are joined with nothing between them: Date "d", Message-ID
// "<m>", Delivered-To "u", X-Delivery-ID "i" and Received "r" give "d<m>uir".
struct md5_case {
	const char *name;
	const char *header;
	// the value bytes that must be digested, in order
	const char *digested;
};

// In a folded value the line ends drop out but the leading white space of each continuation stays:
// "from a", "\tby b" and "  id 1" become "from a\tby b  id 1".
const md5_case md5_cases[] = {
	{ "empty header", "\n", "" },
	{ "other headers ignored",
	  "Subject: hello\nFrom: a@b\nTo: c@d\nStatus: RO\nX-UID: 5\n\n", "" },
	{ "date and message-id before any received",
	  "Date: Mon, 1 Jan 2024 00:00:00 +0000\nSubject: s\nMessage-ID: <id@x>\n\n",
	  "Mon, 1 Jan 2024 00:00:00 +0000<id@x>" },
	{ "date and message-id after received ignored",
	  "Received: from a by b\nDate: d1\nMessage-ID: <m1>\n\n", "from a by b" },
	{ "only the first received, continuation lines included",
	  "Received: from a\n\tby b\n  id 1\nReceived: from c\n\tby d\nX-Other: y\n\n",
	  "from a\tby b  id 1" },
	{ "received continuation ends at the next field",
	  "Received: r1\nSubject: s\n\tfolded subject\nReceived: r2\n\n", "r1" },
	{ "delivered-to and x-delivery-id always",
	  "Received: r1\nDelivered-To: u@x\nX-Delivery-ID: abc\nDelivered-To: v@x\n\n",
	  "r1u@xabcv@x" },
	{ "names compared without case",
	  "DATE: d\nmessage-id: <m>\nDELIVERED-TO: u\nx-delivery-id: i\nreceived: r\n\n",
	  "d<m>uir" },
	{ "order of appearance",
	  "X-Delivery-ID: 1\nDate: 2\nDelivered-To: 3\n\n", "123" },
	{ "similar names are other headers",
	  "Dates: x\nReceived-SPF: pass\nX-Delivery-IDs: z\nDelivered-To-X: q\n\n", "" },
	{ "no blank line at the end",
	  "Message-ID: <only>", "<only>" },
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// md5_case.
void PrintTo(const md5_case &c, std::ostream *os)
{
	*os << c.name;
}

class MboxMd5Table : public ::testing::TestWithParam<md5_case> {};

TEST_P(MboxMd5Table, DigestsTheIdentifyingValues)
{
	const md5_case &c = GetParam();

	EXPECT_EQ(digest_of_header(c.header), md5_of(c.digested)) << c.header;
}

INSTANTIATE_TEST_SUITE_P(Headers, MboxMd5Table, ::testing::ValuesIn(md5_cases),
			 [](const ::testing::TestParamInfo<md5_case> &info) {
				 // GoogleTest accepts only letters, digits and underscores here and needs unique
				 // names, so two rows must not differ in punctuation alone: "empty header" becomes
				 // "empty_header".
				 std::string name = info.param.name;
				 for (char &ch : name) {
					 if (!isalnum((unsigned char)ch))
						 ch = '_';
				 }
				 return name;
			 });

TEST(MboxMd5, DriverHeadersDoNotChangeTheSum)
{
	const std::string plain =
		"Received: from x\nDate: d\nMessage-ID: <m>\nSubject: s\n\n";
	const std::string with_driver_headers =
		"X-IMAPbase: 1 2\nStatus: O\nReceived: from x\nX-UID: 7\n"
		"Date: d\nMessage-ID: <m>\nX-Keywords: a\nSubject: s\nContent-Length: 5\n\n";

	EXPECT_EQ(digest_of_header(plain), digest_of_header(with_driver_headers));
	// Subject is not digested, so the changed Received value alone makes these sums differ.
	EXPECT_NE(digest_of_header(plain),
		  digest_of_header("Received: from y\nDate: d\nMessage-ID: <m>\n\n"));
}

// Contexts alive side by side, and the ones after them, keep their own state.
TEST(MboxMd5, ContextsInTurnKeepTheirOwnState)
{
	// The Date after Received must be ignored, which leaves just "r" for ctx1.
	const std::string received = "Received: r\nDate: late\n\n";
	const std::string date = "Date: d\n\n";
	struct mbox_md5_context *ctx1 = mbox_md5_init();

	feed_header(ctx1, received);
	// the first one has seen a Received header; this one has not
	EXPECT_EQ(digest_of_header(date), md5_of("d"));
	EXPECT_EQ(finish(ctx1), md5_of("r"));
	// If the Received state of ctx1 leaked into a later context, Date would be skipped and the sum
	// would be that of no data.
	for (int round = 0; round < 2; round++)
		EXPECT_EQ(digest_of_header(date), md5_of("d")) << round;
}

TEST(MboxMd5, CrlfLineEndsDigestTheSameValues)
{
	EXPECT_EQ(digest_of_header("Received: a\r\n\tb\r\nDelivered-To: u\r\n\r\n"),
		  digest_of_header("Received: a\n\tb\nDelivered-To: u\n\n"));
}

} // namespace
