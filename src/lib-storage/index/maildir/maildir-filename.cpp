// Maildir file-name generation, flag letters, size fields, arrival order and base hashing.
// Names never hold '/' in the parts these functions interpret; nothing here fails.
#include "lib.h"
#include "array.h"
#include "ioloop.h"
#include "hostpid.h"
#include "str.h"
#include "maildir-keywords.h"
#include "maildir-storage.h"
#include "maildir-filename.h"

#include <cstdlib>
#include <cstring>

// Names from one process differ by their time part, which strictly increases from call to call;
// pid and host name tell processes and machines apart. The result lives on the data stack, so
// callers that keep it longer must copy it.
const char *maildir_filename_generate(void)
{
	static struct timeval last_tv;
	struct timeval tv;

	// The loop time stands still within one loop turn and may step backwards. In both cases the
	// last used time plus one microsecond is taken: after 100.999999 comes 101.000000, written as
	// 101.M0.
	if (timercmp(&ioloop_timeval, &last_tv, >)) {
		tv = ioloop_timeval;
	} else {
		tv = last_tv;
		if (++tv.tv_usec == 1000000) {
			tv.tv_sec++;
			tv.tv_usec = 0;
		}
	}
	last_tv = tv;
	return t_strdup_printf("%s.M%sP%s.%s", dec2str(tv.tv_sec), dec2str(tv.tv_usec),
			       my_pid, my_hostname);
}

void maildir_filename_get_flags(struct maildir_keywords_sync_ctx *ctx, const char *fname,
				enum mail_flags *flags_r, ARRAY_TYPE(keyword_indexes) *keywords_r)
{
	const char *info;

	array_clear(keywords_r);
	*flags_r = (enum mail_flags)0;

	// The checks run left to right, so a name ending right after the separator is never read past
	// its terminator. A name without a flags section yields no flags and no keywords.
	info = strrchr(fname, MAILDIR_INFO_SEP);
	if (info == NULL || info[1] != '2' || info[2] != MAILDIR_FLAGS_SEP)
		return;

	// A second flags separator ends the letters; maildir_filename_set_flags preserves what follows
	// it.
	for (info += 3; *info != '\0' && *info != MAILDIR_FLAGS_SEP; info++) {
		switch (*info) {
		case 'D': *flags_r |= MAIL_DRAFT; break;
		case 'F': *flags_r |= MAIL_FLAGGED; break;
		case 'R': *flags_r |= MAIL_ANSWERED; break;
		case 'S': *flags_r |= MAIL_SEEN; break;
		case 'T': *flags_r |= MAIL_DELETED; break;
		default:
			if (*info >= 'a' && *info <= 'z') {
				unsigned int idx = maildir_keywords_char_idx(ctx, *info);
				array_append(keywords_r, &idx, 1);
			}
			break;
		}
	}
}

// Must stay in ASCII order, as maildir_filename_set_flags walks it once, forwards, while merging.
// A letter added here also needs a case in maildir_filename_get_flags.
static const struct {
	char chr;
	enum mail_flags flag;
} maildir_flag_letters[] = {
	{ 'D', MAIL_DRAFT }, { 'F', MAIL_FLAGGED }, { 'R', MAIL_ANSWERED },
	{ 'S', MAIL_SEEN }, { 'T', MAIL_DELETED },
};

// Known letters are the ones that maildir_filename_set_flags drops from the old name and writes
// anew from its arguments.
static bool maildir_is_known_letter(char c)
{
	for (const auto &l : maildir_flag_letters) {
		if (l.chr == c)
			return true;
	}
	return c >= 'a' && c <= 'z';
}

static int char_cmp(const void *p1, const void *p2)
{
	return *(const unsigned char *)p1 - *(const unsigned char *)p2;
}

