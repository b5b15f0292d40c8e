// include, return, import and export: personal and global locations, nesting with stop and
// return at every level, circular and too deep includes, shared globals, saved binaries with
// their freshness and corruption, and the dump.
#include "lib.h"
#include "array.h"
#include "buffer.h"
#include "sieve.h"
#include "sieve-script.h"
#include "sieve-binary.h"

#include "sieve-fixture.h"
#include "sieve-validator-fixture.h"
#include "sieve-interpreter-fixture.h"
#include "ext-include-common.h"

#include <sys/stat.h>
#include <utime.h>
#include <cstdlib>
#include <ctime>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Saves the location variables and restores them when the test ends.
class env_guard {
public:
	// Takes a snapshot of the three variables; whatever the test sets or unsets afterwards is
	// undone by the destructor.
	env_guard()
	{
		for (const char *name : names) {
			const char *value = getenv(name);

			// The value is copied into a string because a later setenv or unsetenv may invalidate
			// the pointer from getenv. nullopt keeps an unset variable apart from one that is set
			// but empty.
			saved[name] = value == NULL ? std::nullopt : std::optional<std::string>(value);
		}
	}
	~env_guard()
	{
		// A variable that was unset at construction is removed again, not left behind as an empty
		// string.
		for (const auto &[name, value] : saved) {
			if (value)
				setenv(name.c_str(), value->c_str(), 1);
			else
				unsetenv(name.c_str());
		}
	}
	// A copy would restore the environment a second time, at the end of its own life.
	env_guard(const env_guard &) = delete;
	env_guard &operator=(const env_guard &) = delete;

private:
	// Any other variable a test changes is not covered here and would leak into the tests after
	// it.
	static constexpr const char *names[] = { "SIEVE_DIR", "SIEVE_GLOBAL_DIR", "HOME" };
	std::map<std::string, std::optional<std::string>> saved;
};

// Sets the modification time of path back by seconds (forward for a negative value).
void age_file(const std::string &path, long seconds)
{
	struct utimbuf times;

	// With 100 the file looks 100 seconds old; with -100 its time lies 100 seconds in the future,
	// later than a binary the test has just saved.
	times.actime = times.modtime = time(NULL) - seconds;
	// ASSERT_EQ needs the void return type and leaves just this function, so after a failure the
	// caller carries on.
	ASSERT_EQ(utime(path.c_str(), &times), 0) << path;
}

// Maps a script's name, without the ".sieve" suffix, to its text.
typedef std::map<std::string, std::string> script_files;

// Scripts in a personal directory (SIEVE_DIR) and a global one (SIEVE_GLOBAL_DIR); "main" is
// the one compiled.
class include_fixture {
public:
	// Writes each script as name.sieve and points both variables at the directories. A test that
	// needs other values, or none, has to change them after construction, since this constructor
	// overwrites them.
	explicit include_fixture(const script_files &personal, const script_files &global = {})
	{
		test_extensions_init();
		// Older than any binary written now, so that saved binaries count as fresh.
		for (const auto &[name, text] : personal)
			age_file(personal_dir.write(name + ".sieve", text), 100);
		for (const auto &[name, text] : global)
			age_file(global_dir.write(name + ".sieve", text), 100);
		// The member env was constructed before this body runs, so it already holds the values
		// from before these two calls.
		setenv("SIEVE_DIR", personal_dir.path().c_str(), 1);
		setenv("SIEVE_GLOBAL_DIR", global_dir.path().c_str(), 1);
	}
	~include_fixture()
	{
		// Runs before the members are destroyed, so the handler and the directories still exist
		// while the binary is closed.
		if (sbin != NULL)
			sieve_close(&sbin);
	}
	// A copy would hold the same sbin and close it a second time.
	include_fixture(const include_fixture &) = delete;
	include_fixture &operator=(const include_fixture &) = delete;

	std::string main_path() const { return personal_dir.path() + "/main.sieve"; }
	// Looks at the personal directory alone; scripts given as global are not reachable through it.
	std::string path(const std::string &name) const
	{
		return personal_dir.path() + "/" + name + ".sieve";
	}

	// Compiles (or opens while fresh) main; false with the messages in handler.
	bool open()
	{
		// Lets a test call open() repeatedly: the earlier binary is released and the new one comes
		// from sieve_open again. Pointers taken from the old sbin must not be used after that.
		if (sbin != NULL)
			sieve_close(&sbin);
		sbin = sieve_open(main_path().c_str(), "main", handler.ehandler, NULL);
		return sbin != NULL;
	}

	temp_dir personal_dir;
	temp_dir global_dir;
	strbuf_handler handler;
	// NULL until open() succeeds. Tests read sbin->file to learn where the binary came from: NULL
	// after a compile, set when it was loaded from the saved one.
	struct sieve_binary *sbin = NULL;
	// Declared last and therefore destroyed first: the variables have their old values back before
	// the directories they pointed to go away.
	env_guard env;
};


