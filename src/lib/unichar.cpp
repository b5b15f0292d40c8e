// UTF-8 decoding, validation and encoding, and the titlecased, decomposed
// canonical form used for comparisons. Invalid input is replaced, never fatal.
#include "lib.h"
#include "array.h"
#include "buffer.h"
#include "unichar.h"
#include "unichar-data.h"

static const uint8_t utf8_non1_bytes[] = {
	2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
	3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
	4, 4, 4, 4, 4, 4, 4, 4,
	5, 5, 5, 5,
	6, 6,
	1, 1
};
static_assert(sizeof(utf8_non1_bytes) == 0x100 - 0xc2);

const uint8_t *const uni_utf8_non1_bytes = utf8_non1_bytes;

#define HANGUL_FIRST 0xac00
#define HANGUL_LAST 0xd7a3

template <typename T>
static bool table_find(const T *keys, unsigned int count, uint32_t key, unsigned int *idx_r)
{
	unsigned int left = 0, right = count;

	while (left < right) {
		unsigned int idx = (left + right) / 2;

		if (keys[idx] < key)
			left = idx + 1;
		else if (keys[idx] > key)
			right = idx;
		else {
			*idx_r = idx;
			return true;
		}
	}
	return false;
}

static bool uint16_find(const uint16_t *keys, unsigned int count, uint32_t key,
			unsigned int *idx_r)
{
	return key <= 0xffff && table_find(keys, count, key, idx_r);
}

static bool uint32_find(const uint32_t *keys, unsigned int count, uint32_t key,
			unsigned int *idx_r)
{
	return table_find(keys, count, key, idx_r);
}

unsigned int uni_strlen(const unichar_t *str)
{
	unsigned int len = 0;

	while (str[len] != 0)
		len++;
	return len;
}

int uni_utf8_to_ucs4(const char *input, ARRAY_TYPE(unichars) *output)
{
	unichar_t chr;

	while (*input != '\0') {
		if (uni_utf8_get_char(input, &chr) <= 0)
			return -1;
		input += uni_utf8_char_bytes(*input);
		array_append(output, &chr, 1);
	}
	return 0;
}

void uni_ucs4_to_utf8(const unichar_t *input, size_t len, buffer_t *output)
{
	for (; len > 0 && *input != 0; input++, len--)
		uni_ucs4_to_utf8_c(*input, output);
}

void uni_ucs4_to_utf8_c(unichar_t chr, buffer_t *output)
{
	unsigned char first;
	int bitpos;

	if (chr < 0x80) {
		buffer_append_c(output, chr);
		return;
	}

	i_assert(chr < 0x80000000);
	if (chr < (1 << (6 + 5))) {
		first = 0xc0;
		bitpos = 6;
	} else if (chr < (1 << (2 * 6 + 4))) {
		first = 0xe0;
		bitpos = 2 * 6;
	} else if (chr < (1 << (3 * 6 + 3))) {
		first = 0xf0;
		bitpos = 3 * 6;
	} else if (chr < (1 << (4 * 6 + 2))) {
		first = 0xf8;
		bitpos = 4 * 6;
	} else {
		first = 0xfc;
		bitpos = 5 * 6;
	}
	buffer_append_c(output, first | (chr >> bitpos));
	do {
		bitpos -= 6;
		buffer_append_c(output, 0x80 | ((chr >> bitpos) & 0x3f));
	} while (bitpos > 0);
}

int uni_utf8_get_char(const char *input, unichar_t *chr_r)
{
	return uni_utf8_get_char_n(input, (size_t)-1, chr_r);
}

int uni_utf8_get_char_n(const void *_input, size_t max_len, unichar_t *chr_r)
{
	const unsigned char *input = (const unsigned char *)_input;
	unichar_t chr;
	unsigned int i, len;

	i_assert(max_len > 0);

	if (input[0] < 0x80) {
		*chr_r = input[0];
		return 1;
	}
	// a continuation byte, an overlong 2-byte lead, 0xFE or 0xFF
	len = uni_utf8_char_bytes(input[0]);
	if (len == 1)
		return -1;
	chr = input[0] & (0xff >> (len + 1));

	for (i = 1; i < len; i++) {
		if (i == max_len)
			return 0;
		if ((input[i] & 0xc0) != 0x80)
			return input[i] == '\0' ? 0 : -1;
		chr = (chr << 6) | (input[i] & 0x3f);
	}
	*chr_r = chr;
	return 1;
}

