// The mbox driver's test storage and its helpers.
#include "lib.h"
#include "ioloop.h"
#include "istream.h"
#include "hostpid.h"
#include "lib-signals.h"
#include "unlink-directory.h"
#include "mail-namespace.h"
#include "mail-user.h"
#include "mailbox-list-fs.h"
#include "raw-storage.h"
#include "mbox-lock.h"
#include "mbox-fixture.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

void MboxStorageTest::SetUp()
{
	static const char *const mbox_settings[] = {
		"MBOX_READ_LOCKS", "MBOX_WRITE_LOCKS", "MBOX_LOCK_TIMEOUT",
		"MBOX_DOTLOCK_CHANGE_TIMEOUT", "MBOX_DIRTY_SYNCS", "MBOX_VERY_DIRTY_SYNCS",
		"MBOX_LAZY_WRITES", "MBOX_MIN_INDEX_SIZE",
	};
	char tmpl[] = "/tmp/filtrun-mbox.XXXXXX";
	const char *error;

	StorageTest::SetUp();
	for (const char *name : mbox_settings)
		env.unset(name);
	mbox_lock_settings_reset();
	// as the program does: an alarm interrupts a lock wait
	lib_signals_ignore(SIGALRM, false);
	if (my_hostname == NULL)
		hostpid_init();
	mailbox_list_register(&fs_mailbox_list);
	mail_storage_class_register(&raw_storage);
	mail_storage_class_register(&mbox_storage);
	ioloop = io_loop_create();

	ASSERT_NE(mkdtemp(tmpl), nullptr);
	root = tmpl;
	mstorage = create_mbox("mbox:" + root, &error);
	ASSERT_NE(mstorage, nullptr) << error;
}

void MboxStorageTest::TearDown()
{
	for (struct mail_user *u : users)
		mail_user_deinit(&u);
	users.clear();
	index_storage_destroy_unrefed();
	if (!root.empty())
		(void)unlink_directory(root.c_str(), true);
	io_loop_destroy(&ioloop);
	mail_storage_class_unregister(&mbox_storage);
	mail_storage_class_unregister(&raw_storage);
	mailbox_list_unregister(&fs_mailbox_list);
	mbox_lock_settings_reset();
	StorageTest::TearDown();
}

struct mail_storage *MboxStorageTest::create_mbox(const std::string &location,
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

struct mailbox *MboxStorageTest::open_box(const char *name, enum mailbox_open_flags flags)
{
	struct mailbox *box = mailbox_open(mstorage, name, NULL, flags);

	EXPECT_NE(box, nullptr) << name << ": " << mail_storage_get_last_error(mstorage, NULL);
	return box;
}

void MboxStorageTest::sync_box(struct mailbox *box)
{
	EXPECT_EQ(mailbox_sync(box, MAILBOX_SYNC_FLAG_FULL_READ, (enum mailbox_status_items)0,
			       NULL), 0) << mail_storage_get_last_error(box->storage, NULL);
}

uint32_t MboxStorageTest::save(struct mailbox *box, const std::string &text,
			       enum mail_flags flags,
			       const std::vector<const char *> &keywords,
			       const char *from_envelope, time_t received_date)
{
	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, (enum mailbox_transaction_flags)
					  (MAILBOX_TRANSACTION_FLAG_EXTERNAL |
					   MAILBOX_TRANSACTION_FLAG_ASSIGN_UIDS));
	struct mail_save_context *ctx = mailbox_save_alloc(t);
	struct mail_keywords *kw = NULL;
	uint32_t uid_validity = 0, first_uid = 0, last_uid = 0;

	if (!keywords.empty()) {
		std::vector<const char *> names = keywords;
		names.push_back(NULL);
		EXPECT_EQ(mailbox_keywords_create(box, names.data(), &kw), 0);
	}
	mailbox_save_set_flags(ctx, flags, kw);
	if (from_envelope != NULL)
		mailbox_save_set_from_envelope(ctx, from_envelope);
	if (received_date != (time_t)-1)
		mailbox_save_set_received_date(ctx, received_date, 0);

	struct istream *input = i_stream_create_from_data(text.data(), text.size());
	last_save_ret = mailbox_save_begin(&ctx, input);
	if (last_save_ret == 0) {
		while ((last_save_ret = mailbox_save_continue(ctx)) == 0 &&
		       i_stream_read(input) > 0) ;
		if (last_save_ret == 0)
			last_save_ret = mailbox_save_finish(&ctx);
		else
			mailbox_save_cancel(&ctx);
	}
	i_stream_unref(&input);
	if (kw != NULL)
		mailbox_keywords_free(box, &kw);
	if (last_save_ret < 0) {
		mailbox_transaction_rollback(&t);
		return 0;
	}
	last_commit_ret = mailbox_transaction_commit_get_uids(&t, &uid_validity, &first_uid,
							      &last_uid);
	if (last_commit_ret < 0)
		return 0;
	EXPECT_EQ(first_uid, last_uid);
	return first_uid;
}

std::string MboxStorageTest::read_mail(struct mail *mail)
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
	EXPECT_EQ(input->stream_errno, 0) << "reading uid " << mail->uid;
	return text;
}

std::vector<std::string> MboxStorageTest::read_all(struct mailbox *box)
{
	struct mailbox_status status;
	std::vector<std::string> texts;

	sync_box(box);
	mailbox_get_status(box, STATUS_MESSAGES, &status);
	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
	for (uint32_t seq = 1; seq <= status.messages; seq++) {
		mail_set_seq(mail, seq);
		texts.push_back(read_mail(mail));
	}
	mail_free(&mail);
	EXPECT_EQ(mailbox_transaction_commit(&t), 0);
	return texts;
}

std::string MboxStorageTest::read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;

	ss << in.rdbuf();
	return ss.str();
}

void MboxStorageTest::write_file(const std::string &path, const std::string &text)
{
	std::ofstream out(path, std::ios::binary);

	out << text;
}

int MboxStorageTest::fcntl_lock_seen_by_other(const std::string &path)
{
	int pipefd[2];
	int type = -1;

	if (pipe(pipefd) < 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		struct flock fl;
		int fd = open(path.c_str(), O_RDONLY);
		memset(&fl, 0, sizeof(fl));
		fl.l_type = F_WRLCK;
		fl.l_whence = SEEK_SET;
		int t = fd != -1 && fcntl(fd, F_GETLK, &fl) == 0 ? fl.l_type : -1;
		_exit(write(pipefd[1], &t, sizeof(t)) == sizeof(t) ? 0 : 1);
	}
	(void)close(pipefd[1]);
	if (read(pipefd[0], &type, sizeof(type)) != sizeof(type))
		type = -1;
	(void)close(pipefd[0]);
	(void)waitpid(pid, NULL, 0);
	return type;
}
