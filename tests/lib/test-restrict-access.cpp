// Tests of dropping root privileges from the environment settings, each in a forked child.
// The children start as root and drop to uid and gid 65534; failed checks go to standard error.
#include "lib.h"
#include "restrict-access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <grp.h>
#include <string>
#include <vector>

namespace {

// Sets RESTRICT_* variables, lets restrict_access_by_env() act on them and inspects the ids,
// groups, directory and environment that result. A dropped privilege can't be regained, so each
// test wraps its steps in a child that EXPECT_EXIT or EXPECT_DEATH runs, and the parent stays root
// for the next one. The parent sees only the exit status and standard error, which is how
// ChildChecks and the fatal messages reach it. The fixture clears the variables listed here before
// and after each test and supplies a directory to use as the new root.
const char *const restrict_vars[] = {
	"RESTRICT_USER", "RESTRICT_SETUID", "RESTRICT_SETGID", "RESTRICT_SETGID_PRIV",
	"RESTRICT_SETEXTRAGROUPS", "RESTRICT_GID_FIRST", "RESTRICT_GID_LAST",
	"RESTRICT_CHROOT",
};

// Collects failed expectations inside a forked child, then ends it:
// status 0 when every expectation held.
class ChildChecks {
public:
	// A failed googletest expectation would be recorded only in the child's copy of the process
	// and be lost, so failures are gathered as text.
	void expect(bool cond, const char *what, int line)
	{
		if (!cond)
			failures += "line " + std::to_string(line) + ": " + what + "\n";
	}
	// Uses _exit() so that the child doesn't run the exit handlers and static destructors it
	// inherited from the test program. That skips the flushing of streams too, hence the explicit
	// fflush().
	[[noreturn]] void finish()
	{
		fputs(failures.c_str(), stderr);
		fflush(stderr);
		_exit(failures.empty() ? 0 : 1);
	}

private:
	std::string failures;
};

// A macro, so that the report carries the condition's own text and the line of the check.
#define CHILD_EXPECT(checks, cond) (checks).expect((cond), #cond, __LINE__)

// The first getgroups() call, with size 0, only returns the number of groups, and the second fills
// the list. Sorting makes the result comparable whatever order the kernel uses.
std::vector<gid_t> get_groups()
{
	std::vector<gid_t> gids(getgroups(0, NULL));
	gids.resize(getgroups(gids.size(), gids.data()));
	std::sort(gids.begin(), gids.end());
	return gids;
}

// Tells an unset variable from an empty one: a NULL value requires that the variable is missing,
// "" that it is present and empty.
bool env_is(const char *name, const char *value)
{
	const char *env = getenv(name);
	if (value == NULL)
		return env == NULL;
	return env != NULL && strcmp(env, value) == 0;
}

std::string cwd()
{
	char buf[4096];
	return getcwd(buf, sizeof(buf)) == NULL ? "(none)" : buf;
}

// The order matters: changing groups needs root, so the uid goes last. Status 2 sets a failed
// preparation apart from the 1 of a failed check.
void become_nobody()
{
	if (setgroups(0, NULL) < 0 || setgid(65534) < 0 || setuid(65534) < 0)
		_exit(2);
}

class RestrictAccessTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		for (const char *name : restrict_vars)
			unsetenv(name);
		// mkdtemp() writes the final name into its argument, so this must be a writable array and
		// not a literal.
		char tmpl[] = "/tmp/test-restrict-access.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		root = tmpl;
		// the new root must be usable after the drop
		ASSERT_EQ(chmod(root.c_str(), 0755), 0);
		ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
		ASSERT_EQ(mkdir((root + "/outside").c_str(), 0755), 0);
		// A second "sub" exists below the directory where the chroot test starts, so that a
		// relative home resolved against the old working directory would be found and noticed.
		ASSERT_EQ(mkdir((root + "/outside/sub").c_str(), 0755), 0);
	}
	void TearDown() override
	{
		for (const char *name : restrict_vars)
			unsetenv(name);
		std::filesystem::remove_all(root);
	}

	std::string root;
};

using RestrictAccessDeathTest = RestrictAccessTest;

