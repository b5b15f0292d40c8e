// mbox saving: stored bytes, From_ escaping, LF and CR LF, cut-backs, data syncs, two readers.
#include "lib.h"
#include "istream.h"
#include "istream-concat.h"
#include "hostpid.h"
#include "unlink-directory.h"
#include "message-header-parser.h"
#include "mbox-from.h"
#include "mbox-storage.h"
#include "mbox-lock.h"
#include "mbox-md5.h"
#include "mbox-fixture.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// The data syncs of the watched mailbox's file outside synchronisation runs: the
// library's calls land here first.
static struct mbox_mailbox *fdatasync_watched = NULL;
static unsigned int fdatasync_save_calls = 0;

extern "C" int fdatasync(int fd)
{
	if (fdatasync_watched != NULL && fd == fdatasync_watched->mbox_fd &&
	    !fdatasync_watched->syncing)
		fdatasync_save_calls++;
	return (int)syscall(SYS_fdatasync, fd);
}

namespace {

// Prints, for every message Python's mailbox.mbox finds, two netstrings: the From_ line
// after "From " and the message's bytes after its From_ line.
const char PYTHON_READER[] = R"PY(
import mailbox, sys
mb = mailbox.mbox(sys.argv[1], create=False)
out = sys.stdout.buffer
def put(b):
    out.write(b"%d:" % len(b) + b + b",")
for key in mb.iterkeys():
    put(mb.get_message(key).get_from().encode("latin-1"))
    put(mb.get_bytes(key))
)PY";

const char *const DRIVER_HEADERS[] = {
	"content-length", "status", "x-imap", "x-imapbase", "x-keywords", "x-status", "x-uid",
};

std::string lower(std::string s)
{
	for (char &c : s)
		c = (char)tolower((unsigned char)c);
	return s;
}

// Splits a message at its blank line (LF LF or CR LF CR LF): header lines and body.
void split_message(const std::string &text, std::string *header_r, std::string *body_r)
{
	size_t lf = text.find("\n\n"), crlf = text.find("\r\n\r\n");
	size_t pos, sep;

	if (text.rfind("\n", 0) == 0 || text.rfind("\r\n", 0) == 0) {
		pos = 0;
		sep = text[0] == '\r' ? 2 : 1;
	} else if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
		pos = crlf + 2;
		sep = 2;
	} else if (lf != std::string::npos) {
		pos = lf + 1;
		sep = 1;
	} else {
		*header_r = text;
		body_r->clear();
		return;
	}
	*header_r = text.substr(0, pos);
	*body_r = text.substr(pos + sep);
}

// The header's lines without the driver's headers, and the driver headers' values by
// lower-case name.
std::string drop_driver_headers(const std::string &header,
				std::map<std::string, std::string> *driver_r = NULL)
{
	std::string kept, name;
	bool skip = false;
	size_t pos = 0;

	while (pos < header.size()) {
		size_t end = header.find('\n', pos);
		end = end == std::string::npos ? header.size() : end + 1;
		std::string line = header.substr(pos, end - pos);
		pos = end;
		if (line[0] != ' ' && line[0] != '\t') {
			name = lower(line.substr(0, line.find(':')));
			skip = std::find(std::begin(DRIVER_HEADERS), std::end(DRIVER_HEADERS),
					 name) != std::end(DRIVER_HEADERS);
			if (skip && driver_r != NULL) {
				std::string value = line.substr(line.find(':') + 1);
				while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
					value.pop_back();
				(*driver_r)[name] = value;
			}
		}
		if (!skip)
			kept += line;
	}
	return kept;
}

std::string to_crlf(const std::string &text)
{
	std::string out;

	for (char c : text) {
		if (c == '\n')
			out += '\r';
		out += c;
	}
	return out;
}

std::string to_lf(const std::string &text)
{
	std::string out;

	for (size_t i = 0; i < text.size(); i++) {
		if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
			continue;
		out += text[i];
	}
	return out;
}

struct py_msg {
	std::string from, text;
};

// A message to save.
struct save_input {
	std::string text;
	enum mail_flags flags = (enum mail_flags)0;
	std::vector<const char *> keywords = {};
	const char *envelope = NULL;
	time_t received = (time_t)-1;
	// the input fails after its text
	bool broken = false;
};

class MboxSaveTest : public MboxStorageTest {
protected:
	void TearDown() override
	{
		if (box != NULL)
			mailbox_close(&box);
		MboxStorageTest::TearDown();
	}

	// Opens INBOX, in a new storage when flags are given.
	void open_inbox(enum mail_storage_flags flags = (enum mail_storage_flags)0,
			enum mailbox_open_flags open_flags = (enum mailbox_open_flags)0)
	{
		const char *error;

