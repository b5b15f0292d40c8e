// Tests of output streams over descriptors: offsets, corking, the ring, flush callbacks,
// pipes that would block (with and without an I/O loop), failures, and copies from input
// streams by every method.
#include "lib.h"
#include "fd-set-nonblock.h"
#include "ioloop.h"
#include "istream.h"
#include "istream-limit.h"
#include "ostream.h"

#include "file-fixture.h"
#include "istream-fixture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace {

// Drives output streams over a temporary file, pipes, a socket pair and a full device, then
// compares the stream's own counters with the bytes that really arrived. SetUp gives each test an
// I/O loop and an empty file, and TearDown closes whatever descriptors the test still owns. A
// stream created with true as its last argument takes its descriptor over, so the test must then
// give up its own copy, through fd = -1 or forget_pipe_fd(). Tests that buffer data either run the
// loop, flush, uncork or destroy the stream before they compare contents.
class OstreamTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// A write to a pipe without a reader raises SIGPIPE, which by default ends the process.
		// Ignored, it lets the write fail with EPIPE, which the closed pipe tests look for.
		old_sigpipe = signal(SIGPIPE, SIG_IGN);
		ioloop = io_loop_create();
		path = dir / "out";
		fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
		ASSERT_GE(fd, 0);
	}
	void TearDown() override
	{
		// -1 means that a stream has already closed the file, or that it was never opened.
		if (fd != -1)
			close(fd);
		// Entries that forget_pipe_fd() has set to -1 only make close() fail with EBADF.
		for (int p : pipe_fds)
			close(p);
		// A loop must exist here, so a test that destroys it has to create another before it
		// returns.
		io_loop_destroy(&ioloop);
		signal(SIGPIPE, old_sigpipe);
	}

	// A pipe whose ends are closed with the test.
	void make_pipe(int fds[2], bool nonblock_write)
	{
		ASSERT_EQ(pipe(fds), 0);
		// Both ends are registered before anything else can fail, so TearDown closes them even if
		// the switch to non-blocking mode doesn't work.
		pipe_fds.push_back(fds[0]);
		pipe_fds.push_back(fds[1]);
		if (nonblock_write) {
			ASSERT_EQ(fd_set_nonblock(fds[1], true), 0);
		}
	}

	// Must be called when a test or an autoclosing stream closes a pipe end. The kernel may hand
	// the same number out again, and a second close in TearDown would then hit an unrelated
	// descriptor.
	void forget_pipe_fd(int pfd)
	{
		for (auto &p : pipe_fds) {
			if (p == pfd)
				p = -1;
		}
	}

	// Returns what can be read at this moment, which may be less than the writer will send in the
	// end, so callers that expect more call it repeatedly. The descriptor is made non-blocking and
	// stays so: with a writer still open, a blocking read of an emptied pipe would hang instead of
	// ending the loop.
	static std::string read_available(int rfd)
	{
		std::string data;
		char buf[65536];
		EXPECT_EQ(fd_set_nonblock(rfd, true), 0);
		ssize_t ret;
		while ((ret = read(rfd, buf, sizeof(buf))) > 0)
			data.append(buf, ret);
		return data;
	}

	// One loop iteration, bounded by a timer in case nothing is ready.
	void run_loop_once()
	{
		struct timeout *to = timeout_add(2000, stop_loop, ioloop);
		io_loop_set_running(ioloop);
		io_loop_handler_run(ioloop);
		// Removed whether or not it fired, so that it can't stop a later run of the same loop.
		timeout_remove(&to);
	}

	static void stop_loop(void *context)
	{
		io_loop_stop(static_cast<struct ioloop *>(context));
	}

	temp_dir dir;
	std::string path;
	int fd = -1;
	std::vector<int> pipe_fds;
	struct ioloop *ioloop = NULL;
	void (*old_sigpipe)(int) = SIG_DFL;
};

