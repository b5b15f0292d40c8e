// Tests of saved search results: registration on the mailbox, adding and removing UIDs
// with and without change queues, the never-set, argument analysis, the end of the
// initial search and the contract checks.
#include "lib.h"
#include "mail-search-build.h"
#include "mailbox-search-result.h"
#include "search-fixture.h"
#include "storage-fixture.h"

#include <gtest/gtest.h>

namespace {

// The fixture opens an INBOX holding three messages and keeps the parsed search arguments, while
// the tests allocate results on that mailbox and feed them UIDs by hand. UID sets are compared as
// text, such as "5-6,9". The flags given at allocation decide whether a result queues changes or
// keeps the search arguments. Each test frees its own results, then teardown drops the arguments
// and closes the mailbox before the base fixture goes.
class SearchResultTest : public StorageTest {
protected:
	void SetUp() override
	{
		StorageTest::SetUp();
		create_storage();
		fake_mailbox_data &data = fake_storage_mailbox(storage, "INBOX");
		for (unsigned int i = 0; i < 3; i++)
			fake_mailbox_add(data, (enum mail_flags)0);
		box = open_mailbox("INBOX");
	}
	void TearDown() override
	{
		if (args != NULL)
			mail_search_args_unref(&args);
		mailbox_close(&box);
		StorageTest::TearDown();
	}

	// The fixture owns the returned arguments, so callers must not unreference them. A second call
	// first drops the fixture's reference to the earlier ones, which lets a test call this in a
	// loop.
	struct mail_search_args *build(const char *line)
	{
		imap_line parsed(line);
		const char *error;

		if (args != NULL)
			mail_search_args_unref(&args);
		EXPECT_EQ(mail_search_build_from_imap_args(parsed.args, NULL, &args, &error), 0);
		return args;
	}

	static std::string uids(const ARRAY_TYPE(seq_range) *arr)
	{
		return seq_ranges_dump(arr);
	}

