// The subscriptions file: adding and removing names, atomic rewrites under a lock, no
// rewrite when nothing changes, the directory made when missing, reading limits and
// permission errors, and names of other namespaces put into listings.
#include "list-fixture.h"
#include "mail-user.h"
#include "subscription-file.h"
#include "mailbox-list-subscriptions.h"

#include <gmock/gmock.h>

#include <dirent.h>

namespace {

// Exercises the subscription calls of a mailbox list against files on disk. SetUp makes a
// maildir++ list on the test's root, the tests change it through mailbox_list_set_subscribed, and
// the result is compared as file bytes, as names read back and as a snapshot of the directory.
// read_names goes straight to the file iterator and turns a failed read into a last entry FAILED,
// so one vector comparison covers both the names and the outcome. inode tells a replaced file from
// one that was left alone.
class SubscriptionTest : public ListTest {
protected:
	void SetUp() override
	{
		ListTest::SetUp();
		l = make_list("maildir++", root);
		path = root + "/subscriptions";
	}
	ino_t inode() const
	{
		// A failed stat gives 0, so a missing file also compares as different from an existing
		// one.
		struct stat st;
		return stat(path.c_str(), &st) < 0 ? 0 : st.st_ino;
	}
	std::vector<std::string> read_names()
	{
		std::vector<std::string> names;
		struct subsfile_list_context *ctx = subsfile_list_init(l, path.c_str());
		const char *name;
		while ((name = subsfile_list_next(ctx)) != NULL)
			names.push_back(name);
		// The loop ends on NULL both at the end of the file and on an error. The result of deinit
		// tells the two apart, and names read before the error are kept.
		if (subsfile_list_deinit(ctx) < 0)
			names.push_back("FAILED");
		return names;
	}