// The offset counts accepted bytes: 6 + 6 + 5 = 17. The empty element in the middle of the vector,
// the send of size 0 and the vector of no elements add nothing and are not errors.
TEST_F(OstreamTest, SendsReachTheFile)
{
	struct ostream *output = o_stream_create_fd(fd, 0, false);
	struct const_iovec iov[3] = { { "ab", 2 }, { "", 0 }, { "cde", 3 } };

	EXPECT_EQ(o_stream_send(output, "hello ", 6), 6);
	EXPECT_EQ(o_stream_send_str(output, "world "), 6);
	EXPECT_EQ(o_stream_sendv(output, iov, 3), 5);
	EXPECT_EQ(o_stream_send(output, "x", 0), 0);
	EXPECT_EQ(o_stream_sendv(output, iov, 0), 0);
	EXPECT_EQ(o_stream_flush(output), 1);
	EXPECT_EQ(output->offset, 17U);
	EXPECT_FALSE(output->overflow);
	EXPECT_EQ(read_file(path), "hello world abcde");
	o_stream_unref(&output);
	EXPECT_EQ(output, nullptr);
	// not autoclosed
	EXPECT_GE(fcntl(fd, F_GETFD), 0);
}

// The stream takes its first offset from the descriptor, here 4, so "ab" replaces the characters 4
// and 5 and leaves the rest of the file alone.
TEST_F(OstreamTest, StartsAtTheDescriptorsPosition)
{
	ASSERT_EQ(write(fd, "0123456789", 10), 10);
	ASSERT_EQ(lseek(fd, 4, SEEK_SET), 4);

	struct ostream *output = o_stream_create_fd(fd, 0, false);
	EXPECT_EQ(output->offset, 4U);
	EXPECT_EQ(o_stream_send_str(output, "ab"), 2);
	EXPECT_EQ(output->offset, 6U);
	o_stream_destroy(&output);
	EXPECT_EQ(read_file(path), "0123ab6789");
}

// The first send covers positions 2 and 3, the second goes on at 4 and 5. Were the descriptor's
// position used instead, "AB" would land behind the 9.
TEST_F(OstreamTest, FileStreamWritesAtItsOwnOffset)
{
	ASSERT_EQ(write(fd, "0123456789", 10), 10);
	// the descriptor stands at 10, the stream starts elsewhere
	struct ostream *output = o_stream_create_fd_file(fd, 2, false);
	EXPECT_EQ(o_stream_send_str(output, "AB"), 2);
	EXPECT_EQ(o_stream_flush(output), 1);
	EXPECT_EQ(read_file(path), "01AB456789");

	struct const_iovec iov[2] = { { "C", 1 }, { "D", 1 } };
	EXPECT_EQ(o_stream_sendv(output, iov, 2), 2);
	EXPECT_EQ(o_stream_flush(output), 1);
	EXPECT_EQ(read_file(path), "01ABCD6789");
	o_stream_destroy(&output);

	// (uoff_t)-1: from where the descriptor stands
	output = o_stream_create_fd_file(fd, (uoff_t)-1, false);
	EXPECT_EQ(output->offset, (uoff_t)lseek(fd, 0, SEEK_CUR));
	o_stream_destroy(&output);
}

TEST_F(OstreamTest, ClosedStreamFailsEverything)
{
	struct ostream *output = o_stream_create_fd(fd, 0, true);
	// The stream owns the descriptor now. The number is kept for the check below, while fd becomes
	// -1 so that TearDown doesn't close it a second time.
	int stream_fd = fd;
	fd = -1;

	o_stream_close(output);
	EXPECT_TRUE(output->closed);
	// F_GETFD fails on a number that isn't open, which makes it a test for closed descriptors
	// without side effects.
	EXPECT_LT(fcntl(stream_fd, F_GETFD), 0) << "autoclosed descriptor open";
	EXPECT_EQ(o_stream_send(output, "x", 1), -1);
	EXPECT_EQ(o_stream_flush(output), -1);
	EXPECT_EQ(o_stream_seek(output, 0), -1);

	// The input itself is readable, so the failure of the copy can only come from the closed
	// output.
	struct istream *input = i_stream_create_from_data("abc", 3);
	EXPECT_EQ(o_stream_send_istream(output, input), -1);
	i_stream_unref(&input);
	o_stream_unref(&output);
}

