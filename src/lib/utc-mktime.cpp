// The inverse of gmtime() without consulting the time zone.
// Times within about 69,000 years of 1970 are found; anything else gives -1.
#include "lib.h"
#include "utc-mktime.h"

namespace {

int int_cmp(int a, int b)
{
	return (a > b) - (a < b);
}

// The first differing field decides, from the year down to the second.
int tm_cmp(const struct tm *tm1, const struct tm *tm2)
{
	const int fields1[] = { tm1->tm_year, tm1->tm_mon, tm1->tm_mday,
				tm1->tm_hour, tm1->tm_min, tm1->tm_sec };
	const int fields2[] = { tm2->tm_year, tm2->tm_mon, tm2->tm_mday,
				tm2->tm_hour, tm2->tm_min, tm2->tm_sec };

	for (size_t i = 0; i < N_ELEMENTS(fields1); i++) {
		int cmp = int_cmp(fields1[i], fields2[i]);
		if (cmp != 0)
			return cmp;
	}
	return 0;
}

int tm_cmp_utc(const struct tm *tm, time_t t)
{
	struct tm utc;

	if (gmtime_r(&t, &utc) == NULL)
		i_unreached();
	return tm_cmp(tm, &utc);
}

// A 32-bit search would stop at 2038; this keeps gmtime() within the years
// a struct tm can hold.
constexpr int UTC_MKTIME_TOP_BIT = 40;

} // namespace

time_t utc_mktime(const struct tm *tm)
{
	time_t t = 0;

	for (int bit = UTC_MKTIME_TOP_BIT; bit >= 0; bit--) {
		int cmp = tm_cmp_utc(tm, t);
		if (cmp == 0)
			return t;
		if (cmp > 0)
			t += (time_t)1 << bit;
		else
			t -= (time_t)1 << bit;
	}
	return tm_cmp_utc(tm, t) == 0 ? t : -1;
}