	struct mailbox *box = NULL;
	struct mail_search_args *args = NULL;
};

TEST_F(SearchResultTest, AddRemoveWithoutQueues)
{
	struct mail_search_result *result =
		mailbox_search_result_alloc(box, build("SEEN"), (enum mailbox_search_result_flags)0);

	EXPECT_EQ(result->box, box);
	// Without the update flag the result neither keeps nor analyses the arguments: SEEN leaves
	// args_have_flags false, and the refcount stays at 1.
	EXPECT_EQ(result->search_args, nullptr);
	EXPECT_FALSE(result->args_have_flags);
	EXPECT_EQ(array_count(&box->search_results), 1u);
	EXPECT_EQ(args->refcount, 1);

	mailbox_search_result_add(result, 5);
	// Adding a UID twice is harmless: 5, 5, 6, 9 gives "5-6,9". Below, removing 6 shortens the
	// range, and removing the absent 7 changes nothing.
	mailbox_search_result_add(result, 5);
	mailbox_search_result_add(result, 6);
	mailbox_search_result_add(result, 9);
	EXPECT_EQ(uids(mailbox_search_result_get(result)), "5-6,9");
	mailbox_search_result_remove(result, 6);
	mailbox_search_result_remove(result, 7);
	EXPECT_EQ(uids(&result->uids), "5,9");
	// "(none)" stands for an array that was never created, while an array that exists but is empty
	// dumps as "".
	EXPECT_EQ(uids(&result->added_uids), "(none)");
	EXPECT_EQ(uids(&result->removed_uids), "(none)");

	mailbox_search_result_never(result, 3);
	mailbox_search_result_never(result, 4);
	EXPECT_EQ(uids(&result->never_uids), "3-4");

	mailbox_search_result_free(&result);
	EXPECT_EQ(result, nullptr);
	EXPECT_EQ(array_count(&box->search_results), 0u);
}

TEST_F(SearchResultTest, Queues)
{
	struct mail_search_result *result =
		mailbox_search_result_alloc(box, build("ALL"), MAILBOX_SEARCH_RESULT_FLAG_QUEUE_SYNC);
	ARRAY_TYPE(seq_range) removed, added;

	// the initial search fills the result without queueing
	mailbox_search_result_add(result, 1);
	// Queueing starts here. UID 1 was added before this call, so it is in the result but not in
	// added_uids.
	mailbox_search_result_initial_done(result);
	EXPECT_EQ(uids(&result->added_uids), "");

	mailbox_search_result_add(result, 5);
	// The repeated add must not be queued again.
	mailbox_search_result_add(result, 5);
	EXPECT_EQ(uids(&result->uids), "1,5");
	EXPECT_EQ(uids(&result->added_uids), "5");

	// added, then removed: only the removal is queued
	mailbox_search_result_add(result, 7);
	mailbox_search_result_remove(result, 7);
	EXPECT_EQ(uids(&result->uids), "1,5");
	EXPECT_EQ(uids(&result->added_uids), "5");
	EXPECT_EQ(uids(&result->removed_uids), "7");

	// removed, then added again: only the addition
	mailbox_search_result_remove(result, 1);
	// Removing 1 made the removed queue "1,7". Adding it back takes it out of there and puts it in
	// the added queue, turning "5" into "1,5", so a UID is never in both.
	mailbox_search_result_add(result, 1);
	EXPECT_EQ(uids(&result->added_uids), "1,5");
	EXPECT_EQ(uids(&result->removed_uids), "7");

	// a UID that is not in the result changes neither queue
	mailbox_search_result_remove(result, 100);
	EXPECT_EQ(uids(&result->removed_uids), "7");

	array_create(&removed, pool_datastack_create(), 4);
	array_create(&added, pool_datastack_create(), 4);
	// Stale content in the output array: sync has to clear it, or the removed set would come back
	// as 0-99 instead of 7.
	seq_range_array_add(&removed, 0, 99);
	mailbox_search_result_sync(result, &removed, &added);
	EXPECT_EQ(uids(&removed), "7");
	EXPECT_EQ(uids(&added), "1,5");
	EXPECT_EQ(uids(&result->removed_uids), "");
	EXPECT_EQ(uids(&result->added_uids), "");
	// The first sync emptied the queues, so a second one reports nothing and also wipes the
	// previous output.
	mailbox_search_result_sync(result, &removed, &added);
	EXPECT_EQ(uids(&removed), "");
	EXPECT_EQ(uids(&added), "");
	mailbox_search_result_free(&result);
}

// line is an IMAP search string, and the three booleans are the args_have_ values expected after
// analysing it.
struct analyze_case {
	const char *line;
	bool flags, keywords, modseq;
};

TEST_F(SearchResultTest, AnalyzeArgs)
{
	// The analysis descends into OR, NOT and parentheses, so the nested KEYWORD and MODSEQ are
	// both found. It does not count the SEEN inside INTHREAD.
	static const analyze_case cases[] = {
		{ "ALL", false, false, false },
		{ "SEEN", true, false, false },
		{ "OR KEYWORD x (MODSEQ 5)", false, true, true },
		{ "NOT (DRAFT)", true, false, false },
		{ "INTHREAD REFERENCES SEEN", false, false, false },
	};

	for (const auto &c : cases) {
		struct mail_search_result *result =
			mailbox_search_result_alloc(box, build(c.line), MAILBOX_SEARCH_RESULT_FLAG_UPDATE);
		EXPECT_EQ(result->search_args, args);
		// The update flag makes the result hold its own reference beside the fixture's. Freeing
		// the result must give it back, or the next build would not release the old arguments.
		EXPECT_EQ(args->refcount, 2);
		EXPECT_EQ(result->args_have_flags, c.flags) << c.line;
		EXPECT_EQ(result->args_have_keywords, c.keywords) << c.line;
		EXPECT_EQ(result->args_have_modseq, c.modseq) << c.line;
		mailbox_search_result_free(&result);
		EXPECT_EQ(args->refcount, 1);
	}
}

TEST_F(SearchResultTest, InitialDoneTurnsSequencesIntoUids)
{
	// With the first message gone, sequences 1 and 2 are UIDs 2 and 3. If they were equal, the
	// conversion could not be seen.
	fake_storage_mailbox(storage, "INBOX").messages.erase(
		fake_storage_mailbox(storage, "INBOX").messages.begin());
	struct mail_search_result *result =
		mailbox_search_result_alloc(box, build("2 OR 1 SEEN"), MAILBOX_SEARCH_RESULT_FLAG_UPDATE);

	// The arguments must be initialised against the mailbox first, and are deinitialised only
	// after the dump.
	mail_search_args_init(args, box, false, NULL);
	mailbox_search_result_initial_done(result);
	// The top-level 2 became UID 3 and the 1 inside OR became UID 2, so nested arguments are
	// converted too. SEEN is left as a flag test.
	EXPECT_EQ(search_args_dump(args->args), "UIDSET(:3) OR(UIDSET(:2) FLAGS(8))");
	EXPECT_FALSE(array_is_created(&result->added_uids));
	mail_search_args_deinit(args);
	mailbox_search_result_free(&result);
}

TEST_F(SearchResultTest, ContextResultsAndRemoval)
{
	struct mailbox_transaction_context *t = mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	struct mail_search_context *ctx = mailbox_search_init(t, build("ALL"), NULL);
	// Two results saved from one search, with and without queues, to show that each follows its
	// own flags.
	struct mail_search_result *r1 = mailbox_search_result_save(ctx, MAILBOX_SEARCH_RESULT_FLAG_QUEUE_SYNC);
	struct mail_search_result *r2 = mailbox_search_result_save(ctx, (enum mailbox_search_result_flags)0);
	struct mail_search_result *update =
		mailbox_search_result_alloc(box, args, (enum mailbox_search_result_flags)0);

	// The update result receives only the never-matching UIDs from the context: it gets 3 below,
	// but not the matching 2.
	ctx->update_result = update;
	mailbox_search_results_add(ctx, 2);
	mailbox_search_results_never(ctx, 3);
	EXPECT_EQ(uids(&r1->uids), "2");
	EXPECT_EQ(uids(&r2->uids), "2");
	EXPECT_EQ(uids(&r1->never_uids), "3");
	EXPECT_EQ(uids(&update->never_uids), "3");
	EXPECT_EQ(uids(&update->uids), "");
	// Ending the search also finishes the initial phase of the saved results, which creates the
	// queues for r1 only. Both results stay usable after the context is gone.
	EXPECT_EQ(mailbox_search_deinit(&ctx), 0);
	EXPECT_TRUE(array_is_created(&r1->added_uids));
	EXPECT_FALSE(array_is_created(&r2->added_uids));
	mailbox_transaction_rollback(&t);

	// Matches were not passed to this result, so it gets UID 2 by hand. The removal then goes
	// through the mailbox, not the context, and must reach all three results.
	mailbox_search_result_add(update, 2);
	mailbox_search_results_remove(box, 2);
	EXPECT_EQ(uids(&r1->uids), "");
	EXPECT_EQ(uids(&r1->removed_uids), "2");
	EXPECT_EQ(uids(&r2->uids), "");
	EXPECT_EQ(uids(&update->uids), "");

	// Freed in a different order than created, since each result must unregister itself wherever
	// it stands in the list.
	mailbox_search_result_free(&r2);
	mailbox_search_result_free(&r1);
	mailbox_search_result_free(&update);
	EXPECT_EQ(array_count(&box->search_results), 0u);
}

TEST_F(SearchResultTest, ContractViolations)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct mail_search_result *result =
		mailbox_search_result_alloc(box, build("ALL"), (enum mailbox_search_result_flags)0);
	ARRAY_TYPE(seq_range) removed, added;

	// Zero is not a valid UID. Death tests run in a child process, so the parent's result is
	// untouched and can be used again below.
	EXPECT_DEATH(mailbox_search_result_add(result, 0), "assertion failed");
	array_create(&removed, pool_datastack_create(), 1);
	array_create(&added, pool_datastack_create(), 1);
	// This result was allocated without the queue flag, so there is nothing to sync from and the
	// call asserts.
	EXPECT_DEATH(mailbox_search_result_sync(result, &removed, &added), "assertion failed");

	// Emptying the registration list makes the free in the child fail its lookup.
	array_clear(&box->search_results);
	EXPECT_DEATH({
		struct mail_search_result *copy = result;
		mailbox_search_result_free(&copy);
	}, "not registered");
	// Registered again by hand, because the real free below would otherwise hit the same check.
	array_append(&box->search_results, &result, 1);
	mailbox_search_result_free(&result);
}

}