TEST_F(OstreamTest, CorkCollectsSendsOnAFile)
{
	struct ostream *output = o_stream_create_fd_file(fd, 0, false);
	std::string expected;

	o_stream_cork(output);
	for (int i = 0; i < 10; i++) {
		std::string chunk(100, (char)('0' + i));
		EXPECT_EQ(o_stream_send(output, chunk.data(), chunk.size()), 100);
		expected += chunk;
	}
	// 10 sends of 100 bytes are all held in the ring: each returned 100 as accepted although the
	// file is still empty.
	EXPECT_EQ(o_stream_get_buffer_used_size(output), 1000U);
	EXPECT_EQ(read_file(path), "");

	o_stream_uncork(output);
	EXPECT_EQ(o_stream_get_buffer_used_size(output), 0U);
	EXPECT_EQ(read_file(path), expected);

	// a corked send of a block or more goes out at once
	o_stream_cork(output);
	// (above the largest block size a descriptor can ask for)
	std::string big = pattern_bytes(131072);
	// The ring is empty at this point, so nothing has to be written ahead of the large block and
	// nothing of it may stay behind.
	EXPECT_EQ(o_stream_send(output, big.data(), big.size()), 131072);
	EXPECT_EQ(o_stream_get_buffer_used_size(output), 0U);
	EXPECT_EQ(read_file(path), expected + big);
	o_stream_destroy(&output);
}

// The second send must not overtake the 3000 bytes that wait in the ring, whichever way it is
// written. The offset ends at 3000 + 5000 = 8000, and the file has to show the two blocks in the
// order of the sends.
TEST_F(OstreamTest, CorkedBytesPrecedeALargerSend)
{
	struct ostream *output = o_stream_create_fd_file(fd, 0, false);
	std::string small = pattern_bytes(3000, 1);
	std::string large = pattern_bytes(5000, 2);

	o_stream_cork(output);
	EXPECT_EQ(o_stream_send(output, small.data(), small.size()), 3000);
	EXPECT_EQ(o_stream_send(output, large.data(), large.size()), 5000);
	o_stream_uncork(output);
	EXPECT_EQ(output->offset, 8000U);
	o_stream_destroy(&output);
	EXPECT_EQ(read_file(path), small + large);
}

// No uncork or flush comes before the destroy, so the destroy alone has to write out the corked
// bytes.
TEST_F(OstreamTest, DestroyFlushesTheRing)
{
	struct ostream *output = o_stream_create_fd_file(fd, 0, false);
	o_stream_cork(output);
	EXPECT_EQ(o_stream_send_str(output, "pending"), 7);
	o_stream_destroy(&output);
	EXPECT_EQ(read_file(path), "pending");
}

// Ten bytes are sent at 0, then the position goes back to 2. "XY" covers 2 and 3, which leaves the
// offset at 4 and the file at its length of 10.
TEST_F(OstreamTest, SeekMovesTheNextWrite)
{
	struct ostream *output = o_stream_create_fd_file(fd, 0, false);
	o_stream_cork(output);
	EXPECT_EQ(o_stream_send_str(output, "aaaaaaaaaa"), 10);
	// the buffered bytes go out before the position moves
	EXPECT_EQ(o_stream_seek(output, 2), 1);
	EXPECT_EQ(read_file(path), "aaaaaaaaaa");
	EXPECT_EQ(output->offset, 2U);
	EXPECT_EQ(o_stream_send_str(output, "XY"), 2);
	o_stream_uncork(output);
	EXPECT_EQ(output->offset, 4U);
	EXPECT_EQ(read_file(path), "aaXYaaaaaa");
	o_stream_destroy(&output);
}

