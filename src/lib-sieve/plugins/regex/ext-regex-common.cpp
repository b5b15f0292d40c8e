// The regex match type's operand and the compile flags of the comparators it accepts.
#include "lib.h"
#include "sieve-code.h"
#include "sieve-comparators.h"
#include "ext-regex.h"
#include "ext-regex-common.h"

#include <regex.h>

// Wraps the single match type as the registry behind the operand, and maps a comparator to the
// regcomp flags that both key validation and matching use.
static const struct sieve_extension_obj_registry ext_match_types =
	SIEVE_EXT_DEFINE_OBJECT(regex_match_type);

const struct sieve_operand regex_match_type_operand = {
	.name = "regex match",
	.extension = &regex_extension,
	.code = 0,
	.opr_class = &sieve_match_type_operand_class,
	.interface = &ext_match_types
};

// Comparators are recognised by address, not by name. On false *cflags_r is left unset, so the
// result must be tested first.
bool mcht_regex_get_cflags(const struct sieve_comparator *cmp, int *cflags_r)
{
	if (cmp == NULL || cmp == &i_octet_comparator) {
		*cflags_r = REG_EXTENDED;
		return true;
	}
	if (cmp == &i_ascii_casemap_comparator) {
		*cflags_r = REG_EXTENDED | REG_ICASE;
		return true;
	}
	return false;
}
