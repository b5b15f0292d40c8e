// Expansion of %-sequences in templates from a table keyed by one character,
// with modifiers, offsets and widths. Unknown keys expand to nothing.
#include "lib.h"
#include "array.h"
#include "buffer.h"
#include "hash.h"
#include "hex-binary.h"
#include "md5.h"
#include "str.h"
#include "strescape.h"
#include "var-expand.h"

// Copies a template to the output and replaces its %-sequences in a fixed order: numbers are
// parsed, modifier letters collected, the key looked up, the modifiers run over the value in the
// order written, and the result cut or padded. One var_expand_context per sequence carries the
// numbers through these steps, so a modifier can use them up before the final append. The key
// scanners share the modifier table and find a sequence's key without expanding it.
#define MAX_MODIFIER_COUNT 10

static const char *m_str_lcase(const char *str, struct var_expand_context *)
{
	return t_str_lcase(str);
}

static const char *m_str_ucase(const char *str, struct var_expand_context *)
{
	return t_str_ucase(str);
}

static const char *m_str_escape(const char *str, struct var_expand_context *)
{
	return str_escape(str);
}

static const char *m_str_hex(const char *str, struct var_expand_context *)
{
	uint64_t value = 0;

	// leading digits only; a value that does not fit saturates
	for (; *str >= '0' && *str <= '9'; str++) {
		unsigned int digit = *str - '0';

		// Tested before multiplying so that nothing wraps: value * 10 + digit fits exactly when
		// value is at most (UINT64_MAX - digit) / 10.
		if (value > (UINT64_MAX - digit) / 10) {
			value = UINT64_MAX;
			break;
		}
		value = value * 10 + digit;
	}
	return t_strdup_printf("%llx", (unsigned long long)value);
}

static const char *m_str_reverse(const char *str, struct var_expand_context *)
{
	size_t len = strlen(str);
	char *ret = (char *)t_malloc(len + 1);

	for (size_t i = 0; i < len; i++)
		ret[i] = str[len - 1 - i];
	ret[len] = '\0';
	return ret;
}

// The sequence's numbers mean "modulo width, at least offset digits" here.
static const char *m_str_hash(const char *str, struct var_expand_context *ctx)
{
	unsigned int value = str_hash(str);
	int digits = ctx->offset > 0 ? ctx->offset : 0;

	// With offset 2 and width 16, a hash of 20 becomes 4 and prints as 04. Both numbers are then
	// cleared, or var_append_value would cut the hex text by them.
	if (ctx->width != 0) {
		value %= ctx->width;
		ctx->width = 0;
	}
	ctx->offset = 0;
	return t_strdup_printf("%0*x", digits, value);
}

static const char *m_str_md5(const char *str, struct var_expand_context *)
{
	unsigned char digest[MD5_RESULTLEN];

	md5_get_digest(str, strlen(str), digest);
	return binary_to_hex(digest, sizeof(digest));
}

static const char *m_str_ldap_dn(const char *str, struct var_expand_context *)
{
	string_t *ret = t_str_new(256);

	for (; *str != '\0'; str++) {
		if (*str == '.')
			str_append(ret, ",dc=");
		else
			str_append_c(ret, *str);
	}
	return str_c(ret);
}

static const char *m_str_trim(const char *str, struct var_expand_context *)
{
	size_t len = strlen(str);

	while (len > 0 && (str[len - 1] == ' ' || (str[len - 1] >= '\t' && str[len - 1] <= '\r')))
		len--;
	return t_strndup(str, len);
}

static const struct var_expand_modifier modifiers[] = {
	{ 'L', m_str_lcase },
	{ 'U', m_str_ucase },
	{ 'E', m_str_escape },
	{ 'X', m_str_hex },
	{ 'R', m_str_reverse },
	{ 'H', m_str_hash },
	{ 'M', m_str_md5 },
	{ 'D', m_str_ldap_dn },
	{ 'T', m_str_trim },
};

static const struct var_expand_modifier *modifier_find(char key)
{
	for (const auto &m : modifiers) {
		if (m.key == key)
			return &m;
	}
	return NULL;
}

static const char *read_number(const char *str, unsigned int *number_r)
{
	unsigned int number = 0;

	for (; *str >= '0' && *str <= '9'; str++) {
		// Past the limit the number stops growing, at 655369 at most, so it cannot overflow. The
		// remaining digits are still consumed, or the next one would be taken for the key.
		if (number <= VAR_EXPAND_NUMBER_MAX)
			number = number * 10 + (*str - '0');
	}
	*number_r = I_MIN(number, (unsigned int)VAR_EXPAND_NUMBER_MAX);
	return str;
}