TEST_F(OstreamTest, SeekFailsWhereItCannotWork)
{
	int fds[2];
	make_pipe(fds, false);
	struct ostream *pipe_out = o_stream_create_fd(fds[1], 0, false);
	struct ostream *file_out = o_stream_create_fd_file(fd, 0, false);

	// A pipe has no position to move, not even to 0. 1 << 63 is one more than the largest signed
	// 64-bit file offset, so the file can't be positioned there.
	struct {
		struct ostream *output;
		uoff_t offset;
	} cases[] = {
		{ pipe_out, 0 },
		{ file_out, 1ULL << 63 },
	};
	for (const auto &c : cases) {
		EXPECT_EQ(o_stream_seek(c.output, c.offset), -1);
		EXPECT_EQ(c.output->stream_errno, EINVAL);
		EXPECT_EQ(c.output->last_failed_errno, EINVAL);
		// not a write failure: the stream stays usable
		EXPECT_FALSE(c.output->closed);
		// A successful send clears stream_errno, while last_failed_errno keeps the EINVAL. Code
		// that looks at the stream only after several calls can still learn of the failure from
		// the latter.
		EXPECT_EQ(o_stream_send_str(c.output, "ok"), 2);
		EXPECT_EQ(c.output->stream_errno, 0);
		EXPECT_EQ(c.output->last_failed_errno, EINVAL);
	}
	o_stream_destroy(&pipe_out);
	o_stream_destroy(&file_out);
}

// A Linux pipe normally holds 65536 bytes, so of the first 100000 about 34464 stay in the ring.
// The second send then finds room for about 131072 - 34464 = 96608 bytes and returns that smaller
// count. The checks use ranges because the pipe's capacity is up to the system.
TEST_F(OstreamTest, PipeThatWouldBlockBuffersTheRest)
{
	int fds[2];
	make_pipe(fds, true);
	struct ostream *output = o_stream_create_fd(fds[1], 131072, false);
	std::string first = pattern_bytes(100000, 1);
	std::string second = pattern_bytes(200000, 2);

	EXPECT_EQ(o_stream_send(output, first.data(), first.size()), 100000);
	EXPECT_FALSE(output->overflow);
	size_t buffered = o_stream_get_buffer_used_size(output);
	EXPECT_GT(buffered, 0U);

	// the ring may grow up to its maximum, and no further
	ssize_t accepted = o_stream_send(output, second.data(), second.size());
	EXPECT_GT(accepted, 0);
	EXPECT_LT(accepted, 200000);
	EXPECT_TRUE(output->overflow);
	EXPECT_EQ(o_stream_get_buffer_used_size(output), 131072U);
	// Buffered bytes count as sent: the offset covers what the stream accepted, not what the pipe
	// has taken so far.
	EXPECT_EQ(output->offset, 100000U + accepted);

	// the write watch empties the ring as the reader makes room
	std::string received;
	// Reading comes first, because the write watch can't fire while the pipe is full. The limit of
	// 100 rounds turns a stalled stream into a failed check instead of an endless test.
	for (int i = 0; i < 100 && o_stream_get_buffer_used_size(output) > 0; i++) {
		received += read_available(fds[0]);
		run_loop_once();
	}
	EXPECT_EQ(o_stream_get_buffer_used_size(output), 0U);
	// The last loop iteration may have moved bytes into the pipe after the last read.
	received += read_available(fds[0]);
	// Compared inside EXPECT_TRUE so that a mismatch reports a size and doesn't print hundreds of
	// kilobytes.
	EXPECT_TRUE(received == first + second.substr(0, accepted))
		<< "received " << received.size() << " bytes";
	o_stream_destroy(&output);
}

