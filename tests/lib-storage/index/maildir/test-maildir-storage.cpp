// The maildir storage and its mailboxes: creation from the location, opening and creating
// mailboxes with their directories, names that are never mailboxes, tmp/ cleanup, deleting
// and renaming, and the errors of each.
#include "lib.h"
#include "ioloop.h"
#include "mail-namespace.h"
#include "mail-user.h"
#include "mailbox-list.h"
#include "maildir-storage-fixture.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

// Runs the storage, its mailbox list and single mailboxes against a real directory tree under
// root, and checks both the return values and what is left on disk. The cases work mostly through
// the fixture's mstorage; two also make a second storage with the fs layout, to compare with the
// default one. After a failed call the error text is read from the object the call was made on,
// the storage or its list. The process-wide clock and umask are changed for some checks and put
// back afterwards.
class MaildirStorageCase : public MaildirStorageTest {
protected:
	// A missing path and a path that is not a directory both give false, and stat() follows
	// symbolic links.
	bool is_dir(const std::string &path)
	{
		struct stat st;
		return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
	}
	// Returning a std::string makes the comparisons in the cases go by content, not by pointer.
	std::string last_error(struct mail_storage *storage)
	{
		return mail_storage_get_last_error(storage, NULL);
	}
};

TEST_F(MaildirStorageCase, CreationFromTheLocation)
{
	const char *error;

	EXPECT_STREQ(mstorage->name, "maildir");
	EXPECT_EQ(mailbox_list_get_driver_name(mstorage->list), std::string("maildir++"));
	EXPECT_EQ(mailbox_list_get_hierarchy_sep(mstorage->list), '.');

	// an explicit layout and a missing root with NO_AUTOCREATE
	struct mail_storage *fs = create_maildir("maildir:" + root + ":LAYOUT=fs", &error);
	ASSERT_NE(fs, nullptr) << error;
	EXPECT_EQ(mailbox_list_get_driver_name(fs->list), std::string("fs"));
	EXPECT_EQ(create_maildir("maildir:" + root + "/missing", &error,
				 MAIL_STORAGE_FLAG_NO_AUTOCREATE), nullptr);
	EXPECT_EQ(std::string(error), "maildir: Root mail directory doesn't exist: " +
		  root + "/missing");

	// no data with the driver named apart: the home's Maildir (or "/" in a chroot)
	ASSERT_EQ(mkdir((root + "/Maildir").c_str(), 0700), 0);
	struct mail_user *u = mail_user_init("tester", root.c_str());
	users.push_back(u);
	struct mail_namespace *ns = mail_namespaces_init_empty(u);
	ASSERT_EQ(mail_storage_create(ns, "maildir", "", (enum mail_storage_flags)0,
				      FILE_LOCK_METHOD_FCNTL, &error), 0) << error;
	// The expected path depends on the machine: only where /cur can be read, written and searched
	// is it "/". Otherwise it is the Maildir directory made above, since the user's home is root.
	std::string expected_root = access("/cur", R_OK | W_OK | X_OK) == 0 ? "/" :
		root + "/Maildir";
	EXPECT_EQ(std::string(mailbox_list_get_path(ns->storage->list, NULL,
						    MAILBOX_LIST_PATH_TYPE_MAILBOX)),
		  expected_root);
	// "maildir:" names the driver in the location: nothing is guessed
	EXPECT_EQ(create_maildir("maildir:", &error, MAIL_STORAGE_FLAG_NO_AUTODETECTION), nullptr);
	EXPECT_STREQ(error, "maildir: Root mail directory not given");
}

TEST_F(MaildirStorageCase, AutodetectionNeedsCur)
{
	const char *error;

	ASSERT_EQ(mkdir((root + "/detected").c_str(), 0700), 0);
	// The location has no "maildir:" prefix, so the format must be recognised from the directory's
	// contents. The same path fails while empty and succeeds once cur/ exists, even though new/
	// and tmp/ are still missing.
	EXPECT_EQ(create_maildir(root + "/detected", &error), nullptr);
	ASSERT_EQ(mkdir((root + "/detected/cur").c_str(), 0700), 0);
	struct mail_storage *s = create_maildir(root + "/detected", &error);
	ASSERT_NE(s, nullptr) << error;
	EXPECT_STREQ(s->name, "maildir");
}

