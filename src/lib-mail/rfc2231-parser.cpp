// Joins the continuation segments of MIME parameters (key*0, key*1*, ...) into whole values.
// Incomplete runs come back segment by segment; values are never percent-decoded here.
#include "lib.h"
#include "array.h"
#include "str.h"
#include "rfc822-parser.h"
#include "rfc2231-parser.h"

#include <algorithm>

struct rfc2231_parameter {
	// the name without its '*' part
	const char *key;
	const char *value;
	unsigned int idx;
	// the segment's name ended in '*': its value is percent-encoded
	bool extended;
};
ARRAY_DEFINE_TYPE(rfc2231_parameter, struct rfc2231_parameter);

// Fills param when key names a continuation segment (name*, name*N, name*N*).
static bool rfc2231_parse_key(const char *key, const char *value,
			      struct rfc2231_parameter *param)
{
	const char *star = strchr(key, '*');
	const char *p;
	unsigned int idx = 0;

	if (star == NULL)
		return false;

	for (p = star + 1; *p >= '0' && *p <= '9'; p++) {
		unsigned int digit = *p - '0';

		if (idx > (UINT_MAX - digit) / 10)
			return false;
		idx = idx * 10 + digit;
	}
	param->extended = p == star + 1;
	if (*p == '*') {
		param->extended = true;
		p++;
	}
	if (*p != '\0')
		return false;

	param->key = t_strdup_until(key, star);
	param->value = value;
	param->idx = idx;
	return true;
}

static bool rfc2231_param_less(const struct rfc2231_parameter &a,
			       const struct rfc2231_parameter &b)
{
	int ret = strcmp(a.key, b.key);

	return ret != 0 ? ret < 0 : a.idx < b.idx;
}

static void rfc2231_append_value(string_t *str, const char *value, bool escape_percent)
{
	if (!escape_percent) {
		str_append(str, value);
		return;
	}
	for (; *value != '\0'; value++) {
		if (*value == '%')
			str_append(str, "%25");
		else
			str_append_c(str, *value);
	}
}

// Adds the run params[0 .. count) to result, joined when it is complete.
static void rfc2231_add_run(ARRAY_TYPE(const_string) *result,
			    const struct rfc2231_parameter *params, unsigned int count)
{
	bool complete = true, extended = false;
	unsigned int i;

	for (i = 0; i < count; i++) {
		if (params[i].idx != i)
			complete = false;
		if (params[i].extended)
			extended = true;
	}

	if (!complete) {
		for (i = 0; i < count; i++) {
			const char *key = t_strdup_printf(params[i].extended ? "%s*%u*" : "%s*%u",
							  params[i].key, params[i].idx);
			array_append(result, &key, 1);
			array_append(result, &params[i].value, 1);
		}
		return;
	}

	string_t *value = t_str_new(64);
	if (extended && !params[0].extended) {
		// the charset and language that an extended value begins with
		str_append(value, "''");
	}
	for (i = 0; i < count; i++)
		rfc2231_append_value(value, params[i].value, extended && !params[i].extended);

	const char *key = extended ? t_strconcat(params[0].key, "*", NULL) : params[0].key;
	const char *joined = t_strdup(str_c(value));
	array_append(result, &key, 1);
	array_append(result, &joined, 1);
}

int rfc2231_parse(struct rfc822_parser_context *ctx,
		  const char *const **result_r)
{
	ARRAY_TYPE(const_string) result;
	ARRAY_TYPE(rfc2231_parameter) segments;
	struct rfc2231_parameter param;
	const char *key, *value;
	int ret;

	array_create(&result, pool_datastack_create(), 8);
	array_create(&segments, pool_datastack_create(), 8);
	while ((ret = rfc822_parse_content_param(ctx, &key, &value)) > 0) {
		if (rfc2231_parse_key(key, value, &param)) {
			array_append(&segments, &param, 1);
		} else {
			array_append(&result, &key, 1);
			array_append(&result, &value, 1);
		}
	}

	unsigned int i, start, count;
	struct rfc2231_parameter *params = array_get_modifiable(&segments, &count);
	std::stable_sort(params, params + count, rfc2231_param_less);
	for (start = 0; start < count; start = i) {
		for (i = start + 1; i < count; i++) {
			if (strcasecmp(params[i].key, params[start].key) != 0)
				break;
		}
		rfc2231_add_run(&result, params + start, i - start);
	}

	const char *end = NULL;
	array_append(&result, &end, 1);
	*result_r = array_get(&result, NULL);
	return ret;
}
