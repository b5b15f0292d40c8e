// Tests of the message decoder: decoded bodies, undecodable data, decoded and folded headers,
// and the move from one part to the next.
#include "lib.h"
#include "message-parser.h"
#include "message-decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

#define REPL "\xEF\xBF\xBD"

typedef std::vector<std::pair<std::string, std::string>> header_list;

// Feeds one part to the decoder as the MIME parser would: its header lines,
// the end of its header, then its body in blocks of the given sizes (the last
// block takes the rest). Returns the decoded header lines as "name: value\n"
// followed by the decoded body.
std::string feed_part(struct message_decoder_context *ctx, struct message_part *part,
		      const header_list &headers, const std::string &body,
		      const std::vector<size_t> &blocks = {})
{
	struct message_block input, output;
	std::string result;

	for (const auto &h : headers) {
		struct message_header_line hdr;

		memset(&hdr, 0, sizeof(hdr));
		hdr.name = h.first.c_str();
		hdr.name_len = h.first.size();
		hdr.value = hdr.full_value = (const unsigned char *)h.second.data();
		hdr.value_len = hdr.full_value_len = h.second.size();
		input = { part, &hdr, NULL, 0 };
		if (message_decoder_decode_next_block(ctx, &input, &output)) {
			EXPECT_EQ(output.part, part);
			EXPECT_EQ(output.hdr->value_len, 0U);
			result += std::string(output.hdr->name, output.hdr->name_len) + ": " +
				std::string((const char *)output.hdr->full_value,
					    output.hdr->full_value_len) + "\n";
		}
	}
	input = { part, NULL, NULL, 0 };
	EXPECT_TRUE(message_decoder_decode_next_block(ctx, &input, &output));
	EXPECT_EQ(output.hdr, nullptr);
	EXPECT_EQ(output.size, 0U);

	size_t pos = 0;
	for (size_t i = 0; pos < body.size(); i++) {
		size_t size = i < blocks.size() ? I_MIN(blocks[i], body.size() - pos) :
			body.size() - pos;
		if (size == 0)
			continue;
		input = { part, NULL, (const unsigned char *)body.data() + pos, size };
		if (message_decoder_decode_next_block(ctx, &input, &output)) {
			EXPECT_EQ(output.part, part);
			EXPECT_EQ(output.hdr, nullptr);
			EXPECT_GT(output.size, 0U);
			result += std::string((const char *)output.data, output.size);
		}
		pos += size;
	}
	return result;
}

// Every way of cutting the body into blocks that matters: whole, in two at
// every position, in three around every position, and one byte at a time.
std::vector<std::vector<size_t>> block_splits(size_t size)
{
	std::vector<std::vector<size_t>> splits = { {}, std::vector<size_t>(size, 1) };

	for (size_t i = 1; i < size; i++) {
		splits.push_back({ i });
		splits.push_back({ i, 1 });
		splits.push_back({ i, 2 });
	}
	return splits;
}

