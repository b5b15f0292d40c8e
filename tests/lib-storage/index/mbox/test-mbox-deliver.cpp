// Deliveries into mbox files end to end: saved messages read back through the driver and
// by Python's mailbox.mbox, files changed by other programs, many processes delivering at
// once, and filtrun deliveries killed at random points.
#include "lib.h"
#include "hostpid.h"
#include "unlink-directory.h"
#include "mbox-fixture.h"
#include "filtrun-process.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <map>
#include <set>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The driver's own headers, which neither reader may see as message content.
const char *const DRIVER_HEADERS[] = {
	"status", "x-status", "x-keywords", "x-uid", "x-imapbase", "x-imap", "content-length",
};

// Prints, for every message Python's mailbox.mbox finds in the file, five netstrings: the
// From_ line after "From ", the flag letters, the X-Keywords value, the header without the
// driver's headers, and the body.
const char PYTHON_READER[] = R"PY(
import mailbox, sys
drop = set(sys.argv[2].split(","))
mb = mailbox.mbox(sys.argv[1], create=False)
out = sys.stdout.buffer
def put(b):
    out.write(b"%d:" % len(b) + b + b",")
for key in mb.iterkeys():
    raw = mb.get_bytes(key)
    msg = mb.get_message(key)
    hdr, sep, body = raw.partition(b"\n\n")
    kept, skip = [], False
    for line in hdr.split(b"\n"):
        if line[:1] in (b" ", b"\t"):
            if not skip:
                kept.append(line)
            continue
        skip = line.split(b":", 1)[0].strip().lower().decode("latin-1") in drop
        if not skip:
            kept.append(line)
    put(msg.get_from().encode("latin-1"))
    put(msg.get_flags().encode())
    put(" ".join(str(msg.get("X-Keywords", "")).split()).encode())
    put(b"\n".join(kept) + b"\n")
    put(body)
)PY";

struct python_msg {
	std::string from, flags, keywords, header, body;
	// header, blank line and body: what the driver gives for the message
	std::string text() const { return header + "\n" + body; }
};

struct driver_msg : stored_msg {
	std::string envelope;
	time_t received;
};

// Standard output of a shell command that must succeed.
std::string command_output(const std::string &cmd)
{
	FILE *p = popen(cmd.c_str(), "r");
	EXPECT_NE(p, nullptr) << cmd;
	std::string res;
	char buf[4096];
	size_t n;
	while (p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0)
		res.append(buf, n);
	EXPECT_EQ(p == nullptr ? -1 : pclose(p), 0) << cmd;
	return res;
}

std::string shell_quote(const std::string &s)
{
	std::string q = "'";
	for (char c : s)
		q += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return q + "'";
}

// The letters Python's mboxMessage uses for the flags, O (old) left out.
std::string python_flags(enum mail_flags flags)
{
	std::string s;
	if ((flags & MAIL_SEEN) != 0)
		s += 'R';
	if ((flags & MAIL_DELETED) != 0)
		s += 'D';
	if ((flags & MAIL_FLAGGED) != 0)
		s += 'F';
	if ((flags & MAIL_ANSWERED) != 0)
		s += 'A';
	if ((flags & MAIL_DRAFT) != 0)
		s += 'T';
	std::sort(s.begin(), s.end());
	return s;
}

std::string without_old(std::string letters)
{
	letters.erase(std::remove(letters.begin(), letters.end(), 'O'), letters.end());
	std::sort(letters.begin(), letters.end());
	return letters;
}

std::string join(const std::vector<std::string> &words)
{
	std::string s;
	for (const auto &w : words)
		s += (s.empty() ? "" : " ") + w;
	return s;
}

class MboxDeliverTest : public MboxStorageTest {
protected:
	void SetUp() override
	{
		const char *error;

		MboxStorageTest::SetUp();
		ASSERT_EQ(chmod(root.c_str(), 0755), 0);
		// durability is not what these cases test
		mstorage = create_mbox("mbox:" + root, &error, MAIL_STORAGE_FLAG_FSYNC_DISABLE);
		ASSERT_NE(mstorage, nullptr) << error;
		write_file(root + "/.reader.py", PYTHON_READER);
	}

	// Every message of the mailbox after a sync, as the driver gives it.
	std::vector<driver_msg> read_msgs(struct mailbox *box)
	{
		std::vector<driver_msg> msgs;

		read_messages(box, [&msgs](struct mail *mail, const stored_msg &m) {
			driver_msg d;
			const char *envelope = "";
			uoff_t psize = 0;

			static_cast<stored_msg &>(d) = m;
			d.flags = m.flags & MAIL_FLAGS_NONRECENT;
			EXPECT_EQ(mail_get_physical_size(mail, &psize), 0);
			EXPECT_EQ(psize, m.text.size()) << "uid " << m.uid;
			EXPECT_EQ(mail_get_special(mail, MAIL_FETCH_FROM_ENVELOPE, &envelope), 0);
			d.envelope = envelope;
			EXPECT_EQ(mail_get_received_date(mail, &d.received), 0);
			msgs.push_back(d);
		});
		return msgs;
	}