		if (flags != 0) {
			mstorage = create_mbox("mbox:" + root, &error, flags);
			ASSERT_NE(mstorage, nullptr) << error;
		}
		box = open_box("INBOX", open_flags);
		ASSERT_NE(box, nullptr);
	}

	struct mbox_mailbox *mbox() { return (struct mbox_mailbox *)box; }

	// An input giving text, then failing when broken.
	struct istream *input_stream(const save_input &in)
	{
		struct istream *data = i_stream_create_from_data(in.text.data(),
								 in.text.size());
		if (!in.broken)
			return data;
		// reading a directory fails with EISDIR
		int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
		struct istream *bad = i_stream_create_fd(fd, 4096, true);
		struct istream *parts[] = { data, bad, NULL };
		struct istream *input = i_stream_create_concat(parts);
		i_stream_unref(&data);
		i_stream_unref(&bad);
		return input;
	}

	// Saves one message into t: the result of the save, as mail_storage_copy gives it.
	int save_one(struct mailbox_transaction_context *t, const save_input &in,
		     struct mail *dest_mail = NULL)
	{
		struct mail_save_context *ctx = mailbox_save_alloc(t);
		struct mail_keywords *kw = NULL;
		int ret;

		if (!in.keywords.empty()) {
			std::vector<const char *> names = in.keywords;
			names.push_back(NULL);
			EXPECT_EQ(mailbox_keywords_create(box, names.data(), &kw), 0);
		}
		mailbox_save_set_flags(ctx, in.flags, kw);
		mailbox_save_set_dest_mail(ctx, dest_mail);
		if (in.envelope != NULL)
			mailbox_save_set_from_envelope(ctx, in.envelope);
		if (in.received != (time_t)-1)
			mailbox_save_set_received_date(ctx, in.received, 0);

		struct istream *input = input_stream(in);
		if (mailbox_save_begin(&ctx, input) < 0) {
			ret = -1;
		} else {
			do {
				if (mailbox_save_continue(ctx) < 0)
					break;
			} while (i_stream_read(input) != -1);
			if (input->stream_errno != 0) {
				mailbox_save_cancel(&ctx);
				ret = -1;
			} else {
				ret = mailbox_save_finish(&ctx);
			}
		}
		i_stream_unref(&input);
		if (kw != NULL)
			mailbox_keywords_free(box, &kw);
		return ret;
	}

	// Saves the messages in one transaction and commits: the commit's result, the
	// saved UIDs in *first_r .. *last_r.
	int save_all(const std::vector<save_input> &inputs, uint32_t *first_r = NULL,
		     uint32_t *last_r = NULL,
		     enum mailbox_transaction_flags tflags = MAILBOX_TRANSACTION_FLAG_ASSIGN_UIDS)
	{
		struct mailbox_transaction_context *t =
			mailbox_transaction_begin(box, MAILBOX_TRANSACTION_FLAG_EXTERNAL | tflags);
		uint32_t uid_validity = 0, first = 0, last = 0;

		for (const save_input &in : inputs)
			EXPECT_EQ(save_one(t, in), in.broken ? -1 : 0)
				<< in.text << ": " << mail_storage_get_last_error(mstorage, NULL);
		int ret = mailbox_transaction_commit_get_uids(&t, &uid_validity, &first, &last);
		if (first_r != NULL)
			*first_r = first;
		if (last_r != NULL)
			*last_r = last;
		return ret;
	}

	off_t file_size()
	{
		struct stat st;

		return stat(inbox_path().c_str(), &st) < 0 ? -1 : st.st_size;
	}

	// The messages as Python's mailbox.mbox splits the file.
	std::vector<py_msg> python_read()
	{
		std::string script = root + "/.reader.py";
		std::vector<py_msg> msgs;

		write_file(script, PYTHON_READER);
		FILE *p = popen(("python3 " + script + " " + inbox_path()).c_str(), "r");
		EXPECT_NE(p, nullptr);
		if (p == NULL)
			return msgs;
		std::string out;
		char buf[4096];
		size_t n;
		while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
			out.append(buf, n);
		EXPECT_EQ(pclose(p), 0) << "python3 failed";

		std::vector<std::string> fields;
		size_t pos = 0;
		while (pos < out.size()) {
			size_t colon = out.find(':', pos);
			size_t len = std::stoul(out.substr(pos, colon - pos));
			fields.push_back(out.substr(colon + 1, len));
			pos = colon + 1 + len + 1;
		}
		for (size_t i = 0; i + 1 < fields.size(); i += 2)
			msgs.push_back({ fields[i], fields[i + 1] });
		return msgs;
	}

	struct mailbox *box = NULL;
};

