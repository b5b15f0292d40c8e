// reject through the interpreter: the whole notification handed to the sending callbacks, the
// senders that get none (null, unparsable, system), values with line breaks kept out of its
// fields, missing callbacks and failed sends, conflicts and duplicates, validation and dump.
#include "lib.h"
#include "hostpid.h"
#include "sieve.h"

#include "sieve-fixture.h"
#include "sieve-validator-fixture.h"
#include "sieve-interpreter-fixture.h"
#include "ext-vacation-fixture.h"

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace {

// Content-Type describes the body, and only headers are sent back, so WholeNotification expects
// this field to be missing from the returned part while the others stay.
const std::string reject_message =
	"From: Alice <alice@example.org>\n"
	"To: tester@example.org\n"
	"Original-Recipient: rfc822; tester@old.example.org\n"
	"Subject: Quarterly report\n"
	"Content-Type: text/plain; charset=us-ascii\n"
	"Message-ID: <1234@example.org>\n"
	"\n"
	"Body text that never comes back.\n";

// Message-ID and Date vary; they are checked by pattern and then blanked.
std::string blank_variable_lines(const std::string &text)
{
	// Anchored to the start of the text, so the field has to be the first line. A line that does
	// not fit the pattern is left as it is, and the comparison with expected_mdn then fails.
	static const std::regex id_re("^Message-ID: <pelmora-sieve-[0-9]+-[0-9]+-[0-9]+@"
				      "host\\.example\\.org>\r\n");
	// The day may be written "5", " 5" or "15"; the rest of the date has fixed widths.
	static const std::regex date_re("\r\nDate: [A-Z][a-z]{2}, [ 0-9]?[0-9] [A-Z][a-z]{2} "
					"[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} [-+][0-9]{4}\r\n");
	// Only the first hit is blanked, so a second generated field would remain visible and fail the
	// comparison.
	std::string out = std::regex_replace(text, id_re, "Message-ID: ID\r\n",
					     std::regex_constants::format_first_only);

	return std::regex_replace(out, date_re, "\r\nDate: DATE\r\n",
				  std::regex_constants::format_first_only);
}

// The three arguments are the parts that differ between tests. recipient_line and final_lines
// bring their own CRLF, and final_lines may be empty. header keeps the bare LF of the stored
// message and includes its closing blank line, while generated lines end in CRLF; the mix is part
// of what is compared.
std::string expected_mdn(const std::string &recipient_line, const std::string &final_lines,
			 const std::string &header)
{
	// Worked out at run time because it contains the process id. The same string has to appear in
	// the Content-Type field and in each delimiter line.
	const std::string boundary = std::string(my_pid) + "/host.example.org";

	return "Message-ID: ID\r\n"
		"Date: DATE\r\n"
		"From: Mail Delivery Subsystem <postmaster@example.org>\r\n"
		"To: <sender@example.org>\r\n"
		"MIME-Version: 1.0\r\n"
		"Content-Type: multipart/report; report-type=disposition-notification;\r\n"
		"\tboundary=\"" + boundary + "\"\r\n"
		"Subject: Automatically rejected mail\r\n"
		"Auto-Submitted: auto-replied (rejected)\r\n"
		"Precedence: bulk\r\n"
		"\r\n"
		"This is a MIME-encapsulated message\r\n"
		"\r\n"
		"--" + boundary + "\r\n"
		"Content-Type: text/plain; charset=utf-8\r\n"
		"Content-Disposition: inline\r\n"
		"Content-Transfer-Encoding: 8bit\r\n"
		"\r\n" + recipient_line +
		"Not wanted here.\r\n"
		"--" + boundary + "\r\n"
		"Content-Type: message/disposition-notification\r\n"
		"\r\n"
		"Reporting-UA: host.example.org; Pelmora Mail Delivery Agent\r\n" + final_lines +
		"Disposition: automatic-action/MDN-sent-automatically; deleted\r\n"
		"\r\n"
		"--" + boundary + "\r\n"
		"Content-Type: message/rfc822\r\n"
		"\r\n" + header +
		"\r\n"
		"\r\n"
		"--" + boundary + "--\r\n";
}

const std::string reject_script = "require \"reject\";\nreject \"Not wanted here.\";\n";

class Reject : public ::testing::Test {
protected:
	// googletest builds a new fixture object for each test, so the list of sent mail starts empty
	// every time.
	response_double responses;

	int run(const std::string &script, runtime_fixture &fx, bool callbacks = true)
	{
		compile_result compiled = compile_script(script, true);

		// EXPECT and a manual return, because ASSERT macros can only be used in functions that
		// return void. The -100 stands for a script that never ran.
		EXPECT_TRUE(compiled.ok) << compiled.errors;
		if (!compiled.ok)
			return -100;
		// The callbacks go into the script environment before execute() uses it. NoMeansToSend
		// passes false to leave them out.
		if (callbacks)
			responses.install(fx.senv);
		return fx.execute(compiled.sbin);
	}
};

TEST_F(Reject, WholeNotification)
{
	runtime_fixture fx(reject_message);

	ASSERT_EQ(run(reject_script, fx), SIEVE_EXEC_OK) << fx.handler.text();
	// Must be an ASSERT: the lines below index sent[0], which would be out of range if nothing had
	// been sent.
	ASSERT_EQ(responses.sent.size(), 1u);
	EXPECT_EQ(responses.sent[0].to, "sender@example.org");
	// An empty return path keeps a notification that cannot be delivered from causing a bounce of
	// its own.
	EXPECT_TRUE(responses.sent[0].null_return_path);
	EXPECT_EQ(blank_variable_lines(responses.sent[0].text),
		  expected_mdn("Your message to <tester@example.org> was automatically rejected:\r\n",
			       "Original-Recipient: rfc822; rfc822; tester@old.example.org\r\n"
			       "Final-Recipient: rfc822; tester@example.org\r\n"
			       "Original-Message-ID: <1234@example.org>\r\n",
			       "From: Alice <alice@example.org>\n"
			       "To: tester@example.org\n"
			       "Original-Recipient: rfc822; tester@old.example.org\n"
			       "Subject: Quarterly report\n"
			       "Message-ID: <1234@example.org>\n"
			       "\n"));
	// The implicit keep is cancelled.
	EXPECT_TRUE(fx.stored("INBOX").empty());
	EXPECT_NE(fx.handler.text().find("msgid=<1234@example.org>: info: rejected.\n"),
		  std::string::npos) << fx.handler.text();
}

// The notification as an independent MIME reader sees it: one line per part with its type and
// the fields that matter.
std::string mime_outline(const temp_dir &dir, const std::string &text)
{
	std::string path = dir.write("mdn.eml", text);
	// The Python program is wrapped in single quotes for the shell, so it must not contain any
	// itself; its strings use double quotes. The last line printed is the number of defects the
	// parser found in the outer message.
	std::string cmd = "python3 -c 'import sys,email,email.policy\n"
		"m=email.message_from_binary_file(open(sys.argv[1],\"rb\"),policy=email.policy.default)\n"
		"print(m.get_content_type(),m.get_param(\"report-type\"),m[\"subject\"],m[\"to\"])\n"
		"for p in m.iter_parts():\n"
		" print(p.get_content_type(),p.get_content_disposition())\n"
		" if p.get_content_type()==\"text/plain\": print(repr(p.get_content()))\n"
		" if p.get_content_type()==\"message/rfc822\": print(p.get_payload()[0][\"subject\"])\n"
		"print(len(m.defects))' " + path;
	FILE *p = popen(cmd.c_str(), "r");
	std::string out;
	char buf[512];
	size_t n;

	// This text can never equal an expected outline, so a failed start shows up in the caller's
	// comparison.
	if (p == NULL)
		return "popen failed";
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, n);
	(void)pclose(p);
	return out;
}