TEST(message_decoder, bodies)
{
	const struct {
		const char *content_type;
		const char *encoding;
		bool dtcase;
		std::string body;
		std::string output;
	} cases[] = {
		{ NULL, "quoted-printable", false, "a=3Db_c=\r\nd", "a=b_cd" },
		{ NULL, "Quoted-Printable", false, "=41x=4a=\nz", "AxJz" },
		// an escape cut off by the body's end waits for data that never comes
		{ NULL, "quoted-printable", false, "a=zz=\r", "a=zz" },
		{ NULL, "base64", false, "SGVsbG8gd29y\r\nbGQ=\r\n", "Hello world" },
		{ NULL, " BASE64 (comment)", false, "SGVs\nbG8=", "Hello" },
		{ "text/plain; charset=iso-8859-1", "base64", false, "Q2Fm6Q==", "Caf\xc3\xa9" },
		{ "text/plain; charset=iso-8859-1", NULL, false, "Caf\xe9 cr\xe8me",
		  "Caf\xc3\xa9 cr\xc3\xa8me" },
		{ "text/plain; charset=\"ISO-8859-1\"", "8bit", true, "caf\xe9",
		  "CAF\xc3\x89" },
		{ "text/plain; charset*0=iso-8859; charset*1=-1", "7bit", false, "\xe9",
		  "\xc3\xa9" },
		{ "text/plain; charset=euc-jp", "binary", false, "\xa4\xa2\xa4\xa4",
		  "\xe3\x81\x82\xe3\x81\x84" },
		// UTF-8 characters cut by block ends stay whole
		{ "text/plain; charset=utf-8", NULL, false, "caf\xc3\xa9 \xe2\x82\xac!",
		  "caf\xc3\xa9 \xe2\x82\xac!" },
		{ NULL, "base64", false, "w6nDqQ==", "\xc3\xa9\xc3\xa9" },
		{ NULL, "quoted-printable", true, "caf=C3=A9", "CAF\xc3\x89" },
		{ NULL, NULL, true, "Hello", "HELLO" },
		// an invalid sequence becomes one replacement and the rest of
		// the body is still decoded
		{ "text/plain; charset=windows-1252", NULL, false, "a\x81" "bc\xe9\x81",
		  "a" REPL "bc\xc3\xa9" REPL },
		{ "text/plain; charset=windows-1252", "quoted-printable", false,
		  "a=81bc", "a" REPL "bc" },
		{ "text/plain; charset=utf-8", NULL, false, "a\xff" "bc", "a" REPL "bc" },
		{ "text/plain; charset=utf-8", NULL, true, "a\xc3" "bc", "A" REPL "BC" },
		// an unsupported charset is taken as far as it is UTF-8
		{ "text/plain; charset=x-unknown", NULL, false, "Hello\xff!", "Hello" REPL "!" },
		{ "text/plain; charset=\"\"", NULL, false, "caf\xc3\xa9", "caf\xc3\xa9" },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.body);
		header_list headers;
		if (c.content_type != NULL)
			headers.push_back({ "Content-Type", c.content_type });
		if (c.encoding != NULL)
			headers.push_back({ "Content-Transfer-Encoding", c.encoding });
		std::string header_text;
		for (const auto &h : headers) {
			std::string name = h.first, value = h.second;
			if (c.dtcase) {
				for (auto &ch : name)
					ch = toupper(ch);
				for (auto &ch : value)
					ch = toupper(ch);
			}
			header_text += name + ": " + value + "\n";
		}

		for (const auto &split : block_splits(c.body.size())) {
			struct message_decoder_context *ctx = message_decoder_init(c.dtcase);
			struct message_part part;

			memset(&part, 0, sizeof(part));
			std::string output = feed_part(ctx, &part, headers, c.body, split);
			ASSERT_EQ(output, header_text + c.output)
				<< "first blocks " << (split.empty() ? 0 : split[0]) << ","
				<< (split.size() > 1 ? split[1] : 0);
			message_decoder_deinit(&ctx);
		}
	}
}

// Bodies that are not decoded, in part or at all.
TEST(message_decoder, undecodable)
{
	const struct {
		const char *encoding;
		std::string body;
		std::string output;
	} cases[] = {
		{ "base64", "SGVs!!!!", "" },
		{ "base64", "QQ==garbage", "A" },
		{ "x-uuencode", "begin 644 x", "" },
		{ "", "plain", "" },
	};

	for (const auto &c : cases) {
		struct message_decoder_context *ctx = message_decoder_init(false);
		struct message_part part;

		memset(&part, 0, sizeof(part));
		EXPECT_EQ(feed_part(ctx, &part, { { "Content-Transfer-Encoding", c.encoding } },
				    c.body),
			  std::string("Content-Transfer-Encoding: ") + c.encoding + "\n" + c.output)
			<< c.body;
		message_decoder_deinit(&ctx);
	}
}

TEST(message_decoder, headers)
{
	const struct {
		bool dtcase;
		const char *name, *value;
		std::string output;
	} cases[] = {
		{ false, "Subject", "=?ISO-8859-1?Q?Caf=E9_au_lait?=", "Subject: Caf\xc3\xa9 au lait\n" },
		{ true, "Subject", "=?ISO-8859-1?Q?Caf=E9_au_lait?=",
		  "SUBJECT: CAF\xc3\x89 AU LAIT\n" },
		{ true, "x-\xc3\xa9t\xc3\xa9", "plain", "X-\xc3\x89T\xc3\x89: PLAIN\n" },
		{ false, "To", "", "To: \n" },
	};

	for (const auto &c : cases) {
		struct message_decoder_context *ctx = message_decoder_init(c.dtcase);
		struct message_part part;

		memset(&part, 0, sizeof(part));
		EXPECT_EQ(feed_part(ctx, &part, { { c.name, c.value } }, ""), c.output) << c.value;
		message_decoder_deinit(&ctx);
	}
}

