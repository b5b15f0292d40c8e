// Header lookups of index mails: values from a fresh parse and from the header cache,
// absent, folded, encoded and repeated fields, prefetching, header streams, cache records
// and damaged cached header text.
#include "lib.h"
#include "istream.h"
#include "index-mail-fixture.h"

#include <cstring>

namespace {

const std::string message =
	"Received: from one\n"
	"Subject: =?UTF-8?Q?caf=C3=A9?= and\n"
	"  more\n"
	"Received: from two\n"
	"X-Two:  two spaces\n"
	"From: a@example.com\n"
	"\n"
	"body\n";

// X-Absent has no line in the message, so prefetching this list also checks how an absent field is
// remembered.
const char *const wanted_names[] = { "Received", "Subject", "X-Two", "X-Absent", NULL };

// It uses the same field names with other values, so a lookup that wrongly reads the replaced
// message gives a visible mismatch instead of an empty result.
const char *const other_message = "Subject: other\nReceived: other\nX-Two: other\n\nbody\n";

// The list ends at a NULL pointer, so an absent field, whose list starts with NULL, becomes an
// empty vector. The strings are copied, so a result stays valid after later lookups.
std::vector<std::string> to_vector(const char *const *values)
{
	std::vector<std::string> v;

	for (; *values != NULL; values++)
		v.push_back(*values);
	return v;
}

std::string read_all(struct istream *input)
{
	std::string text;
	const unsigned char *data;
	size_t size;

	// A read can return no new bytes while some are still buffered, so the second condition lets
	// those be taken before the loop ends.
	while (i_stream_read(input) > 0 || i_stream_have_bytes_left(input)) {
		data = i_stream_get_data(input, &size);
		// Without this exit, a stream that claims to have bytes left but hands out none would keep
		// the loop running forever.
		if (size == 0)
			break;
		text.append((const char *)data, size);
		// Skipping marks the bytes as consumed. Otherwise the next round would append the same
		// data again.
		i_stream_skip(input, size);
	}
	return text;
}

} // namespace

class IndexMailHeadersTest : public IndexMailTest {
protected:
	// A name that is not registered in this mailbox's cache fails the expectation, but the invalid
	// index is still returned, so callers must use names that a lookup context or wanted list has
	// registered.
	unsigned int field_idx(const char *name)
	{
		struct index_mailbox *ibox = (struct index_mailbox *)box;
		unsigned int idx = mail_cache_register_lookup(ibox->cache,
							      t_strconcat("hdr.", name, NULL));
		EXPECT_NE(idx, (unsigned int)-1) << name;
		return idx;
	}
	// Each case goes through both the all-values and the first-value getter, which must agree. A
	// failed ASSERT leaves only this helper, and the calling test goes on.
	void expect_lookups(struct mail *mail, bool from_cache)
	{
		// Lower-case "received" must find the same values as "Received". The UTF-8 variant decodes
		// the encoded word but keeps the fold, so the line end and two blanks before "more"
		// remain.
		const struct {
			const char *field;
			bool utf8;
			std::vector<std::string> fresh, cached;
		} cases[] = {
			{ "Received", false, { "from one", "from two" }, { "from one", "from two" } },
			{ "received", false, { "from one", "from two" }, { "from one", "from two" } },
			{ "Subject", false, { "=?UTF-8?Q?caf=C3=A9?= and\n  more" },
			  { "=?UTF-8?Q?caf=C3=A9?= and\n  more" } },
			{ "Subject", true, { "caf\xc3\xa9 and\n  more" }, { "caf\xc3\xa9 and\n  more" } },
			// the cached text keeps all but the one blank after the colon
			{ "X-Two", false, { "two spaces" }, { " two spaces" } },
			{ "X-Absent", false, {}, {} },
			{ "X-Absent", true, {}, {} },
		};
		const char *const *values;

		for (const auto &c : cases) {
			SCOPED_TRACE(std::string(c.field) + (c.utf8 ? " in UTF-8" : ""));
			ASSERT_EQ(c.utf8 ? mail_get_headers_utf8(mail, c.field, &values) :
				  mail_get_headers(mail, c.field, &values), 0);
			// The getter for all values returns 0 for absent fields as well, so only the empty
			// list shows that nothing was found.
			EXPECT_EQ(to_vector(values), from_cache ? c.cached : c.fresh);

			const char *first;
			int ret = c.utf8 ? mail_get_first_header_utf8(mail, c.field, &first) :
				mail_get_first_header(mail, c.field, &first);
			const auto &expected = from_cache ? c.cached : c.fresh;
			// Unlike the getter for all values, this one tells the cases apart by its result: 1
			// with a value, 0 with a null pointer.
			EXPECT_EQ(ret, expected.empty() ? 0 : 1);
			if (expected.empty())
				EXPECT_EQ(first, nullptr);
			else
				EXPECT_EQ(std::string(first), expected[0]);
		}
	}
};

