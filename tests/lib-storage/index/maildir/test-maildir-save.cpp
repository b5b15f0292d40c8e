// Maildir saving and copying: file names and directories by flags and keywords, UIDs in
// save order, rollback and failed saves leaving no files, copies by hard link or data
// (keeping the source's name when asked and free),
// readability by an independent maildir reader, and concurrent deliveries.
#include "lib.h"
#include "istream.h"
#include "mail-namespace.h"
#include "mail-user.h"
#include "hostpid.h"
#include "maildir-uidlist.h"
#include "maildir-storage-fixture.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The syncs and renames of the library land here first; while sync_events is set they are
// recorded as "fsync <path>", "fdatasync <path>" and "rename <from> <to>".
static std::vector<std::string> *sync_events = NULL;

// Defined in the test program under the C name, so callers linked against it get this function and
// not the C library's. It goes to the kernel with syscall(), because calling fsync() here would
// call itself. As with the C library's function, a failure gives -1 with errno set.
extern "C" int fsync(int fd)
{
	// The event is recorded before the call is made, so a sync that fails is in the list too. Only
	// a descriptor is passed in, so the path has to be looked up from it.
	if (sync_events != NULL)
		sync_events->push_back("fsync " + fd_path(fd));
	return (int)syscall(SYS_fsync, fd);
}

extern "C" int fdatasync(int fd)
{
	if (sync_events != NULL)
		sync_events->push_back("fdatasync " + fd_path(fd));
	return (int)syscall(SYS_fdatasync, fd);
}

extern "C" int rename(const char *from, const char *to)
{
	// The two paths are joined by single spaces with no quoting. Whoever takes an event apart
	// again relies on paths without spaces.
	if (sync_events != NULL)
		sync_events->push_back(std::string("rename ") + from + " " + to);
	return (int)syscall(SYS_rename, from, to);
}

// Fixture for the save and copy tests. Its helpers look at a mailbox from both sides: only_file
// goes to the directory on disk, mail_text goes through the mailbox API, and open_copy_boxes
// prepares the pair of mailboxes for the copy tests.
class MaildirSaveTest : public MaildirStorageTest {
protected:
	// the single file in root/dir
	std::string only_file(const std::string &dir)
	{
		std::vector<std::string> names = list_dir(dir);
		// Not fatal, as the function returns a value: with no file the caller gets "" and goes on,
		// with several it gets the first of the list.
		EXPECT_EQ(names.size(), 1U) << dir;
		return names.empty() ? "" : names[0];
	}
	// INBOX and Dest of a new storage made after the copy settings were set, synced.
	void open_copy_boxes(struct mailbox **src_r, struct mailbox **dest_r)
	{
		const char *error;
		struct mail_storage *storage = create_maildir("maildir:" + root, &error);
		// A fatal assertion leaves only this helper, not the test that called it, so callers wrap
		// the call in ASSERT_NO_FATAL_FAILURE before they use the two mailboxes.
		ASSERT_NE(storage, nullptr) << error;
		ASSERT_EQ(mail_storage_mailbox_create(storage, "Dest", false), 0);
		*src_r = mailbox_open(storage, "INBOX", NULL, MAILBOX_OPEN_KEEP_RECENT);
		*dest_r = mailbox_open(storage, "Dest", NULL, MAILBOX_OPEN_KEEP_RECENT);
		ASSERT_NE(*src_r, nullptr);
		ASSERT_NE(*dest_r, nullptr);
		sync_box(*src_r);
		sync_box(*dest_r);
	}
	std::string mail_text(struct mailbox *box, uint32_t uid)
	{
		// The sync comes first so that messages stored since the last one are in the view. The UID
		// is then turned into a sequence, which mail_set_seq needs. An unknown UID gives sequence
		// 0, is reported as a failure, and the result is "".
		sync_box(box);
		struct mailbox_transaction_context *t =
			mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
		struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
		std::string text;
		uint32_t seq1, seq2;

		mailbox_get_seq_range(box, uid, uid, &seq1, &seq2);
		EXPECT_EQ(seq1, seq2);
		EXPECT_NE(seq1, 0U) << "no UID " << uid;
		if (seq1 != 0) {
			mail_set_seq(mail, seq1);
			text = read_mail(mail);
		}
		mail_free(&mail);
		// Nothing was changed through this transaction, so it is rolled back. The mail is freed
		// first because it was allocated from the transaction.
		mailbox_transaction_rollback(&t);
		return text;
	}
};

