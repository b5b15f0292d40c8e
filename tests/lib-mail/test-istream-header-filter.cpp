// Tests of the header-filter stream: what it outputs, the same output at every buffer size,
// callback decisions, seeking, stat sizes, parents not at their start, buffer limits, and
// the unsupported sync.
#include "lib.h"
#include "istream-private.h"
#include "message-header-parser.h"
#include "istream-header-filter.h"

#include "istream-onebyte-fixture.h"
#include "header-corpus-fixture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Each test puts a parent stream under the filter and compares the bytes that come out, mostly
// through read_all, with an expected string. Parents hold the text in memory or hand it over one
// byte at a time, with or without pauses, so a header line can reach the filter in pieces.
// filter_callback works on a callback_state owned by the test, inverting chosen verdicts and
// counting calls, which lets the seek test show that header lines are not judged twice. The filter
// is released first, then the test's own reference to the parent.
enum source_kind { SOURCE_MEMORY, SOURCE_ONEBYTE, SOURCE_ONEBYTE_PAUSED };
const source_kind all_sources[] = { SOURCE_MEMORY, SOURCE_ONEBYTE, SOURCE_ONEBYTE_PAUSED };

// The one-byte stream reads input in place, so the string has to outlive the returned stream. The
// caller owns the reference.
struct istream *source_create(const std::string &input, source_kind source)
{
	if (source == SOURCE_MEMORY)
		return i_stream_create_from_data(input.data(), input.size());
	// Size 0 leaves the buffer unlimited, so in this helper the two one-byte kinds differ only in
	// the pause before each byte.
	return test_istream_onebyte_create(input, 0, source == SOURCE_ONEBYTE_PAUSED);
}

// Everything from the current offset; reads answering 0 are retried.
std::string read_all(struct istream *in)
{
	std::string out;
	const unsigned char *data;
	size_t size;
	ssize_t ret;

	// Only -1 ends the loop. A -2 for a full buffer also goes round again, because the skip below
	// has made room by then.
	do {
		ret = i_stream_read(in);
		// Fetched after every read, even one that answered 0 or -1, since bytes may already be
		// buffered from an earlier seek or stat.
		data = i_stream_get_data(in, &size);
		out.append((const char *)data, size);
		i_stream_skip(in, size);
	} while (ret != -1);
	// End of input and a read error both answer -1, and only stream_errno tells them apart.
	EXPECT_EQ(in->stream_errno, 0);
	return out;
}

// Changes the verdict of the lines named in `flip` (by line number from 1)
// and drops the end of the header when asked; counts every call.
struct callback_state {
	std::set<unsigned int> flip;
	bool drop_eoh;
	unsigned int line;
	// end_calls counts the calls without a line, which are kept out of calls and line.
	unsigned int calls, end_calls;
};

void filter_callback(struct message_header_line *hdr, bool *matched, void *context)
{
	callback_state *s = (callback_state *)context;

	// The closing call carries no header line, so it returns before hdr or matched is used.
	if (hdr == NULL) {
		s->end_calls++;
		return;
	}
	s->calls++;
	s->line++;
	// For the empty line a true verdict means it is kept, so it must arrive as true and clearing
	// it drops the line. Other lines are only inverted, which works whichever value hides them.
	if (hdr->eoh) {
		EXPECT_TRUE(*matched);
		if (s->drop_eoh)
			*matched = false;
	} else if (s->flip.count(s->line) > 0) {
		*matched = !*matched;
	}
}

struct filter_case {
	const char *name;
	std::string input;
	enum header_filter_flags flags;
	std::vector<const char *> headers;
	const char *output;
};

// Has to stand above filter_cases, which copies it during static initialisation in order of
// definition. The two spellings of the field name check that case is ignored, and the bare LF line
// ends in the header against CRLF in the body show which ends get rewritten.
const std::string received_msg =
	"Received: a\nSubject: s\nreceived: b\n continued\n\nbody\r\n";

