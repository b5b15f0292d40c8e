// Core commands run through the interpreter over test messages of the in-memory store: keep,
// discard, stop, if/elsif/else; redirect with the exact text handed to the sending callbacks,
// duplicate tracking, the redirect limit, failing streams and senders, addresses built at run
// time; and the commands' validation messages.
#include "lib.h"
#include "ostream.h"
#include "sieve.h"
#include "sieve-extensions.h"
#include "sieve-validator.h"
#include "sieve-generator.h"
#include "sieve-ast.h"
#include "sieve-binary.h"
#include "sieve-code.h"
#include "sieve-commands.h"
#include "sieve-interpreter.h"

#include "sieve-fixture.h"
#include "sieve-validator-fixture.h"
#include "sieve-interpreter-fixture.h"
#include "sieve-match-fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace {

/* keep, discard, stop, if */

struct flow_case {
	// Printed as part of the test's name through case_name.
	const char *name;
	std::string script;
	int code;
	// Messages expected in INBOX after the run; 0 means that nothing, not even the implicit keep,
	// stored one.
	unsigned int inbox;
};

// Each row gives a whole script and what is left in INBOX. A discard cancels only the implicit
// keep: "discard; keep;" still stores one message, while "stop; discard;" also stores one because
// the discard is not reached and the implicit keep stays in force. In the branch rows the blocks
// that must not run hold an action with the opposite effect, so running the extra block would
// change the count.
const std::vector<flow_case> flow_cases = {
	{ "keep", "keep;\n", SIEVE_EXEC_OK, 1 },
	{ "keep twice stores once", "keep;\nkeep;\n", SIEVE_EXEC_OK, 1 },
	{ "discard", "discard;\n", SIEVE_EXEC_OK, 0 },
	{ "discard and keep", "discard;\nkeep;\n", SIEVE_EXEC_OK, 1 },
	{ "stop ends the program", "discard;\nstop;\nkeep;\n", SIEVE_EXEC_OK, 0 },
	{ "stop first", "stop;\ndiscard;\n", SIEVE_EXEC_OK, 1 },
	{ "if true", "if true { discard; }\n", SIEVE_EXEC_OK, 0 },
	{ "if false", "if false { discard; }\n", SIEVE_EXEC_OK, 1 },
	{ "elsif taken", "if false { keep; } elsif true { discard; } else { keep; }\n",
	  SIEVE_EXEC_OK, 0 },
	{ "else taken", "if false { keep; } elsif false { keep; } else { discard; }\n",
	  SIEVE_EXEC_OK, 0 },
	{ "first branch only", "if true { discard; } elsif true { keep; } else { keep; }\n",
	  SIEVE_EXEC_OK, 0 },
	{ "stop in a branch", "if true { discard; stop; } else { keep; }\nkeep;\n",
	  SIEVE_EXEC_OK, 0 },
	{ "nested", "if true { if false { keep; } elsif exists \"from\" "
	  "{ if not true { keep; } else { discard; } } }\n", SIEVE_EXEC_OK, 0 },
	{ "after a chain", "if false { keep; } else { discard; }\nkeep;\n", SIEVE_EXEC_OK, 1 },
};

class CoreFlow : public ::testing::TestWithParam<flow_case> {};

// Compiles one row and runs it over a new fixture, so that no row sees messages stored by another.
TEST_P(CoreFlow, Result)
{
	const flow_case &c = GetParam();
	compile_result compiled = compile_script(c.script, true);

	// A failed ASSERT leaves the test body here, before the result of a failed compile could be
	// executed.
	ASSERT_TRUE(compiled.ok) << compiled.errors;

	runtime_fixture fx(test_message());

	EXPECT_EQ(fx.execute(compiled.sbin), c.code) << fx.handler.text();
	EXPECT_EQ(fx.stored("INBOX").size(), c.inbox);
}

