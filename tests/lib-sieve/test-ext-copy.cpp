// copy: fileinto :copy and redirect :copy keep the implicit keep, without :copy the action
// cancels it, a copy into the default mailbox is not kept twice; the tag's validation, its
// side-effect operand in the dump, and the printed result.
#include "lib.h"
#include "ostream.h"
#include "sieve-binary.h"
#include "sieve-result.h"
#include "sieve.h"

#include "sieve-fixture.h"
#include "sieve-validator-fixture.h"
#include "sieve-interpreter-fixture.h"
#include "sieve-match-fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// The transport callbacks are plain C functions without a context argument, so what they record
// lives in file-level variables. Destinations are appended in call order, and the test compares
// the whole list.
std::vector<std::string> redirected;
int smtp_fd = -1;
struct ostream *smtp_output = NULL;

void *copy_smtp_open(const char *destination, const char *return_path ATTR_UNUSED,
		     struct ostream **output_r)
{
	redirected.push_back(destination);
	smtp_fd = open("/dev/null", O_WRONLY);
	EXPECT_GE(smtp_fd, 0);
	// The last argument keeps the stream from closing the descriptor itself, because
	// copy_smtp_close does that. Both of them closing it would close the same number twice.
	smtp_output = o_stream_create_fd(smtp_fd, 0, false);
	*output_r = smtp_output;
	// The address is only a token: copy_smtp_close receives it back as the handle and checks that
	// it is the same one.
	return &smtp_fd;
}

bool copy_smtp_close(void *handle)
{
	EXPECT_EQ(handle, &smtp_fd);
	// The stream is released first, while the descriptor it writes to is still open.
	o_stream_unref(&smtp_output);
	close(smtp_fd);
	return true;
}

int copy_duplicate_check(const void *id ATTR_UNUSED, size_t id_size ATTR_UNUSED,
			 const char *user ATTR_UNUSED)
{
	// Zero means "not seen before", so a redirect goes out even though several cases use the same
	// message and address.
	return 0;
}

void copy_duplicate_mark(const void *id ATTR_UNUSED, size_t id_size ATTR_UNUSED,
			 const char *user ATTR_UNUSED, time_t time ATTR_UNUSED)
{
}

struct copy_case {
	const char *name;
	std::string script;
	// Messages stored into INBOX and Work, and the redirect destinations.
	size_t inbox;
	size_t work;
	std::vector<std::string> sent;
};

// This must stay above copy_cases. Namespace-scope objects in one file are initialised in order of
// definition, and the table concatenates this string while it is being built.
const std::string req = "require [\"copy\", \"fileinto\"];\n";

// One action without :copy is enough to cancel the implicit keep. In "copy and plain" the fileinto
// leaves the keep alone, but the plain redirect cancels it, giving INBOX 0, Work 1 and one
// destination. In "both copied" nothing cancels it, so INBOX gets 1 as well.
const std::vector<copy_case> copy_cases = {
	{ "fileinto copy", req + "fileinto :copy \"Work\";\n", 1, 1, {} },
	{ "fileinto without copy", req + "fileinto \"Work\";\n", 0, 1, {} },
	{ "fileinto copy tag any case", req + "fileinto :COPY \"Work\";\n", 1, 1, {} },
	{ "redirect copy", req + "redirect :copy \"bob@example.org\";\n", 1, 0,
	  { "bob@example.org" } },
	{ "redirect without copy", req + "redirect \"bob@example.org\";\n", 0, 0,
	  { "bob@example.org" } },
	{ "copy and plain", req + "fileinto :copy \"Work\";\nredirect \"bob@example.org\";\n",
	  0, 1, { "bob@example.org" } },
	{ "both copied", req + "fileinto :copy \"Work\";\nredirect :copy \"bob@example.org\";\n",
	  1, 1, { "bob@example.org" } },
	{ "copy then keep", req + "fileinto :copy \"Work\";\nkeep;\n", 1, 1, {} },
	{ "copy then discard", req + "fileinto :copy \"Work\";\ndiscard;\n", 0, 1, {} },
	// Already in the default mailbox: the implicit keep does not deliver it twice.
	{ "copy into default", req + "fileinto :copy \"INBOX\";\n", 1, 0, {} },
	{ "copy into default any case", req + "fileinto :copy \"inbox\";\n", 1, 0, {} },
	{ "copy into default and work", req +
	  "fileinto :copy \"INBOX\";\nfileinto :copy \"Work\";\n", 1, 1, {} },
};