TEST_F(MaildirSaveTest, FileNamesFollowFlagsAndRecent)
{
	const struct {
		enum mail_flags flags;
		enum mailbox_open_flags open_flags;
		const char *dir, *suffix;
	} cases[] = {
		{ (enum mail_flags)0, MAILBOX_OPEN_KEEP_RECENT, "new", "" },
		{ MAIL_SEEN, MAILBOX_OPEN_KEEP_RECENT, "cur", ":2,S" },
		{ MAIL_SEEN | MAIL_FLAGGED | MAIL_ANSWERED, MAILBOX_OPEN_KEEP_RECENT, "cur",
		  ":2,FRS" },
		// without keeping \Recent there are no flags left: a bare information part
		{ (enum mail_flags)0, (enum mailbox_open_flags)0, "cur", ":2," },
	};
	const std::string text = "Subject: hi\n\nbody\n";

	for (const auto &c : cases) {
		// Every case gets its own mailbox, so each save can expect UID 1 and a directory with one
		// file. Only letters and digits are kept: "Boxcur:2,FRS" becomes "Boxcur2FRS", and the
		// four cases give Boxnew, Boxcur2S, Boxcur2FRS and Boxcur2.
		std::string name = std::string("Box") + c.dir + c.suffix;
		name.erase(std::remove_if(name.begin(), name.end(),
					  [](char ch) { return !isalnum((unsigned char)ch); }),
			   name.end());
		ASSERT_EQ(mail_storage_mailbox_create(mstorage, name.c_str(), false), 0);
		struct mailbox *box = open_box(name.c_str(), c.open_flags);
		ASSERT_NE(box, nullptr);
		sync_box(box);
		uint32_t uid = save(box, text, c.flags);
		EXPECT_EQ(uid, 1U) << name;

		std::string dir = "." + name + "/" + c.dir;
		std::string fname = only_file(dir);
		// W is the size with CRLF line ends
		size_t vsize = text.size() + std::count(text.begin(), text.end(), '\n');
		// The text has 18 bytes and 3 line feeds, each of which counts one more as CRLF, so W is
		// 21. The name must then end in ",W=21" in new/ and, for example, in ",W=21:2,S" in cur/.
		std::string expect_end = ",W=" + std::to_string(vsize) + c.suffix;
		// The name has to be longer than the expected end, so a file name made of nothing but the
		// size and flags does not pass.
		EXPECT_TRUE(fname.size() > expect_end.size() &&
			    fname.compare(fname.size() - expect_end.size(), expect_end.size(),
					  expect_end) == 0) << fname << " in " << dir;
		EXPECT_EQ(read_file(root + "/" + dir + "/" + fname), text);
		EXPECT_TRUE(list_dir("." + name + "/tmp").empty());
		EXPECT_EQ(mail_text(box, uid), text);
		EXPECT_EQ(mailbox_close(&box), 0);
	}
}

TEST_F(MaildirSaveTest, KeywordsGetLettersInTheKeywordsFile)
{
	struct mailbox *box = open_box("INBOX", MAILBOX_OPEN_KEEP_RECENT);
	ASSERT_NE(box, nullptr);
	sync_box(box);

	uint32_t uid = save(box, "Subject: k\n\nx\n", (enum mail_flags)0, { "$Label1", "Junk" });
	EXPECT_EQ(uid, 1U);
	// The message has no flags but is looked for in cur/: the keyword letters stand in the
	// information part after ":2,".
	std::string fname = only_file("cur");
	// Letters are given in the order in which the keywords were passed: $Label1 is number 0 and
	// gets 'a', Junk is number 1 and gets 'b'. The same numbers stand in the keywords file.
	EXPECT_EQ(fname.substr(fname.size() - 5), ":2,ab") << fname;
	EXPECT_EQ(read_file(root + "/" MAILDIR_KEYWORDS_NAME), "0 $Label1\n1 Junk\n");

	// a new mailbox object reads the keywords back from the name
	EXPECT_EQ(mailbox_close(&box), 0);
	box = open_box("INBOX");
	sync_box(box);
	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
	mail_set_seq(mail, 1);
	const char *const *kw = mail_get_keywords(mail);
	// The list ends with NULL. Each entry is asserted before the next one is read, so a list that
	// is too short stops the test and is not read past its end.
	ASSERT_NE(kw[0], nullptr);
	EXPECT_STREQ(kw[0], "$Label1");
	ASSERT_NE(kw[1], nullptr);
	EXPECT_STREQ(kw[1], "Junk");
	EXPECT_EQ(kw[2], nullptr);
	mail_free(&mail);
	mailbox_transaction_rollback(&t);
	EXPECT_EQ(mailbox_close(&box), 0);
}