INSTANTIATE_TEST_SUITE_P(Cases, CoreFlow, ::testing::ValuesIn(flow_cases), case_name<flow_case>);

TEST(CoreKeep, DefaultMailbox)
{
	compile_result compiled = compile_script("keep;\n", true);

	ASSERT_TRUE(compiled.ok) << compiled.errors;

	runtime_fixture fx(test_message());

	// The setting has to be in place before execute, since the keep takes its target from it
	// during the run. The empty INBOX shows that the keep went to "incoming" instead of being
	// stored in both mailboxes.
	fx.senv.default_mailbox = "incoming";
	EXPECT_EQ(fx.execute(compiled.sbin), SIEVE_EXEC_OK) << fx.handler.text();
	EXPECT_TRUE(fx.stored("INBOX").empty());
	EXPECT_EQ(fx.stored("incoming").size(), 2u);
}

/* redirect: the sending and duplicate callbacks */

struct sent_message {
	// The first two are the arguments of test_smtp_open, the last is what was written to the
	// stream, read back when the sender is closed.
	std::string to, from, text;
};

// Everything the four callbacks record, and the switches that make them fail. It holds one open
// message at a time: a second open before the close would overwrite the stream and the descriptor
// of the first.
struct smtp_state {
	// Filled on close, in sending order. A message refused through close_result is recorded here
	// too, because its text was written in full.
	std::vector<sent_message> sent;
	// Keys of the form "user:id". They outlive a runtime_fixture, which lets one test run two
	// deliveries against the same marks.
	std::set<std::string> marked;
	// Keys asked about, in order and with repeats, whether or not they were marked.
	std::vector<std::string> checked;
	// Hand out a stream that fails every write.
	bool failing_stream = false;
	// Returned by test_smtp_close; false plays a sender that takes the whole text and then refuses
	// the message.
	bool close_result = true;
	// Kept here because test_smtp_close receives only the handle, not the stream.
	struct ostream *output = NULL;
	int fd = -1;
	// Arguments of the latest open. They stay set after the close, so an empty "to" means that no
	// open took place since SetUp.
	std::string to, from;
};

// Global because the open callback has no context argument through which a test could pass its own
// state.
smtp_state smtp;

// Starts a message: notes the addresses, then hands out a stream over a descriptor that
// test_smtp_close reads back and closes.
void *test_smtp_open(const char *destination, const char *return_path,
		     struct ostream **output_r)
{
	smtp.to = destination;
	// A std::string cannot be assigned from a null pointer, so a null return path is recorded as
	// an empty one.
	smtp.from = return_path == NULL ? "" : return_path;
	if (smtp.failing_stream) {
		// Opening /dev/full succeeds and each write to it fails with "no space left", so the
		// failure shows up while the message is being written, not at the open.
		smtp.fd = open("/dev/full", O_WRONLY);
	} else {
		// A writable array and not a literal, because mkstemp replaces the X characters in place.
		char path[] = "/tmp/sieve-smtp-XXXXXX";

		// The name is removed straight after this; the file lives on until the descriptor is
		// closed, so nothing is left in /tmp even if the test aborts.
		smtp.fd = mkstemp(path);
		(void)unlink(path);
	}
	EXPECT_GE(smtp.fd, 0);
	// The last argument keeps the stream from closing the descriptor when it is released;
	// test_smtp_close still needs it to read the text back.
	smtp.output = o_stream_create_fd(smtp.fd, 0, false);
	*output_r = smtp.output;
	// The address of the shared state serves as the handle, which lets the close check that it got
	// back what the open returned.
	return &smtp;
}

