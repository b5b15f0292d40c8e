// The raw mbox stream: message boundaries, offsets, From_ line data (also met again),
// expected body sizes, seeking, corruption, and the same split through small, chunked and failing parent streams.
#include "lib.h"
#include "istream.h"
#include "istream-private.h"
#include "istream-raw-mbox.h"
// the storage fixture linked into this program has its own log_capture
#define log_capture istream_fixture_log_capture
#include "../../../lib/istream-fixture.h"
#undef log_capture
#include "storage-fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// All three lines are 45 bytes long, LF included: "From ", a 13-byte sender, two spaces, a 24-byte
// date and the LF. The offsets worked out in the tests below build on that length.
const char *const FROM_A = "From a@example.com  Mon Jan  1 00:00:00 2024\n";
const char *const FROM_B = "From b@example.com  Tue Jan  2 00:00:00 2024\n";
const char *const FROM_C = "From c@example.com  Wed Jan  3 00:00:00 2024\n";
// The dates of FROM_A and FROM_B read as UTC, exactly one day (86400 seconds) apart. The lines
// carry no time zone, so these values hold only while the RawMboxTest fixture has TZ set to UTC.
const time_t TIME_A = 1704067200, TIME_B = 1704153600;

// One message as the stream presents it.
struct raw_msg {
	// Offsets count from the start of the parent file, not of the message. from_offset is 0 for
	// the first message and the line end before "From " for a later one; body_size leaves out the
	// line end that belongs to the separator.
	uoff_t from_offset, hdr_offset, body_offset, body_size;
	std::string sender;
	time_t received_time;
	// from the header offset to the message end
	std::string data;
	bool header_missing_eoh_seen;
	bool crlf;
};

// What walking a whole stream gives.
struct walk_result {
	std::vector<raw_msg> msgs;
	// Set when no message could be found at offset 0; msgs is then empty because walk() returns at
	// once.
	bool first_seek_failed;
	bool corrupted;
};

// Reads from the given header offset until the raw stream reports an end. That is the end of the
// message and not of the file, so the result stops before the separator. The stream's offset is
// left there.
std::string read_message(struct istream *raw, uoff_t hdr_offset)
{
	i_stream_seek(raw, hdr_offset);
	read_result res = read_all(raw);
	EXPECT_EQ(res.stream_errno, 0);
	return res.data;
}

// Every message from the start: offsets, From_ line data and contents.
walk_result walk(struct istream *raw)
{
	walk_result res{{}, false, false};

	// A file that does not begin with a parsable From_ line already fails here, while an empty
	// file passes and ends the loop below before its first round.
	if (istream_raw_mbox_seek(raw, 0) < 0) {
		res.first_seek_failed = true;
		res.corrupted = istream_raw_mbox_is_corrupted(raw);
		return res;
	}
	while (!istream_raw_mbox_is_eof(raw)) {
		raw_msg m{};
		m.from_offset = istream_raw_mbox_get_start_offset(raw);
		m.hdr_offset = istream_raw_mbox_get_header_offset(raw);
		// The end of the file may show only once the stream has tried to read a From_ line, so it
		// is tested again after asking for the header offset. Without this a message that does not
		// exist would be recorded.
		if (m.hdr_offset == (uoff_t)-1 || istream_raw_mbox_is_eof(raw))
			break;
		// The sender is copied into the std::string, so the recorded value does not depend on what
		// the stream holds after moving on to the next message.
		m.sender = istream_raw_mbox_get_sender(raw);
		m.received_time = istream_raw_mbox_get_received_time(raw);
		m.body_offset = istream_raw_mbox_get_body_offset(raw);
		m.data = read_message(raw, m.hdr_offset);
		// An expected size of (uoff_t)-1 means that none is known, so the message end comes from
		// scanning for the next From_ line. The call to istream_raw_mbox_next() below passes the
		// same value and therefore agrees on where the next message starts.
		m.body_size = istream_raw_mbox_get_body_size(raw, (uoff_t)-1);
		m.crlf = istream_raw_mbox_has_crlf_ending(raw);
		res.msgs.push_back(m);
		istream_raw_mbox_next(raw, (uoff_t)-1);
		// Turns a stream that never reaches its end into a test failure instead of a hang; the
		// files used here hold far fewer messages.
		if (res.msgs.size() > 10000) {
			ADD_FAILURE() << "no end of messages";
			break;
		}
	}
	res.corrupted = istream_raw_mbox_is_corrupted(raw);
	return res;
}

// Owns the file's bytes together with the parent and raw streams over them. Declare a log_capture
// beside it when a test expects the stream to log errors.
struct raw_stream {
	std::string data;
	struct istream *input, *raw;

	explicit raw_stream(const std::string &text) : data(text)
	{
		// The stream is built over the member and not over the constructor's argument, which may
		// be a temporary; the bytes have to stay in place as long as the streams exist.
		input = i_stream_create_from_data(data.data(), data.size());
		raw = i_stream_create_raw_mbox(input, "test.mbox");
	}
	~raw_stream()
	{
		// The raw stream reads through its parent, so it is released first.
		i_stream_unref(&raw);
		i_stream_unref(&input);
	}
	// A copy would drop the same two references a second time, and its streams would still point
	// into the other object's string.
	raw_stream(const raw_stream &) = delete;
	raw_stream &operator=(const raw_stream &) = delete;
};

// The streams are gone when this returns; the result holds only copies and plain numbers, so it
// can be compared with other walks later.
walk_result walk_data(const std::string &data)
{
	raw_stream s(data);
	return walk(s.raw);
}

std::vector<std::string> contents(const walk_result &res)
{
	std::vector<std::string> out;
	for (const raw_msg &m : res.msgs)
		out.push_back(m.data);
	return out;
}

