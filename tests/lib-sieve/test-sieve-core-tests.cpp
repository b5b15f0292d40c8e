// Core tests run through the interpreter over test messages of the in-memory store: header
// with folded, encoded, duplicate and blank headers, address with every part, exists, size
// over and under (64-bit sizes included), not, anyof and allof; their validation messages,
// dumps and corrupt operands.
#include "lib.h"
#include "mail-storage-private.h"
#include "buffer.h"
#include "message-header-decode.h"
#include "sieve-binary.h"
#include "sieve.h"

#include "sieve-fixture.h"
#include "sieve-validator-fixture.h"
#include "sieve-interpreter-fixture.h"
#include "sieve-match-fixture.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The rows of test_cases depend on these exact values. The subject is folded and ends in blanks,
// X-Tag occurs twice, the two encoded words of X-Encoded split one word in the middle, X-Empty and
// X-Blank differ only in blanks, and Reply-To does not parse as an address list.
const std::string base_message =
	"Return-Path: <bounce@example.net>\n"
	"From: Alice <alice@example.org>\n"
	"To: tester@example.org, Bob <BOB@Example.org>\n"
	"Cc: team: carol@example.com, dave@example.com;\n"
	"X-Admin: admin@example.org\n"
	"Reply-To: not an address, x@y.org\n"
	"Subject: Quarterly\n report  \t\n"
	"X-Tag: first\n"
	"X-Tag: second\n"
	"X-Encoded: =?UTF-8?Q?Rechnu?= =?UTF-8?Q?ng?=\n"
	"X-Latin: =?ISO-8859-1?Q?Gr=FC=DFe?=\n"
	"X-Empty:\n"
	"X-Blank:   \t\n"
	"\n"
	"Body text.\n";

struct test_case {
	const char *name;
	// Only the condition; expect_test_result puts it into a complete script.
	std::string test;
	bool result;
};

// Many rows come in pairs that differ in one respect, such as an empty header, which matches "",
// and a missing one, which does not. An address list that cannot be parsed still matches as raw
// text with :all, but has no domain to compare. In the UTF-8 row the literal is split before the
// "e", because C++ would otherwise read that letter as part of the preceding hex escape.
const std::vector<test_case> test_cases = {
	// header
	{ "header folded and trimmed", "header :is \"subject\" \"Quarterly report\"", true },
	{ "header name any case", "header :is \"SUBJECT\" \"quarterly REPORT\"", true },
	{ "header octet case", "header :comparator \"i;octet\" :is \"subject\" "
	  "\"quarterly report\"", false },
	{ "header trailing blanks gone", "header :is \"subject\" \"Quarterly report  \"", false },
	{ "header contains", "header :contains \"subject\" \"ly re\"", true },
	{ "header matches", "header :matches \"subject\" \"Q*t\"", true },
	{ "header encoded words joined", "header :contains \"x-encoded\" \"Rechnung\"", true },
	{ "header encoded is", "header :is \"x-encoded\" \"Rechnung\"", true },
	{ "header decoded to UTF-8", "header :is \"x-latin\" \"Gr\xc3\xbc\xc3\x9f" "e\"", true },
	{ "header first duplicate", "header :is \"x-tag\" \"first\"", true },
	{ "header second duplicate", "header :is \"x-tag\" \"second\"", true },
	{ "header duplicates are separate", "header :contains \"x-tag\" \"firstsecond\"", false },
	{ "header empty value", "header :is \"x-empty\" \"\"", true },
	{ "header blank value is empty", "header :is \"x-blank\" \"\"", true },
	{ "header missing is not empty", "header :is \"x-none\" \"\"", false },
	{ "header missing contains nothing", "header :contains \"x-none\" \"\"", false },
	{ "header list", "header :is [\"x-none\", \"x-tag\"] \"second\"", true },
	{ "header key list", "header :is \"x-tag\" [\"zero\", \"first\"]", true },
	{ "header no key fits", "header :is \"x-tag\" [\"zero\", \"third\"]", false },

	// address
	{ "address all second address", "address :all \"to\" \"bob@example.org\"", true },
	{ "address default all", "address \"to\" \"tester@example.org\"", true },
	{ "address localpart", "address :localpart \"from\" \"ALICE\"", true },
	{ "address domain", "address :domain \"to\" \"example.org\"", true },
	{ "address never display name", "address :all \"from\" \"Alice\"", false },
	{ "address octet keeps case", "address :comparator \"i;octet\" :localpart \"to\" \"bob\"",
	  false },
	{ "address matches", "address :matches :domain \"cc\" \"*.com\"", true },
	{ "address group member", "address :localpart \"cc\" \"dave\"", true },
	{ "address group name", "address :localpart \"cc\" \"team\"", true },
	{ "address x-admin", "address :domain \"x-admin\" \"example.org\"", true },
	{ "address malformed list raw only", "address :all \"reply-to\" "
	  "\"not an address, x@y.org\"", true },
	{ "address malformed list no part", "address :domain \"reply-to\" \"y.org\"", false },
	{ "address header list", "address :localpart [\"sender\", \"from\"] \"alice\"", true },
	{ "address missing header", "address :all \"sender\" \"alice@example.org\"", false },

	// exists
	{ "exists one", "exists \"from\"", true },
	{ "exists all of list", "exists [\"From\", \"x-tag\", \"x-empty\"]", true },
	{ "exists one missing", "exists [\"from\", \"x-none\"]", false },
	{ "exists missing first", "exists [\"x-none\", \"from\"]", false },

	// not, anyof, allof
	{ "not", "not exists \"x-none\"", true },
	{ "not not", "not not exists \"x-none\"", false },
	{ "anyof false true", "anyof (false, true)", true },
	{ "anyof none", "anyof (false, exists \"x-none\")", false },
	{ "anyof one", "anyof (exists \"from\")", true },
	{ "allof true true", "allof (true, exists \"from\")", true },
	{ "allof one false", "allof (true, false)", false },
	{ "allof one", "allof (false)", false },
	{ "nested", "allof (anyof (false, header :is \"x-tag\" \"second\"), "
	  "not anyof (exists \"x-none\", false))", true },
	{ "not allof", "not allof (true, false)", true },
};

