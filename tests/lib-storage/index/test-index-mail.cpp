// Index mail objects: every field of a message fresh and from the cache, sent dates,
// flags, special fields, and damaged cached values read from the message instead.
#include "lib.h"
#include "istream.h"
#include "str.h"
#include "message-parser.h"
#include "imap-bodystructure.h"
#include "index-mail-fixture.h"

#include <cstring>

namespace {

// The tests pass these names to open_cached to choose what is cached. A field left out could not
// answer once the message is replaced.
const char *const all_cache_fields =
	"flags date.sent date.received date.save size.virtual size.physical "
	"imap.body imap.bodystructure imap.envelope mime.parts";

const enum mail_fetch_field all_fetch_fields = MAIL_FETCH_MESSAGE_PARTS | MAIL_FETCH_DATE |
	MAIL_FETCH_RECEIVED_DATE | MAIL_FETCH_SAVE_DATE | MAIL_FETCH_PHYSICAL_SIZE |
	MAIL_FETCH_VIRTUAL_SIZE | MAIL_FETCH_NUL_STATE | MAIL_FETCH_IMAP_BODY |
	MAIL_FETCH_IMAP_BODYSTRUCTURE | MAIL_FETCH_IMAP_ENVELOPE;

// Written to replace a message once its fields are cached: nothing of it may show.
const char *const other_message =
	"Date: Mon, 2 Jan 2006 15:04:05 -0700\nSubject: other\n\nnot the cached message\n";

// The strings are copies, so a snapshot taken from one mail can be compared after that mail is
// ended. The comparison covers every member, also the received and save dates that have no fixed
// expected value.
struct fields {
	uoff_t physical_size, virtual_size;
	uoff_t hdr_physical, hdr_virtual, body_physical, body_virtual;
	unsigned int children;
	time_t date, received, saved;
	int tz;
	std::string body, bodystructure, envelope;

	bool operator==(const fields &) const = default;
};

// The test framework prints both snapshots with this when a comparison fails, so the differing
// field can be found.
std::ostream &operator<<(std::ostream &os, const fields &f)
{
	return os << "size " << f.physical_size << "/" << f.virtual_size << " hdr "
		  << f.hdr_physical << "/" << f.hdr_virtual << " body " << f.body_physical
		  << "/" << f.body_virtual << " children " << f.children
		  << " date " << f.date << " " << f.tz << " received " << f.received
		  << " saved " << f.saved << "\nBODY " << f.body << "\nBODYSTRUCTURE "
		  << f.bodystructure << "\nENVELOPE " << f.envelope;
}

// Sizes as stored and with CR LF line ends.
uoff_t virtual_length(const std::string &text)
{
	uoff_t size = text.size();

	for (size_t i = 0; i < text.size(); i++) {
		// Only a line end without a CR before it grows: "a\r\nb\n" is 5 bytes stored and 6
		// virtual. The check for position 0 keeps a leading line end from reading before the text.
		if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
			size++;
	}
	return size;
}

// BODY or BODYSTRUCTURE straight from the MIME parser and the IMAP writer.
std::string direct_bodystructure(const std::string &text, bool extended)
{
	// The parts are allocated from this pool, so it has to live until the result has been written
	// and copied.
	pool_t pool = pool_alloconly_create("test parts", 4096);
	struct istream *input = i_stream_create_from_data(text.data(), text.size());
	struct message_parser_ctx *parser =
		message_parser_init(pool, input, MESSAGE_HEADER_PARSER_FLAG_DROP_CR,
				    MESSAGE_PARSER_FLAG_SKIP_BODY_BLOCK);
	struct message_part *parts;
	struct message_block block;
	std::string result;

	while (message_parser_parse_next_block(parser, &block) > 0) {
		// Blocks of size 0 come from headers, the others carry body data. Header blocks fill in
		// the MIME details of their part, which the writer needs later.
		if (block.size == 0)
			imap_bodystructure_parse_header(pool, block.part, block.hdr);
	}
	// The part tree is handed over here, so writing the structure has to wait until the parser is
	// closed.
	EXPECT_EQ(message_parser_deinit(&parser, &parts), 0);
	// The temporary string is freed at the end of this frame, so its text is copied into the
	// result inside it.
	T_BEGIN {
		string_t *str = t_str_new(256);
		imap_bodystructure_write(parts, str, extended);
		result = str_c(str);
	} T_END;
	i_stream_unref(&input);
	pool_unref(&pool);
	return result;
}

} // namespace