unsigned int uni_utf8_strlen_n(const void *_input, size_t size)
{
	const unsigned char *input = (const unsigned char *)_input;
	unsigned int count = 0;
	size_t i = 0;

	while (i < size && input[i] != '\0') {
		i += uni_utf8_char_bytes(input[i]);
		if (i > size)
			break;
		count++;
	}
	return count;
}

unichar_t uni_ucs4_to_titlecase(unichar_t chr)
{
	unsigned int idx;

	if (chr <= 0xffff) {
		if (uint16_find(titlecase16_keys, N_ELEMENTS(titlecase16_keys), chr, &idx))
			return titlecase16_values[idx];
	} else {
		if (uint32_find(titlecase32_keys, N_ELEMENTS(titlecase32_keys), chr, &idx))
			return titlecase32_values[idx];
	}
	return chr;
}

static void uni_add_replacement_char(buffer_t *output)
{
	const size_t len = sizeof(UNICODE_REPLACEMENT_CHAR_UTF8) - 1;

	// a run of bad bytes gives one replacement
	if (output->used >= len &&
	    memcmp(CONST_PTR_OFFSET(output->data, output->used - len),
		   UNICODE_REPLACEMENT_CHAR_UTF8, len) == 0)
		return;
	buffer_append(output, UNICODE_REPLACEMENT_CHAR_UTF8, len);
}

static void uni_ucs4_decompose_hangul_utf8(unichar_t chr, buffer_t *output)
{
	const unichar_t s = chr - HANGUL_FIRST;

	uni_ucs4_to_utf8_c(0x1100 + s / 588, output);
	uni_ucs4_to_utf8_c(0x1161 + (s % 588) / 28, output);
	if (s % 28 != 0)
		uni_ucs4_to_utf8_c(0x11a7 + s % 28, output);
}

static bool uni_ucs4_decompose_one(unichar_t *chr)
{
	unsigned int idx;

	if (*chr <= 0xffff) {
		if (!uint16_find(uni16_decomp_keys, N_ELEMENTS(uni16_decomp_keys), *chr, &idx))
			return false;
		*chr = uni16_decomp_values[idx];
	} else {
		if (!uint32_find(uni32_decomp_keys, N_ELEMENTS(uni32_decomp_keys), *chr, &idx))
			return false;
		*chr = uni32_decomp_values[idx];
	}
	return true;
}

static bool uni_ucs4_decompose_multi_utf8(unichar_t chr, buffer_t *output)
{
	unsigned int idx;

	if (!uint16_find(multidecomp_keys, N_ELEMENTS(multidecomp_keys), chr, &idx))
		return false;
	for (const uint16_t *value = multidecomp_values + multidecomp_offsets[idx];
	     *value != 0; value++)
		uni_ucs4_to_utf8_c(*value, output);
	return true;
}

int uni_utf8_to_decomposed_titlecase(const void *_input, size_t max_len, buffer_t *output)
{
	const unsigned char *input = (const unsigned char *)_input;
	unichar_t chr;
	unsigned int len;
	int ret = 0;

	while (max_len > 0 && *input != '\0') {
		if (uni_utf8_get_char_n(input, max_len, &chr) <= 0) {
			uni_add_replacement_char(output);
			ret = -1;
			input++;
			max_len--;
			continue;
		}
		len = uni_utf8_char_bytes(*input);
		input += len;
		max_len -= len;

		chr = uni_ucs4_to_titlecase(chr);
		if (chr >= HANGUL_FIRST && chr <= HANGUL_LAST)
			uni_ucs4_decompose_hangul_utf8(chr, output);
		else if (uni_ucs4_decompose_one(&chr) ||
			 !uni_ucs4_decompose_multi_utf8(chr, output))
			uni_ucs4_to_utf8_c(chr, output);
	}
	return ret;
}

// The length of the valid sequence at input, or 0 when it is not valid.
static unsigned int utf8_valid_len(const unsigned char *input, size_t size)
{
	unichar_t chr;

	if (uni_utf8_get_char_n(input, size, &chr) <= 0)
		return 0;
	return uni_utf8_char_bytes(input[0]);
}

bool uni_utf8_get_valid_data(const unsigned char *input, size_t size, buffer_t *buf)
{
	unsigned int len;
	size_t i;

	for (i = 0; i < size; i += len) {
		len = utf8_valid_len(input + i, size - i);
		if (len == 0)
			break;
	}
	if (i == size)
		return true;

	buffer_append(buf, input, i);
	while (i < size) {
		len = utf8_valid_len(input + i, size - i);
		if (len == 0) {
			uni_add_replacement_char(buf);
			i++;
		} else {
			buffer_append(buf, input + i, len);
			i += len;
		}
	}
	return false;
}