TEST_F(MaildirSaveTest, SavesOfOneTransactionGetUidsInSaveOrder)
{
	struct mailbox *box = open_box("INBOX", MAILBOX_OPEN_KEEP_RECENT);
	ASSERT_NE(box, nullptr);
	sync_box(box);
	EXPECT_EQ(save(box, "Subject: first\n\n1\n"), 1U);

	// The three saves share one transaction, so their UIDs are handed out together at the commit
	// and not one by one.
	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, MAILBOX_TRANSACTION_FLAG_EXTERNAL);
	const char *texts[] = { "Subject: a\n\na\n", "Subject: b\n\nb\n", "Subject: c\n\nc\n" };
	for (const char *text : texts) {
		struct mail_save_context *ctx = mailbox_save_alloc(t);
		mailbox_save_set_flags(ctx, MAIL_SEEN, NULL);
		struct istream *input = i_stream_create_from_data(text, strlen(text));
		ASSERT_EQ(mailbox_save_begin(&ctx, input), 0);
		EXPECT_EQ(mailbox_save_continue(ctx), 0);
		EXPECT_EQ(mailbox_save_finish(&ctx), 0);
		i_stream_unref(&input);
	}
	uint32_t uid_validity, first_uid, last_uid;
	ASSERT_EQ(mailbox_transaction_commit_get_uids(&t, &uid_validity, &first_uid, &last_uid), 0);
	// UID 1 went to the message saved before, so the three saves get 2, 3 and 4. The loop below
	// then checks the order as well as the range: first_uid + i must hold texts[i].
	EXPECT_EQ(first_uid, 2U);
	EXPECT_EQ(last_uid, 4U);
	EXPECT_NE(uid_validity, 0U);
	for (uint32_t i = 0; i < 3; i++)
		EXPECT_EQ(mail_text(box, first_uid + i), texts[i]);
	EXPECT_EQ(mailbox_close(&box), 0);
}

TEST_F(MaildirSaveTest, RollbackAndFailedSavesLeaveNoFiles)
{
	struct mailbox *box = open_box("INBOX", MAILBOX_OPEN_KEEP_RECENT);
	ASSERT_NE(box, nullptr);
	sync_box(box);

	// The first round finishes both saves and rolls the transaction back. The second cancels the
	// second save and then tries to commit. Both must end with the same empty directories.
	for (int cancel = 0; cancel < 2; cancel++) {
		struct mailbox_transaction_context *t =
			mailbox_transaction_begin(box, MAILBOX_TRANSACTION_FLAG_EXTERNAL);
		for (int i = 0; i < 2; i++) {
			const char *text = "Subject: r\n\nr\n";
			struct mail_save_context *ctx = mailbox_save_alloc(t);
			struct istream *input = i_stream_create_from_data(text, strlen(text));
			ASSERT_EQ(mailbox_save_begin(&ctx, input), 0);
			EXPECT_EQ(mailbox_save_continue(ctx), 0);
			if (cancel != 0 && i == 1)
				mailbox_save_cancel(&ctx);
			else
				EXPECT_EQ(mailbox_save_finish(&ctx), 0);
			i_stream_unref(&input);
		}
		// Before the transaction ends, finished saves wait in tmp/: two in the first round, one in
		// the second, as the cancelled save has already removed its own file.
		EXPECT_EQ(list_dir("tmp").size(), cancel != 0 ? 1U : 2U);
		if (cancel != 0) {
			// one file for two appends: committing would misnumber the files
			EXPECT_EQ(mailbox_transaction_commit(&t), -1);
		} else {
			mailbox_transaction_rollback(&t);
		}
		EXPECT_TRUE(list_dir("tmp").empty());
		EXPECT_TRUE(list_dir("new").empty());
		EXPECT_TRUE(list_dir("cur").empty());
	}
	struct mailbox_status status;
	// Empty directories are not enough: a full sync must also count no messages, so the index has
	// kept nothing of the four saves.
	EXPECT_EQ(mailbox_sync(box, MAILBOX_SYNC_FLAG_FULL_READ, STATUS_MESSAGES, &status), 0);
	EXPECT_EQ(status.messages, 0U);
	EXPECT_EQ(mailbox_close(&box), 0);
}

