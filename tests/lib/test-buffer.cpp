// Tests of buffers: the kinds and their capacity, growth, truncation hiding old bytes,
// moves (insert, delete, copy) and the panics of misuse.
#include "lib.h"
#include "buffer.h"
#include "str.h"
#include "death-fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks buffers by their full contents, copied out by length because many expected results
// contain NUL bytes. The fixture gives a test one growing buffer that starts without memory, and
// the table tests reset it between cases. Separate tests cover caller memory, read-only data, a
// hard size limit and memory handed over on free. A rule that recurs is that bytes cut off earlier
// must read as zero once they are in use again. Panics are provoked in a child process, so the
// parent's buffer is unchanged by them.
std::string contents(const buffer_t *buf)
{
	return std::string((const char *)buf->data, buf->used);
}

class BufferTest : public testing::Test {
protected:
	void SetUp() override { buf = buffer_create_dynamic(system_pool, 0); }
	void TearDown() override { buffer_free(&buf); }

	buffer_t *buf;
};

TEST_F(BufferTest, DynamicStartsWithoutMemory)
{
	EXPECT_EQ(buffer_get_size(buf), 0u);
	EXPECT_EQ(buf->data, nullptr);
	buffer_append(buf, "0123456789", 10);
	EXPECT_EQ(buffer_get_size(buf), 16u);
	EXPECT_EQ(contents(buf), "0123456789");
	EXPECT_EQ(buffer_get_used_size(buf), 10u);
	EXPECT_EQ(buffer_get_pool(buf), system_pool);
}

TEST_F(BufferTest, GrowthIsGeometricAndKeepsContents)
{
	std::string expected;

	for (unsigned int i = 0; i < 1000; i++) {
		buffer_append_c(buf, (unsigned char)('a' + i % 26));
		expected += (char)('a' + i % 26);
	}
	EXPECT_EQ(contents(buf), expected);
	// The capacity ends at the next power of two above 1000, just as ten bytes led to 16 in the
	// test before.
	EXPECT_EQ(buffer_get_size(buf), 1024u);
}

TEST_F(BufferTest, TruncatedBytesDoNotShowAgain)
{
	std::string ones(100, '\x01');

	buffer_append(buf, ones.data(), ones.size());
	buffer_set_used_size(buf, 10);
	// Writing at 50 leaves a gap from 10 to 49, where the memory held ones. Those 40 bytes must
	// become zero.
	buffer_write(buf, 50, "x", 1);
	ASSERT_EQ(buf->used, 51u);
	EXPECT_EQ(contents(buf), std::string(10, '\x01') + std::string(40, '\0') + "x");

	buffer_reset(buf);
	(void)buffer_append_space_unsafe(buf, 20);
	EXPECT_EQ(contents(buf), std::string(20, '\0'));
}

// Writes over old bytes copy straight in; only the gaps they leave are zeroed.
TEST_F(BufferTest, WritesAfterTruncationZeroOnlyTheirGaps)
{
	std::string ones(100, '\x01');
	buffer_t *src = buffer_create_const_data(system_pool, "COPY", 4);

	buffer_append(buf, ones.data(), ones.size());
	buffer_set_used_size(buf, 10);
	// Puts ab at 20 after ten zeros, and cd follows directly. The copy to 30 then leaves six
	// zeros, and the insert at 40 six more behind COPY. The zero write at 44 makes three with the
	// gap from 42, and the space at 50 leaves five.
	buffer_write(buf, 20, "ab", 2);
	buffer_append(buf, "cd", 2);
	buffer_copy(buf, 30, src, 0, (size_t)-1);
	buffer_insert(buf, 40, "ef", 2);
	buffer_write_zero(buf, 44, 1);
	// Three bytes are asked for but two are set, so the third must already be zero; z1 below
	// stands for it.
	memset(buffer_get_space_unsafe(buf, 50, 3), 'g', 2);
	const std::string z1(1, '\0');
	EXPECT_EQ(contents(buf), std::string(10, '\x01') + std::string(10, '\0') + "abcd" +
		  std::string(6, '\0') + "COPY" + std::string(6, '\0') + "ef" +
		  std::string(3, '\0') + std::string(5, '\0') + "gg" + z1);
	buffer_free(&src);
}