TEST_F(Reject, ReadByMimeParser)
{
	runtime_fixture fx(reject_message);

	ASSERT_EQ(run(reject_script, fx), SIEVE_EXEC_OK) << fx.handler.text();
	ASSERT_EQ(responses.sent.size(), 1u);
	// The content ends in "here." with no line break, since in MIME the break before a delimiter
	// line belongs to the delimiter. The CRLF inside the text is read as \n, which repr() prints
	// as a backslash and an n. "None" marks parts without a Content-Disposition, "Quarterly
	// report" is read from the returned headers, and the final 0 means no defects.
	EXPECT_EQ(mime_outline(fx.dir, responses.sent[0].text),
		  "multipart/report disposition-notification Automatically rejected mail "
		  "sender@example.org\n"
		  "text/plain inline\n"
		  "'Your message to <tester@example.org> was automatically rejected:\\n"
		  "Not wanted here.'\n"
		  "message/disposition-notification None\n"
		  "message/rfc822 None\n"
		  "Quarterly report\n"
		  "0\n");
}

TEST_F(Reject, WithoutOptionalFields)
{
	// No Message-ID, no Original-Recipient, no recipient.
	runtime_fixture fx(test_message(""));

	// Without a recipient the first sentence loses its "to <...>" and no Final-Recipient is
	// written, so the middle argument of expected_mdn is empty.
	fx.msgdata.to_address = NULL;
	ASSERT_EQ(run(reject_script, fx), SIEVE_EXEC_OK) << fx.handler.text();
	ASSERT_EQ(responses.sent.size(), 1u);
	EXPECT_EQ(blank_variable_lines(responses.sent[0].text),
		  expected_mdn("Your message was automatically rejected:\r\n", "",
			       "From: Alice <alice@example.org>\n"
			       "To: tester@example.org, Bob <bob@example.org>\n"
			       "Subject: Quarterly report\n"
			       "\n"));
}

