// Tests of BODY/BODYSTRUCTURE and ENVELOPE output: plain, multipart and message parts, edge cases,
// rebuilding BODY from a stored BODYSTRUCTURE, reading a stored envelope, and misuse.
#include "lib.h"
#include "str.h"
#include "istream.h"
#include "message-parser.h"
#include "imap-envelope.h"
#include "imap-bodystructure.h"
#include "imap-fixture.h"

#include <string>

namespace {

// A message parsed with the MIME parser, every part's header fed to the
// body structure collector and the root's header to the envelope collector.
class parsed_message {
public:
	// Parses the whole message at construction, so a test can read parts and envelope straight
	// away. The stream is created over the bytes of text_, a member, which keeps them in place for
	// the object's whole life.
	explicit parsed_message(const std::string &text,
				enum message_parser_flags flags = (enum message_parser_flags)0)
		: text_(text)
	{
		// One pool takes the part tree and the data both collectors gather, so a single unref in
		// the destructor releases everything.
		pool = pool_alloconly_create("parsed message", 4096);
		struct istream *input = i_stream_create_from_data(text_.data(), text_.size());
		struct message_parser_ctx *ctx =
			message_parser_init(pool, input, MESSAGE_HEADER_PARSER_FLAG_SKIP_INITIAL_LWSP,
					    flags);
		struct message_block block;

		// Zero and negative results both end the loop; whether the parse went well is judged by
		// the return value of message_parser_deinit() below.
		while (message_parser_parse_next_block(ctx, &block) > 0) {
			// Blocks that carry bytes are body data, which neither collector needs; sizes and line
			// counts are read from the part tree instead.
			if (block.size != 0)
				continue;
			// Called for the parts at every depth, which is how the envelope of an embedded
			// message/rfc822 part gets into the written structure without a collector of its own
			// here.
			imap_bodystructure_parse_header(pool, block.part, block.hdr);
			if (block.part->parent == NULL)
				imap_envelope_parse_header(pool, &envelope, block.hdr);
		}
		// Hands over the finished part tree, so parts is NULL until this point. It has to be
		// EXPECT rather than ASSERT, because a fatal gtest assertion returns from the function and
		// cannot be used in a constructor.
		EXPECT_EQ(message_parser_deinit(&ctx, &parts), 0);
		// Released only after the parser that reads from it is gone.
		i_stream_unref(&input);
	}
	// Invalidates parts, envelope and each message_part pointer a test took from them, so such
	// pointers must not outlive the object.
	~parsed_message() { pool_unref(&pool); }
	// A copy would hold the same pool pointer, and the two destructors would release one reference
	// twice.
	parsed_message(const parsed_message &) = delete;
	parsed_message &operator=(const parsed_message &) = delete;

	// Writes BODYSTRUCTURE when extended is true and the shorter BODY when it is false. The text
	// is built on the data stack and returned as a std::string, so it does not depend on the
	// current frame.
	std::string body(bool extended) const
	{
		string_t *str = t_str_new(256);
		imap_bodystructure_write(parts, str, extended);
		return str_c(str);
	}
	std::string envelope_text() const
	{
		// Envelope may be NULL here if no collector call has set it; the writer accepts that and
		// gives ten NILs, as EnvelopeFields checks.
		string_t *str = t_str_new(256);
		imap_envelope_write_part_data(envelope, str);
		return str_c(str);
	}
	// " V L" of a part: its body's virtual size and lines.
	static std::string sizes(const struct message_part *part, bool lines = true)
	{
		// Virtual size counts each line end as CR LF, so the body "body\n" gives " 6 1". Pass
		// lines = false for types without a line count, and for message/rfc822, whose count comes
		// after the nested structure rather than after the size.
		std::string ret = " " + std::to_string(part->body_size.virtual_size);
		if (lines)
			ret += " " + std::to_string(part->body_size.lines);
		return ret;
	}

