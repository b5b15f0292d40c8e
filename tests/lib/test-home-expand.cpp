// Tests of "~" expansion: the caller's home from HOME, other users' homes from the password
// database, and the paths that are left alone.
#include "lib.h"
#include "home-expand.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <string>

namespace {

// Checks expansion of a leading tilde through three functions. home_try_expand() changes the
// caller's pointer and returns 0 or -1, home_expand() returns the unchanged path on failure, and
// home_expand_tilde() is given the home directory as an argument. The fixture sets HOME before
// each test, so a test may unset it, and keeps a data stack frame open until TearDown(). Root's
// home is looked up, so the expectations fit the host.
class HomeExpandTest : public ::testing::Test {
protected:
	unsigned int t_id;
	std::string root_home;

	void SetUp() override
	{
		struct passwd *pw = getpwnam("root");

		ASSERT_NE(pw, nullptr);
		root_home = pw->pw_dir;
		setenv("HOME", "/home/tester", 1);
		t_id = t_push();
	}
	void TearDown() override { t_pop_check(&t_id); }
};

TEST_F(HomeExpandTest, TryExpand)
{
	const struct {
		const char *path;
		std::string expanded;
	} cases[] = {
		{ "~", "/home/tester" },
		{ "~/", "/home/tester" },
		{ "~/mail", "/home/tester/mail" },
		{ "~/mail/box/", "/home/tester/mail/box/" },
		{ "~root", root_home },
		{ "~root/", root_home },
		{ "~root/x", root_home + "/x" },
		// only a leading tilde counts
		{ "/var/~/mail", "/var/~/mail" },
		{ "mail~", "mail~" },
		{ "", "" },
	};

	for (const auto &c : cases) {
		const char *path = c.path;

		EXPECT_EQ(home_try_expand(&path), 0) << c.path;
		EXPECT_EQ(path, c.expanded) << c.path;
		EXPECT_EQ(home_expand(c.path), c.expanded) << c.path;
	}
}

TEST_F(HomeExpandTest, TryExpandFailuresLeaveThePath)
{
	const char *path;

	path = NULL;
	EXPECT_EQ(home_try_expand(&path), 0);
	EXPECT_EQ(path, nullptr);

	// An array with its own address: the comparisons below are between pointers and show that the
	// same string came back, not an equal copy.
	static const char missing_user[] = "~no-such-user-here/x";
	path = missing_user;
	EXPECT_EQ(home_try_expand(&path), -1);
	EXPECT_EQ(path, missing_user);
	EXPECT_EQ(home_expand(missing_user), missing_user);

	unsetenv("HOME");
	static const char tilde[] = "~/mail";
	path = tilde;
	EXPECT_EQ(home_try_expand(&path), -1);
	EXPECT_EQ(path, tilde);
	EXPECT_EQ(home_expand(tilde), tilde);
}

TEST_F(HomeExpandTest, ExpandTilde)
{
	static const char *const unchanged[] = { "~root/x", "~other", "/abs", "rel~" };

	EXPECT_STREQ(home_expand_tilde("~", "/h"), "/h");
	// The slash is kept here, while home_try_expand() turns "~/" into the bare home.
	EXPECT_STREQ(home_expand_tilde("~/", "/h"), "/h/");
	EXPECT_STREQ(home_expand_tilde("~/mail", "/h"), "/h/mail");
	EXPECT_EQ(home_expand_tilde(NULL, "/h"), nullptr);
	for (const char *path : unchanged)
		EXPECT_EQ(home_expand_tilde(path, "/h"), path) << path;
}

}