	static uint32_t uid_validity(struct mailbox *box)
	{
		struct mailbox_status status;
		mailbox_get_status(box, STATUS_UIDVALIDITY, &status);
		return status.uidvalidity;
	}

	// What Python's mailbox.mbox reads from the file.
	std::vector<python_msg> python_read(const std::string &path)
	{
		std::string drop;
		for (const char *h : DRIVER_HEADERS)
			drop += (drop.empty() ? "" : ",") + std::string(h);
		std::string out = command_output("python3 " + shell_quote(root + "/.reader.py") +
						 " " + shell_quote(path) + " " + drop);
		std::vector<python_msg> msgs;
		std::vector<std::string> fields;
		size_t pos = 0;
		while (pos < out.size()) {
			size_t colon = out.find(':', pos);
			if (colon == std::string::npos)
				break;
			size_t len = std::stoul(out.substr(pos, colon - pos));
			fields.push_back(out.substr(colon + 1, len));
			pos = colon + 1 + len + 1;
			if (fields.size() == 5) {
				msgs.push_back({fields[0], fields[1], fields[2], fields[3], fields[4]});
				fields.clear();
			}
		}
		EXPECT_TRUE(fields.empty() && pos == out.size()) << "reader output cut";
		return msgs;
	}

	// Sets the file's times to a value of its own, so that a change by another program
	// cannot look like the file the index saw, whatever the clock's resolution.
	void touch_file(const std::string &path, time_t when)
	{
		struct timeval tv[2] = {{when, 0}, {when, 0}};
		ASSERT_EQ(utimes(path.c_str(), tv), 0);
	}

	// Runs a Python statement over mb = mailbox.mbox(path), locked, then flushes.
	void python_edit(const std::string &path, const std::string &code)
	{
		std::string prog = "import mailbox, sys\nmb = mailbox.mbox(sys.argv[1], create=False)\n"
				   "mb.lock()\n" + code + "\nmb.flush()\nmb.unlock()\n";
		write_file(root + "/.edit.py", prog);
		(void)command_output("python3 " + shell_quote(root + "/.edit.py") + " " +
				     shell_quote(path));
	}
};

struct save_case {
	const char *name;
	std::string input;
	enum mail_flags flags;
	std::vector<const char *> keywords;
	// what both readers give: the header without the driver's headers, the body escaped
	std::string stored;
};

std::string long_body()
{
	std::string body;
	for (int i = 0; i < 40; i++)
		body += i == 20 ? "From inside  Mon Jan  1 00:00:00 2024\n" :
			"line " + std::to_string(i) + " of a body longer than a kilobyte\n";
	return body;
}

const save_case SAVE_CASES[] = {
	{"plain", "From: a@example.org\nSubject: plain\n\nbody\n", (enum mail_flags)0, {},
	 "From: a@example.org\nSubject: plain\n\nbody\n"},
	{"no final LF", "Subject: nolf\n\nno line end", (enum mail_flags)0, {},
	 "Subject: nolf\n\nno line end\n"},
	{"empty body", "Subject: empty\n\n", (enum mail_flags)0, {}, "Subject: empty\n\n"},
	{"no blank line after the header", "Subject: noeoh\n", (enum mail_flags)0, {},
	 "Subject: noeoh\n\n"},
	{"CR LF input", "Subject: crlf\r\n\r\nline one\r\nline two\r\n", (enum mail_flags)0, {},
	 "Subject: crlf\n\nline one\nline two\n"},
	// A body line that parses as a From_ line, followed by forged headers.
	{"From_ line in the body",
	 "Subject: forged\n\nhello\nFrom x@example.org  Mon Jan  1 00:00:00 2024\n"
	 "Subject: forged too\n\nforged body\n",
	 (enum mail_flags)0, {},
	 "Subject: forged\n\nhello\n>From x@example.org  Mon Jan  1 00:00:00 2024\n"
	 "Subject: forged too\n\nforged body\n"},
	{"From and >From lines",
	 "Subject: quoted\n\nFrom the start\n>From one\n>>From two\nFromage\n From space\n"
	 ">From\nFrom\n",
	 (enum mail_flags)0, {},
	 "Subject: quoted\n\n>From the start\n>>From one\n>>>From two\nFromage\n From space\n"
	 ">From\nFrom\n"},
	{"From line without a final LF",
	 "Subject: tail\n\nend\nFrom x  Mon Jan  1 00:00:00 2024", (enum mail_flags)0, {},
	 "Subject: tail\n\nend\n>From x  Mon Jan  1 00:00:00 2024\n"},
	{"long body with a From_ line", "Subject: long\n\n" + long_body(), (enum mail_flags)0,
	 {}, "Subject: long\n\n" + mbox_escape_from(long_body())},
	// The driver's headers of another mailbox are not taken over.
	{"driver headers present",
	 "Status: RO\nX-Status: AFD\nX-UID: 77\nX-IMAPbase: 1 0000000099 forged\n"
	 "X-IMAP: 1 0000000099\nX-Keywords: forged\nContent-Length: 3\nX-Delivery-ID: abc\n"
	 "status: R\nSubject: hdrs\nx-uid: 78\n\nbody longer than three bytes\n",
	 (enum mail_flags)0, {}, "Subject: hdrs\n\nbody longer than three bytes\n"},
	{"From_ line in the header",
	 "From someone@example.org  Mon Jan  1 00:00:00 2024\nSubject: fromline\n\nb\n",
	 (enum mail_flags)0, {}, "Subject: fromline\n\nb\n"},
	{"seen and flagged", "Subject: seen\n\nx\n", MAIL_SEEN | MAIL_FLAGGED, {},
	 "Subject: seen\n\nx\n"},
	{"answered, draft, deleted and keywords", "Subject: kw\n\ny\n",
	 MAIL_ANSWERED | MAIL_DRAFT | MAIL_DELETED, {"$Label1", "Junk"}, "Subject: kw\n\ny\n"},
	{"a keyword only", "Subject: work\n\nz\n", (enum mail_flags)0, {"Work"},
	 "Subject: work\n\nz\n"},
	{"flags, keywords and driver headers", "X-Keywords: Other\nStatus: O\nSubject: all\n\nw\n",
	 MAIL_SEEN, {"Junk", "Work"}, "Subject: all\n\nw\n"},
};

