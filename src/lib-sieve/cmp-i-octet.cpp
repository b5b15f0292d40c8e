// The "i;octet" comparator: plain byte order, every byte significant. Never fails.
#include "lib.h"
#include "sieve-comparators.h"

// The final false turns case folding off in the helper that i;ascii-casemap calls with true. Here
// "A" (65) therefore sorts before "a" (97), and the two are not equal.
static int cmp_i_octet_compare(const struct sieve_comparator *cmp ATTR_UNUSED,
			       const char *val1, size_t val1_size, const char *val2,
			       size_t val2_size)
{
	return sieve_comparator_bytes_compare(val1, val1_size, val2, val2_size, false);
}

// Hands on the addresses of both positions, so the helper can move the caller's val and key; this
// too is without case folding.
static bool cmp_i_octet_char_match(const struct sieve_comparator *cmp ATTR_UNUSED,
				   const char **val, const char *val_end, const char **key,
				   const char *key_end)
{
	return sieve_comparator_bytes_match(val, val_end, key, key_end, false);
}

const struct sieve_comparator i_octet_comparator = {
	.object = { "i;octet", &comparator_operand, 0 },
	.flags = SIEVE_COMPARATOR_FLAG_ORDERING | SIEVE_COMPARATOR_FLAG_EQUALITY |
		SIEVE_COMPARATOR_FLAG_PREFIX_MATCH | SIEVE_COMPARATOR_FLAG_SUBSTRING_MATCH,
	.compare = cmp_i_octet_compare,
	.char_match = cmp_i_octet_char_match,
	.char_skip = sieve_comparator_octet_skip
};