// Ends a message. The order matters: flush, so that buffered text reaches the file; release the
// stream; read the file; and only then close the descriptor.
bool test_smtp_close(void *handle)
{
	EXPECT_EQ(handle, &smtp);
	(void)o_stream_flush(smtp.output);
	o_stream_unref(&smtp.output);

	std::string text;
	char buf[4096];
	ssize_t n;
	off_t pos = 0;

	// pread with its own offset is used because writing left the file position at the end, where a
	// plain read would return 0 at once. A text of 5000 bytes arrives as 4096, then 904, then 0
	// ends the loop. In the failing case the descriptor is write-only, so the first pread returns
	// -1 and the text stays empty.
	while ((n = pread(smtp.fd, buf, sizeof(buf), pos)) > 0) {
		text.append(buf, (size_t)n);
		pos += n;
	}
	close(smtp.fd);
	if (!smtp.failing_stream)
		smtp.sent.push_back({ smtp.to, smtp.from, text });
	return smtp.close_result;
}

// Answers 1 for a key that was marked earlier and 0 otherwise. Asking does not mark the key, so a
// forward that fails after the check can be tried again.
int test_duplicate_check(const void *id, size_t id_size, const char *user)
{
	// The id comes as bytes with a length, so the string is built from both and does not depend on
	// a terminating zero.
	std::string key = std::string(user) + ":" + std::string((const char *)id, id_size);

	smtp.checked.push_back(key);
	return smtp.marked.count(key) > 0 ? 1 : 0;
}

void test_duplicate_mark(const void *id, size_t id_size, const char *user, time_t time)
{
	EXPECT_GT(time, 0);
	// The key must be put together exactly as in test_duplicate_check, or a marked message would
	// not be found again.
	smtp.marked.insert(std::string(user) + ":" + std::string((const char *)id, id_size));
}

class Redirect : public ::testing::Test {
protected:
	// Clears records and switches before each test; otherwise a mark or a failing_stream setting
	// from one test would change the outcome of the next.
	void SetUp() override { smtp = smtp_state(); }

	// Runs script over message with the callbacks set.
	int run(const std::string &script, runtime_fixture &fx, bool callbacks = true)
	{
		// The fixture belongs to the caller, who can change its environment before the run and
		// look at the store, the log and the status after it.
		compile_result compiled = compile_script(script, true);

		EXPECT_TRUE(compiled.ok) << compiled.errors;
		// The ASSERT macros work only in functions that return void, so the failure is recorded by
		// EXPECT and the function leaves by hand without executing anything.
		if (!compiled.ok)
			return -100;
		// Without callbacks the script environment stays as the fixture made it, which
		// NoMeansToSend uses.
		if (callbacks) {
			fx.senv.smtp_open = test_smtp_open;
			fx.senv.smtp_close = test_smtp_close;
			fx.senv.duplicate_check = test_duplicate_check;
			fx.senv.duplicate_mark = test_duplicate_mark;
		}
		return fx.execute(compiled.sbin);
	}
};

// Has a Return-Path at the top and a second one in lower case between other headers, so that
// removal has to cover both spellings and both positions.
const std::string crlf_message =
	"Return-Path: <bounce@example.net>\r\n"
	"From: Alice <alice@example.org>\r\n"
	"return-path: <second@example.net>\r\n"
	"Subject: Quarterly report\r\n"
	"Message-ID: <77@example.org>\r\n"
	"\r\n"
	"Line one\r\nLine two\r\n";

TEST_F(Redirect, ExactCopy)
{
	runtime_fixture fx(crlf_message);

	EXPECT_EQ(run("redirect \"Bob <BOB@Example.ORG>\";\n", fx), SIEVE_EXEC_OK)
		<< fx.handler.text();
	ASSERT_EQ(smtp.sent.size(), 1u);
	// The normalized address, the envelope sender, no Return-Path, LF line ends.
	EXPECT_EQ(smtp.sent[0].to, "BOB@example.org");
	// This address differs from the three in the message headers, so a sender taken from From or
	// from either Return-Path would be noticed.
	EXPECT_EQ(smtp.sent[0].from, "sender@example.org");
	EXPECT_EQ(smtp.sent[0].text,
		  "From: Alice <alice@example.org>\n"
		  "Subject: Quarterly report\n"
		  "Message-ID: <77@example.org>\n"
		  "\n"
		  "Line one\nLine two\n");
	EXPECT_TRUE(fx.estatus.message_forwarded);
	// The implicit keep is cancelled.
	EXPECT_TRUE(fx.stored("INBOX").empty());
	EXPECT_NE(fx.handler.text().find("forwarded to <BOB@example.org>"), std::string::npos)
		<< fx.handler.text();
}

