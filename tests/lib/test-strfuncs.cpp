// Tests of the string functions: copies, concatenation, formatting with %m, splitting,
// string arrays, comparisons, case conversion and bounded copies.
#include "lib.h"
#include "mempool.h"
#include "data-stack.h"
#include "strfuncs.h"
#include "data-stack-fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

class StrfuncsTest : public data_stack_test {
protected:
	// Overwrites fresh data-stack memory, so a result that was left as an
	// open reservation instead of being taken shows the damage.
	static void clobber_stack_top()
	{
		// A reservation that was not taken does not move the stack on, so t_malloc() hands out the
		// same bytes again, as NoallocPrintfLeavesTheReservationOpen shows. Call this between
		// getting a result and comparing it.
		memset(t_malloc(4096), 'X', 4096);
	}
};

// Copies a NULL-terminated array so that it can be compared by content. An empty array gives an
// empty vector, but arr itself must not be NULL, since it is read at once.
std::vector<std::string> to_vector(const char *const *arr)
{
	std::vector<std::string> v;
	for (; *arr != NULL; arr++)
		v.emplace_back(*arr);
	return v;
}

// ATTR_FORMAT names the position of the format and of the first value checked against it. In
// t_noalloc_printf() both move up by one, because size_r comes first.
const char *t_vprintf(const char *format, ...) ATTR_FORMAT(1, 2);
const char *t_vprintf(const char *format, ...)
{
	va_list args;

	va_start(args, format);
	const char *ret = t_strdup_vprintf(format, args);
	va_end(args);
	return ret;
}

char *t_noalloc_printf(size_t *size_r, const char *format, ...) ATTR_FORMAT(2, 3);
// The returned text is only reserved. The caller has to take it with t_buffer_alloc(), passing the
// size from size_r, before the next data-stack allocation, or lose it.
char *t_noalloc_printf(size_t *size_r, const char *format, ...)
{
	va_list args;

	va_start(args, format);
	char *ret = t_noalloc_strdup_vprintf(format, args, size_r);
	va_end(args);
	return ret;
}

TEST_F(StrfuncsTest, CopiesOfNullAreNull)
{
	EXPECT_EQ(p_strdup(default_pool, NULL), nullptr);
	EXPECT_EQ(t_strdup(NULL), nullptr);
	EXPECT_EQ(t_strdup_noconst(NULL), nullptr);
	// The _empty variants turn "" into NULL as well, where t_strdup() keeps NULL for NULL only.
	EXPECT_EQ(t_strdup_empty(NULL), nullptr);
	EXPECT_EQ(t_strdup_empty(""), nullptr);
	EXPECT_EQ(p_strdup_empty(default_pool, ""), nullptr);
	EXPECT_EQ(t_strndup(NULL, 3), nullptr);
}

TEST_F(StrfuncsTest, CopiesAreSeparateAndTerminated)
{
	const char src[] = "hello";
	const char *copy = t_strdup(src);
	EXPECT_NE(copy, src);
	EXPECT_STREQ(copy, "hello");
	EXPECT_STREQ(t_strdup_empty("x"), "x");

	char *writable = t_strdup_noconst(src);
	// The write goes to the copy; src has to stay "hello".
	writable[0] = 'j';
	EXPECT_STREQ(src, "hello");

	char *heap = p_strdup(default_pool, src);
	EXPECT_STREQ(heap, "hello");
	p_free(default_pool, heap);

	// Strings from this pool go away together at pool_unref(), while the default_pool copy above
	// needs its own p_free().
	pool_t pool = pool_alloconly_create("strfuncs test", 64);
	EXPECT_STREQ(p_strdup_empty(pool, src), "hello");
	EXPECT_STREQ(p_strndup(pool, src, 2), "he");
	// The end pointer is exclusive: offsets 1 to 4 of "hello" give the three bytes "ell".
	EXPECT_STREQ(p_strdup_until(pool, src + 1, src + 4), "ell");
	pool_unref(&pool);
}

