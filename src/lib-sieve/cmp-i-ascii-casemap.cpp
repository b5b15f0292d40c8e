// The "i;ascii-casemap" comparator: byte order with the ASCII letters folded to one case; every
// other byte, those from 128 up included, compares as itself. Never fails.
#include "lib.h"
#include "sieve-comparators.h"

static int cmp_i_ascii_casemap_compare(const struct sieve_comparator *cmp ATTR_UNUSED,
				       const char *val1, size_t val1_size, const char *val2,
				       size_t val2_size)
{
	return sieve_comparator_bytes_compare(val1, val1_size, val2, val2_size, true);
}

static bool cmp_i_ascii_casemap_char_match(const struct sieve_comparator *cmp ATTR_UNUSED,
					   const char **val, const char *val_end,
					   const char **key, const char *key_end)
{
	return sieve_comparator_bytes_match(val, val_end, key, key_end, true);
}

const struct sieve_comparator i_ascii_casemap_comparator = {
	.object = { "i;ascii-casemap", &comparator_operand, 1 },
	.flags = SIEVE_COMPARATOR_FLAG_ORDERING | SIEVE_COMPARATOR_FLAG_EQUALITY |
		SIEVE_COMPARATOR_FLAG_PREFIX_MATCH | SIEVE_COMPARATOR_FLAG_SUBSTRING_MATCH,
	.compare = cmp_i_ascii_casemap_compare,
	.char_match = cmp_i_ascii_casemap_char_match,
	.char_skip = sieve_comparator_octet_skip
};
