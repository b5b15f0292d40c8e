// mbox synchronisation: UIDs for a file written by others, their later changes, expunges,
// header growth, the pseudo message, UID validity, lazy writes, partial runs, the change test.
#include "lib.h"
#include "unlink-directory.h"
#include "mail-storage.h"
#include "mbox-sync-private.h"
#include "mbox-fixture.h"
#include "mail-index-private.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <utime.h>

// Data syncs of the watched mailbox's file made by its synchronisation runs.
static struct mbox_mailbox *fdatasync_watched = NULL;
static unsigned int fdatasync_sync_calls = 0;

extern "C" int fdatasync(int fd)
{
	if (fdatasync_watched != NULL && fd == fdatasync_watched->mbox_fd &&
	    fdatasync_watched->syncing)
		fdatasync_sync_calls++;
	return (int)syscall(SYS_fdatasync, fd);
}

namespace {

const char *const from_line = "From sender@example.com  Mon Jan  1 00:00:00 2024\n";

std::string mbox_msg(const std::string &headers, const std::string &body)
{
	return from_line + headers + "\n" + body;
}

// Messages as another mail program writes them: a blank line between them and a final LF.
std::string mbox_join(const std::vector<std::string> &msgs)
{
	std::string text;

	for (size_t i = 0; i < msgs.size(); i++) {
		if (i > 0)
			text += "\n";
		text += msgs[i];
	}
	return msgs.empty() ? text : text + "\n";
}

std::vector<std::string> mbox_split(const std::string &text)
{
	std::vector<std::string> msgs;
	size_t start = 0;

	for (;;) {
		size_t next = text.find("\nFrom ", start);
		if (next == std::string::npos) {
			std::string last = text.substr(start);
			if (!last.empty() && last.back() == '\n')
				last.pop_back();
			if (!last.empty())
				msgs.push_back(last);
			return msgs;
		}
		msgs.push_back(text.substr(start, next - start));
		start = next + 1;
	}
}

// Removes the header line that begins with prefix (its leading LF included).
void drop_line(std::string &msg, const std::string &prefix)
{
	size_t pos = msg.find("\n" + prefix);
	ASSERT_NE(pos, std::string::npos) << msg;
	msg.erase(pos, msg.find('\n', pos + 1) - pos);
}

bool logged(const log_capture &log, const std::string &text)
{
	for (const std::string &line : log.errors)
		if (line.find(text) != std::string::npos)
			return true;
	return false;
}

const std::vector<std::string> three = {
	mbox_msg("Subject: one\nMessage-ID: <1@example.com>\n", "body one\n"),
	mbox_msg("Subject: two\nMessage-ID: <2@example.com>\n", "body two\n"),
	mbox_msg("Subject: three\nMessage-ID: <3@example.com>\n", "body three\n"),
};

class MboxSyncTest : public MboxStorageTest {
protected:
	void TearDown() override
	{
		if (box != NULL) {
			EXPECT_EQ(mailbox_close(&box), 0);
		}
		MboxStorageTest::TearDown();
	}

	void open_inbox(const std::string &text)
	{
		write_file(inbox_path(), text);
		box = open_box("INBOX");
		ASSERT_NE(box, nullptr);
	}
	// The file of text under a fresh index, whatever the test opened before.
	void open_fresh_inbox(const std::string &text)
	{
		if (box != NULL) {
			ASSERT_EQ(mailbox_close(&box), 0);
		}
		index_storage_destroy_unrefed();
		(void)unlink_directory((root + "/.imap").c_str(), true);
		open_inbox(text);
	}
	void reopen(bool drop_index)
	{
		ASSERT_EQ(mailbox_close(&box), 0);
		if (drop_index) {
			index_storage_destroy_unrefed();
			ASSERT_EQ(unlink_directory((root + "/.imap").c_str(), true), 0);
		}
		box = open_box("INBOX");
		ASSERT_NE(box, nullptr);
	}
	struct mbox_mailbox *mbox() { return (struct mbox_mailbox *)box; }

	// Writes the file as another program would, with a modification time the index
	// cannot have seen.
	void rewrite_file(const std::string &text)
	{
		struct stat st;
		ASSERT_EQ(stat(inbox_path().c_str(), &st), 0);
		write_file(inbox_path(), text);
		struct utimbuf ut = { st.st_atime, st.st_mtime - 100 };
		ASSERT_EQ(utime(inbox_path().c_str(), &ut), 0);
	}
	off_t file_size()
	{
		struct stat st;
		EXPECT_EQ(stat(inbox_path().c_str(), &st), 0);
		return st.st_size;
	}

	void sync()
	{
		EXPECT_EQ(mailbox_sync(box, sync_flags, (enum mailbox_status_items)0, NULL), 0)
			<< mail_storage_get_last_error(box->storage, NULL);
	}
	// after a sync
	struct mailbox_status status()
	{
		struct mailbox_status st;
		sync();
		mailbox_get_status(box, (enum mailbox_status_items)
				   (STATUS_MESSAGES | STATUS_UIDNEXT | STATUS_UIDVALIDITY), &st);
		return st;
	}