TEST_F(MaildirSaveTest, CopiesLinkBetweenMaildirsButNeverFromRaw)
{
	env.set("MAILDIR_COPY_WITH_HARDLINKS", "1");
	const char *error;
	struct mailbox *src, *dest;
	ASSERT_NO_FATAL_FAILURE(open_copy_boxes(&src, &dest));
	const std::string text = "Subject: linked\n\nsame inode\n";
	ASSERT_EQ(save(src, text), 1U);
	sync_box(src);

	// from another maildir: a hard link that keeps the source's W field
	struct mailbox_transaction_context *st =
		mailbox_transaction_begin(src, (enum mailbox_transaction_flags)0);
	struct mail *mail = mail_alloc(st, (enum mail_fetch_field)0, NULL);
	mail_set_seq(mail, 1);
	struct mailbox_transaction_context *dt =
		mailbox_transaction_begin(dest, MAILBOX_TRANSACTION_FLAG_EXTERNAL);
	// The source mail must stay open for the copy. The destination is committed first, then the
	// mail is freed and its transaction ended.
	ASSERT_EQ(mailbox_copy(dt, mail, MAIL_SEEN, NULL, NULL), 0);
	ASSERT_EQ(mailbox_transaction_commit(&dt), 0);
	mail_free(&mail);
	mailbox_transaction_rollback(&st);

	std::string src_name = only_file("new");
	std::string dest_name = only_file(".Dest/cur");
	struct stat st1, st2;
	ASSERT_EQ(stat((root + "/new/" + src_name).c_str(), &st1), 0);
	ASSERT_EQ(stat((root + "/.Dest/cur/" + dest_name).c_str(), &st2), 0);
	// The same inode number proves a link, as both paths lie under one root. The count of 2 is the
	// name in new/ plus the name in .Dest/cur/.
	EXPECT_EQ(st1.st_ino, st2.st_ino);
	EXPECT_EQ(st2.st_nlink, 2U);
	// The source lies in new/ without an information part, so the text from ",W=" to the end is
	// just the size field. Here it is ",W=31": 28 bytes and 3 line feeds. The copy, made with
	// MAIL_SEEN, must contain ",W=31:2,S".
	std::string w = src_name.substr(src_name.find(",W="));
	EXPECT_NE(dest_name.find(w + ":2,S"), std::string::npos) << dest_name;
	EXPECT_EQ(mail_text(dest, 1), text);

	// from the program's input file: copied, never linked
	struct mail_user *raw_user = mail_user_init("raw", NULL);
	users.push_back(raw_user);
	struct mail_namespace *ns = mail_namespaces_init_empty(raw_user);
	ns->flags |= NAMESPACE_FLAG_INTERNAL;
	ASSERT_EQ(mail_storage_create(ns, "raw", root.c_str(), MAIL_STORAGE_FLAG_FULL_FS_ACCESS,
				      FILE_LOCK_METHOD_FCNTL, &error), 0) << error;
	const std::string input_path = root + "/input.eml";
	const std::string raw_text = "Subject: raw\n\nfrom the input\n";
	write_file(input_path, raw_text);
	// The raw storage opens a mailbox by the path of a file, so the one message in it is the input
	// file itself.
	struct mailbox *raw = mailbox_open(ns->storage, input_path.c_str(), NULL,
					   (enum mailbox_open_flags)0);
	ASSERT_NE(raw, nullptr);
	sync_box(raw);
	st = mailbox_transaction_begin(raw, (enum mailbox_transaction_flags)0);
	mail = mail_alloc(st, (enum mail_fetch_field)0, NULL);
	mail_set_seq(mail, 1);
	dt = mailbox_transaction_begin(dest, MAILBOX_TRANSACTION_FLAG_EXTERNAL);
	ASSERT_EQ(mailbox_copy(dt, mail, (enum mail_flags)0, NULL, NULL), 0);
	ASSERT_EQ(mailbox_transaction_commit(&dt), 0);
	mail_free(&mail);
	mailbox_transaction_rollback(&st);

	// The hard link setting is still on from the start of the test, so a link count of 1 on both
	// files shows that the source decided for a copy of the data.
	ASSERT_EQ(stat(input_path.c_str(), &st1), 0);
	EXPECT_EQ(st1.st_nlink, 1U);
	std::string copied = only_file(".Dest/new");
	ASSERT_EQ(stat((root + "/.Dest/new/" + copied).c_str(), &st2), 0);
	EXPECT_EQ(st2.st_nlink, 1U);
	// The mask drops the file type from st_mode and leaves the permission bits.
	EXPECT_EQ(st2.st_mode & 07777, 0600U);
	// The linked copy took UID 1 in Dest, so this one is UID 2.
	EXPECT_EQ(mail_text(dest, 2), raw_text);

	EXPECT_EQ(mailbox_close(&raw), 0);
	EXPECT_EQ(mailbox_close(&src), 0);
	EXPECT_EQ(mailbox_close(&dest), 0);
}