struct strndup_case {
	const char *src;
	size_t max_chars;
	const char *expected;
};

TEST_F(StrfuncsTest, StrndupStopsAtLimitOrNul)
{
	// The limit is an upper bound, so "ab" with limit 5 stops at its NUL, and a limit of 0 gives
	// an empty string, not NULL.
	static const strndup_case cases[] = {
		{ "abcdef", 3, "abc" },
		{ "abcdef", 0, "" },
		{ "ab", 5, "ab" },
		{ "abc", 3, "abc" },
	};
	for (const auto &c : cases)
		EXPECT_STREQ(t_strndup(c.src, c.max_chars), c.expected) << c.src << " " << c.max_chars;
}

TEST_F(StrfuncsTest, StrdupUntilTakesTheRange)
{
	const char *src = "key=value";
	EXPECT_STREQ(t_strdup_until(src, src + 3), "key");
	// An empty range is allowed and gives "", while the reversed range in CopyMisuseAsserts
	// panics.
	EXPECT_STREQ(t_strdup_until(src, src), "");
}

TEST_F(StrfuncsTest, StrcutCopiesOnlyWhenCutting)
{
	const char *src = "user@domain";
	EXPECT_STREQ(t_strcut(src, '@'), "user");
	EXPECT_STREQ(t_strcut(src, ':'), src);
	// Without the cut character the source pointer itself comes back, so a caller must not count
	// on having a copy.
	EXPECT_EQ(t_strcut(src, ':'), src);
	EXPECT_STREQ(t_strcut("@x", '@'), "");
}

TEST_F(StrfuncsTest, CopyMisuseAsserts)
{
	const char *src = "abc";
	// The largest size_t is refused as a limit; it does not mean "no limit".
	EXPECT_DEATH(t_strndup(src, (size_t)-1),
		     "Panic: file strfuncs\\.cpp: line [0-9]+ \\(p_strndup\\): "
		     "assertion failed: \\(max_chars != \\(size_t\\)-1\\)");
	EXPECT_DEATH(t_strdup_until(src + 2, src),
		     "Panic: file strfuncs\\.cpp: line [0-9]+ \\(p_strdup_until\\): "
		     "assertion failed: \\(s <= e\\)");
}

TEST_F(StrfuncsTest, Concatenation)
{
	// NULL ends the argument list, so a NULL in first place means no strings at all and gives
	// NULL, with "a" never reached. A single "" gives an empty string.
	EXPECT_EQ(t_strconcat(NULL, "a", NULL), nullptr);
	EXPECT_STREQ(t_strconcat("", NULL), "");

	// An empty string in the middle adds nothing and does not end the list.
	const char *ret = t_strconcat("ab", "", "cd", "e", NULL);
	clobber_stack_top();
	EXPECT_STREQ(ret, "abcde");

	// beyond the first 512-byte reservation
	std::string a(300, 'a'), b(400, 'b'), c(1000, 'c');
	// The running length passes 512 inside the second string (300 + 400 = 700) and ends at 1700,
	// so the text built so far has to be carried over when the room grows.
	ret = t_strconcat(a.c_str(), b.c_str(), c.c_str(), NULL);
	clobber_stack_top();
	EXPECT_EQ(std::string(ret), a + b + c);

	char *heap = p_strconcat(default_pool, a.c_str(), "-", c.c_str(), NULL);
	// The result was asked for from default_pool, so overwriting the data stack must leave it
	// whole.
	clobber_stack_top();
	EXPECT_EQ(std::string(heap), a + "-" + c);
	p_free(default_pool, heap);
	EXPECT_EQ(p_strconcat(default_pool, (const char *)NULL, "x", NULL), nullptr);

	// With a data-stack pool the result lies on the data stack too, so it has to be taken just
	// like that of t_strconcat().
	pool_t dspool = pool_datastack_create();
	const char *ds = p_strconcat(dspool, "x", "y", NULL);
	clobber_stack_top();
	EXPECT_STREQ(ds, "xy");
	pool_unref(&dspool);
}

