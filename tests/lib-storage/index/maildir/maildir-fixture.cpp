// The maildir mailbox stand-in and its file helper.
#include "lib.h"
#include "hostpid.h"
#include "unlink-directory.h"
#include "maildir-fixture.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

// The stand-in mailbox has no mailbox directory repair, no directory sync and no UID
// validity file: reaching one of these fails the test loudly. The driver's own
// definitions replace these wherever they are linked.
__attribute__((weak)) bool maildir_set_deleted(struct maildir_mailbox *)
{
	ADD_FAILURE() << "maildir_set_deleted reached";
	return true;
}

__attribute__((weak)) uint32_t maildir_get_uidvalidity_next(struct mail_storage *)
{
	ADD_FAILURE() << "maildir_get_uidvalidity_next reached";
	return 1;
}

__attribute__((weak)) int maildir_storage_sync_force(struct maildir_mailbox *, uint32_t)
{
	ADD_FAILURE() << "maildir_storage_sync_force reached";
	return -1;
}

void MaildirTest::SetUp()
{
	StorageTest::SetUp();
	if (my_hostname == NULL)
		hostpid_init();

	char tmpl[] = "/tmp/filtrun-maildir.XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	root = tmpl;
	dir = root + "/box";
	ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
	create_storage(("fake:" + root).c_str());
	ASSERT_NE(storage, nullptr);

	mstorage.temp_prefix = ".temp.test.";
	mbox = i_new(struct maildir_mailbox, 1);
	mbox->storage = &mstorage;
	mbox->path = dir.c_str();
	mbox->ibox.storage = storage;
	mbox->ibox.fsync_disable = true;
	struct mailbox *box = &mbox->ibox.box;
	box->name = "box";
	box->storage = storage;
	box->file_create_mode = 0600;
	box->dir_create_mode = 0700;
	box->file_create_gid = (gid_t)-1;
}

void MaildirTest::TearDown()
{
	if (mbox != NULL)
		i_free(mbox);
	if (!root.empty())
		(void)unlink_directory(root.c_str(), true);
	StorageTest::TearDown();
}

bool MaildirTest::file_exists(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}
