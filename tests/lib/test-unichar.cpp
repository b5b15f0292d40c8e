// Tests of UTF-8 and the comparison form: decoding, lengths, encoding, validation,
// titlecasing and decomposition, and the generated tables.
#include "lib.h"
#include "array.h"
#include "buffer.h"
#include "unichar.h"
#include "unichar-data.h"
#include "data-stack-fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

class UnicharTest : public data_stack_test {
protected:
	// The buffers lie on the data stack, so the tests never free them. They begin at 64 bytes and
	// grow as needed.
	static buffer_t *new_buffer() { return buffer_create_dynamic(pool_datastack_create(), 64); }

	static std::string utf8(std::initializer_list<unichar_t> chars)
	{
		buffer_t *buf = new_buffer();
		for (unichar_t chr : chars)
			uni_ucs4_to_utf8_c(chr, buf);
		return contents(buf);
	}
};

struct get_char_case {
	std::string input;
	size_t max_len;
	// 1 means a character was decoded, 0 that the sequence is cut short, and -1 that it is
	// invalid.
	int ret;
	unichar_t chr;
};

// In a sequence the lead gives the high bits and each continuation byte six more: for e2 82 ac
// that is 2, 2 and 0x2c, so 0x2000 + 0x80 + 0x2c = 0x20ac. The same three bytes with max_len 2
// count as truncated, not invalid.
static const get_char_case get_char_cases[] = {
	{ "A", 1, 1, 0x41 },
	{ "\xc3\xa9", 2, 1, 0xe9 },
	{ "\xe2\x82\xac", 3, 1, 0x20ac },
	{ "\xf0\x9f\x98\x80", 4, 1, 0x1f600 },
	{ "\xf4\x8f\xbf\xbf", 4, 1, 0x10ffff },
	// truncated: the bytes end, or a NUL stands where a continuation was due
	{ "\xc3", 1, 0, 0 },
	{ std::string("\xc3\x00", 2), 2, 0, 0 },
	{ "\xe2\x82\xac", 2, 0, 0 },
	{ std::string("\xe2\x82\x00", 3), 3, 0, 0 },
	{ "\xf0\x9f\x98", 3, 0, 0 },
	// invalid lead or continuation bytes
	{ "\xc3\x41", 2, -1, 0 },
	{ "\xe2\x41\xac", 3, -1, 0 },
	{ "\xe2\x82\xc3", 3, -1, 0 },
	{ "\x80", 1, -1, 0 },
	{ "\xbf", 1, -1, 0 },
	{ "\xfe", 1, -1, 0 },
	{ "\xff", 1, -1, 0 },
	// the overlong 2-byte leads are invalid
	{ "\xc0\x80", 2, -1, 0 },
	{ "\xc1\xbf", 2, -1, 0 },
	// longer overlong forms, surrogates and values above U+10FFFF decode
	{ "\xe0\x80\xaf", 3, 1, 0x2f },
	{ "\xed\xa0\x80", 3, 1, 0xd800 },
	{ "\xf4\x90\x80\x80", 4, 1, 0x110000 },
	{ "\xf8\x88\x80\x80\x80", 5, 1, 0x200000 },
	{ "\xfd\xbf\xbf\xbf\xbf\xbf", 6, 1, 0x7fffffff },
};

TEST_F(UnicharTest, GetChar)
{
	for (const auto &c : get_char_cases) {
		unichar_t chr = 0;
		int ret = uni_utf8_get_char_n(c.input.data(), c.max_len, &chr);

		EXPECT_EQ(ret, c.ret) << testing::PrintToString(c.input);
		if (ret == 1) {
			EXPECT_EQ(chr, c.chr) << testing::PrintToString(c.input);
			// Each row that decodes holds exactly one character, so the length told by its lead
			// byte has to be the length of the whole input.
			EXPECT_EQ(uni_utf8_char_bytes(c.input[0]), c.input.size());
		}
	}

	unichar_t chr;
	EXPECT_EQ(uni_utf8_get_char("\xe2\x82\xac", &chr), 1);
	EXPECT_EQ(chr, 0x20acU);
	// Without a length the closing NUL marks the end: it stands where the third byte was due, so
	// the sequence is truncated.
	EXPECT_EQ(uni_utf8_get_char("\xe2\x82", &chr), 0);
	// The empty string is not an error: its NUL decodes as character 0. A loop over a string has
	// to test for the NUL itself.
	EXPECT_EQ(uni_utf8_get_char("", &chr), 1);
	EXPECT_EQ(chr, 0U);
}