static void
maildir_filename_append_keywords(struct maildir_keywords_sync_ctx *ctx,
				 const ARRAY_TYPE(keyword_indexes) *keywords, string_t *fname)
{
	size_t start = str_len(fname);

	// A keyword without a letter is left out of the name. Only the part from start on is sorted,
	// so text already in fname keeps its place.
	for (unsigned int i = 0; i < array_count(keywords); i++) {
		char chr = maildir_keywords_idx_char(ctx, *array_idx(keywords, i));
		if (chr != '\0')
			str_append_c(fname, chr);
	}
	qsort(str_c_modifiable(fname) + start, str_len(fname) - start, 1, char_cmp);
}

// Merges the new letters with the unknown letters of the old name, keeping ASCII order. Old
// letters FGSa, set to draft and seen with keyword letter b, become DGSb: D goes before the
// unknown G, F and a are dropped, S and b follow at the end.
const char *maildir_filename_set_flags(struct maildir_keywords_sync_ctx *ctx, const char *fname,
				       enum mail_flags flags,
				       const ARRAY_TYPE(keyword_indexes) *keywords)
{
	string_t *flags_str;
	const char *info, *oldflags;
	unsigned int flag_pos = 0;
	// Without ctx or keywords no keyword letters are written, and those in the old name are still
	// dropped.
	bool keywords_done = ctx == NULL || keywords == NULL;

	info = strrchr(fname, MAILDIR_INFO_SEP);
	// A separator followed by a slash belongs to a directory in the path, not to the file name.
	if (info != NULL && strchr(info, '/') != NULL)
		info = NULL;
	if (info == NULL) {
		oldflags = "";
		info = fname + strlen(fname);
	} else {
		oldflags = info[1] == '2' && info[2] == MAILDIR_FLAGS_SEP ? info + 3 : "";
	}

	flags_str = t_str_new(256);
	str_append_n(flags_str, fname, info - fname);
	str_append(flags_str, MAILDIR_FLAGS_FULL_SEP);
	for (;; oldflags++) {
		char c = *oldflags;
		bool at_end = c == '\0' || c == MAILDIR_FLAGS_SEP;

		if (!at_end && maildir_is_known_letter(c))
			continue;
		for (; flag_pos < N_ELEMENTS(maildir_flag_letters) &&
		       (at_end || maildir_flag_letters[flag_pos].chr < c); flag_pos++) {
			if ((flags & maildir_flag_letters[flag_pos].flag) != 0)
				str_append_c(flags_str, maildir_flag_letters[flag_pos].chr);
		}
		// Letters a to z were skipped above, so an unknown character greater than 'a' sorts after
		// all keyword letters, which must go in before it.
		if (!keywords_done && (at_end || c > 'a')) {
			maildir_filename_append_keywords(ctx, keywords, flags_str);
			keywords_done = true;
		}
		if (at_end)
			break;
		str_append_c(flags_str, c);
	}
	if (*oldflags == MAILDIR_FLAGS_SEP)
		str_append(flags_str, oldflags);
	return str_c(flags_str);
}

// The number must run up to the end of the name, the next field or the info part. A value such as
// 12x is refused, and *size_r then stays unchanged.
bool maildir_filename_get_size(const char *fname, char type, uoff_t *size_r)
{
	const char pattern[] = { MAILDIR_EXTRA_SEP, type, '=', '\0' };
	const char *p = strstr(fname, pattern);
	uoff_t size = 0;

	if (p == NULL)
		return false;
	p += 3;
	if (*p == '\0' || !maildir_size_parse(&p, &size) ||
	    (*p != '\0' && *p != MAILDIR_EXTRA_SEP && *p != MAILDIR_INFO_SEP))
		return false;
	*size_r = size;
	return true;
}

