// Tests of the pool kinds: zeroed memory, growth, freeing, clearing, reference counts,
// the frame checks of data-stack pools and the growth size of growing objects.
#include "lib.h"
#include "death-fixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// The parameterised tests run once for each row of a table of pool kinds, on a pool created in a
// data stack frame of its own, and check the behaviour the kinds share. The tests after them
// create their own pools and check what is special to one kind: reuse and block growth, old sizes
// given to realloc, and the frame a data-stack pool belongs to. The growth calculation is tested
// apart from real memory, with a fake pool whose free space is set by a global variable.
struct pool_kind {
	const char *name;
	// A function rather than a ready pool, because a data-stack pool is tied to the frame that is
	// current when it is created.
	std::function<pool_t()> create;
	bool alloconly, datastack;
};

const pool_kind pool_kinds[] = {
	{ "alloconly", [] { return pool_alloconly_create("test", 128); }, true, false },
	{ "system", [] { return system_pool; }, false, false },
	{ "data stack", [] { return pool_datastack_create(); }, true, true },
	{ "unsafe data stack", [] { return unsafe_data_stack_pool; }, true, true },
};

class PoolKind : public testing::TestWithParam<pool_kind> {
protected:
	void SetUp() override
	{
		// The frame must be pushed before the pool is created, and TearDown() must release the
		// pool before popping it: a data-stack pool panics when used from another frame.
		frame_id = t_push();
		pool = GetParam().create();
	}
	void TearDown() override
	{
		if (pool != NULL)
			pool_unref(&pool);
		t_pop_check(&frame_id);
	}

	unsigned int frame_id;
	pool_t pool;
};

bool all_zero(const void *mem, size_t size)
{
	const unsigned char *p = (const unsigned char *)mem;

	for (size_t i = 0; i < size; i++) {
		if (p[i] != 0)
			return false;
	}
	return true;
}

TEST_P(PoolKind, NameAndFlags)
{
	EXPECT_STREQ(pool_get_name(pool), GetParam().name);
	EXPECT_EQ(pool->alloconly_pool, GetParam().alloconly);
	EXPECT_EQ(pool->datastack_pool, GetParam().datastack);
}

TEST_P(PoolKind, MallocIsZeroed)
{
	// more than the first block of the allocate-only pool
	for (size_t size : { 1, 7, 8, 100, 1000 }) {
		unsigned char *mem = (unsigned char *)p_malloc(pool, size);
		ASSERT_TRUE(all_zero(mem, size)) << size;
		// Dirties the memory before it is freed, so a later allocation that reuses it without
		// zeroing fails the check above.
		memset(mem, 0xff, size);
		EXPECT_EQ(((uintptr_t)mem) % 8, 0u);
		p_free(pool, mem);
	}
}

TEST_P(PoolKind, ReallocKeepsContentsAndZeroesTheGrowth)
{
	unsigned char *mem = (unsigned char *)p_malloc(pool, 10);
	memset(mem, 'x', 10);
	// The old size tells realloc where the new part starts: 5000 - 10 leaves 4990 bytes to be
	// zeroed.
	mem = (unsigned char *)p_realloc(pool, mem, 10, 5000);
	for (unsigned int i = 0; i < 10; i++)
		ASSERT_EQ(mem[i], 'x');
	EXPECT_TRUE(all_zero(mem + 10, 4990));

	// A NULL pointer with old size 0 acts as a plain allocation.
	unsigned char *fresh = (unsigned char *)p_realloc(pool, NULL, 0, 20);
	EXPECT_TRUE(all_zero(fresh, 20));
	p_free(pool, fresh);
	EXPECT_EQ(fresh, nullptr);
	p_free(pool, mem);
}

TEST_P(PoolKind, ReallocToSmallerSizeKeepsTheMemory)
{
	if (!GetParam().alloconly)
		GTEST_SKIP() << "the system pool may shrink";
	char *mem = (char *)p_malloc(pool, 64);
	strcpy(mem, "contents");
	EXPECT_EQ(p_realloc(pool, mem, 64, 16), mem);
	EXPECT_STREQ(mem, "contents");
}