// Header line ends come out as CRLF, or as LF with HEADER_FILTER_NO_CR, while body bytes pass
// unchanged: "x\r\n" keeps its CR even then. A last line without a newline, as in "A: 1", gets
// none added.
const filter_case filter_cases[] = {
	{ "exclude", received_msg, HEADER_FILTER_EXCLUDE, { "Received" },
	  "Subject: s\r\n\r\nbody\r\n" },
	{ "include", received_msg, HEADER_FILTER_INCLUDE, { "Received" },
	  "Received: a\r\nreceived: b\r\n continued\r\n\r\nbody\r\n" },
	{ "include nothing", received_msg, HEADER_FILTER_INCLUDE, {}, "\r\nbody\r\n" },
	{ "no CR, folded lines kept", "A: 1\r\n b\r\nB: 2\r\n\r\nx\r\n",
	  HEADER_FILTER_EXCLUDE | HEADER_FILTER_NO_CR, {}, "A: 1\n b\nB: 2\n\nx\r\n" },
	{ "hidden body", received_msg, HEADER_FILTER_EXCLUDE | HEADER_FILTER_HIDE_BODY,
	  { "Received", "Subject" }, "\r\n" },
	{ "missing end of header added", "A: 1\n",
	  HEADER_FILTER_EXCLUDE | HEADER_FILTER_ADD_MISSING_EOH, {}, "A: 1\r\n\r\n" },
	{ "missing end of header left out", "A: 1", HEADER_FILTER_EXCLUDE, {}, "A: 1" },
	{ "middle kept as it was", "A \t:  v\nB:w\n\n", HEADER_FILTER_EXCLUDE, { "C" },
	  "A \t:  v\r\nB:w\r\n\r\n" },
	{ "field without colon", "NoColon\nA: b\n\n", HEADER_FILTER_EXCLUDE, { "A" },
	  "NoColon\r\n\r\n" },
	{ "empty input", "", HEADER_FILTER_EXCLUDE, {}, "" },
};

TEST(istream_header_filter, outputs)
{
	for (const filter_case &c : filter_cases) {
		// The paused source answers 0 before every byte, so the filter must be able to stop and
		// resume in the middle of a line.
		for (source_kind source : all_sources) {
			struct istream *parent = source_create(c.input, source);
			struct istream *in = i_stream_create_header_filter(
				parent, c.flags, c.headers.data(), c.headers.size(), NULL, NULL);

			EXPECT_EQ(read_all(in), c.output) << c.name << " source " << source;
			i_stream_unref(&in);
			i_stream_unref(&parent);
		}
	}
}

// Excluding the first field of each header, the output at every stream
// buffer size equals the output of one whole read in memory: a folded line
// never leaks out as a field of its own.
TEST(istream_header_filter, every_buffer_size_gives_the_same_output)
{
	for (const std::string &input : header_corpus) {
		// Cuts at the first colon or newline, so "Subject: s" gives "Subject". With neither
		// present the whole input becomes the name.
		const std::string first = input.substr(0, input.find_first_of(":\n"));
		const char *const headers[] = { first.c_str() };
		struct istream *parent = i_stream_create_from_data(input.data(), input.size());
		struct istream *in = i_stream_create_header_filter(parent, HEADER_FILTER_EXCLUDE,
								   headers, 1, NULL, NULL);
		// The reference output, taken from a parent that has all its data in memory.
		const std::string whole = read_all(in);
		i_stream_unref(&in);
		i_stream_unref(&parent);

		// Runs from one byte above what header_name_max returns up to two bytes more than the
		// whole input, so the last rounds have room for everything.
		for (size_t buffer_size = header_name_max(input) + 1;
		     buffer_size <= input.size() + 2; buffer_size++) {
			SCOPED_TRACE(testing::PrintToString(input) + " buffer " +
				     std::to_string(buffer_size));
			parent = test_istream_onebyte_create(input, buffer_size);
			in = i_stream_create_header_filter(parent, HEADER_FILTER_EXCLUDE,
							   headers, 1, NULL, NULL);
			EXPECT_EQ(read_all(in), whole);
			i_stream_unref(&in);
			i_stream_unref(&parent);
		}
	}
	// the fold behind a full default-sized buffer stays hidden with its field
	const std::string input = "To: " + std::string(8187, 'x') +
		"\n Bcc: hidden\nSubject: s\n\nbody";
	const char *const to[] = { "To" };
	// "To: ", 8187 x's and the newline make exactly 4 + 8187 + 1 = 8192 bytes. The buffer is
	// therefore full just as the line ends, before the space that marks the next line as a fold
	// can be seen.
	struct istream *parent = test_istream_onebyte_create(input, 8192);
	struct istream *in = i_stream_create_header_filter(parent, HEADER_FILTER_EXCLUDE,
							   to, 1, NULL, NULL);
	EXPECT_EQ(read_all(in), "Subject: s\r\n\r\nbody");
	i_stream_unref(&in);
	i_stream_unref(&parent);
}