// One message of the save table: what is given and what the file and readers must show.
struct save_case {
	const char *name;
	std::string input;
	// the header as read back (without its blank line) and the body as given (the
	// test escapes it)
	std::string header, body;
	enum mail_flags flags;
	std::vector<const char *> keywords;
	// the driver header values expected in the file
	const char *status, *xstatus, *xkeywords;
};

// Lines that need escaping and lines that don't, long enough to cross every buffer.
std::string long_body()
{
	std::string body;

	for (unsigned int i = 0; i < 12000; i++) {
		switch (i % 4) {
		case 0: body += "From line " + std::to_string(i) + "\n"; break;
		case 1: body += std::string(i % 7, '>') + "From " + std::to_string(i) + "\n"; break;
		case 2: body += "\n"; break;
		default: body += "text From " + std::to_string(i) + "\n"; break;
		}
	}
	return body;
}

const save_case save_cases[] = {
	{ "plain", "Subject: a\n\nbody\n", "Subject: a\n", "body\n",
	  (enum mail_flags)0, {}, "", NULL, "" },
	{ "no final LF", "Subject: b\n\nno newline", "Subject: b\n", "no newline\n",
	  MAIL_SEEN, {}, "R", NULL, "" },
	{ "From_ lines in the body",
	  "Subject: c\n\nFrom x  Mon Jan  1 00:00:00 2024\nSubject: forged\n\n"
	  ">From y\n>>From z\nFromage\n From w\nFrom:\n>\nFrom",
	  "Subject: c\n",
	  "From x  Mon Jan  1 00:00:00 2024\nSubject: forged\n\n"
	  ">From y\n>>From z\nFromage\n From w\nFrom:\n>\nFrom\n",
	  (enum mail_flags)0, {}, "", NULL, "" },
	{ "driver headers dropped",
	  "X-UID: 77\nStatus: RO\nX-IMAP: 1 0000000002\nX-IMAPbase: 1 0000000002\n"
	  "Content-Length: 3\nX-Keywords: a\nX-Status: F\nX-Delivery-ID: forged\n"
	  "Subject: d\nFrom evil  Mon Jan  1 00:00:00 2024\nTo: e\n\nbody\n",
	  "Subject: d\nTo: e\n", "body\n",
	  MAIL_ANSWERED, {}, "", "A", "" },
	{ "header without blank line", "Subject: e\nTo: f\n", "Subject: e\nTo: f\n", "",
	  (enum mail_flags)0, {}, "", NULL, "" },
	{ "header without line end", "Subject: g", "Subject: g\n", "",
	  (enum mail_flags)0, {}, "", NULL, "" },
	{ "empty body", "Subject: h\n\n", "Subject: h\n", "",
	  (enum mail_flags)0, {}, "", NULL, "" },
	{ "flags and keywords", "Subject: i\n\nflagged\n", "Subject: i\n", "flagged\n",
	  MAIL_SEEN | MAIL_FLAGGED | MAIL_ANSWERED | MAIL_DRAFT | MAIL_DELETED,
	  { "$Work", "later" }, "R", "AFTD", "$Work later" },
	{ "From_ first in the body", "Subject: j\n\nFrom me\n", "Subject: j\n", "From me\n",
	  (enum mail_flags)0, {}, "", NULL, "" },
	{ "CR LF input", "Subject: k\r\n\r\nline\r\nFrom crlf\r\n", "Subject: k\n",
	  "line\nFrom crlf\n", (enum mail_flags)0, {}, "", NULL, "" },
	// a line that is a prefix of "From " leaves the next line's match to be made anew
	{ "Fro before From_", "Subject: m\n\nFro\nFrom x\nFro\n>From y\nFrom", "Subject: m\n",
	  "Fro\nFrom x\nFro\n>From y\nFrom\n", (enum mail_flags)0, {}, "", NULL, "" },
	{ "long body", "Subject: l\n\n" + long_body(), "Subject: l\n", long_body(),
	  (enum mail_flags)0, {}, "", NULL, "" },
};

class MboxSaveTableTest : public MboxSaveTest, public ::testing::WithParamInterface<bool> {};