// A folded line waits for the field's last line, which carries the joined value.
TEST(message_decoder, folded_header)
{
	struct message_decoder_context *ctx = message_decoder_init(false);
	struct message_header_line first, last;
	struct message_block input, output;
	struct message_part part;
	const char *joined = "text/plain; charset=iso-8859-1";

	memset(&part, 0, sizeof(part));
	memset(&first, 0, sizeof(first));
	first.name = "Content-Type";
	first.name_len = strlen(first.name);
	first.value = first.full_value = (const unsigned char *)"text/plain;";
	first.value_len = first.full_value_len = 11;
	first.continues = true;
	input = { &part, &first, NULL, 0 };
	EXPECT_FALSE(message_decoder_decode_next_block(ctx, &input, &output));
	EXPECT_TRUE(first.use_full_value);

	last = first;
	last.continues = false;
	last.continued = true;
	last.use_full_value = false;
	last.value = (const unsigned char *)" charset=iso-8859-1";
	last.value_len = strlen((const char *)last.value);
	last.full_value = (const unsigned char *)joined;
	last.full_value_len = strlen(joined);
	input = { &part, &last, NULL, 0 };
	ASSERT_TRUE(message_decoder_decode_next_block(ctx, &input, &output));
	EXPECT_EQ(std::string((const char *)output.hdr->full_value, output.hdr->full_value_len),
		  joined);

	// the charset came from the joined value
	input = { &part, NULL, NULL, 0 };
	EXPECT_TRUE(message_decoder_decode_next_block(ctx, &input, &output));
	input = { &part, NULL, (const unsigned char *)"\xe9", 1 };
	ASSERT_TRUE(message_decoder_decode_next_block(ctx, &input, &output));
	EXPECT_EQ(std::string((const char *)output.data, output.size), "\xc3\xa9");
	message_decoder_deinit(&ctx);
}

// Each part starts from plain UTF-8 without transfer encoding; a tail left
// by one part never reaches the next.
TEST(message_decoder, parts)
{
	struct message_decoder_context *ctx = message_decoder_init(false);
	struct message_part part1, part2, part3;

	memset(&part1, 0, sizeof(part1));
	memset(&part2, 0, sizeof(part2));
	memset(&part3, 0, sizeof(part3));
	EXPECT_EQ(feed_part(ctx, &part1, { { "Content-Type", "text/plain; charset=iso-8859-1" },
					    { "Content-Type", "text/plain; charset=koi8-r" },
					    { "Content-Transfer-Encoding", "base64" } },
			    "6ekx"),
		  "Content-Type: text/plain; charset=iso-8859-1\n"
		  "Content-Type: text/plain; charset=koi8-r\n"
		  "Content-Transfer-Encoding: base64\n"
		  "\xc3\xa9\xc3\xa9" "1");
	// only an incomplete group is left now
	struct message_block input = { &part1, NULL, (const unsigned char *)"SGV", 3 }, output;
	EXPECT_FALSE(message_decoder_decode_next_block(ctx, &input, &output));

	EXPECT_EQ(feed_part(ctx, &part2, {}, "b\xc3\xa9"), "b\xc3\xa9");
	// the same charset again, and reset by hand
	EXPECT_EQ(feed_part(ctx, &part3, { { "Content-Type", "text/plain; charset=ISO-8859-1" } },
			    "\xe9"),
		  "Content-Type: text/plain; charset=ISO-8859-1\n\xc3\xa9");
	message_decoder_decode_reset(ctx);
	input = { &part3, NULL, (const unsigned char *)"\xe9x", 2 };
	ASSERT_TRUE(message_decoder_decode_next_block(ctx, &input, &output));
	EXPECT_EQ(std::string((const char *)output.data, output.size), REPL "x");
	message_decoder_deinit(&ctx);
	EXPECT_EQ(ctx, nullptr);
}

}
