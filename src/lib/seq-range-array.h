// Sets of message sequence numbers or UIDs as sorted arrays of closed ranges.
// The ranges never overlap or touch, so every set has one representation, up to 4294967295.
#ifndef SEQ_RANGE_ARRAY_H
#define SEQ_RANGE_ARRAY_H

#include <cstdint>

#include "array.h"

struct seq_range {
	uint32_t seq1, seq2;
};
ARRAY_DEFINE_TYPE(seq_range, struct seq_range);

struct seq_range_iter {
	const ARRAY_TYPE(seq_range) *array;
	// The position of the first member of range prev_idx.
	unsigned int prev_n;
	unsigned int prev_idx;
};

// true with the index of the range holding seq, else false with the index of
// the first range beginning above it (the insertion point).
bool seq_range_lookup(const ARRAY_TYPE(seq_range) *array, uint32_t seq, unsigned int *idx_r);
bool seq_range_exists(const ARRAY_TYPE(seq_range) *array, uint32_t seq);

// Creates the array in the default pool with room for init_count ranges
// when it is not created yet.
void seq_range_array_add(ARRAY_TYPE(seq_range) *array, unsigned int init_count, uint32_t seq);
// seq1 <= seq2.
void seq_range_array_add_range(ARRAY_TYPE(seq_range) *array, uint32_t seq1, uint32_t seq2);
void seq_range_array_merge(ARRAY_TYPE(seq_range) *dest, const ARRAY_TYPE(seq_range) *src);

// true when seq was a member. An array that is not created counts as empty.
bool seq_range_array_remove(ARRAY_TYPE(seq_range) *array, uint32_t seq);
// These return how many members were removed.
unsigned int seq_range_array_remove_range(ARRAY_TYPE(seq_range) *array,
					  uint32_t seq1, uint32_t seq2);
unsigned int seq_range_array_remove_seq_range(ARRAY_TYPE(seq_range) *dest,
					      const ARRAY_TYPE(seq_range) *src);
// Removes from dest every member that is not in src.
unsigned int seq_range_array_intersect(ARRAY_TYPE(seq_range) *dest,
				       const ARRAY_TYPE(seq_range) *src);

bool seq_range_array_have_common(const ARRAY_TYPE(seq_range) *array1,
				 const ARRAY_TYPE(seq_range) *array2);
unsigned int seq_range_count(const ARRAY_TYPE(seq_range) *array);

// The members of [min_seq, max_seq] that were not in the set; every member
// must lie within these bounds. Creates the array in the default pool when
// it is not created yet.
void seq_range_array_invert(ARRAY_TYPE(seq_range) *array, uint32_t min_seq, uint32_t max_seq);

// The member at position n (from 0, ascending); false when the set has no
// more than n members. Ascending positions continue where the last one stopped.
void seq_range_array_iter_init(struct seq_range_iter *iter_r, const ARRAY_TYPE(seq_range) *array);
bool seq_range_array_iter_nth(struct seq_range_iter *iter, unsigned int n, uint32_t *seq_r);

#endif
