// The "fs" layout: name rules, hostile names kept inside the root, paths, listings with
// "*" and "%" and CHILDREN/NOCHILDREN, subscribed listings, deleting and renaming.
#include "list-fixture.h"
#include "mailbox-list-fs.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>

namespace {

// Checks the fs layout against real directories: a test makes a list with fs(), lays out entries
// with make_tree() and compares names, paths, listing lines or tree snapshots. Lists read the disk
// when they are used, so a list may be made before its tree. Settings are pasted straight after
// the root path and so begin with ':'. Directory order on disk is not fixed, which is why listings
// that read more than one entry mostly go through sorted_list(). Tests that expect a refusal also
// check that nothing was left behind on disk.
class FsListTest : public ListTest {
protected:
	struct mailbox_list *fs(const std::string &settings = "",
				enum mailbox_list_flags flags = (enum mailbox_list_flags)0)
	{
		return make_list("fs", root + settings, flags);
	}
	std::vector<std::string> sorted_list(struct mailbox_list *l,
					     const std::vector<const char *> &patterns,
					     enum mailbox_list_iter_flags flags =
					     (enum mailbox_list_iter_flags)0)
	{
		std::vector<std::string> lines = list(l, patterns, flags);
		std::sort(lines.begin(), lines.end());
		return lines;
	}
};

// The two answers differ for names that may already exist on disk but are too long or too deep to
// be created.
struct name_case {
	std::string name;
	bool existing, create;
};

TEST_F(FsListTest, NameRules)
{
	// Pairs on either side of a create limit: 200 and 201 characters in a level, 20 and 21 levels,
	// 2048 and 2049 characters in all.
	const std::string level200(200, 'x'), level201(201, 'x');
	std::string levels20, levels21, long2048, long2049;
	for (int i = 0; i < 20; i++)
		levels20 += i == 0 ? "a" : "/a";
	levels21 = levels20 + "/a";
	// Levels of 199 characters plus a slash grow to 2199 and are cut to 2048, which makes ten full
	// levels and one of 48. Both other limits are kept, so the total length alone decides.
	while (long2048.size() < 2048)
		long2048 += (long2048.empty() ? "" : "/") + std::string(199, 'y');
	long2048.resize(2048);
	long2049 = long2048 + "z";

	const name_case cases[] = {
		{ "a", true, true },
		{ "a/b", true, true },
		{ "INBOX/sub", true, true },
		{ "", false, false },
		{ "a/", false, false },
		{ "/etc/passwd", false, false },
		{ "~root/x", false, false },
		{ "~/x", false, false },
		{ "..", false, false },
		{ "../x", false, false },
		{ "a/../../x", false, false },
		{ "a/..", false, false },
		{ ".", false, false },
		{ "a/./b", false, false },
		{ "a//b", false, false },
		{ "a\nb", false, false },
		{ "a\rb", false, false },
		{ "a\tb", false, false },
		{ "a\x7f", false, false },
		{ "a..b/.c", true, true },
		{ level200, true, true },
		{ level201, true, false },
		{ levels20, true, true },
		{ levels21, true, false },
		{ long2048, true, true },
		{ long2049, true, false },
		// no directory level on disk is longer than 255 bytes
		{ std::string(255, 'x'), true, false },
		{ "a/" + std::string(256, 'x'), false, false },
		{ std::string(256, 'x') + "/a", false, false },
	};
	struct mailbox_list *l = fs();

	for (const name_case &c : cases) {
		EXPECT_EQ(mailbox_list_is_valid_existing_name(l, c.name.c_str()), c.existing)
			<< c.name;
		EXPECT_EQ(mailbox_list_is_valid_create_name(l, c.name.c_str()), c.create)
			<< c.name;
	}
	// Wildcards are fine in a pattern, but the levels that would leave the root are refused as in
	// names.
	EXPECT_TRUE(mailbox_list_is_valid_pattern(l, "a/%/*"));
	EXPECT_FALSE(mailbox_list_is_valid_pattern(l, "../*"));
	EXPECT_FALSE(mailbox_list_is_valid_pattern(l, "~root/%"));
}

TEST_F(FsListTest, NameRulesDirnameAndFullAccess)
{
	// DIRNAME is reserved as a whole level anywhere in a name, so "a/mboxes" passes while
	// "a/mbox/b" doesn't.
	struct mailbox_list *l = fs(":DIRNAME=mbox");
	EXPECT_FALSE(mailbox_list_is_valid_existing_name(l, "mbox"));
	EXPECT_FALSE(mailbox_list_is_valid_create_name(l, "a/mbox/b"));
	EXPECT_TRUE(mailbox_list_is_valid_create_name(l, "a/mboxes"));

	// Full access lifts the rules that keep names inside the root. An empty name, a trailing slash
	// and a level of 256 bytes are still refused.
	struct mailbox_list *full = fs("", MAILBOX_LIST_FLAG_FULL_FS_ACCESS);
	for (const char *name : { "/etc/passwd", "~root/x", "../x", "a//b" }) {
		EXPECT_TRUE(mailbox_list_is_valid_existing_name(full, name)) << name;
		EXPECT_TRUE(mailbox_list_is_valid_create_name(full, name)) << name;
	}
	EXPECT_FALSE(mailbox_list_is_valid_existing_name(full, ""));
	EXPECT_FALSE(mailbox_list_is_valid_existing_name(full, "a/"));
	EXPECT_FALSE(mailbox_list_is_valid_existing_name(full, ("/tmp/" + std::string(256, 'x')).c_str()));
	// An absolute name is its own path, for the index too.
	EXPECT_STREQ(mailbox_list_get_path(full, "/var/mail/x", MAILBOX_LIST_PATH_TYPE_INDEX),
		     "/var/mail/x");
}

// Every public call that takes a name, fed names that would reach outside the root.
TEST_F(FsListTest, HostileNamesStayInsideRoot)
{
	// The explicit length 5 keeps the NUL and the "x" after it in the string; the list sees "../".
	const std::vector<std::string> hostile = {
		"../x", "a/../../x", "../../x", "~root/x", "~/x", "/tmp/x", "..", ".",
		"a/./../x", std::string("../\0x", 5), "a\nb", "a\r\nb", "a\x01",
		std::string(100000, 'x'), std::string(5000, '/'),
	};
	// CONTROL moves the subscriptions file to root/ctl, where expect_names_refused() looks for it.
	struct mailbox_list *l = fs(":CONTROL=" + root + "/ctl:INDEX=" + root + "/idx");
	// "a" exists in all three trees, so a rename that was wrongly accepted would have something to
	// move.
	make_tree({ "a/", "idx/", "idx/a/", "ctl/", "ctl/a/" });

	expect_names_refused(l, hostile);
}

TEST_F(FsListTest, AcceptedNamesStayInsideRoot)
{
	// Control and index lie outside root here, and each path is checked against the root of its
	// own type.
	expect_accepted_names_inside(fs(":CONTROL=" + tmp.path() + "/ctl:INDEX=" +
					tmp.path() + "/idx"));
	expect_accepted_names_inside(fs(":DIRNAME=dn"));
}

// '@' stands for the scratch directory, whose path is known only at run time: "@ctl" becomes
// tmp/ctl. A lone "@" in expected means an empty path, as for indexes kept in memory. A NULL name
// asks for the root of the type.
struct path_case {
	const char *settings, *name;
	enum mailbox_list_path_type type;
	const char *expected; // relative to root, or absolute with a leading '/'
};

TEST_F(FsListTest, Paths)
{
	// Without its own setting, a control or index path falls back to the mailbox directory. The
	// INBOX setting applies to the exact name "INBOX"; "inbox" is an ordinary mailbox below root.
	const path_case cases[] = {
		{ "", NULL, MAILBOX_LIST_PATH_TYPE_DIR, "" },
		{ "", "a/b", MAILBOX_LIST_PATH_TYPE_DIR, "/a/b" },
		{ "", "a/b", MAILBOX_LIST_PATH_TYPE_MAILBOX, "/a/b" },
		{ "", "a/b", MAILBOX_LIST_PATH_TYPE_CONTROL, "/a/b" },
		{ "", "a/b", MAILBOX_LIST_PATH_TYPE_INDEX, "/a/b" },
		{ ":CONTROL=@ctl", "a/b", MAILBOX_LIST_PATH_TYPE_CONTROL, "@ctl/a/b" },
		{ ":CONTROL=@ctl", "a/b", MAILBOX_LIST_PATH_TYPE_INDEX, "/a/b" },
		{ ":CONTROL=@ctl", NULL, MAILBOX_LIST_PATH_TYPE_CONTROL, "@ctl" },
		{ ":INDEX=@idx", "a", MAILBOX_LIST_PATH_TYPE_INDEX, "@idx/a" },
		{ ":INDEX=@idx", NULL, MAILBOX_LIST_PATH_TYPE_INDEX, "@idx" },
		{ ":INDEX=MEMORY", "a", MAILBOX_LIST_PATH_TYPE_INDEX, "@" },
		{ ":INDEX", "a", MAILBOX_LIST_PATH_TYPE_INDEX, "@" },
		{ ":INBOX=@inbox", "INBOX", MAILBOX_LIST_PATH_TYPE_MAILBOX, "@inbox" },
		{ ":INBOX=@inbox", "INBOX", MAILBOX_LIST_PATH_TYPE_CONTROL, "@inbox" },
		{ ":INBOX=@inbox", "inbox", MAILBOX_LIST_PATH_TYPE_MAILBOX, "/inbox" },
		{ ":DIRNAME=dn", "a", MAILBOX_LIST_PATH_TYPE_DIR, "/a" },
		{ ":DIRNAME=dn", "a", MAILBOX_LIST_PATH_TYPE_MAILBOX, "/a/dn" },
	};

	for (const path_case &c : cases) {
		std::string settings = c.settings;
		size_t pos;
		while ((pos = settings.find('@')) != std::string::npos)
			settings.replace(pos, 1, tmp.path() + "/");
		// Settings are read when a list is made, so each row needs a new one.
		struct mailbox_list *l = fs(settings);
		std::string expected = c.expected;
		// An empty expected string falls through to the last branch and means root itself.
		if (expected == "@")
			expected = "";
		else if (expected[0] == '@')
			expected = tmp.path() + "/" + expected.substr(1);
		else
			expected = root + expected;
		EXPECT_EQ(mailbox_list_get_path(l, c.name, c.type), expected)
			<< c.settings << " " << (c.name == NULL ? "NULL" : c.name) << " " << c.type;
	}
}

TEST_F(FsListTest, InboxPathOfFileMailboxes)
{
	struct mailbox_list *l = fs(":INBOX=" + tmp.path() + "/inbox",
				    MAILBOX_LIST_FLAG_MAILBOX_FILES);

	EXPECT_EQ(std::string(mailbox_list_get_path(l, "INBOX", MAILBOX_LIST_PATH_TYPE_MAILBOX)),
		  tmp / "inbox");
	// The INBOX is a file here, which can't hold control files, so they go to root/INBOX instead
	// of the INBOX path used for directory mailboxes.
	EXPECT_EQ(std::string(mailbox_list_get_path(l, "INBOX", MAILBOX_LIST_PATH_TYPE_CONTROL)),
		  root + "/INBOX");
}

TEST_F(FsListTest, Listings)
{
	struct mailbox_list *l = fs();
	// "e" is a file and so gets NOINFERIORS. The storage callback turns down both "notmbox"
	// entries, which leaves "f" without children.
	make_tree({ "a/", "a/b/", "a/b/c/", "d/", "e", "notmbox/", "f/", "f/notmbox2/" });

	// INBOX is listed although nothing on disk has that name.
	EXPECT_EQ(sorted_list(l, { "*" }),
		  (std::vector<std::string>{ "INBOX NOCHILDREN", "a", "a/b", "a/b/c", "d",
					     "e NOINFERIORS", "f" }));
	// "%" stops at the separator, so "a/b" is not reached.
	EXPECT_EQ(sorted_list(l, { "%" }),
		  (std::vector<std::string>{ "INBOX NOCHILDREN", "a", "d", "e NOINFERIORS",
					     "f" }));
	// the held back directory mailboxes learn whether they have children
	EXPECT_EQ(sorted_list(l, { "%" }, MAILBOX_LIST_ITER_RETURN_CHILDREN),
		  (std::vector<std::string>{ "INBOX NOCHILDREN", "a CHILDREN", "d NOCHILDREN",
					     "e NOINFERIORS", "f NOCHILDREN" }));
	// "a/" itself matches: the wildcard may match nothing
	EXPECT_EQ(sorted_list(l, { "a/%" }), (std::vector<std::string>{ "a/", "a/b" }));
	EXPECT_EQ(sorted_list(l, { "a/*" }), (std::vector<std::string>{ "a/", "a/b", "a/b/c" }));
	// A "%" at the end may match nothing, which gives "a/b", but it doesn't reach "a/b/c".
	EXPECT_EQ(sorted_list(l, { "a/b%", "d" }), (std::vector<std::string>{ "a/b", "d" }));
	// INBOX has to match a pattern as well, so nothing is listed here.
	EXPECT_EQ(sorted_list(l, { "nothing" }), (std::vector<std::string>{}));
	// invalid patterns are dropped
	EXPECT_EQ(sorted_list(l, { "../*" }), (std::vector<std::string>{}));
}

TEST_F(FsListTest, ListingsReadOnlyWhatPatternsReach)
{
	struct mailbox_list *l = fs();
	make_tree({ "failing/", "a/", "a/b/", "a/c/" });

	// reading the root would ask about "failing"
	EXPECT_EQ(list(l, { "INBOX" }), (std::vector<std::string>{ "INBOX NOCHILDREN" }));
	EXPECT_EQ(list(l, { "a/b" }), (std::vector<std::string>{ "a/b" }));
	// Two patterns share the directory "a", and the missing "a/b/c" adds neither a line nor a
	// failure.
	EXPECT_EQ(sorted_list(l, { "a/b", "a/b/c", "a/c" }),
		  (std::vector<std::string>{ "a/b", "a/c" }));
	// "%" has to read the root, where the callback returns -1 for "failing". No partial lines come
	// before the failure.
	EXPECT_EQ(list(l, { "%" }), (std::vector<std::string>{ "FAILED" }));
}

TEST_F(FsListTest, ListingMissingRootAndInboxDirectory)
{
	// A root that doesn't exist counts as empty, not as an error.
	struct mailbox_list *l = make_list("fs", tmp / "missing");
	EXPECT_EQ(list(l, { "*" }), (std::vector<std::string>{ "INBOX NOCHILDREN" }));

	// With a real INBOX directory the name is still listed once, now with its children known.
	struct mailbox_list *l2 = fs();
	make_tree({ "INBOX/", "INBOX/sub/" });
	EXPECT_EQ(sorted_list(l2, { "*" }, MAILBOX_LIST_ITER_RETURN_CHILDREN),
		  (std::vector<std::string>{ "INBOX CHILDREN", "INBOX/sub NOCHILDREN" }));
}

TEST_F(FsListTest, SubscribedListings)
{
	struct mailbox_list *l = fs();
	make_tree({ "a/", "a/b/", "d/" });
	ASSERT_EQ(mailbox_list_set_subscribed(l, "a/b", true), 0);
	// Subscribing doesn't need the mailbox to exist.
	ASSERT_EQ(mailbox_list_set_subscribed(l, "gone", true), 0);
	EXPECT_EQ(read_file(root + "/subscriptions"), "a/b\ngone\n");

	// Selecting takes the names from the subscriptions file, so "gone" appears and unsubscribed
	// mailboxes don't.
	EXPECT_EQ(list(l, { "*" }, MAILBOX_LIST_ITER_SELECT_SUBSCRIBED),
		  (std::vector<std::string>{ "a/b SUBSCRIBED", "gone SUBSCRIBED" }));
	// Returning the flag walks the disk instead: "gone" is missing and just "a/b" is marked. The
	// subscriptions file lies in this root too, but the callback skips it.
	EXPECT_EQ(sorted_list(l, { "*" }, MAILBOX_LIST_ITER_RETURN_SUBSCRIBED),
		  (std::vector<std::string>{ "INBOX NOCHILDREN", "a", "a/b SUBSCRIBED", "d" }));
	// "%" can't reach "a/b", so the recursive match reports its parent "a" as CHILD_SUBSCRIBED.
	EXPECT_EQ(list(l, { "%" }, MAILBOX_LIST_ITER_SELECT_SUBSCRIBED |
				   MAILBOX_LIST_ITER_SELECT_RECURSIVEMATCH),
		  (std::vector<std::string>{ "a CHILD_SUBSCRIBED", "gone SUBSCRIBED" }));
}

TEST_F(FsListTest, Renames)
{
	struct mailbox_list *l = fs();
	make_tree({ "a/", "a/b/", "d/", "e" });

	// The missing parents "x" and "x/y" are made on the way, and the child "b" moves along with
	// its parent.
	ASSERT_EQ(mailbox_list_rename_mailbox(l, "a", "x/y/z"), 0) << last_error(l);
	EXPECT_EQ(tree_snapshot(root), (std::set<std::string>{ "d/", "e", "x/", "x/y/", "x/y/z/",
							       "x/y/z/b/" }));
	struct stat st;
	// The mask includes the setuid, setgid and sticky bits, so the new parents must have exactly
	// 0700.
	ASSERT_EQ(stat((root + "/x/y").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0700u);

	struct rename_case {
		const char *oldname, *newname, *error;
	} cases[] = {
		{ "x", "d", "Target mailbox already exists" },
		{ "x", "e/sub", "Target mailbox doesn't allow inferior mailboxes" },
		{ "missing", "p/q/r", "Mailbox doesn't exist: missing" },
	};
	// One snapshot serves all cases, since none of them may change the tree. The last case would
	// leave "p/q" if parents were made and not cleaned up after the source proved missing.
	std::set<std::string> before = tree_snapshot(root);
	for (const rename_case &c : cases) {
		EXPECT_EQ(mailbox_list_rename_mailbox(l, c.oldname, c.newname), -1);
		EXPECT_EQ(last_error(l), c.error);
		// nothing moved and no directory was left for the refused target
		EXPECT_EQ(tree_snapshot(root), before) << c.newname;
	}
}

// The hook sets the error itself, and the caller must pass it on unchanged.
static int failing_rename_pre(struct mailbox_list *list, const char *, const char *)
{
	mailbox_list_set_error(list, MAIL_ERROR_PERM, "refused by the storage");
	return -1;
}

TEST_F(FsListTest, RenameRefusedByStorageLeavesNoDirectories)
{
	struct mailbox_list *l = fs();
	make_tree({ "a/" });
	// Set in this list's own table, so the hook ends with the list.
	l->v.rename_mailbox_pre = failing_rename_pre;

	EXPECT_EQ(mailbox_list_rename_mailbox(l, "a", "p/q/r"), -1);
	EXPECT_EQ(last_error(l), "refused by the storage");
	EXPECT_EQ(tree_snapshot(root), (std::set<std::string>{ "a/" }));
}

TEST_F(FsListTest, RenameMovesIndexOrFailsWhole)
{
	std::string idx = tmp / "idx";
	struct mailbox_list *l = fs(":INDEX=" + idx);
	make_tree({ "a/", "b/" });
	// The index root lies outside root, so moving a mailbox takes a second rename there.
	ASSERT_EQ(mkdir(idx.c_str(), 0700), 0);
	ASSERT_EQ(mkdir((idx + "/a").c_str(), 0700), 0);
	write_file(idx + "/a/index", "x");

	ASSERT_EQ(mailbox_list_rename_mailbox(l, "a", "n/c"), 0) << last_error(l);
	// The parent idx/n was never made by the test, so the rename had to create it.
	EXPECT_EQ(read_file(idx + "/n/c/index"), "x");

	// the index directory cannot move onto a full directory: the mailbox stays
	ASSERT_EQ(mkdir((idx + "/busy").c_str(), 0700), 0);
	write_file(idx + "/busy/index", "y");
	// rename() can't replace a directory that holds files. There is no "q" below root, so the
	// mailbox target looks free and the failure comes from the index move.
	ASSERT_EQ(mkdir((idx + "/q").c_str(), 0700), 0);
	ASSERT_EQ(mkdir((idx + "/q/busy").c_str(), 0700), 0);
	write_file(idx + "/q/busy/index", "z");
	make_tree({ "busy/" });
	// Catches the expected error, so that its text can be checked below.
	log_capture logs;
	EXPECT_EQ(mailbox_list_rename_mailbox(l, "busy", "q/busy"), -1);
	enum mail_error error;
	// The caller gets a general message, while the log names the failing call and path.
	EXPECT_THAT(mailbox_list_get_last_error(l, &error),
		    ::testing::StartsWith("Internal error occurred."));
	EXPECT_EQ(error, MAIL_ERROR_TEMP);
	ASSERT_EQ(logs.errors.size(), 1u);
	EXPECT_THAT(logs.errors[0], ::testing::StartsWith("rename(" + idx + "/busy, "));
	// The mailbox is in its old place, the parent made for the target is gone and the index is
	// untouched.
	EXPECT_TRUE(std::filesystem::exists(root + "/busy"));
	EXPECT_FALSE(std::filesystem::exists(root + "/q"));
	EXPECT_EQ(read_file(idx + "/busy/index"), "y");
}

TEST_F(FsListTest, DeleteRemovesSeparateDirectories)
{
	std::string idx = tmp / "idx", ctl = tmp / "ctl";
	struct mailbox_list *l = fs(":INDEX=" + idx + ":CONTROL=" + ctl);
	make_tree({ "a/" });
	// Each parent stands before its child in the list, as mkdir() needs.
	for (const std::string &dir : { idx, idx + "/a", ctl, ctl + "/a" })
		ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
	write_file(idx + "/a/index", "");

	// The index and control directories go, with the files in them, while the mailbox directory
	// under root stays.
	EXPECT_EQ(mailbox_list_delete_mailbox(l, "a"), 0) << last_error(l);
	EXPECT_FALSE(std::filesystem::exists(idx + "/a"));
	EXPECT_FALSE(std::filesystem::exists(ctl + "/a"));
	EXPECT_TRUE(std::filesystem::exists(root + "/a"));
	// missing directories are fine
	EXPECT_EQ(mailbox_list_delete_mailbox(l, "never"), 0);

	// The refusal is for the exact name "INBOX". "inbox" is an ordinary name, and having no
	// directories it succeeds like "never".
	EXPECT_EQ(mailbox_list_delete_mailbox(l, "INBOX"), -1);
	EXPECT_EQ(last_error(l), "INBOX can't be deleted.");
	EXPECT_EQ(mailbox_list_delete_mailbox(l, "inbox"), 0);
}

TEST_F(FsListTest, NameStatus)
{
	struct mailbox_list *l = fs();
	make_tree({ "a/", "e" });
	// INBOX exists even with nothing on disk. "e/sub" counts as valid although "e" is a file; that
	// conflict is reported by a rename, not here.
	const struct {
		const char *name;
		enum mailbox_name_status status;
	} cases[] = {
		{ "INBOX", MAILBOX_NAME_EXISTS },
		{ "a", MAILBOX_NAME_EXISTS },
		{ "e", MAILBOX_NAME_EXISTS },
		{ "new", MAILBOX_NAME_VALID },
		{ "e/sub", MAILBOX_NAME_VALID },
		{ "../a", MAILBOX_NAME_INVALID },
	};
	for (const auto &c : cases) {
		enum mailbox_name_status status;
		// An invalid name is an answer and not a failure, so the call returns 0 for it too.
		EXPECT_EQ(mailbox_list_get_mailbox_name_status(l, c.name, &status), 0);
		EXPECT_EQ(status, c.status) << c.name;
	}
}

TEST_F(FsListTest, TempPrefixAndReferences)
{
	struct mailbox_list *l = fs();

	EXPECT_STREQ(mailbox_list_get_global_temp_prefix(l), ".temp.");
	// This prefix has a further part after the global one, so just its start and its closing dot
	// are compared.
	EXPECT_THAT(mailbox_list_get_temp_prefix(l), ::testing::StartsWith(".temp."));
	EXPECT_THAT(mailbox_list_get_temp_prefix(l), ::testing::EndsWith("."));
	// The reference is put before the pattern unless the pattern starts with "~" or "/", which
	// replaces it.
	EXPECT_STREQ(mailbox_list_join_refpattern(l, "a/", "%"), "a/%");
	EXPECT_STREQ(mailbox_list_join_refpattern(l, "", "%"), "%");
	EXPECT_STREQ(mailbox_list_join_refpattern(l, "a/", "~x/%"), "~x/%");
	EXPECT_STREQ(mailbox_list_join_refpattern(l, "a/", "/x"), "/x");
}

}