class IndexMailFieldsTest : public IndexMailTest {
protected:
	// received, save date and physical size through the index layer alone: from memory
	// or the cache, as a driver asks before it looks at its files
	fields get_fields(struct mail *mail, bool layer_only)
	{
		fields f;
		const struct message_part *parts;
		const char *value;

		// After the message is replaced, the general getters could let the driver look at the new
		// file. The layer's own functions return only what is in memory or cached, which is what
		// the second pass has to prove.
		if (layer_only) {
			EXPECT_EQ(index_mail_get_physical_size(mail, &f.physical_size), 0);
			EXPECT_EQ(index_mail_get_received_date(mail, &f.received), 0);
			EXPECT_EQ(index_mail_get_save_date(mail, &f.saved), 0);
		} else {
			EXPECT_EQ(mail_get_physical_size(mail, &f.physical_size), 0);
			EXPECT_EQ(mail_get_received_date(mail, &f.received), 0);
			EXPECT_EQ(mail_get_save_date(mail, &f.saved), 0);
		}
		EXPECT_EQ(mail_get_virtual_size(mail, &f.virtual_size), 0);
		EXPECT_EQ(mail_get_date(mail, &f.date, &f.tz), 0);
		EXPECT_EQ(mail_get_parts(mail, &parts), 0);
		// The sizes are copied out at once because the parts belong to the mail, not to the
		// snapshot.
		f.hdr_physical = parts->header_size.physical_size;
		f.hdr_virtual = parts->header_size.virtual_size;
		f.body_physical = parts->body_size.physical_size;
		f.body_virtual = parts->body_size.virtual_size;
		f.children = 0;
		// Only direct children are counted, by following their sibling links. Parts nested deeper
		// would not add to the number.
		for (const struct message_part *p = parts->children; p != NULL; p = p->next)
			f.children++;
		EXPECT_EQ(mail_get_special(mail, MAIL_FETCH_IMAP_BODY, &value), 0);
		f.body = value;
		EXPECT_EQ(mail_get_special(mail, MAIL_FETCH_IMAP_BODYSTRUCTURE, &value), 0);
		f.bodystructure = value;
		EXPECT_EQ(mail_get_special(mail, MAIL_FETCH_IMAP_ENVELOPE, &value), 0);
		f.envelope = value;
		return f;
	}
};

