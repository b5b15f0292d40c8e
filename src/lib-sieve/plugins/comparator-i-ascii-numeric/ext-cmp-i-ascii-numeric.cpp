// The comparator "i;ascii-numeric": texts order by the decimal number they start with; a text
// that does not start with a digit stands for positive infinity. It orders and tests equality
// only, so :contains and :matches refuse it. Never fails.
#include "lib.h"
#include "sieve-code.h"
#include "sieve-comparators.h"
#include "sieve-validator.h"
#include "ext-cmp-i-ascii-numeric.h"

static int ext_my_id = -1;

extern const struct sieve_operand my_comparator_operand;

static bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

static int cmp_i_ascii_numeric_compare(const struct sieve_comparator *cmp ATTR_UNUSED,
				       const char *val, size_t val_size, const char *key,
				       size_t key_size)
{
	const char *vend = val + val_size, *kend = key + key_size;
	// The bounds are tested before the character, so an empty text is not read at all and counts
	// as infinity.
	bool val_num = val < vend && is_digit(*val), key_num = key < kend && is_digit(*key);

	// A number is smaller than infinity: "5" against "abc" gives -1, "abc" against "5" gives 1,
	// and "abc" against "xyz" gives 0.
	if (!val_num || !key_num)
		return val_num ? -1 : (key_num ? 1 : 0);

	// Without leading zeros a longer run of digits is a larger number. "007" and "7" become equal,
	// and "000" shrinks to an empty run, just as "0" does.
	while (val < vend && *val == '0')
		val++;
	while (key < kend && *key == '0')
		key++;

	size_t common = 0;

	// The digits are never converted to an integer, so long numbers cannot overflow. For "123"
	// against "99", common ends at 2, val still has a digit there, and the result is 1.
	while (val + common < vend && key + common < kend && is_digit(val[common]) &&
	       is_digit(key[common]))
		common++;
	if (val + common < vend && is_digit(val[common]))
		return 1;
	if (key + common < kend && is_digit(key[common]))
		return -1;
	// Both runs have the same length here, so the first differing digit decides: "120" against
	// "103" gives 1 at i = 1.
	for (size_t i = 0; i < common; i++) {
		if (val[i] != key[i])
			return val[i] > key[i] ? 1 : -1;
	}
	return 0;
}

const struct sieve_comparator i_ascii_numeric_comparator = {
	.object = { "i;ascii-numeric", &my_comparator_operand, 0 },
	.flags = SIEVE_COMPARATOR_FLAG_ORDERING | SIEVE_COMPARATOR_FLAG_EQUALITY,
	.compare = cmp_i_ascii_numeric_compare
};

static const struct sieve_extension_obj_registry ext_comparators =
	SIEVE_EXT_DEFINE_OBJECT(i_ascii_numeric_comparator);

const struct sieve_operand my_comparator_operand = {
	.name = "comparator-i;ascii-numeric",
	.extension = &comparator_i_ascii_numeric_extension,
	.code = 0,
	.opr_class = &sieve_comparator_operand_class,
	.interface = &ext_comparators
};

static bool ext_cmp_i_ascii_numeric_load(int ext_id)
{
	ext_my_id = ext_id;
	return true;
}

static bool ext_cmp_i_ascii_numeric_validator_load(struct sieve_validator *validator)
{
	sieve_comparator_register(validator, &i_ascii_numeric_comparator);
	return true;
}

const struct sieve_extension comparator_i_ascii_numeric_extension = {
	.name = "comparator-i;ascii-numeric",
	.id = &ext_my_id,
	.load = ext_cmp_i_ascii_numeric_load,
	.validator_load = ext_cmp_i_ascii_numeric_validator_load,
	.operands = SIEVE_EXT_DEFINE_OBJECT(my_comparator_operand)
};