// Runs each test with TZ set to UTC. The date in a From_ line has no zone, so without this the
// received times would change with the machine the tests run on.
class RawMboxTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		const char *tz = getenv("TZ");
		old_tz = tz == NULL ? "" : tz;
		setenv("TZ", "UTC0", 1);
		// Changing the environment alone need not reach the C library's time zone state; tzset()
		// makes it read TZ again.
		tzset();
	}
	void TearDown() override
	{
		setenv("TZ", old_tz.c_str(), 1);
		tzset();
	}
	std::string old_tz;
};

// With a 45-byte From_ line and a 12-byte header including its blank line, the header starts at 45
// and the body at 57. The body is 4 bytes long, since the file's last LF is not counted.
TEST_F(RawMboxTest, OneMessageOffsets)
{
	const std::string from = FROM_A;
	const std::string file = from + "Subject: x\n\nbody\n";
	walk_result res = walk_data(file);

	ASSERT_EQ(res.msgs.size(), 1u);
	const raw_msg &m = res.msgs[0];
	EXPECT_EQ(m.from_offset, 0u);
	EXPECT_EQ(m.hdr_offset, from.size());
	EXPECT_EQ(m.body_offset, from.size() + strlen("Subject: x\n\n"));
	EXPECT_EQ(m.body_size, 4u);
	EXPECT_EQ(m.data, "Subject: x\n\nbody");
	EXPECT_EQ(m.sender, "a@example.com");
	EXPECT_EQ(m.received_time, TIME_A);
	EXPECT_FALSE(m.crlf);
	EXPECT_FALSE(res.corrupted);
}

// How files split into messages.
struct split_case {
	// Also becomes the test's name, so two cases must still differ after everything but letters
	// and digits has been turned into an underscore.
	const char *name;
	std::string file;
	// The expected contents from header start to message end, without From_ lines and without the
	// one line end that belongs to the separator or ends the file.
	std::vector<std::string> msgs;
	// Set for files whose very first From_ line is missing or unusable. The test expects the first
	// seek to fail in exactly these cases.
	bool corrupted;
};

// The rule behind the table is that one line end before a parsable From_ line, or at the end of
// the file, is not part of the message. So "b1\n\n" before a separator gives "b1\n", and
// "body\n\n\n" at the file end gives "body\n\n".
std::vector<split_case> split_cases()
{
	const std::string a = FROM_A, b = FROM_B, c = FROM_C;
	return {
		{ "empty file", "", {}, false },
		{ "two messages", a + "S: 1\n\nb1\n\n" + b + "S: 2\n\nb2\n",
		  { "S: 1\n\nb1\n", "S: 2\n\nb2" }, false },
		{ "three messages", a + "S: 1\n\nx\n" + b + "S: 2\n\ny\n" + c + "S: 3\n\nz\n",
		  { "S: 1\n\nx", "S: 2\n\ny", "S: 3\n\nz" }, false },
		{ "unparsable From in the body is body text",
		  a + "S: 1\n\nFrom here on\nFrom  \nFrom x\n",
		  { "S: 1\n\nFrom here on\nFrom  \nFrom x" }, false },
		{ "parsable From in the body ends the message",
		  a + "S: 1\n\nbody\n" + b + "rest\n", { "S: 1\n\nbody", "rest" }, false },
		{ "escaped From lines stay as stored",
		  a + "S: 1\n\n>From x  Mon Jan  1 00:00:00 2024\n>>From y\n",
		  { "S: 1\n\n>From x  Mon Jan  1 00:00:00 2024\n>>From y" }, false },
		{ "From not at a line start",
		  a + "S: 1\n\nsee From b@example.com  Tue Jan  2 00:00:00 2024\n",
		  { "S: 1\n\nsee From b@example.com  Tue Jan  2 00:00:00 2024" }, false },
		{ "no final LF", a + "S: 1\n\nbody", { "S: 1\n\nbody" }, false },
		{ "only one final LF is dropped", a + "S: 1\n\nbody\n\n\n", { "S: 1\n\nbody\n\n" }, false },
		{ "From_ line only", a, { "" }, false },
		{ "empty header and body", a + "\n" + b + "\n\n", { "", "\n" }, false },
		{ "header directly followed by the separator",
		  a + "S: 1\n" + b + "S: 2\n\nx\n", { "S: 1", "S: 2\n\nx" }, false },
		{ "CRLF line ends",
		  a + "S: 1\r\n\r\nb1\r\n\r\n" + b + "S: 2\r\n\r\nb2\r\n",
		  { "S: 1\r\n\r\nb1\r\n", "S: 2\r\n\r\nb2" }, false },
		{ "not beginning with From", "S: 1\n\nbody\n", {}, true },
		{ "blank line before the first From", "\n" + a + "S: 1\n\n", {}, true },
		{ "From_ line that does not parse", "From nobody\n\nbody\n", {}, true },
		{ "From_ line without LF", "From a@example.com  Mon Jan  1 00:00:00 2024", {}, true },
		{ "separator line without LF at the end is body",
		  a + "S: 1\n\nx\nFrom b@example.com  Tue Jan  2 00:00:00 2024",
		  { "S: 1\n\nx\nFrom b@example.com  Tue Jan  2 00:00:00 2024" }, false },
	};
}

// GoogleTest finds this by its name and parameter type and uses it to show a case in failure
// output, instead of dumping the object's bytes.
void PrintTo(const split_case &c, std::ostream *os)
{
	*os << c.name;
}

class RawMboxSplit : public RawMboxTest, public ::testing::WithParamInterface<split_case> {};

