// The index-based mailbox list module: its hooks chain to the handlers installed before
// them, give every list an empty context and leave lists and mailboxes unchanged.
#include "lib.h"
#include "mail-storage-private.h"
#include "mailbox-list-private.h"
#include "index-mailbox-list.h"
#include "index-fixture.h"

#include <cstring>
#include <vector>

namespace {

// What the handlers installed before the module saw, at the moment they ran.
struct list_seen {
	struct mailbox_list *list;
	struct mailbox_list_vfuncs v;
	unsigned int context_count;
};
struct box_seen {
	struct mailbox *box;
	struct mailbox_vfuncs v;
	unsigned int context_count;
};
std::vector<list_seen> lists_seen;
std::vector<box_seen> boxes_seen;

void previous_list_created(struct mailbox_list *list)
{
	lists_seen.push_back({list, list->v, array_count(&list->module_contexts)});
}

void previous_mailbox_opened(struct mailbox *box)
{
	boxes_seen.push_back({box, box->v, array_count(&box->module_contexts)});
}

class IndexMailboxListTest : public RawTest {
protected:
	// Before any list of the tests exists: the module goes in front of two handlers.
	static void SetUpTestSuite()
	{
		hook_mailbox_list_created = previous_list_created;
		hook_mailbox_opened = previous_mailbox_opened;
		index_mailbox_list_init();
	}
	void SetUp() override
	{
		lists_seen.clear();
		boxes_seen.clear();
		RawTest::SetUp();
	}
};

TEST_F(IndexMailboxListTest, InitPutsBothHandlersInFrontOfThePreviousOnes)
{
	EXPECT_EQ(hook_mailbox_list_created, index_mailbox_list_created);
	EXPECT_EQ(index_next_hook_mailbox_list_created, previous_list_created);
	EXPECT_EQ(hook_mailbox_opened, index_list_mail_mailbox_opened);
	EXPECT_EQ(index_list_next_hook_mailbox_created, previous_mailbox_opened);
}

// The storage of the fixture made its list through the hook.
TEST_F(IndexMailboxListTest, ListCreatedChainsAndRecordsNoListIndex)
{
	ASSERT_EQ(lists_seen.size(), 1u);
	const list_seen &seen = lists_seen[0];
	EXPECT_EQ(seen.list, raw->list);
	EXPECT_EQ(memcmp(&seen.v, &raw->list->v, sizeof(seen.v)), 0);
	EXPECT_EQ(index_mailbox_list_get(raw->list), nullptr);
	// The empty context was stored after the previous handler ran.
	EXPECT_GT(array_count(&raw->list->module_contexts), seen.context_count);
	EXPECT_EQ(*array_idx(&raw->list->module_contexts,
			     array_count(&raw->list->module_contexts) - 1), nullptr);
}

TEST_F(IndexMailboxListTest, MailboxOpenedChainsAndInstallsNothing)
{
	struct mailbox_status status;
	struct mailbox *box = open_synced_file(write_file("msg", "Subject: s\n\nbody\n"));

	ASSERT_NE(box, nullptr);
	ASSERT_EQ(boxes_seen.size(), 1u);
	EXPECT_EQ(boxes_seen[0].box, box);
	EXPECT_EQ(memcmp(&boxes_seen[0].v, &box->v, sizeof(box->v)), 0);
	EXPECT_EQ(array_count(&box->module_contexts), boxes_seen[0].context_count);
	// Status comes from the mailbox's own operations.
	mailbox_get_status(box, (enum mailbox_status_items)(STATUS_MESSAGES | STATUS_UIDNEXT),
			   &status);
	EXPECT_EQ(status.messages, 1u);
	EXPECT_EQ(status.uidnext, 2u);
	close_box(&box);

	// A mailbox that cannot be opened reaches no handler.
	EXPECT_EQ(open_file(root + "/missing"), nullptr);
	EXPECT_EQ(boxes_seen.size(), 1u);
}

} // namespace
