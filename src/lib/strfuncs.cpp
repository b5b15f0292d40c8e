// String copies, concatenation, formatting (with %m), splitting and comparison.
// Data-stack results are built in place at the top of the stack, so temporary strings cost no copy.
#include "lib.h"
#include "strfuncs.h"

namespace {

constexpr size_t STRCONCAT_BUFSIZE = 512;
constexpr size_t STRARRAY_JOIN_BUFSIZE = 64;
constexpr unsigned int STRSPLIT_INITIAL_COUNT = 32;

// Changes only a to z, so the result doesn't depend on the locale and bytes of multibyte
// characters pass through unchanged.
char ascii_toupper(char c)
{
	return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c;
}

char ascii_tolower(char c)
{
	return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

// Both sides are folded to upper case and compared as unsigned bytes, so '_' (95) sorts after
// every letter, and bytes from 0x80 up sort after ASCII.
int ascii_strcasecmp(const char *s1, const char *s2)
{
	for (;; s1++, s2++) {
		int diff = (unsigned char)ascii_toupper(*s1) - (unsigned char)ascii_toupper(*s2);
		// A zero difference with *s1 at its NUL means both strings ended together, so neither
		// pointer runs past its terminator.
		if (diff != 0 || *s1 == '\0')
			return diff;
	}
}

bool is_separator(char c, const char *separators)
{
	// strchr() also finds the terminating NUL of separators, so without the first test the end of
	// the text would count as a separator.
	return c != '\0' && strchr(separators, c) != NULL;
}

// Makes one copy of the text, overwrites separators in it with NULs and returns a NULL-terminated
// array of pointers into that copy. Without spaces, "a,,b," gives "a", "", "b", ""; with spaces it
// gives "a", "b". Empty data gives an array holding only the NULL.
char **split_str(pool_t pool, const char *data, const char *separators, bool spaces)
{
	i_assert(*separators != '\0');

	if (spaces) {
		// Leading separators are skipped before the copy is made, so array[0] is the start of the
		// allocation, which p_strsplit_free() relies on.
		while (is_separator(*data, separators))
			data++;
	}
	if (*data == '\0')
		return p_new(pool, char *, 1);

	char *str = p_strdup(pool, data);
	unsigned int alloc_count = STRSPLIT_INITIAL_COUNT;
	char **array = p_new(pool, char *, alloc_count);
	array[0] = str;
	unsigned int count = 1;

	for (; *str != '\0'; str++) {
		if (!is_separator(*str, separators))
			continue;
		// Keeps one slot spare for the closing NULL: with 32 slots, the array grows once 31 fields
		// are stored and another is to be added.
		if (count + 1 >= alloc_count) {
			unsigned int new_count = nearest_power(alloc_count + 1);
			array = (char **)p_realloc(pool, array, sizeof(char *) * alloc_count,
						   sizeof(char *) * new_count);
			alloc_count = new_count;
		}
		*str = '\0';
		if (spaces) {
			// Only the first separator of a run becomes a NUL; the rest are stepped over. If the
			// text ends there, the loop stops before an empty last field is added.
			while (is_separator(str[1], separators))
				str++;
			if (str[1] == '\0')
				break;
		}
		array[count++] = str + 1;
	}
	i_assert(count < alloc_count);
	array[count] = NULL;
	return array;
}

} // namespace

char *p_strdup(pool_t pool, const char *str)
{
	if (str == NULL)
		return NULL;
	size_t size = strlen(str) + 1;
	char *mem = (char *)p_malloc(pool, size);
	memcpy(mem, str, size);
	return mem;
}

char *p_strdup_empty(pool_t pool, const char *str)
{
	if (str == NULL || *str == '\0')
		return NULL;
	return p_strdup(pool, str);
}

char *p_strndup(pool_t pool, const void *str, size_t max_chars)
{
	// Rules out the one value for which len + 1 could wrap to 0.
	i_assert(max_chars != (size_t)-1);

	if (str == NULL)
		return NULL;
	const char *s = (const char *)str;
	size_t len = 0;
	// Reads at most max_chars bytes, so str needs no NUL when it is at least that long.
	while (len < max_chars && s[len] != '\0')
		len++;
	// pool memory is zeroed, so the NUL is already there
	char *mem = (char *)p_malloc(pool, len + 1);
	memcpy(mem, s, len);
	return mem;
}

// Copies every byte between start and end, NULs included; the closing NUL comes from the zeroed
// pool memory.
char *p_strdup_until(pool_t pool, const void *start, const void *end)
{
	const char *s = (const char *)start, *e = (const char *)end;
	i_assert(s <= e);

	size_t size = (size_t)(e - s);
	char *mem = (char *)p_malloc(pool, size + 1);
	if (size > 0)
		memcpy(mem, s, size);
	return mem;
}

const char *t_strdup(const char *str)
{
	return p_strdup(unsafe_data_stack_pool, str);
}

char *t_strdup_noconst(const char *str)
{
	return p_strdup(unsafe_data_stack_pool, str);
}

const char *t_strdup_empty(const char *str)
{
	return p_strdup_empty(unsafe_data_stack_pool, str);
}

const char *t_strndup(const void *str, size_t max_chars)
{
	return p_strndup(unsafe_data_stack_pool, str, max_chars);
}

const char *t_strdup_until(const void *start, const void *end)
{
	return p_strdup_until(unsafe_data_stack_pool, start, end);
}

// Returns str itself when cutchar is absent, so the result may share the caller's memory and is
// then no longer-lived than it.
const char *t_strcut(const char *str, char cutchar)
{
	for (const char *p = str; *p != '\0'; p++) {
		if (*p == cutchar)
			return t_strdup_until(str, p);
	}
	return str;
}

char *vstrconcat(const char *str1, va_list args, size_t *ret_len)
{
	if (str1 == NULL)
		return NULL;

	size_t bufsize = STRCONCAT_BUFSIZE;
	char *temp = (char *)t_buffer_get(bufsize);
	size_t pos = 0;
	for (const char *str = str1; str != NULL; str = va_arg(args, const char *)) {
		size_t len = strlen(str);
		// The 1 keeps room for the NUL at every step. With pos 500 and a 20-byte string, 521 bytes
		// are needed and the 512-byte reservation has to grow; the text so far must survive that.
		if (pos + len + 1 > bufsize) {
			bufsize = nearest_power(pos + len + 1);
			temp = (char *)t_buffer_reget(temp, bufsize);
		}
		memcpy(temp + pos, str, len);
		pos += len;
	}
	temp[pos] = '\0';
	*ret_len = pos + 1;
	return temp;
}

const char *t_strconcat(const char *str1, ...)
{
	va_list args;
	size_t len;

	va_start(args, str1);
	char *ret = vstrconcat(str1, args, &len);
	va_end(args);
	// Claims the bytes vstrconcat() left reserved; until then the next data-stack allocation could
	// overwrite them.
	if (ret != NULL)
		t_buffer_alloc(len);
	return ret;
}

char *p_strconcat(pool_t pool, const char *str1, ...)
{
	va_list args;
	size_t len;
	char *ret;

	va_start(args, str1);
	// A data-stack result must stay in the caller's frame, so it is claimed where it was built.
	// For other pools a frame of its own holds the temporary text, which is copied out before the
	// frame closes.
	if (pool->datastack_pool) {
		ret = vstrconcat(str1, args, &len);
		if (ret != NULL)
			t_buffer_alloc(len);
	} else {
		t_frame frame;
		char *temp = vstrconcat(str1, args, &len);
		if (temp == NULL)
			ret = NULL;
		else {
			ret = (char *)p_malloc(pool, len);
			memcpy(ret, temp, len);
		}
	}
	va_end(args);
	return ret;
}

// Returns format itself when there is no %m, and callers compare the pointers to learn whether a
// reservation was opened.
const char *printf_format_fix_noalloc(const char *format, size_t *len_r)
{
	const char *p = format;

	while ((p = strchr(p, '%')) != NULL) {
		p++;
		switch (*p) {
		case '%':
			// Steps over the second percent sign, so that "%%m" is not taken for a %m.
			p++;
			break;
		case 'm': {
			// p stands on the 'm', so the prefix ends one byte earlier: for "open: %m" it is 6
			// bytes.
			size_t prefix_len = (size_t)(p - 1 - format);
			i_assert(prefix_len < INT_MAX);
			// errno is read before t_buffer_get(), which might change it.
			const char *errstr = strerror(errno);
			size_t errlen = strlen(errstr);
			const char *rest = p + 1;
			size_t rest_len = strlen(rest);
			size_t len = prefix_len + errlen + rest_len;
			char *buf = (char *)t_buffer_get(len + 1);
			memcpy(buf, format, prefix_len);
			memcpy(buf + prefix_len, errstr, errlen);
			memcpy(buf + prefix_len + errlen, rest, rest_len + 1);
			*len_r = len;
			return buf;
		}
		case 'n':
			i_panic("%%n modifier used");
		case '\0':
			i_panic("%% modifier missing");
		default:
			break;
		}
	}
	*len_r = strlen(format);
	return format;
}

const char *printf_format_fix_get_len(const char *format, size_t *len_r)
{
	const char *ret = printf_format_fix_noalloc(format, len_r);
	if (ret != format)
		t_buffer_alloc(*len_r + 1);
	return ret;
}

const char *printf_format_fix(const char *format)
{
	size_t len;
	return printf_format_fix_get_len(format, &len);
}

const char *printf_format_fix_unsafe(const char *format)
{
	size_t len;
	return printf_format_fix_noalloc(format, &len);
}

char *t_noalloc_strdup_vprintf(const char *format, va_list args, size_t *size_r)
{
	size_t format_len;
	va_list args2;

	// The fixed format has to be claimed, since the t_buffer_get() below would otherwise reuse its
	// memory.
	const char *fmt = printf_format_fix_get_len(format, &format_len);
	// The first vsnprintf() uses up args, so a second pass needs its own copy.
	va_copy(args2, args);

	size_t init_size = format_len + 256;
	char *tmp = (char *)t_buffer_get(init_size);
	int ret = vsnprintf(tmp, init_size, fmt, args);
	i_assert(ret >= 0);
	// vsnprintf() returns the full length without the NUL, so a result equal to the size was
	// already cut. The second reservation replaces the first, whose text is simply formatted
	// again.
	if ((size_t)ret >= init_size) {
		init_size = (size_t)ret + 1;
		tmp = (char *)t_buffer_get(init_size);
		int ret2 = vsnprintf(tmp, init_size, fmt, args2);
		i_assert(ret2 == ret);
	}
	va_end(args2);
	*size_r = (size_t)ret + 1;
	return tmp;
}

const char *t_strdup_vprintf(const char *format, va_list args)
{
	return p_strdup_vprintf(unsafe_data_stack_pool, format, args);
}

const char *t_strdup_printf(const char *format, ...)
{
	va_list args;

	va_start(args, format);
	const char *ret = p_strdup_vprintf(unsafe_data_stack_pool, format, args);
	va_end(args);
	return ret;
}

char *p_strdup_vprintf(pool_t pool, const char *format, va_list args)
{
	size_t size;

	if (pool->datastack_pool) {
		char *ret = t_noalloc_strdup_vprintf(format, args, &size);
		t_buffer_alloc(size);
		return ret;
	}

	// opening the frame must not change errno before %m is read
	int old_errno = errno;
	t_frame frame;
	errno = old_errno;
	char *tmp = t_noalloc_strdup_vprintf(format, args, &size);
	// zeroed pool memory supplies the NUL
	char *ret = (char *)p_malloc(pool, size);
	memcpy(ret, tmp, size - 1);
	return ret;
}

char *p_strdup_printf(pool_t pool, const char *format, ...)
{
	va_list args;

	va_start(args, format);
	char *ret = p_strdup_vprintf(pool, format, args);
	va_end(args);
	return ret;
}

int i_snprintf(char *dest, size_t max_chars, const char *format, ...)
{
	va_list args;

	i_assert(max_chars < INT_MAX);

	va_start(args, format);
	// The format may sit in an open reservation, which is enough here because nothing is allocated
	// on the data stack before vsnprintf() has read it.
	int ret = vsnprintf(dest, max_chars, printf_format_fix_unsafe(format), args);
	va_end(args);
	i_assert(ret >= 0);
	// A length equal to max_chars counts as cut, because the NUL takes one byte: "abcd" into 4
	// bytes leaves "abc" and gives -1.
	return (size_t)ret < max_chars ? 0 : -1;
}

// Digits are written backwards from the end of the buffer, so the result points inside the
// allocation. For 407 the NUL is at 22, the digits at 21, 20 and 19, and buffer + 19 is returned.
const char *dec2str(uint64_t number)
{
	char *buffer = (char *)t_malloc(MAX_INT_STRLEN);
	size_t pos = MAX_INT_STRLEN - 1;

	buffer[pos] = '\0';
	// The test comes last so that 0 still gives one digit.
	do {
		buffer[--pos] = (char)('0' + number % 10);
		number /= 10;
	} while (number != 0);
	return buffer + pos;
}

const char *t_strarray_join(const char *const *arr, const char *separator)
{
	size_t alloc_len = STRARRAY_JOIN_BUFSIZE;
	size_t sep_len = strlen(separator);
	size_t pos = 0;
	char *str = (char *)t_buffer_get(alloc_len);

	for (unsigned int i = 0; arr[i] != NULL; i++) {
		size_t len = strlen(arr[i]);
		// Counts a separator even for the first string, which needs none; the spare bytes are
		// given back when only pos + 1 are claimed. An empty array gives "".
		size_t needed = pos + len + sep_len + 1;
		if (needed > alloc_len) {
			alloc_len = nearest_power(needed);
			str = (char *)t_buffer_reget(str, alloc_len);
		}
		if (i > 0) {
			memcpy(str + pos, separator, sep_len);
			pos += sep_len;
		}
		memcpy(str + pos, arr[i], len);
		pos += len;
	}
	str[pos] = '\0';
	t_buffer_alloc(pos + 1);
	return str;
}

char **p_strsplit(pool_t pool, const char *data, const char *separators)
{
	return split_str(pool, data, separators, false);
}

const char **t_strsplit(const char *data, const char *separators)
{
	return (const char **)split_str(unsafe_data_stack_pool, data, separators, false);
}

char **p_strsplit_spaces(pool_t pool, const char *data, const char *separators)
{
	return split_str(pool, data, separators, true);
}

const char **t_strsplit_spaces(const char *data, const char *separators)
{
	return (const char **)split_str(unsafe_data_stack_pool, data, separators, true);
}

// All fields lie in the one copy that arr[0] points to, so arr[0] must still be the pointer the
// split stored there.
void p_strsplit_free(pool_t pool, char **arr)
{
	// an empty result owns no copy of the text
	if (arr[0] != NULL)
		p_free(pool, arr[0]);
	p_free(pool, arr);
}

unsigned int str_array_length(const char *const *arr)
{
	unsigned int count = 0;

	if (arr == NULL)
		return 0;
	while (arr[count] != NULL)
		count++;
	return count;
}

bool str_array_icase_find(const char *const *arr, const char *value)
{
	for (; *arr != NULL; arr++) {
		if (ascii_strcasecmp(*arr, value) == 0)
			return true;
	}
	return false;
}

// Removes the first match only, in place and without freeing the string.
bool str_array_remove(const char **arr, const char *value)
{
	for (; *arr != NULL; arr++) {
		if (strcmp(*arr, value) == 0) {
			// The shift carries the NULL along: removing "b" from "a", "b", "c", NULL leaves "a",
			// "c", NULL, NULL.
			for (; *arr != NULL; arr++)
				arr[0] = arr[1];
			return true;
		}
	}
	return false;
}

int i_strcmp_p(const void *p1, const void *p2)
{
	return strcmp(*(const char *const *)p1, *(const char *const *)p2);
}

int i_strcasecmp_p(const void *p1, const void *p2)
{
	return ascii_strcasecmp(*(const char *const *)p1, *(const char *const *)p2);
}

// The array must be sorted in strcmp() order, as i_strcmp_p() gives; bsearch_strcasecmp() needs
// the order of i_strcasecmp_p() instead.
int bsearch_strcmp(const void *key, const void *member)
{
	return strcmp((const char *)key, *(const char *const *)member);
}

int bsearch_strcasecmp(const void *key, const void *member)
{
	return ascii_strcasecmp((const char *)key, *(const char *const *)member);
}

// NULL equals NULL and sorts before any string, the empty one included.
int null_strcmp(const char *s1, const char *s2)
{
	if (s1 == NULL)
		return s2 == NULL ? 0 : -1;
	if (s2 == NULL)
		return 1;
	return strcmp(s1, s2);
}

char *str_ucase(char *str)
{
	for (char *p = str; *p != '\0'; p++)
		*p = ascii_toupper(*p);
	return str;
}

char *str_lcase(char *str)
{
	for (char *p = str; *p != '\0'; p++)
		*p = ascii_tolower(*p);
	return str;
}

// Works on a copy, so str stays unchanged; it must not be NULL, as the copy would be NULL too and
// str_ucase() reads it.
const char *t_str_ucase(const char *str)
{
	return str_ucase(t_strdup_noconst(str));
}

const char *t_str_lcase(const char *str)
{
	return str_lcase(t_strdup_noconst(str));
}

// Compares exactly size bytes and doesn't stop at a NUL. Bytes are taken as signed, so those from
// 0x80 up sort before ASCII, unlike in ascii_strcasecmp().
int i_memcasecmp(const void *p1, const void *p2, size_t size)
{
	const char *s1 = (const char *)p1, *s2 = (const char *)p2;

	for (size_t i = 0; i < size; i++) {
		int diff = (signed char)ascii_toupper(s1[i]) - (signed char)ascii_toupper(s2[i]);
		if (diff != 0)
			return diff;
	}
	return 0;
}

// Needs at least one digit before end_char or the end: "12:ab" with ':' is true, ":12" is false.
// end_char need not occur, and the size of the number isn't checked.
bool is_numeric(const char *str, char end_char)
{
	if (*str == '\0' || *str == end_char)
		return false;
	for (; *str != '\0' && *str != end_char; str++) {
		if (*str < '0' || *str > '9')
			return false;
	}
	return true;
}

int i_strocpy(char *dest, const char *src, size_t dstsize)
{
	// With no room even for a NUL, dest is left untouched.
	if (dstsize == 0)
		return -1;
	// Stops with one byte left for the NUL: "abcd" into 3 bytes copies "ab", and the unread 'c'
	// makes the result -1.
	for (; *src != '\0' && dstsize > 1; dstsize--)
		*dest++ = *src++;
	*dest = '\0';
	return *src == '\0' ? 0 : -1;
}