	struct mailbox_list *l = NULL;
	std::string path;
};

TEST_F(SubscriptionTest, AddAndRemove)
{
	// Every step starts from the file the step before it left. INBOX is matched without regard to
	// case and stored in capitals, while other names are case-sensitive: "A" is added next to "a",
	// and removing "a" leaves "A".
	const struct {
		const char *name;
		bool set;
		const char *content;
	} steps[] = {
		{ "a", true, "a\n" },
		{ "inbox", true, "a\nINBOX\n" },
		{ "b.c", true, "a\nINBOX\nb.c\n" },
		{ "INBOX", false, "a\nb.c\n" },
		{ "A", true, "a\nb.c\nA\n" },
		{ "a", false, "b.c\nA\n" },
	};
	EXPECT_EQ(read_names(), (std::vector<std::string>{}));
	for (const auto &step : steps) {
		ASSERT_EQ(mailbox_list_set_subscribed(l, step.name, step.set), 0) << last_error(l);
		EXPECT_EQ(read_file(path), step.content) << step.name;
	}
	EXPECT_EQ(read_names(), (std::vector<std::string>{ "b.c", "A" }));
	// no lock or temporary file is left behind
	EXPECT_EQ(tree_snapshot(root), (std::set<std::string>{ "subscriptions" }));
}

TEST_F(SubscriptionTest, NothingToChangeKeepsTheFile)
{
	ASSERT_EQ(mailbox_list_set_subscribed(l, "a", true), 0);
	// Taken after the first change, because that one creates the file.
	ino_t before = inode();

	EXPECT_EQ(mailbox_list_set_subscribed(l, "a", true), 0);
	EXPECT_EQ(mailbox_list_set_subscribed(l, "missing", false), 0);
	EXPECT_EQ(inode(), before);
	EXPECT_EQ(read_file(path), "a\n");

	// a change replaces the file as a whole
	EXPECT_EQ(mailbox_list_set_subscribed(l, "b", true), 0);
	EXPECT_NE(inode(), before);
}

TEST_F(SubscriptionTest, UnsubscribingWithoutFile)
{
	EXPECT_EQ(mailbox_list_set_subscribed(l, "a", false), 0);
	EXPECT_EQ(read_file(path), "<missing>");
	EXPECT_EQ(tree_snapshot(root), (std::set<std::string>{}));
}

TEST_F(SubscriptionTest, RefusedNames)
{
	ASSERT_EQ(mailbox_list_set_subscribed(l, "a", true), 0);
	// A line break inside a name would split it into two entries, as the file holds one name per
	// line. 4097 characters is one over the longest accepted name, which is tried below with 4096.
	for (const std::string &name : { std::string("x\ny"), std::string("x\r"),
					  std::string("\n"), std::string(4097, 'x') }) {
		EXPECT_EQ(mailbox_list_set_subscribed(l, name.c_str(), true), -1);
		EXPECT_EQ(last_error(l), "Invalid mailbox name");
		EXPECT_EQ(mailbox_list_set_subscribed(l, name.c_str(), false), -1);
	}
	EXPECT_EQ(mailbox_list_set_subscribed(l, std::string(4096, 'x').c_str(), true), 0);
	EXPECT_EQ(read_file(path), "a\n" + std::string(4096, 'x') + "\n");
}

TEST_F(SubscriptionTest, LastLineWithoutLineEndIsKept)
{
	// The line break that "b" lacks has to be added by the rewrite, or the new name would join it
	// as "bc".
	write_file(path, "a\nb");
	EXPECT_EQ(read_names(), (std::vector<std::string>{ "a", "b" }));
	ASSERT_EQ(mailbox_list_set_subscribed(l, "c", true), 0);
	EXPECT_EQ(read_file(path), "a\nb\nc\n");
}

TEST_F(SubscriptionTest, LongLinesFailReadingAndChanging)
{
	write_file(path, "a\n" + std::string(4097, 'x') + "\nb\n");
	std::string text = "Subscription file " + path +
		" contains lines longer than 4096 characters";
	log_capture logs;

	EXPECT_EQ(read_names(), (std::vector<std::string>{ "a", "FAILED" }));
	// The listing gives no names at all here, not even the "a" that the direct read returned
	// before the long line.
	EXPECT_EQ(list(l, { "*" }, MAILBOX_LIST_ITER_SELECT_SUBSCRIBED),
		  (std::vector<std::string>{ "FAILED" }));
	ASSERT_GE(logs.errors.size(), 2u);
	EXPECT_EQ(logs.errors[0], text);

	// Reading stops at the long line, so a rewrite from what was read would lose "b". The change
	// has to fail and leave the old file in place.
	ino_t before = inode();
	EXPECT_EQ(mailbox_list_set_subscribed(l, "c", true), -1);
	EXPECT_THAT(last_error(l), ::testing::StartsWith("Internal error occurred."));
	EXPECT_EQ(inode(), before);
	EXPECT_EQ(tree_snapshot(root), (std::set<std::string>{ "subscriptions" }));
}

TEST_F(SubscriptionTest, MissingControlDirectoryIsCreated)
{
	// The root's group and mode are the pattern for what gets created: the directory takes 0750,
	// and the file the same without execute bits, 0750 & 0666 = 0640. An owner of -1 leaves the
	// owner as it is.
	ASSERT_EQ(chown(root.c_str(), (uid_t)-1, TEST_UNPRIV_GID), 0);
	ASSERT_EQ(chmod(root.c_str(), 0750), 0);
	// Two levels that this test has not made, so the parent has to be created as well.
	std::string ctl = tmp / "ctl/deeper";
	struct mailbox_list *lc = make_list("maildir++", root + ":CONTROL=" + ctl);

	ASSERT_EQ(mailbox_list_set_subscribed(lc, "a", true), 0) << last_error(lc);
	EXPECT_EQ(read_file(ctl + "/subscriptions"), "a\n");
	struct stat st;
	ASSERT_EQ(stat(ctl.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0750u);
	EXPECT_EQ(st.st_gid, TEST_UNPRIV_GID);
	ASSERT_EQ(stat((ctl + "/subscriptions").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	EXPECT_EQ(st.st_gid, TEST_UNPRIV_GID);
}

TEST_F(SubscriptionTest, PermissionErrors)
{
	// The directories above the file must be open to other users, so that the failure comes from
	// the 0600 file and the unwritable root and not from a path that can't be reached.
	ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
	ASSERT_EQ(chmod((tmp / "jail").c_str(), 0755), 0);
	ASSERT_EQ(chmod(root.c_str(), 0755), 0);
	write_file(path, "a\n", 0600);

	// The returned number shows which check failed: 1 when the change was accepted, 2 when the
	// read gave something else than a failure, 3 when a message differs.
	int status = run_unprivileged([&]() {
		std::string change, read;

		if (mailbox_list_set_subscribed(l, "b", true) == 0)
			return 1;
		// Copied before read_names runs, since its failure sets a new error on the same list.
		change = last_error(l);
		if (read_names() != std::vector<std::string>{ "FAILED" })
			return 2;
		read = last_error(l);
		return change == "No permission to modify subscriptions" &&
			read == "No permission to read subscriptions" ? 0 : 3;
	});
	EXPECT_EQ(status, 0);
	EXPECT_EQ(read_file(path), "a\n");
}

TEST_F(SubscriptionTest, NamesOfOtherNamespaces)
{
	struct mail_user *user = mail_user_init("u", NULL);
	// The second namespace lives on the stack and is linked by hand after the fixture's own, so
	// prefix_len has to be kept equal to the length of prefix.
	struct mail_namespace shared {};
	shared.prefix = "Shared/";
	shared.prefix_len = strlen(shared.prefix);
	shared.sep = shared.real_sep = '/';
	shared.flags = NAMESPACE_FLAG_LIST;
	shared.user = user;
	ns.user = user;
	ns.next = &shared;
	user->namespaces = &ns;

	write_file(path, "a.b\nShared/x/y\n");
	std::vector<std::string> lines = list(l, { "*" }, MAILBOX_LIST_ITER_SELECT_SUBSCRIBED |
						       MAILBOX_LIST_ITER_RETURN_NO_FLAGS);
	EXPECT_EQ(lines, (std::vector<std::string>{ "a.b SUBSCRIBED", "Shared/x/y SUBSCRIBED" }));

	// The namespaces belong to the test and the fixture, so they are unlinked before the user is
	// freed.
	user->namespaces = NULL;
	ns.next = NULL;
	ns.user = NULL;
	mail_user_deinit(&user);
}

}
