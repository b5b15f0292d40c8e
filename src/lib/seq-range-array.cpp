// Sets of message sequence numbers or UIDs as sorted arrays of closed ranges.
// The ranges never overlap or touch, so every set has one representation, up to 4294967295.
#include "lib.h"
#include "seq-range-array.h"

// Neighbour tests are done in 64 bits: a range ending at 4294967295 has no
// follower and one starting at 0 has no predecessor.
static inline bool seq_is_next(uint32_t seq, uint32_t next)
{
	return (uint64_t)seq + 1 == next;
}

// Both ends count, so 5 to 7 gives 3. The full range 0 to 4294967295 wraps to 0 in 32 bits, which
// is why seq_range_array_iter_nth() makes its own comparison in 64 bits.
static inline unsigned int seq_range_length(const struct seq_range *range)
{
	return range->seq2 - range->seq1 + 1;
}

bool seq_range_lookup(const ARRAY_TYPE(seq_range) *array, uint32_t seq, unsigned int *idx_r)
{
	unsigned int count;
	const struct seq_range *data = array_get(array, &count);
	unsigned int left = 0, right = count;

	// Ranges before left end below seq and ranges from right on begin above it. When the two meet
	// without a hit, left is therefore the insertion point, which is count if seq lies above every
	// range.
	while (left < right) {
		unsigned int idx = (left + right) / 2;

		if (seq < data[idx].seq1)
			right = idx;
		else if (seq > data[idx].seq2)
			left = idx + 1;
		else {
			*idx_r = idx;
			return true;
		}
	}
	*idx_r = left;
	return false;
}

bool seq_range_exists(const ARRAY_TYPE(seq_range) *array, uint32_t seq)
{
	unsigned int idx;

	return seq_range_lookup(array, seq, &idx);
}

static void seq_range_insert(ARRAY_TYPE(seq_range) *array, unsigned int idx,
			     uint32_t seq1, uint32_t seq2)
{
	struct seq_range range = { seq1, seq2 };

	array_insert(array, idx, &range, 1);
}

void seq_range_array_add(ARRAY_TYPE(seq_range) *array, unsigned int init_count, uint32_t seq)
{
	unsigned int count, idx;

	if (!array_is_created(array))
		array_create(array, default_pool, init_count);

	// An insert may move the array's memory, so data is not touched again after one.
	struct seq_range *data = array_get_modifiable(array, &count);
	if (count == 0) {
		seq_range_insert(array, 0, seq, seq);
		return;
	}

	// appending in ascending order is the common case
	if (seq_is_next(data[count - 1].seq2, seq)) {
		data[count - 1].seq2 = seq;
		return;
	}
	if (seq > data[count - 1].seq2) {
		seq_range_insert(array, count, seq, seq);
		return;
	}
	if (seq_is_next(seq, data[0].seq1)) {
		data[0].seq1 = seq;
		return;
	}
	if (seq < data[0].seq1) {
		seq_range_insert(array, 0, seq, seq);
		return;
	}

	// The tests above leave only a seq between the first start and the last end, so a miss falls
	// in a gap between two ranges.
	if (seq_range_lookup(array, seq, &idx))
		return;
	i_assert(idx < count);
	i_assert(data[idx].seq1 > seq);

	// Filling a gap of one must join both neighbours to keep ranges from touching: adding 4 to
	// {1-3, 5-7} first gives 4-7, then 1-7 with the second range deleted.
	if (seq_is_next(seq, data[idx].seq1)) {
		data[idx].seq1 = seq;
		if (idx > 0 && seq_is_next(data[idx - 1].seq2, seq)) {
			data[idx - 1].seq2 = data[idx].seq2;
			array_delete(array, idx, 1);
		}
	} else if (idx > 0 && seq_is_next(data[idx - 1].seq2, seq)) {
		data[idx - 1].seq2 = seq;
	} else {
		seq_range_insert(array, idx, seq, seq);
	}
}

