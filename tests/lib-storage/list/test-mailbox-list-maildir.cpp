// The "maildir++" and "imapdir" layouts: name rules, hostile names kept inside the root,
// paths, listings built from flat names, and renames that move children along or nothing.
#include "list-fixture.h"
#include "mailbox-list-maildir.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>

namespace {

// Runs one set of expectations against two directory layouts, chosen by the test parameter. Both
// layouts are flat: "a.b" is a directory beside "a", not inside it, and dir() gives the layout's
// spelling of it. The helpers that create mailboxes and build expected snapshots go through dir(),
// so a test can be written in mailbox names alone. A typical test makes a list and some
// directories, calls the list, then compares the listing, the path or the tree left on disk.
class MaildirListTest : public ListTest,
			public ::testing::WithParamInterface<const char *> {
protected:
	// The parameter is a C string pointer, so its text is compared, not the address. Anything but
	// "imapdir" is treated as maildir++.
	bool imapdir() const { return strcmp(GetParam(), "imapdir") == 0; }
	// The directory of a mailbox name in this layout.
	std::string dir(const std::string &name) const
	{
		// The dots inside the name stay: "a.b" is "a.b" for imapdir and ".a.b" for maildir++.
		return imapdir() ? name : "." + name;
	}
	// The settings are glued straight onto the root path, so they must be empty or begin with a
	// colon, as in ":INDEX=MEMORY".
	struct mailbox_list *maildir(const std::string &settings = "",
				     enum mailbox_list_flags flags =
				     (enum mailbox_list_flags)0)
	{
		return make_list(GetParam(), root + settings, flags);
	}
	// Makes the mailbox directories of these names.
	void make_mailboxes(const std::vector<std::string> &names)
	{
		// A parent is not made along with its child: "x.y" leaves x without a directory, which
		// several tests depend on.
		for (const std::string &name : names)
			make_tree({ dir(name) + "/" });
	}
	// The counterpart of make_mailboxes() for comparing with tree_snapshot(). The trailing slash
	// marks a directory there too.
	std::set<std::string> mailbox_dirs(const std::vector<std::string> &names) const
	{
		std::set<std::string> dirs;
		for (const std::string &name : names)
			dirs.insert(dir(name) + "/");
		return dirs;
	}
};

TEST_P(MaildirListTest, NameRules)
{
	struct mailbox_list *l = maildir();
	// The two answers differ just for the 201 and 254 byte names, which may exist but may not be
	// created. 254 is the longest name that can exist, as the leading dot brings it to 255 bytes.
	const struct {
		std::string name;
		bool existing, create;
	} cases[] = {
		{ "a", true, true },
		{ "a.b.c", true, true },
		{ "INBOX.x", true, true },
		{ "", false, false },
		{ ".", false, false },
		{ "..", false, false },
		{ ".a", false, false },
		{ "a.", false, false },
		{ "a..b", false, false },
		{ "a/", false, false },
		{ "a/b", false, false },
		{ "../x", false, false },
		{ "a/../../x", false, false },
		{ "~root/x", false, false },
		{ "~x", false, false },
		{ "/etc", false, false },
		{ "a\nb", false, false },
		{ "a\rb", false, false },
		{ "a\x1b", false, false },
		{ std::string(200, 'x'), true, true },
		{ std::string(201, 'x'), true, false },
		// the folder's directory is the name behind a dot: no longer than 255 bytes
		{ std::string(254, 'x'), true, false },
		{ std::string(255, 'x'), false, false },
		{ "a." + std::string(300, 'x'), false, false },
		{ std::string(3000, 'x'), false, false },
	};
	for (const auto &c : cases) {
		EXPECT_EQ(mailbox_list_is_valid_existing_name(l, c.name.c_str()), c.existing)
			<< c.name.substr(0, 20);
		EXPECT_EQ(mailbox_list_is_valid_create_name(l, c.name.c_str()), c.create)
			<< c.name.substr(0, 20);
	}

	// Full access lifts the refusal of a leading slash or "~", but an empty level as in "a..b"
	// stays invalid.
	struct mailbox_list *full = maildir("", MAILBOX_LIST_FLAG_FULL_FS_ACCESS);
	EXPECT_TRUE(mailbox_list_is_valid_create_name(full, "/var/mail/x"));
	EXPECT_TRUE(mailbox_list_is_valid_create_name(full, "~root/x"));
	EXPECT_FALSE(mailbox_list_is_valid_create_name(full, "a..b"));
	// The layout's dot belongs to the last path component, not to the start of the whole name.
	EXPECT_EQ(std::string(mailbox_list_get_path(full, "/var/mail/x",
						    MAILBOX_LIST_PATH_TYPE_MAILBOX)),
		  imapdir() ? "/var/mail/x" : "/var/mail/.x");
}

TEST_P(MaildirListTest, HostileNamesStayInsideRoot)
{
	// The explicit length of 5 keeps the NUL byte and the x behind it. Built from the literal
	// alone, the string would end at "../".
	const std::vector<std::string> hostile = {
		"../x", "a/../../x", "../../x", "~root/x", "~/x", "/tmp/x", "..", ".",
		std::string("../\0x", 5), "a\nb", "a\r\nb", "a\x01", ".a", "a..b",
		std::string(100000, 'x'),
	};
	struct mailbox_list *l = maildir(":CONTROL=" + root + "/ctl:INDEX=" + root + "/idx");
	// With a on disk, "a/../../x" starts with a real directory in the imapdir layout, so its
	// refusal cannot be put down to a missing one.
	make_mailboxes({ "a" });
	make_tree({ "idx/", "ctl/" });

	expect_names_refused(l, hostile);
}

TEST_P(MaildirListTest, AcceptedNamesStayInsideRoot)
{
	expect_accepted_names_inside(maildir(":CONTROL=" + tmp.path() + "/ctl:INDEX=" +
					     tmp.path() + "/idx"));
}

TEST_P(MaildirListTest, Paths)
{
	std::string ctl = tmp / "ctl", idx = tmp / "idx";
	struct mailbox_list *l = maildir(":CONTROL=" + ctl + ":INDEX=" + idx +
					 ":INBOX=" + tmp.path() + "/inbox");
	// A NULL name asks for the base directory of the type. The INBOX setting moves just the
	// mailbox path of INBOX; its control directory is still found by name below ctl.
	const struct {
		const char *name;
		enum mailbox_list_path_type type;
		std::string expected;
	} cases[] = {
		{ NULL, MAILBOX_LIST_PATH_TYPE_MAILBOX, root },
		{ NULL, MAILBOX_LIST_PATH_TYPE_CONTROL, ctl },
		{ NULL, MAILBOX_LIST_PATH_TYPE_INDEX, idx },
		{ "a.b", MAILBOX_LIST_PATH_TYPE_DIR, root + "/" + dir("a.b") },
		{ "a.b", MAILBOX_LIST_PATH_TYPE_MAILBOX, root + "/" + dir("a.b") },
		{ "a.b", MAILBOX_LIST_PATH_TYPE_CONTROL, ctl + "/" + dir("a.b") },
		{ "a.b", MAILBOX_LIST_PATH_TYPE_INDEX, idx + "/" + dir("a.b") },
		{ "INBOX", MAILBOX_LIST_PATH_TYPE_MAILBOX, tmp / "inbox" },
		{ "INBOX", MAILBOX_LIST_PATH_TYPE_CONTROL, ctl + "/" + dir("INBOX") },
	};
	for (const auto &c : cases) {
		EXPECT_EQ(std::string(mailbox_list_get_path(l, c.name, c.type)), c.expected)
			<< (c.name == NULL ? "NULL" : c.name) << " " << c.type;
	}

	// An index kept in memory has an empty path. Without a CONTROL setting the control files share
	// the mailbox directory in the root.
	struct mailbox_list *memory = maildir(":INDEX=MEMORY");
	EXPECT_STREQ(mailbox_list_get_path(memory, "a", MAILBOX_LIST_PATH_TYPE_INDEX), "");
	EXPECT_EQ(std::string(mailbox_list_get_path(memory, "a", MAILBOX_LIST_PATH_TYPE_CONTROL)),
		  root + "/" + dir("a"));

	// The prefixes are opposite to the mailbox spelling: imapdir skips names with a leading dot
	// and maildir++ requires one, so a temporary directory is not taken for a mailbox in either.
	EXPECT_STREQ(mailbox_list_get_global_temp_prefix(l), imapdir() ? ".temp." : "temp.");
	EXPECT_THAT(mailbox_list_get_temp_prefix(l),
		    ::testing::StartsWith(imapdir() ? ".temp." : "temp."));
}

TEST_P(MaildirListTest, Listings)
{
	struct mailbox_list *l = maildir();
	make_mailboxes({ "a", "a.b", "a.b.c", "d", "x.y" });
	// never mailboxes: maildir++ needs a leading dot, imapdir skips it
	make_tree({ "cur/", "tmp/", imapdir() ? ".hidden/" : "hidden/", "notmbox/" });
	if (imapdir())
		make_tree({ "notmboxcur/" });

	// Directory order is not fixed, so the lines are sorted before they are compared.
	std::vector<std::string> all = list(l, { "*" });
	std::sort(all.begin(), all.end());
	// x exists only as a parent: "*" reaches x.y itself, so x is not reported
	std::vector<std::string> expected_all = { "INBOX NOCHILDREN", "a CHILDREN", "a.b CHILDREN",
						  "a.b.c NOCHILDREN", "d NOCHILDREN",
						  "x.y NOCHILDREN" };
	// cur and tmp have no leading dot, which is enough to hide them in maildir++ but makes them
	// ordinary names for imapdir.
	if (imapdir()) {
		// the storage decides about these
		expected_all.push_back("cur NOCHILDREN");
		expected_all.push_back("tmp NOCHILDREN");
	}
	// The imapdir entries were appended at the end, so the expectation needs the same bytewise
	// sort as the result.
	std::sort(expected_all.begin(), expected_all.end());
	EXPECT_EQ(all, expected_all);

	// "%" stops at the separator, so a.b and a.b.c show up just as the CHILDREN flag of a. x.y is
	// out of reach, and x is reported in its place as NONEXISTENT.
	std::vector<std::string> top = list(l, { "%" });
	std::sort(top.begin(), top.end());
	std::vector<std::string> expected_top = { "INBOX NOCHILDREN", "a CHILDREN",
						  "d NOCHILDREN", "x NONEXISTENT CHILDREN" };
	if (imapdir()) {
		expected_top.push_back("cur NOCHILDREN");
		expected_top.push_back("tmp NOCHILDREN");
	}
	std::sort(expected_top.begin(), expected_top.end());
	EXPECT_EQ(top, expected_top);

	// a.b.c lies one level too deep for this pattern, but it is what gives a.b its CHILDREN flag.
	EXPECT_EQ(list(l, { "a.%" }), (std::vector<std::string>{ "a.b CHILDREN" }));
	EXPECT_EQ(list(l, { "INBOX" }), (std::vector<std::string>{ "INBOX NOCHILDREN" }));
	EXPECT_EQ(list(l, { "inbox" }), (std::vector<std::string>{ "INBOX NOCHILDREN" }));
}

TEST_P(MaildirListTest, ListingOnlyChildDirectory)
{
	struct mailbox_list *l = maildir();
	make_mailboxes({ "a.b" });

	// Not sorted on purpose of the check: with one directory the order is fixed, and INBOX, which
	// has no directory here, comes last.
	EXPECT_EQ(list(l, { "%" }),
		  (std::vector<std::string>{ "a NONEXISTENT CHILDREN", "INBOX NOCHILDREN" }));
}

TEST_P(MaildirListTest, ListingVirtualNames)
{
	struct mailbox_list *l = maildir();
	make_mailboxes({ "a", "a.b" });
	// users see '/' and a prefix over the list's '.'
	ns.prefix = "Mail/";
	// The length is stored apart from the prefix and has to be set again whenever the prefix
	// changes.
	ns.prefix_len = strlen(ns.prefix);
	ns.sep = '/';
	ns.flags = NAMESPACE_FLAG_LIST;

	// Both the pattern and the results are in the user's form: a.b on disk comes back as
	// "Mail/a/b".
	std::vector<std::string> lines = list(l, { "Mail/*" }, MAILBOX_LIST_ITER_VIRTUAL_NAMES);
	std::sort(lines.begin(), lines.end());
	EXPECT_EQ(lines, (std::vector<std::string>{ "Mail/a CHILDREN", "Mail/a/b NOCHILDREN" }));
	// without INBOX of its own the namespace shows its root, when a mailbox,
	// as INBOX under the prefix; the prefix itself is no mailbox
	EXPECT_EQ(list(l, { "%" }, MAILBOX_LIST_ITER_VIRTUAL_NAMES),
		  (std::vector<std::string>{ "Mail/INBOX NOCHILDREN" }));
}

TEST_P(MaildirListTest, ListingFailures)
{
	struct mailbox_list *l = maildir();
	// The directory called failing makes the listing fail. FAILED is then the sole line, without a
	// or INBOX.
	make_mailboxes({ "a", "failing" });
	EXPECT_EQ(list(l, { "*" }), (std::vector<std::string>{ "FAILED" }));
	// a name the patterns cannot reach is not asked about
	EXPECT_EQ(list(l, { "a" }), (std::vector<std::string>{ "a NOCHILDREN" }));

	// a root that does not exist lists nothing
	struct mailbox_list *missing = make_list(GetParam(), tmp / "missing");
	EXPECT_EQ(list(missing, { "*" }), (std::vector<std::string>{}));
}

TEST_P(MaildirListTest, SubscribedListings)
{
	struct mailbox_list *l = maildir();
	make_mailboxes({ "a", "a.b", "d" });
	ASSERT_EQ(mailbox_list_set_subscribed(l, "a.b", true), 0);
	// Subscribing does not require the mailbox to exist, and gone has no directory.
	ASSERT_EQ(mailbox_list_set_subscribed(l, "gone", true), 0);

	// Selecting by subscription starts from the subscribed names, so gone is listed although it is
	// missing, while a and d are left out.
	std::vector<std::string> lines = list(l, { "*" }, MAILBOX_LIST_ITER_SELECT_SUBSCRIBED);
	EXPECT_EQ(lines, (std::vector<std::string>{ "a.b NOCHILDREN SUBSCRIBED",
						    "gone NONEXISTENT NOCHILDREN SUBSCRIBED" }));
	lines = list(l, { "*" }, MAILBOX_LIST_ITER_SELECT_SUBSCRIBED |
				 MAILBOX_LIST_ITER_RETURN_NO_FLAGS);
	EXPECT_EQ(lines, (std::vector<std::string>{ "a.b SUBSCRIBED", "gone SUBSCRIBED" }));
	// Here the mailboxes are listed and the subscription is merely an added flag, so gone does not
	// appear.
	lines = list(l, { "*" }, MAILBOX_LIST_ITER_RETURN_SUBSCRIBED);
	std::sort(lines.begin(), lines.end());
	EXPECT_EQ(lines, (std::vector<std::string>{ "INBOX NOCHILDREN", "a CHILDREN",
						    "a.b NOCHILDREN SUBSCRIBED", "d NOCHILDREN" }));
}

TEST_P(MaildirListTest, RenameMovesChildren)
{
	std::string ctl = tmp / "ctl";
	struct mailbox_list *l = maildir(":CONTROL=" + ctl);
	// ab begins with the same letter as a but is no child of it. It must stay put when a moves, so
	// matching children has to include the separator.
	make_mailboxes({ "a", "a.x", "a.y.z", "ab", "d" });
	ASSERT_EQ(mkdir(ctl.c_str(), 0700), 0);
	ASSERT_EQ(mkdir((ctl + "/" + dir("a")).c_str(), 0700), 0);
	// a.y.z gets no control directory, and the rename must succeed without one.
	ASSERT_EQ(mkdir((ctl + "/" + dir("a.x")).c_str(), 0700), 0);

	ASSERT_EQ(mailbox_list_rename_mailbox(l, "a", "c"), 0) << last_error(l);
	EXPECT_EQ(tree_snapshot(root), mailbox_dirs({ "c", "c.x", "c.y.z", "ab", "d" }));
	EXPECT_EQ(tree_snapshot(ctl), mailbox_dirs({ "c", "c.x" }));

	// only children exist: the parent needs no directory of its own
	ASSERT_EQ(mailbox_list_rename_mailbox(l, "c.y", "e"), 0) << last_error(l);
	EXPECT_EQ(tree_snapshot(root), mailbox_dirs({ "c", "c.x", "e.z", "ab", "d" }));

	// Neither a mailbox nor a child of that name exists, which sets this apart from the childless
	// directory case above.
	EXPECT_EQ(mailbox_list_rename_mailbox(l, "nothing", "f"), -1);
	EXPECT_EQ(last_error(l), "Mailbox doesn't exist: nothing");
}

TEST_P(MaildirListTest, FailedRenamesChangeNothing)
{
	struct mailbox_list *l = maildir();
	// c itself is free, but renaming a to c would turn a.y into c.y, which is taken. a.x could
	// have moved, so a check made child by child during the move would leave a half renamed tree.
	make_mailboxes({ "a", "a.x", "a.y", "c.y", "d" });
	std::set<std::string> before = tree_snapshot(root);

	// the mailbox target exists
	EXPECT_EQ(mailbox_list_rename_mailbox(l, "a", "d"), -1);
	EXPECT_EQ(last_error(l), "Target mailbox already exists");
	EXPECT_EQ(tree_snapshot(root), before);

	// a child's target exists: refused before anything moved
	EXPECT_EQ(mailbox_list_rename_mailbox(l, "a", "c"), -1);
	EXPECT_EQ(last_error(l), "Target mailbox already exists");
	EXPECT_EQ(tree_snapshot(root), before);

	// the children listing fails
	make_mailboxes({ "a.failing" });
	// The tree has just gained a.failing, so the earlier snapshot no longer applies.
	before = tree_snapshot(root);
	// n is free and has no children, so the failure can come just from looking up the children of
	// a.
	EXPECT_EQ(mailbox_list_rename_mailbox(l, "a", "n"), -1);
	EXPECT_EQ(tree_snapshot(root), before);
}

TEST_P(MaildirListTest, FailedControlDirectoryRenameIsReported)
{
	std::string ctl = tmp / "ctl";
	struct mailbox_list *l = maildir(":CONTROL=" + ctl);
	make_mailboxes({ "a" });
	ASSERT_EQ(mkdir(ctl.c_str(), 0700), 0);
	ASSERT_EQ(mkdir((ctl + "/" + dir("a")).c_str(), 0700), 0);
	// the control directory of the target is in the way and not empty
	ASSERT_EQ(mkdir((ctl + "/" + dir("b")).c_str(), 0700), 0);
	// rename() replaces an empty directory without complaint. The file inside is what makes it
	// fail.
	write_file(ctl + "/" + dir("b") + "/uidlist", "");
	log_capture logs;

	EXPECT_EQ(mailbox_list_rename_mailbox(l, "a", "b"), -1);
	enum mail_error error;
	// The caller sees a general message, while the path and the failed call go to the log.
	EXPECT_THAT(mailbox_list_get_last_error(l, &error),
		    ::testing::StartsWith("Internal error occurred."));
	ASSERT_EQ(logs.errors.size(), 1u);
	EXPECT_THAT(logs.errors[0], ::testing::StartsWith("rename(" + ctl + "/" + dir("a")));
}

TEST_P(MaildirListTest, NameStatusAndDelete)
{
	std::string idx = tmp / "idx";
	struct mailbox_list *l = maildir(":INDEX=" + idx);
	make_mailboxes({ "a" });
	ASSERT_EQ(mkdir(idx.c_str(), 0700), 0);
	ASSERT_EQ(mkdir((idx + "/" + dir("a")).c_str(), 0700), 0);
	enum mailbox_name_status status;

	// The call returns 0 for an invalid name too; the verdict is in status. VALID means the name
	// is acceptable but no such mailbox exists.
	EXPECT_EQ(mailbox_list_get_mailbox_name_status(l, "a", &status), 0);
	EXPECT_EQ(status, MAILBOX_NAME_EXISTS);
	EXPECT_EQ(mailbox_list_get_mailbox_name_status(l, "INBOX", &status), 0);
	EXPECT_EQ(status, MAILBOX_NAME_EXISTS);
	EXPECT_EQ(mailbox_list_get_mailbox_name_status(l, "b", &status), 0);
	EXPECT_EQ(status, MAILBOX_NAME_VALID);
	EXPECT_EQ(mailbox_list_get_mailbox_name_status(l, "b..c", &status), 0);
	EXPECT_EQ(status, MAILBOX_NAME_INVALID);

	// At this level deleting removes the index directory and leaves the mailbox directory in the
	// root.
	EXPECT_EQ(mailbox_list_delete_mailbox(l, "a"), 0);
	EXPECT_FALSE(std::filesystem::exists(idx + "/" + dir("a")));
	EXPECT_TRUE(std::filesystem::exists(root + "/" + dir("a")));
}

// Test names may hold just letters, digits and underscores, so the plus signs of "maildir++" have
// to be spelled out.
INSTANTIATE_TEST_SUITE_P(Layouts, MaildirListTest, ::testing::Values("maildir++", "imapdir"),
			 [](const ::testing::TestParamInfo<const char *> &info) {
				 return std::string(strcmp(info.param, "imapdir") == 0 ?
						    "imapdir" : "maildirpp");
			 });

}
