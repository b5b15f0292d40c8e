// Offset of a broken-down local time from UTC.
// The result is in minutes, east positive.
#ifndef UTC_OFFSET_H
#define UTC_OFFSET_H

#include <ctime>

int utc_offset(struct tm *tm, time_t t);

#endif