std::vector<std::string> keyword_list(const std::vector<const char *> &kw)
{
	return std::vector<std::string>(kw.begin(), kw.end());
}

// Checks what the driver gives against the table, in order.
void expect_driver_msgs(const std::vector<driver_msg> &msgs, const char *when)
{
	SCOPED_TRACE(when);
	ASSERT_EQ(msgs.size(), std::size(SAVE_CASES));
	for (size_t i = 0; i < msgs.size(); i++) {
		const save_case &c = SAVE_CASES[i];
		SCOPED_TRACE(c.name);
		EXPECT_EQ(msgs[i].uid, i + 1);
		EXPECT_EQ(msgs[i].text, c.stored);
		EXPECT_EQ(msgs[i].flags, c.flags);
		EXPECT_EQ(msgs[i].keywords, keyword_list(c.keywords));
		EXPECT_EQ(msgs[i].envelope, "sender@example.org");
		EXPECT_EQ(msgs[i].received, (time_t)(1700000000 + i));
	}
}

TEST_F(MboxDeliverTest, SavedMessagesReadBackByTheDriverAndByPython)
{
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	sync_box(box);
	for (size_t i = 0; i < std::size(SAVE_CASES); i++) {
		const save_case &c = SAVE_CASES[i];
		SCOPED_TRACE(c.name);
		EXPECT_EQ(save(box, c.input, c.flags, c.keywords, "sender@example.org",
			       1700000000 + i), i + 1);
	}
	expect_driver_msgs(read_msgs(box), "the saving mailbox");
	uint32_t validity = uid_validity(box);
	EXPECT_NE(validity, 0U);
	EXPECT_EQ(mailbox_close(&box), 0);

	// Without the index everything comes from the file's own headers.
	index_storage_destroy_unrefed();
	ASSERT_EQ(unlink_directory((root + "/.imap").c_str(), true), 0);
	box = open_box();
	ASSERT_NE(box, nullptr);
	expect_driver_msgs(read_msgs(box), "rebuilt from the file");
	EXPECT_EQ(uid_validity(box), validity);
	EXPECT_EQ(mailbox_close(&box), 0);

	std::vector<python_msg> py = python_read(inbox_path());
	ASSERT_EQ(py.size(), std::size(SAVE_CASES)) << read_file(inbox_path());
	for (size_t i = 0; i < py.size(); i++) {
		const save_case &c = SAVE_CASES[i];
		SCOPED_TRACE(c.name);
		EXPECT_EQ(py[i].text(), c.stored);
		EXPECT_EQ(py[i].from.rfind("sender@example.org  ", 0), 0U) << py[i].from;
		EXPECT_EQ(without_old(py[i].flags), python_flags(c.flags));
		EXPECT_EQ(py[i].keywords, join(keyword_list(c.keywords)));
	}
}

