// Tests of seekable streams over pipes: memory below the limit, one unlinked temporary
// file above it, seeks in both modes, several inputs, and temporary file failures.
#include "lib.h"
#include "hostpid.h"
#include "istream-private.h"
#include "istream-concat.h"
#include "istream-limit.h"
#include "istream-seekable.h"

#include "istream-fixture.h"

#include <regex>
#include <sys/resource.h>

namespace {

// Content sizes are picked around this: 130072 bytes stay in memory, while 150000 and more have to
// go to a file.
#define MEMORY_LIMIT 131072

// Holds the prefix for temporary file names and looks up which descriptors are open under it, so a
// test can tell whether its stream is still in memory or has moved to a file.
class SeekableTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The process id keeps files of test runs going on at the same time apart.
		prefix = "/tmp/istream-seekable-test." + std::to_string(getpid());
	}

	// The temporary files this stream has open.
	std::vector<open_fd> temp_fds() const { return open_fds_with_prefix(prefix + "."); }

	// Takes over the caller's reference, leaving the stream as the owner. A test may still look at
	// its input pointer afterwards, but only while the stream is alive.
	struct istream *seekable_over(struct istream *input, size_t max_buffer_size)
	{
		struct istream *in[] = { input, NULL };
		struct istream *stream = i_stream_create_seekable(in, max_buffer_size, prefix.c_str());
		i_stream_unref(&input);
		return stream;
	}

	// Reads size bytes from offset after seeking there.
	static std::string read_at(struct istream *stream, uoff_t offset, size_t size)
	{
		// Buffered bytes are used up before another read, so the buffer is empty whenever one is
		// made. A read that gives 0 is simply tried again, and at the end of the input the result
		// is shorter than asked.
		std::string out;
		i_stream_seek(stream, offset);
		while (out.size() < size) {
			size_t avail;
			const unsigned char *data = i_stream_get_data(stream, &avail);
			size_t n = I_MIN(avail, size - out.size());
			if (n > 0) {
				out.append((const char *)data, n);
				i_stream_skip(stream, n);
				continue;
			}
			ssize_t ret = i_stream_read(stream);
			if (ret == -1)
				break;
		}
		return out;
	}

	std::string prefix;
};

TEST_F(SeekableTest, SeekableInputsAreConcatenatedAndReadInPlace)
{
	std::string content = make_lines(200000);
	temp_file file(content);
	// standard input redirected from a file
	struct istream *stream = seekable_over(i_stream_create_fd(file.open_ro(), 0, true), MEMORY_LIMIT);

	// A throwaway concatenation supplies the read callback to compare with. The same callback in
	// both shows that seekable inputs get a plain concatenation, with no copying into memory or a
	// file.
	struct istream *in[] = { i_stream_create_from_data("", 0), NULL };
	struct istream *concat = i_stream_create_concat(in);
	EXPECT_EQ(stream->real_stream->read, concat->real_stream->read);
	i_stream_unref(&concat);
	i_stream_unref(&in[0]);

	EXPECT_EQ(read_all(stream).data, content);
	EXPECT_EQ(read_at(stream, 5, 10), content.substr(5, 10));
	// The content is larger than the memory limit, so a stream that saved its input would have a
	// file open by now.
	EXPECT_TRUE(temp_fds().empty());
	EXPECT_EQ(i_stream_stat(stream, true)->st_size, (off_t)content.size());
	i_stream_unref(&stream);
}

TEST_F(SeekableTest, SmallPipeInputStaysInMemory)
{
	std::string content = make_bytes(100);
	struct istream *input = test_istream_create(content, test_settings(30));
	struct istream *stream = seekable_over(input, MEMORY_LIMIT);

	EXPECT_TRUE(stream->seekable);
	EXPECT_TRUE(stream->blocking);
	EXPECT_EQ(read_all(stream).data, content);
	// The count is taken after the end was reached. It must not change in the second pass, which
	// shows that those bytes come from memory and not from the input.
	unsigned int reads = test_istream_read_count(input);
	i_stream_seek(stream, 0);
	EXPECT_EQ(read_all(stream).data, content);
	EXPECT_EQ(test_istream_read_count(input), reads);

	const struct stat *st = i_stream_stat(stream, true);
	ASSERT_NE(st, nullptr);
	EXPECT_EQ(st->st_size, 100);
	EXPECT_TRUE(temp_fds().empty());
	i_stream_unref(&stream);
}