void seq_range_array_add_range(ARRAY_TYPE(seq_range) *array, uint32_t seq1, uint32_t seq2)
{
	unsigned int count, idx1, idx2;

	i_assert(seq1 <= seq2);

	(void)seq_range_lookup(array, seq1, &idx1);
	(void)seq_range_lookup(array, seq2, &idx2);
	struct seq_range *data = array_get_modifiable(array, &count);

	// A range ending right before seq1 has to grow rather than gain a touching neighbour, so
	// merging starts there.
	if (idx1 > 0 && seq_is_next(data[idx1 - 1].seq2, seq1))
		idx1--;

	// Equal indexes can also mean that both ends lie in, or touch, one existing range. The
	// distance tests send those cases on to the merge below.
	if (idx1 == idx2 &&
	    (idx1 == count || data[idx1].seq1 > (uint64_t)seq2 + 1) &&
	    (idx1 == 0 || (uint64_t)data[idx1 - 1].seq2 + 1 < seq1)) {
		// touches nothing
		seq_range_insert(array, idx1, seq1, seq2);
		return;
	}

	i_assert(idx1 < count);
	if (seq1 < data[idx1].seq1)
		data[idx1].seq1 = seq1;
	if (data[idx1].seq2 >= seq2)
		return;

	// idx2 becomes the last range to swallow. Adding 4-10 to {1-3, 6-8, 12-14} gives idx1 0 and
	// steps idx2 from 2 back to 1, for {1-10, 12-14}. Adding 4-11 touches 12, so idx2 stays 2 and
	// the result is {1-14}.
	if (idx2 == count || data[idx2].seq1 > (uint64_t)seq2 + 1)
		idx2--;
	data[idx1].seq2 = I_MAX(seq2, data[idx2].seq2);
	array_delete(array, idx1 + 1, idx2 - idx1);
}

void seq_range_array_merge(ARRAY_TYPE(seq_range) *dest, const ARRAY_TYPE(seq_range) *src)
{
	if (array_count(dest) == 0) {
		array_append_array(dest, src);
		return;
	}

	unsigned int count;
	const struct seq_range *range = array_get(src, &count);
	for (unsigned int i = 0; i < count; i++)
		seq_range_array_add_range(dest, range[i].seq1, range[i].seq2);
}

bool seq_range_array_remove(ARRAY_TYPE(seq_range) *array, uint32_t seq)
{
	unsigned int count, idx;

	if (!array_is_created(array))
		return false;
	struct seq_range *data = array_get_modifiable(array, &count);
	if (count == 0 || seq < data[0].seq1 || seq > data[count - 1].seq2)
		return false;

	// The first and last ranges are tried before the binary search. The bounds test above ensures
	// that seq really lies inside the range picked here.
	if (seq <= data[0].seq2)
		idx = 0;
	else if (seq >= data[count - 1].seq1)
		idx = count - 1;
	else if (!seq_range_lookup(array, seq, &idx))
		return false;

	if (data[idx].seq1 == seq && data[idx].seq2 == seq)
		array_delete(array, idx, 1);
	else if (data[idx].seq1 == seq)
		data[idx].seq1++;
	else if (data[idx].seq2 == seq)
		data[idx].seq2--;
	else {
		// seq is strictly inside, so both halves are non-empty: removing 5 from 3-8 leaves 3-4 and
		// 6-8. The old end is saved because the range is shortened before the upper half is
		// inserted.
		uint32_t seq2 = data[idx].seq2;

		data[idx].seq2 = seq - 1;
		seq_range_insert(array, idx + 1, seq + 1, seq2);
	}
	return true;
}

unsigned int seq_range_array_remove_range(ARRAY_TYPE(seq_range) *array,
					  uint32_t seq1, uint32_t seq2)
{
	unsigned int remove_count = 0, count, idx;

	// Taking out the ends first splits ranges that cross them. Removing 3-7 from {1-10} gives
	// {1-2, 4-6, 8-10}, and the loop below then drops 4-6, for a total of 5.
	if (seq_range_array_remove(array, seq1))
		remove_count++;
	if (seq1 == seq2)
		return remove_count;
	if (seq_range_array_remove(array, seq2))
		remove_count++;
	if ((uint64_t)seq1 + 1 >= seq2)
		return remove_count;

	// with both ends removed, every range that begins between them lies
	// wholly inside
	(void)seq_range_lookup(array, seq1 + 1, &idx);
	const struct seq_range *data = array_get(array, &count);
	if (idx < count)
		i_assert(data[idx].seq1 >= seq1);

	unsigned int end = idx;
	for (; end < count && data[end].seq1 <= seq2 - 1; end++)
		remove_count += seq_range_length(&data[end]);
	array_delete(array, idx, end - idx);
	return remove_count;
}

unsigned int seq_range_array_remove_seq_range(ARRAY_TYPE(seq_range) *dest,
					      const ARRAY_TYPE(seq_range) *src)
{
	unsigned int remove_count = 0, count;
	const struct seq_range *range = array_get(src, &count);

	for (unsigned int i = 0; i < count; i++)
		remove_count += seq_range_array_remove_range(dest, range[i].seq1, range[i].seq2);
	return remove_count;
}

