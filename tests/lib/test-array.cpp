// Tests of dynamic arrays: typed accessors and their compile-time element type, growth past
// the end with zeroed elements, inserting space, reversing, comparing, and bsearch_insert_pos.
#include "lib.h"
#include "array.h"
#include "bsearch-insert-pos.h"
#include "death-fixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Exercises typed dynamic arrays and compares their whole contents, so a wrong count or a stale
// element shows as a different vector. The static assertions settle element types at compile time.
// The fixture gives its tests a fresh uint32_t array, which set() refills and elements() copies
// out. Misuse runs under EXPECT_DEATH in a child process, so the parent's array stays usable. Two
// tests do without the fixture: one keeps arrays in a pool-allocated record, the other runs the
// binary search over a plain C array.
struct range {
	uint32_t seq1, seq2;
};
ARRAY_DEFINE_TYPE(range, struct range);

struct holder {
	ARRAY(struct range) ranges;
	ARRAY_TYPE(const_string) names;
};

// A call that does not compile makes the concept false instead of stopping the build, which is
// what allows the negative assertions below.
template <typename A, typename T>
concept can_append = requires(A *array, const T *data) { array_append(array, data, 1u); };

// the element type is checked when the program is compiled
static_assert(can_append<ARRAY_TYPE(range), struct range>);
static_assert(can_append<ARRAY_TYPE(uint32_t), uint32_t>);
static_assert(!can_append<ARRAY_TYPE(uint32_t), uint64_t>);
static_assert(!can_append<ARRAY_TYPE(range), uint32_t>);
static_assert(std::is_same_v<array_elem_t<ARRAY_TYPE(const_string)>, const char *>);

std::vector<uint32_t> elements(const ARRAY_TYPE(uint32_t) *array)
{
	unsigned int count;
	const uint32_t *data = array_get(array, &count);

	return std::vector<uint32_t>(data, data + count);
}

class ArrayTest : public testing::Test {
protected:
	void SetUp() override { array_create(&nums, system_pool, 2); }
	void TearDown() override { array_free(&nums); }

	void set(std::vector<uint32_t> values)
	{
		array_clear(&nums);
		for (uint32_t v : values)
			array_append(&nums, &v, 1);
	}

	ARRAY_TYPE(uint32_t) nums;
};

TEST_F(ArrayTest, IdxModifiableBeyondTheEnd)
{
	*array_idx_modifiable(&nums, 5) = 9;
	EXPECT_EQ(elements(&nums), (std::vector<uint32_t>{ 0, 0, 0, 0, 0, 9 }));
	// Clearing index 7 of a six-element array extends it to 8 elements, with index 6 zeroed on the
	// way.
	array_idx_clear(&nums, 7);
	EXPECT_EQ(array_count(&nums), 8u);
	EXPECT_EQ(elements(&nums), (std::vector<uint32_t>{ 0, 0, 0, 0, 0, 9, 0, 0 }));
	array_idx_clear(&nums, 5);
	EXPECT_EQ(*array_idx(&nums, 5), 0u);

	uint32_t value = 3;
	array_idx_set(&nums, 10, &value);
	EXPECT_EQ(elements(&nums), (std::vector<uint32_t>{ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3 }));
	value = 4;
	array_idx_set(&nums, 1, &value);
	EXPECT_EQ(*array_idx(&nums, 1), 4u);
}

TEST_F(ArrayTest, TruncatedElementsComeBackZeroed)
{
	set({ 1, 2, 3, 4 });
	// Leaves just the 1 in use. Writing index 3 next brings slots 1 and 2 back, and they must read
	// 0, not the old 2 and 3.
	array_delete(&nums, 1, 3);
	*array_idx_modifiable(&nums, 3) = 7;
	EXPECT_EQ(elements(&nums), (std::vector<uint32_t>{ 1, 0, 0, 7 }));
	set({ 1, 2, 3 });
	*array_append_space(&nums) = 0;
	array_clear(&nums);
	EXPECT_EQ(*array_append_space(&nums), 0u);
}

TEST_F(ArrayTest, InsertAndDelete)
{
	static const struct {
		std::vector<uint32_t> initial;
		unsigned int idx;
		// deleted_two is what remains after deleting two elements at idx. A count that reaches
		// past the end is cut: from { 1, 2, 3 }, idx 1 leaves { 1 } and idx 3 removes nothing.
		std::vector<uint32_t> space_inserted, deleted_two;
	} cases[] = {
		{ { 1, 2, 3 }, 0, { 0, 1, 2, 3 }, { 3 } },
		{ { 1, 2, 3 }, 1, { 1, 0, 2, 3 }, { 1 } },
		{ { 1, 2, 3 }, 3, { 1, 2, 3, 0 }, { 1, 2, 3 } },
		{ {}, 0, { 0 }, {} },
	};

	for (const auto &c : cases) {
		set(c.initial);
		uint32_t *space = array_insert_space(&nums, c.idx);
		EXPECT_EQ(*space, 0u);
		EXPECT_EQ(elements(&nums), c.space_inserted) << c.idx;

		set(c.initial);
		array_delete(&nums, c.idx, 2);
		EXPECT_EQ(elements(&nums), c.deleted_two) << c.idx;
	}

	set({ 1, 4 });
	static const uint32_t middle[] = { 2, 3 };
	array_insert(&nums, 1, middle, 2);
	EXPECT_EQ(elements(&nums), (std::vector<uint32_t>{ 1, 2, 3, 4 }));
	// Inserting at the count itself appends, but 5 lies past the four elements. The check works in
	// bytes: 5 * 4 = 20 exceeds the 16 in use.
	EXPECT_DEATH((void)array_insert_space(&nums, 5),
		     "assertion failed: \\(pos <= array->buffer->used\\)");
}

