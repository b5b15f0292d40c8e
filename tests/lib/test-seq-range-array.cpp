// Tests of the sequence range sets: every operation as a table of before/after sets, the
// limits 0 and 4294967295, and random operations checked against a plain set of numbers.
#include "lib.h"
#include "seq-range-array.h"
#include "death-fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <vector>

namespace {

// Applies each set operation to an array of number ranges and compares the resulting ranges and
// the return value with what is expected. The table tests hand their cases to run_cases, which
// builds a fresh set per case, runs the operation and also checks that the result is well formed.
// Small helper functions wrap the operations into callables of one signature, so a table can mix
// them. The parameterised test at the end repeats the operations on random sets and uses std::set
// as the reference.
constexpr uint32_t MAX = UINT32_MAX;

// Both ends are inclusive: { 1, 3 } holds 1, 2 and 3, and { 5, 5 } holds one number.
typedef std::vector<std::pair<uint32_t, uint32_t>> ranges;

// Owns a created array (default pool) for one test.
struct seq_set {
	ARRAY_TYPE(seq_range) arr;

	seq_set(const ranges &init = {})
	{
		array_create(&arr, default_pool, 4);
		// appended as given: the cases start from valid sets
		for (const auto &[seq1, seq2] : init) {
			struct seq_range range = { seq1, seq2 };
			array_append(&arr, &range, 1);
		}
	}
	~seq_set()
	{
		if (array_is_created(&arr))
			array_free(&arr);
	}
	// A copy would refer to the same array, and both destructors would then free it.
	seq_set(const seq_set &) = delete;
	seq_set &operator=(const seq_set &) = delete;