TEST_F(IndexMailFieldsTest, EveryFieldFreshAndFromTheCache)
{
	// The header length includes the blank line. In the first case 10:00 at +0200 is 08:00 UTC,
	// and the zone is given in minutes, 120. Its body of 18 bytes and two lines counts as 20 bytes
	// because each line end becomes CR LF. A null body or envelope means there is no literal to
	// compare with.
	const struct {
		const char *name;
		std::string text;
		size_t hdr_len;
		unsigned int children;
		time_t date;
		int tz;
		const char *body, *envelope;
	} cases[] = {
		{ "plain 7-bit text",
		  "From: a@example.com\nTo: b@example.com\nSubject: plain\n"
		  "Date: Tue, 1 Jul 2025 10:00:00 +0200\nMessage-ID: <1@example.com>\n\n"
		  "line one\nline two\n", 119, 0, 1751356800, 120,
		  "\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 20 2",
		  "\"Tue, 1 Jul 2025 10:00:00 +0200\" \"plain\" "
		  "((NIL NIL \"a\" \"example.com\")) ((NIL NIL \"a\" \"example.com\")) "
		  "((NIL NIL \"a\" \"example.com\")) ((NIL NIL \"b\" \"example.com\")) "
		  "NIL NIL NIL \"<1@example.com>\"" },
		{ "multipart with CR LF and a bad date",
		  "From: a@example.com\r\nDate: bogus\r\nMIME-Version: 1.0\r\n"
		  "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
		  "--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n"
		  "--b\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n--b--\r\n",
		  100, 2, 0, 0, NULL, NULL },
		{ "header only, no Date", "Subject: x\n\n", 12, 0, 0, 0, NULL, NULL },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Both kinds of mailbox must give the same values, so caching cannot change what a first
		// reader sees.
		for (bool cached : { false, true }) {
			SCOPED_TRACE(cached ? "on-disk cache" : "in-memory index");
			if (cached)
				open_cached(c.text, all_cache_fields);
			else
				open_uncached(c.text);

			struct mail *mail = begin_mail(all_fetch_fields);
			fields f = get_fields(mail, false);
			EXPECT_EQ(f.physical_size, c.text.size());
			EXPECT_EQ(f.virtual_size, virtual_length(c.text));
			EXPECT_EQ(f.hdr_physical, c.hdr_len);
			// For the CR LF message the virtual and stored sizes are equal; for the others they
			// differ by one byte per line.
			EXPECT_EQ(f.hdr_virtual, virtual_length(c.text.substr(0, c.hdr_len)));
			EXPECT_EQ(f.body_physical, c.text.size() - c.hdr_len);
			EXPECT_EQ(f.children, c.children);
			// A bogus Date and a missing one both give time 0 and zone 0 without failing the
			// lookup.
			EXPECT_EQ(f.date, c.date);
			EXPECT_EQ(f.tz, c.tz);
			// Where no literal is given, the value is compared with one built from the parser and
			// writer directly, without any index mail.
			EXPECT_EQ(f.body, c.body != NULL ? c.body :
				  direct_bodystructure(c.text, false));
			EXPECT_EQ(f.bodystructure, direct_bodystructure(c.text, true));
			if (c.envelope != NULL) {
				EXPECT_EQ(f.envelope, c.envelope);
			}
			EXPECT_EQ(mail->has_nuls, false);
			// Two flags are needed because the state can be unknown: after a full parse one of
			// them must be set, here the one for no NUL bytes.
			EXPECT_EQ(mail->has_no_nuls, true);
			end_mail(&mail);

			if (cached) {
				// everything must now come from the cache
				replace_message(other_message);
				// No fields are requested this time, so nothing is prefetched and each getter has
				// to find its own cached value.
				mail = begin_mail();
				EXPECT_EQ(get_fields(mail, true), f);
				end_mail(&mail);
			}
			close_mailbox();
		}
	}
}

TEST_F(IndexMailFieldsTest, PlainTextCachesItsPartsAndFlagsNotItsBodystructure)
{
	const std::string text = "Subject: s\n\nbody line\n";

	// BODY is left out of the cached fields, yet it has to be available later from the parts.
	open_cached(text, "flags mime.parts imap.bodystructure");
	struct mail *mail = begin_mail(MAIL_FETCH_IMAP_BODYSTRUCTURE);
	const char *value;
	ASSERT_EQ(mail_get_special(mail, MAIL_FETCH_IMAP_BODYSTRUCTURE, &value), 0);
	const std::string bodystructure = value;
	end_mail(&mail);

	struct index_mailbox *ibox = (struct index_mailbox *)box;
	mail = begin_mail();
	struct index_transaction_context *t = (struct index_transaction_context *)trans;
	// The parts are stored while both structure strings are not: for a plain 7-bit text they can
	// be rebuilt from the parts and a flag, so a stored copy would add nothing.
	EXPECT_EQ(mail_cache_field_exists(t->cache_view, 1,
		ibox->cache_fields[MAIL_CACHE_MESSAGE_PARTS].idx), 1);
	EXPECT_EQ(mail_cache_field_exists(t->cache_view, 1,
		ibox->cache_fields[MAIL_CACHE_IMAP_BODYSTRUCTURE].idx), 0);
	EXPECT_EQ(mail_cache_field_exists(t->cache_view, 1,
		ibox->cache_fields[MAIL_CACHE_IMAP_BODY].idx), 0);
	// Only the mail is freed here. The transaction has to stay open because the next mail is
	// allocated in it.
	mail_free(&mail);

	// BODY and BODYSTRUCTURE are built from the cached parts alone
	replace_message(other_message);
	mail = mail_alloc(trans, MAIL_FETCH_IMAP_BODY, NULL);
	mail_set_seq(mail, 1);
	// The flag is already loaded once the sequence is set. It tells the getters below that the
	// parts are enough to build the text/plain answer.
	EXPECT_NE(imail(mail)->data.cache_flags & MAIL_CACHE_FLAG_TEXT_PLAIN_7BIT_ASCII, 0U);
	ASSERT_EQ(mail_get_special(mail, MAIL_FETCH_IMAP_BODY, &value), 0);
	// The body line has 10 stored bytes and one line end, which gives 11 virtual bytes and 1 line.
	EXPECT_STREQ(value,
		     "\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 11 1");
	ASSERT_EQ(mail_get_special(mail, MAIL_FETCH_IMAP_BODYSTRUCTURE, &value), 0);
	EXPECT_EQ(value, bodystructure);
	EXPECT_EQ(bodystructure, direct_bodystructure(text, true));
	end_mail(&mail);
}