class Copy : public ::testing::TestWithParam<copy_case> {
protected:
	// The list outlives a single case, so without this a redirect from an earlier row would show
	// up in the next comparison.
	void SetUp() override { redirected.clear(); }
};

TEST_P(Copy, Result)
{
	const copy_case &c = GetParam();
	runtime_fixture fx(test_message());
	compile_result compiled = compile_script(c.script, true);

	ASSERT_TRUE(compiled.ok) << compiled.errors;
	// Naming the box creates it empty. Mailbox autocreation is not switched on here, so the rows
	// that file into Work rely on this.
	fx.boxes()["Work"];
	fx.senv.smtp_open = copy_smtp_open;
	fx.senv.smtp_close = copy_smtp_close;
	fx.senv.duplicate_check = copy_duplicate_check;
	fx.senv.duplicate_mark = copy_duplicate_mark;
	EXPECT_EQ(fx.execute(compiled.sbin), SIEVE_EXEC_OK) << fx.handler.text();
	EXPECT_EQ(fx.stored("INBOX").size(), c.inbox);
	EXPECT_EQ(fx.stored("Work").size(), c.work);
	EXPECT_EQ(redirected, c.sent);
}

INSTANTIATE_TEST_SUITE_P(Cases, Copy, ::testing::ValuesIn(copy_cases), case_name<copy_case>);

// In "takes no parameter" the tag consumes nothing, so both strings count as positional and the
// command sees 2 instead of 1. The last row is the positive control: redirect :copy compiles
// without fileinto being required.
const std::vector<script_case> error_cases = {
	{ "without require", "redirect :copy \"a@example.org\";\n", false,
	  err_line(1, "unknown tagged argument ':copy' for the redirect command "
		   "(reported only once at first occurence)") },
	{ "not on keep", "require \"copy\";\nkeep :copy;\n", false,
	  err_line(2, "unknown tagged argument ':copy' for the keep command "
		   "(reported only once at first occurence)") },
	{ "twice", "require \"copy\";\nredirect :copy :copy \"a@example.org\";\n", false,
	  err_line(2, "encountered duplicate :copy argument for the redirect command") },
	{ "takes no parameter", "require \"copy\";\nredirect :copy \"a@example.org\" \"b\";\n",
	  false, err_line(2, "the redirect command requires 1 positional argument(s), "
			  "but 2 is/are specified") },
	{ "copy alone", "require \"copy\";\nredirect :copy \"a@example.org\";\n", true, "" },
};

class CopyErrors : public ::testing::TestWithParam<script_case> {};

TEST_P(CopyErrors, Messages)
{
	expect_compile_messages(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyErrors, ::testing::ValuesIn(error_cases),
			 case_name<script_case>);

TEST(CopyDump, SideEffectOperand)
{
	compile_result compiled = compile_script(req + "fileinto :copy \"Work\";\n", true);

	ASSERT_TRUE(compiled.ok) << compiled.errors;

	std::string dump = dump_binary(compiled.sbin);

	EXPECT_NE(dump.find("FILEINTO\n00000004:   (source line: 2)\n00000007:   SIDE-EFFECT: copy\n"
			    "00000009:   folder: STR[4] \"Work\"\n"), std::string::npos) << dump;
}

} // namespace

namespace {

TEST(CopyPrint, PreservesImplicitKeep)
{
	compile_result compiled = compile_script(req + "fileinto :copy \"Work\";\n", true);

	ASSERT_TRUE(compiled.ok) << compiled.errors;

	runtime_fixture fx(test_message());
	memory_ostream out;

	// sieve_test prints the actions to the stream instead of carrying them out, which is why the
	// test can expect text about Work and still find nothing stored there.
	EXPECT_EQ(sieve_test(compiled.sbin, &fx.msgdata, &fx.senv, &fx.estatus, out.stream,
			     fx.handler.ehandler, NULL), 1);
	EXPECT_NE(out.text().find("        + preserve implicit keep\n"), std::string::npos)
		<< out.text();
	EXPECT_NE(out.text().find("Implicit keep: yes"), std::string::npos) << out.text();
	EXPECT_TRUE(fx.stored("Work").empty());
}

} // namespace
