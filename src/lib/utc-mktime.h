// The inverse of gmtime() without consulting the time zone.
// Times within about 69,000 years of 1970 are found; anything else gives -1.
#ifndef UTC_MKTIME_H
#define UTC_MKTIME_H

#include <ctime>

time_t utc_mktime(const struct tm *tm);

#endif