/* Execution */

const char *const req = "require [\"include\", \"fileinto\", \"variables\"];\n";

// One script set with its expected outcome. IncludeRun checks the same expectations twice, for the
// compiled binary and for the saved one.
struct run_case {
	const char *name;
	script_files scripts;
	// Expected result of executing main. Of the mailboxes, just the listed ones are checked, so a
	// case that must not deliver somewhere has to name that box with 0.
	int code;
	// Messages expected per mailbox.
	std::map<std::string, unsigned int> boxes;
	// A line the run must report ("" for none).
	std::string message = "";
};

std::string s(const std::string &body)
{
	return req + body;
}

// INBOX shows whether the implicit keep took place: "stop at the third level" files nothing, so
// INBOX gets 1, while a completed fileinto leaves it at 0. A failed run discards what was due and
// keeps implicitly. In "same script included twice runs twice" n starts as "x" and each run of a
// appends one more: "xx", then "xxx", which is the mailbox expected. "Never" marks commands behind
// a return or stop that must not run.
const std::vector<run_case> run_cases = {
	{ "includer continues behind include",
	  { { "main", s("include \"a\";\nfileinto \"Main\";\n") }, { "a", s("fileinto \"A\";\n") } },
	  SIEVE_EXEC_OK, { { "A", 1 }, { "Main", 1 }, { "INBOX", 0 } } },
	{ "return resumes the includer",
	  { { "main", s("include \"a\";\nfileinto \"Main\";\n") },
	    { "a", s("fileinto \"A\";\nreturn;\nfileinto \"Never\";\n") } },
	  SIEVE_EXEC_OK, { { "A", 1 }, { "Main", 1 }, { "Never", 0 } } },
	{ "stop in an included script ends all",
	  { { "main", s("include \"a\";\nfileinto \"Main\";\n") },
	    { "a", s("fileinto \"A\";\nstop;\nfileinto \"Never\";\n") } },
	  SIEVE_EXEC_OK, { { "A", 1 }, { "Main", 0 }, { "Never", 0 } } },
	{ "return in the main script ends it",
	  { { "main", s("include \"a\";\nreturn;\nfileinto \"Main\";\n") },
	    { "a", s("fileinto \"A\";\n") } },
	  SIEVE_EXEC_OK, { { "A", 1 }, { "Main", 0 }, { "INBOX", 0 } } },
	{ "return in the main script keeps implicitly",
	  { { "main", s("return;\nfileinto \"Main\";\n") } },
	  SIEVE_EXEC_OK, { { "Main", 0 }, { "INBOX", 1 } } },
	{ "two levels completed: every includer continues",
	  { { "main", s("include \"a\";\nfileinto \"Main\";\n") },
	    { "a", s("include \"b\";\nfileinto \"A\";\n") }, { "b", s("fileinto \"B\";\n") } },
	  SIEVE_EXEC_OK, { { "B", 1 }, { "A", 1 }, { "Main", 1 } } },
	{ "three levels completed",
	  { { "main", s("include \"a\";\nfileinto \"Main\";\n") },
	    { "a", s("include \"b\";\nfileinto \"A\";\n") },
	    { "b", s("include \"c\";\nfileinto \"B\";\n") }, { "c", s("fileinto \"C\";\n") } },
	  SIEVE_EXEC_OK, { { "C", 1 }, { "B", 1 }, { "A", 1 }, { "Main", 1 } } },
	{ "return at the second level",
	  { { "main", s("include \"a\";\nfileinto \"Main\";\n") },
	    { "a", s("include \"b\";\nfileinto \"A\";\n") },
	    { "b", s("fileinto \"B\";\nreturn;\nfileinto \"Never\";\n") } },
	  SIEVE_EXEC_OK, { { "B", 1 }, { "A", 1 }, { "Main", 1 }, { "Never", 0 } } },
	{ "return at the first level after a nested include",
	  { { "main", s("include \"a\";\nfileinto \"Main\";\n") },
	    { "a", s("include \"b\";\nreturn;\nfileinto \"Never\";\n") },
	    { "b", s("fileinto \"B\";\n") } },
	  SIEVE_EXEC_OK, { { "B", 1 }, { "Main", 1 }, { "Never", 0 } } },
	{ "stop at the second level",
	  { { "main", s("include \"a\";\nfileinto \"Main\";\n") },
	    { "a", s("include \"b\";\nfileinto \"A\";\n") },
	    { "b", s("fileinto \"B\";\nstop;\n") } },
	  SIEVE_EXEC_OK, { { "B", 1 }, { "A", 0 }, { "Main", 0 } } },
	{ "stop at the third level",
	  { { "main", s("include \"a\";\nfileinto \"Main\";\n") },
	    { "a", s("include \"b\";\nfileinto \"A\";\n") },
	    { "b", s("include \"c\";\nfileinto \"B\";\n") }, { "c", s("stop;\n") } },
	  SIEVE_EXEC_OK, { { "B", 0 }, { "A", 0 }, { "Main", 0 }, { "INBOX", 1 } } },
	{ "conditional include in an included script",
	  { { "main", s("include \"a\";\nfileinto \"Main\";\n") },
	    { "a", s("if true { include \"b\"; }\nfileinto \"A\";\n") },
	    { "b", s("fileinto \"B\";\n") } },
	  SIEVE_EXEC_OK, { { "B", 1 }, { "A", 1 }, { "Main", 1 } } },
	{ "two includes in a row at the second level",
	  { { "main", s("include \"a\";\nfileinto \"Main\";\n") },
	    { "a", s("include \"b\";\ninclude \"c\";\nfileinto \"A\";\n") },
	    { "b", s("fileinto \"B\";\n") }, { "c", s("fileinto \"C\";\n") } },
	  SIEVE_EXEC_OK, { { "B", 1 }, { "C", 1 }, { "A", 1 }, { "Main", 1 } } },
	{ "same script included twice runs twice",
	  { { "main", s("export \"n\";\nset \"n\" \"x\";\ninclude \"a\";\ninclude \"a\";\n"
			"fileinto \"${n}\";\n") },
	    { "a", s("import \"n\";\nset \"n\" \"${n}x\";\n") } },
	  SIEVE_EXEC_OK, { { "xxx", 1 } } },
	{ "export read and assigned by an included script",
	  { { "main", s("export \"v\";\nset \"v\" \"one\";\ninclude \"a\";\nfileinto \"${v}\";\n") },
	    { "a", s("import \"v\";\nfileinto \"in-${v}\";\nset \"v\" \"two\";\n") } },
	  SIEVE_EXEC_OK, { { "in-one", 1 }, { "two", 1 }, { "one", 0 } } },
	{ "export from one included script imported by another",
	  { { "main", s("include \"a\";\ninclude \"b\";\n") },
	    { "a", s("export \"g\";\nset \"g\" \"fromA\";\n") },
	    { "b", s("import \"g\";\nfileinto \"${g}\";\n") } },
	  SIEVE_EXEC_OK, { { "fromA", 1 }, { "INBOX", 0 } } },
	{ "exported but empty counts as exported",
	  { { "main", s("export \"e\";\ninclude \"a\";\n") },
	    { "a", s("import \"e\";\nfileinto \"box${e}\";\n") } },
	  SIEVE_EXEC_OK, { { "box", 1 } } },
	{ "globals are apart from local names",
	  { { "main", s("set \"v\" \"local\";\ninclude \"a\";\nfileinto \"${v}\";\n") },
	    { "a", s("export \"v\";\nset \"v\" \"global\";\n") } },
	  SIEVE_EXEC_OK, { { "local", 1 }, { "global", 0 } } },
	{ "import of a global nobody exported fails",
	  { { "main", s("include \"a\";\nfileinto \"Main\";\n") },
	    { "a", s("import \"w\";\nfileinto \"A\";\n") } },
	  SIEVE_EXEC_FAILURE, { { "A", 0 }, { "Main", 0 }, { "INBOX", 1 } },
	  "a: line 2: error: include: imported variable 'w' not previously exported.\n" },
	{ "failing nested script fails the includers",
	  { { "main", s("include \"a\";\nfileinto \"Main\";\n") },
	    { "a", s("include \"b\";\nfileinto \"A\";\n") },
	    { "b", s("import \"w\";\n") } },
	  SIEVE_EXEC_FAILURE, { { "A", 0 }, { "Main", 0 }, { "INBOX", 1 } },
	  "b: line 2: error: include: imported variable 'w' not previously exported.\n" },
};

