// The "From " line that separates messages in an mbox file: writing it and reading it back.
// Reading checks every byte it looks at against the end; nothing past size is touched.
#include "lib.h"
#include "str.h"
#include "utc-mktime.h"
#include "utc-offset.h"
#include "mbox-from.h"

static const char *weekdays[] = {
	"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"
};

static const char *months[] = {
	"Jan", "Feb", "Mar", "Apr", "May", "Jun",
	"Jul", "Aug", "Sep", "Oct", "Nov", "Dec"
};

static bool is_digit(unsigned char c)
{
	return c >= '0' && c <= '9';
}

// The value of n digits at p, or -1 when they are not all digits.
static int parse_digits(const unsigned char *p, const unsigned char *end, size_t n)
{
	int value = 0;

	if ((size_t)(end - p) < n)
		return -1;
	for (size_t i = 0; i < n; i++) {
		if (!is_digit(p[i]))
			return -1;
		value = value * 10 + (p[i] - '0');
	}
	return value;
}

// The month index of three letters at p ("???" is January), or -1.
static int parse_month(const unsigned char *p, const unsigned char *end)
{
	if (end - p < 3)
		return -1;
	if (memcmp(p, "???", 3) == 0)
		return 0;
	for (int i = 0; i < 12; i++) {
		if (i_memcasecmp(p, months[i], 3) == 0)
			return i;
	}
	return -1;
}

// The local time of tm (its date and time fields) and its offset in minutes, or false.
// mktime() reads the zone file every time, and a reader meets each From_ line several
// times in a row: the last answer is kept.
static bool local_time_lookup(struct tm *tm, time_t *time_r, int *tz_offset_r)
{
	static struct tm last_tm;
	static time_t last_time = -1;
	static int last_tz_offset;

	if (last_time != -1 && tm->tm_sec == last_tm.tm_sec && tm->tm_min == last_tm.tm_min &&
	    tm->tm_hour == last_tm.tm_hour && tm->tm_mday == last_tm.tm_mday &&
	    tm->tm_mon == last_tm.tm_mon && tm->tm_year == last_tm.tm_year) {
		*time_r = last_time;
		*tz_offset_r = last_tz_offset;
		return true;
	}
	struct tm in = *tm;
	tm->tm_isdst = -1;
	time_t t = mktime(tm);
	if (t == -1)
		return false;
	last_tm = in;
	last_time = t;
	last_tz_offset = utc_offset(tm, t);
	*time_r = t;
	*tz_offset_r = last_tz_offset;
	return true;
}

// A sign and HHMM at p: the offset in minutes, or false.
static bool parse_numeric_zone(const unsigned char *p, const unsigned char *end,
			       int *offset_r)
{
	if (end - p < 5 || (p[0] != '+' && p[0] != '-'))
		return false;
	int hours = parse_digits(p + 1, end, 2);
	int minutes = parse_digits(p + 3, end, 2);
	if (hours < 0 || minutes < 0)
		return false;
	*offset_r = hours * 60 + minutes;
	if (p[0] == '-')
		*offset_r = -*offset_r;
	return true;
}

// One or two digits followed by a space; the cursor ends after the space.
static int parse_day(const unsigned char **_p, const unsigned char *end)
{
	const unsigned char *p = *_p;
	int day;

	if (p >= end || !is_digit(p[0]))
		return -1;
	if (p + 1 < end && is_digit(p[1])) {
		day = (p[0] - '0') * 10 + (p[1] - '0');
		p += 2;
	} else {
		day = p[0] - '0';
		p++;
	}
	if (p >= end || *p != ' ')
		return -1;
	*_p = p + 1;
	return day;
}

