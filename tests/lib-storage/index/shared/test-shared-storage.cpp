// The shared driver: creation errors, other users' mailboxes in hidden namespaces made on
// first use, user name variables, forwarded list operations, and user names taken from
// mailbox names that must not steer the expanded location anywhere.
#include "lib.h"
#include "istream.h"
#include "mail-namespace.h"
#include "mail-user.h"
#include "shared-storage.h"
#include "nyrel-fixture.h"

#include <ftw.h>
#include <set>
#include <sys/stat.h>

namespace {

// Adds the shared driver to the nyrel setup and keeps the users it makes, so that a test may stop
// at a failed assertion and still have everything released in TearDown.
class SharedTest : public NyrelTest {
protected:
	void SetUp() override
	{
		// The base class comes first here and last in TearDown, so the shared classes are
		// registered only while its setup stands.
		NyrelTest::SetUp();
		mailbox_list_register(&shared_mailbox_list);
		mail_storage_class_register(&shared_storage);
	}
	void TearDown() override
	{
		// the users' storages go before their classes
		for (struct mail_user *u : users)
			mail_user_deinit(&u);
		users.clear();
		mail_storage_class_unregister(&shared_storage);
		mailbox_list_unregister(&shared_mailbox_list);
		NyrelTest::TearDown();
	}

	// A user "me" whose one namespace is shared with prefix and location: the shared
	// namespace, NULL with *error_r when its storage cannot be made.
	struct mail_namespace *shared_ns(const std::string &prefix, const std::string &location,
					 const char **error_r, char sep = '/')
	{
		struct mail_user *u = mail_user_init("me", root.c_str());
		// Allocated from the user's pool and zero-filled, so fields not set below are zero and the
		// memory goes with the user.
		struct mail_namespace *ns = p_new(u->pool, struct mail_namespace, 1);

		// Recorded before the storage is made, so that TearDown releases the user after a failed
		// creation too.
		users.push_back(u);
		ns->type = NAMESPACE_SHARED;
		ns->user = u;
		ns->sep = sep;
		ns->prefix = p_strdup(u->pool, prefix.c_str());
		if (mail_storage_create(ns, "shared", location.c_str(), (enum mail_storage_flags)0,
					FILE_LOCK_METHOD_FCNTL, error_r) < 0)
			return NULL;
		// Only a namespace with a working storage joins the user's list, so ns_count starts at 1
		// after a success.
		mail_user_add_namespace(u, ns);
		return ns;
	}

	static unsigned int ns_count(struct mail_namespace *ns)
	{
		unsigned int n = 0;
		// Starts again from the user's first namespace, so any namespace of the user gives the
		// same number.
		for (ns = ns->user->namespaces; ns != NULL; ns = ns->next)
			n++;
		return n;
	}

	// Opens a mailbox by its full name the way a delivery does.
	static struct mailbox *open_full(struct mail_namespace *shared, const char *full_name)
	{
		const char *name = full_name;
		// name is passed by address so that the prefix of the namespace found can be taken off:
		// "shared/bob/INBOX" becomes "bob/INBOX" under "shared/", and "INBOX" once bob has a
		// namespace of his own.
		struct mail_namespace *ns = mail_namespace_find(shared->user->namespaces, &name);