TEST_F(StrfuncsTest, PrintfFormatting)
{
	const char *ret = t_strdup_printf("%d-%s-%u", -5, "x", 7U);
	clobber_stack_top();
	EXPECT_STREQ(ret, "-5-x-7");

	// longer than the format plus 256 bytes: formatted a second time
	std::string big(5000, 'q');
	// The format has 4 characters, so the 5002 characters of the result are far beyond 4 + 256 =
	// 260.
	ret = t_strdup_printf("<%s>", big.c_str());
	clobber_stack_top();
	EXPECT_EQ(std::string(ret), "<" + big + ">");

	char *heap = p_strdup_printf(default_pool, "%s=%d", "n", 42);
	EXPECT_STREQ(heap, "n=42");
	p_free(default_pool, heap);

	heap = p_strdup_printf(default_pool, "[%s]", big.c_str());
	EXPECT_EQ(std::string(heap), "[" + big + "]");
	p_free(default_pool, heap);

	pool_t dspool = pool_datastack_create();
	const char *ds = p_strdup_printf(dspool, "%03d", 7);
	clobber_stack_top();
	EXPECT_STREQ(ds, "007");
	pool_unref(&dspool);
}

TEST_F(StrfuncsTest, VprintfVariants)
{
	const char *ret = t_vprintf("%s/%x", "dir", 255U);
	clobber_stack_top();
	EXPECT_STREQ(ret, "dir/ff");

	std::string big(1000, 'v');
	// The 2000 characters exceed the first reservation, so the arguments are formatted twice. A
	// va_list is used up by one pass, which makes this the case that needs a fresh copy for the
	// second.
	ret = t_vprintf("%s%s", big.c_str(), big.c_str());
	clobber_stack_top();
	EXPECT_EQ(std::string(ret), big + big);

	pool_t pool = pool_alloconly_create("printf test", 32);
	// Adding 1000 steps over the v's, so only the tail is compared. The result is also much longer
	// than the 32 bytes the pool was created with.
	EXPECT_STREQ(p_strdup_printf(pool, "%s-%s", big.c_str(), "end") + 1000, "-end");
	pool_unref(&pool);
}

TEST_F(StrfuncsTest, NoallocPrintfLeavesTheReservationOpen)
{
	size_t size;
	char *ret = t_noalloc_printf(&size, "%d apples", 12);
	EXPECT_STREQ(ret, "12 apples");
	// The size counts the NUL: 9 characters give 10.
	EXPECT_EQ(size, strlen("12 apples") + 1);
	// nothing was taken: the next allocation gets the same memory
	EXPECT_EQ(t_malloc(8), (void *)ret);

	std::string big(3000, 'n');
	ret = t_noalloc_printf(&size, "[%s]", big.c_str());
	EXPECT_EQ(std::string(ret), "[" + big + "]");
	// Two brackets and the NUL come on top of the 3000 characters.
	EXPECT_EQ(size, big.size() + 3);
	// This takes the reservation. Without it the overwrite on the next line would destroy the
	// text.
	t_buffer_alloc(size);
	clobber_stack_top();
	EXPECT_EQ(std::string(ret), "[" + big + "]");
}

TEST_F(StrfuncsTest, PrintfExpandsErrno)
{
	std::string eacces = strerror(EACCES);

	// errno is set after strerror() and right before the call, because library calls in between
	// may change it.
	errno = EACCES;
	const char *ret = t_strdup_printf("open(%s) failed: %m", "/x");
	EXPECT_EQ(std::string(ret), "open(/x) failed: " + eacces);

	errno = EACCES;
	// %m uses no argument, so the 3 belongs to %d.
	char *heap = p_strdup_printf(default_pool, "%m (%d)", 3);
	EXPECT_EQ(std::string(heap), eacces + " (3)");
	p_free(default_pool, heap);
}

struct format_fix_case {
	const char *format;
	const char *expected; // "@" stands for the text of EACCES
	bool unchanged;
};