TEST_P(RawMboxSplit, SplitsIntoMessages)
{
	const split_case &c = GetParam();
	walk_result res = walk_data(c.file);

	EXPECT_EQ(contents(res), c.msgs);
	EXPECT_EQ(res.corrupted, c.corrupted);
	EXPECT_EQ(res.first_seek_failed, c.corrupted);
	// every message lies inside the file, in order, and ends where
	// the next one starts
	uoff_t prev_end = 0;
	for (const raw_msg &m : res.msgs) {
		// In "two messages" the first header starts at 45 and its 9 bytes of data end at 54. The
		// second message then starts at 54, at the LF before its From_ line, and its header at 54
		// + 1 + 45 = 100.
		EXPECT_GE(m.from_offset, prev_end);
		EXPECT_GT(m.hdr_offset, m.from_offset);
		EXPECT_GE(m.body_offset, m.hdr_offset);
		// The body's end and the end of the data read from the header offset are found by
		// different calls, and both must name the same byte.
		EXPECT_EQ(m.body_offset + m.body_size, m.hdr_offset + m.data.size());
		EXPECT_EQ(c.file.substr(m.hdr_offset, m.data.size()), m.data);
		prev_end = m.hdr_offset + m.data.size();
		EXPECT_LE(prev_end, c.file.size());
	}
}

INSTANTIATE_TEST_SUITE_P(Files, RawMboxSplit, ::testing::ValuesIn(split_cases()),
			 [](const ::testing::TestParamInfo<split_case> &info) {
				 std::string name = info.param.name;
				 for (char &ch : name) {
					 // GoogleTest accepts only letters, digits and underscores in these names, so
					 // "CRLF line ends" becomes "CRLF_line_ends". The cast keeps a negative char
					 // away from isalnum(), where it would be undefined.
					 if (!isalnum((unsigned char)ch))
						 ch = '_';
				 }
				 return name;
			 });

TEST_F(RawMboxTest, MessageFieldsAcrossMessages)
{
	const std::string a = FROM_A, b = FROM_B;
	const std::string file = a + "S: 1\n\nx\n" + b + "S: 2\n\ny\n";
	walk_result res = walk_data(file);

	ASSERT_EQ(res.msgs.size(), 2u);
	EXPECT_EQ(res.msgs[1].from_offset, a.size() + strlen("S: 1\n\nx"));
	// The added 1 is the LF that opens the separator: the second message starts at 45 + 7 = 52,
	// its From_ line at 53 and its header at 98.
	EXPECT_EQ(res.msgs[1].hdr_offset, res.msgs[1].from_offset + 1 + b.size());
	EXPECT_EQ(res.msgs[1].sender, "b@example.com");
	EXPECT_EQ(res.msgs[1].received_time, TIME_B);
	EXPECT_EQ(res.msgs[0].sender, "a@example.com");
}

TEST_F(RawMboxTest, HeaderMissingEohGivesEmptyBody)
{
	const std::string a = FROM_A, b = FROM_B;
	const std::string file = a + "S: 1\n" + b + "S: 2\n\nx\n";
	walk_result res = walk_data(file);

	ASSERT_EQ(res.msgs.size(), 2u);
	// the separator's LF ended the header: the body is empty and starts
	// at the message end
	EXPECT_EQ(res.msgs[0].body_offset, a.size() + strlen("S: 1"));
	EXPECT_EQ(res.msgs[0].body_size, 0u);

	// a later, wrong idea of the message end (a damaged index) inside
	// the known header loses the message
	raw_stream s(file);
	log_capture log;
	ASSERT_EQ(istream_raw_mbox_seek(s.raw, 0), 0);
	// Makes the stream find the header's end and the empty body first, so that the wrong offset
	// given below contradicts something already known.
	EXPECT_EQ(istream_raw_mbox_get_body_size(s.raw, (uoff_t)-1), 0u);
	ASSERT_EQ(istream_raw_mbox_seek(s.raw, 0), 0);
	// The offset is 47, inside the four header bytes "S: 1" that run from 45 to 48, so no
	// separator can start there.
	istream_raw_mbox_set_next_offset(s.raw, a.size() + 2);
	EXPECT_TRUE(istream_raw_mbox_is_corrupted(s.raw));
	// An expected size does not rescue a message already found lost; the answer is (uoff_t)-1 and
	// not a guess.
	EXPECT_EQ(istream_raw_mbox_get_body_size(s.raw, 7), (uoff_t)-1);
	ASSERT_FALSE(log.errors.empty());
	EXPECT_EQ(log.errors[0], "Next message unexpectedly lost from mbox file test.mbox at " +
		  std::to_string(a.size() + 2));
}

// With CR LF line ends the separator takes both bytes, so neither the CR nor the LF before "From "
// may show up in the message before it.
TEST_F(RawMboxTest, CrlfSeparatorIsNotPartOfTheMessage)
{
	const std::string a = FROM_A, b = FROM_B;
	const std::string file = a + "S: 1\r\n\r\nx\r\n" + b + "S: 2\r\n\r\ny\r\n";
	walk_result res = walk_data(file);

	ASSERT_EQ(res.msgs.size(), 2u);
	EXPECT_EQ(res.msgs[0].data, "S: 1\r\n\r\nx");
	EXPECT_TRUE(res.msgs[0].crlf);
	// the separator starts at the CR
	EXPECT_EQ(file[res.msgs[1].from_offset], '\r');
	EXPECT_EQ(res.msgs[1].data, "S: 2\r\n\r\ny");
	EXPECT_TRUE(res.msgs[1].crlf);
	EXPECT_EQ(res.msgs[0].body_offset, a.size() + strlen("S: 1\r\n\r\n"));
}