// The in-memory store hands out header values as written; this decodes them as a real
// storage does when asked for UTF-8.
int (*real_get_headers)(struct mail *mail, const char *field, bool decode_to_utf8,
			const char *const **value_r);

// Calls the store's own function and replaces its result with a decoded copy. It needs a list
// ending in NULL for any result that is not negative, since it walks the list even when the return
// value is 0.
int decoding_get_headers(struct mail *mail, const char *field, bool decode_to_utf8,
			 const char *const **value_r)
{
	int ret = real_get_headers(mail, field, decode_to_utf8, value_r);

	// Errors and requests for raw values pass through unchanged.
	if (ret < 0 || !decode_to_utf8)
		return ret;

	unsigned int count = 0;

	while ((*value_r)[count] != NULL)
		count++;

	// One slot more than there are values; t_new zeroes the memory, so that last slot is the NULL
	// that ends the list. The list lives on the data stack and needs no free.
	const char **decoded = t_new(const char *, count + 1);

	for (unsigned int i = 0; i < count; i++) {
		// A new buffer for each value, so that repeated headers stay separate and are not run
		// together.
		buffer_t *buf = buffer_create_dynamic(pool_datastack_create(), 64);

		(void)message_header_decode_utf8((const unsigned char *)(*value_r)[i],
						 strlen((*value_r)[i]), buf, false);
		// The buffer's content is not terminated, so the copy takes exactly the used bytes and
		// adds the zero.
		decoded[i] = t_strndup(buffer_get_data(buf, NULL), buf->used);
	}
	*value_r = decoded;
	return ret;
}

// Redirects one mail's header lookup for as long as the object lives. Only one may exist at a
// time: a second would save decoding_get_headers as the real function, which would then call
// itself without end.
struct decoding_headers {
	// Borrowed from the fixture. The cast relies on struct mail being the first member of struct
	// mail_private.
	struct mail_private *mail;

	explicit decoding_headers(struct mail *m) : mail((struct mail_private *)m)
	{
		real_get_headers = mail->v.get_headers;
		mail->v.get_headers = decoding_get_headers;
	}
	// Writes to the mail, so this must run while the mail still exists.
	~decoding_headers() { mail->v.get_headers = real_get_headers; }
};

