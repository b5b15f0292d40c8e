// The mbox storage and its mailboxes: the location's root and INBOX, autodetection, index
// files in ".imap", listing, opening, creating and deleting mailboxes with their errors,
// read-only files, in-memory indexes for small files, stream mailboxes, system-call
// errors and the commit's post-save synchronisation.
#include "lib.h"
#include "istream.h"
#include "mail-index-private.h"
#include "mail-index-transaction-private.h"
#include "mail-namespace.h"
#include "mail-user.h"
#include "mailbox-list.h"
#include "unlink-directory.h"
#include "mbox-fixture.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A complete message of 68 bytes without the blank line that separates it from a following one;
// tests that need the separator append a newline. Read back through a mailbox, the From line is
// gone and "Subject: one\n\nbody one\n" remains.
const char *const first_msg = "From a@example.org  Mon Jan  1 00:00:00 2024\n"
	"Subject: one\n\nbody one\n";

bool is_dir(const std::string &path)
{
	struct stat st;

	return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Uses lstat(), so a dangling symbolic link counts as existing, while is_dir() follows links.
bool exists(const std::string &path)
{
	struct stat st;

	return lstat(path.c_str(), &st) == 0;
}

}

class MboxStorageCase : public MboxStorageTest {
protected:
	std::string last_error(struct mail_storage *storage, enum mail_error *error_r = NULL)
	{
		return mail_storage_get_last_error(storage, error_r);
	}
	// Errors of calls on the mailbox list, such as deleting, are read from the list and not from
	// the storage, so last_error() is no substitute here.
	std::string list_error(enum mail_error *error_r = NULL)
	{
		return mailbox_list_get_last_error(mstorage->list, error_r);
	}
	std::string path_of(const char *name, enum mailbox_list_path_type type)
	{
		return mailbox_list_get_path(mstorage->list, name, type);
	}
};

TEST_F(MboxStorageCase, LocationGivesRootAndInbox)
{
	const char *error;

	EXPECT_STREQ(mstorage->name, "mbox");
	EXPECT_EQ(mailbox_list_get_driver_name(mstorage->list), std::string("fs"));
	EXPECT_EQ(path_of(NULL, MAILBOX_LIST_PATH_TYPE_MAILBOX), root);
	EXPECT_EQ(path_of("INBOX", MAILBOX_LIST_PATH_TYPE_MAILBOX), inbox_path());

	// only an INBOX setting: no root
	EXPECT_EQ(create_mbox("mbox:INBOX=" + root + "/x", &error), nullptr);
	EXPECT_STREQ(error, "mbox: Root mail directory not given");

	// a file found by autodetection: the INBOX, and the root is searched in the
	// home (here root)
	ASSERT_EQ(mkdir((root + "/mail").c_str(), 0700), 0);
	// The file lies beside mail/ and not in it, so the two expectations below can hold only if the
	// INBOX and the root are found separately.
	write_file(root + "/spool", "");
	struct mail_storage *st = create_mbox(root + "/spool", &error);
	ASSERT_NE(st, nullptr) << error;
	EXPECT_EQ(std::string(mailbox_list_get_path(st->list, NULL,
						    MAILBOX_LIST_PATH_TYPE_MAILBOX)),
		  root + "/mail");
	EXPECT_EQ(std::string(mailbox_list_get_path(st->list, "INBOX",
						    MAILBOX_LIST_PATH_TYPE_MAILBOX)),
		  root + "/spool");

	// a missing root is created, or refused with NO_AUTOCREATE
	EXPECT_EQ(create_mbox("mbox:" + root + "/none:INDEX=MEMORY", &error,
			      MAIL_STORAGE_FLAG_NO_AUTOCREATE), nullptr);
	EXPECT_EQ(std::string(error), "mbox: Root mail directory doesn't exist: " + root + "/none");
	// Neither made/ nor made/deep exists yet, so the parents have to be created as well.
	st = create_mbox("mbox:" + root + "/made/deep", &error);
	ASSERT_NE(st, nullptr) << error;
	EXPECT_TRUE(is_dir(root + "/made/deep"));

	// settings after the root
	st = create_mbox("mbox:" + root + ":INBOX=" + root + "/spool", &error);
	ASSERT_NE(st, nullptr) << error;
	EXPECT_EQ(std::string(mailbox_list_get_path(st->list, "INBOX",
						    MAILBOX_LIST_PATH_TYPE_MAILBOX)),
		  root + "/spool");
}