TEST_F(IndexMailFieldsTest, AMissingDateIsZeroAndCachedWithoutADecision)
{
	open_cached("Subject: no date\n\n", NULL);
	struct mail *mail = begin_mail();
	// Starting from 1 shows that the getter really writes the zeros.
	time_t date = 1;
	int tz = 1;
	ASSERT_EQ(mail_get_date(mail, &date, &tz), 0);
	EXPECT_EQ(date, 0);
	EXPECT_EQ(tz, 0);
	end_mail(&mail);

	replace_message(other_message);
	mail = begin_mail();
	ASSERT_EQ(mail_get_date(mail, &date, &tz), 0);
	// The replacement has a valid Date, so a zero can only come from the cache: the missing date
	// was remembered as a value, not left unknown.
	EXPECT_EQ(date, 0);
	EXPECT_EQ(tz, 0);
	end_mail(&mail);
}

TEST_F(IndexMailFieldsTest, UnknownValuesOfTheLayerAreMarked)
{
	open_uncached("Subject: x\n\nbody\n");
	struct mail *mail = begin_mail();
	time_t t;
	uoff_t size;

	// nothing cached, so the driver has to find these itself
	EXPECT_EQ(index_mail_get_received_date(mail, &t), -1);
	EXPECT_EQ(t, (time_t)-1);
	EXPECT_EQ(index_mail_get_save_date(mail, &t), -1);
	EXPECT_EQ(index_mail_get_physical_size(mail, &size), -1);
	EXPECT_FALSE(index_mail_get_cached_virtual_size(imail(mail), &size));
	EXPECT_EQ(mail_get_virtual_size(mail, &size), 0);
	// The message has 17 stored bytes and three bare line ends, so 20. Once computed, the size is
	// kept in the mail, and the cached lookup that failed above succeeds below.
	EXPECT_EQ(size, 20U);
	EXPECT_TRUE(index_mail_get_cached_virtual_size(imail(mail), &size));
	end_mail(&mail);
}

TEST_F(IndexMailFieldsTest, FlagsKeywordsAndSpecialFields)
{
	open_uncached("Subject: x\n\n");
	struct mail *mail = begin_mail();
	const char *value;

	EXPECT_NE(mail_get_flags(mail) & MAIL_RECENT, 0);
	// The keyword list is never a null pointer here: with no keywords it is a list whose first
	// entry is null.
	EXPECT_EQ(mail_get_keywords(mail)[0], nullptr);
	EXPECT_EQ(array_count(mail_get_keyword_indexes(mail)), 0U);

	// Fields without a value in this mailbox give an empty string and success, so callers need not
	// handle them as errors.
	const struct {
		enum mail_fetch_field field;
		const char *value;
	} specials[] = {
		{ MAIL_FETCH_HEADER_MD5, "" },
		{ MAIL_FETCH_MAILBOX_NAME, "Pelmora Raw Mail" },
		{ MAIL_FETCH_UIDL_BACKEND, "" },
		{ MAIL_FETCH_SEARCH_SCORE, "" },
		{ MAIL_FETCH_GUID, "" },
	};
	for (const auto &s : specials) {
		ASSERT_EQ(mail_get_special(mail, s.field, &value), 0) << s.field;
		EXPECT_STREQ(value, s.value) << s.field;
	}
	EXPECT_EQ(index_mail_get_index_mail(mail), imail(mail));
	end_mail(&mail);
}

TEST_F(IndexMailFieldsTest, SettingTheSameSequenceKeepsTheData)
{
	open_uncached("Subject: x\n\nbody\n");
	struct mail *mail = begin_mail();
	uoff_t size;

	ASSERT_EQ(mail_get_virtual_size(mail, &size), 0);
	mail_set_seq(mail, 1);
	// The member is read directly because the getter would compute a lost size again and hide the
	// reset.
	EXPECT_EQ(imail(mail)->data.virtual_size, size);
	// There is one message, with UID 1, so UID 7 is not found and the mail is marked expunged.
	// Choosing an existing UID afterwards has to clear that mark.
	EXPECT_FALSE(mail_set_uid(mail, 7));
	EXPECT_TRUE(mail->expunged);
	EXPECT_TRUE(mail_set_uid(mail, 1));
	EXPECT_FALSE(mail->expunged);
	end_mail(&mail);
}

