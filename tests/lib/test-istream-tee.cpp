// Tests of tee streams: every child reads everything, the input keeps bytes until all
// children consumed them, closed and destroyed children, stat, sync and seeking.
#include "lib.h"
#include "istream-private.h"
#include "istream-tee.h"

#include "istream-fixture.h"

namespace {

// Reads the child once more and consumes up to n of its bytes; appends
// them to out. The read result.
ssize_t read_some(struct istream *child, size_t n, std::string &out)
{
	// The skip below happens even when this read returns 0 or -1, so bytes left from an earlier
	// turn are still handed out. A caller must therefore check unread_data() as well as the result
	// before it treats the child as finished.
	ssize_t ret = i_stream_read(child);
	std::string data = unread_data(child);
	// The clamp keeps the skip inside the buffered bytes. On a tee child a skip beyond them turns
	// into a seek, which is fatal (see tee_misuses).
	n = I_MIN(n, data.size());
	out.append(data, 0, n);
	i_stream_skip(child, n);
	return ret;
}

TEST(Tee, SeveralReadersEachGetEverything)
{
	std::string content = make_bytes(100000);
	for (size_t chunk : { (size_t)1, (size_t)1000, (size_t)0 }) {
		for (bool pause : { false, true }) {
			test_istream_settings set = test_settings(chunk, pause);
			// The limit is far below the 100000 bytes of content, so the input has to drop
			// consumed bytes and refill many times.
			set.max_buffer_size = 8192;
			struct istream *input = test_istream_create(content, set);
			struct tee_istream *tee = tee_i_stream_create(input);
			struct istream *child[3];
			std::string out[3];
			bool done[3] = { false, false, false };
			for (unsigned int i = 0; i < 3; i++)
				child[i] = tee_i_stream_create_child(tee);

			// uneven readers: each takes a different share per turn
			unsigned int turns = 0;
			// The cap on turns makes a stalled child fail the comparison below instead of hanging
			// the test.
			while (!(done[0] && done[1] && done[2]) && turns++ < 10000000) {
				for (unsigned int i = 0; i < 3; i++) {
					if (done[i])
						continue;
					// The children take up to 107, 207 and 307 bytes per turn. A child is done
					// when its read gives -1 and nothing is left unread, because -1 can come while
					// earlier bytes are still waiting.
					if (read_some(child[i], 100 * (i + 1) + 7, out[i]) == -1 &&
					    unread_data(child[i]).empty()) {
						EXPECT_EQ(child[i]->stream_errno, 0);
						done[i] = true;
					}
				}
			}
			for (unsigned int i = 0; i < 3; i++) {
				EXPECT_TRUE(out[i] == content) << "child " << i << " chunk " << chunk
							       << " pause " << pause;
				i_stream_unref(&child[i]);
			}
			// This is checked after the children are gone, when none of them can hold the input
			// back any more.
			EXPECT_EQ(input->v_offset, content.size());
			i_stream_unref(&input);
		}
	}
}

TEST(Tee, InputKeepsBytesUntilEveryChildConsumedThem)
{
	std::string content = make_bytes(10000);
	pipe_feeder feeder(content);
	// The last argument is false because the feeder keeps ownership of the descriptor.
	struct istream *input = i_stream_create_fd(feeder.fd(), 4096, false);
	struct tee_istream *tee = tee_i_stream_create(input);
	struct istream *a = tee_i_stream_create_child(tee);
	struct istream *b = tee_i_stream_create_child(tee);
	std::string out_a, out_b;
	ssize_t ret;

	EXPECT_FALSE(a->blocking);
	EXPECT_FALSE(a->seekable);
	EXPECT_EQ(a->real_stream->max_buffer_size, 4096U);
	EXPECT_EQ(i_stream_get_fd(a), feeder.fd());

	// A pipe may deliver the 4096 bytes in several pieces. The loop cannot get more than that,
	// since b holds the input at offset 0 and the buffer limit is 4096.
	while (out_a.size() < 4096) {
		ret = read_some(a, 4096, out_a);
		ASSERT_GT(ret, 0);
	}
	EXPECT_EQ(input->v_offset, 0U);
	// the input is full and b has not consumed anything
	EXPECT_EQ(i_stream_read(a), 0);
	EXPECT_EQ(i_stream_read(a), 0);

	// The result counts bytes that are new to this child. All 4096 were already buffered in the
	// input by a's reads, so b gets them in one go.
	ASSERT_EQ(read_some(b, 10, out_b), 4096);
	// Skipping in b does not move the input by itself; the bytes are released by the next read of
	// a child.
	EXPECT_EQ(input->v_offset, 0U);
	// now the first 10 bytes can go
	ASSERT_GT(i_stream_read(a), 0);
	// The input follows the slowest child: a is at 4096 and b at 10, so 10 bytes are dropped and
	// as much room is made.
	EXPECT_EQ(input->v_offset, 10U);
	EXPECT_EQ(out_a, content.substr(0, 4096));
	EXPECT_EQ(out_b, content.substr(0, 10));

	i_stream_unref(&a);
	i_stream_unref(&b);
	i_stream_unref(&input);
}

TEST(Tee, DestroyingTheChildrenLeavesTheInputAtTheFurthestOffset)
{
	std::string content = make_bytes(1000);
	struct istream *input = test_istream_create(content, test_settings(0));
	struct tee_istream *tee = tee_i_stream_create(input);
	struct istream *a = tee_i_stream_create_child(tee);
	struct istream *b = tee_i_stream_create_child(tee);
	std::string out_a, out_b;

	ASSERT_GT(read_some(a, 10, out_a), 0);
	ASSERT_GT(read_some(b, 30, out_b), 0);
	// With a at 10 and b at 30, removing a leaves b as the sole child, so the input moves up to
	// 30. Removing b then must not move it back or further.
	i_stream_unref(&a);
	EXPECT_EQ(input->v_offset, 30U);
	i_stream_unref(&b);
	EXPECT_EQ(input->v_offset, 30U);
	EXPECT_EQ(unread_data(input)[0], content[30]);
	i_stream_unref(&input);
}

TEST(Tee, ClosedChildNoLongerHoldsTheInputBack)
{
	std::string content = make_bytes(20000);
	test_istream_settings set = test_settings(0);
	set.max_buffer_size = 4096;
	struct istream *input = test_istream_create(content, set);
	struct tee_istream *tee = tee_i_stream_create(input);
	struct istream *a = tee_i_stream_create_child(tee);
	struct istream *b = tee_i_stream_create_child(tee);
	std::string out_a, out_b;

	// b consumes one byte of the full 4096 byte buffer. Left open, it would hold the input at
	// offset 1 and a could not get through the 20000 bytes.
	ASSERT_EQ(read_some(b, 1, out_b), 4096);
	i_stream_close(b);
	EXPECT_EQ(i_stream_read(b), -1);
	for (;;) {
		// Asking for 5000 bytes, more than the buffer limit, consumes whatever is buffered on each
		// turn. A result of 0 or -2 here would mean that the closed child still blocks the input.
		ssize_t ret = read_some(a, 5000, out_a);
		if (ret == -1)
			break;
		ASSERT_GT(ret, 0);
	}
	EXPECT_TRUE(out_a == content);
	i_stream_unref(&a);
	i_stream_unref(&b);
	EXPECT_EQ(input->v_offset, content.size());
	i_stream_unref(&input);
}

// A read that moves the input's buffer and then finds the end must not
// leave the other children looking at moved bytes.
TEST(Tee, ChildrenFollowTheInputBufferWhenAReadAddsNothing)
{
	// The content is exactly as long as the buffer limit: one read fills the buffer, and the next
	// one has room to make but no bytes to add.
	std::string content = make_bytes(4096);
	temp_file file(content);
	struct istream *input = i_stream_create_fd(file.open_ro(), 4096, true);
	struct tee_istream *tee = tee_i_stream_create(input);
	struct istream *a = tee_i_stream_create_child(tee);
	struct istream *b = tee_i_stream_create_child(tee);
	std::string out_a, out_b;

	ASSERT_EQ(read_some(a, 4096, out_a), 4096);
	ASSERT_EQ(read_some(b, 100, out_b), 4096);
	// a needs more: the input drops 100 bytes, compresses and hits the end
	EXPECT_EQ(i_stream_read(a), -1);
	EXPECT_TRUE(a->eof);
	// The 3996 bytes b has not consumed now start at another place in the buffer. b did no read of
	// its own, so its view must have been updated by a's read.
	EXPECT_EQ(unread_data(b), content.substr(100));
	i_stream_unref(&a);
	i_stream_unref(&b);
	i_stream_unref(&input);
}

TEST(Tee, StatAndBufferLimitGoToTheInput)
{
	temp_file file("abcdef");
	struct istream *input = i_stream_create_fd(file.open_ro(), 0, true);
	struct tee_istream *tee = tee_i_stream_create(input);
	struct istream *a = tee_i_stream_create_child(tee);

	const struct stat *st = i_stream_stat(a, true);
	ASSERT_NE(st, nullptr);
	EXPECT_EQ(st->st_size, 6);
	i_stream_set_max_buffer_size(a, 321);
	EXPECT_EQ(input->real_stream->max_buffer_size, 321U);
	i_stream_unref(&a);
	i_stream_unref(&input);
}

TEST(Tee, SyncWithConsumedBytesSyncsTheInput)
{
	temp_file file("abcdef");
	struct istream *input = i_stream_create_fd(file.open_ro(), 0, true);
	struct tee_istream *tee = tee_i_stream_create(input);
	struct istream *a = tee_i_stream_create_child(tee);
	std::string out;

	// All 6 bytes have to be consumed first, as a sync with data still buffered in the child is
	// fatal.
	ASSERT_EQ(read_some(a, 6, out), 6);
	i_stream_sync(a);
	size_t size;
	// The sync reached the input: its buffer is dropped and its offset is where the child was.
	EXPECT_EQ(i_stream_get_data(input, &size), nullptr);
	EXPECT_EQ(input->v_offset, 6U);
	i_stream_unref(&a);
	i_stream_unref(&input);
}

struct tee_misuse_case {
	const char *name;
	void (*misuse)(struct istream *child);
	// A regular expression matched against the process's error output, hence the escaped
	// parentheses.
	const char *message;
};

const tee_misuse_case tee_misuses[] = {
	{ "seek", [](struct istream *child) { i_stream_seek(child, 0); },
	  "Fatal: tee-istream: seeking unsupported currently" },
	{ "skip_past_the_buffer", [](struct istream *child) { i_stream_skip(child, 100); },
	  "Fatal: tee-istream: seeking unsupported currently" },
	{ "sync_with_data", [](struct istream *child) { i_stream_sync(child); },
	  "Fatal: tee-istream: i_stream_sync\\(\\) called with data still buffered" },
};

class TeeMisuse : public ::testing::TestWithParam<size_t> {};

TEST_P(TeeMisuse, IsFatal)
{
	const tee_misuse_case &c = tee_misuses[GetParam()];
	struct istream *input = test_istream_create("abcdef", test_settings(0));
	struct tee_istream *tee = tee_i_stream_create(input);
	struct istream *child = tee_i_stream_create_child(tee);

	// Reading 6 bytes and skipping 2 leaves 4 buffered. That makes the skip of 100 go past the
	// buffer and gives the sync case its unread data.
	ASSERT_EQ(i_stream_read(child), 6);
	i_stream_skip(child, 2);
	// The misuse runs in a forked process, so the child stream here is untouched and is released
	// as usual.
	EXPECT_EXIT(c.misuse(child), ::testing::ExitedWithCode(FATAL_DEFAULT), c.message);
	i_stream_unref(&child);
	i_stream_unref(&input);
}

INSTANTIATE_TEST_SUITE_P(Cases, TeeMisuse, ::testing::Range((size_t)0, N_ELEMENTS(tee_misuses)),
	[](const ::testing::TestParamInfo<size_t> &info) {
		return std::string(tee_misuses[info.param].name); });

}
