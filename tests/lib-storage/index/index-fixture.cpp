// Test helpers of the index-backed storage: a raw storage over a fresh directory and its
// mailboxes from files and memory.
#include "lib.h"
#include "ioloop.h"
#include "istream.h"
#include "unlink-directory.h"
#include "mail-namespace.h"
#include "mail-user.h"
#include "mailbox-list-fs.h"
#include "index-fixture.h"

#include <fcntl.h>
#include <unistd.h>

void RawTest::SetUp()
{
	const char *error;
	char tmpl[] = "/tmp/filtrun-raw-XXXXXX";

	StorageTest::SetUp();
	mailbox_list_register(&fs_mailbox_list);
	mail_storage_class_register(&raw_storage);
	ioloop = io_loop_create();

	ASSERT_NE(mkdtemp(tmpl), nullptr);
	root = tmpl;
	raw_user = mail_user_init("tester", NULL);
	struct mail_namespace *ns = mail_namespaces_init_empty(raw_user);
	ns->flags |= NAMESPACE_FLAG_INTERNAL;
	ASSERT_EQ(mail_storage_create(ns, "raw", root.c_str(), MAIL_STORAGE_FLAG_FULL_FS_ACCESS,
				      FILE_LOCK_METHOD_FCNTL, &error), 0) << error;
	raw = ns->storage;
}

void RawTest::TearDown()
{
	if (raw_user != NULL)
		mail_user_deinit(&raw_user);
	index_storage_destroy_unrefed();
	for (std::string *text : texts)
		delete text;
	if (!root.empty())
		(void)unlink_directory(root.c_str(), true);
	io_loop_destroy(&ioloop);
	mail_storage_class_unregister(&raw_storage);
	mailbox_list_unregister(&fs_mailbox_list);
	StorageTest::TearDown();
}

std::string RawTest::write_file(const std::string &name, const std::string &text)
{
	std::string path = root + "/" + name;
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

	EXPECT_GE(fd, 0) << path;
	EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
	close(fd);
	return path;
}

struct mailbox *RawTest::open_file(const std::string &path, enum mailbox_open_flags flags)
{
	return mailbox_open(raw, path.c_str(), NULL, flags);
}

struct mailbox *RawTest::open_text(const std::string &text)
{
	std::string *copy = new std::string(text);
	struct istream *input;
	struct mailbox *box;

	texts.push_back(copy);
	input = i_stream_create_from_data(copy->data(), copy->size());
	box = mailbox_open(raw, "Pelmora Raw Mail", input, (enum mailbox_open_flags)0);
	i_stream_unref(&input);
	EXPECT_NE(box, nullptr);
	if (box != NULL) {
		EXPECT_EQ(mailbox_sync(box, (enum mailbox_sync_flags)0,
				       (enum mailbox_status_items)0, NULL), 0);
	}
	return box;
}

struct mailbox *RawTest::open_synced_file(const std::string &path)
{
	struct mailbox *box = open_file(path);

	EXPECT_NE(box, nullptr) << mail_storage_get_last_error(raw, NULL);
	if (box != NULL) {
		EXPECT_EQ(mailbox_sync(box, (enum mailbox_sync_flags)0,
				       (enum mailbox_status_items)0, NULL), 0);
	}
	return box;
}

void RawTest::close_box(struct mailbox **box)
{
	EXPECT_EQ(mailbox_close(box), 0);
}

void RawTest::append_uids(struct mailbox *box, uint32_t count)
{
	struct index_mailbox *ibox = (struct index_mailbox *)box;
	struct mail_index_transaction *t =
		mail_index_transaction_begin(ibox->view, (enum mail_index_transaction_flags)0);
	uint32_t seq, uid = mail_index_get_header(ibox->view)->next_uid;

	for (; uid <= count; uid++)
		mail_index_append(t, uid, &seq);
	EXPECT_EQ(mail_index_transaction_commit(&t, NULL, NULL), 0);
	EXPECT_EQ(mailbox_sync(box, (enum mailbox_sync_flags)0,
			       (enum mailbox_status_items)0, NULL), 0);
}
