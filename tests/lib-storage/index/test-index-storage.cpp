// The index mailbox base: the shared index cache, keyword validity, status, cache field
// settings, lock-wait notices, transactions, the generic copy out of a raw mailbox and the
// deletion of mailbox directories.
#include "lib.h"
#include "ioloop.h"
#include "mail-index-private.h"
#include "index-mail.h"
#include "mail-namespace.h"
#include "mail-user.h"
#include "unlink-directory.h"
#include "mailbox-list-private.h"
#include "index-fixture.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <dirent.h>
#include <tuple>

// Opens indexes straight from the index cache for mailboxes of the fixture's raw storage. Each
// alloc() takes a reference that has to be given back with index_storage_unref().
class IndexStorageTest : public RawTest {
protected:
	struct mail_index *alloc(const char *name,
				 enum mailbox_open_flags flags = (enum mailbox_open_flags)0)
	{
		return index_storage_alloc(raw, name, flags, "pelmora.index");
	}
	void mkdir_box(const char *name)
	{
		ASSERT_EQ(mkdir((root + "/" + name).c_str(), 0700), 0);
	}
	// Tags an index object by registering an extension in it. A pointer comparison would not do
	// after a release, because a new index can get the address of a freed one; the tag shows
	// whether it is the same object.
	static void mark(struct mail_index *index)
	{
		(void)mail_index_ext_register(index, "test-marker", 0, 4, 4);
	}
	static bool marked(struct mail_index *index)
	{
		uint32_t id;

		return mail_index_ext_lookup(index, "test-marker", &id);
	}
};

TEST_F(IndexStorageTest, IndexCacheSharesIndexesOfOneDirectory)
{
	mkdir_box("a");
	// Two opens of one directory give one object with two references, so it takes two unrefs to
	// leave it unused.
	struct mail_index *i1 = alloc("a"), *i2 = alloc("a");

	EXPECT_EQ(i1, i2);
	mark(i1);
	index_storage_unref(i1);
	index_storage_unref(i2);

	// unreferenced but young: reused
	ioloop_time += 9;
	// Nine seconds after the last release the cached index is still there, mark included.
	// Releasing it again starts the wait afresh.
	struct mail_index *i3 = alloc("a");
	EXPECT_TRUE(marked(i3));
	index_storage_unref(i3);

	// more than 10 seconds after the last close: a new index
	ioloop_time += 11;
	mkdir_box("b");
	// Opening another mailbox makes the cache go through its entries, which lets it drop the
	// expired index of "a" before "a" is looked up.
	index_storage_unref(alloc("b"));
	struct mail_index *i4 = alloc("a");
	EXPECT_FALSE(marked(i4));
	index_storage_unref(i4);
}

TEST_F(IndexStorageTest, IndexCacheKeepsAtMostThreeUnreferenced)
{
	const char *names[] = { "a", "b", "c", "d", "e" };
	struct mail_index *indexes[5];

	for (unsigned int i = 0; i < 5; i++) {
		mkdir_box(names[i]);
		indexes[i] = alloc(names[i]);
		mark(indexes[i]);
	}
	// All five are released without moving the clock, so age cannot explain a dropped index; only
	// the limit on unused ones can.
	for (struct mail_index *index : indexes)
		index_storage_unref(index);
	// the allocation walks the cache
	mkdir_box("f");
	struct mail_index *f = alloc("f");

	unsigned int kept = 0;
	for (unsigned int i = 0; i < 5; i++) {
		// Reopening a dropped index gives an unmarked object. The references are held until the
		// counting is over, so that checking one index does not put it back among the unused ones
		// while others are still to be checked.
		indexes[i] = alloc(names[i]);
		kept += marked(indexes[i]) ? 1 : 0;
	}
	EXPECT_EQ(kept, 3U);
	for (struct mail_index *index : indexes)
		index_storage_unref(index);
	index_storage_unref(f);
}

TEST_F(IndexStorageTest, IndexCacheDropsAReplacedDirectory)
{
	mkdir_box("a");
	struct mail_index *i1 = alloc("a");
	mark(i1);
	index_storage_unref(i1);

	// Renaming keeps the old directory alive, so the new one at the same path cannot be given its
	// inode number. The path alone must not be enough for a match.
	ASSERT_EQ(rename((root + "/a").c_str(), (root + "/a.old").c_str()), 0);
	mkdir_box("a");
	struct mail_index *i2 = alloc("a");
	// The mark was set on the index of the renamed directory, so finding it here would mean the
	// cache had handed out the wrong index.
	EXPECT_FALSE(marked(i2));
	index_storage_unref(i2);
}

