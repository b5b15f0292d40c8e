// The engine's pipeline: compiling with its failure reports, opening through the saved binary
// while it is up to date, saving and closing, dumping, executing and test runs; the driver's
// sending and duplicate-tracking callbacks.
#include "lib.h"
#include "str.h"
#include "ostream.h"
#include "sieve-error.h"
#include "sieve-binary.h"
#include "sieve.h"
#include "sieve-tool-callbacks.h"
#include "sieve-fixture.h"
#include "sieve-validator-fixture.h"
#include "sieve-interpreter-fixture.h"

#include <gmock/gmock.h>

#include <sys/stat.h>
#include <utime.h>

#include <string>

namespace {

// Sets a file's times that many seconds away from now.
void shift_mtime(const std::string &path, int seconds)
{
	struct utimbuf times;

	// Access and modification time get the same value in whole seconds, so -1000 makes a file
	// older than anything saved during the test and 1000 makes it newer.
	times.actime = times.modtime = time(NULL) + seconds;
	ASSERT_EQ(utime(path.c_str(), &times), 0);
}

std::string dump_text(struct sieve_binary *sbin)
{
	memory_ostream out;

	// A failing dump marks the test as failed but does not end it; the text gathered up to then is
	// still returned.
	EXPECT_TRUE(sieve_dump(sbin, out.stream));
	return out.text();
}

} // namespace

// One row of the compile table. The test looks at last_error only when ok is false, so the valid
// row leaves it empty.
struct compile_case {
	const char *name;
	const char *script;
	bool ok;
	// The error handler's last line.
	const char *last_error;
};

class SieveCompile : public ::testing::TestWithParam<compile_case> {};

TEST_P(SieveCompile, Reports)
{
	const compile_case &c = GetParam();
	temp_dir dir;
	strbuf_handler handler;
	std::string path = dir.write("test.sieve", c.script);

	// Comes before the compile because a row of the table names an extension in its require line.
	test_extensions_init();

	struct sieve_binary *sbin = sieve_compile(path.c_str(), handler.ehandler);

	EXPECT_EQ(sbin != NULL, c.ok) << handler.text();
	// A good script must leave the handler empty, so even a warning fails the row. For a bad one
	// only the end of the text is compared, which leaves the wording of the earlier, more detailed
	// errors open.
	if (c.ok)
		EXPECT_EQ(handler.text(), "");
	else
		EXPECT_THAT(handler.text(), ::testing::EndsWith(c.last_error));
	if (sbin != NULL) {
		// Nothing is saved by a compile.
		EXPECT_NE(access((dir.path() + "/test.svbin").c_str(), F_OK), 0);
		// The binary is passed by address so that the call can clear the caller's pointer, as the
		// next check demands.
		sieve_close(&sbin);
		EXPECT_EQ(sbin, nullptr);
	}
}

INSTANTIATE_TEST_SUITE_P(
	Table, SieveCompile,
	::testing::Values(
		compile_case{ "valid", "if true { keep; } else { discard; }", true, "" },
		compile_case{ "parse error", "keep", false, "\nerror: parse failed.\n" },
		compile_case{ "validation error", "nosuch;", false, "\nerror: validation failed.\n" },
		compile_case{ "code generation error", "require \"vnd.genfail\"; keep;", false,
			      "error: code generation failed.\n" }),
	case_name<compile_case>);

TEST(Sieve, CompileOfAMissingScript)
{
	temp_dir dir;
	strbuf_handler handler;

	test_extensions_init();
	EXPECT_EQ(sieve_compile((dir.path() + "/none.sieve").c_str(), handler.ehandler), nullptr);
	// The script's name in messages is its file name without directory and extension: "none" for
	// none.sieve.
	EXPECT_EQ(handler.text(), "none: error: sieve script does not exist.\n");
}

TEST(Sieve, ErrorCountOfAHandlerIsCumulative)
{
	temp_dir dir;
	strbuf_handler handler;
	std::string bad = dir.write("bad.sieve", "keep");
	std::string good = dir.write("good.sieve", "keep;");

	test_extensions_init();
	EXPECT_EQ(sieve_compile(bad.c_str(), handler.ehandler), nullptr);
	// This script is correct, yet its compile gives NULL, because the handler still counts the
	// error of bad.sieve. Code that compiles several scripts therefore needs a handler for each.
	EXPECT_EQ(sieve_compile(good.c_str(), handler.ehandler), nullptr);
	EXPECT_THAT(handler.text(), ::testing::EndsWith("error: parse failed.\n"));

	strbuf_handler fresh;
	// The same file compiles with a new handler, which shows that the refusal above came from the
	// old error count and not from the script.
	struct sieve_binary *sbin = sieve_compile(good.c_str(), fresh.ehandler);

	EXPECT_NE(sbin, nullptr);
	sieve_close(&sbin);
}