// Scripts main, s1, ... s<levels>, each including the next ten times; the last one files
// into "Deep".
script_files fan_out(unsigned int levels)
{
	script_files scripts;

	// Level 0 is main. With levels = 3, s1 runs 10 times, s2 100 times and s3 1000 times, though
	// just four scripts are written.
	for (unsigned int level = 0; level <= levels; level++) {
		std::string body;

		// Testing the level in the loop condition keeps the last script free of includes; with
		// levels = 3, s3 would otherwise name an s4 that is not there.
		for (int i = 0; level < levels && i < 10; i++)
			body += "include \"s" + std::to_string(level + 1) + "\";\n";
		// With levels = 0 this is main itself, which then files without any include.
		if (level == levels)
			body = "fileinto \"Deep\";\n";
		scripts[level == 0 ? "main" : "s" + std::to_string(level)] = s(body);
	}
	return scripts;
}

// In the first case the 1000 fileinto commands for "Deep" end as one stored message. In the
// second, eight levels stay within the nesting limit of ten, so the scripts compile and the limit
// is met at run time: s6 alone would run 10^6 times.
const std::vector<run_case> fan_out_cases = {
	{ "fan-out within the budget", fan_out(3), SIEVE_EXEC_OK, { { "Deep", 1 }, { "INBOX", 0 } } },
	// 10^8 runs of the last script: the execution ends early, as a failure.
	{ "fan-out over the budget keeps implicitly", fan_out(8), SIEVE_EXEC_FAILURE,
	  { { "Deep", 0 }, { "INBOX", 1 } },
	  "execution exceeds its limit of 1000000 operations (included scripts run too often)" },
};