TEST_F(Reject, WithoutHostName)
{
	runtime_fixture fx(test_message());

	// With no name in the environment, the process-wide my_hostname has to take its place, both in
	// the boundary and in Reporting-UA. The whole-text comparison does not fit here, since its
	// pattern and expected text contain host.example.org.
	fx.senv.hostname = NULL;
	ASSERT_EQ(run(reject_script, fx), SIEVE_EXEC_OK) << fx.handler.text();
	ASSERT_EQ(responses.sent.size(), 1u);

	const std::string &text = responses.sent[0].text;

	EXPECT_NE(text.find("\tboundary=\"" + std::string(my_pid) + "/" + my_hostname + "\"\r\n"),
		  std::string::npos) << text;
	EXPECT_NE(text.find("\r\nReporting-UA: " + std::string(my_hostname) +
			    "; Pelmora Mail Delivery Agent\r\n"), std::string::npos) << text;
}

TEST_F(Reject, LineBreaksKeptOutOfFields)
{
	runtime_fixture fx(test_message(""));

	// Set on the message data directly, so the values reach the action with their line breaks
	// intact. They would otherwise turn into an extra Bcc field.
	fx.msgdata.id = "<a@b>\r\nBcc: victim@example.net";
	fx.msgdata.to_address = "tester@example.org\r\nBcc: victim@example.net";
	ASSERT_EQ(run(reject_script, fx), SIEVE_EXEC_OK) << fx.handler.text();
	ASSERT_EQ(responses.sent.size(), 1u);
	EXPECT_EQ(responses.sent[0].text.find("victim"), std::string::npos)
		<< responses.sent[0].text;
	// A value with a line break drops the whole field; it is not shortened to the part before the
	// break.
	EXPECT_EQ(responses.sent[0].text.find("Original-Message-ID"), std::string::npos);
	EXPECT_EQ(responses.sent[0].text.find("Final-Recipient"), std::string::npos);
}

struct refused_case {
	const char *name;
	// NULL stands for a message without an envelope sender; it is expected to behave like "" and
	// "<>".
	const char *return_path;
	const char *log;
};

const std::vector<refused_case> refused_cases = {
	{ "no sender", NULL, "info: discarded reject to <>.\n" },
	{ "empty sender", "", "info: discarded reject to <>.\n" },
	{ "null path", "<>", "info: discarded reject to <>.\n" },
	{ "mailer daemon", "<MAILER-DAEMON@mx.example.org>",
	  "info: discarded reject to system address <MAILER-DAEMON@mx.example.org>.\n" },
	{ "mailer daemon with a name", "Mail System <MAILER-DAEMON@mx.example.org>",
	  "info: discarded reject to unparsable sender "
	  "<Mail System <MAILER-DAEMON@mx.example.org>>.\n" },
	{ "line break", "a@b.c\r\nBcc: x@y.z",
	  "info: discarded reject to unparsable sender <a@b.c??Bcc: x@y.z>.\n" },
};