TEST_F(MaildirStorageCase, OpeningAndCreatingMailboxes)
{
	// INBOX is the root and always exists
	struct mailbox *box = open_box("INBOX");
	ASSERT_NE(box, nullptr);
	for (const char *sub : { "cur", "new", "tmp" })
		EXPECT_TRUE(is_dir(root + "/" + sub)) << sub;
	EXPECT_EQ(mailbox_close(&box), 0);

	EXPECT_EQ(mailbox_open(mstorage, "Missing", NULL, (enum mailbox_open_flags)0), nullptr);
	enum mail_error err;
	// This call also fills in err, so it has to come before the check of the code below.
	EXPECT_EQ(std::string(mail_storage_get_last_error(mstorage, &err)),
		  "Mailbox doesn't exist: Missing");
	EXPECT_EQ(err, MAIL_ERROR_NOTFOUND);

	ASSERT_EQ(mail_storage_mailbox_create(mstorage, "Work", false), 0);
	for (const char *sub : { "cur", "new", "tmp" })
		EXPECT_TRUE(is_dir(root + "/.Work/" + sub)) << sub;
	EXPECT_EQ(access((root + "/.Work/" MAILDIR_SUBFOLDER_FILENAME).c_str(), F_OK), 0);
	EXPECT_EQ(mail_storage_mailbox_create(mstorage, "Work", false), -1);
	EXPECT_EQ(last_error(mstorage), "Mailbox already exists");

	// a directory without tmp/ gets its missing subdirectories at opening
	ASSERT_EQ(mkdir((root + "/.Half").c_str(), 0700), 0);
	ASSERT_EQ(mkdir((root + "/.Half/cur").c_str(), 0700), 0);
	box = open_box("Half");
	ASSERT_NE(box, nullptr);
	EXPECT_TRUE(is_dir(root + "/.Half/new"));
	EXPECT_TRUE(is_dir(root + "/.Half/tmp"));
	EXPECT_EQ(mailbox_close(&box), 0);

}

TEST_F(MaildirStorageCase, OldTmpFilesAreCleanedWhenTmpWasNotScannedLately)
{
	ASSERT_EQ(mail_storage_mailbox_create(mstorage, "Clean", false), 0);
	const std::string tmp = root + "/.Clean/tmp";
	const struct {
		bool scanned_recently;
		bool stale_kept;
	} cases[] = { { false, false }, { true, true } };

	for (const auto &c : cases) {
		write_file(tmp + "/stale", "x");
		// change times cannot be set: the file ages are judged against a clock
		// moved forward instead
		time_t now = time(NULL);
		// The stale file's change time is about now, which makes it about 40 hours old by this
		// clock.
		ioloop_time = now + 40 * 3600;
		struct utimbuf ut;
		// The access time of tmp/ stands for its last scan. Nine hours before the moved clock the
		// scan is due and the file goes; one hour before it, the scan is skipped and the file
		// stays.
		ut.actime = c.scanned_recently ? ioloop_time - 3600 : ioloop_time - 9 * 3600;
		// The modification time is the same in both rounds, so only the access time can explain
		// the different results.
		ut.modtime = now;
		ASSERT_EQ(utime(tmp.c_str(), &ut), 0);
		struct mailbox *box = open_box("Clean");
		ASSERT_NE(box, nullptr);
		EXPECT_EQ(access((tmp + "/stale").c_str(), F_OK) == 0, c.stale_kept);
		EXPECT_EQ(mailbox_close(&box), 0);
		// The clock is global, so it goes back to real time before anything else reads it.
		ioloop_time = time(NULL);
		(void)unlink((tmp + "/stale").c_str());
	}
}

TEST_F(MaildirStorageCase, InternalNamesAreNeverMailboxes)
{
	const char *error;
	struct mail_storage *fs = create_maildir("maildir:" + root + "/fs:LAYOUT=fs", &error);
	ASSERT_NE(fs, nullptr) << error;

	// With the fs layout a mailbox name is a directory path, so "Foo/tmp" would be the tmp/ of Foo
	// itself. "tmp/Foo" cannot be created but is accepted if it exists, and "News" shows that
	// whole path components are compared, not prefixes such as "new".
	const struct {
		const char *name;
		bool valid_create, valid_existing;
	} cases[] = {
		{ "Foo", true, true },
		{ "Foo/tmp", false, false },
		{ "tmp/Foo", false, true },
		{ "cur", false, false },
		{ "News", true, true },
	};
	for (const auto &c : cases) {
		EXPECT_EQ(mailbox_list_is_valid_create_name(fs->list, c.name), c.valid_create)
			<< c.name;
		EXPECT_EQ(mailbox_list_is_valid_existing_name(fs->list, c.name), c.valid_existing)
			<< c.name;
	}
}