TEST_F(MboxStorageCase, Autodetection)
{
	// Each row builds a directory according to setup, and data is appended to its path to form the
	// location. The second row gives ROOT/1file/box:INDEX=/x, so the settings after the colon must
	// not be taken as part of the file name. The inboxdir row shows that a directory called inbox
	// is no evidence of mbox; it has to be a file.
	static const struct {
		const char *setup;
		const char *data;
		bool mbox;
	} cases[] = {
		{ "file", "/box", true },
		{ "file", "/box:INDEX=/x", true },
		{ "imapdir", "", true },
		{ "inbox", "", true },
		{ "mbox", "", true },
		{ "empty", "", false },
		{ "inboxdir", "", false },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.setup);
		// The row's index goes in front because two rows share the setup "file": they become 0file
		// and 1file, and the second mkdir() would fail without it. The subtraction works only
		// while c is a reference into the array.
		std::string dir = root + "/" + std::to_string(&c - cases) + c.setup;
		ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
		std::string s = c.setup;
		if (s == "file" || s == "inbox" || s == "mbox")
			write_file(dir + "/" + (s == "file" ? "box" : s), "");
		if (s == "imapdir" || s == "inboxdir") {
			ASSERT_EQ(mkdir((dir + (s == "imapdir" ? "/.imap" : "/inbox")).c_str(),
					0700), 0);
		}
		// Asks the driver class directly, without creating a storage, so nothing but the detection
		// decides the result.
		EXPECT_EQ(mbox_storage.v.autodetect((dir + c.data).c_str(),
						    (enum mail_storage_flags)0), c.mbox);
	}
}

TEST_F(MboxStorageCase, IndexFilesInHiddenDirectory)
{
	EXPECT_EQ(path_of("box", MAILBOX_LIST_PATH_TYPE_INDEX), root + "/.imap/box");
	// The hidden directory sits beside the mailbox file, inside sub/, and not once at the root.
	EXPECT_EQ(path_of("sub/box", MAILBOX_LIST_PATH_TYPE_CONTROL), root + "/sub/.imap/box");
	EXPECT_EQ(path_of("sub/box", MAILBOX_LIST_PATH_TYPE_MAILBOX), root + "/sub/box");

	struct mailbox *box = open_box("INBOX");
	ASSERT_NE(box, nullptr);
	// Something is saved first so that there is index data whose place on disk can be checked.
	ASSERT_NE(save(box, "Subject: x\n\nbody\n"), 0u);
	EXPECT_TRUE(exists(root + "/.imap/INBOX/pelmora.index.log"));
	mailbox_close(&box);
}

TEST_F(MboxStorageCase, ListingHidesDriverFiles)
{
	static const char *const files[] = { "a", "a.lock", ".lock", "b" };

	for (const char *name : files)
		write_file(root + "/" + name, "");
	write_file(root + "/.subscriptions", "");
	ASSERT_EQ(mkdir((root + "/dir").c_str(), 0700), 0);
	ASSERT_EQ(mkdir((root + "/.imap").c_str(), 0700), 0);

	std::vector<std::string> names;
	struct mailbox_list_iterate_context *iter =
		mailbox_list_iter_init(mstorage->list, "*", (enum mailbox_list_iter_flags)0);
	const struct mailbox_info *info;
	while ((info = mailbox_list_iter_next(iter)) != NULL) {
		names.push_back(info->name);
		// A mailbox here is a plain file and so cannot have children, while a directory can have
		// children but holds no messages. These checks run only if the name is listed; the counts
		// after the loop catch a name that never appears.
		if (strcmp(info->name, "a") == 0) {
			EXPECT_NE(info->flags & MAILBOX_NOINFERIORS, 0);
		}
		if (strcmp(info->name, "dir") == 0) {
			EXPECT_NE(info->flags & MAILBOX_NOSELECT, 0);
		}
	}
	EXPECT_EQ(mailbox_list_iter_deinit(&iter), 0);
	std::sort(names.begin(), names.end());
	for (const char *hidden : { "a.lock", ".imap", ".subscriptions" })
		EXPECT_EQ(std::count(names.begin(), names.end(), hidden), 0) << hidden;
	// Exactly one is wanted, so a name listed twice fails just like a missing one.
	for (const char *shown : { "a", "b", "dir" })
		EXPECT_EQ(std::count(names.begin(), names.end(), shown), 1) << shown;
}