// Runs "if TEST { discard; }": a true test stores nothing, a false one keeps the message.
void expect_test_result(runtime_fixture &fx, const std::string &test, bool expected)
{
	// When the condition is false, the if does nothing and the implicit keep stores the message,
	// so the store reveals the result of the test without any further action.
	compile_result compiled = compile_script("if " + test + " { discard; }\n", true);

	// In a helper this leaves only the helper; the calling test goes on with its next line.
	ASSERT_TRUE(compiled.ok) << compiled.errors;

	// Comparing with the count before the run allows several calls on one fixture: after one false
	// test INBOX holds a message already, and the next true test must still add 0.
	size_t before = fx.stored("INBOX").size();

	EXPECT_EQ(fx.execute(compiled.sbin), SIEVE_EXEC_OK) << fx.handler.text();
	EXPECT_EQ(fx.stored("INBOX").size() - before, expected ? 0u : 1u) << test;
}

class CoreTest : public ::testing::TestWithParam<test_case> {};

TEST_P(CoreTest, Result)
{
	const test_case &c = GetParam();
	runtime_fixture fx(base_message);
	// Declared after fx and therefore destroyed before it, which puts the original function back
	// while the mail is still there.
	decoding_headers decoding(fx.msgdata.mail);

	expect_test_result(fx, c.test, c.result);
}

INSTANTIATE_TEST_SUITE_P(Cases, CoreTest, ::testing::ValuesIn(test_cases), case_name<test_case>);

/* size */

// A message of exactly size bytes.
std::string message_of_size(size_t size)
{
	// These headers take 15 bytes, the least size that can be asked for: below it the unsigned
	// subtraction would wrap around to a huge count.
	std::string text = "Subject: size\n\n";

	// For 1024 this appends 1009 letters.
	text.append(size - text.size(), 'x');
	return text;
}

struct size_case {
	const char *name;
	std::string test;
	bool result;
};

// The message has 1024 bytes, which is 1K. Both tags are strict, so a size equal to the limit is
// neither over nor under it, and nothing is under 0.
const std::vector<size_case> size_cases = {
	{ "over below", "size :over 1023", true },
	{ "over equal", "size :over 1K", false },
	{ "under equal", "size :under 1K", false },
	{ "under above", "size :under 1025", true },
	{ "over more", "size :over 2K", false },
	{ "under zero", "size :under 0", false },
};

class SizeTest : public ::testing::TestWithParam<size_case> {};

TEST_P(SizeTest, Exact1024)
{
	const size_case &c = GetParam();
	// Line ends count as stored, one byte each. Counted as CRLF, the two would make it 1026 bytes,
	// and the row "under above", with its limit of 1025, would fail.
	runtime_fixture fx(message_of_size(1024));

	expect_test_result(fx, c.test, c.result);
}

INSTANTIATE_TEST_SUITE_P(Cases, SizeTest, ::testing::ValuesIn(size_cases), case_name<size_case>);

// Read at the moment of each call, so a test may set it after the override is in place.
uoff_t fake_size;
// Saved only so that it can be put back; neither replacement calls it.
int (*real_get_physical_size)(struct mail *mail, uoff_t *size_r);

int fake_get_physical_size(struct mail *mail ATTR_UNUSED, uoff_t *size_r)
{
	*size_r = fake_size;
	return 0;
}

// Leaves the size unset, as a storage may do on failure, so the caller has to go by the return
// value.
int failing_get_physical_size(struct mail *mail ATTR_UNUSED, uoff_t *size_r ATTR_UNUSED)
{
	return -1;
}

// Swaps the size function of one mail and restores it on destruction. Like decoding_headers, it
// keeps the saved pointer in a global and so allows one object at a time.
struct size_override {
	struct mail_private *mail;

	size_override(struct mail *m, int (*fn)(struct mail *, uoff_t *))
		: mail((struct mail_private *)m)
	{
		real_get_physical_size = mail->v.get_physical_size;
		mail->v.get_physical_size = fn;
	}
	~size_override() { mail->v.get_physical_size = real_get_physical_size; }
};