TEST_F(MaildirStorageCase, DeletingAndRenaming)
{
	struct mailbox_list *list = mstorage->list;
	enum mail_error err;

	EXPECT_EQ(mailbox_list_delete_mailbox(list, "INBOX"), -1);
	EXPECT_EQ(std::string(mailbox_list_get_last_error(list, &err)), "INBOX can't be deleted.");
	EXPECT_EQ(mailbox_list_rename_mailbox(list, "INBOX", "Other"), -1);
	EXPECT_EQ(std::string(mailbox_list_get_last_error(list, &err)),
		  "Renaming INBOX isn't supported.");

	// an old trash directory in the way is removed first
	ASSERT_EQ(mail_storage_mailbox_create(mstorage, "Gone", false), 0);
	// The two dots begin the directory's own name, because the literals are joined without a
	// slash; this is not the parent directory.
	ASSERT_EQ(mkdir((root + "/.." MAILDIR_TRASH_DIR_NAME).c_str(), 0700), 0);
	// With a file inside, a plain rmdir() would fail, so the contents have to be removed as well.
	write_file(root + "/.." MAILDIR_TRASH_DIR_NAME "/leftover", "x");
	EXPECT_EQ(mailbox_list_delete_mailbox(list, "Gone"), 0)
		<< mailbox_list_get_last_error(list, NULL);
	EXPECT_FALSE(is_dir(root + "/.Gone"));
	EXPECT_FALSE(is_dir(root + "/.." MAILDIR_TRASH_DIR_NAME));

	EXPECT_EQ(mailbox_list_delete_mailbox(list, "Gone"), -1);
	EXPECT_EQ(std::string(mailbox_list_get_last_error(list, &err)),
		  "Mailbox doesn't exist: Gone");
	EXPECT_EQ(err, MAIL_ERROR_NOTFOUND);

	ASSERT_EQ(mail_storage_mailbox_create(mstorage, "Old", false), 0);
	EXPECT_EQ(mailbox_list_rename_mailbox(list, "Old", "New"), 0);
	EXPECT_TRUE(is_dir(root + "/.New/cur"));
}

TEST_F(MaildirStorageCase, ASharedMarkerSetsModesAndMakesSeenPrivate)
{
	ASSERT_EQ(mail_storage_mailbox_create(mstorage, "Shared", false), 0);
	const std::string marker = root + "/.Shared/" MAILDIR_SHARED_FNAME;
	write_file(marker, "");
	// chmod() ignores the umask, so the marker gets exactly these bits. The mailbox takes 0660 for
	// files, and 0770 for directories, where each class that may read also gets the search bit.
	ASSERT_EQ(chmod(marker.c_str(), 02660), 0);

	// Keeping \Recent leaves the message saved below in new/, where its file is looked up.
	struct mailbox *box = open_box("Shared", MAILBOX_OPEN_KEEP_RECENT);
	ASSERT_NE(box, nullptr);
	EXPECT_EQ(box->file_create_mode, 0660U);
	EXPECT_EQ(box->dir_create_mode, 0770U);
	// the set-group-id bit keeps the default group
	EXPECT_EQ(box->file_create_gid, (gid_t)-1);
	EXPECT_EQ(box->private_flags_mask, MAIL_SEEN);

	// This mask would turn 0660 into 0640, so finding 0660 on the saved file proves that the
	// shared mode wins over the umask.
	mode_t old_mask = umask(022);
	sync_box(box);
	EXPECT_NE(save(box, "Subject: s\n\ns\n"), 0U);
	umask(old_mask);
	std::vector<std::string> names = list_dir(".Shared/new");
	ASSERT_EQ(names.size(), 1U);
	struct stat st;
	ASSERT_EQ(stat((root + "/.Shared/new/" + names[0]).c_str(), &st), 0);
	// The mask 07777 includes the set-group-id bit, so the check also shows that the marker's
	// 02000 is not passed on to the message file.
	EXPECT_EQ(st.st_mode & 07777, 0660U);
	EXPECT_EQ(mailbox_close(&box), 0);
}

TEST_F(MaildirStorageCase, KeepLockedHoldsTheUidListLockUntilClose)
{
	const std::string lock = root + "/" MAILDIR_UIDLIST_NAME ".lock";
	struct mailbox *box = open_box("INBOX", MAILBOX_OPEN_KEEP_LOCKED);
	ASSERT_NE(box, nullptr);
	// The lock is there right after opening, before any sync or save could have taken it.
	EXPECT_EQ(access(lock.c_str(), F_OK), 0);
	sync_box(box);
	EXPECT_NE(save(box, "Subject: locked\n\nl\n"), 0U);
	// Syncing and saving both work under the held lock, and neither may release it.
	EXPECT_EQ(access(lock.c_str(), F_OK), 0);
	EXPECT_EQ(mailbox_close(&box), 0);
	EXPECT_NE(access(lock.c_str(), F_OK), 0);
}