// Every case in one transaction, with LF and with CR LF line ends; the file as a whole,
// the driver and Python must all see exactly the saved messages.
TEST_P(MboxSaveTableTest, SavedMessagesReadBackByBothReaders)
{
	const bool crlf = GetParam();
	std::vector<save_input> inputs;
	uint32_t first, last;

	open_inbox(crlf ? MAIL_STORAGE_FLAG_SAVE_CRLF : (enum mail_storage_flags)0,
		   MAILBOX_OPEN_KEEP_RECENT);
	for (const save_case &c : save_cases) {
		save_input in;
		in.text = c.input;
		in.flags = c.flags;
		in.keywords = c.keywords;
		in.envelope = "sender@example.org";
		inputs.push_back(in);
	}
	ASSERT_EQ(save_all(inputs, &first, &last), 0)
		<< mail_storage_get_last_error(mstorage, NULL);
	EXPECT_EQ(last - first + 1, std::size(save_cases));

	std::vector<py_msg> py = python_read();
	std::vector<stored_msg> drv = read_messages(box);
	ASSERT_EQ(py.size(), std::size(save_cases));
	ASSERT_EQ(drv.size(), std::size(save_cases));
	for (size_t i = 0; i < std::size(save_cases); i++) {
		const save_case &c = save_cases[i];
		std::string body = mbox_escape_from(c.body);
		std::string eol = crlf ? "\r\n" : "\n";
		std::string header, py_body;
		std::map<std::string, std::string> driver;

		SCOPED_TRACE(c.name);
		EXPECT_EQ(py[i].from.substr(0, 19), "sender@example.org ");

		// Python keeps a CR LF separator line with the message it follows
		std::string py_text = py[i].text;
		if (crlf) {
			ASSERT_GE(py_text.size(), 2U);
			EXPECT_EQ(py_text.substr(py_text.size() - 2), "\r\n");
			py_text.resize(py_text.size() - 2);
		}
		split_message(py_text, &header, &py_body);
		EXPECT_EQ(py_body, crlf ? to_crlf(body) : body);
		EXPECT_EQ(drop_driver_headers(to_lf(header), &driver), c.header);
		EXPECT_EQ(crlf, header.find("\r\n") != std::string::npos);
		EXPECT_EQ(driver["status"], std::string(" ") + c.status);
		if (c.xstatus == NULL)
			EXPECT_EQ(driver.count("x-status"), 0U);
		else
			EXPECT_EQ(driver["x-status"], std::string(" ") + c.xstatus);
		// X-Keywords keeps its padding before Content-Length
		std::string kw = driver["x-keywords"];
		EXPECT_EQ(kw.substr(0, strlen(c.xkeywords) + 1),
			  std::string(" ") + c.xkeywords);
		EXPECT_GT(kw.size(), strlen(c.xkeywords) + 30);
		EXPECT_EQ(kw.find_first_not_of(' ', strlen(c.xkeywords) + 1), std::string::npos);
		EXPECT_EQ(driver["content-length"],
			  " " + std::to_string(crlf ? to_crlf(body).size() : body.size()));
		EXPECT_EQ(driver["x-uid"], " " + std::to_string(first + i));

		// the driver hides its headers and gives the stored body
		EXPECT_EQ(drv[i].uid, first + i);
		std::string dhdr, dbody;
		split_message(drv[i].text, &dhdr, &dbody);
		EXPECT_EQ(to_lf(dhdr), c.header);
		EXPECT_EQ(dbody, crlf ? to_crlf(body) : body);
		EXPECT_EQ(drv[i].flags & MAIL_FLAGS_NONRECENT, c.flags);
		std::vector<std::string> want_kw(c.keywords.begin(), c.keywords.end());
		EXPECT_EQ(drv[i].keywords, want_kw);
	}
}

INSTANTIATE_TEST_SUITE_P(LineEnds, MboxSaveTableTest, ::testing::Values(false, true),
			 [](const ::testing::TestParamInfo<bool> &info) {
				 return std::string(info.param ? "CRLF" : "LF");
			 });

// A message that arrives one byte at a time, with every read finding only what has
// arrived, is stored exactly as the same message given whole: the header end, a CR
// that may begin the blank line and a "From" prefix can all be split between reads.
TEST_P(MboxSaveTableTest, TrickledInputIsStoredAsWhole)
{
	const bool crlf = GetParam();
	const std::string text = "Subject: a\r\nTo: b\r\n\r\nFrom x\r\n>From y\r\nFro\r\n"
		"\r\nFrom\r\nlast From";
	int fds[2];

	open_inbox(crlf ? MAIL_STORAGE_FLAG_SAVE_CRLF : (enum mail_storage_flags)0);
	save_input whole;
	whole.text = text;
	ASSERT_EQ(save_all({ whole }), 0);

	ASSERT_EQ(pipe(fds), 0);
	ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
	struct istream *input = i_stream_create_fd(fds[0], 4096, true);
	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, MAILBOX_TRANSACTION_FLAG_EXTERNAL |
					  MAILBOX_TRANSACTION_FLAG_ASSIGN_UIDS);
	struct mail_save_context *ctx = mailbox_save_alloc(t);
	ASSERT_EQ(mailbox_save_begin(&ctx, input), 0);
	for (char c : text) {
		ASSERT_EQ(write(fds[1], &c, 1), 1);
		ASSERT_EQ(mailbox_save_continue(ctx), 0);
	}
	close(fds[1]);
	while (i_stream_read(input) != -1)
		ASSERT_EQ(mailbox_save_continue(ctx), 0);
	ASSERT_EQ(mailbox_save_continue(ctx), 0);
	ASSERT_EQ(mailbox_save_finish(&ctx), 0);
	i_stream_unref(&input);
	ASSERT_EQ(mailbox_transaction_commit(&t), 0);

	std::vector<stored_msg> drv = read_messages(box);
	ASSERT_EQ(drv.size(), 2U);
	EXPECT_EQ(drv[1].text, drv[0].text);
	std::vector<py_msg> py = python_read();
	ASSERT_EQ(py.size(), 2U);
	EXPECT_EQ(drop_driver_headers(py[1].text), drop_driver_headers(py[0].text));
	std::string body = "From x\n>From y\nFro\n\nFrom\nlast From\n";
	EXPECT_EQ(drv[0].text, "Subject: a\nTo: b\n\n" +
		  (crlf ? to_crlf(mbox_escape_from(body)) : mbox_escape_from(body)));
}

