// Tests of mail users: names and homes, home-directory expansion, namespace order,
// the creation hook and deinitialisation with storages.
#include "lib.h"
#include "mail-user.h"
#include "mail-namespace.h"
#include "storage-fixture.h"

#include <gtest/gtest.h>

namespace {

// Each test builds a user with mail_user_init, acts on it and checks the fields or returned
// strings directly. Home expansion runs a table of inputs through both expansion functions. The
// namespace tests link hand-filled structs into the user's list and walk it through next. A user
// is torn down with mail_user_deinit, which also clears the caller's pointer.
class MailUserTest : public StorageTest {};

TEST_F(MailUserTest, Init)
{
	// An empty username is stored as NULL, not as "", so code reading the field has one "no name"
	// value to check.
	user = mail_user_init("", NULL);
	EXPECT_EQ(user->username, nullptr);
	EXPECT_EQ(user->home, nullptr);
	EXPECT_EQ(user->namespaces, nullptr);
	EXPECT_EQ(user->v.deinit, mail_user_deinit_base);
	EXPECT_TRUE(array_is_created(&user->module_contexts));
	mail_user_deinit(&user);
	EXPECT_EQ(user, nullptr);

	// Writable arrays, changed after the call: had the user kept the caller's pointers, the checks
	// would see "Xlice" and "/Xome/alice".
	char name[] = "alice", home[] = "/home/alice";
	user = mail_user_init(name, home);
	name[0] = home[1] = 'X';
	EXPECT_STREQ(user->username, "alice");
	EXPECT_STREQ(user->home, "/home/alice");

	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(mail_user_init(NULL, NULL), "username is NULL");
}

// ret is -1 only when the path needs a home and the user has none. result is the path afterwards,
// which on failure is the unchanged input.
struct expand_case {
	const char *home, *path;
	int ret;
	const char *result;
};

TEST_F(MailUserTest, HomeExpand)
{
	// Only "~" alone or before a slash means the user's own home. "~root" passes through with 0,
	// even when home is NULL.
	static const expand_case cases[] = {
		{ "/home/a", "~", 0, "/home/a" },
		{ "/home/a", "~/", 0, "/home/a/" },
		{ "/home/a", "~/Mail", 0, "/home/a/Mail" },
		{ "/home/a", "~root/x", 0, "~root/x" },
		{ "/home/a", "/abs/~", 0, "/abs/~" },
		{ "/home/a", "", 0, "" },
		{ NULL, "~/Mail", -1, "~/Mail" },
		{ NULL, "~", -1, "~" },
		{ NULL, "~root", 0, "~root" },
		{ NULL, "Mail", 0, "Mail" },
	};

	for (const auto &c : cases) {
		struct mail_user *u = mail_user_init("a", c.home);
		// The try variant rewrites the pointer it is given, so it gets a local copy and the table
		// stays intact for the second call.
		const char *path = c.path;
		EXPECT_EQ(mail_user_try_home_expand(u, &path), c.ret) << c.path;
		EXPECT_STREQ(path, c.result) << c.path;
		EXPECT_STREQ(mail_user_home_expand(u, c.path), c.result) << c.path;
		mail_user_deinit(&u);
	}
}

TEST_F(MailUserTest, AddNamespaceKeepsPrefixOrder)
{
	user = mail_user_init("a", NULL);
	// Shorter prefixes come first, whatever the alphabet says: "z" lands before "a.". Both empty
	// prefixes must survive as separate entries.
	static const char *const prefixes[] = { "bb.", "", "a.", "cc.", "d", "" };
	std::string order;

	for (const char *prefix : prefixes) {
		// Allocated from the user's pool, so the structs live as long as the list that links them.
		struct mail_namespace *ns = p_new(user->pool, struct mail_namespace, 1);
		ns->prefix = prefix;
		ns->prefix_len = strlen(prefix);
		mail_user_add_namespace(user, ns);
	}
	// a chain is inserted namespace by namespace
	struct mail_namespace *c1 = p_new(user->pool, struct mail_namespace, 1);
	struct mail_namespace *c2 = p_new(user->pool, struct mail_namespace, 1);
	c1->prefix = "zzzz."; c1->prefix_len = 5;
	c2->prefix = "z"; c2->prefix_len = 1;
	// The chain starts with its longest prefix, so linking it in whole would leave "z" after
	// "zzzz." instead of beside "d".
	c1->next = c2;
	mail_user_add_namespace(user, c1);

	unsigned int empty_seen = 0;
	for (struct mail_namespace *ns = user->namespaces; ns != NULL; ns = ns->next) {
		order += std::string("[") + ns->prefix + "]";
		if (*ns->prefix == '\0')
			empty_seen++;
	}
	EXPECT_EQ(order, "[][][d][z][a.][bb.][cc.][zzzz.]");
	EXPECT_EQ(empty_seen, 2u);
}

static struct mail_user *hooked_user;
static void user_created_hook(struct mail_user *user)
{
	hooked_user = user;
}

TEST_F(MailUserTest, CreatedHookAndDeinit)
{
	// The hook is a global, so it is set just around this one init and cleared before another user
	// can trigger it.
	hook_mail_user_created = user_created_hook;
	user = mail_user_init("a", "/tmp/filtrun-home");
	hook_mail_user_created = NULL;
	EXPECT_EQ(hooked_user, user);

	// deinit destroys every namespace's storage (leak checks see the rest)
	create_storage("fake:/tmp/a");
	// A second namespace with its own storage, so deinit has more than one to go through. Its
	// two-character prefix sorts it behind the first.
	struct mail_namespace *extra = p_new(user->pool, struct mail_namespace, 1);
	extra->prefix = "x.";
	extra->prefix_len = 2;
	const char *error;
	ASSERT_EQ(mail_storage_create(extra, NULL, "fake:/tmp/b", (enum mail_storage_flags)0,
				      FILE_LOCK_METHOD_FCNTL, &error), 0);
	mail_user_add_namespace(user, extra);
	EXPECT_EQ(user->namespaces->next, extra);
	mail_user_deinit(&user);
	EXPECT_EQ(user, nullptr);
}

}
