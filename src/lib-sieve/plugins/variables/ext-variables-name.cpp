// Parsing of variable names: dotted elements, each a name of letters, digits and "_" (at most 64
// characters) or a decimal number. Fails with -1; never reports.
#include "lib.h"
#include "str.h"
#include "array.h"
#include "ext-variables-common.h"

#include <climits>

static bool _is_name_start(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

static bool _is_digit(char c)
{
	return c >= '0' && c <= '9';
}

// Hands out the slot for element number nelements. A slot left by an earlier parse into the same
// array is emptied and reused, so entries beyond the returned count can be stale. New identifiers
// live on the data stack and last only as long as its current frame. A fifth element gives NULL.
static struct ext_variable_name *_name_element(ARRAY_TYPE(ext_variable_name) *vname,
					       unsigned int nelements)
{
	if (nelements < array_count(vname)) {
		struct ext_variable_name *elem = array_idx_modifiable(vname, nelements);

		str_truncate(elem->identifier, 0);
		return elem;
	}
	if (nelements >= SIEVE_VARIABLES_MAX_NAMESPACE_ELEMENTS)
		return NULL;

	struct ext_variable_name *elem = array_append_space(vname);

	elem->identifier = t_str_new(SIEVE_VARIABLES_MAX_NAME_LEN);
	return elem;
}

int ext_variable_name_parse(ARRAY_TYPE(ext_variable_name) *vname, const char **str,
			    const char *strend)
{
	const char *p = *str;
	unsigned int nelements = 0;

	for (;;) {
		// Also catches empty input and a trailing dot: "a." consumes the dot, comes round again
		// and fails here, while "a.b" returns 2.
		if (p >= strend)
			return -1;

		struct ext_variable_name *elem;

		if (_is_name_start(*p)) {
			if ((elem = _name_element(vname, nelements)) == NULL)
				return -1;
			elem->num_variable = -1;
			while (p < strend && (_is_name_start(*p) || _is_digit(*p))) {
				if (str_len(elem->identifier) >= SIEVE_VARIABLES_MAX_NAME_LEN)
					return -1;
				str_append_c(elem->identifier, *p);
				p++;
			}
		} else if (_is_digit(*p)) {
			if ((elem = _name_element(vname, nelements)) == NULL)
				return -1;

			long long num = 0;

			while (p < strend && _is_digit(*p)) {
				// Saturates instead of wrapping onto a small index.
				if (num <= INT_MAX)
					num = num * 10 + (*p - '0');
				str_append_c(elem->identifier, *p);
				p++;
			}
			// For 2147483648 the loop stops adding just past INT_MAX, so the overflow marker is
			// stored.
			elem->num_variable = num > INT_MAX ? EXT_VARIABLE_NUM_OVERFLOW : (int)num;
			// A leading number stands alone: "1.x" returns 1 with *str left at the dot.
			if (nelements == 0) {
				*str = p;
				return 1;
			}
		} else {
			*str = p;
			return -1;
		}
		nelements++;
		if (p < strend && *p == '.') {
			p++;
			continue;
		}
		break;
	}
	*str = p;
	return (int)nelements;
}