// Without an I/O loop nothing could send what a full non-blocking pipe
// leaves: the send fails with a clear error, and what was written counts.
TEST_F(OstreamTest, FullPipeWithoutIoLoopFailsTheSend)
{
	int fds[2];
	make_pipe(fds, true);
	std::string data = pattern_bytes(300000, 3);

	// Destroyed before the stream is created, so the stream never has a loop in which to place a
	// write watch.
	io_loop_destroy(&ioloop);
	{
		struct ostream *output = o_stream_create_fd(fds[1], 131072, false);
		log_capture log;

		// The result is -1 although the pipe took part of the data. The caller learns how much
		// from the offset, which must equal what the reader finds.
		EXPECT_EQ(o_stream_send(output, data.data(), data.size()), -1);
		EXPECT_EQ(output->stream_errno, EAGAIN);
		ASSERT_EQ(log.errors.size(), 1U);
		EXPECT_NE(log.errors[0].find("no I/O loop"), std::string::npos) << log.errors[0];
		std::string received = read_available(fds[0]);
		EXPECT_GT(received.size(), 0U);
		EXPECT_EQ(output->offset, received.size());
		EXPECT_TRUE(received == data.substr(0, received.size()));

		// corked bytes wait in the ring; uncorking without a loop keeps
		// the rest for the next flush
		o_stream_cork(output);
		// The 100000 bytes fit into the ring's maximum of 131072, so the send succeeds in full
		// without a loop. The failed send before it has not closed the stream.
		EXPECT_EQ(o_stream_send(output, data.data(), 100000), 100000);
		o_stream_uncork(output);
		received.clear();
		// Reading and flushing in turn does by hand what the write watch does when there is a
		// loop. A flush that can't finish is expected here, so its result is not checked.
		for (int i = 0; i < 100 && o_stream_get_buffer_used_size(output) > 0; i++) {
			received += read_available(fds[0]);
			(void)o_stream_flush(output);
		}
		received += read_available(fds[0]);
		EXPECT_TRUE(received == data.substr(0, 100000))
			<< "received " << received.size() << " bytes";
		o_stream_destroy(&output);
	}
	// TearDown destroys a loop, so it needs one again.
	ioloop = io_loop_create();
}

// Counts its calls through the context. Returning 1 tells the stream that there is nothing left to
// flush, which ends the write watch.
int count_flush_calls(void *context)
{
	(*static_cast<int *>(context))++;
	return 1;
}

TEST_F(OstreamTest, FlushCallbackRunsOnceWhenWritable)
{
	int fds[2];
	make_pipe(fds, true);
	struct ostream *output = o_stream_create_fd(fds[1], 0, false);
	int calls = 0;

	o_stream_set_flush_callback(output, count_flush_calls, &calls);
	// Nothing is buffered in this stream. Marking a flush as pending is what makes it wait for the
	// pipe to become writable and call back.
	o_stream_set_flush_pending(output, true);
	run_loop_once();
	EXPECT_EQ(calls, 1);
	// the watch went away with the callback's 1: nothing more runs
	struct timeout *to = timeout_add(50, stop_loop, ioloop);
	// The empty pipe remains writable, so a leftover watch would fire at once and raise the count.
	// The timer is what ends this run.
	io_loop_run(ioloop);
	timeout_remove(&to);
	EXPECT_EQ(calls, 1);

	o_stream_unset_flush_callback(output);
	o_stream_destroy(&output);
}

// Gets the address of the test's own pointer, so the unref also sets that pointer to NULL. The
// stream code that called back must not rely on the test's reference once this returns.
int drop_reference(void *context)
{
	o_stream_unref(static_cast<struct ostream **>(context));
	return 1;
}