// The exact bytes of a first message: From_ line, header, X-IMAPbase with the ten-digit
// uid-last, X-UID, Status, X-Status, X-Keywords with its padding ending in
// Content-Length, the blank line, the body and the separator line end.
TEST_F(MboxSaveTest, FirstMessageLayout)
{
	const struct {
		bool crlf;
		enum mail_flags flags;
		const char *status_lines;
	} cases[] = {
		{ false, MAIL_SEEN | MAIL_FLAGGED, "Status: R\nX-Status: F\n" },
		{ false, (enum mail_flags)0, "Status: \n" },
		{ true, MAIL_SEEN, "Status: R\r\n" },
	};
	const time_t received = 1700000000;

	for (const auto &c : cases) {
		SCOPED_TRACE(c.status_lines);
		if (box != NULL)
			mailbox_close(&box);
		index_storage_destroy_unrefed();
		(void)unlink_directory((root + "/.imap").c_str(), true);
		ASSERT_EQ(unlink(inbox_path().c_str()) < 0 && errno != ENOENT, false);
		open_inbox(c.crlf ? MAIL_STORAGE_FLAG_SAVE_CRLF : (enum mail_storage_flags)0);

		struct mailbox_transaction_context *t =
			mailbox_transaction_begin(box, MAILBOX_TRANSACTION_FLAG_EXTERNAL |
						  MAILBOX_TRANSACTION_FLAG_ASSIGN_UIDS);
		save_input in;
		in.text = "Subject: a\n\nbody\n";
		in.flags = c.flags;
		in.envelope = "sender@example.org";
		in.received = received;
		ASSERT_EQ(save_one(t, in), 0) << mail_storage_get_last_error(mstorage, NULL);
		// what the save wrote, before the commit's synchronisation
		std::string file = read_file(inbox_path());
		uint32_t uid_validity = 0, first = 0, last = 0;
		ASSERT_EQ(mailbox_transaction_commit_get_uids(&t, &uid_validity, &first, &last),
			  0);
		ASSERT_NE(uid_validity, 0U);
		EXPECT_EQ(first, 1U);

		std::string eol = c.crlf ? "\r\n" : "\n";
		std::string cl = eol + "Content-Length: " + std::to_string(4 + eol.size());
		std::string want = mbox_from_create("sender@example.org", received);
		want += "Subject: a" + eol;
		want += "X-IMAPbase: " + std::to_string(uid_validity) + " 0000000001" + eol;
		want += "X-UID: 1" + eol;
		want += c.status_lines;
		want += "X-Keywords:" + std::string(91 - cl.size(), ' ') + cl + eol + eol;
		want += "body" + eol + eol;
		EXPECT_EQ(file, want);
	}
}

// A file that does not end in a line end gets one before the first new From_ line; a
// rollback cuts the file back to where the transaction began (after that LF).
TEST_F(MboxSaveTest, AppendAfterMissingFinalLFAndRollback)
{
	const std::string old = "From a@b  Mon Jan  1 00:00:00 2024\nSubject: old\n\nold body";

	write_file(inbox_path(), old);
	open_inbox();

	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, MAILBOX_TRANSACTION_FLAG_EXTERNAL);
	save_input in;
	in.text = "Subject: new\n\nnew body\n";
	ASSERT_EQ(save_one(t, in), 0);
	ASSERT_EQ(save_one(t, in), 0);
	EXPECT_GT(file_size(), (off_t)old.size() + 100);
	mailbox_transaction_rollback(&t);
	EXPECT_EQ(read_file(inbox_path()), old + "\n");

	// the commit's synchronisation gives the old message its UID headers
	ASSERT_EQ(save_all({ in }), 0);
	std::vector<py_msg> py = python_read();
	ASSERT_EQ(py.size(), 2U);
	EXPECT_EQ(drop_driver_headers(py[0].text), "Subject: old\n\nold body\n");
	EXPECT_EQ(drop_driver_headers(py[1].text), in.text);
	std::vector<stored_msg> drv = read_messages(box);
	ASSERT_EQ(drv.size(), 2U);
	EXPECT_EQ(drv[0].text, "Subject: old\n\nold body");
	EXPECT_EQ(drv[1].text, in.text);
}