TEST_F(MaildirSaveTest, PreservedCopiesKeepTheSourceBaseUnlessTheDestinationHasIt)
{
	env.set("MAILDIR_COPY_WITH_HARDLINKS", "1");
	env.set("MAILDIR_COPY_PRESERVE_FILENAME", "1");
	struct mailbox *src, *dest;
	ASSERT_NO_FATAL_FAILURE(open_copy_boxes(&src, &dest));
	const std::string text = "Subject: preserved\n\nsame name\n";
	ASSERT_EQ(save(src, text), 1U);
	sync_box(src);
	const std::string src_name = only_file("new");
	struct stat src_st;
	// The source's inode is noted once, before any copy, and both copies are compared with it at
	// the end.
	ASSERT_EQ(stat((root + "/new/" + src_name).c_str(), &src_st), 0);

	// the first copy takes the source's name; the second finds it taken in the
	// destination and gets a new one, keeping the W field
	for (unsigned int i = 0; i < 2; i++) {
		SCOPED_TRACE(i);
		struct mailbox_transaction_context *st =
			mailbox_transaction_begin(src, (enum mailbox_transaction_flags)0);
		struct mail *mail = mail_alloc(st, (enum mail_fetch_field)0, NULL);
		mail_set_seq(mail, 1);
		struct mailbox_transaction_context *dt =
			mailbox_transaction_begin(dest, MAILBOX_TRANSACTION_FLAG_EXTERNAL);
		// Copied without flags into a mailbox that keeps \Recent, the file goes to new/ with no
		// information part, so its name can be compared with the source's as a whole.
		ASSERT_EQ(mailbox_copy(dt, mail, (enum mail_flags)0, NULL, NULL), 0);
		ASSERT_EQ(mailbox_transaction_commit(&dt), 0);
		mail_free(&mail);
		mailbox_transaction_rollback(&st);
		EXPECT_EQ(mail_text(dest, i + 1), text);
	}
	std::vector<std::string> names = list_dir(".Dest/new");
	ASSERT_EQ(names.size(), 2U);
	// Nothing is assumed about which of the two names is listed first. The preserved one is found
	// by its name, and the other must be the renamed one.
	auto preserved = std::find(names.begin(), names.end(), src_name);
	ASSERT_NE(preserved, names.end()) << names[0] << " " << names[1];
	const std::string &renamed = names[preserved == names.begin() ? 1 : 0];
	const std::string w = src_name.substr(src_name.find(",W="));
	// Everything from the first comma on must equal the source's size field, ",W=33" for this
	// text, so the new name has neither a further field nor flags.
	EXPECT_EQ(renamed.substr(renamed.find(",")), w) << renamed;
	for (const std::string &name : names) {
		struct stat st;
		ASSERT_EQ(stat((root + "/.Dest/new/" + name).c_str(), &st), 0);
		// The copy that got a new name must still be a link to the source: a name that is taken
		// changes the name, not the way of copying.
		EXPECT_EQ(st.st_ino, src_st.st_ino) << name;
	}
	EXPECT_EQ(mailbox_close(&src), 0);
	EXPECT_EQ(mailbox_close(&dest), 0);
}

TEST_F(MaildirSaveTest, AnIndependentReaderSeesTheDeliveredMessages)
{
	const struct {
		const char *text;
		enum mail_flags flags;
		const char *python_flags;
	} cases[] = {
		{ "Subject: one\n\nplain\n", (enum mail_flags)0, "" },
		{ "Subject: two\n\nseen\n", MAIL_SEEN, "S" },
		{ "Subject: three\n\nflagged and answered\n", MAIL_FLAGGED | MAIL_ANSWERED, "FR" },
		{ "Subject: four\n\ndraft, deleted\n", MAIL_DRAFT | MAIL_DELETED, "DT" },
	};
	struct mailbox *box = open_box("INBOX", MAILBOX_OPEN_KEEP_RECENT);
	ASSERT_NE(box, nullptr);
	sync_box(box);
	std::string expected;
	for (const auto &c : cases) {
		ASSERT_NE(save(box, c.text, c.flags), 0U);
		std::string hex;
		// The texts contain line feeds, so each is written as hex to fit on one line of the
		// comparison. The cast keeps bytes above 127 from being widened to a negative number,
		// which would print more than two digits.
		for (const char *p = c.text; *p != '\0'; p++) {
			char buf[3];
			snprintf(buf, sizeof(buf), "%02x", (unsigned char)*p);
			hex += buf;
		}
		// The script's print puts a space between its two values even when the flags are empty, so
		// the first case is expected as a space followed by the hex.
		expected += std::string(c.python_flags) + " " + hex + "\n";
	}
	EXPECT_EQ(mailbox_close(&box), 0);

	std::string script = root + "/reader.py";
	write_file(script,
		"import mailbox, sys\n"
		"md = mailbox.Maildir(sys.argv[1], factory=None, create=False)\n"
		"rows = sorted((m.get_flags(), md.get_bytes(k).hex()) for k, m in md.items())\n"
		"for f, b in sorted(rows, key=lambda r: r[1]):\n"
		"    print(f, b)\n");
	std::string out;
	FILE *p = popen(("python3 " + script + " " + root).c_str(), "r");
	ASSERT_NE(p, nullptr);
	char buf[4096];
	size_t n;
	// The output is read to its end before pclose, which waits for the script: a script blocked on
	// a full pipe would never exit.
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, n);
	// The exit status is checked too, so a python3 that is not found or a script that stops with
	// an exception fails here.
	EXPECT_EQ(pclose(p), 0);

	std::vector<std::string> lines;
	std::stringstream ss(expected);
	for (std::string line; std::getline(ss, line);)
		lines.push_back(line);
	// Sorted by the hex after the first space, as the script does, because the reader's own order
	// is not fixed. The texts differ, so no two rows compare equal.
	std::sort(lines.begin(), lines.end(), [](const std::string &a, const std::string &b) {
		return a.substr(a.find(' ') + 1) < b.substr(b.find(' ') + 1);
	});
	std::string sorted_expected;
	for (const std::string &line : lines)
		sorted_expected += line + "\n";
	EXPECT_EQ(out, sorted_expected);
}