class RejectRefused : public ::testing::TestWithParam<refused_case> {
protected:
	response_double responses;
};

TEST_P(RejectRefused, NothingSentKeepCancelled)
{
	const refused_case &c = GetParam();
	compile_result compiled = compile_script(reject_script, true);

	ASSERT_TRUE(compiled.ok) << compiled.errors;

	runtime_fixture fx(test_message());

	fx.msgdata.return_path = c.return_path;
	responses.install(fx.senv);
	// Declining to answer is a success, not a failure: the status is OK and the message is still
	// dropped, so INBOX stays empty although nothing was sent.
	EXPECT_EQ(fx.execute(compiled.sbin), SIEVE_EXEC_OK) << fx.handler.text();
	EXPECT_TRUE(responses.sent.empty());
	EXPECT_TRUE(fx.stored("INBOX").empty());
	EXPECT_NE(fx.handler.text().find(c.log), std::string::npos) << fx.handler.text();
}

INSTANTIATE_TEST_SUITE_P(Cases, RejectRefused, ::testing::ValuesIn(refused_cases),
			 case_name<refused_case>);

TEST_F(Reject, NoMeansToSend)
{
	runtime_fixture fx(test_message());

	// The missing callbacks show up only when the script runs; it compiles as usual.
	EXPECT_EQ(run(reject_script, fx, false), SIEVE_EXEC_FAILURE);
	EXPECT_NE(fx.handler.text().find("error: reject action has no means to send mail."),
		  std::string::npos) << fx.handler.text();
	// The keep stands.
	EXPECT_EQ(fx.stored("INBOX").size(), 1u);
}

TEST_F(Reject, FailedSendKeeps)
{
	runtime_fixture fx(test_message());

	responses.close_result = false;
	EXPECT_EQ(run(reject_script, fx), SIEVE_EXEC_FAILURE) << fx.handler.text();
	EXPECT_EQ(fx.stored("INBOX").size(), 1u);
	// The success line "info: rejected." may only be logged once the send is known to have worked,
	// so it must not appear after a failed one.
	EXPECT_EQ(fx.handler.text().find("rejected"), std::string::npos);
}

TEST_F(Reject, NoStreamIsNoSend)
{
	runtime_fixture fx(test_message());

	// Failure at the other end of the send, with no stream to write to. The outcome has to be the
	// same as for a failed close: an error status and the message kept.
	responses.no_stream = true;
	EXPECT_EQ(run(reject_script, fx), SIEVE_EXEC_FAILURE) << fx.handler.text();
	EXPECT_EQ(fx.stored("INBOX").size(), 1u);
}

/* Conflicts and duplicates */

struct conflict_case {
	const char *name;
	std::string script;
	// Looked for as part of the log, and it includes the line numbers, so moving a command in the
	// script means changing them here as well.
	std::string error;
};

const std::vector<conflict_case> conflict_cases = {
	{ "then fileinto", "require [\"reject\", \"fileinto\"];\nreject \"no\";\nfileinto \"Work\";\n",
	  "line 2: error: reject action conflicts with earlier triggered action: "
	  "the store action (line 3) tries to deliver the message.\n" },
	{ "after keep", "require \"reject\";\nkeep;\nreject \"no\";\n",
	  "line 3: error: reject action conflicts with earlier triggered action: "
	  "the store action (line 2) tries to deliver the message.\n" },
	{ "then redirect", "require \"reject\";\nreject \"no\";\nredirect \"bob@example.org\";\n",
	  "line 2: error: reject action conflicts with earlier triggered action: "
	  "the redirect action (line 3) tries to deliver the message.\n" },
	{ "then vacation", "require [\"reject\", \"vacation\"];\nreject \"no\";\nvacation \"away\";\n",
	  "line 3: error: vacation action conflicts with earlier triggered action: "
	  "the reject action (line 2) also sends a response back to the sender.\n" },
	{ "after vacation", "require [\"reject\", \"vacation\"];\nvacation \"away\";\nreject \"no\";\n",
	  "line 3: error: reject action conflicts with earlier triggered action: "
	  "the vacation action (line 2) also sends a response to the sender.\n" },
	{ "twice", "require \"reject\";\nreject \"no\";\nreject \"again\";\n",
	  "line 3: error: duplicate reject action not allowed "
	  "(previously triggered one was here: line 2).\n" },
};