TEST_F(OstreamTest, FlushCallbackMayDropTheLastReference)
{
	int fds[2];
	make_pipe(fds, true);
	struct ostream *output = o_stream_create_fd(fds[1], 0, false);

	o_stream_set_flush_callback(output, drop_reference, &output);
	o_stream_set_flush_pending(output, true);
	run_loop_once();
	// The NULL pointer proves that the callback ran, and it also means there is no stream left to
	// destroy.
	EXPECT_EQ(output, nullptr);
}

// Linux takes at most 1024 elements in one writev(), so 3000 can't go out in a single call. The
// result must still be the total: 10 * 2 + 90 * 3 + 900 * 4 + 2000 * 5 = 13890 bytes.
TEST_F(OstreamTest, ManyElementsInOneSend)
{
	std::vector<std::string> parts;
	std::vector<struct const_iovec> iov;
	std::string expected;
	for (unsigned int i = 0; i < 3000; i++)
		parts.push_back(std::to_string(i) + ",");
	// The vector of strings has to be complete before pointers into it are taken. Short strings
	// keep their characters inside the string object, so growing the vector would move them and
	// leave the pointers dangling.
	for (const auto &p : parts) {
		iov.push_back({ p.data(), p.size() });
		expected += p;
	}
	struct ostream *output = o_stream_create_fd_file(fd, 0, false);
	EXPECT_EQ(o_stream_sendv(output, iov.data(), iov.size()),
		  (ssize_t)expected.size());
	o_stream_destroy(&output);
	EXPECT_TRUE(read_file(path) == expected);
}

TEST_F(OstreamTest, WriteToClosedPipeFailsAndCloses)
{
	int fds[2];
	make_pipe(fds, false);
	struct ostream *output = o_stream_create_fd(fds[1], 0, true);
	// The stream closes the write end and the test closes the read end, so TearDown must leave
	// both numbers alone.
	forget_pipe_fd(fds[1]);
	close(fds[0]);
	forget_pipe_fd(fds[0]);

	EXPECT_EQ(o_stream_send_str(output, "lost"), -1);
	EXPECT_EQ(output->stream_errno, EPIPE);
	EXPECT_EQ(output->last_failed_errno, EPIPE);
	EXPECT_TRUE(output->closed);
	// The failed write alone closed the descriptor, without a call to o_stream_close().
	EXPECT_LT(fcntl(fds[1], F_GETFD), 0) << "descriptor still open";
	// later calls fail at once and keep the error
	EXPECT_EQ(o_stream_flush(output), -1);
	EXPECT_EQ(output->stream_errno, EPIPE);
	o_stream_unref(&output);
}

TEST_F(OstreamTest, FullDiskIsReported)
{
	// Writes to this Linux device fail with ENOSPC, which gives a full disk without filling one.
	// The stream owns the descriptor, so it is not added to the list for TearDown.
	int full_fd = open("/dev/full", O_WRONLY);
	ASSERT_GE(full_fd, 0);
	struct ostream *output = o_stream_create_fd(full_fd, 0, true);

	EXPECT_EQ(o_stream_send_str(output, "data"), -1);
	EXPECT_EQ(output->stream_errno, ENOSPC);
	EXPECT_TRUE(output->closed);
	o_stream_unref(&output);
}

// Adds a helper for copies whose source and target are the same file, and groups the tests that
// send an input stream to a file, a pipe or a socket.
class OstreamCopyTest : public OstreamTest {
protected:
	// Copies the input's range [from, from + size) of the file to offset
	// to through streams on the one descriptor; the file's content after.
	std::string copy_within(const std::string &content, uoff_t from,
				uoff_t size, uoff_t to, size_t in_max_buffer,
				off_t *copied_r)
	{
		// pwrite() leaves the descriptor's position alone, so only the offsets given to the two
		// streams decide where the copy reads and writes.
		EXPECT_EQ(pwrite(fd, content.data(), content.size(), 0),
			  (ssize_t)content.size());
		struct istream *file_input =
			i_stream_create_fd(fd, in_max_buffer, false);
		i_stream_seek(file_input, from);
		struct istream *input = i_stream_create_limit(file_input, size);
		struct ostream *output = o_stream_create_fd_file(fd, to, false);

		*copied_r = o_stream_send_istream(output, input);
		EXPECT_EQ(output->offset, to + size);
		// The limited stream counts from its own start, so after a full copy it stands at size,
		// not at from + size.
		EXPECT_EQ(input->v_offset, size);
		// The output goes first, so that bytes it may still hold are in the file before the file
		// is read back.
		o_stream_destroy(&output);
		i_stream_unref(&input);
		i_stream_unref(&file_input);
		return read_file(path);
	}
};