TEST_F(IndexMailHeadersTest, ValuesFreshAndFromTheCache)
{
	open_uncached(message);
	struct mail *mail = begin_mail();
	expect_lookups(mail, false);
	end_mail(&mail);
	close_mailbox();

	open_cached(message, NULL);
	mail = begin_mail((enum mail_fetch_field)0, wanted_names);
	// The mailbox has a cache now, but this mail still parses the message itself, so the values
	// must match the uncached run, with both blanks of X-Two dropped.
	expect_lookups(mail, false);
	end_mail(&mail);

	// the message that is there now must not show: every answer is cached
	replace_message(other_message);
	mail = begin_mail();
	expect_lookups(mail, true);
	// A null stream shows that the message was not even opened, which equal values alone would not
	// prove.
	EXPECT_EQ(imail(mail)->data.stream, nullptr);
	end_mail(&mail);
}

TEST_F(IndexMailHeadersTest, CacheRecordsHoldLineNumbersThenTheLines)
{
	open_cached(message, NULL);
	struct mail *mail = begin_mail((enum mail_fetch_field)0, wanted_names);
	const char *value;
	// One lookup is enough to cache all the wanted names, because they are collected in the same
	// parse. The records of Received and Subject checked below come from it too.
	ASSERT_EQ(mail_get_first_header(mail, "X-Two", &value), 1);
	end_mail(&mail);

	// A new mail is begun so that the records are read through a transaction started after the
	// first mail was ended.
	mail = begin_mail();
	struct index_transaction_context *t = (struct index_transaction_context *)trans;
	const struct {
		const char *name;
		std::vector<uint32_t> lines;
		const char *text;
	} cases[] = {
		{ "Received", { 1, 4 }, "Received: from one\nReceived: from two\n" },
		{ "Subject", { 2 }, "Subject: =?UTF-8?Q?caf=C3=A9?= and\n  more\n" },
		{ "X-Two", { 5 }, "X-Two:  two spaces\n" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string expected;
		// Line numbers are stored as raw 32-bit values in the byte order of the machine, so the
		// expected bytes are copied from memory, not spelled out.
		for (uint32_t line : c.lines)
			expected.append((const char *)&line, sizeof(line));
		// A zero number ends the list, which works because lines count from 1. For Received the
		// text therefore starts after 12 bytes: 1, 4 and 0.
		expected.append(4, '\0');
		expected += c.text;

		buffer_t *buf = buffer_create_dynamic(pool_datastack_create(), 64);
		ASSERT_EQ(mail_cache_lookup_field(t->cache_view, buf, 1, field_idx(c.name)), 1);
		EXPECT_EQ(std::string((const char *)buf->data, buf->used), expected);
	}
	// wanted but absent: an empty record
	buffer_t *buf = buffer_create_dynamic(pool_datastack_create(), 64);
	// The result 1 with no bytes means the absence itself is known, so a later lookup need not
	// open the message to find that out.
	EXPECT_EQ(mail_cache_lookup_field(t->cache_view, buf, 1, field_idx("X-Absent")), 1);
	EXPECT_EQ(buf->used, 0U);
	// never wanted: not cached at all
	EXPECT_EQ(mail_cache_register_lookup(((struct index_mailbox *)box)->cache, "hdr.From"),
		  (unsigned int)-1);
	end_mail(&mail);
}

TEST_F(IndexMailHeadersTest, PrefetchedHeadersAreCollectedInOneParse)
{
	open_uncached(message);
	struct mail *mail = begin_mail((enum mail_fetch_field)0, wanted_names);
	const char *const *values;

	ASSERT_EQ(mail_get_headers(mail, "Subject", &values), 0);
	// The tests compare this value before and after further lookups. It must stay the same, since
	// another parse of the header would change it.
	const uint8_t mark = imail(mail)->header_match_value;
	ASSERT_EQ(mail_get_headers(mail, "Received", &values), 0);
	EXPECT_EQ(to_vector(values).size(), 2U);
	ASSERT_EQ(mail_get_headers(mail, "X-Absent", &values), 0);
	EXPECT_EQ(values[0], nullptr);
	EXPECT_EQ(imail(mail)->header_match_value, mark);

	// a header nobody asked for comes from the table of that parse, without one of its own
	ASSERT_EQ(mail_get_headers(mail, "From", &values), 0);
	EXPECT_EQ(to_vector(values), std::vector<std::string>{ "a@example.com" });
	EXPECT_EQ(imail(mail)->header_match_value, mark);
	end_mail(&mail);
}

TEST_F(IndexMailHeadersTest, HeaderStreams)
{
	// The names are not in message order on purpose: the streams must follow the message, not this
	// list.
	const char *const names[] = { "Subject", "Received", NULL };

	open_cached(message, NULL);
	struct mail *mail = begin_mail();
	// The context does not belong to one mail. It serves both mails of this test and is released
	// once at the end.
	struct mailbox_header_lookup_ctx *ctx = mailbox_header_lookup_init(box, names);
	struct istream *input;

	// from the message: only the chosen fields, no end of header, no body
	ASSERT_EQ(mail_get_header_stream(mail, ctx, &input), 0);
	std::string text = read_all(input);
	EXPECT_EQ(text.find("X-Two"), std::string::npos) << text;
	EXPECT_EQ(text.find("body"), std::string::npos) << text;
	EXPECT_NE(text.find("Received: from one"), std::string::npos) << text;
	EXPECT_NE(text.find("Received: from two"), std::string::npos) << text;
	EXPECT_NE(text.find("  more"), std::string::npos) << text;
	end_mail(&mail);

	// reading it cached both fields: the next stream needs no message
	replace_message(other_message);
	mail = begin_mail();
	ASSERT_EQ(mail_get_header_stream(mail, ctx, &input), 0);
	// Each field has its own record, so the cached stream has to be put together by line number:
	// Received from 1, Subject from 2, Received from 4. Joining the records one after another
	// would place both Received lines together.
	EXPECT_EQ(read_all(input), "Received: from one\n"
		  "Subject: =?UTF-8?Q?caf=C3=A9?= and\n  more\n"
		  "Received: from two\n");
	EXPECT_EQ(imail(mail)->data.stream, nullptr);
	end_mail(&mail);
	mailbox_header_lookup_unref(&ctx);
}

TEST_F(IndexMailHeadersTest, LookupContextsSortTheirNames)
{
	// The mixed case matters: a plain byte comparison would put "X-b" before "subject" and "x-A"
	// last, while the expected order ignores case.
	const char *const names[] = { "subject", "From", "X-b", "x-A", NULL };

	open_uncached(message);
	struct mailbox_header_lookup_ctx *ctx = mailbox_header_lookup_init(box, names);
	EXPECT_EQ(to_vector(ctx->headers),
		  (std::vector<std::string>{ "From", "subject", "x-A", "X-b" }));
	const struct index_header_lookup_ctx *ictx = (const struct index_header_lookup_ctx *)ctx;
	EXPECT_EQ(ictx->count, 4U);
	// The index array runs parallel to the sorted names, so position i of both must describe the
	// same field. Sorting one without the other would pair names with the wrong records.
	for (unsigned int i = 0; i < ictx->count; i++)
		EXPECT_EQ(ictx->idx[i], field_idx(ictx->name[i]));
	// With a second reference held, the first release only clears the caller's pointer and the
	// context stays alive, so it can still be reached through ictx.
	mailbox_header_lookup_ref(ctx);
	mailbox_header_lookup_unref(&ctx);
	EXPECT_EQ(ctx, nullptr);
	// The pointer is restored from ictx because the release above set it to null. The release that
	// follows drops the last reference, and ictx must not be used after it.
	ctx = &((struct index_header_lookup_ctx *)ictx)->ctx;
	mailbox_header_lookup_unref(&ctx);
}

// Cached text is read only up to its end and only as it should be: otherwise the values
// come from the message.
TEST_F(IndexMailHeadersTest, DamagedCachedTextIsReadFromTheMessage)
{
	// Each text breaks one rule of a cached header line: it ends with a line end, has a colon, and
	// has that colon on the same line as the name.
	const struct {
		const char *name;
		std::string text;
	} cases[] = {
		{ "no line end", "Subject: broken" },
		{ "no colon", "Subject broken\n" },
		{ "a line end before the colon", "Subject\n: broken\n" },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		open_cached(message, NULL);
		struct mail *mail = begin_mail();
		struct index_transaction_context *t = (struct index_transaction_context *)trans;
		const char *const names[] = { "Subject", NULL };
		// Creating the context registers the Subject field in the cache and supplies the index
		// under which the damaged record is added.
		struct mailbox_header_lookup_ctx *ctx = mailbox_header_lookup_init(box, names);
		std::string record;
		const uint32_t line = 2, zero = 0;
		record.append((const char *)&line, 4);
		record.append((const char *)&zero, 4);
		record += c.text;
		mail_cache_add(t->cache_trans, 1, ((struct index_header_lookup_ctx *)ctx)->idx[0],
			       record.data(), record.size());
		mailbox_header_lookup_unref(&ctx);
		end_mail(&mail);

		mail = begin_mail();
		// The capture starts after the damaged record is written, so it counts just the errors of
		// the lookup.
		log_capture log;
		const char *value;
		ASSERT_EQ(mail_get_first_header(mail, "Subject", &value), 1);
		EXPECT_STREQ(value, "=?UTF-8?Q?caf=C3=A9?= and\n  more");
		// Damage is reported once per lookup and does not fail it: the caller still gets the value
		// parsed from the message.
		ASSERT_EQ(log.errors.size(), 1U);
		EXPECT_NE(log.errors[0].find("Broken header Subject for mail UID 1"),
			  std::string::npos) << log.errors[0];
		end_mail(&mail);
		close_mailbox();
	}
}

TEST_F(IndexMailHeadersTest, EnvelopeFromTheMessageAndFromCachedHeaderLines)
{
	// Most of these fields are absent from the message. They are wanted anyway so that their
	// absence is cached, or building the envelope would need the message again.
	const char *const envelope_names[] = {
		"Date", "Subject", "From", "Sender", "Reply-To", "To", "Cc", "Bcc",
		"In-Reply-To", "Message-ID", NULL
	};
	// Sender and Reply-To repeat the From address because the message has neither. Date, To, Cc,
	// Bcc, In-Reply-To and Message-ID are NIL. The fold in the subject becomes a single blank,
	// while the encoded word stays encoded.
	const char *const expected =
		"NIL \"=?UTF-8?Q?caf=C3=A9?= and more\" "
		"((NIL NIL \"a\" \"example.com\")) ((NIL NIL \"a\" \"example.com\")) "
		"((NIL NIL \"a\" \"example.com\")) NIL NIL NIL NIL NIL";
	const char *value;

	open_uncached(message);
	struct mail *mail = begin_mail();
	ASSERT_EQ(mail_get_special(mail, MAIL_FETCH_IMAP_ENVELOPE, &value), 0);
	const std::string fresh = value;
	EXPECT_EQ(fresh, expected);
	end_mail(&mail);
	close_mailbox();

	// the header fields are cached, the envelope itself is not
	open_cached(message, NULL);
	mail = begin_mail((enum mail_fetch_field)0, envelope_names);
	// Asking for From alone runs the parse that caches every wanted field.
	ASSERT_EQ(mail_get_first_header(mail, "From", &value), 1);
	end_mail(&mail);

	replace_message(other_message);
	mail = begin_mail();
	ASSERT_EQ(mail_get_special(mail, MAIL_FETCH_IMAP_ENVELOPE, &value), 0);
	EXPECT_EQ(std::string(value), fresh);
	EXPECT_EQ(imail(mail)->data.stream, nullptr);
	end_mail(&mail);
}

TEST_F(IndexMailHeadersTest, ALineWithoutAColonIsNoField)
{
	const std::string text = "X-No-Colon\nSubject: s\n\nbody\n";
	const char *const names[] = { "X-No-Colon", "Subject", NULL };
	const char *const *values;

	open_cached(text, NULL);
	struct mail *mail = begin_mail((enum mail_fetch_field)0, names);
	ASSERT_EQ(mail_get_headers(mail, "X-No-Colon", &values), 0);
	EXPECT_EQ(values[0], nullptr);
	end_mail(&mail);

	replace_message(other_message);
	mail = begin_mail();
	// No error may be logged here: the line without a colon was cached as an absent field, not as
	// text that would later look damaged.
	log_capture log;
	ASSERT_EQ(mail_get_headers(mail, "X-No-Colon", &values), 0);
	EXPECT_EQ(values[0], nullptr);
	ASSERT_EQ(mail_get_headers(mail, "Subject", &values), 0);
	// The replacement message has "other" as its subject, so "s" shows that the cache answered.
	EXPECT_EQ(to_vector(values), std::vector<std::string>{ "s" });
	EXPECT_TRUE(log.errors.empty());
	end_mail(&mail);
}

// The first lookup the cache cannot answer parses the whole header once; every later
// lookup of the mail, of any field and in any order, answers from what that parse kept,
// as a parse for that field alone would: folded, repeated, absent and empty fields, names
// in any case, CR LF line ends, a header without a blank line or a final line end.
TEST_F(IndexMailHeadersTest, OneParseAnswersEveryLaterLookup)
{
	std::string many;
	// Names such as X-H1 and X-H10 share a beginning, so a lookup must match the whole name.
	// X-H300 is one past the last field and must be absent.
	for (unsigned int i = 0; i < 300; i++)
		many += "X-H" + std::to_string(i) + ": v" + std::to_string(i) + "\n";
	const struct {
		std::string text;
		// An empty field and an absent one differ: X-E gives a list with one empty string,
		// X-Absent an empty list. Body lines and lines without a colon are looked up by name too,
		// and must not be found.
		std::vector<std::pair<const char *, std::vector<std::string>>> lookups;
	} cases[] = {
		{ "Received: one\nSubject: a\n\tb\n c\nX-R: 1\nreceived:  two\nX-E:\n\nbody\n",
		  { { "Received", { "one", "two" } }, { "RECEIVED", { "one", "two" } },
		    { "Subject", { "a\n\tb\n c" } }, { "X-R", { "1" } }, { "x-r", { "1" } },
		    { "X-E", { "" } }, { "X-Absent", {} }, { "body", {} } } },
		{ "X-C: crlf\r\nX-D:\t v\r\n\r\nbody\r\n",
		  { { "X-C", { "crlf" } }, { "x-d", { "v" } }, { "X-Absent", {} } } },
		{ "No colon here\nX-A: a\nX-A-B: ab\n", { { "X-A", { "a" } }, { "X-A-B", { "ab" } },
						     { "No colon here", {} } } },
		{ "X-Last: no line end", { { "X-Last", { "no line end" } } } },
		{ "\nbody only\n", { { "Subject", {} }, { "body only", {} } } },
		{ many + "\nbody\n", { { "X-H0", { "v0" } }, { "x-h299", { "v299" } },
				       { "X-H150", { "v150" } }, { "X-H300", {} } } },
	};
	const char *const *values;

	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		open_uncached(c.text);
		// forwards and backwards, each order on a mail of its own
		for (bool backwards : { false, true }) {
			// The first lookup starts the parse, so reversing the order lets another field, often
			// an absent one, trigger it.
			SCOPED_TRACE(backwards ? "backwards" : "forwards");
			struct mail *mail = begin_mail();
			uint8_t parses = 0;
			for (size_t n = 0; n < c.lookups.size(); n++) {
				const auto &l = c.lookups[backwards ? c.lookups.size() - 1 - n : n];
				SCOPED_TRACE(l.first);
				ASSERT_EQ(mail_get_headers(mail, l.first, &values), 0);
				EXPECT_EQ(to_vector(values), l.second);
				// The value after the first lookup is the reference, and each later lookup of this
				// mail must leave it unchanged.
				if (n == 0)
					parses = imail(mail)->header_match_value;
				EXPECT_EQ(imail(mail)->header_match_value, parses);
			}
			end_mail(&mail);
		}
		close_mailbox();
	}
}

