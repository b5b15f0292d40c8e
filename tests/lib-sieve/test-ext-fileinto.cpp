// fileinto through the interpreter over the in-memory store: named folders, merged duplicates,
// names the store refuses, also when written with encoded characters (the implicit keep takes
// over), and the command's validation and dump.
#include "lib.h"
#include "sieve.h"

#include "sieve-fixture.h"
#include "sieve-validator-fixture.h"
#include "sieve-interpreter-fixture.h"

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Only the boxes listed in a row are checked. To assert that nothing was stored somewhere, the box
// has to be listed with a count of 0.
struct store_case {
	const char *name;
	std::string script;
	int code;
	// Messages expected per mailbox.
	std::map<std::string, unsigned int> boxes;
	// A line the run must log ("" for none).
	std::string log = "";
};

// In "refused name undoes the good one" the store into Work is valid, yet its count is 0: one
// failing store drops the whole result, and the implicit keep then delivers to INBOX alone. In the
// encoded row, 2e 2E decodes to "..", so the store sees the same name as in the plain traversal
// row and must refuse it likewise. Expected log lines stop after the colon, which leaves the
// reason open.
const std::vector<store_case> store_cases = {
	{ "into a folder", "require \"fileinto\";\nfileinto \"Work\";\n", SIEVE_EXEC_OK,
	  { { "Work", 1 }, { "INBOX", 0 } } },
	{ "same folder twice is stored once",
	  "require \"fileinto\";\nfileinto \"Work\";\nfileinto \"Work\";\n", SIEVE_EXEC_OK,
	  { { "Work", 1 }, { "INBOX", 0 } } },
	{ "two folders", "require \"fileinto\";\nfileinto \"Work\";\nfileinto \"Later\";\n",
	  SIEVE_EXEC_OK, { { "Work", 1 }, { "Later", 1 }, { "INBOX", 0 } } },
	{ "with keep", "require \"fileinto\";\nfileinto \"Work\";\nkeep;\n", SIEVE_EXEC_OK,
	  { { "Work", 1 }, { "INBOX", 1 } } },
	{ "INBOX and keep merge", "require \"fileinto\";\nfileinto \"INBOX\";\nkeep;\n",
	  SIEVE_EXEC_OK, { { "INBOX", 1 } } },
	{ "conditional", "require \"fileinto\";\nif header :contains \"subject\" \"report\" "
	  "{ fileinto \"Reports\"; stop; }\nfileinto \"Other\";\n", SIEVE_EXEC_OK,
	  { { "Reports", 1 }, { "Other", 0 }, { "INBOX", 0 } } },
	{ "traversal refused, keep takes over", "require \"fileinto\";\nfileinto \"../escape\";\n",
	  SIEVE_EXEC_FAILURE, { { "../escape", 0 }, { "INBOX", 1 } },
	  "error: failed to store into mailbox '../escape': " },
	{ "traversal through encoded characters",
	  "require [\"fileinto\", \"encoded-character\"];\nfileinto \"${hex:2e 2E}/escape\";\n",
	  SIEVE_EXEC_FAILURE, { { "INBOX", 1 } }, "error: failed to store into mailbox '../escape': " },
	{ "traversal inside a name", "require \"fileinto\";\nfileinto \"a/../../escape\";\n",
	  SIEVE_EXEC_FAILURE, { { "INBOX", 1 } },
	  "error: failed to store into mailbox 'a/../../escape': " },
	{ "refused name undoes the good one",
	  "require \"fileinto\";\nfileinto \"Work\";\nfileinto \"../escape\";\n",
	  SIEVE_EXEC_FAILURE, { { "Work", 0 }, { "INBOX", 1 } },
	  "error: failed to store into mailbox '../escape': " },
};

class FileintoStore : public ::testing::TestWithParam<store_case> {};

