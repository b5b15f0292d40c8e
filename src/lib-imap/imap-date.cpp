// IMAP date and date-time texts: writing them for a zone and reading them back into UTC time stamps.
// Dates out of the time stamp's range still parse, saturated to the largest past or future value.
#include "lib.h"
#include "utc-mktime.h"
#include "utc-offset.h"
#include "imap-date.h"

#include <limits>

static const char *const month_names[] = {
	"Jan", "Feb", "Mar", "Apr", "May", "Jun",
	"Jul", "Aug", "Sep", "Oct", "Nov", "Dec"
};

static bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

static int two_digits(const char *p)
{
	return (p[0] - '0') * 10 + (p[1] - '0');
}

// Reads the date part into tm and returns the byte after the year, or
// NULL when it is not a date.
static const char *imap_parse_date_internal(const char *str, struct tm *tm)
{
	if (str == NULL || *str == '\0')
		return NULL;

	memset(tm, 0, sizeof(*tm));
	if (*str == ' ')
		str++;

	if (is_digit(str[0]) && str[1] == '-') {
		tm->tm_mday = str[0] - '0';
		str += 2;
	} else if (is_digit(str[0]) && is_digit(str[1]) && str[2] == '-') {
		tm->tm_mday = two_digits(str);
		str += 3;
	} else {
		return NULL;
	}

	int month;
	for (month = 0; month < 12; month++) {
		if (strncasecmp(month_names[month], str, 3) == 0)
			break;
	}
	if (month == 12)
		return NULL;
	tm->tm_mon = month;
	str += 3;

	if (str[0] != '-' || !is_digit(str[1]) || !is_digit(str[2]) ||
	    !is_digit(str[3]) || !is_digit(str[4]))
		return NULL;
	tm->tm_year = two_digits(str + 1) * 100 + two_digits(str + 3) - 1900;
	return str + 5;
}

// The UTC time of tm; a date beyond the range saturates, and *ok_r tells
// whether the value is exact.
static time_t imap_mktime(const struct tm *tm, bool *ok_r)
{
	time_t t = utc_mktime(tm);

	// -1 is also the last second of 1969, which is in range; impossible
	// dates of that year give -1 too
	*ok_r = t != (time_t)-1 ||
		(tm->tm_year == 69 && tm->tm_mon == 11 && tm->tm_mday == 31 &&
		 tm->tm_hour == 23 && tm->tm_min == 59 && tm->tm_sec == 59);
	if (*ok_r)
		return t;
	return tm->tm_year + 1900 > 2000 ? std::numeric_limits<time_t>::max() :
		std::numeric_limits<time_t>::min();
}

bool imap_parse_date(const char *str, time_t *timestamp_r)
{
	struct tm tm;
	bool ok;

	str = imap_parse_date_internal(str, &tm);
	if (str == NULL || *str != '\0')
		return false;
	*timestamp_r = imap_mktime(&tm, &ok);
	return true;
}

bool imap_parse_datetime(const char *str, time_t *timestamp_r,
			 int *timezone_offset_r)
{
	struct tm tm;
	bool ok;

	str = imap_parse_date_internal(str, &tm);
	if (str == NULL || str[0] != ' ')
		return false;
	str++;

	if (!is_digit(str[0]) || !is_digit(str[1]) || str[2] != ':' ||
	    !is_digit(str[3]) || !is_digit(str[4]) || str[5] != ':' ||
	    !is_digit(str[6]) || !is_digit(str[7]) || str[8] != ' ')
		return false;
	tm.tm_hour = two_digits(str);
	tm.tm_min = two_digits(str + 3);
	tm.tm_sec = two_digits(str + 6);
	str += 9;

	// minutes from 60 on or hours from 24 on are no zone: written back
	// they would read as another time
	int offset = 0;
	if ((str[0] == '+' || str[0] == '-') && is_digit(str[1]) &&
	    is_digit(str[2]) && is_digit(str[3]) && is_digit(str[4]) &&
	    two_digits(str + 1) < 24 && two_digits(str + 3) < 60) {
		offset = two_digits(str + 1) * 60 + two_digits(str + 3);
		if (str[0] == '-')
			offset = -offset;
	}

	*timestamp_r = imap_mktime(&tm, &ok);
	if (ok)
		*timestamp_r -= (time_t)offset * 60;
	*timezone_offset_r = offset;
	return true;
}

static const char *imap_to_datetime_tm(const struct tm *tm, int timezone_offset)
{
	int abs_offset = timezone_offset < 0 ? -timezone_offset : timezone_offset;

	return t_strdup_printf("%02d-%s-%04d %02d:%02d:%02d %c%02d%02d",
			       tm->tm_mday, month_names[tm->tm_mon],
			       tm->tm_year + 1900, tm->tm_hour, tm->tm_min,
			       tm->tm_sec, timezone_offset < 0 ? '-' : '+',
			       abs_offset / 60, abs_offset % 60);
}

const char *imap_to_datetime(time_t timestamp)
{
	struct tm tm_buf;
	struct tm *tm = localtime_r(&timestamp, &tm_buf);

	i_assert(tm != NULL);
	return imap_to_datetime_tm(tm, utc_offset(tm, timestamp));
}

const char *imap_to_datetime_tz(time_t timestamp, int timezone_offset)
{
	time_t shifted = timestamp + (time_t)timezone_offset * 60;
	struct tm tm_buf;
	struct tm *tm = gmtime_r(&shifted, &tm_buf);

	i_assert(tm != NULL);
	return imap_to_datetime_tm(tm, timezone_offset);
}