	// Calls fn on every message (after a full sync); a commit and a sync follow.
	void each_mail(const std::function<void(struct mail *)> &fn)
	{
		sync();
		struct mailbox_status st;
		mailbox_get_status(box, STATUS_MESSAGES, &st);
		uint32_t count = st.messages;
		struct mailbox_transaction_context *t =
			mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
		struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
		for (uint32_t seq = 1; seq <= count; seq++) {
			mail_set_seq(mail, seq);
			fn(mail);
		}
		mail_free(&mail);
		EXPECT_EQ(mailbox_transaction_commit(&t), 0);
		sync();
	}
	std::vector<uint32_t> uids()
	{
		std::vector<uint32_t> list;
		each_mail([&](struct mail *mail) { list.push_back(mail->uid); });
		return list;
	}
	std::vector<enum mail_flags> flags()
	{
		std::vector<enum mail_flags> list;
		each_mail([&](struct mail *mail) {
			list.push_back(mail_get_flags(mail) & ~MAIL_RECENT);
		});
		return list;
	}
	void change(uint32_t seq, const std::function<void(struct mail *)> &fn)
	{
		uint32_t cur = 0;
		each_mail([&](struct mail *mail) {
			if (++cur == seq)
				fn(mail);
		});
	}
	void set_keywords(uint32_t seq, const std::vector<std::string> &names)
	{
		std::vector<const char *> list;
		for (const std::string &name : names)
			list.push_back(name.c_str());
		list.push_back(NULL);
		change(seq, [&](struct mail *mail) {
			struct mail_keywords *kw;
			ASSERT_EQ(mailbox_keywords_create(box, list.data(), &kw), 0);
			mail_update_keywords(mail, MODIFY_REPLACE, kw);
			mailbox_keywords_free(box, &kw);
		});
	}
	void expunge(const std::vector<uint32_t> &seqs)
	{
		uint32_t cur = 0;
		each_mail([&](struct mail *mail) {
			cur++;
			for (uint32_t seq : seqs)
				if (seq == cur)
					mail_expunge(mail);
		});
	}

	// The bodies as Python's own mbox reader splits the file.
	std::vector<std::string> python_bodies()
	{
		std::string cmd = "python3 -c 'import mailbox,sys\n"
			"for m in mailbox.mbox(sys.argv[1]):\n"
			" sys.stdout.write(m.get_payload().encode(\"latin-1\").hex()+\"\\n\")' " +
			inbox_path();
		std::vector<std::string> bodies;
		FILE *f = popen(cmd.c_str(), "r");
		char line[8192];

		EXPECT_NE(f, nullptr);
		while (f != NULL && fgets(line, sizeof(line), f) != NULL) {
			std::string hex(line), body;
			if (!hex.empty() && hex.back() == '\n')
				hex.pop_back();
			for (size_t i = 0; i + 1 < hex.size(); i += 2)
				body += (char)std::stoi(hex.substr(i, 2), NULL, 16);
			bodies.push_back(body);
		}
		if (f != NULL) {
			EXPECT_EQ(pclose(f), 0);
		}
		return bodies;
	}
	// The bodies as the driver returns them (everything after the blank line).
	std::vector<std::string> driver_bodies()
	{
		std::vector<std::string> bodies;
		for (const std::string &text : read_all(box)) {
			size_t pos = text.find("\n\n");
			bodies.push_back(pos == std::string::npos ? "" : text.substr(pos + 2));
		}
		return bodies;
	}