TEST_F(RawMboxTest, ExpectedBodySizeOverridesAnEarlierSeparator)
{
	const std::string a = FROM_A, b = FROM_B, c = FROM_C;
	// Content-Length covers a parsable From_ line inside the body
	const std::string body = "x\n" + b + "inner\n";
	// The stream is not expected to act on this header by itself; the test hands the size over in
	// its calls, as a caller that has parsed the header would.
	const std::string file = a + "Content-Length: " + std::to_string(body.size()) +
		"\n\n" + body + "\n" + c + "S: 3\n\nz\n";
	raw_stream s(file);

	ASSERT_EQ(istream_raw_mbox_seek(s.raw, 0), 0);
	// The body is 2 + 45 + 6 = 53 bytes long and starts at 65, and a separator does start at 65 +
	// 53 = 118, so the size is accepted. A plain scan would stop at the inner From_ line after the
	// single byte "x".
	EXPECT_EQ(istream_raw_mbox_get_body_size(s.raw, body.size()), body.size());
	uoff_t hdr = istream_raw_mbox_get_header_offset(s.raw);
	uoff_t body_offset = istream_raw_mbox_get_body_offset(s.raw);
	EXPECT_EQ(file.substr(body_offset), body + "\n" + c + "S: 3\n\nz\n");
	// Once the size has been accepted, reading follows it too and runs over the inner From_ line
	// to the agreed end.
	EXPECT_EQ(read_message(s.raw, hdr), file.substr(hdr, body_offset - hdr + body.size()));

	// The same size is passed again, so that the move goes to the separator at 118 and not to the
	// line inside the body.
	istream_raw_mbox_next(s.raw, body.size());
	EXPECT_EQ(istream_raw_mbox_get_start_offset(s.raw), body_offset + body.size());
	EXPECT_STREQ(istream_raw_mbox_get_sender(s.raw), "c@example.com");
	EXPECT_EQ(read_message(s.raw, istream_raw_mbox_get_header_offset(s.raw)), "S: 3\n\nz");
	EXPECT_FALSE(istream_raw_mbox_is_corrupted(s.raw));
}

TEST_F(RawMboxTest, WrongExpectedBodySizeFallsBackToTheScan)
{
	const std::string a = FROM_A, b = FROM_B;
	const std::string file = a + "S: 1\n\n0123456789\n" + b + "S: 2\n\ny\n";
	// sizes that point inside the body, past the separator, past the
	// file, and one short of the separator
	for (uoff_t expected : std::vector<uoff_t>{3, 14, 50000, 9, 0, (uoff_t)-2}) {
		raw_stream s(file);
		ASSERT_EQ(istream_raw_mbox_seek(s.raw, 0), 0);
		// The body runs from 51 to 60 and the separator starts at 61. An expected 3 points to 54
		// and 14 points to 65, inside the next From_ line; neither is a separator. (uoff_t)-2
		// wraps around when added and gives 49, before the body. The scan's 10 must win each time.
		EXPECT_EQ(istream_raw_mbox_get_body_size(s.raw, expected), 10u) << expected;
		istream_raw_mbox_next(s.raw, expected);
		EXPECT_STREQ(istream_raw_mbox_get_sender(s.raw), "b@example.com") << expected;
		EXPECT_EQ(read_message(s.raw, istream_raw_mbox_get_header_offset(s.raw)),
			  "S: 2\n\ny");
	}
}

TEST_F(RawMboxTest, ExpectedBodySizeAtTheEndOfTheFile)
{
	const std::string a = FROM_A;
	for (const char *eol : {"\n", "\r\n"}) {
		const std::string file = a + "S: 1" + eol + eol + "From me" + eol;
		// The body text is 7 bytes and begins like a From_ line. With its line end that makes 8
		// bytes for LF and 9 for CR LF; the calls below take the line end off again and pass 7.
		const uoff_t size = strlen("From me") + strlen(eol);
		raw_stream s(file);
		ASSERT_EQ(istream_raw_mbox_seek(s.raw, 0), 0);
		// the body without the file's final line end
		EXPECT_EQ(istream_raw_mbox_get_body_size(s.raw, size - strlen(eol)),
			  size - strlen(eol));
		EXPECT_EQ(istream_raw_mbox_has_crlf_ending(s.raw), strlen(eol) == 2);
		// At the expected end there is only a line end and then nothing. That counts as a valid
		// message end although no From_ line follows; the header offset is asked for next so that
		// the stream meets the end of the file.
		istream_raw_mbox_next(s.raw, size - strlen(eol));
		(void)istream_raw_mbox_get_header_offset(s.raw);
		EXPECT_TRUE(istream_raw_mbox_is_eof(s.raw));
		EXPECT_FALSE(istream_raw_mbox_is_corrupted(s.raw));
	}
}

TEST_F(RawMboxTest, ExpectedBodySizeAfterMissingHeaderEnd)
{
	const std::string a = FROM_A, b = FROM_B, c = FROM_C;
	// the blank line after the header is the line end before "From ",
	// which the Content-Length counts as part of the body
	const std::string body = b + "quoted\n";
	const std::string file = a + "Content-Length: " + std::to_string(body.size()) +
		"\n\n" + body + "\n" + c + "S: 3\n\nz\n";
	raw_stream s(file);

	ASSERT_EQ(istream_raw_mbox_seek(s.raw, 0), 0);
	// Without a size the scan sees the blank line's LF followed by a parsable From_ line, and
	// takes that as the separator of a message without a body.
	EXPECT_EQ(istream_raw_mbox_get_body_size(s.raw, (uoff_t)-1), 0u);
	// The answer just given must not stick: 45 + 7 = 52 bytes after the blank line there is a real
	// separator, so the sized call replaces the empty body.
	EXPECT_EQ(istream_raw_mbox_get_body_size(s.raw, body.size()), body.size());
	// Asked for only after the sized call. It must now be 65, behind the blank line, or the body
	// compared below would begin one byte early.
	uoff_t body_offset = istream_raw_mbox_get_body_offset(s.raw);
	EXPECT_EQ(file.substr(body_offset, body.size()), body);
	istream_raw_mbox_next(s.raw, body.size());
	EXPECT_STREQ(istream_raw_mbox_get_sender(s.raw), "c@example.com");
	EXPECT_EQ(istream_raw_mbox_get_start_offset(s.raw), body_offset + body.size());
	EXPECT_FALSE(istream_raw_mbox_is_corrupted(s.raw));
}

