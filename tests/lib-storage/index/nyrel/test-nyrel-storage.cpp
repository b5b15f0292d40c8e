// The nyrel storage: creation errors, opening and creating mailboxes, names that would take
// a message file's name, listing and deleting.
#include "lib.h"
#include "istream.h"
#include "mail-namespace.h"
#include "nyrel-fixture.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

using NyrelStorageTest = NyrelTest;

// The steps build on each other: the NO_AUTOCREATE call needs the path to be missing, and the last
// call creates that same path. Moved after it, the "doesn't exist" error could no longer come up.
TEST_F(NyrelStorageTest, CreationErrors)
{
	const char *error = NULL;
	const std::string missing = root + "/missing/deeper";

	EXPECT_EQ(create_user_storage("nyrel:", &error, (enum mail_storage_flags)0), nullptr);
	EXPECT_STREQ(error, "nyrel: Root mail directory not given");
	EXPECT_EQ(create_user_storage("nyrel:" + missing, &error, MAIL_STORAGE_FLAG_NO_AUTOCREATE),
		  nullptr);
	EXPECT_EQ(std::string(error), "nyrel: Root mail directory doesn't exist: " + missing);
	// A regular file used as a parent directory makes mkdir fail with ENOTDIR, which holds even
	// when the tests run as root, unlike a permission error.
	write_file(root + "/file", "");
	EXPECT_EQ(create_user_storage("nyrel:" + root + "/file/x", &error,
				      (enum mail_storage_flags)0), nullptr);
	EXPECT_EQ(std::string(error), "nyrel: mkdir(" + root + "/file/x) failed: Not a directory");

	// without the flag the root and its parents are made
	ASSERT_NE(create_user_storage("nyrel:" + missing, &error, (enum mail_storage_flags)0),
		  nullptr) << error;
	struct stat st;
	ASSERT_EQ(stat(missing.c_str(), &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(NyrelStorageTest, OpeningAndCreatingMailboxes)
{
	struct stat st;

	// a missing INBOX is made, any other missing mailbox is not found
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	EXPECT_EQ(stat(box_dir().c_str(), &st), 0);
	EXPECT_EQ(mailbox_close(&box), 0);
	EXPECT_EQ(mailbox_open(mstorage, "Reports", NULL, (enum mailbox_open_flags)0), nullptr);
	enum mail_error err;
	EXPECT_STREQ(mail_storage_get_last_error(mstorage, &err), "Mailbox doesn't exist: Reports");
	EXPECT_EQ(err, MAIL_ERROR_NOTFOUND);
	// stat still fails here, so the refused open left no directory behind.
	EXPECT_NE(stat(box_dir("Reports").c_str(), &st), 0);

	struct istream *input = i_stream_create_from_data("x", 1);
	{
		// The capture lives only for this block, so the size check counts errors logged by this
		// one open.
		log_capture log;
		EXPECT_EQ(mailbox_open(mstorage, "INBOX", input, (enum mailbox_open_flags)0),
			  nullptr);
		ASSERT_EQ(log.errors.size(), 1U);
		EXPECT_NE(log.errors[0].find("nyrel doesn't support streamed mailboxes"),
			  std::string::npos);
	}
	// The open returned no mailbox, so the test drops its own reference to the stream.
	i_stream_unref(&input);

	// Reports itself is still missing, as the failed open above showed, so this also proves that
	// missing parents are made on the way.
	ASSERT_EQ(mail_storage_mailbox_create(mstorage, "Reports/2026", false), 0);
	EXPECT_EQ(stat(box_dir("Reports/2026").c_str(), &st), 0);
	EXPECT_EQ(mail_storage_mailbox_create(mstorage, "Reports/2026", false), -1);
	EXPECT_STREQ(mail_storage_get_last_error(mstorage, &err), "Mailbox already exists");
	EXPECT_EQ(err, MAIL_ERROR_NOTPOSSIBLE);
	box = open_box("Reports/2026");
	ASSERT_NE(box, nullptr);
	EXPECT_EQ(save(box, "Subject: r\n\nr\n"), 1U);
	EXPECT_EQ(mailbox_close(&box), 0);
}

// A child directory named like a message file would take that UID's name for good.
TEST_F(NyrelStorageTest, NamesOfMessageFilesCannotBeCreated)
{
	// A name is refused when one of its components is a number followed by a single final dot;
	// a/7./b fails on its middle component. INBOX/7.. and INBOX/7.x don't have that form.
	// 99999999999 is above 4294967295, the largest 32-bit UID, so no message file can need that
	// name.
	const struct {
		const char *name;
		bool ok;
	} cases[] = {
		{"INBOX/7.", false}, {"INBOX/0.", false}, {"Reports/123.", false},
		{"7.", false}, {"a/7./b", false},
		{"INBOX/7", true}, {"INBOX/7.x", true}, {"INBOX/.7", true}, {"INBOX/7..", true},
		{"INBOX/99999999999.", true},
	};
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	EXPECT_EQ(mailbox_close(&box), 0);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		enum mail_error err;
		EXPECT_EQ(mail_storage_mailbox_create(mstorage, c.name, false), c.ok ? 0 : -1);
		struct stat st;
		// Checks both directions: an accepted name must appear below root, and a refused one must
		// not have been made before the error was noticed.
		EXPECT_EQ(stat((root + "/" + c.name).c_str(), &st) == 0, c.ok);
		if (!c.ok) {
			EXPECT_STREQ(mail_storage_get_last_error(mstorage, &err),
				     "Invalid mailbox name");
			EXPECT_EQ(err, MAIL_ERROR_PARAMS);
		}
	}
	// the INBOX takes its UID 7 as ever
	box = open_box();
	ASSERT_NE(box, nullptr);
	// The seventh save needs the file name that creation refused above, with the accepted
	// directories INBOX/7 and INBOX/7.x already lying beside it.
	for (uint32_t uid = 1; uid <= 7; uid++)
		EXPECT_EQ(save(box, "Subject: s\n\ns\n"), uid);
	EXPECT_EQ(mailbox_close(&box), 0);
}

TEST_F(NyrelStorageTest, ListingShowsMailboxesNotMessages)
{
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	EXPECT_EQ(save(box, "Subject: s\n\ns\n"), 1U);
	EXPECT_EQ(mailbox_close(&box), 0);
	ASSERT_EQ(mail_storage_mailbox_create(mstorage, "Reports", false), 0);
	ASSERT_EQ(mail_storage_mailbox_create(mstorage, "Reports/Old", false), 0);

	// Names are copied into std::string keys, so the map doesn't depend on how long the iterator
	// keeps an info alive.
	std::map<std::string, enum mailbox_info_flags> listed;
	struct mailbox_list_iterate_context *iter =
		mailbox_list_iter_init(mstorage->list, "*", (enum mailbox_list_iter_flags)0);
	while (const struct mailbox_info *info = mailbox_list_iter_next(iter))
		listed[info->name] = info->flags;
	EXPECT_EQ(mailbox_list_iter_deinit(&iter), 0);
	// Masking with both flags ignores whatever else the listing sets, while the comparison still
	// demands that exactly the expected one of the two is present.
	const enum mailbox_info_flags kids = MAILBOX_CHILDREN | MAILBOX_NOCHILDREN;
	// The size has to be checked before the lookups below, because operator[] inserts a name that
	// is missing.
	ASSERT_EQ(listed.size(), 3U);
	EXPECT_EQ(listed["INBOX"] & kids, MAILBOX_NOCHILDREN);
	EXPECT_EQ(listed["Reports"] & kids, MAILBOX_CHILDREN);
	EXPECT_EQ(listed["Reports/Old"] & kids, MAILBOX_NOCHILDREN);
	EXPECT_EQ(listed.count("INBOX/1."), 0U);
}

TEST_F(NyrelStorageTest, DeletingRemovesMessagesAndKeepsChildren)
{
	ASSERT_EQ(mail_storage_mailbox_create(mstorage, "Reports", false), 0);
	ASSERT_EQ(mail_storage_mailbox_create(mstorage, "Reports/Old", false), 0);
	struct mailbox *box = open_box("Reports");
	ASSERT_NE(box, nullptr);
	EXPECT_EQ(save(box, "Subject: s\n\ns\n"), 1U);
	EXPECT_EQ(mailbox_close(&box), 0);

	struct stat st;
	EXPECT_EQ(mailbox_list_delete_mailbox(mstorage->list, "Reports"), 0);
	// The child's directory lies inside that of Reports, so deleting can't simply remove the whole
	// tree.
	EXPECT_EQ(stat(box_dir("Reports/Old").c_str(), &st), 0);
	EXPECT_TRUE(message_files("Reports").empty());
	EXPECT_EQ(mailbox_list_delete_mailbox(mstorage->list, "Reports/Old"), 0);
	EXPECT_NE(stat(box_dir("Reports/Old").c_str(), &st), 0);
	EXPECT_EQ(mailbox_list_delete_mailbox(mstorage->list, "Nothing"), -1);
	enum mail_error err;
	// List operations leave their error on the list, so it is read from there and not from the
	// storage.
	EXPECT_STREQ(mailbox_list_get_last_error(mstorage->list, &err),
		     "Mailbox doesn't exist: Nothing");
	EXPECT_EQ(err, MAIL_ERROR_NOTFOUND);
}

} // namespace