// Instantiated twice below, so run_cases and fan_out_cases go through the same test body.
class IncludeRun : public ::testing::TestWithParam<run_case> {};

// Opens and executes main twice. The first pass covers the compiler's result in memory, the second
// what survives saving and loading; both must give the same code, mailboxes and message.
TEST_P(IncludeRun, Boxes)
{
	const run_case &c = GetParam();
	include_fixture inc(c.scripts);

	// The second pass runs the binary saved by the first.
	for (int pass = 0; pass < 2; pass++) {
		ASSERT_TRUE(inc.open()) << inc.handler.text();

		// Made anew in each pass, because the mailbox counts are those of a single run and must
		// not add up over the two.
		runtime_fixture fx(test_message());

		// The scripts file into mailboxes that the test does not create beforehand.
		fx.senv.mailbox_autocreate = true;
		// Proves that the second pass really tests the saved binary: file has to be NULL after the
		// compile in pass 0 and set in pass 1.
		EXPECT_EQ(inc.sbin->file != NULL, pass == 1);
		EXPECT_EQ(fx.execute(inc.sbin), c.code) << pass << fx.handler.text();
		for (const auto &[box, count] : c.boxes)
			EXPECT_EQ(fx.stored(box).size(), count) << box << pass << fx.handler.text();
		// Cases without a message pass here by themselves, since searching for "" finds it at
		// position 0.
		EXPECT_NE(fx.handler.text().find(c.message), std::string::npos)
			<< fx.handler.text();
	}
}

// The prefixes Include and FanOut become part of the test names, so the fan-out cases can be
// selected or left out by a filter.
INSTANTIATE_TEST_SUITE_P(Include, IncludeRun, ::testing::ValuesIn(run_cases),
			 case_name<run_case>);
INSTANTIATE_TEST_SUITE_P(FanOut, IncludeRun, ::testing::ValuesIn(fan_out_cases),
			 case_name<run_case>);

// Three include commands, one of them with an explicit :personal, must lead to one compiled block
// that they all refer to.
TEST(IncludeBinary, SameScriptTwiceIsCompiledOnce)
{
	include_fixture inc({ { "main", s("include \"a\";\ninclude \"a\";\ninclude :personal \"a\";\n") },
			      { "a", s("keep;\n") } });

	ASSERT_TRUE(inc.open()) << inc.handler.text();

	struct ext_include_binary_context *binctx = ext_include_binary_get_context(inc.sbin);

	// Main is not counted. Script a has ID 1, as the dump below shows, so 2 is the first ID
	// without a script.
	ASSERT_EQ(ext_include_binary_script_get_count(binctx), 1u);
	EXPECT_EQ(ext_include_binary_script_get_included(binctx, 2), nullptr);

	std::string dump = dump_binary(inc.sbin);
	size_t first = dump.find("script: a.sieve [ID: 1, BLOCK: 3]");

	ASSERT_NE(first, std::string::npos) << dump;
	// Starting one character behind the last hit makes each search find a new occurrence; the
	// three searches together need three INCLUDE operations with the same ID and block.
	size_t second = dump.find("script: a.sieve [ID: 1, BLOCK: 3]", first + 1);

	ASSERT_NE(second, std::string::npos) << dump;
	EXPECT_NE(dump.find("script: a.sieve [ID: 1, BLOCK: 3]", second + 1), std::string::npos)
		<< dump;
}

// Main and a share one list of globals: v gets index 0 from main's export, w index 1 from a's
// import. No script exports w, which is no error at compile time; it would fail when a is
// executed.
TEST(IncludeBinary, Dump)
{
	include_fixture inc({ { "main", s("export \"v\";\ninclude \"a\";\nreturn;\n") },
			      { "a", s("import [\"v\", \"w\"];\nkeep;\n") } });

	ASSERT_TRUE(inc.open()) << inc.handler.text();

	std::string dump = dump_binary(inc.sbin);

	// The addresses are compared literally, so a change to the size or order of the emitted code
	// shows up here. In main, for example, the operand for v sits at 0c and INCLUDE follows at 0d,
	// so a variable index takes one byte.
	for (const char *line : {
		     "* Global variables:\n\n  0: export 'v' \n  1: import 'w' \n",
		     "* Included personal script 'a' (block: 3):\n",
		     "00000009: IMPORT (count: 2):\n0000000c:   GLOBAL VAR[0]: 'v'\n"
		     "0000000d:     (source line: 2)\n0000000e:   GLOBAL VAR[1]: 'w'\n",
		     "00000009: EXPORT (count: 1):\n0000000c:   GLOBAL VAR[0]: 'v'\n"
		     "0000000d: INCLUDE:\n0000000f:   script: a.sieve [ID: 1, BLOCK: 3]\n"
		     "00000010: return\n" })
		EXPECT_NE(dump.find(line), std::string::npos) << line << "\n" << dump;
}