// With MAIL_SAVE_CRLF the lines are stored with CR LF; both readers still split the file
// into the same messages.
TEST_F(MboxDeliverTest, SavedWithCrlfLineEnds)
{
	const char *error;
	std::string dir = root + "/crlf";
	ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
	struct mail_storage *storage =
		create_mbox("mbox:" + dir, &error, MAIL_STORAGE_FLAG_FSYNC_DISABLE | MAIL_STORAGE_FLAG_SAVE_CRLF);
	ASSERT_NE(storage, nullptr) << error;
	const struct {
		std::string input, stored;
	} cases[] = {
		{"Subject: one\n\nbody\n", "Subject: one\n\nbody\r\n"},
		{"Subject: two\r\n\r\nno end", "Subject: two\n\nno end\r\n"},
		{"Subject: three\n\nFrom x  Mon Jan  1 00:00:00 2024\nlast\n",
		 "Subject: three\n\n>From x  Mon Jan  1 00:00:00 2024\r\nlast\r\n"},
	};
	struct mailbox *box = mailbox_open(storage, "INBOX", NULL, (enum mailbox_open_flags)0);
	ASSERT_NE(box, nullptr) << mail_storage_get_last_error(storage, NULL);
	sync_box(box);
	for (const auto &c : cases)
		EXPECT_NE(save(box, c.input), 0U);
	std::vector<driver_msg> msgs = read_msgs(box);
	ASSERT_EQ(msgs.size(), std::size(cases));
	for (size_t i = 0; i < msgs.size(); i++)
		EXPECT_EQ(msgs[i].text, cases[i].stored) << i;
	EXPECT_EQ(mailbox_close(&box), 0);

	std::string file = read_file(dir + "/inbox");
	EXPECT_NE(file.find("\r\nlast\r\n"), std::string::npos) << file;
	std::vector<python_msg> py = python_read(dir + "/inbox");
	ASSERT_EQ(py.size(), std::size(cases)) << file;
	for (size_t i = 0; i < py.size(); i++) {
		std::string body = py[i].body, want = cases[i].stored;
		want = want.substr(want.find("\n\n") + 2);
		// the separator's line end may be CR LF, which Python keeps in the message
		while (body.size() > want.size() && (body.back() == '\n' || body.back() == '\r'))
			body.pop_back();
		EXPECT_EQ(body, want) << i;
	}
}

struct change_msg {
	const char *subject;
	// 0: any UID above the one before
	uint32_t uid;
	enum mail_flags flags;
};

struct change_step {
	const char *what;
	// done to the file by another program; the file's times are set after it
	std::function<void()> change;
	std::vector<change_msg> msgs;
};

// Changes another program makes to the file are found by the next sync of a mailbox that
// stayed open: new messages get new UIDs, the others keep theirs while the first message
// (which holds the mailbox's X-IMAPbase) stays, and the UID validity is kept.
TEST_F(MboxDeliverTest, FileChangedByAnotherProgramThenSynced)
{
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	sync_box(box);
	for (const char *s : {"A", "B", "C"})
		ASSERT_NE(save(box, std::string("Subject: ") + s + "\n\nbody " + s + "\n"), 0U);
	uint32_t validity = uid_validity(box);
	const enum mail_flags none = (enum mail_flags)0;
	std::string path = inbox_path();
	auto append = [&](const std::string &subject) {
		write_file(path, read_file(path) + "From other@example.org  Thu Jan  1 00:00:00 2026\n"
				 "Subject: " + subject + "\n\nbody " + subject + "\n\n");
	};
	const change_step steps[] = {
		{"appended by another program",
		 [&] { append("D"); },
		 {{"A", 1, none}, {"B", 2, none}, {"C", 3, none}, {"D", 4, none}}},
		{"B removed by Python", [&] { python_edit(path, "mb.remove(1)"); },
		 {{"A", 1, none}, {"C", 3, none}, {"D", 4, none}}},
		{"flags of A and D edited in their Status headers by Python",
		 [&] {
			 python_edit(path, "m = mb[0]\nm.set_flags('ROF')\nmb[0] = m\n"
					   "m = mb[2]\nm.set_flags('OA')\nmb[2] = m");
		 },
		 {{"A", 1, MAIL_SEEN | MAIL_FLAGGED}, {"C", 3, none}, {"D", 4, MAIL_ANSWERED}}},
		{"a message added by Python",
		 [&] {
			 python_edit(path, "m = mailbox.mboxMessage('Subject: E\\n\\nbody E\\n')\n"
					   "m.set_from('python@example.org', True)\nmb.add(m)");
		 },
		 {{"A", 1, MAIL_SEEN | MAIL_FLAGGED}, {"C", 3, none}, {"D", 4, MAIL_ANSWERED},
		  {"E", 5, none}}},
		// The mailbox's X-IMAPbase header goes with the first message: the UIDs that
		// follow need not be trusted any more, the UID validity stays.
		{"the first message removed by Python", [&] { python_edit(path, "mb.remove(0)"); },
		 {{"C", 0, none}, {"D", 0, MAIL_ANSWERED}, {"E", 0, none}}},
		{"a message appended after that",
		 [&] { append("F"); },
		 {{"C", 0, none}, {"D", 0, MAIL_ANSWERED}, {"E", 0, none}, {"F", 0, none}}},
	};
	time_t when = 1000000000;
	for (const auto &step : steps) {
		SCOPED_TRACE(step.what);
		step.change();
		touch_file(path, when++);
		std::vector<driver_msg> msgs = read_msgs(box);
		ASSERT_EQ(msgs.size(), step.msgs.size()) << read_file(path);
		uint32_t prev_uid = 0;
		for (size_t i = 0; i < msgs.size(); i++) {
			const change_msg &want = step.msgs[i];
			std::string subject = want.subject;
			EXPECT_EQ(msgs[i].text, "Subject: " + subject + "\n\nbody " + subject + "\n");
			if (want.uid != 0) {
				EXPECT_EQ(msgs[i].uid, want.uid) << subject;
			}
			EXPECT_GT(msgs[i].uid, prev_uid) << subject;
			prev_uid = msgs[i].uid;
			EXPECT_EQ(msgs[i].flags, want.flags) << subject;
		}
		EXPECT_EQ(uid_validity(box), validity);
		// what the driver wrote back still splits for Python
		EXPECT_EQ(python_read(path).size(), step.msgs.size()) << read_file(path);
	}
	EXPECT_EQ(mailbox_close(&box), 0);
}