TEST_F(StrfuncsTest, FormatFix)
{
	// Only the first %m is replaced: "%m %m" becomes the error text followed by " %m". In "%%m"
	// the two percent signs form a literal one, so the m is plain text and the format pointer
	// comes back unchanged.
	static const format_fix_case cases[] = {
		{ "open(%s) failed: %m", "open(%s) failed: @", false },
		{ "100%% %m", "100%% @", false },
		{ "%%m", "%%m", true },
		{ "%m %m", "@ %m", false },
		{ "%m", "@", false },
		{ "%s %d", "%s %d", true },
		{ "", "", true },
	};
	std::string eacces = strerror(EACCES);
	for (const auto &c : cases) {
		std::string expected = c.expected;
		// Each expected text holds at most one "@", so a single replacement is enough.
		size_t at = expected.find('@');
		if (at != std::string::npos)
			expected.replace(at, 1, eacces);

		errno = EACCES;
		size_t len;
		const char *fixed = printf_format_fix_get_len(c.format, &len);
		// A newly built format has to be taken from the data stack, so it must survive this; an
		// unchanged one is the caller's own string.
		clobber_stack_top();
		EXPECT_EQ(std::string(fixed), expected) << c.format;
		EXPECT_EQ(len, expected.size()) << c.format;
		EXPECT_EQ(fixed == c.format, c.unchanged) << c.format;

		errno = EACCES;
		EXPECT_EQ(std::string(printf_format_fix(c.format)), expected) << c.format;
		errno = EACCES;
		// The result is copied into a std::string at once, with no overwrite in between, so
		// nothing is tested here about how long it stays valid.
		EXPECT_EQ(std::string(printf_format_fix_unsafe(c.format)), expected) << c.format;
	}
}

TEST_F(StrfuncsTest, FormatFixPanics)
{
	EXPECT_DEATH(printf_format_fix("count %n"), "Panic: %n modifier used");
	EXPECT_DEATH(printf_format_fix("100%"), "Panic: % modifier missing");
	// The valid %d in front does not end the check; the lone percent sign at the end is still
	// found.
	EXPECT_DEATH(printf_format_fix("%d %"), "Panic: % modifier missing");
}

struct snprintf_case {
	size_t max_chars;
	int ret;
	const char *expected;
};

TEST_F(StrfuncsTest, Snprintf)
{
	// The size includes the NUL. "abc-12" needs 7 bytes, so 7 succeeds, 6 cuts it to "abc-1" and
	// returns -1, and 1 leaves room for the NUL alone.
	static const snprintf_case cases[] = {
		{ 16, 0, "abc-12" },
		{ 7, 0, "abc-12" },
		{ 6, -1, "abc-1" },
		{ 1, -1, "" },
	};
	for (const auto &c : cases) {
		char buf[16];
		// With the buffer full of Z's, a missing NUL would show up as extra characters in the
		// comparison.
		memset(buf, 'Z', sizeof(buf));
		EXPECT_EQ(i_snprintf(buf, c.max_chars, "%s-%d", "abc", 12), c.ret) << c.max_chars;
		EXPECT_STREQ(buf, c.expected) << c.max_chars;
	}

	char buf[64];
	errno = ENOENT;
	EXPECT_EQ(i_snprintf(buf, sizeof(buf), "x: %m"), 0);
	EXPECT_EQ(std::string(buf), std::string("x: ") + strerror(ENOENT));

	// The limit must be below INT_MAX, so INT_MAX itself already panics.
	EXPECT_DEATH(i_snprintf(buf, (size_t)INT_MAX, "x"),
		     "assertion failed: \\(max_chars < INT_MAX\\)");
}

struct dec2str_case {
	uint64_t number;
	const char *expected;
};

TEST_F(StrfuncsTest, Dec2str)
{
	// 4294967296 is 2 to the power of 32, the first value that does not fit 32 bits, and
	// UINT64_MAX has 20 digits, the most a 64-bit number can have.
	static const dec2str_case cases[] = {
		{ 0, "0" },
		{ 7, "7" },
		{ 10, "10" },
		{ 4294967296ULL, "4294967296" },
		{ UINT64_MAX, "18446744073709551615" },
	};
	for (const auto &c : cases) {
		const char *ret = dec2str(c.number);
		clobber_stack_top();
		EXPECT_STREQ(ret, c.expected);
	}
}