TEST_F(RawMboxTest, SeekToEachMessage)
{
	const std::string a = FROM_A, b = FROM_B, c = FROM_C;
	const std::string file = a + "S: 1\n\nx\n" + b + "S: 2\n\ny\n" + c + "S: 3\n\nz\n";
	walk_result all = walk_data(file);
	ASSERT_EQ(all.msgs.size(), 3u);

	raw_stream s(file);
	// The order has steps forward, steps back and a repeat, so that nothing kept from the message
	// visited before may leak into the next one.
	for (size_t i : {2, 0, 1, 1, 2, 0}) {
		const raw_msg &m = all.msgs[i];
		ASSERT_EQ(istream_raw_mbox_seek(s.raw, m.from_offset), 0) << i;
		EXPECT_EQ(istream_raw_mbox_get_header_offset(s.raw), m.hdr_offset);
		EXPECT_EQ(istream_raw_mbox_get_sender(s.raw), m.sender);
		EXPECT_EQ(istream_raw_mbox_get_body_offset(s.raw), m.body_offset);
		EXPECT_EQ(read_message(s.raw, m.hdr_offset), m.data);
		// again at the same message, and to its end (the next message)
		ASSERT_EQ(istream_raw_mbox_seek(s.raw, m.from_offset), 0);
		// A successful seek leaves the stream at the header start and not at the From_ line, even
		// when it is already on that message.
		EXPECT_EQ(s.raw->v_offset, m.hdr_offset);
		// A message's end is a valid seek target because the next message starts at that very
		// byte. After the last message only the file's final LF is left, which gives the end of
		// the file and no error.
		ASSERT_EQ(istream_raw_mbox_seek(s.raw, m.hdr_offset + m.data.size()), 0);
		EXPECT_EQ(istream_raw_mbox_is_eof(s.raw), i == 2);
	}
}

// More From_ lines than a stream keeps parsed, met in and out of order: each
// gives its own sender and time, also where only the date tells two apart.
TEST_F(RawMboxTest, FromLinesMetAgainGiveTheirOwnFields)
{
	const unsigned int count = 9;
	std::string file;
	std::vector<uoff_t> offsets;

	for (unsigned int i = 0; i < count; i++) {
		// the last one repeats the first one's line
		unsigned int n = i == count - 1 ? 0 : i;
		char line[80];
		// The weekday stays "Mon" whatever the day, and the expected times follow the day of the
		// month. For n = 3 the line says Jan 4 00:00:03, which is TIME_A + 3 * 86400 + 3. As n is
		// at most 7, the day keeps a single digit.
		snprintf(line, sizeof(line), "From u%u@example.com  Mon Jan  %u 00:00:%02u 2024\n",
			 n % 3, n + 1, n);
		// a message starts at the line end before its From_ line
		offsets.push_back(i == 0 ? 0 : file.size() - 1);
		file += std::string(line) + "S: " + std::to_string(i) + "\n\nbody\n";
	}
	// Compares the message the stream stands on with what line i was built from; it does not move
	// to a message itself, so the caller has to seek or step first.
	auto check = [&](struct istream *raw, unsigned int i) {
		unsigned int n = i == count - 1 ? 0 : i;
		EXPECT_EQ(istream_raw_mbox_get_start_offset(raw), offsets[i]) << i;
		EXPECT_EQ(istream_raw_mbox_get_sender(raw),
			  "u" + std::to_string(n % 3) + "@example.com") << i;
		EXPECT_EQ(istream_raw_mbox_get_received_time(raw),
			  TIME_A + (time_t)n * 86400 + (time_t)n) << i;
	};

	raw_stream s(file);
	ASSERT_EQ(istream_raw_mbox_seek(s.raw, 0), 0);
	for (unsigned int i = 0; i < count; i++) {
		ASSERT_FALSE(istream_raw_mbox_is_eof(s.raw)) << i;
		check(s.raw, i);
		istream_raw_mbox_next(s.raw, (uoff_t)-1);
	}
	// Jumps between far ends of the file, then visits 8 and 0 in a row, whose From_ lines are
	// identical and whose start offsets are not.
	for (unsigned int i : {7, 0, 6, 1, 5, 2, 4, 3, 8, 0}) {
		ASSERT_EQ(istream_raw_mbox_seek(s.raw, offsets[i]), 0) << i;
		check(s.raw, i);
		// the end of the message parses the next line too
		if (i + 1 < count) {
			ASSERT_NE(istream_raw_mbox_get_body_size(s.raw, (uoff_t)-1), (uoff_t)-1);
			istream_raw_mbox_next(s.raw, (uoff_t)-1);
			check(s.raw, i + 1);
		}
	}
}

TEST_F(RawMboxTest, SeekToAnInvalidOffsetIsCorrupted)
{
	const std::string a = FROM_A, b = FROM_B;
	const std::string file = a + "S: 1\n\nsome body text\n" + b + "S: 2\n\ny\n";
	raw_stream s(file);
	log_capture log;

	// offsets in a body, at the From of a separator, one byte before it
	uoff_t sep = file.find("\nFrom b");
	// The body starts at 51 and the separator at 65, so the first three offsets are 53, 66 and 64.
	// The last one is the "y" of the second message. A near miss by one byte counts as lost, just
	// as one in the middle of the text does.
	for (uoff_t offset : {a.size() + 8, sep + 1, sep - 1, (uoff_t)file.size() - 2}) {
		EXPECT_EQ(istream_raw_mbox_seek(s.raw, offset), -1) << offset;
		EXPECT_TRUE(istream_raw_mbox_is_corrupted(s.raw));
		EXPECT_EQ(istream_raw_mbox_get_header_offset(s.raw), (uoff_t)-1);
		// After a failed seek the stream gives no data at all: reading fails with EINVAL until a
		// later seek succeeds.
		EXPECT_EQ(i_stream_read(s.raw), -1);
		EXPECT_EQ(s.raw->stream_errno, EINVAL);
	}
	ASSERT_FALSE(log.errors.empty());
	EXPECT_EQ(log.errors[0], "Unexpectedly lost From-line from mbox file test.mbox at " +
		  std::to_string(a.size() + 8));
	// past the end there is no message, which is no corruption
	EXPECT_EQ(istream_raw_mbox_seek(s.raw, file.size() + 5), 0);
	EXPECT_TRUE(istream_raw_mbox_is_eof(s.raw));
	EXPECT_FALSE(istream_raw_mbox_is_corrupted(s.raw));
	// a valid offset works again
	EXPECT_EQ(istream_raw_mbox_seek(s.raw, sep), 0);
	EXPECT_STREQ(istream_raw_mbox_get_sender(s.raw), "b@example.com");
	EXPECT_FALSE(istream_raw_mbox_is_corrupted(s.raw));
}