// A width with its optional leading '0' for zero padding.
static const char *read_width(const char *str, struct var_expand_context *ctx)
{
	if (*str == '0') {
		ctx->zero_padding = true;
		str++;
	}
	return read_number(str, &ctx->width);
}

// NULL means an unknown key; a known key without a value gives an empty string, which modifiers
// and padding still act on. The table is searched first, so its own '%' entry overrides the
// literal percent sign.
static const char *table_lookup(const struct var_expand_table *table, char key)
{
	for (; table->key != '\0'; table++) {
		if (table->key == key)
			return table->value != NULL ? table->value : "";
	}
	return key == '%' ? "%" : NULL;
}

// The offset applies before the width: from abcdef, offset 2 and width 3 give cde, while offset -3
// and width 2 give de. With zero padding the width is a minimum instead of a limit, so at width 3
// the value 7 becomes 007 and 12345 stays whole.
static void var_append_value(string_t *dest, const char *value,
			     const struct var_expand_context *ctx)
{
	size_t len = strlen(value), skip;

	if (ctx->offset < 0) {
		size_t keep = -(int64_t)ctx->offset;

		if (len > keep) {
			value += len - keep;
			len = keep;
		}
	} else {
		skip = I_MIN((size_t)ctx->offset, len);
		value += skip;
		len -= skip;
	}

	if (ctx->width == 0)
		str_append_n(dest, value, len);
	else if (!ctx->zero_padding)
		str_append_n(dest, value, I_MIN(len, (size_t)ctx->width));
	else {
		if (len < ctx->width) {
			size_t pad = ctx->width - len;
			memset(buffer_append_space_unsafe(dest, pad), '0', pad);
		}
		str_append_n(dest, value, len);
	}
}

void var_expand(string_t *dest, const char *str, const struct var_expand_table *table)
{
	const struct var_expand_modifier *found[MAX_MODIFIER_COUNT];
	struct var_expand_context ctx;
	unsigned int i, count;
	const char *value;
	bool negative;

	for (; *str != '\0'; str++) {
		if (*str != '%') {
			str_append_c(dest, *str);
			continue;
		}

		str++;
		memset(&ctx, 0, sizeof(ctx));
		negative = *str == '-';
		if (negative)
			str++;
		str = read_width(str, &ctx);
		if (*str == '.') {
			// The number before the dot was the offset, so the width is read afresh and a leading
			// zero on the offset does not count as padding. Without a dot the minus sign has no
			// effect.
			ctx.offset = negative ? -(int)ctx.width : (int)ctx.width;
			ctx.zero_padding = false;
			str = read_width(str + 1, &ctx);
		}

		for (count = 0; count < MAX_MODIFIER_COUNT; count++) {
			found[count] = modifier_find(*str);
			if (found[count] == NULL)
				break;
			str++;
		}
		// The template ended inside a sequence; going on would let the loop step past the
		// terminating NUL.
		if (*str == '\0')
			break;

		value = table_lookup(table, *str);
		if (value == NULL)
			continue;
		for (i = 0; i < count; i++)
			value = found[i]->func(value, &ctx);
		var_append_value(dest, value, &ctx);
	}
}

char var_get_key(const char *str)
{
	while ((*str >= '0' && *str <= '9') || *str == '-')
		str++;
	if (*str == '.') {
		str++;
		while (*str >= '0' && *str <= '9')
			str++;
	}
	while (*str != '\0' && modifier_find(*str) != NULL)
		str++;
	return *str;
}

bool var_has_key(const char *str, char key)
{
	for (; *str != '\0'; str++) {
		if (str[0] == '%' && str[1] != '\0') {
			// Moving onto the character behind '%' keeps the second half of %% from being taken
			// for a new sequence.
			str++;
			if (var_get_key(str) == key)
				return true;
		}
	}
	return false;
}

ARRAY_DEFINE_TYPE(var_expand_table, struct var_expand_table);

const struct var_expand_table *var_expand_table_build(char key, const char *value, ...)
{
	ARRAY_TYPE(var_expand_table) variables;
	struct var_expand_table *entry;
	va_list args;

	// The loop below checks just the later keys; a NUL first key would end the table at once for
	// table_lookup.
	i_assert(key != '\0');

	array_create(&variables, pool_datastack_create(),
		     128 / sizeof(struct var_expand_table));
	va_start(args, value);
	for (;;) {
		entry = array_append_space(&variables);
		entry->key = key;
		entry->value = value;
		key = (char)va_arg(args, int);
		if (key == '\0')
			break;
		value = va_arg(args, const char *);
	}
	va_end(args);
	(void)array_append_space(&variables);
	return array_idx(&variables, 0);
}