// The target may cover source bytes that have not been read yet. Copying 10 bytes from 0 to 5 must
// give "01234", "0123456789" and then "fghij" onwards; a plain front to back copy in small pieces
// would read back its own output.
TEST_F(OstreamCopyTest, OverlappingRangesWithinOneFile)
{
	const std::string digits = "0123456789abcdefghijklmnopqrst";
	const std::string big = pattern_bytes(100000);
	struct {
		const char *name;
		const std::string &content;
		uoff_t from, size, to;
		size_t in_max_buffer;
	} cases[] = {
		{ "10 bytes 5 further on", digits, 0, 10, 5, 0 },
		{ "from inside the file", digits, 3, 10, 8, 0 },
		{ "towards the start", digits, 10, 15, 2, 0 },
		{ "onto itself", digits, 4, 10, 4, 0 },
		{ "many blocks", big, 0, 90000, 5000, 0 },
		{ "input smaller than a block", big, 100, 60000, 7000, 1000 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string expected = c.content;
		// The replacement is cut from the untouched content, so the expected result is that of
		// memmove(). The ranges stay inside the content, so the file keeps its length.
		expected.replace(c.to, c.size, c.content.substr(c.from, c.size));
		off_t copied;
		std::string result = copy_within(c.content, c.from, c.size, c.to,
						 c.in_max_buffer, &copied);
		EXPECT_EQ(copied, (off_t)c.size);
		EXPECT_TRUE(result == expected) << result.substr(0, 60);
	}
}

TEST_F(OstreamCopyTest, CopyWithinFileWritesBufferedBytesFirst)
{
	ASSERT_EQ(write(fd, "0123456789", 10), 10);
	struct istream *input = i_stream_create_fd(fd, 0, false);
	struct ostream *output = o_stream_create_fd_file(fd, 10, false);

	o_stream_cork(output);
	EXPECT_EQ(o_stream_send_str(output, "ab"), 2);
	// The result is 10 although writing "ab" first makes the file 12 bytes long: the copy must end
	// where the source ended before, and not take in the output's own bytes.
	EXPECT_EQ(o_stream_send_istream(output, input), 10);
	o_stream_destroy(&output);
	i_stream_unref(&input);
	EXPECT_EQ(read_file(path), "0123456789ab0123456789");
}

TEST_F(OstreamCopyTest, FileIntoPipe)
{
	std::string content = pattern_bytes(30000);
	ASSERT_EQ(write(fd, content.data(), content.size()), 30000);
	int fds[2];
	make_pipe(fds, false);
	struct istream *input = i_stream_create_fd(fd, 0, false);
	struct ostream *output = o_stream_create_fd(fds[1], 0, false);

	// corked bytes go before the copied ones
	o_stream_cork(output);
	EXPECT_EQ(o_stream_send_str(output, "head:"), 5);
	i_stream_seek(input, 100);
	// 30000 - 100 bytes are copied, and with "head:" the offset becomes 29905. That fits into a
	// default Linux pipe of 65536 bytes, so the blocking write end doesn't wait for a reader that
	// only comes later.
	EXPECT_EQ(o_stream_send_istream(output, input), 29900);
	EXPECT_EQ(input->v_offset, 30000U);
	EXPECT_EQ(output->offset, 29905U);
	o_stream_uncork(output);
	EXPECT_TRUE(read_available(fds[0]) == "head:" + content.substr(100));
	o_stream_destroy(&output);
	i_stream_unref(&input);
}

TEST_F(OstreamCopyTest, IntoSocketPair)
{
	std::string content = pattern_bytes(30000);
	ASSERT_EQ(write(fd, content.data(), content.size()), 30000);
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	pipe_fds.push_back(sv[0]);
	pipe_fds.push_back(sv[1]);
	// The same thread writes first and reads afterwards, and the socket is blocking, so all 29006
	// bytes need room in the send buffer. The kernel may grant less than asked for, so the call's
	// result is not checked.
	int sndbuf = 256 * 1024;
	(void)setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));

	struct istream *file_input = i_stream_create_fd(fd, 0, false);
	// This input lies in memory and has no file behind it, so it takes another way out than the
	// file input, over the same output stream.
	struct istream *mem_input = i_stream_create_from_data("memory", 6);
	struct ostream *output = o_stream_create_fd(sv[0], 0, false);

	i_stream_seek(file_input, 1000);
	EXPECT_EQ(o_stream_send_istream(output, file_input), 29000);
	EXPECT_EQ(file_input->v_offset, 30000U);
	EXPECT_EQ(o_stream_send_istream(output, mem_input), 6);
	EXPECT_EQ(o_stream_flush(output), 1);
	EXPECT_EQ(output->offset, 29006U);

	std::string received;
	// A stream socket may deliver the data in several parts. The bound keeps missing bytes from
	// hanging the test.
	for (int i = 0; i < 1000 && received.size() < 29006; i++)
		received += read_available(sv[1]);
	EXPECT_TRUE(received == content.substr(1000) + "memory")
		<< "received " << received.size() << " bytes";
	o_stream_destroy(&output);
	i_stream_unref(&file_input);
	i_stream_unref(&mem_input);
}