	ranges get() const
	{
		// The ranges are copied into a vector so that they can be compared with == and printed by
		// the test macros.
		ranges ret;
		unsigned int count;
		const struct seq_range *range = array_get(&arr, &count);

		for (unsigned int i = 0; i < count; i++)
			ret.push_back({ range[i].seq1, range[i].seq2 });
		return ret;
	}
};

// Sorted, within each range seq1 <= seq2, and neighbours at least two apart.
void expect_valid(const ranges &r)
{
	for (size_t i = 0; i < r.size(); i++) {
		EXPECT_LE(r[i].first, r[i].second) << "range " << i;
		if (i > 0) {
			// The sum is done in 64 bits because 4294967295 + 1 would wrap to 0 in 32 bits and let
			// any following range pass. Ranges that merely touch fail too: for { 1, 3 } and { 4, 5
			// }, 4 is not greater than 4.
			EXPECT_GT((uint64_t)r[i].first, (uint64_t)r[i - 1].second + 1) << "range " << i;
		}
	}
}

// The before set must already be sorted with gaps, since it is stored unchecked. Operations
// without a return value of their own use 0 as the result.
struct op_case {
	const char *name;
	ranges before;
	// returns the operation's result (a count or 0/1)
	std::function<unsigned int(ARRAY_TYPE(seq_range) *)> op;
	ranges after;
	unsigned int result;
};

void run_cases(const std::vector<op_case> &cases)
{
	for (const op_case &c : cases) {
		// Each case gets its own set, and the EXPECT checks let the remaining cases run after a
		// failure; the case name tells which one it was.
		seq_set set(c.before);

		EXPECT_EQ(c.op(&set.arr), c.result) << c.name;
		EXPECT_EQ(set.get(), c.after) << c.name;
		expect_valid(set.get());
	}
}

auto add(std::initializer_list<uint32_t> seqs)
{
	// An initializer_list does not own its elements, so they are copied into a vector which the
	// lambda keeps. They are added in the order given, which the cases depend on.
	std::vector<uint32_t> v(seqs);
	return [v](ARRAY_TYPE(seq_range) *a) {
		for (uint32_t seq : v)
			seq_range_array_add(a, 0, seq);
		return 0U;
	};
}

auto add_range(uint32_t seq1, uint32_t seq2)
{
	return [=](ARRAY_TYPE(seq_range) *a) {
		seq_range_array_add_range(a, seq1, seq2);
		return 0U;
	};
}

auto remove(uint32_t seq)
{
	// The cast turns found or not found into 1 or 0, to fit the common result type.
	return [=](ARRAY_TYPE(seq_range) *a) { return (unsigned int)seq_range_array_remove(a, seq); };
}

auto remove_range(uint32_t seq1, uint32_t seq2)
{
	// The return value is the number of members removed, not the number of ranges touched.
	return [=](ARRAY_TYPE(seq_range) *a) { return seq_range_array_remove_range(a, seq1, seq2); };
}

auto invert(uint32_t min_seq, uint32_t max_seq)
{
	return [=](ARRAY_TYPE(seq_range) *a) {
		seq_range_array_invert(a, min_seq, max_seq);
		return 0U;
	};
}

// Runs op(dest, src) with src holding the given ranges.
auto with_src(const ranges &src_ranges,
	      unsigned int (*op)(ARRAY_TYPE(seq_range) *, const ARRAY_TYPE(seq_range) *))
{
	// Capturing by value copies the ranges behind the reference, so the lambda does not depend on
	// the caller's temporary.
	return [=](ARRAY_TYPE(seq_range) *a) {
		// The source array is built for each call and freed on return, after the result has been
		// computed.
		seq_set src(src_ranges);
		return op(a, &src.arr);
	};
}

// Gives the merge, which has no result to check, the function pointer type that with_src takes.
unsigned int merge(ARRAY_TYPE(seq_range) *dest, const ARRAY_TYPE(seq_range) *src)
{
	seq_range_array_merge(dest, src);
	return 0;
}

TEST(SeqRange, Add)
{
	// In "joins two", 4 links the first two ranges into { 1, 7 }, 8 extends that to { 1, 8 }, and
	// 9 closes the gap to { 10, 12 }, leaving { 1, 12 }.
	run_cases({
		{ "ascending", {}, add({ 1, 2, 3, 5 }), { { 1, 3 }, { 5, 5 } }, 0 },
		{ "gap filled", {}, add({ 1, 2, 3, 5, 4 }), { { 1, 5 } }, 0 },
		{ "after first", { { 1, 3 }, { 10, 12 } }, add({ 4 }), { { 1, 4 }, { 10, 12 } }, 0 },
		{ "before second", { { 1, 4 }, { 10, 12 } }, add({ 9 }), { { 1, 4 }, { 9, 12 } }, 0 },
		{ "before first", { { 5, 6 } }, add({ 4, 2 }), { { 2, 2 }, { 4, 6 } }, 0 },
		{ "existing", { { 1, 3 }, { 10, 12 } }, add({ 2, 11, 1, 12 }),
		  { { 1, 3 }, { 10, 12 } }, 0 },
		{ "alone in a gap", { { 1, 3 }, { 10, 12 }, { 20, 22 } }, add({ 6, 15 }),
		  { { 1, 3 }, { 6, 6 }, { 10, 12 }, { 15, 15 }, { 20, 22 } }, 0 },
		{ "joins two", { { 1, 3 }, { 5, 7 }, { 10, 12 } }, add({ 4, 8, 9 }), { { 1, 12 } }, 0 },
		{ "grows a middle range", { { 1, 3 }, { 6, 7 }, { 20, 22 } }, add({ 8, 5 }),
		  { { 1, 3 }, { 5, 8 }, { 20, 22 } }, 0 },
		{ "highest", { { 1, 3 } }, add({ MAX, MAX - 1 }), { { 1, 3 }, { MAX - 1, MAX } }, 0 },
		// a last range that ends at the top is not followed by 0
		{ "0 below a range ending at the top", { { 5, MAX } }, add({ 0 }),
		  { { 0, 0 }, { 5, MAX } }, 0 },
		{ "0 next to 1", { { 1, MAX } }, add({ 0 }), { { 0, MAX } }, 0 },
		// and the top is not followed by a first range starting at 0
		{ "top inside a set starting at 0", { { 0, 3 }, { 10, MAX } }, add({ MAX, 5 }),
		  { { 0, 3 }, { 5, 5 }, { 10, MAX } }, 0 },
	});
}

TEST(SeqRange, AddCreatesTheArray)
{
	ARRAY_TYPE(seq_range) arr;
	// A zeroed struct stands for an array not created yet, so the add has to create it first.
	memset(&arr, 0, sizeof(arr));

	seq_range_array_add(&arr, 16, 7);
	ASSERT_TRUE(array_is_created(&arr));
	// The second argument of the add sets the initial allocation, here room for 16 ranges although
	// only one is stored.
	EXPECT_EQ(buffer_get_size(arr.arr.buffer), 16 * sizeof(struct seq_range));
	EXPECT_TRUE(seq_range_exists(&arr, 7));
	array_free(&arr);

	// removing from an array that was never created finds nothing
	EXPECT_FALSE(seq_range_array_remove(&arr, 7));
}

TEST(SeqRange, AddRange)
{
	// Touching ranges must be joined: 5 follows 4, so { 1, 4 } and 5 to 9 become { 1, 9 }. In
	// "covers several", 3 stays absent, so { 1, 2 } remains separate while the three ranges inside
	// 4 to 14 are absorbed.
	run_cases({
		{ "into empty", {}, add_range(5, 9), { { 5, 9 } }, 0 },
		{ "alone", { { 1, 2 }, { 20, 30 } }, add_range(5, 9), { { 1, 2 }, { 5, 9 }, { 20, 30 } }, 0 },
		{ "touches the previous", { { 1, 4 }, { 20, 30 } }, add_range(5, 9),
		  { { 1, 9 }, { 20, 30 } }, 0 },
		{ "touches the next", { { 1, 2 }, { 10, 30 } }, add_range(5, 9), { { 1, 2 }, { 5, 30 } }, 0 },
		{ "fills a gap", { { 1, 4 }, { 10, 30 } }, add_range(5, 9), { { 1, 30 } }, 0 },
		{ "covers several", { { 1, 2 }, { 5, 6 }, { 8, 9 }, { 12, 13 }, { 40, 50 } },
		  add_range(4, 14), { { 1, 2 }, { 4, 14 }, { 40, 50 } }, 0 },
		{ "inside one", { { 1, 20 } }, add_range(5, 9), { { 1, 20 } }, 0 },
		{ "overlaps the start", { { 5, 20 } }, add_range(1, 9), { { 1, 20 } }, 0 },
		{ "overlaps the end", { { 5, 20 } }, add_range(9, 30), { { 5, 30 } }, 0 },
		{ "ends inside a later range", { { 1, 2 }, { 5, 6 }, { 10, 20 } }, add_range(4, 15),
		  { { 1, 2 }, { 4, 20 } }, 0 },
		{ "one member", { { 1, 2 } }, add_range(3, 3), { { 1, 3 } }, 0 },
		{ "everything", { { 3, 4 }, { 9, 10 } }, add_range(0, MAX), { { 0, MAX } }, 0 },
		// ranges ending at the top: nothing follows them
		{ "to the top over a range to the top", { { 5, MAX } }, add_range(3, MAX),
		  { { 3, MAX } }, 0 },
		{ "to the top over several", { { 1, 2 }, { 10, 12 }, { 20, MAX } }, add_range(5, MAX),
		  { { 1, 2 }, { 5, MAX } }, 0 },
		{ "to the top touching the previous", { { 1, 4 }, { 20, MAX } }, add_range(5, MAX),
		  { { 1, MAX } }, 0 },
		{ "to the top alone", { { 1, 2 } }, add_range(4, MAX), { { 1, 2 }, { 4, MAX } }, 0 },
		{ "top inside a set starting at 0", { { 0, 3 }, { 10, MAX } }, add_range(MAX - 1, MAX),
		  { { 0, 3 }, { 10, MAX } }, 0 },
		{ "from 0", { { 3, 4 } }, add_range(0, 1), { { 0, 1 }, { 3, 4 } }, 0 },
		{ "from 0 touching", { { 2, 4 } }, add_range(0, 1), { { 0, 4 } }, 0 },
	});
}

TEST(SeqRange, Merge)
{
	// In "interleaved", { 4, 5 } extends { 1, 3 }, { 8, 8 } stays alone because 9 is absent, and {
	// 14, 29 } reaches 30 and so joins the range up to the top.
	run_cases({
		{ "into empty", {}, with_src({ { 1, 3 }, { 7, 9 } }, merge), { { 1, 3 }, { 7, 9 } }, 0 },
		{ "empty src", { { 1, 3 } }, with_src({}, merge), { { 1, 3 } }, 0 },
		{ "interleaved", { { 1, 3 }, { 10, 12 }, { 30, MAX } },
		  with_src({ { 4, 5 }, { 8, 8 }, { 14, 29 } }, merge),
		  { { 1, 5 }, { 8, 8 }, { 10, 12 }, { 14, MAX } }, 0 },
	});
}

TEST(SeqRange, Remove)
{
	// Removing an inner number splits a range in two, removing an end shortens it, and removing
	// the only member drops the range. A number that is not present returns 0 and leaves the set
	// as it was.
	run_cases({
		{ "splits", { { 1, 3 } }, remove(2), { { 1, 1 }, { 3, 3 } }, 1 },
		{ "one-member range", { { 1, 1 }, { 3, 3 } }, remove(1), { { 3, 3 } }, 1 },
		{ "start", { { 1, 3 }, { 5, 9 }, { 20, 30 } }, remove(5), { { 1, 3 }, { 6, 9 }, { 20, 30 } }, 1 },
		{ "end", { { 1, 3 }, { 5, 9 }, { 20, 30 } }, remove(9), { { 1, 3 }, { 5, 8 }, { 20, 30 } }, 1 },
		{ "middle range split", { { 1, 3 }, { 5, 9 }, { 20, 30 } }, remove(7),
		  { { 1, 3 }, { 5, 6 }, { 8, 9 }, { 20, 30 } }, 1 },
		{ "last range", { { 1, 3 }, { 5, 9 }, { 20, 30 } }, remove(25),
		  { { 1, 3 }, { 5, 9 }, { 20, 24 }, { 26, 30 } }, 1 },
		{ "in a gap", { { 1, 3 }, { 5, 9 }, { 20, 30 } }, remove(12),
		  { { 1, 3 }, { 5, 9 }, { 20, 30 } }, 0 },
		{ "below", { { 5, 9 } }, remove(4), { { 5, 9 } }, 0 },
		{ "above", { { 5, 9 } }, remove(10), { { 5, 9 } }, 0 },
		{ "empty", {}, remove(1), {}, 0 },
		{ "top", { { 1, MAX } }, remove(MAX), { { 1, MAX - 1 } }, 1 },
		{ "below the top", { { 1, MAX } }, remove(MAX - 1), { { 1, MAX - 2 }, { MAX, MAX } }, 1 },
	});
}

TEST(SeqRange, RemoveRange)
{
	// The counts cover only members that were present. "across three" removes 2 to 5, 8 to 9 and
	// 15 to 20, which is 4 + 2 + 6 = 12; the numbers in the gaps do not count.
	run_cases({
		{ "across three", { { 1, 5 }, { 8, 9 }, { 15, 30 } }, remove_range(2, 20),
		  { { 1, 1 }, { 21, 30 } }, 12 },
		{ "inside one", { { 1, 30 } }, remove_range(5, 9), { { 1, 4 }, { 10, 30 } }, 5 },
		{ "exactly one", { { 1, 3 }, { 5, 9 }, { 11, 12 } }, remove_range(5, 9),
		  { { 1, 3 }, { 11, 12 } }, 5 },
		{ "two members", { { 1, 9 } }, remove_range(4, 5), { { 1, 3 }, { 6, 9 } }, 2 },
		{ "one member", { { 1, 9 } }, remove_range(4, 4), { { 1, 3 }, { 5, 9 } }, 1 },
		{ "nothing there", { { 1, 3 }, { 20, 30 } }, remove_range(5, 15),
		  { { 1, 3 }, { 20, 30 } }, 0 },
		{ "whole ranges between the ends", { { 1, 2 }, { 4, 5 }, { 7, 8 }, { 10, 11 } },
		  remove_range(3, 9), { { 1, 2 }, { 10, 11 } }, 4 },
		{ "everything", { { 1, 2 }, { 4, MAX } }, remove_range(1, MAX), {}, MAX - 1 },
		{ "top part", { { 1, 2 }, { 10, 20 }, { 30, MAX } }, remove_range(15, MAX),
		  { { 1, 2 }, { 10, 14 } }, 6 + (MAX - 30 + 1) },
	});
}

TEST(SeqRange, RemoveSeqRange)
{
	// The sum follows the source ranges: 2 to 3 gives 2, 10 to 32 gives 11 from the first range
	// and 3 from the second, and 40 to 50 gives only 40 itself.
	run_cases({
		{ "several", { { 1, 20 }, { 30, 40 } },
		  with_src({ { 2, 3 }, { 10, 32 }, { 40, 50 } }, seq_range_array_remove_seq_range),
		  { { 1, 1 }, { 4, 9 }, { 33, 39 } }, 2 + 11 + 3 + 1 },
		{ "empty src", { { 1, 20 } }, with_src({}, seq_range_array_remove_seq_range),
		  { { 1, 20 } }, 0 },
	});
}

TEST(SeqRange, Intersect)
{
	// The result counts the members dropped from the destination, not those kept. In "two ranges",
	// 3, 4, 8, 9 and 10 stay while 1, 2, 5, 6 and 7 go, hence 5.
	run_cases({
		{ "two ranges", { { 1, 10 } }, with_src({ { 3, 4 }, { 8, 20 } }, seq_range_array_intersect),
		  { { 3, 4 }, { 8, 10 } }, 5 },
		{ "empty src", { { 1, 10 }, { 20, MAX } }, with_src({}, seq_range_array_intersect), {},
		  10 + (MAX - 20 + 1) },
		{ "src from 1", { { 1, 10 } }, with_src({ { 1, 5 } }, seq_range_array_intersect),
		  { { 1, 5 } }, 5 },
		{ "src to the top", { { 1, MAX } }, with_src({ { 10, MAX } }, seq_range_array_intersect),
		  { { 10, MAX } }, 9 },
		{ "disjoint", { { 1, 5 } }, with_src({ { 6, 9 } }, seq_range_array_intersect), {}, 5 },
		{ "same", { { 1, 5 }, { 7, 7 } }, with_src({ { 1, 5 }, { 7, 7 } }, seq_range_array_intersect),
		  { { 1, 5 }, { 7, 7 } }, 0 },
	});
}

TEST(SeqRange, Invert)
{
	// The result is every number within the bounds that was not in the set. When a range starts at
	// 0 or ends at the top there is no gap on that side, and stepping one past it would wrap
	// around.
	run_cases({
		{ "one inside", { { 3, 4 } }, invert(1, 10), { { 1, 2 }, { 5, 10 } }, 0 },
		{ "the whole bounds", { { 1, 10 } }, invert(1, 10), {}, 0 },
		{ "empty", {}, invert(1, 10), { { 1, 10 } }, 0 },
		{ "at both bounds", { { 1, 2 }, { 5, 6 }, { 9, 10 } }, invert(1, 10),
		  { { 3, 4 }, { 7, 8 } }, 0 },
		{ "at the lower bound", { { 1, 2 }, { 5, 6 } }, invert(1, 10), { { 3, 4 }, { 7, 10 } }, 0 },
		{ "at the upper bound", { { 3, 4 }, { 9, 10 } }, invert(1, 10), { { 1, 2 }, { 5, 8 } }, 0 },
		{ "range ending at the top", { { 5, MAX } }, invert(1, MAX), { { 1, 4 } }, 0 },
		{ "gap up to the top", { { 1, 4 } }, invert(1, MAX), { { 5, MAX } }, 0 },
		{ "both ends at the limits", { { 0, 3 }, { 10, MAX } }, invert(0, MAX), { { 4, 9 } }, 0 },
		{ "from 0", { { 2, 3 } }, invert(0, 5), { { 0, 1 }, { 4, 5 } }, 0 },
	});
}

TEST(SeqRange, InvertCreatesTheArray)
{
	ARRAY_TYPE(seq_range) arr;
	memset(&arr, 0, sizeof(arr));

	// With no array there are no members, so inverting yields the full bounds as one range.
	seq_range_array_invert(&arr, 3, 8);
	ASSERT_TRUE(array_is_created(&arr));
	unsigned int count;
	const struct seq_range *range = array_get(&arr, &count);
	ASSERT_EQ(count, 1U);
	EXPECT_EQ(range[0].seq1, 3U);
	EXPECT_EQ(range[0].seq2, 8U);
	array_free(&arr);
}

TEST(SeqRange, LookupExistsCount)
{
	seq_set set({ { 3, 5 }, { 10, 10 }, { 20, MAX } });
	// For a missing number, idx is the position of the first range above it, where a new range
	// would go: 6 lies between { 3, 5 } and { 10, 10 } and gives 1.
	static const struct {
		uint32_t seq;
		bool found;
		unsigned int idx;
	} cases[] = {
		{ 1, false, 0 }, { 3, true, 0 }, { 5, true, 0 }, { 6, false, 1 }, { 10, true, 1 },
		{ 11, false, 2 }, { 19, false, 2 }, { 20, true, 2 }, { MAX, true, 2 },
	};
	for (const auto &c : cases) {
		// The preset 999 shows up if the lookup leaves idx unwritten, including when nothing is
		// found.
		unsigned int idx = 999;
		EXPECT_EQ(seq_range_lookup(&set.arr, c.seq, &idx), c.found) << c.seq;
		EXPECT_EQ(idx, c.idx) << c.seq;
		EXPECT_EQ(seq_range_exists(&set.arr, c.seq), c.found) << c.seq;
	}
	EXPECT_EQ(seq_range_count(&set.arr), 3 + 1 + (MAX - 20 + 1));

	seq_set empty;
	unsigned int idx = 999;
	EXPECT_FALSE(seq_range_lookup(&empty.arr, 5, &idx));
	EXPECT_EQ(idx, 0U);
	EXPECT_EQ(seq_range_count(&empty.arr), 0U);

	// This set has 4294967295 members, the most that a 32-bit count can hold; adding 0 would make
	// one too many.
	seq_set all({ { 1, MAX } });
	EXPECT_EQ(seq_range_count(&all.arr), MAX);
}

TEST(SeqRange, HaveCommon)
{
	static const struct {
		ranges set1, set2;
		bool common;
	} cases[] = {
		{ { { 1, 2 }, { 8, 9 } }, { { 5, 6 }, { 20, 30 } }, false },
		{ { { 1, 10 } }, { { 10, 10 } }, true },
		{ { { 1, 2 }, { 30, 40 } }, { { 3, 29 }, { 40, 41 } }, true },
		{ { { 5, MAX } }, { { MAX, MAX } }, true },
		{ { { 1, 3 } }, {}, false },
		{ {}, {}, false },
	};
	// Having a common member does not depend on the order of the sets, so both orders must agree.
	for (const auto &c : cases) {
		seq_set set1(c.set1), set2(c.set2);
		EXPECT_EQ(seq_range_array_have_common(&set1.arr, &set2.arr), c.common);
		EXPECT_EQ(seq_range_array_have_common(&set2.arr, &set1.arr), c.common);
	}
}

TEST(SeqRange, IterNth)
{
	// Positions count members across ranges from 0: 0, 1 and 2 are 5, 6 and 7, position 3 is 10,
	// and 4 is past the end.
	seq_set set({ { 5, 7 }, { 10, 10 } });
	struct seq_range_iter iter;
	uint32_t seq = 0;

	// One iterator serves the whole walk, so a step back or a lookup past the end must not spoil
	// the lookups that follow.
	seq_range_array_iter_init(&iter, &set.arr);
	static const struct {
		unsigned int n;
		bool found;
		uint32_t seq;
	} walk[] = {
		// forwards, then back to an earlier position, then past the end
		{ 0, true, 5 }, { 2, true, 7 }, { 3, true, 10 }, { 1, true, 6 }, { 3, true, 10 },
		{ 4, false, 0 }, { 0, true, 5 },
	};
	for (const auto &w : walk) {
		seq = 0;
		EXPECT_EQ(seq_range_array_iter_nth(&iter, w.n, &seq), w.found) << w.n;
		if (w.found) {
			EXPECT_EQ(seq, w.seq) << w.n;
		}
	}

	seq_set big({ { 1, 2 }, { 10, MAX } });
	seq_range_array_iter_init(&iter, &big.arr);
	// 1 and 2 take positions 0 and 1 and 10 takes position 2, so number n of the second range is
	// at n - 8. The top is therefore at MAX - 8, written here as MAX - 9 + 1.
	EXPECT_TRUE(seq_range_array_iter_nth(&iter, MAX - 9 + 1, &seq));
	EXPECT_EQ(seq, MAX);
	EXPECT_FALSE(seq_range_array_iter_nth(&iter, MAX - 9 + 2, &seq));
}

TEST(SeqRangeDeathTest, InvertOutOfBounds)
{
	// Each call below breaks one bound only: 4 is above the first member 3 while 20 is high
	// enough, and 11 is below the last member 12 while 1 is low enough.
	seq_set set({ { 3, 12 } });

	EXPECT_DEATH(seq_range_array_invert(&set.arr, 4, 20),
		     "assertion failed: " + exact_re("(range[0].seq1 >= min_seq)"));
	EXPECT_DEATH(seq_range_array_invert(&set.arr, 1, 11),
		     "assertion failed: " + exact_re("(range[count-1].seq2 <= max_seq)"));
}

// Random operations within a window of numbers, compared with a plain set:
// one window at the bottom and one at the top of the number range.
class SeqRangeModel : public testing::TestWithParam<uint32_t> {
protected:
	uint32_t lo() const { return GetParam(); }
	// The window holds 64 numbers; starting at MAX - 63 it ends exactly at MAX without wrapping.
	uint32_t hi() const { return GetParam() + 63; }