TEST(IncludeBinary, GlobalScriptDumpsItsLocation)
{
	// Script g exists in the global directory alone, so the include can be resolved only through
	// the :global tag.
	include_fixture inc({ { "main", s("include :global \"g\";\n") } },
			    { { "g", s("keep;\n") } });

	ASSERT_TRUE(inc.open()) << inc.handler.text();
	std::string dump = dump_binary(inc.sbin);

	EXPECT_NE(dump.find("* Included global script 'g' (block: 3):\n"), std::string::npos)
		<< dump;
}

/* Locations */

TEST(IncludeLocation, PersonalAndGlobalDirectories)
{
	// Both directories hold an x, each filing into its own mailbox. One message in each box shows
	// that the plain include took the personal x, that :global took the other, and that the equal
	// names were not merged into one script.
	include_fixture inc({ { "main", s("include \"x\";\ninclude :global \"x\";\n") },
			      { "x", s("fileinto \"personal\";\n") } },
			    { { "x", s("fileinto \"global\";\n") } });

	ASSERT_TRUE(inc.open()) << inc.handler.text();

	runtime_fixture fx(test_message());

	fx.senv.mailbox_autocreate = true;
	EXPECT_EQ(fx.execute(inc.sbin), SIEVE_EXEC_OK) << fx.handler.text();
	EXPECT_EQ(fx.stored("personal").size(), 1u);
	EXPECT_EQ(fx.stored("global").size(), 1u);
}

TEST(IncludeLocation, HomeWhenSieveDirIsUnset)
{
	include_fixture inc({ { "main", s("include \"x\";\n") },
			      { "x", s("fileinto \"home\";\n") } });

	// Has to come after the fixture, whose constructor sets SIEVE_DIR. Main is opened by its full
	// path, so this affects just the lookup of x, which is now expected directly inside HOME.
	unsetenv("SIEVE_DIR");
	setenv("HOME", inc.personal_dir.path().c_str(), 1);
	ASSERT_TRUE(inc.open()) << inc.handler.text();

	runtime_fixture fx(test_message());

	fx.senv.mailbox_autocreate = true;
	EXPECT_EQ(fx.execute(inc.sbin), SIEVE_EXEC_OK) << fx.handler.text();
	EXPECT_EQ(fx.stored("home").size(), 1u);
}

TEST(IncludeLocation, SieveDirBeforeHome)
{
	// Declared before inc, so this directory outlives the fixture, whose destruction puts HOME
	// back.
	temp_dir home;
	include_fixture inc({ { "main", s("include \"x\";\n") },
			      { "x", s("fileinto \"sievedir\";\n") } });

	(void)home.write("x.sieve", s("fileinto \"home\";\n"));
	// Now both variables lead to an x.sieve; the mailbox that receives the message tells which of
	// the two was included.
	setenv("HOME", home.path().c_str(), 1);
	ASSERT_TRUE(inc.open()) << inc.handler.text();

	runtime_fixture fx(test_message());

	fx.senv.mailbox_autocreate = true;
	EXPECT_EQ(fx.execute(inc.sbin), SIEVE_EXEC_OK) << fx.handler.text();
	EXPECT_EQ(fx.stored("sievedir").size(), 1u);
	EXPECT_EQ(fx.stored("home").size(), 0u);
}

// A main script without its require line, together with the variables to remove before it is
// compiled.
struct unset_case {
	const char *name;
	std::string script;
	std::vector<const char *> unset;
};

// Both scripts ask for the name "a", because the test expects the same two texts in either case.
const std::vector<unset_case> unset_cases = {
	{ "personal without SIEVE_DIR and HOME", "include \"a\";\n", { "SIEVE_DIR", "HOME" } },
	{ "global without SIEVE_GLOBAL_DIR", "include :global \"a\";\n", { "SIEVE_GLOBAL_DIR" } },
};

class IncludeUnavailable : public ::testing::TestWithParam<unset_case> {};

TEST_P(IncludeUnavailable, ReportedAndLogged)
{
	const unset_case &c = GetParam();
	// Script a does exist in the personal directory, so in the first case the error comes from the
	// missing variables and not from a missing file.
	include_fixture inc({ { "main", s(c.script) }, { "a", s("keep;\n") } });

	// Done after construction, as the fixture has just set two of these variables; its env member
	// restores them at the end.
	for (const char *name : c.unset)
		unsetenv(name);

	// Has to exist before open(), or the line logged during the compile would be missed.
	log_capture log;

	EXPECT_FALSE(inc.open());
	// The script's author is told just that the location is unavailable; the cause goes to the
	// system log, which is checked next.
	EXPECT_NE(inc.handler.text().find(
			  "main: line 2: error: include: specified location for included script 'a' "
			  "is unavailable (system logs should provide more information).\n"),
		  std::string::npos) << inc.handler.text();
	EXPECT_NE(log.text().find("sieve: include: sieve_dir and home not set (wanted script a)"),
		  std::string::npos) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Include, IncludeUnavailable, ::testing::ValuesIn(unset_cases),
			 case_name<unset_case>);