TEST_F(RestrictAccessTest, SetEnvWritesOnlyWhatIsGiven)
{
	auto child = [&]() {
		ChildChecks checks;
		// An empty string, a NULL chroot, (gid_t)-1 and the limits 0 and 0 all stand for "not
		// given", and their variables must stay unset.
		restrict_access_set_env("", 65534, 65534, (gid_t)-1, NULL, 0, 0, "");
		CHILD_EXPECT(checks, env_is("RESTRICT_USER", NULL));
		CHILD_EXPECT(checks, env_is("RESTRICT_CHROOT", NULL));
		CHILD_EXPECT(checks, env_is("RESTRICT_SETUID", "65534"));
		CHILD_EXPECT(checks, env_is("RESTRICT_SETGID", "65534"));
		CHILD_EXPECT(checks, env_is("RESTRICT_SETGID_PRIV", NULL));
		CHILD_EXPECT(checks, env_is("RESTRICT_SETEXTRAGROUPS", NULL));
		CHILD_EXPECT(checks, env_is("RESTRICT_GID_FIRST", NULL));
		CHILD_EXPECT(checks, env_is("RESTRICT_GID_LAST", NULL));

		restrict_access_set_env("nobody", 0, 8, 12, "/srv", 100, 200, "users,7");
		CHILD_EXPECT(checks, env_is("RESTRICT_USER", "nobody"));
		CHILD_EXPECT(checks, env_is("RESTRICT_CHROOT", "/srv"));
		// A uid of 0 is a real value and is written, unlike the 0 of a gid limit.
		CHILD_EXPECT(checks, env_is("RESTRICT_SETUID", "0"));
		CHILD_EXPECT(checks, env_is("RESTRICT_SETGID", "8"));
		CHILD_EXPECT(checks, env_is("RESTRICT_SETGID_PRIV", "12"));
		CHILD_EXPECT(checks, env_is("RESTRICT_SETEXTRAGROUPS", "users,7"));
		CHILD_EXPECT(checks, env_is("RESTRICT_GID_FIRST", "100"));
		CHILD_EXPECT(checks, env_is("RESTRICT_GID_LAST", "200"));
		checks.finish();
	};
	EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RestrictAccessTest, DropsToUserAndGroup)
{
	auto child = [&]() {
		ChildChecks checks;
		restrict_access_set_env("", 65534, 65534, (gid_t)-1, NULL, 0, 0, "");
		restrict_access_by_env(true);
		uid_t ruid, euid, suid;
		gid_t rgid, egid, sgid;
		// All three ids are read, because a saved uid of 0 would be enough to become root again.
		// The setuid(0) below tries just that.
		getresuid(&ruid, &euid, &suid);
		getresgid(&rgid, &egid, &sgid);
		CHILD_EXPECT(checks, ruid == 65534 && euid == 65534 && suid == 65534);
		CHILD_EXPECT(checks, rgid == 65534 && egid == 65534 && sgid == 65534);
		CHILD_EXPECT(checks, get_groups() == std::vector<gid_t>{ 65534 });
		CHILD_EXPECT(checks, setuid(0) < 0);
		CHILD_EXPECT(checks, !restrict_access_have_priv_gid());
		// After the drop the variables are present but empty, not removed.
		for (const char *name : restrict_vars)
			CHILD_EXPECT(checks, env_is(name, ""));
		checks.finish();
	};
	EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RestrictAccessTest, UserGroupsAndExtraGroups)
{
	auto child = [&]() {
		ChildChecks checks;
		// the primary group is not listed twice
		restrict_access_set_env("nobody", 65534, 65534, (gid_t)-1, NULL, 0, 0,
					"users, 65534 7");
		restrict_access_by_env(false);
		CHILD_EXPECT(checks, getuid() == 65534 && getgid() == 65534);
		// Commas and blanks both separate the entries, and names and numbers may be mixed. The
		// name "users" is expected to have gid 100 in the system's group database, which gives 7,
		// 100 and 65534.
		CHILD_EXPECT(checks, get_groups() == (std::vector<gid_t>{ 7, 100, 65534 }));
		checks.finish();
	};
	EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RestrictAccessTest, ChrootPutsWorkingDirectoryInside)
{
	struct {
		const char *home;
		const char *cwd;
	} cases[] = {
		{ NULL, "/" },
		// relative to the new root, not to the old working directory
		{ "sub", "/sub" },
		{ "/sub", "/sub" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.home == NULL ? "no home" : c.home);
		auto child = [&]() {
			ChildChecks checks;
			// Starts below the new root but not at it, so the expected directory can only come
			// from the code under test.
			if (chdir((root + "/outside").c_str()) < 0)
				_exit(2);
			if (c.home == NULL)
				unsetenv("HOME");
			else
				setenv("HOME", c.home, 1);
			restrict_access_set_env("", 65534, 65534, (gid_t)-1,
						root.c_str(), 0, 0, "");
			restrict_access_by_env(true);
			// After the chroot getcwd() reports paths as seen from the new root, so "/sub" is the
			// directory of that name in the temporary one.
			CHILD_EXPECT(checks, cwd() == c.cwd);
			CHILD_EXPECT(checks, access("/outside/sub", F_OK) == 0);
			CHILD_EXPECT(checks, getuid() == 65534);
			checks.finish();
		};
		EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
	}
}