	static std::set<uint32_t> members(const ranges &r)
	{
		std::set<uint32_t> ret;
		// The counter has 64 bits because a 32-bit one would wrap from MAX to 0 and never end the
		// loop.
		for (const auto &[seq1, seq2] : r)
			for (uint64_t seq = seq1; seq <= seq2; seq++)
				ret.insert((uint32_t)seq);
		return ret;
	}

	ranges random_set(std::mt19937 &rng, std::set<uint32_t> *model_r)
	{
		ranges r;
		// The first range starts at most 3 above the lower bound, so the set is never empty.
		uint64_t seq = lo() + rng() % 4;

		while (seq <= hi()) {
			uint64_t end = std::min<uint64_t>(seq + rng() % 6, hi());
			r.push_back({ (uint32_t)seq, (uint32_t)end });
			// The next start is at least two above the last end, as a valid set requires: after an
			// end of 8 it is 10 to 14. In 64 bits it can pass the top and end the loop.
			seq = end + 2 + rng() % 5;
		}
		*model_r = members(r);
		return r;
	}
};

TEST_P(SeqRangeModel, MatchesAPlainSet)
{
	// The seed depends only on the parameter, so a failing round comes up again on the next run.
	std::mt19937 rng(GetParam() ^ 0x5eed);

	for (unsigned int round = 0; round < 3000; round++) {
		std::set<uint32_t> model, other;
		ranges start = random_set(rng, &model);
		ranges src_ranges = random_set(rng, &other);
		seq_set set(start), src(src_ranges);
		uint32_t a = lo() + rng() % 64, b = lo() + rng() % 64;
		if (a > b)
			std::swap(a, b);
		// Operations that return nothing leave both values at 0, so the comparison after the
		// switch holds for them too.
		unsigned int result = 0, expected = 0;
		unsigned int op = rng() % 8;

		switch (op) {
		case 0:
			seq_range_array_add(&set.arr, 0, a);
			model.insert(a);
			break;
		case 1:
			seq_range_array_add_range(&set.arr, a, b);
			for (uint64_t s = a; s <= b; s++)
				model.insert((uint32_t)s);
			break;
		case 2:
			result = seq_range_array_remove(&set.arr, a);
			expected = model.erase(a);
			break;
		case 3:
			result = seq_range_array_remove_range(&set.arr, a, b);
			for (uint64_t s = a; s <= b; s++)
				expected += model.erase((uint32_t)s);
			break;
		case 4:
			seq_range_array_merge(&set.arr, &src.arr);
			model.insert(other.begin(), other.end());
			break;
		case 5:
			result = seq_range_array_remove_seq_range(&set.arr, &src.arr);
			for (uint32_t s : other)
				expected += model.erase(s);
			break;
		case 6: {
			// The expected count goes up for each member missing from the other set, matching the
			// number that the intersection drops.
			result = seq_range_array_intersect(&set.arr, &src.arr);
			std::set<uint32_t> kept;
			for (uint32_t s : model) {
				if (other.count(s) != 0)
					kept.insert(s);
				else
					expected++;
			}
			model = kept;
			break;
		}
		case 7: {
			// The bounds are the window itself, which contains every member, as the inversion
			// demands.
			seq_range_array_invert(&set.arr, lo(), hi());
			std::set<uint32_t> inverted;
			for (uint64_t s = lo(); s <= hi(); s++)
				if (model.count((uint32_t)s) == 0)
					inverted.insert((uint32_t)s);
			model = inverted;
			break;
		}
		}

		ranges got = set.get();
		expect_valid(got);
		// Bounds are asserted before the ranges are expanded into single numbers; a wrongly huge
		// range would otherwise insert up to billions of elements.
		for (const auto &[seq1, seq2] : got) {
			ASSERT_GE(seq1, lo()) << "round " << round << " op " << op;
			ASSERT_LE(seq2, hi()) << "round " << round << " op " << op;
		}
		ASSERT_EQ(members(got), model) << "round " << round << " op " << op;
		ASSERT_EQ(result, expected) << "round " << round << " op " << op;
		ASSERT_EQ(seq_range_count(&set.arr), model.size());
		// The model now holds the state after the operation, while other still describes the
		// source set, so the pair predicts the answer.
		ASSERT_EQ(seq_range_array_have_common(&set.arr, &src.arr),
			  std::any_of(model.begin(), model.end(),
				      [&](uint32_t s) { return other.count(s) != 0; }));
		uint32_t probe = lo() + rng() % 64;
		ASSERT_EQ(seq_range_exists(&set.arr, probe), model.count(probe) != 0);
		struct seq_range_iter iter;
		seq_range_array_iter_init(&iter, &set.arr);
		unsigned int n = 0;
		uint32_t seq;
		// std::set iterates in ascending order, so the n-th element must be the n-th member;
		// afterwards n equals the size and the lookup must fail.
		for (uint32_t s : model) {
			ASSERT_TRUE(seq_range_array_iter_nth(&iter, n++, &seq));
			ASSERT_EQ(seq, s);
		}
		ASSERT_FALSE(seq_range_array_iter_nth(&iter, n, &seq));
	}
}

// The windows cover 1 to 64 and the 64 highest numbers. 0 lies in neither, so only the tables
// exercise it.
INSTANTIATE_TEST_SUITE_P(Windows, SeqRangeModel, testing::Values(1U, MAX - 63),
			 [](const testing::TestParamInfo<uint32_t> &info) {
				 return info.param == 1 ? "Bottom" : "Top";
			 });

}