unsigned int seq_range_array_intersect(ARRAY_TYPE(seq_range) *dest,
				       const ARRAY_TYPE(seq_range) *src)
{
	unsigned int remove_count = 0, count;
	const struct seq_range *range = array_get(src, &count);
	// The gaps between the ranges of src are removed from dest, counting from 1. With src {3-5,
	// 9-10} these are 1-2, 6-8 and 11-4294967295.
	uint32_t last = 0;

	if (count == 0)
		return seq_range_array_remove_range(dest, 1, UINT32_MAX);

	for (unsigned int i = 0; i < count; i++) {
		if (range[i].seq1 > (uint64_t)last + 1)
			remove_count += seq_range_array_remove_range(dest, last + 1,
								     range[i].seq1 - 1);
		last = range[i].seq2;
	}
	// After a range ending at 4294967295, last + 1 would wrap to 0 and the call would empty dest.
	if (last != UINT32_MAX)
		remove_count += seq_range_array_remove_range(dest, last + 1, UINT32_MAX);
	return remove_count;
}

bool seq_range_array_have_common(const ARRAY_TYPE(seq_range) *array1,
				 const ARRAY_TYPE(seq_range) *array2)
{
	unsigned int count1, count2, i1 = 0, i2 = 0;
	const struct seq_range *range1 = array_get(array1, &count1);
	const struct seq_range *range2 = array_get(array2, &count2);

	while (i1 < count1 && i2 < count2) {
		if (range1[i1].seq1 <= range2[i2].seq2 && range2[i2].seq1 <= range1[i1].seq2)
			return true;
		// The ranges are disjoint here, so the one that begins first also ends before the other
		// begins. It cannot meet any later range of the other array and can be skipped.
		if (range1[i1].seq1 < range2[i2].seq1)
			i1++;
		else
			i2++;
	}
	return false;
}

unsigned int seq_range_count(const ARRAY_TYPE(seq_range) *array)
{
	unsigned int count, seq_count = 0;
	const struct seq_range *range = array_get(array, &count);

	for (unsigned int i = 0; i < count; i++)
		seq_count += seq_range_length(&range[i]);
	return seq_count;
}

void seq_range_array_invert(ARRAY_TYPE(seq_range) *array, uint32_t min_seq, uint32_t max_seq)
{
	unsigned int count;

	if (!array_is_created(array))
		array_create(array, default_pool, 4);

	struct seq_range *range = array_get_modifiable(array, &count);
	if (count == 0) {
		seq_range_insert(array, 0, min_seq, max_seq);
		return;
	}
	i_assert(range[0].seq1 >= min_seq);
	i_assert(range[count-1].seq2 <= max_seq);

	if (count == 1 && range[0].seq1 == min_seq && range[0].seq2 == max_seq) {
		array_clear(array);
		return;
	}

	// the first member not yet covered: beyond 4294967295 after a range
	// that ends there
	uint64_t next_seq = min_seq;
	// Each range is rewritten as the gap before it, or deleted when there is no gap, in which case
	// i stays on the range that moved up. With bounds 1 and 10, {3-5, 9-10} becomes {1-2, 6-8}.
	for (unsigned int i = 0; i < count; ) {
		uint32_t seq2 = range[i].seq2;

		if (range[i].seq1 == next_seq) {
			array_delete(array, i, 1);
			range = array_get_modifiable(array, &count);
		} else {
			// The new end comes from the old start, so it must be set before seq1 is overwritten.
			range[i].seq2 = range[i].seq1 - 1;
			range[i].seq1 = next_seq;
			i++;
		}
		next_seq = (uint64_t)seq2 + 1;
	}
	if (next_seq <= max_seq)
		seq_range_insert(array, count, next_seq, max_seq);
}

void seq_range_array_iter_init(struct seq_range_iter *iter_r, const ARRAY_TYPE(seq_range) *array)
{
	memset(iter_r, 0, sizeof(*iter_r));
	// Only the pointer is kept: the array must outlive the iterator, and changing its ranges makes
	// the remembered position stale.
	iter_r->array = array;
}

bool seq_range_array_iter_nth(struct seq_range_iter *iter, unsigned int n, uint32_t *seq_r)
{
	unsigned int count;
	const struct seq_range *range = array_get(iter->array, &count);

	if (n < iter->prev_n) {
		// going backwards: start over
		iter->prev_n = 0;
		iter->prev_idx = 0;
	}
	i_assert(n >= iter->prev_n);

	// Whole ranges are skipped until n falls inside one. For {3-5, 9-10} and n = 3, the first
	// range moves prev_n to 3, and the second yields 9.
	for (; iter->prev_idx < count; iter->prev_idx++) {
		const struct seq_range *cur = &range[iter->prev_idx];
		unsigned int diff = n - iter->prev_n;

		if ((uint64_t)diff < (uint64_t)cur->seq2 - cur->seq1 + 1) {
			*seq_r = cur->seq1 + diff;
			return true;
		}
		iter->prev_n += seq_range_length(cur);
	}
	return false;
}