// The fake size is 4294967306. Cut to 32 bits it would be 10, and each of the three results below
// would turn into its opposite.
TEST(SizeTest, SixtyFourBitSizes)
{
	runtime_fixture fx(test_message());
	size_override override(fx.msgdata.mail, fake_get_physical_size);

	// 4 GiB + 10 bytes is far over 100 bytes, not 10 bytes.
	fake_size = 4ULL * 1024 * 1024 * 1024 + 10;
	expect_test_result(fx, "size :over 100", true);
	expect_test_result(fx, "size :under 100", false);
	// The limit is the largest 32-bit value, so the test holds only if the comparison itself uses
	// more than 32 bits.
	expect_test_result(fx, "size :over 4294967295", true);
}

TEST(SizeTest, UnreadableSizeFailsTheRun)
{
	runtime_fixture fx(test_message());
	// Installed before the run, because the size is asked for only when the size test executes.
	size_override override(fx.msgdata.mail, failing_get_physical_size);
	compile_result compiled = compile_script("if size :over 1 { discard; }\n", true);
	// The error is expected in the general log, not in the script's own error handler, so the log
	// has to be captured from before the run.
	log_capture log;

	ASSERT_TRUE(compiled.ok) << compiled.errors;
	// A size that cannot be read makes neither outcome of the condition valid: the run ends with a
	// failure instead of taking the test as false.
	EXPECT_EQ(fx.execute(compiled.sbin), SIEVE_EXEC_FAILURE);
	EXPECT_NE(log.text().find("sieve: failed to assess message size"), std::string::npos)
		<< log.text();
	// The implicit keep stored the message.
	EXPECT_EQ(fx.stored("INBOX").size(), 1u);
}

/* Validation */

const std::vector<script_case> script_cases = {
	{ "size without tag", "if size 100 { }\n", false,
	  err_line(1, "the size test requires either the :under or the :over tag to be "
		   "specified") },
	{ "size over under", "if size :over :under 100 { }\n", false,
	  err_line(1, "exactly one of the ':under' or ':over' tags must be specified for the size "
		   "test, but more were found") },
	{ "size over over", "if size :over :over 100 { }\n", false,
	  err_line(1, "exactly one of the ':under' or ':over' tags must be specified for the size "
		   "test, but more were found") },
	{ "size string limit", "if size :over \"100\" { }\n", false,
	  err_line(1, "the size test expects a number as argument 1 (limit), but a string was "
		   "found") },
	{ "size no limit", "if size :over { }\n", false,
	  err_line(1, "the size test requires 1 positional argument(s), but 0 is/are specified") },
	{ "header one argument", "if header \"subject\" { }\n", false,
	  err_line(1, "the header test requires 2 positional argument(s), but 1 is/are "
		   "specified") },
	{ "header number names", "if header 1 \"x\" { }\n", false,
	  err_line(1, "the header test expects a string list as argument 1 (header names), but a "
		   "number was found") },
	{ "header number keys", "if header \"s\" 1 { }\n", false,
	  err_line(1, "the header test expects a string list as argument 2 (key list), but a "
		   "number was found") },
	{ "exists number", "if exists 1 { }\n", false,
	  err_line(1, "the exists test expects a string list as argument 1 (header names), but a "
		   "number was found") },
	{ "exists two arguments", "if exists \"a\" \"b\" { }\n", false,
	  err_line(1, "the exists test requires 1 positional argument(s), but 2 is/are "
		   "specified") },
};

// Rows of scripts that must not compile, each with its full message. For size, repeating the same
// tag is refused with the same words as mixing the two, since exactly one tag is allowed.
class CoreTestValidation : public ::testing::TestWithParam<script_case> {};