// 8 processes deliver 10 messages each into one INBOX at once.
TEST_F(MaildirSaveTest, ConcurrentDeliveriesStoreEveryMessageOnce)
{
	const unsigned int procs = 8, per_proc = 10;
	std::vector<pid_t> pids;

	for (unsigned int n = 0; n < procs; n++) {
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			// file names carry the pid: take this process's own
			hostpid_init();
			struct mailbox *box = mailbox_open(mstorage, "INBOX", NULL,
							   MAILBOX_OPEN_KEEP_RECENT);
			bool ok = box != NULL;
			for (unsigned int i = 0; ok && i < per_proc; i++) {
				// Each text names its process and its number, such as "p3" with "m7", so two equal
				// texts later on can only mean that one message was stored twice.
				std::string text = "Subject: p" + std::to_string(n) + "\n\nm" +
					std::to_string(i) + "\n";
				// a busy UID list lock stores the file without a UID, yet the
				// commit succeeds: a failure would make the caller deliver again
				(void)save(box, text);
				if (last_commit_ret != 0) {
					fprintf(stderr, "commit failed: %s\n",
						mail_storage_get_last_error(box->storage, NULL));
					ok = false;
				}
			}
			if (box != NULL && mailbox_close(&box) < 0)
				ok = false;
			// The child must not return into the test runner, where it would go on with the
			// remaining tests, so it leaves with _exit. Its failed expectations are unknown to the
			// parent, and only the exit status carries them over.
			_exit(ok && !::testing::Test::HasFailure() ? 0 : 1);
		}
		pids.push_back(pid);
	}
	for (pid_t pid : pids) {
		int status;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}

	// Opened once all the children are done. The sync gives UIDs to files that were stored without
	// one, so all 80 messages can be counted.
	struct mailbox *box = open_box("INBOX", MAILBOX_OPEN_KEEP_RECENT);
	ASSERT_NE(box, nullptr);
	sync_box(box);
	std::vector<std::string> texts;
	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
	struct mailbox_status status;
	mailbox_get_status(box, STATUS_MESSAGES, &status);
	EXPECT_EQ(list_dir("new").size(), procs * per_proc);
	ASSERT_EQ(status.messages, procs * per_proc) << read_file(root + "/" MAILDIR_UIDLIST_NAME);
	uint32_t prev_uid = 0;
	for (uint32_t seq = 1; seq <= status.messages; seq++) {
		mail_set_seq(mail, seq);
		// prev_uid starts at 0, so this also rejects a UID of 0.
		EXPECT_GT(mail->uid, prev_uid);
		prev_uid = mail->uid;
		texts.push_back(read_mail(mail));
	}
	mail_free(&mail);
	mailbox_transaction_rollback(&t);
	std::sort(texts.begin(), texts.end());
	// After sorting, equal texts would be neighbours. Together with the count of 80 this shows
	// that each message is there once.
	EXPECT_EQ(std::adjacent_find(texts.begin(), texts.end()), texts.end());
	EXPECT_EQ(list_dir("new").size(), procs * per_proc);
	EXPECT_TRUE(list_dir("tmp").empty());

	// the UID list: every file once, UIDs rising
	std::stringstream ss(read_file(root + "/" MAILDIR_UIDLIST_NAME));
	std::string line;
	// The first line is the header and not a record.
	std::getline(ss, line);
	uint32_t prev = 0, count = 0;
	while (std::getline(ss, line)) {
		// strtoul stops at the space after the UID. A line that does not start with a number gives
		// 0 and fails the check below.
		uint32_t uid = (uint32_t)strtoul(line.c_str(), NULL, 10);
		EXPECT_GT(uid, prev) << line;
		prev = uid;
		count++;
	}
	EXPECT_EQ(count, procs * per_proc);
	EXPECT_EQ(mailbox_close(&box), 0);
}

// The index commit fails after the files are in new/ and in the UID list: the commit
// reports -1, yet the message is stored once and the next sync gives it its UID.
static void (*next_transaction_hook)(struct mail_index_transaction *t);
// The functions of the transaction that was last changed, as they were before. There is one place
// for them, so only one such transaction may be open at a time.
static struct mail_index_transaction_vfuncs failing_super_orig;

