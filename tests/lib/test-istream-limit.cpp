// Tests of limited windows over a stream: where the window ends, where the parent is left,
// a parent moved behind the window's back, stat, flags and passed-on results.
#include "lib.h"
#include "istream-private.h"
#include "istream-limit.h"

#include "istream-fixture.h"

namespace {

// Gives each test a fresh seekable parent over the 11 bytes "hello world". The tests release their
// window themselves, and the fixture drops its own reference to the parent.
class LimitTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		file = std::make_unique<temp_file>("hello world");
		parent = i_stream_create_fd(file->open_ro(), 0, true);
	}
	void TearDown() override
	{
		if (parent != NULL)
			i_stream_unref(&parent);
	}

	std::unique_ptr<temp_file> file;
	struct istream *parent = NULL;
};

TEST_F(LimitTest, WindowEndsInTheSameReadThatFillsIt)
{
	struct istream *limit = i_stream_create_limit(parent, 5);

	EXPECT_EQ(i_stream_read(limit), 5);
	// The window knows its size, so the end shows together with the last bytes. A reader must
	// therefore not take eof to mean that the buffer is empty.
	EXPECT_TRUE(limit->eof);
	EXPECT_EQ(unread_data(limit), "hello");
	EXPECT_EQ(i_stream_read(limit), -1);
	EXPECT_EQ(limit->stream_errno, 0);
	i_stream_skip(limit, 5);
	// This turns false only once the five buffered bytes are consumed, as eof alone is already set
	// after the first read.
	EXPECT_FALSE(i_stream_have_bytes_left(limit));

	// the parent goes on where the window's reader stopped
	i_stream_unref(&limit);
	EXPECT_EQ(parent->v_offset, 5U);
	EXPECT_EQ(read_all(parent).data, " world");
}

TEST_F(LimitTest, DestroyLeavesParentAtTheConsumedOffset)
{
	struct istream *limit = i_stream_create_limit(parent, 8);

	// The window has 8 bytes buffered, but the parent must end up at 3, where the consumer
	// stopped, so that the other 5 can be read again.
	ASSERT_EQ(i_stream_read(limit), 8);
	i_stream_skip(limit, 3);
	i_stream_unref(&limit);
	EXPECT_EQ(parent->v_offset, 3U);
}

TEST_F(LimitTest, UnlimitedWindowStartsAtTheParentsOffset)
{
	ASSERT_GT(i_stream_read(parent), 0);
	i_stream_skip(parent, 6);
	// The largest offset value stands for no limit, so the window runs to the end of the parent.
	struct istream *limit = i_stream_create_limit(parent, (uoff_t)-1);

	// Offsets in the window count from its own start, here 6 bytes into the parent. That distance
	// is kept apart in abs_start_offset.
	EXPECT_EQ(limit->v_offset, 0U);
	read_result res = read_all(limit);
	EXPECT_EQ(res.data, "world");
	EXPECT_EQ(limit->v_offset, 5U);
	EXPECT_EQ(limit->real_stream->abs_start_offset, 6U);

	// offset 0 of the window is offset 6 of the parent
	i_stream_seek(limit, 0);
	ASSERT_GT(i_stream_read(limit), 0);
	EXPECT_EQ(unread_data(limit), "world");
	i_stream_unref(&limit);
}

TEST_F(LimitTest, RepositionsAParentMovedBehindItsBack)
{
	// A 4-byte buffer forces more parent reads after the interference, so the window cannot get by
	// on bytes it already holds.
	i_stream_set_max_buffer_size(parent, 4);
	struct istream *limit = i_stream_create_limit(parent, (uoff_t)-1);

	ASSERT_EQ(i_stream_read(limit), 4);
	i_stream_skip(limit, 2);
	// someone else reads the parent on
	i_stream_skip(parent, 3);

	read_result res = read_all(limit);
	// The window had consumed "he", so it has to go on at parent offset 2 wherever the parent was
	// moved to.
	EXPECT_EQ(res.data, "llo world");
	i_stream_unref(&limit);
}

TEST_F(LimitTest, StatReportsTheWindowSize)
{
	struct istream *limit = i_stream_create_limit(parent, 4);
	const struct stat *st = i_stream_stat(limit, true);
	ASSERT_NE(st, nullptr);
	EXPECT_EQ(st->st_size, 4);
	EXPECT_TRUE(S_ISREG(st->st_mode));
	i_stream_unref(&limit);

	limit = i_stream_create_limit(parent, (uoff_t)-1);
	st = i_stream_stat(limit, true);
	ASSERT_NE(st, nullptr);
	EXPECT_EQ(st->st_size, 11);
	// An unlimited window has to ask the parent for the size, so the parent's failure and its
	// errno must come through.
	i_stream_close(parent);
	EXPECT_EQ(i_stream_stat(limit, true), nullptr);
	EXPECT_EQ(limit->stream_errno, ENOENT);
	i_stream_unref(&limit);
}

TEST_F(LimitTest, CopiesFlagsDescriptorAndBufferLimit)
{
	// The limit is set before the window is made, to be copied at creation. The later change to
	// 4321 travels from the window to the parent.
	i_stream_set_max_buffer_size(parent, 1234);
	struct istream *limit = i_stream_create_limit(parent, 4);

	EXPECT_TRUE(limit->blocking);
	EXPECT_TRUE(limit->seekable);
	EXPECT_EQ(i_stream_get_fd(limit), i_stream_get_fd(parent));
	EXPECT_EQ(limit->real_stream->max_buffer_size, 1234U);
	i_stream_set_max_buffer_size(limit, 4321);
	EXPECT_EQ(parent->real_stream->max_buffer_size, 4321U);
	i_stream_unref(&limit);
}

TEST_F(LimitTest, SeekPastTheWindowIsAsserted)
{
	struct istream *limit = i_stream_create_limit(parent, 4);

	// Offset 4, the end of the window, still meets the asserted condition; 5 is the first that
	// fails. The brackets are escaped because the expected text is a regular expression.
	EXPECT_DEATH(i_stream_seek(limit, 5), "assertion failed: \\(v_offset <= lstream->v_size\\)");
	i_stream_unref(&limit);
}

TEST(LimitNonBlocking, PassesOnZeroAndFullBuffer)
{
	test_istream_settings set = test_settings(3, true);
	// Two 3-byte chunks fill this limit. The input pauses before it reports the full buffer as
	// well, hence the 0 ahead of -2.
	set.max_buffer_size = 6;
	struct istream *input = test_istream_create("abcdefghij", set);
	struct istream *limit = i_stream_create_limit(input, 8);

	EXPECT_FALSE(limit->blocking);
	EXPECT_EQ(i_stream_read(limit), 0);
	EXPECT_EQ(i_stream_read(limit), 3);
	EXPECT_EQ(i_stream_read(limit), 0);
	EXPECT_EQ(i_stream_read(limit), 3);
	EXPECT_EQ(i_stream_read(limit), 0);
	EXPECT_EQ(i_stream_read(limit), -2);
	EXPECT_EQ(unread_data(limit), "abcdef");
	i_stream_skip(limit, 6);
	read_result res = read_all(limit);
	// The next chunk is "ghi", but the window of 8 has only 2 bytes left after the first 6.
	EXPECT_EQ(res.data, "gh");
	i_stream_unref(&limit);
	// a parent that cannot seek back is not moved back
	EXPECT_EQ(input->v_offset, 8U);
	i_stream_unref(&input);
}

}