// Changes made through the driver rewrite the file so that Python still reads them: an
// expunge, flags, and keywords that make a header grow past its padding.
TEST_F(MboxDeliverTest, ChangesThroughTheDriverReadByPython)
{
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	sync_box(box);
	const int count = 5;
	for (int i = 0; i < count; i++)
		ASSERT_NE(save(box, "Subject: m" + std::to_string(i) + "\n\nbody " +
				    std::to_string(i) + "\n"), 0U);
	std::vector<std::string> many;
	for (int i = 0; i < 30; i++)
		many.push_back("keyword" + std::to_string(i));
	std::vector<const char *> names;
	for (const auto &k : many)
		names.push_back(k.c_str());
	names.push_back(NULL);

	sync_box(box);
	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
	struct mail_keywords *kw;
	ASSERT_EQ(mailbox_keywords_create(box, names.data(), &kw), 0);
	mail_set_seq(mail, 1);
	mail_update_keywords(mail, MODIFY_ADD, kw);
	mail_set_seq(mail, 2);
	mail_expunge(mail);
	mail_set_seq(mail, 3);
	mail_update_flags(mail, MODIFY_ADD, MAIL_SEEN | MAIL_ANSWERED);
	mail_update_keywords(mail, MODIFY_ADD, kw);
	mailbox_keywords_free(box, &kw);
	mail_free(&mail);
	ASSERT_EQ(mailbox_transaction_commit(&t), 0);
	ASSERT_EQ(mailbox_sync(box, MAILBOX_SYNC_FLAG_FULL_WRITE, (enum mailbox_status_items)0,
			       NULL), 0) << mail_storage_get_last_error(mstorage, NULL);
	EXPECT_EQ(mailbox_close(&box), 0);

	const struct {
		int n;
		enum mail_flags flags;
		bool keywords;
	} want[] = {
		{0, (enum mail_flags)0, true},
		{2, MAIL_SEEN | MAIL_ANSWERED, true},
		{3, (enum mail_flags)0, false},
		{4, (enum mail_flags)0, false},
	};
	std::vector<python_msg> py = python_read(inbox_path());
	ASSERT_EQ(py.size(), std::size(want)) << read_file(inbox_path());
	for (size_t i = 0; i < py.size(); i++) {
		std::string n = std::to_string(want[i].n);
		EXPECT_EQ(py[i].text(), "Subject: m" + n + "\n\nbody " + n + "\n");
		EXPECT_EQ(without_old(py[i].flags), python_flags(want[i].flags));
		EXPECT_EQ(py[i].keywords, want[i].keywords ? join(many) : "");
	}
	// and a new mailbox object reads the same from the rewritten file
	box = open_box();
	ASSERT_NE(box, nullptr);
	std::vector<driver_msg> msgs = read_msgs(box);
	ASSERT_EQ(msgs.size(), std::size(want));
	for (size_t i = 0; i < msgs.size(); i++) {
		EXPECT_EQ(msgs[i].text, py[i].text());
		EXPECT_EQ(msgs[i].flags, want[i].flags);
		EXPECT_EQ(msgs[i].keywords, want[i].keywords ? many : std::vector<std::string>());
	}
	EXPECT_EQ(mailbox_close(&box), 0);
}