TEST_F(UnicharTest, GetCharZeroLengthPanics)
{
	unichar_t chr;
	EXPECT_DEATH(uni_utf8_get_char_n("a", 0, &chr),
		     "Panic: file unichar.cpp: line [0-9]+ \\(uni_utf8_get_char_n\\): "
		     "assertion failed: \\(max_len > 0\\)");
}

TEST_F(UnicharTest, SequenceLengths)
{
	EXPECT_EQ(uni_utf8_char_bytes(0x00), 1U);
	EXPECT_EQ(uni_utf8_char_bytes(0x7f), 1U);
	// Bytes that cannot start a sequence (continuation bytes, 0xc0, 0xc1, 0xfe and 0xff) count as
	// length 1, so a caller stepping by this length still moves forward.
	EXPECT_EQ(uni_utf8_char_bytes(0x80), 1U);
	EXPECT_EQ(uni_utf8_char_bytes(0xc1), 1U);
	EXPECT_EQ(uni_utf8_char_bytes(0xc2), 2U);
	EXPECT_EQ(uni_utf8_char_bytes(0xdf), 2U);
	EXPECT_EQ(uni_utf8_char_bytes(0xe0), 3U);
	EXPECT_EQ(uni_utf8_char_bytes(0xef), 3U);
	EXPECT_EQ(uni_utf8_char_bytes(0xf0), 4U);
	EXPECT_EQ(uni_utf8_char_bytes(0xf7), 4U);
	EXPECT_EQ(uni_utf8_char_bytes(0xf8), 5U);
	EXPECT_EQ(uni_utf8_char_bytes(0xfb), 5U);
	EXPECT_EQ(uni_utf8_char_bytes(0xfc), 6U);
	EXPECT_EQ(uni_utf8_char_bytes(0xfd), 6U);
	EXPECT_EQ(uni_utf8_char_bytes(0xfe), 1U);
	EXPECT_EQ(uni_utf8_char_bytes(0xff), 1U);
}

struct encode_case {
	unichar_t chr;
	std::string utf8;
};

// The rows stand in pairs around each change of length: 0x7f is the last value in one byte and
// 0x80 the first in two, and so on up to 0x3ffffff and 0x4000000. Six bytes carry 1 + 5 * 6 = 31
// bits, so 0x7fffffff is the largest value.
static const encode_case encode_cases[] = {
	{ 0x41, "A" },
	{ 0x7f, "\x7f" },
	{ 0x80, "\xc2\x80" },
	{ 0x7ff, "\xdf\xbf" },
	{ 0x800, "\xe0\xa0\x80" },
	{ 0xffff, "\xef\xbf\xbf" },
	{ 0x10000, "\xf0\x90\x80\x80" },
	{ 0x10ffff, "\xf4\x8f\xbf\xbf" },
	{ 0x1fffff, "\xf7\xbf\xbf\xbf" },
	{ 0x200000, "\xf8\x88\x80\x80\x80" },
	{ 0x3ffffff, "\xfb\xbf\xbf\xbf\xbf" },
	{ 0x4000000, "\xfc\x84\x80\x80\x80\x80" },
	{ 0x7fffffff, "\xfd\xbf\xbf\xbf\xbf\xbf" },
};

TEST_F(UnicharTest, EncodeAndDecodeBack)
{
	for (const auto &c : encode_cases) {
		buffer_t *buf = new_buffer();
		unichar_t chr;

		uni_ucs4_to_utf8_c(c.chr, buf);
		EXPECT_EQ(contents(buf), c.utf8) << std::hex << c.chr;
		EXPECT_EQ(uni_utf8_get_char_n(buf->data, buf->used, &chr), 1);
		EXPECT_EQ(chr, c.chr);
	}
	// This value needs a 32nd bit, which no sequence can hold.
	EXPECT_DEATH(uni_ucs4_to_utf8_c(0x80000000, new_buffer()),
		     "assertion failed: \\(chr < 0x80000000\\)");
}