TEST_F(StrfuncsTest, StrarrayJoin)
{
	static const char *const empty[] = { NULL };
	static const char *const one[] = { "a", NULL };
	static const char *const three[] = { "a", "", "c", NULL };
	// An array without elements joins to "", not to NULL.
	EXPECT_STREQ(t_strarray_join(empty, ", "), "");
	EXPECT_STREQ(t_strarray_join(one, ", "), "a");
	// The empty element still gets its separators on both sides.
	EXPECT_STREQ(t_strarray_join(three, ", "), "a, , c");

	std::string a(50, 'a'), b(100, 'b');
	const char *const longer[] = { a.c_str(), b.c_str(), a.c_str(), NULL };
	const char *ret = t_strarray_join(longer, "::");
	clobber_stack_top();
	// The joined text has 50 + 2 + 100 + 2 + 50 = 204 characters.
	EXPECT_EQ(std::string(ret), a + "::" + b + "::" + a);
}

struct split_case {
	const char *data;
	const char *separators;
	std::vector<std::string> fields;
};

TEST_F(StrfuncsTest, Strsplit)
{
	// Each separator ends a field, so n separators give n + 1 fields, and "," gives two empty
	// ones. The empty input is the exception: it gives no field rather than one empty field.
	static const split_case cases[] = {
		{ "a,,b", ",", { "a", "", "b" } },
		{ "a,", ",", { "a", "" } },
		{ ",a", ",", { "", "a" } },
		{ "", ",", {} },
		{ ",", ",", { "", "" } },
		{ "abc", ",", { "abc" } },
		{ "a,b;c", ",;", { "a", "b", "c" } },
	};
	for (const auto &c : cases) {
		EXPECT_EQ(to_vector(t_strsplit(c.data, c.separators)), c.fields) << c.data;

		char **arr = p_strsplit(default_pool, c.data, c.separators);
		EXPECT_EQ(to_vector(arr), c.fields) << c.data;
		// Arrays from default_pool have to be released by the caller; the t_ results go with their
		// data-stack frame.
		p_strsplit_free(default_pool, arr);
	}
}

TEST_F(StrfuncsTest, StrsplitSpaces)
{
	// Here a run of separators counts as one, and separators at either end make no field, so
	// "a,,b" gives two fields where t_strsplit() gives three.
	static const split_case cases[] = {
		{ "  a  b  ", " ", { "a", "b" } },
		{ "   ", " ", {} },
		{ "", " ", {} },
		{ "a", " ", { "a" } },
		{ "a \t b\t", " \t", { "a", "b" } },
		{ "a,,b", ",", { "a", "b" } },
	};
	for (const auto &c : cases) {
		EXPECT_EQ(to_vector(t_strsplit_spaces(c.data, c.separators)), c.fields) << c.data;

		char **arr = p_strsplit_spaces(default_pool, c.data, c.separators);
		EXPECT_EQ(to_vector(arr), c.fields) << c.data;
		p_strsplit_free(default_pool, arr);
	}
}

TEST_F(StrfuncsTest, StrsplitGrowsBeyondInitialRoom)
{
	// around the initial room of 32 pointers and its doublings
	static const unsigned int counts[] = { 31, 32, 33, 63, 64, 65, 100 };
	// The closing NULL needs a pointer as well: 31 fields fill 32 pointers exactly, and 32 fields
	// are the first to need more.
	for (unsigned int count : counts) {
		std::string data;
		std::vector<std::string> expected;
		for (unsigned int i = 0; i < count; i++) {
			expected.push_back(std::to_string(i));
			// The comma goes in front of each field but the first. One at the end would add an
			// empty field to the t_strsplit() result.
			data += (i == 0 ? "" : ",") + expected.back();
		}
		EXPECT_EQ(to_vector(t_strsplit(data.c_str(), ",")), expected) << count;
		// The two extra commas at the end must not add fields here.
		EXPECT_EQ(to_vector(t_strsplit_spaces((data + ",,").c_str(), ",")), expected) << count;

		pool_t pool = pool_alloconly_create("split test", 128);
		char **arr = p_strsplit(pool, data.c_str(), ",");
		EXPECT_EQ(to_vector(arr), expected) << count;
		EXPECT_EQ(str_array_length(arr), count);
		pool_unref(&pool);
	}
}

