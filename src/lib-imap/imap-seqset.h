// IMAP sequence sets ("1,3:5,7:*") read into sequence ranges.
// "*" is 4294967295; a written 4294967295 reads as 4294967294 and anything larger is an error.
#ifndef IMAP_SEQSET_H
#define IMAP_SEQSET_H

#include "seq-range-array.h"

// Adds every range to dest, which must be created. 0, or -1 on a syntax
// error (the ranges before it stay added).
int imap_seq_set_parse(const char *str, ARRAY_TYPE(seq_range) *dest);
// Exactly one range; a reversed range is swapped. 0 or -1.
int imap_seq_range_parse(const char *str, uint32_t *seq1_r, uint32_t *seq2_r);

#endif