// 32 processes deliver 50 messages each into one mbox at once: every message is there
// once and whole, and Python splits the file into exactly those.
TEST_F(MboxDeliverTest, ConcurrentDeliveriesFromManyProcesses)
{
	const int procs = 32, each = 50;
	auto text_of = [](int p, int i) {
		std::string id = std::to_string(p) + "-" + std::to_string(i);
		return "Subject: c" + id + "\n\nFrom process " + id + "\nlast line\n";
	};
	std::vector<pid_t> pids;
	for (int p = 0; p < procs; p++) {
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			hostpid_init();
			struct mailbox *box = mailbox_open(mstorage, "INBOX", NULL,
							   MAILBOX_OPEN_KEEP_RECENT);
			int failed = box == NULL ? each : 0;
			for (int i = 0; box != NULL && i < each; i++) {
				if (save(box, text_of(p, i)) == 0)
					failed++;
			}
			if (box != NULL && mailbox_close(&box) < 0)
				failed++;
			_exit(failed > 0 || ::testing::Test::HasFailure() ? 1 : 0);
		}
		pids.push_back(pid);
	}
	for (pid_t pid : pids) {
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	}

	std::multiset<std::string> want;
	for (int p = 0; p < procs; p++) {
		for (int i = 0; i < each; i++)
			want.insert(text_of(p, i));
	}
	std::multiset<std::string> stored;
	for (const auto &m : python_read(inbox_path()))
		stored.insert(m.text());
	std::multiset<std::string> escaped;
	for (const auto &w : want)
		escaped.insert(mbox_escape_from_body(w));
	EXPECT_EQ(stored.size(), escaped.size());
	EXPECT_TRUE(stored == escaped);

	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	std::vector<driver_msg> msgs = read_msgs(box);
	std::multiset<std::string> read;
	uint32_t prev_uid = 0;
	for (const auto &m : msgs) {
		EXPECT_GT(m.uid, prev_uid);
		prev_uid = m.uid;
		read.insert(m.text);
	}
	EXPECT_EQ(read.size(), escaped.size());
	EXPECT_TRUE(read == escaped);
	EXPECT_EQ(mailbox_close(&box), 0);
}

// Python's mailbox.mbox appending now and then under its own locks (fcntl and a dot-lock,
// given up and tried again when busy) while 4 processes run filtrun deliveries one after
// another: each honours the other's locks, so every message of both is there once and
// whole.
TEST_F(MboxDeliverTest, DeliveriesAlongsideAnotherLockingWriter)
{
	const int procs = 4, each = 25, python_count = 100;
	const std::string script = root + "/.keep.sieve", location = "mbox:" + root;
	write_file(script, "keep;\n");
	env.set("FSYNC_DISABLE", "1");
	write_file(root + "/.writer.py",
		   "import mailbox, sys, time\n"
		   "mb = mailbox.mbox(sys.argv[1], create=False)\n"
		   "for i in range(int(sys.argv[2])):\n"
		   "    while True:\n"
		   "        try:\n"
		   "            mb.lock()\n"
		   "        except mailbox.ExternalClashError:\n"
		   "            time.sleep(0.001)\n"
		   "            continue\n"
		   "        mb.add(mailbox.mboxMessage('Subject: py%d\\n\\nfrom python %d\\n' % (i, i)))\n"
		   "        mb.flush()\n"
		   "        mb.unlock()\n"
		   "        break\n"
		   "    time.sleep(0.002)\n");
	auto text_of = [](int p, int i) {
		std::string id = std::to_string(p) + "-" + std::to_string(i);
		return "Subject: d" + id + "\n\nfrom the driver " + id + "\n";
	};
	for (int p = 0; p < procs; p++) {
		for (int i = 0; i < each; i++)
			write_file(root + "/.d" + std::to_string(p) + "-" + std::to_string(i),
				   text_of(p, i));
	}
	// the file must exist before Python opens it
	write_file(inbox_path(), "");

	std::vector<pid_t> pids;
	pid_t python = fork();
	ASSERT_GE(python, 0);
	if (python == 0) {
		execlp("python3", "python3", (root + "/.writer.py").c_str(), inbox_path().c_str(),
		       std::to_string(python_count).c_str(), (char *)nullptr);
		_exit(122);
	}
	pids.push_back(python);
	for (int p = 0; p < procs; p++) {
		std::vector<std::string> mails;
		for (int i = 0; i < each; i++)
			mails.push_back(root + "/.d" + std::to_string(p) + "-" + std::to_string(i));
		pid_t pid = filtrun_deliver_in_child(location, script, mails);
		ASSERT_GE(pid, 0);
		pids.push_back(pid);
	}
	for (pid_t pid : pids) {
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	}

	std::multiset<std::string> want;
	for (int i = 0; i < python_count; i++)
		want.insert("Subject: py" + std::to_string(i) + "\n\nfrom python " +
			    std::to_string(i) + "\n");
	for (int p = 0; p < procs; p++) {
		for (int i = 0; i < each; i++)
			want.insert(text_of(p, i));
	}
	std::multiset<std::string> stored;
	for (const auto &m : python_read(inbox_path()))
		stored.insert(m.text());
	EXPECT_TRUE(stored == want) << stored.size() << " messages";
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	std::multiset<std::string> read;
	for (const auto &m : read_msgs(box))
		read.insert(m.text);
	EXPECT_TRUE(read == want) << read.size() << " messages";
	EXPECT_EQ(mailbox_close(&box), 0);
}