TEST_F(ArrayTest, Reverse)
{
	static const std::vector<uint32_t> cases[] = {
		{}, { 1 }, { 1, 2 }, { 1, 2, 3 }, { 1, 2, 3, 4, 5, 6 },
	};

	for (const auto &c : cases) {
		set(c);
		array_reverse(&nums);
		EXPECT_EQ(elements(&nums), std::vector<uint32_t>(c.rbegin(), c.rend()));
	}
}

TEST_F(ArrayTest, Compare)
{
	ARRAY_TYPE(uint32_t) never_created = {};
	ARRAY_TYPE(uint32_t) other;

	// An empty array and one that was never created compare equal, in either order.
	EXPECT_TRUE(array_cmp(&nums, &never_created));
	EXPECT_TRUE(array_cmp(&never_created, &nums));
	array_create(&other, system_pool, 0);
	set({ 1, 2 });
	EXPECT_FALSE(array_cmp(&nums, &never_created));
	EXPECT_FALSE(array_cmp(&nums, &other));
	array_append_array(&other, &nums);
	EXPECT_TRUE(array_cmp(&nums, &other));
	*array_idx_modifiable(&other, 1) = 5;
	EXPECT_FALSE(array_cmp(&nums, &other));
	array_free(&other);
	EXPECT_FALSE(array_is_created(&other));
}

TEST_F(ArrayTest, CopyAndModify)
{
	ARRAY_TYPE(uint32_t) other;

	array_create(&other, system_pool, 4);
	set({ 1, 2, 3, 4 });
	array_append_array(&other, &nums);
	// The call is untyped, yet positions and count are in elements: elements 2 and 3 of nums go
	// over the first two of other, and the rest stays.
	array_copy(&other.arr, 0, &nums.arr, 2, 2);
	EXPECT_EQ(elements(&other), (std::vector<uint32_t>{ 3, 4, 3, 4 }));
	unsigned int count;
	uint32_t *data = array_get_modifiable(&other, &count);
	data[count - 1] = 8;
	EXPECT_EQ(*array_idx(&other, 3), 8u);
	array_free(&other);
}

TEST_F(ArrayTest, Misuse)
{
	set({ 1, 2 });
	EXPECT_DEATH((void)array_idx(&nums, 2),
		     "assertion failed: \\(idx \\* array->element_size < array->buffer->used\\)");

	struct array bytes;
	// Element size 1 against the 4 of nums. The untyped call compiles with both, so the run-time
	// check is what stops the mix.
	array_create_i(&bytes, system_pool, 1, 4);
	EXPECT_DEATH(array_append_array_i(&bytes, &nums.arr),
		     "assertion failed: \\(dest_array->element_size == src_array->element_size\\)");
	array_free_i(&bytes);
}

TEST(Array, StructElementsInAPool)
{
	pool_t pool = pool_alloconly_create("test", 256);
	struct holder *h = p_new(pool, struct holder, 1);

	// a zeroed record holds arrays that are not created
	EXPECT_FALSE(array_is_created(&h->ranges));
	array_create(&h->ranges, pool, 1);
	array_create(&h->names, pool, 1);
	for (uint32_t i = 0; i < 50; i++) {
		struct range r = { i, i * 2 };
		const char *name = i % 2 == 0 ? "even" : "odd";

		array_append(&h->ranges, &r, 1);
		array_append(&h->names, &name, 1);
	}
	EXPECT_EQ(array_count(&h->ranges), 50u);
	EXPECT_EQ(array_idx(&h->ranges, 49)->seq2, 98u);
	EXPECT_STREQ(*array_idx(&h->names, 3), "odd");
	// Releases the record and the memory of both arrays together, so neither gets an array_free.
	pool_unref(&pool);
}

int cmp_uint32(const void *key, const void *element)
{
	uint32_t k = *(const uint32_t *)key, e = *(const uint32_t *)element;

	// Comparing avoids the wrap of an unsigned difference: 0 - 3000000000 gives 1294967296, which
	// as an int would wrongly say greater.
	return k < e ? -1 : (k > e ? 1 : 0);
}

TEST(BsearchInsertPos, Cases)
{
	static const uint32_t five[] = { 10, 20, 30, 40, 50 };
	static const struct {
		unsigned int nmemb;
		uint32_t key;
		bool found;
		// Where the key was found, or where it must go to keep the order: 35 belongs at 3, between
		// 30 and 40. With nmemb 4 the 50 is out of view, so 45 goes to 4.
		unsigned int idx;
	} cases[] = {
		{ 5, 60, false, 5 },
		{ 5, 5, false, 0 },
		{ 5, 30, true, 2 },
		{ 5, 10, true, 0 },
		{ 5, 50, true, 4 },
		{ 5, 35, false, 3 },
		{ 5, 15, false, 1 },
		{ 0, 10, false, 0 },
		{ 1, 10, true, 0 },
		{ 4, 45, false, 4 },
	};

	for (const auto &c : cases) {
		// No case expects 99, so a call that leaves idx unset is noticed.
		unsigned int idx = 99;

		EXPECT_EQ(bsearch_insert_pos(&c.key, five, c.nmemb, sizeof(five[0]), cmp_uint32, &idx),
			  c.found) << c.key;
		EXPECT_EQ(idx, c.idx) << c.key;
	}
}

} // namespace
