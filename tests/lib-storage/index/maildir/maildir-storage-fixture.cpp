// The maildir driver's test storage and its helpers.
#include "lib.h"
#include "ioloop.h"
#include "istream.h"
#include "hostpid.h"
#include "unlink-directory.h"
#include "mail-namespace.h"
#include "mail-user.h"
#include "mailbox-list-fs.h"
#include "mailbox-list-maildir.h"
#include "raw-storage.h"
#include "maildir-storage-fixture.h"

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <sstream>

void MaildirStorageTest::SetUp()
{
	char tmpl[] = "/tmp/filtrun-maildir-st.XXXXXX";
	const char *error;

	StorageTest::SetUp();
	if (my_hostname == NULL)
		hostpid_init();
	mailbox_list_register(&fs_mailbox_list);
	mailbox_list_register(&maildir_mailbox_list);
	mail_storage_class_register(&raw_storage);
	mail_storage_class_register(&maildir_storage);
	ioloop = io_loop_create();

	ASSERT_NE(mkdtemp(tmpl), nullptr);
	root = tmpl;
	mstorage = create_maildir("maildir:" + root, &error);
	ASSERT_NE(mstorage, nullptr) << error;
}

void MaildirStorageTest::TearDown()
{
	for (struct mail_user *u : users)
		mail_user_deinit(&u);
	users.clear();
	index_storage_destroy_unrefed();
	if (!root.empty())
		(void)unlink_directory(root.c_str(), true);
	io_loop_destroy(&ioloop);
	mail_storage_class_unregister(&maildir_storage);
	mail_storage_class_unregister(&raw_storage);
	mailbox_list_unregister(&maildir_mailbox_list);
	mailbox_list_unregister(&fs_mailbox_list);
	StorageTest::TearDown();
}

struct mail_storage *MaildirStorageTest::create_maildir(const std::string &location,
							const char **error_r,
							enum mail_storage_flags flags)
{
	struct mail_user *u = mail_user_init("tester", root.c_str());
	struct mail_namespace *ns = mail_namespaces_init_empty(u);

	users.push_back(u);
	ns->flags |= NAMESPACE_FLAG_INBOX;
	if (mail_storage_create(ns, NULL, location.c_str(), flags, FILE_LOCK_METHOD_FCNTL,
				error_r) < 0)
		return NULL;
	return ns->storage;
}

struct mailbox *MaildirStorageTest::open_box(const char *name, enum mailbox_open_flags flags)
{
	struct mailbox *box = mailbox_open(mstorage, name, NULL, flags);

	EXPECT_NE(box, nullptr) << name << ": " << mail_storage_get_last_error(mstorage, NULL);
	return box;
}

void MaildirStorageTest::sync_box(struct mailbox *box)
{
	EXPECT_EQ(mailbox_sync(box, MAILBOX_SYNC_FLAG_FULL_READ, (enum mailbox_status_items)0,
			       NULL), 0) << mail_storage_get_last_error(box->storage, NULL);
}

uint32_t MaildirStorageTest::save(struct mailbox *box, const std::string &text,
				  enum mail_flags flags,
				  const std::vector<const char *> &keywords)
{
	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, MAILBOX_TRANSACTION_FLAG_EXTERNAL);
	struct mail_save_context *ctx = mailbox_save_alloc(t);
	struct mail_keywords *kw = NULL;
	uint32_t uid_validity = 0, first_uid = 0, last_uid = 0;

	if (!keywords.empty()) {
		std::vector<const char *> names = keywords;
		names.push_back(NULL);
		EXPECT_EQ(mailbox_keywords_create(box, names.data(), &kw), 0);
	}
	mailbox_save_set_flags(ctx, flags, kw);
	struct istream *input = i_stream_create_from_data(text.data(), text.size());
	EXPECT_EQ(mailbox_save_begin(&ctx, input), 0);
	while (mailbox_save_continue(ctx) == 0 && i_stream_read(input) > 0) ;
	EXPECT_EQ(mailbox_save_finish(&ctx), 0);
	i_stream_unref(&input);
	if (kw != NULL)
		mailbox_keywords_free(box, &kw);
	last_commit_ret = mailbox_transaction_commit_get_uids(&t, &uid_validity, &first_uid,
							      &last_uid);
	if (last_commit_ret < 0)
		return 0;
	EXPECT_EQ(first_uid, last_uid);
	return first_uid;
}

std::string MaildirStorageTest::read_mail(struct mail *mail)
{
	struct istream *input;
	const unsigned char *data;
	size_t size;
	std::string text;

	if (mail_get_stream(mail, NULL, NULL, &input) < 0) {
		ADD_FAILURE() << mail_storage_get_last_error(mail->box->storage, NULL);
		return "";
	}
	while (i_stream_read_data(input, &data, &size, 0) > 0) {
		text.append((const char *)data, size);
		i_stream_skip(input, size);
	}
	return text;
}

std::vector<std::string> MaildirStorageTest::list_dir(const std::string &dir)
{
	std::vector<std::string> names;
	DIR *d = opendir((root + "/" + dir).c_str());
	struct dirent *dp;

	if (d == NULL)
		return names;
	while ((dp = readdir(d)) != NULL) {
		if (strcmp(dp->d_name, ".") != 0 && strcmp(dp->d_name, "..") != 0)
			names.push_back(dp->d_name);
	}
	closedir(d);
	std::sort(names.begin(), names.end());
	return names;
}

std::string MaildirStorageTest::read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;

	ss << in.rdbuf();
	return ss.str();
}

void MaildirStorageTest::write_file(const std::string &path, const std::string &text)
{
	std::ofstream out(path, std::ios::binary);

	out << text;
}