TEST_F(UnicharTest, Ucs4Arrays)
{
	// The 0 inside the array ends the text for both uni_strlen() and uni_ucs4_to_utf8(), so 0x62
	// is not written although the count passed covers it.
	const unichar_t chars[] = { 0x61, 0xe9, 0x20ac, 0x1f600, 0, 0x62 };
	buffer_t *buf = new_buffer();

	EXPECT_EQ(uni_strlen(chars), 4U);
	uni_ucs4_to_utf8(chars, N_ELEMENTS(chars), buf);
	EXPECT_EQ(contents(buf), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
	buffer_reset(buf);
	uni_ucs4_to_utf8(chars, 2, buf);
	EXPECT_EQ(contents(buf), "a\xc3\xa9");

	ARRAY_TYPE(unichars) out;
	array_create(&out, pool_datastack_create(), 8);
	EXPECT_EQ(uni_utf8_to_ucs4("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", &out), 0);
	ASSERT_EQ(array_count(&out), 4U);
	for (unsigned int i = 0; i < 4; i++)
		EXPECT_EQ(*array_idx(&out, i), chars[i]);

	array_clear(&out);
	EXPECT_EQ(uni_utf8_to_ucs4("a\xff" "b", &out), -1);
	// The characters decoded before the bad byte stay in the array, so after -1 the caller finds a
	// partial result.
	ASSERT_EQ(array_count(&out), 1U);
	EXPECT_EQ(*array_idx(&out, 0), 0x61U);
	array_clear(&out);
	// A sequence cut off by the end of the string is an error here too, not a separate result.
	EXPECT_EQ(uni_utf8_to_ucs4("a\xe2\x82", &out), -1);
	EXPECT_EQ(array_count(&out), 1U);
}

TEST_F(UnicharTest, Utf8Strlen)
{
	// A character cut by the limit is not counted, so the first byte of the two-byte character
	// adds nothing.
	EXPECT_EQ(uni_utf8_strlen_n("a\xc3\xa9", 2), 1U);
	EXPECT_EQ(uni_utf8_strlen_n("a\xc3\xa9", 3), 2U);
	EXPECT_EQ(uni_utf8_strlen_n("a\xc3\xa9", 0), 0U);
	// The count stops at the NUL even though the limit reaches beyond it.
	EXPECT_EQ(uni_utf8_strlen_n("ab\0cd", 5), 2U);
	EXPECT_EQ(uni_utf8_strlen_n("\xe2\x82\xac\xe2\x82\xac", 6), 2U);
	EXPECT_EQ(uni_utf8_strlen_n("\xe2\x82\xac\xe2\x82\xac", 5), 1U);
}

struct valid_case {
	std::string input;
	bool valid;
	// What is appended to the buffer. It is empty for valid input, since then nothing is written
	// and the caller goes on with its own data.
	std::string cleaned;
};

#define REPL "\xef\xbf\xbd"
// After a bad byte the scan moves on by one byte only. In "a\xc3\x41" the lead is replaced and
// 0x41 is then read afresh as "A", so no good character is swallowed.
static const valid_case valid_cases[] = {
	{ "", true, "" },
	{ "plain ascii", true, "" },
	{ "\xc3\xa9", true, "" },
	{ "\xe2\x82\xac", true, "" },
	{ std::string("a\0b", 3), true, "" },
	// a run of bad bytes gives one replacement
	{ "a\xff\xfe" "b", false, "a" REPL "b" },
	{ "\xff" "a\xff", false, REPL "a" REPL },
	{ "a\xc3\x41", false, "a" REPL "A" },
	{ "\x80\x80\x80\xc3\xa9", false, REPL "\xc3\xa9" },
	// truncated at the end of the block
	{ "ab\xe2\x82", false, "ab" REPL },
	{ "\xc3", false, REPL },
	{ "\xe2\x82\xac\xf0\x9f\x98", false, "\xe2\x82\xac" REPL },
	{ std::string("\xc3\0", 2), false, std::string(REPL) + std::string("\0", 1) },
	// overlong 2-byte forms are bad; the longer forms pass as sequences
	{ "\xc0\xaf", false, REPL },
	{ "x\xc1\xbfy", false, "x" REPL "y" },
	{ "\xe0\x80\xaf", true, "" },
	{ "\xed\xa0\x80", true, "" },
	{ "\xf4\x90\x80\x80", true, "" },
	// a replacement in the input merges with the one that follows
	{ REPL "\xff", false, REPL },
	// bad bytes inside and at the edges of eight-byte ASCII runs
	{ "0123456\xff" "89abcdef", false, "0123456" REPL "89abcdef" },
	{ "01234567\xff" "9abcdefg", false, "01234567" REPL "9abcdefg" },
	{ "0123456789abcde\xc3\xa9" "0123456789abcdef\xe2\x82", false,
	  "0123456789abcde\xc3\xa9" "0123456789abcdef" REPL },
	{ "\xff\xff\xff\xff\xff\xff\xff\xff\xff" "0123456789", false, REPL "0123456789" },
};

TEST_F(UnicharTest, ValidData)
{
	for (const auto &c : valid_cases) {
		buffer_t *buf = new_buffer();

		// The ">" shows that output goes behind the existing contents, and that valid input leaves
		// the buffer as it was.
		buffer_append(buf, ">", 1);
		EXPECT_EQ(uni_utf8_get_valid_data((const unsigned char *)c.input.data(),
						  c.input.size(), buf), c.valid)
			<< testing::PrintToString(c.input);
		EXPECT_EQ(contents(buf), ">" + c.cleaned) << testing::PrintToString(c.input);
	}
	// a replacement already at the end of the buffer merges too
	buffer_t *buf = new_buffer();
	buffer_append(buf, REPL, 3);
	EXPECT_FALSE(uni_utf8_get_valid_data((const unsigned char *)"\xff" "a", 2, buf));
	EXPECT_EQ(contents(buf), REPL "a");
}

// Character by character, as the cleaning is defined: what the bulk copying
// must reproduce on any bytes.
std::string clean_bytewise(const std::string &input)
{
	std::string out;
	size_t i = 0;

	while (i < input.size()) {
		unichar_t chr;
		const unsigned char *p = (const unsigned char *)input.data() + i;

		// Truncated (0) and invalid (-1) sequences are treated alike.
		if (uni_utf8_get_char_n(p, input.size() - i, &chr) > 0) {
			size_t len = uni_utf8_char_bytes(*p);
			out.append(input, i, len);
			i += len;
		} else {
			// Only the end of the output is looked at, so a replacement character copied from the
			// input merges with a following bad byte as well.
			if (out.size() < 3 || out.compare(out.size() - 3, 3, REPL) != 0)
				out += REPL;
			// One byte at a time: for a cut e2 82 the lead is replaced first, then 82 fails on its
			// own and merges into the same replacement.
			i++;
		}
	}
	return out;
}

TEST_F(UnicharTest, ValidDataMatchesBytewiseOnRandomBytes)
{
	// mostly binary, mostly text with stray bytes, and valid UTF-8 pieces
	static const char *const pieces[] = {
		"a", "bc", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", REPL, "\xff", "\x80",
		"\xc3", "\xe2\x82", "\xf8\x88\x80\x80\x80", "0123456789abcdef",
	};
	uint32_t seed = 12345;
	// The seed is fixed, so a failing round can be repeated. The high half of the state is
	// returned because the low bits of such a generator repeat after short periods.
	auto next = [&seed]() { seed = seed * 1103515245 + 12345; return seed >> 16; };

	for (unsigned int round = 0; round < 40; round++) {
		std::string input;
		while (input.size() < 9000) {
			// Even rounds take raw bytes, which are mostly invalid; odd rounds string together the
			// pieces, so longer valid stretches occur.
			if (round % 2 == 0)
				input += (char)next();
			else
				input += pieces[next() % (sizeof(pieces) / sizeof(pieces[0]))];
		}
		buffer_t *buf = new_buffer();
		bool valid = uni_utf8_get_valid_data((const unsigned char *)input.data(),
						     input.size(), buf);
		const std::string expected = clean_bytewise(input);
		// Cleaning changes the text exactly when it holds a bad byte, so comparing it with the
		// input tells whether the input was valid.
		EXPECT_EQ(valid, expected == input) << round;
		// For valid input the buffer stays empty, so the input itself stands in for the output.
		EXPECT_EQ(valid ? input : contents(buf), expected) << round;
	}
}

struct titlecase_case {
	unichar_t chr, title;
};

// Titlecase is not always upper case: the digraphs 0x1c4 and 0x1c6 both map to 0x1c5, which maps
// to itself. Characters without a single-character mapping, such as 0xdf and 0xfb01, come back
// unchanged.
static const titlecase_case titlecase_cases[] = {
	{ 0x61, 0x41 }, { 0x7a, 0x5a }, { 0x41, 0x41 }, { 0x31, 0x31 },
	{ 0xb5, 0x39c }, { 0xe9, 0xc9 }, { 0xff, 0x178 }, { 0xdf, 0xdf },
	{ 0x17f, 0x53 }, { 0x1c4, 0x1c5 }, { 0x1c5, 0x1c5 }, { 0x1c6, 0x1c5 },
	{ 0x250, 0x2c6f }, { 0x3c2, 0x3a3 }, { 0x1f80, 0x1f88 }, { 0xa641, 0xa640 },
	{ 0xfb01, 0xfb01 }, { 0xff5a, 0xff3a }, { 0x10428, 0x10400 }, { 0x1044f, 0x10427 },
	{ 0x1f600, 0x1f600 },
};

TEST_F(UnicharTest, Titlecase)
{
	for (const auto &c : titlecase_cases)
		EXPECT_EQ(uni_ucs4_to_titlecase(c.chr), c.title) << std::hex << c.chr;
}

struct canonical_case {
	std::string input;
	std::string output;
};

// Decomposition goes one step only: U+33A1 gives "m" and a superscript two, and the superscript
// two is not decomposed further, although it would be if it stood in the input itself.
static const canonical_case canonical_cases[] = {
	{ "abc xyz", "ABC XYZ" },
	// titlecased, canonical decompositions left alone
	{ "\xc3\xa9", "\xc3\x89" },
	{ "\xc3\x80", "\xc3\x80" },
	// compatibility decompositions; the result is not titlecased again
	{ "\xef\xac\x81", "fi" },
	{ "\xc2\xa0", " " },
	{ "\xc2\xbd", "1\xe2\x81\x84" "2" },
	{ "\xe2\x85\xa3", "IV" },
	{ "\xe3\x8e\xa1", "m\xc2\xb2" },
	{ "\xf0\x9d\x90\x80", "A" },
	// the titlecase is decomposed: fullwidth a becomes A
	{ "\xef\xbd\x81", "A" },
	// a digraph with a titlecase mapping keeps its form
	{ "\xc7\x84", "\xc7\x85" },
	// Hangul syllables become their jamo
	{ "\xea\xb0\x81", "\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8" },
	{ "\xea\xb0\x80", "\xe1\x84\x80\xe1\x85\xa1" },
	{ "\xed\x9e\xa3", "\xe1\x84\x92\xe1\x85\xb5\xe1\x87\x82" },
};

TEST_F(UnicharTest, DecomposedTitlecase)
{
	for (const auto &c : canonical_cases) {
		buffer_t *buf = new_buffer();

		EXPECT_EQ(uni_utf8_to_decomposed_titlecase(c.input.data(), c.input.size(), buf), 0)
			<< testing::PrintToString(c.input);
		EXPECT_EQ(contents(buf), c.output) << testing::PrintToString(c.input);
	}

	// the longest list: U+FDFA
	buffer_t *buf = new_buffer();
	// One input character of 3 bytes gives 18 characters of output, so the room needed cannot be
	// judged from the input length alone.
	EXPECT_EQ(uni_utf8_to_decomposed_titlecase("\xef\xb7\xba", 3, buf), 0);
	EXPECT_EQ(uni_utf8_strlen_n(buf->data, buf->used), 18U);
	EXPECT_EQ(contents(buf).substr(0, 2), "\xd8\xb5");
}

TEST_F(UnicharTest, DecomposedTitlecaseLimitsAndInvalid)
{
	buffer_t *buf = new_buffer();

	// The limit counts input bytes, so "c" is never read.
	EXPECT_EQ(uni_utf8_to_decomposed_titlecase("abc", 2, buf), 0);
	EXPECT_EQ(contents(buf), "AB");

	buffer_reset(buf);
	EXPECT_EQ(uni_utf8_to_decomposed_titlecase("ab\0c", 4, buf), 0);
	EXPECT_EQ(contents(buf), "AB");

	buffer_reset(buf);
	// An invalid byte makes the result -1 but does not stop the conversion: the "b" behind it is
	// still converted.
	EXPECT_EQ(uni_utf8_to_decomposed_titlecase("a\xff\xfe" "b", 4, buf), -1);
	EXPECT_EQ(contents(buf), "A" REPL "B");

	// a character cut by the limit is replaced
	buffer_reset(buf);
	EXPECT_EQ(uni_utf8_to_decomposed_titlecase("a\xc3\xa9", 2, buf), -1);
	EXPECT_EQ(contents(buf), "A" REPL);
}

// A per-character reference of the canonical form, looked up straight in the
// generated tables, to hold the converter's fast paths to the same output.
template <typename K, typename V>
static bool ref_find(const K *keys, const V *values, size_t count, unichar_t key, unichar_t *value_r)
{
	const K *end = keys + count;
	// The binary search needs sorted keys, which GeneratedTables checks. On a miss *value_r is
	// left alone, and ref_titlecase() relies on that.
	const K *pos = std::lower_bound(keys, end, key);

	if (pos == end || *pos != key)
		return false;
	*value_r = values[pos - keys];
	return true;
}

static unichar_t ref_titlecase(unichar_t chr)
{
	// Preset to the character itself, so one without an entry maps to itself.
	unichar_t title = chr;

	if (chr <= 0xffff)
		ref_find(titlecase16_keys, titlecase16_values, N_ELEMENTS(titlecase16_keys), chr, &title);
	else
		ref_find(titlecase32_keys, titlecase32_values, N_ELEMENTS(titlecase32_keys), chr, &title);
	return title;
}

// The titlecase mapping comes first and its result is decomposed: U+FF41 becomes U+FF21 and then
// "A". GeneratedTables requires each key to be in one table only, so the order in which the
// decomposition tables are asked does not matter.
static void ref_canonical_char(unichar_t chr, buffer_t *out)
{
	unichar_t value;

	chr = ref_titlecase(chr);
	if (chr >= 0xac00 && chr <= 0xd7a3) {
		// A syllable's offset s holds three numbers: s / 588 picks the first jamo, (s % 588) / 28
		// the vowel and s % 28 the final, where 588 is 21 * 28. For U+D7A3, s is 11171, which
		// gives 18, 20 and 27, so U+1112, U+1175 and U+11C2.
		const unichar_t s = chr - 0xac00;
		uni_ucs4_to_utf8_c(0x1100 + s / 588, out);
		uni_ucs4_to_utf8_c(0x1161 + (s % 588) / 28, out);
		// A remainder of 0 means no final jamo. The base 0x11a7 is one below the first final, so
		// remainder 1 gives U+11A8.
		if (s % 28 != 0)
			uni_ucs4_to_utf8_c(0x11a7 + s % 28, out);
	} else if (chr <= 0xffff && ref_find(uni16_decomp_keys, uni16_decomp_values,
					     N_ELEMENTS(uni16_decomp_keys), chr, &value)) {
		uni_ucs4_to_utf8_c(value, out);
	} else if (chr > 0xffff && ref_find(uni32_decomp_keys, uni32_decomp_values,
					    N_ELEMENTS(uni32_decomp_keys), chr, &value)) {
		uni_ucs4_to_utf8_c(value, out);
	} else if (chr <= 0xffff && ref_find(multidecomp_keys, multidecomp_offsets,
					     N_ELEMENTS(multidecomp_keys), chr, &value)) {
		for (const uint16_t *list = multidecomp_values + value; *list != 0; list++)
			uni_ucs4_to_utf8_c(*list, out);
	} else {
		uni_ucs4_to_utf8_c(chr, out);
	}
}

// Converts up to a NUL or max_len, one character at a time. An error is remembered in ret while
// the loop goes on, so the output is complete even when -1 is returned.
static int ref_canonical(const unsigned char *input, size_t max_len, buffer_t *out)
{
	int ret = 0;

	while (max_len > 0 && *input != '\0') {
		unichar_t chr;
		size_t len = 1;

		if (uni_utf8_get_char_n(input, max_len, &chr) <= 0) {
			// The size is tested first, so memcmp() never reads in front of the buffer.
			if (out->used < 3 || memcmp(CONST_PTR_OFFSET(out->data, out->used - 3), REPL, 3) != 0)
				buffer_append(out, REPL, 3);
			ret = -1;
		} else {
			len = uni_utf8_char_bytes(*input);
			ref_canonical_char(chr, out);
		}
		input += len;
		// This cannot wrap: a character decodes only if its whole sequence lies within max_len,
		// and a bad byte counts as 1.
		max_len -= len;
	}
	return ret;
}

// Output is appended after existing contents, which may already end in a replacement.
static void expect_same_canonical(const std::string &input, size_t max_len, const char *what)
{
	const auto *bytes = reinterpret_cast<const unsigned char *>(input.data());

	// Each prefix gets its own data-stack frame, which releases both buffers again. This matters
	// because the callers run through here many thousands of times.
	for (const char *prefix : { "x", "x" REPL }) T_BEGIN {
		buffer_t *expected = buffer_create_dynamic(pool_datastack_create(), 16);
		buffer_t *got = buffer_create_dynamic(pool_datastack_create(), 16);
		buffer_append(expected, prefix, strlen(prefix));
		buffer_append(got, prefix, strlen(prefix));

		int expected_ret = ref_canonical(bytes, max_len, expected);
		EXPECT_EQ(uni_utf8_to_decomposed_titlecase(bytes, max_len, got), expected_ret) << what;
		// The sizes must be equal before the bytes are compared, or memcmp() could read past the
		// shorter contents. That is why this one is an ASSERT.
		ASSERT_EQ(got->used, expected->used) << what;
		ASSERT_EQ(memcmp(got->data, expected->data, got->used), 0) << what;
	} T_END;
}

TEST_F(UnicharTest, TitlecaseMatchesTablesForEveryCodePoint)
{
	for (unichar_t chr = 0; chr <= 0x10ffff; chr++)
		ASSERT_EQ(uni_ucs4_to_titlecase(chr), ref_titlecase(chr)) << std::hex << chr;
	// A value far above the last code point has no entry and comes back as it is.
	EXPECT_EQ(uni_ucs4_to_titlecase(0x7fffffff), 0x7fffffffU);
}

TEST_F(UnicharTest, DecomposedTitlecaseMatchesReferenceForEveryCodePoint)
{
	// every code point alone (each is one call, so limits and ends are exercised too),
	// and all of them in one run
	buffer_t *one = new_buffer(), *expected = new_buffer(), *got = new_buffer();
	std::string all;
	// Starts at 1, because a NUL would end the input at once.
	for (unichar_t chr = 1; chr <= 0x10ffff; chr++) {
		buffer_reset(one);
		buffer_reset(expected);
		buffer_reset(got);
		uni_ucs4_to_utf8_c(chr, one);
		all.append(static_cast<const char *>(one->data), one->used);

		ref_canonical(static_cast<const unsigned char *>(one->data), one->used, expected);
		ASSERT_EQ(uni_utf8_to_decomposed_titlecase(one->data, one->used, got), 0) << std::hex << chr;
		ASSERT_EQ(contents(got), contents(expected)) << std::hex << chr;
		// cut by the limit: one replacement
		buffer_reset(got);
		// Only multi-byte characters can be cut; for a single byte the limit would be 0 and there
		// would be no input left.
		if (one->used > 1) {
			ASSERT_EQ(uni_utf8_to_decomposed_titlecase(one->data, one->used - 1, got), -1)
				<< std::hex << chr;
			// All bytes of the cut sequence are bad, yet they form one run and give a single
			// replacement.
			ASSERT_EQ(contents(got), REPL) << std::hex << chr;
		}
	}
	// The same characters in one call, so that state carried from one character to the next is
	// tested as well.
	expect_same_canonical(all, all.size(), "all code points");
	// long forms beyond U+10FFFF and overlong forms decode and are written out again
	expect_same_canonical("\xf8\x88\x80\x80\x80\xfd\xbf\xbf\xbf\xbf\xbf\xe0\x80\x81\xf0\x80\x80\xa1"
			      "\xc0\x80",
			      20, "long forms");
}

TEST_F(UnicharTest, DecomposedTitlecaseMatchesReferenceOnMixedText)
{
	// Random mixes of ASCII runs, characters with and without mappings, Hangul,
	// U+FFFD itself, truncated and invalid sequences, cut at every limit.
	static const char *const pieces[] = {
		"a", "Hello, world! ", "z{|}~\x7f", "\t\r\n", "0123456789 ",
		"\xc3\xa9", "\xc3\x80", "\xc2\xb5", "\xc7\x86", "\xce\xb1\xcf\x82", "\xd0\xb6",
		"\xef\xac\x81", "\xef\xb7\xba", "\xe3\x8e\xa1", "\xef\xbd\x81", "\xe6\x97\xa5\xe6\x9c\xac",
		"\xea\xb0\x81", "\xea\xb0\x80", "\xed\x9e\xa3", "\xf0\x9d\x90\x80", "\xf0\x90\x90\xa8",
		"\xf0\x9f\x98\x80", REPL, "\xff", "\xfe\xfe", "\x80", "\xc3", "\xe2\x82", "\xf0\x9f\x98",
		"\xc3\x41", "\xc0\x80", "\xe0\x80\x80", "\xf8\x88\x80\x80\x80",
	};
	// The start value must not be 0: shifts and exclusive-ors would then give 0 for ever. Being
	// fixed, it makes each run use the same texts.
	uint32_t x = 2463534242U;
	auto next = [&x]() {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		return x;
	};

	// the longest decomposition and replacements right after ASCII runs of every
	// length around the converter's 4096-byte output blocks
	for (size_t len = 4000; len <= 4200; len++) T_BEGIN {
		const std::string run(len, 'a');
		// The limit is the exact input size: two runs of len bytes and two characters of 3 bytes.
		// Each of these grows to 18 characters, so the output crosses a block end at many
		// different points.
		expect_same_canonical(run + "\xef\xb7\xba\xef\xb7\xba" + run, 2 * len + 6, "run, U+FDFA");
		expect_same_canonical(run + "\xff" REPL "\xc3", 2 * len + 5, "run, invalid");
	} T_END;

	for (unsigned int round = 0; round < 100; round++) T_BEGIN {
		std::string text;
		const unsigned int count = 1 + next() % 40;
		for (unsigned int i = 0; i < count; i++) {
			// The four values past the last piece select the long ASCII run below.
			const unsigned int which = next() % (N_ELEMENTS(pieces) + 4);
			if (which < N_ELEMENTS(pieces)) {
				text += pieces[which];
			} else {
				// a long ASCII run, longer than any internal chunk
				text += std::string(1 + next() % 3000, static_cast<char>('a' + next() % 26));
			}
		}
		// Only the first 200 bytes go into the failure message, as a text can be many thousand
		// bytes long.
		const std::string what = testing::PrintToString(text.substr(0, 200));
		// Short limits are tried one by one, which cuts the leading pieces at each of their bytes.
		// Sixteen random limits and the full length then cover the rest.
		for (size_t limit = 0; limit <= text.size() && limit < 64; limit++)
			expect_same_canonical(text, limit, what.c_str());
		for (unsigned int i = 0; i < 16; i++)
			expect_same_canonical(text, next() % (text.size() + 1), what.c_str());
		expect_same_canonical(text, text.size(), what.c_str());
		// a NUL ends the text before max_len
		expect_same_canonical(text + std::string(1, '\0') + "abc", text.size() + 4, what.c_str());
	} T_END;
}

// The generated tables: sorted keys, each key in one table only, and
// 0-terminated decomposition lists.
TEST_F(UnicharTest, GeneratedTables)
{
	std::vector<uint32_t> keys;
	// Checks that one table rises strictly, which also rules out duplicates within it, and
	// collects its keys for the comparison across tables.
	auto check_sorted = [&](const auto *table, size_t count) {
		for (size_t i = 0; i < count; i++) {
			if (i > 0) {
				EXPECT_LT(table[i - 1], table[i]);
			}
			keys.push_back(table[i]);
		}
	};

	// Keys and values are parallel arrays read with the same index, as in ref_find(), so their
	// lengths must agree.
	static_assert(N_ELEMENTS(titlecase16_keys) == N_ELEMENTS(titlecase16_values));
	static_assert(N_ELEMENTS(titlecase32_keys) == N_ELEMENTS(titlecase32_values));
	static_assert(N_ELEMENTS(uni16_decomp_keys) == N_ELEMENTS(uni16_decomp_values));
	static_assert(N_ELEMENTS(uni32_decomp_keys) == N_ELEMENTS(uni32_decomp_values));
	static_assert(N_ELEMENTS(multidecomp_keys) == N_ELEMENTS(multidecomp_offsets));

	check_sorted(titlecase16_keys, N_ELEMENTS(titlecase16_keys));
	check_sorted(titlecase32_keys, N_ELEMENTS(titlecase32_keys));
	check_sorted(uni16_decomp_keys, N_ELEMENTS(uni16_decomp_keys));
	check_sorted(uni32_decomp_keys, N_ELEMENTS(uni32_decomp_keys));
	check_sorted(multidecomp_keys, N_ELEMENTS(multidecomp_keys));
	// After sorting, a key found in two tables stands next to its twin, so one pass over
	// neighbours finds it.
	std::sort(keys.begin(), keys.end());
	EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());

	// The keys are sorted, so the first stands for all. A smaller key would never be found, since
	// lookups up to 0xffff go to the 16-bit tables.
	EXPECT_GE(titlecase32_keys[0], 0x10000U);
	EXPECT_GE(uni32_decomp_keys[0], 0x10000U);
	for (size_t i = 0; i < N_ELEMENTS(multidecomp_offsets); i++) {
		size_t len = 0;
		// The walk depends on the 0 behind each list; the check after the loop makes sure that the
		// array itself ends with one.
		while (multidecomp_values[multidecomp_offsets[i] + len] != 0)
			len++;
		// A list holds at least two characters, as single replacements have their own tables, and
		// at most the 18 of U+FDFA.
		EXPECT_GE(len, 2U) << std::hex << multidecomp_keys[i];
		EXPECT_LE(len, 18U) << std::hex << multidecomp_keys[i];
	}
	EXPECT_EQ(multidecomp_values[N_ELEMENTS(multidecomp_values) - 1], 0);
}

} // namespace
