// The envelope test through the interpreter: each envelope part under each address part and
// match type, null, missing and unparsable paths, names built from the keys at run time, and the
// test's validation messages and dump.
#include "lib.h"
#include "sieve.h"

#include "sieve-fixture.h"
#include "sieve-validator-fixture.h"
#include "sieve-interpreter-fixture.h"

#include <string>
#include <vector>

namespace {

// The three pointer fields are copied straight into the message data, so a row controls the
// complete envelope that the test sees. matches is the expected result of the test, not of the
// run, which has to succeed either way.
struct envelope_case {
	const char *name;
	// The test, after "envelope".
	std::string test;
	// NULL leaves the field unset.
	const char *return_path;
	const char *to_address;
	const char *auth_user;
	bool matches;
};

// The mixed case shows the difference between the default comparator and i;octet, which must not
// match the lowercase key. The "+lists" in the recipient shows that :localpart keeps everything
// before the @.
const char *const sender = "Sender@Example.ORG";
const char *const rcpt = "tester+lists@example.org";

// Three kinds of absence are kept apart. A sender of "<>" or "" is a present but empty value and
// equals the key "". A NULL field gives no value, and those rows use :contains "" because it would
// match any value at all, so false proves there was nothing to compare. Text that is no address
// can still be compared whole, but has no local part. For "to", "<>" is compared as literal text.
const std::vector<envelope_case> envelope_cases = {
	{ "from all", "\"from\" \"sender@example.org\"", sender, rcpt, "tester", true },
	{ "FROM names from", "\"FROM\" \"sender@example.org\"", sender, rcpt, "tester", true },
	{ "from octet keeps case", ":comparator \"i;octet\" \"from\" \"sender@example.org\"",
	  sender, rcpt, "tester", false },
	{ "from localpart", ":localpart \"from\" \"sender\"", sender, rcpt, "tester", true },
	{ "from domain", ":domain \"from\" \"example.org\"", sender, rcpt, "tester", true },
	{ "from domain mismatch", ":domain \"from\" \"example.net\"", sender, rcpt, "tester",
	  false },
	{ "from in brackets", "\"from\" \"sender@example.org\"", "<sender@example.org>", rcpt,
	  "tester", true },
	{ "from contains", ":contains \"from\" \"der@ex\"", sender, rcpt, "tester", true },
	{ "from matches", ":matches :domain \"from\" \"*.org\"", sender, rcpt, "tester", true },
	{ "null path is the empty key", "\"from\" \"\"", "<>", rcpt, "tester", true },
	{ "empty path is the empty key", "\"from\" \"\"", "", rcpt, "tester", true },
	{ "null path has no local part", ":localpart \"from\" \"\"", "<>", rcpt, "tester",
	  true },
	{ "missing sender", ":contains \"from\" \"\"", NULL, rcpt, "tester", false },
	{ "unparsable sender whole", "\"from\" \"not an address\"", "not an address", rcpt,
	  "tester", true },
	{ "unparsable sender localpart", ":localpart :contains \"from\" \"\"", "not an address",
	  rcpt, "tester", false },
	{ "to all", "\"to\" \"tester+lists@example.org\"", sender, rcpt, "tester", true },
	{ "to localpart", ":localpart \"to\" \"tester+lists\"", sender, rcpt, "tester", true },
	{ "to null path compares the text", "\"to\" \"<>\"", sender, "<>", "tester", true },
	{ "to null path has no local part", ":localpart :contains \"to\" \"\"", sender, "<>",
	  "tester", false },
	{ "missing recipient", ":contains \"to\" \"\"", sender, NULL, "tester", false },
	{ "auth whole", "\"auth\" \"TESTER\"", sender, rcpt, "tester", true },
	{ "auth octet", ":comparator \"i;octet\" \"auth\" \"TESTER\"", sender, rcpt, "tester",
	  false },
	{ "missing auth", ":contains \"auth\" \"\"", sender, rcpt, NULL, false },
	{ "any of the parts", "[\"auth\", \"to\"] \"tester+lists@example.org\"", sender, rcpt,
	  "tester", true },
	{ "any of the keys", "\"from\" [\"x@y.z\", \"sender@example.org\"]", sender, rcpt,
	  "tester", true },
	{ "no part matches", "[\"from\", \"to\", \"auth\"] \"nobody\"", sender, rcpt, "tester",
	  false },
};

class EnvelopeMatch : public ::testing::TestWithParam<envelope_case> {};

TEST_P(EnvelopeMatch, Result)
{
	const envelope_case &c = GetParam();
	// The discard in the body makes the result visible: it cancels the implicit keep, so a
	// matching test leaves INBOX empty, while a failing one lets the message be kept.
	compile_result compiled = compile_script("require \"envelope\";\nif envelope " + c.test +
						 " { discard; }\n", true);

	ASSERT_TRUE(compiled.ok) << compiled.errors;

	runtime_fixture fx(test_message());

	// All three fields are assigned in every case, NULL included, so nothing the fixture put there
	// can decide the outcome. This has to happen before execute, which reads them through the
	// message data.
	fx.msgdata.return_path = c.return_path;
	fx.msgdata.to_address = c.to_address;
	fx.msgdata.auth_user = c.auth_user;
	// Missing and unparsable paths go through here too: they must count as a failed match and not
	// as a run-time error.
	EXPECT_EQ(fx.execute(compiled.sbin), SIEVE_EXEC_OK) << fx.handler.text();
	// discard ran exactly when the test matched.
	EXPECT_EQ(fx.stored("INBOX").empty(), c.matches);
}

INSTANTIATE_TEST_SUITE_P(Cases, EnvelopeMatch, ::testing::ValuesIn(envelope_cases),
			 case_name<envelope_case>);

/* Validation and dump */

struct validate_case {
	const char *name;
	std::string script;
	std::string errors;
};

const std::vector<validate_case> validate_cases = {
	{ "unknown part", "require \"envelope\";\nif envelope \"sender\" \"x\" { }\n",
	  err_line(2, "specified envelope part 'sender' is not supported by the envelope test") },
	{ "unknown part in a list",
	  "require \"envelope\";\nif envelope [\"from\",\n\"bogus\"] \"x\" { }\n",
	  err_line(3, "specified envelope part 'bogus' is not supported by the envelope test") },
	{ "auth with localpart", "require \"envelope\";\nif envelope :localpart \"auth\" \"x\" { }\n",
	  err_line(2, "address part ':localpart' specified while non-address envelope part "
		   "'auth' is tested with the envelope test") },
	{ "auth with all", "require \"envelope\";\nif envelope :all [\"to\", \"auth\"] \"x\" { }\n",
	  err_line(2, "address part ':all' specified while non-address envelope part "
		   "'auth' is tested with the envelope test") },
	{ "number key", "require \"envelope\";\nif envelope \"from\" 1 { }\n",
	  err_line(2, "the envelope test expects a string list as argument 2 (key list), "
		   "but a number was found") },
	{ "not required", "if envelope \"from\" \"x\" { }\n",
	  err_line(1, "unknown test 'envelope' (only reported once at first occurence)") },
};

class EnvelopeValidate : public ::testing::TestWithParam<validate_case> {};

TEST_P(EnvelopeValidate, Errors)
{
	const validate_case &c = GetParam();
	compile_result compiled = compile_script(c.script, false);

	EXPECT_FALSE(compiled.ok);
	// The complete text is compared, so an additional message fails the case just as a wrong one
	// does.
	EXPECT_EQ(compiled.errors, c.errors);
}

INSTANTIATE_TEST_SUITE_P(Cases, EnvelopeValidate, ::testing::ValuesIn(validate_cases),
			 case_name<validate_case>);

// Only fragments are looked for, without addresses, so the operation's encoding may change size
// without touching this test. The number in brackets is the string's length: 4 for "from" and 7
// for "example".
TEST(EnvelopeDump, Operation)
{
	compile_result compiled = compile_script(
		"require \"envelope\";\nif envelope :domain :contains \"from\" \"example\" { }\n",
		true);

	ASSERT_TRUE(compiled.ok) << compiled.errors;

	std::string dump = dump_binary(compiled.sbin);

	EXPECT_NE(dump.find("ENVELOPE"), std::string::npos) << dump;
	EXPECT_NE(dump.find("envelope part: STR[4] \"from\""), std::string::npos) << dump;
	EXPECT_NE(dump.find("key list: STR[7] \"example\""), std::string::npos) << dump;
	// Neither string operand contains this word, so finding it means that the address part was
	// dumped.
	EXPECT_NE(dump.find("domain"), std::string::npos) << dump;
}

} // namespace
