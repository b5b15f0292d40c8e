// Test helpers of the index-backed storage: a raw storage over a fresh directory and its
// mailboxes from files and memory; a file-backed driver's storage and its helpers.
#include "lib.h"
#include "ioloop.h"
#include "istream.h"
#include "hostpid.h"
#include "unlink-directory.h"
#include "mail-namespace.h"
#include "mail-user.h"
#include "mailbox-list-fs.h"
#include "index-fixture.h"

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

// Gives each test a mail storage of its own on a temporary directory and takes it apart again in
// dependency order. RawTest opens mailboxes over files below root or over strings it keeps in
// texts, because the streams go on reading from them. DriverStorageTest does the same for the
// driver class handed to its constructor, and notes each user it makes in users for TearDown. Its
// save runs one message through a whole transaction, while read_all goes through read_messages,
// which synchronises first and fetches each body with read_mail.
void RawTest::SetUp()
{
	const char *error;
	char tmpl[] = "/tmp/filtrun-raw-XXXXXX";

	StorageTest::SetUp();
	mailbox_list_register(&fs_mailbox_list);
	mail_storage_class_register(&raw_storage);
	ioloop = io_loop_create();

	// mkdtemp writes the final name into tmpl, which therefore has to be a writable array. root is
	// set only after it succeeds, so TearDown never removes a directory that was not made.
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	root = tmpl;
	raw_user = mail_user_init("tester", NULL);
	struct mail_namespace *ns = mail_namespaces_init_empty(raw_user);
	ns->flags |= NAMESPACE_FLAG_INTERNAL;
	// Full file system access lets a mailbox name be an absolute path, which is what open_file
	// passes.
	ASSERT_EQ(mail_storage_create(ns, "raw", root.c_str(), MAIL_STORAGE_FLAG_FULL_FS_ACCESS,
				      FILE_LOCK_METHOD_FCNTL, &error), 0) << error;
	raw = ns->storage;
}

// Also runs when SetUp stopped halfway, hence the checks for NULL and for an empty root. The user
// goes first, then the unreferenced indexes, and only then the strings, directory and I/O loop
// they may still have used.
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
	// The text goes out in a single write, and a short one fails the test instead of being
	// continued.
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
	// The copies are held by pointer because texts may grow: the vector then moves only the
	// pointers, while the bytes of a short string stored in it directly would move too and leave
	// earlier streams pointing at nothing.
	std::string *copy = new std::string(text);
	struct istream *input;
	struct mailbox *box;

	texts.push_back(copy);
	input = i_stream_create_from_data(copy->data(), copy->size());
	box = mailbox_open(raw, "Pelmora Raw Mail", input, (enum mailbox_open_flags)0);
	// Gives up only this function's reference; the mailbox goes on reading the stream.
	i_stream_unref(&input);
	EXPECT_NE(box, nullptr);
	// Checked by hand because the fatal gtest assertions cannot be used in a function that returns
	// a value.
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

// count is the last UID wanted, not a number of messages to add. With next_uid 2 and count 5 the
// UIDs 2, 3, 4 and 5 are appended; if next_uid is already past count, nothing is.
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

void DriverStorageTest::SetUp()
{
	std::string tmpl = std::string("/tmp/filtrun-") + driver_class->name + ".XXXXXX";
	const char *error;

	StorageTest::SetUp();
	// The host name is global to the process, so only the first test that finds it unset
	// initialises it.
	if (my_hostname == NULL)
		hostpid_init();
	mailbox_list_register(&fs_mailbox_list);
	if (driver_list != NULL)
		mailbox_list_register(driver_list);
	mail_storage_class_register(&raw_storage);
	mail_storage_class_register(driver_class);
	ioloop = io_loop_create();

	ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
	root = tmpl;
	// The location reads like "maildir:/tmp/filtrun-maildir.Ab12Cd". The parentheses make ":" +
	// root a std::string first, since two plain C strings cannot be added. root has to be set by
	// now, as it also becomes the user's home.
	mstorage = create_user_storage(driver_class->name + (":" + root), &error,
				       (enum mail_storage_flags)0);
	ASSERT_NE(mstorage, nullptr) << error;
}

void DriverStorageTest::TearDown()
{
	for (struct mail_user *u : users)
		mail_user_deinit(&u);
	// The loop cleared only its own copies of the pointers, so the vector still holds the old
	// values until it is emptied here.
	users.clear();
	index_storage_destroy_unrefed();
	if (!root.empty())
		(void)unlink_directory(root.c_str(), true);
	io_loop_destroy(&ioloop);
	mail_storage_class_unregister(driver_class);
	mail_storage_class_unregister(&raw_storage);
	if (driver_list != NULL)
		mailbox_list_unregister(driver_list);
	mailbox_list_unregister(&fs_mailbox_list);
	StorageTest::TearDown();
}

struct mail_storage *DriverStorageTest::create_user_storage(const std::string &location,
							    const char **error_r,
							    enum mail_storage_flags flags)
{
	struct mail_user *u = mail_user_init("tester", root.c_str());
	struct mail_namespace *ns = mail_namespaces_init_empty(u);

	// Recorded before the storage is created, so that TearDown also frees the user of a failed
	// attempt.
	users.push_back(u);
	ns->flags |= NAMESPACE_FLAG_INBOX;
	// No driver is named here, unlike in RawTest, so it is taken from the prefix of location.
	if (mail_storage_create(ns, NULL, location.c_str(), flags, FILE_LOCK_METHOD_FCNTL,
				error_r) < 0)
		return NULL;
	return ns->storage;
}