TEST_F(RawMboxTest, SetNextOffset)
{
	const std::string a = FROM_A, b = FROM_B;
	const std::string file = a + "S: 1\n\nx\n" + b + "S: 2\n\ny\n";
	uoff_t sep = file.find("\nFrom b");

	{
		raw_stream s(file);
		ASSERT_EQ(istream_raw_mbox_seek(s.raw, 0), 0);
		// The offset is 52, the LF before the second From_ line, which is just where a scan would
		// end the message, so nothing changes for the reader.
		istream_raw_mbox_set_next_offset(s.raw, sep);
		EXPECT_EQ(read_message(s.raw, a.size()), "S: 1\n\nx");
		EXPECT_EQ(istream_raw_mbox_get_body_size(s.raw, (uoff_t)-1), 1u);
		EXPECT_FALSE(istream_raw_mbox_is_corrupted(s.raw));
	}
	// an offset that is no separator: the message is lost there
	for (uoff_t offset : {sep - 2, sep + 3, (uoff_t)a.size() - 3}) {
		raw_stream s(file);
		log_capture log;
		ASSERT_EQ(istream_raw_mbox_seek(s.raw, 0), 0);
		// The three offsets are 50, 55 and 42. The first is a line end, but "x" follows it and no
		// From_ line; the second is inside the next From_ line; the third is before the message's
		// header.
		istream_raw_mbox_set_next_offset(s.raw, offset);
		i_stream_seek(s.raw, a.size());
		read_result res = read_all(s.raw);
		EXPECT_EQ(res.stream_errno, EINVAL) << offset;
		EXPECT_TRUE(istream_raw_mbox_is_corrupted(s.raw));
		// One lost message is reported once, however many reads ran into it.
		ASSERT_EQ(log.errors.size(), 1u);
		uoff_t end = offset;
		EXPECT_EQ(log.errors[0], "Next message unexpectedly lost from mbox file "
			  "test.mbox at " + std::to_string(end));
		// Nothing from behind the claimed end may be handed out: for offset 50 that is at most the
		// 5 bytes from 45 on, and for 42 nothing.
		EXPECT_LE(res.data.size(), end > a.size() ? end - a.size() : 0);
	}
}

TEST_F(RawMboxTest, OffsetGettersKeepThePosition)
{
	const std::string a = FROM_A, b = FROM_B;
	const std::string file = a + "S: 1\nT: 2\n\nbody text\n" + b + "S: 2\n\ny\n";
	raw_stream s(file);

	ASSERT_EQ(istream_raw_mbox_seek(s.raw, 0), 0);
	// Puts the reader in the middle of the header, at the "1" of "S: 1". Finding the body offset
	// and the body size means reading far ahead of this place, and both calls have to come back to
	// 48.
	i_stream_skip(s.raw, 3);
	EXPECT_EQ(istream_raw_mbox_get_body_offset(s.raw), a.size() + strlen("S: 1\nT: 2\n\n"));
	EXPECT_EQ(s.raw->v_offset, a.size() + 3);
	EXPECT_EQ(istream_raw_mbox_get_body_size(s.raw, (uoff_t)-1), strlen("body text"));
	EXPECT_EQ(s.raw->v_offset, a.size() + 3);
	EXPECT_EQ(read_all(s.raw).data, file.substr(a.size() + 3, strlen("1\nT: 2\n\nbody text")));
}

TEST_F(RawMboxTest, SyncShowsTheChangedFile)
{
	const std::string a = FROM_A, b = FROM_B;
	const std::string file = a + "S: 1\n\nx\n" + b + "S: 2\n\nold body\n";
	temp_file tmp(file);
	int fd = open(tmp.path(), O_RDWR);
	ASSERT_NE(fd, -1);
	// The last argument leaves the descriptor to the test, which still writes through it below and
	// closes it at the end.
	struct istream *input = i_stream_create_fd(fd, 8192, false);
	struct istream *raw = i_stream_create_raw_mbox(input, tmp.path());

	ASSERT_EQ(istream_raw_mbox_seek(raw, 0), 0);
	EXPECT_EQ(read_message(raw, a.size()), "S: 1\n\nx");
	// the whole file is buffered now; it is rewritten in place, as a
	// synchronisation does
	ASSERT_EQ(pwrite(fd, "new", 3, file.find("old")), 3);
	// Drops what has been buffered. Without it the second message would still read "old body". The
	// new text has the same length as the old, so the message offsets stay right.
	i_stream_sync(raw);
	istream_raw_mbox_next(raw, (uoff_t)-1);
	EXPECT_EQ(read_message(raw, istream_raw_mbox_get_header_offset(raw)),
		  "S: 2\n\nnew body");
	i_stream_unref(&raw);
	i_stream_unref(&input);
	close(fd);
}

TEST_F(RawMboxTest, StatHidesTheSize)
{
	raw_stream s(std::string(FROM_A) + "S: 1\n\nx\n");
	const struct stat *st = i_stream_stat(s.raw, true);

	ASSERT_NE(st, nullptr);
	// The parent's size counts From_ lines and the other messages too, so it would be wrong as the
	// size of what is read here; -1 stands for an unknown size.
	EXPECT_EQ(st->st_size, -1);
}