TEST(istream_header_filter, callback_decides)
{
	const char *const headers[] = { "Received" };
	const struct {
		std::set<unsigned int> flip;
		bool drop_eoh;
		const char *output;
	} cases[] = {
		// line 2 (Subject) dropped, line 3 (received) kept
		{ { 2, 3 }, false, "received: b\r\n\r\nbody\r\n" },
		{ {}, true, "Subject: s\r\nbody\r\n" },
		{ { 1 }, true, "Received: a\r\nSubject: s\r\nbody\r\n" },
	};

	for (const auto &c : cases) {
		// Made anew for each case, because flip is matched against a line count that must start
		// from 0.
		callback_state state = { c.flip, c.drop_eoh, 0, 0, 0 };
		struct istream *parent = i_stream_create_from_data(received_msg.data(),
								    received_msg.size());
		struct istream *in = i_stream_create_header_filter(
			parent, HEADER_FILTER_EXCLUDE, headers, 1, filter_callback, &state);

		EXPECT_EQ(read_all(in), c.output);
		// four lines and the end of the header
		EXPECT_EQ(state.calls, 5u);
		EXPECT_EQ(state.end_calls, 1u);
		i_stream_unref(&in);
		i_stream_unref(&parent);
	}
}

TEST(istream_header_filter, seek_reproduces_the_header)
{
	const char *const headers[] = { "Received" };

	for (bool drop_eoh : { false, true }) {
		callback_state state = { { 2, 3 }, drop_eoh, 0, 0, 0 };
		struct istream *parent = i_stream_create_from_data(received_msg.data(),
								    received_msg.size());
		struct istream *in = i_stream_create_header_filter(
			parent, HEADER_FILTER_EXCLUDE, headers, 1, filter_callback, &state);
		const std::string first = read_all(in);

		// The upper bound is included: a seek to the very end must succeed and read nothing. Each
		// round starts at the end of the output, so all other seeks go backwards.
		for (uoff_t offset = 0; offset <= first.size(); offset++) {
			i_stream_seek(in, offset);
			EXPECT_EQ(read_all(in), first.substr(offset)) << offset;
		}
		// the callback saw every line once
		EXPECT_EQ(state.calls, 5u);
		EXPECT_EQ(state.end_calls, 1u);
		i_stream_unref(&in);
		i_stream_unref(&parent);
	}
}

TEST(istream_header_filter, seek_before_reading)
{
	const char *const headers[] = { "Received" };
	struct istream *parent = i_stream_create_from_data(received_msg.data(),
							    received_msg.size());
	struct istream *in = i_stream_create_header_filter(parent, HEADER_FILTER_EXCLUDE,
							   headers, 1, NULL, NULL);

	// Nothing has been parsed yet, so the filter has to work out the header itself before it can
	// place this offset.
	i_stream_seek(in, 3);
	EXPECT_EQ(read_all(in), "ject: s\r\n\r\nbody\r\n");
	i_stream_seek(in, 15);
	EXPECT_EQ(read_all(in), "ody\r\n");
	i_stream_unref(&in);
	i_stream_unref(&parent);
}

// A reader that keeps header bytes unread while it asks for more.
TEST(istream_header_filter, body_behind_unread_header_bytes)
{
	const std::string input = "A: 1\n\n" + std::string(20000, 'x');
	struct istream *parent = i_stream_create_from_data(input.data(), input.size());
	struct istream *in = i_stream_create_header_filter(parent, HEADER_FILTER_EXCLUDE,
							   NULL, 0, NULL, NULL);
	const unsigned char *data;
	size_t size;

	// The threshold asks for more than 10 bytes while the filtered header has only 8, so body
	// bytes must be placed behind header bytes that are still unread.
	ASSERT_EQ(i_stream_read_data(in, &data, &size, 10), 1);
	EXPECT_EQ(std::string((const char *)data, 8), "A: 1\r\n\r\n");
	EXPECT_EQ(std::string((const char *)data + 8, size - 8), std::string(size - 8, 'x'));
	// Drops "A: " only, so the next reads start with header bytes still pending.
	i_stream_skip(in, 3);
	EXPECT_EQ(read_all(in), "1\r\n\r\n" + std::string(20000, 'x'));
	i_stream_unref(&in);
	i_stream_unref(&parent);
}