	// Owns what parts and envelope point to.
	pool_t pool;
	struct message_part *parts = NULL;
	struct message_part_envelope_data *envelope = NULL;

private:
	std::string text_;
};

// The BODY derived from the stored BODYSTRUCTURE equals the one written.
void expect_body_from_bodystructure(const parsed_message &msg)
{
	string_t *dest = t_str_new(256);

	// The temporary string lives until the end of the full expression, so its c_str() stays valid
	// during the call. A failed ASSERT leaves just this helper, not the calling test.
	ASSERT_TRUE(imap_body_parse_from_bodystructure(msg.body(true).c_str(), dest));
	// Compares the two routes to BODY: cut down from the stored text, and written directly from
	// the part tree.
	EXPECT_EQ(std::string(str_c(dest)), msg.body(false));
}

class ImapBodystructureTest : public ImapTest {};

TEST_F(ImapBodystructureTest, PlainMessage)
{
	// 20 lines, 1234 bytes with CR LF line ends
	std::string body;
	// 19 lines of 61 bytes and one of 55 make 1214 bytes; counting a CR for each of the 20 bare
	// LFs gives the 1234 expected below.
	for (int i = 0; i < 19; i++)
		body += std::string(60, 'x') + "\n";
	body += std::string(54, 'y') + "\n";
	parsed_message msg("From: a@b\nSubject: hi\n\n" + body);

	EXPECT_EQ(msg.body(true),
		  "\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 1234 20 NIL NIL NIL NIL");
	EXPECT_EQ(msg.body(false),
		  "\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 1234 20");
	// Holds for a text/plain part in us-ascii with 7bit encoding and no further fields set; the
	// table of SinglePartHeaders shows what breaks it.
	EXPECT_TRUE(imap_bodystructure_is_plain_7bit(msg.parts));
	// only From: it stands for Sender and Reply-To too
	EXPECT_EQ(msg.envelope_text(),
		  "NIL \"hi\" ((NIL NIL \"a\" \"b\")) ((NIL NIL \"a\" \"b\")) "
		  "((NIL NIL \"a\" \"b\")) NIL NIL NIL NIL NIL");
	expect_body_from_bodystructure(msg);
}

TEST_F(ImapBodystructureTest, MultipartWithMessage)
{
	// The input mixes what the writers must normalise: runs of spaces in the description collapse
	// to one, the continued parameter name*0 and name*1 joins to "ab", and a To list puts a group
	// between single addresses. A group is written as an entry with its name and no host, its
	// members, and an entry of four NILs.
	parsed_message msg(
		"From: \"Joe Q.\" <joe@example.com>\r\n"
		"Sender: <s@example.com>\r\n"
		"Reply-To: r@example.com\r\n"
		"To: group: a@b.c, <d@e.f>;, x@y.z\r\n"
		"Cc: undisclosed-recipients:;\r\n"
		"Subject: =?utf-8?q?caf=C3=A9?=\r\n"
		"Date: Tue, 1 Jan 2008 12:00:00\r\n +0000\r\n"
		"Message-ID: <m1@example.com>\r\n"
		"MIME-Version: 1.0\r\n"
		"Content-Type: multipart/mixed;\r\n\tboundary=\"XX\"\r\n"
		"\r\n"
		"preamble\r\n"
		"--XX\r\n"
		"Content-Type: text/plain; charset=us-ascii\r\n"
		"Content-Transfer-Encoding: quoted-printable\r\n"
		"Content-ID: <id1>\r\n"
		"Content-Description: first   part\r\n"
		"Content-Disposition: inline; filename=\"a.txt\"\r\n"
		"Content-Language: en, de\r\n"
		"Content-Location: http://x/y\r\n"
		"Content-MD5: abc\r\n"
		"\r\n"
		"hello\r\n"
		"--XX\r\n"
		"Content-Type: message/rfc822\r\n"
		"\r\n"
		"From: inner@x.y\r\n"
		"Subject: inner\r\n"
		"In-Reply-To: <r@x>\r\n"
		"Content-Type: multipart/alternative; boundary=YY\r\n"
		"\r\n"
		"--YY\r\n"
		"Content-Type: text/plain\r\n"
		"\r\n"
		"alt1\r\n"
		"--YY\r\n"
		"Content-Type: text/html\r\n"
		"\r\n"
		"<b>alt2</b>\r\n"
		"--YY--\r\n"
		"--XX\r\n"
		"Content-Type: application/octet-stream; name*0=\"a\"; name*1=\"b\"\r\n"
		"\r\n"
		"xyz\r\n"
		"--XX--\r\n");

	// The root has three children: the text, the embedded message and the attachment. The embedded
	// message has a single child, the message inside it, which is itself a multipart with two
	// alternatives.
	const struct message_part *text = msg.parts->children;
	const struct message_part *rfc822 = text->next;
	const struct message_part *inner = rfc822->children;
	const struct message_part *alt1 = inner->children, *alt2 = alt1->next;
	const struct message_part *app = rfc822->next;
	// Stops the test if the closing boundary produced another part, since the expected texts below
	// name three.
	ASSERT_EQ(app->next, nullptr);

	// The ten fields come in the order date, subject, from, sender, reply-to, to, cc, bcc,
	// in-reply-to, message-id. The inner message has just a From address, which is repeated for
	// Sender and Reply-To.
	const std::string inner_envelope =
		"NIL \"inner\" ((NIL NIL \"inner\" \"x.y\")) ((NIL NIL \"inner\" \"x.y\")) "
		"((NIL NIL \"inner\" \"x.y\")) NIL NIL NIL \"<r@x>\" NIL";
	// For message/rfc822 the size is followed by the envelope, the nested structure and only then
	// the line count. The attachment has a size but no line count, as it is neither text nor a
	// message.
	EXPECT_EQ(msg.body(true),
		  "(\"text\" \"plain\" (\"charset\" \"us-ascii\") \"<id1>\" \"first part\" "
		  "\"quoted-printable\"" + parsed_message::sizes(text) +
		  " \"abc\" (\"inline\" (\"filename\" \"a.txt\")) (\"en\" \"de\") \"http://x/y\")"
		  "(\"message\" \"rfc822\" NIL NIL NIL \"7bit\"" +
		  parsed_message::sizes(rfc822, false) + " (" + inner_envelope + ") "
		  "((\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\"" +
		  parsed_message::sizes(alt1) + " NIL NIL NIL NIL)"
		  "(\"text\" \"html\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\"" +
		  parsed_message::sizes(alt2) + " NIL NIL NIL NIL) \"alternative\" "
		  "(\"boundary\" \"YY\") NIL NIL NIL) " +
		  std::to_string(rfc822->body_size.lines) + " NIL NIL NIL NIL)"
		  "(\"application\" \"octet-stream\" (\"name\" \"ab\") NIL NIL \"7bit\"" +
		  parsed_message::sizes(app, false) + " NIL NIL NIL NIL)"
		  " \"mixed\" (\"boundary\" \"XX\") NIL NIL NIL");
	// BODY ends each part after its size or line count, and a multipart after its subtype, so the
	// boundary parameters vanish along with the MD5, disposition, language and location fields.
	EXPECT_EQ(msg.body(false),
		  "(\"text\" \"plain\" (\"charset\" \"us-ascii\") \"<id1>\" \"first part\" "
		  "\"quoted-printable\"" + parsed_message::sizes(text) + ")"
		  "(\"message\" \"rfc822\" NIL NIL NIL \"7bit\"" +
		  parsed_message::sizes(rfc822, false) + " (" + inner_envelope + ") "
		  "((\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\"" +
		  parsed_message::sizes(alt1) + ")"
		  "(\"text\" \"html\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\"" +
		  parsed_message::sizes(alt2) + ") \"alternative\") " +
		  std::to_string(rfc822->body_size.lines) + ")"
		  "(\"application\" \"octet-stream\" (\"name\" \"ab\") NIL NIL \"7bit\"" +
		  parsed_message::sizes(app, false) + ") \"mixed\"");
	EXPECT_FALSE(imap_bodystructure_is_plain_7bit(msg.parts));

	// the subject is not decoded; a folded date is joined
	EXPECT_EQ(msg.envelope_text(),
		  "\"Tue, 1 Jan 2008 12:00:00 +0000\" \"=?utf-8?q?caf=C3=A9?=\" "
		  "((\"Joe Q.\" NIL \"joe\" \"example.com\")) "
		  "((NIL NIL \"s\" \"example.com\")) "
		  "((NIL NIL \"r\" \"example.com\")) "
		  "((NIL NIL \"group\" NIL)(NIL NIL \"a\" \"b.c\")(NIL NIL \"d\" \"e.f\")"
		  "(NIL NIL NIL NIL)(NIL NIL \"x\" \"y.z\")) "
		  "((NIL NIL \"undisclosed-recipients\" NIL)(NIL NIL NIL NIL)) "
		  "NIL NIL \"<m1@example.com>\"");
	// Here the extension data has to be dropped at each level, including inside the embedded
	// message, while its envelope is kept.
	expect_body_from_bodystructure(msg);
}

struct single_part_case {
	// A std::string because one row has NUL bytes inside field names. That row passes its length,
	// 18 + 30 + 17 = 65, since construction from a bare literal would stop at the first NUL.
	std::string header;
	enum message_parser_flags flags;
	// the BODYSTRUCTURE up to the size
	const char *fields;
	// after the size
	const char *rest;
	// Kept apart from the expected text because it does not follow from it: the empty header and
	// "Content-Type: ;;" write the same structure, yet just the former counts as plain.
	bool plain_7bit;
};

// With this flag the Content-* fields take effect only when the part also has a Mime-Version
// field; the last two rows of the table show both outcomes for text/html.
const enum message_parser_flags STRICT = MESSAGE_PARSER_FLAG_MIME_VERSION_STRICT;
const enum message_parser_flags NOT_STRICT = (enum message_parser_flags)0;

TEST_F(ImapBodystructureTest, SinglePartHeaders)
{
	// Header names match in any case while values are written as they came. A default charset is
	// added to text parts that name none, after the given parameters. A location with quotes in it
	// is written as a literal with its byte count: a "b" has 5 bytes, so {5}.
	static const single_part_case cases[] = {
		{ "", NOT_STRICT,
		  "\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\"",
		  " 1 NIL NIL NIL NIL", true },
		// case as written; no default charset beside a given one
		{ "Content-Type: TEXT/HTML; Charset=UTF-8\n", NOT_STRICT,
		  "\"TEXT\" \"HTML\" (\"Charset\" \"UTF-8\") NIL NIL \"7bit\"",
		  " 1 NIL NIL NIL NIL", false },
		{ "Content-Type: text/plain; format=flowed\n", NOT_STRICT,
		  "\"text\" \"plain\" (\"format\" \"flowed\" \"charset\" \"us-ascii\") NIL NIL \"7bit\"",
		  " 1 NIL NIL NIL NIL", false },
		{ "Content-Type: Text/Plain\nContent-Transfer-Encoding: 7BIT\n", NOT_STRICT,
		  "\"Text\" \"Plain\" (\"charset\" \"us-ascii\") NIL NIL \"7BIT\"",
		  " 1 NIL NIL NIL NIL", true },
		{ "Content-Type: text/plain; CHARSET=US-ASCII\n", NOT_STRICT,
		  "\"text\" \"plain\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7bit\"",
		  " 1 NIL NIL NIL NIL", true },
		{ "Content-Type: text/plain\nContent-Transfer-Encoding: 8bit\n", NOT_STRICT,
		  "\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"8bit\"",
		  " 1 NIL NIL NIL NIL", false },
		// the first of two fields wins
		{ "Content-Type: text/html\nContent-Type: image/gif\n", NOT_STRICT,
		  "\"text\" \"html\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\"",
		  " 1 NIL NIL NIL NIL", false },
		{ "Content-Type: image/gif\nContent-ID: <a>\nContent-ID: <b>\n", NOT_STRICT,
		  "\"image\" \"gif\" NIL \"<a>\" NIL \"7bit\"", " NIL NIL NIL NIL", false },
		// folded values are taken whole
		{ "Content-Type: text/plain;\n\tcharset=utf-8\nContent-Description: a\n  b\n",
		  NOT_STRICT,
		  "\"text\" \"plain\" (\"charset\" \"utf-8\") NIL \"a b\" \"7bit\"",
		  " 1 NIL NIL NIL NIL", false },
		// unparsable values give the defaults (an unusable Content-Type
		// leaves the part without the text flag)
		{ "Content-Type: ;;\n", NOT_STRICT,
		  "\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\"",
		  " 1 NIL NIL NIL NIL", false },
		// ... and no later one replaces it
		{ "Content-Type: text(/plain\nContent-Type: message/rfc822\n", NOT_STRICT,
		  "\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\"",
		  " 1 NIL NIL NIL NIL", false },
		// a NUL in a name makes it another field
		{ std::string("Mime-Version: 1.0\nContent-Type\0: message/rfc822\nContent-ID\0: <x>\n", 65),
		  NOT_STRICT,
		  "\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\"",
		  " 1 NIL NIL NIL NIL", true },
		{ "Content-Type: application\n", NOT_STRICT,
		  "\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\"",
		  " 1 NIL NIL NIL NIL", false },
		{ "Mime-Version: 1.0\nContent-Transfer-Encoding: ;\nContent-Language: ,,\n"
		  "Content-Disposition: ;x\n", NOT_STRICT,
		  "\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\"",
		  " 1 NIL NIL NIL NIL", true },
		{ "Mime-Version: 1.0\nContent-Disposition: attachment\nContent-Language: en-US\n",
		  NOT_STRICT,
		  "\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\"",
		  " 1 NIL (\"attachment\" NIL) (\"en-US\") NIL", false },
		{ "Mime-Version: 1.0\nContent-Location: a \"b\"\n", NOT_STRICT,
		  "\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\"",
		  " 1 NIL NIL NIL {5}\r\na \"b\"", false },
		// without a Mime-Version the Content-* fields do not count
		{ "Content-Type: text/html\nContent-ID: <x>\n", STRICT,
		  "\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\"",
		  " 1 NIL NIL NIL NIL", true },
		{ "Mime-Version: 1.0\nContent-Type: text/html\n", STRICT,
		  "\"text\" \"html\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\"",
		  " 1 NIL NIL NIL NIL", false },
	};
	for (const auto &c : cases) {
		// The added newline is the empty line that ends the header. The body is then "body\n", 5
		// bytes that count as 6 with a CR LF line end.
		parsed_message msg(c.header + "\nbody\n", c.flags);
		// The size is the same for each row, so it is put in here. The rest begins with the line
		// count 1 for text rows and directly with the NILs for image/gif.
		std::string expected = std::string(c.fields) + " 6" + c.rest;

		EXPECT_EQ(msg.body(true), expected) << c.header;
		EXPECT_EQ(imap_bodystructure_is_plain_7bit(msg.parts), c.plain_7bit) << c.header;
		// Run for each row, so unusual values, such as a literal in the extension data, also pass
		// through the conversion.
		expect_body_from_bodystructure(msg);
	}
}

TEST_F(ImapBodystructureTest, MultipartEdges)
{
	{
		// a multipart without parts gets a fixed empty text part
		parsed_message msg("Content-Type: multipart/mixed; boundary=x\n\nno parts\n");
		EXPECT_EQ(msg.body(true),
			  "(\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 0 0)"
			  " \"mixed\" (\"boundary\" \"x\") NIL NIL NIL");
		EXPECT_EQ(msg.body(false),
			  "(\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 0 0)"
			  " \"mixed\"");
		// The conversion must therefore accept a text part that ends right after its line count.
		expect_body_from_bodystructure(msg);
	}
	{
		// a digest's parts are messages by default
		parsed_message msg("Content-Type: multipart/digest; boundary=x\n\n--x\n\n"
				   "Subject: s\n\nb\n--x--\n");
		// The empty line directly after "--x" means the part has no header of its own, so its type
		// comes from the digest default. "Subject: s" already belongs to the message inside it.
		const struct message_part *part = msg.parts->children;
		// Without a From address there is nothing to repeat, so Sender and Reply-To stay NIL too.
		EXPECT_EQ(msg.body(false),
			  "(\"message\" \"rfc822\" NIL NIL NIL \"7bit\"" +
			  parsed_message::sizes(part, false) +
			  " (NIL \"s\" NIL NIL NIL NIL NIL NIL NIL NIL) "
			  "(\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\"" +
			  parsed_message::sizes(part->children) + ") " +
			  std::to_string(part->body_size.lines) + ") \"digest\"");
		expect_body_from_bodystructure(msg);
	}
}

TEST_F(ImapBodystructureTest, EnvelopeFields)
{
	// no header at all
	parsed_message empty("\nbody\n");
	// Ten NILs, one for each envelope field; a missing envelope passed as NULL below must look the
	// same.
	EXPECT_EQ(empty.envelope_text(), "NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL");
	string_t *str = t_str_new(64);
	imap_envelope_write_part_data(NULL, str);
	EXPECT_STREQ(str_c(str), "NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL");

	// the later of two fields wins; values are quoted with white space
	// folded, names as the address parser keeps them
	parsed_message msg("subject: first\nSUBJECT:   second  \tone\nIn-Reply-To: <a@b>\n"
			   "bcc: \"x\\\"y\" <x@y>\ncc:\nX-Other: z\n\nbody\n");
	// Unlike Content-Type, where the first field counts, the second Subject replaces the first.
	// The Bcc name keeps its backslash, and the four characters x\"y are written as a literal,
	// {4}, instead of a quoted string. An empty Cc gives NIL.
	EXPECT_EQ(msg.envelope_text(),
		  "NIL \"second one\" NIL NIL NIL NIL NIL "
		  "(({4}\r\nx\\\"y NIL \"x\" \"y\")) \"<a@b>\" NIL");

	enum imap_envelope_field field;
	// The header names must stand in the order of the enum, because its values serve as indexes
	// into imap_envelope_headers; a name added in the wrong place shows up here.
	for (unsigned int i = 0; i < IMAP_ENVELOPE_FIELDS; i++) {
		ASSERT_TRUE(imap_envelope_get_field(imap_envelope_headers[i], &field));
		EXPECT_EQ((unsigned int)field, i);
	}
	EXPECT_STREQ(imap_envelope_headers[IMAP_ENVELOPE_REPLY_TO], "Reply-To");
	EXPECT_STREQ(imap_envelope_headers[IMAP_ENVELOPE_MESSAGE_ID], "Message-ID");
	// Names match in any case but must match whole: "From " with a trailing space is refused
	// below.
	ASSERT_TRUE(imap_envelope_get_field("in-reply-TO", &field));
	EXPECT_EQ(field, IMAP_ENVELOPE_IN_REPLY_TO);
	EXPECT_FALSE(imap_envelope_get_field("References", &field));
	EXPECT_FALSE(imap_envelope_get_field("From ", &field));
}

struct conversion_case {
	// Also part of the expected log message, which quotes the rejected text in full.
	const char *bodystructure;
	// NULL: the conversion fails
	const char *body;
};

TEST_F(ImapBodystructureTest, BodyFromStoredBodystructure)
{
	// Rows with a body show what is kept: quoting, literals and letter case stay as stored, and
	// extension data goes at each level. In the message row the nested text part loses its four
	// NILs while the line count 7 after it stays. The NULL rows break one rule each, such as a
	// missing type, an empty parameter list, a quoted number or a multipart without a subtype.
	static const conversion_case cases[] = {
		{ "\"text\" \"plain\" NIL NIL NIL \"7bit\" 10 1 NIL NIL NIL NIL",
		  "\"text\" \"plain\" NIL NIL NIL \"7bit\" 10 1" },
		// the dropped extension data may even be cut short
		{ "\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1 \"x",
		  "\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1" },
		{ "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 10 1)(\"text\" \"html\" NIL NIL NIL "
		  "\"7bit\" 20 2) \"alternative\" (\"boundary\" \"x\") NIL NIL NIL",
		  "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 10 1)(\"text\" \"html\" NIL NIL NIL "
		  "\"7bit\" 20 2) \"alternative\"" },
		// strings keep their escapes, literals their form
		{ "\"TEXT\" \"plain\" (\"name\" \"a\\\"b\" \"x\" {2}\r\n\xc3\xa4) NIL NIL \"7bit\" 1 1",
		  "\"TEXT\" \"plain\" (\"name\" \"a\\\"b\" \"x\" {2}\r\n\xc3\xa4) NIL NIL \"7bit\" 1 1" },
		{ "\"application\" \"pdf\" (\"name\" \"x\") \"<id>\" \"desc\" \"base64\" 300 "
		  "\"md5\" (\"attachment\" NIL) NIL NIL",
		  "\"application\" \"pdf\" (\"name\" \"x\") \"<id>\" \"desc\" \"base64\" 300" },
		{ "\"message\" \"RFC822\" NIL NIL NIL \"7bit\" 100 (NIL {5}\r\nab\"cd "
		  "((NIL NIL \"a\" \"b\")(NIL NIL \"c\" \"d\")) NIL NIL NIL NIL NIL NIL NIL) "
		  "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 5 1 NIL NIL NIL NIL) 7 NIL NIL NIL NIL",
		  "\"message\" \"RFC822\" NIL NIL NIL \"7bit\" 100 (NIL {5}\r\nab\"cd "
		  "((NIL NIL \"a\" \"b\")(NIL NIL \"c\" \"d\")) NIL NIL NIL NIL NIL NIL NIL) "
		  "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 5 1) 7" },
		{ "", NULL },
		{ "\"text\"", NULL },
		{ "NIL \"plain\" NIL NIL NIL \"7bit\" 1 1", NULL },
		{ "\"text\" NIL NIL NIL NIL \"7bit\" 1 1", NULL },
		{ "\"text\" \"plain\" () NIL NIL \"7bit\" 1 1", NULL },
		{ "\"text\" \"plain\" (NIL) NIL NIL \"7bit\" 1 1", NULL },
		{ "\"text\" \"plain\" \"x\" NIL NIL \"7bit\" 1 1", NULL },
		{ "\"text\" \"plain\" NIL (x) NIL \"7bit\" 1 1", NULL },
		{ "\"text\" \"plain\" NIL NIL NIL \"7bit\" 1", NULL },
		{ "\"text\" \"plain\" NIL NIL NIL \"7bit\" \"1\" 1", NULL },
		{ "\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 NIL", NULL },
		{ "\"image\" \"gif\" NIL NIL NIL \"7bit\"", NULL },
		{ "() \"mixed\"", NULL },
		{ "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1)", NULL },
		{ "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1) NIL", NULL },
		{ "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 1) \"mixed\"", NULL },
		{ "\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 1 NIL "
		  "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1) 1", NULL },
		{ "\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 1 (NIL) () 1", NULL },
		{ "\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 1 (NIL)", NULL },
		{ "\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 1 (NIL) "
		  "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1)", NULL },
		// damage the parser notices
		{ "\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1 (", NULL },
		{ "\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1 )", NULL },
		{ "\"text\" \"plain\" {99}\r\nab", NULL },
		{ "\"text\" \"pl\x01" "ain\" NIL NIL NIL \"7bit\" 1 1 x\x01", NULL },
	};
	for (const auto &c : cases) {
		// Created anew for each row, so the counts below cover one conversion only and the handler
		// is removed before the next row starts.
		error_capture log;
		string_t *dest = t_str_new(128);
		// Text already in dest shows that success appends to it instead of replacing it.
		str_append(dest, "BODY ");

		bool ok = imap_body_parse_from_bodystructure(c.bodystructure, dest);
		EXPECT_EQ(ok, c.body != NULL) << c.bodystructure;
		if (c.body != NULL) {
			EXPECT_EQ(std::string(str_c(dest)), std::string("BODY ") + c.body);
			EXPECT_TRUE(log.errors.empty());
		} else {
			// A failed conversion must leave no partial output behind, even when the fault comes
			// late in the text, as with the stray bracket after a complete part.
			EXPECT_STREQ(str_c(dest), "BODY ") << c.bodystructure;
			// ASSERT because errors[0] is read next and would be out of range on an empty vector.
			ASSERT_EQ(log.errors.size(), 1U);
			EXPECT_EQ(log.errors[0], std::string("Error parsing IMAP bodystructure: ") +
				  c.bodystructure);
		}
	}
}

// Nesting far deeper than any message fails instead of exhausting the stack.
TEST_F(ImapBodystructureTest, DeeplyNestedStoredText)
{
	// The text is balanced and each level has its subtype, so nothing but its depth can make the
	// conversion fail.
	std::string deep;
	for (int i = 0; i < 100000; i++)
		deep += "(";
	deep += "\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1";
	for (int i = 0; i < 100000; i++)
		deep += ") \"mixed\"";

	error_capture log;
	string_t *dest = t_str_new(128);
	EXPECT_FALSE(imap_body_parse_from_bodystructure(deep.c_str(), dest));
	// Nothing may be left in dest, which the second half of the test uses again and compares as a
	// whole.
	EXPECT_EQ(str_len(dest), 0U);
	// Only the number of messages is checked: the stored text is about a million bytes, while
	// error_capture keeps at most 4095 characters of a message.
	EXPECT_EQ(log.errors.size(), 1U);

	// within the limit the nesting is kept
	std::string nested = "\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1";
	// 50 levels without extension data, so the derived BODY must equal the input exactly.
	for (int i = 0; i < 50; i++)
		nested = "(" + nested + ") \"mixed\"";
	EXPECT_TRUE(imap_body_parse_from_bodystructure(nested.c_str(), dest));
	EXPECT_EQ(std::string(str_c(dest)), nested);
}

// The meaning of result depends on ok: the expected value when reading succeeds, the complete log
// message when it fails.
struct envelope_read_case {
	const char *envelope;
	enum imap_envelope_field field;
	enum imap_envelope_result_type type;
	bool ok;
	// NULL for a NIL field, or the error logged
	const char *result;
};

const enum imap_envelope_result_type AS_STRING = IMAP_ENVELOPE_RESULT_TYPE_STRING;
const enum imap_envelope_result_type FIRST_MAILBOX = IMAP_ENVELOPE_RESULT_TYPE_FIRST_MAILBOX;

TEST_F(ImapBodystructureTest, ReadStoredEnvelope)
{
	// Covers the forms a field can take: a quoted string, a literal, NIL, an empty list, an
	// address with a route, and a group between single addresses.
	static const char *const envelope =
		"\"Tue, 1 Jan 2008 12:00:00 +0000\" {3}\r\na\"b "
		"((\"Joe Q.\" NIL \"joe\" \"example.com\")) NIL "
		"((NIL \"@r1,@r2\" \"r\" \"example.com\")) "
		"((NIL NIL \"group\" NIL)(NIL NIL \"a\" \"b.c\")(\"D\" NIL \"d\" \"e.f\")"
		"(NIL NIL NIL NIL)(NIL NIL \"x\" \"y.z\")) () NIL NIL \"<m1@example.com>\"";
	// NIL reads as NULL but an empty list as "". Field numbers in the messages count from 0, so
	// From is field 2. Text the parser cannot read gives "Error parsing", while well-formed text
	// of the wrong shape gives "Invalid field": a list for the date, an address with three
	// elements, a group end without a start, or a group opened inside another.
	static const envelope_read_case cases[] = {
		{ envelope, IMAP_ENVELOPE_DATE, AS_STRING, true, "Tue, 1 Jan 2008 12:00:00 +0000" },
		{ envelope, IMAP_ENVELOPE_SUBJECT, AS_STRING, true, "a\"b" },
		{ envelope, IMAP_ENVELOPE_FROM, AS_STRING, true, "Joe Q. <joe@example.com>" },
		{ envelope, IMAP_ENVELOPE_FROM, FIRST_MAILBOX, true, "joe" },
		{ envelope, IMAP_ENVELOPE_SENDER, AS_STRING, true, NULL },
		{ envelope, IMAP_ENVELOPE_SENDER, FIRST_MAILBOX, true, NULL },
		{ envelope, IMAP_ENVELOPE_REPLY_TO, AS_STRING, true, "<@r1,@r2:r@example.com>" },
		{ envelope, IMAP_ENVELOPE_TO, AS_STRING, true,
		  "group: a@b.c, D <d@e.f>;, x@y.z" },
		{ envelope, IMAP_ENVELOPE_CC, AS_STRING, true, "" },
		{ envelope, IMAP_ENVELOPE_CC, FIRST_MAILBOX, true, "" },
		{ envelope, IMAP_ENVELOPE_IN_REPLY_TO, AS_STRING, true, NULL },
		{ envelope, IMAP_ENVELOPE_MESSAGE_ID, AS_STRING, true, "<m1@example.com>" },
		// a short text leaves the rest NIL
		{ "\"d\"", IMAP_ENVELOPE_MESSAGE_ID, AS_STRING, true, NULL },
		{ "\"d\" \"s\" (", IMAP_ENVELOPE_FROM, AS_STRING, false,
		  "Error parsing IMAP envelope: \"d\" \"s\" (" },
		{ "\"d\" \"s\" \"not a list\"", IMAP_ENVELOPE_FROM, AS_STRING, false,
		  "Invalid field 2 in IMAP envelope: \"d\" \"s\" \"not a list\"" },
		{ "(x) \"s\"", IMAP_ENVELOPE_DATE, AS_STRING, false,
		  "Invalid field 0 in IMAP envelope: (x) \"s\"" },
		{ "NIL NIL ((NIL NIL \"a\"))", IMAP_ENVELOPE_FROM, AS_STRING, false,
		  "Invalid field 2 in IMAP envelope: NIL NIL ((NIL NIL \"a\"))" },
		{ "NIL NIL ((NIL NIL \"a\" (x)))", IMAP_ENVELOPE_FROM, FIRST_MAILBOX, false,
		  "Invalid field 2 in IMAP envelope: NIL NIL ((NIL NIL \"a\" (x)))" },
		{ "NIL NIL ((NIL NIL NIL NIL))", IMAP_ENVELOPE_FROM, AS_STRING, false,
		  "Invalid field 2 in IMAP envelope: NIL NIL ((NIL NIL NIL NIL))" },
		{ "NIL NIL ((NIL NIL \"g\" NIL)(NIL NIL \"h\" NIL))", IMAP_ENVELOPE_FROM,
		  AS_STRING, false,
		  "Invalid field 2 in IMAP envelope: NIL NIL ((NIL NIL \"g\" NIL)(NIL NIL \"h\" NIL))" },
		{ "NIL NIL ((NIL NIL NIL \"d\"))", IMAP_ENVELOPE_FROM, AS_STRING, false,
		  "Invalid field 2 in IMAP envelope: NIL NIL ((NIL NIL NIL \"d\"))" },
	};
	for (const auto &c : cases) {
		error_capture log;
		// A value no row expects, so rows with a NULL result prove that the call stored NULL
		// itself.
		const char *result = "unset";

		bool ok = imap_envelope_parse(c.envelope, c.field, c.type, &result);
		EXPECT_EQ(ok, c.ok) << c.envelope << " " << c.field;
		if (c.ok) {
			// EXPECT_STREQ accepts NULL and treats it as different from "", which keeps a NIL
			// field apart from an empty list.
			EXPECT_STREQ(result, c.result) << c.envelope << " " << c.field;
			EXPECT_TRUE(log.errors.empty());
		} else {
			ASSERT_EQ(log.errors.size(), 1U);
			EXPECT_EQ(log.errors[0], c.result);
		}
	}
}

TEST_F(ImapBodystructureTest, ProgrammingErrors)
{
	parsed_message msg("Content-Type: multipart/mixed; boundary=x\n\n--x\n\na\n--x\n\nb\n--x--\n");
	// Zeroed parts have no parent, so the first one looks like a root; linking a sibling to it
	// breaks the rule that a root stands alone.
	struct message_part root = {}, sibling = {};
	const char *result;

	root.next = &sibling;
	// A death test runs its statement in a child process, so the abort does not end the test
	// program. The asserted expression contains brackets and "||", which exact_re() escapes to
	// keep them from acting as regex operators.
	EXPECT_DEATH(imap_bodystructure_write(&root, t_str_new(64), true),
		     exact_re("assertion failed: (part->parent != NULL || part->next == NULL)"));
	// The check applies to a whole message, so a part that has a parent is refused even if its own
	// content is plain.
	EXPECT_DEATH(imap_bodystructure_is_plain_7bit(msg.parts->children),
		     exact_re("assertion failed: (part->parent == NULL)"));
	// A first mailbox exists only for address fields. Asking for one from the date aborts even
	// though the stored field is NIL, so the combination is a caller error and not a parse
	// failure.
	EXPECT_DEATH(imap_envelope_parse("NIL", IMAP_ENVELOPE_DATE, FIRST_MAILBOX, &result),
		     "assertion failed");
}

} // namespace