/* Compile-time errors */

struct error_case {
	const char *name;
	script_files scripts;
	// Each text is searched for on its own, so neither their order nor further messages in the
	// output matter.
	std::vector<std::string> lines;
};

// Text of script s<level>: an include of the next one, or a plain keep at the end of the chain.
std::string chain(unsigned int level, unsigned int last)
{
	return level == last ? s("keep;\n") :
		s("include \"s" + std::to_string(level + 1) + "\";\n");
}

script_files chain_of(unsigned int last)
{
	// last must be at least 1; with 0, main would include an s1 that is not created.
	script_files files = { { "main", s("include \"s1\";\n") } };

	for (unsigned int i = 1; i <= last; i++)
		files["s" + std::to_string(i)] = chain(i, last);
	return files;
}

const std::vector<error_case> error_cases = {
	{ "self include", { { "main", s("include \"main\";\n") } },
	  { "main: line 2: error: circular include.\n" } },
	{ "circular through another script",
	  { { "main", s("include \"a\";\n") }, { "a", s("keep;\ninclude \"main\";\n") } },
	  { "a: line 3: error: circular include.\n",
	    "main: line 2: error: failed to generate code for included script 'a'.\n" } },
	{ "eleven levels deep", chain_of(11),
	  { "s10: line 2: error: cannot nest includes deeper than 10 levels.\n" } },
	{ "slash in name", { { "main", s("include \"../a\";\n") } },
	  { "main: line 2: error: include: '/' not allowed in script name (../a).\n" } },
	{ "two location tags", { { "main", s("include :personal :global \"a\";\n") } },
	  { "main: line 2: error: include: cannot use location tags ':personal' and ':global' "
	    "multiple times.\n" } },
	{ "variable name", { { "main", s("include \"${a}\";\n") } },
	  { "main: line 2: error: this Sieve implementation currently only supports a literal "
	    "string argument for the include command.\n" } },
	{ "included script does not parse",
	  { { "main", s("include \"a\";\n") }, { "a", s("keep\n") } },
	  { "main: line 2: error: failed to parse included script 'a'.\n" } },
	{ "included script does not validate",
	  { { "main", s("include \"a\";\n") }, { "a", s("nosuchcmd;\n") } },
	  { "main: line 2: error: failed to validate included script 'a'.\n" } },
	{ "import after another command",
	  { { "main", s("keep;\nimport \"v\";\n") } },
	  { "main: line 3: error: import commands can only be placed at top level at the "
	    "beginning of the file after any require commands.\n" } },
	{ "import after export",
	  { { "main", s("export \"w\";\nimport \"v\";\n") } },
	  { "main: line 3: error: import commands can only be placed at top level at the "
	    "beginning of the file after any require commands.\n" } },
	{ "export after another command",
	  { { "main", s("keep;\nexport \"v\";\n") } },
	  { "main: line 3: error: export commands can only be placed at top level at the "
	    "beginning of the file after any require or import commands.\n" } },
	{ "import inside a block",
	  { { "main", s("if true { import \"v\"; }\n") } },
	  { "main: line 2: error: import commands can only be placed at top level at the "
	    "beginning of the file after any require commands.\n" } },
	{ "import without variables",
	  { { "main", "require \"include\";\nimport \"v\";\n" } },
	  { "main: line 2: error: import command requires that variables extension is "
	    "active.\n" } },
	{ "import of a number", { { "main", s("import 1;\n") } },
	  { "main: line 2: error: the import command accepts a single string or string list "
	    "argument, but a number was found.\n" } },
	{ "export of an imported name",
	  { { "main", s("import \"v\";\nexport [\"w\", \"v\"];\n") } },
	  { "main: line 3: error: cannot export imported variable 'v'.\n" } },
	{ "return needs the extension", { { "main", "return;\n" } },
	  { "main: line 1: error: unknown command 'return' (only reported once at first "
	    "occurence).\n" } },
};

// Shares its name with plain TESTs below. That works because the parameterised suite is registered
// with its prefix, as Include/IncludeErrors.
class IncludeErrors : public ::testing::TestWithParam<error_case> {};

TEST_P(IncludeErrors, ExactMessages)
{
	const error_case &c = GetParam();
	include_fixture inc(c.scripts);

	EXPECT_FALSE(inc.open());
	for (const std::string &line : c.lines)
		EXPECT_NE(inc.handler.text().find(line), std::string::npos)
			<< line << "\n" << inc.handler.text();
}