TEST_F(OstreamCopyTest, SendfileOutOfReachFallsBackToReading)
{
	// sendfile can't start this far into a file
	const uoff_t start = 1ULL << 31;
	// Writing at 2147483648 leaves a hole before the 9 bytes, so the file hardly takes up any disk
	// space.
	ASSERT_EQ(pwrite(fd, "far bytes", 9, start), 9);
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	pipe_fds.push_back(sv[0]);
	pipe_fds.push_back(sv[1]);
	struct istream *input = i_stream_create_fd(fd, 0, false);
	struct ostream *output = o_stream_create_fd(sv[0], 0, false);

	i_stream_seek(input, start);
	EXPECT_EQ(o_stream_send_istream(output, input), 9);
	// The attempt that didn't work must leave no error behind, since the copy as a whole
	// succeeded.
	EXPECT_EQ(output->stream_errno, 0);
	EXPECT_FALSE(output->closed);
	EXPECT_EQ(read_available(sv[1]), "far bytes");
	o_stream_destroy(&output);
	i_stream_unref(&input);
}

TEST_F(OstreamCopyTest, CopyToClosedPipeFails)
{
	ASSERT_EQ(write(fd, "some bytes", 10), 10);
	int fds[2];
	make_pipe(fds, false);
	close(fds[0]);
	forget_pipe_fd(fds[0]);
	struct istream *input = i_stream_create_fd(fd, 0, false);
	struct ostream *output = o_stream_create_fd(fds[1], 0, false);

	// Cleared so that the EPIPE checked below must have been set by the copy.
	errno = 0;
	EXPECT_EQ(o_stream_send_istream(output, input), -1);
	EXPECT_EQ(errno, EPIPE);
	EXPECT_EQ(output->stream_errno, EPIPE);
	EXPECT_TRUE(output->closed);
	o_stream_unref(&output);
	i_stream_unref(&input);
}

} // namespace