// A home that doesn't exist inside the new root is not fatal: the process stays at "/" and logs
// one error. The pattern is anchored at both ends, so further output would fail the test.
TEST_F(RestrictAccessTest, ChrootWithMissingHome)
{
	auto child = [&]() {
		ChildChecks checks;
		setenv("HOME", "/nonexistent", 1);
		restrict_access_set_env("", 65534, 65534, (gid_t)-1, root.c_str(), 0, 0, "");
		restrict_access_by_env(true);
		CHILD_EXPECT(checks, cwd() == "/");
		checks.finish();
	};
	EXPECT_EXIT(child(), ::testing::ExitedWithCode(0),
	"^Error: chdir\\(/nonexistent\\) failed: No such file or directory\n$");
}

// With false as its argument the call accepts an explicit uid of 0 and still empties the variable.
// The same setting with true is fatal, as the case root_disallowed checks.
TEST_F(RestrictAccessTest, RootKeptOnlyWhenAllowed)
{
	auto child = [&]() {
		ChildChecks checks;
		setenv("RESTRICT_SETUID", "0", 1);
		restrict_access_by_env(false);
		CHILD_EXPECT(checks, geteuid() == 0);
		CHILD_EXPECT(checks, env_is("RESTRICT_SETUID", ""));
		checks.finish();
	};
	EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// Without settings a process that is not root passes even when root is disallowed. It keeps its
// ids, and the variables become empty all the same.
TEST_F(RestrictAccessTest, NothingToDoAsNonRoot)
{
	auto child = [&]() {
		ChildChecks checks;
		become_nobody();
		restrict_access_by_env(true);
		CHILD_EXPECT(checks, getuid() == 65534 && getgid() == 65534);
		for (const char *name : restrict_vars)
			CHILD_EXPECT(checks, env_is(name, ""));
		checks.finish();
	};
	EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RestrictAccessTest, PrivilegedGroup)
{
	auto child = [&]() {
		ChildChecks checks;
		restrict_access_set_env("", 65534, 65534, 8, NULL, 0, 0, "");
		restrict_access_by_env(true);
		gid_t rgid, egid, sgid;
		getresgid(&rgid, &egid, &sgid);
		// The privileged group is kept only as the saved gid. It gives no access as it stands, but
		// lets an unprivileged process switch its effective gid to 8 and back.
		CHILD_EXPECT(checks, rgid == 65534 && egid == 65534 && sgid == 8);
		CHILD_EXPECT(checks, restrict_access_have_priv_gid());
		// processes started later still learn the groups
		CHILD_EXPECT(checks, env_is("RESTRICT_SETGID", "65534"));
		CHILD_EXPECT(checks, env_is("RESTRICT_SETGID_PRIV", "8"));
		CHILD_EXPECT(checks, env_is("RESTRICT_SETUID", ""));

		CHILD_EXPECT(checks, restrict_access_use_priv_gid() == 0);
		CHILD_EXPECT(checks, getegid() == 8);
		restrict_access_drop_priv_gid();
		CHILD_EXPECT(checks, getegid() == 65534);
		// dropping again changes nothing
		restrict_access_drop_priv_gid();
		CHILD_EXPECT(checks, getegid() == 65534);
		checks.finish();
	};
	EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RestrictAccessTest, NoPrivilegedGroup)
{
	auto child = [&]() {
		ChildChecks checks;
		restrict_access_set_env("", 65534, 65534, (gid_t)-1, NULL, 0, 0, "");
		restrict_access_by_env(true);
		CHILD_EXPECT(checks, !restrict_access_have_priv_gid());
		// Without a privileged group this succeeds and changes nothing, so callers need not ask
		// first whether there is one.
		CHILD_EXPECT(checks, restrict_access_use_priv_gid() == 0);
		CHILD_EXPECT(checks, getegid() == 65534);
		restrict_access_drop_priv_gid();
		// nothing was taken, so it can be asked for again
		CHILD_EXPECT(checks, restrict_access_use_priv_gid() == 0);
		checks.finish();
	};
	EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RestrictAccessDeathTest, PrivilegedGroupTwiceIsMisuse)
{
	EXPECT_DEATH({
		restrict_access_set_env("", 65534, 65534, 8, NULL, 0, 0, "");
		restrict_access_by_env(true);
		(void)restrict_access_use_priv_gid();
		(void)restrict_access_use_priv_gid();
	}, "Panic: file restrict-access\\.cpp: line [0-9]+ \\(restrict_access_use_priv_gid\\): "
	   "assertion failed: \\(!process_using_priv_gid\\)");
}

// Bad settings end the process before it runs with more privileges than asked for.
struct BadSetting {
	// Becomes part of the test's name, so it has to be unique and made of letters, digits and
	// underscores.
	const char *name;
	std::vector<std::pair<const char *, const char *>> env;
	bool disallow_root;
	// Gives up root before the settings are applied, so that the kernel refuses the id changes and
	// the error messages can be checked.
	bool as_nobody;
	// A regular expression for the message without its "Fatal: " prefix and line end, so
	// parentheses in it are escaped.
	const char *fatal;
};

// googletest finds this overload by the argument's type and shows the case's name instead of the
// raw bytes of the struct.
void PrintTo(const BadSetting &c, std::ostream *os)
{
	*os << c.name;
}

class RestrictAccessBadSettingTest : public RestrictAccessTest,
				     public ::testing::WithParamInterface<BadSetting> {};

TEST_P(RestrictAccessBadSettingTest, IsFatal)
{
	const BadSetting &c = GetParam();
	auto child = [&]() {
		if (c.as_nobody)
			become_nobody();
		for (const auto &var : c.env)
			setenv(var.first, var.second, 1);
		restrict_access_by_env(c.disallow_root);
		// Reached only when the bad setting was accepted. Status 0 then differs from FATAL_DEFAULT
		// and fails the test.
		_exit(0);
	};
	EXPECT_EXIT(child(), ::testing::ExitedWithCode(FATAL_DEFAULT), std::string("^Fatal: ") + c.fatal + "\n$");
}

// The cases cover forbidden values, failing lookups, malformed numbers and refused system calls.
// 4294967296 is 2^32, one more than a 32-bit gid can hold. For gid_0 the lower limit of 1 leaves
// the requested group 0 outside the permitted range.
INSTANTIATE_TEST_SUITE_P(Settings, RestrictAccessBadSettingTest, ::testing::Values(
	BadSetting{ "root_disallowed", { { "RESTRICT_SETUID", "0" } }, true, false,
		    "Running as root isn't permitted" },
	BadSetting{ "missing_chroot", { { "RESTRICT_CHROOT", "/nonexistent" } }, false, false,
		    "chroot\\(/nonexistent\\) failed: No such file or directory" },
	BadSetting{ "unknown_extra_group",
		    { { "RESTRICT_SETUID", "65534" }, { "RESTRICT_SETGID", "65534" },
		      { "RESTRICT_SETEXTRAGROUPS", "users,no-such-group" } }, false, false,
		    "unknown group name in extra_groups: no-such-group" },
	BadSetting{ "gid_0", { { "RESTRICT_SETUID", "65534" }, { "RESTRICT_SETGID", "0" },
			       { "RESTRICT_GID_FIRST", "1" } }, false, false,
		    "GID 0 isn't permitted" },
	BadSetting{ "uid_not_a_number", { { "RESTRICT_SETUID", "nobody" } }, false, false,
		    "Invalid number in RESTRICT_SETUID: nobody" },
	BadSetting{ "gid_not_a_number", { { "RESTRICT_SETGID", "-1" } }, false, false,
		    "Invalid number in RESTRICT_SETGID: -1" },
	BadSetting{ "gid_out_of_range", { { "RESTRICT_SETGID_PRIV", "4294967296" } }, false, false,
		    "Invalid number in RESTRICT_SETGID_PRIV: 4294967296" },
	BadSetting{ "setuid_as_non_root", { { "RESTRICT_SETUID", "1000" } }, false, true,
		    "setuid\\(1000\\) failed with euid=65534: Operation not permitted" },
	BadSetting{ "setgid_as_non_root", { { "RESTRICT_SETGID", "1000" } }, false, true,
		    "setgid\\(1000\\) failed with euid=65534, gid=65534, egid=65534: "
		    "Operation not permitted" },
	BadSetting{ "setresgid_as_non_root", { { "RESTRICT_SETGID", "1000" },
					       { "RESTRICT_SETGID_PRIV", "8" } }, false, true,
		    "setresgid\\(1000,1000,8\\) failed with euid=65534: Operation not permitted" }),
	[](const ::testing::TestParamInfo<BadSetting> &info) {
		return std::string(info.param.name);
	});

// Linux allows a process at most 65536 supplementary groups. The list holds 70000 numbers, from
// 1000 to 70999, and the message has to name them all, which the pattern checks by its two ends.
TEST_F(RestrictAccessDeathTest, TooManyExtraGroups)
{
	auto child = [&]() {
		std::string groups;
		for (unsigned int gid = 1000; gid < 1000 + 70000; gid++)
			groups += std::to_string(gid) + ",";
		setenv("RESTRICT_SETGID", "65534", 1);
		setenv("RESTRICT_SETEXTRAGROUPS", groups.c_str(), 1);
		restrict_access_by_env(false);
		_exit(0);
	};
	EXPECT_EXIT(child(), ::testing::ExitedWithCode(FATAL_DEFAULT),
	"^Fatal: setgroups\\(1000,1001,.*,70999,\\) failed: Too many extra groups\n$");
}

}