TEST_F(SeekableTest, PipeInputBelowTheLimitNeverTouchesTheDisk)
{
	// The total stays 1000 bytes below the limit, so even reading to the very end gives no reason
	// for a file.
	std::string content = make_bytes(MEMORY_LIMIT - 1000);
	pipe_feeder feeder(content, 4000);
	struct istream *stream = seekable_over(i_stream_create_fd(feeder.fd(), 0, false),
					       MEMORY_LIMIT);

	EXPECT_TRUE(read_all(stream).data == content);
	EXPECT_TRUE(read_at(stream, 0, 5000) == content.substr(0, 5000));
	EXPECT_EQ(i_stream_stat(stream, true)->st_size, (off_t)content.size());
	EXPECT_TRUE(temp_fds().empty());
	i_stream_unref(&stream);
}

TEST_F(SeekableTest, LargePipeInputMovesToOneUnlinkedTemporaryFile)
{
	std::string content = make_bytes(300000);
	pipe_feeder feeder(content, 10000);
	// The descriptor is released by the feeder and owned by the stream from here on, unlike in the
	// tests that pass feeder.fd() and false.
	struct istream *stream = seekable_over(i_stream_create_fd(feeder.release(), 0, true),
					       MEMORY_LIMIT);
	std::string out;
	// Zero means that no file has been seen yet. Each round consumes what it was shown, so the
	// offset at the first sight of a file is the number of bytes that went through memory before.
	uoff_t held_at_switch = 0;
	ssize_t ret;

	while ((ret = i_stream_read(stream)) != -1) {
		// A pipe can be empty for a moment, so 0 means only that nothing has come yet.
		if (ret == 0)
			continue;
		if (held_at_switch == 0 && !temp_fds().empty())
			held_at_switch = stream->v_offset;
		out += unread_data(stream);
		// The unread bytes lie between skip and pos, so this empties the buffer.
		i_stream_skip(stream, stream->real_stream->pos - stream->real_stream->skip);
	}
	EXPECT_EQ(stream->stream_errno, 0);
	EXPECT_TRUE(out == content);
	// memory held the limit before the file came
	EXPECT_GE(held_at_switch, (uoff_t)MEMORY_LIMIT);

	std::vector<open_fd> fds = temp_fds();
	ASSERT_EQ(fds.size(), 1U);
	// The name is the prefix, a number, the process id and 16 hex digits. Linux adds "(deleted)"
	// to the link target of a descriptor whose file was unlinked. Dots in the prefix are escaped
	// so that they match only themselves.
	std::regex name(std::regex_replace(prefix, std::regex("[.]"), "\\.") +
			"\\.[0-9]+\\." + my_pid + "\\.[0-9a-f]{16} \\(deleted\\)");
	EXPECT_TRUE(std::regex_match(fds[0].target, name)) << fds[0].target;
	struct stat st;
	ASSERT_EQ(fstat(fds[0].fd, &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0600U);
	// No links are left, so the file goes away with its last descriptor, even if the process is
	// killed.
	EXPECT_EQ(st.st_nlink, 0U);
	// The file holds the content from offset 0, including the part that was in memory before the
	// move. The seeks below depend on that.
	EXPECT_EQ(st.st_size, (off_t)content.size());

	// earlier bytes come back from the file
	EXPECT_TRUE(read_at(stream, 0, 1000) == content.substr(0, 1000));
	EXPECT_TRUE(read_at(stream, 200000, 5000) == content.substr(200000, 5000));
	const struct stat *sst = i_stream_stat(stream, true);
	ASSERT_NE(sst, nullptr);
	EXPECT_EQ(sst->st_size, (off_t)content.size());
	EXPECT_EQ(temp_fds().size(), 1U);

	i_stream_unref(&stream);
	// Releasing the stream must close the descriptor, or the unlinked file would go on taking up
	// disk space.
	EXPECT_TRUE(temp_fds().empty());
}

// A reader that keeps everything in the buffer (a header line longer than the memory limit)
// sees the buffer grow, never shrink, across the move to the temporary file, and then a
// full buffer.
TEST_F(SeekableTest, AGrowingBufferSurvivesTheMoveToTheFile)
{
	std::string content = make_bytes(300000);
	struct istream *input = test_istream_create(content, test_settings(4096));
	struct istream *stream = seekable_over(input, MEMORY_LIMIT);

	// Skipping before the first read moves the start to 10, so the comparisons also catch a move
	// to the file that mixes up offsets in the stream and in the buffer.
	i_stream_skip(stream, 10);
	size_t shown = 0;
	ssize_t ret;
	while ((ret = i_stream_read(stream)) > 0) {
		size_t size;
		const unsigned char *data = i_stream_get_data(stream, &size);
		// A positive result promises new bytes, so with nothing consumed the buffer has to be
		// larger each time.
		ASSERT_GT(size, shown);
		ASSERT_EQ(std::string((const char *)data, size), content.substr(10, size));
		shown = size;
	}
	EXPECT_EQ(ret, -2);
	// The buffer stops at exactly the limit. The rest, from 10 + 131072 on, comes only after the
	// skip below.
	EXPECT_EQ(shown, (size_t)MEMORY_LIMIT);
	i_stream_skip(stream, shown);
	EXPECT_EQ(read_all(stream).data, content.substr(10 + MEMORY_LIMIT));
	i_stream_unref(&stream);
}

// A reader that holds what it was shown while it reads on, as a header parser does with
// a long line, across the move to the temporary file.
struct held_window_case {
	// The name becomes part of the test name, with a suffix for the runs through a window.
	const char *name;
	size_t content_size;
	// sizes of the first chunks the input hands out, then chunk_size each
	std::vector<size_t> chunks;
	size_t chunk_size;
	// the input answers 0 before each chunk
	bool pause;
	// Serves both as the memory limit before the move and as the buffer limit given to the new
	// stream, so it can be smaller than a single chunk.
	size_t max_buffer_size;
	// the input has all its bytes buffered when the stream is made
	bool input_buffered_first;
};

// In the first case 32 chunks of 4096 end exactly at 131072. In the third, 131071 bytes are still
// under the limit, and the next chunk brings the shown bytes to 196607. With a limit of 1000, the
// first chunk of 3000 is already over it.
const held_window_case held_window_cases[] = {
	// the input ends just when memory reaches the limit
	{ "input_ends_at_the_limit", MEMORY_LIMIT, {}, 4096, false, MEMORY_LIMIT, false },
	// nothing more has come when memory reaches the limit
	{ "input_pauses_at_the_limit", 200000, {}, 4096, true, MEMORY_LIMIT, false },
	// the last chunk into memory takes the shown bytes past what the file stream may hold
	{ "shown_beyond_the_limit", 300000, { MEMORY_LIMIT - 1, 65536 }, 4096, false, MEMORY_LIMIT, false },
	{ "shown_beyond_a_small_limit", 20000, {}, 3000, false, 1000, false },
	{ "shown_beyond_a_small_limit_pausing", 20000, {}, 3000, true, 1000, false },
	{ "zero_limit_after_buffered_input", 4000, {}, 0, false, 0, true },
};

// The parameter pairs a row of the table with whether the stream is read directly or through a
// window.
class SeekableHeldWindow : public SeekableTest,
			   public ::testing::WithParamInterface<std::tuple<size_t, bool>> {};

// After every read the bytes shown before are still shown, at the same offsets, and a full
// buffer changes nothing; the reader then takes a piece and reads on. Through a window
// stream too, which keeps pointing at the bytes it was shown when its parent is full.
TEST_P(SeekableHeldWindow, ShownBytesStayShownAcrossTheMoveToTheFile)
{
	const held_window_case &c = held_window_cases[std::get<0>(GetParam())];
	std::string content = make_bytes(c.content_size);
	test_istream_settings set = test_settings(c.chunk_size, c.pause);
	set.chunk_list = c.chunks.data();
	set.chunk_count = c.chunks.size();
	struct istream *input = test_istream_create(content, set);
	// Reading first leaves the bytes in the input's own buffer, from where the new stream has to
	// take them over even though its limit is 0.
	if (c.input_buffered_first) {
		ASSERT_EQ(i_stream_read(input), (ssize_t)c.content_size);
	}
	struct istream *stream = seekable_over(input, c.max_buffer_size);
	if (std::get<1>(GetParam())) {
		// The window holds a reference to its parent, so the test can drop its own and treat both
		// variants alike from here on.
		struct istream *window = i_stream_create_limit(stream, (uoff_t)-1);
		i_stream_unref(&stream);
		stream = window;
	}

	std::string taken;
	size_t size = 0;
	ssize_t ret = 0;
	for (unsigned int reads = 0; ret != -1; reads++) {
		// Ends the test if the stream keeps answering without getting anywhere, instead of letting
		// it hang.
		ASSERT_LT(reads, 100000U);
		// What was shown after the previous read, less any piece taken since. The buffer may grow
		// from there but not shrink.
		size_t before = size;
		ret = i_stream_read(stream);
		const unsigned char *data = i_stream_get_data(stream, &size);
		ASSERT_GE(size, before) << "at offset " << stream->v_offset << ", read " << ret;
		// Checked before the comparison, which would otherwise run past the end of the content if
		// the stream showed too much.
		ASSERT_LE(size, content.size() - taken.size());
		ASSERT_TRUE(size == 0 || memcmp(data, content.data() + taken.size(), size) == 0)
			<< "at offset " << stream->v_offset;
		if (ret == -2) {
			ASSERT_EQ(size, before);
			// Taking a part, and not the whole buffer, leaves bytes that have to stay in place
			// over the next read.
			size_t piece = I_MIN(size, (size_t)1000);
			taken.append((const char *)data, piece);
			i_stream_skip(stream, piece);
			size -= piece;
		} else if (ret == -1) {
			EXPECT_TRUE(stream->eof);
			EXPECT_EQ(stream->stream_errno, 0);
			taken.append((const char *)data, size);
			i_stream_skip(stream, size);
		}
	}
	EXPECT_TRUE(taken == content) << taken.size() << " of " << content.size() << " bytes";
	// Each case crosses or reaches its limit, so each has to end up with one file, including the
	// one whose input ends right there.
	EXPECT_EQ(temp_fds().size(), 1U);
	i_stream_unref(&stream);
}

// Six cases, each read directly and through a window, make twelve tests. The suffix keeps the two
// names of a case apart.
INSTANTIATE_TEST_SUITE_P(Cases, SeekableHeldWindow,
	::testing::Combine(::testing::Range((size_t)0, N_ELEMENTS(held_window_cases)),
			   ::testing::Bool()),
	[](const ::testing::TestParamInfo<std::tuple<size_t, bool>> &info) {
		return std::string(held_window_cases[std::get<0>(info.param)].name) +
			(std::get<1>(info.param) ? "_through_a_window" : "");
	});

TEST_F(SeekableTest, StatReadsEverythingAndKeepsThePosition)
{
	std::string content = make_bytes(200000);
	struct istream *stream = seekable_over(test_istream_create(content, test_settings(5000)),
					       MEMORY_LIMIT);

	ASSERT_GT(i_stream_read(stream), 0);
	i_stream_skip(stream, 10);
	const struct stat *st = i_stream_stat(stream, true);
	ASSERT_NE(st, nullptr);
	// The size of such an input is known only after reading it to its end, and 200000 bytes do not
	// fit in memory, so the lookup itself causes the move to a file.
	EXPECT_EQ(st->st_size, 200000);
	EXPECT_EQ(temp_fds().size(), 1U);
	// The lookup must put the reader back to where it was, with the same bytes still ahead.
	EXPECT_EQ(stream->v_offset, 10U);
	EXPECT_TRUE(read_all(stream).data == content.substr(10));
	i_stream_unref(&stream);
}

// Standard input from a pipe: the descriptor blocks, so stat never sees a
// read that gives nothing.
TEST_F(SeekableTest, StatOverAPipeReadsItToTheEnd)
{
	std::string content = make_bytes(150000);
	pipe_feeder feeder(content, 1000, 50);
	struct istream *stream = seekable_over(i_stream_create_fd(feeder.fd(), 0, false),
					       MEMORY_LIMIT);

	// The flag says non-blocking, yet the size lookup is allowed, since it is a read returning 0
	// that it cannot deal with. The test of a pausing input further down covers that side.
	EXPECT_FALSE(stream->blocking);
	const struct stat *st = i_stream_stat(stream, true);
	ASSERT_NE(st, nullptr);
	EXPECT_EQ(st->st_size, 150000);
	EXPECT_EQ(stream->v_offset, 0U);
	EXPECT_TRUE(read_all(stream).data == content);
	i_stream_unref(&stream);
}

TEST_F(SeekableTest, ZeroLimitGoesToAFileAtTheFirstRead)
{
	struct istream *stream = seekable_over(test_istream_create("abcdef", test_settings(0)), 0);

	// Making the stream creates no file, even with no memory allowed. The first read has to create
	// it and still return its bytes as usual.
	EXPECT_TRUE(temp_fds().empty());
	EXPECT_EQ(i_stream_read(stream), 6);
	EXPECT_EQ(temp_fds().size(), 1U);
	EXPECT_EQ(unread_data(stream), "abcdef");
	i_stream_unref(&stream);
}

TEST_F(SeekableTest, SeekBeyondWhatWasReadReadsOnToThePosition)
{
	std::string content = make_bytes(5000);
	// The first limit keeps the 5000 bytes in memory and the second moves them to a file early, so
	// both ways of seeking are covered.
	for (size_t limit : { (size_t)MEMORY_LIMIT, (size_t)100 }) {
		pipe_feeder feeder(content, 700);
		struct istream *stream = seekable_over(i_stream_create_fd(feeder.fd(), 0, false), limit);

		// Nothing has been read yet, and the feeder is given 700 as its piece size, so the stream
		// has to collect input up to the position before it can show anything.
		i_stream_seek(stream, 1000);
		ssize_t ret;
		while ((ret = i_stream_read(stream)) == 0) ;
		ASSERT_GT(ret, 0);
		// Only the first byte is compared, because how many follow depends on how the pipe
		// delivers them.
		EXPECT_EQ(unread_data(stream)[0], content[1000]) << "limit " << limit;
		// past the end of the input there is nothing
		i_stream_seek(stream, 6000);
		while ((ret = i_stream_read(stream)) == 0) ;
		EXPECT_EQ(ret, -1);
		EXPECT_EQ(stream->stream_errno, 0);
		// Reaching the end before must not stop a seek back. Only 10 bytes are left from 4990, so
		// the answer is shorter than the 100 asked for.
		EXPECT_TRUE(read_at(stream, 4990, 100) == content.substr(4990));
		i_stream_unref(&stream);
	}
}

TEST_F(SeekableTest, RandomSeeksBytewiseInBothModes)
{
	std::string content = make_bytes(20000);
	// All 20000 bytes fit under the first limit. With the second, the move to the file comes after
	// 3000 bytes, at whatever point the seeks have reached by then.
	for (size_t limit : { (size_t)MEMORY_LIMIT, (size_t)3000 }) {
		struct istream *stream = seekable_over(test_istream_create(content, test_settings(1)),
						       limit);
		unsigned int seed = 11;
		for (unsigned int i = 0; i < 200; i++) {
			seed = seed * 1103515245 + 12345;
			uoff_t offset = (seed >> 8) % content.size();
			// Lengths run from 0 to 299. Near the end both read_at and substr give fewer bytes, so
			// the comparison needs no special case.
			size_t len = (seed >> 4) % 300;
			ASSERT_TRUE(read_at(stream, offset, len) == content.substr(offset, len))
				<< "limit " << limit << " offset " << offset;
		}
		i_stream_unref(&stream);
	}
}

TEST_F(SeekableTest, SeveralInputsAreReadOneAfterAnother)
{
	std::string a = make_bytes(3000, 1), b = make_bytes(4000, 2);
	pipe_feeder feeder(a, 1000);
	struct istream *in[] = {
		i_stream_create_fd(feeder.fd(), 0, false),
		test_istream_create(b, test_settings(333, true)), NULL };
	// The limit of 5000 lies inside the second input, after the 3000 bytes of the first, so the
	// move to the file happens with one input already finished.
	struct istream *stream = i_stream_create_seekable(in, 5000, prefix.c_str());
	i_stream_unref(&in[0]);
	i_stream_unref(&in[1]);

	EXPECT_FALSE(stream->blocking);
	EXPECT_TRUE(read_all(stream).data == a + b);
	// Takes the last 10 bytes of the first input and the first 10 of the second, to show that no
	// gap or overlap is left where they meet.
	EXPECT_TRUE(read_at(stream, 2990, 20) == (a + b).substr(2990, 20));
	i_stream_unref(&stream);
}

TEST_F(SeekableTest, BufferedBytesOfTheFirstInputAreTakenOver)
{
	struct istream *input = test_istream_create("0123456789", test_settings(0));
	ASSERT_EQ(i_stream_read(input), 10);
	// The four consumed bytes are gone for the new stream, which counts its offset 0 from "4".
	i_stream_skip(input, 4);
	struct istream *in[] = { input, NULL };
	struct istream *stream = i_stream_create_seekable(in, MEMORY_LIMIT, prefix.c_str());

	size_t size;
	// The input's buffer has to be empty after the takeover, or its bytes would be delivered
	// twice.
	EXPECT_EQ(i_stream_get_data(input, &size), nullptr);
	EXPECT_EQ(read_all(stream).data, "456789");
	i_stream_unref(&stream);
	i_stream_unref(&input);
}

TEST_F(SeekableTest, ClosingClosesTheInputs)
{
	struct istream *input = test_istream_create("abc", test_settings(0));
	struct istream *in[] = { input, NULL };
	struct istream *stream = i_stream_create_seekable(in, 0, prefix.c_str());

	ASSERT_EQ(i_stream_read(stream), 3);
	i_stream_close(stream);
	// The test still has its own reference, so the input object can be examined after the stream
	// closed it.
	EXPECT_TRUE(input->closed);
	EXPECT_TRUE(temp_fds().empty());
	i_stream_unref(&stream);
	i_stream_unref(&input);
}

TEST_F(SeekableTest, StatOfANonBlockingStreamIsFatal)
{
	// The pausing input makes the stream non-blocking. Finding the size means reading to the end,
	// which could stop at a read that gives nothing.
	struct istream *stream = seekable_over(test_istream_create("abc", test_settings(1, true)),
					       MEMORY_LIMIT);

	EXPECT_EXIT(i_stream_stat(stream, true), ::testing::ExitedWithCode(FATAL_DEFAULT),
		    "Fatal: i_stream_stat\\(\\) used for non-blocking seekable stream");
	i_stream_unref(&stream);
}

TEST_F(SeekableTest, TemporaryFileThatCannotBeCreatedEndsTheStream)
{
	// Replaces the prefix with one in a directory that does not exist. Since the limit is a single
	// chunk, the first read is served from memory and the second needs the file.
	prefix = "/tmp/istream-seekable-no-such-dir/x";
	struct istream *stream = seekable_over(test_istream_create("abcdef", test_settings(2)), 2);
	log_capture log;

	EXPECT_EQ(i_stream_read(stream), 2);
	i_stream_skip(stream, 2);
	EXPECT_EQ(i_stream_read(stream), -1);
	EXPECT_EQ(stream->stream_errno, ENOENT);
	EXPECT_TRUE(stream->closed);
	ASSERT_EQ(log.errors.size(), 1U);
	EXPECT_TRUE(std::regex_match(log.errors[0], std::regex(
		"creat\\(/tmp/istream-seekable-no-such-dir/x\\.[0-9]+\\.[0-9]+\\.[0-9a-f]{16}\\) "
		"failed: No such file or directory"))) << log.errors[0];
	// Repeated reads must keep giving the first error, and the closed stream must not turn it into
	// a normal end.
	EXPECT_EQ(i_stream_read(stream), -1);
	EXPECT_EQ(stream->stream_errno, ENOENT);
	i_stream_unref(&stream);
}

// As an unprivileged user the directory cannot even be looked into.
TEST_F(SeekableTest, TemporaryFileInAForbiddenDirectoryIsLoggedWithStat)
{
	char dir_tmpl[] = "/tmp/istream-seekable-root.XXXXXX";
	ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
	ASSERT_EQ(chmod(dir_tmpl, 0700), 0);
	std::string dir_prefix = std::string(dir_tmpl) + "/x";

	// Changing the user cannot be undone, so it is done in a child process, which reports back
	// through its exit status.
	pid_t pid = fork();
	if (pid == 0) {
		// The group has to go first, as the process may no longer change it once it has given up
		// its user. If either call fails, status 2 fails the test, so the test needs to start with
		// the right to change users.
		if (setgid(65534) < 0 || setuid(65534) < 0)
			_exit(2);
		log_capture log;
		struct istream *in[] = { test_istream_create("abc", test_settings(0)), NULL };
		struct istream *stream = i_stream_create_seekable(in, 0, dir_prefix.c_str());
		i_stream_unref(&in[0]);
		// The logged call is stat and not creat, because a directory that may not be searched
		// already stops the check for an existing name.
		bool ok = i_stream_read(stream) == -1 && stream->stream_errno == EACCES &&
			log.errors.size() == 1 && log.errors[0].rfind("stat(" + dir_prefix + ".", 0) == 0 &&
			log.errors[0].find(") failed: Permission denied") != std::string::npos;
		i_stream_unref(&stream);
		// Leaves without running the exit handlers inherited from the test program, which belong
		// to the parent.
		_exit(ok ? 0 : 1);
	}
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	// Comes after the child has ended and before the checks, so the directory is removed even when
	// they fail.
	rmdir(dir_tmpl);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
}

struct write_failure_case {
	const char *name;
	// source chunk size: the memory buffer at the switch exceeds the
	// file size limit when it is large
	size_t chunk_size;
	// A pattern in which PREFIX is replaced by the fixture's prefix when the test runs.
	const char *message;
};

// The file may grow to 2000 bytes and memory is limited to 1000. A first chunk of 3000 is too
// large to copy into the file. Chunks of 500 switch at 1000, which fits, and fail later when input
// is appended beyond 2000. The second message has three literal dots in place of the rest of the
// name.
const write_failure_case write_failures[] = {
	{ "copying_memory", 3000, "write_full\\(PREFIX\\.[0-9]+\\.[0-9]+\\.[0-9a-f]{16}\\) failed: File too large" },
	{ "appending_input", 500, "write_full\\(PREFIX\\.\\.\\.\\) failed: File too large" },
};

class SeekableWriteFailure : public SeekableTest,
			     public ::testing::WithParamInterface<size_t> {};

TEST_P(SeekableWriteFailure, EndsTheStreamWithTheErrno)
{
	const write_failure_case &c = write_failures[GetParam()];
	struct rlimit old_limit, limit;
	ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
	// Only the soft limit is lowered, so the old value can be put back without privileges.
	limit = old_limit;
	limit.rlim_cur = 2000;
	// By default this signal ends the process when a write goes over the limit. Ignored, it leaves
	// the write to fail with EFBIG, which is what the stream has to handle.
	sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
	ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

	struct istream *stream = seekable_over(
		test_istream_create(make_bytes(6000), test_settings(c.chunk_size)), 1000);
	log_capture log;
	read_result res = read_all(stream);
	// Restored before the first check on the result, since a failing ASSERT returns at once and
	// would leave the limit in force for later tests.
	setrlimit(RLIMIT_FSIZE, &old_limit);
	signal(SIGXFSZ, old_handler);

	EXPECT_EQ(res.stream_errno, EFBIG);
	EXPECT_TRUE(stream->closed);
	EXPECT_LT(res.data.size(), 6000U);
	ASSERT_EQ(log.errors.size(), 1U);
	// The inner replacement escapes the dots of the prefix, which is then put into the pattern as
	// literal text.
	std::string pattern = std::regex_replace(std::string(c.message), std::regex("PREFIX"),
		std::regex_replace(prefix, std::regex("[.]"), "\\."));
	EXPECT_TRUE(std::regex_match(log.errors[0], std::regex(pattern))) << log.errors[0];
	// The failed stream must give up its file on its own, before the last reference is dropped.
	EXPECT_TRUE(temp_fds().empty());
	i_stream_unref(&stream);
}

INSTANTIATE_TEST_SUITE_P(Cases, SeekableWriteFailure,
	::testing::Range((size_t)0, N_ELEMENTS(write_failures)),
	[](const ::testing::TestParamInfo<size_t> &info) {
		return std::string(write_failures[info.param].name); });

TEST(Seekable, EmptyArrayIsAsserted)
{
	struct istream *in[] = { NULL };

	// As with the concatenation, an array with nothing but its terminator is a caller's mistake
	// and stops the process, instead of giving an empty stream.
	EXPECT_DEATH(i_stream_create_seekable(in, 0, "/tmp/x"), "assertion failed: \\(count != 0\\)");
}

}
