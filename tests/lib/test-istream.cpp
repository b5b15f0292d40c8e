// Tests of input streams: every kind against the read contract, the buffer helpers,
// lines, the file and memory kinds, reference counting, and read_full()/pread_full().
#include "lib.h"
#include "istream-private.h"
#include "istream-concat.h"
#include "istream-crlf.h"
#include "istream-limit.h"
#include "istream-seekable.h"
#include "istream-tee.h"
#include "read-full.h"

#include "istream-fixture.h"

#include <functional>
#include <memory>
#include <sys/time.h>
#include <tuple>

namespace {

// ---------------------------------------------------------------------------
// Every kind against the read contract.

// Owns what a stream under test needs besides the stream itself.
struct harness {
	// The entries are held by pointer, so a temp_file or pipe_feeder stays at its address when the
	// vector grows.
	std::vector<std::unique_ptr<temp_file>> files;
	std::vector<std::unique_ptr<pipe_feeder>> pipes;
	std::vector<struct tee_istream *> tees;

	// The stream takes over the descriptor and closes it, while the harness keeps the file itself.
	// The harness must outlive the stream.
	struct istream *file_stream(const std::string &content, size_t max = 0)
	{
		files.push_back(std::make_unique<temp_file>(content));
		return i_stream_create_fd(files.back()->open_ro(), max, true);
	}
	struct istream *pipe_stream(const std::string &content, size_t chunk = 0)
	{
		// release() hands the read end over to the stream, which closes it; this goes with the
		// true passed as last argument below. Tests that use fd() pass false instead.
		pipes.push_back(std::make_unique<pipe_feeder>(content, chunk));
		return i_stream_create_fd(pipes.back()->release(), 0, true);
	}
};

// Where a filter's input comes from.
struct source_case {
	const char *name;
	// A std::function rather than a plain function pointer, because FilterErrors stores a lambda
	// here that captures its settings.
	std::function<struct istream *(harness &, const std::string &)> create;
};

// The bytewise sources put a read boundary between a CR and its LF, which a line end filter has to
// carry over from one read to the next. The paused one also answers 0 between its bytes, which
// must not be taken for the end.
const source_case sources[] = {
	{ "whole", [](harness &, const std::string &s) {
		return test_istream_create(s, test_settings(0)); } },
	{ "bytewise", [](harness &, const std::string &s) {
		return test_istream_create(s, test_settings(1)); } },
	{ "bytewise_paused", [](harness &, const std::string &s) {
		return test_istream_create(s, test_settings(1, true)); } },
	{ "chunks_of_1000", [](harness &, const std::string &s) {
		return test_istream_create(s, test_settings(1000)); } },
	{ "pipe", [](harness &h, const std::string &s) {
		return h.pipe_stream(s, 777); } },
	{ "file", [](harness &h, const std::string &s) {
		return h.file_stream(s); } },
};

// One pass from left to right that does not look at inserted text again, so "\n" can be replaced
// by "\r\n" although the new text contains the old. For "a\nb" it appends "a" and "\r\n", sets
// start to 2 and adds the tail "b". The from string must not be empty, or the search would not
// advance.
std::string replace_all(const std::string &s, const std::string &from, const std::string &to)
{
	std::string out;
	size_t start = 0;
	for (size_t pos; (pos = s.find(from, start)) != std::string::npos; start = pos + from.size()) {
		out.append(s, start, pos - start);
		out += to;
	}
	out.append(s, start, std::string::npos);
	return out;
}

// A stream kind built over a source; it must show exactly `content`.
struct kind_case {
	const char *name;
	// The content is what the finished stream has to show. Each builder works backwards from it to
	// the input its filter needs.
	std::function<struct istream *(harness &, const source_case &, const std::string &content)> create;
};

// Drops the builder's own reference once the filter exists. The filter holds a reference to its
// input, so the input stays alive until the filter is released.
struct istream *unref_input(struct istream *stream, struct istream *input)
{
	i_stream_unref(&input);
	return stream;
}

const kind_case filter_kinds[] = {
	{ "limit_exact", [](harness &h, const source_case &src, const std::string &s) {
		// The extra text lies behind the limit and must not show up in the output.
		struct istream *input = src.create(h, s + "beyond the window");
		return unref_input(i_stream_create_limit(input, s.size()), input); } },
	{ "limit_unlimited", [](harness &h, const source_case &src, const std::string &s) {
		struct istream *input = src.create(h, s);
		return unref_input(i_stream_create_limit(input, (uoff_t)-1), input); } },
	{ "concat_three", [](harness &h, const source_case &src, const std::string &s) {
		// The content is split at a third and at half, with an empty stream after the first piece.
		// For 12 bytes the pieces are 4, 0, 2 and 6 long. The empty one ends at once, which must
		// not end the whole stream.
		size_t a = s.size() / 3, b = s.size() / 2;
		struct istream *in[] = { src.create(h, s.substr(0, a)),
			i_stream_create_from_data("", 0),
			src.create(h, s.substr(a, b - a)), src.create(h, s.substr(b)), NULL };
		struct istream *stream = i_stream_create_concat(in);
		// The concat stream holds its own references, so the ones in the array can go.
		for (unsigned int i = 0; in[i] != NULL; i++)
			i_stream_unref(&in[i]);
		return stream; } },
	{ "lf", [](harness &h, const source_case &src, const std::string &s) {
		// Each LF is given a CR that the filter has to take out again, so the input is longer than
		// the content shown.
		struct istream *input = src.create(h, replace_all(s, "\n", "\r\n"));
		return unref_input(i_stream_create_lf(input), input); } },
	{ "crlf", [](harness &h, const source_case &src, const std::string &s) {
		// content has CR LF line ends only; the input mixes both kinds
		std::string in;
		// Counts line ends, not characters: the increment below is reached for '\n' alone.
		unsigned int lines = 0;
		for (char c : replace_all(s, "\r\n", "\n")) {
			// Line ends 0, 3, 6 and so on get a CR and the others stay bare. Four CR LF lines thus
			// go in as CR LF, LF, LF, CR LF, and the filter has to add the missing CRs without
			// doubling the present ones.
			if (c == '\n' && lines++ % 3 == 0)
				in += '\r';
			in += c;
		}
		struct istream *input = src.create(h, in);
		return unref_input(i_stream_create_crlf(input), input); } },
	{ "seekable_memory", [](harness &h, const source_case &src, const std::string &s) {
		struct istream *in[] = { src.create(h, s), NULL };
		// The limit of 1 MiB is far above the content used in these tests, so the data stays in
		// memory.
		struct istream *stream = i_stream_create_seekable(in, 1024 * 1024, "/tmp/istream-test-seekable");
		i_stream_unref(&in[0]);
		return stream; } },
	{ "seekable_tempfile", [](harness &h, const source_case &src, const std::string &s) {
		struct istream *in[] = { src.create(h, s), NULL };
		// The same stream with a limit of 1000 bytes, which the content exceeds, so the data has
		// to move to a temporary file with this path prefix on the way.
		struct istream *stream = i_stream_create_seekable(in, 1000, "/tmp/istream-test-seekable");
		i_stream_unref(&in[0]);
		return stream; } },
	{ "tee_child", [](harness &h, const source_case &src, const std::string &s) {
		struct istream *input = src.create(h, s);
		struct tee_istream *tee = tee_i_stream_create(input);
		// The tee holds a reference to the input, so ours can go before the first child is
		// created.
		i_stream_unref(&input);
		return tee_i_stream_create_child(tee); } },
};

// The size is that of the text before conversion; the result is longer by one CR for each line.
std::string crlf_content(size_t size)
{
	return replace_all(make_lines(size), "\n", "\r\n");
}

// The parameter is a pair of indexes, the first into filter_kinds and the second into sources.
class FilterContract : public ::testing::TestWithParam<std::tuple<size_t, size_t>> {
protected:
	const kind_case &kind() const { return filter_kinds[std::get<0>(GetParam())]; }
	const source_case &source() const { return sources[std::get<1>(GetParam())]; }
	std::string content() const
	{
		std::string name = kind().name;
		// The crlf filter shows CR LF at every line end, so its expected content must have them
		// too. The other kinds are tested with bare LF.
		return name == "crlf" ? crlf_content(20000) : make_lines(20000);
	}
	// A member of the fixture, so it is destroyed after the test body, when the stream has already
	// been released.
	harness h;
};

TEST_P(FilterContract, ShowsEveryByteOnceAndEndsCleanly)
{
	std::string expected = content();
	struct istream *stream = kind().create(h, source(), expected);

	read_result res = read_all(stream);
	EXPECT_EQ(res.data, expected);
	EXPECT_EQ(res.stream_errno, 0);
	EXPECT_TRUE(res.eof);
	// The offset counts bytes the stream has shown, not those taken from its input. For the lf
	// kind the two differ by the removed CRs.
	EXPECT_EQ(stream->v_offset, expected.size());
	EXPECT_FALSE(i_stream_have_bytes_left(stream));
	// the end stays the end
	EXPECT_EQ(i_stream_read(stream), -1);
	// Reading again after the end must neither clear eof nor turn into a 0 result, or a read loop
	// would not stop.
	EXPECT_TRUE(stream->eof);
	i_stream_unref(&stream);
	EXPECT_EQ(stream, nullptr);
}

// Joins both table names, as in "lf_bytewise". GoogleTest requires the names to be unique and made
// of letters, digits and underscores.
std::string contract_name(const ::testing::TestParamInfo<std::tuple<size_t, size_t>> &info)
{
	return std::string(filter_kinds[std::get<0>(info.param)].name) + "_" +
		sources[std::get<1>(info.param)].name;
}

// All pairs are run: 8 kinds over 6 sources make 48 tests.
INSTANTIATE_TEST_SUITE_P(Kinds, FilterContract,
	::testing::Combine(::testing::Range((size_t)0, N_ELEMENTS(filter_kinds)),
			   ::testing::Range((size_t)0, N_ELEMENTS(sources))),
	contract_name);

// Sources that fail with EIO at offset 5000, delivering what comes before.
struct failing_source_case {
	const char *name;
	size_t chunk_size;
	bool pause;
};

const failing_source_case failing_sources[] = {
	{ "whole", 0, false },
	{ "bytewise", 1, false },
	{ "bytewise_paused", 1, true },
};

class FilterErrors : public ::testing::TestWithParam<std::tuple<size_t, size_t>> {};

TEST_P(FilterErrors, PassOnTheInputsErrno)
{
	const kind_case &kind = filter_kinds[std::get<0>(GetParam())];
	const failing_source_case &fail = failing_sources[std::get<1>(GetParam())];
	std::string name = kind.name;
	std::string expected = name == "crlf" ? crlf_content(20000) : make_lines(20000);
	test_istream_settings set = test_settings(fail.chunk_size, fail.pause);
	// The offset counts bytes of the input, not of the stream under test. In the concat kind the
	// first piece, a third of the content, is already longer than this, so the error comes up
	// there.
	set.error_offset = 5000;
	// The settings are captured by copy, which lets the existing builders in filter_kinds use the
	// failing stream like any other source.
	source_case failing = { fail.name, [set](harness &, const std::string &s) {
		return test_istream_create(s, set); } };
	harness h;
	struct istream *stream = kind.create(h, failing, expected);

	read_result res = read_all(stream);
	EXPECT_EQ(res.stream_errno, EIO);
	// eof is set on an error too, so stream_errno is what tells a failure from a normal end.
	EXPECT_TRUE(res.eof);
	// The lower bound leaves room for the lf kind, which shows fewer bytes than the 5000 it took
	// in because the CRs are gone. The crlf kind may show more than 5000.
	EXPECT_GT(res.data.size(), 4000U);
	EXPECT_LT(res.data.size(), expected.size());
	// What was delivered before the error must be an unbroken start of the content.
	EXPECT_EQ(res.data, expected.substr(0, res.data.size()));
	i_stream_unref(&stream);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FilterErrors,
	::testing::Combine(::testing::Range((size_t)0, N_ELEMENTS(filter_kinds)),
			   ::testing::Range((size_t)0, N_ELEMENTS(failing_sources))),
	[](const ::testing::TestParamInfo<std::tuple<size_t, size_t>> &info) {
		return std::string(filter_kinds[std::get<0>(info.param)].name) + "_" +
			failing_sources[std::get<1>(info.param)].name; });

// The kinds that stand on their own: descriptors and memory.
struct base_case {
	const char *name;
	std::function<struct istream *(harness &, const std::string &)> create;
	// The values the stream's own flags must have right after it is created.
	bool blocking, seekable;
	// Other values, such as the -2 of the pipes, make the test expect a reported size of -1,
	// meaning unknown.
	off_t st_size; // -1: the content size
};

// With a buffer limit of 100 the small buffer kind needs at least 700 reads for the 70000 bytes of
// the test.
const base_case base_kinds[] = {
	{ "file", [](harness &h, const std::string &s) { return h.file_stream(s); }, true, true, -1 },
	{ "file_small_buffer", [](harness &h, const std::string &s) { return h.file_stream(s, 100); },
	  true, true, -1 },
	{ "pipe", [](harness &h, const std::string &s) { return h.pipe_stream(s); }, false, false, -2 },
	{ "pipe_bytewise", [](harness &h, const std::string &s) { return h.pipe_stream(s, 1); },
	  false, false, -2 },
	{ "memory", [](harness &, const std::string &s) {
		return i_stream_create_from_data(s.data(), s.size()); }, true, true, -1 },
};

class BaseContract : public ::testing::TestWithParam<size_t> {
protected:
	harness h;
};

TEST_P(BaseContract, ReadsEverythingWithItsFlagsAndSize)
{
	const base_case &kind = base_kinds[GetParam()];
	// the memory kind shows caller memory: it must outlive the stream
	std::string content = make_bytes(70000);
	struct istream *stream = kind.create(h, content);

	EXPECT_EQ(stream->blocking, kind.blocking);
	EXPECT_EQ(stream->seekable, kind.seekable);
	read_result res = read_all(stream);
	EXPECT_EQ(res.data, content);
	EXPECT_EQ(res.stream_errno, 0);
	EXPECT_TRUE(res.eof);

	// The stat comes after everything was read and must still give the size of the whole content,
	// not of what is left.
	const struct stat *st = i_stream_stat(stream, true);
	ASSERT_NE(st, nullptr);
	EXPECT_EQ(st->st_size, kind.st_size == -1 ? (off_t)content.size() : -1);
	i_stream_unref(&stream);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BaseContract, ::testing::Range((size_t)0, N_ELEMENTS(base_kinds)),
	[](const ::testing::TestParamInfo<size_t> &info) {
		return std::string(base_kinds[info.param].name); });

// ---------------------------------------------------------------------------
// Reading with a threshold, buffers and skipping.

TEST(IstreamReadData, ThresholdDecidesBetweenOneZeroAndEnd)
{
	struct istream *stream = test_istream_create("abc", test_settings(0));
	const unsigned char *data;
	size_t size;

	// The result is 1 when more bytes than the threshold are available, so a threshold of 0 asks
	// for at least one byte.
	EXPECT_EQ(i_stream_read_data(stream, &data, &size, 0), 1);
	EXPECT_EQ(std::string((const char *)data, size), "abc");
	i_stream_unref(&stream);

	stream = test_istream_create("abc", test_settings(0));
	// the bytes came during the call and the end followed
	EXPECT_EQ(i_stream_read_data(stream, &data, &size, 10), 0);
	// Data and size are filled in even when the threshold was not reached, so a caller can still
	// use the 3 bytes.
	EXPECT_EQ(size, 3U);
	// The second call gets no new bytes, so the end is reported now. The unread bytes remain
	// available with it.
	EXPECT_EQ(i_stream_read_data(stream, &data, &size, 10), -1);
	EXPECT_EQ(std::string((const char *)data, size), "abc");
	EXPECT_EQ(stream->stream_errno, 0);
	i_stream_unref(&stream);
}

TEST(IstreamReadData, NonBlockingAnswersZeroAndFullBufferMinusTwo)
{
	// The source alternates between a pause and 2 bytes, and the buffer holds 4. The calls below
	// follow that rhythm: 0, 2 bytes, 0, 2 bytes, 0, and then a full buffer.
	test_istream_settings set = test_settings(2, true);
	set.max_buffer_size = 4;
	struct istream *stream = test_istream_create("abcdefgh", set);
	const unsigned char *data;
	size_t size;

	EXPECT_EQ(i_stream_read_data(stream, &data, &size, 1), 0);
	EXPECT_EQ(size, 0U);
	EXPECT_EQ(i_stream_read_data(stream, &data, &size, 1), 1);
	EXPECT_EQ(size, 2U);
	// The 2 buffered bytes do not exceed the threshold of 3 and the source pauses, so the answer
	// is 0. The next call brings the total to 4, which does.
	EXPECT_EQ(i_stream_read_data(stream, &data, &size, 3), 0);
	EXPECT_EQ(size, 2U);
	EXPECT_EQ(i_stream_read_data(stream, &data, &size, 3), 1);
	EXPECT_EQ(size, 4U);
	// 4 bytes are not more than 4, and this read meets a pause. The full buffer shows up on the
	// call after it.
	EXPECT_EQ(i_stream_read_data(stream, &data, &size, 4), 0);
	// more than the buffer can hold
	EXPECT_EQ(i_stream_read_data(stream, &data, &size, 4), -2);
	EXPECT_EQ(std::string((const char *)data, size), "abcd");
	i_stream_unref(&stream);
}

TEST(IstreamBuffer, FullBufferCompressesAfterSkip)
{
	harness h;
	std::string content = make_bytes(10000);
	struct istream *stream = h.file_stream(content, 4096);
	size_t size;

	while (i_stream_read(stream) > 0) ;
	// -2 means that the buffer is at its limit and nothing can be read until some of it is
	// consumed. It is neither an end nor an error.
	EXPECT_EQ(i_stream_read(stream), -2);
	const unsigned char *data = i_stream_get_data(stream, &size);
	EXPECT_EQ(size, 4096U);
	EXPECT_EQ(memcmp(data, content.data(), size), 0);

	i_stream_skip(stream, 100);
	// The skip freed 100 bytes, so the read can add exactly that many. The 3996 unread bytes move
	// to the front and the buffer is full again.
	EXPECT_EQ(i_stream_read(stream), 100);
	data = i_stream_get_data(stream, &size);
	EXPECT_EQ(size, 4096U);
	EXPECT_EQ(memcmp(data, content.data() + 100, size), 0);
	EXPECT_EQ(stream->v_offset, 100U);
	i_stream_unref(&stream);
}

TEST(IstreamBuffer, GrowsToPowersOfTwoUpToTheLimit)
{
	struct istream_private stream;
	// The struct is used without i_stream_create(), as the buffer helpers need nothing but these
	// fields. The zeroed max_buffer_size means no limit for the first two steps.
	memset(&stream, 0, sizeof(stream));

	// A request for 10 bytes is raised to the smallest buffer, 4096.
	i_stream_grow_buffer(&stream, 10);
	EXPECT_EQ(stream.buffer_size, 4096U);
	stream.pos = 4000;
	// 4000 used bytes and 4096 more need 8096, which is rounded up to 8192.
	i_stream_grow_buffer(&stream, 4096);
	EXPECT_EQ(stream.buffer_size, 8192U);
	stream.max_buffer_size = 10000;
	stream.pos = 8192;
	// 8192 and 4096 make 12288, whose next power of two is above the limit, so the size stops at
	// 10000 even though that is no power of two.
	i_stream_grow_buffer(&stream, 4096);
	EXPECT_EQ(stream.buffer_size, 10000U);
	EXPECT_EQ(stream.buffer, stream.w_buffer);

	size_t size;
	stream.pos = 10000;
	// Every byte up to the limit is used and none has been skipped, so there is neither room to
	// grow nor anything to drop.
	EXPECT_FALSE(i_stream_get_buffer_space(&stream, 1, &size));
	EXPECT_EQ(size, 0U);
	stream.skip = 9000;
	// With 9000 of the 10000 bytes skipped, the last 1000 move to the front. This sets pos to 1000
	// and leaves 9000 free.
	EXPECT_TRUE(i_stream_get_buffer_space(&stream, 1, &size));
	EXPECT_EQ(size, 9000U);
	EXPECT_EQ(stream.pos, 1000U);
	EXPECT_DEATH(i_stream_get_buffer_space(&stream, 0, &size),
		     "assertion failed: \\(wanted_size > 0\\)");
	// No stream owns this buffer, so the test has to free it itself.
	p_free(system_pool, stream.w_buffer);
}

TEST(IstreamBuffer, AddDataAppendsWhenRoomCanBeMade)
{
	test_istream_settings set = test_settings(0);
	set.max_buffer_size = 8;
	struct istream *stream = test_istream_create("", set);
	size_t size;

	EXPECT_TRUE(i_stream_add_data(stream, (const unsigned char *)"abcde", 5));
	// 5 and 4 bytes would make 9, one over the limit of 8. The call adds nothing at all, not even
	// the part that would fit.
	EXPECT_FALSE(i_stream_add_data(stream, (const unsigned char *)"fghi", 4));
	i_stream_skip(stream, 2);
	// After the skip 3 bytes are unread, and 3 and 4 make 7, which fits once the skipped ones are
	// dropped.
	EXPECT_TRUE(i_stream_add_data(stream, (const unsigned char *)"fghi", 4));
	const unsigned char *data = i_stream_get_data(stream, &size);
	EXPECT_EQ(std::string((const char *)data, size), "cdefghi");
	i_stream_unref(&stream);
}

TEST(IstreamBuffer, ModifiableDataOnlyWithAnOwnBuffer)
{
	harness h;
	struct istream *file = h.file_stream("abc");
	std::string content = "abc";
	struct istream *memory = i_stream_create_from_data(content.data(), content.size());
	size_t size;

	ASSERT_EQ(i_stream_read(file), 3);
	i_stream_skip(file, 1);
	// The pointer starts at the first unread byte, 'b', and a change through it is seen by later
	// readers of the stream.
	unsigned char *data = i_stream_get_modifiable_data(file, &size);
	ASSERT_EQ(size, 2U);
	data[0] = 'X';
	EXPECT_EQ(unread_data(file), "Xc");
	// A memory stream shows the caller's bytes, so it gives out no writable pointer. Plain reading
	// still works, as the check below shows.
	EXPECT_EQ(i_stream_get_modifiable_data(memory, &size), nullptr);
	EXPECT_EQ(size, 0U);
	EXPECT_EQ(unread_data(memory), "abc");
	i_stream_unref(&file);
	i_stream_unref(&memory);
}

TEST(IstreamSkip, PastTheBufferSeeksOn)
{
	std::string content = make_bytes(10000);
	test_istream_settings set = test_settings(100);
	// The seek back to offset 10 further down needs a seekable source.
	set.seekable = true;
	struct istream *stream = test_istream_create(content, set);
	size_t size;

	ASSERT_EQ(i_stream_read(stream), 100);
	i_stream_skip(stream, 30);
	EXPECT_EQ(stream->v_offset, 30U);
	// 70 bytes are left in the buffer, so the skip goes on beyond them as a seek to 30 + 5000 =
	// 5030. The offset moves at once, the bytes come with the next read.
	i_stream_skip(stream, 5000);
	EXPECT_EQ(stream->v_offset, 5030U);
	ASSERT_GT(i_stream_read(stream), 0);
	EXPECT_EQ(i_stream_get_data(stream, &size)[0], (unsigned char)content[5030]);

	// backwards through the seek slot, forwards within the buffer
	i_stream_seek(stream, 10);
	ASSERT_GT(i_stream_read(stream), 0);
	EXPECT_EQ(i_stream_get_data(stream, &size)[0], (unsigned char)content[10]);
	i_stream_seek(stream, 60);
	// There is no read between the seek and this check: offset 60 lies in the bytes just read from
	// offset 10 on.
	EXPECT_EQ(i_stream_get_data(stream, &size)[0], (unsigned char)content[60]);
	i_stream_unref(&stream);
}

TEST(IstreamSeek, MarkSeeksThroughTheSlotAndClearsEof)
{
	std::string content = "0123456789";
	struct istream *stream = i_stream_create_from_data(content.data(), content.size());

	read_all(stream);
	EXPECT_TRUE(stream->eof);
	// No read follows: the bytes of a memory stream are there as soon as the offset has moved.
	i_stream_seek_mark(stream, 4);
	EXPECT_FALSE(stream->eof);
	EXPECT_EQ(stream->v_offset, 4U);
	EXPECT_EQ(unread_data(stream), "456789");
	i_stream_unref(&stream);
}

// ---------------------------------------------------------------------------
// Line reading.

TEST(IstreamNextLine, CutsLfAndCrLf)
{
	harness h;
	// A CR is removed where it stands right before the LF. The one inside "c\rd" is part of the
	// line.
	struct istream *stream = h.file_stream("a\r\nb\n\r\nc\rd\nxyz");

	// i_stream_next_line() works on buffered bytes alone, so a read has to come first.
	ASSERT_GT(i_stream_read(stream), 0);
	EXPECT_STREQ(i_stream_next_line(stream), "a");
	EXPECT_STREQ(i_stream_next_line(stream), "b");
	// An empty line gives an empty string; a null pointer means that no whole line is buffered.
	EXPECT_STREQ(i_stream_next_line(stream), "");
	EXPECT_STREQ(i_stream_next_line(stream), "c\rd");
	EXPECT_EQ(i_stream_next_line(stream), nullptr);
	// the unfinished line stays unread
	EXPECT_EQ(unread_data(stream), "xyz");
	// This variant reads on and reaches the end of the file, but still does not pass off "xyz" as
	// a line. A caller that wants such a rest has to take it from the buffer.
	EXPECT_EQ(i_stream_read_next_line(stream), nullptr);
	EXPECT_TRUE(stream->eof);
	i_stream_unref(&stream);
}

TEST(IstreamNextLine, RefusesStreamsWithoutOwnBuffer)
{
	std::string content = "line\n";
	struct istream *stream = i_stream_create_from_data(content.data(), content.size());
	// A null result also stands for "no line yet", so the logged error is what tells the two
	// apart. The capture must be in place before the call.
	log_capture log;

	EXPECT_EQ(i_stream_next_line(stream), nullptr);
	ASSERT_EQ(log.errors.size(), 1U);
	EXPECT_EQ(log.errors[0], "i_stream_next_line() called for unmodifiable stream");
	// The refused call must not consume the line.
	EXPECT_EQ(stream->v_offset, 0U);
	i_stream_unref(&stream);
}

struct line_case {
	const char *name;
	std::function<struct istream *(harness &, const std::string &)> create;
};

// The memory kind is absent because i_stream_read_next_line() needs a stream with a buffer of its
// own.
const line_case line_kinds[] = {
	{ "file", [](harness &h, const std::string &s) { return h.file_stream(s); } },
	{ "file_4k_buffer", [](harness &h, const std::string &s) { return h.file_stream(s, 4096); } },
	{ "pipe_bytewise", [](harness &h, const std::string &s) { return h.pipe_stream(s, 1); } },
	{ "lf_over_bytes", [](harness &, const std::string &s) {
		// Each CR arrives in a read before its LF, so the filter has to hold it until it knows
		// what follows.
		struct istream *input = test_istream_create(replace_all(s, "\n", "\r\n"),
							    test_settings(1));
		return unref_input(i_stream_create_lf(input), input); } },
	{ "crlf_over_chunks", [](harness &, const std::string &s) {
		// The filter puts a CR before each LF and the line reader takes it off again, so the
		// expected lines are the same as for the other kinds.
		struct istream *input = test_istream_create(s, test_settings(333));
		return unref_input(i_stream_create_crlf(input), input); } },
};

class LineReading : public ::testing::TestWithParam<size_t> {};

TEST_P(LineReading, LinesAcrossBufferEndsComeWhole)
{
	harness h;
	std::string content = make_lines(50000);
	// The generated text may stop in the middle of a line, which the reader would not return.
	// Cutting it after the last LF leaves whole lines only.
	content.resize(content.rfind('\n') + 1);
	std::vector<std::string> expected;
	for (size_t start = 0, lf; (lf = content.find('\n', start)) != std::string::npos; start = lf + 1)
		expected.push_back(content.substr(start, lf - start));

	struct istream *stream = line_kinds[GetParam()].create(h, content);
	std::vector<std::string> lines;
	for (;;) {
		char *line = i_stream_read_next_line(stream);
		if (line != NULL) {
			// The line is copied into a std::string at once, as the stream's buffer can change
			// with the next call.
			lines.push_back(line);
			continue;
		}
		if (stream->eof)
			break;
		// A null line without eof means no data yet, which is allowed for a non-blocking stream
		// alone. Without this check a blocking stream that gets stuck would loop forever.
		ASSERT_FALSE(stream->blocking);
	}
	EXPECT_EQ(stream->stream_errno, 0);
	EXPECT_EQ(lines, expected);
	i_stream_unref(&stream);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LineReading, ::testing::Range((size_t)0, N_ELEMENTS(line_kinds)),
	[](const ::testing::TestParamInfo<size_t> &info) {
		return std::string(line_kinds[info.param].name); });

TEST(IstreamReadNextLine, LineLongerThanTheBufferStopsWithFullBuffer)
{
	harness h;
	struct istream *stream = h.file_stream(std::string(5000, 'x') + "\nshort\n", 4096);

	// The first line has 5000 characters and the buffer holds 4096, so its LF can never be seen.
	// The caller gets null without eof and must look for the full buffer itself, or it would retry
	// endlessly.
	EXPECT_EQ(i_stream_read_next_line(stream), nullptr);
	EXPECT_FALSE(stream->eof);
	EXPECT_EQ(i_stream_read(stream), -2);
	i_stream_unref(&stream);
}

// ---------------------------------------------------------------------------
// Descriptor kind.

TEST(IstreamFile, PipeSeeksForwardByConsumingAndRefusesBackwards)
{
	std::string content = make_bytes(30000);
	pipe_feeder feeder(content, 1000);
	struct istream *stream = i_stream_create_fd(feeder.fd(), 4096, false);
	size_t size;

	ASSERT_GT(i_stream_read(stream), 0);
	// A pipe cannot be repositioned, so the bytes up to 10000 have to be read and thrown away. The
	// offset shows the target right away, and the loop below waits through 0 results until bytes
	// behind it arrive.
	i_stream_seek(stream, 10000);
	EXPECT_EQ(stream->v_offset, 10000U);
	ssize_t ret;
	while ((ret = i_stream_read(stream)) == 0) ;
	ASSERT_GT(ret, 0);
	EXPECT_EQ(i_stream_get_data(stream, &size)[0], (unsigned char)content[10000]);

	// The bytes at 500 are gone. The seek fails with ESPIPE and leaves both the offset and the
	// buffered bytes as they were.
	i_stream_seek(stream, 500);
	EXPECT_EQ(stream->stream_errno, ESPIPE);
	EXPECT_EQ(stream->v_offset, 10000U);
	EXPECT_EQ(i_stream_get_data(stream, &size)[0], (unsigned char)content[10000]);

	// The refused seek does not end the stream; everything from 10000 on can still be read.
	read_result res = read_all(stream);
	EXPECT_EQ(res.data, content.substr(10000));
	i_stream_unref(&stream);
}

TEST(IstreamFile, RegularFileIsReadAtTheStreamOffsetAndSyncSeesChanges)
{
	temp_file file("hello world");
	int fd = file.open_ro();
	// the descriptor's own position does not matter
	ASSERT_EQ(lseek(fd, 6, SEEK_SET), 6);
	struct istream *stream = i_stream_create_fd(fd, 0, true);
	size_t size;

	// All 11 bytes come although the descriptor stands at 6, because the stream reads from its own
	// offset, 0.
	ASSERT_EQ(i_stream_read(stream), 11);
	EXPECT_EQ(unread_data(stream), "hello world");

	int wfd = open(file.path(), O_WRONLY);
	ASSERT_EQ(pwrite(wfd, "J", 1, 0), 1);
	close(wfd);
	// The file has changed, but the stream still shows the bytes it buffered before.
	EXPECT_EQ(i_stream_get_data(stream, &size)[0], 'h');
	// The sync drops the buffer and keeps the offset, so the next read fetches the same 11 bytes
	// anew.
	i_stream_sync(stream);
	ASSERT_EQ(i_stream_read(stream), 11);
	EXPECT_EQ(i_stream_get_data(stream, &size)[0], 'J');
	i_stream_unref(&stream);
}

// A regular file's size when opened sizes the buffer: a small file keeps a small one. The
// size is only a hint: a file that grew or shrank since is read to its real end.
TEST(IstreamFile, SizeAtOpenSizesTheBufferOnly)
{
	static const struct {
		const char *what;
		size_t at_open, later;
	} cases[] = {
		{ "unchanged small file", 100, 100 },
		{ "grown past the first reads", 100, 300000 },
		{ "grown inside the first read", 5000, 6000 },
		{ "shrunk", 100000, 10 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string content;
		// Filled up to the larger of both sizes, so that one string serves as the file's content
		// at opening and as the later one.
		for (size_t i = 0; i < I_MAX(c.at_open, c.later); i++)
			content += (char)('a' + i % 26);
		temp_file file(content.substr(0, c.at_open));
		struct istream *stream = i_stream_create_fd(file.open_ro(), 0, true);
		// The size changes after the stream has been created. For a growing file this adds zero
		// bytes, which the write below replaces with the real content.
		ASSERT_EQ(truncate(file.path(), (off_t)c.later), 0);
		int wfd = open(file.path(), O_WRONLY);
		ASSERT_NE(wfd, -1);
		ASSERT_EQ(write(wfd, content.data(), c.later), (ssize_t)c.later);
		close(wfd);

		std::string seen;
		const unsigned char *data;
		size_t size;
		// With a threshold of 0 each turn takes whatever is there, and the loop ends at the first
		// result that is not 1.
		while (i_stream_read_data(stream, &data, &size, 0) > 0) {
			seen.append((const char *)data, size);
			i_stream_skip(stream, size);
		}
		EXPECT_EQ(stream->stream_errno, 0);
		EXPECT_EQ(seen, content.substr(0, c.later));
		// True for the unchanged file alone: its 100 bytes must not lead to a buffer larger than
		// 4096.
		if (c.at_open == c.later) {
			EXPECT_LE(stream->real_stream->buffer_size, 4096U);
		}
		i_stream_unref(&stream);
	}
}

// A seek back into the buffer keeps what was read, where a plain seek and a sync read the
// file again: the write below is seen only then; a seek back past the buffer is refused.
TEST(IstreamFile, SeekBackBufferedKeepsWhatWasRead)
{
	temp_file file("hello world");
	struct istream *stream = i_stream_create_fd(file.open_ro(), 0, true);

	ASSERT_EQ(i_stream_read(stream), 11);
	// The 8 skipped bytes are still in the buffer, behind the current position, and that is what
	// the seek back relies on.
	i_stream_skip(stream, 8);
	int wfd = open(file.path(), O_WRONLY);
	ASSERT_NE(wfd, -1);
	ASSERT_EQ(pwrite(wfd, "J", 1, 0), 1);
	close(wfd);

	// Offset 9 is ahead of the current 8, and this call goes backwards only. A refusal leaves the
	// offset alone.
	EXPECT_FALSE(i_stream_seek_back_buffered(stream, 9));
	EXPECT_EQ(stream->v_offset, 8U);
	EXPECT_TRUE(i_stream_seek_back_buffered(stream, 0));
	EXPECT_EQ(stream->v_offset, 0U);
	// The file starts with 'J' by now; the old 'h' shows that nothing was read again.
	EXPECT_EQ(unread_data(stream), "hello world");
	i_stream_skip(stream, 6);
	EXPECT_EQ(unread_data(stream), "world");

	// a plain seek back drops the buffer
	i_stream_seek(stream, 0);
	EXPECT_EQ(unread_data(stream), "");
	ASSERT_EQ(i_stream_read(stream), 11);
	EXPECT_EQ(unread_data(stream), "Jello world");
	i_stream_skip(stream, 11);
	i_stream_sync(stream);
	// After the sync no bytes are buffered behind offset 11, so there is nothing to go back into.
	EXPECT_FALSE(i_stream_seek_back_buffered(stream, 5));
	i_stream_unref(&stream);
}

TEST(IstreamFile, StatFailureIsLoggedAndReported)
{
	temp_file file("x");
	int fd = file.open_ro();
	// The stream does not own the descriptor here, so the test can close it and make fstat() fail
	// with EBADF.
	struct istream *stream = i_stream_create_fd(fd, 0, false);
	close(fd);
	log_capture log;

	EXPECT_EQ(i_stream_stat(stream, true), nullptr);
	EXPECT_EQ(stream->stream_errno, EBADF);
	ASSERT_EQ(log.errors.size(), 1U);
	EXPECT_EQ(log.errors[0], std::string("file_istream.fstat() failed: ") + strerror(EBADF));
	i_stream_unref(&stream);
}

TEST(IstreamFile, ReadErrorGivesMinusOneWithErrno)
{
	// A directory can be opened for reading, but read() on it fails with EISDIR, which gives a
	// real read error without any mock.
	int fd = open("/tmp", O_RDONLY | O_DIRECTORY);
	ASSERT_NE(fd, -1);
	struct istream *stream = i_stream_create_fd(fd, 0, true);

	EXPECT_EQ(i_stream_read(stream), -1);
	EXPECT_EQ(stream->stream_errno, EISDIR);
	EXPECT_TRUE(stream->eof);
	i_stream_unref(&stream);
}

TEST(IstreamFile, NonBlockingPipeAnswersZero)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
	struct istream *stream = i_stream_create_fd(fds[0], 0, true);

	// The write end is open and the pipe is empty, so this is a pause and not the end. Once the
	// writer has closed, the same read gives -1 with no error.
	EXPECT_EQ(i_stream_read(stream), 0);
	ASSERT_EQ(write(fds[1], "ab", 2), 2);
	EXPECT_EQ(i_stream_read(stream), 2);
	close(fds[1]);
	EXPECT_EQ(i_stream_read(stream), -1);
	EXPECT_EQ(stream->stream_errno, 0);
	i_stream_unref(&stream);
}

int alarm_count = 0;
void count_alarm(int) { alarm_count++; }

// Interrupts the blocking call that follows once, 50 ms after it is made.
// The handler has no SA_RESTART, so the call fails with EINTR; the old
// handler is back when it goes out of scope.
class one_alarm {
public:
	one_alarm()
	{
		struct sigaction sa;
		memset(&sa, 0, sizeof(sa));
		sa.sa_handler = count_alarm;
		EXPECT_EQ(sigaction(SIGALRM, &sa, &old_sa), 0);

		// Reset before the timer is started, so a test can compare the count with 1.
		alarm_count = 0;
		struct itimerval it;
		// The zeroed it_interval makes the timer fire once and not repeat.
		memset(&it, 0, sizeof(it));
		it.it_value.tv_usec = 50000;
		EXPECT_EQ(setitimer(ITIMER_REAL, &it, NULL), 0);
	}
	// The object has to live until the alarm has gone off, since a later SIGALRM would meet the
	// old handler.
	~one_alarm() { sigaction(SIGALRM, &old_sa, NULL); }
	one_alarm(const one_alarm &) = delete;
	one_alarm &operator=(const one_alarm &) = delete;

private:
	struct sigaction old_sa;
};

// A signal that interrupts a blocking read must not end or pause the input.
TEST(IstreamFile, InterruptedReadIsRetried)
{
	pipe_feeder feeder("late bytes", 0, 300);
	struct istream *stream = i_stream_create_fd(feeder.fd(), 0, false);
	one_alarm alarm;

	ssize_t ret = i_stream_read(stream);
	// A count of 1 shows that the signal came before the read returned; without it the test would
	// pass without having tested the retry.
	EXPECT_EQ(alarm_count, 1);
	EXPECT_EQ(ret, 10);
	i_stream_unref(&stream);
}

// ---------------------------------------------------------------------------
// Memory kind.

TEST(IstreamData, EmptyStreamEndsAtOnce)
{
	struct istream *stream = i_stream_create_from_data("", 0);

	// An end is known only after a read has met it, so even an empty stream first claims to have
	// bytes left.
	EXPECT_TRUE(i_stream_have_bytes_left(stream));
	EXPECT_EQ(i_stream_read(stream), -1);
	EXPECT_TRUE(stream->eof);
	EXPECT_FALSE(i_stream_have_bytes_left(stream));
	EXPECT_EQ(i_stream_stat(stream, true)->st_size, 0);
	EXPECT_EQ(i_stream_get_fd(stream), -1);
	i_stream_unref(&stream);
}

TEST(IstreamData, SeekPastTheEndLeavesNothingToRead)
{
	std::string content = "0123456789";
	struct istream *stream = i_stream_create_from_data(content.data(), content.size());
	size_t size;

	i_stream_seek(stream, 3);
	EXPECT_EQ(unread_data(stream), "3456789");
	// Offset 25 is 15 past the end. The size must come out as 0 and not as the unsigned result of
	// 10 - 25.
	i_stream_seek(stream, 25);
	EXPECT_EQ(i_stream_get_data(stream, &size), nullptr);
	EXPECT_EQ(size, 0U);
	EXPECT_EQ(i_stream_read(stream), -1);
	EXPECT_FALSE(i_stream_have_bytes_left(stream));
	// a skip beyond the end neither shows bytes nor wraps around
	i_stream_skip(stream, 5);
	EXPECT_EQ(i_stream_get_data(stream, &size), nullptr);
	EXPECT_EQ(i_stream_stat(stream, true)->st_size, 10);

	// Having been past the end does no lasting harm: a seek back shows the last two bytes again.
	i_stream_seek(stream, 8);
	EXPECT_EQ(unread_data(stream), "89");
	i_stream_unref(&stream);
}

// ---------------------------------------------------------------------------
// Lifecycle.

int destroy_calls = 0;
// The counter's own address serves as the context, which also checks that the callback gets the
// pointer it was registered with.
void count_destroy(void *context)
{
	EXPECT_EQ(context, &destroy_calls);
	destroy_calls++;
}

TEST(IstreamLifecycle, LastUnrefClosesAndCallsBackOnce)
{
	temp_file file("abc");
	int fd = file.open_ro();
	struct istream *stream = i_stream_create_fd(fd, 0, true);
	// A plain copy of the pointer that has no reference of its own until i_stream_ref() below. The
	// unref clears just the variable it is given.
	struct istream *second = stream;

	destroy_calls = 0;
	i_stream_set_destroy_callback(stream, count_destroy, &destroy_calls);
	i_stream_ref(stream);
	i_stream_unref(&second);
	EXPECT_EQ(second, nullptr);
	EXPECT_EQ(destroy_calls, 0);
	// fcntl() with F_GETFD fails on a closed descriptor, so it tells whether the stream has closed
	// it yet.
	EXPECT_NE(fcntl(fd, F_GETFD), -1);
	i_stream_unref(&stream);
	EXPECT_EQ(destroy_calls, 1);
	EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST(IstreamLifecycle, ClosedStreamFailsReadsAndStat)
{
	temp_file file("abcdef");
	int fd = file.open_ro();
	struct istream *stream = i_stream_create_fd(fd, 0, true);

	ASSERT_EQ(i_stream_read(stream), 6);
	i_stream_close(stream);
	EXPECT_TRUE(stream->closed);
	// Closing a stream that has no error sets ENOENT, so that a reader does not mistake the -1 for
	// a normal end.
	EXPECT_EQ(stream->stream_errno, ENOENT);
	EXPECT_EQ(i_stream_get_fd(stream), -1);
	EXPECT_EQ(fcntl(fd, F_GETFD), -1);
	EXPECT_EQ(i_stream_read(stream), -1);
	EXPECT_EQ(stream->stream_errno, ENOENT);
	EXPECT_EQ(i_stream_stat(stream, true), nullptr);
	// moves inside the buffered bytes still happen
	i_stream_seek(stream, 2);
	EXPECT_EQ(unread_data(stream), "cdef");
	// Going back from 2 would need the file again, which is closed, so the offset stays. The seek
	// to 2 worked because the 6 bytes were still buffered.
	i_stream_seek(stream, 0);
	EXPECT_EQ(stream->v_offset, 2U);
	i_stream_destroy(&stream);
	EXPECT_EQ(stream, nullptr);
}

TEST(IstreamLifecycle, CloseKeepsAnEarlierError)
{
	int fd = open("/tmp", O_RDONLY | O_DIRECTORY);
	struct istream *stream = i_stream_create_fd(fd, 0, true);

	EXPECT_EQ(i_stream_read(stream), -1);
	i_stream_close(stream);
	// The read error is the first one and must survive; ENOENT is set by a close when there was no
	// error before.
	EXPECT_EQ(stream->stream_errno, EISDIR);
	i_stream_unref(&stream);
}

TEST(IstreamLifecycle, UnrefBelowZeroPanics)
{
	struct iostream_private base;
	// Zeroing leaves refcount at 0, the state in which one more unref has to be stopped.
	memset(&base, 0, sizeof(base));

	EXPECT_DEATH(io_stream_unref(&base), "assertion failed: \\(stream->refcount > 0\\)");
}

TEST(IstreamLifecycle, MaxBufferSizeReachesTheKind)
{
	harness h;
	struct istream *stream = h.file_stream(make_bytes(10000));

	// The limit is set after creation, and the -2 below shows that the reads obey it: the file has
	// 10000 bytes and the buffer stops at 4096.
	i_stream_set_max_buffer_size(stream, 4096);
	EXPECT_EQ(stream->real_stream->max_buffer_size, 4096U);
	while (i_stream_read(stream) > 0) ;
	EXPECT_EQ(i_stream_read(stream), -2);
	i_stream_unref(&stream);
}

TEST(IstreamCreate, ChildRecordsParentOffsets)
{
	std::string content = "0123456789";
	struct istream *parent = i_stream_create_from_data(content.data(), content.size());
	i_stream_skip(parent, 4);
	struct istream *child = i_stream_create_limit(parent, (uoff_t)-1);
	i_stream_skip(child, 2);
	struct istream *grandchild = i_stream_create_limit(child, (uoff_t)-1);

	EXPECT_EQ(child->real_stream->parent, parent);
	// parent_start_offset is where the direct parent stood at creation, abs_start_offset the same
	// place in the outermost stream. The child starts at 4; the grandchild starts at 2 in the
	// child, which is 4 + 2 = 6 in the parent.
	EXPECT_EQ(child->real_stream->parent_start_offset, 4U);
	EXPECT_EQ(child->real_stream->abs_start_offset, 4U);
	EXPECT_EQ(grandchild->real_stream->parent_start_offset, 2U);
	EXPECT_EQ(grandchild->real_stream->abs_start_offset, 6U);
	EXPECT_EQ(parent->real_stream->statbuf.st_size, 10);
	// A child does not inherit the size its parent knows; -1 marks it as unknown.
	EXPECT_EQ(child->real_stream->statbuf.st_size, -1);
	i_stream_unref(&grandchild);
	i_stream_unref(&child);
	i_stream_unref(&parent);
}

// ---------------------------------------------------------------------------
// Contract violations of a kind are fatal.

struct bad_kind_case {
	const char *name;
	// What the faulty read method returns without touching the stream, so skip, pos and eof keep
	// their zeroed values.
	ssize_t ret;
	bool blocking;
	const char *message;
};

// Each row breaks one rule: -2 needs unread bytes in the buffer, 0 is not allowed from a blocking
// stream, and -1 has to come with eof or an errno.
const bad_kind_case bad_kinds[] = {
	{ "minus_two_with_nothing_buffered", -2, false,
	  "assertion failed: \\(_stream->skip != _stream->pos\\)" },
	{ "zero_from_blocking", 0, true, "assertion failed: \\(!stream->blocking\\)" },
	{ "minus_one_without_eof_or_errno", -1, false, "assertion failed: \\(stream->eof\\)" },
};

// A global, because the read method gets no argument other than the stream.
ssize_t bad_kind_ret;
ssize_t bad_read(struct istream_private *) { return bad_kind_ret; }

class BadKind : public ::testing::TestWithParam<size_t> {};

TEST_P(BadKind, ReadContractIsAsserted)
{
	const bad_kind_case &c = bad_kinds[GetParam()];
	struct istream_private *stream = i_new(struct istream_private, 1);
	stream->read = bad_read;
	stream->istream.blocking = c.blocking;
	struct istream *input = i_stream_create(stream, NULL, -1);

	// Set before EXPECT_DEATH, whose process starts with this value. The stream in the test
	// process itself is never read.
	bad_kind_ret = c.ret;
	EXPECT_DEATH(i_stream_read(input), c.message);
	i_stream_unref(&input);
}

INSTANTIATE_TEST_SUITE_P(Violations, BadKind, ::testing::Range((size_t)0, N_ELEMENTS(bad_kinds)),
	[](const ::testing::TestParamInfo<size_t> &info) {
		return std::string(bad_kinds[info.param].name); });

// ---------------------------------------------------------------------------
// read_full and pread_full.

TEST(ReadFull, WholeBlockShortFileAndErrors)
{
	temp_file file("0123456789");
	int fd = file.open_ro();
	char buf[20];

	EXPECT_EQ(read_full(fd, buf, 4), 1);
	EXPECT_EQ(std::string(buf, 4), "0123");
	// 6 bytes are left and 20 are asked for. An end before the block is full gives 0, not the
	// number of bytes read.
	EXPECT_EQ(read_full(fd, buf, 20), 0);
	// The descriptor stands at the end of the file by now, so this works because pread_full() goes
	// by the offset it is given.
	EXPECT_EQ(pread_full(fd, buf, 5, 5), 1);
	EXPECT_EQ(std::string(buf, 5), "56789");
	EXPECT_EQ(pread_full(fd, buf, 20, 0), 0);
	close(fd);

	// Cleared so that the EBADF checked below must come from the failing call.
	errno = 0;
	EXPECT_EQ(read_full(fd, buf, 1), -1);
	EXPECT_EQ(errno, EBADF);
	EXPECT_EQ(pread_full(fd, buf, 1, 0), -1);
	EXPECT_EQ(errno, EBADF);
}

TEST(ReadFull, CollectsShortReadsFromAPipe)
{
	std::string content = make_bytes(100000);
	pipe_feeder feeder(content, 999);
	std::string buf(content.size(), '\0');

	// A pipe hands over less than the 100000 bytes at a time, so one call has to go on reading
	// until the buffer is full.
	EXPECT_EQ(read_full(feeder.fd(), buf.data(), buf.size()), 1);
	EXPECT_EQ(buf, content);
	// The end comes before the first byte and still counts as 0, not as an error.
	EXPECT_EQ(read_full(feeder.fd(), buf.data(), 1), 0);
}

TEST(ReadFull, InterruptedReadIsRetried)
{
	// The bytes are fed in two pieces of 5, so the call has to survive the signal and also put
	// both pieces together in order.
	pipe_feeder feeder("0123456789", 5, 300);
	one_alarm alarm;
	char buf[10];
	EXPECT_EQ(read_full(feeder.fd(), buf, sizeof(buf)), 1);
	EXPECT_EQ(alarm_count, 1);
	EXPECT_EQ(std::string(buf, 10), "0123456789");
}

}