INSTANTIATE_TEST_SUITE_P(Include, IncludeErrors, ::testing::ValuesIn(error_cases),
			 case_name<error_case>);

// Counterpart to the error cases: forms close to the rejected ones that must compile, such as
// several imports in a row followed by exports, or the same name exported twice.
TEST(IncludeErrors, AcceptedForms)
{
	for (const char *text : {
		     "import \"v\";\nexport \"w\";\n",
		     "import \"v\";\nimport [\"w\", \"x\"];\nexport \"y\";\nexport \"z\";\n",
		     "export \"v\";\nexport \"v\";\n",
		     "include :global \"g\";\n" }) {
		// A fixture for each text, destroyed at the end of the round, so no saved binary of one
		// text can serve the next. Script g is written each time though just the last text
		// includes it.
		include_fixture inc({ { "main", s(text) } }, { { "g", s("keep;\n") } });

		EXPECT_TRUE(inc.open()) << text << "\n" << inc.handler.text();
	}
	// Ten levels below the main script compile.
	include_fixture inc(chain_of(10));

	EXPECT_TRUE(inc.open()) << inc.handler.text();
}

// One import of a single name and one of two names must become a single operation with 1 + 2 = 3
// variables.
TEST(IncludeErrors, ConsecutiveImportsMergeIntoOneOperation)
{
	include_fixture inc({ { "main", s("export [\"a\", \"b\", \"c\"];\ninclude \"x\";\n") },
			      { "x", s("import \"a\";\nimport [\"b\", \"c\"];\nkeep;\n") } });

	ASSERT_TRUE(inc.open()) << inc.handler.text();
	std::string dump = dump_binary(inc.sbin);

	EXPECT_NE(dump.find("IMPORT (count: 3):"), std::string::npos) << dump;
	// Left unmerged, the first import would appear on its own with count 1.
	EXPECT_EQ(dump.find("IMPORT (count: 1):"), std::string::npos) << dump;
}

/* Saved binaries */

TEST(IncludeSaved, TouchingAnIncludedScriptMakesTheBinaryStale)
{
	include_fixture inc({ { "main", s("include \"a\";\n") }, { "a", s("include \"b\";\n") },
			      { "b", s("keep;\n") } });
	// The compile saves its binary next to main.sieve under this name.
	std::string binpath = inc.personal_dir.path() + "/main.svbin";

	ASSERT_TRUE(inc.open()) << inc.handler.text();

	// The binary is opened directly below, not through sieve_open, so that the freshness check can
	// be seen apart from the compile that would follow a stale result.
	struct sieve_script *script =
		sieve_script_create(inc.main_path().c_str(), "main", inc.handler.ehandler, NULL);

	ASSERT_NE(script, nullptr);
	struct sieve_binary *sbin = sieve_binary_open(binpath.c_str(), script);

	ASSERT_NE(sbin, nullptr);
	// The scripts were dated 100 seconds back, so none of them is newer than the binary just
	// written.
	EXPECT_TRUE(sieve_binary_up_to_date(sbin));
	sieve_binary_unref(&sbin);

	// An included script two levels down counts as much as the first.
	age_file(inc.path("b"), -100);
	sbin = sieve_binary_open(binpath.c_str(), script);
	// A stale binary still opens; its age is a separate question, answered by
	// sieve_binary_up_to_date.
	ASSERT_NE(sbin, nullptr);
	EXPECT_FALSE(sieve_binary_up_to_date(sbin));
	sieve_binary_unref(&sbin);
	sieve_script_unref(&script);

	// So the next open compiles afresh.
	ASSERT_TRUE(inc.open()) << inc.handler.text();
	// With a NULL file this binary was compiled, not loaded from the stale one on disk.
	EXPECT_EQ(inc.sbin->file, nullptr);
}

// The binary records which file it included: the same name found in another SIEVE_DIR,
// however old, makes it stale.
TEST(IncludeSaved, ScriptFoundInAnotherDirectoryMakesTheBinaryStale)
{
	include_fixture inc({ { "main", s("include \"a\";\n") }, { "a", s("fileinto \"One\";\n") } });
	temp_dir other;

	// Dated like the original a, so its modification time alone gives no reason to compile again;
	// just the different location does.
	age_file(other.write("a.sieve", s("fileinto \"Two\";\n")), 100);
	ASSERT_TRUE(inc.open()) << inc.handler.text();
	// The first open compiled and saved; this second one must load the saved binary, or the later
	// check for a fresh compile would prove nothing.
	ASSERT_TRUE(inc.open()) << inc.handler.text();
	EXPECT_NE(inc.sbin->file, nullptr);

	// Main keeps its full path in personal_dir, so its saved binary is still the one looked at;
	// just the search for a moves.
	setenv("SIEVE_DIR", other.path().c_str(), 1);
	ASSERT_TRUE(inc.open()) << inc.handler.text();
	EXPECT_EQ(inc.sbin->file, nullptr);

	runtime_fixture fx(test_message());

	fx.senv.mailbox_autocreate = true;
	EXPECT_EQ(fx.execute(inc.sbin), SIEVE_EXEC_OK) << fx.handler.text();
	EXPECT_EQ(fx.stored("Two").size(), 1u);
	EXPECT_EQ(fx.stored("One").size(), 0u);

	// Saved again, it is fresh where it was compiled.
	ASSERT_TRUE(inc.open()) << inc.handler.text();
	// SIEVE_DIR still points to the other directory, which matches the location recorded by the
	// last compile.
	EXPECT_NE(inc.sbin->file, nullptr);
}