TEST_F(StrfuncsTest, StrsplitEmptySeparatorsAsserts)
{
	EXPECT_DEATH(t_strsplit("a b", ""), "assertion failed: \\(\\*separators != '\\\\0'\\)");
	EXPECT_DEATH(t_strsplit_spaces("a b", ""), "assertion failed: \\(\\*separators != '\\\\0'\\)");
}

TEST_F(StrfuncsTest, StringArrays)
{
	// A NULL array counts as empty.
	EXPECT_EQ(str_array_length(NULL), 0U);
	const char *arr[] = { "one", "Two", "one", "three", NULL };
	EXPECT_EQ(str_array_length(arr), 4U);

	EXPECT_TRUE(str_array_icase_find(arr, "TWO"));
	EXPECT_TRUE(str_array_icase_find(arr, "three"));
	EXPECT_FALSE(str_array_icase_find(arr, "tw"));

	// Only the first match is removed, and the later pointers move down with the closing NULL, so
	// the second "one" stays.
	EXPECT_TRUE(str_array_remove(arr, "one"));
	EXPECT_EQ(to_vector(arr), (std::vector<std::string>{ "Two", "one", "three" }));
	// Removal compares case, unlike str_array_icase_find() above: "two" does not match "Two".
	EXPECT_FALSE(str_array_remove(arr, "two"));
	EXPECT_TRUE(str_array_remove(arr, "three"));
	EXPECT_EQ(to_vector(arr), (std::vector<std::string>{ "Two", "one" }));
	EXPECT_EQ(arr[2], nullptr);
}

TEST_F(StrfuncsTest, SortAndSearchCallbacks)
{
	const char *arr[] = { "pear", "Apple", "fig", "apple" };
	qsort(arr, N_ELEMENTS(arr), sizeof(arr[0]), i_strcmp_p);
	// Upper case sorts first, as 'A' (0x41) is below 'a' (0x61), so the order of the two apples is
	// fixed although qsort() need not be stable.
	EXPECT_EQ(std::vector<std::string>(arr, arr + N_ELEMENTS(arr)),
		  (std::vector<std::string>{ "Apple", "apple", "fig", "pear" }));

	// The array is sorted without regard to case. "gamma" can still be found by bsearch_strcmp,
	// because it is also above both other elements in byte order.
	const char *sorted[] = { "alpha", "Beta", "gamma" };
	EXPECT_EQ(bsearch("BETA", sorted, 3, sizeof(sorted[0]), bsearch_strcasecmp), &sorted[1]);
	EXPECT_EQ(bsearch("BETA", sorted, 3, sizeof(sorted[0]), bsearch_strcmp), nullptr);
	EXPECT_EQ(bsearch("gamma", sorted, 3, sizeof(sorted[0]), bsearch_strcmp), &sorted[2]);

	// The two comparisons disagree on purpose: without case, 'c' is below 'd' in the third place,
	// but by bytes 'a' is above 'A' in the first.
	const char *a = "abc", *b = "ABD";
	EXPECT_LT(i_strcasecmp_p(&a, &b), 0);
	EXPECT_EQ(i_strcasecmp_p(&a, &a), 0);
	EXPECT_GT(i_strcmp_p(&a, &b), 0);
}