bool maildir_size_parse(const char **p, uoff_t *size_r)
{
	const char *s = *p;
	uoff_t size = 0;

	for (; *s >= '0' && *s <= '9'; s++) {
		unsigned int digit = *s - '0';
		// Tested before multiplying, so size never wraps. With a 64-bit uoff_t,
		// 18446744073709551615 still passes and a last digit of 6 fails. On failure neither *p nor
		// *size_r is changed.
		if (size > ((uoff_t)-1 - digit) / 10)
			return false;
		size = size * 10 + digit;
	}
	*p = s;
	*size_r = size;
	return true;
}

// The digits of the microseconds after ".M" in the part that follows the seconds.
static const char *maildir_fname_get_usecs(const char *fname)
{
	if (*fname != '.')
		return NULL;
	// Stops at the next dot, so an M in the host name is never taken for the microseconds.
	for (fname++; *fname != '\0' && *fname != '.' && *fname != MAILDIR_INFO_SEP; fname++) {
		if (*fname == 'M')
			return fname[1] >= '0' && fname[1] <= '9' ? fname + 1 : NULL;
	}
	return NULL;
}

// Compares the decimal numbers at *s1 and *s2 by value, whatever their length, and moves
// both past their digits.
static int maildir_fname_number_cmp(const char **s1, const char **s2)
{
	const char *p1 = *s1, *p2 = *s2;

	while (*p1 == '0')
		p1++;
	while (*p2 == '0')
		p2++;
	const char *d1 = p1, *d2 = p2;
	while (*p1 >= '0' && *p1 <= '9')
		p1++;
	while (*p2 >= '0' && *p2 <= '9')
		p2++;
	*s1 = p1;
	*s2 = p2;
	// With leading zeros skipped, more digits mean a larger number: 999 sorts before 1000. Equal
	// lengths compare bytewise, so no conversion can overflow.
	if (p1 - d1 != p2 - d2)
		return p1 - d1 < p2 - d2 ? -1 : 1;
	int ret = memcmp(d1, d2, p1 - d1);
	return ret < 0 ? -1 : ret > 0 ? 1 : 0;
}

int maildir_filename_sort_cmp(const char *fname1, const char *fname2)
{
	const char *s1 = fname1, *s2 = fname2;
	int ret = maildir_fname_number_cmp(&s1, &s2);

	if (ret != 0)
		return ret;
	// Microseconds are not zero-padded in generated names, so they are compared as numbers: M5
	// comes before M12. If either name lacks them or they are equal, the text after the seconds
	// decides.
	const char *u1 = maildir_fname_get_usecs(s1), *u2 = maildir_fname_get_usecs(s2);
	if (u1 != NULL && u2 != NULL && (ret = maildir_fname_number_cmp(&u1, &u2)) != 0)
		return ret;
	return maildir_filename_base_cmp(s1, s2);
}

// Stops where maildir_filename_base_cmp stops, so names that differ only in their flags hash
// alike. The two must keep agreeing on what ends a base name.
unsigned int maildir_filename_base_hash(const void *p)
{
	const unsigned char *s = (const unsigned char *)p;
	unsigned int g, h = 0;

	for (; *s != MAILDIR_INFO_SEP && *s != '\0'; s++) {
		h = (h << 4) + *s;
		// Folds the top four bits into lower ones and clears them, so the next shift loses
		// nothing: 0x12345678 becomes 0x02345668.
		if ((g = h & 0xf0000000UL) != 0) {
			h = h ^ (g >> 24);
			h = h ^ g;
		}
	}
	return h;
}

int maildir_filename_base_cmp(const void *p1, const void *p2)
{
	const unsigned char *s1 = (const unsigned char *)p1, *s2 = (const unsigned char *)p2;

	for (; *s1 == *s2 && *s1 != MAILDIR_INFO_SEP && *s1 != '\0'; s1++, s2++) ;
	// One name may end at its terminator and the other at the info separator; these bytes differ,
	// yet the base names are equal.
	if ((*s1 == '\0' || *s1 == MAILDIR_INFO_SEP) && (*s2 == '\0' || *s2 == MAILDIR_INFO_SEP))
		return 0;
	return *s1 - *s2;
}