// Space among the used bytes is those bytes; space after them extends the
// buffer, and past a fixed capacity panics.
TEST_F(BufferTest, SpaceWithinAndAfterTheUsedBytes)
{
	buffer_append(buf, "abcdef", 6);
	memcpy(buffer_get_space_unsafe(buf, 1, 2), "XY", 2);
	(void)buffer_get_space_unsafe(buf, 6, 0);
	EXPECT_EQ(contents(buf), "aXYdef");
	memcpy(buffer_append_space_unsafe(buf, 2), "gh", 2);
	// Starts on the last used byte, the h, and runs two past the end, so h is replaced and the
	// used size becomes 10.
	memcpy(buffer_get_space_unsafe(buf, 7, 3), "HIJ", 3);
	EXPECT_EQ(contents(buf), "aXYdefgHIJ");

	char mem[4];
	buffer_t *fixed = buffer_create_data(system_pool, mem, sizeof(mem));
	memcpy(buffer_append_space_unsafe(fixed, 4), "1234", 4);
	EXPECT_EQ(contents(fixed), "1234");
	EXPECT_DEATH(buffer_append_space_unsafe(fixed, 1), panic_re("Buffer full (5 > 4, pool system)"));
	buffer_free(&fixed);
}

TEST_F(BufferTest, WriteZeroAndAppendZero)
{
	buffer_append(buf, "abcdef", 6);
	buffer_write_zero(buf, 1, 2);
	buffer_append_zero(buf, 2);
	EXPECT_EQ(contents(buf), std::string("a\0\0def\0\0", 8));
}

TEST_F(BufferTest, Insert)
{
	static const struct {
		const char *initial;
		size_t pos;
		const char *data;
		std::string expected;
	} cases[] = {
		{ "abcdef", 0, "XY", "XYabcdef" },
		{ "abcdef", 3, "XY", "abcXYdef" },
		{ "abcdef", 6, "XY", "abcdefXY" },
		// beyond the end: a plain write, the gap is zero
		{ "abc", 5, "XY", std::string("abc\0\0XY", 7) },
	};

	for (const auto &c : cases) {
		buffer_reset(buf);
		buffer_append(buf, c.initial, strlen(c.initial));
		buffer_insert(buf, c.pos, c.data, strlen(c.data));
		EXPECT_EQ(contents(buf), c.expected) << c.initial << " at " << c.pos;

		buffer_reset(buf);
		buffer_append(buf, c.initial, strlen(c.initial));
		buffer_insert_zero(buf, c.pos, 2);
		std::string zeroed = c.expected;
		// Inserting zeros must give the same layout as inserting data, so the result is derived
		// from it: abcXYdef becomes abc, two NULs, def.
		zeroed.replace(c.expected.find("XY"), 2, std::string(2, '\0'));
		EXPECT_EQ(contents(buf), zeroed) << c.initial << " at " << c.pos;
	}
}

TEST_F(BufferTest, Delete)
{
	static const struct {
		size_t pos, size;
		const char *expected;
	} cases[] = {
		{ 0, 2, "cdef" },
		{ 2, 2, "abef" },
		{ 4, 2, "abcd" },
		// more than remains: truncated at pos
		{ 3, 100, "abc" },
		// at or beyond used: nothing
		{ 6, 1, "abcdef" },
		{ 10, 1, "abcdef" },
		{ 1, 0, "abcdef" },
	};

	for (const auto &c : cases) {
		buffer_reset(buf);
		buffer_append(buf, "abcdef", 6);
		buffer_delete(buf, c.pos, c.size);
		EXPECT_EQ(contents(buf), c.expected) << c.pos << "+" << c.size;
	}

	// a deleted tail does not come back when the buffer grows again
	buffer_reset(buf);
	buffer_append(buf, "abcdef", 6);
	buffer_delete(buf, 0, 2);
	buffer_set_used_size(buf, 4);
	// Positions 4 and 5 held e and f before the delete. They lie in the gap before z and must read
	// as zero.
	buffer_write(buf, 7, "z", 1);
	EXPECT_EQ(contents(buf), std::string("cdef\0\0\0z", 8));
}

TEST_F(BufferTest, Copy)
{
	buffer_t *src = buffer_create_dynamic(system_pool, 0);
	buffer_append(src, "0123456789", 10);

	buffer_copy(buf, 0, src, 2, 3);
	EXPECT_EQ(contents(buf), "234");
	// A size of (size_t)-1 means up to the end of src: from position 8 that is 89, written over
	// positions 1 and 2.
	buffer_copy(buf, 1, src, 8, (size_t)-1);
	EXPECT_EQ(contents(buf), "289");
	buffer_append_buf(buf, src, 5, 2);
	EXPECT_EQ(contents(buf), "28956");
	// Starting exactly at the used size of src is allowed and appends nothing; one byte further
	// panics, as checked below.
	buffer_append_buf(buf, src, 10, (size_t)-1);
	EXPECT_EQ(contents(buf), "28956");

	// overlapping, within one buffer, forcing growth
	buffer_copy(src, 3, src, 0, (size_t)-1);
	// The first three bytes stay and all ten old ones follow, as if the source had been read in
	// full before the write.
	EXPECT_EQ(contents(src), "0120123456789");
	buffer_copy(src, 0, src, 4, 4);
	EXPECT_EQ(contents(src), "1234123456789");

	// The result is true for equal contents, the reverse of the memcmp convention.
	EXPECT_FALSE(buffer_cmp(buf, src));
	buffer_reset(buf);
	buffer_append_buf(buf, src, 0, (size_t)-1);
	EXPECT_TRUE(buffer_cmp(buf, src));

	EXPECT_DEATH(buffer_copy(buf, 0, src, src->used + 1, 1),
		     "assertion failed: \\(src_pos <= src->used\\)");
	buffer_free(&src);
	EXPECT_EQ(src, nullptr);
}