		EXPECT_NE(ns, nullptr) << full_name;
		if (ns == NULL)
			return NULL;
		return mailbox_open(ns->storage, name, NULL, (enum mailbox_open_flags)0);
	}
};

// Every path below dir.
std::set<std::string> tree(const std::string &dir)
{
	// nftw passes no caller data and takes a plain function pointer, so the lambda can't capture
	// the set and reaches it through this static. The pointer is good only during the walk, so
	// tree can't be used from two threads at once.
	static std::set<std::string> *found;
	std::set<std::string> paths;

	found = &paths;
	// The walk reports dir itself as well as what is below it. 16 limits how many directories it
	// holds open, and FTW_PHYS keeps it from following symbolic links.
	nftw(dir.c_str(), [](const char *path, const struct stat *, int, struct FTW *) {
		found->insert(path);
		return 0;
	}, 16, FTW_PHYS);
	return paths;
}

TEST_F(SharedTest, CreationErrors)
{
	const std::string nyrel = "nyrel:" + root + "/%u";
	// The first three rows have a bad prefix with a good location and the last two the reverse, so
	// each error can have just one cause.
	const struct {
		std::string prefix, location;
		const char *error;
	} cases[] = {
		{"shared/%x/", nyrel, "shared: Shared namespace prefix contains unknown variables"},
		{"shared/%d/", nyrel, "shared: Shared namespace prefix doesn't contain %u or %n"},
		{"shared/", nyrel, "shared: Shared namespace prefix doesn't contain %"},
		{"shared/%u/", root + "/%u", "shared: Shared mailbox location not prefixed with driver"},
		{"shared/%u/", "nosuch:" + root, "shared: Unknown shared storage driver: nosuch"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.prefix + " " + c.location);
		const char *error = NULL;
		EXPECT_EQ(shared_ns(c.prefix, c.location, &error), nullptr);
		EXPECT_STREQ(error, c.error);
	}
}

TEST_F(SharedTest, OtherUsersMailboxOpensInAHiddenNamespaceMadeOnce)
{
	const char *error;
	struct mail_namespace *ns = shared_ns("shared/%u/", "nyrel:" + root + "/%u", &error);
	ASSERT_NE(ns, nullptr) << error;
	// Creation cuts the prefix at its first variable, which turns shared/%u/ into shared/.
	EXPECT_STREQ(ns->prefix, "shared/");
	ASSERT_EQ(ns_count(ns), 1U);

	struct mailbox *box = open_full(ns, "shared/bob/INBOX");
	ASSERT_NE(box, nullptr) << mail_storage_get_last_error(ns->storage, NULL);
	// The mailbox belongs to the storage of the namespace made for bob and not to the shared
	// storage it was looked up through.
	struct mail_namespace *bob = box->storage->ns;
	EXPECT_STREQ(bob->prefix, "shared/bob/");
	EXPECT_EQ(bob->type, NAMESPACE_SHARED);
	EXPECT_EQ(bob->flags, NAMESPACE_FLAG_AUTOCREATED | NAMESPACE_FLAG_HIDDEN |
		  NAMESPACE_FLAG_LIST);
	EXPECT_EQ(ns_count(ns), 2U);
	EXPECT_EQ(save(box, "Subject: for bob\n\nhi\n"), 1U);
	EXPECT_EQ(mailbox_close(&box), 0);
	// The location's %u became bob, the file is named after UID 1, and the bare newlines given to
	// save are stored as CRLF.
	EXPECT_EQ(read_file(root + "/bob/INBOX/1."), "Subject: for bob\r\n\r\nhi\r\n");

	// found by its own prefix now, and through the shared storage too
	box = open_full(ns, "shared/bob/INBOX");
	ASSERT_NE(box, nullptr);
	// Comparing pointers shows that the same namespace is used again, not an equal new one.
	EXPECT_EQ(box->storage->ns, bob);
	EXPECT_EQ(mailbox_close(&box), 0);
	// This skips the lookup by prefix and gives the shared storage a name that still begins with
	// the user.
	box = mailbox_open(ns->storage, "bob/INBOX", NULL, (enum mailbox_open_flags)0);
	ASSERT_NE(box, nullptr);
	EXPECT_EQ(box->storage->ns, bob);
	EXPECT_EQ(mailbox_close(&box), 0);
	EXPECT_EQ(ns_count(ns), 2U);

	// errors of the other storage come back as they were
	EXPECT_EQ(mailbox_open(ns->storage, "carol/Missing", NULL, (enum mailbox_open_flags)0),
		  nullptr);
	enum mail_error err;
	// The text is read from the shared storage but names the mailbox as carol's storage knows it,
	// without her name in front.
	EXPECT_STREQ(mail_storage_get_last_error(ns->storage, &err),
		     "Mailbox doesn't exist: Missing");
	EXPECT_EQ(err, MAIL_ERROR_NOTFOUND);
	EXPECT_EQ(mail_storage_mailbox_create(ns->storage, "carol/Box", false), 0);
	struct stat st;
	EXPECT_EQ(stat((root + "/carol/Box").c_str(), &st), 0);
	EXPECT_EQ(mail_storage_mailbox_create(ns->storage, "carol/Box", false), -1);
	EXPECT_STREQ(mail_storage_get_last_error(ns->storage, &err), "Mailbox already exists");
	EXPECT_EQ(err, MAIL_ERROR_NOTPOSSIBLE);

	struct istream *input = i_stream_create_from_data("x", 1);
	{
		log_capture log;
		// bob's INBOX exists and could be opened by name, so the refusal is due to the stream
		// alone.
		EXPECT_EQ(mailbox_open(ns->storage, "bob/INBOX", input, (enum mailbox_open_flags)0),
			  nullptr);
		ASSERT_EQ(log.errors.size(), 1U);
		EXPECT_NE(log.errors[0].find("Shared storage doesn't support streamed mailboxes"),
			  std::string::npos);
	}
	i_stream_unref(&input);
}

TEST_F(SharedTest, UserNameVariables)
{
	const struct {
		const char *prefix, *location, *name, *dir;
	} cases[] = {
		// %u with an at-sign gives %n before it and %d after it
		{"shared/%u/", "/%d/%n", "shared/alice@example.org/INBOX", "/example.org/alice"},
		{"shared/%u/", "/%n", "shared/alice/INBOX", "/alice"},
		// %n and %d alone make %u joined with an at-sign
		{"shared/%d/%n/", "/%u", "shared/example.org/alice/INBOX", "/alice@example.org"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const char *error;
		// A new user for each row means that no namespace made by an earlier row can answer.
		struct mail_namespace *ns =
			shared_ns(c.prefix, std::string("nyrel:") + root + "/vars" + c.location,
				  &error);
		ASSERT_NE(ns, nullptr) << error;
		struct mailbox *box = open_full(ns, c.name);
		ASSERT_NE(box, nullptr) << mail_storage_get_last_error(ns->storage, NULL);
		EXPECT_EQ(mailbox_close(&box), 0);
		struct stat st;
		// Opening a missing INBOX creates its directory, so the place where it appears shows how
		// the variables were expanded.
		EXPECT_EQ(stat((root + "/vars" + c.dir + "/INBOX").c_str(), &st), 0);
		(void)system(("rm -rf '" + root + "/vars'").c_str());
	}
}

TEST_F(SharedTest, ListOperationsGoToTheOtherUsersList)
{
	const char *error;
	struct mail_namespace *ns = shared_ns("shared/%u/", "nyrel:" + root + "/%u", &error);
	ASSERT_NE(ns, nullptr) << error;
	// Creating through the shared storage also brings bob's namespace into being, which the
	// operations below then use.
	ASSERT_EQ(mail_storage_mailbox_create(ns->storage, "bob/Old", false), 0);
	enum mail_error err;

	// bob and carol have separate storages, so the rename is refused and the check that follows
	// makes sure the old mailbox is still in place.
	EXPECT_EQ(mailbox_list_rename_mailbox(ns->list, "bob/Old", "carol/New"), -1);
	EXPECT_STREQ(mailbox_list_get_last_error(ns->list, &err),
		     "Can't rename mailboxes across storages");
	EXPECT_EQ(err, MAIL_ERROR_NOTPOSSIBLE);
	struct stat st;
	EXPECT_EQ(stat((root + "/bob/Old").c_str(), &st), 0);

	EXPECT_EQ(mailbox_list_rename_mailbox(ns->list, "bob/Old", "bob/New"), 0)
		<< mailbox_list_get_last_error(ns->list, NULL);
	EXPECT_EQ(stat((root + "/bob/New").c_str(), &st), 0);
	EXPECT_EQ(mailbox_list_set_subscribed(ns->list, "bob/New", true), 0);
	// The subscription is kept in a file of bob's own directory, although it was set through the
	// shared list.
	EXPECT_NE(read_file(root + "/bob/subscriptions.").find("New"), std::string::npos);
	EXPECT_EQ(mailbox_list_delete_mailbox(ns->list, "bob/New"), 0);
	EXPECT_NE(stat((root + "/bob/New").c_str(), &st), 0);
	// Deleting again must fail, and the error again names the mailbox without the user's part.
	EXPECT_EQ(mailbox_list_delete_mailbox(ns->list, "bob/New"), -1);
	EXPECT_STREQ(mailbox_list_get_last_error(ns->list, &err), "Mailbox doesn't exist: New");
	EXPECT_EQ(err, MAIL_ERROR_NOTFOUND);

	// nothing is listed under the shared namespace itself
	struct mailbox_list_iterate_context *iter =
		mailbox_list_iter_init(ns->list, "*", (enum mailbox_list_iter_flags)0);
	EXPECT_EQ(mailbox_list_iter_next(iter), nullptr);
	EXPECT_EQ(mailbox_list_iter_deinit(&iter), 0);
}

// Checking a name or asking its path makes no namespace and no directory; a temporary
// file prefix is refused with an error, and the process goes on.
TEST_F(SharedTest, NameChecksAndPathsCreateNothing)
{
	const char *error;
	struct mail_namespace *ns = shared_ns("shared/%u/", "nyrel:" + root + "/%u", &error);
	ASSERT_NE(ns, nullptr) << error;
	// Taken after the shared namespace is set up, so that anything its creation put on disk isn't
	// counted as a change.
	std::set<std::string> before = tree(root);

	EXPECT_TRUE(mailbox_list_is_valid_existing_name(ns->list, "bob/INBOX"));
	EXPECT_TRUE(mailbox_list_is_valid_create_name(ns->list, "bob/Box"));
	EXPECT_TRUE(mailbox_list_is_valid_pattern(ns->list, "bob/*"));
	EXPECT_FALSE(mailbox_list_is_valid_existing_name(ns->list, "../INBOX"));
	// Without a namespace for bob there is no list that could answer: the mailbox path is NULL,
	// while the index path is an empty string. A caller has to expect both.
	EXPECT_EQ(mailbox_list_get_path(ns->list, "bob/INBOX", MAILBOX_LIST_PATH_TYPE_MAILBOX),
		  nullptr);
	EXPECT_STREQ(mailbox_list_get_path(ns->list, "bob/INBOX", MAILBOX_LIST_PATH_TYPE_INDEX),
		     "");
	EXPECT_EQ(ns_count(ns), 1U);
	EXPECT_EQ(tree(root), before);

	// once the namespace exists its list answers
	struct mailbox *box = open_full(ns, "shared/bob/INBOX");
	ASSERT_NE(box, nullptr);
	EXPECT_EQ(mailbox_close(&box), 0);
	// The same question that gave NULL before now gets bob's real path, since the open above made
	// his namespace.
	EXPECT_STREQ(mailbox_list_get_path(ns->list, "bob/INBOX", MAILBOX_LIST_PATH_TYPE_MAILBOX),
		     (root + "/bob/INBOX").c_str());
	EXPECT_FALSE(mailbox_list_is_valid_existing_name(ns->list, "bob/../x"));

	// The capture starts only here, so the single error counted belongs to the temp prefix call.
	log_capture log;
	EXPECT_NE(mailbox_list_get_temp_prefix(ns->list), nullptr);
	ASSERT_EQ(log.errors.size(), 1U);
	EXPECT_NE(log.errors[0].find("shared mailbox list: Can't return a temp prefix for "
				     "'shared/'"), std::string::npos);
}

// A user name built from a message must not reach the location: each of these is no user,
// whatever the operation, and nothing appears on disk.
TEST_F(SharedTest, HostileUserNamesAreRefused)
{
	// This path is a sibling of root, where tree(root) can't see it, so it is checked by a stat of
	// its own at the end of each round.
	const std::string escape = root + "/../shared-escape";
	// Each user part would change the expanded location or is no complete name: dots climb out of
	// the directory, ":INDEX=" would add an option, "%u" could be expanded a second time, and an
	// at-sign needs text on both sides. With "." as separator a slash can be part of the user
	// name. The last row has no mailbox part at all.
	const struct {
		const char *prefix;
		char sep;
		std::string name;
	} cases[] = {
		{"shared/%u/", '/', "../INBOX"},
		{"shared/%u/", '/', "./INBOX"},
		{"shared/%u/", '/', "a..b/INBOX"},
		{"shared/%u/", '/', "/INBOX"},
		{"shared.%u.", '.', "a/b.INBOX"},
		{"shared.%u.", '.', "..%2fetc.INBOX"},
		{"shared/%u/", '/', "x:INDEX=" + escape + "/INBOX"},
		{"shared.%u.", '.', "x:INDEX=" + escape + ".INBOX"},
		{"shared/%u/", '/', "%u/INBOX"},
		{"shared/%u/", '/', "a\rb/INBOX"},
		{"shared/%u/", '/', "a\nb/INBOX"},
		{"shared/%u/", '/', "a\tb/INBOX"},
		{"shared/%u/", '/', "a\x7f" "b/INBOX"},
		{"shared/%u/", '/', "bob@/INBOX"},
		{"shared/%u/", '/', "@x/INBOX"},
		{"shared/%u/", '/', "bob"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const char *error;
		// The location uses %u twice, for the mail root and for the index directory, so a bad name
		// could lead astray in either place.
		struct mail_namespace *ns =
			shared_ns(c.prefix, "nyrel:" + root + "/users/%u:INDEX=" + root + "/idx/%u",
				  &error, c.sep);
		ASSERT_NE(ns, nullptr) << error;
		std::set<std::string> before = tree(root);
		const char *name = c.name.c_str();
		enum mail_error err;

		EXPECT_FALSE(mailbox_list_is_valid_existing_name(ns->list, name));
		EXPECT_FALSE(mailbox_list_is_valid_create_name(ns->list, name));
		// These calls go straight to the driver's function table, so the refusal has to come from
		// the shared driver and not from a check made earlier in the general functions.
		EXPECT_EQ(ns->storage->v.mailbox_open(ns->storage, name, NULL,
						      (enum mailbox_open_flags)0), nullptr);
		// The answer is the one a missing mailbox gets, with the whole name as it was given, so it
		// doesn't tell why the name was refused.
		EXPECT_EQ(std::string(mail_storage_get_last_error(ns->storage, &err)),
			  "Mailbox doesn't exist: " + c.name);
		EXPECT_EQ(err, MAIL_ERROR_NOTFOUND);
		EXPECT_EQ(ns->storage->v.mailbox_create(ns->storage, name, false), -1);
		EXPECT_EQ(ns->list->v.delete_mailbox(ns->list, name), -1);
		EXPECT_EQ(ns->list->v.set_subscribed(ns->list, name, true), -1);
		// No namespace may be left over from any of the calls, because one made for such a user
		// would answer later lookups.
		EXPECT_EQ(ns_count(ns), 1U);
		EXPECT_EQ(tree(root), before);
		struct stat st;
		EXPECT_NE(stat(escape.c_str(), &st), 0);
	}
}

} // namespace