// A message whose input fails is cut off the file and the index transaction: the
// messages around it keep consecutive UIDs and nothing of it remains.
TEST_F(MboxSaveTest, FailedMessageLeavesNoTrace)
{
	open_inbox();
	save_input good1, bad, good2;
	good1.text = "Subject: one\n\nfirst\n";
	bad.text = "Subject: bad\n\nhalf a body that never ends";
	bad.broken = true;
	good2.text = "Subject: two\n\nsecond\n";

	uint32_t first, last;
	{
		log_capture logged;
		ASSERT_EQ(save_all({ good1, bad, good2 }, &first, &last), 0)
			<< mail_storage_get_last_error(mstorage, NULL);
		ASSERT_EQ(logged.errors.size(), 1U);
		EXPECT_NE(logged.errors[0].find("i_stream_read() failed: Is a directory"),
			  std::string::npos) << logged.errors[0];
	}
	EXPECT_EQ(last, first + 1);
	EXPECT_EQ(read_file(inbox_path()).find("bad"), std::string::npos);

	std::vector<stored_msg> drv = read_messages(box);
	ASSERT_EQ(drv.size(), 2U);
	EXPECT_EQ(drv[0].uid, first);
	EXPECT_EQ(drv[0].text, good1.text);
	EXPECT_EQ(drv[1].uid, last);
	EXPECT_EQ(drv[1].text, good2.text);
	EXPECT_EQ(python_read().size(), 2U);
}

// A body write that fails (the file size limit) leaves the file exactly as long as it
// was before that message.
TEST_F(MboxSaveTest, FailedWriteCutsTheFileBack)
{
	open_inbox();
	save_input small;
	small.text = "Subject: small\n\nsmall\n";
	ASSERT_EQ(save_all({ small }), 0);

	pid_t pid = fork();
	ASSERT_NE(pid, -1);
	if (pid == 0) {
		// the child: a transaction of a good message and one over the limit
		signal(SIGXFSZ, SIG_IGN);
		struct mailbox_transaction_context *t =
			mailbox_transaction_begin(box, MAILBOX_TRANSACTION_FLAG_EXTERNAL);
		save_input big;
		big.text = "Subject: big\n\n" + std::string(256 * 1024, 'x') + "\n";
		int status = 0;
		if (save_one(t, small) < 0)
			status |= 1;
		off_t before = file_size();
		struct rlimit rl = { (rlim_t)before + 1024, RLIM_INFINITY };
		if (setrlimit(RLIMIT_FSIZE, &rl) < 0)
			status |= 2;
		if (save_one(t, big) == 0)
			status |= 4;
		if (file_size() != before)
			status |= 8;
		enum mail_error error;
		(void)mail_storage_get_last_error(mstorage, &error);
		if (error == MAIL_ERROR_NONE)
			status |= 16;
		rl.rlim_cur = RLIM_INFINITY;
		(void)setrlimit(RLIMIT_FSIZE, &rl);
		if (mailbox_transaction_commit(&t) < 0)
			status |= 32;
		_exit(status);
	}
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);

	std::vector<py_msg> py = python_read();
	ASSERT_EQ(py.size(), 2U);
	EXPECT_EQ(drop_driver_headers(py[1].text), small.text);
}

// Without an envelope sender the From_ line names the user at the host's canonical name;
// a given one is used as it is.
TEST_F(MboxSaveTest, FromLineSender)
{
	struct addrinfo hints, *res = NULL;
	std::string host = my_hostname;

	memset(&hints, 0, sizeof(hints));
	hints.ai_flags = AI_CANONNAME;
	if (getaddrinfo(my_hostname, NULL, &hints, &res) == 0 && res->ai_canonname != NULL)
		host = res->ai_canonname;
	if (res != NULL)
		freeaddrinfo(res);

	open_inbox();
	save_input anon, named;
	anon.text = named.text = "Subject: x\n\nx\n";
	named.envelope = "someone@example.com";
	ASSERT_EQ(save_all({ anon, named }), 0);
	std::vector<py_msg> py = python_read();
	ASSERT_EQ(py.size(), 2U);
	EXPECT_EQ(py[0].from.substr(0, py[0].from.find(' ')), "tester@" + host);
	EXPECT_EQ(py[1].from.substr(0, py[1].from.find(' ')), "someone@example.com");
}