// The first round sends and marks, the second finds the mark and sends nothing. Suppressing the
// duplicate does not count as a delivery, so the second message is kept.
TEST_F(Redirect, DuplicateForwardNotSentAgain)
{
	for (int round = 0; round < 2; round++) {
		// A new fixture for each round stands for a new delivery of the same message; the marks
		// carry over because they live in smtp.
		runtime_fixture fx(test_message("<dup@example.org>"));

		EXPECT_EQ(run("redirect \"bob@example.org\";\n", fx), SIEVE_EXEC_OK);
		if (round == 1) {
			EXPECT_NE(fx.handler.text().find(
					  "discarded duplicate forward to <bob@example.org>"),
				  std::string::npos) << fx.handler.text();
			// The implicit keep stays in force.
			EXPECT_EQ(fx.stored("INBOX").size(), 1u);
		}
	}
	EXPECT_EQ(smtp.sent.size(), 1u);
	// The id handed to the callbacks is the Message-ID, a dash and the normalized address;
	// "tester:" is the user put in front by the callback. With the address in the id, a forward to
	// someone else is not taken for a duplicate.
	EXPECT_EQ(smtp.marked.count("tester:<dup@example.org>-bob@example.org"), 1u);
}

TEST_F(Redirect, WithoutMessageIdEverySend)
{
	for (int round = 0; round < 2; round++) {
		runtime_fixture fx(test_message(""));

		EXPECT_EQ(run("redirect \"bob@example.org\";\n", fx), SIEVE_EXEC_OK);
	}
	EXPECT_EQ(smtp.sent.size(), 2u);
	// Shows that the lookup is skipped, not merely answered with 0: without a Message-ID there is
	// nothing to build an id from.
	EXPECT_TRUE(smtp.checked.empty());
	EXPECT_TRUE(smtp.marked.empty());
}

// Two identical redirects in one script lead to a single send; the test fixes that outcome, not
// the step that drops the second.
TEST_F(Redirect, SameAddressOnce)
{
	runtime_fixture fx(test_message());

	EXPECT_EQ(run("redirect \"bob@example.org\";\nredirect \"bob@example.org\";\n", fx),
		  SIEVE_EXEC_OK);
	EXPECT_EQ(smtp.sent.size(), 1u);
}

// Four sends are still within the limit. The explicit keep is needed for the stored copy, since a
// successful redirect cancels the implicit one.
TEST_F(Redirect, FourAddressesAndKeep)
{
	runtime_fixture fx(test_message());

	EXPECT_EQ(run("redirect \"a@x.org\";\nredirect \"b@x.org\";\nredirect \"c@x.org\";\n"
		      "redirect \"d@x.org\";\nkeep;\n", fx), SIEVE_EXEC_OK) << fx.handler.text();
	EXPECT_EQ(smtp.sent.size(), 4u);
	EXPECT_EQ(fx.stored("INBOX").size(), 1u);
}

// One address more than in FourAddressesAndKeep fails the whole run, including the four that would
// fit, so the limit takes effect before the first message goes out. The addresses are distinct
// because equal ones would be sent only once.
TEST_F(Redirect, FifthRedirectRefused)
{
	runtime_fixture fx(test_message());

	EXPECT_EQ(run("redirect \"a@x.org\";\nredirect \"b@x.org\";\nredirect \"c@x.org\";\n"
		      "redirect \"d@x.org\";\nredirect \"e@x.org\";\n", fx), SIEVE_EXEC_FAILURE);
	EXPECT_NE(fx.handler.text().find("number of redirect actions exceeds policy limit"),
		  std::string::npos) << fx.handler.text();
	// Nothing was sent; the implicit keep stored the message.
	EXPECT_TRUE(smtp.sent.empty());
	EXPECT_EQ(fx.stored("INBOX").size(), 1u);
}