// A file of several messages with lines of every kind, for the buffer tests.
std::string mixed_mbox(const char *eol)
{
	const std::string from[] = { FROM_A, FROM_B, FROM_C };
	std::string file;
	for (unsigned int i = 0; i < 6; i++) {
		std::string f = from[i % 3];
		if (i > 0)
			file += eol;
		// The constant's own LF is cut off and the wanted line end put in its place, so a CR LF
		// file has CR LF after its From_ lines too.
		file += f.substr(0, f.size() - 1) + eol;
		file += "Subject: message " + std::to_string(i) + eol;
		// The header line grows by 23 bytes a message and the body line below by 31, up to 115 and
		// 155. Line ends thus fall at different places in the small buffers and chunks.
		file += "X-Long: " + std::string(i * 23, 'h') + eol;
		file += eol;
		file += "From the body" + std::string(eol) + ">From x" + eol;
		file += std::string(i * 31, 'b') + eol;
		if (i % 2 == 1)
			file += std::string("\n\nFrom ") + eol;
		// Written without a line end: the one put before the next From_ line, or the one added on
		// return, completes it. A message's contents therefore end exactly with its "end" text.
		file += "end " + std::to_string(i);
	}
	return file + eol;
}

// Each message's contents with where its body starts: the header end must be
// found alike however the parent's reads split the header.
std::vector<std::pair<std::string, uoff_t>> split_with_body(const walk_result &res)
{
	std::vector<std::pair<std::string, uoff_t>> out;
	for (const raw_msg &m : res.msgs)
		out.emplace_back(m.data, m.body_offset);
	return out;
}

// Releases only the raw stream it creates; the parent stays with the caller, who must drop that
// reference.
std::vector<std::pair<std::string, uoff_t>> walk_stream(struct istream *input)
{
	struct istream *raw = i_stream_create_raw_mbox(input, "test.mbox");
	walk_result res = walk(raw);
	EXPECT_FALSE(res.corrupted);
	i_stream_unref(&raw);
	return split_with_body(res);
}

TEST_F(RawMboxTest, EverySmallBufferSizeGivesTheWholeReadSplit)
{
	for (const char *eol : {"\n", "\r\n"}) {
		const std::string file = mixed_mbox(eol);
		const std::vector<std::pair<std::string, uoff_t>> whole =
			split_with_body(walk_data(file));
		// The whole-file split serves as the reference for what follows, so its own count is
		// checked first; otherwise two equally wrong splits could agree.
		ASSERT_EQ(whole.size(), 6u);

		// the longest line with its line end and the CR before it
		const size_t min_size = strlen(FROM_A) + 3;
		// Goes from a buffer that just holds a From_ line, 45 + 3 = 48 bytes, to one larger than
		// the file. Body lines of up to 155 bytes need not fit and still must come out unchanged.
		for (size_t max = min_size; max <= file.size() + 1; max++) {
			test_istream_settings set = test_settings(0);
			set.max_buffer_size = max;
			// walk() looks ahead for the body offset and then goes back to the header, which a
			// small buffer may no longer hold, so the parent has to be able to seek back.
			set.seekable = true;
			struct istream *input = test_istream_create(file, set);
			EXPECT_EQ(walk_stream(input), whole) << "max buffer " << max;
			i_stream_unref(&input);
		}
		// Chunks from 1 byte to more than a whole From_ line make reads end inside separators, CR
		// LF pairs and the blank line after the header at many different places.
		for (size_t chunk = 1; chunk <= 80; chunk++) {
			test_istream_settings set = test_settings(chunk);
			set.seekable = true;
			struct istream *input = test_istream_create(file, set);
			EXPECT_EQ(walk_stream(input), whole) << "chunk " << chunk;
			i_stream_unref(&input);
		}
	}
}

TEST_F(RawMboxTest, TooSmallBuffersStillEnd)
{
	const std::string file = mixed_mbox("\n");

	// smaller than a From_ line: no crash and no endless loop; the
	// stream is found corrupted or the lines that do not fit are body
	for (size_t max = 1; max < strlen(FROM_A) + 3; max++) {
		test_istream_settings set = test_settings(0);
		set.max_buffer_size = max;
		set.seekable = true;
		struct istream *input = test_istream_create(file, set);
		struct istream *raw = i_stream_create_raw_mbox(input, "test.mbox");
		// A stream that never ended would be stopped by the message limit in walk() and reported
		// there.
		walk_result res = walk(raw);
		// Separators that do not fit can only join messages together, so there may be fewer than
		// six but not more.
		EXPECT_TRUE(res.corrupted || res.msgs.size() <= 6) << max;
		i_stream_unref(&raw);
		i_stream_unref(&input);
	}
}

TEST_F(RawMboxTest, ReadingByteByByte)
{
	const std::string file = mixed_mbox("\r\n");
	const walk_result whole = walk_data(file);
	raw_stream s(file);

	ASSERT_EQ(istream_raw_mbox_seek(s.raw, 0), 0);
	for (const raw_msg &m : whole.msgs) {
		std::string got;
		const unsigned char *data;
		size_t size;
		i_stream_seek(s.raw, istream_raw_mbox_get_header_offset(s.raw));
		// Taking a single byte at a time shows whether the stream hands out a line end before it
		// knows that this one opens a separator; such a byte would stand at the end of the
		// collected text.
		while (i_stream_read_data(s.raw, &data, &size, 0) > 0) {
			got += (char)data[0];
			i_stream_skip(s.raw, 1);
		}
		EXPECT_EQ(got, m.data);
		istream_raw_mbox_next(s.raw, (uoff_t)-1);
	}
	(void)istream_raw_mbox_get_header_offset(s.raw);
	EXPECT_TRUE(istream_raw_mbox_is_eof(s.raw));
}