// Replaces the first occurrence of from in the file by to (same length).
void patch_file(const std::string &path, const std::string &from, const std::string &to)
{
	std::string data = read_file(path);
	size_t pos = data.find(from);

	// Stops before the file is opened for writing, so a pattern that is not found leaves the file
	// as it was.
	ASSERT_NE(pos, std::string::npos);
	// Equal lengths keep everything behind the name at its old offset, so the changed name is the
	// one difference in the binary.
	data.replace(pos, from.size(), to);

	FILE *f = fopen(path.c_str(), "w");

	ASSERT_NE(f, nullptr);
	ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
	// Buffered data may be written as late as fclose, so its result counts as much as that of
	// fwrite.
	ASSERT_EQ(fclose(f), 0);
}

TEST(IncludeSaved, NameWithSlashInSavedBinaryIsRefused)
{
	include_fixture inc({ { "main", s("include \"a_b\";\n") }, { "a_b", s("keep;\n") } });
	std::string binpath = inc.personal_dir.path() + "/main.svbin";

	ASSERT_TRUE(inc.open()) << inc.handler.text();
	// A script the changed name would reach.
	ASSERT_EQ(mkdir((inc.personal_dir.path() + "/a").c_str(), 0700), 0);
	(void)inc.personal_dir.write("a/b.sieve", s("discard;\n"));
	// The explicit length 4 keeps the closing zero byte in both strings. A longer text that merely
	// begins with "a_b" therefore does not match, and the name itself is what gets changed.
	patch_file(binpath, std::string("a_b\0", 4), std::string("a/b\0", 4));

	struct sieve_script *script =
		sieve_script_create(inc.main_path().c_str(), "main", inc.handler.ehandler, NULL);

	ASSERT_NE(script, nullptr);
	// Created before the open, because the reason for the refusal is expected in the log.
	log_capture log;
	struct sieve_binary *sbin = sieve_binary_open(binpath.c_str(), script);

	// EXPECT and not ASSERT, so that the releases below still run when the binary is opened
	// against expectation.
	EXPECT_EQ(sbin, nullptr);
	EXPECT_NE(log.text().find("names an invalid script (a/b)"), std::string::npos)
		<< log.text();
	if (sbin != NULL)
		sieve_binary_unref(&sbin);
	sieve_script_unref(&script);
}

// Builds a loop that the compiler would have rejected as a circular include, by changing the code
// in memory after the compile. The saved file stays as it is.
TEST(IncludeSaved, SelfIncludingBlocksAreCorrupt)
{
	include_fixture inc({ { "main", s("include \"a\";\nkeep;\n") },
			      { "a", s("include \"b\";\n") }, { "b", s("keep;\n") } });

	ASSERT_TRUE(inc.open()) << inc.handler.text();

	struct ext_include_binary_context *binctx = ext_include_binary_get_context(inc.sbin);
	// IDs follow the order of inclusion: a is 1 and b is 2. The name is checked below, so the
	// patch cannot hit another script's block unnoticed.
	const struct ext_include_script_info *a = ext_include_binary_script_get_included(binctx, 1);

	ASSERT_NE(a, nullptr);
	ASSERT_EQ(sieve_script_name(a->script), std::string("a"));

	// a's last operation includes id 2 (b); make it include a itself.
	buffer_t *code = (*array_idx(&inc.sbin->blocks, a->block_id))->buffer;
	// Points into the block's own buffer, so the byte written below is the one the execution
	// reads.
	unsigned char *data = (unsigned char *)buffer_get_modifiable_data(code, NULL);

	// The include is a's last command, so its script ID is the final byte of the block. Should the
	// code ever end differently, the test stops here and does not alter some other byte.
	ASSERT_EQ(data[code->used - 1], 2);
	// Main now runs a, and a runs a again without end unless the execution notices it.
	data[code->used - 1] = 1;

	runtime_fixture fx(test_message());

	EXPECT_EQ(fx.execute(inc.sbin), SIEVE_EXEC_BIN_CORRUPT) << fx.handler.text();
	// Unlike an ordinary failure, which keeps implicitly, a corrupt binary must not store
	// anything.
	EXPECT_EQ(fx.stored("INBOX").size(), 0u);
}

}