TEST(Sieve, OpenSavesAndReusesTheBinary)
{
	temp_dir dir;
	strbuf_handler handler;
	std::string path = dir.write("rules.sieve", "keep;");
	std::string binpath = dir.path() + "/rules.svbin";

	test_extensions_init();

	struct sieve_binary *sbin = sieve_open(path.c_str(), NULL, handler.ehandler, NULL);

	ASSERT_NE(sbin, nullptr) << handler.text();
	// Unlike a compile, an open writes the binary next to the script, with .svbin in place of
	// .sieve.
	EXPECT_EQ(access(binpath.c_str(), F_OK), 0);
	EXPECT_STREQ(sieve_binary_path(sbin), binpath.c_str());

	// Kept as the mark of the first compile, to be compared with what the second open returns.
	std::string first_dump = dump_text(sbin);

	sieve_close(&sbin);

	// An up-to-date binary is used without reading the script.
	std::string garbage = dir.write("rules.sieve", "this is { not sieve");

	// The script now looks 1000 seconds older than the binary saved a moment ago. If the open read
	// it all the same, its text would fail to parse and the result would be NULL.
	shift_mtime(garbage, -1000);
	sbin = sieve_open(path.c_str(), NULL, handler.ehandler, NULL);
	ASSERT_NE(sbin, nullptr) << handler.text();
	EXPECT_EQ(dump_text(sbin), first_dump);
	sieve_close(&sbin);
	EXPECT_EQ(handler.text(), "");

	// A newer script is compiled again.
	shift_mtime(garbage, 1000);
	// With a time 1000 seconds ahead the script is newer than the binary, so the garbage is parsed
	// at last and refused. The name given here takes the place of "rules" in the message.
	EXPECT_EQ(sieve_open(path.c_str(), "named", handler.ehandler, NULL), nullptr);
	EXPECT_THAT(handler.text(), ::testing::EndsWith("named: error: parse failed.\n"));
}

TEST(Sieve, OpenOfAMissingScript)
{
	temp_dir dir;
	strbuf_handler handler;
	// Starts as true so that the false checked below can only have been written by the call.
	bool exists = true;

	test_extensions_init();
	// A caller that passes exists learns of the missing script through it and the handler stays
	// silent; without it, as in the second call, the same condition is reported as an error.
	EXPECT_EQ(sieve_open((dir.path() + "/none.sieve").c_str(), NULL, handler.ehandler,
			     &exists), nullptr);
	EXPECT_FALSE(exists);
	EXPECT_EQ(handler.text(), "");
	EXPECT_EQ(sieve_open((dir.path() + "/none.sieve").c_str(), NULL, handler.ehandler, NULL),
		  nullptr);
	EXPECT_EQ(handler.text(), "none: error: sieve script does not exist.\n");
}

TEST(Sieve, SaveAndDump)
{
	temp_dir dir;
	strbuf_handler handler;
	std::string path = dir.write("test.sieve", "keep;");

	test_extensions_init();

	struct sieve_binary *sbin = sieve_compile(path.c_str(), handler.ehandler);

	ASSERT_NE(sbin, nullptr);
	// The path given here decides where the binary goes, whatever the script is called. Saving
	// leaves the binary open, so it can still be dumped afterwards.
	EXPECT_TRUE(sieve_save(sbin, (dir.path() + "/copy.svbin").c_str()));
	EXPECT_EQ(access((dir.path() + "/copy.svbin").c_str(), F_OK), 0);
	// Each item takes one byte here, so the addresses run 0 to 3: the empty extension list, the
	// keep, its source line and the end.
	EXPECT_EQ(dump_text(sbin),
		  "\n* Main program:\n\n"
		  "00000000: EXTENSIONS [0]:\n"
		  "00000001: KEEP\n"
		  "00000002:   (source line: 1)\n"
		  "00000003: [End of code]\n\n");
	sieve_close(&sbin);
}

TEST(Sieve, Capabilities)
{
	test_extensions_init();
	EXPECT_THAT(sieve_get_capabilities(), ::testing::HasSubstr("vnd.test vnd.other"));
}

// One row of the execution table: exitcode and kept belong to the real run, printed to the test
// run.
struct execute_case {
	const char *name;
	const char *script;
	int exitcode;
	size_t kept;
	// What sieve_test prints.
	const char *printed;
};

class SieveExecute : public ::testing::TestWithParam<execute_case> {};