const char *mbox_from_create(const char *sender, time_t timestamp)
{
	struct tm tm;
	string_t *str;

	if (localtime_r(&timestamp, &tm) == NULL)
		i_panic("localtime_r(%lld) failed", (long long)timestamp);

	str = t_str_new(256);
	str_append(str, "From ");
	str_append(str, sender);
	str_append(str, "  ");
	str_printfa(str, "%s %s %02d %02d:%02d:%02d %04d\n",
		    weekdays[tm.tm_wday], months[tm.tm_mon], tm.tm_mday,
		    tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
	return str_c(str);
}

int mbox_from_parse_in_place(const unsigned char *msg, size_t size, time_t *time_r,
			     int *tz_offset_r, size_t *sender_len_r)
{
	const unsigned char *p = msg, *end = msg + size, *sender_end;
	struct tm tm;
	int day, year = 0, tz_offset = 0;
	bool alt_form, have_zone = false;
	time_t t;

	*time_r = -1;

	if (p < end && *p == '"') {
		for (p++; p < end; p++) {
			if (*p == '\r' || *p == '\n')
				return -1;
			if (*p == '"' && p[-1] != '\\')
				break;
		}
	}
	for (; p < end && *p != ' '; p++) {
		if (*p == '\r' || *p == '\n')
			return -1;
	}
	sender_end = p;
	while (p < end && *p == ' ')
		p++;
	if (end - p < 24)
		return -1;

	memset(&tm, 0, sizeof(tm));
	// the weekday is not looked at
	tm.tm_mon = parse_month(p + 4, end);
	alt_form = tm.tm_mon < 0 || p[7] != ' ';
	if (!alt_form) {
		p += 8;
		// a one-digit day may be padded by a space
		if (p[0] == ' ' && p + 1 < end && is_digit(p[1]))
			p++;
		if ((day = parse_day(&p, end)) < 0)
			return -1;
	} else {
		// "Thu, 01 Jan 2008 12:00:00 -0100"
		p += 5;
		if ((day = parse_day(&p, end)) < 0)
			return -1;
		if ((tm.tm_mon = parse_month(p, end)) < 0)
			return -1;
		p += 3;
		if (p >= end || *p != ' ')
			return -1;
		p++;
		if ((year = parse_digits(p, end, 4)) < 0)
			return -1;
		p += 4;
		if (p >= end || *p != ' ')
			return -1;
		p++;
	}
	tm.tm_mday = day == 0 ? 1 : day;

	if ((tm.tm_hour = parse_digits(p, end, 2)) < 0 ||
	    end - p < 3 || p[2] != ':' ||
	    (tm.tm_min = parse_digits(p + 3, end, 2)) < 0)
		return -1;
	p += 5;
	if (p < end && *p == ':') {
		if ((tm.tm_sec = parse_digits(p + 1, end, 2)) < 0)
			return -1;
		p += 3;
		if (p < end && *p == ' ')
			p++;
		else if (!alt_form)
			return -1;
	} else if (p < end && *p == ' ')
		p++;
	else
		return -1;

	if (alt_form) {
		if (p[-1] == ' ' && parse_numeric_zone(p, end, &tz_offset))
			have_zone = true;
	} else {
		if (parse_numeric_zone(p, end, &tz_offset) &&
		    end - p > 5 && p[5] == ' ') {
			have_zone = true;
			p += 6;
		} else if (p < end && !is_digit(*p)) {
			// a zone name: skipped, it gives no offset
			for (; p < end && *p != ' '; p++) {
				if (*p == '\r' || *p == '\n')
					return -1;
			}
			if (end - p < 5)
				return -1;
			p++;
		}
		if ((year = parse_digits(p, end, 4)) < 0)
			return -1;
		p += 4;
		if (!have_zone && p < end && *p == ' ' &&
		    parse_numeric_zone(p + 1, end, &tz_offset))
			have_zone = true;
	}
	tm.tm_year = year - 1900;

	if (have_zone) {
		if ((t = utc_mktime(&tm)) == -1)
			return -1;
		t -= tz_offset * 60;
	} else if (!local_time_lookup(&tm, &t, &tz_offset))
		return -1;

	*time_r = t;
	*tz_offset_r = tz_offset;
	*sender_len_r = sender_end - msg;
	return 0;
}

int mbox_from_parse(const unsigned char *msg, size_t size, time_t *time_r,
		    int *tz_offset_r, char **sender_r)
{
	size_t sender_len;

	*sender_r = NULL;
	if (mbox_from_parse_in_place(msg, size, time_r, tz_offset_r, &sender_len) < 0)
		return -1;
	*sender_r = i_strdup_until(msg, msg + sender_len);
	return 0;
}
