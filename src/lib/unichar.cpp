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
static constexpr bool table_find(const T *keys, unsigned int count, uint32_t key, unsigned int *idx_r)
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

// For each 256-character block below U+10000, where its keys start in a 16-bit
// table: a search covers one block only, and a block without keys costs nothing.
struct uint16_blocks {
	uint16_t start[0x100 + 1];
};

template <size_t N>
static constexpr uint16_blocks uint16_blocks_build(const uint16_t (&keys)[N])
{
	static_assert(N < 0x10000);
	uint16_blocks blocks{};
	size_t idx = 0;

	for (unsigned int block = 0; block <= 0x100; block++) {
		while (idx < N && keys[idx] < block * 0x100)
			idx++;
		blocks.start[block] = idx;
	}
	return blocks;
}

static constexpr uint16_blocks titlecase16_blocks = uint16_blocks_build(titlecase16_keys);
static constexpr uint16_blocks uni16_decomp_blocks = uint16_blocks_build(uni16_decomp_keys);
static constexpr uint16_blocks multidecomp_blocks = uint16_blocks_build(multidecomp_keys);

static constexpr bool uint16_find(const uint16_t *keys, const uint16_blocks &blocks, uint32_t key,
				  unsigned int *idx_r)
{
	if (key > 0xffff)
		return false;

	const unsigned int first = blocks.start[key >> 8], last = blocks.start[(key >> 8) + 1];
	unsigned int idx = 0;

	if (!table_find(keys + first, last - first, key, &idx))
		return false;
	*idx_r = first + idx;
	return true;
}

template <size_t N>
static constexpr bool uint32_find(const uint32_t (&keys)[N], uint32_t key, unsigned int *idx_r)
{
	return key >= keys[0] && key <= keys[N - 1] && table_find(keys, N, key, idx_r);
}

static constexpr unichar_t titlecase(unichar_t chr)
{
	unsigned int idx = 0;

	if (chr <= 0xffff) {
		if (uint16_find(titlecase16_keys, titlecase16_blocks, chr, &idx))
			return titlecase16_values[idx];
	} else {
		if (uint32_find(titlecase32_keys, chr, &idx))
			return titlecase32_values[idx];
	}
	return chr;
}

// The canonical form of each ASCII character is one ASCII character: its titlecase,
// which no decomposition row has as key.
struct ascii_map {
	unsigned char chr[0x80];
};

static constexpr ascii_map ascii_canonical_build()
{
	ascii_map map{};

	for (unichar_t chr = 0; chr < 0x80; chr++)
		map.chr[chr] = titlecase(chr);
	return map;
}

static constexpr ascii_map ascii_canonical = ascii_canonical_build();

static constexpr bool ascii_titlecase_is_ascii()
{
	for (unichar_t chr = 0; chr < 0x80; chr++) {
		if (titlecase(chr) >= 0x80)
			return false;
	}
	return true;
}

static_assert(ascii_titlecase_is_ascii());
static_assert(uni16_decomp_keys[0] >= 0x80 && multidecomp_keys[0] >= 0x80);

// The most bytes one input character becomes: the longest decomposition list,
// 3 bytes for each of its 16-bit code points (more than a Hangul syllable's
// 3 jamo, a 6-byte code point or a replacement character need).
static constexpr size_t multidecomp_max_chars()
{
	size_t max = 0, len = 0;

	for (uint16_t value : multidecomp_values) {
		if (value != 0)
			len++;
		else {
			max = len > max ? len : max;
			len = 0;
		}
	}
	return max;
}

static constexpr size_t canonical_char_max_bytes = multidecomp_max_chars() * 3;
static_assert(canonical_char_max_bytes >= 3 * 3);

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

// Writes chr (below 0x80000000) as UTF-8 to out; returns the number of bytes.
static inline size_t utf8_encode(unichar_t chr, unsigned char *out)
{
	unsigned char first;
	int bitpos;
	size_t len = 1;

	if (chr < 0x80) {
		out[0] = chr;
		return 1;
	}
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
	out[0] = first | (chr >> bitpos);
	do {
		bitpos -= 6;
		out[len++] = 0x80 | ((chr >> bitpos) & 0x3f);
	} while (bitpos > 0);
	return len;
}