// Saving is refused into a read-only mailbox and while this process reads the mailbox.
TEST_F(MboxSaveTest, RefusedSaves)
{
	save_input in;
	in.text = "Subject: x\n\nx\n";

	write_file(inbox_path(), "");
	open_inbox((enum mail_storage_flags)0, MAILBOX_OPEN_READONLY);
	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, MAILBOX_TRANSACTION_FLAG_EXTERNAL);
	enum mail_error error;
	EXPECT_EQ(save_one(t, in), -1);
	EXPECT_STREQ(mail_storage_get_last_error(mstorage, &error), "Read-only mbox");
	EXPECT_EQ(error, MAIL_ERROR_PERM);
	mailbox_transaction_rollback(&t);
	mailbox_close(&box);

	open_inbox();
	unsigned int lock_id;
	ASSERT_EQ(mbox_lock(mbox(), F_RDLCK, &lock_id), 1);
	t = mailbox_transaction_begin(box, MAILBOX_TRANSACTION_FLAG_EXTERNAL);
	EXPECT_EQ(save_one(t, in), -1);
	EXPECT_STREQ(mail_storage_get_last_error(mstorage, &error),
		     "Can't copy mails inside same mailbox");
	EXPECT_EQ(error, MAIL_ERROR_NOTPOSSIBLE);
	mailbox_transaction_rollback(&t);
	EXPECT_EQ(mbox_unlock(mbox(), lock_id), 0);
	EXPECT_EQ(file_size(), 0);
}

// With header MD5 sums kept, a delivery id of 24 base64 characters begins the header
// (replacing one the message had) and the index holds the header's MD5 as a reader of
// the stored header computes it.
TEST_F(MboxSaveTest, DeliveryIdAndHeaderMD5)
{
	open_inbox(MAIL_STORAGE_FLAG_KEEP_HEADER_MD5);
	save_input in;
	in.text = "X-Delivery-ID: forged\nMessage-ID: <m@x>\nDate: Mon, 1 Jan 2024 "
		"00:00:00 +0000\nSubject: md5\n\nbody\n";
	ASSERT_EQ(save_all({ in, in }), 0);

	std::vector<py_msg> py = python_read();
	ASSERT_EQ(py.size(), 2U);
	std::string ids[2];
	for (size_t i = 0; i < 2; i++) {
		const std::string &text = py[i].text;
		ASSERT_EQ(text.compare(0, 15, "X-Delivery-ID: "), 0) << text;
		ids[i] = text.substr(15, text.find('\n') - 15);
		EXPECT_EQ(ids[i].size(), 24U);
		EXPECT_EQ(text.find("forged"), std::string::npos);
	}
	EXPECT_NE(ids[0], ids[1]);

	sync_box(box);
	struct mail_index_view *view = mail_index_view_open(mbox()->ibox.index);
	for (uint32_t seq = 1; seq <= 2; seq++) {
		std::string header, body;
		split_message(py[seq - 1].text, &header, &body);
		struct istream *input = i_stream_create_from_data(header.data(), header.size());
		struct message_header_parser_ctx *parser =
			message_parse_header_init(input, NULL,
						  (enum message_header_parser_flags)0);
		struct message_header_line *hdr;
		struct mbox_md5_context *md5 = mbox_md5_init();
		unsigned char want[MD5_RESULTLEN];
		while (message_parse_header_next(parser, &hdr) > 0)
			mbox_md5_continue(md5, hdr);
		mbox_md5_finish(md5, want);
		message_parse_header_deinit(&parser);
		i_stream_unref(&input);

		const void *data;
		bool expunged;
		mail_index_lookup_ext(view, seq, mbox()->ibox.md5hdr_ext_idx, &data, &expunged);
		ASSERT_NE(data, nullptr);
		EXPECT_EQ(memcmp(data, want, MD5_RESULTLEN), 0) << "seq " << seq;
	}
	mail_index_view_close(&view);
}

// When the file was changed by another program and no UIDs are wanted, the message is
// appended without a UID; the next synchronisation gives it one.
TEST_F(MboxSaveTest, UnsyncedSaveGetsItsUIDFromTheNextSync)
{
	open_inbox();
	save_input first;
	first.text = "Subject: first\n\nfirst\n";
	ASSERT_EQ(save_all({ first }), 0);
	sync_box(box);

	// another program appends a message
	std::string file = read_file(inbox_path());
	file += "From other@x  Mon Jan  1 00:00:00 2024\nSubject: other\n\nother\n\n";
	write_file(inbox_path(), file);

	save_input mine;
	mine.text = "Subject: mine\n\nmine\n";
	uint32_t first_uid = 0, last_uid = 0;
	ASSERT_EQ(save_all({ mine }, &first_uid, &last_uid,
			   (enum mailbox_transaction_flags)0), 0);
	EXPECT_EQ(first_uid, 0U);
	std::string tail = read_file(inbox_path()).substr(file.size());
	EXPECT_EQ(tail.find("X-UID:"), std::string::npos) << tail;

	std::vector<stored_msg> drv = read_messages(box);
	ASSERT_EQ(drv.size(), 3U);
	EXPECT_EQ(drv[2].text, mine.text);
	EXPECT_GT(drv[2].uid, drv[1].uid);
	EXPECT_GT(drv[1].uid, drv[0].uid);
}