TEST_F(RawMboxTest, NonBlockingParent)
{
	const std::string file = mixed_mbox("\n");
	const walk_result whole = walk_data(file);

	// The result of the first seek is left unchecked because the parent may not have delivered the
	// From_ line yet. read_all() goes on after reads that give 0, so the whole first message must
	// still arrive.
	for (size_t chunk : {1, 7, 64}) {
		struct istream *input = test_istream_create(file, test_settings(chunk, true));
		struct istream *raw = i_stream_create_raw_mbox(input, "test.mbox");

		(void)istream_raw_mbox_seek(raw, 0);
		EXPECT_FALSE(raw->blocking);
		// reads answer 0 while the parent has nothing yet
		EXPECT_EQ(read_all(raw).data, whole.msgs[0].data) << chunk;
		EXPECT_FALSE(istream_raw_mbox_is_corrupted(raw));
		i_stream_unref(&raw);
		i_stream_unref(&input);
	}
}

TEST_F(RawMboxTest, FullBufferWithoutConsumingGivesMinusTwo)
{
	const std::string file = std::string(FROM_A) + "S: 1\n\n" + std::string(500, 'x') + "\n";
	test_istream_settings set = test_settings(0);
	set.max_buffer_size = 100;
	set.seekable = true;
	struct istream *input = test_istream_create(file, set);
	struct istream *raw = i_stream_create_raw_mbox(input, "test.mbox");
	ssize_t ret;

	ASSERT_EQ(istream_raw_mbox_seek(raw, 0), 0);
	while ((ret = i_stream_read(raw)) > 0) ;
	// The message is over 500 bytes long and the buffer holds 100. As nothing is skipped, the
	// reads fill the buffer and then give -2, which means full and not an error or an end.
	EXPECT_EQ(ret, -2);
	// Taking 10 bytes out makes room, and reading must go on from there.
	i_stream_skip(raw, 10);
	EXPECT_GT(i_stream_read(raw), 0);
	i_stream_unref(&raw);
	i_stream_unref(&input);
}

// A body line beginning with "From " that is longer than the mbox file
// buffer: with nothing to return and no room to read, it is body text.
TEST_F(RawMboxTest, LongFromLineInTheBodyDoesNotStall)
{
	const std::string a = FROM_A, b = FROM_B;
	// Both lines are over 9 KB long, more than the 8192-byte buffer. The first would not parse at
	// any length, while the second begins like a complete From_ line and can be judged only when
	// its end is seen.
	const std::string lines[] = {
		"From " + std::string(9 * 1024, 'x'),
		// would parse if it fitted the buffer
		std::string(b.substr(0, b.size() - 1)) + " " + std::string(9 * 1024, 'y'),
	};
	for (const std::string &line : lines) {
		for (const char *eol : {"\n", "\r\n"}) {
			const std::string body = std::string("first") + eol + line + eol + "last";
			const std::string file = a + "S: 1" + eol + eol + body + eol + b +
				"S: 2" + eol + eol + "y" + eol;
			temp_file tmp(file);
			// Here the stream is told to close the descriptor itself, since the test keeps no copy
			// of it.
			struct istream *input = i_stream_create_fd(tmp.open_ro(), 8192, true);
			struct istream *raw = i_stream_create_raw_mbox(input, tmp.path());
			walk_result res = walk(raw);
			i_stream_unref(&raw);
			i_stream_unref(&input);

			// A third message would mean that the long line was taken for a separator, and a
			// single one that the real separator after it was missed.
			ASSERT_EQ(res.msgs.size(), 2u);
			EXPECT_EQ(res.msgs[0].data, std::string("S: 1") + eol + eol + body);
			EXPECT_EQ(res.msgs[1].data, std::string("S: 2") + eol + eol + "y");
			EXPECT_EQ(res.msgs[1].sender, "b@example.com");
			EXPECT_FALSE(res.corrupted);
		}
	}
}

TEST_F(RawMboxTest, ParentReadErrorIsPassedOn)
{
	const std::string file = mixed_mbox("\n");
	test_istream_settings set = test_settings(16);
	set.seekable = true;
	// The first two messages take 102 and 165 bytes, so the third starts at 267 and offset 300
	// lies inside its From_ line. The error thus comes while looking for a message boundary and
	// not in plain body text.
	set.error_offset = 300;
	struct istream *input = test_istream_create(file, set);
	struct istream *raw = i_stream_create_raw_mbox(input, "test.mbox");
	log_capture log;

	ASSERT_EQ(istream_raw_mbox_seek(raw, 0), 0);
	read_result res{std::string(), 0, 0, false};
	// Ten rounds are more than the six messages need, so the loop ends even if the error never
	// shows; the check after it then fails.
	for (unsigned int i = 0; i < 10 && res.stream_errno == 0; i++) {
		res = read_all(raw);
		istream_raw_mbox_next(raw, (uoff_t)-1);
	}
	EXPECT_EQ(res.stream_errno, EIO);
	ASSERT_FALSE(log.errors.empty());
	// The text names the stream by the name given when it was created, and the error must reach
	// both the log and the reader's stream_errno.
	EXPECT_EQ(log.errors[0], "read(test.mbox) failed: " + std::string(strerror(EIO)));
	i_stream_unref(&raw);
	i_stream_unref(&input);
}

TEST_F(RawMboxTest, DestroyLeavesTheParentAtTheStreamOffset)
{
	const std::string file = std::string(FROM_A) + "S: 1\n\nbody\n";
	struct istream *input = i_stream_create_from_data(file.data(), file.size());
	struct istream *raw = i_stream_create_raw_mbox(input, "test.mbox");

	ASSERT_EQ(istream_raw_mbox_seek(raw, 0), 0);
	ASSERT_GT(i_stream_read(raw), 0);
	i_stream_skip(raw, 3);
	i_stream_unref(&raw);
	// The raw stream has buffered more than the 3 bytes taken from it. After its release the
	// parent stands at 45 + 3 = 48, where the reader stopped, and not at the end of what was read
	// ahead.
	EXPECT_EQ(input->v_offset, strlen(FROM_A) + 3);
	i_stream_unref(&input);
}

} // namespace