class RejectConflict : public ::testing::TestWithParam<conflict_case> {
protected:
	response_double responses;
};

TEST_P(RejectConflict, Refused)
{
	const conflict_case &c = GetParam();
	// These scripts must compile; the conflict is found only when the actions come together at run
	// time.
	compile_result compiled = compile_script(c.script, true);

	ASSERT_TRUE(compiled.ok) << compiled.errors;

	runtime_fixture fx(test_message());

	// Lets the Work mailbox be created on demand, so that its absence cannot be the reason for the
	// expected failure.
	fx.senv.mailbox_autocreate = true;
	responses.install(fx.senv);
	EXPECT_EQ(fx.execute(compiled.sbin), SIEVE_EXEC_FAILURE) << fx.handler.text();
	EXPECT_NE(fx.handler.text().find(c.error), std::string::npos) << fx.handler.text();
	// Nothing is sent; the keep stores the message.
	EXPECT_TRUE(responses.sent.empty());
	EXPECT_EQ(fx.stored("INBOX").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RejectConflict, ::testing::ValuesIn(conflict_cases),
			 case_name<conflict_case>);

TEST_F(Reject, WithDiscard)
{
	runtime_fixture fx(test_message());

	// discard delivers nothing and sends nothing, so unlike keep or fileinto it does not conflict:
	// one notification goes out and INBOX stays empty.
	EXPECT_EQ(run("require \"reject\";\ndiscard;\nreject \"no\";\n", fx), SIEVE_EXEC_OK)
		<< fx.handler.text();
	EXPECT_EQ(responses.sent.size(), 1u);
	EXPECT_TRUE(fx.stored("INBOX").empty());
}

/* Validation, dump, listing */

TEST(RejectValidate, Errors)
{
	const struct {
		std::string script, errors;
	} cases[] = {
		{ "reject \"x\";\n",
		  err_line(1, "unknown command 'reject' (only reported once at first occurence)") },
		{ "require \"reject\";\nreject 5;\n",
		  err_line(2, "the reject command expects a string as argument 1 (reason), "
			   "but a number was found") },
		{ "require \"reject\";\nreject;\n",
		  err_line(2, "the reject command requires 1 positional argument(s), "
			   "but 0 is/are specified") },
	};

	for (const auto &c : cases) {
		compile_result compiled = compile_script(c.script, false);

		EXPECT_FALSE(compiled.ok) << c.script;
		// The whole error text is compared, not a part of it, so an additional message would fail
		// the case too.
		EXPECT_EQ(compiled.errors, c.errors);
	}
}

TEST(RejectDump, Operation)
{
	compile_result compiled = compile_script(reject_script, true);

	ASSERT_TRUE(compiled.ok) << compiled.errors;

	std::string dump = dump_binary(compiled.sbin);

	EXPECT_NE(dump.find("REJECT"), std::string::npos) << dump;
	// 16 is the length of "Not wanted here."; changing the reason in reject_script means changing
	// this number.
	EXPECT_NE(dump.find("reason: STR[16] \"Not wanted here.\""), std::string::npos) << dump;
}

TEST(RejectPrint, Listing)
{
	compile_result compiled = compile_script(reject_script, true);

	ASSERT_TRUE(compiled.ok) << compiled.errors;

	runtime_fixture fx(test_message());
	memory_ostream out;

	// No sending callbacks are installed, unlike in the tests that execute the script. The listing
	// only describes the action, so the result has to be 1 without them.
	EXPECT_EQ(sieve_test(compiled.sbin, &fx.msgdata, &fx.senv, &fx.estatus, out.stream,
			     fx.handler.ehandler, NULL), 1);

	std::string text = out.text();

	EXPECT_NE(text.find(" * reject message with reason: Not wanted here.\n"),
		  std::string::npos) << text;
}

} // namespace
