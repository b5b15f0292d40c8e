// Test helpers of the skiv driver.
#include "lib.h"
#include "istream.h"
#include "skiv-fixture.h"

#include <algorithm>
#include <dirent.h>

void SkivStorageTest::SetUp()
{
	// Cleared before the base SetUp runs, so that nothing it sets up can pick up values inherited
	// from the environment.
	for (const char *name : { "SKIV_ROTATE_SIZE", "SKIV_ROTATE_MIN_SIZE", "SKIV_ROTATE_DAYS",
				  "SKIV_MAX_OPEN_FILES" })
		env.unset(name);
	DriverStorageTest::SetUp();
}

void SkivMailboxTest::SetUp()
{
	SkivStorageTest::SetUp();
	box = open_box();
	// A fatal failure here leaves mbox NULL. The framework then skips the test body but still
	// calls TearDown, which is why that checks box.
	ASSERT_NE(box, nullptr);
	sync_box(box);
	mbox = skiv(box);
}

void SkivMailboxTest::TearDown()
{
	if (box != NULL)
		mailbox_close(&box);
	SkivStorageTest::TearDown();
}

std::vector<std::string> SkivStorageTest::list_dir(const std::string &dir)
{
	std::vector<std::string> names;
	DIR *d = opendir(dir.c_str());

	if (d == nullptr)
		return names;
	while (struct dirent *de = readdir(d)) {
		if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0)
			names.push_back(de->d_name);
	}
	closedir(d);
	// readdir() returns names in no fixed order; sorting lets tests compare against exact lists.
	std::sort(names.begin(), names.end());
	return names;
}

std::vector<std::string> SkivStorageTest::message_files(const std::string &dir)
{
	std::vector<std::string> names;

	for (const std::string &name : list_dir(dir)) {
		// compare() clamps to the length of the name, so one shorter than the prefix, such as "u",
		// just doesn't match.
		if (name.compare(0, 2, "u.") == 0 || name.compare(0, 2, "m.") == 0 ||
		    name.compare(0, 5, "temp.") == 0)
			names.push_back(name);
	}
	return names;
}

std::vector<uint32_t> SkivStorageTest::save_many(struct mailbox *box,
						  const std::vector<std::string> &texts,
						  enum mail_flags flags)
{
	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, MAILBOX_TRANSACTION_FLAG_EXTERNAL);
	uint32_t uid_validity = 0, first_uid = 0, last_uid = 0;
	std::vector<uint32_t> uids;

	for (const std::string &text : texts) {
		struct mail_save_context *ctx = mailbox_save_alloc(t);
		struct istream *input = i_stream_create_from_data(text.data(), text.size());
		int ret;

		mailbox_save_set_flags(ctx, flags, NULL);
		ret = mailbox_save_begin(&ctx, input);
		// A failed begin skips the loop. Otherwise it alternates saving what is buffered with
		// reading more, until a save step fails or the stream has no more to give.
		while (ret == 0 && (ret = mailbox_save_continue(ctx)) == 0 &&
		       i_stream_read(input) > 0) ;
		if (ret == 0)
			ret = mailbox_save_finish(&ctx);
		else if (ctx != NULL)
			mailbox_save_cancel(&ctx);
		i_stream_unref(&input);
		// One failed message rolls back the whole transaction. uids is filled only after the
		// commit, so the caller gets an empty list.
		if (ret < 0) {
			ADD_FAILURE() << mail_storage_get_last_error(box->storage, NULL);
			mailbox_transaction_rollback(&t);
			return uids;
		}
	}
	if (mailbox_transaction_commit_get_uids(&t, &uid_validity, &first_uid, &last_uid) < 0) {
		ADD_FAILURE() << mail_storage_get_last_error(box->storage, NULL);
		return uids;
	}
	// The commit reports a range: first 3 and last 5 give 3, 4, 5. The test for 0 keeps the
	// invalid UID 0 out when none was assigned.
	for (uint32_t uid = first_uid; uid <= last_uid && first_uid != 0; uid++)
		uids.push_back(uid);
	return uids;
}

void SkivStorageTest::change_flags(struct mailbox *box, uint32_t uid, enum modify_type modify,
				   enum mail_flags flags, const std::vector<const char *> &keywords)
{
	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);

	ASSERT_TRUE(mail_set_uid(mail, uid)) << uid;
	// With keywords given, the flags argument is ignored.
	if (keywords.empty()) {
		mail_update_flags(mail, modify, flags);
	} else {
		struct mail_keywords *kw;
		// Copied because the keyword list must end in NULL and the caller's vector is const.
		std::vector<const char *> names = keywords;
		names.push_back(NULL);
		ASSERT_EQ(mailbox_keywords_create(box, names.data(), &kw), 0);
		mail_update_keywords(mail, modify, kw);
		mailbox_keywords_free(box, &kw);
	}
	mail_free(&mail);
	ASSERT_EQ(mailbox_transaction_commit(&t), 0);
	sync_box(box);
}

void SkivStorageTest::expunge(struct mailbox *box, uint32_t uid)
{
	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);

	ASSERT_TRUE(mail_set_uid(mail, uid)) << uid;
	mail_expunge(mail);
	mail_free(&mail);
	ASSERT_EQ(mailbox_transaction_commit(&t), 0);
	sync_box(box);
}

uint8_t SkivStorageTest::index_flags(struct mailbox *box, uint32_t uid)
{
	struct index_mailbox *ibox = &skiv(box)->ibox;
	struct mail_index_view *view;
	uint32_t seq;
	uint8_t flags = 0;

	// Reads through a new view opened after the refresh, not the box's own, so it doesn't depend
	// on what box has synchronised.
	EXPECT_EQ(mail_index_refresh(ibox->index), 0);
	view = mail_index_view_open(ibox->index);
	// Sequences are valid only within their view. An unknown uid fails the test and returns 0, the
	// same value as no flags.
	if (mail_index_lookup_seq(view, uid, &seq))
		flags = mail_index_lookup(view, seq)->flags;
	else
		ADD_FAILURE() << "no uid " << uid;
	mail_index_view_close(&view);
	return flags;
}

void SkivStorageTest::remove_index_files()
{
	// Drops unreferenced cached indexes first, so a later open doesn't reuse one whose files are
	// gone.
	index_storage_destroy_unrefed();
	for (const std::string &name : list_dir(mail_dir())) {
		// Matches by prefix, so files with a suffix after it go too, while "skiv.index" and the
		// message files stay.
		if (name.compare(0, 13, "pelmora.index") == 0) {
			ASSERT_EQ(unlink((mail_dir() + "/" + name).c_str()), 0);
		}
	}
}
