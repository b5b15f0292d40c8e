// body: :raw, :content and :text over nested multiparts and an attached message, decoded
// charsets and transfer encodings, match types and comparators, the body cache, match values
// left alone, the validation messages and the dump.
#include "lib.h"
#include "sieve.h"
#include "sieve-binary.h"

#include "sieve-fixture.h"
#include "sieve-validator-fixture.h"
#include "ext-body-run-fixture.h"

#include <string>
#include <vector>

namespace {

// text/plain (quoted-printable ISO-8859-1), multipart/alternative with a base64 text/html whose
// Content-Type is folded and a base64 text/plain, an attached message with a base64 ISO-8859-1
// body, and a base64 application part.
const std::string mime_message =
	"From: alice@example.org\n"
	"Subject: mixed\n"
	"MIME-Version: 1.0\n"
	"Content-Type: multipart/mixed; boundary=\"outer\"\n"
	"\n"
	"preamble text\n"
	"--outer\n"
	"Content-Type: text/plain; charset=iso-8859-1\n"
	"Content-Transfer-Encoding: quoted-printable\n"
	"\n"
	"Caf=E9 plain part\n"
	"--outer\n"
	"Content-Type: multipart/alternative; boundary=\"inner\"\n"
	"\n"
	"--inner\n"
	"Content-Type:\n"
	" text/html;\n"
	" charset=utf-8\n"
	"Content-Transfer-Encoding: base64\n"
	"\n"
	"PHA+aHRtbCB3b3JkczwvcD4K\n"
	"--inner\n"
	"Content-Type: text/plain\n"
	"Content-Transfer-Encoding: base64\n"
	"\n"
	"YWx0ZXJuYXRpdmUgcGxhaW4K\n"
	"--inner--\n"
	"--outer\n"
	"Content-Type: message/rfc822\n"
	"\n"
	"From: bob@example.org\n"
	"Subject: inner\n"
	"Content-Type: text/plain; charset=iso-8859-1\n"
	"Content-Transfer-Encoding: base64\n"
	"\n"
	"R3L832UgYXVzIGRlbSBBbmhhbmcK\n"
	"--outer\n"
	"Content-Type: application/octet-stream\n"
	"Content-Transfer-Encoding: base64\n"
	"\n"
	"YmluYXJ5IHNlY3JldAo=\n"
	"--outer--\n"
	"epilogue text\n";

// No Content-Type header: one part of type text/plain.
const std::string plain_message =
	"From: alice@example.org\n"
	"Subject: plain\n"
	"\n"
	"Just a body.\n";

// The Content-Type value has no slash and so gives no type and subtype. Such a part must not count
// as text, and only the empty content type, which accepts everything, selects it.
const std::string garbage_type_message =
	"From: alice@example.org\n"
	"Content-Type: garbage\n"
	"\n"
	"Unknown kind.\n";

// message is a pointer so that many cases can share one text. caps holds further capabilities for
// the require line, each with its own quotes and separated by commas.
struct body_case {
	const char *name;
	const std::string *message;
	std::string test;
	bool result;
	std::string caps = "";
};

// The message has four text parts: the plain one, the two alternatives and the body of the
// attached message; hence the count of 4 for "text" and 1 for "text/html". A type is compared
// whole, so "tex" selects nothing, and "multipart/mixed" does not reach into its children. In
// ISO-8859-1 the escape =E9 is é, so the decoded body holds "Café" and only :raw finds "Caf=E9".
// In "Just a body.?" the question mark takes the line end, which is also why :is without it fails.
const std::vector<body_case> body_cases = {
	// decoded by default, as with :text
	{ "default decodes qp latin1", &mime_message, "body :contains \"Café plain part\"", true },
	{ "default decodes base64", &mime_message, "body :contains \"html words\"", true },
	{ "default not raw", &mime_message, "body :contains \"Caf=E9\"", false },
	{ "text decodes base64", &mime_message, "body :text :contains \"alternative plain\"", true },
	{ "text not raw base64", &mime_message, "body :text :contains \"PHA+aHRtbCB3\"", false },
	{ "text attached message", &mime_message, "body :text :contains \"Grüße aus dem\"", true },
	{ "text application part", &mime_message, "body :text :contains \"binary secret\"", true },
	// undecoded with :raw
	{ "raw qp", &mime_message, "body :raw :contains \"Caf=E9 plain\"", true },
	{ "raw base64", &mime_message, "body :raw :contains \"PHA+aHRtbCB3b3JkczwvcD4K\"", true },
	{ "raw not decoded", &mime_message, "body :raw :contains \"html words\"", false },
	{ "raw attached message", &mime_message, "body :raw :contains \"R3L832UgYXVz\"", true },
	// :content by type and subtype
	{ "content text plain part", &mime_message,
	  "body :content \"text\" :contains \"Café\"", true },
	{ "content text html part", &mime_message,
	  "body :content \"text\" :contains \"html words\"", true },
	{ "content text nested message", &mime_message,
	  "body :content \"text\" :contains \"Anhang\"", true },
	{ "content text no application", &mime_message,
	  "body :content \"text\" :contains \"binary secret\"", false },
	{ "content subtype html", &mime_message,
	  "body :content \"text/html\" :contains \"html words\"", true },
	{ "content subtype html only", &mime_message,
	  "body :content \"text/html\" :contains \"alternative plain\"", false },
	{ "content subtype case", &mime_message,
	  "body :content \"TEXT/HTML\" :contains \"html words\"", true },
	{ "content type prefix not a type", &mime_message,
	  "body :content \"tex\" :contains \"html words\"", false },
	{ "content empty wants all", &mime_message,
	  "body :content \"\" :contains \"binary secret\"", true },
	{ "content application", &mime_message,
	  "body :content \"application\" :contains \"binary secret\"", true },
	{ "content list", &mime_message,
	  "body :content [\"image\", \"application/octet-stream\"] :contains \"secret\"", true },
	{ "content decoded", &mime_message,
	  "body :content \"text/plain\" :contains \"Caf=E9\"", false },
	{ "content container not children", &mime_message,
	  "body :content \"multipart/mixed\" :contains \"Café\"", false },
	// no Content-Type header, and one that does not parse
	{ "missing type is text plain", &plain_message,
	  "body :content \"text/plain\" :contains \"Just a body\"", true },
	{ "garbage type not text", &garbage_type_message,
	  "body :content \"text\" :contains \"Unknown\"", false },
	{ "garbage type wanted by empty", &garbage_type_message,
	  "body :content \"\" :contains \"Unknown\"", true },
	// match types and comparators
	{ "matches whole body", &plain_message, "body :matches \"Just a body.?\"", true },
	{ "is part of body", &plain_message, "body :is \"Just a body.\"", false },
	{ "matches", &mime_message, "body :matches \"*html*words*\"", true },
	{ "matches no body", &mime_message, "body :matches \"nowhere*\"", false },
	{ "casemap default", &mime_message, "body :contains \"CAFé PLAIN\"", true },
	{ "octet", &mime_message, "body :comparator \"i;octet\" :contains \"CAFé PLAIN\"", false },
	{ "octet exact", &mime_message, "body :comparator \"i;octet\" :contains \"Café plain\"",
	  true },
	{ "regex", &mime_message, "body :regex \"Caf.+ pla[i]n\"", true, "\"regex\"" },
	{ "count text parts", &mime_message,
	  "body :content \"text\" :count \"eq\" :comparator \"i;ascii-numeric\" \"4\"", true,
	  "\"relational\", \"comparator-i;ascii-numeric\"" },
	{ "count html parts", &mime_message,
	  "body :content \"text/html\" :count \"eq\" :comparator \"i;ascii-numeric\" \"1\"", true,
	  "\"relational\", \"comparator-i;ascii-numeric\"" },
	{ "any key", &mime_message, "body :contains [\"absent\", \"secret\"]", true },
};

class Body : public ::testing::TestWithParam<body_case> {};

TEST_P(Body, Result)
{
	const body_case &c = GetParam();

	// The expected value is 1 or 0 and not a truth value, so any other return from the run fails
	// the case as well.
	EXPECT_EQ(run_body_test(*c.message, c.test, c.caps), c.result ? 1 : 0) << c.test;
}

INSTANTIATE_TEST_SUITE_P(Cases, Body, ::testing::ValuesIn(body_cases), case_name<body_case>);

// The bodies are collected once per variant and then answered from the message's cache.
struct cache_case {
	// Becomes the test's name through case_name, so it must stay unique after punctuation is
	// replaced.
	const char *name;
	// Goes between the require line and a final decoded test that BodyCache adds to each script.
	std::string tests;
	// Includes the walk that the final test may cause, so a script with only a :raw test expects
	// 2.
	unsigned int walks;
};

// Raw and decoded bodies are cached separately, and each variant costs one walk however many tests
// use it. In the first case the script's own test fills the decoded cache and the final test
// reuses it. In the last case the first two tests walk once each, and the :raw and :content tests
// after them add nothing, because :content and :text draw on the same decoded bodies.
const std::vector<cache_case> cache_cases = {
	{ "one test one walk", "if body :contains \"x\" { }", 1 },
	{ "raw first two walks", "if body :raw :contains \"x\" { }", 2 },
	{ "decoded twice one walk",
	  "if body :contains \"x\" { }\nif body :content \"text\" :contains \"y\" { }", 1 },
	{ "raw and decoded two walks",
	  "if body :raw :contains \"x\" { }\nif body :text :contains \"y\" { }\n"
	  "if body :raw :contains \"z\" { }\nif body :content \"\" :contains \"z\" { }", 2 },
};

class BodyCache : public ::testing::TestWithParam<cache_case> {};

TEST_P(BodyCache, Walks)
{
	const cache_case &c = GetParam();
	// The added test looks for text that exists only in decoded form and discards the message when
	// it finds it. Discarding cancels the implicit keep, so a kept count of 0 shows that the test
	// matched.
	body_run run = run_body_script(mime_message, "require \"body\";\n" + c.tests +
				       "\nif body :contains \"binary secret\" { discard; }\n");

	EXPECT_EQ(run.exec, SIEVE_EXEC_OK) << run.errors;
	// An exact count: more walks mean that a cached variant was collected again, fewer that two
	// variants were mixed up.
	EXPECT_EQ(run.walks, c.walks);
	// The last test, answered from the cache, still finds the decoded attachment.
	EXPECT_EQ(run.kept, 0u) << run.errors;
}

INSTANTIATE_TEST_SUITE_P(Cases, BodyCache, ::testing::ValuesIn(cache_cases),
			 case_name<cache_case>);

// The header test matches "mixed" against "m*d" and sets ${1} to "ixe". The body test then matches
// with wildcards of its own, which would replace ${1} if its values were stored. The string test
// finds "ixe" only if they were not.
TEST(BodyMatchValues, LeftUntouched)
{
	body_run run = run_body_script(mime_message,
		"require [\"body\", \"variables\"];\n"
		"if header :matches \"subject\" \"m*d\" {\n"
		"  if body :matches \"*html*\" { }\n"
		"  if string :is \"${1}\" \"ixe\" { discard; }\n"
		"}\n");

	EXPECT_EQ(run.exec, SIEVE_EXEC_OK) << run.errors;
	// If ${1} had changed, the discard would not run and the message would be kept.
	EXPECT_EQ(run.kept, 0u) << run.errors;
}

// Compile-time messages, byte for byte.
struct body_error_case {
	// Names the generated test, as in the other tables.
	const char *name;
	// Only the test itself; BodyErrors puts the require line before it and an empty block after
	// it.
	std::string test;
	// The complete handler output, so it ends with the newline that err_line adds.
	std::string error;
};

const std::vector<body_error_case> error_cases = {
	{ "two transforms", "body :raw :text \"x\"",
	  err_line(2, "encountered duplicate :text argument for the body test") },
	{ "two contents", "body :content \"a\" :content \"b\" \"x\"",
	  err_line(2, "encountered duplicate :content argument for the body test") },
	{ "content without types", "body :content \"x\"",
	  err_line(2, "the body test requires 1 positional argument(s), but 0 is/are specified") },
	{ "content number", "body :content 1 \"x\"",
	  err_line(2, "the :content tag for the body test requires a string list as parameter, "
		   "but a number was found") },
	{ "content nothing", "body :content",
	  err_line(2, "the :content tag for the body test requires a string list as parameter, "
		   "but none was found") },
	{ "key list number", "body 1",
	  err_line(2, "the body test expects a string list as argument 1 (key list), "
		   "but a number was found") },
	{ "no key list", "body :raw",
	  err_line(2, "the body test requires 1 positional argument(s), but 0 is/are specified") },
	{ "unknown tag", "body :html \"x\"",
	  err_line(2, "unknown tagged argument ':html' for the body test "
		   "(reported only once at first occurence)") },
};

class BodyErrors : public ::testing::TestWithParam<body_error_case> {};

TEST_P(BodyErrors, Message)
{
	const body_error_case &c = GetParam();
	// Generation is off because each of these errors must already come from the validator.
	compile_result compiled = compile_script("require \"body\";\nif " + c.test + " { }\n",
						 false);

	EXPECT_FALSE(compiled.ok);
	// The whole text is compared, so an additional message fails the case just as a wrong one
	// does.
	EXPECT_EQ(compiled.errors, c.error);
}

INSTANTIATE_TEST_SUITE_P(Cases, BodyErrors, ::testing::ValuesIn(error_cases),
			 case_name<body_error_case>);

TEST(BodyErrors, NotRequired)
{
	compile_result compiled = compile_script("if body \"x\" { }\n", false);

	EXPECT_FALSE(compiled.ok);
	EXPECT_EQ(compiled.errors,
		  err_line(1, "unknown test 'body' (only reported once at first occurence)"));
}

// One script uses each of the three transforms once, so a single dump shows them all. The
// comparator appears only in the first test and :matches only in the last, so their lines in the
// dump can come from nowhere else.
TEST(BodyDump, Transforms)
{
	compile_result compiled = compile_script(
		"require \"body\";\n"
		"if body :comparator \"i;octet\" :content [\"text\", \"image/png\"] :contains \"k\" "
		"{ }\n"
		"if body :raw \"r\" { }\n"
		"if body :text :matches \"t*\" { }\n", true);

	// A failed compile has no binary, so the test has to end before the dump.
	ASSERT_TRUE(compiled.ok) << compiled.errors;

	std::string dump = dump_binary(compiled.sbin);

	// Each text is looked for anywhere in the dump; neither order nor number of occurrences is
	// checked. The newline after each transform's name makes sure that the line ends there.
	for (const char *expected : { "BODY\n", "BODY-TRANSFORM: CONTENT\n", "content types",
				      "\"image/png\"", "BODY-TRANSFORM: RAW\n",
				      "BODY-TRANSFORM: TEXT\n", "key list", "comparator: i;octet",
				      "match type: matches" })
		EXPECT_NE(dump.find(expected), std::string::npos) << expected << "\n" << dump;
}

} // namespace