TEST_F(Redirect, FailingStreamFailsTheAction)
{
	runtime_fixture fx(test_message());

	// Has to come after SetUp, which resets the switch, and before run, during which the stream is
	// opened.
	smtp.failing_stream = true;
	EXPECT_EQ(run("redirect \"bob@example.org\";\n", fx), SIEVE_EXEC_FAILURE);
	EXPECT_FALSE(fx.estatus.message_forwarded);
	// Not counted as forwarded: no duplicate mark, the implicit keep stores the message.
	EXPECT_TRUE(smtp.marked.empty());
	EXPECT_EQ(fx.stored("INBOX").size(), 1u);
	// The expected text ends at "write failed: " because the system's own error text follows.
	EXPECT_NE(fx.handler.text().find("failed to forward message to <bob@example.org>: "
					 "write failed: "), std::string::npos)
		<< fx.handler.text();
	// The failure line says "forward message to", so this search finds only the line logged for a
	// successful forward.
	EXPECT_EQ(fx.handler.text().find("forwarded to <"), std::string::npos);
}

// Here the writing succeeds and only the close reports failure, so success must not be reported,
// nor the duplicate marked, until the close has returned true.
TEST_F(Redirect, SenderRefusesTheMessage)
{
	runtime_fixture fx(test_message());

	smtp.close_result = false;
	EXPECT_EQ(run("redirect \"bob@example.org\";\n", fx), SIEVE_EXEC_FAILURE);
	EXPECT_FALSE(fx.estatus.message_forwarded);
	EXPECT_TRUE(smtp.marked.empty());
	EXPECT_EQ(fx.stored("INBOX").size(), 1u);
}

TEST_F(Redirect, NoMeansToSend)
{
	runtime_fixture fx(test_message());

	EXPECT_EQ(run("redirect \"bob@example.org\";\n", fx, false), SIEVE_EXEC_FAILURE);
	EXPECT_NE(fx.handler.text().find("redirect action has no means to send mail."),
		  std::string::npos) << fx.handler.text();
	EXPECT_EQ(fx.stored("INBOX").size(), 1u);
}

/* Addresses built at run time: "vnd.runstring" makes every non-constant string an operand
   of its own, so the program holds them as non-literal strings */

int runstring_id = -1;

// Stores the id given at registration. The tests below take a value of 0 or more as the sign that
// the extension is registered already.
bool runstring_load(int ext_id)
{
	runstring_id = ext_id;
	return true;
}

// Counterpart of runstring_generate: the interpreter has consumed the operand code by now, and
// this reads the string that follows it, moving the address past it.
bool runstring_read(const struct sieve_runtime_env *renv, sieve_size_t *address,
		    string_t **str_r)
{
	return sieve_binary_read_string(renv->sbin, address, str_r);
}

const struct sieve_opr_string_interface runstring_interface = { NULL, runstring_read };

// Declared ahead because the operand points to its extension and the extension lists the operand.
extern const struct sieve_extension runstring_extension;

// The string class lets this operand stand wherever the program expects a string, while being no
// literal, so a command cannot treat its value as known at compile time.
const struct sieve_operand runstring_operand = {
	.name = "runstring",
	.extension = &runstring_extension,
	.code = 0,
	.opr_class = &string_class,
	.interface = &runstring_interface
};