// Rolls the index transaction back through the saved function, so that it is properly ended, and
// then reports failure. The two results for the caller are left unset.
static int failing_index_commit(struct mail_index_transaction *t, uint32_t *, uoff_t *)
{
	failing_super_orig.rollback(t);
	return -1;
}

static void failing_transaction_created(struct mail_index_transaction *t)
{
	// The former hook runs first, so that super is saved and changed only after that hook has done
	// its part.
	next_transaction_hook(t);
	struct index_transaction_context *it = index_transaction_get_context(t);
	// Transactions without a storage context, and those of mailboxes that cannot save, keep their
	// own commit.
	if (it != NULL && it->ibox->box.v.save_alloc != NULL) {
		failing_super_orig = it->super;
		// Only the commit in super is replaced. The storage's own commit still runs, moves the
		// file and reaches the failure when it calls down to the index.
		it->super.commit = failing_index_commit;
	}
}

TEST_F(MaildirSaveTest, AFailedIndexCommitAfterTheMoveStillStoresTheMessageOnce)
{
	struct mailbox *box = open_box("INBOX", MAILBOX_OPEN_KEEP_RECENT);
	ASSERT_NE(box, nullptr);
	sync_box(box);

	next_transaction_hook = hook_mail_index_transaction_created;
	hook_mail_index_transaction_created = failing_transaction_created;
	const std::string text = "Subject: late failure\n\nstill here\n";
	uint32_t uid = save(box, text);
	// The hook is put back straight after the one save, because the sync below needs an index
	// transaction that can commit.
	hook_mail_index_transaction_created = next_transaction_hook;
	EXPECT_EQ(uid, 0U);
	EXPECT_EQ(last_commit_ret, -1);

	EXPECT_EQ(list_dir("new").size(), 1U);
	EXPECT_TRUE(list_dir("tmp").empty());
	struct mailbox_status status;
	ASSERT_EQ(mailbox_sync(box, MAILBOX_SYNC_FLAG_FULL_READ, STATUS_MESSAGES, &status), 0);
	ASSERT_EQ(status.messages, 1U);
	EXPECT_EQ(mail_text(box, 1), text);
	EXPECT_EQ(mailbox_close(&box), 0);
}

// A delivery leaves the UID list's position in the index; the next one, in a mailbox
// opened anew as a new process does, reads only what was appended since, and the whole
// file when it was replaced or cut below that position.
TEST_F(MaildirSaveTest, ADeliveryReadsTheUidListFromWhereTheLastOneLeftIt)
{
	const std::string uidlist = root + "/pelmora-uidlist";
	// Tells how the list was read: in the checks below it is 0 after the whole file was read, and
	// otherwise the last UID the delivery before had left, first 1 and later 4.
	auto head_uid = [](struct mailbox *box) {
		return maildir_uidlist_get_head_uid(((struct maildir_mailbox *)box)->uidlist);
	};
	struct mailbox *box = open_box("INBOX", MAILBOX_OPEN_KEEP_RECENT);
	ASSERT_NE(box, nullptr);
	EXPECT_EQ(save(box, "Subject: one\n\n1\n"), 1U);
	EXPECT_EQ(mailbox_close(&box), 0);

	// another process stored a file and appended its line, then died before its index
	// commit
	const std::string foreign = "Subject: foreign\n\n2\n";
	write_file(root + "/cur/1000.M1P99.other:2,", foreign);
	std::string text = read_file(uidlist);
	write_file(uidlist + ".add", "2 :1000.M1P99.other:2,\n");
	// The shell's >> lets the file grow in place. It keeps its inode, so the position left by the
	// first delivery is still good.
	ASSERT_EQ(system(("cat '" + uidlist + ".add' >> '" + uidlist + "'").c_str()), 0);

	box = open_box("INBOX", MAILBOX_OPEN_KEEP_RECENT);
	EXPECT_EQ(save(box, "Subject: three\n\n3\n"), 3U);
	// UID 3 shows that the foreign line with UID 2 was read, and a head of 1 that reading began
	// after the first record. This is asked before mail_text, which syncs the mailbox.
	EXPECT_EQ(head_uid(box), 1U);
	EXPECT_EQ(mail_text(box, 2), foreign);
	EXPECT_EQ(mailbox_close(&box), 0);

	// replaced by a rename: a new inode, read whole
	text = read_file(uidlist);
	write_file(uidlist + ".new", text);
	// The content stays the same, byte for byte. Only the inode differs, and that alone must be
	// enough to give up the saved position.
	ASSERT_EQ(rename((uidlist + ".new").c_str(), uidlist.c_str()), 0);
	box = open_box("INBOX", MAILBOX_OPEN_KEEP_RECENT);
	EXPECT_EQ(save(box, "Subject: four\n\n4\n"), 4U);
	EXPECT_EQ(head_uid(box), 0U);
	EXPECT_EQ(mailbox_close(&box), 0);

	// the next delivery reads from the new file's position again
	box = open_box("INBOX", MAILBOX_OPEN_KEEP_RECENT);
	EXPECT_EQ(save(box, "Subject: five\n\n5\n"), 5U);
	EXPECT_EQ(head_uid(box), 4U);
	EXPECT_EQ(mailbox_close(&box), 0);

	// cut in place below the position: read whole
	text = read_file(uidlist);
	// Keeps everything up to the line feed before the record of UID 4, so the records of 4 and 5
	// go and the file still ends with a whole line.
	ASSERT_EQ(truncate(uidlist.c_str(), text.rfind("\n4 ") + 1), 0);
	box = open_box("INBOX", MAILBOX_OPEN_KEEP_RECENT);
	// The list now ends at UID 3, yet the new message must get 6: UIDs 4 and 5 were given out and
	// are not used again.
	EXPECT_EQ(save(box, "Subject: six\n\n6\n"), 6U);
	EXPECT_EQ(head_uid(box), 0U);
	EXPECT_EQ(mail_text(box, 3), "Subject: three\n\n3\n");
	EXPECT_EQ(mailbox_close(&box), 0);
}