	struct mailbox *box = NULL;
	enum mailbox_sync_flags sync_flags = MAILBOX_SYNC_FLAG_FULL_READ;
};

const std::vector<std::string> three_bodies = { "body one\n", "body two\n", "body three\n" };

TEST_F(MboxSyncTest, ForeignFileGetsUidsOnceAndForAll)
{
	open_inbox(mbox_join(three));
	EXPECT_EQ(uids(), (std::vector<uint32_t>{ 1, 2, 3 }));

	std::string text = read_file(inbox_path());
	std::vector<std::string> msgs = mbox_split(text);
	ASSERT_EQ(msgs.size(), 3u);
	char imapbase[64];
	snprintf(imapbase, sizeof(imapbase), "\nX-IMAPbase: %u 0000000003", status().uidvalidity);
	EXPECT_NE(msgs[0].find(imapbase), std::string::npos) << msgs[0];
	for (size_t i = 0; i < msgs.size(); i++) {
		EXPECT_NE(msgs[i].find("\nX-UID: " + std::to_string(i + 1)), std::string::npos)
			<< msgs[i];
		EXPECT_EQ(msgs[i].find("X-IMAPbase:") == std::string::npos, i > 0) << msgs[i];
	}
	EXPECT_EQ(driver_bodies(), three_bodies);
	EXPECT_EQ(python_bodies(), three_bodies);

	// a second full run finds nothing to change
	ASSERT_EQ(mbox_sync(mbox(), (enum mbox_sync_flags)(MBOX_SYNC_UNDIRTY |
							  MBOX_SYNC_FORCE_SYNC)), 0);
	EXPECT_EQ(read_file(inbox_path()), text);
	EXPECT_EQ(uids(), (std::vector<uint32_t>{ 1, 2, 3 }));
}

struct foreign_change {
	const char *name;
	std::function<void(std::vector<std::string> &)> edit;
	std::vector<uint32_t> uids;
	std::vector<std::string> bodies;
	// messages (by new sequence) that must be \Seen afterwards
	std::vector<uint32_t> seen;
};

TEST_F(MboxSyncTest, ChangesByAnotherProgramAreFound)
{
	const std::vector<foreign_change> cases = {
		{ "appended", [](std::vector<std::string> &m) {
			m.push_back(mbox_msg("Subject: four\n", "body four\n")); },
		  { 1, 2, 3, 4 }, { "body one\n", "body two\n", "body three\n", "body four\n" }, {} },
		{ "middle removed", [](std::vector<std::string> &m) { m.erase(m.begin() + 1); },
		  { 1, 3 }, { "body one\n", "body three\n" }, {} },
		// the X-IMAPbase went with it: the UIDs that follow can't be trusted
		{ "first removed", [](std::vector<std::string> &m) { m.erase(m.begin()); },
		  { 4, 5 }, { "body two\n", "body three\n" }, {} },
		{ "Status edited", [](std::vector<std::string> &m) {
			size_t pos = m[1].find("\nStatus: O");
			ASSERT_NE(pos, std::string::npos) << m[1];
			m[1].insert(pos + 9, "R"); },
		  { 1, 2, 3 }, three_bodies, { 2 } },
	};

	for (const foreign_change &c : cases) {
		SCOPED_TRACE(c.name);
		open_fresh_inbox(mbox_join(three));
		ASSERT_EQ(uids(), (std::vector<uint32_t>{ 1, 2, 3 }));

		std::vector<std::string> msgs = mbox_split(read_file(inbox_path()));
		c.edit(msgs);
		rewrite_file(mbox_join(msgs));

		EXPECT_EQ(uids(), c.uids);
		EXPECT_EQ(driver_bodies(), c.bodies);
		EXPECT_EQ(python_bodies(), c.bodies);
		std::vector<enum mail_flags> f = flags();
		for (uint32_t seq = 1; seq <= f.size(); seq++) {
			bool want_seen = std::find(c.seen.begin(), c.seen.end(), seq) != c.seen.end();
			EXPECT_EQ((f[seq - 1] & MAIL_SEEN) != 0, want_seen) << "seq " << seq;
		}
		// the appended message got its X-UID written
		if (c.uids.size() == 4) {
			EXPECT_NE(mbox_split(read_file(inbox_path()))[3].find("\nX-UID: 4"),
				  std::string::npos);
		}
	}
}

TEST_F(MboxSyncTest, ExpungingTheFirstMovesTheSecondToTheStart)
{
	open_inbox(mbox_join(three));
	uint32_t uidvalidity = status().uidvalidity;
	ASSERT_NE(uidvalidity, 0u);
	std::vector<std::string> before = mbox_split(read_file(inbox_path()));
	off_t size = file_size();

	expunge({ 1 });
	EXPECT_EQ(uids(), (std::vector<uint32_t>{ 2, 3 }));
	std::string text = read_file(inbox_path());
	std::vector<std::string> after = mbox_split(text);
	ASSERT_EQ(after.size(), 2u);
	EXPECT_EQ(text.compare(0, strlen(from_line), from_line), 0);
	EXPECT_NE(after[0].find("\nX-IMAPbase: " + std::to_string(uidvalidity) + " 0000000003"),
		  std::string::npos) << after[0];
	// the first message and the line end after it are gone, the rest moved unchanged
	EXPECT_LE(file_size(), size - (off_t)before[0].size() - 1 +
		  (off_t)(after[0].size() - before[1].size()));
	EXPECT_EQ(after[1], before[2]);
	EXPECT_EQ(driver_bodies(), (std::vector<std::string>{ "body two\n", "body three\n" }));
	EXPECT_EQ(python_bodies(), (std::vector<std::string>{ "body two\n", "body three\n" }));
	EXPECT_EQ(status().uidvalidity, uidvalidity);
}

TEST_F(MboxSyncTest, ExpungingTheMiddleAndLastKeepsTheFileSplitting)
{
	open_inbox(mbox_join(three));
	sync();
	std::vector<std::string> before = mbox_split(read_file(inbox_path()));

	expunge({ 2, 3 });
	EXPECT_EQ(uids(), (std::vector<uint32_t>{ 1 }));
	EXPECT_EQ(read_file(inbox_path()), before[0] + "\n");
	EXPECT_EQ(python_bodies(), (std::vector<std::string>{ "body one\n" }));
}

TEST_F(MboxSyncTest, ExpungingEverythingLeavesThePseudoMessage)
{
	open_inbox(mbox_join(three));
	uint32_t uidvalidity = status().uidvalidity;

	expunge({ 1, 2, 3 });
	EXPECT_EQ(status().messages, 0u);
	std::string text = read_file(inbox_path());
	EXPECT_EQ(text.compare(0, 19, "From MAILER_DAEMON "), 0) << text;
	EXPECT_NE(text.find("\nFrom: Mail System Internal Data <MAILER-DAEMON@"),
		  std::string::npos);
	EXPECT_NE(text.find("\nSubject: DON'T DELETE THIS MESSAGE -- FOLDER INTERNAL DATA\n"),
		  std::string::npos);
	char ximap[64];
	snprintf(ximap, sizeof(ximap), "\nX-IMAP: %u 0000000003\nStatus: RO\n\n", uidvalidity);
	EXPECT_NE(text.find(ximap), std::string::npos) << text;
	EXPECT_EQ(mbox_split(text).size(), 1u);

	// a fresh index learns the UID validity and the last UID from it
	reopen(true);
	EXPECT_EQ(status().messages, 0u);
	EXPECT_EQ(status().uidvalidity, uidvalidity);
	EXPECT_EQ(status().uidnext, 4u);
	EXPECT_EQ(save(box, "Subject: new\n\nbody new\n"), 4u);
	EXPECT_EQ(uids(), (std::vector<uint32_t>{ 4 }));
	EXPECT_EQ(driver_bodies(), (std::vector<std::string>{ "body new\n" }));
	// the pseudo message keeps the last UID, updated in place
	snprintf(ximap, sizeof(ximap), "\nX-IMAP: %u 0000000004\n", uidvalidity);
	EXPECT_NE(read_file(inbox_path()).find(ximap), std::string::npos);
}

TEST_F(MboxSyncTest, UidLastIsUpdatedInPlaceAfterASave)
{
	open_inbox(mbox_join(three));
	uint32_t uidvalidity = status().uidvalidity;
	std::string first = mbox_split(read_file(inbox_path()))[0];

	EXPECT_EQ(save(box, "Subject: four\n\nbody four\n"), 4u);
	std::vector<std::string> msgs = mbox_split(read_file(inbox_path()));
	ASSERT_EQ(msgs.size(), 4u);
	std::string old_base = "X-IMAPbase: " + std::to_string(uidvalidity) + " 0000000003";
	std::string new_base = "X-IMAPbase: " + std::to_string(uidvalidity) + " 0000000004";
	ASSERT_NE(first.find(old_base), std::string::npos) << first;
	first.replace(first.find(old_base), old_base.size(), new_base);
	EXPECT_EQ(msgs[0], first);
	EXPECT_NE(msgs[3].find("\nX-UID: 4"), std::string::npos) << msgs[3];
	EXPECT_EQ(python_bodies(), (std::vector<std::string>{
		"body one\n", "body two\n", "body three\n", "body four\n" }));
}

TEST_F(MboxSyncTest, CrLfFileKeepsItsLineEndsThroughAnExpunge)
{
	std::string text;
	for (const std::string &msg : three)
		text += msg + "\n";
	std::string crlf;
	for (char c : text) {
		if (c == '\n')
			crlf += '\r';
		crlf += c;
	}
	open_inbox(crlf);
	ASSERT_EQ(uids(), (std::vector<uint32_t>{ 1, 2, 3 }));

	expunge({ 1 });
	EXPECT_EQ(uids(), (std::vector<uint32_t>{ 2, 3 }));
	std::string after = read_file(inbox_path());
	EXPECT_EQ(after.compare(0, 5, "From "), 0) << after;
	EXPECT_EQ(after.find("\r\n\r\n\r\n"), std::string::npos) << after;
	std::vector<std::string> bodies = python_bodies();
	ASSERT_EQ(bodies.size(), 2u);
	EXPECT_EQ(bodies[0].compare(0, 8, "body two"), 0);
	EXPECT_EQ(bodies[1].compare(0, 10, "body three"), 0);
	bodies = driver_bodies();
	ASSERT_EQ(bodies.size(), 2u);
	EXPECT_EQ(bodies[0].compare(0, 8, "body two"), 0);
}

TEST_F(MboxSyncTest, FlagChangeWithPaddingIsWrittenInPlace)
{
	open_inbox("");
	ASSERT_EQ(save(box, "Subject: a\n\nbody a\n"), 1u);
	ASSERT_EQ(save(box, "Subject: b\n\nbody b\n"), 2u);
	sync();
	off_t size = file_size();

	change(1, [](struct mail *mail) { mail_update_flags(mail, MODIFY_ADD, MAIL_SEEN); });
	EXPECT_EQ(file_size(), size);
	std::vector<std::string> msgs = mbox_split(read_file(inbox_path()));
	ASSERT_EQ(msgs.size(), 2u);
	EXPECT_NE(msgs[0].find("\nStatus: RO\n"), std::string::npos) << msgs[0];
	EXPECT_EQ(msgs[1].find("\nStatus: R"), std::string::npos) << msgs[1];

	// a fresh index reads the flag from the file
	reopen(true);
	std::vector<enum mail_flags> f = flags();
	ASSERT_EQ(f.size(), 2u);
	EXPECT_EQ(f[0], MAIL_SEEN);
	EXPECT_EQ(f[1], (enum mail_flags)0);
}

TEST_F(MboxSyncTest, GrownHeaderMovesTheFollowingMessages)
{
	open_inbox(mbox_join(three));
	ASSERT_EQ(uids(), (std::vector<uint32_t>{ 1, 2, 3 }));
	std::vector<std::string> names;
	for (int i = 0; i < 30; i++)
		names.push_back("keyword" + std::to_string(i));
	off_t size = file_size();

	set_keywords(1, names);
	EXPECT_GT(file_size(), size + 30 * 8);
	std::vector<std::string> msgs = mbox_split(read_file(inbox_path()));
	ASSERT_EQ(msgs.size(), 3u);
	EXPECT_NE(msgs[0].find("\nX-Keywords: keyword0 keyword1"), std::string::npos) << msgs[0];
	// the run rewritten up to the end of the file gives each message its padding
	for (size_t i = 1; i < msgs.size(); i++) {
		EXPECT_NE(msgs[i].find("\nX-UID: " + std::to_string(i + 1) + " " +
				       std::string(MBOX_HEADER_PADDING - 1, ' ') + "\n"),
			  std::string::npos) << msgs[i];
	}
	EXPECT_EQ(driver_bodies(), three_bodies);
	EXPECT_EQ(python_bodies(), three_bodies);

	// the keywords and UIDs come back from the file alone
	reopen(true);
	EXPECT_EQ(uids(), (std::vector<uint32_t>{ 1, 2, 3 }));
	unsigned int count = 0;
	each_mail([&](struct mail *mail) {
		const char *const *kw = mail_get_keywords(mail);
		unsigned int n = 0;
		while (kw[n] != NULL)
			n++;
		EXPECT_EQ(n, count == 0 ? names.size() : 0u);
		count++;
	});
	EXPECT_EQ(count, 3u);
}

TEST_F(MboxSyncTest, UidValidityAndUidsSurviveALostIndex)
{
	open_inbox(mbox_join(three));
	expunge({ 2 });
	uint32_t uidvalidity = status().uidvalidity;
	ASSERT_EQ(uids(), (std::vector<uint32_t>{ 1, 3 }));

	reopen(true);
	EXPECT_EQ(status().uidvalidity, uidvalidity);
	EXPECT_EQ(uids(), (std::vector<uint32_t>{ 1, 3 }));
	EXPECT_EQ(status().uidnext, 4u);
}

TEST_F(MboxSyncTest, ChangedUidValidityResetsTheIndex)
{
	open_inbox(mbox_join(three));
	uint32_t uidvalidity = status().uidvalidity;
	ASSERT_EQ(uids(), (std::vector<uint32_t>{ 1, 2, 3 }));

	std::string text = read_file(inbox_path());
	std::string old_base = "X-IMAPbase: " + std::to_string(uidvalidity) + " ";
	size_t pos = text.find(old_base);
	ASSERT_NE(pos, std::string::npos);
	uint32_t new_validity = uidvalidity == 1000000000 ? 1000000001 : 1000000000;
	text.replace(pos, old_base.size(), "X-IMAPbase: " + std::to_string(new_validity) + " ");
	rewrite_file(text);

	{
		// the index is reset under the open view, which can't follow
		log_capture log;
		(void)mailbox_sync(box, sync_flags, (enum mailbox_status_items)0, NULL);
		std::string warning = "UIDVALIDITY changed (" + std::to_string(uidvalidity) +
			" -> " + std::to_string(new_validity) + ") in mbox file " + inbox_path();
		EXPECT_TRUE(logged(log, warning)) << warning;
		(void)mailbox_close(&box);
	}
	box = open_box("INBOX");
	ASSERT_NE(box, nullptr);
	EXPECT_EQ(status().uidvalidity, new_validity);
	EXPECT_EQ(uids(), (std::vector<uint32_t>{ 1, 2, 3 }));
	EXPECT_EQ(driver_bodies(), three_bodies);
}

TEST_F(MboxSyncTest, LostXUidIsFoundAgainByHeaderMd5)
{
	const char *error;
	mstorage = create_mbox("mbox:" + root, &error, MAIL_STORAGE_FLAG_KEEP_HEADER_MD5);
	ASSERT_NE(mstorage, nullptr) << error;
	open_inbox(mbox_join(three));
	ASSERT_EQ(uids(), (std::vector<uint32_t>{ 1, 2, 3 }));

	std::vector<std::string> msgs = mbox_split(read_file(inbox_path()));
	drop_line(msgs[1], "X-UID: 2");
	rewrite_file(mbox_join(msgs));

	EXPECT_EQ(uids(), (std::vector<uint32_t>{ 1, 2, 3 }));
	EXPECT_EQ(status().uidnext, 4u);
	EXPECT_EQ(driver_bodies(), three_bodies);
}

TEST_F(MboxSyncTest, PendingExpungeNeverHitsAMessageThatLostItsUid)
{
	open_inbox(mbox_join(three));
	ASSERT_EQ(uids(), (std::vector<uint32_t>{ 1, 2, 3 }));

	// another program drops the X-UID of the second message...
	std::vector<std::string> msgs = mbox_split(read_file(inbox_path()));
	drop_line(msgs[1], "X-UID: 2");
	rewrite_file(mbox_join(msgs));

	// ...while the index still has an expunge of the third one pending
	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
	mail_set_seq(mail, 3);
	mail_expunge(mail);
	mail_free(&mail);
	ASSERT_EQ(mailbox_transaction_commit(&t), 0);

	sync();
	std::vector<std::string> bodies = driver_bodies();
	EXPECT_NE(std::find(bodies.begin(), bodies.end(), "body two\n"), bodies.end());
	EXPECT_EQ(bodies.front(), "body one\n");
	EXPECT_EQ(python_bodies(), bodies);
}

// The highest UID is given; past it the mailbox is renumbered under a new UID validity.
TEST_F(MboxSyncTest, OutOfUidsRenumbersWithANewUidValidity)
{
	open_inbox(mbox_join({
		mbox_msg("Subject: one\nX-IMAPbase: 1000 4294967293\nX-UID: 4294967293\n",
			 "body one\n"),
		mbox_msg("Subject: two\n", "body two\n"),
	}));
	log_capture log;
	EXPECT_EQ(uids(), (std::vector<uint32_t>{ 1, 2 }));
	EXPECT_NE(status().uidvalidity, 1000u);
	EXPECT_EQ(status().uidnext, 3u);
	EXPECT_TRUE(logged(log, "Out of UIDs, renumbering them in mbox file " + inbox_path()));
	EXPECT_EQ(driver_bodies(), (std::vector<std::string>{ "body one\n", "body two\n" }));
}

// An X-IMAPbase or X-UID that leaves no next UID is damage: the UIDs go on from the ones
// before, under the same UID validity, and the header is rewritten.
TEST_F(MboxSyncTest, UidsPastTheHighestAreDamage)
{
	for (const char *uid_last : {"4294967295", "4294967294"}) {
		SCOPED_TRACE(uid_last);
		open_fresh_inbox(mbox_join({
			mbox_msg("Subject: one\nX-IMAPbase: 1000 " + std::string(uid_last) +
				 "\nX-UID: 1\n", "body one\n"),
			mbox_msg("Subject: two\nX-UID: " + std::string(uid_last) + "\n", "body two\n"),
		}));
		EXPECT_EQ(uids(), (std::vector<uint32_t>{ 1, 2 }));
		EXPECT_EQ(status().uidvalidity, 1000u);
		EXPECT_EQ(status().uidnext, 3u);
		EXPECT_EQ(save(box, "Subject: three\n\nbody three\n"), 3u);
		// what the file says, as any reader sees it
		std::string text = read_file(inbox_path()), file_uids;
		for (size_t pos = 0; (pos = text.find("\nX-UID: ", pos)) != std::string::npos;) {
			pos += 8;
			file_uids += std::to_string(std::stoul(text.substr(pos, 10))) + " ";
		}
		EXPECT_EQ(file_uids, "1 2 3 ");
		EXPECT_NE(text.find("X-IMAPbase: 1000 "), std::string::npos);
		EXPECT_EQ(text.find(uid_last), std::string::npos);
	}
}

// Record data lies where the file's extension layout puts it, aligned only to 4: a file whose
// 8-byte "mbox" offsets lie at 4 mod 8 reads back the same (the sanitizer build checks that
// no read assumes more).
TEST_F(MboxSyncTest, RecordDataAtOffsetsNotAlignedForItsType)
{
	open_inbox(mbox_join(three));
	ASSERT_EQ(uids(), (std::vector<uint32_t>{ 1, 2, 3 }));
	// the whole state in the file, so that reopening replays nothing over it
	struct mail_index *index = mbox()->ibox.index;
	index->map->write_base_header = true;
	index->map->write_atomic = true;
	mail_index_write(index, false);
	ASSERT_EQ(mailbox_close(&box), 0);
	index_storage_destroy_unrefed();

	std::string file = root + "/.imap/INBOX/pelmora.index";
	std::string data = read_file(file);
	struct mail_index_header hdr;
	ASSERT_GE(data.size(), sizeof(hdr));
	memcpy(&hdr, data.data(), sizeof(hdr));
	ASSERT_EQ(hdr.messages_count, 3u);
	ASSERT_EQ(data.size(), hdr.header_size + 3 * hdr.record_size);
	// 4 bytes more in every record before the 8-byte "mbox" offset, and every field from
	// there on moved up by 4 with an alignment of 4
	uint16_t mbox_offset = 0;
	std::vector<size_t> exts;
	for (size_t off = (hdr.base_header_size + 7) & ~(size_t)7; off < hdr.header_size;) {
		struct mail_index_ext_header ext;
		ASSERT_LE(off + sizeof(ext), data.size());
		memcpy(&ext, data.data() + off, sizeof(ext));
		if (data.substr(off + sizeof(ext), ext.name_size) == "mbox")
			mbox_offset = ext.record_offset;
		if (ext.record_size != 0)
			exts.push_back(off);
		off += ((sizeof(ext) + ext.name_size + 7) & ~(size_t)7) + ((ext.hdr_size + 7) & ~7u);
	}
	ASSERT_NE(mbox_offset, 0u);
	ASSERT_EQ(mbox_offset % 8, 0u);
	for (size_t off : exts) {
		struct mail_index_ext_header ext;
		memcpy(&ext, data.data() + off, sizeof(ext));
		if (ext.record_offset >= mbox_offset)
			ext.record_offset += 4;
		ext.record_align = std::min<uint16_t>(ext.record_align, 4);
		data.replace(off, sizeof(ext), (const char *)&ext, sizeof(ext));
	}
	for (unsigned int i = 3; i > 0; i--)
		data.insert(hdr.header_size + (i - 1) * hdr.record_size + mbox_offset, 4, '\0');
	hdr.record_size += 4;
	data.replace(0, sizeof(hdr), (const char *)&hdr, sizeof(hdr));
	write_file(file, data);

	box = open_box("INBOX");
	ASSERT_NE(box, nullptr);
	EXPECT_EQ(uids(), (std::vector<uint32_t>{ 1, 2, 3 }));
	EXPECT_EQ(driver_bodies(), three_bodies);
}

TEST_F(MboxSyncTest, LazyWritesLeaveFlagsDirtyUntilARewrite)
{
	env.set("MBOX_LAZY_WRITES", "1");
	open_inbox(mbox_join(three));
	ASSERT_EQ(uids(), (std::vector<uint32_t>{ 1, 2, 3 }));
	std::string text = read_file(inbox_path());

	change(2, [](struct mail *mail) { mail_update_flags(mail, MODIFY_ADD, MAIL_FLAGGED); });
	EXPECT_EQ(read_file(inbox_path()), text);
	EXPECT_EQ(flags()[1], MAIL_FLAGGED);

	ASSERT_EQ(mbox_sync(mbox(), MBOX_SYNC_REWRITE), 0);
	std::vector<std::string> msgs = mbox_split(read_file(inbox_path()));
	ASSERT_EQ(msgs.size(), 3u);
	EXPECT_NE(msgs[1].find("\nX-Status: F"), std::string::npos) << msgs[1];
	EXPECT_EQ(msgs[0].find("X-Status"), std::string::npos) << msgs[0];
}

TEST_F(MboxSyncTest, PartialRunReadsOnlyTheNewMessages)
{
	env.set("MBOX_DIRTY_SYNCS", "1");
	open_inbox(mbox_join(three));
	ASSERT_EQ(uids(), (std::vector<uint32_t>{ 1, 2, 3 }));

	// a same-size edit of the second message, then a new message at the end
	std::vector<std::string> msgs = mbox_split(read_file(inbox_path()));
	size_t pos = msgs[1].find("\nStatus: O\n");
	ASSERT_NE(pos, std::string::npos) << msgs[1];
	msgs[1][pos + 9] = 'R';
	msgs.push_back(mbox_msg("Subject: four\n", "body four\n"));
	rewrite_file(mbox_join(msgs));

	sync_flags = (enum mailbox_sync_flags)0;
	EXPECT_EQ(uids(), (std::vector<uint32_t>{ 1, 2, 3, 4 }));
	EXPECT_TRUE(mbox()->mbox_sync_dirty);
	EXPECT_EQ(flags()[1] & MAIL_SEEN, 0);

	// a full run reads the edit
	ASSERT_EQ(mbox_sync(mbox(), (enum mbox_sync_flags)(MBOX_SYNC_UNDIRTY |
							  MBOX_SYNC_FORCE_SYNC)), 0);
	EXPECT_FALSE(mbox()->mbox_sync_dirty);
	EXPECT_NE(flags()[1] & MAIL_SEEN, 0);
}

TEST_F(MboxSyncTest, ChangeTestAndSkippedChangeTest)
{
	open_inbox(mbox_join(three));
	ASSERT_EQ(uids(), (std::vector<uint32_t>{ 1, 2, 3 }));
	bool empty = true;
	EXPECT_EQ(mbox_sync_has_changed_full(mbox(), false, &empty), 0);
	EXPECT_FALSE(empty);

	rewrite_file(read_file(inbox_path()));
	EXPECT_EQ(mbox_sync_has_changed(mbox(), false), 1);
	EXPECT_TRUE(mbox()->mbox_sync_dirty);

	// a run that skips the test still brings the stamps up to date
	ASSERT_EQ(mbox_sync(mbox(), MBOX_SYNC_HEADER), 0);
	struct stat st;
	ASSERT_EQ(stat(inbox_path().c_str(), &st), 0);
	ASSERT_EQ(mail_index_refresh(mbox()->ibox.index), 0);
	struct mail_index_view *view = mail_index_view_open(mbox()->ibox.index);
	EXPECT_EQ(mail_index_get_header(view)->sync_stamp, (uint32_t)st.st_mtime);
	EXPECT_EQ(mail_index_get_header(view)->sync_size, (uint64_t)st.st_size);
	mail_index_view_close(&view);
	sync();
	EXPECT_EQ(mbox_sync_has_changed(mbox(), false), 0);

	ASSERT_EQ(mailbox_close(&box), 0);
	write_file(root + "/empty", "");
	box = open_box("empty");
	ASSERT_NE(box, nullptr);
	sync();
	EXPECT_EQ(mbox_sync_has_changed_full(mbox(), false, &empty), 0);
	EXPECT_TRUE(empty);
}

TEST_F(MboxSyncTest, SyncUnderAReadLockOnlyReadsAndTheCloseWrites)
{
	open_inbox(mbox_join(three));
	ASSERT_EQ(uids(), (std::vector<uint32_t>{ 1, 2, 3 }));

	// a mail being read holds the shared lock for its transaction
	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
	mail_set_seq(mail, 1);
	EXPECT_EQ(read_mail(mail).find("body one\n"), std::string("Subject: one\n"
		"Message-ID: <1@example.com>\n\n").size());
	ASSERT_EQ(mbox()->mbox_lock_type, F_RDLCK);

	std::vector<std::string> msgs = mbox_split(read_file(inbox_path()));
	msgs.push_back(mbox_msg("Subject: four\n", "body four\n"));
	rewrite_file(mbox_join(msgs));
	std::string text = read_file(inbox_path());

	// can't be upgraded: the run reads the file and leaves its writes for later
	EXPECT_EQ(mbox_sync(mbox(), (enum mbox_sync_flags)0), 0);
	EXPECT_EQ(mbox()->mbox_lock_type, F_RDLCK);
	EXPECT_EQ(read_file(inbox_path()), text);

	mail_free(&mail);
	EXPECT_EQ(mailbox_transaction_commit(&t), 0);
	EXPECT_EQ(uids(), (std::vector<uint32_t>{ 1, 2, 3, 4 }));
	// the index marked the new message dirty: closing writes it
	reopen(false);
	msgs = mbox_split(read_file(inbox_path()));
	ASSERT_EQ(msgs.size(), 4u);
	EXPECT_NE(msgs[3].find("\nX-UID: 4"), std::string::npos) << msgs[3];
}

TEST_F(MboxSyncTest, KeptRecentLeavesTheAccessTimeAsItWas)
{
	write_file(inbox_path(), mbox_join(three));
	struct stat st;
	ASSERT_EQ(stat(inbox_path().c_str(), &st), 0);
	struct utimbuf ut = { st.st_mtime - 1000, st.st_mtime };
	ASSERT_EQ(utime(inbox_path().c_str(), &ut), 0);
	box = open_box("INBOX", MAILBOX_OPEN_KEEP_RECENT);
	ASSERT_NE(box, nullptr);

	EXPECT_EQ(uids(), (std::vector<uint32_t>{ 1, 2, 3 }));
	ASSERT_EQ(stat(inbox_path().c_str(), &st), 0);
	EXPECT_EQ(st.st_atime, ut.actime);
	EXPECT_GT(st.st_mtime, ut.actime);
	// the messages are still new to this session and the file does not say otherwise
	EXPECT_EQ(mbox_split(read_file(inbox_path()))[0].find("\nStatus: O"), std::string::npos);
}

TEST_F(MboxSyncTest, FileThatIsNoMboxIsRefused)
{
	open_inbox("This is not a From_ line\n\nbody\n");
	EXPECT_EQ(mailbox_sync(box, MAILBOX_SYNC_FLAG_FULL_READ, (enum mailbox_status_items)0,
			       NULL), -1);
	enum mail_error error;
	EXPECT_STREQ(mail_storage_get_last_error(box->storage, &error),
		     "Mailbox isn't a valid mbox file");
	EXPECT_EQ(error, MAIL_ERROR_NOTPOSSIBLE);
	EXPECT_TRUE(mbox()->invalid_mbox_file);
}

struct keywords_first_case {
	const char *name;
	std::string first_headers, second_headers;
};

// The first message's keywords are named by its own X-IMAPbase, which follows them: a
// fresh index learns the names only there.
TEST_F(MboxSyncTest, KeywordsBeforeTheirXImapbaseAreKept)
{
	const std::string keywords = "X-Keywords: foo\n";
	const std::string imapbase = "X-IMAPbase: 1000 0000000000 foo bar\n";
	const std::vector<keywords_first_case> cases = {
		// the header grows with X-UID and Status: the run is rewritten at the end
		{ "no room, run up to the file's end",
		  "Subject: one\n" + keywords + imapbase, "Subject: two\n" },
		// the second message's padding gives the room
		{ "no room, run up to the next message's padding",
		  keywords + imapbase + "Subject: one\n",
		  "Subject: two\nX-UID: 2" + std::string(60, ' ') + "\n" },
		{ "padding enough for an in-place write",
		  keywords + imapbase + "X-UID: 1" + std::string(40, ' ') + "\nSubject: one\n",
		  "Subject: two\n" },
	};
	const std::vector<std::string> bodies = { "body one\n", "body two\n" };
	auto mail_keywords = [this]() {
		std::vector<std::vector<std::string>> list;
		each_mail([&](struct mail *mail) {
			std::vector<std::string> names;
			for (const char *const *kw = mail_get_keywords(mail); *kw != NULL; kw++)
				names.push_back(*kw);
			list.push_back(names);
		});
		return list;
	};
	const std::vector<std::vector<std::string>> want_keywords = { { "foo" }, {} };

	for (const keywords_first_case &c : cases) {
		SCOPED_TRACE(c.name);
		open_fresh_inbox(mbox_join({ mbox_msg(c.first_headers, bodies[0]),
					     mbox_msg(c.second_headers, bodies[1]) }));
		{
			log_capture log;
			EXPECT_EQ(uids(), (std::vector<uint32_t>{ 1, 2 }));
			EXPECT_EQ(log.errors, std::vector<std::string>{});
		}
		EXPECT_EQ(mail_keywords(), want_keywords);
		std::string text = read_file(inbox_path());
		std::vector<std::string> msgs = mbox_split(text);
		ASSERT_EQ(msgs.size(), 2u);
		EXPECT_NE(msgs[0].find("\nX-Keywords: foo"), std::string::npos) << msgs[0];
		EXPECT_NE(msgs[0].find("\nX-IMAPbase: 1000 0000000002 foo bar"),
			  std::string::npos) << msgs[0];
		EXPECT_NE(msgs[1].find("\nX-UID: 2"), std::string::npos) << msgs[1];
		EXPECT_EQ(driver_bodies(), bodies);
		EXPECT_EQ(python_bodies(), bodies);

		// a second full run agrees with the first and a fresh index reads the same
		ASSERT_EQ(mbox_sync(mbox(), (enum mbox_sync_flags)(MBOX_SYNC_UNDIRTY |
								  MBOX_SYNC_FORCE_SYNC)), 0);
		EXPECT_EQ(read_file(inbox_path()), text);
		reopen(true);
		{
			log_capture log;
			EXPECT_EQ(uids(), (std::vector<uint32_t>{ 1, 2 }));
			EXPECT_EQ(log.errors, std::vector<std::string>{});
		}
		EXPECT_EQ(mail_keywords(), want_keywords);
		EXPECT_EQ(read_file(inbox_path()), text);
	}
}

// A run that writes the file syncs its data before the index points at it, unless fsync
// is disabled; a run that writes nothing does not.
TEST_F(MboxSyncTest, RunsThatWriteSyncTheFileData)
{
	for (bool disabled : { false, true }) {
		SCOPED_TRACE(disabled ? "fsync disabled" : "fsync on");
		open_fresh_inbox(mbox_join(three));
		mbox()->ibox.fsync_disable = disabled;
		fdatasync_watched = mbox();

		fdatasync_sync_calls = 0;
		sync();
		// the foreign file got its UIDs written
		EXPECT_EQ(fdatasync_sync_calls, disabled ? 0U : 1U);

		fdatasync_sync_calls = 0;
		sync();
		EXPECT_EQ(fdatasync_sync_calls, 0U);

		fdatasync_sync_calls = 0;
		expunge({ 2 });
		EXPECT_EQ(fdatasync_sync_calls, disabled ? 0U : 1U);
		fdatasync_watched = NULL;
		EXPECT_EQ(driver_bodies(), (std::vector<std::string>{ "body one\n", "body three\n" }));
	}
}

// After a save the run that only brings the uid-last up to date makes no data sync of
// its own (the save synced the message with its X-UID); had a crash lost that write, a
// fresh index still gives every message its UID.
TEST_F(MboxSyncTest, TheUidLastAfterASaveIsNotSyncedAgain)
{
	open_fresh_inbox("");
	EXPECT_EQ(save(box, "Subject: one\n\nbody one\n"), 1u);
	EXPECT_EQ(save(box, "Subject: two\n\nbody two\n"), 2u);
	uint32_t uidvalidity = status().uidvalidity;
	// opened as a delivery opens it
	ASSERT_EQ(mailbox_close(&box), 0);
	box = open_box("INBOX", (enum mailbox_open_flags)(MAILBOX_OPEN_FAST |
							   MAILBOX_OPEN_KEEP_RECENT));
	ASSERT_NE(box, nullptr);
	fdatasync_watched = mbox();
	fdatasync_sync_calls = 0;
	EXPECT_EQ(save(box, "Subject: three\n\nbody three\n"), 3u);
	fdatasync_watched = NULL;
	EXPECT_EQ(fdatasync_sync_calls, 0u);

	std::string text = read_file(inbox_path());
	std::string base = "X-IMAPbase: " + std::to_string(uidvalidity) + " 000000000";
	size_t pos = text.find(base + "3");
	ASSERT_NE(pos, std::string::npos) << text;
	text[pos + base.size()] = '2';
	write_file(inbox_path(), text);
	reopen(true);
	EXPECT_EQ(uids(), (std::vector<uint32_t>{ 1, 2, 3 }));
	EXPECT_EQ(status().uidnext, 4u);
	EXPECT_EQ(status().uidvalidity, uidvalidity);
	EXPECT_EQ(driver_bodies(), three_bodies);
}

} // namespace