TEST_F(MboxStorageCase, OpeningMailboxes)
{
	enum mail_error error;
	struct stat st;

	// the INBOX is created on first open; "inbox" is an ordinary name
	EXPECT_EQ(mailbox_open(mstorage, "inbox", NULL, (enum mailbox_open_flags)0), nullptr);
	EXPECT_EQ(last_error(mstorage, &error), "Mailbox doesn't exist: inbox");
	EXPECT_EQ(error, MAIL_ERROR_NOTFOUND);
	// The mode check below needs an unmasked creation: with a umask of 022 a file created as 0660
	// would end up as 0640. The umask belongs to the whole process, so it is put back right after
	// the open.
	mode_t old_umask = umask(0);
	struct mailbox *box = open_box("INBOX");
	umask(old_umask);
	ASSERT_NE(box, nullptr);
	ASSERT_EQ(stat(inbox_path().c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0660u);
	EXPECT_EQ(st.st_size, 0);
	EXPECT_FALSE(mailbox_is_readonly(box));
	mailbox_close(&box);

	// a directory is not selectable; dot-lock names are no mailboxes
	ASSERT_EQ(mkdir((root + "/dir").c_str(), 0700), 0);
	EXPECT_EQ(mailbox_open(mstorage, "dir", NULL, (enum mailbox_open_flags)0), nullptr);
	EXPECT_EQ(last_error(mstorage, &error), "Mailbox isn't selectable: dir");
	EXPECT_EQ(error, MAIL_ERROR_NOTPOSSIBLE);
	// The file holds a valid message, so it can only be its name that makes the open fail.
	write_file(root + "/x.lock", first_msg);
	EXPECT_EQ(mailbox_open(mstorage, "x.lock", NULL, (enum mailbox_open_flags)0), nullptr);
	EXPECT_EQ(mail_storage_mailbox_create(mstorage, "y.lock", false), -1);
	EXPECT_FALSE(exists(root + "/y.lock"));
	EXPECT_EQ(mailbox_open(mstorage, "missing", NULL, (enum mailbox_open_flags)0), nullptr);
	EXPECT_EQ(last_error(mstorage), "Mailbox doesn't exist: missing");

	// the INBOX below a file that should be the root's directory
	const char *err;
	// A path that goes through a regular file fails with ENOTDIR, which is neither a missing
	// mailbox nor a permission problem. Creating the storage still succeeds; the failure shows
	// only when the INBOX is opened. Only the start of the message is compared.
	write_file(root + "/plain", "");
	struct mail_storage *st2 = create_mbox("mbox:" + root + ":INBOX=" + root +
					       "/plain/inbox", &err);
	ASSERT_NE(st2, nullptr) << err;
	EXPECT_EQ(mailbox_open(st2, "INBOX", NULL, (enum mailbox_open_flags)0), nullptr);
	EXPECT_EQ(last_error(st2, &error).find("Internal error occurred"), 0u);
}

TEST_F(MboxStorageCase, CreatingMailboxes)
{
	// The rows run in order on one storage and build on each other: the second "box" and
	// "box/child" fail because the first row made a file called box, and the second "dir" fails
	// because of the one before it. "sub/deep/box" also needs both parent directories created.
	static const struct {
		const char *name;
		bool directory;
		int ret;
		const char *error;
	} cases[] = {
		{ "box", false, 0, NULL },
		{ "box", false, -1, "Mailbox already exists" },
		{ "box/child", false, -1, "Mailbox doesn't allow inferior mailboxes" },
		{ "sub/deep/box", false, 0, NULL },
		{ "dir", true, 0, NULL },
		{ "dir", true, -1, "Mailbox already exists" },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(mail_storage_mailbox_create(mstorage, c.name, c.directory), c.ret);
		if (c.error != NULL) {
			EXPECT_EQ(last_error(mstorage), c.error);
		}
	}
	// The refused "box/child" must not have turned the file into a directory.
	EXPECT_FALSE(is_dir(root + "/box"));
	EXPECT_TRUE(exists(root + "/sub/deep/box"));
	EXPECT_TRUE(is_dir(root + "/dir"));

	struct mailbox *box = open_box("sub/deep/box");
	ASSERT_NE(box, nullptr);
	EXPECT_NE(save(box, "Subject: deep\n\nbody\n"), 0u);
	mailbox_close(&box);
}

TEST_F(MboxStorageCase, DeletingMailboxes)
{
	enum mail_error error;

	ASSERT_EQ(mail_storage_mailbox_create(mstorage, "box", false), 0);
	struct mailbox *box = open_box("box");
	ASSERT_NE(box, nullptr);
	// The save makes sure there are index files, so that their removal can be seen below.
	ASSERT_NE(save(box, "Subject: x\n\nbody\n"), 0u);
	mailbox_close(&box);
	ASSERT_TRUE(is_dir(root + "/.imap/box"));

	// a file mailbox goes with its index files
	EXPECT_EQ(mailbox_list_delete_mailbox(mstorage->list, "box"), 0) << list_error();
	EXPECT_FALSE(exists(root + "/box"));
	EXPECT_FALSE(exists(root + "/.imap/box"));
	EXPECT_EQ(mailbox_list_delete_mailbox(mstorage->list, "box"), -1);
	EXPECT_EQ(list_error(&error), "Mailbox doesn't exist: box");
	EXPECT_EQ(error, MAIL_ERROR_NOTFOUND);

	// a directory only when nothing but an empty .imap/ is left in it
	ASSERT_EQ(mail_storage_mailbox_create(mstorage, "dir/inner", false), 0);
	// Made by hand so that the directory certainly has an .imap/ when it is deleted. The first
	// attempt must fail because of inner; once inner is gone, the leftover .imap/ alone must not
	// prevent the deletion.
	ASSERT_EQ(mkdir((root + "/dir/.imap").c_str(), 0700), 0);
	EXPECT_EQ(mailbox_list_delete_mailbox(mstorage->list, "dir"), -1);
	EXPECT_EQ(list_error(&error), "Directory dir isn't empty, can't delete it.");
	EXPECT_EQ(error, MAIL_ERROR_NOTPOSSIBLE);
	EXPECT_EQ(mailbox_list_delete_mailbox(mstorage->list, "dir/inner"), 0) << list_error();
	EXPECT_EQ(mailbox_list_delete_mailbox(mstorage->list, "dir"), 0) << list_error();
	EXPECT_FALSE(exists(root + "/dir"));
}

// A file the user may not write opens read-only, and saving into it fails.
TEST_F(MboxStorageCase, UnwritableFileOpensReadOnly)
{
	// mkdtemp() replaces the X characters in place, so this has to be a writable array and not a
	// pointer to a literal.
	char tmpl[] = "/tmp/filtrun-mbox-ro.XXXXXX";
	struct passwd *pw = getpwnam("nobody");

	if (pw == NULL)
		GTEST_SKIP() << "no user nobody";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	std::string dir = tmpl;
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	// Only the directory changes hands, so nobody can create files in it. The mailbox file written
	// next keeps the test's own user as owner, and mode 0644 then lets nobody read it but not
	// write it. Giving a directory to another user needs root privileges.
	ASSERT_EQ(chown(dir.c_str(), pw->pw_uid, pw->pw_gid), 0);
	write_file(dir + "/ro", std::string(first_msg) + "\n");
	ASSERT_EQ(chmod((dir + "/ro").c_str(), 0644), 0);

	// The user change cannot be undone, so it happens in a child and the parent keeps its rights
	// for the cleanup. A failed expectation in the child would not reach the parent's test result,
	// so each step has its own exit code from 10 to 16. _exit() also avoids running the parent's
	// exit handlers a second time.
	pid_t pid = fork();
	if (pid == 0) {
		// The group has to go first: after setuid() the process no longer has the right to change
		// it.
		if (setgid(pw->pw_gid) < 0 || setuid(pw->pw_uid) < 0)
			_exit(10);
		const char *error;
		struct mail_storage *st = create_mbox("mbox:" + dir, &error);
		if (st == NULL)
			_exit(11);
		struct mailbox *box = mailbox_open(st, "ro", NULL, (enum mailbox_open_flags)0);
		if (box == NULL)
			_exit(12);
		if (!mailbox_is_readonly(box))
			_exit(13);
		mstorage = st;
		// save() returns the new UID, so 0 means that nothing was saved.
		if (save(box, "Subject: no\n\nbody\n") != 0)
			_exit(14);
		if (strcmp(mail_storage_get_last_error(st, NULL), "Read-only mbox") != 0)
			_exit(15);
		// The refused save must leave the mailbox usable: its one message is still read in full.
		std::vector<std::string> texts = read_all(box);
		if (texts.size() != 1 || texts[0] != "Subject: one\n\nbody one\n")
			_exit(16);
		_exit(0);
	}
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	// Compares the whole file, so even a changed header or an added newline would show.
	EXPECT_EQ(read_file(dir + "/ro"), std::string(first_msg) + "\n");
	(void)unlink_directory(dir.c_str(), true);
}

// With MBOX_MIN_INDEX_SIZE files below the size in whole kilobytes keep their index in
// memory.
TEST_F(MboxStorageCase, SmallFilesGetMemoryIndexes)
{
	// The sizes lie on both sides of the limit of 10 kilobytes: 10239 / 1024 is 9 in whole
	// kilobytes, which is below 10, while 10240 / 1024 is exactly 10 and no longer below it.
	static const struct {
		size_t size;
		bool in_memory;
	} cases[] = {
		{ 10239, true },
		{ 10240, false },
	};

	env.set("MBOX_MIN_INDEX_SIZE", "10");
	for (const auto &c : cases) {
		SCOPED_TRACE(c.size);
		std::string name = "box" + std::to_string(c.size);
		std::string text = first_msg;
		// Pads the body line before its final newline, so the text stays one well-formed message
		// of exactly the wanted size. For 10239 that is 10239 - 68 = 10171 characters.
		text.insert(text.size() - 1, std::string(c.size - text.size(), 'x'));
		ASSERT_EQ(text.size(), c.size);
		write_file(root + "/" + name, text);

		struct mailbox *box = open_box(name.c_str());
		ASSERT_NE(box, nullptr);
		std::vector<std::string> texts = read_all(box);
		ASSERT_EQ(texts.size(), 1u);
		EXPECT_EQ(mail_index_is_in_memory(((struct index_mailbox *)box)->index),
			  c.in_memory);
		mailbox_close(&box);
	}
}

// A caller's stream opens as a read-only mailbox with an index of its own.
TEST_F(MboxStorageCase, StreamMailbox)
{
	std::string text = std::string(first_msg) +
		"\nFrom b@example.org  Tue Jan  2 00:00:00 2024\nSubject: two\n\nbody two\n\n";
	struct istream *input = i_stream_create_from_data(text.data(), text.size());

	struct mailbox *box = open_box("INBOX");
	ASSERT_NE(box, nullptr);
	// The stream below is opened under the same name, INBOX. This message, with UID 1, is what
	// would be lost or renumbered if the two shared a file or an index.
	ASSERT_EQ(save(box, "Subject: real\n\nreal body\n"), 1u);
	mailbox_close(&box);
	std::string inbox_text = read_file(inbox_path());

	box = mailbox_open(mstorage, "INBOX", input, (enum mailbox_open_flags)0);
	ASSERT_NE(box, nullptr) << last_error(mstorage);
	// The test gives up its reference before anything is read, so the reads below work only if the
	// mailbox holds one of its own.
	i_stream_unref(&input);
	struct mbox_mailbox *mbox = (struct mbox_mailbox *)box;
	EXPECT_TRUE(mailbox_is_readonly(box));
	EXPECT_STREQ(mbox->path, "(read-only mbox stream)");
	std::vector<std::string> texts = read_all(box);
	ASSERT_EQ(texts.size(), 2u);
	EXPECT_EQ(texts[0], "Subject: one\n\nbody one\n");
	EXPECT_EQ(texts[1], "Subject: two\n\nbody two\n");
	mailbox_close(&box);

	// the real INBOX, its file and its index were not touched
	EXPECT_EQ(read_file(inbox_path()), inbox_text);
	box = open_box("INBOX");
	ASSERT_NE(box, nullptr);
	texts = read_all(box);
	ASSERT_EQ(texts.size(), 1u);
	EXPECT_EQ(texts[0], "Subject: real\n\nreal body\n");
	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
	mail_set_seq(mail, 1);
	// The UID from the first save must survive; the stream's two messages must not have left a
	// trace in this index.
	EXPECT_EQ(mail->uid, 1u);
	mail_free(&mail);
	EXPECT_EQ(mailbox_transaction_commit(&t), 0);
	mailbox_close(&box);
}

TEST_F(MboxStorageCase, SyscallErrorsAndDotlockNames)
{
	struct mailbox *box = open_box("INBOX");
	ASSERT_NE(box, nullptr);
	struct mbox_mailbox *mbox = (struct mbox_mailbox *)box;
	enum mail_error error;

	// The function takes the cause from errno, so errno is set directly before each call. A full
	// disk becomes an error of its own that the user can understand.
	errno = ENOSPC;
	EXPECT_EQ(mbox_set_syscall_error(mbox, "write()"), -1);
	EXPECT_EQ(last_error(mstorage, &error), "Not enough disk space");
	EXPECT_EQ(error, MAIL_ERROR_NOSPACE);
	errno = EIO;
	{
		// Other errors give the user only a temporary failure, so the details, meaning the failed
		// call and the file's path, have to be in the log. The block limits the capture to this
		// one call.
		log_capture log;
		EXPECT_EQ(mbox_set_syscall_error(mbox, "write()"), -1);
		ASSERT_EQ(log.errors.size(), 1u);
		EXPECT_NE(log.errors[0].find("write() failed with mbox file " + inbox_path() +
					     ": "), std::string::npos) << log.errors[0];
	}
	(void)last_error(mstorage, &error);
	EXPECT_EQ(error, MAIL_ERROR_TEMP);
	mailbox_close(&box);

	// Only a name that ends in ".lock" counts, with or without something before it: "lock" lacks
	// the dot and "a.locks" goes on after the suffix.
	static const struct {
		const char *name;
		bool dotlock;
	} names[] = {
		{ ".lock", true }, { "a.lock", true }, { "lock", false }, { "a.locks", false },
		{ "", false },
	};
	for (const auto &n : names)
		EXPECT_EQ(mbox_name_is_dotlock(n.name), n.dotlock) << n.name;
}

namespace {

// State shared by the two functions below and the test: the hook that was installed before, the
// commit function that was replaced, and the file to damage. index_commit is one pointer for all
// transactions, so it relies on them starting out with the same commit function. Clearing
// damage_path switches the damage off, as open() then fails.
void (*next_transaction_hook)(struct mail_index_transaction *t);
int (*index_commit)(struct mail_index_transaction *t, uint32_t *seq_r, uoff_t *offset_r);
std::string damage_path;

// The index commit, then another program spoils the file before the driver's
// post-commit synchronisation reads it.
int damaging_commit(struct mail_index_transaction *t, uint32_t *seq_r, uoff_t *offset_r)
{
	// The real commit has to come first, otherwise the damage could hit the save itself and not
	// the synchronisation after it.
	int ret = index_commit(t, seq_r, offset_r);
	char first;
	int fd = open(damage_path.c_str(), O_RDWR);

	// once, after the message is in the file
	if (fd != -1 && pread(fd, &first, 1, 0) == 1 && first == 'F') {
		if (pwrite(fd, "X", 1, 0) != 1)
			abort();
		damage_path.clear();
	}
	if (fd != -1)
		(void)close(fd);
	// The caller gets the real commit's result, so the damage is noticed only when the file is
	// next read.
	return ret;
}

void damaging_transaction_created(struct mail_index_transaction *t)
{
	// The original function is remembered before it is replaced. The earlier hook runs last, so
	// whatever it wraps already contains the damaging commit; it is called without a check and
	// must therefore be set.
	index_commit = t->v.commit;
	t->v.commit = damaging_commit;
	next_transaction_hook(t);
}

}

// The message is in the file and the index when the synchronisation after the commit
// fails: the commit still succeeds, so that the message is not delivered twice.
TEST_F(MboxStorageCase, FailedPostCommitSyncKeepsTheCommit)
{
	struct mailbox *box = open_box("INBOX");
	ASSERT_NE(box, nullptr);

	// Armed only after the INBOX is open, so transactions from opening it are not affected.
	damage_path = inbox_path();
	next_transaction_hook = hook_mail_index_transaction_created;
	hook_mail_index_transaction_created = damaging_transaction_created;
	uint32_t uid;
	{
		log_capture log;
		uid = save(box, "Subject: kept\n\nbody\n");
		// Restored directly after the save and before any expectation, because the hook is global
		// and would otherwise act on later transactions too.
		hook_mail_index_transaction_created = next_transaction_hook;
		bool logged = false;
		// Looks through all captured lines for a fragment, as the synchronisation may log other
		// errors besides this one.
		for (const std::string &line : log.errors)
			logged = logged || line.find("after saving failed") != std::string::npos;
		EXPECT_TRUE(logged);
	}
	EXPECT_EQ(last_commit_ret, 0);
	EXPECT_EQ(uid, 1u);
	std::string text = read_file(inbox_path());
	// Proves that the damage really happened; without this the test could pass although no
	// synchronisation had failed.
	EXPECT_EQ(text.compare(0, 5, "Xrom "), 0) << text;
	EXPECT_NE(text.find("Subject: kept\n"), std::string::npos);
	mailbox_close(&box);
}