TEST_P(FileintoStore, Boxes)
{
	const store_case &c = GetParam();
	compile_result compiled = compile_script(c.script, true);

	ASSERT_TRUE(compiled.ok) << compiled.errors;

	runtime_fixture fx(test_message());

	// Missing folders are created, so only the name can make a store fail.
	fx.senv.mailbox_autocreate = true;
	// The code is compared as well as the boxes, because a message saved by the fallback keep
	// still counts as a failed run.
	EXPECT_EQ(fx.execute(compiled.sbin), c.code) << fx.handler.text();
	for (const auto &[box, count] : c.boxes)
		EXPECT_EQ(fx.stored(box).size(), count) << box << "\n" << fx.handler.text();
	// An empty log string is found at position 0, so rows without one pass here whatever was
	// logged.
	EXPECT_NE(fx.handler.text().find(c.log), std::string::npos) << fx.handler.text();
	// Nothing ever lands outside the store's root.
	EXPECT_NE(access((fx.dir.path() + "/../escape").c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileintoStore, ::testing::ValuesIn(store_cases),
			 case_name<store_case>);

TEST(FileintoStore, StoredTextIsTheMessage)
{
	compile_result compiled = compile_script("require \"fileinto\";\nfileinto \"Work\";\n",
						 true);

	ASSERT_TRUE(compiled.ok) << compiled.errors;

	runtime_fixture fx(test_message());

	// Unlike the cases above, this test leaves autocreation alone, so the folder must exist before
	// the run.
	fx.boxes()["Work"];
	ASSERT_EQ(fx.execute(compiled.sbin), SIEVE_EXEC_OK) << fx.handler.text();
	// This has to be an ASSERT: the next line indexes element 0, which does not exist if nothing
	// was stored.
	ASSERT_EQ(fx.stored("Work").size(), 1u);
	// The stored text must equal the input in full, so a header added or a line ending changed on
	// the way would fail.
	EXPECT_EQ(fx.stored("Work")[0], test_message());
	EXPECT_TRUE(fx.estatus.message_saved);
}

/* Validation and dump */

struct validate_case {
	const char *name;
	std::string script;
	std::string errors;
};

const std::vector<validate_case> validate_cases = {
	{ "not required", "fileinto \"Work\";\n",
	  err_line(1, "unknown command 'fileinto' (only reported once at first occurence)") },
	{ "number folder", "require \"fileinto\";\nfileinto 1;\n",
	  err_line(2, "the fileinto command expects a string as argument 1 (folder), "
		   "but a number was found") },
	{ "string list folder", "require \"fileinto\";\nfileinto [\"a\", \"b\"];\n",
	  err_line(2, "the fileinto command expects a string as argument 1 (folder), "
		   "but a string list was found") },
	{ "no folder", "require \"fileinto\";\nfileinto;\n",
	  err_line(2, "the fileinto command requires 1 positional argument(s), "
		   "but 0 is/are specified") },
	{ "capital capability", "require \"FILEINTO\";\n",
	  err_line(1, "unsupported sieve capability 'FILEINTO'") },
};

class FileintoValidate : public ::testing::TestWithParam<validate_case> {};

TEST_P(FileintoValidate, Errors)
{
	const validate_case &c = GetParam();
	compile_result compiled = compile_script(c.script, false);

	// Failure and message are checked separately, because a compile that merely warned could
	// produce text and still succeed.
	EXPECT_FALSE(compiled.ok);
	EXPECT_EQ(compiled.errors, c.errors);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileintoValidate, ::testing::ValuesIn(validate_cases),
			 case_name<validate_case>);

TEST(FileintoDump, Operation)
{
	compile_result compiled = compile_script("require \"fileinto\";\nfileinto \"Work\";\n",
						 true);

	ASSERT_TRUE(compiled.ok) << compiled.errors;

	std::string dump = dump_binary(compiled.sbin);

	EXPECT_NE(dump.find("FILEINTO"), std::string::npos) << dump;
	EXPECT_NE(dump.find("folder: STR[4] \"Work\""), std::string::npos) << dump;
	// The search respects case, so this is a different hit from the uppercase operation name
	// checked above.
	EXPECT_NE(dump.find("fileinto"), std::string::npos) << dump;
}

TEST(FileintoCapability, Listed)
{
	// Nothing is compiled here, so the extensions have to be registered explicitly before the
	// capability string is read.
	test_extensions_init();
	EXPECT_NE(std::string(sieve_get_capabilities()).find("fileinto"), std::string::npos);
}

} // namespace