TEST_P(PoolKind, InvalidSizesPanic)
{
	EXPECT_DEATH((void)p_malloc(pool, 0), panic_re("Trying to allocate 0 bytes"));
	EXPECT_DEATH((void)p_malloc(pool, SSIZE_T_MAX + 1),
		     panic_re("Trying to allocate " + std::to_string(SSIZE_T_MAX + 1) + " bytes"));
	EXPECT_DEATH({
		void *mem = p_malloc(pool, 8);
		(void)p_realloc(pool, mem, 8, 0);
	}, panic_re("Trying to allocate 0 bytes"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, PoolKind, testing::ValuesIn(pool_kinds),
	[](const testing::TestParamInfo<pool_kind> &info) {
		std::string name = info.param.name;
		// Test names may hold only letters, digits and underscores, so "data stack" becomes
		// "data_stack".
		std::replace(name.begin(), name.end(), ' ', '_');
		return name;
	});

/* The allocate-only pool */

TEST(AlloconlyPool, FirstBlockSize)
{
	pool_t pool = pool_alloconly_create("test", 1024);
	// the block header and the pool record are the rest of the 1024 bytes
	size_t overhead = 1024 - p_get_max_easy_alloc_size(pool);
	pool_unref(&pool);
	ASSERT_GT(overhead, 0u);
	ASSERT_EQ(overhead % 8, 0u);

	pool = pool_alloconly_create("test", 10);
	// The requested size plus the overhead is rounded up to a power of 2. If the overhead were 56,
	// 10 + 56 = 66 would become 128 and leave 72 bytes.
	EXPECT_EQ(p_get_max_easy_alloc_size(pool), nearest_power(10 + overhead) - overhead);
	pool_unref(&pool);
}

TEST(AlloconlyPool, GrowthKeepsOlderAllocations)
{
	pool_t pool = pool_alloconly_create("GROWING-test", 64);
	std::vector<unsigned char *> mems;

	// 200 allocations of 40 bytes need 8000 bytes, far beyond the first block. Each is filled with
	// its own index, so an overlap or a moved block would show.
	for (unsigned int i = 0; i < 200; i++) {
		mems.push_back((unsigned char *)p_malloc(pool, 40));
		memset(mems.back(), (int)i, 40);
	}
	for (unsigned int i = 0; i < 200; i++) {
		ASSERT_EQ(mems[i][0], (unsigned char)i);
		ASSERT_EQ(mems[i][39], (unsigned char)i);
	}
	pool_unref(&pool);
}

TEST(AlloconlyPool, FreeGivesBackOnlyTheMostRecent)
{
	pool_t pool = pool_alloconly_create("test", 1024);
	unsigned char *first = (unsigned char *)p_malloc(pool, 16);
	unsigned char *last = (unsigned char *)p_malloc(pool, 16);
	size_t left = p_get_max_easy_alloc_size(pool);

	// p_free() sets its argument to NULL, so a copy is passed to keep the original pointers for
	// comparison.
	unsigned char *p = first;
	p_free(pool, p);
	EXPECT_EQ(p_get_max_easy_alloc_size(pool), left);

	memset(last, 0xff, 16);
	p = last;
	p_free(pool, p);
	// Only the last allocation can be returned, and its 16 bytes become available again in full.
	EXPECT_EQ(p_get_max_easy_alloc_size(pool), left + 16);
	unsigned char *again = (unsigned char *)p_malloc(pool, 16);
	EXPECT_EQ(again, last);
	EXPECT_TRUE(all_zero(again, 16));
	pool_unref(&pool);
}

TEST(AlloconlyPool, ReallocInPlaceOrCopy)
{
	pool_t pool = pool_alloconly_create("test", 1024);
	char *a = (char *)p_malloc(pool, 8);
	strcpy(a, "abc");

	// the most recent allocation grows in place
	EXPECT_EQ(p_realloc(pool, a, 8, 100), a);
	char *b = (char *)p_malloc(pool, 8);
	strcpy(b, "def");
	// b now lies behind a, so a can no longer grow in place and has to be copied.
	char *a2 = (char *)p_realloc(pool, a, 100, 200);
	EXPECT_NE(a2, a);
	EXPECT_STREQ(a2, "abc");
	EXPECT_TRUE(all_zero(a2 + 100, 100));
	// the old copy stays until the pool is cleared
	EXPECT_STREQ(a, "abc");
	EXPECT_STREQ(b, "def");
	pool_unref(&pool);
}

TEST(AlloconlyPool, ClearGivesBackEverything)
{
	pool_t pool = pool_alloconly_create_clean("test", 256);
	size_t initial = p_get_max_easy_alloc_size(pool);
	unsigned char *first = (unsigned char *)p_malloc(pool, 32);

	memset(first, 0xff, 32);
	// 50 allocations of 100 bytes overflow the 256-byte pool, so clearing has to deal with added
	// blocks too.
	for (unsigned int i = 0; i < 50; i++)
		memset(p_malloc(pool, 100), 0xff, 100);
	p_clear(pool);

	EXPECT_EQ(p_get_max_easy_alloc_size(pool), initial);
	// Takes all the initial space in one allocation, so the zero check covers the whole usable
	// part of the first block.
	unsigned char *again = (unsigned char *)p_malloc(pool, initial);
	EXPECT_EQ(again, first);
	EXPECT_TRUE(all_zero(again, initial));
	EXPECT_STREQ(pool_get_name(pool), "alloconly");
	pool_unref(&pool);
}

TEST(AlloconlyPool, ReferenceCount)
{
	pool_t pool = pool_alloconly_create("test", 128);
	pool_t copy = pool;

	pool_ref(pool);
	// Two references are held, so the first unref leaves the pointer as it is; the one that drops
	// the last reference sets it to NULL.
	pool_unref(&copy);
	EXPECT_EQ(copy, pool);
	(void)p_malloc(pool, 8);
	pool_unref(&pool);
	EXPECT_EQ(pool, nullptr);
}

TEST(AlloconlyPool, PointerInsideThePool)
{
	pool_t pool = pool_alloconly_create("test", 128);
	pool_t *inside = p_new(pool, pool_t, 1);

	*inside = pool;
	// must not touch *inside after the memory is gone
	pool_unref(inside);
}

/* The system pool */

TEST(SystemPool, ReallocZeroesFromTheOldSize)
{
	unsigned char *mem = (unsigned char *)i_malloc(16);
	memset(mem, 0xff, 16);
	// The block holds 16 bytes of 0xff but the old size is given as 8, so bytes 8 to 15 are zeroed
	// as well: 64 - 8 = 56.
	mem = (unsigned char *)i_realloc(mem, 8, 64);
	EXPECT_EQ(mem[7], 0xff);
	EXPECT_TRUE(all_zero(mem + 8, 56));
	// an unknown old size zeroes nothing
	mem = (unsigned char *)i_realloc(mem, (size_t)-1, 32);
	EXPECT_EQ(mem[0], 0xff);
	i_free(mem);
	EXPECT_EQ(mem, nullptr);
	EXPECT_EQ(p_get_max_easy_alloc_size(system_pool), 0u);
}

TEST(SystemPoolDeathTest, Misuse)
{
	EXPECT_DEATH(p_clear(system_pool), panic_re("pool_system_clear() must not be called"));
	EXPECT_DEATH({
		void *mem = i_malloc(16);
		(void)i_realloc(mem, 1 << 20, 1 << 21);
	}, "assertion failed: \\(old_size == \\(size_t\\)-1 \\|\\| old_size <= malloc_usable_size\\(mem\\)\\)");
}

/* Data-stack pools */

TEST(DataStackPoolDeathTest, UsedOnlyInItsFrame)
{
	// Each death statement opens an inner frame around one pool call, so the pool's own frame is
	// not the current one. The panic happens in a child process, which leaves the pool usable here
	// for the next check.
	T_BEGIN {
		pool_t pool = pool_datastack_create();

		EXPECT_DEATH(T_BEGIN { (void)p_malloc(pool, 8); } T_END,
			     panic_re("pool_data_stack_malloc(): stack frame changed"));
		EXPECT_DEATH(T_BEGIN { pool_ref(pool); } T_END,
			     panic_re("pool_data_stack_ref(): stack frame changed"));
		EXPECT_DEATH(T_BEGIN { pool_unref(&pool); } T_END,
			     panic_re("pool_data_stack_unref(): stack frame changed"));
		EXPECT_DEATH(T_BEGIN { void *mem = NULL; p_free(pool, mem); } T_END,
			     panic_re("pool_data_stack_free(): stack frame changed"));
		void *mem = p_malloc(pool, 8);
		EXPECT_DEATH(T_BEGIN { (void)p_realloc(pool, mem, 8, 16); } T_END,
			     panic_re("pool_data_stack_realloc(): stack frame changed"));

		T_BEGIN {
			(void)t_malloc(8);
		} T_END;
		// the inner frame is gone: usable again
		EXPECT_NE(p_malloc(pool, 8), nullptr);
		pool_unref(&pool);
		EXPECT_EQ(pool, nullptr);
	} T_END;
}

TEST(DataStackPoolDeathTest, UnrefBelowZero)
{
	// The pool starts with one reference. Unref through the copy takes it to 0 and clears only the
	// copy, so the original pointer can still make the second call, which goes below zero.
	T_BEGIN {
		pool_t pool = pool_datastack_create();
		pool_t copy = pool;

		pool_unref(&copy);
		EXPECT_DEATH(pool_unref(&pool), "assertion failed: \\(dpool->refcount >= 0\\)");
	} T_END;
}

TEST(DataStackPool, UnsafePoolFollowsTheCurrentFrame)
{
	// Unlike the pools above, this one has no frame of its own, so allocating from an inner frame
	// does not panic.
	T_BEGIN {
		void *mem = p_malloc(unsafe_data_stack_pool, 8);
		T_BEGIN {
			void *inner = p_malloc(unsafe_data_stack_pool, 8);
			EXPECT_NE(inner, mem);
		} T_END;
	} T_END;
}

/* Growth size */

size_t fake_easy_size;

size_t fake_get_max_easy_alloc_size(pool_t)
{
	return fake_easy_size;
}

TEST(PoolGrowth, ExpGrownSize)
{
	// The initialiser is positional, so the fake must stay in the slot of the easy-size query. The
	// other entries are NULL, so the growth function may call nothing else on this pool.
	static const struct pool_vfuncs fake_vfuncs = {
		NULL, NULL, NULL, NULL, NULL, NULL, NULL, fake_get_max_easy_alloc_size
	};
	struct pool fake_pool = { &fake_vfuncs, false, false };
	// The old size plus the easy space is used if it reaches the minimum: 100 + 60 = 160. With 10
	// it gives 110, too little for 150, so the minimum is rounded up to 256. With 200 it gives
	// 300, which is capped at 256.
	static const struct {
		size_t old_size, min_size, easy, expected;
	} cases[] = {
		{ 100, 150, 60, 160 },
		{ 100, 150, 10, 256 },
		{ 100, 150, 50, 150 },
		{ 0, 10, 0, 16 },
		// the easy space would be beyond the next power of 2
		{ 100, 150, 200, 256 },
	};

	for (const auto &c : cases) {
		fake_easy_size = c.easy;
		EXPECT_EQ(pool_get_exp_grown_size(&fake_pool, c.old_size, c.min_size), c.expected)
			<< c.old_size << " " << c.min_size << " " << c.easy;
	}
	EXPECT_DEATH((void)pool_get_exp_grown_size(&fake_pool, 10, 10),
		     "assertion failed: \\(old_size < min_size\\)");
}

/* Default-pool helpers */

TEST(DefaultPool, Strings)
{
	// NULL ends the argument list, while an empty string in the middle adds nothing and does not
	// end it.
	char *str = i_strconcat("a", "bc", "", "d", NULL);
	EXPECT_STREQ(str, "abcd");
	i_free(str);
	EXPECT_EQ(i_strconcat(NULL, "x", NULL), nullptr);

	// %m prints the text for errno, so the helper must not change errno before formatting.
	errno = EACCES;
	str = i_strdup_printf("%d:%m", 5);
	EXPECT_EQ(std::string(str), std::string("5:") + strerror(EACCES));
	i_free(str);

	str = i_strndup("abcdef", 3);
	EXPECT_STREQ(str, "abc");
	i_free(str);
	EXPECT_EQ(i_strdup_empty(""), nullptr);
}

TEST(DefaultPoolDeathTest, ArraySizeOverflow)
{
	// Eight times SIZE_MAX / 4 is about twice what size_t can hold; without the check the product
	// would wrap to a wrong size.
	EXPECT_DEATH((void)i_new(uint64_t, SIZE_MAX / 4),
		     panic_re("malloc_multiply(8, " + std::to_string(SIZE_MAX / 4) + "): overflow"));
}

} // namespace
