// imap4flags: the flag-list algebra of setflag, addflag and removeflag on the internal list and
// on variables, hasflag with match types and comparators, the validation messages and the
// invalid-flag warning, the dump and the printed result, and the flags and keywords that keep,
// fileinto and the implicit keep give the stored message.
#include "lib.h"
#include "ostream.h"
#include "sieve-binary.h"
#include "sieve-code.h"
#include "sieve-result.h"
#include "sieve.h"
#include "ext-imapflags-common.h"

#include "sieve-fixture.h"
#include "sieve-validator-fixture.h"
#include "sieve-interpreter-fixture.h"
#include "sieve-match-fixture.h"

#include <string>
#include <vector>

namespace {

const std::string req = "require [\"imap4flags\", \"fileinto\", \"variables\", \"relational\"];\n";

// System flags are a bit mask and so have no order, while keywords are a vector, so comparing them
// also checks their order and spelling.
struct stored_flags {
	enum mail_flags flags;
	std::vector<std::string> keywords;
};

// Runs the script on the test message; Work exists besides INBOX.
void run_script(runtime_fixture &fx, const std::string &script)
{
	compile_result compiled = compile_script(script, true);

	// An ASSERT only leaves this helper, not the test that called it. After a failed compile the
	// caller carries on with a fixture in which nothing was run, and its own checks fail as well.
	ASSERT_TRUE(compiled.ok) << compiled.errors;
	fx.boxes()["Work"];
	EXPECT_EQ(fx.execute(compiled.sbin), SIEVE_EXEC_OK) << fx.handler.text();
}

// The one message stored into box.
stored_flags flags_in(runtime_fixture &fx, const std::string &box)
{
	// Indexing creates a box that is missing, so an unknown name gives an empty list here and
	// fails the count below instead of crashing.
	const std::vector<mem_message> &messages = fx.boxes()[box].messages;

	// EXPECT is used because ASSERT cannot return from a function with a result. The check that
	// follows therefore has to keep index 0 from being read when there is no message.
	EXPECT_EQ(messages.size(), 1u) << box;
	if (messages.size() != 1)
		return { (enum mail_flags)0, {} };
	return { messages[0].flags, messages[0].keywords };
}

const enum mail_flags none = (enum mail_flags)0;

/* The internal list, as the implicit keep stores it */

struct internal_case {
	const char *name;
	// Backslashes are escaped twice: four in the C++ source are two in the script, and those are
	// one in the flag, so the flag is \Seen.
	std::string commands;
	enum mail_flags flags;
	std::vector<std::string> keywords;
};

// Items are split at spaces wherever they stand, so removing ["d b", "a"] from "a b c d" takes out
// d, b and a and leaves c. Adding skips a flag that is already present in any case, so ["A", "a",
// "B"] gives A and B, with the first spelling kept. A backslash name outside the known system
// flags is dropped without failing the run.
const std::vector<internal_case> internal_cases = {
	{ "set system and keyword", "setflag [\"\\\\Seen\", \"$Label\"];", MAIL_SEEN, { "$Label" } },
	{ "presence ignores case", "setflag \"\\\\Seen\"; addflag \"\\\\seen\";", MAIL_SEEN, {} },
	{ "unknown backslash flag dropped", "addflag \"\\\\Recent\";", none, {} },
	{ "duplicates in one call", "addflag [\"A\", \"a\", \"B\"];", none, { "A", "B" } },
	{ "space separated items", "addflag \"  a   b  \";", none, { "a", "b" } },
	{ "set replaces", "setflag \"x\"; setflag [\"y\", \"z\"];", none, { "y", "z" } },
	{ "remove middle", "setflag \"a b c\"; removeflag \"b\";", none, { "a", "c" } },
	{ "remove first", "setflag \"a b c\"; removeflag \"A\";", none, { "b", "c" } },
	{ "remove last", "setflag \"a b c\"; removeflag \"c\";", none, { "a", "b" } },
	{ "remove the only one", "setflag \"\\\\Seen\"; removeflag \"\\\\SEEN\";", none, {} },
	{ "remove several", "setflag \"a b c d\"; removeflag [\"d b\", \"a\"];", none, { "c" } },
	{ "remove absent", "setflag \"a\"; removeflag \"b\";", none, { "a" } },
	{ "every system flag", "addflag \"\\\\answered \\\\FLAGGED \\\\Deleted \\\\seen \\\\Draft\";",
	  (enum mail_flags)(MAIL_ANSWERED | MAIL_FLAGGED | MAIL_DELETED | MAIL_SEEN | MAIL_DRAFT), {} },
	{ "from variables", "set \"f\" \"\\\\Flagged k1\"; addflag \"${f} k2\";", MAIL_FLAGGED,
	  { "k1", "k2" } },
};

class Imap4flagsInternal : public ::testing::TestWithParam<internal_case> {};

// No row names a store action. The implicit keep at the end delivers the message, and the flags on
// it show what the internal list held by then.
TEST_P(Imap4flagsInternal, ImplicitKeep)
{
	const internal_case &c = GetParam();
	runtime_fixture fx(test_message());

	run_script(fx, req + c.commands + "\n");

	stored_flags got = flags_in(fx, "INBOX");

	EXPECT_EQ(got.flags, c.flags);
	EXPECT_EQ(got.keywords, c.keywords);
}

INSTANTIATE_TEST_SUITE_P(Cases, Imap4flagsInternal, ::testing::ValuesIn(internal_cases),
			 case_name<internal_case>);

/* Lists in variables, compared byte for byte */

struct variable_case {
	const char *name;
	std::string commands;
	// This is pasted into a quoted string of the script, so it needs the same doubled backslashes
	// as the commands.
	std::string value;
};

// setflag tidies what it writes: "a A  a \Foo b" becomes "a b". A plain set does not, so in
// "remove repeats" the variable really holds "a b a a", and removeflag must take out all three to
// leave "b". Adding \seen to a variable that holds \Seen leaves the text as it was.
const std::vector<variable_case> variable_cases = {
	{ "set two", "setflag \"v\" [\"\\\\Seen\", \"$Label\"];", "\\\\Seen $Label" },
	{ "add present", "setflag \"v\" \"\\\\Seen\"; addflag \"v\" \"\\\\seen\";", "\\\\Seen" },
	{ "add appends", "set \"v\" \"a\"; addflag \"v\" [\"b\", \"c\"];", "a b c" },
	{ "add to unset", "addflag \"v\" \"a\";", "a" },
	{ "set normalises", "setflag \"v\" \"a A  a \\\\Foo b\";", "a b" },
	{ "remove middle", "setflag \"v\" \"a b c\"; removeflag \"v\" \"b\";", "a c" },
	{ "remove last", "setflag \"v\" \"a b c\"; removeflag \"v\" \"c\";", "a b" },
	{ "remove first", "setflag \"v\" \"a b c\"; removeflag \"v\" \"a\";", "b c" },
	{ "remove whole", "setflag \"v\" \"a\"; removeflag \"v\" \"A\";", "" },
	{ "remove repeats", "set \"v\" \"a b a a\"; removeflag \"v\" \"a\";", "b" },
	{ "internal list untouched", "setflag \"v\" \"a\"; setflag \"b\";", "a" },
};

class Imap4flagsVariable : public ::testing::TestWithParam<variable_case> {};

TEST_P(Imap4flagsVariable, Value)
{
	const variable_case &c = GetParam();
	runtime_fixture fx(test_message());

	// A wrong value files the message into Work instead of keeping it.
	run_script(fx, req + c.commands + "\nif not string :is \"${v}\" \"" + c.value +
		   "\" { fileinto \"Work\"; }\n");
	// The fileinto would also cancel the implicit keep, so a wrong value fails both of these
	// checks.
	EXPECT_EQ(fx.stored("INBOX").size(), 1u);
	EXPECT_TRUE(fx.stored("Work").empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, Imap4flagsVariable, ::testing::ValuesIn(variable_cases),
			 case_name<variable_case>);

/* hasflag */

struct hasflag_case {
	const char *name;
	// Each script stops after the hasflag test, without a block. The test body appends the braces
	// and the fileinto, so a complete if would not compile here.
	std::string script;
	bool result;
};

// A key is split into flags like a list is, so the key "x y" matches when either x or y is set. An
// empty list offers no value, and even :matches "*" is false for it. Counts are added up per
// variable without removing repeats between them: "a b" and "b c" give 4, although b occurs in
// both.
const std::vector<hasflag_case> hasflag_cases = {
	{ "default ignores case", "addflag \"\\\\seen\"; if hasflag \"\\\\SEEN\"", true },
	{ "octet keeps case", "addflag \"\\\\seen\"; if hasflag :comparator \"i;octet\" \"\\\\SEEN\"",
	  false },
	{ "either flag of a key", "addflag \"y\"; if hasflag \"x y\"", true },
	{ "neither flag of a key", "addflag \"z\"; if hasflag [\"x y\", \"w\"]", false },
	{ "is needs the whole flag", "addflag \"xaby\"; if hasflag \"ab\"", false },
	{ "contains", "addflag \"xaby\"; if hasflag :contains \"ab\"", true },
	{ "matches", "addflag \"q abc\"; if hasflag :matches \"a*\"", true },
	{ "empty list", "if hasflag :matches \"*\"", false },
	{ "count of flags", "addflag \"a b c\"; if hasflag :count \"eq\" \"3\"", true },
	{ "variable normalised", "set \"v\" \"x \\\\Foo x\"; if hasflag \"v\" \"x\"", true },
	{ "variable invalid flag", "set \"v\" \"x \\\\Foo x\"; if hasflag \"v\" \"\\\\Foo\"", false },
	{ "variable not the internal list", "addflag \"x\"; if hasflag \"v\" \"x\"", false },
	{ "list of variables", "set \"v\" \"a\"; set \"w\" \"b\"; if hasflag [\"v\", \"w\"] \"B\"",
	  true },
	{ "count over variables", "set \"v\" \"a b\"; set \"w\" \"b c\";"
	  " if hasflag :count \"eq\" [\"v\", \"w\"] \"4\"", true },
};

class Imap4flagsHasflag : public ::testing::TestWithParam<hasflag_case> {};

TEST_P(Imap4flagsHasflag, Result)
{
	const hasflag_case &c = GetParam();
	runtime_fixture fx(test_message());

	run_script(fx, req + c.script + " { fileinto \"Work\"; }\n");
	// Both boxes are checked because fileinto moves the message: a true result gives Work 1 and
	// INBOX 0, a false one the reverse.
	EXPECT_EQ(fx.stored("Work").size(), c.result ? 1u : 0u);
	EXPECT_EQ(fx.stored("INBOX").size(), c.result ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Imap4flagsHasflag, ::testing::ValuesIn(hasflag_cases),
			 case_name<hasflag_case>);

/* Validation */

std::string warn_line(int line, const std::string &msg)
{
	// The full stop and the line feed are added here, so msg is passed without them.
	return "line " + std::to_string(line) + ": warning: " + msg + ".\n";
}

// This one leaves out the variables extension on purpose, so the rows using it can show that a
// variable name is refused. reqv is the counterpart in which such a name is accepted.
const std::string reqf = "require \"imap4flags\";\n";
const std::string reqv = "require [\"imap4flags\", \"variables\"];\n";

// Literal flags are checked only in part. "a \Foo \Bar" warns about \Foo alone and still compiles,
// since a warning is no error. The same name inside a list, in a string with a substitution, or in
// hasflag passes silently. A row with ok false and no text expects a failure without fixing its
// message.
const std::vector<script_case> validation_cases = {
	{ "no argument", reqf + "setflag;\n", false,
	  err_line(2, "the setflag command expects at least one argument, but none was found") },
	{ "test without argument", reqf + "if hasflag { keep; }\n", false,
	  err_line(2, "the hasflag test expects at least one argument, but none was found") },
	{ "number first", reqf + "addflag 3;\n", false,
	  err_line(2, "the addflag command expects either a string (variable name) or a "
		   "string-list (list of flags) as first argument, but a number was found") },
	{ "list as variable name", reqv + "removeflag [\"a\", \"b\"] \"c\";\n", false,
	  err_line(2, "if a second argument is specified for the removeflag command, the first "
		   "must be a string (variable name), but a string list was found") },
	{ "variable without variables", reqf + "setflag \"v\" \"a\";\n", false,
	  err_line(2, "the setflag command accepts a variable name only when the variables "
		   "extension is active") },
	{ "hasflag variable without variables", reqf + "if hasflag \"v\" \"a\" { keep; }\n", false,
	  err_line(2, "the hasflag test accepts a variable name only when the variables "
		   "extension is active") },
	{ "number second", reqv + "setflag \"v\" 5;\n", false,
	  err_line(2, "the setflag command expects a string list (list of flags) as second "
		   "argument when two arguments are specified, but a number was found") },
	{ "invalid variable name", reqv + "setflag \"1a\" \"x\";\n", false, "" },
	{ "invalid flag warns once", reqf + "setflag \"a \\\\Foo \\\\Bar\";\n", true,
	  warn_line(2, "IMAP flag '\\Foo' specified for the setflag command is invalid and will "
		    "be ignored (only first invalid is reported)") },
	{ "invalid flag in a list item is not checked", reqf + "addflag [\"\\\\Foo\"];\n", true,
	  "" },
	{ "substituted flags are not checked", reqv + "addflag \"\\\\Foo${x}\";\n", true, "" },
	{ "hasflag invalid flag not checked", reqf + "if hasflag \"\\\\Foo\" { keep; }\n", true,
	  "" },
	{ "hasflag list of variables", reqv + "if hasflag [\"a\", \"b\"] \"c\" { keep; }\n", true,
	  "" },
	{ "flags tag needs list", reqf + "keep :flags 1;\n", false,
	  err_line(2, "the :flags tag for the keep command requires a string list as parameter, "
		   "but a number was found") },
	{ "flags tag needs parameter", reqf + "keep :flags;\n", false,
	  err_line(2, "the :flags tag for the keep command requires a string list as parameter, "
		   "but none was found") },
	{ "flags on fileinto", "require [\"imap4flags\", \"fileinto\"];\n"
	  "fileinto :flags \"a\" \"Work\";\n", true, "" },
	{ "flags not on redirect", reqf + "redirect :flags \"a\" \"x@example.org\";\n", false,
	  err_line(2, "unknown tagged argument ':flags' for the redirect command "
		   "(reported only once at first occurence)") },
	{ "without require", "setflag \"a\";\n", false,
	  err_line(1, "unknown command 'setflag' (only reported once at first occurence)") },
};

class Imap4flagsValidation : public ::testing::TestWithParam<script_case> {};

TEST_P(Imap4flagsValidation, Messages)
{
	const script_case &c = GetParam();

	// Empty text together with a failed compile is used as a marker, whereas empty text with ok
	// true really means that no message may appear. Without this branch the marker row would
	// demand a failure that reports nothing.
	if (c.errors.empty() && !c.ok) {
		// Only the outcome is ours; the message belongs to the variables extension.
		EXPECT_FALSE(compile_script(c.script, false).ok);
		return;
	}
	expect_compile_messages(c);
}

INSTANTIATE_TEST_SUITE_P(Cases, Imap4flagsValidation, ::testing::ValuesIn(validation_cases),
			 case_name<script_case>);

/* Stores */

struct store_case {
	const char *name;
	std::string script;
	// Stored into INBOX and into Work; NULL-flagged expectations for an empty box.
	bool inbox;
	// Both flag fields are read only when the bool before them is true, so rows leave them empty
	// for a box that gets nothing.
	stored_flags inbox_flags;
	bool work;
	stored_flags work_flags;
};

// A store without the tag takes the internal list as it is when the script has ended: with a set
// before the fileinto and b after it, the message gets b. The tag alone is enough to replace that
// list, even with an empty string. Explicit flags are not freed of repeats, so "k k" stores k
// twice, but unknown backslash flags are dropped. A second keep merges with the first into one
// message, and its flags win.
const std::vector<store_case> store_cases = {
	{ "explicit flags win over internal",
	  "setflag \"\\\\Seen\"; keep :flags \"\\\\Flagged\";", true, { MAIL_FLAGGED, {} }, false,
	  {} },
	{ "keep carries internal", "setflag \"\\\\Seen k\"; keep;", true, { MAIL_SEEN, { "k" } },
	  false, {} },
	{ "fileinto with flags", "fileinto :flags [\"\\\\Answered\", \"kw\"] \"Work\";", false, {},
	  true, { MAIL_ANSWERED, { "kw" } } },
	{ "fileinto carries internal", "setflag \"\\\\Draft\"; fileinto \"Work\";", false, {},
	  true, { MAIL_DRAFT, {} } },
	{ "flags at the end of the script", "setflag \"a\"; fileinto \"Work\"; setflag \"b\";",
	  false, {}, true, { none, { "b" } } },
	{ "each store its own", "setflag \"a\"; fileinto :flags \"x\" \"Work\"; keep;", true,
	  { none, { "a" } }, true, { none, { "x" } } },
	{ "empty explicit flags", "setflag \"\\\\Seen\"; keep :flags \"\";", true, { none, {} },
	  false, {} },
	{ "explicit flags drop other backslash flags",
	  "keep :flags \"\\\\Recent \\\\deleted k k\";", true, { MAIL_DELETED, { "k", "k" } },
	  false, {} },
	{ "later duplicate store replaces flags",
	  "keep :flags \"a\"; keep :flags \"b\";", true, { none, { "b" } }, false, {} },
};

class Imap4flagsStore : public ::testing::TestWithParam<store_case> {};

TEST_P(Imap4flagsStore, StoredMessage)
{
	const store_case &c = GetParam();
	runtime_fixture fx(test_message());

	run_script(fx, req + c.script + "\n");
	EXPECT_EQ(fx.stored("INBOX").size(), c.inbox ? 1u : 0u);
	EXPECT_EQ(fx.stored("Work").size(), c.work ? 1u : 0u);
	// flags_in insists on exactly one message and would fail on a box that is meant to be empty,
	// hence the condition.
	if (c.inbox) {
		stored_flags got = flags_in(fx, "INBOX");

		EXPECT_EQ(got.flags, c.inbox_flags.flags);
		EXPECT_EQ(got.keywords, c.inbox_flags.keywords);
	}
	if (c.work) {
		stored_flags got = flags_in(fx, "Work");

		EXPECT_EQ(got.flags, c.work_flags.flags);
		EXPECT_EQ(got.keywords, c.work_flags.keywords);
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, Imap4flagsStore, ::testing::ValuesIn(store_cases),
			 case_name<store_case>);

// Keywords built at run time pass the mailbox's own check before they are stored.
TEST(Imap4flagsKeywords, RefusedKeywordFromVariableIsDroppedWithWarning)
{
	runtime_fixture fx(test_message());

	// The variable puts "(" into the keyword at run time, where validation of the script could not
	// see it. The list becomes "a(b good \Seen", and only its first item may be lost: the other
	// two must still reach the message.
	run_script(fx, req + "set \"k\" \"a(b\";\naddflag \"${k} good \\\\Seen\";\n");

	stored_flags got = flags_in(fx, "INBOX");

	EXPECT_EQ(got.flags, MAIL_SEEN);
	EXPECT_EQ(got.keywords, std::vector<std::string>{ "good" });
	EXPECT_NE(fx.handler.text().find("warning: specified IMAP keyword 'a(b' is invalid "
					 "(ignored): invalid characters in keyword.\n"),
		  std::string::npos) << fx.handler.text();
}

/* Hand-made binaries */

memory_ostream *smtp_sink;

void *sink_smtp_open(const char *, const char *, struct ostream **output_r)
{
	*output_r = smtp_sink->stream;
	return smtp_sink;
}

bool sink_smtp_close(void *handle)
{
	// Unlike a real transport this releases nothing. The stream belongs to the test's
	// memory_ostream, which still has to be read after the run.
	EXPECT_EQ(handle, smtp_sink);
	return true;
}

// The compiler puts :flags only on stores, but a binary can hang the side effect on any action:
// there it has no store transaction to fill and is left out.
TEST(Imap4flagsBinary, FlagsOnRedirectAreIgnored)
{
	// The binary is put together by hand and compile_script is not involved, so the extensions
	// must be registered here before their objects are used.
	test_extensions_init();

	runtime_fixture fx(test_message());
	struct sieve_binary *sbin = sieve_binary_create_new(NULL);
	// Both strings are on the data stack, so they are not freed explicitly and must not be kept
	// beyond its frame.
	string_t *flags = t_str_new(32), *address = t_str_new(32);

	// No script lexer reads this text, so one level of escaping is enough: the operand holds \Seen
	// with a single backslash.
	str_append(flags, "\\Seen kw");
	str_append(address, "alice@example.org");
	(void)sieve_binary_extension_link(sbin, &imapflags_extension);
	(void)sieve_binary_emit_integer(sbin, 1);
	(void)sieve_binary_emit_extension(sbin, &imapflags_extension, 0);
	(void)sieve_operation_emit_code(sbin, &cmd_redirect_operation);
	(void)sieve_code_source_line_emit(sbin, 1);
	(void)sieve_binary_emit_byte(sbin, 0);
	(void)sieve_binary_emit_byte(sbin, 0xff);
	// The order of the emit calls is the format the interpreter reads back. The flags string has
	// to follow its side effect directly, and the redirect address comes after the side effects,
	// just as the folder follows them in a dumped fileinto.
	sieve_opr_object_emit(sbin, &flags_side_effect.object);
	(void)sieve_opr_string_emit(sbin, flags);
	(void)sieve_binary_emit_byte(sbin, 0);
	(void)sieve_opr_string_emit(sbin, address);
	// Activation comes after the last byte has been emitted and before execute.
	EXPECT_TRUE(sieve_binary_activate(sbin));

	memory_ostream sent;

	// The callbacks reach the stream through this pointer only, so it must be set before execute,
	// and the stream it points to has to live until the sent text has been checked.
	smtp_sink = &sent;
	fx.senv.smtp_open = sink_smtp_open;
	fx.senv.smtp_close = sink_smtp_close;
	EXPECT_EQ(fx.execute(sbin), SIEVE_EXEC_OK) << fx.handler.text();
	// A redirect without :copy cancels the implicit keep, and the stray side effect must not bring
	// it back.
	EXPECT_EQ(fx.stored("INBOX").size(), 0u);
	// A header of the test message in the output shows that the redirect really sent it and did
	// not merely skip the side effect along with the action.
	EXPECT_NE(sent.text().find("Message-ID: <1234@example.org>"), std::string::npos)
		<< sent.text();
	// Ignored means silently: the keyword kw must not cause a complaint in the log either.
	EXPECT_EQ(fx.handler.text().find("IMAP keyword"), std::string::npos) << fx.handler.text();
	// This test created the binary itself, so it also drops the reference itself.
	sieve_binary_unref(&sbin);
}

/* Dump and printed result */

TEST(Imap4flagsDump, Operations)
{
	compile_result compiled = compile_script(
		req + "setflag \"v\" \"a\";\naddflag [\"b\", \"c\"];\nremoveflag \"d\";\n"
		"if hasflag :comparator \"i;octet\" \"v\" \"e\" { keep :flags \"\\\\Seen\"; }\n",
		true);

	ASSERT_TRUE(compiled.ok) << compiled.errors;

	std::string dump = dump_binary(compiled.sbin);

	const std::string expected =
		"0000000d: SETFLAG\n"
		"0000000f:   variable name: VAR ${v} (0)\n"
		"00000013:   list of flags: STR[1] \"a\"\n"
		"00000017: ADDFLAG\n"
		"00000019:   list of flags: STRLIST [2] (end: 00000027)\n"
		"0000001f:     STR[1] \"b\"\n"
		"00000023:     STR[1] \"c\"\n"
		"00000027: REMOVEFLAG\n"
		"00000029:   list of flags: STR[1] \"d\"\n"
		"0000002d: HASFLAG\n"
		"00000031:   comparator: i;octet\n"
		"00000034:   variables: VAR ${v} (0)\n"
		"00000039:   list of flags: STR[1] \"e\"\n"
		"0000003d: JMPFALSE 18 [00000050]\n"
		"00000042: KEEP\n"
		"00000043:   (source line: 5)\n"
		"00000046:   SIDE-EFFECT: flags\n"
		"00000047:     flags: STR[5] \"\\Seen\"\n"
		"00000050: [End of code]\n";

	EXPECT_NE(dump.find(expected), std::string::npos) << dump;
}

TEST(Imap4flagsPrint, SideEffectLine)
{
	// The internal list is filled with flags that occur in neither explicit list, so a printout
	// that wrongly fell back to it could be recognised by \flagged.
	compile_result compiled = compile_script(
		req + "setflag \"k1 \\\\Seen \\\\flagged\";\nkeep :flags \"\\\\Draft k2\";\n"
		"fileinto :flags \"\" \"Work\";\n", true);

	ASSERT_TRUE(compiled.ok) << compiled.errors;

	runtime_fixture fx(test_message());
	memory_ostream out;

	EXPECT_EQ(sieve_test(compiled.sbin, &fx.msgdata, &fx.senv, &fx.estatus, out.stream,
			     fx.handler.ehandler, NULL), 1);

	std::string text = out.text();

	// System flags are printed under their own lowercase names and not as the script wrote them,
	// so \Draft appears as \draft. The keyword keeps its text.
	EXPECT_NE(text.find("        + add IMAP flags: \\draft k2\n"), std::string::npos) << text;
	// The empty explicit list prints nothing, and the internal list is not used for it.
	EXPECT_EQ(text.find("\\flagged"), std::string::npos) << text;
}

// Without explicit flags the internal list is printed, system flags in a fixed order first.
TEST(Imap4flagsPrint, InternalFlagsOfKeep)
{
	// The script gives the keyword first and the system flags in another order than the expected
	// line, so output that simply followed the list would fail.
	compile_result compiled = compile_script(
		req + "setflag \"k1 \\\\Seen \\\\draft \\\\flagged\";\nkeep;\n", true);

	ASSERT_TRUE(compiled.ok) << compiled.errors;

	runtime_fixture fx(test_message());
	memory_ostream out;

	EXPECT_EQ(sieve_test(compiled.sbin, &fx.msgdata, &fx.senv, &fx.estatus, out.stream,
			     fx.handler.ehandler, NULL), 1);
	EXPECT_NE(out.text().find("        + add IMAP flags: \\flagged \\seen \\draft k1\n"),
		  std::string::npos) << out.text();
}

} // namespace

namespace {

TEST(Imap4flagsTrace, CommandsAndTest)
{
	// The list goes from a to "a b" and then to b, so hasflag is true and the keep inside the
	// block is executed. Otherwise the last expected trace line would be missing.
	compile_result compiled = compile_script(
		req + "setflag \"a\";\naddflag \"b\";\nremoveflag \"a\";\n"
		"if hasflag \"b\" { keep; }\n", true);

	ASSERT_TRUE(compiled.ok) << compiled.errors;

	runtime_fixture fx(test_message());
	memory_ostream trace;

	EXPECT_EQ(fx.execute(compiled.sbin, trace.stream), SIEVE_EXEC_OK) << fx.handler.text();

	std::string text = trace.text();
	// Each search starts at the previous hit, so the names must appear in the order of the script
	// and not just somewhere. After a miss the position is npos, and the remaining searches fail
	// too, so the first reported failure is the one to look at.
	size_t pos = 0;

	for (const char *line : { "SETFLAG command", "ADDFLAG command", "REMOVEFLAG command",
				  "HASFLAG test", "KEEP action" }) {
		pos = text.find(line, pos);
		EXPECT_NE(pos, std::string::npos) << line << "\n" << text;
	}
}

} // namespace