TEST_P(CoreTestValidation, Messages)
{
	expect_compile_messages(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, CoreTestValidation, ::testing::ValuesIn(script_cases),
			 case_name<script_case>);

/* Code */

TEST(CoreTestCode, OptionalOperandsAndDump)
{
	// The blocks are empty and the program is not run; only its dump and its bytes are looked at.
	compile_result compiled = compile_script(
		"if address :comparator \"i;octet\" :domain :matches \"to\" \"*.org\" { }\n"
		"if header :contains [\"a\", \"b\"] \"k\" { }\n"
		"if exists \"from\" { }\nif size :under 5 { }\nif size :over 6 { }\n", true);

	ASSERT_TRUE(compiled.ok) << compiled.errors;

	std::string dump = dump_binary(compiled.sbin);

	// Each text may occur anywhere in the dump, so this checks presence and not order. The number
	// in STR is the length: 2 for "to" and 5 for "*.org".
	for (const char *line : { "ADDRESS", "comparator: i;octet", "address part: domain",
				  "match type: matches", "header list: STR[2] \"to\"",
				  "key list: STR[5] \"*.org\"", "HEADER", "match type: contains",
				  "header names: STRLIST [2]", "EXISTS", "SIZE-UNDER",
				  "limit: NUM 5", "SIZE-OVER", "limit: NUM 6" })
		EXPECT_NE(dump.find(line), std::string::npos) << line << "\n" << dump;

	// The dump shows names, the bytes show the encoding itself, which the patches in corrupt_cases
	// build on.
	std::vector<unsigned char> code = program_bytes(compiled.sbin);
	// ADDRESS, the optional operands: comparator 1 (i;octet 0), address part 2 (domain 2),
	// match type 3 (matches 2), the end.
	const unsigned char address_op[] = { 8, 0, 1, 4, 0, 2, 6, 2, 3, 5, 2, 0 };

	// The sequence has to occur in one piece; what comes before and after it in the program is
	// left open.
	EXPECT_NE(std::search(code.begin(), code.end(), std::begin(address_op),
			      std::end(address_op)), code.end());
}

// A valid script and one byte to change in its compiled form, giving a program that the compiler
// itself would not produce.
struct corrupt_case {
	const char *name;
	std::string script;
	// Found among the bytes of the operation.
	program_patch patch;
};

// A patch names a run of bytes, the position within it and the new value: in the first row 9 0 2 5
// 0 0 becomes 9 0 2 5 7 0. Ids belong to their command: 2 is the match type for header but the
// address part for address. The last two rows swap operand classes, giving exists the class of a
// number and size the class of a string.
const std::vector<corrupt_case> corrupt_cases = {
	{ "match type beyond the registry", "if header :is \"s\" \"k\" { discard; }\n",
	  { { 9, 0, 2, 5, 0, 0 }, 4, 7 } },
	{ "comparator beyond the registry", "if header :comparator \"i;octet\" \"s\" \"k\" "
	  "{ discard; }\n", { { 9, 0, 1, 4, 0, 0 }, 4, 2 } },
	{ "unknown optional id", "if header :is \"s\" \"k\" { discard; }\n",
	  { { 9, 0, 2, 5, 0, 0 }, 2, 9 } },
	{ "address part beyond the registry", "if address :domain \"to\" \"k\" { discard; }\n",
	  { { 8, 0, 2, 6, 2, 0 }, 4, 3 } },
	{ "address unknown optional id", "if address :domain \"to\" \"k\" { discard; }\n",
	  { { 8, 0, 2, 6, 2, 0 }, 2, 5 } },
	{ "header list of wrong class", "if exists \"from\" { discard; }\n", { { 10, 2 }, 1, 1 } },
	{ "size limit of wrong class", "if size :over 5 { discard; }\n", { { 11, 1 }, 1, 2 } },
};

class CoreTestCorrupt : public ::testing::TestWithParam<corrupt_case> {};

// The damage is not noticed at compile time; it is the interpreter that has to refuse the operand
// when it reads it.
TEST_P(CoreTestCorrupt, NoKeepAttempted)
{
	const corrupt_case &c = GetParam();
	// The byte is changed after compiling, so the script itself must be valid.
	compile_result compiled = compile_patched(c.script, c.patch);

	ASSERT_TRUE(compiled.ok);

	runtime_fixture fx(base_message);

	EXPECT_EQ(fx.execute(compiled.sbin), SIEVE_EXEC_BIN_CORRUPT);
	// Unlike a run that fails, as in UnreadableSizeFailsTheRun, a corrupt program does not lead to
	// the implicit keep, so INBOX stays empty.
	EXPECT_TRUE(fx.stored("INBOX").empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, CoreTestCorrupt, ::testing::ValuesIn(corrupt_cases),
			 case_name<corrupt_case>);

} // namespace