// A reader that stays open while filtrun delivers in another process: round after round it
// marks what it has not seen yet \Seen, gives it a keyword (headers grow, the file is
// rewritten) and expunges every fifth message, with deliveries appending between and
// during its syncs. In the end Python and a new mailbox object find exactly the messages
// left, with the reader's flags and keyword.
TEST_F(MboxDeliverTest, ReaderChangesFlagsWhileDeliveriesGoOn)
{
	const int deliveries = 60;
	const std::string script = root + "/.keep.sieve", location = "mbox:" + root;
	write_file(script, "keep;\n");
	env.set("FSYNC_DISABLE", "1");
	auto text_of = [](int n) {
		return "Subject: r" + std::to_string(n) + "\n\nFrom delivery " + std::to_string(n) +
			"\n";
	};
	for (int n = 0; n < deliveries; n++)
		write_file(root + "/.r" + std::to_string(n), text_of(n));
	struct mailbox *box = open_box();
	ASSERT_NE(box, nullptr);
	sync_box(box);

	std::vector<std::string> mails;
	for (int n = 0; n < deliveries; n++)
		mails.push_back(root + "/.r" + std::to_string(n));
	pid_t deliverer = filtrun_deliver_in_child(location, script, mails);
	ASSERT_GE(deliverer, 0);

	const char *const names[] = {"reader-saw", NULL};
	auto round = [&] {
		sync_box(box);
		struct mailbox_status status;
		mailbox_get_status(box, STATUS_MESSAGES, &status);
		struct mailbox_transaction_context *t =
			mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
		struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
		struct mail_keywords *kw;
		ASSERT_EQ(mailbox_keywords_create(box, names, &kw), 0);
		for (uint32_t seq = 1; seq <= status.messages; seq++) {
			const char *subject;
			mail_set_seq(mail, seq);
			if ((mail_get_flags(mail) & MAIL_SEEN) != 0)
				continue;
			ASSERT_EQ(mail_get_first_header(mail, "Subject", &subject), 1);
			if (atoi(subject + 1) % 5 == 0)
				mail_expunge(mail);
			mail_update_flags(mail, MODIFY_ADD, MAIL_SEEN);
			mail_update_keywords(mail, MODIFY_ADD, kw);
		}
		mailbox_keywords_free(box, &kw);
		mail_free(&mail);
		ASSERT_EQ(mailbox_transaction_commit(&t), 0);
		ASSERT_EQ(mailbox_sync(box, MAILBOX_SYNC_FLAG_FULL_WRITE,
				       (enum mailbox_status_items)0, NULL), 0)
			<< mail_storage_get_last_error(mstorage, NULL);
	};
	int status = 0;
	while (waitpid(deliverer, &status, WNOHANG) == 0 && !HasFailure())
		round();
	if (HasFailure()) {
		ASSERT_EQ(waitpid(deliverer, &status, 0), deliverer);
	}
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	round();
	EXPECT_EQ(mailbox_close(&box), 0);

	std::multiset<std::string> want;
	for (int n = 0; n < deliveries; n++) {
		if (n % 5 != 0)
			want.insert(mbox_escape_from_body(text_of(n)));
	}
	std::multiset<std::string> stored;
	for (const auto &m : python_read(inbox_path())) {
		// a round that expunged every message left the folder's internal-data message
		// at the start, which only Python shows
		if (m.from.rfind("MAILER_DAEMON ", 0) == 0 &&
		    m.header.find("\nSubject: DON'T DELETE THIS MESSAGE -- FOLDER INTERNAL "
				  "DATA\n") != std::string::npos)
			continue;
		stored.insert(m.text());
		EXPECT_EQ(without_old(m.flags), "R") << m.header;
		EXPECT_EQ(m.keywords, "reader-saw") << m.header;
	}
	EXPECT_TRUE(stored == want) << stored.size() << " messages";

	index_storage_destroy_unrefed();
	box = open_box();
	ASSERT_NE(box, nullptr);
	std::multiset<std::string> read;
	for (const auto &m : read_msgs(box)) {
		read.insert(m.text);
		EXPECT_EQ(m.flags, MAIL_SEEN);
		EXPECT_EQ(m.keywords, std::vector<std::string>{"reader-saw"});
	}
	EXPECT_TRUE(read == want) << read.size() << " messages";
	EXPECT_EQ(mailbox_close(&box), 0);
}