// What the table answers is cached as the parse would have cached it.
TEST_F(IndexMailHeadersTest, TableAnswersAreCachedLikeParsedOnes)
{
	open_cached(message, NULL);
	struct mail *mail = begin_mail();
	const char *const *values;
	// Only X-Two is asked for when the header is parsed, so Received and X-Absent below are
	// answered afterwards from what the parse kept.
	ASSERT_EQ(mail_get_headers(mail, "X-Two", &values), 0);
	const uint8_t parses = imail(mail)->header_match_value;
	ASSERT_EQ(mail_get_headers(mail, "Received", &values), 0);
	ASSERT_EQ(mail_get_headers(mail, "X-Absent", &values), 0);
	EXPECT_EQ(imail(mail)->header_match_value, parses);
	end_mail(&mail);

	mail = begin_mail();
	struct index_transaction_context *t = (struct index_transaction_context *)trans;
	std::string expected;
	for (uint32_t line : { 1, 4 })
		expected.append((const char *)&line, sizeof(line));
	expected.append(4, '\0');
	expected += "Received: from one\nReceived: from two\n";
	buffer_t *buf = buffer_create_dynamic(pool_datastack_create(), 64);
	EXPECT_EQ(mail_cache_lookup_field(t->cache_view, buf, 1, field_idx("Received")), 1);
	EXPECT_EQ(std::string((const char *)buf->data, buf->used), expected);
	// The lookup appends to the buffer, so the Received record has to be dropped before the
	// emptiness of the next one can be checked.
	buffer_set_used_size(buf, 0);
	EXPECT_EQ(mail_cache_lookup_field(t->cache_view, buf, 1, field_idx("X-Absent")), 1);
	EXPECT_EQ(buf->used, 0U);
	end_mail(&mail);

	// the message that is there now must not show: the answers are cached
	replace_message(other_message);
	mail = begin_mail();
	ASSERT_EQ(mail_get_headers(mail, "Received", &values), 0);
	EXPECT_EQ(to_vector(values), (std::vector<std::string>{ "from one", "from two" }));
	end_mail(&mail);
}