// What protects a delivery on a crash, in order: the message file reaches the disk before
// its rename makes it visible, new/ is synced after, the UID list line is synced, and a
// rewritten index file is synced before it replaces the old one.
TEST_F(MaildirSaveTest, DeliveriesSyncBeforeTheyRename)
{
	std::vector<std::string> events;
	// Gives the position of the first matching event, or -1 when there is none.
	auto index_of = [&](const std::string &event) {
		auto it = std::find(events.begin(), events.end(), event);
		return it == events.end() ? -1 : (int)(it - events.begin());
	};
	struct mailbox *box = open_box("INBOX", MAILBOX_OPEN_KEEP_RECENT);
	ASSERT_NE(box, nullptr);
	sync_box(box);
	EXPECT_EQ(mailbox_close(&box), 0);

	bool index_written = false;
	// The index file is not rewritten by every delivery, so several are made, and index_written
	// records that at least one of them did it.
	for (unsigned int i = 0; i < 12; i++) {
		SCOPED_TRACE(i);
		events.clear();
		box = open_box("INBOX", MAILBOX_OPEN_KEEP_RECENT);
		// Recording covers the save and its commit only, not the opening and closing of the
		// mailbox.
		sync_events = &events;
		uint32_t uid = save(box, "Subject: " + std::to_string(i) + "\n\nbody\n");
		sync_events = NULL;
		EXPECT_EQ(mailbox_close(&box), 0);
		ASSERT_EQ(uid, i + 1);

		std::vector<std::string> files = list_dir("new");
		ASSERT_EQ(files.size(), i + 1);
		int renamed = -1;
		std::string tmp_path;
		for (unsigned int e = 0; e < events.size(); e++) {
			// rfind with position 0 tests only the start of the string. The event wanted is the
			// rename of the message file out of tmp/.
			if (events[e].rfind("rename " + root + "/tmp/", 0) == 0) {
				renamed = e;
				// "rename " has 7 characters, so the source path starts at 7 and runs up to the
				// next space.
				tmp_path = events[e].substr(7, events[e].find(' ', 7) - 7);
			}
		}
		ASSERT_GE(renamed, 0);
		int synced = index_of("fsync " + tmp_path);
		// Needed beside the comparison below: a missing sync gives -1, which would count as
		// earlier than the rename.
		EXPECT_GE(synced, 0);
		EXPECT_LT(synced, renamed);
		EXPECT_GT(index_of("fdatasync " + root + "/new"), renamed);
		// appended to, or (the first time) written whole under its temporary name
		EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const std::string &e) {
			// Only the beginning is compared, so a temporary name that continues after
			// "pelmora-uidlist" matches as well.
			return e.rfind("fdatasync " + root + "/pelmora-uidlist", 0) == 0;
		}));

		int index_renamed = index_of("rename " + root + "/pelmora.index.tmp " + root +
					     "/pelmora.index");
		// A delivery without this rename has left the index file in place, and there is no order
		// to check.
		if (index_renamed >= 0) {
			index_written = true;
			int index_synced = index_of("fdatasync " + root + "/pelmora.index.tmp");
			EXPECT_GE(index_synced, 0);
			EXPECT_LT(index_synced, index_renamed);
		}
	}
	// Without this the order of the index file's sync and rename could go unchecked in all 12
	// rounds and the test would still pass.
	EXPECT_TRUE(index_written);
}