struct mailbox *DriverStorageTest::open_box(const char *name, enum mailbox_open_flags flags)
{
	struct mailbox *box = mailbox_open(mstorage, name, NULL, flags);

	EXPECT_NE(box, nullptr) << name << ": " << mail_storage_get_last_error(mstorage, NULL);
	return box;
}

void DriverStorageTest::sync_box(struct mailbox *box)
{
	EXPECT_EQ(mailbox_sync(box, MAILBOX_SYNC_FLAG_FULL_READ, (enum mailbox_status_items)0,
			       NULL), 0) << mail_storage_get_last_error(box->storage, NULL);
}

uint32_t DriverStorageTest::save(struct mailbox *box, const std::string &text,
				 enum mail_flags flags,
				 const std::vector<const char *> &keywords,
				 const char *from_envelope, time_t received_date)
{
	struct mailbox_transaction_context *t = mailbox_transaction_begin(box, save_flags);
	struct mail_save_context *ctx = mailbox_save_alloc(t);
	struct mail_keywords *kw = NULL;
	uint32_t uid_validity = 0, first_uid = 0, last_uid = 0;

	// The keyword list has to end in NULL, which is added to a copy because the caller's vector is
	// const.
	if (!keywords.empty()) {
		std::vector<const char *> names = keywords;
		names.push_back(NULL);
		EXPECT_EQ(mailbox_keywords_create(box, names.data(), &kw), 0);
	}
	mailbox_save_set_flags(ctx, flags, kw);
	if (from_envelope != NULL)
		mailbox_save_set_from_envelope(ctx, from_envelope);
	// -1 stands for no date given; 0 is a real time and is passed on.
	if (received_date != (time_t)-1)
		mailbox_save_set_received_date(ctx, received_date, 0);

	struct istream *input = i_stream_create_from_data(text.data(), text.size());
	// If begin fails, ctx is neither finished nor cancelled below, and only the transaction is
	// left to roll back.
	last_save_ret = mailbox_save_begin(&ctx, input);
	if (last_save_ret == 0) {
		// Each pass hands over what is buffered before it reads more, so when the read reports the
		// end of the input nothing is left behind. A negative result from continue ends the loop
		// early and leads to the cancel.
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
	// On this path last_commit_ret keeps its value from an earlier save, so look at last_save_ret
	// first.
	if (last_save_ret < 0) {
		mailbox_transaction_rollback(&t);
		return 0;
	}
	last_commit_ret = mailbox_transaction_commit_get_uids(&t, &uid_validity, &first_uid,
							      &last_uid);
	if (last_commit_ret < 0)
		return 0;
	// One message was saved, so the UID range holds one UID; when the commit assigned none both
	// ends are 0 and this still passes.
	EXPECT_EQ(first_uid, last_uid);
	return first_uid;
}

std::string DriverStorageTest::read_mail(struct mail *mail)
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
		// Without the skip the next read would return the same bytes again and the loop would not
		// end.
		i_stream_skip(input, size);
	}
	// The loop ends in the same way at the end of the mail and on a read error; only stream_errno
	// tells them apart.
	EXPECT_EQ(input->stream_errno, 0) << "reading uid " << mail->uid;
	return text;
}

std::vector<stored_msg> DriverStorageTest::read_messages(
	struct mailbox *box, const std::function<void(struct mail *, const stored_msg &)> &each)
{
	struct mailbox_status status;
	std::vector<stored_msg> msgs;

	sync_box(box);
	mailbox_get_status(box, STATUS_MESSAGES, &status);
	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
	// Sequences start at 1 and include the count itself, so an empty mailbox skips the loop. One
	// mail object is pointed at each message in turn, so a callback must not keep the pointer.
	for (uint32_t seq = 1; seq <= status.messages; seq++) {
		stored_msg m;

		mail_set_seq(mail, seq);
		m.uid = mail->uid;
		m.flags = mail_get_flags(mail);
		for (const char *const *kw = mail_get_keywords(mail); *kw != NULL; kw++)
			m.keywords.push_back(*kw);
		m.text = read_mail(mail);
		// The default argument is an empty function, and calling that would throw.
		if (each)
			each(mail, m);
		msgs.push_back(m);
	}
	// The mail was allocated from the transaction and has to go before the commit.
	mail_free(&mail);
	EXPECT_EQ(mailbox_transaction_commit(&t), 0);
	return msgs;
}

std::vector<std::string> DriverStorageTest::read_all(struct mailbox *box)
{
	std::vector<std::string> texts;

	for (const stored_msg &m : read_messages(box))
		texts.push_back(m.text);
	return texts;
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;

	// For a file that did not open this inserts nothing, and ss stays empty.
	ss << in.rdbuf();
	return ss.str();
}

void write_file(const std::string &path, const std::string &text)
{
	std::ofstream out(path, std::ios::binary);

	// The stream is flushed and closed as it goes out of scope, so the file is complete when the
	// function returns.
	out << text;
}

std::string fd_path(int fd)
{
	char link[64], buf[4096];
	snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
	ssize_t len = readlink(link, buf, sizeof(buf));
	// readlink does not terminate what it writes, so the string is built from the returned length.
	return len < 0 ? "" : std::string(buf, len);
}