TEST(istream_header_filter, stat_gives_the_filtered_size)
{
	const char *const headers[] = { "Received" };

	// With the body the size is 20, and with HEADER_FILTER_HIDE_BODY only the 14 header bytes
	// count.
	for (enum header_filter_flags flags :
	     { HEADER_FILTER_EXCLUDE, HEADER_FILTER_EXCLUDE | HEADER_FILTER_HIDE_BODY }) {
		struct istream *parent = i_stream_create_from_data(received_msg.data(),
								    received_msg.size());
		struct istream *in = i_stream_create_header_filter(parent, flags, headers, 1,
								   NULL, NULL);
		const struct stat *st = i_stream_stat(in, true);

		ASSERT_NE(st, nullptr);
		// Copied out before read_all runs the stream further, since the struct behind st is not
		// the test's own.
		off_t size = st->st_size;
		// Finding the exact size means filtering the header, yet the read position must still be
		// at the start.
		EXPECT_EQ(in->v_offset, 0u);
		EXPECT_EQ((size_t)size, read_all(in).size());
		i_stream_unref(&in);
		i_stream_unref(&parent);
	}
}

// The filter starts where the parent stood when it was made.
TEST(istream_header_filter, parent_not_at_its_start)
{
	const std::string input = "From x\n" + received_msg;
	const char *const headers[] = { "Received" };
	struct istream *parent = i_stream_create_from_data(input.data(), input.size());

	// "From x\n" is 7 bytes, which leaves the parent at the first Received line.
	i_stream_skip(parent, 7);
	struct istream *in = i_stream_create_header_filter(parent, HEADER_FILTER_EXCLUDE,
							   headers, 1, NULL, NULL);
	const struct stat *st = i_stream_stat(in, true);
	ASSERT_NE(st, nullptr);
	// 12 bytes of Subject line, 2 of empty line and 6 of body; the skipped "From x\n" is not
	// counted.
	EXPECT_EQ(st->st_size, 20);
	EXPECT_EQ(read_all(in), "Subject: s\r\n\r\nbody\r\n");
	// Two bytes into the body, which starts at 14. The later seek to 2 goes back into the header.
	i_stream_seek(in, 16);
	EXPECT_EQ(read_all(in), "dy\r\n");
	i_stream_seek(in, 2);
	EXPECT_EQ(read_all(in), "bject: s\r\n\r\nbody\r\n");
	i_stream_unref(&in);
	i_stream_unref(&parent);
}

TEST(istream_header_filter, max_buffer_size_reaches_the_parent)
{
	struct istream *parent = i_stream_create_from_data(received_msg.data(),
							    received_msg.size());
	struct istream *in = i_stream_create_header_filter(parent, HEADER_FILTER_EXCLUDE,
							   NULL, 0, NULL, NULL);

	i_stream_set_max_buffer_size(in, 1234);
	// Looks into the parent's private struct, because the limit was set only on the filter.
	EXPECT_EQ(parent->real_stream->max_buffer_size, 1234u);
	i_stream_unref(&in);
	i_stream_unref(&parent);
}

TEST(istream_header_filter_death, sync_is_not_supported)
{
	struct istream *parent = i_stream_create_from_data(received_msg.data(),
							    received_msg.size());
	struct istream *in = i_stream_create_header_filter(parent, HEADER_FILTER_EXCLUDE,
							   NULL, 0, NULL, NULL);

	// The statement runs in a child process, so the streams here are untouched and still need
	// their unrefs. The parentheses are escaped because the message is matched as a regular
	// expression.
	EXPECT_DEATH(i_stream_sync(in), "Panic: istream-header-filter sync\\(\\) not implemented");
	i_stream_unref(&in);
	i_stream_unref(&parent);
}

} // namespace