TEST_F(StrfuncsTest, NullStrcmp)
{
	// NULL equals NULL and sorts before any string, the empty one included.
	EXPECT_EQ(null_strcmp(NULL, NULL), 0);
	EXPECT_LT(null_strcmp(NULL, ""), 0);
	EXPECT_GT(null_strcmp("", NULL), 0);
	EXPECT_EQ(null_strcmp("a", "a"), 0);
	EXPECT_LT(null_strcmp("a", "b"), 0);
}

TEST_F(StrfuncsTest, CaseConversion)
{
	// The last two bytes are an upper and lower case pair in Latin-1. Neither conversion may touch
	// them, as only ASCII letters change.
	char buf[] = "MiXed 123 \xc4\xe4";
	EXPECT_EQ(str_ucase(buf), buf);
	EXPECT_STREQ(buf, "MIXED 123 \xc4\xe4");
	EXPECT_EQ(str_lcase(buf), buf);
	EXPECT_STREQ(buf, "mixed 123 \xc4\xe4");

	const char *src = "Hello";
	EXPECT_STREQ(t_str_ucase(src), "HELLO");
	EXPECT_STREQ(t_str_lcase(src), "hello");
	EXPECT_STREQ(src, "Hello");
}

struct memcasecmp_case {
	const char *p1, *p2;
	size_t size;
	int expected;
};

TEST_F(StrfuncsTest, Memcasecmp)
{
	// The expected values are exact differences of the upper-cased bytes, not just signs: "abd"
	// against "ABC" gives 'D' - 'C' = 1. The size ends the comparison, so a NUL inside does not
	// stop it. The byte 0xe4 is -28 as a signed char, which gives -28 - 65 = -93.
	static const memcasecmp_case cases[] = {
		{ "abc", "ABC", 3, 0 },
		{ "abd", "ABC", 3, 1 },
		{ "abc", "abd", 2, 0 },
		{ "a\0x", "A\0y", 3, 'X' - 'Y' },
		// bytes compare as signed characters: 0xe4 is below 'a'
		{ "\xe4", "a", 1, (signed char)0xe4 - 'A' },
		{ "", "", 0, 0 },
	};
	for (const auto &c : cases)
		EXPECT_EQ(i_memcasecmp(c.p1, c.p2, c.size), c.expected) << c.p1;
}

struct numeric_case {
	const char *str;
	char end_char;
	bool expected;
};

TEST_F(StrfuncsTest, IsNumeric)
{
	// At least one digit has to come before end_char, and nothing behind end_char is looked at, so
	// "12.5" passes with '.' and ".5" does not. The end of the string is accepted as well, as "0"
	// with a space shows.
	static const numeric_case cases[] = {
		{ "123", '\0', true },
		{ "", '\0', false },
		{ "12a", '\0', false },
		{ "12.5", '.', true },
		{ ".5", '.', false },
		{ "-1", '\0', false },
		{ "0", ' ', true },
	};
	for (const auto &c : cases)
		EXPECT_EQ(is_numeric(c.str, c.end_char), c.expected) << c.str;
}

struct strocpy_case {
	const char *src;
	size_t dstsize;
	int ret;
	const char *expected;
};

TEST_F(StrfuncsTest, Strocpy)
{
	// The size includes the NUL: "abc" needs 4 bytes, and with 3 it is cut to "ab" and -1 is
	// returned. The destination is terminated in both cases.
	static const strocpy_case cases[] = {
		{ "abc", 3, -1, "ab" },
		{ "abc", 4, 0, "abc" },
		{ "abc", 10, 0, "abc" },
		{ "abc", 1, -1, "" },
		{ "", 1, 0, "" },
	};
	for (const auto &c : cases) {
		char buf[16];
		memset(buf, 'Z', sizeof(buf));
		EXPECT_EQ(i_strocpy(buf, c.src, c.dstsize), c.ret) << c.src << " " << c.dstsize;
		EXPECT_STREQ(buf, c.expected);
	}

	char untouched = 'Z';
	// With size 0 there is no room even for a NUL, so the destination must stay as it was.
	EXPECT_EQ(i_strocpy(&untouched, "abc", 0), -1);
	EXPECT_EQ(untouched, 'Z');
}

} // namespace