// A cache field of that name holding another size than the field has: reported as damage,
// the value taken from the message.
TEST_F(IndexMailFieldsTest, CachedFixedFieldOfTheWrongSizeIsReadFromTheMessage)
{
	const struct {
		enum index_cache_field field;
		const char *error;
	} cases[] = {
		{ MAIL_CACHE_VIRTUAL_FULL_SIZE, "Broken virtual size for mail UID 1" },
		{ MAIL_CACHE_SENT_DATE, "Broken #10 for mail UID 1" },
	};

	for (const auto &c : cases) {
		open_cached("Date: Tue, 1 Jul 2025 10:00:00 +0200\n\nbody\n", all_cache_fields);
		struct index_mailbox *ibox = (struct index_mailbox *)box;
		// A field of variable size accepts a record of 3 bytes, which the real fixed-size field
		// would not hold. Registering it fills in its index.
		struct mail_cache_field broken = {
			"test.broken", 0, MAIL_CACHE_FIELD_VARIABLE_SIZE, (unsigned int)-1,
			MAIL_CACHE_DECISION_YES
		};
		mail_cache_register_fields(ibox->cache, &broken, 1);

		struct mail *mail = begin_mail();
		struct index_transaction_context *t = (struct index_transaction_context *)trans;
		mail_cache_add(t->cache_trans, 1, broken.idx, "abc", 3);
		end_mail(&mail);

		replace_message(other_message);
		// The known field now points to the broken record. This comes after the first mail has
		// ended, so only the reads below use the changed index.
		ibox->cache_fields[c.field].idx = broken.idx;
		mail = begin_mail();
		log_capture log;
		if (c.field == MAIL_CACHE_VIRTUAL_FULL_SIZE) {
			uoff_t size;
			ASSERT_EQ(mail_get_virtual_size(mail, &size), 0);
			// The replacement was put in place first, so the expected values are those of the new
			// message and show that the fallback really read it.
			EXPECT_EQ(size, virtual_length(other_message));
		} else {
			time_t date;
			int tz;
			ASSERT_EQ(mail_get_date(mail, &date, &tz), 0);
			// 15:04:05 at -0700 is 22:04:05 UTC, and the zone of minus seven hours is -420
			// minutes.
			EXPECT_EQ(date, 1136239445);
			EXPECT_EQ(tz, -420);
		}
		// Once damage is found, this mail stops adding to the cache, although it still answers
		// from the message.
		EXPECT_TRUE(imail(mail)->data.no_caching);
		ASSERT_EQ(log.errors.size(), 1U);
		EXPECT_NE(log.errors[0].find(c.error), std::string::npos) << log.errors[0];
		end_mail(&mail);
		close_mailbox();
	}
}

TEST_F(IndexMailFieldsTest, DamagedCachedPartsAreReadFromTheMessage)
{
	open_cached("Subject: x\n\nbody\n", all_cache_fields);
	struct index_mailbox *ibox = (struct index_mailbox *)box;
	struct mail *mail = begin_mail();
	struct index_transaction_context *t = (struct index_transaction_context *)trans;
	// Three bytes are too short for a description of the parts, so the record exists but cannot be
	// decoded.
	mail_cache_add(t->cache_trans, 1, ibox->cache_fields[MAIL_CACHE_MESSAGE_PARTS].idx,
		       "\x01\x02\x03", 3);
	end_mail(&mail);

	replace_message(other_message);
	mail = begin_mail();
	log_capture log;
	const struct message_part *parts;
	ASSERT_EQ(mail_get_parts(mail, &parts), 0);
	// The header ends after its blank line, so both line ends are counted: 51 + 2 gives 53 bytes
	// for the replacement.
	EXPECT_EQ(parts->header_size.physical_size, std::string(other_message).find("\n\n") + 2);
	ASSERT_EQ(log.errors.size(), 1U);
	EXPECT_NE(log.errors[0].find("Corrupted cached message_part data"), std::string::npos)
		<< log.errors[0];
	end_mail(&mail);
}

