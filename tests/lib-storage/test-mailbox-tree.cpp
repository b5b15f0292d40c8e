// The mailbox tree: finding and making nodes by full name, INBOX in any case, and walks
// that return flagged nodes with their full names, parents first, in insertion order.
#include "lib.h"
#include "mailbox-tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class MailboxTreeTest : public ::testing::Test {
protected:
	void SetUp() override { frame = t_push(); tree = mailbox_tree_init('/'); }
	void TearDown() override
	{
		mailbox_tree_deinit(&tree);
		EXPECT_EQ(tree, nullptr);
		t_pop_check(&frame);
	}
	// "path" or "path*" for nodes with the flag, walking from root.
	std::vector<std::string> walk(unsigned int mask, struct mailbox_node *root = NULL)
	{
		struct mailbox_tree_iterate_context *iter =
			mailbox_tree_iterate_init(tree, root, mask);
		std::vector<std::string> paths;
		struct mailbox_node *node;
		const char *path;

		while ((node = mailbox_tree_iterate_next(iter, &path)) != NULL)
			paths.push_back(path);
		mailbox_tree_iterate_deinit(&iter);
		EXPECT_EQ(iter, nullptr);
		return paths;
	}

	struct mailbox_tree_context *tree = NULL;
	unsigned int frame = 0;
};

TEST_F(MailboxTreeTest, GetAndLookup)
{
	bool created;

	EXPECT_EQ(mailbox_tree_get(tree, NULL, &created), nullptr);
	struct mailbox_node *foo = mailbox_tree_get(tree, "inbox/foo", &created);
	ASSERT_NE(foo, nullptr);
	EXPECT_TRUE(created);
	EXPECT_STREQ(foo->name, "foo");
	ASSERT_NE(foo->parent, nullptr);
	EXPECT_STREQ(foo->parent->name, "INBOX");
	EXPECT_EQ(foo->parent->parent, nullptr);
	EXPECT_EQ(foo->flags, 0u);

	EXPECT_EQ(mailbox_tree_get(tree, "INBOX/foo", &created), foo);
	EXPECT_FALSE(created);
	EXPECT_EQ(mailbox_tree_lookup(tree, "Inbox/foo"), foo);
	EXPECT_EQ(mailbox_tree_lookup(tree, "INBOX"), foo->parent);
	EXPECT_EQ(mailbox_tree_get(tree, NULL, NULL), foo->parent);

	// INBOX only as a whole first level; other names compare exactly
	EXPECT_EQ(mailbox_tree_lookup(tree, "INBOXES"), nullptr);
	struct mailbox_node *inboxes = mailbox_tree_get(tree, "inboxes", NULL);
	EXPECT_STREQ(inboxes->name, "inboxes");
	EXPECT_EQ(mailbox_tree_lookup(tree, "INBOX/Foo"), nullptr);
	EXPECT_EQ(mailbox_tree_lookup(tree, "x/foo"), nullptr);
	EXPECT_EQ(mailbox_tree_lookup(tree, "INBOX/foo/bar"), nullptr);

	// a new leaf under existing parents counts as made
	mailbox_tree_get(tree, "INBOX/bar", &created);
	EXPECT_TRUE(created);
}

TEST_F(MailboxTreeTest, WalkOrderAndFlags)
{
	const char *const names[] = { "b/x", "a", "b/x/deep", "b/y", "c" };
	for (const char *name : names)
		mailbox_tree_get(tree, name, NULL);
	EXPECT_EQ(walk(0), (std::vector<std::string>{ "b", "b/x", "b/x/deep", "b/y", "a", "c" }));

	mailbox_tree_lookup(tree, "b/x/deep")->flags = MAILBOX_MARKED | MAILBOX_SUBSCRIBED;
	mailbox_tree_lookup(tree, "c")->flags = MAILBOX_MARKED;
	mailbox_tree_lookup(tree, "b")->flags = MAILBOX_SUBSCRIBED;
	// unflagged parents are skipped, their flagged children still come
	EXPECT_EQ(walk(MAILBOX_MARKED), (std::vector<std::string>{ "b/x/deep", "c" }));
	EXPECT_EQ(walk(MAILBOX_MARKED | MAILBOX_SUBSCRIBED),
		  (std::vector<std::string>{ "b/x/deep" }));
	EXPECT_EQ(walk(MAILBOX_SUBSCRIBED), (std::vector<std::string>{ "b", "b/x/deep" }));

	// from a start node: its subtree, then its following siblings
	EXPECT_EQ(walk(0, mailbox_tree_lookup(tree, "a")), (std::vector<std::string>{ "a", "c" }));
}

TEST_F(MailboxTreeTest, EmptyTreeAndOtherSeparator)
{
	EXPECT_EQ(walk(0), (std::vector<std::string>{}));

	struct mailbox_tree_context *dotted = mailbox_tree_init('.');
	mailbox_tree_get(dotted, "a.b/c.d", NULL);
	struct mailbox_tree_iterate_context *iter = mailbox_tree_iterate_init(dotted, NULL, 0);
	const char *path;
	std::vector<std::string> paths;
	while (mailbox_tree_iterate_next(iter, &path) != NULL)
		paths.push_back(path);
	mailbox_tree_iterate_deinit(&iter);
	mailbox_tree_deinit(&dotted);
	EXPECT_EQ(paths, (std::vector<std::string>{ "a", "a.b/c", "a.b/c.d" }));
}

}
