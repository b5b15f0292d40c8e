// Bucket counts for the hash tables: one prime a little above each power of two.
// Growing to the next size roughly doubles the table.
#ifndef PRIMES_H
#define PRIMES_H

// The prime just above 2^(b+1) for the highest set bit b of num (17 for num
// below 16; the largest prime below 2^32 for bit 31).
unsigned int primes_closest(unsigned int num);

#endif