TEST_F(IndexMailFieldsTest, ParsingWhileSavingCachesTheMessage)
{
	const std::string text =
		"Date: Tue, 1 Jul 2025 10:00:00 +0200\nSubject: saved\nMIME-Version: 1.0\n"
		"Content-Type: multipart/mixed; boundary=x\n\n"
		"--x\nContent-Type: text/plain\n\nhello\n--x--\n";

	open_cached(text, all_cache_fields);
	struct mail *mail = begin_mail();
	struct istream *input = i_stream_create_from_data(text.data(), text.size());
	struct istream *output = index_mail_cache_parse_init(mail, input);
	// The output stream keeps its own reference to the input, so this one can be dropped before
	// reading starts.
	i_stream_unref(&input);

	// the driver's copy and the parse advance together
	std::string copied;
	ssize_t ret;
	unsigned int rounds = 0;
	// The end of the stream is reported as -1. The limit on rounds stops the test if the stream
	// makes no progress but does not end either.
	while ((ret = i_stream_read(output)) != -1 && rounds++ < 1000) {
		size_t size;
		const unsigned char *data = i_stream_get_data(output, &size);
		copied.append((const char *)data, size);
		i_stream_skip(output, size);
		// The parse has to follow each piece the driver takes. If it fell behind, it would not
		// have seen the whole message when it is closed.
		index_mail_cache_parse_continue(mail);
	}
	EXPECT_EQ(copied, text);
	// The received date is passed in by the caller because it cannot be read from the message. The
	// parse is finished before the output stream is released.
	index_mail_cache_parse_deinit(mail, 1234567, true);
	i_stream_unref(&output);

	const struct index_mail_data *data = &imail(mail)->data;
	EXPECT_EQ(data->received_date, 1234567);
	// No save date was given, yet it must be known now, since -1 stands for an unknown one.
	EXPECT_NE(data->save_date, (time_t)-1);
	EXPECT_EQ(data->sent_date.time, 1751356800U);
	ASSERT_NE(data->parts, nullptr);
	// The body starts after the blank line, so the 2 bytes of the line ends found are subtracted
	// as well.
	EXPECT_EQ(data->parts->body_size.physical_size, text.size() - text.find("\n\n") - 2);
	end_mail(&mail);

	replace_message(other_message);
	mail = begin_mail();
	time_t t;
	int tz;
	const char *value;
	// These lookups run on a new mail with the message already replaced, so what the saving parse
	// wrote to the cache is all they can answer from.
	ASSERT_EQ(index_mail_get_received_date(mail, &t), 0);
	EXPECT_EQ(t, 1234567);
	ASSERT_EQ(mail_get_date(mail, &t, &tz), 0);
	EXPECT_EQ(t, 1751356800);
	ASSERT_EQ(mail_get_special(mail, MAIL_FETCH_IMAP_BODYSTRUCTURE, &value), 0);
	EXPECT_EQ(value, direct_bodystructure(text, true));
	// the Date header was wanted for the sent date, so its lines were cached too
	ASSERT_EQ(mail_get_first_header(mail, "Date", &value), 1);
	EXPECT_STREQ(value, "Tue, 1 Jul 2025 10:00:00 +0200");
	end_mail(&mail);
}

TEST_F(IndexMailFieldsTest, AMailboxBelowTheMinimumMailCountCachesNothing)
{
	for (const char *min_count : { "1", "2" }) {
		SCOPED_TRACE(min_count);
		// The setting is put in place before the mailbox is opened. The mailbox holds one message,
		// so a minimum of 1 is met and a minimum of 2 is not.
		env.set("MAIL_CACHE_MIN_MAIL_COUNT", min_count);
		open_cached("Subject: x\n\nbody\n", all_cache_fields);
		struct mail *mail = begin_mail(all_fetch_fields);
		uoff_t size;
		ASSERT_EQ(mail_get_virtual_size(mail, &size), 0);
		EXPECT_EQ(size, 20U);
		end_mail(&mail);

		replace_message(other_message);
		mail = begin_mail();
		ASSERT_EQ(mail_get_virtual_size(mail, &size), 0);
		// With the minimum met, the old size 20 comes from the cache. Otherwise nothing was stored
		// and the replacement is measured: 76 bytes and four bare line ends give 80.
		EXPECT_EQ(size, strcmp(min_count, "1") == 0 ? 20U : virtual_length(other_message));
		end_mail(&mail);
		close_mailbox();
	}
}
