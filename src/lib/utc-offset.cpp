// Offset of a broken-down local time from UTC.
// The result is in minutes, east positive, rounded towards zero.
#include "lib.h"
#include "utc-offset.h"

int utc_offset(struct tm *tm, time_t t)
{
	// the broken-down time carries its own offset; t is not needed
	(void)t;
	return (int)(tm->tm_gmtoff / 60);
}
