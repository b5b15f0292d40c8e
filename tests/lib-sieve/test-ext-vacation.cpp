// vacation through the interpreter: the whole reply, the subject rules, every rule that refuses
// a reply with its log line, the duplicate key and its expiry through the recording double,
// missing callbacks and failed sends, conflicts, validation and dump.
#include "lib.h"
#include "ioloop.h"
#include "md5.h"
#include "sieve.h"
#include "sieve-binary.h"

#include "sieve-fixture.h"
#include "sieve-validator-fixture.h"
#include "sieve-interpreter-fixture.h"
#include "ext-vacation-fixture.h"

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace {

// Builds a message with fixed From, To and Message-ID lines. The headers argument is inserted
// unchanged in front of Message-ID, so each line in it must end in a newline. An empty subject
// leaves the Subject line out instead of writing an empty one. The fixed id is what the tests
// expect in In-Reply-To and in the log prefix.
std::string message_with(const std::string &headers, const std::string &subject = "Hello")
{
	std::string text = "From: Alice <alice@example.org>\n"
		"To: Tester <tester@example.org>\n";

	if (!subject.empty())
		text += "Subject: " + subject + "\n";
	return text + headers + "Message-ID: <42@example.org>\n\nBody.\n";
}

// Returns the digest as MD5_RESULTLEN raw bytes, not as hex digits. The length is passed
// explicitly because a digest may contain zero bytes, at which a plain conversion from a character
// pointer would stop.
std::string md5_key(const std::string &data)
{
	unsigned char digest[MD5_RESULTLEN];

	md5_get_digest(data.data(), data.size(), digest);
	return std::string((const char *)digest, MD5_RESULTLEN);
}

// Replaces the two lines that differ from run to run with fixed text, so that a whole reply can be
// compared. It checks their format as well: a line that does not fit its pattern stays as it is,
// and the caller's comparison then fails.
std::string blank_variable_lines(const std::string &text)
{
	static const std::regex id_re("^Message-ID: <pelmora-sieve-[0-9]+-[0-9]+-[0-9]+@"
				      "host\\.example\\.org>\r\n");
	// The day may have one digit or two, or be padded with a space. The line break before Date is
	// part of the match, so the replacement has to put it back.
	static const std::regex date_re("\r\nDate: [A-Z][a-z]{2}, [ 0-9]?[0-9] [A-Z][a-z]{2} "
					"[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} [-+][0-9]{4}\r\n");
	std::string out = std::regex_replace(text, id_re, "Message-ID: ID\r\n",
					     std::regex_constants::format_first_only);

	return std::regex_replace(out, date_re, "\r\nDate: DATE\r\n",
				  std::regex_constants::format_first_only);
}

// Keeps what a run left behind after its runtime fixture is gone. The code stays at -100 until the
// script has been executed, so a run that stopped earlier shows up in the caller's check of the
// code.
struct vacation_run {
	response_double responses;
	std::string log;
	int code = -100;
};

// Runs script over message; sender NULL leaves the fixture's.
void run_vacation(vacation_run &r, const std::string &script, const std::string &message,
		  const char *sender = NULL, bool callbacks = true,
		  const char *recipient = "tester@example.org")
{
	compile_result compiled = compile_script("require \"vacation\";\n" + script, true);

	// Inside a helper, a failed assertion returns from the helper only. The calling test goes on,
	// and finds the code still at its initial value.
	ASSERT_TRUE(compiled.ok) << compiled.errors;

	runtime_fixture fx(message);

	if (sender != NULL)
		fx.msgdata.return_path = sender;
	// Unlike the sender, a NULL recipient is not skipped but stored, which is how the cases
	// without a recipient are produced.
	fx.msgdata.to_address = recipient;
	// Installing has to come before execute. Without it, the environment has none of the double's
	// callbacks, which NoMeansToSend relies on.
	if (callbacks)
		r.responses.install(fx.senv);
	r.code = fx.execute(compiled.sbin);
	// Copies the log out now, because the handler belongs to the fixture and goes away when this
	// function returns.
	r.log = fx.handler.text();
	// vacation never touches the keep.
	EXPECT_EQ(fx.stored("INBOX").size(), 1u);
}

TEST(VacationReply, WholeMessage)
{
	vacation_run r;

	run_vacation(r, "vacation :days 3 \"I am away.\";\n", message_with(""));
	// Asserted together with the count below, before sent[0] is read, since indexing an empty
	// vector is undefined.
	ASSERT_EQ(r.code, SIEVE_EXEC_OK) << r.log;
	ASSERT_EQ(r.responses.sent.size(), 1u);
	EXPECT_EQ(r.responses.sent[0].to, "sender@example.org");
	// With a null return path, a bounce of the automatic reply has no address to go to.
	EXPECT_TRUE(r.responses.sent[0].null_return_path);
	// Compares the complete text, so the order of the header lines, the CRLF line ends and the
	// line end added after the reason all count. A new or moved header in the reply means changing
	// this string.
	EXPECT_EQ(blank_variable_lines(r.responses.sent[0].text),
		  "Message-ID: ID\r\n"
		  "Date: DATE\r\n"
		  "From: <tester@example.org>\r\n"
		  "To: <sender@example.org>\r\n"
		  "Subject: Auto: Hello\r\n"
		  "In-Reply-To: <42@example.org>\r\n"
		  "Auto-Submitted: auto-replied (vacation)\r\n"
		  "X-Sieve: Pelmora Sieve 0.0.1\r\n"
		  "Precedence: bulk\r\n"
		  "MIME-Version: 1.0\r\n"
		  "Content-Type: text/plain; charset=utf-8\r\n"
		  "Content-Transfer-Encoding: 8bit\r\n"
		  "\r\n"
		  "I am away.\r\n");
	EXPECT_NE(r.log.find("info: sent vacation response to <sender@example.org>.\n"),
		  std::string::npos) << r.log;
}

TEST(VacationReply, MimeFromAndSubject)
{
	vacation_run r;

	// With :mime the reason brings its own header lines and the blank line that ends them. The
	// line breaks in this literal are real CRLF characters inside the script's string.
	run_vacation(r, "vacation :mime :from \"Me <ME@Example.ORG>\" :subject \"Away\" "
		     "\"Content-Type: text/plain\r\n\r\nAway.\";\n", message_with(""));
	ASSERT_EQ(r.code, SIEVE_EXEC_OK) << r.log;
	ASSERT_EQ(r.responses.sent.size(), 1u);

	const std::string &text = r.responses.sent[0].text;

	// The display name "Me" is dropped and the domain is put in lower case, while the local part
	// keeps its capitals.
	EXPECT_NE(text.find("\r\nFrom: <ME@example.org>\r\n"), std::string::npos) << text;
	EXPECT_NE(text.find("\r\nSubject: Away\r\n"), std::string::npos) << text;
	// The reason's own header has to follow MIME-Version directly, with no content type or
	// transfer encoding added in between.
	EXPECT_NE(text.find("MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nAway.\r\n"),
		  std::string::npos) << text;
	EXPECT_EQ(text.find("charset=utf-8"), std::string::npos) << text;
}

// A nonempty tags string must end in a space, as it is placed directly before the quoted reason.
// An empty subject_header means a message with no Subject line.
struct subject_case {
	const char *name;
	std::string tags;
	std::string subject_header;
	std::string subject;
};

// An empty :subject counts as none given, so the message's subject is used. The long one is cut to
// 80 characters in all: 6 for "Auto: ", 71 of the 100 letters, and 3 dots.
const std::vector<subject_case> subject_cases = {
	{ "from the message", "", "Hello", "Auto: Hello" },
	{ "no subject", "", "", "Automated reply" },
	{ "explicit", ":subject \"Gone\" ", "Hello", "Gone" },
	{ "empty explicit uses the message", ":subject \"\" ", "Hello", "Auto: Hello" },
	{ "long subject cut", "", std::string(100, 'x'),
	  "Auto: " + std::string(71, 'x') + "..." },
};

class VacationSubject : public ::testing::TestWithParam<subject_case> {};

TEST_P(VacationSubject, Line)
{
	const subject_case &c = GetParam();
	vacation_run r;

	run_vacation(r, "vacation " + c.tags + "\"away\";\n", message_with("", c.subject_header));
	ASSERT_EQ(r.code, SIEVE_EXEC_OK) << r.log;
	ASSERT_EQ(r.responses.sent.size(), 1u) << r.log;
	// The line breaks on both sides make this match the complete line, so a longer subject that
	// merely begins with the expected one does not pass.
	EXPECT_NE(r.responses.sent[0].text.find("\r\nSubject: " + c.subject + "\r\n"),
		  std::string::npos) << r.responses.sent[0].text;
}

INSTANTIATE_TEST_SUITE_P(Cases, VacationSubject, ::testing::ValuesIn(subject_cases),
			 case_name<subject_case>);

/* Refusals */

struct refusal_case {
	// A NULL sender keeps the fixture's return path, while a NULL recipient means that the message
	// has none.
	const char *name;
	std::string script;
	std::string headers;
	const char *sender;
	const char *recipient;
	// "" when the reply goes out.
	std::string log;
};

const char *const rcpt = "tester@example.org";

// Some rows pin down how text is compared. "Auto-Submitted: No" still permits a reply, the log
// repeats a precedence as the message wrote it, "owner-" is refused but "Owner-" is answered, and
// :addresses must agree in case. The rows without a recipient show two separate steps: :addresses
// can establish that the message was meant for the user, but the reply still needs an address to
// come from, which :from then supplies.
const std::vector<refusal_case> refusal_cases = {
	{ "null path", "vacation \"x\";\n", "", "<>", rcpt,
	  "info: discarded vacation reply to <>.\n" },
	{ "empty sender", "vacation \"x\";\n", "", "", rcpt,
	  "info: discarded vacation reply to <>.\n" },
	{ "unparsable sender", "vacation \"x\";\n", "", "Mail System <MAILER-DAEMON@mx.org>", rcpt,
	  "info: discarded vacation reply to unparsable sender "
	  "<Mail System <MAILER-DAEMON@mx.org>>.\n" },
	{ "own address", "vacation \"x\";\n", "", "<tester@example.org>", rcpt,
	  "info: discarded vacation reply to own address.\n" },
	{ "list header", "vacation \"x\";\n", "List-Id: <list.example.org>\n", NULL, rcpt,
	  "info: discarding vacation response to mailinglist recipient <sender@example.org>.\n" },
	{ "list archive", "vacation \"x\";\n", "List-Archive: <http://x>\n", NULL, rcpt,
	  "info: discarding vacation response to mailinglist recipient <sender@example.org>.\n" },
	{ "auto-generated", "vacation \"x\";\n", "Auto-Submitted: auto-generated\n", NULL, rcpt,
	  "info: discardig vacation response to auto-submitted message from "
	  "<sender@example.org>.\n" },
	{ "auto-submitted no", "vacation \"x\";\n", "Auto-Submitted: No\n", NULL, rcpt, "" },
	{ "precedence bulk", "vacation \"x\";\n", "Precedence: Bulk\n", NULL, rcpt,
	  "info: discarding vacation response to precedence=Bulk message from "
	  "<sender@example.org>.\n" },
	{ "precedence junk", "vacation \"x\";\n", "Precedence: junk\n", NULL, rcpt,
	  "info: discarding vacation response to precedence=junk message from "
	  "<sender@example.org>.\n" },
	{ "precedence list", "vacation \"x\";\n", "Precedence: list\n", NULL, rcpt,
	  "info: discarding vacation response to precedence=list message from "
	  "<sender@example.org>.\n" },
	{ "precedence first-class", "vacation \"x\";\n", "Precedence: first-class\n", NULL, rcpt,
	  "" },
	{ "mailer daemon", "vacation \"x\";\n", "", "<mailer-daemon@mx.example.org>", rcpt,
	  "info: not sending vacation response to system address "
	  "<mailer-daemon@mx.example.org>.\n" },
	{ "listserv", "vacation \"x\";\n", "", "LISTSERV@example.org", rcpt,
	  "info: not sending vacation response to system address <LISTSERV@example.org>.\n" },
	{ "request address", "vacation \"x\";\n", "", "list-request@example.org", rcpt,
	  "info: not sending vacation response to system address <list-request@example.org>.\n" },
	{ "owner lower case", "vacation \"x\";\n", "", "owner-list@example.org", rcpt,
	  "info: not sending vacation response to system address <owner-list@example.org>.\n" },
	{ "Owner capitalised", "vacation \"x\";\n", "", "Owner-list@example.org", rcpt, "" },
	{ "implicitly delivered", "vacation \"x\";\n", "", NULL, "other@example.org",
	  "info: discarding vacation response for implicitly delivered message.\n" },
	{ "explicit by addresses", "vacation :addresses [\"a@b.c\", \"tester@example.org\"] \"x\";\n",
	  "", NULL, "other@example.org", "" },
	{ "address case matters", "vacation :addresses \"TESTER@example.org\" \"x\";\n", "", NULL,
	  "other@example.org",
	  "info: discarding vacation response for implicitly delivered message.\n" },
	{ "no recipient, no addresses", "vacation \"x\";\n", "", NULL, NULL,
	  "info: discarding vacation response for implicitly delivered message.\n" },
	{ "no recipient, from addresses", "vacation :addresses \"tester@example.org\" "
	  ":from \"me@example.org\" \"x\";\n", "", NULL, NULL, "" },
	{ "no recipient, no from", "vacation :addresses \"tester@example.org\" \"x\";\n", "", NULL,
	  NULL, "info: discarding vacation response to <sender@example.org>: "
	  "no recipient address to send it from.\n" },
};

class VacationRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(VacationRefusal, LogLine)
{
	const refusal_case &c = GetParam();
	vacation_run r;

	run_vacation(r, c.script, message_with(c.headers), c.sender, true, c.recipient);
	// A refused reply is a normal outcome, not a failure, so the code is the same in both branches
	// below.
	ASSERT_EQ(r.code, SIEVE_EXEC_OK) << r.log;
	if (c.log.empty()) {
		EXPECT_EQ(r.responses.sent.size(), 1u) << r.log;
		EXPECT_NE(r.log.find("info: sent vacation response to <"), std::string::npos)
			<< r.log;
	} else {
		EXPECT_TRUE(r.responses.sent.empty()) << r.log;
		// Including the msgid prefix ties the log line to this message and makes sure that the
		// expected text starts right after it.
		EXPECT_NE(r.log.find("msgid=<42@example.org>: " + c.log), std::string::npos)
			<< r.log;
		// A refusal must leave no mark, or a later message from this sender that deserves a reply
		// would be taken for a duplicate.
		EXPECT_TRUE(r.responses.marks.empty());
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, VacationRefusal, ::testing::ValuesIn(refusal_cases),
			 case_name<refusal_case>);

/* Duplicate key and expiry */

TEST(VacationDuplicate, KeyAndExpiry)
{
	const struct {
		std::string script, handle;
		time_t days;
	} cases[] = {
		{ "vacation \"away\";\n", "away<default-subject><default-from><NO-MIME>", 7 },
		{ "vacation :days 0 \"away\";\n", "away<default-subject><default-from><NO-MIME>", 1 },
		{ "vacation :days 4000000000 \"away\";\n",
		  "away<default-subject><default-from><NO-MIME>", 4000000000 },
		{ "vacation :subject \"S\" :from \"me@example.org\" :mime \"away\";\n",
		  "awaySme@example.org<MIME>", 7 },
		{ "vacation :handle \"h1\" :days 2 \"one reason\";\n", "h1", 2 },
		{ "vacation :handle \"h1\" \"another reason\";\n", "h1", 7 },
	};

	for (const auto &c : cases) {
		vacation_run r;

		run_vacation(r, c.script, message_with(""));
		ASSERT_EQ(r.code, SIEVE_EXEC_OK) << r.log;

		// The sender goes into the key without angle brackets and with no separator before the
		// handle.
		std::string key = md5_key("sender@example.org" + c.handle);

		ASSERT_EQ(r.responses.checked.size(), 1u) << c.script;
		// The key that is looked up and the key that is marked must be identical, otherwise a
		// repeated message would never be recognised.
		EXPECT_EQ(r.responses.checked[0], key) << c.script;
		ASSERT_EQ(r.responses.marks.size(), 1u) << c.script;
		EXPECT_EQ(r.responses.marks[0].key, key);
		EXPECT_EQ(r.responses.marks[0].user, "tester");
		// Days are turned into seconds, so 2 days add 172800. The exact comparison relies on
		// ioloop_time not having moved between the marking and this line.
		EXPECT_EQ(r.responses.marks[0].expiry, ioloop_time + c.days * 86400) << c.script;
	}
}

TEST(VacationDuplicate, SeenKeyNotAnswered)
{
	vacation_run r;

	// Must be in place before the run, because the lookup happens during it. The key is the
	// sender's address followed directly by the default handle for the reason "away".
	r.responses.seen.insert(md5_key("sender@example.orgaway<default-subject><default-from>"
					"<NO-MIME>"));
	run_vacation(r, "vacation \"away\";\n", message_with(""));
	EXPECT_EQ(r.code, SIEVE_EXEC_OK);
	EXPECT_TRUE(r.responses.sent.empty());
	// A duplicate does not set a new mark, so repeated messages do not prolong the period without
	// replies.
	EXPECT_TRUE(r.responses.marks.empty());
	EXPECT_NE(r.log.find("info: discarded duplicate vacation response to "
			     "<sender@example.org>.\n"), std::string::npos) << r.log;
}

/* Failures */

TEST(VacationFailure, NoMeansToSend)
{
	vacation_run r;

	// The last argument leaves the callbacks out. Even though the action fails, run_vacation still
	// expects the message to be in INBOX.
	run_vacation(r, "vacation \"away\";\n", message_with(""), NULL, false);
	EXPECT_EQ(r.code, SIEVE_EXEC_FAILURE);
	EXPECT_NE(r.log.find("error: vacation action has no means to send mail."),
		  std::string::npos) << r.log;
	EXPECT_NE(r.log.find("error: failed to send vacation response to <sender@example.org>.\n"),
		  std::string::npos) << r.log;
}

TEST(VacationFailure, FailedSendNotMarked)
{
	vacation_run r;

	// Makes the double report failure when the outgoing message is closed, that is, after its text
	// has been written.
	r.responses.close_result = false;
	run_vacation(r, "vacation \"away\";\n", message_with(""));
	EXPECT_EQ(r.code, SIEVE_EXEC_FAILURE);
	// The mark may only follow a successful send. Otherwise the sender would get no reply now and
	// none to later messages until the mark expired.
	EXPECT_TRUE(r.responses.marks.empty());
	EXPECT_NE(r.log.find("error: failed to send vacation response to <sender@example.org>.\n"),
		  std::string::npos) << r.log;
}

TEST(VacationFailure, LineBreakInMessageIdDropped)
{
	compile_result compiled = compile_script("require \"vacation\";\nvacation \"away\";\n",
						 true);

	ASSERT_TRUE(compiled.ok) << compiled.errors;

	runtime_fixture fx(message_with(""));
	response_double responses;

	// Sets the id directly in the message data, between building the fixture and executing, which
	// is why this test does not go through run_vacation.
	fx.msgdata.id = "<a@b>\r\nBcc: victim@example.net";
	responses.install(fx.senv);
	EXPECT_EQ(fx.execute(compiled.sbin), SIEVE_EXEC_OK) << fx.handler.text();
	ASSERT_EQ(responses.sent.size(), 1u);
	// The header is left out as a whole, not cut at the line break. If the id were copied, the
	// text after the break would become a header line of its own.
	EXPECT_EQ(responses.sent[0].text.find("In-Reply-To"), std::string::npos);
	EXPECT_EQ(responses.sent[0].text.find("victim"), std::string::npos);
}

struct runtime_from_case {
	const char *name;
	// Replaces "ab@example.org" in the code, so that only the run sees it.
	const char *from;
	// The From line of the reply, or "" when the action must fail with the error.
	std::string from_line;
};

const std::vector<runtime_from_case> runtime_from_cases = {
	{ "line break dropped", "a\r@example.org", "\r\nFrom: <a@example.org>\r\n" },
	{ "normalized", "AB@Example.ORG", "\r\nFrom: <AB@example.org>\r\n" },
	{ "invalid", "ab@@xample.org", "" },
};

class VacationRuntimeFrom : public ::testing::TestWithParam<runtime_from_case> {};

TEST_P(VacationRuntimeFrom, CheckedWhenRun)
{
	const runtime_from_case &c = GetParam();
	// Compiles with a valid address, because the validator rejects an invalid one in a literal and
	// the check at run time would not be reached.
	compile_result compiled = compile_script(
		"require \"vacation\";\nvacation :from \"ab@example.org\" \"away\";\n", true);

	ASSERT_TRUE(compiled.ok) << compiled.errors;

	std::vector<unsigned char> code = program_bytes(compiled.sbin);
	const std::string literal = "ab@example.org";
	// Finds the first place where the address appears in the program's bytes. Its distance from
	// the beginning is the offset to be overwritten.
	auto at = std::search(code.begin(), code.end(), literal.begin(), literal.end());

	ASSERT_NE(at, code.end());
	// With equal lengths the overwrite changes only the string's own bytes, and everything behind
	// it stays at its offset. strlen can be used since no replacement contains a zero byte.
	ASSERT_EQ(strlen(c.from), literal.size());
	sieve_binary_update_data(compiled.sbin, (sieve_size_t)(at - code.begin()), c.from,
				 literal.size());

	runtime_fixture fx(message_with(""));
	response_double responses;

	responses.install(fx.senv);
	if (c.from_line.empty()) {
		EXPECT_EQ(fx.execute(compiled.sbin), SIEVE_EXEC_FAILURE) << fx.handler.text();
		EXPECT_NE(fx.handler.text().find("error: specified :from address 'ab@@xample.org' "
						 "is invalid for vacation action: "),
			  std::string::npos) << fx.handler.text();
		EXPECT_TRUE(responses.sent.empty());
	} else {
		EXPECT_EQ(fx.execute(compiled.sbin), SIEVE_EXEC_OK) << fx.handler.text();
		ASSERT_EQ(responses.sent.size(), 1u);
		EXPECT_NE(responses.sent[0].text.find(c.from_line), std::string::npos)
			<< responses.sent[0].text;
	}
	// Checked after both branches: the message is kept whether the reply was sent or the action
	// failed.
	EXPECT_EQ(fx.stored("INBOX").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, VacationRuntimeFrom, ::testing::ValuesIn(runtime_from_cases),
			 case_name<runtime_from_case>);

/* Conflicts, validation, dump */

TEST(VacationResult, Duplicate)
{
	const struct {
		std::string script, error;
	} cases[] = {
		{ "vacation \"a\";\nvacation \"b\";\n",
		  "line 3: error: duplicate vacation action not allowed "
		  "(previously triggered one was here: line 2).\n" },
	};

	for (const auto &c : cases) {
		vacation_run r;

		run_vacation(r, c.script, message_with(""));
		EXPECT_EQ(r.code, SIEVE_EXEC_FAILURE);
		EXPECT_NE(r.log.find(c.error), std::string::npos) << r.log;
		// The conflict stops the first reply too, not just the second one.
		EXPECT_TRUE(r.responses.sent.empty());
	}
}

TEST(VacationResult, BesideDelivery)
{
	// Compiled here and not through run_vacation, which requires only vacation and expects the
	// message in INBOX, whereas this script files it elsewhere.
	compile_result compiled = compile_script(
		"require [\"vacation\", \"fileinto\"];\nvacation \"away\";\nfileinto \"Work\";\n"
		"redirect \"bob@example.org\";\n", true);

	ASSERT_TRUE(compiled.ok) << compiled.errors;

	runtime_fixture fx(message_with(""));
	response_double responses;

	// The script files into "Work", which nothing in this test creates beforehand.
	fx.senv.mailbox_autocreate = true;
	responses.install(fx.senv);
	EXPECT_EQ(fx.execute(compiled.sbin), SIEVE_EXEC_OK) << fx.handler.text();
	EXPECT_EQ(fx.stored("Work").size(), 1u);
	// The reply and the forward, in script order.
	ASSERT_EQ(responses.sent.size(), 2u);
	EXPECT_EQ(responses.sent[0].to, "sender@example.org");
	EXPECT_EQ(responses.sent[1].to, "bob@example.org");
}

TEST(VacationResult, Listing)
{
	compile_result compiled = compile_script(
		"require \"vacation\";\nvacation :days 2 :subject \"S\" :from \"me@example.org\" "
		":handle \"H\" \"I am away.\";\n", true);

	ASSERT_TRUE(compiled.ok) << compiled.errors;

	runtime_fixture fx(message_with(""));
	memory_ostream out;

	// Lists the actions on the stream instead of carrying them out, so no sending callbacks are
	// installed. The expected return value is 1.
	EXPECT_EQ(sieve_test(compiled.sbin, &fx.msgdata, &fx.senv, &fx.estatus, out.stream,
			     fx.handler.ehandler, NULL), 1);

	std::string text = out.text();

	// One connected string, so the order and alignment of the lines are checked as well as their
	// content. The explicit handle is listed as written, not as its digest.
	EXPECT_NE(text.find(" * send vacation message:\n"
			    "    => days   : 2\n"
			    "    => subject: S\n"
			    "    => from   : me@example.org\n"
			    "    => handle : H\n"
			    "\nSTART MESSAGE\nI am away.\nEND MESSAGE\n"), std::string::npos) << text;
}

TEST(VacationValidate, Errors)
{
	const struct {
		std::string script, errors;
	} cases[] = {
		{ "vacation :subject;\n",
		  err_line(1, "the :subject tag for the vacation command requires a string as "
			   "parameter, but none was found") },
		{ "vacation :days \"x\" \"r\";\n",
		  err_line(1, "the :days tag for the vacation command requires a number as "
			   "parameter, but a string was found") },
		{ "vacation :from \"not an address\" \"r\";\n",
		  err_line(1, "specified :from address 'not an address' is invalid for vacation "
			   "action: invalid local part") },
		{ "vacation 1;\n",
		  err_line(1, "the vacation command expects a string as argument 1 (reason), "
			   "but a number was found") },
	};

	for (const auto &c : cases) {
		compile_result compiled = compile_script("require \"vacation\";\n" + c.script,
							 false);

		EXPECT_FALSE(compiled.ok) << c.script;
		// Lines are one down behind the require.
		std::string errors = std::regex_replace(c.errors, std::regex("^line 1:"),
							"line 2:");

		// Every case compares the first 40 characters; a shorter text is simply taken whole. The
		// complete text is then compared for each case but the one with :from.
		EXPECT_EQ(compiled.errors.substr(0, 40), errors.substr(0, 40)) << compiled.errors;
		if (c.script.find(":from") == std::string::npos) {
			EXPECT_EQ(compiled.errors, errors);
		}
	}
}

TEST(VacationDump, Operation)
{
	compile_result compiled = compile_script(
		"require \"vacation\";\nvacation :days 3 :subject \"S\" :from \"me@example.org\" "
		":addresses [\"a@b.c\", \"d@e.f\"] :mime :handle \"H\" \"R\";\n", true);

	ASSERT_TRUE(compiled.ok) << compiled.errors;

	std::string dump = dump_binary(compiled.sbin);

	for (const char *piece : { "VACATION", "days: NUM 3", "subject: STR[1] \"S\"",
				   "from: STR[14] \"me@example.org\"", "addresses: STRLIST",
				   "mime", "reason: STR[1] \"R\"", "handle: STR[1] \"H\"" })
		EXPECT_NE(dump.find(piece), std::string::npos) << piece << "\n" << dump;
}

} // namespace
