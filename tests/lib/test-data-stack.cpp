// Tests of the data stack: frame ids and nesting, allocation and alignment, reservations,
// reuse of the spare block, and the panics of frame misuse and invalid sizes.
#include "lib.h"
#include "death-fixture.h"

#include <gtest/gtest.h>

namespace {

// Leaves the stack as a fresh process has it: not initialised.
void data_stack_reset(void)
{
	while (data_stack_frame > 2)
		(void)t_pop();
	if (data_stack_frame != 0)
		data_stack_deinit();
}

TEST(DataStack, FirstPushOpensTheRootFrame)
{
	EXPECT_EXIT({
		data_stack_reset();
		unsigned int id = t_push();
		// root frame 1, then this one
		exit(id == 2 && data_stack_frame == 3 ? 0 : 1);
	}, testing::ExitedWithCode(0), "");
}

TEST(DataStack, FirstAllocationInitialises)
{
	EXPECT_EXIT({
		data_stack_reset();
		(void)t_malloc(10);
		exit(data_stack_frame == 2 ? 0 : 1);
	}, testing::ExitedWithCode(0), "");
}

TEST(DataStack, FrameIdsNestAcrossFrameBlocks)
{
	// more frames than one frame block holds
	std::vector<unsigned int> ids;
	std::vector<unsigned char *> mems;

	for (unsigned int i = 0; i < 100; i++) {
		ids.push_back(t_push());
		mems.push_back((unsigned char *)t_malloc(16));
		memset(mems.back(), (int)i, 16);
	}
	for (unsigned int i = 100; i-- > 0;) {
		for (unsigned int j = 0; j <= i; j += 17)
			ASSERT_EQ(mems[j][15], (unsigned char)j);
		unsigned int id = ids[i];
		t_pop_check(&id);
		EXPECT_EQ(id, 0u);
	}
	EXPECT_EQ(ids[1], ids[0] + 1);
}

TEST(DataStack, PopGivesMemoryBack)
{
	unsigned int id = t_push();
	void *first = t_malloc(24);
	t_pop_check(&id);

	id = t_push();
	EXPECT_EQ(t_malloc(24), first);
	t_pop_check(&id);
}

TEST(DataStack, AllocationsAreAlignedAndDistinct)
{
	T_BEGIN {
		unsigned char *a = (unsigned char *)t_malloc(1);
		unsigned char *b = (unsigned char *)t_malloc(9);
		unsigned char *c = (unsigned char *)t_malloc0(3);

		EXPECT_EQ(((uintptr_t)a) % 8, 0u);
		EXPECT_EQ(b - a, 8);
		EXPECT_EQ(c - b, 16);
		EXPECT_EQ(c[0] | c[1] | c[2], 0);
	} T_END;
}

TEST(DataStack, LargeAllocationUsesANewBlockThenTheSpare)
{
	unsigned int id = t_push();
	size_t avail = t_get_bytes_available();
	unsigned char *mem = (unsigned char *)t_malloc(avail + 100);
	// the new block is at least twice as large as the one before
	EXPECT_GE(t_get_bytes_available() + avail + 100, 2 * avail);
	memset(mem, 1, avail + 100);
	t_pop_check(&id);

	id = t_push();
	EXPECT_EQ(t_get_bytes_available(), avail);
	EXPECT_EQ(t_malloc(avail + 100), mem);
	t_pop_check(&id);
}

TEST(DataStack, TryRealloc)
{
	T_BEGIN {
		void *older = t_malloc(16);
		void *mem = t_malloc(12);

		// smaller: never accepted
		EXPECT_FALSE(t_try_realloc(mem, 8));
		// rounds to the same 16 bytes
		EXPECT_TRUE(t_try_realloc(mem, 15));
		EXPECT_TRUE(t_try_realloc(mem, 40));
		EXPECT_EQ((unsigned char *)t_malloc(8) - (unsigned char *)mem, 40);
		// no longer the most recent allocation
		EXPECT_FALSE(t_try_realloc(mem, 48));
		EXPECT_FALSE(t_try_realloc(older, 32));
	} T_END;
}

TEST(DataStack, TryReallocIgnoresADroppedReservation)
{
	T_BEGIN {
		unsigned char *a = (unsigned char *)t_malloc(8);
		unsigned char *b = (unsigned char *)t_malloc(8);

		memset(b, 'b', 8);
		(void)t_buffer_get(16);
		// a must not grow over b
		EXPECT_FALSE(t_try_realloc(a, 24));
		EXPECT_EQ(b[0], 'b');
	} T_END;
}

TEST(DataStack, Reservations)
{
	T_BEGIN {
		void *reserved = t_buffer_get(100);
		EXPECT_EQ(t_malloc(8), reserved);

		char *buf = (char *)t_buffer_get(4);
		memcpy(buf, "abcd", 4);
		buf = (char *)t_buffer_reget(buf, 100000);
		EXPECT_EQ(memcmp(buf, "abcd", 4), 0);
		t_buffer_alloc(5);
		char *after = (char *)t_malloc(8);
		EXPECT_EQ(after - buf, 8);
		EXPECT_EQ(memcmp(buf, "abcd", 4), 0);

		void *full = t_buffer_get(24);
		t_buffer_alloc_last_full();
		EXPECT_EQ((unsigned char *)t_malloc(8) - (unsigned char *)full, 24);
		// nothing open: nothing happens
		t_buffer_alloc_last_full();
	} T_END;
}

TEST(DataStack, BytesAvailable)
{
	T_BEGIN {
		size_t avail = t_get_bytes_available();
		ASSERT_GT(avail, 16u);
		void *mem = t_malloc(avail);
		// still the same block
		EXPECT_LT(t_get_bytes_available(), MEM_ALIGN_SIZE);
		EXPECT_TRUE(t_try_realloc(mem, avail));
	} T_END;
}

TEST(DataStack, CleanAfterPop)
{
	unsigned int id = t_push();
	unsigned char *mem = (unsigned char *)t_malloc(64);
	memset(mem, 0xaa, 64);
	data_stack_set_clean_after_pop(true);
	t_pop_check(&id);
	data_stack_set_clean_after_pop(false);

	for (unsigned int i = 0; i < 64; i++)
		ASSERT_EQ(mem[i], 0) << i;
}

TEST(DataStack, FrameScope)
{
	// The first push sets the stack up with frames of its own.
	data_stack_init();
	unsigned int outer = data_stack_frame;
	{
		t_frame frame;
		EXPECT_EQ(frame.id, outer);
		T_BEGIN {
			EXPECT_EQ(data_stack_frame, outer + 2);
		} T_END;
		EXPECT_EQ(data_stack_frame, outer + 1);
	}
	EXPECT_EQ(data_stack_frame, outer);
}

TEST(DataStackDeathTest, FrameMisuse)
{
	EXPECT_DEATH({
		unsigned int id = t_push();
		(void)t_push();
		t_pop_check(&id);
	}, panic_re("Leaked t_pop() call"));

	EXPECT_DEATH({
		t_frame frame;
		// left open inside the scope
		(void)t_push();
	}, panic_re("Leaked t_pop() call"));

	EXPECT_DEATH({
		while (data_stack_frame > 1)
			(void)t_pop();
		(void)t_pop();
	}, panic_re("t_pop() called with empty stack"));

	EXPECT_DEATH({
		(void)t_push();
		data_stack_deinit();
	}, panic_re("Missing t_pop() call"));
}

TEST(DataStackDeathTest, InvalidSizes)
{
	EXPECT_DEATH((void)t_malloc(0), panic_re("Trying to allocate 0 bytes"));
	EXPECT_DEATH((void)t_malloc0(SSIZE_T_MAX + 1),
		     panic_re("Trying to allocate " + std::to_string(SSIZE_T_MAX + 1) + " bytes"));
	EXPECT_DEATH((void)t_buffer_get(0), panic_re("Trying to allocate 0 bytes"));
	EXPECT_DEATH({
		void *mem = t_malloc(8);
		(void)t_try_realloc(mem, 0);
	}, panic_re("Trying to allocate 0 bytes"));
}

TEST(DataStackDeathTest, ReservationMisuse)
{
	EXPECT_DEATH({
		(void)t_buffer_get(8);
		t_buffer_alloc(9);
	}, "assertion failed: \\(last_buffer_size >= size\\)");
	EXPECT_DEATH({
		(void)t_buffer_get(8);
		(void)t_malloc(8);
		t_buffer_alloc(8);
	}, "assertion failed: \\(last_buffer_block != NULL\\)");
}

} // namespace