// A transaction that began without UIDs (the file was changed by another program) and
// then saves a message that wants one synchronises in the middle: the messages it had
// appended may move, and the next one still goes to the new end of the file.
TEST_F(MboxSaveTest, SyncInsideATransactionKeepsAppending)
{
	open_inbox();
	save_input first;
	first.text = "Subject: first\n\nfirst\n";
	ASSERT_EQ(save_all({ first }), 0);
	// more messages without room for their UIDs than a saved message's padding holds:
	// the synchronisation makes room by growing the file
	const unsigned int others = 20;
	std::string file = read_file(inbox_path());
	for (unsigned int i = 0; i < others; i++)
		file += "From other@x  Mon Jan  1 00:00:00 2024\nSubject: other\n\nother\n\n";
	write_file(inbox_path(), file);

	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, MAILBOX_TRANSACTION_FLAG_EXTERNAL);
	save_input a, b;
	a.text = "Subject: a\n\n" + std::string(2000, 'a') + "\n";
	b.text = "Subject: b\n\nb\n";
	ASSERT_EQ(save_one(t, a), 0);
	struct mail *dest = mail_alloc(t, (enum mail_fetch_field)0, NULL);
	ASSERT_EQ(save_one(t, b, dest), 0) << mail_storage_get_last_error(mstorage, NULL);
	EXPECT_NE(dest->uid, 0U);
	mail_free(&dest);
	ASSERT_EQ(mailbox_transaction_commit(&t), 0)
		<< mail_storage_get_last_error(mstorage, NULL);

	std::vector<stored_msg> drv = read_messages(box);
	ASSERT_EQ(drv.size(), others + 3);
	EXPECT_EQ(drv[0].text, first.text);
	for (unsigned int i = 1; i <= others; i++)
		EXPECT_EQ(drv[i].text, "Subject: other\n\nother\n");
	EXPECT_EQ(drv[others + 1].text, a.text);
	EXPECT_EQ(drv[others + 2].text, b.text);
	std::vector<py_msg> py = python_read();
	ASSERT_EQ(py.size(), others + 3);
	EXPECT_EQ(drop_driver_headers(py[others + 1].text), a.text);
	EXPECT_EQ(drop_driver_headers(py[others + 2].text), b.text);
}

// A commit that saved is on disk before it reports success, whether the save was synced
// (UIDs assigned at once) or not; FSYNC_DISABLE leaves the data syncs out.
TEST_F(MboxSaveTest, CommitSyncsTheFileData)
{
	const struct {
		enum mail_storage_flags flags;
		enum mailbox_transaction_flags tflags;
		bool external_change, want_sync;
	} cases[] = {
		{ (enum mail_storage_flags)0, MAILBOX_TRANSACTION_FLAG_ASSIGN_UIDS, false, true },
		{ (enum mail_storage_flags)0, (enum mailbox_transaction_flags)0, false, true },
		{ (enum mail_storage_flags)0, (enum mailbox_transaction_flags)0, true, true },
		{ MAIL_STORAGE_FLAG_FSYNC_DISABLE, MAILBOX_TRANSACTION_FLAG_ASSIGN_UIDS, false,
		  false },
		{ MAIL_STORAGE_FLAG_FSYNC_DISABLE, (enum mailbox_transaction_flags)0, true, false },
	};
	save_input in;
	in.text = "Subject: durable\n\nbody\n";

	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "flags " << c.flags << " tflags " << c.tflags
			     << " external " << c.external_change);
		if (box != NULL)
			mailbox_close(&box);
		open_inbox(c.flags);
		ASSERT_EQ(save_all({ in }), 0);
		if (c.external_change) {
			write_file(inbox_path(), read_file(inbox_path()) +
				   "From o@x  Mon Jan  1 00:00:00 2024\nSubject: o\n\no\n\n");
		}

		struct mailbox_transaction_context *t =
			mailbox_transaction_begin(box, MAILBOX_TRANSACTION_FLAG_EXTERNAL |
						  c.tflags);
		ASSERT_EQ(save_one(t, in), 0);
		fdatasync_watched = mbox();
		fdatasync_save_calls = 0;
		EXPECT_EQ(mailbox_transaction_commit(&t), 0);
		fdatasync_watched = NULL;
		EXPECT_EQ(fdatasync_save_calls, c.want_sync ? 1U : 0U);
	}
}

} // namespace
