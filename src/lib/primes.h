// Bucket counts for the hash tables: one prime a little above each power of two.
// Growing to the next size roughly doubles the table.
#ifndef PRIMES_H
#define PRIMES_H

// The prime just above 2^(b+1) for the highest set bit b of num (17 for num
// below 16; the largest prime below 2^32 for bit 31).
unsigned int primes_closest(unsigned int num);
// The bucket count a table of count entries in size buckets moves to, or 0 to
// keep its size: between 0.3 and 2 entries a bucket, never below initial_size.
// With grow only a larger count is taken.
unsigned int primes_table_resize(unsigned int count, unsigned int size,
				 unsigned int initial_size, bool grow);

#endif