TEST(BufferKinds, CallerMemory)
{
	char mem[8];

	// The fill shows that neither creating the buffer nor appending to it touches memory behind
	// the three bytes written.
	memset(mem, 'x', sizeof(mem));
	T_BEGIN {
		buffer_t *buf = buffer_create_data(pool_datastack_create(), mem, sizeof(mem));

		EXPECT_EQ(buf->used, 0u);
		buffer_append(buf, "abc", 3);
		EXPECT_EQ(buf->data, (const void *)mem);
		EXPECT_EQ(memcmp(mem, "abcxxxxx", 8), 0);
		EXPECT_DEATH(buffer_append(buf, "123456", 6),
			     panic_re("Buffer full (9 > 8, pool data stack)"));
	} T_END;
}

TEST(BufferKinds, ConstData)
{
	static const char text[] = "constant";
	buffer_t *buf = buffer_create_const_data(system_pool, text, 8);

	// The buffer refers to text itself and holds no copy, so the text has to outlive it.
	EXPECT_EQ(buf->data, (const void *)text);
	EXPECT_EQ(buf->used, 8u);
	EXPECT_EQ(buffer_get_modifiable_data(buf, NULL), nullptr);
	// Replaces pointer and length together: three bytes from offset 5 of "constant" are "ant".
	buffer_update_const_data(buf, text + 5, 3);
	EXPECT_EQ(contents(buf), "ant");
	EXPECT_DEATH(buffer_append(buf, "x", 1),
		     "assertion failed: \\(buf->w_buffer != NULL \\|\\| buf->dynamic \\|\\| data_size == 0\\)");
	buffer_free(&buf);

	// a read-only string has room for its NUL, but never takes a byte there
	buf = str_new_const(system_pool, text, 8);
	EXPECT_DEATH(str_append_c(buf, 'x'),
		     "assertion failed: \\(buf->w_buffer != NULL \\|\\| buf->dynamic \\|\\| data_size == 0\\)");
	EXPECT_DEATH(buffer_append(buf, "x", 1),
		     "assertion failed: \\(buf->w_buffer != NULL \\|\\| buf->dynamic \\|\\| data_size == 0\\)");
	buffer_free(&buf);

	// A start size of 4 gives the buffer writable memory at once, and such a buffer must not be
	// pointed at constant data.
	buf = buffer_create_dynamic(system_pool, 4);
	EXPECT_DEATH(buffer_update_const_data(buf, text, 8),
		     "assertion failed: \\(buf->w_buffer == NULL\\)");
	buffer_free(&buf);
}

TEST(BufferKinds, FreeWithoutData)
{
	buffer_t *buf = buffer_create_dynamic(system_pool, 0);
	size_t used;

	buffer_append(buf, "kept", 4);
	EXPECT_EQ(buffer_get_data(buf, &used), buf->data);
	EXPECT_EQ(used, 4u);
	// The buffer is gone, but its memory now belongs to the caller, who releases it with i_free
	// because it came from the system pool.
	char *data = (char *)buffer_free_without_data(&buf);
	EXPECT_EQ(buf, nullptr);
	EXPECT_EQ(memcmp(data, "kept", 4), 0);
	i_free(data);
}

TEST(BufferDeathTest, Limits)
{
	buffer_t *buf = buffer_create_static_hard(system_pool, 8);

	buffer_append(buf, "12345678", 8);
	EXPECT_EQ(buffer_get_size(buf), 8u);
	EXPECT_DEATH(buffer_append_c(buf, '9'), panic_re("Buffer full (9 > 8, pool system)"));
	// The end position, SIZE_MAX - 1 + 2, wraps to 0 and would pass a plain comparison with the
	// capacity. The insert below wraps the same way, with a huge size instead of a huge position.
	EXPECT_DEATH(buffer_write(buf, SIZE_MAX - 1, "ab", 2),
		     panic_re("Buffer write out of range (" + std::to_string(SIZE_MAX - 1) + " + 2)"));
	EXPECT_DEATH(buffer_insert(buf, 2, "ab", SIZE_MAX - 1),
		     panic_re("Buffer write out of range (2 + " + std::to_string(SIZE_MAX - 1) + ")"));
	EXPECT_DEATH(buffer_set_used_size(buf, 9),
		     "assertion failed: \\(used_size <= buf->alloc\\)");
	buffer_free(&buf);
}

} // namespace