// Writes the operand code and then the string, in the order in which the interpreter identifies
// the operand and runstring_read takes its value.
bool runstring_generate(const struct sieve_codegen_env *cgenv, struct sieve_ast_argument *arg,
			struct sieve_command_context *cmd ATTR_UNUSED)
{
	(void)sieve_operand_emit_code(cgenv->sbin, &runstring_operand);
	(void)sieve_binary_emit_string(cgenv->sbin, arg->_value.str);
	return true;
}

const struct sieve_argument runstring_argument = {
	.identifier = "@runstring",
	.generate = runstring_generate
};

// From here on the script's non-constant strings use runstring_argument, and with it
// runstring_generate, in place of the built-in handling.
bool runstring_validator_load(struct sieve_validator *validator)
{
	sieve_validator_argument_override(validator, SAT_VAR_STRING, &runstring_argument);
	return true;
}

// Ties the pieces together: load keeps the id, validator_load puts the argument in place, the
// argument emits the operand, and the operand reads the string back at run time.
const struct sieve_extension runstring_extension = {
	.name = "vnd.runstring",
	.id = &runstring_id,
	.load = runstring_load,
	.validator_load = runstring_validator_load,
	.operands = SIEVE_EXT_DEFINE_OBJECT(runstring_operand)
};

TEST_F(Redirect, RunTimeAddressNormalized)
{
	// The registration lasts for the whole process, so whichever of the two run-time tests comes
	// first performs it and the other skips it.
	test_extensions_init();
	if (runstring_id < 0)
		(void)sieve_extension_register(&runstring_extension);

	runtime_fixture fx(test_message());

	EXPECT_EQ(run("require \"vnd.runstring\";\nredirect \"Bob <BOB@Example.ORG>\";\n", fx),
		  SIEVE_EXEC_OK) << fx.handler.text();
	ASSERT_EQ(smtp.sent.size(), 1u);
	// The same result as in ExactCopy, where the address was a literal: both ways normalize alike.
	EXPECT_EQ(smtp.sent[0].to, "BOB@example.org");
}

TEST_F(Redirect, RunTimeAddressInvalid)
{
	test_extensions_init();
	if (runstring_id < 0)
		(void)sieve_extension_register(&runstring_extension);

	runtime_fixture fx(test_message());

	// Accepted at compile time, refused when it runs: nothing is sent, the keep stores.
	EXPECT_EQ(run("require \"vnd.runstring\";\nredirect \"not an address\";\n", fx),
		  SIEVE_EXEC_FAILURE);
	EXPECT_TRUE(smtp.sent.empty());
	// Stronger than the empty list above, which is filled only on close: the sender was not even
	// opened.
	EXPECT_TRUE(smtp.to.empty());
	EXPECT_EQ(fx.stored("INBOX").size(), 1u);
	EXPECT_NE(fx.handler.text().find("error: specified redirect address 'not an address' is "
					 "invalid: invalid or lonely local part 'not' "
					 "(expecting '@')"), std::string::npos)
		<< fx.handler.text();
	EXPECT_EQ(fx.handler.text().find("forwarded"), std::string::npos);
}