// 200 filtrun deliveries killed with SIGKILL at random points, each one the kill cut short
// followed by one that must succeed: every message completed before stays whole, the
// delivery after a kill starts at a line of its own, and the file still splits into the
// messages for both readers.
TEST_F(MboxDeliverTest, KilledDeliveriesLeaveEarlierMessagesIntact)
{
	const int runs = 200;
	const std::string script = root + "/.keep.sieve", location = "mbox:" + root;
	write_file(script, "keep;\n");
	env.set("FSYNC_DISABLE", "1");
	auto start = [&](const std::string &file, const std::string &err) {
		return filtrun_start(location, script, file, err.c_str());
	};
	auto finish = [](pid_t pid) {
		int status = 0;
		EXPECT_EQ(waitpid(pid, &status, 0), pid);
		return status;
	};
	std::string body;
	for (int i = 0; i < 1200; i++)
		body += i % 100 == 7 ? "From the body  Mon Jan  1 00:00:00 2024\n" :
			"line " + std::to_string(i) + " of a body long enough to be cut\n";
	const std::string stored_body = mbox_escape_from(body);
	const std::string msg_file = root + "/.msg", err_file = root + "/.err";
	const std::string lock_file = inbox_path() + ".lock";

	// The first delivery compiles the script and creates the file; its time sets the
	// window of kill points.
	write_file(msg_file, "Subject: first\n\nfirst\n");
	struct timespec t0, t1;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	ASSERT_EQ(finish(start(msg_file, err_file)), 0) << read_file(err_file);
	clock_gettime(CLOCK_MONOTONIC, &t1);
	long window_us = ((t1.tv_sec - t0.tv_sec) * 1000000L +
			  (t1.tv_nsec - t0.tv_nsec) / 1000) * 3 / 2 + 1;

	// stored text -> how often it must be there
	std::map<std::string, int> confirmed{{"Subject: first\n\nfirst\n", 1}};
	std::set<int> killed;
	auto check = [&](int after) {
		SCOPED_TRACE("after run " + std::to_string(after));
		auto classify = [&](const std::string &text, std::map<std::string, int> &seen) {
			if (confirmed.count(text) != 0) {
				seen[text]++;
				return true;
			}
			// what a killed delivery left: a cut copy of its own message, possibly
			// cut inside the driver's headers
			std::string cut = text;
			while (!cut.empty() && cut.back() == '\n')
				cut.pop_back();
			for (int k : killed) {
				std::string head = "Subject: k" + std::to_string(k) + "\n";
				std::string whole = head + "\n" + stored_body;
				if (whole.compare(0, cut.size(), cut) == 0 || text.rfind(head, 0) == 0)
					return true;
			}
			return false;
		};
		std::vector<python_msg> py = python_read(inbox_path());
		std::map<std::string, int> seen;
		for (const auto &m : py)
			EXPECT_TRUE(classify(m.text(), seen)) << "unknown message:\n" << m.text();
		for (const auto &c : confirmed)
			EXPECT_EQ(seen[c.first], c.second) << c.first.substr(0, 40);

		struct mailbox *box = open_box();
		ASSERT_NE(box, nullptr);
		std::vector<driver_msg> msgs = read_msgs(box);
		EXPECT_EQ(msgs.size(), py.size());
		seen.clear();
		for (const auto &m : msgs)
			EXPECT_TRUE(classify(m.text, seen)) << "unknown message:\n" << m.text;
		for (const auto &c : confirmed)
			EXPECT_EQ(seen[c.first], c.second) << c.first.substr(0, 40);
		EXPECT_EQ(mailbox_close(&box), 0);
		index_storage_destroy_unrefed();
	};

	unsigned int seed = 4242;
	for (int i = 0; i < runs && !HasFailure(); i++) {
		std::string head = "Subject: k" + std::to_string(i) + "\n\n";
		write_file(msg_file, head + body);
		pid_t pid = start(msg_file, "/dev/null");
		ASSERT_GT(pid, 0);
		long us = (long)(rand_r(&seed) % window_us);
		struct timespec delay = {us / 1000000, (us % 1000000) * 1000};
		nanosleep(&delay, nullptr);
		kill(pid, SIGKILL);
		int status = finish(pid);
		// A dot-lock is read for its owner only once it is a few seconds old: age the
		// one the killed delivery may have left, as if the next came a little later.
		struct stat st;
		if (stat(lock_file.c_str(), &st) == 0)
			touch_file(lock_file, time(NULL) - 10);
		if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
			confirmed[head + stored_body]++;
			continue;
		}
		killed.insert(i);

		std::string next = "Subject: n" + std::to_string(i) + "\n\nafter kill " +
			std::to_string(i) + "\n";
		write_file(msg_file, next);
		EXPECT_EQ(finish(start(msg_file, err_file)), 0) << read_file(err_file);
		std::string err = read_file(err_file);
		EXPECT_EQ(err.find("Error:"), std::string::npos) << "run " << i << ": " << err;
		confirmed[next]++;
		if (killed.size() % 25 == 0)
			check(i);
	}
	check(runs);
}

} // namespace