TEST_F(IndexStorageTest, IndexCacheCreatesAMissingIndexDirectory)
{
	struct mail_user *user2 = mail_user_init("tester", NULL);
	struct mail_namespace *ns = mail_namespaces_init_empty(user2);
	// Neither idx nor idx/sub exists yet, so the allocation has to create the whole path down to
	// the mailbox's own directory.
	std::string location = root + ":INDEX=" + root + "/idx/sub";
	const char *error;
	struct stat st;

	ASSERT_EQ(mail_storage_create(ns, "raw", location.c_str(),
				      MAIL_STORAGE_FLAG_FULL_FS_ACCESS,
				      FILE_LOCK_METHOD_FCNTL, &error), 0) << error;
	// Uses the storage of the second user's namespace, since the fixture's raw storage has no
	// separate index location.
	struct mail_index *index = index_storage_alloc(ns->storage, "box",
						       (enum mailbox_open_flags)0,
						       "pelmora.index");
	EXPECT_STREQ(index->dir, (root + "/idx/sub/box").c_str());
	ASSERT_EQ(stat(index->dir, &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	EXPECT_EQ(st.st_mode & 0777, 0700U);
	// The index goes before the user that owns its storage.
	index_storage_unref(index);
	mail_user_deinit(&user2);
}

TEST_F(IndexStorageTest, AMissingIndexDirectoryInTheMailboxMeansMemory)
{
	// No "missing" directory was made. Without a separate index location it is not created: the
	// failed stat is logged once, the storage gets a temporary error, and the caller still
	// receives a usable index in memory.
	log_capture log;
	struct mail_index *index = alloc("missing");

	EXPECT_TRUE(MAIL_INDEX_IS_IN_MEMORY(index));
	ASSERT_EQ(log.errors.size(), 1U);
	EXPECT_EQ(log.errors[0], "stat(" + root + "/missing) failed: No such file or directory");
	EXPECT_EQ(raw->error, MAIL_ERROR_TEMP);
	index_storage_unref(index);
}

TEST_F(IndexStorageTest, InMemoryIndexesAreNeverShared)
{
	// With no index files there is no directory to match on, so equal names must still give
	// separate objects. The mailbox directory is not even created.
	struct mail_index *i1 = alloc("a", MAILBOX_OPEN_NO_INDEX_FILES);
	struct mail_index *i2 = alloc("a", MAILBOX_OPEN_NO_INDEX_FILES);

	EXPECT_NE(i1, i2);
	EXPECT_TRUE(MAIL_INDEX_IS_IN_MEMORY(i1));
	index_storage_unref(i1);
	index_storage_unref(i2);
}

TEST_F(IndexStorageTest, AnIndexMovedToMemoryIsNotShared)
{
	mkdir_box("a");
	struct mail_index *i1 = alloc("a");

	// the directory's identity stays in the cache after the move
	(void)mail_index_move_to_memory(i1);
	ASSERT_TRUE(MAIL_INDEX_IS_IN_MEMORY(i1));
	// The first index is still referenced and its directory still matches, yet the second open
	// must get an index backed by files.
	struct mail_index *i2 = alloc("a");
	EXPECT_NE(i1, i2);
	EXPECT_FALSE(MAIL_INDEX_IS_IN_MEMORY(i2));
	index_storage_unref(i1);
	index_storage_unref(i2);
}

TEST_F(IndexStorageTest, KeywordValidity)
{
	struct mailbox *box = open_text("Subject: x\n\nbody\n");
	const char *error;
	// The limit comes from the storage, so the table tests a keyword of exactly that length, which
	// passes, and one of a single byte more, which does not.
	std::string max_len(raw->keyword_max_len, 'k');
	const struct {
		std::string keyword;
		const char *error;
	} cases[] = {
		{ "$Label1", NULL },
		{ "", "Empty keywords not allowed" },
		{ "with space", "Invalid characters in keyword" },
		{ "paren(", "Invalid characters in keyword" },
		{ "brace{", "Invalid characters in keyword" },
		{ "\x7f", "Invalid characters in keyword" },
		{ "caf\xc3\xa9", "8bit characters in keyword" },
		{ "\xc3(", "8bit characters in keyword" },
		{ max_len, NULL },
		{ max_len + "k", "Keyword length too long" },
	};

	// The row "\xc3(" breaks two rules at once, and the 8-bit error is the one that must be
	// reported.
	for (const auto &c : cases) {
		bool valid = mailbox_keyword_is_valid(box, c.keyword.c_str(), &error);
		EXPECT_EQ(valid, c.error == NULL) << c.keyword;
		// The error text is looked at only after a refusal; a valid keyword need not set it.
		if (c.error != NULL && !valid) {
			EXPECT_STREQ(error, c.error) << c.keyword;
		}
	}

	// a keyword the index knows is valid whatever it holds
	unsigned int idx;
	// Adds the keyword to the index directly, past the validity check that would refuse its space.
	mail_index_keyword_lookup_or_create(((struct index_mailbox *)box)->index,
					    "odd one", &idx);
	EXPECT_TRUE(mailbox_keyword_is_valid(box, "odd one", &error));

	struct mail_keywords *kw;
	const char *const bad[] = { "good", "bad one", "fine", NULL };
	// One bad name fails the whole list, and the reason ends up as the storage's last error.
	EXPECT_EQ(mailbox_keywords_create(box, bad, &kw), -1);
	EXPECT_STREQ(mail_storage_get_last_error(raw, NULL), "Invalid characters in keyword");
	// The lenient variant drops "bad one" and keeps the other two.
	kw = mailbox_keywords_create_valid(box, bad);
	EXPECT_EQ(kw->count, 2U);
	mailbox_keywords_free(box, &kw);
	close_box(&box);
}

TEST_F(IndexStorageTest, StatusOfAFreshRawMailbox)
{
	// Set before the mailbox is opened, because the new mailbox takes its UIDVALIDITY from this
	// clock.
	ioloop_time = 1700000000;
	struct mailbox *box = open_text("Subject: x\n\nbody\n");
	struct mailbox_status status;

	mailbox_get_status(box, STATUS_MESSAGES | STATUS_RECENT | STATUS_UIDNEXT |
			   STATUS_UIDVALIDITY | STATUS_UNSEEN | STATUS_FIRST_UNSEEN_SEQ |
			   STATUS_KEYWORDS | STATUS_HIGHESTMODSEQ, &status);
	EXPECT_EQ(status.messages, 1U);
	EXPECT_EQ(status.recent, 1U);
	EXPECT_EQ(status.unseen, 1U);
	EXPECT_EQ(status.uidnext, 2U);
	EXPECT_EQ(status.uidvalidity, 1700000000U);
	EXPECT_EQ(status.first_unseen_seq, 1U);
	// A fresh mailbox reports modseq 1 and says that its modseqs are not permanent.
	EXPECT_EQ(status.highest_modseq, 1U);
	EXPECT_TRUE(status.nonpermanent_modseqs);
	ASSERT_NE(status.keywords, nullptr);
	EXPECT_EQ(array_count(status.keywords), 0U);
	// Raw mailboxes are read-only and take no new keywords, yet CONDSTORE can still be enabled on
	// them.
	EXPECT_TRUE(mailbox_is_readonly(box));
	EXPECT_FALSE(mailbox_allow_new_keywords(box));
	EXPECT_FALSE(mailbox_is_inconsistent(box));
	EXPECT_EQ(mailbox_enable(box, MAILBOX_FEATURE_CONDSTORE), 1);
	EXPECT_EQ(mailbox_get_enabled_features(box), MAILBOX_FEATURE_CONDSTORE);
	close_box(&box);
}

TEST_F(IndexStorageTest, CacheFieldDecisionsFromTheEnvironment)
{
	// Each row gives the two settings, the decisions they should lead to and the number of
	// warnings. Fields named in the first setting become TEMP and those in the second FORCED.
	// Names match in either case and may be separated by commas with spaces; an unset second
	// setting still forces the envelope, while an empty one does not.
	const struct {
		const char *fields, *never_fields;
		std::vector<std::pair<unsigned int, enum mail_cache_decision_type>> decisions;
		unsigned int warnings;
	} cases[] = {
		{ NULL, NULL, { { MAIL_CACHE_IMAP_ENVELOPE, MAIL_CACHE_DECISION_FORCED },
				{ MAIL_CACHE_FLAGS, MAIL_CACHE_DECISION_NO } }, 0 },
		{ "flags, date.received", "", { { MAIL_CACHE_FLAGS, MAIL_CACHE_DECISION_TEMP },
				{ MAIL_CACHE_RECEIVED_DATE, MAIL_CACHE_DECISION_TEMP },
				{ MAIL_CACHE_IMAP_ENVELOPE, MAIL_CACHE_DECISION_NO } }, 0 },
		{ "FLAGS,bogus", "mime.parts", { { MAIL_CACHE_FLAGS, MAIL_CACHE_DECISION_TEMP },
				{ MAIL_CACHE_MESSAGE_PARTS, MAIL_CACHE_DECISION_FORCED } }, 1 },
	};

	for (const auto &c : cases) {
		if (c.fields == NULL)
			env.unset("MAIL_CACHE_FIELDS");
		else
			env.set("MAIL_CACHE_FIELDS", c.fields);
		if (c.never_fields == NULL)
			env.unset("MAIL_NEVER_CACHE_FIELDS");
		else
			env.set("MAIL_NEVER_CACHE_FIELDS", c.never_fields);
		// Comes after the environment changes and before the mailbox opens, so that the opening
		// works from the new values.
		index_storage_cache_fields_reset();

		log_capture log;
		struct mailbox *box = open_text("Subject: x\n\n");
		struct index_mailbox *ibox = (struct index_mailbox *)box;
		for (const auto &d : c.decisions) {
			// The field table is indexed by the MAIL_CACHE_ number of the field.
			EXPECT_EQ(ibox->cache_fields[d.first].decision, d.second)
				<< c.fields << " field " << d.first;
		}
		EXPECT_EQ(log.errors.size(), c.warnings);
		if (c.warnings > 0) {
			EXPECT_EQ(log.errors[0], "mail_cache_fields: Invalid cache field "
				  "name 'bogus', ignoring ");
		}
		close_box(&box);
	}
	// Leaves no settings from the last row behind for later tests.
	index_storage_cache_fields_reset();
}

TEST_F(IndexStorageTest, MinimumMailCountAppliesToEveryMailbox)
{
	env.set("MAIL_CACHE_MIN_MAIL_COUNT", "5");
	index_storage_cache_fields_reset();
	// Two mailboxes are opened after a single reset, so the second shows that the value is not
	// used up by the first.
	struct mailbox *box1 = open_text("Subject: 1\n\n");
	struct mailbox *box2 = open_text("Subject: 2\n\n");

	EXPECT_EQ(((struct index_mailbox *)box1)->mail_cache_min_mail_count, 5U);
	EXPECT_EQ(((struct index_mailbox *)box2)->mail_cache_min_mail_count, 5U);
	close_box(&box1);
	close_box(&box2);
	env.unset("MAIL_CACHE_MIN_MAIL_COUNT");
	index_storage_cache_fields_reset();
}

// Notices in the order they were sent: true marks one sent through notify_ok, false one sent
// through notify_no. The list outlives a test, so it is cleared before use.
static std::vector<std::pair<bool, std::string>> notices;

static void notify_ok(struct mailbox *, const char *text, void *)
{
	notices.emplace_back(true, text);
}

static void notify_no(struct mailbox *, const char *text, void *)
{
	notices.emplace_back(false, text);
}

TEST_F(IndexStorageTest, LockNotices)
{
	// The order matters: the first function gets the override notices, the second the abort
	// notices.
	struct mail_storage_callbacks callbacks = { notify_ok, notify_no };
	struct mailbox *box = open_text("Subject: x\n\n");
	struct index_mailbox *ibox = (struct index_mailbox *)box;
	const char *abort_text = "Mailbox is locked, will abort in %u seconds";

	mail_storage_set_callbacks(raw, &callbacks, NULL);
	notices.clear();
	// The clock is moved by hand. The abort notice is held back at 1000, sent at 1030 and held
	// back again at 1040, where the override notice goes out. The next attempts are at 1071, 31
	// seconds after that.
	ioloop_time = 1000;
	index_storage_lock_notify_reset(ibox);

	// an abort notice waits for the interval
	index_storage_lock_notify(ibox, MAILBOX_LOCK_NOTIFY_MAILBOX_ABORT, 60);
	EXPECT_TRUE(notices.empty());
	ioloop_time += 30;
	index_storage_lock_notify(ibox, MAILBOX_LOCK_NOTIFY_MAILBOX_ABORT, 60);
	ASSERT_EQ(notices.size(), 1U);
	// The text carries the seconds passed in the call that sent it, not a count from the first
	// attempt.
	EXPECT_EQ(notices[0], std::make_pair(false, std::string(t_strdup_printf(abort_text, 60))));
	// a second one within 30 seconds is not sent
	ioloop_time += 10;
	index_storage_lock_notify(ibox, MAILBOX_LOCK_NOTIFY_MAILBOX_ABORT, 50);
	EXPECT_EQ(notices.size(), 1U);
	// another type goes out at once
	index_storage_lock_notify(ibox, MAILBOX_LOCK_NOTIFY_MAILBOX_OVERRIDE, 50);
	ASSERT_EQ(notices.size(), 2U);
	EXPECT_EQ(notices[1], std::make_pair(true, std::string(
		"Stale mailbox lock file detected, will override in 50 seconds")));
	// with 14 seconds left a repeat is not sent even after the interval
	ioloop_time += 31;
	index_storage_lock_notify(ibox, MAILBOX_LOCK_NOTIFY_MAILBOX_OVERRIDE, 14);
	EXPECT_EQ(notices.size(), 2U);
	// At the same moment 15 seconds left is enough for a repeat, which puts the limit between 14
	// and 15.
	index_storage_lock_notify(ibox, MAILBOX_LOCK_NOTIFY_MAILBOX_OVERRIDE, 15);
	EXPECT_EQ(notices.size(), 3U);
	// after a reset an override notice is sent at once
	index_storage_lock_notify_reset(ibox);
	// The clock has not moved since the last override notice, so only the reset can have let this
	// one through.
	index_storage_lock_notify(ibox, MAILBOX_LOCK_NOTIFY_MAILBOX_OVERRIDE, 20);
	EXPECT_EQ(notices.size(), 4U);
	close_box(&box);
}

TEST_F(IndexStorageTest, TransactionsCommitAndRollBack)
{
	struct mailbox *box = open_text("Subject: x\n\nbody\n");
	struct mailbox_status status;

	// The rollback runs first, while the message is still unseen. After a commit the flag would
	// stay set and a rollback could no longer be told from a commit.
	for (bool commit : { false, true }) {
		struct mailbox_transaction_context *t =
			mailbox_transaction_begin(box, MAILBOX_TRANSACTION_FLAG_EXTERNAL);
		struct index_transaction_context *it = (struct index_transaction_context *)t;

		EXPECT_EQ(it->ibox, (struct index_mailbox *)box);
		EXPECT_EQ(it->mail_ref_count, 0);
		EXPECT_EQ(mailbox_transaction_get_count(box), 1U);
		mail_index_update_flags(it->trans, 1, MODIFY_ADD, MAIL_SEEN);
		if (commit) {
			// Preset to 1 so that the zeros below must have been written by the commit; no message
			// was saved, so there are no UIDs to report.
			uint32_t uid_validity = 1, first = 1, last = 1;
			EXPECT_EQ(mailbox_transaction_commit_get_uids(&t, &uid_validity,
								      &first, &last), 0);
			EXPECT_EQ(first, 0U);
			EXPECT_EQ(last, 0U);
		} else {
			mailbox_transaction_rollback(&t);
		}
		// Commit and rollback both clear the caller's pointer.
		EXPECT_EQ(t, nullptr);
		EXPECT_EQ(mailbox_sync(box, (enum mailbox_sync_flags)0, STATUS_UNSEEN,
				       &status), 0);
		// Rolling back leaves the one message unseen, giving 1; committing the seen flag gives 0.
		EXPECT_EQ(status.unseen, commit ? 0U : 1U);
	}
	EXPECT_NE(((struct index_mailbox *)box)->commit_log_file_seq, 0U);
	close_box(&box);
}

TEST_F(IndexStorageTest, MailsCountInTheirTransaction)
{
	struct mailbox *box = open_text("Subject: x\n\nbody\n");
	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);

	// Allocating a mail raises the transaction's count and freeing it lowers it, so the count must
	// be back at 0 before the transaction ends.
	EXPECT_EQ(((struct index_transaction_context *)t)->mail_ref_count, 1);
	mail_free(&mail);
	EXPECT_EQ(((struct index_transaction_context *)t)->mail_ref_count, 0);
	mailbox_transaction_rollback(&t);
	close_box(&box);
}

TEST_F(IndexStorageTest, GenericCopyOutOfARawMailbox)
{
	const std::string text = "From: a@example.com\nSubject: copy\n\nthe body\n";
	std::string path = write_file("msg", text);
	struct utimbuf ut = { 1600000000, 1600000000 };
	// The file's modification time is what a raw mailbox reports as the received date, so it is
	// fixed before the file is opened.
	ASSERT_EQ(utime(path.c_str(), &ut), 0);

	struct mailbox *src = open_synced_file(path);
	((struct raw_mailbox *)src)->envelope_sender = "sender@example.com";
	struct mailbox_transaction_context *st =
		mailbox_transaction_begin(src, (enum mailbox_transaction_flags)0);
	// Source mail and transaction stay open until the copy is committed, since the copy reads its
	// text, date and envelope sender from them.
	struct mail *mail = mail_alloc(st, (enum mail_fetch_field)0, NULL);
	mail_set_seq(mail, 1);

	create_storage();
	// The destination belongs to a different kind of storage, so the message has to be read out
	// and saved again.
	struct mailbox *dest = open_mailbox("INBOX");
	struct mailbox_transaction_context *dt =
		mailbox_transaction_begin(dest, MAILBOX_TRANSACTION_FLAG_EXTERNAL);
	EXPECT_EQ(mailbox_copy(dt, mail, MAIL_FLAGGED, NULL, NULL), 0);
	EXPECT_EQ(mailbox_transaction_commit(&dt), 0);

	const fake_mailbox_data &data = fake_storage_mailbox(storage, "INBOX");
	ASSERT_EQ(data.messages.size(), 1U);
	EXPECT_EQ(data.messages[0].text, text);
	EXPECT_EQ(data.messages[0].received_date, 1600000000);
	EXPECT_EQ(data.messages[0].from_envelope, "sender@example.com");
	// The flags are those given to mailbox_copy().
	EXPECT_EQ(data.messages[0].flags, MAIL_FLAGGED);

	mail_free(&mail);
	mailbox_transaction_rollback(&st);
	close_box(&src);
	EXPECT_EQ(mailbox_close(&dest), 0);
}

TEST_F(IndexStorageTest, ExpungedUidsSinceAModseq)
{
	struct mailbox *box = open_text("Subject: x\n\n");
	struct index_mailbox *ibox = (struct index_mailbox *)box;
	struct mailbox_status status;

	append_uids(box, 5);
	EXPECT_EQ(mailbox_enable(box, MAILBOX_FEATURE_CONDSTORE), 1);
	ASSERT_EQ(mailbox_sync(box, (enum mailbox_sync_flags)0, STATUS_HIGHESTMODSEQ,
			       &status), 0);
	// Taken before the expunges, so that both of them count as later than this modseq.
	uint64_t modseq = status.highest_modseq;

	struct mail_index_transaction *t =
		mail_index_transaction_begin(ibox->view, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	// Sequences do not shift inside a transaction, so 4 still means the fourth message after 2 has
	// been expunged. Here sequences and UIDs are the same.
	mail_index_expunge(t, 2);
	mail_index_expunge(t, 4);
	ASSERT_EQ(mail_index_transaction_commit(&t, NULL, NULL), 0);
	// Brings the mailbox's view up to date with the committed expunges before they are asked for.
	ASSERT_EQ(mailbox_sync(box, (enum mailbox_sync_flags)0, (enum mailbox_status_items)0,
			       NULL), 0);

	const struct {
		uint32_t uid1, uid2;
		std::vector<uint32_t> expunged;
	} cases[] = {
		{ 1, 5, { 2, 4 } },
		{ 1, 3, { 2 } },
		{ 5, 5, {} },
	};
	// The answer is limited to the requested UIDs: 1 to 3 leaves out the expunged 4, and 5 alone
	// gives an empty list because it still exists.
	for (const auto &c : cases) {
		ARRAY_TYPE(seq_range) uids, expunged;

		array_create(&uids, default_pool, 4);
		array_create(&expunged, default_pool, 4);
		seq_range_array_add_range(&uids, c.uid1, c.uid2);
		EXPECT_TRUE(mailbox_get_expunged_uids(box, modseq, &uids, &expunged));
		std::vector<uint32_t> got;
		// Turns the ranges into single UIDs so that they can be compared with the table.
		for (uint32_t uid = 1; uid <= 5; uid++) {
			if (seq_range_exists(&expunged, uid))
				got.push_back(uid);
		}
		EXPECT_EQ(got, c.expunged) << c.uid1 << "-" << c.uid2;
		array_free(&uids);
		array_free(&expunged);
	}
	close_box(&box);
}

static unsigned int notify_count;

// Stopping the loop is what lets io_loop_run() return in the test below.
static void count_notify(struct mailbox *, void *)
{
	notify_count++;
	io_loop_stop(current_ioloop);
}

TEST_F(IndexStorageTest, ChangeNotificationFromAWatchedPath)
{
	struct mailbox *box = open_text("Subject: x\n\n");
	struct index_mailbox *ibox = (struct index_mailbox *)box;
	std::string path = write_file("watched", "a");

	// The interval and callback are filled in by hand and must be in place before the path is
	// watched.
	box->notify_min_interval = 1;
	box->notify_callback = count_notify;
	notify_count = 0;
	index_mailbox_check_add(ibox, path.c_str());
	ASSERT_NE(ibox->notify_files, nullptr);
	ASSERT_NE(ibox->notify_to, nullptr);
	// Written after the watch was added, so the change is new to it.
	write_file("watched", "changed");
	io_loop_run(ioloop);
	EXPECT_EQ(notify_count, 1U);
	EXPECT_NE(ibox->notify_last_sent, 0);

	index_mailbox_check_remove_all(ibox);
	// Removing the checks also forgets when the last notice was sent, so a later watch starts from
	// a clean state.
	EXPECT_EQ(ibox->notify_files, nullptr);
	EXPECT_EQ(ibox->notify_ios, nullptr);
	EXPECT_EQ(ibox->notify_to, nullptr);
	EXPECT_EQ(ibox->notify_last_sent, 0);
	close_box(&box);
}

namespace {

// Leaves an entry named "stuck" in place with an error, like an unlink that failed.
int delete_entry_stuck(struct mailbox_list *list, const char *path, const char *fname)
{
	// Other names go to the normal remover, so one directory can mix entries that fail with
	// entries that go.
	if (strcmp(fname, "stuck") != 0)
		return index_storage_unlink_entry(list, path, fname);
	mailbox_list_set_critical(list, "unlink(%s) failed: test", path);
	return -1;
}

// Removes a "tree" directory whole, as maildir removes cur/, new/ and tmp/.
int delete_entry_tree(struct mailbox_list *list, const char *path, const char *fname)
{
	// Returns 1 for a removed entry and -1 for a failure, like the remover it stands in front of.
	if (strcmp(fname, "tree") == 0)
		return unlink_directory(path, true) == 0 ? 1 : -1;
	return index_storage_unlink_entry(list, path, fname);
}

// What is left below dir, sorted, directories with a trailing '/'; "-" when dir is gone.
std::vector<std::string> left_below(const std::string &dir, const std::string &prefix = "")
{
	std::vector<std::string> names;
	DIR *d = opendir(dir.c_str());

	// A non-empty prefix means a nested call, where an unreadable directory simply adds nothing;
	// "-" is kept for the top directory.
	if (d == NULL)
		return prefix.empty() ? std::vector<std::string>{"-"} : names;
	while (struct dirent *de = readdir(d)) {
		std::string name = de->d_name;
		if (name == "." || name == "..")
			continue;
		struct stat st;
		std::string path = dir + "/" + name;
		// lstat() keeps a symbolic link to a directory from being followed and listed.
		if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
			names.push_back(prefix + name + "/");
			for (const std::string &sub : left_below(path, prefix + name + "/"))
				names.push_back(sub);
		} else {
			names.push_back(prefix + name);
		}
	}
	closedir(d);
	// Nested results arrive with their full prefix, so this last sort orders the whole list
	// whatever order readdir() used.
	std::sort(names.begin(), names.end());
	return names;
}

}  // namespace

// Emptying and removing a mailbox directory: what goes, what stays (child mailboxes, what an
// entry remover leaves) and the errors; and removing the directory of a mailbox itself.
TEST_F(IndexStorageTest, DeleteMailboxDirectories)
{
	// One mailbox directory before and after the call. ret is 1 when something was removed, 0 when
	// the directory did not exist and -1 when nothing could be removed. An entries list of just
	// "-" means the directory is not created.
	struct delete_case {
		const char *what;
		std::vector<std::string> entries;	// "x/" is a directory
		index_storage_delete_entry_t *delete_entry;
		int ret;
		std::vector<std::string> left;
		enum mail_error error;
		std::string error_text;
	};
	const std::string not_empty = "Directory Box isn't empty, can't delete it.";
	const delete_case cases[] = {
		{"files", {"a", "b"}, index_storage_unlink_entry, 1, {"-"}, MAIL_ERROR_NONE, ""},
		{"empty", {}, index_storage_unlink_entry, 1, {"-"}, MAIL_ERROR_NONE, ""},
		{"missing", {"-"}, index_storage_unlink_entry, 0, {"-"}, MAIL_ERROR_NONE, ""},
		{"child mailbox stays", {"a", "Child/", "Child/m"}, index_storage_unlink_entry, 1,
		 {"Child/", "Child/m"}, MAIL_ERROR_NONE, ""},
		{"only a child", {"Child/"}, index_storage_unlink_entry, -1, {"Child/"},
		 MAIL_ERROR_NOTPOSSIBLE, not_empty},
		{"own tree goes whole", {"tree/", "tree/m", "Child/", "a"}, delete_entry_tree, 1,
		 {"Child/"}, MAIL_ERROR_NONE, ""},
		{"a failed entry, the rest goes", {"a", "stuck", "z"}, delete_entry_stuck, 1,
		 {"stuck"}, MAIL_ERROR_TEMP, ""},
		{"only a failed entry", {"stuck"}, delete_entry_stuck, -1, {"stuck"},
		 MAIL_ERROR_NOTPOSSIBLE, not_empty},
	};
	struct mailbox_list *list = mail_storage_get_list(raw);
	const std::string dir = root + "/Box";

	for (const delete_case &c : cases) {
		SCOPED_TRACE(c.what);
		// Clears what the previous row left. It must also return 0 when the directory is already
		// gone.
		ASSERT_EQ(unlink_directory(dir.c_str(), true), 0);
		if (c.entries != std::vector<std::string>{"-"}) {
			ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
			// Entries are made in the order listed, so "Child/" has to come before "Child/m".
			for (const std::string &e : c.entries) {
				std::string path = dir + "/" + e;
				if (e.back() == '/') {
					ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
				} else {
					::write_file(path, "x");
				}
			}
		}
		// Errors stay on the list object between calls, so an old one would be taken for this
		// row's result.
		mailbox_list_clear_error(list);
		log_capture log;
		EXPECT_EQ(index_storage_delete_nonrecursive(list, dir.c_str(), "Box",
							    c.delete_entry), c.ret);
		EXPECT_EQ(left_below(dir), c.left);
		enum mail_error error;
		const char *text = mailbox_list_get_last_error(list, &error);
		// A result of 1 can still come with an error: with "a", "stuck" and "z" two entries go,
		// and the temporary error from "stuck" remains.
		EXPECT_EQ(error, c.error);
		if (!c.error_text.empty()) {
			EXPECT_EQ(text, c.error_text);
		}
	}

	// Covers the last step alone, removing the directory itself. removed_something tells the
	// function whether mail was already deleted; if so, a directory kept by its children is a
	// success, otherwise it is refused as not empty.
	struct dir_case {
		const char *what;
		bool exists, child, removed_something;
		int ret;
		enum mail_error error;
		std::string error_text;
	};
	const dir_case dir_cases[] = {
		{"empty", true, false, false, 0, MAIL_ERROR_NONE, ""},
		{"children, nothing of its own", true, true, false, -1, MAIL_ERROR_NOTPOSSIBLE,
		 not_empty},
		{"children, its mail removed", true, true, true, 0, MAIL_ERROR_NONE, ""},
		{"missing", false, false, false, -1, MAIL_ERROR_NOTFOUND,
		 "Mailbox doesn't exist: Box"},
	};
	for (const dir_case &c : dir_cases) {
		SCOPED_TRACE(c.what);
		ASSERT_EQ(unlink_directory(dir.c_str(), true), 0);
		if (c.exists) {
			ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
		}
		if (c.child) {
			ASSERT_EQ(mkdir((dir + "/Child").c_str(), 0700), 0);
		}
		mailbox_list_clear_error(list);
		EXPECT_EQ(index_storage_delete_mailbox_dir(list, dir.c_str(), "Box",
							   c.removed_something), c.ret);
		enum mail_error error;
		const char *text = mailbox_list_get_last_error(list, &error);
		EXPECT_EQ(error, c.error);
		if (!c.error_text.empty()) {
			EXPECT_EQ(text, c.error_text);
		}
		struct stat st;
		// The directory may survive only where a child holds it, whatever the call returned.
		EXPECT_EQ(stat(dir.c_str(), &st) == 0, c.child);
	}
}