TEST_F(Redirect, TraceLines)
{
	runtime_fixture fx(test_message());
	memory_ostream trace;
	// The first and third conditions are false and the second and fourth true, so the trace shows
	// four tests but only the discard and the first keep. The address has 76 characters, 70
	// letters and "@b.org", which is long enough to be cut.
	compile_result compiled = compile_script(
		"if header :is \"subject\" \"x\" { stop; }\nif exists \"from\" { discard; }\n"
		"if address :all \"to\" \"x\" { stop; }\nif size :over 1 { keep; }\n"
		"redirect \"" + std::string(70, 'a') + "@b.org\";\nstop;\nkeep;\n", true);

	ASSERT_TRUE(compiled.ok) << compiled.errors;
	// Set by hand because run has no parameter for the trace stream.
	fx.senv.smtp_open = test_smtp_open;
	fx.senv.smtp_close = test_smtp_close;
	EXPECT_EQ(fx.execute(compiled.sbin, trace.stream), SIEVE_EXEC_OK) << fx.handler.text();

	std::string text = trace.text();
	size_t pos = 0;

	// In order; the address is cut to 64 characters.
	for (const char *line : { ": HEADER test\n", ": EXISTS test\n", ": DISCARD action\n",
				  ": ADDRESS test\n", ": SIZE-OVER test\n", ": KEEP action\n",
				  ": REDIRECT action (\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
				  "...\")\n", ": STOP\n" }) {
		// Searching from the previous hit is what checks the order. If a line is not found, pos
		// stays put and the remaining lines are still looked for.
		size_t found = text.find(line, pos);

		EXPECT_NE(found, std::string::npos) << line << "\n" << text;
		if (found != std::string::npos)
			pos = found;
	}
	// The keep of the size test is traced before STOP, so the search starts at STOP; a hit after
	// it would mean that the last keep had run.
	EXPECT_EQ(text.find(": KEEP action\n", text.find(": STOP\n")), std::string::npos) << text;
}

/* Validation */

const std::vector<script_case> script_cases = {
	{ "redirect display form", "redirect \"Bob <bob@example.org>\";\n", true, "" },
	{ "redirect not an address", "redirect \"not an address\";\n", false,
	  err_line(1, "specified redirect address 'not an address' is invalid: invalid or lonely "
		   "local part 'not' (expecting '@')") },
	{ "redirect empty", "redirect \"\";\n", false,
	  err_line(1, "specified redirect address '' is invalid: empty address") },
	{ "redirect missing bracket", "redirect \"Bob <bob@example.org\";\n", false,
	  err_line(1, "specified redirect address 'Bob <bob@example.org' is invalid: "
		   "missing '>'") },
	{ "redirect long address cut", "redirect \"" + std::string(200, 'a') + "\";\n", false,
	  err_line(1, "specified redirect address '" + std::string(125, 'a') + "...' is invalid: "
		   "invalid or lonely local part '" + std::string(77, 'a') + "...' "
		   "(expecting '@')") },
	{ "redirect list", "redirect [\"a@b.org\"];\n", false,
	  err_line(1, "the redirect command expects a string as argument 1 (address), but a "
		   "string list was found") },
	{ "redirect no address", "redirect;\n", false,
	  err_line(1, "the redirect command requires 1 positional argument(s), but 0 is/are "
		   "specified") },
	{ "redirect no block", "redirect \"a@b.org\" { keep; }\n", false,
	  err_line(1, "the redirect command does not accept a command block, but one is "
		   "specified anyway") },
	{ "elsif without if", "elsif true { }\n", false,
	  err_line(1, "the elsif command must follow an if or elseif command") },
	{ "else after else", "if true { } else { } else { }\n", false,
	  err_line(1, "the else command must follow an if or elseif command") },
};

class CoreCommandValidation : public ::testing::TestWithParam<script_case> {};

// Expects the exact messages for a script that is not executed. The row with 200 letters shows two
// separate cuts: the address appears as 125 letters and three dots, 128 characters in all, the
// local part as 77 letters and three dots, 80 in all.
TEST_P(CoreCommandValidation, Messages)
{
	expect_compile_messages(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, CoreCommandValidation, ::testing::ValuesIn(script_cases),
			 case_name<script_case>);

TEST(CoreCommandCode, RedirectDump)
{
	compile_result compiled = compile_script("redirect \"Bob <BOB@Example.ORG>\";\n", true);

	ASSERT_TRUE(compiled.ok) << compiled.errors;

	std::string dump = dump_binary(compiled.sbin);

	EXPECT_NE(dump.find("REDIRECT"), std::string::npos) << dump;
	// The program holds the normalized address, 15 characters long, without the display name, so a
	// literal address is worked out at compile time.
	EXPECT_NE(dump.find("address: STR[15] \"BOB@example.org\""), std::string::npos) << dump;
}

} // namespace