void uni_ucs4_to_utf8_c(unichar_t chr, buffer_t *output)
{
	unsigned char utf8[6];

	i_assert(chr < 0x80000000);
	buffer_append(output, utf8, utf8_encode(chr, utf8));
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
	return titlecase(chr);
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

// The canonical form of one character written to out; returns the number of bytes.
static size_t canonical_char(unichar_t chr, unsigned char *out)
{
	unsigned int idx;
	size_t len;

	chr = titlecase(chr);
	if (chr >= HANGUL_FIRST && chr <= HANGUL_LAST) {
		const unichar_t s = chr - HANGUL_FIRST;

		len = utf8_encode(0x1100 + s / 588, out);
		len += utf8_encode(0x1161 + (s % 588) / 28, out + len);
		if (s % 28 != 0)
			len += utf8_encode(0x11a7 + s % 28, out + len);
		return len;
	}
	if (chr <= 0xffff) {
		if (uint16_find(uni16_decomp_keys, uni16_decomp_blocks, chr, &idx))
			return utf8_encode(uni16_decomp_values[idx], out);
		if (uint16_find(multidecomp_keys, multidecomp_blocks, chr, &idx)) {
			len = 0;
			for (const uint16_t *value = multidecomp_values + multidecomp_offsets[idx];
			     *value != 0; value++)
				len += utf8_encode(*value, out + len);
			return len;
		}
	} else if (uint32_find(uni32_decomp_keys, chr, &idx)) {
		return utf8_encode(uni32_decomp_values[idx], out);
	}
	return utf8_encode(chr, out);
}

// Output collected on the stack and appended to the buffer in blocks, so
// that short pieces cost no buffer call each.
struct canonical_output {
	buffer_t *buf;
	size_t used;
	unsigned char data[4096];
};

static void canonical_output_flush(struct canonical_output *out)
{
	buffer_append(out->buf, out->data, out->used);
	out->used = 0;
}

// Needs room for one replacement in data.
static void canonical_output_add_replacement(struct canonical_output *out)
{
	const size_t len = sizeof(UNICODE_REPLACEMENT_CHAR_UTF8) - 1;

	if (out->used < len) {
		// the previous bytes may lie in the buffer
		canonical_output_flush(out);
		uni_add_replacement_char(out->buf);
	} else if (memcmp(out->data + out->used - len, UNICODE_REPLACEMENT_CHAR_UTF8, len) != 0) {
		memcpy(out->data + out->used, UNICODE_REPLACEMENT_CHAR_UTF8, len);
		out->used += len;
	}
}

int uni_utf8_to_decomposed_titlecase(const void *_input, size_t max_len, buffer_t *output)
{
	const unsigned char *input = (const unsigned char *)_input;
	struct canonical_output out;
	unichar_t chr;
	size_t i, n;
	int ret = 0;

	out.buf = output;
	out.used = 0;
	while (max_len > 0 && *input != '\0') {
		if (*input < 0x80) {
			// an ASCII run, up to a NUL, a non-ASCII byte or a full block
			if (out.used == sizeof(out.data))
				canonical_output_flush(&out);
			n = I_MIN(max_len, sizeof(out.data) - out.used);
			unsigned char *dest = out.data + out.used;
			i = 0;
			do {
				dest[i] = ascii_canonical.chr[input[i]];
				i++;
			} while (i < n && (unsigned char)(input[i] - 1) < 0x7f);
			out.used += i;
			input += i;
			max_len -= i;
			continue;
		}

		if (out.used > sizeof(out.data) - canonical_char_max_bytes)
			canonical_output_flush(&out);
		if (uni_utf8_get_char_n(input, max_len, &chr) <= 0) {
			canonical_output_add_replacement(&out);
			ret = -1;
			input++;
			max_len--;
			continue;
		}
		n = uni_utf8_char_bytes(*input);
		input += n;
		max_len -= n;
		out.used += canonical_char(chr, out.data + out.used);
	}
	canonical_output_flush(&out);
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

// The length of the valid UTF-8 at the start of input: ASCII is checked eight
// bytes at a time, other characters one by one.
static size_t utf8_valid_prefix(const unsigned char *input, size_t size)
{
	size_t i = 0;

	while (i < size) {
		uint64_t word;

		for (; i + sizeof(word) <= size; i += sizeof(word)) {
			memcpy(&word, input + i, sizeof(word));
			if ((word & 0x8080808080808080ULL) != 0)
				break;
		}
		while (i < size && input[i] < 0x80)
			i++;
		if (i == size)
			break;
		unsigned int len = utf8_valid_len(input + i, size - i);
		if (len == 0)
			break;
		i += len;
	}
	return i;
}

// One step of utf8_append_cleaned() at input, whose next byte is next (0
// at the end): a valid sequence is copied, ASCII too, and a bad byte gives
// a replacement unless one was just written. Binary data alternates
// between ASCII and bad bytes unpredictably, so that choice is made without
// a branch. Returns the input bytes taken; *dest_p moves past the output.
static inline size_t utf8_clean_step(const unsigned char *input, const unsigned char *end,
				     unsigned int next, unsigned char **dest_p,
				     unsigned int *after_replacement)
{
	const unsigned int c = input[0];
	unsigned char *dest = *dest_p;

	// one test, in arithmetic, for a lead byte followed by a continuation
	// byte: apart they mispredict on binary data
	const unsigned int lead = (0xc1U - c) >> 31;
	const unsigned int cont = (((next & 0xc0U) ^ 0x80U) - 1U) >> 31;
	if ((lead & cont) != 0) {
		unsigned int len = utf8_valid_len(input, end - input);

		if (len > 0) {
			memcpy(dest, input, len);
			*dest_p = dest + len;
			*after_replacement = len == 3 &&
				memcmp(input, UNICODE_REPLACEMENT_CHAR_UTF8, 3) == 0;
			return len;
		}
	}
	const unsigned int bad = c >> 7;
	dest[0] = c ^ ((c ^ 0xef) & (0U - bad));
	dest[1] = 0xbf;
	dest[2] = 0xbd;
	// 1 for ASCII, 3 for a replacement, 0 right after one (no table
	// lookup: this is the loop's dependency chain)
	*dest_p = dest + 1 + 2 * bad - 3 * (bad & *after_replacement);
	*after_replacement = bad;
	return 1;
}

// Appends input with each run of bad bytes replaced by one replacement
// character, four steps between the checks for room while enough input is
// left that the byte after each is there.
static void utf8_append_cleaned(struct canonical_output *out,
				const unsigned char *input, size_t size)
{
	static_assert(sizeof(UNICODE_REPLACEMENT_CHAR_UTF8) - 1 == 3);
	// at most six bytes in and out a step
	const unsigned int steps = 4, step_max = 6;
	const unsigned char *end = input + size;
	unsigned char *const limit = out->data + sizeof(out->data) - steps * step_max;
	unsigned char *dest;
	unsigned int after_replacement = 0;

	canonical_output_flush(out);
	dest = out->data;
	if (out->buf->used >= 3) {
		after_replacement = memcmp(CONST_PTR_OFFSET(out->buf->data, out->buf->used - 3),
					   UNICODE_REPLACEMENT_CHAR_UTF8, 3) == 0;
	}
	while (input < end) {
		if (dest > limit) {
			out->used = dest - out->data;
			canonical_output_flush(out);
			dest = out->data;
		}
		if ((size_t)(end - input) > steps * step_max) {
			for (unsigned int i = 0; i < steps; i++) {
				input += utf8_clean_step(input, end, input[1], &dest,
							 &after_replacement);
			}
		} else {
			input += utf8_clean_step(input, end, input + 1 < end ? input[1] : 0,
						 &dest, &after_replacement);
		}
	}
	out->used = dest - out->data;
}

bool uni_utf8_get_valid_data(const unsigned char *input, size_t size, buffer_t *buf)
{
	size_t i = utf8_valid_prefix(input, size);
	struct canonical_output out;

	if (i == size)
		return true;

	buffer_append(buf, input, i);
	out.buf = buf;
	out.used = 0;
	utf8_append_cleaned(&out, input + i, size - i);
	canonical_output_flush(&out);
	return false;
}