// Runs one compiled binary twice, first for real and then as a test run. Each run has its own
// fixture, so a message stored by the first cannot be mistaken for one stored by the second.
TEST_P(SieveExecute, ExecuteAndTest)
{
	const execute_case &c = GetParam();

	test_extensions_init();

	compile_result compiled = compile_script(c.script, true);

	ASSERT_TRUE(compiled.ok) << compiled.errors;
	{
		runtime_fixture fx(test_message());

		EXPECT_EQ(fx.execute(compiled.sbin), c.exitcode) << fx.handler.text();
		EXPECT_EQ(fx.stored("INBOX").size(), c.kept);
	}
	{
		runtime_fixture fx(test_message());
		memory_ostream out;

		// A test run returns 1 for every row and describes the actions in out instead of doing
		// them, so INBOX must stay empty even for the keep row.
		EXPECT_EQ(sieve_test(compiled.sbin, &fx.msgdata, &fx.senv, &fx.estatus, out.stream,
				     fx.handler.ehandler, NULL), 1);
		EXPECT_EQ(out.text(), c.printed);
		EXPECT_TRUE(fx.stored("INBOX").empty());
		EXPECT_EQ(fx.handler.text(), "");
	}
}

// The empty script takes no action, so the implicit keep stores the message (kept 1). An explicit
// keep also stores one but cancels the implicit keep, and discard cancels it without storing
// anything (kept 0).
INSTANTIATE_TEST_SUITE_P(
	Table, SieveExecute,
	::testing::Values(
		execute_case{ "nothing", "", 1, 1,
			      "\nPerformed actions:\n\n\nImplicit keep: yes\n" },
		execute_case{ "keep", "keep;", 1, 1,
			      "\nPerformed actions:\n\n * store message in folder: INBOX\n"
			      "\nImplicit keep: no\n" },
		execute_case{ "discard", "discard;", 1, 0,
			      "\nPerformed actions:\n\n * discard\n\nImplicit keep: no\n" }),
	case_name<execute_case>);

TEST(Sieve, CorruptBinaryIsNeitherExecutedNorPrinted)
{
	test_extensions_init();

	// Built by hand instead of compiled: its code holds nothing but the integer 2. Activation
	// accepts that, and only running the binary finds it corrupt.
	struct sieve_binary *sbin = sieve_binary_create_new(NULL);

	(void)sieve_binary_emit_integer(sbin, 2);
	ASSERT_TRUE(sieve_binary_activate(sbin));

	runtime_fixture fx(test_message());
	memory_ostream out;

	EXPECT_EQ(fx.execute(sbin), SIEVE_EXEC_BIN_CORRUPT);
	EXPECT_EQ(sieve_test(sbin, &fx.msgdata, &fx.senv, &fx.estatus, out.stream,
			     fx.handler.ehandler, NULL), SIEVE_EXEC_BIN_CORRUPT);
	EXPECT_EQ(out.text(), "");
	EXPECT_TRUE(fx.stored("INBOX").empty());
	sieve_binary_unref(&sbin);
}

TEST(SieveToolCallbacks, MessagesGoToStandardOutput)
{
	log_capture log;
	std::string out;

	// The first round has no sender, which the log shows as <>; the second names one.
	for (int i = 0; i < 2; i++) {
		// Standard output is captured for one round at a time, and the text is taken only after
		// the close, which writes the END MESSAGE line.
		fd_capture capture(1);
		struct ostream *output = NULL;
		void *handle = sieve_smtp_open("bob@example.org", i == 0 ? NULL : "alice@example.org",
					       &output);

		// NULL is the normal handle of this callback and not a failure; success shows in output
		// being set, and the close accepts the NULL.
		EXPECT_EQ(handle, nullptr);
		ASSERT_NE(output, nullptr);
		(void)o_stream_send_str(output, "Subject: hi\n\nbody\n");
		EXPECT_TRUE(sieve_smtp_close(handle));
		out += capture.text();
	}
	EXPECT_EQ(out, "\nSTART MESSAGE:\nSubject: hi\n\nbody\nEND MESSAGE\n\n"
		  "\nSTART MESSAGE:\nSubject: hi\n\nbody\nEND MESSAGE\n\n");
	EXPECT_EQ(log.text(), "Info: sending mesage from <> to <bob@example.org>:\n"
		  "Info: sending mesage from <alice@example.org> to <bob@example.org>:\n");
}

TEST(SieveToolCallbacks, DuplicatesAreOnlyLogged)
{
	log_capture log;

	EXPECT_EQ(duplicate_check("id", 2, "tester"), 0);
	duplicate_mark("id", 2, "tester", time(NULL) + 86400);
	// The mark just made, with an expiry one day (86400 seconds) ahead, changes nothing: the check
	// still answers 0, not a duplicate.
	EXPECT_EQ(duplicate_check("id", 2, "tester"), 0);
	EXPECT_EQ(log.text(), "Info: checked duplicate for user tester.\n\n"
		  "Info: marked duplicate for user tester.\n\n"
		  "Info: checked duplicate for user tester.\n\n");
}
